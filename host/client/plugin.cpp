// The filter located from a plugin's own file, and memory files.
#include "host/client/plugin.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <exception>
#include <filesystem>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "host/client/failure.h"
#include "host/client/filter.h"

namespace pcxhost {

namespace {

std::string locateFilter(const void* inPlugin) {
    if (const char* env = std::getenv("PCXTOOL_FILTER"); env != nullptr && *env != '\0') {
        return filterPath({});
    }
    Dl_info self{};
    if (dladdr(inPlugin, &self) == 0 || self.dli_fname == nullptr) {
        return "libpcxfilter.so";
    }
    // Beside the plugin, then PREFIX/lib from plugin folders such as
    // lib/<multiarch>/gdk-pixbuf-2.0/2.10.0/loaders or lib/<multiarch>/qt6/plugins/imageformats,
    // and from the build folder's lib/qt6/imageformats.
    const std::filesystem::path folder = std::filesystem::path(self.dli_fname).parent_path();
    const std::filesystem::path candidates[] = {
        folder / "libpcxfilter.so",
        folder / "../../libpcxfilter.so",
        folder / "../../../libpcxfilter.so",
        folder / "../../../../libpcxfilter.so",
    };
    for (const std::filesystem::path& candidate : candidates) {
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) {
            return candidate.lexically_normal().string();
        }
    }
    // Not found: the first place looked, for the message.
    return candidates[0].string();
}

} // namespace

const std::string& pluginFilterProblem(const void* inPlugin) {
    static std::once_flag once;
    static std::string problem;
    std::call_once(once, [inPlugin] {
        try {
            openFilter(locateFilter(inPlugin));
        } catch (const Failure& failure) {
            problem = failure.what(); // names the path, through dlerror
            if (problem.find(failure.file) == std::string::npos) {
                problem += " (" + failure.file + ")";
            }
        } catch (const std::exception& other) {
            problem = other.what();
        }
    });
    return problem;
}

MemoryFile::MemoryFile() : fd_(memfd_create("pcx-plugin", MFD_CLOEXEC)) {
    if (fd_ >= 0) {
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
}

MemoryFile::~MemoryFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool MemoryFile::append(const void* bytes, size_t count) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t written = pwrite(fd_, at, count, static_cast<off_t>(size_));
        if (written <= 0) {
            return false;
        }
        at += written;
        count -= static_cast<size_t>(written);
        size_ += static_cast<uint64_t>(written);
    }
    return true;
}

bool MemoryFile::copyTo(const std::function<bool(const uint8_t*, size_t)>& out) const {
    // Read to the end rather than to size_: the filter writes through a name of its own.
    std::vector<uint8_t> block(1 << 20);
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd_, block.data(), block.size(), at);
        if (got == 0) {
            return true;
        }
        if (got < 0 || !out(block.data(), static_cast<size_t>(got))) {
            return false;
        }
        at += got;
    }
}

bool MemoryFile::copyTo(FILE* out) const {
    return copyTo([out](const uint8_t* bytes, size_t count) {
               return fwrite(bytes, 1, count, out) == count;
           }) &&
           fflush(out) == 0;
}

} // namespace pcxhost
