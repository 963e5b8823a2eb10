/*
 * Reads PNG and PNM files into Image and writes decoded rows out as PNG or PNM. There are two ways
 * in: readImage holds the whole picture in memory, while rawSource looks at the header and, for
 * layouts whose rows need no rework by the caller, gives a description from which RawRows fetches
 * rows later. On the way out, outputFormat picks the type from the name and a RowWriter takes
 * begin, then row from top to bottom, then end. The libpng calls that can fail on file data sit in
 * small helpers that return false, and their callers turn that into a Failure with the text kept
 * in PngError.
 */
#include "host/imageio.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/filter.h"

namespace pcxtool {

// Larger than any PCX page can be (the window is 16-bit), small enough that width x height
// x 4 stays far below the address space.
constexpr uint32_t MAX_SIDE = 32768;
// Room after a row for a table entry's store that reaches past the row's last pixel.
constexpr size_t ROW_SLACK = 16;

// The pixel number counts along the rows from the top left and is not checked against the size. An
// index past the end of the palette gives Rgb{} instead of reading outside it, so a short palette
// is harmless here.
Rgb Image::colour(size_t pixel) const {
    switch (kind) {
    case Kind::Palette: {
        const uint8_t index = pixels[pixel];
        return index < palette.size() ? palette[index] : Rgb{};
    }
    case Kind::Grey:
        return {pixels[pixel], pixels[pixel], pixels[pixel]};
    case Kind::Rgb:
        break;
    }
    return {pixels[3 * pixel], pixels[3 * pixel + 1], pixels[3 * pixel + 2]};
}

// The weights add up to 1000 and the 500 rounds to the nearest value, so white stays 255 and the
// result never leaves 0 to 255. Pure red gives (299 * 255 + 500) / 1000 = 76.
uint8_t luminance(Rgb colour) {
    return static_cast<uint8_t>((299 * colour.red + 587 * colour.green + 114 * colour.blue + 500) /
                                1000);
}

namespace {

// libpng reports errors by longjmp; each routine that calls it keeps only plain locals.
struct PngError {
    char text[256] = "";
};

// libpng requires that an error handler does not return. The message is copied first, then the
// jump goes to the setjmp of the helper now running. Each helper therefore sets its own before its
// first libpng call: a jump buffer is dead once the function that filled it has returned.
void pngFail(png_structp png, png_const_charp message) {
    auto* error = static_cast<PngError*>(png_get_error_ptr(png));
    std::snprintf(error->text, sizeof(error->text), "%s", message);
    png_longjmp(png, 1);
}

// Left empty so that warnings do not reach stderr, where libpng's own handler would print them.
void pngWarn(png_structp, png_const_charp) {}

// What pngReadInfo learns. bitDepth and colourType describe the file as stored, but channels and
// rowBytes describe the rows after the transforms, so a 16-bit RGB file has bitDepth 16 and three
// bytes a pixel. palette and trans point into libpng's info struct and die with it. A unit of -1
// means the file gave no resolution.
struct PngShape {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, channels = 0;
    size_t rowBytes = 0;
    png_colorp palette = nullptr;
    int paletteCount = 0;
    png_bytep trans = nullptr;
    int transCount = 0;
    png_uint_32 xPpm = 0, yPpm = 0;
    int unit = -1;
};

// Reads the header and sets the transforms that bring rows to 8 bits a channel, or one index byte
// a pixel for palette files. The order matters: limits before the header is read, transforms
// before png_read_update_info, row size after it. False means libpng jumped back, with the reason
// in PngError.
bool pngReadInfo(png_structp png, png_infop info, std::FILE* file, PngShape* shape) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    // Set before png_read_info so that an oversized header is refused there, before a caller sizes
    // a buffer from it.
    png_set_user_limits(png, MAX_SIDE, MAX_SIDE);
    png_read_info(png, info);
    png_get_IHDR(png, info, &shape->width, &shape->height, &shape->bitDepth, &shape->colourType,
                 nullptr, nullptr, nullptr);
    if (shape->colourType == PNG_COLOR_TYPE_PALETTE) {
        png_get_PLTE(png, info, &shape->palette, &shape->paletteCount);
        if (png_get_valid(png, info, PNG_INFO_tRNS)) {
            png_get_tRNS(png, info, &shape->trans, &shape->transCount, nullptr);
        }
        // Unpacks 1, 2 and 4-bit indices to a byte each without changing their values, as
        // Image::colour looks up one byte per pixel.
        png_set_packing(png);
    } else {
        if (shape->bitDepth < 8) {
            // Scales as well as unpacks: a 1-bit sample of 1 becomes 255 and a 2-bit sample of 2
            // becomes 170.
            png_set_expand_gray_1_2_4_to_8(png);
        }
        if (png_get_valid(png, info, PNG_INFO_tRNS)) {
            // A single transparent colour becomes a full alpha channel, so grey then has two
            // channels and RGB four; takeChannels splits them again.
            png_set_tRNS_to_alpha(png);
        }
    }
    if (shape->bitDepth == 16) {
        // Scales with rounding instead of dropping the low byte: 0x00FF becomes 1, not 0.
        png_set_scale_16(png);
    }
    png_get_pHYs(png, info, &shape->xPpm, &shape->yPpm, &shape->unit);
    // Has to be asked for before the update below, so that png_read_image goes through the passes
    // of an interlaced file and leaves finished rows.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    shape->channels = png_get_channels(png, info);
    shape->rowBytes = png_get_rowbytes(png, info);
    return true;
}

// rows needs one pointer per image row, each with rowBytes of room. The chunks after the pixels
// are read too, so damage there fails the image even though the pixels have arrived.
bool pngReadRows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

// An inch is 0.0254 m, hence 254 / 10000, and the 5000 rounds to nearest: 2835 per metre gives
// 725090 / 10000 = 72. The product is taken in 64 bits because a large value times 254 would
// overflow 32.
int32_t dpiFromMetres(png_uint_32 perMetre) {
    return static_cast<int32_t>((static_cast<uint64_t>(perMetre) * 254 + 5000) / 10000);
}

// Split interleaved colour and alpha channels.
void takeChannels(Image& image, const std::vector<uint8_t>& data, int channels) {
    // data must be packed without padding between rows, channels bytes a pixel. One or two
    // channels mean grey, three or four mean RGB, and the last of an even number is alpha: with
    // four channels, pixel 2 takes its colour from bytes 8 to 10 and its alpha from byte 11.
    const size_t count = static_cast<size_t>(image.width) * image.height;
    const int colourChannels = (channels == 2 || channels == 1) ? 1 : 3;
    const bool hasAlpha = channels == 2 || channels == 4;
    image.pixels.resize(count * colourChannels);
    if (hasAlpha) {
        image.alpha.resize(count);
    }
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < colourChannels; ++c) {
            image.pixels[i * colourChannels + c] = data[i * channels + c];
        }
        if (hasAlpha) {
            image.alpha[i] = data[i * channels + colourChannels];
        }
    }
}

