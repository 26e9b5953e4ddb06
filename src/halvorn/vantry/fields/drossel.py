"""The image capture sequence field and its default record."""

from __future__ import annotations

from pydantic import Field

from halvorn.vantry.fields._plovane import ImageSequenceDefault
from halvorn.vantry.fields.gastrel import BaseField
from halvorn.vantry.fields.wistane import Roi2dWsSource

__all__ = ["Drossel", "ImageCaptureSequenceDefault"]


class ImageCaptureSequenceDefault(ImageSequenceDefault):
    """The image directory and the ordered images a capture sequence starts with."""


class Drossel(BaseField):
    """Image capture sequence field: ordered named images, captured from an
    optional live websocket source."""

    default: ImageCaptureSequenceDefault = Field(default_factory=ImageCaptureSequenceDefault)
    source: Roi2dWsSource | None = None
