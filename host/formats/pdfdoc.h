// A PDF document built a page at a time through qpdf, each page one image whose coded bytes
// wait in a spool file until the document is written. Kept apart from the rest of the PDF
// writer because qpdf's headers build only as C++17 with Clang 14 (JSON.hh holds a vector of
// JSON inside JSON), so this header and its file use nothing newer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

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
    explicit PdfDocument(std::FILE* spool);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    // A page the image covers. Throws std::exception.
    void addPage(const PdfImage& image);
    // The whole document into out. Throws std::exception.
    void write(std::FILE* out);

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace pcxhost