// The vectors live here and not in the helpers because a longjmp past a destructor is undefined. A
// failure is only noted in good until libpng and the file have been released, and thrown after
// that.
Image readPng(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw Failure(path, 0, std::string("cannot open: ") + std::strerror(errno));
    }
    PngError error;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, pngFail, pngWarn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    PngShape shape;
    std::vector<uint8_t> data;
    std::vector<png_bytep> rows;
    bool good = info != nullptr && pngReadInfo(png, info, file, &shape);
    if (good) {
        data.resize(shape.rowBytes * shape.height);
        rows.resize(shape.height);
        // libpng writes through these pointers, which all lead into the one block in data; that
        // block must not be resized until the rows are read.
        for (png_uint_32 y = 0; y < shape.height; ++y) {
            rows[y] = data.data() + y * shape.rowBytes;
        }
        good = pngReadRows(png, info, rows.data());
    }
    Image image;
    if (good) {
        image.width = static_cast<int32_t>(shape.width);
        image.height = static_cast<int32_t>(shape.height);
        // With any other unit, or none, the two numbers are just a ratio or absent, so the image
        // keeps its default resolution.
        if (shape.unit == PNG_RESOLUTION_METER) {
            image.xDpi = dpiFromMetres(shape.xPpm);
            image.yDpi = dpiFromMetres(shape.yPpm);
        }
        if (shape.colourType == PNG_COLOR_TYPE_PALETTE) {
            image.kind = Image::Kind::Palette;
            for (int i = 0; i < shape.paletteCount; ++i) {
                image.palette.push_back(
                    {shape.palette[i].red, shape.palette[i].green, shape.palette[i].blue});
            }
            if (shape.transCount > 0) {
                // The transparency chunk may cover just the first entries, and the rest are
                // opaque. Four colours with one value t give t, 255, 255, 255.
                image.paletteAlpha.assign(image.palette.size(), 255);
                for (int i = 0; i < shape.transCount && i < shape.paletteCount; ++i) {
                    image.paletteAlpha[i] = shape.trans[i];
                }
            }
            // The unpacking in pngReadInfo made each row exactly width bytes, so the buffer
            // already has the layout of Image::pixels.
            image.pixels = std::move(data);
        } else {
            image.kind = shape.channels <= 2 ? Image::Kind::Grey : Image::Kind::Rgb;
            // Uses the file's own depth, since the samples are already 0 or 255 by now. A 1-bit
            // grey file with a transparent colour has two channels here and does not count as
            // bilevel.
            image.bilevel = shape.bitDepth == 1 && shape.channels == 1;
            takeChannels(image, data, shape.channels);
        }
    }
    // Must come after the palette and its alpha have been copied, as both belong to info. error is
    // a local of this function, so its text can still be used below.
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    std::fclose(file);
    if (!good) {
        throw Failure(path, 0, std::string("not a readable PNG image: ") + error.text);
    }
    return image;
}

// PNM: P1-P6 and P7 (PAM), plain and raw, maxval up to 65535 scaled to 8 bits.
class PnmParser {
  public:
    PnmParser(std::string path, std::vector<uint8_t> bytes)
        : path_(std::move(path)), bytes_(std::move(bytes)) {}

    struct Header {
        char type = 0;
        Image image; // size only
        // Stays 1 for P1 and P4, whose headers carry no maxval.
        uint32_t maxval = 1;
        int depth = 0;
        std::string tupleType;
        size_t samplesAt = 0; // where the samples start
    };

