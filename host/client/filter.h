// The filter as a host sees it: libpcxfilter.so opened with dlopen, its four exports looked
// up by name, and fltInfo on one page.
#pragma once

#include <cstdint>
#include <string>

#include "host/client/failure.h"
#include "interface/exports.h"

namespace pcxhost {

struct Filter {
    FltInfoFunction info = nullptr;
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
    FltDeletePageFunction deletePage = nullptr;
};

// A library in ../lib beside the running binary, name relative to it; the bare file name (left
// to the loader's search) when the binary cannot be found.
std::string besideTool(const std::string& name);

// Where the filter is looked for: the option, then PCXTOOL_FILTER, then ../lib beside the
// running binary.
std::string filterPath(const std::string& option);

// Open the filter once, before any other call; throws Failure naming the path.
void openFilter(const std::string& path);
// The same for a host that links the filter in rather than loading it.
void useFilter(const Filter& linked);
const Filter& filter();

// fltInfo on one page of a file opened through the kernel. The result code.
int32_t describePage(const std::string& file, int32_t page, FileInfo& info);
// The same on a file the host holds open through the kernel.
int32_t describePage(int64_t handle, int32_t page, FileInfo& info);

// The compression name of a FileInfo as plain ASCII.
std::string compressionName(const FileInfo& info);

} // namespace pcxhost
