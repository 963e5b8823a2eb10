// pcxtool's commands, one file each (decode with split, encode with delete). Each returns the exit
// status: 0 all done, 1 a file failed (the others were still processed). Usage errors are found
// before a command runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/client/image.h"
#include "host/formats/formats.h"

namespace pcxtool {

int runInfo(const std::vector<std::string>& files, bool json, int jobs);

// decode and split: a damaged page (lines shorter than the page, data that ends early) is an
// error and nothing is written for it; with salvage it is written as the filter delivers it,
// with a warning. page 0 is every page; an empty output decodes without writing anything.
int runDecode(const std::vector<std::string>& inputs, const std::string& output, int32_t page,
              const pcxhost::SinkOptions& options, int jobs, bool salvage);

// Every page of each file decoded and nothing written; each damaged or unreadable page reported.
int runCheck(const std::vector<std::string>& files, int jobs);

struct EncodeOptions {
    int32_t bits = 0; // 0: from the source
    int32_t dpi = 0;  // 0: from the source, else 72
    bool dither = false;
    std::optional<pcxhost::Rgb> background;
    enum class Mode { Fresh, Append, Insert, Replace } mode = Mode::Fresh;
    int32_t page = 0; // for Insert and Replace
};
int runEncode(const std::vector<std::string>& inputs, const std::string& output,
              const EncodeOptions& options, int jobs);

// page 0 is the last page.
int runDelete(const std::string& file, int32_t page);

int runSplit(const std::string& input, const std::string& pattern,
             const pcxhost::SinkOptions& options, int jobs, bool salvage);

} // namespace pcxtool
