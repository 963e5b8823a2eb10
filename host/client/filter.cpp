// Loading the filter with dlopen and describing one page through fltInfo.
#include "host/client/filter.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <string_view>
#include <unistd.h>

#include "kernel/kernel.h"

namespace pcxhost {

namespace {

// Set once by openFilter before any worker thread starts; read-only afterwards.
Filter loaded;

} // namespace

std::string besideTool(const std::string& name) {
    char self[PATH_MAX];
    const ssize_t got = readlink("/proc/self/exe", self, sizeof(self));
    // readlink adds no terminating zero and cuts a long path silently, so a result that fills the
    // buffer counts as not found.
    if (got <= 0 || static_cast<size_t>(got) >= sizeof(self) || self[0] != '/') {
        const size_t slash = name.rfind('/');
        return slash == std::string::npos ? name : name.substr(slash + 1);
    }
    // The link is absolute and canonical: /prefix/bin/pcxtool gives /prefix/lib/NAME.
    const std::string_view tool(self, static_cast<size_t>(got));
    // For /usr/bin/pcxtool, file is 8 and folder is 4, which keeps "/usr" and gives /usr/lib/NAME.
    // A binary in / or in /bin gives /lib/NAME.
    const size_t file = tool.rfind('/');
    const size_t folder = file == 0 ? 0 : tool.rfind('/', file - 1);
    return std::string(tool.substr(0, folder)) + "/lib/" + name;
}

std::string filterPath(const std::string& option) {
    if (!option.empty()) {
        return option;
    }
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("PCXTOOL_FILTER"); env != nullptr && *env != '\0') {
        return env;
    }
    return besideTool("libpcxfilter.so");
}

#if PCX_FILTER_LINKED
// A module that holds the filter too (the WebAssembly build) has its four exports linked in.
void openFilter(const std::string&) {
    // The path is ignored, as nothing is loaded. The functions stand in the order of Filter's
    // members.
    loaded = Filter{fltInfo, fltLoad, fltSave, fltDeletePage};
}
#else
void openFilter(const std::string& path) {
    // RTLD_NOW makes a missing symbol fail here instead of at a later call. RTLD_LOCAL keeps the
    // library's symbols out of the lookups of libraries loaded later.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // Read before any other dl call, which could replace or clear the message.
        const char* why = dlerror();
        throw cannot(FailureKind::Open, path, "load the filter",
                     std::string(why ? why : "unknown"));
    }
    // Filled apart from loaded, so that a library lacking an export leaves loaded as it was.
    Filter found;
    found.info = reinterpret_cast<FltInfoFunction>(dlsym(library, "fltInfo"));
    found.load = reinterpret_cast<FltLoadFunction>(dlsym(library, "fltLoad"));
    found.save = reinterpret_cast<FltSaveFunction>(dlsym(library, "fltSave"));
    found.deletePage = reinterpret_cast<FltDeletePageFunction>(dlsym(library, "fltDeletePage"));
    if (!found.info || !found.load || !found.save || !found.deletePage) {
        dlclose(library);
        throw refused(path, "not the PCX filter: one of its four exports is missing");
    }
    // The library stays loaded for the life of the process.
    loaded = found;
}
#endif

// Like openFilter, to be called before worker threads start, since loaded is read without a lock.
void useFilter(const Filter& linked) {
    loaded = linked;
}

// Until openFilter or useFilter has run, the four pointers are null.
const Filter& filter() {
    return loaded;
}

int32_t describePage(const std::string& file, int32_t page, FileInfo& info) {
    const int64_t handle = kernelOpen(file.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (handle == -1) {
        return ERR_OPEN;
    }
    // The status is kept so that the handle is closed whether or not the call succeeded.
    const int32_t status = describePage(handle, page, info);
    kernelClose(handle);
    return status;
}

int32_t describePage(int64_t handle, int32_t page, FileInfo& info) {
    // Clears what an earlier page left in info; structSize is set afterwards because this would
    // zero it. The handle stays open for the caller.
    info = FileInfo{};
    info.structSize = FILE_INFO_SIZE;
    FileOptions options{};
    options.pageNumber = page;
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.fileOptions = &options;
    return loaded.info(&request);
}

std::string compressionName(const FileInfo& info) {
    std::string name;
    // Stops at a zero unit or at the array's end, so a name that fills the array needs no
    // terminator. A unit of 0x80 or more, such as 0xE9, becomes one '?'.
    for (char16_t unit : info.compression) {
        if (unit == 0) {
            break;
        }
        name += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return name;
}

} // namespace pcxhost
