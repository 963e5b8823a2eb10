// The checks of outputs before any work: their folders there, no input written over.
#include "host/pcxtool/outputs.h"

#include <set>
#include <sys/stat.h>

#include "host/client/failure.h"
#include "host/client/paths.h"
#include "host/pcxtool/jobs.h"

namespace pcxtool {

using pcxhost::exists;
using pcxhost::isFolder;
using pcxhost::parentPath;
using pcxhost::refused;

namespace {

// Streams are left out: reading one device while writing another name of it is no overwrite.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           S_ISREG(first.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace

bool outputFoldersExist(const std::vector<std::string>& outputs) {
    std::set<std::string> checked; // each folder once, however many outputs go into it
    bool all = true;
    for (const std::string& output : outputs) {
        std::string folder = parentPath(output);
        if (output == "-" || folder.empty() || !checked.insert(folder).second) {
            continue;
        }
        if (!isFolder(folder)) {
            all = false;
            report(refused(folder, exists(folder) ? "is not a folder, so nothing is written into it"
                                                  : "there is no such folder to write into"));
        }
    }
    return all;
}

void refuseInputAsOutput(const std::vector<std::string>& inputs, const std::string& output) {
    for (const std::string& input : inputs) {
        if (output != "-" && sameFile(input, output)) {
            throw refused(output,
                          "is the input " + input + " itself; write the output to another name");
        }
    }
}

} // namespace pcxtool
