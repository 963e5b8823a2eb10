#include "fuzz/scratch.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzing {

int memoryFile(const char* name) {
    int made = memfd_create(name, MFD_CLOEXEC);
    if (made < 0) {
        // No memfd: a temporary file, unlinked at once and reached through /proc as well.
        char pattern[] = "/tmp/pcxfuzz-XXXXXX";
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

int scratchDescriptor(int slot) {
    static const int fds[2] = {memoryFile("pcxfuzz"), memoryFile("pcxfuzz")};
    return fds[slot & 1];
}

} // namespace

const std::string& scratchPath(int slot) {
    static const std::string paths[2] = {"/proc/self/fd/" + std::to_string(scratchDescriptor(0)),
                                         "/proc/self/fd/" + std::to_string(scratchDescriptor(1))};
    return paths[slot & 1];
}

void writeScratch(const uint8_t* data, size_t size, int slot) {
    const int fd = scratchDescriptor(slot);
    if (ftruncate(fd, 0) != 0) {
        fail(__FILE__, __LINE__, "ftruncate");
    }
    size_t done = 0;
    while (done < size) {
        ssize_t put = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (put <= 0) {
            fail(__FILE__, __LINE__, "pwrite");
        }
        done += static_cast<size_t>(put);
    }
}

Bytes readScratch(int slot) {
    const int fd = scratchDescriptor(slot);
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        fail(__FILE__, __LINE__, "fstat");
    }
    Bytes bytes(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got <= 0) {
            fail(__FILE__, __LINE__, "pread");
        }
        done += static_cast<size_t>(got);
    }
    return bytes;
}

void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

} // namespace fuzzing
