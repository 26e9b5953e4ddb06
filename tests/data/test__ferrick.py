import base64
import inspect
import os
import threading
from pathlib import Path

import numpy as np
import pytest
from conftest import make_picture, png_bytes
from pydantic import ValidationError

from halvorn.vantry.core.exceptions import VantryError, VantryValidationError
from halvorn.vantry.data._ferrick import (
    _load_payload_from_file,
    _payload_to_bytes,
    all_image_sequence_items_loaded,
    build_image_sequence_items_from_numpy_arrays,
    load_image_sequence_from_hdd,
    save_image_sequence_to_hdd,
    serialize_image_sequence_to_disk,
    validate_and_normalize_image_sequence_items,
)
from halvorn.vantry.fields._plovane import ImageSequenceItemDefault
from halvorn.vantry.fields.wistane import build_image_payload_from_numpy_array


def payload_of(data: bytes) -> dict:
    return {"data_base64": base64.b64encode(data).decode("ascii"), "mime": "image/png", "width": 1, "height": 1}


def files_in(directory: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in directory.iterdir() if p.is_file()}


BAD_NAMES = ["", ".", "..", "/etc/passwd", "a/b", "../escape", "a\\b", "nul\0byte"]


# ---------------------------------------------------------------------------
# Items in memory


def test_normalizer_returns_new_plain_items_in_order(picture):
    payload = build_image_payload_from_numpy_array(picture)
    given = [ImageSequenceItemDefault(name="b"), {"name": "a", "image": payload}, {"name": "c", "image": None}]
    items = validate_and_normalize_image_sequence_items(iter(given))
    assert items == [{"name": "b", "image": None}, {"name": "a", "image": payload}, {"name": "c", "image": None}]
    items[1]["name"] = "changed"
    assert given[1]["name"] == "a"
    assert validate_and_normalize_image_sequence_items(()) == []


@pytest.mark.parametrize("element, shown", [("a", "<class 'str'>"), (["a"], "<class 'list'>"), (("a",), "<class 'tuple'>")])
def test_normalizer_refuses_elements_that_are_no_dicts(element, shown):
    with pytest.raises(VantryError) as info:
        validate_and_normalize_image_sequence_items([{"name": "ok"}, element])
    assert str(info.value) == f"Image sequence items must be dicts, got {shown}."


def test_normalizer_passes_model_errors_through():
    with pytest.raises(TypeError):
        validate_and_normalize_image_sequence_items(None)
    with pytest.raises(ValidationError):
        validate_and_normalize_image_sequence_items([{"name": "a/b"}])
    with pytest.raises(ValidationError, match="more than once"):
        validate_and_normalize_image_sequence_items([{"name": "a"}, {"name": "a"}])


def test_items_from_arrays_carry_name_and_payload(picture):
    items = build_image_sequence_items_from_numpy_arrays([("a.png", picture), ["grey", picture[..., 0]]])
    assert [list(item) for item in items] == [["name", "image"], ["name", "image"]]
    assert items[0]["image"] == build_image_payload_from_numpy_array(picture)
    assert (items[1]["image"]["width"], items[1]["image"]["height"]) == (32, 24)
    assert build_image_sequence_items_from_numpy_arrays([]) == []


def test_items_from_arrays_truncate_jpeg_quality(picture):
    (item,) = build_image_sequence_items_from_numpy_arrays([("a", picture)], fmt="jpeg", jpeg_quality=90.7)
    assert item["image"] == build_image_payload_from_numpy_array(picture, fmt="jpeg", jpeg_quality=90)


@pytest.mark.parametrize(
    "images, kwargs, error",
    [
        ([("a", make_picture())], {"jpeg_quality": "90"}, TypeError),
        ([("a", make_picture())], {"jpeg_quality": None}, TypeError),
        ((("a", make_picture()),), {}, TypeError),
        ([("a", make_picture(), 3)], {}, ValueError),
        ([("a",)], {}, ValueError),
        ([("a", make_picture())], {"fmt": "gif"}, VantryError),
        ([("a/b", make_picture())], {}, VantryValidationError),
    ],
)
def test_items_from_arrays_refuse_bad_input(images, kwargs, error):
    with pytest.raises(error):
        build_image_sequence_items_from_numpy_arrays(images, **kwargs)


