// Safe output: files written beside their target and renamed over it only when complete, with
// the permissions new files get. Where a name leads is targets.h, the edit lock editlock.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/client/editlock.h"
#include "host/client/targets.h"

namespace pcxhost {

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

// A whole edit of a file, as every host makes one: the file's edit lock held from the first
// look to the last byte, the pages written into path(), which commit() then puts in the
// file's place. copy: path() starts as a copy of the file where there is one; else it starts
// empty, a new file. A new file for a stream is written without a lock, as a stream has none.
class FileEdit {
  public:
    FileEdit(const std::string& file, bool copy); // throws Failure
    const std::string& path() const { return temp_->path(); }
    bool copied() const { return copied_; }
    void commit() { temp_->commit(); } // throws Failure

  private:
    std::optional<EditLock> lock_;
    std::optional<TempOutput> temp_;
    bool copied_ = false;
};

} // namespace pcxhost
