import base64
import dataclasses
import inspect

import numpy as np
import pytest
from conftest import make_picture
from image_corpus import BOMBS
from pydantic import ValidationError

from halvorn.vantry.core.exceptions import VantryError, VantryMetadataError, VantryValidationError
from halvorn.vantry.data.ostrel import OstrelData
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.data.zarnow import Roi2dSourceType, Zarnow
from halvorn.vantry.fields.wistane import (
    Roi2dActiveImageDefault,
    Roi2dDefault,
    Roi2dImageSource,
    Roi2dWsSource,
    Wistane,
    build_image_payload_from_numpy_array,
)

COORDS = {"x_min": 1, "x_max": 5, "y_min": 2, "y_max": 7}
WS = {"kind": "ws", "url": "ws://camera"}


class Region(Zarnow):
    pass


class Other(Pellam):
    pass


def active_payload(image) -> dict:
    return {"data_base64": build_image_payload_from_numpy_array(image)["data_base64"], "mime": "image/png"}


# ---------------------------------------------------------------------------
# The record


def test_record_shape():
    assert issubclass(Zarnow, Pellam) and issubclass(Zarnow, OstrelData)
    assert [f.name for f in Zarnow.get_subfield_descriptors()] == [
        "x_min", "x_max", "y_min", "y_max", "source", "active_image",
    ]
    assert Roi2dSourceType == Roi2dImageSource | Roi2dWsSource
    value = Zarnow()
    assert (value.x_min, value.x_max, value.y_min, value.y_max, value.source, value.active_image) == (0, 0, 0, 0, None, None)
    assert value.build_defaults() == value.serialize_to_disk_representation() == dict.fromkeys(COORDS, 0)
    assert value.active_image_as_numpy_array is None


def test_equality_and_printable_form_ignore_source_and_active_image():
    a = Zarnow(1, 2, 3, 4, source=WS, active_image={"data_base64": "x"})
    b = Zarnow(1, 2, 3, 4)
    assert a == b and a != Zarnow(1, 2, 3, 5)
    assert repr(a) == "Zarnow(x_min=1, x_max=2, y_min=3, y_max=4)"
    with pytest.raises(TypeError):
        hash(a)
    assert dataclasses.replace(a, x_min=9).source == WS


def test_coordinates_are_converted_in_the_payloads():
    value = Zarnow(x_min=10.7, x_max=-2.5, y_min="12")
    expected = {"x_min": 10, "x_max": -2, "y_min": 12, "y_max": 0}
    assert value.build_defaults() == value.serialize_to_disk_representation() == expected
    assert value.x_min == 10.7  # stored unchanged


@pytest.mark.parametrize("bad", [None, "twelve"])
def test_unconvertible_coordinates_fail_both_payloads(bad):
    value = Zarnow(y_max=bad)
    for op in (value.build_defaults, value.serialize_to_disk_representation):
        with pytest.raises((TypeError, ValueError)):
            op()


def test_defaults_payload_carries_the_normalised_source():
    value = Zarnow(**COORDS, source={"kind": "image", "image": build_image_payload_from_numpy_array(make_picture())}, active_image={"data_base64": "x"})
    payload = value.build_defaults()
    assert list(payload) == [*COORDS, "source"]
    assert payload["source"] == Roi2dImageSource.model_validate(value.source).model_dump()
    assert isinstance(value.source, dict)
    assert value.serialize_to_disk_representation() == COORDS


def test_typed_source_is_kept_as_it_is():
    ws = Roi2dWsSource(url="ws://x")
    assert Zarnow._normalize_source(ws) is ws
    assert Zarnow(source=ws).build_defaults()["source"] == ws.model_dump()


@pytest.mark.parametrize(
    "source, message",
    [
        ({"url": "ws://x"}, "Zarnow source dict must have kind='image' or kind='ws'."),
        ({"kind": "WS", "url": "ws://x"}, "Zarnow source dict must have kind='image' or kind='ws'."),
        ([], "Zarnow source must be Roi2dImageSource, Roi2dWsSource, or dict; got <class 'list'>."),
        ("ws", "Zarnow source must be Roi2dImageSource, Roi2dWsSource, or dict; got <class 'str'>."),
    ],
)
def test_bad_sources_are_stored_but_refused_when_read(source, message):
    value = Zarnow(source=source)
    with pytest.raises(VantryMetadataError) as info:
        value.build_defaults()
    assert str(info.value) == message
    assert value.source == source


