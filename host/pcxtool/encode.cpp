// pcxtool encode and delete: images saved as new, appended, inserted or replacing pages, and
// pages deleted, each edit made on a copy that replaces the file only when complete.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

#include "Common/Pcx/pcxheader.h"
#include "Common/pagetable.h"
#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/filter.h"
#include "host/formats/formats.h"
#include "host/pcxtool/commands.h"
#include "host/pcxtool/compact.h"
#include "host/pcxtool/jobs.h"
#include "host/pcxtool/output.h"
#include "host/pcxtool/streams.h"
#include "interface/results.h"

namespace pcxtool {

using namespace pcxhost;

namespace {

Failure severalPagesIntoPcx(const std::string& output, size_t pages) {
    return Failure(output, 0,
                   "a PCX file holds one page, not " + std::to_string(pages) +
                       "; name the output .dcx for a multi-page file");
}

// A PCX page to go in as it is stored: its bytes, and the file and page they come from.
struct StoredPage {
    std::vector<uint8_t> bytes; // empty: the page is saved through the filter
    std::string from;
    int32_t fromPage = 0;
};

// Stored pages must decode in the written file as they did in their own: a page whose bytes
// were misjudged (a hostile file) is refused rather than written changed. first is the number
// the first of pages has in the file.
void checkStored(const std::string& file, const std::string& shown,
                 const std::vector<StoredPage>& pages, int32_t first) {
    for (size_t i = 0; i < pages.size(); ++i) {
        const StoredPage& page = pages[i];
        const int32_t number = first + static_cast<int32_t>(i);
        if (!page.bytes.empty() &&
            pageDigest(file, number) != pageDigest(page.from, page.fromPage)) {
            throw Failure(shown, number,
                          "page " + std::to_string(page.fromPage) + " of " + page.from +
                              " would not decode as it does there; --bits re-encodes it");
        }
    }
}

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
        throw Failure(input, page, "the page is shorter than its header");
    }
    pcx::PcxHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    header.hDpi = static_cast<int16_t>(options.xDpi > 0 ? options.xDpi : header.hDpi);
    header.vDpi = static_cast<int16_t>(options.yDpi > 0 ? options.yDpi : header.vDpi);
    std::memcpy(bytes.data(), &header, sizeof header);
}

// Save a page: through the filter, or for a page as stored, a one-pixel stand-in saved where
// the page goes (so the filter makes the table) and then replaced by the page's bytes, which
// start where the stand-in started: at the end of the file.
void put(const std::string& file, const std::string& shown, const PageSource& page,
         const StoredPage& stored, const SaveTarget& target) {
    if (stored.bytes.empty()) {
        savePage(file, shown, page, target);
        return;
    }
    uint64_t at = 0;
    if (target.saveFlags != 0 || target.pageFlags != 0 || target.pageNumber > 1) {
        PageSource standIn;
        standIn.image.width = standIn.image.height = 1;
        standIn.image.kind = Image::Kind::Palette;
        standIn.image.palette = {Rgb{}, Rgb{255, 255, 255}};
        standIn.image.pixels = {0};
        standIn.bits = 1;
        savePage(file, shown, standIn, target);
        pcx::PageTable table{};
        std::FILE* in = std::fopen(file.c_str(), "rb");
        const size_t got = in == nullptr ? 0 : std::fread(&table, 1, sizeof table, in);
        if (in != nullptr) {
            std::fclose(in);
        }
        const int32_t slot = target.pageFlags != 0 ? target.pageNumber - 1 : -1;
        const int32_t count = pcx::listedPages(table);
        if (got < 8 || table.signature != DCX_SIGNATURE || count == 0 || slot >= count) {
            throw Failure(shown, 0, "the page table does not read back");
        }
        at = table.pageOffsets[slot >= 0 ? slot : count - 1];
        if (at != *std::max_element(table.pageOffsets, table.pageOffsets + count)) {
            throw Failure(shown, 0, "the new page is not at the end of the file");
        }
    }
    if (truncate(file.c_str(), static_cast<off_t>(at)) != 0) {
        throw Failure(shown, 0, std::string("cannot write: ") + std::strerror(errno));
    }
    std::FILE* out = std::fopen(file.c_str(), "ab");
    if (out == nullptr) {
        throw Failure(shown, 0, std::string("cannot write: ") + std::strerror(errno));
    }
    const bool written =
        std::fwrite(stored.bytes.data(), 1, stored.bytes.size(), out) == stored.bytes.size();
    if (std::fclose(out) != 0 || !written) {
        throw Failure(shown, 0, std::string("cannot write: ") + std::strerror(errno));
    }
}

} // namespace

