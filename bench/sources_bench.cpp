// Reading every image of a source of many, as pcxtool encode reads them through the formats
// table: the images counted, then each streamed a row at a time or read whole, in order. A
// TIFF of 64 x 64 pages (black and white, grey and RGB in turn) and a PNM stream of the same
// pages (P4, P5 and P6), each at two sizes: the time should grow with the count, no faster.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench/bench_support.h"
#include "host/formats/formats.h"
#include "host/formats/tiff.h"

namespace {

constexpr int32_t SIDE = 64;

std::string& scratch() {
    static std::string folder = bench::scratchFolder();
    return folder;
}

// Page k's layout and rows as the sinks take them: 1 bit (1 is white), 8-bit grey, 24-bit RGB.
pcxhost::PageLayout layoutOf(int32_t k) {
    pcxhost::PageLayout layout;
    layout.width = SIDE;
    layout.height = SIDE;
    layout.bits = k % 3 == 0 ? 1 : k % 3 == 1 ? 8 : 24;
    layout.xDpi = layout.yDpi = 72;
    if (layout.bits == 1) {
        layout.palette = {{0, 0, 0}, {255, 255, 255}};
    } else if (layout.bits == 8) {
        for (int i = 0; i < 256; ++i) {
            const auto level = static_cast<uint8_t>(i);
            layout.palette.push_back({level, level, level});
        }
    }
    return layout;
}

std::vector<uint8_t> rowOf(const pcxhost::PageLayout& layout, bench::Random& random) {
    std::vector<uint8_t> row((static_cast<size_t>(layout.width) * layout.bits + 7) / 8);
    for (uint8_t& byte : row) {
        byte = static_cast<uint8_t>(random.next());
    }
    return row;
}

std::string makeTiff(int32_t pages) {
    const std::string path = scratch() + "/pages-" + std::to_string(pages) + ".tif";
    // libtiff reads back what it wrote to link each page's directory to the next.
    std::FILE* out = std::fopen(path.c_str(), "w+b");
    bench::Random random(pages);
    {
        auto sink = pcxhost::tiffSink(out, path, {});
        for (int32_t k = 0; k < pages; ++k) {
            const pcxhost::PageLayout layout = layoutOf(k);
            sink->begin(layout);
            for (int32_t y = 0; y < layout.height; ++y) {
                sink->row(rowOf(layout, random).data());
            }
        }
        sink->end();
    }
    std::fclose(out);
    return path;
}

std::string makePnm(int32_t images) {
    const std::string path = scratch() + "/images-" + std::to_string(images) + ".pnm";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    bench::Random random(images);
    for (int32_t k = 0; k < images; ++k) {
        const pcxhost::PageLayout layout = layoutOf(k);
        const char type = layout.bits == 1 ? '4' : layout.bits == 8 ? '5' : '6';
        std::fprintf(out, "P%c\n%d %d\n%s", type, SIDE, SIDE, type == '4' ? "" : "255\n");
        for (int32_t y = 0; y < layout.height; ++y) {
            const std::vector<uint8_t> row = rowOf(layout, random);
            std::fwrite(row.data(), 1, row.size(), out);
        }
    }
    std::fclose(out);
    return path;
}

void readAll(benchmark::State& state, const std::string& path) {
    int32_t count = 0;
    for (auto _ : state) {
        count = pcxhost::openImages(path)->count();
        const std::unique_ptr<pcxhost::ImageReader> images = pcxhost::openImages(path);
        uint8_t last = 0;
        for (int32_t k = 0; k < count; ++k) {
            if (const std::optional<pcxhost::SourceLayout> layout = images->stream()) {
                const std::unique_ptr<pcxhost::ImageSource> rows = layout->open(*layout);
                for (int32_t y = 0; y < layout->height; ++y) {
                    last ^= rows->row(y)[0];
                }
                images->skip();
            } else {
                last ^= images->next().pixels.back();
            }
        }
        benchmark::DoNotOptimize(last);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}

} // namespace

int main(int argc, char** argv) {
    for (const int32_t pages : {250, 1023}) {
        benchmark::RegisterBenchmark(("readImages/tiff/" + std::to_string(pages)).c_str(), readAll,
                                     makeTiff(pages))
            ->Unit(benchmark::kMillisecond);
    }
    for (const int32_t images : {100, 400}) {
        benchmark::RegisterBenchmark(("readImages/pnm/" + std::to_string(images)).c_str(), readAll,
                                     makePnm(images))
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch());
    return 0;
}
