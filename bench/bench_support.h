// Test pages for the benchmarks and for bench/compare, made the same way on every run, a small
// in-process load host, and saving them through the tests' save host.
//
//   name            bits  what it looks like
//   photo-noisy-24  24    smooth colour fields plus strong per-pixel noise (few runs)
//   photo-smooth-24 24    the same fields without noise (runs of ten or more)
//   photo-24        24    the fields with light noise (a typical photo)
//   photo-noisy-8    8    grey levels of the noisy photo, grey palette
//   photo-smooth-8   8    grey levels of the smooth photo
//   grey-8           8    one flat grey, as a scanned blank page
//   text-1           1    lines of word-shaped speckle on white, as a scanned letter
//   letter-1         1    lines of words in a blocky typeface, as a faxed letter at 300 dpi
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "interface/exports.h"
#include "interface/records.h"
#include "tests/save_host.h"

namespace bench {

struct Page {
    std::string name;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 24;         // 1, 8 or 24
    int32_t bytesPerLine = 0;  // of each row below
    std::vector<uint8_t> rows; // height rows; 24 bits: red, green, blue; 1 bit: 1 = white
    std::vector<PaletteEntry> palette;
    const uint8_t* row(int32_t y) const { return rows.data() + size_t(y) * size_t(bytesPerLine); }
};

// splitmix64: fast and the same everywhere.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

inline const char* const PAGE_NAMES[] = {"photo-noisy-24", "photo-smooth-24", "photo-24",
                                         "photo-noisy-8",  "photo-smooth-8",  "grey-8",
                                         "text-1",         "letter-1"};

inline std::vector<PaletteEntry> greyPalette() {
    std::vector<PaletteEntry> palette(256);
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<uint8_t>(i);
        palette[size_t(i)] = PaletteEntry{v, v, v, 0};
    }
    return palette;
}

// A slowly varying field per channel: sums of long sine waves, separable so it is cheap.
// noise is the spread of the per-pixel noise (0: none).
inline Page photo(const std::string& name, int32_t width, int32_t height, int32_t bits, int noise) {
    Page page;
    page.name = name;
    page.width = width;
    page.height = height;
    page.bits = bits;
    page.bytesPerLine = bits == 24 ? 3 * width : width;
    page.rows.resize(size_t(page.bytesPerLine) * size_t(height));
    std::vector<float> fx(size_t(3 * width)), fy(size_t(3 * height));
    for (int c = 0; c < 3; ++c) {
        for (int32_t x = 0; x < width; ++x) {
            const double t = double(x) / 4096.0;
            fx[size_t(3 * x + c)] =
                float(40 * std::sin(6.3 * t + c) + 25 * std::sin(2.1 * t * (c + 1)));
        }
        for (int32_t y = 0; y < height; ++y) {
            const double t = double(y) / 4096.0;
            fy[size_t(3 * y + c)] = float(120 + 10 * c + 45 * std::sin(3.7 * t + 2 * c));
        }
    }
    Random random(0x5eed0000u + uint64_t(bits) * 7 + uint64_t(noise));
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* out = page.rows.data() + size_t(y) * size_t(page.bytesPerLine);
        for (int32_t x = 0; x < width; ++x) {
            const uint64_t r = random.next();
            int rgb[3];
            for (int c = 0; c < 3; ++c) {
                int v = int(fx[size_t(3 * x + c)] + fy[size_t(3 * y + c)]);
                if (noise > 0) {
                    // Sum of two uniforms: a rough bell of width 2 x noise.
                    const int a = int((r >> (20 * c)) & 0x3FF) % (noise + 1);
                    const int b = int((r >> (20 * c + 10)) & 0x3FF) % (noise + 1);
                    v += a + b - noise;
                }
                rgb[c] = v < 0 ? 0 : (v > 255 ? 255 : v);
            }
            if (bits == 24) {
                out[3 * x] = uint8_t(rgb[0]);
                out[3 * x + 1] = uint8_t(rgb[1]);
                out[3 * x + 2] = uint8_t(rgb[2]);
            } else {
                out[x] = uint8_t((77 * rgb[0] + 150 * rgb[1] + 29 * rgb[2]) >> 8);
            }
        }
    }
    if (bits == 8) {
        page.palette = greyPalette();
    }
    return page;
}

