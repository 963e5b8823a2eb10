// Area averaging of a page's rows as they arrive: one page row summed across the output
// columns, then weighed into the one or two output rows it covers.
#include "host/client/scale.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace pcxhost {

namespace {

// The set bits of a 1-bit row from pixel `from` up to pixel `to`, pixels packed from the top bit.
uint64_t onesBetween(const uint8_t* packed, int64_t from, int64_t to) {
    // The range is empty when a span's last column directly follows its first, leaving no inner
    // columns to count.
    if (from >= to) {
        return 0;
    }
    int64_t byte = from / 8;
    const int64_t end = to / 8;
    if (byte == end) {
        // Both ends fall in one byte, so one mask trims both: from 2 to 5 gives 0x3F & ~0x07 =
        // 0x38, the bits of pixels 2, 3 and 4.
        const unsigned mask = (0xFFu >> (from % 8)) & ~(0xFFu >> (to % 8));
        return static_cast<uint64_t>(std::popcount(static_cast<unsigned>(packed[byte] & mask)));
    }
    uint64_t ones = static_cast<uint64_t>(
        std::popcount(static_cast<unsigned>(packed[byte] & (0xFFu >> (from % 8)))));
    ++byte;
    for (; byte + 8 <= end; byte += 8) {
        uint64_t word = 0;
        // Copied rather than read through a cast pointer, as the address need not be aligned for
        // 64 bits; the byte order does not change the count.
        std::memcpy(&word, packed + byte, 8);
        ones += static_cast<uint64_t>(std::popcount(word));
    }
    for (; byte < end; ++byte) {
        ones += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(packed[byte])));
    }
    // When the range ends on a byte boundary, packed[end] holds none of its pixels and may lie
    // past the row, so it is not read.
    if (to % 8 != 0) {
        ones += static_cast<uint64_t>(
            std::popcount(static_cast<unsigned>(packed[end] & ~(0xFFu >> (to % 8)) & 0xFFu)));
    }
    return ones;
}

