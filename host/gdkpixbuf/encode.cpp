// Pixbufs saved as PCX pages: the pixels flattened to RGB, the depth chosen by the colour
// count, and the page written by the filter into a memory file that is then copied out.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>

#include "host/client/convert.h"
#include "host/gdkpixbuf/pixbuf.h"
#include "interface/records.h"

namespace pcxpixbuf {

namespace {

constexpr uint32_t colourKey(const guchar* pixel) {
    return uint32_t{pixel[0]} << 16 | uint32_t{pixel[1]} << 8 | pixel[2];
}

// The pixbuf's pixels as an RGB image; an alpha channel goes with it, to be flattened.
pcxhost::Image imageOf(GdkPixbuf* pixbuf) {
    pcxhost::Image image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    image.kind = pcxhost::Image::Kind::Rgb;
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const size_t width = static_cast<size_t>(image.width);
    const size_t count = width * static_cast<size_t>(image.height);
    image.pixels.resize(count * 3);
    if (alpha) {
        image.alpha.resize(count);
    }
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < image.height; ++y) {
        const guchar* in = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
        for (size_t x = 0; x < width; ++x) {
            const size_t at = static_cast<size_t>(y) * width + x;
            std::memcpy(&image.pixels[3 * at], in + x * static_cast<size_t>(channels), 3);
            if (alpha) {
                image.alpha[at] = in[x * static_cast<size_t>(channels) + 3];
            }
        }
    }
    return image;
}

bool fewColours(const pcxhost::Image& image) {
    std::unordered_set<uint32_t> seen;
    for (size_t at = 0; at + 2 < image.pixels.size(); at += 3) {
        if (seen.insert(colourKey(&image.pixels[at])).second && seen.size() > 256) {
            return false;
        }
    }
    return true;
}

// A resolution option: a whole number of dots per inch from 1 to MAX_DPI.
bool dpiOption(const char* key, const char* value, int32_t& dpi, GError** error) {
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || parsed < 1 || parsed > pcxhost::MAX_DPI) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                    "%s must be a whole number from 1 to %d, not \"%s\"", key, pcxhost::MAX_DPI,
                    value);
        return false;
    }
    dpi = static_cast<int32_t>(parsed);
    return true;
}

} // namespace

bool savePixbuf(FILE* out, GdkPixbuf* pixbuf, char** keys, char** values, bool dcx,
                GError** error) {
    if (!filterReady(error)) {
        return false;
    }
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) < 3) {
        setError(error, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
                 "only 8-bit RGB pixbufs can be saved as PCX");
        return false;
    }
    int32_t xDpi = 0;
    int32_t yDpi = 0;
    for (size_t i = 0; keys != nullptr && keys[i] != nullptr; ++i) {
        if (std::strcmp(keys[i], "x-dpi") == 0) {
            if (!dpiOption(keys[i], values[i], xDpi, error)) {
                return false;
            }
        } else if (std::strcmp(keys[i], "y-dpi") == 0) {
            if (!dpiOption(keys[i], values[i], yDpi, error)) {
                return false;
            }
        } else {
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                        "PCX has no option \"%s\"; it takes x-dpi and y-dpi", keys[i]);
            return false;
        }
    }
    // One resolution given stands for both; none gives the usual 72.
    xDpi = xDpi > 0 ? xDpi : (yDpi > 0 ? yDpi : pcxhost::UNKNOWN_DPI_AS);
    yDpi = yDpi > 0 ? yDpi : xDpi;
    pcxhost::MemoryFile target;
    if (!target.open()) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory for the saved page");
        return false;
    }
    try {
        pcxhost::PageSource page;
        page.image = imageOf(pixbuf);
        // The page has no transparency: see-through pixels are shown over white.
        pcxhost::flatten(page.image, pcxhost::Rgb{255, 255, 255}, "the image");
        page.bits = fewColours(page.image) ? 8 : 24;
        pcxhost::requireWritable("the image", 0, page.image.width, page.image.height, page.bits);
        page.xDpi = xDpi;
        page.yDpi = yDpi;
        // An empty file appended to becomes a DCX file of that one page.
        const pcxhost::SaveTarget how{dcx ? SAVE_APPEND : 0u, 0, 0};
        pcxhost::savePage(target.path(), "the image", page, how);
    } catch (const pcxhost::Failure& failure) {
        setError(error, failure);
        return false;
    } catch (const std::exception& other) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, other.what());
        return false;
    }
    if (!target.copyTo(out)) {
        const pcxhost::Failure failure = pcxhost::cannot(pcxhost::FailureKind::Write, "the image",
                                                         "write the saved page", g_strerror(errno));
        g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_IO, failure.what());
        return false;
    }
    return true;
}

} // namespace pcxpixbuf
