// Loading a page: every layout against a reference decode, the merges, row flags and
// callback statuses, what the host's bitmap holds after each failure, and hostile pages.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "Common/Pcx/loader.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"
#include "tests/reference_codec.h"

using namespace fixtures;

namespace {

// Builds page files in memory, loads them and compares the rows, flags, palette and descriptor
// fields that reach the host. Expected rows come from three sources: pixels packed directly by
// knownPage, the plain reference decoder, and rows written out by hand. Many pages are loaded with
// several read buffer sizes, because the result must not depend on where the buffer runs out.
// Tests that need to see which fields were written use Host, whose descriptor is filled with
// marker values and owns counted storage. After a load, the live block and handle counts are
// compared with what the host itself still holds.
std::string nameOf(const char* name) {
    return name;
}

Bytes zeros(size_t count) {
    return Bytes(count, 0);
}

Bytes padded(Bytes row, size_t length) {
    // A row longer than length is cut rather than extended. The ShorterThanHeader case uses that
    // to trim a header to 100 bytes.
    row.resize(length, 0);
    return row;
}

std::vector<Rgb> trailerOf(uint8_t seed) {
    std::vector<Rgb> colours;
    for (int i = 0; i < 256; ++i) {
        // Red counts up and blue counts down with the index, while green is the seed throughout.
        // Green therefore tells which page a palette came from.
        colours.push_back({static_cast<uint8_t>(i), seed, static_cast<uint8_t>(255 - i)});
    }
    return colours;
}

// A host whose bitmap starts out with a value in every field the loader may write, and with
// image storage of its own, so that both a changed field and a released bitmap show.
class Host {
  public:
    Host() {
        // The fill covers the padding between fields too, so fieldsOf can compare descriptors byte
        // for byte. It has to come before the assignments below, which it would overwrite.
        std::memset(&bitmap, 0xAB, sizeof(bitmap));
        // The storage comes from the kernel so that the loader can release it on failure. It also
        // adds one to the live block count, which is why many tests expect 1 and not 0.
        bitmap.pixels = static_cast<uint8_t*>(kernelAllocate(64, 1, __LINE__, "host"));
        bitmap.width = 16;
        bitmap.height = 2;
        bitmap.bitsPerPixel = 8;
        bitmap.bytesPerLine = 64;
        bitmap.colorsUsed = -1;
        bitmap.viewPerspective = 4;
        // The loader keeps 0 or 1 and turns other values into 0, so starting from 7 shows whether
        // it reached this field.
        bitmap.colorOrder = 7;
        bitmap.xResolution = -1;
        bitmap.yResolution = -1;
        std::memset(bitmap.palette, 0xEE, sizeof(bitmap.palette));
    }
    // This also works after the loader has released the storage, because the pointer is null by
    // then and releasing null does nothing.
    ~Host() { kernelRelease(bitmap.pixels, __LINE__, "host"); }
    // A copy would release the same pixels a second time, so copying is ruled out.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    int32_t load(const char* file, uint32_t readBufferSize = 4096) {
        FileOptions options{};
        options.pageNumber = 1;
        LoadRequest request{};
        request.fileName = file;
        request.bitmap = &bitmap;
        request.rowCallback = keep;
        // The callback is a plain function without an object, so the host's address travels as an
        // integer and keep turns it back into a Host.
        request.callbackOwner = reinterpret_cast<uint64_t>(this);
        request.readBufferSize = readBufferSize;
        request.fileOptions = &options;
        // The request and its options live on this stack frame, which is enough because the rows
        // are delivered before the call returns.
        return pcx::loadPage(&request);
    }

    // This is public so that a test can change single fields between construction and load.
    BitmapDescriptor bitmap;
    std::vector<Bytes> rows;
    // No row has index -1, so unless a test sets this, keep accepts every row.
    int32_t stopAfter = -1;
    int32_t stopStatus = 0;

  private:
    static int32_t keep(uint64_t owner, BitmapDescriptor* bitmap, uint8_t* row, int32_t,
                        int32_t index, int32_t, uint64_t) {
        Host& host = *reinterpret_cast<Host*>(owner);
        // The length comes from the host's descriptor, not from the page. With the default of 64
        // and plane lines of 2 bytes, the loader has to offer a row of at least 64 readable bytes.
        // The bytes are copied because a test looks at them after the load has finished.
        host.rows.emplace_back(row, row + bitmap->bytesPerLine);
        // A status of 1 asks for the next row. Other values end the load and become its result, as
        // the CallbackStatus tests show.
        return index == host.stopAfter ? host.stopStatus : 1;
    }
};

// The bitmap's bytes with the pixels pointer left out, which the tests judge on its own.
Bytes fieldsOf(const BitmapDescriptor& bitmap) {
    BitmapDescriptor copy = bitmap;
    // The address differs between hosts and becomes null on release, so comparing it here would
    // hide whether the other fields match.
    copy.pixels = nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&copy);
    return Bytes(bytes, bytes + sizeof(copy));
}

void expectNothingHeld(size_t hostBlocks = 0) {
    // Pass the number of blocks the test's own hosts still hold. The loader must add nothing to
    // that.
    EXPECT_EQ(kernelLiveBlocks(), static_cast<int64_t>(hostBlocks));
    EXPECT_EQ(kernelLiveHandles(), 0);
}

// ---- every layout against a reference decode --------------------------------------------

struct Layout {
    const char* name;
    // Bits per pixel within one plane, not in the whole pixel.
    uint8_t bits;
    uint8_t planes;
};

// Thirteen is no multiple of 8, so packed rows end inside a byte, and 8-bit plane lines need a
// padding byte to reach an even length.
constexpr int WIDTH = 13;
constexpr int HEIGHT = 6;

