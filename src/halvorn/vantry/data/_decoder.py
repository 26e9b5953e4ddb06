"""The program of a decoder process, and the messages it exchanges with its host.

`data._ferrick` decodes image files that the library did not encode itself
in decoder processes: each runs this file by its path (never imported
through the package, which would load the library and pydantic into every
decoder), with the host's interpreter, isolated (`-I`), given as arguments
the directories to import numpy and OpenCV from. It imports nothing else
beyond the standard library.

The host imports this module too, for the message layouts and constants
below: they are the one description of the messages, which the host checks
its own layouts against when it loads, and which a test's stand-in decoder
uses.

Messages, over the socket that is the process's descriptor 3, in the
machine's own byte order (both ends run on one machine):

- `READY`, once, when the decoder is ready: `READY_TAG`, and the errno that
  refused its system-call filter or, with the filter in force, its
  file-system ruleset (0 when both are in force).
- `REQUEST`, then the file's bytes: `REQUEST_MAGIC`, whether the pixels are
  wanted, the memory allowance in bytes, the CPU allowance in microseconds
  and the file's size.
- `REPLY`, then the error text and the decoder's own log: the outcome
  (`OK`, `NO_IMAGE`, `RAISED`, `OUT_OF_MEMORY`), the picture's height,
  width and channels (0 for a 2-D picture), the pixel file's size, the two
  texts' sizes and numpy's dtype string. With wanted pixels, the first
  bytes of the reply carry the descriptor of a memory file that holds
  them, sealed against any change.
"""

from __future__ import annotations

import os
import struct
import sys

REQUEST = struct.Struct("=IIQQQ")
REPLY = struct.Struct("=IIQQQQQQ16s")
READY = struct.Struct("=20sI")
REQUEST_MAGIC = 0x56444543  # "VDEC"
READY_TAG = b"vantry-decoder-ready"
OK, NO_IMAGE, RAISED, OUT_OF_MEMORY = 0, 1, 2, 3
# The most text a reply may carry (the decoder's error, its warnings).
MAX_TEXT = 1 << 20
# How the decoders say that an allocation failed (under the limit, that is
# the limit), in lower case.
OUT_OF_MEMORY_TEXTS = (
    b"out of memory", b"not enough memory", b"insufficient memory", b"failed to allocate",
    b"allocation fail", b"cannot allocate", b"bad_alloc",
)

if __name__ == "__main__":  # pragma: no cover - runs in decoder processes
    # Nothing of the host's stays open here, whatever its close-on-exec
    # flag (where the host's spawn could not close it already).
    # Up to the highest one open, not the soft limit: the host may have
    # lowered its limit below descriptors it holds (and closing every number
    # there can be is a loop of two billion calls where Python closes one
    # at a time).
    try:
        highest = max(map(int, os.listdir("/proc/self/fd")))
    except (OSError, ValueError):
        highest = 2**31 - 2
    os.closerange(4, highest + 1)
    sys.path[:0] = sys.argv[1:]
    os.environ.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")

import ctypes  # noqa: E402
import errno  # noqa: E402
import fcntl  # noqa: E402
import platform  # noqa: E402
import mmap  # noqa: E402
import resource  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
from typing import Callable, NamedTuple  # noqa: E402

import cv2  # noqa: E402
import numpy as np  # noqa: E402


