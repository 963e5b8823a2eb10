// _pcxfilter: the filter for Python. Pages are described, decoded straight into NumPy arrays,
// saved from them, deleted, and converted to the formats table's outputs, all through the
// pcxclient library with the interpreter lock released while the filter runs. The Python side
// (pcxfilter/__init__.py) shapes the arguments and the results.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/client/filter.h"
#include "host/client/load.h"
#include "host/client/output.h"
#include "host/client/save.h"
#include "host/formats/formats.h"
#include "interface/results.h"
#include "kernel/kernel.h"
#include "python/src/arrays.h"

namespace py = pybind11;
using namespace pcxhost;

namespace {

using Pixels = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// The filter beside the kernel this module links: both are always installed together.
std::string defaultFilterPath() {
    if (const char* env = std::getenv("PCXFILTER_LIBRARY"); env != nullptr && *env != '\0') {
        return env;
    }
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(&kernelAllocate), &where) == 0 ||
        where.dli_fname == nullptr) {
        return "libpcxfilter.so";
    }
    return (std::filesystem::path(where.dli_fname).parent_path() / "libpcxfilter.so")
        .lexically_normal()
        .string();
}

// A Failure as the pcxfilter.Error subclass of its result code.
[[noreturn]] void raise(const Failure& failure) {
    py::object errors = py::module_::import("pcxfilter.errors");
    py::object error =
        errors.attr("from_failure")(failure.code, std::string(failure.what()), failure.file,
                                    failure.page, failure.message("pcxfilter"));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Runs body, turning what the client throws into pcxfilter errors. body releases the
// interpreter lock itself around the filter's work.
template <typename Body> auto guarded(const std::string& file, int32_t page, Body&& body) {
    try {
        return body();
    } catch (const py::error_already_set&) {
        throw;
    } catch (const Failure& failure) {
        raise(failure);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    } catch (const std::bad_alloc&) {
        raise(noMemory(file, {}, page));
    } catch (const std::exception& error) {
        raise(Failure(file, page, error.what()));
    }
}

// The page count of a file, or the failure of its first page.
int32_t countPages(const std::string& path) {
    const int32_t total = pageCount(path);
    if (total < 1) {
        throw countFailure(path);
    }
    return total;
}

using PageTuple =
    std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, std::string>;

std::vector<PageTuple> describeFile(const std::string& path) {
    return guarded(path, 0, [&] {
        std::vector<PageTuple> pages;
        py::gil_scoped_release unlocked;
        const int32_t total = countPages(path);
        for (int32_t page = 1; page <= total; ++page) {
            FileInfo info;
            const int32_t status = describeAnyPage(path, page, info);
            if (status != RESULT_OK) {
                throw infoFailure(path, page, status);
            }
            pages.emplace_back(page, info.totalPages, info.width, info.height, info.bitsPerPixel,
                               pagePlanes(path, page), info.xResolution, info.yResolution,
                               compressionName(info));
        }
        return pages;
    });
}

int32_t pagesOf(const std::string& path) {
    return guarded(path, 0, [&] {
        py::gil_scoped_release unlocked;
        return countPages(path);
    });
}

// The array shape of a page of this depth; 32-bit pages arrive as 24-bit rows.
std::vector<py::ssize_t> arrayShape(const FileInfo& info, int32_t bits) {
    if (bits == 24) {
        return {info.height, info.width, 3};
    }
    return {info.height, info.width};
}

// One page into a new array. A page of more than maxPixels pixels (0: no limit) is refused
// before anything is allocated: a tiny file can claim 65535 x 65535. So is a page whose lines
// are shorter than it is wide, as every host refuses it; a page whose data ends early is read
// and said to be damaged.
py::tuple readPage(const std::string& path, int32_t page, uint64_t maxPixels) {
    return guarded(path, page, [&] {
        FileInfo info;
        {
            py::gil_scoped_release unlocked;
            info = pageInfo(path, page);
        }
        const int32_t bits = pcx::rowDepth(info.bitsPerPixel);
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 24) {
            throw resultFailure(path, page, ERR_BAD_BITS);
        }
        requirePixels(path, page, info.width, info.height, {maxPixels, "max_pixels=N"});
        {
            py::gil_scoped_release unlocked;
            requireWholeLines(path, page, info);
        }
        py::array_t<uint8_t> pixels(arrayShape(info, bits));
        pcxpython::ArraySink sink(pixels.mutable_data(), info.width, info.height, bits);
        std::vector<Damage> damages;
        {
            py::gil_scoped_release unlocked;
            const pcxpython::Prefault ahead(pixels.mutable_data(),
                                            static_cast<size_t>(pixels.nbytes()));
            damages = load(path, page, info, sink, OnDamage::salvage);
        }
        const std::vector<Rgb>& colours = sink.palette();
        py::array_t<uint8_t> palette({static_cast<py::ssize_t>(colours.size()), py::ssize_t{3}});
        uint8_t* entry = palette.mutable_data();
        for (const Rgb& colour : colours) {
            *entry++ = colour.red;
            *entry++ = colour.green;
            *entry++ = colour.blue;
        }
        return py::make_tuple(pixels, palette, info.xResolution, info.yResolution, !damages.empty(),
                              info.bitsPerPixel);
    });
}

