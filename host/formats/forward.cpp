// pcxtool's PNG, TIFF and PDF entries: each loads its format's module from ../lib/pcxtool beside
// the binary on first use and calls through the module's table, so a command that needs none
// of them maps none of their libraries, and a module that is missing fails only the files of
// its format.
#include <dlfcn.h>
#include <new>
#include <stdexcept>

#include "host/client/failure.h"
#include "host/client/filter.h"
#include "host/formats/module.h"
#include "host/formats/pdf.h"
#include "host/formats/png.h"
#include "host/formats/tiff.h"

namespace pcxhost {

namespace {

// Passes work on PNG, TIFF and PDF files to separately loaded modules and brings their results and
// failures back. A request first gets its table from module, which loads the library once and
// keeps the outcome, good or bad. It then goes through call, which hands the module a place to
// report a failure and throws that report again as an exception on this side, so none has to cross
// the boundary. Sources, sinks and image readers live in the module behind untyped handles; the
// Forwarded classes own these and close them when destroyed.
enum class Module { Png, Tiff, Pdf };

// Each module by its format's record, which names the format in messages.
struct ModuleName {
    // A pointer to the function, which a constexpr table can hold; the record is fetched when a
    // message needs its name.
    const Format& (*format)();
    const char* file;
};

// Indexed by the values of Module, so the rows must stay in the order of that enum.
constexpr ModuleName MODULES[] = {
    {pngFormat, "pcxtool/format-png.so"},
    {tiffFormat, "pcxtool/format-tiff.so"},
    {pdfFormat, "pcxtool/format-pdf.so"},
};

// Either table is set or missing holds the reason; module tests table alone.
struct Loaded {
    const FormatModule* table = nullptr;
    std::string path;
    std::string missing; // why it cannot be used
};

// Reports trouble in missing instead of throwing a Failure, because the result is kept for later
// callers, each with a file of its own to name.
Loaded load(const ModuleName& name) {
    Loaded found;
    found.path = besideTool(name.file);
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in the
    // middle of a later call. RTLD_LOCAL keeps one module's symbols from being used to resolve
    // those of libraries loaded later.
    void* library = dlopen(found.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror may return null, which a std::string must not be assigned from.
        const char* why = dlerror();
        found.missing = why != nullptr ? why : "cannot be loaded";
        return found;
    }
    const auto entry = reinterpret_cast<FormatModuleEntry>(dlsym(library, FORMAT_MODULE_ENTRY));
    // The entry returns null for a version other than its own, so a library without the symbol and
    // one of another version end in the same message.
    found.table = entry != nullptr ? entry(FORMAT_MODULE_VERSION) : nullptr;
    if (found.table == nullptr) {
        found.missing = found.path + ": not a pcxtool format module of this version";
    } else {
        const PixelLimit& limit = pixelLimit();
        // Sent once, at load: a limit changed after the format's first use does not reach the
        // module. The temporary string lives until the call returns, and the module copies it.
        found.table->setPixelLimit(limit.most, std::string(limit.raisedBy).c_str());
    }
    // Modules stay loaded for the life of the process.
    return found;
}

// The module's table, loaded by whichever thread asks first; file names the Failure when it
// cannot be loaded.
template <Module M> const FormatModule& module(const std::string& file) {
    // Each M has its own static, set up once while other threads wait. A failed load is kept as
    // well, so it is not tried again for the next file.
    static const Loaded loaded = load(MODULES[static_cast<int>(M)]);
    if (loaded.table == nullptr) {
        throw refused(file, std::string(MODULES[static_cast<int>(M)].format().name) +
                                " needs a module that cannot be loaded: " + loaded.missing);
    }
    return *loaded.table;
}

// What a module reported, copied to this side until its entry returns.
class Caught {
  public:
    // The report is written into this object, so it has to outlive the call that is given the
    // pointer.
    const ModuleFailure* failure() { return &failure_; }

    [[noreturn]] void raise() const {
        switch (kind_) {
        case ModuleFailureKind::Failure:
            throw Failure(file_, page_, words_, code_, failureKind_);
        case ModuleFailureKind::NoMemory:
            throw std::bad_alloc();
        case ModuleFailureKind::Other:
            break;
        }
        // Also covers an entry that returned 0 or null without reporting: kind_ and words_ then
        // still hold their defaults.
        throw std::runtime_error(words_);
    }

