"""pcxfilter.info/read/write/delete against pcxtool and against themselves."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from conftest import BUILD_DIR, PCXTOOL, as_rgb, drawing, pcxtool_pages, run

import pcxfilter

IM = "/usr/bin/convert-im6.q16"
GM = "/usr/bin/gm"
PPMTOPCX = "/usr/bin/ppmtopcx"


def check_against_pcxtool(path):
    """Every page read equals pcxtool's decode; a file pcxtool refuses raises."""
    result = subprocess.run([PCXTOOL, "decode", path, "--page", "all", "--salvage", "-o", "-"],
                            capture_output=True)
    if result.returncode != 0:
        with pytest.raises(pcxfilter.Error):
            for entry in pcxfilter.info(path):
                pcxfilter.read(path, entry.page)
        return None
    want = pcxtool_pages(path)
    pages = pcxfilter.info(path)
    assert len(pages) == len(want)
    for entry, expected in zip(pages, want):
        page = pcxfilter.read(path, entry.page)
        assert page.pixels.shape[:2] == (entry.height, entry.width)
        assert page.pixels.dtype == np.uint8
        assert page.pixels.ndim == (3 if entry.bits >= 24 else 2)
        if page.pixels.ndim == 2:
            assert page.palette.shape == (1 << entry.bits, 3)
            assert int(page.pixels.max()) < 1 << entry.bits
        np.testing.assert_array_equal(as_rgb(page), expected, err_msg="%s page %d" % (
            path, entry.page))
    return pages


@pytest.fixture(scope="module")
def layouts(tmp_path_factory):
    """Every page layout and DCX shape our fixture writer makes (the fuzz seed corpus)."""
    folder = tmp_path_factory.mktemp("corpus")
    run([os.path.join(BUILD_DIR, "bin", "make_corpus"), str(folder)])
    seed = folder / "load" / "seed"
    return sorted(str(path) for path in seed.iterdir())


def test_every_layout_reads_as_pcxtool_decodes_it(layouts):
    bits_seen = set()
    for path in layouts:
        pages = check_against_pcxtool(path)
        if pages:
            bits_seen |= {(p.bits, p.planes) for p in pages}
    # (bits a pixel in all, planes): 1-bit planes make 2 and 4 bits, 8-bit ones 24 and 32.
    assert {(1, 1), (2, 1), (2, 2), (4, 1), (4, 3), (4, 4), (8, 1), (24, 1), (24, 3),
            (32, 4)} <= bits_seen


def peer_files(folder):
    """PCX files written by ImageMagick, GraphicsMagick, netpbm and Pillow from our drawings."""
    from PIL import Image
    made = []
    sources = []
    for name, width, height in (("card", 37, 21), ("grey_ramp", 33, 17), ("text_page", 61, 30),
                                ("few_colours", 13, 7)):
        rgb = drawing(name, width, height)
        source = str(folder / ("%s.ppm" % name))
        Image.fromarray(rgb, "RGB").save(source)
        sources.append(source)
        for options in ([], ["-type", "Palette"], ["-colors", "16"], ["-monochrome"]):
            for tool in ([IM], [GM, "convert"]):
                out = str(folder / ("%s-%s-%s.pcx" % (os.path.basename(tool[0]), name,
                                                      "".join(options))))
                run(tool + [source] + options + [out])
                made.append(out)
        for option in ("", "-8bit", "-24bit", "-packed", "-planes=4"):
            out = str(folder / ("netpbm-%s%s.pcx" % (name, option)))
            with open(out, "wb") as file:
                if subprocess.run([PPMTOPCX] + ([option] if option else []) + [source],
                                  stdout=file, stderr=subprocess.PIPE).returncode == 0:
                    made.append(out)
        for mode in ("1", "L", "P", "RGB"):
            image = Image.fromarray(rgb, "RGB")
            image = image.convert(mode) if mode != "P" else \
                image.convert("P", palette=Image.ADAPTIVE, colors=200)
            out = str(folder / ("pillow-%s-%s.pcx" % (name, mode)))
            image.save(out)
            made.append(out)
    # Multi-page files from the two writers of DCX among them.
    for tool in ([IM], [GM, "convert"]):
        out = str(folder / ("%s-pages.dcx" % os.path.basename(tool[0])))
        run(tool + sources + [out])
        made.append(out)
    return made


