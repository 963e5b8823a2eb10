// The job runner: work spread over threads, the progress line, and failures reported on stderr.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "host/client/failure.h"

namespace pcxtool {

// Held by whoever writes to stderr, stdout or the progress line.
std::mutex& outputLock();

// One line on stderr, "pcxtool: 3/10 decode", when stderr is a terminal and there is more
// than one item.
class Progress {
  public:
    Progress(size_t total, std::string label);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void step();

  private:
    size_t total_;
    std::string label_;
    bool shown_;
    std::atomic<size_t> done_{0};
};

// The failure's message on stderr, over a progress line if one is showing.
void report(const pcxhost::Failure& failure);

// The same as a warning: "pcxtool: warning: FILE: page N: ...".
void warn(const pcxhost::Failure& failure);

// Run work(i) for i below count on up to jobs threads; the filter keeps no global state, so
// loads and saves of different files may run side by side.
void forEach(size_t count, int jobs, const std::function<void(size_t)>& work);

} // namespace pcxtool
