"""The shapes of file that broke other PCX readers, run through every host of this build.

Run with Debian's /usr/bin/python3:  attacks.py BUILD_DIR HOST...
HOST is pcxtool, module (the Python module in BUILD_DIR/python), pixbuf (the desktop loaders
through Python GObject, with BUILD_DIR/lib/loaders.cache), fed (the loader modules fed
directly by feed_pixbuf_module) or qt (the Qt plugins through PyQt). In a sanitized build the
hosts in Python run the interpreter with the sanitizer runtime named by PCX_PYTHON_PRELOAD
preloaded. Every case is one file of our own making with the outcome every host must give it:
a refusal in the client library's words, or the page's pixels (and, for a page whose data
runs out, the words of the damage). Each host runs as a child with a timeout that only
catches hangs, and the children's peak memory is bounded.
"""
import concurrent.futures
import hashlib
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from typing import NamedTuple, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
import images  # noqa: E402
from interop import dcx_file, packed, pcx_page, with_window  # noqa: E402

BUILD = None
HANG = 60  # seconds: a child still running then is hung
SANITIZED = False
PRELOAD = os.environ.get("PCX_PYTHON_PRELOAD") or os.environ.get("LD_PRELOAD", "")
PYTHON_HOSTS = ("module", "pixbuf", "qt")
MEGABYTES = 200  # the peak memory of any child; a sanitized child's shadow memory is extra

BLACK_WHITE = b"\0\0\0\xff\xff\xff"
BAD_FORMAT = "not a readable PCX page (ERR_BAD_FORMAT)"
LIMIT = 178956970


class Case(NamedTuple):
    name: str
    data: bytes
    pages: dict  # page number: Outcome
    count: Optional[int] = None  # pages the file lists, when info answers at all


class Outcome(NamedTuple):
    image: Optional[tuple] = None  # (width, height, rgb bytes) when the page decodes
    words: Optional[str] = None  # the refusal, or with an image the damage


def refused(words, page=1):
    return Outcome(None, "page %d: %s" % (page, words))


def past_end(data, start, page):
    """The refusal of a DCX page listed at start, past the end of data."""
    return refused("the page starts at byte %d, past the end of the file (%d bytes) "
                   "(ERR_BAD_FORMAT)" % (start, len(data)), page)


def grey_image(width, height, bits, at=lambda x, y: (x + y)):
    """A page of indices at(x, y) through the grey ramp of its trailer (8 bits) or black and
    white (1 bit), as (page bytes, image)."""
    levels = 1 << bits
    rows = [[packed([at(x, y) % levels for x in range(width)], bits)] for y in range(height)]
    trailer = bytes(i for i in range(256) for _ in range(3)) if bits == 8 else None
    page = pcx_page(width, height, bits, 1, rows, palette256=trailer)
    return page, index_image(width, height, bits, at)


def index_image(width, height, bits, at):
    levels = 1 << bits
    colour = (lambda i: bytes((i, i, i))) if bits == 8 else \
        (lambda i: BLACK_WHITE[3 * i:3 * i + 3])
    return width, height, b"".join(colour(at(x, y) % levels) for y in range(height)
                                   for x in range(width))


def header_of(page, **fields):
    """The page with header fields replaced, each packed as the header holds it."""
    formats = {"bits": (3, "<B"), "x_min": (4, "<h"), "y_min": (6, "<h"), "x_max": (8, "<h"),
               "y_max": (10, "<h"), "planes": (65, "<B"), "line": (66, "<h")}
    out = bytearray(page)
    for name, value in fields.items():
        at, form = formats[name]
        struct.pack_into(form, out, at, value)
    return bytes(out)


