"""What decoding a valid file costs, per format: the figures behind
`native/common/vantry/decode_limits.h`.

For each format, the dearest valid files that common encoders write
(progressive and CMYK JPEG, 16-bit and alpha PNG, tiled and
multi-resolution JPEG 2000, float and tiled TIFF, ...) are decoded with
`cv2.imdecode(..., IMREAD_UNCHANGED)`, one thread, each in a fresh child
that first decodes a small file of the same kind (the codec's own set-up
is then paid). The child prints the decode's growth of address space
(VmPeak over VmSize before it: what RLIMIT_AS counts), of resident memory
(VmHWM over VmRSS) and its CPU time. Flat pictures give the memory (a
decoder's buffers do not depend on the content); noise gives the CPU
(entropy decoding does). Two sizes give bytes and CPU per pixel and the
fixed part.

    python bench/measure_decode_limits.py fit          # the table
    python bench/measure_decode_limits.py verify NAME  # NAME's worst file at
                                                       # the pixel limit under
                                                       # the limits it gets

`verify` decodes in a child under RLIMIT_AS = its VmSize + the memory
limit that `decode_limits_for` gives (as a decoder process sets it) and
reports the CPU used against the CPU limit. Every decode runs
DECODES_AT_ONCE times at once (8 unless set), and the dearest counts. It needs several GB of memory
and minutes of CPU: it is run by hand, not by `bench/run.py`.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

# Pixels allowed by the guard, and the squares measured.
PIXEL_LIMIT = 178956970
LIMIT_SIDE = 13376  # the largest square within it, whole blocks of 32 (13376^2 = 178,917,376)

# name: (encoder, extension or format, picture "dtype:channels", options)
VARIANTS = {
    "jpeg-baseline": ("cv2", ".jpg", "uint8:3", {}),
    "jpeg-progressive-444": ("pil", "JPEG", "RGB", {"progressive": True, "subsampling": 0, "quality": 95}),
    "jpeg-progressive-cmyk": ("pil", "JPEG", "CMYK", {"progressive": True, "quality": 95}),
    "jpeg-cmyk": ("pil", "JPEG", "CMYK", {"quality": 95}),
    "jpeg-baseline-444": ("pil", "JPEG", "RGB", {"subsampling": 0, "quality": 100}),
    "jpeg-baseline-grey": ("pil", "JPEG", "L", {"quality": 100}),
    "jpeg-cmyk-444": ("pil", "JPEG", "CMYK", {"subsampling": 0, "quality": 100}),
    "png-16bit-rgba": ("cv2", ".png", "uint16:4", {}),
    "png-8bit-rgba": ("cv2", ".png", "uint8:4", {}),
    "jpeg2000-16bit-rgba": ("cv2", ".jp2", "uint16:4", {}),
    "jpeg2000-tiled": ("pil", "JPEG2000", "RGBA", {"tile_size": (256, 256)}),
    "jpeg2000-resolutions": ("pil", "JPEG2000", "RGBA", {"num_resolutions": 8}),
    "webp-lossless-rgba": ("pil", "WEBP", "RGBA", {"lossless": True, "method": 0}),
    "webp-lossy-rgba": ("pil", "WEBP", "RGBA", {"quality": 90, "method": 0}),
    "avif-12bit-rgba": ("cv2", ".avif", "uint16:4", {"speed": 10, "depth": 12}),
    "avif-12bit-rgba-lossless": ("cv2", ".avif", "uint16:4", {"speed": 10, "depth": 12, "quality": 100}),
    "avif-rgba": ("pil", "AVIF", "RGBA", {"speed": 10}),
    "tiff-float-rgba": ("cv2", ".tiff", "float32:4", {}),
    "tiff-16bit-rgba": ("cv2", ".tiff", "uint16:4", {}),
    "tiff-double-rgba": ("tifffile", None, "float64:4", {"photometric": "rgb", "extrasamples": ["unassalpha"], "compression": "zlib"}),
    "tiff-tiled-16bit": ("tifffile", None, "uint16:4", {"tile": (256, 256), "photometric": "rgb", "extrasamples": ["unassalpha"]}),
    "tiff-planar-16bit": ("tifffile", None, "uint16:4", {"planarconfig": "separate", "photometric": "rgb", "extrasamples": ["unassalpha"]}),
    "bmp-rgba": ("cv2", ".bmp", "uint8:4", {}),
    "gif": ("pil", "GIF", "P", {}),
    "pnm-16bit": ("cv2", ".ppm", "uint16:3", {}),
    "pam-16bit-rgba": ("cv2", ".pam", "uint16:4", {"tupletype": "IMWRITE_PAM_FORMAT_RGB_ALPHA"}),
    "pam-16bit": ("cv2", ".pam", "uint16:3", {"tupletype": "IMWRITE_PAM_FORMAT_RGB"}),
    "pfm": ("cv2", ".pfm", "float32:3", {}),
    "sun-raster": ("cv2", ".sr", "uint8:3", {}),
    "radiance": ("cv2", ".hdr", "float32:3", {}),
}

# The format that `decode_limits_for` is asked about for each variant.
FORMAT_OF = {
    "jpeg": "jpeg", "png": "png", "jpeg2000": "jpeg2000", "webp": "webp", "avif": "avif", "tiff": "tiff",
    "bmp": "bmp", "gif": "gif", "pnm": "any_map", "pam": "arbitrary_map", "pfm": "float_map",
    "sun": "sun_raster", "radiance": "radiance",
}

ENCODE = r"""
import io, json, sys
import numpy as np
encoder, fmt, picture, options, side, content, path = sys.argv[1:]
options, side = json.loads(options), int(side)
if "tile_size" in options: options["tile_size"] = tuple(options["tile_size"])
if "tile" in options: options["tile"] = tuple(options["tile"])
rng = np.random.default_rng(1)

