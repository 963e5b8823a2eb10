// The filter keeps no state between calls, so hosts may load, describe and save different
// files from many threads at once: every thread must get exactly the bytes one thread gets.
// The ThreadSanitizer build (make tsan) runs this test for data races.
#include <gtest/gtest.h>

#include <thread>

#include "interface/exports.h"
#include "kernel/kernel.h"
#include "tests/describe_page.h"
#include "tests/fixtures.h"

using namespace fixtures;

namespace {

constexpr int THREADS = 8;
constexpr int ROUNDS = 12;

SaveImage imageFor(int seed) {
    SaveImage image;
    image.width = 9 + seed;
    image.height = 5;
    image.sourceBits = 8;
    image.preparedBits = 8;
    for (int r = 0; r < image.height; ++r) {
        Bytes row(static_cast<size_t>(image.width));
        for (size_t j = 0; j < row.size(); ++j) {
            row[j] = static_cast<uint8_t>(seed * 17 + r * 5 + (j / 3) * 40);
        }
        image.rows.push_back(row);
    }
    for (int i = 0; i < 256; ++i) {
        image.palette.push_back({uint8_t(i), uint8_t(seed), uint8_t(255 - i), 0});
    }
    return image;
}

// What one worker makes of its own files: the bytes it saved, the rows it loaded back and
// the description it got.
struct Work {
    Bytes saved;
    Bytes edited;
    std::vector<Bytes> rows;
    int32_t width = 0;
    int32_t pages = 0;
    int32_t failures = 0;
};

Work run(const TempDir& dir, int worker) {
    Work work;
    const std::string single = dir.path("single-" + std::to_string(worker) + ".pcx");
    const std::string multi = dir.path("multi-" + std::to_string(worker) + ".dcx");
    const SaveImage image = imageFor(worker);
    for (int round = 0; round < ROUNDS; ++round) {
        std::filesystem::remove(multi);
        work.failures += savePage(single, image, 8, 0, 0, 1) != RESULT_OK;
        work.failures += savePage(multi, image, 8, SAVE_APPEND, 0, 1) != RESULT_OK;
        work.failures += savePage(multi, imageFor(worker + 1), 8, SAVE_APPEND, 0, 1) != RESULT_OK;
        work.failures += savePage(multi, image, 4, 0, PAGE_INSERT, 1) != RESULT_OK;

        FileInfo info{};
        work.failures += hostcall::describePage(multi, 2, info).status != RESULT_OK;
        work.width = info.width;
        work.pages = info.totalPages;

        const LoadResult loaded = loadPage(multi, 3, image.width + 1, 5, 8, image.width + 1, 7);
        work.failures += loaded.status != RESULT_OK;
        work.rows = loaded.rows;
        work.saved = readFile(single);
        work.edited = readFile(multi);
    }
    return work;
}

} // namespace

TEST(Concurrency, EightThreadsGiveTheBytesOfOne) {
    TempDir alone;
    std::vector<Work> expected;
    for (int worker = 0; worker < THREADS; ++worker) {
        expected.push_back(run(alone, worker));
        ASSERT_EQ(expected.back().failures, 0);
    }

    TempDir shared;
    std::vector<Work> results(THREADS);
    std::vector<std::thread> threads;
    for (int worker = 0; worker < THREADS; ++worker) {
        threads.emplace_back([&, worker] { results[size_t(worker)] = run(shared, worker); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int worker = 0; worker < THREADS; ++worker) {
        SCOPED_TRACE(worker);
        const Work& got = results[size_t(worker)];
        const Work& want = expected[size_t(worker)];
        EXPECT_EQ(got.failures, 0);
        EXPECT_EQ(got.saved, want.saved);
        EXPECT_EQ(got.edited, want.edited);
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.pages, 3);
    }
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}