int runEncode(const std::vector<std::string>& inputs, const std::string& output,
              const EncodeOptions& options, int jobs) {
    if (!outputFoldersExist({output})) {
        return 1;
    }
    using Mode = EncodeOptions::Mode;
    // The target is checked before any source is read, so nothing is written for nothing.
    try {
        refuseInputAsOutput(inputs, output);
        const Target target = findTarget(output);
        if (target.kind != Target::Kind::Stream && output != "-" && !endsWithPcx(output) &&
            !endsWithDcx(output)) {
            throw Failure(output, 0, "an encoded file is named .pcx or .dcx");
        }
        if (options.mode == Mode::Fresh && inputs.size() > 1 && endsWithPcx(output)) {
            throw severalPagesIntoPcx(output, inputs.size());
        }
        if (options.mode != Mode::Fresh && target.kind == Target::Kind::Stream) {
            throw Failure(output, 0, "is not a regular file, so no page can be added to it");
        }
    } catch (const Failure& failure) {
        report(failure);
        return 1;
    }

    // Every image of every source is a page: a TIFF holds any number of them.
    // PCX and DCX sources give their pages as stored, unless --bits asks for a depth.
    struct Input {
        size_t file;
        int32_t index;
        bool several; // one of several images of its file, read only when it is saved
        bool pcx;     // a page of a PCX or DCX file
    };
    std::vector<Input> sources;
    std::vector<StoredPage> stored;
    bool unreadable = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
        try {
            if (isPcxFamily(inputs[i])) {
                const int32_t count = pageCount(inputs[i]);
                if (count == 0) {
                    throw countFailure(inputs[i]);
                }
                std::vector<std::vector<uint8_t>> bytes;
                if (options.bits == 0) {
                    bytes = pageBytes(inputs[i]);
                }
                for (int32_t k = 0; k < count; ++k) {
                    sources.push_back({i, k, false, true});
                    StoredPage& page = stored.emplace_back();
                    if (options.bits == 0) {
                        page.bytes = std::move(bytes.at(static_cast<size_t>(k)));
                        setResolution(page.bytes, options, inputs[i], k + 1);
                        page.from = inputs[i];
                        page.fromPage = k + 1;
                    }
                }
                continue;
            }
            const int32_t count = imageCount(inputs[i]);
            for (int32_t k = 0; k < count; ++k) {
                sources.push_back({i, k, count > 1, false});
                stored.emplace_back();
            }
        } catch (const Failure& failure) {
            unreadable = true;
            report(failure);
        }
    }
    if (unreadable) {
        report(Failure(output, 0, "not written, since a source could not be read"));
        return 1;
    }
    if (options.mode == EncodeOptions::Mode::Replace && sources.size() > 1) {
        report(Failure(output, options.page,
                       "replaces a page with exactly one image; " + inputs[0] + " holds " +
                           std::to_string(sources.size())));
        return 1;
    }

    // Read every source first (side by side with --jobs); the output is written only when all
    // of them are ready, so a bad source leaves the output as it was. Each is converted to
    // its depth by the save callbacks. The pages of a file of several (a fax TIFF of a
    // hundred pages, say) are read one at a time as they are saved, so only one is in memory.
    std::vector<PageSource> pages(sources.size());
    const auto prepare = [&](size_t i) {
        const std::string& input = inputs[sources[i].file];
        PageSource& page = pages[i];
        if (sources[i].pcx) {
            const int32_t number = sources[i].index + 1;
            const FileInfo info = pageInfo(input, number);
            if (!stored[i].bytes.empty()) {
                page.image.width = info.width;
                page.image.height = info.height;
                return;
            }
            page = pageSource(input, number, info, false);
            page.bits = options.bits;
            page.xDpi = options.xDpi > 0 ? options.xDpi : page.xDpi;
            page.yDpi = options.yDpi > 0 ? options.yDpi : page.yDpi;
            page.dither = options.dither;
            requireWritable(input, number, page.image.width, page.image.height, page.bits);
            return;
        }
        // What the header claims is checked before any pixel is read: a tiny file can claim
        // gigabytes. A source that streams has said it already.
        page.stream = streamLayout(input, sources[i].index);
        const std::optional<ImageShape> shape =
            page.stream
                ? ImageShape{page.stream->width, page.stream->height, page.stream->bits == 24}
                : imageShape(input);
        if (shape) {
            requirePixels(input, 0, shape->width, shape->height);
            requireWritable(input, 0, shape->width, shape->height,
                            options.bits != 0 ? options.bits
                            : shape->colour   ? 24
                                              : 1);
        }
        int32_t streamed = page.stream ? RawRowConverter::depth(*page.stream, options.bits) : 0;
        if (streamed == 0 && page.stream && page.stream->bits == 24 &&
            (options.bits == 4 || options.bits == 8)) {
            // A file read twice: once to count its colours, once to save them, so only a
            // block of rows is in memory. A source of more colours than fit is quantized,
            // which needs the whole image.
            if (auto colours = streamedColours(*page.stream, size_t{1} << options.bits)) {
                page.colours = std::move(*colours);
                streamed = options.bits;
            }
        }
        if (streamed != 0) {
            // Straight from the file to the saver, a block of rows at a time: these
            // sources hold no alpha to flatten.
            page.image.width = page.stream->width;
            page.image.height = page.stream->height;
            page.image.xDpi = page.stream->xDpi;
            page.image.yDpi = page.stream->yDpi;
            page.bits = streamed;
        } else {
            page.stream.reset();
            page.image = readImage(input, sources[i].index);
            flatten(page.image, options.background, input);
            // A source whose layout has a depth keeps it, so pages come back as they were.
            page.bits = options.bits != 0       ? options.bits
                        : page.image.depth != 0 ? page.image.depth
                                                : defaultBits(page.image);
        }
        requirePixels(input, 0, page.image.width, page.image.height);
        requireWritable(input, 0, page.image.width, page.image.height, page.bits);
        page.dither = options.dither;
        page.xDpi = options.xDpi > 0 ? options.xDpi : page.image.xDpi > 0 ? page.image.xDpi : 72;
        page.yDpi = options.yDpi > 0 ? options.yDpi : page.image.yDpi > 0 ? page.image.yDpi : 72;
    };
    std::vector<char> failed(sources.size(), 0);
    Progress progress(sources.size(), "encode");
    forEach(sources.size(), jobs, [&](size_t i) {
        const std::string& input = inputs[sources[i].file];
        try {
            if (!sources[i].several) {
                prepare(i);
            }
        } catch (const Failure& failure) {
            failed[i] = 1;
            report(failure);
        } catch (const std::exception& error) {
            failed[i] = 1;
            report(Failure(input, sources[i].index + 1, error.what()));
        }
        progress.step();
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        report(Failure(output, 0, "not written, since a source could not be read"));
        return 1;
    }

    if (output == "-") {
        // Standard output: the filter writes files by name and seeks in them, so the PCX or DCX
        // is made in a scratch file, then copied out in one pass.
        try {
            const ScratchFile scratch("output");
            for (size_t i = 0; i < pages.size(); ++i) {
                if (sources[i].several) {
                    prepare(i);
                }
                put(scratch.path(), "stdout", pages[i], stored[i],
                    pages.size() > 1 ? SaveTarget{SAVE_APPEND, 0, 0} : SaveTarget{});
                if (sources[i].several) {
                    pages[i] = PageSource{};
                }
            }
            checkStored(scratch.path(), "stdout", stored, 1);
            std::lock_guard lock(outputLock());
            copyFileTo(scratch.path(), stdout, "stdout");
        } catch (const Failure& failure) {
            report(failure);
            return 1;
        }
        return 0;
    }

    try {
        // Edits hold a lock from the first look at the file to the last byte written.
        std::optional<EditLock> lock;
        if (options.mode != Mode::Fresh) {
            lock.emplace(output);
        }
        const bool edit = lock && lock->target().kind == Target::Kind::File;
        int32_t total = 0;
        if (edit) {
            // The count from any page that reads, so a bad page can still be replaced.
            total = pageCount(output);
            if (total == 0) {
                throw countFailure(output);
            }
            if (options.mode == Mode::Replace && options.page > total) {
                throw resultFailure(output, options.page, ERR_PAGE_RANGE, pagesMessage(total));
            }
            if (options.mode == Mode::Insert && options.page > total + 1) {
                throw resultFailure(output, options.page, ERR_PAGE_RANGE, pagesMessage(total));
            }
        } else if (options.mode == Mode::Replace) {
            throw Failure(output, options.page, "there is no such file to replace a page in");
        }
        const size_t result =
            static_cast<size_t>(total) + pages.size() - (options.mode == Mode::Replace ? 1 : 0);
        if (result > static_cast<size_t>(MAX_PAGES)) {
            throw Failure(output, 0,
                          "a DCX file holds at most " + std::to_string(MAX_PAGES) +
                              " pages, and this would make " + std::to_string(result));
        }
        // A file named .dcx, or holding a page table already, keeps one.
        const bool keepsTable = endsWithDcx(output) || (edit && isDcx(output));
        if (!keepsTable && result > 1 && endsWithPcx(output)) {
            throw severalPagesIntoPcx(output, result);
        }
        const bool dcx = keepsTable || result > 1;
        std::optional<TempOutput> temp;
        if (lock) {
            temp.emplace(*lock, edit ? TempOutput::Writes::Edit : TempOutput::Writes::Seeking);
        } else {
            temp.emplace(output, TempOutput::Writes::Seeking);
        }
        for (size_t i = 0; i < pages.size(); ++i) {
            if (sources[i].several) {
                try {
                    prepare(i);
                } catch (const Failure& failure) {
                    throw SourceFailure(failure);
                } catch (const std::exception& error) {
                    throw SourceFailure(
                        Failure(inputs[sources[i].file], sources[i].index + 1, error.what()));
                }
            }
            const PageSource& page = pages[i];
            if (!dcx) {
                put(temp->path(), output, page, stored[i], {});
            } else if (options.mode == Mode::Insert && edit) {
                put(temp->path(), output, page, stored[i],
                    {0, PAGE_INSERT, options.page + static_cast<int32_t>(i)});
            } else if (options.mode == Mode::Replace && total == 1 && !keepsTable) {
                put(temp->path(), output, page, stored[i], {});
            } else if (options.mode == Mode::Replace) {
                if (total == 1) {
                    // The filter rewrites a one-page file as a plain PCX page; to keep the DCX
                    // the new page goes in front and the old one is removed.
                    put(temp->path(), output, page, stored[i], {0, PAGE_INSERT, 1});
                    DeletePageRequest request{temp->path().c_str(), 2};
                    const int32_t status = filter().deletePage(&request);
                    if (status != RESULT_OK) {
                        throw resultFailure(output, 2, status);
                    }
                } else {
                    put(temp->path(), output, page, stored[i], {0, PAGE_REPLACE, options.page});
                }
            } else {
                // A new or appended page: SAVE_APPEND makes even the first page of an empty
                // file a DCX page.
                put(temp->path(), output, page, stored[i], {SAVE_APPEND, 0, 0});
            }
            if (sources[i].several) {
                pages[i] = PageSource{};
            }
        }
        if (dcx && pageCount(temp->path()) < 1) {
            throw Failure(output, 0, "the written file does not read back");
        }
        checkStored(temp->path(), output, stored,
                    !edit                          ? 1
                    : options.mode == Mode::Append ? total + 1
                                                   : options.page);
        if (edit && options.mode == Mode::Replace && !options.inPlace) {
            compactFile(temp->path(), output);
        }
        temp->commit();
    } catch (const SourceFailure& failure) {
        report(failure);
        report(Failure(output, 0, "not written, since a source could not be read"));
        return 1;
    } catch (const Failure& failure) {
        report(failure);
        return 1;
    }
    return 0;
}

