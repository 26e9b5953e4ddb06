"""The image collection, and what it shares with the image capture sequence:
the tests that take `kind` run for both classes."""

import base64
import inspect

import pytest
from conftest import make_picture, png_bytes
from image_corpus import jpeg_with_stray_bytes, tiff_by_hand
from pydantic import ValidationError

from halvorn.vantry.core.exceptions import VantryError, VantryMetadataError, VantryValidationError
from halvorn.vantry.data.drevant import Drevant
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.data.skelby import Skelby
from halvorn.vantry.fields._plovane import ImageSequenceItemDefault
from halvorn.vantry.fields.drossel import Drossel, ImageCaptureSequenceDefault
from halvorn.vantry.fields.ombrick import ImageCollectionDefault, Ombrick
from halvorn.vantry.fields.wistane import build_image_payload_from_numpy_array

# class -> (field class, default record, type key)
KINDS = {
    Skelby: (Ombrick, ImageCollectionDefault, "skelby"),
    Drevant: (Drossel, ImageCaptureSequenceDefault, "drevant"),
}


class Album(Skelby):
    pass


class Reel(Drevant):
    pass


SUBCLASS = {Skelby: Album, Drevant: Reel}


@pytest.fixture(params=[Skelby, Drevant], ids=lambda c: c.__name__)
def kind(request):
    return request.param


def loaded(value) -> list[str]:
    return [item["name"] for item in value.items if item.get("image") is not None]


# ---------------------------------------------------------------------------
# Values


def test_empty_value(kind):
    value = kind()
    assert issubclass(kind, Pellam)
    assert (value.directory_path, value.items) == ("", [])
    assert value == kind() and value.items is not kind().items
    assert value.build_defaults() == {"directory_path": "", "items": []}
    assert value.all_expected_files_loaded() is True
    with pytest.raises(TypeError):
        hash(value)
    names = [f.name for f in kind.get_subfield_descriptors()]
    assert names[:2] == ["directory_path", "items"]


def test_constructor_normalises_items(kind):
    given = [ImageSequenceItemDefault(name="a"), {"name": "b", "image": None}]
    value = kind("d", given)
    assert value.items == [{"name": "a", "image": None}, {"name": "b", "image": None}]
    assert value.items is not given
    with pytest.raises(VantryError, match="must be dicts"):
        kind("d", ["a"])
    with pytest.raises(ValidationError):
        kind("d", [{"name": "../a"}])


def test_defaults_payload_is_a_shallow_copy(kind, picture):
    value = kind.from_numpy_arrays("d", [("a", picture)])
    payload = value.build_defaults()
    assert payload == {"directory_path": "d", "items": value.items}
    payload["items"][0]["name"] = "changed"
    assert value.items[0]["name"] == "a"
    assert payload["items"][0]["image"] is value.items[0]["image"]


def test_defaults_round_trip_keeps_images(kind, picture):
    value = kind.from_numpy_arrays("d", [("a", picture), ("b", picture)])
    again = SUBCLASS[kind].from_defaults(value.build_defaults(), alias=object())
    assert type(again) is SUBCLASS[kind]
    assert (again.directory_path, again.items) == (value.directory_path, value.items)


@pytest.mark.parametrize("data, shown", [(None, "None"), ([], "<class 'list'>"), ("x", "<class 'str'>")])
def test_defaults_reader_refuses_non_dicts(kind, data, shown):
    sub = SUBCLASS[kind]
    with pytest.raises(VantryError) as info:
        sub.from_defaults(data)
    assert str(info.value) == f"Expected dict data for {sub.__name__}, got {shown}."


def test_defaults_reader_wraps_record_errors(kind):
    class Payload(dict):
        pass

    assert kind.from_defaults(Payload(directory_path="x")).directory_path == "x"
    with pytest.raises(VantryError) as info:
        kind.from_defaults({"items": [{"name": "a"}, {"name": "a"}]})
    label = "image collection" if kind is Skelby else "image capture sequence"
    assert str(info.value).startswith(f"Invalid {label} defaults payload: ")
    assert isinstance(info.value.__cause__, ValidationError)


def test_disk_representation_round_trip_loads_what_the_directory_holds(kind, tmp_path, picture):
    value = kind.from_numpy_arrays(str(tmp_path), [("a.png", picture), ("b.png", picture)])
    value.save_to_hdd()
    disk = value.serialize_to_disk_representation()
    assert disk == {"directory_path": str(tmp_path), "items": [{"name": "a.png"}, {"name": "b.png"}]}
    (tmp_path / "b.png").unlink()
    again = SUBCLASS[kind].parse_from_disk_representation(disk)
    assert type(again) is SUBCLASS[kind]
    assert loaded(again) == ["a.png"] and [i["name"] for i in again.items] == ["a.png", "b.png"]
    assert again.items[0]["image"]["data_base64"] == value.items[0]["image"]["data_base64"]
    blank = kind.parse_from_disk_representation({"directory_path": " ", "items": [{"name": "a.png"}]})
    assert blank.items == [{"name": "a.png"}]


