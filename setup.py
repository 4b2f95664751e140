"""Builds the kelvoimg Python package with the project's own CMake.

pyproject.toml holds the package's description; this file adds the build step:
CMake configures the project with only the library, the band engine and the
extension modules (which have the library's code linked in), builds the
modules, and installs the package's files into a staging folder, from where
the modules go into the wheel with the pure Python parts, the type stubs and py.typed.
The version is the one of project() in CMakeLists.txt.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*kelvoimg\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt: no project(kelvoimg VERSION ...)")
    return found.group(1)


# The extension modules and their CMake targets: the array calls, and the
# picture files with the codecs.
TARGETS = {"kelvoimg._kelvoimg": "kelvoimg_python", "kelvoimg._files": "kelvoimg_python_files"}


class CMakeBuild(build_ext):
    """Builds the extension modules kelvoimg._kelvoimg and kelvoimg._files
    through CMake."""

    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        stage = Path(self.build_temp).resolve() / "stage"
        site = "site"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DKELVOIMG_BUILD_PYTHON=ON",
            "-DKELVOIMG_BUILD_TESTS=OFF", "-DKELVOIMG_BUILD_BENCH=OFF",
            "-DKELVOIMG_BUILD_TOOLS=OFF", "-DKELVOIMG_BUILD_EXAMPLES=OFF",
            "-DKELVOIMG_BUILD_FUZZ=OFF",
            f"-DKELVOIMG_PYTHON_INSTALL_DIR={site}",
        ]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        cores = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
        jobs = str(len(cores) if cores else os.cpu_count() or 2)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", *TARGETS.values(),
                        "--parallel", jobs], check=True)
        if stage.exists():
            shutil.rmtree(stage)
        subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(stage),
                        "--component", "python"], check=True, stdout=subprocess.DEVNULL)

        module = ext.name.split(".")[-1]
        modules = sorted((stage / site / "kelvoimg").glob(module + ".*so"))
        if len(modules) != 1:
            raise RuntimeError(f"{stage}: expected one extension module, found {modules}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(modules[0], target)


# setuptools' own folders, beside CMake's build/ rather than in it.
(ROOT / "build-python").mkdir(exist_ok=True)

setup(
    version=project_version(),
    packages=["kelvoimg"],
    package_dir={"kelvoimg": "python/kelvoimg"},
    package_data={"kelvoimg": ["py.typed", "*.pyi"]},
    ext_modules=[Extension(name, sources=[]) for name in TARGETS],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-python"},
             "egg_info": {"egg_base": "build-python"}},
    zip_safe=False,
)
