"""The gdk-pixbuf loaders in real hosts: Python GObject, gdk-pixbuf-thumbnailer and eog.

Run with Debian's /usr/bin/python3 (it has python3-gi):
    pixbuf_hosts.py PCXTOOL LOADERS_CACHE CORPUS MIME_PACKAGE [TestClass ...]
LOADERS_CACHE is the build folder's cache naming the system's loaders and ours, CORPUS the
folder make_corpus wrote, MIME_PACKAGE the DCX type, installed here into a temporary
XDG_DATA_HOME. Every comparison is of pixels: what gdk-pixbuf shows must be what pcxtool
decodes.
"""
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
import images  # noqa: E402
import xscreen  # noqa: E402

if __name__ == "__main__":
    TOOL, CACHE, CORPUS, MIME_PACKAGE = sys.argv[1:5]
    del sys.argv[1:5]
    # Before gdk-pixbuf reads its loaders and GIO its MIME database.
    XDG = tempfile.mkdtemp(prefix="pcx-xdg-")
    os.makedirs(os.path.join(XDG, "mime", "packages"))
    shutil.copy(MIME_PACKAGE, os.path.join(XDG, "mime", "packages"))
    subprocess.run(["update-mime-database", os.path.join(XDG, "mime")], check=True,
                   capture_output=True)
    os.environ["XDG_DATA_HOME"] = XDG
    os.environ["GDK_PIXBUF_MODULE_FILE"] = CACHE

import gi  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402
from PIL import Image, ImageChops, ImageStat  # noqa: E402

IM = "/usr/bin/convert-im6.q16"
GM = shutil.which("gm") or "/usr/bin/gm"
PPMTOPCX = shutil.which("ppmtopcx") or "/usr/bin/ppmtopcx"
DCX_SIGNATURE = b"\xb1\x68\xde\x3a"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, check=True, **kwargs)


def decoded(path, folder):
    """Page 1 as pcxtool decodes it: (width, height, rgb bytes), or None when it refuses."""
    out = os.path.join(folder, "decoded.ppm")
    result = subprocess.run([TOOL, "decode", path, "-o", out], capture_output=True)
    if result.returncode != 0:
        return None
    with open(out, "rb") as f:
        return images.read_pnm(f.read())[0]


def info(path):
    """pcxtool's description of page 1, with the file's page count as "pages"."""
    described = json.loads(run([TOOL, "info", "--json", path]).stdout)[0]
    return dict(described["page"][0], pages=described["pages"])


def rgb(pixbuf, rows=None):
    """(width, height, rgb bytes) of an RGB pixbuf, row padding left out."""
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    channels = pixbuf.get_n_channels()
    out = bytearray()
    for y in rows if rows is not None else range(height):
        line = data[y * stride:y * stride + width * channels]
        out += line if channels == 3 else bytes(b for i, b in enumerate(line) if i % 4 != 3)
    return width, height, bytes(out)


def format_of(path):
    with open(path, "rb") as f:
        return "dcx" if f.read(4) == DCX_SIGNATURE else "pcx"


def feed(path, piece, on_update=None):
    """An incremental load fed `piece` bytes at a time; (loader, error or None)."""
    with open(path, "rb") as f:
        data = f.read()
    loader = GdkPixbuf.PixbufLoader.new_with_type(format_of(path))
    if on_update:
        loader.connect("area-updated", lambda l, x, y, w, h: on_update(l, x, y, w, h))
    try:
        for at in range(0, len(data), piece):
            loader.write(data[at:at + piece])
        loader.close()
    except GLib.Error as error:
        return loader, error
    return loader, None


def picture(pixbuf):
    width, height, pixels = rgb(pixbuf)
    return Image.frombytes("RGB", (width, height), pixels)


def mean_difference(a, b):
    """Mean absolute difference of two pictures of one size, over every sample."""
    return sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3


def scaled(pixbuf, width, height):
    return picture(pixbuf.scale_simple(width, height, GdkPixbuf.InterpType.BILINEAR))


