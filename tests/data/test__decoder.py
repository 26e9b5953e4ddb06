"""The decoder processes' program: a module of the package that runs by its
path, type-checked like the rest, loading nothing of the library."""

import json
import os
import select
import signal
import subprocess
import sys
from pathlib import Path

import pytest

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
# that took it over would try, to its user's files (each attempt on a file
# of its own) and to its host (the process that started it, which hands it
# the address of a buffer of its own and one of its descriptors).
# Unconfined, each attempt must succeed (but the one that would replace
# the program), so that each shows a denial rather than a broken attempt.
TRY = """
import ctypes, os, runpy, signal, socket, subprocess, sys, threading
program = runpy.run_path(sys.argv[1], run_name="decoder")
confined, work = sys.argv[2] == "confined", sys.argv[3]
host, address, host_fd = os.getppid(), int(sys.argv[4]), int(sys.argv[5])
host_pidfd = os.pidfd_open(host)
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
numbers = {"x86_64": {"clone": 56, "tgkill": 234, "process_vm_writev": 311},
           "aarch64": {"clone": 220, "tgkill": 131, "process_vm_writev": 271}}[os.uname().machine]
numbers.update(io_uring_setup=425, pidfd_getfd=438)
if confined:
    refused = program["confine"]()
    if refused:
        print("refused", os.strerror(refused))
        raise SystemExit


def call(name, *args):
    got = libc.syscall(ctypes.c_long(numbers[name]), *map(ctypes.c_long, args))
    if got < 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    return got


def write_host_memory():
    here = ctypes.create_string_buffer(b"taken")
    local = (ctypes.c_size_t * 2)(ctypes.addressof(here), 5)
    remote = (ctypes.c_size_t * 2)(address, 5)
    call("process_vm_writev", host, ctypes.addressof(local), 1, ctypes.addressof(remote), 1, 0)


def fork():
    if os.fork() == 0:
        os._exit(0)
    os.wait()


def clone_process():
    if call("clone", signal.SIGCHLD, 0, 0, 0, 0) == 0:
        os._exit(0)
    os.wait()


def set_up_io_uring():
    params = ctypes.create_string_buffer(120)
    os.close(call("io_uring_setup", 4, ctypes.addressof(params)))


fd = os.memfd_create("pixels", os.MFD_ALLOW_SEALING)  # its pixels' file it still makes
os.ftruncate(fd, 6)
os.write(fd, b"pixels")
open(sys.argv[1], "rb").read()  # and reads what its user may read
thread = threading.Thread(target=print, args=("started a thread",))
thread.start()
thread.join()
os.kill(os.getpid(), 0)  # and signals itself
file = lambda name: os.path.join(work, name)
attempts = {
    "create a file": lambda: open(file("made"), "w").close(),
    "write a file": lambda: open(file("written"), "r+b").close(),
    "truncate a file on opening it": lambda: os.close(os.open(file("opened"), os.O_RDONLY | os.O_TRUNC)),
    "truncate a file": lambda: os.truncate(file("truncated"), 0),
    "rename a file": lambda: os.rename(file("renamed"), file("renamed.new")),
    "link a file": lambda: os.link(file("linked"), file("linked.new")),
    "symlink to a file": lambda: os.symlink(file("linked"), file("symlink.new")),
    "change a file's mode": lambda: os.chmod(file("chmodded"), 0o600),
    "make a directory": lambda: os.mkdir(file("directory.new")),
    "remove a file": lambda: os.unlink(file("removed")),
    "make a socket": lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM).close(),
    "make a socket pair": lambda: [s.close() for s in socket.socketpair()],
    "run a program": lambda: subprocess.run(["/bin/true"], check=True),
    "replace itself": lambda: os.execv("/bin/true", ["true"]),
    "fork": fork,
    "clone a process": clone_process,
    "signal its host": lambda: os.kill(host, 0),
    "signal its process group": lambda: os.kill(0, 0),
    "signal every process": lambda: os.kill(-1, 0),
    "signal its host's thread": lambda: call("tgkill", host, host, 0),
    "write its host's memory": write_host_memory,
    "open its host's memory": lambda: open(f"/proc/{host}/mem", "rb").close(),
    "take its host's descriptor": lambda: os.close(call("pidfd_getfd", host_pidfd, host_fd, 0)),
    "open its host's pid": lambda: os.close(os.pidfd_open(host)),
    "set up io_uring": set_up_io_uring,
}
for what, attempt in attempts.items():
    if what == "replace itself" and not confined:
        continue
    try:
        attempt()
    except PermissionError:
        print("denied", what)
    except OSError as e:
        print("failed", what, e)
    else:
        print("could", what)
print("done")
"""