def test_invalid_source_record_data_passes_through():
    with pytest.raises(ValidationError):
        Zarnow._normalize_source({"kind": "ws"})


def test_active_image_normalisation():
    record = Roi2dActiveImageDefault(data_base64="aGk=")
    assert Zarnow._normalize_active_image(record) == Zarnow._normalize_active_image(record.model_dump()) == record.model_dump()
    assert Zarnow._normalize_active_image(None) is None
    with pytest.raises(VantryError) as info:
        Zarnow._normalize_active_image(["x"])
    assert str(info.value) == "active_image must be a dict or Roi2dActiveImageDefault, got <class 'list'>."


def test_disk_representation_reads_coordinates_only():
    given = {**COORDS, "source": WS, "active_image": {"data_base64": "x"}}
    value = Region.parse_from_disk_representation(given)
    assert type(value) is Region and value == Region(**COORDS)
    assert value.source is None and value.active_image is None
    assert "source" in given and "active_image" in given
    with pytest.raises(VantryError) as info:
        Region.parse_from_disk_representation(None)
    assert str(info.value) == "Expected dict data for Region, got <class 'NoneType'>."


def test_region_from_an_image_array():
    picture = make_picture()
    value = Region.from_numpy_array(picture, x_min=2.9, y_max=np.int64(8))
    assert type(value) is Region and value == Region(2, 0, 0, 8)
    assert isinstance(value.source, Roi2dImageSource) and value.active_image is None
    assert value.source.image == build_image_payload_from_numpy_array(picture)
    jpeg = Zarnow.from_numpy_array(picture, "jpeg", 50.5)
    assert jpeg.source.image == build_image_payload_from_numpy_array(picture, fmt="jpeg", jpeg_quality=50)


@pytest.mark.parametrize("kwargs", [{"x_min": None}, {"y_max": "3"}, {"jpeg_quality": None}])
def test_region_from_an_image_array_refuses_non_numbers(kwargs):
    with pytest.raises(TypeError):
        Zarnow.from_numpy_array(make_picture(), **kwargs)


def test_active_image_as_array():
    picture = make_picture()
    value = Zarnow(active_image=active_payload(picture))
    assert np.array_equal(value.active_image_as_numpy_array, picture)
    with pytest.raises(AttributeError):
        value.active_image_as_numpy_array = None


@pytest.mark.parametrize(
    "data, message",
    [
        (dict(BOMBS)["jpeg-empty-comment"](), "holds an image of 13400 x 13400 pixels, more than the 178956970"),
        (dict(BOMBS)["hdr-signed"](), "holds an image of 13400 x 13400 pixels, more than the 178956970"),
        (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00", "holds a damaged image file: its header gives no image size."),
    ],
    ids=["jpeg-claiming-too-much", "hdr-claiming-too-much", "no-size"],
)
def test_active_image_is_decoded_only_past_the_pixel_guard(data, message):
    """The image that the user interface sends back is a client's input: a
    few hundred bytes that claim a huge picture are refused unread."""
    value = Zarnow(active_image={"data_base64": base64.b64encode(data).decode(), "mime": "image/jpeg"})
    with pytest.raises(VantryValidationError, match=message):
        value.active_image_as_numpy_array


# ---------------------------------------------------------------------------
# The field


def test_field_without_arguments():
    for kwargs in ({}, {"name": ""}, {"metadata": {}}, {"metadata": None}):
        field = Zarnow.build_field_for_type(**kwargs)
        assert type(field) is Wistane
        assert (field.name, field.display_name, field.source) == ("zarnow", "Zarnow", None)
        assert field.default == Roi2dDefault()
    assert Region.build_field_for_type().name == "region"


def test_field_from_a_value_takes_its_payload_and_a_fresh_source():
    ws = Roi2dWsSource(url="ws://x")
    value = Zarnow(x_min=3.5, x_max=9, source=ws)
    metadata = {"description": "d", "default": "ignored", "source": 12}
    field = Zarnow.build_field_for_type(value, None, "roi", metadata)
    assert metadata == {"description": "d", "default": "ignored", "source": 12}
    assert (field.default.x_min, field.default.x_max) == (3, 9)
    assert field.source == ws and field.source is not ws
    assert field.description == "d"
    assert Zarnow(source=None).build_field(name="r").source is None


def test_field_metadata_default_and_source_without_value():
    record = Roi2dDefault(x_max=4)
    field = Zarnow.build_field_for_type(metadata={"default": record, "source": WS})
    assert field.default is record and field.source == Roi2dWsSource(url="ws://camera")
    assert Zarnow.build_field_for_type(metadata={"default": {"y_max": 2}}).default == Roi2dDefault(y_max=2)
    with pytest.raises(ValidationError):
        Zarnow.build_field_for_type(metadata={"default": {"y_max": "no"}})


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"value": Other()}, VantryError, "Invalid argument: Other() is not of type Zarnow"),
        ({"value": Other(), "metadata": {"input": Wistane}}, VantryError, "Invalid argument: Other() is not of type Zarnow"),
        ({"metadata": {"input": None, "default": []}}, VantryMetadataError, "Zarnow is hardwired to Wistane; do not set metadata['input']."),
        ({"metadata": {"default": [], "source": "bad"}}, VantryMetadataError, "Zarnow metadata['default'] must be a dict or Roi2dDefault, got <class 'list'>."),
        ({"metadata": {"source": "bad"}}, VantryMetadataError, "Zarnow source must be Roi2dImageSource, Roi2dWsSource, or dict; got <class 'str'>."),
        ({"name": "roi", "metadata": {"name": "other"}}, VantryError, "Ambiguous name provided. Provided name=roi as argument and name = other in the metadata."),
    ],
)
def test_field_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        Zarnow.build_field_for_type(**kwargs)
    assert str(info.value) == message


