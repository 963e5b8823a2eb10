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


def test_an_unknown_resolution_reads_as_72(folder):
    # ImageMagick and GraphicsMagick write 0 x 0 dpi; one side of 0 leaves both unknown.
    path = str(folder / "page.pcx")
    pcxfilter.write(path, np.zeros((2, 3), np.uint8), dpi=(300, 200))
    for hdpi, vdpi, dpi in ((0, 0, (72, 72)), (300, 0, (72, 72)), (300, 200, (300, 200))):
        data = bytearray(open(path, "rb").read())
        data[12:16] = hdpi.to_bytes(2, "little") + vdpi.to_bytes(2, "little")
        with open(path, "wb") as f:
            f.write(data)
        assert pcxfilter.read(path).dpi == dpi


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


@pytest.fixture
def three_pages(folder):
    """A DCX file of three pages told apart by their heights, 1, 2 and 3 rows."""
    path = str(folder / "three.dcx")
    pcxfilter.write(path, np.zeros((1, 4), np.uint8))
    for height in (2, 3):
        pcxfilter.write(path, np.zeros((height, 4), np.uint8), append=True)
    return path


def heights(path):
    return [page.height for page in pcxfilter.info(path)]


NEW_PAGE = np.zeros((9, 4), np.uint8)

# (edit, heights after it) on the pages [1, 2, 3]; -1 names the last page.
EDITS = [
    ({"replace": 1}, [9, 2, 3]),
    ({"replace": 3}, [1, 2, 9]),
    ({"replace": -1}, [1, 2, 9]),
    ({"replace": -3}, [9, 2, 3]),
    ({"replace": np.int64(2)}, [1, 9, 3]),
    ({"insert": 1}, [9, 1, 2, 3]),
    ({"insert": 4}, [1, 2, 3, 9]),
    ({"insert": -1}, [1, 2, 9, 3]),
    ({"insert": -3}, [9, 1, 2, 3]),
    ({"insert": np.uint8(2)}, [1, 9, 2, 3]),
    ({"delete": 2}, [1, 3]),
    ({"delete": -1}, [1, 2]),
    ({"delete": "last"}, [1, 2]),
    ({"delete": -3}, [2, 3]),
    ({"delete": np.int32(1)}, [2, 3]),
]


def edit(path, what, page):
    if what == "delete":
        pcxfilter.delete(path, page)
    else:
        pcxfilter.write(path, NEW_PAGE, **{what: page})


@pytest.mark.parametrize("change, after", EDITS, ids=lambda case: repr(case))
def test_page_numbers_count_from_one_and_back_from_the_end(three_pages, change, after):
    (what, page), = change.items()
    edit(three_pages, what, page)
    assert heights(three_pages) == after


@pytest.mark.parametrize("page, height, number", [(1, 1, 1), (3, 3, 3), (-1, 3, 3), (-2, 2, 2),
                                                  (-3, 1, 1), (np.int16(2), 2, 2)])
def test_pages_are_read_and_described_by_the_same_numbers(three_pages, page, height, number):
    read = pcxfilter.read(three_pages, page)
    described = pcxfilter.info(three_pages, page)
    assert (read.height, read.page) == (height, number)
    assert (described.height, described.page) == (height, number)


# (call, page number) that name no page of the three; insert may name the one past the last.
OUT_OF_RANGE = [(what, page) for what in ("read", "info", "delete", "replace")
                for page in (0, 4, -4, 10 ** 30)] + \
               [("insert", page) for page in (0, 5, -4, -10 ** 30)]


def call(path, what, page):
    if what == "read":
        pcxfilter.read(path, page)
    elif what == "info":
        pcxfilter.info(path, page)
    else:
        edit(path, what, page)


@pytest.mark.parametrize("what, page", OUT_OF_RANGE)
def test_page_numbers_outside_the_file_are_refused(three_pages, what, page):
    before = open(three_pages, "rb").read()
    for kind in (pcxfilter.PageRangeError, IndexError, pcxfilter.Error):
        with pytest.raises(kind) as caught:
            call(three_pages, what, page)
    assert caught.value.name == "ERR_PAGE_RANGE"
    assert "the file has 3 pages" in str(caught.value) and str(page) in str(caught.value)
    assert open(three_pages, "rb").read() == before


