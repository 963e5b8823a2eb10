// The gdk-pixbuf module's entry points: one source built as the pcx and as the dcx loader
// (PCX_PIXBUF_DCX), the filter found beside the module or where it is installed
// (pluginFilterProblem).
#include <exception>
#include <sys/stat.h>

#include "host/client/plugin.h"
#include "host/gdkpixbuf/pixbuf.h"
#include "interface/results.h"

extern "C" {
// gdk-pixbuf looks both functions up by name in the loaded module, so they need C linkage and must
// be exported.
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);
}

namespace pcxpixbuf {

namespace {

// Failures without a result code count as general ones, like those of opening, reading and
// writing; a code not named here is blamed on the image data.
GdkPixbufError errorCode(const std::string& code) {
    if (code == "ERR_NO_MEMORY") {
        return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    }
    if (code == "ERR_OPEN" || code == "ERR_READ" || code == "ERR_WRITE" || code.empty()) {
        return GDK_PIXBUF_ERROR_FAILED;
    }
    return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
}

// The incremental loader's context: the decoder, never an exception through gdk-pixbuf.
gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
    if (!filterReady(error)) {
        return nullptr;
    }
    try {
        // gdk-pixbuf holds the decoder as an opaque pointer between calls; stopLoad is what
        // deletes it.
        return new PageDecoder(sizeFunc, preparedFunc, updatedFunc, userData);
    } catch (const std::exception&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "no memory to start loading");
        return nullptr;
    }
}

// A failed call leaves the decoder alive, so the context stays valid for stopLoad.
gboolean loadIncrement(gpointer context, const guchar* bytes, guint count, GError** error) {
    try {
        return static_cast<PageDecoder*>(context)->add(bytes, count, error);
    } catch (const std::exception& failure) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, failure.what());
        return FALSE;
    }
}

gboolean stopLoad(gpointer context, GError** error) {
    auto* decoder = static_cast<PageDecoder*>(context);
    gboolean done = FALSE;
    try {
        done = decoder->finish(error);
    } catch (const std::exception& failure) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, failure.what());
    }
    // Reached after an exception too, with done still FALSE. Deleting the decoder drops its
    // reference to the pixbuf, so a host that keeps the pixbuf needs a reference of its own.
    delete decoder;
    return done;
}

// A whole file: read by its own name when it is a regular file, else copied into memory.
GdkPixbuf* loadFile(FILE* file, GError** error) {
    if (!filterReady(error)) {
        return nullptr;
    }
    try {
        // Without a size callback the page keeps its full size and loading cannot be cancelled.
        PageDecoder decoder(nullptr, nullptr, nullptr, nullptr);
        struct stat status {};
        const int fd = fileno(file);
        bool done = false;
        if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            // Opening this path gives a regular file a fresh offset at its start, so neither the
            // stream's position nor its buffer matters.
            done = decoder.finish(error, "/proc/self/fd/" + std::to_string(fd));
        } else {
            guchar block[65536];
            size_t got = 0;
            done = true;
            // A failed add has already set the error, so reading stops and finish is skipped,
            // which could set it a second time. With full blocks, add tries a decode at 65536
            // bytes, then at 131072, then at 262144.
            while (done && (got = fread(block, 1, sizeof(block), file)) > 0) {
                done = decoder.add(block, static_cast<guint>(got), error);
            }
            done = done && decoder.finish(error);
        }
        // The decoder gives up its own reference when it leaves scope; the extra one keeps the
        // pixbuf alive for the caller.
        return done ? static_cast<GdkPixbuf*>(g_object_ref(decoder.pixbuf())) : nullptr;
    } catch (const std::exception& failure) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, failure.what());
        return nullptr;
    }
}

gboolean save(FILE* file, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error) {
    try {
        // savePixbuf turns failures of the encoding into errors itself; the catch here covers what
        // is thrown outside that part, since the caller is C code.
        return savePixbuf(file, pixbuf, keys, values, PCX_PIXBUF_DCX != 0, error);
    } catch (const std::exception& failure) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, failure.what());
        return FALSE;
    }
}

