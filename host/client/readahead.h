// A source's rows decoded on a second thread while the caller codes the ones before: a PNG's
// rows cost as much to inflate as the saver takes to code and write them.
#pragma once

#include <memory>

#include "host/client/image.h"

namespace pcxhost {

// rows itself when the process may use only one core or no thread can be started; otherwise
// a source that reads rows ahead of the caller, who must ask for them in order from 0 (a row
// asked for again until the next is asked is fine). A row that fails to read throws, with the
// same exception, when the caller asks for that row.
std::unique_ptr<ImageSource> readAhead(std::unique_ptr<ImageSource> rows);

} // namespace pcxhost