def array(dtype, channels):
    top = {"uint8": 255, "uint16": (1 << options.get("depth", 16)) - 1, "float32": 1.0, "float64": 1.0}[dtype]
    if content == "noise":
        a = rng.random((side, side, channels), dtype=np.float32) * top
    else:  # flat, with a gentle slope so no encoder takes a shortcut
        a = np.empty((side, side, channels), np.float32)
        a[...] = (np.arange(side, dtype=np.float32) % 64 / 64 * top)[:, None, None]
    return a.astype(dtype)

if encoder == "cv2":
    import cv2
    dtype, channels = picture.split(":")
    params = [cv2.IMWRITE_AVIF_SPEED, options["speed"], cv2.IMWRITE_AVIF_DEPTH, options["depth"]] if "speed" in options else []
    if "quality" in options:
        params += [cv2.IMWRITE_AVIF_QUALITY, options["quality"]]
    if "tupletype" in options:
        params = [cv2.IMWRITE_PAM_TUPLETYPE, getattr(cv2, options["tupletype"])]
    ok, data = cv2.imencode(fmt, array(dtype, int(channels)), params)
    assert ok
    data = data.tobytes()
elif encoder == "tifffile":
    import tifffile
    dtype, channels = picture.split(":")
    out = io.BytesIO()
    tifffile.imwrite(out, array(dtype, int(channels)), **options)
    data = out.getvalue()
else:
    from PIL import Image, ImageFile
    ImageFile.MAXBLOCK = 1 << 30  # a progressive JPEG is written in one piece
    channels = {"RGB": 3, "RGBA": 4, "CMYK": 4, "P": 1}[picture]
    a = array("uint8", channels)
    image = Image.fromarray(a[..., 0], "L").convert("P") if picture == "P" else Image.frombytes(picture, (side, side), a.tobytes())
    out = io.BytesIO()
    image.save(out, fmt, **options)
    data = out.getvalue()
open(path, "wb").write(data)
"""

DECODE = r"""
import json, resource, sys, time
import cv2, numpy as np
cv2.setNumThreads(0)
small, big, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

def decode(path):
    return cv2.imdecode(np.fromfile(path, np.uint8), cv2.IMREAD_UNCHANGED)

assert decode(small) is not None
data = np.fromfile(big, np.uint8)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
size, rss = status("VmSize:"), status("VmRSS:")
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (size + limit, resource.RLIM_INFINITY))
start = time.process_time()
try:
    image = cv2.imdecode(data, cv2.IMREAD_UNCHANGED)
except (cv2.error, MemoryError) as e:
    image = None
