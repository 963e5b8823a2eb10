// PNM (PBM, PGM, PPM and PAM, plain and raw): read whole, or a row at a time to the saver at
// any depth and maxval, and pages written a row at a time in large blocks.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/formats/formats.h"

namespace pcxhost {

namespace {

// Room after a row for a table entry's store that reaches past the row's last pixel.
constexpr size_t ROW_SLACK = 16;

// PNM: P1-P6 and P7 (PAM), plain and raw, maxval up to 65535 scaled to 8 bits.
class PnmParser {
  public:
    PnmParser(std::string path, std::vector<uint8_t> bytes)
        : path_(std::move(path)), bytes_(std::move(bytes)) {}

    struct Header {
        char type = 0;
        Image image; // size only
        uint32_t maxval = 1;
        int depth = 0;
        std::string tupleType;
        size_t samplesAt = 0; // where the samples start
    };

    // Everything before the samples; throws Failure.
    Header header() {
        if (!atImage()) {
            fail("not a PNM image");
        }
        const char type = static_cast<char>(bytes_[at_ + 1]);
        at_ += 2;
        Image image;
        uint32_t maxval = 1;
        int depth = 0;
        std::string tupleType;
        if (type == '7') {
            uint32_t width = 0, height = 0;
            for (;;) {
                std::string key = word();
                if (key == "ENDHDR") {
                    break;
                } else if (key == "WIDTH") {
                    width = number();
                } else if (key == "HEIGHT") {
                    height = number();
                } else if (key == "DEPTH") {
                    depth = static_cast<int>(number());
                } else if (key == "MAXVAL") {
                    maxval = number();
                } else if (key == "TUPLTYPE") {
                    tupleType = word();
                } else if (key.empty()) {
                    fail("PAM header ends without ENDHDR");
                }
            }
            skipLine();
            setSize(image, width, height);
            if (depth < 1 || depth > 4) {
                fail("PAM depth " + std::to_string(depth) + " is not 1 to 4");
            }
        } else {
            const uint32_t width = number();
            const uint32_t height = number();
            setSize(image, width, height);
            if (type != '1' && type != '4') {
                maxval = number();
            }
            depth = (type == '3' || type == '6') ? 3 : 1;
            if (type >= '4') {
                ++at_; // the single whitespace byte before raw samples
            }
        }
        if (maxval < 1 || maxval > 65535) {
            fail("maxval " + std::to_string(maxval) + " out of range");
        }
        return {type, image, maxval, depth, tupleType, at_};
    }

    Image parse() {
        Header head = header();
        const char type = head.type;
        Image image = std::move(head.image);
        const uint32_t maxval = head.maxval;
        const int depth = head.depth;
        const std::string& tupleType = head.tupleType;
        const size_t count = static_cast<size_t>(image.width) * image.height;
        const size_t lineBytes = (static_cast<size_t>(image.width) + 7) / 8;
        // Every sample takes at least one byte of the file (raw P4: a bit), so a header that
        // claims more than the file holds is refused before its samples are allocated.
        const size_t sampleBytes = type != '5' && type != '6' && type != '7' ? 1
                                   : maxval > 255                            ? 2
                                                                             : 1;
        need(type == '4' ? lineBytes * image.height : count * depth * sampleBytes);
        std::vector<uint8_t> samples(count * depth);
        if (type == '4') {
            for (int32_t y = 0; y < image.height; ++y) {
                for (int32_t x = 0; x < image.width; ++x) {
                    const uint8_t byte = bytes_[at_ + y * lineBytes + x / 8];
                    samples[static_cast<size_t>(y) * image.width + x] =
                        (byte >> (7 - x % 8)) & 1 ? 0 : 255;
                }
            }
            at_ += lineBytes * image.height;
        } else if (type == '1') {
            for (size_t i = 0; i < count; ++i) {
                skipSpace();
                need(1);
                samples[i] = bytes_[at_++] == '1' ? 0 : 255;
            }
        } else if (type == '2' || type == '3') {
            for (size_t i = 0; i < samples.size(); ++i) {
                samples[i] = scale(number(), maxval);
            }
        } else if (maxval == 255) {
            // Samples as they are: each is its own 8-bit value.
            need(samples.size());
            std::memcpy(samples.data(), bytes_.data() + at_, samples.size());
            at_ += samples.size();
        } else {
            const size_t width = maxval > 255 ? 2 : 1;
            need(samples.size() * width);
            for (size_t i = 0; i < samples.size(); ++i) {
                uint32_t value = bytes_[at_ + i * width];
                if (width == 2) {
                    value = value << 8 | bytes_[at_ + i * width + 1];
                }
                if (value > maxval) {
                    fail("a sample is above maxval");
                }
                samples[i] = scale(value, maxval);
            }
            at_ += samples.size() * width;
        }
        if (type == '7' && tupleType.rfind("BLACKANDWHITE", 0) == 0) {
            // PAM black and white: 0 is black, 1 is white (the other way round from PBM).
            image.bilevel = true;
        }
        image.bilevel = image.bilevel || type == '1' || type == '4';
        image.kind = depth >= 3 ? Image::Kind::Rgb : Image::Kind::Grey;
        if (depth == 1 || depth == 3) {
            image.pixels = std::move(samples);
        } else {
            splitChannels(image, samples, depth);
        }
        return image;
    }