def bare_header(width, height, bits, planes, line, tail=2):
    """A header claiming the page, and `tail` bytes of data."""
    page = pcx_page(1, 1, bits, planes, [[b"\0"] * planes])[:128]
    x_min = 0 if width <= 32768 else -32768
    y_min = 0 if height <= 32768 else -32768
    return with_window(header_of(page, line=line), x_min, y_min, x_min + width - 1,
                       y_min + height - 1) + b"\xc1\x00" * (tail // 2)


def reader_cases():
    """(name, file, outcomes): the table of hostile pages, each named after the fault it
    provokes in a careless reader."""
    grey, grey_px = grey_image(24, 8, 8)
    mono, mono_px = grey_image(17, 3, 1)
    width, height, pixels = grey_px
    cases = []

    def add(name, data, pages, count=None):
        cases.append(Case(name, data, pages, count))

    # The line length: a reader that trusts it reads or writes past its row.
    add("line_bytes_zero", header_of(grey, line=0),
        {1: refused(BAD_FORMAT)})
    add("line_bytes_negative", header_of(grey, line=-2),
        {1: refused(BAD_FORMAT)})
    add("line_bytes_most_negative", header_of(grey, line=-32768),
        {1: refused(BAD_FORMAT)})
    add("width_beyond_line_8bit", header_of(grey, line=12),
        {1: refused("its lines hold 12 of the page's 24 pixels (damaged header)")})
    add("width_beyond_line_1bit", header_of(mono, line=2),
        {1: refused("its lines hold 16 of the page's 17 pixels (damaged header)")})
    # Planes times line bytes: the largest line of the most planes, in a file of a few bytes.
    add("planes_times_line_24bit", bare_header(32767, 1, 8, 3, 32767),
        {1: Outcome((32767, 1, bytes(3 * 32767)),
                    "page 1: the page data ends at row 1 of 1 (damaged or cut file)")})
    add("planes_times_line_32bit", bare_header(32767, 1, 8, 4, 32767),
        {1: Outcome((32767, 1, bytes(3 * 32767)),
                    "page 1: the page data ends at row 1 of 1 (damaged or cut file)")})
    add("planes_zero", header_of(grey, planes=0), {1: refused(BAD_FORMAT)})
    add("planes_many", header_of(grey, planes=255), {1: refused(BAD_FORMAT)})
    # Runs: one crossing from row to row decodes on; one past the last row is left unread.
    ramp = b"\x0c" + bytes(i for i in range(256) for _ in range(3))
    across = pcx_page(4, 2, 8, 1, [[b""]] * 2)[:128] + b"\xc8\x07" + ramp
    add("run_across_rows", across, {1: Outcome((4, 2, b"\x07" * 24))})
    past = bytearray(mono)
    past[128:] = b"\xff\x00" * 2 + b"\xc2\xff" + b"\xff\x55" * 10
    add("run_past_last_row", bytes(past),
        {1: Outcome((17, 3, bytes(3 * 17 * 3)))})
    add("run_count_at_end_of_file", mono[:128] + b"\xff",
        {1: Outcome((17, 3, bytes(3 * 17 * 3)),
                    "page 1: the page data ends at row 1 of 3 (damaged or cut file)")})
    # Palettes: a trailer that cannot be there, and a header cut inside its colour map.
    add("trailer_in_short_file", grey[:128 + 48],
        {1: refused("a seek did not reach its target (ERR_SEEK)")})
    no_marker = grey[:-769] + b"\x0b" + grey[-768:]
    add("trailer_without_marker", no_marker, {1: Outcome(grey_px)})
    four = pcx_page(3, 1, 4, 1, [[b"\x01\x20"]], palette16=bytes(range(48)))
    add("colour_map_cut", four[:40], {1: refused(BAD_FORMAT)})
    add("header_cut_before_planes", four[:64], {1: refused(BAD_FORMAT)})
    # Claims far beyond the file.
    add("window_65535_in_130_bytes", bare_header(65535, 65535, 1, 1, 8192),
        {1: refused("the page is 65535 x 65535 pixels, more than the limit of %d" % LIMIT)})
    add("window_just_over_limit", bare_header(13378, 13378, 8, 1, 13378),
        {1: refused("the page is 13378 x 13378 pixels, more than the limit of %d" % LIMIT)})
    add("window_4096_in_130_bytes", bare_header(4096, 4096, 8, 3, 4096),
        {1: Outcome((4096, 4096, bytes(3 * 4096 * 4096)),
                    "page 1: the page data ends at row 1 of 4096 (damaged or cut file)")})
    # Windows that run backwards.
    add("window_backwards", with_window(grey, 0, 0, -6, 7),
        {1: refused("the page is -5 x 8 pixels (not a drawable page)")})
    add("window_empty", with_window(grey, 5, 0, 4, 7),
        {1: refused("the page is 0 x 8 pixels (not a drawable page)")})
    add("window_wraps", with_window(grey, 32767, 0, -32768, 7),
        {1: refused("the page is -65534 x 8 pixels (not a drawable page)")})
    add("window_rows_backwards", with_window(grey, 0, 9, 23, 2),
        {1: refused("the page is 24 x -6 pixels (not a drawable page)")})

    # DCX page tables.
    pages = [grey_image(4 + p, 3, 8) for p in range(3)]
    good = dcx_file([p for p, _ in pages])
    offsets = list(struct.unpack("<3I", good[4:16]))
    images_of = [image for _, image in pages]
    add("dcx_offset_into_table", dcx_file([p for p, _ in pages], [8] + offsets[1:]),
        {1: refused(BAD_FORMAT), 2: Outcome(images_of[1]), 3: Outcome(images_of[2])}, 3)
    past = dcx_file([p for p, _ in pages], offsets[:2] + [1 << 20])
    add("dcx_offset_past_end", past,
        {1: Outcome(images_of[0]), 2: Outcome(images_of[1]), 3: past_end(past, 1 << 20, 3)}, 3)
    last = dcx_file([p for p, _ in pages], offsets[:2] + [0xFFFFFFFF])
    add("dcx_offset_at_table_end", last,
        {1: Outcome(images_of[0]), 3: past_end(last, 0xFFFFFFFF, 3)}, 3)
    add("dcx_duplicated", dcx_file([p for p, _ in pages], [offsets[1]] * 3),
        {1: Outcome(images_of[1]), 3: Outcome(images_of[1])}, 3)
    add("dcx_unordered", dcx_file([p for p, _ in pages], offsets[::-1]),
        {1: Outcome(images_of[2]), 2: Outcome(images_of[1]), 3: Outcome(images_of[0])}, 3)
    full = struct.pack("<I", 0x3ADE68B1) + struct.pack("<I", 4100) * 1024 + pages[0][0]
    add("dcx_full_table_unterminated", full,
        {1: Outcome(images_of[0]), 1023: Outcome(images_of[0])}, 1023)
    add("dcx_no_pages", struct.pack("<2I", 0x3ADE68B1, 0), {1: refused(BAD_FORMAT)})
    # The table as the filter walks it: its bytes, then zeros; page 1 is listed at byte 16.
    cut = struct.pack("<I", 0x3ADE68B1) + b"\x10\x00"
    add("dcx_table_cut", cut, {1: past_end(cut, 16, 1)})
    return cases


WIDTHS = (1, 7, 9, 15, 17, 31, 33)
DEPTHS = (1, 4, 8, 24)


def writer_source(width, height, bits):
    """An image that fits the depth exactly: it reads back as it was written."""
    if bits == 1:
        return images.text_page(width, height)
    if bits == 4:
        return images.few_colours(width, height)
    if bits == 8:
        return images.grey_ramp(width, height)
    return images.card(width, height)


def writer_cases():
    return [("write_%dx%d_%dbit" % (width, height, bits), width, height, bits)
            for bits in DEPTHS for width in WIDTHS for height in (1, 5)]


# The hosts, each a child process answering one question about one file.

def child(args, timeout=HANG, **kwargs):
    # A sanitizer runtime preloaded for sanitized modules is the interpreter's alone: a
    # sanitized pcxtool carries its own. The interpreter's leaks are by design, so only its
    # children go without leak checks.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if args[0] == sys.executable and SANITIZED:
        env["LD_PRELOAD"] = PRELOAD
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "detect_leaks=0"]))
    return subprocess.run(args, capture_output=True, timeout=timeout, env=env, **kwargs)


