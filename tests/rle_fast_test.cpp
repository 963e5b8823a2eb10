// The fast codec and shuffles against the plain ones in reference_codec.h, at every vector
// level this CPU runs (the portable level always): same bytes, same decoder state after every
// line, same reads.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "Common/Pcx/rle_fast.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"
#include "tests/reference_codec.h"

namespace {

using fixtures::Bytes;
using pcx::VectorLevel;

std::vector<VectorLevel> levels() {
    std::vector<VectorLevel> all;
    for (const pcx::NamedVectorLevel& named : pcx::availableVectorLevels()) {
        all.push_back(named.level);
    }
    return all;
}

// The level's own name, capitalized: "Portable", "Ssse3".
std::string levelName(const testing::TestParamInfo<VectorLevel>& info) {
    std::string name = pcx::VECTOR_LEVELS[static_cast<size_t>(info.param)].name;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

// Lines of a kind, for the encoder and for coded streams.
Bytes makeLine(std::mt19937& rng, int kind, size_t length) {
    Bytes line(length);
    uint32_t value = rng() & 0xFF;
    for (size_t i = 0; i < length; ++i) {
        switch (kind) {
        case 0: // noise
            line[i] = static_cast<uint8_t>(rng());
            break;
        case 1: // smooth: slow steps, short and long runs
            if (rng() % 6 == 0) {
                value += rng() % 3 - 1;
            }
            line[i] = static_cast<uint8_t>(value);
            break;
        case 2: // long runs around the 63 limit, high values
            if (rng() % 61 == 0) {
                value = 0xB0 + rng() % 0x50;
            }
            line[i] = static_cast<uint8_t>(value);
            break;
        default: // pairs and singles of high bytes
            line[i] = static_cast<uint8_t>(0xBE + rng() % 4);
            break;
        }
    }
    return line;
}

class EncodeFast : public testing::TestWithParam<VectorLevel> {};

TEST_P(EncodeFast, GivesThePlainBytesForLinesOfEveryKindAndLength) {
    std::mt19937 rng(7);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 140; ++n) {
        lengths.push_back(n);
    }
    for (size_t n : {189u, 190u, 1000u, 4096u, 4097u, 12289u}) {
        lengths.push_back(n);
    }
    for (int kind = 0; kind < 4; ++kind) {
        for (size_t length : lengths) {
            for (int repeat = 0; repeat < 3; ++repeat) {
                Bytes line = makeLine(rng, kind, length + 1); // room for the even byte
                Bytes plain(2 * line.size() + 2, 0xEE);
                Bytes fast(2 * line.size() + 2, 0xEE);
                const auto n = static_cast<int32_t>(length);
                const int64_t want = reference::encodeLine(line.data(), plain.data(), n);
                const int64_t got = pcx::encodeLineFast(line.data(), fast.data(), n, GetParam());
                ASSERT_EQ(got, want) << "kind " << kind << " length " << length;
                ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + want, fast.begin()))
                    << "kind " << kind << " length " << length;
            }
        }
    }
}

