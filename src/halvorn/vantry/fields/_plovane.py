"""Image payloads, image names and the records of ordered image sequences.

Shared by the image fields (`fields.wistane`, `fields.drossel`,
`fields.ombrick`) and by the image-sequence helpers of `data._ferrick`.

An image payload is the dictionary in which the user interface carries one
image file: its bytes in base64, its MIME type, its width and its height.
An image name is also the file name of the image in its image directory, so
it must name exactly one entry directly inside that directory.

- `ImagePayload`, `ImageFormat`: the payload's keys, and the two encodings
  ("png", "jpeg").
- `build_image_payload_from_numpy_array`,
  `build_numpy_array_from_image_payload`: image array to payload and back.
- `validate_image_sequence_name`: the image name rule.
- `ImageSequenceItemDefault`, `ImageSequenceDefault`: the records of one
  named image and of a whole sequence (directory and items), which the
  capture sequence and collection records extend.
"""

from __future__ import annotations

import base64
import hashlib
import os
from collections import OrderedDict
from typing import Any, Literal, TypedDict

import cv2
import numpy as np
from pydantic import BaseModel, Field, field_validator, model_validator

from halvorn.vantry.core.exceptions import VantryError, VantryValidationError

__all__ = [
    "ImagePayload",
    "ImageFormat",
    "ImageSequenceItemDefault",
    "ImageSequenceDefault",
    "build_image_payload_from_numpy_array",
    "build_numpy_array_from_image_payload",
    "validate_image_sequence_name",
]


class ImagePayload(TypedDict):
    """One image file as the user interface carries it: the file's bytes in
    base64 (`data_base64`), its MIME type (`mime`), and its `width` and
    `height` in pixels."""

    data_base64: str
    mime: str
    width: int
    height: int


ImageFormat = Literal["png", "jpeg"]

# The encoder's file extension and the payload's MIME type of each format.
_FORMATS: dict[str, tuple[str, str]] = {
    "png": (".png", "image/png"),
    "jpeg": (".jpg", "image/jpeg"),
}

# What each format holds exactly: its element types and channel counts.
# Anything else the encoder would clip or convert without a word (a 16-bit
# image sent as JPEG, an int32 or float array, JPEG's dropped alpha), so it
# is refused.
_HOLDS: dict[str, tuple[tuple[np.dtype, ...], tuple[int, ...]]] = {
    "png": ((np.dtype(np.uint8), np.dtype(np.uint16)), (1, 3, 4)),
    "jpeg": ((np.dtype(np.uint8),), (1, 3)),
}

# Both separators are refused, so that an image directory written here
# stays safe wherever it is copied to.
_SEPARATORS = ("/", "\\")

# The longest file name, in bytes of the file-system encoding, that the
# common file systems take.
_NAME_MAX = 255


# ---------------------------------------------------------------------------
# Names


def validate_image_sequence_name(name: str) -> str:
    """The name itself, once it is known to be one plain file name.

    A name is used as a file name directly inside the image directory: an
    empty name, "." and "..", and a name holding a path separator or a NUL
    character could reach outside it, so they are refused with
    `VantryValidationError`, as is a name that is not a text and a name
    longer than the file system takes. The checks run on a plain copy of a
    text subclass, whose own comparisons could answer them falsely; that
    copy is the name returned. A name that cannot be encoded at all is
    refused where a file is named.
    """
    if not isinstance(name, str):
        raise VantryValidationError(f"Image name must be a text, got {type(name)!r}.")
    name = str.__str__(name)
    if name in ("", ".", "..") or "\0" in name or any(sep in name for sep in _SEPARATORS):
        raise VantryValidationError(
            f"Invalid image name {name!r}: an image name is one file name inside the "
            "image directory; it must not be empty, '.' or '..', nor hold a path "
            "separator or a NUL character."
        )
    try:
        encoded = os.fsencode(name)
    except UnicodeError:
        # Refused where it would name a file; a name that is never turned
        # into a file name (no directory to read) may stay as it is.
        return name
    if len(encoded) > _NAME_MAX:
        raise VantryValidationError(
            f"Invalid image name {name!r}: it is longer than the file system allows for "
            "a file name."
        )
    return name


