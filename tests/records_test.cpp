// The result-code table: every code has its name and its words, and nothing else does.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "interface/results.h"

namespace {

struct CodeCase {
    int32_t code;
    const char* name;
};

void PrintTo(const CodeCase& c, std::ostream* out) {
    *out << c.name;
}

// Each code is a test of its own, so one wrong entry does not hide the others.
class ResultCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ResultCode, HasItsNameAndWords) {
    const char* name = resultName(GetParam().code);
    // Asserted, not just expected: the test stops here on null. The same check on the text below
    // keeps strlen from being given a null pointer.
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, GetParam().name);
    const char* text = resultText(GetParam().code);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 5u);
}

constexpr CodeCase CODES[] = {
    {1, "RESULT_OK"},
    {-1, "ERR_NO_MEMORY"},
    {-4, "ERR_SEEK"},
    {-5, "ERR_WRITE"},
    {-7, "ERR_READ"},
    {-8, "ERR_NO_FILE_NAME"},
    {-9, "ERR_BAD_FORMAT"},
    {-10, "ERR_OPEN"},
    {-13, "ERR_NULL_ARGUMENT"},
    {-14, "ERR_CREATE"},
    {-27, "ERR_BAD_BITS"},
    {-310, "ERR_PAGE_RANGE"},
    {-311, "ERR_NOT_MULTIPAGE"},
};

INSTANTIATE_TEST_SUITE_P(Table, ResultCode, ::testing::ValuesIn(CODES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResultCodes, WordsAreDistinct) {
    std::set<std::string> texts;
    for (const CodeCase& c : CODES) {
        texts.insert(resultText(c.code));
    }
    // Equal texts collapse into one element of the set, so two codes sharing their words make it
    // smaller than the table.
    EXPECT_EQ(texts.size(), std::size(CODES));
}

TEST(ResultCodes, OtherValuesHaveNoName) {
    // Most of these sit in the gaps between codes or right beside one: -309 and -312 flank the
    // pair -310 and -311. The two extremes try a lookup far outside the table.
    for (int32_t value : {0, 2, -2, -3, -6, -11, -12, -309, -312, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(resultName(value), nullptr) << value;
        EXPECT_EQ(resultText(value), nullptr) << value;
    }
}

} // namespace
