/*
 * Carries out the info, decode, encode, delete and split commands on PCX and DCX files, and checks
 * and expands the patterns that name their outputs. Pages are loaded through takeRow into a
 * PageSink, and saved from a PageSource through the prepare, row and finish callbacks. An
 * exception inside one of these callbacks is parked in the load or save context and thrown again
 * once the filter has returned. Output files are built in a TempOutput, which takes the target's
 * place only on commit. Work is spread over threads by forEach, so printing goes through
 * outputLock, and the creation mask must be set before a command runs.
 */
#include "host/commands.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "host/convert.h"
#include "host/filter.h"
#include "interface/records.h"
#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcxtool {

namespace {

// Permission bits withheld from new output files. It has no lock, so it must hold its final value
// before threads start making TempOutputs.
unsigned creationMask = 022;
std::mutex outputLock; // stderr, stdout and the progress line

// A status no filter code uses: a row callback of ours failed and left its reason behind.
constexpr int32_t HOST_STOPPED = -1000;
constexpr uint32_t READ_BUFFER_BYTES = 64 * 1024;

// One line on stderr, "pcxtool: 3/10 decode", when stderr is a terminal and there is more
// than one item.
class Progress {
  public:
    // With a total of 0 or 1, or with stderr sent to a file, shown_ is false and nothing is
    // printed, though steps are still counted.
    Progress(size_t total, std::string label)
        : total_(total), label_(std::move(label)), shown_(total > 1 && isatty(STDERR_FILENO)) {}
    // Wipes the line so that the shell prompt or later output starts clean. It takes outputLock,
    // so a Progress must not be destroyed while the same thread holds that lock.
    ~Progress() {
        if (shown_) {
            std::lock_guard lock(outputLock);
            std::fprintf(stderr, "\r\033[K");
        }
    }
    // Called from pool threads as items end. The atomic count needs no lock; the lock keeps one
    // thread's text from mixing with another's. With label "decode" and a total of 10, the third
    // step prints "pcxtool: decode 3/10" over the line before it.
    void step() {
        const size_t done = ++done_;
        if (shown_) {
            std::lock_guard lock(outputLock);
            std::fprintf(stderr, "\r\033[Kpcxtool: %s %zu/%zu", label_.c_str(), done, total_);
        }
    }

  private:
    size_t total_;
    std::string label_;
    bool shown_;
    std::atomic<size_t> done_{0};
};

// Takes outputLock, which is not recursive: a caller that holds it, as decodeTo does while writing
// to stdout, must let go before it reports.
void report(const Failure& failure) {
    static const bool terminal = isatty(STDERR_FILENO);
    std::lock_guard lock(outputLock);
    // Over a progress line, if one is showing.
    std::fprintf(stderr, "%s%s\n", terminal ? "\r\033[K" : "", failure.message().c_str());
}

// Run work(i) for i below count on up to jobs threads; the filter keeps no global state, so
// loads and saves of different files may run side by side.
void forEach(size_t count, int jobs, const std::function<void(size_t)>& work) {
    // Never more threads than items: 10 items with 4 jobs give 4 threads, 2 items with 8 jobs give
    // 2. Zero or negative jobs count as 1.
    const size_t threads = std::min<size_t>(count, static_cast<size_t>(std::max(jobs, 1)));
    // One thread's worth of work runs on the caller itself, in index order. runDecode relies on
    // this to write pages to stdout in sequence.
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) {
            work(i);
        }
        return;
    }
    // The shared counter hands out each index once, to whichever thread is free next, so long
    // items do not hold up the others. Items may finish in any order, and results that need an
    // order must be stored by index.
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
        // An exception leaving a thread's function ends the process, so work has to catch its
        // failures and record them itself.
        pool.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) {
                work(i);
            }
        });
    }
    // The threads use next, count and work by reference, so they must all have ended before this
    // function returns.
    for (auto& thread : pool) {
        thread.join();
    }
}

