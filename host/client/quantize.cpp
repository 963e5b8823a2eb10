// Median cut over a histogram of the image's colours, then each pixel to its nearest entry,
// plain or with Floyd-Steinberg error diffusion.
#include "host/client/quantize.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "host/client/colours.h"

namespace pcxhost {

namespace {

std::array<int32_t, 3> channels(Rgb colour) {
    return {colour.red, colour.green, colour.blue};
}

// The cells of an image of more colours than are counted one by one: 5 bits a channel, fine
// enough that a cut rarely has to split what a cell holds, and few enough (32768) to sort a
// box of them at every cut.
constexpr uint32_t CELL_BITS = 5;
constexpr uint32_t CELL_SHIFT = 8 - CELL_BITS;

uint32_t cellOf(Rgb colour) {
    return uint32_t{colour.red} >> CELL_SHIFT << (2 * CELL_BITS) |
           uint32_t{colour.green} >> CELL_SHIFT << CELL_BITS | uint32_t{colour.blue} >> CELL_SHIFT;
}

// An occupied cell: its pixels, their sums and their mean, where a cut takes the cell to be.
struct Cell {
    uint32_t key = 0;
    uint64_t count = 0;
    std::array<uint64_t, 3> sum{};
    std::array<double, 3> mean{};
};

// A run of cells, and where it would be cut next.
struct Box {
    size_t begin = 0;
    size_t end = 0;
    double error = 0; // the pixels' squared distance from the box's mean, cells at their means
    int channel = 0;  // the channel of most variance, along which it is cut
};

Box measure(const std::vector<Cell>& cells, size_t begin, size_t end) {
    double count = 0;
    std::array<double, 3> sum{}, squares{};
    for (size_t i = begin; i < end; ++i) {
        const Cell& cell = cells[i];
        const auto weight = static_cast<double>(cell.count);
        count += weight;
        for (size_t c = 0; c < 3; ++c) {
            sum[c] += weight * cell.mean[c];
            squares[c] += weight * cell.mean[c] * cell.mean[c];
        }
    }
    Box box{begin, end, 0.0, 0};
    double widest = -1;
    for (int c = 0; c < 3; ++c) {
        const size_t at = static_cast<size_t>(c);
        const double variance = squares[at] - sum[at] * sum[at] / count;
        box.error += variance;
        if (variance > widest) {
            widest = variance;
            box.channel = c;
        }
    }
    return box;
}

// Cuts the box into two at its pixels' median along its channel; it holds two cells at least.
std::pair<Box, Box> cut(std::vector<Cell>& cells, const Box& box) {
    const auto first = cells.begin() + static_cast<std::ptrdiff_t>(box.begin);
    const auto last = cells.begin() + static_cast<std::ptrdiff_t>(box.end);
    const auto c = static_cast<size_t>(box.channel);
    // Cells of one mean along the channel in the order of their keys, so the cut is the same
    // wherever it runs.
    std::sort(first, last, [c](const Cell& a, const Cell& b) {
        return a.mean[c] != b.mean[c] ? a.mean[c] < b.mean[c] : a.key < b.key;
    });
    uint64_t total = 0;
    for (auto cell = first; cell != last; ++cell) {
        total += cell->count;
    }
    uint64_t below = 0;
    size_t at = box.begin;
    while (at < box.end - 1 && 2 * below < total) {
        below += cells[at++].count;
    }
    at = std::clamp(at, box.begin + 1, box.end - 1);
    return {measure(cells, box.begin, at), measure(cells, at, box.end)};
}

// Each colour's nearest entry of the palette (the lowest index of equals), searched outwards
// from the colour's green through the entries ordered by green until green alone is farther
// than the nearest found. A dithered pixel's colour is its own plus the error carried to it, so
// any colour may be asked; the last answers are kept in a table of fixed size, each colour in
// one slot, so a run of like colours is one search.
class Nearest {
  public:
    explicit Nearest(const std::vector<Rgb>& palette) : keys_(SLOTS, FREE), found_(SLOTS, 0) {
        for (size_t i = 0; i < palette.size(); ++i) {
            sorted_.push_back({channels(palette[i]), static_cast<uint8_t>(i)});
        }
        std::stable_sort(sorted_.begin(), sorted_.end(),
                         [](const Entry& a, const Entry& b) { return a.colour[1] < b.colour[1]; });
    }
    uint8_t operator()(const std::array<int32_t, 3>& colour) {
        const uint32_t key = static_cast<uint32_t>(colour[0] << 16 | colour[1] << 8 | colour[2]);
        const uint32_t at = (key * 2654435761u) >> (32 - BITS);
        if (keys_[at] != key) {
            keys_[at] = key;
            found_[at] = search(colour);
        }
        return found_[at];
    }

