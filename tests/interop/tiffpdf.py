"""pcxtool's multi-page TIFF and PDF outputs and its TIFF input, checked with real readers.

Run with Debian's /usr/bin/python3 (it has Pillow):  tiffpdf.py PCXTOOL [TestClass ...]
A DCX of every page kind (black and white, two other colours, grey, 4- and 8-bit palettes,
RGB, a single pixel; several resolutions) goes to TIFF and PDF; libtiff's tools, ImageMagick,
Pillow, qpdf and poppler must read back exactly the pixels pcxtool decodes. TIFFs other tools
write must encode to pages of the same pixels and depth. 1-bit pages of each pair of colours,
in every TIFF coding, must come out exactly through tiff2pdf and pdftoppm as well. A test whose
reader is missing skips.
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import images  # noqa: E402
from images import card, few_colours, grey_ramp, read_pnm, text_page  # noqa: E402

from PIL import Image  # noqa: E402

TOOL = None
IM = "/usr/bin/convert-im6.q16"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, check=True, **kwargs)


def need(*programs):
    for program in programs:
        if shutil.which(program) is None:
            raise unittest.SkipTest("%s is not installed (scripts/install-deps installs it)"
                                    % program)


def two_colours(width, height):
    """Red marks on pale blue: a 1-bit page that is not black and white."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            out += bytes((200, 0, 0) if (x * 3 + y * 5) % 7 < 3 else (210, 230, 255))
    return width, height, bytes(out)


# The pages of the fixture DCX: (name, image, --bits, --dpi).
PAGES = [
    ("text", text_page(61, 30), 1, 200),
    ("two", two_colours(23, 9), 1, 72),
    ("grey", grey_ramp(33, 17), 8, 150),
    ("few", few_colours(13, 7), 4, 96),
    ("card8", card(37, 21), 8, 300),
    ("card24", card(64, 48), 24, 300),
    ("dot", text_page(1, 1), 1, 100),
]
BLACK_WHITE = {0, 6}  # the pages that are black and white


def page_info(path):
    answer = json.loads(run([TOOL, "info", "--json", path]).stdout)
    return [(p["bitsPerPixel"], p["xDpi"], p["yDpi"]) for p in answer[0]["page"]]


def ours_all(path):
    return read_pnm(run([TOOL, "decode", path, "--page", "all", "-o", "-"]).stdout)


def pil_pages(path):
    # A fresh open for each page: Pillow 9.4 keeps the palette of the last page it counted
    # through, and then refuses a black-and-white first page.
    with Image.open(path) as image:
        count = image.n_frames
    pages = []
    for index in range(count):
        with Image.open(path) as image:
            image.seek(index)
            rgb = image.convert("RGB")
            pages.append((rgb.width, rgb.height, rgb.tobytes()))
    return pages


