// pcxtool: inspect, convert and edit PCX and DCX files through libpcxfilter.so.
//
//   pcxtool [--filter PATH] [--jobs N] [--max-pixels N] COMMAND ...
//   pcxtool info FILE... [--json]
//   pcxtool check FILE...
//   pcxtool decode IN... -o OUT [--page PAGES] [--format TYPE] [--salvage] [--compression NAME]
//   pcxtool encode IN... -o OUT [--bits 1|4|8|24] [--dpi N|XxY] [--append|--insert N|--replace N]
//                              [--dither] [--background COLOUR] [--in-place]
//   pcxtool delete FILE PAGES [--in-place]
//   pcxtool compact FILE...
//   pcxtool split IN -o PATTERN [--page PAGES] [--format TYPE] [--salvage] [--compression NAME]
//
// Every help, usage line and the manual page pcxtool(1) are made from the tables below.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/filter.h"
#include "host/formats/formats.h"
#include "host/pcxtool/cmdline.h"
#include "host/pcxtool/commands.h"
#include "host/pcxtool/encode.h"
#include "host/pcxtool/jobs.h"
#include "host/pcxtool/outputs.h"
#include "host/pcxtool/pages.h"
#include "host/pcxtool/streams.h"

namespace {

using pcxtool::CommandLine;
using pcxtool::Option;

// Returned by main alone, for a command line that does not parse or whose options disagree. A
// filter library that will not open gives 1 instead, since then the command line itself was right.
constexpr int EXIT_USAGE = 2;
// The type decode writes into a folder when --format names none.
const std::string FOLDER_TYPE = "png";
// Only the manual page takes this text. Its numbers are written by hand, so the 2 has to follow
// EXIT_USAGE if that changes.
const char* const EXIT_STATUS =
    "0 done, 1 a file failed (the others were still processed), 2 bad usage.";
// The one argument that prints the manual page: the build writes pcxtool(1) with it.
constexpr std::string_view MANUAL_PAGE = "--manual-page";

const char* const USAGE =
    "usage: pcxtool [--filter PATH] [--jobs N] [--max-pixels N] COMMAND ...\n"
    "  commands: info, check, decode, encode, delete, compact, split; 'pcxtool COMMAND --help' "
    "for each";

// The checks of single values.

std::string checkPages(const std::string& text) {
    // Like the other checks here, this answers with an empty string for a good value and with the
    // complaint for a bad one. The commands later dereference parsePages of the same text without
    // testing it, so they depend on this check having run.
    return pcxtool::parsePages(text) ? std::string()
                                     : "pages from 1 to " + std::to_string(pcxhost::MAX_PAGES) +
                                           ": " + pcxtool::PAGES_FORM;
}

// "300" or "200x100": horizontal and vertical dots per inch.
std::optional<std::pair<int32_t, int32_t>> parseDpi(const std::string& text) {
    // The first x or X splits the text: "200x100" gives x = 3, so across reads "200" and down
    // reads "100". Without one, x is npos.
    const size_t x = text.find_first_of("xX");
    // Gives 0 both for text that is no number and for a value above MAX_DPI, so the caller has one
    // thing to test. The comparison is made in 64 bits before the cast, or a huge number could
    // wrap into the accepted range.
    const auto number = [](const std::string& digits) -> int32_t {
        const std::optional<uint64_t> value = pcxtool::parseNumber(digits);
        return value && *value <= uint64_t{pcxhost::MAX_DPI} ? static_cast<int32_t>(*value) : 0;
    };
    // With x at npos, substr takes the whole text, so "300" sets across to 300 and down copies it.
    const int32_t across = number(text.substr(0, x));
    // A text that ends in the x, such as "200x", is still in bounds here: substr at exactly the
    // length gives an empty string, which goes to number like any other.
    const int32_t down = x == std::string::npos ? across : number(text.substr(x + 1));
    // A typed 0 is refused here together with the values number turned into 0; one bad half
    // refuses the whole resolution.
    if (across == 0 || down == 0) {
        return std::nullopt;
    }
    return std::make_pair(across, down);
}

// Uses the parser that runEncode uses, which then takes the pair out of parseDpi without a test.
// The two must go on accepting the same texts.
std::string checkDpi(const std::string& text) {
    return parseDpi(text) ? std::string()
                          : "a resolution N or XxY, each 1 to " + std::to_string(pcxhost::MAX_DPI);
}

// Each choice has to stay a plain decimal number: runEncode turns the accepted text into
// options.bits with number(), which gives 0 for a text parseNumber does not take, the same as for
// no --bits at all.
std::string checkBits(const std::string& text) {
    static const std::string choices[] = {"1", "4", "8", "24"};
    return pcxtool::checkChoice(text, choices);
}

// The list comes from outputChoices(), as do the braces in the help of --format, so the help and
// the check cannot drift apart.
std::string checkFormat(const std::string& text) {
    return pcxtool::checkChoice(text, pcxhost::outputChoices());
}

std::string checkColour(const std::string& text) {
    return pcxhost::parseColour(text) ? std::string() : pcxhost::notAColour(text);
}

// Takes 0 as well as any other number, since 0 stands for no limit; main falls back to
// DEFAULT_MAX_PIXELS only when there is no number to parse.
std::string checkPixels(const std::string& text) {
    return pcxtool::parseNumber(text)
               ? std::string()
               : "not a number of pixels: " + text + "; give digits (0: no limit)";
}

// The options, by command.

// here: whether --jobs's help names the cores of this machine (the manual page names none).
std::vector<Option> globalOptions(bool here) {
    // Empty for the manual page, whose text would otherwise change with the machine that builds
    // it.
    const std::string cores =
        here ? ", " + std::to_string(pcxtool::availableCores()) + " here" : "";
    // Designated initialisers must come in the order in which Option declares its members, and a
    // member left out keeps its default. The range check on --jobs is also what lets jobs() cast
    // the number to int.
    return {
        {.name = "--filter",
         .value = "PATH",
         .help = "the filter library (default: $PCXTOOL_FILTER, else ../lib/libpcxfilter.so "
                 "beside pcxtool)"},
        {.name = "--jobs",
         .letter = 'j',
         .value = "N",
         .help =
             "files or pages converted side by side (default: the cores available" + cores + ")",
         .check = pcxtool::inRange<1, 256>},
        {.name = "--max-pixels",
         .value = "N",
         .help = "refuse pages and images of more pixels than this, before anything is written "
                 "(default " +
                 std::to_string(pcxhost::DEFAULT_MAX_PIXELS) + "; 0: no limit)",
         .check = checkPixels,
         .environment = "PCXTOOL_MAX_PIXELS"},
    };
}

Option files(const char* name, std::string help) {
    return {.name = name, .help = std::move(help), .required = true, .repeated = true};
}

// Shared by decode, encode and split. The value given here is only the placeholder shown in the
// help; the code looks the option up as "--output".
Option output(const char* value, std::string help) {
    return {.name = "--output",
            .letter = 'o',
            .value = value,
            .help = std::move(help),
            .required = true};
}

// byDefault is only words for the help. The default that takes effect is set where the option is
// read, in decodePages for decode and in runSplit for split, so a change there needs the matching
// text here.
Option pageOption(const char* byDefault) {
    return {.name = "--page",
            .value = "PAGES",
            .help = std::string("pages: ") + pcxtool::PAGES_FORM + " (default " + byDefault + ")",
            .check = checkPages};
}

// What decode and split share after --page.
void addPageOutputs(std::vector<Option>& options) {
    // Built as "{" before the first choice and "," before each later one, so choices a and b give
    // "{a,b"; the closing brace is added where the option takes the text as its value.
    std::string choices;
    for (const std::string& choice : pcxhost::outputChoices()) {
        choices += (choices.empty() ? "{" : ",") + choice;
    }
    // Room for the three options pushed below, so the vector grows at most once.
    options.reserve(options.size() + 3);
    options.push_back(
        {.name = "--format",
         .value = choices + "}",
         .help = "the output type whatever the name says: " + pcxhost::outputExtensions() +
                 " (pnm: PBM, PGM or PPM, whichever holds the page exactly)",
         .check = checkFormat});
    options.push_back({.name = "--salvage",
                       .help = "write a damaged page (data that ends early, lines shorter than "
                               "the page) anyway, zero where it gives nothing, with a warning"});
    // Has no check of its own, because which names are right depends on the output type.
    // compressionAgrees decides that once the output and --format are both known.
    options.push_back({.name = "--compression",
                       .value = "TEXT",
                       .help = "TIFF: g4 (default) or g3 for black-and-white pages, lzw, deflate "
                               "(default for the others) or none"});
}

std::vector<Option> infoOptions() {
    return {files("FILE", "PCX or DCX files, - for stdin"),
            {.name = "--json",
             .help = "print JSON instead of one line per page (imageSize: bytes of the decoded "
                     "page, rows padded to 4 bytes, not bytes in the file)"}};
}

std::vector<Option> checkOptions() {
    return {files("FILE", "PCX or DCX files")};
}

std::vector<Option> decodeOptions() {
    std::vector<Option> options{
        files("IN", "PCX or DCX files, - for stdin"),
        output("OUT", "output: " + pcxhost::outputExtensions() +
                          ", or - for PNM on stdout (P4 black and white, P5 grey, P6 colour); %d "
                          "is the page number, %s the input's name without extension (.tif and "
                          ".pdf take every page into one file); a folder, for several inputs, "
                          "takes a file named after each: %s." +
                          FOLDER_TYPE + " unless --format says otherwise"),
        pageOption("1; all for .tif, .tiff and .pdf")};
    addPageOutputs(options);
    return options;
}

std::vector<Option> encodeOptions() {
    // Of the three edits each pair is named once in excludes: --append lists the other two,
    // --insert lists --replace, and --replace lists none. A fourth edit would have to be set
    // against all three, and be added to the mode chosen in runEncode and to edit in encodeAgrees.
    return {
        files("IN", "PNG, PNM or TIFF images, in order: one page each, every page of a TIFF or "
                    "of a PNM stream; PCX and DCX files, whose pages go in as stored; - for stdin"),
        output("OUT",
               "the PCX or DCX file, named .pcx (one page) or .dcx (always DCX), or - for stdout"),
        {.name = "--bits",
         .value = "{1,4,8,24}",
         .help = "1, 4, 8 or 24 (default: a TIFF's own depth; else 1 black and white, 8 palette "
                 "or grey, 24 colour)",
         .check = checkBits},
        {.name = "--dpi",
         .value = "N|XxY",
         .help = "resolution, N or XxY as 200x100 for a fax in standard mode (default: the "
                 "source's, else 72)",
         .check = checkDpi},
        {.name = "--append",
         .help = "add the pages at the end of OUT",
         .excludes = {"--insert", "--replace"}},
        {.name = "--insert",
         .value = "N",
         .help = "insert the pages in front of page N of OUT",
         .check = pcxtool::inRange<1, pcxhost::MAX_PAGES>,
         .excludes = {"--replace"}},
        {.name = "--replace",
         .value = "N",
         .help = "replace page N of OUT, removing the old page's bytes",
         .check = pcxtool::inRange<1, pcxhost::MAX_PAGES>},
        {.name = "--in-place",
         .help = "with --replace: the fast edit, which only appends the new page and leaves the "
                 "old page's bytes in the file, unlisted but recoverable"},
        {.name = "--dither",
         .help = "Floyd-Steinberg dithering for 1 bit, and in colour reduction"},
        {.name = "--background",
         .value = "COLOUR",
         .help = "flatten transparency over this colour: a name such as white, #rgb, #rrggbb or "
                 "r,g,b",
         .check = checkColour},
    };
}

std::vector<Option> deleteOptions() {
    return {{.name = "FILE", .help = "DCX file", .required = true},
            {.name = "PAGES",
             .help = std::string("the pages: ") + pcxtool::PAGES_FORM,
             .required = true,
             .check = checkPages},
            {.name = "--in-place",
             .help = "the fast edit: only the page table changes, and the page's bytes stay in "
                     "the file, unlisted but recoverable (by default the file is rewritten "
                     "without them)"}};
}

// The argument must keep the name FILE, as in deleteOptions: compact shares deleteAgrees, which
// looks for a standard stream among the values of FILE.
std::vector<Option> compactOptions() {
    return {files("FILE", "DCX files")};
}

std::vector<Option> splitOptions() {
    // IN is required and not repeated, unlike decode's, so runSplit can take the front of its list
    // without looking at the size.
    std::vector<Option> options{
        {.name = "IN", .help = "DCX (or PCX) file, - for stdin", .required = true},
        output("PATTERN", "pattern with %d for the page number; .pcx gives PCX pages, " +
                              pcxhost::outputNames() + " images"),
        pageOption("all")};
    addPageOutputs(options);
    return options;
}

// What the options say together.

// --compression against what the output takes.
std::string compressionAgrees(const CommandLine& line, const pcxhost::Output& format) {
    // An empty value stands for no --compression given and passes for every format, even one that
    // has no compressions.
    const std::string compression = line.value("--compression");
    const auto& names = format.compressions;
    if (compression.empty() || std::find(names.begin(), names.end(), compression) != names.end()) {
        return {};
    }
    std::string list;
    for (const std::string_view name : names) {
        list.append(list.empty() ? "" : ", ").append(name);
    }
    // A format with an empty list gets a message of its own, made from its extension: for png it
    // would read "--compression: .png output takes no compression". Otherwise the names are listed
    // for the user to choose from.
    return "--compression: " +
           (names.empty() ? "." + std::string(format.extension) + " output takes no compression"
                          : "one of " + list);
}

const pcxhost::Output& outputFormat(const CommandLine& line, const std::string& output) {
    return pcxhost::outputFormat(output, line.value("--format"));
}

// An output that names a folder: "out/", ".", "..", "a/.", or a folder that exists.
bool namesFolder(const std::string& output) {
    // Takes the part after the last slash: "out/" leaves an empty string, "a/.." leaves "..", and
    // "scan" without a slash is taken whole.
    const size_t slash = output.rfind('/');
    const std::string last = output.substr(slash == std::string::npos ? 0 : slash + 1);
    struct stat info {};
    // The tests on the name come before stat, so "new/" counts as a folder even when nothing of
    // that name exists. "-" is ruled out first, as it means standard output. stat follows links,
    // so a link to a folder counts too.
    return output != "-" && (last.empty() || last == "." || last == ".." ||
                             (stat(output.c_str(), &info) == 0 && S_ISDIR(info.st_mode)));
}

// One file of every selected page unless the pages are chosen.
std::string decodePages(const CommandLine& line, const std::string& output) {
    // Standard output is never taken as one file for all pages, so "-" falls to page 1 unless
    // --page says otherwise.
    const bool whole = output != "-" && outputFormat(line, output).multiPage;
    return line.value("--page", whole ? "all" : "1");
}

bool manyPages(const CommandLine& line, const std::string& output) {
    // Dereferenced without a test: a given --page has passed checkPages, and the defaults are the
    // fixed words "all" and "1".
    return pcxtool::parsePages(decodePages(line, output))->several;
}

// decode's output pattern: a folder given for several inputs stands for a file in it named
// after each input (and its page, for several pages), of --format's type or FOLDER_TYPE.
std::string decodeOutput(const CommandLine& line) {
    const std::string output = line.value("--output");
    // A folder with a single input comes back unchanged; decodeAgrees has refused that case before
    // runDecode can use it.
    if (!namesFolder(output) || line.values("IN").size() < 2) {
        return output;
    }
    // The result is read as a pattern, so each % of the folder's own name is doubled to stand for
    // itself: "50%" becomes "50%%".
    std::string folder;
    for (const char c : output) {
        folder += c == '%' ? "%%" : std::string(1, c);
    }
    folder += folder.back() == '/' ? "" : "/";
    const std::string type = line.value("--format", FOLDER_TYPE);
    // A trial name, needed because the format and the default pages are worked out from an output
    // name and the folder has none. For the folder "out" and type png it is "out/%s.png".
    const std::string each = folder + "%s." + type;
    // The page number is added only when each page gets its own file and several pages are chosen.
    // Two inputs into "out" give "out/%s.png" by default, "out/%s-%d.png" with --page all, and
    // "out/%s.pdf" with --format pdf, whose file holds all the pages.
    const bool pageEach = !outputFormat(line, each).multiPage && manyPages(line, each);
    return folder + "%s" + (pageEach ? "-%d" : "") + "." + type;
}

std::string decodeAgrees(const CommandLine& line) {
    const std::string given = line.value("--output");
    const bool several = line.values("IN").size() > 1;
    // Tested on the output as typed, since decodeOutput turns a folder into a pattern only for two
    // inputs or more.
    if (namesFolder(given) && !several) {
        return "--output: " + given + " is a folder: one input needs a file name (a folder " +
               "takes several inputs, each named after its input)";
    }
    // From here on the expanded pattern is checked, the same one runDecode works out again for the
    // work, so what is checked is what gets used.
    const std::string output = decodeOutput(line);
    if (output == "-") {
        return compressionAgrees(line, outputFormat(line, output));
    }
    // A pattern that yields no fields passes this test and is left to patternProblem below, which
    // words the complaint.
    const std::optional<pcxtool::PatternFields> fields = pcxtool::patternFields(output);
    if (outputFormat(line, output).multiPage && fields && fields->pages > 0) {
        return "--output: the output name takes every page of a file into one file: no %d "
               "(%s names one such file for each input)";
    }
    // %d is needed when several pages each get a file, and %s when several inputs do; without them
    // the files would share one name. Two inputs with --page all into PNG need both. A format that
    // holds many pages needs neither here.
    const pcxtool::PatternNeeds needs{.page = !outputFormat(line, output).multiPage &&
                                              manyPages(line, output),
                                      .name = !outputFormat(line, output).multiPage && several};
    if (const std::string problem = pcxtool::patternProblem(output, needs); !problem.empty()) {
        return "--output: the output name " + problem;
    }
    return compressionAgrees(line, outputFormat(line, output));
}

std::string splitAgrees(const CommandLine& line) {
    const std::string output = line.value("--output");
    // %d is asked for whatever --page selects, even a single page.
    if (const std::string problem = pcxtool::patternProblem(output, {.page = true});
        !problem.empty()) {
        return "--output: the pattern " + problem;
    }
    // With no dot in the name, rfind gives npos and adding 1 wraps it to 0, so the whole name is
    // compared and does not pass for an extension unless it is just "pcx" or "PCX".
    const std::string extension = output.substr(output.rfind('.') + 1);
    // Either an explicit --format or another extension means image output, which may take a
    // compression. What is left is PCX pages, for which any --compression is refused.
    if (line.given("--format") || (extension != "pcx" && extension != "PCX")) {
        return compressionAgrees(line, outputFormat(line, output));
    }
    return line.given("--compression") ? "--compression: PCX pages take no compression"
                                       : std::string();
}

// An edit rewrites a file it has read: a stream cannot be both. (A named FIFO or device is
// refused by the edit's lock, as not a regular file.)
std::string seekable(const std::vector<std::string>& edited) {
    return std::find(edited.begin(), edited.end(), "-") == edited.end()
               ? std::string()
               : "- (a standard stream): editing a DCX file needs a seekable file (name a file)";
}

std::string encodeAgrees(const CommandLine& line) {
    // Counts the inputs as named on the command line. How many pages one input holds is not known
    // until it is read, so a TIFF of several pages passes here.
    if (line.given("--replace") && line.values("IN").size() > 1) {
        return "--replace: replaces a page with exactly one image";
    }
    const std::string output = line.value("--output");
    const std::vector<std::string> inputs = line.values("IN");
    const bool edit = line.given("--append") || line.given("--insert") || line.given("--replace");
    // Filled inside the try and thrown after it: a throw inside would be swallowed by the empty
    // catch, which is there to let an output that is also an input go on to the command. In that
    // case this stays empty.
    std::string misnamed;
    try {
        // An output that is one of the inputs is refused as that, when the command runs.
        pcxtool::refuseInputAsOutput(inputs, output);
        misnamed = pcxtool::misnamedEncodeTarget(output);
    } catch (const pcxhost::Failure&) {
    }
    if (!misnamed.empty()) {
        // Thrown, not returned, so that main prints the failure's own message without putting
        // "pcxtool: " in front; the status is 2 either way.
        throw pcxhost::refused(output, misnamed);
    }
    // An edit is left out, since its target is a file that already has pages. Here too inputs are
    // counted, not the pages in them.
    if (!edit && inputs.size() > 1 && pcxhost::endsWithPcx(output)) {
        throw pcxtool::severalPagesIntoPcx(output, inputs.size());
    }
    // Only an edit reads its output back, so a fresh encode may still go to "-".
    return edit ? seekable(line.values("--output")) : std::string();
}

std::string deleteAgrees(const CommandLine& line) {
    return seekable(line.values("FILE"));
}

// The commands' work.

int jobs(const CommandLine& line) {
    const std::optional<uint64_t> given = pcxtool::parseNumber(line.value("--jobs"));
    return given ? static_cast<int>(*given) : 0; // forEach takes 0 for the cores available
}

int32_t number(const CommandLine& line, std::string_view name) {
    // 0 stands for an option not given. The cast loses nothing for the options read this way:
    // --bits is one of four small numbers, and --insert and --replace end at MAX_PAGES.
    return static_cast<int32_t>(pcxtool::parseNumber(line.value(name, "0")).value_or(0));
}

// Streamed inputs are read once into scratch files, removed when the work returns.
template <typename Work> int spooled(std::vector<std::string>& names, Work work) {
    // Declared here so that it outlives the call of work() below: the scratch files must be there
    // until the command has finished with them. take works on the caller's own list, and the
    // callers' lambdas capture that list by reference, so they see the names as take leaves them.
    pcxtool::SpooledInputs spool;
    try {
        spool.take(names);
    } catch (const pcxhost::Failure& failure) {
        pcxtool::report(failure);
        // The work does not start when one input cannot be taken, so no output is touched.
        return 1;
    }
    return work();
}

int runInfo(const CommandLine& line) {
    std::vector<std::string> files = line.values("FILE");
    return spooled(files,
                   [&] { return pcxtool::runInfo(files, line.given("--json"), jobs(line)); });
}

int runCheck(const CommandLine& line) {
    std::vector<std::string> files = line.values("FILE");
    return spooled(files, [&] { return pcxtool::runCheck(files, jobs(line)); });
}

int runDecode(const CommandLine& line) {
    std::vector<std::string> inputs = line.values("IN");
    const std::string output = decodeOutput(line);
    return spooled(inputs, [&] {
        // The last argument says whether --page was typed, which the page list alone no longer
        // shows once decodePages has filled in a default.
        return pcxtool::runDecode(inputs, output, *pcxtool::parsePages(decodePages(line, output)),
                                  line.value("--format"), {line.value("--compression")}, jobs(line),
                                  line.given("--salvage"), line.given("--page"));
    });
}

int runEncode(const CommandLine& line) {
    using Mode = pcxtool::EncodeOptions::Mode;
    pcxtool::EncodeOptions options;
    options.bits = number(line, "--bits");
    if (line.given("--dpi")) {
        std::tie(options.xDpi, options.yDpi) = *parseDpi(line.value("--dpi"));
    }
    options.dither = line.given("--dither");
    if (line.given("--background")) {
        options.background = pcxhost::parseColour(line.value("--background"));
    }
    // The order of the tests matters only if two edits were given together, which the excludes of
    // encodeOptions rule out.
    options.mode = line.given("--append")    ? Mode::Append
                   : line.given("--insert")  ? Mode::Insert
                   : line.given("--replace") ? Mode::Replace
                                             : Mode::Fresh;
    // For Append and Fresh neither option is given, so this reads the missing --replace and yields
    // 0.
    options.page = number(line, line.given("--insert") ? "--insert" : "--replace");
    options.inPlace = line.given("--in-place");
    std::vector<std::string> inputs = line.values("IN");
    return spooled(inputs, [&] {
        return pcxtool::runEncode(inputs, line.value("--output"), options, jobs(line));
    });
}

int runDelete(const CommandLine& line) {
    return pcxtool::runDelete(line.value("FILE"), *pcxtool::parsePages(line.value("PAGES")),
                              line.given("--in-place"));
}

int runCompact(const CommandLine& line) {
    return pcxtool::runCompact(line.values("FILE"));
}

int runSplit(const CommandLine& line) {
    // A list of one, because spooled works on a list; front() below is read after spooling, so it
    // is the name as take left it.
    std::vector<std::string> input = line.values("IN");
    return spooled(input, [&] {
        return pcxtool::runSplit(input.front(), line.value("--output"),
                                 *pcxtool::parsePages(line.value("--page", "all")),
                                 line.value("--format"), {line.value("--compression")}, jobs(line),
                                 line.given("--salvage"));
    });
}

// Each entry ends with the function that makes its options, the check of the options together, and
// the work. The check may be nullptr, as for info and check, and main tests for that before
// calling it; run is called without a test, so every entry needs one.
const pcxtool::Command COMMANDS[] = {
    {"info", "describe every page of PCX and DCX files", "example: pcxtool info scan.dcx --json",
     infoOptions, nullptr, runInfo},
    {"check", "decode every page of PCX and DCX files, writing nothing; report damaged pages",
     "silent, exit 0, when every page decodes whole\nexample: pcxtool --jobs 4 check *.dcx",
     checkOptions, nullptr, runCheck},
    {"decode", "decode pages to PNG, PNM, or one multi-page TIFF or PDF",
     "example: pcxtool decode scan.dcx --page all -o page-%d.png\n"
     "         pcxtool decode scan.dcx -o scan.pdf",
     decodeOptions, decodeAgrees, runDecode},
    {"encode", "make PCX or DCX from PNG, PNM or TIFF images and PCX or DCX pages",
     "example: pcxtool encode card.png --bits 4 -o card.pcx", encodeOptions, encodeAgrees,
     runEncode},
    {"delete", "delete a page of a DCX file", "example: pcxtool delete scan.dcx 2,5-last",
     deleteOptions, deleteAgrees, runDelete},
    {"compact", "rewrite DCX files without the bytes of deleted or replaced pages",
     "example: pcxtool compact archive/*.dcx", compactOptions, deleteAgrees, runCompact},
    {"split", "write every page to a file of its own",
     "example: pcxtool split scan.dcx -o scan-%02d.pcx", splitOptions, splitAgrees, runSplit},
};

void print(std::FILE* out, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
}

} // namespace

