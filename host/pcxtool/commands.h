// pcxtool's commands, one file each (decode with split; encode's sources in encode.cpp, its
// writing in edit.cpp with delete and compact). Each returns the exit status: 0 all done, 1 a
// file failed (the others were still processed). Usage errors are found before a command runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/image.h"
#include "host/formats/formats.h"
#include "host/pcxtool/pages.h"
#include "interface/records.h"

namespace pcxtool {

int runInfo(const std::vector<std::string>& files, bool json, int jobs);

// decode and split: a damaged page (lines shorter than the page, data that ends early) is an
// error and nothing is written for it; with salvage it is written as the filter delivers it,
// with a warning. format: an output extension name that overrides the output's own, or empty.
// An empty output decodes without writing anything. Unless pagesChosen, a file of several pages
// decoded to one image per name gets a notice that only page 1 was written.
int runDecode(const std::vector<std::string>& inputs, const std::string& output,
              const PageSelection& pages, const std::string& format,
              const pcxhost::SinkOptions& options, int jobs, bool salvage, bool pagesChosen = true);

// Every page of each file decoded and nothing written; each damaged or unreadable page reported.
int runCheck(const std::vector<std::string>& files, int jobs);

struct EncodeOptions {
    int32_t bits = 0; // 0: from the source
    int32_t xDpi = 0; // 0: from the source, else 72
    int32_t yDpi = 0;
    bool dither = false;
    std::optional<pcxhost::Rgb> background;
    enum class Mode { Fresh, Append, Insert, Replace } mode = Mode::Fresh;
    int32_t page = 0;     // for Insert and Replace
    bool inPlace = false; // Replace: the old page's bytes stay in the file, unlisted
};
int runEncode(const std::vector<std::string>& inputs, const std::string& output,
              const EncodeOptions& options, int jobs);
// Why output cannot be encode's output by its name (neither .pcx nor .dcx, and no stream),
// empty when it can.
std::string misnamedEncodeTarget(const std::string& output);

// A page of a PCX or DCX file loaded whole, to be saved at its own depth (2 bits as 4) and
// resolution; a damaged page is an error unless salvage. Throws Failure.
pcxhost::PageSource pageSource(const std::string& input, const pcxhost::PageDescription& page,
                               bool salvage);

// Unless inPlace, the file is compacted afterwards.
int runDelete(const std::string& file, const PageSelection& pages, bool inPlace);

// Rewrite DCX files without the bytes no listed page uses.
int runCompact(const std::vector<std::string>& files);

int runSplit(const std::string& input, const std::string& pattern, const PageSelection& pages,
             const std::string& format, const pcxhost::SinkOptions& options, int jobs,
             bool salvage);

} // namespace pcxtool
