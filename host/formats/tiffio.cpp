// libtiff over stdio files and memory buffers, and the Group 4 coder PDF pages use.
#include "host/formats/tiffio.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/client/failure.h"

namespace pcxhost {

namespace {

std::FILE* fileOf(thandle_t handle) {
    return static_cast<TiffFile*>(handle)->file;
}

// Reads from the stream, then lays the altered header in TiffFile's head over whatever part of it
// the read covered, so that libtiff sees the altered bytes while the file stays as it is.
tmsize_t fileRead(thandle_t handle, void* buffer, tmsize_t bytes) {
    const auto* file = static_cast<TiffFile*>(handle);
    // The position is taken before fread moves it, and asked for only when there is a header to
    // lay over.
    const off_t at = file->headBytes > 0 ? ftello(file->file) : -1;
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(bytes), file->file);
    // With headBytes 8, a read of 100 bytes at 4 gets head[4] to head[7] in its first four bytes;
    // a read at 8 or later is left alone. A short read limits the copy to the bytes it got.
    if (at >= 0 && static_cast<uint64_t>(at) < file->headBytes) {
        const auto from = static_cast<size_t>(at);
        std::memcpy(buffer, file->head + from, std::min(got, file->headBytes - from));
    }
    return static_cast<tmsize_t>(got);
}

tmsize_t fileWrite(thandle_t handle, void* buffer, tmsize_t bytes) {
    return static_cast<tmsize_t>(
        std::fwrite(buffer, 1, static_cast<size_t>(bytes), fileOf(handle)));
}

toff_t fileSeek(thandle_t handle, toff_t offset, int whence) {
    std::FILE* file = fileOf(handle);
    // toff_t is unsigned: a larger offset would turn negative as an off_t, so it is refused as a
    // failed seek.
    if (offset > static_cast<toff_t>(INT64_MAX) ||
        fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        return static_cast<toff_t>(-1);
    }
    return static_cast<toff_t>(ftello(file));
}

toff_t fileSize(thandle_t handle) {
    struct stat status {};
    return fstat(fileno(fileOf(handle)), &status) == 0 ? static_cast<toff_t>(status.st_size) : 0;
}

// The stream belongs to whoever opened it.
int keepOpen(thandle_t) {
    return 0;
}

// Zero tells libtiff that there is no mapping, so it goes through the read callback instead.
int noMap(thandle_t, void**, toff_t*) {
    return 0;
}

void noUnmap(thandle_t, void*, toff_t) {}

tmsize_t memoryRead(thandle_t handle, void* buffer, tmsize_t bytes) {
    auto* memory = static_cast<TiffMemory*>(handle);
    const uint64_t size = memory->bytes->size();
    // Reads stop at the end of the vector: with 10 bytes held and the position at 8, a request for
    // 4 gives 2, and one at 10 or past it gives 0.
    const uint64_t count =
        memory->at >= size ? 0
                           : std::min<uint64_t>(static_cast<uint64_t>(bytes), size - memory->at);
    std::memcpy(buffer, memory->bytes->data() + memory->at, count);
    memory->at += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t memoryWrite(thandle_t handle, void* buffer, tmsize_t bytes) {
    auto* memory = static_cast<TiffMemory*>(handle);
    const uint64_t end = memory->at + static_cast<uint64_t>(bytes);
    // The vector only grows. A write inside it replaces bytes in place, and one past its end
    // leaves zeros between: 4 bytes at 12 into a vector of 10 make it 16 long, with bytes 10 and
    // 11 zero.
    if (end > memory->bytes->size()) {
        memory->bytes->resize(end);
    }
    std::memcpy(memory->bytes->data() + memory->at, buffer, static_cast<size_t>(bytes));
    memory->at = end;
    return bytes;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    auto* memory = static_cast<TiffMemory*>(handle);
    const uint64_t base = whence == SEEK_CUR   ? memory->at
                          : whence == SEEK_END ? memory->bytes->size()
                                               : 0;
    // The position may pass the end; memoryRead then gives nothing and memoryWrite fills the gap.
    memory->at = base + offset;
    return memory->at;
}

toff_t memorySize(thandle_t handle) {
    return static_cast<TiffMemory*>(handle)->bytes->size();
}

// The strip's bytes into the stream at their place; everything before the strip begins (the
// header) and after it ends (the directory) dropped.
tmsize_t stripWrite(thandle_t handle, void* buffer, tmsize_t bytes) {
    auto* strip = static_cast<TiffStrip*>(handle);
    const auto count = static_cast<uint64_t>(bytes);
    // Position 0 is where the header goes, so the first write beyond it marks the strip's start.
    // If the header takes 8 bytes, stripAt becomes 8; after 100 bytes of strip the next write must
    // come at 108, where into and stripBytes are both 100.
    if (strip->taking && strip->at > 0) {
        if (strip->stripAt == 0) {
            strip->stripAt = strip->at;
        }
        const uint64_t into = strip->at - strip->stripAt;
        if (strip->at < strip->stripAt || into != strip->stripBytes) {
            strip->failed = true; // the strip is written front to back, or not at all
            return -1;
        }
        if (std::fwrite(buffer, 1, static_cast<size_t>(count), strip->file) != count) {
            strip->failed = true;
            return -1;
        }
        strip->stripBytes += count;
    }
    // Dropped bytes still move the position and the size, so that the offsets libtiff works out
    // are those of a whole file.
    strip->at += count;
    strip->size = std::max(strip->size, strip->at);
    return bytes;
}

tmsize_t stripRead(thandle_t, void*, tmsize_t) {
    return 0;
}

toff_t stripSeek(thandle_t handle, toff_t offset, int whence) {
    auto* strip = static_cast<TiffStrip*>(handle);
    const uint64_t base = whence == SEEK_CUR ? strip->at : whence == SEEK_END ? strip->size : 0;
    strip->at = base + offset;
    return strip->at;
}

toff_t stripSize(thandle_t handle) {
    return static_cast<TiffStrip*>(handle)->size;
}

} // namespace

int TiffHandle::onError(TIFF*, void* self, const char*, const char* format, va_list args) {
    char text[256];
    // A longer message is cut to 255 characters. Each new message replaces the last, so error_
    // holds the latest one.
    std::vsnprintf(text, sizeof(text), format, args);
    static_cast<TiffHandle*>(self)->error_ = text;
    return 1; // handled: nothing reaches libtiff's process-wide handler
}

// The callbacks cast the handle without a check, so its type must be the one that the On value
// stands for, and it must stay alive until close().
bool TiffHandle::openWith(const std::string& name, const char* mode, thandle_t handle, On on) {
    close();
    error_.clear();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        error_ = "no memory for the TIFF reader";
        return false;
    }
    // libtiff keeps this pointer for as long as the TIFF is open, so the TiffHandle must not
    // change its address meanwhile.
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, this);
    // Warnings (unknown tags and the like) say nothing about the pixels.
    TIFFOpenOptionsSetWarningHandlerExtR(
        options, [](TIFF*, void*, const char*, const char*, va_list) { return 1; }, nullptr);
    // Memory-mapped reading is off: the handle is a stream.
    const std::string modes = std::string(mode) + "m";
    switch (on) {
    case On::File:
        tiff_ = TIFFClientOpenExt(name.c_str(), modes.c_str(), handle, fileRead, fileWrite,
                                  fileSeek, keepOpen, fileSize, noMap, noUnmap, options);
        break;
    case On::Memory:
        tiff_ = TIFFClientOpenExt(name.c_str(), modes.c_str(), handle, memoryRead, memoryWrite,
                                  memorySeek, keepOpen, memorySize, noMap, noUnmap, options);
        break;
    case On::Strip:
        tiff_ = TIFFClientOpenExt(name.c_str(), modes.c_str(), handle, stripRead, stripWrite,
                                  stripSeek, keepOpen, stripSize, noMap, noUnmap, options);
        break;
    }
    TIFFOpenOptionsFree(options);
    // An open can fail without a call to the error handler; callers still get a text to show.
    if (tiff_ == nullptr && error_.empty()) {
        error_ = "cannot open";
    }
    return tiff_ != nullptr;
}