def test_field_accepts_subclass_values_both_ways():
    assert Zarnow.build_field_for_type(Region(x_max=2)).default.x_max == 2
    assert Region.build_field_for_type(Zarnow(x_max=3)).name == "region"
    with pytest.raises(TypeError):
        Zarnow.build_field_for_type(name=3)
    with pytest.raises(TypeError):
        Zarnow.build_field_for_type(metadata=[])


# ---------------------------------------------------------------------------
# The defaults reader


def test_defaults_reader_drops_the_source_and_keeps_the_active_image():
    picture = make_picture()
    payload = {**COORDS, "source": WS, "active_image": active_payload(picture)}
    value = Region.from_defaults(payload, alias="ignored")
    assert type(value) is Region and value == Region(**COORDS)
    assert value.source is None and value.active_image == active_payload(picture)
    assert "source" in payload
    assert np.array_equal(value.active_image_as_numpy_array, picture)
    round_trip = Zarnow.from_defaults(Zarnow(**COORDS, source=WS).build_defaults())
    assert round_trip == Zarnow(**COORDS) and round_trip.source is None and round_trip.active_image is None


@pytest.mark.parametrize("data, message", [(None, "Expected dict data for Region, got None."), ([], "Expected dict data for Region, got <class 'list'>.")])
def test_defaults_reader_refuses_non_dicts(data, message):
    with pytest.raises(VantryError) as info:
        Region.from_defaults(data)
    assert str(info.value) == message


def test_defaults_reader_wraps_validation_errors():
    with pytest.raises(VantryError) as info:
        Zarnow.from_defaults({"x_min": "left"})
    assert str(info.value).startswith("Invalid ROI2d defaults payload: ")
    assert isinstance(info.value.__cause__, ValidationError)


def test_root_defaults_round_trip():
    value = Zarnow(**COORDS)
    assert value.build_root_defaults() == {"zarnow": COORDS}
    assert Zarnow.load_root_defaults(value.build_root_defaults()) == value


def test_composite_holding_a_region_uses_these_operations():
    @dataclasses.dataclass
    class Scan(Pellam):
        roi: Zarnow = dataclasses.field(default_factory=Zarnow)

    scan = Scan(roi=Zarnow(**COORDS, source=WS))
    (field,) = scan.build_field().fields
    assert type(field) is Wistane and field.source == Roi2dWsSource(**WS)
    assert scan.build_defaults() == {"roi": {**COORDS, "source": WS}}
    assert scan.serialize_to_disk_representation() == {"roi": COORDS}
    assert Scan.from_defaults(scan.build_defaults()) == scan


# ---------------------------------------------------------------------------
# Documentation


def test_documentation_and_parameters():
    module = inspect.getmodule(Zarnow)
    assert module.__doc__.splitlines()[0] == "Persisted/config value representation for a 2-D region of interest."
    assert str(inspect.signature(Zarnow.from_numpy_array)) == (
        "(image, fmt='png', jpeg_quality=95, *, x_min=0, x_max=0, y_min=0, y_max=0)"
    )
    assert Zarnow.active_image_as_numpy_array.__doc__.startswith("The active image as an image array")
