// What an output name finally is (links, FIFOs, devices), and the checks made of the outputs
// before a command does any work.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

namespace pcxtool {

// Whether the folder of every output name is there; each one that is not is reported once, so
// that a command can stop before any work.
bool outputFoldersExist(const std::vector<std::string>& outputs);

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

// Throws Failure when output is one of the inputs (through links or as a hard link), so that
// no source is written over.
void refuseInputAsOutput(const std::vector<std::string>& inputs, const std::string& output);

} // namespace pcxtool
