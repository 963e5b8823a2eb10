// PDF's record: written only, every page into one document.
#include "host/formats/pdf.h"

namespace pcxhost {

const Format& pdfFormat() {
    static const Format format{
        .name = "PDF",
        .outputs = {{.extension = "pdf", .sink = pdfSink, .multiPage = true}},
    };
    return format;
}

} // namespace pcxhost
