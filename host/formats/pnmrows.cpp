// PNM rows streamed to the saver at any depth and maxval: the layout a file's header gives,
// and its rows read a window at a time (raw types) or parsed in order (plain types).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "host/client/failure.h"
#include "host/formats/pnm.h"
#include "host/formats/pnmparse.h"

namespace pcxhost {

// The header of the file open as fd, when it lies wholly in the first block, so that it says
// what the whole file says; throws Failure for a header that does not read.
std::optional<PnmSamples> pnmSamples(const std::string& path, int fd) {
    std::vector<uint8_t> head(4096);
    const ssize_t got = pread(fd, head.data(), head.size(), 0);
    if (got < 2) {
        return std::nullopt;
    }
    head.resize(static_cast<size_t>(got));
    PnmParser parser(path, head);
    const auto header = parser.header();
    if (header.samplesAt >= head.size()) {
        return std::nullopt;
    }
    PnmSamples pnm;
    pnm.type = header.type;
    pnm.maxval = header.maxval;
    pnm.depth = header.depth;
    pnm.bwTuple = header.type == '7' && header.tupleType.rfind("BLACKANDWHITE", 0) == 0;
    pnm.samplesAt = header.samplesAt;
    pnm.width = header.image.width;
    pnm.height = header.image.height;
    const size_t width = static_cast<size_t>(pnm.width);
    pnm.fileLine = pnm.type == '4'
                       ? (width + 7) / 8
                       : width * static_cast<size_t>(pnm.depth) * (pnm.maxval > 255 ? 2 : 1);
    return pnm;
}

namespace {

// A PNM's rows as a SourceLayout holds them: raw rows read by offset a window at a time, plain
// ones parsed in order, samples scaled to 8 bits and an opaque alpha channel dropped.
class PnmRows : public ImageSource {
  public:
    explicit PnmRows(SourceLayout layout) : ImageSource(std::move(layout)) {
        fd_ = open(layout_.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ == -1) {
            throw cannotOpen(layout_.path);
        }
        try {
            const auto samples = pnmSamples(layout_.path, fd_);
            if (!samples || samples->width != layout_.width || samples->height != layout_.height ||
                samples->bits() != layout_.bits) {
                fail("the file changed while it was read");
            }
            pnm_ = *samples;
        } catch (...) {
            close(fd_);
            throw;
        }
        if (pnm_.plain()) {
            in_ = fdopen(fd_, "rb");
            if (in_ == nullptr || std::fseek(in_, static_cast<long>(pnm_.samplesAt), SEEK_SET)) {
                const int error = errno;
                in_ != nullptr ? (void)std::fclose(in_) : (void)close(fd_);
                throw cannotRead(layout_.path, error);
            }
            fd_ = -1;
        } else {
            // A block of rows that stays in the cache while it is used, left unfilled: pread
            // writes every byte a row gives out.
            const size_t rows = std::max<size_t>(1, (size_t{256} << 10) / pnm_.fileLine);
            windowBytes_ = std::min(rows, static_cast<size_t>(pnm_.height)) * pnm_.fileLine;
            window_ = std::make_unique_for_overwrite<uint8_t[]>(windowBytes_);
        }
        if (!pnm_.asStored()) {
            samples_.resize(static_cast<size_t>(pnm_.width) * static_cast<size_t>(pnm_.depth));
            line_.resize(layout_.lineBytes);
            scale_.resize(size_t{pnm_.maxval} + 1);
            for (uint32_t value = 0; value <= pnm_.maxval; ++value) {
                scale_[value] =
                    static_cast<uint8_t>((value * 255u + pnm_.maxval / 2) / pnm_.maxval);
            }
        }
    }
    ~PnmRows() override {
        if (in_ != nullptr) {
            std::fclose(in_);
        }
        if (fd_ != -1) {
            close(fd_);
        }
    }

