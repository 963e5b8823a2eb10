// The boundary between pcxtool and a format module (lib/pcxtool/format-png.so, ...), which it
// loads on the first use of that format.
//
// pcxtool carries its own C++ runtime, linked statically because mapping the shared one slows
// the start of every command, and a module may bring the shared one (a sanitizer build's do), so
// the boundary is C-like: one extern "C" entry returns a table of plain functions, no
// exception crosses it (each entry catches everything and reports it through ModuleFailure,
// which pcxtool turns back into its own exception), and objects made on one side stay there
// behind opaque handles, with one deliberate exception: an Image or a SourceLayout filled by the
// module is freed by pcxtool. Their members are std::vector and std::string with std::allocator
// of the same libstdc++ headers, whose operator new and delete in every copy of the runtime are
// malloc and free, so either side frees what the other allocated.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "host/client/failure.h"
#include "host/formats/formats.h"

namespace pcxhost {

// What a module reports: a Failure (file, page, words, code and its FailureKind), no memory, or
// any other exception (its words alone).
enum class ModuleFailureKind : int32_t { Failure, NoMemory, Other };

// One failure as it crosses, its strings valid only during the report.
struct ModuleReport {
    ModuleFailureKind kind;
    FailureKind failure; // a Failure's kind; Other for the rest
    const char* file;
    int32_t page;
    const char* words;
    const char* code;
};

// Called at most once by a failing entry.
struct ModuleFailure {
    void* context;
    void (*report)(void* context, const ModuleReport* report) noexcept;
};

// Entries return 1 when done and 0 when they failed (and reported it); the handles of sinks,
// sources and image readers are null when they failed.
struct FormatModule {
    uint32_t version;
    // The file's one image.
    int32_t (*read)(const char* path, Image* out, const ModuleFailure* failure) noexcept;
    // found 0 (out untouched) where the rows cannot stream.
    int32_t (*stream)(const char* path, SourceLayout* out, int32_t* found,
                      const ModuleFailure* failure) noexcept;
    int32_t (*shape)(const char* path, ImageShape* out, int32_t* found,
                     const ModuleFailure* failure) noexcept;

    // A file's images in order, as ImageReader takes them.
    void* (*openImages)(const char* path, const ModuleFailure* failure) noexcept;
    int32_t (*imagesCount)(void* images, int32_t* count, const ModuleFailure* failure) noexcept;
    int32_t (*imagesStream)(void* images, SourceLayout* out, int32_t* found,
                            const ModuleFailure* failure) noexcept;
    int32_t (*imagesNext)(void* images, Image* out, const ModuleFailure* failure) noexcept;
    void (*imagesSkip)(void* images) noexcept;
    void (*closeImages)(void* images) noexcept;

    void* (*openSink)(std::FILE* out, const char* name, const char* compression,
                      const ModuleFailure* failure) noexcept;
    int32_t (*sinkBegin)(void* sink, const PageLayout* layout,
                         const ModuleFailure* failure) noexcept;
    int32_t (*sinkRow)(void* sink, const uint8_t* packed, const ModuleFailure* failure) noexcept;
    int32_t (*sinkEnd)(void* sink, const ModuleFailure* failure) noexcept;
    void (*closeSink)(void* sink) noexcept;

    // layout as stream gave it, with its own open in forwardedOpen.
    void* (*openSource)(const SourceLayout* layout, const ModuleFailure* failure) noexcept;
    // null when it failed.
    const uint8_t* (*sourceRow)(void* source, int32_t y, const ModuleFailure* failure) noexcept;
    void (*closeSource)(void* source) noexcept;

    // The host's pixel limit and how its user raises it, which the module's readers hold an
    // image to before they size any buffer; set once, when the module is loaded.
    void (*setPixelLimit)(uint64_t most, const char* raisedBy) noexcept;
};

constexpr uint32_t FORMAT_MODULE_VERSION = 4;
constexpr const char* FORMAT_MODULE_ENTRY = "pcxFormatModule";
// The table, or null when the module was built for another version of the boundary.
using FormatModuleEntry = const FormatModule* (*)(uint32_t version);

} // namespace pcxhost