bool TiffHandle::open(std::FILE* file, const std::string& name, const char* mode) {
    file_ = {file, {}, 0};
    return openWith(name, mode, &file_, On::File);
}

// Opens the file for reading as if its header named firstDirectory as the first directory. The
// offset is replaced only in the copy that fileRead lays over the header.
bool TiffHandle::openAt(std::FILE* file, const std::string& name, uint64_t firstDirectory) {
    file_ = {file, {}, 0};
    uint8_t* head = file_.head;
    // pread leaves the stream's position where it was.
    const ssize_t got = pread(fileno(file), head, sizeof file_.head, 0);
    const bool little = got >= 8 && head[0] == 'I' && head[1] == 'I';
    const bool big = got >= 8 && head[0] == 'M' && head[1] == 'M';
    const unsigned version = little ? head[2] : big ? head[3] : 0;
    // The offset after the version: 4 bytes in a classic TIFF, 8 from byte 8 in a BigTIFF.
    const size_t at = version == 42 ? 4 : 8, bytes = version == 42 ? 4 : 8;
    // A BigTIFF header needs all 16 bytes, and a classic one has only 32 bits for the offset. When
    // the condition fails, headBytes stays 0 and libtiff reads the header as the file has it.
    if ((version == 42 || (version == 43 && got == 16)) &&
        (version == 43 || firstDirectory <= UINT32_MAX)) {
        for (size_t i = 0; i < bytes; ++i) {
            // For 0x1234 in a classic file, little-endian order puts 0x34 in head[4] and 0x12 in
            // head[5]; big-endian order puts 0x12 in head[6] and 0x34 in head[7].
            const size_t shift = 8 * (little ? i : bytes - 1 - i);
            head[at + i] = static_cast<uint8_t>(firstDirectory >> shift);
        }
        file_.headBytes = at + bytes;
    }
    return openWith(name, "r", &file_, On::File);
}