    const uint8_t* row(int32_t y) override {
        if (pnm_.plain()) {
            if (y != next_) {
                fail("the saver asked for rows out of order");
            }
            ++next_;
            plainRow();
        } else {
            const uint8_t* stored = rawRow(y);
            if (pnm_.asStored()) {
                return stored;
            }
            unpack(stored);
        }
        if (pnm_.type == '1') {
            return line_.data(); // plainRow packed the bits already
        }
        const size_t channels = pnm_.depth >= 3 ? 3 : 1;
        const size_t depth = static_cast<size_t>(pnm_.depth);
        uint8_t* out = line_.data();
        for (size_t x = 0; x < static_cast<size_t>(pnm_.width); ++x) {
            const uint16_t* pixel = samples_.data() + x * depth;
            for (size_t c = 0; c < channels; ++c) {
                out[x * channels + c] = scale_[pixel[c]];
            }
            if (depth != channels && pixel[channels] != pnm_.maxval) {
                transparent_ = true;
            }
        }
        return out;
    }

    // Whether a row read so far had a pixel that is not wholly opaque.
    bool sawTransparency() const { return transparent_; }

  private:
    [[noreturn]] void fail(const std::string& why) const {
        throw unreadableImage(layout_.path, "PNM", why);
    }

    const uint8_t* rawRow(int32_t y) {
        const size_t line = pnm_.fileLine;
        if (y < first_ || y >= first_ + count_) {
            const size_t perWindow = windowBytes_ / line;
            first_ = y;
            count_ = static_cast<int32_t>(
                std::min<size_t>(perWindow, static_cast<size_t>(pnm_.height - y)));
            const size_t bytes = static_cast<size_t>(count_) * line;
            const uint64_t at = pnm_.samplesAt + uint64_t{line} * static_cast<uint64_t>(y);
            size_t done = 0;
            while (done < bytes) {
                const ssize_t got =
                    pread(fd_, window_.get() + done, bytes - done, static_cast<off_t>(at + done));
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    count_ = 0;
                    if (got == 0) {
                        fail("the file ends early");
                    }
                    throw cannotRead(layout_.path);
                }
                done += static_cast<size_t>(got);
            }
        }
        return window_.get() + static_cast<size_t>(y - first_) * line;
    }

    // A raw row's samples, checked against maxval.
    void unpack(const uint8_t* stored) {
        const bool wide = pnm_.maxval > 255;
        for (size_t i = 0; i < samples_.size(); ++i) {
            const uint32_t value =
                wide ? uint32_t{stored[2 * i]} << 8 | stored[2 * i + 1] : stored[i];
            if (value > pnm_.maxval) {
                fail("a sample is above maxval");
            }
            samples_[i] = static_cast<uint16_t>(value);
        }
    }

    int skipSpace() {
        int c = getc_unlocked(in_);
        while (c != EOF) {
            if (c == '#') {
                while (c != EOF && c != '\n') {
                    c = getc_unlocked(in_);
                }
            } else if (!std::isspace(c)) {
                break;
            }
            c = getc_unlocked(in_);
        }
        return c;
    }

