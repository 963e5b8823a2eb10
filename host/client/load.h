// Loading one page through fltLoad: its rows handed to a sink as the loader decodes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/client/image.h"
#include "interface/records.h"

namespace pcxhost {

// What a load hands each row to; begin sees the palette the loader set.
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual void begin(const PageLayout& layout) = 0;
    virtual void row(int32_t index, const uint8_t* packed) = 0;
    // The loader's flags for the row about to arrive, for sinks that tell damaged rows apart.
    virtual void flags(int32_t /*index*/, int32_t /*rowFlags*/) {}
};

// A damaged page: its plane lines hold fewer pixels than the page is wide (a damaged header),
// or its data ends before its last row (a cut or truncated file). The filter still delivers
// every row, zero where the page gives nothing.
struct Damage : Failure {
    using Failure::Failure;
};

// The Damage of a page whose data ends before row (0-based) of its height.
Damage dataEnded(const std::string& file, int32_t page, int32_t row, int32_t height);

// What a load does with a damaged page.
enum class OnDamage {
    stop,    // throws the Damage before the sink sees the damaged header or the first row
             // whose data has ended
    salvage, // hands every row to the sink and returns the damages found
};

// Decode the described page into the sink, row by row; nothing of the image is held here and
// the file is opened once more, by fltLoad. The page is one that has pixels, as describePages
// gives it (a host that describes it otherwise checks requireDrawable first). Whatever the sink
// throws ends the load as a Failure. Returns the damages of a salvaged page, in the order found.
// Throws Failure (a Damage when it stops at one).
std::vector<Damage> load(const std::string& file, const PageDescription& page, RowSink& sink,
                         OnDamage onDamage = OnDamage::stop);

// The same for a host that holds only fltInfo's description: the page is checked to have
// pixels and its header is read first.
std::vector<Damage> load(const std::string& file, int32_t page, const FileInfo& info, RowSink& sink,
                         OnDamage onDamage = OnDamage::stop);

// Throws the Damage a load finds first for a page whose plane lines hold fewer pixels than its
// width, for a host that draws no such page: the same words as a stopped load.
void requireWholeLines(const std::string& file, int32_t page, const FileInfo& info);
// The same for a described page, from the header it was described with.
void requireWholeLines(const std::string& file, const PageDescription& page);

} // namespace pcxhost