  private:
    // Runs inside the module's catch block. The strings sent may belong to the exception caught
    // there, so they are copied before returning. If a copy runs out of memory, the failure
    // becomes NoMemory, as nothing may be thrown back into the module.
    static void report(void* context, const ModuleReport* sent) noexcept {
        auto* self = static_cast<Caught*>(context);
        try {
            self->kind_ = sent->kind;
            self->failureKind_ = sent->failure;
            self->file_ = sent->file;
            self->page_ = sent->page;
            self->words_ = sent->words;
            self->code_ = sent->code;
        } catch (...) {
            self->kind_ = ModuleFailureKind::NoMemory;
        }
    }

    // Holds this, so a copy of a Caught would still report into the original.
    ModuleFailure failure_{this, report};
    ModuleFailureKind kind_ = ModuleFailureKind::Other;
    FailureKind failureKind_ = FailureKind::Other;
    std::string file_;
    int32_t page_ = 0;
    std::string words_ = "the module failed without a reason";
    std::string code_;
};

// One entry that returns 0 (or null) when it failed: its failure thrown on this side.
template <typename Call> auto call(const Call& entry) {
    Caught caught;
    // Either an int32_t of 1 or a pointer, so an entry must not return null as a valid result.
    auto done = entry(caught.failure());
    if (!done) {
        caught.raise();
    }
    return done;
}

template <Module M> Image read(const std::string& path) {
    const FormatModule& table = module<M>(path);
    Image image;
    // The module assigns straight into this side's Image, so both sides must be built with the
    // same definition of it.
    call([&](const ModuleFailure* failure) { return table.read(path.c_str(), &image, failure); });
    return image;
}

class ForwardedSource : public ImageSource {
  public:
    // The handle is opened in the initializer list: if that throws, the destructor does not run,
    // and closeSource is not given a handle that was never opened. table_ must stay declared
    // before source_, whose initializer uses it.
    ForwardedSource(const FormatModule& table, const SourceLayout& layout)
        : ImageSource(layout), table_(table), source_(call([&](const ModuleFailure* failure) {
              return table.openSource(&layout, failure);
          })) {}
    ~ForwardedSource() override { table_.closeSource(source_); }

    // The row belongs to the module's source and must not be freed here or used once the source is
    // closed.
    const uint8_t* row(int32_t y) override {
        return call(
            [&](const ModuleFailure* failure) { return table_.sourceRow(source_, y, failure); });
    }

