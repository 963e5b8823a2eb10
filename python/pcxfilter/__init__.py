"""The PCX/DCX filter for Python: pages as NumPy arrays, and back.

    >>> import pcxfilter
    >>> [p.bits for p in pcxfilter.info("fax.dcx")]
    [1, 1]
    >>> page = pcxfilter.read("fax.dcx", page=2)
    >>> page.pixels.shape, page.palette.shape, page.dpi, page.damaged
    ((2200, 1728), (2, 3), (204, 196), False)
    >>> pcxfilter.write("copy.dcx", page.pixels, palette=page.palette, append=True)

Pages are numbered as Python indexes a list, but from 1: page 1 is the first, -1 the last,
-2 the one before it. read, info, delete and write's replace take any page the file has;
write's insert=N puts the new page before page N, where N may also be one past the last
(appending). 0 and numbers past the pages raise PageRangeError, which is an IndexError as well
as a pcxfilter.Error; a page number that is not an integer (a float, a string, a bool) is a
TypeError. NumPy integers are integers.

File names are str, bytes or os.PathLike objects, as for open(): a str is encoded with the file
system's encoding and surrogateescape (os.fsencode), so names that are not UTF-8 work, and
errors name the file as os.fsdecode gives it.

Everything goes through the filter library (libpcxfilter.so, found beside libimgkernel.so, or
named by PCXFILTER_LIBRARY); the interpreter lock is released while it runs, so threads decode
side by side. Only regular files are read: a FIFO, a device or a socket is refused with an
Error before the filter opens it (the filter reads a file more than once).
"""

import contextlib
import operator
import os
from typing import NamedTuple, Optional, Tuple

import numpy as np

from . import _pcxfilter
from .errors import *  # noqa: F401,F403 - one class per result code
from .errors import BY_NAME, Error, __all__ as _error_names

__all__ = ["info", "read", "write", "delete", "PageInfo", "Page", "MAX_PIXELS",
           "MAX_DPI"] + _error_names


class PageInfo(NamedTuple):
    """One page as the filter describes it."""

    page: int
    pages: int
    width: int
    height: int
    bits: int
    planes: int
    x_dpi: int
    y_dpi: int
    compression: str


class Page:
    """One decoded page.

    pixels: H x W uint8 palette indices (1 to 8 bits) or H x W x 3 uint8 RGB (24 bits);
    palette: N x 3 uint8 (2^bits entries; 0 x 3 for 24 bits); dpi: (x, y); bits: the page's
    depth (32 for a page with a fourth plane, whose colour planes pixels holds); damaged: the
    page's data ran out before its last row, and what it does not give is zero. (A page whose
    lines are shorter than it is wide is refused, as every host refuses it.)
    """

    __slots__ = ("pixels", "palette", "dpi", "damaged", "bits", "page")

    def __init__(self, pixels, palette, dpi, damaged, bits, page):
        self.pixels = pixels
        self.palette = palette
        self.dpi = dpi
        self.damaged = damaged
        self.bits = bits
        self.page = page

    @property
    def width(self):
        return self.pixels.shape[1]

    @property
    def height(self):
        return self.pixels.shape[0]

    def to_pil(self):
        """The page as a Pillow image: "RGB" for 24 bits, else "P" with the page's palette."""
        from PIL import Image
        if self.pixels.ndim == 3:
            image = Image.fromarray(self.pixels, "RGB")
        else:
            image = Image.frombuffer("P", (self.width, self.height), self.pixels.tobytes(),
                                     "raw", "P", 0, 1)
            image.putpalette(self.palette.astype(np.uint8).tobytes())
        image.info["dpi"] = self.dpi
        return image

    def __repr__(self):
        return "Page(page=%d, %dx%d, bits=%d, dpi=%r, damaged=%r)" % (
            self.page, self.width, self.height, self.bits, self.dpi, self.damaged)


def _name(path):
    """A file name as the bytes the filter opens."""
    return os.fsencode(path)


def _whole(value, what):
    """value as an int; floats, strings and bools are refused rather than rounded or counted."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("%s must be an integer, not %r" % (what, value))
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %s %r"
                        % (what, type(value).__name__, value)) from None


def _page(page):
    return _whole(page, "a page number")


def info(path, page: Optional[int] = None):
    """Every page of a PCX or DCX file as the filter describes it, a list of PageInfo; with
    page, that page's PageInfo alone (1 the first, -1 the last)."""
    if page is None:
        return [PageInfo(*entry) for entry in _pcxfilter.describe(_name(path))]
    return PageInfo(*_pcxfilter.describe(_name(path), _page(page))[0])


