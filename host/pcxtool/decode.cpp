// pcxtool decode and split: pages loaded row by row into image writers (every page into one
// file for TIFF and PDF), or saved again as PCX pages of their own.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unistd.h>

#include "Common/Pcx/layout.h"
#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/load.h"
#include "host/client/output.h"
#include "host/client/paths.h"
#include "host/client/save.h"
#include "host/formats/formats.h"
#include "host/pcxtool/coded.h"
#include "host/pcxtool/commands.h"
#include "host/pcxtool/jobs.h"
#include "host/pcxtool/outputs.h"
#include "host/pcxtool/streams.h"

namespace pcxtool {

using namespace pcxhost;

namespace {

// Rows into a writer. An 8-bit page whose palette is all grey but not the grey ramp (pcxtool
// orders a grey page's levels by how they code) reaches the writer as the ramp, each index
// turned into its level: the same pixels, which the writers then take as the grey page it is.
struct WriterSink : RowSink {
    explicit WriterSink(ImageSink& writer) : writer(writer) {}
    void begin(const PageLayout& layout) override {
        levels.clear();
        const auto grey = [](const Rgb& c) { return c.red == c.green && c.green == c.blue; };
        const std::vector<Rgb>& palette = layout.palette;
        bool ramp = true;
        for (size_t i = 0; i < palette.size(); ++i) {
            ramp = ramp && palette[i] == Rgb{uint8_t(i), uint8_t(i), uint8_t(i)};
        }
        if (layout.bits != 8 || palette.size() != 256 || ramp ||
            !std::all_of(palette.begin(), palette.end(), grey)) {
            writer.begin(layout);
            return;
        }
        PageLayout levelled = layout;
        for (size_t i = 0; i < 256; ++i) {
            levelled.palette[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
            level[i] = palette[i].red;
        }
        levels.resize(static_cast<size_t>(layout.width));
        writer.begin(levelled);
    }
    void row(int32_t, const uint8_t* packed) override {
        if (levels.empty()) {
            writer.row(packed);
            return;
        }
        for (size_t x = 0; x < levels.size(); ++x) {
            levels[x] = level[packed[x]];
        }
        writer.row(levels.data());
    }
    ImageSink& writer;
    std::array<uint8_t, 256> level{}; // each index's grey level
    std::vector<uint8_t> levels;      // the row as levels; empty when rows pass as they are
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

// The rows of a page checked and dropped.
struct NoSink : RowSink {
    void begin(const PageLayout&) override {}
    void row(int32_t, const uint8_t*) override {}
};

// A file written through a temporary beside it, renamed over the target when complete.
class OpenOutput {
  public:
    OpenOutput(const std::string& output, TempOutput::Writes writes)
        : output_(output), temp_(output, writes) {
        // Seeking outputs are read too: libtiff links each new page to the one before it.
        const char* mode = writes == TempOutput::Writes::InOrder ? "wb" : "w+b";
        if (const int fd = temp_.takeFile(); fd != -1) {
            file_ = fdopen(fd, mode);
            if (file_ == nullptr) {
                close(fd);
            }
        } else {
            file_ = std::fopen(temp_.path().c_str(), mode);
        }
        if (file_ == nullptr) {
            throw cannotWrite(output);
        }
    }
    ~OpenOutput() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    OpenOutput(const OpenOutput&) = delete;
    OpenOutput& operator=(const OpenOutput&) = delete;
    std::FILE* file() const { return file_; }
    void commit() {
        const int closed = std::fclose(file_);
        file_ = nullptr;
        if (closed != 0) {
            throw cannotWrite(output_);
        }
        temp_.commit();
    }

  private:
    std::string output_;
    TempOutput temp_;
    std::FILE* file_ = nullptr;
};

// Decode one page to a named file (through a temporary beside it), to stdout, or for an empty
// output name nowhere; chosen names the output type when it is not the name's. Returns the
// damages of a salvaged page.
std::vector<Damage> decodeTo(const std::string& input, const PageDescription& page,
                             const std::string& output, const std::string& chosen,
                             const SinkOptions& options, OnDamage onDamage, Progress& progress) {
    if (output.empty()) {
        NoSink none;
        CountedRows sink(none, progress);
        return load(input, page, sink, onDamage);
    }
    const Output& format = outputFormat(output, chosen);
    std::vector<Damage> damages;
    if (output == "-") {
        std::lock_guard lock(outputLock());
        const std::unique_ptr<ImageSink> writer = format.sink(stdout, "stdout", options);
        WriterSink writerSink(*writer);
        CountedRows sink(writerSink, progress);
        damages = load(input, page, sink, onDamage);
        writer->end();
        return damages;
    }
    OpenOutput out(output, TempOutput::Writes::InOrder);
    {
        const std::unique_ptr<ImageSink> writer = format.sink(out.file(), output, options);
        WriterSink writerSink(*writer);
        CountedRows sink(writerSink, progress);
        damages = load(input, page, sink, onDamage);
        writer->end();
    }
    out.commit();
    return damages;
}

// The page's header, coded data and trailer copied into output, a PCX file of its own.
void copyTo(const std::string& input, const CodedPage& coded, const std::string& output) {
    OpenOutput out(output, TempOutput::Writes::InOrder);
    copyPage(input, coded, out.file(), output);
    out.commit();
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

std::string pageName(const std::string& input, int32_t page) {
    return input + " page " + std::to_string(page);
}

// Every (file, page) pair is one item of work.
struct Item {
    size_t input;
    PageDescription page;
};

// Every page, in order, into the one file of a multi-page output; nothing is written unless
// all of them are.
int decodeInto(const std::vector<std::string>& inputs, const std::vector<Item>& items,
               const std::string& output, const std::string& chosen, const SinkOptions& options,
               bool salvage, bool failedAlready) {
    if (failedAlready || items.empty()) {
        report(refused(output, "not written, since a page could not be read"));
        return 1;
    }
    Progress progress(items.size(), "decode");
    const Item* current = nullptr;
    std::vector<Damage> damages;
    bool written = false;
    try {
        OpenOutput out(output, TempOutput::Writes::Seeking);
        {
            const std::unique_ptr<ImageSink> writer =
                outputFormat(output, chosen).sink(out.file(), output, options);
            WriterSink sink(*writer);
            for (const Item& item : items) {
                current = &item;
                const std::vector<Damage> found =
                    load(inputs[item.input], item.page, sink, onDamage(salvage));
                damages.insert(damages.end(), found.begin(), found.end());
                progress.step();
            }
            current = nullptr;
            writer->end();
        }
        out.commit();
        written = true;
    } catch (const Failure& failure) {
        report(failure);
    } catch (const std::exception& error) {
        report(current != nullptr
                   ? Failure(inputs[current->input], current->page.page, error.what())
                   : Failure(output, 0, error.what()));
    }
    if (!written) {
        report(refused(output, "not written, since a page could not be read"));
        return 1;
    }
    warnAll(damages);
    return 0;
}

// Every page into a multi-page output: one file of them all, or with %s in the pattern one file
// of each input's pages. Every name is checked before anything is written.
int decodeDocuments(const std::vector<std::string>& inputs, const std::vector<InputName>& names,
                    const std::vector<Item>& items, const std::vector<char>& failed,
                    const std::string& pattern, const std::string& chosen,
                    const SinkOptions& options, bool salvage) {
    const bool each = patternFields(pattern).value_or(PatternFields{}).names > 0;
    std::vector<std::string> outputs;
    for (size_t i = 0; i < (each ? inputs.size() : 1); ++i) {
        outputs.push_back(expandPattern(pattern, 0, each ? names[i].stem : ""));
    }
    if (!outputFoldersExist(outputs)) {
        return 1;
    }
    std::map<std::string, size_t> named;
    NameResolver resolved;
    for (size_t i = 0; i < outputs.size(); ++i) {
        try {
            refuseInputAsOutput(inputs, outputs[i]);
            const auto [earlier, added] = named.emplace(resolved(outputs[i]), i);
            if (!added) {
                throw refused(outputs[i], "both " + names[earlier->second].shown + " and " +
                                              names[i].shown +
                                              " would be written to it; nothing was written");
            }
        } catch (const Failure& failure) {
            report(failure);
            return 1;
        }
    }
    if (!each) {
        return decodeInto(inputs, items, outputs[0], chosen, options, salvage,
                          std::find(failed.begin(), failed.end(), 1) != failed.end());
    }
    int status = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::vector<Item> own;
        std::copy_if(items.begin(), items.end(), std::back_inserter(own),
                     [i](const Item& item) { return item.input == i; });
        status = std::max(status,
                          decodeInto(inputs, own, outputs[i], chosen, options, salvage, failed[i]));
    }
    return status;
}

// A page to be written out: it has pixels, and no more than the pixel limit. Throws Failure.
const PageDescription& forOutput(const std::string& file, const DescribedPage& page) {
    if (page.failure) {
        throw *page.failure;
    }
    requirePixels(file, page.page, page.description->info.width, page.description->info.height);
    return *page.description;
}

// The pages of a file that a selection names, described in one open.
FileDescription describeSelected(const std::string& file, const PageSelection& selection) {
    return describePages(file, [&](int32_t total) { return selectPages(selection, total, file); });
}

} // namespace

PageSource pageSource(const std::string& input, const PageDescription& page, bool salvage) {
    // The page's own depth where the saver has it; 2-bit pages become 4-bit.
    const FileInfo& info = page.info;
    PageImage sink;
    warnAll(load(input, page, sink, onDamage(salvage)));
    return savedAgain(sink, info);
}

namespace {

// Every page selected of every input, described and within the pixel limit; a bad file or page
// is reported and marked in failed, and the others still go.
std::vector<Item> describeItems(const std::vector<std::string>& inputs, const PageSelection& pages,
                                std::vector<char>& failed) {
    std::vector<Item> items;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const FileDescription described = describeSelected(inputs[i], pages);
        if (described.failure) {
            failed[i] = 1;
            report(*described.failure);
        }
        for (const DescribedPage& page : described.pages) {
            try {
                items.push_back({i, forOutput(inputs[i], page)});
            } catch (const Failure& failure) {
                failed[i] = 1;
                report(failure);
            }
        }
    }
    return items;
}

} // namespace

namespace {

// "x.png: page 1 of 3 written; --page all -o 'x-%d.png' writes every page", for a file of
// several pages decoded, without a choice of pages, to one image.
Failure firstPageOnly(const std::string& written, int32_t total, const std::string& pattern) {
    const size_t slash = pattern.rfind('/');
    const size_t dot = pattern.rfind('.');
    const size_t at = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                          ? pattern.size()
                          : dot;
    std::string quoted = "'";
    for (const char c : pattern.substr(0, at) + "-%d" + pattern.substr(at)) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return Failure(written, 0,
                   "page 1 of " + std::to_string(total) + " written; --page all -o " + quoted +
                       "' writes every page");
}

} // namespace

int runDecode(const std::vector<std::string>& inputs, const std::string& output,
              const PageSelection& pages, const std::string& format, const SinkOptions& options,
              int jobs, bool salvage, bool pagesChosen) {
    std::vector<InputName> names;
    for (const std::string& input : inputs) {
        names.push_back(inputName(input));
    }
    std::vector<char> failed(inputs.size(), 0);
    const std::vector<Item> items = describeItems(inputs, pages, failed);
    const bool named = !output.empty() && output != "-";
    if (named && outputFormat(output, format).multiPage) {
        return decodeDocuments(inputs, names, items, failed, output, format, options, salvage);
    }
    std::vector<std::string> outputs;
    for (const Item& item : items) {
        outputs.push_back(named ? expandPattern(output, item.page.page, names[item.input].stem)
                                : output);
    }
    if (!outputFoldersExist(outputs)) {
        return 1;
    }
    // Every name is checked before anything is written: two pages that would land on one
    // name, or a page that would land on its own input, stop the whole command.
    if (named) {
        std::map<std::string, size_t> written;
        NameResolver resolved;
        for (size_t k = 0; k < items.size(); ++k) {
            const std::string& input = inputs[items[k].input];
            const std::string& name = outputs[k];
            try {
                refuseInputAsOutput({input}, name);
                if (items.size() == 1) {
                    break; // nothing else to land on its name
                }
                // One spelling per file: links resolved, so two names of one file collide.
                const auto [earlier, added] = written.emplace(resolved(name), k);
                if (!added) {
                    const Item& first = items[earlier->second];
                    throw refused(name,
                                  "both " + pageName(names[first.input].shown, first.page.page) +
                                      " and " +
                                      pageName(names[items[k].input].shown, items[k].page.page) +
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
            warnAll(decodeTo(input, item.page, outputs[k], format, options, onDamage(salvage),
                             progress));
            if (named && !pagesChosen && item.page.info.totalPages > 1) {
                report(firstPageOnly(outputs[k], item.page.info.totalPages, output));
            }
        } catch (const Failure& failure) {
            std::lock_guard lock(failedLock);
            failed[item.input] = 1;
            report(failure);
        } catch (const std::exception& error) {
            std::lock_guard lock(failedLock);
            failed[item.input] = 1;
            report(Failure(input, item.page.page, error.what()));
        }
        progress.step();
    });
    return std::find(failed.begin(), failed.end(), 1) == failed.end() ? 0 : 1;
}

int runCheck(const std::vector<std::string>& files, int jobs) {
    return runDecode(files, "", *parsePages("all"), "", {}, jobs, false);
}

namespace {

// One page of split into a PCX file of its own: its bytes as they are where they read whole
// (nothing to decode, and the page comes out as it went in), else decoded and saved again at
// the page's own depth where the saver has it.
void splitToPcx(const std::string& input, const PageDescription& page, const std::string& output,
                bool salvage, Progress& progress) {
    const FileInfo& info = page.info;
    if (const std::optional<CodedPage> coded = codedPage(input, page, progress)) {
        copyTo(input, *coded, output);
        return;
    }
    const int32_t bits = pcx::savedDepth(info.bitsPerPixel);
    requireWritable(output, 0, info.width, info.height, bits);
    PageImage sink;
    CountedRows counted(sink, progress);
    const std::vector<Damage> damages = load(input, page, counted, onDamage(salvage));
    const PageSource source = savedAgain(sink, info);
    TempOutput temp(output, TempOutput::Writes::Seeking);
    savePage(temp.path(), output, source, {});
    temp.commit();
    warnAll(damages);
}

} // namespace

int runSplit(const std::string& input, const std::string& pattern, const PageSelection& selection,
             const std::string& format, const SinkOptions& options, int jobs, bool salvage) {
    // Every page that reads is written; a bad page is reported and the others still go.
    const FileDescription described = describeSelected(input, selection);
    if (described.failure) {
        report(*described.failure);
        return 1;
    }
    std::atomic<bool> failed{false};
    std::vector<int32_t> numbers;
    std::vector<std::optional<PageDescription>> pages;
    for (const DescribedPage& page : described.pages) {
        numbers.push_back(page.page);
        try {
            pages.emplace_back(forOutput(input, page));
        } catch (const Failure& failure) {
            pages.emplace_back();
            failed = true;
            report(failure);
        }
    }
    const std::string inputStem = inputName(input).stem;
    std::vector<std::string> outputs;
    for (const int32_t p : numbers) {
        outputs.push_back(expandPattern(pattern, p, inputStem));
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
    const std::string dotted = extension(pattern);
    const bool toPcx = format.empty() && (dotted == ".pcx" || dotted == ".PCX");
    Progress progress(pages.size(), "split");
    forEach(pages.size(), jobs, [&](size_t i) {
        const int32_t page = numbers[i];
        if (!pages[i]) {
            progress.step();
            return;
        }
        const std::string& output = outputs[i];
        try {
            if (!toPcx) {
                warnAll(decodeTo(input, *pages[i], output, format, options, onDamage(salvage),
                                 progress));
            } else {
                splitToPcx(input, *pages[i], output, salvage, progress);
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
