// The job runner: work spread over threads, the progress line, and failures reported on stderr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "host/client/failure.h"

namespace pcxtool {

// Held by whoever writes to stderr, stdout or the progress line.
std::mutex& outputLock();

// One line on stderr when it is a terminal: "pcxtool: decode 3/10" for several items, and for a
// single one the rows of its page, "pcxtool: decode 4200/14000 rows".
class Progress {
  public:
    Progress(size_t total, std::string label);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void step();
    // done of total rows of the one item; shown a percent at a time.
    void rows(int32_t done, int32_t total);

  private:
    size_t total_;
    std::string label_;
    bool shown_;
    bool rowsShown_;
    std::atomic<size_t> done_{0};
    int64_t lastPercent_ = -1; // of the rows, the one item's thread alone
};

// The failure's message on stderr, over a progress line if one is showing.
void report(const pcxhost::Failure& failure);

// The same as a warning: "pcxtool: warning: FILE: page N: ...".
void warn(const pcxhost::Failure& failure);

// The cores this process may run on (its affinity), 1 to 256: the default number of jobs.
int availableCores();

// Run work(i) for i below count on up to jobs threads (0: availableCores(), asked only when
// there is more than one item); the filter keeps no global state, so loads and saves of
// different files may run side by side. What the items report comes out in their order.
void forEach(size_t count, int jobs, const std::function<void(size_t)>& work);

} // namespace pcxtool
