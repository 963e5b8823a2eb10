// Loading one page through fltLoad: the row callback, and the palette handed to the sink.
#include "host/client/load.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/client/filter.h"
#include "interface/results.h"

namespace pcxhost {

namespace {

constexpr uint32_t READ_BUFFER_BYTES = 64 * 1024;

struct LoadContext {
    RowSink* sink;
    PageLayout layout;
    bool begun = false;
    std::exception_ptr error;
};

int32_t takeRow(uint64_t owner, BitmapDescriptor* bitmap, uint8_t* row, int32_t flags,
                int32_t index, int32_t count, uint64_t) {
    auto* context = reinterpret_cast<LoadContext*>(owner);
    try {
        if (!context->begun) {
            PageLayout& layout = context->layout;
            if (layout.bits <= 8) {
                const int32_t used = std::clamp(bitmap->colorsUsed, 0, 256);
                for (int32_t i = 0; i < used; ++i) {
                    const PaletteEntry& entry = bitmap->palette[i];
                    layout.palette.push_back({entry.red, entry.green, entry.blue});
                }
                layout.palette.resize(size_t{1} << layout.bits);
            }
            context->sink->begin(layout);
            context->begun = true;
        }
        if (count != 1) {
            throw std::runtime_error("the filter handed over " + std::to_string(count) +
                                     " rows at once");
        }
        context->sink->flags(index, flags);
        context->sink->row(index, row);
        return RESULT_OK;
    } catch (...) {
        context->error = std::current_exception();
        return HOST_STOPPED;
    }
}

} // namespace

void load(const std::string& file, int32_t page, const FileInfo& info, RowSink& sink) {
    // A 32-bit page arrives as 24-bit rows: the loader leaves the fourth plane out.
    const int32_t bits = info.bitsPerPixel == 32 ? 24 : info.bitsPerPixel;
    BitmapDescriptor bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = bits;
    bitmap.bytesPerLine = static_cast<int32_t>((static_cast<int64_t>(info.width) * bits + 7) / 8);
    LoadContext context{&sink, {}, false, nullptr};
    context.layout.width = info.width;
    context.layout.height = info.height;
    context.layout.bits = bits;
    context.layout.xDpi = info.xResolution;
    context.layout.yDpi = info.yResolution;
    FileOptions options{};
    options.pageNumber = page;
    LoadRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = takeRow;
    request.callbackOwner = reinterpret_cast<uint64_t>(&context);
    request.readBufferSize = READ_BUFFER_BYTES;
    request.fileOptions = &options;
    const int32_t status = filter().load(&request);
    if (context.error) {
        rethrowAsFailure(context.error, file, page);
    }
    if (status != RESULT_OK) {
        throw resultFailure(file, page, status);
    }
    if (!context.begun) {
        throw Failure(file, page, "the page gave no rows");
    }
}

void load(const std::string& file, int32_t page, RowSink& sink) {
    load(file, page, pageInfo(file, page, firstPage(file).totalPages), sink);
}

} // namespace pcxhost