    // Everything before the samples; throws Failure.
    Header header() {
        if (bytes_.size() < 2 || bytes_[0] != 'P' || bytes_[1] < '1' || bytes_[1] > '7') {
            fail("not a PNM image");
        }
        const char type = static_cast<char>(bytes_[1]);
        at_ = 2;
        Image image;
        uint32_t maxval = 1;
        int depth = 0;
        std::string tupleType;
        if (type == '7') {
            uint32_t width = 0, height = 0;
            // PAM keys may come in any order, and a repeated one replaces the earlier value. An
            // unknown word is passed over, as is its value on the next turn. A missing WIDTH,
            // HEIGHT or DEPTH stays 0 and is refused below; a missing MAXVAL stays 1.
            for (;;) {
                std::string key = word();
                if (key == "ENDHDR") {
                    break;
                } else if (key == "WIDTH") {
                    width = number();
                } else if (key == "HEIGHT") {
                    height = number();
                } else if (key == "DEPTH") {
                    // A huge number turns negative in this cast, 4294967295 into -1, and the range
                    // check after the loop refuses it.
                    depth = static_cast<int>(number());
                } else if (key == "MAXVAL") {
                    maxval = number();
                } else if (key == "TUPLTYPE") {
                    tupleType = word();
                } else if (key.empty()) {
                    fail("PAM header ends without ENDHDR");
                }
            }
            // Passes the newline after ENDHDR, leaving at_ on the first sample byte.
            skipLine();
            setSize(image, width, height);
            if (depth < 1 || depth > 4) {
                fail("PAM depth " + std::to_string(depth) + " is not 1 to 4");
            }
        } else {
            const uint32_t width = number();
            const uint32_t height = number();
            setSize(image, width, height);
            if (type != '1' && type != '4') {
                maxval = number();
            }
            depth = (type == '3' || type == '6') ? 3 : 1;
            if (type >= '4') {
                // Exactly one byte, not skipSpace(): the first sample may itself be 10 or 32 and
                // would be taken for white space.
                ++at_; // the single whitespace byte before raw samples
            }
        }
        // Zero has to be refused because scale() divides by maxval, and above 65535 a raw sample
        // would not fit in two bytes.
        if (maxval < 1 || maxval > 65535) {
            fail("maxval " + std::to_string(maxval) + " out of range");
        }
        return {type, image, maxval, depth, tupleType, at_};
    }

    // Brings every sample to 8 bits in one interleaved buffer, depth bytes a pixel, whatever the
    // file type. Then the buffer either becomes the pixels as it is or is split into colour and
    // alpha. Errors in the header or the samples come out as a Failure naming the file.
    Image parse() {
        Header head = header();
        const char type = head.type;
        Image image = std::move(head.image);
        const uint32_t maxval = head.maxval;
        const int depth = head.depth;
        const std::string& tupleType = head.tupleType;
        const size_t count = static_cast<size_t>(image.width) * image.height;
        std::vector<uint8_t> samples(count * depth);
        if (type == '4') {
            // Each P4 row starts on a new byte, with the leftmost pixel in the top bit and 1 for
            // black. A row 10 pixels wide takes 2 bytes, and its pixel 9 is bit 6 of the second
            // one.
            const size_t lineBytes = (static_cast<size_t>(image.width) + 7) / 8;
            need(lineBytes * image.height);
            for (int32_t y = 0; y < image.height; ++y) {
                for (int32_t x = 0; x < image.width; ++x) {
                    const uint8_t byte = bytes_[at_ + y * lineBytes + x / 8];
                    samples[static_cast<size_t>(y) * image.width + x] =
                        (byte >> (7 - x % 8)) & 1 ? 0 : 255;
                }
            }
        } else if (type == '1') {
            // number() would not do here: P1 digits may stand without spaces between them, so
            // "0110" is four pixels.
            for (size_t i = 0; i < count; ++i) {
                skipSpace();
                need(1);
                samples[i] = bytes_[at_++] == '1' ? 0 : 255;
            }
        } else if (type == '2' || type == '3') {
            for (size_t i = 0; i < samples.size(); ++i) {
                samples[i] = scale(number(), maxval);
            }
        } else if (maxval == 255) {
            // Samples as they are: each is its own 8-bit value.
            need(samples.size());
            std::memcpy(samples.data(), bytes_.data() + at_, samples.size());
        } else {
            // Above 255 a raw sample takes two bytes, high byte first: with maxval 1023 the bytes
            // 3 and 255 make 1023, which scales to 255.
            const size_t width = maxval > 255 ? 2 : 1;
            need(samples.size() * width);
            for (size_t i = 0; i < samples.size(); ++i) {
                uint32_t value = bytes_[at_ + i * width];
                if (width == 2) {
                    value = value << 8 | bytes_[at_ + i * width + 1];
                }
                if (value > maxval) {
                    fail("a sample is above maxval");
                }
                samples[i] = scale(value, maxval);
            }
        }
        // Tests just the start of the name, so BLACKANDWHITE_ALPHA counts too.
        if (type == '7' && tupleType.rfind("BLACKANDWHITE", 0) == 0) {
            // PAM black and white: 0 is black, 1 is white (the other way round from PBM).
            image.bilevel = true;
        }
        image.bilevel = image.bilevel || type == '1' || type == '4';
        image.kind = depth >= 3 ? Image::Kind::Rgb : Image::Kind::Grey;
        const int colourChannels = depth >= 3 ? 3 : 1;
        // Without alpha the samples are already laid out as Image wants them, and moving them
        // avoids a second buffer of the same size.
        if (depth == colourChannels) {
            image.pixels = std::move(samples);
            return image;
        }
        // The depth is 2 or 4 from here on, so the last sample of each pixel is its alpha. The
        // tuple type has no say in this.
        image.pixels.resize(count * colourChannels);
        if (depth == 2 || depth == 4) {
            image.alpha.resize(count);
        }
        for (size_t i = 0; i < count; ++i) {
            for (int c = 0; c < colourChannels; ++c) {
                image.pixels[i * colourChannels + c] = samples[i * depth + c];
            }
            if (!image.alpha.empty()) {
                image.alpha[i] = samples[i * depth + colourChannels];
            }
        }
        return image;
    }

