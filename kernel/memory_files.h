// Files the kernel holds in memory, in the fuzz builds only (PCX_KERNEL_MEMORY_FILES). Opening
// a registered name gives a handle that kernelRead, kernelWrite, kernelSeek and kernelClose
// serve as they serve a descriptor, faults and handle counts included, without a system call.
// Memory handles start at 1 << 40, so they never equal a descriptor.
#pragma once

#ifndef PCX_KERNEL_MEMORY_FILES
#error "memory files exist only in a kernel built with PCX_KERNEL_MEMORY_FILES"
#endif

#include "kernel/kernel.h"

// Registers name with a copy of these bytes, or makes the file already registered under it
// hold exactly them (handles open on it keep their positions). 0, or -1 when memory is short.
// Names are compared as strings; a registered name hides any real file of that name.
KERNEL_API int32_t kernelMemoryFile(const char* name, const void* bytes, uint64_t size);

// The bytes a registered file holds now, valid until it next changes; null for a name that is
// not registered.
KERNEL_API const uint8_t* kernelMemoryFileBytes(const char* name, uint64_t* size);
