// The bytes that page-table edits write: whole edit sequences through fltSave and
// fltDeletePage against digests of the files they give, and keepTrailers against a plain
// reading of its rule over many table changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Pcx/layout.h"
#include "Common/pagetable.h"
#include "interface/exports.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"
#include "tests/save_host.h"

using namespace fixtures;

namespace {

// FNV-1a, 64 bits: enough to tell any two of these files apart.
struct Digest {
    uint64_t value = 0xCBF29CE484222325ull;
    void add(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            value = (value ^ data[i]) * 0x100000001B3ull;
        }
    }
    void add(const Bytes& bytes) { add(bytes.data(), bytes.size()); }
    void add(int32_t number) { add(reinterpret_cast<const uint8_t*>(&number), sizeof(number)); }
};

// A page saved alone by the filter.
Bytes savedPage(uint32_t bits, int seed) {
    TempDir dir;
    const std::string file = dir.path("alone.pcx");
    savehost::SaveHost host = savehost::SaveHost::picture(int32_t(bits), 5, 3, seed);
    host.describe = false;
    EXPECT_EQ(host.save(file, bits), RESULT_OK);
    return readFile(file);
}

Bytes startFile(const std::string& name) {
    if (name == "none") {
        return {};
    }
    if (name == "pcx8" || name == "pcx24" || name == "pcx1") {
        return savedPage(uint32_t(std::stoi(name.substr(3))), 9);
    }
    if (name == "short8") {
        return DcxFile()
            .fullTable(false)
            .page(eightBitPage(10))
            .page(eightBitPage(20))
            .page(eightBitPage(30))
            .bytes();
    }
    if (name == "mixed") {
        return DcxFile()
            .page(eightBitPage(10))
            .page(savedPage(24, 1))
            .page(eightBitPage(20, 5, 0x0B))
            .page(eightBitPage(30))
            .bytes();
    }
    if (name == "pastEnd") {
        Bytes dcx = DcxFile().page(eightBitPage(10)).page(eightBitPage(20)).bytes();
        putU32(dcx, 12, static_cast<uint32_t>(dcx.size()) + 300);
        return dcx;
    }
    if (name == "shuffled") {
        // Page order 3, 1, 2 in the file; page 2's slot also names page 1's start.
        Bytes dcx =
            DcxFile().page(eightBitPage(10)).page(eightBitPage(20)).page(eightBitPage(30)).bytes();
        const uint32_t a = readU32(dcx, 4), b = readU32(dcx, 8), c = readU32(dcx, 12);
        putU32(dcx, 4, c);
        putU32(dcx, 8, a);
        putU32(dcx, 12, b);
        putU32(dcx, 16, a);
        return dcx;
    }
    if (name == "tiny") {
        // 8-bit pages too short for a whole trailer of their own.
        const Bytes page =
            PcxFile().window(0, 0, 3, 0).bits(8).bytesPerLine(4).row({1, 2, 3, 4}).bytes();
        return DcxFile().page(page).page(page).page(page).bytes();
    }
    if (name == "full") {
        DcxFile dcx;
        for (int i = 0; i < 1022; ++i) {
            dcx.page(eightBitPage(uint8_t(i)));
        }
        return dcx.bytes();
    }
    ADD_FAILURE() << "no start file " << name;
    return {};
}

struct EditCase {
    const char* name;
    const char* start;
    // Steps apart by spaces: a<bits> appends, i<n>.<bits> inserts in front of page n,
    // r<n>.<bits> replaces page n, d<n> deletes page n; x<count> repeats the step after it.
    const char* steps;
    uint64_t digest; // of every step's status and the file after it
};

void PrintTo(const EditCase& c, std::ostream* out) {
    *out << c.name;
}

int32_t runStep(const std::string& file, const std::string& step, int seed) {
    savehost::SaveHost host;
    const char op = step[0];
    int32_t page = 0;
    uint32_t bits = 0;
    if (op == 'd') {
        DeletePageRequest request{};
        request.fileName = file.c_str();
        request.pageNumber = static_cast<uint32_t>(std::stoi(step.substr(1)));
        return fltDeletePage(&request);
    }
    if (op == 'a') {
        bits = static_cast<uint32_t>(std::stoi(step.substr(1)));
    } else {
        const size_t dot = step.find('.');
        page = std::stoi(step.substr(1, dot - 1));
        bits = static_cast<uint32_t>(std::stoi(step.substr(dot + 1)));
    }
    host = savehost::SaveHost::picture(int32_t(bits), 3 + seed % 4, 1 + seed % 3, seed);
    host.keepRowBuffers = false;
    switch (op) {
    case 'a':
        return host.save(file, bits, SAVE_APPEND);
    case 'i':
        return host.save(file, bits, 0, PAGE_INSERT, page);
    case 'r':
        return host.save(file, bits, 0, PAGE_REPLACE, page);
    default:
        ADD_FAILURE() << "no step " << step;
        return -1;
    }
}

