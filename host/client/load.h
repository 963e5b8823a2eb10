// Loading one page through fltLoad: its rows handed to a sink as the loader decodes them.
#pragma once

#include <cstdint>
#include <string>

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

// Decode page (described by info) into the sink, row by row; nothing of the image is held
// here. Whatever the sink throws ends the load as a Failure. Throws Failure.
void load(const std::string& file, int32_t page, const FileInfo& info, RowSink& sink);

// The same, describing the page first.
void load(const std::string& file, int32_t page, RowSink& sink);

} // namespace pcxhost
