// Describing files and pages for hosts: what kind of file it is, each page through fltInfo
// (with the one layout fltInfo leaves out), and the failures that explain a refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Common/Pcx/pcxheader.h"
#include "host/client/failure.h"
#include "host/client/limits.h"
#include "interface/records.h"

namespace pcxhost {

// The first bytes of every PNG file.
inline constexpr char PNG_SIGNATURE[] = "\x89PNG\r\n\x1a\n";
inline constexpr size_t PNG_SIGNATURE_BYTES = 8;

// Up to `bytes` of a file's first bytes: how many it has, or -1 (errno set) when it cannot be
// opened. Plain reads: a C++ file stream would set up the locale, a cost at every start.
int64_t readHead(const std::string& file, void* into, size_t bytes);

// All of size bytes to fd, across short writes and interruptions; false (errno set) on failure.
bool writeAll(int fd, const void* data, size_t size);

bool isPng(const std::string& file);
bool isDcx(const std::string& file);       // starts with the DCX page table's signature
bool endsWithDcx(const std::string& name); // named .dcx, in any case
bool endsWithPcx(const std::string& name); // named .pcx, in any case

// A page's header and the layout the filter decides for it, read by the byte rules of
// Common/Pcx/layout.h: what fltInfo leaves out (the plane lines' length, pages of 8 bits in 4
// planes).
struct PageHeader {
    pcx::PcxHeader header{};
    pcx::PageLayout layout;
    bool decodable = false; // the filter's layout routine accepted it; layout is whole
    int64_t linePixels = 0; // the pixels a plane line holds; 0 unless decodable
    int32_t totalPages = 0;
    uint32_t start = 0;     // where the page begins in the file
    int64_t fileBytes = -1; // the file's size as the header was read; -1 when unknown
};

// The header of a page of a PCX or DCX file; nullopt when the page is not listed, its header
// cannot be read or it is no PCX header.
std::optional<PageHeader> readPageHeader(const std::string& file, int32_t page);

// What a host needs to decode a page: fltInfo's description (or this library's, for 8 bits
// in 4 planes) and the header it was read with, which the load then reads no more.
struct PageDescription {
    int32_t page = 0;
    FileInfo info{};
    std::optional<PageHeader> header;
};

// A page a host chose: its description when it has pixels, else the failure refusing it.
struct DescribedPage {
    int32_t page = 0;
    std::optional<PageDescription> description;
    std::optional<Failure> failure;
};

// A file described in one open: its page count and every page the host chose.
struct FileDescription {
    int32_t totalPages = 0;           // 0 when no page reads
    std::optional<Failure> failure;   // why no page was chosen: no page reads, or the choice's own
    std::vector<DescribedPage> pages; // in the order chosen
    bool dcx = false;                 // starts with the DCX page table's signature
};

// The pages a host decodes, from the file's page count; throws Failure to refuse them all.
using PageChoice = std::function<std::vector<int32_t>(int32_t totalPages)>;

// Opens file once: counts its pages as pageCount does, asks choose which to decode, and
// describes each as pageInfo does (an empty choice: the count alone). Failures are returned,
// not thrown.
FileDescription describePages(const std::string& file, const PageChoice& choose);

// "the file has N pages", for a page number past the end.
std::string pagesMessage(int32_t totalPages);

// The failure for a page fltInfo refused, saying what is wrong where the file shows it: the
// file is empty, a DCX page starts past its end, or the file is plainly an image of another
// format.
Failure infoFailure(const std::string& file, int32_t page, int32_t status);

// The name of the format a file's first bytes show ("PNG"), empty for none: a host's table of
// formats, for infoFailure's hint. A host that has one sets it once at start-up, before any
// work; until then PNG alone is recognised.
using FormatNamer = std::string (*)(const std::string& file);
void setFormatNamer(FormatNamer namer);

// fltInfo on a page, with a page of 8 bits in 4 planes described here. The result code.
int32_t describeAnyPage(const std::string& file, int32_t page, FileInfo& info);
// The same, with the page's header as it was read.
int32_t describeAnyPage(const std::string& file, int32_t page, PageDescription& described);

// The colour planes a page's header gives, 0 when it cannot be read.
int32_t pagePlanes(const std::string& file, int32_t page);

// The description of a page that has pixels; a page past the end is refused with the count
// the page's own answer gives. Throws Failure.
FileInfo pageInfo(const std::string& file, int32_t page);
// The same for a page describeAnyPage has described, from its answer: nothing is read again.
FileInfo pageInfo(const std::string& file, const PageDescription& described, int32_t status);

// The page count of a file, from the first page fltInfo reads; 0 when it reads none.
int32_t pageCount(const std::string& file);

// Why a file has no page count (pageCount gave 0): page 1's own failure.
Failure countFailure(const std::string& file);

} // namespace pcxhost
