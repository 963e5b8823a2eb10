/*
 * Saves a small 8-bit paletted image to a temporary PCX file, loads it back, and checks that
 * pixels, palette and kernel resource counts survive.
 */
#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "tests/fixtures.h"

using namespace fixtures;

TEST(Smoke, EightBitPageRoundTrip) {
    TempDir dir;
    SaveImage image;
    image.width = 5;
    image.height = 3;
    image.preparedBits = 8;
    for (int r = 0; r < 3; ++r) {
        // Five pixels plus one pad byte; 200 exceeds 191, so PCX must run-encode it.
        image.rows.push_back({uint8_t(r), 1, 2, 200, 200, 0});
    }
    for (int i = 0; i < 256; ++i) {
        image.palette.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 0});
    }
    const std::string file = dir.path("a.pcx");
    ASSERT_EQ(savePage(file, image, 8, 0, 0, 1), RESULT_OK);
    LoadResult loaded = loadPage(file, 1, 5, 3, 8, 6);
    ASSERT_EQ(loaded.status, RESULT_OK);
    ASSERT_EQ(loaded.rows.size(), 3u);
    EXPECT_EQ(loaded.rows[1], (Bytes{1, 1, 2, 200, 200, 0}));
    EXPECT_EQ(loaded.bitmap.colorsUsed, 256);
    // Entry 7 was built as 7 and 255 - 7 = 248, so swapped channels would fail here.
    EXPECT_EQ(loaded.bitmap.palette[7].blue, 7);
    EXPECT_EQ(loaded.bitmap.palette[7].green, 248);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}
