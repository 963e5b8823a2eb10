"""The Qt image-format plugin in Qt itself, through PyQt6 or PyQt5's QImageReader and
QImageWriter.

Run with Debian's /usr/bin/python3 (it has PyQt):
    qt_hosts.py MAJOR PCXTOOL BUILD CORPUS [TestClass ...]
MAJOR is 6 or 5, BUILD the build folder (its lib/qtMAJOR holds imageformats/), CORPUS the
folder make_corpus wrote. Every comparison is of pixels: what Qt shows must be what pcxtool
decodes.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
import images  # noqa: E402
import xscreen  # noqa: E402

if __name__ == "__main__":
    MAJOR, TOOL, BUILD, CORPUS = sys.argv[1:5]
    del sys.argv[1:5]
    # Before Qt reads its plugin folders.
    os.environ["QT_PLUGIN_PATH"] = os.path.join(BUILD, "lib", "qt" + MAJOR)
    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    os.environ.pop("PCXTOOL_FILTER", None)

if MAJOR == "6":
    from PyQt6.QtCore import QBuffer, QByteArray, QFile, QIODevice, QSize, qInstallMessageHandler
    from PyQt6.QtGui import QColor, QImage, QImageReader, QImageWriter
else:
    from PyQt5.QtCore import QBuffer, QByteArray, QFile, QIODevice, QSize, qInstallMessageHandler
    from PyQt5.QtGui import QColor, QImage, QImageReader, QImageWriter
from PIL import Image, ImageChops, ImageStat  # noqa: E402

Format = QImage.Format
IM = "/usr/bin/convert-im6.q16"
GM = shutil.which("gm") or "/usr/bin/gm"
DCX_SIGNATURE = b"\xb1\x68\xde\x3a"
# The QImage format each depth the loader delivers comes out as.
FORMAT_OF_BITS = {1: Format.Format_Mono, 2: Format.Format_Indexed8, 4: Format.Format_Indexed8,
                  8: Format.Format_Indexed8, 24: Format.Format_RGB888, 32: Format.Format_RGB888}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, check=True, **kwargs)


def value(enum):
    return enum if isinstance(enum, int) else enum.value


def dots_per_metre(dpi):
    return round(dpi / 0.0254)


def rgb(image):
    """(width, height, rgb bytes) of any QImage, row padding left out."""
    image = image.convertToFormat(Format.Format_RGB888)
    width, height, stride = image.width(), image.height(), image.bytesPerLine()
    bits = image.constBits()
    bits.setsize(image.sizeInBytes())
    data = bytes(bits)
    return width, height, b"".join(data[y * stride:y * stride + 3 * width]
                                   for y in range(height))


def info(path):
    """pcxtool's description of the file: its page count and pages."""
    return json.loads(run([TOOL, "info", "--json", path]).stdout)[0]


def format_of(path):
    with open(path, "rb") as f:
        return "dcx" if f.read(4) == DCX_SIGNATURE else "pcx"