def _name_for_model(name: Any) -> str:
    """The name check inside a record, reported as the record's validation
    error (pydantic wraps a ValueError, and only that, into its own)."""
    try:
        return validate_image_sequence_name(name)
    except VantryError as e:
        raise ValueError(str(e)) from None


# ---------------------------------------------------------------------------
# Payloads


def build_image_payload_from_numpy_array(
    image: np.ndarray, fmt: ImageFormat = "png", jpeg_quality: int = 95
) -> ImagePayload:
    """Encode an image array (OpenCV's channel order: BGR or BGRA, or one
    grey channel) as a PNG or JPEG payload.

    `image` is a non-empty 2-D (grey) or 3-D (channels last) array; `fmt` is
    "png" or "jpeg"; `jpeg_quality` (0 to 100) applies to JPEG only. Returns
    a new `ImagePayload` with the encoded file, its MIME type and the
    image's width and height.

    Raises `VantryError` for an unknown format, an argument that is no
    non-empty 2-D or 3-D array, a quality out of range, or an image the
    encoder refuses; `VantryValidationError` for an array whose values or
    channels the format cannot hold exactly (PNG holds uint8 or uint16 with
    1, 3 or 4 channels; JPEG holds uint8 with 1 or 3).
    """
    encoding = _FORMATS.get(fmt) if isinstance(fmt, str) else None
    if encoding is None:
        raise VantryError(f"Unsupported image format {fmt!r}; expected 'png' or 'jpeg'.")
    if not isinstance(image, np.ndarray):
        raise VantryError(f"Image must be a numpy array, got {type(image)!r}.")
    if image.ndim not in (2, 3) or image.size == 0:
        raise VantryError(
            f"Image must be a non-empty array of 2 or 3 dimensions, got shape {image.shape}."
        )
    image = _in_native_byte_order(image)
    _check_format_holds(image, fmt)
    extension, mime = encoding
    params: list[int] = []
    if fmt == "jpeg":
        quality = int(jpeg_quality)
        if not 0 <= quality <= 100:
            raise VantryError(f"jpeg_quality must lie between 0 and 100, got {quality}.")
        params = [cv2.IMWRITE_JPEG_QUALITY, quality]
    ok, encoded = cv2.imencode(extension, image, params)
    if not ok:
        raise VantryError(f"The image could not be encoded as {fmt}.")
    _note_encoded_here(encoded)
    height, width = image.shape[:2]
    return {
        "data_base64": base64.b64encode(encoded).decode("ascii"),
        "mime": mime,
        "width": int(width),
        "height": int(height),
    }


# Digests of the image files that this library encoded itself, the most
# recent last. Such a file is decodable by construction, so a save need not
# decode it again to know that it will load: it looks the digest up (a hash
# of the bytes costs a small part of a decode) and decodes the files of
# other origin only. A digest is compared, never a name or an identity, so
# a payload changed after encoding is decoded like any other; the table is
# bounded, and a file that fell out of it is simply decoded.
_ENCODED_HERE_KEPT = 4096
_encoded_here: OrderedDict[bytes, None] = OrderedDict()


def _image_digest(data: Any) -> bytes:
    return hashlib.sha256(data).digest()


def _note_encoded_here(data: Any) -> None:
    digest = _image_digest(data)
    _encoded_here.pop(digest, None)  # to the end again
    _encoded_here[digest] = None
    while len(_encoded_here) > _ENCODED_HERE_KEPT:
        try:
            _encoded_here.popitem(last=False)
        except KeyError:  # another thread emptied it meanwhile
            break


def _encoded_here_before(data: Any) -> bool:
    """Whether this library encoded exactly these image file bytes, as far
    as its table of recent encodings remembers."""
    return _image_digest(data) in _encoded_here


def _in_native_byte_order(image: np.ndarray) -> np.ndarray:
    """The array with its values in this machine's byte order, which the
    encoder reads: the values count, not how they were stored (astronomy
    and FITS data arrive big-endian). An array already in it is returned
    as it is."""
    if image.dtype.isnative:
        return image
    return image.astype(image.dtype.newbyteorder("="))


