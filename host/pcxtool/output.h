// Safe output: files written beside their target and renamed over it only when complete, with
// the permissions new files get; what a target finally is (links, FIFOs, devices); locks for
// edits; temporary files removed when a signal ends the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace pcxtool {

// Whether the folder of every output name is there; each one that is not is reported once, so
// that a command can stop before any work.
bool outputFoldersExist(const std::vector<std::string>& outputs);

// SIGINT, SIGTERM and SIGHUP remove every temporary file still listed, then end the process
// by the same signal; the handlers are set when the first temporary is listed. A signal the
// caller ignored stays ignored.
//
// Any other file of ours that a signal must not leave behind: listed for the handler until
// forgotten (the slot is -1 when the table is full).
int listTemporary(const std::string& path);
void forgetTemporary(int slot);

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

// An advisory lock (flock) held for a whole edit, so concurrent edits of one file run one
// after another. A missing target locks its folder until it exists; a stream is refused.
class EditLock {
  public:
    explicit EditLock(const std::string& output); // throws Failure
    ~EditLock();
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;
    const Target& target() const { return target_; }

  private:
    Target target_;
    int fd_ = -1;
};

// A file written beside its target under a hidden temporary name and moved over it only
// when complete, so a failure never leaves a partial output. A replaced file keeps its mode
// and owner; one with other hard links, or whose owner cannot be kept, gets the complete new
// content written into it instead of being replaced.
//   InOrder: written front to back by the caller; a stream target is written directly.
//   Seeking: the filter writes it by name; a stream target gets it, once complete, from a
//            file that has no name.
//   Edit:    starts as a copy of the target, which must be a regular file.
class TempOutput {
  public:
    enum class Writes { InOrder, Seeking, Edit };
    TempOutput(const std::string& output, Writes writes); // throws Failure
    // Under a lock the caller already holds on the target.
    TempOutput(const EditLock& lock, Writes writes); // throws Failure
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    const std::string& path() const { return path_; }
    // The temporary as opened for writing, -1 for a stream target; the caller closes it.
    int takeFile();
    void commit(); // throws Failure

  private:
    void open(Writes writes);
    void copyInto(int fd);
    void writeInto(const std::string& destination, bool truncate);
    void forget();

    std::optional<EditLock> lock_;
    Target target_;
    std::string path_;
    int slot_ = -1;      // in the table the signal handler reads
    int anonymous_ = -1; // the nameless file of a Seeking stream target
    int fd_ = -1;        // the temporary, open until the caller takes it
    bool inPlace_ = false;
};

} // namespace pcxtool