bool TiffHandle::open(std::vector<uint8_t>& memory, const std::string& name, const char* mode) {
    // Only the vector's address is kept, so the caller's vector must outlive the open handle.
    memory_ = {&memory, 0};
    return openWith(name, mode, &memory_, On::Memory);
}

bool TiffHandle::open(TiffStrip& strip, const std::string& name) {
    return openWith(name, "w", &strip, On::Strip);
}

bool TiffHandle::close() {
    if (tiff_ == nullptr) {
        return true;
    }
    // TIFFClose returns nothing, so a writer is flushed first to learn whether its last bytes went
    // out.
    const bool flushed = TIFFGetMode(tiff_) == O_RDONLY || TIFFFlush(tiff_) == 1;
    TIFFClose(tiff_);
    tiff_ = nullptr;
    // Any error reported since the open makes this false, one during TIFFClose included.
    return flushed && error_.empty();
}

Group4Coder::Group4Coder(int32_t width, int32_t height, std::FILE* out, const std::string& name)
    : name_(name) {
    strip_.file = out;
    if (!tiff_.open(strip_, name)) {
        throw cannot(FailureKind::Write, name_, "code Group 4", tiff_.error());
    }
    TIFF* tiff = tiff_.get();
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    // The whole page is one strip, as stripWrite takes a single unbroken run of bytes.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // libtiff would otherwise hold the coded strip until it reaches the size of the page's
    // bits, which for one strip is the whole page.
    if (TIFFWriteBufferSetup(tiff, nullptr, tmsize_t{1} << 16) != 1) {
        throw cannot(FailureKind::Write, name_, "code Group 4", tiff_.error());
    }
}

void Group4Coder::row(const uint8_t* bits) {
    // libtiff takes a row it may scribble on.
    if (TIFFWriteScanline(tiff_.get(), const_cast<uint8_t*>(bits), static_cast<uint32_t>(next_),
                          0) != 1 ||
        strip_.failed) {
        throw cannot(FailureKind::Write, name_, "code Group 4", tiff_.error());
    }
    // Group 4 codes each row against the one above it, so rows must come from top to bottom, one
    // call each.
    ++next_;
}

uint64_t Group4Coder::finish() {
    // The coder's last bits and the end of the strip, then the strip is complete; the
    // directory that closing writes is dropped.
    TIFF* tiff = tiff_.get();
    // These arrays belong to libtiff and go with the handle, so they are compared before close().
    uint64_t *offsets = nullptr, *counts = nullptr;
    // The offset and byte count libtiff recorded must match what stripWrite passed on; a strip
    // without bytes counts as a failure.
    const bool flushed = TIFFFlushData(tiff) == 1 && !strip_.failed &&
                         TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) == 1 &&
                         TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) == 1 &&
                         offsets != nullptr && counts != nullptr && offsets[0] == strip_.stripAt &&
                         counts[0] == strip_.stripBytes && strip_.stripBytes > 0;
    // This must come before close(), or the directory would be taken as more of the strip.
    strip_.taking = false;
    // close() stands first so that it runs even when the flush failed.
    if (!tiff_.close() || !flushed) {
        throw cannot(FailureKind::Write, name_, "code Group 4", tiff_.error());
    }
    return strip_.stripBytes;
}

} // namespace pcxhost
