// PNM's record: the signature (P1 to P7), an extension for each type it writes and "pnm" for
// whichever type holds the page exactly, and the readers of a file of one image or several.
#include "host/formats/pnm.h"

namespace pcxhost {

namespace {

bool isPnmHead(const uint8_t* head, size_t bytes) {
    return bytes >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7';
}

} // namespace

const Format& pnmFormat() {
    static const Format format{
        .name = "PNM",
        .matches = isPnmHead,
        .outputs = {{.extension = "pbm", .sink = pbmSink},
                    {.extension = "pgm", .sink = pgmSink},
                    {.extension = "ppm", .sink = ppmSink},
                    {.extension = "pam", .sink = pamSink},
                    {.extension = "pnm", .sink = pnmSink}},
        .read = readPnm,
        .stream = streamPnm,
        .openImages = openPnmImages,
        .shape = shapePnm,
    };
    return format;
}

} // namespace pcxhost
