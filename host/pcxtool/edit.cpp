// pcxtool's edits: encoded pages written into a new file, an edited one or standard output,
// pages deleted, files compacted; each edit made on a copy that replaces the file only when
// complete.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

#include "Common/Pcx/pcxheader.h"
#include "Common/pagetable.h"
#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/filter.h"
#include "host/client/output.h"
#include "host/formats/formats.h"
#include "host/pcxtool/commands.h"
#include "host/pcxtool/compact.h"
#include "host/pcxtool/encode.h"
#include "host/pcxtool/jobs.h"
#include "host/pcxtool/streams.h"
#include "interface/results.h"

namespace pcxtool {

using namespace pcxhost;

namespace {

using Mode = EncodeOptions::Mode;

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
            throw damaged(shown, "the page table does not read back");
        }
        at = table.pageOffsets[slot >= 0 ? slot : count - 1];
        if (at != *std::max_element(table.pageOffsets, table.pageOffsets + count)) {
            throw damaged(shown, "the new page is not at the end of the file");
        }
    }
    if (truncate(file.c_str(), static_cast<off_t>(at)) != 0) {
        throw cannotWrite(shown);
    }
    std::FILE* out = std::fopen(file.c_str(), "ab");
    if (out == nullptr) {
        throw cannotWrite(shown);
    }
    const bool written =
        std::fwrite(stored.bytes.data(), 1, stored.bytes.size(), out) == stored.bytes.size();
    if (std::fclose(out) != 0 || !written) {
        throw cannotWrite(shown);
    }
}

// The edited copy compacted into a second file beside it, which then takes the file's place;
// the copy itself where it is compact already.
void commitCompacted(const EditLock& lock, TempOutput& edited, const std::string& shown) {
    TempOutput compacted(lock, TempOutput::Writes::Seeking);
    if (compactInto(edited.path(), compacted.path(), shown)) {
        compacted.commit();
    } else {
        edited.commit();
    }
}

// How the pages go into a file, chosen under the lock an edit holds.
struct Placement {
    bool edit = false;       // into the file that is there
    int32_t total = 0;       // its pages
    bool tabled = false;     // the file that is there holds a page table
    bool keepsTable = false; // a file named .dcx, or holding a page table already, keeps one
    bool dcx = false;
};

Placement choosePlacement(const std::string& output, const EncodeOptions& options,
                          const std::optional<EditLock>& lock, size_t pages) {
    Placement placement;
    placement.edit = lock && lock->target().kind == Target::Kind::File;
    int32_t& total = placement.total;
    if (placement.edit) {
        // The count from any page that reads, so a bad page can still be replaced.
        const FileDescription described = describePages(output, {});
        if (described.failure) {
            throw *described.failure;
        }
        total = described.totalPages;
        placement.tabled = described.dcx;
        if (options.mode == Mode::Replace && options.page > total) {
            throw resultFailure(output, options.page, ERR_PAGE_RANGE, pagesMessage(total));
        }
        if (options.mode == Mode::Insert && options.page > total + 1) {
            throw resultFailure(output, options.page, ERR_PAGE_RANGE, pagesMessage(total));
        }
    } else if (options.mode == Mode::Replace) {
        throw refused(output, "there is no such file to replace a page in", options.page);
    }
    const size_t result =
        static_cast<size_t>(total) + pages - (options.mode == Mode::Replace ? 1 : 0);
    if (result > static_cast<size_t>(MAX_PAGES)) {
        throw tooManyPages(output, static_cast<int64_t>(result));
    }
    placement.keepsTable = endsWithDcx(output) || placement.tabled;
    if (!placement.keepsTable && result > 1 && endsWithPcx(output)) {
        throw severalPagesIntoPcx(output, result);
    }
    placement.dcx = placement.keepsTable || result > 1;
    return placement;
}

