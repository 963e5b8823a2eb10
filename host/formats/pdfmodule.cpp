// The PDF module's entries (lib/pcxtool/format-pdf.so).
#include "host/formats/entries.h"
#include "host/formats/module.h"

namespace pcxhost {

const ModuleEntries& moduleEntries() {
    static constexpr ModuleEntries entries{nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, pdfSink};
    return entries;
}

} // namespace pcxhost