class Warnings:
    """What the plugin says through qWarning while the block runs."""

    def __enter__(self):
        self.said = []
        qInstallMessageHandler(lambda kind, context, text: self.said.append(text))
        return self.said

    def __exit__(self, *exc):
        qInstallMessageHandler(None)


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pcx-qt-")
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def decoded(self, path, page=1):
        """Page `page` as pcxtool decodes it: (width, height, rgb bytes), or None."""
        out = self.path("decoded.ppm")
        result = subprocess.run([TOOL, "decode", path, "--page", str(page), "-o", out,
                                 "--format", "ppm"], capture_output=True)
        if result.returncode != 0:
            return None
        with open(out, "rb") as f:
            return images.read_pnm(f.read())[0]

    def palette(self, path, page):
        """The palette pcxtool decodes a palette page with (PNG), or None for other pages."""
        out = self.path("decoded.png")
        run([TOOL, "decode", path, "--page", str(page), "-o", out])
        with Image.open(out) as png:
            if png.mode not in ("P", "1"):
                return None
            return png.getpalette()

    def encoded(self, image, name, *options):
        source = self.path(name + ".src.ppm")
        images.write_pnm(source, image)
        out = self.path(name)
        run([TOOL, "encode", source, "-o", out] + list(options))
        return out

    def seeds(self):
        """Every page layout and DCX shape of the fuzz seed corpus, without a suffix."""
        folder = os.path.join(CORPUS, "load", "seed")
        for name in sorted(os.listdir(folder)):
            path = self.path(name)
            shutil.copy(os.path.join(folder, name), path)
            yield name, path

    def peers(self):
        """PCX files written by ImageMagick, GraphicsMagick and Pillow in the layouts they
        offer."""
        sources = {"card": images.card(40, 24), "text": images.text_page(37, 18),
                   "grey": images.grey_ramp(21, 9)}
        for name, image in sources.items():
            source = self.path(name + ".ppm")
            images.write_pnm(source, image)
            for who, command in (("im", [IM]), ("gm", [GM, "convert"])):
                for option in ([], ["-type", "Palette"], ["-colors", "16"]):
                    out = self.path("%s%s-%s.pcx" % (who, "".join(option), name))
                    run(command + [source] + option + [out])
                    yield out, out
            out = self.path("pillow-%s.pcx" % name)
            with Image.open(source) as picture:
                picture.save(out)
            yield out, out

    def assertReadsAsDecoded(self, reader, path, page):
        """reader's current image is page `page` as pcxtool decodes it: pixels, palette,
        resolution, and the size and format it announced before reading."""
        size, announced = reader.size(), reader.imageFormat()
        image = reader.read()
        self.assertFalse(image.isNull(), reader.errorString())
        self.assertEqual(rgb(image), self.decoded(path, page))
        described = info(path)["page"][page - 1]
        self.assertEqual(image.format(), FORMAT_OF_BITS[described["bitsPerPixel"]])
        self.assertEqual(value(announced), value(image.format()))
        self.assertEqual((size.width(), size.height()), (image.width(), image.height()))
        if described["xDpi"] > 0 and described["yDpi"] > 0:  # else Qt's default
            self.assertEqual(image.dotsPerMeterX(), dots_per_metre(described["xDpi"]))
            self.assertEqual(image.dotsPerMeterY(), dots_per_metre(described["yDpi"]))
        palette = self.palette(path, page)
        if palette is not None:
            table = [c for entry in image.colorTable()
                     for c in QColor.fromRgb(entry).getRgb()[:3]]
            self.assertEqual(table, palette[:len(table)])


class EveryLayout(Folder):
    def test_seed_pages_read_as_pcxtool_decodes_them(self):
        for name, path in self.seeds():
            with self.subTest(name):
                reader = QImageReader(path)
                if self.decoded(path) is None:
                    with Warnings() as said:
                        self.assertTrue(reader.read().isNull())
                    self.assertTrue(any("ERR_" in text for text in said), said)
                    continue
                # Found by content: the files have no suffix.
                self.assertEqual(bytes(reader.format()).decode(), format_of(path))
                self.assertReadsAsDecoded(reader, path, 1)

    def test_pcxtool_pages_at_every_depth(self):
        cases = [  # image, bits, dpi
            (images.text_page(61, 30), 1, 300), (images.few_colours(23, 9), 4, 150),
            (images.grey_ramp(33, 17), 8, 96), (images.card(41, 20), 24, 200)]
        for image, bits, dpi in cases:
            with self.subTest(bits=bits):
                path = self.encoded(image, "page%d.pcx" % bits, "--bits", str(bits), "--dpi",
                                    str(dpi))
                reader = QImageReader(path)
                self.assertReadsAsDecoded(reader, path, 1)

    def test_peer_pages(self):
        for name, path in self.peers():
            with self.subTest(os.path.basename(name)):
                self.assertReadsAsDecoded(QImageReader(path), path, 1)

    def test_devices_that_are_not_files(self):
        """A buffer in memory and a pipe (sequential) read as the file does."""
        path = self.encoded(images.card(50, 31), "pipe.dcx", "--bits", "8")
        with open(path, "rb") as f:
            data = f.read()
        whole = rgb(QImageReader(path).read())
        buffer = QBuffer()
        buffer.setData(QByteArray(data))
        buffer.open(QIODevice.OpenModeFlag.ReadOnly)
        self.assertEqual(rgb(QImageReader(buffer, b"dcx").read()), whole)
        readable, writable = os.pipe()

        def feed():
            with os.fdopen(writable, "wb") as out:
                for at in range(0, len(data), 100):
                    out.write(data[at:at + 100])

        feeder = threading.Thread(target=feed)
        feeder.start()
        pipe = QFile()
        self.assertTrue(pipe.open(readable, QIODevice.OpenModeFlag.ReadOnly,
                                  QFile.FileHandleFlag.AutoCloseHandle))
        self.assertTrue(pipe.isSequential())
        reader = QImageReader(pipe, b"dcx")
        self.assertEqual(rgb(reader.read()), whole)
        feeder.join()

    def test_not_a_pcx_file(self):
        path = self.path("text.pcx")
        with open(path, "wb") as f:
            f.write(b"\n\x05\x01 and then only text, far too short for a header\n")
        with Warnings():
            self.assertTrue(QImageReader(path).read().isNull())
        # By content, no plugin claims it.
        os.rename(path, self.path("text"))
        self.assertEqual(bytes(QImageReader(self.path("text")).format()), b"")