  private:
    [[noreturn]] void fail(const std::string& why) const {
        throw Failure(path_, 0, "not a readable PNM image: " + why);
    }
    // at_ can stand one past the end after skipLine() or the byte passed before raw samples. The
    // first test catches that, as the unsigned subtraction would otherwise wrap round to a huge
    // count.
    void need(size_t count) const {
        if (at_ > bytes_.size() || bytes_.size() - at_ < count) {
            fail("the file ends early");
        }
    }
    void skipSpace() {
        while (at_ < bytes_.size()) {
            if (bytes_[at_] == '#') {
                skipLine();
            } else if (std::isspace(bytes_[at_])) {
                ++at_;
            } else {
                break;
            }
        }
    }
    // Stops just after the newline. When the last line has none, at_ ends up one past the end,
    // which the loops here and need() allow for.
    void skipLine() {
        while (at_ < bytes_.size() && bytes_[at_] != '\n') {
            ++at_;
        }
        ++at_;
    }
    // The result is empty only at the end of the file, which is how header() notices that ENDHDR
    // is missing. A # inside a word is kept as part of it.
    std::string word() {
        skipSpace();
        std::string text;
        while (at_ < bytes_.size() && !std::isspace(bytes_[at_])) {
            text += static_cast<char>(bytes_[at_++]);
        }
        return text;
    }
    // The limit is tested after each digit, so the 64-bit value cannot wrap however long the
    // number is. The byte that ends the number is left unread, which is why header() passes it
    // separately before raw samples.
    uint32_t number() {
        skipSpace();
        uint64_t value = 0;
        size_t digits = 0;
        while (at_ < bytes_.size() && std::isdigit(bytes_[at_])) {
            value = value * 10 + (bytes_[at_++] - '0');
            if (value > 0xFFFFFFFFu) {
                fail("a number is too large");
            }
            ++digits;
        }
        if (digits == 0) {
            fail("a number is missing");
        }
        return static_cast<uint32_t>(value);
    }
    void setSize(Image& image, uint32_t width, uint32_t height) const {
        if (width < 1 || height < 1 || width > MAX_SIDE || height > MAX_SIDE) {
            fail("size " + std::to_string(width) + " x " + std::to_string(height) +
                 " is not 1 to 32768 on each side");
        }
        image.width = static_cast<int32_t>(width);
        image.height = static_cast<int32_t>(height);
    }
    // Rounds to nearest: 7 of 15 gives (7 * 255 + 7) / 15 = 119. A value above maxval counts as
    // maxval, which also keeps the product in 32 bits: at most 65535 * 255 + 32767 = 16744192.
    static uint8_t scale(uint32_t value, uint32_t maxval) {
        return static_cast<uint8_t>((std::min(value, maxval) * 255u + maxval / 2) / maxval);
    }

    std::string path_;
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

} // namespace

// The type is taken from the first bytes and the file's name plays no part. magic starts as zeros,
// so a file shorter than a signature simply does not match it.
Image readImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure(path, 0, std::string("cannot open: ") + std::strerror(errno));
    }
    char magic[8] = {};
    in.read(magic, sizeof(magic));
    if (std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) {
        in.close();
        return readPng(path);
    }
    if (magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '7') {
        std::vector<uint8_t> bytes;
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        in.seekg(0);
        if (size > 0 && in) {
            // One read of the known size rather than a byte at a time.
            bytes.resize(static_cast<size_t>(size));
            in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
            // If fewer bytes came than the size promised, the buffer is cut to those that did, and
            // the parser reports the early end instead of reading zeros as samples.
            bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        } else {
            // Reading the 8 magic bytes from a shorter file leaves the stream failed, and tellg
            // then gives -1. Until the state is cleared, the seek and the read would do nothing.
            in.clear();
            in.seekg(0);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        Image image = PnmParser(path, std::move(bytes)).parse();
        return image;
    }
    // The cast is needed because char may be signed, and 0xB1 would then compare as -79.
    if (magic[0] == 10 || (static_cast<uint8_t>(magic[0]) == 0xB1 && magic[1] == 0x68)) {
        throw Failure(path, 0,
                      "is a PCX or DCX file; encode reads PNG or PNM (decode it to PNG first)");
    }
    throw Failure(path, 0, "not a PNG or PNM image");
}