def test_peer_files_read_as_pcxtool_decodes_them(folder):
    files = peer_files(folder)
    read = [path for path in files if check_against_pcxtool(path)]
    assert len(read) > len(files) // 2
    assert [path for path in read if path.endswith(".dcx")] == files[-2:]
    assert all(len(pcxfilter.info(path)) == 4 for path in files[-2:])


SIZES = [(1, 1), (7, 3), (37, 21), (64, 2)]


@pytest.mark.parametrize("bits", [1, 4, 8, 24])
def test_write_then_read_round_trips(folder, bits):
    generator = np.random.default_rng(bits)
    for width, height in SIZES:
        if bits == 24:
            pixels = generator.integers(0, 256, (height, width, 3), dtype=np.uint8)
            palette = None
        else:
            pixels = generator.integers(0, 1 << bits, (height, width), dtype=np.uint8)
            palette = generator.integers(0, 256, (1 << bits, 3), dtype=np.uint8)
        for name in ("page.pcx", "pages.dcx"):
            path = str(folder / name)
            pcxfilter.write(path, pixels, bits=bits, palette=palette, dpi=(204, 196))
            page = pcxfilter.read(path)
            assert (page.bits, page.dpi, page.damaged) == (bits, (204, 196), False)
            np.testing.assert_array_equal(page.pixels, pixels)
            if palette is not None:
                np.testing.assert_array_equal(page.palette, palette)
            assert pcxfilter.info(path)[0].pages == 1
        with open(str(folder / "pages.dcx"), "rb") as file:
            assert file.read(4) == b"\xb1\x68\xde\x3a"


