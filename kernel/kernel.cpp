// The imaging kernel on POSIX: malloc for memory, file descriptors for handles, and the
// counters and one-shot faults that tests use to check every failure path.
#include "kernel/kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Wraps malloc and the POSIX file calls, counting the blocks and handles currently out and letting
// one chosen call of an operation fail on demand. Allocate, open, read, write and seek each ask
// faultNow before touching the system, so an injected failure returns the same value as a real
// one. The counters move only after the system call has succeeded, and release and close take back
// what allocate and open added. The shared state is atomic, so threads need no lock around it.
std::atomic<int64_t> liveBlocks{0};
std::atomic<int64_t> liveHandles{0};

// One pending fault per operation: the number of calls still to go before the failing one,
// 0 when none is pending. Index 0 is unused.
std::atomic<int64_t> pendingFaults[6];

// True when this call of the operation is the one that was told to fail.
bool faultNow(int32_t operation) {
    std::atomic<int64_t>& pending = pendingFaults[operation];
    // Counts down by compare-and-swap, so concurrent calls each take a different number and just
    // one of them sees 1. With 3 pending, two calls pass (3 to 2, 2 to 1) and the third fails,
    // leaving 0. A lost exchange reloads left and the loop tries again.
    int64_t left = pending.load();
    while (left > 0) {
        if (pending.compare_exchange_weak(left, left - 1)) {
            return left == 1;
        }
    }
    return false;
}

int openFlags(int32_t flags) {
    int result = (flags & KERNEL_OPEN_READWRITE) ? O_RDWR : O_RDONLY;
    if (flags & KERNEL_OPEN_CREATE) {
        result |= O_CREAT;
    }
    if (flags & KERNEL_OPEN_TRUNCATE) {
        result |= O_TRUNC;
    }
    return result | O_CLOEXEC;
}

bool validHandle(int64_t handle) {
    // The range is checked before the callers narrow to int: 4294967296 would otherwise become
    // descriptor 0.
    return handle >= 0 && handle <= INT32_MAX;
}

} // namespace

void* kernelAllocate(uint64_t count, uint64_t size, int32_t, const char*) {
    uint64_t bytes = 0;
    // An overflowing request is refused before faultNow, so it does not use up a step of a pending
    // fault.
    if (__builtin_mul_overflow(count, size, &bytes) || bytes > SIZE_MAX) {
        return nullptr;
    }
    if (faultNow(KERNEL_FAULT_ALLOCATE)) {
        return nullptr;
    }
    // malloc may return null for 0 bytes, which callers would take for lack of memory, so one byte
    // is requested instead.
    void* block = std::malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes));
    if (block != nullptr) {
        liveBlocks.fetch_add(1);
    }
    return block;
}

void kernelRelease(void* block, int32_t, const char*) {
    if (block == nullptr) {
        return;
    }
    std::free(block);
    liveBlocks.fetch_sub(1);
}

void kernelMove(void* destination, const void* source, uint64_t bytes) {
    if (bytes != 0) {
        std::memmove(destination, source, static_cast<size_t>(bytes));
    }
}

void kernelFill(void* destination, int32_t value, uint64_t bytes) {
    if (bytes != 0) {
        std::memset(destination, value, static_cast<size_t>(bytes));
    }
}

int64_t kernelOpen(const char* fileName, int32_t flags, int32_t) {
    if (fileName == nullptr || faultNow(KERNEL_FAULT_OPEN)) {
        return -1;
    }
    int fd;
    do {
        // The permission argument is ignored; a created file gets 0666 less the process umask.
        fd = ::open(fileName, openFlags(flags), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    liveHandles.fetch_add(1);
    return fd;
}

int32_t kernelClose(int64_t handle) {
    if (!validHandle(handle)) {
        return -1;
    }
    // Linux frees the descriptor even when close reports EINTR, so it is never retried.
    int result = ::close(static_cast<int>(handle));
    if (result == 0 || errno == EINTR) {
        liveHandles.fetch_sub(1);
        return 0;
    }
    return -1;
}

uint32_t kernelRead(int64_t handle, void* buffer, uint32_t bytes) {
    if (!validHandle(handle) || faultNow(KERNEL_FAULT_READ)) {
        return 0;
    }
    auto* cursor = static_cast<uint8_t*>(buffer);
    uint32_t moved = 0;
    // One system call may move less than asked: for 100 bytes, a read of 60 is followed by one for
    // the remaining 40. An error part way returns the count so far, so callers detect failure by
    // comparing it with bytes.
    while (moved < bytes) {
        ssize_t got = ::read(static_cast<int>(handle), cursor + moved, bytes - moved);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        moved += static_cast<uint32_t>(got);
    }
    return moved;
}

uint32_t kernelWrite(int64_t handle, const void* buffer, uint32_t bytes) {
    if (!validHandle(handle) || faultNow(KERNEL_FAULT_WRITE)) {
        return 0;
    }
    const auto* cursor = static_cast<const uint8_t*>(buffer);
    uint32_t moved = 0;
    while (moved < bytes) {
        ssize_t put = ::write(static_cast<int>(handle), cursor + moved, bytes - moved);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;
        }
        moved += static_cast<uint32_t>(put);
    }
    return moved;
}

int64_t kernelSeek(int64_t handle, int64_t offset, int32_t origin) {
    if (!validHandle(handle) || faultNow(KERNEL_FAULT_SEEK)) {
        return -1;
    }
    int whence;
    switch (origin) {
    case KERNEL_SEEK_START:
        whence = SEEK_SET;
        break;
    case KERNEL_SEEK_CURRENT:
        whence = SEEK_CUR;
        break;
    case KERNEL_SEEK_END:
        whence = SEEK_END;
        break;
    default:
        return -1;
    }
    off_t position = ::lseek(static_cast<int>(handle), static_cast<off_t>(offset), whence);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

void kernelFreeBitmap(BitmapDescriptor* bitmap) {
    if (bitmap == nullptr) {
        return;
    }
    kernelRelease(bitmap->pixels, __LINE__, "kernel");
    // Cleared so that a second call releases null, which kernelRelease ignores, and the block is
    // not freed or counted twice.
    bitmap->pixels = nullptr;
}

void kernelSetPalette(BitmapDescriptor* bitmap, const PaletteEntry* entries, int32_t count) {
    if (bitmap == nullptr || entries == nullptr || count < 1) {
        return;
    }
    // A count of 300 copies 256 entries; a count of 16 leaves entries 16 to 255 as they were.
    int32_t copied = count > 256 ? 256 : count;
    std::memmove(bitmap->palette, entries, static_cast<size_t>(copied) * sizeof(PaletteEntry));
}

int64_t kernelLiveBlocks(void) {
    return liveBlocks.load();
}

int64_t kernelLiveHandles(void) {
    return liveHandles.load();
}

void kernelInjectFault(int32_t operation, int64_t nth) {
    if (operation < KERNEL_FAULT_ALLOCATE || operation > KERNEL_FAULT_SEEK || nth < 0) {
        return;
    }
    // Replaces any countdown still pending for this operation; the others keep theirs.
    pendingFaults[operation].store(nth);
}