class Pages(Folder):
    def test_dcx_pages_walked_like_a_multi_page_tiff(self):
        for name, path in self.seeds():
            if format_of(path) != "dcx" or self.decoded(path) is None:
                continue
            with self.subTest(name):
                reader = QImageReader(path)
                count = info(path)["pages"]
                self.assertEqual(reader.imageCount(), count)
                for page in range(1, count + 1):
                    self.assertEqual(reader.currentImageNumber(), page - 1)
                    if self.decoded(path, page) is None:
                        with Warnings():
                            self.assertTrue(reader.read().isNull())
                    else:
                        self.assertReadsAsDecoded(reader, path, page)
                    self.assertEqual(reader.currentImageNumber(), page - 1)
                    self.assertEqual(reader.jumpToNextImage(), page < count)
                self.assertTrue(reader.jumpToImage(0))
                self.assertEqual(rgb(reader.read()), self.decoded(path, 1))
                self.assertFalse(reader.jumpToImage(count))

    def test_pages_of_their_own_resolution(self):
        out = self.encoded(images.card(37, 21), "two.dcx", "--dpi", "150")
        run([TOOL, "encode", self.path("two.dcx.src.ppm"), "-o", out, "--append", "--dpi",
             "300", "--bits", "1"])
        reader = QImageReader(out)
        self.assertEqual(reader.imageCount(), 2)
        first = reader.read()
        self.assertTrue(reader.jumpToNextImage())
        self.assertEqual(value(reader.imageFormat()), value(Format.Format_Mono))
        second = reader.read()
        self.assertEqual((first.dotsPerMeterX(), second.dotsPerMeterX()),
                         (dots_per_metre(150), dots_per_metre(300)))
        self.assertEqual(first.format(), Format.Format_RGB888)
        self.assertEqual(second.format(), Format.Format_Mono)


