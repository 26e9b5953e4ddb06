"""What the decoder process's own decode of a file costs, by the kind of file
its header tells: the figures behind the header kinds of
`native/common/vantry/decode_limits.h` (PNG by depth, colour type and
interlace; progressive JPEG by its components).

Each file is decoded as a decoder process decodes it: the decoder's program
(`src/halvorn/vantry/data/_decoder.py`) is loaded, warmed up and one thread
set, then a child is forked per file, which receives the file's bytes over a
socket, decodes them and writes the pixel file, with the program's own
functions. What counts is what the child's address-space limit counts: its
peak address space over the parent's size when it forked (the file's bytes
included). Noise is the dearest content: its files are largest.

    python bench/measure_header_kinds.py fit [NAME...]     # the table
    python bench/measure_header_kinds.py verify [NAME...]  # each at VERIFY_SIDE
                                                           # under the library's limit

`verify` decodes through the library itself (`decode_image_file`, the real
decoder processes and their limits). It needs a few GB of memory: it is run
by hand, not by `bench/run.py`.
"""

from __future__ import annotations

import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(ROOT, "src", "halvorn", "vantry", "data", "_decoder.py")

# ---------------------------------------------------------------------------
# PNG files of every colour type, depth and interlace, written here (no
# common encoder writes them all).
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def rows(a: np.ndarray, depth: int) -> bytes:
    """The filtered rows (filter 0) of samples `a` (height, width, channels)."""
    h = a.shape[0]
    flat = a.reshape(h, -1)
    if depth == 16:
        packed = flat.astype(">u2").view(np.uint8).reshape(h, -1)
    elif depth == 8:
        packed = flat.astype(np.uint8)
    else:
        bits = np.unpackbits(flat.astype(np.uint8)[..., None], axis=-1)[..., 8 - depth:].reshape(h, -1)
        packed = np.packbits(bits, axis=-1)
    return np.concatenate([np.zeros((h, 1), np.uint8), packed], axis=1).tobytes()


def png_file(a: np.ndarray, depth: int, colour: int, interlace: bool, trns: bool = False,
             animated: bool = False) -> bytes:
    h, w = a.shape[:2]
    raw = b"".join(rows(a[y0::dy, x0::dx], depth) for x0, y0, dx, dy in ADAM7
                   if a[y0::dy, x0::dx].size) if interlace else rows(a, depth)
    out = [b"\x89PNG\r\n\x1a\n", chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, int(interlace)))]
    if colour == 3:
        n = 1 << depth
        out.append(chunk(b"PLTE", bytes((i * 37 + c * 91) % 256 for i in range(n) for c in range(3))))
    if trns:
        if colour == 3:
            out.append(chunk(b"tRNS", bytes(range(255, 255 - (1 << depth), -1))[:1 << depth]))
        elif colour == 0:
            out.append(chunk(b"tRNS", struct.pack(">H", 1)))
        elif colour == 2:
            out.append(chunk(b"tRNS", struct.pack(">HHH", 1, 2, 3)))
    if animated:
        out.append(chunk(b"acTL", struct.pack(">II", 1, 0)))
        out.append(chunk(b"fcTL", struct.pack(">IIIIIHHBB", 0, w, h, 0, 0, 1, 10, 0, 0)))
    data = zlib.compress(raw, 1)
    for at in range(0, len(data), 1 << 20):
        out.append(chunk(b"IDAT", data[at:at + (1 << 20)]))
    out.append(chunk(b"IEND", b""))
    return b"".join(out)


def png_variant(name: str) -> tuple:
    """png-<depth>-<colour>[-i][-t][-a]: depth, colour type, interlace, tRNS, animated."""
    parts = name.split("-")
    return int(parts[1]), int(parts[2]), "i" in parts[3:], "t" in parts[3:], "a" in parts[3:]


PNG_DEPTHS = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}
PNG_NAMES = [f"png-{d}-{c}{'-i' if i else ''}{s}" for c, ds in PNG_DEPTHS.items() for d in ds for i in (False, True)
             for s in ([""] + (["-t"] if c in (0, 2, 3) else []))]
PNG_NAMES += [f"png-{d}-{c}{i}-a" for c in (2, 6) for d in (8, 16) for i in ("", "-i")]
PNG_NAMES += ["png-8-3-t-a", "png-16-0-a", "png-16-4-a"]

# Progressive JPEG: components (1 grey, 3 YCbCr, 4 Adobe CMYK), sampling.
JPEG_VARIANTS = {
    "jpeg-progressive-grey": ("L", {"progressive": True, "quality": 100}),
    "jpeg-progressive-420": ("RGB", {"progressive": True, "quality": 95}),
    "jpeg-progressive-444": ("RGB", {"progressive": True, "quality": 100, "subsampling": 0}),
    "jpeg-progressive-cmyk": ("CMYK", {"progressive": True, "quality": 100}),
    "jpeg-progressive-cmyk-q75": ("CMYK", {"progressive": True, "quality": 75}),
    "jpeg-baseline-444": ("RGB", {"quality": 100, "subsampling": 0}),
    "jpeg-baseline-cmyk": ("CMYK", {"quality": 100}),
}


