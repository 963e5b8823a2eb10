// What the hosts loaded as plugins into other programs share (the gdk-pixbuf loaders, the Qt
// image-format plugins): the filter found relative to the plugin and opened once per process,
// and a memory file the filter opens by name for bytes the program hands over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pcxhost {

// Opens the filter on the first call: PCXTOOL_FILTER when set; else beside the plugin holding
// `inPlugin` (a build folder) or in PREFIX/lib, two to four folders above it, as installed
// under any prefix. Why it could not be opened, empty once it is; settled on the first call.
const std::string& pluginFilterProblem(const void* inPlugin);

// A file the filter can open by name: a memory file (its name under /proc/self/fd) written
// as bytes arrive.
class MemoryFile {
  public:
    MemoryFile();
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    bool open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }
    bool append(const void* bytes, size_t count);
    // Everything in the file, from the start, handed to out a block at a time; false when out
    // returns false or the file cannot be read.
    bool copyTo(const std::function<bool(const uint8_t* bytes, size_t count)>& out) const;
    bool copyTo(FILE* out) const;

  private:
    int fd_ = -1;
    std::string path_;
    uint64_t size_ = 0;
};

} // namespace pcxhost
