// Reading PNG a row at a time, as pcxtool's encode does: libpng against libspng, on 4096 x 4096
// pages written by libpng at its defaults (zlib level 6, a filter chosen per row). Both read
// each row in the file's own format (packed bits, palette indexes, grey or RGB bytes), and
// each benchmark first checks that it reads back the page it was given.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <png.h>
#include <spng.h>

#include "bench/bench_support.h"

namespace {

// Times two PNG readers on the same generated pages. A page is built in memory, written once to a
// scratch file through libpng, then read back row by row, either by libpng or by libspng. Pages
// and file paths are cached by name, so both readers of a name share one page and one file. The
// readers take a callback for the rows, which lets the same code serve the untimed comparison and
// the timed loop. The scratch folder has to outlive the runs, so main removes it last.
constexpr int32_t SIDE = 4096;

std::string& scratch() {
    static std::string folder = bench::scratchFolder();
    return folder;
}

// The page and what PNG stores for it: 24-bit RGB, 8-bit grey, 1-bit grey (1 is white in both),
// and palette-8, the light-noise photo on a 6 x 6 x 6 colour cube.
struct PngPage {
    bench::Page page;
    // Has to agree with page.bits and palette, since writePng passes all three to libpng as they
    // are.
    int colourType = PNG_COLOR_TYPE_RGB;
    std::vector<png_color> palette;
};

PngPage makePngPage(const std::string& name) {
    PngPage made;
    if (name != "palette-8") {
        made.page = bench::makePage(name, SIDE, SIDE);
        made.colourType = made.page.bits == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        return made;
    }
    const bench::Page photo = bench::makePage("photo-24", SIDE, SIDE);
    // The copy brings the photo's width and height along; name, depth, row length and rows are
    // then replaced. The photo itself stays untouched as the source of the colours.
    made.page = photo;
    made.page.name = name;
    made.page.bits = 8;
    made.page.bytesPerLine = SIDE;
    made.page.rows.resize(size_t(SIDE) * SIDE);
    for (size_t i = 0; i < made.page.rows.size(); ++i) {
        const uint8_t* rgb = photo.rows.data() + 3 * i;
        // Each channel is scaled to 0..5 and the three become base-6 digits, red highest. For
        // example (128, 0, 255) gives 3, 0, 5 and so 3 * 36 + 0 * 6 + 5 = 113; white gives 215,
        // the last entry.
        made.page.rows[i] =
            uint8_t((rgb[0] * 6 / 256) * 36 + (rgb[1] * 6 / 256) * 6 + rgb[2] * 6 / 256);
    }
    made.colourType = PNG_COLOR_TYPE_PALETTE;
    // Entries follow the index formula above, with steps of 51 so that 5 becomes 255. Index 113
    // comes back as (153, 0, 255).
    for (int i = 0; i < 216; ++i) {
        made.palette.push_back(
            {uint8_t(i / 36 * 51), uint8_t(i / 6 % 6 * 51), uint8_t(i % 6 * 51)});
    }
    return made;
}

bool writePng(const PngPage& made, const std::string& file) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool good = false;
    // An error inside libpng jumps back here with a nonzero value, which skips the block and
    // leaves good false, so the cleanup below still runs.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, out);
        const bench::Page& page = made.page;
        png_set_IHDR(png, info, png_uint_32(page.width), png_uint_32(page.height),
                     page.bits == 1 ? 1 : 8, made.colourType, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (!made.palette.empty()) {
            // Must come before png_write_info, which writes the palette ahead of the image data.
            png_set_PLTE(png, info, made.palette.data(), int(made.palette.size()));
        }
        png_write_info(png, info);
        for (int32_t y = 0; y < page.height; ++y) {
            png_write_row(png, page.row(y));
        }
        png_write_end(png, info);
        good = true;
    }
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at fclose, so its result counts towards success too.
    return std::fclose(out) == 0 && good;
}

const PngPage& pngPage(const std::string& name) {
    static std::map<std::string, std::unique_ptr<PngPage>> pages;
    // A map never moves its elements, so references handed out earlier stay valid as pages are
    // added.
    auto& slot = pages[name];
    if (!slot) {
        slot = std::make_unique<PngPage>(makePngPage(name));
    }
    return *slot;
}

