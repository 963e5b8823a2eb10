// pcxtool's command line, read against tables: the global options, then the options and
// positionals of the one command named. Help and usage lines are made from the same tables.
//
//   pcxtool [GLOBAL...] COMMAND [OPTION | GLOBAL | POSITIONAL]...
//
// Options: --name VALUE, --name=VALUE, -n VALUE, -nVALUE, flags as --name; -h or --help and
// --version anywhere; everything after -- is positional. Global options go before or after
// the command. A single value given twice is an error; a flag given twice is the flag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pcxtool {

class CommandLine;

// What is wrong with a value, or empty when it is good.
using ValueCheck = std::string (*)(const std::string& value);

struct Option {
    std::string name{};  // "--output", or a positional's "IN" (any name without a leading -)
    char letter = 0;     // the short form: 'o' for -o
    std::string value{}; // the value's name in usage and help ("OUT"); empty for a flag
    std::string help{};
    bool required = false;
    bool repeated = false; // a positional that takes every word left
    ValueCheck check = nullptr;
    std::vector<std::string> excludes{}; // options that may not be given with this one
    const char* environment = nullptr;   // read when the option is not given
    bool positional() const { return !name.starts_with('-'); }
    bool flag() const { return !positional() && value.empty(); }
};

struct Command {
    const char* name;
    const char* summary;
    const char* footer;               // examples, after the help
    std::vector<Option> (*options)(); // built only for the command named
    // What the options say together: empty when they agree, else "--name: what is wrong".
    // May throw pcxhost::Failure, which is a usage error too.
    std::string (*agree)(const CommandLine& line);
    // The exit status of the work: 0 done, 1 a file failed.
    int (*run)(const CommandLine& line);
};

class CommandLine {
  public:
    enum class Request { Run, Help, Version, Wrong };

    // summary and usage describe the program: its help opens with them, and usage() is the
    // general usage until a command is named.
    CommandLine(const char* summary, const char* usage, std::vector<Option> globals,
                std::span<const Command> commands);

    // Reads argv. Help and version win over any error; Wrong leaves why in error().
    Request parse(int argc, const char* const* argv);
    const std::string& error() const { return error_; }

    // The command named, or nullptr.
    const Command* command() const { return command_; }

    // Whether an option or positional was given (on the line, or by its environment variable).
    bool given(std::string_view name) const;
    // Its value, or fallback when not given.
    std::string value(std::string_view name, const std::string& fallback = {}) const;
    // Every value of a repeated positional (or the one value of any other option).
    const std::vector<std::string>& values(std::string_view name) const;

    // "usage: pcxtool decode IN... -o OUT [--page PAGES] ...", or the general usage.
    std::string usage() const;
    // The command's help (the general help without one), wrapped at 100 columns.
    std::string help() const;
    // The manual page pcxtool(1) in roff, from the same tables and words as every help: the
    // general options, then each command with its usage, arguments, options and examples.
    std::string manual(std::string_view version, std::string_view exitStatus) const;

  private:
    const char* summary_;
    const char* usage_;
    std::span<const Command> commands_;
    const Command* command_ = nullptr;
    size_t globals_; // options_ starts with the globals, then the command's options
    std::vector<Option> options_;
    std::vector<std::vector<std::string>> values_; // by option; a flag holds one "" a time
    std::string error_;

    const Option* find(std::string_view name, size_t& index) const;
    std::string take(size_t index, std::string value, std::string_view from);
    std::string finish();
};

// Decimal digits alone, as an unsigned 64-bit number; nullopt for anything else.
std::optional<uint64_t> parseNumber(std::string_view text);

// The checks of numbers and choices, worded as every option words them.
std::string checkRange(const std::string& value, uint64_t least, uint64_t most);
template <uint64_t LEAST, uint64_t MOST> std::string inRange(const std::string& value) {
    return checkRange(value, LEAST, MOST);
}
std::string checkChoice(const std::string& value, std::span<const std::string> choices);

} // namespace pcxtool
