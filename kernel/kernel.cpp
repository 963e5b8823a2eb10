// The imaging kernel on POSIX: malloc for memory, file descriptors for handles, and the
// counters and one-shot faults that tests use to check every failure path.
#include "kernel/kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#ifdef PCX_KERNEL_MEMORY_FILES
#include <mutex>

#include "kernel/memory_files.h"
#endif

namespace {

// Gives the filter its memory, file and bitmap primitives, refusing bad arguments and failures
// with null, 0 or -1 as each return type allows. Allocation, open, read, write and seek pass
// through faultNow, so a test can arm a failure with kernelInjectFault and then compare the two
// live counters with their starting values to find a leak. When PCX_KERNEL_MEMORY_FILES is
// defined, kernelOpen looks for a registered in-memory name before the file system, and the
// handle's numeric range then routes each later call to the memory or the descriptor branch. The
// memory files share one table behind one lock.
std::atomic<int64_t> liveBlocks{0};
std::atomic<int64_t> liveHandles{0};

// One pending fault per operation: the number of calls still to go before the failing one,
// 0 when none is pending. Index 0 is unused.
std::atomic<int64_t> pendingFaults[6];

// True when this call of the operation is the one that was told to fail.
bool faultNow(int32_t operation) {
    // With 3 stored, three calls take it to 2, 1 and 0, and the third, which saw 1, reports the
    // fault. A failed exchange reloads left, so threads racing here each take a different count
    // and exactly one of them fails.
    std::atomic<int64_t>& pending = pendingFaults[operation];
    int64_t left = pending.load();
    while (left > 0) {
        if (pending.compare_exchange_weak(left, left - 1)) {
            return left == 1;
        }
    }
    return false;
}

// Read-only is the default, and create and truncate are independent additions. O_CLOEXEC keeps the
// descriptor from leaking into a program the host executes.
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

// The upper bound makes the later casts to int lossless, and the lower one turns away the -1 of a
// failed open before it reaches a system call.
bool validHandle(int64_t handle) {
    return handle >= 0 && handle <= INT32_MAX;
}

} // namespace

#ifdef PCX_KERNEL_MEMORY_FILES

