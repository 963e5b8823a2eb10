// The PNG module's entries (lib/pcxtool/format-png.so).
#include "host/formats/entries.h"
#include "host/formats/module.h"

namespace pcxhost {

const ModuleEntries& moduleEntries() {
    static constexpr ModuleEntries entries{readPng, nullptr,  nullptr, streamPng,
                                           nullptr, shapePng, pngSink};
    return entries;
}

} // namespace pcxhost
