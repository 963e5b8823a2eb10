// Reading: the device as a file the filter opens by name, pages described from their headers
// and decoded row by row into the QImage, or scaled into it as the rows arrive.
#include <QFile>
#include <QIODevice>
#include <QVector>
#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Common/Pcx/layout.h"
#include "Common/Pcx/pcxheader.h"
#include "host/client/limits.h"
#include "host/client/load.h"
#include "host/client/scale.h"
#include "host/qt/handler.h"
#include "interface/results.h"

namespace pcxqt {

using pcxhost::Failure;

namespace {

// The most bytes taken from a device that is not a file on disk: a page at the pixel limit,
// 24 bits, coded at its worst (each byte a run of its own) takes twice its pixels' bytes.
constexpr uint64_t MAX_DEVICE_BYTES = pcxhost::DEFAULT_MAX_PIXELS * 3 * 2;

// Ends a decode once the rows a clipped read takes have all arrived.
struct ClipDone {};

void warn(const Failure& failure, const std::string& shown) {
    // Works on a copy, whose file is replaced: the failure may carry the path the filter opened,
    // such as one under /proc/self/fd, which means nothing to the user.
    Failure named = failure;
    named.file = shown;
    qWarning("%s", named.message("pcxfilter").c_str());
}

int dotsPerMetre(int32_t dpi) {
    // An inch is 0.0254 metres, so 300 dpi gives 11811.
    return qRound(dpi / 0.0254);
}

QImage::Format nativeFormat(int32_t bits) {
    switch (bits) {
    case 1:
        return QImage::Format_Mono;
    case 24:
        return QImage::Format_RGB888;
    // QImage has no format of 2 or 4 bits, so those depths are unpacked to a byte for each pixel,
    // as 8 bits already is.
    default:
        return QImage::Format_Indexed8;
    }
}

// A page's palette, as many entries as its depth addresses (black past the loader's).
QVector<QRgb> colourTable(const pcxhost::PageLayout& layout, size_t entries) {
    // Filled to the full count first, so that an index the palette has no entry for still finds a
    // colour.
    QVector<QRgb> table(static_cast<int>(entries), qRgb(0, 0, 0));
    for (size_t i = 0; i < std::min(entries, layout.palette.size()); ++i) {
        const pcxhost::Rgb& c = layout.palette[i];
        table[static_cast<int>(i)] = qRgb(c.red, c.green, c.blue);
    }
    return table;
}

// Index x of a row packed at bits (1, 2, 4 or 8) from the top bit.
uint8_t indexAt(const uint8_t* packed, int32_t bits, int32_t x) {
    // Pixels run from the high bits down. At 4 bits, x = 3 starts at bit 12: byte 1, shift 0, the
    // low half. x = 2 starts at bit 8: byte 1, shift 4, the high half. The shift binds tighter
    // than the mask.
    const int32_t bit = x * bits;
    const int32_t shift = 8 - bits - bit % 8;
    return static_cast<uint8_t>(packed[bit / 8] >> shift & ((1 << bits) - 1));
}

void allocate(QImage& image, int32_t width, int32_t height, QImage::Format format,
              const std::string& file, int32_t page) {
    image = QImage(width, height, format);
    // QImage reports a failed allocation, or a size it cannot hold, by being null and not by
    // throwing. A good image still has undefined pixels, which the row sinks must fill.
    if (image.isNull()) {
        throw pcxhost::noMemory(
            file, "a page of " + std::to_string(width) + " x " + std::to_string(height) + " pixels",
            page);
    }
}

// The rows of a rectangle of the page (all of it, or a clip) into a QImage of the page's own
// format, as they are.
class WholeRows : public pcxhost::RowSink {
  public:
    // image and file are held by reference and must outlive this object. The image may be empty,
    // since begin allocates it once the depth is known.
    WholeRows(QImage& image, const QRect& clip, const std::string& file, int32_t page)
        : image_(image), clip_(clip), file_(file), page_(page) {}
    void begin(const pcxhost::PageLayout& layout) override {
        bits_ = layout.bits;
        allocate(image_, clip_.width(), clip_.height(), nativeFormat(bits_), file_, page_);
        if (bits_ <= 8) {
            // An indexed QImage starts without colours, so the table has to be set before the
            // image can be shown.
            image_.setColorTable(colourTable(layout, bits_ == 1 ? 2 : size_t{1} << bits_));
        }
        // Whole bytes from the first one the clip takes, for the depths copied as they are.
        if (bits_ == 8 || bits_ == 24 || (bits_ == 1 && clip_.left() % 8 == 0)) {
            // For 1 bit with left 16 and width 10, copying starts at byte 2 and takes 2 bytes; for
            // 24 bits with left 5 and width 10, at byte 15 and takes 30. Where this is skipped,
            // copyBytes_ stays 0, which tells row to go pixel by pixel.
            copyFrom_ = static_cast<size_t>(int64_t{clip_.left()} * bits_ / 8);
            copyBytes_ = static_cast<size_t>((int64_t{clip_.width()} * bits_ + 7) / 8);
        }
    }
    void row(int32_t index, const uint8_t* packed) override {
        if (index < clip_.top()) {
            return;
        }
        // QRect's bottom is the last row inside the rectangle, not one past it. A row beyond it
        // has no line in the image, so it must not reach scanLine.
        if (index > clip_.bottom()) {
            throw ClipDone{};
        }
        uint8_t* out = image_.scanLine(index - clip_.top());
        if (copyBytes_ > 0) {
            std::memcpy(out, packed + copyFrom_, copyBytes_);
        } else if (bits_ == 1) {
            // Cleared first because the loop only sets bits and the new image's memory is
            // undefined. Output bits also run from the top: x = 9 goes to byte 1, shifted left by
            // 6.
            std::memset(out, 0, static_cast<size_t>(image_.bytesPerLine()));
            for (int32_t x = 0; x < clip_.width(); ++x) {
                out[x / 8] |=
                    static_cast<uint8_t>(indexAt(packed, 1, clip_.left() + x) << (7 - x % 8));
            }
        } else {
            for (int32_t x = 0; x < clip_.width(); ++x) {
                out[x] = indexAt(packed, bits_, clip_.left() + x);
            }
        }
        // Thrown after the row is stored, so the rows below the clip need not be decoded. The
        // caller must catch it around the load.
        if (index == clip_.bottom()) {
            throw ClipDone{};
        }
    }

