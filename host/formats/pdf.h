// PDF, written only: its record in the formats table (pdfformat.cpp), and the writer the record
// names (pdf.cpp), or in pcxtool its forwarder to the PDF module (forward.cpp).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/formats/formats.h"

namespace pcxhost {

const Format& pdfFormat();

std::unique_ptr<ImageSink> pdfSink(std::FILE* out, const std::string& name,
                                   const SinkOptions& options);

} // namespace pcxhost