// Save pixels as one page. Indices at 1, 4 or 8 bits and RGB at 24 go to the saver as they
// are; anything else (RGB below 24 bits, indices at 24) through the same colour conversion
// pcxtool encode uses. path may be an edit's temporary; failures name the file as shown.
void savePixels(const std::string& path, const Pixels& pixels, int32_t bits, const Pixels& palette,
                int32_t xDpi, int32_t yDpi, uint32_t saveFlags, uint32_t pageFlags,
                int32_t pageNumber, const std::string& shown) {
    guarded(shown, pageNumber, [&] {
        const bool rgb = pixels.ndim() == 3;
        if ((pixels.ndim() != 2 && !rgb) || (rgb && pixels.shape(2) != 3)) {
            throw std::invalid_argument("pixels must be H x W indices or H x W x 3 RGB");
        }
        if (pixels.shape(0) < 1 || pixels.shape(1) < 1 || pixels.shape(0) > 65535 ||
            pixels.shape(1) > 65535) {
            throw std::invalid_argument("a page is 1 to 65535 pixels high and wide");
        }
        if (palette.ndim() != 2 || palette.shape(1) != 3 || palette.shape(0) > 256) {
            throw std::invalid_argument("a palette is N x 3 with N at most 256");
        }
        std::vector<Rgb> colours;
        for (py::ssize_t i = 0; i < palette.shape(0); ++i) {
            colours.push_back({palette.at(i, 0), palette.at(i, 1), palette.at(i, 2)});
        }
        const int32_t height = static_cast<int32_t>(pixels.shape(0));
        const int32_t width = static_cast<int32_t>(pixels.shape(1));
        requireWritable(shown, 0, width, height, bits);
        const SaveTarget target{saveFlags, pageFlags, pageNumber};
        const bool direct = rgb ? bits == 24 : bits != 24;
        if (direct) {
            const RowShape shape{width, height, bits, xDpi, yDpi};
            pcxpython::ArrayRows rows(pixels.data(), shape, std::move(colours));
            py::gil_scoped_release unlocked;
            save(path, shown, rows, target);
            return;
        }
        PageSource source;
        source.bits = bits;
        source.xDpi = xDpi;
        source.yDpi = yDpi;
        Image& image = source.image;
        image.width = width;
        image.height = height;
        image.kind = rgb ? Image::Kind::Rgb : Image::Kind::Palette;
        image.palette = std::move(colours);
        image.pixels.assign(pixels.data(), pixels.data() + pixels.size());
        py::gil_scoped_release unlocked;
        savePage(path, shown, source, target);
    });
}

// Delete a page of path, which may be an edit's temporary; failures name the file as shown.
void deletePage(const std::string& path, uint32_t page, const std::string& shown) {
    guarded(shown, static_cast<int32_t>(page), [&] {
        py::gil_scoped_release unlocked;
        DeletePageRequest request{path.c_str(), page};
        const int32_t status = filter().deletePage(&request);
        if (status != RESULT_OK) {
            std::string detail;
            if (status == ERR_NOT_MULTIPAGE || status == ERR_PAGE_RANGE) {
                detail = pagesMessage(pageCount(path));
            }
            throw resultFailure(shown, page == LAST_PAGE ? 0 : static_cast<int32_t>(page), status,
                                detail);
        }
    });
}