@pytest.mark.parametrize("bits, shape", [(8, (2600, 4096)), (24, (1400, 2048, 3))])
def test_large_pages_read_whole_and_cut_short(folder, bits, shape):
    # Past 8 MB the array's pages are mapped in on a second thread while the rows arrive.
    generator = np.random.default_rng(bits)
    pixels = np.repeat(generator.integers(0, 256, (shape[0], shape[1] // 8) + shape[2:],
                                          dtype=np.uint8), 8, axis=1)
    path = str(folder / "large.pcx")
    pcxfilter.write(path, pixels, bits=bits)
    page = pcxfilter.read(path)
    assert not page.damaged
    np.testing.assert_array_equal(page.pixels, pixels)
    data = open(path, "rb").read()
    with open(path, "wb") as file:
        file.write(data[:128 + (len(data) - 128 - (769 if bits == 8 else 0)) // 3])
    page = pcxfilter.read(path)
    assert page.damaged and not page.pixels[-1].any()
    np.testing.assert_array_equal(as_rgb(page), pcxtool_pages(path)[0])


def test_pages_appended_inserted_replaced_and_deleted(folder):
    path = str(folder / "letter.dcx")
    pages = [np.full((5 + i, 9, 3), 40 * i, np.uint8) for i in range(4)]
    pcxfilter.write(path, pages[0])
    pcxfilter.write(path, pages[2], append=True)
    pcxfilter.write(path, pages[1], insert=2)
    pcxfilter.write(path, pages[3], insert=4)
    assert [p.height for p in pcxfilter.info(path)] == [5, 6, 7, 8]
    pcxfilter.write(path, pages[0], replace=3)
    assert [p.height for p in pcxfilter.info(path)] == [5, 6, 5, 8]
    pcxfilter.delete(path, 2)
    pcxfilter.delete(path, "last")
    assert [p.height for p in pcxfilter.info(path)] == [5, 5]
    for number, expected in zip((1, 2), pcxtool_pages(path)):
        np.testing.assert_array_equal(pcxfilter.read(path, number).pixels, expected)
    # One page left: replacing it keeps the page table.
    pcxfilter.delete(path, 1)
    pcxfilter.write(path, pages[3], replace=1)
    assert [p.height for p in pcxfilter.info(path)] == [8]
    with open(path, "rb") as file:
        assert file.read(4) == b"\xb1\x68\xde\x3a"


def test_defaults_and_conversions(folder):
    path = str(folder / "page.pcx")
    grey = np.arange(256, dtype=np.uint8).reshape(16, 16)
    pcxfilter.write(path, grey)  # no palette: indices are grey levels
    page = pcxfilter.read(path)
    assert page.bits == 8
    np.testing.assert_array_equal(as_rgb(page)[..., 0], grey)
    pcxfilter.write(path, grey % 2, bits=1)  # 0 black, 1 white
    np.testing.assert_array_equal(as_rgb(pcxfilter.read(path))[..., 0], (grey % 2) * 255)
    # RGB of few colours saved at 4 bits keeps them exactly.
    card = drawing("few_colours", 13, 7)
    pcxfilter.write(path, card, bits=4)
    page = pcxfilter.read(path)
    assert page.bits == 4
    np.testing.assert_array_equal(as_rgb(page), card)
    # Indices saved at 24 bits go through the palette.
    palette = np.array([[255, 0, 0], [0, 0, 255]], np.uint8)
    pcxfilter.write(path, grey % 2, bits=24, palette=palette)
    np.testing.assert_array_equal(pcxfilter.read(path).pixels, palette[grey % 2])
    # A Pillow image, with its resolution.
    from PIL import Image
    image = Image.fromarray(card, "RGB")
    image.info["dpi"] = (150, 300)
    pcxfilter.write(path, image)
    page = pcxfilter.read(path)
    assert (page.bits, page.dpi) == (24, (150, 300))
    np.testing.assert_array_equal(np.asarray(page.to_pil()), card)
    assert page.to_pil().info["dpi"] == (150, 300)


def test_bad_arguments_leave_the_file_alone(folder):
    path = str(folder / "page.pcx")
    pcxfilter.write(path, np.zeros((2, 2), np.uint8))
    before = open(path, "rb").read()
    for pixels, kwargs in ((np.full((2, 2), 2, np.uint8), {"bits": 1}),
                           (np.full((2, 2), 5, np.uint8), {"palette": [[0, 0, 0]] * 3}),
                           (np.zeros((2, 2, 4), np.uint8), {}),
                           (np.zeros((0, 3), np.uint8), {}),
                           (np.zeros((2, 2), np.uint8), {"append": True, "insert": 1})):
        with pytest.raises(ValueError):
            pcxfilter.write(path, pixels, **kwargs)
    with pytest.raises(pcxfilter.BadBitsError):
        pcxfilter.write(path, np.zeros((2, 2), np.uint8), bits=2)
    assert open(path, "rb").read() == before
    assert not [name for name in os.listdir(folder) if name.startswith(".pcxfilter-")]


def test_errors_name_their_result_code(folder):
    dcx = str(folder / "two.dcx")
    pcxfilter.write(dcx, np.zeros((2, 2), np.uint8))
    pcxfilter.write(dcx, np.zeros((2, 2), np.uint8), append=True)
    text = str(folder / "text.pcx")
    with open(text, "w") as file:
        file.write("not a picture\n")
    single = str(folder / "one.pcx")
    pcxfilter.write(single, np.zeros((2, 2), np.uint8))
    cases = [
        (lambda: pcxfilter.read(dcx, 3), pcxfilter.PageRangeError, "ERR_PAGE_RANGE", 3),
        (lambda: pcxfilter.read(text), pcxfilter.BadFormatError, "ERR_BAD_FORMAT", 1),
        (lambda: pcxfilter.info(str(folder / "missing.pcx")), pcxfilter.OpenError,
         "ERR_OPEN", None),
        (lambda: pcxfilter.delete(single, 1), pcxfilter.NotMultipageError,
         "ERR_NOT_MULTIPAGE", 1),
        (lambda: pcxfilter.delete(dcx, 5), pcxfilter.PageRangeError, "ERR_PAGE_RANGE", 5),
    ]
    for call, kind, name, page in cases:
        with pytest.raises(kind) as caught:
            call()
        error = caught.value
        assert isinstance(error, pcxfilter.Error)
        assert (error.name, error.page) == (name, page)
        assert error.code < 0 and error.text
        assert name in str(error) and error.file in str(error)
    assert len({pcxfilter.errors.BY_NAME[n].code for n in pcxfilter.errors.BY_NAME}) == 12


def test_damaged_page_is_flagged_and_read_as_pcxtool_reads_it(folder):
    path = str(folder / "cut.pcx")
    pcxfilter.write(path, drawing("card", 64, 48))
    data = open(path, "rb").read()
    with open(path, "wb") as file:
        file.write(data[:128 + (len(data) - 128) // 2])
    page = pcxfilter.read(path)
    assert page.damaged
    assert not page.pixels[-1].any()
    np.testing.assert_array_equal(page.pixels, pcxtool_pages(path)[0])


def test_threads_decode_side_by_side_without_the_interpreter_lock(folder):
    path = str(folder / "noise.pcx")
    generator = np.random.default_rng(7)
    pixels = generator.integers(0, 256, (2048, 2048, 3), dtype=np.uint8)
    pcxfilter.write(path, pixels)
    results = [None] * 4
    done = threading.Event()

    def decode(slot):
        results[slot] = pcxfilter.read(path).pixels

    threads = [threading.Thread(target=decode, args=(i,)) for i in range(4)]
    spins = 0
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        for thread in threads:
            thread.start()
        # While the filter decodes, this thread keeps running Python code: it could not if
        # a read held the interpreter lock.
        while any(thread.is_alive() for thread in threads):
            spins += 1
        done.set()
    finally:
        sys.setswitchinterval(switch)
    for result in results:
        np.testing.assert_array_equal(result, pixels)
    assert spins > 1000



def test_a_page_past_the_pixel_limit_is_refused_before_it_is_made(folder):
    path = str(folder / "claim.pcx")
    pcxfilter.write(path, np.full((2, 2, 3), 200, np.uint8))
    data = bytearray(open(path, "rb").read())
    # A window of 20000 x 10000 pixels and lines to match, with the data of two small rows.
    data[8:12] = (19999).to_bytes(2, "little") + (9999).to_bytes(2, "little")
    data[66:68] = (20000).to_bytes(2, "little")
    with open(path, "wb") as file:
        file.write(bytes(data))
    for limit in (pcxfilter.MAX_PIXELS, 199999999):
        with pytest.raises(pcxfilter.Error) as caught:
            pcxfilter.read(path, max_pixels=limit)
        assert "20000 x 10000 pixels, more than the limit of %d" % limit in str(caught.value)
    # A smaller claim under a limit of its own, and the same without a limit.
    data[8:12] = (1999).to_bytes(2, "little") + (999).to_bytes(2, "little")
    data[66:68] = (2000).to_bytes(2, "little")
    with open(path, "wb") as file:
        file.write(bytes(data))
    with pytest.raises(pcxfilter.Error):
        pcxfilter.read(path, max_pixels=1999999)
    for limit in (2000000, 0, None):
        page = pcxfilter.read(path, max_pixels=limit)
        assert page.damaged and page.pixels.shape == (1000, 2000, 3)
        assert not page.pixels[1:].any()
