// pcxbench_pages FOLDER [WIDTH [HEIGHT [NAME]]]: write each benchmark page (or only NAME) as
// NAME.pnm (PPM, PGM or PBM) and NAME.pcx (saved by the filter), WIDTH x HEIGHT pixels (default
// 4096 x WIDTH), the same on every run.
#include <cstdio>
#include <string>

#include "bench/bench_support.h"

namespace {

// Rows go out as stored, since 24-bit rows are already red, green, blue without padding and 1-bit
// rows are packed into (width + 7) / 8 bytes as PBM wants. False when the file cannot be opened,
// written or closed.
bool writePnm(const bench::Page& page, const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const char* magic = page.bits == 24 ? "P6" : (page.bits == 8 ? "P5" : "P4");
    if (page.bits == 1) {
        std::fprintf(f, "%s\n%d %d\n", magic, page.width, page.height);
    } else {
        std::fprintf(f, "%s\n%d %d\n255\n", magic, page.width, page.height);
    }
    bool ok = true;
    std::vector<uint8_t> row(size_t(page.bytesPerLine));
    for (int32_t y = 0; y < page.height && ok; ++y) {
        // The page is const and is also the source of the PCX file, so the 1-bit inversion below
        // works on a copy.
        std::memcpy(row.data(), page.row(y), row.size());
        if (page.bits == 1) {
            for (uint8_t& b : row) {
                b = uint8_t(~b); // PBM: 1 is black
            }
        }
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    // fclose comes first in the expression so that the file is closed even after a failed write,
    // and so that an error in flushing the last buffered bytes counts too.
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pcxbench_pages FOLDER [WIDTH [HEIGHT [NAME]]]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int32_t width = argc > 2 ? std::atoi(argv[2]) : 4096;
    const int32_t height = argc > 3 ? std::atoi(argv[3]) : width;
    // atoi gives 0 for text that is not a number, so such an argument is refused here as well.
    if (width < 1 || height < 1 || width > 32768 || height > 32768) {
        std::fprintf(stderr, "pcxbench_pages: sides are 1 to 32768\n");
        return 2;
    }
    for (const char* name : bench::PAGE_NAMES) {
        if (argc > 4 && std::string(argv[4]) != name) {
            continue;
        }
        const bench::Page page = bench::makePage(name, width, height);
        const std::string base = folder + "/" + name;
        const int32_t saved = bench::savePcx(page, base + ".pcx");
        // The PNM file is written whether or not the save succeeded; the save's result, 1 for
        // success, is looked at afterwards.
        if (!writePnm(page, base + ".pnm") || saved != 1) {
            std::fprintf(stderr, "pcxbench_pages: cannot write %s (result %d)\n", base.c_str(),
                         saved);
            return 1;
        }
    }
    return 0;
}
