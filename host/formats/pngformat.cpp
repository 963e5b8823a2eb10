// PNG's record: the signature, the one extension, and the reader and writer. The signature is
// checked here, beside the record, so that finding a file's format loads no format's code (in
// pcxtool, no module).
#include <cstring>

#include "host/client/describe.h"
#include "host/formats/png.h"

namespace pcxhost {

namespace {

bool isPngHead(const uint8_t* head, size_t bytes) {
    return bytes >= PNG_SIGNATURE_BYTES &&
           std::memcmp(head, PNG_SIGNATURE, PNG_SIGNATURE_BYTES) == 0;
}

} // namespace

const Format& pngFormat() {
    static const Format format{
        .name = "PNG",
        .matches = isPngHead,
        .outputs = {{.extension = "png", .sink = pngSink}},
        .read = readPng,
        .stream = streamPng,
        .shape = shapePng,
    };
    return format;
}

} // namespace pcxhost