def child_python(mode, *args):
    """This file run as a child doing one host's part (see main)."""
    return child([sys.executable, os.path.abspath(__file__), "--child", mode, BUILD] +
                 [str(a) for a in args])


def answer(result):
    """A child's JSON answer as an Outcome; a child that died is a fault of its own."""
    if result.returncode not in (0, 1) or not result.stdout:
        raise AssertionError("child died (%d): %s" % (result.returncode,
                                                      result.stderr.decode()[-2000:]))
    got = json.loads(result.stdout)
    image = (got["width"], got["height"], got["sha"]) if "sha" in got else None
    return Outcome(image, got.get("words"))


def digest(pixels):
    """Pixels as the children report them: big pages cost no JSON."""
    return hashlib.sha256(pixels).hexdigest()


def module_read(path, page):
    import numpy as np
    import pcxfilter
    try:
        read = pcxfilter.read(path, page)
    except pcxfilter.Error as error:
        return {"words": str(error)}
    pixels = read.pixels if read.pixels.ndim == 3 else read.palette[read.pixels]
    out = {"width": read.width, "height": read.height,
           "sha": digest(np.ascontiguousarray(pixels, np.uint8).tobytes())}
    if read.damaged:
        out["words"] = "damaged"
    return out


def module_info(path):
    import pcxfilter
    try:
        return {"count": pcxfilter.info(path)[0].pages}
    except pcxfilter.Error as error:
        return {"words": str(error)}


