// The edit lock: taken on what the name finally leads to, and taken again when the file was
// replaced while this waited.
#include "host/client/editlock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/client/failure.h"
#include "host/client/paths.h"

namespace pcxhost {

EditLock::EditLock(const std::string& output) {
    for (;;) {
        target_ = findTarget(output);
        if (target_.kind == Target::Kind::Stream) {
            throw refused(output, "is not a regular file, so it cannot be edited");
        }
        const bool missing = target_.kind == Target::Kind::Missing;
        const std::string folder = missing ? parentPath(target_.path) : std::string();
        const std::string locked = !missing         ? target_.path
                                   : folder.empty() ? std::string(".")
                                                    : folder;
        fd_ =
            ::open(locked.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (missing ? O_DIRECTORY : 0));
        if (fd_ == -1 && errno == ENOENT && !missing) {
            continue; // replaced or removed since the look: look again
        }
        if (fd_ == -1) {
            // Nothing to lock with (a folder that cannot be read): the edit still works, only
            // unguarded against a concurrent one.
            return;
        }
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
        // Whoever held the lock may have replaced or created the file meanwhile: then the
        // lock guards nothing, and is taken again on what the name now leads to. The file
        // locked is compared, not the one first looked at: the name may have been replaced
        // between that look and the open, and a freed inode number comes back soon.
        struct stat now {};
        struct stat held {};
        const bool present = stat(target_.path.c_str(), &now) == 0;
        if (missing && !present) {
            return;
        }
        if (!missing && present && fstat(fd_, &held) == 0 && S_ISREG(held.st_mode) &&
            now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
            target_.info = held;
            return;
        }
        close(fd_);
        fd_ = -1;
    }
}

EditLock::~EditLock() {
    if (fd_ != -1) {
        close(fd_);
    }
}

} // namespace pcxhost
