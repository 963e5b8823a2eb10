// Saving one page through fltSave: the prepare, row and finish callbacks over a RowSource,
// and the saver's question whether the target already is a PCX-family file.
#include "host/client/save.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/client/filter.h"
#include "interface/results.h"

namespace pcxhost {

namespace {

struct SaveContext {
    RowSource* source;
    RowShape shape;
    bool prepared = false;
    BitmapDescriptor bitmap{};
    PaletteBlock palette{};
    std::vector<uint8_t> rowBuffer;
    std::exception_ptr error;
};

// The target depth's bitmap, palette and row buffer; the source chooses its palette (and
// quantizes, if it must) here.
int32_t prepareRows(BitmapDescriptor*, BitmapDescriptor** prepared, int32_t, uint32_t*,
                    uint8_t** rowBuffer, int32_t, uint64_t userValueA, uint64_t,
                    PaletteBlock** palette) {
    auto* context = reinterpret_cast<SaveContext*>(userValueA);
    try {
        RowSource& source = *context->source;
        source.prepare();
        const int32_t bytesPerLine = source.bytesPerLine();
        const std::vector<Rgb>& colours = source.palette();
        BitmapDescriptor& bitmap = context->bitmap;
        bitmap = BitmapDescriptor{};
        bitmap.width = context->shape.width;
        bitmap.height = context->shape.height;
        bitmap.bitsPerPixel = context->shape.bits;
        bitmap.bytesPerLine = bytesPerLine;
        bitmap.xResolution = context->shape.xDpi;
        bitmap.yResolution = context->shape.yDpi;
        bitmap.viewPerspective = 1;
        context->palette = PaletteBlock{};
        for (size_t i = 0; i < colours.size() && i < 256; ++i) {
            const Rgb colour = colours[i];
            context->palette.entries[i] = {colour.blue, colour.green, colour.red, 0};
        }
        context->rowBuffer.assign(static_cast<size_t>(bytesPerLine), 0);
        context->prepared = true;
        *prepared = &bitmap;
        *rowBuffer = context->rowBuffer.data();
        *palette = &context->palette;
        return RESULT_OK;
    } catch (...) {
        context->error = std::current_exception();
        return HOST_STOPPED;
    }
}

int32_t finishRows(BitmapDescriptor*, BitmapDescriptor** prepared, uint32_t*, uint8_t** rowBuffer,
                   PaletteBlock** palette) {
    *prepared = nullptr;
    *rowBuffer = nullptr;
    *palette = nullptr;
    return RESULT_OK;
}

// One row of the target depth, converted now.
int32_t giveRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t index, int32_t,
                uint32_t, uint64_t userValueA, uint64_t, PaletteBlock*) {
    auto* context = reinterpret_cast<SaveContext*>(userValueA);
    if (index < 0 || index >= context->shape.height || !context->prepared) {
        return HOST_STOPPED;
    }
    try {
        context->source->row(index, rowBuffer);
    } catch (...) {
        context->error = std::current_exception();
        return HOST_STOPPED;
    }
    return RESULT_OK;
}

// The saver asks whether the target already is a PCX-family file: fltInfo on it answers.
int32_t describeTarget(const char* fileName, FileInfo* info, int32_t size, int32_t, uint64_t) {
    if (fileName == nullptr || info == nullptr) {
        return ERR_NULL_ARGUMENT;
    }
    // Any page that reads answers for the file, so that a bad page 1 does not make the saver
    // take a DCX for a new file and write over it.
    FileInfo answer;
    int32_t status = describePage(fileName, 1, answer);
    for (int32_t page = MAX_PAGES; status != RESULT_OK && page > 1 && isDcx(fileName); --page) {
        status = describePage(fileName, page, answer);
    }
    if (status == RESULT_OK) {
        std::memcpy(info, &answer, std::min<size_t>(sizeof(answer), std::max(size, 0)));
    }
    return status;
}

} // namespace

void save(const std::string& file, const std::string& shownName, RowSource& source,
          const SaveTarget& target) {
    SaveContext context{&source, source.shape(), false, {}, {}, {}, nullptr};
    BitmapDescriptor bitmap{};
    bitmap.width = context.shape.width;
    bitmap.height = context.shape.height;
    bitmap.bitsPerPixel = context.shape.bits;
    bitmap.viewPerspective = 1;
    SaveOptions options{};
    options.flags = target.pageFlags;
    options.pageNumber = target.pageNumber;
    SaveRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = static_cast<uint32_t>(context.shape.bits);
    request.flags = target.saveFlags;
    request.userValueA = reinterpret_cast<uint64_t>(&context);
    request.saveOptions = &options;
    request.fileInfoCallback = describeTarget;
    request.prepareCallback = prepareRows;
    request.finishCallback = finishRows;
    request.rowCallback = giveRow;
    errno = 0;
    const int32_t status = filter().save(&request);
    const int error = errno;
    const int32_t page = std::max(target.pageNumber, 0);
    if (context.error) {
        rethrowAsFailure(context.error, shownName, page);
    }
    if (status == ERR_WRITE && (error == ENOSPC || error == EDQUOT || error == EFBIG)) {
        // A write the system refused: its reason, as any other writer says it.
        throw resultFailure(shownName, page, status, cannotWrite(shownName, error).what());
    }
    if (status != RESULT_OK) {
        throw resultFailure(shownName, page, status);
    }
}

} // namespace pcxhost
