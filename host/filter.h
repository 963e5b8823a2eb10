// The filter as pcxtool sees it: libpcxfilter.so opened with dlopen, its four exports looked
// up by name, and the few calls every command shares.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "interface/exports.h"

namespace pcxtool {

// What a command reports for one file: "pcxtool: FILE: page N: words (ERR_NAME)".
// page 0 leaves the page out; an empty code leaves the name out (host-side failures).
struct Failure : std::runtime_error {
    Failure(std::string file, int32_t page, const std::string& words, std::string code = {})
        : std::runtime_error(words), file(std::move(file)), page(page), code(std::move(code)) {}
    std::string file;
    int32_t page;
    std::string code;
    std::string message() const;
};

// A failure from a filter result code, in the code's own plain words.
Failure resultFailure(const std::string& file, int32_t page, int32_t status,
                      const std::string& detail = {});

struct Filter {
    FltInfoFunction info = nullptr;
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
    FltDeletePageFunction deletePage = nullptr;
};

// Where the filter is looked for: --filter, then PCXTOOL_FILTER, then ../lib beside the binary.
std::string filterPath(const std::string& option);

// Open the filter once, before any command runs; throws Failure naming the path.
void openFilter(const std::string& path);
const Filter& filter();

// fltInfo on one page of a file opened through the kernel. The result code.
int32_t describePage(const std::string& file, int32_t page, FileInfo& info);

// The compression name of a FileInfo as plain ASCII.
std::string compressionName(const FileInfo& info);

} // namespace pcxtool
