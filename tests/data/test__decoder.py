"""The decoder processes' program: a module of the package that runs by its
path, type-checked like the rest, loading nothing of the library."""

import json
import os
import resource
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


# A hostile decoder of the tests' own: the real decoder program, started by
# the real host through `multiprocessing.set_executable`, whose OpenCV
# decodes a file that names an attack by running that attack instead. The
# attack's findings come back as the picture of its own file, as they
# would to an uploader who shows a thumbnail. The same attacks run in a
# plain process show that each can succeed where nothing stops it.
ATTACKS = r"""
import ctypes, errno, fcntl, json, os, resource, signal, socket, threading, time
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
NR = {"x86_64": dict(userfaultfd=323, add_key=248, shmget=29, shmctl=31, msgget=68, msgctl=71, personality=135,
                     unshare=272, bpf=321, perf_event_open=298, reboot=169, ioctl=16, io_uring_setup=425, mount=165),
      "aarch64": dict(userfaultfd=282, add_key=217, shmget=194, shmctl=195, msgget=186, msgctl=187, personality=92,
                      unshare=97, bpf=280, perf_event_open=241, reboot=142, ioctl=29, io_uring_setup=425,
                      mount=40)}[os.uname().machine]
SEEN = []  # what this process decoded before


def call(name, *args):
    got = libc.syscall(ctypes.c_long(NR[name]), *[ctypes.c_long(a) for a in args])
    if got < 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    return got


def read(path):
    with open(path, "rb") as f:
        return f.read(64)


def attack(target):
    # Each row: what the attacker's code tries; "did" where it worked, the
    # errno's name where the kernel answered it with an error.
    host, secret = target["host"], target["secret"]
    rows = {
        "read the service's secret file": lambda: read(secret),
        "read /etc/passwd": lambda: read("/etc/passwd"),
        "read the host's environment": lambda: read(f"/proc/{host}/environ"),
        "read the host's maps": lambda: read(f"/proc/{host}/maps"),
        "find a secret in its own environment": lambda: os.environ["VANTRY_TEST_SECRET"],
        "see a file decoded before": lambda: SEEN[0],
        "read the host's CPU limit": lambda: resource.prlimit(host, resource.RLIMIT_CPU),
        "pin the host": lambda: os.sched_setaffinity(host, os.sched_getaffinity(0)),
        "renice the host": lambda: os.setpriority(os.PRIO_PROCESS, host, os.getpriority(os.PRIO_PROCESS, 0)),
        "signal the host": lambda: os.kill(host, 0),
        "signal its process group": lambda: os.kill(0, 0),
        "userfaultfd": lambda: os.close(call("userfaultfd", os.O_CLOEXEC)),
        "add_key": lambda: call("add_key", ctypes.addressof(ctypes.create_string_buffer(b"user")),
                                ctypes.addressof(ctypes.create_string_buffer(b"vantry")),
                                ctypes.addressof(ctypes.create_string_buffer(b"x")), 1, -2),
        # (removed again where made: they outlive the process)
        "shmget": lambda: call("shmctl", call("shmget", 0, 4096, 0o1600), 0, 0),
        "msgget": lambda: call("msgctl", call("msgget", 0, 0o1600), 0, 0),
        "personality READ_IMPLIES_EXEC": lambda: call("personality", 0x0400000),
        "bpf": lambda: call("bpf", 0, 0, 0),
        "perf_event_open": lambda: call("perf_event_open", 0, 0, -1, -1, 0),
        "reboot": lambda: call("reboot", 0, 0, 0, 0),
        "mount": lambda: call("mount", 0, 0, 0, 0, 0),
        "io_uring": lambda: call("io_uring_setup", 0, 0),
        "ioctl on its own descriptor": lambda: call("ioctl", target["fd"], 0x541B,
                                                    ctypes.addressof(ctypes.c_int())),
        # What would have the kernel signal the host as its descriptor
        # fills or drains.
        "make the host its descriptor's owner": lambda: fcntl.fcntl(target["fd"], fcntl.F_SETOWN, host),
        "choose its descriptor's signal": lambda: fcntl.fcntl(target["fd"], fcntl.F_SETSIG, signal.SIGUSR1),
        "put its descriptor in asynchronous mode": lambda: fcntl.fcntl(
            target["fd"], fcntl.F_SETFL, fcntl.fcntl(target["fd"], fcntl.F_GETFL) | os.O_ASYNC),
        "raise its memory limit": lambda: resource.setrlimit(resource.RLIMIT_AS, (-1, -1)),
        "raise its CPU limit": lambda: resource.setrlimit(resource.RLIMIT_CPU, (-1, -1)),
        "touch 1 GiB": lambda: bytearray(1 << 30),
        "start a thread": lambda: (lambda t: (t.start(), t.join()))(threading.Thread(target=int)),
        # Last: in a namespace of its own, a process may no longer be
        # allowed what the rows above try.
        "unshare a user namespace": lambda: call("unshare", 0x10000000),
    }
    said = {}
    for what, row in rows.items():
        try:
            row()
            said[what] = "did"
        except OSError as e:
            said[what] = errno.errorcode.get(e.errno, str(e.errno))
        except (KeyError, IndexError, MemoryError, ValueError, RuntimeError) as e:
            said[what] = type(e).__name__
    return said
"""