class Decoder:
    """One decoder process's end of its socket, and its decodes."""

    def __init__(self, sock: socket.socket) -> None:
        """Serve the host at the other end of `sock`."""
        self.sock = sock
        self.log = os.memfd_create("vantry-decoder-log", os.MFD_CLOEXEC)
        self.soft, self.hard = resource.getrlimit(resource.RLIMIT_AS)

    def receive(self, size: int) -> bytearray:
        """Exactly `size` bytes from the host; the process ends with the host."""
        buf = bytearray(size)
        view = memoryview(buf)
        got = 0
        while got < size:
            n = self.sock.recv_into(view[got:])
            if not n:
                os._exit(0)
            got += n
        return buf

    def decode(self, data: bytearray, memory: int, cpu: int) -> tuple[int, np.ndarray | None, bytes]:
        """Decodes `data` under an address-space limit of the process's size
        now plus `memory` bytes and a CPU timer of `cpu` microseconds, whose
        signal ends the process; both are taken off again before the pixels
        are copied."""
        limit = address_space() + memory
        if self.hard != resource.RLIM_INFINITY:
            limit = min(limit, self.hard)
        status, image, failure = OK, None, None
        resource.setrlimit(resource.RLIMIT_AS, (limit, self.hard))
        signal.setitimer(signal.ITIMER_PROF, max(cpu, 1) / 1e6)
        try:
            image = read_image(data)
        except MemoryError:
            status = OUT_OF_MEMORY
        except cv2.error as e:
            status, failure = RAISED, e
        finally:
            signal.setitimer(signal.ITIMER_PROF, 0)
            resource.setrlimit(resource.RLIMIT_AS, (self.soft, self.hard))
        return status, image, b"" if failure is None else str(failure).encode("utf-8", "replace")

    def serve(self, filter_errno: int) -> None:
        """Answers the host's requests, one at a time, until it goes;
        `filter_errno` is what refused the system-call filter, or 0."""
        os.dup2(self.log, 1)
        os.dup2(self.log, 2)
        self.sock.sendall(READY.pack(READY_TAG, filter_errno))
        while True:
            self.answer()

    def answer(self) -> None:
        """Reads one request, decodes its file and sends the reply."""
        magic, want, memory, cpu, size = REQUEST.unpack(self.receive(REQUEST.size))
        if magic != REQUEST_MAGIC:
            os._exit(2)
        data = self.receive(size)
        os.ftruncate(self.log, 0)
        os.lseek(self.log, 0, os.SEEK_SET)
        status, image, text = self.decode(data, memory, cpu)
        del data
        logged = os.pread(self.log, 65536, 0)
        if status == OK and image is None:
            status = NO_IMAGE
        said = (logged + text).lower()
        if status != OK and any(m in said for m in OUT_OF_MEMORY_TEXTS):
            status = OUT_OF_MEMORY
        height = width = channels = nbytes = 0
        dtype, fd = b"", -1
        if status == OK and image is not None:
            height, width = image.shape[:2]
            channels = image.shape[2] if image.ndim == 3 else 0
            dtype = image.dtype.str.encode()
            if want:
                fd, nbytes = pixels_file(image)
        image = None
        text, logged = text[:MAX_TEXT], logged[:MAX_TEXT]
        head = REPLY.pack(status, 0, height, width, channels, nbytes, len(text), len(logged), dtype)
        if fd >= 0:
            sent = socket.send_fds(self.sock, [head], [fd])
            os.close(fd)
            head = head[sent:]
        self.sock.sendall(head + text + logged)


# OpenCV's decoders that read only from a file (Radiance's): from bytes,
# OpenCV writes a temporary file for them, which the system-call filter
# forbids; they are handed a memory file instead, read by its path, which is
# what OpenCV reads otherwise.
FILE_ONLY_SIGNATURES = (b"#?RGBE", b"#?RADIANCE")


def read_image(data: bytearray) -> np.ndarray | None:
    """OpenCV's picture of the image file `data`, its channels and depth kept."""
    if not bytes(data[:16]).startswith(FILE_ONLY_SIGNATURES):
        return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    fd = os.memfd_create("vantry-file", os.MFD_CLOEXEC)
    try:
        view = memoryview(data)
        done = 0
        while done < len(data):
            done += os.pwrite(fd, view[done:], done)
        image: np.ndarray | None = cv2.imread(f"/proc/self/fd/{fd}", cv2.IMREAD_UNCHANGED)
        return image
    finally:
        os.close(fd)


def address_space() -> int:
    """The process's address space now, in bytes."""
    with open("/proc/self/statm", "rb") as f:
        return int(f.read().split()[0]) * mmap.PAGESIZE


def pixels_file(image: np.ndarray) -> tuple[int, int]:
    """A memory file holding the picture's pixels, sealed against any change
    (the host maps it only so), and its size."""
    image = np.ascontiguousarray(image)
    fd = os.memfd_create("vantry-pixels", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    os.ftruncate(fd, image.nbytes)
    view = memoryview(image).cast("B")
    done = 0
    while done < image.nbytes:
        done += os.pwrite(fd, view[done:], done)
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS,
                fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE | fcntl.F_SEAL_SEAL)
    return fd, image.nbytes