def test_disk_form_keeps_path_and_names_only():
    items = [{"name": "a", "image": {"data_base64": ""}}, {"name": "b"}]
    assert serialize_image_sequence_to_disk("  ", items) == {
        "directory_path": "  ",
        "items": [{"name": "a"}, {"name": "b"}],
    }
    with pytest.raises(KeyError, match="name"):
        serialize_image_sequence_to_disk("d", [{"image": None}])
    with pytest.raises(TypeError):
        serialize_image_sequence_to_disk("d", ({"name": "a"},))


@pytest.mark.parametrize(
    "items, loaded",
    [
        ([], True),
        ([{"name": "a", "image": {}}], True),
        ([{"name": "a", "image": {}}, {"name": "b", "image": None}], False),
        ([{"name": "a"}, {"name": "b", "image": {}}], False),
    ],
)
def test_all_items_loaded(items, loaded):
    assert all_image_sequence_items_loaded(items) is loaded


# ---------------------------------------------------------------------------
# Payload bytes


@pytest.mark.parametrize("payload", [{}, {"data_base64": None}, {"data_base64": 12}, {"data_base64": b"aGk="}])
def test_payload_without_base64_text(payload):
    with pytest.raises(VantryError) as info:
        _payload_to_bytes(payload)
    assert str(info.value) == 'Image payload must contain a base64 string at key "data_base64".'


@pytest.mark.parametrize("text, data", [("aGVsbG8=", b"hello"), ("aGVs\nbG8=", b"hello"), ("aG Vs bG8=", b"hello"), ("", b"")])
def test_payload_decodes_leniently(text, data):
    assert _payload_to_bytes({"data_base64": text}) == data


@pytest.mark.parametrize("text", ["aGVsbG8", "aGVsbG8é"])
def test_payload_that_does_not_decode(text):
    with pytest.raises(VantryError) as info:
        _payload_to_bytes({"data_base64": text})
    assert str(info.value) == "Invalid base64 image payload."
    assert isinstance(info.value.__cause__, ValueError)


def test_payload_must_be_a_dict():
    with pytest.raises(TypeError):
        _payload_to_bytes([("data_base64", "aGk=")])


# ---------------------------------------------------------------------------
# Saving


@pytest.mark.parametrize("path", ["", "   "])
def test_save_refuses_blank_directory(tmp_path, monkeypatch, path, picture_file_bytes):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(VantryError) as info:
        save_image_sequence_to_hdd(path, [{"name": "a", "image": payload_of(picture_file_bytes)}])
    assert str(info.value) == "directory_path must not be empty when saving an image sequence to disk."
    assert list(tmp_path.iterdir()) == []


def test_save_writes_each_loaded_item_under_its_exact_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    items = [
        {"name": "frame_001", "image": payload_of(b"one")},
        {"name": "frame_001.png", "image": payload_of(b"two")},
        {"name": "unloaded", "image": None},
        {"image": None},
    ]
    save_image_sequence_to_hdd(" deep/er ", items)
    assert files_in(tmp_path / " deep" / "er ") == {"frame_001": b"one", "frame_001.png": b"two"}
    save_image_sequence_to_hdd(" deep/er ", [{"name": "frame_001", "image": payload_of(b"three")}])
    assert files_in(tmp_path / " deep" / "er ") == {"frame_001": b"three", "frame_001.png": b"two"}


def test_unloaded_item_keeps_its_file_unless_clearing(tmp_path):
    (tmp_path / "a").write_bytes(b"old")
    save_image_sequence_to_hdd(str(tmp_path), [{"name": "a", "image": None}])
    assert files_in(tmp_path) == {"a": b"old"}
    save_image_sequence_to_hdd(str(tmp_path), [{"name": "a", "image": None}], clear_files=1)
    assert files_in(tmp_path) == {}


def test_clearing_removes_regular_files_only(tmp_path):
    outside = tmp_path / "outside"
    outside.write_bytes(b"keep me")
    images = tmp_path / "images"
    (images / "sub").mkdir(parents=True)
    (images / "sub" / "inner").write_bytes(b"inner")
    for name in ("stale", ".hidden", "a"):
        (images / name).write_bytes(b"old")
    (images / "link_to_file").symlink_to(outside)
    (images / "link_to_dir").symlink_to(images / "sub")
    (images / "broken").symlink_to(tmp_path / "nowhere")
    os.mkfifo(images / "pipe")

    save_image_sequence_to_hdd(str(images), [{"name": "a", "image": payload_of(b"new")}], clear_files=True)

    assert sorted(p.name for p in images.iterdir()) == ["a", "broken", "link_to_dir", "pipe", "sub"]
    assert (images / "a").read_bytes() == b"new"
    assert (images / "sub" / "inner").read_bytes() == b"inner"
    assert outside.read_bytes() == b"keep me"


