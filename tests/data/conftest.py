"""Images for the image configurables' tests: small arrays and the encoded
files made from them."""

import cv2
import numpy as np
import pytest


def make_picture(height: int = 24, width: int = 32, channels: int = 3, seed: int = 0) -> np.ndarray:
    """A small picture whose pixels differ, so that re-encoding shows."""
    rng = np.random.default_rng(seed)
    shape = (height, width) if channels == 1 else (height, width, channels)
    return rng.integers(0, 256, shape, dtype=np.uint8)


def png_bytes(image: np.ndarray) -> bytes:
    ok, encoded = cv2.imencode(".png", image)
    assert ok
    return encoded.tobytes()


@pytest.fixture
def picture() -> np.ndarray:
    return make_picture()


@pytest.fixture
def picture_file_bytes(picture) -> bytes:
    return png_bytes(picture)
