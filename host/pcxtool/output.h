// Safe output: files written beside their target and renamed over it only when complete, with
// the permissions new files get.
#pragma once

#include <string>
#include <vector>

namespace pcxtool {

// Remembered once at start-up: new files get 0666 less this, as any other file would.
void setCreationMask(unsigned mask);

// Whether the folder of every output name is there; each one that is not is reported once, so
// that a command can stop before any work.
bool outputFoldersExist(const std::vector<std::string>& outputs);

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