def picture(name: str, side: int) -> bytes:
    rng = np.random.default_rng(side)
    if name.startswith("png-"):
        depth, colour, interlace, trns, animated = png_variant(name)
        a = rng.integers(0, 1 << depth, (side, side, CHANNELS[colour]), dtype=np.uint32)
        return png_file(a.astype(np.uint16 if depth == 16 else np.uint8), depth, colour, interlace, trns, animated)
    from PIL import Image, ImageFile

    ImageFile.MAXBLOCK = 1 << 30  # a progressive JPEG is written in one piece
    mode, options = JPEG_VARIANTS[name]
    channels = {"L": 1, "RGB": 3, "CMYK": 4}[mode]
    a = rng.integers(0, 256, (side, side, channels), dtype=np.uint8)
    out = io.BytesIO()
    Image.frombytes(mode, (side, side), a.tobytes()).save(out, "JPEG", **options)
    return out.getvalue()


# ---------------------------------------------------------------------------
# The decoder's own decode, in a child forked from a warmed-up decoder.
CHILD = r"""
import importlib.util, json, mmap, os, socket, sys
spec = importlib.util.spec_from_file_location("decoder_program", sys.argv[1])
program = importlib.util.module_from_spec(spec)
spec.loader.exec_module(program)
program.cv2.setNumThreads(1)
program.warm_up()
statm = os.open("/proc/self/statm", os.O_RDONLY)


def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(key))


for path in sys.argv[2:]:
    size = os.stat(path).st_size
    host, child_end = socket.socketpair()
    report_r, report_w = os.pipe()
    space = int(os.pread(statm, 64, 0).split()[0]) * mmap.PAGESIZE
    pid = os.fork()
    if pid == 0:
        host.close()
        data = program.receive(child_end.fileno(), size)
        state, image, text = program.decode(data)
        del data
        shape = None if image is None else list(image.shape)
        dtype = None if image is None else image.dtype.str
        if image is not None:
            fd, _ = program.pixels_file(image)
            os.close(fd)
        image = None
        os.write(report_w, json.dumps({"state": state, "shape": shape, "dtype": dtype, "text": text.decode()[:200],
                                       "address_space": status("VmPeak:") - space, "file": size}).encode())
        os._exit(0)
    child_end.close()
    with open(path, "rb") as f:
        host.sendall(f.read())
    os.close(report_w)
    out = b""
    while chunk := os.read(report_r, 65536):
        out += chunk
    os.close(report_r)
    os.waitpid(pid, 0)
    host.close()
    print(out.decode(), flush=True)
"""


def measure(paths: list[str]) -> list[dict]:
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1",
           "OPENCV_LOG_LEVEL": "SILENT"}
    done = subprocess.run([sys.executable, "-c", CHILD, PROGRAM, *paths], capture_output=True, text=True, env=env,
                          check=True)
    return [json.loads(line) for line in done.stdout.splitlines()]


def fit(names: list[str], sizes=(2048, 4096)) -> None:
    print(f"{'kind':28} {'decodes to':>16} {'B/px':>7} {'fixed MB':>8} {'file B/px':>9} {'worst B/px':>10}")
    with tempfile.TemporaryDirectory() as directory:
        for name in names:
            paths = []
            for side in sizes:
                path = os.path.join(directory, f"{name}-{side}")
                with open(path, "wb") as f:
                    f.write(picture(name, side))
                paths.append(path)
            got = measure(paths)
            for path in paths:
                os.unlink(path)
            if any(g["state"] != 0 or g["shape"] is None for g in got):
                print(f"{name:28} not decoded: {got[0]['state']} {got[0]['text']!r}", flush=True)
                continue
            (a, b), (pa, pb) = got, [s * s for s in sizes]
            per_px = (b["address_space"] - a["address_space"]) / (pb - pa)
            fixed = a["address_space"] - per_px * pa
            worst = max(g["address_space"] / p for g, p in zip(got, (pa, pb)))
            shown = "x".join(map(str, b["shape"][2:] or [1])) + " " + b["dtype"]
            print(f"{name:28} {shown:>16} {per_px:7.2f} {fixed / 1e6:8.1f} {b['file'] / pb:9.2f} {worst:10.2f}",
                  flush=True)
            print("  " + json.dumps(got), file=sys.stderr, flush=True)


VERIFY = r"""
import sys
from halvorn.vantry.data._ferrick import _decode_image_file as decode_image_file
for path in sys.argv[1:]:
    image = decode_image_file(open(path, "rb").read())
    print(path.rsplit("/", 1)[1], "decoded", image.shape, image.dtype, flush=True)
"""


def verify(names: list[str]) -> None:
    side = int(os.environ.get("VERIFY_SIDE", "8192"))
    with tempfile.TemporaryDirectory() as directory:
        for name in names:
            path = os.path.join(directory, f"{name}-{side}")
            with open(path, "wb") as f:
                f.write(picture(name, side))
            done = subprocess.run([sys.executable, "-c", VERIFY, path], capture_output=True, text=True)
            print(done.stdout.strip() or f"{name}-{side} REFUSED: {done.stderr.strip()[-400:]}", flush=True)
            os.unlink(path)


if __name__ == "__main__":
    job, *rest = sys.argv[1:] or ["fit"]
    names = rest or PNG_NAMES + list(JPEG_VARIANTS)
    {"fit": fit, "verify": verify}[job](names)
