// Pages into pixbufs: rows of every layout the filter delivers turned into RGB as they decode,
// from a file that is still arriving or from one that is whole.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/client/describe.h"
#include "host/client/limits.h"
#include "host/client/load.h"
#include "host/client/scale.h"
#include "host/gdkpixbuf/pixbuf.h"
#include "interface/results.h"

namespace pcxpixbuf {

using pcxhost::Failure;

namespace {

// The first bytes worth describing: a PCX header, or a DCX page table and the header after it.
constexpr uint64_t HEADER_BYTES = 128;
// Between two decodes of a file still arriving, at least this much and at least as much as
// had arrived: the decodes of one file then cost at most about twice the last one.
constexpr uint64_t MIN_STEP = 4096;

// Ends a decode at the first row whose data has not arrived yet.
struct NotYetArrived {};

// Rows from the loader into an RGB pixbuf, as they are or scaled down to the pixbuf's size,
// from the pixbuf's row `from` on. Rows stay packed as the loader hands them over until the
// scaler writes them into the pixbuf.
class PixbufRows : public pcxhost::RowSink {
  public:
    PixbufRows(GdkPixbuf* pixbuf, const FileInfo& page, int32_t from, bool final)
        : height_(page.height), scaler_(page.width, page.height, gdk_pixbuf_get_width(pixbuf),
                                        gdk_pixbuf_get_height(pixbuf), rowAt(pixbuf), from),
          final_(final) {}
    void begin(const pcxhost::PageLayout& layout) override { scaler_.begin(layout); }
    void flags(int32_t index, int32_t rowFlags) override {
        if ((rowFlags & ROW_DATA_ENDED) != 0 && damagedAt_ < 0) {
            damagedAt_ = index;
            if (!final_) {
                throw NotYetArrived{};
            }
        }
    }
    void row(int32_t index, const uint8_t* packed) override {
        if (index < 0 || index >= height_) {
            throw std::runtime_error("the filter handed over a row out of range");
        }
        scaler_.add(index, packed);
        // Past the row where the data ran out there is nothing but zeros.
        if (index == damagedAt_) {
            scaler_.endAfter(index);
            throw NotYetArrived{};
        }
    }
    // The pixbuf's rows painted: from .. painted() - 1.
    int32_t painted() const { return scaler_.finished(); }
    // The page row the data ended in, -1 for none.
    int32_t damagedAt() const { return damagedAt_; }

  private:
    static pcxhost::AreaScaler::RowAt rowAt(GdkPixbuf* pixbuf) {
        guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
        return [pixels, stride](int32_t row) { return pixels + static_cast<size_t>(row) * stride; };
    }

    int32_t height_;
    pcxhost::AreaScaler scaler_;
    bool final_;
    int32_t damagedAt_ = -1;
};

// A black RGB pixbuf. Its memory comes zeroed from the system as it is touched, so a page
// whose header claims a huge size but whose data ends early costs only the rows it has.
// Pixbufs address their bytes with int, which bounds the size.
GdkPixbuf* newPixbuf(int32_t width, int32_t height) {
    const int64_t stride = (int64_t{width} * 3 + 3) / 4 * 4;
    if (width < 1 || height < 1 || stride * height > G_MAXINT) {
        return nullptr;
    }
    auto* pixels = static_cast<guchar*>(g_try_malloc0(static_cast<gsize>(stride * height)));
    if (pixels == nullptr) {
        return nullptr;
    }
    return gdk_pixbuf_new_from_data(
        pixels, GDK_COLORSPACE_RGB, FALSE, 8, width, height, static_cast<int>(stride),
        [](guchar* data, gpointer) { g_free(data); }, nullptr);
}

} // namespace

PageDecoder::PageDecoder(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                         GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData)
    : sizeFunc_(sizeFunc), preparedFunc_(preparedFunc), updatedFunc_(updatedFunc),
      userData_(userData), nextTry_(HEADER_BYTES) {}

PageDecoder::~PageDecoder() {
    if (pixbuf_ != nullptr) {
        g_object_unref(pixbuf_);
    }
}

bool PageDecoder::add(const guchar* bytes, guint count, GError** error) {
    if (cancelled_) {
        return true;
    }
    if (!file_.open() || !file_.append(bytes, count)) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 "no memory to hold the file while it loads");
        return false;
    }
    if (file_.size() < nextTry_) {
        return true;
    }
    nextTry_ = file_.size() + std::max(file_.size(), MIN_STEP);
    return prepare(file_.path(), false, error) && paint(file_.path(), false, error);
}

