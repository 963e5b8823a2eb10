// Saving one page through fltSave: a source of rows at the target depth handed to the saver
// through its three callbacks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/client/image.h"

namespace pcxhost {

// The size, depth and resolution of the page to save, known before the save starts.
struct RowShape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 0; // 1, 4, 8 or 24
    int32_t xDpi = 72;
    int32_t yDpi = 72;
};

// Rows of the target depth, each bytesPerLine() bytes: 1 and 4 bits packed from the top bit,
// 8 bits one index a byte, 24 bits red, green, blue.
class RowSource {
  public:
    virtual ~RowSource() = default;
    virtual RowShape shape() const = 0;
    // Once, when the saver prepares: the palette is chosen (and the image quantized) here.
    virtual void prepare() = 0;
    virtual int32_t bytesPerLine() const = 0;
    virtual const std::vector<Rgb>& palette() const = 0; // up to 256 entries below 24 bits
    virtual void row(int32_t y, uint8_t* out) = 0;
};

// Where and how the page goes: SaveRequest flags, and SaveOptions flags and page number.
struct SaveTarget {
    uint32_t saveFlags = 0;
    uint32_t pageFlags = 0;
    int32_t pageNumber = 0;
};

// Save the rows into file; failures name shownName. A Failure the source throws passes as it
// is; anything else it throws becomes a Failure of shownName. Throws Failure.
void save(const std::string& file, const std::string& shownName, RowSource& source,
          const SaveTarget& target);

} // namespace pcxhost