cpu = time.process_time() - start
print(json.dumps({
    "decoded": None if image is None else list(image.shape),
    "address_space": status("VmPeak:") - size, "resident": status("VmHWM:") - rss,
    "cpu": cpu, "peak_before": status("VmPeak:") >= size,
}))
"""


def encode(name: str, side: int, content: str, directory: str) -> str:
    encoder, fmt, picture, options = VARIANTS[name]
    path = os.path.join(directory, f"{name}-{side}-{content}")
    if not os.path.exists(path):
        subprocess.run([sys.executable, "-c", ENCODE, encoder, str(fmt), picture, json.dumps(options), str(side), content, path], check=True)
    return path


# How many decodes of a file run at once: decoders share the machine with
# each other and with other work, and their CPU time grows with it (caches,
# memory bandwidth); each figure is the dearest of the decodes.
AT_ONCE = int(os.environ.get("DECODES_AT_ONCE", "8"))


def decode(small: str, big: str, limit: int = 0) -> dict:
    # One thread, as in a decoder process: a thread of numpy's BLAS would
    # take an allocation arena of its own into the address space.
    env = {**os.environ, "OPENCV_LOG_LEVEL": "SILENT", "OPENCV_IO_MAX_IMAGE_PIXELS": str(1 << 40),
           "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    runs = [subprocess.Popen([sys.executable, "-c", DECODE, small, big, str(limit)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env) for _ in range(AT_ONCE)]
    results = []
    for run in runs:
        out, err = run.communicate()
        if run.returncode:
            results.append({"decoded": None, "died": run.returncode, "stderr": err[-300:]})
        else:
            results.append(json.loads(out))
    failed = [r for r in results if r["decoded"] is None]
    if failed:
        return failed[0]
    return max(results, key=lambda r: (r["cpu"], r["address_space"])) | {
        "address_space": max(r["address_space"] for r in results), "resident": max(r["resident"] for r in results)}


def fit(names: list[str], sizes=(1024, 4096)) -> None:
    print(f"{'variant':24} {'AS B/px':>8} {'AS fixed MB':>11} {'RSS B/px':>8} {'CPU ns/px':>9} {'CPU fixed ms':>12} {'file B/px':>9}")
    with tempfile.TemporaryDirectory() as directory:
        for name in names:
            try:
                fit_one(name, sizes, directory)
            except subprocess.CalledProcessError as e:
                print(f"{name:24} not written here ({e.returncode})", flush=True)


def fit_one(name: str, sizes: tuple, directory: str) -> None:
    """One variant's row: flat pictures at two sizes for memory, noise for CPU."""
    small = encode(name, 256, "flat", directory)
    flat = [decode(small, encode(name, s, "flat", directory)) | {"side": s} for s in sizes]
    noise = [decode(small, encode(name, s, "noise", directory)) | {"side": s} for s in sizes]
    if any(r["decoded"] is None for r in flat + noise):
        print(f"{name:24} failed: {[r.get('stderr') for r in flat + noise]}")
        return
    (a, b) = flat
    pa, pb = a["side"] ** 2, b["side"] ** 2
    per_px = (b["address_space"] - a["address_space"]) / (pb - pa)
    fixed = max(0.0, a["address_space"] - per_px * pa)
    rss = (b["resident"] - a["resident"]) / (pb - pa)
    (na, nb) = noise
    cpu = (nb["cpu"] - na["cpu"]) / (pb - pa)
    cpu_fixed = max(0.0, na["cpu"] - cpu * pa)
    cpu_flat = (b["cpu"] - a["cpu"]) / (pb - pa)
    file_bpp = os.path.getsize(encode(name, sizes[-1], "noise", directory)) / pb
    row = {"variant": name, "as_per_px": per_px, "as_fixed": fixed, "rss_per_px": rss, "cpu_ns_per_px": max(cpu, cpu_flat) * 1e9,
           "cpu_fixed_ms": cpu_fixed * 1e3, "file_per_px": file_bpp,
           "raw": {"flat": flat, "noise": noise}}
    print(f"{name:24} {per_px:8.2f} {fixed / 2**20:11.1f} {rss:8.2f} {row['cpu_ns_per_px']:9.1f} {row['cpu_fixed_ms']:12.1f} {file_bpp:9.2f}", flush=True)
    print("  " + json.dumps(row["raw"]), file=sys.stderr, flush=True)


