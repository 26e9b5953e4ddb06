import base64

import cv2
import numpy as np
import pytest
from pydantic import ValidationError

from halvorn.vantry.core.exceptions import VantryError, VantryValidationError
from halvorn.vantry.fields._plovane import (
    ImageSequenceDefault,
    ImageSequenceItemDefault,
    build_image_payload_from_numpy_array,
    build_numpy_array_from_image_payload,
    validate_image_sequence_name,
)
from halvorn.vantry.fields.ombrick import validate_image_collection_name

RNG = np.random.default_rng(7)
COLOUR = RNG.integers(0, 256, (12, 16, 3), dtype=np.uint8)


@pytest.mark.parametrize("validate", [validate_image_sequence_name, validate_image_collection_name])
@pytest.mark.parametrize("name", ["frame_001", "frame 1.png", ".hidden", "...", "ünï"])
def test_plain_file_names_pass_unchanged(validate, name):
    assert validate(name) is name


@pytest.mark.parametrize("validate", [validate_image_sequence_name, validate_image_collection_name])
@pytest.mark.parametrize("name", ["", ".", "..", "/abs", "a/b", "a\\b", "a\0b", None, 3])
def test_names_that_could_leave_the_directory_are_refused(validate, name):
    with pytest.raises(VantryValidationError):
        validate(name)


@pytest.mark.parametrize(
    "image",
    [
        COLOUR,
        COLOUR[..., 0],
        RNG.integers(0, 256, (5, 6, 4), dtype=np.uint8),
        RNG.integers(0, 65536, (5, 6), dtype=np.uint16),
    ],
)
def test_png_payload_round_trip_is_exact(image):
    payload = build_image_payload_from_numpy_array(image)
    assert list(payload) == ["data_base64", "mime", "width", "height"]
    assert (payload["mime"], payload["width"], payload["height"]) == ("image/png", image.shape[1], image.shape[0])
    back = build_numpy_array_from_image_payload(payload)
    assert back.dtype == image.dtype and np.array_equal(back, image)


@pytest.mark.parametrize(
    "image",
    [
        RNG.integers(0, 65536, (5, 6), dtype=np.uint16).astype(">u2"),
        RNG.integers(0, 65536, (5, 6, 3), dtype=np.uint16).astype(">u2"),
        RNG.integers(0, 65536, (5, 6, 4), dtype=np.uint16).astype("<u2").view(">u2"),
    ],
    ids=["grey", "colour", "alpha"],
)
def test_png_payload_of_a_big_endian_array_keeps_its_values(image):
    payload = build_image_payload_from_numpy_array(image)
    back = build_numpy_array_from_image_payload(payload)
    assert back.dtype == np.uint16 and np.array_equal(back, image)
    assert image.dtype.byteorder == ">"  # the caller's array is left as it was


def test_jpeg_payload_uses_the_quality():
    low = build_image_payload_from_numpy_array(COLOUR, fmt="jpeg", jpeg_quality=10)
    high = build_image_payload_from_numpy_array(COLOUR, fmt="jpeg", jpeg_quality=100)
    assert low["mime"] == "image/jpeg"
    assert len(low["data_base64"]) < len(high["data_base64"])
    assert build_numpy_array_from_image_payload(high).shape == COLOUR.shape


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((COLOUR,), {"fmt": "gif"}),
        ((COLOUR.tolist(),), {}),
        ((np.zeros((0, 3), np.uint8),), {}),
        ((COLOUR,), {"fmt": "jpeg", "jpeg_quality": 101}),
    ],
)
def test_payload_builder_refuses(args, kwargs):
    with pytest.raises(VantryError):
        build_image_payload_from_numpy_array(*args, **kwargs)


@pytest.mark.parametrize(
    "payload, message",
    [
        ({}, 'Image payload must contain a base64 string at key "data_base64".'),
        ({"data_base64": "abc"}, "Invalid base64 image payload."),
        ({"data_base64": base64.b64encode(b"no image").decode()}, "Image payload does not hold a decodable image."),
        ({"data_base64": ""}, "Image payload does not hold a decodable image."),
    ],
)
def test_array_converter_refuses(payload, message):
    with pytest.raises(VantryError) as info:
        build_numpy_array_from_image_payload(payload)
    assert str(info.value) == message


def test_sequence_records_check_names_and_uniqueness():
    payload = build_image_payload_from_numpy_array(COLOUR)
    record = ImageSequenceDefault.model_validate({"items": [{"name": "a", "image": payload}, {"name": "b"}]})
    assert record.model_dump() == {
        "directory_path": "",
        "items": [{"name": "a", "image": payload}, {"name": "b", "image": None}],
    }
    with pytest.raises(ValidationError, match="Invalid image name"):
        ImageSequenceItemDefault(name="../x")
    with pytest.raises(ValidationError, match="appears more than once"):
        ImageSequenceDefault(items=[{"name": "a"}, {"name": "a"}])


GREY = RNG.integers(0, 256, (5, 6), dtype=np.uint8)


@pytest.mark.parametrize(
    "image, fmt",
    [
        (GREY.astype(np.uint16) * 257, "jpeg"),
        ((GREY.astype(np.uint16) * 257).astype(">u2"), "jpeg"),
        (GREY.astype(">i4"), "png"),
        (GREY.astype(np.int32), "png"),
        (GREY.astype(np.int32), "jpeg"),
        (GREY.astype(np.int16), "png"),
        (GREY.astype(np.int8), "png"),
        (GREY / 255.0, "png"),
        (GREY.astype(np.float32) / 255, "jpeg"),
        (GREY > 128, "png"),
        (np.zeros((5, 6, 2), np.uint8), "png"),
        (np.zeros((5, 6, 2), np.uint8), "jpeg"),
        (np.zeros((5, 6, 5), np.uint8), "png"),
        (np.zeros((5, 6, 4), np.uint8), "jpeg"),
    ],
    ids=["u16-jpeg", "u16-big-endian-jpeg", "i32-big-endian-png", "i32-png", "i32-jpeg", "i16-png", "i8-png", "f64-png", "f32-jpeg", "bool-png",
         "2ch-png", "2ch-jpeg", "5ch-png", "alpha-jpeg"],
)
def test_payload_builder_refuses_what_the_format_cannot_hold(image, fmt):
    with pytest.raises(VantryValidationError):
        build_image_payload_from_numpy_array(image, fmt=fmt)


def test_payload_builder_keeps_what_the_format_holds():
    one_channel = GREY[..., None]
    back = build_numpy_array_from_image_payload(build_image_payload_from_numpy_array(one_channel))
    assert np.array_equal(back, GREY)
    jpeg = build_image_payload_from_numpy_array(GREY, fmt="jpeg")
    assert build_numpy_array_from_image_payload(jpeg).shape == GREY.shape


class _Sly(str):
    """A name whose own comparisons and containment tests always say no."""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__

    def __contains__(self, part):
        return False


@pytest.mark.parametrize("validate", [validate_image_sequence_name, validate_image_collection_name])
def test_name_checks_run_on_the_exact_characters(validate):
    for name in ("../x.png", "..", "", "a\0b"):
        with pytest.raises(VantryValidationError):
            validate(_Sly(name))
    checked = validate(_Sly("fine.png"))
    assert type(checked) is str and checked == "fine.png"


@pytest.mark.parametrize("validate", [validate_image_sequence_name, validate_image_collection_name])
def test_names_longer_than_a_file_name_are_refused(validate):
    assert validate("a" * 255) == "a" * 255
    for name in ("a" * 256, "\u00e9" * 128):
        with pytest.raises(VantryValidationError, match="longer than the file system allows"):
            validate(name)
