// The saver's split of 24-bit rows into plane lines: every level this CPU runs against the
// portable one and the plain loop, at widths around each vector's stride, then whole pages
// through fltSave and back through fltLoad.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Common/Pcx/split.h"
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
    const pcx::SplitRgb portable = pcx::splitRgbFor(VectorLevel::portable);
    for (const pcx::NamedVectorLevel& level : pcx::availableVectorLevels()) {
        SCOPED_TRACE(level.name);
        const pcx::SplitRgb fast = pcx::splitRgbFor(level.level);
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