  private:
    QImage& image_;
    QRect clip_;
    const std::string& file_;
    int32_t page_;
    int32_t bits_ = 0;
    size_t copyFrom_ = 0;
    size_t copyBytes_ = 0;
};

// The rows of a rectangle of the page into an RGB QImage of the output size, each output
// pixel the average of the area it covers, so memory follows the output and not the page.
class ScaledRows : public pcxhost::RowSink {
  public:
    // Unlike WholeRows, this needs the image allocated at its output size beforehand: the scaler
    // asks for its lines through the reference captured here, which must stay valid while rows
    // arrive.
    ScaledRows(QImage& image, const QRect& clip, const QSize& out)
        : clip_(clip), scaler_(clip.width(), clip.height(), out.width(), out.height(),
                               [&image](int32_t row) { return image.scanLine(row); }) {}
    void begin(const pcxhost::PageLayout& layout) override {
        bits_ = layout.bits;
        pageWidth_ = layout.width;
        // With the full width taken, rows go to the scaler still packed, under the page's own
        // layout. span_ stays empty, and row reads that as the sign for this path.
        if (clip_.width() == pageWidth_) {
            scaler_.begin(layout);
            return;
        }
        // A part of each row: its indexes a byte each, or its RGB bytes.
        pcxhost::PageLayout part = layout;
        // The scaler must be told the layout of the cut rows, not of the page. Indexes of 1, 2 or
        // 4 bits are widened to a byte each, so the depth becomes 8 and the palette grows to 256
        // entries to match.
        part.width = clip_.width();
        if (bits_ <= 8) {
            part.bits = 8;
            part.palette.resize(256);
        }
        scaler_.begin(part);
        // Holds one cut row, reused for each: a clip 100 wide takes 300 bytes at 24 bits and 100
        // at the lower depths.
        span_.resize(static_cast<size_t>(clip_.width()) * (bits_ == 24 ? 3 : 1));
    }
    void row(int32_t index, const uint8_t* packed) override {
        if (index < clip_.top()) {
            return;
        }
        if (index > clip_.bottom()) {
            throw ClipDone{};
        }
        // The scaler was set up with the clip's height, so it counts rows from the top of the clip
        // and not of the page.
        const int32_t at = index - clip_.top();
        if (span_.empty()) {
            scaler_.add(at, packed);
        } else if (bits_ == 24) {
            std::memcpy(span_.data(), packed + 3 * static_cast<size_t>(clip_.left()), span_.size());
            scaler_.add(at, span_.data());
        } else {
            for (int32_t x = 0; x < clip_.width(); ++x) {
                span_[static_cast<size_t>(x)] = indexAt(packed, bits_, clip_.left() + x);
            }
            scaler_.add(at, span_.data());
        }
        if (index == clip_.bottom()) {
            throw ClipDone{};
        }
    }

