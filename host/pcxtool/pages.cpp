// Page selections: parsing the text, and resolving it against a file's page count.
#include "host/pcxtool/pages.h"

#include <algorithm>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "interface/results.h"

namespace pcxtool {

namespace {

// A page number or "last"; nullopt for anything else.
std::optional<int32_t> onePage(const std::string& text) {
    if (text == "last") {
        return PageSelection::LAST;
    }
    // The length test comes before std::stoi, so a long run of digits is refused instead of making
    // it throw. Leading zeros pass: "0007" is page 7.
    if (text.empty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int32_t value = std::stoi(text);
    // A typed 0 has to fail here, because LAST is 0 and "0" would otherwise select the last page.
    return value >= 1 && value <= pcxhost::MAX_PAGES ? std::optional<int32_t>(value) : std::nullopt;
}

} // namespace

std::optional<PageSelection> parsePages(const std::string& text) {
    if (text == "all") {
        // several is set even though the file may turn out to have one page, since the count isn't
        // known yet.
        return PageSelection{{{1, PageSelection::LAST}}, true};
    }
    PageSelection selection;
    size_t from = 0;
    for (;;) {
        // A trailing comma leaves from at the text's end, so the next item is empty and onePage
        // refuses it.
        const size_t comma = text.find(',', from);
        const std::string item =
            text.substr(from, comma == std::string::npos ? comma : comma - from);
        // Only the first dash splits: "2-5-7" leaves "5-7" as the end, which is no number.
        const size_t dash = item.find('-');
        const auto first = onePage(item.substr(0, dash));
        const auto last = dash == std::string::npos ? first : onePage(item.substr(dash + 1));
        // LAST is 0, so it can't be compared as a number: "4-last" passes and is settled in
        // selectPages, while "last-3" and "5-2" are refused.
        if (!first || !last || (*first == PageSelection::LAST && *last != PageSelection::LAST) ||
            (*last != PageSelection::LAST && *first > *last)) {
            return std::nullopt;
        }
        selection.ranges.push_back({*first, *last});
        selection.several = selection.several || dash != std::string::npos;
        if (comma == std::string::npos) {
            break;
        }
        from = comma + 1;
    }
    selection.several = selection.several || selection.ranges.size() > 1;
    return selection;
}

std::vector<int32_t> selectPages(const PageSelection& selection, int32_t total,
                                 const std::string& file) {
    std::vector<int32_t> pages;
    for (const PageSelection::Range& range : selection.ranges) {
        const int32_t first = range.first == PageSelection::LAST ? total : range.first;
        const int32_t last = range.last == PageSelection::LAST ? total : range.last;
        if (last > total) {
            throw pcxhost::resultFailure(file, last, ERR_PAGE_RANGE, pcxhost::pagesMessage(total));
        }
        for (int32_t page = first; page <= last; ++page) {
            // The first mention fixes a page's place: "3,1-4" of a 4-page file gives 3, 1, 2, 4.
            if (std::find(pages.begin(), pages.end(), page) == pages.end()) {
                pages.push_back(page);
            }
        }
    }
    return pages;
}

} // namespace pcxtool
