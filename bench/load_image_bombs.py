"""CPU time to read or refuse each file of the image bomb table under 1 MB:
save (refused by the guard), load from a directory and the region's image,
each timed on its own, in CPU seconds of this process. Target: every road
of every file under 1 s.

The table holds the small files that claim more pixels than the limit, the
headers that the guard and the decoder could split apart, and progressive
JPEG files of thousands of empty scans (`tests/data/image_corpus.py`), and
the small files whose decode costs far more than the size the guard reads,
which the decoder processes' limits stop (`tests/data/image_bombs.py`).

Run alone with `python bench/load_image_bombs.py`; `bench/run.py` runs it too.
"""

from __future__ import annotations

import base64
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENCV_LOG_LEVEL", "SILENT")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "data"))

import cv2  # noqa: E402
from image_bombs import DECODER_BOMBS  # noqa: E402
from image_corpus import BOMBS, SCAN_BOMBS, SPLIT_READINGS  # noqa: E402

from halvorn.vantry.core.exceptions import VantryError  # noqa: E402
from halvorn.vantry.data._ferrick import load_image_sequence_from_hdd, save_image_sequence_to_hdd  # noqa: E402
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload  # noqa: E402

TARGET = 1.0  # CPU seconds per road
LARGEST = 1 << 20


def _cpu(work) -> float:
    start = time.process_time()
    try:
        work()
    except (VantryError, cv2.error):
        pass
    return time.process_time() - start


def roads(data: bytes, directory: str) -> tuple[float, float, float]:
    payload = {"data_base64": base64.b64encode(data).decode(), "mime": "image/png", "width": 1, "height": 1}
    save = _cpu(lambda: save_image_sequence_to_hdd(directory, [{"name": "x", "image": payload}]))
    Path(directory, "x").write_bytes(data)
    load = _cpu(lambda: load_image_sequence_from_hdd(directory, [{"name": "x"}]))
    region = _cpu(lambda: build_numpy_array_from_image_payload(payload))
    return save, load, region


def main() -> int:
    missed = 0
    print(f"{'bomb file':44} {'bytes':>8} {'save':>9} {'load':>9} {'region':>9}  (CPU seconds, target < {TARGET:.0f} s)")
    with tempfile.TemporaryDirectory() as directory:
        for name, make in BOMBS + SPLIT_READINGS + SCAN_BOMBS + DECODER_BOMBS:
            data = make()
            if len(data) >= LARGEST:
                continue
            times = roads(data, directory)
            late = max(times) >= TARGET
            missed += late
            cells = " ".join(f"{t:9.4f}" for t in times)
            print(f"{name:44} {len(data):8} {cells}{'   <-- above target' if late else ''}")
    return 1 if missed else 0


if __name__ == "__main__":
    raise SystemExit(main())
