// The image formats hosts read and write besides PCX, in one table: each format's signature,
// its readers, and its writers by file extension.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/client/image.h"

namespace pcxhost {

// Larger than any PCX page can be (the window is 16-bit), small enough that width x height
// x 4 stays far below the address space.
constexpr uint32_t MAX_SIDE = 32768;

// Writes one page row by row into an open stream; failures name name.
using SinkMaker = std::unique_ptr<ImageSink> (*)(std::FILE* out, const std::string& name);

struct Output {
    std::string_view extension; // lower case, without the dot
    SinkMaker sink;
};

// A format that is only written leaves matches, read and stream null; one that is read has
// matches and read.
struct Format {
    std::string_view name;
    // Whether a file starting with these bytes (up to 8 of them) is of this format.
    bool (*matches)(const uint8_t* head, size_t bytes);
    // The whole image; throws Failure.
    Image (*read)(const std::string& path);
    // The layout when the file's rows can stream to the saver as stored, else nullopt; null
    // when they never can.
    std::optional<SourceLayout> (*stream)(const std::string& path);
    std::vector<Output> outputs;
    // Every image of a file that may hold several, each a page; null when it holds one.
    std::vector<Image> (*readPages)(const std::string& path) = nullptr;
};

const std::vector<Format>& formats();

// Read an image by its first bytes; throws Failure.
Image readImage(const std::string& path);

// Every image of a file (a PNM stream holds several), in order; throws Failure.
std::vector<Image> readImages(const std::string& path);

// The layout of a regular file whose rows stream to the saver as stored and that holds all its
// rows; nullopt for anything else (readImage then reads it, and says what is wrong with it).
std::optional<SourceLayout> streamLayout(const std::string& path);

// The output an output name asks for by its extension, or the one chosen by its extension
// name ("-" is PNM on stdout: PBM, PGM or PPM, whichever holds the page exactly); throws
// Failure for any other.
const Output& outputFormat(const std::string& path, const std::string& chosen = {});

// "png", "pbm", ... : every output extension, for a choice by name.
std::vector<std::string> outputChoices();

// ".png .pbm ..." for help texts, and ".png, .pbm ... or .pam" for messages.
std::string outputExtensions();
// ".png and the PNM names": a format with one extension by it, others by name.
std::string outputNames();

} // namespace pcxhost
