"""The program of a decoder process, and the messages it exchanges with its host.

`data._ferrick` decodes image files that the library did not encode itself
in decoder processes: each runs this file by its path (never imported
through the package, which would load the library and pydantic into every
decoder), with the host's interpreter, isolated (`-I`), given as arguments
how long it may wait for work and how long it may take to get ready (both
in microseconds), and the directories to import numpy and OpenCV from. It
imports nothing else beyond the standard library.

A started program is a parent of decoders, never a decoder itself: it
leaves its host's family at once (the process that the host started ends,
so that no end of this one is ever the host's to collect), loads OpenCV and
numpy, warms up everything that a decode touches, confines itself, and then
forks one fresh child per file. The child is forked ahead, while the parent
waits for work (never while another child lives), and waits for its file
holding nothing of any file's. Once it has its request, it sets its own hard
limits and its system-call allow-list before it reads a byte of the file,
decodes that one file, answers and ends. The parent never reads a file's
bytes, and ends when its host goes or when no work came for its idle time.

The host imports this module too, for the message layouts and constants
below: they are the one description of the messages, which the host checks
its own layouts against when it loads, and which a test's stand-in decoder
uses.

Messages, in the machine's own byte order (both ends run on one machine).
Over the parent's socket, its descriptor 3:

- `READY`, once, when the parent is ready: `READY_TAG`, the errno that
  refused part of its confinement (0 when all of it is in force) and its
  pid; it carries a process handle (pidfd) of the parent, where the kernel
  has them.
- `REQUEST`: `REQUEST_MAGIC`, whether the pixels are wanted, the memory
  allowance in bytes, the CPU allowance in microseconds, the file's size and
  the idle time from now on in microseconds. It carries the child's end of
  a fresh socket pair, the file's socket.
- `ENDED`, once the child of that request has ended: `ENDED_MAGIC` and its
  wait status; `IDLE_STATUS` instead when the parent ended for want of work
  and took no request.

Over the file's socket, to and from the child:

- the file's bytes, `size` of them;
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

REQUEST = struct.Struct("=IIQQQQ")
REPLY = struct.Struct("=IIQQQQQQ16s")
READY = struct.Struct("=20sII")
ENDED = struct.Struct("=Ii")
REQUEST_MAGIC = 0x56444543  # "VDEC"
ENDED_MAGIC = 0x56454E44  # "VEND"
IDLE_STATUS = -1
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
    # The process the host started ends at once, and its child goes on:
    # taken by the system's reaper, it is never a child that its host must
    # wait for, whether it ends when idle or with the host. The host's
    # spawn put it in a session of its own; as no session's leader, it can
    # never take a controlling terminal.
    if os.fork():
        os._exit(0)
    # Ready within the start guard, or ended by the kernel's alarm (its
    # default action ends the process, whatever hangs): once the host has
    # collected the process it started, nothing else ends this one before
    # it is ready.
    import signal

    signal.setitimer(signal.ITIMER_REAL, max(int(sys.argv[2]), 1) / 1e6)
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
    IDLE_MICROSECONDS = int(sys.argv[1])
    sys.path[:0] = sys.argv[3:]
    os.environ.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")

import ctypes  # noqa: E402
import errno  # noqa: E402
import fcntl  # noqa: E402
import math  # noqa: E402
import mmap  # noqa: E402
import resource  # noqa: E402
import select  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
from typing import Callable, NoReturn  # noqa: E402

import cv2  # noqa: E402
import numpy as np  # noqa: E402

libc = ctypes.CDLL(None, use_errno=True)
prctl = libc.prctl
prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
syscall = libc.syscall
syscall.restype = ctypes.c_long
PR_SET_PDEATHSIG, PR_SET_NAME, PR_GET_NAME, PR_CAPBSET_DROP, PR_SET_NO_NEW_PRIVS, PR_CAP_AMBIENT = \
    1, 15, 16, 24, 38, 47
# A child's name from its fork until it has its file, and from then on.
SPARE_NAME = ctypes.create_string_buffer(b"vantry-spare")
DECODER_NAME = ctypes.create_string_buffer(b"vantry-decode")
PR_CAP_AMBIENT_CLEAR_ALL = 4


def receive(fd: int, size: int) -> bytearray:
    """Exactly `size` bytes from the socket `fd`; the process ends when the
    other end goes first."""
    buf = bytearray(size)
    view = memoryview(buf)
    got = 0
    while got < size:
        n = os.readv(fd, [view[got:]])
        if not n:
            os._exit(0)
        got += n
    return buf


def decode(data: bytearray) -> tuple[int, np.ndarray | None, bytes]:
    """The outcome of decoding `data`, its picture and OpenCV's error text."""
    status, image, failure = OK, None, None
    try:
        image = read_image(data)
    except MemoryError:
        status = OUT_OF_MEMORY
    except cv2.error as e:
        status, failure = RAISED, e
    return status, image, b"" if failure is None else str(failure).encode("utf-8", "replace")


