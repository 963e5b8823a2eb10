// A page's rows, as the loader hands them over, turned into RGB rows of the same or a smaller
// size as they arrive: each output pixel the average of the page's area it covers, so a
// picture of a page costs memory in proportion to the picture, not the page.
//
//   page width W, output width w <= W: output column j covers the page's columns
//   [j W / w, (j + 1) W / w); counted in units of 1 / w of a page pixel, page pixel x covers
//   [x w, (x + 1) w) and column j covers [j W, (j + 1) W), so every weight is a whole number
//   and a column's weights sum to W. Rows likewise, with H and h.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host/client/image.h"

namespace pcxhost {

class AreaScaler {
  public:
    // Where output row `row` is written: 3 bytes a pixel, red, green, blue.
    using RowAt = std::function<uint8_t*(int32_t row)>;

    // A width x height page into outWidth x outHeight, each side at least 1 and at most the
    // page's. Output rows before `from` are left alone: the page's rows that only they take
    // from are skipped, and a decode started again at row firstRow(from) gives the rest.
    AreaScaler(int32_t width, int32_t height, int32_t outWidth, int32_t outHeight, RowAt rowAt,
               int32_t from = 0);

    // The layout the loader set: its depth (1, 2, 4, 8 or 24) and palette.
    void begin(const PageLayout& layout);
    // The first page row output row `row` takes from.
    int32_t firstRow(int32_t row) const;
    // Page row `index` (rows come in order), packed as the loader hands it over. Returns the
    // number of output rows finished so far: rows from .. finished() - 1 are written.
    int32_t add(int32_t index, const uint8_t* packed);
    // The page ends after row `index`: the output rows it reached are finished with black for
    // the rows below, as a page whose missing rows are black would show.
    int32_t endAfter(int32_t index);
    int32_t finished() const { return finished_; }

  private:
    bool direct() const { return outWidth_ == width_ && outHeight_ == height_; }
    void convert(const uint8_t* packed, uint8_t* out) const;
    template <typename ColourAt> void sumSpans(ColourAt colourAt);
    void sumColumns(const uint8_t* packed);
    void weigh(int32_t row, uint64_t weight);
    void emit(int32_t row);

    int32_t width_, height_, outWidth_, outHeight_;
    RowAt rowAt_;
    int32_t from_;
    int32_t finished_;
    int32_t bits_ = 24;
    std::vector<Rgb> palette_;
    // Per output column: its first page column and that column's weight; its last page column
    // and that one's weight (the columns between weigh outWidth_ each).
    struct Span {
        int32_t first, last;
        uint32_t firstWeight, lastWeight;
    };
    std::vector<Span> spans_;
    std::vector<uint64_t> rowSums_; // one page row across each output column, 3 per column
    std::vector<uint64_t> sums_[2]; // output rows r and r + 1, by r's parity
    int32_t pending_ = -1;          // the last output row with anything in sums_
};

} // namespace pcxhost