// A file's edit for Python (pcxfilter._editing): the client's FileEdit, its lock waited for
// without the interpreter lock so that the thread holding it can finish. close() lets the
// lock and the temporary go at once, as a traceback may keep the object alive long after.
class PythonEdit {
  public:
    PythonEdit(const std::string& file, bool copy) : file_(file) {
        guarded(file, 0, [&] {
            py::gil_scoped_release unlocked;
            edit_.emplace(file, copy);
        });
    }
    const std::string& path() const { return open().path(); }
    bool copied() const { return open().copied(); }
    void commit() {
        guarded(file_, 0, [&] {
            FileEdit& edit = open();
            py::gil_scoped_release unlocked;
            edit.commit();
        });
    }
    void close() { edit_.reset(); }

  private:
    FileEdit& open() const {
        if (!edit_) {
            throw std::invalid_argument("the edit of " + file_ + " is closed");
        }
        return *edit_;
    }
    std::string file_;
    mutable std::optional<FileEdit> edit_;
};

struct WriterSink : RowSink {
    explicit WriterSink(ImageSink& writer) : writer(writer) {}
    void begin(const PageLayout& layout) override { writer.begin(layout); }
    void row(int32_t, const uint8_t* packed) override { writer.row(packed); }
    ImageSink& writer;
};

// Writers that take every page of a document into one file (TIFF, PDF), where the formats
// table says so; a table without the field has none.
template <typename Entry> bool takesManyPages(const Entry& output) {
    if constexpr (requires { output.multiPage; }) {
        return output.multiPage;
    } else {
        return false;
    }
}

// The writer for an output, with default options where its maker takes options.
template <typename Maker>
std::unique_ptr<ImageSink> makeWriter(Maker maker, std::FILE* out, const std::string& name) {
    if constexpr (std::is_invocable_v<Maker, std::FILE*, const std::string&>) {
        return maker(out, name);
    } else {
        return maker(out, name, {});
    }
}

// Decode pages of one file into output through the formats table's writer for extension (the
// output may carry a temporary name): one page, or several for a writer that takes many. A
// damaged page stops the conversion unless salvage is set; then each page's damages are said,
// empty for a page that is whole.
std::vector<std::string> convertPages(const std::string& path, const std::vector<int32_t>& pages,
                                      const std::string& output, const std::string& extension,
                                      bool salvage) {
    return guarded(path, pages.empty() ? 0 : pages.front(), [&] {
        py::gil_scoped_release unlocked;
        const Output& format = outputFormat("page." + extension);
        if (pages.empty() || (pages.size() > 1 && !takesManyPages(format))) {
            throw std::invalid_argument("a ." + extension + " output holds one page");
        }
        // Read too: a writer of many pages (libtiff) links each page to the one before it.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(output.c_str(), "w+b"),
                                                            std::fclose);
        if (!out) {
            throw cannotWrite(output);
        }
        const std::unique_ptr<ImageSink> writer = makeWriter(format.sink, out.get(), output);
        WriterSink sink(*writer);
        std::vector<std::string> damage;
        for (const int32_t page : pages) {
            std::string words;
            for (const Damage& found : load(path, page, pageInfo(path, page), sink,
                                            salvage ? OnDamage::salvage : OnDamage::stop)) {
                words += (words.empty() ? "" : "; ") + std::string(found.what());
            }
            damage.push_back(std::move(words));
        }
        writer->end();
        if (std::fclose(out.release()) != 0) {
            throw cannotWrite(output);
        }
        return damage;
    });
}

// The outputs the formats table writes: extension, and whether one file takes many pages.
std::vector<std::pair<std::string, bool>> extensionList() {
    std::vector<std::pair<std::string, bool>> list;
    for (const Format& format : formats()) {
        for (const Output& output : format.outputs) {
            list.emplace_back(output.extension, takesManyPages(output));
        }
    }
    return list;
}