TEST_P(EncodeFast, CodesRunsAtTheLimitsAsThePlainEncoder) {
    for (size_t run : {1u, 2u, 62u, 63u, 64u, 65u, 126u, 127u, 189u}) {
        for (uint8_t value : {0x00, 0xBF, 0xC0, 0xFF}) {
            Bytes line(run + 3, value);
            line[run] = static_cast<uint8_t>(value ^ 1);
            Bytes plain(2 * line.size()), fast(2 * line.size());
            const auto n = static_cast<int32_t>(run + 1);
            const int64_t want = reference::encodeLine(line.data(), plain.data(), n);
            ASSERT_EQ(pcx::encodeLineFast(line.data(), fast.data(), n, GetParam()), want);
            ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + want, fast.begin()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EncodeFast, testing::ValuesIn(levels()), levelName);

// A file of coded bytes read by both decoders in the same lines, each with its own handle and
// read buffer; every line's output, result and state must agree.
struct DecodeCase {
    Bytes coded;
    std::vector<int32_t> lines;
    uint32_t bufferSize;
};

void decodeBoth(const DecodeCase& c, VectorLevel level, const std::string& what) {
    fixtures::TempDir dir;
    const std::string file = dir.path("coded.bin");
    fixtures::writeFile(file, c.coded);
    const int64_t plainHandle = kernelOpen(file.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    const int64_t fastHandle = kernelOpen(file.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(plainHandle, -1);
    ASSERT_NE(fastHandle, -1);
    Bytes plainBuffer(c.bufferSize), fastBuffer(c.bufferSize);
    pcx::DecoderState plain, fast;
    plain.buffer = plainBuffer.data();
    fast.buffer = fastBuffer.data();
    plain.count = plain.position = fast.count = fast.position = c.bufferSize;
    for (size_t k = 0; k < c.lines.size(); ++k) {
        const int32_t length = c.lines[k];
        Bytes want(static_cast<size_t>(length) + 1, 0x5A);
        Bytes got(static_cast<size_t>(length) + 1, 0xA5);
        const int32_t wantN = reference::decodeLine(plainHandle, want.data(), length, plain);
        const int32_t gotN = pcx::decodeLineFast(fastHandle, got.data(), length, fast, level);
        ASSERT_EQ(gotN, wantN) << what << " line " << k;
        ASSERT_TRUE(std::equal(want.begin(), want.end() - 1, got.begin())) << what << " line " << k;
        ASSERT_EQ(got.back(), 0xA5) << what << " line " << k << ": wrote past the line";
        ASSERT_EQ(fast.count, plain.count) << what << " line " << k;
        ASSERT_EQ(fast.position, plain.position) << what << " line " << k;
        ASSERT_EQ(fast.runLeft, plain.runLeft) << what << " line " << k;
        ASSERT_EQ(fast.runByte, plain.runByte) << what << " line " << k;
    }
    ASSERT_EQ(plainBuffer, fastBuffer) << what;
    kernelClose(plainHandle);
    kernelClose(fastHandle);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

class DecodeFast : public testing::TestWithParam<VectorLevel> {};

TEST_P(DecodeFast, MatchesThePlainDecoderOnNamedEdgeCases) {
    struct Named {
        const char* name;
        DecodeCase c;
    };
    const std::vector<Named> cases = {
        {"run across lines, planes and rows",
         {{0xFF, 0x11, 0xFF, 0x22, 0x05}, {10, 50, 3, 70}, 4096}},
        {"zero counts", {{0xC0, 0x44, 0x01, 0xC0, 0xC0, 0xC2, 0xC0, 0x07}, {2, 3, 5}, 4096}},
        {"ends between count and value", {{0x01, 0x02, 0xC5}, {4, 4, 4}, 4096}},
        {"ends between count and value at a refill", {{0x01, 0x02, 0xC5}, {8, 8}, 3}},
        {"ends inside a run", {{0x03, 0xFF, 0x09}, {40, 40, 40}, 2}},
        {"empty data", {{}, {5, 5}, 16}},
        {"lines of length 0", {{0xC3, 0x01, 0x02}, {0, 2, 0, 2}, 1}},
        {"literal C0 coded as a run", {{0xC1, 0xC0, 0xC1, 0xFF}, {1, 1}, 1}},
    };
    for (const Named& named : cases) {
        decodeBoth(named.c, GetParam(), named.name);
    }
}

TEST_P(DecodeFast, MatchesThePlainDecoderOnRandomStreamsLinesAndBuffers) {
    std::mt19937 rng(11);
    for (uint32_t bufferSize : {1u, 2u, 3u, 5u, 17u, 64u, 100u, 1000u, 4096u}) {
        for (int kind = 0; kind < 5; ++kind) {
            Bytes coded;
            if (kind < 4) {
                // Coded lines of one kind, so literals and runs look like a real page.
                for (int k = 0; k < 8; ++k) {
                    Bytes line = makeLine(rng, kind, 64 + rng() % 900);
                    Bytes plain = fixtures::encodePlain(line);
                    coded.insert(coded.end(), plain.begin(), plain.end());
                }
            } else {
                // Any bytes at all: zero counts, runs longer than lines, high literals.
                coded.resize(3000 + rng() % 2000);
                for (uint8_t& b : coded) {
                    b = static_cast<uint8_t>(rng() % 3 == 0 ? 0xC0 | (rng() & 63) : rng());
                }
            }
            // Cut the data anywhere, often between a count byte and its value.
            coded.resize(coded.size() - rng() % 40);
            DecodeCase c{coded, {}, bufferSize};
            int64_t total = 0;
            while (total < static_cast<int64_t>(coded.size()) * 3 + 200) {
                const int32_t length = rng() % 4 == 0 ? static_cast<int32_t>(rng() % 5000)
                                                      : static_cast<int32_t>(rng() % 300);
                c.lines.push_back(length);
                total += length;
            }
            decodeBoth(c, GetParam(),
                       "buffer " + std::to_string(bufferSize) + " kind " + std::to_string(kind));
        }
    }
}

TEST_P(DecodeFast, MatchesThePlainDecoderOnShortLinesOfEveryLength) {
    // An icon's plane lines, coded one by one and read a plane line or a row (3 or 4 of them)
    // at a time: every length where the windows near a line's end stop or go on, noisy data
    // above all, runs carried from line to line, and data that ends inside a line.
    std::mt19937 rng(23);
    for (int32_t length = 1; length <= 200; ++length) {
        for (int kind : {0, 3, 1}) {
            Bytes coded;
            for (int k = 0; k < 12; ++k) {
                const Bytes plain =
                    fixtures::encodePlain(makeLine(rng, kind, static_cast<size_t>(length)));
                coded.insert(coded.end(), plain.begin(), plain.end());
            }
            coded.resize(coded.size() - rng() % (coded.size() / 3 + 1));
            for (int32_t planes : {1, 3, 4}) {
                for (uint32_t bufferSize : {29u, 4096u}) {
                    DecodeCase c{coded, std::vector<int32_t>(14, length * planes), bufferSize};
                    decodeBoth(c, GetParam(),
                               "length " + std::to_string(length) + " kind " +
                                   std::to_string(kind) + " planes " + std::to_string(planes) +
                                   " buffer " + std::to_string(bufferSize));
                }
            }
        }
    }
}

TEST_P(DecodeFast, AReadThatFailsGivesThePlainResult) {
    // A failed read ends the data: the nth read failing must end both decoders at one point.
    std::mt19937 rng(3);
    Bytes coded;
    for (int k = 0; k < 6; ++k) {
        Bytes plain = fixtures::encodePlain(makeLine(rng, k % 2, 700));
        coded.insert(coded.end(), plain.begin(), plain.end());
    }
    fixtures::TempDir dir;
    const std::string file = dir.path("coded.bin");
    fixtures::writeFile(file, coded);
    for (int64_t nth = 1; nth <= 12; ++nth) {
        std::vector<Bytes> results[2];
        for (int which = 0; which < 2; ++which) {
            const int64_t handle =
                kernelOpen(file.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
            ASSERT_NE(handle, -1);
            Bytes buffer(97);
            pcx::DecoderState state;
            state.buffer = buffer.data();
            state.count = state.position = 97;
            kernelInjectFault(KERNEL_FAULT_READ, nth);
            for (int line = 0; line < 8; ++line) {
                Bytes out(700);
                const int32_t n =
                    which == 0 ? reference::decodeLine(handle, out.data(), 700, state)
                               : pcx::decodeLineFast(handle, out.data(), 700, state, GetParam());
                out.push_back(static_cast<uint8_t>(n & 0xFF));
                out.push_back(static_cast<uint8_t>(n >> 8));
                results[which].push_back(out);
            }
            kernelInjectFault(KERNEL_FAULT_READ, 0);
            kernelClose(handle);
        }
        ASSERT_EQ(results[0], results[1]) << "read " << nth << " fails";
    }
    EXPECT_EQ(kernelLiveHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, DecodeFast, testing::ValuesIn(levels()), levelName);

class ShuffleFast : public testing::TestWithParam<VectorLevel> {};

TEST_P(ShuffleFast, InterleaveMatchesThePlainLoop) {
    std::mt19937 rng(5);
    for (int32_t n = 0; n <= 100; ++n) {
        Bytes planes(3 * static_cast<size_t>(n) + 1);
        for (uint8_t& b : planes) {
            b = static_cast<uint8_t>(rng());
        }
        const uint8_t* red = planes.data();
        Bytes want(3 * static_cast<size_t>(n) + 1, 0x77), got(want);
        reference::interleave(red, red + n, red + 2 * n, want.data(), n);
        pcx::interleaveRgb(red, red + n, red + 2 * n, got.data(), n, GetParam());
        ASSERT_EQ(got, want) << "interleave of " << n;
    }
}

TEST_P(ShuffleFast, BitPlaneMergesMatchThePlainLoop) {
    // Plane byte counts around the vector widths, odd ones, and plane lines apart by more than
    // they hold (the loader's lines are apart by their length; a wider stride catches a plane
    // read from the wrong line).
    struct Merge {
        const char* name;
        int32_t planes;
        int32_t bits;
    };
    const Merge merges[] = {{"spread", 2, 2}, {"nibbles of 3", 3, 4}, {"nibbles of 4", 4, 4}};
    std::mt19937 rng(31);
    for (const Merge& merge : merges) {
        for (int32_t n = 0; n <= 100; ++n) {
            for (int32_t gap : {0, 7}) {
                const int32_t stride = n + gap;
                Bytes planes(static_cast<size_t>(merge.planes * stride) + 1);
                for (uint8_t& b : planes) {
                    b = static_cast<uint8_t>(rng());
                }
                const size_t rowBytes = static_cast<size_t>(n * merge.bits);
                Bytes want(rowBytes + 1, 0x77), got(want);
                reference::mergeBitPlanes(planes.data(), stride, merge.planes, merge.bits,
                                          want.data(), n);
                if (merge.planes == 2) {
                    pcx::spreadTwoPlanes(planes.data(), planes.data() + stride, got.data(), n,
                                         GetParam());
                } else {
                    pcx::packNibbles(planes.data(), stride, merge.planes, got.data(), n,
                                     GetParam());
                }
                ASSERT_EQ(got, want) << merge.name << " of " << n << " gap " << gap;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, ShuffleFast, testing::ValuesIn(levels()), levelName);

// Whole 24-bit pages through fltSave and fltLoad, where the split, the encoder, the decoder
// and the interleave meet: odd widths (a padding byte per plane line), runs that the plain
// encoder cuts at the line's end, tiny read buffers.
#if defined(__x86_64__) || defined(__i386__)
TEST(FastPathsInTheFilter, TheDetectedLevelIsTheHighestTheProcessorRuns) {
    // The filter reads the dynamic loader's findings; libgcc asks the processor itself. A level
    // left out of the first would go unused, and untested by every suite that iterates levels.
    const VectorLevel expected =
        !__builtin_cpu_supports("ssse3") || !__builtin_cpu_supports("popcnt")
            ? VectorLevel::portable
        : __builtin_cpu_supports("avx2") ? VectorLevel::avx2
                                         : VectorLevel::ssse3;
    EXPECT_EQ(pcx::detectedVectorLevel(), expected);
}
#endif

TEST(FastPathsInTheFilter, TwentyFourBitPagesGiveThePlainBytesAndComeBackWhole) {
    std::mt19937 rng(17);
    fixtures::TempDir dir;
    const std::string file = dir.path("page.pcx");
    for (int32_t width : {1, 2, 15, 16, 17, 33, 100, 257}) {
        for (int kind = 0; kind < 3; ++kind) {
            fixtures::SaveImage image;
            image.width = width;
            image.height = 5;
            image.sourceBits = 24;
            image.preparedBits = 24;
            Bytes expected;
            for (int32_t y = 0; y < image.height; ++y) {
                Bytes row = makeLine(rng, kind, 3 * static_cast<size_t>(width));
                for (int32_t p = 0; p < 3; ++p) {
                    Bytes plane(static_cast<size_t>(width + (width & 1)), 0);
                    reference::splitPlane(row.data(), p, plane.data(), width);
                    Bytes coded = fixtures::encodePlain(plane);
                    expected.insert(expected.end(), coded.begin(), coded.end());
                }
                image.rows.push_back(row);
            }
            ASSERT_EQ(fixtures::savePage(file, image, 24, 0, 0, 1), RESULT_OK);
            const Bytes saved = fixtures::readFile(file);
            ASSERT_EQ(Bytes(saved.begin() + 128, saved.end()), expected)
                << "width " << width << " kind " << kind;
            for (uint32_t buffer : {1u, 2u, 3u, 4096u}) {
                fixtures::LoadResult loaded =
                    fixtures::loadPage(file, 1, width, image.height, 24, 3 * width, buffer);
                ASSERT_EQ(loaded.status, RESULT_OK);
                ASSERT_EQ(loaded.rows, image.rows)
                    << "width " << width << " kind " << kind << " buffer " << buffer;
            }
        }
    }
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

TEST(FastPathsInTheFilter, PagesOfSeveralPlanesMergeAsThePlainLoops) {
    // Every layout of several planes, plane lines long enough for the vector loops and of odd
    // byte counts, coded line by line or as one line (runs carried from plane to plane and row
    // to row), and the data cut inside a row: rows before the cut are the plain merge of their
    // plane lines, rows after it 0.
    struct Layout {
        uint8_t bits;
        uint8_t planes;
        int32_t hostBits;
    };
    const Layout layouts[] = {{1, 2, 2}, {1, 3, 4}, {1, 4, 4}, {8, 3, 24}, {8, 4, 24}};
    constexpr int32_t HEIGHT = 4;
    std::mt19937 rng(41);
    fixtures::TempDir dir;
    const std::string file = dir.path("planes.pcx");
    for (const Layout& layout : layouts) {
        for (int32_t width : {1, 63, 129, 257, 520, 1001}) {
            for (int kind : {0, 2}) {
                const int32_t length = layout.bits == 8 ? width : (width + 7) / 8;
                const int32_t hostLine = (width * layout.hostBits + 7) / 8;
                fixtures::PcxFile pcx;
                pcx.window(0, 0, static_cast<int16_t>(width - 1), HEIGHT - 1)
                    .bits(layout.bits)
                    .planes(layout.planes)
                    .bytesPerLine(static_cast<int16_t>(length));
                fixtures::PcxFile joined = pcx; // the page's plane lines coded as one line
                Bytes all;
                std::vector<Bytes> expected;
                size_t cut = 0; // coded bytes up to the middle of row 2's plane line 1
                size_t coded = 0;
                for (int32_t y = 0; y < HEIGHT; ++y) {
                    Bytes lines;
                    for (int32_t k = 0; k < layout.planes; ++k) {
                        const Bytes line = makeLine(rng, kind, static_cast<size_t>(length));
                        pcx.row(line);
                        const size_t size = fixtures::encodePlain(line).size();
                        cut = y == 2 && k == 1 ? coded + size / 2 : cut;
                        coded += size;
                        lines.insert(lines.end(), line.begin(), line.end());
                    }
                    all.insert(all.end(), lines.begin(), lines.end());
                    Bytes row(static_cast<size_t>(length) * 4 + 1, 0);
                    const uint8_t* first = lines.data();
                    if (layout.bits == 8) {
                        reference::interleave(first, first + length, first + 2 * length, row.data(),
                                              length);
                    } else {
                        reference::mergeBitPlanes(first, length, layout.planes, layout.hostBits,
                                                  row.data(), length);
                    }
                    expected.emplace_back(row.begin(), row.begin() + hostLine);
                }
                joined.coded(fixtures::encodePlain(all));
                Bytes cutPage = pcx.bytes();
                cutPage.resize(128 + cut);
                struct Variant {
                    const char* name;
                    Bytes bytes;
                    bool damaged;
                };
                const Variant variants[] = {{"", pcx.bytes(), false},
                                            {" joined", joined.bytes(), false},
                                            {" cut", cutPage, true}};
                for (const auto& [variant, bytes, damaged] : variants) {
                    fixtures::writeFile(file, bytes);
                    const std::string what = "layout " + std::to_string(layout.bits) + "x" +
                                             std::to_string(layout.planes) + " width " +
                                             std::to_string(width) + " kind " +
                                             std::to_string(kind) + variant;
                    for (uint32_t buffer : {7u, 4096u}) {
                        const fixtures::LoadResult got = fixtures::loadPage(
                            file, 1, width, HEIGHT, layout.hostBits, hostLine, buffer);
                        ASSERT_EQ(got.status, RESULT_OK) << what;
                        ASSERT_EQ(got.rows.size(), size_t{HEIGHT}) << what;
                        for (int32_t y = 0; y < HEIGHT; ++y) {
                            const bool ended = damaged && y >= 2;
                            EXPECT_EQ((got.flags[size_t(y)] & ROW_DATA_ENDED) != 0, ended)
                                << what << " row " << y;
                            if (!ended) {
                                EXPECT_EQ(got.rows[size_t(y)], expected[size_t(y)])
                                    << what << " row " << y;
                            } else if (y == 3) {
                                EXPECT_EQ(got.rows[size_t(y)], Bytes(size_t(hostLine), 0))
                                    << what << " row " << y;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

} // namespace
