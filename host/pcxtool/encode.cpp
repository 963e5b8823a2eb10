// pcxtool encode: the target checked, then every source read into pages before anything is
// written (edit.cpp writes them).
#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Common/Pcx/pcxheader.h"
#include "Common/pagetable.h"
#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/targets.h"
#include "host/formats/formats.h"
#include "host/pcxtool/commands.h"
#include "host/pcxtool/compact.h"
#include "host/pcxtool/encode.h"
#include "host/pcxtool/jobs.h"
#include "host/pcxtool/outputs.h"
#include "host/pcxtool/streams.h"

namespace pcxtool {

using namespace pcxhost;

Failure severalPagesIntoPcx(const std::string& output, size_t pages) {
    return refused(output, "a PCX file holds one page, not " + std::to_string(pages) +
                               "; name the output .dcx for a multi-page file");
}

Failure notWritten(const std::string& output) {
    return refused(output, "not written, since a source could not be read");
}

namespace {

using Mode = EncodeOptions::Mode;

bool isPcxFamily(const std::string& file) {
    // One read answers both: a PCX page's first byte, a DCX file's signature.
    uint8_t head[4] = {};
    const int64_t got = readHead(file, head, sizeof head);
    const uint32_t signature = uint32_t{head[0]} | uint32_t{head[1]} << 8 |
                               uint32_t{head[2]} << 16 | uint32_t{head[3]} << 24;
    return (got >= 1 && head[0] == pcx::PCX_MANUFACTURER) ||
           (got == int64_t{sizeof head} && signature == DCX_SIGNATURE);
}

// A stored page's header with the resolution --dpi asks for; nothing else changes.
void setResolution(std::vector<uint8_t>& bytes, const EncodeOptions& options,
                   const std::string& input, int32_t page) {
    if (bytes.size() < pcx::PCX_HEADER_BYTES) {
        throw damaged(input, "the page is shorter than its header", page);
    }
    pcx::PcxHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    header.hDpi = static_cast<int16_t>(options.xDpi > 0 ? options.xDpi : header.hDpi);
    header.vDpi = static_cast<int16_t>(options.yDpi > 0 ? options.yDpi : header.vDpi);
    std::memcpy(bytes.data(), &header, sizeof header);
}

// The target is checked before any source is read, so nothing is written for nothing.
void checkTarget(const std::vector<std::string>& inputs, const std::string& output,
                 const EncodeOptions& options) {
    refuseInputAsOutput(inputs, output);
    const Target target = findTarget(output);
    if (const std::string why = misnamedEncodeTarget(output); !why.empty()) {
        throw refused(output, why);
    }
    if (options.mode == Mode::Fresh && inputs.size() > 1 && endsWithPcx(output)) {
        throw severalPagesIntoPcx(output, inputs.size());
    }
    if (options.mode != Mode::Fresh && target.kind == Target::Kind::Stream) {
        throw refused(output, "is not a regular file, so no page can be added to it");
    }
}

} // namespace

std::string misnamedEncodeTarget(const std::string& output) {
    return findTarget(output).kind != Target::Kind::Stream && output != "-" &&
                   !endsWithPcx(output) && !endsWithDcx(output)
               ? "an encoded file is named .pcx or .dcx"
               : "";
}

bool EncodeSources::plan() {
    bool unreadable = false;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        try {
            planFile(i);
        } catch (const Failure& failure) {
            unreadable = true;
            report(failure);
        }
    }
    pages_.resize(sources_.size());
    return !unreadable;
}

void EncodeSources::planFile(size_t i) {
    if (!isPcxFamily(inputs_[i])) {
        const int32_t count = openImages(inputs_[i])->count();
        for (int32_t k = 0; k < count; ++k) {
            sources_.push_back({i, k, count > 1, false, k + 1 == count});
            stored_.emplace_back();
            described_.emplace_back();
        }
        return;
    }
    FileDescription file = describePages(inputs_[i], [](int32_t total) {
        std::vector<int32_t> all(static_cast<size_t>(total));
        std::iota(all.begin(), all.end(), 1);
        return all;
    });
    if (file.failure) {
        throw *file.failure;
    }
    const int32_t count = file.totalPages;
    std::vector<std::vector<uint8_t>> bytes;
    if (options_.bits == 0) {
        bytes = pageBytes(inputs_[i]);
    }
    for (int32_t k = 0; k < count; ++k) {
        sources_.push_back({i, k, false, true, k + 1 == count});
        described_.push_back(std::move(file.pages[static_cast<size_t>(k)]));
        StoredPage& page = stored_.emplace_back();
        if (options_.bits == 0) {
            page.bytes = std::move(bytes.at(static_cast<size_t>(k)));
            setResolution(page.bytes, options_, inputs_[i], k + 1);
            page.from = inputs_[i];
            page.fromPage = k + 1;
        }
    }
}

Failure EncodeSources::failureOf(size_t i, const std::exception& error) const {
    return Failure(inputs_[sources_[i].file], sources_[i].index + 1, error.what());
}

bool EncodeSources::read(int jobs) {
    std::vector<char> failed(sources_.size(), 0);
    Progress progress(sources_.size(), "encode");
    forEach(sources_.size(), jobs, [&](size_t i) {
        try {
            if (!sources_[i].several) {
                prepare(i);
            }
        } catch (const Failure& failure) {
            failed[i] = 1;
            report(failure);
        } catch (const std::exception& error) {
            failed[i] = 1;
            report(failureOf(i, error));
        }
        progress.step();
    });
    return std::find(failed.begin(), failed.end(), 1) == failed.end();
}

