// What the module does without, in place of the client's and pcxtool's own: it runs on one
// thread and shows no progress line, having no terminal.
#include "host/client/readahead.h"
#include "host/pcxtool/jobs.h"

namespace pcxhost {

std::unique_ptr<ImageSource> readAhead(std::unique_ptr<ImageSource> rows) {
    return rows;
}

} // namespace pcxhost

namespace pcxtool {

Progress::Progress(size_t total, std::string label)
    : total_(total), label_(std::move(label)), shown_(false), rowsShown_(false) {}
Progress::~Progress() = default;
void Progress::step() {}
void Progress::rows(int32_t, int32_t) {}

} // namespace pcxtool