def _check_format_holds(image: np.ndarray, fmt: str) -> None:
    """Refuses an array whose values or channels the format cannot hold exactly."""
    dtypes, channel_counts = _HOLDS[fmt]
    if image.dtype not in dtypes:
        held = " or ".join(d.name for d in dtypes)
        raise VantryValidationError(
            f"A {fmt} image holds {held} values exactly; got an array of {image.dtype.name}. "
            "Convert it explicitly, or choose a format that holds it."
        )
    channels = 1 if image.ndim == 2 else image.shape[2]
    if channels not in channel_counts:
        held = ", ".join(str(c) for c in channel_counts)
        raise VantryValidationError(
            f"A {fmt} image has {held} channels; got an array of {channels} channels."
        )


# The guarded decode of the image-directory helpers (`data._ferrick`),
# which that module binds here when it loads: at the end of this module,
# never on first use (a fork that lands inside an import leaves the child's
# import lock held for ever).
_decoder: Any = None


def build_numpy_array_from_image_payload(payload: dict[str, Any]) -> np.ndarray:
    """Decode a payload's image file into an array, its channels and depth kept.

    Returns a new array in OpenCV's channel order (BGR or BGRA, or one grey
    channel). Raises TypeError when
    `payload` is not a dictionary, and `VantryError` when it holds no
    base64 text under "data_base64", the text is not base64, or the bytes
    are no image the decoder can read. The header is read first and nothing
    is decoded when it gives no size, more pixels than the library's limit,
    or (a progressive JPEG) scans that walk more than 24 times that limit
    together (`VantryValidationError`). The limit is 178956970, or lower
    where the host set it with `data._ferrick.set_max_image_pixels`. The
    file is then decoded in a decoder process, under memory and CPU limits
    that its size sets: a decode that exceeds them, whose process ends, or
    that gives more pixels than the header claims, is refused with
    `VantryValidationError` too (unless the host chose
    `data._ferrick.set_decode_in_process`).
    """
    if not isinstance(payload, dict):
        raise TypeError(f"An image payload must be a dict, got {type(payload)!r}.")
    text = payload.get("data_base64")
    if not isinstance(text, str):
        raise VantryError('Image payload must contain a base64 string at key "data_base64".')
    try:
        data = base64.b64decode(text)
    except Exception as e:
        raise VantryError("Invalid base64 image payload.") from e
    # The library's one pixel guard reads the header first: a small file
    # that claims a huge picture, or gives no size, is never decoded; the
    # rest decodes in a decoder process, under the limits of its size.
    try:
        image = _decoder(data)
    except cv2.error as e:
        raise VantryError("Image payload does not hold a decodable image.") from e
    if image is None:
        raise VantryError("Image payload does not hold a decodable image.")
    return image


# ---------------------------------------------------------------------------
# Records


class ImageSequenceItemDefault(BaseModel):
    """One named image of an ordered sequence; `image` is none until loaded.

    `name` is also the image's file name in the image directory and must
    pass `validate_image_sequence_name`; `image` is its `ImagePayload`.
    """

    name: str
    image: ImagePayload | None = None

    @field_validator("name")
    @classmethod
    def _check_name(cls, name: str) -> str:
        return _name_for_model(name)


class ImageSequenceDefault(BaseModel):
    """An image directory and its ordered, uniquely named images.

    `directory_path` is the directory the images are saved to and loaded
    from; `items` lists them in order. Two items of the same name are
    refused, since the second would overwrite the first one's file.
    """

    directory_path: str = ""
    items: list[ImageSequenceItemDefault] = Field(default_factory=list)

    @model_validator(mode="after")
    def _names_unique(self) -> "ImageSequenceDefault":
        # Each name is one file of the directory: a second item of the same
        # name would overwrite the first one's image.
        seen: set[str] = set()
        for item in self.items:
            if item.name in seen:
                raise ValueError(f"Image name {item.name!r} appears more than once.")
            seen.add(item.name)
        return self


# data._ferrick imports this module as it loads; loading it here, unless it
# is loading already, binds `_decoder` before anyone can decode.
import halvorn.vantry.data._ferrick  # noqa: E402,F401