# ---------------------------------------------------------------------------
# Fields


def test_field_without_value(kind):
    field_class, record, key = KINDS[kind]
    for kwargs in ({}, {"name": ""}, {"metadata": {"default": None}}):
        field = kind.build_field_for_type(**kwargs)
        assert type(field) is field_class
        assert (field.name, field.display_name, field.default) == (key, key.capitalize(), record())
    given = record(directory_path="p")
    assert kind.build_field_for_type(name="f", metadata={"default": given}).default is given
    assert kind.build_field_for_type(metadata={"default": {"directory_path": "q"}}).default.directory_path == "q"
    with pytest.raises(ValidationError):
        kind.build_field_for_type(metadata={"default": {"items": 3}})


def test_field_from_a_value_takes_the_value_default(kind, picture):
    _, record, _ = KINDS[kind]
    value = SUBCLASS[kind].from_numpy_arrays("d", [("a", picture)])
    metadata = {"default": "not even a record", "display_name": "Pictures"}
    field = kind.build_field_for_type(value, name="pics", metadata=metadata)
    assert field.default == record.model_validate(value.build_defaults())
    assert (field.name, field.display_name) == ("pics", "Pictures")
    assert metadata["default"] == "not even a record"
    assert value.build_field().name == SUBCLASS[kind].__name__.lower()


def test_field_refusals(kind):
    other = Drevant() if kind is Skelby else Skelby()
    name = kind.__name__
    field_class = KINDS[kind][0].__name__
    record = KINDS[kind][1].__name__
    cases = [
        ({"value": other, "metadata": {"input": None}}, VantryError, f"Invalid argument: {other} is not of type {name}"),
        ({"metadata": {"input": None}}, VantryMetadataError, f"{name} is hardwired to {field_class}; do not set metadata['input']."),
        ({"metadata": {"default": 3}}, VantryMetadataError, f"{name} metadata['default'] must be a dict or {record}, got <class 'int'>."),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error) as info:
            kind.build_field_for_type(**kwargs)
        assert str(info.value) == message
    with pytest.raises(TypeError):
        kind.build_field_for_type(name=1)


# ---------------------------------------------------------------------------
# Directories


def test_from_directory_loads_the_files_present(kind, tmp_path, picture_file_bytes):
    (tmp_path / "first.png").write_bytes(picture_file_bytes)
    value = kind.from_directory(str(tmp_path), ["first.png", "second.png"])
    assert [i["name"] for i in value.items] == ["first.png", "second.png"]
    assert loaded(value) == ["first.png"]
    assert value.all_expected_files_loaded() is False
    assert kind.from_directory(str(tmp_path), []).all_expected_files_loaded() is True
    with pytest.raises(TypeError):
        kind.from_directory(str(tmp_path), ("first.png",))


def test_images_stay_in_memory_until_saved(kind, tmp_path, picture):
    target = tmp_path / "album"
    value = kind.from_numpy_arrays(str(target), [("a.png", picture)], fmt="jpeg", jpeg_quality=80.9)
    assert not target.exists()
    assert value.items[0]["image"] == build_image_payload_from_numpy_array(picture, fmt="jpeg", jpeg_quality=80)
    value.save_to_hdd()
    assert [p.name for p in target.iterdir()] == ["a.png"]


def test_blank_directory_loses_images_on_load(kind, picture):
    value = kind.from_numpy_arrays("", [("a.png", picture)])
    with pytest.raises(VantryError, match="directory_path must not be empty"):
        value.save_to_hdd()
    value.load_from_hdd()
    assert value.items == [{"name": "a.png"}]


def test_save_keeps_or_clears_other_files(kind, tmp_path, picture):
    (tmp_path / "other").write_bytes(b"other")
    value = kind.from_numpy_arrays(str(tmp_path), [("a.png", picture)])
    value.save_to_hdd()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png", "other"]
    value.save_to_hdd(clear_files="yes")
    assert [p.name for p in tmp_path.iterdir()] == ["a.png"]


def test_load_drops_images_whose_files_are_gone(kind, tmp_path, picture):
    value = kind.from_numpy_arrays(str(tmp_path), [("a.png", picture), ("b.png", picture)])
    value.save_to_hdd()
    (tmp_path / "a.png").unlink()
    value.load_from_hdd()
    assert loaded(value) == ["b.png"]


