// Pages as their coded bytes, by the codec's rules (Common/Pcx/layout.h): what each listed
// page of a file uses, and a page's header, coded data and trailer copied as they are.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/load.h"
#include "host/pcxtool/jobs.h"
#include "interface/records.h"

namespace pcxtool {

// Where one listed page's bytes lie. The loader's view of the page runs from start to
// loaderEnd (the next listed offset above start, or the file's end); of that, the page uses
// its header and coded data (length bytes from start) and, on 256-colour pages, the trailer
// in the last trailer bytes before loaderEnd.
struct PageBytes {
    uint64_t start = 0;
    uint64_t loaderEnd = 0;
    uint64_t length = 0;
    uint64_t trailer = 0; // 0 or 769
};

struct FileBytes {
    bool dcx = false;
    uint64_t size = 0;
    std::vector<PageBytes> pages; // in table order
    uint64_t unlisted = 0;        // bytes neither the table nor any listed page uses
};

// Measure a file's pages, reading it a block at a time. Throws Failure naming shownName when
// it cannot be read.
FileBytes measureFile(const std::string& file, const std::string& shownName);

// The used bytes of each measured page of file, in the order given. Throws Failure.
std::vector<std::vector<uint8_t>> usedBytes(const std::string& file,
                                            const std::vector<PageBytes>& pages);

// The used bytes of each measured page of file (shown as shownName), in the order given,
// written to out, named output, a block at a time. Throws Failure.
void copyUsed(const std::string& file, const std::string& shownName,
              const std::vector<PageBytes>& pages, std::FILE* out, const std::string& output);

// Whether file begins with head and then the used bytes of pages in the order given (false
// too when it cannot be read): whether writing them would give the bytes it holds.
bool holdsUsed(const std::string& file, const uint8_t* head, size_t headBytes,
               const std::vector<PageBytes>& pages);

// Where a page's coded bytes lie in its file, when they can be copied as they are into a PCX
// file of its own: the data holds every row before the page ends.
struct CodedPage {
    uint64_t start = 0;     // the header
    uint64_t dataBytes = 0; // from the end of the header through the byte that ends the last row
    std::vector<uint8_t> trailer; // the 256-colour trailer the page is read with, or none
};

// The page's coded bytes when the page reads whole from them at a depth a PCX file keeps
// (1, 4, 8 or 24 bits); nullopt for a page to decode and save again (2 bits, 8 bits in four
// planes, a damaged header, data that ends early). Rows are counted on progress as the data
// is scanned.
std::optional<CodedPage> codedPage(const std::string& file, const pcxhost::PageDescription& page,
                                   Progress& progress);

// The page's header, coded data and trailer written to out, a PCX file of its own named
// output. Throws Failure.
void copyPage(const std::string& input, const CodedPage& coded, std::FILE* out,
              const std::string& output);

// A whole page in memory, for split to PCX. Rows are stored as they arrive, so a page whose
// data ends early never costs the memory its header claims.
struct PageImage : pcxhost::RowSink {
    void begin(const pcxhost::PageLayout& layout) override;
    void row(int32_t index, const uint8_t* packed) override;
    // The rows that never came stay zero.
    void end();
    size_t rowBytes() const { return static_cast<size_t>(image.width) * (bits > 8 ? 3 : 1); }
    pcxhost::Image image;
    int32_t bits = 0;
};

// The page held in sink as split saves it again: at the saver's depth for the page's own
// (pcx::savedDepth), at its resolution. Takes the sink's image.
pcxhost::PageSource savedAgain(PageImage& sink, const FileInfo& info);

} // namespace pcxtool