@pytest.mark.parametrize(
    "payload, error",
    [({"data_base64": None}, VantryError), ({"data_base64": "aGVsbG8"}, VantryError), ("not a dict", TypeError)],
)
def test_failed_save_changes_nothing(tmp_path, payload, error):
    (tmp_path / "a").write_bytes(b"old a")
    (tmp_path / "stale").write_bytes(b"old stale")
    items = [{"name": "a", "image": payload_of(b"new a")}, {"name": "b", "image": payload}]
    with pytest.raises(error):
        save_image_sequence_to_hdd(str(tmp_path / "new" / "dir"), items, clear_files=True)
    with pytest.raises(error):
        save_image_sequence_to_hdd(str(tmp_path), items, clear_files=True)
    assert files_in(tmp_path) == {"a": b"old a", "stale": b"old stale"}
    assert not (tmp_path / "new").exists()


def test_save_writes_nothing_when_a_target_cannot_be_replaced(tmp_path):
    (tmp_path / "a").write_bytes(b"old a")
    (tmp_path / "b").mkdir()
    items = [{"name": "a", "image": payload_of(b"new a")}, {"name": "b", "image": payload_of(b"b")}]
    with pytest.raises(IsADirectoryError):
        save_image_sequence_to_hdd(str(tmp_path), items, clear_files=True)
    assert files_in(tmp_path) == {"a": b"old a"}


