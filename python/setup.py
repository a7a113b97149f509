"""Builds the native module with the project's CMake build, from the
checkout this folder sits in, for the interpreter that runs the build."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
CHECKOUT = HERE.parent


def version():
    """The project's version, as cmake/version.cmake reads it: the first
    released heading of CHANGELOG.md, marked when entries stand above it."""
    text = (CHECKOUT / "CHANGELOG.md").read_text(encoding="utf-8")
    released = re.search(r"^## \[(\d+\.\d+\.\d+)\] - \d{4}-\d\d-\d\d$", text, re.M)
    unreleased = text.split(released.group(0))[0] if released else text
    changed = re.search(r"^## \[Unreleased\]\s*\n(?:.*\n)*?- ", unreleased, re.M)
    number = released.group(1) if released else "0.0.0"
    return number + ("+unreleased" if changed else "")


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", str(CHECKOUT), "-B", str(build), *generator,
                        "-DCMAKE_BUILD_TYPE=Release", "-DDECOMPRIMA_BUILD_PYTHON=ON",
                        "-DBUILD_TESTING=OFF", "-DDECOMPRIMA_BUILD_BENCH=OFF",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "decomprima_python",
                        "--parallel", os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")],
                       check=True)
        built = build / "python" / "package" / "decomprima" / os.path.basename(
            self.get_ext_filename(ext.name))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(version=version(),
      ext_modules=[Extension("decomprima._decomprima", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
