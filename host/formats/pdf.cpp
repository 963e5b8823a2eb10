// PDF: one page for each page loaded, sized by its pixels and resolution, its image coded as
// the rows arrive (black-and-white pages in CCITT Group 4, the others with Flate) into a spool
// file, from which each image is copied into the document when it is written (pdfdoc.cpp).
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <zlib.h>

#include "host/client/failure.h"
#include "host/formats/pdf.h"
#include "host/formats/pdfdoc.h"
#include "host/formats/tiffio.h"

namespace pcxhost {

namespace {

// Flate-coded rows appended to the spool file. Level 3 with the PNG Up predictor codes a
// scanned photo smaller than level 6 without it, in less time.
class FlateCoder {
  public:
    FlateCoder(std::FILE* spool, const std::string& name) : spool_(spool), name_(name) {
        if (deflateInit(&stream_, 3) != Z_OK) {
            throw noMemory(name_, "the Flate coder");
        }
    }
    ~FlateCoder() { deflateEnd(&stream_); }
    FlateCoder(const FlateCoder&) = delete;
    FlateCoder& operator=(const FlateCoder&) = delete;

    void add(const uint8_t* bytes, size_t count, bool last) {
        stream_.next_in = const_cast<Bytef*>(bytes);
        stream_.avail_in = static_cast<uInt>(count);
        int status = Z_OK;
        do {
            stream_.next_out = out_;
            stream_.avail_out = sizeof(out_);
            status = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR) {
                throw cannot(FailureKind::Write, name_, "code with Flate", std::string());
            }
            const size_t made = sizeof(out_) - stream_.avail_out;
            if (std::fwrite(out_, 1, made, spool_) != made) {
                throw cannot(FailureKind::Write, name_, "spool a page");
            }
            written_ += made;
        } while (stream_.avail_out == 0 || (last && status != Z_STREAM_END));
    }
    size_t written() const { return written_; }

  private:
    std::FILE* spool_;
    std::string name_;
    z_stream stream_{};
    unsigned char out_[1 << 16];
    size_t written_ = 0;
};

class PdfSink : public ImageSink {
  public:
    PdfSink(std::FILE* out, std::string name) : out_(out), name_(std::move(name)) {
        spool_ = std::tmpfile();
        if (spool_ == nullptr) {
            throw cannot(FailureKind::Write, name_, "make a spool file");
        }
        document_ = std::make_unique<PdfDocument>(spool_);
    }
    ~PdfSink() override {
        // A page given up part way still has its coder, which writes into the spool as it
        // closes: it goes first.
        fax_.reset();
        flate_.reset();
        document_.reset();
        std::fclose(spool_);
    }

    void begin(const PageLayout& layout) override {
        layout_ = layout;
        kind_ = pageKind(layout);
        next_ = 0;
        if (fseeko(spool_, 0, SEEK_END) != 0) {
            throw cannot(FailureKind::Write, name_, "spool a page", std::string());
        }
        start_ = ftello(spool_);
        if (kind_ == PageKind::BlackWhite) {
            fax_.emplace(layout.width, layout.height, spool_, name_);
            line_.assign((static_cast<size_t>(layout.width) + 7) / 8, 0);
        } else {
            flate_.emplace(spool_, name_);
            // Prediction pays for photos and grey scans, not for palette indexes.
            predicted_ = kind_ == PageKind::Rgb || (kind_ == PageKind::Grey && layout.bits == 8);
            const size_t bytes =
                static_cast<size_t>(layout.width) * (kind_ == PageKind::Rgb ? 3 : 1);
            previous_.assign(predicted_ ? bytes : 0, 0);
            line_.assign(predicted_ ? bytes + 1 : 0, 0);
        }
    }

    void row(const uint8_t* packed) override {
        if (next_ >= layout_.height) {
            throw refused(name_, "more rows than the page has");
        }
        const bool last = ++next_ == layout_.height;
        if (fax_) {
            blackIsOne(layout_, packed, line_.data());
            fax_->row(line_.data());
        } else if (predicted_) {
            // The PNG Up predictor: a tag byte, then each byte less the one above it.
            const size_t bytes = previous_.size();
            line_[0] = 2;
            for (size_t i = 0; i < bytes; ++i) {
                line_[i + 1] = static_cast<uint8_t>(packed[i] - previous_[i]);
            }
            std::memcpy(previous_.data(), packed, bytes);
            flate_->add(line_.data(), line_.size(), last);
        } else {
            const size_t bytes = (static_cast<size_t>(layout_.width) * layout_.bits + 7) / 8;
            flate_->add(packed, bytes, last);
        }
        if (last) {
            addPage();
        }
    }

    void end() override {
        if (!document_->write(out_) || std::fflush(out_) != 0 || std::ferror(out_)) {
            throw cannotWrite(name_);
        }
    }

  private:
    // The page's image, complete in the spool file, as a page of the document.
    void addPage() {
        PdfImage image;
        image.width = layout_.width;
        image.height = layout_.height;
        image.at = start_;
        image.bitsPerComponent = kind_ == PageKind::Rgb ? 8 : layout_.bits;
        image.space = kind_ == PageKind::Rgb       ? PdfImage::Space::Rgb
                      : kind_ == PageKind::Indexed ? PdfImage::Space::Indexed
                                                   : PdfImage::Space::Grey;
        if (fax_) {
            image.bytes = fax_->finish();
            fax_.reset();
            image.coding = PdfImage::Coding::Group4;
        } else {
            image.bytes = flate_->written();
            flate_.reset();
            image.coding = predicted_ ? PdfImage::Coding::FlateUp : PdfImage::Coding::Flate;
        }
        if (kind_ == PageKind::Indexed) {
            const size_t entries = size_t{1} << layout_.bits;
            for (size_t i = 0; i < entries; ++i) {
                const Rgb colour = i < layout_.palette.size() ? layout_.palette[i] : Rgb{};
                image.palette += static_cast<char>(colour.red);
                image.palette += static_cast<char>(colour.green);
                image.palette += static_cast<char>(colour.blue);
            }
        }
        // Points from pixels and resolution: a 2480 x 3508 page at 300 dpi is A4.
        const Resolution dpi = writtenResolution(layout_.xDpi, layout_.yDpi);
        image.widthPoints = layout_.width * 72.0 / dpi.x;
        image.heightPoints = layout_.height * 72.0 / dpi.y;
        if (!document_->addPage(image)) {
            throw refused(name_,
                          "a PDF file holds at most about 10 GB, and this page would pass it");
        }
    }

    // Belongs to the caller: flushed in end, never closed here.
    std::FILE* out_;
    std::string name_;
    std::FILE* spool_ = nullptr;
    std::unique_ptr<PdfDocument> document_;
    PageLayout layout_;
    PageKind kind_ = PageKind::Rgb;
    // Rows of the current page taken so far.
    int32_t next_ = 0;
    // Where the current page's coded bytes start in the spool.
    off_t start_ = 0;
    std::optional<Group4Coder> fax_;
    std::optional<FlateCoder> flate_;
    bool predicted_ = false;
    std::vector<uint8_t> previous_; // the row above, for the predictor
    std::vector<uint8_t> line_;     // a row as coded
};

} // namespace

// The options are ignored. The spool file is made at once, so a failure to make it throws from
// here, before any page.
std::unique_ptr<ImageSink> pdfSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<PdfSink>(out, name);
}

} // namespace pcxhost
