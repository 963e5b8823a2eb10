"""The Pillow plugin: open and seek through the filter, save and save_all to DCX."""
import io
import os
import subprocess
import sys

import numpy as np
from conftest import drawing, pcxtool_pages
from PIL import Image, ImageSequence

import pcxfilter
import pcxfilter.pillow


def frames():
    card = Image.fromarray(drawing("card", 37, 21), "RGB")
    text = Image.fromarray(drawing("text_page", 61, 30), "RGB")
    return [text.convert("1"), card.convert("L"),
            Image.fromarray(drawing("few_colours", 13, 7), "RGB").quantize(16), card]


def test_save_all_then_open_and_seek_round_trips(tmp_path):
    path = str(tmp_path / "pages.dcx")
    first, *rest = frames()
    first.save(path, save_all=True, append_images=rest, dpi=(204, 196))
    assert [p.bits for p in pcxfilter.info(path)] == [1, 8, 4, 24]
    with Image.open(path) as image:
        assert isinstance(image, pcxfilter.pillow.DcxFilterImageFile)
        assert (image.format, image.n_frames, image.is_animated) == ("DCX", 4, True)
        seen = [frame.copy() for frame in ImageSequence.Iterator(image)]
        image.seek(1)
        assert image.tell() == 1 and image.info["dpi"] == (204, 196)
    for got, want in zip(seen, frames()):
        assert got.size == want.size
        assert got.mode == ("RGB" if want.mode == "RGB" else "P")
        np.testing.assert_array_equal(np.asarray(got.convert("RGB")),
                                      np.asarray(want.convert("RGB")))
    # The pages are the ones pcxtool decodes.
    for got, want in zip(seen, pcxtool_pages(path)):
        np.testing.assert_array_equal(np.asarray(got.convert("RGB")), want)


def test_single_pages_and_streams(tmp_path):
    card = frames()[3]
    pcx = str(tmp_path / "card.pcx")
    card.save(pcx)
    with open(pcx, "rb") as file:
        data = file.read()
    assert data[0] == 10
    with Image.open(io.BytesIO(data)) as image:
        assert image.format == "PCX"
        np.testing.assert_array_equal(np.asarray(image), np.asarray(card))
    dcx = io.BytesIO()
    card.save(dcx, format="DCX")
    assert dcx.getvalue()[:4] == b"\xb1\x68\xde\x3a"
    with Image.open(io.BytesIO(dcx.getvalue())) as image:
        np.testing.assert_array_equal(np.asarray(image), np.asarray(card))


STOCK_READER = r"""
import sys
from PIL import Image, ImageSequence
with Image.open(sys.argv[1]) as image:
    assert type(image).__module__ == "PIL.DcxImagePlugin", type(image)
    for frame in ImageSequence.Iterator(image):
        sys.stdout.buffer.write(frame.convert("RGB").tobytes())
"""


def test_stock_pillow_reads_the_plugins_one_bit_and_24_bit_dcx_pages(tmp_path):
    path = str(tmp_path / "fax.dcx")
    text, _, _, card = frames()
    text.save(path, save_all=True, append_images=[card])
    out = subprocess.run([sys.executable, "-c", STOCK_READER, path], capture_output=True,
                         check=True).stdout
    want = np.asarray(text.convert("RGB")).tobytes() + np.asarray(card).tobytes()
    assert out == want


def test_names_that_are_not_utf8_open_and_save(tmp_path):
    name = os.fsencode(tmp_path) + b"/\xff\xe9.dcx"
    first, *rest = frames()
    first.save(os.fsdecode(name), format="DCX", save_all=True, append_images=rest)
    with Image.open(name) as image:
        assert image.n_frames == 4
        image.seek(3)
        np.testing.assert_array_equal(np.asarray(image.convert("RGB")), np.asarray(rest[-1]))
