/*
 * Keeps two in-memory files for the process and feeds them to code that takes file names, through
 * their /proc/self/fd paths. The slot picks the file, and the same slot leads the writers and the
 * reader to the same one. With PCX_KERNEL_MEMORY_FILES the kernel holds a second copy, which is
 * the one read back. A failed system or kernel call ends the process, so callers get no error to
 * handle.
 */
#include "fuzz/scratch.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef PCX_KERNEL_MEMORY_FILES
#include "kernel/memory_files.h"
#endif

namespace fuzzing {

int memoryFile(const char* name) {
    int made = memfd_create(name, MFD_CLOEXEC);
    if (made < 0) {
        // No memfd: a temporary file, unlinked at once and reached through /proc as well.
        char pattern[] = "/tmp/pcxfuzz-XXXXXX";
        // mkstemp writes the chosen name into pattern, so the unlink below removes that very file;
        // its contents last while the descriptor is open.
        made = mkstemp(pattern);
        if (made >= 0) {
            unlink(pattern);
        }
    }
    if (made < 0) {
        std::perror("pcxfuzz in-memory file");
        std::abort();
    }
    return made;
}

namespace {

// Both files are made on the first call and stay open, since the paths name these descriptor
// numbers. The mask keeps the index in range: slot 2 means slot 0.
int scratchDescriptor(int slot) {
    static const int fds[2] = {memoryFile("pcxfuzz"), memoryFile("pcxfuzz")};
    return fds[slot & 1];
}

std::string slotPath(int slot) {
    std::string path = "/proc/self/fd/" + std::to_string(scratchDescriptor(slot));
#ifdef PCX_KERNEL_MEMORY_FILES
    // Registered before anything opens it, so that every kernel handle on it is a memory one.
    if (kernelMemoryFile(path.c_str(), nullptr, 0) != 0) {
        fail(__FILE__, __LINE__, "kernelMemoryFile");
    }
#endif
    return path;
}

} // namespace

const std::string& scratchPath(int slot) {
    static const std::string paths[2] = {slotPath(0), slotPath(1)};
    return paths[slot & 1];
}

namespace {

void writeDescriptor(const uint8_t* data, size_t size, int slot) {
    const int fd = scratchDescriptor(slot);
    // Emptied first, so that a shorter input leaves no tail of a longer one before it.
    if (ftruncate(fd, 0) != 0) {
        fail(__FILE__, __LINE__, "ftruncate");
    }
    size_t done = 0;
    while (done < size) {
        // pwrite may take fewer bytes than asked, so each turn goes on from done.
        ssize_t put = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (put <= 0) {
            fail(__FILE__, __LINE__, "pwrite");
        }
        done += static_cast<size_t>(put);
    }
}

} // namespace

void writeKernelScratch(const uint8_t* data, size_t size, int slot) {
#ifdef PCX_KERNEL_MEMORY_FILES
    if (kernelMemoryFile(scratchPath(slot).c_str(), data, size) != 0) {
        fail(__FILE__, __LINE__, "kernelMemoryFile");
    }
#else
    writeDescriptor(data, size, slot);
#endif
}

void writeScratch(const uint8_t* data, size_t size, int slot) {
#ifdef PCX_KERNEL_MEMORY_FILES
    writeKernelScratch(data, size, slot);
#endif
    writeDescriptor(data, size, slot);
}

Bytes readScratch(int slot) {
#ifdef PCX_KERNEL_MEMORY_FILES
    uint64_t size = 0;
    const uint8_t* bytes = kernelMemoryFileBytes(scratchPath(slot).c_str(), &size);
    if (bytes == nullptr) {
        fail(__FILE__, __LINE__, "kernelMemoryFileBytes");
    }
    return Bytes(bytes, bytes + size);
#else
    const int fd = scratchDescriptor(slot);
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        fail(__FILE__, __LINE__, "fstat");
    }
    Bytes bytes(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        // Short reads go on from done; 0 means the file ended before the size fstat gave.
        ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got <= 0) {
            fail(__FILE__, __LINE__, "pread");
        }
        done += static_cast<size_t>(got);
    }
    return bytes;
#endif
}

void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

} // namespace fuzzing
