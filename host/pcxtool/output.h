// Safe output: files written beside their target and renamed over it only when complete, with
// the permissions new files get.
#pragma once

#include <cstdint>
#include <string>

namespace pcxtool {

// Remembered once at start-up: new files get 0666 less this, as any other file would.
void setCreationMask(unsigned mask);

// Remembered once at start-up: the most pixels a page or source image may have, 0 for no limit.
inline constexpr uint64_t DEFAULT_MAX_PIXELS = 178956970;
void setPixelLimit(uint64_t pixels);

// Throws the Failure for a page (page above 0) or source image (page 0) of more pixels than
// the limit, before anything of it is read or written.
void requirePixels(const std::string& file, int32_t page, int64_t width, int64_t height);

// A file written beside its target under a hidden temporary name and renamed over it only
// when complete, so a failure never leaves a partial output. With copy, it starts as a copy
// of the target (for edits of an existing file) and keeps the target's permissions.
class TempOutput {
  public:
    TempOutput(std::string target, bool copy); // throws Failure
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    const std::string& path() const { return path_; }
    void commit(); // throws Failure

  private:
    void copyInto(int fd);

    std::string target_;
    std::string path_;
};

} // namespace pcxtool
