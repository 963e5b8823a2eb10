// What a host may hand the filter to read by name. The filter opens a file, seeks in it and
// reads it again for each page: a FIFO or a terminal would block it or give different bytes on
// each pass, so a host either spools such an input into a file itself (pcxtool does) or refuses
// it here before the filter opens it.
#pragma once

#include <string>

namespace pcxhost {

// Throws the Failure for a name that is a directory (isDirectory) or something other than a
// regular file: a FIFO, a device, a socket (refused, saying which). A name that does not exist
// or cannot be looked at is left to the open that follows, whose failure says why.
void requireRegularFile(const std::string& file);

} // namespace pcxhost
