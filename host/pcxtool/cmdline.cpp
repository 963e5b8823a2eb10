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

constexpr size_t HELP_COLUMN = 26; // where the help of an option starts
constexpr size_t HELP_WIDTH = 100;

// "  LEFT    help words", the help wrapped at HELP_WIDTH and indented to HELP_COLUMN; a left
// side too wide for its column gets a line of its own.
void row(std::string& text, const std::string& left, const std::string& help) {
    // The column test leaves at least two spaces before the help: a left side of 22 characters
    // makes a 24-character line and still fits, one of 23 is written out alone and the help starts
    // on a fresh padded line.
    std::string line = "  " + left;
    if (line.size() + 2 > HELP_COLUMN) {
        text += line + "\n";
        line.clear();
    }
    line.resize(HELP_COLUMN, ' ');
    size_t from = 0;
    while (from < help.size()) {
        // With no space left, find gives npos and min turns it into the end of the text, so the
        // last word is taken whole and from then steps past the end, which stops the loop.
        const size_t space = std::min(help.find(' ', from), help.size());
        const std::string_view word(help.data() + from, space - from);
        // A line that holds only the indent is never broken, so a word too long for the width runs
        // over it instead of leaving a blank line first. Widths count bytes.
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
    return option.value.empty() ? left : left + " " + option.value;
}

// The help of an option with what it excludes (either way, among all) and where else it may
// come from.
std::string described(const Option& option, std::span<const Option> all) {
    std::string help = option.help;
    std::string excluded;
    for (const Option& other : all) {
        const auto lists = [](const Option& one, const Option& two) {
            return std::find(one.excludes.begin(), one.excludes.end(), two.name) !=
                   one.excludes.end();
        };
        // Either side may list the exclusion, and the other option is named once even when both
        // do. Only options in all are looked at, so an empty span gives no "not with" part.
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
    return help;
}

void rows(std::string& text, std::span<const Option> options, std::span<const Option> all) {
    for (const Option& option : options) {
        row(text, shown(option), described(option, all));
    }
}

// "pcxtool decode IN... -o OUT [--page PAGES] ...": a command with its own options.
std::string usageOf(const Command& command, std::span<const Option> own) {
    std::string line = std::string("pcxtool ") + command.name;
    for (const Option& option : own) {
        if (option.positional()) {
            line += " " + option.name + (option.repeated ? "..." : "");
            continue;
        }
        // The short form wins where there is one, to keep the usage line short: a required
        // --output with letter o and value OUT gives " -o OUT", an optional --page without a
        // letter gives " [--page PAGES]".
        std::string word = option.letter ? std::string{'-', option.letter} : option.name;
        if (!option.value.empty()) {
            word += " " + option.value;
        }
        line += option.required ? " " + word : " [" + word + "]";
    }
    return line;
}

// The built-in options, as help lists them.
Option helpOption(bool afterCommand) {
    return {.name = "--help",
            .letter = 'h',
            .help = afterCommand ? "print this help and exit"
                                 : "print this help and exit; after a command, its help"};
}

Option versionOption() {
    return {.name = "--version", .help = "print the version and exit"};
}

// Text for roff: backslashes escaped, a dash that starts an option word a minus sign (so that
// it can be copied), and a line that would start with a control character kept as text.
std::string roff(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Judged by the character before it in the input, so both dashes of "--page" are escaped
        // (the second follows a dash), while the one in "run-length" stays a plain hyphen.
        const bool wordStart =
            i == 0 || std::string_view(" [(|,-").find(text[i - 1]) != std::string_view::npos;
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && wordStart) {
            out += "\\-";
        } else {
            out += c;
            // roff takes a line that begins with a dot or an apostrophe as a request. The
            // zero-width \& goes between the newline and that character, so the line prints as
            // text; the return below does the same for the very first line.
            if (c == '\n' && i + 1 < text.size() && (text[i + 1] == '.' || text[i + 1] == '\'')) {
                out += "\\&";
            }
        }
    }
    return out.starts_with('.') || out.starts_with('\'') ? "\\&" + out : out;
}

// An option's entry in the manual: ".TP", the option in bold and its value in italics, then
// its help.
void entry(std::string& page, const Option& option, std::span<const Option> all) {
    std::string tag;
    if (option.positional()) {
        tag = "\\fI" + option.name + "\\fR" + (option.repeated ? "..." : "");
    } else {
        if (option.letter) {
            tag = std::string("\\fB\\-") + option.letter + "\\fR, ";
        }
        tag += "\\fB" + roff(option.name) + "\\fR";
        if (!option.value.empty()) {
            tag += " \\fI" + roff(option.value) + "\\fR";
        }
    }
    // .TP takes the next line as its tag, so the tag has to stay on one line. Its font escapes are
    // written directly and only the names and values inside go through roff, which would otherwise
    // turn the escapes' backslashes into printed ones.
    page += ".TP\n" + tag + "\n" + roff(described(option, all)) + "\n";
}

