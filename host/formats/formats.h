// The image formats hosts read and write besides PCX, in one table of the records each
// format's own file registers: its signature, its readers, and its writers by file extension.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/client/image.h"
#include "host/client/limits.h"

namespace pcxhost {

// How a writer codes its pages: a compression by name, empty for the format's default.
struct SinkOptions {
    std::string compression;
};

// Writes one page (or, for a multi-page output, each page in turn) row by row into an open
// stream; failures name name. Throws Failure.
using SinkMaker = std::unique_ptr<ImageSink> (*)(std::FILE* out, const std::string& name,
                                                 const SinkOptions& options);

struct Output {
    std::string_view extension; // lower case, without the dot
    SinkMaker sink = nullptr;
    bool multiPage = false;                       // every selected page goes into the one file
    std::vector<std::string_view> compressions{}; // what SinkOptions::compression may name
};

// What a source's header claims, known before any pixel is read.
struct ImageShape {
    int64_t width = 0;
    int64_t height = 0;
    bool colour = false; // read as RGB (saved at 24 bits unless asked otherwise)
};

// The images of one source, each taken once, in order from the first: the file is opened
// once and each image read on from where the one before it ended.
class ImageReader {
  public:
    ImageReader() = default;
    virtual ~ImageReader() = default;
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;
    // How many images the source holds, counted from the first (a count past MAX_PAGES is
    // refused as soon as it is reached). Throws Failure.
    virtual int32_t count() = 0;
    // The layout of the next image when its rows can stream to the saver as stored, else
    // nullopt; the image stays the next one. Throws Failure.
    virtual std::optional<SourceLayout> stream() = 0;
    // The next image whole; the one after it is next then. Throws Failure.
    virtual Image next() = 0;
    // Passes over the next image, one whose rows streamed.
    virtual void skip() noexcept = 0;
};

// One format as its own file registers it (pngformat.cpp, ...), members by name. A format
// that is only written leaves matches and the readers null; one that is read has matches and
// read.
struct Format {
    std::string_view name;
    // Whether a file starting with these bytes (up to 8 of them) is of this format.
    bool (*matches)(const uint8_t* head, size_t bytes) = nullptr;
    std::vector<Output> outputs;
    // The whole image; throws Failure.
    Image (*read)(const std::string& path) = nullptr;
    // The layout when the file's rows can stream to the saver as stored, else nullopt; null
    // when they never can.
    std::optional<SourceLayout> (*stream)(const std::string& path) = nullptr;
    // For a format of several images a file: the file opened to take them in order (throws
    // Failure); null where every file holds one image.
    std::unique_ptr<ImageReader> (*openImages)(const std::string& path) = nullptr;
    // What the header claims, nullopt when the header cannot be read; null for a format
    // that is only written.
    std::optional<ImageShape> (*shape)(const std::string& path) = nullptr;
};

// Every format, in the order messages name them.
const std::vector<Format>& formats();

// Read an image by its first bytes; throws Failure.
Image readImage(const std::string& path);

// The images of a file by its first bytes, to be taken in order: one for every format of one
// image a file, and for a file of no format, whose reading says what is wrong. Throws Failure.
std::unique_ptr<ImageReader> openImages(const std::string& path);

// The name of the format a file's first bytes show ("PNG"), empty for none.
std::string recognisedFormat(const std::string& path);

// What an image's header claims, by its first bytes; nullopt when no format can tell.
std::optional<ImageShape> imageShape(const std::string& path);

// The output an output name asks for by its extension, or the one chosen by its extension
// name ("-" is PNM on stdout: PBM, PGM or PPM, whichever holds the page exactly); throws
// Failure for any other.
const Output& outputFormat(const std::string& path, const std::string& chosen = {});

// "png", "pbm", ... : every output extension, for a choice by name.
std::vector<std::string> outputChoices();

// ".png .pbm ..." for help texts, and ".png, .pbm ... or .pam" for messages.
std::string outputExtensions();
// ".png and the PNM names": a format with one extension by it, others by name.
std::string outputNames();

} // namespace pcxhost
