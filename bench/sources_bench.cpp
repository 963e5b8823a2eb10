// Reading every image of a source of many, as pcxtool encode reads them through the formats
// table: the images counted, then each streamed a row at a time or read whole, in order. A
// TIFF of 64 x 64 pages (black and white, grey and RGB in turn) and a PNM stream of the same
// pages (P4, P5 and P6), each at two sizes: the time should grow with the count, no faster.
// Beside them, each at two sizes: the pages of a DCX counted when none of its listed pages
// reads, TIFF pages of the kinds that are not plain 8-bit rows read, and pages written to PDF.
// `sources_bench --only NAME` runs one case in a process of its own, for its peak memory.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "bench/bench_support.h"
#include "host/client/describe.h"
#include "host/client/filter.h"
#include "host/formats/formats.h"
#include "host/formats/pdf.h"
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

// A DCX that lists pages pages, none of which is there to read.
std::string makeDamagedDcx(int32_t pages) {
    const std::string path = scratch() + "/damaged-" + std::to_string(pages) + ".dcx";
    std::vector<uint32_t> table(1025, 0);
    table[0] = 0x3ADE68B1;
    for (int32_t k = 0; k < pages; ++k) {
        table[1 + static_cast<size_t>(k)] = 1u << 30;
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(table.data(), sizeof(uint32_t), table.size(), out);
    std::fclose(out);
    return path;
}

void countDamaged(benchmark::State& state, const std::string& path, int32_t pages) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(pcxhost::pageCount(path));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * pages);
}

// The TIFF kinds besides black and white and plain 8-bit grey and RGB: each page side x side,
// one strip of 16 rows after another, written through libtiff here.
struct TiffKind {
    const char* name;
    uint16_t bits, samples, photometric;
};
constexpr TiffKind TIFF_KINDS[] = {
    {"palette8", 8, 1, PHOTOMETRIC_PALETTE},   {"grey4", 4, 1, PHOTOMETRIC_MINISBLACK},
    {"grey16", 16, 1, PHOTOMETRIC_MINISBLACK}, {"rgb16", 16, 3, PHOTOMETRIC_RGB},
    {"rgba8", 8, 4, PHOTOMETRIC_RGB},
};

std::string makeTiffKind(const TiffKind& kind, int32_t side) {
    const std::string path = scratch() + "/" + kind.name + "-" + std::to_string(side) + ".tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(side));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(side));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, kind.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, kind.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, kind.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16u);
    std::vector<uint16_t> map(256);
    if (kind.photometric == PHOTOMETRIC_PALETTE) {
        for (size_t i = 0; i < map.size(); ++i) {
            map[i] = static_cast<uint16_t>(i * 257);
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    if (kind.samples == 4) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    bench::Random random(side);
    std::vector<uint8_t> row((static_cast<size_t>(side) * kind.bits * kind.samples + 7) / 8);
    for (int32_t y = 0; y < side; ++y) {
        for (size_t i = 0; i < row.size(); ++i) {
            // Opaque alpha: a page that encodes without a background.
            row[i] = kind.samples == 4 && i % 4 == 3 ? 255 : static_cast<uint8_t>(random.next());
        }
        TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFClose(tiff);
    return path;
}

// A page of noise written to PDF, into /dev/null: 24-bit (Flate) or black and white (Group 4).
void writePdf(benchmark::State& state, int32_t bits, int32_t side) {
    pcxhost::PageLayout layout;
    layout.width = layout.height = side;
    layout.bits = bits;
    layout.xDpi = layout.yDpi = 300;
    if (bits == 1) {
        layout.palette = {{0, 0, 0}, {255, 255, 255}};
    }
    bench::Random random(side);
    // A band of rows given over and over: the page's memory is the writer's alone.
    std::vector<std::vector<uint8_t>> band;
    for (int i = 0; i < 16; ++i) {
        band.push_back(rowOf(layout, random));
    }
    for (auto _ : state) {
        std::FILE* out = std::fopen("/dev/null", "wb");
        {
            auto sink = pcxhost::pdfSink(out, "page.pdf", {});
            sink->begin(layout);
            for (int32_t y = 0; y < side; ++y) {
                sink->row(band[static_cast<size_t>(y) % band.size()].data());
            }
            sink->end();
        }
        std::fclose(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * side * side);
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

// Each case by name, its file made only when it runs.
using Case = std::function<void(benchmark::State&)>;

std::map<std::string, Case> cases() {
    std::map<std::string, Case> all;
    const auto onFile = [](std::function<std::string()> make, auto run) {
        return [make, run, path = std::make_shared<std::string>()](benchmark::State& state) {
            if (path->empty()) {
                *path = make();
            }
            run(state, *path);
        };
    };
    for (const int32_t pages : {250, 1023}) {
        all["readImages/tiff/" + std::to_string(pages)] =
            onFile([pages] { return makeTiff(pages); }, readAll);
    }
    for (const int32_t images : {100, 400}) {
        all["readImages/pnm/" + std::to_string(images)] =
            onFile([images] { return makePnm(images); }, readAll);
    }
    for (const int32_t pages : {10, 1000}) {
        all["countPages/damaged/" + std::to_string(pages)] =
            onFile([pages] { return makeDamagedDcx(pages); },
                   [pages](benchmark::State& state, const std::string& path) {
                       countDamaged(state, path, pages);
                   });
    }
    for (const TiffKind& kind : TIFF_KINDS) {
        for (const int32_t side : {1024, 4096}) {
            all[std::string("readTiff/") + kind.name + "/" + std::to_string(side)] =
                onFile([&kind, side] { return makeTiffKind(kind, side); },
                       [side](benchmark::State& state, const std::string& path) {
                           readAll(state, path);
                           state.SetItemsProcessed(int64_t(state.iterations()) * side * side);
                       });
        }
    }
    for (const int32_t bits : {1, 24}) {
        for (const int32_t side : {1024, 4096}) {
            all["writePdf/" + std::to_string(bits) + "/" + std::to_string(side)] =
                [bits, side](benchmark::State& state) { writePdf(state, bits, side); };
        }
    }
    return all;
}

} // namespace

int main(int argc, char** argv) {
    pcxhost::openFilter(PCX_FILTER_PATH);
    std::map<std::string, Case> all = cases();
    if (argc >= 3 && std::strcmp(argv[1], "--only") == 0) {
        // One case, for the peak memory of a process that runs nothing else; the arguments
        // after its name go to Google Benchmark.
        const auto found = all.find(argv[2]);
        if (found == all.end()) {
            std::fprintf(stderr, "sources_bench: no case %s\n", argv[2]);
            return 2;
        }
        all = {*found};
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    for (auto& [name, run] : all) {
        benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch());
    return 0;
}
