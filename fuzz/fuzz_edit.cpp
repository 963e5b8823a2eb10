// Editing: append, insert, replace and delete small pages in a DCX or PCX file. After each
// step every page the table listed before is still there and decodes exactly as before (a
// deletion or a replacement takes out only its own page), a saved page decodes like the same
// image saved alone, the table is well formed, and nothing is left allocated or open.
//
// Input: the file, then 4 operation bytes (the last 4), each:
//   bits 0-1  0 append, 1 insert, 2 replace, 3 delete
//   bits 2-4  page number 1..7, or 0 for the last page
//   bits 5-7  the image: depth 1/4/8/24 and size
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/scratch.h"
#include "interface/exports.h"
#include "kernel/kernel.h"
#include "tests/describe_page.h"
#include "tests/fixtures.h"

using fuzzing::Bytes;

namespace {

inline constexpr int32_t MAX_PAGES = 1023;
inline constexpr int64_t ROW_BUDGET = 1 << 20;
inline constexpr int32_t OPERATIONS = 4;

uint32_t u32(const Bytes& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= uint32_t{at + i < bytes.size() ? bytes[at + i] : uint8_t{0}} << (8 * i);
    }
    return value;
}

int32_t i16(const Bytes& bytes, size_t at) {
    return static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8);
}

bool isDcx(const Bytes& file) {
    return file.size() >= 4 && u32(file, 0) == DCX_SIGNATURE;
}

// The pages a file lists, read straight from its bytes: a DCX table up to its first empty
// slot, or one page at 0 for any other file that is not empty.
std::vector<uint32_t> listedOffsets(const Bytes& file) {
    std::vector<uint32_t> offsets;
    if (!isDcx(file)) {
        if (!file.empty()) {
            offsets.push_back(0);
        }
        return offsets;
    }
    for (int32_t i = 0; i < MAX_PAGES; ++i) {
        const uint32_t slot = u32(file, 4 + 4 * size_t(i));
        if (slot == 0) {
            break;
        }
        offsets.push_back(slot);
    }
    return offsets;
}

uint32_t pageEnd(const std::vector<uint32_t>& offsets, uint32_t start, uint64_t size) {
    uint64_t end = size;
    for (uint32_t slot : offsets) {
        if (start < slot && slot < end) {
            end = slot;
        }
    }
    return static_cast<uint32_t>(end);
}

// How a page decodes: everything the host is handed.
struct Decoded {
    int32_t status = 0;
    std::vector<Bytes> rows;
    std::vector<int32_t> flags;
    int32_t colorsUsed = 0;
    std::vector<uint8_t> palette;
    int32_t xResolution = 0;
    bool operator==(const Decoded&) const = default;
};

struct Shape {
    int32_t width = 0, height = 0, bits = 0, rowBytes = 0;
};

std::optional<Shape> describe(const std::string& path, int32_t page) {
    FileInfo info{};
    const hostcall::InfoAnswer answer = hostcall::describePage(path, page, info);
    FUZZ_CHECK(answer.opened && answer.closed);
    if (answer.status != RESULT_OK) {
        return std::nullopt;
    }
    Shape shape;
    shape.width = std::clamp(info.width, 0, 1 << 16);
    shape.bits = info.bitsPerPixel;
    shape.rowBytes = static_cast<int32_t>((int64_t{shape.width} * shape.bits + 31) / 32 * 4);
    const int64_t rowCost = std::max(shape.rowBytes, 1) + 4 * 32767;
    shape.height = static_cast<int32_t>(std::clamp<int64_t>(info.height, 0, ROW_BUDGET / rowCost));
    return shape;
}

Decoded decode(const std::string& path, int32_t page) {
    Decoded decoded;
    const std::optional<Shape> shape = describe(path, page);
    if (!shape) {
        decoded.status = ERR_BAD_FORMAT;
        return decoded;
    }
    fixtures::LoadResult result = fixtures::loadPage(path, page, shape->width, shape->height,
                                                     shape->bits, shape->rowBytes, 777);
    decoded.status = result.status;
    decoded.rows = std::move(result.rows);
    decoded.flags = std::move(result.flags);
    decoded.colorsUsed = result.bitmap.colorsUsed;
    const auto* palette = reinterpret_cast<const uint8_t*>(result.bitmap.palette);
    decoded.palette.assign(palette, palette + 4 * std::clamp(decoded.colorsUsed, 0, 256));
    decoded.xResolution = result.bitmap.xResolution;
    FUZZ_CHECK(kernelLiveBlocks() == 0 && kernelLiveHandles() == 0);
    return decoded;
}

