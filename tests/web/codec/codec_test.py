"""The web codec (web/js/codec.js over the WebAssembly module) against pcxtool, under Node.

Run with Debian's /usr/bin/python3:  codec_test.py BUILD_DIR VECTOR [TestClass ...]
VECTOR is simd or portable: the module build to load from BUILD_DIR/web/site. Every answer is
checked against pcxtool of the same build on the same file: pixels, facts, refusals and their
words, and the files the codec writes, which pcxtool must pass and decode as its own. Exits 77
(skipped) when the site was not built (no emcc) or there is no node.
"""
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "interop"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "attacks"))
import attacks  # noqa: E402
import images  # noqa: E402
from interop import dcx_file, packed, pcx_page, read_pnm  # noqa: E402

BUILD = None
VECTOR = None
NODE = shutil.which("node")
SKIPPED = 77
NAME = "file"  # how the codec names a file it is handed in its messages


def tool(*args, check=True):
    result = subprocess.run([os.path.join(BUILD, "bin", "pcxtool")] + [str(a) for a in args],
                            capture_output=True)
    if check and result.returncode != 0:
        raise AssertionError("pcxtool %s: %s" % (" ".join(map(str, args)), result.stderr))
    return result


def tool_words(result, path):
    """pcxtool's message without its own name, naming the file as the codec does."""
    return result.stderr.decode().strip().removeprefix("pcxtool: ").replace(path, NAME)


def rgba_of(image):
    width, height, rgb = image
    out = bytearray(width * height * 4)
    out[0::4], out[1::4], out[2::4] = rgb[0::3], rgb[1::3], rgb[2::3]
    out[3::4] = b"\xff" * (width * height)
    return bytes(out)