# The host of that decoder: its buffer and descriptor, and what is in its
# buffer once the decoder ended.
HOST = """
import ctypes, os, subprocess, sys
buffer = ctypes.create_string_buffer(b"mine!")
r, w = os.pipe()
tried = subprocess.run([sys.executable, "-I", "-c", *sys.argv[1:], str(ctypes.addressof(buffer)), str(r)],
                       capture_output=True, text=True)
print(tried.stdout, end="")
print(tried.stderr, end="", file=sys.stderr)
print("buffer", buffer.value.decode())
"""

ATTEMPTS = ["create a file", "write a file", "truncate a file on opening it", "truncate a file", "rename a file",
            "link a file", "symlink to a file", "change a file's mode", "make a directory", "remove a file",
            "make a socket", "make a socket pair", "run a program", "replace itself", "fork", "clone a process",
            "signal its host", "signal its process group", "signal every process", "signal its host's thread",
            "write its host's memory", "open its host's memory", "take its host's descriptor",
            "open its host's pid", "set up io_uring"]
USERS_FILES = ["written", "opened", "truncated", "renamed", "linked", "chmodded", "removed"]


def try_as_decoder(tmp_path, mode):
    """What a decoder said it could do, confined or not, to files in
    `tmp_path`, and the files it left."""
    work = tmp_path / mode
    work.mkdir()
    for name in USERS_FILES:
        (work / name).write_bytes(b"the user's")
        (work / name).chmod(0o644)
    result = subprocess.run([sys.executable, "-I", "-c", HOST, TRY, str(PROGRAM), mode, str(work)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    files = {p.name: "symlink" if p.is_symlink() else "directory" if p.is_dir()
             else (p.read_bytes(), p.stat().st_mode & 0o777) for p in work.iterdir()}
    return result.stdout.splitlines(), files


def test_a_confined_decoder_cannot_change_files_make_sockets_or_processes_or_reach_its_host(tmp_path):
    said, files = try_as_decoder(tmp_path, "confined")
    if said[0].startswith("refused"):
        pytest.skip(f"the kernel refuses the system-call filter: {said[0]}")
    assert said == ["started a thread", *[f"denied {what}" for what in ATTEMPTS], "done", "buffer mine!"]
    assert files == {name: (b"the user's", 0o644) for name in USERS_FILES}


def kernel_setting(name):
    try:
        return int(Path("/proc/sys/kernel", name).read_text())
    except OSError:
        return 0


def test_each_attempt_succeeds_in_a_decoder_not_confined(tmp_path):
    said, files = try_as_decoder(tmp_path, "free")
    # Where the kernel itself forbids tracing a parent, or io_uring, those
    # attempts do not show a denial of the decoder's: they may fail here.
    kernel_denies = set()
    if kernel_setting("yama/ptrace_scope"):
        kernel_denies |= {"write its host's memory", "open its host's memory", "take its host's descriptor"}
    if kernel_setting("io_uring_disabled"):
        kernel_denies.add("set up io_uring")
    expected = [f"could {what}" for what in ATTEMPTS if what != "replace itself"]
    said = [f"could {line.split(' ', 1)[1]}" if line.startswith("denied ") and line[7:] in kernel_denies else line
            for line in said]
    assert said == ["started a thread", *expected, "done", "buffer taken"]
    umask = os.umask(0)
    os.umask(umask)
    kept = (b"the user's", 0o644)
    assert files == {"written": kept, "opened": (b"", 0o644), "truncated": (b"", 0o644), "renamed.new": kept,
                     "linked": kept, "linked.new": kept, "symlink.new": "symlink", "chmodded": (b"the user's", 0o600),
                     "made": (b"", 0o666 & ~umask), "directory.new": "directory"}


# A decoder whose host goes: the decoder program, confined or not, started
# by its host's main thread or by a thread of the host that waits until it
# is ready (as the host's decoder pool does), then ends; it echoes what it
# reads and never ends by itself.
ECHO = """
import runpy, sys, time
program = runpy.run_path(sys.argv[1], run_name="decoder")
if sys.argv[2] == "confined":
    program["confine"]()
print("ready", flush=True)
while True:
    line = sys.stdin.readline()
    if not line:
        time.sleep(3600)
    print(line, end="", flush=True)
"""
ECHO_HOST = """
import os, subprocess, sys, threading
children = []


def start():
    children.append(subprocess.Popen([sys.executable, "-I", "-c", *sys.argv[1:]],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    assert children[0].stdout.readline() == "ready\\n"


if sys.argv[-1] == "thread":
    thread = threading.Thread(target=start)
    thread.start()
    thread.join()
    while os.path.exists(f"/proc/self/task/{thread.native_id}"):
        os.sched_yield()  # until the kernel has ended the thread
else:
    start()
child = children[0]
child.stdin.write("alive\\n")
child.stdin.flush()
print(child.pid, child.stdout.readline().strip() or "ended", flush=True)
threading.Event().wait()
"""


@pytest.mark.parametrize(("mode", "started_by", "ends_with_host"), [
    ("confined", "main", True),
    ("confined", "thread", False),
    ("free", "main", False),
])
def test_a_confined_decoder_ends_with_its_host_but_not_with_the_thread_that_started_it(mode, started_by, ends_with_host):
    host = subprocess.Popen([sys.executable, "-I", "-c", ECHO_HOST, ECHO, str(PROGRAM), mode, started_by],
                            stdout=subprocess.PIPE, text=True)
    pid, said = host.stdout.readline().split()
    # The decoder answered once its starting thread had ended.
    assert said == "alive"
    decoder = os.pidfd_open(int(pid))
    try:
        host.kill()
        host.wait()
        # The host is gone (its children taken by another process). A decoder
        # that ends with it does so by the kernel's signal; waited for with a
        # bound that only keeps a failing run from hanging.
        ended = bool(select.select([decoder], [], [], 60 if ends_with_host else 0)[0])
        assert ended == ends_with_host
    finally:
        try:
            signal.pidfd_send_signal(decoder, signal.SIGKILL)
        except ProcessLookupError:
            pass  # ended, and collected
        os.close(decoder)


# A decoder on a kernel without the file-system ruleset (its calls made to
# fail as such a kernel fails them): it says so, and its filter still stands.
WITHOUT_RULESET = """
import ctypes, errno, os, runpy, sys
program = runpy.run_path(sys.argv[1], run_name="decoder")
libc = ctypes.CDLL(None, use_errno=True)
ret = program["BPF_RET"]
missing = program["SECCOMP_RET_ERRNO"] | errno.ENOSYS
code = [(program["BPF_LD_W_ABS"], 0, 0, 0), (program["BPF_JEQ"], 0, 1, 444), (ret, 0, 0, missing),
        (program["BPF_JEQ"], 0, 1, 446), (ret, 0, 0, missing), (ret, 0, 0, program["SECCOMP_RET_ALLOW"])]
filter = (program["SockFilter"] * len(code))(*[program["SockFilter"](*i) for i in code])
fprog = program["SockFprog"](len(code), filter)
assert libc.prctl(program["PR_SET_NO_NEW_PRIVS"], 1, 0, 0, 0) == 0
if libc.prctl(program["PR_SET_SECCOMP"], program["SECCOMP_MODE_FILTER"], ctypes.byref(fprog), 0, 0):
    print("refused")
    raise SystemExit
print(errno.errorcode.get(program["confine"](), "none"))
try:
    os.truncate(sys.argv[2], 0)
    print("could truncate")
except PermissionError:
    print("denied truncate")
"""


def test_a_decoder_says_that_the_kernel_has_no_file_system_ruleset_and_keeps_its_filter(tmp_path):
    mine = tmp_path / "mine"
    mine.write_bytes(b"the user's")
    result = subprocess.run([sys.executable, "-I", "-c", WITHOUT_RULESET, str(PROGRAM), str(mine)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    if result.stdout == "refused\n":
        pytest.skip("the kernel refuses system-call filters")
    assert result.stdout.split() == ["ENOSYS", "denied", "truncate"]
    assert mine.read_bytes() == b"the user's"
