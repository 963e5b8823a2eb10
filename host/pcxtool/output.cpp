// Safe output: the temporary beside the target, its permissions, and the rename over it.
#include "host/pcxtool/output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/client/failure.h"

namespace pcxtool {

using pcxhost::Failure;

namespace {

// Set once by main before any command runs; read-only afterwards.
unsigned creationMask = 022;
uint64_t pixelLimit = DEFAULT_MAX_PIXELS;

// Remove the temporaries beside a target that processes no longer running left behind (killed
// before they could clean up): only names of our own pattern, PREFIX PID-XXXXXX.
void removeStaleTemporaries(const std::filesystem::path& folder, const std::string& prefix) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) {
            continue;
        }
        const std::string rest = name.substr(prefix.size());
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || dash > 9 || rest.size() != dash + 7 ||
            rest.find_first_not_of("0123456789") != dash) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        if (pid > 0 && kill(pid, 0) == -1 && errno == ESRCH) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

} // namespace

void setCreationMask(unsigned mask) {
    creationMask = mask;
}

void setPixelLimit(uint64_t pixels) {
    pixelLimit = pixels;
}

void requirePixels(const std::string& file, int32_t page, int64_t width, int64_t height) {
    const uint64_t pixels = static_cast<uint64_t>(std::max<int64_t>(width, 0)) *
                            static_cast<uint64_t>(std::max<int64_t>(height, 0));
    if (pixelLimit != 0 && pixels > pixelLimit) {
        throw Failure(file, page,
                      std::string(page > 0 ? "the page" : "the image") + " is " +
                          std::to_string(width) + " x " + std::to_string(height) + " pixels, " +
                          "more than the limit of " + std::to_string(pixelLimit) +
                          " (--max-pixels N raises it, 0 turns it off)");
    }
}

TempOutput::TempOutput(std::string target, bool copy) : target_(std::move(target)) {
    const std::filesystem::path where(target_);
    std::filesystem::path folder = where.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // The process id in the name tells a killed run's leftover from a live run's file.
    const std::string prefix = "." + where.filename().string() + ".pcxtool-";
    removeStaleTemporaries(folder, prefix);
    std::string name = (folder / (prefix + std::to_string(getpid()) + "-XXXXXX")).string();
    const int fd = mkstemp(name.data());
    if (fd == -1) {
        throw Failure(target_, 0,
                      std::string("cannot create a file beside it: ") + std::strerror(errno));
    }
    path_ = name;
    mode_t mode = 0666 & ~creationMask;
    if (copy) {
        struct stat info {};
        if (stat(target_.c_str(), &info) == 0) {
            mode = info.st_mode & 07777;
        }
        copyInto(fd);
    }
    fchmod(fd, mode);
    close(fd);
}
TempOutput::~TempOutput() {
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
}

void TempOutput::commit() {
    if (std::rename(path_.c_str(), target_.c_str()) != 0) {
        throw Failure(target_, 0, std::string("cannot replace it: ") + std::strerror(errno));
    }
    path_.clear();
}

void TempOutput::copyInto(int fd) {
    const int source = open(target_.c_str(), O_RDONLY | O_CLOEXEC);
    if (source == -1) {
        const int error = errno;
        close(fd);
        unlink(path_.c_str());
        path_.clear();
        throw Failure(target_, 0, std::string("cannot open: ") + std::strerror(error));
    }
    std::vector<char> block(1 << 16);
    for (;;) {
        const ssize_t got = read(source, block.data(), block.size());
        if (got == 0) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        ssize_t put = got < 0 ? -1 : 0;
        while (put >= 0 && put < got) {
            const ssize_t now = write(fd, block.data() + put, static_cast<size_t>(got - put));
            if (now < 0 && errno != EINTR) {
                put = -1;
            } else if (now > 0) {
                put += now;
            }
        }
        if (put < 0) {
            const int error = errno;
            close(source);
            close(fd);
            unlink(path_.c_str());
            path_.clear();
            throw Failure(target_, 0, std::string("cannot copy: ") + std::strerror(error));
        }
    }
    close(source);
}

} // namespace pcxtool
