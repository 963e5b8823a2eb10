// Unpacking decoded rows into arrays and packing arrays into rows for the saver.
#include "python/src/arrays.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace pcxpython {

void ArraySink::begin(const pcxhost::PageLayout& layout) {
    if (layout.width != width_ || layout.height != height_ || layout.bits != bits_) {
        throw std::runtime_error("the loader's page is not the page described");
    }
    palette_ = layout.palette;
    if (bits_ < 8) {
        const int32_t perByte = 8 / bits_;
        const uint32_t mask = (1u << bits_) - 1;
        for (uint32_t byte = 0; byte < 256; ++byte) {
            for (int32_t x = 0; x < perByte; ++x) {
                unpack_[byte][x] = static_cast<uint8_t>(byte >> (8 - bits_ * (x + 1)) & mask);
            }
        }
    }
}

void ArraySink::row(int32_t index, const uint8_t* packed) {
    if (index < 0 || index >= height_) {
        throw std::runtime_error("the filter handed over row " + std::to_string(index) +
                                 " of a page of " + std::to_string(height_));
    }
    const size_t width = static_cast<size_t>(width_);
    uint8_t* out = pixels_ + static_cast<size_t>(index) * width * (bits_ == 24 ? 3 : 1);
    if (bits_ == 24) {
        std::memcpy(out, packed, width * 3);
        return;
    }
    if (bits_ == 8) {
        std::memcpy(out, packed, width);
        return;
    }
    // Whole bytes through the table, then the pixels of the last, partial byte.
    const size_t perByte = static_cast<size_t>(8 / bits_);
    const size_t whole = width / perByte;
    for (size_t i = 0; i < whole; ++i) {
        std::memcpy(out + i * perByte, unpack_[packed[i]].data(), perByte);
    }
    if (whole * perByte < width) {
        std::memcpy(out + whole * perByte, unpack_[packed[whole]].data(), width - whole * perByte);
    }
}

int32_t ArrayRows::bytesPerLine() const {
    return static_cast<int32_t>((static_cast<int64_t>(shape_.width) * shape_.bits + 7) / 8);
}

void ArrayRows::row(int32_t y, uint8_t* out) {
    const size_t width = static_cast<size_t>(shape_.width);
    if (shape_.bits == 24) {
        std::memcpy(out, pixels_ + static_cast<size_t>(y) * width * 3, width * 3);
        return;
    }
    const uint8_t* in = pixels_ + static_cast<size_t>(y) * width;
    if (shape_.bits == 8) {
        std::memcpy(out, in, width);
        return;
    }
    const size_t bytes = static_cast<size_t>(bytesPerLine());
    std::memset(out, 0, bytes);
    const int32_t bits = shape_.bits;
    const int32_t perByte = 8 / bits;
    for (size_t x = 0; x < width; ++x) {
        const int32_t shift = 8 - bits * (static_cast<int32_t>(x % perByte) + 1);
        out[x / perByte] |= static_cast<uint8_t>(in[x] << shift);
    }
}

Prefault::Prefault(uint8_t* memory, size_t bytes) {
    // Below this the thread costs about what it saves.
    constexpr size_t worthIt = size_t{8} << 20;
    if (bytes < worthIt) {
        return;
    }
    // Whole pages inside the array only: the ones it shares at either end are the allocator's.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(memory) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) / page * page;
    const auto mapIn = [first, end](const std::stop_token& stop) {
        // One transparent huge page a step, small enough to stay just ahead of the rows.
        const size_t step = size_t{2} << 20;
        for (uintptr_t at = first; at < end && !stop.stop_requested(); at += step) {
            const size_t length = std::min<size_t>(step, end - at);
            if (madvise(reinterpret_cast<void*>(at), length, MADV_POPULATE_WRITE) != 0) {
                return;
            }
        }
    };
    try {
        worker_ = std::jthread(mapIn);
    } catch (const std::system_error&) {
        // No thread to spare: the decoder faults the pages in itself, only slower.
    }
}

} // namespace pcxpython
