// Temporaries' names: made at random, and the stale ones of dead processes found and removed.
#include "host/client/tempnames.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "host/client/paths.h"

namespace pcxhost {

namespace {

// What every temporary's name holds after the target's, whichever host made it, so that each
// host removes the leftovers of any.
constexpr const char* TEMPORARY_MARK = ".pcxtool-";

std::string folderOf(const std::string& target) {
    std::string folder = parentPath(target);
    return folder.empty() ? "." : folder;
}

// The names in a folder that may be temporaries, listed once a run: listed again for every
// file written into it, a batch of n files would read n * n / 2 names. The leftovers of runs
// killed earlier are all in the first listing.
std::vector<std::string> temporaryNames(const std::string& folder) {
    static std::mutex lock;
    static std::map<std::string, std::vector<std::string>> listed;
    const std::lock_guard hold(lock);
    const auto [at, added] = listed.try_emplace(folder);
    if (added) {
        for (std::string& name : folderNames(folder, ".")) {
            if (name.find(TEMPORARY_MARK) != std::string::npos) {
                at->second.push_back(std::move(name));
            }
        }
    }
    return at->second;
}

} // namespace

std::string temporaryName(const std::string& target) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const auto mix = static_cast<unsigned long>(getpid()) * 2654435761u ^
                         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&random));
        for (size_t i = 0; i < sizeof random; ++i) {
            random[i] = static_cast<unsigned char>(mix >> (i * 5));
        }
    }
    std::string suffix;
    for (const unsigned char byte : random) {
        suffix += letters[byte % (sizeof letters - 1)];
    }
    return joinPath(folderOf(target), "." + fileName(target) + TEMPORARY_MARK +
                                          std::to_string(getpid()) + "-" + suffix);
}

void removeStaleTemporaries(const std::string& target) {
    const std::string folder = folderOf(target);
    const std::string prefix = "." + fileName(target) + TEMPORARY_MARK;
    for (const std::string& name : temporaryNames(folder)) {
        if (!name.starts_with(prefix)) {
            continue;
        }
        // PREFIX PID-XXXXXX
        const std::string rest = name.substr(prefix.size());
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || dash > 9 || rest.size() != dash + 7 ||
            rest.find_first_not_of("0123456789") != dash) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        if (pid > 0 && kill(pid, 0) == -1 && errno == ESRCH) {
            unlink(joinPath(folder, name).c_str());
        }
    }
}

} // namespace pcxhost
