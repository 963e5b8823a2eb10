// pcxtool's commands. Each returns the exit status: 0 all done, 1 a file failed (the others
// were still processed). Usage errors are found before a command runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/imageio.h"

namespace pcxtool {

// Remembered once at start-up: new files get 0666 less this, as any other file would.
void setCreationMask(unsigned mask);

int runInfo(const std::vector<std::string>& files, bool json, int jobs);

// page 0 is every page.
int runDecode(const std::vector<std::string>& inputs, const std::string& output, int32_t page,
              int jobs);

struct EncodeOptions {
    int32_t bits = 0; // 0: from the source
    int32_t dpi = 0;  // 0: from the source, else 72
    bool dither = false;
    std::optional<Rgb> background;
    enum class Mode { Fresh, Append, Insert, Replace } mode = Mode::Fresh;
    int32_t page = 0; // for Insert and Replace
};
int runEncode(const std::vector<std::string>& inputs, const std::string& output,
              const EncodeOptions& options, int jobs);

// page 0 is the last page.
int runDelete(const std::string& file, int32_t page);

int runSplit(const std::string& input, const std::string& pattern, int jobs);

// True when the pattern holds exactly one %d (or %0Nd) and, if wanted, one %s; other
// percent signs must be written %%.
bool validPattern(const std::string& pattern, bool wantPage, bool wantName);

} // namespace pcxtool
