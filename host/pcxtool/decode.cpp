// pcxtool decode and split: pages loaded row by row into PNG or PNM writers, or saved again as
// PCX pages of their own.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/load.h"
#include "host/client/save.h"
#include "host/formats/formats.h"
#include "host/pcxtool/commands.h"
#include "host/pcxtool/jobs.h"
#include "host/pcxtool/names.h"
#include "host/pcxtool/output.h"
#include "host/pcxtool/streams.h"

namespace pcxtool {

using namespace pcxhost;

namespace {

struct WriterSink : RowSink {
    explicit WriterSink(ImageSink& writer) : writer(writer) {}
    void begin(const PageLayout& layout) override { writer.begin(layout); }
    void row(int32_t, const uint8_t* packed) override { writer.row(packed); }
    ImageSink& writer;
};

// Another sink's rows counted on the progress line.
struct CountedRows : RowSink {
    CountedRows(RowSink& inner, Progress& progress) : inner(inner), progress(progress) {}
    void begin(const PageLayout& layout) override {
        height = layout.height;
        inner.begin(layout);
    }
    void row(int32_t index, const uint8_t* packed) override {
        inner.row(index, packed);
        progress.rows(++done, height);
    }
    RowSink& inner;
    Progress& progress;
    int32_t height = 0;
    int32_t done = 0;
};

// A whole page in memory, for split to PCX.
struct PageImage : RowSink {
    void begin(const PageLayout& layout) override {
        image.width = layout.width;
        image.height = layout.height;
        bits = layout.bits;
        if (bits <= 8) {
            image.kind = Image::Kind::Palette;
            image.palette = layout.palette;
            image.pixels.assign(static_cast<size_t>(layout.width) * layout.height, 0);
        } else {
            image.kind = Image::Kind::Rgb;
            image.pixels.assign(static_cast<size_t>(layout.width) * layout.height * 3, 0);
        }
    }
    void row(int32_t index, const uint8_t* packed) override {
        if (index < 0 || index >= image.height) {
            throw std::runtime_error("the filter handed over a row out of range");
        }
        const size_t width = static_cast<size_t>(image.width);
        uint8_t* out =
            image.pixels.data() + static_cast<size_t>(index) * width * (bits > 8 ? 3 : 1);
        if (bits > 8) {
            std::memcpy(out, packed, width * 3);
            return;
        }
        for (size_t x = 0; x < width; ++x) {
            const size_t bit = x * static_cast<size_t>(bits);
            out[x] = static_cast<uint8_t>((packed[bit / 8] >> (8 - bits - bit % 8)) &
                                          ((1u << bits) - 1));
        }
    }
    Image image;
    int32_t bits = 0;
};

// The rows of a page checked and dropped.
struct NoSink : RowSink {
    void begin(const PageLayout&) override {}
    void row(int32_t, const uint8_t*) override {}
};

// Decode one page to a named file (through a temporary beside it), to stdout, or for an empty
// output name nowhere; chosen names the output type when it is not the name's. Returns the
// damages of a salvaged page.
std::vector<Damage> decodeTo(const std::string& input, int32_t page, const FileInfo& info,
                             const std::string& output, const std::string& chosen,
                             OnDamage onDamage, Progress& progress) {
    if (output.empty()) {
        NoSink none;
        CountedRows sink(none, progress);
        return load(input, page, info, sink, onDamage);
    }
    const Output& format = outputFormat(output, chosen);
    std::vector<Damage> damages;
    if (output == "-") {
        std::lock_guard lock(outputLock());
        const std::unique_ptr<ImageSink> writer = format.sink(stdout, "stdout");
        WriterSink writerSink(*writer);
        CountedRows sink(writerSink, progress);
        damages = load(input, page, info, sink, onDamage);
        writer->end();
        return damages;
    }
    TempOutput temp(output, TempOutput::Writes::InOrder);
    std::FILE* out = std::fopen(temp.path().c_str(), "wb");
    if (out == nullptr) {
        throw Failure(output, 0, std::string("cannot write: ") + std::strerror(errno));
    }
    try {
        const std::unique_ptr<ImageSink> writer = format.sink(out, output);
        WriterSink writerSink(*writer);
        CountedRows sink(writerSink, progress);
        damages = load(input, page, info, sink, onDamage);
        writer->end();
    } catch (...) {
        std::fclose(out);
        throw;
    }
    if (std::fclose(out) != 0) {
        throw Failure(output, 0, std::string("cannot write: ") + std::strerror(errno));
    }
    temp.commit();
    return damages;
}

OnDamage onDamage(bool salvage) {
    return salvage ? OnDamage::salvage : OnDamage::stop;
}

// A page written although damaged: a warning for each damage, after the page is complete.
void warnAll(const std::vector<Damage>& damages) {
    for (const Damage& damage : damages) {
        warn(damage);
    }
}

// A page loaded whole at its own depth (2-bit pages become 4-bit, which the saver has) and
// resolution, its rows counted on progress if given; the damages of a salvaged page are left
// in damages.
PageSource loadSource(const std::string& input, int32_t page, const FileInfo& info,
                      OnDamage onDamage, Progress* progress, std::vector<Damage>& damages) {
    PageImage sink;
    if (progress != nullptr) {
        CountedRows counted(sink, *progress);
        damages = load(input, page, info, counted, onDamage);
    } else {
        damages = load(input, page, info, sink, onDamage);
    }
    PageSource source;
    source.bits = sink.bits == 2 ? 4 : sink.bits;
    source.image = std::move(sink.image);
    source.xDpi = info.xResolution;
    source.yDpi = info.yResolution;
    return source;
}

// One spelling per file: the absolute name with every link of the folders resolved.
std::string sameName(const std::string& name) {
    std::error_code error;
    const std::filesystem::path canonical =
        std::filesystem::weakly_canonical(std::filesystem::absolute(name), error);
    return error ? name : canonical.string();
}

std::string pageName(const std::string& input, int32_t page) {
    return input + " page " + std::to_string(page);
}

} // namespace

PageSource pageSource(const std::string& input, int32_t page, const FileInfo& info, bool salvage) {
    std::vector<Damage> damages;
    PageSource source = loadSource(input, page, info, onDamage(salvage), nullptr, damages);
    warnAll(damages);
    return source;
}

int runDecode(const std::vector<std::string>& inputs, const std::string& output,
              const PageSelection& pages, const std::string& format, int jobs, bool salvage) {
    // Every (file, page) pair is one item of work.
    struct Item {
        size_t input;
        int32_t page;
        FileInfo info;
    };
    std::vector<Item> items;
    std::vector<char> failed(inputs.size(), 0);
    for (size_t i = 0; i < inputs.size(); ++i) {
        try {
            const FileInfo first = firstPage(inputs[i]);
            for (const int32_t p : selectPages(pages, first.totalPages, inputs[i])) {
                items.push_back({i, p, p == 1 ? first : pageInfo(inputs[i], p, first.totalPages)});
            }
        } catch (const Failure& failure) {
            failed[i] = 1;
            report(failure);
        }
    }
    const bool named = !output.empty() && output != "-";
    std::vector<std::string> outputs;
    for (const Item& item : items) {
        outputs.push_back(
            named ? expandPattern(output, item.page, stem(shownName(inputs[item.input]))) : output);
    }
    if (!outputFoldersExist(outputs)) {
        return 1;
    }
    // Every name is checked before anything is written: two pages that would land on one
    // name, or a page that would land on its own input, stop the whole command.
    if (named) {
        std::map<std::string, size_t> written;
        for (size_t k = 0; k < items.size(); ++k) {
            const std::string& input = inputs[items[k].input];
            const std::string& name = outputs[k];
            try {
                refuseInputAsOutput({input}, name);
                const auto [earlier, added] = written.emplace(sameName(name), k);
                if (!added) {
                    const Item& first = items[earlier->second];
                    throw Failure(name, 0,
                                  "both " + pageName(inputs[first.input], first.page) + " and " +
                                      pageName(input, items[k].page) +
                                      " would be written to it; nothing was written");
                }
            } catch (const Failure& failure) {
                report(failure);
                return 1;
            }
        }
    }
    Progress progress(items.size(), output.empty() ? "check" : "decode");
    std::mutex failedLock;
    forEach(items.size(), output == "-" ? 1 : jobs, [&](size_t k) {
        const Item& item = items[k];
        const std::string& input = inputs[item.input];
        try {
            warnAll(decodeTo(input, item.page, item.info, outputs[k], format, onDamage(salvage),
                             progress));
        } catch (const Failure& failure) {
            std::lock_guard lock(failedLock);
            failed[item.input] = 1;
            report(failure);
        } catch (const std::exception& error) {
            std::lock_guard lock(failedLock);
            failed[item.input] = 1;
            report(Failure(input, item.page, error.what()));
        }
        progress.step();
    });
    return std::find(failed.begin(), failed.end(), 1) == failed.end() ? 0 : 1;
}

int runCheck(const std::vector<std::string>& files, int jobs) {
    return runDecode(files, "", *parsePages("all"), "", jobs, false);
}

int runSplit(const std::string& input, const std::string& pattern, const PageSelection& selection,
             const std::string& format, int jobs, bool salvage) {
    std::vector<FileInfo> pages;
    std::vector<int32_t> numbers;
    try {
        const FileInfo first = firstPage(input);
        numbers = selectPages(selection, first.totalPages, input);
        for (const int32_t p : numbers) {
            pages.push_back(p == 1 ? first : pageInfo(input, p, first.totalPages));
        }
    } catch (const Failure& failure) {
        report(failure);
        return 1;
    }
    std::vector<std::string> outputs;
    for (const int32_t p : numbers) {
        outputs.push_back(expandPattern(pattern, p, stem(shownName(input))));
    }
    if (!outputFoldersExist(outputs)) {
        return 1;
    }
    try {
        for (const std::string& name : outputs) {
            refuseInputAsOutput({input}, name);
        }
    } catch (const Failure& failure) {
        report(failure);
        return 1;
    }
    const std::string extension = std::filesystem::path(pattern).extension().string();
    const bool toPcx = format.empty() && (extension == ".pcx" || extension == ".PCX");
    std::atomic<bool> failed{false};
    Progress progress(pages.size(), "split");
    forEach(pages.size(), jobs, [&](size_t i) {
        const int32_t page = numbers[i];
        const std::string& output = outputs[i];
        try {
            if (!toPcx) {
                warnAll(
                    decodeTo(input, page, pages[i], output, format, onDamage(salvage), progress));
            } else {
                std::vector<Damage> damages;
                const PageSource source =
                    loadSource(input, page, pages[i], onDamage(salvage), &progress, damages);
                TempOutput temp(output, TempOutput::Writes::Seeking);
                savePage(temp.path(), output, source, {});
                temp.commit();
                warnAll(damages);
            }
        } catch (const Failure& failure) {
            failed = true;
            report(failure);
        } catch (const std::exception& error) {
            failed = true;
            report(Failure(input, page, error.what()));
        }
        progress.step();
    });
    return failed ? 1 : 0;
}

} // namespace pcxtool
