// Feeds files to a gdk-pixbuf loader module in small pieces, as a viewer reading a slow source
// would (at the page's size, and asking for a smaller one as a thumbnailer does), and whole
// through its file loader. Whatever a file holds, each load ends in a pixbuf or a GError (never
// both, never neither), updated areas stay inside the pixbuf, and no kernel block or file
// handle is left behind.
//
//   feed_module MODULE PIECE_BYTES FOLDER...
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>

#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/kernel.h"

namespace {

struct Load {
    GdkPixbuf* pixbuf = nullptr;
    int faults = 0;
};

void prepared(GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer data) {
    auto* load = static_cast<Load*>(data);
    if (load->pixbuf != nullptr || pixbuf == nullptr) {
        ++load->faults;
    }
    load->pixbuf = pixbuf;
}

void updated(GdkPixbuf* pixbuf, int x, int y, int width, int height, gpointer data) {
    auto* load = static_cast<Load*>(data);
    if (pixbuf != load->pixbuf || x < 0 || y < 0 || width < 1 || height < 1 ||
        x + width > gdk_pixbuf_get_width(pixbuf) || y + height > gdk_pixbuf_get_height(pixbuf)) {
        ++load->faults;
    }
}

// One answer: true for a pixbuf, false for a GError; a fault for both or neither.
bool settled(bool done, GError* error, const std::string& what, int& faults) {
    if (done == (error != nullptr)) {
        std::fprintf(stderr, "%s: %s\n", what.c_str(),
                     done ? "succeeded and set an error" : "failed without an error");
        ++faults;
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    return done;
}

// A third of the width and half the height, as a thumbnailer asks for less than the page.
void smaller(int* width, int* height, gpointer) {
    *width = *width / 3 + 1;
    *height = *height / 2 + 1;
}

int feed(GdkPixbufModule& module, const std::vector<guchar>& bytes, const std::string& path,
         size_t piece, bool scaled, int& loaded) {
    Load load;
    GError* error = nullptr;
    gpointer context =
        module.begin_load(scaled ? smaller : nullptr, prepared, updated, &load, &error);
    int faults = 0;
    if (context == nullptr) {
        settled(false, error, path + ": begin_load", faults);
        return faults + 1;
    }
    bool fed = true;
    for (size_t at = 0; fed && at < bytes.size(); at += piece) {
        const size_t count = std::min(piece, bytes.size() - at);
        const bool taken = module.load_increment(context, bytes.data() + at, guint(count), &error);
        fed = settled(taken, error, path + ": load_increment", faults);
        error = nullptr;
    }
    // A host ends every load with stop_load, also after a failed increment.
    const bool stopped = module.stop_load(context, &error);
    if (settled(stopped, error, path + ": stop_load", faults) && fed) {
        loaded += load.pixbuf != nullptr;
        faults += load.pixbuf == nullptr;
    }
    return faults + load.faults;
}

int feed(GdkPixbufModule& module, const std::string& path, size_t piece, int& loaded,
         int& scaledLoads) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<guchar> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    int faults = feed(module, bytes, path, piece, false, loaded) +
                 feed(module, bytes, path + " (scaled)", piece, true, scaledLoads);
    GError* error = nullptr;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        GdkPixbuf* whole = module.load(file, &error);
        std::fclose(file);
        settled(whole != nullptr, error, path + ": load", faults);
        if (whole != nullptr) {
            if (gdk_pixbuf_get_has_alpha(whole) || gdk_pixbuf_get_n_channels(whole) != 3) {
                ++faults;
            }
            g_object_unref(whole);
        }
    }
    return faults;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: feed_module MODULE PIECE_BYTES FOLDER...\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto* fillVtable =
        library ? reinterpret_cast<void (*)(GdkPixbufModule*)>(dlsym(library, "fill_vtable"))
                : nullptr;
    if (fillVtable == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    GdkPixbufModule module{};
    fillVtable(&module);
    const size_t piece = std::max(1ul, std::stoul(argv[2]));
    int files = 0, loaded = 0, scaled = 0, faults = 0;
    for (int i = 3; i < argc; ++i) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
            if (entry.is_regular_file()) {
                ++files;
                faults += feed(module, entry.path().string(), piece, loaded, scaled);
            }
        }
    }
    const int64_t blocks = kernelLiveBlocks();
    const int64_t handles = kernelLiveHandles();
    std::printf("%d files in pieces of %zu bytes: %d loaded (%d scaled), %d refused; %d faults; "
                "%lld blocks and %lld files left open\n",
                files, piece, loaded, scaled, files - loaded, faults,
                static_cast<long long>(blocks), static_cast<long long>(handles));
    return files > 0 && faults == 0 && blocks == 0 && handles == 0 ? 0 : 1;
}
