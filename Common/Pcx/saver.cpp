// fltSave: write the host's bitmap as one PCX page, alone in a file or as a page of a DCX file.
//
//   the page, from where it starts (offset 0, or the end of a DCX file):
//   +------------+--------------------------------------+------------------------+
//   | header 128 | each row: 1 coded plane line         | 8-bit only: trailer 769 |
//   |            | (24-bit: 3, planes red/green/blue)   |                         |
//   +------------+--------------------------------------+------------------------+
//
// The host converts every pixel: it prepares an image of the target depth and fills one row
// at a time. Once prepareCallback has been called, finishCallback is called exactly once.
#include "Common/Pcx/saver.h"

#include "Common/Pcx/kernelblock.h"
#include "Common/Pcx/palette.h"
#include "Common/Pcx/rle_fast.h"
#include "Common/Pcx/savekernels.h"
#include "Common/pagetable.h"
#include "interface/results.h"

namespace pcx {
namespace {

// How many bytes of coded lines collect before they are written.
constexpr uint32_t WRITE_BATCH = 64 * 1024;

bool validTargetDepth(uint32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 24;
}

// What the save holds from prepareCallback to finishCallback.
struct Prepared {
    BitmapDescriptor* bitmap = nullptr;
    uint8_t* rowBuffer = nullptr;
    PaletteBlock* palette = nullptr;
    uint32_t flags = 0;
};

// Refusals of what the host prepared, before any file is touched.
int32_t checkPrepared(const SaveRequest& request, const Prepared& prepared, int32_t target) {
    if (prepared.bitmap == nullptr || prepared.rowBuffer == nullptr) {
        return ERR_NULL_ARGUMENT;
    }
    const BitmapDescriptor& image = *prepared.bitmap;
    const bool mapReadsPalette =
        image.bitsPerPixel == 1 || target == 1 || (target == 4 && image.bitsPerPixel != 8);
    if (prepared.palette == nullptr && (mapReadsPalette || target == 8)) {
        return ERR_NULL_ARGUMENT;
    }
    // The window fields hold width - 1 and height - 1 as signed 16-bit values, and
    // bytesPerLine is signed 16-bit too.
    if (image.width < 0 || image.width > MAX_WINDOW || image.height < 0 ||
        image.height > MAX_WINDOW || planeLineLength(image.width, target) > INT16_MAX) {
        return ERR_BAD_FORMAT;
    }
    // The header states the prepared height; the rows fetched follow the source's.
    if (image.height != request.bitmap->height) {
        return ERR_BAD_FORMAT;
    }
    if (target == 24 && int64_t{image.bytesPerLine} < int64_t{3} * image.width) {
        return ERR_BAD_BITS;
    }
    return RESULT_OK;
}

// Zero the bits and bytes of the first length bytes of a plane line that lie beyond its last
// pixel, so that equal images give equal files.
void clearPadding(uint8_t* line, int32_t width, int32_t target, int32_t length) {
    int64_t usedBits = int64_t{width} * target;
    int32_t whole = static_cast<int32_t>(usedBits / 8);
    if (usedBits % 8 != 0 && whole < length) {
        line[whole] &= static_cast<uint8_t>(0xFF00 >> (usedBits % 8));
        ++whole;
    }
    for (int32_t i = whole; i < length; ++i) {
        line[i] = 0;
    }
}

// True when the named file begins with a DCX signature.
bool holdsPageTable(const char* fileName) {
    KernelFile file;
    if (!file.open(fileName, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ)) {
        return false;
    }
    uint32_t signature = 0;
    return kernelRead(file.handle(), &signature, 4) == 4 && signature == DCX_SIGNATURE;
}

class PageWriter {
  public:
    PageWriter(SaveRequest& request, Prepared& prepared, int32_t target)
        : request_(request), prepared_(prepared), target_(target),
          kernels_(saveKernelsFor(detectedVectorLevel())) {}

    // Everything between prepareCallback and the clean-up.
    int32_t run();