# Every host's limit: a 24-bit page of this many pixels is an array of 512 MB.
MAX_PIXELS = _pcxfilter.MAX_PIXELS


def read(path, page: int = 1, max_pixels: Optional[int] = MAX_PIXELS) -> Page:
    """Decode one page (1 the first, -1 the last) into a new array; Page.page is its number
    counted from 1.

    A page of more than max_pixels pixels is refused before anything is allocated (None or 0:
    no limit), as a small file can claim a page of 65535 x 65535."""
    pixels, palette, x_dpi, y_dpi, damaged, bits, number = _pcxfilter.read(
        _name(path), _page(page), int(max_pixels or 0))
    return Page(pixels, palette, (x_dpi, y_dpi), damaged, bits, number)


# The resolutions a page header holds, in dots per inch.
MAX_DPI = _pcxfilter.MAX_DPI


def _resolution(dpi):
    if dpi is None:
        return 72, 72
    try:
        x_dpi, y_dpi = dpi
    except (TypeError, ValueError):
        raise TypeError("dpi must be a pair (x, y), not %r" % (dpi,)) from None
    x_dpi, y_dpi = _whole(x_dpi, "dpi"), _whole(y_dpi, "dpi")
    if not (1 <= x_dpi <= MAX_DPI and 1 <= y_dpi <= MAX_DPI):
        raise ValueError("dpi must be 1 to %d, not %r" % (MAX_DPI, (x_dpi, y_dpi)))
    return x_dpi, y_dpi


