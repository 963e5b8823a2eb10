// What an output name finally is: links, FIFOs, devices.
#pragma once

#include <string>
#include <sys/stat.h>

namespace pcxhost {

// What an output name finally is. Stream: a FIFO, a pipe, a socket or a device (also through
// /dev/stdout and the like), written directly. File: a regular file, at the end of any chain
// of symbolic links. Missing: no file yet; a dangling link names the file it will create.
struct Target {
    enum class Kind { Missing, File, Stream } kind = Kind::Missing;
    std::string named;   // as given, for messages
    std::string path;    // what is written or replaced
    struct stat info {}; // of path, unless Missing
};

// The target of output; throws Failure for a folder, a loop of links, or a file the user may
// not write (root may write any).
Target findTarget(const std::string& output);

} // namespace pcxhost
