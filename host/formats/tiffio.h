// libtiff over the streams hosts hold (an open stdio file or a buffer in memory, each with its
// own error text instead of libtiff's process-wide handlers), and what the TIFF and PDF
// writers share: how a page is stored, and the Group 4 coder.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tiffio.h>
#include <vector>

#include "host/client/image.h"

namespace pcxhost {

// What a page becomes in a TIFF or PDF file: black-and-white (two colours, black and white),
// grey at the page's depth (a palette that is the grey ramp, black first), indexed colour, or
// RGB.
enum class PageKind { BlackWhite, Grey, Indexed, Rgb };
PageKind pageKind(const PageLayout& layout);

// A black-and-white row with 1 for black, as fax coding and min-is-white TIFFs have it; bits
// past the last pixel are undefined.
void blackIsOne(const PageLayout& layout, const uint8_t* packed, uint8_t* out);

// A buffer libtiff reads and writes as a file.
struct TiffMemory {
    std::vector<uint8_t>* bytes = nullptr;
    uint64_t at = 0;
};

// A stdio file libtiff reads and writes, whose header may name another first directory.
struct TiffFile {
    std::FILE* file = nullptr;
    uint8_t head[16] = {};
    size_t headBytes = 0; // 0: the header as stored
};

// A TIFF being written whose one strip goes straight into a stream from its position on, as
// libtiff codes it; the rest of the TIFF (header, directory) is dropped.
struct TiffStrip {
    std::FILE* file = nullptr;
    uint64_t at = 0, size = 0; // in the TIFF libtiff writes
    uint64_t stripAt = 0;      // where libtiff put the strip, once it began it (0 before)
    uint64_t stripBytes = 0;
    bool taking = true; // false once the strip is complete: what follows is dropped
    bool failed = false;
};

// A TIFF opened on a stream; closed (never the stream itself) when it goes.
class TiffHandle {
  public:
    TiffHandle() = default;
    ~TiffHandle() { close(); }
    TiffHandle(const TiffHandle&) = delete;
    TiffHandle& operator=(const TiffHandle&) = delete;

    // mode as for TIFFOpen ("r", "w"); false with error() saying why.
    bool open(std::FILE* file, const std::string& name, const char* mode);
    bool open(std::vector<uint8_t>& memory, const std::string& name, const char* mode);
    // For writing one strip into strip's stream.
    bool open(TiffStrip& strip, const std::string& name);
    // For reading, with the directory at firstDirectory (one the file's list holds) taken as
    // the file's first, so a page is opened without walking the list to it.
    bool openAt(std::FILE* file, const std::string& name, uint64_t firstDirectory);
    bool close(); // writes what is pending; false if that fails

    TIFF* get() const { return tiff_; }
    // The last error libtiff reported, or "" when none.
    const std::string& error() const { return error_; }
    void clearError() { error_.clear(); }

  private:
    enum class On { File, Memory, Strip };
    bool openWith(const std::string& name, const char* mode, thandle_t handle, On on);
    static int onError(TIFF*, void* self, const char* module, const char* format, va_list args);
    TIFF* tiff_ = nullptr;
    TiffMemory memory_;
    TiffFile file_;
    std::string error_;
};

// Codes a black-and-white page as one CCITT Group 4 strip, a row at a time, through libtiff's
// own coder: what a PDF CCITTFaxDecode stream with K -1 holds. The strip goes into out from its
// position at the start on, as it is coded.
class Group4Coder {
  public:
    // Throws Failure naming name.
    Group4Coder(int32_t width, int32_t height, std::FILE* out, const std::string& name);
    // A row of width bits from the top bit, 1 is black. Throws Failure.
    void row(const uint8_t* bits);
    // The bytes of the coded strip, after the last row. Throws Failure.
    uint64_t finish();

  private:
    TiffStrip strip_;
    TiffHandle tiff_;
    std::string name_;
    int32_t next_ = 0;
};

} // namespace pcxhost