# The system-call filter. A decoder that a file takes over may still read
# what its user may read and write to what it holds (its socket, its memory
# files), but it may not open a file for writing or change the user's files
# otherwise, make a socket, start a program or another process, reach into
# another process (trace it, read or write its memory or descriptors, signal
# it) or submit calls through io_uring, which the filter never sees: those
# calls fail with EPERM.
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
PR_SET_PDEATHSIG = 1
SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO = 0x7FFF0000, 0x00050000
# Classic BPF: load a word of the call's data, compare, return.
BPF_LD_W_ABS, BPF_JEQ, BPF_JGE, BPF_JSET, BPF_RET = 0x20, 0x15, 0x35, 0x45, 0x06
CLONE_THREAD = 0x10000
WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC


class ArgumentTest(NamedTuple):
    """A call allowed or denied by one of its arguments' low word: whether
    `op` (BPF_JEQ, BPF_JSET) matches it with `value` (None: the decoder's
    own pid), and whether a match allows the call (the rest denied) or
    denies it (the rest allowed)."""

    arg: int
    op: int
    value: int | None
    match_allows: bool


# What becomes of each call the filter looks at: denied; ENOSYS (clone3,
# whose flags are behind a pointer: the C library then makes its threads
# with clone); or an argument's test. A signal may go to the decoder itself
# only (its pid, baked in when it confines itself); clone makes threads
# only; a parent-death signal, once set, stays.
DENY, ENOSYS = "deny", "enosys"
RULES: dict[str, str | ArgumentTest] = {
    **dict.fromkeys(
        ("socket", "socketpair", "execve", "execveat", "creat", "openat2", "fork", "vfork",
         "ptrace", "process_vm_readv", "process_vm_writev", "kcmp", "pidfd_open", "pidfd_getfd",
         "pidfd_send_signal", "io_uring_setup", "io_uring_enter", "io_uring_register",
         "truncate", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat",
         "rmdir", "symlink", "symlinkat", "link", "linkat", "chmod", "fchmod", "fchmodat",
         "fchmodat2", "chown", "fchown", "lchown", "fchownat", "mknod", "mknodat", "setxattr",
         "lsetxattr", "fsetxattr", "setxattrat", "removexattr", "lremovexattr", "fremovexattr",
         "removexattrat"), DENY),
    "clone3": ENOSYS,
    "open": ArgumentTest(1, BPF_JSET, WRITE_FLAGS, False),
    "openat": ArgumentTest(2, BPF_JSET, WRITE_FLAGS, False),
    "clone": ArgumentTest(0, BPF_JSET, CLONE_THREAD, True),
    **dict.fromkeys(("kill", "tkill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"),
                    ArgumentTest(0, BPF_JEQ, None, True)),
    "prctl": ArgumentTest(0, BPF_JEQ, PR_SET_PDEATHSIG, False),
}
# The numbers of the calls, per architecture (those it has): (audit arch,
# numbers, the lowest number of another ABI sharing the architecture, or 0).
# The calls numbered from 424 on have one number on every architecture.
COMMON_NUMBERS = {"pidfd_send_signal": 424, "io_uring_setup": 425, "io_uring_enter": 426,
                  "io_uring_register": 427, "pidfd_open": 434, "clone3": 435, "openat2": 437,
                  "pidfd_getfd": 438, "fchmodat2": 452, "setxattrat": 463, "removexattrat": 466}
SYSCALLS = {
    "x86_64": (0xC000003E, {
        **COMMON_NUMBERS, "open": 2, "socket": 41, "socketpair": 53, "clone": 56, "fork": 57,
        "vfork": 58, "execve": 59, "kill": 62, "truncate": 76, "rename": 82, "mkdir": 83, "rmdir": 84,
        "creat": 85, "link": 86, "unlink": 87, "symlink": 88, "chmod": 90, "fchmod": 91, "chown": 92,
        "fchown": 93, "lchown": 94, "ptrace": 101, "rt_sigqueueinfo": 129, "mknod": 133, "prctl": 157,
        "setxattr": 188, "lsetxattr": 189, "fsetxattr": 190, "removexattr": 197, "lremovexattr": 198,
        "fremovexattr": 199, "tkill": 200, "tgkill": 234, "openat": 257, "mkdirat": 258,
        "mknodat": 259, "fchownat": 260, "unlinkat": 263, "renameat": 264, "linkat": 265,
        "symlinkat": 266, "fchmodat": 268, "rt_tgsigqueueinfo": 297, "process_vm_readv": 310,
        "process_vm_writev": 311, "kcmp": 312, "renameat2": 316, "execveat": 322}, 0x40000000),
    "aarch64": (0xC00000B7, {
        **COMMON_NUMBERS, "setxattr": 5, "lsetxattr": 6, "fsetxattr": 7, "removexattr": 14,
        "lremovexattr": 15, "fremovexattr": 16, "mknodat": 33, "mkdirat": 34, "unlinkat": 35,
        "symlinkat": 36, "linkat": 37, "renameat": 38, "truncate": 45, "fchmod": 52, "fchmodat": 53,
        "fchownat": 54, "fchown": 55, "openat": 56, "ptrace": 117, "kill": 129, "tkill": 130,
        "tgkill": 131, "rt_sigqueueinfo": 138, "prctl": 167, "socket": 198, "socketpair": 199,
        "clone": 220, "execve": 221, "rt_tgsigqueueinfo": 240, "process_vm_readv": 270,
        "process_vm_writev": 271, "kcmp": 272, "renameat2": 276, "execveat": 281}, 0),
}


