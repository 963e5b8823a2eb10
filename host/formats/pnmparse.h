// The parts of PNM that reading whole (pnmread.cpp) and streaming rows (pnmrows.cpp) share:
// the header parser, what a header says about the stored rows, and whether a file holds
// another image after its first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/client/image.h"

namespace pcxhost {

// PNM: P1-P6 and P7 (PAM), plain and raw, maxval up to 65535 scaled to 8 bits.
class PnmParser {
  public:
    PnmParser(std::string path, std::vector<uint8_t> bytes)
        : path_(std::move(path)), bytes_(std::move(bytes)) {}

    struct Header {
        char type = 0;
        Image image; // size only
        uint32_t maxval = 1;
        int depth = 0;
        std::string tupleType;
        size_t samplesAt = 0; // where the samples start
    };

    // Everything before the samples; throws Failure.
    Header header();

    // The next image, whole; throws Failure.
    Image parse();

    // Whether another image follows, as in a stream of several; bytes after the last image
    // that do not begin one are ignored, as readers of single images do.
    bool more();

  private:
    bool atImage() const;
    [[noreturn]] void fail(const std::string& why) const;
    void need(size_t count) const;
    void skipSpace();
    void skipLine();
    std::string word();
    uint32_t number();
    void setSize(Image& image, uint32_t width, uint32_t height) const;
    static uint8_t scale(uint32_t value, uint32_t maxval);

    std::string path_;
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

// How a PNM file's samples are stored, from its header: what turns its rows into the rows a
// SourceLayout holds.
struct PnmSamples {
    char type = 0;
    uint32_t maxval = 1;
    int depth = 1;        // samples a pixel; 2 and 4 end in alpha
    bool bwTuple = false; // PAM BLACKANDWHITE: 1 bit to PCX by default, whatever its samples
    uint64_t samplesAt = 0;
    size_t fileLine = 0; // bytes of one stored row (raw types)
    int32_t width = 0;
    int32_t height = 0;

    bool plain() const { return type <= '3'; }
    bool bilevel() const { return type == '1' || type == '4'; }
    // 1: a bit a pixel, 1 is black; 8: grey; 24: red, green, blue.
    int32_t bits() const { return bilevel() ? 1 : depth >= 3 ? 24 : 8; }
    // The stored rows are already the layout's rows.
    bool asStored() const { return type == '4' || (!plain() && maxval == 255 && depth % 2 == 1); }
};

// The header of the file open as fd, when it lies wholly in the first block, so that it says
// what the whole file says; throws Failure for a header that does not read.
std::optional<PnmSamples> pnmSamples(const std::string& path, int fd);

// Whether another image follows the first in the file, as in a stream of several: behind a raw
// image's samples (which end at rawEnd), or anywhere among a plain image's numbers, which hold
// no P outside their comments.
bool anotherImage(const std::string& path, const PnmSamples& pnm, uint64_t rawEnd);

} // namespace pcxhost
