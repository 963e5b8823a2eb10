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
// Exit status: 0 done, 1 a file failed (the others were still processed), 2 bad usage.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <tuple>
#include <utility>

#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/filter.h"
#include "host/formats/formats.h"
#include "host/pcxtool/commands.h"
#include "host/pcxtool/jobs.h"
#include "host/pcxtool/names.h"
#include "host/pcxtool/output.h"
#include "host/pcxtool/pages.h"
#include "host/pcxtool/streams.h"

namespace {

constexpr int EXIT_USAGE = 2;

const char* const USAGE =
    "usage: pcxtool [--filter PATH] [--jobs N] [--max-pixels N] COMMAND ...\n"
    "  commands: info, check, decode, encode, delete, compact, split; 'pcxtool COMMAND --help' "
    "for each";

const CLI::Validator PAGES_CHECK(
    [](std::string& text) {
        return pcxtool::parsePages(text) ? std::string()
                                         : "pages from 1 to " + std::to_string(pcxhost::MAX_PAGES) +
                                               ": " + pcxtool::PAGES_FORM;
    },
    "PAGES");

pcxtool::PageSelection pages(const std::string& text) {
    return *pcxtool::parsePages(text);
}

// "300" or "200x100": horizontal and vertical dots per inch.
std::optional<std::pair<int32_t, int32_t>> parseDpi(const std::string& text) {
    const size_t x = text.find_first_of("xX");
    const auto number = [](const std::string& digits) -> int32_t {
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return 0;
        }
        const int32_t value = std::stoi(digits);
        return value <= 32767 ? value : 0;
    };
    const int32_t across = number(text.substr(0, x));
    const int32_t down = x == std::string::npos ? across : number(text.substr(x + 1));
    if (across == 0 || down == 0) {
        return std::nullopt;
    }
    return std::make_pair(across, down);
}

// --format: any output type by its extension's name.
CLI::Option* addFormat(CLI::App* command, std::string& format) {
    return command
        ->add_option("--format", format,
                     "the output type whatever the name says: " + pcxhost::outputExtensions() +
                         " (pnm: PBM, PGM or PPM, whichever holds the page exactly)")
        ->check(CLI::IsMember(pcxhost::outputChoices()));
}

// "usage: pcxtool decode IN... -o OUT [--page N|all]", from the command's own options.
std::string usageLine(const CLI::App& command) {
    std::string line = "usage: pcxtool " + command.get_name();
    for (const CLI::Option* option : command.get_options()) {
        if (option == command.get_help_ptr()) {
            continue;
        }
        // The check's short description where it names the values ("N|all"), else the type.
        const std::string type = option->get_type_name();
        const std::string named = type.substr(type.rfind(':') + 1);
        const std::string plain = type.substr(0, type.find(':'));
        const std::string value = named.find(' ') == std::string::npos ? named
                                  : plain == "INT"                     ? std::string("N")
                                                                       : plain;
        std::string word;
        if (!option->nonpositional()) {
            word = value.find('|') != std::string::npos ? value : option->get_name();
            word += option->get_items_expected_max() > 1 ? "..." : "";
        } else {
            word = option->get_snames().empty() ? "--" + option->get_lnames().front()
                                                : "-" + option->get_snames().front();
            if (!value.empty()) {
                word += " " + value;
            }
        }
        line +=
            " " + (option->get_required() || !option->nonpositional() ? word : "[" + word + "]");
    }
    return line;
}