  private:
    QRect clip_;
    pcxhost::AreaScaler scaler_;
    int32_t bits_ = 0;
    int32_t pageWidth_ = 0;
    std::vector<uint8_t> span_;
};

} // namespace

Content contentOf(const QByteArray& head) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(head.constData());
    const size_t size = static_cast<size_t>(head.size());
    // Put together low byte first, so the result does not depend on the machine's byte order. DCX
    // is tried before the size check below, as its signature needs only 4 bytes.
    if (size >= 4 && (uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                      uint32_t{bytes[3]} << 24) == DCX_SIGNATURE) {
        return Content::Dcx;
    }
    if (size < pcx::PCX_HEADER_BYTES) {
        return Content::None;
    }
    pcx::PcxHeader header{};
    // Copied out because the bytes of a QByteArray need not be aligned for the header's fields.
    std::memcpy(&header, bytes, sizeof(header));
    pcx::PageLayout layout;
    // The first byte alone would match many other files, so the version must be in range and
    // pageLayout must accept the header as well.
    if (header.manufacturer != pcx::PCX_MANUFACTURER || header.version > pcx::PCX_MAX_VERSION ||
        pcx::pageLayout(header, &layout) != RESULT_OK) {
        return Content::None;
    }
    return Content::Pcx;
}

Content peekContent(QIODevice* device) {
    if (device == nullptr) {
        return Content::None;
    }
    // peek leaves the device's position alone, so the image can still be read from its start;
    // source also relies on a position of 0 to use a file directly.
    return contentOf(device->peek(pcx::PCX_HEADER_BYTES));
}

Handler::~Handler() = default;

bool Handler::canRead() const {
    // Once the source is built the device may have been read to its end, and peeking would find
    // nothing. The page count answers instead.
    if (source_) {
        return source_->pages > current_;
    }
    const Content content = peekContent(device());
    if (content == Content::None) {
        return false;
    }
    // canRead is const, yet it records the format it found; when the content is not recognised the
    // format is left alone.
    const_cast<Handler*>(this)->setFormat(content == Content::Dcx ? "dcx" : "pcx");
    return true;
}

const Handler::Source& Handler::source() const {
    if (source_) {
        return *source_;
    }
    // Stored before it is filled, so that a failure is kept as well and later calls return it
    // instead of reading a device that is partly used up.
    source_ = std::make_unique<Source>();
    Source& found = *source_;
    QIODevice* from = device();
    auto* file = qobject_cast<QFile*>(from);
    found.shown = file != nullptr && !file->fileName().isEmpty() ? file->fileName().toStdString()
                                                                 : std::string("the image");
    if (from == nullptr) {
        found.failure = pcxhost::refused(found.shown, "there is no device to read");
        return found;
    }
    // The filter opens the path from the file's first byte, so an image that starts at a later
    // position must be copied. So must a QFile without a descriptor, such as a Qt resource. The
    // path works only while the QFile stays open.
    if (file != nullptr && file->handle() >= 0 && !file->isSequential() && file->pos() == 0) {
        // A file on disk, read by the filter through its own descriptor.
        found.path = "/proc/self/fd/" + std::to_string(file->handle());
    } else {
        // Anything else (a pipe, a network reply, memory) is taken whole first.
        found.memory = std::make_unique<pcxhost::MemoryFile>();
        if (!found.memory->open()) {
            found.failure = pcxhost::noMemory(found.shown, "the image's bytes");
            return found;
        }
        std::vector<char> block(1 << 16);
        for (;;) {
            const qint64 got = from->read(block.data(), static_cast<qint64>(block.size()));
            // Tested before the casts below, which would turn a negative count into a huge one.
            if (got < 0) {
                found.failure = pcxhost::cannot(pcxhost::FailureKind::Read, found.shown, "read",
                                                from->errorString().toStdString());
                return found;
            }
            if (got == 0) {
                if (from->atEnd() || !from->waitForReadyRead(-1)) {
                    break;
                }
                continue;
            }
            // Checked before the block is appended, so an endless device cannot fill memory beyond
            // the limit.
            if (found.memory->size() + static_cast<uint64_t>(got) > MAX_DEVICE_BYTES) {
                found.failure = pcxhost::refused(
                    found.shown, "the image is more than " + std::to_string(MAX_DEVICE_BYTES) +
                                     " bytes, more than any page within the pixel limit takes");
                return found;
            }
            if (!found.memory->append(block.data(), static_cast<size_t>(got))) {
                found.failure = pcxhost::noMemory(found.shown, "the image's bytes");
                return found;
            }
        }
        found.path = found.memory->path();
    }
    // page and read come through here before they describe or load anything, so this one check
    // stands for them too.
    if (!filterReady()) {
        found.failure = pcxhost::refused(found.shown, "the PCX filter could not be loaded");
        return found;
    }
    // An empty list asks for no page's description; only the page count is wanted here.
    const pcxhost::FileDescription described =
        pcxhost::describePages(found.path, [](int32_t) { return std::vector<int32_t>{}; });
    found.pages = described.totalPages;
    // With a page count known, a failure is not held against the whole file: page describes each
    // one asked for and reports its own.
    if (found.pages == 0 && described.failure) {
        found.failure = described.failure;
    }
    return found;
}

