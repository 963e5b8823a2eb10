// Run-length coding: encodeLine then decodeLine give back every line, whatever its content and
// length, however the decoded stream is cut into lines, with any read buffer size; and
// decodeLine agrees with a plain reference decoder on coded bytes of any shape. Every vector
// level the CPU runs is taken through the same checks, the saver's own coder with them.
//
// Input: 2 bytes of read buffer size, then lines, each a length byte pair then its content.
// Lines are under 700 bytes and at most 64 are read, so a few KB reach every path of the codec.
//
// What the plain code expects is worked out once per input and every level is held to it. All
// working buffers live from run to run and only grow, so an input allocates nothing once the
// largest has been seen.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Common/Pcx/rle.h"
#include "Common/Pcx/rle_fast.h"
#include "Common/Pcx/savekernels.h"
#include "fuzz/scratch.h"
#include "kernel/kernel.h"
#include "tests/reference_codec.h"

// The plain code the levels are held to gives libFuzzer no feedback worth having and would
// cost a coverage callback per byte.
#if defined(__clang__)
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define NO_COVERAGE
#endif

using fuzzing::Bytes;

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t next(uint32_t bytes) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < bytes; ++i) {
            value |= uint32_t{at < size ? data[at] : uint8_t{0}} << (8 * i);
            ++at;
        }
        return value;
    }
    // The next bytes into out, zeros past the end of the input.
    void take(uint8_t* out, size_t bytes) {
        const size_t have = at < size ? std::min(bytes, size - at) : 0;
        if (have > 0) {
            std::copy_n(data + at, have, out);
        }
        std::fill_n(out + have, bytes - have, uint8_t{0});
        at += bytes;
    }
    bool done() const { return at >= size; }
};

// Decode coded bytes the plain way into total bytes at out: a C0..FF byte with a following value
// byte is a run of its low 6 bits, a run without a value byte is dropped, the rest is 0.
NO_COVERAGE void referenceDecode(const uint8_t* coded, size_t size, uint8_t* out, size_t total) {
    size_t made = 0;
    size_t i = 0;
    while (made < total && i < size) {
        const uint8_t byte = coded[i++];
        if ((byte & 0xC0) == 0xC0) {
            if (i == size) {
                break;
            }
            const uint8_t value = coded[i++];
            for (int n = byte & 0x3F; n > 0 && made < total; --n) {
                out[made++] = value;
            }
        } else {
            out[made++] = byte;
        }
    }
    std::fill(out + made, out + total, uint8_t{0});
}

// Flattened, so that the plain encoder is built into it without coverage too.
[[gnu::flatten]] NO_COVERAGE int64_t referenceEncode(const uint8_t* in, uint8_t* out,
                                                     int32_t length) {
    return reference::encodeLine(in, out, length);
}

