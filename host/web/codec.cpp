// The codec for the web page: the client library's describe, load and save over files in the
// module's memory file system, each answer a JavaScript object (embind), each failure the
// client's own kind and words. web/js/codec.js wraps these for the page and the tests.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <emscripten/bind.h>
#include <emscripten/val.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>
#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

#include "Common/Pcx/layout.h"
#include "host/client/background.h"
#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/client/filter.h"
#include "host/client/limits.h"
#include "host/client/load.h"
#include "host/client/save.h"
#include "host/pcxtool/coded.h"

using emscripten::val;
using namespace pcxhost;

namespace {

// Where codec.js puts the file a call is handed (the memory file system takes the caller's
// bytes as they are, no copy), and where a new file is made.
constexpr const char* INPUT = "/input";
constexpr const char* OUTPUT = "/output";
constexpr const char* PAGE = "/page";

std::vector<uint8_t> bytesOf(const val& array) {
    return emscripten::convertJSArrayToNumberVector<uint8_t>(array);
}

val arrayOf(const uint8_t* data, size_t size) {
    return val::global("Uint8Array").new_(emscripten::typed_memory_view(size, data));
}

bool emptyFile(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && status.st_size == 0;
}

std::vector<uint8_t> readFile(const char* path) {
    std::vector<uint8_t> bytes;
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        throw cannotOpen(path);
    }
    uint8_t block[1 << 16];
    for (size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;) {
        bytes.insert(bytes.end(), block, block + got);
    }
    std::fclose(in);
    return bytes;
}