def answer(sock: socket.socket, log: int, want: int, size: int) -> None:
    """Reads the file, decodes it and sends the reply."""
    data = receive(sock.fileno(), size)
    status, image, text = decode(data)
    del data
    logged = os.pread(log, 65536, 0)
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
        sent = socket.send_fds(sock, [head], [fd])
        head = head[sent:]
    sock.sendall(head + text + logged)


# OpenCV's decoders that read only from a file (Radiance's): from bytes,
# OpenCV writes a temporary file for them, which a decoder may not. They
# are handed a memory file of the decoder's own instead, reopened through
# its descriptor's link: the file-system ruleset lets a decoder reach its
# own memory files and nothing else by a path. Where the kernel has no such
# ruleset, the filter forbids opening anything, and such files are refused.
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


# ---------------------------------------------------------------------------
# The system-call allow-list, built with the system's libseccomp.
#
# A child may make the calls that decoding one file and answering it need,
# found by tracing decodes of every format the library reads, threads
# included: memory, its own descriptors (read, write, memory files, the
# pixel file's seals, its socket), its timers, threads. A call that names a
# process, thread or group does so only for the child itself (pid 0), and
# signals go to no one (a decode sends none; an abort still ends the
# child). Every other call fails with EPERM (clone3 with ENOSYS, so that
# the C library makes its threads with clone, whose flags the filter can
# see). Opening is read-only, and only where the file-system ruleset holds,
# which leaves a decoder nothing to open but its own memory files.
#
# The parent runs trusted code only (it never reads a file's bytes); its
# list adds what it needs to fork and watch its children, and is the bound
# of every child's, which may only narrow it.

SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_ACT_ERRNO = 0x00050000
SCMP_FLTATR_ACT_BADARCH = 2
SCMP_CMP_EQ, SCMP_CMP_MASKED_EQ = 4, 7
CLONE_THREAD = 0x10000
AT_EMPTY_PATH = 0x1000
PRIO_PROCESS = 0
WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND | getattr(os, "O_TMPFILE", 0)


class ArgCmp(ctypes.Structure):
    """libseccomp's scmp_arg_cmp."""

    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int), ("datum_a", ctypes.c_uint64),
                ("datum_b", ctypes.c_uint64)]


