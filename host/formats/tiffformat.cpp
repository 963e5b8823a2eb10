// TIFF's record: the signature (classic and BigTIFF, either byte order), the two extensions of
// one multi-page writer with its compressions, and the readers of a file's pages.
#include "host/formats/tiff.h"

namespace pcxhost {

namespace {

bool isTiffHead(const uint8_t* head, size_t bytes) {
    return bytes >= 4 &&
           ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) &&
             head[3] == 0) ||
            (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)));
}

} // namespace

const Format& tiffFormat() {
    // G3 and G4 code black-and-white pages; other pages then take deflate.
    static const std::vector<std::string_view> compressions{"g4", "g3", "lzw", "deflate", "none"};
    static const Format format{
        .name = "TIFF",
        .matches = isTiffHead,
        .outputs = {{.extension = "tif",
                     .sink = tiffSink,
                     .multiPage = true,
                     .compressions = compressions},
                    {.extension = "tiff",
                     .sink = tiffSink,
                     .multiPage = true,
                     .compressions = compressions}},
        .read = readTiff,
        .openImages = openTiffImages,
    };
    return format;
}

} // namespace pcxhost
