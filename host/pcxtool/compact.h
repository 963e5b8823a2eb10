// Compaction: a DCX file rewritten with only the bytes its listed pages use, so that the bytes
// of deleted and replaced pages are gone rather than merely unlisted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/pcxtool/coded.h"

namespace pcxtool {

// Measure a file's pages from its bytes alone. Throws Failure when it cannot be read.
FileBytes measureFile(const std::string& file);

// Each listed page's used bytes, in table order: a page as it stands, ready to go into another
// file. Throws Failure.
std::vector<std::vector<uint8_t>> pageBytes(const std::string& file);

// A PCX page to go in as it is stored: its bytes, and the file and page they come from.
struct StoredPage {
    std::vector<uint8_t> bytes; // empty: the page is saved through the filter
    std::string from;
    int32_t fromPage = 0;
};

// Throws Failure when a stored page would not decode in the written file as it does in its
// own: a page whose bytes were misjudged (a hostile file) is refused rather than written
// changed. first is the number the first of pages has in file; shown names file.
void checkStored(const std::string& file, const std::string& shown,
                 const std::vector<StoredPage>& pages, int32_t first);

// Rewrite a DCX file (in place: give it a temporary copy) with its table and then its pages in
// table order, each page's used bytes exactly as they were. Every page is decoded before and
// after; a page that would decode differently keeps all the bytes the loader gave it, and if
// even that differs the file is left as it was and Failure is thrown. A plain PCX file, or a
// file that is compact already, is left alone. Whether the file was rewritten. (A table that
// lists one page twice gets the page twice, so the result can even be longer.)
bool compactFile(const std::string& file, const std::string& shownName);

} // namespace pcxtool
