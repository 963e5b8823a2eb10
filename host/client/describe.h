// Describing files and pages for hosts: what kind of file it is, each page through fltInfo
// (with the one layout fltInfo leaves out), and the failures that explain a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// A page's header and the layout the filter decides for it, read with the filter's own header
// routines: what fltInfo leaves out (the plane lines' length, pages of 8 bits in 4 planes).
struct PageHeader {
    pcx::PcxHeader header{};
    pcx::PageLayout layout;
    bool decodable = false; // the filter's layout routine accepted it; layout is whole
    int32_t totalPages = 0;
    uint32_t start = 0;     // where the page begins in the file
    int64_t fileBytes = -1; // the file's size as the header was read; -1 when unknown
};

// The header of a page of a PCX or DCX file; nullopt when the page is not listed, its header
// cannot be read or it is no PCX header.
std::optional<PageHeader> readPageHeader(const std::string& file, int32_t page);

// "the file has N pages", for a page number past the end.
std::string pagesMessage(int32_t totalPages);

// The failure for a page fltInfo refused, with a hint when the file is plainly something else.
Failure infoFailure(const std::string& file, int32_t page, int32_t status);

// fltInfo on a page, with a page of 8 bits in 4 planes described here. The result code.
int32_t describeAnyPage(const std::string& file, int32_t page, FileInfo& info);

// Throws the Failure for a page of no pixels, before any buffer is sized from it.
void requireDrawable(const std::string& file, int32_t page, const FileInfo& info);

// The colour planes a page's header gives, 0 when it cannot be read.
int32_t pagePlanes(const std::string& file, int32_t page);

// The description of a page that has pixels; a page past the end is refused with the count
// the page's own answer gives. Throws Failure.
FileInfo pageInfo(const std::string& file, int32_t page);
// The same, taking page 1's description from pageCount instead of asking the filter again.
FileInfo pageInfo(const std::string& file, int32_t page, const std::optional<FileInfo>& first);

// The page count of a file, from the first page fltInfo reads; 0 when it reads none.
int32_t pageCount(const std::string& file);
// The same, keeping page 1's description in first when page 1 is the page that answered.
int32_t pageCount(const std::string& file, std::optional<FileInfo>& first);

// Why a file has no page count (pageCount gave 0): page 1's own failure.
Failure countFailure(const std::string& file);

} // namespace pcxhost