// A file written beside its target under a hidden temporary name and renamed over it only
// when complete, so a failure never leaves a partial output. With copy, it starts as a copy
// of the target (for edits of an existing file) and keeps the target's permissions.
class TempOutput {
  public:
    // Leaves an empty file or a full copy of the target on disk, closed, for others to open again
    // through path(). Throws Failure when the temporary cannot be made or filled.
    TempOutput(std::string target, bool copy) : target_(std::move(target)) {
        const std::filesystem::path where(target_);
        std::filesystem::path folder = where.parent_path();
        if (folder.empty()) {
            // A bare file name has an empty parent path; "." keeps the temporary in the same
            // directory as the target, and so on the same file system, which rename needs.
            folder = ".";
        }
        std::string name =
            (folder / ("." + where.filename().string() + ".pcxtool-XXXXXX")).string();
        // mkstemp replaces the six X's inside name with characters that make it unique, so name
        // holds the real path only after this call.
        const int fd = mkstemp(name.data());
        if (fd == -1) {
            throw Failure(target_, 0,
                          std::string("cannot create a file beside it: ") + std::strerror(errno));
        }
        path_ = name;
        // mkstemp creates the file for its owner alone, and fchmod does not apply the process
        // mask, so the mask is applied by hand: 0666 with mask 022 gives 0644.
        mode_t mode = 0666 & ~creationMask;
        if (copy) {
            struct stat info {};
            if (stat(target_.c_str(), &info) == 0) {
                mode = info.st_mode & 07777;
            }
            // If this throws, the constructor has not finished and the destructor will not run,
            // which is why copyInto closes fd and removes the temporary itself.
            copyInto(fd);
        }
        fchmod(fd, mode);
        close(fd);
    }
    // Removes a temporary that was not committed. An empty path_ means that there is nothing left
    // to remove.
    ~TempOutput() {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    const std::string& path() const { return path_; }
    // Call it last, once whoever wrote to path() has closed the file. The rename replaces the
    // target in one step; if it fails, path_ stays set and the destructor removes the temporary.
    void commit() {
        if (std::rename(path_.c_str(), target_.c_str()) != 0) {
            throw Failure(target_, 0, std::string("cannot replace it: ") + std::strerror(errno));
        }
        // The temporary name no longer exists, so the destructor must have nothing to unlink.
        path_.clear();
    }

  private:
    void copyInto(int fd) {
        const int source = open(target_.c_str(), O_RDONLY | O_CLOEXEC);
        if (source == -1) {
            // errno is saved first, since close and unlink may change it before the message is
            // built.
            const int error = errno;
            close(fd);
            unlink(path_.c_str());
            path_.clear();
            throw Failure(target_, 0, std::string("cannot open: ") + std::strerror(error));
        }
        std::vector<char> block(1 << 16);
        for (;;) {
            const ssize_t got = read(source, block.data(), block.size());
            if (got == 0) {
                break;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // put counts the bytes of this block written so far, and -1 marks a failure. A failed
            // read starts at -1, so it skips the write loop and shares the clean-up below with
            // failed writes.
            ssize_t put = got < 0 ? -1 : 0;
            while (put >= 0 && put < got) {
                // A write may take fewer bytes than asked, so the loop goes on from put: if 40000
                // of 65536 bytes are taken, the next call offers the remaining 25536. An
                // interrupted write is simply tried again.
                const ssize_t now = write(fd, block.data() + put, static_cast<size_t>(got - put));
                if (now < 0 && errno != EINTR) {
                    put = -1;
                } else if (now > 0) {
                    put += now;
                }
            }
            if (put < 0) {
                const int error = errno;
                close(source);
                close(fd);
                unlink(path_.c_str());
                path_.clear();
                throw Failure(target_, 0, std::string("cannot copy: ") + std::strerror(error));
            }
        }
        close(source);
    }

    std::string target_;
    std::string path_;
};

// False when the file cannot be opened or is shorter than the signature: gcount then falls short
// of bytes, and the comparison is not reached.
bool startsWith(const std::string& file, const void* magic, size_t bytes) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> head(bytes);
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    return in.gcount() == static_cast<std::streamsize>(bytes) &&
           std::memcmp(head.data(), magic, bytes) == 0;
}

bool isPng(const std::string& file) {
    return startsWith(file, "\x89PNG\r\n\x1a\n", 8);
}

bool isDcx(const std::string& file) {
    const uint8_t signature[4] = {0xB1, 0x68, 0xDE, 0x3A};
    return startsWith(file, signature, 4);
}

// Judges by the name alone, in any letter case: "scan.DCX" counts, a name under four characters
// does not. isDcx looks at the content instead.
bool endsWithDcx(const std::string& name) {
    if (name.size() < 4) {
        return false;
    }
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) {
        // The cast to unsigned char matters: tolower is undefined for a negative char, which bytes
        // above 127 become where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return tail == ".dcx";
}

// The failure for a page fltInfo refused, with a hint when the file is plainly something else.
Failure infoFailure(const std::string& file, int32_t page, int32_t status) {
    std::string detail;
    if (status == ERR_OPEN) {
        // Reads errno as the failed open left it, so infoFailure has to be called before anything
        // else that may change it. describeAnyPage makes no further call after ERR_OPEN.
        detail = std::strerror(errno);
    } else if (status == ERR_BAD_FORMAT && page == 1 && isPng(file)) {
        detail = "the file is a PNG image (pcxtool encode makes PCX from it)";
    }
    return resultFailure(file, page, status, detail);
}

uint32_t littleEndian32(const uint8_t* at) {
    // Each byte is widened to 32 unsigned bits before it is shifted, so a top byte of 0x80 or more
    // does not overflow a signed int. Bytes 01 02 00 00 give 0x201, which is 513.
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// fltInfo describes no page of 8 bits in 4 planes (colour plus an alpha plane, as ImageMagick
// writes images with transparency), yet fltLoad delivers its first three planes as 24-bit rows.
// For that one layout pcxtool reads the page table and the header itself.
bool describeFourPlanePage(const std::string& file, int32_t page, FileInfo& info) {
    // Returns false for whatever it cannot open, read in full or recognise as this layout, and the
    // caller then keeps the filter's own status. info is written only on success.
    const int64_t handle = kernelOpen(file.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (handle == -1) {
        return false;
    }
    // Room for the signature and 1024 page offsets: 4 + 4 * 1024 = 4100. The zero fill makes a
    // file shorter than this end its table early, so the result of the read needs no check.
    std::vector<uint8_t> table(4100, 0);
    (void)kernelRead(handle, table.data(), static_cast<uint32_t>(table.size()));
    // Without a page table the file is one page that starts at offset 0.
    int32_t total = 1;
    uint32_t start = 0;
    if (littleEndian32(table.data()) == DCX_SIGNATURE) {
        total = 0;
        // The table ends at the first zero offset. The limit of 1023 keeps the index inside the
        // buffer: the last entry looked at is 1022, at byte 4092.
        while (total < 1023 && littleEndian32(&table[4 + 4 * total]) != 0) {
            ++total;
        }
        if (page <= total) {
            // Page numbers start at 1, so page 3 takes its offset from byte 4 + 4 * 2 = 12 of the
            // file.
            start = littleEndian32(&table[4 + 4 * (page - 1)]);
        }
    }
    uint8_t header[128] = {};
    // The page number is tested first, so a page outside the table stops here without a seek, and
    // a header cut short by the end of the file is refused.
    const bool read = page >= 1 && page <= total &&
                      kernelSeek(handle, start, KERNEL_SEEK_START) == int64_t{start} &&
                      kernelRead(handle, header, sizeof(header)) == sizeof(header);
    kernelClose(handle);
    if (!read || header[0] != 10 || header[3] != 8 || header[65] != 4) {
        return false;
    }
    // The header's 16-bit fields are stored low byte first and taken as signed, so a window may
    // start at a negative coordinate.
    auto word = [&](int at) { return static_cast<int16_t>(header[at] | header[at + 1] << 8); };
    info = FileInfo{};
    info.format = FORMAT_PCX;
    // The window's corners are both inside the image, hence the 1: from 0 to 639 is 640 pixels.
    // Widening to 32 bits first keeps the difference of two 16-bit values from overflowing.
    info.width = int32_t{word(8)} - word(4) + 1;
    info.height = int32_t{word(10)} - word(6) + 1;
    // 32 is what makes loadInto ask for 24-bit rows of this page.
    info.bitsPerPixel = 32;
    info.xResolution = word(12);
    info.yResolution = word(14);
    info.pageNumber = page;
    info.totalPages = total;
    const char16_t name[] = u"Run Length";
    // The array's end includes the terminating zero, so the copied name is terminated too.
    std::copy(std::begin(name), std::end(name), info.compression);
    return true;
}

// fltInfo on a page, with the four-plane page described by pcxtool itself.
int32_t describeAnyPage(const std::string& file, int32_t page, FileInfo& info) {
    const int32_t status = describePage(file, page, info);
    // A bad format is the one refusal that the four-plane layout can explain; other statuses, such
    // as a failed open, go back unchanged.
    if (status == ERR_BAD_FORMAT && describeFourPlanePage(file, page, info)) {
        return RESULT_OK;
    }
    return status;
}

// The description of page 1, which also gives the page count.
FileInfo firstPage(const std::string& file) {
    FileInfo info;
    const int32_t status = describeAnyPage(file, 1, info);
    if (status != RESULT_OK) {
        throw infoFailure(file, 1, status);
    }
    return info;
}

// Describes a page that is to be decoded, so it refuses what could not be: a number outside 1 to
// totalPages, or an empty window. totalPages comes from firstPage on the same file.
FileInfo pageInfo(const std::string& file, int32_t page, int32_t totalPages) {
    if (page < 1 || page > totalPages) {
        throw resultFailure(file, page, ERR_PAGE_RANGE,
                            "the file has " + std::to_string(totalPages) + " page" +
                                (totalPages == 1 ? "" : "s"));
    }
    FileInfo info;
    const int32_t status = describeAnyPage(file, page, info);
    if (status != RESULT_OK) {
        throw infoFailure(file, page, status);
    }
    // A window whose right or bottom edge lies before its left or top edge gives a size below 1.
    // Stopping here keeps such sizes out of the row and buffer arithmetic.
    if (info.width < 1 || info.height < 1) {
        throw Failure(file, page, "the page has no pixels (its window is empty)");
    }
    return info;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// ---- loading a page through fltLoad ----

// What a load hands each row to; begin sees the palette the loader set.
struct PageSink {
    // A load calls begin once, before the first row, and row once for each row delivered. Either
    // may throw: takeRow catches it and loadInto throws it again.
    virtual ~PageSink() = default;
    virtual void begin(const PageLayout& layout) = 0;
    virtual void row(int32_t index, const uint8_t* packed) = 0;
};

// Lives on loadInto's stack and reaches takeRow as the callback owner, so it is valid just for the
// length of one load call.
struct LoadContext {
    PageSink* sink;
    PageLayout layout;
    bool begun = false;
    std::exception_ptr error;
};

int32_t takeRow(uint64_t owner, BitmapDescriptor* bitmap, uint8_t* row, int32_t, int32_t index,
                int32_t count, uint64_t) {
    auto* context = reinterpret_cast<LoadContext*>(owner);
    try {
        // The layout is completed at the first row and not before the load, because the palette is
        // taken from the bitmap as the loader has filled it by then.
        if (!context->begun) {
            PageLayout& layout = context->layout;
            if (layout.bits <= 8) {
                // The clamp keeps the loop within 256 entries whatever count the bitmap carries.
                const int32_t used = std::clamp(bitmap->colorsUsed, 0, 256);
                for (int32_t i = 0; i < used; ++i) {
                    const PaletteEntry& entry = bitmap->palette[i];
                    layout.palette.push_back({entry.red, entry.green, entry.blue});
                }
                // Makes the palette exactly as long as the depth can index: 4 bits give 16
                // entries. Missing entries take Rgb's default value and surplus ones are dropped,
                // so no pixel index can fall outside it.
                layout.palette.resize(size_t{1} << layout.bits);
            }
            context->sink->begin(layout);
            context->begun = true;
        }
        if (count != 1) {
            throw std::runtime_error("the filter handed over " + std::to_string(count) +
                                     " rows at once");
        }
        context->sink->row(index, row);
        return RESULT_OK;
    } catch (...) {
        // The exception must not travel through the filter's frames, so it is kept here and the
        // returned status makes the load stop.
        context->error = std::current_exception();
        return HOST_STOPPED;
    }
}

// Decode one page into the sink, row by row; the host holds no image storage of its own.
void loadInto(const std::string& file, int32_t page, const FileInfo& info, PageSink& sink) {
    // A 32-bit page arrives as 24-bit rows: the loader leaves the fourth plane out.
    const int32_t bits = info.bitsPerPixel == 32 ? 24 : info.bitsPerPixel;
    BitmapDescriptor bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = bits;
    // Bits rounded up to whole bytes with no further padding: 10 pixels of 1 bit take 2 bytes, 3
    // pixels of 4 bits also 2, 5 pixels of 24 bits 15. The product is formed in 64 bits so that a
    // wide page cannot overflow it.
    bitmap.bytesPerLine = static_cast<int32_t>((static_cast<int64_t>(info.width) * bits + 7) / 8);
    LoadContext context{&sink, {}, false, nullptr};
    context.layout.width = info.width;
    context.layout.height = info.height;
    context.layout.bits = bits;
    FileOptions options{};
    options.pageNumber = page;
    LoadRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = takeRow;
    request.callbackOwner = reinterpret_cast<uint64_t>(&context);
    request.readBufferSize = READ_BUFFER_BYTES;
    request.fileOptions = &options;
    const int32_t status = filter().load(&request);
    // Looked at before the status, since after a stopped callback the status would hide the real
    // reason. A Failure passes as it is; another standard exception gets the file and page added.
    if (context.error) {
        try {
            std::rethrow_exception(context.error);
        } catch (const Failure&) {
            throw;
        } catch (const std::exception& error) {
            throw Failure(file, page, error.what());
        }
    }
    if (status != RESULT_OK) {
        throw resultFailure(file, page, status);
    }
    // A load that succeeds without a single row never called begin, so the sink would have no size
    // or palette to make an output from.
    if (!context.begun) {
        throw Failure(file, page, "the page gave no rows");
    }
}

struct WriterSink : PageSink {
    explicit WriterSink(RowWriter& writer) : writer(writer) {}
    void begin(const PageLayout& layout) override { writer.begin(layout); }
    // The row index is dropped: the rows go to the writer in the order in which the filter
    // delivers them.
    void row(int32_t, const uint8_t* packed) override { writer.row(packed); }
    RowWriter& writer;
};

// A whole page in memory, for split to PCX.
struct ImageSink : PageSink {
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
    // Places each row by its index, so the order of delivery does not matter here, and a row that
    // never came stays zero.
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
            // Unpacks one index a byte, the leftmost pixel from the top bits. With 4 bits, x = 3
            // starts at bit 12: byte 1, shift 8 - 4 - 4 = 0, mask 15, so the low half. With 2
            // bits, x = 1 shifts by 4 and masks with 3.
            const size_t bit = x * static_cast<size_t>(bits);
            out[x] = static_cast<uint8_t>((packed[bit / 8] >> (8 - bits - bit % 8)) &
                                          ((1u << bits) - 1));
        }
    }
    Image image;
    int32_t bits = 0;
};

// ---- output names ----

std::string expandPattern(const std::string& pattern, int32_t page, const std::string& name) {
    // Replaces %d by the page, %s by the name and %% by one percent sign. The results go straight
    // to out and are not scanned again, so a percent sign inside name stays as it is. It accepts
    // the same forms as validPattern; change the two together.
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 >= pattern.size()) {
            out += pattern[i];
            continue;
        }
        size_t j = i + 1;
        if (pattern[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        // A leading zero chooses the fill: page 7 gives "007" for %03d and two spaces and a 7 for
        // %3d. A number longer than the width is kept whole.
        const bool zero = pattern[j] == '0';
        size_t width = 0;
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) {
            width = width * 10 + static_cast<size_t>(pattern[j] - '0');
            ++j;
        }
        if (j < pattern.size() && pattern[j] == 'd') {
            std::string number = std::to_string(page);
            if (number.size() < width) {
                number.insert(0, width - number.size(), zero ? '0' : ' ');
            }
            out += number;
            i = j;
        } else if (j == i + 1 && pattern[j] == 's') {
            out += name;
            i = j;
        } else {
            // Not a known form: the percent sign is kept, and since i has not moved, the
            // characters after it are copied by the following rounds.
            out += pattern[i];
        }
    }
    return out;
}

std::string stem(const std::string& file) {
    // Drops the folder and the last extension: "in/scan.01.pcx" gives "scan.01".
    return std::filesystem::path(file).stem().string();
}

// Decode one page to a named file (through a temporary beside it) or to stdout.
void decodeTo(const std::string& input, int32_t page, const FileInfo& info,
              const std::string& output) {
    const OutputFormat format = outputFormat(output);
    if (output == "-") {
        // Held for the whole page, so no progress line or report falls between its rows. It is
        // released on the way out, before the caller's handler reports a failure.
        std::lock_guard lock(outputLock);
        RowWriter writer(stdout, format, "stdout");
        WriterSink sink(writer);
        loadInto(input, page, info, sink);
        writer.end();
        return;
    }
    TempOutput temp(output, false);
    std::FILE* out = std::fopen(temp.path().c_str(), "wb");
    if (out == nullptr) {
        throw Failure(output, 0, std::string("cannot write: ") + std::strerror(errno));
    }
    // The writer lives inside this block, so it is gone before out is closed on either path. After
    // a failure the file is closed here and temp's destructor removes it.
    try {
        RowWriter writer(out, format, output);
        WriterSink sink(writer);
        loadInto(input, page, info, sink);
        writer.end();
    } catch (...) {
        std::fclose(out);
        throw;
    }
    // Buffered bytes may reach the disk only now, so a full disk can first show itself here. The
    // result is checked before the commit, or a cut-off file could replace a good one.
    if (std::fclose(out) != 0) {
        throw Failure(output, 0, std::string("cannot write: ") + std::strerror(errno));
    }
    temp.commit();
}

// ---- saving through fltSave ----

// What one page is saved from; the conversion to the target depth runs in the callbacks.
struct PageSource {
    Image image;                  // only its size when raw is set
    std::optional<RawSource> raw; // rows read from the file as the save asks for them
    int32_t bits = 0;
    bool dither = false;
    int32_t xDpi = 72;
    int32_t yDpi = 72;
};

// A source that streams into the save and fails part way: reported as a failed read would be.
struct SourceFailure : Failure {
    // Copies an existing Failure under a type of its own, so that runEncode can tell a source that
    // broke off from a fault with the output file.
    explicit SourceFailure(const Failure& failure) : Failure(failure) {}
};

// Owns what prepareRows hands out by pointer, so it must outlive the save call; savePage keeps it
// on its stack. One of the two converters is filled, depending on whether the source is raw.
struct SaveContext {
    const PageSource* source;
    std::optional<RowConverter> converter;
    std::optional<RawRowConverter> rawConverter;
    BitmapDescriptor prepared;
    PaletteBlock palette;
    std::vector<uint8_t> rowBuffer;
    std::exception_ptr error;
};

// The target depth's bitmap, palette and row buffer; the palette is chosen (and the image
// quantized, if it must be) here.
int32_t prepareRows(BitmapDescriptor*, BitmapDescriptor** prepared, int32_t, uint32_t*,
                    uint8_t** rowBuffer, int32_t, uint64_t userValueA, uint64_t,
                    PaletteBlock** palette) {
    auto* context = reinterpret_cast<SaveContext*>(userValueA);
    try {
        const PageSource& source = *context->source;
        int32_t bytesPerLine = 0;
        const std::vector<Rgb>* colours = nullptr;
        if (source.raw) {
            const RawRowConverter* made = nullptr;
            try {
                made = &context->rawConverter.emplace(*source.raw);
            } catch (const Failure& failure) {
                // Building the raw converter can fail on the source file, so the failure is marked
                // as the source's before the outer handler stores it.
                throw SourceFailure(failure);
            }
            const RawRowConverter& converter = *made;
            bytesPerLine = converter.bytesPerLine();
            colours = &converter.palette();
        } else {
            const RowConverter& converter =
                context->converter.emplace(source.image, source.bits, source.dither);
            bytesPerLine = converter.bytesPerLine();
            colours = &converter.palette();
        }
        BitmapDescriptor& bitmap = context->prepared;
        bitmap = BitmapDescriptor{};
        bitmap.width = source.image.width;
        bitmap.height = source.image.height;
        bitmap.bitsPerPixel = source.bits;
        bitmap.bytesPerLine = bytesPerLine;
        bitmap.xResolution = source.xDpi;
        bitmap.yResolution = source.yDpi;
        bitmap.viewPerspective = 1;
        context->palette = PaletteBlock{};
        // Palette entries are stored blue, green, red. Those beyond the colours given stay zero,
        // and no more than 256 are copied.
        for (size_t i = 0; i < colours->size() && i < 256; ++i) {
            const Rgb colour = (*colours)[i];
            context->palette.entries[i] = {colour.blue, colour.green, colour.red, 0};
        }
        // Sized once here. The saver gets a pointer into this vector, so it must not be resized
        // again while the save runs.
        context->rowBuffer.assign(static_cast<size_t>(bytesPerLine), 0);
        *prepared = &bitmap;
        *rowBuffer = context->rowBuffer.data();
        *palette = &context->palette;
        return RESULT_OK;
    } catch (...) {
        context->error = std::current_exception();
        return HOST_STOPPED;
    }
}

// Nothing is freed: the bitmap, buffer and palette belong to the SaveContext. Setting the pointers
// to null just takes them back from the saver.
int32_t finishRows(BitmapDescriptor*, BitmapDescriptor** prepared, uint32_t*, uint8_t** rowBuffer,
                   PaletteBlock** palette) {
    *prepared = nullptr;
    *rowBuffer = nullptr;
    *palette = nullptr;
    return RESULT_OK;
}

// One row of the target depth, converted now.
int32_t giveRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t index, int32_t,
                uint32_t, uint64_t userValueA, uint64_t, PaletteBlock*) {
    auto* context = reinterpret_cast<SaveContext*>(userValueA);
    // A row outside the image stops the save without a stored exception, so savePage reports the
    // filter's status instead.
    if (index < 0 || index >= context->source->image.height) {
        return HOST_STOPPED;
    }
    try {
        if (context->rawConverter) {
            try {
                context->rawConverter->row(index, rowBuffer);
            } catch (const Failure& failure) {
                throw SourceFailure(failure);
            }
        } else if (context->converter) {
            context->converter->row(index, rowBuffer);
        } else {
            // Neither converter exists, so prepareRows has not succeeded and there is nothing to
            // take rows from.
            return HOST_STOPPED;
        }
    } catch (...) {
        context->error = std::current_exception();
        return HOST_STOPPED;
    }
    return RESULT_OK;
}