namespace {

// Lies far above INT32_MAX, so no descriptor can be mistaken for a memory handle, and above 0,
// which openMemoryFile keeps for a name it does not know.
constexpr int64_t MEMORY_HANDLE_BASE = int64_t{1} << 40;

// A node of the list of registered files. Nodes are never unlinked or freed, so a handle slot may
// hold a plain pointer to one. The bytes stay null until reserve first needs room, and size never
// exceeds capacity.
struct MemoryFile {
    MemoryFile* next;
    char* name;
    uint8_t* bytes;
    uint64_t size;
    uint64_t capacity;
};

// A slot of the handle table; a free slot has no file. Slots are reused lowest first, as
// descriptors are, so the table stays as small as the most handles open at once.
struct MemoryHandle {
    MemoryFile* file;
    uint64_t position;
    bool writable;
};

// The lock covers the list, the slots and the file contents alike. The slot array can move when it
// grows, so a slot pointer is good only while the lock is held.
struct MemoryFiles {
    std::mutex lock;
    MemoryFile* files = nullptr;
    MemoryHandle* handles = nullptr;
    size_t handleSlots = 0;
};

MemoryFiles& memory() {
    static MemoryFiles files;
    return files;
}

// Tests the range only; whether the slot is in fact open is decided by openMemoryHandle under the
// lock.
bool memoryHandle(int64_t handle) {
    return handle >= MEMORY_HANDLE_BASE && handle - MEMORY_HANDLE_BASE <= INT32_MAX;
}

// Names match byte for byte with no path normalisation, so "a.pcx" and "./a.pcx" are different
// files.
MemoryFile* findMemoryFile(MemoryFiles& all, const char* name) {
    for (MemoryFile* file = all.files; file != nullptr; file = file->next) {
        if (std::strcmp(file->name, name) == 0) {
            return file;
        }
    }
    return nullptr;
}

// The open handle's slot, or null; called with the lock held.
MemoryHandle* openMemoryHandle(MemoryFiles& all, int64_t handle) {
    const auto slot = static_cast<uint64_t>(handle - MEMORY_HANDLE_BASE);
    if (slot >= all.handleSlots || all.handles[slot].file == nullptr) {
        return nullptr;
    }
    return &all.handles[slot];
}

// Room for size bytes; false when memory is short, as a full disk ends a write.
bool reserve(MemoryFile& file, uint64_t size) {
    if (size <= file.capacity) {
        return true;
    }
    // Doubling from 64 keeps repeated small writes cheap: a request for 100 bytes gets 128. Past
    // half the 64-bit range it jumps straight to size, since another doubling would wrap and the
    // loop might not end.
    uint64_t capacity = file.capacity < 64 ? 64 : file.capacity;
    while (capacity < size) {
        capacity = capacity > UINT64_MAX / 2 ? size : capacity * 2;
    }
    if (capacity > SIZE_MAX) {
        return false;
    }
    auto* grown = static_cast<uint8_t*>(std::realloc(file.bytes, static_cast<size_t>(capacity)));
    // A failed realloc leaves the old block intact, so the file keeps its contents and capacity.
    if (grown == nullptr) {
        return false;
    }
    file.bytes = grown;
    file.capacity = capacity;
    return true;
}

// A handle on a registered name, 0 for a name that is not registered, -1 on failure.
int64_t openMemoryFile(const char* name, int32_t flags) {
    MemoryFiles& all = memory();
    const std::lock_guard<std::mutex> held(all.lock);
    MemoryFile* file = findMemoryFile(all, name);
    if (file == nullptr) {
        return 0;
    }
    size_t slot = 0;
    while (slot < all.handleSlots && all.handles[slot].file != nullptr) {
        ++slot;
    }
    if (slot == all.handleSlots) {
        // Keeps each handle within the range memoryHandle accepts.
        if (slot > INT32_MAX) {
            return -1;
        }
        const size_t slots = slot < 8 ? 8 : 2 * slot;
        auto* grown =
            static_cast<MemoryHandle*>(std::realloc(all.handles, slots * sizeof(MemoryHandle)));
        if (grown == nullptr) {
            return -1;
        }
        // The memory realloc adds is uninitialised, so the new slots must be marked free before
        // the search above can see them.
        for (size_t i = slot; i < slots; ++i) {
            grown[i] = MemoryHandle{nullptr, 0, false};
        }
        all.handles = grown;
        all.handleSlots = slots;
    }
    // Linux truncates on O_TRUNC whatever the access mode.
    if (flags & KERNEL_OPEN_TRUNCATE) {
        // Only the size drops; the buffer and its old bytes remain, which is why a write past the
        // end has to clear the gap itself.
        file->size = 0;
    }
    all.handles[slot] = MemoryHandle{file, 0, (flags & KERNEL_OPEN_READWRITE) != 0};
    return MEMORY_HANDLE_BASE + static_cast<int64_t>(slot);
}

int32_t closeMemoryFile(int64_t handle) {
    MemoryFiles& all = memory();
    const std::lock_guard<std::mutex> held(all.lock);
    MemoryHandle* open = openMemoryHandle(all, handle);
    if (open == nullptr) {
        return -1;
    }
    // Frees the slot only. The file and its bytes stay registered for the next open.
    open->file = nullptr;
    return 0;
}

uint32_t readMemoryFile(int64_t handle, void* buffer, uint32_t bytes) {
    MemoryFiles& all = memory();
    const std::lock_guard<std::mutex> held(all.lock);
    MemoryHandle* open = openMemoryHandle(all, handle);
    // A seek or a truncation through another handle can leave the position beyond the end. That
    // reads as end of file, and the test also keeps the subtraction below from wrapping.
    if (open == nullptr || open->position >= open->file->size) {
        return 0;
    }
    // With 10 bytes in the file and the position at 8, a request for 5 moves 2.
    const uint64_t left = open->file->size - open->position;
    const uint32_t moved = left < bytes ? static_cast<uint32_t>(left) : bytes;
    if (moved != 0) {
        std::memcpy(buffer, open->file->bytes + open->position, moved);
    }
    open->position += moved;
    return moved;
}

uint32_t writeMemoryFile(int64_t handle, const void* buffer, uint32_t bytes) {
    MemoryFiles& all = memory();
    const std::lock_guard<std::mutex> held(all.lock);
    MemoryHandle* open = openMemoryHandle(all, handle);
    if (open == nullptr || !open->writable || bytes == 0) {
        return 0;
    }
    MemoryFile& file = *open->file;
    uint64_t end = 0;
    // The end must fit a signed 64-bit value because seekMemoryFile does its arithmetic in
    // int64_t. Room is reserved before anything changes, so a write here is all or nothing.
    if (__builtin_add_overflow(open->position, uint64_t{bytes}, &end) || end > INT64_MAX ||
        !reserve(file, end)) {
        return 0;
    }
    // A write past the end leaves zeros between, as a hole in a file reads.
    if (open->position > file.size) {
        // With size 10 and position 15, a 4-byte write clears bytes 10 to 14, fills 15 to 18 and
        // makes the size 19.
        std::memset(file.bytes + file.size, 0, static_cast<size_t>(open->position - file.size));
    }
    std::memcpy(file.bytes + open->position, buffer, bytes);
    open->position = end;
    if (end > file.size) {
        file.size = end;
    }
    return bytes;
}

int64_t seekMemoryFile(int64_t handle, int64_t offset, int32_t origin) {
    MemoryFiles& all = memory();
    const std::lock_guard<std::mutex> held(all.lock);
    MemoryHandle* open = openMemoryHandle(all, handle);
    if (open == nullptr) {
        return -1;
    }
    int64_t base;
    switch (origin) {
    case KERNEL_SEEK_START:
        base = 0;
        break;
    case KERNEL_SEEK_CURRENT:
        base = static_cast<int64_t>(open->position);
        break;
    case KERNEL_SEEK_END:
        base = static_cast<int64_t>(open->file->size);
        break;
    default:
        return -1;
    }
    int64_t position = 0;
    // A position past the end is accepted and does not grow the file; only a write does. A refused
    // seek leaves the position where it was.
    if (__builtin_add_overflow(base, offset, &position) || position < 0) {
        return -1;
    }
    open->position = static_cast<uint64_t>(position);
    return position;
}

} // namespace

