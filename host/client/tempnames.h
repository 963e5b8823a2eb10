// The names of the temporaries written beside a target, ".NAME.pcxtool-PID-XXXXXX": a new one,
// and the ones that runs killed earlier left behind, removed.
#pragma once

#include <string>

namespace pcxhost {

// A random hidden name beside target; the process id in it tells a killed run's leftover from
// a live run's file.
std::string temporaryName(const std::string& target);

// Remove the temporaries beside target that processes no longer running left behind (killed
// before they could clean up): only names of our own pattern for target.
void removeStaleTemporaries(const std::string& target);

} // namespace pcxhost