# Calls allowed outright in every decoder.
ALLOWED = (
    "read", "readv", "pread64", "preadv", "write", "writev", "pwrite64", "pwritev", "lseek", "close",
    "dup", "dup2", "dup3", "ftruncate", "fstat", "memfd_create",
    "recvfrom", "recvmsg", "sendto", "sendmsg", "shutdown",
    "mmap", "munmap", "mremap", "mprotect", "madvise", "brk", "mlock", "munlock",
    "futex", "futex_waitv", "set_robust_list", "get_robust_list", "rseq", "set_tid_address",
    "sched_yield", "nanosleep", "clock_nanosleep", "clock_gettime", "clock_getres", "gettimeofday",
    "time", "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getrandom",
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "rt_sigpending", "rt_sigsuspend",
    "setitimer", "getitimer", "getrusage", "times", "uname", "sysinfo", "membarrier",
    "exit", "exit_group", "restart_syscall", "poll", "ppoll",
)
# Calls allowed with an argument: (name, (arg, op, value, mask)...), all
# of the tests holding; a name given twice is allowed by either entry.
ARGUMENT_RULES: tuple[tuple[str, tuple[tuple[int, int, int, int], ...]], ...] = (
    ("clone", ((0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD),)),
    ("newfstatat", ((3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH),)),
    ("statx", ((2, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH),)),
    ("prlimit64", ((0, SCMP_CMP_EQ, 0, 0),)),
    *[(name, ((0, SCMP_CMP_EQ, 0, 0),))
      for name in ("sched_getaffinity", "sched_setaffinity", "sched_getparam", "sched_setparam",
                   "sched_getscheduler", "sched_setscheduler", "sched_getattr", "sched_setattr")],
    ("getpriority", ((0, SCMP_CMP_EQ, PRIO_PROCESS, 0), (1, SCMP_CMP_EQ, 0, 0))),
    ("setpriority", ((0, SCMP_CMP_EQ, PRIO_PROCESS, 0), (1, SCMP_CMP_EQ, 0, 0))),
    # What a decode does with its own descriptors: duplicate them, read and
    # set their flags, seal its memory files. Not which process a
    # descriptor signals (F_SETOWN, F_SETSIG), nor asynchronous mode: the
    # kernel would then signal a process of the decoder's choosing, its
    # parent or its host, as the file's socket fills or drains.
    *[("fcntl", ((1, SCMP_CMP_EQ, command, 0),))
      for command in (fcntl.F_DUPFD, fcntl.F_DUPFD_CLOEXEC, fcntl.F_GETFD, fcntl.F_SETFD, fcntl.F_GETFL,
                      fcntl.F_ADD_SEALS, fcntl.F_GET_SEALS)],
    ("fcntl", ((1, SCMP_CMP_EQ, fcntl.F_SETFL, 0), (2, SCMP_CMP_MASKED_EQ, 0, os.O_ASYNC))),
)
OPENING = (
    ("openat", ((2, SCMP_CMP_MASKED_EQ, 0, WRITE_FLAGS),)),
    ("open", ((1, SCMP_CMP_MASKED_EQ, 0, WRITE_FLAGS),)),
)
# What the parent needs beyond a child's: forking and watching its
# children, a channel to each, reading its requests' descriptors, and
# confining each child.
PARENT_ALLOWED = ("clone", "socketpair", "wait4", "waitid", "pidfd_open", "pidfd_send_signal", "seccomp",
                  "prctl", "prlimit64", "setsockopt", "getsockopt", "getsockname", "kill", "tgkill", "setpgid",
                  "fcntl")
ENOSYS_CALLS = ("clone3",)


