// The imaging kernel on its own: files, memory, the bitmap services and the diagnostics that
// every other test leans on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kernel/kernel.h"
#include "tests/fixtures.h"

using namespace fixtures;

namespace {

// Drives the kernel's file, memory, bitmap and diagnostic calls directly, with no page loader in
// between. The file tests share a fixture that opens a ten-byte file before the test body, then
// closes it and requires the live handle and block counts to be back at zero, so a leak shows up
// in the test that caused it. The fault tests reuse that fixture and take their operation from a
// table whose lambdas make one kernel call and report whether it failed. Counters and armed faults
// outlive a single call and are shared between threads, so a test has to leave both as it found
// them.
constexpr const char* PATH = "kernel_test";

// A file of ten known bytes, opened read-write.
class KernelFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = dir_.path("ten.bin");
        writeFile(name_, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        // There is no CREATE flag here, so the open succeeds only because writeFile has already
        // made the file.
        handle_ = kernelOpen(name_.c_str(), KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE);
        // A fatal failure here skips the test body, but gtest still runs TearDown, which is why
        // TearDown looks at the handle before closing it.
        ASSERT_NE(handle_, -1);
    }
    void TearDown() override {
        if (handle_ != -1) {
            EXPECT_EQ(kernelClose(handle_), 0);
        }
        // The counts are read after the close, since the fixture's own handle would otherwise be
        // counted as one still open.
        EXPECT_EQ(kernelLiveHandles(), 0);
        EXPECT_EQ(kernelLiveBlocks(), 0);
    }
    TempDir dir_;
    std::string name_;
    // This is the value kernelOpen returns on failure. Starting from it keeps TearDown from
    // closing a handle that was never obtained.
    int64_t handle_ = -1;
};

TEST_F(KernelFileTest, ReadAtEndOfFileIsShortThenZero) {
    uint8_t buffer[16] = {};
    ASSERT_EQ(kernelSeek(handle_, 6, KERNEL_SEEK_START), 6);
    // From position 6 a ten-byte file has bytes 6, 7, 8 and 9 left, so a request for 16 gives 4. A
    // short count is how the end first shows, and the next read gives 0.
    EXPECT_EQ(kernelRead(handle_, buffer, sizeof(buffer)), 4u);
    EXPECT_EQ(buffer[0], 6);
    EXPECT_EQ(buffer[3], 9);
    EXPECT_EQ(buffer[4], 0); // nothing past the end
    EXPECT_EQ(kernelRead(handle_, buffer, sizeof(buffer)), 0u);
}

TEST_F(KernelFileTest, SeeksFromEachOrigin) {
    EXPECT_EQ(kernelSeek(handle_, 3, KERNEL_SEEK_START), 3);
    // The position carries over from one seek to the next: 3 + 2 = 5, then 5 - 1 = 4. Reordering
    // these lines would change the expected numbers.
    EXPECT_EQ(kernelSeek(handle_, 2, KERNEL_SEEK_CURRENT), 5);
    EXPECT_EQ(kernelSeek(handle_, -1, KERNEL_SEEK_CURRENT), 4);
    EXPECT_EQ(kernelSeek(handle_, 0, KERNEL_SEEK_END), 10); // the file size
    EXPECT_EQ(kernelSeek(handle_, -3, KERNEL_SEEK_END), 7);
    uint8_t byte = 0;
    // Reading one byte proves that the position really moved to 7 and was not merely returned.
    // Byte n of the file has the value n.
    ASSERT_EQ(kernelRead(handle_, &byte, 1), 1u);
    EXPECT_EQ(byte, 7);
    // Past the end is a valid position; before the start and unknown origins are not.
    EXPECT_EQ(kernelSeek(handle_, 100, KERNEL_SEEK_START), 100);
    EXPECT_EQ(kernelSeek(handle_, -1, KERNEL_SEEK_START), -1);
    // The value 3 matches none of the three origins and must give -1, the same result as a
    // position before the start or a bad handle.
    EXPECT_EQ(kernelSeek(handle_, 0, 3), -1);
    EXPECT_EQ(kernelSeek(-1, 0, KERNEL_SEEK_START), -1);
}