// The saver asks whether the target already is a PCX-family file: fltInfo on it answers.
int32_t describeTarget(const char* fileName, FileInfo* info, int32_t size, int32_t, uint64_t) {
    if (fileName == nullptr || info == nullptr) {
        return ERR_NULL_ARGUMENT;
    }
    FileInfo answer;
    const int32_t status = describePage(fileName, 1, answer);
    if (status == RESULT_OK) {
        // Copies no more than the caller's size allows, and nothing for a negative one. On failure
        // info is left untouched.
        std::memcpy(info, &answer, std::min<size_t>(sizeof(answer), std::max(size, 0)));
    }
    return status;
}

// Writes to file but names shownName in its failures, so that messages show the user's output and
// not the temporary. A page number of 0 means that no particular page is meant.
void savePage(const std::string& file, const std::string& shownName, const PageSource& page,
              uint32_t saveFlags, uint32_t pageFlags, int32_t pageNumber) {
    SaveContext context{&page, std::nullopt, std::nullopt, {}, {}, {}, nullptr};
    BitmapDescriptor source{};
    source.width = page.image.width;
    source.height = page.image.height;
    source.bitsPerPixel = page.bits;
    source.viewPerspective = 1;
    SaveOptions options{};
    options.flags = pageFlags;
    options.pageNumber = pageNumber;
    SaveRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &source;
    request.bitsPerPixel = static_cast<uint32_t>(page.bits);
    request.flags = saveFlags;
    request.userValueA = reinterpret_cast<uint64_t>(&context);
    request.saveOptions = &options;
    request.fileInfoCallback = describeTarget;
    request.prepareCallback = prepareRows;
    request.finishCallback = finishRows;
    request.rowCallback = giveRow;
    const int32_t status = filter().save(&request);
    if (context.error) {
        try {
            // A SourceFailure already names the source and passes unchanged. Anything else is
            // reported against the output.
            std::rethrow_exception(context.error);
        } catch (const SourceFailure&) {
            throw;
        } catch (const std::exception& error) {
            throw Failure(shownName, pageNumber > 0 ? pageNumber : 0, error.what());
        }
    }
    if (status != RESULT_OK) {
        throw resultFailure(shownName, pageNumber > 0 ? pageNumber : 0, status);
    }
}

