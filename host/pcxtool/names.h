// Output names: the %d / %s pattern grammar.
#pragma once

#include <cstdint>
#include <string>

namespace pcxtool {

// True when the pattern holds exactly one %d (or %0Nd) and, if wanted, one %s; other
// percent signs must be written %%.
bool validPattern(const std::string& pattern, bool wantPage, bool wantName);

// The pattern with %d (%Nd, %0Nd) the page, %s the name and %% a percent sign.
std::string expandPattern(const std::string& pattern, int32_t page, const std::string& name);

} // namespace pcxtool