namespace {

// An interlaced file gives up its rows piecemeal over several passes, so one call per row, as
// RawRows makes, would not give finished ones.
bool pngInterlaced(png_structp png, png_infop info) {
    return png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
}

// The rows of an opaque, not interlaced 8 or 16-bit grey or RGB PNG, as RawRows reads them.
std::optional<RawSource> rawPng(const std::string& path) {
    // Reads the header alone and closes the file again; RawRows opens it anew. Whatever rules the
    // file out, a failed open included, gives an empty result and not a Failure.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    PngError error;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, pngFail, pngWarn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    PngShape shape;
    std::optional<RawSource> source;
    // A 16-bit file passes because pngReadInfo already scales its rows to 8 bits. transCount is
    // filled for palette files alone, so transparency in grey or RGB is looked for with
    // png_get_valid.
    if (info != nullptr && pngReadInfo(png, info, file, &shape) && !pngInterlaced(png, info) &&
        shape.bitDepth >= 8 && shape.transCount == 0 &&
        (shape.colourType == PNG_COLOR_TYPE_GRAY || shape.colourType == PNG_COLOR_TYPE_RGB) &&
        !png_get_valid(png, info, PNG_INFO_tRNS)) {
        source.emplace();
        source->path = path;
        // Borrows the PNM type digits, as the rows match them: one byte a pixel for '5', red,
        // green and blue for '6'.
        source->type = shape.colourType == PNG_COLOR_TYPE_GRAY ? '5' : '6';
        source->png = true;
        source->width = static_cast<int32_t>(shape.width);
        source->height = static_cast<int32_t>(shape.height);
        if (shape.unit == PNG_RESOLUTION_METER) {
            source->xDpi = dpiFromMetres(shape.xPpm);
            source->yDpi = dpiFromMetres(shape.yPpm);
        }
        source->lineBytes = shape.rowBytes;
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    std::fclose(file);
    return source;
}

bool pngReadRow(png_structp png, uint8_t* row) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_row(png, row, nullptr);
    return true;
}

bool pngReadEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_end(png, info);
    return true;
}

} // namespace

// Tells whether a file can be read row by row and where its rows lie. PNG goes to rawPng; of PNM,
// raw P4 passes, and so do P5 and P6 with maxval 255, whose samples need no scaling. An empty
// result is no error, it just means this way is not open.
std::optional<RawSource> rawSource(const std::string& path) {
    {
        std::ifstream in(path, std::ios::binary);
        char magic[8] = {};
        in.read(magic, sizeof(magic));
        if (in && std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) {
            return rawPng(path);
        }
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return std::nullopt;
    }
    struct stat info {};
    std::vector<uint8_t> head(4096);
    ssize_t got = -1;
    // RawRows reads at offsets and the size is compared below, neither of which works for a pipe.
    // got stays -1 for anything but a regular file.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        got = pread(fd, head.data(), head.size(), 0);
    }
    close(fd);
    if (got < 2) {
        return std::nullopt;
    }
    head.resize(static_cast<size_t>(got));
    try {
        PnmParser parser(path, head);
        const auto header = parser.header();
        const bool raw = header.type == '4' ||
                         ((header.type == '5' || header.type == '6') && header.maxval == 255);
        // The header must lie wholly inside what was read, so it says what the whole file says.
        if (!raw || header.samplesAt >= head.size()) {
            return std::nullopt;
        }
        RawSource pnm;
        pnm.path = path;
        pnm.type = header.type;
        pnm.width = header.image.width;
        pnm.height = header.image.height;
        pnm.samplesAt = header.samplesAt;
        const size_t width = static_cast<size_t>(pnm.width);
        pnm.lineBytes = header.type == '4'   ? (width + 7) / 8
                        : header.type == '5' ? width
                                             : 3 * width;
        // Checked up front so that a cut file is turned down before any row is used. A 100 x 50 P6
        // file with a 14-byte header needs 14 + 300 * 50 = 15014 bytes.
        const uint64_t need =
            pnm.samplesAt + uint64_t{pnm.lineBytes} * static_cast<uint64_t>(pnm.height);
        if (static_cast<uint64_t>(info.st_size) < need) {
            return std::nullopt;
        }
        return pnm;
    } catch (const Failure&) {
        // Also the outcome for a header longer than the 4096 bytes read, when the parser runs out
        // of input.
        return std::nullopt;
    }
}

// Opens the file a second time from what rawSource found. For PNG it stops after the header, ready
// for the first row; for PNM it only sizes the window, and the first read happens in row().
RawRows::RawRows(RawSource pnm) : pnm_(std::move(pnm)) {
    if (pnm_.png) {
        file_ = std::fopen(pnm_.path.c_str(), "rb");
        if (file_ == nullptr) {
            throw Failure(pnm_.path, 0, std::string("cannot open: ") + std::strerror(errno));
        }
        // On the heap, unlike in readPng, because libpng keeps this pointer for as long as rows
        // are read. release() gets it back from libpng and deletes it.
        auto* error = new PngError;
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, pngFail, pngWarn);
        if (png == nullptr) {
            // With no png struct to hold it, release() could not find this object.
            delete error;
            release();
            throw Failure(pnm_.path, 0, "no memory for the PNG reader");
        }
        png_ = png;
        png_infop info = png_create_info_struct(png);
        info_ = info;
        PngShape shape;
        if (info == nullptr || !pngReadInfo(png, info, file_, &shape) ||
            shape.rowBytes != pnm_.lineBytes ||
            shape.height != static_cast<png_uint_32>(pnm_.height)) {
            // The file changed since it was first read; no destructor runs after this throw.
            Failure failure(pnm_.path, 0, std::string("not a readable PNG image: ") + error->text);
            // Must follow the line above: release() deletes error, whose text has just been copied
            // into the failure.
            release();
            throw failure;
        }
        // Room for one row, which each call of row() overwrites. libpng writes rowBytes into it,
        // hence the comparison with lineBytes above.
        window_.resize(pnm_.lineBytes);
        return;
    }
    fd_ = open(pnm_.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ == -1) {
        throw Failure(pnm_.path, 0, std::string("cannot open: ") + std::strerror(errno));
    }
    // A few MB of rows at a time: few reads, and far less than the image.
    const size_t rows =
        std::max<size_t>(1, (size_t{4} << 20) / std::max<size_t>(pnm_.lineBytes, 1));
    // A whole number of rows, which row() relies on when it divides by lineBytes. Rows of 3000
    // bytes give 4194304 / 3000 = 1398 rows, or the full height if that is less.
    window_.resize(std::min(rows, static_cast<size_t>(pnm_.height)) * pnm_.lineBytes);
}

