// The hosts' path helpers against the C++ filesystem library, which they stand in for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "host/client/paths.h"

namespace {

// The expected parts are computed by the library, not written out, so its edge cases are the rule:
// ".b" is all stem with no extension, "a.b.c" splits into "a.b" and ".c", and "a/" has an empty
// file name.
TEST(Paths, PartsAsTheFilesystemLibrarySaysThem) {
    for (const char* text :
         {"a/b.png", "b.png", "/b.png", "/", "a/", "a//b", "a/b/", ".b", "a/.b", "a.b.c", "a.", ".",
          "..", "a/..", "/a/b.tar.gz", "", "page-%d.pcx", "./x.PCX", "dir.d/file"}) {
        const std::filesystem::path path(text);
        EXPECT_EQ(pcxhost::parentPath(text), path.parent_path().string()) << text;
        EXPECT_EQ(pcxhost::fileName(text), path.filename().string()) << text;
        EXPECT_EQ(pcxhost::stem(text), path.stem().string()) << text;
        EXPECT_EQ(pcxhost::extension(text), path.extension().string()) << text;
    }
    // The first pair is spelled out so the compiler can deduce the list's element type; the bare
    // braces after it convert to that type.
    for (const auto& [folder, name] :
         {std::pair{"a", "b"}, {"a/", "b"}, {"", "b"}, {"/", "b"}, {"a", "/b"}, {".", "b"}}) {
        // An absolute name replaces the folder, so "a" and "/b" give "/b". An empty folder adds no
        // slash, and "a/" gets no second one.
        EXPECT_EQ(pcxhost::joinPath(folder, name), (std::filesystem::path(folder) / name).string())
            << folder << " + " << name;
    }
}

// A scratch folder: real/there.png, and link, a link to real. Removed when it goes.
struct LinkedFolder {
    // The process id keeps test programs that run at the same time out of each other's folders.
    explicit LinkedFolder(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + std::to_string(getpid()))) {
        // Comes first, since it makes both the scratch folder that holds the link and the folder
        // the file goes into.
        std::filesystem::create_directories(path / "real");
        std::filesystem::create_directory_symlink(path / "real", path / "link");
        std::ofstream(path / "real" / "there.png") << "x";
    }
    // remove_all deletes the link itself and does not follow it.
    ~LinkedFolder() { std::filesystem::remove_all(path); }
    const std::filesystem::path path;
};

TEST(Paths, ResolvedNamesFollowLinksAsFarAsTheNameExists) {
    const LinkedFolder scratch("pcxpaths-");
    const std::filesystem::path& folder = scratch.path;
    // A name that exists in full, one whose last part is missing behind the link, and one that
    // ends in a dot.
    for (const std::filesystem::path& name :
         {folder / "link" / "there.png", folder / "link" / "missing.png", folder / "link" / "."}) {
        // weakly_canonical resolves the leading parts that exist and appends the rest, so
        // link/missing.png becomes real/missing.png.
        EXPECT_EQ(pcxhost::resolvedName(name.string()),
                  std::filesystem::weakly_canonical(name).string())
            << name;
    }
    // The current folder belongs to the whole process, so it is kept here and put back before the
    // scratch folder is removed.
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(folder / "link");
    // A relative name starts from the current folder, which was entered through the link but must
    // come out as real.
    EXPECT_EQ(pcxhost::resolvedName("missing.png"), (folder / "real" / "missing.png").string());
    std::filesystem::current_path(here);
    EXPECT_TRUE(pcxhost::isFolder(folder.string()));
    EXPECT_FALSE(pcxhost::isFolder((folder / "real" / "there.png").string()));
    EXPECT_TRUE(pcxhost::exists((folder / "real" / "there.png").string()));
    auto names = pcxhost::folderNames(folder.string());
    // A folder is listed in no fixed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    // The link is listed under its own name, and there.png, one level down, is not listed.
    EXPECT_EQ(names, (std::vector<std::string>{"link", "real"}));
}

// One resolver for many names gives each what resolvedName gives it, links included.
TEST(Paths, ANameResolverAgreesWithResolvedName) {
    const LinkedFolder scratch("pcxresolve-");
    const std::filesystem::path& folder = scratch.path;
    std::filesystem::create_symlink(folder / "real" / "there.png", folder / "real" / "alias.png");
    // The target need not exist for the link to be made; this gives a link that leads nowhere.
    std::filesystem::create_symlink(folder / "real" / "gone.png", folder / "real" / "dangling.png");
    const std::filesystem::path here = std::filesystem::current_path();
    // Stays the same through both rounds, so the relative names mean the same files each time.
    std::filesystem::current_path(folder);
    pcxhost::NameResolver resolved;
    for (int round = 0; round < 2; ++round) { // the second round from the folders it keeps
        // there.png exists in real but not at the top, so an answer kept for the wrong folder
        // would show.
        for (const std::string& name : std::vector<std::string>{
                 "link/there.png", "link/missing.png", "real/alias.png", "real/dangling.png",
                 "link/alias.png", "none/deeper/missing.png", "missing.png", "there.png", ".", "..",
                 "link/.", "link/..", "real/", (folder / "link" / "missing.png").string(),
                 (folder / "real" / "there.png").string()}) {
            EXPECT_EQ(resolved(name), pcxhost::resolvedName(name)) << name;
        }
    }
    std::filesystem::current_path(here);
}

// A folder whose listing takes many reads, and names chosen by their start.
TEST(Paths, FolderNamesListEveryEntryOrThoseWithThePrefix) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("pcxnames-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::vector<std::string> all, dotted;
    // Every third name gets the dotted start: 100 of the 300, from 0 to 297.
    for (int i = 0; i < 300; ++i) {
        // The 40 extra letters make each entry long, so the listing grows well beyond a few short
        // names.
        const std::string name =
            (i % 3 == 0 ? ".t.pcx.pcxtool-" : "page-") + std::to_string(i) + std::string(40, 'x');
        std::ofstream(folder / name) << "x";
        all.push_back(name);
        if (i % 3 == 0) {
            dotted.push_back(name);
        }
    }
    std::sort(all.begin(), all.end());
    std::sort(dotted.begin(), dotted.end());
    auto names = pcxhost::folderNames(folder.string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, all);
    // The prefix starts with a dot, so hidden names must be listed too.
    names = pcxhost::folderNames(folder.string(), ".t.pcx.pcxtool-");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, dotted);
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(pcxhost::folderNames((folder / "none").string(), "x").empty());
    std::filesystem::remove_all(folder);
}

} // namespace