TEST_F(KernelFileTest, WriteExtendsAndReadsBack) {
    const uint8_t bytes[3] = {0xAA, 0xBB, 0xCC};
    // The write starts on the last byte, so it replaces one byte and adds two: 9 + 3 = 12 bytes in
    // the end.
    ASSERT_EQ(kernelSeek(handle_, 9, KERNEL_SEEK_START), 9);
    EXPECT_EQ(kernelWrite(handle_, bytes, 3), 3u);
    EXPECT_EQ(kernelSeek(handle_, 0, KERNEL_SEEK_END), 12);
    // The file is read back by name while handle_ is still open, so written bytes must reach the
    // file without waiting for the close.
    EXPECT_EQ(readFile(name_), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB, 0xCC}));
}

TEST_F(KernelFileTest, HandleIsNotInherited) {
    // The cast works because a kernel handle is the file descriptor itself, widened to 64 bits.
    // FD_CLOEXEC makes the system close it when the process starts another program.
    const int flags = fcntl(static_cast<int>(handle_), F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST_F(KernelFileTest, ClosingCountsHandles) {
    EXPECT_EQ(kernelLiveHandles(), 1);
    const int64_t second = kernelOpen(name_.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(second, -1);
    // Two opens of one file count as two handles. The second one has to be closed within the test,
    // because TearDown closes only the fixture's.
    EXPECT_EQ(kernelLiveHandles(), 2);
    EXPECT_EQ(kernelClose(second), 0);
    EXPECT_EQ(kernelLiveHandles(), 1);
    EXPECT_EQ(kernelClose(-1), -1); // no file: the count stays
    EXPECT_EQ(kernelLiveHandles(), 1);
}

// A pipe hands over what has been written so far; the kernel goes on reading until it has
// what was asked or the writer is gone.
TEST(KernelRead, PartialTransfersAreCompleted) {
    // A pipe's index 0 is the reading end and index 1 the writing end.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The thread uses ends by reference, so it has to be joined before the array goes out of
    // scope.
    std::thread writer([&ends] {
        const uint8_t first[3] = {1, 2, 3};
        const uint8_t second[2] = {4, 5};
        EXPECT_EQ(::write(ends[1], first, 3), 3);
        // The pause makes it likely that the reader has taken the first three bytes and is
        // waiting. A kernelRead that passed on the result of one system read would then return 3.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Closing the writing end after this piece is what ends the read. The reader asked for 8
        // bytes and gets 5, so with the pipe still open it would go on waiting.
        EXPECT_EQ(::write(ends[1], second, 2), 2);
        ::close(ends[1]);
    });
    uint8_t buffer[8] = {};
    // A raw descriptor serves as the handle. It did not come from kernelOpen, so it is closed with
    // ::close and the live handle count is left alone.
    EXPECT_EQ(kernelRead(ends[0], buffer, 8), 5u) << "both pieces, then the end";
    writer.join();
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{1, 2, 3, 4, 5}));
    ::close(ends[0]);
}

// One file name passes through five states in order: absent, created, opened read-only, opened
// again with CREATE, and truncated. Each step relies on what the one before left on disk.
TEST(KernelOpen, FlagsMapToTheFileSystem) {
    TempDir dir;
    const std::string name = dir.path("new.bin");
    EXPECT_EQ(kernelOpen(name.c_str(), KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE), -1)
        << "an existing file is needed without CREATE";
    EXPECT_EQ(kernelOpen(nullptr, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ), -1);

    // The umask belongs to the whole process. It is set to a known value so that the permission
    // bits can be predicted, and put back before the assertion below, which could leave the test
    // early.
    const mode_t mask = umask(022);
    int64_t handle = kernelOpen(name.c_str(), KERNEL_OPEN_READWRITE | KERNEL_OPEN_CREATE,
                                KERNEL_PERMISSION_WRITE);
    umask(mask);
    ASSERT_NE(handle, -1);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(kernelWrite(handle, bytes, 4), 4u);
    EXPECT_EQ(kernelClose(handle), 0);
    struct stat info {};
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u); // 0666 less the umask

    // Read-only handles refuse writes; CREATE alone keeps the contents, TRUNCATE empties.
    handle = kernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(handle, -1);
    // The count is unsigned, so a refused write reports 0 bytes rather than -1.
    EXPECT_EQ(kernelWrite(handle, bytes, 4), 0u);
    EXPECT_EQ(kernelClose(handle), 0);
    handle = kernelOpen(name.c_str(), KERNEL_OPEN_READWRITE | KERNEL_OPEN_CREATE,
                        KERNEL_PERMISSION_WRITE);
    ASSERT_NE(handle, -1);
    // A seek of 0 from the end returns the file size. Here 4 shows that CREATE left the existing
    // bytes alone, and below 0 shows that TRUNCATE removed them.
    EXPECT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_END), 4);
    EXPECT_EQ(kernelClose(handle), 0);
    handle =
        kernelOpen(name.c_str(), KERNEL_OPEN_READWRITE | KERNEL_OPEN_CREATE | KERNEL_OPEN_TRUNCATE,
                   KERNEL_PERMISSION_WRITE);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_END), 0);
    EXPECT_EQ(kernelClose(handle), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

TEST(KernelMemory, OverflowingCountTimesSizeGivesNull) {
    EXPECT_EQ(kernelAllocate(UINT64_MAX, 2, __LINE__, PATH), nullptr);
    // In 64 bits this product wraps to exactly 0, and a block of 0 bytes is a valid request. The
    // overflow therefore has to be found from the two factors, not from the product.
    EXPECT_EQ(kernelAllocate(uint64_t{1} << 32, uint64_t{1} << 32, __LINE__, PATH), nullptr);
    EXPECT_EQ(kernelLiveBlocks(), 0);
}

TEST(KernelMemory, ZeroBytesIsAValidBlock) {
    // Null is reserved for failure, so an empty request still yields a pointer that is counted and
    // has to be released.
    void* block = kernelAllocate(0, 16, __LINE__, PATH);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(kernelLiveBlocks(), 1);
    kernelRelease(block, __LINE__, PATH);
    EXPECT_EQ(kernelLiveBlocks(), 0);
}

TEST(KernelMemory, ReleasingNullDoesNothing) {
    // Callers may release without testing for null, and the thread and fault tests in this file
    // rely on it after a failed allocation.
    kernelRelease(nullptr, __LINE__, PATH);
    EXPECT_EQ(kernelLiveBlocks(), 0);
}

TEST(KernelMemory, MoveHandlesOverlapAndFillSetsBytes) {
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The destination lies above the source and overlaps it. Copying from the front would read
    // bytes already replaced and give 1 2 1 2 1 2 1 8, so this direction has to be copied as if
    // from the back.
    kernelMove(bytes + 2, bytes, 5);
    EXPECT_EQ(Bytes(bytes, bytes + 8), (Bytes{1, 2, 1, 2, 3, 4, 5, 8}));
    // Now the destination lies below the source, where copying from the back would do the damage.
    // Together the two calls cover both directions.
    kernelMove(bytes, bytes + 1, 4);
    EXPECT_EQ(Bytes(bytes, bytes + 8), (Bytes{2, 1, 2, 3, 3, 4, 5, 8}));
    kernelFill(bytes + 1, 0x1FF, 3); // only the low byte counts
    EXPECT_EQ(Bytes(bytes, bytes + 8), (Bytes{2, 0xFF, 0xFF, 0xFF, 3, 4, 5, 8}));
}

TEST(KernelBitmap, FreeBitmapReleasesPixelsOnce) {
    BitmapDescriptor bitmap{};
    bitmap.pixels = static_cast<uint8_t*>(kernelAllocate(64, 1, __LINE__, PATH));
    ASSERT_NE(bitmap.pixels, nullptr);
    // The descriptor lives on the stack, so only its pixel storage is given back. The pointer is
    // set to null, which is what makes the second call below harmless.
    kernelFreeBitmap(&bitmap);
    EXPECT_EQ(bitmap.pixels, nullptr);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    kernelFreeBitmap(&bitmap); // no storage: nothing to give back
    EXPECT_EQ(kernelLiveBlocks(), 0);
}

TEST(KernelThreads, CountersAndFaultsHoldAcrossThreads) {
    constexpr int THREADS = 4;
    constexpr int CALLS = 2000;
    // Several threads may add to this, so it is atomic. A plain int could lose an increment and
    // hide a fault that fired twice.
    std::atomic<int> nulls{0};
    // The fault is due on call 2017 of 8000, more than the 2000 calls one thread makes. It can
    // fire only if the calls of several threads are counted together, and a count kept per thread
    // would never reach it.
    kernelInjectFault(KERNEL_FAULT_ALLOCATE, CALLS + 17);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&nulls] {
            for (int i = 0; i < CALLS; ++i) {
                void* block = kernelAllocate(16, 1, __LINE__, PATH);
                if (block == nullptr) {
                    ++nulls;
                }
                // The one failed call passes null here, which leaves the block count unchanged, so
                // the total still comes back to zero.
                kernelRelease(block, __LINE__, PATH);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(nulls.load(), 1) << "the fault fires exactly once";
    EXPECT_EQ(kernelLiveBlocks(), 0);
}

struct PaletteCase {
    const char* name;
    // The count handed to kernelSetPalette, which may be negative or larger than the palette.
    int32_t count;
    // How many entries at the front of the palette must have changed afterwards.
    int32_t copied;
};

// gtest finds this function through the type's namespace and prints the case's name in messages.
// Without it the parameter would be shown as raw bytes.
void PrintTo(const PaletteCase& c, std::ostream* out) {
    *out << c.name;
}

class KernelSetPalette : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(KernelSetPalette, CopiesAtMost256Entries) {
    // 300 distinct entries, so that one read past 256 would show up under the sanitizers.
    std::vector<PaletteEntry> entries(300);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The index is spread over two bytes so that entries 256 and up differ from those at the
        // front: entry 257 begins with 1, 1 while entry 1 begins with 1, 0.
        entries[i] = {uint8_t(i), uint8_t(i >> 8), 0x55, 0};
    }
    BitmapDescriptor bitmap{};
    // A filler unlike the 0x55 in the source marks the entries that the call left alone.
    for (PaletteEntry& entry : bitmap.palette) {
        entry = {0xEE, 0xEE, 0xEE, 0xEE};
    }
    bitmap.yResolution = 0x12345678; // the field just in front of the palette
    kernelSetPalette(&bitmap, entries.data(), GetParam().count);
    for (int32_t i = 0; i < 256; ++i) {
        const PaletteEntry& entry = bitmap.palette[i];
        if (i < GetParam().copied) {
            EXPECT_EQ(entry.blue, uint8_t(i)) << i;
            EXPECT_EQ(entry.red, 0x55) << i;
        } else {
            EXPECT_EQ(entry.blue, 0xEE) << i;
        }
    }
    // A copy that started in front of the palette, as a mishandled negative count might, would
    // change this field.
    EXPECT_EQ(bitmap.yResolution, 0x12345678);
}

// A negative count behaves like 0 and 300 is cut to 256. The counts between them are copied
// exactly.
INSTANTIATE_TEST_SUITE_P(Counts, KernelSetPalette,
                         ::testing::Values(PaletteCase{"Negative", -5, 0},
                                           PaletteCase{"Zero", 0, 0}, PaletteCase{"One", 1, 1},
                                           PaletteCase{"Sixteen", 16, 16},
                                           PaletteCase{"Full", 256, 256},
                                           PaletteCase{"MoreThan256", 300, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each operation that can be told to fail: one call of it, and whether that call failed.
struct FaultCase {
    const char* name;
    int32_t operation;
    // Returns true when the call failed. It receives the fixture's open handle and the file's
    // name, and it must call its operation once, because the tests count calls to know which one
    // should fail.
    std::function<bool(int64_t handle, const std::string& file)> callFails;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

// KernelFileTest already derives from testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base.
class KernelFault : public KernelFileTest, public ::testing::WithParamInterface<FaultCase> {
  protected:
    bool callFails() { return GetParam().callFails(handle_, name_); }
};

TEST_P(KernelFault, NthCallFailsOnceThenWorks) {
    // Counting starts when the fault is armed, so the open done in SetUp does not matter. With 3,
    // two calls succeed, the third fails, and the fault is then used up.
    kernelInjectFault(GetParam().operation, 3);
    EXPECT_FALSE(callFails());
    EXPECT_FALSE(callFails());
    EXPECT_TRUE(callFails());
    EXPECT_FALSE(callFails());
    EXPECT_FALSE(callFails());
}

TEST_P(KernelFault, FirstCallFails) {
    kernelInjectFault(GetParam().operation, 1);
    EXPECT_TRUE(callFails());
    EXPECT_FALSE(callFails());
}

TEST_P(KernelFault, NthZeroClearsThePendingFault) {
    kernelInjectFault(GetParam().operation, 2);
    // The second call below would fail if the pending fault were still there. Three calls run past
    // that point.
    kernelInjectFault(GetParam().operation, 0);
    EXPECT_FALSE(callFails());
    EXPECT_FALSE(callFails());
    EXPECT_FALSE(callFails());
}

TEST_P(KernelFault, OtherOperationsAreNotAffected) {
    // Seek serves as the unrelated operation, except when Seek itself is under test, and then Read
    // takes its place.
    const int32_t other =
        GetParam().operation == KERNEL_FAULT_SEEK ? KERNEL_FAULT_READ : KERNEL_FAULT_SEEK;
    kernelInjectFault(other, 1);
    EXPECT_FALSE(callFails());
    // The fault on the other operation has not fired, so it is still pending. Left in place, it
    // would strike in a later test.
    kernelInjectFault(other, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, KernelFault,
    ::testing::Values(FaultCase{"Allocate", KERNEL_FAULT_ALLOCATE,
                                [](int64_t, const std::string&) {
                                    void* block = kernelAllocate(8, 1, __LINE__, PATH);
                                    kernelRelease(block, __LINE__, PATH);
                                    return block == nullptr;
                                }},
                      FaultCase{"Open", KERNEL_FAULT_OPEN,
                                [](int64_t, const std::string& file) {
                                    // This is a second handle on the fixture's file. It is closed
                                    // at once when it opens, or TearDown would find a live handle
                                    // left over.
                                    int64_t handle = kernelOpen(file.c_str(), KERNEL_OPEN_READ,
                                                                KERNEL_PERMISSION_READ);
                                    if (handle == -1) {
                                        return true;
                                    }
                                    kernelClose(handle);
                                    return false;
                                }},
                      FaultCase{"Read", KERNEL_FAULT_READ,
                                [](int64_t handle, const std::string&) {
                                    // Positions are set and checked past the kernel, so that each
                                    // case makes exactly one call of its operation.
                                    uint8_t byte = 0xEE;
                                    ::lseek(static_cast<int>(handle), 4, SEEK_SET);
                                    // Position 4 lies inside the ten bytes, so a result of 0 can
                                    // only be the injected failure and not the end of the file.
                                    const uint32_t got = kernelRead(handle, &byte, 1);
                                    if (got == 0) {
                                        // A failed read moves nothing, the position included.
                                        EXPECT_EQ(byte, 0xEE);
                                        // A seek of 0 from the current position reports where the
                                        // handle stands without moving it.
                                        EXPECT_EQ(::lseek(static_cast<int>(handle), 0, SEEK_CUR),
                                                  4);
                                    }
                                    return got == 0;
                                }},
                      FaultCase{"Write", KERNEL_FAULT_WRITE,
                                [](int64_t handle, const std::string& file) {
                                    const uint8_t byte = 0x77;
                                    // The size is taken again on each call. The first successful
                                    // write at position 20 grows the file from 10 to 21 bytes, so
                                    // a size remembered from the start would no longer fit.
                                    const size_t before = readFile(file).size();
                                    ::lseek(static_cast<int>(handle), 20, SEEK_SET);
                                    const uint32_t put = kernelWrite(handle, &byte, 1);
                                    if (put == 0) {
                                        EXPECT_EQ(readFile(file).size(), before);
                                    }
                                    return put == 0;
                                }},
                      FaultCase{"Seek", KERNEL_FAULT_SEEK,
                                [](int64_t handle, const std::string&) {
                                    ::lseek(static_cast<int>(handle), 1, SEEK_SET);
                                    // The handle starts at 1 and aims for 6, so a failed seek that
                                    // moved anyway would be seen in the position check below.
                                    const int64_t position =
                                        kernelSeek(handle, 6, KERNEL_SEEK_START);
                                    if (position == -1) {
                                        EXPECT_EQ(::lseek(static_cast<int>(handle), 0, SEEK_CUR),
                                                  1);
                                    }
                                    return position == -1;
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
