"""pcxtool as a new user meets it: files other tools wrote, one input where a glob usually
matches many, folders as outputs, and what each message says is wrong.

Run with Debian's /usr/bin/python3:  firstuse.py PCXTOOL [TestClass ...]
"""
import os
import re
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
from interop import IM, Scratch, contents, png_chunks, run, source_file  # noqa: E402

from PIL import Image  # noqa: E402

TOOL = None
USAGE = "\nusage: pcxtool "


class FirstUse(Scratch):
    def tool(self, *args):
        return subprocess.run([TOOL, *args], capture_output=True, text=True, cwd=self.folder)

    def setUp(self):
        super().setUp()
        self.ppm = source_file(self.folder, "card37x21")
        self.one = self.path("one.pcx")
        self.three = self.path("three.dcx")
        run([TOOL, "encode", self.ppm, "-o", self.one])
        run([TOOL, "encode", self.ppm, self.ppm, self.ppm, "-o", self.three])

    def assertUsageError(self, result, words):
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(words, result.stderr)
        self.assertIn(USAGE, result.stderr)

    def test_an_input_name_is_allowed_with_one_input_as_with_several(self):
        os.mkdir(self.path("png"))
        cases = (
            (["decode", "one.pcx", "-o", "png/%s.png"], ["png/one.png"]),
            (["decode", "one.pcx", "three.dcx", "-o", "png/%s.png"],
             ["png/one.png", "png/three.png"]),
            (["decode", "three.dcx", "--page", "all", "-o", "png/%s-%d.png"],
             ["png/three-1.png", "png/three-2.png", "png/three-3.png"]),
            (["split", "three.dcx", "-o", "png/%s-%d.pcx"],
             ["png/three-1.pcx", "png/three-2.pcx", "png/three-3.pcx"]),
        )
        for args, written in cases:
            with self.subTest(args=args):
                for name in os.listdir(self.path("png")):
                    os.remove(self.path("png/" + name))
                result = self.tool(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted("png/" + n for n in os.listdir(self.path("png"))),
                                 written)

    def test_a_wrong_pattern_is_told_what_is_wrong_with_it(self):
        cases = (
            (["decode", "three.dcx", "-o", "100%.png"],
             "the output name has a % that starts none of %d, %0Nd or %s (write a plain % as "
             "%%)"),
            (["decode", "three.dcx", "--page", "all", "-o", "p.png"],
             "the output name needs one %d for the page number"),
            (["decode", "three.dcx", "--page", "2", "-o", "p-%d.png"],
             "the output name needs no %d, as one page goes to each name (--page selects several, as "
             "--page all)"),
            (["decode", "three.dcx", "one.pcx", "-o", "p.png"],
             "the output name needs one %s for each input's name, as there are several inputs"),
            (["decode", "three.dcx", "-o", "%s-%s.png"], "the output name has more than one %s"),
            (["decode", "three.dcx", "-o", "%d.tif"],
             "the output name takes every page of a file into one file: no %d "
             "(%s names one such file for each input)"),
            (["split", "three.dcx", "-o", "p.png"], "the pattern needs one %d for the page number"),
        )
        for args, words in cases:
            with self.subTest(args=args):
                self.assertUsageError(self.tool(*args), "pcxtool: --output: " + words + "\n")

    def test_an_unknown_resolution_is_written_as_72_or_not_at_all(self):
        # ImageMagick writes 0 x 0 dpi on every page; so does our own page with those bytes.
        ours = bytearray(contents(self.one))
        ours[12:16] = bytes(4)
        unknown = self.path("unknown.pcx")
        with open(unknown, "wb") as f:
            f.write(ours)
        peer = self.path("peer.pcx")
        run([IM, self.ppm, peer])
        for source in (unknown, peer):
            with self.subTest(source=os.path.basename(source)):
                self.assertIn("0 x 0 dpi", self.tool("info", source).stdout)
                for name in ("u.tif", "u.pdf", "u.png"):
                    self.assertEqual(self.tool("decode", source, "-o", name).returncode, 0)
                with Image.open(self.path("u.tif")) as tiff:
                    self.assertEqual(tiff.info["dpi"], (72, 72))
                boxes = re.findall(rb"/MediaBox \[ *0 0 ([\d.]+) ([\d.]+) *\]",
                                   contents(self.path("u.pdf")))
                self.assertEqual([(float(w), float(h)) for w, h in boxes], [(37.0, 21.0)])
                self.assertNotIn("pHYs", [kind for kind, _ in png_chunks(self.path("u.png"))])
        # A known resolution is still carried as it is.
        self.assertEqual(self.tool("decode", self.one, "-o", "k.png").returncode, 0)
        phys = dict(png_chunks(self.path("k.png")))["pHYs"]
        self.assertEqual(struct.unpack(">IIB", phys), (2835, 2835, 1))

    def test_one_image_of_a_file_of_several_pages_says_so(self):
        os.mkdir(self.path("out"))
        notice = "pcxtool: %s: page 1 of 3 written; --page all -o '%s' writes every page\n"
        cases = (
            (["decode", "three.dcx", "-o", "x.png"], notice % ("x.png", "x-%d.png")),
            (["decode", "three.dcx", "-o", "it's"], None),
            (["decode", "three.dcx", "--format", "png", "-o", "it's"],
             notice % ("it's", "it'\\''s-%d")),
            (["decode", "three.dcx", "one.pcx", "-o", "out/%s.ppm"],
             notice % ("out/three.ppm", "out/%s-%d.ppm")),
            (["decode", "three.dcx", "--page", "1", "-o", "x.png"], ""),
            (["decode", "three.dcx", "--page", "last", "-o", "x.png"], ""),
            (["decode", "one.pcx", "-o", "x.png"], ""),
            (["decode", "three.dcx", "-o", "x.tif"], ""),
        )
        for args, stderr in cases:
            with self.subTest(args=args):
                result = self.tool(*args)
                if stderr is None:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    continue
                self.assertEqual((result.returncode, result.stderr), (0, stderr))
        # Page 1 is what was written.
        self.assertEqual(self.tool("decode", "three.dcx", "-o", "first.ppm").returncode, 0)
        self.assertEqual(self.tool("decode", "three.dcx", "--page", "1", "-o", "one.ppm")
                         .returncode, 0)
        self.assertEqual(contents(self.path("first.ppm")), contents(self.path("one.ppm")))

    def test_a_file_that_is_no_pcx_says_what_it_is(self):
        data = contents(self.three)
        offsets = struct.unpack("<3I", data[4:16])
        Image.new("RGB", (4, 4)).save(self.path("photo.png"))
        Image.new("RGB", (4, 4)).save(self.path("photo.tif"))
        with open(self.path("empty.pcx"), "wb"):
            pass
        with open(self.path("cut.dcx"), "wb") as f:
            f.write(data[:offsets[2] - 10])
        hint = "not a readable PCX page, the file is a %s image (pcxtool encode makes PCX from it)"
        cases = (
            ("empty.pcx", 1, "the file is empty"),
            (os.path.basename(self.ppm), 1, hint % "PNM"),
            ("photo.png", 1, hint % "PNG"),
            ("photo.tif", 1, hint % "TIFF"),
            ("cut.dcx", 3, "the page starts at byte %d, past the end of the file (%d bytes)"
             % (offsets[2], offsets[2] - 10)),
        )
        for name, page, words in cases:
            with self.subTest(name=name):
                line = "pcxtool: %s: page %d: %s (ERR_BAD_FORMAT)\n" % (name, page, words)
                for args in (["decode", name, "--page", str(page), "-o", "x.png"],
                             ["info", name]):
                    result = self.tool(*args)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(line, result.stderr)

    def test_a_folder_as_output(self):
        os.mkdir(self.path("out"))
        for output in (".", "out/", "out", "out/."):
            with self.subTest(output=output):
                self.assertUsageError(
                    self.tool("decode", "three.dcx", "-o", output),
                    "pcxtool: --output: %s is a folder: one input needs a file name" % output)
        cases = (
            (["out/"], ["one.png", "three.png"]),
            (["out", "--page", "all"],
             ["one-1.png", "three-1.png", "three-2.png", "three-3.png"]),
            (["out/", "--format", "pgm"], ["one.pgm", "three.pgm"]),
        )
        for extra, written in cases:
            with self.subTest(extra=extra):
                for name in os.listdir(self.path("out")):
                    os.remove(self.path("out/" + name))
                result = self.tool("decode", "one.pcx", "three.dcx", "-o", *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(os.listdir(self.path("out"))), written)
        # A folder named with a percent sign is no pattern.
        os.mkdir(self.path("100%"))
        self.assertEqual(self.tool("decode", "one.pcx", "three.dcx", "-o", "100%").returncode, 0)
        self.assertEqual(sorted(os.listdir(self.path("100%"))), ["one.png", "three.png"])
        # A multi-page type takes each input's pages into one file of its name.
        os.mkdir(self.path("docs"))
        self.assertEqual(self.tool("decode", "one.pcx", "three.dcx", "-o", "docs/",
                                   "--format", "tif").returncode, 0)
        self.assertEqual(sorted(os.listdir(self.path("docs"))), ["one.tif", "three.tif"])
        self.assertEqual(self.tool("decode", "three.dcx", "-o", "%s.pdf").returncode, 0)
        self.assertTrue(os.path.exists(self.path("three.pdf")))

    def test_usage_errors_exit_2_with_the_usage_line_in_every_command(self):
        cases = (
            (["encode", "one.pcx", "-o", "x.png"], "x.png: an encoded file is named .pcx or .dcx"),
            (["encode", "one.pcx", "three.dcx", "-o", "two.pcx"],
             "two.pcx: a PCX file holds one page, not 2; name the output .dcx"),
            (["decode", "three.dcx", "-o", "x.jpg"], "x.jpg: unknown output type"),
            (["split", "three.dcx", "-o", "p%d.gif"], "p%d.gif: unknown output type"),
            (["decode", "three.dcx", "-o", "x.png", "--compression", "lzw"],
             "--compression: .png output takes no compression"),
            (["delete", "three.dcx", "first"], "pages from 1 to 1023"),
        )
        for args, words in cases:
            with self.subTest(args=args):
                self.assertUsageError(self.tool(*args), words)
        # Writing to a stream by its name is no misnamed output.
        self.assertEqual(self.tool("encode", "one.pcx", "-o", "/dev/null").returncode, 0)


if __name__ == "__main__":
    TOOL = interop.TOOL = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=1)