def test_save_into_unwritable_directory_leaves_it_as_it_was(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes everywhere")
    (tmp_path / "a").write_bytes(b"old a")
    tmp_path.chmod(0o500)
    try:
        with pytest.raises(PermissionError):
            save_image_sequence_to_hdd(str(tmp_path), [{"name": "a", "image": payload_of(b"new")}])
    finally:
        tmp_path.chmod(0o700)
    assert files_in(tmp_path) == {"a": b"old a"}


def test_save_refuses_a_file_in_place_of_the_directory(tmp_path):
    (tmp_path / "taken").write_bytes(b"file")
    with pytest.raises(FileExistsError):
        save_image_sequence_to_hdd(str(tmp_path / "taken"), [{"name": "a", "image": payload_of(b"x")}])
    assert (tmp_path / "taken").read_bytes() == b"file"


def test_save_refuses_two_images_of_one_name(tmp_path):
    items = [{"name": "a", "image": payload_of(b"1")}, {"name": "a", "image": payload_of(b"2")}]
    with pytest.raises(VantryError, match="'a' appears more than once"):
        save_image_sequence_to_hdd(str(tmp_path), items)
    assert files_in(tmp_path) == {}


def test_save_replaces_a_link_instead_of_writing_through_it(tmp_path):
    outside = tmp_path / "outside"
    outside.write_bytes(b"precious")
    images = tmp_path / "images"
    images.mkdir()
    (images / "a").symlink_to(outside)
    save_image_sequence_to_hdd(str(images), [{"name": "a", "image": payload_of(b"new")}])
    assert outside.read_bytes() == b"precious"
    assert not (images / "a").is_symlink()
    assert (images / "a").read_bytes() == b"new"


@pytest.mark.parametrize("name", BAD_NAMES)
def test_names_that_leave_the_directory_are_refused(tmp_path, name):
    images = tmp_path / "images"
    for image in (payload_of(b"x"), None):
        with pytest.raises(VantryValidationError):
            save_image_sequence_to_hdd(str(images), [{"name": "ok", "image": payload_of(b"x")}, {"name": name, "image": image}])
    assert list(tmp_path.iterdir()) == []
    images.mkdir()
    with pytest.raises(VantryValidationError):
        load_image_sequence_from_hdd(str(images), [{"name": "ok"}, {"name": name}])


def test_save_refuses_a_name_that_is_no_text(tmp_path):
    with pytest.raises(VantryValidationError):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": 3, "image": payload_of(b"x")}])
    with pytest.raises(KeyError, match="name"):
        save_image_sequence_to_hdd(str(tmp_path), [{"image": payload_of(b"x")}])
    assert files_in(tmp_path) == {}


def test_save_refuses_wrong_argument_types(tmp_path):
    with pytest.raises(TypeError):
        save_image_sequence_to_hdd(tmp_path, [])
    with pytest.raises(TypeError):
        save_image_sequence_to_hdd(str(tmp_path), ())
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# Loading


def test_load_round_trip_keeps_bytes_and_measures_images(tmp_path):
    colour, grey = make_picture(480, 640), make_picture(48, 64, channels=1)
    items = build_image_sequence_items_from_numpy_arrays([("colour.png", colour), ("grey", grey)])
    save_image_sequence_to_hdd(str(tmp_path), items)
    loaded = load_image_sequence_from_hdd(str(tmp_path), items)
    assert loaded[0] == items[0]
    assert list(loaded[0]["image"]) == ["data_base64", "mime", "width", "height"]
    assert (loaded[0]["image"]["width"], loaded[0]["image"]["height"]) == (640, 480)
    assert loaded[1]["image"] == {**items[1]["image"], "mime": "application/octet-stream"}
    assert loaded[1]["image"]["width"] == 64


def test_load_gives_every_item_in_order_with_name_and_image_only(tmp_path, picture_file_bytes):
    (tmp_path / "b.jpg").write_bytes(png_bytes(make_picture(seed=1)))
    (tmp_path / "a.png").write_bytes(picture_file_bytes)
    (tmp_path / "dir").mkdir()
    (tmp_path / "noise").write_bytes(b"definitely not an image")
    (tmp_path / "empty").write_bytes(b"")
    items = [
        {"name": "b.jpg", "image": None, "extra": 1},
        {"name": "missing", "image": payload_of(b"in memory only")},
        {"name": "dir"},
        {"name": "noise"},
        {"name": "empty"},
        {"name": "a.png"},
    ]
    loaded = load_image_sequence_from_hdd(str(tmp_path), items)
    assert [item["name"] for item in loaded] == [item["name"] for item in items]
    assert [sorted(item) for item in loaded] == [["image", "name"]] + [["name"]] * 4 + [["image", "name"]]
    assert loaded[0]["image"]["mime"] == "image/jpeg"
    assert loaded[5]["image"]["data_base64"] == base64.b64encode(picture_file_bytes).decode()
    assert items[0] == {"name": "b.jpg", "image": None, "extra": 1}


@pytest.mark.parametrize("path", ["", "  "])
def test_load_from_blank_directory_gives_names_only(tmp_path, monkeypatch, path, picture_file_bytes):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a").write_bytes(picture_file_bytes)
    assert load_image_sequence_from_hdd(path, [{"name": "a", "image": payload_of(b"x")}]) == [{"name": "a"}]
    # No file name is made from a name when there is no directory to read.
    assert load_image_sequence_from_hdd(path, [{"name": "\ud800"}]) == [{"name": "\ud800"}]


def test_load_from_missing_directory_gives_names_only(tmp_path):
    assert load_image_sequence_from_hdd(str(tmp_path / "nowhere"), [{"name": "a"}]) == [{"name": "a"}]
    with pytest.raises(KeyError, match="name"):
        load_image_sequence_from_hdd(str(tmp_path), [{"image": None}])


def _load_with_deadline(directory: Path, items: list) -> list:
    result: list = []
    worker = threading.Thread(target=lambda: result.append(load_image_sequence_from_hdd(str(directory), items)), daemon=True)
    worker.start()
    worker.join(timeout=20)
    assert not worker.is_alive(), "loading hung on a special file"
    return result[0]


def test_load_does_not_hang_on_pipes_or_links_to_them(tmp_path, picture_file_bytes):
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "link").symlink_to(tmp_path / "pipe")
    (tmp_path / "device").symlink_to("/dev/zero")
    (tmp_path / "to_file").symlink_to(tmp_path / "real")
    (tmp_path / "real").write_bytes(picture_file_bytes)
    items = [{"name": "pipe"}, {"name": "link"}, {"name": "device"}, {"name": "to_file"}]
    loaded = _load_with_deadline(tmp_path, items)
    assert [sorted(item) for item in loaded] == [["name"], ["name"], ["name"], ["image", "name"]]


