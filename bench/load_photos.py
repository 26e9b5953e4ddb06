"""Four photos of 48 MP (8000 x 6000 camera JPEGs: baseline, one scan)
saved at once, each on a thread of its own, as a photo service's upload
handlers do: at the default memory budget, against the same saves with a
budget so large that nothing waits for it (as decodes ran before the budget
existed). Each decode reserves what its header's kind of file may need, so
the four decode together within the default 1.5 GiB: target 1.2.

The same four as progressive JPEGs (whose decoder buffers the whole image)
are reported too, not judged: they reserve what a progressive colour file
may need, and decode two at a time.

Run alone with `python bench/load_photos.py`; `bench/run.py` runs it too.
"""

from __future__ import annotations

import json
import subprocess
import sys

CHILD = r"""
import base64, json, os, sys, tempfile, threading, time
import cv2, numpy as np
from halvorn.vantry.data._ferrick import save_image_sequence_to_hdd, set_decode_memory_budget
budget, progressive = int(sys.argv[1]), sys.argv[2] == "progressive"
if budget:
    set_decode_memory_budget(budget)
rng = np.random.default_rng(7)
y, x = np.mgrid[0:6000, 0:8000]
picture = np.stack([x * 255 // 8000, y * 255 // 6000, (x + y) % 256], axis=-1).astype(np.uint8)
picture = cv2.add(picture, rng.integers(0, 24, picture.shape, dtype=np.uint8))
flags = [cv2.IMWRITE_JPEG_QUALITY, 92] + ([cv2.IMWRITE_JPEG_PROGRESSIVE, 1] if progressive else [])
data = cv2.imencode(".jpg", picture, flags)[1].tobytes()
payloads = [{"data_base64": base64.b64encode(data + bytes([i])).decode()} for i in range(4)]


def save_all():
    folders = [tempfile.mkdtemp() for _ in payloads]
    threads = [threading.Thread(target=save_image_sequence_to_hdd, args=(folder, [{"name": "p.jpg", "image": p}]))
               for folder, p in zip(folders, payloads)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.perf_counter() - start
    assert all(os.path.exists(os.path.join(f, "p.jpg")) for f in folders)
    return took


save_all()  # the decoder processes, started
print(json.dumps(min(save_all() for _ in range(3))))
"""


def timed(budget: int, kind: str) -> float:
    done = subprocess.run([sys.executable, "-c", CHILD, str(budget), kind], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout.splitlines()[-1])


def main() -> int:
    unbounded = 1 << 42
    missed = 0
    for kind, judged in (("baseline", True), ("progressive", False)):
        ours, peer = timed(0, kind), timed(unbounded, kind)
        ratio = ours / peer
        over = judged and ratio > 1.2
        missed += over
        print(f"4 saves at once of 48 MP {kind} JPEGs: {ours * 1e3:.0f} ms at the default budget, "
              f"{peer * 1e3:.0f} ms with no budget in the way; ratio {ratio:.2f}"
              f"{' (target 1.2)' if judged else ' (reported)'}{'   <-- above target' if over else ''}")
    return 1 if missed else 0


if __name__ == "__main__":
    raise SystemExit(main())