@pytest.mark.parametrize("page, made", [(1, True), (2, False), (-1, False), (0, False)])
def test_a_file_not_there_yet_takes_an_insert_before_its_page_1(folder, page, made):
    path = str(folder / "new.dcx")
    if made:
        pcxfilter.write(path, NEW_PAGE, insert=page)
        assert heights(path) == [9]
    else:
        with pytest.raises(pcxfilter.PageRangeError):
            pcxfilter.write(path, NEW_PAGE, insert=page)
        assert not os.path.exists(path)


@pytest.mark.parametrize("what", ["read", "info", "delete", "replace", "insert"])
@pytest.mark.parametrize("page", [2.9, 1.0, "2", True, np.float64(1), [1]])
def test_page_numbers_are_integers(three_pages, what, page):
    before = open(three_pages, "rb").read()
    with pytest.raises(TypeError):
        call(three_pages, what, page)
    assert open(three_pages, "rb").read() == before


@pytest.mark.parametrize("dpi, error", [
    ((-1, 70000), ValueError), ((0, 72), ValueError), ((72, 32768), ValueError),
    ((65535, 72), ValueError), ((72.5, 72), TypeError), (("72", 72), TypeError),
    ((True, 72), TypeError), (72, TypeError), ((72, 72, 72), TypeError)])
def test_resolutions_outside_the_header_are_refused(folder, dpi, error):
    path = str(folder / "page.pcx")
    pcxfilter.write(path, np.zeros((2, 2), np.uint8))
    before = open(path, "rb").read()
    with pytest.raises(error) as caught:
        pcxfilter.write(path, np.ones((2, 2), np.uint8), dpi=dpi)
    if error is ValueError:
        assert "1 to 32767" in str(caught.value)
    assert open(path, "rb").read() == before


@pytest.mark.parametrize("dpi", [(1, 32767), (np.int32(204), np.uint16(196))])
def test_resolutions_at_the_limits_are_kept(folder, dpi):
    path = str(folder / "page.pcx")
    pcxfilter.write(path, np.zeros((2, 2), np.uint8), dpi=dpi)
    assert pcxfilter.read(path).dpi == tuple(int(d) for d in dpi)


@pytest.mark.parametrize("shape, bits", [((1, 32769), 8), ((32769, 1), 8), ((1, 40000), 1),
                                         ((1, 32768), 8), ((1, 32768, 3), 24),
                                         ((70000, 1), 1)])
@pytest.mark.parametrize("how", [{}, {"append": True}, {"insert": 1}, {"replace": -1}])
def test_sides_past_the_limit_are_refused_naming_it_and_the_file(folder, shape, bits, how):
    path = str(folder / "page.dcx")
    pcxfilter.write(path, np.zeros((2, 2), np.uint8))
    before = open(path, "rb").read()
    with pytest.raises(ValueError) as caught:
        pcxfilter.write(path, np.zeros(shape, np.uint8), bits=bits, **how)
    assert isinstance(caught.value, pcxfilter.PageLimitError)
    assert caught.value.file == path
    message = str(caught.value)
    assert message.startswith("pcxfilter: %s: a page of " % path), message
    assert "PCX holds at most 32768 pixels a side and lines of at most 32767 bytes" in message
    assert open(path, "rb").read() == before
    assert os.listdir(folder) == ["page.dcx"]


NAMES = [
    lambda folder: str(folder / "plain.dcx"),
    lambda folder: os.fsencode(folder / "bytes.dcx"),
    lambda folder: folder / "path.dcx",
    lambda folder: os.fsencode(folder) + b"/\xff\xfe latin-1 \xe9.dcx",
    lambda folder: os.fsdecode(os.fsencode(folder) + b"/\xe9t\xe9.dcx"),
    lambda folder: folder / os.fsdecode(b"\xff.dcx"),
]