// The file a call works on, gone when the call ends, so the memory file system holds nothing
// between calls.
struct MemoryFile {
    explicit MemoryFile(const char* path) : path(path) {}
    ~MemoryFile() { std::remove(path); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const char* path;
};

const char* kindName(FailureKind kind, bool emptyFile) {
    switch (kind) {
    case FailureKind::Damaged:
        return "damaged";
    case FailureKind::TooLarge:
        return "too-large";
    case FailureKind::NotPcx:
    case FailureKind::NotAnImage:
        return emptyFile ? "empty" : "not-pcx";
    case FailureKind::NoMemory:
        return "no-memory";
    default:
        return "other";
    }
}

// The failure's words as pcxtool prints them, naming the file as the page shows it.
std::string wordsOf(Failure failure, const std::string& shown) {
    failure.file = shown;
    const std::string prefix = ": ";
    return failure.message("").substr(prefix.size());
}

// A call's file as its answer.
val fileAnswer(const std::vector<uint8_t>& bytes) {
    val out = val::object();
    out.set("ok", true);
    out.set("bytes", arrayOf(bytes.data(), bytes.size()));
    return out;
}

val failed(const Failure& failure, const std::string& shown, bool emptyFile = false) {
    val out = val::object();
    out.set("ok", false);
    // A damaged page (load.h) is the client's own kind of failure, whatever its kind says.
    const bool damage = dynamic_cast<const Damage*>(&failure) != nullptr;
    out.set("kind", damage ? "damaged" : kindName(failure.kind, emptyFile));
    out.set("message", wordsOf(failure, shown));
    return out;
}

// Runs a call, turning whatever it throws into the failure object: the codec never throws for
// a bad file.
template <typename Call> val answer(const std::string& shown, bool emptyFile, const Call& call) {
    try {
        return call();
    } catch (const Failure& failure) {
        return failed(failure, shown, emptyFile);
    } catch (const std::bad_alloc&) {
        return failed(noMemory(shown), shown);
    } catch (const std::exception& error) {
        return failed(Failure(shown, 0, error.what()), shown);
    }
}

val factsOf(const PageDescription& page, int32_t totalPages) {
    const FileInfo& info = page.info;
    val facts = val::object();
    facts.set("page", page.page);
    facts.set("pages", totalPages);
    facts.set("width", info.width);
    facts.set("height", info.height);
    const bool header = page.header.has_value();
    facts.set("bitsPerPixel", header ? int32_t{page.header->header.bitsPerPixel} : 0);
    facts.set("planes", header ? int32_t{page.header->header.planes} : 0);
    facts.set("depth", info.bitsPerPixel);
    facts.set("xDpi", info.xResolution);
    facts.set("yDpi", info.yResolution);
    facts.set("compression", compressionName(info));
    return facts;
}

// Every page of the input, described in one open.
FileDescription describeAll(const char* file) {
    return describePages(file, [](int32_t total) {
        std::vector<int32_t> pages(static_cast<size_t>(std::max(total, 1)));
        for (size_t i = 0; i < pages.size(); ++i) {
            pages[i] = static_cast<int32_t>(i + 1);
        }
        return pages;
    });
}

// One page described, as decode and split choose it: a page past the end is refused with the
// file's count.
PageDescription describeOne(const char* file, int32_t page, int32_t* totalPages) {
    const FileDescription described = describePages(file, [&](int32_t total) {
        if (page < 1 || page > total) {
            throw resultFailure(file, page, ERR_PAGE_RANGE, pagesMessage(total));
        }
        return std::vector<int32_t>{page};
    });
    if (described.failure) {
        throw *described.failure;
    }
    const DescribedPage& chosen = described.pages.front();
    if (chosen.failure) {
        throw *chosen.failure;
    }
    *totalPages = described.totalPages;
    requirePixels(file, page, chosen.description->info.width, chosen.description->info.height);
    return *chosen.description;
}

val describe(const std::string& shown) {
    const MemoryFile input(INPUT);
    return answer(shown, emptyFile(INPUT), [&] {
        const FileDescription described = describeAll(INPUT);
        if (described.failure) {
            throw *described.failure;
        }
        val pages = val::array();
        val failures = val::array();
        for (const DescribedPage& page : described.pages) {
            if (page.description) {
                pages.call<void>("push", factsOf(*page.description, described.totalPages));
            } else {
                val failure = failed(*page.failure, shown);
                failure.set("page", page.page);
                failures.call<void>("push", failure);
            }
        }
        if (pages["length"].as<int>() == 0) {
            throw *described.pages.front().failure;
        }
        val out = val::object();
        out.set("ok", true);
        out.set("dcx", described.dcx);
        out.set("pages", pages);
        out.set("failures", failures);
        return out;
    });
}

// A page's rows as red, green, blue, alpha, opaque; rows the page never gives are black.
struct RgbaSink : RowSink {
    void begin(const PageLayout& page) override {
        layout = page;
        width = static_cast<size_t>(page.width);
        size = width * static_cast<size_t>(page.height) * 4;
        // Each row is written whole as it arrives, so the page needs no pass before.
        rgba.reset(new uint8_t[size]);
        given.assign(static_cast<size_t>(page.height), false);
        for (size_t i = 0; i < colours.size(); ++i) {
            const Rgb c = i < page.palette.size() ? page.palette[i] : Rgb{};
            colours[i] = {c.red, c.green, c.blue, 255};
        }
    }
    void flags(int32_t, int32_t rowFlags) override {
        ended = ended || (rowFlags & ROW_DATA_ENDED) != 0;
    }
    void row(int32_t index, const uint8_t* packed) override {
        if (index < 0 || index >= layout.height) {
            throw std::runtime_error("the filter handed over a row out of range");
        }
        rowsRead += ended ? 0 : 1;
        given[static_cast<size_t>(index)] = true;
        uint8_t* out = rgba.get() + static_cast<size_t>(index) * width * 4;
        const int32_t bits = layout.bits;
        if (bits > 8) {
            size_t x = 0;
#ifdef __wasm_simd128__
            // Four pixels a step, alpha added; each load reads 16 of the row's bytes.
            const v128_t spread =
                wasm_i8x16_make(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
            const v128_t opaque = wasm_i32x4_splat(static_cast<int32_t>(0xFF000000u));
            for (; x + 6 <= width; x += 4) {
                const v128_t rgb = wasm_v128_load(packed + 3 * x);
                wasm_v128_store(out + 4 * x, wasm_v128_or(wasm_i8x16_swizzle(rgb, spread), opaque));
            }
#endif
            // A pixel a word (WebAssembly is little-endian): red in the lowest byte.
            for (; x < width; ++x) {
                const uint32_t pixel = packed[3 * x] | uint32_t{packed[3 * x + 1]} << 8 |
                                       uint32_t{packed[3 * x + 2]} << 16 | 0xFF000000u;
                std::memcpy(out + 4 * x, &pixel, 4);
            }
        } else if (bits == 8) {
            for (size_t x = 0; x < width; ++x) {
                std::memcpy(out + 4 * x, colours[packed[x]].data(), 4);
            }
        } else {
            const uint32_t mask = (1u << bits) - 1;
            for (size_t x = 0; x < width; ++x) {
                const size_t bit = x * static_cast<size_t>(bits);
                const uint32_t entry = (packed[bit / 8] >> (8 - bits - bit % 8)) & mask;
                std::memcpy(out + 4 * x, colours[entry].data(), 4);
            }
        }
    }
    // The rows that never came, black; then the page as a JavaScript array of its own.
    val end() {
        for (size_t y = 0; y < given.size(); ++y) {
            uint8_t* out = rgba.get() + y * width * 4;
            for (size_t x = 0; !given[y] && x < width; ++x) {
                std::memcpy(out + 4 * x, colours[256].data(), 4);
            }
        }
        // A copy of the bytes as they are: made from a Uint8Array it would convert each.
        const val view(emscripten::typed_memory_view(size, rgba.get()));
        return val::global("Uint8ClampedArray")
            .new_(view["buffer"], view["byteOffset"], view["length"])
            .call<val>("slice");
    }
    PageLayout layout;
    size_t width = 0;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> rgba;
    std::array<std::array<uint8_t, 4>, 257> colours{}; // each index's, and black last
    std::vector<bool> given;
    int32_t rowsRead = 0;
    bool ended = false;
};

val decode(int32_t page, const std::string& shown) {
    const MemoryFile input(INPUT);
    return answer(shown, emptyFile(INPUT), [&] {
        int32_t total = 0;
        const PageDescription described = describeOne(INPUT, page, &total);
        // As the other hosts that show pages: a page whose lines are short of its width is
        // refused, a page whose data ends early shows what it holds.
        requireWholeLines(INPUT, described);
        RgbaSink sink;
        const std::vector<Damage> damages = load(INPUT, described, sink, OnDamage::salvage);
        val out = val::object();
        out.set("ok", true);
        out.set("width", sink.layout.width);
        out.set("height", sink.layout.height);
        out.set("rgba", sink.end());
        out.set("rowsRead", sink.rowsRead);
        out.set("damaged", !damages.empty());
        std::string words;
        for (const Damage& damage : damages) {
            words += (words.empty() ? "" : "\n") + wordsOf(damage, shown);
        }
        out.set("message", damages.empty() ? val::null() : val(words));
        out.set("facts", factsOf(described, total));
        return out;
    });
}

// The page alone as a PCX file, as split writes it: its coded bytes where they read whole,
// else decoded and saved again at the page's own depth.
std::vector<uint8_t> pageFile(const char* file, const PageDescription& page,
                              const std::string& shown) {
    pcxtool::Progress progress(1, "split");
    const MemoryFile output(PAGE);
    if (const std::optional<pcxtool::CodedPage> coded = pcxtool::codedPage(file, page, progress)) {
        std::FILE* out = std::fopen(PAGE, "wb");
        if (out == nullptr) {
            throw cannotWrite(shown);
        }
        pcxtool::copyPage(file, *coded, out, shown);
        if (std::fclose(out) != 0) {
            throw cannotWrite(shown);
        }
        return readFile(PAGE);
    }
    const FileInfo& info = page.info;
    const int32_t bits = pcx::savedDepth(info.bitsPerPixel);
    requireWritable(shown, 0, info.width, info.height, bits);
    pcxtool::PageImage sink;
    load(file, page, sink, OnDamage::stop);
    savePage(PAGE, shown, pcxtool::savedAgain(sink, info), {});
    return readFile(PAGE);
}

val pagePcx(int32_t page, const std::string& shown) {
    const MemoryFile input(INPUT);
    return answer(shown, emptyFile(INPUT), [&] {
        int32_t total = 0;
        const PageDescription described = describeOne(INPUT, page, &total);
        return fileAnswer(pageFile(INPUT, described, shown));
    });
}

// The colour a call gives to flatten transparency over, as pcxtool's --background reads it;
// none given (undefined or null) leaves transparent images refused.
std::optional<Rgb> backgroundOf(const val& given, const std::string& shown) {
    if (given.isUndefined() || given.isNull()) {
        return std::nullopt;
    }
    const std::string text = given.isString() ? given.as<std::string>() : "(not a string)";
    const std::optional<Rgb> colour = parseColour(text);
    if (!colour) {
        throw refused(shown, notAColour(text));
    }
    return colour;
}

// An image the page hands over, as encode reads a source: red, green, blue and its alpha,
// flattened over the background (PCX has no transparency), at the depth asked for or its own.
PageSource sourceOf(const val& image, int32_t bits, const std::optional<Rgb>& background,
                    const std::string& shown) {
    PageSource page;
    const int32_t width = image["width"].as<int32_t>();
    const int32_t height = image["height"].as<int32_t>();
    requirePixels(shown, 0, width, height);
    requireWritable(shown, 0, width, height, bits != 0 ? bits : 24);
    const std::vector<uint8_t> rgba = bytesOf(image["rgba"]);
    if (rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
        throw std::invalid_argument("an image's rgba holds " + std::to_string(rgba.size()) +
                                    " bytes, not width x height x 4");
    }
    page.image.width = width;
    page.image.height = height;
    page.image.kind = Image::Kind::Rgb;
    splitChannels(page.image, rgba, 4);
    flatten(page.image, background, shown);
    page.bits = bits != 0 ? bits : defaultBits(page.image);
    requireWritable(shown, 0, width, height, page.bits);
    const Resolution resolution = writtenResolution(0, 0);
    page.xDpi = resolution.x;
    page.yDpi = resolution.y;
    return page;
}

val encode(const val& images, int32_t bits, bool dcx, const val& background,
           const std::string& shown) {
    return answer(shown, false, [&] {
        const int32_t count = images["length"].as<int32_t>();
        if (count > MAX_PAGES) {
            throw tooManyPages(shown, count);
        }
        const std::optional<Rgb> over = backgroundOf(background, shown);
        const MemoryFile output(OUTPUT);
        std::remove(OUTPUT);
        const bool table = dcx || count > 1;
        for (int32_t i = 0; i < count; ++i) {
            const PageSource page = sourceOf(images[i], bits, over, shown);
            SaveTarget target;
            // The first page of a DCX makes the table; the others are appended to it.
            target.saveFlags = table ? SAVE_APPEND : 0;
            savePage(OUTPUT, shown, page, target);
        }
        return fileAnswer(readFile(OUTPUT));
    });
}

// A new DCX file from the steps: kept pages' bytes as they are, images encoded as encode does.
val rebuild(const val& steps, const std::string& shown) {
    const MemoryFile input(INPUT);
    return answer(shown, false, [&] {
        const int32_t count = steps["length"].as<int32_t>();
        if (count > MAX_PAGES) {
            throw tooManyPages(shown, count);
        }
        const pcxtool::FileBytes measured = pcxtool::measureFile(INPUT, shown);
        // The count from any page that reads, as pcxtool's edits take it: a page kept is kept
        // as it is, whether it reads or not.
        std::optional<int32_t> total;
        std::vector<std::vector<uint8_t>> pages;
        for (int32_t i = 0; i < count; ++i) {
            const val step = steps[i];
            if (step["image"].isUndefined()) {
                if (!total) {
                    const FileDescription described = describePages(INPUT, {});
                    if (described.failure) {
                        throw *described.failure;
                    }
                    total = described.totalPages;
                }
                const int32_t page = step["page"].as<int32_t>();
                if (page < 1 || page > *total ||
                    static_cast<size_t>(page) > measured.pages.size()) {
                    throw resultFailure(INPUT, page, ERR_PAGE_RANGE, pagesMessage(*total));
                }
                pages.push_back(std::move(
                    pcxtool::usedBytes(INPUT, {measured.pages[static_cast<size_t>(page - 1)]})
                        .front()));
                continue;
            }
            const int32_t bits = step["bits"].isUndefined() ? 0 : step["bits"].as<int32_t>();
            const PageSource page =
                sourceOf(step["image"], bits, backgroundOf(step["background"], shown), shown);
            const MemoryFile output(OUTPUT);
            std::remove(OUTPUT);
            savePage(OUTPUT, shown, page, {});
            pages.push_back(readFile(OUTPUT));
        }
        std::vector<uint8_t> file(pcx::PAGE_TABLE_BYTES, 0);
        pcx::PageTable table{};
        table.signature = DCX_SIGNATURE;
        for (size_t i = 0; i < pages.size(); ++i) {
            table.pageOffsets[i] = static_cast<uint32_t>(file.size());
            file.insert(file.end(), pages[i].begin(), pages[i].end());
        }
        std::memcpy(file.data(), &table, sizeof table);
        return fileAnswer(file);
    });
}

void setLimit(double most) {
    setPixelLimit(PixelLimit{static_cast<uint64_t>(most), {}});
}

double defaultLimit() {
    return static_cast<double>(DEFAULT_MAX_PIXELS);
}

} // namespace

EMSCRIPTEN_BINDINGS(pcxfilter) {
    openFilter({});
    emscripten::function("describe", &describe);
    emscripten::function("decode", &decode);
    emscripten::function("pagePcx", &pagePcx);
    emscripten::function("encode", &encode);
    emscripten::function("rebuild", &rebuild);
    emscripten::function("setPixelLimit", &setLimit);
    emscripten::function("defaultPixelLimit", &defaultLimit);
}