const pcxhost::DescribedPage& Handler::page() const {
    // Qt counts images from 0 and the filter counts pages from 1. The cached description carries
    // its page number, so after a jump it no longer matches and is replaced; a reference returned
    // earlier then refers to the new one.
    const int32_t number = current_ + 1;
    if (page_ && page_->page == number) {
        return *page_;
    }
    const Source& from = source();
    if (from.failure) {
        // The source's failure is handed on as the page's, since read takes the reason from there
        // when a description is absent.
        page_ = pcxhost::DescribedPage{number, std::nullopt, from.failure};
        return *page_;
    }
    pcxhost::FileDescription described = pcxhost::describePages(
        from.path, [number](int32_t) { return std::vector<int32_t>{number}; });
    // No page came back, so a reason has to be supplied: the reported failure, or one about the
    // page count when there is none.
    if (described.pages.empty()) {
        page_ = pcxhost::DescribedPage{number, std::nullopt,
                                       described.failure ? described.failure
                                                         : pcxhost::countFailure(from.path)};
    } else {
        page_ = std::move(described.pages.front());
    }
    return *page_;
}

QRect Handler::clip(const FileInfo& info) const {
    const QRect whole(0, 0, info.width, info.height);
    // A clip that lies wholly outside the page gives an empty rectangle, which read refuses. A
    // clip never set is invalid and means the whole page.
    return clipRect_.isValid() ? clipRect_.intersected(whole) : whole;
}

QSize Handler::outputSize(const FileInfo& info) const {
    // The scaled size applies to the clipped part, not to the whole page. A size of 0 x 0 is valid
    // to Qt and passes here; read refuses it as empty.
    return scaledSize_.isValid() ? scaledSize_ : clip(info).size();
}

bool Handler::scaled(const FileInfo& info) const {
    // Asking for the size the part already has is no scaling, so the page then keeps its own
    // format and palette.
    return outputSize(info) != clip(info).size();
}

QImage::Format Handler::formatOf(const FileInfo& info) const {
    // An average of several pixels is seldom a palette colour, so a scaled page is given as RGB888
    // whatever its depth.
    return scaled(info) ? QImage::Format_RGB888 : nativeFormat(pcx::rowDepth(info.bitsPerPixel));
}

