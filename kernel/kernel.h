// The imaging kernel: every byte of memory and every file access of the filter goes through
// these services (libimgkernel.so). C linkage, the platform's C convention.
#pragma once

#include <cstdint>

#include "interface/records.h"

inline constexpr int32_t KERNEL_OPEN_READ = 0;
inline constexpr int32_t KERNEL_OPEN_READWRITE = 2;
inline constexpr int32_t KERNEL_OPEN_CREATE = 0x100;
inline constexpr int32_t KERNEL_OPEN_TRUNCATE = 0x200;
inline constexpr int32_t KERNEL_PERMISSION_READ = 256;
inline constexpr int32_t KERNEL_PERMISSION_WRITE = 128;

inline constexpr int32_t KERNEL_SEEK_START = 0;
inline constexpr int32_t KERNEL_SEEK_CURRENT = 1;
inline constexpr int32_t KERNEL_SEEK_END = 2;

// Operations that kernelInjectFault can make fail.
inline constexpr int32_t KERNEL_FAULT_ALLOCATE = 1;
inline constexpr int32_t KERNEL_FAULT_OPEN = 2;
inline constexpr int32_t KERNEL_FAULT_READ = 3;
inline constexpr int32_t KERNEL_FAULT_WRITE = 4;
inline constexpr int32_t KERNEL_FAULT_SEEK = 5;

#define KERNEL_API extern "C" __attribute__((visibility("default")))

// A block of count x size bytes, or null when that overflows or memory is short. A request of
// 0 bytes gives a valid block.
KERNEL_API void* kernelAllocate(uint64_t count, uint64_t size, int32_t line, const char* path);
KERNEL_API void kernelRelease(void* block, int32_t line, const char* path);
KERNEL_API void kernelMove(void* destination, const void* source, uint64_t bytes);
KERNEL_API void kernelFill(void* destination, int32_t value, uint64_t bytes);

// A handle, or -1. The handle is not inherited by child processes.
KERNEL_API int64_t kernelOpen(const char* fileName, int32_t flags, int32_t permission);
KERNEL_API int32_t kernelClose(int64_t handle);
// Move as many bytes as asked unless the file ends or the system reports an error; return the
// count moved.
KERNEL_API uint32_t kernelRead(int64_t handle, void* buffer, uint32_t bytes);
KERNEL_API uint32_t kernelWrite(int64_t handle, const void* buffer, uint32_t bytes);
// The new position, or -1.
KERNEL_API int64_t kernelSeek(int64_t handle, int64_t offset, int32_t origin);

KERNEL_API void kernelFreeBitmap(BitmapDescriptor* bitmap);
KERNEL_API void kernelSetPalette(BitmapDescriptor* bitmap, const PaletteEntry* entries,
                                 int32_t count);

// Diagnostics, process-wide and thread-safe.
KERNEL_API int64_t kernelLiveBlocks(void);
KERNEL_API int64_t kernelLiveHandles(void);
// Make the nth call from now (n >= 1) of one operation fail, once; nth 0 clears it.
KERNEL_API void kernelInjectFault(int32_t operation, int64_t nth);
