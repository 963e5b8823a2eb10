// Small owners for what the filter takes from the kernel, so that every way out of a routine
// gives back what it holds. Routines whose clean-up order matters release explicitly.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

namespace pcx {

// The source path every allocation of the filter names for the kernel's tracking.
inline constexpr const char* SOURCE_PATH = "Common\\Pcx";

// A block of bytes from kernelAllocate.
class KernelBlock {
  public:
    KernelBlock() = default;
    KernelBlock(const KernelBlock&) = delete;
    KernelBlock& operator=(const KernelBlock&) = delete;
    ~KernelBlock() { release(); }

    // Obtain count bytes; false (holding nothing) when the kernel gives no block.
    [[nodiscard]] bool allocate(uint64_t count, int32_t line) {
        release();
        bytes_ = static_cast<uint8_t*>(kernelAllocate(count, 1, line, SOURCE_PATH));
        return bytes_ != nullptr;
    }

    void release() {
        if (bytes_ != nullptr) {
            kernelRelease(bytes_, __LINE__, SOURCE_PATH);
            bytes_ = nullptr;
        }
    }

    uint8_t* get() const { return bytes_; }
    explicit operator bool() const { return bytes_ != nullptr; }

  private:
    uint8_t* bytes_ = nullptr;
};

// A file handle from kernelOpen, closed when the owner goes.
class KernelFile {
  public:
    KernelFile() = default;
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    ~KernelFile() { close(); }

    [[nodiscard]] bool open(const char* fileName, int32_t flags, int32_t permission) {
        close();
        handle_ = kernelOpen(fileName, flags, permission);
        return handle_ != -1;
    }

    void close() {
        if (handle_ != -1) {
            kernelClose(handle_);
            handle_ = -1;
        }
    }

    int64_t handle() const { return handle_; }
    bool isOpen() const { return handle_ != -1; }

  private:
    int64_t handle_ = -1;
};

} // namespace pcx
