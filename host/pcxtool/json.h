// JSON text for info --json: strings quoted and escaped.
#pragma once

#include <string>

namespace pcxtool {

// text as a JSON string, quotes included; bytes from 0x80 pass as they are.
std::string jsonString(const std::string& text);

} // namespace pcxtool
