"""What the decoder processes cost: the pool's start-up, an idle decoder's
memory, and the round trip of one decode (file bytes in, pixels out through
shared memory) against OpenCV decoding in this process. Each figure is
taken in a fresh child process, so that no decoder process of an earlier
case is running yet.

Targets: a save of images that this library encoded itself starts no
decoder process (the digest skip); a collection of 8 tiny files that each
claim half the pixel limit peaks at no more than 1.5 times the memory of
one of them alone (the default memory budget decodes them one at a time);
60 s after its last decode, no decoder process is left. The round trip is reported, not judged:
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


# The memory of the host and its decoder processes together (the sum of
# their resident memory, sampled while a collection loads) for a collection
# of `count` tiny files that each claim half the pixel limit, at the
# default memory budget.
HALF_LIMIT = r"""
import json, os, struct, sys, tempfile, threading
import cv2, numpy as np
from halvorn.vantry.data._ferrick import _decoder_pids, load_image_sequence_from_hdd

def rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmRSS:"))
    except (OSError, StopIteration):
        return 0

count = int(sys.argv[1])
data = bytearray(cv2.imencode(".jpg", np.full((8, 8, 3), 128, np.uint8))[1].tobytes())
struct.pack_into(">HH", data, data.index(b"\xff\xc0") + 5, 9459, 9459)  # 9459^2: half the limit
folder = tempfile.mkdtemp()
for i in range(count):
    open(f"{folder}/{i}.jpg", "wb").write(data)
peak, done = [0], threading.Event()

def decoding(pids):
    # Each file is decoded by a child of a decoder process.
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                out += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return out

def sample():
    while not done.is_set():
        pids = _decoder_pids()
        peak[0] = max(peak[0], rss(os.getpid()) + sum(rss(pid) for pid in pids + decoding(pids)))

sampler = threading.Thread(target=sample)
sampler.start()
loaded = load_image_sequence_from_hdd(folder, [{"name": f"{i}.jpg"} for i in range(count)])
done.set()
sampler.join()
print(json.dumps({"peak": peak[0], "loaded": sum("image" in item for item in loaded), "bytes": len(data)}))
"""

# The pool 60 s after its last decode, at the default idle time: the live
# decoder processes and the ended ones not yet collected (zombies).
IDLE = r"""
import json, os, tempfile, time
import cv2, numpy as np
from halvorn.vantry.data._ferrick import _decoder_pids, load_image_sequence_from_hdd
folder = tempfile.mkdtemp()
for i in range(16):
    cv2.imwrite(f"{folder}/{i}.png", np.full((8, 8, 3), i, np.uint8))
load_image_sequence_from_hdd(folder, [{"name": f"{i}.png"} for i in range(16)])
busy = _decoder_pids()
time.sleep(60)
zombies = [pid for pid in busy if os.path.exists(f"/proc/{pid}")]
print(json.dumps({"started": len(busy), "left": len(_decoder_pids()), "zombies": len(zombies)}))
"""


def half_limit_collection() -> int:
    runs = {n: json.loads(subprocess.run([sys.executable, "-c", HALF_LIMIT, str(n)], capture_output=True,
                                         text=True, check=True).stdout) for n in (1, 8)}
    ratio = runs[8]["peak"] / runs[1]["peak"]
    print(f"peak memory, host + decoders, of 8 tiny files ({runs[1]['bytes']} bytes) each claiming half the "
          f"pixel limit: {runs[8]['peak'] / 2**20:.0f} MB; one alone: {runs[1]['peak'] / 2**20:.0f} MB; "
          f"ratio {ratio:.2f} (target 1.5){'   <-- above target' if ratio > 1.5 else ''}")
    return ratio > 1.5


def main() -> int:
    idle = subprocess.Popen([sys.executable, "-c", IDLE], stdout=subprocess.PIPE, text=True)
    run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, check=True)
    out = json.loads(run.stdout.splitlines()[-1])
    missed = half_limit_collection()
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
    left = json.loads(idle.communicate()[0])
    missed += bool(left["left"] or left["zombies"])
    print(f"decoder processes 60 s after the last decode (default idle time 30 s): {left['left']} left, "
          f"{left['zombies']} not collected, of {left['started']} (target 0)"
          f"{'   <-- above target' if left['left'] or left['zombies'] else ''}")
    return 1 if missed else 0


if __name__ == "__main__":
    raise SystemExit(main())
