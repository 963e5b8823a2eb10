"""The package installed by pip (a virtual environment and a --target folder) and by CMake's
install rules imports and uses the filter installed with it."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from conftest import BUILD_DIR, SOURCE_DIR

import pcxfilter

CHECK = r"""
import os, sys
import pcxfilter, pcxfilter.pillow, pcxfilter.batch
from PIL import Image
assert pcxfilter.__file__.startswith(sys.argv[2]), pcxfilter.__file__
assert pcxfilter._pcxfilter.filter_path.startswith(sys.argv[2]), pcxfilter._pcxfilter.filter_path
page = pcxfilter.read(sys.argv[1])
with Image.open(sys.argv[1]) as image:
    assert image.format == "PCX" and image.size == (page.width, page.height)
print(page.pixels.sum())
"""


@pytest.fixture
def page(tmp_path):
    path = str(tmp_path / "page.pcx")
    pixels = np.arange(12 * 7, dtype=np.uint8).reshape(7, 12)
    pcxfilter.write(path, pixels)
    return path, str(int(pixels.sum()))


def check(python, page, where, env=None):
    out = subprocess.run([python, "-c", CHECK, page[0], where], capture_output=True, text=True,
                         env=env, cwd="/")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == page[1]


def pip_install(tmp_path, python, *options):
    # A copy of the package folder, so pip's build leaves nothing in the source tree.
    source = tmp_path / "source"
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    env = dict(os.environ, PCXFILTER_BUILD_DIR=BUILD_DIR)
    env.pop("PYTHONPATH", None)
    result = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation",
                             "--no-index", "--quiet", *options, str(source)],
                            capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr


def clean_env(**extra):
    env = dict(os.environ, **extra)
    if "PYTHONPATH" not in extra:
        env.pop("PYTHONPATH", None)
    return env


def test_pip_installs_into_a_virtual_environment(tmp_path, page):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    python = str(venv / "bin" / "python")
    pip_install(tmp_path, python)
    check(python, page, str(venv), clean_env())


def test_pip_installs_into_a_target_folder(tmp_path, page):
    target = tmp_path / "target"
    # --target sees none of the interpreter's packages: NumPy is Debian's, not installed again.
    pip_install(tmp_path, sys.executable, "--no-deps", "--target", str(target))
    check(sys.executable, page, str(target), clean_env(PYTHONPATH=str(target)))


def test_cmake_install_puts_the_package_on_the_prefixs_python_path(tmp_path, page):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    packages = [os.path.dirname(os.path.dirname(path)) for path in
                map(str, prefix.glob("**/pcxfilter/__init__.py"))]
    assert len(packages) == 1 and packages[0].endswith(
        "lib/python%d.%d/dist-packages" % sys.version_info[:2])
    if not list((prefix / "lib").glob("**/libimgkernel.so")):
        pytest.skip("the filter and the kernel have no install rules in this build")
    check(sys.executable, page, str(prefix), clean_env(PYTHONPATH=packages[0]))
