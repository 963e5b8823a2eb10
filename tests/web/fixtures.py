"""The files the browser tests open, and what pcxtool makes of them.

Every file is of our own making (tests/interop's writers and sources, fuzz/make_corpus) or
written by a peer (ImageMagick, GraphicsMagick, Pillow, netpbm) from our sources, as the
interop tests make them. What the page must show is pcxtool's decode of the same page,
written to manifest.json as each page's size and the SHA-256 of its RGB bytes.
"""
import hashlib
import json
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
sys.path.insert(0, os.path.join(HERE, "..", "attacks"))
import attacks  # noqa: E402
import images  # noqa: E402
import interop  # noqa: E402
from interop import GM, IM, PPMTOPCX, dcx_file, packed, pcx_page  # noqa: E402

from PIL import Image  # noqa: E402

SOURCE_NAMES = ("card37x21", "grey33x17", "text61x30", "few13x7", "card1x1")


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, check=True, **kwargs)


def digest(pixels):
    return hashlib.sha256(pixels).hexdigest()


def decoded_pages(tool, path, *options):
    """pcxtool's decode of every page, or None where it refuses the file."""
    result = subprocess.run([tool, "decode", path, "--page", "all", "-o", "-", *options],
                            capture_output=True)
    if result.returncode != 0:
        return None
    return [{"width": w, "height": h, "sha": digest(px)} for w, h, px in
            images.read_pnm(result.stdout)]


def layout_pages(folder):
    """A page in every layout the filter reads, run-length coded and stored, odd widths."""
    rng = random.Random(7)
    palette16 = bytes(rng.randrange(256) for _ in range(48))
    palette256 = bytes(rng.randrange(256) for _ in range(768))
    width, height = 37, 5
    made = []
    for bits, planes in ((1, 1), (1, 2), (1, 3), (1, 4), (2, 1), (4, 1), (8, 1), (8, 3),
                         (8, 4)):
        rows = []
        for _ in range(height):
            row = []
            for plane in range(planes):
                if bits == 8 and plane == 3:
                    row.append(b"\xff" * width)  # opaque: the canvas keeps colours exact
                else:
                    row.append(packed([rng.randrange(1 << bits) for _ in range(width)], bits))
            rows.append(row)
        trailer = palette256 if (bits, planes) == (8, 1) else None
        for coded in (True, False):
            path = os.path.join(folder, "layout-%dx%d%s.pcx" % (bits, planes,
                                                                "" if coded else "-stored"))
            with open(path, "wb") as f:
                f.write(pcx_page(width, height, bits, planes, rows, palette16, trailer,
                                 coded=coded))
            made.append(path)
    return made


def encoded_pages(tool, folder):
    """pcxtool's own pages at each depth it writes."""
    made = []
    for name in ("card37x21", "text61x30"):
        for bits in (1, 4, 8, 24):
            path = os.path.join(folder, "ours-%s-%d.pcx" % (name, bits))
            run([tool, "encode", interop.source_file(folder, name), "--bits", str(bits), "-o",
                 path])
            made.append(path)
    return made


def peer_pages(folder):
    """Each peer's PCX in the layouts it offers, and the DCX of those that write DCX."""
    made = []
    for option in ("", "-8bit", "-24bit", "-packed", "-planes=2", "-planes=4"):
        for name in SOURCE_NAMES:
            path = os.path.join(folder, "netpbm%s-%s.pcx" % (option, name))
            with open(path, "wb") as f:
                result = subprocess.run([PPMTOPCX] + ([option] if option else []) +
                                        [interop.source_file(folder, name)], stdout=f,
                                        stderr=subprocess.PIPE)
            if result.returncode == 0:
                made.append(path)
    magick = interop.PcxtoolReadsPeerPages
    for who, command, extra in (("im", [IM], []), ("gm", [GM, "convert"], ["-compress", "RLE"])):
        for option in magick.DIRECT + magick.REDUCED:
            for name in ("card37x21", "grey33x17", "text61x30"):
                path = os.path.join(folder, "%s%s-%s.pcx" % (who, "".join(option), name))
                run(command + [interop.source_file(folder, name)] + option + extra + [path])
                made.append(path)
    for name in SOURCE_NAMES:
        path = os.path.join(folder, "gm-stored-%s.pcx" % name)
        run([GM, "convert", interop.png_source(folder, name), path])
        made.append(path)
    for mode in ("1", "L", "P", "RGB"):
        for name in SOURCE_NAMES:
            width, height, pixels = interop.SOURCES[name]
            if mode == "RGB" and width in (1, 3):
                continue  # Pillow writes these short of data (see interop's expected_fault)
            image = Image.frombytes("RGB", (width, height), pixels)
            image = image.convert(mode) if mode != "P" else \
                image.convert("P", palette=Image.ADAPTIVE, colors=200)
            path = os.path.join(folder, "pil-%s-%s.pcx" % (mode, name))
            image.save(path)
            made.append(path)
    sources = [interop.source_file(folder, name) for name in SOURCE_NAMES]
    for name, command in (("im.dcx", [IM] + sources),
                          ("gm.dcx", [GM, "convert"] + sources + ["-compress", "RLE"]),
                          ("gm-stored.dcx", [GM, "convert"] +
                           [interop.png_source(folder, n) for n in SOURCE_NAMES])):
        path = os.path.join(folder, name)
        run(command + [path])
        made.append(path)
    return made