RawRows::~RawRows() {
    release();
}

// Called both by the destructor and by a constructor about to throw. Each handle is reset once it
// is freed, so a second call does nothing.
void RawRows::release() {
    if (fd_ != -1) {
        close(fd_);
        fd_ = -1;
    }
    if (png_ != nullptr) {
        auto png = static_cast<png_structp>(png_);
        auto info = static_cast<png_infop>(info_);
        // Fetched before the struct is destroyed, since the pointer is kept inside it.
        auto* error = static_cast<PngError*>(png_get_error_ptr(png));
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        delete error;
        png_ = nullptr;
        info_ = nullptr;
    }
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

// y must lie between 0 and height - 1. PNG rows have to be asked for in order from 0, each once,
// while PNM rows may come in any order. The pointer returned leads into window_ and holds good
// only until the next call.
const uint8_t* RawRows::row(int32_t y) {
    if (pnm_.png) {
        if (y != next_) {
            throw Failure(pnm_.path, 0, "the saver asked for PNG rows out of order");
        }
        auto png = static_cast<png_structp>(png_);
        // The end is read too, so a damaged file fails here as it would read whole.
        bool good = pngReadRow(png, window_.data());
        if (good && ++next_ == pnm_.height) {
            good = pngReadEnd(png, static_cast<png_infop>(info_));
        }
        if (!good) {
            throw Failure(pnm_.path, 0,
                          std::string("not a readable PNG image: ") +
                              static_cast<PngError*>(png_get_error_ptr(png))->text);
        }
        return window_.data();
    }
    // The new window starts at y and runs downwards. With 2000 rows and 1398 to a window, row 0
    // loads rows 0 to 1397 and row 1398 loads the last 602. Going up the image would load a window
    // for nearly every row.
    if (y < first_ || y >= first_ + count_) {
        const size_t perWindow = window_.size() / pnm_.lineBytes;
        first_ = y;
        count_ =
            static_cast<int32_t>(std::min<size_t>(perWindow, static_cast<size_t>(pnm_.height - y)));
        const size_t bytes = static_cast<size_t>(count_) * pnm_.lineBytes;
        const uint64_t at = pnm_.samplesAt + uint64_t{pnm_.lineBytes} * static_cast<uint64_t>(y);
        size_t done = 0;
        // pread may return less than asked for, so it is repeated from where it stopped; a call
        // broken off by a signal is simply tried again.
        while (done < bytes) {
            const ssize_t got =
                pread(fd_, window_.data() + done, bytes - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // Marks the half-filled window as empty, or a later call could return rows from it
                // that were never read.
                count_ = 0;
                throw Failure(pnm_.path, 0,
                              got == 0
                                  ? std::string("not a readable PNM image: the file ends early")
                                  : std::string("cannot read: ") + std::strerror(errno));
            }
            done += static_cast<size_t>(got);
        }
    }
    return window_.data() + static_cast<size_t>(y - first_) * pnm_.lineBytes;
}

// "-" stands for PPM. Otherwise the text after the last dot decides, in either case of letters. A
// dot in a folder name does not help: "a.png/out" yields "png/out" and is refused.
OutputFormat outputFormat(const std::string& path) {
    if (path == "-") {
        return OutputFormat::Ppm;
    }
    const auto dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "png") {
        return OutputFormat::Png;
    } else if (extension == "pbm") {
        return OutputFormat::Pbm;
    } else if (extension == "pgm") {
        return OutputFormat::Pgm;
    } else if (extension == "ppm") {
        return OutputFormat::Ppm;
    } else if (extension == "pam") {
        return OutputFormat::Pam;
    }
    throw Failure(path, 0, "unknown output type: name it .png, .pbm, .pgm, .ppm or .pam");
}

namespace {

// Up to 8 bits the page is written as a palette image of the same depth, so packed rows can go to
// libpng unchanged; above that it is 8-bit RGB. libpng copies the palette, so the caller's array
// need not outlive the call.
bool pngBegin(png_structp png, png_infop info, std::FILE* out, const PageLayout* layout,
              const png_color* palette, int paletteCount) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, out);
    const bool indexed = layout->bits <= 8;
    png_set_IHDR(png, info, static_cast<png_uint_32>(layout->width),
                 static_cast<png_uint_32>(layout->height), indexed ? layout->bits : 8,
                 indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (indexed) {
        png_set_PLTE(png, info, palette, paletteCount);
    }
    png_write_info(png, info);
    return true;
}

bool pngRow(png_structp png, const uint8_t* row) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_write_row(png, row);
    return true;
}