int main(int argc, char** argv) {
    const char* const summary = "pcxtool: inspect, convert and edit PCX and DCX files";
    // Handled before the parser and only as the sole argument, so it stays out of the help. It
    // needs no filter library, which lets a build run it.
    if (argc == 2 && argv[1] == MANUAL_PAGE) {
        print(stdout, CommandLine(summary, USAGE, globalOptions(false), COMMANDS)
                          .manual(PCXTOOL_VERSION, EXIT_STATUS));
        return 0;
    }
    CommandLine line(summary, USAGE, globalOptions(true), COMMANDS);
    // Gathers the complaint from the parser, from the command's agree or from a failure thrown by
    // either; while it stays empty the command may run.
    std::string why;
    try {
        // Help and version return from inside the switch, before the filter is opened, so both
        // work where the library is absent.
        switch (line.parse(argc, argv)) {
        case CommandLine::Request::Help:
            print(stdout, line.help());
            return 0;
        case CommandLine::Request::Version:
            std::fputs("pcxtool " PCXTOOL_VERSION "\n", stdout);
            return 0;
        case CommandLine::Request::Wrong:
            why = "pcxtool: " + line.error();
            break;
        case CommandLine::Request::Run:
            if (line.command()->agree) {
                why = line.command()->agree(line);
                // The prefix goes on only a real complaint: put on an empty one, it would make why
                // non-empty and refuse a good command line.
                why = why.empty() ? why : "pcxtool: " + why;
            }
            break;
        }
    } catch (const pcxhost::Failure& failure) {
        why = failure.message();
    }
    if (!why.empty()) {
        print(stderr, why + "\n" + line.usage() + "\n");
        return EXIT_USAGE;
    }

    pcxhost::setFormatNamer(pcxhost::recognisedFormat);
    // Set before the command runs, so the limit is in force for its first page. A given 0 is
    // passed on as 0; the default takes over only when there is no number.
    pcxhost::setPixelLimit(
        {pcxtool::parseNumber(line.value("--max-pixels")).value_or(pcxhost::DEFAULT_MAX_PIXELS),
         "--max-pixels N"});
    try {
        pcxhost::openFilter(pcxhost::filterPath(line.value("--filter")));
    } catch (const pcxhost::Failure& failure) {
        print(stderr, failure.message() + "\n");
        return 1;
    }
    // Reached only for a Run request with nothing to complain of, so command() is set. What the
    // command returns is the exit status.
    return line.command()->run(line);
}