def rgb_of(rgba):
    out = bytearray(len(rgba) // 4 * 3)
    out[0::3], out[1::3], out[2::3] = rgba[0::4], rgba[1::4], rgba[2::4]
    return bytes(out)


class Batch:
    """Codec calls gathered, then run in one Node process; call() returns the answer's index."""

    def __init__(self, folder):
        self.folder = folder
        self.calls = []
        self.answers = None

    def file(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as out:
            out.write(data)
        return name

    def image(self, name, image):
        return {"width": image[0], "height": image[1], "rgba": self.file(name, rgba_of(image))}

    def call(self, **call):
        self.calls.append(call)
        return len(self.calls) - 1

    def run(self):
        with open(os.path.join(self.folder, "calls.json"), "w") as out:
            json.dump(self.calls, out)
        site = os.path.join(BUILD, "web", "site")
        subprocess.run([NODE, "--no-experimental-fetch", os.path.join(HERE, "run.mjs"), site,
                        VECTOR, self.folder], check=True)
        with open(os.path.join(self.folder, "answers.json")) as answers:
            self.answers = json.load(answers)

    def __getitem__(self, i):
        return self.answers[i]

    def bytes(self, i, field):
        with open(os.path.join(self.folder, self.answers[i][field]), "rb") as data:
            return data.read()


class CodecCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="codec-")
        self.batch = Batch(self.work)

    def tearDown(self):
        shutil.rmtree(self.work)

    def path(self, name):
        return os.path.join(self.work, name)

    def assertRefusedAsTool(self, got, result, path, what):
        self.assertFalse(got["ok"], what)
        self.assertEqual(got["message"], tool_words(result, path), what)


def plane_lines(rng, width, bits, planes, y):
    """One row's plane lines: noise, runs and stretches of both, by row."""
    line = ((width * bits + 7) // 8 + 1) & ~1
    if y % 3 == 0:
        return [bytes(rng.randrange(256) for _ in range(line)) for _ in range(planes)]
    if y % 3 == 1:
        return [bytes([rng.randrange(256)]) * line for _ in range(planes)]
    return [bytes(rng.choice((0, 0xC3, rng.randrange(256))) for _ in range(line))
            for _ in range(planes)]


# Every layout a header can give, read or refused: bits per pixel, planes, coded or stored.
LAYOUTS = [(bits, planes, coded) for bits, planes in
           ((1, 1), (1, 2), (1, 3), (1, 4), (2, 1), (2, 4), (4, 1), (4, 4), (8, 1), (8, 3),
            (8, 4)) for coded in (True, False)]
WIDTHS = (1, 37, 130)  # short of a vector, past one, and several with a tail


def layout_page(bits, planes, coded, width, seed):
    rng = random.Random(seed)
    height = 7
    rows = [plane_lines(rng, width, bits, planes, y) for y in range(height)]
    palette16 = bytes(rng.randrange(256) for _ in range(48))
    palette256 = bytes(rng.randrange(256) for _ in range(768)) if (bits, planes) == (8, 1) \
        else None
    return pcx_page(width, height, bits, planes, rows, palette16=palette16,
                    palette256=palette256, coded=coded)


class Layouts(CodecCase):
    """Each layout decodes to pcxtool's pixels and is described with pcxtool info's facts, or
    is refused with pcxtool's words; the page alone is pcxtool split's file."""

    def test_layouts(self):
        cases = []
        for n, (bits, planes, coded) in enumerate(LAYOUTS):
            for width in WIDTHS:
                name = "l%dx%d%s-%d.pcx" % (bits, planes, "" if coded else "u", width)
                data = layout_page(bits, planes, coded, width, seed=n * 1000 + width)
                self.batch.file(name, data)
                cases.append((name, bits, self.batch.call(op="decode", file=name, page=1),
                              self.batch.call(op="describe", file=name),
                              self.batch.call(op="pagePcx", file=name, page=1)))
        pages = [layout_page(8, 3, True, 37, 1), layout_page(1, 1, True, 130, 2),
                 layout_page(8, 1, True, 37, 3)]
        self.batch.file("pages.dcx", dcx_file(pages))
        dcx = [(p, self.batch.call(op="decode", file="pages.dcx", page=p),
                self.batch.call(op="pagePcx", file="pages.dcx", page=p)) for p in (1, 2, 3)]
        described = self.batch.call(op="describe", file="pages.dcx")
        past = self.batch.call(op="decode", file="pages.dcx", page=4)
        self.batch.run()
        read = 0
        for name, bits, decoded, facts, alone in cases:
            with self.subTest(name):
                path = self.path(name)
                result = tool("decode", path, "-o", "-", check=False)
                if result.returncode != 0:
                    self.assertRefusedAsTool(self.batch[decoded], result, path, "decode")
                    self.assertRefusedAsTool(self.batch[alone], result, path, "pagePcx")
                    continue
                read += 1
                self.assertDecoded(path, None, decoded)
                self.assertFacts(path, self.batch[facts], header_bits=bits)
                self.assertSplit(path, 1, alone)
        self.assertGreaterEqual(read, 10 * len(WIDTHS), "most layouts read")
        for page, decoded, alone in dcx:
            with self.subTest("pages.dcx", page=page):
                self.assertDecoded(self.path("pages.dcx"), page, decoded)
                self.assertSplit(self.path("pages.dcx"), page, alone)
        self.assertFacts(self.path("pages.dcx"), self.batch[described])
        dcx = self.path("pages.dcx")
        self.assertRefusedAsTool(self.batch[past],
                                 tool("decode", dcx, "--page", 4, "-o", "-", check=False), dcx,
                                 "page past the end")

    def assertDecoded(self, path, page, i):
        got = self.batch[i]
        self.assertTrue(got["ok"], got.get("message"))
        args = ["decode", path, "-o", "-"] + (["--page", page] if page else [])
        [expected] = read_pnm(tool(*args).stdout)
        self.assertEqual((got["width"], got["height"]), expected[:2])
        rgba = self.batch.bytes(i, "rgba")
        self.assertEqual(rgba[3::4], b"\xff" * (len(rgba) // 4), "opaque")
        self.assertEqual(rgb_of(rgba), expected[2], "pixels")
        self.assertFalse(got["damaged"])
        self.assertIsNone(got["message"])
        self.assertEqual(got["rowsRead"], got["height"])

    def assertFacts(self, path, got, header_bits=None):
        self.assertTrue(got["ok"], got.get("message"))
        [info] = json.loads(tool("info", "--json", path).stdout)
        self.assertEqual(got["dcx"], info["container"] == "dcx")
        self.assertEqual(len(got["pages"]), len(info["page"]))
        for facts, page in zip(got["pages"], info["page"]):
            self.assertEqual(facts["page"], page["number"])
            self.assertEqual(facts["pages"], info["pages"])
            for field in ("width", "height", "planes", "xDpi", "yDpi", "compression"):
                self.assertEqual(facts[field], page[field], field)
            self.assertEqual(facts["depth"], page["bitsPerPixel"])
        if header_bits is not None:
            self.assertEqual(got["pages"][0]["bitsPerPixel"], header_bits, "a plane's bits")

    def assertSplit(self, path, page, i):
        got = self.batch[i]
        self.assertTrue(got["ok"], got.get("message"))
        tool("split", path, "--page", page, "-o", self.path("split-%d.pcx"))
        with open(self.path("split-%d.pcx" % page), "rb") as expected:
            self.assertEqual(self.batch.bytes(i, "bytes"), expected.read(), "split's file")


class Hostile(CodecCase):
    """The hostile pages every host meets: refused in the client's words, or their pixels with
    the damage in its words; pixel limits as the client applies them."""

    def test_attacks(self):
        cases = []
        for case in attacks.reader_cases():
            name = self.batch.file(case.name, case.data)
            for page, outcome in case.pages.items():
                cases.append((case.name, page, outcome,
                              self.batch.call(op="decode", file=name, page=page)))
        grey, _ = attacks.grey_image(24, 8, 8)
        self.batch.file("grey.pcx", grey)
        limited = self.batch.call(op="decode", file="grey.pcx", page=1, limit=100)
        unlimited = self.batch.call(op="decode", file="grey.pcx", page=1, limit=0)
        empty = self.batch.call(op="describe", file=self.batch.file("empty", b""))
        png = self.batch.call(op="describe",
                              file=self.batch.file("png", b"\x89PNG\r\n\x1a\n" + bytes(40)))
        self.batch.run()
        for name, page, expected, i in cases:
            with self.subTest(name, page=page):
                got = self.batch[i]
                if expected.image is None:
                    self.assertFalse(got["ok"])
                    self.assertIn(expected.words, got["message"])
                    if "(damaged header)" in expected.words:
                        self.assertEqual(got["kind"], "damaged")
                    self.assertTrue(got["message"].startswith(NAME + ": "))
                    continue
                self.assertTrue(got["ok"], got.get("message"))
                self.assertEqual((got["width"], got["height"]), expected.image[:2])
                self.assertEqual(rgb_of(self.batch.bytes(i, "rgba")), expected.image[2])
                self.assertEqual(got["damaged"], expected.words is not None)
                if expected.words:
                    self.assertIn(expected.words, got["message"])
                    self.assertLess(got["rowsRead"], got["height"])
        path = self.path("grey.pcx")
        self.assertEqual(self.batch[limited]["kind"], "too-large")
        # pcxtool's words go on to say how its option raises the limit; the codec has none.
        words = tool_words(tool("decode", path, "--max-pixels", 100, "-o", "-", check=False), path)
        self.assertTrue(words.startswith(self.batch[limited]["message"] + " (--max-pixels"),
                        words)
        self.assertTrue(self.batch[unlimited]["ok"])
        self.assertEqual(self.batch[empty]["kind"], "empty")
        self.assertRefusedAsTool(self.batch[empty], tool("info", self.path("empty"), check=False),
                                 self.path("empty"), "empty")
        self.assertEqual(self.batch[png]["kind"], "not-pcx")


def photo(width, height):
    """A photograph's kind of picture: soft light across the frame, a round shape in front,
    and grain: thousands of colours, few of them repeated."""
    rng = random.Random(7)
    out = bytearray()
    for y in range(height):
        for x in range(width):
            inside = (x - width // 3) ** 2 + (y - height // 2) ** 2 < (height // 3) ** 2
            base = (200 - y, 90 + x, 60 + y // 2) if inside else (40 + x, 120 + y, 220 - x)
            out += bytes(min(255, max(0, c + rng.randrange(-12, 13))) for c in base)
    return width, height, bytes(out)


# Sources that fit each depth exactly, as the encoders' own tests choose them.
SOURCES = {1: images.text_page, 4: images.few_colours, 8: images.grey_ramp, 24: images.card}


class Encode(CodecCase):
    """encode writes what pcxtool encode --bits N writes of the same pixels: files pcxtool
    checks and decodes alike; the client's refusals come back as failures."""

    def test_encode(self):
        cases = []
        for bits, source in SOURCES.items():
            for width in (1, 37, 130):
                image = source(width, 6)
                name = "e%d-%d" % (bits, width)
                given = self.batch.image(name + ".rgba", image)
                images.write_pnm(self.path(name + ".ppm"), image)
                cases.append((name, bits, self.batch.call(op="encode", images=[given], bits=bits,
                                                          dcx=False)))
        pair = [self.batch.image("p%d.rgba" % n, SOURCES[b](20 + n, 5)) for n, b in
                enumerate((24, 1))]
        for n, b in enumerate((24, 1)):
            images.write_pnm(self.path("p%d.ppm" % n), SOURCES[b](20 + n, 5))
        several = self.batch.call(op="encode", images=pair, bits=24, dcx=False)
        alone = self.batch.call(op="encode", images=pair[:1], bits=24, dcx=True)
        wide = {"width": 40000, "height": 1, "rgba": self.batch.file("wide", bytes(160000))}
        too_wide = self.batch.call(op="encode", images=[wide], bits=24, dcx=False)
        alpha = bytearray(rgba_of(images.card(4, 4)))
        alpha[3] = 0
        clear = {"width": 4, "height": 4, "rgba": self.batch.file("alpha", bytes(alpha))}
        transparent = self.batch.call(op="encode", images=[clear], bits=24, dcx=False)
        self.batch.run()
        for name, bits, i in cases:
            with self.subTest(name):
                tool("encode", "--bits", bits, self.path(name + ".ppm"), "-o",
                     self.path(name + ".pcx"))
                self.assertEncodedAs(i, [self.path(name + ".pcx")])
        tool("encode", "--bits", 24, self.path("p0.ppm"), self.path("p1.ppm"), "-o",
             self.path("pair.dcx"))
        self.assertEncodedAs(several, [self.path("pair.dcx")], dcx=True)
        self.assertEncodedAs(alone, [self.path("p0.ppm")], dcx=True)
        self.assertEqual(self.batch[too_wide]["kind"], "other")
        self.assertIn("40000", self.batch[too_wide]["message"])
        self.assertFalse(self.batch[transparent]["ok"])

    def test_background(self):
        # Transparent parts flattened over the background given, as pcxtool encode
        # --background flattens the same pixels written as a PNG: fully clear, half and opaque
        # pixels, at each depth the blends fit, alone, as a DCX and as a rebuild's image.
        width, height, rgb = images.few_colours(11, 7)
        alpha = bytes((0, 128, 255)[(x + y) % 3] for y in range(height) for x in range(width))
        rgba = bytearray(width * height * 4)
        rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = rgb[0::3], rgb[1::3], rgb[2::3], alpha
        png = images.png_file(width, height, 8, 6,
                              lambda x, y: tuple(rgba[4 * (y * width + x):4 * (y * width + x) + 4]))
        with open(self.path("clear.png"), "wb") as out:
            out.write(png)
        given = {"width": width, "height": height, "rgba": self.batch.file("clear", bytes(rgba))}
        cases = [(colour, bits, dcx,
                  self.batch.call(op="encode", images=[given], bits=bits, dcx=dcx,
                                  background=colour))
                 for colour, bits, dcx in (("white", 24, False), ("#000", 8, False),
                                           ("10,200,30", 24, True), ("Black", 0, False))]
        images.write_pnm(self.path("opaque.ppm"), images.card(5, 4))
        tool("encode", self.path("opaque.ppm"), "-o", self.path("in.pcx"))
        with open(self.path("in.pcx"), "rb") as data:
            self.batch.file("in.pcx", data.read())
        rebuilt = self.batch.call(op="rebuild", file="in.pcx", steps=[
            {"page": 1}, {"image": given, "bits": 8, "background": "white"}])
        bad = {colour: self.batch.call(op="encode", images=[given], bits=24, dcx=False,
                                       background=colour)
               for colour in ("nonsense", "#12", "1,2,300", "")}
        bad_step = self.batch.call(op="rebuild", file="in.pcx", steps=[
            {"image": given, "bits": 8, "background": "off-white"}])
        self.batch.run()
        for colour, bits, dcx, i in cases:
            with self.subTest(colour, bits=bits, dcx=dcx):
                got = self.batch[i]
                self.assertTrue(got["ok"], got.get("message"))
                want = self.path("want-%d.pcx" % i)
                tool("encode", self.path("clear.png"), "--background", colour,
                     *(["--bits", bits] if bits else []), "-o", want)
                with open(want, "rb") as data:
                    expected = data.read()
                if dcx:
                    out = self.path("answer-%d.dcx" % i)
                    with open(out, "wb") as file:
                        file.write(self.batch.bytes(i, "bytes"))
                    tool("split", out, "-o", self.path("page-%d-%%d.pcx" % i))
                    with open(self.path("page-%d-1.pcx" % i), "rb") as page:
                        self.assertEqual(page.read(), expected)
                else:
                    self.assertEqual(self.batch.bytes(i, "bytes"), expected)
        got = self.batch[rebuilt]
        self.assertTrue(got["ok"], got.get("message"))
        with open(self.path("rebuilt.dcx"), "wb") as file:
            file.write(self.batch.bytes(rebuilt, "bytes"))
        tool("split", self.path("rebuilt.dcx"), "-o", self.path("rebuilt-%d.pcx"))
        tool("encode", self.path("clear.png"), "--background", "white", "--bits", 8, "-o",
             self.path("white8.pcx"))
        for got_page, want_page in (("rebuilt-1.pcx", "in.pcx"), ("rebuilt-2.pcx", "white8.pcx")):
            with open(self.path(got_page), "rb") as page, open(self.path(want_page), "rb") as want:
                self.assertEqual(page.read(), want.read(), got_page)
        for colour, i in list(bad.items()) + [("off-white", bad_step)]:
            with self.subTest("refused", colour=colour):
                got = self.batch[i]
                self.assertFalse(got["ok"])
                self.assertEqual(got["kind"], "other")
                # pcxtool's words for its option, naming the file instead.
                words = tool("encode", self.path("clear.png"), "--background", colour, "-o",
                             self.path("never.pcx"), check=False).stderr.decode().splitlines()[0]
                self.assertEqual(got["message"],
                                 words.replace("pcxtool: --background", NAME))

    def test_quantized(self):
        # More colours than the depth holds, quantized by the client's own median cut: a
        # photo-like picture and a row of 300 colours, each within the depth's colours and
        # near the source.
        row = (300, 1, bytes(b for i in range(300) for b in (i % 256, i // 256, 7)))
        cases = [(name, bits, image, bound, self.batch.call(
            op="encode", images=[self.batch.image("%s%d.rgba" % (name, bits), image)], bits=bits,
            dcx=False)) for name, image, bounds in (("photo", photo(120, 80), (12, 5)),
                                                    ("row", row, (3, 0.5)))
            for bits, bound in zip((4, 8), bounds)]
        self.batch.run()
        for name, bits, image, bound, i in cases:
            with self.subTest(name, bits=bits):
                got = self.batch[i]
                self.assertTrue(got["ok"], got.get("message"))
                out = self.path("%s%d.pcx" % (name, bits))
                with open(out, "wb") as file:
                    file.write(self.batch.bytes(i, "bytes"))
                tool("check", out)
                [info] = json.loads(tool("info", "--json", out).stdout)
                [page] = info["page"]
                self.assertEqual(page["bitsPerPixel"] * page["planes"], bits)
                [(width, height, pixels)] = read_pnm(tool("decode", out, "-o", "-").stdout)
                self.assertEqual((width, height), image[:2])
                colours = {pixels[at:at + 3] for at in range(0, len(pixels), 3)}
                self.assertLessEqual(len(colours), 1 << bits)
                error = sum(abs(a - b) for a, b in zip(pixels, image[2])) / len(pixels)
                self.assertLessEqual(error, bound)

    def assertEncodedAs(self, i, expected, dcx=False):
        got = self.batch[i]
        self.assertTrue(got["ok"], got.get("message"))
        out = self.path("answer-%d.pcx" % i)
        with open(out, "wb") as file:
            file.write(self.batch.bytes(i, "bytes"))
        tool("check", out)
        [info] = json.loads(tool("info", "--json", out).stdout)
        self.assertEqual(info["container"], "dcx" if dcx else "pcx")
        pages = read_pnm(tool("decode", out, "--page", "all", "-o", "-").stdout)
        wanted = []
        for path in expected:
            if path.endswith((".pcx", ".dcx")):
                wanted += read_pnm(tool("decode", path, "--page", "all", "-o", "-").stdout)
            else:
                with open(path, "rb") as source:
                    wanted += read_pnm(source.read())
        self.assertEqual(pages, wanted)


class Rebuild(CodecCase):
    """rebuild keeps the pages it is told to byte for byte, in the order given, and encodes
    the images among them as encode does: a DCX that pcxtool checks, whose pages are pcxtool's
    of the same sources."""

    def test_rebuild(self):
        sources = [images.card(30, 4), images.text_page(70, 3), images.grey_ramp(9, 5)]
        for n, image in enumerate(sources):
            images.write_pnm(self.path("s%d.ppm" % n), image)
        tool("encode", *[self.path("s%d.ppm" % n) for n in range(3)], "-o", self.path("in.dcx"))
        with open(self.path("in.dcx"), "rb") as data:
            self.batch.file("in.dcx", data.read())
        extra = images.few_colours(11, 7)
        images.write_pnm(self.path("extra.ppm"), extra)
        steps = [{"page": 3}, {"image": self.batch.image("extra.rgba", extra), "bits": 4},
                 {"page": 1}]
        edited = self.batch.call(op="rebuild", file="in.dcx", steps=steps)
        missing = self.batch.call(op="rebuild", file="in.dcx", steps=[{"page": 4}])
        # A page cut short is kept as it is, unread: deleting another page must not need it.
        images.write_pnm(self.path("whole.ppm"), images.card(40, 30))
        tool("encode", self.path("s0.ppm"), self.path("whole.ppm"), "-o", self.path("cut.dcx"))
        with open(self.path("cut.dcx"), "rb") as data:
            cut = data.read()
        cut = self.batch.file("cut.dcx", cut[:-200])
        shortened = self.batch.call(op="rebuild", file=cut, steps=[{"page": 2}, {"page": 1}])
        self.batch.run()
        got = self.batch[edited]
        self.assertTrue(got["ok"], got.get("message"))
        out = self.path("out.dcx")
        with open(out, "wb") as file:
            file.write(self.batch.bytes(edited, "bytes"))
        tool("check", out)
        tool("encode", "--bits", 4, self.path("extra.ppm"), "-o", self.path("extra.pcx"))
        tool("split", self.path("in.dcx"), "-o", self.path("in-%d.pcx"))
        tool("split", out, "-o", self.path("out-%d.pcx"))
        for kept, source in ((1, "in-3.pcx"), (3, "in-1.pcx"), (2, "extra.pcx")):
            with open(self.path("out-%d.pcx" % kept), "rb") as page, \
                    open(self.path(source), "rb") as expected:
                self.assertEqual(page.read(), expected.read(), "page %d" % kept)
        kept = self.batch[shortened]
        self.assertTrue(kept["ok"], kept.get("message"))
        out = self.path("kept.dcx")
        with open(out, "wb") as file:
            file.write(self.batch.bytes(shortened, "bytes"))
        # The cut page's bytes, from its offset to the end of the file, lead the new file; its
        # rows past them now read from the page after it, as the loader reads any such page.
        with open(self.path("cut.dcx"), "rb") as data:
            source = data.read()
        with open(out, "rb") as data:
            rebuilt = data.read()
        at = struct.unpack("<3I", source[:12])
        to = struct.unpack("<3I", rebuilt[:12])
        self.assertEqual(rebuilt[to[1]:to[2]], source[at[2]:])
        self.assertEqual(read_pnm(tool("decode", out, "--page", 2, "-o", "-").stdout),
                         read_pnm(tool("decode", self.path("cut.dcx"), "--page", 1, "-o",
                                       "-").stdout))
        self.assertRefusedAsTool(self.batch[missing],
                                 tool("decode", self.path("in.dcx"), "--page", 4, "-o", "-",
                                      check=False), self.path("in.dcx"), "a page past the end")


def main():
    global BUILD, VECTOR
    if len(sys.argv) < 3:
        print("usage: codec_test.py BUILD_DIR simd|portable [TestClass ...]", file=sys.stderr)
        return 2
    BUILD, VECTOR = sys.argv[1], sys.argv[2]
    if NODE is None:
        print("skipped: no node on PATH")
        return SKIPPED
    if not os.path.isfile(os.path.join(BUILD, "web", "site", "js", "pcxfilter-%s.wasm" % VECTOR)):
        print("skipped: no web site in %s/web (emcc was not found when it was configured)" % BUILD)
        return SKIPPED
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