// Page i of those written goes where the mode puts it.
void placePage(const std::string& temp, const std::string& output, const EncodeOptions& options,
               const Placement& placement, size_t i, const PageSource& page,
               const StoredPage& stored) {
    if (!placement.dcx) {
        put(temp, output, page, stored, {});
    } else if (options.mode == Mode::Insert && placement.edit) {
        put(temp, output, page, stored, {0, PAGE_INSERT, options.page + static_cast<int32_t>(i)});
    } else if (options.mode == Mode::Replace && placement.total == 1 && !placement.keepsTable) {
        put(temp, output, page, stored, {});
    } else if (options.mode == Mode::Replace) {
        if (placement.total == 1) {
            // The filter rewrites a one-page file as a plain PCX page; to keep the DCX
            // the new page goes in front and the old one is removed.
            put(temp, output, page, stored, {0, PAGE_INSERT, 1});
            DeletePageRequest request{temp.c_str(), 2};
            const int32_t status = filter().deletePage(&request);
            if (status != RESULT_OK) {
                throw resultFailure(output, 2, status);
            }
        } else {
            put(temp, output, page, stored, {0, PAGE_REPLACE, options.page});
        }
    } else {
        // A new or appended page: SAVE_APPEND makes even the first page of an empty
        // file a DCX page.
        put(temp, output, page, stored, {SAVE_APPEND, 0, 0});
    }
}

// Standard output: the filter writes files by name and seeks in them, so the PCX or DCX is
// made in a scratch file, then copied out in one pass.
int writeToStdout(EncodeSources& sources) {
    try {
        const ScratchFile scratch("output");
        for (size_t i = 0; i < sources.size(); ++i) {
            put(scratch.path(), "stdout", sources.page(i), sources.stored()[i],
                sources.size() > 1 ? SaveTarget{SAVE_APPEND, 0, 0} : SaveTarget{});
            sources.done(i);
        }
        checkStored(scratch.path(), "stdout", sources.stored(), 1);
        std::lock_guard lock(outputLock());
        copyFileTo(scratch.path(), stdout, "stdout");
    } catch (const Failure& failure) {
        report(failure);
        return 1;
    }
    return 0;
}

int writeToFile(EncodeSources& sources, const std::string& output, const EncodeOptions& options) {
    try {
        // Edits hold a lock from the first look at the file to the last byte written.
        std::optional<EditLock> lock;
        if (options.mode != Mode::Fresh) {
            lock.emplace(output);
        }
        const Placement placement = choosePlacement(output, options, lock, sources.size());
        std::optional<TempOutput> temp;
        if (lock) {
            temp.emplace(*lock,
                         placement.edit ? TempOutput::Writes::Edit : TempOutput::Writes::Seeking);
        } else {
            temp.emplace(output, TempOutput::Writes::Seeking);
        }
        for (size_t i = 0; i < sources.size(); ++i) {
            placePage(temp->path(), output, options, placement, i, sources.sourcePage(i),
                      sources.stored()[i]);
            sources.done(i);
        }
        if (placement.dcx && pageCount(temp->path()) < 1) {
            throw damaged(output, "the written file does not read back");
        }
        checkStored(temp->path(), output, sources.stored(),
                    !placement.edit                ? 1
                    : options.mode == Mode::Append ? placement.total + 1
                                                   : options.page);
        if (placement.edit && options.mode == Mode::Replace && !options.inPlace) {
            commitCompacted(*lock, *temp, output);
        } else {
            temp->commit();
        }
    } catch (const SourceFailure& failure) {
        report(failure);
        report(notWritten(output));
        return 1;
    } catch (const Failure& failure) {
        report(failure);
        return 1;
    }
    return 0;
}

} // namespace

int writeEncoded(EncodeSources& sources, const std::string& output, const EncodeOptions& options) {
    return output == "-" ? writeToStdout(sources) : writeToFile(sources, output, options);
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
            throw refused(file, "every page was selected, and a DCX file keeps at least one (" +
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
        if (inPlace) {
            temp.commit();
        } else {
            commitCompacted(lock, temp, file);
        }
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
            // Read where it is: only a file that changes is written.
            TempOutput temp(lock, TempOutput::Writes::Seeking);
            if (compactInto(lock.target().path, temp.path(), file)) {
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