def limits_for(name: str, side: int) -> tuple[int, int]:
    """`decode_limits_for` of the built library, through a small C++ program."""
    fmt = FORMAT_OF[name.split("-")[0]]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    exe = os.path.join(tempfile.gettempdir(), f"decode_limits_probe_{os.getpid()}")
    source = exe + ".cpp"
    with open(source, "w") as f:
        f.write(f"""#include <vantry/decode_limits.h>
#include <cstdio>
int main() {{ auto l = vantry::decode_limits_for(vantry::image_format::{fmt}, {side}, {side}, 3ull * {side} * {side});
printf("%llu %llu", (unsigned long long) l.memory_bytes, (unsigned long long) l.cpu_microseconds); }}""")
    subprocess.run(["c++", "-std=c++17", "-O1", "-I", os.path.join(root, "native", "common"), source, "-o", exe], check=True)
    memory, cpu = subprocess.run([exe], capture_output=True, text=True, check=True).stdout.split()
    os.unlink(source)
    os.unlink(exe)
    return int(memory), int(cpu)


def verify(names: list[str], side: int = LIMIT_SIDE, content: str = "flat") -> None:
    with tempfile.TemporaryDirectory(dir=os.environ.get("VERIFY_DIR")) as directory:
        for name in names:
            memory, cpu_us = limits_for(name, side)
            small = encode(name, 256, "flat", directory)
            big = encode(name, side, content, directory)
            got = decode(small, big, memory)
            ok = got["decoded"] is not None and got["cpu"] * 1e6 <= cpu_us
            print(f"{name:24} {side}x{side} {content}: limit {memory / 2**30:.2f} GiB, used "
                  f"{got.get('address_space', 0) / 2**30:.2f} GiB; CPU limit {cpu_us / 1e6:.1f} s, used "
                  f"{got.get('cpu', 0):.1f} s {'ok' if ok else '<-- REFUSED OR OVER: ' + json.dumps(got)}", flush=True)
            os.unlink(big)


BOMB = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[2])
import cv2, numpy as np
import image_bombs
cv2.setNumThreads(0)
data = np.frombuffer(dict(image_bombs.DECODER_BOMBS)[sys.argv[1]](), np.uint8)

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

cv2.imdecode(np.frombuffer(image_bombs.png_with_text(0), np.uint8), cv2.IMREAD_UNCHANGED)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
size, rss = status("VmSize:"), status("VmRSS:")
resource.setrlimit(resource.RLIMIT_AS, (size + (12 << 30), resource.RLIM_INFINITY))  # spare the machine
start = time.process_time()
try:
    image = cv2.imdecode(data, cv2.IMREAD_UNCHANGED)
except cv2.error as e:
    image = None
print(json.dumps({"bytes": len(data), "decoded": None if image is None else list(image.shape),
                  "address_space": status("VmPeak:") - size, "resident": status("VmHWM:") - rss,
                  "cpu": time.process_time() - start}))
"""


def bombs() -> None:
    """What each file of `tests/data/image_bombs.py` costs the decoder today."""
    tests = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "data")
    sys.path.insert(0, tests)
    from image_bombs import DECODER_BOMBS

    env = {**os.environ, "OPENCV_LOG_LEVEL": "SILENT"}
    print(f"{'file':44} {'bytes':>8} {'decoded':>16} {'AS MB':>8} {'RSS MB':>8} {'CPU s':>6}")
    for name, _ in DECODER_BOMBS:
        done = subprocess.run([sys.executable, "-c", BOMB, name, tests], capture_output=True, text=True, env=env, cwd=tests)
        if done.returncode:
            print(f"{name:44} died: {done.returncode} {done.stderr[-200:]!r}", flush=True)
            continue
        r = json.loads(done.stdout)
        shown = "x".join(map(str, r["decoded"])) if r["decoded"] else "none"
        print(f"{name:44} {r['bytes']:8} {shown:>16} {r['address_space'] / 2**20:8.0f} {r['resident'] / 2**20:8.0f} {r['cpu']:6.2f}", flush=True)


if __name__ == "__main__":
    job, *rest = sys.argv[1:] or ["fit"]
    if job == "fit":
        fit(rest or list(VARIANTS))
    elif job == "verify":
        side = int(os.environ.get("VERIFY_SIDE", LIMIT_SIDE))
        verify(rest, side, os.environ.get("VERIFY_CONTENT", "flat"))
    elif job == "bombs":
        bombs()
