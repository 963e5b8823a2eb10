// The filter as a host sees it: a library opened by path, four symbols looked up by name.
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <string>

#include "interface/exports.h"
#include "kernel/kernel.h"
#include "tests/describe_page.h"
#include "tests/fixtures.h"

using namespace fixtures;

namespace {

// Every test loads the library afresh and drops it afterwards, so a looked-up function pointer
// must not outlive its test.
class Dlopen : public ::testing::Test {
  protected:
    void SetUp() override {
        // RTLD_NOW resolves every undefined symbol here, so a missing one fails the load instead
        // of a later call. RTLD_LOCAL keeps the library's symbols out of global lookup, which
        // leaves dlsym on this handle as the way in.
        library_ = dlopen(PCX_FILTER_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
    }
    void TearDown() override {
        // A fatal failure in SetUp skips the test body but still runs TearDown, so the handle can
        // be null here.
        if (library_ != nullptr) {
            EXPECT_EQ(dlclose(library_), 0);
        }
    }
    // The cast is unchecked: Function must match the real signature of the symbol. An unknown name
    // gives null, which callers assert on before calling.
    template <typename Function> Function find(const char* name) {
        return reinterpret_cast<Function>(dlsym(library_, name));
    }
    void* library_ = nullptr;
};

TEST_F(Dlopen, EachExportRefusesANullRequest) {
    auto info = find<FltInfoFunction>("fltInfo");
    auto load = find<FltLoadFunction>("fltLoad");
    auto save = find<FltSaveFunction>("fltSave");
    auto remove = find<FltDeletePageFunction>("fltDeletePage");
    ASSERT_NE(info, nullptr);
    ASSERT_NE(load, nullptr);
    ASSERT_NE(save, nullptr);
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(info(nullptr), ERR_NULL_ARGUMENT);
    EXPECT_EQ(load(nullptr), ERR_NULL_ARGUMENT);
    EXPECT_EQ(save(nullptr), ERR_NULL_ARGUMENT);
    EXPECT_EQ(remove(nullptr), ERR_NULL_ARGUMENT);
}

TEST_F(Dlopen, InfoDescribesAFile) {
    auto info = find<FltInfoFunction>("fltInfo");
    ASSERT_NE(info, nullptr);
    TempDir dir;
    const std::string name = dir.path("two.dcx");
    writeFile(name, DcxFile()
                        .page(PcxFile().bytes())
                        .page(PcxFile().window(0, 0, 99, 49).bits(8).planes(3).bytes())
                        .bytes());
    FileInfo fileInfo{};
    // Passing info as the entry point sends the call through the looked-up symbol rather than a
    // directly linked fltInfo.
    const hostcall::InfoAnswer answer = hostcall::describePage(name, 2, fileInfo, nullptr, info);
    ASSERT_TRUE(answer.opened);
    EXPECT_EQ(answer.status, RESULT_OK);
    // The window's corners are inclusive: 99 - 0 + 1 = 100 wide and 49 - 0 + 1 = 50 high. Three
    // planes of 8 bits make 24 bits per pixel.
    EXPECT_EQ(fileInfo.width, 100);
    EXPECT_EQ(fileInfo.height, 50);
    EXPECT_EQ(fileInfo.bitsPerPixel, 24);
    EXPECT_EQ(fileInfo.totalPages, 2);
    EXPECT_TRUE(answer.closed);
    // The library uses the same kernel as this host, so its counters cover the call.
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

TEST_F(Dlopen, DeleteWorksThroughItsSymbol) {
    auto remove = find<FltDeletePageFunction>("fltDeletePage");
    ASSERT_NE(remove, nullptr);
    TempDir dir;
    const std::string name = dir.path("two.dcx");
    writeFile(name, dcxWithSlots({4100, 5000}, 6000));
    DeletePageRequest request{};
    request.fileName = name.c_str();
    request.pageNumber = LAST_PAGE;
    EXPECT_EQ(remove(&request), RESULT_OK);
    // Slots start at offset 4, so the second of the two is at 4 + 4 * 1 = 8; zero there ends the
    // table after page 1.
    EXPECT_EQ(readU32(readFile(name), 8), 0u);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

TEST_F(Dlopen, InternalRoutinesAreHidden) {
    // Both the mangled C++ names and the plain ones are tried, since either spelling could be
    // exported.
    for (const char* name :
         {"_ZN3pcx10locatePageElPiPjS1_", "_ZN3pcx10locatePageElPiPjS1_S0_",
          "_ZN3pcx12readPageInfoEPK11InfoRequest", "locatePage", "readPageInfo", "deletePage"}) {
        EXPECT_EQ(dlsym(library_, name), nullptr) << name;
    }
}

} // namespace
