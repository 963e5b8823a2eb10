// What the fuzz targets share: a scratch file for this process (the filter takes file names,
// so every input goes through a real path) and a check that stops the run on a broken rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzing {

using Bytes = std::vector<uint8_t>;

// A descriptor of a new anonymous in-memory file (a memfd, or an unlinked temporary file where
// there is none), closed on exec.
int memoryFile(const char* name);

// A path naming an anonymous in-memory file of this process (memfd, reopened through
// /proc/self/fd), so parallel fuzzing jobs never share a file and nothing is left behind.
// Two such files are kept apart by slot (0 or 1). Where the kernel has memory files
// (PCX_KERNEL_MEMORY_FILES), the path is also registered as one: everything that opens it through
// the kernel works on the kernel's copy without a system call, and what opens it directly, as
// the host's signature check does, sees the bytes writeScratch last gave.
const std::string& scratchPath(int slot = 0);

// Make the scratch file hold exactly these bytes.
void writeScratch(const uint8_t* data, size_t size, int slot = 0);
// The same for a target that opens the scratch file only through the kernel: where the kernel
// holds it in memory, only that copy changes, without a system call.
void writeKernelScratch(const uint8_t* data, size_t size, int slot = 0);
// What the scratch file holds now, as the kernel sees it.
Bytes readScratch(int slot = 0);

[[noreturn]] void fail(const char* file, int line, const char* what);

} // namespace fuzzing

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::fuzzing::fail(__FILE__, __LINE__, #condition);                                       \
        }                                                                                          \
    } while (0)