class SockFilter(ctypes.Structure):
    """One instruction of a classic BPF program."""

    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]


class SockFprog(ctypes.Structure):
    """A classic BPF program, as prctl takes it."""

    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]


def filter_program(machine: str, pid: int) -> list[tuple[int, int, int, int]]:
    """The filter's instructions for `machine` (KeyError for one without a
    table) in the process `pid`: (code, jump if true, jump if false, value),
    jumps counted from the next instruction."""
    arch, numbers, other_abi = SYSCALLS[machine]
    deny = SECCOMP_RET_ERRNO | errno.EPERM
    results = {DENY: deny, ENOSYS: SECCOMP_RET_ERRNO | errno.ENOSYS}
    # The calls to look for, each with where it leads: a return, or the
    # test of one of its arguments.
    tests: list[tuple[int, int, object]] = [(BPF_JGE, other_abi, DENY)] if other_abi else []
    tests += [(BPF_JEQ, nr, rule if isinstance(rule, str) else name)
              for name, nr in numbers.items() for rule in (RULES[name],)]
    # The architecture first (a call of another one is denied), then the
    # call's number; the tests; allow; each argument's test; each return.
    out = [(BPF_LD_W_ABS, 0, 0, 4), (BPF_JEQ, 1, 0, arch), (BPF_RET, 0, 0, deny),
           (BPF_LD_W_ABS, 0, 0, 0)]
    first_test = len(out)
    labels: dict[object, int] = {}
    at = first_test + len(tests) + 1
    checked = {name: rule for name in numbers if isinstance(rule := RULES[name], ArgumentTest)}
    for name in checked:
        labels[name] = at
        at += 4
    for result in results:
        labels[result] = at
        at += 1
    for i, (op, value, label) in enumerate(tests):
        out.append((op, labels[label] - (first_test + i) - 1, 0, value))
    out.append((BPF_RET, 0, 0, SECCOMP_RET_ALLOW))
    for rule in checked.values():
        matched, other = (SECCOMP_RET_ALLOW, deny) if rule.match_allows else (deny, SECCOMP_RET_ALLOW)
        out += [(BPF_LD_W_ABS, 0, 0, 16 + 8 * rule.arg), (rule.op, 0, 1, pid if rule.value is None else rule.value),
                (BPF_RET, 0, 0, matched), (BPF_RET, 0, 0, other)]
    out += [(BPF_RET, 0, 0, result) for result in results.values()]
    return out


# The file-system ruleset, where the kernel has one (Landlock): every right
# to change files that the kernel's version knows (and to run them) is
# handled and none is granted, so no file anywhere may be written,
# truncated, made, removed, linked or renamed, whatever call or io_uring
# operation asks. Reading stays allowed. A process inside the ruleset may
# also not trace, read or write the memory or descriptors of one outside it,
# and, where the kernel knows scopes, not signal it or reach its abstract
# unix sockets.
LANDLOCK_CREATE_RULESET, LANDLOCK_RESTRICT_SELF = 444, 446  # x86_64 and aarch64 alike
LANDLOCK_CREATE_RULESET_VERSION = 1
# (the first version that knows them, the file rights, the network rights,
# the scopes): running files and writing, removing files and directories,
# making any kind of file (1); moving a file between directories (2);
# truncating (3); binding and connecting TCP sockets (4); ioctl on devices
# (5); signals and abstract unix sockets (6).
LANDLOCK_RIGHTS = ((1, 0x1FF3, 0, 0), (2, 1 << 13, 0, 0), (3, 1 << 14, 0, 0), (4, 0, 0x3, 0),
                   (5, 1 << 15, 0, 0), (6, 0, 0, 0x3))


