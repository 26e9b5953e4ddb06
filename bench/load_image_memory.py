"""Memory per pixel of reading an image, per format, decoded in the host's
own process: what a host that chose `set_decode_in_process` plans for (by
default the decode runs in a decoder process under limits of its own).

The pixel limit bounds pixels, not memory: within it, a small file (a flat
picture compresses to almost nothing) makes the decoder fill the whole
picture it claims. For each format, a child process saves, loads and asks
for the region's image of a flat picture in the richest sample type and
channel count that the decoder gives for that format, and prints its peak
resident memory over its baseline, per pixel. README.md states these
figures, rounded up; `main()` fails when a format exceeds its figure there.

Run: `scripts/dev bench memory` (or this file on its own).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

# The picture's side: large enough that the decode dwarfs everything else.
SIDE = 2000

# Per format: the pictures (sample type:channels) to try, richest first, for
# the richest that OpenCV writes in it, and the bytes per pixel that
# README.md states.
FORMATS = {
    "png": (".png", ["uint16:4"], 17),
    "jpeg": (".jpg", ["uint8:3"], 7),
    "jpeg 2000": (".jp2", ["uint16:4", "uint16:3", "uint8:3"], 19),
    "webp": (".webp", ["uint8:4"], 9),
    "avif": (".avif", ["uint16:4", "uint8:4", "uint8:3"], 34),
    "gif": (".gif", ["uint8:4", "uint8:3"], 17),
    "tiff": (".tiff", ["float32:4", "uint16:4"], 49),
    "bmp": (".bmp", ["uint8:4"], 14),
    "pnm": (".ppm", ["uint16:3"], 21),
    "pam": (".pam", ["uint16:4", "uint16:3", "uint8:4", "uint8:3"], 11),
    "pfm": (".pfm", ["float32:3"], 37),
    "sun raster": (".sr", ["uint8:3"], 11),
    "radiance hdr": (".hdr", ["float32:3"], 26),
}

CHILD = r"""
import base64, json, sys, tempfile
import cv2, numpy as np
from halvorn.vantry.data._ferrick import load_image_sequence_from_hdd, save_image_sequence_to_hdd, set_decode_in_process
from halvorn.vantry.fields.wistane import build_numpy_array_from_image_payload

set_decode_in_process()
ext, side = sys.argv[1], int(sys.argv[2])

def encode(kinds, n):
    dtype, channels = kinds.split(":")
    try:
        ok, encoded = cv2.imencode(ext, np.full((n, n, int(channels)), 1, dtype))
    except cv2.error:
        return None
    return encoded if ok else None

def richest():
    # Some pictures OpenCV writes but does not read back; a small one tells.
    for kinds in sys.argv[3:]:
        small = encode(kinds, 64)
        if small is not None and cv2.imdecode(small, cv2.IMREAD_UNCHANGED) is not None:
            return kinds, base64.b64encode(small).decode()
    raise SystemExit(1)

def roads(text, directory):
    payload = {"data_base64": text, "mime": "image/x", "width": 1, "height": 1}
    save_image_sequence_to_hdd(directory, [{"name": "x", "image": payload}])
    load_image_sequence_from_hdd(directory, [{"name": "x"}])
    build_numpy_array_from_image_payload(payload)

def status_kib(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key))

kinds, small = richest()
big = base64.b64encode(encode(kinds, side)).decode()
with tempfile.TemporaryDirectory() as directory:
    roads(small, directory)  # loads the codec
    # The peak so far (the encoding of the picture) is forgotten.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    baseline = status_kib("VmRSS:")
    roads(big, directory)
    peak = status_kib("VmHWM:")
print(json.dumps({"kinds": kinds, "file_bytes": len(big) * 3 // 4, "bytes_per_pixel": (peak - baseline) * 1024 / side**2}))
"""


def measure(ext: str, kinds: list[str]) -> dict | None:
    env = {**os.environ, "OPENCV_LOG_LEVEL": "SILENT"}
    done = subprocess.run(
        [sys.executable, "-c", CHILD, ext, str(SIDE), *kinds], capture_output=True, text=True, env=env,
    )
    if done.returncode:
        return None  # this OpenCV writes no such file
    return json.loads(done.stdout)


def main() -> int:
    print(f"\n{'format':14} {'picture':>10} {'file B/pixel':>12} {'peak B/pixel':>12} {'stated':>7}")
    missed = 0
    for name, (ext, kinds, stated) in FORMATS.items():
        got = measure(ext, kinds)
        if got is None:
            print(f"{name:14}   (not written by this OpenCV)")
            continue
        over = got["bytes_per_pixel"] > stated
        missed += over
        print(f"{name:14} {got['kinds']:>10} {got['file_bytes'] / SIDE**2:12.2f} "
              f"{got['bytes_per_pixel']:12.1f} {stated:>7}{'   <-- above the stated figure' if over else ''}")
    return missed


if __name__ == "__main__":
    sys.exit(1 if main() else 0)
