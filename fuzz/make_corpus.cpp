// Writes the fuzz corpora: a seed corpus of every page layout and DCX shape our fixture writer
// makes, and a regression corpus of the hostile shapes PCX readers elsewhere were bitten by.
//
//   make_corpus <folder>   ->   <folder>/{load,edit,rle,host}/{seed,regression}/<name>
//
// Every input is made here from a readable recipe, so none is kept as a binary file.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures.h"

using fixtures::Bytes;
using fixtures::DcxFile;
using fixtures::PcxFile;

namespace {

struct Recipe {
    std::string name;
    Bytes bytes;
};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A page of bits x planes, width x height, with rows whose pixels are known.
// Encoding 0 stores the rows as they are; any other value codes them.
PcxFile layout(uint8_t bits, uint8_t planes, int16_t width, int16_t height, uint8_t version = 5,
               uint8_t encoding = 1) {
    const int16_t line = static_cast<int16_t>(((width * bits + 7) / 8 + 1) & ~1);
    PcxFile page;
    page.version(version).encoding(encoding).bits(bits).planes(planes).window(
        0, 0, int16_t(width - 1), int16_t(height - 1));
    page.bytesPerLine(line);
    for (int i = 0; i < 16; ++i) {
        page.colour(i, {uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 5)});
    }
    for (int r = 0; r < height; ++r) {
        for (int p = 0; p < planes; ++p) {
            Bytes row(size_t(line), 0);
            for (int j = 0; j < line; ++j) {
                row[size_t(j)] = uint8_t(j < 3 ? 0xC7 : r * 37 + p * 11 + j * (j % 3));
            }
            page.row(row);
        }
    }
    return page;
}

std::vector<fixtures::Rgb> ramp() {
    std::vector<fixtures::Rgb> colours;
    for (int i = 0; i < 256; ++i) {
        colours.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i / 3)});
    }
    return colours;
}

Bytes eightBit(int16_t width, int16_t height) {
    return layout(8, 1, width, height).trailer(ramp()).bytes();
}

// An 8-bit page with its 256-colour trailer and a window from xMin to xMax.
Bytes eightBitWindow(int16_t xMin, int16_t xMax) {
    return layout(8, 1, 4, 10).window(xMin, 0, xMax, 9).trailer(ramp()).bytes();
}

// A DCX file whose slots list the given pages, laid out in file order after a table of
// tableSlots slots; slots can then be overwritten by hand.
Bytes dcx(const std::vector<Bytes>& pages, size_t tableSlots = 1024) {
    Bytes out(4 + 4 * tableSlots, 0);
    fixtures::putU32(out, 0, 0x3ADE68B1);
    for (size_t i = 0; i < pages.size(); ++i) {
        fixtures::putU32(out, 4 + 4 * i, uint32_t(out.size()));
        out = out + pages[i];
    }
    return out;
}

Bytes withSlot(Bytes file, size_t slot, uint32_t value) {
    fixtures::putU32(file, 4 + 4 * slot, value);
    return file;
}

Bytes le16(uint16_t value) {
    return {uint8_t(value), uint8_t(value >> 8)};
}

// A run-length input: read buffer size, then each line as its length and content.
Bytes rleInput(uint16_t readBufferSize, const std::vector<Bytes>& lines) {
    Bytes out = le16(readBufferSize);
    for (const Bytes& line : lines) {
        out = out + le16(uint16_t(line.size())) + line;
    }
    return out;
}

std::vector<Recipe> pageLayouts() {
    return {
        {"1x1", layout(1, 1, 13, 4).bytes()},
        {"2x1", layout(2, 1, 7, 3).bytes()},
        {"4x1", layout(4, 1, 9, 3).bytes()},
        {"8x1", eightBit(11, 3)},
        {"8x1-version3", layout(8, 1, 6, 2, 3).bytes()},
        {"8x1-no-marker", layout(8, 1, 6, 2).trailer(ramp(), 0).bytes()},
        {"1x2", layout(1, 2, 10, 3).bytes()},
        {"1x3-version4", layout(1, 3, 9, 3, 4).bytes()},
        {"1x3", layout(1, 3, 9, 3).bytes()},
        {"1x4", layout(1, 4, 17, 3).bytes()},
        {"8x3", layout(8, 3, 5, 3).bytes()},
        {"8x4", layout(8, 4, 5, 2).bytes()},
        {"24x1", layout(24, 1, 3, 2).bytes()},
        {"1x1-two-colours", layout(1, 1, 8, 2).paletteInfo(2).bytes()},
        {"4x1-version0", layout(4, 1, 4, 2, 0).bytes()},
        {"1x1-version3", layout(1, 1, 16, 2, 3).bytes()},
        {"1x1-stored", layout(1, 1, 13, 4, 5, 0).bytes()},
        {"8x1-stored", layout(8, 1, 11, 3, 5, 0).trailer(ramp()).bytes()},
        {"1x4-stored", layout(1, 4, 17, 3, 5, 0).bytes()},
        {"8x3-stored", layout(8, 3, 5, 3, 5, 0).bytes()},
    };
}

