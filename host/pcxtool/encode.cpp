// pcxtool encode and delete: images saved as new, appended, inserted or replacing pages, and
// pages deleted, each edit made on a copy that replaces the file only when complete.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/filter.h"
#include "host/formats/formats.h"
#include "host/pcxtool/commands.h"
#include "host/pcxtool/jobs.h"
#include "host/pcxtool/output.h"
#include "interface/results.h"

namespace pcxtool {

using namespace pcxhost;

namespace {

// The most pages a DCX page table lists.
constexpr size_t MAX_PAGES = 1023;

Failure severalPagesIntoPcx(const std::string& output, size_t pages) {
    return Failure(output, 0,
                   "a PCX file holds one page, not " + std::to_string(pages) +
                       "; name the output .dcx for a multi-page file");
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
    struct Input {
        size_t file;
        int32_t index;
        bool several; // one of several images of its file, read only when it is saved
    };
    std::vector<Input> sources;
    bool unreadable = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
        try {
            const int32_t count = imageCount(inputs[i]);
            for (int32_t k = 0; k < count; ++k) {
                sources.push_back({i, k, count > 1});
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
        // What the header claims is checked before any pixel is read: a tiny file can claim
        // gigabytes.
        if (const auto shape = imageShape(input)) {
            requirePixels(input, 0, shape->width, shape->height);
            requireWritable(input, 0, shape->width, shape->height,
                            options.bits != 0 ? options.bits
                            : shape->colour   ? 24
                                              : 1);
        }
        page.stream = streamLayout(input, sources[i].index);
        const int32_t streamed =
            page.stream ? RawRowConverter::depth(*page.stream, options.bits) : 0;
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
        page.xDpi = options.dpi > 0 ? options.dpi : page.image.xDpi > 0 ? page.image.xDpi : 72;
        page.yDpi = options.dpi > 0 ? options.dpi : page.image.yDpi > 0 ? page.image.yDpi : 72;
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
        if (result > MAX_PAGES) {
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
                savePage(temp->path(), output, page, {});
            } else if (options.mode == Mode::Insert && edit) {
                savePage(temp->path(), output, page,
                         {0, PAGE_INSERT, options.page + static_cast<int32_t>(i)});
            } else if (options.mode == Mode::Replace && total == 1 && !keepsTable) {
                savePage(temp->path(), output, page, {});
            } else if (options.mode == Mode::Replace) {
                if (total == 1) {
                    // The filter rewrites a one-page file as a plain PCX page; to keep the DCX
                    // the new page goes in front and the old one is removed.
                    savePage(temp->path(), output, page, {0, PAGE_INSERT, 1});
                    DeletePageRequest request{temp->path().c_str(), 2};
                    const int32_t status = filter().deletePage(&request);
                    if (status != RESULT_OK) {
                        throw resultFailure(output, 2, status);
                    }
                } else {
                    savePage(temp->path(), output, page, {0, PAGE_REPLACE, options.page});
                }
            } else {
                // A new or appended page: SAVE_APPEND makes even the first page of an empty
                // file a DCX page.
                savePage(temp->path(), output, page, {SAVE_APPEND, 0, 0});
            }
            if (sources[i].several) {
                pages[i] = PageSource{};
            }
        }
        if (dcx && pageCount(temp->path()) < 1) {
            throw Failure(output, 0, "the written file does not read back");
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

int runDelete(const std::string& file, int32_t page) {
    try {
        const EditLock lock(file);
        // The count from any page that reads, so a bad page can still be deleted.
        const int32_t total = pageCount(file);
        if (total == 0) {
            throw countFailure(file);
        }
        const int32_t number = page == 0 ? total : page;
        TempOutput temp(lock, TempOutput::Writes::Edit);
        DeletePageRequest request{temp.path().c_str(),
                                  page == 0 ? LAST_PAGE : static_cast<uint32_t>(page)};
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
        temp.commit();
    } catch (const Failure& failure) {
        report(failure);
        return 1;
    }
    return 0;
}

} // namespace pcxtool