// The scratch file opened through the kernel once: every pass reads it from the start, and a
// rewrite of its bytes shows through the same handle.
int64_t scratchHandle() {
    static const int64_t handle =
        kernelOpen(fuzzing::scratchPath().c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    FUZZ_CHECK(handle != -1);
    return handle;
}

// A block reused from run to run, handing out views of exactly the size asked for that end where
// the block ends, so that a write or read past a view shows under ASan as it would past a block
// of the view's own size.
struct TailBlock {
    std::vector<uint8_t> block;
    uint8_t* view(size_t bytes, uint8_t fill) {
        if (block.size() < bytes) {
            block.assign(bytes, 0);
        }
        uint8_t* at = block.data() + (block.size() - bytes);
        std::fill_n(at, bytes, fill);
        return at;
    }
};

// Whether the n bytes at a and b are the same (memcmp wants real pointers even for none).
bool same(const uint8_t* a, const uint8_t* b, size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

// At least n zero bytes to compare with.
const uint8_t* zeros(size_t n) {
    static Bytes block;
    if (block.size() < n) {
        block.resize(n, 0);
    }
    return block.data();
}

// Decode the scratch file in lines of the given lengths; what comes out, line after line, must
// be the bytes at want.
void checkDecode(std::span<const int32_t> lengths, uint32_t readBufferSize, pcx::VectorLevel level,
                 const uint8_t* want) {
    const int64_t handle = scratchHandle();
    FUZZ_CHECK(kernelSeek(handle, 0, KERNEL_SEEK_START) == 0);
    static TailBlock lines;
    static TailBlock reads;
    pcx::DecoderState state;
    state.buffer = reads.view(readBufferSize, 0);
    state.count = readBufferSize;
    state.position = readBufferSize;
    for (int32_t length : lengths) {
        const size_t bytes = static_cast<size_t>(std::max(length, 0));
        uint8_t* line = lines.view(bytes, 0xEE);
        const int32_t produced = pcx::decodeLineFast(handle, line, length, state, level);
        FUZZ_CHECK(produced >= 0 && static_cast<size_t>(produced) <= bytes);
        const size_t rest = bytes - static_cast<size_t>(std::max(produced, 0));
        FUZZ_CHECK(same(line + (bytes - rest), zeros(rest), rest));
        FUZZ_CHECK(state.runLeft >= 0 && state.runLeft <= 63);
        FUZZ_CHECK(state.count <= readBufferSize);
        FUZZ_CHECK(same(line, want, bytes));
        want += bytes;
    }
}

// Everything one input needs, kept from run to run.
struct Work {
    Bytes all;   // the lines' bytes, each at its even length, then zeros for the decodes' tails
    Bytes coded; // the lines run-length coded by the plain encoder
    Bytes plain; // one line coded by the plain encoder
    Bytes want;  // the raw input decoded by the plain decoder
    std::vector<int32_t> evenLengths;
    std::vector<int32_t> cuts;
    std::vector<int32_t> pieces;
    TailBlock line;
    TailBlock encoded;
    TailBlock saved;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)scratchHandle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Work w;
    w.all.clear();
    w.coded.clear();
    w.evenLengths.clear();
    w.cuts.clear();
    w.pieces.clear();
    const auto levels = pcx::availableVectorLevels();

    Reader reader{data, size};
    const uint32_t readBufferSize = 1 + reader.next(2) % 5000;

    // Encode every line by itself, as the saver does.
    while (!reader.done() && w.evenLengths.size() < 64) {
        const int32_t length = static_cast<int32_t>(reader.next(2) % 700);
        const size_t even = static_cast<size_t>(length + (length & 1));
        uint8_t* line = w.line.view(even, 0);
        reader.take(line, even);
        // The plain encoder codes the same even-length line identically.
        if (w.plain.size() < 2 * even) {
            w.plain.resize(2 * even);
        }
        const int64_t plainSize = referenceEncode(line, w.plain.data(), length);
        const uint8_t* plain = w.plain.data();
        for (const pcx::NamedVectorLevel& named : levels) {
            uint8_t* out = w.encoded.view(2 * even + 1, 0);
            const int64_t written = pcx::encodeLineFast(line, out, length, named.level);
            FUZZ_CHECK(written >= 0 && static_cast<size_t>(written) <= 2 * even);
            FUZZ_CHECK(written == plainSize && same(plain, out, static_cast<size_t>(plainSize)));
            // The saver's coder, into exactly the output the contract promises.
            uint8_t* saved = w.saved.view(2 * even, 0);
            const int64_t stored = pcx::saveKernelsFor(named.level).encodeLine(line, saved, length);
            FUZZ_CHECK(stored == written && same(plain, saved, static_cast<size_t>(plainSize)));
        }
        const size_t kept = length == 0 ? 0 : even;
        w.coded.insert(w.coded.end(), plain, plain + plainSize);
        w.all.insert(w.all.end(), line, line + kept);
        w.evenLengths.push_back(static_cast<int32_t>(kept));
    }
    const size_t lineBytes = w.all.size();
    fuzzing::writeKernelScratch(w.coded.data(), w.coded.size());

    // Cut differently: runs continue across the new line ends.
    size_t covered = 0;
    for (size_t i = 0; covered < lineBytes + 3; ++i) {
        const int32_t cut = static_cast<int32_t>(
            i < size ? data[i] % 97 : 31); // 0 is a line of no bytes, which takes none
        w.cuts.push_back(cut);
        covered += static_cast<size_t>(cut);
    }
    // Past the end of the data every line comes out as zeros.
    w.all.resize(std::max(lineBytes + 5, covered), 0);

    // Line by line, then one more line past the end of the data.
    w.evenLengths.push_back(5);
    for (const pcx::NamedVectorLevel& named : levels) {
        checkDecode(w.evenLengths, readBufferSize, named.level, w.all.data());
    }
    for (const pcx::NamedVectorLevel& named : levels) {
        checkDecode(w.cuts, readBufferSize, named.level, w.all.data());
    }

    // The raw input as coded bytes: the decoder and the reference agree.
    fuzzing::writeKernelScratch(data, size);
    const size_t total = 2 * size + 7;
    for (size_t left = total; left > 0;) {
        const size_t piece = std::min<size_t>(left, 1 + (size == 0 ? 0 : data[left % size]) % 130);
        w.pieces.push_back(static_cast<int32_t>(piece));
        left -= piece;
    }
    if (w.want.size() < total) {
        w.want.resize(total);
    }
    referenceDecode(data, size, w.want.data(), total);
    for (const pcx::NamedVectorLevel& named : levels) {
        checkDecode(w.pieces, readBufferSize, named.level, w.want.data());
    }

    FUZZ_CHECK(kernelLiveBlocks() == 0 && kernelLiveHandles() == 1);
    return 0;
}
