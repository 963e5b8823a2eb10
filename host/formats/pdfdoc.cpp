// The PDF document's objects: the catalog, the page tree, and for each page its page object,
// its content (the image drawn over the page) and its image, then the cross-reference table.
#include "host/formats/pdfdoc.h"

#include <algorithm>
#include <sys/types.h>

namespace pcxhost {

namespace {

// A number as short as it reads: at most 4 decimals, no trailing zeros.
std::string number(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.4f", value);
    std::string shown = text;
    shown.erase(shown.find_last_not_of('0') + 1);
    if (shown.back() == '.') {
        shown.pop_back();
    }
    return shown == "-0" ? "0" : shown;
}

std::string reference(size_t object) {
    return std::to_string(object) + " 0 R";
}

// What is written to the document, counted for the cross-reference table's offsets.
class Counted {
  public:
    explicit Counted(std::FILE* out) : out_(out) {}
    void put(const void* bytes, size_t count) {
        ok_ = ok_ && std::fwrite(bytes, 1, count, out_) == count;
        at_ += count;
    }
    void put(const std::string& text) { put(text.data(), text.size()); }
    uint64_t at() const { return at_; }
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

  private:
    std::FILE* out_;
    uint64_t at_ = 0;
    bool ok_ = true;
};

std::string imageDictionary(const PdfImage& image) {
    std::string space = image.space == PdfImage::Space::Rgb ? "/DeviceRGB" : "/DeviceGray";
    if (image.space == PdfImage::Space::Indexed) {
        static constexpr char HEX[] = "0123456789abcdef";
        space = "[ /Indexed /DeviceRGB " + std::to_string(image.palette.size() / 3 - 1) + " <";
        for (const char byte : image.palette) {
            const auto value = static_cast<unsigned char>(byte);
            space += HEX[value >> 4];
            space += HEX[value & 15];
        }
        space += "> ]";
    }
    const std::string columns = " /Columns " + std::to_string(image.width);
    std::string coding;
    switch (image.coding) {
    case PdfImage::Coding::Group4:
        coding = " /Filter /CCITTFaxDecode /DecodeParms << /K -1" + columns + " /Rows " +
                 std::to_string(image.height) + " >>";
        break;
    case PdfImage::Coding::Flate:
        coding = " /Filter /FlateDecode";
        break;
    case PdfImage::Coding::FlateUp:
        coding = " /Filter /FlateDecode /DecodeParms << /Predictor 12 /Colors " +
                 std::to_string(image.space == PdfImage::Space::Rgb ? 3 : 1) +
                 " /BitsPerComponent " + std::to_string(image.bitsPerComponent) + columns + " >>";
        break;
    }
    return "<< /Type /XObject /Subtype /Image /Width " + std::to_string(image.width) + " /Height " +
           std::to_string(image.height) + " /BitsPerComponent " +
           std::to_string(image.bitsPerComponent) + " /ColorSpace " + space + coding + " /Length " +
           std::to_string(image.bytes) + " >>";
}

// More than the objects of a page take besides its image's bytes (a palette of 256 colours,
// in hexadecimal, is the most of it), and than the catalog, page tree and table take for it.
constexpr uint64_t PAGE_OVERHEAD = 4096;
constexpr uint64_t MAX_OFFSET = 9'999'999'999;

} // namespace

bool PdfDocument::addPage(const PdfImage& image) {
    const uint64_t bound = bound_ + PAGE_OVERHEAD + image.bytes;
    if (bound > MAX_OFFSET) {
        return false;
    }
    bound_ = bound;
    pages_.push_back(image);
    return true;
}

bool PdfDocument::write(std::FILE* out) const {
    // Objects: 1 the catalog, 2 the page tree, then three for each page: the page, its content
    // and its image.
    const size_t objects = 3 + 3 * pages_.size();
    std::vector<uint64_t> offsets(objects, 0);
    Counted pdf(out);
    const auto begin = [&](size_t object) {
        offsets[object] = pdf.at();
        pdf.put(std::to_string(object) + " 0 obj\n");
    };
    const auto whole = [&](size_t object, const std::string& body) {
        begin(object);
        pdf.put(body + "\nendobj\n");
    };
    // The second line's bytes above 127 mark the file as binary to those who look.
    pdf.put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    whole(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (size_t k = 0; k < pages_.size(); ++k) {
        kids += (k == 0 ? "" : " ") + reference(3 + 3 * k);
    }
    whole(2,
          "<< /Type /Pages /Kids [ " + kids + " ] /Count " + std::to_string(pages_.size()) + " >>");
    std::vector<unsigned char> block(1 << 16);
    for (size_t k = 0; k < pages_.size(); ++k) {
        const PdfImage& image = pages_[k];
        const size_t page = 3 + 3 * k, content = page + 1, picture = page + 2;
        const std::string width = number(image.widthPoints), height = number(image.heightPoints);
        whole(page, "<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 " + width + " " + height +
                        " ] /Resources << /XObject << /Im0 " + reference(picture) +
                        " >> >> /Contents " + reference(content) + " >>");
        const std::string draw = "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q\n";
        whole(content,
              "<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw + "endstream");
        begin(picture);
        pdf.put(imageDictionary(image) + "\nstream\n");
        if (fseeko(spool_, static_cast<off_t>(image.at), SEEK_SET) != 0) {
            pdf.fail();
        }
        for (uint64_t left = image.bytes; left > 0 && pdf.ok();) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
            if (std::fread(block.data(), 1, want, spool_) != want) {
                pdf.fail();
                break;
            }
            pdf.put(block.data(), want);
            left -= want;
        }
        pdf.put("\nendstream\nendobj\n");
    }
    const uint64_t table = pdf.at();
    pdf.put("xref\n0 " + std::to_string(objects) + "\n0000000000 65535 f \n");
    for (size_t object = 1; object < objects; ++object) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010llu 00000 n \n",
                      static_cast<unsigned long long>(offsets[object]));
        pdf.put(entry);
    }
    pdf.put("trailer\n<< /Size " + std::to_string(objects) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(table) + "\n%%EOF\n");
    return pdf.ok();
}

} // namespace pcxhost
