"""pcxtool against other PCX implementations, and pcxtool's own conventions.

Run with Debian's /usr/bin/python3 (it has Pillow):  interop.py PCXTOOL [TestClass ...]
Every comparison is of pixels, through PNM dumps: what pcxtool writes must read back in each
peer exactly as pcxtool itself decodes it, and what each peer writes must decode in pcxtool
exactly as the peer decodes it. Where a peer is known to be wrong, the test expects its fault.
"""
import json
import os
import random
import re
import resource
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import images  # noqa: E402
from images import card, few_colours, grey_ramp, inverted, read_pnm, text_page  # noqa: E402

from PIL import Image  # noqa: E402

TOOL = None
IM = "/usr/bin/convert-im6.q16"
GM = shutil.which("gm") or "/usr/bin/gm"
PCXTOPPM = shutil.which("pcxtoppm") or "/usr/bin/pcxtoppm"
PPMTOPCX = shutil.which("ppmtopcx") or "/usr/bin/ppmtopcx"

BLACK, WHITE = (0, 0, 0), (255, 255, 255)

# Our sources, by name: odd widths, single pixels, every kind of content.
SOURCES = {
    "card37x21": card(37, 21),
    "card64x48": card(64, 48),
    "card1x1": card(1, 1),
    "grey33x17": grey_ramp(33, 17),
    "grey1x1": grey_ramp(1, 1),
    "text61x30": text_page(61, 30),
    "text9x1": text_page(9, 1),
    "few13x7": few_colours(13, 7),
}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, check=True, **kwargs)


def source_file(folder, name):
    """The source as PBM (black and white), PGM (grey) or PPM, written by our own code."""
    image = SOURCES[name]
    levels = set(image[2])
    extension = ".pbm" if levels <= {0, 255} and images.is_grey(image) else \
        ".pgm" if images.is_grey(image) else ".ppm"
    path = os.path.join(folder, name + extension)
    if not os.path.exists(path):
        images.write_pnm(path, image)
    return path


def png_source(folder, name):
    """The source as PNG, converted by GraphicsMagick (which then writes PCX uncompressed)."""
    path = os.path.join(folder, name + ".png")
    if not os.path.exists(path):
        run([GM, "convert", source_file(folder, name), path])
    return path


def ours(path, page=None):
    args = [TOOL, "decode", path, "-o", "-"]
    if page is not None:
        args[3:3] = ["--page", str(page)]
    return read_pnm(run(args).stdout)


def ours_all(path):
    return read_pnm(run([TOOL, "decode", path, "--page", "all", "-o", "-"]).stdout)


def page_bits(path):
    answer = json.loads(run([TOOL, "info", "--json", path]).stdout)
    return [page["bitsPerPixel"] for page in answer[0]["page"]]


def im_read(path, index=None):
    name = path if index is None else "%s[%d]" % (path, index)
    return read_pnm(run([IM, name, "-depth", "8", "ppm:-"]).stdout)[0]


def gm_read(path, index=None):
    name = path if index is None else "%s[%d]" % (path, index)
    return read_pnm(run([GM, "convert", name, "-depth", "8", "ppm:-"]).stdout)[0]


def pil_read(path, index=None):
    with Image.open(path) as image:
        if index is not None:
            image.seek(index)
        rgb = image.convert("RGB")
        return rgb.width, rgb.height, rgb.tobytes()


def netpbm_read(path, index=None):
    assert index is None
    return read_pnm(run([PCXTOPPM, path]).stdout)[0]


READERS = {"imagemagick": im_read, "graphicsmagick": gm_read, "pillow": pil_read,
           "netpbm": netpbm_read}
DCX_READERS = ("imagemagick", "graphicsmagick", "pillow")  # pcxtoppm reads no DCX


