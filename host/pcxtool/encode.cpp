// pcxtool encode and delete: images saved as new, appended, inserted or replacing pages, and
// pages deleted, each edit made on a copy that replaces the file only when complete.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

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

int runEncode(const std::vector<std::string>& inputs, const std::string& output,
              const EncodeOptions& options, int jobs) {
    // Read every source first (side by side with --jobs); the output is written only when all
    // of them are ready, so a bad source leaves the output as it was. Each is converted to
    // its depth by the save callbacks.
    // Each source gives one page, or several for a PNM stream.
    std::vector<std::vector<PageSource>> sources(inputs.size());
    std::vector<char> failed(inputs.size(), 0);
    Progress progress(inputs.size(), "encode");
    forEach(inputs.size(), jobs, [&](size_t i) {
        try {
            std::optional<SourceLayout> stream = streamLayout(inputs[i]);
            if (stream && RawRowConverter::takes(*stream, options.bits)) {
                // Straight from the file to the saver, a block of rows at a time: these
                // sources hold no alpha to flatten.
                PageSource& page = sources[i].emplace_back();
                page.stream = stream;
                page.image.width = page.stream->width;
                page.image.height = page.stream->height;
                page.image.xDpi = page.stream->xDpi;
                page.image.yDpi = page.stream->yDpi;
                page.bits = page.stream->bits;
            } else {
                for (Image& image : readImages(inputs[i])) {
                    PageSource& page = sources[i].emplace_back();
                    page.image = std::move(image);
                    flatten(page.image, options.background, inputs[i]);
                    page.bits = options.bits != 0 ? options.bits : defaultBits(page.image);
                }
            }
            for (PageSource& page : sources[i]) {
                page.dither = options.dither;
                page.xDpi = options.xDpi > 0      ? options.xDpi
                            : page.image.xDpi > 0 ? page.image.xDpi
                                                  : 72;
                page.yDpi = options.yDpi > 0      ? options.yDpi
                            : page.image.yDpi > 0 ? page.image.yDpi
                                                  : 72;
            }
        } catch (const Failure& failure) {
            failed[i] = 1;
            report(failure);
        } catch (const std::exception& error) {
            failed[i] = 1;
            report(Failure(inputs[i], 0, error.what()));
        }
        progress.step();
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        report(Failure(output, 0, "not written, since a source could not be read"));
        return 1;
    }
    std::vector<PageSource> pages;
    for (auto& source : sources) {
        std::move(source.begin(), source.end(), std::back_inserter(pages));
    }
    if (options.mode == EncodeOptions::Mode::Replace && pages.size() > 1) {
        report(Failure(output, options.page,
                       "--replace replaces a page with exactly one image; the source holds " +
                           std::to_string(pages.size())));
        return 1;
    }

    if (isStream(output)) {
        // Standard output, a pipe or a FIFO: the filter writes files by name and seeks in
        // them, so the PCX or DCX is made in a scratch file, then copied out in one pass.
        const std::string shown = output == "-" ? "stdout" : output;
        try {
            const ScratchFile scratch("output");
            for (size_t i = 0; i < pages.size(); ++i) {
                savePage(scratch.path(), shown, pages[i],
                         pages.size() > 1 ? SaveTarget{SAVE_APPEND, 0, 0} : SaveTarget{});
            }
            std::lock_guard lock(outputLock());
            if (output == "-") {
                copyFileTo(scratch.path(), stdout, shown);
            } else {
                std::FILE* out = std::fopen(output.c_str(), "wb");
                if (out == nullptr) {
                    throw Failure(shown, 0, std::string("cannot write: ") + std::strerror(errno));
                }
                try {
                    copyFileTo(scratch.path(), out, shown);
                } catch (...) {
                    std::fclose(out);
                    throw;
                }
                if (std::fclose(out) != 0) {
                    throw Failure(shown, 0, std::string("cannot write: ") + std::strerror(errno));
                }
            }
        } catch (const Failure& failure) {
            report(failure);
            return 1;
        }
        return 0;
    }
    try {
        using Mode = EncodeOptions::Mode;
        const bool exists = std::filesystem::exists(output);
        const bool edit = options.mode != Mode::Fresh && exists;
        int32_t total = 0;
        if (edit) {
            const FileInfo first = firstPage(output);
            total = first.totalPages;
            if (options.mode == Mode::Replace && options.page > total) {
                throw resultFailure(output, options.page, ERR_PAGE_RANGE, pagesMessage(total));
            }
            if (options.mode == Mode::Insert && options.page > total + 1) {
                throw resultFailure(output, options.page, ERR_PAGE_RANGE, pagesMessage(total));
            }
        } else if (options.mode == Mode::Replace) {
            throw Failure(output, options.page, "there is no such file to replace a page in");
        }
        const bool dcx = endsWithDcx(output) || pages.size() > 1 || options.mode != Mode::Fresh ||
                         (edit && isDcx(output));
        // A file named .dcx, or holding a page table already, keeps one.
        const bool keepsTable = endsWithDcx(output) || (edit && isDcx(output));
        TempOutput temp(output, edit);
        for (size_t i = 0; i < pages.size(); ++i) {
            const PageSource& page = pages[i];
            if (!dcx) {
                savePage(temp.path(), output, page, {});
            } else if (options.mode == Mode::Insert && edit) {
                savePage(temp.path(), output, page,
                         {0, PAGE_INSERT, options.page + static_cast<int32_t>(i)});
            } else if (options.mode == Mode::Replace && total == 1 && !keepsTable) {
                savePage(temp.path(), output, page, {});
            } else if (options.mode == Mode::Replace) {
                if (total == 1) {
                    // The filter rewrites a one-page file as a plain PCX page; to keep the DCX
                    // the new page goes in front and the old one is removed.
                    savePage(temp.path(), output, page, {0, PAGE_INSERT, 1});
                    DeletePageRequest request{temp.path().c_str(), 2};
                    const int32_t status = filter().deletePage(&request);
                    if (status != RESULT_OK) {
                        throw resultFailure(output, 2, status);
                    }
                } else {
                    savePage(temp.path(), output, page, {0, PAGE_REPLACE, options.page});
                }
            } else {
                // A new or appended page: SAVE_APPEND makes even the first page of an empty
                // file a DCX page.
                savePage(temp.path(), output, page, {SAVE_APPEND, 0, 0});
            }
        }
        if (dcx && pageCount(temp.path()) < 1) {
            throw Failure(output, 0, "the written file does not read back");
        }
        if (edit && options.mode == Mode::Replace && !options.inPlace) {
            compactFile(temp.path(), output);
        }
        temp.commit();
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
        const FileInfo first = firstPage(file);
        std::vector<int32_t> numbers = selectPages(selection, first.totalPages, file);
        if (first.totalPages > 1 && numbers.size() >= static_cast<size_t>(first.totalPages)) {
            throw Failure(file, 0,
                          "every page was selected, and a DCX file keeps at least one (" +
                              pagesMessage(first.totalPages) + ")");
        }
        TempOutput temp(file, true);
        // From the back, so that the numbers of the pages still to go stay as they were.
        std::sort(numbers.rbegin(), numbers.rend());
        for (const int32_t number : numbers) {
            DeletePageRequest request{temp.path().c_str(), static_cast<uint32_t>(number)};
            const int32_t status = filter().deletePage(&request);
            if (status != RESULT_OK) {
                std::string detail;
                if (status == ERR_NOT_MULTIPAGE || status == ERR_PAGE_RANGE) {
                    detail = pagesMessage(first.totalPages);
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
            if (!isDcx(file)) {
                // Also a missing or unreadable file: described as the other commands do.
                firstPage(file);
                continue; // a plain PCX file has no table to leave bytes unlisted
            }
            TempOutput temp(file, true);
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
