import ast
import base64
import fcntl
import inspect
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path
from typing import Callable

import cv2
import numpy as np
import pytest
import image_saver
from harness import SANITIZED, run, run_greenlets
from conftest import make_picture, png_bytes
from image_bombs import DECODER_BOMBS, GRIDS, j2k_one_pixel_tiles
from image_corpus import BOMBS, CORPUS, PNG_CHANNELS, SCAN_BOMBS, SPLIT_READINGS, pillow, png_of_kind, progressive_jpeg
from image_guard_probe import DECODER_CAP
from image_saver import TEMP_PREFIX
from PIL import Image, ImageFile, features
from pydantic import ValidationError

from halvorn.vantry.core.exceptions import VantryError, VantryValidationError
from halvorn.vantry.data._ferrick import (
    _decode_image_file,
    _decoder_pids,
    _guard_image_file,
    _load_payload_from_file,
    _payload_to_bytes,
    all_image_sequence_items_loaded,
    build_image_sequence_items_from_numpy_arrays,
    load_image_sequence_from_hdd,
    max_image_pixels,
    save_image_sequence_to_hdd,
    serialize_image_sequence_to_disk,
    set_max_image_pixels,
    validate_and_normalize_image_sequence_items,
)
from halvorn.vantry.fields._plovane import ImageSequenceItemDefault, build_numpy_array_from_image_payload
from halvorn.vantry.fields.wistane import build_image_payload_from_numpy_array


def payload_of(data: bytes) -> dict:
    return {"data_base64": base64.b64encode(data).decode("ascii"), "mime": "image/png", "width": 1, "height": 1}


_TINY_PNG = png_bytes(make_picture(2, 2))


def img(tag: bytes) -> bytes:
    """A small image file whose bytes end in `tag`, so that files can be told apart."""
    return _TINY_PNG + tag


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


class AnsweringItem(dict):
    """An item whose own `get` answers for the image, whatever it holds."""

    def get(self, key, default=None):
        return {} if key == "image" else super().get(key, default)


class RefusingItem(dict):
    """An item whose own `get` never finds the image."""

    def get(self, key, default=None):
        return None if key == "image" else super().get(key, default)


