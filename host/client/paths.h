// File names taken apart as text, and the few folder operations the hosts need, on POSIX
// calls: the C++ filesystem library would link the C++ locale into every host for its path
// conversions, which every start then relocates and maps.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pcxhost {

// As std::filesystem::path's parts of the same name: "a/b.png" gives the folder "a", the file
// name "b.png", the stem "b" and the extension ".png"; "b.png" has no folder (""), "/b" has
// "/", and ".b" is a stem with no extension.
std::string parentPath(std::string_view path);
std::string fileName(std::string_view path);
std::string stem(std::string_view path);
std::string extension(std::string_view path);

// name under folder, or name alone when it is absolute or the folder is empty.
std::string joinPath(std::string_view folder, std::string_view name);

bool isFolder(const std::string& path);
bool exists(const std::string& path); // what it names, through links, is there

// The names in a folder that begin with prefix (every name but "." and ".." for an empty one);
// empty when it cannot be read.
std::vector<std::string> folderNames(const std::string& folder, std::string_view prefix = {});

// $TMPDIR (or $TMP, $TEMP, $TEMPDIR) when it names a folder, else /tmp.
std::string temporaryFolder();

// The absolute name with every link resolved as far as the name exists; name itself when even
// the current folder cannot be found.
std::string resolvedName(const std::string& name);

// resolvedName of many names that share a few folders: each folder is resolved once, and a
// name that is no link costs one lstat.
class NameResolver {
  public:
    std::string operator()(const std::string& name);

  private:
    std::map<std::string, std::string> folders_; // as written -> resolved
};

} // namespace pcxhost