def _grey_ramp(bits):
    levels = 1 << bits
    ramp = (np.arange(levels, dtype=np.uint32) * 255 // (levels - 1)).astype(np.uint8)
    return np.repeat(ramp[:, None], 3, axis=1)


def _from_pil(image, palette, dpi):
    """Pixels, palette, default depth and dpi of a Pillow image."""
    if dpi is None and "dpi" in image.info:
        dpi = tuple(int(round(float(d))) for d in image.info["dpi"])
    if image.mode == "1":
        pixels = np.asarray(image.convert("L"), dtype=np.uint8) // 255
        return pixels, np.array([[0, 0, 0], [255, 255, 255]], np.uint8), 1, dpi
    if image.mode == "P" and "transparency" not in image.info:
        pixels = np.asarray(image, dtype=np.uint8)
        colours = np.frombuffer(bytes(image.getpalette() or b""), np.uint8).reshape(-1, 3)
        used = int(pixels.max()) + 1 if pixels.size else 1
        colours = colours[:max(used, 1)]
        return pixels, colours, None, dpi
    if image.mode == "L":
        return np.asarray(image, dtype=np.uint8), _grey_ramp(8), 8, dpi
    return np.asarray(image.convert("RGB"), dtype=np.uint8), palette, 24, dpi


def _depth_for(colours):
    count = len(colours)
    return 1 if count <= 2 else 4 if count <= 16 else 8


def write(path, pixels_or_image, bits: Optional[int] = None, palette=None,
          dpi: Optional[Tuple[int, int]] = None, append: bool = False,
          insert: Optional[int] = None, replace: Optional[int] = None) -> None:
    """Write one page.

    pixels_or_image: an H x W array of palette indices, an H x W x 3 RGB array, or a Pillow
    image. bits: 1, 4, 8 or 24; by default 24 for RGB, else the smallest depth the palette
    fits (8 without a palette). palette: N x 3 colours for indices; without one, indices are
    levels of the grey ramp of the depth (0 and 1 for black and white at 1 bit). RGB saved
    below 24 bits is reduced to the depth's colours as pcxtool encode would. dpi: (x, y),
    integers from 1 to MAX_DPI, 72 by default (outside them a ValueError). A page wider or
    higher than PCX holds is a PageLimitError, a ValueError too, naming the limit.

    Without append, insert or replace the file is written anew (a DCX file of one page when
    it is named .dcx). append=True adds the page at the end (making the file a DCX file);
    insert=N puts it before page N (N = pages + 1 appends, -1 puts it before the last page;
    insert=1 makes a file not there yet);
    replace=N puts it in place of page N (-1 the last).
    """
    name = _name(path)
    if sum([bool(append), insert is not None, replace is not None]) > 1:
        raise ValueError("append, insert and replace exclude each other")
    pixels, bits, palette, dpi = _page_to_write(os.fsdecode(name), pixels_or_image, bits,
                                                palette, dpi)
    x_dpi, y_dpi = _resolution(dpi)
    editing = bool(append) or insert is not None or replace is not None
    with _editing(name, copy=editing) as edit:

        def save(save_flags=0, page_flags=0, number=0):
            _pcxfilter.save(edit.path, pixels, bits, palette, x_dpi, y_dpi, save_flags,
                            page_flags, number, name)

        if append:
            save(save_flags=_pcxfilter.SAVE_APPEND)
        elif insert is not None:
            save(page_flags=_pcxfilter.PAGE_INSERT,
                 number=_pcxfilter.page_number(name, _page(insert), True))
        elif replace is not None:
            number = _pcxfilter.page_number(name, _page(replace), False)
            if number == 1 and _pcxfilter.page_count(name) == 1 and _is_dcx(name):
                # The filter rewrites a one-page file as a plain PCX page; to keep the DCX the
                # new page goes in front and the old one is removed.
                save(page_flags=_pcxfilter.PAGE_INSERT, number=1)
                _pcxfilter.delete_page(edit.path, 2, name)
            else:
                save(page_flags=_pcxfilter.PAGE_REPLACE, number=number)
        else:
            # SAVE_APPEND gives even the first page of an empty file a page table.
            dcx = name.lower().endswith(b".dcx")
            save(save_flags=_pcxfilter.SAVE_APPEND if dcx else 0)


def _page_to_write(path, pixels_or_image, bits, palette, dpi):
    """(pixels, bits, palette, dpi) as the filter takes them, from write's arguments, or the
    error that says what is wrong with them."""
    default_bits = None
    if hasattr(pixels_or_image, "mode") and hasattr(pixels_or_image, "getpalette"):
        pixels, palette_from, default_bits, dpi = _from_pil(pixels_or_image, palette, dpi)
        palette = palette if palette is not None else palette_from
    else:
        pixels = np.asarray(pixels_or_image)
    if pixels.dtype != np.uint8:
        if pixels.size and (pixels.min() < 0 or pixels.max() > 255):
            raise ValueError("pixel values must lie in 0..255")
        pixels = pixels.astype(np.uint8)
    pixels = np.ascontiguousarray(pixels)
    rgb = pixels.ndim == 3
    if not (pixels.ndim == 2 or (rgb and pixels.shape[2] == 3)):
        raise ValueError("pixels must be H x W indices or H x W x 3 RGB, not %r"
                         % (pixels.shape,))
    if palette is not None:
        palette = np.ascontiguousarray(np.asarray(palette, dtype=np.uint8).reshape(-1, 3))
        if len(palette) > 256:
            raise ValueError("a palette holds at most 256 colours")
    if bits is None:
        bits = 24 if rgb else default_bits if default_bits and default_bits != 24 else \
            _depth_for(palette) if palette is not None else 8
    if bits not in (1, 4, 8, 24):
        raise BY_NAME["ERR_BAD_BITS"]("pcxfilter: %s: bit depth %r not supported (1, 4, 8 or 24)"
                                     % (path, bits), file=path)
    if not rgb:
        if palette is None:
            palette = _grey_ramp(8 if bits == 24 else bits)
        top = int(pixels.max()) if pixels.size else 0
        if bits != 24 and top >= 1 << bits:
            raise ValueError("index %d does not fit %d bits" % (top, bits))
        if top >= len(palette):
            raise ValueError("index %d is past the palette's %d colours" % (top, len(palette)))
        if bits != 24 and len(palette) > 1 << bits:
            raise ValueError("%d colours do not fit %d bits" % (len(palette), bits))
    if palette is None:
        palette = np.zeros((0, 3), np.uint8)
    return pixels, bits, palette, dpi


@contextlib.contextmanager
def _editing(path, copy):
    """An edit of path as pcxtool makes one: the file's edit lock is held throughout, the
    block writes into edit.path (with copy, a copy of the file where there is one; else a new
    file), and that replaces the file once the block completes. The original, read in the
    block, stays as it was until then."""
    edit = _pcxfilter.Edit(path, copy)
    try:
        yield edit
        edit.commit()
    finally:
        edit.close()


def _is_dcx(path):
    with open(path, "rb") as file:
        return file.read(4) == _pcxfilter.DCX_SIGNATURE


def delete(path, page) -> None:
    """Remove one page (1 the first, -1 or "last" the last) of a DCX file of two or more
    pages."""
    name = _name(path)
    number = -1 if page == "last" else _page(page)
    with _editing(name, copy=True) as edit:
        # No file to copy: the filter says so of the name itself.
        _pcxfilter.delete_page(edit.path if edit.copied else name, number, name)