  private:
    const FormatModule& table_;
    void* source_;
};

// Takes nothing but the layout because it stands in SourceLayout::open; the module to use is fixed
// by M.
template <Module M> std::unique_ptr<ImageSource> openSource(const SourceLayout& layout) {
    return std::make_unique<ForwardedSource>(module<M>(layout.path), layout);
}

// A layout the module found, if it found one, its rows opened through the module.
template <Module M> std::optional<SourceLayout> forwarded(SourceLayout layout, int32_t found) {
    if (found == 0) {
        return std::nullopt;
    }
    // The module's own opener must be saved before open is replaced. When the rows are wanted,
    // open leads to openSource here, and the module's openSource puts forwardedOpen back into its
    // copy of the layout. In the other order the module's opener would be lost.
    layout.forwardedOpen = layout.open;
    layout.open = openSource<M>;
    return layout;
}

template <Module M> std::optional<SourceLayout> stream(const std::string& path) {
    const FormatModule& table = module<M>(path);
    SourceLayout layout;
    // Keeps two answers apart: an entry that returns 1 with found at 0 means the rows cannot
    // stream, while a return of 0 is a failure and throws.
    int32_t found = 0;
    call([&](const ModuleFailure* failure) {
        return table.stream(path.c_str(), &layout, &found, failure);
    });
    return forwarded<M>(std::move(layout), found);
}

// A file's images taken in order by the module's reader, held behind its handle.
template <Module M> class ForwardedImages : public ImageReader {
  public:
    explicit ForwardedImages(const std::string& path)
        : table_(module<M>(path)), images_(call([&](const ModuleFailure* failure) {
              // As in ForwardedSource, a failed open throws before the object exists, so
              // closeImages does not run for it.
              return table_.openImages(path.c_str(), failure);
          })) {}
    ~ForwardedImages() override { table_.closeImages(images_); }

    int32_t count() override {
        int32_t count = 0;
        call([&](const ModuleFailure* failure) {
            return table_.imagesCount(images_, &count, failure);
        });
        return count;
    }
    std::optional<SourceLayout> stream() override {
        SourceLayout layout;
        int32_t found = 0;
        call([&](const ModuleFailure* failure) {
            return table_.imagesStream(images_, &layout, &found, failure);
        });
        // Each layout is wrapped in the same way as one from stream above, so its rows also open
        // through the module.
        return forwarded<M>(std::move(layout), found);
    }
    Image next() override {
        Image image;
        call([&](const ModuleFailure* failure) {
            return table_.imagesNext(images_, &image, failure);
        });
        return image;
    }
    // Called directly and not through call, as this entry has no way to report a failure.
    void skip() noexcept override { table_.imagesSkip(images_); }

  private:
    const FormatModule& table_;
    void* images_;
};

class ForwardedSink : public ImageSink {
  public:
    ForwardedSink(const FormatModule& table, std::FILE* out, const std::string& name,
                  const SinkOptions& options)
        : table_(table), sink_(call([&](const ModuleFailure* failure) {
              // The compression crosses as a C string, empty for the format's default; the module
              // makes its own SinkOptions from it.
              return table.openSink(out, name.c_str(), options.compression.c_str(), failure);
          })) {}
    // Runs after a failure part way through a page too, so the module's sink can be closed without
    // end() having been called.
    ~ForwardedSink() override { table_.closeSink(sink_); }

    void begin(const PageLayout& layout) override {
        call([&](const ModuleFailure* failure) {
            return table_.sinkBegin(sink_, &layout, failure);
        });
    }
    void row(const uint8_t* packed) override {
        call([&](const ModuleFailure* failure) { return table_.sinkRow(sink_, packed, failure); });
    }
    void end() override {
        call([&](const ModuleFailure* failure) { return table_.sinkEnd(sink_, failure); });
    }

  private:
    const FormatModule& table_;
    void* sink_;
};

template <Module M>
std::unique_ptr<ImageSink> sink(std::FILE* out, const std::string& name,
                                const SinkOptions& options) {
    // The output's name stands in for the file, so a module that cannot be loaded is reported
    // against the output being written.
    return std::make_unique<ForwardedSink>(module<M>(name), out, name, options);
}

} // namespace

Image readPng(const std::string& path) {
    return read<Module::Png>(path);
}

std::optional<SourceLayout> streamPng(const std::string& path) {
    return stream<Module::Png>(path);
}

std::unique_ptr<ImageSink> pngSink(std::FILE* out, const std::string& name,
                                   const SinkOptions& options) {
    return sink<Module::Png>(out, name, options);
}

std::optional<ImageShape> shapePng(const std::string& path) {
    // Even a look at the header needs the module, so one that cannot be loaded throws here instead
    // of giving nullopt.
    const FormatModule& table = module<Module::Png>(path);
    ImageShape shape;
    int32_t found = 0;
    call([&](const ModuleFailure* failure) {
        return table.shape(path.c_str(), &shape, &found, failure);
    });
    return found != 0 ? std::optional<ImageShape>(shape) : std::nullopt;
}

Image readTiff(const std::string& path) {
    return read<Module::Tiff>(path);
}

std::unique_ptr<ImageReader> openTiffImages(const std::string& path) {
    // The constructor opens the file, so a Failure comes from here and not from the first next().
    return std::make_unique<ForwardedImages<Module::Tiff>>(path);
}

std::unique_ptr<ImageSink> tiffSink(std::FILE* out, const std::string& name,
                                    const SinkOptions& options) {
    return sink<Module::Tiff>(out, name, options);
}

std::unique_ptr<ImageSink> pdfSink(std::FILE* out, const std::string& name,
                                   const SinkOptions& options) {
    return sink<Module::Pdf>(out, name, options);
}

} // namespace pcxhost