// Gives 0 when page 1 cannot be described, which runEncode takes as proof that its written file
// does not read back.
int32_t pageCount(const std::string& file) {
    FileInfo info;
    return describePage(file, 1, info) == RESULT_OK ? info.totalPages : 0;
}

} // namespace

void setCreationMask(unsigned mask) {
    creationMask = mask;
}

// True when the pattern has exactly one %d if a page is wanted and none otherwise, and likewise
// for %s. "p%03d.ppm" passes with wantPage alone; "%d-%d", "%3s" and a percent sign at the end do
// not.
bool validPattern(const std::string& pattern, bool wantPage, bool wantName) {
    int pages = 0, names = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            continue;
        }
        size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '%') {
            i = j;
            continue;
        }
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) {
            ++j;
        }
        if (j < pattern.size() && pattern[j] == 'd') {
            ++pages;
        } else if (j == i + 1 && j < pattern.size() && pattern[j] == 's') {
            ++names;
        } else {
            return false;
        }
        i = j;
    }
    return pages == (wantPage ? 1 : 0) && names == (wantName ? 1 : 0);
}

int runInfo(const std::vector<std::string>& files, bool json, int jobs) {
    std::vector<std::string> results(files.size());
    // One char a file and not vector<bool>, whose neighbouring flags share a byte: threads write
    // to different elements at the same time.
    std::vector<char> failed(files.size(), 0);
    Progress progress(files.size(), "info");
    forEach(files.size(), jobs, [&](size_t i) {
        const std::string& file = files[i];
        std::ostringstream out;
        int32_t reached = 1;
        std::vector<FileInfo> pages;
        try {
            const FileInfo first = firstPage(file);
            pages.push_back(first);
            for (reached = 2; reached <= first.totalPages; ++reached) {
                FileInfo info;
                // Asked directly and not through pageInfo, which would refuse a page with an empty
                // window; info still lists such a page.
                const int32_t status = describeAnyPage(file, reached, info);
                if (status != RESULT_OK) {
                    throw infoFailure(file, reached, status);
                }
                pages.push_back(info);
            }
        } catch (const Failure& failure) {
            // A bad page anywhere discards the descriptions already gathered for this file. In
            // JSON the file gets an error entry in their place, otherwise its slot stays empty.
            failed[i] = 1;
            report(failure);
            if (json) {
                out << "  {\"file\": " << jsonString(file)
                    << ", \"error\": {\"page\": " << failure.page
                    << ", \"code\": " << jsonString(failure.code)
                    << ", \"message\": " << jsonString(failure.what()) << "}}";
            }
            results[i] = out.str();
            progress.step();
            return;
        }
        if (json) {
            out << "  {\"file\": " << jsonString(file) << ", \"pages\": " << pages.size()
                << ", \"page\": [";
        }
        for (size_t p = 0; p < pages.size(); ++p) {
            const FileInfo& info = pages[p];
            if (json) {
                out << (p ? ", " : "") << "{\"number\": " << p + 1 << ", \"width\": " << info.width
                    << ", \"height\": " << info.height
                    << ", \"bitsPerPixel\": " << info.bitsPerPixel
                    << ", \"xDpi\": " << info.xResolution << ", \"yDpi\": " << info.yResolution
                    << ", \"imageSize\": " << info.imageSize
                    << ", \"compression\": " << jsonString(compressionName(info)) << "}";
            } else {
                out << file << ": page " << p + 1 << "/" << pages.size() << ": " << info.width
                    << " x " << info.height << ", " << info.bitsPerPixel << " bit"
                    << (info.bitsPerPixel == 1 ? "" : "s") << " per pixel, " << info.xResolution
                    << " x " << info.yResolution << " dpi, " << compressionName(info) << "\n";
            }
        }
        if (json) {
            out << "]}";
        }
        results[i] = out.str();
        progress.step();
    });
    // Printing waits for all threads, so the files come out in the order given. The lock is
    // declared after progress and therefore released before progress's destructor takes it.
    std::lock_guard lock(outputLock);
    if (json) {
        std::string list;
        for (const auto& result : results) {
            if (!result.empty()) {
                list += (list.empty() ? "" : ",\n") + result;
            }
        }
        // Entries are joined by a comma and a line break, so none trails at the end; with no files
        // the output is an empty array.
        std::cout << "[\n" << list << (list.empty() ? "" : "\n") << "]\n";
    } else {
        for (const auto& result : results) {
            std::cout << result;
        }
    }
    std::cout.flush();
    return std::find(failed.begin(), failed.end(), 1) == failed.end() ? 0 : 1;
}