bool PageDecoder::finish(GError** error, const std::string& path) {
    if (cancelled_) {
        return true;
    }
    const std::string& name = path.empty() ? file_.path() : path;
    const bool early = pixbuf_ != nullptr;
    if (!prepare(name, true, error)) {
        return false;
    }
    // A page table that had not all arrived may have listed fewer pages.
    if (const int32_t pages = early ? pcxhost::pageCount(name) : 0;
        pages > 0 && pages != info_.totalPages) {
        info_.totalPages = pages;
        gdk_pixbuf_remove_option(pixbuf_, "pcx::pages");
        gdk_pixbuf_set_option(pixbuf_, "pcx::pages", std::to_string(pages).c_str());
    }
    return paint(name, true, error);
}

// The page described and its pixbuf made and announced, once; before the whole file is there,
// a page that cannot be described yet is tried again later. The pixbuf has the size the host
// asks for, when that is smaller than the page (a thumbnail), and is held to the pixel limit.
bool PageDecoder::prepare(const std::string& path, bool final, GError** error) {
    if (pixbuf_ != nullptr) {
        return true;
    }
    try {
        info_ = pcxhost::pageInfo(path, 1);
        // Refused as every host refuses it: a page whose lines are shorter than it is wide.
        pcxhost::requireWholeLines(path, 1, info_);
    } catch (const Failure& failure) {
        if (final) {
            setError(error, failure);
            return false;
        }
        return true;
    }
    // Copies: FileInfo is a packed record.
    const int pageWidth = info_.width;
    const int pageHeight = info_.height;
    int width = pageWidth;
    int height = pageHeight;
    if (sizeFunc_ != nullptr) {
        sizeFunc_(&width, &height, userData_);
        // Asked for the size alone.
        if (width == 0 || height == 0) {
            cancelled_ = true;
            return true;
        }
    }
    // Larger than the page, gdk-pixbuf scales the page up itself.
    width = width > 0 ? std::min(width, pageWidth) : pageWidth;
    height = height > 0 ? std::min(height, pageHeight) : pageHeight;
    try {
        pcxhost::requirePixels(path, 1, width, height, pcxhost::PixelLimit{});
    } catch (const Failure& failure) {
        setError(error, failure);
        return false;
    }
    pixbuf_ = newPixbuf(width, height);
    if (pixbuf_ == nullptr) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 "no memory for a page of " + std::to_string(width) + " x " +
                     std::to_string(height) + " pixels");
        return false;
    }
    const std::string xDpi = std::to_string(info_.xResolution);
    const std::string yDpi = std::to_string(info_.yResolution);
    const std::string pages = std::to_string(info_.totalPages);
    if (pcxhost::knownResolution(info_.xResolution, info_.yResolution)) {
        gdk_pixbuf_set_option(pixbuf_, "x-dpi", xDpi.c_str());
        gdk_pixbuf_set_option(pixbuf_, "y-dpi", yDpi.c_str());
    }
    gdk_pixbuf_set_option(pixbuf_, "pcx::pages", pages.c_str());
    if (preparedFunc_ != nullptr) {
        preparedFunc_(pixbuf_, nullptr, userData_);
    }
    return true;
}

// Decode the page and paint the pixbuf's rows not yet painted whose data has all arrived
// (every row, once the file is whole). The rows before complete_ come out of each decode the
// same, so the page rows only they take from are skipped.
bool PageDecoder::paint(const std::string& path, bool final, GError** error) {
    // The colours of a 256-colour page are in its last bytes.
    if (pixbuf_ == nullptr || complete_ >= gdk_pixbuf_get_height(pixbuf_) ||
        (!final && info_.bitsPerPixel == 8)) {
        return true;
    }
    PixbufRows rows(pixbuf_, info_, complete_, final);
    try {
        // Salvage: the sink reads the data-ended flag itself and paints up to that row.
        pcxhost::load(path, 1, info_, rows, pcxhost::OnDamage::salvage);
    } catch (const NotYetArrived&) {
    } catch (const Failure& failure) {
        if (final) {
            setError(error, failure);
            return false;
        }
        return true;
    }
    if (rows.painted() > complete_ && updatedFunc_ != nullptr) {
        updatedFunc_(pixbuf_, 0, complete_, gdk_pixbuf_get_width(pixbuf_),
                     rows.painted() - complete_, userData_);
    }
    complete_ = rows.painted();
    if (final && rows.damagedAt() >= 0) {
        const pcxhost::Damage damage = pcxhost::dataEnded(path, 1, rows.damagedAt(), info_.height);
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "page 1: " + std::string(damage.what()));
        return false;
    }
    return true;
}

} // namespace pcxpixbuf
