// The command line read against its tables, and help and usage made from them. Everything here
// is plain strings: no streams, so pcxtool starts without setting up the C++ locale.
#include "host/pcxtool/cmdline.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace pcxtool {

namespace {

// Turns argv into values looked up by option name, and builds the usage and help text from the
// same option tables. parse walks the words once and appends the named command's options behind
// the global ones, so options_ and values_ stay parallel: one index serves both, and globals_
// marks where the command's own options begin. Values go in through take, whether they come from a
// word or, in finish, from the environment. Errors travel as plain strings in which empty means
// success. The lookups, usage and help read that state, so call parse first.
constexpr size_t HELP_COLUMN = 26; // where the help of an option starts
constexpr size_t HELP_WIDTH = 100;

// "  LEFT    help words", the help wrapped at HELP_WIDTH and indented to HELP_COLUMN; a left
// side too wide for its column gets a line of its own.
void row(std::string& text, const std::string& left, const std::string& help) {
    std::string line = "  " + left;
    // Two spaces before and at least two after: a left side of 22 characters just fits (2 + 22 + 2
    // = 26), while one of 23 goes on its own line and the help starts on the next.
    if (line.size() + 2 > HELP_COLUMN) {
        text += line + "\n";
        line.clear();
    }
    line.resize(HELP_COLUMN, ' ');
    size_t from = 0;
    while (from < help.size()) {
        // With no space left, find gives npos and min turns it into the end of the text, so the
        // last word is taken whole and from then passes the end, which stops the loop.
        const size_t space = std::min(help.find(' ', from), help.size());
        const std::string_view word(help.data() + from, space - from);
        // The first test keeps a word wider than the help area on the current line; without it an
        // empty, indented line would be written before that word.
        if (line.size() > HELP_COLUMN && line.size() + 1 + word.size() > HELP_WIDTH) {
            text += line + "\n";
            line.assign(HELP_COLUMN, ' ');
        }
        if (line.size() > HELP_COLUMN) {
            line += ' ';
        }
        line += word;
        from = space + 1;
    }
    text += line + "\n";
}

// The option as help lists it: "-o, --output OUT", "IN...".
std::string shown(const Option& option) {
    if (option.positional()) {
        return option.name + (option.repeated ? "..." : "");
    }
    std::string left = option.letter ? std::string{'-', option.letter, ',', ' '} : std::string();
    left += option.name;
    return option.value.empty() ? left : left + " " + option.value.str();
}

// The help of each option, with what it excludes (either way) and where else it may come from.
void rows(std::string& text, std::span<const Option> options, std::span<const Option> all) {
    // The list in all is searched for exclusions, so callers pass an empty one where none should
    // be shown.
    for (const Option& option : options) {
        std::string help = option.help.str();
        std::string excluded;
        for (const Option& other : all) {
            const auto lists = [](const Option& one, const Option& two) {
                return std::find(one.excludes.begin(), one.excludes.end(), two.name) !=
                       one.excludes.end();
            };
            // An exclusion need be declared by only one of the two options; checking both
            // directions makes it appear in the help of both.
            if (lists(option, other) || lists(other, option)) {
                excluded += (excluded.empty() ? "" : ", ") + other.name;
            }
        }
        if (!excluded.empty()) {
            help += " (not with " + excluded + ")";
        }
        if (option.environment) {
            help += std::string("; $") + option.environment + " when not given";
        }
        row(text, shown(option), help);
    }
}

} // namespace

std::string Text::str() const {
    std::string text;
    for (size_t i = 0; i < count_; ++i) {
        // A piece with a make function is evaluated at this point, on each call; otherwise its
        // literal is used.
        text += pieces_[i].make ? pieces_[i].make() : std::string(pieces_[i].literal);
    }
    return text;
}

// Members are initialised in the order the class declares them, not the order written here:
// globals_ must come before options_, which empties globals by moving it, and values_ after
// options_, whose size it takes.
CommandLine::CommandLine(const char* summary, const char* usage, std::vector<Option> globals,
                         std::span<const Command> commands)
    : summary_(summary), usage_(usage), commands_(commands), globals_(globals.size()),
      options_(std::move(globals)), values_(options_.size()) {}

// On success index is the option's place in options_ and values_; on failure it equals
// options_.size(). The pointer refers into options_, so it must not be kept across a command being
// read, which can reallocate the vector. Long names are compared with their dashes, and
// positionals are skipped so that a word cannot select one by its name.
const Option* CommandLine::find(std::string_view name, size_t& index) const {
    const bool letter = name.size() == 2 && name[0] == '-' && name[1] != '-';
    for (index = 0; index < options_.size(); ++index) {
        const Option& option = options_[index];
        if (!option.positional() && (letter ? option.letter == name[1] : option.name == name)) {
            return &option;
        }
    }
    return nullptr;
}

