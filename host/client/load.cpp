// Loading one page through fltLoad: the row callback, and the palette handed to the sink.
#include "host/client/load.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/client/filter.h"
#include "host/client/limits.h"
#include "interface/results.h"

namespace pcxhost {

namespace {

// A page's data is read in blocks of this many bytes at most.
constexpr uint32_t READ_BUFFER_BYTES = 64 * 1024;

struct LoadContext {
    const std::string& file;
    int32_t page;
    RowSink* sink;
    OnDamage onDamage;
    PageLayout layout;
    std::vector<Damage> damages;
    bool dataEnded = false;
    bool begun = false;
    std::exception_ptr error;
};

// A damage is thrown where the load stops at it, else kept for the caller.
void found(LoadContext& context, const Damage& damage) {
    if (context.onDamage == OnDamage::stop) {
        throw damage;
    }
    context.damages.push_back(damage);
}

// A page whose plane lines hold fewer pixels than its width (past the line's end its rows are
// all zero), by the filter's own layout of its header.
std::optional<Damage> shortLines(const std::string& file, int32_t page, const FileInfo& info,
                                 const std::optional<PageHeader>& header) {
    if (!header || header->linePixels <= 0 || header->linePixels >= info.width) {
        return std::nullopt; // whole, or the filter refuses the page itself
    }
    return Damage(file, page,
                  "its lines hold " + std::to_string(header->linePixels) + " of the page's " +
                      std::to_string(info.width) + " pixels (damaged header)");
}

// A damage found for lines too short, by the page's header as it was described.
void checkLines(LoadContext& context, const FileInfo& info,
                const std::optional<PageHeader>& header) {
    if (const std::optional<Damage> damage = shortLines(context.file, context.page, info, header)) {
        found(context, *damage);
    }
}

// The read buffer: a block, or for a small file all it holds after the page's header, which
// one read then takes whole, with no further read to find the end and no memory it never uses.
uint32_t readBufferBytes(const std::optional<PageHeader>& header) {
    if (!header || header->fileBytes < 0) {
        return READ_BUFFER_BYTES;
    }
    const int64_t rest = header->fileBytes - int64_t{header->start} - pcx::PCX_HEADER_BYTES;
    return static_cast<uint32_t>(std::clamp<int64_t>(rest, 1, READ_BUFFER_BYTES));
}

int32_t takeRow(uint64_t owner, BitmapDescriptor* bitmap, uint8_t* row, int32_t flags,
                int32_t index, int32_t count, uint64_t) {
    auto* context = reinterpret_cast<LoadContext*>(owner);
    try {
        if ((flags & ROW_DATA_ENDED) != 0 && !context->dataEnded) {
            // A stopped load ends here, so a cut page of any claimed height costs no more.
            context->dataEnded = true;
            found(*context, dataEnded(context->file, context->page, index, context->layout.height));
        }
        if (!context->begun) {
            PageLayout& layout = context->layout;
            if (layout.bits <= 8) {
                const int32_t used = std::clamp(bitmap->colorsUsed, 0, 256);
                layout.palette.reserve(size_t{1} << layout.bits);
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

Damage dataEnded(const std::string& file, int32_t page, int32_t row, int32_t height) {
    return Damage(file, page,
                  "the page data ends at row " + std::to_string(row + 1) + " of " +
                      std::to_string(height) + " (damaged or cut file)",
                  {}, FailureKind::Damaged);
}

std::vector<Damage> load(const std::string& file, const PageDescription& page, RowSink& sink,
                         OnDamage onDamage) {
    const FileInfo& info = page.info;
    const int32_t bits = pcx::rowDepth(info.bitsPerPixel);
    BitmapDescriptor bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = bits;
    bitmap.bytesPerLine = static_cast<int32_t>((static_cast<int64_t>(info.width) * bits + 7) / 8);
    LoadContext context{file, page.page, &sink, onDamage, {}, {}, false, false, nullptr};
    context.layout.width = info.width;
    context.layout.height = info.height;
    context.layout.bits = bits;
    context.layout.xDpi = info.xResolution;
    context.layout.yDpi = info.yResolution;
    checkLines(context, info, page.header);
    FileOptions options{};
    options.pageNumber = page.page;
    LoadRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = takeRow;
    request.callbackOwner = reinterpret_cast<uint64_t>(&context);
    request.readBufferSize = readBufferBytes(page.header);
    request.fileOptions = &options;
    const int32_t status = filter().load(&request);
    if (context.error) {
        rethrowAsFailure(context.error, file, page.page);
    }
    if (status != RESULT_OK) {
        throw resultFailure(file, page.page, status);
    }
    if (!context.begun) {
        throw damaged(file, "the page gave no rows", page.page);
    }
    return std::move(context.damages);
}

void requireWholeLines(const std::string& file, int32_t page, const FileInfo& info) {
    if (const std::optional<Damage> damage =
            shortLines(file, page, info, readPageHeader(file, page))) {
        throw *damage;
    }
}

void requireWholeLines(const std::string& file, const PageDescription& page) {
    if (const std::optional<Damage> damage = shortLines(file, page.page, page.info, page.header)) {
        throw *damage;
    }
}

std::vector<Damage> load(const std::string& file, int32_t page, const FileInfo& info, RowSink& sink,
                         OnDamage onDamage) {
    requireDrawable(file, page, info);
    return load(file, PageDescription{page, info, readPageHeader(file, page)}, sink, onDamage);
}

} // namespace pcxhost