class Scratch(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pcxinterop-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def encode(self, name, bits, out, *extra):
        run([TOOL, "encode", source_file(self.folder, name), "--bits", str(bits), "-o", out,
             *extra])

    def assertPixels(self, got, want, what):
        self.assertEqual(got[:2], want[:2], "%s: size" % what)
        if got[2] != want[2]:
            first = next(i for i in range(len(want[2])) if got[2][i] != want[2][i]) // 3
            self.fail("%s: pixel %d,%d differs" % (what, first % want[0], first // want[0]))


# Sources whose every pixel survives the depth exactly (the others are quantized, and the
# peers are compared with our own decode of the quantized page).
EXACT = {1: {"text61x30", "text9x1", "card1x1", "grey1x1"},
         4: {"few13x7", "text61x30", "text9x1", "card1x1", "grey1x1"},
         8: {"grey33x17", "few13x7", "text61x30", "text9x1", "card1x1", "grey1x1", "card37x21"},
         24: set(SOURCES)}


# A peer fault that shows as some other picture, not a refusal.
DIFFERS = "differs"


def one_bit_shown(reader, colour_map, image):
    """A 1-bit page as a reader shows it that disregards the header colour map, from the
    picture the map describes: ImageMagick shows bit 0 as white and bit 1 as black,
    GraphicsMagick and Pillow bit 0 as black and bit 1 as white, whatever the map says."""
    shown = (WHITE, BLACK) if reader == "imagemagick" else (BLACK, WHITE)
    width, height, pixels = image
    out = bytearray()
    for i in range(0, len(pixels), 3):
        out += bytes(shown[0] if tuple(pixels[i:i + 3]) == colour_map[0] else shown[1])
    return width, height, bytes(out)


def one_bit_as_map(reader, colour_map, shown_image):
    """The inverse of one_bit_shown: the picture the map describes, from what the reader
    showed."""
    shown = (WHITE, BLACK) if reader == "imagemagick" else (BLACK, WHITE)
    width, height, pixels = shown_image
    out = bytearray()
    for i in range(0, len(pixels), 3):
        out += bytes(colour_map[0] if tuple(pixels[i:i + 3]) == shown[0] else colour_map[1])
    return width, height, bytes(out)


def expected_fault(reader, bits, ours_image, colour_map=None):
    """What a peer reads from one of our pages when it is known to read it wrong, else None."""
    if bits == 1 and reader != "netpbm":
        # Of the peers only pcxtoppm honours the two colours in the header of a 1-bit page.
        return one_bit_shown(reader, colour_map, ours_image)
    if reader == "pillow" and bits == 24 and ours_image[0] in (1, 3):
        # Pillow 9.4 takes the plane stride of a 24-bit page 1 or 3 pixels wide from the width
        # rather than bytesPerLine, so the padding byte of the even plane line becomes a
        # colour (1x1 white reads as magenta). It writes such pages wrongly too.
        return DIFFERS
    if reader == "pillow" and bits == 4:
        # Pillow has no mode for a single 4-bit plane (only 1-bit planes) and refuses the
        # page with "unknown PCX mode".
        return OSError
    return None


class PeersReadOurPages(Scratch):
    """pcxtool encode at 1, 4, 8 and 24 bits; each peer reads the page as pcxtool does."""

    def check_reader(self, reader):
        for bits in (1, 4, 8, 24):
            for name in SOURCES:
                with self.subTest(bits=bits, source=name):
                    out = self.path("%s-%d.pcx" % (name, bits))
                    self.encode(name, bits, out)
                    decoded = ours(out)[0]
                    if name in EXACT[bits]:
                        self.assertPixels(decoded, SOURCES[name], "pcxtool's own decode")
                    fault = expected_fault(reader, bits, decoded, header(out)["map"])
                    if fault is OSError:
                        with self.assertRaises(OSError):
                            READERS[reader](out)
                    elif fault is DIFFERS:
                        self.assertNotEqual(READERS[reader](out), decoded)
                    else:
                        self.assertPixels(READERS[reader](out), fault or decoded, reader)

    def test_imagemagick(self):
        self.check_reader("imagemagick")

    def test_graphicsmagick(self):
        self.check_reader("graphicsmagick")

    def test_pillow(self):
        self.check_reader("pillow")

    def test_netpbm(self):
        self.check_reader("netpbm")


class PeersReadOurDcx(Scratch):
    """One DCX of pages at 1, 4, 8 and 24 bits (made with --append); every page read back."""

    PAGES = [("text61x30", 1), ("few13x7", 4), ("grey33x17", 8), ("card37x21", 24),
             ("card64x48", 4), ("card1x1", 8)]

    def make(self):
        out = self.path("mixed.dcx")
        for i, (name, bits) in enumerate(self.PAGES):
            self.encode(name, bits, out, *(["--append"] if i else []))
        self.assertEqual(page_bits(out), [bits for _, bits in self.PAGES])
        return out

    def check_reader(self, reader):
        out = self.make()
        decoded = ours_all(out)
        self.assertEqual(len(decoded), len(self.PAGES))
        offsets = dcx_offsets(out)
        for index, ((name, bits), page) in enumerate(zip(self.PAGES, decoded)):
            with self.subTest(page=index + 1, bits=bits):
                if name in EXACT[bits]:
                    self.assertPixels(page, SOURCES[name], "pcxtool's own decode")
                fault = expected_fault(reader, bits, page, header(out, offsets[index])["map"])
                if reader == "pillow" and bits == 8:
                    # Pillow reads no 8-bit page of a DCX file right: it takes the palette
                    # from the last 769 bytes of the whole file (a grey ramp for the last
                    # page) and the pixels from the wrong place (all index 0 here), though
                    # it reads the same pages as single PCX files.
                    self.assertNotEqual(READERS[reader](out, index), page)
                elif fault is OSError:
                    with self.assertRaises(OSError):
                        READERS[reader](out, index)
                else:
                    self.assertPixels(READERS[reader](out, index), fault or page, reader)

    def test_imagemagick(self):
        self.check_reader("imagemagick")

    def test_graphicsmagick(self):
        self.check_reader("graphicsmagick")

    def test_pillow(self):
        self.check_reader("pillow")

    def test_one_page_dcx_is_dcx(self):
        out = self.path("one.dcx")
        self.encode("card37x21", 24, out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(4), bytes.fromhex("b168de3a"))
        for reader in DCX_READERS:
            self.assertPixels(READERS[reader](out, 0), SOURCES["card37x21"], reader)


def header(path, offset=0):
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(128)
    return {"version": data[1], "encoding": data[2], "bits": data[3], "planes": data[65],
            "map": (tuple(data[16:19]), tuple(data[19:22]))}


def dcx_offsets(path):
    with open(path, "rb") as f:
        table = f.read(4100)
    offsets = []
    for at in range(4, len(table), 4):
        offset = int.from_bytes(table[at:at + 4], "little")
        if offset == 0:
            break
        offsets.append(offset)
    return offsets


class PcxtoolReadsPeerPages(Scratch):
    """Each peer writes PCX in every layout it offers; pcxtool decodes what the peer decodes."""

    def compare(self, out, own_reader, what):
        self.assertPixels(ours(out)[0], own_reader(out), what)

    def test_netpbm(self):
        # ppmtopcx picks 1, 4 planes of 1 bit, 8 bits or 24 bits by colour count; the options
        # force the others.
        seen = set()
        for option in ("", "-8bit", "-24bit", "-packed", "-planes=1", "-planes=2", "-planes=4",
                       "-stdpalette"):
            for name in ("card37x21", "few13x7", "grey33x17", "text61x30", "card1x1"):
                with self.subTest(option=option, source=name):
                    out = self.path("nb%s-%s.pcx" % (option, name))
                    with open(out, "wb") as f:
                        result = subprocess.run(
                            [PPMTOPCX] + ([option] if option else []) +
                            [source_file(self.folder, name)], stdout=f, stderr=subprocess.PIPE)
                    if result.returncode != 0:
                        continue  # e.g. -stdpalette with colours outside the standard palette
                    h = header(out)
                    seen.add((h["bits"], h["planes"]))
                    self.compare(out, netpbm_read, "ppmtopcx " + option)
        self.assertTrue({(1, 1), (1, 2), (1, 4), (4, 1), (8, 1), (8, 3)} <= seen, seen)

    # The ImageMagick and GraphicsMagick options that choose the kind of page written, in
    # two halves so that each test stays short.
    DIRECT = ([], ["-type", "Bilevel"], ["-monochrome"], ["-type", "Grayscale"],
              ["-type", "TrueColor"], ["-depth", "4"])
    REDUCED = (["-type", "Palette"], ["-colors", "16"], ["-colors", "2"], ["-colors", "256"],
               ["-type", "PaletteMatte"], ["-type", "TrueColorMatte"])

    def magick_variants(self, command, extra, options):
        """Every option, every source: (label, file, header)."""
        made = []
        for option in options:
            for name in ("card37x21", "grey33x17", "text61x30", "card1x1"):
                out = self.path("%s%s-%s.pcx" % (command[-1][-2:], "".join(option), name))
                run(command + [source_file(self.folder, name)] + option + extra + [out])
                made.append(("%s %s" % (" ".join(option), name), out, header(out)))
        return made

    def check_magick(self, who, command, extra, own_reader, options):
        seen = set()
        for label, out, h in self.magick_variants(command, extra, options):
            with self.subTest(variant=label):
                seen.add((h["bits"], h["planes"]))
                own = own_reader(out)
                if h["bits"] == 1 and h["planes"] == 1:
                    # The writer's own reader disregards its own map (see one_bit_shown);
                    # pcxtool shows what the map says.
                    own = one_bit_as_map(who, h["map"], own)
                self.assertPixels(ours(out)[0], own, who)
        return seen

    def test_imagemagick_direct(self):
        # ImageMagick writes 24-bit pages for all of these, bilevel and grey included.
        seen = self.check_magick("imagemagick", [IM], [], im_read, self.DIRECT)
        self.assertEqual(seen, {(8, 3)})

    def test_imagemagick_reduced(self):
        seen = self.check_magick("imagemagick", [IM], [], im_read, self.REDUCED)
        # 1 bit for PaletteMatte, 8 bits in 4 planes (colour and alpha) for TrueColorMatte.
        self.assertTrue({(1, 1), (8, 1), (8, 4)} <= seen, seen)

    def test_imagemagick_one_bit_pages_are_inverted(self):
        # ImageMagick writes a black-on-white page with bit 1 for black under a header map of
        # black then white, and reads it back the same way; every other reader (pcxtool,
        # GraphicsMagick, netpbm, Pillow) shows it inverted.
        out = self.path("im-text.pcx")
        run([IM, source_file(self.folder, "text61x30"), "-type", "PaletteMatte", out])
        h = header(out)
        self.assertEqual((h["bits"], h["planes"], h["map"]), (1, 1, (BLACK, WHITE)))
        text = SOURCES["text61x30"]
        self.assertPixels(im_read(out), text, "ImageMagick's own decode")
        for who, image in (("pcxtool", ours(out)[0]), ("netpbm", netpbm_read(out)),
                           ("graphicsmagick", gm_read(out)), ("pillow", pil_read(out))):
            # For this map GraphicsMagick's and Pillow's fixed black, white agrees with it.
            self.assertPixels(image, inverted(text), who)

    # -compress RLE: see test_graphicsmagick_uncompressed for the other kind.
    def test_graphicsmagick_direct(self):
        seen = self.check_magick("graphicsmagick", [GM, "convert"], ["-compress", "RLE"],
                                 gm_read, self.DIRECT)
        self.assertTrue({(1, 1), (8, 1), (8, 3)} <= seen, seen)

    def test_graphicsmagick_reduced(self):
        seen = self.check_magick("graphicsmagick", [GM, "convert"], ["-compress", "RLE"],
                                 gm_read, self.REDUCED)
        self.assertTrue({(8, 1), (8, 4)} <= seen, seen)

    def test_netpbm_darkens_four_plane_pages(self):
        # pcxtoppm reads a page of 8 bits in 4 planes (colour and alpha, as ImageMagick and
        # GraphicsMagick write images with transparency) with every sample scaled by 255/256
        # and rounded down: 255 becomes 254, 7 becomes 6. pcxtool shows the colour planes.
        out = self.path("im-rgba.pcx")
        run([IM, source_file(self.folder, "card37x21"), "-type", "TrueColorMatte", out])
        self.assertEqual((header(out)["bits"], header(out)["planes"]), (8, 4))
        width, height, pixels = SOURCES["card37x21"]
        self.assertPixels(ours(out)[0], SOURCES["card37x21"], "pcxtool")
        self.assertPixels(netpbm_read(out), (width, height, bytes(v * 255 // 256 for v in pixels)),
                          "pcxtoppm")

    def test_graphicsmagick_uncompressed(self):
        # GraphicsMagick 1.3 writes PCX without run-length coding by default for a PNG source,
        # and always with -compress None, marking the header with encoding 0. pcxtool reads
        # such pages as stored plane lines (pcxtoppm refuses them); the card has many bytes of
        # 0xC0 and above, which a run-length reading would get wrong.
        seen = set()
        for name in ("text61x30", "card1x1", "grey33x17", "card37x21", "few13x7"):
            png = png_source(self.folder, name)
            for option in ([], ["-compress", "None"]):
                with self.subTest(source=name, option=option):
                    out = self.path("gm-none%s-%s.pcx" % ("".join(option), name))
                    run([GM, "convert", png, *option, out])
                    h = header(out)
                    self.assertEqual(h["encoding"], 0)
                    seen.add(h["bits"] * h["planes"])
                    self.assertPixels(ours(out)[0], gm_read(out), "graphicsmagick")
        self.assertEqual(seen, {1, 8, 24})
        self.assertPixels(gm_read(self.path("gm-none-card37x21.pcx")), SOURCES["card37x21"],
                          "GraphicsMagick's own decode")

    def test_pillow(self):
        for mode in ("1", "L", "P", "RGB"):
            for name in ("card37x21", "grey33x17", "text61x30", "few13x7", "card1x1"):
                with self.subTest(mode=mode, source=name):
                    width, height, pixels = SOURCES[name]
                    image = Image.frombytes("RGB", (width, height), pixels)
                    image = image.convert(mode) if mode != "P" else \
                        image.convert("P", palette=Image.ADAPTIVE, colors=200)
                    out = self.path("pil-%s-%s.pcx" % (mode, name))
                    image.save(out)
                    if mode == "RGB" and width in (1, 3):
                        # Pillow's odd-stride fault (see expected_fault): its 1-pixel-wide
                        # RGB page is short of data and its own reader refuses it.
                        with self.assertRaises(OSError):
                            pil_read(out)
                        continue
                    self.compare(out, pil_read, "Pillow " + mode)


class PcxtoolReadsPeerDcx(Scratch):
    NAMES = ("card37x21", "grey33x17", "text61x30", "few13x7", "card1x1")

    def sources(self):
        return [source_file(self.folder, name) for name in self.NAMES]

    def check(self, out, own_reader, who):
        decoded = ours_all(out)
        bits = page_bits(out)
        self.assertEqual(len(decoded), len(self.NAMES))
        for index, page in enumerate(decoded):
            with self.subTest(page=index + 1, bits=bits[index]):
                own = own_reader(out, index)
                if who == "imagemagick" and bits[index] == 1:
                    # The writer's own reader disregards its own map (see one_bit_shown).
                    own = one_bit_as_map(who, header(out, dcx_offsets(out)[index])["map"], own)
                self.assertPixels(page, own, who)

    def test_imagemagick(self):
        out = self.path("im.dcx")
        run([IM] + self.sources() + [out])
        self.check(out, im_read, "imagemagick")

    def test_graphicsmagick(self):
        out = self.path("gm.dcx")
        run([GM, "convert"] + self.sources() + ["-compress", "RLE", out])
        self.check(out, gm_read, "graphicsmagick")

    def test_graphicsmagick_uncompressed(self):
        # Its default for PNG sources: every page stored with encoding 0, at 1, 8 and 24 bits.
        out = self.path("gm-none.dcx")
        run([GM, "convert"] + [png_source(self.folder, name) for name in self.NAMES] + [out])
        pages = [header(out, offset) for offset in dcx_offsets(out)]
        self.assertEqual({page["encoding"] for page in pages}, {0})
        self.assertEqual({page["bits"] * page["planes"] for page in pages}, {1, 8, 24})
        self.check(out, gm_read, "graphicsmagick")


class PcxtoolBehaviour(Scratch):
    """Exit codes, messages, no partial output, JSON, edits, split, jobs."""

    def tool(self, *args, **kwargs):
        return subprocess.run([TOOL, *args], capture_output=True, text=True, **kwargs)

    def leftovers(self):
        return [name for name in os.listdir(self.folder) if ".pcxtool-" in name]

    def dcx(self, pages=3):
        out = self.path("three.dcx")
        names = ["card37x21", "grey33x17", "text61x30", "few13x7"][:pages]
        run([TOOL, "encode", *[source_file(self.folder, n) for n in names], "-o", out])
        return out

    def test_usage_errors_exit_2_with_a_usage_line(self):
        for args in ([], ["frobnicate"], ["info"], ["check"], ["decode", "x.pcx"],
                     ["encode", "a.ppm", "-o", "b.pcx", "--bits", "3"],
                     ["encode", "a.ppm", "-o", "b.dcx", "--append", "--insert", "2"],
                     ["decode", "x.dcx", "--page", "all", "-o", "page.png"],
                     ["decode", "x.dcx", "-o", "page.gif"], ["delete", "x.dcx", "first"]):
            with self.subTest(args=args):
                result = self.tool(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("usage: pcxtool", result.stderr)

    def test_help_and_version_exit_0(self):
        for args in (["--help"], ["--version"], ["info", "--help"], ["check", "--help"],
                     ["decode", "--help"], ["encode", "--help"], ["delete", "--help"],
                     ["split", "--help"]):
            with self.subTest(args=args):
                self.assertEqual(self.tool(*args).returncode, 0)
        self.assertRegex(self.tool("--version").stdout, r"^pcxtool \d+\.\d+\.\d+")
        # Each command's help names its own options, which are built only for the command
        # named on the command line.
        for command, options in (("info", ["FILE", "--json"]), ("check", ["FILE"]),
                                 ("decode", ["IN", "--output", "--page", "--format", "--salvage",
                                             "--compression"]),
                                 ("encode", ["IN", "--output", "--bits", "--dpi", "--append",
                                             "--insert", "--replace", "--in-place", "--dither",
                                             "--background"]),
                                 ("delete", ["FILE", "PAGES", "--in-place"]),
                                 ("compact", ["FILE"]),
                                 ("split", ["IN", "--output", "--page", "--format", "--salvage",
                                            "--compression"])):
            with self.subTest(command=command):
                shown = self.tool(command, "--help").stdout
                for option in options:
                    self.assertIn(option, shown)

    def test_info_refuses_a_png_clearly(self):
        png = self.path("photo.png")
        Image.new("RGB", (4, 4)).save(png)
        result = self.tool("info", png)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.strip(),
                         r"^pcxtool: .*photo\.png: page 1: not a readable PCX page, the file "
                         r"is a PNG image .*\(ERR_BAD_FORMAT\)$")

    def test_a_failed_file_does_not_stop_the_others(self):
        good = self.dcx()
        result = self.tool("info", self.path("missing.pcx"), good)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"pcxtool: .*missing\.pcx: cannot open: No such file or "
                                        r"directory \(ERR_OPEN\)")
        self.assertEqual(len(result.stdout.splitlines()), 3)
        self.assertRegex(result.stdout.splitlines()[1],
                         r"three\.dcx: page 2/3: 33 x 17, 8 bits per pixel, 72 x 72 dpi, "
                         r"Run Length$")

    def test_json(self):
        result = self.tool("info", "--json", self.dcx(), self.path("missing.pcx"))
        answer = json.loads(result.stdout)
        self.assertEqual(answer[0]["pages"], 3)
        self.assertEqual([p["bitsPerPixel"] for p in answer[0]["page"]], [24, 8, 1])
        self.assertEqual(answer[0]["page"][0]["width"], 37)
        self.assertEqual(answer[1]["error"]["code"], "ERR_OPEN")

    def test_a_grey_page_decodes_to_a_grey_png_and_other_palettes_stay(self):
        for bits, name, mode in ((8, "grey33x17", "L"), (8, "card37x21", "P"),
                                 (4, "grey33x17", "P"), (1, "text61x30", "1")):
            with self.subTest(bits=bits, source=name):
                pcx = self.path("g.pcx")
                self.encode(name, bits, pcx)
                run([TOOL, "decode", pcx, "-o", self.path("g.png")])
                with Image.open(self.path("g.png")) as image:
                    self.assertEqual(image.mode, mode)
                    rgb = image.convert("RGB")
                self.assertPixels((rgb.width, rgb.height, rgb.tobytes()), ours(pcx)[0], "PNG")

    def test_messages_say_what_happened(self):
        three = self.dcx()
        folder = self.path("folder")
        os.mkdir(folder)
        missing = self.path("missing.pcx")
        source = source_file(self.folder, "card1x1")
        cases = [
            (["delete", three, "7"],
             r"three\.dcx: page 7: the file has 3 pages \(ERR_PAGE_RANGE\)"),
            (["encode", source, "--replace", "5", "-o", three],
             r"three\.dcx: page 5: the file has 3 pages \(ERR_PAGE_RANGE\)"),
            (["decode", three, "--page", "9", "-o", self.path("x.png")],
             r"three\.dcx: page 9: the file has 3 pages \(ERR_PAGE_RANGE\)"),
            (["info", folder], r"folder: is a directory"),
            (["info", missing],
             r"missing\.pcx: cannot open: No such file or directory \(ERR_OPEN\)"),
            (["decode", missing, "-o", self.path("x.png")],
             r"missing\.pcx: cannot open: No such file or directory \(ERR_OPEN\)"),
            (["encode", *[source] * 1024, "-o", self.path("big.dcx")],
             r"big\.dcx: a DCX file holds at most 1023 pages, and this would make 1024"),
        ]
        for args, message in cases:
            with self.subTest(args=args[:2]):
                result = self.tool(*args)
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr, r"^pcxtool: .*%s\n$" % message)
        run([TOOL, "encode", *[source] * 1023, "-o", self.path("full.dcx")])
        for mode in (["--append"], ["--insert", "2"]):
            with self.subTest(mode=mode):
                result = self.tool("encode", source, *mode, "-o", self.path("full.dcx"))
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr, r"full\.dcx: a DCX file holds at most 1023 pages, "
                                                r"and this would make 1024\n$")

    def test_a_missing_output_folder_is_said_once_before_any_work(self):
        three = self.dcx()
        nowhere = self.path("nowhere")
        for args in (["decode", three, "--page", "all", "-o", nowhere + "/p%d.png"],
                     ["split", three, "-o", nowhere + "/p%d.pcx"],
                     ["encode", source_file(self.folder, "card1x1"), "-o", nowhere + "/x.pcx"],
                     ["decode", three, self.path("missing.pcx"), "-o", nowhere + "/%s.png"]):
            with self.subTest(command=args[0]):
                result = self.tool(*args)
                self.assertEqual(result.returncode, 1)
                lines = [line for line in result.stderr.splitlines() if "missing.pcx" not in line]
                self.assertEqual(lines, ["pcxtool: %s: there is no such folder to write into"
                                         % nowhere])

    def test_a_full_disk_is_said_as_the_system_says_it(self):
        # A file size limit stands in for a full disk: the write fails with the system's reason.
        import resource
        import signal

        def small():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        big = self.path("big.ppm")
        images.write_pnm(big, card(64, 48))
        pcx = self.path("card.pcx")
        run([TOOL, "encode", big, "-o", pcx])
        for args, out in ((["encode", big, "-o"], "out.pcx"), (["decode", pcx, "-o"], "out.ppm")):
            with self.subTest(command=args[0]):
                result = subprocess.run([TOOL, *args, self.path(out)], capture_output=True,
                                        text=True, preexec_fn=small)
                self.assertEqual(result.returncode, 1)
                self.assertIn("%s: cannot write: File too large" % out, result.stderr)
                self.assertFalse(os.path.exists(self.path(out)))
        self.assertEqual(self.leftovers(), [])

    def test_usage_errors_name_the_commands_usage(self):
        for args, line in ((["decode", "x.pcx"], "usage: pcxtool decode IN... -o OUT "),
                           (["encode", "a.ppm", "-o", "b.pcx", "--bits", "3"],
                            "usage: pcxtool encode IN... -o OUT [--bits {1,4,8,24}]"),
                           (["delete", "x.dcx", "first"], "usage: pcxtool delete FILE PAGES"),
                           (["split", "x.dcx"], "usage: pcxtool split IN -o PATTERN"),
                           (["info"], "usage: pcxtool info FILE... [--json]")):
            with self.subTest(args=args):
                result = self.tool(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn("\n" + line, result.stderr)

    def test_command_line_forms(self):
        self.dcx()  # three.dcx, pages of 777, 561 and 1830 pixels
        shutil.copy(self.path("three.dcx"), self.path("-y.dcx"))
        limit = "more than the limit of 700 "
        cases = [  # (arguments, $PCXTOOL_MAX_PIXELS, exit status, text shown, file written)
            (["decode", "three.dcx", "--output=a.ppm", "--page=2"], None, 0, "", "a.ppm"),
            (["decode", "three.dcx", "-ob.ppm"], None, 0, "", "b.ppm"),
            (["decode", "three.dcx", "-o", "c.ppm", "-j1", "--jobs=1"], None, 2,
             "pcxtool: --jobs is given more than once", None),
            (["info", "--", "-y.dcx"], None, 0, "-y.dcx: page 3/3", None),
            (["info", "-y.dcx"], None, 2, "pcxtool: unknown option -y.dcx\n"
             "usage: pcxtool info FILE... [--json]\n", None),
            # Global options before and after the command, and from the environment.
            (["--max-pixels", "700", "decode", "three.dcx", "-o", "d.ppm"], None, 1, limit, None),
            (["decode", "three.dcx", "-o", "d.ppm", "--max-pixels=700"], None, 1, limit, None),
            (["decode", "three.dcx", "-o", "d.ppm"], "700", 1, limit, None),
            (["decode", "three.dcx", "-o", "e.ppm", "--max-pixels", "0"], "700", 0, "", "e.ppm"),
            (["--max-pixels", "-1", "info", "three.dcx"], None, 2,
             "pcxtool: --max-pixels: not a number of pixels: -1; give digits (0: no limit)\n"
             "usage: pcxtool info FILE... [--json]\n", None),
            (["info", "three.dcx"], "lots", 2,
             "pcxtool: $PCXTOOL_MAX_PIXELS: not a number of pixels: lots;", None),
            (["info", "three.dcx", "--jobs", "0"], None, 2,
             "pcxtool: --jobs: Value 0 not in range 1 to 256\nusage: pcxtool info ", None),
            # What is wrong, said plainly.
            (["encode", "three.dcx", "-o", "f.pcx", "--bits", "x"], None, 2,
             "pcxtool: --bits: x not in {1,4,8,24}\n", None),
            (["info", "three.dcx", "--json=yes"], None, 2, "pcxtool: --json takes no value\n",
             None),
            (["decode", "three.dcx", "-o", "g.ppm", "--page"], None, 2,
             "pcxtool: --page needs a value (PAGES)\n", None),
            (["delete", "three.dcx", "1", "2"], None, 2, "pcxtool: unexpected argument '2'\n"
             "usage: pcxtool delete FILE PAGES [--in-place]\n", None),
            (["--filter"], None, 2, "pcxtool: --filter needs a value (PATH)\nusage: pcxtool [",
             None),
            ([], None, 2, "pcxtool: a command is required\nusage: pcxtool [", None),
            # Help and version answer wherever they are, whatever else is wrong.
            (["decode", "--help", "-o"], None, 0, "usage: pcxtool decode IN... -o OUT", None),
            (["frobnicate", "-h"], None, 0, "\ncommands:\n", None),
            (["--bogus", "info", "--version"], None, 0, "pcxtool ", None),
        ]
        for args, environment, status, shown, written in cases:
            with self.subTest(args=args, environment=environment):
                env = dict(os.environ)
                env.pop("PCXTOOL_MAX_PIXELS", None)
                if environment:
                    env["PCXTOOL_MAX_PIXELS"] = environment
                result = self.tool(*args, env=env, cwd=self.folder)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(shown, result.stdout + result.stderr)
                if written:
                    self.assertTrue(os.path.exists(self.path(written)))

    def test_background_colours(self):
        w, h = 3, 2
        source = self.path("clear.png")
        Image.new("RGBA", (w, h), (0, 0, 0, 0)).save(source)
        for text, colour in (("WHITE", WHITE), ("Black", BLACK), ("#fff", WHITE),
                             ("#F00", (255, 0, 0)), ("00ff00", (0, 255, 0)),
                             ("0,0,255", (0, 0, 255)), ("Grey", (128, 128, 128))):
            with self.subTest(background=text):
                run([TOOL, "encode", source, "--bits", "24", "--background", text, "-o",
                     self.path("flat.pcx")])
                self.assertEqual(ours(self.path("flat.pcx"))[0], (w, h, bytes(colour) * (w * h)))
        for text in ("pink", "#ff", "#gggggg", "1,2"):
            with self.subTest(background=text):
                result = self.tool("encode", source, "--background", text, "-o",
                                   self.path("flat.pcx"))
                self.assertEqual(result.returncode, 2)
                for form in ("white", "#rgb", "#rrggbb", "r,g,b"):
                    self.assertIn(form, result.stderr)

    def test_json_names_any_file_and_says_planes_and_container(self):
        pages = self.dcx()
        odd = os.path.join(os.fsencode(self.folder), b"\xff\"odd\".dcx")
        shutil.copy(pages, odd)
        single = self.path("one.pcx")
        run([TOOL, "encode", source_file(self.folder, "card1x1"), "-o", single])
        result = subprocess.run([os.fsencode(TOOL), b"info", b"--json", odd, single.encode()],
                                capture_output=True, check=True)
        answer = json.loads(result.stdout.decode("utf-8"))
        self.assertEqual(os.fsencode(answer[0]["file"]), odd)
        self.assertEqual(answer[0]["container"], "dcx")
        self.assertEqual(answer[1]["container"], "pcx")
        self.assertEqual([p["planes"] for p in answer[0]["page"]], [3, 1, 1])
        self.assertEqual([p["planes"] for p in answer[1]["page"]], [1])

    def test_delete_errors_leave_the_file_untouched(self):
        out = self.dcx()
        before = open(out, "rb").read()
        for page, code in (("7", "ERR_PAGE_RANGE"), ("0", None)):
            with self.subTest(page=page):
                result = self.tool("delete", out, page)
                if code is None:
                    self.assertEqual(result.returncode, 2)
                    continue
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr.strip(),
                                 r"^pcxtool: .*three\.dcx: page 7: .* \(%s\)$" % code)
        single = self.path("one.pcx")
        run([TOOL, "encode", source_file(self.folder, "card1x1"), "-o", single])
        result = self.tool("delete", single, "1")
        self.assertIn("(ERR_NOT_MULTIPAGE)", result.stderr)
        self.assertEqual(open(out, "rb").read(), before)
        self.assertEqual(self.leftovers(), [])

    def test_edits(self):
        out = self.dcx()
        pages = ours_all(out)
        run([TOOL, "delete", out, "2"])
        self.assertEqual(ours_all(out), [pages[0], pages[2]])
        run([TOOL, "encode", source_file(self.folder, "few13x7"), "--insert", "1", "-o", out])
        run([TOOL, "delete", out, "last"])
        after = ours_all(out)
        self.assertEqual(after[1:], [pages[0]])
        self.assertPixels(after[0], SOURCES["few13x7"], "inserted page")
        run([TOOL, "encode", source_file(self.folder, "card1x1"), "--replace", "2", "-o", out])
        after = ours_all(out)
        self.assertPixels(after[1], SOURCES["card1x1"], "replaced page")
        self.assertEqual(len(after), 2)
        # Replacing the only page of a DCX keeps it a DCX.
        one = self.path("one.dcx")
        run([TOOL, "encode", source_file(self.folder, "card1x1"), "-o", one])
        run([TOOL, "encode", source_file(self.folder, "grey1x1"), "--replace", "1", "-o", one])
        self.assertEqual(open(one, "rb").read(4), bytes.fromhex("b168de3a"))
        self.assertPixels(ours_all(one)[0], SOURCES["grey1x1"], "replaced only page")
        # ... and a plain PCX file stays plain.
        plain = self.path("one.pcx")
        run([TOOL, "encode", source_file(self.folder, "card1x1"), "-o", plain])
        run([TOOL, "encode", source_file(self.folder, "grey1x1"), "--replace", "1", "-o", plain])
        self.assertEqual(open(plain, "rb").read(1), b"\x0a")
        self.assertPixels(ours(plain)[0], SOURCES["grey1x1"], "replaced plain page")
        self.assertEqual(self.leftovers(), [])

    def test_no_partial_output(self):
        # A bad second source: the DCX is not written at all.
        out = self.path("never.dcx")
        bad = self.path("bad.ppm")
        open(bad, "wb").write(b"P6\n40 40\n255\n" + b"\0" * 100)
        result = self.tool("encode", source_file(self.folder, "card1x1"), bad, "-o", out)
        self.assertEqual(result.returncode, 1)
        self.assertIn("the file ends early", result.stderr)
        self.assertFalse(os.path.exists(out))
        # A page that fails while it loads: an 8-bit page cut short of its 769-byte trailer.
        page = self.path("page.pcx")
        self.encode("grey33x17", 8, page)
        data = open(page, "rb").read()
        short = self.path("short.pcx")
        open(short, "wb").write(data[:600])
        target = self.path("short.png")
        result = self.tool("decode", short, "-o", target)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.strip(), r"^pcxtool: .*short\.pcx: page 1: .*\(ERR_SEEK\)$")
        self.assertFalse(os.path.exists(target))
        # An existing output is kept whole when a new one fails.
        open(target, "wb").write(b"keep")
        self.tool("decode", short, "-o", target)
        self.assertEqual(open(target, "rb").read(), b"keep")
        self.assertEqual(self.leftovers(), [])

    def test_alpha_is_refused_unless_flattened(self):
        png = self.path("alpha.png")
        image = Image.new("RGBA", (3, 2), (255, 0, 0, 255))
        image.putpixel((1, 0), (0, 0, 255, 0))
        image.putpixel((2, 1), (0, 0, 0, 128))
        image.save(png)
        out = self.path("alpha.pcx")
        result = self.tool("encode", png, "-o", out)
        self.assertEqual(result.returncode, 1)
        self.assertIn("--background", result.stderr)
        self.assertFalse(os.path.exists(out))
        run([TOOL, "encode", png, "--background", "#00ff00", "-o", out])
        _, _, pixels = ours(out)[0]
        self.assertEqual(pixels[3:6], bytes((0, 255, 0)))
        self.assertEqual(pixels[15:18], bytes((0, 127, 0)))

    def test_png_sources_of_each_colour_type(self):
        width, height, pixels = SOURCES["card37x21"]
        rgb = Image.frombytes("RGB", (width, height), pixels)
        cases = {"rgb": (rgb, 24), "grey": (rgb.convert("L"), 8), "bilevel": (rgb.convert("1"), 1),
                 "palette": (rgb.convert("P", palette=Image.ADAPTIVE, colors=40), 8)}
        for name, (image, bits) in cases.items():
            with self.subTest(source=name):
                png = self.path(name + ".png")
                image.save(png)
                out = self.path(name + ".pcx")
                run([TOOL, "encode", png, "-o", out])
                self.assertEqual(page_bits(out), [bits])
                converted = image.convert("RGB")
                self.assertPixels(ours(out)[0], (width, height, converted.tobytes()), name)

    def test_decode_png_keeps_the_page_palette_and_depth(self):
        for bits, name in ((1, "text61x30"), (4, "few13x7"), (8, "grey33x17"),
                           (24, "card37x21")):
            with self.subTest(bits=bits):
                pcx = self.path("%d.pcx" % bits)
                png = self.path("%d.png" % bits)
                self.encode(name, bits, pcx)
                run([TOOL, "decode", pcx, "-o", png])
                with Image.open(png) as image:
                    # Black and white, and the grey ramp, are grey PNG; other palettes stay.
                    self.assertEqual(image.mode, {1: "1", 8: "L", 24: "RGB"}.get(bits, "P"))
                    if bits < 24:
                        self.assertEqual(image.info.get("bits", bits), bits)
                    rgb = image.convert("RGB")
                self.assertPixels((rgb.width, rgb.height, rgb.tobytes()), SOURCES[name], "PNG")

    def test_rows_of_a_single_page_show_on_a_terminal(self):
        import pty
        source = self.path("tall.pbm")
        images.write_pnm(source, text_page(40, 3000))
        run([TOOL, "encode", source, "-o", self.path("tall.dcx")])
        for args in (["decode", self.path("tall.dcx"), "-o", self.path("tall.png")],
                     ["split", self.path("tall.dcx"), "-o", self.path("tall-%d.pcx")]):
            with self.subTest(command=args[0]):
                parent, child = pty.openpty()
                result = subprocess.run([TOOL, *args], stderr=child, stdout=subprocess.DEVNULL)
                os.close(child)
                shown = b""
                try:
                    while True:
                        chunk = os.read(parent, 65536)
                        if not chunk:
                            break
                        shown += chunk
                except OSError:
                    pass
                os.close(parent)
                self.assertEqual(result.returncode, 0)
                self.assertIn(b"pcxtool: %s 1500/3000 rows" % args[0].encode(), shown)
                self.assertIn(b"3000/3000 rows", shown)
                self.assertTrue(shown.endswith(b"\r\033[K"), shown[-40:])
                # Not on a pipe.
                quiet = subprocess.run([TOOL, *args], capture_output=True)
                self.assertEqual(quiet.stderr, b"")

    def test_jobs_default_to_the_cores_and_report_in_order(self):
        self.assertIn("default: the cores available",
                      run([TOOL, "--help"]).stdout.decode())
        good = self.dcx(2)
        files = []
        for i in range(12):
            bad = self.path("bad%d.pcx" % i)
            with open(bad, "wb") as f:
                f.write(b"\x0a\x05\x01\x08" + bytes(i))
            files += [good, bad, self.path("missing%d.pcx" % i)]
        one = subprocess.run([TOOL, "--jobs", "1", "check", *files], capture_output=True)
        many = subprocess.run([TOOL, "check", *files], capture_output=True)
        self.assertEqual(one.returncode, 1)
        self.assertGreaterEqual(len(one.stderr.splitlines()), 24)
        self.assertEqual((many.returncode, many.stderr), (one.returncode, one.stderr))

    def test_split_and_jobs(self):
        out = self.dcx(4)
        pages = ours_all(out)
        run([TOOL, "split", out, "-o", self.path("part-%02d.pcx")])
        run([TOOL, "split", out, "-o", self.path("part-%d.png")])
        for index, page in enumerate(pages):
            self.assertEqual(ours(self.path("part-%02d.pcx" % (index + 1)))[0], page)
            with Image.open(self.path("part-%d.png" % (index + 1))) as image:
                rgb = image.convert("RGB")
            self.assertEqual((rgb.width, rgb.height, rgb.tobytes()), page)
        files = [self.path("part-%02d.pcx" % (i + 1)) for i in range(4)]
        run([TOOL, "--jobs", "3", "decode", *files, "-o", self.path("%s.ppm")])
        for index, page in enumerate(pages):
            self.assertEqual(read_pnm(open(self.path("part-%02d.ppm" % (index + 1)),
                                           "rb").read())[0], page)
        listing = run([TOOL, "info", "--jobs", "4", *files]).stdout.decode().splitlines()
        self.assertEqual([line.split(":")[0] for line in listing], files)

    def test_pnm_outputs(self):
        pcx = self.path("text.pcx")
        self.encode("text61x30", 1, pcx)
        for extension in ("pbm", "pgm", "ppm"):
            with self.subTest(extension=extension):
                out = self.path("text." + extension)
                run([TOOL, "decode", pcx, "-o", out])
                self.assertEqual(read_pnm(open(out, "rb").read())[0], SOURCES["text61x30"])
        pam = self.path("text.pam")
        run([TOOL, "decode", pcx, "-o", pam])
        self.assertEqual(run(["pamtopnm", pam]).stdout, open(self.path("text.ppm"), "rb").read())

    def test_filter_is_found_by_option_and_environment(self):
        out = self.dcx(1)
        result = self.tool("--filter", self.path("nowhere.so"), "info", out)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot load the filter", result.stderr)
        env = dict(os.environ, PCXTOOL_FILTER=self.path("nowhere.so"))
        self.assertEqual(self.tool("info", out, env=env).returncode, 1)
        real = os.path.join(os.path.dirname(TOOL), "..", "lib", "libpcxfilter.so")
        env = dict(os.environ, PCXTOOL_FILTER=real)
        self.assertEqual(self.tool("info", out, env=env).returncode, 0)


def rle_plane_lines(lines):
    """Every byte as its own run, so any byte value survives."""
    out = bytearray()
    for line in lines:
        for b in line:
            out += bytes((0xC1, b)) if b >= 0xC0 else bytes((b,))
    return bytes(out)


def pcx_page(width, height, bits, planes, rows, palette16=b"", palette256=None, line=None,
             coded=True):
    """A PCX page from rows of plane lines (each row a list of `planes` byte strings), each
    line cut or padded to `line` bytes (by default the width's, rounded up to even), run-length
    coded or, with coded False, stored as they are (encoding 0)."""
    line = line or ((width * bits + 7) // 8 + 1) & ~1
    header = bytearray(128)
    header[0:4] = bytes((10, 5, 1 if coded else 0, bits))
    header[8:12] = (width - 1).to_bytes(2, "little") + (height - 1).to_bytes(2, "little")
    header[12:16] = (72).to_bytes(2, "little") * 2
    header[16:16 + len(palette16)] = palette16
    header[65] = planes
    header[66:68] = line.to_bytes(2, "little")
    header[68] = 1
    lines = [plane[:line].ljust(line, b"\0") for row in rows for plane in row]
    data = rle_plane_lines(lines) if coded else b"".join(lines)
    trailer = b"\x0c" + palette256 if palette256 is not None else b""
    return bytes(header) + data + trailer


def packed(indexes, bits):
    out = bytearray((len(indexes) * bits + 7) // 8)
    for x, index in enumerate(indexes):
        bit = x * bits
        out[bit // 8] |= index << (8 - bits - bit % 8)
    return bytes(out)


# Grey and colour entries side by side: the expansion tables must not take one for the other.
MIXED_PALETTE = [(0, 0, 0), (255, 255, 255), (128, 128, 128), (255, 0, 0), (0, 200, 90),
                 (17, 17, 17), (250, 240, 10), (1, 2, 3), (200, 200, 200), (64, 0, 128),
                 (127, 127, 127), (128, 127, 128), (0, 0, 255), (255, 255, 0), (90, 90, 90),
                 (3, 3, 3)]
MIXED_HEADER = b"".join(bytes(c) for c in MIXED_PALETTE)


def plain_pnm(image, kind):
    """The same pixels as write_pnm's raw types, in the plain (text) types P1, P2 and P3."""
    width, height, pixels = image
    lines = []
    if kind == "1":
        lines = [" ".join("1" if pixels[3 * (y * width + x)] == 0 else "0"
                          for x in range(width)) for y in range(height)]
        head = "P1\n%d %d\n" % (width, height)
    elif kind == "2":
        lines = [" ".join(str(pixels[3 * (y * width + x)]) for x in range(width))
                 for y in range(height)]
        head = "P2\n%d %d\n255\n" % (width, height)
    else:
        lines = [" ".join(str(b) for b in pixels[3 * y * width:3 * (y + 1) * width])
                 for y in range(height)]
        head = "P3\n%d %d\n255\n" % (width, height)
    return (head + "\n".join(lines) + "\n").encode()


def pnm_bytes(image, kind, maxval, tuple_type=None, alpha=None):
    """Raw or plain PNM (or PAM of tuple_type) of an image at maxval; alpha(i) gives pixel i's
    alpha where the tuple type has it (opaque by default)."""
    width, height, pixels = image
    count = width * height
    grey = [pixels[3 * i] for i in range(count)]
    if kind in "14" or tuple_type == "BLACKANDWHITE":
        ink = [g == 0 for g in grey]
    if kind == "1":
        body = " ".join("1" if k else "0" for k in ink)
        return b"P1\n%d %d\n" % (width, height) + body.encode() + b"\n"
    if kind == "4":
        out = bytearray()
        for y in range(height):
            line = bytearray((width + 7) // 8)
            for x in range(width):
                if ink[y * width + x]:
                    line[x // 8] |= 0x80 >> (x % 8)
            out += line
        return b"P4\n%d %d\n" % (width, height) + bytes(out)
    opaque = alpha or (lambda i: 255)
    if kind in "25" or tuple_type in ("GRAYSCALE", "GRAYSCALE_ALPHA"):
        samples = [[g] for g in grey]
    elif tuple_type == "BLACKANDWHITE":
        samples = [[0 if k else 255] for k in ink]
    else:
        samples = [list(pixels[3 * i:3 * i + 3]) for i in range(count)]
    if tuple_type and tuple_type.endswith("_ALPHA"):
        samples = [s + [opaque(i)] for i, s in enumerate(samples)]
    values = [(v * maxval + 127) // 255 for s in samples for v in s]
    if kind in "23":
        return b"P%s\n%d %d\n%d\n" % (kind.encode(), width, height, maxval) + \
            " ".join(map(str, values)).encode() + b"\n"
    body = bytes(values) if maxval < 256 else b"".join(v.to_bytes(2, "big") for v in values)
    if kind == "7":
        return b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" % (
            width, height, len(samples[0]), maxval, tuple_type.encode()) + body
    return b"P%s\n%d %d\n%d\n" % (kind.encode(), width, height, maxval) + body


def png_chunks(path):
    """(type, data) of each chunk of a PNG file, every CRC checked."""
    data = contents(path)
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    chunks, at = [], 8
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        crc = int.from_bytes(data[at + 8 + length:at + 12 + length], "big")
        assert crc == zlib.crc32(kind + body), "%s: %s chunk CRC" % (path, kind)
        chunks.append((kind.decode("ascii"), body))
        at += 12 + length
    return chunks


def row_filters(header, filtered):
    """The filter type of each row, from IHDR's data and the inflated image data."""
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    bits = header[8] * {0: 1, 2: 3, 3: 1}[header[9]]
    line = 1 + (width * bits + 7) // 8
    assert len(filtered) == line * height
    return [filtered[y * line] for y in range(height)]


def filter_bands(line, bpp):
    """Rows of line bytes in bands of four, each suiting one filter best from the row above on:
    none (zeros), Paeth (a plane), average (each byte the mean of its left and upper
    neighbours), up (the row above again) and sub (one value)."""
    plane = lambda y: bytes(10 + (i // bpp) * 3 + (i % bpp) * 20 + y * 5 for i in range(line))
    rows = [bytes(line)] * 3 + [plane(0)] + [plane(y) for y in range(1, 5)]
    for _ in range(4):
        row = bytearray(line)
        for i in range(line):
            row[i] = ((row[i - bpp] if i >= bpp else 0) + rows[-1][i]) >> 1
        rows.append(bytes(row))
    rows += [rows[-1]] * 4 + [bytes([1]) * line] * 4 + [bytes(line)] * 4
    return rows


def contents(path):
    with open(path, "rb") as f:
        return f.read()


class FastPaths(Scratch):
    """Table-driven decoding and rows streamed from raw PNM give what the plain paths give."""

    SIZES = [(1, 1), (7, 3), (8, 2), (9, 5), (17, 4), (33, 3)]

    def pages(self):
        """(name, file) for each depth and layout the loader delivers, at every size."""
        for width, height in self.SIZES:
            def indexes(bits, y):
                return [(x * 5 + y * 3 + x // 2) % (1 << bits) for x in range(width)]
            for bits in (1, 2, 4, 8):
                trailer = None
                if bits == 8:
                    trailer = b"".join(bytes(MIXED_PALETTE[i % 16] if i % 3 else (i, i, i))
                                       for i in range(256))
                rows = [[packed(indexes(bits, y), bits)] for y in range(height)]
                yield ("%dbit-%dx%d" % (bits, width, height),
                       pcx_page(width, height, bits, 1, rows, MIXED_HEADER, trailer))
            for planes in (2, 3, 4):
                rows = [[packed([(i >> p) & 1 for i in indexes(planes, y)], 1)
                         for p in range(planes)] for y in range(height)]
                yield ("1x%d-%dx%d" % (planes, width, height),
                       pcx_page(width, height, 1, planes, rows, MIXED_HEADER))
            rows = [[bytes((x * 37 + y * 11 + c * 90) % 256 for x in range(width))
                     for c in range(3)] for y in range(height)]
            yield "24bit-%dx%d" % (width, height), pcx_page(width, height, 8, 3, rows)

    def test_pnm_outputs_match_the_png_output(self):
        # The PNG writer takes the loader's rows and palette as they are: the plain reference.
        for name, data in self.pages():
            pcx = self.path(name + ".pcx")
            with open(pcx, "wb") as f:
                f.write(data)
            run([TOOL, "decode", pcx, "-o", self.path(name + ".png")])
            width, height, rgb = pil_read(self.path(name + ".png"))
            grey = bytes((299 * rgb[i] + 587 * rgb[i + 1] + 114 * rgb[i + 2] + 500) // 1000
                         for i in range(0, len(rgb), 3))
            ink = bytearray()
            for y in range(height):
                line = bytearray((width + 7) // 8)
                for x in range(width):
                    if grey[y * width + x] < 128:
                        line[x // 8] |= 0x80 >> (x % 8)
                ink += line
            want = {
                "ppm": b"P6\n%d %d\n255\n" % (width, height) + rgb,
                "pgm": b"P5\n%d %d\n255\n" % (width, height) + grey,
                "pbm": b"P4\n%d %d\n" % (width, height) + bytes(ink),
                "pam": b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n"
                       b"ENDHDR\n" % (width, height) + rgb,
            }
            for extension, expected in want.items():
                with self.subTest(page=name, output=extension):
                    out = self.path(name + "." + extension)
                    run([TOOL, "decode", pcx, "-o", out])
                    self.assertEqual(contents(out), expected)
            with self.subTest(page=name, output="stdout"):
                # The natural type: these 1-bit pages are black and white, the others colour.
                natural = want["pbm" if name.startswith("1bit") else "ppm"]
                self.assertEqual(run([TOOL, "decode", pcx, "-o", "-"]).stdout, natural)
                for extension, expected in want.items():
                    self.assertEqual(run([TOOL, "decode", pcx, "--format", extension, "-o",
                                          "-"]).stdout, expected)

    def png_pages(self):
        """(name, file): the loader's pages, pages whose bands of rows each suit another row
        filter (8-bit grey and 24-bit), a noisy page of more than a MiB and a smooth one of
        more than two."""
        yield from self.pages()
        identity = b"".join(bytes((i, i, i)) for i in range(256))
        for bpp, width in ((1, 33), (3, 33), (3, 1), (1, 2)):
            rows = filter_bands(width * bpp, bpp)
            name = "filters-%d-%dx%d" % (8 * bpp, width, len(rows))
            if bpp == 1:
                yield name, pcx_page(width, len(rows), 8, 1, [[r] for r in rows], b"", identity)
            else:
                yield name, pcx_page(width, len(rows), 8, 3, [[r[c::3] for c in range(3)]
                                                              for r in rows])
        noise = random.Random(15).randbytes(3 * 720 * 520)
        for kind, width, height, pixel in (
                ("noisy", 720, 520, lambda x, y, c: noise[3 * (y * 720 + x) + c]),
                ("smooth", 1024, 720, lambda x, y, c: (x // 3 + y // 2 + 60 * c) % 256)):
            rows = [[bytes(pixel(x, y, c) for x in range(width)) for c in range(3)]
                    for y in range(height)]
            yield "%s-24-%dx%d" % (kind, width, height), \
                pcx_page(width, height, 8, 3, rows, coded=False)

    def test_png_whole_and_streamed_agree(self):
        # A page up to PCXTOOL_PNG_BUFFER bytes is filtered and compressed whole; 0 sends every
        # page through libpng a row at a time. Both must hold the page exactly, with the same
        # header, palette and resolution.
        seen = set()
        for name, data in self.png_pages():
            pcx = self.path(name + ".pcx")
            with open(pcx, "wb") as f:
                # 300 x 150 dpi, which pHYs must keep apart
                f.write(data[:12] + struct.pack("<HH", 300, 150) + data[16:])
            want = ours(pcx)[0]
            made = {}
            for way, limit in (("whole", None), ("streamed", "0")):
                with self.subTest(page=name, writer=way):
                    env = dict(os.environ)
                    env.pop("PCXTOOL_PNG_BUFFER", None)
                    if limit is not None:
                        env["PCXTOOL_PNG_BUFFER"] = limit
                    out = self.path("%s.%s.png" % (name, way))
                    run([TOOL, "decode", pcx, "-o", out], env=env)
                    made[way] = png_chunks(out)
                    self.assertPixels(pil_read(out), want, "%s %s" % (name, way))
            with self.subTest(page=name):
                whole, streamed = made["whole"], made["streamed"]
                self.assertEqual([c for c in whole if c[0] != "IDAT"],
                                 [c for c in streamed if c[0] != "IDAT"])
                self.assertEqual(whole[-1], ("IEND", b""))
                header, stream = whole[0][1], b"".join(b for t, b in whole if t == "IDAT")
                seen |= set(row_filters(header, zlib.decompress(stream)))
                if name.startswith("noisy"):
                    # Over a MiB of noise does not shrink: it takes several IDAT chunks, and
                    # many more of libpng's 8 KiB ones when the page streams.
                    idat = [sum(t == "IDAT" for t, _ in made[way]) for way in made]
                    self.assertGreater(idat[0], 1)
                    self.assertGreater(idat[1], 10 * idat[0])
                if name.startswith("smooth") and len(os.sched_getaffinity(0)) > 1:
                    # Compressed in parts side by side, joined where each but the last ends
                    # with a sync flush's empty stored block.
                    self.assertIn(b"\x00\x00\xff\xff", stream)
        self.assertEqual(seen, {0, 1, 2, 3, 4}, "every row filter is written")
        for wrong in ("64M", "-1", " 5"):
            result = subprocess.run([TOOL, "decode", self.path("1bit-7x3.pcx"), "-o",
                                     self.path("x.png")], capture_output=True, text=True,
                                    env=dict(os.environ, PCXTOOL_PNG_BUFFER=wrong))
            self.assertEqual(result.returncode, 1, wrong)
            self.assertIn("PCXTOOL_PNG_BUFFER is not a number of bytes: " + wrong,
                          result.stderr)

    def test_every_colour_to_pgm_and_pbm_gives_its_rounded_grey_level(self):
        # All 2^24 colours on one 24-bit page: the row paths of .pgm and .pbm against the
        # weighted sum itself, for every colour there is.
        import numpy
        colour = numpy.arange(1 << 24, dtype=numpy.uint32)
        rgb = numpy.stack([colour >> 16, (colour >> 8) & 255, colour & 255], axis=1)
        source = self.path("every.ppm")
        with open(source, "wb") as f:
            f.write(b"P6\n4096 4096\n255\n" + rgb.astype(numpy.uint8).tobytes())
        pcx = self.path("every.pcx")
        run([TOOL, "encode", source, "-o", pcx, "--bits", "24"])
        grey = (299 * rgb[:, 0] + 587 * rgb[:, 1] + 114 * rgb[:, 2] + 500) // 1000
        want = {"pgm": b"P5\n4096 4096\n255\n" + grey.astype(numpy.uint8).tobytes(),
                "pbm": b"P4\n4096 4096\n" + numpy.packbits(grey < 128).tobytes()}
        for extension, expected in want.items():
            with self.subTest(output=extension):
                out = self.path("every." + extension)
                run([TOOL, "decode", pcx, "-o", out])
                got = contents(out)
                self.assertEqual(len(got), len(expected))
                if got != expected:
                    at = numpy.flatnonzero(numpy.frombuffer(got, numpy.uint8) !=
                                           numpy.frombuffer(expected, numpy.uint8))[0]
                    self.fail("byte %d differs (%d, not %d)" % (at, got[at], expected[at]))

    def test_raw_pnm_sources_encode_as_their_plain_twins(self):
        # Raw P4, P5 and P6 and the plain types, each streamed from its file, give one page.
        cases = [("1", ".pbm", text_page, ["", "1"]), ("2", ".pgm", grey_ramp, ["8"]),
                 ("3", ".ppm", card, ["", "24"])]
        for kind, extension, make, depths in cases:
            for width, height in self.SIZES + [(16, 1), (1, 9)]:
                image = make(width, height)
                raw = self.path("raw%dx%d%s" % (width, height, extension))
                images.write_pnm(raw, image)
                plain = self.path("plain%dx%d%s" % (width, height, extension))
                with open(plain, "wb") as f:
                    f.write(plain_pnm(image, kind))
                for bits in depths:
                    with self.subTest(kind=extension, size=(width, height), bits=bits or "default"):
                        extra = ["--bits", bits] if bits else []
                        run([TOOL, "encode", raw, "-o", self.path("raw.pcx"), *extra])
                        run([TOOL, "encode", plain, "-o", self.path("plain.pcx"), *extra])
                        self.assertEqual(contents(self.path("raw.pcx")),
                                         contents(self.path("plain.pcx")))

    def test_every_pnm_type_streams_as_it_reads_whole(self):
        # A header comment past the first block makes the twin read whole: the reference.
        def every_colour(width, height):
            return width, height, b"".join(bytes(((i * 3) % 256, i % 256, (i * 7) % 251))
                                           for i in range(width * height))
        cases = [
            # (type, maxval, PAM tuple type or None, image maker, --bits to try)
            ("1", 1, None, text_page, ["", "1", "8", "24"]),
            ("4", 1, None, text_page, ["", "1", "8", "24", "4"]),
            ("2", 255, None, grey_ramp, ["", "8", "24", "1"]),
            ("2", 1000, None, grey_ramp, ["", "8"]),
            ("5", 1000, None, grey_ramp, ["", "8", "24"]),
            ("5", 65535, None, grey_ramp, ["", "8"]),
            ("5", 255, None, text_page, ["", "1", "8"]),
            ("5", 65535, None, text_page, ["", "1"]),
            ("3", 65535, None, card, ["", "24"]),
            ("6", 65535, None, card, ["", "24", "8"]),
            ("6", 300, None, card, [""]),
            # Colours counted in a first pass, then indexed; more than fit are quantized whole.
            ("6", 255, None, card, ["8", "4"]),
            ("6", 255, None, every_colour, ["8", "4"]),
            ("7", 255, "GRAYSCALE", grey_ramp, ["", "8", "24"]),
            ("7", 65535, "GRAYSCALE_ALPHA", grey_ramp, ["", "8"]),
            ("7", 255, "GRAYSCALE_ALPHA", text_page, [""]),
            ("7", 255, "RGB", card, ["", "24"]),
            ("7", 255, "RGB_ALPHA", card, ["", "24"]),
            ("7", 65535, "RGB_ALPHA", card, [""]),
            ("7", 1, "BLACKANDWHITE", text_page, ["", "8"]),
        ]
        for kind, maxval, tuple_type, make, depths in cases:
            for width, height in [(1, 1), (9, 5), (17, 4)]:
                data = pnm_bytes(make(width, height), kind, maxval, tuple_type)
                streamed = self.path("s.pnm")
                whole = self.path("w.pnm")
                with open(streamed, "wb") as f:
                    f.write(data)
                with open(whole, "wb") as f:
                    f.write(data[:3] + b"#" + b"x" * 5000 + b"\n" + data[3:])
                for bits in depths:
                    with self.subTest(kind=kind, maxval=maxval, tuple=tuple_type,
                                      size=(width, height), bits=bits or "default"):
                        extra = ["--bits", bits] if bits else []
                        run([TOOL, "encode", streamed, "-o", self.path("s.pcx"), *extra])
                        run([TOOL, "encode", whole, "-o", self.path("w.pcx"), *extra])
                        self.assertEqual(contents(self.path("s.pcx")),
                                         contents(self.path("w.pcx")))

    def test_eight_bit_palettes_put_the_most_used_colours_first(self):
        # 255 colours once each, then one colour filling the rest of the page: it gets index 0
        # (one byte a run instead of two), read from the file twice or held whole alike.
        width, height = 64, 64
        rgb = b"".join(bytes((i, 255 - i, i // 2)) for i in range(255))
        rgb += bytes((9, 200, 30)) * (width * height - 255)
        data = pnm_bytes((width, height, rgb), "6", 255, None)
        for name, source in (("streamed", data), ("whole", data[:3] + b"#" + b"x" * 5000 +
                                                  b"\n" + data[3:])):
            with self.subTest(source=name):
                path = self.path(name + ".ppm")
                with open(path, "wb") as f:
                    f.write(source)
                pcx = self.path(name + ".pcx")
                run([TOOL, "encode", path, "-o", pcx, "--bits", "8"])
                self.assertEqual(contents(pcx)[-769:-765], b"\x0c\x09\xc8\x1e")
                self.assertEqual(ours(pcx), [(width, height, rgb)])

    def test_grey_pages_give_their_levels_the_indexes_that_code_smallest(self):
        # No two neighbours alike, so every pixel is a run of one: below index 0xC0 it codes in
        # one byte, above in two. A light page's levels move below 0xC0 (every entry still
        # grey); a dark page's are there already and keep the grey ramp, which Pillow reads
        # as grey. Either way pcxtool writes the same grey page out of it.
        width, height = 64, 40
        for name, base, ramp in (("light", 200, False), ("dark", 20, True)):
            levels = bytes(base + (x * 7 + y * 3) % 40 for y in range(height) for x in range(width))
            image = (width, height, bytes(v for level in levels for v in (level,) * 3))
            raw = pnm_bytes(image, "5", 255)
            png = self.path(name + "-source.png")
            Image.frombytes("L", (width, height), levels).save(png)
            for source, data in (("streamed", raw), ("plain", plain_pnm(image, "2")),
                                 ("whole", raw[:2] + b"\n#" + b"x" * 5000 + raw[2:]),
                                 ("png", contents(png))):
                with self.subTest(page=name, source=source):
                    extension = "png" if source == "png" else "pgm"
                    path = self.path("%s-%s.%s" % (name, source, extension))
                    with open(path, "wb") as f:
                        f.write(data)
                    pcx = self.path(name + ".pcx")
                    run([TOOL, "encode", path, "-o", pcx])
                    written = contents(pcx)
                    palette = written[-768:]
                    entries = [tuple(palette[3 * i:3 * i + 3]) for i in range(256)]
                    self.assertTrue(all(r == g == b for r, g, b in entries))
                    self.assertEqual(entries == [(i, i, i) for i in range(256)], ramp)
                    self.assertEqual(len(written), 128 + width * height + 769)
                    self.assertEqual(Image.open(pcx).mode, "L" if ramp else "P")
                    for extension in ("pgm", "png", "tif"):
                        out = self.path(name + "." + extension)
                        run([TOOL, "decode", pcx, "-o", out])
                        shown = Image.open(out)
                        self.assertEqual((shown.mode, shown.tobytes()), ("L", levels), extension)

    def test_split_to_pcx_copies_each_pages_bytes(self):
        # Every layout at every size in one DCX, listed in the reverse of file order so each
        # page ends where the next listed one starts. Pages of a depth a PCX file keeps come
        # out as their bytes; 2-bit pages are saved again at 4 bits with the same pixels.
        pages = list(self.pages())
        # A run that carries on across plane lines and rows, and stray bytes after the data
        # that the loader never reads; the copy holds only what the page reads.
        header = bytearray(pcx_page(5, 3, 8, 1, [[b"\0" * 6]] * 3)[:128])
        across = bytes((0xC0 | 18, 7))
        trailer = b"\x0c" + bytes(range(256)) * 3
        pages.append(("across", bytes(header) + across + b"\xC5\x99junk" + trailer))
        expected = {"across": bytes(header) + across + trailer}
        plain = bytearray(pcx_page(3, 2, 1, 1, [[b"\xa5\x5a"], [b"\x0f\xf0"]], coded=False))
        pages.append(("stored", bytes(plain)))
        table_at = 4 + 4 * (len(pages) + 1)
        offsets, body = [], b""
        for name, data in reversed(pages):
            offsets.insert(0, table_at + len(body))
            body += data
        dcx = self.path("all.dcx")
        with open(dcx, "wb") as f:
            f.write((0x3ADE68B1).to_bytes(4, "little") +
                    b"".join(o.to_bytes(4, "little") for o in offsets) + bytes(4) + body)
        run([TOOL, "split", dcx, "-o", self.path("p%d.pcx")])
        for number, (name, data) in enumerate(pages, 1):
            with self.subTest(page=name):
                split = self.path("p%d.pcx" % number)
                self.assertEqual(ours(split), ours(dcx, number))
                if name.startswith(("2bit", "1x2")):
                    self.assertEqual(page_bits(split), [4])
                else:
                    self.assertEqual(contents(split), expected.get(name, data))

    def test_a_transparent_pam_is_flattened_as_when_read_whole(self):
        w, h, rgb = card(9, 5)
        data = pnm_bytes((w, h, rgb), "7", 255, "RGB_ALPHA", alpha=lambda i: (i * 40) % 256)
        source = self.path("alpha.pam")
        with open(source, "wb") as f:
            f.write(data)
        refused = subprocess.run([TOOL, "encode", source, "-o", self.path("a.pcx")],
                                 capture_output=True, text=True)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("--background", refused.stderr)
        run([TOOL, "encode", source, "-o", self.path("a.pcx"), "--background", "white"])
        width, height, got = ours(self.path("a.pcx"))[0]
        want = bytes((c * a + 255 * (255 - a) + 127) // 255
                     for i in range(w * h) for a in [(i * 40) % 256] for c in rgb[3 * i:3 * i + 3])
        self.assertEqual((width, height, got), (w, h, want))

    def test_big_pnm_sources_encode_in_little_memory(self):
        # Address space far below what the whole image needs; a sanitizer build reserves more
        # than that before main, so it is skipped there.
        import resource
        limit = 64 << 20

        def bounded():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        if subprocess.run([TOOL, "--version"], capture_output=True,
                          preexec_fn=bounded).returncode != 0:
            self.skipTest("pcxtool does not start in %d MB of address space" % (limit >> 20))
        grey16 = b"\x12\x34\x56\x78\x9a\xbc\xde\xf0"
        sources = {
            "ppm16.ppm": b"P6\n3000 3000\n65535\n" + grey16 * (3000 * 3000 * 6 // 8),
            "pgm16.pgm": b"P5\n6000 6000\n65535\n" + grey16 * (6000 * 6000 * 2 // 8),
            "rgba.pam": b"P7\nWIDTH 4000\nHEIGHT 4000\nDEPTH 4\nMAXVAL 255\n"
                        b"TUPLTYPE RGB_ALPHA\nENDHDR\n" + b"\x10\x80\xf0\xff" * (4000 * 4000),
            "plain.pgm": b"P2\n5000 5000\n255\n" + b"7\n" * (5000 * 5000),
            # Read twice at 8 bits: once for its colours, once for the rows.
            "palette.ppm": b"P6\n4000 3000\n255\n" + bytes(range(240)) * (4000 * 3000 * 3 // 240),
        }
        for name, data in sources.items():
            with self.subTest(source=name):
                source = self.path(name)
                with open(source, "wb") as f:
                    f.write(data)
                del data
                extra = ["--bits", "8"] if name == "palette.ppm" else []
                result = subprocess.run([TOOL, "encode", source, "-o", self.path("big.pcx"),
                                         *extra],
                                        capture_output=True, text=True, preexec_fn=bounded)
                os.unlink(source)
                self.assertEqual(result.returncode, 0, result.stderr)
        sources.clear()

    def test_png_sources_encode_as_their_interlaced_twins(self):
        # Opaque grey and RGB PNG stream row by row; interlaced ones are read whole.
        for width, height in self.SIZES:
            w, h, rgb = card(width, height)
            colour = Image.frombytes("RGB", (w, h), rgb)
            grey = Image.frombytes("RGB", (w, h), grey_ramp(w, h)[2]).convert("L")
            bilevel = grey.point(lambda level: 255 if level >= 128 else 0).convert("1")
            for name, image, depths in (("rgb", colour, ["", "24"]), ("grey", grey, ["8"]),
                                        ("grey16", grey.convert("I"), ["8"]),
                                        ("bilevel", bilevel, ["", "1", "8", "24"])):
                streamed = self.path("%s%dx%d.png" % (name, w, h))
                whole = self.path("%s%dx%d-interlaced.png" % (name, w, h))
                image.save(streamed, dpi=(150, 300))
                # Pillow writes no interlaced PNG; ImageMagick keeps type, depth and pHYs.
                run([IM, streamed, "-interlace", "PNG", "-define",
                     "png:color-type=%d" % (2 if name == "rgb" else 0), "-define",
                     "png:bit-depth=%d" % {"grey16": 16, "bilevel": 1}.get(name, 8), whole])
                self.assertEqual(contents(whole)[28], 1, "the twin is interlaced")
                self.assertEqual(contents(whole)[24:26], contents(streamed)[24:26])
                for bits in depths:
                    with self.subTest(source=name, size=(w, h), bits=bits or "default"):
                        extra = ["--bits", bits] if bits else []
                        run([TOOL, "encode", streamed, "-o", self.path("a.pcx"), *extra])
                        run([TOOL, "encode", whole, "-o", self.path("b.pcx"), *extra])
                        self.assertEqual(contents(self.path("a.pcx")),
                                         contents(self.path("b.pcx")))

    def test_a_damaged_png_fails_as_a_source_and_leaves_the_target(self):
        source = self.path("damaged.png")
        w, h, rgb = card(64, 48)
        Image.frombytes("RGB", (w, h), rgb).save(source)
        data = contents(source)
        with open(source, "wb") as f:
            f.write(data[:len(data) // 2])
        target = self.path("target.pcx")
        with open(target, "wb") as f:
            f.write(b"kept")
        result = subprocess.run([TOOL, "encode", source, "-o", target], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines(),
                         ["pcxtool: %s: not a readable PNG image: Read Error" % source,
                          "pcxtool: %s: not written, since a source could not be read" % target])
        self.assertEqual(contents(target), b"kept")
        self.assertEqual([n for n in os.listdir(self.folder) if ".pcxtool-" in n], [])

    def test_png_inflated_whole_and_through_libpng_agree(self):
        # A PNG of a common kind that fits PCXTOOL_PNG_BUFFER has its pixels inflated whole;
        # other kinds, and files that way finds damaged, go through libpng, as every file does
        # with 0. Each kind, sound or damaged, must encode to the same PCX or fail in the same
        # words either way.
        w, h = 19, 11

        def level(x, y, bits):
            return (x * 7 + y * 13 + x * y) % (1 << bits)

        def grey(bits, alpha=False):
            return lambda x, y: (level(x, y, bits),) + ((level(y, x, bits),) if alpha else ())

        def rgb(bits, alpha=False):
            return lambda x, y: (level(x, y, bits), level(y, x, bits), level(x + y, 3, bits)) + (
                (level(x, 2 * y, bits),) if alpha else ())

        def colours(bits):
            return b"".join(bytes((i * 37 % 256, 255 - i, i * 11 % 256)) for i in range(1 << bits))

        kinds = [  # name, depth, colour type, sample, palette, tRNS, interlaced, options
            *[("grey-%d" % d, d, 0, grey(d), b"", None, False, []) for d in (1, 2, 4, 8, 16)],
            *[("rgb-%d" % d, d, 2, rgb(d), b"", None, False, []) for d in (8, 16)],
            *[("palette-%d" % d, d, 3, grey(d), colours(d), None, False, []) for d in (1, 2, 4, 8)],
            ("palette-8 tRNS", 8, 3, grey(8), colours(8), bytes(range(0, 256, 8)), False, []),
            ("grey-8 tRNS", 8, 0, grey(8), b"", (20).to_bytes(2, "big"), False, []),
            ("grey-1 tRNS", 1, 0, grey(1), b"", (1).to_bytes(2, "big"), False, []),
            ("rgb-8 tRNS", 8, 2, rgb(8), b"", bytes((0, 20, 0, 0, 0, 7)), False, []),
            ("grey+alpha-8", 8, 4, grey(8, True), b"", None, False, []),
            ("grey+alpha-16", 16, 4, grey(16, True), b"", None, False, []),
            ("rgba-8", 8, 6, rgb(8, True), b"", None, False, []),
            *[("interlaced " + n, d, t, f, pal, None, True, [])
              for n, d, t, f, pal in (("grey-1", 1, 0, grey(1), b""), ("grey-8", 8, 0, grey(8), b""),
                                      ("rgb-8", 8, 2, rgb(8), b""), ("rgb-16", 16, 2, rgb(16), b""),
                                      ("palette-4", 4, 3, grey(4), colours(4)))],
            ("rgb-8 to 8 bits", 8, 2, rgb(8), b"", None, False, ["--bits", "8"]),
            ("grey-8 to 1 bit", 8, 0, grey(8), b"", None, False, ["--bits", "1"]),
        ]

        def chunks(data):
            at, out = 8, []
            while at < len(data):
                length = int.from_bytes(data[at:at + 4], "big")
                out.append([data[at + 4:at + 8], data[at + 8:at + 8 + length]])
                at += 12 + length
            return out

        def joined(parts, crc_of=None):
            out = b"\x89PNG\r\n\x1a\n"
            for index, (kind, data) in enumerate(parts):
                crc = zlib.crc32(kind + data) ^ (1 if index == crc_of else 0)
                out += len(data).to_bytes(4, "big") + kind + data + crc.to_bytes(4, "big")
            return out

        def first_idat(parts):
            return next(i for i, (kind, _) in enumerate(parts) if kind == b"IDAT")

        def stream_damaged(parts):
            i = first_idat(parts)
            parts[i][1] = parts[i][1][:2] + bytes(b ^ 0x5a for b in parts[i][1][2:])
            return joined(parts)

        damages = {  # how a sound file is damaged, and whether it still reads
            "sound": (lambda d: d, True),
            "cut in the pixels": (lambda d: d[:len(d) // 2], False),
            "cut before IEND": (lambda d: d[:-12], False),
            "IDAT CRC": (lambda d: joined(chunks(d), first_idat(chunks(d))), False),
            "stream": (lambda d: stream_damaged(chunks(d)), False),
            "text after the pixels": (lambda d: joined(chunks(d)[:-1] + [[b"tEXt", b"a\0b"]]
                                                        + chunks(d)[-1:]), True),
            "ancillary CRC after the pixels": (lambda d: joined(
                chunks(d)[:-1] + [[b"tEXt", b"a\0b"]] + chunks(d)[-1:], len(chunks(d)) - 1), True),
            "unknown critical chunk after": (lambda d: joined(
                chunks(d)[:-1] + [[b"ZZZZ", b"x"]] + chunks(d)[-1:]), False),
            "IDAT after text": (lambda d: joined(
                chunks(d)[:-2] + [[b"tEXt", b"a\0b"]] + chunks(d)[-2:]), False),
        }
        target = self.path("t.pcx")
        for name, depth, colour_type, sample, palette, trns, interlace, options in kinds:
            sound = images.png_file(w, h, depth, colour_type, sample, palette, trns, interlace)
            damaged = damages if name in ("rgb-8", "grey-8", "grey-1", "palette-8") else {
                "sound": damages["sound"], "cut in the pixels": damages["cut in the pixels"]}
            for damage, (made, reads) in damaged.items():
                with self.subTest(kind=name, damage=damage):
                    source = self.path("source.png")
                    with open(source, "wb") as f:
                        f.write(made(sound))
                    seen = []
                    for limit in (None, "0"):
                        env = dict(os.environ)
                        env.pop("PCXTOOL_PNG_BUFFER", None)
                        if limit is not None:
                            env["PCXTOOL_PNG_BUFFER"] = limit
                        if os.path.exists(target):
                            os.remove(target)
                        result = subprocess.run([TOOL, "encode", source, "--background",
                                                 "#00ff00", "-o", target, *options],
                                                capture_output=True, env=env)
                        seen.append((result.returncode, result.stderr,
                                     contents(target) if os.path.exists(target) else None))
                    self.assertEqual(seen[0], seen[1])
                    self.assertEqual(seen[0][0], 0 if reads else 1, seen[0][1])

    def test_a_short_raw_pnm_is_refused_before_anything_is_written(self):
        source = self.path("short.ppm")
        images.write_pnm(source, card(9, 5))
        data = contents(source)
        with open(source, "wb") as f:
            f.write(data[:-1])
        target = self.path("target.pcx")
        with open(target, "wb") as f:
            f.write(b"kept")
        result = subprocess.run([TOOL, "encode", source, "-o", target], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("the file ends early", result.stderr)
        self.assertEqual(contents(target), b"kept")


class DeletedPagesAreGone(Scratch):
    """delete and --replace leave no byte of the removed page; compact cleans any DCX."""

    def secret(self, name, seed):
        """A noisy grey page: its coded bytes occur nowhere else."""
        state = seed
        pixels = bytearray()
        for _ in range(48 * 32):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            pixels.append(state >> 16 & 0xFF)
        path = self.path(name + ".pgm")
        with open(path, "wb") as f:
            f.write(b"P5\n48 32\n255\n" + bytes(pixels))
        alone = self.path(name + ".pcx")
        run([TOOL, "encode", path, "-o", alone])
        return path, contents(alone)[128:-769]

    def assertGone(self, data, coded, what):
        for at in range(0, len(coded) - 24, 24):
            self.assertNotIn(coded[at:at + 24], data, "%s: bytes of the removed page" % what)

    def unlisted(self, path):
        return json.loads(run([TOOL, "info", "--json", path]).stdout)[0]["unlistedBytes"]

    def make(self, *sources):
        """A DCX whose first page is a 256-colour palette page, then the given sources."""
        front = self.path("front.pcx")
        self.encode("card37x21", 8, front)
        out = self.path("conf.dcx")
        run([TOOL, "encode", front, *sources, "-o", out, "--bits", "8"]
            if front.endswith(".dcx") else
            [TOOL, "encode", source_file(self.folder, "card37x21"), *sources, "-o", out,
             "--bits", "8"])
        return out, contents(front)

    def test_delete_and_replace_remove_the_page(self):
        tail = source_file(self.folder, "text61x30")
        cases = (("delete", lambda out: [TOOL, "delete", out, "2"], [0, 2]),
                 ("delete last", lambda out: [TOOL, "delete", out, "last"], [0, 1]),
                 ("replace", lambda out: [TOOL, "encode", tail, "--replace", "2", "-o", out],
                  [0, 2, 2]))
        for what, command, kept in cases:
            with self.subTest(what):
                secret, coded = self.secret("secret", 7)
                out, front = self.make(secret, tail) if what != "delete last" else \
                    self.make(tail, secret)
                before = ours_all(out)
                run(command(out))
                data = contents(out)
                self.assertGone(data, coded, what)
                after = ours_all(out)
                self.assertEqual(after[:len(kept) - (what == "replace")],
                                 [before[i] for i in kept][:len(kept) - (what == "replace")])
                # The palette page in front is there byte for byte, trailer and all.
                self.assertIn(front, data)
                self.assertEqual(self.unlisted(out), 0)
                self.assertEqual([n for n in os.listdir(self.folder) if ".pcxtool-" in n], [])

    def test_repeated_replaces_do_not_grow_the_file(self):
        out, _ = self.make(source_file(self.folder, "grey33x17"))
        page = source_file(self.folder, "few13x7")
        run([TOOL, "encode", page, "--replace", "2", "-o", out])
        size = os.path.getsize(out)
        for _ in range(4):
            run([TOOL, "encode", page, "--replace", "2", "-o", out])
        self.assertEqual(os.path.getsize(out), size)

    def test_in_place_edits_leave_the_bytes_until_compact(self):
        secret, coded = self.secret("secret", 11)
        out, front = self.make(secret, source_file(self.folder, "grey33x17"))
        before = ours_all(out)
        size = os.path.getsize(out)
        run([TOOL, "delete", out, "2", "--in-place"])
        self.assertEqual(os.path.getsize(out), size)
        self.assertIn(coded, contents(out))
        self.assertGreaterEqual(self.unlisted(out), len(coded))
        run([TOOL, "compact", out])
        self.assertGone(contents(out), coded, "compact")
        self.assertEqual(ours_all(out), [before[0], before[2]])
        self.assertIn(front, contents(out))
        self.assertEqual(self.unlisted(out), 0)
        # Compact again: nothing to do, the file is not rewritten.
        stamp = os.stat(out).st_mtime_ns
        run([TOOL, "compact", out])
        self.assertEqual(os.stat(out).st_mtime_ns, stamp)
        # --replace --in-place keeps the old page's bytes.
        secret2, coded2 = self.secret("other", 5)
        run([TOOL, "encode", secret2, "--replace", "2", "-o", out])
        run([TOOL, "encode", source_file(self.folder, "card1x1"), "--replace", "2", "-o", out,
             "--in-place"])
        self.assertIn(coded2, contents(out))

    def test_hostile_tables_keep_every_readable_page(self):
        """Pages in any file order, a slot twice, a slot past the end, a page whose data runs
        into the next: every listed page decodes as before, or the file is left alone."""
        gradient = [[bytes(range(y * 8, y * 8 + 8))] for y in range(6)]
        palette = bytes(range(256)) * 3
        p8 = pcx_page(8, 6, 8, 1, gradient, palette256=palette)
        p1 = pcx_page(16, 4, 1, 1, [[b"\xf0\x0f"]] * 4)
        short = pcx_page(8, 40, 8, 1, gradient, palette256=palette)  # rows from what follows
        for what, pages, slots in (
                ("file order differs", [p1, p8], [1, 0]),
                ("a slot twice", [p8, p1], [0, 1, 0]),
                ("a slot past the end", [p8, p1], [0, 1, None]),
                ("data runs into the next page", [short, p8], [0, 1])):
            with self.subTest(what):
                offsets, body, at = [], b"", 4100
                for page in pages:
                    offsets.append(at)
                    # Dead bytes behind the 1-bit page; a 256-colour page's trailer ends its
                    # extent, so bytes behind it would be where its palette is read.
                    dead = b"\x55" * 300 if page is p1 else b""
                    body += page + dead
                    at += len(page) + len(dead)
                table = [offsets[i] if i is not None else at + 5000 for i in slots]
                head = bytes.fromhex("b168de3a") + b"".join(
                    o.to_bytes(4, "little") for o in table)
                path = self.path("hostile.dcx")
                with open(path, "wb") as f:
                    f.write(head.ljust(4100, b"\0") + body)
                listing = [subprocess.run([TOOL, "decode", path, "--page", str(n + 1), "-o",
                                           "-"], capture_output=True).stdout
                           for n in range(len(table))]
                result = subprocess.run([TOOL, "compact", path], capture_output=True, text=True)
                again = [subprocess.run([TOOL, "decode", path, "--page", str(n + 1), "-o",
                                         "-"], capture_output=True).stdout
                         for n in range(len(table))]
                self.assertEqual(again, listing, result.stderr)
                self.assertEqual(result.returncode, 0, result.stderr)
                if what != "data runs into the next page":
                    self.assertFalse(b"\x55" * 300 in contents(path), "dead bytes kept")

    def test_a_page_of_more_than_a_megabyte(self):
        """The file is measured a piece at a time: a coded pair across the edge of the data's
        first MiB counts once, and only the dead bytes in front of the trailer go."""
        width = 1024
        rows = [[bytes((1, 2)) * (width // 2)] for _ in range(width + 1)]
        # Every byte below 0xC0 codes as itself, so this pair begins on the MiB's last byte.
        rows[width - 1] = [rows[0][0][:-1] + b"\xc8"]
        big = pcx_page(width, width + 1, 8, 1, rows, palette256=bytes(range(256)) * 3)
        self.assertEqual(big[128 + (1 << 20) - 1:128 + (1 << 20) + 1], b"\xc1\xc8")
        small = pcx_page(16, 4, 1, 1, [[b"\xf0\x0f"]] * 4)
        dead = b"\x55" * 300
        body = big[:-769] + dead + big[-769:] + small
        head = bytes.fromhex("b168de3a") + (4100).to_bytes(4, "little") + \
            (4100 + len(body) - len(small)).to_bytes(4, "little")
        path = self.path("large.dcx")
        with open(path, "wb") as f:
            f.write(head.ljust(4100, b"\0") + body)
        before = ours_all(path)
        run([TOOL, "compact", path])
        self.assertEqual(contents(path)[4100:], big + small)
        self.assertEqual(ours_all(path), before)
        self.assertEqual(self.unlisted(path), 0)


class Streams(Scratch):
    """- for stdin and stdout, pipes and FIFOs; edits need a seekable file."""

    def tool(self, *args, **kwargs):
        return subprocess.run([TOOL, *args], capture_output=True, **kwargs)

    def scratch_left(self, before):
        folder = tempfile.gettempdir()
        return sorted(set(n for n in os.listdir(folder) if n.startswith("pcxtool-")) - before)

    def test_stdin_and_stdout(self):
        folder = tempfile.gettempdir()
        before = set(n for n in os.listdir(folder) if n.startswith("pcxtool-"))
        source = source_file(self.folder, "card37x21")
        named = self.path("named.pcx")
        run([TOOL, "encode", source, "-o", named])
        # encode -o - writes the PCX itself, and makes no file named "-".
        piped = self.tool("encode", source, "-o", "-", cwd=self.folder)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual(piped.stdout, contents(named))
        self.assertFalse(os.path.exists(self.path("-")))
        # Several pages to stdout make a DCX.
        two = self.tool("encode", source, source_file(self.folder, "grey33x17"), "-o", "-")
        self.assertEqual(two.stdout[:4], bytes.fromhex("b168de3a"))
        # - as input, sniffed from its bytes, for info, decode and encode; /dev/stdin too.
        with open(source, "rb") as f:
            encoded = self.tool("encode", "-", "-o", "-", stdin=f)
        self.assertEqual(encoded.stdout, contents(named))
        for name in ("-", "/dev/stdin"):
            with self.subTest(name=name):
                shown = "stdin" if name == "-" else name
                info = self.tool("info", name, input=two.stdout)
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertRegex(info.stdout.decode().splitlines()[1],
                                 r"^%s: page 2/2: 33 x 17" % re.escape(shown))
                decoded = self.tool("decode", name, "--page", "all", "-o", "-",
                                    input=two.stdout)
                self.assertEqual(read_pnm(decoded.stdout), ours_all_bytes(two.stdout, self))
        bad = self.tool("info", "-", input=b"not an image at all")
        self.assertEqual(bad.returncode, 1)
        self.assertIn(b"pcxtool: stdin: page 1:", bad.stderr)
        self.assertEqual(self.scratch_left(before), [])

    def test_fifos(self):
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        named = self.path("named.pcx")
        source = source_file(self.folder, "text61x30")
        run([TOOL, "encode", source, "-o", named])
        # A FIFO as the output is written straight through, and stays a FIFO.
        writer = subprocess.Popen([TOOL, "encode", source, "-o", fifo])
        with open(fifo, "rb") as f:
            self.assertEqual(f.read(), contents(named))
        self.assertEqual(writer.wait(), 0)
        # decode too, and the FIFO is not replaced by a file.
        writer = subprocess.Popen([TOOL, "decode", named, "--format", "pbm", "-o", fifo])
        with open(fifo, "rb") as f:
            self.assertEqual(read_pnm(f.read()), ours(named))
        self.assertEqual(writer.wait(), 0)
        # ... and as an input it is read once.
        reader = subprocess.Popen([TOOL, "decode", fifo, "-o", "-"], stdout=subprocess.PIPE)
        with open(fifo, "wb") as f:
            f.write(contents(named))
        self.assertEqual(read_pnm(reader.communicate()[0]), ours(named))
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_a_pnm_stream_gives_every_image_as_a_page(self):
        out = self.path("five.dcx")
        names = ["card37x21", "grey33x17", "text61x30", "few13x7", "card1x1"]
        run([TOOL, "encode", *[source_file(self.folder, n) for n in names], "-o", out])
        pages = ours_all(out)
        stream = run([TOOL, "decode", out, "--page", "all", "-o", "-"]).stdout
        self.assertEqual([stream.count(m) >= 1 for m in (b"P4", b"P5", b"P6")], [True] * 3)
        named = self.path("stream.pnm")
        with open(named, "wb") as f:
            f.write(stream + b"\n")
        for source, args in ((named, {}), ("-", {"input": stream})):
            with self.subTest(source=source):
                again = self.path("again.dcx")
                result = self.tool("encode", source, "-o", again, **args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(ours_all(again), pages)
        # Plain images one after another too.
        plain = self.path("plain.pnm")
        with open(plain, "wb") as f:
            f.write(plain_pnm(SOURCES["card37x21"], "3") + plain_pnm(SOURCES["grey33x17"], "2"))
        run([TOOL, "encode", plain, "-o", self.path("plain.dcx")])
        self.assertEqual(ours_all(self.path("plain.dcx")),
                         [SOURCES["card37x21"], SOURCES["grey33x17"]])
        # A raw image with only whitespace behind it is one page.
        single = self.path("single.ppm")
        images.write_pnm(single, SOURCES["card37x21"])
        with open(single, "ab") as f:
            f.write(b"\n\n")
        run([TOOL, "encode", single, "-o", self.path("single.dcx")])
        self.assertEqual(ours_all(self.path("single.dcx")), [SOURCES["card37x21"]])
        # A stream cut short in its second image is refused, not cut to one page.
        result = self.tool("encode", "-", "-o", self.path("cut.dcx"),
                           input=stream[:len(stream) - 10])
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"ends early", result.stderr)

    def test_edits_need_a_seekable_file(self):
        source = source_file(self.folder, "card1x1")
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        for args in (["delete", "-", "1"], ["compact", "-"],
                     ["encode", source, "--append", "-o", "-"]):
            with self.subTest(args=args):
                result = self.tool(*args, input=b"")
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"needs a seekable file", result.stderr)
        for args in (["delete", fifo, "1"], ["compact", fifo],
                     ["encode", source, "--replace", "1", "-o", fifo]):
            with self.subTest(args=args):
                result = self.tool(*args, timeout=30)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"is not a regular file", result.stderr)
        self.assertIn(b"read only once", self.tool("info", "-", "-", input=b"").stderr)


def ours_all_bytes(data, case):
    path = case.path("bytes.dcx")
    with open(path, "wb") as f:
        f.write(data)
    return ours_all(path)


class PageSelectionAndTypes(Scratch):
    """--page lists and ranges for decode, split and delete; the natural netpbm type."""

    def five(self):
        out = self.path("five.dcx")
        names = ["card37x21", "grey33x17", "text61x30", "few13x7", "card1x1"]
        run([TOOL, "encode", *[source_file(self.folder, n) for n in names], "-o", out])
        return out, ours_all(out)

    def test_selections(self):
        out, pages = self.five()
        for selection, numbers in (("2-3", [2, 3]), ("1,3,5", [1, 3, 5]), ("last", [5]),
                                   ("4-last", [4, 5]), ("5,1-2", [5, 1, 2]), ("3", [3])):
            with self.subTest(selection=selection):
                got = read_pnm(run([TOOL, "decode", out, "--page", selection, "-o", "-"]).stdout)
                self.assertEqual(got, [pages[n - 1] for n in numbers])
        for selection in ("0", "3-2", "last-2", "1,", "x", "1024"):
            with self.subTest(selection=selection):
                result = subprocess.run([TOOL, "decode", out, "--page", selection, "-o", "-"],
                                        capture_output=True)
                self.assertEqual(result.returncode, 2)
        result = subprocess.run([TOOL, "decode", out, "--page", "4-6", "-o", "-"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("page 6:", result.stderr)
        # Several pages need a %d in the name.
        result = subprocess.run([TOOL, "decode", out, "--page", "1,2", "-o",
                                 self.path("p.png")], capture_output=True)
        self.assertEqual(result.returncode, 2)
        run([TOOL, "split", out, "--page", "2,4", "-o", self.path("part-%d.pcx")])
        self.assertEqual(sorted(n for n in os.listdir(self.folder) if n.startswith("part-")),
                         ["part-2.pcx", "part-4.pcx"])
        self.assertEqual(ours(self.path("part-4.pcx")), [pages[3]])
        run([TOOL, "delete", out, "1,3-4"])
        self.assertEqual(ours_all(out), [pages[1], pages[4]])
        result = subprocess.run([TOOL, "delete", out, "1-last"], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("keeps at least one", result.stderr)
        self.assertEqual(ours_all(out), [pages[1], pages[4]])

    def test_resolution_survives_png(self):
        for dpi, want in (("300", (300, 300)), ("200x100", (200, 100)), ("204X196", (204, 196))):
            with self.subTest(dpi=dpi):
                pcx = self.path("fax.pcx")
                self.encode("text61x30", 1, pcx, "--dpi", dpi)
                png = self.path("fax.png")
                run([TOOL, "decode", pcx, "-o", png])
                with Image.open(png) as image:
                    self.assertEqual(tuple(round(d) for d in image.info["dpi"]), want)
                back = self.path("back.pcx")
                run([TOOL, "encode", png, "-o", back])
                answer = json.loads(run([TOOL, "info", "--json", back]).stdout)[0]["page"][0]
                self.assertEqual((answer["xDpi"], answer["yDpi"]), want)
        for bad in ("0", "200x", "x100", "200x100x5", "40000"):
            with self.subTest(bad=bad):
                result = subprocess.run([TOOL, "encode", source_file(self.folder, "card1x1"),
                                         "--dpi", bad, "-o", self.path("bad.pcx")],
                                        capture_output=True)
                self.assertEqual(result.returncode, 2)

    def test_natural_types_and_format(self):
        for name, bits, magic in (("text61x30", 1, b"P4"), ("grey33x17", 8, b"P5"),
                                  ("grey33x17", 4, b"P5"), ("card37x21", 8, b"P6"),
                                  ("card37x21", 24, b"P6")):
            with self.subTest(name=name, bits=bits):
                pcx = self.path("%s-%d.pcx" % (name, bits))
                self.encode(name, bits, pcx)
                data = run([TOOL, "decode", pcx, "-o", "-"]).stdout
                self.assertEqual(data[:2], magic)
                self.assertEqual(read_pnm(data), ours(pcx, None) if bits != 1 else
                                 [SOURCES[name]])
                named = self.path("any.name.pnm")
                run([TOOL, "decode", pcx, "-o", named])
                self.assertEqual(contents(named), data)
        pcx = self.path("text61x30-1.pcx")
        for chosen, magic in (("pbm", b"P4"), ("pgm", b"P5"), ("ppm", b"P6"), ("pam", b"P7"),
                              ("png", b"\x89P")):
            with self.subTest(format=chosen):
                self.assertEqual(run([TOOL, "decode", pcx, "--format", chosen, "-o", "-"])
                                 .stdout[:2], magic)
                target = self.path("chosen.png")
                run([TOOL, "decode", pcx, "--format", chosen, "-o", target])
                self.assertEqual(contents(target)[:2], magic)


class AssembleFromPages(Scratch):
    """PCX and DCX sources to encode go in as they are stored, unless --bits asks otherwise."""

    def info(self, path):
        return [(p["width"], p["height"], p["bitsPerPixel"], p["xDpi"], p["yDpi"])
                for p in json.loads(run([TOOL, "info", "--json", path]).stdout)[0]["page"]]

    def test_cover_and_scans(self):
        cover = self.path("cover.pcx")
        self.encode("few13x7", 4, cover, "--dpi", "300")
        scans = self.path("scans.dcx")
        run([TOOL, "encode", source_file(self.folder, "card37x21"),
             source_file(self.folder, "text61x30"), "--bits", "8", "--dpi", "200x100", "-o",
             scans])
        # A page as another writer codes it (every byte a run of its own), in 2 bits.
        odd = self.path("odd.pcx")
        with open(odd, "wb") as f:
            f.write(pcx_page(9, 3, 2, 1, [[packed([x % 4 for x in range(9)], 2)]] * 3,
                             b"".join(bytes(c) for c in MIXED_PALETTE[:4])))
        letter = self.path("letter.dcx")
        run([TOOL, "encode", cover, scans, odd, "-o", letter])
        data = contents(letter)
        self.assertIn(contents(cover), data)
        self.assertIn(contents(odd), data)
        self.assertIn(contents(scans)[4100:], data)
        self.assertEqual(self.info(letter), self.info(cover) + self.info(scans) + self.info(odd))
        self.assertEqual(ours_all(letter), ours_all(cover) + ours_all(scans) + ours_all(odd))
        # One PCX page to a PCX name is the same file.
        copy = self.path("copy.pcx")
        run([TOOL, "encode", odd, "-o", copy])
        self.assertEqual(contents(copy), contents(odd))
        # --dpi changes the header's resolution alone; --bits converts.
        run([TOOL, "encode", odd, "--dpi", "204x98", "-o", copy])
        self.assertEqual(contents(copy)[16:], contents(odd)[16:])
        self.assertEqual(self.info(copy)[0][3:], (204, 98))
        run([TOOL, "encode", scans, "--bits", "1", "-o", self.path("bw.dcx")])
        self.assertEqual([p[2:] for p in self.info(self.path("bw.dcx"))],
                         [(1, 200, 100), (1, 200, 100)])

    def test_a_page_that_reads_past_its_end_is_refused(self):
        """Its rows come from the next page's bytes: copied alone it would change."""
        tall = pcx_page(16, 400, 1, 1, [[b"\xf0\x0f"]] * 4)
        after = pcx_page(8, 6, 8, 1, [[bytes(range(y, y + 8))] for y in range(6)],
                         palette256=bytes(range(256)) * 3)
        source = self.path("tall.dcx")
        # Listed second, stored first: in a new file it would be last, with nothing behind.
        table = bytes.fromhex("b168de3a") + (4100 + len(tall)).to_bytes(4, "little") + \
            (4100).to_bytes(4, "little")
        with open(source, "wb") as f:
            f.write(table.ljust(4100, b"\0") + tall + after)
        out = self.path("out.dcx")
        result = subprocess.run([TOOL, "encode", source, "-o", out], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("would not decode as it does there", result.stderr)
        self.assertFalse(os.path.exists(out))
        run([TOOL, "encode", source, "--bits", "8", "-o", out])
        self.assertEqual(ours_all(out), ours_all(source))

    def test_edits_with_stored_pages(self):
        out = self.path("file.dcx")
        run([TOOL, "encode", source_file(self.folder, "card37x21"),
             source_file(self.folder, "grey33x17"), "--bits", "8", "-o", out])
        pages = ours_all(out)
        extra = self.path("extra.pcx")
        self.encode("text61x30", 1, extra)
        page = ours(extra)[0]
        for args, want in ((["--append"], [pages[0], pages[1], page]),
                           (["--insert", "2"], [pages[0], page, pages[1], page]),
                           (["--replace", "1"], [page, page, pages[1], page])):
            with self.subTest(args=args):
                run([TOOL, "encode", extra, *args, "-o", out])
                self.assertEqual(ours_all(out), want)
                self.assertIn(contents(extra), contents(out))
        self.assertEqual(json.loads(run([TOOL, "info", "--json", out]).stdout)[0]
                         ["unlistedBytes"], 0)


def stored_rows(width, height, bits, planes, line=None):
    """Rows of plane lines whose bytes all stay single bytes when run-length coded."""
    line = line or ((width * bits + 7) // 8 + 1) & ~1
    return [[bytes((x * 7 + y * 3 + p * 50) % 0xC0 for x in range(line)) for p in range(planes)]
            for y in range(height)]


def dcx_of(pages):
    """A DCX file of the pages, its table just long enough for them and its terminator."""
    offset = 4 + 4 * (len(pages) + 1)
    table = bytearray((0x3ADE68B1).to_bytes(4, "little"))
    for page in pages:
        table += offset.to_bytes(4, "little")
        offset += len(page)
    return bytes(table) + bytes(4) + b"".join(pages)


class PcxtoolDamagedPages(Scratch):
    """Pages cut short and headers whose lines are too short: errors unless --salvage."""

    GREYS = b"".join(bytes((i, i, i)) for i in range(256))

    def tool(self, *args):
        return subprocess.run([TOOL, *args], capture_output=True)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assertRefused(self, args, message, target):
        """decode or split refuse with exactly this message and write nothing for the page."""
        result = self.tool(*args)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.decode().splitlines(), ["pcxtool: " + message])
        self.assertFalse(os.path.exists(target))
        self.assertEqual([n for n in os.listdir(self.folder) if ".pcxtool-" in n], [])

    def salvaged(self, pcx, message):
        """The page written anyway with --salvage, with the message as a warning."""
        out = self.path("salvaged.ppm")
        result = self.tool("decode", pcx, "-o", out, "--salvage")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.decode().splitlines(), ["pcxtool: warning: " + message])
        return read_pnm(contents(out))[0]

    def assertChecked(self, pcx, messages):
        result = self.tool("check", pcx)
        self.assertEqual(result.returncode, 1 if messages else 0, result.stderr)
        self.assertEqual(result.stderr.decode().splitlines(),
                         ["pcxtool: " + m for m in messages])
        self.assertEqual(result.stdout, b"")

    def test_a_cut_page_is_refused_and_salvaged_blank_from_where_it_ends(self):
        width, height = 20, 9
        # (bits, planes, coded, whole rows left, bytes of the next row left)
        cases = [(1, 1, True, 4, 1), (1, 4, False, 0, 0), (8, 3, True, 8, 2),
                 (8, 4, False, 5, 0), (1, 2, True, 3, 5)]
        for bits, planes, coded, whole, part in cases:
            with self.subTest(bits=bits, planes=planes, coded=coded, whole=whole, part=part):
                rows = stored_rows(width, height, bits, planes)
                page = pcx_page(width, height, bits, planes, rows, MIXED_HEADER, coded=coded)
                blank = pcx_page(width, height, bits, planes, [[b""] * planes] * height,
                                 MIXED_HEADER, coded=coded)
                intact = self.write("intact.pcx", page)
                row_bytes = planes * len(rows[0][0])
                cut = self.write("cut.pcx", page[:128 + whole * row_bytes + part])
                message = "%s: page 1: the page data ends at row %d of %d (damaged or cut " \
                          "file)" % (cut, whole + 1, height)
                target = self.path("cut.png")
                self.assertRefused(["decode", cut, "-o", target], message, target)
                piped = self.tool("decode", cut, "-o", "-")
                self.assertEqual(piped.returncode, 1)
                if whole == 0:
                    self.assertEqual(piped.stdout, b"", "nothing before the first row")
                # The rows before the one where the data ends as they are, blank after it.
                got = self.salvaged(cut, message)
                want = ours(intact)[0]
                zero = ours(self.write("blank.pcx", blank))[0]
                stride = 3 * width
                self.assertEqual(got[:2], want[:2])
                self.assertEqual(got[2][:whole * stride], want[2][:whole * stride])
                self.assertEqual(got[2][(whole + 1) * stride:], zero[2][(whole + 1) * stride:])
                self.assertChecked(cut, [message])
                self.assertChecked(intact, [])
                # info does not decode: a cut page is described as before.
                self.assertEqual(self.tool("info", cut).returncode, 0)

    def test_lines_shorter_than_the_page_are_a_damaged_header(self):
        # (width, bits, planes, bytes per line, pixels those hold)
        cases = [(88, 8, 1, 12, 12), (447, 1, 1, 52, 416), (30, 8, 3, 20, 20),
                 (40, 1, 4, 4, 32), (25, 8, 4, 24, 24), (9, 2, 1, 2, 8)]
        height = 3
        for width, bits, planes, line, holds in cases:
            with self.subTest(width=width, bits=bits, planes=planes, line=line):
                trailer = self.GREYS if bits * planes == 8 else None
                rows = stored_rows(width, height, bits, planes, line)
                pcx = self.write("short.pcx", pcx_page(width, height, bits, planes, rows,
                                                       MIXED_HEADER, trailer, line))
                message = "%s: page 1: its lines hold %d of the page's %d pixels (damaged " \
                          "header)" % (pcx, holds, width)
                target = self.path("short.png")
                self.assertRefused(["decode", pcx, "-o", target], message, target)
                self.assertChecked(pcx, [message])
                # The same lines under a window they fill are a sound page: the salvaged page
                # is that page, then blank.
                fitting = self.write("fits.pcx", pcx_page(holds, height, bits, planes, rows,
                                                          MIXED_HEADER, trailer, line))
                self.assertChecked(fitting, [])
                blank = self.write("blank.pcx", pcx_page(1, 1, bits, planes, [[b""] * planes],
                                                         MIXED_HEADER, trailer, line))
                zero = ours(blank)[0][2]
                fits = ours(fitting)[0][2]
                got = self.salvaged(pcx, message)
                self.assertEqual(got[:2], (width, height))
                for y in range(height):
                    row = got[2][3 * width * y:3 * width * (y + 1)]
                    self.assertEqual(row[:3 * holds], fits[3 * holds * y:3 * holds * (y + 1)])
                    self.assertEqual(row[3 * holds:], zero * (width - holds))

    def test_split_and_decode_of_a_dcx_skip_only_the_damaged_page(self):
        whole = pcx_page(12, 6, 8, 3, stored_rows(12, 6, 8, 3))
        cut = pcx_page(12, 6, 8, 3, stored_rows(12, 6, 8, 3))[:128 + 2 * 3 * 12 + 7]
        dcx = self.write("two.dcx", dcx_of([whole, cut]))
        message = "%s: page 2: the page data ends at row 3 of 6 (damaged or cut file)" % dcx
        for command, args in (("split", ["split", dcx, "-o", self.path("part-%d.pcx")]),
                              ("decode", ["--jobs", "2", "decode", dcx, "--page", "all", "-o",
                                          self.path("part-%d.png")])):
            with self.subTest(command=command):
                extension = args[-1][-4:]
                self.assertRefused(args, message, self.path("part-2" + extension))
                self.assertTrue(os.path.exists(self.path("part-1" + extension)))
                result = self.tool(*args, "--salvage")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.decode().splitlines(),
                                 ["pcxtool: warning: " + message])
                self.assertTrue(os.path.exists(self.path("part-2" + extension)))
        self.assertChecked(dcx, [message])

    def test_four_plane_pages_are_described_as_the_filter_reads_their_header(self):
        rows = stored_rows(5, 2, 8, 4)
        for coded, name in ((True, "Run Length"), (False, "None")):
            with self.subTest(coded=coded):
                pcx = self.write("rgba.pcx", dcx_of([pcx_page(5, 2, 8, 4, rows, coded=coded)]))
                result = self.tool("info", pcx)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode(),
                                 "%s: page 1/1: 5 x 2, 32 bits per pixel, 72 x 72 dpi, %s\n"
                                 % (pcx, name))
        # No plane line at all: the filter cannot load it, so it is not described either.
        page = bytearray(pcx_page(5, 2, 8, 4, rows))
        page[66:68] = bytes(2)
        pcx = self.write("empty-lines.pcx", bytes(page))
        result = self.tool("info", pcx)
        self.assertEqual(result.returncode, 1)
        self.assertIn("(ERR_BAD_FORMAT)", result.stderr.decode())


def with_window(page, x_min, y_min, x_max, y_max):
    """The page with its window fields replaced, read as signed 16-bit values."""
    return page[:4] + struct.pack("<4h", x_min, y_min, x_max, y_max) + page[12:]


def dcx_file(pages, slots=None):
    """A DCX of the pages; slots, if given, replace the offsets the table lists."""
    offsets = []
    at = 4 + 4 * (len(pages) + 1)
    for page in pages:
        offsets.append(at)
        at += len(page)
    table = struct.pack("<I", 0x3ADE68B1) + b"".join(
        struct.pack("<I", o) for o in (slots or offsets)) + b"\0\0\0\0"
    return table + b"".join(pages)


def limited(megabytes):
    """A preexec_fn that bounds the address space, so memory spent on a claim shows; None for
    a sanitized build, whose shadow memory alone is larger than any such bound."""
    with open(TOOL, "rb") as f:
        if b"__asan_init" in f.read():
            return None

    def bound():
        size = megabytes << 20
        resource.setrlimit(resource.RLIMIT_AS, (size, size))
    return bound


class Hostile(Scratch):
    """Hand-made headers and tables: refused clearly, good pages kept, work bounded."""

    def tool(self, *args, **kwargs):
        return subprocess.run([TOOL, *args], capture_output=True, **kwargs)

    def grey_page(self, width=5, height=3, bits=8):
        if bits == 24:
            rows = [[bytes(width)] * 3 for _ in range(height)]
            return pcx_page(width, height, 8, 3, rows)
        trailer = bytes(range(256)) * 3 if bits == 8 else None
        rows = [[packed([(x + y) % (1 << bits) for x in range(width)], bits)]
                for y in range(height)]
        return pcx_page(width, height, bits, 1, rows, palette256=trailer)

    def test_pages_without_pixels_are_refused_before_any_output(self):
        # (xMin, xMax, width as reported): a window that runs backwards, and an empty one.
        windows = [(0, -6, -5), (5, 4, 0)]
        for bits in (1, 8, 24):
            for x_min, x_max, width in windows:
                pcx = self.path("bad%d.pcx" % bits)
                with open(pcx, "wb") as f:
                    f.write(with_window(self.grey_page(bits=bits), x_min, 0, x_max, 2))
                for output in ("x.ppm", "x.pgm", "x.pam", "x.pbm", "x.png", "-"):
                    with self.subTest(bits=bits, width=width, output=output):
                        target = output if output == "-" else self.path(output)
                        result = self.tool("decode", pcx, "-o", target, text=True)
                        self.assertEqual(result.returncode, 1)
                        self.assertEqual(result.stderr, "pcxtool: %s: page 1: the page is %d x 3 "
                                         "pixels (not a drawable page)\n" % (pcx, width))
                        self.assertEqual(result.stdout, "")
                        self.assertFalse([n for n in os.listdir(self.folder)
                                          if n.startswith(("x.", ".x."))])
                split = self.tool("split", pcx, "-o", self.path("p%d.pcx"), text=True)
                self.assertEqual(split.returncode, 1)
                self.assertIn("not a drawable page", split.stderr)

    def broken_dcx(self):
        """Three pages; page 1's slot points into the page table."""
        path = self.path("broken.dcx")
        pages = [self.grey_page(4 + p, 3) for p in range(3)]
        good = dcx_file(pages)
        slots = [8] + list(struct.unpack("<2I", good[8:16]))
        with open(path, "wb") as f:
            f.write(dcx_file(pages, slots))
        return path

    def test_a_bad_page_does_not_block_the_others(self):
        path = self.broken_dcx()
        self.assertEqual(ours(path, 3)[0][0], 6)
        split = self.tool("split", path, "-o", self.path("s-%d.png"), text=True)
        self.assertEqual(split.returncode, 1)
        self.assertIn("page 1:", split.stderr)
        self.assertEqual(sorted(n for n in os.listdir(self.folder) if n.startswith("s-")),
                         ["s-2.png", "s-3.png"])
        every = self.tool("decode", path, "--page", "all", "-o", self.path("d-%d.ppm"))
        self.assertEqual(every.returncode, 1)
        self.assertEqual(sorted(n for n in os.listdir(self.folder) if n.startswith("d-")),
                         ["d-2.ppm", "d-3.ppm"])
        info = self.tool("info", path, "--json", text=True)
        self.assertEqual(info.returncode, 1)
        answer = json.loads(info.stdout)[0]
        self.assertEqual(answer["pages"], 3)
        self.assertEqual([p["number"] for p in answer["page"]], [2, 3])
        self.assertEqual([e["page"] for e in answer["errors"]], [1])
        past = self.tool("decode", path, "--page", "4", "-o", "-", text=True)
        self.assertEqual(past.returncode, 1)
        self.assertIn("the file has 3 pages", past.stderr)

    def test_a_bad_page_can_be_deleted_or_replaced(self):
        path = self.broken_dcx()
        run([TOOL, "delete", path, "1"])
        self.assertEqual([p["width"] for p in json.loads(
            run([TOOL, "info", "--json", path]).stdout)[0]["page"]], [5, 6])
        path = self.broken_dcx()
        source = source_file(self.folder, "card37x21")
        run([TOOL, "encode", source, "--replace", "1", "-o", path])
        self.assertEqual([p["width"] for p in json.loads(
            run([TOOL, "info", "--json", path]).stdout)[0]["page"]], [37, 5, 6])

    def test_pixel_limit(self):
        huge = self.path("huge.pcx")
        with open(huge, "wb") as f:  # a bare header of 65536 x 65536 at 24 bits
            f.write(with_window(self.grey_page(bits=24), -32768, -32768, 32767, 32767)[:128])
        small = self.path("small.pcx")
        with open(small, "wb") as f:
            f.write(self.grey_page(40, 30))
        big_source = self.path("big.ppm")
        with open(big_source, "wb") as f:
            f.write(b"P6\n20000 20000\n255\n")
        limit = "more than the limit of %d (--max-pixels N raises it, 0 turns it off)"
        cases = [  # (arguments, environment limit, page or image, pixels, limit)
            (["decode", huge, "-o", "-"], None, "page 1: the page is 65536 x 65536", 178956970),
            (["decode", huge, "-o", self.path("h.png")], None, "page 1: the page is 65536 x 65536",
             178956970),
            (["split", huge, "-o", self.path("h%d.pcx")], None,
             "page 1: the page is 65536 x 65536", 178956970),
            (["--max-pixels", "1199", "decode", small, "-o", "-"], None,
             "page 1: the page is 40 x 30", 1199),
            (["decode", small, "-o", "-"], "1000", "page 1: the page is 40 x 30", 1000),
            (["encode", big_source, "-o", self.path("e.pcx")], None,
             "the image is 20000 x 20000", 178956970),
        ]
        for args, environment, what, most in cases:
            with self.subTest(args=args, environment=environment):
                env = dict(os.environ)
                env.pop("PCXTOOL_MAX_PIXELS", None)
                if environment:
                    env["PCXTOOL_MAX_PIXELS"] = environment
                result = self.tool(*args, env=env, text=True)
                self.assertEqual(result.returncode, 1)
                self.assertIn("%s pixels, %s" % (what, limit % most), result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse([n for n in os.listdir(self.folder)
                                  if n.startswith(("h", "e.")) and n != "huge.pcx"])
        # At the limit, and with the limit off, the page goes.
        run([TOOL, "--max-pixels", "1200", "decode", small, "-o", "-"])
        run([TOOL, "decode", small, "-o", "-"], env=dict(os.environ, PCXTOOL_MAX_PIXELS="0"))

    def test_claims_cost_no_memory_before_they_fail(self):
        # Each a few bytes claiming gigabytes, run with the limit off in 512 MB of address
        # space: refused for what the file holds or what PCX can hold, not for want of memory.
        png = self.path("wide.png")
        ihdr = struct.pack(">2I5B", 32768, 32768, 8, 6, 0, 0, 0)
        with open(png, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr +
                    struct.pack(">I", zlib.crc32(b"IHDR" + ihdr)))
        bare = self.path("bare.pcx")
        with open(bare, "wb") as f:
            f.write(with_window(self.grey_page(bits=1), -32768, -32768, 32767, 32767)[:128])
        sources = {"plain.ppm": b"P3 32000 32000 255\n",
                   "deep.pam": b"P7\nWIDTH 32000\nHEIGHT 32000\nDEPTH 4\nMAXVAL 255\nENDHDR\n",
                   "raw.ppm": b"P6 32000 32000 255\n"}
        cases = [(["split", bare, "-o", self.path("b%d.pcx")], "cannot be written at 1 bit")]
        for name, data in sources.items():
            with open(self.path(name), "wb") as f:
                f.write(data)
            cases.append((["encode", self.path(name), "-o", self.path("o.pcx")],
                          "the file ends early"))
        cases.append((["encode", png, "--background", "white", "-o", self.path("o.pcx")],
                      "cannot be written at 24 bits"))
        for args, why in cases:
            with self.subTest(args=args):
                result = self.tool("--max-pixels", "0", *args, text=True,
                                   preexec_fn=limited(512))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(why, result.stderr)
                self.assertNotIn("bad_alloc", result.stderr)

    def test_leftovers_of_killed_runs_are_removed(self):
        target = self.path("t.pcx")
        dead = subprocess.Popen(["true"])
        dead.wait()
        leftovers = {
            ".t.pcx.pcxtool-%d-AbC123" % dead.pid: False,   # its process is gone
            ".t.pcx.pcxtool-%d-AbC123" % os.getpid(): True,  # a live run's
            ".t.pcx.pcxtool-AbC123": True,                   # no process id to go by
            ".u.pcx.pcxtool-%d-AbC123" % dead.pid: True,     # beside another target
            ".t.pcx.other-%d-AbC123" % dead.pid: True,       # not our pattern
        }
        for name in leftovers:
            with open(self.path(name), "wb") as f:
                f.write(b"partial")
        run([TOOL, "encode", source_file(self.folder, "card1x1"),
             "-o", target])
        for name, kept in leftovers.items():
            self.assertEqual(os.path.exists(self.path(name)), kept, name)

    def test_leftovers_beside_every_file_of_a_batch_are_removed(self):
        # The folder is listed once for the whole run; each target still gets its own cleared.
        dead = subprocess.Popen(["true"])
        dead.wait()
        names = ["a", "b", "c", "d"]
        for name in names:
            with open(self.path(name + ".pcx"), "wb") as f:
                f.write(self.grey_page())
            with open(self.path(".%s.ppm.pcxtool-%d-AbC123" % (name, dead.pid)), "wb") as f:
                f.write(b"partial")
        run([TOOL, "decode", *[self.path(n + ".pcx") for n in names],
             "-o", self.path("%s.ppm")])
        self.assertEqual([n for n in os.listdir(self.folder) if ".pcxtool-" in n], [])
        self.assertTrue(all(os.path.exists(self.path(n + ".ppm")) for n in names))


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=1)