// Registers a copy of the bytes under the name, or replaces the contents of a file already
// registered; handles open on it keep their positions and see the new bytes. The caller keeps
// ownership of its buffer.
int32_t kernelMemoryFile(const char* name, const void* bytes, uint64_t size) {
    if (name == nullptr || (bytes == nullptr && size != 0) || size > INT64_MAX) {
        return -1;
    }
    MemoryFiles& all = memory();
    const std::lock_guard<std::mutex> held(all.lock);
    MemoryFile* file = findMemoryFile(all, name);
    if (file == nullptr) {
        auto* made = static_cast<MemoryFile*>(std::calloc(1, sizeof(MemoryFile)));
        char* copied = made == nullptr ? nullptr : strdup(name);
        // One test covers both failed allocations, as free accepts null.
        if (copied == nullptr) {
            std::free(made);
            return -1;
        }
        made->name = copied;
        made->next = all.files;
        all.files = made;
        file = made;
    }
    if (!reserve(*file, size)) {
        return -1;
    }
    if (size != 0) {
        std::memcpy(file->bytes, bytes, static_cast<size_t>(size));
    }
    file->size = size;
    return 0;
}

// The pointer leads into the file's own buffer, not a copy, so a later write or registration that
// grows the file may move the bytes and leave it dangling.
const uint8_t* kernelMemoryFileBytes(const char* name, uint64_t* size) {
    if (name == nullptr || size == nullptr) {
        return nullptr;
    }
    MemoryFiles& all = memory();
    const std::lock_guard<std::mutex> held(all.lock);
    const MemoryFile* file = findMemoryFile(all, name);
    if (file == nullptr) {
        return nullptr;
    }
    *size = file->size;
    // Never null for a registered file, even an empty one.
    static const uint8_t nothing = 0;
    return file->bytes != nullptr ? file->bytes : &nothing;
}

#endif

void* kernelAllocate(uint64_t count, uint64_t size, int32_t, const char*) {
    uint64_t bytes = 0;
    // An impossible size is refused before faultNow, so it does not use up a pending fault.
    if (__builtin_mul_overflow(count, size, &bytes) || bytes > SIZE_MAX) {
        return nullptr;
    }
    if (faultNow(KERNEL_FAULT_ALLOCATE)) {
        return nullptr;
    }
    // A request for zero bytes still gets a block, so null always means failure. The contents are
    // uninitialised.
    void* block = std::malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes));
    if (block != nullptr) {
        liveBlocks.fetch_add(1);
    }
    return block;
}

