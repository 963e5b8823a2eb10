// Which pages go to which names: page selections ("3", "2-5", "1,3,5", "last", "4-last",
// "all") resolved against a file's pages, and the %d / %s patterns that name each page's output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pcxtool {

struct PageSelection {
    static constexpr int32_t LAST = 0; // stands for the file's last page
    struct Range {
        int32_t first;
        int32_t last;
    };
    std::vector<Range> ranges;
    bool several = false; // may name more than one page: outputs need a %d
};

// nullopt for text that is not a selection of pages 1 to 1023.
std::optional<PageSelection> parsePages(const std::string& text);

// What "PAGES" accepts, for help and error texts.
inline constexpr const char* PAGES_FORM = "N, N-M, a list N,M,... , last, N-last or all";

// The pages selected in a file of total pages, each once, in the order the selection names them.
// Throws Failure naming file when a page lies past the end.
std::vector<int32_t> selectPages(const PageSelection& selection, int32_t total,
                                 const std::string& file);

// Output names: the %d / %s pattern grammar. What a pattern must hold: one %d (or %0Nd) when
// several pages may go to it, else none; one %s when several inputs do, else at most one (an
// input's name is always allowed); other percent signs written %%.
struct PatternNeeds {
    bool page = false;
    bool name = false;
};
// Empty when the pattern fits, else what is wrong, in words that follow "the output name"
// ("needs one %d for the page number").
std::string patternProblem(const std::string& pattern, const PatternNeeds& needs);
// How many %d and %s the pattern holds; nullopt when a percent sign starts neither nor %%.
struct PatternFields {
    int pages = 0;
    int names = 0;
};
std::optional<PatternFields> patternFields(const std::string& pattern);

// The pattern with %d (%Nd, %0Nd) the page, %s the name and %% a percent sign.
std::string expandPattern(const std::string& pattern, int32_t page, const std::string& name);

} // namespace pcxtool