  private:
    struct Entry {
        std::array<int32_t, 3> colour;
        uint8_t index;
    };
    static constexpr uint32_t BITS = 14;
    static constexpr uint32_t SLOTS = 1u << BITS;
    static constexpr uint32_t FREE = ~uint32_t{0}; // above every colour
    uint8_t search(const std::array<int32_t, 3>& colour) const {
        int32_t nearest = INT32_MAX;
        uint8_t best = 0;
        // Whether the entry is too far in green to be nearer than the nearest found.
        const auto visit = [&](const Entry& entry) {
            const int32_t green = entry.colour[1] - colour[1];
            if (green * green > nearest) {
                return false;
            }
            int32_t distance = 0;
            for (size_t c = 0; c < 3; ++c) {
                const int32_t d = entry.colour[c] - colour[c];
                distance += d * d;
            }
            if (distance < nearest || (distance == nearest && entry.index < best)) {
                nearest = distance;
                best = entry.index;
            }
            return true;
        };
        const auto from = std::lower_bound(
            sorted_.begin(), sorted_.end(), colour[1],
            [](const Entry& entry, int32_t green) { return entry.colour[1] < green; });
        for (auto entry = from; entry != sorted_.end() && visit(*entry); ++entry) {
        }
        for (auto entry = from; entry != sorted_.begin() && visit(*(entry - 1)); --entry) {
        }
        return best;
    }
    std::vector<Entry> sorted_;
    std::vector<uint32_t> keys_; // FREE, or the colour whose answer the slot holds
    std::vector<uint8_t> found_;
};

// The image's colours as cells: each distinct colour, where there are at most EXACT of them,
// so that a cut can part any two; else the cells of 5 bits a channel.
std::vector<Cell> histogram(const Image& image) {
    constexpr size_t EXACT = size_t{1} << 15;
    constexpr uint32_t SLOT_BITS = 16; // at most half full
    constexpr uint32_t FREE = ~uint32_t{0};
    const size_t count = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    std::vector<uint32_t> keys(size_t{1} << SLOT_BITS, FREE);
    std::vector<uint16_t> cellAt(keys.size());
    std::vector<Cell> cells;
    for (size_t i = 0; i < count; ++i) {
        const Rgb colour = image.colour(i);
        const uint8_t rgb[3] = {colour.red, colour.green, colour.blue};
        const uint32_t key = colourKey(rgb);
        const uint32_t at = keySlot<SLOT_BITS>(keys.data(), key, FREE);
        if (keys[at] == FREE) {
            if (cells.size() == EXACT) {
                cells.clear();
                break;
            }
            keys[at] = key;
            cellAt[at] = static_cast<uint16_t>(cells.size());
            cells.push_back({key, 0, {}, {rgb[0] * 1.0, rgb[1] * 1.0, rgb[2] * 1.0}});
        }
        Cell& cell = cells[cellAt[at]];
        ++cell.count;
        for (size_t c = 0; c < 3; ++c) {
            cell.sum[c] += rgb[c];
        }
    }
    if (!cells.empty() || count == 0) {
        return cells;
    }
    std::vector<Cell> coarse(size_t{1} << (3 * CELL_BITS));
    for (size_t i = 0; i < count; ++i) {
        const Rgb colour = image.colour(i);
        Cell& cell = coarse[cellOf(colour)];
        ++cell.count;
        const auto values = channels(colour);
        for (size_t c = 0; c < 3; ++c) {
            cell.sum[c] += static_cast<uint64_t>(values[c]);
        }
    }
    for (uint32_t key = 0; key < coarse.size(); ++key) {
        Cell& cell = coarse[key];
        if (cell.count != 0) {
            cell.key = key;
            for (size_t c = 0; c < 3; ++c) {
                cell.mean[c] = static_cast<double>(cell.sum[c]) / static_cast<double>(cell.count);
            }
            cells.push_back(cell);
        }
    }
    return cells;
}

std::vector<Rgb> medianCut(const Image& image, size_t colours) {
    std::vector<Cell> cells = histogram(image);
    std::vector<Box> boxes;
    if (!cells.empty()) {
        boxes.push_back(measure(cells, 0, cells.size()));
    }
    while (boxes.size() < colours) {
        // The box that costs most as one colour, the first of equals; a box of one cell is
        // one colour already.
        size_t worst = boxes.size();
        for (size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].end - boxes[i].begin > 1 &&
                (worst == boxes.size() || boxes[i].error > boxes[worst].error)) {
                worst = i;
            }
        }
        if (worst == boxes.size()) {
            break;
        }
        const auto [low, high] = cut(cells, boxes[worst]);
        boxes[worst] = low;
        boxes.push_back(high);
    }
    std::vector<Rgb> palette;
    for (const Box& box : boxes) {
        uint64_t pixels = 0;
        std::array<uint64_t, 3> sum{};
        for (size_t i = box.begin; i < box.end; ++i) {
            pixels += cells[i].count;
            for (size_t c = 0; c < 3; ++c) {
                sum[c] += cells[i].sum[c];
            }
        }
        const auto mean = [&](size_t c) {
            return static_cast<uint8_t>((sum[c] + pixels / 2) / pixels);
        };
        palette.push_back({mean(0), mean(1), mean(2)});
    }
    return palette;
}

} // namespace

