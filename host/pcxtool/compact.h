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

// A page as the filter decodes it, down to a digest of its layout, palette and rows (or of the
// code it was refused with), to tell whether two pages decode alike.
uint64_t pageDigest(const std::string& file, int32_t page);

// Rewrite a DCX file (in place: give it a temporary copy) with its table and then its pages in
// table order, each page's used bytes exactly as they were. Every page is decoded before and
// after; a page that would decode differently keeps all the bytes the loader gave it, and if
// even that differs the file is left as it was and Failure is thrown. A plain PCX file, or a
// file that is compact already, is left alone. Whether the file was rewritten. (A table that
// lists one page twice gets the page twice, so the result can even be longer.)
bool compactFile(const std::string& file, const std::string& shownName);

} // namespace pcxtool
