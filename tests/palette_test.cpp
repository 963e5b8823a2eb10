// Palette rules: the colours a page gives the host, the colour map a saved header carries,
// and the 256-colour trailer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "Common/Pcx/palette.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"

using namespace fixtures;

namespace {

using Colours = std::vector<Rgb>;

// Widened to int, the components compare as a whole and print as numbers; uint8_t values would be
// printed as characters.
std::array<int, 3> rgb(const Rgb& c) {
    return {c.red, c.green, c.blue};
}

// The last level, (count - 1) * step, must stay within 255 or the cast wraps. The ramps used end
// exactly there: grey(4, 85) gives 0, 85, 170, 255, and grey(16, 17) ends at 15 * 17 = 255.
Colours grey(int count, int step) {
    Colours out;
    for (int i = 0; i < count; ++i) {
        const auto level = static_cast<uint8_t>(i * step);
        out.push_back({level, level, level});
    }
    return out;
}

// A trailer whose components all differ, so that a swapped or shifted component shows.
Colours trailerPattern() {
    Colours out;
    for (int i = 0; i < 256; ++i) {
        // Entry 0 is (0, 255, 0x5A) and entry 1 is (1, 254, 0x5B), so no entry matches the grey
        // ramp that replaces an unusable trailer.
        out.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                       static_cast<uint8_t>(i ^ 0x5A)});
    }
    return out;
}

// Sixteen header triples, none of them grey.
Colours headerPattern() {
    Colours out;
    for (int i = 0; i < 16; ++i) {
        // The values run from (5, 200, 100) to (155, 95, 145), so none overflows a byte. None is 1
        // either, which two-colour pages treat specially.
        out.push_back({static_cast<uint8_t>(10 * i + 5), static_cast<uint8_t>(200 - 7 * i),
                       static_cast<uint8_t>(3 * i + 100)});
    }
    return out;
}

// `count` must not exceed the number of colours, as the end iterator is not checked.
Colours first(const Colours& colours, size_t count) {
    return Colours(colours.begin(), colours.begin() + static_cast<long>(count));
}

// The index bits pick the components: 4 is red, 2 is green, 1 is blue, so entry 6 is (255, 255,
// 0). Eight black entries follow because a page of three one-bit planes still has a colour count
// of 16.
const Colours eightColours = {{0, 0, 0},   {0, 0, 255},   {0, 255, 0},   {0, 255, 255},
                              {255, 0, 0}, {255, 0, 255}, {255, 255, 0}, {255, 255, 255},
                              {0, 0, 0},   {0, 0, 0},     {0, 0, 0},     {0, 0, 0},
                              {0, 0, 0},   {0, 0, 0},     {0, 0, 0},     {0, 0, 0}};
const Colours blackWhite = {{0, 0, 0}, {255, 255, 255}};

// What follows the header of the page, and where the caller says the page ends.
enum class Tail {
    None,          // nothing: the page ends after its header
    Trailer,       // a valid trailer of trailerPattern()
    OtherMarker,   // the same trailer behind a marker of 13
    ShortTrailer,  // the marker 12 and only 100 triple bytes before the file ends
    MarkerPastEnd, // the page end lies beyond the file: not even the marker can be read
};

// The size of `expected` must equal the colour count that pageLayout derives from bits and planes;
// the test asserts this before it reads any palette.
struct PaletteCase {
    const char* name;
    uint8_t version;
    uint8_t bits;
    uint8_t planes;
    int16_t paletteInfo;
    Colours colorMap; // header triples from 0
    Tail tail;
    Colours expected; // the colour count's entries; every later entry must stay zero
};

// The page sits behind 40 bytes of something else, as in a DCX file.
constexpr uint32_t PAGE_START = 40;
// Where the file is left before the call: after the header, as the loader leaves it.
constexpr int64_t AFTER_HEADER = PAGE_START + 128;

class ReadPagePalette : public testing::TestWithParam<PaletteCase> {};