// These must stay the same keys that savePixbuf accepts, as it refuses others. A null key gives
// FALSE.
gboolean saveOptionSupported(const gchar* key) {
    return g_strcmp0(key, "x-dpi") == 0 || g_strcmp0(key, "y-dpi") == 0;
}

} // namespace

bool filterReady(GError** error) {
    // The address of a function built into this module identifies the module, beside which the
    // filter is looked for. An empty answer means the filter is ready.
    const std::string& problem =
        pcxhost::pluginFilterProblem(reinterpret_cast<const void*>(&fill_info));
    if (problem.empty()) {
        return true;
    }
    setError(error, GDK_PIXBUF_ERROR_FAILED, problem);
    return false;
}

void setError(GError** error, GdkPixbufError code, const std::string& words) {
    // The literal form keeps a percent sign in a file name or message from being read as a format.
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, words.c_str());
}

// Page 1, the words "cannot read" and the code ERR_READ give "page 1: cannot read (ERR_READ)";
// page 0 and an empty code leave their parts out.
void setError(GError** error, const pcxhost::Failure& failure) {
    std::string words = failure.page > 0 ? "page " + std::to_string(failure.page) + ": " : "";
    words += failure.what();
    if (!failure.code.empty()) {
        words += " (" + failure.code + ")";
    }
    setError(error, errorCode(failure.code), words);
}

} // namespace pcxpixbuf

// Whole files go through load; arriving data goes through begin_load, then load_increment for each
// piece, then stop_load once.
void fill_vtable(GdkPixbufModule* module) {
    module->load = pcxpixbuf::loadFile;
    module->begin_load = pcxpixbuf::beginLoad;
    module->stop_load = pcxpixbuf::stopLoad;
    module->load_increment = pcxpixbuf::loadIncrement;
    module->save = pcxpixbuf::save;
    module->is_save_option_supported = pcxpixbuf::saveOptionSupported;
}

void fill_info(GdkPixbufFormat* info) {
#if PCX_PIXBUF_DCX
    // The page table's signature, 0x3ADE68B1 little-endian.
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char*>("\xB1\x68\xDE\x3A"), nullptr, 100},
        {nullptr, nullptr, 0},
    };
    static const gchar* mimeTypes[] = {"image/x-dcx", nullptr};
    static const gchar* extensions[] = {"dcx", nullptr};
    // Callers pass this name to gdk_pixbuf_save to choose the format.
    info->name = const_cast<gchar*>("dcx");
    info->description = const_cast<gchar*>("DCX multi-page image");
#else
    // The manufacturer byte 10, a version the format knows (0, 2, 3, 4 or 5), then run-length
    // coding or, less often, none: tight enough to pass over text that starts with a newline.
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char*>("\n\x05\x01"), nullptr, 100},
        {const_cast<char*>("\n\x03\x01"), nullptr, 100},
        {const_cast<char*>("\n\x02\x01"), nullptr, 100},
        {const_cast<char*>("\nz\x01"), const_cast<char*>(" z "), 100},
        {const_cast<char*>("\n\x04\x01"), nullptr, 100},
        {const_cast<char*>("\n\x05z"), const_cast<char*>("  z"), 80},
        {const_cast<char*>("\n\x03z"), const_cast<char*>("  z"), 80},
        {nullptr, nullptr, 0},
    };
    static const gchar* mimeTypes[] = {"image/vnd.zbrush.pcx", "image/x-pcx", nullptr};
    static const gchar* extensions[] = {"pcx", nullptr};
    info->name = const_cast<gchar*>("pcx");
    info->description = const_cast<gchar*>("PCX image");
#endif
    // gdk-pixbuf keeps these pointers after the call, hence the static arrays, each closed by a
    // null entry. A prefix is a C string and cannot hold a zero byte, so the mask marks such
    // places with z.
    info->signature = signature;
    info->mime_types = const_cast<gchar**>(mimeTypes);
    info->extensions = const_cast<gchar**>(extensions);
    // Writable goes with the save entry in fill_vtable. Threadsafe lets loads and saves run at the
    // same time, so state belongs in each PageDecoder or on the stack, not in unguarded globals.
    info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
    // The client library uses libimagequant (loaded when it quantizes), so the modules as built are
    // GPL-3.0-or-later.
    info->license = const_cast<gchar*>("GPL");
}
