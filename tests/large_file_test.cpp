// Files past 2 GiB and at 4 GiB, made sparse so that no test writes gigabytes: page offsets
// are unsigned 32-bit, so a page at 3 GiB works, and no page can be added past 4 GiB.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interface/exports.h"
#include "kernel/kernel.h"
#include "tests/describe_page.h"
#include "tests/fixtures.h"

using namespace fixtures;

namespace {

// Puts small pages at 3 GiB in sparse files and runs describe, load and delete on them, then tries
// to append to files of 4 GiB and more. The helpers write, resize and read with plain system calls
// at 64-bit offsets, so the results are checked without going through the code under test.
// Deleting is judged by the slots at the front of the file, where a page's 32-bit offset moves
// forward while its data stays in place. Each test also ends by requiring that no kernel block or
// handle is left.
constexpr uint64_t GiB = uint64_t{1} << 30;

// Put bytes at an offset of a file, growing it sparsely.
void writeAt(const std::string& file, uint64_t offset, const Bytes& bytes) {
    // The file is not truncated, so successive calls can add the table and the pages one by one.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // A fatal gtest assertion returns only from this helper. The calling test carries on and would
    // fail later on the missing bytes.
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

void resize(const std::string& file, uint64_t size) {
    // Growing a file this way adds zeros without storing them, and the save test later looks for
    // those zeros at the end.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
}

Bytes readAt(const std::string& file, uint64_t offset, size_t count) {
    Bytes bytes(count);
    const int fd = ::open(file.c_str(), O_RDONLY);
    const ssize_t got = ::pread(fd, bytes.data(), count, static_cast<off_t>(offset));
    ::close(fd);
    // A short or failed read shortens the result, so a comparison with the expected bytes fails on
    // length instead of matching zeros that were never read.
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
}

uint64_t sizeOf(const std::string& file) {
    struct stat status {};
    // A file that cannot be examined counts as having size 0.
    return ::stat(file.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// A 256-colour page of 4 x 2 pixels, colour i being (i, 255 - i, 7).
Bytes eightBitPage() {
    std::vector<Rgb> colours;
    for (int i = 0; i < 256; ++i) {
        // Entry 200 becomes (200, 55, 7), the colour that expectEightBitPage looks up after a
        // load.
        colours.push_back({uint8_t(i), uint8_t(255 - i), 7});
    }
    return PcxFile()
        .bits(8)
        .window(0, 0, 3, 1)
        .bytesPerLine(4)
        .row({1, 2, 3, 200})
        .row({9, 9, 9, 9})
        .trailer(colours)
        .bytes();
}

Bytes oneBitPage() {
    // Eight one-bit pixels fill one byte, and the second byte of each row is padding.
    return PcxFile().window(0, 0, 7, 1).row({0xAA, 0}).row({0x55, 0}).bytes();
}

int32_t describe(const std::string& file, int32_t page, FileInfo& info) {
    return hostcall::describePage(file, page, info).status;
}

void expectEightBitPage(const LoadResult& loaded) {
    ASSERT_EQ(loaded.status, RESULT_OK);
    ASSERT_EQ(loaded.rows.size(), 2u);
    EXPECT_EQ(loaded.rows[0], (Bytes{1, 2, 3, 200}));
    EXPECT_EQ(loaded.rows[1], (Bytes{9, 9, 9, 9}));
    EXPECT_EQ(loaded.bitmap.colorsUsed, 256);
    EXPECT_EQ(loaded.bitmap.palette[200].red, 200);
    EXPECT_EQ(loaded.bitmap.palette[200].green, 55);
    EXPECT_EQ(loaded.bitmap.palette[200].blue, 7);
}

} // namespace

TEST(LargeFile, PageAtThreeGiBIsFoundDescribedLoadedAndDeleted) {
    TempDir dir;
    const std::string file = dir.path("big.dcx");
    // As an unsigned 32-bit number 3 GiB is 3221225472. Read as signed it would be negative, which
    // is the mistake these tests would reveal.
    const uint32_t far = static_cast<uint32_t>(3 * GiB);
    Bytes table = dcxWithSlots({4100, far}, 4100);
    writeAt(file, 0, table);
    writeAt(file, 4100, oneBitPage());
    writeAt(file, far, eightBitPage());

    FileInfo info{};
    ASSERT_EQ(describe(file, 2, info), RESULT_OK);
    EXPECT_EQ(info.totalPages, 2);
    EXPECT_EQ(info.pageNumber, 2);
    EXPECT_EQ(info.width, 4);
    EXPECT_EQ(info.height, 2);
    EXPECT_EQ(info.bitsPerPixel, 8);
    expectEightBitPage(loadPage(file, 2, 4, 2, 8, 4));

    // Deleting page 1 leaves the far page as the only one, intact.
    DeletePageRequest request{file.c_str(), 1};
    ASSERT_EQ(fltDeletePage(&request), RESULT_OK);
    // The far offset has moved up to the first slot, and the slot behind it is now 0, which ends
    // the list.
    EXPECT_EQ(readU32(readAt(file, 0, 12), 4), far);
    EXPECT_EQ(readU32(readAt(file, 0, 12), 8), 0u);
    expectEightBitPage(loadPage(file, 1, 4, 2, 8, 4));
    // The file still ends where the far page ends, so the page was neither moved nor cut when its
    // slot changed.
    EXPECT_EQ(sizeOf(file), uint64_t{far} + eightBitPage().size());
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

TEST(LargeFile, FarPageDeletedFromTheTable) {
    TempDir dir;
    const std::string file = dir.path("big.dcx");
    const uint32_t far = static_cast<uint32_t>(3 * GiB);
    // The slots need not follow the order of the data: page 1 lies at 3 GiB and page 2 in front of
    // it. Deleting page 1 must therefore leave offset 4100.
    writeAt(file, 0, dcxWithSlots({far, 4100}, 4100));
    writeAt(file, 4100, oneBitPage());
    writeAt(file, far, eightBitPage());
    DeletePageRequest request{file.c_str(), 1};
    ASSERT_EQ(fltDeletePage(&request), RESULT_OK);
    EXPECT_EQ(readU32(readAt(file, 0, 12), 4), 4100u);
    const LoadResult left = loadPage(file, 1, 8, 2, 1, 4);
    ASSERT_EQ(left.status, RESULT_OK);
    EXPECT_EQ(left.rows[0][0], 0xAA);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

class FourGiBFile : public testing::TestWithParam<uint64_t> {};

TEST_P(FourGiBFile, MultiPageSaveIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    const std::string file = dir.path("huge.dcx");
    const Bytes head = DcxFile().page(oneBitPage()).bytes();
    writeAt(file, 0, head);
    resize(file, GetParam());

    SaveImage image;
    image.width = 2;
    image.height = 1;
    image.sourceBits = 8;
    image.preparedBits = 8;
    image.rows = {{1, 2}};
    image.palette.assign(256, PaletteEntry{3, 4, 5, 0});
    SaveTrace trace;
    describeWithFilter(file, trace);
    ASSERT_EQ(trace.fileInfoStatus, 1);
    // The save is refused as a write error, yet the finish callback still runs once. No row index
    // is recorded, so the host was not asked for pixels.
    EXPECT_EQ(savePage(file, image, 8, SAVE_APPEND, 0, 1, &trace), ERR_WRITE);
    EXPECT_EQ(trace.finishCalls, 1);
    EXPECT_TRUE(trace.rowIndexes.empty());
    EXPECT_EQ(sizeOf(file), GetParam());
    EXPECT_EQ(readAt(file, 0, head.size()), head);
    // These bytes are still the zeros that resize added, so nothing was written over the end of
    // the file either.
    EXPECT_EQ(readAt(file, GetParam() - 16, 16), Bytes(16, 0));
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

// Exactly 4 GiB is the first offset that no longer fits in 32 bits. The other two would wrap to
// plausible values, 12345 and 1 GiB, and could overwrite data if only the low half were kept.
INSTANTIATE_TEST_SUITE_P(Sizes, FourGiBFile,
                         testing::Values(uint64_t{4} * GiB, uint64_t{4} * GiB + 12345,
                                         uint64_t{5} * GiB));
