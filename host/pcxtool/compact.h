// Compaction: a DCX file rewritten with only the bytes its listed pages use, so that the bytes
// of deleted and replaced pages are gone rather than merely unlisted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/pcxtool/coded.h"

namespace pcxtool {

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

// Write into into (an empty file of the same edit, whose permissions it keeps) file's table and
// then its pages in table order, each page's used bytes exactly as they are, a block at a
// time. Every page is decoded in both files; a page that would decode differently keeps all
// the bytes the loader gives it, and if even that differs Failure is thrown (file is never
// changed). A plain PCX file, or a file that is compact already, is not written. Whether into
// holds the compacted file. (A table that lists one page twice gets the page twice, so the
// result can even be longer.)
bool compactInto(const std::string& file, const std::string& into, const std::string& shownName);

} // namespace pcxtool