TEST_P(ReadPagePalette, GivesTheColoursOfThePage) {
    const PaletteCase& c = GetParam();
    PcxFile page;
    page.version(c.version).bits(c.bits).planes(c.planes).paletteInfo(c.paletteInfo);
    for (size_t i = 0; i < c.colorMap.size(); ++i) {
        page.colour(static_cast<int>(i), c.colorMap[i]);
    }
    page.row(Bytes(2, 0x33));
    if (c.tail == Tail::Trailer || c.tail == Tail::ShortTrailer) {
        page.trailer(trailerPattern());
    } else if (c.tail == Tail::OtherMarker) {
        page.trailer(trailerPattern(), 13);
    }
    Bytes bytes = page.bytes();
    // The filler byte 0x0C is 12, the trailer's own marker, so a read that strays into the filler
    // is not turned away by the marker check.
    bytes.insert(bytes.begin(), PAGE_START, 0x0C);
    // Taken before the file is cut, so that for ShortTrailer the page end minus 769 still falls on
    // the marker and only the triples run out.
    uint32_t end = static_cast<uint32_t>(bytes.size());
    if (c.tail == Tail::ShortTrailer) {
        // A trailer is 1 + 3 * 256 = 769 bytes. Cutting 668 leaves 101: the marker and 100 bytes
        // of triples, that is 33 whole colours and one byte over.
        bytes.resize(bytes.size() - 668);
    } else if (c.tail == Tail::MarkerPastEnd) {
        // The trailer position, page end - 769, now equals the file size, so the seek can succeed
        // while the marker read gets no byte.
        end += 769;
    }
    TempDir dir;
    writeFile(dir.path("p.pcx"), bytes);
    const int64_t handle =
        kernelOpen(dir.path("p.pcx").c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(handle, -1);
    pcx::PcxHeader header;
    // The header is read back from the file rather than built in memory, so the layout and palette
    // calls get what a loader would give them.
    ASSERT_EQ(pcx::readHeaderAt(handle, PAGE_START, &header), RESULT_OK);
    pcx::PageLayout layout;
    ASSERT_EQ(pcx::pageLayout(header, &layout), RESULT_OK);
    const int32_t colours = layout.colours;
    ASSERT_EQ(colours, static_cast<int32_t>(c.expected.size()));
    // A position the rules never seek to, so that an unwanted move shows.
    ASSERT_EQ(kernelSeek(handle, 7, KERNEL_SEEK_START), 7);

    PaletteEntry palette[256] = {};
    EXPECT_EQ(pcx::readPagePalette(handle, header, layout, PAGE_START, end, palette), RESULT_OK);
    // Only a 256-colour page of a version other than 3 moves the file. It must come back to 40 +
    // 128 = 168 even when the trailer proves unusable; in the other cases the position stays at 7.
    const bool readsTrailer = colours == 256 && c.version != 3;
    EXPECT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_CURRENT), readsTrailer ? AFTER_HEADER : 7);
    kernelClose(handle);

    // Runs over all 256 entries, not just the colour count, so a write past the page's colours
    // shows as a nonzero entry.
    for (int i = 0; i < 256; ++i) {
        const Rgb got{palette[i].red, palette[i].green, palette[i].blue};
        const Rgb want = i < colours ? c.expected[static_cast<size_t>(i)] : Rgb{0, 0, 0};
        EXPECT_EQ(rgb(got), rgb(want)) << "entry " << i;
        EXPECT_EQ(palette[i].reserved, 0) << "entry " << i;
    }
}

