// Run-length coding: encodeLine then decodeLine give back every line, whatever its content and
// length, however the decoded stream is cut into lines, with any read buffer size; and
// decodeLine agrees with a plain reference decoder on coded bytes of any shape. Every vector
// level the CPU runs is taken through the same checks, the saver's own coder with them.
//
// Input: 2 bytes of read buffer size, then lines, each a length byte pair then its content.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "Common/Pcx/rle.h"
#include "Common/Pcx/rle_fast.h"
#include "Common/Pcx/savekernels.h"
#include "fuzz/scratch.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"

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
    bool done() const { return at >= size; }
};

// Decode coded bytes the plain way into total bytes: a C0..FF byte with a following value
// byte is a run of its low 6 bits, a run without a value byte is dropped, the rest is 0.
Bytes referenceDecode(const Bytes& coded, size_t total) {
    Bytes out;
    size_t i = 0;
    while (out.size() < total && i < coded.size()) {
        const uint8_t byte = coded[i++];
        if ((byte & 0xC0) == 0xC0) {
            if (i == coded.size()) {
                break;
            }
            const uint8_t value = coded[i++];
            for (int n = byte & 0x3F; n > 0 && out.size() < total; --n) {
                out.push_back(value);
            }
        } else {
            out.push_back(byte);
        }
    }
    out.resize(total, 0);
    return out;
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

// Decode the scratch file in lines of the given lengths; the concatenation of what came out.
Bytes decodeAll(const std::vector<int32_t>& lengths, uint32_t readBufferSize,
                pcx::VectorLevel level) {
    const int64_t handle = scratchHandle();
    FUZZ_CHECK(kernelSeek(handle, 0, KERNEL_SEEK_START) == 0);
    static TailBlock lines;
    static TailBlock reads;
    pcx::DecoderState state;
    state.buffer = reads.view(readBufferSize, 0);
    state.count = readBufferSize;
    state.position = readBufferSize;
    Bytes out;
    size_t total = 0;
    for (int32_t length : lengths) {
        total += static_cast<size_t>(std::max(length, 0));
    }
    out.reserve(total);
    for (int32_t length : lengths) {
        uint8_t* line = lines.view(static_cast<size_t>(std::max(length, 0)), 0xEE);
        const int32_t produced = pcx::decodeLineFast(handle, line, length, state, level);
        FUZZ_CHECK(produced >= 0 && produced <= std::max(length, 0));
        for (int32_t j = produced; j < length; ++j) {
            FUZZ_CHECK(line[static_cast<size_t>(j)] == 0);
        }
        FUZZ_CHECK(state.runLeft >= 0 && state.runLeft <= 63);
        FUZZ_CHECK(state.count <= readBufferSize);
        out.insert(out.end(), line, line + std::max(length, 0));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)scratchHandle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader reader{data, size};
    const uint32_t readBufferSize = 1 + reader.next(2) % 5000;

    // Encode every line by itself, as the saver does.
    static TailBlock encoded;
    static TailBlock savedBlock;
    size_t lines = 0;
    Bytes coded;
    Bytes all;
    std::vector<int32_t> evenLengths;
    while (!reader.done() && lines < 64) {
        const int32_t length = static_cast<int32_t>(reader.next(2) % 700);
        Bytes line(static_cast<size_t>(length + (length & 1)));
        for (auto& byte : line) {
            byte = static_cast<uint8_t>(reader.next(1));
        }
        // The plain encoder in the fixtures codes the same even-length line identically.
        const Bytes plain = fixtures::encodePlain(length > 0 ? line : Bytes{});
        for (const pcx::NamedVectorLevel& named : pcx::availableVectorLevels()) {
            uint8_t* out = encoded.view(2 * line.size() + 1, 0);
            const int64_t written = pcx::encodeLineFast(line.data(), out, length, named.level);
            FUZZ_CHECK(written >= 0 && static_cast<size_t>(written) <= 2 * line.size());
            FUZZ_CHECK(static_cast<size_t>(written) == plain.size() &&
                       std::equal(plain.begin(), plain.end(), out));
            // The saver's coder, into exactly the output the contract promises.
            uint8_t* saved = savedBlock.view(2 * line.size(), 0);
            const int64_t kept =
                pcx::saveKernelsFor(named.level).encodeLine(line.data(), saved, length);
            FUZZ_CHECK(kept == written && std::equal(plain.begin(), plain.end(), saved));
        }
        if (length == 0) {
            line.clear();
        }
        coded.insert(coded.end(), plain.begin(), plain.end());
        all.insert(all.end(), line.begin(), line.end());
        evenLengths.push_back(static_cast<int32_t>(line.size()));
        ++lines;
    }
    fuzzing::writeScratch(coded.data(), coded.size());

    // Line by line, then one more line past the end of the data, which must come out as zeros.
    evenLengths.push_back(5);
    Bytes expected = all;
    expected.resize(all.size() + 5, 0);
    const auto levels = pcx::availableVectorLevels();
    for (const pcx::NamedVectorLevel& named : levels) {
        FUZZ_CHECK(decodeAll(evenLengths, readBufferSize, named.level) == expected);
    }

    // Cut differently: runs continue across the new line ends.
    std::vector<int32_t> cuts;
    size_t covered = 0;
    for (size_t i = 0; covered < all.size() + 3; ++i) {
        const int32_t cut = static_cast<int32_t>(
            i < size ? data[i] % 97 : 31); // 0 is a line of no bytes, which takes none
        cuts.push_back(cut);
        covered += static_cast<size_t>(cut);
    }
    Bytes recut = all;
    recut.resize(covered, 0);
    for (const pcx::NamedVectorLevel& named : levels) {
        FUZZ_CHECK(decodeAll(cuts, readBufferSize, named.level) == recut);
    }

    // The raw input as coded bytes: the decoder and the reference agree.
    fuzzing::writeScratch(data, size);
    const size_t total = 2 * size + 7;
    std::vector<int32_t> pieces;
    for (size_t left = total; left > 0;) {
        const size_t piece = std::min<size_t>(left, 1 + (size == 0 ? 0 : data[left % size]) % 130);
        pieces.push_back(static_cast<int32_t>(piece));
        left -= piece;
    }
    Bytes reference(data, data + size);
    const Bytes want = referenceDecode(reference, total);
    for (const pcx::NamedVectorLevel& named : levels) {
        FUZZ_CHECK(decodeAll(pieces, readBufferSize, named.level) == want);
    }

    FUZZ_CHECK(kernelLiveBlocks() == 0 && kernelLiveHandles() == 1);
    return 0;
}
