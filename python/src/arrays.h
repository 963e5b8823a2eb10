// Pages between the filter and array memory the caller owns: a sink that unpacks each decoded
// row straight into an H x W (indices) or H x W x 3 (red, green, blue) byte array, and a row
// source that packs such an array for the saver. Neither holds a copy of the image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "host/client/load.h"
#include "host/client/save.h"

namespace pcxpython {

// Decoded rows into pixels: width bytes a row for 1 to 8 bits (one index a pixel), width x 3
// for 24 bits. The array is allocated by the caller from the page's description; begin checks
// the loader's layout against it.
class ArraySink : public pcxhost::RowSink {
  public:
    ArraySink(uint8_t* pixels, int32_t width, int32_t height, int32_t bits)
        : pixels_(pixels), width_(width), height_(height), bits_(bits) {}
    void begin(const pcxhost::PageLayout& layout) override;
    void row(int32_t index, const uint8_t* packed) override;
    const std::vector<pcxhost::Rgb>& palette() const { return palette_; }

  private:
    uint8_t* pixels_;
    int32_t width_;
    int32_t height_;
    int32_t bits_;
    std::vector<pcxhost::Rgb> palette_;
    // Below 8 bits: each packed byte's pixels, one index a byte, 8 / bits of them.
    std::array<std::array<uint8_t, 8>, 256> unpack_{};
};

// Rows for the saver straight from caller-owned memory: indices (one byte a pixel, each below
// 2^bits) packed to 1, 4 or 8 bits, or red, green, blue bytes as 24-bit rows.
class ArrayRows : public pcxhost::RowSource {
  public:
    ArrayRows(const uint8_t* pixels, pcxhost::RowShape shape, std::vector<pcxhost::Rgb> palette)
        : pixels_(pixels), shape_(shape), palette_(std::move(palette)) {}
    pcxhost::RowShape shape() const override { return shape_; }
    void prepare() override {}
    int32_t bytesPerLine() const override;
    const std::vector<pcxhost::Rgb>& palette() const override { return palette_; }
    void row(int32_t y, uint8_t* out) override;

  private:
    const uint8_t* pixels_;
    pcxhost::RowShape shape_;
    std::vector<pcxhost::Rgb> palette_;
};

// Maps a new array's pages in on another thread while the decoder fills it, from the front, as
// the rows come: the kernel's zeroing of a fresh page (48 MB for a 4096 x 4096 RGB page) then
// overlaps the decoding instead of stalling it at each first touch. Contents are never read or
// written, so racing the decoder over a page is harmless; where the kernel cannot prefault
// (before Linux 5.14) the thread ends at once and the decoder faults the pages in as before.
class Prefault {
  public:
    Prefault(uint8_t* memory, size_t bytes);

  private:
    std::jthread worker_; // joined on leaving, when the decoding is over or has failed
};

} // namespace pcxpython
