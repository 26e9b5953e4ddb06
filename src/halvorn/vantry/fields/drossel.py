"""The image capture sequence field and its default record.

- `Drossel`: the field of the image capture sequence configurable `Drevant`.
- `ImageCaptureSequenceDefault`: its image directory and ordered images.
"""

from __future__ import annotations

from pydantic import Field

from halvorn.vantry.fields._plovane import ImageSequenceDefault
from halvorn.vantry.fields.gastrel import BaseField
from halvorn.vantry.fields.wistane import Roi2dWsSource

__all__ = ["Drossel", "ImageCaptureSequenceDefault"]


class ImageCaptureSequenceDefault(ImageSequenceDefault):
    """The image directory and the ordered images a capture sequence starts with.

    `directory_path` is the image directory, `items` the named images in
    order (each with its image payload once loaded); names are unique.
    """


class Drossel(BaseField):
    """Image capture sequence field: ordered named images, captured from an
    optional live websocket source.

    `default` holds the directory and images it starts with, `source` the
    websocket stream the user interface captures from, or none.
    """

    default: ImageCaptureSequenceDefault = Field(default_factory=ImageCaptureSequenceDefault)
    source: Roi2dWsSource | None = None
