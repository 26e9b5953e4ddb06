"""The region-of-interest field, its default record and its image sources.

The field shows an image (a static image payload, or a live websocket
source) on which the user draws one rectangle; the user interface sends the
rectangle back, together with the image it was drawn on when it has one.
It is the field of the region-of-interest configurable `Zarnow`.

- `Wistane`: the field.
- `Roi2dDefault`: the rectangle it starts with (and the image drawn on).
- `Roi2dActiveImageDefault`: the image a rectangle was drawn on.
- `Roi2dImageSource`, `Roi2dWsSource`: a static image or a live websocket
  stream to draw on.
- `ImagePayload`, `build_image_payload_from_numpy_array`,
  `build_numpy_array_from_image_payload`: image payloads, from
  `fields._plovane`.
"""

from __future__ import annotations

from typing import Annotated, Any, Literal

import numpy as np
from pydantic import BaseModel, Field, model_validator

from halvorn.vantry.fields._plovane import (
    ImageFormat,
    ImagePayload,
    build_image_payload_from_numpy_array,
    build_numpy_array_from_image_payload,
)
from halvorn.vantry.fields.gastrel import BaseField

__all__ = [
    "ImagePayload",
    "Roi2dActiveImageDefault",
    "Roi2dDefault",
    "Roi2dImageSource",
    "Roi2dWsSource",
    "Wistane",
    "build_image_payload_from_numpy_array",
    "build_numpy_array_from_image_payload",
]


class Roi2dActiveImageDefault(BaseModel):
    """The image a region was drawn on, as the user interface sends it back;
    it dumps to a dictionary of texts."""

    data_base64: str
    mime: str = "image/png"


class Roi2dImageSource(BaseModel):
    """A static image to draw the region on; `image` is its image payload."""

    kind: Literal["image"] = "image"
    image: ImagePayload

    @classmethod
    def from_numpy_array(
        cls, image: np.ndarray, fmt: ImageFormat = "png", jpeg_quality: int = 95
    ) -> "Roi2dImageSource":
        """A source showing an image array (OpenCV's channel order: BGR or
        BGRA, or one grey channel), encoded as PNG or, with `fmt` "jpeg",
        as JPEG of `jpeg_quality` (0 to 100).

        Raises `VantryError` for an array that is no 2-D or 3-D image, an
        unknown format, a quality out of range or an image the encoder
        refuses.
        """
        return cls(
            image=build_image_payload_from_numpy_array(image, fmt=fmt, jpeg_quality=jpeg_quality)
        )


class Roi2dWsSource(BaseModel):
    """A live image stream, read by the user interface from a websocket.

    `url` is the websocket's address. A dictionary validated as this record
    is a websocket source whatever "kind" it names.
    """

    kind: Literal["ws"] = "ws"
    url: str

    @model_validator(mode="before")
    @classmethod
    def _always_ws(cls, data: Any) -> Any:
        # A dictionary that is validated as a websocket source is one,
        # whatever "kind" it carried; it dumps as "ws", so that the region
        # of interest reads its dump back as the same kind of source. The
        # caller's dictionary is left as it was.
        if isinstance(data, dict) and "kind" in data and data["kind"] != "ws":
            return {**data, "kind": "ws"}
        return data


class Roi2dDefault(BaseModel):
    """The rectangle a region-of-interest field starts with.

    Pixel bounds `x_min`, `x_max`, `y_min`, `y_max` (all 0 by default) and,
    when the rectangle was drawn on an image the user interface sent back,
    that image (`active_image`).
    """

    x_min: int = 0
    x_max: int = 0
    y_min: int = 0
    y_max: int = 0
    active_image: Roi2dActiveImageDefault | None = None


Roi2dSource = Annotated[Roi2dImageSource | Roi2dWsSource, Field(discriminator="kind")]


class Wistane(BaseField):
    """Region-of-interest field: one rectangle drawn on the source image.

    `default` is the starting rectangle, `source` the image (static or a
    websocket stream) to draw on, or none.
    """

    default: Roi2dDefault = Field(default_factory=Roi2dDefault)
    source: Roi2dSource | None = None