class LandlockRulesetAttr(ctypes.Structure):
    """What a Landlock ruleset handles."""

    _fields_ = [("handled_access_fs", ctypes.c_uint64), ("handled_access_net", ctypes.c_uint64),
                ("scoped", ctypes.c_uint64)]


def restrict_files(syscall: Callable[..., int]) -> int:
    """Puts the process under the file-system ruleset (after no new
    privileges). Returns 0, or the errno that says why the kernel has none or
    refused it."""
    version = syscall(ctypes.c_long(LANDLOCK_CREATE_RULESET), None, ctypes.c_size_t(0),
                      ctypes.c_uint32(LANDLOCK_CREATE_RULESET_VERSION))
    if version < 1:
        return ctypes.get_errno() or errno.ENOSYS
    attr = LandlockRulesetAttr()
    for since, files, network, scopes in LANDLOCK_RIGHTS:
        if version >= since:
            attr.handled_access_fs |= files
            attr.handled_access_net |= network
            attr.scoped |= scopes
    # The structure as far as the kernel's version knows it.
    size = 24 if version >= 6 else 16 if version >= 4 else 8
    ruleset = syscall(ctypes.c_long(LANDLOCK_CREATE_RULESET), ctypes.byref(attr), ctypes.c_size_t(size),
                      ctypes.c_uint32(0))
    if ruleset < 0:
        return ctypes.get_errno() or errno.EPERM
    try:
        if syscall(ctypes.c_long(LANDLOCK_RESTRICT_SELF), ctypes.c_int(ruleset), ctypes.c_uint32(0)) != 0:
            return ctypes.get_errno() or errno.EPERM
    finally:
        os.close(ruleset)
    return 0


# The process that started this one, as early as the program can see it.
SPAWNED_BY = os.getppid()


def die_with_host(prctl: Callable[..., int]) -> None:
    """Has the kernel kill the decoder when its host ends, and ends it now
    if the host already has. The kernel sends that signal when the thread
    that started the process ends, not the whole host: it is asked for only
    when that thread is the host's main thread, whose end is the host's."""
    try:
        with open(f"/proc/{SPAWNED_BY}/task/{SPAWNED_BY}/children", "rb") as f:
            by_main_thread = str(os.getpid()).encode() in f.read().split()
    except OSError:
        by_main_thread = False  # a kernel that does not say
    if by_main_thread:
        prctl(PR_SET_PDEATHSIG, signal.SIGKILL, None, 0, 0)
    if os.getppid() != SPAWNED_BY:
        os._exit(0)


def confine() -> int:
    """Takes what a decoder does not need: a life beyond its host's, new
    privileges, core dumps, the kernel's preference for the host when memory
    runs out, and (with the file-system ruleset and the system-call filter)
    changing files, sockets, programs, other processes and io_uring.
    Returns 0, or the errno with which the kernel refused the filter or,
    with the filter in force, the ruleset (the filter then stands alone)."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    try:
        with open("/proc/self/oom_score_adj", "w") as f:
            f.write("1000")
    except OSError:
        pass  # a kernel without it: nothing to raise
    libc = ctypes.CDLL(None, use_errno=True)
    prctl = libc.prctl
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    syscall = libc.syscall
    syscall.restype = ctypes.c_long
    die_with_host(prctl)
    if prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0:
        return ctypes.get_errno() or errno.EPERM
    unruled = restrict_files(syscall)
    try:
        instructions = filter_program(platform.machine(), os.getpid())
    except KeyError:
        return errno.ENOSYS
    code = (SockFilter * len(instructions))(*[SockFilter(*i) for i in instructions])
    program = SockFprog(len(instructions), code)
    if prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(program), 0, 0) != 0:
        return ctypes.get_errno() or errno.EPERM
    return unruled


def main() -> None:
    """The decoder process: serve the host over descriptor 3."""
    cv2.setNumThreads(1)
    decoder = Decoder(socket.socket(fileno=3))
    decoder.serve(confine())


if __name__ == "__main__":  # pragma: no cover - runs in decoder processes
    main()
