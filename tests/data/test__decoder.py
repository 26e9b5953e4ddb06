"""The decoder processes' program: a module of the package that runs by its
path, type-checked like the rest, loading nothing of the library."""

import json
import subprocess
import sys
from pathlib import Path

from halvorn.vantry.data import _decoder

from test_typing_stubs import mypy_env, pyright, pyright_env  # noqa: F401  (fixtures)

PROGRAM = Path(_decoder.__file__)


def test_the_program_type_checks_strictly(mypy_env, pyright_env, tmp_path):  # noqa: F811
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(PROGRAM)],
                            env=mypy_env, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "strict"}))
    result = subprocess.run([sys.executable, "-m", *pyright("-p", str(tmp_path / "pyrightconfig.json"), str(PROGRAM))],
                            env=pyright_env, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


# What a decoder process has loaded once it is ready, run as the host runs
# it: isolated, by path, with the directories of numpy and OpenCV.
LOADED = """
import runpy, sys
sys.argv = [sys.argv[1], *sys.argv[2:]]
namespace = runpy.run_path(sys.argv[0], run_name="not main")
print(" ".join(sorted(sys.modules)))
"""


def test_the_program_loads_only_numpy_opencv_and_the_standard_library():
    import cv2
    import numpy

    paths = [str(Path(m.__file__).parents[1]) for m in (cv2, numpy)]
    result = subprocess.run([sys.executable, "-I", "-c", LOADED, str(PROGRAM), *paths],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    loaded = set(result.stdout.split())
    assert {"cv2", "numpy"} <= loaded
    assert not {m for m in loaded if m.split(".")[0] in {"halvorn", "pydantic", "PIL"}}


# A decoder confined as the decoder processes are, asked to do what a file
# that took it over would try.
TRY = """
import errno, os, runpy, socket, subprocess, sys
program = runpy.run_path(sys.argv[1], run_name="decoder")
refused = program["confine"]()
if refused:
    print("refused", os.strerror(refused))
    raise SystemExit
fd = os.memfd_create("pixels")  # its pixels' file it still makes
os.write(fd, b"pixels")
open(sys.argv[1], "rb").read()  # and reads what its user may read
attempts = {
    "create a file": lambda: open(os.path.join(sys.argv[2], "made"), "w"),
    "write a file": lambda: open(sys.argv[3], "r+b"),
    "truncate a file": lambda: os.open(sys.argv[3], os.O_RDONLY | os.O_TRUNC),
    "make a socket": lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM),
    "make a socket pair": lambda: socket.socketpair(),
    "run a program": lambda: subprocess.run(["/bin/true"]),
    "replace itself": lambda: os.execv("/bin/true", ["true"]),
}
for what, attempt in attempts.items():
    try:
        attempt()
    except PermissionError:
        continue
    print("could", what)
print("done")
"""


def test_a_confined_decoder_cannot_write_files_make_sockets_or_run_programs(tmp_path):
    mine = tmp_path / "mine"
    mine.write_bytes(b"the user's")
    result = subprocess.run([sys.executable, "-I", "-c", TRY, str(PROGRAM), str(tmp_path), str(mine)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    if result.stdout.startswith("refused"):
        import pytest

        pytest.skip(f"the kernel refuses the system-call filter: {result.stdout}")
    assert result.stdout == "done\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mine"]
    assert mine.read_bytes() == b"the user's"