@pytest.mark.parametrize(
    "items, loaded",
    [
        ([], True),
        ([{"name": "a", "image": {}}], True),
        ([{"name": "a", "image": {}}, {"name": "b", "image": None}], False),
        ([{"name": "a"}, {"name": "b", "image": {}}], False),
        # An item is asked through its own `get`, as `item.get("image")` asks it.
        ([AnsweringItem(name="a")], True),
        ([RefusingItem(name="a", image={})], False),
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
        {"name": "frame_001", "image": payload_of(img(b"one"))},
        {"name": "frame_001.png", "image": payload_of(img(b"two"))},
        {"name": "unloaded", "image": None},
        {"image": None},
    ]
    save_image_sequence_to_hdd(" deep/er ", items)
    assert files_in(tmp_path / " deep" / "er ") == {"frame_001": img(b"one"), "frame_001.png": img(b"two")}
    save_image_sequence_to_hdd(" deep/er ", [{"name": "frame_001", "image": payload_of(img(b"three"))}])
    assert files_in(tmp_path / " deep" / "er ") == {"frame_001": img(b"three"), "frame_001.png": img(b"two")}


@pytest.mark.parametrize("clear_files", [False, 1])
def test_unloaded_item_keeps_its_file_clearing_or_not(tmp_path, clear_files):
    # An item read back without its image still names its file: a clearing
    # save removes only the files that no item names.
    (tmp_path / "a").write_bytes(b"old")
    (tmp_path / "stray").write_bytes(b"stray")
    save_image_sequence_to_hdd(str(tmp_path), [{"name": "a", "image": None}], clear_files=clear_files)
    expected = {"a": b"old"} if clear_files else {"a": b"old", "stray": b"stray"}
    assert files_in(tmp_path) == expected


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

    save_image_sequence_to_hdd(str(images), [{"name": "a", "image": payload_of(img(b"new"))}], clear_files=True)

    assert sorted(p.name for p in images.iterdir()) == ["a", "broken", "link_to_dir", "pipe", "sub"]
    assert (images / "a").read_bytes() == img(b"new")
    assert (images / "sub" / "inner").read_bytes() == b"inner"
    assert outside.read_bytes() == b"keep me"


@pytest.mark.parametrize(
    "payload, error",
    [({"data_base64": None}, VantryError), ({"data_base64": "aGVsbG8"}, VantryError), ("not a dict", TypeError)],
)
def test_failed_save_changes_nothing(tmp_path, payload, error):
    (tmp_path / "a").write_bytes(b"old a")
    (tmp_path / "stale").write_bytes(b"old stale")
    items = [{"name": "a", "image": payload_of(img(b"new a"))}, {"name": "b", "image": payload}]
    with pytest.raises(error):
        save_image_sequence_to_hdd(str(tmp_path / "new" / "dir"), items, clear_files=True)
    with pytest.raises(error):
        save_image_sequence_to_hdd(str(tmp_path), items, clear_files=True)
    assert files_in(tmp_path) == {"a": b"old a", "stale": b"old stale"}
    assert not (tmp_path / "new").exists()


def test_save_writes_nothing_when_a_target_cannot_be_replaced(tmp_path):
    (tmp_path / "a").write_bytes(b"old a")
    (tmp_path / "b").mkdir()
    items = [{"name": "a", "image": payload_of(img(b"new a"))}, {"name": "b", "image": payload_of(img(b"b"))}]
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
            save_image_sequence_to_hdd(str(tmp_path), [{"name": "a", "image": payload_of(img(b"new"))}])
    finally:
        tmp_path.chmod(0o700)
    assert files_in(tmp_path) == {"a": b"old a"}


def test_save_refuses_a_file_in_place_of_the_directory(tmp_path):
    (tmp_path / "taken").write_bytes(b"file")
    with pytest.raises(FileExistsError):
        save_image_sequence_to_hdd(str(tmp_path / "taken"), [{"name": "a", "image": payload_of(img(b"x"))}])
    assert (tmp_path / "taken").read_bytes() == b"file"


def test_save_refuses_two_images_of_one_name(tmp_path):
    items = [{"name": "a", "image": payload_of(img(b"1"))}, {"name": "a", "image": payload_of(img(b"2"))}]
    with pytest.raises(VantryError, match="'a' appears more than once"):
        save_image_sequence_to_hdd(str(tmp_path), items)
    assert files_in(tmp_path) == {}


def test_save_replaces_a_link_instead_of_writing_through_it(tmp_path):
    outside = tmp_path / "outside"
    outside.write_bytes(b"precious")
    images = tmp_path / "images"
    images.mkdir()
    (images / "a").symlink_to(outside)
    save_image_sequence_to_hdd(str(images), [{"name": "a", "image": payload_of(img(b"new"))}])
    assert outside.read_bytes() == b"precious"
    assert not (images / "a").is_symlink()
    assert (images / "a").read_bytes() == img(b"new")


@pytest.mark.parametrize("name", BAD_NAMES)
def test_names_that_leave_the_directory_are_refused(tmp_path, name):
    images = tmp_path / "images"
    for image in (payload_of(img(b"x")), None):
        with pytest.raises(VantryValidationError):
            save_image_sequence_to_hdd(str(images), [{"name": "ok", "image": payload_of(img(b"x"))}, {"name": name, "image": image}])
    assert list(tmp_path.iterdir()) == []
    images.mkdir()
    with pytest.raises(VantryValidationError):
        load_image_sequence_from_hdd(str(images), [{"name": "ok"}, {"name": name}])


def test_save_refuses_a_name_that_is_no_text(tmp_path):
    with pytest.raises(VantryValidationError):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": 3, "image": payload_of(img(b"x"))}])
    with pytest.raises(KeyError, match="name"):
        save_image_sequence_to_hdd(str(tmp_path), [{"image": payload_of(img(b"x"))}])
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
# Names as the file system sees them


def test_two_names_of_one_file_are_one_name(tmp_path):
    # A directory listing gives "é" as the surrogate-escaped bytes of its
    # encoding; both texts name the same file.
    items = [
        {"name": "\u00e9.png", "image": payload_of(img(b"first"))},
        {"name": "\udcc3\udca9.png", "image": payload_of(img(b"second"))},
    ]
    with pytest.raises(VantryError, match="appears more than once"):
        save_image_sequence_to_hdd(str(tmp_path), items)
    assert files_in(tmp_path) == {}


class _Sly(str):
    """A name whose own comparisons and containment tests always say no."""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__

    def __contains__(self, part):
        return False


def test_name_checks_see_the_exact_characters(tmp_path, picture_file_bytes):
    images = tmp_path / "images"
    images.mkdir()
    escape = _Sly("../x.png")
    with pytest.raises(VantryValidationError):
        save_image_sequence_to_hdd(str(images), [{"name": escape, "image": payload_of(picture_file_bytes)}])
    assert not (tmp_path / "x.png").exists()
    (tmp_path / "x.png").write_bytes(picture_file_bytes)
    with pytest.raises(VantryValidationError):
        load_image_sequence_from_hdd(str(images), [{"name": escape}])
    # A harmless subclass still names its file, and loading keeps the
    # item's own name object.
    fine = _Sly("fine.png")
    save_image_sequence_to_hdd(str(images), [{"name": fine, "image": payload_of(picture_file_bytes)}])
    (loaded,) = load_image_sequence_from_hdd(str(images), [{"name": fine}])
    assert loaded["name"] is fine and "image" in loaded


@pytest.mark.parametrize("name", ["a" * 256, "\u00e9" * 128])
def test_too_long_names_are_refused_as_invalid(tmp_path, name, picture_file_bytes):
    with pytest.raises(VantryValidationError, match="longer than the file system allows"):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": name, "image": payload_of(picture_file_bytes)}])
    with pytest.raises(VantryValidationError, match="longer than the file system allows"):
        load_image_sequence_from_hdd(str(tmp_path), [{"name": name}])
    assert files_in(tmp_path) == {}
    # The longest name that the file system takes is written and read.
    longest = "b" * 255
    save_image_sequence_to_hdd(str(tmp_path), [{"name": longest, "image": payload_of(picture_file_bytes)}])
    assert "image" in load_image_sequence_from_hdd(str(tmp_path), [{"name": longest}])[0]


def test_unencodable_names_are_refused_where_a_file_is_named(tmp_path, picture_file_bytes):
    with pytest.raises(VantryValidationError, match="cannot be encoded"):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": "\ud800", "image": payload_of(picture_file_bytes)}])
    with pytest.raises(VantryValidationError, match="cannot be encoded"):
        load_image_sequence_from_hdd(str(tmp_path), [{"name": "\ud800"}])


def test_loading_no_items_reads_nothing():
    assert load_image_sequence_from_hdd("\ud800/nowhere", []) == []


# ---------------------------------------------------------------------------
# Payloads that hold no loadable image


def _data_url(mime: str, data: bytes) -> str:
    return f"data:{mime};base64," + base64.b64encode(data).decode()


def _png_claiming(width: int, height: int) -> bytes:
    """A small PNG whose header claims another size (its body then lies)."""
    import struct
    import zlib

    data = bytearray(_TINY_PNG)
    ihdr = data[12:29]
    ihdr[4:12] = struct.pack(">II", width, height)
    data[12:29] = ihdr
    data[29:33] = struct.pack(">I", zlib.crc32(bytes(ihdr)))
    return bytes(data)


def _encoded(ext: str, image: np.ndarray) -> bytes:
    ok, encoded = cv2.imencode(ext, image)
    assert ok
    return encoded.tobytes()


@pytest.mark.parametrize(
    "text",
    [
        _data_url("image/jpeg", _encoded(".jpg", make_picture())),
        _data_url("image/webp", _encoded(".webp", make_picture())),
        base64.b64encode(b"plain text, no image").decode(),
        "",
        base64.b64encode(_TINY_PNG[:16]).decode(),
        base64.b64encode(_png_claiming(20000, 20000)).decode(),
    ],
    ids=["jpeg-url", "webp-url", "text", "empty", "cut-header", "bomb"],
)
def test_payload_without_a_loadable_image_replaces_nothing(tmp_path, text, picture_file_bytes):
    (tmp_path / "a.png").write_bytes(picture_file_bytes)
    items = [
        {"name": "b.png", "image": payload_of(img(b"b"))},
        {"name": "a.png", "image": {"data_base64": text, "mime": "image/png", "width": 1, "height": 1}},
    ]
    with pytest.raises(VantryValidationError, match="'a.png'"):
        save_image_sequence_to_hdd(str(tmp_path), items, clear_files=True)
    assert files_in(tmp_path) == {"a.png": picture_file_bytes}



@pytest.mark.parametrize("ext", [".png", ".jpg", ".webp", ".tiff"])
def test_photo_cut_short_is_refused_at_save_or_loads_back(tmp_path, ext):
    """An upload cut short, its header whole: a save either refuses it and
    changes nothing, or writes a file that loads back as an image."""
    data = _encoded(ext, make_picture(96, 128))
    before = {"x": data, "stray": b"stray"}
    cuts = sorted({len(data) * k // 64 for k in range(1, 64)} | {len(data) - 1})
    refused = []
    for n in cuts:
        for name, content in before.items():
            (tmp_path / name).write_bytes(content)
        try:
            save_image_sequence_to_hdd(str(tmp_path), [{"name": "x", "image": payload_of(data[:n])}], clear_files=True)
        except VantryError:
            assert files_in(tmp_path) == before
            refused.append(n)
            continue
        (loaded,) = load_image_sequence_from_hdd(str(tmp_path), [{"name": "x"}])
        assert "image" in loaded, f"cut at {n} of {len(data)} was saved but does not load"
    assert len(data) // 2 in refused


def test_library_payload_changed_after_encoding_is_checked_like_any_other(tmp_path):
    payload = build_image_payload_from_numpy_array(make_picture(96, 128))
    data = base64.b64decode(payload["data_base64"])
    cut = {**payload, "data_base64": base64.b64encode(data[: len(data) // 2]).decode()}
    with pytest.raises(VantryError, match="cannot read"):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": "x", "image": cut}])
    assert files_in(tmp_path) == {}
    save_image_sequence_to_hdd(str(tmp_path), [{"name": "x", "image": payload}])
    assert files_in(tmp_path) == {"x": data}


_UNDER_A_DECODER_CAP = """
import sys
from halvorn.vantry.core.exceptions import VantryError
from halvorn.vantry.data._ferrick import load_image_sequence_from_hdd, save_image_sequence_to_hdd
from halvorn.vantry.fields.wistane import build_image_payload_from_numpy_array
from conftest import make_picture
payload = build_image_payload_from_numpy_array(make_picture(96, 128))
try:
    save_image_sequence_to_hdd(sys.argv[1], [{"name": "x", "image": payload}])
except VantryError:
    print("refused")
else:
    print(sorted(load_image_sequence_from_hdd(sys.argv[1], [{"name": "x"}])[0]))
"""


def test_library_payload_over_the_decoders_own_cap_is_refused_at_save(tmp_path):
    """Where the host caps the decoder itself below the image, what this
    library encoded no longer loads, and the save must not skip its check."""
    env = {**os.environ, "OPENCV_IO_MAX_IMAGE_PIXELS": str(96 * 128 - 1), "OPENCV_LOG_LEVEL": "SILENT"}
    done = subprocess.run([sys.executable, "-c", _UNDER_A_DECODER_CAP, str(tmp_path)], cwd=Path(__file__).parent,
                          env=env, capture_output=True, text=True, timeout=HANG_GUARD)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "refused\n"
    assert files_in(tmp_path) == {}


_FORMATS = [
    (".png", make_picture()),
    (".jpg", make_picture()),
    (".bmp", make_picture()),
    (".tiff", make_picture()),
    (".webp", make_picture()),
    (".ppm", make_picture()),
    (".pgm", make_picture(channels=1)),
    (".pam", make_picture()),
    (".pfm", make_picture().astype(np.float32)),
    (".sr", make_picture()),
    (".hdr", make_picture().astype(np.float32)),
    (".gif", make_picture()),
    (".avif", make_picture()),
    (".jp2", make_picture(96, 128)),
]


@pytest.mark.parametrize("ext, image", _FORMATS, ids=[ext for ext, _ in _FORMATS])
def test_every_format_that_loads_is_saved_and_loaded(tmp_path, ext, image):
    try:
        data = _encoded(ext, image)
    except (AssertionError, cv2.error):
        pytest.skip(f"this OpenCV writes no {ext}")
    name = "picture" + ext
    save_image_sequence_to_hdd(str(tmp_path), [{"name": name, "image": payload_of(data)}])
    (loaded,) = load_image_sequence_from_hdd(str(tmp_path), [{"name": name}])
    assert (loaded["image"]["width"], loaded["image"]["height"]) == (image.shape[1], image.shape[0])


# ---------------------------------------------------------------------------
# Decompression bombs


def _one_bit_png(width: int, height: int) -> bytes:
    """A genuine PNG of black-and-white pixels, small on disk however large."""
    import struct
    import zlib

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    row = b"\0" * (1 + (width + 7) // 8)
    packer = zlib.compressobj(9)
    body = b"".join(packer.compress(row * 512) for _ in range(height // 512))
    body += packer.compress(row * (height % 512)) + packer.flush()
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", body) + chunk(b"IEND", b"")


def test_images_over_the_pixel_guard_stay_unloaded(tmp_path):
    (tmp_path / "bomb.png").write_bytes(_one_bit_png(13400, 13400))  # 179.6 million pixels
    (tmp_path / "fine.png").write_bytes(_one_bit_png(400, 300))
    (tmp_path / "lying.png").write_bytes(_png_claiming(40, 30))  # body of another size
    loaded = load_image_sequence_from_hdd(str(tmp_path), [{"name": "bomb.png"}, {"name": "fine.png"}, {"name": "lying.png"}])
    assert [sorted(item) for item in loaded] == [["name"], ["image", "name"], ["name"]]
    assert _load_payload_from_file(tmp_path / "bomb.png") is None


@pytest.mark.parametrize("make", [make for _, make in BOMBS], ids=[name for name, _ in BOMBS])
def test_small_files_claiming_too_many_pixels_are_refused_and_stay_unloaded(tmp_path, make):
    data = make()
    with pytest.raises(VantryValidationError, match="more than the 178956970 that loading reads"):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": "bomb", "image": payload_of(data)}])
    assert files_in(tmp_path) == {}
    (tmp_path / "bomb").write_bytes(data)
    assert load_image_sequence_from_hdd(str(tmp_path), [{"name": "bomb"}]) == [{"name": "bomb"}]


_REFUSED_UNREAD = [(name, make, "damaged image file: its header gives no image size") for name, make in SPLIT_READINGS] + [
    (name, make, r"whose scans walk \d+ pixels, more than the 4294967280 that loading reads") for name, make in SCAN_BOMBS
]


@pytest.mark.parametrize("make, refusal", [row[1:] for row in _REFUSED_UNREAD], ids=[row[0] for row in _REFUSED_UNREAD])
def test_files_the_decoder_could_read_beyond_the_guard_are_refused_on_every_road(tmp_path, make, refusal):
    """A header that the guard and the decoder could split apart, or scans
    that walk the frame thousands of times: refused at save, left unloaded,
    and no region's image is decoded from it."""
    data = make()
    with pytest.raises(VantryValidationError, match=refusal):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": "x", "image": payload_of(data)}])
    assert files_in(tmp_path) == {}
    (tmp_path / "x").write_bytes(data)
    assert load_image_sequence_from_hdd(str(tmp_path), [{"name": "x"}]) == [{"name": "x"}]
    with pytest.raises(VantryValidationError, match=refusal):
        build_numpy_array_from_image_payload(payload_of(data))


# What the limits of its guarded size stop; the valid PNG of many text
# chunks decodes within them or not, by the machine's speed.
_STOPPED_BY_LIMITS = [row for row in DECODER_BOMBS if not row[0].startswith("png-")]


@pytest.mark.parametrize("make", [make for _, make in _STOPPED_BY_LIMITS], ids=[name for name, _ in _STOPPED_BY_LIMITS])
def test_files_whose_decode_costs_more_than_their_size_allows_are_refused_on_every_road(tmp_path, make):
    """Small files that the guard sizes small but whose decode costs
    gigabytes (thousands of empty extents or one-pixel tiles) or gives a
    larger picture (a grid, a track behind a still): refused at save with
    nothing written, left unloaded, and no region's image."""
    data = make()
    with pytest.raises(VantryValidationError):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": "x", "image": payload_of(data)}])
    assert files_in(tmp_path) == {}
    (tmp_path / "x").write_bytes(data)
    assert load_image_sequence_from_hdd(str(tmp_path), [{"name": "x"}]) == [{"name": "x"}]
    with pytest.raises(VantryError):
        build_numpy_array_from_image_payload(payload_of(data))


# The largest square within the pixel limit, on whole blocks of 32.
_AT_THE_LIMIT = 13376


@pytest.mark.parametrize(
    "mode, options",
    [("L", {}), ("RGB", {}), ("RGB", {"subsampling": 0}), ("RGB", {"optimize": True}), ("CMYK", {})],
    ids=["grey", "colour", "colour-444", "optimized", "cmyk"],
)
def test_an_encoders_progressive_scans_pass_the_guard_at_the_pixel_limit(mode, options):
    """The scans of a real encoder's progressive file stay within the
    guard's budget even for a frame at the pixel limit (the frame size is
    written into a small file; only the guard reads it)."""
    data = bytearray(progressive_jpeg(32, 24, mode, **options))
    at = data.index(b"\xff\xc2")
    data[at + 5 : at + 9] = _AT_THE_LIMIT.to_bytes(2, "big") * 2
    assert data.count(b"\xff\xda") >= 6
    assert _guard_image_file(bytes(data)) == (_AT_THE_LIMIT, _AT_THE_LIMIT)
    # A few more scans than that are refused only when the frame is that large.
    assert _guard_image_file(progressive_jpeg(32, 24, mode, empty_scans=400, **options)) == (32, 24)


@pytest.mark.skipif(not features.check("avif"), reason="Pillow writes no AVIF here")
@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
def test_avif_extent_smaller_than_its_frame_gives_the_frame(mode):
    """The AV1 decoder sizes its frame by the stream's sequence header, not
    by the extent box: an extent that claims less is no size to trust."""
    data = bytearray(pillow(Image.new(mode, (640, 480)), "AVIF", speed=10))
    for at in [i for i in range(len(data)) if data.startswith(b"ispe", i)]:
        struct.pack_into(">II", data, at + 8, 32, 24)
    decoded = cv2.imdecode(np.frombuffer(bytes(data), dtype=np.uint8), cv2.IMREAD_UNCHANGED)
    assert decoded is not None  # read in full, then cut to the extent
    assert _guard_image_file(bytes(data)) == (640, 480)


@pytest.mark.skipif(not features.check("avif"), reason="Pillow writes no AVIF here")
@pytest.mark.parametrize("make", [make for _, make in GRIDS], ids=[name for name, _ in GRIDS])
def test_avif_grids_of_many_tiles_are_kept_and_loaded(tmp_path, make):
    """A grid of 64 tiles or more (and its alpha plane's as many again) is
    sized like any other AVIF: kept at save, loaded, and decoded for the
    region as the decoder reads it."""
    data = make()
    decoded = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_UNCHANGED)
    assert decoded is not None
    assert _guard_image_file(data) == (decoded.shape[1], decoded.shape[0])
    save_image_sequence_to_hdd(str(tmp_path), [{"name": "grid", "image": payload_of(data)}])
    assert files_in(tmp_path) == {"grid": data}
    (loaded,) = load_image_sequence_from_hdd(str(tmp_path), [{"name": "grid"}])
    assert (loaded["image"]["width"], loaded["image"]["height"]) == (decoded.shape[1], decoded.shape[0])
    assert np.array_equal(build_numpy_array_from_image_payload(loaded["image"]), decoded)


_GUARD_IN_A_CHILD = """
import resource, sys
resource.setrlimit(resource.RLIMIT_CPU, (60, 60))
import image_bombs
from halvorn.vantry.core.exceptions import VantryValidationError
from halvorn.vantry.data._ferrick import _guard_image_file
data = getattr(image_bombs, sys.argv[1])(**eval(sys.argv[2]))
try:
    print(_guard_image_file(data))
except VantryValidationError as e:
    print(e)
"""


@pytest.mark.skipif(not features.check("avif"), reason="Pillow writes no AVIF here")
@pytest.mark.parametrize(
    "maker, arguments, verdict",
    [
        # 600,000 items of 65,535 extents each, every extent zero bytes wide:
        # 39 billion extents in 8 MB.
        ("avif_with_empty_extents", {"items": 600000, "version": 2}, "(16, 16)"),
        # 300,000 AV1 items, each one's data inside the one before's: 13 MB
        # that a reading of each item on its own reads 150,000 times over.
        ("avif_with_overlapping_items", {"items": 300000}, "damaged image file: its header gives no image size"),
    ],
    ids=["empty-extents", "overlapping-items"],
)
def test_guard_reads_item_locations_in_one_pass(maker, arguments, verdict):
    """What an AVIF's item location box claims costs the guard its bytes,
    not its claims: the guard answers in a child well within a minute of
    CPU (a walk of every claim takes minutes)."""
    done = subprocess.run([sys.executable, "-c", _GUARD_IN_A_CHILD, maker, repr(arguments)], cwd=Path(__file__).parent,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"killed by signal {-done.returncode}" if done.returncode < 0 else done.stderr[-2000:]
    assert verdict in done.stdout


@pytest.fixture
def pixel_limit():
    """The pixel limit, set back to what it was after the test: it holds
    for the whole process."""
    before = max_image_pixels()
    yield set_max_image_pixels
    set_max_image_pixels(before)


def test_a_host_lowers_the_pixel_limit_for_every_road(tmp_path, pixel_limit):
    data = png_bytes(make_picture(48, 64))  # 3072 pixels
    (tmp_path / "kept").write_bytes(data)
    assert max_image_pixels() == 178956970
    pixel_limit(3071)
    assert max_image_pixels() == 3071
    with pytest.raises(VantryValidationError, match="64 x 48 pixels, more than the 3071"):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": "new", "image": payload_of(data)}])
    assert files_in(tmp_path) == {"kept": data}
    assert load_image_sequence_from_hdd(str(tmp_path), [{"name": "kept"}]) == [{"name": "kept"}]
    with pytest.raises(VantryValidationError):
        build_numpy_array_from_image_payload(payload_of(data))
    pixel_limit(3072)
    save_image_sequence_to_hdd(str(tmp_path), [{"name": "new", "image": payload_of(data)}])
    assert [sorted(item) for item in load_image_sequence_from_hdd(str(tmp_path), [{"name": "kept"}, {"name": "new"}])] == [["image", "name"]] * 2
    assert build_numpy_array_from_image_payload(payload_of(data)).shape == (48, 64, 3)


def test_a_lowered_pixel_limit_lowers_the_scan_budget_with_it(tmp_path, pixel_limit):
    """Scans may walk 24 times the limit in force, not the library's own:
    a host that lowers the limit to bound a decode's cost bounds its scans
    too, while a real encoder's progressive file at that limit still loads."""
    pixel_limit(1000 * 1000)
    bomb = progressive_jpeg(1000, 1000, empty_scans=200)
    refusal = r"whose scans walk \d+ pixels, more than the 24000000 that loading reads"
    with pytest.raises(VantryValidationError, match=refusal):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": "bomb", "image": payload_of(bomb)}])
    (tmp_path / "bomb").write_bytes(bomb)
    assert load_image_sequence_from_hdd(str(tmp_path), [{"name": "bomb"}]) == [{"name": "bomb"}]
    with pytest.raises(VantryValidationError, match=refusal):
        build_numpy_array_from_image_payload(payload_of(bomb))
    real = progressive_jpeg(1000, 1000, "RGB", subsampling=0)
    assert _guard_image_file(real) == (1000, 1000)
    save_image_sequence_to_hdd(str(tmp_path), [{"name": "real", "image": payload_of(real)}])


@pytest.mark.parametrize(
    "pixels, error",
    [(0, ValueError), (-1, ValueError), (178956971, ValueError), (2**70, ValueError), (True, TypeError), (1e6, TypeError), ("1000", TypeError), (None, TypeError)],
)
def test_the_pixel_limit_is_only_lowered(pixel_limit, pixels, error):
    with pytest.raises(error):
        pixel_limit(pixels)
    assert max_image_pixels() == 178956970


def _probe(*args: str, decoder_cap: int | None = None) -> dict:
    """Runs the guard probe in a child; with `decoder_cap`, the decoder
    there refuses more pixels than that itself."""
    env = {**os.environ, "OPENCV_LOG_LEVEL": "SILENT"}
    env.pop("OPENCV_IO_MAX_IMAGE_PIXELS", None)
    if decoder_cap:
        env["OPENCV_IO_MAX_IMAGE_PIXELS"] = str(decoder_cap)
    done = subprocess.run(
        [sys.executable, str(Path(__file__).with_name("image_guard_probe.py")), *args],
        cwd=Path(__file__).parent, env=env, capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


def test_every_file_the_guard_sizes_decodes_within_its_size_or_is_refused():
    """Seeded mutations of the corpus headers (segment lengths and markers,
    tag types and counts, header lines, signs, truncations, repeats) and of
    their structures (long lines and comments, size records given again
    with another size, box length forms, segments before the frame): each
    mutant that the guard sizes and the library decodes gives a picture
    within that size; whatever the decoder would make of it beyond, the
    limits of that size refuse."""
    result = _probe("mutants", "2026", "6000", decoder_cap=DECODER_CAP)
    assert result["decoded"] > 0
    assert result["wrong"] == [], result["wrong"][:5]


def test_guard_gives_every_size_that_the_decoder_reads_from_a_cut_file():
    result = _probe("cuts", decoder_cap=DECODER_CAP)
    assert result["decoded"] > 0
    assert result["wrong"] == [], result["wrong"][:5]


def test_small_files_claiming_too_many_pixels_cost_no_memory():
    """Peak memory of a child that saves, loads and asks for the region's
    image of every file of the bomb tables, over its baseline after
    imports, and its CPU for each file's three roads: what a file's decode
    costs falls on a decoder process, not on the host."""
    result = _probe("memory")
    over = {name: kib // 1024 for name, kib in result["peaks_kib"].items() if kib >= 50 * 1024}
    assert over == {}, f"peak MiB over the baseline: {over}"
    busy = {name: round(seconds, 2) for name, seconds in result["cpu_seconds"].items() if seconds >= 1}
    assert busy == {}, f"host CPU seconds per file: {busy}"


# ---------------------------------------------------------------------------
# Files of other encoders and legal but unusual layouts: whatever the
# decoder reads is saved as it is and loads as the decoder reads it


@pytest.mark.parametrize("make", [make for _, make in CORPUS], ids=[name for name, _ in CORPUS])
def test_every_file_the_decoder_reads_is_saved_and_loaded_as_it_is(request, tmp_path, make):
    data = make()
    decoded = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_UNCHANGED)
    if decoded is None:
        # Hand-made files are legal layouts that the decoder reads; another
        # encoder may write a variant that this OpenCV does not.
        assert not request.node.callspec.id.startswith("edge-"), "the decoder reads no such file"
        pytest.skip("this OpenCV reads no such file")
    save_image_sequence_to_hdd(str(tmp_path), [{"name": "x", "image": payload_of(data)}])
    assert files_in(tmp_path) == {"x": data}
    (loaded,) = load_image_sequence_from_hdd(str(tmp_path), [{"name": "x"}])
    image = loaded["image"]
    assert (image["width"], image["height"]) == (decoded.shape[1], decoded.shape[0])
    back = build_numpy_array_from_image_payload(image)
    assert back.dtype == decoded.dtype and np.array_equal(back, decoded)


# ---------------------------------------------------------------------------
# File modes and clearing


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444])
def test_replaced_image_keeps_its_mode(tmp_path, mode, picture_file_bytes):
    (tmp_path / "a.png").write_bytes(b"old")
    (tmp_path / "a.png").chmod(mode)
    save_image_sequence_to_hdd(str(tmp_path), [{"name": "a.png", "image": payload_of(picture_file_bytes)}, {"name": "new.png", "image": payload_of(picture_file_bytes)}])
    assert (tmp_path / "a.png").read_bytes() == picture_file_bytes
    assert (tmp_path / "a.png").stat().st_mode & 0o7777 == mode
    umask = os.umask(0)
    os.umask(umask)
    assert (tmp_path / "new.png").stat().st_mode & 0o7777 == 0o666 & ~umask


def test_concurrent_clearing_saves_of_one_album_all_succeed(tmp_path):
    album = [{"name": f"{i}.png", "image": payload_of(img(bytes([i])))} for i in range(3)]
    errors: list = []

    def saver():
        for _ in range(60):
            try:
                save_image_sequence_to_hdd(str(tmp_path), album, clear_files=True)
            except Exception as e:  # noqa: BLE001 - every failure counts
                errors.append(e)

    threads = [threading.Thread(target=saver) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert files_in(tmp_path) == {f"{i}.png": img(bytes([i])) for i in range(3)}


# ---------------------------------------------------------------------------
# Temporary files of other saves: a clearing save removes only those that no
# live save holds, whoever and wherever the saver is


# How long a child may take before it counts as hung: only a hang guard.
HANG_GUARD = 120


def _lock_file_of(name: str) -> str:
    token = name[len(TEMP_PREFIX) :].split("-")[0].removesuffix(".tmp")
    return f"{TEMP_PREFIX}{token}.tmp"


def test_clearing_keeps_temporary_files_whose_save_holds_its_lock(tmp_path, picture_file_bytes):
    """The lock file of a save on another machine, say: the clearing save
    sees only that its lock is held."""
    lock = tmp_path / ".~vantry-0123456789abcdef.tmp"
    in_flight = tmp_path / ".~vantry-0123456789abcdef-0.tmp"
    abandoned = [tmp_path / ".~vantry-fedcba9876543210.tmp", tmp_path / ".~vantry-fedcba9876543210-3.tmp",
                 tmp_path / ".~vantry-4242-0123456789abcdef-0.tmp"]  # no lock file at all
    for path in [lock, in_flight, *abandoned]:
        path.write_bytes(b"part of an image")
    mine = {"name": "a", "image": payload_of(picture_file_bytes)}
    with open(lock, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        save_image_sequence_to_hdd(str(tmp_path), [mine])
        assert all(p.exists() for p in abandoned)  # only a clearing save removes anything
        save_image_sequence_to_hdd(str(tmp_path), [mine], clear_files=True)
        assert files_in(tmp_path) == {"a": picture_file_bytes, lock.name: b"part of an image", in_flight.name: b"part of an image"}
    save_image_sequence_to_hdd(str(tmp_path), [mine], clear_files=True)
    assert files_in(tmp_path) == {"a": picture_file_bytes}


def _clear_while_in_flight(directory: Path, picture: bytes, running: Callable[[], bool]) -> int:
    """Clearing saves, each begun while another save's temporary files are
    in the directory; the count of those after which some of the files
    remained: that save was still in flight when the clearing save judged
    them. Stops at three, or when the saver stops."""
    mine = [{"name": "mine", "image": payload_of(picture)}]
    survived, attempts = 0, 0
    hung = time.monotonic() + HANG_GUARD
    while survived < 3 and attempts < 2000 and running() and time.monotonic() < hung:
        before = {n for n in image_saver.temporaries(str(directory)) if n != _lock_file_of(n)}
        if before:
            save_image_sequence_to_hdd(str(directory), mine, clear_files=True)
            attempts += 1
            survived += bool(before & image_saver.temporaries(str(directory)))
    return survived


def _unused_pid() -> int:
    """A pid that no process of this namespace has."""
    with open("/proc/sys/kernel/pid_max") as f:
        pid_max = int(f.read())
    for pid in range(pid_max - 1, 300, -1):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return pid
        except PermissionError:
            pass
    pytest.skip("no free pid")


def _pid_namespace_command() -> list[str]:
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a new PID namespace needs root and unshare")
    if subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True).returncode:
        pytest.skip("this system refuses a new PID namespace")
    return ["unshare", "--pid", "--fork"]


@pytest.mark.parametrize("where", ["thread", "process", "pid-namespace"])
def test_clearing_never_breaks_a_save_in_flight(tmp_path, picture_file_bytes, where):
    directory, stop_file = tmp_path / "images", tmp_path / "stop"
    directory.mkdir()
    if where == "thread":
        result: dict = {}
        saver = threading.Thread(target=lambda: result.update(image_saver.save_until(str(directory), stop_file.exists)))
        saver.start()
        try:
            survived = _clear_while_in_flight(directory, picture_file_bytes, saver.is_alive)
        finally:
            stop_file.touch()
            saver.join()
    else:
        command = [sys.executable, str(Path(__file__).with_name("image_saver.py")), str(directory), str(stop_file)]
        if where == "pid-namespace":
            command = _pid_namespace_command() + command + [str(_unused_pid())]
        child = subprocess.Popen(command, cwd=Path(__file__).parent, stdout=subprocess.PIPE, text=True)
        try:
            started = child.stdout.readline()
            if started == "cannot choose a pid\n":
                pytest.skip("this system lets no process choose its pid in a new namespace")
            assert started == "started\n"
            survived = _clear_while_in_flight(directory, picture_file_bytes, lambda: child.poll() is None)
        finally:
            stop_file.touch()
            out, _ = child.communicate(timeout=HANG_GUARD)
        assert child.returncode == 0
        result = json.loads(out)
    assert result["saves"] > 0 and result["errors"] == []
    assert survived == 3, "no save was caught in flight"


def _data_temporaries(directory: str) -> set:
    left = image_saver.temporaries(directory)
    return left - {_lock_file_of(n) for n in left}


def test_clearing_removes_temporary_files_of_a_killed_save(tmp_path, picture_file_bytes):
    directory = tmp_path / "images"
    directory.mkdir()
    saver = Path(__file__).with_name("image_saver.py")
    left: set = set()
    while not left - {_lock_file_of(n) for n in left}:
        child = subprocess.Popen([sys.executable, str(saver), str(directory), str(tmp_path / "never")],
                                 cwd=Path(__file__).parent, stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "started\n"
        # Kill it while an image's temporary file exists, not only its
        # lock file: the window of the lock alone is most of a save whose
        # payloads are still being decoded.
        while not _data_temporaries(str(directory)):
            assert child.poll() is None
        child.kill()
        child.communicate(timeout=HANG_GUARD)
        left = image_saver.temporaries(str(directory))
    save_image_sequence_to_hdd(str(directory), [{"name": "a", "image": payload_of(picture_file_bytes)}], clear_files=True)
    assert files_in(directory) == {"a": picture_file_bytes}


def _as_unprivileged(body) -> None:
    """Runs `body` as a user without root's reach (in a child when root)."""
    if os.geteuid() != 0:
        body()
        return
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports by its exit status
        try:
            os.setgid(65534)
            os.setuid(65534)
            body()
        except BaseException:
            import traceback

            traceback.print_exc()
            os._exit(1)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_clearing_save_into_an_unlistable_directory_replaces_nothing(picture_file_bytes):
    import shutil
    import tempfile

    root = Path(tempfile.mkdtemp())
    try:
        images = root / "images"
        images.mkdir()
        (images / "a.png").write_bytes(b"old a")
        (images / "stale").write_bytes(b"old stale")
        if os.geteuid() == 0:
            for p in (root, images, images / "a.png", images / "stale"):
                os.chown(p, 65534, 65534)

        def body():
            images.chmod(0o300)  # may be written and searched, not listed
            try:
                save_image_sequence_to_hdd(str(images), [{"name": "a.png", "image": payload_of(picture_file_bytes)}], clear_files=True)
            except PermissionError:
                pass
            else:
                raise AssertionError("the save did not fail")
            finally:
                images.chmod(0o700)
            assert (images / "a.png").read_bytes() == b"old a"
            assert sorted(p.name for p in images.iterdir()) == ["a.png", "stale"]

        _as_unprivileged(body)
    finally:
        shutil.rmtree(root)


@pytest.mark.parametrize("ext, image", _FORMATS, ids=[ext for ext, _ in _FORMATS])
def test_cut_or_scrambled_headers_are_refused_or_saved_never_misread(tmp_path, ext, image):
    try:
        data = _encoded(ext, image)
    except (AssertionError, cv2.error):
        pytest.skip(f"this OpenCV writes no {ext}")
    rng = np.random.default_rng(len(data))
    variants = [data[:n] for n in range(min(len(data), 160))]
    for _ in range(40):
        scrambled = bytearray(data[:400])
        at = int(rng.integers(0, len(scrambled)))
        scrambled[at] = int(rng.integers(0, 256))
        variants.append(bytes(scrambled))
    for data in variants:
        try:
            save_image_sequence_to_hdd(str(tmp_path), [{"name": "x", "image": payload_of(data)}])
        except VantryValidationError:
            continue
        (loaded,) = load_image_sequence_from_hdd(str(tmp_path), [{"name": "x"}])
        if "image" in loaded:
            assert loaded["image"]["width"] * loaded["image"]["height"] > 0


@pytest.mark.parametrize(
    "data",
    [b"II*\0", b"MM\0*\0\0", b"II+\0\x08\0", b"II*\0\x08\0\0\0\x01\0" + b"\0\x01\x10\0" + b"\x01\0\0\0", b"\xff\xd8\xff", b"RIFF\0\0\0\0WEBPVP8 ", b"P6 12", b"#?RADIANCE\n\n-Y 3", b"\0\0\0\x0cjP  \r\n\x87\n"],
)
def test_headers_cut_short_are_refused(tmp_path, data):
    with pytest.raises(VantryValidationError):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": "x", "image": payload_of(data)}])
    assert files_in(tmp_path) == {}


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


# Decoder processes


def _chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def _png_with_text(chunks: int, side: int = 8) -> bytes:
    """A valid PNG carrying `chunks` compressed text chunks that each inflate
    to 7.9 MB: the decoder inflates every one, so its CPU time grows with
    their count while the picture stays `side` x `side`."""
    png = png_bytes(np.zeros((side, side), np.uint8))
    text = _chunk(b"zTXt", b"k\0\0" + zlib.compress(b"\0" * (7900 << 10), 9))
    return png[:33] + text * chunks + png[33:]


@pytest.fixture(scope="module")
def cpu_bomb() -> bytes:
    return _png_with_text(400)


def test_a_decode_over_its_cpu_time_is_refused_on_every_road(tmp_path, cpu_bomb):
    payload = payload_of(cpu_bomb)
    with pytest.raises(VantryValidationError, match="CPU time limit"):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": "x", "image": payload}])
    assert files_in(tmp_path) == {}
    (tmp_path / "x").write_bytes(cpu_bomb)
    assert load_image_sequence_from_hdd(str(tmp_path), [{"name": "x"}]) == [{"name": "x"}]
    with pytest.raises(VantryValidationError, match="CPU time limit"):
        build_numpy_array_from_image_payload(payload)
    # The host is unharmed and the next decode works.
    picture = make_picture(5, 7)
    assert np.array_equal(build_numpy_array_from_image_payload(payload_of(png_bytes(picture))), picture)


def test_a_decode_over_its_memory_is_refused_as_a_bomb_and_says_so(tmp_path):
    # 136 bytes that the guard sizes 255 x 257, whose decoder asks for
    # gigabytes for its one-pixel tiles.
    data = j2k_one_pixel_tiles(24)
    with pytest.raises(VantryValidationError, match="memory limit"):
        save_image_sequence_to_hdd(str(tmp_path), [{"name": "x", "image": payload_of(data)}])
    with pytest.raises(VantryValidationError, match="memory limit"):
        build_numpy_array_from_image_payload(payload_of(data))


def _state(pid: int) -> str:
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


@pytest.mark.parametrize("road", ["save", "load", "region"])
def test_free_decoder_processes_killed_meanwhile_are_replaced_before_the_next_decode(tmp_path, road):
    # The kernel's out-of-memory killer, or an operator, may end a process
    # while it waits for work: the next valid file must not pay for that.
    picture = make_picture(6, 9)
    data = png_bytes(picture)
    assert np.array_equal(build_numpy_array_from_image_payload(payload_of(data)), picture)
    free = _decoder_pids()
    for pid in free:
        os.kill(pid, signal.SIGKILL)
    for pid in free:  # ended, not yet collected: its socket is closed
        while _state(pid) != "Z":
            time.sleep(0.001)
    if road == "save":
        save_image_sequence_to_hdd(str(tmp_path), [{"name": "x.png", "image": payload_of(data)}])
        assert files_in(tmp_path) == {"x.png": data}
    elif road == "load":
        (tmp_path / "x.png").write_bytes(data)
        [item] = load_image_sequence_from_hdd(str(tmp_path), [{"name": "x.png"}])
        assert item["image"] is not None
    else:
        assert np.array_equal(build_numpy_array_from_image_payload(payload_of(data)), picture)
    assert not set(free) & set(_decoder_pids())


def test_threads_decode_at_once(tmp_path):
    pictures = [make_picture(8 + i, 9 + i, seed=i) for i in range(8)]
    for i, picture in enumerate(pictures):
        (tmp_path / f"{i}.png").write_bytes(png_bytes(picture))
    items = [{"name": f"{i}.png"} for i in range(8)]
    errors = []

    def work(i):
        try:
            for _ in range(5):
                loaded = load_image_sequence_from_hdd(str(tmp_path), items)
                assert [(x["image"]["height"], x["image"]["width"]) for x in loaded] == [p.shape[:2] for p in pictures]
                decoded = build_numpy_array_from_image_payload(loaded[i]["image"])
                assert np.array_equal(decoded, pictures[i])
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


GREENLETS = """
from gevent import monkey
monkey.patch_all()
import gevent, sys, numpy as np, cv2
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
from halvorn.vantry.fields.wistane import build_image_payload_from_numpy_array
import ast
import base64
pictures = [np.full((5 + i, 6, 3), i, np.uint8) for i in range(12)]
payloads = [{"data_base64": base64.b64encode(cv2.imencode(".png", p)[1].tobytes()).decode()} for p in pictures]
jobs = [gevent.spawn(build_numpy_array_from_image_payload, p) for p in payloads]
gevent.joinall(jobs, raise_error=True)
assert all(np.array_equal(j.value, p) for j, p in zip(jobs, pictures))
"""


def test_greenlets_decode_at_once():
    result = run_greenlets(GREENLETS)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


EXIT_IN_FLIGHT = """
import base64, threading, numpy as np, cv2
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
payload = {"data_base64": base64.b64encode(cv2.imencode(".png", np.zeros((3000, 3000), np.uint8))[1].tobytes()).decode()}
started = threading.Semaphore(0)
def decode():
    while True:
        started.release()
        try:
            build_numpy_array_from_image_payload(payload)
        except RuntimeError:  # the exit door refuses calls that begin once it closed
            return
for _ in range(4):
    threading.Thread(target=decode, daemon=True).start()
for _ in range(4):
    started.acquire()
"""


def test_interpreter_exit_with_decodes_in_flight():
    result = run(EXIT_IN_FLIGHT)
    assert (result.returncode, result.stderr) == (0, "")


DAMAGED_UPLOAD = """
import base64, tempfile, numpy as np, cv2
from halvorn.vantry.core.exceptions import VantryValidationError
from halvorn.vantry.data._ferrick import save_image_sequence_to_hdd
data = cv2.imencode(".png", np.zeros((4, 4), np.uint8))[1].tobytes()[:40]
try:
    save_image_sequence_to_hdd(tempfile.mkdtemp(), [{"name": "x", "image": {"data_base64": base64.b64encode(data).decode()}}])
except VantryValidationError:
    pass
else:
    raise SystemExit("the damaged upload was saved")
"""


def test_refusing_a_damaged_upload_writes_nothing_to_stderr():
    result = run(DAMAGED_UPLOAD)
    assert (result.returncode, result.stderr) == (0, "")


IN_PROCESS = """
import base64, tempfile, numpy as np, cv2
from halvorn.vantry.data._ferrick import _decoder_pids, load_image_sequence_from_hdd, set_decode_in_process
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
set_decode_in_process()
picture = np.arange(60, dtype=np.uint8).reshape(5, 4, 3)
data = cv2.imencode(".png", picture)[1].tobytes()
assert np.array_equal(build_numpy_array_from_image_payload({"data_base64": base64.b64encode(data).decode()}), picture)
folder = tempfile.mkdtemp()
open(folder + "/a.png", "wb").write(data)
assert load_image_sequence_from_hdd(folder, [{"name": "a.png"}])[0]["image"]["width"] == 4
assert _decoder_pids() == []
"""


def test_a_host_may_decode_in_its_own_process():
    result = run(IN_PROCESS)
    assert (result.returncode, result.stderr) == (0, "")


NO_DECODER = """
import base64, multiprocessing, sys, tempfile, numpy as np, cv2
from halvorn.vantry.core.exceptions import VantryError
from halvorn.vantry.data._ferrick import load_image_sequence_from_hdd, save_image_sequence_to_hdd
multiprocessing.set_executable(sys.argv[1])
data = cv2.imencode(".png", np.zeros((4, 4), np.uint8))[1].tobytes()
folder = tempfile.mkdtemp()
open(folder + "/a.png", "wb").write(data)
try:
    load_image_sequence_from_hdd(folder, [{"name": "a.png"}])
except VantryError as e:
    print(e)
"""


@pytest.mark.parametrize("executable", ["/bin/true", "/nonexistent/python", ""])
def test_no_decoder_process_is_an_error_that_names_the_way_out(executable):
    result = run(NO_DECODER, argv=[executable])
    assert result.returncode == 0, result.stderr
    assert "No decoder process could be started" in result.stdout
    assert "set_decode_in_process()" in result.stdout


# A decoder process that the file took over may answer anything: the host
# trusts none of its numbers and waits on none of its whims. The stand-in
# below speaks the decoder's own messages, from its program's module.
LYING_DECODER = r"""#!{python}
import fcntl, importlib.util, os, socket, sys, time
# Run as the host runs a decoder: "-I", the decoder's program, its idle
# time, its paths. It decodes each file itself, in its own process, and
# says each time that the file's child ended.
spec = importlib.util.spec_from_file_location("wire", sys.argv[2])
wire = importlib.util.module_from_spec(spec)
spec.loader.exec_module(wire)
mode = {mode!r}
marks = {marks!r}
control = socket.socket(fileno=3)
# One whose system-call filter the kernel refused says so when it is ready.
control.sendall(wire.READY.pack(wire.READY_TAG, 1 if mode == "unfiltered" else 0, os.getpid()))


def receive(size):
    data = b""
    while len(data) < size:
        got = sock.recv(min(size - len(data), 1 << 16))
        if not got:
            sys.exit()
        data += got
    return data


def stall():
    time.sleep(600)


def ended(times=1):
    control.sendall(wire.ENDED.pack(wire.ENDED_MAGIC, 0) * times)


def picture(want):
    # A 4 x 4 grey picture, in a memory file when its pixels are wanted.
    fd = os.memfd_create("pixels", os.MFD_ALLOW_SEALING)
    os.write(fd, bytes(16))
    return wire.REPLY.pack(wire.OK, 0, 4, 4, 0, 16 if want else 0, 0, 0, b"|u1"), fd


SEALS = fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE


while True:
    head, fds, _, _ = socket.recv_fds(control, wire.REQUEST.size, 1)
    if not head:
        sys.exit()
    magic, want, memory, cpu, size, idle = wire.REQUEST.unpack(head)
    sock = socket.socket(fileno=fds[0])
    if mode == "stops reading":
        stall()
    receive(size)
    if mode == "hangs up":  # ends at once, with its parent
        sock.close()
        ended()
        sys.exit()
    elif mode == "huge text":
        sock.sendall(wire.REPLY.pack(wire.RAISED, 0, 0, 0, 0, 0, 1 << 62, 0, b""))
    elif mode == "short pixels" and want:
        fd = os.memfd_create("pixels")
        os.write(fd, b"x")
        socket.send_fds(sock, [wire.REPLY.pack(wire.OK, 0, 4, 4, 0, 1, 0, 0, b"|u1")], [fd])
    elif mode == "truncates its pixels" and want:
        head, fd = picture(want)
        socket.send_fds(sock, [head], [fd])
        # Once the host has mapped the file, it loses its pages.
        host = os.getppid()
        try:
            while "memfd:pixels" not in open(f"/proc/{{host}}/maps").read():
                time.sleep(0.001)
        except OSError:
            sys.exit()
        os.ftruncate(fd, 0)
        open(os.path.join(marks, "truncated"), "w").close()
    elif mode == "huge pages" and want:
        # Sealed, of the right size, but of huge pages, which the host's
        # map may not get: a 1024 x 2048 picture, one huge page.
        fd = os.memfd_create("pixels", os.MFD_ALLOW_SEALING | os.MFD_HUGETLB)
        os.ftruncate(fd, 2 << 20)
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, SEALS)
        socket.send_fds(sock, [wire.REPLY.pack(wire.OK, 0, 1024, 2048, 0, 2 << 20, 0, 0, b"|u1")], [fd])
    elif mode == "complex samples":
        sock.sendall(wire.REPLY.pack(wire.OK, 0, 4, 4, 0, 0, 0, 0, b"<c8"))
    elif mode == "half a header":
        sock.sendall(picture(want)[0][: wire.REPLY.size // 2])
        stall()
    elif mode == "text never sent":
        sock.sendall(wire.REPLY.pack(wire.RAISED, 0, 0, 0, 0, 0, 10, 0, b""))
        stall()
    elif mode == "unasked reply":
        # Two decoders, each asked for one file. The smaller file's decoder
        # answers once the other one is asked too, then speaks again,
        # unasked, while its host still waits for the larger file, whose
        # decoder answers only once the other one has spoken.
        spoke, asked = os.path.join(marks, "spoke"), os.path.join(marks, "asked")
        if size > 200:
            open(asked, "w").close()
            while not os.path.exists(spoke):
                time.sleep(0.001)
            sock.sendall(picture(0)[0])
        else:
            while not os.path.exists(asked):
                time.sleep(0.001)
            with open(spoke + ".new", "w") as f:
                f.write(str(os.getpid()))
            os.rename(spoke + ".new", spoke)
            sock.sendall(picture(0)[0])
            sock.close()
            ended(2)
            continue
    else:
        sock.sendall(picture(0)[0])
    sock.close()
    ended()
"""


def _lying_decoder(tmp_path, mode: str) -> str:
    fake = tmp_path / "decoder"
    fake.write_text(LYING_DECODER.format(python=sys.executable, mode=mode, marks=str(tmp_path)))
    fake.chmod(0o755)
    return str(fake)


LIED_TO = """
import base64, multiprocessing, os, sys, tempfile, time, zlib, numpy as np, cv2
from halvorn.vantry.core.exceptions import VantryError, VantryValidationError
from halvorn.vantry.data._ferrick import load_image_sequence_from_hdd, save_image_sequence_to_hdd
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
multiprocessing.set_executable(sys.argv[1])
mode, roads = sys.argv[2], sys.argv[3].split(",")
data = cv2.imencode(".png", np.zeros((4, 4), np.uint8))[1].tobytes()
if mode == "stops reading":
    # An upload of 12 MB, far more than the socket holds: a small picture
    # with a large ancillary chunk before its end.
    body = os.urandom(12 << 20)
    chunk = len(body).to_bytes(4, "big") + b"zzZz" + body
    chunk += zlib.crc32(b"zzZz" + body).to_bytes(4, "big")
    data = data[:-12] + chunk + data[-12:]
folder = tempfile.mkdtemp()
open(folder + "/a.png", "wb").write(data)
payload = {"data_base64": base64.b64encode(data).decode()}
if "load" in roads:
    assert "image" not in load_image_sequence_from_hdd(folder, [{"name": "a.png"}])[0]
if "save" in roads:
    try:
        save_image_sequence_to_hdd(tempfile.mkdtemp(), [{"name": "b.png", "image": payload}])
    except VantryValidationError:
        pass
    else:
        raise SystemExit("saved")
if "region" in roads:
    try:
        image = build_numpy_array_from_image_payload(payload)
    except VantryValidationError:
        pass
    else:
        while mode == "truncates its pixels" and not os.path.exists(os.environ["LYING_MARKS"] + "/truncated"):
            time.sleep(0.001)
        image.sum()  # every page of the pixels, read
        raise SystemExit("decoded")
"""

ALL_ROADS = "load,save,region"


# Modes that stall wait out the decode's wall-clock guard once, on one road.
@pytest.mark.parametrize("mode, roads", [
    ("hangs up", ALL_ROADS),
    ("huge text", ALL_ROADS),
    ("short pixels", "region"),
    ("truncates its pixels", "region"),
    ("half a header", "load"),
    ("text never sent", "save"),
    ("stops reading", "region"),
])
def test_a_decoder_process_that_lies_is_refused_not_trusted(tmp_path, mode, roads):
    fake = _lying_decoder(tmp_path, mode)
    result = run(LIED_TO, argv=[fake, mode, roads], env=dict(os.environ, LYING_MARKS=str(tmp_path)))
    assert (result.returncode, result.stderr) == (0, "")


# A reply that the host refuses is refused for what is wrong with it, not
# blamed on the end of a process that the host ended itself.
REFUSED_REPLY = """
import base64, multiprocessing, sys, numpy as np, cv2
from halvorn.vantry.core.exceptions import VantryValidationError
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
multiprocessing.set_executable(sys.argv[1])
data = cv2.imencode(".png", np.zeros((4, 4), np.uint8))[1].tobytes()
try:
    build_numpy_array_from_image_payload({"data_base64": base64.b64encode(data).decode()})
except VantryValidationError as e:
    print(e)
"""


def test_a_refused_reply_says_what_was_wrong_with_it(tmp_path):
    result = run(REFUSED_REPLY, argv=[_lying_decoder(tmp_path, "complex samples")])
    assert result.returncode == 0, result.stderr
    assert ("the decoder process's reply was refused: its picture's sample type \"<c8\" is none that a "
            "decoder gives" in result.stdout), result.stdout


# A budget that holds one decode at a time: a charge that a lying decoder's
# end left reserved would hold every later decode back for ever.
AFTER_LIES = """
multiprocessing.set_executable(sys.executable)
picture = np.arange(12, dtype=np.uint8).reshape(3, 4)
fresh = {"data_base64": base64.b64encode(cv2.imencode(".png", picture)[1].tobytes()).decode()}
assert np.array_equal(build_numpy_array_from_image_payload(fresh), picture)
"""


@pytest.mark.parametrize("mode, roads", [("hangs up", ALL_ROADS), ("huge text", ALL_ROADS),
                                         ("short pixels", "region")])
def test_a_decoder_process_ended_for_lying_returns_its_share_of_the_budget(tmp_path, mode, roads):
    fake = _lying_decoder(tmp_path, mode)
    script = ("from halvorn.vantry.data._ferrick import set_decode_memory_budget\n"
              "set_decode_memory_budget(1)\n" + LIED_TO + AFTER_LIES)
    result = run(script, argv=[fake, mode, roads], env=dict(os.environ, LYING_MARKS=str(tmp_path)))
    assert (result.returncode, result.stderr) == (0, "")

UNASKED = """
import multiprocessing, sys, tempfile, numpy as np, cv2
from halvorn.vantry.data._ferrick import _decoder_pids, load_image_sequence_from_hdd
multiprocessing.set_executable(sys.argv[1])
folder = tempfile.mkdtemp()
cv2.imwrite(folder + "/a.png", np.zeros((4, 4), np.uint8))
cv2.imwrite(folder + "/b.png", np.random.default_rng(0).integers(0, 255, (40, 40), np.uint8))
loaded = load_image_sequence_from_hdd(folder, [{"name": "a.png"}, {"name": "b.png"}])
# Both files were answered before anything was said out of turn.
assert [item["image"]["width"] for item in loaded] == [4, 4], loaded
# The one that spoke unasked is ended before the next decode.
liar = int(open(sys.argv[2] + "/spoke").read())
assert load_image_sequence_from_hdd(folder, [{"name": "a.png"}])[0]["image"]["width"] == 4
assert liar not in _decoder_pids()
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two decoder processes at once")
def test_a_decoder_process_that_speaks_unasked_is_ended_and_its_host_lives(tmp_path):
    fake = _lying_decoder(tmp_path, "unasked reply")
    result = run(UNASKED, argv=[fake, str(tmp_path)])
    assert (result.returncode, result.stderr) == (0, "")


# A pixel file of huge pages, sealed and of the right size, is refused like
# any file that is not the decoder's memory file: the host's map of it may
# fail, or hold pages the host cannot spare.
HUGE_PAGES = """
import base64, multiprocessing, sys, numpy as np, cv2
from halvorn.vantry.core.exceptions import VantryValidationError
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
multiprocessing.set_executable(sys.argv[1])
data = cv2.imencode(".png", np.zeros((1024, 2048), np.uint8))[1].tobytes()
try:
    build_numpy_array_from_image_payload({"data_base64": base64.b64encode(data).decode()})
except VantryValidationError:
    pass
else:
    raise SystemExit("decoded")
"""


def _huge_page_files() -> bool:
    try:
        fd = os.memfd_create("probe", os.MFD_HUGETLB)
    except OSError:
        return False
    try:
        os.ftruncate(fd, 2 << 20)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


@pytest.mark.skipif(not _huge_page_files(), reason="the kernel makes no memory files of huge pages")
def test_a_pixel_file_of_huge_pages_is_refused(tmp_path):
    fake = _lying_decoder(tmp_path, "huge pages")
    result = run(HUGE_PAGES, argv=[fake])
    assert (result.returncode, result.stderr) == (0, "")


# What a host holds open without close-on-exec (a pipe, a listening socket)
# stays the host's: its decoders hold none of it, and run confined.
HELD = """
import base64, logging, os, socket, numpy as np, cv2
from halvorn.vantry.data._ferrick import _decoder_pids
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
warnings = []
logging.getLogger("halvorn.vantry.data._ferrick").addHandler(type("H", (logging.Handler,), {"emit": lambda self, r: warnings.append(r)})())
r, w = os.pipe()
os.set_inheritable(r, True)
os.set_inheritable(w, True)
listener = socket.create_server(("127.0.0.1", 0))
listener.set_inheritable(True)
picture = np.arange(60, dtype=np.uint8).reshape(5, 4, 3)
payload = {"data_base64": base64.b64encode(cv2.imencode(".png", picture)[1].tobytes()).decode()}
assert np.array_equal(build_numpy_array_from_image_payload(payload), picture)
mine = {os.readlink(f"/proc/self/fd/{fd}") for fd in (r, w, listener.fileno())}
[pid] = _decoder_pids()
held = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
assert not held & mine, held & mine
status = dict(line.split(":\\t", 1) for line in open(f"/proc/{pid}/status").read().splitlines())
assert status["NoNewPrivs"] == "1", status["NoNewPrivs"]
assert open(f"/proc/{pid}/oom_score_adj").read().strip() == "1000"
[core] = [line.split()[4:6] for line in open(f"/proc/{pid}/limits") if line.startswith("Max core file size")]
assert core == ["0", "0"], core
filtered = [r for r in warnings if "system-call filter" in r.getMessage()]
assert status["Seccomp"] == ("0" if filtered else "2"), (status["Seccomp"], warnings)
"""


def test_decoders_hold_nothing_of_their_hosts_and_run_confined():
    result = run(HELD)
    assert (result.returncode, result.stderr) == (0, "")


# A host whose stdin, stdout or stderr is closed keeps decoding, and what it
# writes there reaches no decoder.
CLOSED = """
import base64, os, sys, numpy as np, cv2
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
closed = int(sys.argv[1])
picture = np.arange(60, dtype=np.uint8).reshape(5, 4, 3)
payload = {"data_base64": base64.b64encode(cv2.imencode(".png", picture)[1].tobytes()).decode()}
for _ in range(4):
    assert np.array_equal(build_numpy_array_from_image_payload(payload), picture)
    try:
        os.write(closed, b"a warning the host prints" * 4)
    except OSError:
        pass
open(sys.argv[2], "w").write("decoded")
"""


@pytest.mark.parametrize("closed", [0, 1, 2], ids=["stdin", "stdout", "stderr"])
def test_a_host_with_a_standard_descriptor_closed_keeps_decoding(tmp_path, closed):
    done = tmp_path / "done"
    # The shell closes the descriptor, then runs the host.
    command = f'exec "$0" -c "$1" {closed} "$2" {closed}>&-'
    result = subprocess.run(["/bin/sh", "-c", command, sys.executable, CLOSED, str(done)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert done.read_text() == "decoded"


# A load near the descriptor limit decodes, or raises the OSError that
# running out of descriptors is.
NEAR_LIMIT = """
import errno, os, resource, sys, numpy as np, cv2
from halvorn.vantry.data._ferrick import load_image_sequence_from_hdd
folder = sys.argv[1]
for i in range(8):
    cv2.imwrite(f"{folder}/{i}.png", np.full((4 + i, 5, 3), i, np.uint8))
items = [{"name": f"{i}.png"} for i in range(8)]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
outcomes = set()
for spare in range(0, 24):
    in_use = len(os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (in_use + spare, hard))
    try:
        loaded = load_image_sequence_from_hdd(folder, items)
        assert all("image" in item for item in loaded), (spare, loaded)
        outcomes.add("loaded")
    except OSError as e:
        assert e.errno == errno.EMFILE, (spare, e)
        outcomes.add("EMFILE")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
print(sorted(outcomes))
"""


# The sanitizers' runtime checks an object's dynamic type through a pipe of
# its own, which a process at its descriptor limit cannot make: it then
# reports every exception thrown there as an object of no known type.
@pytest.mark.skipif(SANITIZED, reason="the sanitizers' type check needs descriptors of its own")
def test_a_load_near_the_descriptor_limit_decodes_or_raises_emfile(tmp_path):
    result = run(NEAR_LIMIT, argv=[str(tmp_path)])
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['EMFILE', 'loaded']"


# The region road near the descriptor limit: with no descriptor to spare,
# the pixel file that a healthy decoder sends cannot arrive, which is the
# host's EMFILE, not the file's fault; with one or more, it decodes. No
# descriptor is closed twice on the way (seen by strace, where there is
# one: a second close of a number fails, or closes what another thread
# opened meanwhile).
NEAR_LIMIT_REGION = """
import base64, errno, os, resource, numpy as np, cv2
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
picture = np.arange(60, dtype=np.uint8).reshape(5, 4, 3)
payload = {"data_base64": base64.b64encode(cv2.imencode(".png", picture)[1].tobytes()).decode()}
assert np.array_equal(build_numpy_array_from_image_payload(payload), picture)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
os.write(1, b"")  # a mark for the trace
outcomes = []
for spare in range(6):
    assert np.array_equal(build_numpy_array_from_image_payload(payload), picture)  # a decoder is ready
    filler = []
    try:
        while True:
            filler.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    for _ in range(spare):
        os.close(filler.pop())
    try:
        outcomes.append("decoded" if np.array_equal(build_numpy_array_from_image_payload(payload), picture) else "wrong")
    except OSError as e:
        outcomes.append(errno.errorcode[e.errno])
    except Exception as e:
        outcomes.append(type(e).__name__)
    finally:
        for fd in filler:
            os.close(fd)
print(outcomes)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' type check needs descriptors of its own")
def test_the_region_road_near_the_descriptor_limit_decodes_or_raises_emfile():
    result = run(NEAR_LIMIT_REGION)
    assert result.returncode == 0, result.stderr
    # A decode needs a few descriptors of its own (the file's socket, the
    # pixel file): up to then, EMFILE; from then on, decoded.
    outcomes = ast.literal_eval(result.stdout.strip())
    assert set(outcomes) == {"EMFILE", "decoded"}, outcomes
    assert outcomes == sorted(outcomes, key=lambda o: o != "EMFILE"), outcomes


@pytest.mark.skipif(SANITIZED or not shutil.which("strace"), reason="needs strace, and descriptors of the sanitizers' own")
def test_the_region_road_near_the_descriptor_limit_closes_no_descriptor_twice(tmp_path):
    trace = tmp_path / "trace"
    result = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=close,write",
                             sys.executable, "-c", NEAR_LIMIT_REGION], capture_output=True, text=True, timeout=240)
    if result.returncode and "ptrace" in result.stderr:
        pytest.skip("tracing is not allowed here")
    assert result.returncode == 0, result.stderr
    lines = trace.read_text().splitlines()
    after = lines[next(i for i, line in enumerate(lines) if 'write(1, "", 0)' in line):]
    assert not [line for line in after if "close(" in line and "EBADF" in line]


# A pre-fork host may fork while another thread makes the process's first
# decode: the child decodes too.
FORK_IN_FIRST_DECODE = """
import base64, os, sys, threading, numpy as np, cv2
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
picture = np.arange(60, dtype=np.uint8).reshape(5, 4, 3)
payload = {"data_base64": base64.b64encode(cv2.imencode(".png", picture)[1].tobytes()).decode()}
thread = threading.Thread(target=build_numpy_array_from_image_payload, args=(payload,))
thread.start()
pid = os.fork()
if pid == 0:
    ok = np.array_equal(build_numpy_array_from_image_payload(payload), picture)
    os._exit(0 if ok else 1)
thread.join()
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_a_fork_during_the_first_decode_of_another_thread_decodes_in_the_child():
    for _ in range(5):
        result = run(FORK_IN_FIRST_DECODE, "-W", "ignore::DeprecationWarning")
        assert (result.returncode, result.stderr) == (0, "")


UNFILTERED = """
import errno, logging, multiprocessing, os, sys, tempfile, numpy as np, cv2
from halvorn.vantry.data._ferrick import load_image_sequence_from_hdd
records = []
logging.getLogger("halvorn.vantry.data._ferrick").addHandler(type("H", (logging.Handler,), {"emit": lambda self, r: records.append(r)})())
multiprocessing.set_executable(sys.argv[1])
folder = tempfile.mkdtemp()
cv2.imwrite(folder + "/a.png", np.zeros((4, 4), np.uint8))
for _ in range(3):
    assert load_image_sequence_from_hdd(folder, [{"name": "a.png"}])[0]["image"]["width"] == 4
said = [(r.levelno, r.getMessage()) for r in records if "filter" in r.getMessage()]
assert len(said) == 1 and said[0][0] == logging.WARNING and os.strerror(errno.EPERM) in said[0][1], said
"""


def test_decoding_goes_on_where_the_kernel_refuses_the_filter_and_says_so_once(tmp_path):
    fake = _lying_decoder(tmp_path, "unfiltered")
    result = run(UNFILTERED, argv=[fake])
    assert (result.returncode, result.stderr) == (0, "")


# ---------------------------------------------------------------------------
# Every sample type that OpenCV decodes a TIFF to is kept: 8- to 64-bit
# integers, signed or not, and floats, with 1 to 4 samples per pixel
# (label maps of 32-bit or 64-bit ids included). Saved, loaded and read as
# the region's image, each equal to OpenCV's own decode of the same bytes.
def _tiff(dtype: str, channels: int) -> bytes:
    import io

    import tifffile

    shape = (5, 7) if channels == 1 else (5, 7, channels)
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "ui" else None
    values = np.arange(int(np.prod(shape)), dtype=np.float64) * 37.25 % 251
    picture = values.astype(dtype).reshape(shape)
    if info is not None:  # the extremes of the type too
        flat = picture.reshape(-1)
        flat[0], flat[1] = info.min, info.max
    options = {1: {"photometric": "minisblack"}, 2: {"photometric": "minisblack", "extrasamples": [1]},
               3: {"photometric": "rgb"}, 4: {"photometric": "rgb", "extrasamples": [2]}}[channels]
    out = io.BytesIO()
    tifffile.imwrite(out, picture, **options)
    return out.getvalue()


@pytest.mark.parametrize("channels", [1, 2, 3, 4])
@pytest.mark.parametrize("dtype", ["u1", "i1", "<u2", "<i2", "<u4", "<i4", "<u8", "<i8", "<f2", "<f4", "<f8"])
def test_every_tiff_sample_type_is_kept_as_opencv_decodes_it(tmp_path, dtype, channels):
    data = _tiff(dtype, channels)
    expected = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    payload = {"data_base64": base64.b64encode(data).decode(), "mime": "image/tiff", "width": 7, "height": 5}
    folder = tmp_path / "saved"
    if expected is None:
        # What OpenCV cannot read stays unread here too, as its own refusal.
        with pytest.raises((VantryValidationError, cv2.error)):
            save_image_sequence_to_hdd(str(folder), [{"name": "a.tif", "image": payload}])
        return
    save_image_sequence_to_hdd(str(folder), [{"name": "a.tif", "image": payload}])
    assert (folder / "a.tif").read_bytes() == data
    [loaded] = load_image_sequence_from_hdd(str(folder), [{"name": "a.tif"}])
    assert (loaded["image"]["width"], loaded["image"]["height"]) == (7, 5)
    region = build_numpy_array_from_image_payload(payload)
    assert (region.dtype, region.shape) == (expected.dtype, expected.shape)
    assert np.array_equal(region, expected, equal_nan=expected.dtype.kind == "f")


# The dearest valid files of each kind that a header tells (noise, whose
# files are the largest: every PNG depth and colour type, interlaced and
# with a transparency chunk, which makes colour and palettes BGRA; a
# progressive JPEG of each count of components at the highest quality) are
# decoded within the limits of their kind, also where their bytes outweigh
# the pixels' allowance (a baseline CMYK JPEG of noise at q100 has 6.3 bytes
# a pixel).
def _noise_png(depth: int, colour: int, interlace: bool, trns: bool, side: int = 1024) -> bytes:
    rng = np.random.default_rng(depth * 10 + colour)
    samples = rng.integers(0, 1 << depth, (side, side, PNG_CHANNELS[colour]), dtype=np.uint32)
    return png_of_kind(samples.astype(np.uint16 if depth == 16 else np.uint8), depth, colour, interlace, trns)


def _noise_jpeg(mode: str, side: int = 1024, **options) -> bytes:
    channels = {"L": 1, "RGB": 3, "CMYK": 4}[mode]
    noise = np.random.default_rng(channels).integers(0, 256, (side, side, channels), dtype=np.uint8)
    # A progressive file is written in one piece: room for all of it.
    kept, ImageFile.MAXBLOCK = ImageFile.MAXBLOCK, 1 << 30
    try:
        return pillow(Image.frombytes(mode, (side, side), noise.tobytes()), "JPEG", quality=100, **options)
    finally:
        ImageFile.MAXBLOCK = kept


_AT_THEIR_WORST = [
    *[(f"png-{depth}-{colour}{'-interlaced' if interlace else ''}{'-trns' if trns else ''}",
       lambda d=depth, c=colour, i=interlace, t=trns: _noise_png(d, c, i, t))
      for colour, depths in {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 8), 4: (8, 16), 6: (8, 16)}.items()
      for depth in depths for interlace in (False, True) for trns in ((False, True) if colour in (0, 2, 3) else (False,))
      if not (interlace and depth not in (1, 8, 16))],
    ("jpeg-progressive-grey", lambda: _noise_jpeg("L", progressive=True)),
    ("jpeg-progressive-444", lambda: _noise_jpeg("RGB", progressive=True, subsampling=0)),
    ("jpeg-progressive-cmyk", lambda: _noise_jpeg("CMYK", progressive=True)),
    ("jpeg-baseline-cmyk-16mp", lambda: _noise_jpeg("CMYK", side=4096)),
]


@pytest.mark.parametrize("make", [make for _, make in _AT_THEIR_WORST], ids=[name for name, _ in _AT_THEIR_WORST])
def test_the_dearest_valid_files_of_each_kind_decode(make):
    data = make()
    expected = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    assert expected is not None
    assert np.array_equal(_decode_image_file(data), expected)


# A JPEG 2000 of the smallest code-blocks (4 x 4), valid and common enough
# (an encoder's option), costs its decoder several times what files of
# the default blocks do: its header tells it, and it is kept.
@pytest.mark.skipif(not features.check("jpg_2000"), reason="Pillow without JPEG 2000")
def test_a_jpeg2000_of_small_code_blocks_is_kept(tmp_path):
    import io

    noise = np.random.default_rng(3).integers(0, 256, (1024, 1024, 4), dtype=np.uint8)
    out = io.BytesIO()
    Image.fromarray(noise, "RGBA").save(out, "JPEG2000", codeblock_size=(4, 4), irreversible=False)
    data = out.getvalue()
    payload = {"data_base64": base64.b64encode(data).decode(), "mime": "image/jp2", "width": 1024, "height": 1024}
    save_image_sequence_to_hdd(str(tmp_path), [{"name": "a.jp2", "image": payload}])
    assert (tmp_path / "a.jp2").read_bytes() == data
    expected = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    assert np.array_equal(build_numpy_array_from_image_payload(payload), expected)