class Seccomp:
    """The system's libseccomp, loaded while the process may still open it."""

    def __init__(self) -> None:
        """Loads the library and resolves every call's number for this
        machine; OSError where the system has no libseccomp."""
        lib = ctypes.CDLL("libseccomp.so.2", use_errno=True)
        lib.seccomp_init.restype = ctypes.c_void_p
        lib.seccomp_init.argtypes = [ctypes.c_uint32]
        lib.seccomp_release.argtypes = [ctypes.c_void_p]
        lib.seccomp_load.argtypes = [ctypes.c_void_p]
        lib.seccomp_export_bpf.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.seccomp_attr_set.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32]
        lib.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
        lib.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint,
                                               ctypes.POINTER(ArgCmp)]
        self.lib = lib
        # The numbers once, here: a child resolves nothing.
        names = {*ALLOWED, *PARENT_ALLOWED, *ENOSYS_CALLS, *(n for n, _ in ARGUMENT_RULES),
                 *(n for n, _ in OPENING)}
        self.numbers = {n: nr for n in names if (nr := lib.seccomp_syscall_resolve_name(n.encode())) >= 0}

    def build(self, parent: bool, opening: bool, load: bool) -> tuple[int, bytes]:
        """The allow-list of the parent (`parent`) or of a child, with
        read-only opening or without: loaded into this process (after no
        new privileges) when `load`, else its program. Returns 0, or the
        errno with which the kernel or libseccomp refused it, and the
        program."""
        lib, numbers = self.lib, self.numbers
        ctx = lib.seccomp_init(SCMP_ACT_ERRNO | errno.EPERM)
        if not ctx:
            return errno.ENOMEM, b""
        try:
            lib.seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO | errno.ENOSYS)
            plain = ALLOWED + (PARENT_ALLOWED if parent else ())
            rules: list[tuple[str, int, tuple[tuple[int, int, int, int], ...]]] = [
                (n, SCMP_ACT_ALLOW, ()) for n in plain]
            rules += [(n, SCMP_ACT_ERRNO | errno.ENOSYS, ()) for n in ENOSYS_CALLS]
            rules += [(n, SCMP_ACT_ALLOW, tests) for n, tests in ARGUMENT_RULES + (OPENING if opening else ())
                      if not (parent and n in plain)]
            for name, action, tests in rules:
                nr = numbers.get(name)
                if nr is None:
                    continue  # no such call here
                cmps = (ArgCmp * max(len(tests), 1))(*[
                    ArgCmp(arg, op, mask, value) if op == SCMP_CMP_MASKED_EQ else ArgCmp(arg, op, value, 0)
                    for arg, op, value, mask in tests])
                if lib.seccomp_rule_add_array(ctx, action, nr, len(tests), cmps) < 0:
                    return errno.EINVAL, b""
            if load:
                err = lib.seccomp_load(ctx)
                return -err if err < 0 else 0, b""
            out = os.memfd_create("vantry-filter", os.MFD_CLOEXEC)
            try:
                err = lib.seccomp_export_bpf(ctx, out)
                if err < 0:
                    return -err, b""
                return 0, os.pread(out, 1 << 20, 0)
            finally:
                os.close(out)
        finally:
            lib.seccomp_release(ctx)


class SockFilter(ctypes.Structure):
    """One instruction of a classic BPF program."""

    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]


class SockFprog(ctypes.Structure):
    """A classic BPF program, as the kernel takes it."""

    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]


PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 22, 2


class Program:
    """A filter program built once, that each child puts itself under with
    one call."""

    def __init__(self, code: bytes) -> None:
        """Keeps `code`, libseccomp's exported program, as the kernel takes it."""
        count = len(code) // ctypes.sizeof(SockFilter)
        self.code = (SockFilter * count).from_buffer_copy(code)
        self.fprog = SockFprog(count, self.code)

    def load(self) -> int:
        """0, or the errno with which the kernel refused it."""
        if prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(self.fprog), 0, 0) != 0:
            return ctypes.get_errno() or errno.EPERM
        return 0


# ---------------------------------------------------------------------------
# The file-system ruleset, where the kernel has one (Landlock): every right
# that the kernel's version knows is handled and none is granted, so no file
# anywhere may be read, run, written, truncated, made, removed, linked or
# renamed, whatever call or io_uring operation asks. A process inside it
# may also not trace, read or write the memory or descriptors of one outside
# it, and, where the kernel knows scopes, not signal it or reach its
# abstract unix sockets. What is left is what it holds: its descriptors and
# its own memory files.
LANDLOCK_CREATE_RULESET, LANDLOCK_RESTRICT_SELF = 444, 446  # x86_64 and aarch64 alike
LANDLOCK_CREATE_RULESET_VERSION = 1
# (the first version that knows them, the file rights, the network rights,
# the scopes): reading, running, writing, removing and making files (1);
# moving a file between directories (2); truncating (3); binding and
# connecting TCP sockets (4); ioctl on devices (5); signals and abstract
# unix sockets (6).
LANDLOCK_RIGHTS = ((1, 0x1FFF, 0, 0), (2, 1 << 13, 0, 0), (3, 1 << 14, 0, 0), (4, 0, 0x3, 0),
                   (5, 1 << 15, 0, 0), (6, 0, 0, 0x3))