class EditSequence : public testing::TestWithParam<EditCase> {};

// Each sequence's statuses and files, byte for byte, by their digests: any byte that a step
// writes elsewhere or leaves out shows.
TEST_P(EditSequence, WritesTheSameBytes) {
    const EditCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path("edit.dcx");
    const Bytes start = startFile(c.start);
    if (std::string(c.start) != "none") {
        writeFile(file, start);
    }
    Digest digest;
    std::istringstream steps(c.steps);
    std::string step;
    int seed = 0;
    while (steps >> step) {
        int repeat = 1;
        if (step[0] == 'x') {
            repeat = std::stoi(step.substr(1));
            steps >> step;
        }
        for (int i = 0; i < repeat; ++i) {
            digest.add(runStep(file, step, ++seed));
            digest.add(readFile(file));
        }
    }
    EXPECT_EQ(digest.value, c.digest) << std::hex << "0x" << digest.value;
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

const EditCase EDIT_CASES[] = {
    {"AppendsToNothing", "none", "a8 a24 a1 a4 a8", 0x99917bc5a3c44924ull},
    {"PlainPcxBecomesDcx", "pcx8", "a8", 0xadc1732c7ca311e6ull},
    {"PlainPcxInsertFirst", "pcx8", "i1.8", 0x5ada8fddfe8fc4aeull},
    {"PlainPcxReplaced", "pcx24", "r1.8 a8", 0xe8e9482e37ceeeecull},
    {"PlainOneBitThenEdits", "pcx1", "a1 i2.8 r1.24", 0xf1a1828b6bf3157ull},
    {"ShortTableGrows", "short8", "a8", 0x534c5af5a908fc0full},
    {"ShortTableInserts", "short8", "i2.8 i1.24", 0x670729374cf3d505ull},
    {"ShortTableReplacesFit", "short8", "r2.8 r3.8 r1.8", 0x51caca55d0232afull},
    {"ReplaceMiddleKeepsNeighbour", "mixed", "r2.8 r3.8 a8", 0x8b4fa6ab0f4fa3ffull},
    {"ReplaceLastKeepsNeighbour", "mixed", "r4.24 r4.8", 0x7b1fdb47c28cba9eull},
    {"ReplaceMarkerless", "mixed", "r4.8 r1.8", 0x691425a085b73aacull},
    {"InsertsAndReplacesMixed", "mixed", "i1.8 i3.24 r2.8 r6.8 i6.1", 0x9907f01f80f0d5f7ull},
    {"DeletesAndAppends", "mixed", "d2 a8 d1 r2.8 d3 a24", 0xd49bd1eb9aa65691ull},
    {"StaleSlotDropped", "pastEnd", "a8 r2.8", 0xe4cb8b5acd9d3328ull},
    {"StaleSlotInsert", "pastEnd", "i3.8 i1.8", 0x170109e81a49d0b8ull},
    {"ShuffledReplaces", "shuffled", "r2.8 r3.8 r1.8 a8", 0x29bc1f53d06dcccfull},
    {"ShuffledDeletes", "shuffled", "d1 a8 d2 i1.8", 0xa81eec049582b5feull},
    {"TinyPagesReplaced", "tiny", "r1.8 r3.8 r2.24", 0x73314bc3caa16ab1ull},
    {"ManyAppendsThenEdits", "none", "x300 a8 r150.8 i1.8 r300.24 d151 r301.8 a24",
     0x7fc0415e9722efacull},
    {"ManyMixedAppends", "pcx8", "x100 a24 x100 a8 r50.8 r101.8 r201.8", 0x19a104a1ec7ba298ull},
    {"FullTable", "full", "a8 a8 i3.8 r1022.8 r1.8 r1023.8 d500 a24", 0x78ae1c5d41a51067ull},
};

INSTANTIATE_TEST_SUITE_P(Table, EditSequence, testing::ValuesIn(EDIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- keepTrailers against its rule read the plain way ----

using Slots = std::vector<uint32_t>;

// Where a page ends by the rule: the smallest listed offset above its start and below size.
uint32_t plainEnd(const Slots& slots, uint32_t start, uint32_t size) {
    uint32_t end = size;
    for (const uint32_t slot : slots) {
        if (start < slot && slot < end) {
            end = slot;
        }
    }
    return end;
}

// keepTrailers on file bytes: every page of after, once, in slot order, that before lists
// too and whose end moved later while it held its header and a whole trailer, gets its
// trailer (an 8-bit page's, marked 12) copied to just before its new end.
int32_t plainKeep(Bytes& file, const Slots& before, uint32_t beforeSize, const Slots& after,
                  uint32_t afterSize) {
    for (size_t i = 0; i < after.size(); ++i) {
        const uint32_t start = after[i];
        if (std::find(after.begin(), after.begin() + long(i), start) != after.begin() + long(i) ||
            std::find(before.begin(), before.end(), start) == before.end()) {
            continue;
        }
        const uint32_t oldEnd = plainEnd(before, start, beforeSize);
        const uint32_t newEnd = plainEnd(after, start, afterSize);
        if (newEnd <= oldEnd || uint64_t{oldEnd} < uint64_t{start} + 128 + 769) {
            continue;
        }
        if (uint64_t{start} + 128 > file.size()) {
            return ERR_READ;
        }
        pcx::PcxHeader header;
        std::memcpy(&header, file.data() + start, sizeof(header));
        if (!pcx::hasTrailer(header)) {
            continue;
        }
        if (oldEnd > file.size()) {
            return ERR_READ;
        }
        const Bytes trailer(file.begin() + (oldEnd - 769), file.begin() + oldEnd);
        if (trailer[0] != 12) {
            continue;
        }
        file.resize(std::max<size_t>(file.size(), newEnd));
        std::copy(trailer.begin(), trailer.end(), file.begin() + (newEnd - 769));
    }
    return RESULT_OK;
}

struct KeepRun {
    int32_t result;
    Bytes file;
};

KeepRun filterKeep(const Bytes& bytes, const Slots& before, uint32_t beforeSize, const Slots& after,
                   uint32_t afterSize) {
    TempDir dir;
    const std::string name = dir.path("keep.dcx");
    writeFile(name, bytes);
    auto table = [](const Slots& slots) {
        pcx::PageTable t{};
        t.signature = DCX_SIGNATURE;
        std::copy(slots.begin(), slots.end(), t.pageOffsets);
        return t;
    };
    const pcx::PageTable b = table(before);
    const pcx::PageTable a = table(after);
    const int64_t handle = kernelOpen(name.c_str(), KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE);
    EXPECT_NE(handle, -1);
    KeepRun run{pcx::keepTrailers(handle, b, beforeSize, a, afterSize), {}};
    kernelClose(handle);
    run.file = readFile(name);
    return run;
}

// splitmix64, so that every run draws the same cases.
struct Draw {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint64_t bound) { return static_cast<uint32_t>(next() % bound); }
};

// Pages of the kinds whose trailers an edit keeps or must leave alone, one after another.
struct DrawnFile {
    Bytes bytes;
    Slots starts; // of each page, in file order
};

DrawnFile drawFile(Draw& draw, int32_t pages) {
    DrawnFile file;
    file.bytes.assign(8 + draw.below(64), 0x5A);
    for (int32_t p = 0; p < pages; ++p) {
        file.starts.push_back(static_cast<uint32_t>(file.bytes.size()));
        const auto seed = static_cast<uint8_t>(draw.below(256));
        Bytes page;
        switch (draw.below(9)) {
        case 0:
            page = eightBitPage(seed, 5, 11); // marked as no trailer
            break;
        case 1:
            page = eightBitPage(seed, 3); // a version without palettes
            break;
        case 2: {
            static const Bytes colour[] = {savedPage(24, 1), savedPage(24, 2)};
            page = colour[seed % 2];
            break;
        }
        case 3: // an 8-bit page too short for a trailer of its own
            page =
                PcxFile().window(0, 0, 3, 0).bits(8).bytesPerLine(4).row({seed, 2, 3, 4}).bytes();
            break;
        case 4: // no rows: the header and the trailer, just long enough to have one
            page = PcxFile()
                       .window(0, 0, 3, 1)
                       .bits(8)
                       .bytesPerLine(4)
                       .trailer({{seed, 1, 2}})
                       .bytes();
            break;
        default:
            page = eightBitPage(seed);
            break;
        }
        // Bytes of a replaced or deleted page behind some pages.
        page.resize(page.size() + (draw.below(3) == 0 ? draw.below(900) : 0), seed);
        file.bytes.insert(file.bytes.end(), page.begin(), page.end());
    }
    return file;
}

// An offset a slot may hold: a page's start mostly, else one inside a page or past the end.
uint32_t drawSlot(Draw& draw, const DrawnFile& file) {
    const auto size = static_cast<uint32_t>(file.bytes.size());
    switch (draw.below(8)) {
    case 0:
        return 1 + draw.below(size - 1);
    case 1:
        return size + draw.below(2) * (1 + draw.below(1000));
    default:
        return file.starts[draw.below(file.starts.size())];
    }
}

struct KeepCase {
    Slots before, after;
    uint32_t beforeSize, afterSize;
};

// A change of the kinds the filter makes (a page added, inserted or put in place of another
// at the end of the file, a slot taken out, a cut-short page given back), or two tables drawn
// apart.
KeepCase drawChange(Draw& draw, const DrawnFile& file) {
    const auto size = static_cast<uint32_t>(file.bytes.size());
    const uint32_t last = file.starts.back();
    KeepCase c;
    const uint32_t kind = draw.below(6);
    // Every page listed, in an order of its own, with a stray slot now and then.
    c.before = file.starts;
    for (size_t i = c.before.size(); i > 1; --i) {
        std::swap(c.before[i - 1], c.before[draw.below(i)]);
    }
    for (uint32_t stray = draw.below(4); stray > 1; --stray) {
        c.before.insert(c.before.begin() + long(draw.below(c.before.size() + 1)),
                        drawSlot(draw, file));
    }
    if (kind < 3) { // the last page is the new one
        c.before.erase(std::remove(c.before.begin(), c.before.end(), last), c.before.end());
        if (c.before.empty()) {
            c.before.push_back(file.starts.front());
        }
        c.beforeSize = last;
        c.afterSize = size;
        c.after = c.before;
        const size_t at = draw.below(c.after.size() + 1);
        if (kind == 2 && at < c.after.size()) {
            c.after[at] = last;
        } else {
            c.after.insert(c.after.begin() + long(at), last);
        }
        return c;
    }
    if (kind == 3) {
        c.beforeSize = c.afterSize = size;
        c.after = c.before;
        c.after.erase(c.after.begin() + long(draw.below(c.after.size())));
        return c;
    }
    if (kind == 4) {
        c.after = c.before;
        c.beforeSize = file.starts[draw.below(file.starts.size())] + draw.below(2000);
        c.afterSize = size;
        return c;
    }
    c.before.resize(1 + draw.below(c.before.size()));
    for (size_t i = 0, n = 1 + draw.below(file.starts.size() + 2); i < n; ++i) {
        c.after.push_back(drawSlot(draw, file));
    }
    c.beforeSize = draw.below(2) == 0 ? size : drawSlot(draw, file);
    c.afterSize = draw.below(2) == 0 ? size : drawSlot(draw, file);
    return c;
}

// Drawn files and changes, small and up to a full table: the filter's file and result are
// the plain reading's, byte for byte.
TEST(KeepTrailers, WritesWhatThePlainRuleWrites) {
    Draw draw{20240601};
    int copied = 0;
    for (int round = 0; round < 2000; ++round) {
        const int32_t pages = round % 100 == 99 ? 1000 : 1 + int32_t(draw.below(8));
        const DrawnFile file = drawFile(draw, pages);
        KeepCase c = drawChange(draw, file);
        c.before.resize(std::min<size_t>(c.before.size(), pcx::MAX_PAGES));
        c.after.resize(std::min<size_t>(c.after.size(), pcx::MAX_PAGES));
        SCOPED_TRACE(testing::Message() << "round " << round);
        Bytes want = file.bytes;
        const int32_t result = plainKeep(want, c.before, c.beforeSize, c.after, c.afterSize);
        const KeepRun got = filterKeep(file.bytes, c.before, c.beforeSize, c.after, c.afterSize);
        ASSERT_EQ(got.result, result);
        ASSERT_EQ(got.file, want);
        copied += want != file.bytes;
        ASSERT_EQ(kernelLiveBlocks(), 0);
        ASSERT_EQ(kernelLiveHandles(), 0);
    }
    // The draws reach the copies they are meant to check.
    EXPECT_GT(copied, 100);
}

} // namespace
