// pcxtool: inspect, convert and edit PCX and DCX files through libpcxfilter.so.
//
//   pcxtool [--filter PATH] [--jobs N] [--max-pixels N] COMMAND ...
//   pcxtool info FILE... [--json]
//   pcxtool check FILE...
//   pcxtool decode IN... -o OUT [--page N|all] [--salvage] [--compression NAME]
//   pcxtool encode IN... -o OUT [--bits 1|4|8|24] [--dpi N] [--append|--insert N|--replace N]
//                              [--dither] [--background COLOUR]
//   pcxtool delete FILE PAGE|last
//   pcxtool split IN -o PATTERN [--salvage] [--compression NAME]
//
// Exit status: 0 done, 1 a file failed (the others were still processed), 2 bad usage.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <sys/stat.h>

#include "host/client/convert.h"
#include "host/client/filter.h"
#include "host/formats/formats.h"
#include "host/pcxtool/commands.h"
#include "host/pcxtool/names.h"
#include "host/pcxtool/output.h"

namespace {

constexpr int EXIT_USAGE = 2;

const char* const USAGE =
    "usage: pcxtool [--filter PATH] [--jobs N] [--max-pixels N] COMMAND ...\n"
    "  commands: info, check, decode, encode, delete, split; 'pcxtool COMMAND --help' for each";

std::string pageValidator(std::string& text) {
    if (text == "all") {
        return {};
    }
    try {
        size_t used = 0;
        const long value = std::stol(text, &used);
        if (used == text.size() && value >= 1 && value <= 1023) {
            return {};
        }
    } catch (const std::exception&) {
    }
    return "a page number from 1 to 1023" + std::string(text == "last" ? "" : " or 'all'");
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

int32_t pageNumber(const std::string& text) {
    return text == "all" || text == "last" ? 0 : static_cast<int32_t>(std::stol(text));
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"pcxtool: inspect, convert and edit PCX and DCX files", "pcxtool"};
    app.set_version_flag("--version", "pcxtool " PCXTOOL_VERSION);
    app.require_subcommand(1, 1);
    app.fallthrough();
    std::string filterOption;
    int jobs = 1;
    app.add_option("--filter", filterOption,
                   "the filter library (default: $PCXTOOL_FILTER, else ../lib/libpcxfilter.so "
                   "beside pcxtool)");
    app.add_option("-j,--jobs", jobs, "files converted side by side")->check(CLI::Range(1, 256));
    uint64_t maxPixels = pcxtool::DEFAULT_MAX_PIXELS;
    app.add_option("--max-pixels", maxPixels,
                   "refuse pages and images of more pixels than this, before anything is written "
                   "(default " +
                       std::to_string(pcxtool::DEFAULT_MAX_PIXELS) + "; 0: no limit)")
        ->envname("PCXTOOL_MAX_PIXELS");

    std::vector<std::string> files;
    bool json = false;
    CLI::App* info = app.add_subcommand("info", "describe every page of PCX and DCX files");
    info->add_option("FILE", files, "PCX or DCX files")->required();
    info->add_flag("--json", json,
                   "print JSON instead of one line per page (imageSize: bytes of the decoded "
                   "page, rows padded to 4 bytes, not bytes in the file)");
    info->footer("example: pcxtool info scan.dcx --json");

    CLI::App* check = app.add_subcommand(
        "check", "decode every page of PCX and DCX files, writing nothing; report damaged pages");
    check->add_option("FILE", files, "PCX or DCX files")->required();
    check->footer("silent, exit 0, when every page decodes whole\n"
                  "example: pcxtool --jobs 4 check *.dcx");

    bool salvage = false;
    const std::string salvageHelp =
        "write a damaged page (data that ends early, lines shorter than the page) anyway, "
        "zero where it gives nothing, with a warning";

    std::vector<std::string> inputs;
    std::string output;
    std::string page = "1";
    pcxhost::SinkOptions sinkOptions;
    const auto compressionOption = [&](CLI::App* command) {
        return command->add_option("--compression", sinkOptions.compression,
                                   "TIFF: g4 (default) or g3 for black-and-white pages, lzw, "
                                   "deflate (default for the others) or none");
    };
    CLI::App* decode =
        app.add_subcommand("decode", "decode pages to PNG, PNM, or one multi-page TIFF or PDF");
    decode->add_option("IN", inputs, "PCX or DCX files")->required();
    decode
        ->add_option("-o,--output", output,
                     "output: " + pcxhost::outputExtensions() +
                         ", or - for PNM on stdout; %d is the page number, %s the input's name "
                         "without extension (.tif and .pdf take every page into one file)")
        ->required()
        ->type_name("OUT");
    auto* pageOption =
        decode
            ->add_option("--page", page,
                         "page number, or 'all' (default 1; all for .tif, .tiff and .pdf)")
            ->check(CLI::Validator(pageValidator, "N|all"));
    decode->add_flag("--salvage", salvage, salvageHelp);
    compressionOption(decode);
    decode->footer("example: pcxtool decode scan.dcx --page all -o page-%d.png\n"
                   "         pcxtool decode scan.dcx -o scan.pdf");

    pcxtool::EncodeOptions encodeOptions;
    bool append = false;
    int32_t insertAt = 0, replaceAt = 0;
    std::string background;
    CLI::App* encode = app.add_subcommand("encode", "make PCX or DCX from PNG, PNM or TIFF images");
    encode
        ->add_option("IN", inputs,
                     "PNG, PNM or TIFF images, in order: one page each, every page of a TIFF")
        ->required();
    encode
        ->add_option("-o,--output", output,
                     "the PCX or DCX file, named .pcx (one page) or .dcx (always DCX)")
        ->required()
        ->type_name("OUT");
    encode
        ->add_option(
            "--bits", encodeOptions.bits,
            "1, 4, 8 or 24 (default: a TIFF's own depth; else 1 black and white, 8 palette or "
            "grey, 24 colour)")
        ->check(CLI::IsMember({1, 4, 8, 24}));
    encode->add_option("--dpi", encodeOptions.dpi, "resolution (default: the source's, else 72)")
        ->check(CLI::Range(1, 32767));
    auto* appendOption = encode->add_flag("--append", append, "add the pages at the end of OUT");
    auto* insertOption =
        encode->add_option("--insert", insertAt, "insert the pages in front of page N of OUT")
            ->check(CLI::Range(1, 1023));
    auto* replaceOption = encode->add_option("--replace", replaceAt, "replace page N of OUT")
                              ->check(CLI::Range(1, 1023));
    appendOption->excludes(insertOption)->excludes(replaceOption);
    insertOption->excludes(replaceOption);
    encode->add_flag("--dither", encodeOptions.dither,
                     "Floyd-Steinberg dithering for 1 bit, and in colour reduction");
    encode
        ->add_option(
            "--background", background,
            "flatten transparency over this colour: a name such as white, #rgb, #rrggbb or r,g,b")
        ->check(CLI::Validator(
            [](std::string& text) {
                return pcxhost::parseColour(text)
                           ? std::string()
                           : "not a colour: " + text + "; give " + pcxhost::colourForms();
            },
            "COLOUR"));
    encode->footer("example: pcxtool encode card.png --bits 4 -o card.pcx");

    std::string deleteFile, deletePage;
    CLI::App* remove = app.add_subcommand("delete", "delete a page of a DCX file");
    remove->add_option("FILE", deleteFile, "DCX file")->required();
    remove->add_option("PAGE", deletePage, "page number, or 'last'")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) {
                if (text == "last" || (text != "all" && pageValidator(text).empty())) {
                    return std::string();
                }
                return std::string("a page number from 1 to 1023, or 'last'");
            },
            "PAGE|last"));
    remove->footer("example: pcxtool delete scan.dcx last");

    std::string splitInput;
    CLI::App* split = app.add_subcommand("split", "write every page to a file of its own");
    split->add_option("IN", splitInput, "DCX (or PCX) file")->required();
    split
        ->add_option("-o,--output", output,
                     "pattern with %d for the page number; .pcx gives PCX pages, " +
                         pcxhost::outputNames() + " images")
        ->required()
        ->type_name("PATTERN");
    split->add_flag("--salvage", salvage, salvageHelp);
    compressionOption(split);
    split->footer("example: pcxtool split scan.dcx -o scan-%02d.pcx");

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
        if (decode->parsed() && output != "-" && pcxhost::outputFormat(output).multiPage) {
            // One file of every selected page.
            if (pageOption->count() == 0) {
                page = "all";
            }
            if (!pcxtool::validPattern(output, false, false)) {
                throw CLI::ValidationError("--output", "the output name takes every page into "
                                                       "one file: no %d or %s (write a plain % "
                                                       "as %%)");
            }
            checkCompression(pcxhost::outputFormat(output));
        } else if (decode->parsed()) {
            const bool several = inputs.size() > 1;
            if (output != "-" && !pcxtool::validPattern(output, page == "all", several)) {
                throw CLI::ValidationError(
                    "--output", std::string("the output name needs ") +
                                    (page == "all" ? "one %d for the page number" : "no %d") +
                                    (several ? " and one %s for each input's name" : "") +
                                    " (write a plain % as %%)");
            }
            checkCompression(pcxhost::outputFormat(output));
        }
        if (split->parsed() && !pcxtool::validPattern(output, true, false) &&
            !pcxtool::validPattern(output, true, true)) {
            throw CLI::ValidationError("--output", "the pattern needs one %d for the page number");
        }
        if (split->parsed()) {
            const std::string extension = output.substr(output.rfind('.') + 1);
            if (extension != "pcx" && extension != "PCX") {
                checkCompression(pcxhost::outputFormat(output));
            } else if (!sinkOptions.compression.empty()) {
                throw CLI::ValidationError("--compression", "PCX pages take no compression");
            }
        }
        if (encode->parsed() && replaceAt > 0 && inputs.size() > 1) {
            throw CLI::ValidationError("--replace", "replaces a page with exactly one image");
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

    if (info->parsed()) {
        return pcxtool::runInfo(files, json, jobs);
    }
    if (check->parsed()) {
        return pcxtool::runCheck(files, jobs);
    }
    if (decode->parsed()) {
        return pcxtool::runDecode(inputs, output, pageNumber(page), sinkOptions, jobs, salvage);
    }
    if (encode->parsed()) {
        using Mode = pcxtool::EncodeOptions::Mode;
        encodeOptions.mode = append          ? Mode::Append
                             : insertAt > 0  ? Mode::Insert
                             : replaceAt > 0 ? Mode::Replace
                                             : Mode::Fresh;
        encodeOptions.page = insertAt > 0 ? insertAt : replaceAt;
        if (!background.empty()) {
            encodeOptions.background = pcxhost::parseColour(background);
        }
        return pcxtool::runEncode(inputs, output, encodeOptions, jobs);
    }
    if (remove->parsed()) {
        return pcxtool::runDelete(deleteFile, pageNumber(deletePage));
    }
    return pcxtool::runSplit(splitInput, output, sinkOptions, jobs, salvage);
}