// The value stored, or what is wrong with it ("--page: pages from 1 to ...").
std::string CommandLine::take(size_t index, std::string value, std::string_view from) {
    const Option& option = options_[index];
    // Repeated options collect their values in order. A flag may be given again without error,
    // since it only matters that its list is not empty.
    if (!values_[index].empty() && !option.repeated && !option.flag()) {
        return option.name + " is given more than once";
    }
    if (option.check) {
        const std::string why = option.check(value);
        if (!why.empty()) {
            return std::string(from) + ": " + why;
        }
    }
    values_[index].push_back(std::move(value));
    return {};
}

CommandLine::Request CommandLine::parse(int argc, const char* const* argv) {
    // Reading goes on after the first error, so that help or version further on still
    // answers, and the error comes with the usage of the command named after it.
    const auto fail = [this](std::string why) {
        // Only the first error is kept. An empty string means the step succeeded, so results of
        // take and finish can be passed in unconditionally.
        if (error_.empty()) {
            error_ = std::move(why);
        }
    };
    bool help = false;
    bool optionsEnded = false;
    bool commandWord = false; // a command was named, known or not
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (!optionsEnded && word == "--") {
            // From here on words starting with a dash are read as the command or its arguments. A
            // lone "-" is read that way even without this, because the next branch wants more than
            // one character.
            optionsEnded = true;
        } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
            if (word == "-h" || word == "--help") {
                help = true;
                continue;
            }
            if (word == "--version" && !help) {
                // Answers at once, even after an earlier error, unless help was asked for first.
                return Request::Version;
            }
            // --name=VALUE, or -nVALUE.
            const bool letter = word[1] != '-';
            // For "--output=x" the split is at the '=', position 8, and the value starts one
            // further on; for "-ox" it is at 2 and the value starts right there, hence the !letter
            // below. Without '=' the split is npos, so the name is the whole word and nothing is
            // attached.
            const size_t split = letter ? std::min<size_t>(2, word.size()) : word.find('=');
            const std::string_view name = word.substr(0, split);
            const bool attached = split < word.size();
            size_t index;
            const Option* option = find(name, index);
            if (!option) {
                fail("unknown option " + std::string(letter ? word : name));
            } else if (option->flag()) {
                // A flag stores an empty string, which makes its list non-empty and so counts as
                // given. Letters cannot be bundled: anything after a flag's letter is reported as
                // a value.
                fail(attached ? option->name + " takes no value" : take(index, {}, {}));
            } else if (attached || i + 1 < argc) {
                // The next word is consumed as the value whatever it looks like, even if it starts
                // with a dash.
                const std::string_view value = attached ? word.substr(split + !letter) : argv[++i];
                fail(take(index, std::string(value), option->name));
            } else {
                fail(option->name + " needs a value (" + option->value.str() + ")");
            }
        } else if (!commandWord) {
            commandWord = true;
            const auto named = std::find_if(commands_.begin(), commands_.end(),
                                            [&](const Command& c) { return word == c.name; });
            if (named == commands_.end()) {
                fail("unknown command '" + std::string(word) + "'");
                // command_ stays null, so later plain words are skipped instead of adding errors,
                // while options are still read for help and version.
                continue;
            }
            // Points into the caller's table, which must outlive this object.
            command_ = &*named;
            std::vector<Option> own = command_->options();
            options_.reserve(options_.size() + own.size());
            for (Option& option : own) {
                options_.push_back(std::move(option));
            }
            // Must follow the appended options, to keep values_ parallel. Values of globals read
            // before the command keep their indexes. A command's own options are known only from
            // here on, so they are accepted only after its name.
            values_.resize(options_.size());
        } else if (command_) {
            // The first positional still open.
            size_t index = globals_;
            // Positionals fill in table order. A repeated one never closes, so it takes all the
            // remaining words and a positional listed after it would get none.
            while (index < options_.size() &&
                   !(options_[index].positional() &&
                     (options_[index].repeated || values_[index].empty()))) {
                ++index;
            }
            fail(index < options_.size() ? take(index, std::string(word), options_[index].name)
                                         : "unexpected argument '" + std::string(word) + "'");
        }
    }
    if (help) {
        return Request::Help;
    }
    // finish runs even after an error, but its message is then dropped by fail.
    fail(finish());
    return error_.empty() ? Request::Run : Request::Wrong;
}

// What can only be said once every word is read: the command, the environment, what is
// required and what is excluded.
std::string CommandLine::finish() {
    if (!command_) {
        return "a command is required";
    }
    for (size_t index = 0; index < options_.size(); ++index) {
        const Option& option = options_[index];
        const char* const text = option.environment ? std::getenv(option.environment) : nullptr;
        // The command line wins over the environment, and a variable set to nothing counts as
        // unset. This loop comes before the two below so that a value from the environment can
        // satisfy a required option and also takes part in exclusions.
        if (values_[index].empty() && text && *text) {
            std::string why = take(index, text, std::string("$") + option.environment);
            if (!why.empty()) {
                return why;
            }
        }
    }
    for (size_t index = 0; index < options_.size(); ++index) {
        if (options_[index].required && values_[index].empty()) {
            return options_[index].name + " is required";
        }
    }
    for (const Option& option : options_) {
        if (!given(option.name)) {
            continue;
        }
        // One direction is enough here, because the outer loop visits both options. A name that is
        // in neither the globals nor this command's options is simply not given.
        for (const std::string& other : option.excludes) {
            if (given(other)) {
                return option.name + " excludes " + other;
            }
        }
    }
    return {};
}

