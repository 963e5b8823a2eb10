// Safe output: where a name finally leads, the temporary beside the target, its mode and
// owner, the move over the target, edit locks, and the table of temporaries that the signal
// handler removes.
#include "host/pcxtool/output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/pcxtool/jobs.h"
#include "host/pcxtool/paths.h"

namespace pcxtool {

using pcxhost::Failure;

namespace {

// Set with the first temporary (prepareTemporaries); read only after one is listed.
unsigned creationMask = 022;

// What every temporary's name holds after the target's: ".NAME.pcxtool-PID-XXXXXX".
constexpr const char* TEMPORARY_MARK = ".pcxtool-";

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

// Remove the temporaries beside a target that processes no longer running left behind (killed
// before they could clean up): only names of our own pattern, PREFIX PID-XXXXXX.
void removeStaleTemporaries(const std::string& folder, const std::string& prefix) {
    for (const std::string& name : temporaryNames(folder)) {
        if (!name.starts_with(prefix)) {
            continue;
        }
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

// The temporaries that exist now, for the signal handler: a fixed table, since the handler
// may neither allocate nor lock. A slot is Free, Taken while its path is being written, or
// Ready once the handler may unlink it. More than --jobs allows at once, and a few spare.
enum SlotState : int { Free, Taken, Ready };
struct Slot {
    std::atomic<int> state{Free};
    char path[PATH_MAX] = {};
};
constexpr size_t SLOTS = 272;
// Mapped with the first temporary, as zero pages that stay untouched until a slot is used (a
// zero Slot is Free). In .bss its megabyte would sit among the program's other zero-initialized
// data and push what follows it onto a page of its own: a page fault in every run.
std::atomic<Slot*> temporaries{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<Slot*>::is_always_lock_free,
              "the signal handler reads the slots");

extern "C" void removeTemporariesAndDie(int signal);

// Before the first temporary: the creation mask new files get, and SIGINT, SIGTERM and SIGHUP
// sent to removeTemporariesAndDie. A run that writes no file (to stdout, info, check) makes
// none of these calls. Every file pcxtool creates is listed first, so none is created while
// the mask is briefly 0 here.
void prepareTemporaries() {
    [[maybe_unused]] static const bool set = [] {
        void* const table = mmap(nullptr, SLOTS * sizeof(Slot), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (table != MAP_FAILED) {
            temporaries.store(static_cast<Slot*>(table));
        }
        creationMask = umask(0);
        umask(creationMask);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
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

int claimSlot(const std::string& path) {
    prepareTemporaries();
    Slot* const table = temporaries.load();
    if (table == nullptr || path.size() >= PATH_MAX) {
        return -1;
    }
    for (size_t i = 0; i < SLOTS; ++i) {
        int expected = Free;
        if (table[i].state.compare_exchange_strong(expected, Taken)) {
            std::memcpy(table[i].path, path.c_str(), path.size() + 1);
            table[i].state.store(Ready);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void releaseSlot(int slot) {
    if (slot >= 0) {
        temporaries.load()[slot].state.store(Free);
    }
}

extern "C" void removeTemporariesAndDie(int signal) {
    const int saved = errno;
    Slot* const table = temporaries.load();
    for (size_t i = 0; table != nullptr && i < SLOTS; ++i) {
        if (table[i].state.load() == Ready) {
            unlink(table[i].path);
        }
    }
    errno = saved;
    // The signal is blocked while its handler runs: raised again, it ends the process by the
    // default action as soon as the handler returns.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::string errorText(int error) {
    return std::strerror(error);
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool isStream(const struct stat& info) {
    return S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode) ||
           S_ISBLK(info.st_mode);
}

// A random hidden name beside target: ".NAME.pcxtool-PID-XXXXXX".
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
    std::string folder = parentPath(target);
    if (folder.empty()) {
        folder = ".";
    }
    // The process id in the name tells a killed run's leftover from a live run's file.
    return joinPath(folder, "." + fileName(target) + TEMPORARY_MARK + std::to_string(getpid()) +
                                "-" + suffix);
}

// Streams are left out: reading one device while writing another name of it is no overwrite.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           S_ISREG(first.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Everything from source's current position to its end into destination; errno on failure.
bool copyStream(int source, int destination) {
    std::vector<char> block(1 << 16);
    for (;;) {
        const ssize_t got = read(source, block.data(), block.size());
        if (got == 0) {
            return true;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || !pcxhost::writeAll(destination, block.data(), static_cast<size_t>(got))) {
            return false;
        }
    }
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
            report(Failure(folder, 0,
                           exists(folder) ? "is not a folder, so nothing is written into it"
                                          : "there is no such folder to write into"));
        }
    }
    return all;
}

int listTemporary(const std::string& path) {
    return claimSlot(path);
}

void forgetTemporary(int slot) {
    releaseSlot(slot);
}

namespace {

// A target whose name leads nowhere (errno from the failed call): Missing, or the reason.
Target missingTarget(Target& target, const std::string& output) {
    if (errno != ENOENT) {
        throw Failure(output, 0, "cannot write: " + errorText(errno));
    }
    target.kind = Target::Kind::Missing;
    return target;
}

// A target whose final path and status are known: a file pcxtool may write, or a stream.
Target writableTarget(Target& target, const std::string& output) {
    if (S_ISDIR(target.info.st_mode)) {
        throw Failure(output, 0, "is a directory");
    }
    target.kind = isStream(target.info) ? Target::Kind::Stream : Target::Kind::File;
    if (target.kind == Target::Kind::File &&
        faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
        if (errno == EACCES || errno == EPERM) {
            throw Failure(output, 0,
                          "you have no permission to write it (mode " + octal(target.info.st_mode) +
                              "); it is left as it is");
        }
        throw Failure(output, 0, "cannot write: " + errorText(errno));
    }
    return target;
}

} // namespace

Target findTarget(const std::string& output) {
    Target target;
    target.named = output;
    target.path = output;
    // A name that is no link is what it is: one call answers everything below.
    struct stat named {};
    if (lstat(output.c_str(), &named) != 0) {
        return missingTarget(target, output);
    }
    if (!S_ISLNK(named.st_mode)) {
        target.info = named;
        return writableTarget(target, output);
    }
    // What the name finally is comes first: /dev/stdout in a pipeline leads through links to
    // a pipe that has no path to resolve.
    struct stat end {};
    if (stat(output.c_str(), &end) == 0 && isStream(end)) {
        target.kind = Target::Kind::Stream;
        target.info = end;
        return target;
    }
    for (int hops = 0;; ++hops) {
        struct stat link {};
        if (lstat(target.path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            break;
        }
        if (hops == 40) {
            throw Failure(output, 0, errorText(ELOOP));
        }
        std::vector<char> text(static_cast<size_t>(link.st_size > 0 ? link.st_size : PATH_MAX) + 1);
        const ssize_t length = readlink(target.path.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<size_t>(length) >= text.size()) {
            throw Failure(output, 0, "cannot read the link: " + errorText(errno));
        }
        const std::string next(text.data(), static_cast<size_t>(length));
        if (target.path.starts_with("/proc/")) {
            // A descriptor's link (/dev/stdout redirected to a file): the shell holds that
            // file open, so it is written where it is rather than replaced.
            target.kind = Target::Kind::Stream;
            target.info = end;
            return target;
        }
        target.path = joinPath(parentPath(target.path), next);
    }
    if (stat(target.path.c_str(), &target.info) != 0) {
        return missingTarget(target, output);
    }
    return writableTarget(target, output);
}

void refuseInputAsOutput(const std::vector<std::string>& inputs, const std::string& output) {
    for (const std::string& input : inputs) {
        if (output != "-" && sameFile(input, output)) {
            throw Failure(output, 0,
                          "is the input " + input + " itself; write the output to another name");
        }
    }
}

EditLock::EditLock(const std::string& output) {
    for (;;) {
        target_ = findTarget(output);
        if (target_.kind == Target::Kind::Stream) {
            throw Failure(output, 0, "is not a regular file, so it cannot be edited");
        }
        const bool missing = target_.kind == Target::Kind::Missing;
        std::string locked = target_.path;
        if (missing) {
            locked = parentPath(target_.path);
            if (locked.empty()) {
                locked = ".";
            }
        }
        fd_ = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC | (missing ? O_DIRECTORY : 0));
        if (fd_ == -1) {
            // Nothing to lock with (a folder that cannot be read): the edit still works, only
            // unguarded against a concurrent one.
            return;
        }
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
        // Whoever held the lock may have replaced or created the file meanwhile: then the
        // lock guards nothing, and is taken again on what the name now leads to.
        struct stat now {};
        const bool present = stat(target_.path.c_str(), &now) == 0;
        if (missing ? !present
                    : present && now.st_dev == target_.info.st_dev &&
                          now.st_ino == target_.info.st_ino) {
            return;
        }
        close(fd_);
        fd_ = -1;
    }
}

EditLock::~EditLock() {
    if (fd_ != -1) {
        close(fd_);
    }
}

TempOutput::TempOutput(const std::string& output, Writes writes) {
    if (writes == Writes::Edit) {
        lock_.emplace(output);
        target_ = lock_->target();
    } else {
        target_ = findTarget(output);
    }
    open(writes);
}

TempOutput::TempOutput(const EditLock& lock, Writes writes) : target_(lock.target()) {
    open(writes);
}

void TempOutput::open(Writes writes) {
    if (target_.kind == Target::Kind::Stream) {
        if (writes == Writes::Edit) {
            throw Failure(target_.named, 0, "is not a regular file, so it cannot be edited");
        }
        if (writes == Writes::InOrder) {
            path_ = target_.path;
            return;
        }
        anonymous_ = memfd_create("pcxtool", MFD_CLOEXEC);
        if (anonymous_ == -1) {
            throw Failure(target_.named, 0, "cannot make room for it: " + errorText(errno));
        }
        path_ = "/proc/self/fd/" + std::to_string(anonymous_);
        return;
    }
    {
        const std::string folder = parentPath(target_.path);
        removeStaleTemporaries(folder.empty() ? "." : folder,
                               "." + fileName(target_.path) + TEMPORARY_MARK);
    }
    int fd = -1;
    for (int attempt = 0; fd == -1 && attempt < 100; ++attempt) {
        path_ = temporaryName(target_.path);
        slot_ = claimSlot(path_);
        fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd == -1) {
            const int error = errno;
            releaseSlot(slot_);
            slot_ = -1;
            if (error != EEXIST) {
                path_.clear();
                throw Failure(target_.named, 0,
                              "cannot create a file beside it: " + errorText(error));
            }
        }
    }
    if (fd == -1) {
        path_.clear();
        throw Failure(target_.named, 0, "cannot create a file beside it: " + errorText(EEXIST));
    }
    mode_t mode = 0666 & ~creationMask;
    if (target_.kind == Target::Kind::File) {
        mode = target_.info.st_mode & 07777;
        // Links elsewhere keep seeing one file, and an owner pcxtool cannot give a new file
        // keeps the old one: either way the old file takes the new content.
        inPlace_ = target_.info.st_nlink > 1;
        if (!inPlace_ && (target_.info.st_uid != geteuid() || target_.info.st_gid != getegid())) {
            inPlace_ = fchown(fd, target_.info.st_uid, target_.info.st_gid) != 0;
        }
    }
    if (writes == Writes::Edit) {
        copyInto(fd);
    }
    fchmod(fd, mode);
    fd_ = fd;
}

int TempOutput::takeFile() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

TempOutput::~TempOutput() {
    if (fd_ != -1) {
        close(fd_);
    }
    if (anonymous_ != -1) {
        close(anonymous_);
    } else if (!path_.empty() && path_ != target_.path) {
        unlink(path_.c_str());
    }
    releaseSlot(slot_);
}

void TempOutput::forget() {
    releaseSlot(slot_);
    slot_ = -1;
    path_.clear();
}

void TempOutput::commit() {
    if (target_.kind == Target::Kind::Stream) {
        if (anonymous_ != -1) {
            writeInto(target_.path, false);
        }
        return;
    }
    if (inPlace_) {
        writeInto(target_.path, true);
        unlink(path_.c_str());
        forget();
        return;
    }
    if (std::rename(path_.c_str(), target_.path.c_str()) != 0) {
        throw Failure(target_.named, 0, "cannot replace it: " + errorText(errno));
    }
    forget();
}

// The complete temporary into destination: a stream, or a file that keeps its identity.
void TempOutput::writeInto(const std::string& destination, bool truncate) {
    const int source = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    bool done = source != -1 && fd != -1 && copyStream(source, fd);
    if (done && truncate) {
        const off_t end = lseek(fd, 0, SEEK_CUR);
        done = end >= 0 && ftruncate(fd, end) == 0;
    }
    const int error = errno;
    if (fd != -1 && close(fd) != 0 && done) {
        done = false;
    }
    if (source != -1) {
        close(source);
    }
    if (!done) {
        throw Failure(target_.named, 0, "cannot write: " + errorText(error));
    }
}

void TempOutput::copyInto(int fd) {
    const int source = ::open(target_.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source == -1 || !copyStream(source, fd)) {
        const int error = errno;
        if (source != -1) {
            close(source);
        }
        close(fd);
        unlink(path_.c_str());
        forget();
        throw Failure(target_.named, 0, std::string("cannot copy: ") + errorText(error));
    }
    close(source);
}

} // namespace pcxtool