class LandlockRulesetAttr(ctypes.Structure):
    """What a Landlock ruleset handles."""

    _fields_ = [("handled_access_fs", ctypes.c_uint64), ("handled_access_net", ctypes.c_uint64),
                ("scoped", ctypes.c_uint64)]


def restrict_files(call: Callable[..., int]) -> int:
    """Puts the process under the file-system ruleset (after no new
    privileges). Returns 0, or the errno that says why the kernel has none or
    refused it."""
    version = call(ctypes.c_long(LANDLOCK_CREATE_RULESET), None, ctypes.c_size_t(0),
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
    ruleset = call(ctypes.c_long(LANDLOCK_CREATE_RULESET), ctypes.byref(attr), ctypes.c_size_t(size),
                   ctypes.c_uint32(0))
    if ruleset < 0:
        return ctypes.get_errno() or errno.EPERM
    try:
        if call(ctypes.c_long(LANDLOCK_RESTRICT_SELF), ctypes.c_int(ruleset), ctypes.c_uint32(0)) != 0:
            return ctypes.get_errno() or errno.EPERM
    finally:
        os.close(ruleset)
    return 0


class CapHeader(ctypes.Structure):
    """The version and process that capset changes (0: the caller)."""

    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class CapData(ctypes.Structure):
    """capset's data, one of two words."""

    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                ("inheritable", ctypes.c_uint32)]


def drop_capabilities(last: int) -> None:
    """Gives up every capability, the bounding and ambient sets included (a
    process started as root holds them all)."""
    for cap in range(last + 1):
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0)  # EPERM without CAP_SETPCAP: none to drop
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0)
    capset = libc.capset
    capset.argtypes = [ctypes.POINTER(CapHeader), ctypes.POINTER(CapData)]
    capset(ctypes.byref(CapHeader(0x20080522, 0)), (CapData * 2)())


# ---------------------------------------------------------------------------
# Warming up: every decoder of the image table decodes a small picture once
# in the parent, so that what OpenCV and its libraries load, open or read
# once (plugins, tables, the machine's CPUs) is there before the parent
# confines itself, and its children inherit it.
WARM_UP = (".png", ".jpg", ".webp", ".tiff", ".jp2", ".bmp", ".ppm", ".pgm", ".pam", ".pfm", ".sr", ".hdr",
           ".avif", ".gif")


# The formats whose small picture a child decodes again while it waits for
# its file, and those pictures (OpenCV's encodings).
CHILD_WARM_UP = (".png", ".jpg")
child_samples: list[np.ndarray] = []


def warm_up() -> None:
    """Decodes a small picture of every format once, and touches what a
    child's reply uses, in the parent before it confines itself."""
    picture = np.arange(48 * 40 * 3, dtype=np.uint8).reshape(48, 40, 3)
    for ext in WARM_UP:
        sample = picture.astype(np.float32) if ext in (".pfm", ".hdr") else picture[:, :, 0] if ext == ".pgm" \
            else picture
        try:
            ok, data = cv2.imencode(ext, sample)
        except cv2.error:
            continue  # a format that this OpenCV does not write
        if ok:
            read_image(bytearray(data.tobytes()))
            if ext in CHILD_WARM_UP:
                child_samples.append(data)
    np.ascontiguousarray(picture[::-1]).tobytes()
    # A large block freed: the C library then keeps blocks up to its size
    # on the heap for reuse, rather than mapping and faulting in each anew,
    # as a decoder that served many files would.
    block = bytearray(16 << 20)
    del block
    bytes(ArgCmp())
    str(cv2.error("warm"))