    // Whether another image follows, as in a stream of several; bytes after the last image
    // that do not begin one are ignored, as readers of single images do.
    bool more() {
        while (at_ < bytes_.size() && std::isspace(bytes_[at_])) {
            ++at_;
        }
        return atImage();
    }

  private:
    bool atImage() const {
        return at_ < bytes_.size() && bytes_.size() - at_ >= 2 && bytes_[at_] == 'P' &&
               bytes_[at_ + 1] >= '1' && bytes_[at_ + 1] <= '7';
    }
    [[noreturn]] void fail(const std::string& why) const {
        throw Failure(path_, 0, "not a readable PNM image: " + why);
    }
    void need(size_t count) const {
        if (at_ > bytes_.size() || bytes_.size() - at_ < count) {
            fail("the file ends early");
        }
    }
    void skipSpace() {
        while (at_ < bytes_.size()) {
            if (bytes_[at_] == '#') {
                skipLine();
            } else if (std::isspace(bytes_[at_])) {
                ++at_;
            } else {
                break;
            }
        }
    }
    void skipLine() {
        while (at_ < bytes_.size() && bytes_[at_] != '\n') {
            ++at_;
        }
        ++at_;
    }
    std::string word() {
        skipSpace();
        std::string text;
        while (at_ < bytes_.size() && !std::isspace(bytes_[at_])) {
            text += static_cast<char>(bytes_[at_++]);
        }
        return text;
    }
    uint32_t number() {
        skipSpace();
        uint64_t value = 0;
        size_t digits = 0;
        while (at_ < bytes_.size() && std::isdigit(bytes_[at_])) {
            value = value * 10 + (bytes_[at_++] - '0');
            if (value > 0xFFFFFFFFu) {
                fail("a number is too large");
            }
            ++digits;
        }
        if (digits == 0) {
            fail("a number is missing");
        }
        return static_cast<uint32_t>(value);
    }
    void setSize(Image& image, uint32_t width, uint32_t height) const {
        if (width < 1 || height < 1 || width > MAX_SIDE || height > MAX_SIDE) {
            fail("size " + std::to_string(width) + " x " + std::to_string(height) +
                 " is not 1 to 32768 on each side");
        }
        image.width = static_cast<int32_t>(width);
        image.height = static_cast<int32_t>(height);
    }
    static uint8_t scale(uint32_t value, uint32_t maxval) {
        return static_cast<uint8_t>((std::min(value, maxval) * 255u + maxval / 2) / maxval);
    }

    std::string path_;
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

std::unique_ptr<ImageSource> openRows(const SourceLayout& layout);

// How a PNM file's samples are stored, from its header: what turns its rows into the rows a
// SourceLayout holds.
struct PnmSamples {
    char type = 0;
    uint32_t maxval = 1;
    int depth = 1;        // samples a pixel; 2 and 4 end in alpha
    bool bwTuple = false; // PAM BLACKANDWHITE: 1 bit to PCX by default, whatever its samples
    uint64_t samplesAt = 0;
    size_t fileLine = 0; // bytes of one stored row (raw types)
    int32_t width = 0;
    int32_t height = 0;

