// What the two gdk-pixbuf modules share: pages decoded into a pixbuf, whole or as the bytes
// arrive, pixbufs saved as pages, and the filter opened once per process.
#pragma once

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <cstdint>
#include <string>

#include "host/client/failure.h"
#include "host/client/plugin.h"
#include "interface/records.h"

namespace pcxpixbuf {

// The filter, opened on first use; false with the error set when it cannot be loaded.
bool filterReady(GError** error);

// A failure as a GError: the page, the words and the result code's name.
void setError(GError** error, const pcxhost::Failure& failure);
void setError(GError** error, GdkPixbufError code, const std::string& words);

// Page 1 of a file decoded into an RGB pixbuf, row by row, each time more of the file has
// arrived. Rows are painted once the data they come from is all there; a page whose colours
// come at its end waits for the whole file.
class PageDecoder {
  public:
    PageDecoder(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData);
    ~PageDecoder();
    PageDecoder(const PageDecoder&) = delete;
    PageDecoder& operator=(const PageDecoder&) = delete;

    // Bytes of the file, in order. False with the error set when loading cannot go on.
    bool add(const guchar* bytes, guint count, GError** error);
    // The whole file has arrived (in the memory file, or in path when given): paint what is
    // left. False with the error set for a page that cannot be read or whose data is cut.
    bool finish(GError** error, const std::string& path = {});
    // The pixbuf made for the page, or null before its header was read; owned here.
    GdkPixbuf* pixbuf() const { return pixbuf_; }

  private:
    bool prepare(const std::string& path, bool final, GError** error);
    bool paint(const std::string& path, bool final, GError** error);

    GdkPixbufModuleSizeFunc sizeFunc_;
    GdkPixbufModulePreparedFunc preparedFunc_;
    GdkPixbufModuleUpdatedFunc updatedFunc_;
    gpointer userData_;
    pcxhost::MemoryFile file_;
    uint64_t nextTry_;
    bool cancelled_ = false;
    FileInfo info_{};
    GdkPixbuf* pixbuf_ = nullptr;
    int32_t complete_ = 0; // rows 0 .. complete_ - 1 are in the pixbuf for good
};

// The pixbuf saved as one page: 8 bits with its palette when it has 256 colours or fewer,
// 24 bits otherwise; a one-page DCX file with dcx. Options x-dpi and y-dpi.
bool savePixbuf(FILE* out, GdkPixbuf* pixbuf, char** keys, char** values, bool dcx, GError** error);

} // namespace pcxpixbuf