// The two-colour cases mark the edge of the rule. Components of 10 and 14 differ by 4 and give
// black and white, while 15 against 10 in blue alone differs by 5 and keeps the header's colours.
// Stored 1 and 4 differ by 3, so they count as close, although 1 widened to 255 would not.
INSTANTIATE_TEST_SUITE_P(
    Palette, ReadPagePalette,
    testing::Values(
        // Version 3: grey ramps, whatever the header or the trailer holds.
        PaletteCase{"V3TwoColours", 3, 1, 1, 1, {{9, 99, 199}, {1, 1, 1}}, Tail::None, blackWhite},
        PaletteCase{"V3FourColours", 3, 2, 1, 1, headerPattern(), Tail::None, grey(4, 85)},
        PaletteCase{"V3SixteenColours", 3, 4, 1, 1, headerPattern(), Tail::None, grey(16, 17)},
        PaletteCase{
            "V3TwoFiftySixIgnoresValidTrailer", 3, 8, 1, 1, {}, Tail::Trailer, grey(256, 1)},
        // 256 colours: the trailer 769 bytes before the page end, else a grey ramp.
        PaletteCase{"TrailerColours", 5, 8, 1, 1, {}, Tail::Trailer, trailerPattern()},
        PaletteCase{"TrailerOtherMarkerGivesGrey", 5, 8, 1, 1, {}, Tail::OtherMarker, grey(256, 1)},
        PaletteCase{"TrailerShortGivesGrey", 5, 8, 1, 1, {}, Tail::ShortTrailer, grey(256, 1)},
        PaletteCase{
            "TrailerMarkerUnreadableGivesGrey", 5, 8, 1, 1, {}, Tail::MarkerPastEnd, grey(256, 1)},
        // 16 colours.
        PaletteCase{"OneByThreeV4EightColours", 4, 1, 3, 1, headerPattern(), Tail::None,
                    eightColours},
        PaletteCase{"OneByThreeV5FromHeader", 5, 1, 3, 1, headerPattern(), Tail::None,
                    headerPattern()},
        PaletteCase{"OneByFourV4FromHeader", 4, 1, 4, 1, headerPattern(), Tail::None,
                    headerPattern()},
        PaletteCase{"FourBitsFromHeader", 5, 4, 1, 0, headerPattern(), Tail::None, headerPattern()},
        // 4 colours: only the first four triples.
        PaletteCase{"TwoBitsFromHeader", 5, 2, 1, 0, headerPattern(), Tail::None,
                    first(headerPattern(), 4)},
        PaletteCase{"OneByTwoFromHeader", 5, 1, 2, 0, headerPattern(), Tail::None,
                    first(headerPattern(), 4)},
        // 2 colours: the header's when paletteInfo is 1 or 2 and the triples differ by > 4.
        PaletteCase{"TwoColoursInfo1",
                    5,
                    1,
                    1,
                    1,
                    {{10, 20, 30}, {200, 100, 50}},
                    Tail::None,
                    {{10, 20, 30}, {200, 100, 50}}},
        PaletteCase{"TwoColoursInfo2",
                    5,
                    1,
                    1,
                    2,
                    {{10, 20, 30}, {200, 100, 50}},
                    Tail::None,
                    {{10, 20, 30}, {200, 100, 50}}},
        PaletteCase{"TwoColoursInfo0Default",
                    5,
                    1,
                    1,
                    0,
                    {{10, 20, 30}, {200, 100, 50}},
                    Tail::None,
                    blackWhite},
        PaletteCase{"TwoColoursInfo3Default",
                    5,
                    1,
                    1,
                    3,
                    {{10, 20, 30}, {200, 100, 50}},
                    Tail::None,
                    blackWhite},
        PaletteCase{"TwoColoursWhiteThenBlack",
                    5,
                    1,
                    1,
                    1,
                    {{255, 255, 255}, {0, 0, 0}},
                    Tail::None,
                    {{255, 255, 255}, {0, 0, 0}}},
        PaletteCase{"TwoColoursCloseDefault",
                    5,
                    1,
                    1,
                    1,
                    {{10, 10, 10}, {13, 13, 13}},
                    Tail::None,
                    blackWhite},
        PaletteCase{"TwoColoursDifferBy4Default",
                    5,
                    1,
                    1,
                    1,
                    {{10, 10, 10}, {14, 14, 14}},
                    Tail::None,
                    blackWhite},
        PaletteCase{"TwoColoursDifferBy5InBlue",
                    5,
                    1,
                    1,
                    1,
                    {{10, 10, 15}, {10, 10, 10}},
                    Tail::None,
                    {{10, 10, 15}, {10, 10, 10}}},
        PaletteCase{"TwoColoursOneMeansFull",
                    5,
                    1,
                    1,
                    1,
                    {{1, 1, 1}, {200, 200, 200}},
                    Tail::None,
                    {{255, 255, 255}, {200, 200, 200}}},
        PaletteCase{"TwoColoursOneMeansFullPerComponent",
                    5,
                    1,
                    1,
                    2,
                    {{1, 50, 0}, {0, 1, 90}},
                    Tail::None,
                    {{255, 50, 0}, {0, 255, 90}}},
        // The difference is judged on the bytes as stored, before 1 is widened.
        PaletteCase{"TwoColoursOnesCloseDefault",
                    5,
                    1,
                    1,
                    1,
                    {{1, 1, 1}, {4, 4, 4}},
                    Tail::None,
                    blackWhite},
        // No colours: nothing set, and no trailer looked for.
        PaletteCase{"TwentyFourBitsNone", 5, 8, 3, 1, headerPattern(), Tail::Trailer, {}},
        PaletteCase{"ProductSixNone", 5, 6, 1, 1, headerPattern(), Tail::None, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameters are the case name, the page end handed to readPagePalette, and which of its seeks
// is to fail, with 0 for none.
class TrailerSeek : public testing::TestWithParam<std::tuple<const char*, uint32_t, int64_t>> {};

// The trailer position is page end - 769; a page ending before 769 cannot have one, and a
// failed seek leaves the palette untouched.
TEST_P(TrailerSeek, FailsWithErrSeek) {
    const auto& [name, end, seekFault] = GetParam();
    TempDir dir;
    // The page starts at 0 and its trailer follows the 128-byte header, so 128 + 769 is a page end
    // whose trailer position is valid. That case can fail only through the injected fault.
    writeFile(dir.path("p.pcx"), PcxFile().bits(8).trailer(trailerPattern()).bytes());
    const int64_t handle =
        kernelOpen(dir.path("p.pcx").c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    pcx::PcxHeader header;
    ASSERT_EQ(pcx::readHeaderAt(handle, 0, &header), RESULT_OK);
    pcx::PageLayout layout;
    ASSERT_EQ(pcx::pageLayout(header, &layout), RESULT_OK);
    PaletteEntry palette[256] = {};
    // Set after the header has been read, so that the count covers the seeks of readPagePalette
    // alone. In the cases with 0 the error has to come from the page end itself: 768 - 769 is -1,
    // before the start of the file.
    kernelInjectFault(KERNEL_FAULT_SEEK, seekFault);
    EXPECT_EQ(pcx::readPagePalette(handle, header, layout, 0, end, palette), ERR_SEEK);
    // Clears the setting so that it cannot reach a later test, even if the call returned before
    // its first seek.
    kernelInjectFault(KERNEL_FAULT_SEEK, 0);
    kernelClose(handle);
    const PaletteEntry zero[256] = {};
    // Compares every byte, the reserved ones included. A grey ramp would fail here: an unusable
    // trailer falls back to grey, a failed seek does not.
    EXPECT_EQ(std::memcmp(palette, zero, sizeof(palette)), 0);
}

INSTANTIATE_TEST_SUITE_P(Palette, TrailerSeek,
                         testing::Values(std::make_tuple("PageEndsAt768", 768u, int64_t{0}),
                                         std::make_tuple("PageEndsAt0", 0u, int64_t{0}),
                                         std::make_tuple("SeekFails", 128u + 769, int64_t{1})),
                         [](const auto& info) { return std::string(std::get<0>(info.param)); });

// ---- save side -------------------------------------------------------------------------

PaletteBlock blockOf(const Colours& colours) {
    PaletteBlock block{};
    std::memset(block.reserved, 0xEE, sizeof(block.reserved));
    for (size_t i = 0; i < colours.size(); ++i) {
        block.entries[i] = {colours[i].blue, colours[i].green, colours[i].red, 0x77};
    }
    return block;
}

// `preparedBits` and `targetBits` are passed on as the depths before and after conversion;
// together they decide how many triples are written and where they come from.
struct ColorMapCase {
    const char* name;
    int32_t preparedBits;
    int32_t targetBits;
    Colours palette;
    Colours expected; // header triples from 0; the rest of the 48 bytes must be 0
    int32_t invert;
};

class FillColorMap : public testing::TestWithParam<ColorMapCase> {};

TEST_P(FillColorMap, WritesTheHeaderTriples) {
    const ColorMapCase& c = GetParam();
    const PaletteBlock block = blockOf(c.palette);
    // Zeroed first, so every byte that fillColorMap leaves alone reads as 0 in both comparisons
    // below.
    pcx::PcxHeader header{};
    int32_t invert = 0;
    pcx::fillColorMap(header, c.preparedBits, c.targetBits, &block, &invert);
    // The map holds 16 triples of 3 bytes. Starting from zeros makes each triple that a case does
    // not list an expected 0.
    Bytes expected(48, 0);
    for (size_t i = 0; i < c.expected.size(); ++i) {
        // The header stores red first, the reverse of the block's entries, so a plain copy of an
        // entry would fail here.
        expected[3 * i] = c.expected[i].red;
        expected[3 * i + 1] = c.expected[i].green;
        expected[3 * i + 2] = c.expected[i].blue;
    }
    EXPECT_EQ(Bytes(header.colorMap, header.colorMap + 48), expected);
    EXPECT_EQ(invert, c.invert);
    // Nothing outside the colour map is touched.
    pcx::PcxHeader clean{};
    // With the map copied over, the two headers can differ only in a byte outside it that the call
    // changed.
    std::memcpy(clean.colorMap, header.colorMap, 48);
    EXPECT_EQ(std::memcmp(&clean, &header, sizeof(header)), 0);
}

// Only exact white followed by exact black is swapped, and then `invert` becomes 1; 254 in one
// component is enough to keep the order. Going to four bits, one-bit input gives two triples,
// eight-bit input gives the grey ramp whatever its palette, and 4 or 24 bits take sixteen palette
// entries. Targets of 8 and 24 bits leave the map at zero.
INSTANTIATE_TEST_SUITE_P(
    Palette, FillColorMap,
    testing::Values(
        ColorMapCase{
            "OneBitBlackWhiteKept", 1, 1, {{0, 0, 0}, {255, 255, 255}, {9, 9, 9}}, blackWhite, 0},
        ColorMapCase{"OneBitWhiteBlackSwappedAndInverted",
                     1,
                     1,
                     {{255, 255, 255}, {0, 0, 0}},
                     blackWhite,
                     1},
        ColorMapCase{"OneBitNearWhiteKept",
                     1,
                     1,
                     {{254, 255, 255}, {0, 0, 0}},
                     {{254, 255, 255}, {0, 0, 0}},
                     0},
        ColorMapCase{"OneBitWhiteNearBlackKept",
                     1,
                     1,
                     {{255, 255, 255}, {0, 0, 1}},
                     {{255, 255, 255}, {0, 0, 1}},
                     0},
        ColorMapCase{"OneBitFromEightBitsTwoTriples", 8, 1, headerPattern(),
                     first(headerPattern(), 2), 0},
        ColorMapCase{"FourBitsFromOneBitTwoTriples", 1, 4, headerPattern(),
                     first(headerPattern(), 2), 0},
        ColorMapCase{"FourBitsFromEightBitsGrey", 8, 4, headerPattern(), grey(16, 17), 0},
        ColorMapCase{"FourBitsFromPalette", 4, 4, headerPattern(), headerPattern(), 0},
        ColorMapCase{"FourBitsFromTwentyFourPalette", 24, 4, headerPattern(), headerPattern(), 0},
        ColorMapCase{"EightBitsNone", 8, 8, headerPattern(), {}, 0},
        ColorMapCase{"TwentyFourBitsNone", 24, 24, headerPattern(), {}, 0},
        ColorMapCase{"TwentyFourFromEightNone", 8, 24, headerPattern(), {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Palette, TrailerIsMarkerThenRedGreenBlueTriples) {
    TempDir dir;
    const std::string path = dir.path("t.bin");
    const PaletteBlock block = blockOf(trailerPattern());
    // The file must be new and empty, as the whole of it is compared below. TempDir gives each
    // test its own folder.
    const int64_t handle = kernelOpen(path.c_str(), KERNEL_OPEN_READWRITE | KERNEL_OPEN_CREATE,
                                      KERNEL_PERMISSION_WRITE);
    ASSERT_EQ(pcx::writeTrailerPalette(handle, &block), RESULT_OK);
    kernelClose(handle);
    const Bytes expected = PcxFile().trailer(trailerPattern()).bytes();
    // The reference file has a page header in front, so only its last 769 bytes, marker and
    // triples, are compared.
    EXPECT_EQ(readFile(path), Bytes(expected.end() - 769, expected.end()));
}

// The parameters are the case name, which write is to fail, and how many bytes the file then
// holds.
class TrailerWrite : public testing::TestWithParam<std::tuple<const char*, int64_t, size_t>> {};

TEST_P(TrailerWrite, ShortWriteGivesErrWrite) {
    const auto& [name, nth, keptBytes] = GetParam();
    TempDir dir;
    const std::string path = dir.path("t.bin");
    const PaletteBlock block = blockOf(trailerPattern());
    const int64_t handle = kernelOpen(path.c_str(), KERNEL_OPEN_READWRITE | KERNEL_OPEN_CREATE,
                                      KERNEL_PERMISSION_WRITE);
    // The trailer goes out in two writes. If the first fails the file stays empty; if the second
    // fails just the marker byte is left.
    kernelInjectFault(KERNEL_FAULT_WRITE, nth);
    EXPECT_EQ(pcx::writeTrailerPalette(handle, &block), ERR_WRITE);
    kernelInjectFault(KERNEL_FAULT_WRITE, 0);
    kernelClose(handle);
    // The marker is not taken back after a failure, so a caller that gets ERR_WRITE may be left
    // with a partial trailer.
    EXPECT_EQ(readFile(path).size(), keptBytes);
}

INSTANTIATE_TEST_SUITE_P(Palette, TrailerWrite,
                         testing::Values(std::make_tuple("Marker", int64_t{1}, size_t{0}),
                                         std::make_tuple("Triples", int64_t{2}, size_t{1})),
                         [](const auto& info) { return std::string(std::get<0>(info.param)); });

} // namespace