@pytest.mark.parametrize("trailer", [b"", b"x", b"xy", b"xyz"])
def test_loaded_base64_is_the_file_bytes(tmp_path, picture_file_bytes, trailer):
    # A decoder ignores bytes after the image's end, so every length of
    # base64 tail is met with a decodable file.
    data = picture_file_bytes + trailer
    (tmp_path / "a.png").write_bytes(data)
    (loaded,) = load_image_sequence_from_hdd(str(tmp_path), [{"name": "a.png"}])
    assert loaded["image"]["data_base64"] == base64.b64encode(data).decode()
    assert _payload_to_bytes(loaded["image"]) == data


def test_load_payload_from_file(tmp_path, picture_file_bytes):
    (tmp_path / "pic.PNG").write_bytes(picture_file_bytes)
    (tmp_path / "pic.unknownext").write_bytes(picture_file_bytes)
    assert _load_payload_from_file(tmp_path / "pic.PNG") == {
        "data_base64": base64.b64encode(picture_file_bytes).decode(),
        "mime": "image/png",
        "width": 32,
        "height": 24,
    }
    assert _load_payload_from_file(tmp_path / "pic.unknownext")["mime"] == "application/octet-stream"
    assert _load_payload_from_file(tmp_path / "absent.png") is None
    assert _load_payload_from_file(tmp_path) is None


def test_sixteen_bit_and_alpha_images_keep_their_size(tmp_path):
    deep = (make_picture(20, 30) .astype(np.uint16) * 257)
    alpha = make_picture(10, 12, channels=4)
    items = build_image_sequence_items_from_numpy_arrays([("deep.png", deep), ("alpha.png", alpha)])
    save_image_sequence_to_hdd(str(tmp_path), items)
    loaded = load_image_sequence_from_hdd(str(tmp_path), items)
    assert [(i["image"]["width"], i["image"]["height"]) for i in loaded] == [(30, 20), (12, 10)]


# ---------------------------------------------------------------------------
# Lists changed while they are read


class _Shrinking(dict):
    """An item whose every lookup empties the list that holds it."""

    def __init__(self, owner: list, **entries):
        super().__init__(**entries)
        self.owner = owner

    def __getitem__(self, key):
        self.owner.clear()
        return super().__getitem__(key)

    def get(self, key, default=None):
        self.owner.clear()
        return super().get(key, default)


class _ShrinkingPair:
    """An element of `images` that empties the list while it is unpacked."""

    def __init__(self, owner: list, pair: tuple):
        self.owner, self.pair = owner, pair

    def __iter__(self):
        self.owner.clear()
        return iter(self.pair)


def _shrinking_list(make) -> list:
    owner: list = []
    owner.extend([make(owner), {"name": "b", "image": {}}, {"name": "c", "image": {}}])
    return owner


@pytest.mark.parametrize(
    "run, expected",
    [
        (lambda items: serialize_image_sequence_to_disk("d", items)["items"], [{"name": "a"}]),
        (all_image_sequence_items_loaded, True),
        (lambda items: load_image_sequence_from_hdd("", items), [{"name": "a"}]),
    ],
    ids=["disk form", "all loaded", "load"],
)
def test_item_lookups_that_empty_the_list_end_the_loop(run, expected):
    items = _shrinking_list(lambda owner: _Shrinking(owner, name="a", image={}))
    assert run(items) == expected


def test_element_that_empties_the_images_list_ends_the_loop(picture):
    images: list = []
    images.extend([_ShrinkingPair(images, ("a", picture)), ("b", picture), ("c", picture)])
    assert [item["name"] for item in build_image_sequence_items_from_numpy_arrays(images)] == ["a"]


# ---------------------------------------------------------------------------
# Documentation


@pytest.mark.parametrize(
    "fn, signature",
    [
        (build_image_sequence_items_from_numpy_arrays, "(images, *, fmt='png', jpeg_quality=95)"),
        (save_image_sequence_to_hdd, "(directory_path, items, clear_files=False)"),
        (load_image_sequence_from_hdd, "(directory_path, items)"),
        (serialize_image_sequence_to_disk, "(directory_path, items)"),
    ],
)
def test_signature_names_the_parameters(fn, signature):
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__.strip()
