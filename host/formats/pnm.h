// PNM (PBM, PGM, PPM and PAM): its record in the formats table (pnmformat.cpp), and the code the
// record names: whole images read (pnmread.cpp), rows streamed to the saver (pnmrows.cpp), and
// pages written (pnmwrite.cpp). Every host has it built in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "host/formats/formats.h"

namespace pcxhost {

const Format& pnmFormat();

Image readPnm(const std::string& path);
std::unique_ptr<ImageReader> openPnmImages(const std::string& path);
std::optional<SourceLayout> streamPnm(const std::string& path);
std::optional<ImageShape> shapePnm(const std::string& path);

std::unique_ptr<ImageSink> pbmSink(std::FILE* out, const std::string& name,
                                   const SinkOptions& options);
std::unique_ptr<ImageSink> pgmSink(std::FILE* out, const std::string& name,
                                   const SinkOptions& options);
std::unique_ptr<ImageSink> ppmSink(std::FILE* out, const std::string& name,
                                   const SinkOptions& options);
std::unique_ptr<ImageSink> pamSink(std::FILE* out, const std::string& name,
                                   const SinkOptions& options);
std::unique_ptr<ImageSink> pnmSink(std::FILE* out, const std::string& name,
                                   const SinkOptions& options);

} // namespace pcxhost
