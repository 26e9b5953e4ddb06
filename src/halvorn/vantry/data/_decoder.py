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
  refused its system-call filter (0 when the filter is in force).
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
    os.closerange(4, os.sysconf("SC_OPEN_MAX"))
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
# files), but it may not open a file for writing, make a socket or start a
# program: those calls fail with EPERM.
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO = 0x7FFF0000, 0x00050000
# Classic BPF: load a word of the call's data, compare, return.
BPF_LD_W_ABS, BPF_JEQ, BPF_JGE, BPF_JSET, BPF_RET = 0x20, 0x15, 0x35, 0x45, 0x06
# The calls denied outright, and those that open a file (the argument that
# holds their flags), per architecture: (audit arch, denied, opening, the
# lowest number of another ABI sharing the architecture, or 0).
SYSCALLS = {
    "x86_64": (0xC000003E, {"socket": 41, "socketpair": 53, "execve": 59, "execveat": 322,
                            "creat": 85, "openat2": 437}, {2: 1, 257: 2}, 0x40000000),
    "aarch64": (0xC00000B7, {"socket": 198, "socketpair": 199, "execve": 221, "execveat": 281,
                             "openat2": 437}, {56: 2}, 0),
}
WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC


class SockFilter(ctypes.Structure):
    """One instruction of a classic BPF program."""

    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]


class SockFprog(ctypes.Structure):
    """A classic BPF program, as prctl takes it."""

    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]


def filter_program(machine: str) -> list[tuple[int, int, int, int]]:
    """The filter's instructions for `machine` (KeyError for one without a
    table): (code, jump if true, jump if false, value), jumps counted from
    the next instruction."""
    arch, denied, opening, other_abi = SYSCALLS[machine]
    deny = SECCOMP_RET_ERRNO | errno.EPERM
    # The calls to look for, each with where it leads: the denial, or the
    # check of the flags of a call that opens a file.
    tests: list[tuple[int, int, object]] = [(BPF_JGE, other_abi, "deny")] if other_abi else []
    tests += [(BPF_JEQ, nr, "deny") for nr in denied.values()]
    tests += [(BPF_JEQ, nr, nr) for nr in opening]
    # The architecture first (a call of another one is denied), then the
    # call's number; the tests; allow; each opening call's check; deny.
    out = [(BPF_LD_W_ABS, 0, 0, 4), (BPF_JEQ, 1, 0, arch), (BPF_RET, 0, 0, deny),
           (BPF_LD_W_ABS, 0, 0, 0)]
    first_test = len(out)
    labels: dict[object, int] = {}
    at = first_test + len(tests) + 1
    for nr in opening:
        labels[nr] = at
        at += 3
    labels["deny"] = at
    for i, (op, value, label) in enumerate(tests):
        out.append((op, labels[label] - (first_test + i) - 1, 0, value))
    out.append((BPF_RET, 0, 0, SECCOMP_RET_ALLOW))
    for arg in opening.values():
        jset = len(out) + 1
        out += [(BPF_LD_W_ABS, 0, 0, 16 + 8 * arg), (BPF_JSET, labels["deny"] - jset - 1, 0, WRITE_FLAGS),
                (BPF_RET, 0, 0, SECCOMP_RET_ALLOW)]
    out.append((BPF_RET, 0, 0, deny))
    return out


def confine() -> int:
    """Takes what a decoder does not need: new privileges, core dumps, the
    kernel's preference for the host when memory runs out, and (with the
    system-call filter) files opened for writing, sockets and programs.
    Returns 0, or the errno with which the kernel refused the filter."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    try:
        with open("/proc/self/oom_score_adj", "w") as f:
            f.write("1000")
    except OSError:
        pass  # a kernel without it: nothing to raise
    libc = ctypes.CDLL(None, use_errno=True)
    prctl = libc.prctl
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    if prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0:
        return ctypes.get_errno() or errno.EPERM
    try:
        instructions = filter_program(platform.machine())
    except KeyError:
        return errno.ENOSYS
    code = (SockFilter * len(instructions))(*[SockFilter(*i) for i in instructions])
    program = SockFprog(len(instructions), code)
    if prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(program), 0, 0) != 0:
        return ctypes.get_errno() or errno.EPERM
    return 0


def main() -> None:
    """The decoder process: serve the host over descriptor 3."""
    cv2.setNumThreads(1)
    decoder = Decoder(socket.socket(fileno=3))
    decoder.serve(confine())


if __name__ == "__main__":  # pragma: no cover - runs in decoder processes
    main()
