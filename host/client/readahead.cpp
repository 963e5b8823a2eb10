// readAhead: an image source's rows read on a second thread into a ring of about a MiB, ahead of
// the caller, who takes them in order while it codes the ones before.
#include "host/client/readahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pcxhost {

namespace {

// About a MiB of rows in flight: enough to ride out the saver's bursts of writing, and little
// beside the page.
constexpr size_t RING_BYTES = size_t{1} << 20;

class ReadAhead : public ImageSource {
  public:
    // Takes rows only once its thread runs; rows stays the caller's when this throws.
    explicit ReadAhead(std::unique_ptr<ImageSource>& rows)
        : ImageSource(rows->layout()),
          slots_(std::clamp<size_t>(RING_BYTES / std::max<size_t>(layout_.lineBytes, 1), 4, 1024)),
          ring_(slots_ * layout_.lineBytes) {
        rows_ = std::move(rows);
        try {
            thread_ = std::thread([this] { work(); });
        } catch (...) {
            rows = std::move(rows_);
            throw;
        }
    }

    ~ReadAhead() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        space_.notify_one();
        thread_.join();
    }

    const uint8_t* row(int32_t y) override {
        std::unique_lock lock(mutex_);
        if (y < taken_ || y >= layout_.height) {
            throw std::logic_error("rows read ahead are asked for in order");
        }
        if (y > taken_) {
            // Rows before y are done with: their slots may be filled again.
            taken_ = y;
            // The reader waits to fill row readerAt_; wake it once half the ring is free.
            if (readerWaits_ && readerAt_ - y <= static_cast<int32_t>(slots_ / 2)) {
                space_.notify_one();
            }
        }
        if (ready_ <= y && !failed_) {
            // Each side waits for half a ring, and wakes the other only when it waits: a
            // wake-up a row costs system calls that eat what the second thread saves.
            wanted_ = std::min(y + static_cast<int32_t>(slots_ / 2), layout_.height);
            callerWaits_ = true;
            rowReady_.wait(lock, [&] { return ready_ > y || failed_; });
            callerWaits_ = false;
        }
        if (ready_ <= y) {
            std::rethrow_exception(error_);
        }
        return ring_.data() + static_cast<size_t>(y) % slots_ * layout_.lineBytes;
    }

  private:
    void work() {
        for (int32_t y = 0; y < layout_.height; ++y) {
            {
                std::unique_lock lock(mutex_);
                ready_ = y;
                if (callerWaits_ && ready_ >= wanted_) {
                    rowReady_.notify_one();
                }
                // Row y takes the slot of row y - slots, which the caller must be past.
                const auto room = [&] {
                    return stop_ || y - taken_ < static_cast<int32_t>(slots_);
                };
                if (!room()) {
                    readerAt_ = y;
                    readerWaits_ = true;
                    space_.wait(lock, room);
                    readerWaits_ = false;
                }
                if (stop_) {
                    return;
                }
            }
            try {
                const uint8_t* in = rows_->row(y);
                std::memcpy(ring_.data() + static_cast<size_t>(y) % slots_ * layout_.lineBytes, in,
                            layout_.lineBytes);
            } catch (...) {
                std::lock_guard lock(mutex_);
                error_ = std::current_exception();
                failed_ = true;
                rowReady_.notify_one();
                return;
            }
        }
        std::lock_guard lock(mutex_);
        ready_ = layout_.height;
        rowReady_.notify_one();
    }

    std::unique_ptr<ImageSource> rows_;
    const size_t slots_;
    std::vector<uint8_t> ring_;
    std::mutex mutex_;
    std::condition_variable rowReady_; // the caller waits for a row
    std::condition_variable space_;    // the reader waits for a slot
    int32_t ready_ = 0; // rows 0 .. ready_ - 1 are in the ring (the last slots_ of them)
    int32_t taken_ = 0; // the row the caller asked for last
    bool callerWaits_ = false;
    int32_t wanted_ = 0;   // the caller waits for rows up to this one
    int32_t readerAt_ = 0; // the reader waits to fill this row's slot
    bool readerWaits_ = false;
    bool stop_ = false;
    bool failed_ = false; // rows from ready_ on are not to be had
    std::exception_ptr error_;
    std::thread thread_;
};

bool severalCores() {
    cpu_set_t cores;
    return sched_getaffinity(0, sizeof cores, &cores) != 0 || CPU_COUNT(&cores) > 1;
}

} // namespace

std::unique_ptr<ImageSource> readAhead(std::unique_ptr<ImageSource> rows) {
    if (!severalCores() || rows->layout().height < 2) {
        return rows;
    }
    try {
        return std::make_unique<ReadAhead>(rows);
    } catch (const std::exception&) {
        // No thread or no ring to be had: the rows are read in the caller's thread.
    }
    return rows;
}

} // namespace pcxhost
