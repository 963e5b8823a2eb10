// PNM (PBM, PGM, PPM and PAM, plain and raw): read whole, raw 8-bit rows streamed to the
// saver as stored, and pages written a row at a time in large blocks.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
        std::vector<uint8_t> samples(count * depth);
        if (type == '4') {
            const size_t lineBytes = (static_cast<size_t>(image.width) + 7) / 8;
            need(lineBytes * image.height);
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

// The layout of a raw PNM of 8-bit samples (P4, or P5 or P6 with maxval 255) that holds all its
// rows, from its header.
std::optional<SourceLayout> pnmLayout(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return std::nullopt;
    }
    struct stat info {};
    std::vector<uint8_t> head(4096);
    ssize_t got = -1;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        got = pread(fd, head.data(), head.size(), 0);
    }
    close(fd);
    if (got < 2) {
        return std::nullopt;
    }
    head.resize(static_cast<size_t>(got));
    try {
        PnmParser parser(path, head);
        const auto header = parser.header();
        const bool raw = header.type == '4' ||
                         ((header.type == '5' || header.type == '6') && header.maxval == 255);
        // The header must lie wholly inside what was read, so it says what the whole file says.
        if (!raw || header.samplesAt >= head.size()) {
            return std::nullopt;
        }
        SourceLayout pnm;
        pnm.path = path;
        pnm.bits = header.type == '4' ? 1 : header.type == '5' ? 8 : 24;
        pnm.open = openRows;
        pnm.width = header.image.width;
        pnm.height = header.image.height;
        pnm.samplesAt = header.samplesAt;
        const size_t width = static_cast<size_t>(pnm.width);
        pnm.lineBytes = header.type == '4'   ? (width + 7) / 8
                        : header.type == '5' ? width
                                             : 3 * width;
        const uint64_t need =
            pnm.samplesAt + uint64_t{pnm.lineBytes} * static_cast<uint64_t>(pnm.height);
        if (static_cast<uint64_t>(info.st_size) < need) {
            return std::nullopt;
        }
        if (static_cast<uint64_t>(info.st_size) > need) {
            // Another image behind this one: the stream is read whole, every image a page.
            std::vector<uint8_t> tail(64);
            const int again = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t more =
                again == -1 ? -1 : pread(again, tail.data(), tail.size(), static_cast<off_t>(need));
            if (again != -1) {
                close(again);
            }
            tail.resize(static_cast<size_t>(std::max<ssize_t>(more, 0)));
            if (PnmParser(path, tail).more()) {
                return std::nullopt;
            }
        }
        return pnm;
    } catch (const Failure&) {
        return std::nullopt;
    }
}

// A raw PNM's rows read by offset, a window of rows at a time.
class PnmRows : public ImageSource {
  public:
    explicit PnmRows(SourceLayout layout) : ImageSource(std::move(layout)) {
        fd_ = open(layout_.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ == -1) {
            throw Failure(layout_.path, 0, std::string("cannot open: ") + std::strerror(errno));
        }
        // A few MB of rows at a time: few reads, and far less than the image.
        const size_t rows =
            std::max<size_t>(1, (size_t{4} << 20) / std::max<size_t>(layout_.lineBytes, 1));
        window_.resize(std::min(rows, static_cast<size_t>(layout_.height)) * layout_.lineBytes);
    }
    ~PnmRows() override {
        if (fd_ != -1) {
            close(fd_);
        }
    }

    const uint8_t* row(int32_t y) override {
        if (y < first_ || y >= first_ + count_) {
            const size_t perWindow = window_.size() / layout_.lineBytes;
            first_ = y;
            count_ = static_cast<int32_t>(
                std::min<size_t>(perWindow, static_cast<size_t>(layout_.height - y)));
            const size_t bytes = static_cast<size_t>(count_) * layout_.lineBytes;
            const uint64_t at =
                layout_.samplesAt + uint64_t{layout_.lineBytes} * static_cast<uint64_t>(y);
            size_t done = 0;
            while (done < bytes) {
                const ssize_t got =
                    pread(fd_, window_.data() + done, bytes - done, static_cast<off_t>(at + done));
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    count_ = 0;
                    throw Failure(layout_.path, 0,
                                  got == 0
                                      ? std::string("not a readable PNM image: the file ends early")
                                      : std::string("cannot read: ") + std::strerror(errno));
                }
                done += static_cast<size_t>(got);
            }
        }
        return window_.data() + static_cast<size_t>(y - first_) * layout_.lineBytes;
    }

  private:
    int fd_ = -1;
    std::vector<uint8_t> window_; // rows first_ to first_ + count_ - 1
    int32_t first_ = 0;
    int32_t count_ = 0;
};