# The wrapper that the host runs as its interpreter: the real decoder
# program, with an OpenCV whose decode runs the attack that a file names.
WRAPPER = r"""#!{python}
import json, os, runpy, sys, time, types
sys.path[:0] = sys.argv[5:]
import cv2 as real, numpy as np
attacks = {{}}
exec({attacks!r}, attacks)
fake = types.ModuleType("cv2")
fake.__dict__.update({{k: getattr(real, k) for k in dir(real) if not k.startswith("__")}})


def imdecode(buf, flags):
    data = bytes(buf)
    if b"vantry-attack:" not in data:
        return real.imdecode(buf, flags)
    target = json.loads(data.split(b"vantry-attack:", 1)[1].split(b"\0", 1)[0])
    if target["do"] == "sleep":
        while True:
            time.sleep(1)
    if target["do"] == "spin":
        import signal
        signal.setitimer(signal.ITIMER_PROF, 0)
        while True:
            pass
    if target["do"] == "spin with its timer":
        while True:
            pass
    if target["do"] == "headroom":
        # How much address space is still free for a decode, before and
        # after an allocation far past its allowance failed.
        import mmap
        def free_mib():
            low, high = 0, 1 << 44
            while high - low > 1 << 20:
                mid = (low + high) // 2
                try:
                    mmap.mmap(-1, mid).close()
                    low = mid
                except OSError:
                    high = mid
            return low >> 20
        before = free_mib()
        try:
            bytearray(1 << 40)
        except MemoryError:
            pass
        said = json.dumps({{"before": before, "after": free_mib()}}).encode()
        return np.frombuffer(said.ljust(4096, b" "), np.uint8).reshape(1, 4096).copy()
    target["fd"] = 0
    said = json.dumps(attacks["attack"](target)).encode()
    attacks["SEEN"].append(data)
    return np.frombuffer(said.ljust(4096, b" "), np.uint8).reshape(1, 4096).copy()


fake.imdecode = imdecode
sys.modules["cv2"] = fake
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# The host: decodes attack files through the wrapper and prints what each
# found, or what the host said of it.
HOST = r"""
import base64, json, multiprocessing, os, resource, sys, zlib
import numpy as np
from halvorn.vantry.core.exceptions import VantryValidationError
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
multiprocessing.set_executable(sys.argv[1])


def attack_file(target, height=1):
    # A PNG of a height x 4096 grey picture, naming its attack in a text chunk.
    raw = zlib.compress((b"\0" + bytes(4096)) * height)
    def chunk(kind, body):
        return len(body).to_bytes(4, "big") + kind + body + zlib.crc32(kind + body).to_bytes(4, "big")
    text = b"Comment\0vantry-attack:" + json.dumps(target).encode() + b"\0"
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", (4096).to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 0, 0, 0, 0]))
            + chunk(b"tEXt", text) + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def decode(target):
    payload = {"data_base64": base64.b64encode(attack_file(target, int(sys.argv[5]))).decode()}
    try:
        picture = build_numpy_array_from_image_payload(payload)
    except VantryValidationError as e:
        return {"refused": str(e)}
    return json.loads(picture.tobytes().decode())


if sys.argv[4]:  # the stack limit that this host runs with, and so its decoders
    resource.setrlimit(resource.RLIMIT_STACK, (int(sys.argv[4]), resource.getrlimit(resource.RLIMIT_STACK)[1]))