def grey16_scaled(path):
    with Image.open(path) as image:
        levels = bytes((v * 255 + 32767) // 65535 for v in image.getdata())
        return [(image.width, image.height, bytes(b for v in levels for b in (v, v, v)))]


def im_pages(path, count):
    return [read_pnm(run([IM, "%s[%d]" % (path, i), "-depth", "8", "ppm:-"]).stdout)[0]
            for i in range(count)]


def pdf_page(path, number, dpi, width, mono):
    """Page number rendered by pdftoppm so that a page of width pixels at dpi comes out at
    width pixels: poppler paints a W-pixel image covering the page onto W+1 device pixels."""
    args = ["pdftoppm", "-f", str(number), "-l", str(number),
            "-r", "%.6f" % (dpi * (1 - 0.25 / width))]
    if mono:
        args.append("-mono")
    return read_pnm(run(args + [path]).stdout)[0]


def tiff_file(pages):
    """A little-endian TIFF written field by field: each page a list of (tag, type, values),
    type 3 SHORT or 4 LONG; values that do not fit an entry follow its directory."""
    out = bytearray(b"II*\0" + struct.pack("<I", 8))
    for number, entries in enumerate(pages):
        extra_at = len(out) + 2 + 12 * len(entries) + 4
        extra = bytearray()
        body = bytearray(struct.pack("<H", len(entries)))
        for tag, kind, values in sorted(entries):
            packed = b"".join(struct.pack("<H" if kind == 3 else "<I", v) for v in values)
            field = packed.ljust(4, b"\0")
            if len(packed) > 4:
                field = struct.pack("<I", extra_at + len(extra))
                extra += packed
            body += struct.pack("<HHI", tag, kind, len(values)) + field
        after = 0 if number == len(pages) - 1 else extra_at + len(extra)
        out += body + struct.pack("<I", after) + extra
    return bytes(out)


# Pages that claim far more than they hold: 13000 x 13000 in 16 x 16 tiles, of which one is
# there; 10000 x 10000 YCbCr in one strip of a few bytes; 70,000 pages of one pixel.
TILED_CLAIM = [(256, 4, [13000]), (257, 4, [13000]), (258, 3, [8]), (259, 3, [1]),
               (262, 3, [1]), (277, 3, [1]), (322, 3, [16]), (323, 3, [16]), (324, 4, [8]),
               (325, 4, [256])]
YCBCR_CLAIM = [(256, 4, [10000]), (257, 4, [10000]), (258, 3, [8, 8, 8]), (259, 3, [1]),
               (262, 3, [6]), (273, 4, [8]), (277, 3, [3]), (279, 4, [150000000]),
               (530, 3, [2, 2])]
PALETTE_CLAIM = [(256, 4, [20000]), (257, 4, [20000]), (258, 3, [8]), (259, 3, [1]),
                 (262, 3, [3]), (273, 4, [8]), (277, 3, [1]), (278, 4, [20000]),
                 (279, 4, [400000000]), (320, 3, [0] * 768)]
ALPHA_CLAIM = [(256, 4, [20000]), (257, 4, [20000]), (258, 3, [8] * 4), (259, 3, [1]),
               (262, 3, [2]), (273, 4, [8]), (277, 3, [4]), (278, 4, [20000]),
               (279, 4, [1600000000]), (338, 3, [2])]
DOT = [(256, 4, [1]), (257, 4, [1]), (258, 3, [1]), (259, 3, [1]), (262, 3, [0]), (273, 4, [8]),
       (277, 3, [1]), (278, 4, [1]), (279, 4, [1])]

# The peak resident memory, in KB, of one command run in a child of its own.
PEAK = ("import resource, subprocess, sys\n"
        "done = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
        "sys.stdout.write('%d\\n' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
        "sys.stdout.write(done.stderr)\n"
        "sys.exit(done.returncode)\n")


def pnm_images(stem, turn):
    """Files of one image each, of every PNM type (P1 to P7 plain and raw, maxval 255, 15
    and 65535, PAM grey, RGB, black and white and opaque alpha), in an order turned by turn."""
    width, height, pixels = card(11, 7)
    grey = pixels[0::3]
    bits = [0 if v < 128 else 1 for v in grey]
    text = lambda values: b" ".join(b"%d" % v for v in values) + b"\n"
    raw_bits = bytearray()
    for y in range(height):
        line = bytearray((width + 7) // 8)
        for x in range(width):
            if bits[y * width + x] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        raw_bits += line
    head = b"%d %d\n" % (width, height)
    wide = b"".join(struct.pack(">H", v * 257) for v in pixels)
    pam = lambda depth, tuple_type, maxval: (
        b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n"
        % (width, height, depth, maxval, tuple_type))
    kinds = [
        b"P1\n# plain bits\n" + head + text(1 - b for b in bits),
        b"P2\n" + head + b"15\n" + text(v * 15 // 255 for v in grey),
        b"P3\n" + head + b"255\n" + text(pixels),
        b"P4\n" + head + bytes(raw_bits),
        b"P5\n" + head + b"255\n" + grey,
        b"P6\n" + head + b"65535\n" + wide,
        pam(1, b"GRAYSCALE", 255) + grey,
        pam(3, b"RGB", 255) + pixels,
        pam(1, b"BLACKANDWHITE", 1) + bytes(bits),
        pam(4, b"RGB_ALPHA", 255) + b"".join(pixels[i:i + 3] + b"\xff"
                                             for i in range(0, len(pixels), 3)),
    ]
    kinds = kinds[turn:] + kinds[:turn]
    parts = []
    for number, data in enumerate(kinds):
        parts.append("%s-%d.pnm" % (stem, number))
        with open(parts[-1], "wb") as out:
            out.write(data)
    return parts


class Scratch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pcxtiffpdf-")
        cls.dcx = cls.path("pages.dcx")
        for number, (name, image, bits, dpi) in enumerate(PAGES):
            source = cls.path(name + (".pgm" if images.is_grey(image) else ".ppm"))
            images.write_pnm(source, image)
            run([TOOL, "encode", source, "--bits", str(bits), "--dpi", str(dpi), "-o", cls.dcx]
                + (["--append"] if number > 0 else []))
        cls.pages = ours_all(cls.dcx)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.folder, name)

    def assertPages(self, got, want, what):
        self.assertEqual(len(got), len(want), "%s: page count" % what)
        for number, (page, expected) in enumerate(zip(got, want), 1):
            self.assertEqual(page[:2], expected[:2], "%s: page %d size" % (what, number))
            if page[2] != expected[2]:
                first = next(i for i in range(len(page[2])) if page[2][i] != expected[2][i]) // 3
                self.fail("%s: page %d: pixel %d,%d differs"
                          % (what, number, first % expected[0], first // expected[0]))

    def tiff(self, *extra):
        out = self.path("pages%s.tif" % "".join(extra).replace("-", ""))
        run([TOOL, "decode", self.dcx, "-o", out, *extra])
        return out


class TiffOut(Scratch):
    def test_tiffinfo_shows_every_page_compression_and_resolution(self):
        need("tiffinfo")
        info = run(["tiffinfo", self.tiff()], text=True).stdout
        directories = info.split("TIFF Directory")[1:]
        self.assertEqual(len(directories), len(PAGES))
        for number, (text, (name, _, bits, dpi)) in enumerate(zip(directories, PAGES)):
            scheme = re.search(r"Compression Scheme: (.*)", text).group(1).strip()
            photometric = re.search(r"Photometric Interpretation: (.*)", text).group(1)
            self.assertIn("Resolution: %d, %d pixels/inch" % (dpi, dpi), text, name)
            if number in BLACK_WHITE:
                self.assertEqual(scheme, "CCITT Group 4", name)
                self.assertEqual(photometric.strip(), "min-is-white", name)
            else:
                self.assertEqual(scheme, "AdobeDeflate", name)
                want = {"grey": "min-is-black", "card24": "RGB color"}.get(name, "palette")
                self.assertTrue(photometric.startswith(want), "%s: %s" % (name, photometric))
            want_bits = 8 if bits == 24 else bits
            self.assertIn("Bits/Sample: %d" % want_bits, text, name)

    def test_every_compression_reads_back_in_pillow_and_imagemagick(self):
        for compression, fax in (("g4", "CCITT Group 4"), ("g3", "CCITT Group 3"),
                                 ("lzw", "LZW"), ("deflate", "AdobeDeflate"), ("none", "None")):
            with self.subTest(compression=compression):
                out = self.tiff("--compression", compression)
                self.assertPages(pil_pages(out), self.pages, "Pillow, " + compression)
                self.assertPages(im_pages(out, len(PAGES)), self.pages,
                                 "ImageMagick, " + compression)
                if shutil.which("tiffinfo"):
                    info = run(["tiffinfo", out], text=True).stdout
                    first = re.search(r"Compression Scheme: (.*)", info).group(1).strip()
                    self.assertEqual(first, fax)

    def test_tiffcp_copies_every_page(self):
        need("tiffcp")
        copy = self.path("copy.tif")
        run(["tiffcp", "-c", "none", self.tiff(), copy])
        self.assertPages(pil_pages(copy), self.pages, "tiffcp copy")

    def test_round_trip_keeps_pixels_depths_and_resolution(self):
        for compression in ("g4", "g3", "none"):
            with self.subTest(compression=compression):
                back = self.path("back-%s.dcx" % compression)
                run([TOOL, "encode", self.tiff("--compression", compression), "-o", back])
                self.assertPages(ours_all(back), self.pages, "DCX -> TIFF -> DCX")
                self.assertEqual(page_info(back), page_info(self.dcx))

    def test_page_selection_and_split_write_single_page_tiffs(self):
        one = self.path("third.tif")
        run([TOOL, "decode", self.dcx, "--page", "3", "-o", one])
        self.assertPages(pil_pages(one), [self.pages[2]], "--page 3")
        run([TOOL, "split", self.dcx, "-o", self.path("split-%d.tif")])
        for number, page in enumerate(self.pages, 1):
            self.assertPages(pil_pages(self.path("split-%d.tif" % number)), [page],
                             "split page %d" % number)

    def test_usage_errors_leave_nothing_behind(self):
        for args in (["-o", self.path("bad-%d.tif")],
                     ["-o", self.path("bad.png"), "--compression", "g4"],
                     ["-o", self.path("bad.tif"), "--compression", "jpeg"],
                     ["-o", self.path("bad.pdf"), "--compression", "lzw"]):
            result = subprocess.run([TOOL, "decode", self.dcx, *args], capture_output=True)
            self.assertEqual(result.returncode, 2, args)
        self.assertFalse([name for name in os.listdir(self.folder) if name.startswith("bad")])

    def test_a_failing_page_leaves_no_file(self):
        broken = self.path("broken.dcx")
        with open(self.dcx, "rb") as f:
            data = bytearray(f.read())
        offsets = [int.from_bytes(data[4 + 4 * i:8 + 4 * i], "little") for i in range(2)]
        data[offsets[1]] = 0  # the second page's header no longer reads
        with open(broken, "wb") as f:
            f.write(data)
        for name in ("broken.tif", "broken.pdf"):
            result = subprocess.run([TOOL, "decode", broken, "-o", self.path(name)],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 1)
            self.assertIn("not written", result.stderr)
            self.assertFalse(os.path.exists(self.path(name)))

    def test_a_cut_file_needs_salvage(self):
        cut = self.path("cut.dcx")
        with open(self.dcx, "rb") as f:
            data = f.read()
        with open(cut, "wb") as f:
            f.write(data[:-1])  # the last page's one row ends early
        for name in ("cut.tif", "cut.pdf"):
            out = self.path(name)
            refused = subprocess.run([TOOL, "decode", cut, "-o", out], capture_output=True,
                                     text=True)
            self.assertEqual(refused.returncode, 1)
            self.assertIn("the page data ends", refused.stderr)
            self.assertFalse(os.path.exists(out))
            salvaged = subprocess.run([TOOL, "decode", cut, "-o", out, "--salvage"],
                                      capture_output=True, text=True)
            self.assertEqual(salvaged.returncode, 0, salvaged.stderr)
            self.assertIn("warning", salvaged.stderr)
        self.assertEqual(len(pil_pages(self.path("cut.tif"))), len(PAGES))

    def test_a_black_and_white_page_cut_part_way_is_refused(self):
        # Given up after 20 of its 1000 rows, the page's Group 4 coder still holds rows.
        width = height = 1000
        line_bytes = (width + 7) // 8 + (width + 7) // 8 % 2
        page = images.bilevel_page(width, height, lambda y: b"\x55" * line_bytes)
        cut = self.path("cut-bilevel.pcx")
        with open(cut, "wb") as f:
            f.write(page[:128 + 20 * len(images.run_length(b"\x55" * line_bytes))])
        for name in ("cut-bilevel.tif", "cut-bilevel.pdf"):
            out = self.path(name)
            refused = subprocess.run([TOOL, "decode", cut, "-o", out], capture_output=True,
                                     text=True)
            self.assertEqual(refused.returncode, 1, refused.stderr)
            self.assertIn("the page data ends", refused.stderr)
            self.assertFalse(os.path.exists(out))


class PdfOut(Scratch):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pdf = cls.path("pages.pdf")
        run([TOOL, "decode", cls.dcx, "-o", cls.pdf])

    def test_qpdf_check_passes(self):
        need("qpdf")
        result = subprocess.run(["qpdf", "--check", self.pdf], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("No syntax or stream encoding errors", result.stdout)

    def test_page_sizes_follow_pixels_and_resolution(self):
        need("pdfinfo")
        info = run(["pdfinfo", "-f", "1", "-l", str(len(PAGES)), self.pdf], text=True).stdout
        self.assertIn("Pages:           %d" % len(PAGES), info)
        sizes = [tuple(map(float, m)) for m in
                 re.findall(r"Page +\d+ size: ([\d.]+) x ([\d.]+) pts", info)]
        for (width, height), (name, image, _, dpi) in zip(sizes, PAGES):
            self.assertAlmostEqual(width, image[0] * 72 / dpi, 2, name)
            self.assertAlmostEqual(height, image[1] * 72 / dpi, 2, name)

    def test_an_a4_page_at_300_dpi_is_a4(self):
        need("pdfinfo")
        blank = self.path("a4.pbm")
        with open(blank, "wb") as f:
            f.write(b"P4\n2480 3508\n" + bytes(310 * 3508))
        a4 = self.path("a4.dcx")
        run([TOOL, "encode", blank, "--dpi", "300", "-o", a4])
        run([TOOL, "decode", a4, "-o", self.path("a4.pdf")])
        info = run(["pdfinfo", self.path("a4.pdf")], text=True).stdout
        self.assertIn("595.2 x 841.92 pts (A4)", info)

    def test_big_pages_go_to_pdf_in_little_memory(self):
        # Far below one coded page of noise (36 MB of RGB, 4.5 MB of bits): each image is
        # copied into the document from its spool a block at a time.
        need("qpdf")
        import random
        noise = random.Random(7)
        sources = [("noise.ppm", b"P6\n4000 3000\n255\n" + noise.randbytes(4000 * 3000 * 3)),
                   ("noise.pbm", b"P4\n6000 6000\n" + noise.randbytes(750 * 6000))]
        for name, data in sources:
            with open(self.path(name), "wb") as f:
                f.write(data)
        del sources, data
        big, pdf = self.path("big.dcx"), self.path("big.pdf")
        run([TOOL, "encode", self.path("noise.ppm"), self.path("noise.pbm"), "-o", big])
        done = subprocess.run(["/usr/bin/python3", "-c", PEAK, TOOL, "decode", big, "-o", pdf],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertLess(int(done.stdout.split("\n", 1)[0]), 48 * 1024, "peak memory in KB")
        self.assertIn("No syntax or stream encoding errors",
                      run(["qpdf", "--check", pdf], text=True).stdout)
        for name in ("noise.ppm", "noise.pbm", "big.dcx", "big.pdf"):
            os.unlink(self.path(name))

    def test_pdftoppm_renders_every_page_to_its_pixels(self):
        need("pdftoppm")
        for number, (page, (name, _, _, dpi)) in enumerate(zip(self.pages, PAGES), 1):
            got = pdf_page(self.pdf, number, dpi, page[0], number - 1 in BLACK_WHITE)
            self.assertPages([got], [page], "pdftoppm page %d (%s)" % (number, name))

    def test_pdfimages_lists_black_and_white_pages_as_ccitt(self):
        need("pdfimages")
        listing = run(["pdfimages", "-list", self.pdf], text=True).stdout.splitlines()[2:]
        kinds = [line.split()[8] for line in listing]
        self.assertEqual(len(kinds), len(PAGES))
        for number, kind in enumerate(kinds):
            self.assertEqual(kind, "ccitt" if number in BLACK_WHITE else "image",
                             PAGES[number][0])

    def test_tiff2pdf_of_our_tiff_renders_as_our_pdf(self):
        need("tiff2pdf", "pdftoppm")
        theirs = self.path("tiff2pdf.pdf")
        run(["tiff2pdf", "-o", theirs, self.tiff()])
        for number, (page, (name, _, _, dpi)) in enumerate(zip(self.pages, PAGES), 1):
            mono = number - 1 in BLACK_WHITE
            self.assertPages([pdf_page(theirs, number, dpi, page[0], mono)],
                             [pdf_page(self.pdf, number, dpi, page[0], mono)],
                             "tiff2pdf against ours, page %d (%s)" % (number, name))


# Pages of two colours, all 1-bit: (name, marks, ground, rows). pcxtool's palette puts the
# darker colour first; "white/black" swaps the two entries in the PCX header, so that white
# leads (and the picture comes out inverted, which does not matter here). Black and white
# come first: Pillow 9.4 refuses a black-and-white page that follows a palette page.
TWO_COLOURS = [
    ("black/white", (0, 0, 0), (255, 255, 255), 9),
    ("white/black", (0, 0, 0), (255, 255, 255), 9),
    ("red/blue", (200, 30, 30), (20, 40, 180), 9),
    ("two greys", (64, 64, 64), (192, 192, 192), 9),
    ("red/white", (200, 30, 30), (255, 255, 255), 9),
    ("red/blue, one row", (200, 30, 30), (20, 40, 180), 1),
]
TWO_WIDTH = 23
MONO = {"black/white", "white/black"}


class TwoColours(Scratch):
    """1-bit pages of every pair of colours, in every TIFF coding, through tiff2pdf and
    pdftoppm, ImageMagick and Pillow, and through our own PDF."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pcxtwo-")
        sources = []
        for number, (name, marks, ground, rows) in enumerate(TWO_COLOURS):
            pixels = b"".join(bytes(marks if (x * 3 + y * 5) % 7 < 3 else ground)
                              for y in range(rows) for x in range(TWO_WIDTH))
            source = cls.path("two-%d.ppm" % number)
            images.write_pnm(source, (TWO_WIDTH, rows, pixels))
            page = cls.path("two-%d.pcx" % number)
            run([TOOL, "encode", source, "--bits", "1", "-o", page])
            if name == "white/black":
                with open(page, "r+b") as f:
                    f.seek(16)
                    first, second = f.read(3), f.read(3)
                    f.seek(16)
                    f.write(second + first)
            sources.append(page)
        cls.dcx = cls.path("two.dcx")
        run([TOOL, "encode", *sources, "-o", cls.dcx])
        cls.pages = ours_all(cls.dcx)

    def assertPdf(self, pdf, what):
        for number, (page, (name, *_)) in enumerate(zip(self.pages, TWO_COLOURS), 1):
            self.assertPages([pdf_page(pdf, number, 72, page[0], name in MONO)], [page],
                             "%s, page %d (%s)" % (what, number, name))

    def test_every_reader_draws_every_coding(self):
        need("tiff2pdf", "pdftoppm")
        for compression in ("default", "deflate", "lzw", "none", "g3"):
            with self.subTest(compression=compression):
                extra = [] if compression == "default" else ["--compression", compression]
                tiff = self.tiff(*extra)
                back = self.path("back-%s.dcx" % compression)
                run([TOOL, "encode", tiff, "-o", back])
                self.assertPages(ours_all(back), self.pages, "TIFF -> DCX, " + compression)
                self.assertEqual([info[0] for info in page_info(back)], [1] * len(TWO_COLOURS))
                self.assertPages(pil_pages(tiff), self.pages, "Pillow, " + compression)
                self.assertPages(im_pages(tiff, len(TWO_COLOURS)), self.pages,
                                 "ImageMagick, " + compression)
                pdf = self.path("tiff2pdf-%s.pdf" % compression)
                run(["tiff2pdf", "-o", pdf, tiff])
                self.assertPdf(pdf, "tiff2pdf, " + compression)

    def test_our_pdf_draws_every_page(self):
        need("pdftoppm")
        pdf = self.path("two.pdf")
        run([TOOL, "decode", self.dcx, "-o", pdf])
        self.assertPdf(pdf, "our PDF")


class TiffIn(Scratch):
    """TIFFs written by Pillow, libtiff's tiffcp and ImageMagick, encoded by pcxtool."""

    def encode_pages(self, source):
        out = self.path(os.path.basename(source) + ".dcx")
        run([TOOL, "encode", source, "-o", out])
        return out

    def check(self, source, bits, what, reader=pil_pages):
        out = self.encode_pages(source)
        self.assertPages(ours_all(out), reader(source), what)
        self.assertEqual([info[0] for info in page_info(out)], bits, what)
        return out

    def test_pillow_modes_keep_their_depth(self):
        rgb = Image.frombytes("RGB", (37, 21), card(37, 21)[2])
        grey = Image.frombytes("RGB", (33, 17), grey_ramp(33, 17)[2]).convert("L")
        bilevel = Image.frombytes("RGB", (61, 30), text_page(61, 30)[2]).convert("1")
        few = Image.frombytes("RGB", (13, 7), few_colours(13, 7)[2]).quantize(16)
        palette = rgb.quantize(200)
        for compression in ("raw", "tiff_lzw", "tiff_adobe_deflate"):
            with self.subTest(compression=compression):
                source = self.path("pillow-%s.tif" % compression)
                rgb.save(source, compression=compression, save_all=True, dpi=(150, 150),
                         append_images=[grey, bilevel, palette, few])
                out = self.check(source, [24, 8, 1, 8, 8], "Pillow " + compression)
                self.assertEqual(page_info(out)[0][1:], (150, 150))

    def test_fax_tiffs_from_tiffcp(self):
        need("tiffcp")
        bilevel = Image.frombytes("RGB", (61, 30), text_page(61, 30)[2]).convert("1")
        plain = self.path("bilevel.tif")
        bilevel.save(plain, dpi=(204, 196))
        for scheme in ("g3", "g3:2d", "g4", "none"):
            with self.subTest(scheme=scheme):
                coded = self.path("fax-%s.tif" % scheme.replace(":", ""))
                run(["tiffcp", "-c", scheme, plain, plain, coded])
                out = self.check(coded, [1, 1], "tiffcp " + scheme)
                self.assertEqual(page_info(out)[1][1:], (204, 196))

    def test_four_bit_palette_gives_a_four_bit_page(self):
        need("tiffcp")
        # A 4-bit palette TIFF from our own round trip, recompressed by libtiff.
        source = self.path("four.tif")
        run([TOOL, "decode", self.dcx, "--page", "4", "-o", source])
        copy = self.path("four-lzw.tif")
        run(["tiffcp", "-c", "lzw", source, copy])
        self.check(copy, [4], "4-bit palette")

    def test_sixteen_bit_and_alpha_from_imagemagick(self):
        rgb = self.path("card.ppm")
        images.write_pnm(rgb, card(37, 21))
        wide = self.path("wide.tif")
        run([IM, rgb, "-depth", "16", wide])
        self.assertPages(ours_all(self.check(wide, [24], "16-bit RGB")),
                         [card(37, 21)], "16-bit RGB reduced to 8")
        grey = self.path("grey16.tif")
        run([IM, rgb, "-colorspace", "gray", "-depth", "16", grey])
        # Pillow clips 16-bit grey when it converts, and ImageMagick cuts the low byte off:
        # the raw 16-bit levels, scaled with rounding as libpng scales 16-bit PNG rows.
        self.check(grey, [8], "16-bit grey", grey16_scaled)
        opaque = self.path("opaque.tif")
        run([IM, rgb, "-alpha", "opaque", opaque])
        self.check(opaque, [24], "opaque alpha")
        clear = self.path("clear.tif")
        run([IM, rgb, "-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", clear])
        refused = subprocess.run([TOOL, "encode", clear, "-o", self.path("clear.dcx")],
                                 capture_output=True, text=True)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("--background", refused.stderr)
        run([TOOL, "encode", clear, "--background", "white", "-o", self.path("clear.dcx")])

    def test_claimed_sizes_and_page_counts_are_refused_in_little_memory(self):
        limit = "the image is %s pixels, more than the limit of 50000000 \\(--max-pixels N"
        cases = [
            ("tiled", [TILED_CLAIM], ["--max-pixels", "50000000"], limit % "13000 x 13000"),
            ("ycbcr", [YCBCR_CLAIM], ["--max-pixels", "50000000"], limit % "10000 x 10000"),
            # A palette page, held to the default limit before any row is read.
            ("palette", [PALETTE_CLAIM], [],
             "the image is 20000 x 20000 pixels, more than the limit of 178956970"),
            # Alpha, held to the limit before its rows are read through for transparency.
            ("alpha", [ALPHA_CLAIM], [],
             "the image is 20000 x 20000 pixels, more than the limit of 178956970"),
            ("many", [DOT] * 70000, [],
             "a DCX file holds at most 1023 pages, and this would make 1024 or more"),
        ]
        for name, pages, options, message in cases:
            with self.subTest(source=name):
                source = self.path("claim-%s.tif" % name)
                with open(source, "wb") as f:
                    f.write(tiff_file(pages))
                done = subprocess.run(["/usr/bin/python3", "-c", PEAK, TOOL, *options, "encode",
                                       source, "-o", self.path("claim.dcx")],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 1)
                peak, stderr = done.stdout.split("\n", 1)
                self.assertRegex(stderr, r"^pcxtool: .*claim-%s\.tif: %s" % (name, message))
                self.assertLess(int(peak), 100 * 1024, "peak memory in KB")
                self.assertFalse(os.path.exists(self.path("claim.dcx")))

    def test_big_pages_of_indexes_and_opaque_alpha_encode_in_little_memory(self):
        # Far below either page held whole (64 MB of palette indexes, 48 MB of RGB and alpha):
        # their rows stream.
        import random
        noise = random.Random(5)

        def one_strip(entries, data):
            at = len(tiff_file([entries + [(273, 4, [0]), (279, 4, [len(data)])]]))
            return tiff_file([entries + [(273, 4, [at]), (279, 4, [len(data)])]]) + data
        rgba = bytearray(noise.randbytes(4000 * 3000 * 4))
        rgba[3::4] = b"\xff" * (4000 * 3000)
        sources = {
            "indexes.tif": one_strip(
                [(256, 4, [8000]), (257, 4, [8000]), (258, 3, [8]), (259, 3, [1]), (262, 3, [3]),
                 (277, 3, [1]), (278, 4, [8000]), (320, 3, [v * 257 for v in range(256)] * 3)],
                noise.randbytes(8000 * 8000)),
            "alpha.tif": one_strip(
                [(256, 4, [4000]), (257, 4, [3000]), (258, 3, [8] * 4), (259, 3, [1]),
                 (262, 3, [2]), (277, 3, [4]), (278, 4, [3000]), (338, 3, [2])], bytes(rgba)),
        }
        del rgba
        for name, data in sources.items():
            with self.subTest(source=name):
                source = self.path(name)
                with open(source, "wb") as f:
                    f.write(data)
                done = subprocess.run(["/usr/bin/python3", "-c", PEAK, TOOL, "encode", source,
                                       "-o", self.path("big.pcx")], capture_output=True, text=True)
                os.unlink(source)
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertLess(int(done.stdout.split("\n", 1)[0]), 48 * 1024, "peak memory in KB")
        sources.clear()

    def test_streamed_pages_encode_as_their_pixels_do(self):
        need("tiffcp")
        rgb = self.path("rows.ppm")
        images.write_pnm(rgb, card(67, 45))
        grey = self.path("rows.pgm")
        images.write_pnm(grey, grey_ramp(53, 31))
        plain, plain_grey = self.path("rows.tif"), self.path("rows-grey.tif")
        run([IM, rgb, plain])
        run([IM, grey, plain_grey])
        # (how the TIFF is made, the PNM of its pixels, encode options for both)
        cases = [
            ("16-bit RGB", [IM, rgb, "-depth", "16"], rgb, []),
            ("16-bit grey", [IM, grey, "-depth", "16"], grey, []),
            ("min-is-white grey", [IM, grey, "-define", "tiff:photometric=min-is-white"], grey,
             []),
            ("RGB tiles", ["tiffcp", "-c", "lzw", "-t", "-w", "16", "-l", "16", plain], rgb, []),
            ("RGB planes", ["tiffcp", "-p", "separate", plain], rgb, []),
            ("grey tiles, read as RGB", ["tiffcp", "-c", "zip", "-t", "-w", "32", "-l", "16",
                                         plain_grey], grey, ["--bits", "24"]),
            ("RGB tiles at 8 bits", ["tiffcp", "-c", "lzw", "-t", "-w", "16", "-l", "16", plain],
             rgb, ["--bits", "8"]),
        ]
        for what, make, pixels, options in cases:
            with self.subTest(source=what):
                source = self.path("rows-%s.tif" % what.replace(" ", "-"))
                run(make + [source])
                ours, theirs = self.path("rows-tiff.dcx"), self.path("rows-pnm.dcx")
                run([TOOL, "encode", source, *options, "-o", ours])
                run([TOOL, "encode", pixels, *(options or []), "-o", theirs])
                with open(ours, "rb") as a, open(theirs, "rb") as b:
                    self.assertEqual(a.read(), b.read(), what)

    def test_a_file_of_many_images_encodes_as_its_images_one_by_one(self):
        need("tiffcp")
        # (the source's name, its images each in a file of its own, the file of all of them)
        rgb = Image.frombytes("RGB", (37, 21), card(37, 21)[2])
        grey = Image.frombytes("RGB", (33, 17), grey_ramp(33, 17)[2]).convert("L")
        bilevel = Image.frombytes("RGB", (61, 30), text_page(61, 30)[2]).convert("1")
        palette = rgb.quantize(200)
        few = Image.frombytes("RGB", (13, 7), few_colours(13, 7)[2]).quantize(16)
        kinds = {"grey": grey, "rgb": rgb, "bilevel": bilevel, "palette": palette, "few": few}
        sources = []
        for name, image in kinds.items():
            parts = []
            for k in range(3):
                part = self.path("many-%s-%d.tif" % (name, k))
                image.rotate(90 * k, expand=True).save(part, compression="tiff_lzw")
                parts.append(part)
            sources.append(("TIFF " + name, parts, []))
        mixed = [self.path("many-%s.tif" % name) for name in kinds]
        for name, image in kinds.items():
            image.save(self.path("many-%s.tif" % name))
        sources.append(("TIFF of every kind", mixed, []))
        sources.append(("TIFF tiles", mixed, ["-c", "lzw", "-t", "-w", "16", "-l", "16"]))
        streams = [pnm_images(self.path("many-stream-%d" % k), k) for k in range(3)]
        for what, parts, tiling in sources:
            with self.subTest(source=what):
                whole = self.path("many.tif")
                tiled = []
                for number, part in enumerate(parts):
                    if tiling:
                        tiled.append(self.path("many-tiled-%d.tif" % number))
                        run(["tiffcp", *tiling, part, tiled[-1]])
                run(["tiffcp", *tiling, *parts, whole])
                self.assertEncodesAs(whole, tiled or parts, what)
        for number, parts in enumerate(streams):
            with self.subTest(source="PNM stream %d" % number):
                whole = self.path("many.pnm")
                with open(whole, "wb") as out:
                    for part in parts:
                        with open(part, "rb") as f:
                            out.write(f.read() + b"\n")
                self.assertEncodesAs(whole, parts, "PNM stream %d" % number)

    def assertEncodesAs(self, whole, parts, what):
        for options in ([], ["--bits", "8"], ["--bits", "24"]):
            ours, theirs = self.path("many-whole.dcx"), self.path("many-parts.dcx")
            for out, inputs in ((ours, [whole]), (theirs, parts)):
                if os.path.exists(out):
                    os.remove(out)
                run([TOOL, "encode", *inputs, *options, "-o", out])
            with open(ours, "rb") as a, open(theirs, "rb") as b:
                self.assertEqual(a.read(), b.read(), "%s %s" % (what, options))

    def test_a_damaged_tiff_is_refused_and_the_output_kept(self):
        with open(self.tiff(), "rb") as f:
            data = f.read()
        # Cut short, so the page list breaks off; and the first page's Group 4 strip (right
        # after the 8-byte header) overwritten, which libtiff's decoder reports and reads on.
        for what, damaged in (("cut short", data[:len(data) // 2]),
                              ("bad code words", data[:12] + b"\xff" * 24 + data[36:])):
            with self.subTest(damage=what):
                broken = self.path("damaged.tif")
                with open(broken, "wb") as f:
                    f.write(damaged)
                target = self.path("kept.dcx")
                with open(target, "wb") as f:
                    f.write(b"kept")
                result = subprocess.run([TOOL, "encode", broken, "-o", target],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 1)
                self.assertIn("not a readable TIFF image", result.stderr)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"kept")


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=1)
