// A memory file against a real file: the same operations through the kernel on each must give
// the same results, the same bytes read and the same file at the end.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/memory_files.h"

namespace {

// Runs scripted lists of file operations through the kernel calls twice, on a real file in a
// scratch folder and on a memory file holding the same 20 bytes, and takes the real file's
// behaviour as the expected answer. Each run turns results, read buffers and live handle counts
// into one flat list of numbers, so comparing two lists compares every step. The final bytes of
// both files are then compared as well. A second test checks that memory handles and descriptors
// keep to separate number ranges.
enum Kind { OPEN, CLOSE, READ, WRITE, SEEK, FAULT };

struct Step {
    Kind kind;
    int64_t amount = 0; // open: flags; read, write: bytes; seek: offset; fault: operation
    // Only SEEK steps use it; a SEEK that leaves it out counts from the start of the file.
    int32_t origin = KERNEL_SEEK_START;
};

struct Case {
    const char* name;
    std::vector<Step> steps; // run on a handle already open for reading and writing
};

constexpr int32_t READWRITE = KERNEL_OPEN_READWRITE;

// Each case starts at position 0 of a fresh 20-byte file. In the first one, reads of 1, 7 and 3
// leave 9 bytes for the READ of 100 and none for the last. No expected values are listed, because
// the real file supplies them.
const Case CASES[] = {
    {"reads of every size end short", {{READ, 1}, {READ, 7}, {READ, 3}, {READ, 100}, {READ, 5}}},
    {"seeks from each origin",
     {{SEEK, 5},
      {READ, 2},
      {SEEK, -3, KERNEL_SEEK_CURRENT},
      {READ, 4},
      {SEEK, -6, KERNEL_SEEK_END},
      {READ, 10},
      {SEEK, 0, KERNEL_SEEK_CURRENT},
      {SEEK, 9, KERNEL_SEEK_END},
      {READ, 4}}},
    {"seeks that fail leave the position",
     {{SEEK, 4},
      {SEEK, -5},
      {SEEK, -9, KERNEL_SEEK_CURRENT},
      {SEEK, -40, KERNEL_SEEK_END},
      {SEEK, 1, 7},
      {READ, 3},
      {SEEK, int64_t{1} << 40},
      {SEEK, 1, KERNEL_SEEK_CURRENT},
      {READ, 2}}},
    {"writes past the end leave zeros",
     {{SEEK, 7, KERNEL_SEEK_END},
      {WRITE, 3},
      {WRITE, 0},
      {SEEK, 40},
      {WRITE, 0},
      {SEEK, 0},
      {READ, 64},
      {SEEK, 2},
      {WRITE, 5},
      {SEEK, 0},
      {READ, 64}}},
    {"reopened with truncation",
     {{CLOSE},
      {OPEN, READWRITE | KERNEL_OPEN_TRUNCATE},
      {READ, 4},
      {WRITE, 6},
      {SEEK, 0},
      {READ, 9},
      {CLOSE},
      {OPEN, KERNEL_OPEN_READ | KERNEL_OPEN_TRUNCATE},
      {READ, 3}}},
    {"reopened with creation keeps the bytes",
     {{CLOSE}, {OPEN, READWRITE | KERNEL_OPEN_CREATE}, {READ, 30}, {WRITE, 2}}},
    {"a read-only handle takes no writes",
     {{CLOSE}, {OPEN, KERNEL_OPEN_READ}, {READ, 2}, {WRITE, 4}, {READ, 30}}},
    {"a closed handle serves nothing",
     {{CLOSE}, {CLOSE}, {READ, 3}, {WRITE, 3}, {SEEK, 0}, {OPEN, READWRITE}, {READ, 3}}},
    {"faults fail one call each",
     {{FAULT, KERNEL_FAULT_READ},
      {READ, 4},
      {READ, 4},
      {FAULT, KERNEL_FAULT_SEEK},
      {SEEK, 1},
      {SEEK, 1},
      {FAULT, KERNEL_FAULT_WRITE},
      {WRITE, 2},
      {WRITE, 2},
      {SEEK, 0},
      {READ, 30},
      {CLOSE},
      {FAULT, KERNEL_FAULT_OPEN},
      {OPEN, READWRITE},
      {OPEN, READWRITE},
      {READ, 1}}},
};

std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> made(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        // The sum wraps at 256: seed 0 gives 1, 38, 75 and so on, with the eighth byte 260 stored
        // as 4.
        made[i] = static_cast<uint8_t>(seed + 37 * i + 1);
    }
    return made;
}

// None of these 20 bytes is 0 or 0xEE, so they can't be mistaken for a zero-filled gap or for the
// untouched part of a read buffer.
const std::vector<uint8_t> START = pattern(20, 0);