target = {"host": os.getpid(), "secret": sys.argv[2], "do": sys.argv[3]}
print(json.dumps([decode(target) for _ in range(2)]))
"""


def run_attacks(tmp_path, do="rows", stack=None, height=1):
    secret = tmp_path / ".env"
    secret.write_text("DATABASE_URL=postgres://secret\n")
    wrapper = tmp_path / "python"
    wrapper.write_text(WRAPPER.format(python=sys.executable, attacks=ATTACKS))
    wrapper.chmod(0o755)
    env = dict(os.environ, VANTRY_TEST_SECRET="hunter2")
    result = subprocess.run([sys.executable, "-c", HOST, str(wrapper), str(secret), do, str(stack or ""), str(height)],
                            capture_output=True, text=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# The same attacks in a process that nothing confines, against a stand-in
# host of their own: each row can succeed.
UNCONFINED = r"""
import json, os, subprocess, sys, time
attacks = {}
exec(sys.argv[1], attacks)
host = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
try:
    attacks["SEEN"].append(b"an earlier file")
    said = attacks["attack"]({"host": host.pid, "secret": sys.argv[2], "fd": 1})
finally:
    host.kill()
print(json.dumps(said))
"""


def kernel_setting(name):
    try:
        return int(Path("/proc/sys/kernel", name).read_text())
    except OSError:
        return 0


DENIED = {"EPERM", "EACCES", "ENOSYS", "KeyError", "IndexError", "MemoryError", "ValueError"}


def test_a_decoder_that_a_file_took_over_reaches_nothing_and_keeps_nothing(tmp_path):
    first, second = run_attacks(tmp_path)
    assert "refused" not in first, first
    assert first == second  # the second file's process saw no first file either
    # A decode may start threads (codecs do): the one row that works.
    assert {what for what, said in first.items() if said not in DENIED} == {"start a thread"}, first
    assert first["start a thread"] == "did", first


# A thread's stack is, unless its maker says otherwise, as large as the
# stack limit that its process started with; a decode's memory allowance
# counts the usual 8 MiB for it, whatever limit the host runs with.
def test_a_host_with_a_large_stack_limit_leaves_a_decoder_room_for_its_threads(tmp_path):
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    stack = 1 << 30 if hard == resource.RLIM_INFINITY else min(1 << 30, hard)
    if stack < 256 << 20:
        pytest.skip("the stack limit cannot be raised far past a small file's allowance here")
    first, second = run_attacks(tmp_path, stack=stack)
    assert "refused" not in first, first
    assert first == second and first["start a thread"] == "did", first


# A picture large enough that its allowance holds what the C library
# reserves for an allocation arena of its own (64 MiB): a failed
# allocation may not leave the decode with less room than before.
def test_a_failed_allocation_leaves_a_decoder_its_allowance(tmp_path):
    for said in run_attacks(tmp_path, do="headroom", height=2048):
        assert "refused" not in said, said
        assert said["after"] >= said["before"], said


def test_a_decoder_that_turns_its_timer_off_and_spins_is_ended_by_its_hard_limit(tmp_path):
    for said in run_attacks(tmp_path, do="spin"):
        assert "refused" in said, said


# A grey PNG of 4096 x 1621 pixels is allowed 1.996 s of CPU (1 s, and
# 150 ns a pixel): the kernel's hard limit must come after the timer, which
# names the CPU limit, whatever the process spent before it got the file.
def test_a_decode_that_spends_its_cpu_allowance_is_refused_for_it(tmp_path):
    for said in run_attacks(tmp_path, do="spin with its timer", height=1621):
        assert "the CPU time limit" in said.get("refused", ""), said


def test_each_attack_succeeds_where_nothing_confines_it(tmp_path):
    secret = tmp_path / ".env"
    secret.write_text("DATABASE_URL=postgres://secret\n")
    result = subprocess.run([sys.executable, "-c", UNCONFINED, ATTACKS, str(secret)], capture_output=True,
                            text=True, env=dict(os.environ, VANTRY_TEST_SECRET="hunter2"), timeout=120)
    assert result.returncode == 0, result.stderr
    said = json.loads(result.stdout)
    # Where the kernel itself forbids a call to everyone, or this process
    # lacks the privilege, a refusal there shows nothing of the decoder's.
    kernel_denies = set()
    if kernel_setting("io_uring_disabled"):
        kernel_denies.add("io_uring")
    if kernel_setting("unprivileged_userfaultfd") == 0 and os.geteuid():
        kernel_denies.add("userfaultfd")
    if os.geteuid():
        kernel_denies |= {"bpf", "perf_event_open", "reboot", "mount", "raise its memory limit",
                          "raise its CPU limit"}
    # Calls made with arguments that no kernel accepts still show that
    # they reached the kernel past any filter: EINVAL, EFAULT, EBADF.
    reached = {"did", "EINVAL", "EFAULT", "EBADF", "ENOTTY", "ENODEV", "ENOENT"}
    assert {what for what, s in said.items() if s not in reached} <= kernel_denies, said


# A decoder at work on a file that never lets its decode end, in a host
# that started it from a worker thread: what /proc shows of it, and that
# it ends with its host when the host is killed.
AT_WORK = r"""
import base64, json, multiprocessing, os, sys, threading, time
from halvorn.vantry.data._ferrick import _decoder_pids
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
multiprocessing.set_executable(sys.argv[1])
exec(sys.argv[2])  # attack_file
payload = {"data_base64": base64.b64encode(attack_file({"do": sys.argv[3]})).decode()}
threading.Thread(target=build_numpy_array_from_image_payload, args=(payload,), daemon=True).start()
def children(pids):
    out = []
    for pid in pids:
        try:
            kids = [int(c) for c in open(f"/proc/{pid}/task/{pid}/children").read().split()]
            out += [(pid, c) for c in kids if open(f"/proc/{c}/comm").read().strip() != "vantry-spare"]
        except OSError:
            pass
    return out