    // A plain row: P1 packed straight into the line, P2 and P3 into samples (above maxval is
    // taken as maxval, as when the file is read whole).
    void plainRow() {
        if (pnm_.type == '1') {
            std::fill(line_.begin(), line_.end(), 0);
            for (int32_t x = 0; x < pnm_.width; ++x) {
                const int c = skipSpace();
                if (c == EOF) {
                    fail("the file ends early");
                }
                if (c == '1') {
                    line_[static_cast<size_t>(x) / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                }
            }
            return;
        }
        for (uint16_t& sample : samples_) {
            int c = skipSpace();
            uint64_t value = 0;
            size_t digits = 0;
            for (; c != EOF && std::isdigit(c); c = getc_unlocked(in_), ++digits) {
                value = value * 10 + static_cast<uint64_t>(c - '0');
                if (value > 0xFFFFFFFFu) {
                    fail("a number is too large");
                }
            }
            if (digits == 0) {
                fail("a number is missing");
            }
            if (c != EOF) {
                ungetc(c, in_);
            }
            sample = static_cast<uint16_t>(std::min<uint64_t>(value, pnm_.maxval));
        }
    }

    PnmSamples pnm_;
    int fd_ = -1;
    std::FILE* in_ = nullptr;           // plain types, read in order
    int32_t next_ = 0;                  // plain types: the row to read next
    std::unique_ptr<uint8_t[]> window_; // raw types: rows first_ to first_ + count_ - 1
    size_t windowBytes_ = 0;
    int32_t first_ = 0;
    int32_t count_ = 0;
    std::vector<uint16_t> samples_; // one row's samples, unscaled
    std::vector<uint8_t> scale_;    // each sample value to 8 bits
    std::vector<uint8_t> line_;     // the row as the layout holds it
    bool transparent_ = false;
};

std::unique_ptr<ImageSource> openRows(const SourceLayout& layout) {
    return std::make_unique<PnmRows>(layout);
}

} // namespace

// Whether another image follows the first in the file, as in a stream of several: behind a raw
// image's samples (which end at rawEnd), or anywhere among a plain image's numbers, which hold
// no P outside their comments.
bool anotherImage(const std::string& path, const PnmSamples& pnm, uint64_t rawEnd) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    std::vector<uint8_t> block(pnm.plain() ? size_t{1} << 16 : 64);
    uint64_t at = pnm.plain() ? pnm.samplesAt : rawEnd;
    bool found = false, comment = false;
    for (;;) {
        const ssize_t got = pread(fd, block.data(), block.size(), static_cast<off_t>(at));
        if (got <= 0) {
            break;
        }
        if (!pnm.plain()) {
            block.resize(static_cast<size_t>(got));
            found = PnmParser(path, block).more();
            break;
        }
        for (ssize_t i = 0; i < got && !found; ++i) {
            const uint8_t byte = block[static_cast<size_t>(i)];
            comment = byte == '#' || (comment && byte != '\n' && byte != '\r');
            found = !comment && byte == 'P';
        }
        if (found) {
            break;
        }
        at += static_cast<uint64_t>(got);
    }
    close(fd);
    return found;
}

namespace {

// The layout of a PNM file of any type whose header lies in its first block and, for raw
// types, that holds all its rows. Grey rows are read through once to see whether they hold
// only black and white, and those with alpha whether it is opaque throughout (transparent
// pixels need the background blended in, which the whole image does).
std::optional<SourceLayout> pnmLayout(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<PnmSamples> pnm;
    try {
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            pnm = pnmSamples(path, fd);
        }
    } catch (const Failure&) {
    }
    close(fd);
    if (!pnm) {
        return std::nullopt;
    }
    const uint64_t need =
        pnm->samplesAt + uint64_t{pnm->fileLine} * static_cast<uint64_t>(pnm->height);
    if (!pnm->plain() && static_cast<uint64_t>(info.st_size) < need) {
        return std::nullopt;
    }
    if (anotherImage(path, *pnm, need)) {
        return std::nullopt; // a stream of several images is read whole, each a page
    }
    SourceLayout layout;
    layout.path = path;
    layout.bits = pnm->bits();
    layout.open = openRows;
    layout.width = pnm->width;
    layout.height = pnm->height;
    layout.samplesAt = pnm->samplesAt;
    const size_t width = static_cast<size_t>(pnm->width);
    layout.lineBytes = layout.bits == 1 ? (width + 7) / 8 : layout.bits == 8 ? width : 3 * width;
    if (layout.bits == 8 || pnm->depth % 2 == 0 || pnm->plain()) {
        try {
            PnmRows rows(layout);
            bool blackAndWhite = layout.bits == 8;
            GreyRuns runs;
            for (int32_t y = 0; y < layout.height; ++y) {
                const uint8_t* row = rows.row(y);
                for (size_t x = 0; blackAndWhite && x < width; ++x) {
                    blackAndWhite = row[x] == 0 || row[x] == 255;
                }
                if (layout.bits == 8) {
                    runs.add(row, width);
                }
            }
            if (rows.sawTransparency()) {
                return std::nullopt;
            }
            layout.blackAndWhite = blackAndWhite;
            if (layout.bits == 8) {
                layout.greyRuns = runs;
            }
        } catch (const Failure&) {
            return std::nullopt; // read whole, it says what is wrong
        }
    }
    if (pnm->bwTuple && !layout.blackAndWhite) {
        return std::nullopt; // the whole image makes 1 bit of other levels
    }
    return layout;
}

} // namespace

std::optional<SourceLayout> streamPnm(const std::string& path) {
    return pnmLayout(path);
}

} // namespace pcxhost
