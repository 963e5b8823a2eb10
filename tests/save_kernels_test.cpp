// The saver's kernels, the split of 24-bit rows into plane lines and the run-length coder:
// every level this CPU runs against the portable one and the plain loops, at widths around each
// vector's stride, then whole pages through fltSave and back through fltLoad.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Common/Pcx/savekernels.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"
#include "tests/reference_codec.h"
#include "tests/save_host.h"

namespace {

using fixtures::Bytes;
using pcx::VectorLevel;

// Odd widths, widths one off a multiple of 8, 16 (SSSE3) and 32 (AVX2), and wide rows whose
// tails take every path the vector loops leave.
constexpr int32_t WIDTHS[] = {0,  1,  2,  3,  5,  7,  8,  9,  15, 16, 17, 23, 24,  31,
                              32, 33, 47, 48, 49, 63, 64, 65, 79, 95, 96, 97, 255, 1001};

// Three plane lines, each followed by guard bytes the split must leave alone.
constexpr size_t GUARD = 40;
struct Planes {
    explicit Planes(int32_t n) : n_(static_cast<size_t>(n)), bytes(3 * (n_ + GUARD), 0xA5) {}
    uint8_t* plane(int c) { return bytes.data() + static_cast<size_t>(c) * (n_ + GUARD); }
    size_t n_;
    Bytes bytes;
};

void splitWith(pcx::SplitRgb split, const uint8_t* row, int32_t n, Planes& out) {
    split(row, out.plane(0), out.plane(1), out.plane(2), n);
}

// The row ends where its allocation does, at each of a few alignments, so that a read past it
// is one past the heap block (the sanitizer build stops there).
TEST(SplitRgb, EveryLevelGivesThePortableAndPlainPlanesAndTouchesNothingElse) {
    std::mt19937 rng(23);
    const pcx::SplitRgb portable = pcx::saveKernelsFor(VectorLevel::portable).splitRgb;
    for (const pcx::NamedVectorLevel& level : pcx::availableVectorLevels()) {
        SCOPED_TRACE(level.name);
        const pcx::SplitRgb fast = pcx::saveKernelsFor(level.level).splitRgb;
        for (const int32_t n : WIDTHS) {
            for (const size_t shift : {0u, 1u, 5u}) {
                Bytes row(shift + 3 * static_cast<size_t>(n));
                for (uint8_t& b : row) {
                    b = static_cast<uint8_t>(rng());
                }
                const uint8_t* pixels = row.data() + shift;
                Planes plain(n), want(n), got(n);
                for (int c = 0; c < 3; ++c) {
                    reference::splitPlane(pixels, c, plain.plane(c), n);
                }
                splitWith(portable, pixels, n, want);
                splitWith(fast, pixels, n, got);
                ASSERT_EQ(want.bytes, plain.bytes) << "portable, width " << n << " shift " << shift;
                ASSERT_EQ(got.bytes, want.bytes) << "width " << n << " shift " << shift;
            }
        }
    }
}

// Line lengths on both sides of the coder's 16-byte stretches and 64-byte words, and of the
// 17 bytes a stretch reads; odd ones are coded with their padding byte.
constexpr int32_t LENGTHS[] = {1,   2,   3,   15,  16,  17,  18,  31,   32,   33,  47,
                               48,  49,  63,  64,  65,  66,  79,  80,   81,   82,  127,
                               128, 129, 130, 193, 255, 256, 257, 1000, 4095, 4096};

struct LineKind {
    const char* name;
    std::function<uint8_t(std::mt19937&, size_t)> byte; // byte i of a line
};

// Runs of every length from 1 to 70 in turn, so that runs begin at every distance before a
// stretch or word and end on both sides of 63.
uint8_t growingRuns(size_t i) {
    size_t run = 1;
    size_t at = 0;
    while (at + run <= i) {
        at += run;
        run = run % 70 + 1;
    }
    return static_cast<uint8_t>(0xB8 + run % 16);
}

// Runs of 60 to 70 bytes, each after a stretch of 13 to 29 noise bytes, so that long runs end
// at every place of a stretch in words that hold many other runs.
uint8_t longRunsAmongNoise(size_t i) {
    static const Bytes pattern = [] {
        std::mt19937 rng(31);
        Bytes bytes;
        for (size_t k = 0; bytes.size() < 8192; ++k) {
            for (size_t n = 13 + k % 17; n > 0; --n) {
                bytes.push_back(static_cast<uint8_t>(rng()));
            }
            bytes.insert(bytes.end(), 60 + k % 11, static_cast<uint8_t>(0xC0 + k % 64));
        }
        return bytes;
    }();
    return pattern[i % pattern.size()];
}

const LineKind LINE_KINDS[] = {
    {"noise", [](std::mt19937& rng, size_t) { return static_cast<uint8_t>(rng()); }},
    {"short runs",
     [](std::mt19937& rng, size_t) { return static_cast<uint8_t>(rng() % 3 * 0x61); }},
    {"high singles and pairs",
     [](std::mt19937& rng, size_t) { return static_cast<uint8_t>(0xBE + rng() % 4); }},
    {"growing runs", [](std::mt19937&, size_t i) { return growingRuns(i); }},
    {"long runs among noise", [](std::mt19937&, size_t i) { return longRunsAmongNoise(i); }},
    {"one value", [](std::mt19937&, size_t) { return uint8_t{0xC0}; }},
    {"alternating", [](std::mt19937&, size_t i) { return static_cast<uint8_t>(i % 2 ? 0xFF : 7); }},
};

// The line's even bytes end where their allocation does and the output has exactly the twice
// as many the contract promises, so that the sanitizer build stops at a byte read or written
// past either; the bytes past the coded ones are not compared.
TEST(SaveEncode, EveryLevelCodesThePlainBytesWithinItsBuffers) {
    std::mt19937 rng(29);
    for (const LineKind& kind : LINE_KINDS) {
        SCOPED_TRACE(kind.name);
        for (const int32_t length : LENGTHS) {
            const auto even = static_cast<size_t>(length + (length & 1));
            Bytes line(even, 0);
            for (size_t i = 0; i < static_cast<size_t>(length); ++i) {
                line[i] = kind.byte(rng, i);
            }
            Bytes plain(2 * even);
            const int64_t want = reference::encodeLine(line.data(), plain.data(), length);
            plain.resize(static_cast<size_t>(want));
            for (const pcx::NamedVectorLevel& level : pcx::availableVectorLevels()) {
                Bytes coded(2 * even);
                const int64_t got =
                    pcx::saveKernelsFor(level.level).encodeLine(line.data(), coded.data(), length);
                ASSERT_EQ(got, want) << level.name << ", length " << length;
                coded.resize(static_cast<size_t>(got));
                ASSERT_EQ(coded, plain) << level.name << ", length " << length;
            }
        }
    }
}

TEST(SaveEncode, NothingIsCodedFromALengthOfZeroOrLess) {
    uint8_t out[4] = {1, 2, 3, 4};
    for (const pcx::NamedVectorLevel& level : pcx::availableVectorLevels()) {
        for (const int32_t length : {0, -1}) {
            EXPECT_EQ(pcx::saveKernelsFor(level.level).encodeLine(nullptr, out, length), 0)
                << level.name;
        }
    }
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
}

// Pages saved at 24 bits from a row buffer of exactly 3 x width bytes, then from one with 0xFF
// after each row: each plane line of an odd width ends in a padding byte of 0, and the page
// loads back as it was.
TEST(SplitInTheFilter, PagesOfEveryWidthSaveThePlainLinesAndLoadBack) {
    fixtures::TempDir dir;
    const std::string file = dir.path("split.pcx");
    for (const int32_t width : WIDTHS) {
        if (width == 0) {
            continue; // no rows to load back; the saver's own tests cover it
        }
        savehost::SaveHost host = savehost::SaveHost::picture(24, width, 3, width);
        host.padding = 0xFF;
        Bytes expected;
        for (const Bytes& row : host.rows) {
            for (int c = 0; c < 3; ++c) {
                Bytes plane(static_cast<size_t>(width + (width & 1)), 0);
                reference::splitPlane(row.data(), c, plane.data(), width);
                const Bytes coded = fixtures::encodePlain(plane);
                expected.insert(expected.end(), coded.begin(), coded.end());
            }
        }
        for (const int32_t spare : {0, 8}) {
            host.rowBufferSpare = spare;
            ASSERT_EQ(host.save(file, 24), RESULT_OK) << "width " << width;
            const Bytes saved = fixtures::readFile(file);
            ASSERT_EQ(Bytes(saved.begin() + 128, saved.end()), expected)
                << "width " << width << " spare " << spare;
        }
        const fixtures::LoadResult loaded = fixtures::loadPage(file, 1, width, 3, 24, 3 * width);
        ASSERT_EQ(loaded.status, RESULT_OK) << "width " << width;
        ASSERT_EQ(loaded.rows, host.rows) << "width " << width;
    }
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

} // namespace