// The usage line of the command given, or the general one.
std::string usage(const CLI::App& app) {
    const auto commands = app.get_subcommands();
    return commands.empty() ? std::string(USAGE) : usageLine(*commands.front());
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"pcxtool: inspect, convert and edit PCX and DCX files", "pcxtool"};
    app.set_version_flag("--version", "pcxtool " PCXTOOL_VERSION);
    app.require_subcommand(1, 1);
    app.fallthrough();
    std::string filterOption;
    int jobs = pcxtool::availableCores();
    app.add_option("--filter", filterOption,
                   "the filter library (default: $PCXTOOL_FILTER, else ../lib/libpcxfilter.so "
                   "beside pcxtool)");
    app.add_option("-j,--jobs", jobs,
                   "files or pages converted side by side (default: the cores available, " +
                       std::to_string(jobs) + " here)")
        ->check(CLI::Range(1, 256));
    uint64_t maxPixels = pcxtool::DEFAULT_MAX_PIXELS;
    app.add_option("--max-pixels", maxPixels,
                   "refuse pages and images of more pixels than this, before anything is written "
                   "(default " +
                       std::to_string(pcxtool::DEFAULT_MAX_PIXELS) + "; 0: no limit)")
        ->envname("PCXTOOL_MAX_PIXELS");

    // Every command is listed, but only a command named on the command line gets its options:
    // building them all would take a good part of a small conversion's time.
    const auto named = [&](const char* command) {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], command) == 0) {
                return true;
            }
        }
        return false;
    };

    std::vector<std::string> files;
    bool json = false;
    CLI::App* info = app.add_subcommand("info", "describe every page of PCX and DCX files");
    if (named("info")) {
        info->add_option("FILE", files, "PCX or DCX files, - for stdin")->required();
        info->add_flag("--json", json,
                       "print JSON instead of one line per page (imageSize: bytes of the decoded "
                       "page, rows padded to 4 bytes, not bytes in the file)");
        info->footer("example: pcxtool info scan.dcx --json");
    }

    CLI::App* check = app.add_subcommand(
        "check", "decode every page of PCX and DCX files, writing nothing; report damaged pages");
    if (named("check")) {
        check->add_option("FILE", files, "PCX or DCX files")->required();
        check->footer("silent, exit 0, when every page decodes whole\n"
                      "example: pcxtool --jobs 4 check *.dcx");
    }

    bool salvage = false;
    const std::string salvageHelp =
        "write a damaged page (data that ends early, lines shorter than the page) anyway, "
        "zero where it gives nothing, with a warning";

    std::vector<std::string> inputs;
    std::string output;
    std::string page = "1";
    std::string format;
    pcxhost::SinkOptions sinkOptions;
    const auto compressionOption = [&](CLI::App* command) {
        return command->add_option("--compression", sinkOptions.compression,
                                   "TIFF: g4 (default) or g3 for black-and-white pages, lzw, "
                                   "deflate (default for the others) or none");
    };
    CLI::App* decode =
        app.add_subcommand("decode", "decode pages to PNG, PNM, or one multi-page TIFF or PDF");
    CLI::Option* pageOption = nullptr;
    if (named("decode")) {
        decode->add_option("IN", inputs, "PCX or DCX files, - for stdin")->required();
        decode
            ->add_option(
                "-o,--output", output,
                "output: " + pcxhost::outputExtensions() +
                    ", or - for PNM on stdout (P4 black and white, P5 grey, P6 colour); %d "
                    "is the page number, %s the input's name without extension (.tif and "
                    ".pdf take every page into one file)")
            ->required()
            ->type_name("OUT");
        pageOption = decode
                         ->add_option("--page", page,
                                      std::string("pages: ") + pcxtool::PAGES_FORM +
                                          " (default 1; all for .tif, .tiff and .pdf)")
                         ->check(PAGES_CHECK);
        addFormat(decode, format);
        decode->add_flag("--salvage", salvage, salvageHelp);
        compressionOption(decode);
        decode->footer("example: pcxtool decode scan.dcx --page all -o page-%d.png\n"
                       "         pcxtool decode scan.dcx -o scan.pdf");
    }

    pcxtool::EncodeOptions encodeOptions;
    bool append = false;
    int32_t insertAt = 0, replaceAt = 0;
    std::string background;
    std::string dpi;
    CLI::App* encode = app.add_subcommand(
        "encode", "make PCX or DCX from PNG, PNM or TIFF images and PCX or DCX pages");
    if (named("encode")) {
        encode
            ->add_option(
                "IN", inputs,
                "PNG, PNM or TIFF images, in order: one page each, every page of a TIFF or "
                "of a PNM stream; PCX and DCX files, whose pages go in as stored; - for "
                "stdin")
            ->required();
        encode
            ->add_option(
                "-o,--output", output,
                "the PCX or DCX file, named .pcx (one page) or .dcx (always DCX), or - for stdout")
            ->required()
            ->type_name("OUT");
        encode
            ->add_option(
                "--bits", encodeOptions.bits,
                "1, 4, 8 or 24 (default: a TIFF's own depth; else 1 black and white, 8 palette or "
                "grey, 24 colour)")
            ->check(CLI::IsMember({1, 4, 8, 24}));
        encode
            ->add_option("--dpi", dpi,
                         "resolution, N or XxY as 200x100 for a fax in standard mode (default: the "
                         "source's, else 72)")
            ->check(CLI::Validator(
                [](std::string& text) {
                    return parseDpi(text) ? std::string()
                                          : std::string("a resolution N or XxY, each 1 to 32767");
                },
                "N|XxY"));
        auto* appendOption =
            encode->add_flag("--append", append, "add the pages at the end of OUT");
        auto* insertOption =
            encode->add_option("--insert", insertAt, "insert the pages in front of page N of OUT")
                ->check(CLI::Range(1, pcxhost::MAX_PAGES));
        auto* replaceOption =
            encode
                ->add_option("--replace", replaceAt,
                             "replace page N of OUT, removing the old page's bytes")
                ->check(CLI::Range(1, pcxhost::MAX_PAGES));
        appendOption->excludes(insertOption)->excludes(replaceOption);
        encode->add_flag(
            "--in-place", encodeOptions.inPlace,
            "with --replace: the fast edit, which only appends the new page and leaves "
            "the old page's bytes in the file, unlisted but recoverable");
        insertOption->excludes(replaceOption);
        encode->add_flag("--dither", encodeOptions.dither,
                         "Floyd-Steinberg dithering for 1 bit, and in colour reduction");
        encode
            ->add_option("--background", background,
                         "flatten transparency over this colour: a name such as white, #rgb, "
                         "#rrggbb or r,g,b")
            ->check(CLI::Validator(
                [](std::string& text) {
                    return pcxhost::parseColour(text)
                               ? std::string()
                               : "not a colour: " + text + "; give " + pcxhost::colourForms();
                },
                "COLOUR"));
        encode->footer("example: pcxtool encode card.png --bits 4 -o card.pcx");
    }

    std::string deleteFile, deletePage;
    bool deleteInPlace = false;
    CLI::App* remove = app.add_subcommand("delete", "delete a page of a DCX file");
    if (named("delete")) {
        remove->add_option("FILE", deleteFile, "DCX file")->required();
        remove->add_option("PAGES", deletePage, std::string("the pages: ") + pcxtool::PAGES_FORM)
            ->required()
            ->check(PAGES_CHECK);
        remove->add_flag("--in-place", deleteInPlace,
                         "the fast edit: only the page table changes, and the page's bytes stay in "
                         "the file, unlisted but recoverable (by default the file is rewritten "
                         "without them)");
        remove->footer("example: pcxtool delete scan.dcx 2,5-last");
    }

    std::vector<std::string> compactFiles;
    CLI::App* compact = app.add_subcommand(
        "compact", "rewrite DCX files without the bytes of deleted or replaced pages");
    if (named("compact")) {
        compact->add_option("FILE", compactFiles, "DCX files")->required();
        compact->footer("example: pcxtool compact archive/*.dcx");
    }

    std::string splitInput;
    std::string splitPages = "all";
    CLI::App* split = app.add_subcommand("split", "write every page to a file of its own");
    if (named("split")) {
        split->add_option("IN", splitInput, "DCX (or PCX) file, - for stdin")->required();
        split
            ->add_option("-o,--output", output,
                         "pattern with %d for the page number; .pcx gives PCX pages, " +
                             pcxhost::outputNames() + " images")
            ->required()
            ->type_name("PATTERN");
        split
            ->add_option("--page", splitPages,
                         std::string("pages: ") + pcxtool::PAGES_FORM + " (default all)")
            ->check(PAGES_CHECK);
        addFormat(split, format);
        split->add_flag("--salvage", salvage, salvageHelp);
        compressionOption(split);
        split->footer("example: pcxtool split scan.dcx -o scan-%02d.pcx");
    }

    try {
        app.parse(argc, argv);
        const auto checkCompression = [&](const pcxhost::Output& format) {
            const auto& names = format.compressions;
            if (!sinkOptions.compression.empty() &&
                std::find(names.begin(), names.end(), sinkOptions.compression) == names.end()) {
                std::string list;
                for (const std::string_view name : names) {
                    list.append(list.empty() ? "" : ", ").append(name);
                }
                throw CLI::ValidationError("--compression",
                                           names.empty() ? "." + std::string(format.extension) +
                                                               " output takes no compression"
                                                         : "one of " + list);
            }
        };
        if (decode->parsed() && output != "-" && pcxhost::outputFormat(output, format).multiPage) {
            // One file of every selected page.
            if (pageOption->count() == 0) {
                page = "all";
            }
            if (!pcxtool::validPattern(output, false, false)) {
                throw CLI::ValidationError("--output", "the output name takes every page into "
                                                       "one file: no %d or %s (write a plain % "
                                                       "as %%)");
            }
            checkCompression(pcxhost::outputFormat(output, format));
        } else if (decode->parsed()) {
            const bool several = inputs.size() > 1;
            const bool manyPages = pages(page).several;
            if (output != "-" && !pcxtool::validPattern(output, manyPages, several)) {
                throw CLI::ValidationError(
                    "--output", std::string("the output name needs ") +
                                    (manyPages ? "one %d for the page number" : "no %d") +
                                    (several ? " and one %s for each input's name" : "") +
                                    " (write a plain % as %%)");
            }
            checkCompression(pcxhost::outputFormat(output, format));
        }
        if (split->parsed() && !pcxtool::validPattern(output, true, false) &&
            !pcxtool::validPattern(output, true, true)) {
            throw CLI::ValidationError("--output", "the pattern needs one %d for the page number");
        }
        if (split->parsed()) {
            const std::string extension = output.substr(output.rfind('.') + 1);
            if (!format.empty() || (extension != "pcx" && extension != "PCX")) {
                checkCompression(pcxhost::outputFormat(output, format));
            } else if (!sinkOptions.compression.empty()) {
                throw CLI::ValidationError("--compression", "PCX pages take no compression");
            }
        }
        if (encode->parsed() && replaceAt > 0 && inputs.size() > 1) {
            throw CLI::ValidationError("--replace", "replaces a page with exactly one image");
        }
        // An edit rewrites a file it has read: a stream cannot be both.
        std::vector<std::string> edited = compactFiles;
        if (remove->parsed()) {
            edited.push_back(deleteFile);
        }
        if (encode->parsed() && (append || insertAt > 0 || replaceAt > 0)) {
            edited.push_back(output);
        }
        // (A named FIFO or device is refused by the edit's lock, as not a regular file.)
        for (const std::string& name : edited) {
            if (name == "-") {
                throw CLI::ValidationError(
                    "- (a standard stream)",
                    "editing a DCX file needs a seekable file (name a file)");
            }
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string why = e.what();
        if (app.get_subcommands().empty()) {
            // CLI11 reports a mistyped command as a missing one; name it instead.
            for (int i = 1; i < argc; ++i) {
                const std::string word = argv[i];
                if (word == "--filter" || word == "-j" || word == "--jobs" ||
                    word == "--max-pixels") {
                    ++i;
                } else if (!word.starts_with('-')) {
                    why = "unknown command '" + word + "'";
                    break;
                }
            }
        }
        std::cerr << "pcxtool: " << why << "\n" << usage(app) << "\n";
        return EXIT_USAGE;
    } catch (const pcxhost::Failure& failure) {
        std::cerr << failure.message() << "\n" << usage(app) << "\n";
        return EXIT_USAGE;
    }

    const mode_t mask = umask(0);
    umask(mask);
    pcxtool::setCreationMask(mask);
    pcxtool::removeTemporariesOnSignals();
    pcxtool::setPixelLimit(maxPixels);
    try {
        pcxhost::openFilter(pcxhost::filterPath(filterOption));
    } catch (const pcxhost::Failure& failure) {
        std::cerr << failure.message() << "\n";
        return 1;
    }

    // Streamed inputs are read once into scratch files, removed when main returns.
    pcxtool::SpooledInputs spooled;
    std::vector<std::string> splitInputs{splitInput};
    try {
        spooled.take(info->parsed() || check->parsed() ? files
                     : split->parsed()                 ? splitInputs
                                                       : inputs);
    } catch (const pcxhost::Failure& failure) {
        pcxtool::report(failure);
        return 1;
    }
    splitInput = splitInputs.front();
    if (info->parsed()) {
        return pcxtool::runInfo(files, json, jobs);
    }
    if (check->parsed()) {
        return pcxtool::runCheck(files, jobs);
    }
    if (decode->parsed()) {
        return pcxtool::runDecode(inputs, output, pages(page), format, sinkOptions, jobs, salvage);
    }
    if (encode->parsed()) {
        using Mode = pcxtool::EncodeOptions::Mode;
        encodeOptions.mode = append          ? Mode::Append
                             : insertAt > 0  ? Mode::Insert
                             : replaceAt > 0 ? Mode::Replace
                                             : Mode::Fresh;
        encodeOptions.page = insertAt > 0 ? insertAt : replaceAt;
        if (!dpi.empty()) {
            std::tie(encodeOptions.xDpi, encodeOptions.yDpi) = *parseDpi(dpi);
        }
        if (!background.empty()) {
            encodeOptions.background = pcxhost::parseColour(background);
        }
        return pcxtool::runEncode(inputs, output, encodeOptions, jobs);
    }
    if (remove->parsed()) {
        return pcxtool::runDelete(deleteFile, pages(deletePage), deleteInPlace);
    }
    if (compact->parsed()) {
        return pcxtool::runCompact(compactFiles);
    }
    return pcxtool::runSplit(splitInput, output, pages(splitPages), format, sinkOptions, jobs,
                             salvage);
}