std::vector<Recipe> dcxShapes() {
    const Bytes a = layout(1, 1, 9, 2).bytes();
    const Bytes b = eightBit(5, 2);
    const Bytes c = layout(8, 3, 4, 2).bytes();
    const Bytes d = layout(1, 4, 8, 2).bytes();
    Bytes reversed = dcx({a, b, c});
    fixtures::putU32(reversed, 4, fixtures::readU32(reversed, 12));
    fixtures::putU32(reversed, 12, uint32_t(4100));
    return {
        {"dcx-two-pages", DcxFile().page(a).page(b).bytes()},
        {"dcx-short-table", DcxFile().fullTable(false).page(a).page(c).bytes()},
        {"dcx-one-page", DcxFile().page(b).bytes()},
        {"dcx-four-layouts", DcxFile().page(b).page(a).page(c).page(d).bytes()},
        {"dcx-eight-bit-pages", DcxFile().page(b).page(eightBit(3, 1)).page(b).bytes()},
        {"dcx-file-order-differs", reversed},
        // The bytes of a replaced page left behind, unlisted, after page 1.
        {"dcx-unlisted-bytes",
         withSlot(withSlot(dcx({b, a, c}), 1, fixtures::readU32(dcx({b, a, c}), 12)), 2, 0)},
        {"dcx-empty-table", DcxFile().bytes()},
        {"dcx-short-table-one-page", DcxFile().fullTable(false).page(b).bytes()},
    };
}

std::vector<Recipe> hostileLoads() {
    const Bytes small = layout(1, 1, 9, 2).bytes();
    const Bytes stored = layout(8, 3, 5, 2, 5, 0).bytes();
    Bytes cutRun = layout(8, 1, 4, 3).coded({0xC5}).bytes();
    std::vector<Recipe> recipes = {
        // A window far wider than bytesPerLine: hosts read a row of the window's width.
        {"window-wider-8x1", layout(8, 1, 4, 2).window(0, 0, 3999, 1).trailer(ramp()).bytes()},
        {"window-wider-1x4", layout(1, 4, 8, 2).window(0, 0, 2999, 1).bytes()},
        {"window-wider-8x3", layout(8, 3, 4, 2).window(0, 0, 1999, 1).bytes()},
        {"window-wider-1x2", layout(1, 2, 8, 2).window(0, 0, 4999, 1).bytes()},
        {"window-wider-1x3", layout(1, 3, 8, 2).window(0, 0, 7999, 1).bytes()},
        // Plane counts the merges were not built for.
        {"planes-0", layout(8, 1, 4, 2).planes(0).bytes()},
        {"planes-2x2", layout(2, 2, 8, 2).bytes()},
        {"planes-2x4", layout(2, 4, 8, 2).bytes()},
        {"planes-4x4", layout(4, 4, 8, 2).bytes()},
        {"planes-8x2", layout(8, 2, 8, 2).bytes()},
        {"planes-1x5", layout(1, 5, 8, 2).bytes()},
        {"planes-1x9", layout(1, 9, 8, 2).bytes()},
        {"planes-8x16", layout(8, 16, 4, 2).bytes()},
        {"planes-1x255", layout(1, 1, 8, 2).planes(255).bytes()},
        {"bits-0", layout(1, 1, 8, 2).bits(0).bytes()},
        {"bits-32x1", layout(8, 1, 8, 2).bits(32).bytes()},
        // bytesPerLine that disagrees with the window.
        {"bytes-per-line-0", layout(8, 1, 4, 2).bytesPerLine(0).bytes()},
        {"bytes-per-line-negative", layout(8, 1, 4, 2).bytesPerLine(-1).bytes()},
        {"bytes-per-line-1-1x4", layout(1, 4, 16, 2).bytesPerLine(1).bytes()},
        {"bytes-per-line-odd-1x2", layout(1, 2, 16, 2).bytesPerLine(3).bytes()},
        {"bytes-per-line-max", layout(1, 4, 16, 2).bytesPerLine(32767).bytes()},
        // Windows that wrap: xMin above xMax, and the widest signed range.
        {"window-negative-width", layout(8, 1, 4, 2).window(10, 0, 2, 1).bytes()},
        // Windows of no pixels, as host writers size rows from them.
        {"window-backwards-8x1", eightBitWindow(0, -6)},
        {"window-backwards-1x1", layout(1, 1, 8, 2).window(0, 0, -6, 1).bytes()},
        {"window-backwards-8x3", layout(8, 3, 4, 2).window(0, 0, -6, 1).bytes()},
        {"window-empty-8x1", eightBitWindow(5, 4)},
        {"window-empty-height", layout(8, 3, 4, 2).window(0, 5, 3, 4).bytes()},
        {"window-full-range", layout(1, 1, 8, 2).window(-32768, -32768, 32767, 32767).bytes()},
        {"window-tall", layout(8, 3, 4, 2).window(0, 0, 3, 32767).bytes()},
        // Truncated data: no rows at all, half a header, a run without its value byte.
        {"truncated-header-only", layout(1, 4, 16, 3).header()},
        {"truncated-half-header", Bytes(small.begin(), small.begin() + 60)},
        {"truncated-run-value", cutRun},
        {"truncated-rows", Bytes(small.begin(), small.end() - 3)},
        {"truncated-stored-rows", Bytes(stored.begin(), stored.end() - 5)},
        // Palettes past the end: a 256-colour page shorter than its trailer, a missing marker.
        {"trailer-past-start", layout(8, 1, 4, 2).bytes()},
        {"trailer-missing-marker", layout(8, 1, 4, 2).trailer(ramp(), 0x0D).bytes()},
        {"version-6", layout(1, 1, 8, 2, 6).bytes()},
        {"manufacturer-wrong", layout(1, 1, 8, 2).manufacturer(11).bytes()},
        {"encoding-0", layout(1, 1, 8, 2).encoding(0).bytes()},
        {"empty-file", {}},
    };
    return recipes;
}