// The same load in C++ alone, repeats times, for the benchmark: the seconds of the fastest
// run. fresh: each run into a new zeroed image, as pcxtool's page image is; else into one
// buffer reused, the decoding alone.
double nativeReadSeconds(const std::string& path, int32_t page, int32_t repeats, bool fresh) {
    return guarded(path, page, [&] {
        py::gil_scoped_release unlocked;
        const FileInfo info = pageInfo(path, page);
        const int32_t bits = pcx::rowDepth(info.bitsPerPixel);
        const size_t bytes = static_cast<size_t>(info.width) * info.height * (bits == 24 ? 3 : 1);
        std::vector<uint8_t> reused(fresh ? 0 : bytes);
        double best = 1e30;
        for (int32_t i = 0; i < repeats; ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::vector<uint8_t> image(fresh ? bytes : 0);
            uint8_t* pixels = fresh ? image.data() : reused.data();
            pcxpython::ArraySink sink(pixels, info.width, info.height, bits);
            load(path, page, info, sink);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count());
        }
        return best;
    });
}

} // namespace

PYBIND11_MODULE(_pcxfilter, module) {
    module.doc() = "The PCX/DCX filter, through the pcxclient library";
    const std::string path = defaultFilterPath();
    try {
        openFilter(path);
    } catch (const Failure& failure) {
        throw std::runtime_error(failure.message("pcxfilter"));
    }
    module.attr("filter_path") = path;
    module.attr("SAVE_APPEND") = SAVE_APPEND;
    module.attr("PAGE_INSERT") = PAGE_INSERT;
    module.attr("PAGE_REPLACE") = PAGE_REPLACE;
    module.attr("LAST_PAGE") = LAST_PAGE;
    module.attr("MAX_PIXELS") = DEFAULT_MAX_PIXELS;
    const std::string signature{
        static_cast<char>(DCX_SIGNATURE & 0xFF), static_cast<char>(DCX_SIGNATURE >> 8 & 0xFF),
        static_cast<char>(DCX_SIGNATURE >> 16 & 0xFF), static_cast<char>(DCX_SIGNATURE >> 24)};
    module.attr("DCX_SIGNATURE") = py::bytes(signature);

    py::list codes;
#define PCX_RESULT_ENTRY(name, value, text) codes.append(py::make_tuple(#name, value, text));
    PCX_RESULT_CODES(PCX_RESULT_ENTRY)
#undef PCX_RESULT_ENTRY
    module.attr("result_codes") = codes;

    module.def("describe", &describeFile, py::arg("path"),
               "(page, pages, width, height, bits, planes, x dpi, y dpi, compression) a page");
    module.def("page_count", &pagesOf, py::arg("path"), "the pages a file lists");
    module.def("read", &readPage, py::arg("path"), py::arg("page"), py::arg("max_pixels"),
               "(pixels, palette, x dpi, y dpi, damaged, bits) of one page");
    module.def("save", &savePixels, py::arg("path"), py::arg("pixels"), py::arg("bits"),
               py::arg("palette"), py::arg("x_dpi"), py::arg("y_dpi"), py::arg("save_flags"),
               py::arg("page_flags"), py::arg("page_number"), py::arg("shown"));
    module.def("delete_page", &deletePage, py::arg("path"), py::arg("page"), py::arg("shown"));
    py::class_<PythonEdit>(module, "Edit", "a file's edit under its lock, on a temporary")
        .def(py::init<const std::string&, bool>(), py::arg("path"), py::arg("copy"))
        .def_property_readonly("path", &PythonEdit::path)
        .def_property_readonly("copied", &PythonEdit::copied)
        .def("commit", &PythonEdit::commit)
        .def("close", &PythonEdit::close);
    module.def("convert", &convertPages, py::arg("path"), py::arg("pages"), py::arg("output"),
               py::arg("extension"), py::arg("salvage"));
    module.def("output_extensions", &extensionList);
    module.def("native_read_seconds", &nativeReadSeconds, py::arg("path"), py::arg("page"),
               py::arg("repeats"), py::arg("fresh"));
}
