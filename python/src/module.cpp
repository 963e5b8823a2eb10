// _pcxfilter: the filter for Python. Pages are described, decoded straight into NumPy arrays,
// saved from them, deleted, and converted to the formats table's outputs, all through the
// pcxclient library with the interpreter lock released while the filter runs. The Python side
// (pcxfilter/__init__.py) shapes the arguments and the results.
//
// File names arrive as str, bytes or os.PathLike and go to the filter as the bytes os.fsencode
// gives; names in messages come back as os.fsdecode gives them, so a name that is not UTF-8
// survives both ways. Page numbers count as Python's indices do: 1 the first page, -1 the last.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <limits>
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
#include "host/client/inputs.h"
#include "host/client/limits.h"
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
// A file name as the bytes os.fsencode gives.
using FileName = std::filesystem::path;

// Bytes of a name, or of words holding one, as os.fsdecode gives them.
py::str decoded(const std::string& bytes) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<py::ssize_t>(bytes.size())));
}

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

// A Failure as the pcxfilter.Error subclass of its result code, or of kind where given.
[[noreturn]] void raise(const Failure& failure, const char* kind = nullptr) {
    py::object errors = py::module_::import("pcxfilter.errors");
    py::object error =
        errors.attr("from_failure")(failure.code, decoded(failure.what()), decoded(failure.file),
                                    failure.page, decoded(failure.message("pcxfilter")),
                                    kind != nullptr ? py::str(kind) : py::object(py::none()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// A page PCX cannot hold: an Error that is a ValueError too, for the caller's argument.
struct PageLimit : Failure {
    explicit PageLimit(const Failure& failure) : Failure(failure) {}
};

// Runs body, turning what the client throws into pcxfilter errors. body releases the
// interpreter lock itself around the filter's work.
template <typename Body> auto guarded(const std::string& file, int32_t page, Body&& body) {
    try {
        return body();
    } catch (const py::error_already_set&) {
        throw;
    } catch (const PageLimit& failure) {
        raise(failure, "PageLimitError");
    } catch (const Failure& failure) {
        raise(failure);
    } catch (const std::invalid_argument& error) {
        PyErr_SetObject(PyExc_ValueError, decoded(error.what()).ptr());
        throw py::error_already_set();
    } catch (const std::bad_alloc&) {
        raise(noMemory(file, {}, page));
    } catch (const std::exception& error) {
        raise(Failure(file, page, error.what()));
    }
}

// The page count of a file that can be read by name, or the failure of its first page.
int32_t countPages(const std::string& path) {
    requireRegularFile(path);
    const int32_t total = pageCount(path);
    if (total < 1) {
        throw countFailure(path);
    }
    return total;
}

// "1 to 3, or -3 to -1 from the end": the numbers that name a page.
std::string numbersOf(int32_t last, int32_t total) {
    const std::string ahead = last == 1 ? "1" : "1 to " + std::to_string(last);
    if (total == 0) {
        return ahead;
    }
    const std::string behind = total == 1 ? "-1" : std::to_string(-total) + " to -1";
    return ahead + ", or " + behind + " from the end";
}

// A page number as Python gives it, of any size: its value, or for one past 64 bits the nearest
// (out of range all the same), and its digits for the words.
struct PageNumber {
    int64_t value;
    std::string digits;
    // The number to show before it is checked: 0 for one that is not a plain page number.
    int32_t asked() const {
        return value > 0 && value <= std::numeric_limits<int32_t>::max()
                   ? static_cast<int32_t>(value)
                   : 0;
    }
};

PageNumber pageNumberOf(const py::int_& page) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(page.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return {overflow > 0   ? std::numeric_limits<int64_t>::max()
            : overflow < 0 ? std::numeric_limits<int64_t>::min()
                           : value,
            py::str(static_cast<const py::handle&>(page)).cast<std::string>()};
}

// The page a number names in a file of total pages: 1 the first, -1 the last; with beyond,
// total + 1 too (an insert there appends). Any other number is the file's ERR_PAGE_RANGE, as
// the filter would say it for a page past the end; the error keeps a negative number as its
// page, and the words say any number the message would leave out.
int32_t listedPage(const std::string& path, const PageNumber& page, int32_t total,
                   bool beyond = false) {
    const int32_t last = total + (beyond ? 1 : 0);
    const int64_t number = page.value < 0 ? total + 1 + page.value : page.value;
    if (number >= 1 && number <= last) {
        return static_cast<int32_t>(number);
    }
    const bool fits = page.value >= std::numeric_limits<int32_t>::min() &&
                      page.value <= std::numeric_limits<int32_t>::max();
    const std::string words =
        (page.asked() != 0 ? "" : "no page " + page.digits + ": ") + pagesMessage(total) + " (" +
        (beyond ? "a page goes in before " : "") + numbersOf(last, total) + ")";
    throw resultFailure(path, fits ? static_cast<int32_t>(page.value) : 0, ERR_PAGE_RANGE, words);
}

// The page a number names, counted and described in one open of the file. Throws Failure.
PageDescription describedPage(const std::string& path, const PageNumber& number) {
    requireRegularFile(path);
    FileDescription described = describePages(
        path, [&](int32_t total) { return std::vector<int32_t>{listedPage(path, number, total)}; });
    if (described.failure) {
        throw *described.failure;
    }
    DescribedPage& chosen = described.pages.front();
    if (chosen.failure) {
        throw *chosen.failure;
    }
    return std::move(*chosen.description);
}

using PageTuple =
    std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, std::string>;

// Every page of a file, or the one page a number names.
std::vector<PageTuple> describeFile(const FileName& name, const std::optional<py::int_>& number) {
    const std::string& path = name.native();
    const std::optional<PageNumber> only =
        number ? std::optional(pageNumberOf(*number)) : std::nullopt;
    return guarded(path, only ? only->asked() : 0, [&] {
        std::vector<PageTuple> pages;
        py::gil_scoped_release unlocked;
        const int32_t total = countPages(path);
        const int32_t from = only ? listedPage(path, *only, total) : 1;
        const int32_t to = only ? from : total;
        for (int32_t page = from; page <= to; ++page) {
            FileInfo info;
            const int32_t status = describeAnyPage(path, page, info);
            if (status != RESULT_OK) {
                throw infoFailure(path, page, status);
            }
            requireDrawable(path, page, info);
            pages.emplace_back(page, info.totalPages, info.width, info.height, info.bitsPerPixel,
                               pagePlanes(path, page), info.xResolution, info.yResolution,
                               compressionName(info));
        }
        return pages;
    });
}

int32_t pagesOf(const FileName& name) {
    const std::string& path = name.native();
    return guarded(path, 0, [&] {
        py::gil_scoped_release unlocked;
        return countPages(path);
    });
}

// The page a number names (1 the first, -1 the last), where an edit puts one: with insert,
// the page before which (one past the last appends; a file not there yet has no pages, and
// inserting before its page 1 makes it).
int32_t pageNumber(const FileName& name, const py::int_& number, bool insert) {
    const std::string& path = name.native();
    const PageNumber page = pageNumberOf(number);
    return guarded(path, page.asked(), [&] {
        py::gil_scoped_release unlocked;
        std::error_code unknown;
        const bool absent = insert && !std::filesystem::exists(name, unknown) && !unknown;
        return listedPage(path, page, absent ? 0 : countPages(path), insert);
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
py::tuple readPage(const FileName& name, const py::int_& asked, uint64_t maxPixels) {
    const std::string& path = name.native();
    const PageNumber number = pageNumberOf(asked);
    return guarded(path, number.asked(), [&] {
        PageDescription described;
        {
            py::gil_scoped_release unlocked;
            described = describedPage(path, number);
        }
        const FileInfo& info = described.info;
        const int32_t page = described.page;
        const int32_t bits = pcx::rowDepth(info.bitsPerPixel);
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 24) {
            throw resultFailure(path, page, ERR_BAD_BITS);
        }
        requirePixels(path, page, info.width, info.height, {maxPixels, "max_pixels=N"});
        requireWholeLines(path, described);
        py::array_t<uint8_t> pixels(arrayShape(info, bits));
        pcxpython::ArraySink sink(pixels.mutable_data(), info.width, info.height, bits);
        std::vector<Damage> damages;
        {
            py::gil_scoped_release unlocked;
            const pcxpython::Prefault ahead(pixels.mutable_data(),
                                            static_cast<size_t>(pixels.nbytes()));
            damages = load(path, described, sink, OnDamage::salvage);
        }
        const std::vector<Rgb>& colours = sink.palette();
        py::array_t<uint8_t> palette({static_cast<py::ssize_t>(colours.size()), py::ssize_t{3}});
        uint8_t* entry = palette.mutable_data();
        for (const Rgb& colour : colours) {
            *entry++ = colour.red;
            *entry++ = colour.green;
            *entry++ = colour.blue;
        }
        const Resolution dpi = writtenResolution(info.xResolution, info.yResolution);
        return py::make_tuple(pixels, palette, dpi.x, dpi.y, !damages.empty(), info.bitsPerPixel,
                              page);
    });
}

// Save pixels as one page. Indices at 1, 4 or 8 bits and RGB at 24 go to the saver as they
// are; anything else (RGB below 24 bits, indices at 24) through the same colour conversion
// pcxtool encode uses. path may be an edit's temporary; failures name the file as shown. A page
// PCX cannot hold is a PageLimitError (a ValueError too), in the words every host refuses it
// with.
void savePixels(const FileName& name, const Pixels& pixels, int32_t bits, const Pixels& palette,
                int32_t xDpi, int32_t yDpi, uint32_t saveFlags, uint32_t pageFlags,
                int32_t pageNumber, const FileName& shownName) {
    const std::string& path = name.native();
    const std::string& shown = shownName.native();
    guarded(shown, pageNumber, [&] {
        const bool rgb = pixels.ndim() == 3;
        if ((pixels.ndim() != 2 && !rgb) || (rgb && pixels.shape(2) != 3)) {
            throw std::invalid_argument("pixels must be H x W indices or H x W x 3 RGB");
        }
        try {
            requireWritable(shown, 0, pixels.shape(1), pixels.shape(0), bits);
        } catch (const Failure& failure) {
            throw PageLimit(failure);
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
void deletePage(const FileName& name, const py::int_& asked, const FileName& shownName) {
    const std::string& path = name.native();
    const std::string& shown = shownName.native();
    const PageNumber number = pageNumberOf(asked);
    guarded(shown, number.asked(), [&] {
        py::gil_scoped_release unlocked;
        const int32_t total = countPages(path);
        const int32_t page = listedPage(shown, number, total);
        DeletePageRequest request{path.c_str(), static_cast<uint32_t>(page)};
        const int32_t status = filter().deletePage(&request);
        if (status != RESULT_OK) {
            std::string detail;
            if (status == ERR_NOT_MULTIPAGE || status == ERR_PAGE_RANGE) {
                detail = pagesMessage(total);
            }
            throw resultFailure(shown, page, status, detail);
        }
    });
}

// A file's edit for Python (pcxfilter._editing): the client's FileEdit, its lock waited for
// without the interpreter lock so that the thread holding it can finish. close() lets the
// lock and the temporary go at once, as a traceback may keep the object alive long after.
class PythonEdit {
  public:
    // A file to copy is one the filter could read: copying a FIFO would wait on it.
    PythonEdit(const FileName& name, bool copy) : file_(name.native()) {
        guarded(file_, 0, [&] {
            py::gil_scoped_release unlocked;
            if (copy) {
                requireRegularFile(file_);
            }
            edit_.emplace(file_, copy);
        });
    }
    py::bytes path() const { return open().path(); }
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
std::vector<std::string> convertPages(const FileName& name, const std::vector<int32_t>& pages,
                                      const FileName& outputName, const std::string& extension,
                                      bool salvage) {
    const std::string& path = name.native();
    const std::string& output = outputName.native();
    return guarded(path, pages.empty() ? 0 : pages.front(), [&] {
        py::gil_scoped_release unlocked;
        requireRegularFile(path);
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
double nativeReadSeconds(const FileName& name, int32_t page, int32_t repeats, bool fresh) {
    const std::string& path = name.native();
    return guarded(path, page, [&] {
        py::gil_scoped_release unlocked;
        requireRegularFile(path);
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
    // A file of another format is named as such in the refusal, as pcxtool names it.
    setFormatNamer(recognisedFormat);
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
    module.attr("MAX_SIDE") = MAX_SIDE;
    module.attr("MAX_DPI") = MAX_DPI;
    const std::string signature{
        static_cast<char>(DCX_SIGNATURE & 0xFF), static_cast<char>(DCX_SIGNATURE >> 8 & 0xFF),
        static_cast<char>(DCX_SIGNATURE >> 16 & 0xFF), static_cast<char>(DCX_SIGNATURE >> 24)};
    module.attr("DCX_SIGNATURE") = py::bytes(signature);

    py::list codes;
#define PCX_RESULT_ENTRY(name, value, text) codes.append(py::make_tuple(#name, value, text));
    PCX_RESULT_CODES(PCX_RESULT_ENTRY)
#undef PCX_RESULT_ENTRY
    module.attr("result_codes") = codes;

    module.def("describe", &describeFile, py::arg("path"), py::arg("page") = py::none(),
               "(page, pages, width, height, bits, planes, x dpi, y dpi, compression) of every "
               "page, or of the one page named (1 the first, -1 the last)");
    module.def("saved_depth", &pcx::savedDepth, py::arg("bits"),
               "the depth a page of these bits is written at (32 as 24, 2 as 4)");
    module.def("page_count", &pagesOf, py::arg("path"), "the pages a file lists");
    module.def("page_number", &pageNumber, py::arg("path"), py::arg("page"), py::arg("insert"),
               "the page a number names (1 the first, -1 the last), or with insert the page "
               "before which a new one goes (one past the last appends)");
    module.def("read", &readPage, py::arg("path"), py::arg("page"), py::arg("max_pixels"),
               "(pixels, palette, x dpi, y dpi, damaged, bits, page) of one page");
    module.def("save", &savePixels, py::arg("path"), py::arg("pixels"), py::arg("bits"),
               py::arg("palette"), py::arg("x_dpi"), py::arg("y_dpi"), py::arg("save_flags"),
               py::arg("page_flags"), py::arg("page_number"), py::arg("shown"));
    module.def("delete_page", &deletePage, py::arg("path"), py::arg("page"), py::arg("shown"));
    py::class_<PythonEdit>(module, "Edit", "a file's edit under its lock, on a temporary")
        .def(py::init<const FileName&, bool>(), py::arg("path"), py::arg("copy"))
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
