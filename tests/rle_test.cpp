// Run-length coding: the encoder's bytes, the decoder's output and carried state, and the
// decoder's refill rule, read through the kernel from real files.
#include <gtest/gtest.h>

#include <random>

#include "Common/Pcx/rle.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"
#include "tests/reference_codec.h"

using namespace fixtures;

namespace {

Bytes repeat(size_t count, uint8_t value) {
    return Bytes(count, value);
}

// The first argument is taken by value, so the caller's bytes stay as they were.
Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The length is passed apart from the input, so a case can hold the extra byte that an odd length
// reads, or ask for zero or negative lengths. Two output bytes per input byte is the worst case,
// reached when no two neighbours match and each is 0xC0 or above.
Bytes encode(const Bytes& input, int32_t length) {
    Bytes out(2 * input.size() + 2, 0xEE);
    const int64_t written = pcx::encodeLine(input.data(), out.data(), length);
    out.resize(static_cast<size_t>(written));
    return out;
}

// A coded file opened through the kernel, with a decoder state set up the way the loader
// sets it up for a page.
class CodedFile {
  public:
    // The position starts past the count, so the first byte wanted forces a refill, and the count
    // is the size that refill asks for. The spare byte in the buffer gives even a bufferSize of 0
    // some storage to point at.
    CodedFile(const Bytes& coded, uint32_t bufferSize) : buffer_(bufferSize + 1u, 0) {
        path_ = dir_.path("coded.bin");
        writeFile(path_, coded);
        handle_ = kernelOpen(path_.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
        state.buffer = buffer_.data();
        state.count = bufferSize;
        state.position = bufferSize + 1;
        state.runLeft = 0;
    }
    ~CodedFile() { kernelClose(handle_); }

    // Decode one line of length bytes; the line buffer is pre-filled so that a byte the
    // decoder forgot to clear shows.
    Bytes decode(int32_t length, int32_t* produced) {
        // A negative length gives an empty line here but still reaches the decoder unchanged.
        Bytes line(length > 0 ? static_cast<size_t>(length) : 0, 0xEE);
        *produced = pcx::decodeLine(handle_, line.data(), length, state);
        return line;
    }

    // More bytes at the end of the file, after the decoder has read from it.
    void append(const Bytes& more) { writeFile(path_, join(readFile(path_), more)); }

    // Public so that tests can check the count, position and carried run between calls.
    pcx::DecoderState state;

  private:
    TempDir dir_;
    std::string path_;
    Bytes buffer_;
    int64_t handle_ = -1;
};

// ---- encoder ---------------------------------------------------------------------------

struct EncodeCase {
    const char* name;
    Bytes input;
    // May be smaller than the input: 3 with four input bytes makes the encoder take the fourth as
    // padding.
    int32_t length;
    Bytes output;
};

class Encode : public testing::TestWithParam<EncodeCase> {};

// The result is cut to the length the encoder returned, so a wrong return value fails this
// comparison as surely as a wrong byte.
TEST_P(Encode, WritesTheCodedBytes) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(encode(c.input, c.length), c.output);
}

// The limits in numbers: 64 zeros fill one run of 63 (FF 00) and leave a single zero, which is
// written as a plain 00. 63 sevens and an 8 give FF 07 08, with no C0 between them, because the
// run is empty when the 8 arrives. For 10 20 30 with length 3, the following 30 joins the last
// byte and the pair becomes C2 30.
INSTANTIATE_TEST_SUITE_P(
    Rle, Encode,
    testing::Values(
        EncodeCase{"RunThenLiteral", {0x41, 0x41, 0x41, 0x42}, 4, {0xC3, 0x41, 0x42}},
        EncodeCase{"TwoLiterals", {0x01, 0x02}, 2, {0x01, 0x02}},
        EncodeCase{"LoneHighByteCostsTwo", {0xC5, 0x00}, 2, {0xC1, 0xC5, 0x00}},
        EncodeCase{"RunOfC0", {0xC0, 0xC0}, 2, {0xC2, 0xC0}},
        EncodeCase{"SeventyZerosSplitAt63", repeat(70, 0), 70, {0xFF, 0x00, 0xC7, 0x00}},
        EncodeCase{
            "Exactly63ThenOtherHasNoEmptyRun", join(repeat(63, 7), {8}), 64, {0xFF, 0x07, 0x08}},
        EncodeCase{"SixtyFourZerosEndInLoneLiteral", repeat(64, 0), 64, {0xFF, 0x00, 0x00}},
        EncodeCase{"Exactly63AtLineEnd", repeat(62, 9), 62, {0xFE, 0x09}},
        EncodeCase{
            "OddLengthTakesTheNextByte", {0x10, 0x20, 0x30, 0x30}, 3, {0x10, 0x20, 0xC2, 0x30}},
        EncodeCase{"LengthZeroCodesNothing", {0x55, 0x55}, 0, {}},
        EncodeCase{"NegativeLengthCodesNothing", {0x55, 0x55}, -4, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct EmitCase {
    const char* name;
    int32_t value;
    // From 0 to 63, since the count has to fit in the low six bits of its byte.
    int32_t count;
    Bytes output;
};

class EmitRun : public testing::TestWithParam<EmitCase> {};

TEST_P(EmitRun, WritesZeroOneOrTwoBytes) {
    const EmitCase& c = GetParam();
    // Two bytes is the most a run takes, so there is a filled byte after the output in each case,
    // and the last check sees it change if too much is written.
    Bytes out(4, 0xEE);
    const int32_t written = reference::emitRun(c.value, c.count, out.data());
    // Fatal on a mismatch, because the checks below use the returned count as an index.
    ASSERT_EQ(written, static_cast<int32_t>(c.output.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + written), c.output);
    EXPECT_EQ(out[static_cast<size_t>(written)], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Rle, EmitRun,
                         testing::Values(EmitCase{"CountZero", 0x41, 0, {}},
                                         EmitCase{"LoneLowByte", 0xBF, 1, {0xBF}},
                                         EmitCase{"LoneC0", 0xC0, 1, {0xC1, 0xC0}},
                                         EmitCase{"LoneFF", 0xFF, 1, {0xC1, 0xFF}},
                                         EmitCase{"RunOfTwo", 0x00, 2, {0xC2, 0x00}},
                                         EmitCase{"RunOf63", 0xFF, 63, {0xFF, 0xFF}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines mixing long runs, lone high bytes and noise.
std::vector<Bytes> randomLines(uint32_t seed, int count) {
    // A fixed seed gives the same lines on every run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::vector<Bytes> lines;
    for (int n = 0; n < count; ++n) {
        Bytes line;
        // Lengths are even, from 2 to 300, so the encoder needs no byte beyond the line.
        const size_t length = 2 * (1 + random() % 150);
        while (line.size() < length) {
            const uint8_t value =
                static_cast<uint8_t>(random() % 4 == 0 ? 0xC0 + random() % 64 : random() % 256);
            // Runs reach 140, enough to pass the limit of 63 twice (63 + 63 + 14).
            const size_t run = random() % 3 == 0 ? 1 + random() % 140 : 1;
            // The last run is clipped so that the line ends at exactly the chosen length.
            line.insert(line.end(), std::min(run, length - line.size()), value);
        }
        lines.push_back(line);
    }
    return lines;
}

// Besides comparing with the plain coder, this walks the coded bytes as a decoder would, adding up
// what each one stands for, so a stream that is malformed in the same way in both coders is still
// caught.
TEST(Rle, EncoderMatchesThePlainCoderAndNeverWritesC0OrLongRuns) {
    for (const Bytes& line : randomLines(7, 300)) {
        const Bytes coded = encode(line, static_cast<int32_t>(line.size()));
        ASSERT_EQ(coded, encodePlain(line));
        ASSERT_LE(coded.size(), 2 * line.size());
        size_t decoded = 0;
        for (size_t i = 0; i < coded.size(); ++i) {
            if ((coded[i] & 0xC0) == 0xC0) {
                ASSERT_NE(coded[i], 0xC0) << "empty run at coded byte " << i;
                ASSERT_LT(i + 1, coded.size()) << "count byte without value";
                decoded += coded[i] & 0x3F;
                // Steps over the value byte, which may itself be 0xC0 or above and must not be
                // taken for a count.
                ++i;
            } else {
                ++decoded;
            }
        }
        EXPECT_EQ(decoded, line.size());
    }
}

// ---- decoder ---------------------------------------------------------------------------

struct DecodeCall {
    // The length passed to the decoder; it may be zero or negative, and then nothing is decoded
    // and a pending run stays as it is.
    int32_t length;
    Bytes line;
    // Bytes that came from the data. The expected line is still full length, with zeros from this
    // index on.
    int32_t produced;
    // Copies of the run still owed to the next line.
    int32_t runLeft;
    int32_t runByte = -1; // checked when 0..255
};

struct DecodeCase {
    const char* name;
    Bytes coded;
    // Made in order on one decoder state, so each call starts from the run and buffer position
    // that the one before it left.
    std::vector<DecodeCall> calls;
};

// Each case is decoded through read buffers of several sizes: the output and the carried run
// must not depend on where the refills fall.
class Decode : public testing::TestWithParam<std::tuple<DecodeCase, uint32_t>> {};

// The state is checked after every call, not just at the end, so a wrong carry is reported at the
// call that caused it.
TEST_P(Decode, ProducesLinesAndCarriesRuns) {
    const auto& [c, bufferSize] = GetParam();
    CodedFile file(c.coded, bufferSize);
    for (size_t n = 0; n < c.calls.size(); ++n) {
        const DecodeCall& call = c.calls[n];
        // No call is expected to produce -1, so a decoder that fails to report its count shows up.
        int32_t produced = -1;
        EXPECT_EQ(file.decode(call.length, &produced), call.line) << "call " << n;
        EXPECT_EQ(produced, call.produced) << "call " << n;
        EXPECT_EQ(file.state.runLeft, call.runLeft) << "call " << n;
        if (call.runByte >= 0) {
            EXPECT_EQ(file.state.runByte, call.runByte) << "call " << n;
        }
    }
    EXPECT_EQ(kernelLiveBlocks(), 0);
}

// In RunCrossesLineEnd, C5 07 stands for five sevens: the first line takes three and leaves two,
// and the second takes those two and the literal 09. In RunSpansThreeLines, FF stands for 63
// copies, used as 30, 30 and 3. In EmptyRunTakesItsValueByte, C0 consumes the 12 and yields
// nothing, so the line's one byte is 33.
const DecodeCase decodeCases[] = {
    {"RunThenLiteral", {0xC3, 0x41, 0x42}, {{4, {0x41, 0x41, 0x41, 0x42}, 4, 0}}},
    {"LoneHighByte", {0xC1, 0xC5}, {{1, {0xC5}, 1, 0}}},
    {"RunCrossesLineEnd",
     {0xC5, 0x07, 0x09},
     {{3, {7, 7, 7}, 3, 2, 0x07}, {3, {7, 7, 9}, 3, 0}, {3, {0, 0, 0}, 0, 0}}},
    {"EmptyRunTakesItsValueByte", {0xC0, 0x12, 0x33}, {{1, {0x33}, 1, 0}}},
    {"DataEndsMidLine",
     {0x41, 0x42},
     {{4, {0x41, 0x42, 0, 0}, 2, 0}, {4, {0, 0, 0, 0}, 0, 0}, {2, {0, 0}, 0, 0}}},
    {"LengthZeroLeavesRunPending",
     {0xC5, 0x07, 0x01},
     {{2, {7, 7}, 2, 3, 0x07}, {0, {}, 0, 3, 0x07}, {-3, {}, 0, 3, 0x07}, {4, {7, 7, 7, 1}, 4, 0}}},
    {"RunSpansThreeLines",
     {0xFF, 0x0A, 0x0B},
     {{30, Bytes(30, 0x0A), 30, 33},
      {30, Bytes(30, 0x0A), 30, 3},
      {4, {0x0A, 0x0A, 0x0A, 0x0B}, 4, 0}}},
    // With no value byte there is no run: later lines are zeros, not copies of the count byte.
    {"DataEndsAfterCountByte", {0x41, 0xC5}, {{4, {0x41, 0, 0, 0}, 1, 0}, {4, {0, 0, 0, 0}, 0, 0}}},
};

// With a buffer of 1 each byte comes from its own refill, so every count byte is parted from its
// value; with 4096 the whole stream arrives in the first read.
INSTANTIATE_TEST_SUITE_P(Rle, Decode,
                         testing::Combine(testing::ValuesIn(decodeCases),
                                          testing::Values(1u, 2u, 3u, 7u, 4096u)),
                         [](const auto& info) {
                             // The buffer size is part of the name because googletest needs a
                             // distinct name for each case and size.
                             return std::string(std::get<0>(info.param).name) + "_Buffer" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The parameter is the read buffer size.
class RleRoundTrip : public testing::TestWithParam<uint32_t> {};

TEST_P(RleRoundTrip, DecodesWhatTheEncoderWroteLineByLine) {
    // Lines of one length, as in a page; coded one after another into one stream.
    std::vector<Bytes> lines = randomLines(11, 60);
    Bytes coded;
    for (Bytes& line : lines) {
        // Shorter lines are extended with their own last byte, which lengthens the final run, and
        // longer ones are cut. The resized lines are also the expected output.
        line.resize(96, line.empty() ? 0 : line.back());
        // Each line is encoded by itself, so no run in the stream crosses from one line into the
        // next. 96 is even, so no padding byte is read.
        coded = join(coded, encode(line, 96));
    }
    CodedFile file(coded, GetParam());
    for (size_t n = 0; n < lines.size(); ++n) {
        int32_t produced = -1;
        ASSERT_EQ(file.decode(96, &produced), lines[n]) << "line " << n;
        ASSERT_EQ(produced, 96);
    }
    // One line more than was written: the stream must be used up exactly, leaving only zeros.
    int32_t produced = -1;
    EXPECT_EQ(file.decode(96, &produced), Bytes(96, 0));
    EXPECT_EQ(produced, 0);
}

INSTANTIATE_TEST_SUITE_P(Rle, RleRoundTrip, testing::Values(1u, 3u, 7u, 64u, 4096u),
                         [](const auto& info) { return "Buffer" + std::to_string(info.param); });

// ---- the refill rule -------------------------------------------------------------------

TEST(Rle, FirstRefillAsksForTheBufferSizeAndKeepsWhatArrived) {
    // 0x11 is below 0xC0, so each coded byte is one output byte, and ten decoded bytes leave the
    // position at 10. The read asks for 4096, but the count becomes the 1000 that arrived.
    CodedFile file(Bytes(1000, 0x11), 4096);
    int32_t produced = 0;
    file.decode(10, &produced);
    EXPECT_EQ(file.state.count, 1000u);
    EXPECT_EQ(file.state.position, 10u);
}

TEST(Rle, RefillSizeNeverGrowsAfterAShortRead) {
    // Ten literal bytes through a 7-byte buffer: the second refill delivers 3.
    CodedFile file({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 7);
    int32_t produced = 0;
    EXPECT_EQ(file.decode(10, &produced), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // The first refill took 7 bytes; the second asked for 7 and got the remaining 3.
    EXPECT_EQ(file.state.count, 3u);
    // The file grows; the next refills still ask for 3 bytes each.
    file.append({21, 22, 23, 24, 25, 26, 27});
    // The four bytes need two refills of 3: 21 22 23, then 24 25 26. Only the 24 is used from the
    // second, so the position ends at 1. A refill of the full 7 would leave the count at 7.
    EXPECT_EQ(file.decode(4, &produced), (Bytes{21, 22, 23, 24}));
    EXPECT_EQ(file.state.count, 3u);
    EXPECT_EQ(file.state.position, 1u);
}

TEST(Rle, OnceARefillDeliversNothingTheDataStaysEnded) {
    CodedFile file({1, 2, 3}, 4);
    int32_t produced = 0;
    // The first read asks for 4 and gets 3. The fourth byte needs another read, which delivers
    // nothing and sets the count to 0.
    EXPECT_EQ(file.decode(4, &produced), (Bytes{1, 2, 3, 0}));
    EXPECT_EQ(file.state.count, 0u);
    // The new bytes are never seen, because a refill now asks for 0 bytes.
    file.append({4, 5, 6, 7});
    EXPECT_EQ(file.decode(4, &produced), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(produced, 0);
    EXPECT_EQ(file.state.count, 0u);
}

// A buffer size of 0 makes the very first refill ask for nothing, so the data counts as ended
// although the file holds four bytes. The repeated calls show that this state doesn't change.
TEST(Rle, CountStartingAtZeroFindsTheDataEnded) {
    CodedFile file({0x41, 0x42, 0x43, 0x44}, 0);
    for (int n = 0; n < 3; ++n) {
        int32_t produced = -1;
        EXPECT_EQ(file.decode(4, &produced), (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(produced, 0);
    }
}

} // namespace
