// File names as text (folder, name, stem, extension, joining), folders tested and listed, and
// names resolved through links, for the hosts' outputs and inputs.
#include "host/client/paths.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pcxhost {

namespace {

// Where the file name starts: after the last slash.
size_t nameStart(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

// "." and ".." are names without an extension, as is a name whose only dot leads it.
size_t extensionStart(std::string_view name) {
    if (name == "." || name == "..") {
        return name.size();
    }
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

} // namespace

std::string parentPath(std::string_view path) {
    size_t end = nameStart(path);
    // The slashes before the name go with it, unless they are all there is (the root).
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    return std::string(path.substr(0, end));
}

std::string fileName(std::string_view path) {
    return std::string(path.substr(nameStart(path)));
}

std::string stem(std::string_view path) {
    const std::string_view name = path.substr(nameStart(path));
    return std::string(name.substr(0, extensionStart(name)));
}

std::string extension(std::string_view path) {
    const std::string_view name = path.substr(nameStart(path));
    return std::string(name.substr(extensionStart(name)));
}

std::string joinPath(std::string_view folder, std::string_view name) {
    if (folder.empty() || name.starts_with('/')) {
        return std::string(name);
    }
    std::string joined(folder);
    if (!joined.ends_with('/')) {
        joined += '/';
    }
    return joined.append(name);
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> folderNames(const std::string& folder, std::string_view prefix) {
    // getdents64 into a buffer on the stack: opendir would fstat the folder and take a 32 KiB
    // block from the heap, which in a short run costs more than the listing itself. Only the
    // names asked for become strings.
    std::vector<std::string> names;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) {
        return names;
    }
    alignas(dirent64) char block[4096];
    for (ssize_t got; (got = getdents64(fd, block, sizeof block)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(block + at);
            const std::string_view name = entry->d_name;
            if (name != "." && name != ".." && name.starts_with(prefix)) {
                names.emplace_back(name);
            }
            at += entry->d_reclen;
        }
    }
    close(fd);
    return names;
}

std::string temporaryFolder() {
    for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
            return isFolder(value) ? value : "/tmp";
        }
    }
    return "/tmp";
}

std::string resolvedName(const std::string& name) {
    std::string absolute = name;
    if (!name.starts_with('/')) {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == nullptr) {
            return name;
        }
        absolute = joinPath(here, name);
    }
    // The longest leading part that exists is resolved; the rest is kept as written.
    std::string rest;
    for (std::string head = absolute; !head.empty();) {
        char resolved[PATH_MAX];
        if (realpath(head.c_str(), resolved) != nullptr) {
            return rest.empty() ? std::string(resolved) : joinPath(resolved, rest);
        }
        const std::string parent = parentPath(head);
        if (parent == head) {
            break;
        }
        rest = rest.empty() ? fileName(head) : joinPath(fileName(head), rest);
        head = parent;
    }
    return absolute;
}

std::string NameResolver::operator()(const std::string& name) {
    const std::string leaf = fileName(name);
    struct stat info {};
    if (leaf.empty() || leaf == "." || leaf == ".." ||
        (lstat(name.c_str(), &info) == 0 && S_ISLNK(info.st_mode))) {
        return resolvedName(name);
    }
    const std::string folder = parentPath(name);
    const auto [at, added] = folders_.try_emplace(folder);
    if (added) {
        at->second = resolvedName(folder.empty() ? "." : folder);
    }
    return joinPath(at->second, leaf);
}

} // namespace pcxhost
