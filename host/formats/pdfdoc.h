// A PDF document written a page at a time, each page one image whose coded bytes wait in a
// spool file until the document is written: then each image is copied into its stream a block
// at a time, its length known before it, so no image is ever held whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pcxhost {

struct PdfImage {
    int32_t width = 0;
    int32_t height = 0;
    enum class Space { Grey, Rgb, Indexed } space = Space::Grey;
    int32_t bitsPerComponent = 8;
    std::string palette; // Indexed: red, green and blue of each entry
    // Group4: CCITT, K -1, black runs decoding to 0. FlateUp: Flate over rows that each start
    // with the PNG filter byte.
    enum class Coding { Group4, Flate, FlateUp } coding = Coding::Flate;
    double widthPoints = 0;
    double heightPoints = 0;
    int64_t at = 0; // where its coded bytes start in the spool file
    uint64_t bytes = 0;
};

class PdfDocument {
  public:
    // spool must stay open, and its bytes unchanged, until write returns.
    explicit PdfDocument(std::FILE* spool) : spool_(spool) {}

    // A page the image covers; false, the page left out, when the document would grow past
    // the offsets its cross-reference table can hold (ten digits).
    bool addPage(const PdfImage& image);
    // The whole document into out; false when out or the spool fails.
    bool write(std::FILE* out) const;

  private:
    std::FILE* spool_;
    std::vector<PdfImage> pages_;
    uint64_t bound_ = 0; // the document's bytes at most
};

} // namespace pcxhost
