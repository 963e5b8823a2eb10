// Safe output: the temporary beside the target, its permissions, and the rename over it.
#include "host/pcxtool/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/client/failure.h"
#include "host/pcxtool/jobs.h"

namespace pcxtool {

using pcxhost::Failure;

namespace {

// Set once by main before any command runs; read-only afterwards.
unsigned creationMask = 022;

} // namespace

void setCreationMask(unsigned mask) {
    creationMask = mask;
}

bool outputFoldersExist(const std::vector<std::string>& outputs) {
    std::vector<std::string> missing;
    for (const std::string& output : outputs) {
        std::string folder = std::filesystem::path(output).parent_path().string();
        if (output == "-" || folder.empty() ||
            std::find(missing.begin(), missing.end(), folder) != missing.end()) {
            continue;
        }
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) {
            missing.push_back(folder);
            report(Failure(folder, 0,
                           std::filesystem::exists(folder, error)
                               ? "is not a folder, so nothing is written into it"
                               : "there is no such folder to write into"));
        }
    }
    return missing.empty();
}

TempOutput::TempOutput(std::string target, bool copy) : target_(std::move(target)) {
    const std::filesystem::path where(target_);
    std::filesystem::path folder = where.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::string name =
        (folder / std::string(".").append(where.filename().string()).append(".pcxtool-XXXXXX"))
            .string();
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