std::vector<Recipe> hostileTables() {
    const Bytes a = layout(1, 1, 9, 2).bytes();
    const Bytes b = eightBit(5, 2);
    Bytes huge = dcx({a});
    for (size_t i = 1; i < 1023; ++i) {
        huge = withSlot(huge, i, 4100); // 1023 slots, one page
    }
    Bytes noTerminator = huge;
    noTerminator = withSlot(noTerminator, 1023, 4100);
    Bytes nearlyFull = withSlot(huge, 1022, 0);
    const Bytes oneTable = dcx({a});
    return {
        // Slots past the end of the file, or at the top of the 32-bit range.
        {"slot-past-end", withSlot(dcx({a, b}), 1, 90000)},
        // A third slot just past the end, where a saved page goes and would be cut short.
        {"slot-just-past-end", withSlot(dcx({a, b}), 2, uint32_t(dcx({a, b}).size() + 300))},
        {"slot-last-offset", withSlot(dcx({a, b}), 1, 0xFFFFFFFF)},
        {"slot-inside-table", withSlot(dcx({a, b}), 1, 4)},
        {"slot-inside-page", withSlot(dcx({a, b}), 1, 4100 + 130)},
        // The same page listed twice, and slots out of file order.
        {"slot-duplicate", withSlot(dcx({a, b}), 1, 4100)},
        {"slot-descending", withSlot(withSlot(dcx({a, b}), 0, uint32_t(4100 + a.size())), 1, 4100)},
        // Huge page counts: every slot used, and no terminator at all.
        {"pages-1023", huge},
        {"pages-1022", nearlyFull},
        {"pages-no-terminator", noTerminator},
        // The 256-colour trailer of a page cut short by the next page's slot.
        {"trailer-cut-by-next-page", withSlot(dcx({b, a}), 1, uint32_t(4100 + 300))},
        // A table with no room: the first page right after the terminator.
        {"table-no-room", DcxFile().fullTable(false).page(b).page(a).bytes()},
        // Three slots and no terminator: page 1's header stands where a terminator would.
        {"table-without-terminator", dcx({a, b, a}, 3)},
        {"table-truncated", Bytes(oneTable.begin(), oneTable.begin() + 10)},
        {"signature-only", Bytes{0xB1, 0x68, 0xDE, 0x3A}},
        // A slot near 4 GiB that the gap an append opens would carry past 2^32, to 0.
        {"slot-wraps-with-gap",
         withSlot(DcxFile().fullTable(false).page(a).page(b).bytes(), 1, 0xFFFFF00C)},
        // Page 1 cut short inside its header, so a host cannot describe the file: replacing a
        // later page must still go through the table, not over the whole file.
        {"first-page-unreadable", dcx({Bytes(a.begin(), a.begin() + 60), b, a})},
        // Page 1's slot points into the table: the other pages must still be read.
        {"first-slot-inside-table", withSlot(dcx({a, b, a}), 0, 8)},
    };
}

