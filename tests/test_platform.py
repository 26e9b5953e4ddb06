"""The platform that the handling of interpreter exit stands on (glibc's
thread clean-up, CPython 3.12's end of daemon threads): a build for another
C library or another CPython stops at compile time with a message that says
so."""

import shutil
import subprocess
import sysconfig
from pathlib import Path

import nanobind
import pytest

LAYER = Path(__file__).resolve().parents[1] / "native" / "common"

# What each build undoes, ahead of the exit door's header, of what this
# platform defines; and what the build then says.
PLATFORMS = {
    "this platform": ("", None),
    "another C library": ("#include <features.h>\n#undef __GLIBC__\n",
                          "it builds on Linux with glibc only"),
    "another CPython": ("#include <Python.h>\n#undef PY_VERSION_HEX\n"
                        "#define PY_VERSION_HEX 0x030D00F0\n",
                        "it builds for CPython 3.12 only"),
}


@pytest.mark.parametrize("platform", PLATFORMS)
def test_the_exit_door_builds_on_its_platform_only(platform, tmp_path):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    prelude, refusal = PLATFORMS[platform]
    source = tmp_path / "door.cpp"
    source.write_text(prelude + "#include <vantry/exit_guard.h>\n")
    proc = subprocess.run(
        [compiler, "-std=c++17", "-fsyntax-only", "-I", str(LAYER), "-I", nanobind.include_dir(),
         "-I", sysconfig.get_paths()["include"], str(source)],
        capture_output=True, text=True,
    )
    if refusal is None:
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode != 0 and refusal in proc.stderr, proc.stderr