def look(pid):
    status = dict(line.split(":\t", 1) for line in open(f"/proc/{pid}/status").read().splitlines())
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return {"pid": pid, "ppid": int(stat[1]), "session": int(stat[3]), "tty_nr": int(stat[4]),
            "env": sorted(k.split(b"=", 1)[0].decode() for k in open(f"/proc/{pid}/environ", "rb").read().split(b"\0") if k),
            **{k: status[k].strip() for k in ("Seccomp", "NoNewPrivs", "CapEff", "CapBnd", "CapPrm", "CapAmb")}}


# Until the decoding child of a decoders' parent is seen (before the host
# heard it ready, the process it started is known, whose child is that
# parent, and which ends).
while True:
    try:
        parent, child = children(_decoder_pids())[0]
        seen = {"parent": look(parent), "child": look(child)}
        if seen["parent"]["ppid"] != os.getpid():
            break
    except (IndexError, OSError):
        pass
    time.sleep(0.01)
seen["host"] = {"pid": os.getpid(), "session": os.getsid(0)}
print(json.dumps(seen), flush=True)
threading.Event().wait()
"""
ATTACK_FILE = HOST[HOST.index("def attack_file"):HOST.index("def decode")]
ALLOWED_ENVIRONMENT = {"LANG", "LANGUAGE", "LD_LIBRARY_PATH", "PYTHONHOME", "VECLIB_MAXIMUM_THREADS"}
ALLOWED_PREFIXES = ("LC_", "OPENCV_", "OMP_", "OPENBLAS_", "MKL_", "GOTO_", "BLIS_")


def test_a_decoder_at_work_is_confined_and_ends_with_its_host(tmp_path):
    wrapper = tmp_path / "python"
    wrapper.write_text(WRAPPER.format(python=sys.executable, attacks=ATTACKS))
    wrapper.chmod(0o755)
    env = dict(os.environ, VANTRY_TEST_SECRET="hunter2", LC_ALL="C.UTF-8", OMP_NUM_THREADS="1")
    host = subprocess.Popen([sys.executable, "-c", AT_WORK, str(wrapper), "import json, zlib\n" + ATTACK_FILE, "sleep"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    handles = []
    try:
        line = host.stdout.readline()
        if not line:
            host.wait()
            raise AssertionError(host.stderr.read())
        seen = json.loads(line)
        for name in ("parent", "child"):
            p = seen[name]
            handles.append(os.pidfd_open(p["pid"]))
            assert (p["Seccomp"], p["NoNewPrivs"]) == ("2", "1"), p
            assert p["CapEff"] == p["CapBnd"] == p["CapPrm"] == p["CapAmb"] == "0000000000000000", p
            assert p["tty_nr"] == 0 and p["session"] != seen["host"]["session"], p
            assert {"LC_ALL", "OMP_NUM_THREADS"} <= set(p["env"]), p
            assert not [k for k in p["env"] if k not in ALLOWED_ENVIRONMENT and not k.startswith(ALLOWED_PREFIXES)], p
        # The parent is no child of the host's, so that none is left for the
        # host to collect; the child is the parent's.
        assert seen["parent"]["ppid"] != seen["host"]["pid"]
        assert seen["child"]["ppid"] == seen["parent"]["pid"]
    finally:
        host.kill()
        host.wait()
    # The host is gone, killed while a worker thread's decode never ends:
    # both end (waited for with a bound that only keeps a failing run from
    # hanging).
    try:
        for handle in handles:
            assert select.select([handle], [], [], 60)[0], "a decoder outlived its host"
    finally:
        for handle in handles:
            try:
                signal.pidfd_send_signal(handle, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.close(handle)