bool pngEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_write_end(png, info);
    return true;
}

} // namespace

// The stream stays the caller's: it is flushed in end() but not closed here. The name serves for
// error messages.
RowWriter::RowWriter(std::FILE* out, OutputFormat format, std::string name)
    : out_(out), format_(format), name_(std::move(name)) {}

RowWriter::~RowWriter() {
    if (!ended_ && pendingUsed_ > 0) {
        // Rows that came before a failure reach the stream, as they did one by one.
        (void)std::fwrite(pending_.data(), 1, pendingUsed_, out_);
    }
    if (png_ != nullptr) {
        auto png = static_cast<png_structp>(png_);
        auto info = static_cast<png_infop>(info_);
        auto* error = static_cast<PngError*>(png_get_error_ptr(png));
        png_destroy_write_struct(&png, info ? &info : nullptr);
        delete error;
    }
}

// The leftmost pixel is in the top bits of its byte, and bits must divide 8. With 2 bits, pixel 5
// starts at bit 10, so it is (packed[1] >> 4) & 3. An index beyond the palette gives Rgb{}.
Rgb RowWriter::pixel(const uint8_t* packed, int32_t x) const {
    const int32_t bits = layout_.bits;
    if (bits > 8) {
        return {packed[3 * x], packed[3 * x + 1], packed[3 * x + 2]};
    }
    const int32_t bit = x * bits;
    const uint32_t index = (packed[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
    return index < layout_.palette.size() ? layout_.palette[index] : Rgb{};
}

// Must run before the first row. For the PNM types it writes the header and sets up the row size,
// the colour table and the block that gathers rows. PNG returns early, as libpng writes to the
// stream itself.
void RowWriter::begin(const PageLayout& layout) {
    layout_ = layout;
    const std::string size = std::to_string(layout.width) + " " + std::to_string(layout.height);
    switch (format_) {
    case OutputFormat::Png: {
        auto* error = new PngError;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, pngFail, pngWarn);
        if (png == nullptr) {
            delete error;
            throw Failure(name_, 0, "no memory for the PNG writer");
        }
        // Stored at once, so that the destructor frees it and error if a later step throws.
        png_ = png;
        png_infop info = png_create_info_struct(png);
        info_ = info;
        png_color palette[256] = {};
        const int count = static_cast<int>(
            std::min<size_t>(layout.palette.size(), layout.bits <= 8 ? (1u << layout.bits) : 0));
        for (int i = 0; i < count; ++i) {
            palette[i] = {layout.palette[i].red, layout.palette[i].green, layout.palette[i].blue};
        }
        // A palette image needs at least one colour, so an empty palette is sent as a single black
        // entry.
        if (info == nullptr || !pngBegin(png, info, out_, &layout_, palette, std::max(count, 1))) {
            throw Failure(name_, 0, std::string("cannot write PNG: ") + error->text);
        }
        return;
    }
    case OutputFormat::Pbm:
        std::fprintf(out_, "P4\n%s\n", size.c_str());
        lineBytes_ = (static_cast<size_t>(layout.width) + 7) / 8;
        break;
    case OutputFormat::Pgm:
        std::fprintf(out_, "P5\n%s\n255\n", size.c_str());
        lineBytes_ = static_cast<size_t>(layout.width);
        break;
    case OutputFormat::Ppm:
        std::fprintf(out_, "P6\n%s\n255\n", size.c_str());
        lineBytes_ = static_cast<size_t>(layout.width) * 3;
        break;
    case OutputFormat::Pam:
        std::fprintf(out_, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
                     layout.width, layout.height);
        lineBytes_ = static_cast<size_t>(layout.width) * 3;
        break;
    }
    if (layout.bits <= 8 && format_ != OutputFormat::Pbm) {
        // Every packed byte holds 8 / bits pixels; its entry is their output bytes in order.
        const int32_t bits = layout.bits;
        const int32_t perByte = 8 / bits;
        const size_t channels = format_ == OutputFormat::Pgm ? 1 : 3;
        // The output bytes made from one packed byte. In RGB, 1, 2, 4 and 8 bits give 24, 12, 6
        // and 3; in grey they give 8, 4, 2 and 1.
        expandStride_ = static_cast<size_t>(perByte) * channels;
        // Entries are stored a power of two apart (3 -> 4, 6 -> 8, 12 -> 16).
        size_t store = expandStride_;
        // 24 is kept as it is. The result has to agree with the Stride and Store pairs in row(),
        // or expandRow would look up the wrong entries.
        if (store != 24 && (store & (store - 1)) != 0) {
            store = std::bit_ceil(store);
        }
        expand_.assign(256 * store, 0);
        for (uint32_t byte = 0; byte < 256; ++byte) {
            uint8_t* entry = expand_.data() + byte * store;
            const uint8_t packed = static_cast<uint8_t>(byte);
            for (int32_t x = 0; x < perByte; ++x) {
                // The single byte is treated as a tiny packed row, so table and plainRow share the
                // same lookup, including its answer for an index outside the palette.
                const Rgb colour = pixel(&packed, x);
                if (channels == 1) {
                    entry[x] = luminance(colour);
                } else {
                    entry[3 * x] = colour.red;
                    entry[3 * x + 1] = colour.green;
                    entry[3 * x + 2] = colour.blue;
                }
            }
        }
    }
    // Large blocks: one write call for many rows instead of one a row.
    pending_.assign(std::max<size_t>(lineBytes_, size_t{1} << 20) + ROW_SLACK, 0);
    pendingUsed_ = 0;
}

void RowWriter::plainRow(const uint8_t* packed, uint8_t* line) const {
    if (format_ == OutputFormat::Pbm) {
        // Black pixels are only ORed in below, and the block is reused after a flush, so old bits
        // would show through.
        std::fill(line, line + lineBytes_, 0);
    }
    for (int32_t x = 0; x < layout_.width; ++x) {
        const Rgb colour = pixel(packed, x);
        switch (format_) {
        case OutputFormat::Pbm:
            // In PBM a 1 is black, and the leftmost pixel is the top bit: a dark pixel 10 sets
            // 0x20 in byte 1.
            if (luminance(colour) < 128) {
                line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
            break;
        case OutputFormat::Pgm:
            line[x] = luminance(colour);
            break;
        default:
            line[3 * x] = colour.red;
            line[3 * x + 1] = colour.green;
            line[3 * x + 2] = colour.blue;
            break;
        }
    }
}

// Each packed byte's entry (Store bytes apart in the table) is copied whole; the few bytes past
// Stride land where the next pixels go, or in the slack after the row.
template <size_t Stride, size_t Store>
void RowWriter::expandRow(const uint8_t* packed, uint8_t* line) const {
    const size_t perByte = static_cast<size_t>(8 / layout_.bits);
    const size_t width = static_cast<size_t>(layout_.width);
    const size_t whole = width / perByte;
    const uint8_t* table = expand_.data();
    for (size_t i = 0; i < whole; ++i) {
        // Goes from left to right, so each copy overwrites the few bytes its neighbour spilled.
        // Store is a compile-time constant, which lets the copy become a few plain moves.
        std::memcpy(line + i * Stride, table + packed[i] * Store, Store);
    }
    const size_t rest = width - whole * perByte;
    if (rest > 0) {
        // Copies just the pixels left over. At 4 bits in RGB, a width of 9 has 4 whole bytes, and
        // the ninth pixel takes 3 bytes from the entry of packed[4].
        std::memcpy(line + whole * Stride, table + packed[whole] * Store,
                    rest * (Stride / perByte));
    }
}

void RowWriter::flush() {
    if (pendingUsed_ == 0) {
        return;
    }
    const size_t used = pendingUsed_;
    // Cleared before the write, so that the destructor does not send the same rows again after a
    // failure.
    pendingUsed_ = 0;
    if (std::fwrite(pending_.data(), 1, used, out_) != used) {
        throw Failure(name_, 0, std::string("cannot write: ") + std::strerror(errno));
    }
}

void RowWriter::row(const uint8_t* packed) {
    if (format_ == OutputFormat::Png) {
        auto png = static_cast<png_structp>(png_);
        if (!pngRow(png, packed)) {
            throw Failure(name_, 0,
                          std::string("cannot write PNG: ") +
                              static_cast<PngError*>(png_get_error_ptr(png))->text);
        }
        return;
    }
    // Asks for the slack as well, since expandRow may store past the row's end. begin() made the
    // block at least one row plus slack, so an emptied one has room.
    if (pending_.size() - pendingUsed_ < lineBytes_ + ROW_SLACK) {
        flush();
    }
    uint8_t* line = pending_.data() + pendingUsed_;
    // Counts the row without its spill, so the next row starts right after it and overwrites those
    // bytes.
    pendingUsed_ += lineBytes_;
    if (layout_.bits > 8 && format_ != OutputFormat::Pgm && format_ != OutputFormat::Pbm) {
        // 24-bit rows arrive as red, green, blue: what PPM and PAM hold.
        std::memcpy(line, packed, lineBytes_);
    } else if (!expand_.empty()) {
        const size_t stride = expandStride_;
        switch (stride) {
        case 1:
            expandRow<1, 1>(packed, line);
            break;
        case 2:
            expandRow<2, 2>(packed, line);
            break;
        case 3:
            expandRow<3, 4>(packed, line);
            break;
        case 4:
            expandRow<4, 4>(packed, line);
            break;
        case 6:
            expandRow<6, 8>(packed, line);
            break;
        case 8:
            expandRow<8, 8>(packed, line);
            break;
        case 12:
            expandRow<12, 16>(packed, line);
            break;
        default:
            expandRow<24, 24>(packed, line);
            break;
        }
    } else {
        // Left for PBM at any depth and for grey made from 24-bit rows, the cases for which
        // begin() builds no table.
        plainRow(packed, line);
    }
}

void RowWriter::end() {
    // Set first, so that if the flush throws, the destructor does not write on its own.
    ended_ = true;
    flush();
    if (format_ == OutputFormat::Png) {
        auto png = static_cast<png_structp>(png_);
        if (!pngEnd(png, static_cast<png_infop>(info_))) {
            throw Failure(name_, 0,
                          std::string("cannot write PNG: ") +
                              static_cast<PngError*>(png_get_error_ptr(png))->text);
        }
    }
    // ferror also brings to light a failed write of the header in begin(), where the result of
    // fprintf is not looked at.
    if (std::fflush(out_) != 0 || std::ferror(out_)) {
        throw Failure(name_, 0, std::string("cannot write: ") + std::strerror(errno));
    }
}

} // namespace pcxtool
