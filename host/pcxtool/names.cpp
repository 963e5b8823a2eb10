// Output names: one tokenizer of the %d / %s grammar that checking and expanding both read.
#include "host/pcxtool/names.h"

#include <cctype>

namespace pcxtool {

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
    token.zero = pattern[j] == '0';
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) {
        token.width = token.width * 10 + static_cast<size_t>(pattern[j] - '0');
        ++j;
    }
    if (j < pattern.size() && pattern[j] == 'd') {
        token.length = j - i + 1;
        return token;
    }
    if (j == i + 1 && pattern[j] == 's') {
        return {Token::Kind::Name, 2};
    }
    return {Token::Kind::Bad};
}

} // namespace

bool validPattern(const std::string& pattern, bool wantPage, bool wantName) {
    int pages = 0, names = 0;
    for (size_t i = 0; i < pattern.size();) {
        const Token token = tokenAt(pattern, i);
        if (token.kind == Token::Kind::Bad) {
            return false;
        }
        pages += token.kind == Token::Kind::Page ? 1 : 0;
        names += token.kind == Token::Kind::Name ? 1 : 0;
        i += token.length;
    }
    return pages == (wantPage ? 1 : 0) && names == (wantName ? 1 : 0);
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
            out += '%'; // and what follows it as written
            break;
        case Token::Kind::Page: {
            std::string number = std::to_string(page);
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