def module_write(path, width, height, bits):
    import numpy as np
    import pcxfilter
    _, _, rgb = writer_source(width, height, bits)
    pixels = np.frombuffer(rgb, np.uint8).reshape(height, width, 3)
    if bits == 24:
        pcxfilter.write(path, pixels, bits=24)
    else:
        colours, indices = np.unique(pixels.reshape(-1, 3), axis=0, return_inverse=True)
        pcxfilter.write(path, indices.reshape(height, width).astype(np.uint8), bits=bits,
                        palette=colours)
    return {}


def pixbuf_setup():
    os.environ["GDK_PIXBUF_MODULE_FILE"] = os.path.join(BUILD, "lib", "loaders.cache")
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib
    return GdkPixbuf, GLib


def pixbuf_rgb(pixbuf):
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    return b"".join(data[y * stride:y * stride + 3 * width] for y in range(height))


def pixbuf_read(path, page):
    """Page 1 whole from the file, and fed in pieces: the two must agree."""
    GdkPixbuf, GLib = pixbuf_setup()
    try:
        whole = GdkPixbuf.Pixbuf.new_from_file(path)
        out = {"width": whole.get_width(), "height": whole.get_height(),
               "sha": digest(pixbuf_rgb(whole))}
    except GLib.Error as error:
        out = {"words": error.message}
    with open(path, "rb") as f:
        data = f.read()
    kind = "dcx" if data[:4] == struct.pack("<I", 0x3ADE68B1) else "pcx"
    loader = GdkPixbuf.PixbufLoader.new_with_type(kind)
    try:
        for at in range(0, len(data), 997):
            loader.write(data[at:at + 997])
        loader.close()
        fed = None
    except GLib.Error as error:
        fed = error.message
    if fed is None and "sha" in out:
        fed_sha = digest(pixbuf_rgb(loader.get_pixbuf()))
    if (fed is None) != ("words" not in out) or (fed and not out["words"].endswith(fed)) or \
            (fed is None and fed_sha != out["sha"]):
        out["disagree"] = "fed in pieces: %s" % fed
    return out


