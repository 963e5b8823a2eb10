"""pip install --no-build-isolation ./python

Builds the extension, the filter and the kernel with CMake from the repository around this
folder (or takes them from an existing build folder named by PCXFILTER_BUILD_DIR) and installs
them together in the package: the module finds the filter beside the kernel.
"""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        build = os.environ.get("PCXFILTER_BUILD_DIR")
        if not build:
            build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
            subprocess.check_call(["cmake", "-S", REPOSITORY, "-B", build,
                                   "-DCMAKE_BUILD_TYPE=Release", "-DPCX_TESTS=OFF",
                                   "-DPython3_EXECUTABLE=" + sys.executable])
            subprocess.check_call(["cmake", "--build", build, "-j",
                                   os.environ.get("JOBS", "4"), "--target", "pcxfilter_python"])
        package = os.path.dirname(self.get_ext_fullpath(extension.name))
        os.makedirs(package, exist_ok=True)
        module = glob.glob(os.path.join(build, "python", "pcxfilter", "_pcxfilter*.so"))
        if not module:
            raise RuntimeError("no _pcxfilter module in %s" % build)
        shutil.copy2(module[0], self.get_ext_fullpath(extension.name))
        for library in ("libpcxfilter.so", "libimgkernel.so"):
            shutil.copy2(os.path.join(build, "lib", library), os.path.join(package, library))


setup(
    name="pcxfilter",
    version="0.1.0",
    description="PCX and DCX pages as NumPy arrays, a Pillow plugin and batch conversion on Dask",
    packages=["pcxfilter"],
    ext_modules=[Extension("pcxfilter._pcxfilter", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"pillow": ["Pillow"], "batch": ["distributed"]},
)
