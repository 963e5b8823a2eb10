// The table of temporaries that the signal handler removes, and the handler.
#include "host/client/signals.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace pcxhost {

namespace {

// A fixed table, since the handler may neither allocate nor lock. A slot is Free, Taken while
// its path is being written, or Ready once the handler may unlink it. More than --jobs allows
// at once, and a few spare. Zero-initialized: its pages stay untouched until a slot is used.
enum SlotState : int { Free, Taken, Ready };
struct Slot {
    std::atomic<int> state{Free};
    char path[PATH_MAX] = {};
};
constexpr size_t SLOTS = 272;
Slot temporaries[SLOTS];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

extern "C" void removeTemporariesAndDie(int signal) {
    const int saved = errno;
    for (Slot& slot : temporaries) {
        if (slot.state.load() == Ready) {
            unlink(slot.path);
        }
    }
    errno = saved;
    // The signal is blocked while its handler runs: raised again, it ends the process by the
    // default action as soon as the handler returns.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Once, before the first temporary is listed: a process that writes no file (pcxtool to
// stdout, info, check) sets no handler.
void setHandlers() {
    [[maybe_unused]] static const bool set = [] {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            if (sigaction(signal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
                old.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction action {};
            action.sa_handler = removeTemporariesAndDie;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }
        return true;
    }();
}

} // namespace

int listTemporary(const std::string& path) {
    setHandlers();
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (size_t i = 0; i < SLOTS; ++i) {
        int expected = Free;
        if (temporaries[i].state.compare_exchange_strong(expected, Taken)) {
            std::memcpy(temporaries[i].path, path.c_str(), path.size() + 1);
            temporaries[i].state.store(Ready);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void forgetTemporary(int slot) {
    if (slot >= 0) {
        temporaries[slot].state.store(Free);
    }
}

} // namespace pcxhost