int runDelete(const std::string& file, const PageSelection& selection, bool inPlace) {
    try {
        const EditLock lock(file);
        // The count from any page that reads, so a bad page can still be deleted.
        const int32_t total = pageCount(file);
        if (total == 0) {
            throw countFailure(file);
        }
        std::vector<int32_t> numbers = selectPages(selection, total, file);
        if (total > 1 && numbers.size() >= static_cast<size_t>(total)) {
            throw Failure(file, 0,
                          "every page was selected, and a DCX file keeps at least one (" +
                              pagesMessage(total) + ")");
        }
        TempOutput temp(lock, TempOutput::Writes::Edit);
        // From the back, so that the numbers of the pages still to go stay as they were.
        std::sort(numbers.rbegin(), numbers.rend());
        for (const int32_t number : numbers) {
            DeletePageRequest request{temp.path().c_str(), static_cast<uint32_t>(number)};
            const int32_t status = filter().deletePage(&request);
            if (status != RESULT_OK) {
                std::string detail;
                if (status == ERR_PAGE_RANGE) {
                    detail = pagesMessage(total);
                } else if (status == ERR_NOT_MULTIPAGE) {
                    detail = pagesMessage(total) + ", and its last page is not deleted";
                }
                throw resultFailure(file, number, status, detail);
            }
        }
        if (!inPlace) {
            compactFile(temp.path(), file);
        }
        temp.commit();
    } catch (const Failure& failure) {
        report(failure);
        return 1;
    }
    return 0;
}

int runCompact(const std::vector<std::string>& files) {
    int status = 0;
    for (const std::string& file : files) {
        try {
            // The lock first: it refuses a FIFO before anything would wait to read it.
            const EditLock lock(file);
            if (!isDcx(file)) {
                // Also a missing or unreadable file: described as the other commands do.
                if (pageCount(file) == 0) {
                    throw countFailure(file);
                }
                continue; // a plain PCX file has no table to leave bytes unlisted
            }
            TempOutput temp(lock, TempOutput::Writes::Edit);
            if (compactFile(temp.path(), file)) {
                temp.commit();
            }
        } catch (const Failure& failure) {
            report(failure);
            status = 1;
        }
    }
    return status;
}

} // namespace pcxtool
