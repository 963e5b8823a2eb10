// The limits' checks, each with the words every host refuses a page with.
#include "host/client/limits.h"

#include <algorithm>

namespace pcxhost {
namespace {

// Set at most once, before any work; read-only afterwards.
PixelLimit processLimit;

std::string sides(int64_t width, int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

} // namespace

void setPixelLimit(const PixelLimit& limit) {
    processLimit = limit;
}

const PixelLimit& pixelLimit() {
    return processLimit;
}

void requirePixels(const std::string& file, int32_t page, int64_t width, int64_t height,
                   const PixelLimit& limit) {
    // A negative side counts as 0, since the cast would otherwise turn it into a huge unsigned
    // number. A page with no pixels therefore passes here; requireDrawable is what refuses it.
    const uint64_t pixels = static_cast<uint64_t>(std::max<int64_t>(width, 0)) *
                            static_cast<uint64_t>(std::max<int64_t>(height, 0));
    // A page of exactly the limit passes.
    if (limit.most == 0 || pixels <= limit.most) {
        return;
    }
    throw tooLarge(file, width, height, limit.most, std::string(limit.raisedBy), page);
}

void requirePixels(const std::string& file, int32_t page, int64_t width, int64_t height) {
    requirePixels(file, page, width, height, processLimit);
}

void requireDrawable(const std::string& file, int32_t page, const FileInfo& info) {
    if (info.width < 1 || info.height < 1) {
        throw damaged(
            file, "the page is " + sides(info.width, info.height) + " (not a drawable page)", page);
    }
}

// Returns the Failure rather than throwing it, so the throw is the caller's.
Failure tooManyPages(const std::string& file, int64_t pages, bool orMore) {
    return refused(file, "a DCX file holds at most " + std::to_string(MAX_PAGES) +
                             " pages, and this would make " + std::to_string(pages) +
                             (orMore ? " or more" : ""));
}

// For example, 40000 x 10 gives "size 40000 x 10 is not 1 to 32768 on each side".
std::string sidesProblem(int64_t width, int64_t height) {
    if (width >= 1 && height >= 1 && width <= MAX_SIDE && height <= MAX_SIDE) {
        return {};
    }
    return "size " + std::to_string(width) + " x " + std::to_string(height) + " is not 1 to " +
           std::to_string(MAX_SIDE) + " on each side";
}

void requireWritable(const std::string& name, int32_t page, int64_t width, int64_t height,
                     int32_t bits) {
    // Bytes in one plane's line, rounded up: eight pixels to a byte at 1 bit, two at 4 bits. At 8
    // and 24 bits each pixel takes one byte per plane.
    const int64_t perPlane = bits == 1 ? (width + 7) / 8 : bits == 4 ? (width + 1) / 2 : width;
    const int64_t side = MAX_SIDE;
    // The line is rounded up to an even length before it is compared. At 8 or 24 bits a width of
    // 32766 fits, but 32767 becomes 32768 bytes and is refused although the side is within
    // MAX_SIDE. At 1 and 4 bits the side limit is reached first: 32768 pixels take only 4096 or
    // 16384 bytes.
    if (width < 1 || height < 1 || width > side || height > side ||
        ((perPlane + 1) & ~int64_t{1}) > MAX_LINE_BYTES) {
        throw refused(
            name,
            "a page of " + sides(width, height) + " cannot be written at " + std::to_string(bits) +
                (bits == 1 ? " bit" : " bits") + " (PCX holds at most " + std::to_string(MAX_SIDE) +
                " pixels a side and lines of at most " + std::to_string(MAX_LINE_BYTES) + " bytes)",
            page);
    }
}

} // namespace pcxhost
