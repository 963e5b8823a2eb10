// fltInfo: a page found by number and described from its header alone.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Common/pagetable.h"
#include "interface/exports.h"
#include "kernel/kernel.h"
#include "tests/describe_page.h"
#include "tests/fault_loop.h"
#include "tests/fixtures.h"

using namespace fixtures;

namespace {

// Every byte of the host's record starts as this, so that a byte the filter should leave
// alone shows if it was written.
constexpr uint8_t UNTOUCHED = 0xCD;

// What one call of fltInfo gave. The info member has no initialiser because describe fills it with
// UNTOUCHED first; positionAfter stays -1 unless the callback reads the file position.
struct Answer {
    int32_t status = 0;
    FileInfo info;
    int64_t positionAfter = -1;
};

// fltInfo as a host calls it: the file opened by the host, a fresh FileInfo of UNTOUCHED bytes.
Answer describe(const std::string& name, int32_t page, const LoadOptions* loadOptions = nullptr) {
    Answer answer;
    // Filling the raw bytes, rather than assigning fields, also marks any gaps between fields, so
    // expectOnlyWritten can check the record from its first byte to its last.
    std::memset(&answer.info, UNTOUCHED, sizeof(answer.info));
    const hostcall::InfoAnswer call =
        hostcall::describePage(name, page, answer.info, loadOptions, fltInfo, [&](int64_t handle) {
            EXPECT_EQ(kernelLiveHandles(), 1) << "the host's file stays open";
            // A seek of 0 from the current position reports where the file stands without moving
            // it. The kernel handle is used directly as a file descriptor.
            answer.positionAfter = ::lseek(static_cast<int>(handle), 0, SEEK_CUR);
        });
    // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(call.opened);
    answer.status = call.status;
    return answer;
}

// Same as above for a file held in memory. The scratch folder lives until the other overload has
// returned, so the file exists for the whole call.
Answer describe(const Bytes& file, int32_t page, const LoadOptions* loadOptions = nullptr) {
    TempDir dir;
    const std::string name = dir.path("file");
    writeFile(name, file);
    return describe(name, page, loadOptions);
}

// Which fields the filter wrote: all of them, the first four (a refused depth), or none.
enum class Written { All, DepthFields, Nothing };

// The bytes [offset, offset + size) of the record that the filter may write.
struct Span {
    size_t offset, size;
};

// Checks only the bytes the filter had to leave alone. A permitted field that was not written
// passes here; the Info test catches that by comparing the values themselves.
void expectOnlyWritten(const FileInfo& info, Written written) {
    std::vector<Span> spans;
    if (written != Written::Nothing) {
        spans = {{offsetof(FileInfo, format), 4},
                 {offsetof(FileInfo, width), 4},
                 {offsetof(FileInfo, height), 4},
                 {offsetof(FileInfo, bitsPerPixel), 4}};
    }
    if (written == Written::All) {
        // These come on top of the four depth fields. The compression text may take 11 units: the
        // ten characters of "Run Length" and the terminating zero, 22 bytes in total.
        spans.insert(spans.end(), {{offsetof(FileInfo, imageSize), 8},
                                   {offsetof(FileInfo, compression), 11 * sizeof(char16_t)},
                                   {offsetof(FileInfo, viewPerspective), 4},
                                   {offsetof(FileInfo, colorOrder), 4},
                                   {offsetof(FileInfo, pageNumber), 4},
                                   {offsetof(FileInfo, totalPages), 4},
                                   {offsetof(FileInfo, xResolution), 4},
                                   {offsetof(FileInfo, yResolution), 4}});
    }
    // Any object may be read through a pointer to unsigned bytes, so the record can be scanned
    // without regard to the types of its fields.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    size_t changed = 0;
    for (size_t i = 0; i < sizeof(FileInfo); ++i) {
        bool mayWrite = false;
        for (const Span& span : spans) {
            mayWrite = mayWrite || (i >= span.offset && i < span.offset + span.size);
        }
        if (!mayWrite && bytes[i] != UNTOUCHED) {
            ++changed;
            ADD_FAILURE() << "byte " << i << " of FileInfo was written";
            // Gives up at the fifth stray byte, so that a record overwritten as a whole does not
            // flood the output with one failure for each byte.
            if (changed > 4) {
                return;
            }
        }
    }
}

// The defaults describe the page that PcxFile builds when nothing is set, so a case names only
// what differs. Its 8 pixels at 1 bit fill one byte, which the 4-byte row rounding turns into an
// imageSize of 4. The cases use designated initialisers, which must follow the order of
// declaration, so moving a field here can stop the table from compiling.
struct InfoCase {
    const char* name;
    Bytes file;
    int32_t page = 1;
    int32_t status = RESULT_OK;
    Written written = Written::All;
    int32_t width = 8;
    int32_t height = 1;
    int32_t bits = 1;
    uint64_t imageSize = 4;
    int32_t xDpi = 72;
    int32_t yDpi = 72;
    int32_t pageNumber = 1;
    int32_t totalPages = 1;
    uint32_t pageStart = 0; // where the header read leaves the file is pageStart + 128
    const char16_t* compression = u"Run Length";
};

// Without this, a failing case would be printed by GoogleTest as a dump of its raw bytes.
void PrintTo(const InfoCase& c, std::ostream* out) {
    *out << c.name;
}

class Info : public ::testing::TestWithParam<InfoCase> {};

// Runs one table row through fltInfo. The checks widen with the written value: a refused version
// or a short file leaves nothing to compare, a refused depth still has its size and depth
// compared, and an accepted page has the remaining fields and the file position compared as well.
TEST_P(Info, DescribesThePage) {
    const InfoCase& c = GetParam();
    const Answer answer = describe(c.file, c.page);
    EXPECT_EQ(answer.status, c.status);
    expectOnlyWritten(answer.info, c.written);
    if (c.written != Written::Nothing) {
        EXPECT_EQ(answer.info.format, FORMAT_PCX);
        EXPECT_EQ(answer.info.width, c.width);
        EXPECT_EQ(answer.info.height, c.height);
        EXPECT_EQ(answer.info.bitsPerPixel, c.bits);
    }
    if (c.written == Written::All) {
        EXPECT_EQ(answer.info.imageSize, c.imageSize);
        EXPECT_EQ(answer.info.xResolution, c.xDpi);
        EXPECT_EQ(answer.info.yResolution, c.yDpi);
        EXPECT_EQ(answer.info.viewPerspective, 1);
        EXPECT_EQ(answer.info.colorOrder, 0);
        EXPECT_EQ(answer.info.pageNumber, c.pageNumber);
        EXPECT_EQ(answer.info.totalPages, c.totalPages);
        EXPECT_EQ(std::u16string(answer.info.compression), c.compression);
        // Widened to 64 bits before the addition, so that the sum cannot wrap as a 32-bit offset
        // would.
        EXPECT_EQ(answer.positionAfter, int64_t{c.pageStart} + 128);
    }
    // By now the file opened for the call must be closed again, so both counts are back at 0, for
    // refused pages as well.
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

// Takes the builder by value: the chained setters return a reference to a temporary, which is
// copied here before the temporary ends.
Bytes page(PcxFile file) {
    return file.bytes();
}
// No rows are added, so the file is just its 128 header bytes, which is enough for a description.
// Window and bytesPerLine keep their defaults whatever the depth.
Bytes depth(uint8_t bits, uint8_t planes) {
    return PcxFile().bits(bits).planes(planes).bytes();
}
Bytes version(uint8_t value) {
    return PcxFile().version(value).bytes();
}
// Cuts the file to count bytes; a count beyond its length would pad it with zeros instead.
Bytes firstBytes(Bytes bytes, size_t count) {
    bytes.resize(count);
    return bytes;
}

// Three pages told apart by their widths 8, 16 and 24.
const Bytes THREE_PAGES = DcxFile()
                              .page(PcxFile().window(0, 0, 7, 0).bytes())
                              .page(PcxFile().window(0, 0, 15, 0).bytes())
                              .page(PcxFile().window(0, 0, 23, 0).bytes())
                              .bytes();
// The third page follows the full 4100-byte table and two pages of 128 bytes each, since pages
// without rows are a header alone: 4356.
const uint32_t THIRD_START = 4100 + 2 * 128;

// The table must stay below THREE_PAGES, because objects in one source file are initialised in
// order of definition and the cases copy its bytes. The imageSize of a row is its bits rounded up
// to 32: 641 pixels at 1 bit take 81 bytes, so 84. For the inverted window 5..0 the width is 0 - 5
// + 1 = -4; at 8 bits that is 0xFFFFFFE0 unsigned, plus 31 is 0xFFFFFFFF, divided by 32 and times
// 4 is 0x1FFFFFFC.
const InfoCase CASES[] = {
    // Depth: bits per plane x planes; three 1-bit planes read as 16 colours.
    {.name = "Depth1x1", .file = depth(1, 1)},
    {.name = "Depth2x1", .file = depth(2, 1), .bits = 2},
    {.name = "Depth4x1", .file = depth(4, 1), .bits = 4},
    {.name = "Depth8x1", .file = depth(8, 1), .bits = 8, .imageSize = 8},
    {.name = "Depth1x2", .file = depth(1, 2), .bits = 2},
    {.name = "Depth1x3Is4", .file = depth(1, 3), .bits = 4},
    {.name = "Depth3x1Is4", .file = depth(3, 1), .bits = 4},
    {.name = "Depth1x4", .file = depth(1, 4), .bits = 4},
    {.name = "Depth8x3", .file = depth(8, 3), .bits = 24, .imageSize = 24},
    // A refused depth leaves the first four fields written, the product in bitsPerPixel.
    {.name = "Depth8x4Refused",
     .file = depth(8, 4),
     .status = ERR_BAD_FORMAT,
     .written = Written::DepthFields,
     .bits = 32},
    {.name = "Depth1x0Refused",
     .file = depth(1, 0),
     .status = ERR_BAD_FORMAT,
     .written = Written::DepthFields,
     .bits = 0},
    // Layouts the loader cannot merge are refused although their product is a known depth.
    {.name = "Depth2x2Refused",
     .file = depth(2, 2),
     .status = ERR_BAD_FORMAT,
     .written = Written::DepthFields,
     .bits = 4},
    {.name = "Depth2x4Refused",
     .file = depth(2, 4),
     .status = ERR_BAD_FORMAT,
     .written = Written::DepthFields,
     .bits = 8},
    {.name = "Depth4x2Refused",
     .file = depth(4, 2),
     .status = ERR_BAD_FORMAT,
     .written = Written::DepthFields,
     .bits = 8},
    {.name = "BytesPerLine0Refused",
     .file = page(PcxFile().bytesPerLine(0)),
     .status = ERR_BAD_FORMAT,
     .written = Written::DepthFields},
    {.name = "BytesPerLineNegativeRefused",
     .file = page(PcxFile().bits(8).bytesPerLine(-2)),
     .status = ERR_BAD_FORMAT,
     .written = Written::DepthFields,
     .bits = 8},
    {.name = "Depth2x3Refused",
     .file = depth(2, 3),
     .status = ERR_BAD_FORMAT,
     .written = Written::DepthFields,
     .bits = 6},
    {.name = "Depth16x1Refused",
     .file = depth(16, 1),
     .status = ERR_BAD_FORMAT,
     .written = Written::DepthFields,
     .bits = 16},
    {.name = "Depth255x255Refused",
     .file = depth(255, 255),
     .status = ERR_BAD_FORMAT,
     .written = Written::DepthFields,
     .bits = 65025},
    // Version and manufacturer.
    {.name = "Version0", .file = version(0)},
    {.name = "Version1", .file = version(1)},
    {.name = "Version2", .file = version(2)},
    {.name = "Version3", .file = version(3)},
    {.name = "Version4", .file = version(4)},
    {.name = "Version5", .file = version(5)},
    {.name = "Version6Refused",
     .file = version(6),
     .status = ERR_BAD_FORMAT,
     .written = Written::Nothing},
    {.name = "Version255Refused",
     .file = version(255),
     .status = ERR_BAD_FORMAT,
     .written = Written::Nothing},
    {.name = "Manufacturer11Refused",
     .file = page(PcxFile().manufacturer(11)),
     .status = ERR_BAD_FORMAT,
     .written = Written::Nothing},
    // Encoding 0 stores the plane lines as they are; every other value is run-length.
    {.name = "Encoding0IsNone", .file = page(PcxFile().encoding(0)), .compression = u"None"},
    {.name = "Encoding2IsRunLength", .file = page(PcxFile().encoding(2))},
    {.name = "Encoding255IsRunLength", .file = page(PcxFile().encoding(255))},
    // Window arithmetic and the 4-byte row rounding of imageSize.
    {.name = "Window640x480",
     .file = page(PcxFile().window(0, 0, 639, 479)),
     .width = 640,
     .height = 480,
     .imageSize = 480 * 80},
    {.name = "Window641x480",
     .file = page(PcxFile().window(0, 0, 640, 479)),
     .width = 641,
     .height = 480,
     .imageSize = 480 * 84},
    {.name = "WindowOffsetOrigin",
     .file = page(PcxFile().window(10, 20, 19, 29)),
     .width = 10,
     .height = 10,
     .imageSize = 10 * 4},
    {.name = "WindowNegativeOrigin",
     .file = page(PcxFile().window(-5, -3, 4, 3).bits(8)),
     .width = 10,
     .height = 7,
     .bits = 8,
     .imageSize = 7 * 12},
    {.name = "Window24BitRow",
     .file = page(PcxFile().window(0, 0, 4, 1).bits(8).planes(3)),
     .width = 5,
     .height = 2,
     .bits = 24,
     .imageSize = 2 * 16},
    {.name = "WindowLargestIsOver4GiBRows",
     .file = page(PcxFile().window(0, 0, 32767, 32767).bits(8).planes(3)),
     .width = 32768,
     .height = 32768,
     .bits = 24,
     .imageSize = uint64_t{32768} * 98304},
    // Inverted windows: the row arithmetic wraps in 32 bits, the height is taken unsigned.
    {.name = "WindowInvertedWidthWraps",
     .file = page(PcxFile().window(5, 0, 0, 0).bits(8)),
     .width = -4,
     .height = 1,
     .bits = 8,
     .imageSize = 0x1FFFFFFC},
    {.name = "WindowInvertedHeightUnsigned",
     .file = page(PcxFile().window(0, 5, 7, 0)),
     .width = 8,
     .height = -4,
     .imageSize = uint64_t{0xFFFFFFFC} * 4},
    // Resolution is widened with its sign.
    {.name = "Dpi300x150", .file = page(PcxFile().dpi(300, 150)), .xDpi = 300, .yDpi = 150},
    {.name = "DpiFrom0x8000IsNegative",
     .file = page(PcxFile().dpi(INT16_MIN, -1)),
     .xDpi = -32768,
     .yDpi = -1},
    // Short files.
    {.name = "EmptyFile", .file = {}, .status = ERR_BAD_FORMAT, .written = Written::Nothing},
    {.name = "HeaderCut127",
     .file = firstBytes(depth(1, 1), 127),
     .status = ERR_BAD_FORMAT,
     .written = Written::Nothing},
    {.name = "HeaderAlone", .file = PcxFile().header()},
    // Page numbers: a plain file is one page whatever is asked.
    {.name = "PlainPage7", .file = depth(1, 1), .page = 7},
    {.name = "PlainPage0", .file = depth(1, 1), .page = 0},
    {.name = "PlainPageNegative", .file = depth(1, 1), .page = -3},
    {.name = "DcxPage2",
     .file = THREE_PAGES,
     .page = 2,
     .width = 16,
     .pageNumber = 2,
     .totalPages = 3,
     .pageStart = 4100 + 128},
    {.name = "DcxPage5IsLast",
     .file = THREE_PAGES,
     .page = 5,
     .width = 24,
     .pageNumber = 3,
     .totalPages = 3,
     .pageStart = THIRD_START},
    {.name = "DcxPage0IsFirst",
     .file = THREE_PAGES,
     .page = 0,
     .pageNumber = 1,
     .totalPages = 3,
     .pageStart = 4100},
    {.name = "DcxPageNegativeIsFirst",
     .file = THREE_PAGES,
     .page = -1,
     .pageNumber = 1,
     .totalPages = 3,
     .pageStart = 4100},
    {.name = "DcxShortTable",
     .file = DcxFile().fullTable(false).page(depth(1, 1)).page(depth(8, 1)).bytes(),
     .page = 2,
     .bits = 8,
     .imageSize = 8,
     .pageNumber = 2,
     .totalPages = 2,
     .pageStart = 16 + 128},
    // The header of a table that lists nothing is read at 0, where the signature is.
    {.name = "DcxEmptyTable",
     .file = dcxWithSlots({}, 4100),
     .status = ERR_BAD_FORMAT,
     .written = Written::Nothing},
    {.name = "DcxPagePastEnd",
     .file = dcxWithSlots({4100, 90000}, 4100 + 128),
     .page = 2,
     .status = ERR_BAD_FORMAT,
     .written = Written::Nothing},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Info, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InfoArguments, NullRecordsAreRefusedAndNothingIsTouched) {
    TempDir dir;
    const std::string name = dir.path("a.pcx");
    writeFile(name, depth(1, 1));
    const int64_t handle = kernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(handle, -1);
    // An odd position that no page lookup would leave behind. Still finding 5 at the end shows
    // that the refusals came before any lasting seek or read.
    ASSERT_EQ(::lseek(static_cast<int>(handle), 5, SEEK_SET), 5);
    FileInfo info;
    std::memset(&info, UNTOUCHED, sizeof(info));
    FileOptions options{};
    options.pageNumber = 1;

    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = nullptr;
    request.fileOptions = &options;
    // The null pointers are tried one at a time with the other record valid, so each of the two
    // checks is needed for its own refusal.
    EXPECT_EQ(fltInfo(&request), ERR_NULL_ARGUMENT);
    request.fileInfo = &info;
    request.fileOptions = nullptr;
    EXPECT_EQ(fltInfo(&request), ERR_NULL_ARGUMENT);
    expectOnlyWritten(info, Written::Nothing);
    EXPECT_EQ(options.pageNumber, 1);
    EXPECT_EQ(::lseek(static_cast<int>(handle), 0, SEEK_CUR), 5) << "the file was not touched";
    EXPECT_EQ(fltInfo(nullptr), ERR_NULL_ARGUMENT);
    EXPECT_EQ(kernelClose(handle), 0);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

// A handle of -1, which is also what a failed kernelOpen gives, is not treated as a null argument:
// the records are valid, so the call gets as far as looking for a page and answers ERR_BAD_FORMAT.
TEST(InfoArguments, NoFileIsNoPage) {
    FileInfo info;
    std::memset(&info, UNTOUCHED, sizeof(info));
    FileOptions options{};
    options.pageNumber = 1;
    InfoRequest request{};
    request.fileHandle = -1;
    request.fileInfo = &info;
    request.fileOptions = &options;
    EXPECT_EQ(fltInfo(&request), ERR_BAD_FORMAT);
    expectOnlyWritten(info, Written::Nothing);
    EXPECT_EQ(kernelLiveBlocks(), 0);
}

// Calls fltInfo directly instead of through describe, because it has to look at the options record
// afterwards. Page 9 of three is taken as the last page: the answer 3 goes into the info record,
// while the request keeps its 9.
TEST(InfoArguments, RequestedPageNumberIsNotWritten) {
    TempDir dir;
    const std::string name = dir.path("a.dcx");
    writeFile(name, THREE_PAGES);
    const int64_t handle = kernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(handle, -1);
    FileInfo info{};
    FileOptions options{};
    options.pageNumber = 9;
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.fileOptions = &options;
    EXPECT_EQ(fltInfo(&request), RESULT_OK);
    EXPECT_EQ(info.pageNumber, 3);
    EXPECT_EQ(options.pageNumber, 9);
    EXPECT_EQ(kernelClose(handle), 0);
}

TEST(InfoVerifyPages, CountLookupMustSucceedOnlyWhenAsked) {
    LoadOptions verify{};
    verify.flags = LOAD_VERIFY_PAGES;
    LoadOptions other{};
    // Every bit but the verifying one is set, so this also shows that no other flag turns the
    // extra count lookup on.
    other.flags = ~LOAD_VERIFY_PAGES;

    EXPECT_EQ(describe(THREE_PAGES, 2, &verify).status, RESULT_OK);
    EXPECT_EQ(describe(THREE_PAGES, 2, &other).status, RESULT_OK);

    // The first buffer is the verifying count lookup's: its failure refuses the page.
    kernelInjectFault(KERNEL_FAULT_ALLOCATE, 1);
    // The fault was armed before the call, and building the scratch file must not use it up, or
    // the failure would not reach the lookup being tested.
    Answer answer = describe(THREE_PAGES, 2, &verify);
    EXPECT_EQ(answer.status, ERR_BAD_FORMAT);
    expectOnlyWritten(answer.info, Written::Nothing);

    // Without the flag the first buffer is the page lookup's, which also counts the pages: a
    // count it could not make would be reported as 65535 pages, so the page is refused too.
    kernelInjectFault(KERNEL_FAULT_ALLOCATE, 1);
    answer = describe(THREE_PAGES, 2, &other);
    EXPECT_EQ(answer.status, ERR_BAD_FORMAT);
    expectOnlyWritten(answer.info, Written::Nothing);
    // Both refusals happened while a buffer was being obtained, and neither may leave an earlier
    // one behind.
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

// The answer for page 2 of a two-page file, with LOAD_VERIFY_PAGES, when the nth call of each
// kernel operation fails. Only the first seek is not tested (each lookup seeks again); a
// lookup whose size seek fails counts the file as empty, which the description does not use.
struct InfoFaultCase {
    const char* name;
    int32_t operation;
    // Statuses in call order: the first entry is the answer when the first call of the operation
    // fails, the second when the second fails, and so on. A change in how many reads, seeks or
    // buffers a description takes therefore means changing these lists.
    std::vector<int32_t> expected;
};

void PrintTo(const InfoFaultCase& c, std::ostream* out) {
    *out << c.name;
}

class InfoFault : public ::testing::TestWithParam<InfoFaultCase> {};

TEST_P(InfoFault, EachCallFailingInTurn) {
    TempDir dir;
    const std::string name = dir.path("two.dcx");
    writeFile(name, DcxFile().page(depth(1, 1)).page(depth(8, 1)).bytes());
    LoadOptions verify{};
    // The flag adds the count lookup in front of the page lookup. That is why two allocations and
    // three reads are expected below instead of one and two.
    verify.flags = LOAD_VERIFY_PAGES;
    // The file is written once and only read by the calls, so the same description can be repeated
    // for every fault.
    expectEachFault(
        GetParam().operation, [&] { return describe(name, 2, &verify).status; },
        GetParam().expected);
}

constexpr int32_t OK = RESULT_OK;
constexpr int32_t BAD = ERR_BAD_FORMAT;

// In the seek list, the second and fourth calls go to the table and the sixth to the header, and
// losing any of these refuses the page. The third and fifth only measure the file, so the answer
// stays OK.
INSTANTIATE_TEST_SUITE_P(Operations, InfoFault,
                         ::testing::Values(
                             // verifying count lookup, page lookup (which counts too)
                             InfoFaultCase{"Allocate", KERNEL_FAULT_ALLOCATE, {BAD, BAD}},
                             // two table reads, then the header
                             InfoFaultCase{"Read", KERNEL_FAULT_READ, {BAD, BAD, BAD}},
                             // start; per lookup: table, size; the header
                             InfoFaultCase{"Seek", KERNEL_FAULT_SEEK, {OK, BAD, OK, BAD, OK, BAD}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page that begins 3 GiB into a sparse file: offsets are unsigned 32-bit throughout.
class FarPage : public ::testing::Test {
  protected:
    // This is 0xC0000000, which does not fit a signed 32-bit integer: an offset held in one would
    // turn negative. The u suffix keeps the shift itself unsigned.
    static constexpr uint32_t FAR = 3u << 30;

    // Builds a two-page DCX file with plain POSIX calls, writing only the used parts so that the
    // gap stays a hole that reads as zeros. A failed ASSERT here also keeps the test body from
    // running on a half-built file.
    void SetUp() override {
        name_ = dir_.path("far.dcx");
        std::vector<Rgb> colours(256);
        for (int i = 0; i < 256; ++i) {
            // Red rises while green falls, so entry 10 is {10, 245, 7}; LoadsWithItsTrailer looks
            // for exactly these values.
            colours[i] = {uint8_t(i), uint8_t(255 - i), 7};
        }
        std::vector<Rgb> nearColours(256);
        for (int i = 0; i < 256; ++i) {
            // Differs from the far palette, so colours taken from the wrong trailer show up. Entry
            // 9 has green 9 ^ 0x5A = 83 here against 246 there. The blue value wraps at 256: entry
            // 100 gives 300 - 256 = 44.
            nearColours[i] = {3, uint8_t(i ^ 0x5A), uint8_t(i * 3)};
        }
        near_ = PcxFile()
                    .window(0, 0, 3, 1)
                    .bits(8)
                    .bytesPerLine(4)
                    .row({1, 2, 3, 4})
                    .row({5, 6, 7, 8})
                    .trailer(nearColours)
                    .bytes();
        // The last row holds C0 and FF as pixel values. Run-length coding has to write such bytes
        // as a count and a value, so they check that the decoder does not take pixels for counts.
        far_ = PcxFile()
                   .window(0, 0, 5, 2)
                   .bits(8)
                   .bytesPerLine(6)
                   .dpi(200, 100)
                   .row({1, 2, 3, 4, 5, 6})
                   .row({9, 9, 9, 9, 9, 9})
                   .row({0xC0, 0, 0xFF, 0, 0, 1})
                   .trailer(colours)
                   .bytes();
        // Just the table, with the second slot pointing far beyond it; the pages are put in place
        // separately below.
        Bytes table = dcxWithSlots({4100, FAR}, 4100);
        const int fd = ::open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, table.data(), table.size(), 0), ssize_t(table.size()));
        // The near page's bytes run up to the far page: its coded rows at 4100, then zeros,
        // then its trailer just before FAR, where a loader looks for it.
        const size_t rows = near_.size() - 769;
        ASSERT_EQ(::pwrite(fd, near_.data(), rows, 4100), ssize_t(rows));
        // The offset is computed in off_t, which keeps it positive and unwrapped. The trailer
        // fills the 769 bytes from FAR - 769 to FAR - 1.
        ASSERT_EQ(::pwrite(fd, near_.data() + rows, 769, off_t{FAR} - 769), 769);
        ASSERT_EQ(::pwrite(fd, far_.data(), far_.size(), off_t{FAR}), ssize_t(far_.size()));
        ASSERT_EQ(::close(fd), 0);
    }

    // Members are destroyed in reverse order, so the folder goes last and takes the file with it.
    // GoogleTest builds a new fixture for every test, so the test that deletes a page does not
    // disturb the others.
    TempDir dir_;
    std::string name_;
    Bytes near_;
    Bytes far_;
};

TEST_F(FarPage, IsFoundByLocatePage) {
    const int64_t handle = kernelOpen(name_.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(handle, -1);
    int32_t page = 2;
    uint32_t start = 0;
    uint32_t end = 0;
    EXPECT_EQ(pcx::locatePage(handle, &page, &start, &end), RESULT_OK);
    EXPECT_EQ(page, 2);
    EXPECT_EQ(start, FAR);
    // The last page has no following slot to end it, so it runs to the end of the file.
    EXPECT_EQ(end, FAR + far_.size());
    // The page number is passed by pointer and can be changed by the lookup, so it is set again
    // before the second call.
    page = 1;
    EXPECT_EQ(pcx::locatePage(handle, &page, &start, &end), RESULT_OK);
    EXPECT_EQ(start, 4100u);
    EXPECT_EQ(end, FAR) << "ends where the far page begins";
    EXPECT_EQ(kernelClose(handle), 0);
    EXPECT_EQ(kernelLiveBlocks(), 0);
}

TEST_F(FarPage, IsDescribedByFltInfo) {
    const Answer answer = describe(name_, 2);
    ASSERT_EQ(answer.status, RESULT_OK);
    EXPECT_EQ(answer.info.width, 6);
    EXPECT_EQ(answer.info.height, 3);
    EXPECT_EQ(answer.info.bitsPerPixel, 8);
    EXPECT_EQ(answer.info.xResolution, 200);
    EXPECT_EQ(answer.info.pageNumber, 2);
    EXPECT_EQ(answer.info.totalPages, 2);
    // The header read leaves the file 128 bytes into the far page, a position that a signed 32-bit
    // offset could not express.
    EXPECT_EQ(answer.positionAfter, int64_t{FAR} + 128);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

TEST_F(FarPage, LoadsWithItsTrailer) {
    // The host rows are 8 bytes long, 6 pixels rounded up to a multiple of 4. The last 2 bytes are
    // not image data, so the comparison below stops after 6.
    const LoadResult loaded = fixtures::loadPage(name_, 2, 6, 3, 8, 8);
    ASSERT_EQ(loaded.status, RESULT_OK);
    ASSERT_EQ(loaded.rows.size(), 3u);
    EXPECT_EQ(Bytes(loaded.rows[2].begin(), loaded.rows[2].begin() + 6),
              (Bytes{0xC0, 0, 0xFF, 0, 0, 1}));
    // Entry 10 as SetUp stored it in the far trailer. The near palette would give red 3 here.
    EXPECT_EQ(loaded.bitmap.palette[10].red, 10);
    EXPECT_EQ(loaded.bitmap.palette[10].green, 245);
    EXPECT_EQ(loaded.bitmap.palette[10].blue, 7);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

// Deleting the far page makes the near one end 3 GiB later; its trailer follows it there.
TEST_F(FarPage, DeletingItKeepsTheNearPageColours) {
    // With 4 pixels in 4 bytes a row has no spare bytes, so whole rows can be compared after the
    // deletion.
    const LoadResult before = fixtures::loadPage(name_, 1, 4, 2, 8, 4);
    ASSERT_EQ(before.status, RESULT_OK);
    // Makes sure the near page's own colours were found to begin with; otherwise two equally wrong
    // palettes would pass the comparison at the end.
    ASSERT_EQ(before.bitmap.palette[9].green, 9 ^ 0x5A);
    DeletePageRequest request{};
    request.fileName = name_.c_str();
    request.pageNumber = 2;
    ASSERT_EQ(fltDeletePage(&request), RESULT_OK);
    const LoadResult after = fixtures::loadPage(name_, 1, 4, 2, 8, 4);
    ASSERT_EQ(after.status, RESULT_OK);
    EXPECT_EQ(after.rows, before.rows);
    EXPECT_EQ(
        std::memcmp(after.bitmap.palette, before.bitmap.palette, sizeof(after.bitmap.palette)), 0);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

// Sizes are taken as their low 32 bits: a plain file of 4 GiB + 300 bytes ends at 300.
TEST(HugeFile, SizeIsCutTo32Bits) {
    TempDir dir;
    const std::string name = dir.path("huge.pcx");
    const Bytes page = PcxFile().bytes();
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, page.data(), page.size(), 0), ssize_t(page.size()));
    // Extends the file with a hole, so it takes hardly any disk space. The low 32 bits of
    // 4294967296 + 300 are 300. The 1 has to be an off_t, since an int cannot be shifted by 32.
    ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 300), 0);
    ASSERT_EQ(::close(fd), 0);
    const int64_t handle = kernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(handle, -1);
    int32_t number = 1;
    // Starts at something other than the expected 0, so that a lookup that left it alone would
    // fail the check.
    uint32_t start = 1;
    uint32_t end = 0;
    EXPECT_EQ(pcx::locatePage(handle, &number, &start, &end), RESULT_OK);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 300u);
    EXPECT_EQ(kernelClose(handle), 0);
    EXPECT_EQ(describe(name, 1).status, RESULT_OK) << "the header alone is read";
    EXPECT_EQ(kernelLiveBlocks(), 0);
}

} // namespace

// fltInfo describes no page that fltLoad then refuses: every bits x planes layout, loaded into
// the bitmap fltInfo describes.
TEST(Info, DescribesOnlyPagesTheLoaderReads) {
    TempDir dir;
    const std::string name = dir.path("p.pcx");
    for (uint8_t bits : {1, 2, 4, 8, 16, 24}) {
        for (uint8_t planes = 0; planes <= 5; ++planes) {
            PcxFile page;
            page.bits(bits).planes(planes).bytesPerLine(4);
            // The window is one pixel row high, so the page needs one coded line per plane; with 0
            // planes it has no line at all.
            for (int line = 0; line < planes; ++line) {
                page.row({0x12, 0x34, 0x56, 0x78});
            }
            page.trailer({}); // for the 256-colour pages; other pages never read it
            writeFile(name, page.bytes());
            const Answer answer = describe(name, 1);
            const FileInfo& info = answer.info;
            // After a refusal bitsPerPixel holds either the raw product or UNTOUCHED bytes,
            // neither fit for a host bitmap, so a plain 8 is used for a load whose result is not
            // checked.
            const int32_t hostBits = answer.status == RESULT_OK ? info.bitsPerPixel : 8;
            const LoadResult load = loadPage(name, 1, 8, 1, hostBits, 16);
            // Adds the layout, such as "2 x 4", to any failure reported from here to the end of
            // this pass of the loop.
            SCOPED_TRACE(std::to_string(bits) + " x " + std::to_string(planes));
            // The rule runs one way only: when fltInfo refuses a layout, nothing is asked of the
            // loader.
            if (answer.status == RESULT_OK) {
                EXPECT_EQ(load.status, RESULT_OK);
            }
        }
    }
    // Checked once after the loop, so a block lost by any of the 36 layouts shows, including those
    // refused partway.
    EXPECT_EQ(kernelLiveBlocks(), 0);
}
