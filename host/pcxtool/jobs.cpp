// The job runner: the thread pool, the progress line and failure reports.
#include "host/pcxtool/jobs.h"

#include <algorithm>
#include <cstdio>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/pcxtool/streams.h"

namespace pcxtool {

// A local static is built on first use, and by one thread only. The mutex is not recursive:
// whoever holds it must not call report(), warn(), step() or rows().
std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

// At most one of the two displays is on: the item count for a total above 1, the rows for exactly
// 1, neither for 0 or when stderr is not a terminal.
Progress::Progress(size_t total, std::string label)
    : total_(total), label_(std::move(label)), shown_(total > 1 && isatty(STDERR_FILENO)),
      rowsShown_(total == 1 && isatty(STDERR_FILENO)) {}

Progress::~Progress() {
    // The row display is erased only if it was drawn, which lastPercent_ at 0 or more shows.
    if (shown_ || (rowsShown_ && lastPercent_ >= 0)) {
        std::lock_guard lock(outputLock());
        std::fprintf(stderr, "\r\033[K");
    }
}

void Progress::step() {
    const size_t done = ++done_;
    if (shown_) {
        std::lock_guard lock(outputLock());
        std::fprintf(stderr, "\r\033[Kpcxtool: %s %zu/%zu", label_.c_str(), done, total_);
    }
}

void Progress::rows(int32_t done, int32_t total) {
    if (!rowsShown_ || total <= 0) {
        return;
    }
    // Widened before multiplying, since a row count above about 21 million times 100 overflows 32
    // bits. Of 14000 rows, 4200 gives 30, and the line is next redrawn at row 4340, for 31.
    const int64_t percent = int64_t{done} * 100 / total;
    if (percent == lastPercent_) {
        return;
    }
    lastPercent_ = percent;
    std::lock_guard lock(outputLock());
    std::fprintf(stderr, "\r\033[Kpcxtool: %s %d/%d rows", label_.c_str(), done, total);
}

namespace {

// The lines of the item a thread of forEach is working on, held until every item before it
// has reported, so messages come in the order of the items whatever the number of threads.
thread_local std::vector<std::string>* heldLines = nullptr;

// Needs outputLock() held by the caller. On a terminal it first erases the progress line, so the
// message does not run into it.
void print(const std::string& line) {
    static const bool terminal = isatty(STDERR_FILENO);
    std::fprintf(stderr, "%s%s\n", terminal ? "\r\033[K" : "", line.c_str());
}

// On a pool thread the line is stored for forEach to print; elsewhere heldLines is null and it
// goes out at once.
void say(const std::string& line) {
    std::lock_guard lock(outputLock());
    if (heldLines != nullptr) {
        heldLines->push_back(line);
        return;
    }
    print(line);
}

// The failure under the name the user gave (stdin for "-").
pcxhost::Failure shown(const pcxhost::Failure& failure) {
    pcxhost::Failure named = failure;
    named.file = shownName(failure.file);
    return named;
}

} // namespace

void report(const pcxhost::Failure& failure) {
    say(shown(failure).message());
}

void warn(const pcxhost::Failure& failure) {
    say(shown(failure).message("pcxtool: warning"));
}

int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        // An empty or huge set still gives a count a pool can use.
        return std::clamp(CPU_COUNT(&set), 1, 256);
    }
    // Reached when the affinity call fails. hardware_concurrency() may return 0 for unknown, which
    // becomes 1.
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 256);
}

// On a pool thread an exception leaving work ends the program through std::terminate, so work has
// to catch its own.
void forEach(size_t count, int jobs, const std::function<void(size_t)>& work) {
    if (jobs <= 0) {
        jobs = count > 1 ? availableCores() : 1;
    }
    // Never more threads than items: 3 items with 8 jobs start 3. One thread or none means the
    // work runs on the caller's own thread.
    const size_t threads = std::min<size_t>(count, static_cast<size_t>(jobs));
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) {
            work(i);
        }
        return;
    }
    std::atomic<size_t> next{0};
    // Sized in full up front, so the pointer each thread keeps to its element stays valid.
    std::vector<std::vector<std::string>> lines(count);
    std::vector<char> finished(count, 0);
    size_t printed = 0; // items whose lines are out, under outputLock
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) {
                heldLines = &lines[i];
                work(i);
                heldLines = nullptr;
                std::lock_guard lock(outputLock());
                finished[i] = 1;
                // Prints the unbroken run of finished items. If item 1 ends before item 0, nothing
                // is printed yet; when item 0 ends, both go out and printed becomes 2.
                for (; printed < count && finished[printed] != 0; ++printed) {
                    for (const std::string& line : lines[printed]) {
                        print(line);
                    }
                    lines[printed].clear();
                }
            }
        });
    }
    // The threads use the locals above by reference, so all must end before this returns.
    for (auto& thread : pool) {
        thread.join();
    }
}

} // namespace pcxtool