const PageSource& EncodeSources::page(size_t i) {
    if (sources_[i].several) {
        prepare(i);
    }
    return pages_[i];
}

const PageSource& EncodeSources::sourcePage(size_t i) {
    try {
        return page(i);
    } catch (const Failure& failure) {
        throw SourceFailure(failure);
    } catch (const std::exception& error) {
        throw SourceFailure(failureOf(i, error));
    }
}

void EncodeSources::done(size_t i) {
    if (sources_[i].several) {
        pages_[i] = PageSource{};
    }
}

// Each page is converted to its depth by the save callbacks.
void EncodeSources::prepare(size_t i) {
    if (sources_[i].pcx) {
        preparePcx(i);
    } else {
        prepareImage(i);
    }
}

void EncodeSources::preparePcx(size_t i) {
    const std::string& input = inputs_[sources_[i].file];
    PageSource& page = pages_[i];
    const int32_t number = sources_[i].index + 1;
    const DescribedPage& described = described_[i];
    if (described.failure) {
        throw *described.failure;
    }
    const FileInfo& info = described.description->info;
    if (!stored_[i].bytes.empty()) {
        page.image.width = info.width;
        page.image.height = info.height;
        return;
    }
    page = pageSource(input, *described.description, false);
    page.bits = options_.bits;
    page.xDpi = options_.xDpi > 0 ? options_.xDpi : page.xDpi;
    page.yDpi = options_.yDpi > 0 ? options_.yDpi : page.yDpi;
    page.dither = options_.dither;
    requireWritable(input, number, page.image.width, page.image.height, page.bits);
}

// The depth a streamed source is saved at, or 0 when it must be read whole.
int32_t EncodeSources::streamedDepth(PageSource& page) const {
    if (!page.stream) {
        return 0;
    }
    int32_t streamed = RawRowConverter::depth(*page.stream, options_.bits);
    if (streamed == 0 && page.stream->bits == 24 && (options_.bits == 4 || options_.bits == 8)) {
        // A file read twice: once to count its colours, once to save them, so only a
        // block of rows is in memory. A source of more colours than fit is quantized,
        // which needs the whole image.
        if (auto colours = streamedColours(*page.stream, size_t{1} << options_.bits)) {
            page.colours = std::move(*colours);
            streamed = options_.bits;
        }
    }
    return streamed;
}

void EncodeSources::prepareImage(size_t i) {
    const std::string& input = inputs_[sources_[i].file];
    PageSource& page = pages_[i];
    // A file of one image is read by the worker that takes it; the images of a file of
    // several are taken in order as they are written, through one reader.
    std::unique_ptr<ImageReader> own;
    if (!sources_[i].several) {
        own = openImages(input);
    } else if (sources_[i].index == 0) {
        several_ = openImages(input);
    } else if (!several_) {
        throw std::logic_error("the images of a file are read in order");
    }
    ImageReader& reader = own ? *own : *several_;
    // What the header claims is checked before any pixel is read: a tiny file can claim
    // gigabytes. A source that streams has said it already.
    page.stream = reader.stream();
    const std::optional<ImageShape> shape =
        page.stream ? ImageShape{page.stream->width, page.stream->height, page.stream->bits == 24}
                    : imageShape(input);
    if (shape) {
        requirePixels(input, 0, shape->width, shape->height);
        requireWritable(input, 0, shape->width, shape->height,
                        options_.bits != 0 ? options_.bits
                        : shape->colour    ? 24
                                           : 1);
    }
    const int32_t streamed = streamedDepth(page);
    if (streamed != 0) {
        // Straight from the file to the saver, a block of rows at a time: these
        // sources hold no alpha to flatten.
        page.image.width = page.stream->width;
        page.image.height = page.stream->height;
        page.image.xDpi = page.stream->xDpi;
        page.image.yDpi = page.stream->yDpi;
        page.bits = streamed;
        reader.skip();
    } else {
        page.stream.reset();
        page.image = reader.next();
        flatten(page.image, options_.background, input);
        // A source whose layout has a depth keeps it, so pages come back as they were.
        page.bits = options_.bits != 0      ? options_.bits
                    : page.image.depth != 0 ? page.image.depth
                                            : defaultBits(page.image);
    }
    requirePixels(input, 0, page.image.width, page.image.height);
    requireWritable(input, 0, page.image.width, page.image.height, page.bits);
    page.dither = options_.dither;
    const Resolution source = writtenResolution(page.image.xDpi, page.image.yDpi);
    page.xDpi = options_.xDpi > 0 ? options_.xDpi : source.x;
    page.yDpi = options_.yDpi > 0 ? options_.yDpi : source.y;
    if (sources_[i].several && sources_[i].last) {
        several_.reset();
    }
}

int runEncode(const std::vector<std::string>& inputs, const std::string& output,
              const EncodeOptions& options, int jobs) {
    if (!outputFoldersExist({output})) {
        return 1;
    }
    try {
        checkTarget(inputs, output, options);
    } catch (const Failure& failure) {
        report(failure);
        return 1;
    }
    EncodeSources sources(inputs, options);
    if (!sources.plan()) {
        report(notWritten(output));
        return 1;
    }
    if (options.mode == Mode::Replace && sources.size() > 1) {
        report(refused(output,
                       "replaces a page with exactly one image; " + inputs[0] + " holds " +
                           std::to_string(sources.size()),
                       options.page));
        return 1;
    }
    if (!sources.read(jobs)) {
        report(notWritten(output));
        return 1;
    }
    return writeEncoded(sources, output, options);
}

} // namespace pcxtool
