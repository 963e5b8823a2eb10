// In-process throughput of the codec and of fltLoad / fltSave on 4096 x 4096 pages, and the
// cost of appending one page to a DCX file that lists many.
// Decoding counts the bytes it produces, encoding the bytes it takes in. Every benchmark first
// checks its output against the plain codec (tests/reference_codec.h) or the source image, and
// fails instead of timing when they differ.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "Common/Pcx/rle_fast.h"
#include "Common/Pcx/savekernels.h"
#include "bench/bench_support.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"
#include "tests/reference_codec.h"

namespace {

// Must be a multiple of every line width handed to lines(), so that plane lines cut without a
// remainder: 4096 / 64 gives 64 pieces.
constexpr int32_t SIDE = 4096;
constexpr int32_t LINE_ROWS = 512; // rows of a page whose plane lines the codec benchmarks use

// The folder is made on the first call and every later call gives the same path, which is how main
// can remove at the end what the benchmarks wrote.
std::string& scratch() {
    static std::string folder = bench::scratchFolder();
    return folder;
}

// Each page is generated on first request and kept until the program ends, so the references
// handed out stay valid. The benchmarks fetch their page before the timed loop, which keeps the
// generating out of the measurement.
const bench::Page& page(const std::string& name) {
    static std::map<std::string, std::unique_ptr<bench::Page>> pages;
    auto& slot = pages[name];
    if (!slot) {
        slot = std::make_unique<bench::Page>(bench::makePage(name, SIDE, SIDE));
    }
    return *slot;
}

// The page saved once by the filter, for the load benchmarks.
const std::string& pageFile(const std::string& name) {
    static std::map<std::string, std::string> files;
    auto& file = files[name];
    // An empty path marks a page that has not been saved yet.
    if (file.empty()) {
        file = scratch() + "/" + name + ".pcx";
        if (bench::savePcx(page(name), file) != 1) {
            std::fprintf(stderr, "cannot save %s\n", file.c_str());
            std::exit(1);
        }
    }
    return file;
}

// Plane lines as the codec sees them: the first LINE_ROWS rows of a 24-bit page, split, each
// plane line cut into lines of width bytes (a 64-pixel icon's lines never reach the wide loop).
struct Lines {
    std::vector<uint8_t> planes; // LINE_ROWS x 3 x SIDE bytes, count() lines of width bytes
    std::string codedFile;
    size_t codedBytes = 0;
    int32_t width = SIDE;
    // At width 4096 this is 512 x 3 = 1536 lines, at width 64 it is 98304; both cover the same
    // 6291456 bytes, so throughputs at the two widths compare directly.
    int32_t count() const { return LINE_ROWS * 3 * (SIDE / width); }
};

// Builds the plane lines and their coded file once per name and width. Splitting and coding are
// done by the reference codec, so the input of the decode benchmarks does not depend on the code
// they measure.
const Lines& lines(const std::string& name, int32_t width = SIDE) {
    static std::map<std::pair<std::string, int32_t>, std::unique_ptr<Lines>> all;
    auto& slot = all[{name, width}];
    if (!slot) {
        slot = std::make_unique<Lines>();
        slot->width = width;
        const bench::Page& p = page(name);
        slot->planes.resize(size_t(LINE_ROWS) * 3 * SIDE);
        std::vector<uint8_t> coded;
        // A coded line can be twice as long as its source: in PCX a lone byte of 0xC0 or more
        // needs a count byte in front of it.
        std::vector<uint8_t> out(2 * SIDE + 4);
        for (int32_t y = 0; y < LINE_ROWS; ++y) {
            for (int32_t c = 0; c < 3; ++c) {
                uint8_t* line = slot->planes.data() + (size_t(y) * 3 + size_t(c)) * SIDE;
                reference::splitPlane(p.row(y), c, line, SIDE);
                for (int32_t x = 0; x < SIDE; x += width) {
                    // Each piece is coded by a call of its own, so no run crosses a cut and every
                    // piece can be decoded as a separate line. The coded pieces lie back to back
                    // in the file.
                    const int64_t n = reference::encodeLine(line + x, out.data(), width);
                    coded.insert(coded.end(), out.begin(), out.begin() + n);
                }
            }
        }
        slot->codedBytes = coded.size();
        // The width is part of the name because files of one page at different widths exist side
        // by side.
        slot->codedFile = scratch() + "/" + name + "-" + std::to_string(width) + ".lines";
        FILE* f = std::fopen(slot->codedFile.c_str(), "wb");
        if (f == nullptr || std::fwrite(coded.data(), 1, coded.size(), f) != coded.size()) {
            std::exit(1);
        }
        std::fclose(f);
    }
    return *slot;
}

// A path is either plain or the number of a pcx::VectorLevel, held in one int so that a single
// benchmark function serves both. decodeWith and encodeWith test for plain before they cast to a
// level.
enum Path { plain = -1 };

int32_t decodeWith(int path, int64_t handle, uint8_t* out, int32_t length,
                   pcx::DecoderState& state) {
    if (path == plain) {
        return reference::decodeLine(handle, out, length, state);
    }
    return pcx::decodeLineFast(handle, out, length, state, pcx::VectorLevel(path));
}

// The codec's encoder, or with saver set the saver's own coder (savekernels.h).
int64_t encodeWith(int path, const uint8_t* in, uint8_t* out, int32_t length, bool saver) {
    if (path == plain) {
        return reference::encodeLine(in, out, length);
    }
    if (saver) {
        return pcx::saveKernelsFor(pcx::VectorLevel(path)).encodeLine(in, out, length);
    }
    return pcx::encodeLineFast(in, out, length, pcx::VectorLevel(path));
}

// Decode every line of the coded file once, `group` lines to a call as the loader takes a row's
// plane lines; false when a line differs from its source.
bool decodeAll(int path, const Lines& l, int32_t group, std::vector<uint8_t>& buffer,
               std::vector<uint8_t>& out, bool check) {
    // Every pass opens the file anew and so starts at the first coded line. Opening, reading and
    // closing are therefore part of the decode time.
    const int64_t handle =
        kernelOpen(l.codedFile.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    pcx::DecoderState state;
    state.buffer = buffer.data();
    // With position equal to count the buffer counts as used up, so the first decode has to fill
    // it from the file instead of taking its initial zeros for coded data.
    state.count = state.position = uint32_t(buffer.size());
    bool same = true;
    const int32_t length = l.width * group;
    const size_t bytes = size_t(length);
    // One call decodes group lines: at width 64 and group 3 that is 32768 calls of 192 bytes. The
    // count of lines must be divisible by group, and width x group must fit the SIDE bytes of out.
    for (int32_t k = 0; k < l.count() / group; ++k) {
        const int32_t n = decodeWith(path, handle, out.data(), length, state);
        if (check) {
            // The lines of a group are neighbours in planes, so one comparison covers them all.
            // Once false, same stays false for the rest of the pass.
            same = same && n == length &&
                   std::memcmp(out.data(), l.planes.data() + size_t(k) * bytes, bytes) == 0;
        }
    }
    benchmark::DoNotOptimize(out.data());
    kernelClose(handle);
    return same;
}

void decodeLineBench(benchmark::State& s, std::string name, int path, int32_t width,
                     int32_t group) {
    const Lines& l = lines(name, width);
    std::vector<uint8_t> buffer(65536), out(SIDE);
    // This checked pass runs before the timed ones, which skip the comparison so that only
    // decoding and file reading are measured.
    if (!decodeAll(path, l, group, buffer, out, true)) {
        s.SkipWithError("decoded lines differ from their source");
        return;
    }
    for (auto _ : s) {
        decodeAll(path, l, group, buffer, out, false);
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * l.count() * l.width);
    // Coded size over plain size: below 1 the runs saved space, above 1 the escaped bytes cost
    // more than the runs gained.
    s.counters["ratio"] = double(l.codedBytes) / double(l.planes.size());
}

void encodeLineBench(benchmark::State& s, std::string name, int path, int32_t width, bool saver) {
    const Lines& l = lines(name, width);
    // Every line starts at the same place modulo 4 KiB, and the output is put half of that
    // away from them: a load waits for earlier stores to the same place modulo 4 KiB, so an
    // output that runs just ahead of the input would time where malloc put it.
    std::vector<uint8_t> outBuffer(2 * SIDE + 4 + 4096), want(2 * SIDE + 4);
    const auto inPlace = reinterpret_cast<uintptr_t>(l.planes.data());
    const auto outPlace = reinterpret_cast<uintptr_t>(outBuffer.data());
    uint8_t* const out = outBuffer.data() + ((inPlace + 2048 - outPlace) & 4095);
    const size_t bytes = size_t(width);
    for (int32_t k = 0; k < l.count(); ++k) {
        const uint8_t* line = l.planes.data() + size_t(k) * bytes;
        const int64_t n = encodeWith(path, line, out, width, saver);
        if (n != reference::encodeLine(line, want.data(), width) ||
            std::memcmp(out, want.data(), size_t(n)) != 0) {
            s.SkipWithError("coded line differs from the plain encoder's");
            return;
        }
    }
    for (auto _ : s) {
        for (int32_t k = 0; k < l.count(); ++k) {
            benchmark::DoNotOptimize(
                encodeWith(path, l.planes.data() + size_t(k) * bytes, out, width, saver));
        }
        benchmark::ClobberMemory();
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(l.planes.size()));
}

// memcpy of what a decode produces: the same lines into one reused line buffer, and a whole
// page's rows into one reused row buffer.
void memcpyLinesBench(benchmark::State& s, std::string name) {
    const Lines& l = lines(name);
    std::vector<uint8_t> out(SIDE);
    for (auto _ : s) {
        for (int32_t k = 0; k < l.count(); ++k) {
            std::memcpy(out.data(), l.planes.data() + size_t(k) * SIDE, SIDE);
            // Without this the compiler could drop copies that the next line overwrites unread.
            benchmark::DoNotOptimize(out.data());
        }
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(l.planes.size()));
}

void memcpyPageBench(benchmark::State& s, std::string name) {
    const bench::Page& p = page(name);
    std::vector<uint8_t> out(size_t(p.bytesPerLine));
    for (auto _ : s) {
        for (int32_t y = 0; y < p.height; ++y) {
            std::memcpy(out.data(), p.row(y), out.size());
            benchmark::DoNotOptimize(out.data());
        }
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(p.rows.size()));
}

// The same copies, each row then handed to the load host's row callback as fltLoad hands it:
// what fltLoad costs beyond the host's own work on the rows.
void memcpyPageToHostBench(benchmark::State& s, std::string name) {
    const bench::Page& p = page(name);
    std::vector<uint8_t> out(size_t(p.bytesPerLine));
    BitmapDescriptor bitmap{};
    bitmap.width = p.width;
    bitmap.height = p.height;
    bitmap.bitsPerPixel = p.bits;
    bitmap.bytesPerLine = p.bytesPerLine;
    for (auto _ : s) {
        // A fresh host for each iteration has no keep vector, so loadRow takes its checksum branch
        // and reads every byte, as in loadBench.
        bench::LoadHost host;
        for (int32_t y = 0; y < p.height; ++y) {
            std::memcpy(out.data(), p.row(y), out.size());
            bench::loadRow(reinterpret_cast<uint64_t>(&host), &bitmap, out.data(), 0, y, 1, 0);
        }
        benchmark::DoNotOptimize(host.checksum);
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(p.rows.size()));
}

// The loader's interleave of three plane lines into a row, and the saver's split back: LINE_ROWS
// rows, taken from the first CACHED_ROWS rows of a page over and over, so that they stay in
// cache as the loader's and saver's single row does.
constexpr int32_t CACHED_ROWS = 8;

void interleaveBench(benchmark::State& s, std::string name, int path) {
    const Lines& l = lines(name);
    std::vector<uint8_t> row(3 * size_t(SIDE));
    const auto level = pcx::VectorLevel(path);
    for (auto _ : s) {
        for (int32_t y = 0; y < LINE_ROWS; ++y) {
            const uint8_t* red = l.planes.data() + size_t(y % CACHED_ROWS) * 3 * SIDE;
            pcx::interleaveRgb(red, red + SIDE, red + 2 * SIDE, row.data(), SIDE, level);
            benchmark::DoNotOptimize(row.data());
        }
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(l.planes.size()));
    s.SetItemsProcessed(int64_t(s.iterations()) * LINE_ROWS * SIDE);
}

// The saver's split of a 24-bit row into its three plane lines in one pass, checked against
// the plain loop first; counts pixels.
void splitRgbBench(benchmark::State& s, std::string name, int path) {
    const bench::Page& p = page(name);
    const pcx::SplitRgb split = pcx::saveKernelsFor(pcx::VectorLevel(path)).splitRgb;
    std::vector<uint8_t> planes(3 * size_t(SIDE)), want(3 * size_t(SIDE));
    for (int32_t y = 0; y < CACHED_ROWS; ++y) {
        split(p.row(y), planes.data(), planes.data() + SIDE, planes.data() + 2 * SIDE, SIDE);
        for (int32_t c = 0; c < 3; ++c) {
            reference::splitPlane(p.row(y), c, want.data() + size_t(c) * SIDE, SIDE);
        }
        if (planes != want) {
            s.SkipWithError("split planes differ from the plain loop's");
            return;
        }
    }
    uint8_t* red = planes.data();
    for (auto _ : s) {
        for (int32_t y = 0; y < LINE_ROWS; ++y) {
            split(p.row(y % CACHED_ROWS), red, red + SIDE, red + 2 * SIDE, SIDE);
            benchmark::DoNotOptimize(red);
        }
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * LINE_ROWS * SIDE);
}

void loadBench(benchmark::State& s, std::string name) {
    const bench::Page& p = page(name);
    const std::string& file = pageFile(name);
    std::vector<uint8_t> kept;
    bench::LoadHost check;
    check.keep = &kept;
    // With keep set, loadRow appends the rows in the order they arrive, so the comparison also
    // catches missing, extra or misordered rows.
    if (bench::loadPcx(file, p.width, p.height, p.bits, check) != 1 || kept != p.rows) {
        s.SkipWithError("loaded rows differ from the page");
        return;
    }
    for (auto _ : s) {
        bench::LoadHost host;
        if (bench::loadPcx(file, p.width, p.height, p.bits, host) != 1) {
            s.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(host.checksum);
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(p.rows.size()));
}

// Pages of several planes, written by the tests' PCX writer: 1-bit planes holding the smooth
// grey photo dithered to 4 or 16 levels (an EGA drawing's flat areas and patterns), or 8-bit
// red, green, blue planes of the photo and a fourth plane of 0. rows: what fltLoad must give.
struct PlanePage {
    int32_t bits = 1;   // of each plane
    int32_t planes = 3; // 2, 3, 4 (1 bit) or 4 (8 bits)
    int32_t hostBits = 4;
    std::string file;
    std::vector<uint8_t> rows;
};

const PlanePage& planePage(int32_t bits, int32_t planes) {
    static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<PlanePage>> all;
    auto& slot = all[{bits, planes}];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<PlanePage>();
    PlanePage& pp = *slot;
    pp.bits = bits;
    pp.planes = planes;
    pp.hostBits = bits == 8 ? 24 : (planes == 2 ? 2 : 4);
    const int32_t lineBytes = bits == 8 ? SIDE : SIDE / 8;
    const size_t hostLine = size_t(SIDE) * size_t(pp.hostBits) / 8;
    fixtures::PcxFile pcx;
    pcx.window(0, 0, SIDE - 1, SIDE - 1)
        .bits(uint8_t(bits))
        .planes(uint8_t(planes))
        .bytesPerLine(int16_t(lineBytes));
    pp.rows.assign(hostLine * SIDE, 0);
    const bench::Page& source = page(bits == 8 ? "photo-24" : "photo-smooth-8");
    static constexpr int BAYER[4][4] = {
        {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const int levels = 1 << planes;
    for (int32_t y = 0; y < SIDE; ++y) {
        uint8_t* row = pp.rows.data() + size_t(y) * hostLine;
        std::vector<fixtures::Bytes> lines(size_t(planes), fixtures::Bytes(size_t(lineBytes), 0));
        for (int32_t x = 0; x < SIDE; ++x) {
            if (bits == 8) {
                for (int32_t c = 0; c < 3; ++c) {
                    lines[size_t(c)][size_t(x)] = source.row(y)[3 * x + c];
                    row[3 * x + c] = source.row(y)[3 * x + c];
                }
                continue;
            }
            const int grey = source.row(y)[x];
            const int pixel = (grey * (levels - 1) * 16 + BAYER[y % 4][x % 4] * 255) / (255 * 16);
            for (int32_t k = 0; k < planes; ++k) {
                lines[size_t(k)][size_t(x / 8)] |= uint8_t(((pixel >> k) & 1) << (7 - x % 8));
            }
            const int perByte = 8 / pp.hostBits;
            row[x / perByte] |= uint8_t(pixel << (pp.hostBits * (perByte - 1 - x % perByte)));
        }
        for (const fixtures::Bytes& line : lines) {
            pcx.row(line);
        }
    }
    pp.file = scratch() + "/planes-" + std::to_string(bits) + "x" + std::to_string(planes) + ".pcx";
    fixtures::writeFile(pp.file, pcx.bytes());
    return pp;
}

// fltLoad of a page of several planes: pixels per second, and bytes of the host's rows.
void planeLoadBench(benchmark::State& s, int32_t bits, int32_t planes) {
    const PlanePage& pp = planePage(bits, planes);
    std::vector<uint8_t> kept;
    bench::LoadHost check;
    check.keep = &kept;
    if (bench::loadPcx(pp.file, SIDE, SIDE, pp.hostBits, check) != 1 || kept != pp.rows) {
        s.SkipWithError("loaded rows differ from the page");
        return;
    }
    for (auto _ : s) {
        bench::LoadHost host;
        if (bench::loadPcx(pp.file, SIDE, SIDE, pp.hostBits, host) != 1) {
            s.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(host.checksum);
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * SIDE * SIDE);
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(pp.rows.size()));
}

// The loader's merge of 1-bit plane lines into a row (2 planes: spread; 3 or 4: nibbles), on
// CACHED_ROWS rows of plane lines used over and over: pixels per second.
void mergeBench(benchmark::State& s, int32_t planes, int path) {
    const Lines& l = lines("photo-noisy-24");
    constexpr int32_t LINE = SIDE / 8;
    std::vector<uint8_t> row(size_t(LINE) * 4);
    const auto level = pcx::VectorLevel(path);
    for (auto _ : s) {
        for (int32_t y = 0; y < LINE_ROWS; ++y) {
            const uint8_t* first = l.planes.data() + size_t(y % CACHED_ROWS) * 4 * LINE;
            if (planes == 2) {
                pcx::spreadTwoPlanes(first, first + LINE, row.data(), LINE, level);
            } else {
                pcx::packNibbles(first, LINE, planes, row.data(), LINE, level);
            }
            benchmark::DoNotOptimize(row.data());
        }
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * LINE_ROWS * SIDE);
}

// The coded data a save must write for a page, by the plain encoder.
std::vector<uint8_t> plainCoded(const bench::Page& p) {
    // Bytes in one coded plane line, rounded up to an even number as PCX requires: 5 pixels of 8
    // bits take 6 bytes, 17 pixels of 1 bit take 4.
    const int32_t length =
        p.bits == 24 ? p.width + (p.width & 1)
                     : (p.bits == 8 ? p.width + (p.width & 1) : ((p.width + 15) / 16) * 2);
    std::vector<uint8_t> line(size_t(length) + 2), out(2 * size_t(length) + 4), coded;
    for (int32_t y = 0; y < p.height; ++y) {
        for (int32_t c = 0; c < (p.bits == 24 ? 3 : 1); ++c) {
            // Clears what the previous line left behind, so that a padding byte past the pixels is
            // coded as 0.
            std::fill(line.begin(), line.end(), 0);
            if (p.bits == 24) {
                reference::splitPlane(p.row(y), c, line.data(), p.width);
            } else {
                std::memcpy(line.data(), p.row(y), size_t(p.bytesPerLine));
            }
            const int64_t n = reference::encodeLine(line.data(), out.data(), length);
            coded.insert(coded.end(), out.begin(), out.begin() + n);
        }
    }
    return coded;
}

void saveBench(benchmark::State& s, std::string name) {
    const bench::Page& p = page(name);
    const std::string file = scratch() + "/" + name + ".saved.pcx";
    if (bench::savePcx(p, file) != 1) {
        s.SkipWithError("save failed");
        return;
    }
    {
        const std::vector<uint8_t> want = plainCoded(p);
        // Only the first want.size() bytes are compared, so whatever follows the coded lines, such
        // as a 256-colour palette, does not matter here.
        std::vector<uint8_t> got(want.size() + 1);
        FILE* f = std::fopen(file.c_str(), "rb");
        // The coded lines start right behind the 128-byte PCX header.
        const bool read = f != nullptr && std::fseek(f, 128, SEEK_SET) == 0 &&
                          std::fread(got.data(), 1, got.size(), f) >= want.size();
        if (f != nullptr) {
            std::fclose(f);
        }
        if (!read || std::memcmp(got.data(), want.data(), want.size()) != 0) {
            s.SkipWithError("saved data differs from the plain encoder's");
            return;
        }
    }
    for (auto _ : s) {
        // Each iteration saves to the same path again, so file creation and writing are timed
        // along with the coding.
        if (bench::savePcx(p, file) != 1) {
            s.SkipWithError("save failed");
            return;
        }
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(p.rows.size()));
}

// One small 8-bit page with its trailer, the kind whose colours an edit must keep.
savehost::SaveHost smallPage() {
    savehost::SaveHost host = savehost::SaveHost::picture(8, 3, 2);
    host.keepRowBuffers = false;
    return host;
}

// Appending one page to a DCX file of `pages` 8-bit pages. Each iteration starts from the same
// file: the table and the length are put back outside the timed part. The first append is
// checked against the file it must give: the old bytes, the table listing the new page at the
// old end, and the page as a save of it alone writes it.
void appendBench(benchmark::State& s, int32_t pages) {
    const std::string file = scratch() + "/append-" + std::to_string(pages) + ".dcx";
    const std::string alone = scratch() + "/append-alone.pcx";
    savehost::SaveHost host = smallPage();
    host.describe = false;
    if (host.save(alone, 8) != 1) {
        s.SkipWithError("save of the page alone failed");
        return;
    }
    const fixtures::Bytes page = fixtures::readFile(alone);
    fixtures::DcxFile dcx;
    for (int32_t i = 0; i < pages; ++i) {
        dcx.page(page);
    }
    const fixtures::Bytes base = dcx.bytes();
    fixtures::writeFile(file, base);

    fixtures::Bytes want = base;
    fixtures::putU32(want, 4 + 4 * size_t(pages), uint32_t(base.size()));
    want.insert(want.end(), page.begin(), page.end());
    host = smallPage();
    if (host.save(file, 8, SAVE_APPEND) != 1 || fixtures::readFile(file) != want) {
        s.SkipWithError("the append differs from the file it must give");
        return;
    }
    const int fd = ::open(file.c_str(), O_WRONLY);
    if (fd < 0) {
        s.SkipWithError("cannot reopen the file");
        return;
    }
    const size_t tableBytes = 4 + 4 * size_t(pages + 2);
    for (auto _ : s) {
        s.PauseTiming();
        const bool reset = ::pwrite(fd, base.data(), tableBytes, 0) == ssize_t(tableBytes) &&
                           ::ftruncate(fd, off_t(base.size())) == 0;
        s.ResumeTiming();
        if (!reset) {
            s.SkipWithError("cannot put the file back");
            break;
        }
        if (host.save(file, 8, SAVE_APPEND) != 1) {
            s.SkipWithError("append failed");
            break;
        }
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    const char* kinds[][2] = {
        {"noisy", "photo-noisy-24"}, {"photo", "photo-24"}, {"smooth", "photo-smooth-24"}};
    std::vector<std::pair<const char*, int>> paths = {{"plain", plain}};
    for (const pcx::NamedVectorLevel& named : pcx::availableVectorLevels()) {
        paths.emplace_back(named.name, int(named.level));
    }
    for (auto& kind : kinds) {
        for (auto& path : paths) {
            benchmark::RegisterBenchmark(
                (std::string("decodeLine/") + kind[0] + "/" + path.first).c_str(), decodeLineBench,
                std::string(kind[1]), path.second, SIDE, 1);
        }
        for (auto& path : paths) {
            benchmark::RegisterBenchmark(
                (std::string("decodeLine/") + kind[0] + "-64/" + path.first).c_str(),
                decodeLineBench, std::string(kind[1]), path.second, 64, 1);
        }
        // A 64-pixel 24-bit icon's rows: three plane lines of 64 coded bytes to a call.
        for (auto& path : paths) {
            benchmark::RegisterBenchmark(
                (std::string("decodeLine/") + kind[0] + "-64x3/" + path.first).c_str(),
                decodeLineBench, std::string(kind[1]), path.second, 64, 3);
        }
        benchmark::RegisterBenchmark((std::string("memcpyLines/") + kind[0]).c_str(),
                                     memcpyLinesBench, std::string(kind[1]));
    }
    // encodeLine: the codec's encoder; saveEncode: the saver's coder, beside it.
    for (const char* coder : {"encodeLine/", "saveEncode/"}) {
        const bool saver = coder[0] == 's';
        for (auto& kind : kinds) {
            for (auto& path : paths) {
                if (saver && path.second == plain) {
                    continue;
                }
                benchmark::RegisterBenchmark(
                    (std::string(coder) + kind[0] + "/" + path.first).c_str(), encodeLineBench,
                    std::string(kind[1]), path.second, SIDE, saver);
                benchmark::RegisterBenchmark(
                    (std::string(coder) + kind[0] + "-64/" + path.first).c_str(), encodeLineBench,
                    std::string(kind[1]), path.second, 64, saver);
            }
        }
    }
    // The only multi-plane layout the saver writes is 24-bit RGB. Pixels do not change the
    // split's work, but each kind is timed so that every level is seen against the portable one
    // on each.
    for (auto& kind : kinds) {
        for (auto& path : paths) {
            if (path.second == plain) {
                continue;
            }
            benchmark::RegisterBenchmark(
                (std::string("split/rgb24/") + kind[0] + "/" + path.first).c_str(), splitRgbBench,
                std::string(kind[1]), path.second);
        }
    }
    for (auto& path : paths) {
        if (path.second == plain) {
            continue;
        }
        benchmark::RegisterBenchmark((std::string("interleave/") + path.first).c_str(),
                                     interleaveBench, std::string("photo-24"), path.second);
        for (const int32_t planes : {2, 3, 4}) {
            benchmark::RegisterBenchmark(
                ("merge/1x" + std::to_string(planes) + "/" + path.first).c_str(), mergeBench,
                planes, path.second);
        }
    }
    for (const char* name : bench::PAGE_NAMES) {
        benchmark::RegisterBenchmark((std::string("fltLoad/") + name).c_str(), loadBench,
                                     std::string(name))
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto& [bits, planes] : {std::pair{1, 2}, {1, 3}, {1, 4}, {8, 4}}) {
        benchmark::RegisterBenchmark(
            ("fltLoad/planes-" + std::to_string(bits) + "x" + std::to_string(planes)).c_str(),
            planeLoadBench, bits, planes)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("memcpyPage/photo-smooth-24", memcpyPageBench,
                                 std::string("photo-smooth-24"))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memcpyPageToHost/photo-smooth-24", memcpyPageToHostBench,
                                 std::string("photo-smooth-24"))
        ->Unit(benchmark::kMillisecond);
    for (const char* name : bench::PAGE_NAMES) {
        benchmark::RegisterBenchmark((std::string("fltSave/") + name).c_str(), saveBench,
                                     std::string(name))
            ->Unit(benchmark::kMillisecond);
    }
    for (const int32_t pages : {250, 1000}) {
        benchmark::RegisterBenchmark(("fltSave/append-to-" + std::to_string(pages)).c_str(),
                                     appendBench, pages)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch());
    return 0;
}
