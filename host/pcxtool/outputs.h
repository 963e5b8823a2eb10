// The checks made of a command's outputs before it does any work.
#pragma once

#include <string>
#include <vector>

namespace pcxtool {

// Whether the folder of every output name is there; each one that is not is reported once, so
// that a command can stop before any work.
bool outputFoldersExist(const std::vector<std::string>& outputs);

// Throws Failure when output is one of the inputs (through links or as a hard link), so that
// no source is written over.
void refuseInputAsOutput(const std::vector<std::string>& inputs, const std::string& output);

} // namespace pcxtool
