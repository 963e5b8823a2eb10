// The bytes that page-table edits write: whole edit sequences through fltSave and
// fltDeletePage against digests of the files they give, and keepTrailers against a plain
// reading of its rule over many table changes.
#include <gtest/gtest.h>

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

// Each sequence's files, byte for byte, as the table edits are meant to leave them: the
// digests were taken from the saver whose trailer keeping compared every pair of pages.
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

} // namespace
