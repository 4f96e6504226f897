"""pip install hosts/python --no-build-isolation (setuptools, pybind11-dev,
numpy and CMake from Debian): builds the extension with the project's CMake
build and bundles the module and the stand-in host's library beside it (run
path $ORIGIN), so the package needs nothing else installed."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parents[2]


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        build = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DPSD_TESTS=OFF", "-DPSD_BENCH=OFF", "-DPSD_TOOLS=OFF", "-DPSD_GDK_PIXBUF=OFF",
                        "-DPSD_PYTHON=ON", "-DPSD_PYTHON_BUNDLE=ON", f"-DPSD_PYTHON_EXECUTABLE={sys.executable}"],
                       check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_psdfilter", "-j",
                        str(min(6, os.cpu_count() or 1))], check=True)
        target = Path(self.get_ext_fullpath(extension.name)).resolve().parent
        target.mkdir(parents=True, exist_ok=True)
        package = build / "hosts" / "python" / "psdfilter"
        for built in package.glob("_psdfilter*.so"):
            shutil.copy2(built, target / built.name)
        for library in ("libpsdfilter.so", "libhostkit.so.0"):
            shutil.copy2(build / library, target / library)


setup(ext_modules=[Extension("psdfilter._psdfilter", sources=[])], cmdclass={"build_ext": CMakeBuild})