std::vector<uint8_t> medianCutQuantize(const Image& image, int colours, bool dither,
                                       std::vector<Rgb>& palette) {
    palette = medianCut(image, static_cast<size_t>(std::clamp(colours, 1, 256)));
    const size_t width = static_cast<size_t>(image.width);
    const size_t height = static_cast<size_t>(image.height);
    std::vector<uint8_t> indexes(width * height);
    if (palette.empty()) {
        return indexes;
    }
    Nearest nearest(palette);
    if (!dither) {
        for (size_t i = 0; i < indexes.size(); ++i) {
            indexes[i] = nearest(channels(image.colour(i)));
        }
        return indexes;
    }
    // Two rows of carried error in sixteenths, three channels a pixel and a pixel either side.
    // Rows run in alternate directions, so the error does not drift one way across the page.
    const size_t row = 3 * (width + 2);
    std::vector<int32_t> errors(2 * row, 0);
    for (size_t y = 0; y < height; ++y) {
        int32_t* const current = errors.data() + (y % 2) * row + 3;
        int32_t* const next = errors.data() + ((y + 1) % 2) * row + 3;
        std::fill(next - 3, next - 3 + row, 0);
        const bool forward = y % 2 == 0;
        const std::ptrdiff_t step = forward ? 3 : -3;
        for (size_t i = 0; i < width; ++i) {
            const size_t x = forward ? i : width - 1 - i;
            const auto source = channels(image.colour(y * width + x));
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(3 * x);
            std::array<int32_t, 3> wanted{};
            for (size_t c = 0; c < 3; ++c) {
                wanted[c] = std::clamp(
                    source[c] + ((current[at + static_cast<std::ptrdiff_t>(c)] + 8) >> 4), 0, 255);
            }
            const uint8_t index = nearest(wanted);
            indexes[y * width + x] = index;
            const auto got = channels(palette[index]);
            for (size_t c = 0; c < 3; ++c) {
                const int32_t residual = wanted[c] - got[c];
                const std::ptrdiff_t here = at + static_cast<std::ptrdiff_t>(c);
                current[here + step] += 7 * residual;
                next[here - step] += 3 * residual;
                next[here] += 5 * residual;
                next[here + step] += residual;
            }
        }
    }
    return indexes;
}

} // namespace pcxhost
