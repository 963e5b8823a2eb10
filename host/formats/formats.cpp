// The table of image formats besides PCX, each format's record by name, and the lookups every
// command makes in it.
#include "host/formats/formats.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/formats/pdf.h"
#include "host/formats/png.h"
#include "host/formats/pnm.h"
#include "host/formats/tiff.h"

namespace pcxhost {

// Chooses a format's record by a file's first bytes, or one of its outputs by a file extension, by
// walking one table built on the first call. The lookups by content all go through formatOf, where
// the first match in table order wins; a caller then uses the record's function pointers, testing
// the optional ones for null. The lists in messages and help texts are built from the same table,
// so a new record shows up in them and in the lookups together. References and pointers into the
// table stay valid because it is static and const.
const std::vector<Format>& formats() {
    // PNG first: the format a PCX file is decoded to, as the messages say.
    static const std::vector<Format> table{pngFormat(), pnmFormat(), tiffFormat(), pdfFormat()};
    return table;
}

namespace {

// The most that Format::matches is promised; a longer signature test would read past the array.
constexpr size_t HEAD_BYTES = 8;

// The first bytes of a file, zero past its end; how many there were, or -1 if it cannot open.
int64_t head(const std::string& path, uint8_t (&bytes)[HEAD_BYTES]) {
    return readHead(path, bytes, HEAD_BYTES);
}

// Null for an empty file and for one that did not open, since got is then 0 or -1, as well as for
// bytes no format claims. Callers that must tell these apart look at got themselves, as readImage
// does.
const Format* formatOf(const uint8_t (&bytes)[HEAD_BYTES], int64_t got) {
    for (const Format& format : formats()) {
        // The test on got comes before the cast, which would turn -1 into a huge size. Formats
        // that are only written have no matches and are passed over.
        if (got > 0 && format.matches != nullptr &&
            format.matches(bytes, static_cast<size_t>(got))) {
            return &format;
        }
    }
    return nullptr;
}

// "A, B or C".
std::string sayList(const std::vector<std::string>& items, const std::string& last) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            // last joins the final item alone: ".png", ".pbm" and ".pam" with " or " give ".png,
            // .pbm or .pam". A single item gets no joiner.
            text += i + 1 == items.size() ? last : ", ";
        }
        text += items[i];
    }
    return text;
}

std::vector<std::string> dottedExtensions() {
    std::vector<std::string> list;
    for (const std::string& extension : outputChoices()) {
        list.push_back("." + extension);
    }
    return list;
}

std::vector<std::string> formatNames() {
    std::vector<std::string> list;
    for (const Format& format : formats()) {
        // Leaves out formats that are only written, so a refusal does not offer them as input.
        if (format.read != nullptr) {
            list.emplace_back(format.name);
        }
    }
    return list;
}

} // namespace

Image readImage(const std::string& path) {
    // Zeroed so that the tests on the first two bytes below hold for a file of one byte or none.
    uint8_t bytes[HEAD_BYTES] = {};
    const int64_t got = head(path, bytes);
    if (got < 0) {
        throw cannotOpen(path);
    }
    // read is called without a null test: a record that has matches must have read too.
    if (const Format* format = formatOf(bytes, got)) {
        return format->read(path);
    }
    const std::string names = sayList(formatNames(), " or ");
    // Reached when no format matched, to give PCX and DCX files a more helpful refusal. An empty
    // file leaves both bytes zero, fails these tests and ends in notAnImage.
    if (bytes[0] == 10 || (bytes[0] == 0xB1 && bytes[1] == 0x68)) {
        throw refused(path, "is a PCX or DCX file; encode reads " + names + " (decode it to " +
                                std::string(formats().front().name) + " first)");
    }
    throw notAnImage(path, names);
}

namespace {

// The one image of a file of a format of one image a file, or of no format.
class OneImage : public ImageReader {
  public:
    OneImage(const std::string& path, const Format* format) : path_(path), format_(format) {}
    // Answered without touching the file, so a count of 1 does not mean that the image can be
    // read.
    int32_t count() override { return 1; }
    std::optional<SourceLayout> stream() override {
        return format_ != nullptr && format_->stream != nullptr ? format_->stream(path_)
                                                                : std::nullopt;
    }
    // Goes back to the path and looks at the first bytes again. For a file of no format this is
    // where the Failure comes from, as format_ is null and nothing was thrown earlier.
    Image next() override { return readImage(path_); }
    // No position is kept, so there is nothing to move; the caller has to stop after count()
    // images, as another next() would read the same one again.
    void skip() noexcept override {}

  private:
    std::string path_;
    const Format* format_;
};

} // namespace

std::unique_ptr<ImageReader> openImages(const std::string& path) {
    uint8_t bytes[HEAD_BYTES] = {};
    // A file that cannot be opened is not refused here: it gets a OneImage with a null format,
    // whose next() throws.
    const Format* format = formatOf(bytes, head(path, bytes));
    if (format != nullptr && format->openImages != nullptr) {
        return format->openImages(path);
    }
    return std::make_unique<OneImage>(path, format);
}

std::string recognisedFormat(const std::string& path) {
    uint8_t bytes[HEAD_BYTES] = {};
    const Format* format = formatOf(bytes, head(path, bytes));
    return format != nullptr ? std::string(format->name) : std::string();
}

std::optional<ImageShape> imageShape(const std::string& path) {
    uint8_t bytes[HEAD_BYTES] = {};
    const Format* format = formatOf(bytes, head(path, bytes));
    return format != nullptr && format->shape != nullptr ? format->shape(path) : std::nullopt;
}

const Output& outputFormat(const std::string& path, const std::string& chosen) {
    // Standard output takes the PNM type that fits the page.
    const auto dot = path.rfind('.');
    // chosen wins over the path. Otherwise "scan.PNG" gives "PNG", lowered below, and a name
    // without a dot gives an empty extension that ends in the refusal. A dot in a directory name
    // counts too: "a.b/c" gives "b/c".
    std::string extension = !chosen.empty()            ? chosen
                            : path == "-"              ? "pnm"
                            : dot == std::string::npos ? ""
                                                       : path.substr(dot + 1);
    // Taken as unsigned char because tolower is undefined for negative values, which a plain char
    // can hold for bytes beyond ASCII.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const Format& format : formats()) {
        for (const Output& output : format.outputs) {
            if (output.extension == extension) {
                return output;
            }
        }
    }
    throw refused(path, "unknown output type: name it " + sayList(dottedExtensions(), " or "));
}

std::vector<std::string> outputChoices() {
    std::vector<std::string> list;
    for (const Format& format : formats()) {
        for (const Output& output : format.outputs) {
            list.emplace_back(output.extension);
        }
    }
    return list;
}

std::string outputExtensions() {
    std::string text;
    for (const std::string& extension : dottedExtensions()) {
        text += (text.empty() ? "" : " ") + extension;
    }
    return text;
}

std::string outputNames() {
    std::vector<std::string> list;
    for (const Format& format : formats()) {
        // One extension is named itself, as ".png"; several are covered by the format's name, as
        // "the PNM names".
        if (format.outputs.size() == 1) {
            list.push_back(std::string(".").append(format.outputs[0].extension));
        } else {
            list.push_back(std::string("the ").append(format.name).append(" names"));
        }
    }
    return sayList(list, " and ");
}

} // namespace pcxhost
