"""The image collection field, its default record and its name rule."""

from __future__ import annotations

from pydantic import Field

from halvorn.vantry.fields._plovane import ImageSequenceDefault, validate_image_sequence_name
from halvorn.vantry.fields.gastrel import BaseField

__all__ = ["ImageCollectionDefault", "Ombrick", "validate_image_collection_name"]


class ImageCollectionDefault(ImageSequenceDefault):
    """The image directory and the ordered images a collection starts with."""


def validate_image_collection_name(name: str) -> str:
    """The name of an image of a collection: one plain file name of its
    directory, as for every image sequence."""
    return validate_image_sequence_name(name)


class Ombrick(BaseField):
    """Image collection field: ordered named images."""

    default: ImageCollectionDefault = Field(default_factory=ImageCollectionDefault)