// Every result, the bytes each read gave and the live handle count after each step.
std::vector<int64_t> run(const std::string& name, const std::vector<Step>& steps) {
    std::vector<int64_t> transcript;
    const int64_t liveBefore = kernelLiveHandles();
    int64_t handle = kernelOpen(name.c_str(), READWRITE, KERNEL_PERMISSION_READ);
    // Only success is recorded, since the handle numbers of the two kinds of file differ by
    // design.
    transcript.push_back(handle >= 0);
    uint8_t seed = 100;
    for (const Step& step : steps) {
        int64_t result = 0;
        switch (step.kind) {
        case OPEN:
            // The old handle is overwritten, so a case has to CLOSE before it opens again;
            // otherwise a handle stays open and the count of 0 after the case fails.
            handle = kernelOpen(name.c_str(), static_cast<int32_t>(step.amount),
                                KERNEL_PERMISSION_READ | KERNEL_PERMISSION_WRITE);
            result = handle >= 0;
            break;
        case CLOSE:
            // The closed number stays in handle, which lets later steps test what a stale handle
            // does.
            result = kernelClose(handle);
            break;
        case READ: {
            // One byte more than asked for, all preset to 0xEE, and the whole buffer goes into the
            // transcript. A short read shows as 0xEE left at the end, and a read one byte too long
            // as a changed last byte.
            std::vector<uint8_t> into(static_cast<size_t>(step.amount) + 1, 0xEE);
            result = kernelRead(handle, into.data(), static_cast<uint32_t>(step.amount));
            transcript.insert(transcript.end(), into.begin(), into.end());
            break;
        }
        case WRITE: {
            // The seed moves on with each WRITE, so two writes in one case leave different bytes
            // and a misplaced one shows in the final file.
            const std::vector<uint8_t> bytes = pattern(static_cast<size_t>(step.amount), seed++);
            result = kernelWrite(handle, bytes.data(), static_cast<uint32_t>(step.amount));
            break;
        }
        case SEEK:
            result = kernelSeek(handle, step.amount, step.origin);
            break;
        case FAULT:
            // Arms a fault for one call; the step's own result stays 0. In CASES a step of the
            // same kind follows directly, so the fault is used up within its case.
            kernelInjectFault(static_cast<int32_t>(step.amount), 1);
            break;
        }
        transcript.push_back(result);
        // Counted from before the first open, so it reads 1 while the run's handle is open and 0
        // once it is closed.
        transcript.push_back(kernelLiveHandles() - liveBefore);
    }
    kernelClose(handle);
    return transcript;
}

TEST(MemoryFiles, BehaveAsRealFiles) {
    char folder[] = "/tmp/pcxmemory-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string real = std::string(folder) + "/real";
    const std::string held = std::string(folder) + "/held";
    for (const Case& test : CASES) {
        SCOPED_TRACE(test.name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the kernel opens it.
        std::ofstream(real, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(START.data()), std::streamsize(START.size()));
        ASSERT_EQ(kernelMemoryFile(held.c_str(), START.data(), START.size()), 0);

        const std::vector<int64_t> expected = run(real, test.steps);
        const std::vector<int64_t> got = run(held, test.steps);
        EXPECT_EQ(got, expected);

        std::ifstream in(real, std::ios::binary);
        const std::vector<uint8_t> onDisk((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
        uint64_t size = 0;
        const uint8_t* bytes = kernelMemoryFileBytes(held.c_str(), &size);
        // Must stop here on null, as the next line builds a vector from the pointer.
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), onDisk);
        EXPECT_EQ(kernelLiveHandles(), 0);
    }
    // The memory file was never on disk.
    EXPECT_NE(access(held.c_str(), F_OK), 0);
    std::remove(real.c_str());
    // Removes only an empty folder, so the real file has to go first.
    rmdir(folder);
}

TEST(MemoryFiles, HandlesNeverMeetDescriptors) {
    const uint8_t byte = 7;
    // No real file can exist below /dev/null, which is not a folder, so an open that succeeds on
    // this name was served from memory.
    ASSERT_EQ(kernelMemoryFile("/dev/null/memory-handle", &byte, 1), 0);
    const int64_t first = kernelOpen("/dev/null/memory-handle", KERNEL_OPEN_READ, 0);
    const int64_t second = kernelOpen("/dev/null/memory-handle", KERNEL_OPEN_READ, 0);
    EXPECT_GE(first, int64_t{1} << 40);
    EXPECT_GE(second, int64_t{1} << 40);
    EXPECT_NE(first, second);
    const int64_t descriptor = kernelOpen("/dev/null", KERNEL_OPEN_READ, 0);
    ASSERT_GE(descriptor, 0);
    // Descriptors are ints, below 2^31, while memory handles start at 2^40, so a handle's number
    // alone tells the two kinds apart.
    EXPECT_LT(descriptor, int64_t{1} << 31);
    EXPECT_EQ(kernelClose(descriptor), 0);
    EXPECT_EQ(kernelClose(first), 0);
    uint8_t got = 0;
    // Closing one handle ends that handle only: the second still reads the byte from its own
    // position 0.
    EXPECT_EQ(kernelRead(first, &got, 1), 0u);
    EXPECT_EQ(kernelRead(second, &got, 1), 1u);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(kernelClose(second), 0);
    uint64_t size = 0;
    EXPECT_EQ(kernelMemoryFileBytes("/dev/null", &size), nullptr);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

} // namespace
