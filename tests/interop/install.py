"""The installed tree: `cmake --install` into a temporary prefix, then pcxtool run from there
with nothing of the build folder in reach, and a host compiled with what pkg-config says.

Run with Debian's /usr/bin/python3:  install.py BUILD_DIR CXX [CXXFLAG ...]
(the flags are the build's sanitizer flags, if any, for the host compiled against it).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from images import card, read_pnm, write_pnm  # noqa: E402

BUILD = None
CXX = None
CXXFLAGS = []

# A host as an outside program is written: it includes the installed headers by the names
# pkg-config's --cflags make visible and links what --libs names.
HOST = r"""
#include <cstdio>
#include "interface/exports.h"
#include "kernel/kernel.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const int64_t handle = kernelOpen(argv[1], KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    FileInfo info{};
    info.structSize = sizeof info;
    FileOptions options{};
    options.pageNumber = 1;
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.fileOptions = &options;
    const int32_t status = fltInfo(&request);
    kernelClose(handle);
    std::printf("%s %d x %d, %d bits\n", status == RESULT_OK ? "ok" : "failed", info.width,
                info.height, info.bitsPerPixel);
    return status == RESULT_OK ? 0 : 1;
}
"""


def clean_environment():
    """The environment without anything that points pcxtool or the loader at the build."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PCXTOOL_FILTER", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH")}
    return env