def at_size(path, width, height, piece=None):
    """The page loaded as a host asking for width x height does (size-prepared): whole through
    gdk_pixbuf_new_from_file_at_scale, or fed piece bytes at a time as the thumbnailer does.
    (pixbuf or None, error or None, the rows announced)."""
    if piece is None:
        try:
            return GdkPixbuf.Pixbuf.new_from_file_at_scale(path, width, height, False), None, None
        except GLib.Error as error:
            return None, error, None
    painted = set()
    loader = GdkPixbuf.PixbufLoader.new_with_type(format_of(path))
    loader.connect("size-prepared", lambda l, w, h: l.set_size(width, height))
    loader.connect("area-updated", lambda l, x, y, w, h: painted.update(range(y, y + h)))
    with open(path, "rb") as f:
        data = f.read()
    try:
        for at in range(0, len(data), piece):
            loader.write(data[at:at + piece])
        loader.close()
    except GLib.Error as error:
        return loader.get_pixbuf(), error, painted
    return loader.get_pixbuf(), None, painted


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pcx-pixbuf-")
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def encoded(self, image, name, *options):
        """Our own source image written as PNM, then as PCX or DCX by pcxtool."""
        source = self.path(name + ".src.ppm")
        images.write_pnm(source, image)
        out = self.path(name)
        run([TOOL, "encode", source, "-o", out] + list(options))
        return out

    def seeds(self):
        """Every page layout and DCX shape of the fuzz seed corpus, named by their format."""
        folder = os.path.join(CORPUS, "load", "seed")
        for name in sorted(os.listdir(folder)):
            path = self.path(name + "." + format_of(os.path.join(folder, name)))
            shutil.copy(os.path.join(folder, name), path)
            yield name, path

    def assertShows(self, path, pixbuf):
        self.assertFalse(pixbuf.get_has_alpha())
        self.assertEqual(pixbuf.get_n_channels(), 3)
        self.assertEqual(rgb(pixbuf), decoded(path, self.folder))


class EveryLayout(Folder):
    def test_new_from_file_equals_decode(self):
        for name, path in self.seeds():
            with self.subTest(name):
                expected = decoded(path, self.folder)
                if expected is None:
                    with self.assertRaises(GLib.Error):
                        GdkPixbuf.Pixbuf.new_from_file(path)
                    continue
                pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
                self.assertShows(path, pixbuf)
                page = info(path)
                self.assertEqual(pixbuf.get_option("x-dpi"), str(page["xDpi"]))
                self.assertEqual(pixbuf.get_option("y-dpi"), str(page["yDpi"]))
                self.assertEqual(pixbuf.get_option("pcx::pages"), str(page["pages"]))

    def test_resolution_and_page_count(self):
        out = self.encoded(images.card(37, 21), "two.dcx", "--dpi", "150")
        run([TOOL, "encode", self.path("two.dcx.src.ppm"), "-o", out, "--append", "--dpi",
             "300"])
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(out)
        self.assertEqual((pixbuf.get_option("x-dpi"), pixbuf.get_option("y-dpi")),
                         ("150", "150"))
        self.assertEqual(pixbuf.get_option("pcx::pages"), "2")
        self.assertShows(out, pixbuf)
        # What file choosers ask: the format and size, without the pixels.
        found, width, height = GdkPixbuf.Pixbuf.get_file_info(out)
        self.assertEqual((found.get_name(), width, height), ("dcx", 37, 21))

    def test_not_a_pcx_file_is_an_error(self):
        path = self.path("text.pcx")
        with open(path, "wb") as f:
            f.write(b"\n\x05\x01 and then only text, far too short for a header\n")
        with self.assertRaises(GLib.Error) as caught:
            GdkPixbuf.Pixbuf.new_from_file(path)
        self.assertIn("ERR_", caught.exception.message)


