// The kind of file a name is, from stat, before the filter is given it.
#include "host/client/inputs.h"

#include <sys/stat.h>

#include "host/client/failure.h"

namespace pcxhost {
namespace {

// Null when none of the four tests match; the caller then leaves the kind out of its message.
// Regular files and directories are dealt with before this is called.
const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return nullptr;
}

} // namespace

void requireRegularFile(const std::string& file) {
    struct stat status {};
    // stat follows links, so a link to a regular file passes. When stat fails, the mode is not
    // looked at.
    if (stat(file.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        throw isDirectory(file);
    }
    const char* kind = kindOf(status.st_mode);
    // A FIFO reads "is a FIFO, not a regular file: ...", a null kind just "is not a regular file:
    // ...".
    throw refused(file, std::string("is ") + (kind != nullptr ? kind + std::string(", ") : "") +
                            "not a regular file: PCX and DCX pages are read from a file that "
                            "can be read again (copy it into one first)");
}

} // namespace pcxhost
