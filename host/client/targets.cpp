// Where an output name finally leads.
#include "host/client/targets.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "host/client/failure.h"
#include "host/client/paths.h"

namespace pcxhost {

namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool isStream(const struct stat& info) {
    return S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode) ||
           S_ISBLK(info.st_mode);
}

// A target whose name leads nowhere (errno from the failed call): Missing, or the reason.
Target missingTarget(Target& target, const std::string& output) {
    if (errno != ENOENT) {
        throw cannotWrite(output);
    }
    target.kind = Target::Kind::Missing;
    return target;
}

// A target whose final path and status are known: a file this process may write, or a stream.
Target writableTarget(Target& target, const std::string& output) {
    if (S_ISDIR(target.info.st_mode)) {
        throw isDirectory(output);
    }
    target.kind = isStream(target.info) ? Target::Kind::Stream : Target::Kind::File;
    if (target.kind == Target::Kind::File &&
        faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
        if (errno == EACCES || errno == EPERM) {
            throw refused(output, "you have no permission to write it (mode " +
                                      octal(target.info.st_mode) + "); it is left as it is");
        }
        throw cannotWrite(output);
    }
    return target;
}

} // namespace

Target findTarget(const std::string& output) {
    Target target;
    target.named = output;
    target.path = output;
    // A name that is no link is what it is: one call answers everything below.
    struct stat named {};
    if (lstat(output.c_str(), &named) != 0) {
        return missingTarget(target, output);
    }
    if (!S_ISLNK(named.st_mode)) {
        target.info = named;
        return writableTarget(target, output);
    }
    // What the name finally is comes first: /dev/stdout in a pipeline leads through links to
    // a pipe that has no path to resolve.
    struct stat end {};
    if (stat(output.c_str(), &end) == 0 && isStream(end)) {
        target.kind = Target::Kind::Stream;
        target.info = end;
        return target;
    }
    for (int hops = 0;; ++hops) {
        struct stat link {};
        if (lstat(target.path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            break;
        }
        if (hops == 40) {
            throw systemFailure(FailureKind::Open, output, ELOOP);
        }
        std::vector<char> text(static_cast<size_t>(link.st_size > 0 ? link.st_size : PATH_MAX) + 1);
        const ssize_t length = readlink(target.path.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<size_t>(length) >= text.size()) {
            throw cannot(FailureKind::Read, output, "read the link");
        }
        const std::string next(text.data(), static_cast<size_t>(length));
        if (target.path.starts_with("/proc/")) {
            // A descriptor's link (/dev/stdout redirected to a file): the shell holds that
            // file open, so it is written where it is rather than replaced.
            target.kind = Target::Kind::Stream;
            target.info = end;
            return target;
        }
        target.path = joinPath(parentPath(target.path), next);
    }
    if (stat(target.path.c_str(), &target.info) != 0) {
        return missingTarget(target, output);
    }
    return writableTarget(target, output);
}

} // namespace pcxhost
