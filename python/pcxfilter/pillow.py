"""Pillow plugin: PCX and DCX opened and saved through the filter.

    import pcxfilter.pillow
    from PIL import Image

    with Image.open("fax.dcx") as im:     # every page, im.seek(n) / ImageSequence
        im.seek(1)
        im.convert("RGB").save("page2.png")
    first.save("out.dcx", save_all=True, append_images=[second, third])

Pages of 1 to 8 bits open as "P" images with the page's own palette, 24-bit (and 32-bit)
pages as "RGB"; info["dpi"] holds the page's resolution. Saving keeps "1", "L" and "P"
images at their depth (1 bit for two colours, 4 for sixteen) and "RGB" at 24 bits.
"""

import os
import shutil
import tempfile

from PIL import Image, ImageFile, ImagePalette, ImageSequence

import pcxfilter

DCX_MAGIC = pcxfilter._pcxfilter.DCX_SIGNATURE


def _accept_pcx(prefix):
    return len(prefix) >= 2 and prefix[0] == 10 and prefix[1] in (0, 2, 3, 4, 5)


def _accept_dcx(prefix):
    return prefix[:4] == DCX_MAGIC


class _FilterImageFile(ImageFile.ImageFile):
    """A PCX or DCX file whose pages the filter describes and decodes."""

    def _open(self):
        path = getattr(self, "filename", None) or getattr(self.fp, "name", None)
        self._scratch = None
        if not isinstance(path, (str, bytes, os.PathLike)) or not os.path.isfile(path):
            # A stream without a file behind it: the filter reads files by name.
            self.fp.seek(0)
            handle, path = tempfile.mkstemp(suffix=".dcx")
            with os.fdopen(handle, "wb") as out:
                shutil.copyfileobj(self.fp, out)
            self._scratch = path
        self._path = os.fsdecode(path)
        try:
            self._pages = pcxfilter.info(self._path)
        except pcxfilter.Error as error:
            raise SyntaxError(str(error)) from error
        self._frame = -1
        self._decoded = -1
        self.n_frames = len(self._pages)
        self.is_animated = self.n_frames > 1
        self.seek(0)

    def _set_mode(self, mode):
        # Pillow 10 made mode a read-only property over _mode.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        page = self._pages[frame]
        self._frame = frame
        self._size = (page.width, page.height)
        self._set_mode("RGB" if page.bits >= 24 else "P")
        self.info["dpi"] = (page.x_dpi, page.y_dpi)
        self.tile = []
        self.im = None
        self.palette = None

    def tell(self):
        return self._frame

    def load(self):
        if self._decoded != self._frame or self.im is None:
            try:
                page = pcxfilter.read(self._path, self._frame + 1)
            except pcxfilter.Error as error:
                raise OSError(str(error)) from error
            if page.pixels.ndim == 3:
                self.im = Image.fromarray(page.pixels, "RGB").im
            else:
                self.im = Image.frombuffer("P", self.size, page.pixels.tobytes(), "raw", "P", 0,
                                           1).im
                self.palette = ImagePalette.raw("RGB", page.palette.tobytes())
            self.info["damaged"] = page.damaged
            self._decoded = self._frame
        return Image.Image.load(self)

    def close(self):
        super().close()
        self._drop_scratch()

    def _drop_scratch(self):
        if getattr(self, "_scratch", None):
            try:
                os.unlink(self._scratch)
            except OSError:
                pass
            self._scratch = None

    def __del__(self):
        self._drop_scratch()


class PcxFilterImageFile(_FilterImageFile):
    format = "PCX"
    format_description = "PCX page (pcxfilter)"


class DcxFilterImageFile(_FilterImageFile):
    format = "DCX"
    format_description = "DCX multi-page fax file (pcxfilter)"


def _dpi(im):
    dpi = im.encoderinfo.get("dpi") or im.info.get("dpi")
    return None if dpi is None else (int(round(float(dpi[0]))), int(round(float(dpi[1]))))


def _write_pages(frames, fp, suffix, dpi):
    """Write frames through the filter into a scratch file, then copy it into fp."""
    handle, scratch = tempfile.mkstemp(suffix=suffix)
    os.close(handle)
    try:
        for number, frame in enumerate(frames):
            frame.load()
            frame_dpi = dpi or (tuple(int(round(float(d))) for d in frame.info["dpi"])
                                if "dpi" in frame.info else None)
            if number == 0:
                pcxfilter.write(scratch, frame, dpi=frame_dpi)
            else:
                pcxfilter.write(scratch, frame, dpi=frame_dpi, append=True)
        with open(scratch, "rb") as written:
            shutil.copyfileobj(written, fp)
    finally:
        os.unlink(scratch)


def _prepared(frame):
    # Modes the filter has no depth for become RGB (alpha dropped) or grey.
    if frame.mode in ("1", "L", "P", "RGB"):
        return frame
    if frame.mode in ("LA", "I", "I;16", "F"):
        return frame.convert("L")
    return frame.convert("RGB")


def _save_pcx(im, fp, filename):
    _write_pages([_prepared(im)], fp, ".pcx", _dpi(im))


def _save_dcx(im, fp, filename):
    _write_pages([_prepared(im)], fp, ".dcx", _dpi(im))


def _save_all_dcx(im, fp, filename):
    frames = []
    for source in [im] + list(im.encoderinfo.get("append_images", [])):
        for frame in ImageSequence.Iterator(source):
            frames.append(_prepared(frame.copy()))
    _write_pages(frames, fp, ".dcx", _dpi(im))


def register():
    """Put the filter in front of Pillow's own PCX and DCX plugins (done on import)."""
    Image.init()  # Pillow's plugins first, or its lazy loading would register them over ours
    Image.register_open(PcxFilterImageFile.format, PcxFilterImageFile, _accept_pcx)
    Image.register_open(DcxFilterImageFile.format, DcxFilterImageFile, _accept_dcx)
    Image.register_save(PcxFilterImageFile.format, _save_pcx)
    Image.register_save(DcxFilterImageFile.format, _save_dcx)
    Image.register_save_all(DcxFilterImageFile.format, _save_all_dcx)
    Image.register_extension(PcxFilterImageFile.format, ".pcx")
    Image.register_extension(DcxFilterImageFile.format, ".dcx")


register()