bool CommandLine::given(std::string_view name) const {
    return !values(name).empty();
}

std::string CommandLine::value(std::string_view name, const std::string& fallback) const {
    const std::vector<std::string>& all = values(name);
    // For a repeated option this is only the first value; values gives them all. A flag that was
    // given on the command line yields an empty string, not the fallback, so test flags with
    // given.
    return all.empty() ? fallback : all.front();
}

const std::vector<std::string>& CommandLine::values(std::string_view name) const {
    // Static, so that the reference returned for an unknown name stays valid.
    static const std::vector<std::string> none;
    for (size_t index = 0; index < options_.size(); ++index) {
        if (options_[index].name == name) {
            return values_[index];
        }
    }
    return none;
}

std::string CommandLine::usage() const {
    if (!command_) {
        return usage_;
    }
    std::string line = std::string("usage: pcxtool ") + command_->name;
    // Starts behind the globals, which are left out of a command's usage line. A required option
    // shows as "-o OUT", an optional one as "[-o OUT]".
    for (size_t index = globals_; index < options_.size(); ++index) {
        const Option& option = options_[index];
        if (option.positional()) {
            line += " " + option.name + (option.repeated ? "..." : "");
            continue;
        }
        std::string word = option.letter ? std::string{'-', option.letter} : option.name;
        if (!option.value.empty()) {
            word += " " + option.value.str();
        }
        line += option.required ? " " + word : " [" + word + "]";
    }
    return line;
}

std::string CommandLine::help() const {
    // parse handles these two words itself and they are not in options_, so entries are made up
    // here just to be listed.
    const Option help{.name = "--help",
                      .letter = 'h',
                      .help = command_ ? "print this help and exit"
                                       : "print this help and exit; after a command, its help"};
    const Option version{.name = "--version", .help = "print the version and exit"};
    const std::span<const Option> globals(options_.data(), globals_);
    const std::span<const Option> own(options_.begin() + globals_, options_.end());
    std::string text;
    if (!command_) {
        text = std::string(summary_) + "\n" + usage_ + "\n\noptions:\n";
        const Option builtins[] = {help, version};
        rows(text, builtins, {});
        rows(text, globals, globals);
        text += "\ncommands:\n";
        for (const Command& command : commands_) {
            row(text, command.name, command.summary);
        }
        return text;
    }
    text = command_->summary + ("\n" + usage()) + "\n";
    std::vector<Option> positionals, options;
    // Splits the options into two lists while keeping table order within each, which for
    // positionals is also the order parse fills them.
    std::partition_copy(own.begin(), own.end(), std::back_inserter(positionals),
                        std::back_inserter(options),
                        [](const Option& o) { return o.positional(); });
    if (!positionals.empty()) {
        text += "\narguments:\n";
        rows(text, positionals, own);
    }
    text += "\noptions:\n";
    rows(text, options, own);
    rows(text, {&help, 1}, {});
    text += "\noptions of every command, before or after its name:\n";
    rows(text, globals, globals);
    rows(text, {&version, 1}, {});
    return text + "\n" + command_->footer + "\n";
}

std::optional<uint64_t> parseNumber(std::string_view text) {
    uint64_t number = 0;
    const char* const end = text.data() + text.size();
    // Digits only: signs, spaces and the empty string are refused, while leading zeros are
    // accepted, so "007" gives 7.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    // A number too large for 64 bits sets error: 18446744073709551615 is accepted,
    // 18446744073709551616 gives nullopt.
    return error == std::errc() && stop == end ? std::optional<uint64_t>(number) : std::nullopt;
}

// Both ends are included. Text that is no number gets the same message as one outside: "12"
// against 1 to 10 gives "Value 12 not in range 1 to 10".
std::string checkRange(const std::string& value, uint64_t least, uint64_t most) {
    const std::optional<uint64_t> number = parseNumber(value);
    if (number && *number >= least && *number <= most) {
        return {};
    }
    return "Value " + value + " not in range " + std::to_string(least) + " to " +
           std::to_string(most);
}

std::string checkChoice(const std::string& value, std::span<const std::string> choices) {
    // The match is exact, including upper and lower case.
    if (std::find(choices.begin(), choices.end(), value) != choices.end()) {
        return {};
    }
    std::string set;
    for (const std::string& choice : choices) {
        set += (set.empty() ? "" : ",") + choice;
    }
    return value + " not in {" + set + "}";
}

} // namespace pcxtool
