// TIFF: its record in the formats table (tiffformat.cpp), and the code the record names: the
// reader (tiffread.cpp) and writer (tiffwrite.cpp), or in pcxtool their forwarders to the TIFF module (forward.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "host/formats/formats.h"

namespace pcxhost {

const Format& tiffFormat();

Image readTiff(const std::string& path);
std::unique_ptr<ImageReader> openTiffImages(const std::string& path);
std::unique_ptr<ImageSink> tiffSink(std::FILE* out, const std::string& name,
                                    const SinkOptions& options);

} // namespace pcxhost
