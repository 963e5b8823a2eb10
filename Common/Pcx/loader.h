#pragma once

#include <cstdint>

#include "interface/records.h"

namespace pcx {

// The body of fltLoad.
[[nodiscard]] int32_t loadPage(const LoadRequest* request);

} // namespace pcx