def pixbuf_write(path, width, height, bits):
    GdkPixbuf, _ = pixbuf_setup()
    _, _, rgb = writer_source(width, height, bits)
    pixbuf = GdkPixbuf.Pixbuf.new_from_data(rgb, GdkPixbuf.Colorspace.RGB, False, 8, width,
                                            height, 3 * width)
    pixbuf.savev(path, "pcx", [], [])
    return {}


def qt_read(path, page, major):
    """The page through Qt's QImageReader with our plugin for Qt `major`; a refusal in the
    words the plugin gives qWarning."""
    os.environ["QT_PLUGIN_PATH"] = os.path.join(BUILD, "lib", "qt%d" % major)
    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    if major == 6:
        from PyQt6.QtCore import qInstallMessageHandler
        from PyQt6.QtGui import QImage, QImageReader
    else:
        from PyQt5.QtCore import qInstallMessageHandler
        from PyQt5.QtGui import QImage, QImageReader
    said = []
    qInstallMessageHandler(lambda kind, context, text: said.append(text))
    # The key named, as a program opening a .pcx or .dcx file does: by content Qt passes over
    # a page whose header is refused, with words of its own.
    with open(path, "rb") as f:
        kind = b"dcx" if f.read(4) == struct.pack("<I", 0x3ADE68B1) else b"pcx"
    reader = QImageReader(path, kind)
    if page > 1 and not reader.jumpToImage(page - 1):
        return {"words": "no page %d of %d" % (page, reader.imageCount())}
    image = reader.read()
    if image.isNull():
        return {"words": " / ".join(said) or reader.errorString()}
    image = image.convertToFormat(QImage.Format.Format_RGB888)
    width, height, stride = image.width(), image.height(), image.bytesPerLine()
    bits = image.constBits()
    bits.setsize(image.sizeInBytes())
    data = bytes(bits)
    return {"width": width, "height": height,
            "sha": digest(b"".join(data[y * stride:y * stride + 3 * width]
                                   for y in range(height)))}


CHILDREN = {"module_read": module_read, "module_info": module_info,
            "module_write": module_write, "pixbuf_read": pixbuf_read,
            "pixbuf_write": pixbuf_write, "qt_read": qt_read}


UNDRAWABLE = "(not a drawable page)"


def refusal(case, header_only=False):
    """The words of the first page of the case that is refused, or None; with header_only,
    of a refusal that the page's header alone decides (info gives those too)."""
    refused = [o.words for _, o in sorted(case.pages.items()) if o.image is None and (
        not header_only or "(ERR_BAD_FORMAT)" in o.words or UNDRAWABLE in o.words)]
    return refused[0] if refused else None