std::unique_ptr<ImageSource> openRows(const SourceLayout& layout) {
    return std::make_unique<PnmRows>(layout);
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
            (void)std::fwrite(pending_.data(), 1, pendingUsed_, out_);
        }
    }
    void begin(const PageLayout& layout) override;
    void row(const uint8_t* packed) override;
    void end() override;

  private:
    Rgb pixel(const uint8_t* packed, int32_t x) const;
    Rgb indexed(const uint8_t* packed, int32_t x) const; // below 24 bits
    void plainRow(const uint8_t* packed, uint8_t* line) const;
    template <size_t Stride, size_t Store>
    void expandRow(const uint8_t* packed, uint8_t* line) const;
    void flush(); // throws Failure
    std::FILE* out_;
    Kind kind_;
    std::string name_;
    PageLayout layout_;
    size_t lineBytes_ = 0;
    // Below 24 bits, to PGM, PPM or PAM: the output bytes of the pixels in each packed byte.
    std::vector<uint8_t> expand_;
    size_t expandStride_ = 0;
    void (PnmSink::*expander_)(const uint8_t*, uint8_t*) const = nullptr; // for expandStride_
    // Rows gathered for one large write.
    std::vector<uint8_t> pending_;
    size_t pendingUsed_ = 0;
    bool ended_ = false;
};

Rgb PnmSink::pixel(const uint8_t* packed, int32_t x) const {
    if (layout_.bits > 8) {
        return {packed[3 * x], packed[3 * x + 1], packed[3 * x + 2]};
    }
    return indexed(packed, x);
}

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
    switch (kind_) {
    case Kind::Pbm:
        std::fprintf(out_, "P4\n%s\n", size.c_str());
        lineBytes_ = (static_cast<size_t>(layout.width) + 7) / 8;
        break;
    case Kind::Pgm:
        std::fprintf(out_, "P5\n%s\n255\n", size.c_str());
        lineBytes_ = static_cast<size_t>(layout.width);
        break;
    case Kind::Ppm:
        std::fprintf(out_, "P6\n%s\n255\n", size.c_str());
        lineBytes_ = static_cast<size_t>(layout.width) * 3;
        break;
    case Kind::Natural:
    case Kind::Pam:
        std::fprintf(out_, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
                     layout.width, layout.height);
        lineBytes_ = static_cast<size_t>(layout.width) * 3;
        break;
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
    // Large blocks: one write call for many rows instead of one a row.
    pending_.assign(std::max<size_t>(lineBytes_, size_t{1} << 20) + ROW_SLACK, 0);
    pendingUsed_ = 0;
}

void PnmSink::plainRow(const uint8_t* packed, uint8_t* line) const {
    if (kind_ == Kind::Pbm) {
        std::fill(line, line + lineBytes_, 0);
    }
    for (int32_t x = 0; x < layout_.width; ++x) {
        const Rgb colour = pixel(packed, x);
        switch (kind_) {
        case Kind::Pbm:
            if (luminance(colour) < 128) {
                line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
            break;
        case Kind::Pgm:
            line[x] = luminance(colour);
            break;
        default:
            line[3 * x] = colour.red;
            line[3 * x + 1] = colour.green;
            line[3 * x + 2] = colour.blue;
            break;
        }
    }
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

void PnmSink::flush() {
    if (pendingUsed_ == 0) {
        return;
    }
    const size_t used = pendingUsed_;
    pendingUsed_ = 0;
    if (std::fwrite(pending_.data(), 1, used, out_) != used) {
        throw Failure(name_, 0, std::string("cannot write: ") + std::strerror(errno));
    }
}

void PnmSink::row(const uint8_t* packed) {
    if (pending_.size() - pendingUsed_ < lineBytes_ + ROW_SLACK) {
        flush();
    }
    uint8_t* line = pending_.data() + pendingUsed_;
    pendingUsed_ += lineBytes_;
    if (layout_.bits > 8 && kind_ != Kind::Pgm && kind_ != Kind::Pbm) {
        // 24-bit rows arrive as red, green, blue: what PPM and PAM hold.
        std::memcpy(line, packed, lineBytes_);
    } else if (!expand_.empty()) {
        (this->*expander_)(packed, line);
    } else {
        plainRow(packed, line);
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

Image readPnm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure(path, 0, std::string("cannot open: ") + std::strerror(errno));
    }
    std::vector<uint8_t> bytes;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    if (size > 0 && in) {
        // One read of the known size rather than a byte at a time.
        bytes.resize(static_cast<size_t>(size));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    } else {
        in.clear();
        in.seekg(0);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return PnmParser(path, std::move(bytes)).parse();
}

std::vector<Image> readPnmPages(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure(path, 0, std::string("cannot open: ") + std::strerror(errno));
    }
    PnmParser parser(path, std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                                std::istreambuf_iterator<char>()));
    std::vector<Image> pages;
    do {
        pages.push_back(parser.parse());
    } while (parser.more());
    return pages;
}

std::optional<SourceLayout> streamPnm(const std::string& path) {
    return pnmLayout(path);
}

std::unique_ptr<ImageSink> pbmSink(std::FILE* out, const std::string& name) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Pbm);
}

std::unique_ptr<ImageSink> pgmSink(std::FILE* out, const std::string& name) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Pgm);
}

std::unique_ptr<ImageSink> ppmSink(std::FILE* out, const std::string& name) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Ppm);
}

std::unique_ptr<ImageSink> pnmSink(std::FILE* out, const std::string& name) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Natural);
}

std::unique_ptr<ImageSink> pamSink(std::FILE* out, const std::string& name) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Pam);
}

} // namespace pcxhost
