// Rows read ahead on a second thread come out as the source gives them, and a source's failure
// reaches the caller at the row that failed, not before.
#include "host/client/readahead.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace {

using pcxhost::ImageSource;
using pcxhost::SourceLayout;

// Row y is filled with y's low byte and its index in the row; row failAt throws.
class CountingSource : public ImageSource {
  public:
    CountingSource(int32_t height, size_t lineBytes, int32_t failAt)
        : ImageSource(layoutOf(height, lineBytes)), failAt_(failAt), row_(lineBytes) {}
    const uint8_t* row(int32_t y) override {
        if (y == failAt_) {
            throw std::runtime_error("row " + std::to_string(y) + " is damaged");
        }
        for (size_t x = 0; x < row_.size(); ++x) {
            row_[x] = static_cast<uint8_t>(y + x);
        }
        return row_.data();
    }

  private:
    static SourceLayout layoutOf(int32_t height, size_t lineBytes) {
        SourceLayout layout;
        layout.bits = 8;
        layout.width = static_cast<int32_t>(lineBytes);
        layout.height = height;
        layout.lineBytes = lineBytes;
        return layout;
    }
    int32_t failAt_;
    std::vector<uint8_t> row_;
};

bool rowHolds(const uint8_t* row, int32_t y, size_t bytes) {
    for (size_t x = 0; x < bytes; ++x) {
        if (row[x] != static_cast<uint8_t>(y + x)) {
            return false;
        }
    }
    return true;
}

TEST(ReadAhead, RowsComeOutInOrderThroughARingSmallerThanThePage) {
    // Lines of 300 KiB: a ring of four, so every slot is filled many times over.
    for (size_t bytes : {size_t{1}, size_t{7}, size_t{300} << 10}) {
        auto rows = pcxhost::readAhead(std::make_unique<CountingSource>(61, bytes, -1));
        for (int32_t y = 0; y < 61; ++y) {
            ASSERT_TRUE(rowHolds(rows->row(y), y, bytes)) << "row " << y << " of " << bytes;
            // Asked again before the next: the same row.
            ASSERT_TRUE(rowHolds(rows->row(y), y, bytes)) << "row " << y << " again";
        }
    }
}

TEST(ReadAhead, AFailureIsThrownAtItsRowAndRowsBeforeItStayWhole) {
    auto rows = pcxhost::readAhead(std::make_unique<CountingSource>(40, size_t{300} << 10, 25));
    for (int32_t y = 0; y < 25; ++y) {
        ASSERT_TRUE(rowHolds(rows->row(y), y, size_t{300} << 10)) << "row " << y;
    }
    EXPECT_THROW(
        {
            try {
                rows->row(25);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "row 25 is damaged");
                throw;
            }
        },
        std::runtime_error);
}

TEST(ReadAhead, LeftEarlyTheReaderStops) {
    // Destroyed with most rows unread and the ring full: the reader must not hang or outlive it.
    for (int i = 0; i < 20; ++i) {
        auto rows = pcxhost::readAhead(std::make_unique<CountingSource>(5000, 4096, -1));
        ASSERT_TRUE(rowHolds(rows->row(0), 0, 4096));
        ASSERT_TRUE(rowHolds(rows->row(3), 3, 4096));
    }
}

} // namespace
