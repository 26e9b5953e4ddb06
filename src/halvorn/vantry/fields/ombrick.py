"""The image collection field, its default record and its name rule.

- `Ombrick`: the field of the image collection configurable `Skelby`.
- `ImageCollectionDefault`: its image directory and ordered images.
- `validate_image_collection_name`: the rule for an image's name.
"""

from __future__ import annotations

from pydantic import Field

from halvorn.vantry.fields._plovane import ImageSequenceDefault, validate_image_sequence_name
from halvorn.vantry.fields.gastrel import BaseField

__all__ = ["ImageCollectionDefault", "Ombrick", "validate_image_collection_name"]


class ImageCollectionDefault(ImageSequenceDefault):
    """The image directory and the ordered images a collection starts with.

    `directory_path` is the image directory, `items` the named images in
    order (each with its image payload once loaded); names are unique.
    """


def validate_image_collection_name(name: str) -> str:
    """The name of an image of a collection: one plain file name of its
    directory, as for every image sequence.

    Returns `name` unchanged; raises `VantryValidationError` for a name
    that is not a text, is empty, "." or "..", or holds a path separator or
    a NUL character.
    """
    return validate_image_sequence_name(name)


class Ombrick(BaseField):
    """Image collection field: ordered named images.

    `default` holds the image directory and the images the field starts with.
    """

    default: ImageCollectionDefault = Field(default_factory=ImageCollectionDefault)