class Incremental(Folder):
    def test_one_byte_at_a_time_equals_whole_file(self):
        for name, path in self.seeds():
            with self.subTest(name):
                try:
                    whole = GdkPixbuf.Pixbuf.new_from_file(path)
                except GLib.Error:
                    loader, error = feed(path, 1)
                    self.assertIsNotNone(error)
                    continue
                painted = set()
                loader, error = feed(path, 1, lambda l, x, y, w, h: painted.update(
                    range(y, y + h)) if (x, w) == (0, whole.get_width()) else None)
                self.assertIsNone(error)
                self.assertEqual(rgb(loader.get_pixbuf()), rgb(whole))
                self.assertEqual(painted, set(range(whole.get_height())))
                self.assertEqual(loader.get_pixbuf().get_option("pcx::pages"),
                                 whole.get_option("pcx::pages"))

    def big_page(self):
        return self.encoded(images.card(900, 700), "big.pcx", "--bits", "24")

    def test_rows_reach_the_pixbuf_while_the_file_arrives(self):
        path = self.big_page()
        size = os.path.getsize(path)
        seen = []  # (bytes written so far, first row, rows, their pixels then)
        written = [0]

        def updated(loader, x, y, w, h):
            seen.append((written[0], y, h, rgb(loader.get_pixbuf(), range(y, y + h))[2]))

        with open(path, "rb") as f:
            data = f.read()
        loader = GdkPixbuf.PixbufLoader.new_with_type("pcx")
        loader.connect("area-updated", updated)
        for at in range(0, size, 65536):
            written[0] = at
            loader.write(data[at:at + 65536])
        written[0] = size
        loader.close()
        early = [entry for entry in seen if entry[0] < size // 2]
        self.assertTrue(early, "no rows before half the file had arrived")
        final = loader.get_pixbuf()
        for _, y, h, pixels in seen:
            self.assertEqual(pixels, rgb(final, range(y, y + h))[2])
        self.assertEqual(rgb(final), decoded(path, self.folder))

    def test_damaged_page_delivers_its_rows_then_fails(self):
        whole = self.big_page()
        cut = self.path("cut.pcx")
        with open(whole, "rb") as f, open(cut, "wb") as out:
            out.write(f.read()[:os.path.getsize(whole) * 3 // 5])
        painted = set()
        loader, error = feed(cut, 4096, lambda l, x, y, w, h: painted.update(range(y, y + h)))
        self.assertIsNotNone(error)
        self.assertIn("damaged", error.message)
        self.assertTrue(painted)
        last = max(painted)
        self.assertEqual(painted, set(range(last + 1)))
        self.assertIn("row %d of 700" % (last + 1), error.message)
        intact = GdkPixbuf.Pixbuf.new_from_file(whole)
        rows = range(last)  # the last one painted is the row the data ran out in
        self.assertEqual(rgb(loader.get_pixbuf(), rows), rgb(intact, rows))
        with self.assertRaises(GLib.Error) as caught:
            GdkPixbuf.Pixbuf.new_from_file(cut)
        self.assertIn(error.message, caught.exception.message)


class Save(Folder):
    def pixbuf_of(self, image, alpha=False):
        source = self.path("source.ppm")
        images.write_pnm(source, image)
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(source)
        return pixbuf.add_alpha(False, 0, 0, 0) if alpha else pixbuf

    def test_saved_pages_read_back_through_pcxtool(self):
        cases = [  # image, format, options, bits, pages
            (images.few_colours(13, 7), "pcx", {}, 8, None),
            (images.text_page(61, 30), "pcx", {"x-dpi": "300"}, 8, None),
            (images.card(160, 120), "pcx", {"x-dpi": "150", "y-dpi": "75"}, 24, None),
            (images.card(160, 120), "dcx", {}, 24, 1),
            (images.grey_ramp(33, 17), "dcx", {"x-dpi": "200"}, 8, 1),
        ]
        self.assertGreater(len(set(zip(*[iter(cases[2][0][2])] * 3))), 256)
        for number, (image, kind, options, bits, pages) in enumerate(cases):
            for alpha in (False, True):
                with self.subTest(number=number, alpha=alpha):
                    pixbuf = self.pixbuf_of(image, alpha)
                    out = self.path("saved%d.%s" % (number, kind))
                    pixbuf.savev(out, kind, list(options), list(options.values()))
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(4) == DCX_SIGNATURE, kind == "dcx")
                    page = info(out)
                    self.assertEqual(page["bitsPerPixel"], bits)
                    x_dpi = int(options.get("x-dpi", options.get("y-dpi", 72)))
                    self.assertEqual((page["xDpi"], page["yDpi"]),
                                     (x_dpi, int(options.get("y-dpi", x_dpi))))
                    if pages:
                        self.assertEqual(page["pages"], pages)
                    self.assertEqual(decoded(out, self.folder),
                                     (image[0], image[1], bytes(image[2])))

    def test_saved_to_memory_as_to_a_file(self):
        pixbuf = self.pixbuf_of(images.card(160, 120))
        for kind in ("pcx", "dcx"):
            with self.subTest(kind):
                out = self.path("saved." + kind)
                pixbuf.savev(out, kind, ["x-dpi"], ["96"])
                saved, data = pixbuf.save_to_bufferv(kind, ["x-dpi"], ["96"])
                self.assertTrue(saved)
                with open(out, "rb") as f:
                    self.assertEqual(data, f.read())

    def test_bad_options_are_refused(self):
        pixbuf = self.pixbuf_of(images.card(5, 5))
        for keys, values in ((["x-dpi"], ["0"]), (["x-dpi"], ["72dpi"]), (["quality"], ["9"])):
            with self.subTest(keys=keys, values=values):
                with self.assertRaises(GLib.Error):
                    pixbuf.savev(self.path("bad.pcx"), "pcx", keys, values)


class Thumbnail(Folder):
    def test_thumbnailer_draws_the_page(self):
        for name in ("page.pcx", "pages.dcx"):
            with self.subTest(name):
                path = self.encoded(images.card(600, 400), name)
                out = self.path(name + ".png")
                run(["gdk-pixbuf-thumbnailer", "-s", "256", path, out])
                thumbnail = GdkPixbuf.Pixbuf.new_from_file(out)
                self.assertEqual(max(thumbnail.get_width(), thumbnail.get_height()), 256)
                page = GdkPixbuf.Pixbuf.new_from_file(path)
                expected = scaled(page, thumbnail.get_width(), thumbnail.get_height())
                self.assertLess(mean_difference(picture(thumbnail), expected), 6)

    def test_thumbnailer_entry_names_the_types(self):
        with open(os.path.join(HERE, "..", "..", "host", "gdkpixbuf",
                               "pcxfilter.thumbnailer")) as f:
            entry = f.read()
        for kind in ("image/vnd.zbrush.pcx", "image/x-pcx", "image/x-dcx"):
            self.assertIn(kind, entry)
        for name in ("page.pcx", "page.dcx"):
            path = self.encoded(images.card(8, 8), name)
            kind = run(["gio", "info", "-a", "standard::content-type", path]).stdout.decode()
            self.assertIn("image/x-dcx" if name.endswith("dcx") else "image/vnd.zbrush.pcx", kind)


class Scaled(Folder):
    """Pages asked for at a smaller size (thumbnails) are scaled as their rows arrive: they cost
    memory in proportion to the thumbnail, and show what scaling the whole page would."""

    LIMIT = "page 1: the page is 20000 x 20000 pixels, more than the limit of 178956970"

    def huge_page(self):
        """20000 x 20000 at 1 bit, 1.6 MB: black left and white right in the top half, the other
        way round below."""
        half = 20000 // 16
        top, bottom = bytes(half) + b"\xff" * half, b"\xff" * half + bytes(half)
        path = self.path("huge.pcx")
        with open(path, "wb") as f:
            f.write(images.bilevel_page(20000, 20000, lambda y: top if y < 10000 else bottom))
        return path

    def assertQuadrants(self, pixbuf, width, height):
        self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (width, height))
        samples = np.frombuffer(rgb(pixbuf)[2], np.uint8).reshape(height, width, 3)
        left, top = width // 2, height // 2
        self.assertTrue((samples[:top, :left] == 0).all())
        self.assertTrue((samples[:top, left:] == 255).all())
        self.assertTrue((samples[top:, :left] == 255).all())
        self.assertTrue((samples[top:, left:] == 0).all())

    def test_a_huge_page_thumbnails_and_is_refused_whole(self):
        path = self.huge_page()
        for piece in (None, 65536):
            with self.subTest(piece=piece):
                pixbuf, error, painted = at_size(path, 256, 200, piece)
                self.assertIsNone(error)
                self.assertQuadrants(pixbuf, 256, 200)
                if painted is not None:
                    self.assertEqual(painted, set(range(200)))
        out = self.path("huge.png")
        # The thumbnailer alone in a child, so that its peak is the children's peak there.
        measure = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True); "
                   "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
        peak = int(run([sys.executable, "-c", measure, "gdk-pixbuf-thumbnailer", "-s", "256",
                        path, out]).stdout)
        self.assertQuadrants(GdkPixbuf.Pixbuf.new_from_file(out), 256, 256)
        # Kilobytes: the page in RGB would be 1.2 GB; the thumbnail is 196 kB.
        self.assertLess(peak, 100 * 1024)
        with self.assertRaises(GLib.Error) as caught:
            GdkPixbuf.Pixbuf.new_from_file(path)
        self.assertIn(self.LIMIT, caught.exception.message)
        _, error = feed(path, 65536)
        self.assertEqual(error.message, self.LIMIT)
        # Asked for more than the limit, even below the page's size.
        _, error, _ = at_size(path, 15000, 15000, 65536)
        self.assertIn("15000 x 15000 pixels, more than the limit", error.message)

    def test_scaled_pages_show_what_scaling_the_whole_page_shows(self):
        cases = [  # image, bits, asked for
            (images.card(600, 400), "24", (256, 171)),
            (images.card(600, 400), "24", (599, 13)),
            (images.grey_ramp(333, 170), "8", (100, 100)),
            (images.text_page(610, 300), "1", (128, 63)),
            (images.few_colours(130, 70), "4", (64, 35)),
            (images.card(90, 60), "24", (90, 60)),
        ]
        for image, bits, (width, height) in cases:
            with self.subTest(bits=bits, size=(image[0], image[1]), asked=(width, height)):
                path = self.encoded(image, "page.pcx", "--bits", bits)
                whole = GdkPixbuf.Pixbuf.new_from_file(path)
                pixbuf, error, _ = at_size(path, width, height)
                self.assertIsNone(error)
                self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (width, height))
                self.assertLess(mean_difference(picture(pixbuf), scaled(whole, width, height)),
                                2)
                # Fed in small pieces, decoded again as more arrives: the same pixels.
                fed, error, painted = at_size(path, width, height, 997)
                self.assertIsNone(error)
                self.assertEqual(rgb(fed), rgb(pixbuf))
                self.assertEqual(painted, set(range(height)))

    def test_a_cut_page_scaled_reports_its_damage_as_the_whole_load(self):
        whole = self.encoded(images.card(900, 700), "big.pcx", "--bits", "24")
        cut = self.path("cut.pcx")
        with open(whole, "rb") as f, open(cut, "wb") as out:
            out.write(f.read()[:os.path.getsize(whole) * 3 // 5])
        _, expected = feed(cut, 4096)
        self.assertIn("damaged", expected.message)
        intact, _, _ = at_size(whole, 300, 200)
        for piece in (None, 4096):
            with self.subTest(piece=piece):
                pixbuf, error, painted = at_size(cut, 300, 200, piece)
                self.assertIsNotNone(error)
                self.assertIn(expected.message, error.message)
                if painted is None:
                    continue
                last = max(painted)
                self.assertEqual(painted, set(range(last + 1)))
                self.assertLess(last, 199)
                # Above the row the data ran out in, what the intact page shows.
                rows = range(last)
                self.assertEqual(rgb(pixbuf, rows), rgb(intact, rows))


class Peers(Folder):
    """Pages ImageMagick, GraphicsMagick, netpbm and Pillow wrote show as pcxtool decodes them."""

    def written(self):
        sources = {"card": images.card(37, 21), "grey": images.grey_ramp(33, 17),
                   "text": images.text_page(61, 30), "few": images.few_colours(13, 7)}
        for name, image in sources.items():
            source = self.path(name + ".ppm")
            images.write_pnm(source, image)
            yield "im-" + name, [IM, source, "PCX:%s"], ".pcx"
            yield "im-dcx-" + name, [IM, source, "DCX:%s"], ".dcx"
            yield "gm-" + name, [GM, "convert", source, "-compress", "RLE", "PCX:%s"], ".pcx"
            yield "gm-raw-" + name, [GM, "convert", source, "PCX:%s"], ".pcx"
            yield "gm-dcx-" + name, [GM, "convert", source, "-compress", "RLE", "DCX:%s"], ".dcx"
            yield "netpbm-" + name, [PPMTOPCX, source], ".pcx"
            yield "netpbm-24-" + name, [PPMTOPCX, "-24bit", source], ".pcx"
            yield "pillow-" + name, ["pillow", source], ".pcx"

    def test_peer_files_equal_decode(self):
        for name, command, extension in self.written():
            with self.subTest(name):
                out = self.path(name + extension)
                if command[0] == "pillow":
                    Image.open(command[1]).save(out, format="PCX")
                elif command[0] == PPMTOPCX:
                    with open(out, "wb") as f:
                        f.write(run(command).stdout)
                else:
                    run([part.replace("%s", out) for part in command])
                expected = decoded(out, self.folder)
                if expected is None:
                    with self.assertRaises(GLib.Error):
                        GdkPixbuf.Pixbuf.new_from_file(out)
                    continue
                self.assertShows(out, GdkPixbuf.Pixbuf.new_from_file(out))


class Viewer(xscreen.Screen, Folder):
    """Eye of GNOME under Xvfb opens a DCX file full screen; the screen shows the page."""

    def shot(self, display, out):
        env = dict(os.environ, DISPLAY=display)
        if shutil.which("xwd"):
            dump = run(["xwd", "-root", "-silent"], env=env).stdout
            run([IM, "xwd:-", out], input=dump)
        else:
            run(["import", "-window", "root", out], env=env)

    def test_eog_shows_the_dcx_page(self):
        display = self.screen("eog", "dbus-run-session")
        # Twice the screen, so the viewer scales it down to fit.
        source = self.path("page.ppm")
        card = images.card(self.WIDTH, self.HEIGHT)
        Image.frombytes("RGB", card[:2], bytes(card[2])).resize(
            (2 * self.WIDTH, 2 * self.HEIGHT), Image.NEAREST).save(source)
        path = self.path("pages.dcx")
        run([TOOL, "encode", source, source, "-o", path])
        env = dict(os.environ, DISPLAY=display, HOME=self.folder, GSETTINGS_BACKEND="memory",
                   NO_AT_BRIDGE="1")
        self.start(["dbus-run-session", "--", "eog", "--fullscreen", path], env=env)
        page = GdkPixbuf.Pixbuf.new_from_file(path)
        out = os.path.join(os.environ.get("PCX_SCREENSHOT_DIR", self.folder), "eog-dcx.png")
        difference = None
        for _ in range(40):  # eog takes a few seconds to start
            time.sleep(0.5)
            self.shot(display, out)
            shown = Image.open(out).convert("RGB")
            # The page, scaled to fit, on black: the card reaches every edge of its frame.
            box = shown.getbbox()
            if not box or box[2] - box[0] < self.WIDTH // 2:
                continue
            width, height = box[2] - box[0], box[3] - box[1]
            expected = scaled(page, width, height)
            centre = (width // 4, height // 4, width * 3 // 4, height * 3 // 4)
            difference = mean_difference(shown.crop(box).crop(centre), expected.crop(centre))
            if difference < 8:
                break
        print("screenshot: %s, mean difference at the centre %s" % (out, difference))
        self.assertIsNotNone(difference, "eog showed no page")
        self.assertLess(difference, 8)


def patched(data, changes):
    """data with the bytes at each offset replaced: {offset: bytes}."""
    out = bytearray(data)
    for at, value in changes.items():
        out[at:at + len(value)] = value
    return bytes(out)


def le16(value):
    return value.to_bytes(2, "little", signed=True)


class Refusals(Folder):
    """One table of bad pages, refused by pcxtool, the Python module and the desktop loader in
    the same words."""

    BAD_FORMAT = "page 1: not a readable PCX page (ERR_BAD_FORMAT)"
    WRITE_LIMIT = " (PCX holds at most 32768 pixels a side and lines of at most 32767 bytes)"

    def setUp(self):
        super().setUp()
        # The module built beside pcxtool, as the python tests import it.
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(TOOL)), "python"))
        global pcxfilter
        import pcxfilter
        self.page = open(self.encoded(images.grey_ramp(24, 8), "grey.pcx", "--bits", "8"),
                         "rb").read()

    def cases(self):
        """(name, file bytes, the words every host refuses it with)."""
        page = self.page
        table = (0x3ADE68B1).to_bytes(4, "little")
        return [
            ("lines short of the width", patched(page, {66: le16(12)}),
             "page 1: its lines hold 12 of the page's 24 pixels (damaged header)"),
            ("2 bits in 3 planes", patched(page, {3: b"\x02", 65: b"\x03"}), self.BAD_FORMAT),
            ("over the pixel limit",
             patched(page, {8: le16(19999) + le16(9999), 66: le16(20000)}),
             "page 1: the page is 20000 x 10000 pixels, more than the limit of 178956970"),
            ("a listed page past the end",
             table + (100000).to_bytes(4, "little") + bytes(4) + page,
             "page 1: the page starts at byte 100000, past the end of the file (%d bytes) "
             "(ERR_BAD_FORMAT)" % (len(table) + 8 + len(page))),
            ("a header cut short", page[:60], self.BAD_FORMAT),
        ]

    def pcxtool_says(self, path):
        result = subprocess.run([TOOL, "decode", path, "-o", self.path("out.ppm")],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        return result.stderr

    def module_says(self, path):
        with self.assertRaises(pcxfilter.Error) as caught:
            pcxfilter.read(path)
        return str(caught.exception)

    def loader_says(self, path):
        with self.assertRaises(GLib.Error) as caught:
            GdkPixbuf.Pixbuf.new_from_file(path)
        whole = caught.exception.message
        # Fed in pieces, the page is refused once the file is whole, in the same words.
        _, error = feed(path, 7)
        self.assertIsNotNone(error)
        self.assertTrue(whole.endswith(error.message), (whole, error.message))
        return error.message

    def test_every_host_refuses_a_bad_page_in_the_same_words(self):
        for name, data, words in self.cases():
            with self.subTest(name):
                path = self.path("bad.pcx")
                with open(path, "wb") as f:
                    f.write(data)
                self.assertIn("%s: %s" % (path, words), self.pcxtool_says(path))
                self.assertIn("%s: %s" % (path, words), self.module_says(path))
                self.assertIn(words, self.loader_says(path))

    def test_every_host_refuses_to_write_a_page_past_the_side_limit(self):
        # A 2-bit page is saved again at 4 bits rather than copied.
        wide = patched(self.page, {3: b"\x02", 4: le16(-20000) + le16(0) + le16(19999) + le16(0),
                                   66: le16(10000)})
        source = self.path("wide.pcx")
        with open(source, "wb") as f:
            f.write(wide)
        words = "a page of 40000 x 1 pixels cannot be written at "
        out = self.path("part-%d.pcx")
        result = subprocess.run([TOOL, "split", source, "-o", out], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn(words + "4 bits" + self.WRITE_LIMIT, result.stderr)
        with self.assertRaises(pcxfilter.Error) as caught:
            pcxfilter.write(self.path("wide-module.pcx"), np.zeros((1, 40000), np.uint8), bits=4,
                            palette=np.zeros((16, 3), np.uint8))
        self.assertIn(words + "4 bits" + self.WRITE_LIMIT, str(caught.exception))
        pixbuf = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 40000, 1)
        pixbuf.fill(0)
        with self.assertRaises(GLib.Error) as caught:
            pixbuf.savev(self.path("wide-pixbuf.pcx"), "pcx", [], [])
        self.assertIn(words + "8 bits" + self.WRITE_LIMIT, caught.exception.message)
        for name in ("part-1.pcx", "wide-module.pcx", "wide-pixbuf.pcx"):
            self.assertFalse(os.path.exists(self.path(name)), name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