// A page whose decoding cannot depend on where its neighbours are: it loads, starts past any
// table bytes an edit rewrites, its rows (coded, or stored for encoding 0) end before the page
// does, and on a 256-colour page they end before a trailer that is really there.
bool isSelfContained(const Bytes& file, const std::vector<uint32_t>& offsets, size_t index,
                     int32_t height) {
    const uint32_t start = offsets[index];
    const uint64_t tableEnd = isDcx(file) ? 4 + 4 * (offsets.size() + 2) : 0;
    if (start < tableEnd || uint64_t{start} + 128 > file.size()) {
        return false;
    }
    const uint32_t end = pageEnd(offsets, start, file.size());
    const uint8_t bits = file[start + 3];
    const uint8_t planes = file[start + 65];
    const int32_t length = i16(file, start + 66);
    if (planes == 0 || length <= 0) {
        return false;
    }
    uint64_t limit = end;
    if (bits * planes == 8 && file[start + 1] != 3) {
        if (end < uint64_t{start} + 128 + 769 || file[end - 769] != 12) {
            return false;
        }
        limit = end - 769;
    }
    const uint64_t wanted = uint64_t(height) * planes * uint64_t(length);
    uint64_t at = uint64_t{start} + 128;
    if (file[start + 2] == 0) {
        return at + wanted <= limit; // stored rows, not coded
    }
    uint64_t produced = 0;
    while (produced < wanted) {
        if (at >= limit) {
            return false;
        }
        const uint8_t byte = file[at++];
        if ((byte & 0xC0) == 0xC0) {
            if (at >= limit) {
                return false;
            }
            ++at;
            produced += byte & 0x3F;
        } else {
            ++produced;
        }
    }
    return true;
}

struct Snapshot {
    Bytes file;
    std::vector<uint32_t> offsets;
    std::vector<std::optional<Decoded>> pages; // set for the self-contained pages checked
};

bool checked(size_t index, size_t count) {
    return index < 6 || index + 3 >= count;
}

Snapshot take(const std::string& path) {
    Snapshot snapshot;
    snapshot.file = fuzzing::readScratch(0);
    snapshot.offsets = listedOffsets(snapshot.file);
    const size_t count = snapshot.offsets.size();
    snapshot.pages.resize(count);
    for (size_t i = 0; i < count; ++i) {
        if (!checked(i, count)) {
            continue;
        }
        const int32_t page = static_cast<int32_t>(i + 1);
        const std::optional<Shape> shape = describe(path, page);
        if (!shape || !isSelfContained(snapshot.file, snapshot.offsets, i, shape->height)) {
            continue;
        }
        Decoded decoded = decode(path, page);
        if (decoded.status == RESULT_OK) {
            snapshot.pages[i] = std::move(decoded);
        }
    }
    return snapshot;
}

fixtures::SaveImage makeImage(uint8_t choice, uint8_t seed) {
    static constexpr int32_t DEPTHS[4] = {1, 4, 8, 24};
    fixtures::SaveImage image;
    const int32_t depth = DEPTHS[choice & 3];
    image.width = 1 + (choice >> 2) * 3;
    image.height = 1 + (seed & 3);
    image.sourceBits = depth;
    image.preparedBits = depth;
    const int32_t rowBytes = static_cast<int32_t>((int64_t{image.width} * depth + 7) / 8);
    for (int32_t r = 0; r < image.height; ++r) {
        Bytes row(static_cast<size_t>(rowBytes));
        for (int32_t j = 0; j < rowBytes; ++j) {
            row[size_t(j)] = static_cast<uint8_t>(seed * 31 + r * 7 + j * 13);
        }
        image.rows.push_back(row);
    }
    const int32_t colours = depth == 24 ? 0 : 1 << depth;
    for (int32_t i = 0; i < colours; ++i) {
        image.palette.push_back({uint8_t(i * 3 + seed), uint8_t(i), uint8_t(255 - i), 0});
    }
    if (depth == 1) {
        image.palette[0] = {0, 0, 0, 0};
        image.palette[1] = {255, 255, 255, 0};
    }
    return image;
}

enum Operation { APPEND, INSERT, REPLACE, DELETE };