void write(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(folder);
    fixtures::writeFile((folder / name).string(), bytes);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus <folder>\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    std::filesystem::remove_all(root / "load" / "seed");
    std::filesystem::remove_all(root / "load" / "regression");
    std::filesystem::remove_all(root / "edit" / "seed");
    std::filesystem::remove_all(root / "edit" / "regression");
    std::filesystem::remove_all(root / "rle" / "seed");
    std::filesystem::remove_all(root / "rle" / "regression");
    std::filesystem::remove_all(root / "host" / "seed");
    std::filesystem::remove_all(root / "host" / "regression");

    // Load inputs end in 2 option bytes: read buffer size, then stop row / flags.
    const Bytes loadOptions[3] = {{6, 0x0F}, {0, 0x4F}, {3, 0x21}};
    size_t n = 0;
    for (const auto& list : {pageLayouts(), dcxShapes()}) {
        for (const Recipe& recipe : list) {
            write(root / "load" / "seed", recipe.name, recipe.bytes + loadOptions[n++ % 3]);
        }
    }
    for (const auto& list : {hostileLoads(), hostileTables()}) {
        for (const Recipe& recipe : list) {
            write(root / "load" / "regression", recipe.name, recipe.bytes + loadOptions[0]);
            write(root / "load" / "regression", recipe.name + "-tiny-buffer",
                  recipe.bytes + Bytes{0, 0x0F});
        }
    }

    // Host inputs end in 1 byte: the page asked for after the first few (see fuzz_host.cpp).
    n = 0;
    for (const auto& list : {pageLayouts(), dcxShapes()}) {
        for (const Recipe& recipe : list) {
            write(root / "host" / "seed", recipe.name, recipe.bytes + Bytes{uint8_t(n++ % 8)});
        }
    }
    for (const auto& list : {hostileLoads(), hostileTables()}) {
        for (const Recipe& recipe : list) {
            write(root / "host" / "regression", recipe.name, recipe.bytes + Bytes{7});
        }
    }

    // Edit inputs end in 4 operation bytes (see fuzz_edit.cpp).
    const Bytes mixes[4] = {
        {0x00, 0x45, 0x0A, 0x07}, // append, insert before 1, replace 2, delete 1
        {0xA1, 0x03, 0x62, 0xE0}, // insert 0, delete last, replace 0, append
        {0x0B, 0x0B, 0x02, 0x21}, // delete 2 twice, replace last, insert last
        {0x13, 0x06, 0xF5, 0x1C}, // delete 4, replace 1, insert 5, append
    };
    n = 0;
    for (const auto& list : {dcxShapes(), pageLayouts()}) {
        for (const Recipe& recipe : list) {
            write(root / "edit" / "seed", recipe.name, recipe.bytes + mixes[n++ % 4]);
        }
    }
    for (const auto& list : {hostileTables(), hostileLoads()}) {
        for (const Recipe& recipe : list) {
            for (size_t m = 0; m < 4; ++m) {
                write(root / "edit" / "regression", recipe.name + "-" + std::to_string(m),
                      recipe.bytes + mixes[m]);
            }
        }
    }
    write(root / "edit" / "regression", "not-pcx-append", Bytes(300, 0x41) + mixes[0]);
    write(root / "edit" / "regression", "empty-replace", Bytes{0x02, 0x02, 0x07, 0x07});

    const Bytes ramp64 = [] {
        Bytes line;
        for (int i = 0; i < 64; ++i) {
            line.push_back(uint8_t(0xC0 + (i & 63)));
        }
        return line;
    }();
    const std::vector<Recipe> rleSeeds = {
        {"literals", rleInput(4096, {{1, 2, 3, 4, 5, 6}})},
        {"runs", rleInput(128, {Bytes(200, 7), Bytes(63, 9), Bytes(64, 9)})},
        {"odd-lengths", rleInput(3, {{1}, {2, 2, 2}, {0xC0, 0xC0, 0xC1}})},
        {"high-bytes", rleInput(7, {ramp64, Bytes(130, 0xFF)})},
        {"empty-lines", rleInput(1, {{}, {5}, {}})},
        {"long-line", rleInput(769, {Bytes(699, 0xC3)})},
    };
    for (const Recipe& recipe : rleSeeds) {
        write(root / "rle" / "seed", recipe.name, recipe.bytes);
    }
    const std::vector<Recipe> rleHostile = {
        // A run count with no value byte at the end of the data.
        {"run-without-value", rleInput(1, {Bytes(3, 1)}) + Bytes{0xC5}},
        // Runs of C0 (nothing) and of 63 that run over every line end.
        {"empty-runs", Bytes{0x01, 0x00, 0xC0, 0x11, 0xC0, 0x22, 0xFF, 0x33}},
        {"runs-over-lines", rleInput(2, {Bytes(1, 4), Bytes(2, 4)}) + Bytes(40, 0xFF)},
        {"buffer-of-one", Bytes{0x00, 0x00} + ramp64},
        {"buffer-largest", Bytes{0xFF, 0xFF} + ramp64},
    };
    for (const Recipe& recipe : rleHostile) {
        write(root / "rle" / "regression", recipe.name, recipe.bytes);
    }
    return 0;
}