inline Page flatGrey(int32_t width, int32_t height) {
    Page page;
    page.name = "grey-8";
    page.width = width;
    page.height = height;
    page.bits = 8;
    page.bytesPerLine = width;
    page.rows.assign(size_t(width) * size_t(height), 0xC8);
    page.palette = greyPalette();
    return page;
}

// A white 1-bit page (bit 1 is white) for the text generators to ink.
inline Page whitePage(const char* name, int32_t width, int32_t height) {
    Page page;
    page.name = name;
    page.width = width;
    page.height = height;
    page.bits = 1;
    page.bytesPerLine = (width + 7) / 8;
    page.rows.assign(size_t(page.bytesPerLine) * size_t(height), 0xFF);
    page.palette = {PaletteEntry{0, 0, 0, 0}, PaletteEntry{255, 255, 255, 0}};
    return page;
}

inline Page text(int32_t width, int32_t height) {
    Page page = whitePage("text-1", width, height);
    Random random(0x7e47);
    const int32_t margin = width / 10;
    for (int32_t top = margin; top + 40 < height - margin; top += 64) {
        int32_t x = margin;
        while (x < width - margin) {
            const int32_t word = 40 + int32_t(random.next() % 160);
            for (int32_t y = top; y < top + 36; ++y) {
                uint8_t* row = page.rows.data() + size_t(y) * size_t(page.bytesPerLine);
                for (int32_t i = x; i < x + word && i < width - margin; ++i) {
                    if (random.next() % 100 < 35) {
                        row[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
                    }
                }
            }
            x += word + 24;
        }
    }
    return page;
}

// Letters of a 5 x 7 typeface, each cell 4 x 4 pixels: the runs and edges of typed text.
inline Page letter(int32_t width, int32_t height) {
    static const char* const GLYPHS[][7] = {
        {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"},
        {"#### ", "#   #", "#### ", "#   #", "#   #", "#   #", "#### "},
        {" ####", "#    ", "#    ", "#    ", "#    ", "#    ", " ####"},
        {"#####", "#    ", "#### ", "#    ", "#    ", "#    ", "#####"},
        {"#   #", "#   #", "#####", "#   #", "#   #", "#   #", "#   #"},
        {" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "},
        {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"},
        {"#   #", "## ##", "# # #", "#   #", "#   #", "#   #", "#   #"},
        {"#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"},
        {" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "},
        {"#### ", "#   #", "#### ", "# #  ", "#  # ", "#   #", "#   #"},
        {" ####", "#    ", " ### ", "    #", "    #", "    #", "#### "},
        {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "},
        {"#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "},
    };
    constexpr int32_t CELL = 4, ADVANCE = 6 * CELL, LEADING = 50;
    Page page = whitePage("letter-1", width, height);
    Random random(0x1e77e5);
    const int32_t margin = width / 10;
    for (int32_t top = margin; top + 7 * CELL < height - margin; top += LEADING) {
        // Some lines end a paragraph early.
        const int32_t right = random.next() % 6 == 0 ? width / 2 : width - margin;
        for (int32_t x = margin; x + ADVANCE < right;) {
            const int32_t letters = 2 + int32_t(random.next() % 8);
            for (int32_t k = 0; k < letters && x + ADVANCE < right; ++k, x += ADVANCE) {
                const auto& glyph = GLYPHS[random.next() % (sizeof(GLYPHS) / sizeof(GLYPHS[0]))];
                for (int32_t gy = 0; gy < 7 * CELL; ++gy) {
                    uint8_t* row = page.rows.data() + size_t(top + gy) * size_t(page.bytesPerLine);
                    for (int32_t gx = 0; gx < 5 * CELL; ++gx) {
                        if (glyph[gy / CELL][gx / CELL] == '#') {
                            row[(x + gx) / 8] &= uint8_t(~(0x80 >> ((x + gx) % 8)));
                        }
                    }
                }
            }
            x += ADVANCE;
        }
    }
    return page;
}

inline Page makePage(const std::string& name, int32_t width, int32_t height) {
    if (name == "letter-1") {
        return letter(width, height);
    }
    if (name == "photo-noisy-24") {
        return photo(name, width, height, 24, 48);
    }
    if (name == "photo-smooth-24") {
        return photo(name, width, height, 24, 0);
    }
    if (name == "photo-24") {
        return photo(name, width, height, 24, 3);
    }
    if (name == "photo-noisy-8") {
        return photo(name, width, height, 8, 48);
    }
    if (name == "photo-smooth-8") {
        return photo(name, width, height, 8, 0);
    }
    if (name == "grey-8") {
        return flatGrey(width, height);
    }
    return text(width, height);
}

// ---- saving through fltSave ----

// Write page as a one-page PCX file through the tests' save host, rows read straight from the
// page; the filter's result code.
inline int32_t savePcx(const Page& page, const std::string& file) {
    savehost::SaveHost host;
    host.width = page.width;
    host.height = page.height;
    host.preparedBits = page.bits;
    host.sourceBits = page.bits;
    host.bytesPerLine = page.bytesPerLine;
    host.xDpi = 300;
    host.yDpi = 300;
    host.rowAt = [&page](int32_t index) { return page.row(index); };
    host.palette = page.palette;
    host.rowBufferSpare = 8;
    host.keepRowBuffers = false;
    host.describe = false; // a new file
    return host.save(file, uint32_t(page.bits));
}

// ---- loading through fltLoad ----

// What a load host does with each row: fold it into a checksum (reads every byte), or keep it.
struct LoadHost {
    uint64_t checksum = 0;
    int32_t rows = 0;
    std::vector<uint8_t>* keep = nullptr; // all rows, when checking
};

inline int32_t loadRow(uint64_t owner, BitmapDescriptor* bitmap, uint8_t* row, int32_t, int32_t,
                       int32_t, uint64_t) {
    auto* host = reinterpret_cast<LoadHost*>(owner);
    const size_t bytes = size_t(bitmap->bytesPerLine);
    if (host->keep != nullptr) {
        host->keep->insert(host->keep->end(), row, row + bytes);
    } else {
        uint64_t sum = host->checksum;
        size_t i = 0;
        for (; i + 8 <= bytes; i += 8) {
            uint64_t word;
            std::memcpy(&word, row + i, 8);
            sum ^= word;
        }
        for (; i < bytes; ++i) {
            sum ^= row[i];
        }
        host->checksum = sum;
    }
    host->rows++;
    return 1;
}

inline int32_t loadPcx(const std::string& file, int32_t width, int32_t height, int32_t bits,
                       LoadHost& host, uint32_t readBufferSize = 65536) {
    BitmapDescriptor bitmap{};
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = bits;
    bitmap.bytesPerLine = int32_t((int64_t(width) * bits + 7) / 8);
    FileOptions options{};
    options.pageNumber = 1;
    LoadRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = loadRow;
    request.callbackOwner = reinterpret_cast<uint64_t>(&host);
    request.readBufferSize = readBufferSize;
    request.fileOptions = &options;
    return fltLoad(&request);
}

// A folder for scratch files: tmpfs when there is one, so the file system is not timed.
inline std::string scratchFolder() {
    const char* base = std::getenv("PCX_BENCH_DIR");
    std::string root =
        base != nullptr ? base : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    std::string path = root + "/pcxbench-" + std::to_string(getpid());
    mkdir(path.c_str(), 0700);
    return path;
}

} // namespace bench