    bool plain() const { return type <= '3'; }
    bool bilevel() const { return type == '1' || type == '4'; }
    // 1: a bit a pixel, 1 is black; 8: grey; 24: red, green, blue.
    int32_t bits() const { return bilevel() ? 1 : depth >= 3 ? 24 : 8; }
    // The stored rows are already the layout's rows.
    bool asStored() const { return type == '4' || (!plain() && maxval == 255 && depth % 2 == 1); }
};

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

// A PNM's rows as a SourceLayout holds them: raw rows read by offset a window at a time, plain
// ones parsed in order, samples scaled to 8 bits and an opaque alpha channel dropped.
class PnmRows : public ImageSource {
  public:
    explicit PnmRows(SourceLayout layout) : ImageSource(std::move(layout)) {
        fd_ = open(layout_.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ == -1) {
            throw Failure(layout_.path, 0, std::string("cannot open: ") + std::strerror(errno));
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
                throw Failure(layout_.path, 0, std::string("cannot read: ") + std::strerror(error));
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
        throw Failure(layout_.path, 0, "not a readable PNM image: " + why);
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
                    throw Failure(layout_.path, 0,
                                  std::string("cannot read: ") + std::strerror(errno));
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

// A page written as PBM, PGM, PPM or PAM; holds one block of converted rows at most.
class PnmSink : public ImageSink {
  public:
    enum class Kind { Pbm, Pgm, Ppm, Pam, Natural };
    PnmSink(std::FILE* out, std::string name, Kind kind)
        : out_(out), kind_(kind), name_(std::move(name)) {}
    ~PnmSink() override {
        if (!ended_ && pendingUsed_ > 0) {
            // Rows that came before a failure reach the stream, as they did one by one.
            (void)put(pending_.get(), pendingUsed_);
        }
    }
    void begin(const PageLayout& layout) override;
    void row(const uint8_t* packed) override;
    void end() override;

  private:
    Rgb indexed(const uint8_t* packed, int32_t x) const; // below 24 bits
    void greyRow(const uint8_t* rgb, uint8_t* line) const;
    void rgbInkRow(const uint8_t* rgb, uint8_t* line) const;
    void inkRow(const uint8_t* packed, uint8_t* line) const;
    template <size_t Stride, size_t Store>
    void expandRow(const uint8_t* packed, uint8_t* line) const;
    void flush(); // throws Failure
    bool put(const uint8_t* bytes, size_t size) const;
    std::FILE* out_;
    Kind kind_;
    std::string name_;
    PageLayout layout_;
    size_t lineBytes_ = 0;
    // Below 24 bits, to PGM, PPM or PAM: the output bytes of the pixels in each packed byte.
    std::vector<uint8_t> expand_;
    size_t expandStride_ = 0;
    void (PnmSink::*expander_)(const uint8_t*, uint8_t*) const = nullptr; // for expandStride_
    // Below 24 bits, to PBM: the ink bits of the pixels in each packed byte, first pixel highest.
    std::vector<uint8_t> ink_;
    // Rows gathered for one large write.
    std::unique_ptr<uint8_t[]> pending_;
    size_t pendingSize_ = 0;
    size_t pendingUsed_ = 0;
    bool ended_ = false;
};

Rgb PnmSink::indexed(const uint8_t* packed, int32_t x) const {
    const int32_t bits = layout_.bits;
    const int32_t bit = x * bits;
    const uint32_t index = (packed[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
    return index < layout_.palette.size() ? layout_.palette[index] : Rgb{};
}

void PnmSink::begin(const PageLayout& layout) {
    layout_ = layout;
    if (kind_ == Kind::Natural) {
        // The smallest type that holds the page exactly: a bit a pixel for black and white,
        // a byte for grey palettes, three bytes otherwise.
        const auto grey = [](const Rgb& c) { return c.red == c.green && c.green == c.blue; };
        const std::vector<Rgb>& palette = layout.palette;
        const bool blackWhite = layout.bits == 1 && palette.size() == 2 &&
                                ((palette[0] == Rgb{} && palette[1] == Rgb{255, 255, 255}) ||
                                 (palette[1] == Rgb{} && palette[0] == Rgb{255, 255, 255}));
        kind_ = blackWhite                                                              ? Kind::Pbm
                : layout.bits <= 8 && std::all_of(palette.begin(), palette.end(), grey) ? Kind::Pgm
                                                                                        : Kind::Ppm;
    }
    const std::string size = std::to_string(layout.width) + " " + std::to_string(layout.height);
    std::string header;
    switch (kind_) {
    case Kind::Pbm:
        header = "P4\n" + size + "\n";
        lineBytes_ = (static_cast<size_t>(layout.width) + 7) / 8;
        break;
    case Kind::Pgm:
        header = "P5\n" + size + "\n255\n";
        lineBytes_ = static_cast<size_t>(layout.width);
        break;
    case Kind::Ppm:
        header = "P6\n" + size + "\n255\n";
        lineBytes_ = static_cast<size_t>(layout.width) * 3;
        break;
    case Kind::Natural:
    case Kind::Pam:
        header = "P7\nWIDTH " + std::to_string(layout.width) + "\nHEIGHT " +
                 std::to_string(layout.height) + "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
        lineBytes_ = static_cast<size_t>(layout.width) * 3;
        break;
    }
    ink_.clear();
    if (layout.bits <= 8 && kind_ == Kind::Pbm) {
        const int32_t perByte = 8 / layout.bits;
        ink_.assign(256, 0);
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const uint8_t packed = static_cast<uint8_t>(byte);
            for (int32_t x = 0; x < perByte; ++x) {
                if (luminance(indexed(&packed, x)) < 128) {
                    ink_[byte] |= static_cast<uint8_t>(1u << (perByte - 1 - x));
                }
            }
        }
    }
    if (layout.bits <= 8 && kind_ != Kind::Pbm) {
        // Every packed byte holds 8 / bits pixels; its entry is their output bytes in order.
        const int32_t bits = layout.bits;
        const int32_t perByte = 8 / bits;
        const size_t channels = kind_ == Kind::Pgm ? 1 : 3;
        expandStride_ = static_cast<size_t>(perByte) * channels;
        // Entries are stored a power of two apart (3 -> 4, 6 -> 8, 12 -> 16).
        size_t store = expandStride_;
        if (store != 24 && (store & (store - 1)) != 0) {
            store = std::bit_ceil(store);
        }
        expand_.assign(256 * store, 0);
        for (uint32_t byte = 0; byte < 256; ++byte) {
            uint8_t* entry = expand_.data() + byte * store;
            const uint8_t packed = static_cast<uint8_t>(byte);
            for (int32_t x = 0; x < perByte; ++x) {
                const Rgb colour = indexed(&packed, x);
                if (channels == 1) {
                    entry[x] = luminance(colour);
                } else {
                    entry[3 * x] = colour.red;
                    entry[3 * x + 1] = colour.green;
                    entry[3 * x + 2] = colour.blue;
                }
            }
        }
        // The copy for this stride, with the entries' store size fixed at compile time.
        using Expander = void (PnmSink::*)(const uint8_t*, uint8_t*) const;
        static constexpr std::pair<size_t, Expander> EXPANDERS[] = {
            {1, &PnmSink::expandRow<1, 1>},    {2, &PnmSink::expandRow<2, 2>},
            {3, &PnmSink::expandRow<3, 4>},    {4, &PnmSink::expandRow<4, 4>},
            {6, &PnmSink::expandRow<6, 8>},    {8, &PnmSink::expandRow<8, 8>},
            {12, &PnmSink::expandRow<12, 16>}, {24, &PnmSink::expandRow<24, 24>}};
        for (const auto& [stride, expander] : EXPANDERS) {
            if (stride == expandStride_) {
                expander_ = expander;
            }
        }
    }
    // Blocks of many rows a write call, the header in the first, so that a small page goes out
    // in one; left unfilled, and no larger than the page, so that a small page touches no more
    // memory than it needs.
    const size_t rows = lineBytes_ * static_cast<size_t>(layout.height);
    const size_t block =
        header.size() + std::max(lineBytes_, std::min(rows, size_t{64} << 10)) + ROW_SLACK;
    flush();
    if (pendingSize_ < block) {
        pending_ = std::make_unique_for_overwrite<uint8_t[]>(block);
        pendingSize_ = block;
    }
    std::memcpy(pending_.get(), header.data(), header.size());
    pendingUsed_ = header.size();
}

// 24-bit rows to PGM: each pixel's grey level.
void PnmSink::greyRow(const uint8_t* rgb, uint8_t* line) const {
    greyLevels(rgb, static_cast<size_t>(layout_.width), line);
}

// 24-bit rows to PBM: ink where the grey level is below 128, eight pixels a byte; the bits past
// the last pixel are cleared, as PBM wants.
void PnmSink::rgbInkRow(const uint8_t* rgb, uint8_t* line) const {
    constexpr uint64_t MIDDLE = uint64_t{128} << 32;
    const GreyShares& shares = GREY_SHARES;
    const size_t width = static_cast<size_t>(layout_.width);
    for (size_t x = 0; x < width; x += 8) {
        const size_t pixels = std::min<size_t>(8, width - x);
        uint32_t byte = 0;
        for (size_t k = 0; k < pixels; ++k, rgb += 3) {
            byte = byte << 1 | (shares.sum(rgb) < MIDDLE ? 1u : 0u);
        }
        line[x / 8] = static_cast<uint8_t>(byte << (8 - pixels));
    }
}

// Each packed byte's ink bits from the table, 8 / bits of them, in place; the bits past the last
// pixel are cleared, as PBM wants.
void PnmSink::inkRow(const uint8_t* packed, uint8_t* line) const {
    const size_t bits = static_cast<size_t>(layout_.bits);
    const size_t width = static_cast<size_t>(layout_.width);
    const size_t bytes = (width * bits + 7) / 8;
    const uint8_t* ink = ink_.data();
    if (bits == 1) {
        for (size_t i = 0; i < bytes; ++i) {
            line[i] = ink[packed[i]];
        }
    } else {
        const size_t perByte = 8 / bits;
        std::fill(line, line + lineBytes_, 0);
        for (size_t i = 0; i < bytes; ++i) {
            const size_t bit = i * perByte;
            line[bit / 8] |= static_cast<uint8_t>(ink[packed[i]] << (8 - perByte - bit % 8));
        }
    }
    const size_t spare = lineBytes_ * 8 - width;
    line[lineBytes_ - 1] &= static_cast<uint8_t>(0xFF << spare);
}

// Each packed byte's entry (Store bytes apart in the table) is copied whole; the few bytes past
// Stride land where the next pixels go, or in the slack after the row.
template <size_t Stride, size_t Store>
void PnmSink::expandRow(const uint8_t* packed, uint8_t* line) const {
    const size_t perByte = static_cast<size_t>(8 / layout_.bits);
    const size_t width = static_cast<size_t>(layout_.width);
    const size_t whole = width / perByte;
    const uint8_t* table = expand_.data();
    for (size_t i = 0; i < whole; ++i) {
        std::memcpy(line + i * Stride, table + packed[i] * Store, Store);
    }
    const size_t rest = width - whole * perByte;
    if (rest > 0) {
        std::memcpy(line + whole * Stride, table + packed[whole] * Store,
                    rest * (Stride / perByte));
    }
}

// Blocks go to the stream's file as they are: they are large already, and a stdio buffer would
// first ask what the file is (fstat, and isatty for stdout) and then split the block. A stream
// without a file takes them through stdio.
bool PnmSink::put(const uint8_t* bytes, size_t size) const {
    const int fd = fileno(out_);
    if (fd == -1) {
        return std::fwrite(bytes, 1, size, out_) == size;
    }
    return std::fflush(out_) == 0 && writeAll(fd, bytes, size);
}

void PnmSink::flush() {
    if (pendingUsed_ == 0) {
        return;
    }
    const size_t used = pendingUsed_;
    pendingUsed_ = 0;
    if (!put(pending_.get(), used)) {
        throw Failure(name_, 0, std::string("cannot write: ") + std::strerror(errno));
    }
}

void PnmSink::row(const uint8_t* packed) {
    if (pendingSize_ - pendingUsed_ < lineBytes_ + ROW_SLACK) {
        flush();
    }
    uint8_t* line = pending_.get() + pendingUsed_;
    pendingUsed_ += lineBytes_;
    if (!ink_.empty()) {
        inkRow(packed, line);
    } else if (layout_.bits <= 8) {
        (this->*expander_)(packed, line);
    } else if (kind_ == Kind::Pgm) {
        greyRow(packed, line);
    } else if (kind_ == Kind::Pbm) {
        rgbInkRow(packed, line);
    } else {
        // 24-bit rows arrive as red, green, blue: what PPM and PAM hold.
        std::memcpy(line, packed, lineBytes_);
    }
}

void PnmSink::end() {
    ended_ = true;
    flush();
    if (std::fflush(out_) != 0 || std::ferror(out_)) {
        throw Failure(name_, 0, std::string("cannot write: ") + std::strerror(errno));
    }
}

} // namespace

bool isPnmHead(const uint8_t* head, size_t bytes) {
    return bytes >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7';
}

namespace {

// Every byte of a file. Throws Failure.
std::vector<uint8_t> wholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        throw Failure(path, 0, std::string("cannot open: ") + std::strerror(errno));
    }
    // One read of the known size where there is one; a pipe grows the buffer as it comes.
    struct stat info {};
    std::vector<uint8_t> bytes(fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0
                                   ? static_cast<size_t>(info.st_size)
                                   : size_t{1} << 16);
    size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            bytes.resize(bytes.size() * 2);
        }
        const ssize_t now = read(fd, bytes.data() + got, bytes.size() - got);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now < 0) {
            const int error = errno;
            close(fd);
            throw Failure(path, 0, std::string("cannot read: ") + std::strerror(error));
        }
        if (now == 0) {
            break;
        }
        got += static_cast<size_t>(now);
    }
    close(fd);
    bytes.resize(got);
    return bytes;
}

} // namespace

Image readPnm(const std::string& path) {
    return PnmParser(path, wholeFile(path)).parse();
}

std::optional<ImageShape> shapePnm(const std::string& path) {
    std::vector<uint8_t> head(4096);
    head.resize(
        static_cast<size_t>(std::max<int64_t>(readHead(path, head.data(), head.size()), 0)));
    try {
        const auto header = PnmParser(path, std::move(head)).header();
        return ImageShape{header.image.width, header.image.height, header.depth >= 3};
    } catch (const Failure&) {
        return std::nullopt; // the reader says what is wrong
    }
}

int32_t pnmPages(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::optional<PnmSamples> pnm;
    if (fd != -1) {
        try {
            pnm = pnmSamples(path, fd);
        } catch (const Failure&) {
        }
        close(fd);
    }
    // One image, or one the reader says what is wrong with.
    if (!pnm || !anotherImage(path, *pnm,
                              pnm->samplesAt +
                                  uint64_t{pnm->fileLine} * static_cast<uint64_t>(pnm->height))) {
        return 1;
    }
    PnmParser parser(path, wholeFile(path));
    int32_t count = 0;
    do {
        parser.parse();
        ++count;
    } while (parser.more());
    return count;
}

Image readPnmPage(const std::string& path, int32_t index) {
    PnmParser parser(path, wholeFile(path));
    for (int32_t i = 0;; ++i) {
        Image image = parser.parse();
        if (i == index || !parser.more()) {
            return image;
        }
    }
}

std::optional<SourceLayout> streamPnm(const std::string& path) {
    return pnmLayout(path);
}

std::unique_ptr<ImageSink> pbmSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Pbm);
}

std::unique_ptr<ImageSink> pgmSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Pgm);
}

std::unique_ptr<ImageSink> ppmSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Ppm);
}

std::unique_ptr<ImageSink> pnmSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Natural);
}

std::unique_ptr<ImageSink> pamSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Pam);
}

} // namespace pcxhost