    // Clean-up in its fixed order: file, finishCallback, plane buffer, encode buffer.
    void finish() {
        file_.close();
        request_.finishCallback(request_.bitmap, &prepared_.bitmap, &prepared_.flags,
                                &prepared_.rowBuffer, &prepared_.palette);
        plane_.release();
        encoded_.release();
    }

  private:
    int32_t openTarget();
    int32_t writeRows();
    const uint8_t* paddedLine(uint8_t* row, int32_t width, int32_t rowBytes);
    int32_t writeLine(const uint8_t* line);
    int32_t flushLines();
    void restoreTable();

    SaveRequest& request_;
    Prepared& prepared_;
    const int32_t target_;
    const SaveKernels kernels_;
    int32_t lineLength_ = 0;
    KernelFile file_;
    KernelBlock encoded_; // coded lines not yet written, written in batches
    uint32_t encodedSize_ = 0;
    uint32_t pending_ = 0;
    KernelBlock plane_;
    KernelBlock tables_; // before and after the table update, for restore and trailers
    TableSnapshot snapshot_;
    bool tableUpdated_ = false;
    uint64_t pageBytes_ = 0;
};

int32_t PageWriter::run() {
    const int32_t width = prepared_.bitmap->width;
    lineLength_ = planeLineLength(width, target_);
    // A write a plane line would cost a system call each: a small page's save would spend
    // most of its time in them. Lines collect up to WRITE_BATCH bytes (at least one line's
    // worst case) and go out together.
    const uint32_t lineMost = 2 * static_cast<uint32_t>(width) + 4;
    encodedSize_ = lineMost > WRITE_BATCH ? lineMost : WRITE_BATCH;
    if (!encoded_.allocate(encodedSize_, __LINE__)) {
        return ERR_NO_MEMORY;
    }
    // 24 bits: the split fills width bytes of each of the three plane lines and their even
    // padding bytes stay 0. Other depths need the buffer only for a row buffer shorter than
    // the even plane line: the line is padded here, never beyond the host's bytesPerLine.
    const int32_t rowBytes = prepared_.bitmap->bytesPerLine;
    if (target_ == 24 || rowBytes < lineLength_) {
        const auto planeSize = static_cast<uint32_t>(lineLength_) * (target_ == 24 ? 3 : 1);
        if (!plane_.allocate(planeSize, __LINE__)) {
            return ERR_NO_MEMORY;
        }
        kernelFill(plane_.get(), 0, planeSize);
    }

    int32_t status = openTarget();
    if (status == RESULT_OK) {
        status = writeRows();
    }
    if (status != RESULT_OK) {
        if (tableUpdated_) {
            restoreTable();
        }
        return status;
    }
    if (tableUpdated_) {
        const uint64_t newSize = uint64_t{snapshot_.fileSize} + pageBytes_;
        status = keepTrailers(file_.handle(), *snapshot_.table, snapshot_.fileSize,
                              *snapshot_.after, static_cast<uint32_t>(newSize));
        if (status != RESULT_OK) {
            // The page in front of the replaced one would load with the wrong colours. The
            // trailer copy that failed was the one write over the old page's bytes, so the
            // save is undone like any other.
            restoreTable();
        }
        return status;
    }
    return RESULT_OK;
}

// Open the file and decide where the page goes: from offset 0 as the file's only page, or at
// the end of a DCX file whose table already lists it.
int32_t PageWriter::openTarget() {
    SaveOptions& options = *request_.saveOptions;
    const bool replace = (options.flags & PAGE_REPLACE) != 0;
    const bool multiPage = options.pageNumber > 1 || (request_.flags & SAVE_APPEND) ||
                           (options.flags & (PAGE_REPLACE | PAGE_INSERT));
    const char* fileName = request_.fileName;
    bool existing = false;
    int32_t totalPages = 1;
    if (multiPage) {
        if (request_.flags & SAVE_APPEND) {
            options.flags &= ~(PAGE_REPLACE | PAGE_INSERT);
        }
        FileInfo info;
        kernelFill(&info, 0, sizeof(info));
        info.totalPages = 1;
        info.structSize = FILE_INFO_SIZE;
        const int32_t found =
            request_.fileInfoCallback(fileName, &info, FILE_INFO_SIZE, 0, uint64_t{0});
        existing = found == 1 && info.format == FORMAT_PCX;
        totalPages = info.totalPages;
        bool updateTable = totalPages > 1 || (totalPages == 1 && !replace);
        if (existing && updateTable) {
            if (!file_.open(fileName, KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE)) {
                return ERR_CREATE;
            }
        } else if (!existing) {
            // A DCX file the host cannot describe (its first page is unreadable) still lists
            // other pages: a replacement goes through its table, never over the whole file.
            updateTable = updateTable || holdsPageTable(fileName);
            // A file that is not PCX-family keeps its bytes when it gets a table (it becomes
            // the first page); one written from offset 0 is cut so nothing old stays behind.
            const int32_t flags = KERNEL_OPEN_READWRITE | KERNEL_OPEN_CREATE |
                                  (updateTable ? 0 : KERNEL_OPEN_TRUNCATE);
            if (!file_.open(fileName, flags, KERNEL_PERMISSION_WRITE)) {
                return ERR_CREATE;
            }
        }
        if (updateTable) {
            if (!tables_.allocate(uint64_t{2} * PAGE_TABLE_BYTES, __LINE__)) {
                return ERR_NO_MEMORY;
            }
            snapshot_.table = reinterpret_cast<PageTable*>(tables_.get());
            snapshot_.after = reinterpret_cast<PageTable*>(tables_.get() + PAGE_TABLE_BYTES);
            const int32_t result = updatePageTable(file_.handle(), &options, &snapshot_);
            if (result != RESULT_OK) {
                if (snapshot_.length != 0) {
                    // The gap is open but the new table was not written: list the old pages
                    // where the gap moved them.
                    restoreTable();
                }
                return result;
            }
            tableUpdated_ = true;
            if (kernelSeek(file_.handle(), 0, KERNEL_SEEK_END) == -1) {
                return ERR_SEEK;
            }
            return RESULT_OK;
        }
    }
    if (!file_.isOpen() && (!multiPage || (existing && totalPages == 1 && replace))) {
        const int32_t flags = KERNEL_OPEN_READWRITE | KERNEL_OPEN_CREATE | KERNEL_OPEN_TRUNCATE;
        if (!file_.open(fileName, flags, KERNEL_PERMISSION_WRITE)) {
            return ERR_CREATE;
        }
    }
    // An existing PCX-family file reported with no pages: nothing is written.
    return file_.isOpen() ? RESULT_OK : ERR_WRITE;
}

// The plane line of a 1-, 4- or 8-bit row: the row buffer itself when it holds the whole
// line, otherwise its bytesPerLine bytes copied in front of the zeros of the plane buffer.
const uint8_t* PageWriter::paddedLine(uint8_t* row, int32_t width, int32_t rowBytes) {
    const int32_t inRow = rowBytes < lineLength_ ? (rowBytes > 0 ? rowBytes : 0) : lineLength_;
    clearPadding(row, width, target_, inRow);
    if (inRow == lineLength_) {
        return row;
    }
    kernelMove(plane_.get(), row, static_cast<uint32_t>(inRow));
    return plane_.get();
}

int32_t PageWriter::writeLine(const uint8_t* line) {
    if (encodedSize_ - pending_ < 2 * static_cast<uint32_t>(lineLength_)) {
        if (const int32_t result = flushLines(); result != RESULT_OK) {
            return result;
        }
    }
    const auto bytes =
        static_cast<uint32_t>(kernels_.encodeLine(line, encoded_.get() + pending_, lineLength_));
    pending_ += bytes;
    pageBytes_ += bytes;
    return RESULT_OK;
}

int32_t PageWriter::flushLines() {
    const uint32_t bytes = pending_;
    pending_ = 0;
    if (bytes != 0 && kernelWrite(file_.handle(), encoded_.get(), bytes) != bytes) {
        return ERR_WRITE;
    }
    return RESULT_OK;
}

int32_t PageWriter::writeRows() {
    const int64_t handle = file_.handle();
    int32_t invert = 0;
    if (writeHeader(handle, prepared_.bitmap, target_, &invert, prepared_.palette) != RESULT_OK) {
        return ERR_WRITE;
    }
    pageBytes_ += PCX_HEADER_BYTES;

    const BitmapDescriptor& source = *request_.bitmap;
    const int32_t width = prepared_.bitmap->width;
    const int32_t rowBytes = prepared_.bitmap->bytesPerLine;
    const bool bottomUp = source.viewPerspective == 4;
    for (int32_t i = 0; i < source.height; ++i) {
        const int32_t index = bottomUp ? source.height - 1 - i : i;
        uint8_t* row = prepared_.rowBuffer;
        const int32_t status =
            request_.rowCallback(request_.bitmap, prepared_.bitmap, row, index, 1, request_.flags,
                                 request_.userValueA, request_.userValueB, prepared_.palette);
        if (status != 1) {
            // The rows coded so far stay in the file like every byte written before a failure;
            // the host hears its own status even when they cannot be written.
            (void)flushLines();
            return status;
        }
        if (invert) {
            for (int32_t j = 0; j < rowBytes; ++j) {
                row[j] = static_cast<uint8_t>(~row[j]);
            }
        }
        if (target_ != 24) {
            if (const int32_t result = writeLine(paddedLine(row, width, rowBytes));
                result != RESULT_OK) {
                return result;
            }
            continue;
        }
        uint8_t* red = plane_.get();
        kernels_.splitRgb(row, red, red + lineLength_, red + 2 * lineLength_, width);
        for (int32_t p = 0; p < 3; ++p) {
            if (const int32_t result = writeLine(red + p * lineLength_); result != RESULT_OK) {
                return result;
            }
        }
    }
    if (const int32_t result = flushLines(); result != RESULT_OK) {
        return result;
    }
    if (target_ == 8) {
        const int32_t result = writeTrailerPalette(handle, prepared_.palette);
        if (result != RESULT_OK) {
            return result;
        }
        pageBytes_ += TRAILER_BYTES;
    }
    return RESULT_OK;
}

// A save that failed after its page was recorded must not leave the table pointing at a
// missing or cut-short page: list again exactly the pages the file held before.
void PageWriter::restoreTable() {
    const int64_t handle = file_.handle();
    if (kernelSeek(handle, 0, KERNEL_SEEK_START) != 0) {
        return;
    }
    if (kernelWrite(handle, snapshot_.table, snapshot_.length) != snapshot_.length) {
        return;
    }
    // The partial page's bytes now belong to the page in front of them.
    const int64_t size = fileSize(handle);
    if (size >= 0) {
        (void)keepTrailers(handle, *snapshot_.table, snapshot_.fileSize, *snapshot_.table,
                           static_cast<uint32_t>(size));
    }
}

} // namespace

int32_t savePage(SaveRequest* request) {
    if (request == nullptr) {
        return ERR_NULL_ARGUMENT;
    }
    if (!validTargetDepth(request->bitsPerPixel)) {
        return ERR_BAD_BITS;
    }
    if (request->saveOptions == nullptr || request->bitmap == nullptr ||
        request->fileInfoCallback == nullptr || request->prepareCallback == nullptr ||
        request->finishCallback == nullptr || request->rowCallback == nullptr) {
        return ERR_NULL_ARGUMENT;
    }
    const auto target = static_cast<int32_t>(request->bitsPerPixel);

    Prepared prepared;
    prepared.flags = request->flags;
    int32_t status = request->prepareCallback(
        request->bitmap, &prepared.bitmap, target, &prepared.flags, &prepared.rowBuffer, 1,
        request->userValueA, request->userValueB, &prepared.palette);
    request->flags = prepared.flags;

    PageWriter writer(*request, prepared, target);
    if (status >= 1) {
        if (request->bitmap->bitsPerPixel == 24 && target == 24) {
            request->flags |= SAVE_FLAG_RGB24;
        }
        status = checkPrepared(*request, prepared, target);
        if (status == RESULT_OK) {
            status = writer.run();
        }
    }
    writer.finish();
    return status;
}

} // namespace pcx