class Installed(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pcx-install-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.prefix = os.path.join(self.folder, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix],
                       check=True, capture_output=True)

    def run_tool(self, tool, *args, env=None):
        return subprocess.run([tool, *args], capture_output=True, check=True,
                              env=env or clean_environment(), cwd=self.folder)

    def test_layout(self):
        for name in ("bin/pcxtool", "lib/libpcxfilter.so", "lib/libimgkernel.so",
                     "lib/pcxtool/format-png.so", "lib/pcxtool/format-tiff.so",
                     "lib/pcxtool/format-pdf.so", "lib/pkgconfig/pcxfilter.pc",
                     "share/man/man1/pcxtool.1", "include/pcxfilter/interface/records.h",
                     "include/pcxfilter/interface/results.h",
                     "include/pcxfilter/interface/exports.h",
                     "include/pcxfilter/kernel/kernel.h"):
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, name)), name)

    def test_pcxtool_runs_from_a_moved_prefix(self):
        # Moved after installing, so only run paths relative to the binary can find the
        # libraries; the kernel must come from the prefix, not from the build folder.
        moved = os.path.join(self.folder, "moved")
        os.rename(self.prefix, moved)
        tool = os.path.join(moved, "bin", "pcxtool")
        linked = subprocess.run(["ldd", tool], capture_output=True, text=True,
                                env=clean_environment(), check=True).stdout
        kernel = [line for line in linked.splitlines() if "libimgkernel.so" in line]
        self.assertEqual(len(kernel), 1, linked)
        # "libimgkernel.so => FOUND (address)": where the run path led the loader.
        found = kernel[0].split("=>")[-1].split("(")[0].strip()
        self.assertIn(os.path.realpath(os.path.join(moved, "lib")), os.path.realpath(found))

        image = card(23, 11)
        source = os.path.join(self.folder, "card.ppm")
        write_pnm(source, image)
        out = os.path.join(self.folder, "card.pcx")
        self.run_tool(tool, "encode", source, "--bits", "24", "-o", out)
        listing = self.run_tool(tool, "info", out).stdout.decode()
        self.assertIn("23 x 11, 24 bits per pixel", listing)
        self.assertEqual(read_pnm(self.run_tool(tool, "decode", out, "-o", "-").stdout),
                         [image])

        # The formats' modules and libimagequant come from the moved prefix too, loaded when
        # a command first needs them; none of their libraries is linked into pcxtool.
        for library in ("libpng", "libtiff", "libqpdf", "libimagequant"):
            self.assertNotIn(library, linked)
        if not any("sanitize" in flag for flag in CXXFLAGS):
            # The C++ runtime is inside pcxtool, and neither the kernel nor the filter needs it.
            self.assertNotIn("libstdc++", linked)
            filter_linked = subprocess.run(
                ["ldd", os.path.join(moved, "lib", "libpcxfilter.so")], capture_output=True,
                text=True, env=clean_environment(), check=True).stdout
            self.assertNotIn("libstdc++", filter_linked)
        for extension in ("png", "tif"):
            written = os.path.join(self.folder, "card." + extension)
            self.run_tool(tool, "decode", out, "-o", written)
            again = os.path.join(self.folder, extension + ".pcx")
            self.run_tool(tool, "encode", written, "--bits", "24", "-o", again)
            self.assertEqual(read_pnm(self.run_tool(tool, "decode", again, "-o", "-").stdout),
                             [image], extension)
        pdf = os.path.join(self.folder, "card.pdf")
        self.run_tool(tool, "decode", out, "-o", pdf)
        with open(pdf, "rb") as written:
            self.assertEqual(written.read(5), b"%PDF-")
        many = card(64, 32)
        write_pnm(source, many)
        reduced = os.path.join(self.folder, "reduced.pcx")
        self.run_tool(tool, "encode", source, "--bits", "4", "-o", reduced)
        self.assertIn("64 x 32, 4 bits per pixel",
                      self.run_tool(tool, "info", reduced).stdout.decode())

    def test_a_missing_module_fails_only_its_format(self):
        tool = os.path.join(self.prefix, "bin", "pcxtool")
        source = os.path.join(self.folder, "card.ppm")
        write_pnm(source, card(23, 11))
        page = os.path.join(self.folder, "card.pcx")
        self.run_tool(tool, "encode", source, "-o", page)
        png = os.path.join(self.folder, "card.png")
        self.run_tool(tool, "decode", page, "-o", png)
        os.remove(os.path.join(self.prefix, "lib", "pcxtool", "format-png.so"))

        for args, out in ((["decode", page, "-o", "again.png"], "again.png"),
                          (["encode", png, "-o", "again.pcx"], "again.pcx")):
            failed = subprocess.run([tool, *args], capture_output=True, text=True,
                                    env=clean_environment(), cwd=self.folder)
            self.assertEqual(failed.returncode, 1, args)
            self.assertIn("PNG needs a module that cannot be loaded", failed.stderr)
            self.assertIn("format-png.so", failed.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.folder, out)), args)
        for out in ("again.ppm", "again.tif"):
            self.run_tool(tool, "decode", page, "-o", out)
            self.assertTrue(os.path.getsize(os.path.join(self.folder, out)) > 0, out)
        self.run_tool(tool, "encode", source, "-o", "fresh.pcx")

    def test_pkg_config_builds_a_host(self):
        env = dict(clean_environment(),
                   PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "pcxfilter"],
                               capture_output=True, text=True, env=env, check=True).stdout.split()
        includes = [os.path.realpath(f[2:]) for f in flags if f.startswith("-I")]
        libraries = [os.path.realpath(f[2:]) for f in flags if f.startswith("-L")]
        self.assertEqual(includes, [os.path.realpath(os.path.join(self.prefix, "include",
                                                                  "pcxfilter"))])
        self.assertEqual(libraries, [os.path.realpath(os.path.join(self.prefix, "lib"))])
        self.assertIn("-lpcxfilter", flags)
        self.assertIn("-limgkernel", flags)

        host_source = os.path.join(self.folder, "host.cpp")
        with open(host_source, "w") as out:
            out.write(HOST)
        host = os.path.join(self.folder, "host")
        subprocess.run([CXX, "-std=c++20", *CXXFLAGS, host_source, "-o", host, *flags],
                       check=True, capture_output=True)

        page = os.path.join(self.folder, "page.pcx")
        source = os.path.join(self.folder, "page.ppm")
        write_pnm(source, card(17, 9))
        self.run_tool(os.path.join(self.prefix, "bin", "pcxtool"), "encode", source,
                      "--bits", "8", "-o", page)
        answer = self.run_tool(host, page, env=dict(
            clean_environment(), LD_LIBRARY_PATH=os.path.join(self.prefix, "lib")))
        self.assertEqual(answer.stdout.decode().strip(), "ok 17 x 9, 8 bits")

    def test_destdir_goes_in_front_of_the_prefix(self):
        stage = os.path.join(self.folder, "stage")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", "/opt/pcx"], check=True,
                       capture_output=True, env=dict(os.environ, DESTDIR=stage))
        self.assertTrue(os.path.isfile(os.path.join(stage, "opt", "pcx", "bin", "pcxtool")))
        self.assertTrue(os.path.isfile(os.path.join(stage, "opt", "pcx", "lib",
                                                    "libpcxfilter.so")))
        # Run from the staging folder, pcxtool finds the filter and its modules beside itself.
        tool = os.path.join(stage, "opt", "pcx", "bin", "pcxtool")
        source = os.path.join(self.folder, "card.ppm")
        write_pnm(source, card(19, 7))
        page = os.path.join(self.folder, "staged.pcx")
        self.run_tool(tool, "encode", source, "-o", page)
        png = os.path.join(self.folder, "staged.png")
        self.run_tool(tool, "decode", page, "-o", png)
        with open(png, "rb") as written:
            self.assertEqual(written.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    BUILD, CXX, *CXXFLAGS = sys.argv[1:]
    unittest.main(argv=[sys.argv[0], "-v"])