class Attacks(unittest.TestCase):
    """Every case through every host asked for; each outcome equal to the table's."""

    hosts = ()

    @classmethod
    def absent(cls, host):
        """Why the host is not run here, or None."""
        if host not in cls.hosts:
            return "%s not asked for" % host
        if host in PYTHON_HOSTS and SANITIZED and not os.path.isfile(PRELOAD):
            return "%s: no sanitizer runtime to preload into Python (PCX_PYTHON_PRELOAD=%r)" % (
                host, PRELOAD)
        return None

    def need(self, host):
        reason = self.absent(host)
        if reason:
            self.skipTest(reason)
        if host == "pixbuf":
            # Without it gdk-pixbuf knows no loaders and calls every type unsupported.
            cache = os.path.join(BUILD, "lib", "loaders.cache")
            self.assertTrue(os.path.isfile(cache), "no loaders cache " + cache)

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pcx-attacks-")
        cls.tool = os.path.join(BUILD, "bin", "pcxtool")
        cls.cases = reader_cases()
        for case in cls.cases:
            with open(os.path.join(cls.folder, case.name + ".pcx"), "wb") as f:
                f.write(case.data)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def tearDown(self):
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss >> 10
        bound = MEGABYTES * (8 if SANITIZED else 1)
        self.assertLess(peak, bound, "a child's peak memory was %d MB" % peak)

    def path(self, case):
        return os.path.join(self.folder, case.name + ".pcx")

    def side_by_side(self, work, items):
        """work(item) for every item, four children at a time; the failures as subtests."""
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            futures = [(item, pool.submit(work, item)) for item in items]
        for item, future in futures:
            with self.subTest(item[0] if isinstance(item, tuple) else item):
                future.result()

    def assertOutcome(self, got, expected, host, damaged_pixels=False):
        """got as expected; a damaged page's pixels only from a host that keeps them."""
        if expected.image is None or (expected.words and not damaged_pixels):
            self.assertIsNone(got.image, host)
            self.assertIsNotNone(got.words, host)
            self.assertIn(expected.words, got.words, host)
            return
        self.assertIsNotNone(got.image, "%s refused: %s" % (host, got.words))
        self.assertEqual(got.image[:2], expected.image[:2], host)
        self.assertEqual(got.image[2], digest(expected.image[2]), "%s: other pixels" % host)
        if expected.words is None:
            self.assertIsNone(got.words, host)
        else:
            self.assertIsNotNone(got.words, "%s: no damage reported" % host)

    def each_page(self):
        return [(case.name, case, page, outcome) for case in self.cases
                for page, outcome in sorted(case.pages.items())]

    # pcxtool

    def pcxtool_decode(self, path, page):
        out = path + ".%d.ppm" % page
        result = child([self.tool, "decode", path, "--page", str(page), "-o", out], text=True)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        image = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                width, height, pixels = images.read_pnm(f.read())[0]
            image = (width, height, digest(pixels))
            os.unlink(out)
        words = result.stderr.strip() or None
        if result.returncode == 1:
            self.assertTrue(words, "failed without words")
        return Outcome(image, words)

    def test_pcxtool(self):
        self.need("pcxtool")

        def one(item):
            _, case, page, expected = item
            path = self.path(case)
            self.assertOutcome(self.pcxtool_decode(path, page), expected, "pcxtool decode")
            described = child([self.tool, "info", "--json", path], text=True)
            self.assertEqual(described.returncode, 1 if refusal(case, True) else 0,
                             described.stdout)
            if case.count is not None:
                self.assertEqual(json.loads(described.stdout)[0]["pages"], case.count)
            checked = child([self.tool, "check", path], text=True)
            whole = all(o.image is not None and o.words is None for o in case.pages.values())
            self.assertEqual(checked.returncode, 0 if whole else 1, checked.stderr)
            if expected.words and page == 1:
                self.assertIn(expected.words, checked.stderr + described.stderr)

        self.side_by_side(one, self.each_page())

    # the Python module

    def test_module(self):
        self.need("module")

        def one(item):
            _, case, page, expected = item
            path = self.path(case)
            got = answer(child_python("module_read", path, page))
            self.assertOutcome(got, expected, "pcxfilter.read", damaged_pixels=True)
            described = json.loads(child_python("module_info", path).stdout)
            words = refusal(case, True)
            if words and UNDRAWABLE not in words:
                self.assertIn(words, described.get("words", ""))
            elif case.count:
                self.assertEqual(described.get("count"), case.count, described)

        self.side_by_side(one, self.each_page())

    def test_module_info_refuses_undrawable_pages(self):
        # pcxfilter.info refuses a page of no pixels, as pcxtool info does.
        self.need("module")
        for case in self.cases:
            words = refusal(case, True)
            if words and UNDRAWABLE in words:
                described = json.loads(child_python("module_info", self.path(case)).stdout)
                self.assertIn(words, described.get("words", ""), case.name)

    # the desktop loaders

    def test_pixbuf(self):
        self.need("pixbuf")

        def one(item):
            _, case, page, expected = item
            result = child_python("pixbuf_read", self.path(case), page)
            got = answer(result)
            self.assertNotIn("disagree", json.loads(result.stdout))
            if expected.image is not None and expected.words:
                # Its own words for a damaged page (see the test below); the damage reported.
                self.assertIsNone(got.image)
                self.assertIn("damaged", got.words)
            else:
                self.assertOutcome(got, expected, "gdk-pixbuf")

        self.side_by_side(one, self.first_pages())

    def first_pages(self):
        return [item for item in self.each_page() if item[2] == 1]

    def test_pixbuf_damage_in_the_shared_words(self):
        # The desktop loader words the damage of a cut page as every host does.
        self.need("pixbuf")
        for _, case, page, expected in self.first_pages():
            if expected.image is not None and expected.words:
                got = answer(child_python("pixbuf_read", self.path(case), page))
                self.assertIn(expected.words, got.words, case.name)

    def test_fed_module(self):
        self.need("fed")
        feeder = os.path.join(BUILD, "bin", "feed_pixbuf_module")
        for kind in ("pcx", "dcx"):
            with self.subTest(kind):
                module = os.path.join(BUILD, "lib", "libpixbufloader-%s.so" % kind)
                result = child([feeder, module, "61", self.folder], text=True)
                # Refusals are counted as such; only faults or leftovers are failures.
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertRegex(result.stdout, r" 0 faults; 0 blocks and 0 files left open")

    # the Qt image-format plugins, through PyQt

    def test_qt(self):
        self.need("qt")
        built = [major for major in (6, 5)
                 if os.path.exists(os.path.join(BUILD, "lib", "qt%d" % major, "imageformats"))]
        self.assertTrue(built, "no Qt plugin in this build")

        def one(item):
            _, case, page, expected, major = item
            got = answer(child_python("qt_read", self.path(case), page, major))
            # A damaged page fails whole in Qt, in the words of the damage.
            self.assertOutcome(got, expected, "Qt %d" % major)

        self.side_by_side(one, [item + (major,) for item in self.each_page()
                                for major in built])

    # the writers: every odd width at every depth, and one-row pages

    def test_writers(self):
        writers = [w for w in ("pcxtool", "module", "pixbuf") if not self.absent(w)]
        if not writers:
            self.skipTest("no writer asked for")
        items = [(name + "_" + writer, writer, width, height, bits)
                 for name, width, height, bits in writer_cases() for writer in writers
                 if writer != "pixbuf" or bits in (8, 24)]

        def one(item):
            name, writer, width, height, bits = item
            source = writer_source(width, height, bits)
            out = os.path.join(self.folder, name + ".pcx")
            if writer == "pcxtool":
                pnm = os.path.join(self.folder, name + ".ppm")
                images.write_pnm(pnm, source)
                result = child([self.tool, "encode", pnm, "-o", out, "--bits", str(bits)])
            else:
                result = child_python(writer + "_write", out, width, height, bits)
            self.assertEqual(result.returncode, 0, result.stderr.decode()[-2000:])
            self.assertOutcome(self.pcxtool_decode(out, 1), Outcome(source), writer)
            described = json.loads(child([self.tool, "info", "--json", out]).stdout)[0]
            if writer != "pixbuf":
                self.assertEqual(described["page"][0]["bitsPerPixel"], bits)
            os.unlink(out)

        self.side_by_side(one, items)


def main():
    global BUILD, SANITIZED
    if sys.argv[1:2] == ["--child"]:
        mode, BUILD = sys.argv[2:4]
        sys.path.insert(0, os.path.join(BUILD, "python"))
        args = [int(a) if a.isdigit() else a for a in sys.argv[4:]]
        got = CHILDREN[mode](*args)
        print(json.dumps(got))
        sys.exit(1 if "words" in got and "sha" not in got else 0)
    BUILD = os.path.abspath(sys.argv[1])
    Attacks.hosts = tuple(sys.argv[2:])
    with open(os.path.join(BUILD, "bin", "pcxtool"), "rb") as f:
        SANITIZED = b"__asan_init" in f.read()
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    main()
