// Make each kernel call of an operation fail in turn: the 1st, the 2nd, ... until a fault is
// left over because the operation made fewer calls. Each run must give its expected result
// and leave no block or handle behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <vector>

#include "interface/results.h"
#include "kernel/kernel.h"

namespace fixtures {

// One call of the operation through the kernel, on a descriptor of our own (not counted as a
// handle); true when it failed, that is when the fault was still pending. Clears it.
inline bool faultStillPending(int32_t operation) {
    const int fd = ::open("/dev/zero", O_RDWR | O_CLOEXEC);
    uint8_t byte = 0;
    bool failed = false;
    switch (operation) {
    case KERNEL_FAULT_ALLOCATE: {
        void* block = kernelAllocate(1, 1, __LINE__, "fault_loop");
        failed = block == nullptr;
        kernelRelease(block, __LINE__, "fault_loop");
        break;
    }
    case KERNEL_FAULT_OPEN: {
        const int64_t handle = kernelOpen("/dev/zero", KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
        failed = handle == -1;
        if (!failed) {
            kernelClose(handle);
        }
        break;
    }
    case KERNEL_FAULT_READ:
        failed = kernelRead(fd, &byte, 1) != 1;
        break;
    case KERNEL_FAULT_WRITE:
        failed = kernelWrite(fd, &byte, 1) != 1;
        break;
    case KERNEL_FAULT_SEEK:
        failed = kernelSeek(fd, 0, KERNEL_SEEK_START) != 0;
        break;
    }
    ::close(fd);
    kernelInjectFault(operation, 0);
    return failed;
}

// run() sets up its own files, makes the call and returns its result; expected[n - 1] is the
// result when the nth call of the operation fails.
inline void expectEachFault(int32_t operation, const std::function<int32_t()>& run,
                            const std::vector<int32_t>& expected) {
    for (int64_t nth = 1;; ++nth) {
        SCOPED_TRACE("call " + std::to_string(nth) + " of operation " + std::to_string(operation) +
                     " fails");
        kernelInjectFault(operation, nth);
        const int32_t result = run();
        const bool unused = faultStillPending(operation);
        EXPECT_EQ(kernelLiveBlocks(), 0);
        EXPECT_EQ(kernelLiveHandles(), 0);
        if (unused) {
            EXPECT_EQ(nth, static_cast<int64_t>(expected.size()) + 1)
                << "the operation made " << nth - 1 << " calls";
            EXPECT_EQ(result, RESULT_OK) << "with no fault hit";
            return;
        }
        if (nth > static_cast<int64_t>(expected.size())) {
            ADD_FAILURE() << "more calls than expected; result " << result;
            return;
        }
        EXPECT_EQ(result, expected[static_cast<size_t>(nth - 1)]);
    }
}

} // namespace fixtures