// The palette index of pixel x, for depths that divide 8 so that no pixel straddles two bytes. At
// 4 bits, pixel 3 starts at bit 12: byte 1, shifted by 8 - 4 - 4 = 0, which is the low half.
unsigned indexAt(const uint8_t* packed, int64_t x, unsigned bits) {
    const int64_t bit = x * bits;
    return (packed[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

} // namespace

AreaScaler::AreaScaler(int32_t width, int32_t height, int32_t outWidth, int32_t outHeight,
                       RowAt rowAt, int32_t from)
    : width_(width), height_(height), outWidth_(outWidth), outHeight_(outHeight),
      rowAt_(std::move(rowAt)), from_(from), finished_(from) {
    if (outWidth < 1 || outHeight < 1 || outWidth > width || outHeight > height || from < 0) {
        throw std::invalid_argument("a page can only be scaled down");
    }
    if (direct()) {
        return;
    }
    // Example: 5 columns into 2. Column 0 covers units 0 to 5: page columns 0, 1 and 2 weigh 2, 2
    // and 1. Column 1 covers 5 to 10: page columns 2, 3 and 4 weigh 1, 2 and 2. Page column 2 is
    // shared, and each side sums to 5.
    spans_.resize(static_cast<size_t>(outWidth));
    const int64_t w = outWidth;
    for (int64_t j = 0; j < w; ++j) {
        const int64_t start = j * width;
        const int64_t end = start + width;
        Span& span = spans_[static_cast<size_t>(j)];
        span.first = static_cast<int32_t>(start / w);
        span.last = static_cast<int32_t>((end - 1) / w);
        span.firstWeight = static_cast<uint32_t>(std::min((span.first + 1) * w, end) - start);
        // Zero when the span lies within one page column, whose whole weight is already in
        // firstWeight.
        span.lastWeight = span.last > span.first ? static_cast<uint32_t>(end - span.last * w) : 0;
    }
    rowSums_.assign(3 * spans_.size(), 0);
    sums_[0].assign(rowSums_.size(), 0);
    sums_[1].assign(rowSums_.size(), 0);
}

// Must come before the first add of a page with a palette: until then the depth is 24 and the
// palette empty. Padding to 256 entries keeps every index of up to 8 bits inside the vector, even
// when the page's own palette is shorter.
void AreaScaler::begin(const PageLayout& layout) {
    bits_ = layout.bits;
    palette_ = layout.palette;
    palette_.resize(256);
}

// Rounds down, so a page row shared with the previous output row is included: with 5 page rows
// into 2, output row 1 starts at page row 2. The product is taken in 64 bits because it can exceed
// 32.
int32_t AreaScaler::firstRow(int32_t row) const {
    return static_cast<int32_t>(int64_t{row} * height_ / outHeight_);
}

void AreaScaler::convert(const uint8_t* packed, uint8_t* out) const {
    const size_t width = static_cast<size_t>(width_);
    if (bits_ > 8) {
        std::memcpy(out, packed, width * 3);
        return;
    }
    const unsigned bits = static_cast<unsigned>(bits_);
    for (size_t x = 0; x < width; ++x) {
        const Rgb colour = palette_[indexAt(packed, static_cast<int64_t>(x), bits)];
        out[3 * x] = colour.red;
        out[3 * x + 1] = colour.green;
        out[3 * x + 2] = colour.blue;
    }
}

// Overwrites rowSums_ with the weighted sums of one page row. Inner columns all weigh outWidth_,
// so they are added up first and multiplied once; only the two edge columns need weights of their
// own.
template <typename ColourAt> void AreaScaler::sumSpans(ColourAt colourAt) {
    const uint64_t inner = static_cast<uint64_t>(outWidth_);
    uint64_t* sums = rowSums_.data();
    for (const Span& span : spans_) {
        Rgb colour = colourAt(span.first);
        uint64_t red = uint64_t{span.firstWeight} * colour.red;
        uint64_t green = uint64_t{span.firstWeight} * colour.green;
        uint64_t blue = uint64_t{span.firstWeight} * colour.blue;
        if (span.last > span.first) {
            uint64_t innerRed = 0, innerGreen = 0, innerBlue = 0;
            for (int32_t x = span.first + 1; x < span.last; ++x) {
                colour = colourAt(x);
                innerRed += colour.red;
                innerGreen += colour.green;
                innerBlue += colour.blue;
            }
            colour = colourAt(span.last);
            red += innerRed * inner + uint64_t{span.lastWeight} * colour.red;
            green += innerGreen * inner + uint64_t{span.lastWeight} * colour.green;
            blue += innerBlue * inner + uint64_t{span.lastWeight} * colour.blue;
        }
        sums[0] = red;
        sums[1] = green;
        sums[2] = blue;
        sums += 3;
    }
}

void AreaScaler::sumColumns(const uint8_t* packed) {
    if (bits_ > 8) {
        sumSpans([packed](int32_t x) {
            const uint8_t* at = packed + 3 * static_cast<size_t>(x);
            return Rgb{at[0], at[1], at[2]};
        });
    } else if (bits_ == 8) {
        sumSpans([packed, this](int32_t x) { return palette_[packed[x]]; });
    } else if (bits_ > 1) {
        const unsigned bits = static_cast<unsigned>(bits_);
        sumSpans([packed, bits, this](int32_t x) { return palette_[indexAt(packed, x, bits)]; });
    } else {
        // Two colours: a column's sums follow from the weight of its set pixels alone.
        const Rgb zero = palette_[0];
        const Rgb one = palette_[1];
        const uint64_t total = static_cast<uint64_t>(width_);
        uint64_t* sums = rowSums_.data();
        for (const Span& span : spans_) {
            // The weight of set pixels out of width_. With 5 columns into 2 and pixels 1, 0, 1
            // under the first column, ones is 2 + 1 + 0 = 3 and zeros is 2.
            uint64_t ones = span.firstWeight * uint64_t{indexAt(packed, span.first, 1)};
            if (span.last > span.first) {
                ones += span.lastWeight * uint64_t{indexAt(packed, span.last, 1)} +
                        static_cast<uint64_t>(outWidth_) *
                            onesBetween(packed, span.first + 1, span.last);
            }
            const uint64_t zeros = total - ones;
            sums[0] = zeros * zero.red + ones * one.red;
            sums[1] = zeros * zero.green + ones * one.green;
            sums[2] = zeros * zero.blue + ones * one.blue;
            sums += 3;
        }
    }
}

// Adds the current rowSums_ to an output row. Two buffers suffice because a page row is no taller
// than an output row and so touches at most two; row r + 2 takes over r's buffer after r has been
// emitted. The buffer is cleared on the row's first contribution, which relies on rows arriving in
// order.
void AreaScaler::weigh(int32_t row, uint64_t weight) {
    std::vector<uint64_t>& sums = sums_[row & 1];
    if (row > pending_) {
        std::fill(sums.begin(), sums.end(), 0);
        pending_ = row;
    }
    for (size_t i = 0; i < sums.size(); ++i) {
        sums[i] += weight * rowSums_[i];
    }
}

void AreaScaler::emit(int32_t row) {
    uint8_t* out = rowAt_(row);
    const uint64_t area = static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_);
    const std::vector<uint64_t>& sums = sums_[row & 1];
    // A row beyond pending_ received nothing, and its buffer may still hold the sums of an earlier
    // row, so it is written as black.
    const bool touched = row <= pending_;
    for (size_t i = 0; i < sums.size(); ++i) {
        // Half the area is added to round to nearest: with an area of 20, a sum of 2550 gives 2560
        // / 20 = 128. The divisor is the full area even if page rows were missing, which is how
        // they count as black.
        out[i] = touched ? static_cast<uint8_t>((sums[i] + area / 2) / area) : 0;
    }
}

int32_t AreaScaler::add(int32_t index, const uint8_t* packed) {
    if (index < 0 || index >= height_) {
        throw std::out_of_range("a row outside the page");
    }
    if (direct()) {
        if (index >= from_) {
            convert(packed, rowAt_(index));
            // The maximum keeps the count from falling if an earlier row is handed over again.
            finished_ = std::max(finished_, index + 1);
        }
        return finished_;
    }
    if (index < firstRow(from_)) {
        return finished_;
    }
    sumColumns(packed);
    // In units of 1 / outHeight_ of a page row, this row covers [index h, (index + 1) h).
    const int64_t h = outHeight_;
    // With 5 page rows into 2, page row 2 covers units 4 to 6 and the boundary is at 5, so it
    // gives 1 unit to output row 0 and 1 to output row 1.
    const int64_t start = int64_t{index} * h;
    const int64_t end = start + h;
    const int32_t row = static_cast<int32_t>(start / height_);
    const int64_t rowEnd = (int64_t{row} + 1) * height_;
    // The first page row used may also belong to the output row before from_, which must stay
    // untouched. The row + 1 below needs no such test, since the early return above guarantees it
    // is at least from_.
    if (row >= from_) {
        weigh(row, static_cast<uint64_t>(std::min(end, rowEnd) - start));
    }
    if (end > rowEnd) {
        weigh(row + 1, static_cast<uint64_t>(end - rowEnd));
    }
    // Runs after both weighings, so an output row is emitted only once the page row that reaches
    // its lower edge has been added.
    while (finished_ < outHeight_ && end >= (int64_t{finished_} + 1) * height_) {
        emit(finished_++);
    }
    return finished_;
}

int32_t AreaScaler::endAfter(int32_t index) {
    if (direct()) {
        return finished_;
    }
    // The last output row that page row index touches. With 5 page rows into 2, ending after page
    // row 2 gives (6 - 1) / 5 = 1, so row 1 is emitted from its single unit of 5. Output rows
    // further down are neither written nor counted.
    const int64_t reached = ((int64_t{index} + 1) * outHeight_ - 1) / height_;
    while (finished_ < outHeight_ && finished_ <= reached) {
        emit(finished_++);
    }
    return finished_;
}

} // namespace pcxhost
