// fltInfo as a host calls it, for tests and fuzz targets: the file opened through the kernel,
// one page asked for, the file closed again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "interface/exports.h"
#include "kernel/kernel.h"

namespace hostcall {

struct InfoAnswer {
    int32_t status = 0;
    bool opened = false; // the kernel opened the file
    bool closed = false; // and closed it again without error
};

// fltInfo (or the given entry point, as a host that looked it up calls it) on page of file,
// into info as the caller prepared it. during runs after the call, while the file is still
// open, with its handle.
inline InfoAnswer describePage(const std::string& file, int32_t page, FileInfo& info,
                               const LoadOptions* loadOptions = nullptr,
                               FltInfoFunction entry = fltInfo,
                               const std::function<void(int64_t handle)>& during = {}) {
    InfoAnswer answer;
    const int64_t handle = kernelOpen(file.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    answer.opened = handle != -1;
    FileOptions options{};
    options.pageNumber = page;
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.loadOptions = const_cast<LoadOptions*>(loadOptions);
    request.fileOptions = &options;
    answer.status = entry(&request);
    if (during) {
        during(handle);
    }
    answer.closed = kernelClose(handle) == 0;
    return answer;
}

} // namespace hostcall
