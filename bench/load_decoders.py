"""What the decoder processes cost: the pool's start-up, an idle decoder's
memory, and the round trip of one decode (file bytes in, pixels out through
shared memory) against OpenCV decoding in this process. Each figure is
taken in a fresh child process, so that no decoder process of an earlier
case is running yet.

Target: a save of images that this library encoded itself starts no
decoder process (the digest skip). The round trip is reported, not judged:
one decode in a decoder process runs single-threaded and copies its pixels
once, so it costs more than the decode in process; a collection's files
decode in parallel, and its save and load are judged against the bare
OpenCV loop in bench_skelby.py.

Run alone with `python bench/load_decoders.py`; `bench/run.py` runs it too.
"""

from __future__ import annotations

import json
import subprocess
import sys

CHILD = r"""
import json, os, sys, tempfile, time
import cv2, numpy as np
from halvorn.vantry.data._ferrick import _decode_image_file, _decoder_pids, save_image_sequence_to_hdd
from halvorn.vantry.data.skelby import Skelby

def picture(h, w):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([x * 255 // w, y * 255 // h, (x + y) % 256], axis=-1).astype(np.uint8)

out = {}
# A save of the library's own encodings decodes nothing.
collection = Skelby.from_numpy_arrays(tempfile.mkdtemp(), [(f"{i}.png", picture(48, 64)) for i in range(20)])
collection.save_to_hdd()
out["own_save_pids"] = len(_decoder_pids())

tiny = cv2.imencode(".png", picture(8, 8))[1].tobytes()
start = time.perf_counter()
_decode_image_file(tiny)
out["first_decode"] = time.perf_counter() - start
start = time.perf_counter()
_decode_image_file(tiny)
out["warm_decode"] = time.perf_counter() - start
(pid,) = _decoder_pids()
status = open(f"/proc/{pid}/status").read()
out["idle_rss_kb"] = int(status.split("VmRSS:")[1].split()[0])

rows = []
for label, ext, h, w in [("PNG 640x480x3", ".png", 480, 640), ("PNG 1920x1080x3", ".png", 1080, 1920),
                         ("JPEG 4000x3000x3", ".jpg", 3000, 4000)]:
    data = cv2.imencode(ext, picture(h, w))[1].tobytes()
    view = np.frombuffer(data, np.uint8)
    best_here = best_there = float("inf")
    for _ in range(7):
        t = time.perf_counter(); cv2.imdecode(view, cv2.IMREAD_UNCHANGED); best_here = min(best_here, time.perf_counter() - t)
        t = time.perf_counter(); _decode_image_file(data); best_there = min(best_there, time.perf_counter() - t)
    rows.append((label, len(data), h * w * 3, best_here, best_there))
out["rows"] = rows
print(json.dumps(out))
"""


def main() -> int:
    run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, check=True)
    out = json.loads(run.stdout.splitlines()[-1])
    missed = 0
    own = out["own_save_pids"]
    missed += own != 0
    print(f"decoder processes started by a save of 20 library-encoded PNG: {own} (target 0)"
          f"{'   <-- above target' if own else ''}")
    print(f"pool start-up (first decode of a tiny PNG, one process): {out['first_decode'] * 1e3:8.1f} ms;"
          f" warm: {out['warm_decode'] * 1e3:6.2f} ms")
    print(f"idle decoder process: {out['idle_rss_kb'] / 1024:.1f} MB resident")
    print(f"{'round trip of one decode':28} {'bytes in':>10} {'pixels out':>12} {'in process':>11} "
          f"{'decoder':>10} {'ratio':>6}")
    for label, size, pixels, here, there in out["rows"]:
        print(f"{label:28} {size:10} {pixels:12} {here * 1e3:8.2f} ms {there * 1e3:7.2f} ms "
              f"{there / here:6.2f}")
    return 1 if missed else 0


if __name__ == "__main__":
    raise SystemExit(main())
