// Safe output: the temporary beside the target, its mode and owner, and the move over the
// target.
#include "host/client/output.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/client/signals.h"
#include "host/client/tempnames.h"

namespace pcxhost {

namespace {

// Everything from source's current position to its end into destination; errno on failure.
bool copyStream(int source, int destination) {
    std::vector<char> block(1 << 16);
    for (;;) {
        const ssize_t got = read(source, block.data(), block.size());
        if (got == 0) {
            return true;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || !pcxhost::writeAll(destination, block.data(), static_cast<size_t>(got))) {
            return false;
        }
    }
}

} // namespace

TempOutput::TempOutput(const std::string& output, Writes writes) {
    if (writes == Writes::Edit) {
        lock_.emplace(output);
        target_ = lock_->target();
    } else {
        target_ = findTarget(output);
    }
    open(writes);
}

TempOutput::TempOutput(const EditLock& lock, Writes writes) : target_(lock.target()) {
    open(writes);
}

void TempOutput::open(Writes writes) {
    if (target_.kind == Target::Kind::Stream) {
        if (writes == Writes::Edit) {
            throw refused(target_.named, "is not a regular file, so it cannot be edited");
        }
        if (writes == Writes::InOrder) {
            path_ = target_.path;
            return;
        }
        anonymous_ = memfd_create("pcxfilter-output", MFD_CLOEXEC);
        if (anonymous_ == -1) {
            throw cannot(FailureKind::Write, target_.named, "make room for it");
        }
        path_ = "/proc/self/fd/" + std::to_string(anonymous_);
        return;
    }
    removeStaleTemporaries(target_.path);
    // A new file is created with the mode every new file gets here, the creation mask applied
    // by the system; a file that replaces another starts private and takes the old one's mode.
    const bool replaces = target_.kind == Target::Kind::File;
    int fd = -1;
    for (int attempt = 0; fd == -1 && attempt < 100; ++attempt) {
        path_ = temporaryName(target_.path);
        slot_ = listTemporary(path_);
        fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, replaces ? 0600 : 0666);
        if (fd == -1) {
            const int error = errno;
            forgetTemporary(slot_);
            slot_ = -1;
            if (error != EEXIST) {
                path_.clear();
                throw cannot(FailureKind::Write, target_.named, "create a file beside it", error);
            }
        }
    }
    if (fd == -1) {
        path_.clear();
        throw cannot(FailureKind::Write, target_.named, "create a file beside it", EEXIST);
    }
    if (replaces) {
        // Links elsewhere keep seeing one file, and an owner this process cannot give a new file
        // keeps the old one: either way the old file takes the new content.
        inPlace_ = target_.info.st_nlink > 1;
        if (!inPlace_ && (target_.info.st_uid != geteuid() || target_.info.st_gid != getegid())) {
            inPlace_ = fchown(fd, target_.info.st_uid, target_.info.st_gid) != 0;
        }
    }
    if (writes == Writes::Edit) {
        copyInto(fd);
    }
    if (replaces) {
        fchmod(fd, target_.info.st_mode & 07777);
    }
    fd_ = fd;
}

int TempOutput::takeFile() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

TempOutput::~TempOutput() {
    if (fd_ != -1) {
        close(fd_);
    }
    if (anonymous_ != -1) {
        close(anonymous_);
    } else if (!path_.empty() && path_ != target_.path) {
        unlink(path_.c_str());
    }
    forgetTemporary(slot_);
}

void TempOutput::forget() {
    forgetTemporary(slot_);
    slot_ = -1;
    path_.clear();
}

void TempOutput::commit() {
    if (target_.kind == Target::Kind::Stream) {
        if (anonymous_ != -1) {
            writeInto(target_.path, false);
        }
        return;
    }
    if (inPlace_) {
        writeInto(target_.path, true);
        unlink(path_.c_str());
        forget();
        return;
    }
    if (std::rename(path_.c_str(), target_.path.c_str()) != 0) {
        throw cannot(FailureKind::Write, target_.named, "replace it");
    }
    forget();
}

// The complete temporary into destination: a stream, or a file that keeps its identity.
void TempOutput::writeInto(const std::string& destination, bool truncate) {
    const int source = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    bool done = source != -1 && fd != -1 && copyStream(source, fd);
    if (done && truncate) {
        const off_t end = lseek(fd, 0, SEEK_CUR);
        done = end >= 0 && ftruncate(fd, end) == 0;
    }
    const int error = errno;
    if (fd != -1 && close(fd) != 0 && done) {
        done = false;
    }
    if (source != -1) {
        close(source);
    }
    if (!done) {
        throw cannotWrite(target_.named, error);
    }
}

void TempOutput::copyInto(int fd) {
    const int source = ::open(target_.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source == -1 || !copyStream(source, fd)) {
        const int error = errno;
        if (source != -1) {
            close(source);
        }
        close(fd);
        unlink(path_.c_str());
        forget();
        throw cannot(FailureKind::Write, target_.named, "copy it", error);
    }
    close(source);
}

FileEdit::FileEdit(const std::string& file, bool copy) {
    if (!copy && findTarget(file).kind == Target::Kind::Stream) {
        temp_.emplace(file, TempOutput::Writes::Seeking);
        return;
    }
    lock_.emplace(file);
    copied_ = copy && lock_->target().kind == Target::Kind::File;
    temp_.emplace(*lock_, copied_ ? TempOutput::Writes::Edit : TempOutput::Writes::Seeking);
}

} // namespace pcxhost