int runDecode(const std::vector<std::string>& inputs, const std::string& output, int32_t page,
              int jobs) {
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
            // Page 0 stands for all pages. Should a later page fail to describe, those listed
            // before it stay in items and are still decoded, while the file counts as failed.
            if (page == 0) {
                for (int32_t p = 1; p <= first.totalPages; ++p) {
                    items.push_back(
                        {i, p, p == 1 ? first : pageInfo(inputs[i], p, first.totalPages)});
                }
            } else {
                items.push_back(
                    {i, page, page == 1 ? first : pageInfo(inputs[i], page, first.totalPages)});
            }
        } catch (const Failure& failure) {
            failed[i] = 1;
            report(failure);
        }
    }
    Progress progress(items.size(), "decode");
    // Several items can belong to one input and so write the same flag, which the per-file flags
    // of runInfo avoid; hence the lock.
    std::mutex failedLock;
    // Stdout takes one job, so that the pages follow each other in item order.
    forEach(items.size(), output == "-" ? 1 : jobs, [&](size_t k) {
        const Item& item = items[k];
        const std::string& input = inputs[item.input];
        try {
            decodeTo(input, item.page, item.info,
                     output == "-" ? output : expandPattern(output, item.page, stem(input)));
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

int runEncode(const std::vector<std::string>& inputs, const std::string& output,
              const EncodeOptions& options, int jobs) {
    // Read every source first (side by side with --jobs); the output is written only when all
    // of them are ready, so a bad source leaves the output as it was. Each is converted to
    // its depth by the save callbacks.
    std::vector<PageSource> pages(inputs.size());
    std::vector<char> failed(inputs.size(), 0);
    Progress progress(inputs.size(), "encode");
    forEach(inputs.size(), jobs, [&](size_t i) {
        try {
            PageSource& page = pages[i];
            page.raw = rawSource(inputs[i]);
            // The test includes the wanted depth, so a raw source is streamed only when no
            // conversion beyond what RawRowConverter takes is asked for.
            if (page.raw && RawRowConverter::takes(*page.raw, options.bits)) {
                // Straight from the file to the saver, a block of rows at a time: these
                // sources hold no alpha to flatten.
                page.image.width = page.raw->width;
                page.image.height = page.raw->height;
                page.image.xDpi = page.raw->xDpi;
                page.image.yDpi = page.raw->yDpi;
                page.bits = page.raw->type == '4' ? 1 : page.raw->type == '5' ? 8 : 24;
            } else {
                // raw must be empty here: prepareRows picks its converter by it and would
                // otherwise pass over the image just read.
                page.raw.reset();
                page.image = readImage(inputs[i]);
                flatten(page.image, options.background, inputs[i]);
                page.bits = options.bits != 0 ? options.bits : defaultBits(page.image);
            }
            page.dither = options.dither;
            // The option wins, then the source's own resolution, then 72, each axis by itself: no
            // option with a source of 300 by 0 gives 300 by 72.
            page.xDpi = options.dpi > 0 ? options.dpi : page.image.xDpi > 0 ? page.image.xDpi : 72;
            page.yDpi = options.dpi > 0 ? options.dpi : page.image.yDpi > 0 ? page.image.yDpi : 72;
        } catch (const Failure& failure) {
            failed[i] = 1;
            report(failure);
        } catch (const std::exception& error) {
            failed[i] = 1;
            report(Failure(inputs[i], 0, error.what()));
        }
        progress.step();
    });
    // Nothing has been opened for writing yet, so the output is still untouched.
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        report(Failure(output, 0, "not written, since a source could not be read"));
        return 1;
    }

    try {
        using Mode = EncodeOptions::Mode;
        const bool exists = std::filesystem::exists(output);
        // Edit means working on a copy of the present file. Inserting or appending to a file that
        // does not exist starts a new one instead, while replacing in one is refused below.
        const bool edit = options.mode != Mode::Fresh && exists;
        int32_t total = 0;
        if (edit) {
            const FileInfo first = firstPage(output);
            total = first.totalPages;
            if (options.mode == Mode::Replace && options.page > total) {
                throw resultFailure(output, options.page, ERR_PAGE_RANGE,
                                    "the file has " + std::to_string(total) + " page" +
                                        (total == 1 ? "" : "s"));
            }
            // One past the end is allowed, which puts the page last: a file of 3 pages takes an
            // insert at 4 but not at 5.
            if (options.mode == Mode::Insert && options.page > total + 1) {
                throw resultFailure(output, options.page, ERR_PAGE_RANGE,
                                    "the file has " + std::to_string(total) + " page" +
                                        (total == 1 ? "" : "s"));
            }
        } else if (options.mode == Mode::Replace) {
            throw Failure(output, options.page, "there is no such file to replace a page in");
        }
        const bool dcx = endsWithDcx(output) || pages.size() > 1 || options.mode != Mode::Fresh ||
                         (edit && isDcx(output));
        // A file named .dcx, or holding a page table already, keeps one.
        const bool keepsTable = endsWithDcx(output) || (edit && isDcx(output));
        // All pages go into this one temporary, so a failure at the third page also undoes the
        // first two.
        TempOutput temp(output, edit);
        for (size_t i = 0; i < pages.size(); ++i) {
            const PageSource& page = pages[i];
            if (!dcx) {
                savePage(temp.path(), output, page, 0, 0, 0);
            } else if (options.mode == Mode::Insert && edit) {
                // The position moves on with i, so the sources keep their order: three pages
                // inserted at 2 become pages 2, 3 and 4.
                savePage(temp.path(), output, page, 0, PAGE_INSERT,
                         options.page + static_cast<int32_t>(i));
            } else if (options.mode == Mode::Replace && total == 1 && !keepsTable) {
                // The file's single page is the whole file and no page table has to be kept, so a
                // plain save takes its place.
                savePage(temp.path(), output, page, 0, 0, 0);
            } else if (options.mode == Mode::Replace) {
                if (total == 1) {
                    // The filter rewrites a one-page file as a plain PCX page; to keep the DCX
                    // the new page goes in front and the old one is removed.
                    savePage(temp.path(), output, page, 0, PAGE_INSERT, 1);
                    // The old page became page 2 when the new one went in front of it.
                    DeletePageRequest request{temp.path().c_str(), 2};
                    const int32_t status = filter().deletePage(&request);
                    if (status != RESULT_OK) {
                        throw resultFailure(output, 2, status);
                    }
                } else {
                    savePage(temp.path(), output, page, 0, PAGE_REPLACE, options.page);
                }
            } else {
                // A new or appended page: SAVE_APPEND makes even the first page of an empty
                // file a DCX page.
                savePage(temp.path(), output, page, SAVE_APPEND, 0, 0);
            }
        }
        // Read back before the commit, so a multi-page file that cannot be described does not
        // replace the target.
        if (dcx && pageCount(temp.path()) < 1) {
            throw Failure(output, 0, "the written file does not read back");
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

int runDelete(const std::string& file, int32_t page) {
    try {
        const FileInfo first = firstPage(file);
        // Page 0 asks for the last page; its real number is worked out here for the failure
        // message, while the filter is given LAST_PAGE.
        const int32_t number = page == 0 ? first.totalPages : page;
        // The page is removed from a copy, so the file stays as it was unless the whole deletion
        // succeeds.
        TempOutput temp(file, true);
        DeletePageRequest request{temp.path().c_str(),
                                  page == 0 ? LAST_PAGE : static_cast<uint32_t>(page)};
        const int32_t status = filter().deletePage(&request);
        if (status != RESULT_OK) {
            std::string detail;
            if (status == ERR_NOT_MULTIPAGE || status == ERR_PAGE_RANGE) {
                detail = "the file has " + std::to_string(first.totalPages) + " page" +
                         (first.totalPages == 1 ? "" : "s");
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

int runSplit(const std::string& input, const std::string& pattern, int jobs) {
    std::vector<FileInfo> pages;
    try {
        const FileInfo first = firstPage(input);
        // All pages are described before the first is written, so one bad page stops the split
        // without any output.
        for (int32_t p = 1; p <= first.totalPages; ++p) {
            pages.push_back(p == 1 ? first : pageInfo(input, p, first.totalPages));
        }
    } catch (const Failure& failure) {
        report(failure);
        return 1;
    }
    const std::string extension = std::filesystem::path(pattern).extension().string();
    // Just these two spellings lead to a PCX save; any other extension goes through decodeTo,
    // which picks the format by name.
    const bool toPcx = extension == ".pcx" || extension == ".PCX";
    // One flag for the whole command, set from any thread, so an atomic does without the lock that
    // runDecode needs.
    std::atomic<bool> failed{false};
    Progress progress(pages.size(), "split");
    forEach(pages.size(), jobs, [&](size_t i) {
        const int32_t page = static_cast<int32_t>(i + 1);
        const std::string output = expandPattern(pattern, page, stem(input));
        try {
            if (!toPcx) {
                decodeTo(input, page, pages[i], output);
            } else {
                ImageSink sink;
                loadInto(input, page, pages[i], sink);
                // The page's own depth where the saver has it; 2-bit pages become 4-bit.
                PageSource source;
                // Widening 2 bits to 4 leaves the pixel indices, 0 to 3, as they are; only their
                // packing changes. The depth is read before the image is moved out of the sink.
                source.bits = sink.bits == 2 ? 4 : sink.bits;
                source.image = std::move(sink.image);
                source.xDpi = pages[i].xResolution;
                source.yDpi = pages[i].yResolution;
                TempOutput temp(output, false);
                savePage(temp.path(), output, source, 0, 0, 0);
                temp.commit();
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
