// PNM read whole: the header parser and the readers of a file of one image or several, the
// whole file read into memory first.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/formats/pnm.h"
#include "host/formats/pnmparse.h"

namespace pcxhost {

// Everything before the samples; throws Failure.
PnmParser::Header PnmParser::header() {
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

Image PnmParser::parse() {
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
    const size_t sampleBytes = type != '5' && type != '6' && type != '7' ? 1 : maxval > 255 ? 2 : 1;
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
bool PnmParser::more() {
    while (at_ < bytes_.size() && std::isspace(bytes_[at_])) {
        ++at_;
    }
    return atImage();
}

bool PnmParser::atImage() const {
    return at_ < bytes_.size() && bytes_.size() - at_ >= 2 && bytes_[at_] == 'P' &&
           bytes_[at_ + 1] >= '1' && bytes_[at_ + 1] <= '7';
}

void PnmParser::fail(const std::string& why) const {
    throw unreadableImage(path_, "PNM", why);
}

void PnmParser::need(size_t count) const {
    if (at_ > bytes_.size() || bytes_.size() - at_ < count) {
        fail("the file ends early");
    }
}

void PnmParser::skipSpace() {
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

void PnmParser::skipLine() {
    while (at_ < bytes_.size() && bytes_[at_] != '\n') {
        ++at_;
    }
    ++at_;
}

std::string PnmParser::word() {
    skipSpace();
    std::string text;
    while (at_ < bytes_.size() && !std::isspace(bytes_[at_])) {
        text += static_cast<char>(bytes_[at_++]);
    }
    return text;
}

uint32_t PnmParser::number() {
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

void PnmParser::setSize(Image& image, uint32_t width, uint32_t height) const {
    if (const std::string problem = sidesProblem(width, height); !problem.empty()) {
        fail(problem);
    }
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
}

uint8_t PnmParser::scale(uint32_t value, uint32_t maxval) {
    return static_cast<uint8_t>((std::min(value, maxval) * 255u + maxval / 2) / maxval);
}

namespace {

// Every byte of a file. Throws Failure.
std::vector<uint8_t> wholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        throw cannotOpen(path);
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
            throw cannotRead(path, error);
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

namespace {

// The images of a stream of several, each parsed on from where the one before it ended.
class PnmImages : public ImageReader {
  public:
    explicit PnmImages(const std::string& path) : path_(path) {}

    int32_t count() override {
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        std::optional<PnmSamples> pnm;
        if (fd != -1) {
            try {
                pnm = pnmSamples(path_, fd);
            } catch (const Failure&) {
            }
            close(fd);
        }
        // One image, or one the reader says what is wrong with.
        if (!pnm || !anotherImage(path_, *pnm,
                                  pnm->samplesAt + uint64_t{pnm->fileLine} *
                                                       static_cast<uint64_t>(pnm->height))) {
            return 1;
        }
        PnmParser parser(path_, wholeFile(path_));
        int32_t count = 0;
        do {
            parser.parse();
            ++count;
        } while (parser.more());
        return count;
    }

    // Only a file of one image streams: a stream of several is read whole, each a page.
    std::optional<SourceLayout> stream() override {
        return next_ == 0 ? streamPnm(path_) : std::nullopt;
    }

    Image next() override {
        if (!parser_) {
            parser_.emplace(path_, wholeFile(path_));
        }
        for (;;) {
            if (parsed_ > 0 && !parser_->more()) {
                throw unreadableImage(path_, "PNM", "the file changed while it was read");
            }
            Image image = parser_->parse();
            ++parsed_;
            if (parsed_ > next_) {
                ++next_;
                return image;
            }
        }
    }

    void skip() noexcept override { ++next_; }

  private:
    std::string path_;
    std::optional<PnmParser> parser_; // the whole file, from the first image taken whole
    int32_t parsed_ = 0;              // images parser_ has gone past
    int32_t next_ = 0;
};

} // namespace

std::unique_ptr<ImageReader> openPnmImages(const std::string& path) {
    return std::make_unique<PnmImages>(path);
}

} // namespace pcxhost