def rgb_png(folder, name):
    """The source as an RGB PNG whatever its colours: as the browser gives every image to the
    page, so that pcxtool reads the same kind of source (a grey PNG it takes as grey)."""
    path = os.path.join(folder, name + "-rgb.png")
    run([GM, "convert", interop.source_file(folder, name), "-type", "TrueColor", "PNG24:" + path])
    return path


def fax_dcx(tool, folder, pages=100):
    """A fax: pages of 1728 x 2200 black-and-white text, as a fax machine's DCX holds them."""
    width, height = 1728, 2200
    line_bytes = width // 8
    page_paths = []
    for number in range(4):
        # Rows of word-like blocks, a different rhythm on each of the four kinds of page.
        kinds = []
        for kind in range(8):
            line = bytearray(b"\xff" * line_bytes)
            for word in range(20):
                start = 16 + word * 10 + (kind * 3 + number * 5 + word * 7) % 4
                length = 3 + (word + kind + number) % 5
                line[start:start + length] = b"\0" * length
            kinds.append(bytes(line))
        page = images.bilevel_page(width, height, lambda y: kinds[(y // 3 + number) % 8]
                                   if (y // 24) % 2 == 0 and 200 < y < 2000 else b"\xff" * line_bytes)
        path = os.path.join(folder, "fax-kind-%d.pcx" % number)
        with open(path, "wb") as f:
            f.write(page)
        page_paths.append(path)
    out = os.path.join(folder, "fax-100.dcx")
    run([tool, "encode"] + [page_paths[i % 4] for i in range(pages)] + ["-o", out])
    return out


def demo_dcx(tool, folder):
    """Three pages of three depths, for the README's picture of the page."""
    sources = []
    for name, image in (("card", images.card(480, 360)), ("text", images.text_page(420, 300)),
                        ("few", images.few_colours(240, 180))):
        path = os.path.join(folder, "demo-%s.%s" % (name, "pbm" if name == "text" else "ppm"))
        images.write_pnm(path, image)
        sources.append(path)
    out = os.path.join(folder, "sample.dcx")
    run([tool, "encode", sources[0], "--bits", "24", "-o", out])
    run([tool, "encode", sources[1], "--bits", "1", "--append", "-o", out])
    run([tool, "encode", sources[2], "--bits", "4", "--append", "-o", out])
    return out


def damaged_pages(folder):
    """Pages whose data ends early: one alone, one in a DCX beside a whole page."""
    rows = [[packed([(x + y) % 2 for x in range(24)], 1)] for y in range(8)]
    stored = pcx_page(24, 8, 1, 1, rows, coded=False)
    cut = stored[:128 + 4 * 3]  # three rows of 4 bytes
    whole, _ = attacks.grey_image(17, 3, 1)
    made = []
    for name, data in (("damaged.pcx", cut), ("damaged-second.dcx", dcx_file([whole, cut]))):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        made.append(path)
    return made


def hostile_files(build, folder):
    """The attack table's files, and the host fuzzer's corpus, each with the pages pcxtool
    shows of it."""
    made = []
    for case in attacks.reader_cases():
        path = os.path.join(folder, "attack-" + case.name + (".dcx" if case.data[:4] ==
                                                            b"\xb1\x68\xde\x3a" else ".pcx"))
        with open(path, "wb") as f:
            f.write(case.data)
        made.append(path)
    corpus = os.path.join(folder, "corpus")
    run([os.path.join(build, "bin", "make_corpus"), corpus])
    for part in ("seed", "regression"):
        where = os.path.join(corpus, "host", part)
        made += sorted(os.path.join(where, name) for name in os.listdir(where))
    return made


def make(build, folder):
    tool = os.path.join(build, "bin", "pcxtool")
    interop.TOOL = tool
    os.makedirs(folder, exist_ok=True)
    pixel_files = layout_pages(folder) + encoded_pages(tool, folder) + peer_pages(folder)
    manifest = {"tool": tool, "pixels": [], "folder": folder}
    for path in pixel_files:
        pages = decoded_pages(tool, path)
        if pages is None:
            raise RuntimeError("pcxtool refuses its own fixture " + path)
        manifest["pixels"].append({"path": path, "pages": pages})

    mixed = os.path.join(folder, "mixed.dcx")
    run([tool, "encode"] + [interop.source_file(folder, n) for n in SOURCE_NAMES] + ["-o", mixed])
    manifest["dcx"] = {"path": mixed, "pages": decoded_pages(tool, mixed)}
    # Images to add, each at a depth that holds it (the module does no quantizing).
    manifest["images"] = [{"path": rgb_png(folder, name), "bits": bits}
                          for name, bits in (("few13x7", 8), ("card64x48", 24),
                                             ("text61x30", 1), ("few13x7", 4),
                                             ("grey33x17", 8))]
    manifest["damaged"] = [{"path": path, "pages": decoded_pages(tool, path, "--salvage")}
                           for path in damaged_pages(folder)]
    manifest["hostile"] = hostile_files(build, folder)
    manifest["fax"] = fax_dcx(tool, folder)
    big = os.path.join(folder, "screen.ppm")
    images.write_pnm(big, images.card(640, 480))
    screen = os.path.join(folder, "screen.pcx")
    run([tool, "encode", big, "--bits", "24", "-o", screen])
    manifest["screen"] = {"path": screen, "pages": decoded_pages(tool, screen)}
    manifest["demo"] = demo_dcx(tool, folder)
    path = os.path.join(folder, "manifest.json")
    with open(path, "w") as f:
        json.dump(manifest, f, indent=1)
    return path


if __name__ == "__main__":
    print(make(sys.argv[1], sys.argv[2]))
