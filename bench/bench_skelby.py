"""Image collections on disk and image payloads, against OpenCV doing the
same encoding and decoding by hand.

The floor is the codec: saving and loading a collection, and turning an
array into an image payload and back, should cost little more than the
bare encode, file write, file read and decode of the same images.
"""

from __future__ import annotations

import base64
import tempfile
from pathlib import Path

import cv2
import numpy as np
from run import Case

from halvorn.vantry.data._ferrick import load_image_sequence_from_hdd, save_image_sequence_to_hdd
from halvorn.vantry.data.skelby import Skelby
from halvorn.vantry.fields.wistane import (
    build_image_payload_from_numpy_array,
    build_numpy_array_from_image_payload,
)

COUNT = 50
HEIGHT, WIDTH = 480, 640


def _picture(seed: int) -> np.ndarray:
    """A camera-like picture: smooth gradients with a little sensor noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    base = np.stack([x * 255 // WIDTH, y * 255 // HEIGHT, (x + y + seed * 7) % 256], axis=-1)
    return (base + rng.integers(0, 8, base.shape)).astype(np.uint8)


IMAGES = [(f"frame_{i:03d}.png", _picture(i)) for i in range(COUNT)]
_ROOT = Path(tempfile.mkdtemp(prefix="vantry-bench-"))
OURS_DIR = str(_ROOT / "ours")
PEER_DIR = _ROOT / "peer"
PEER_DIR.mkdir()


def ours_save_load() -> None:
    collection = Skelby.from_numpy_arrays(OURS_DIR, IMAGES)
    collection.save_to_hdd()
    collection.load_from_hdd()
    assert collection.all_expected_files_loaded()


def peer_save_load() -> None:
    for name, image in IMAGES:
        ok, encoded = cv2.imencode(".png", image)
        path = PEER_DIR / name
        with open(path, "wb") as f:
            f.write(encoded)
        with open(path, "rb") as f:
            data = f.read()
        decoded = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_UNCHANGED)
        assert decoded.shape[:2] == (HEIGHT, WIDTH)


ITEMS = [{"name": name} for name, _ in IMAGES]


def ours_load() -> None:
    loaded = load_image_sequence_from_hdd(OURS_DIR, ITEMS)
    assert loaded[-1]["image"]["width"] == WIDTH


def peer_load() -> None:
    for name, _ in IMAGES:
        with open(PEER_DIR / name, "rb") as f:
            data = f.read()
        decoded = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_UNCHANGED)
        assert decoded.shape[1] == WIDTH


# Uploads: files that this library did not encode, so that a save decodes
# each once to know that it will load (its own encodings it knows already).
UPLOADS = [
    {"name": f"upload_{i:03d}.png", "image": {"data_base64": base64.b64encode(cv2.imencode(".png", _picture(COUNT + i))[1]).decode("ascii")}}
    for i in range(COUNT)
]
UPLOADS_DIR = str(_ROOT / "uploads")
PEER_UPLOADS_DIR = _ROOT / "peer-uploads"
PEER_UPLOADS_DIR.mkdir()


def ours_save_uploads() -> None:
    save_image_sequence_to_hdd(UPLOADS_DIR, UPLOADS)


def peer_save_uploads() -> None:
    for item in UPLOADS:
        data = base64.b64decode(item["image"]["data_base64"])
        decoded = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_UNCHANGED)
        assert decoded is not None
        with open(PEER_UPLOADS_DIR / item["name"], "wb") as f:
            f.write(data)


PICTURE = IMAGES[0][1]


def ours_payload() -> None:
    build_numpy_array_from_image_payload(build_image_payload_from_numpy_array(PICTURE))


def peer_payload() -> None:
    ok, encoded = cv2.imencode(".png", PICTURE)
    text = base64.b64encode(encoded).decode("ascii")
    cv2.imdecode(np.frombuffer(base64.b64decode(text), dtype=np.uint8), cv2.IMREAD_UNCHANGED)


# Both sides answer alike before they are timed.
ours_save_load()
peer_save_load()
assert sorted(p.name for p in Path(OURS_DIR).iterdir()) == sorted(p.name for p in PEER_DIR.iterdir())
assert np.array_equal(
    build_numpy_array_from_image_payload(build_image_payload_from_numpy_array(PICTURE)), PICTURE
)

CASES = [
    Case(
        name=f"skelby save + load, {COUNT} PNG {WIDTH}x{HEIGHT}x3",
        ours=ours_save_load,
        peer=peer_save_load,
        peer_name="cv2 imencode + write + read + imdecode loop",
        target=1.0,
        number=1,
        repeat=7,
    ),
    Case(
        name=f"image directory load, {COUNT} PNG",
        ours=ours_load,
        peer=peer_load,
        peer_name="file read + cv2 imdecode loop",
        target=1.2,
        number=1,
        repeat=7,
    ),
    Case(
        name=f"image directory save, {COUNT} PNG uploads",
        ours=ours_save_uploads,
        peer=peer_save_uploads,
        peer_name="b64decode + cv2 imdecode + file write loop",
        target=1.2,
        number=1,
        repeat=7,
    ),
    Case(
        name="image payload from array and back, PNG",
        ours=ours_payload,
        peer=peer_payload,
        peer_name="cv2 imencode + base64 + cv2 imdecode",
        target=1.2,
        number=5,
        repeat=7,
    ),
]
