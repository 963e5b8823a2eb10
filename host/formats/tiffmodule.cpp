// The TIFF module's entries (lib/pcxtool/format-tiff.so).
#include "host/formats/entries.h"
#include "host/formats/module.h"

namespace pcxhost {

// Hands out one static table of the TIFF functions, built at compile time; its fourth and sixth
// slots are null.
const ModuleEntries& moduleEntries() {
    static constexpr ModuleEntries entries{readTiff,       readTiffPage, tiffPages, nullptr,
                                           streamTiffPage, nullptr,      tiffSink};
    return entries;
}

} // namespace pcxhost
