// PNG: its record in the formats table (pngformat.cpp), and the code the record names: the
// reader (pngread.cpp) and the writer (pngwrite.cpp), or in pcxtool their forwarders to the PNG
// module (forward.cpp).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "host/formats/formats.h"

namespace pcxhost {

const Format& pngFormat();

Image readPng(const std::string& path);
std::optional<SourceLayout> streamPng(const std::string& path);
std::optional<ImageShape> shapePng(const std::string& path);
std::unique_ptr<ImageSink> pngSink(std::FILE* out, const std::string& name,
                                   const SinkOptions& options);

} // namespace pcxhost