const std::string& pngFile(const std::string& name) {
    static std::map<std::string, std::string> files;
    std::string& file = files[name];
    if (file.empty()) {
        file = scratch() + "/" + name + ".png";
        if (!writePng(pngPage(name), file)) {
            // An empty path tells readBench that writing failed, and makes a later call try again.
            file.clear();
        }
    }
    return file;
}

// Every row of the file, each handed to check (row index, bytes); false when the read failed.
template <typename Check> bool readLibpng(const std::string& file, size_t rowBytes, Check check) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    std::vector<uint8_t> row(rowBytes);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool good = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, in);
        png_read_info(png, info);
        const png_uint_32 height = png_get_image_height(png, info);
        // png_read_row fills a whole row without knowing the buffer's size, so a file with another
        // row length must be turned away before the loop.
        if (png_get_rowbytes(png, info) == rowBytes) {
            for (png_uint_32 y = 0; y < height; ++y) {
                png_read_row(png, row.data(), nullptr);
                check(int32_t(y), row.data());
            }
            png_read_end(png, info);
            good = true;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(in);
    return good;
}

template <typename Check> bool readSpng(const std::string& file, size_t rowBytes, Check check) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    std::vector<uint8_t> row(rowBytes);
    spng_ctx* ctx = spng_ctx_new(0);
    // The order matters: each step runs only if the one before succeeded. The null buffer with the
    // progressive flag only prepares decoding; the rows come from spng_decode_row.
    bool good = ctx != nullptr && spng_set_png_file(ctx, in) == 0 &&
                spng_set_image_limits(ctx, 32768, 32768) == 0 &&
                spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) == 0;
    spng_ihdr ihdr{};
    good = good && spng_get_ihdr(ctx, &ihdr) == 0;
    for (uint32_t y = 0; good && y < ihdr.height; ++y) {
        const int status = spng_decode_row(ctx, row.data(), row.size());
        // libspng reports the last row with SPNG_EOI instead of 0. With 4096 rows that is accepted
        // at y = 4095, while at any earlier row it means failure.
        good = status == 0 || (status == SPNG_EOI && y + 1 == ihdr.height);
        if (good) {
            check(int32_t(y), row.data());
        }
    }
    spng_ctx_free(ctx);
    std::fclose(in);
    return good;
}

template <bool Spng> void readBench(benchmark::State& s, std::string name) {
    const PngPage& made = pngPage(name);
    const std::string& file = pngFile(name);
    const bench::Page& page = made.page;
    const auto rowBytes = size_t(page.bytesPerLine);
    const auto read = [&](auto check) {
        return Spng ? readSpng(file, rowBytes, check) : readLibpng(file, rowBytes, check);
    };
    bool same = true;
    // This untimed pass compares every row with the page in memory, so a reader that fails or
    // returns wrong bytes gets no timing.
    if (file.empty() || !read([&](int32_t y, const uint8_t* row) {
            same = same && std::memcmp(row, page.row(y), rowBytes) == 0;
        })) {
        s.SkipWithError("the PNG did not read");
        return;
    }
    if (!same) {
        s.SkipWithError("the PNG read back other rows than were written");
        return;
    }
    for (auto _ : s) {
        uint8_t last = 0;
        // Folding in one byte per row keeps the result in use at almost no cost. Opening the file
        // and setting up the decoder are part of the measured time.
        read([&](int32_t, const uint8_t* row) { last ^= row[rowBytes - 1]; });
        benchmark::DoNotOptimize(last);
    }
    // Counts decoded bytes, not the compressed file: 4096 * 4096 = 16777216 per iteration for
    // palette-8.
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(page.rows.size()));
}

} // namespace

int main(int argc, char** argv) {
    for (const char* name : {"photo-24", "palette-8", "photo-smooth-8", "letter-1"}) {
        benchmark::RegisterBenchmark((std::string("pngRead/libpng/") + name).c_str(),
                                     readBench<false>, std::string(name))
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("pngRead/libspng/") + name).c_str(),
                                     readBench<true>, std::string(name))
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch());
    return 0;
}
