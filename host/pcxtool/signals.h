// The temporary files a signal must not leave behind: SIGINT, SIGTERM and SIGHUP remove every
// one still listed, then end the process by the same signal. The handlers are set when the
// first temporary is listed; a signal the caller ignored stays ignored.
#pragma once

#include <string>

namespace pcxtool {

// Lists path for the handler until forgotten; the slot is -1 when the table is full.
int listTemporary(const std::string& path);
void forgetTemporary(int slot); // -1 is ignored

} // namespace pcxtool