// Set pixel `index` of a row packed at `bits` per pixel, leftmost pixel in the top bits.
void pack(Bytes& row, size_t index, int bits, uint32_t value) {
    for (int b = bits - 1; b >= 0; --b) {
        // Bit positions count from the left end of the row. For index 1 at 4 bits and value 5, the
        // set bits are 5 and 7 of the first byte, which adds 0x05. Bits are only ever set, so the
        // row has to start out as zeros.
        const size_t bit = index * static_cast<size_t>(bits) + static_cast<size_t>(bits - 1 - b);
        if ((value >> b) & 1u) {
            row[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
        }
    }
}

// A page of known pixels, and the rows a host must receive for it, worked out from the pixels
// alone: one plane of `bits` is the packed pixels; 1-bit planes k hold bit k of each pixel and
// come out as 2 or 4 bits per pixel; 8-bit planes k hold byte k and come out as bytes 0..2.
struct KnownPage {
    Bytes file;
    std::vector<Bytes> rows;
    int32_t hostBits = 0;
    // Bytes in one delivered row, padding included.
    int32_t hostLine = 0;
    Bytes planeLines; // every plane line of every row, uncoded, one after another
};

// Pixels come in runs of one value, of 1 to 4 pixels, or, when noisy, mostly of 1 (about one
// in eight of 2), so that 8-bit planes code as literals, C1 vv and C2 vv.
KnownPage knownPage(const Layout& layout, uint8_t encoding = 1, int width = WIDTH,
                    int height = HEIGHT, bool noisy = false) {
    const int bits = layout.bits;
    const int planes = layout.planes;
    const int lineBytes = (width * bits + 7) / 8;
    // Plane lines are rounded up to an even length: 13 pixels of 4 bits are 52 bits, which take 7
    // bytes and are stored as 8.
    const int length = lineBytes + (lineBytes & 1);
    KnownPage page;
    int outBits = 0;
    if (planes == 1) {
        page.hostBits = bits;
        page.hostLine = length;
    } else if (bits == 1) {
        // Three planes also come out at 4 bits per pixel, with the top bit of each nibble 0, so
        // only two planes give 2 bits.
        outBits = planes == 2 ? 2 : 4;
        page.hostBits = outBits;
        page.hostLine = length * (planes == 2 ? 2 : 4);
    } else {
        page.hostBits = 8 * planes;
        // The row holds three bytes per pixel even for four planes, where hostBits is 32. The
        // fourth plane is read from the file but does not reach the host.
        page.hostLine = 3 * length;
    }
    PcxFile pcx;
    pcx.version(5).encoding(encoding).bits(layout.bits).planes(layout.planes);
    // The window names its last column and row, so a width of 13 ends at 12.
    pcx.window(0, 0, static_cast<int16_t>(width - 1), static_cast<int16_t>(height - 1));
    pcx.bytesPerLine(static_cast<int16_t>(length));
    // The seed depends on the layout alone, so a coded page and a stored page of one layout hold
    // the same pixels. StoredLayout relies on that.
    std::mt19937 random(layout.bits * 16u + layout.planes);
    // A value runs over the levels the layout can show: 4 for one plane of 2 bits, 8 for three
    // 1-bit planes. For 8-bit planes 0 means no limit, and the bytes are cut from a full random
    // number.
    const uint32_t levels = bits == 8 ? 0 : 1u << (planes == 1 ? bits : planes);
    for (int y = 0; y < height; ++y) {
        // Short runs of one value, so that the data holds both runs and literals.
        std::vector<uint32_t> pixels;
        while (pixels.size() < static_cast<size_t>(width)) {
            const uint32_t value = levels ? random() % levels : random();
            // The comparison adds 0 or 1, so a noisy run has length 2 when the random number is a
            // multiple of 8 and length 1 otherwise.
            const uint32_t run = noisy ? 1 + (random() % 8 == 0) : 1 + random() % 4;
            pixels.insert(pixels.end(), run, value);
        }
        // The last run may reach past the row's width, and the surplus is dropped here.
        pixels.resize(static_cast<size_t>(width));
        std::vector<Bytes> lines(planes, Bytes(static_cast<size_t>(length), 0));
        Bytes row(static_cast<size_t>(page.hostLine), 0);
        for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
            const uint32_t v = pixels[x];
            if (planes == 1) {
                pack(lines[0], x, bits, v);
                // With one plane the host's row is the plane line itself, so both are packed in
                // the same way.
                pack(row, x, bits, v);
            } else if (bits == 1) {
                for (int k = 0; k < planes; ++k) {
                    pack(lines[static_cast<size_t>(k)], x, 1, (v >> k) & 1u);
                }
                // Plane k held bit k of the value, so merging the planes gives back the value
                // itself. With three planes it stays below 8 and fits a nibble with the top bit
                // clear.
                pack(row, x, outBits, v);
            } else {
                for (int k = 0; k < planes; ++k) {
                    lines[static_cast<size_t>(k)][x] = static_cast<uint8_t>(v >> (8 * k));
                }
                // The loop stops at three bytes although a fourth plane may have been written
                // above, because the host does not receive that one.
                for (size_t k = 0; k < 3; ++k) {
                    row[3 * x + k] = static_cast<uint8_t>(v >> (8 * k));
                }
            }
        }
        // A row's plane lines follow each other in the file, plane 0 first. The uncoded copy keeps
        // the same order so that WideRows can compare a decoded stream with it.
        for (const Bytes& line : lines) {
            pcx.row(line);
            page.planeLines.insert(page.planeLines.end(), line.begin(), line.end());
        }
        page.rows.push_back(row);
    }
    // Among the layouts used here this holds for one plane of 8 bits alone, the one that takes its
    // 256 colours from behind the pixels.
    if (bits * planes == 8) {
        pcx.trailer(trailerOf(1));
    }
    page.file = pcx.bytes();
    return page;
}

class LoadLayout : public testing::TestWithParam<std::tuple<Layout, uint32_t>> {};

TEST_P(LoadLayout, RowsMatchTheReferenceDecode) {
    const auto& [layout, bufferSize] = GetParam();
    const KnownPage page = knownPage(layout);
    TempDir dir;
    writeFile(dir.path("p.pcx"), page.file);
    // The host asks for the depth and row length that knownPage worked out, so the delivered rows
    // can be compared whole, padding included.
    const LoadResult got =
        loadPage(dir.path("p.pcx"), 1, WIDTH, HEIGHT, page.hostBits, page.hostLine, bufferSize);
    ASSERT_EQ(got.status, RESULT_OK);
    ASSERT_EQ(got.rows.size(), page.rows.size());
    for (size_t r = 0; r < page.rows.size(); ++r) {
        EXPECT_EQ(got.rows[r], page.rows[r]) << "row " << r;
    }
    expectNothingHeld();
}

// Both the coded and the stored suite use this list, so a layout added here is tested in both
// forms.
const auto EVERY_LAYOUT =
    testing::Values(Layout{"OneBit", 1, 1}, Layout{"TwoBits", 2, 1}, Layout{"FourBits", 4, 1},
                    Layout{"EightBits", 8, 1}, Layout{"OneBitTwoPlanes", 1, 2},
                    Layout{"OneBitThreePlanes", 1, 3}, Layout{"OneBitFourPlanes", 1, 4},
                    Layout{"EightBitsThreePlanes", 8, 3}, Layout{"EightBitsFourPlanes", 8, 4});

std::string layoutAndBuffer(const testing::TestParamInfo<std::tuple<Layout, uint32_t>>& info) {
    // The two parts keep the names unique across the combinations, which gtest requires, and an
    // underscore joins them because spaces are not allowed.
    return nameOf(std::get<0>(info.param).name) + "_Buffer" +
           std::to_string(std::get<1>(info.param));
}

// A buffer of 1 byte runs out after each byte, and one of 7 runs out in the middle of runs and
// plane lines. The largest can hold the row data of any of these pages at once.
INSTANTIATE_TEST_SUITE_P(Loader, LoadLayout,
                         testing::Combine(EVERY_LAYOUT, testing::Values(1u, 7u, 4096u)),
                         layoutAndBuffer);

// The same page stored uncompressed (encoding 0) gives the rows and flags of its coded twin.
class StoredLayout : public testing::TestWithParam<std::tuple<Layout, uint32_t>> {};

TEST_P(StoredLayout, LoadsLikeItsCodedTwin) {
    const auto& [layout, bufferSize] = GetParam();
    const KnownPage coded = knownPage(layout);
    const KnownPage stored = knownPage(layout, 0);
    // If the builder ignored the encoding, both files would be equal and the comparison below
    // would prove nothing.
    ASSERT_NE(coded.file, stored.file);
    TempDir dir;
    writeFile(dir.path("coded.pcx"), coded.file);
    writeFile(dir.path("stored.pcx"), stored.file);
    const LoadResult want = loadPage(dir.path("coded.pcx"), 1, WIDTH, HEIGHT, coded.hostBits,
                                     coded.hostLine, bufferSize);
    const LoadResult got = loadPage(dir.path("stored.pcx"), 1, WIDTH, HEIGHT, stored.hostBits,
                                    stored.hostLine, bufferSize);
    ASSERT_EQ(got.status, RESULT_OK);
    EXPECT_EQ(got.rows, want.rows);
    // Agreement with the twin is not enough, since both loads could be wrong in the same way. The
    // rows are therefore also checked against the known pixels.
    EXPECT_EQ(got.rows, stored.rows);
    EXPECT_EQ(got.flags, want.flags);
    EXPECT_EQ(got.bitmap.colorsUsed, want.bitmap.colorsUsed);
    EXPECT_EQ(std::memcmp(got.bitmap.palette, want.bitmap.palette, sizeof(got.bitmap.palette)), 0);
    expectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Loader, StoredLayout,
                         testing::Combine(EVERY_LAYOUT, testing::Values(1u, 5u, 4096u)),
                         layoutAndBuffer);

// ---- wide noisy rows of several planes, whole and cut ------------------------------------

// Where in coded the token is that holds output byte `produced` (coded.size() past the end).
size_t tokenAt(const Bytes& coded, size_t produced) {
    size_t out = 0;
    size_t at = 0;
    while (at < coded.size()) {
        // A byte with its top two bits set is a count, whose low six bits give the run length and
        // whose value follows. Other bytes stand for themselves. In C3 05 06 the run covers
        // outputs 0 to 2, so asking for 2 gives position 0, and asking for 3 gives position 2.
        const size_t next = out + ((coded[at] & 0xC0) == 0xC0 ? coded[at] & 63u : 1u);
        if (next > produced) {
            break;
        }
        out = next;
        at += (coded[at] & 0xC0) == 0xC0 ? 2 : 1;
    }
    return at;
}