bool Handler::read(QImage* image) {
    const pcxhost::DescribedPage& described = page();
    const std::string& shown = source().shown;
    if (!described.description) {
        warn(*described.failure, shown);
        return false;
    }
    const pcxhost::PageDescription& description = *described.description;
    const FileInfo info = description.info;
    const std::string& path = source().path;
    // Built apart from the caller's image, which is assigned only at the end, so a failed read
    // leaves it untouched.
    QImage out;
    try {
        const QRect part = clip(info);
        const QSize size = outputSize(info);
        if (part.isEmpty() || size.isEmpty()) {
            throw pcxhost::refused(shown, "the part of the page asked for holds no pixels",
                                   described.page);
        }
        // The limit holds for what is allocated: the output, and a part decoded whole first.
        pcxhost::requirePixels(shown, described.page, size.width(), size.height(),
                               pcxhost::PixelLimit{});
        if (!scaled(info)) {
            WholeRows rows(out, part, shown, described.page);
            try {
                // ClipDone is the normal end of a decode. It is no std::exception, so the handlers
                // at the end would let it through; it has to be caught here, while a Failure goes
                // on to them.
                pcxhost::load(path, description, rows);
            } catch (const ClipDone&) {
            }
        } else if (size.width() <= part.width() && size.height() <= part.height()) {
            allocate(out, size.width(), size.height(), QImage::Format_RGB888, shown,
                     described.page);
            ScaledRows rows(out, part, size);
            try {
                pcxhost::load(path, description, rows);
            } catch (const ClipDone&) {
            }
        } else {
            // Larger than the part: the part at its own size, then Qt's smooth scaling.
            pcxhost::requirePixels(shown, described.page, part.width(), part.height(),
                                   pcxhost::PixelLimit{});
            QImage whole;
            allocate(whole, part.width(), part.height(), QImage::Format_RGB888, shown,
                     described.page);
            // At its own size each output pixel covers just one of the part's, so this only turns
            // the rows into RGB.
            ScaledRows rows(whole, part, part.size());
            try {
                pcxhost::load(path, description, rows);
            } catch (const ClipDone&) {
            }
            out = whole.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            if (out.isNull()) {
                throw pcxhost::noMemory(shown, "the scaled page", described.page);
            }
        }
    } catch (const Failure& failure) {
        warn(failure, shown);
        return false;
    } catch (const std::exception& other) {
        warn(Failure(shown, described.page, other.what()), shown);
        return false;
    }
    // This rectangle is in the coordinates of the scaled output, so it can be cut only after the
    // scaling.
    if (scaledClipRect_.isValid()) {
        out = out.copy(scaledClipRect_);
    }
    // Both values are needed; if either is missing, the image keeps the resolution Qt gave it.
    if (info.xResolution > 0 && info.yResolution > 0) {
        out.setDotsPerMeterX(dotsPerMetre(info.xResolution));
        out.setDotsPerMeterY(dotsPerMetre(info.yResolution));
    }
    *image = out;
    return true;
}

QVariant Handler::option(ImageOption option) const {
    switch (option) {
    case Size:
    case ImageFormat: {
        // Asking for either of these builds the source, which may read the whole device. When the
        // page cannot be described the answer is an invalid QVariant, without a warning.
        const pcxhost::DescribedPage& described = page();
        if (!described.description) {
            return {};
        }
        const FileInfo& info = described.description->info;
        if (option == Size) {
            // The page's full size, whatever clip or scaling is set; the format below does depend
            // on them.
            return QSize(info.width, info.height);
        }
        return static_cast<int>(formatOf(info));
    }
    case ScaledSize:
        return scaledSize_;
    case ClipRect:
        return clipRect_;
    case ScaledClipRect:
        return scaledClipRect_;
    case SubType:
        return subType_;
    case SupportedSubTypes:
        return QVariant::fromValue(QList<QByteArray>{"1bit", "4bit", "8bit", "24bit"});
    default:
        return {};
    }
}

void Handler::setOption(ImageOption option, const QVariant& value) {
    switch (option) {
    case ScaledSize:
        // The values are only stored here and judged in read. A variant that holds no size
        // converts to an invalid one, which goes back to the part's own size.
        scaledSize_ = value.toSize();
        break;
    case ClipRect:
        clipRect_ = value.toRect();
        break;
    case ScaledClipRect:
        scaledClipRect_ = value.toRect();
        break;
    case SubType:
        subType_ = value.toByteArray();
        break;
    default:
        break;
    }
}

bool Handler::supportsOption(ImageOption option) const {
    switch (option) {
    case Size:
    case ImageFormat:
    case ScaledSize:
    case ClipRect:
    case ScaledClipRect:
    case SubType:
    case SupportedSubTypes:
        return true;
    default:
        return false;
    }
}

int Handler::imageCount() const {
    // Zero when the source failed. The first call may read the whole device to count the pages.
    return source().pages;
}

bool Handler::jumpToImage(int imageNumber) {
    // With no pages counted every jump is refused. A refused jump leaves the current image as it
    // was.
    if (imageNumber < 0 || imageNumber >= source().pages) {
        return false;
    }
    // The one place where the current image changes: read does not move on by itself. page_ need
    // not be cleared, as page compares its number.
    current_ = imageNumber;
    return true;
}

bool Handler::jumpToNextImage() {
    return jumpToImage(current_ + 1);
}

int Handler::currentImageNumber() const {
    return current_;
}

} // namespace pcxqt
