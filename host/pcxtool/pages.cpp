// Which pages go to which names: selections parsed and resolved against a file's page count,
// and one tokenizer of the %d / %s name grammar that checking and expanding both read.
#include "host/pcxtool/pages.h"

#include <algorithm>
#include <cctype>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "interface/results.h"

namespace pcxtool {

namespace {

// A page number or "last"; nullopt for anything else.
std::optional<int32_t> onePage(const std::string& text) {
    // The word comes back as LAST, which is 0, and stays unresolved until selectPages knows the
    // file's page count.
    if (text == "last") {
        return PageSelection::LAST;
    }
    // The length cap keeps std::stoi from overflowing, and the digit test keeps out the signs and
    // spaces it would accept. Leading zeros pass, so "0007" is page 7.
    if (text.empty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int32_t value = std::stoi(text);
    // Zero must be refused here because it is the value of LAST: a typed "0" would otherwise
    // select the last page.
    return value >= 1 && value <= pcxhost::MAX_PAGES ? std::optional<int32_t>(value) : std::nullopt;
}

} // namespace

// Splits at commas, then each item at its first dash. An empty item, as in "1,,3" or after a
// trailing comma, fails in onePage, and one bad item rejects the whole text.
std::optional<PageSelection> parsePages(const std::string& text) {
    if (text == "all") {
        return PageSelection{{{1, PageSelection::LAST}}, true};
    }
    PageSelection selection;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string item =
            text.substr(from, comma == std::string::npos ? comma : comma - from);
        const size_t dash = item.find('-');
        const auto first = onePage(item.substr(0, dash));
        // An item without a dash becomes a range of one page. In "1-2-3" the second half is "2-3",
        // which onePage refuses for its dash.
        const auto last = dash == std::string::npos ? first : onePage(item.substr(dash + 1));
        // LAST is 0 and so cannot be compared as a number: "4-last" must pass although 4 is more
        // than 0, and "last-4" must fail although 0 is less than 4.
        if (!first || !last || (*first == PageSelection::LAST && *last != PageSelection::LAST) ||
            (*last != PageSelection::LAST && *first > *last)) {
            return std::nullopt;
        }
        selection.ranges.push_back({*first, *last});
        // Judged from the text alone, before the page count is known, so "3-3" counts as several
        // too.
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
        // Pages are added in the order named and repeats are dropped: "5,3-6" gives 5, 3, 4, 6.
        for (int32_t page = first; page <= last; ++page) {
            if (std::find(pages.begin(), pages.end(), page) == pages.end()) {
                pages.push_back(page);
            }
        }
    }
    return pages;
}

// Output names.
namespace {

struct Token {
    enum class Kind { Text, Page, Name, Bad } kind = Kind::Text;
    size_t length = 1;
    char text = 0;     // Text: the character it stands for
    bool zero = false; // Page: pad with zeros instead of spaces
    size_t width = 0;  // Page: at least this many characters
};

// The token at i. A percent sign that starts none of %%, %d, %Nd, %0Nd, %s is Bad, one
// character long.
Token tokenAt(const std::string& pattern, size_t i) {
    if (pattern[i] != '%') {
        return {Token::Kind::Text, 1, pattern[i]};
    }
    if (i + 1 >= pattern.size()) {
        return {Token::Kind::Bad};
    }
    size_t j = i + 1;
    if (pattern[j] == '%') {
        return {Token::Kind::Text, 2, '%'};
    }
    Token token{Token::Kind::Page};
    // A leading zero sets the padding and is then read again as a digit of the width, where it
    // adds nothing: "%03d" gives zero padding, width 3 and length 4.
    token.zero = pattern[j] == '0';
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) {
        token.width = token.width * 10 + static_cast<size_t>(pattern[j] - '0');
        ++j;
    }
    if (j < pattern.size() && pattern[j] == 'd') {
        token.length = j - i + 1;
        return token;
    }
    // j is still i + 1 only when no digits came between, so "%3s" is Bad.
    if (j == i + 1 && pattern[j] == 's') {
        return {Token::Kind::Name, 2};
    }
    return {Token::Kind::Bad};
}

} // namespace

std::optional<PatternFields> patternFields(const std::string& pattern) {
    PatternFields fields;
    for (size_t i = 0; i < pattern.size();) {
        const Token token = tokenAt(pattern, i);
        if (token.kind == Token::Kind::Bad) {
            return std::nullopt;
        }
        fields.pages += token.kind == Token::Kind::Page ? 1 : 0;
        fields.names += token.kind == Token::Kind::Name ? 1 : 0;
        // Stepping over whole tokens keeps "%%d" from counting as a %d: it is a percent sign and
        // then the letter d.
        i += token.length;
    }
    return fields;
}

std::string patternProblem(const std::string& pattern, const PatternNeeds& needs) {
    const std::optional<PatternFields> fields = patternFields(pattern);
    if (!fields) {
        return "has a % that starts none of %d, %0Nd or %s (write a plain % as %%)";
    }
    // Repeats are refused whatever the needs are, so the tests below have only 0 or 1 to tell
    // apart.
    if (fields->pages > 1 || fields->names > 1) {
        return std::string("has more than one ") + (fields->pages > 1 ? "%d" : "%s");
    }
    if (needs.page && fields->pages == 0) {
        return "needs one %d for the page number";
    }
    if (!needs.page && fields->pages == 1) {
        return "needs no %d, as one page goes to each name (--page selects several, as --page all)";
    }
    if (needs.name && fields->names == 0) {
        return "needs one %s for each input's name, as there are several inputs";
    }
    return {};
}

std::string expandPattern(const std::string& pattern, int32_t page, const std::string& name) {
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        const Token token = tokenAt(pattern, i);
        switch (token.kind) {
        case Token::Kind::Text:
            out += token.text;
            break;
        case Token::Kind::Bad:
            // Only the percent sign is consumed and the rest is tokenized afresh: "50%x" comes out
            // unchanged, while in "%5%d" the %d still expands.
            out += '%'; // and what follows it as written
            break;
        case Token::Kind::Page: {
            std::string number = std::to_string(page);
            // The width is a minimum: under "%03d" page 7 gives "007" and page 1000 stays "1000".
            if (number.size() < token.width) {
                number.insert(0, token.width - number.size(), token.zero ? '0' : ' ');
            }
            out += number;
            break;
        }
        case Token::Kind::Name:
            out += name;
            break;
        }
        i += token.length;
    }
    return out;
}

} // namespace pcxtool