def test_camera_files_are_kept_and_oversized_ones_refused(kind, tmp_path):
    photo = jpeg_with_stray_bytes()  # padding between segments, as cameras write
    bomb = tiff_by_hand(13400, 13400, repeat=(1, 1), bilevel=True)  # real size first
    (tmp_path / "photo.jpg").write_bytes(photo)
    (tmp_path / "bomb.tif").write_bytes(bomb)
    value = kind.from_directory(str(tmp_path), ["photo.jpg", "bomb.tif"])
    assert loaded(value) == ["photo.jpg"]
    target = tmp_path / "copy"
    copy = kind.from_defaults({"directory_path": str(target), "items": value.items})
    copy.save_to_hdd()
    assert (target / "photo.jpg").read_bytes() == photo
    copy.items[1]["image"] = {"data_base64": base64.b64encode(bomb).decode(), "mime": "image/tiff", "width": 1, "height": 1}
    with pytest.raises(VantryValidationError, match="13400 x 13400 pixels"):
        copy.save_to_hdd()


def test_failed_save_keeps_the_old_images(kind, tmp_path, picture):
    old = png_bytes(make_picture(seed=3))
    (tmp_path / "a.png").write_bytes(old)
    value = kind.from_numpy_arrays(str(tmp_path), [("a.png", picture), ("b.png", picture)])
    value.items[1]["image"] = {"data_base64": "broken"}
    with pytest.raises(VantryError):
        value.save_to_hdd(clear_files=True)
    assert [p.name for p in tmp_path.iterdir()] == ["a.png"]
    assert (tmp_path / "a.png").read_bytes() == old


def test_names_set_by_the_host_cannot_leave_the_directory(kind, tmp_path, picture):
    images = tmp_path / "images"
    value = kind.from_numpy_arrays(str(images), [("a.png", picture)])
    value.items[0]["name"] = "../escaped.png"
    with pytest.raises(VantryValidationError):
        value.save_to_hdd()
    with pytest.raises(VantryValidationError):
        value.load_from_hdd()
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# What is the collection's own


def test_collection_checks_expected_names_before_reading(tmp_path, picture_file_bytes):
    (tmp_path / "inside.png").write_bytes(picture_file_bytes)
    for bad in ["../inside.png", "", "a/b"]:
        with pytest.raises(VantryValidationError):
            Skelby.from_directory(str(tmp_path / "sub"), ["ok.png", bad])


def test_collection_has_no_source():
    assert [f.name for f in Skelby.get_subfield_descriptors()] == ["directory_path", "items"]
    with pytest.raises(TypeError):
        Skelby(source=None)
    with pytest.raises(VantryError, match="Invalid metadata for field Ombrick"):
        Skelby.build_field_for_type(metadata={"source": {"url": "ws://x"}})


def test_expected_names_are_checked_as_plain_text(tmp_path):
    # The check runs on a plain copy, so a text subclass's own comparisons
    # are never asked (here one would empty the list it is read from).
    class Shrinking(str):
        def __eq__(self, other):
            names.clear()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    names: list = []
    names.extend([Shrinking("a.png"), "b.png", "c.png"])
    items = Skelby.from_directory(str(tmp_path), names).items
    assert [item["name"] for item in items] == ["a.png", "b.png", "c.png"]
    assert type(items[0]["name"]) is str


# ---------------------------------------------------------------------------
# Documentation


def test_module_and_class_documentation():
    module = inspect.getmodule(Skelby)
    assert module.__doc__.splitlines()[0] == (
        "Persisted/config value representation for an ordered collection of named images."
    )
    assert Skelby.__doc__.splitlines()[0] == "Ordered collection of named images with HDD convenience helpers."


@pytest.mark.parametrize(
    "operation, signature",
    [
        ("from_directory", "(directory_path, names)"),
        ("from_numpy_arrays", "(directory_path, images, fmt='png', jpeg_quality=95)"),
        ("save_to_hdd", "(self, /, clear_files=False)"),
        ("build_field_for_type", "(value=None, type_specification=None, name=None, metadata=None)"),
        ("from_defaults", "(data, alias=None)"),
        ("parse_from_disk_representation", "(value)"),
    ],
)
def test_operations_name_their_parameters(kind, operation, signature):
    fn = getattr(kind, operation)
    assert str(inspect.signature(fn)) == signature
    assert kind.__name__ in fn.__qualname__ and fn.__doc__.strip()


def test_operations_take_keywords(kind, tmp_path):
    value = kind.from_numpy_arrays(directory_path=str(tmp_path), images=[("a.png", make_picture())], fmt="png")
    value.save_to_hdd(clear_files=True)
    assert kind.from_directory(names=["a.png"], directory_path=str(tmp_path)).all_expected_files_loaded()