// Null is ignored without touching the counter, which keeps the count equal to the blocks handed
// out and not yet returned.
void kernelRelease(void* block, int32_t, const char*) {
    if (block == nullptr) {
        return;
    }
    std::free(block);
    liveBlocks.fetch_sub(1);
}

void kernelMove(void* destination, const void* source, uint64_t bytes) {
    // With no bytes to move the pointers may be null, which memmove itself does not allow.
    // Overlapping ranges are fine.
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
#ifdef PCX_KERNEL_MEMORY_FILES
    // 0 means the name is not registered and the open goes on to the file system; -1 is returned
    // as it is, without trying the disk.
    if (const int64_t held = openMemoryFile(fileName, flags); held != 0) {
        if (held > 0) {
            liveHandles.fetch_add(1);
        }
        return held;
    }
#endif
    int fd;
    do {
        // The mode matters only when the file is created, and the process umask narrows it.
        fd = ::open(fileName, openFlags(flags), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    liveHandles.fetch_add(1);
    return fd;
}

int32_t kernelClose(int64_t handle) {
#ifdef PCX_KERNEL_MEMORY_FILES
    if (memoryHandle(handle)) {
        if (closeMemoryFile(handle) != 0) {
            return -1;
        }
        liveHandles.fetch_sub(1);
        return 0;
    }
#endif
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

// Repeats short reads until the request is met, so fewer bytes than asked means end of file or an
// error, and the two look alike. A fault counts once per call here, not once per system read, and
// delivers nothing.
uint32_t kernelRead(int64_t handle, void* buffer, uint32_t bytes) {
#ifdef PCX_KERNEL_MEMORY_FILES
    if (memoryHandle(handle)) {
        return faultNow(KERNEL_FAULT_READ) ? 0 : readMemoryFile(handle, buffer, bytes);
    }
#endif
    if (!validHandle(handle) || faultNow(KERNEL_FAULT_READ)) {
        return 0;
    }
    auto* cursor = static_cast<uint8_t*>(buffer);
    uint32_t moved = 0;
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
#ifdef PCX_KERNEL_MEMORY_FILES
    if (memoryHandle(handle)) {
        return faultNow(KERNEL_FAULT_WRITE) ? 0 : writeMemoryFile(handle, buffer, bytes);
    }
#endif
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
        // Bytes already written stay counted, so on a full disk the caller gets the partial total
        // and must compare it with what it asked for.
        if (put <= 0) {
            break;
        }
        moved += static_cast<uint32_t>(put);
    }
    return moved;
}

int64_t kernelSeek(int64_t handle, int64_t offset, int32_t origin) {
#ifdef PCX_KERNEL_MEMORY_FILES
    if (memoryHandle(handle)) {
        return faultNow(KERNEL_FAULT_SEEK) ? -1 : seekMemoryFile(handle, offset, origin);
    }
#endif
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
    // Clearing the pointer makes a second call harmless, since kernelRelease ignores null.
    bitmap->pixels = nullptr;
}

void kernelSetPalette(BitmapDescriptor* bitmap, const PaletteEntry* entries, int32_t count) {
    if (bitmap == nullptr || entries == nullptr || count < 1) {
        return;
    }
    // A count of 300 copies 256 entries, all the descriptor has room for; a count of 16 replaces
    // the first 16 and leaves the rest as they were.
    int32_t copied = count > 256 ? 256 : count;
    std::memmove(bitmap->palette, entries, static_cast<size_t>(copied) * sizeof(PaletteEntry));
}

// Counts blocks from kernelAllocate only; the storage of memory files is taken directly from the C
// library and does not show here.
int64_t kernelLiveBlocks(void) {
    return liveBlocks.load();
}

int64_t kernelLiveHandles(void) {
    return liveHandles.load();
}

// An nth of 1 fails the next call of that operation, and 0 cancels a pending fault. A new value
// replaces the old one, and the range test keeps the index inside pendingFaults.
void kernelInjectFault(int32_t operation, int64_t nth) {
    if (operation < KERNEL_FAULT_ALLOCATE || operation > KERNEL_FAULT_SEEK || nth < 0) {
        return;
    }
    pendingFaults[operation].store(nth);
}