# ---------------------------------------------------------------------------
# The parent, and one child per file.

class Parent:
    """The decoders' parent: confined, it forks one child per request."""

    def __init__(self) -> None:
        """Takes the host's socket (descriptor 3) and a handle on its own size."""
        self.sock = socket.socket(fileno=3)
        self.pid = os.getpid()
        # Its own size, read anew before each fork: the child's size then.
        self.statm = os.open("/proc/self/statm", os.O_RDONLY | os.O_CLOEXEC)
        self.program: Program | None = None
        # The child of the next file, forked ahead, and its channel.
        self.spare: tuple[int, socket.socket] | None = None
        self.name = ctypes.create_string_buffer(16)
        prctl(PR_GET_NAME, ctypes.addressof(self.name), 0, 0, 0)

    def confine(self) -> int:
        """Takes what the parent and its children do not need: core dumps,
        the kernel's preference over the host when memory runs out, new
        privileges, capabilities, the file system (the ruleset) and every
        system call but those on its list. Returns 0, or the errno with which
        the kernel refused the filter or the ruleset (decoding goes on)."""
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        try:
            with open("/proc/self/oom_score_adj", "w") as f:
                f.write("1000")
        except OSError:
            pass  # a kernel without it: nothing to raise
        try:
            with open("/proc/sys/kernel/cap_last_cap", "rb") as f:
                last = int(f.read())
        except (OSError, ValueError):
            last = 63
        try:
            seccomp: Seccomp | None = Seccomp()
        except OSError:
            seccomp = None
        if prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
            return ctypes.get_errno() or errno.EPERM
        unruled = restrict_files(syscall)
        drop_capabilities(last)
        if seccomp is None:
            return errno.ENOENT
        # Opening is allowed only where the ruleset leaves nothing to open.
        refused, code = seccomp.build(False, unruled == 0, False)
        if refused:
            return refused
        self.program = Program(code)
        return seccomp.build(True, True, True)[0] or unruled

    def serve(self, refused: int) -> None:
        """Answers the host's requests, one at a time, until it goes or no
        request comes for the idle time."""
        try:
            handle = [os.pidfd_open(self.pid)]
        except OSError:
            handle = []
        # Ready: the start guard's alarm is off (the host's own guards
        # bound it from now on, by its handle).
        signal.setitimer(signal.ITIMER_REAL, 0)
        socket.send_fds(self.sock, [READY.pack(READY_TAG, refused, self.pid)], handle)
        for fd in handle:
            os.close(fd)
        idle = IDLE_MICROSECONDS
        while True:
            # The next file's child is forked while no file waits for it.
            if self.spare is None:
                self.spare = self.fork_child()
            if not self.wait_for_work(idle):
                self.sock.sendall(ENDED.pack(ENDED_MAGIC, IDLE_STATUS))
                self.leave(0)
            idle = self.run_one()

    def wait_for_work(self, idle: int) -> bool:
        """Whether a request came within `idle` microseconds; the process
        ends when the host has gone."""
        ready = select.poll()
        ready.register(self.sock.fileno(), select.POLLIN | select.POLLRDHUP)
        events = ready.poll(max(idle // 1000, 1))
        if not events:
            return False
        if events[0][1] & ~select.POLLIN:
            self.leave(0)  # the host went
        return True

    def run_one(self) -> int:
        """Takes one request, hands it to the waiting child, runs that child
        to its end and says how it ended; returns the idle time the request
        set."""
        head, fds, _, _ = socket.recv_fds(self.sock, REQUEST.size, 4, socket.MSG_CMSG_CLOEXEC)
        if len(head) != REQUEST.size or len(fds) != 1:
            self.leave(0 if not head else 2)  # the host went, or no host speaks so
        magic, _, _, _, _, idle = (int(v) for v in REQUEST.unpack(head))
        if magic != REQUEST_MAGIC:
            self.leave(2)
        pid = self.hand_over(head, fds[0])
        os.close(fds[0])
        self.sock.sendall(ENDED.pack(ENDED_MAGIC, self.wait_child(pid)))
        return idle

    def hand_over(self, head: bytes, fd: int) -> int:
        """Gives the request and its file's socket to the waiting child (a
        fresh one when that one was ended meanwhile); returns its pid."""
        for _ in range(2):
            pid, channel = self.spare or self.fork_child()
            self.spare = None
            try:
                socket.send_fds(channel, [head], [fd])
                return pid
            except OSError:
                # Ended by something outside (an operator, the kernel's
                # out-of-memory killer), or unable to take it: collected,
                # and another forked.
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            finally:
                channel.close()
        self.leave(2)

    def fork_child(self) -> tuple[int, socket.socket]:
        """Forks the child of the next file, which waits for its request on
        a channel of its own; its pid and the parent's end of that channel.
        It is forked ahead of its file only once the last child has ended,
        so that no two children ever live at once, and it holds nothing of
        any file until its request comes."""
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        space = int(os.pread(self.statm, 64, 0).split()[0]) * mmap.PAGESIZE
        # Named before the fork, so that it bears its name from its start.
        prctl(PR_SET_NAME, ctypes.addressof(SPARE_NAME), 0, 0, 0)
        try:
            pid = os.fork()
        finally:
            if os.getpid() == self.pid:
                prctl(PR_SET_NAME, ctypes.addressof(self.name), 0, 0, 0)
        if pid == 0:
            ours.close()
            self.child(theirs, space)
        theirs.close()
        return pid, ours

    def wait_child(self, pid: int) -> int:
        """The child's wait status once it ended; the parent (and with it
        the child) ends at once when the host goes meanwhile."""
        handle = os.pidfd_open(pid)
        watch = select.poll()
        watch.register(self.sock.fileno(), select.POLLIN | select.POLLRDHUP)
        watch.register(handle, select.POLLIN)
        while True:
            for fd, _ in watch.poll():
                if fd == self.sock.fileno():
                    self.leave(0, pid)
                os.close(handle)
                status: int = os.waitpid(pid, 0)[1]
                return status

    def leave(self, status: int, child: int = 0) -> NoReturn:
        """Ends this process, its children first (the file's `child`, the
        one waiting for the next file), each collected here: a host that
        is the reaper of its orphans would otherwise be left them to
        collect, which it never does."""
        for pid in (child, self.spare[0] if self.spare else 0):
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                except OSError:
                    pass  # collected already
        os._exit(status)

    def child(self, channel: socket.socket, space: int) -> None:
        """One decode in a fresh process: it dies with its parent; its
        memory and CPU limits are hard, and its allow-list is in force,
        before it reads a byte of the file; it holds nothing but the file's
        socket and its own log. Forked ahead of its file, it waits for its
        request named "vantry-spare", holding nothing of any file's, and is
        named "vantry-decode" once it has it."""
        try:
            prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            if os.getppid() != self.pid:
                os._exit(0)
            for kept in (3, self.statm):
                os.close(kept)
            log = os.memfd_create("vantry-decoder-log", os.MFD_CLOEXEC)
            os.dup2(log, 1)
            os.dup2(log, 2)
            # Warmed up while no request waits: one that came already (the
            # next file of a batch) goes first.
            asked = select.poll()
            asked.register(channel.fileno(), select.POLLIN)
            # What the warm-up leaves of the heap, freed, counts within the
            # decode's allowance like any memory it reuses: the allowance
            # is the same whether the file came before or after.
            if not asked.poll(0):
                warm_heap()
            # The parent's small pictures of the commonest formats, decoded
            # again: what their decoders write and read first is then this
            # process's own already.
            for sample in child_samples:
                if asked.poll(0):
                    break
                cv2.imdecode(sample, cv2.IMREAD_UNCHANGED)
            head, fds, _, _ = socket.recv_fds(channel, REQUEST.size, 1, socket.MSG_CMSG_CLOEXEC)
            channel.close()
            if len(head) != REQUEST.size or len(fds) != 1:
                os._exit(0)  # its parent went
            _, want, memory, cpu, size, _ = (int(v) for v in REQUEST.unpack(head))
            prctl(PR_SET_NAME, ctypes.addressof(DECODER_NAME), 0, 0, 0)
            # Its address space as the parent's at its fork plus the
            # allowance, and CPU time to the next whole second beyond what
            # its warm-up spent (which the kernel's limit counts, and the
            # timer does not); the timer ends it at the allowance itself.
            # Soft and hard alike: none can be raised.
            _, hard = resource.getrlimit(resource.RLIMIT_AS)
            limit = space + memory if hard == resource.RLIM_INFINITY else min(space + memory, hard)
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            # A few clock ticks past it, so that the timer, checked at the
            # same ticks, always comes first.
            spent = sum(os.times()[:2])
            seconds = max(1, math.ceil(spent + cpu / 1e6 + 0.02))
            resource.setrlimit(resource.RLIMIT_CPU, (seconds, seconds))
            signal.setitimer(signal.ITIMER_PROF, max(cpu, 1) / 1e6)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM, 0, fds[0])
            if self.program is not None and self.program.load() != 0:
                os._exit(3)  # a decoder that cannot be confined reads nothing
            answer(sock, log, want, size)
        except BaseException:
            os._exit(4)
        os._exit(0)


# What a child touches of its heap while it waits for its file: the pages
# that a small picture's decode then writes are its own already, rather
# than each copied from its parent's, or mapped anew, in the decode's time.
WARM_HEAP_BYTES = 4 << 20


def warm_heap() -> None:
    """Touches `WARM_HEAP_BYTES` of the heap and frees them, where they
    stay for the decode."""
    block = bytearray(WARM_HEAP_BYTES)
    del block


# The stack of each thread that a decoder starts (its own, or one of a
# codec's): the C library sizes it by the stack limit that the process
# started with, which is the host's, and which may be far larger than a
# decode's whole memory allowance (a host that raised it for deep
# recursion); the allowances count the usual 8 MiB.
THREAD_STACK_BYTES = 8 << 20


def size_thread_stacks() -> None:
    """Makes `THREAD_STACK_BYTES` the stack of every thread started from
    now on in this process and the children it forks, where the C library
    lets the default be set."""
    try:
        get_default, set_default = libc.pthread_getattr_default_np, libc.pthread_setattr_default_np
    except AttributeError:
        return  # a C library without a settable default: its own stays
    attr = ctypes.create_string_buffer(256)  # room for any C library's pthread_attr_t
    if get_default(attr) != 0:
        return
    try:
        if libc.pthread_attr_setstacksize(attr, ctypes.c_size_t(THREAD_STACK_BYTES)) == 0:
            set_default(attr)
    finally:
        libc.pthread_attr_destroy(attr)


# glibc's mallopt setting for the most allocation arenas. Each arena past
# the first reserves 64 MiB of address space, which counts against a
# decode's limit whether it is used or not: one made for a thread, or made
# to retry an allocation that the first one could not hold (one past the
# allowance, which fails anyway), takes a small file's whole allowance.
M_ARENA_MAX = -8


def one_arena() -> None:
    """Keeps every allocation of this process and the children it forks
    in the C library's first arena, where it lets the number be set."""
    try:
        libc.mallopt(M_ARENA_MAX, 1)
    except AttributeError:
        pass  # a C library without arenas to set


def main() -> None:
    """The decoders' parent: serve the host over descriptor 3."""
    size_thread_stacks()
    one_arena()
    cv2.setNumThreads(1)
    parent = Parent()
    warm_up()
    parent.serve(parent.confine())


if __name__ == "__main__":  # pragma: no cover - runs in decoder processes
    main()
