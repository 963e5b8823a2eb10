// Standard input and output, and other files that cannot be read twice or seeked: pipes,
// FIFOs, /dev/stdin in a pipeline. The filter reads and writes files by name, so such an input
// is first copied to a temporary file, and PCX for standard output is written to one and then
// copied out.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pcxtool {

// A file of our own in the temporary folder ($TMPDIR, else /tmp), removed with the object or
// by the signal handler.
class ScratchFile {
  public:
    explicit ScratchFile(const std::string& purpose); // throws Failure
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int slot_ = -1; // in the table the signal handler removes
};

// "-", or a file that is read once as it streams (a pipe, FIFO, character device or socket).
bool isStream(const std::string& name);

// Inputs that are streams, copied to scratch files for as long as this lives. The names are
// set before any command runs and read only afterwards.
class SpooledInputs {
  public:
    // Each stream among names is copied and its entry replaced by the copy's path; stdin can
    // be named once. Throws Failure.
    void take(std::vector<std::string>& names);

  private:
    std::vector<std::unique_ptr<ScratchFile>> files_;
};

// The name the user gave for a path: "stdin" for "-", the stream's own name for its copy, the
// path itself for anything else.
std::string shownName(const std::string& path);

// An input as pcxtool names it: the name messages show, and the stem "%s" in an output name
// expands to (that of the shown name, so "-" gives "stdin").
struct InputName {
    std::string shown;
    std::string stem;
};
InputName inputName(const std::string& path);

// Copy a whole file to out (standard output). Throws Failure naming shown.
void copyFileTo(const std::string& path, std::FILE* out, const std::string& shown);

} // namespace pcxtool