// What the plain decoder makes of all of coded, as one line of `length` bytes.
Bytes plainDecode(const Bytes& coded, int32_t length, int32_t* produced) {
    // The plain decoder reads from a kernel handle, so the bytes have to go through a file first.
    TempDir dir;
    writeFile(dir.path("coded"), coded);
    const int64_t handle =
        kernelOpen(dir.path("coded").c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    Bytes buffer(4096);
    pcx::DecoderState state;
    state.buffer = buffer.data();
    // Nothing has been read yet. Position equal to count marks the buffer as used up, so decoding
    // begins with a read.
    state.count = state.position = 4096;
    // Bytes the data does not reach stay 0, and produced tells the caller where the real ones end.
    Bytes out(static_cast<size_t>(length));
    *produced = reference::decodeLine(handle, out.data(), length, state);
    kernelClose(handle);
    return out;
}

using WideCase = std::tuple<Layout, int32_t>; // the layout, the width in bytes of a plane line

class WideRows : public testing::TestWithParam<WideCase> {};

// Coded a plane line at a time, and as one stream whose runs cross plane lines and rows; whole,
// and cut inside each plane line of row 1, at a token and after a count byte. Each row holds
// the plain decoder's bytes for it up to where its last plane line ends, 0 after, and carries
// ROW_DATA_ENDED from the row where a plane line came out short.
TEST_P(WideRows, MatchThePlainDecoderWholeAndCutInAnyPlane) {
    const auto& [layout, lineWidth] = GetParam();
    constexpr int ROWS = 3;
    // The width is a little less than the line can hold, so that knownPage arrives at exactly this
    // line length. For 18 bytes that means 17 pixels of 8 bits, or 141 pixels of 1 bit.
    const int width = layout.bits == 8 ? lineWidth - 1 : 8 * lineWidth - 3;
    const KnownPage page = knownPage(layout, 1, width, ROWS, true);
    const int32_t length = lineWidth;
    const int32_t planes = layout.planes;
    const int32_t rowLength = length * planes;
    const auto total = static_cast<int32_t>(page.planeLines.size());
    // This stops the test if knownPage rounded the line to another length, which would put every
    // position computed below in the wrong place.
    ASSERT_EQ(total, rowLength * ROWS);
    // The header takes the first 128 bytes. These layouts have no colour trailer, so the rest of
    // the file is row data.
    const Bytes header(page.file.begin(), page.file.begin() + 128);
    const Bytes perLine(page.file.begin() + 128, page.file.end());
    // The second form codes all plane lines as one stream, so a run may begin in one row and end
    // in the next. The loader has to carry the remainder over.
    for (const Bytes& coded : {perLine, encodePlain(page.planeLines)}) {
        // The first cut is the full length, so the whole page goes through the same checks as the
        // shortened ones.
        std::vector<size_t> cuts = {coded.size()};
        for (int32_t k = 0; k < planes; ++k) {
            // This aims for the middle of plane k in row 1. With three planes of 18 bytes and k =
            // 1 it is output byte 54 + 18 + 9 = 81.
            const size_t at = tokenAt(coded, size_t(rowLength + k * length + length / 2));
            cuts.push_back(at);
            // When the token is a run, one byte further leaves its count without a value. When it
            // is a literal, the cut simply falls behind it.
            cuts.push_back(at + 1);
        }
        for (const size_t cut : cuts) {
            const Bytes data(coded.begin(), coded.begin() + static_cast<ptrdiff_t>(cut));
            int32_t produced = 0;
            const Bytes decoded = plainDecode(data, total, &produced);
            // The expected result rests on the plain decoder, so its output is first held against
            // the bytes that were encoded.
            ASSERT_TRUE(
                std::equal(decoded.begin(), decoded.begin() + produced, page.planeLines.begin()));
            Bytes file = header;
            file.insert(file.end(), data.begin(), data.end());
            TempDir dir;
            writeFile(dir.path("p.pcx"), file);
            for (uint32_t bufferSize : {1u, 61u, 4096u}) {
                const LoadResult got = loadPage(dir.path("p.pcx"), 1, width, ROWS, page.hostBits,
                                                page.hostLine, bufferSize);
                ASSERT_EQ(got.status, RESULT_OK);
                // Missing data does not make the load fail or end early, and the host still gets
                // every row it asked for.
                ASSERT_EQ(got.rows.size(), size_t{ROWS});
                for (int32_t r = 0; r < ROWS; ++r) {
                    // A position in a row can be merged only if all planes reach it, so the last
                    // plane decides. With 81 bytes from three planes of 18, row 0 gives 81 - 36 =
                    // 45, limited to 18, and row 1 gives 81 - 54 - 36 = -9, so it has no usable
                    // bytes.
                    const int32_t last = produced - r * rowLength - (planes - 1) * length;
                    const int32_t n = last < 0 ? 0 : (last > length ? length : last);
                    Bytes want = page.rows[size_t(r)];
                    // The quotient is the number of host bytes made from one byte position of the
                    // planes: 4 for the 1-bit planes used here and 3 for 8-bit ones. What follows
                    // the last complete position must be 0.
                    std::fill(want.begin() + page.hostLine / length * n, want.end(), 0);
                    const std::string where =
                        "cut at " + std::to_string(cut) + " of " + std::to_string(coded.size()) +
                        ", row " + std::to_string(r) + ", buffer " + std::to_string(bufferSize);
                    EXPECT_EQ(got.rows[size_t(r)], want) << where;
                    // The flag looks at the whole row, not at the merged part. With 81 bytes and
                    // rows of 54, row 0 is complete, and rows 1 and 2 carry the flag.
                    EXPECT_EQ((got.flags[size_t(r)] & ROW_DATA_ENDED) != 0,
                              produced < (r + 1) * rowLength)
                        << where;
                }
            }
        }
    }
    expectNothingHeld();
}

// The line lengths are even because knownPage rounds odd ones up, which would trip the size check
// at the start of the test.
INSTANTIATE_TEST_SUITE_P(Loader, WideRows,
                         testing::Combine(testing::Values(Layout{"OneBitThreePlanes", 1, 3},
                                                          Layout{"OneBitFourPlanes", 1, 4},
                                                          Layout{"EightBitsThreePlanes", 8, 3},
                                                          Layout{"EightBitsFourPlanes", 8, 4}),
                                          testing::Values(18, 64, 130, 200)),
                         [](const testing::TestParamInfo<WideCase>& info) {
                             return nameOf(std::get<0>(info.param).name) + "_Line" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---- pages whose rows are written out by hand --------------------------------------------

struct PageCase {
    const char* name;
    Bytes file;
    // Bytes per row in the host's bitmap, which may be far more than the page supplies. The
    // remainder must arrive as zeros.
    int32_t hostLine;
    int32_t height;
    int32_t status;
    // The rows that must arrive, in order. Cases that fail leave this empty, which also requires
    // that no row is delivered before the error.
    std::vector<Bytes> rows;
};

void PrintTo(const PageCase& c, std::ostream* out) {
    *out << c.name;
}

class LoadPageRows : public testing::TestWithParam<PageCase> {};

TEST_P(LoadPageRows, DeliversTheseRows) {
    const PageCase& c = GetParam();
    TempDir dir;
    writeFile(dir.path("p.pcx"), c.file);
    for (uint32_t bufferSize : {1u, 3u, 4096u}) {
        const LoadResult got =
            loadPage(dir.path("p.pcx"), 1, 16, c.height, 8, c.hostLine, bufferSize);
        EXPECT_EQ(got.status, c.status) << "buffer " << bufferSize;
        EXPECT_EQ(got.rows, c.rows) << "buffer " << bufferSize;
        // The check is limited to this status because a missing trailer is noticed later, when the
        // resolution has already been written.
        if (c.status == ERR_BAD_FORMAT) {
            // Refused after the header: nothing of the page reached the bitmap.
            EXPECT_EQ(got.bitmap.viewPerspective, 0);
            EXPECT_EQ(got.bitmap.xResolution, 0);
        }
        expectNothingHeld();
    }
}

// The merges, each on a one-row page.
PageCase merge(const char* name, uint8_t bits, std::vector<Bytes> planes, Bytes row) {
    PcxFile pcx;
    pcx.bits(bits).planes(static_cast<uint8_t>(planes.size()));
    // The line length is taken from the first plane, so the planes of a case must be equally long.
    pcx.bytesPerLine(static_cast<int16_t>(planes[0].size()));
    for (const Bytes& line : planes) {
        pcx.row(line);
    }
    // The host's row is made exactly as long as the expected result, so no padding takes part in
    // the comparison.
    const auto hostLine = static_cast<int32_t>(row.size());
    return {name, pcx.bytes(), hostLine, 1, RESULT_OK, {row}};
}

// Plane 0 supplies the lowest bit of a pixel. In SpreadF0CC the first pixel has 1 in both planes
// and becomes 3, the third has 1 in plane 0 alone and becomes 1, and the row starts 11 11 01 01,
// or F5. In NibblesThreePlanes the first two pixels are 7 and 6, giving 76.
INSTANTIATE_TEST_SUITE_P(
    Merge, LoadPageRows,
    testing::Values(
        merge("SpreadF0CC", 1, {{0xF0}, {0xCC}}, {0xF5, 0xA0}),
        merge("SpreadFF00", 1, {{0xFF}, {0x00}}, {0x55, 0x55}),
        merge("Spread00FF", 1, {{0x00}, {0xFF}}, {0xAA, 0xAA}),
        merge("NibblesThreePlanes", 1, {{0xAA}, {0xCC}, {0xF0}}, {0x76, 0x54, 0x32, 0x10}),
        merge("NibblesFourPlanes", 1, {{0xAA}, {0xCC}, {0xF0}, {0xFF}}, {0xFE, 0xDC, 0xBA, 0x98}),
        merge("NibblesTopBits", 1, {{0x80}, {0x80}, {0x00}, {0x80}}, {0xB0, 0x00, 0x00, 0x00}),
        merge("InterleaveThreePlanes", 8, {{0x10, 0x20}, {0x30, 0x40}, {0x50, 0x60}},
              {0x10, 0x30, 0x50, 0x20, 0x40, 0x60}),
        merge("InterleaveFourthPlaneUnused", 8,
              {{0x10, 0x20}, {0x30, 0x40}, {0x50, 0x60}, {0x70, 0x80}},
              {0x10, 0x30, 0x50, 0x20, 0x40, 0x60})),
    [](const auto& info) { return nameOf(info.param.name); });

// The refused pages use this as filler. In WindowWiderThanLineOnePlane the same two bytes are also
// expected back, followed by zeros.
const Bytes wideRow = {0xAA, 0x55};

// These cases follow the coded data across the borders of lines, rows and pages. In
// RunCrossesPlanes, C6 FF yields six bytes for three plane lines of 2, so each pixel is 7 and the
// row is 77 throughout. In RunCrossesRowAndPlane, C3 F0 fills row 0 and plane 0 of row 1, and 0F
// is left for plane 1, which gives 55 AA. In DataEndsAfterCountByte, C5 has no value behind it and
// therefore produces nothing.
INSTANTIATE_TEST_SUITE_P(
    Stream, LoadPageRows,
    testing::Values(
        // One run of six covers the three plane lines of a row.
        PageCase{"RunCrossesPlanes",
                 PcxFile().planes(3).coded({0xC6, 0xFF}).bytes(),
                 8,
                 1,
                 RESULT_OK,
                 {Bytes(8, 0x77)}},
        PageCase{"RunCrossesRows",
                 PcxFile().bits(8).coded({0xC3, 0x05, 0x06}).trailer(trailerOf(2)).bytes(),
                 2,
                 2,
                 RESULT_OK,
                 {{0x05, 0x05}, {0x05, 0x06}}},
        // Plane 1 of row 0 and plane 0 of row 1 come from one run.
        PageCase{"RunCrossesRowAndPlane",
                 PcxFile().planes(2).bytesPerLine(1).coded({0xC3, 0xF0, 0x0F}).bytes(),
                 2,
                 2,
                 RESULT_OK,
                 {{0xFF, 0x00}, {0x55, 0xAA}}},
        PageCase{"DataEndsInRowFiveOfTen",
                 PcxFile()
                     .row({1, 2})
                     .row({3, 4})
                     .row({5, 6})
                     .row({7, 8})
                     .row({9, 10})
                     .coded({0x12})
                     .bytes(),
                 2,
                 10,
                 RESULT_OK,
                 {{1, 2},
                  {3, 4},
                  {5, 6},
                  {7, 8},
                  {9, 10},
                  {0x12, 0},
                  zeros(2),
                  zeros(2),
                  zeros(2),
                  zeros(2)}},
        PageCase{"DataEndsAfterCountByte",
                 PcxFile().coded({0x41, 0x42, 0xC5}).bytes(),
                 2,
                 3,
                 RESULT_OK,
                 {{0x41, 0x42}, zeros(2), zeros(2)}},
        PageCase{"TallerThanPageAtFileEnd",
                 PcxFile().row({0x11, 0x22}).bytes(),
                 2,
                 3,
                 RESULT_OK,
                 {{0x11, 0x22}, zeros(2), zeros(2)}},
        // Stored lines are taken as they are: C5 is a pixel, not a count.
        PageCase{"StoredBytesAreNotCounts",
                 PcxFile().encoding(0).row({0xC5, 0x07}).row({0xFF, 0xC0}).bytes(),
                 2,
                 2,
                 RESULT_OK,
                 {{0xC5, 0x07}, {0xFF, 0xC0}}},
        PageCase{"StoredDataEndsInRowTwoOfThree",
                 PcxFile().encoding(0).coded({1, 2, 3}).bytes(),
                 2,
                 3,
                 RESULT_OK,
                 {{1, 2}, {3, 0}, zeros(2)}},
        // Plane 2 holds one byte of two: one byte position is merged, the rest is 0.
        PageCase{"StoredPlanesDataEndsInPlaneTwo",
                 PcxFile()
                     .encoding(0)
                     .planes(3)
                     .bytesPerLine(2)
                     .coded({0xFF, 0xFF, 0x0F, 0x0F, 0x01})
                     .bytes(),
                 8,
                 1,
                 RESULT_OK,
                 {{0x11, 0x11, 0x33, 0x37, 0, 0, 0, 0}}},
        PageCase{"Encoding2IsRunLength",
                 PcxFile().encoding(2).coded({0xC2, 0x07}).bytes(),
                 2,
                 1,
                 RESULT_OK,
                 {{0x07, 0x07}}},
        // The extra row decodes from the next page's header: manufacturer 0A, version 05.
        PageCase{"TallerThanPageInDcx",
                 DcxFile()
                     .page(PcxFile().row({0x11, 0x22}).bytes())
                     .page(PcxFile().row({0x33, 0x44}).bytes())
                     .bytes(),
                 2,
                 2,
                 RESULT_OK,
                 {{0x11, 0x22}, {0x0A, 0x05}}}),
    [](const auto& info) { return nameOf(info.param.name); });

// Headers that lie. Each ends in a result code, and the host reading bytesPerLine bytes of
// every row it gets never reads outside the loader's buffer (the sanitizer run shows that).
INSTANTIATE_TEST_SUITE_P(
    Hostile, LoadPageRows,
    testing::Values(
        PageCase{"PlanesZero", PcxFile().planes(0).row(wideRow).bytes(), 64, 2, ERR_BAD_FORMAT, {}},
        PageCase{"TwoBitsTwoPlanes",
                 PcxFile().bits(2).planes(2).row(wideRow).bytes(),
                 64,
                 2,
                 ERR_BAD_FORMAT,
                 {}},
        PageCase{"TwoBitsFourPlanes",
                 PcxFile().bits(2).planes(4).row(wideRow).bytes(),
                 64,
                 2,
                 ERR_BAD_FORMAT,
                 {}},
        PageCase{"EightBitsTwoPlanes",
                 PcxFile().bits(8).planes(2).row(wideRow).bytes(),
                 64,
                 2,
                 ERR_BAD_FORMAT,
                 {}},
        PageCase{"NinePlanes", PcxFile().planes(9).row(wideRow).bytes(), 64, 2, ERR_BAD_FORMAT, {}},
        PageCase{
            "SixteenPlanes", PcxFile().planes(16).row(wideRow).bytes(), 64, 2, ERR_BAD_FORMAT, {}},
        PageCase{"BytesPerLineZero",
                 PcxFile().bytesPerLine(0).row(wideRow).bytes(),
                 64,
                 2,
                 ERR_BAD_FORMAT,
                 {}},
        PageCase{"BytesPerLineNegative",
                 PcxFile().bytesPerLine(-2).row(wideRow).bytes(),
                 64,
                 2,
                 ERR_BAD_FORMAT,
                 {}},
        PageCase{"BytesPerLineNegativeThreePlanes",
                 PcxFile().planes(3).bytesPerLine(-32768).row(wideRow).bytes(),
                 64,
                 2,
                 ERR_BAD_FORMAT,
                 {}},
        PageCase{"ManufacturerNotTen",
                 PcxFile().manufacturer(11).row(wideRow).bytes(),
                 64,
                 2,
                 ERR_BAD_FORMAT,
                 {}},
        PageCase{"ShorterThanHeader", padded(PcxFile().header(), 100), 64, 2, ERR_BAD_FORMAT, {}},
        PageCase{"BytesPerLineOne",
                 PcxFile().bytesPerLine(1).row({0x81}).row({0x7E}).bytes(),
                 1,
                 2,
                 RESULT_OK,
                 {{0x81}, {0x7E}}},
        PageCase{"BytesPerLineOddFourPlanes",
                 PcxFile()
                     .planes(4)
                     .bytesPerLine(3)
                     .row({0xFF, 0x00, 0x80})
                     .row({0x00, 0xFF, 0x80})
                     .row({0x00, 0x00, 0x80})
                     .row({0x00, 0x00, 0x00})
                     .bytes(),
                 12,
                 1,
                 RESULT_OK,
                 {{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x70, 0x00, 0x00, 0x00}}},
        // The window says 32000 pixels, the plane lines hold 2 bytes; the host sizes its rows
        // from the window.
        PageCase{"WindowWiderThanLineOnePlane",
                 PcxFile().window(0, 0, 31999, 1).row(wideRow).row({0x0F, 0xF0}).bytes(),
                 4000,
                 2,
                 RESULT_OK,
                 {padded(wideRow, 4000), padded({0x0F, 0xF0}, 4000)}},
        PageCase{"WindowWiderThanLineTwoPlanes",
                 PcxFile()
                     .window(0, 0, 31999, 0)
                     .planes(2)
                     .bytesPerLine(1)
                     .row({0xF0})
                     .row({0xCC})
                     .bytes(),
                 4000,
                 1,
                 RESULT_OK,
                 {padded({0xF5, 0xA0}, 4000)}},
        PageCase{"WindowWiderThanLineThreePlanes",
                 PcxFile()
                     .window(0, 0, 31999, 0)
                     .planes(3)
                     .row({0xF0, 0x0F})
                     .row({0xFF, 0x00})
                     .row({0x00, 0xFF})
                     .bytes(),
                 4000,
                 1,
                 RESULT_OK,
                 {padded({0x33, 0x33, 0x22, 0x22, 0x44, 0x44, 0x55, 0x55}, 4000)}},
        PageCase{"WindowWiderThanLineTwentyFourBits",
                 PcxFile()
                     .window(0, 0, 31999, 0)
                     .bits(8)
                     .planes(3)
                     .row({1, 2})
                     .row({3, 4})
                     .row({5, 6})
                     .bytes(),
                 4000,
                 2,
                 RESULT_OK,
                 {padded({1, 3, 5, 2, 4, 6}, 4000), zeros(4000)}},
        // Row 1 ends one byte into its third plane line: the rest of row 1 and all of row 2
        // are zeros, not what row 0 left in the buffer.
        PageCase{"TruncatedThreePlanes",
                 PcxFile()
                     .planes(3)
                     .row({0xFF, 0xFF})
                     .row({0xFF, 0xFF})
                     .row({0xFF, 0xFF})
                     .row({0xFF, 0xFF})
                     .row({0x00, 0x00})
                     .coded({0xC1, 0xFF})
                     .bytes(),
                 8,
                 3,
                 RESULT_OK,
                 {Bytes(8, 0x77), {0x55, 0x55, 0x55, 0x55, 0, 0, 0, 0}, zeros(8)}},
        PageCase{"TruncatedTwentyFourBits",
                 PcxFile().bits(8).planes(3).row({1, 2}).row({3, 4}).coded({5}).bytes(),
                 6,
                 2,
                 RESULT_OK,
                 {{1, 3, 5, 0, 0, 0}, zeros(6)}},
        PageCase{"TwoFiftySixColoursShorterThanTrailer",
                 PcxFile().bits(8).row({1, 2}).bytes(),
                 2,
                 1,
                 ERR_SEEK,
                 {}}),
    [](const auto& info) { return nameOf(info.param.name); });

// ---- rows and statuses -------------------------------------------------------------------

class RowFlags : public testing::TestWithParam<std::tuple<int32_t, std::vector<int32_t>>> {};

// A middle row carries 3, the first row adds 4 and the last adds 8. A single row is both first and
// last, so it has 3 + 4 + 8 = 15.
TEST_P(RowFlags, MarkFirstAndLastRows) {
    const auto& [height, flags] = GetParam();
    TempDir dir;
    writeFile(dir.path("p.pcx"), PcxFile().row({1, 2}).row({3, 4}).row({5, 6}).bytes());
    const LoadResult got = loadPage(dir.path("p.pcx"), 1, 16, height, 1, 2);
    EXPECT_EQ(got.status, RESULT_OK);
    EXPECT_EQ(got.flags, flags);
}

// The page has three rows, so heights 1 and 2 also show that the last-row mark follows the host's
// height and not the page's.
INSTANTIATE_TEST_SUITE_P(Loader, RowFlags,
                         testing::Values(std::make_tuple(1, std::vector<int32_t>{15}),
                                         std::make_tuple(2, std::vector<int32_t>{7, 11}),
                                         std::make_tuple(3, std::vector<int32_t>{7, 3, 11})),
                         [](const auto& info) {
                             return "Height" + std::to_string(std::get<0>(info.param));
                         });

// ROW_DATA_ENDED marks the row in which the page's data ran out and every row after it; a
// page whose data lasts to its last row carries no such flag, even when it ends at the file's
// last byte.
struct EndCase {
    const char* name;
    Bytes file;
    // Rows the host asks for. It may be smaller or larger than what the file holds.
    int32_t height;
    std::vector<int32_t> flags;
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class DataEnded : public testing::TestWithParam<EndCase> {};

TEST_P(DataEnded, IsFlaggedFromTheRowWhereItRanOut) {
    const EndCase& c = GetParam();
    TempDir dir;
    writeFile(dir.path("p.pcx"), c.file);
    // The small sizes let the buffer run empty just before, at and after the place where the data
    // ends. An empty buffer alone must not be taken for the end of the data.
    for (uint32_t bufferSize : {1u, 2u, 3u, 4096u}) {
        const LoadResult got = loadPage(dir.path("p.pcx"), 1, 16, c.height, 8, 8, bufferSize);
        // Running out of data is reported through the row flags, and the load as a whole still
        // succeeds.
        EXPECT_EQ(got.status, RESULT_OK) << "buffer " << bufferSize;
        EXPECT_EQ(got.flags, c.flags) << "buffer " << bufferSize;
    }
}

constexpr int32_t ENDED = ROW_DATA_ENDED;

Bytes threeRows(uint8_t encoding) {
    // The same pixels take different bytes in the two encodings. Coded they are 01 02 C2 C7 C2 05,
    // because C7 alone would read as a count. Stored they are 01 02 C7 C7 05 05. Both are six
    // bytes, so one number of dropped bytes hits the same row in either.
    return PcxFile().encoding(encoding).row({1, 2}).row({0xC7, 0xC7}).row({5, 5}).bytes();
}

Bytes cut(Bytes file, size_t dropped) {
    // Bytes are taken from the end. The caller must not drop more than the file holds, since the
    // subtraction is unsigned.
    file.resize(file.size() - dropped);
    return file;
}

// StoredCutAtRowEnd loses exactly its third row, so row 1 is still complete and the mark starts at
// row 2. In PlanesCutInPlaneTwo, C8 0F gives eight bytes, six for row 0 and two for plane 0 of row
// 1. C2 01 then fills plane 1, and plane 2 gets nothing, so only row 1 is marked.
INSTANTIATE_TEST_SUITE_P(
    Loader, DataEnded,
    testing::Values(
        EndCase{"CodedIntact", threeRows(1), 3, {7, 3, 11}},
        EndCase{"StoredIntact", threeRows(0), 3, {7, 3, 11}},
        // Fewer rows asked for than the page holds: nothing ran out.
        EndCase{"CodedShorterBitmap", threeRows(1), 2, {7, 11}},
        // The last row is one run (C2 05): its value byte is the file's last byte.
        EndCase{"CodedCutInLastRow", cut(threeRows(1), 1), 3, {7, 3, 11 | ENDED}},
        EndCase{"StoredCutInLastRow", cut(threeRows(0), 1), 3, {7, 3, 11 | ENDED}},
        // Row 1 is the run C2 C7: cut after its count byte.
        EndCase{"CodedCutAfterCountByte", cut(threeRows(1), 3), 3, {7, 3 | ENDED, 11 | ENDED}},
        EndCase{"StoredCutInRowOne", cut(threeRows(0), 3), 3, {7, 3 | ENDED, 11 | ENDED}},
        EndCase{"StoredCutAtRowEnd", cut(threeRows(0), 2), 4, {7, 3, 3 | ENDED, 11 | ENDED}},
        EndCase{"HeaderAlone", PcxFile().header(), 2, {7 | ENDED, 11 | ENDED}},
        // A bitmap taller than the page at the end of the file.
        EndCase{"TallerThanPage", threeRows(1), 5, {7, 3, 3, 3 | ENDED, 11 | ENDED}},
        // Three planes: a run covers row 0 and plane 0 of row 1, and the data ends in plane 2.
        EndCase{"PlanesCutInPlaneTwo",
                PcxFile().planes(3).coded({0xC8, 0x0F, 0xC2, 0x01}).bytes(),
                2,
                {7, 11 | ENDED}}),
    [](const auto& info) { return nameOf(info.param.name); });

class CallbackStatus : public testing::TestWithParam<int32_t> {};

TEST_P(CallbackStatus, EndsTheLoadAndIsReturned) {
    TempDir dir;
    PcxFile page;
    for (uint8_t r = 0; r < 10; ++r) {
        // Row r consists of the value r, so the rows received show how far the load went.
        page.row({r, r});
    }
    writeFile(dir.path("p.pcx"), page.bytes());
    Host host;
    host.bitmap.height = 10;
    host.bitmap.bytesPerLine = 2;
    // Indexes start at 0, so the callback refuses the third row. That row is still among those
    // kept, because keep stores it before it answers.
    host.stopAfter = 2;
    host.stopStatus = GetParam();
    EXPECT_EQ(host.load(dir.path("p.pcx").c_str()), GetParam());
    EXPECT_EQ(host.rows, (std::vector<Bytes>{{0, 0}, {1, 1}, {2, 2}}));
    // A load ended by the host's own callback leaves the image storage with the host. The late
    // failures in LoadFailure release it instead.
    EXPECT_NE(host.bitmap.pixels, nullptr);
    expectNothingHeld(1);
}

// The values include 0 and a negative number, so the loader cannot treat just one sign as the
// request to stop. The minus sign becomes a word because gtest names allow none.
INSTANTIATE_TEST_SUITE_P(Loader, CallbackStatus, testing::Values(0, 2, -9), [](const auto& info) {
    return "Status" + std::to_string(info.param < 0 ? -info.param : info.param) +
           (info.param < 0 ? "Negative" : "");
});

TEST(Loader, HeightZeroDescribesTheBitmapAndDeliversNoRow) {
    TempDir dir;
    writeFile(dir.path("p.pcx"),
              PcxFile().bits(2).colour(3, {9, 8, 7}).dpi(150, 75).row({1, 2}).bytes());
    Host host;
    // With no rows wanted, the descriptor must still be filled in completely, as the resolution
    // and palette checks below require.
    host.bitmap.height = 0;
    EXPECT_EQ(host.load(dir.path("p.pcx").c_str()), RESULT_OK);
    EXPECT_TRUE(host.rows.empty());
    EXPECT_EQ(host.bitmap.xResolution, 150);
    EXPECT_EQ(host.bitmap.yResolution, 75);
    EXPECT_EQ(host.bitmap.viewPerspective, 1);
    // A page of 2 bits per pixel has 4 colours, and entry 3 is the last of them.
    EXPECT_EQ(host.bitmap.colorsUsed, 4);
    EXPECT_EQ(host.bitmap.palette[3].red, 9);
    expectNothingHeld(1);
    // The buffers are still obtained: a missing one fails the load.
    kernelInjectFault(KERNEL_FAULT_ALLOCATE, 3);
    // For a page of one plane the third allocation is the read buffer, after the page table and
    // the decode buffer. The failure also releases the host's pixels, so the next check expects no
    // live block at all.
    EXPECT_EQ(host.load(dir.path("p.pcx").c_str()), ERR_NO_MEMORY);
    kernelInjectFault(KERNEL_FAULT_ALLOCATE, 0);
    expectNothingHeld();
}

TEST(Loader, HandsOnlyTheColourCountToTheHost) {
    TempDir dir;
    PcxFile page;
    page.bits(2).row({1, 2});
    for (int i = 0; i < 16; ++i) {
        // The header is given 16 colours although 2 bits can show only 4. The other 12 must not
        // reach the host.
        page.colour(i, {static_cast<uint8_t>(i), 1, 2});
    }
    writeFile(dir.path("p.pcx"), page.bytes());
    Host host;
    ASSERT_EQ(host.load(dir.path("p.pcx").c_str()), RESULT_OK);
    EXPECT_EQ(host.bitmap.colorsUsed, 4);
    for (int i = 0; i < 256; ++i) {
        const PaletteEntry& e = host.bitmap.palette[i];
        if (i < 4) {
            EXPECT_EQ((std::array<int, 4>{e.red, e.green, e.blue, e.reserved}),
                      (std::array<int, 4>{i, 1, 2, 0}));
        } else {
            // These entries still hold the marker from the Host constructor, so the loader did not
            // clear or fill the rest of the palette. The four it copied have reserved set to 0.
            EXPECT_EQ((std::array<int, 4>{e.red, e.green, e.blue, e.reserved}),
                      (std::array<int, 4>{0xEE, 0xEE, 0xEE, 0xEE}))
                << "entry " << i;
        }
    }
}

class ColourOrder : public testing::TestWithParam<std::tuple<int32_t, int32_t>> {};

TEST_P(ColourOrder, KeepsZeroOrOneOnly) {
    const auto& [given, kept] = GetParam();
    TempDir dir;
    writeFile(dir.path("p.pcx"), PcxFile().row({1, 2}).bytes());
    Host host;
    host.bitmap.colorOrder = given;
    ASSERT_EQ(host.load(dir.path("p.pcx").c_str()), RESULT_OK);
    // Only 0 and 1 survive. Both 2 and -1 become 0, so the loader does not keep a low bit or a
    // sign.
    EXPECT_EQ(host.bitmap.colorOrder, kept);
}

INSTANTIATE_TEST_SUITE_P(Loader, ColourOrder,
                         testing::Values(std::make_tuple(0, 0), std::make_tuple(1, 1),
                                         std::make_tuple(2, 0), std::make_tuple(-1, 0)),
                         [](const auto& info) {
                             const int32_t given = std::get<0>(info.param);
                             return given < 0 ? std::string("Negative")
                                              : "Given" + std::to_string(given);
                         });

TEST(Loader, ResolutionIsSignedAndVersionIsNotTested) {
    TempDir dir;
    writeFile(dir.path("p.pcx"),
              PcxFile().version(9).encoding(0).dpi(INT16_MIN, INT16_MAX).row({7, 8}).bytes());
    Host host;
    // The default line of 64 bytes would add zeros behind the two pixels, so the host's line is
    // set to the page's.
    host.bitmap.bytesPerLine = 2;
    ASSERT_EQ(host.load(dir.path("p.pcx").c_str()), RESULT_OK);
    // The header's 16-bit value is widened with its sign. Read as unsigned it would come out as
    // 32768.
    EXPECT_EQ(host.bitmap.xResolution, -32768);
    EXPECT_EQ(host.bitmap.yResolution, 32767);
    EXPECT_EQ(host.bitmap.viewPerspective, 1);
    EXPECT_EQ(host.rows.front(), (Bytes{7, 8}));
}

TEST(Loader, DcxPageTwoOfThreeUsesItsOwnTrailer) {
    // The seed is used both as pixel value and as the green of the trailer, so the row and the
    // palette each show which page they came from.
    auto page = [](uint8_t seed) {
        return PcxFile().bits(8).row({seed, seed}).trailer(trailerOf(seed)).bytes();
    };
    TempDir dir;
    // The third page's trailer is the last thing in the file. A loader that searched back from the
    // end of the file would find green 30 here instead of 20.
    writeFile(dir.path("p.dcx"), DcxFile().page(page(10)).page(page(20)).page(page(30)).bytes());
    const LoadResult got = loadPage(dir.path("p.dcx"), 2, 2, 1, 8, 2);
    ASSERT_EQ(got.status, RESULT_OK);
    EXPECT_EQ(got.rows, (std::vector<Bytes>{{20, 20}}));
    EXPECT_EQ(got.bitmap.colorsUsed, 256);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(got.bitmap.palette[i].red, i);
        ASSERT_EQ(got.bitmap.palette[i].green, 20);
        ASSERT_EQ(got.bitmap.palette[i].blue, 255 - i);
    }
    expectNothingHeld();
}

// Offsets are unsigned: a page past 2 GiB (in a sparse file) still finds its header and its
// trailer.
TEST(Loader, PageBeyondTwoGiBLoadsWithItsTrailer) {
    // This is 2415919104, just beyond what a signed 32-bit number can hold.
    constexpr uint32_t START = 0x90000000u;
    TempDir dir;
    const std::string path = dir.path("far.dcx");
    // The slot points to a place far behind the end of this short file. The page is written there
    // afterwards, and the gap stays a hole.
    writeFile(path, dcxWithSlots({START}, 4100));
    const Bytes page = PcxFile().bits(8).row({5, 6}).trailer(trailerOf(40)).bytes();
    // The file is opened without truncation, because the table written above has to stay.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The braces make this a compile error where off_t is too narrow for the offset, instead of
    // letting it wrap to a negative position.
    ASSERT_EQ(::pwrite(fd, page.data(), page.size(), off_t{START}),
              static_cast<ssize_t>(page.size()));
    ::close(fd);
    const LoadResult got = loadPage(path, 1, 2, 1, 8, 2);
    ASSERT_EQ(got.status, RESULT_OK);
    EXPECT_EQ(got.rows, (std::vector<Bytes>{{5, 6}}));
    // Green is the seed of this trailer, so a trailer was found at the far offset and not
    // somewhere near the start of the file.
    EXPECT_EQ(got.bitmap.palette[9].green, 40);
    EXPECT_EQ(got.bitmap.palette[9].red, 9);
    expectNothingHeld();
}

// ---- the request ------------------------------------------------------------------------

class HostDepth : public testing::TestWithParam<std::tuple<int32_t, int32_t>> {};

// The depth is tested before the file name; 16 and 32 pass and rows keep the page's layout.
TEST_P(HostDepth, IsTestedFirst) {
    const auto& [bits, result] = GetParam();
    TempDir dir;
    writeFile(dir.path("p.pcx"), PcxFile().row({0x81, 0x18}).bytes());
    Host host;
    host.bitmap.bitsPerPixel = bits;
    host.bitmap.bytesPerLine = 2;
    host.bitmap.height = 1;
    const Bytes before = fieldsOf(host.bitmap);
    // A null name is passed on purpose. With a bad depth the depth error comes back, which shows
    // the order of the tests. With a good depth the null argument is reported.
    EXPECT_EQ(host.load(nullptr), result == RESULT_OK ? ERR_NULL_ARGUMENT : result);
    EXPECT_EQ(fieldsOf(host.bitmap), before);
    EXPECT_EQ(host.load(dir.path("p.pcx").c_str()), result);
    if (result == RESULT_OK) {
        EXPECT_EQ(host.rows, (std::vector<Bytes>{{0x81, 0x18}}));
    } else {
        // A refused depth leaves the descriptor as it was even when the file could have been
        // loaded.
        EXPECT_EQ(fieldsOf(host.bitmap), before);
    }
    // The host keeps its storage whether the load succeeded or the depth was refused.
    expectNothingHeld(1);
}

// The value -8 is the one negative in the list. A second would get the same test name, which gtest
// does not accept.
INSTANTIATE_TEST_SUITE_P(
    Loader, HostDepth,
    testing::Values(std::make_tuple(1, RESULT_OK), std::make_tuple(16, RESULT_OK),
                    std::make_tuple(32, RESULT_OK), std::make_tuple(0, ERR_BAD_BITS),
                    std::make_tuple(3, ERR_BAD_BITS), std::make_tuple(12, ERR_BAD_BITS),
                    std::make_tuple(-8, ERR_BAD_BITS), std::make_tuple(64, ERR_BAD_BITS)),
    [](const auto& info) {
        const int32_t bits = std::get<0>(info.param);
        return bits < 0 ? std::string("Negative") : "Bits" + std::to_string(bits);
    });

// Names the one argument that a case leaves out. The values also serve as indexes into
// missingNames.
enum class Missing { Bitmap, FileOptions, RowCallback, ReadBuffer };

class NullArgument : public testing::TestWithParam<Missing> {};

// Refused before the file is opened: a file that does not exist gives no ERR_OPEN.
TEST_P(NullArgument, IsRefusedBeforeOpening) {
    Host host;
    const Bytes before = fieldsOf(host.bitmap);
    FileOptions options{};
    LoadRequest request{};
    request.fileName = "/nonexistent/p.pcx";
    request.bitmap = GetParam() == Missing::Bitmap ? nullptr : &host.bitmap;
    request.fileOptions = GetParam() == Missing::FileOptions ? nullptr : &options;
    // The plus turns the lambda into a plain function pointer. Without it the two branches of the
    // choice would have no common type.
    request.rowCallback = GetParam() == Missing::RowCallback
                              ? nullptr
                              : +[](uint64_t, BitmapDescriptor*, uint8_t*, int32_t, int32_t,
                                    int32_t, uint64_t) { return 1; };
    // A read buffer of size zero is treated like a missing argument and gives the same result
    // code.
    request.readBufferSize = GetParam() == Missing::ReadBuffer ? 0 : 4096;
    EXPECT_EQ(pcx::loadPage(&request), ERR_NULL_ARGUMENT);
    EXPECT_EQ(fieldsOf(host.bitmap), before);
    expectNothingHeld(1);
}

// The order has to follow the enumerators of Missing, because the enumerator's number picks the
// name.
const char* const missingNames[] = {"Bitmap", "FileOptions", "RowCallback", "ReadBufferSizeZero"};

INSTANTIATE_TEST_SUITE_P(Loader, NullArgument,
                         testing::Values(Missing::Bitmap, Missing::FileOptions,
                                         Missing::RowCallback, Missing::ReadBuffer),
                         [](const auto& info) {
                             return nameOf(missingNames[static_cast<int>(info.param)]);
                         });

// ---- failures: result, what is released, and which bitmap fields changed -----------------

// Which of the host bitmap's fields a failure leaves written.
enum class Written {
    None,      // the bitmap as the host passed it
    Described, // resolution, viewPerspective, colorOrder
    Coloured,  // those, colorsUsed and the palette
};

struct FailureCase {
    const char* name;
    // When empty, the load is given a path that does not exist.
    Bytes file;
    int32_t faultOperation; // 0: none
    // Which call of the operation fails, counted from 1 at the moment the load begins.
    int64_t nth;
    int32_t result;
    // Whether the loader has released the host's pixels and set the pointer to null.
    bool freesBitmap;
    Written written;
};

// The kernel calls of a load, in order. Allocations: locatePage's table, the decode buffer,
// the merged-row buffer (two or more planes), the read buffer. Seeks: the table, the file
// size, the header, the trailer. Reads: the table, the header.
constexpr int64_t TABLE_BLOCK = 1, DECODE_BLOCK = 2, MERGED_BLOCK = 3;
// These numbers follow the loader's present order of calls. If a call is added in front, they
// point to a different step, and the cases using them have to be adjusted.
constexpr int64_t TRAILER_SEEK = 4, HEADER_READ = 2;

// The resolution of 300 by 200 must be the same in each file whose case expects fields to be
// written, because the test compares with those two numbers. The two directions differ so that
// swapping them would be noticed.
const Bytes onePlane =
    PcxFile().dpi(300, 200).colour(0, {10, 20, 30}).colour(1, {200, 100, 50}).row({1, 2}).bytes();
const Bytes threePlanes = PcxFile()
                              .planes(3)
                              .dpi(300, 200)
                              .colour(5, {5, 6, 7})
                              .row({1, 1})
                              .row({2, 2})
                              .row({3, 3})
                              .bytes();
// With one plane of 8 bits the palette lies behind the pixels. This page therefore makes the
// fourth seek, which the trailer case needs.
const Bytes eightBits = PcxFile().bits(8).dpi(300, 200).row({1, 2}).trailer(trailerOf(3)).bytes();

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class LoadFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(LoadFailure, ReleasesWhatItHoldsAndWritesOnlyWhatItReached) {
    const FailureCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.path("p.pcx");
    const char* name = path.c_str();
    if (c.file.empty()) {
        name = "/nonexistent/p.pcx";
    } else {
        writeFile(path, c.file);
    }
    // What a whole load writes, for the colours.
    Host reference;
    // The reference is loaded before the fault is armed, so that its kernel calls are not counted.
    // For a damaged file this load fails as well, and its result is used only when colours are to
    // be compared.
    const int32_t referenceResult = reference.load(name);

    Host host;
    const Bytes before = fieldsOf(host.bitmap);
    // This comes after both hosts are built. Their constructors allocate too, and would otherwise
    // shift the count.
    kernelInjectFault(c.faultOperation, c.nth);
    const int32_t result = host.load(name);
    // If the load ended before the chosen call, the fault is still pending and would hit a later
    // test.
    kernelInjectFault(c.faultOperation, 0);
    EXPECT_EQ(result, c.result);
    // Each case fails before decoding starts, so no row may have reached the callback.
    EXPECT_TRUE(host.rows.empty());
    EXPECT_EQ(host.bitmap.pixels == nullptr, c.freesBitmap);
    // Either load may have released its host's storage, so the expected number of blocks is read
    // from the two pointers.
    expectNothingHeld((reference.bitmap.pixels ? 1 : 0) + (host.bitmap.pixels ? 1 : 0));

    BitmapDescriptor expected;
    // Copying the saved bytes also brings over the padding, which the comparison at the end
    // includes. Fields are then changed only as far as the case says the loader got.
    std::memcpy(&expected, before.data(), sizeof(expected));
    if (c.written != Written::None) {
        expected.xResolution = 300;
        expected.yResolution = 200;
        expected.viewPerspective = 1;
        expected.colorOrder = 0; // the host passed 7
    }
    if (c.written == Written::Coloured) {
        // The colours are taken from the undisturbed load, so they mean something only if that
        // load succeeded.
        ASSERT_EQ(referenceResult, RESULT_OK);
        expected.colorsUsed = reference.bitmap.colorsUsed;
        std::memcpy(expected.palette, reference.bitmap.palette, sizeof(expected.palette));
    }
    // The pixels pointer is null on both sides here. Whether it was released has already been
    // checked above.
    EXPECT_EQ(fieldsOf(host.bitmap), fieldsOf(expected));
}

// The cases follow the order of a load. Up to the header checks a failure leaves the descriptor
// and the pixels alone. Once the description has been written, a failure releases the pixels.
// TrailerBeforeFileStart needs no fault, because the file is shorter than a trailer. A page of one
// plane has no merged-row buffer, so its read buffer is allocation DECODE_BLOCK + 1, while with
// three planes it is MERGED_BLOCK + 1.
INSTANTIATE_TEST_SUITE_P(
    Loader, LoadFailure,
    testing::Values(
        FailureCase{"MissingFile", {}, 0, 0, ERR_OPEN, false, Written::None},
        FailureCase{"OpenFails", onePlane, KERNEL_FAULT_OPEN, 1, ERR_OPEN, false, Written::None},
        FailureCase{"TableBufferMissing", onePlane, KERNEL_FAULT_ALLOCATE, TABLE_BLOCK,
                    ERR_NO_MEMORY, false, Written::None},
        FailureCase{"HeaderReadFails", onePlane, KERNEL_FAULT_READ, HEADER_READ, ERR_BAD_FORMAT,
                    false, Written::None},
        FailureCase{"ManufacturerNotTen", PcxFile().manufacturer(0).row({1, 2}).bytes(), 0, 0,
                    ERR_BAD_FORMAT, false, Written::None},
        FailureCase{"ShorterThanHeader", Bytes(50, 10), 0, 0, ERR_BAD_FORMAT, false, Written::None},
        FailureCase{"NinePlanes", PcxFile().planes(9).row({1, 2}).bytes(), 0, 0, ERR_BAD_FORMAT,
                    false, Written::None},
        FailureCase{"TrailerSeekFails", eightBits, KERNEL_FAULT_SEEK, TRAILER_SEEK, ERR_SEEK, true,
                    Written::Described},
        FailureCase{"TrailerBeforeFileStart", PcxFile().bits(8).dpi(300, 200).row({1}).bytes(), 0,
                    0, ERR_SEEK, true, Written::Described},
        FailureCase{"OnePlaneDecodeBufferMissing", onePlane, KERNEL_FAULT_ALLOCATE, DECODE_BLOCK,
                    ERR_NO_MEMORY, true, Written::Coloured},
        FailureCase{"OnePlaneReadBufferMissing", onePlane, KERNEL_FAULT_ALLOCATE, DECODE_BLOCK + 1,
                    ERR_NO_MEMORY, true, Written::Coloured},
        FailureCase{"EightBitsReadBufferMissing", eightBits, KERNEL_FAULT_ALLOCATE,
                    DECODE_BLOCK + 1, ERR_NO_MEMORY, true, Written::Coloured},
        FailureCase{"ThreePlanesDecodeBufferMissing", threePlanes, KERNEL_FAULT_ALLOCATE,
                    DECODE_BLOCK, ERR_NO_MEMORY, true, Written::Coloured},
        FailureCase{"ThreePlanesMergedBufferMissing", threePlanes, KERNEL_FAULT_ALLOCATE,
                    MERGED_BLOCK, ERR_NO_MEMORY, true, Written::Coloured},
        FailureCase{"ThreePlanesReadBufferMissing", threePlanes, KERNEL_FAULT_ALLOCATE,
                    MERGED_BLOCK + 1, ERR_NO_MEMORY, true, Written::Coloured}),
    [](const auto& info) { return nameOf(info.param.name); });

} // namespace
