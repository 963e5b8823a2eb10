/*
 * Drives fltSave through a SaveHost and checks three things: the bytes that reach the file, the
 * callbacks made, and the status returned. Expected files come from a second writer, expectedPage,
 * or from a plain save, and most results are also loaded back. Later tests place a page in files
 * built from numbered images, so that pagesOf can name each page by the seed it was drawn from.
 * The failure tests first count a save's kernel calls and then make each one fail in turn. A
 * SaveHost records its last save, so its counters are read before that host saves again.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>

#include "Common/Pcx/saver.h"
#include "Common/pagetable.h"
#include "interface/exports.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"
#include "tests/save_host.h"

using namespace fixtures;
using savehost::rowBytes;
using savehost::SaveHost;

namespace {

// Both counts cover the whole process, so a test calls this after closing any handle it opened
// itself. EXPECT lets the test carry on, which keeps later mismatches in the same run visible.
void expectNothingHeld() {
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

bool exists(const std::string& file) {
    return std::filesystem::exists(file);
}

// ---- Round trips --------------------------------------------------------------------------

struct TripCase {
    // Becomes the suffix of the test's name through the generator given at instantiation, so it
    // must be unique within its list and hold only letters, digits and underscores.
    const char* name;
    int32_t bits;
    int32_t width;
    int32_t height;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case type. Without it a failing case would be printed as raw bytes.
void PrintTo(const TripCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveRoundTrip : public testing::TestWithParam<TripCase> {};

TEST_P(SaveRoundTrip, LoadsBackWhatWasSaved) {
    const TripCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path("r.pcx");
    SaveHost host = SaveHost::picture(c.bits, c.width, c.height, 3);
    // Two colours that are neither black nor white. The rows and the order of the entries must
    // come back unchanged here, whereas the white-then-black palette of the next test comes back
    // swapped with its bits complemented.
    if (c.bits == 1) {
        host.palette = {{30, 20, 10, 0}, {50, 100, 200, 0}};
    }
    ASSERT_EQ(host.save(file, c.bits), RESULT_OK);
    // A plain save to page 1 with no flags never asks the host what the file already holds.
    EXPECT_EQ(host.fileInfoCalls, 0);
    EXPECT_EQ(host.finishCalls, 1);
    const LoadResult loaded =
        loadPage(file, 1, c.width, c.height, c.bits, rowBytes(c.width, c.bits));
    ASSERT_EQ(loaded.status, RESULT_OK);
    EXPECT_EQ(loaded.rows, host.rows);
    // Gives 2, 16 or 256 colours for 1, 4 or 8 bits. At 24 bits it is 0, so the loop below does
    // not run and no palette entry is read.
    const int32_t colours = c.bits == 24 ? 0 : 1 << c.bits;
    EXPECT_EQ(loaded.bitmap.colorsUsed, colours);
    for (int32_t i = 0; i < colours; ++i) {
        const PaletteEntry& saved = host.palette[static_cast<size_t>(i)];
        const PaletteEntry& got = loaded.bitmap.palette[i];
        // Only the three colour bytes are compared. The fourth member of an entry is left out of
        // the round trip.
        EXPECT_EQ((std::vector<int>{got.blue, got.green, got.red}),
                  (std::vector<int>{saved.blue, saved.green, saved.red}))
            << "entry " << i;
    }
    expectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(
    Depths, SaveRoundTrip,
    testing::Values(TripCase{"bits1_w16", 1, 16, 3}, TripCase{"bits1_w13", 1, 13, 4},
                    TripCase{"bits4_w6", 4, 6, 3}, TripCase{"bits4_w5", 4, 5, 2},
                    TripCase{"bits8_w6", 8, 6, 3}, TripCase{"bits8_w5", 8, 5, 4},
                    TripCase{"bits24_w2", 24, 2, 3}, TripCase{"bits24_w5", 24, 5, 2},
                    TripCase{"bits8_w200", 8, 200, 2}),
    [](const testing::TestParamInfo<TripCase>& info) { return info.param.name; });

TEST(Save, WhiteThenBlackLoadsBackAsTheSamePicture) {
    TempDir dir;
    const std::string file = dir.path("w.pcx");
    SaveHost host = SaveHost::picture(1, 12, 2);
    // Twelve pixels use all of the first byte and the high four bits of the second. Complemented,
    // 0x0F 0xA0 is 0xF0 0x5F, and clearing the four unused bits gives 0xF0 0x50. In the same way
    // 0xFF 0x30 becomes 0x00 0xCF and then 0x00 0xC0.
    host.rows = {{0x0F, 0xA0}, {0xFF, 0x30}};
    host.palette = {{255, 255, 255, 0}, {0, 0, 0, 0}};
    ASSERT_EQ(host.save(file, 1), RESULT_OK);
    // Black then white, every bit complemented (the unused bits of the last byte stay 0).
    const LoadResult loaded = loadPage(file, 1, 12, 2, 1, 2);
    ASSERT_EQ(loaded.status, RESULT_OK);
    EXPECT_EQ(loaded.rows, (std::vector<Bytes>{{0xF0, 0x50}, {0x00, 0xC0}}));
    EXPECT_EQ(loaded.bitmap.palette[0].red, 0);
    EXPECT_EQ(loaded.bitmap.palette[1].red, 255);
    // The complement is made in the host's row buffer.
    ASSERT_EQ(host.rowBuffers.size(), 2u);
    EXPECT_EQ(host.rowBuffers[0][0], 0xF0);
    expectNothingHeld();
}

TEST(Save, BottomUpSourceIsFetchedLastRowFirst) {
    TempDir dir;
    const std::string file = dir.path("b.pcx");
    SaveHost host = SaveHost::picture(8, 4, 3);
    // With this value the row callback is asked for indexes 2, 1, 0. The file then holds the
    // source's last row first, which is why the loaded rows are the host's in reverse.
    host.viewPerspective = 4;
    ASSERT_EQ(host.save(file, 8), RESULT_OK);
    EXPECT_EQ(host.rowIndexes, (std::vector<int32_t>{2, 1, 0}));
    const LoadResult loaded = loadPage(file, 1, 4, 3, 8, 4);
    ASSERT_EQ(loaded.status, RESULT_OK);
    EXPECT_EQ(loaded.rows, (std::vector<Bytes>{host.rows[2], host.rows[1], host.rows[0]}));
    // The same host saves over the same file again. The index list holds three entries and not
    // six, since each save starts its records afresh.
    host.viewPerspective = 1;
    ASSERT_EQ(host.save(file, 8), RESULT_OK);
    EXPECT_EQ(host.rowIndexes, (std::vector<int32_t>{0, 1, 2}));
}

// Follows SAVE_FLAG_RGB24 to the three places it could show: the flags each row callback gets, the
// request after the call, and the flags copy that finishCallback sees. The first two carry it, the
// third does not.
TEST(Save, Rgb24FlagOnlyForTwentyFourToTwentyFour) {
    TempDir dir;
    SaveHost host = SaveHost::picture(24, 3, 2);
    ASSERT_EQ(host.save(dir.path("a.pcx"), 24, 0x1), RESULT_OK);
    EXPECT_EQ(host.rowFlags, (std::vector<uint32_t>{0x1 | SAVE_FLAG_RGB24, 0x1 | SAVE_FLAG_RGB24}));
    EXPECT_EQ(host.requestFlags, 0x1 | SAVE_FLAG_RGB24);
    EXPECT_EQ(host.finishFlags, 0x1u); // the flags copy is the host's
    // Only the source depth changes here. The prepared rows and the target are still 24-bit, so it
    // is the source alone that keeps the flag away.
    host.sourceBits = 8;
    ASSERT_EQ(host.save(dir.path("b.pcx"), 24, 0x1), RESULT_OK);
    EXPECT_EQ(host.rowFlags, (std::vector<uint32_t>{0x1, 0x1}));
    EXPECT_EQ(host.requestFlags, 0x1u);
}

// ---- Bytes written ------------------------------------------------------------------------

// The page a save of host at bits must give, built by the fixtures' own writer: plane lines
// padded with 0 bits and bytes to an even length. With rowsKept below the height, what a save
// that ended before that row leaves: the header and the rows in front of it, no trailer.
Bytes expectedPage(const SaveHost& host, int32_t bits, size_t rowsKept = SIZE_MAX) {
    // The length of one plane's line in bytes, made even. Five pixels at 8 bits need 5 bytes and
    // give a line of 6. At 24 bits it is the length of each of the three planes, not of the whole
    // row.
    const int32_t length = pcx::planeLineLength(host.width, bits);
    PcxFile page;
    // The window's corners are inclusive, so a width of 6 is stored as xMax 5. A 24-bit page is
    // described as three planes of 8 bits each.
    page.window(0, 0, static_cast<int16_t>(host.width - 1), static_cast<int16_t>(host.height - 1))
        .bits(static_cast<uint8_t>(bits == 24 ? 8 : bits))
        .planes(bits == 24 ? 3 : 1)
        .bytesPerLine(static_cast<int16_t>(length));
    // Only 1-bit and 4-bit pages keep their colours in the header. The 256 colours of an 8-bit
    // page go into the trailer below, and a 24-bit page has none.
    const int32_t colours = bits == 1 ? 2 : bits == 4 ? 16 : 0;
    for (int32_t i = 0; i < colours; ++i) {
        const PaletteEntry& e = host.palette[static_cast<size_t>(i)];
        page.colour(i, {e.red, e.green, e.blue});
    }
    const int64_t usedBits = int64_t{host.width} * bits;
    // The default of SIZE_MAX keeps every row. A smaller value n keeps rows 0 to n - 1, and 0
    // leaves the header alone.
    const size_t rows = std::min(rowsKept, host.rows.size());
    for (size_t r = 0; r < rows; ++r) {
        const Bytes& row = host.rows[r];
        if (bits == 24) {
            for (int32_t p = 0; p < 3; ++p) {
                // Starts as zeros, so with an odd width the byte after the last pixel is already
                // the padding the file must hold.
                Bytes plane(static_cast<size_t>(length), 0);
                for (int32_t x = 0; x < host.width; ++x) {
                    // Pixel x starts at byte 3 * x and p picks one of its three bytes. The planes
                    // therefore follow the byte order of the row, with no swap of colours.
                    plane[x] = row[3 * x + p];
                }
                page.row(plane);
            }
            continue;
        }
        // Rounds up to whole bytes. Three pixels at 4 bits are 12 bits and take 2 bytes.
        Bytes line(row.begin(), row.begin() + (usedBits + 7) / 8);
        if (usedBits % 8 != 0) {
            // Keeps the high bits that belong to pixels and clears the rest. With 12 bits used,
            // 0xFF00 >> 4 is 0x0FF0, whose low byte 0xF0 keeps one pixel. With 3 bits used, the
            // mask is 0xE0.
            line.back() &= static_cast<uint8_t>(0xFF00 >> (usedBits % 8));
        }
        line.resize(static_cast<size_t>(length), 0);
        page.row(line);
    }
    // The trailer is written after the last row, so a page cut short has none.
    if (bits == 8 && rows == host.rows.size()) {
        std::vector<Rgb> colours256;
        for (const PaletteEntry& e : host.palette) {
            colours256.push_back({e.red, e.green, e.blue});
        }
        page.trailer(colours256);
    }
    return page.bytes();
}

struct BytesCase {
    const char* name;
    int32_t bits;
    int32_t width;
};
void PrintTo(const BytesCase& c, std::ostream* os) {
    *os << c.name;
}

class PageBytes : public testing::TestWithParam<BytesCase> {};

// The host's row buffer is 0xFF beyond every row and the unused bits of the last byte are
// set: the file holds 0 there.
TEST_P(PageBytes, PaddingIsWrittenAsZero) {
    const BytesCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path("p.pcx");
    SaveHost host = SaveHost::picture(c.bits, c.width, 3, 5);
    host.padding = 0xFF;
    // Copied before the unused bits are set below and before the save, which may change the host's
    // own buffers and records. The expected page is built from this copy.
    const SaveHost clean = host;
    const int64_t usedBits = int64_t{c.width} * c.bits;
    for (Bytes& row : host.rows) {
        if (c.bits != 24 && usedBits % 8 != 0) {
            // Sets exactly the bits after the last pixel. For three pixels at 1 bit that is 0xFF
            // >> 3, or 0x1F. When the pixels fill the last byte there is nothing to set.
            row.back() |= static_cast<uint8_t>(0xFF >> (usedBits % 8));
        }
    }
    ASSERT_EQ(host.save(file, c.bits), RESULT_OK);
    EXPECT_EQ(readFile(file), expectedPage(clean, c.bits));
    expectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Depths, PageBytes,
                         testing::Values(BytesCase{"bits1_w3", 1, 3}, BytesCase{"bits1_w16", 1, 16},
                                         BytesCase{"bits4_w3", 4, 3}, BytesCase{"bits4_w4", 4, 4},
                                         BytesCase{"bits8_w5", 8, 5}, BytesCase{"bits8_w70", 8, 70},
                                         BytesCase{"bits24_w3", 24, 3},
                                         BytesCase{"bits24_w4", 24, 4}),
                         [](const testing::TestParamInfo<BytesCase>& info) {
                             return info.param.name;
                         });

class ExactRowBuffer : public testing::TestWithParam<BytesCase> {};

// A row buffer of exactly bytesPerLine bytes, shorter than the even plane line: the saver
// pads the line in a buffer of its own. Under the sanitizers a read or write past the row
// buffer stops the test; without them the bytes after a buffer with room to spare show it.
TEST_P(ExactRowBuffer, NothingPastBytesPerLineIsReadOrWritten) {
    const BytesCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path("p.pcx");
    SaveHost host = SaveHost::picture(c.bits, c.width, 3, 7);
    host.padding = 0xFF;
    // Built once, because the slack changes only the size of the row buffer and must not change a
    // byte of the file.
    const Bytes expected = expectedPage(host, c.bits);
    for (const int32_t slack : {0, 4}) {
        host.rowBufferSpare = slack;
        ASSERT_EQ(host.save(file, c.bits), RESULT_OK) << slack;
        EXPECT_EQ(readFile(file), expected) << slack;
        const auto line = static_cast<size_t>(rowBytes(c.width, c.bits));
        ASSERT_EQ(host.rowBuffers.size(), 3u);
        for (const Bytes& buffer : host.rowBuffers) {
            ASSERT_EQ(buffer.size(), line + static_cast<size_t>(slack));
            // Each buffer was filled with 0xFF before the row was copied in, so any other value
            // here was put there by the saver. With a slack of 0 the range is empty and the check
            // passes by itself; the exact allocation then leaves the sanitizers to catch a stray
            // access.
            EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(line),
                                    buffer.end(), [](uint8_t b) { return b == 0xFF; }))
                << slack;
        }
        expectNothingHeld();
    }
}

INSTANTIATE_TEST_SUITE_P(OddLines, ExactRowBuffer,
                         testing::Values(BytesCase{"bits1_w3", 1, 3}, BytesCase{"bits1_w17", 1, 17},
                                         BytesCase{"bits4_w5", 4, 5}, BytesCase{"bits8_w5", 8, 5},
                                         BytesCase{"bits8_w999", 8, 999},
                                         BytesCase{"bits24_w3", 24, 3}),
                         [](const testing::TestParamInfo<BytesCase>& info) {
                             return info.param.name;
                         });

TEST(Save, TwentyFourBitRowIsSplitIntoPlanesWithoutReordering) {
    TempDir dir;
    const std::string file = dir.path("s.pcx");
    SaveHost host = SaveHost::picture(24, 2, 1);
    // Two pixels of three bytes, with bytes 0 and 3 forming the first plane line, 1 and 4 the
    // second, 2 and 5 the third. No byte repeats its neighbour or reaches 0xC0, so run-length
    // coding leaves each as it is, and the even width needs no padding.
    host.rows = {{10, 20, 30, 40, 50, 60}};
    ASSERT_EQ(host.save(file, 24), RESULT_OK);
    const Bytes saved = readFile(file);
    EXPECT_EQ(Bytes(saved.begin() + 128, saved.end()), (Bytes{10, 40, 20, 50, 30, 60}));
}

TEST(Save, EightBitPageEndsWithItsTrailer) {
    TempDir dir;
    const std::string file = dir.path("t.pcx");
    SaveHost host = SaveHost::picture(8, 2, 1, 9);
    ASSERT_EQ(host.save(file, 8), RESULT_OK);
    const Bytes saved = readFile(file);
    ASSERT_GE(saved.size(), 769u);
    // The trailer is one marker byte of 12 followed by 256 colours of three bytes, 769 in all. It
    // is taken from the end of the file because the length of the coded rows varies. The size
    // check above keeps the iterator arithmetic in range.
    Bytes trailer(saved.end() - 769, saved.end());
    EXPECT_EQ(trailer[0], 12);
    for (int i = 0; i < 256; ++i) {
        const PaletteEntry& e = host.palette[static_cast<size_t>(i)];
        ASSERT_EQ((Bytes{trailer[1 + 3 * i], trailer[2 + 3 * i], trailer[3 + 3 * i]}),
                  (Bytes{e.red, e.green, e.blue}))
            << "entry " << i;
    }
}

// A row of no pixels is still a row: the callback runs for both of them, yet nothing lies between
// the 128-byte header and the 769-byte trailer.
TEST(Save, WidthZeroWritesLinesOfNoBytes) {
    TempDir dir;
    const std::string file = dir.path("z.pcx");
    SaveHost host = SaveHost::picture(8, 0, 2);
    ASSERT_EQ(host.save(file, 8), RESULT_OK);
    EXPECT_EQ(host.rowIndexes, (std::vector<int32_t>{0, 1}));
    const Bytes saved = readFile(file);
    ASSERT_EQ(saved.size(), 128u + 769u);
    // Both fields are 16-bit with the low byte first. The width minus 1 is -1 here, which is
    // stored as 0xFFFF.
    EXPECT_EQ(saved[8] | saved[9] << 8, 0xFFFF); // xMax = width - 1
    EXPECT_EQ(saved[66] | saved[67] << 8, 0);
}

struct EmptyCase {
    const char* name;
    int32_t bits;
    size_t size;
};
void PrintTo(const EmptyCase& c, std::ostream* os) {
    *os << c.name;
}

class HeightZero : public testing::TestWithParam<EmptyCase> {};

TEST_P(HeightZero, WritesHeaderAndTrailerOnly) {
    TempDir dir;
    const std::string file = dir.path("e.pcx");
    SaveHost host = SaveHost::picture(GetParam().bits, 4, 0);
    // With no rows the host would report 0 bytes per line. Setting the true size keeps this test
    // about the height, since a 24-bit row buffer too short for its width is refused.
    host.bytesPerLine = rowBytes(4, GetParam().bits);
    // A positive status other than 1 also means success, and the save returns RESULT_OK and does
    // not pass the 2 on.
    host.prepareStatus = 2;
    EXPECT_EQ(host.save(file, GetParam().bits), RESULT_OK);
    EXPECT_TRUE(host.rowIndexes.empty());
    // The 8-bit page is 128 + 769 = 897 bytes, because its trailer is written even with no rows.
    // The other depths end with the header.
    EXPECT_EQ(readFile(file).size(), GetParam().size);
    EXPECT_EQ(host.finishCalls, 1);
    expectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Depths, HeightZero,
                         testing::Values(EmptyCase{"bits1", 1, 128}, EmptyCase{"bits8", 8, 897},
                                         EmptyCase{"bits24", 24, 128}),
                         [](const testing::TestParamInfo<EmptyCase>& info) {
                             return info.param.name;
                         });

// ---- Refusals -----------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    uint32_t target;
    // Spoils one property of a valid 5 x 2 picture that is already at the target depth, so the
    // refusal can come only from what is changed here.
    std::function<void(SaveHost&)> change;
    int32_t result;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class PreparedRefusal : public testing::TestWithParam<RefusalCase> {};

// Once prepareCallback has run, finishCallback is owed exactly one call even when the prepared
// image is refused. The refusal comes before the file is created, so no empty file is left behind.
TEST_P(PreparedRefusal, EndsAfterOneFinishWithoutAFile) {
    const RefusalCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path("x.pcx");
    SaveHost host = SaveHost::picture(static_cast<int32_t>(c.target), 5, 2);
    c.change(host);
    EXPECT_EQ(host.save(file, c.target), c.result);
    EXPECT_EQ(host.prepareCalls, 1);
    EXPECT_EQ(host.finishCalls, 1);
    EXPECT_TRUE(host.rowIndexes.empty());
    EXPECT_FALSE(exists(file));
    expectNothingHeld();
}

// The limits sit one step past sizes accepted in the next test. At 8 bits a width of 32767 is
// padded to a line of 32768 bytes, one more than a signed 16-bit field can hold, while 32766 fits.
// Five 24-bit pixels need 15 bytes, so 14 are too few.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreparedRefusal,
    testing::Values(
        RefusalCase{"WidthOver32768", 1, [](SaveHost& h) { h.width = 32769; }, ERR_BAD_FORMAT},
        RefusalCase{"NegativeWidth", 8, [](SaveHost& h) { h.width = -1; }, ERR_BAD_FORMAT},
        RefusalCase{"HeightOver32768", 1,
                    [](SaveHost& h) {
                        h.height = 32769;
                        // Keeps the source height equal to the prepared one. A difference between
                        // the two has the same error code, and this case is about the size.
                        h.sourceHeight = 32769;
                    },
                    ERR_BAD_FORMAT},
        RefusalCase{"PlaneLineOver32767", 8, [](SaveHost& h) { h.width = 32767; }, ERR_BAD_FORMAT},
        RefusalCase{"HeightDiffersFromSource", 8, [](SaveHost& h) { h.sourceHeight = 3; },
                    ERR_BAD_FORMAT},
        RefusalCase{"NullBitmap", 8, [](SaveHost& h) { h.nullBitmap = true; }, ERR_NULL_ARGUMENT},
        RefusalCase{"NullRowBuffer", 24, [](SaveHost& h) { h.nullRowBuffer = true; },
                    ERR_NULL_ARGUMENT},
        RefusalCase{"NullPaletteAtOneBit", 1, [](SaveHost& h) { h.nullPalette = true; },
                    ERR_NULL_ARGUMENT},
        RefusalCase{"NullPaletteFromOneBitPrepared", 24,
                    [](SaveHost& h) {
                        h.nullPalette = true;
                        // A 24-bit target needs no palette when the prepared rows are 24-bit too,
                        // but 1-bit rows hold indexes into one. The missing palette matters only
                        // because of this line.
                        h.preparedBits = 1;
                    },
                    ERR_NULL_ARGUMENT},
        RefusalCase{"NullPaletteAtFourBits", 4, [](SaveHost& h) { h.nullPalette = true; },
                    ERR_NULL_ARGUMENT},
        RefusalCase{"NullPaletteForTheTrailer", 8, [](SaveHost& h) { h.nullPalette = true; },
                    ERR_NULL_ARGUMENT},
        RefusalCase{"TwentyFourBitRowTooShort", 24, [](SaveHost& h) { h.bytesPerLine = 14; },
                    ERR_BAD_BITS}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Where no rule reads the palette block, none is needed; the largest windows are accepted.
TEST(Save, AcceptsWhatNeedsNoPaletteAndTheLargestWindows) {
    TempDir dir;
    SaveHost rgb = SaveHost::picture(24, 3, 2);
    rgb.nullPalette = true;
    EXPECT_EQ(rgb.save(dir.path("a.pcx"), 24), RESULT_OK);
    // Prepared at 8 bits and saved at 4, this needs no palette block. Rows prepared at 4 bits do,
    // as the NullPaletteAtFourBits case shows.
    SaveHost grey = SaveHost::picture(8, 3, 2);
    grey.nullPalette = true;
    EXPECT_EQ(grey.save(dir.path("b.pcx"), 4), RESULT_OK);
    // The largest width gives xMax 32767, the top of a signed 16-bit field. At 1 bit the line
    // itself is only 4096 bytes.
    SaveHost wide = SaveHost::picture(1, 32768, 1);
    EXPECT_EQ(wide.save(dir.path("c.pcx"), 1), RESULT_OK);
    SaveHost line = SaveHost::picture(8, 32766, 1);
    EXPECT_EQ(line.save(dir.path("d.pcx"), 8), RESULT_OK);
    const LoadResult loaded = loadPage(dir.path("d.pcx"), 1, 32766, 1, 8, 32766);
    ASSERT_EQ(loaded.status, RESULT_OK);
    EXPECT_EQ(loaded.rows, line.rows);
    expectNothingHeld();
}

TEST(Save, UnsupportedDepthCallsNothing) {
    TempDir dir;
    for (uint32_t bits : {0u, 2u, 16u, 32u}) {
        SaveHost host = SaveHost::picture(8, 4, 2);
        EXPECT_EQ(host.save(dir.path("x.pcx"), bits, 0x1234), ERR_BAD_BITS) << bits;
        // The counters only ever count up from 0, so a sum of 0 means that none of the three
        // callbacks ran. The depth is thus checked before the host is involved, and the flags stay
        // as they were.
        EXPECT_EQ(host.prepareCalls + host.finishCalls + host.fileInfoCalls, 0);
        EXPECT_EQ(host.requestFlags, 0x1234u);
    }
    EXPECT_FALSE(exists(dir.path("x.pcx")));
}

TEST(Save, FailedPrepareEndsAfterOneFinish) {
    TempDir dir;
    // Zero counts as a failure just as a negative status does, and either is handed back
    // unchanged.
    for (int32_t status : {0, -7}) {
        SaveHost host = SaveHost::picture(8, 4, 2);
        host.prepareStatus = status;
        host.prepareAddsFlags = 0x80;
        // Page 2 would normally make the save ask fileInfoCallback about the file. That it is not
        // asked shows that the save stops right after the failed prepare.
        EXPECT_EQ(host.save(dir.path("x.pcx"), 8, 0x1, 0, 2), status);
        EXPECT_EQ(host.finishCalls, 1);
        EXPECT_EQ(host.fileInfoCalls, 0);
        EXPECT_EQ(host.requestFlags, 0x81u); // the flags copy as the host left it
    }
    EXPECT_FALSE(exists(dir.path("x.pcx")));
    expectNothingHeld();
}

// Each part of the request left out in turn: refused before any callback, and before any
// file is made.
TEST(Save, NullRequestPartsAreRefusedBeforeAnyCall) {
    // Static members of a local struct convert to the plain function pointers a SaveRequest holds.
    // Each returns -1000, so that a callback reached by mistake would show up in the result.
    struct Calls {
        static int32_t prepare(BitmapDescriptor*, BitmapDescriptor**, int32_t, uint32_t*, uint8_t**,
                               int32_t, uint64_t, uint64_t, PaletteBlock**) {
            return -1000;
        }
        static int32_t finish(BitmapDescriptor*, BitmapDescriptor**, uint32_t*, uint8_t**,
                              PaletteBlock**) {
            return -1000;
        }
        static int32_t row(BitmapDescriptor*, BitmapDescriptor*, uint8_t*, int32_t, int32_t,
                           uint32_t, uint64_t, uint64_t, PaletteBlock*) {
            return -1000;
        }
        static int32_t info(const char*, FileInfo*, int32_t, int32_t, uint64_t) { return -1000; }
    };
    TempDir dir;
    const std::string file = dir.path("never.pcx");
    BitmapDescriptor source{};
    SaveOptions options{};
    // Each pass leaves out exactly one of the six parts and builds a new request, so nothing
    // carries over from the pass before.
    for (int missing = 0; missing < 6; ++missing) {
        SaveRequest request{};
        request.fileName = file.c_str();
        request.bitsPerPixel = 8;
        request.flags = 0x5;
        request.bitmap = missing == 0 ? nullptr : &source;
        request.saveOptions = missing == 1 ? nullptr : &options;
        request.prepareCallback = missing == 2 ? nullptr : Calls::prepare;
        request.finishCallback = missing == 3 ? nullptr : Calls::finish;
        request.rowCallback = missing == 4 ? nullptr : Calls::row;
        request.fileInfoCallback = missing == 5 ? nullptr : Calls::info;
        EXPECT_EQ(fltSave(&request), ERR_NULL_ARGUMENT) << "missing part " << missing;
        EXPECT_EQ(request.flags, 0x5u);
    }
    EXPECT_EQ(fltSave(nullptr), ERR_NULL_ARGUMENT);
    EXPECT_FALSE(exists(file));
    expectNothingHeld();
}

// ---- Where the page goes ------------------------------------------------------------------

constexpr int32_t W = 6;
constexpr int32_t H = 3;
// Must stay the highest seed in use, because pagesOf tries seeds 0 to NEW and reports anything
// else as -1. Pages already in a file take lower seeds.
constexpr int NEW = 9; // the seed of the page being saved

SaveHost image(int seed) {
    return SaveHost::picture(8, W, H, seed);
}

// A single-page PCX file of image(seed), or of its picture at bits, written by a plain save.
Bytes pcxOf(int seed, int32_t bits = 8) {
    TempDir dir;
    SaveHost host = SaveHost::picture(bits, W, H, seed);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return bytes. The file is read into memory before the temporary directory goes out of scope.
    EXPECT_EQ(host.save(dir.path("p.pcx"), static_cast<uint32_t>(bits)), RESULT_OK);
    return readFile(dir.path("p.pcx"));
}

// Each seed becomes one page in the order given, so the list reads the same way as the result of
// pagesOf.
Bytes dcxOf(const std::vector<int>& seeds, bool fullTable = true) {
    DcxFile dcx;
    dcx.fullTable(fullTable);
    for (int seed : seeds) {
        dcx.page(pcxOf(seed));
    }
    return dcx.bytes();
}

bool isDcx(const Bytes& file) {
    // The size is tested first, so a file shorter than the signature, even an empty one, is never
    // read past its end.
    return file.size() >= 4 && readU32(file, 0) == DCX_SIGNATURE;
}

int32_t listedPages(const Bytes& file) {
    int32_t count = 0;
    // Slot n, counted from 0, is the 4 bytes at 4 + 4 * n, and the first zero slot ends the list.
    // With three pages the slots at 4, 8 and 12 are set and the one at 16 stops the count. The
    // size test keeps a short file from being read past its end, and the cap of 1023 leaves the
    // last slot for the terminator.
    while (count < 1023 && 8 + 4 * static_cast<size_t>(count) <= file.size() &&
           readU32(file, 4 + 4 * static_cast<size_t>(count)) != 0) {
        ++count;
    }
    return count;
}

// The seed of the image each page of file loads as, pixels and palette alike; -1 for a page
// that matches none.
std::vector<int> pagesOf(const std::string& file) {
    const Bytes bytes = readFile(file);
    // A file without the DCX signature counts as one page if it holds anything at all, and an
    // empty file as none.
    const int32_t count = isDcx(bytes) ? listedPages(bytes) : (bytes.empty() ? 0 : 1);
    std::vector<int> seeds;
    for (int32_t page = 1; page <= count; ++page) {
        const LoadResult loaded = loadPage(file, page, W, H, 8, W);
        int found = -1;
        // A page that failed to load skips the search and stays -1, so a damaged page shows up in
        // the list and does not shorten it. Pixels are compared first, and the palette only if
        // they match.
        for (int seed = 0; seed <= NEW && loaded.status == RESULT_OK; ++seed) {
            const SaveHost candidate = image(seed);
            bool same = loaded.rows == candidate.rows;
            for (int i = 0; i < 256 && same; ++i) {
                const PaletteEntry& a = loaded.bitmap.palette[i];
                const PaletteEntry& b = candidate.palette[static_cast<size_t>(i)];
                same = a.red == b.red && a.green == b.green && a.blue == b.blue;
            }
            if (same) {
                found = seed;
            }
        }
        seeds.push_back(found);
    }
    return seeds;
}

struct PlaceCase {
    const char* name;
    std::function<Bytes()> before; // null: no file
    uint32_t saveFlags;
    uint32_t optionFlags;
    int32_t pageNumber;
    int32_t fileInfoCalls;
    bool dcx; // the file afterwards
    std::vector<int> pages;
    // SaveOptions.flags as the save leaves it. An append takes PAGE_REPLACE out and keeps other
    // bits, so PAGE_REPLACE | 0x1 ends as 0x1; the other cases keep their flags.
    uint32_t optionFlagsAfter;
};
void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class PagePlacement : public testing::TestWithParam<PlaceCase> {};

TEST_P(PagePlacement, PutsThePageWhereItBelongs) {
    const PlaceCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path("f.dcx");
    // An empty std::function tests false, so a case built with nullptr starts with no file on
    // disk.
    if (c.before) {
        writeFile(file, c.before());
    }
    SaveHost host = image(NEW);
    ASSERT_EQ(host.save(file, 8, c.saveFlags, c.optionFlags, c.pageNumber), RESULT_OK);
    EXPECT_EQ(host.fileInfoCalls, c.fileInfoCalls);
    EXPECT_EQ(host.finishCalls, 1);
    EXPECT_EQ(host.options.flags, c.optionFlagsAfter);
    const Bytes after = readFile(file);
    EXPECT_EQ(isDcx(after), c.dcx);
    if (!c.dcx) {
        EXPECT_EQ(after, pcxOf(NEW)); // nothing of an earlier, longer file stays behind
    }
    EXPECT_EQ(pagesOf(file), c.pages);
    expectNothingHeld();
}

// Far longer than the page saved over it, which takes at most 933 bytes: a 128-byte header, three
// rows of at most 12 coded bytes and a 769-byte trailer. A save that did not cut the file would
// leave a visible tail.
Bytes longGarbage() {
    Bytes bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return bytes;
}

// The file becomes or stays DCX whenever pages are kept beside the new one, and also when
// appending to a missing file. Replacing the only page of a plain PCX file leaves it plain, even
// when the append flag is set as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, PagePlacement,
    testing::Values(
        PlaceCase{"PlainSaveCutsALongerFile", longGarbage, 0, 0, 1, 0, false, {NEW}, 0},
        PlaceCase{"PlainSaveOverDcx",
                  [] {
                      // With no flags, page 0 is a plain save just as page 1 is: the host is not
                      // asked about the file, and all three old pages give way to one PCX page.
                      return dcxOf({1, 2, 3});
                  },
                  0,
                  0,
                  0,
                  0,
                  false,
                  {NEW},
                  0},
        PlaceCase{"PageTwoTurnsPcxIntoDcx", [] { return pcxOf(1); }, 0, 0, 2, 1, true, {1, NEW}, 0},
        PlaceCase{"ReplaceOnSinglePage",
                  [] { return pcxOf(1); },
                  0,
                  PAGE_REPLACE,
                  1,
                  1,
                  false,
                  {NEW},
                  PAGE_REPLACE},
        PlaceCase{"ReplaceMiddleOfThree",
                  [] {
                      return dcxOf({1, 2, 3});
                  },
                  0,
                  PAGE_REPLACE,
                  2,
                  1,
                  true,
                  {1, NEW, 3},
                  PAGE_REPLACE},
        PlaceCase{"ReplaceLastOfThree",
                  [] {
                      return dcxOf({1, 2, 3});
                  },
                  0,
                  PAGE_REPLACE,
                  3,
                  1,
                  true,
                  {1, 2, NEW},
                  PAGE_REPLACE},
        PlaceCase{"ReplaceFirstOfShortTable",
                  [] {
                      return dcxOf({1, 2}, false);
                  },
                  0,
                  PAGE_REPLACE,
                  1,
                  1,
                  true,
                  {NEW, 2},
                  PAGE_REPLACE},
        PlaceCase{"InsertFirstOfThree",
                  [] {
                      // Inserting at page 1 moves every old page up by one, so nothing is lost and
                      // the new page comes first.
                      return dcxOf({1, 2, 3});
                  },
                  0,
                  PAGE_INSERT,
                  1,
                  1,
                  true,
                  {NEW, 1, 2, 3},
                  PAGE_INSERT},
        PlaceCase{"InsertIntoShortTable",
                  [] {
                      // Built with fullTable(false). The new page needs one more slot in the
                      // table, and both old pages must still load afterwards.
                      return dcxOf({1, 2}, false);
                  },
                  0,
                  PAGE_INSERT,
                  2,
                  1,
                  true,
                  {1, NEW, 2},
                  PAGE_INSERT},
        PlaceCase{"AppendWithReplaceOnThree",
                  [] {
                      // Appending wins over the replace flag and over page number 2: the new page
                      // goes to the end and the old second page stays.
                      return dcxOf({1, 2, 3});
                  },
                  SAVE_APPEND,
                  PAGE_REPLACE | 0x1,
                  2,
                  1,
                  true,
                  {1, 2, 3, NEW},
                  0x1},
        PlaceCase{"AppendWithReplaceOnOne",
                  [] { return pcxOf(1); },
                  SAVE_APPEND,
                  PAGE_REPLACE,
                  1,
                  1,
                  false,
                  {NEW},
                  0},
        PlaceCase{"AppendToMissingFile", nullptr, SAVE_APPEND, 0, 1, 1, true, {NEW}, 0}),
    [](const testing::TestParamInfo<PlaceCase>& info) { return info.param.name; });

TEST(PagePlacement, ReplacedPageSlotPointsAtTheOldEnd) {
    TempDir dir;
    const std::string file = dir.path("f.dcx");
    const Bytes before = dcxOf({1, 2, 3});
    writeFile(file, before);
    SaveHost host = image(NEW);
    ASSERT_EQ(host.save(file, 8, 0, PAGE_REPLACE, 2), RESULT_OK);
    const Bytes after = readFile(file);
    // Page 2 has its slot at byte 8. A replacing page is written behind everything else, so its
    // offset is the file's former length, and the old page's bytes are not overwritten. Byte 16 is
    // the slot after page 3 and still ends the list.
    EXPECT_EQ(readU32(after, 8), before.size());
    EXPECT_EQ(readU32(after, 16), 0u);
}

TEST(PagePlacement, FileNotReportedAsPcxBecomesThePageBefore) {
    TempDir dir;
    const std::string file = dir.path("f.dcx");
    const Bytes before = pcxOf(1);
    writeFile(file, before);
    SaveHost host = image(NEW);
    // From here the host answers with the fixed values below and not with what fltInfo finds, so
    // the save is told something other than what the file holds.
    host.describe = false;
    host.infoStatus = 1;
    host.infoFormat = 2;
    host.infoPages = 1;
    ASSERT_EQ(host.save(file, 8, 0, 0, 2), RESULT_OK);
    const Bytes after = readFile(file);
    ASSERT_TRUE(isDcx(after));
    // 4100 is the 4-byte signature plus 1024 slots of 4 bytes. The old file must follow that area
    // byte for byte and so become page 1.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin() + 4100));
    EXPECT_EQ(pagesOf(file), (std::vector<int>{1, NEW}));
}

TEST(PagePlacement, PcxFileWithNoPagesGetsNothing) {
    TempDir dir;
    const std::string file = dir.path("f.pcx");
    const Bytes before = pcxOf(1);
    writeFile(file, before);
    SaveHost host = image(NEW);
    host.describe = false;
    host.infoStatus = 1;
    host.infoFormat = FORMAT_PCX;
    host.infoPages = 0;
    // A PCX file that claims no pages gives the new one no place to go. The save gives up before
    // asking for a row and leaves the file's bytes untouched, but finishCallback is still called.
    EXPECT_EQ(host.save(file, 8, 0, 0, 2), ERR_WRITE);
    EXPECT_EQ(host.finishCalls, 1);
    EXPECT_TRUE(host.rowIndexes.empty());
    EXPECT_EQ(readFile(file), before);
    expectNothingHeld();
}

// Offsets are 32-bit: nothing is added to a file of 4 GiB.
TEST(PagePlacement, FileOfFourGiBGetsNoPage) {
    TempDir dir;
    const std::string file = dir.path("huge.dcx");
    writeFile(file, pcxOf(1));
    // 4294967296, one more than the largest offset a 32-bit slot can hold, so a page put at the
    // end could not be listed.
    constexpr uint64_t size = uint64_t{1} << 32;
    std::filesystem::resize_file(file, size); // sparse
    SaveHost host = image(NEW);
    host.describe = false;
    EXPECT_EQ(host.save(file, 8, 0, 0, 2), ERR_WRITE);
    EXPECT_EQ(host.finishCalls, 1);
    EXPECT_TRUE(host.rowIndexes.empty());
    EXPECT_EQ(std::filesystem::file_size(file), size);
    const Bytes head = pcxOf(1);
    // Only the part that was written at the start is read back. Loading the whole file for
    // comparison would take 4 GiB of memory.
    Bytes start(head.size());
    const int64_t handle = kernelOpen(file.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    EXPECT_EQ(kernelRead(handle, start.data(), static_cast<uint32_t>(start.size())), start.size());
    // Has to come before the final check, which counts this handle too.
    kernelClose(handle);
    EXPECT_EQ(start, head);
    expectNothingHeld();
}

// ---- Failures -----------------------------------------------------------------------------

int32_t codeFor(int32_t operation) {
    switch (operation) {
    case KERNEL_FAULT_ALLOCATE:
        return ERR_NO_MEMORY;
    case KERNEL_FAULT_OPEN:
        return ERR_CREATE;
    case KERNEL_FAULT_READ:
        return ERR_READ;
    case KERNEL_FAULT_SEEK:
        return ERR_SEEK;
    default:
        return ERR_WRITE;
    }
}

constexpr int32_t allOperations[] = {KERNEL_FAULT_ALLOCATE, KERNEL_FAULT_OPEN, KERNEL_FAULT_READ,
                                     KERNEL_FAULT_WRITE, KERNEL_FAULT_SEEK};

// How many calls of one kernel operation run makes: a fault far ahead, then as many calls of
// our own as it takes to reach it.
int64_t callsMade(int32_t operation, const std::function<void()>& run) {
    // The count holds only while run makes fewer than this many calls of the operation. If the
    // fault went off inside run, the loop below could not measure the distance to it.
    constexpr int64_t ahead = 2000;
    // Both handles are opened before the fault is set, so that counting opens does not include
    // them. Reading /dev/zero always yields a byte and /dev/null takes every write, so a failure
    // in the loop can only be the injected one.
    const int64_t zero = kernelOpen("/dev/zero", KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    const int64_t null = kernelOpen("/dev/null", KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE);
    kernelInjectFault(operation, ahead);
    run();
    int64_t own = 0;
    bool failed = false;
    // The bound ends the loop even if the fault never shows.
    while (!failed && own < ahead) {
        ++own;
        uint8_t byte = 0;
        switch (operation) {
        case KERNEL_FAULT_ALLOCATE: {
            void* block = kernelAllocate(1, 1, __LINE__, "tests");
            failed = block == nullptr;
            kernelRelease(block, __LINE__, "tests");
            break;
        }
        case KERNEL_FAULT_OPEN: {
            // Opened and closed in each pass, so the probing does not use up handles or leave any
            // for expectNothingHeld to find.
            const int64_t handle =
                kernelOpen("/dev/null", KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
            failed = handle == -1;
            kernelClose(handle);
            break;
        }
        case KERNEL_FAULT_READ:
            failed = kernelRead(zero, &byte, 1) == 0;
            break;
        case KERNEL_FAULT_WRITE:
            failed = kernelWrite(null, &byte, 1) == 0;
            break;
        default:
            failed = kernelSeek(zero, 0, KERNEL_SEEK_START) == -1;
            break;
        }
    }
    // Resets the fault before returning, so that the caller's next kernel calls start without one.
    kernelInjectFault(operation, 0);
    kernelClose(zero);
    kernelClose(null);
    // If run made 5 calls, the fault set at 2000 is met by the 1995th call of the loop, and 2000 -
    // 1995 gives 5.
    return ahead - own;
}

TEST(SaveFailure, EveryKernelCallOfASinglePageSave) {
    for (int32_t bits : {8, 24}) {
        TempDir dir;
        const std::string file = dir.path("f.pcx");
        SaveHost host = image(4);
        // One host serves both depths: it keeps the palette of the 8-bit image and takes rows at
        // the depth being saved. Source and prepared depth are changed together so that they
        // agree.
        host.preparedBits = host.sourceBits = bits;
        host.rows = SaveHost::picture(bits, W, H, 4).rows;
        for (int32_t operation : allOperations) {
            // An operation that a single-page save does not use counts 0 and makes no pass below,
            // so the same list of operations serves every save.
            const int64_t calls = callsMade(operation, [&] { (void)host.save(file, bits); });
            for (int64_t nth = 1; nth <= calls; ++nth) {
                // Each attempt starts without a file, so nothing that an earlier, failed attempt
                // left behind affects it.
                std::filesystem::remove(file);
                kernelInjectFault(operation, nth);
                const int32_t result = host.save(file, bits);
                kernelInjectFault(operation, 0);
                EXPECT_EQ(result, codeFor(operation))
                    << bits << " bits, operation " << operation << " call " << nth;
                EXPECT_EQ(host.finishCalls, 1);
                expectNothingHeld();
            }
        }
    }
}

// A multi-page save onto a file of known pages, failing at each kernel call in turn. A failure
// before the table is updated, or inside the update, leaves the file as the gap insertion
// left it; any later failure leaves a table that lists the old pages alone, each of which
// loads as before.
struct MultiCase {
    const char* name;
    std::function<Bytes()> before;
    // The seeds pagesOf must report after a failure, which are the pages of before in their order.
    std::vector<int> pages;
    uint32_t optionFlags;
    int32_t pageNumber;
};
void PrintTo(const MultiCase& c, std::ostream* os) {
    *os << c.name;
}

class MultiPageFailure : public testing::TestWithParam<MultiCase> {};

TEST_P(MultiPageFailure, KeepsTheOldPages) {
    const MultiCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path("f.dcx");
    const Bytes before = c.before();
    SaveHost host = image(NEW);
    // Fixed answers keep fltInfo out of the save. Its own kernel calls would otherwise be counted
    // and made to fail along with those of the saver.
    host.describe = false;
    host.infoStatus = c.pages.empty() ? 0 : 1; // an empty file is no PCX-family file
    host.infoFormat = FORMAT_PCX;
    host.infoPages = static_cast<int32_t>(c.pages.size());
    // Writes the starting file again each time, since a save that succeeds adds a page and the
    // next one would take a different path.
    auto save = [&] {
        writeFile(file, before);
        return host.save(file, 8, 0, c.optionFlags, c.pageNumber);
    };
    // The calls the save makes up to the end of the table update: its own two buffers and
    // its open, then those of the update.
    auto update = [&] {
        writeFile(file, before);
        // Stands in for the save's own open, so that an open is counted here too and the total
        // lines up with the numbering of calls in a whole save.
        const int64_t handle =
            kernelOpen(file.c_str(), KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE);
        SaveOptions options{};
        options.flags = c.optionFlags;
        options.pageNumber = c.pageNumber;
        (void)pcx::updatePageTable(handle, &options, nullptr);
        kernelClose(handle);
    };
    for (int32_t operation : allOperations) {
        const int64_t calls = callsMade(operation, [&] { (void)save(); });
        // The two allocations added are the save's own buffers, which update does not make. The
        // sum is the number of the last call that belongs to the table update.
        const int64_t updateCalls =
            callsMade(operation, update) + (operation == KERNEL_FAULT_ALLOCATE ? 2 : 0);
        for (int64_t nth = 1; nth <= calls; ++nth) {
            writeFile(file, before);
            kernelInjectFault(operation, nth);
            const int32_t result = host.save(file, 8, 0, c.optionFlags, c.pageNumber);
            // Must be reset before pagesOf below, because loading the pages goes through the same
            // kernel calls.
            kernelInjectFault(operation, 0);
            const std::string where =
                "operation " + std::to_string(operation) + " call " + std::to_string(nth);
            EXPECT_EQ(host.finishCalls, 1) << where;
            expectNothingHeld();
            if (result == RESULT_OK) {
                continue; // a failure the save can survive
            }
            EXPECT_EQ(result, codeFor(operation)) << where;
            // Up to updateCalls the table may be only partly changed, so only the status and the
            // held resources are checked. With a count of 4, for example, the old pages are
            // required from the fifth call on.
            if (nth > updateCalls) {
                EXPECT_EQ(pagesOf(file), c.pages) << where;
            }
        }
    }
}

TEST_P(MultiPageFailure, RowCallbackFailureKeepsTheOldPages) {
    const MultiCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path("f.dcx");
    // The first row fails before any row of the page is coded, the last one after all the others
    // are. Either way the table must end up listing the old pages alone.
    for (int32_t failing : {0, H - 1}) {
        writeFile(file, c.before());
        SaveHost host = image(NEW);
        host.describe = false;
        host.infoStatus = c.pages.empty() ? 0 : 1;
        host.infoFormat = FORMAT_PCX;
        host.infoPages = static_cast<int32_t>(c.pages.size());
        host.failRowIndex = failing;
        host.failRowStatus = -77;
        EXPECT_EQ(host.save(file, 8, 0, c.optionFlags, c.pageNumber), -77);
        EXPECT_EQ(host.finishCalls, 1);
        EXPECT_EQ(pagesOf(file), c.pages);
        expectNothingHeld();
    }
}

// A file that exists with no bytes, which is not the same start as a missing file.
Bytes emptyFile() {
    return {};
}
Bytes onePcxPage() {
    return pcxOf(1);
}
Bytes twoPagesShortTable() {
    return dcxOf({1, 2}, false);
}
Bytes threePages() {
    return dcxOf({1, 2, 3});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultiPageFailure,
    testing::Values(MultiCase{"AppendToEmptyFile", emptyFile, {}, 0, 2},
                    MultiCase{"AppendToPcxWithGap", onePcxPage, {1}, 0, 2},
                    MultiCase{"InsertIntoShortTable", twoPagesShortTable, {1, 2}, PAGE_INSERT, 1},
                    MultiCase{"AppendToThree", threePages, {1, 2, 3}, 0, 4},
                    MultiCase{"ReplaceMiddleOfThree", threePages, {1, 2, 3}, PAGE_REPLACE, 2},
                    MultiCase{"ReplaceLastOfThree", threePages, {1, 2, 3}, PAGE_REPLACE, 3}),
    [](const testing::TestParamInfo<MultiCase>& info) { return info.param.name; });

// A row callback that fails ends the save with its status and leaves the file as the save
// wrote it up to there: the page's header and every row coded in front of the failing one,
// whether or not those rows had gone out in a batch yet. In a multi-page save the table lists
// the pages the file held before, at their offsets after any gap; the cut page's bytes then
// belong to the page in front of it, and when that is a 256-colour page its trailer is copied
// to the file's new end so that it keeps its colours.
enum class RowAt { First, Middle, Last };

struct CutCase {
    const char* name;
    std::function<Bytes()> before; // null: no file
    uint32_t saveFlags;
    uint32_t optionFlags;
    int32_t pageNumber;
    int32_t bits;
    int32_t width;
    int32_t height;
    // Turned into a row index by the test: the middle is height / 2, so row 1 of 3 and row 2 of 4
    // or 5.
    RowAt failing;
    std::function<Bytes()> front; // the file in front of the cut page; null: nothing
    bool trailerCopied;           // the page in front is a 256-colour page
};
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveCutShort : public testing::TestWithParam<CutCase> {};

TEST_P(SaveCutShort, KeepsTheRowsWrittenBeforeTheFailingOne) {
    const CutCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path("k.dcx");
    if (c.before) {
        writeFile(file, c.before());
    }
    SaveHost host = SaveHost::picture(c.bits, c.width, c.height, NEW);
    const int32_t failing = c.failing == RowAt::First    ? 0
                            : c.failing == RowAt::Middle ? c.height / 2
                                                         : c.height - 1;
    host.failRowIndex = failing;
    host.failRowStatus = -77;
    EXPECT_EQ(host.save(file, c.bits, c.saveFlags, c.optionFlags, c.pageNumber), -77);
    // The failing row is the last one asked for, so the save does not go on to later rows after an
    // error.
    EXPECT_EQ(host.rowIndexes.back(), failing);
    EXPECT_EQ(host.finishCalls, 1);
    expectNothingHeld();

    const Bytes front = c.front ? c.front() : Bytes{};
    const Bytes now = readFile(file);
    if (!front.empty()) {
        // The table as the file held it, every slot and the terminator.
        const size_t tableBytes = 4 * (static_cast<size_t>(listedPages(front)) + 2);
        ASSERT_GE(now.size(), tableBytes);
        EXPECT_EQ(Bytes(now.begin(), now.begin() + tableBytes),
                  Bytes(front.begin(), front.begin() + tableBytes));
    }
    Bytes expected = front;
    // The failing row's index is also the number of rows in front of it. Failing at row 0
    // therefore expects the header alone.
    const Bytes kept = expectedPage(host, c.bits, static_cast<size_t>(failing));
    expected.insert(expected.end(), kept.begin(), kept.end());
    if (c.trailerCopied) {
        // Overwrites the last 769 bytes and adds none, so the file keeps its length. The cut page
        // is shorter than that, with a 128-byte header and one row of at most 12 coded bytes, so
        // the copy covers all of it and reaches back into the old trailer.
        std::copy(front.end() - 769, front.end(), expected.end() - 769);
    }
    EXPECT_EQ(now.size(), expected.size());
    EXPECT_EQ(now, expected);
}

// Two pages, the second of them (in front of any new page) a 1-bit page.
Bytes twoPagesEndingInOneBit() {
    // A 1-bit page has no trailer, so the bytes of a cut page behind it can stay as they were
    // written.
    return DcxFile().page(pcxOf(1)).page(pcxOf(2, 1)).bytes();
}
Bytes threePagesEndingInOneBit() {
    return DcxFile().page(pcxOf(1)).page(pcxOf(2)).page(pcxOf(3, 1)).bytes();
}
Bytes fourBitPcx() {
    return pcxOf(1, 4);
}
// What fourBitPcx must look like after the failed append: the same page, now listed as page 1
// behind a table.
Bytes fourBitPcxAsDcx() {
    return DcxFile().page(fourBitPcx()).bytes();
}
Bytes twoEightBitPages() {
    return dcxOf({1, 2});
}

constexpr int32_t WIDE = 20000; // its lines go out in more than one batch

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveCutShort,
    testing::Values(
        CutCase{"NewFileFirstRow", nullptr, 0, 0, 1, 8, W, H, RowAt::First, nullptr, false},
        CutCase{"NewFileMiddleRow", nullptr, 0, 0, 1, 8, W, H, RowAt::Middle, nullptr, false},
        CutCase{"NewFileLastRow", nullptr, 0, 0, 1, 8, W, H, RowAt::Last, nullptr, false},
        CutCase{"NewFile24BitMiddleRow", nullptr, 0, 0, 1, 24, W, 5, RowAt::Middle, nullptr, false},
        CutCase{"NewFile1BitLastRow", nullptr, 0, 0, 1, 1, 13, 4, RowAt::Last, nullptr, false},
        // Rows 0 and 1 still pending at row 2; at row 3 they are written, row 2 pending.
        CutCase{"NewWideFileMiddleRow", nullptr, 0, 0, 1, 8, WIDE, 4, RowAt::Middle, nullptr,
                false},
        CutCase{"NewWideFileLastRow", nullptr, 0, 0, 1, 8, WIDE, 4, RowAt::Last, nullptr, false},
        CutCase{"AppendFirstRow", twoPagesEndingInOneBit, SAVE_APPEND, 0, 1, 8, W, H, RowAt::First,
                twoPagesEndingInOneBit, false},
        CutCase{"AppendMiddleRow", twoPagesEndingInOneBit, SAVE_APPEND, 0, 1, 8, W, H,
                RowAt::Middle, twoPagesEndingInOneBit, false},
        CutCase{"AppendLastRow", twoPagesEndingInOneBit, SAVE_APPEND, 0, 1, 8, W, H, RowAt::Last,
                twoPagesEndingInOneBit, false},
        CutCase{"InsertFirstRow", twoPagesEndingInOneBit, 0, PAGE_INSERT, 1, 4, W, H, RowAt::First,
                twoPagesEndingInOneBit, false},
        CutCase{"InsertMiddleRow", twoPagesEndingInOneBit, 0, PAGE_INSERT, 1, 4, W, H,
                RowAt::Middle, twoPagesEndingInOneBit, false},
        CutCase{"InsertLastRow", twoPagesEndingInOneBit, 0, PAGE_INSERT, 1, 4, W, H, RowAt::Last,
                twoPagesEndingInOneBit, false},
        CutCase{"ReplaceFirstRow", threePagesEndingInOneBit, 0, PAGE_REPLACE, 2, 24, W, H,
                RowAt::First, threePagesEndingInOneBit, false},
        CutCase{"ReplaceMiddleRow", threePagesEndingInOneBit, 0, PAGE_REPLACE, 2, 24, W, H,
                RowAt::Middle, threePagesEndingInOneBit, false},
        CutCase{"ReplaceLastRow", threePagesEndingInOneBit, 0, PAGE_REPLACE, 2, 24, W, H,
                RowAt::Last, threePagesEndingInOneBit, false},
        // A plain page becomes page 1 of a DCX file behind a table area opened in front of it.
        CutCase{"AppendToPcxLastRow", fourBitPcx, SAVE_APPEND, 0, 1, 8, W, H, RowAt::Last,
                fourBitPcxAsDcx, false},
        CutCase{"AppendAfter8BitPageMiddleRow", twoEightBitPages, SAVE_APPEND, 0, 1, 8, W, H,
                RowAt::Middle, twoEightBitPages, true}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// A write that fails is a write failure wherever it falls in a page written in batches, except
// the last write of a save whose row callback failed: the host hears its own status, and the
// rows written before keep their place.
TEST(SaveFailure, FailedWritesOfABatchedPage) {
    TempDir dir;
    const std::string file = dir.path("w.pcx");
    SaveHost host = SaveHost::picture(8, WIDE, 4, NEW);
    // The value -1 matches no row, so that save runs to its end and every failed write must be
    // reported. With 3 the callback fails at the last row, while row 2 is still waiting to be
    // written.
    for (const int32_t failing : {-1, 3}) {
        host.failRowIndex = failing;
        host.failRowStatus = -77;
        const int64_t writes = callsMade(KERNEL_FAULT_WRITE, [&] { (void)host.save(file, 8); });
        if (failing >= 0) {
            // The header, the batch of rows 0 and 1, and row 2, which was still pending.
            EXPECT_EQ(writes, 3);
        }
        for (int64_t nth = 1; nth <= writes; ++nth) {
            std::filesystem::remove(file);
            kernelInjectFault(KERNEL_FAULT_WRITE, nth);
            const int32_t result = host.save(file, 8);
            kernelInjectFault(KERNEL_FAULT_WRITE, 0);
            // Here the row callback has already failed, and only the final write of the pending
            // row fails after it. The host's own status is the one returned.
            const bool lastOfCut = failing >= 0 && nth == writes;
            EXPECT_EQ(result, lastOfCut ? -77 : ERR_WRITE) << "row " << failing << " write " << nth;
            if (lastOfCut) {
                // Header and rows 0 and 1 were written by the first two writes. Row 2 was in the
                // write that failed and is missing.
                EXPECT_EQ(readFile(file), expectedPage(host, 8, 2));
            }
            EXPECT_EQ(host.finishCalls, 1);
            expectNothingHeld();
        }
    }
}

// ---- A file edited many times --------------------------------------------------------------

TEST(DcxEditing, EveryPageLoadsBackAfterAppendInsertReplaceAndDelete) {
    TempDir dir;
    const std::string file = dir.path("book.dcx");
    // Makes a new host for each page, so no state passes from one edit to the next except through
    // the file. The lambda returns nothing because ASSERT_EQ holds a plain return.
    auto saveSeed = [&](int seed, uint32_t saveFlags, uint32_t optionFlags, int32_t page) {
        SaveHost host = image(seed);
        ASSERT_EQ(host.save(file, 8, saveFlags, optionFlags, page), RESULT_OK);
    };
    auto remove = [&](uint32_t page) {
        DeletePageRequest request{};
        request.fileName = file.c_str();
        request.pageNumber = page;
        ASSERT_EQ(fltDeletePage(&request), RESULT_OK);
    };
    saveSeed(1, 0, 0, 1);            // 1
    saveSeed(2, SAVE_APPEND, 0, 1);  // 1 2
    // Page 3 of a two-page file is one past the end, so the page is appended without the append
    // flag.
    saveSeed(3, 0, 0, 3);            // 1 2 3
    saveSeed(4, 0, PAGE_INSERT, 1);  // 4 1 2 3
    saveSeed(5, 0, PAGE_REPLACE, 3); // 4 1 5 3
    EXPECT_EQ(pagesOf(file), (std::vector<int>{4, 1, 5, 3}));
    remove(2);                                // 4 5 3
    saveSeed(6, 0, PAGE_INSERT, 3);           // 4 5 6 3
    saveSeed(7, 0, PAGE_REPLACE, 1);          // 7 5 6 3
    // LAST_PAGE stands for whichever page is last at the time, here the fourth, which holds seed
    // 3.
    remove(LAST_PAGE);                        // 7 5 6
    // The append flag outweighs PAGE_INSERT at page 1, so seed 8 goes to the end and not to the
    // front.
    saveSeed(8, SAVE_APPEND, PAGE_INSERT, 1); // 7 5 6 8
    EXPECT_EQ(pagesOf(file), (std::vector<int>{7, 5, 6, 8}));
    expectNothingHeld();
}

} // namespace