// Lines as they are, in a block the formatter does not fill.
void verbatim(std::string& page, std::string_view lines) {
    page += ".PP\n.nf\n" + roff(lines) + "\n.fi\n";
}

} // namespace

// The order of the members in the class matters: globals_ is declared before options_, so the size
// is read before the vector is moved from, and values_ is sized after options_ is filled. The
// strings and the command table are kept by pointer, so they must outlive this object.
CommandLine::CommandLine(const char* summary, const char* usage, std::vector<Option> globals,
                         std::span<const Command> commands)
    : summary_(summary), usage_(usage), commands_(commands), globals_(globals.size()),
      options_(std::move(globals)), values_(options_.size()) {}

const Option* CommandLine::find(std::string_view name, size_t& index) const {
    // Two characters with a single dash, such as "-o", are matched by letter; anything else must
    // equal the full name, so abbreviations are not accepted. Positionals are passed over. When
    // nothing matches, index is left at options_.size().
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
    // A value that is already stored blocks a second one, except for repeated options and flags. A
    // flag stores one empty string each time, which is what makes given() true for it.
    if (!values_[index].empty() && !option.repeated && !option.flag()) {
        return option.name + " is given more than once";
    }
    // The check runs before the value is stored, so values_ never holds one that its check
    // refused. from is the prefix of the message: the option's name, or "$" and the variable when
    // finish() calls.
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
        // Only the first error is kept. An empty string leaves error_ empty, so the results of
        // take() and finish() can be passed straight in whether they are good or not.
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
            optionsEnded = true;
        } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
            if (word == "-h" || word == "--help") {
                help = true;
                continue;
            }
            // Version answers at once, whatever errors came before and without reading what
            // follows. After a help word it is not special any more and goes on to the lookup
            // below, and help is the answer.
            if (word == "--version" && !help) {
                return Request::Version;
            }
            // --name=VALUE, or -nVALUE.
            const bool letter = word[1] != '-';
            // "--page=3" splits at 6 into "--page" and, past the equals sign, "3". "-n5" splits at
            // 2 into "-n" and "5", with no sign to skip, so "-n=5" has the value "=5". A long word
            // without "=" gives npos, which is not below its size, so nothing is attached.
            const size_t split = letter ? std::min<size_t>(2, word.size()) : word.find('=');
            const std::string_view name = word.substr(0, split);
            const bool attached = split < word.size();
            size_t index;
            // The lookup sees only the options loaded so far: the globals, and a command's own
            // once its name has been read. An option of the command placed before its name is
            // therefore unknown.
            const Option* option = find(name, index);
            if (!option) {
                fail("unknown option " + std::string(letter ? word : name));
            } else if (option->flag()) {
                // Letters cannot be run together: in "-ab", where -a is a flag, the b counts as an
                // attached value and is refused.
                fail(attached ? option->name + " takes no value" : take(index, {}, {}));
            } else if (attached || i + 1 < argc) {
                // A separate value is the next word whatever it looks like, so in "-o --help" the
                // word --help is the value of -o and does not ask for help.
                const std::string_view value = attached ? word.substr(split + !letter) : argv[++i];
                fail(take(index, std::string(value), option->name));
            } else {
                fail(option->name + " needs a value (" + option->value + ")");
            }
        } else if (!commandWord) {
            commandWord = true;
            const auto named = std::find_if(commands_.begin(), commands_.end(),
                                            [&](const Command& c) { return word == c.name; });
            if (named == commands_.end()) {
                // commandWord is set but command_ stays null, so later plain words match neither
                // branch below and are passed over, while options are still read for help or
                // version.
                fail("unknown command '" + std::string(word) + "'");
                continue;
            }
            // Points into the caller's table, not to a copy. The command's options go behind the
            // globals, which keep their indexes and the values already read for them.
            command_ = &*named;
            std::vector<Option> own = command_->options();
            options_.reserve(options_.size() + own.size());
            for (Option& option : own) {
                options_.push_back(std::move(option));
            }
            values_.resize(options_.size());
        } else if (command_) {
            // The first positional still open.
            size_t index = globals_;
            // A positional that takes one value is closed once it has it, while a repeated one
            // never closes and takes every later word, so positionals after it in the table are
            // not reached. With IN and OUT, neither repeated, the third word is unexpected.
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
    // Runs even after an error, when its answer is dropped because fail() keeps the first.
    fail(finish());
    return error_.empty() ? Request::Run : Request::Wrong;
}

