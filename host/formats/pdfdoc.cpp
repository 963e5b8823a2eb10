// The PDF document through qpdf: page objects, image dictionaries, and a stream data provider
// that copies each image from the spool file when qpdf writes it.
#include "host/formats/pdfdoc.h"

#include <algorithm>
#include <map>
#include <qpdf/Pl_StdioFile.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <stdexcept>
#include <sys/types.h>
#include <vector>

namespace pcxhost {

namespace {

// Where one image's coded bytes lie in the spool file.
struct Span {
    int64_t at;
    uint64_t bytes;
};

// Hands qpdf each image from the spool file, a block at a time.
class SpoolData : public QPDFObjectHandle::StreamDataProvider {
  public:
    explicit SpoolData(std::FILE* spool) : spool_(spool) {}
    // Keyed by the image stream's object number, by which qpdf asks for it again during the write.
    void add(QPDFObjGen image, Span span) { spans_[image] = span; }

    // Called by qpdf while the document is written. Each call seeks to its own span, so the images
    // can be asked for in any order. An image without a span, or a failed seek, throws, and
    // PdfSink::end reports that as a Failure.
    void provideStreamData(QPDFObjGen const& image, Pipeline* pipeline) override {
        const auto found = spans_.find(image);
        if (found == spans_.end() ||
            fseeko(spool_, static_cast<off_t>(found->second.at), SEEK_SET) != 0) {
            throw std::runtime_error("cannot read back a coded page");
        }
        std::vector<unsigned char> block(1 << 16);
        for (uint64_t left = found->second.bytes; left > 0;) {
            // The last block is cut to what is left, so that the next page's bytes are not read:
            // 150000 bytes go as 65536, 65536 and 18928.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
            // A short read must stop the write, or the image would end early in the PDF.
            if (std::fread(block.data(), 1, want, spool_) != want) {
                throw std::runtime_error("cannot read back a coded page");
            }
            pipeline->write(block.data(), want);
            left -= want;
        }
        // Tells the pipeline that the stream is complete.
        pipeline->finish();
    }

  private:
    std::FILE* spool_;
    std::map<QPDFObjGen, Span> spans_;
};

// Fixed notation with up to 4 decimals, since PDF numbers have no exponent form; the page box uses
// the same precision.
std::string number(double value) {
    return QUtil::double_to_string(value, 4);
}

} // namespace

// Keeps qpdf's types out of the header. The provider is shared because the image streams in pdf
// hold on to it too.
struct PdfDocument::Parts {
    QPDF pdf;
    std::shared_ptr<SpoolData> data;
};

PdfDocument::PdfDocument(std::FILE* spool) : parts_(std::make_unique<Parts>()) {
    parts_->data = std::make_shared<SpoolData>(spool);
    // Gives pdf an empty document, without an input file, to which pages can then be added.
    parts_->pdf.emptyPDF();
}

// Defined here, where Parts is complete, because unique_ptr needs the full type to delete it.
PdfDocument::~PdfDocument() = default;

// Builds the image stream, a content stream that draws it, and the page that ties them together.
// No image bytes are read yet: only their place in the spool is noted, and they must stay there
// until write.
void PdfDocument::addPage(const PdfImage& image) {
    QPDF& pdf = parts_->pdf;
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf);
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(image.width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(image.height));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(image.bitsPerComponent));
    if (image.space == PdfImage::Space::Indexed) {
        QPDFObjectHandle space = QPDFObjectHandle::newArray();
        space.appendItem(QPDFObjectHandle::newName("/Indexed"));
        space.appendItem(QPDFObjectHandle::newName("/DeviceRGB"));
        // PDF wants the highest index here, not the count: 48 palette bytes are 16 entries, so 15.
        space.appendItem(
            QPDFObjectHandle::newInteger(static_cast<long long>(image.palette.size() / 3) - 1));
        space.appendItem(QPDFObjectHandle::newString(image.palette));
        dict.replaceKey("/ColorSpace", space);
    } else {
        dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(image.space == PdfImage::Space::Rgb
                                                                     ? "/DeviceRGB"
                                                                     : "/DeviceGray"));
    }
    QPDFObjectHandle filter;
    QPDFObjectHandle parameters = QPDFObjectHandle::newNull();
    const std::string columns = " /Columns " + std::to_string(image.width);
    if (image.coding == PdfImage::Coding::Group4) {
        filter = QPDFObjectHandle::newName("/CCITTFaxDecode");
        // A negative K means Group 4. The width has to be given, as a reader would otherwise
        // assume 1728 columns. BlackIs1 stays at its default of false, so black decodes to 0,
        // which is black in DeviceGray.
        parameters = QPDFObjectHandle::parse("<< /K -1" + columns + " /Rows " +
                                             std::to_string(image.height) + " >>");
    } else {
        filter = QPDFObjectHandle::newName("/FlateDecode");
        if (image.coding == PdfImage::Coding::FlateUp) {
            const int colours = image.space == PdfImage::Space::Rgb ? 3 : 1;
            // From these values a reader works out the row length: 3 colours of 8 bits over 2480
            // columns are 7440 bytes, plus the tag byte. Predictor 12 announces PNG prediction,
            // and the tag in each row selects the filter.
            parameters = QPDFObjectHandle::parse(
                "<< /Predictor 12 /Colors " + std::to_string(colours) + " /BitsPerComponent " +
                std::to_string(image.bitsPerComponent) + columns + " >>");
        }
    }
    // Before replaceStreamData, which puts the filter and its parameters into the dictionary; set
    // afterwards, this one would wipe them out.
    stream.replaceDict(dict);
    parts_->data->add(stream.getObjGen(), {image.at, image.bytes});
    stream.replaceStreamData(parts_->data, filter, parameters);

    QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /XObject << >> >>");
    // getKey returns a handle to the same dictionary, so the image shows up in resources.
    resources.getKey("/XObject").replaceKey("/Im0", stream);
    // An image is drawn into a unit square, which cm stretches to the page's size in points, as in
    // "595.2 0 0 841.92 0 0 cm".
    QPDFObjectHandle content =
        QPDFObjectHandle::newStream(&pdf, "q " + number(image.widthPoints) + " 0 0 " +
                                              number(image.heightPoints) + " 0 0 cm /Im0 Do Q\n");
    QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
    page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    QPDFObjectHandle box = QPDFObjectHandle::newArray();
    box.appendItem(QPDFObjectHandle::newInteger(0));
    box.appendItem(QPDFObjectHandle::newInteger(0));
    // The same size as in the content stream, so the image fills the page exactly.
    box.appendItem(QPDFObjectHandle::newReal(image.widthPoints, 4));
    box.appendItem(QPDFObjectHandle::newReal(image.heightPoints, 4));
    page.replaceKey("/MediaBox", box);
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", content);
    // false adds the page after those already there, so pages keep the order of the calls.
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
}

void PdfDocument::write(std::FILE* out) {
    QPDFWriter writer(parts_->pdf);
    // Writes to out without closing it, which stays the caller's task.
    Pl_StdioFile file("pdf", out);
    writer.setOutputPipeline(&file);
    // The images are coded already; qpdf copies them as they are.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
}

} // namespace pcxhost
