// The entries of the formats table that are not PNM, each defined by its format's own file (or,
// in pcxtool, by a forwarder to the module that holds that file).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "host/formats/formats.h"

namespace pcxhost {

Image readPng(const std::string& path);
std::optional<SourceLayout> streamPng(const std::string& path);
std::unique_ptr<ImageSink> pngSink(std::FILE* out, const std::string& name,
                                   const SinkOptions& options);
std::optional<ImageShape> shapePng(const std::string& path);

Image readTiff(const std::string& path);
int32_t tiffPages(const std::string& path);
Image readTiffPage(const std::string& path, int32_t index);
std::optional<SourceLayout> streamTiffPage(const std::string& path, int32_t index);
std::unique_ptr<ImageSink> tiffSink(std::FILE* out, const std::string& name,
                                    const SinkOptions& options);

std::unique_ptr<ImageSink> pdfSink(std::FILE* out, const std::string& name,
                                   const SinkOptions& options);

} // namespace pcxhost