// What can only be said once every word is read: the command, the environment, what is
// required and what is excluded.
std::string CommandLine::finish() {
    if (!command_) {
        return "a command is required";
    }
    // The environment is read before the two checks below, so a variable can satisfy a required
    // option and counts for exclusions as well. It passes through take() and so the same check as
    // a value on the line; a variable set to nothing counts as unset.
    for (size_t index = 0; index < options_.size(); ++index) {
        const Option& option = options_[index];
        const char* const text = option.environment ? std::getenv(option.environment) : nullptr;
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
    // Every option given is visited, so a pair is caught even if only one of the two lists the
    // other.
    for (const Option& option : options_) {
        if (!given(option.name)) {
            continue;
        }
        for (const std::string& other : option.excludes) {
            if (given(other)) {
                return option.name + " excludes " + other;
            }
        }
    }
    return {};
}

// Takes the full name, such as "--output", never the letter. A name that no loaded option has, for
// example one of another command, reads as not given.
bool CommandLine::given(std::string_view name) const {
    return !values(name).empty();
}

std::string CommandLine::value(std::string_view name, const std::string& fallback) const {
    const std::vector<std::string>& all = values(name);
    return all.empty() ? fallback : all.front();
}

const std::vector<std::string>& CommandLine::values(std::string_view name) const {
    // A lasting empty vector to refer to when no option has the name, since the result is returned
    // by reference. Otherwise the reference is into values_ and lives no longer than this object.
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
    return "usage: " +
           usageOf(*command_, std::span<const Option>(options_.begin() + globals_, options_.end()));
}

std::string CommandLine::help() const {
    const Option help = helpOption(command_ != nullptr);
    const Option version = versionOption();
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
    // The brackets are needed: summary is a plain C string, and only by joining "\n" to the
    // std::string from usage() first does the sum have a string to work on.
    text = command_->summary + ("\n" + usage()) + "\n";
    std::vector<Option> positionals, options;
    // Both halves keep the order of the table. The whole of own is still passed to rows() below,
    // so an exclusion between an argument and an option is shown on both.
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

// Built from the tables alone, with no need for parse(): it asks each command for its options
// itself and takes just the first globals_ entries of options_, so a command named earlier changes
// nothing.
std::string CommandLine::manual(std::string_view version, std::string_view exitStatus) const {
    const std::span<const Option> globals(options_.data(), globals_);
    std::string_view summary = summary_;
    const size_t colon = summary.find(": ");
    // The NAME section writes the program's name itself, so a summary like "name: what it does" is
    // cut to "what it does". One without ": " is used whole.
    if (colon != std::string_view::npos) {
        summary.remove_prefix(colon + 2);
    }
    std::string page = ".TH PCXTOOL 1 \"\" \"pcxtool " + std::string(version) +
                       "\" \"User Commands\"\n.nh\n.ad l\n.SH NAME\npcxtool \\- " + roff(summary) +
                       "\n.SH SYNOPSIS\n";
    std::string general = "pcxtool";
    for (const Option& option : globals) {
        general += " [" + option.name + (option.value.empty() ? "" : " " + option.value) + "]";
    }
    page += ".PP\n" + roff(general + " COMMAND ...") + "\n";
    for (const Command& command : commands_) {
        // The vector from options() is a temporary that lives to the end of this statement, long
        // enough for the span usageOf() reads.
        page += ".PP\n" + roff(usageOf(command, command.options())) + "\n";
    }
    page += ".SH DESCRIPTION\nEach command has options of its own, listed under COMMANDS; "
            "those under OPTIONS go before or after any command's name.\n.SH OPTIONS\n";
    entry(page, helpOption(false), {});
    entry(page, versionOption(), {});
    for (const Option& option : globals) {
        entry(page, option, globals);
    }
    page += ".SH COMMANDS\n";
    for (const Command& command : commands_) {
        const std::vector<Option> own = command.options();
        page += ".SS " + std::string(command.name) + "\n" + roff(command.summary) + "\n";
        page += ".PP\n" + roff(usageOf(command, own)) + "\n";
        for (const Option& option : own) {
            entry(page, option, own);
        }
        verbatim(page, command.footer);
    }
    return page + ".SH EXIT STATUS\n" + roff(exitStatus) + "\n";
}

std::optional<uint64_t> parseNumber(std::string_view text) {
    uint64_t number = 0;
    const char* const end = text.data() + text.size();
    // Signs, spaces and an empty text are refused here; leading zeros pass, so "007" is 7.
    // from_chars then reports overflow: 18446744073709551615 is accepted and one more gives
    // nullopt.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    return error == std::errc() && stop == end ? std::optional<uint64_t>(number) : std::nullopt;
}

// Both bounds are included. Text that is not a number, or overflows, gets the same message as one
// out of range: "0" against 1 to 10 gives "Value 0 not in range 1 to 10", before which take() puts
// the option's name.
std::string checkRange(const std::string& value, uint64_t least, uint64_t most) {
    const std::optional<uint64_t> number = parseNumber(value);
    if (number && *number >= least && *number <= most) {
        return {};
    }
    return "Value " + value + " not in range " + std::to_string(least) + " to " +
           std::to_string(most);
}

std::string checkChoice(const std::string& value, std::span<const std::string> choices) {
    // The match is exact, case included. A refusal lists the choices in their given order, as in
    // "x not in {a,b}".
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
