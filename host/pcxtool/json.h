// JSON text for info --json: strings quoted and escaped.
#pragma once

#include <string>

namespace pcxtool {

// text as a JSON string, quotes included; UTF-8 passes as it is, and each byte that is not
// part of UTF-8 becomes \udcXX (U+DC00 plus the byte, the surrogateescape convention).
std::string jsonString(const std::string& text);

} // namespace pcxtool
