/*
 * Checks the header that pcx::writeHeader puts in a file, and that the bytes of a saved page
 * depend on the picture alone. The header tests describe a bitmap and a palette, have the header
 * written to a scratch file, and compare the bytes read back with known offsets or with a header
 * built by the fixtures' own PcxFile. They also follow the invert flag, which comes back through a
 * pointer. TwoSaves runs whole saves through SaveHost instead and compares two complete files.
 */
#include <gtest/gtest.h>

#include "Common/Pcx/saver.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"
#include "tests/save_host.h"

using namespace fixtures;
using savehost::SaveHost;

namespace {

// The 128 header bytes writeHeader gives for a prepared bitmap, and the invert flag.
Bytes headerFor(const BitmapDescriptor& prepared, int32_t target, const PaletteBlock& palette,
                int32_t* invert) {
    TempDir dir;
    const std::string file = dir.path("h.pcx");
    const int64_t handle = kernelOpen(file.c_str(), KERNEL_OPEN_READWRITE | KERNEL_OPEN_CREATE,
                                      KERNEL_PERMISSION_WRITE);
    // ASSERT_NE leaves with a bare return, which a function returning Bytes cannot do, so a failed
    // open is only recorded here and the rest still runs.
    EXPECT_NE(handle, -1);
    EXPECT_EQ(pcx::writeHeader(handle, &prepared, target, invert, &palette), RESULT_OK);
    kernelClose(handle);
    return readFile(file);
}

BitmapDescriptor preparedBitmap(int32_t width, int32_t height, int32_t bits) {
    BitmapDescriptor bitmap{};
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = bits;
    bitmap.xResolution = 72;
    bitmap.yResolution = 72;
    return bitmap;
}

struct LineCase {
    const char* name;
    int32_t width;
    int32_t target;
    // Bytes in one plane line, rounded up to an even count. 641 pixels at 1 bit take 81 bytes and
    // give 82; at 24 bits one of the three planes takes 641 and gives 642.
    int32_t bytesPerLine;
    uint8_t headerBits;
    uint8_t headerPlanes;
};
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class PlaneLine : public testing::TestWithParam<LineCase> {};

TEST_P(PlaneLine, LengthAndHeaderAgree) {
    const LineCase& c = GetParam();
    EXPECT_EQ(pcx::planeLineLength(c.width, c.target), c.bytesPerLine);
    PaletteBlock palette{};
    // Neither 0 nor 1, so the 0 expected below shows that writeHeader set the flag.
    int32_t invert = -1;
    // Targets 1, 4 and 8 get an 8-bit prepared bitmap, so a header depth of 1 or 4 must come from
    // the target.
    const Bytes header =
        headerFor(preparedBitmap(c.width, 1, c.target == 24 ? 24 : 8), c.target, palette, &invert);
    ASSERT_EQ(header.size(), 128u);
    // The count is stored low byte first: 642 is 0x82, then 0x02.
    EXPECT_EQ(header[66] | header[67] << 8, c.bytesPerLine);
    EXPECT_EQ(header[3], c.headerBits);
    EXPECT_EQ(header[65], c.headerPlanes);
    EXPECT_EQ(invert, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, PlaneLine,
    testing::Values(
        LineCase{"w1_1bit", 1, 1, 2, 1, 1}, LineCase{"w1_4bit", 1, 4, 2, 4, 1},
        LineCase{"w1_8bit", 1, 8, 2, 8, 1}, LineCase{"w1_24bit", 1, 24, 2, 8, 3},
        LineCase{"w640_1bit", 640, 1, 80, 1, 1}, LineCase{"w640_4bit", 640, 4, 320, 4, 1},
        LineCase{"w640_8bit", 640, 8, 640, 8, 1}, LineCase{"w640_24bit", 640, 24, 640, 8, 3},
        LineCase{"w641_1bit", 641, 1, 82, 1, 1}, LineCase{"w641_4bit", 641, 4, 322, 4, 1},
        LineCase{"w641_8bit", 641, 8, 642, 8, 1}, LineCase{"w641_24bit", 641, 24, 642, 8, 3},
        LineCase{"w16_1bit", 16, 1, 2, 1, 1}, LineCase{"w17_1bit", 17, 1, 4, 1, 1},
        LineCase{"w5_4bit", 5, 4, 4, 4, 1}, LineCase{"w5_8bit", 5, 8, 6, 8, 1},
        LineCase{"w6_8bit", 6, 8, 6, 8, 1}, LineCase{"w5_24bit", 5, 24, 6, 8, 3}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(HeaderWriter, WritesEveryByteOfTheHeader) {
    BitmapDescriptor prepared = preparedBitmap(10, 3, 1);
    prepared.xResolution = 0x10048; // only the low 16 bits fit: 72
    prepared.yResolution = -1;      // 0xFFFF
    PaletteBlock palette{};
    palette.entries[0] = {30, 20, 10, 99}; // blue, green, red, reserved
    palette.entries[1] = {60, 50, 40, 99};
    palette.entries[2] = {1, 2, 3, 4}; // beyond the two colours: not written
    int32_t invert = -1;
    // Width 10 and height 3 become the inclusive corner 9, 2, and 10 pixels at 1 bit need 2 bytes.
    // Palette entries hold blue first but header triples red first, so {30, 20, 10} is expected as
    // {10, 20, 30}.
    const Bytes expected = PcxFile()
                               .window(0, 0, 9, 2)
                               .bits(1)
                               .planes(1)
                               .bytesPerLine(2)
                               .dpi(72, -1)
                               .colour(0, {10, 20, 30})
                               .colour(1, {40, 50, 60})
                               .header();
    EXPECT_EQ(headerFor(prepared, 1, palette, &invert), expected);
    EXPECT_EQ(invert, 0);
}

TEST(HeaderWriter, WhiteThenBlackIsWrittenBlackThenWhiteAndInverts) {
    PaletteBlock palette{};
    palette.entries[0] = {255, 255, 255, 0};
    palette.entries[1] = {0, 0, 0, 0};
    int32_t invert = 0;
    const Bytes header = headerFor(preparedBitmap(8, 1, 1), 1, palette, &invert);
    EXPECT_EQ(invert, 1);
    // Bytes 16 to 21 are the first two colour triples. Black has moved to index 0, so the pixel
    // bits must be flipped to keep their colours, which is what invert reports.
    EXPECT_EQ(Bytes(header.begin() + 16, header.begin() + 22), (Bytes{0, 0, 0, 255, 255, 255}));
}

TEST(HeaderWriter, ShortWriteIsErrWrite) {
    TempDir dir;
    const std::string file = dir.path("h.pcx");
    const int64_t handle = kernelOpen(file.c_str(), KERNEL_OPEN_READWRITE | KERNEL_OPEN_CREATE,
                                      KERNEL_PERMISSION_WRITE);
    ASSERT_NE(handle, -1);
    BitmapDescriptor prepared = preparedBitmap(8, 1, 8);
    PaletteBlock palette{};
    int32_t invert = -1;
    // Armed after the file is open, so that the first write to fail is the header's.
    kernelInjectFault(KERNEL_FAULT_WRITE, 1);
    EXPECT_EQ(pcx::writeHeader(handle, &prepared, 8, &invert, &palette), ERR_WRITE);
    // The flag is settled even though the write failed: the -1 has been replaced.
    EXPECT_EQ(invert, 0);
    kernelClose(handle);
}

// Whatever the host leaves in the row buffer beyond the pixels, equal images give equal files.
struct SameCase {
    const char* name;
    int32_t bits;
    int32_t width;
};
void PrintTo(const SameCase& c, std::ostream* os) {
    *os << c.name;
}

class TwoSaves : public testing::TestWithParam<SameCase> {};

TEST_P(TwoSaves, AreIdentical) {
    TempDir dir;
    SaveHost host = SaveHost::picture(GetParam().bits, GetParam().width, 3);
    host.padding = 0x00;
    ASSERT_EQ(host.save(dir.path("a.pcx"), GetParam().bits), RESULT_OK);
    host.padding = 0xFF;
    // The last byte's unused bits set as well.
    const int32_t usedBits = GetParam().width * GetParam().bits % 8;
    // For 3 pixels at 1 bit, usedBits is 3 and 0xFF >> 3 = 0x1F sets the five spare low bits. With
    // usedBits 0 the mask would be 0xFF and would overwrite real pixels, so those rows are left
    // alone.
    for (Bytes& row : host.rows) {
        if (GetParam().bits != 24 && usedBits != 0) {
            row.back() |= static_cast<uint8_t>(0xFF >> usedBits);
        }
    }
    ASSERT_EQ(host.save(dir.path("b.pcx"), GetParam().bits), RESULT_OK);
    EXPECT_EQ(readFile(dir.path("a.pcx")), readFile(dir.path("b.pcx")));
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Depths, TwoSaves,
                         testing::Values(SameCase{"bits1_w3", 1, 3}, SameCase{"bits1_w17", 1, 17},
                                         SameCase{"bits4_w5", 4, 5}, SameCase{"bits8_w5", 8, 5},
                                         SameCase{"bits24_w5", 24, 5}),
                         [](const testing::TestParamInfo<SameCase>& info) {
                             return info.param.name;
                         });

} // namespace