// FUZZ_TRACE set: each step is printed, for reading a reproducer.
bool tracing() {
    static const bool set = std::getenv("FUZZ_TRACE") != nullptr;
    return set;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < OPERATIONS) {
        return 0;
    }
    const size_t fileBytes = size - OPERATIONS;
    fuzzing::writeScratch(data, fileBytes);
    const std::string& path = fuzzing::scratchPath(0);
    const std::string& alone = fuzzing::scratchPath(1);

    Snapshot before = take(path);
    for (int32_t step = 0; step < OPERATIONS; ++step) {
        const uint8_t op = data[fileBytes + size_t(step)];
        const auto kind = static_cast<Operation>(op & 3);
        const int32_t count = static_cast<int32_t>(before.offsets.size());
        const int32_t chosen = (op >> 2) & 7;
        const int32_t page = chosen == 0 ? std::max(count, 1) : chosen;
        const uint64_t oldSize = before.file.size();

        int32_t status = 0;
        fixtures::SaveImage image;
        if (kind == DELETE) {
            DeletePageRequest request{};
            request.fileName = path.c_str();
            request.pageNumber = chosen == 0 ? LAST_PAGE : uint32_t(chosen);
            status = fltDeletePage(&request);
            FUZZ_CHECK(status == RESULT_OK || status == ERR_NOT_MULTIPAGE ||
                       status == ERR_PAGE_RANGE || status == ERR_WRITE);
        } else {
            image = makeImage(static_cast<uint8_t>(op >> 5), static_cast<uint8_t>(step + op));
            const uint32_t flags = kind == REPLACE  ? PAGE_REPLACE
                                   : kind == INSERT ? PAGE_INSERT
                                                    : 0;
            const uint32_t saveFlags = kind == APPEND ? SAVE_APPEND : 0;
            fixtures::SaveTrace trace;
            fixtures::describeWithFilter(path, trace);
            if (tracing()) {
                std::fprintf(stderr, "described: status %d, %d pages\n", trace.fileInfoStatus,
                             trace.fileInfoPages);
            }
            status = fixtures::savePage(path, image, uint32_t(image.preparedBits), saveFlags, flags,
                                        kind == APPEND ? 1 : page, &trace);
            FUZZ_CHECK(trace.prepareCalls == 1 && trace.finishCalls == 1);
            FUZZ_CHECK(status == RESULT_OK || status == ERR_WRITE);
        }
        FUZZ_CHECK(kernelLiveBlocks() == 0 && kernelLiveHandles() == 0);

        Snapshot after = take(path);
        if (tracing()) {
            std::fprintf(stderr,
                         "step %d: op %d page %d on %d pages (%zu bytes) -> %d, %zu pages\n", step,
                         int(kind), page, count, size_t(oldSize), status, after.offsets.size());
        }
        const int32_t newCount = static_cast<int32_t>(after.offsets.size());
        const bool nowPlain = !isDcx(after.file);
        const bool saved = status == RESULT_OK && kind != DELETE;
        // The pages the file should list now, in order: old page numbers from 0, -1 for the
        // saved page. A save drops the old slots at or past the end of the file.
        std::vector<int32_t> listing;
        for (int32_t i = 0; i < count; ++i) {
            listing.push_back(i);
        }
        if (status == RESULT_OK) {
            const bool inFile = kind == APPEND || page > count;
            if (nowPlain && kind != DELETE) {
                listing = {-1}; // written from offset 0: the file's only page was replaced
            } else if (kind == DELETE) {
                listing.erase(listing.begin() + (page - 1));
            } else if (kind == REPLACE && !inFile) {
                listing[size_t(page - 1)] = -1;
            } else {
                listing.insert(inFile ? listing.end() : listing.begin() + (page - 1), -1);
            }
            if (saved && !nowPlain) {
                std::erase_if(listing, [&](int32_t i) {
                    return i >= 0 && before.offsets[size_t(i)] >= oldSize;
                });
            }
        }
        // Where old page i is now, or -1 for a page the step took out.
        auto moved = [&](int32_t i) -> int32_t {
            const auto at = std::find(listing.begin(), listing.end(), i);
            return at == listing.end() ? -1 : static_cast<int32_t>(at - listing.begin());
        };
        FUZZ_CHECK(newCount == static_cast<int32_t>(listing.size()));
        if (status == RESULT_OK && kind == DELETE) {
            // Only the table is rewritten; a table cut short by the end of the file is completed.
            FUZZ_CHECK(after.file.size() == std::max<uint64_t>(oldSize, 4 + 4 * uint64_t(count)));
        } else if (saved && nowPlain) {
            // A replacement in a file of at most one page: the file is the new page alone.
            FUZZ_CHECK(kind == REPLACE && count <= 1);
        }
        if (isDcx(after.file) && newCount < MAX_PAGES) {
            FUZZ_CHECK(u32(after.file, 4 + 4 * size_t(newCount)) == 0);
        }
        // Every page a save lists begins inside the file; a deletion or a failed step leaves
        // the slots a file came with.
        const bool hostileSlot = std::any_of(before.offsets.begin(), before.offsets.end(),
                                             [&](uint32_t slot) { return slot >= oldSize; });
        if (saved || !hostileSlot) {
            for (uint32_t slot : after.offsets) {
                FUZZ_CHECK(slot < after.file.size());
            }
        }

        for (int32_t i = 0; i < count; ++i) {
            const auto& old = before.pages[size_t(i)];
            if (!old) {
                continue; // only the few pages take() decoded are looked for
            }
            const int32_t j = moved(i);
            if (j < 0) {
                continue;
            }
            FUZZ_CHECK(j < newCount);
            // take() has just decoded the file as it is now where it decoded page j + 1.
            const auto& now = after.pages[size_t(j)];
            FUZZ_CHECK((now ? *now : decode(path, j + 1)) == *old);
        }

        // A saved page decodes like the same image saved alone.
        if (saved) {
            const int32_t at = moved(-1) + 1;
            FUZZ_CHECK(at >= 1);
            fuzzing::writeScratch(nullptr, 0, 1);
            FUZZ_CHECK(fixtures::savePage(alone, image, uint32_t(image.preparedBits), 0, 0, 1) ==
                       RESULT_OK);
            FUZZ_CHECK(decode(path, at) == decode(alone, 1));
        }
        FUZZ_CHECK(kernelLiveBlocks() == 0 && kernelLiveHandles() == 0);
        before = std::move(after);
    }
    return 0;
}
