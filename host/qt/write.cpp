// Writing: the QImage as the client library's Image, flattened and saved by the filter at the
// depth pcxtool would choose (or the one the sub-type asks for) into a memory file, then copied
// to the device.
#include <QIODevice>
#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "host/client/convert.h"
#include "host/qt/handler.h"
#include "interface/records.h"

namespace pcxqt {

namespace {

// Turns a QImage into one saved PCX or DCX page and sends it to the handler's device.
// Handler::write drives it: imageOf copies the pixels, flatten takes the transparency away, a
// depth is settled, and savePage writes to a memory file by its path. The device gets bytes only
// after the save has succeeded, so an earlier failure leaves it untouched. Failures end as a
// qWarning and a false return, with SHOWN standing in for a file name in the messages.
const std::string SHOWN = "the image";

// The image's pixels: its colour table and indexes, grey levels, or RGB with alpha when it
// has any, for flatten to take away.
pcxhost::Image imageOf(const QImage& from) {
    pcxhost::Image image;
    image.width = from.width();
    image.height = from.height();
    const size_t width = static_cast<size_t>(image.width);
    const size_t count = width * static_cast<size_t>(image.height);
    const QImage::Format format = from.format();
    // One-bit formats differ in bit order and pack eight pixels to a byte; converting them to
    // Indexed8 gives one index per byte, so a single copy loop serves all three.
    if (format == QImage::Format_Mono || format == QImage::Format_MonoLSB ||
        format == QImage::Format_Indexed8) {
        const QImage indexed = from.convertToFormat(QImage::Format_Indexed8);
        image.kind = pcxhost::Image::Kind::Palette;
        bool opaque = true;
        for (const QRgb colour : indexed.colorTable()) {
            image.palette.push_back({static_cast<uint8_t>(qRed(colour)),
                                     static_cast<uint8_t>(qGreen(colour)),
                                     static_cast<uint8_t>(qBlue(colour))});
            image.paletteAlpha.push_back(static_cast<uint8_t>(qAlpha(colour)));
            opaque = opaque && qAlpha(colour) == 255;
        }
        // paletteAlpha ends up either empty or exactly as long as the palette: alphas 255 and 128
        // keep both entries, 255 and 255 keep none.
        if (opaque) {
            image.paletteAlpha.clear();
        }
        // Only a one-bit source can count as bilevel, and only with two entries that are each pure
        // black or white. A black and red mono image stays an ordinary palette image, as does a
        // black and white Indexed8 one.
        image.bilevel =
            format != QImage::Format_Indexed8 && image.palette.size() == 2 &&
            std::all_of(image.palette.begin(), image.palette.end(), [](const pcxhost::Rgb& c) {
                return c == pcxhost::Rgb{0, 0, 0} || c == pcxhost::Rgb{255, 255, 255};
            });
        image.pixels.resize(count);
        // Rows are copied one by one because QImage pads scan lines to four bytes: a 5 pixel row
        // takes 8 bytes there but 5 here.
        for (int y = 0; y < image.height; ++y) {
            std::memcpy(&image.pixels[static_cast<size_t>(y) * width], indexed.constScanLine(y),
                        width);
        }
        return image;
    }
    if (format == QImage::Format_Grayscale8) {
        image.kind = pcxhost::Image::Kind::Grey;
        image.pixels.resize(count);
        for (int y = 0; y < image.height; ++y) {
            std::memcpy(&image.pixels[static_cast<size_t>(y) * width], from.constScanLine(y),
                        width);
        }
        return image;
    }
    image.kind = pcxhost::Image::Kind::Rgb;
    // This asks about the format, not the pixels, so an ARGB32 image that is fully opaque still
    // takes the alpha path.
    const bool alpha = from.hasAlphaChannel();
    // Both target formats have a fixed byte order, red first, on any machine, and RGBA8888 is not
    // premultiplied, so the colours reach flatten unscaled by alpha.
    const QImage rgb =
        from.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const size_t channels = alpha ? 4 : 3;
    image.pixels.resize(count * 3);
    if (alpha) {
        image.alpha.resize(count);
    }
    for (int y = 0; y < image.height; ++y) {
        const uchar* in = rgb.constScanLine(y);
        const size_t row = static_cast<size_t>(y) * width;
        if (!alpha) {
            std::memcpy(&image.pixels[3 * row], in, 3 * width);
            continue;
        }
        // Colour and alpha go to separate arrays: pixel 2 of a row has its colour in bytes 8 to 10
        // and its alpha in byte 11.
        for (size_t x = 0; x < width; ++x) {
            std::memcpy(&image.pixels[3 * (row + x)], in + x * channels, 3);
            image.alpha[row + x] = in[x * channels + 3];
        }
    }
    return image;
}

// A resolution in dots per inch from one in dots per metre; 72 when the image gives none.
int32_t dpiOf(int dotsPerMetre) {
    if (dotsPerMetre <= 0) {
        return 72;
    }
    // An inch is 0.0254 m, so 11811 dots per metre gives 299.9994, rounded to 300. The lower bound
    // matters for tiny values: 10 per metre rounds to 0 and becomes 1.
    return std::clamp(static_cast<int32_t>(qRound(dotsPerMetre * 0.0254)), 1, pcxhost::MAX_DPI);
}

} // namespace

bool Handler::write(const QImage& image) {
    if (!filterReady()) {
        return false;
    }
    // Must come before imageOf, which takes the address of the first pixel of each row and relies
    // on there being pixels.
    if (image.isNull()) {
        qWarning("pcxfilter: %s: there is no image to write", SHOWN.c_str());
        return false;
    }
    // Declared outside the try block because its contents are still needed for the copy to the
    // device afterwards.
    pcxhost::MemoryFile target;
    if (!target.open()) {
        qWarning("%s", pcxhost::noMemory(SHOWN, "the saved page").message("pcxfilter").c_str());
        return false;
    }
    try {
        pcxhost::PageSource page;
        page.image = imageOf(image);
        // The page has no transparency: see-through pixels are shown over white.
        pcxhost::flatten(page.image, pcxhost::Rgb{255, 255, 255}, SHOWN);
        static constexpr std::pair<const char*, int32_t> SUB_TYPES[] = {
            {"1bit", 1}, {"4bit", 4}, {"8bit", 8}, {"24bit", 24}};
        // Taken after flattening, so the choice rests on the colours that will be saved. A
        // sub-type, if set, replaces it.
        page.bits = pcxhost::defaultBits(page.image);
        if (!subType_.isEmpty()) {
            const auto* chosen =
                std::find_if(std::begin(SUB_TYPES), std::end(SUB_TYPES),
                             [this](const auto& s) { return subType_ == s.first; });
            // The match is exact, so "8BIT" or "8" is refused rather than falling back to the
            // default depth.
            if (chosen == std::end(SUB_TYPES)) {
                throw pcxhost::refused(SHOWN, "PCX has no sub-type \"" + subType_.toStdString() +
                                                  "\"; it takes 1bit, 4bit, 8bit or 24bit");
            }
            page.bits = chosen->second;
        }
        pcxhost::requireWritable(SHOWN, 0, page.image.width, page.image.height, page.bits);
        page.xDpi = dpiOf(image.dotsPerMeterX());
        page.yDpi = dpiOf(image.dotsPerMeterY());
        // An empty file appended to becomes a DCX file of that one page.
        const pcxhost::SaveTarget how{format() == "dcx" ? SAVE_APPEND : 0u, 0, 0};
        pcxhost::savePage(target.path(), SHOWN, page, how);
    } catch (const pcxhost::Failure& failure) {
        qWarning("%s", failure.message("pcxfilter").c_str());
        return false;
    } catch (const std::exception& other) {
        qWarning("pcxfilter: %s: %s", SHOWN.c_str(), other.what());
        return false;
    }
    QIODevice* out = device();
    // A short write counts as a failure: if the device accepts 6 of 10 bytes, the lambda returns
    // false. Without a device copyTo is never called, and the warning below carries no device
    // error text.
    const bool copied = out != nullptr && target.copyTo([out](const uint8_t* bytes, size_t count) {
        return out->write(reinterpret_cast<const char*>(bytes), static_cast<qint64>(count)) ==
               static_cast<qint64>(count);
    });
    if (!copied) {
        qWarning("%s", pcxhost::cannot(pcxhost::FailureKind::Write, SHOWN, "write the saved page",
                                       out != nullptr ? out->errorString().toStdString() : "")
                           .message("pcxfilter")
                           .c_str());
    }
    return copied;
}

} // namespace pcxqt
