// The temporary files a signal must not leave behind: SIGINT, SIGTERM and SIGHUP remove every
// one still listed, then end the process by the same signal. The handlers are set when the
// first temporary is listed, and only for signals that still have their default action: one
// the process ignores stays ignored, and one it handles itself (Python's SIGINT) keeps its
// handler.
#pragma once

#include <string>

namespace pcxhost {

// Lists path for the handler until forgotten; the slot is -1 when the table is full.
int listTemporary(const std::string& path);
void forgetTemporary(int slot); // -1 is ignored

} // namespace pcxhost
