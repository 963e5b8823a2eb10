// A format module's side of the boundary: the table of plain entries over the format's own
// code, each catching everything it throws.
#include "host/formats/module.h"

#include <new>
#include <stdexcept>
#include <string>

#include "host/client/failure.h"

namespace pcxhost {

namespace {

void send(const ModuleFailure* failure, ModuleFailureKind kind, const char* words,
          const Failure* caught = nullptr) noexcept {
    const ModuleReport report{kind,
                              caught != nullptr ? caught->kind : FailureKind::Other,
                              caught != nullptr ? caught->file.c_str() : "",
                              caught != nullptr ? caught->page : 0,
                              words,
                              caught != nullptr ? caught->code.c_str() : ""};
    failure->report(failure->context, &report);
}

template <typename Call> int32_t guarded(const ModuleFailure* failure, const Call& call) noexcept {
    try {
        call();
        return 1;
    } catch (const Failure& caught) {
        send(failure, ModuleFailureKind::Failure, caught.what(), &caught);
    } catch (const std::bad_alloc&) {
        send(failure, ModuleFailureKind::NoMemory, "");
    } catch (const std::exception& caught) {
        send(failure, ModuleFailureKind::Other, caught.what());
    } catch (...) {
        send(failure, ModuleFailureKind::Other, "unknown failure");
    }
    return 0;
}

} // namespace

// The record of the format the module holds, named where the module is built
// (PCX_MODULE_FORMAT: pngFormat, ...), whose code the table calls.
const Format& PCX_MODULE_FORMAT();

namespace {

const Format& moduleFormat() {
    return PCX_MODULE_FORMAT();
}

// An entry of the format's own code, refused as a failure when the format has none (the table
// pcxtool holds never asks for one, but a mismatched module must not crash it).
template <typename Entry> Entry need(Entry entry) {
    // To be called inside guarded, which reports this as Other with its words; thrown directly in
    // a noexcept entry, it would end the process.
    if (entry == nullptr) {
        throw std::logic_error("the module has no such entry");
    }
    return entry;
}

// A layout's move across the boundary: found says whether there was one.
void give(std::optional<SourceLayout> layout, SourceLayout* out, int32_t* found) {
    *found = layout.has_value() ? 1 : 0;
    if (layout) {
        *out = std::move(*layout);
    }
}

int32_t read(const char* path, Image* out, const ModuleFailure* failure) noexcept {
    return guarded(failure, [&] { *out = need(moduleFormat().read)(path); });
}

int32_t stream(const char* path, SourceLayout* out, int32_t* found,
               const ModuleFailure* failure) noexcept {
    return guarded(failure, [&] { give(need(moduleFormat().stream)(path), out, found); });
}

void* openImages(const char* path, const ModuleFailure* failure) noexcept {
    ImageReader* images = nullptr;
    guarded(failure, [&] { images = need(moduleFormat().openImages)(path).release(); });
    return images;
}

int32_t imagesCount(void* images, int32_t* count, const ModuleFailure* failure) noexcept {
    return guarded(failure, [&] { *count = static_cast<ImageReader*>(images)->count(); });
}

int32_t imagesStream(void* images, SourceLayout* out, int32_t* found,
                     const ModuleFailure* failure) noexcept {
    return guarded(failure, [&] { give(static_cast<ImageReader*>(images)->stream(), out, found); });
}

int32_t imagesNext(void* images, Image* out, const ModuleFailure* failure) noexcept {
    return guarded(failure, [&] { *out = static_cast<ImageReader*>(images)->next(); });
}

void imagesSkip(void* images) noexcept {
    static_cast<ImageReader*>(images)->skip();
}

void closeImages(void* images) noexcept {
    delete static_cast<ImageReader*>(images);
}

int32_t shape(const char* path, ImageShape* out, int32_t* found,
              const ModuleFailure* failure) noexcept {
    return guarded(failure, [&] {
        const std::optional<ImageShape> claimed = need(moduleFormat().shape)(path);
        *found = claimed.has_value() ? 1 : 0;
        if (claimed) {
            *out = *claimed;
        }
    });
}

void* openSink(std::FILE* out, const char* name, const char* compression,
               const ModuleFailure* failure) noexcept {
    ImageSink* sink = nullptr;
    guarded(failure, [&] {
        // A module's outputs differ by extension only (TIFF's two): one sink opens them all.
        const std::vector<Output>& outputs = moduleFormat().outputs;
        const SinkMaker maker = outputs.empty() ? nullptr : outputs.front().sink;
        sink = need(maker)(out, name, SinkOptions{compression}).release();
    });
    return sink;
}

// The cast back is valid because openSink stored an ImageSink pointer, not one of a derived class,
// before it became void*. This and the next two entries need a handle from openSink that is not
// yet closed.
int32_t sinkBegin(void* sink, const PageLayout* layout, const ModuleFailure* failure) noexcept {
    return guarded(failure, [&] { static_cast<ImageSink*>(sink)->begin(*layout); });
}

int32_t sinkRow(void* sink, const uint8_t* packed, const ModuleFailure* failure) noexcept {
    return guarded(failure, [&] { static_cast<ImageSink*>(sink)->row(packed); });
}

int32_t sinkEnd(void* sink, const ModuleFailure* failure) noexcept {
    return guarded(failure, [&] { static_cast<ImageSink*>(sink)->end(); });
}

void closeSink(void* sink) noexcept {
    delete static_cast<ImageSink*>(sink);
}

// Works on a copy, leaving the caller's layout as it is, and puts the module's own opener back
// into open. Without this, open would still be pcxtool's forwarding opener, which would call this
// entry again without end. The copy ends with the call, so a source must not keep a reference to
// it.
void* openSource(const SourceLayout* layout, const ModuleFailure* failure) noexcept {
    ImageSource* source = nullptr;
    guarded(failure, [&] {
        SourceLayout own = *layout;
        own.open = need(own.forwardedOpen);
        own.forwardedOpen = nullptr;
        source = own.open(own).release();
    });
    return source;
}

// null stands for failure, so a source that returned null without throwing would also be taken as
// failed, but with nothing reported.
const uint8_t* sourceRow(void* source, int32_t y, const ModuleFailure* failure) noexcept {
    const uint8_t* row = nullptr;
    guarded(failure, [&] { row = static_cast<ImageSource*>(source)->row(y); });
    return row;
}

void closeSource(void* source) noexcept {
    delete static_cast<ImageSource*>(source);
}

void takePixelLimit(uint64_t most, const char* raisedBy) noexcept {
    // The module's own copy of the client library keeps its own limit: it takes the host's.
    static std::string raised;
    try {
        raised = raisedBy != nullptr ? raisedBy : "";
    } catch (...) {
        raised.clear();
    }
    setPixelLimit({most, raised});
}

constexpr FormatModule TABLE{FORMAT_MODULE_VERSION,
                             read,
                             stream,
                             shape,
                             openImages,
                             imagesCount,
                             imagesStream,
                             imagesNext,
                             imagesSkip,
                             closeImages,
                             openSink,
                             sinkBegin,
                             sinkRow,
                             sinkEnd,
                             closeSink,
                             openSource,
                             sourceRow,
                             closeSource,
                             takePixelLimit};

} // namespace

} // namespace pcxhost

// The one symbol a module exports (modules build with hidden visibility).
extern "C" __attribute__((visibility("default"))) const pcxhost::FormatModule*
pcxFormatModule(uint32_t version) {
    // Only the exact version is accepted: a caller asking for 2 gets null from a module built with
    // 1, and pcxtool then reports the module as unusable.
    return version == pcxhost::FORMAT_MODULE_VERSION ? &pcxhost::TABLE : nullptr;
}
