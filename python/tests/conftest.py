"""Shared helpers: where the build is, pcxtool's decode of a page, sources drawn by our own code."""
import os
import subprocess
import sys

import numpy as np
import pytest

SOURCE_DIR = os.environ.get("PCX_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
BUILD_DIR = os.environ.get("PCX_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
PCXTOOL = os.environ.get("PCXTOOL", os.path.join(BUILD_DIR, "bin", "pcxtool"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "interop"))

import images  # noqa: E402  the interop tests' drawings and PNM reader


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, check=True, **kwargs)


def pcxtool_pages(path):
    """Every page as pcxtool decodes it, damaged ones too (as read gives them): a list of
    H x W x 3 arrays."""
    out = run([PCXTOOL, "decode", path, "--page", "all", "--salvage", "-o", "-"]).stdout
    return [np.frombuffer(rgb, np.uint8).reshape(h, w, 3) for w, h, rgb in images.read_pnm(out)]


def as_rgb(page):
    """A Page's pixels through its palette."""
    if page.pixels.ndim == 3:
        return page.pixels
    return page.palette[page.pixels]


def drawing(name, width, height):
    """One of the interop drawings as an H x W x 3 array."""
    w, h, rgb = getattr(images, name)(width, height)
    return np.frombuffer(rgb, np.uint8).reshape(h, w, 3).copy()


@pytest.fixture
def folder(tmp_path):
    return tmp_path
