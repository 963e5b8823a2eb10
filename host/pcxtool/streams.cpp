// Streams: scratch files, spooled inputs and the names they are shown by.
#include "host/pcxtool/streams.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "host/client/failure.h"
#include "host/client/paths.h"
#include "host/client/signals.h"

namespace pcxtool {

using pcxhost::cannot;
using pcxhost::cannotOpen;
using pcxhost::cannotWrite;
using pcxhost::FailureKind;
using pcxhost::forgetTemporary;
using pcxhost::joinPath;
using pcxhost::listTemporary;
using pcxhost::refused;
using pcxhost::temporaryFolder;

namespace {

// Filled by SpooledInputs::take before any command runs; read-only afterwards.
std::map<std::string, std::string>& shownNames() {
    // One map for the whole process, built on first use. Entries are not erased, so a copy's path
    // still leads to its name after the copy is gone.
    static std::map<std::string, std::string> names;
    return names;
}

// Everything from fd into the file at path.
void copyAll(int from, const std::string& path, const std::string& shown) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        throw cannot(FailureKind::Write, shown, "copy it");
    }
    std::vector<char> block(1 << 16);
    for (;;) {
        const ssize_t got = read(from, block.data(), block.size());
        if (got == 0) {
            break;
        }
        // A signal can interrupt a read before any byte arrives; the read is tried again instead
        // of failing the copy.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || std::fwrite(block.data(), 1, static_cast<size_t>(got), out) !=
                           static_cast<size_t>(got)) {
            // Saved first, as fclose may change errno.
            const int error = errno;
            std::fclose(out);
            throw cannot(FailureKind::Write, shown, "copy it", error);
        }
    }
    // Bytes can sit in the buffer until fclose, so a full disk may show only here.
    if (std::fclose(out) != 0) {
        throw cannot(FailureKind::Write, shown, "copy it");
    }
}

} // namespace

ScratchFile::ScratchFile(const std::string& purpose) {
    const std::string folder = temporaryFolder();
    std::string name = joinPath(folder, "pcxtool-" + purpose + "-XXXXXX");
    // mkstemp replaces the X's in place and creates the file, which claims the name. Only the name
    // is kept; whoever fills the file opens it again by path.
    const int fd = mkstemp(name.data());
    if (fd == -1) {
        throw cannot(FailureKind::Write, folder, "create a temporary file");
    }
    close(fd);
    path_ = name;
    slot_ = listTemporary(path_);
}

ScratchFile::~ScratchFile() {
    // Removed before it is forgotten, so a signal between the two steps still finds the name
    // listed.
    unlink(path_.c_str());
    forgetTemporary(slot_);
}

bool isStream(const std::string& name) {
    struct stat info {};
    // stat follows links, so a link to a FIFO counts as a stream. A name that stat fails on does
    // not, and take leaves it as it is.
    return name == "-" ||
           (stat(name.c_str(), &info) == 0 &&
            (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode)));
}

void SpooledInputs::take(std::vector<std::string>& names) {
    bool stdinTaken = false;
    for (std::string& name : names) {
        if (!isStream(name)) {
            continue;
        }
        const std::string shown = name == "-" ? "stdin" : name;
        int fd = STDIN_FILENO;
        if (name == "-") {
            // A second "-" would find stdin already read to its end and give an empty copy.
            if (stdinTaken) {
                throw refused(shown, "can be read only once; name it once");
            }
            stdinTaken = true;
        } else {
            fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd == -1) {
                throw cannotOpen(shown);
            }
        }
        auto copy = std::make_unique<ScratchFile>("input");
        try {
            copyAll(fd, copy->path(), shown);
        } catch (...) {
            // The scratch file goes with its unique_ptr as the exception passes; the descriptor
            // opened above has no such owner. Stdin is not ours to close.
            if (fd != STDIN_FILENO) {
                close(fd);
            }
            throw;
        }
        if (fd != STDIN_FILENO) {
            close(fd);
        }
        shownNames()[copy->path()] = shown;
        name = copy->path();
        // Moved last, because the lines above still read the path through copy. From here files_
        // keeps the scratch file on disk.
        files_.push_back(std::move(copy));
    }
}

std::string shownName(const std::string& path) {
    const auto found = shownNames().find(path);
    return found == shownNames().end() ? path : found->second;
}

InputName inputName(const std::string& path) {
    const std::string shown = shownName(path);
    // Taken from the shown name, as the copy's own path would put the scratch file's random
    // letters into output names.
    return {shown, pcxhost::stem(shown)};
}

void copyFileTo(const std::string& path, std::FILE* out, const std::string& shown) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        throw cannot(FailureKind::Read, shown, "read it back");
    }
    std::vector<char> block(1 << 16);
    size_t got = 0;
    bool written = true;
    while (written && (got = std::fread(block.data(), 1, block.size(), in)) > 0) {
        written = std::fwrite(block.data(), 1, got, out) == got;
    }
    std::fclose(in);
    // Flushed here so that a write error still held in the buffer is reported; out stays open for
    // the caller.
    if (!written || std::fflush(out) != 0) {
        throw cannotWrite(shown);
    }
}

} // namespace pcxtool