@pytest.mark.parametrize("make_name", NAMES, ids=["str", "bytes", "Path", "bytes not UTF-8",
                                                  "str escaped", "Path escaped"])
def test_file_names_are_str_bytes_or_paths_in_any_encoding(folder, make_name):
    name = make_name(folder)
    pcxfilter.write(name, np.zeros((1, 4), np.uint8))
    pcxfilter.write(name, np.zeros((2, 4), np.uint8), append=True)
    pcxfilter.write(name, np.zeros((3, 4), np.uint8), insert=-1)
    pcxfilter.write(name, np.zeros((4, 4), np.uint8), replace=1)
    pcxfilter.delete(name, -1)
    assert [p.height for p in pcxfilter.info(name)] == [4, 3]
    assert pcxfilter.read(name, -1).height == 3
    # The file has the very bytes asked for, and errors name it as os.fsdecode does.
    assert [os.fsencode(entry) for entry in os.listdir(os.fsencode(folder))] == \
        [os.path.basename(os.fsencode(name))]
    shown = os.fsdecode(name)
    for fails, kind in ((lambda: pcxfilter.read(name, 3), pcxfilter.PageRangeError),
                        (lambda: pcxfilter.delete(name, 9), pcxfilter.PageRangeError),
                        (lambda: pcxfilter.write(name, np.zeros((1, 40000), np.uint8),
                                                 append=True), ValueError)):
        with pytest.raises(kind) as caught:
            fails()
        assert str(caught.value).startswith("pcxfilter: %s: " % shown)
        assert getattr(caught.value, "file", shown) == shown


NOT_FILES = r"""
import os, socket, sys
import numpy as np
import pcxfilter
folder = sys.argv[1]
os.mkfifo(os.path.join(folder, "fifo.dcx"))
socket.socket(socket.AF_UNIX).bind(os.path.join(folder, "socket.dcx"))
os.mkdir(os.path.join(folder, "folder.dcx"))
for name in ("fifo.dcx", "socket.dcx", "folder.dcx", "/dev/null"):
    path = os.path.join(folder, name)
    for attempt in (lambda: pcxfilter.info(path), lambda: pcxfilter.read(path),
                    lambda: pcxfilter.delete(path, 1),
                    lambda: pcxfilter.write(path, np.zeros((1, 1), np.uint8), append=True),
                    lambda: pcxfilter.write(path, np.zeros((1, 1), np.uint8), insert=1)):
        try:
            attempt()
            print("%s: read" % name)
        except pcxfilter.Error as error:
            print(error)
"""


def test_only_regular_files_are_read(folder):
    # In a process of its own, with a deadline: a FIFO the filter opened would block it.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", NOT_FILES, str(folder)], capture_output=True,
                         text=True, timeout=120, env=env, check=True).stdout.splitlines()
    words = {"fifo.dcx": "is a FIFO, not a regular file",
             "socket.dcx": "is a socket, not a regular file",
             "folder.dcx": "is a directory",
             "/dev/null": "is a character device, not a regular file"}
    expected = ["pcxfilter: %s: %s" % (name if name.startswith("/") else
                                       os.path.join(str(folder), name), said)
                for name, said in words.items() for _ in range(5)]
    assert [line[:len(want)] for line, want in zip(out, expected)] == expected
    assert len(out) == len(expected)


def test_a_file_of_another_format_is_named_as_pcxtool_names_it(folder):
    ppm = folder / "photo.ppm"
    ppm.write_bytes(b"P6\n2 1\n255\n" + bytes(6))
    empty = folder / "empty.pcx"
    empty.write_bytes(b"")
    cases = [(ppm, "the file is a PNM image"), (empty, "the file is empty")]
    for path, words in cases:
        with pytest.raises(pcxfilter.BadFormatError) as caught:
            pcxfilter.read(str(path))
        assert words in str(caught.value)
        tool = subprocess.run([PCXTOOL, "info", str(path)], capture_output=True, text=True)
        assert words in tool.stderr