class Scaled(Folder):
    SIDE = 20000

    def test_huge_page_scaled_as_rows_arrive(self):
        """20000 x 20000, its top left quarter black: read at 256 x 256 in a child process,
        whose peak memory stays far below the 50 MB of the page at a byte a pixel."""
        path = self.path("huge.pcx")
        half = self.SIDE // 8 // 2
        top = bytes(half) + b"\xff" * half
        white = b"\xff" * (2 * half)
        with open(path, "wb") as f:
            f.write(images.bilevel_page(self.SIDE, self.SIDE,
                                        lambda y: top if y < self.SIDE // 2 else white))
        # Waited for by pid, so that the peak is this child's alone.
        with open(self.path("child.out"), "wb") as out, open(self.path("child.err"), "wb") as err:
            child = subprocess.Popen([sys.executable, os.path.abspath(__file__), MAJOR, TOOL,
                                      BUILD, CORPUS, "ScaledChild"],
                                     env=dict(os.environ, PCX_QT_HUGE=path), stdout=out,
                                     stderr=err)
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = 0  # reaped here, not by Popen
        with open(self.path("child.out")) as f, open(self.path("child.err")) as e:
            out, err = f.read(), e.read()
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, err)
        self.assertLess(usage.ru_maxrss / 1024, 100)
        self.assertEqual(json.loads(out)["image"], [256, 256])
        expected = bytearray()
        for y in range(256):
            for x in range(256):
                expected += b"\0" if x < 128 and y < 128 else b"\xff"
        self.assertEqual(bytes.fromhex(json.loads(out)["grey"]), bytes(expected))

    def test_scaled_and_clipped_reads_match_the_whole_page(self):
        path = self.encoded(images.card(120, 80), "card.pcx", "--bits", "8")
        whole = QImageReader(path).read()
        cases = [  # scaled size, clip, what the whole page shows of it
            (QSize(60, 40), None, whole.scaled(60, 40)),
            (None, (10, 20, 30, 15), whole.copy(10, 20, 30, 15)),
            (QSize(15, 5), (0, 0, 120, 40), whole.copy(0, 0, 120, 40).scaled(15, 5)),
        ]
        for size, clip, expected in cases:
            with self.subTest(size=size, clip=clip):
                reader = QImageReader(path)
                if size is not None:
                    reader.setScaledSize(size)
                if clip is not None:
                    from_rect = expected.rect()
                    from_rect.setRect(*clip)
                    reader.setClipRect(from_rect)
                announced = reader.imageFormat()
                image = reader.read()
                self.assertFalse(image.isNull(), reader.errorString())
                # Qt hands the handler the scaled size only as it reads: a clip keeps the
                # page's format, a scaled read is RGB.
                if size is None:
                    self.assertEqual(value(announced), value(image.format()))
                else:
                    self.assertEqual(image.format(), Format.Format_RGB888)
                self.assertEqual(image.size(), expected.size())
                if size is None or size == whole.size():
                    self.assertEqual(rgb(image), rgb(expected))
                # Averages of areas: where a block of the card is one colour, exactly it.
                self.assertEqual(rgb(image)[2][:3], rgb(expected)[2][:3])

    def test_larger_than_the_page(self):
        path = self.encoded(images.card(20, 10), "small.pcx")
        reader = QImageReader(path)
        reader.setScaledSize(QSize(40, 30))
        self.assertEqual(reader.read().size(), QSize(40, 30))


class ScaledChild(unittest.TestCase):
    """Run by Scaled in its own process: the huge page at 256 x 256, its grey levels as hex."""

    def test_read(self):
        reader = QImageReader(os.environ["PCX_QT_HUGE"])
        reader.setScaledSize(QSize(256, 256))
        image = reader.read()
        grey = image.convertToFormat(Format.Format_Grayscale8)
        bits = grey.constBits()
        bits.setsize(grey.sizeInBytes())
        data = bytes(bits)
        rows = b"".join(data[y * grey.bytesPerLine():y * grey.bytesPerLine() + 256]
                        for y in range(256))
        sys.stdout.write(json.dumps({"image": [image.width(), image.height()],
                                     "grey": rows.hex()}))
        sys.stdout.flush()


class Damaged(Folder):
    def test_damaged_page_fails_with_the_client_message(self):
        whole = self.encoded(images.card(300, 200), "whole.pcx", "--bits", "24")
        cut = self.path("cut.pcx")
        with open(whole, "rb") as f, open(cut, "wb") as out:
            out.write(f.read()[:os.path.getsize(whole) * 3 // 5])
        refused = subprocess.run([TOOL, "decode", cut, "-o", self.path("cut.ppm")],
                                 capture_output=True, text=True)
        self.assertNotEqual(refused.returncode, 0)
        words = refused.stderr.strip().split(cut + ": ", 1)[1]
        for scaled in (None, QSize(30, 20)):
            with self.subTest(scaled=scaled):
                reader = QImageReader(cut)
                if scaled:
                    reader.setScaledSize(scaled)
                with Warnings() as said:
                    self.assertTrue(reader.read().isNull())
                self.assertEqual(said, ["pcxfilter: %s: %s" % (cut, words)])


class Write(Folder):
    def written(self, image, name, sub_type=None, fmt=b"pcx"):
        out = self.path(name)
        writer = QImageWriter(out, fmt)
        if sub_type:
            writer.setSubType(sub_type)
        self.assertTrue(writer.write(image), writer.errorString())
        return out

    def qimage(self, source, fmt=None):
        path = self.path("source.ppm")
        images.write_pnm(path, source)
        image = QImage(path)
        return image.convertToFormat(fmt) if fmt is not None else image

    def test_every_depth_reads_back_through_pcxtool(self):
        text, few, grey, card = (images.text_page(61, 30), images.few_colours(23, 9),
                                 images.grey_ramp(33, 17), images.card(41, 20))
        cases = [  # source, QImage format, sub-type, bits, container
            (text, Format.Format_Mono, None, 1, "pcx"),
            (text, Format.Format_Mono, b"8bit", 8, "pcx"),
            (few, Format.Format_Indexed8, None, 8, "pcx"),
            (few, Format.Format_Indexed8, b"4bit", 4, "pcx"),
            (grey, Format.Format_Grayscale8, None, 8, "dcx"),
            (card, Format.Format_RGB32, None, 24, "pcx"),
            (card, Format.Format_RGB888, b"24bit", 24, "dcx"),
            (text, Format.Format_RGB32, b"1bit", 1, "pcx"),
        ]
        for source, fmt, sub_type, bits, container in cases:
            with self.subTest(fmt=fmt, sub_type=sub_type, container=container):
                image = self.qimage(source, fmt)
                image.setDotsPerMeterX(dots_per_metre(150))
                image.setDotsPerMeterY(dots_per_metre(300))
                out = self.written(image, "out." + container, sub_type, container.encode())
                described = info(out)
                self.assertEqual(described["container"], container)
                self.assertEqual(described["pages"], 1)
                page = described["page"][0]
                self.assertEqual(page["bitsPerPixel"], bits)
                self.assertEqual((page["xDpi"], page["yDpi"]), (150, 300))
                self.assertEqual(self.decoded(out), source)

    def test_sub_types_listed_and_checked(self):
        writer = QImageWriter(self.path("x.pcx"), b"pcx")
        self.assertEqual([bytes(t) for t in writer.supportedSubTypes()],
                         [b"1bit", b"4bit", b"8bit", b"24bit"])
        writer.setSubType(b"2bit")
        with Warnings() as said:
            self.assertFalse(writer.write(self.qimage(images.card(8, 8))))
        self.assertIn("2bit", said[0])

    def test_alpha_is_flattened_over_white(self):
        image = QImage(4, 2, Format.Format_ARGB32)
        image.fill(QColor(0, 0, 255, 0))
        image.setPixelColor(0, 0, QColor(255, 0, 0, 255))
        image.setPixelColor(1, 0, QColor(0, 0, 0, 128))
        out = self.written(image, "alpha.pcx")
        width, height, pixels = self.decoded(out)
        self.assertEqual(pixels[0:3], b"\xff\x00\x00")
        self.assertIn(pixels[3], (127, 128))
        self.assertEqual(pixels[6:], b"\xff" * (len(pixels) - 6))


KIMG_PCX = "/usr/lib/x86_64-linux-gnu/qt5/plugins/imageformats/kimg_pcx.so"
# Run in a process of its own, with the plugin folders given: what Qt reads a file as.
READ_IN_CHILD = """
import sys
from PyQt%s.QtGui import QImageReader
reader = QImageReader(sys.argv[1])
image = reader.read()
print(reader.imageCount(), image.width(), image.height(), image.isNull())
"""


class Installed(Folder):
    def read_in_child(self, path, plugin_path, **env):
        result = subprocess.run(
            [sys.executable, "-c", READ_IN_CHILD % MAJOR, path], capture_output=True, text=True,
            env=dict(os.environ, QT_PLUGIN_PATH=plugin_path, **env))
        self.assertEqual(result.returncode, 0, result.stderr)
        count, width, height, null = result.stdout.split()
        return int(count), int(width), int(height), null == "False"

    def test_used_from_the_prefix(self):
        prefix = self.path("prefix")
        run(["cmake", "--install", BUILD, "--prefix", prefix])
        arch = "x86_64-linux-gnu"
        plugins = os.path.join(prefix, "lib", arch, "qt" + MAJOR, "plugins")
        self.assertTrue(os.path.exists(os.path.join(plugins, "imageformats", "pcxfilter.so")))
        path = self.encoded(images.card(37, 21), "two.dcx")
        run([TOOL, "encode", self.path("two.dcx.src.ppm"), "-o", path, "--append"])
        os.rename(path, self.path("two"))
        self.assertEqual(self.read_in_child(self.path("two"), plugins), (2, 37, 21, True))
        out = self.path("written.pcx")
        result = subprocess.run(
            [sys.executable, "-c", "import sys\nfrom PyQt%s.QtGui import QImage\n"
             "sys.exit(0 if QImage(sys.argv[1]).save(sys.argv[2]) else 1)" % MAJOR,
             self.path("two"), out], env=dict(os.environ, QT_PLUGIN_PATH=plugins))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.decoded(out), self.decoded(self.path("two")))

    @unittest.skipUnless(MAJOR == "5" and os.path.exists(KIMG_PCX), "KDE's Qt 5 PCX plugin")
    def test_beside_kde_plugin(self):
        """Qt 5 takes the first plugin it finds for a key: QT_PLUGIN_PATH's folders before its
        own, within a folder by file name. DCX is ours wherever it is."""
        dcx = self.encoded(images.card(20, 10), "page.dcx")
        shutil.copy(dcx, self.path("page"))
        two_bits = self.path("2x1.pcx")  # a layout kimg_pcx.so does not read
        shutil.copy(os.path.join(CORPUS, "load", "seed", "2x1"), two_bits)
        ours = os.path.join(BUILD, "lib", "qt5", "imageformats", "pcxfilter.so")
        together = self.path("together")
        os.makedirs(os.path.join(together, "imageformats"))
        for plugin in (KIMG_PCX, ours):
            shutil.copy(plugin, os.path.join(together, "imageformats"))
        # The copy finds neither the filter nor the kernel where it is.
        env = {"PCXTOOL_FILTER": os.path.join(BUILD, "lib", "libpcxfilter.so"),
               "LD_LIBRARY_PATH": os.path.join(BUILD, "lib")}
        own = os.path.join(BUILD, "lib", "qt5")
        for folder in (together, own):
            with self.subTest(folder=folder):
                self.assertEqual(self.read_in_child(dcx, folder, **env), (1, 20, 10, True))
                self.assertEqual(self.read_in_child(self.path("page"), folder, **env),
                                 (1, 20, 10, True))
        # In one folder kimg_pcx.so comes first and cannot read the page; in a folder of its own
        # on QT_PLUGIN_PATH, ours does.
        self.assertFalse(self.read_in_child(two_bits, together, **env)[3])
        self.assertEqual(self.read_in_child(two_bits, own, **env)[1:], (7, 3, True))


class Viewer(xscreen.Screen, Folder):
    """LXImage-Qt (a Qt 5 program) under Xvfb opens a DCX file full screen through our plugin
    (no other Qt plugin reads DCX); the screen shows its first page."""

    VIEWER = "lximage-qt"

    def test_lximage_qt_shows_the_first_dcx_page(self):
        display = self.screen("xwd", self.VIEWER, "dbus-run-session")
        # Twice the screen, so the viewer scales it down to fit; a second page unlike it.
        card = images.card(self.WIDTH, self.HEIGHT)
        first = self.path("first.ppm")
        Image.frombytes("RGB", card[:2], bytes(card[2])).resize(
            (2 * self.WIDTH, 2 * self.HEIGHT), Image.NEAREST).save(first)
        second = self.path("second.ppm")
        images.write_pnm(second, images.text_page(2 * self.WIDTH, 2 * self.HEIGHT))
        path = self.path("pages.dcx")
        run([TOOL, "encode", first, second, "-o", path])
        width, height, pixels = self.decoded(path)
        page = Image.frombytes("RGB", (width, height), pixels)
        env = dict(os.environ, DISPLAY=display, HOME=self.folder, NO_AT_BRIDGE="1",
                   XDG_RUNTIME_DIR=self.folder)
        env.pop("QT_QPA_PLATFORM")
        self.start(["dbus-run-session", "--", self.VIEWER, "--fullscreen", path], env=env)
        out = os.path.join(os.environ.get("PCX_SCREENSHOT_DIR", self.folder),
                           "lximage-qt-dcx.png")
        difference = None
        deadline = time.monotonic() + 60  # only a hang takes this long
        while difference is None or difference >= 8:
            self.assertLess(time.monotonic(), deadline, "no page shown (%s)" % difference)
            time.sleep(0.5)
            dump = run(["xwd", "-root", "-silent"], env=env).stdout
            run([IM, "xwd:-", out], input=dump)
            shown = Image.open(out).convert("RGB")
            # The page scaled to fit on black: the card reaches every edge of its frame.
            box = shown.getbbox()
            if not box or box[2] - box[0] < self.WIDTH // 2:
                continue
            width, height = box[2] - box[0], box[3] - box[1]
            expected = page.resize((width, height), Image.BILINEAR)
            centre = (width // 4, height // 4, width * 3 // 4, height * 3 // 4)
            difference = sum(ImageStat.Stat(ImageChops.difference(
                shown.crop(box).crop(centre), expected.crop(centre))).mean) / 3
        print("screenshot: %s, mean difference at the centre %.2f" % (out, difference))


if __name__ == "__main__":
    unittest.main(verbosity=2)
