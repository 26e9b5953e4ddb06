"""One decode in a decoder process, against the same decode in this
process.

Each file is decoded by a fresh child of a decoder process, which sets its
limits and its system-call allow-list before it reads the file: the round
trip (the fork, the file's bytes over a socket, the pixels in a sealed
memory file, the child's end) should cost little beside the decode itself.
"""

from __future__ import annotations

import base64

import cv2
import numpy as np
from run import Case

from halvorn.vantry.fields.wistane import build_numpy_array_from_image_payload


def _photo(height: int, width: int) -> np.ndarray:
    """A camera-like picture: smooth gradients with a little sensor noise."""
    rng = np.random.default_rng(height)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([x * 255 // width, y * 255 // height, (x + y) % 256], axis=-1)
    return (base + rng.integers(0, 8, base.shape)).astype(np.uint8)


JPEG = cv2.imencode(".jpg", _photo(3000, 4000), [cv2.IMWRITE_JPEG_QUALITY, 90])[1].tobytes()
PNG = cv2.imencode(".png", _photo(480, 640))[1].tobytes()
# Payloads that this process did not encode itself: they are decoded.
PAYLOADS = {name: {"data_base64": base64.b64encode(data).decode()} for name, data in (("jpeg", JPEG), ("png", PNG))}
ARRAYS = {name: np.frombuffer(data, np.uint8) for name, data in (("jpeg", JPEG), ("png", PNG))}

for name in PAYLOADS:
    assert np.array_equal(build_numpy_array_from_image_payload(PAYLOADS[name]),
                          cv2.imdecode(ARRAYS[name], cv2.IMREAD_UNCHANGED))

CASES = [
    Case(
        name="one decode round trip, 12 MP JPEG",
        ours=lambda: build_numpy_array_from_image_payload(PAYLOADS["jpeg"]),
        peer=lambda: cv2.imdecode(ARRAYS["jpeg"], cv2.IMREAD_UNCHANGED),
        peer_name="cv2 imdecode in process",
        target=1.5,
        number=1,
        repeat=9,
    ),
    Case(
        name="one decode round trip, 640x480 PNG",
        ours=lambda: build_numpy_array_from_image_payload(PAYLOADS["png"]),
        peer=lambda: cv2.imdecode(ARRAYS["png"], cv2.IMREAD_UNCHANGED),
        peer_name="cv2 imdecode in process",
        target=2.0,
        number=5,
        repeat=9,
    ),
]
