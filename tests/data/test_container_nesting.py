"""Containers and choices nested in a composite and in each other: field,
defaults payload and disk representation, each read back to an equal value."""

import json
import os
import subprocess
import sys
from collections import defaultdict
from dataclasses import dataclass, field
from typing import ClassVar

import pytest
from dict_shapes import Bag, Counted, Counts, ItemsFirst, Lenient, PerLambda, PerMethod, PerPartial, Touchy
from harness import SANITIZED, run, run_greenlets

from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.morvell import Morvell
from halvorn.vantry.data.norrish import Norrish
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.data.skelby import Skelby
from halvorn.vantry.data.wendrel import Wendrel
from halvorn.vantry.typing.lorvane import type_key_class
from halvorn.vantry.fields.gastrel import FieldData, FieldEnum, FieldJsonText, FieldList, FieldOptional, FieldUnion


class Quality(Carvell):
    DRAFT = "draft"
    FINAL = "final"


@dataclass
class Stamp(Pellam):
    text: str = "ok"
    size: int = 12


@dataclass
class Job(Pellam):
    quality: Quality = Quality.DRAFT
    copies: Wendrel[int] = field(default_factory=Wendrel[int])
    pages: Haskett[int] = field(default_factory=Haskett[int])
    finish: Morvell[Stamp | Quality | str] = field(default_factory=lambda: Morvell[Stamp | Quality | str]("plain"))
    extras: Norrish = field(default_factory=Norrish)
    stamps: Haskett[Wendrel[Stamp]] = field(default_factory=Haskett[Wendrel[Stamp]])


@dataclass
class Batch(Pellam):
    jobs: Haskett[Job] = field(default_factory=Haskett[Job])
    fallback: Wendrel[Job] = field(default_factory=Wendrel[Job])


def full_job() -> Job:
    return Job(
        quality=Quality.FINAL,
        copies=Wendrel[int](3),
        pages=Haskett[int]([1, 2, 5]),
        finish=Morvell[Stamp | Quality | str](Stamp("approved", 9)),
        extras=Norrish(note="rush", tags=["a", "b"]),
        stamps=Haskett[Wendrel[Stamp]]([Wendrel[Stamp](Stamp()), Wendrel[Stamp]()]),
    )


VALUES = [
    Job(),
    full_job(),
    Job(finish=Morvell[Stamp | Quality | str](Quality.DRAFT)),
    Batch(jobs=Haskett[Job]([full_job(), Job()]), fallback=Wendrel[Job](full_job())),
]


@pytest.mark.parametrize("value", VALUES)
def test_payloads_read_back(value):
    cls = type(value)
    assert cls.from_defaults(value.build_defaults()) == value
    assert cls.parse_from_disk_representation(value.serialize_to_disk_representation()) == value
    assert cls.load_root_defaults(value.build_root_defaults()) == value


def test_disk_representation_keeps_every_content():
    disk = full_job().serialize_to_disk_representation()
    assert disk == {
        "quality": "final",
        "copies": {"default": True, "content": 3},
        "pages": [{"content": 1}, {"content": 2}, {"content": 5}],
        "finish": {"selection": "stamp", "stamp": {"text": "approved", "size": 9}},
        "extras": {"note": "rush", "tags": ["a", "b"]},
        "stamps": [{"content": {"default": True, "content": {"text": "ok", "size": 12}}},
                   {"content": {"default": False}}],
    }


def test_field_of_a_composite_holding_containers():
    field_ = full_job().build_field()
    assert isinstance(field_, FieldData)
    children = {child.name: child for child in field_.fields}
    assert [type(children[n]) for n in ("quality", "copies", "pages", "finish", "extras", "stamps")] == [
        FieldEnum, FieldOptional, FieldList, FieldUnion, FieldJsonText, FieldList,
    ]
    assert children["quality"].default == "final"
    assert children["copies"].default is True and children["copies"].fields[0].default == 3
    assert children["pages"].default == [{"content": 1}, {"content": 2}, {"content": 5}]
    assert children["finish"].default == "stamp"
    assert [c.name for c in children["finish"].fields] == ["stamp", "quality", "str"]
    assert isinstance(children["finish"].fields[0], FieldData)
    assert children["extras"].default == {"note": "rush", "tags": ["a", "b"]}
    proto = children["stamps"].fields[0]
    assert isinstance(proto, FieldOptional) and isinstance(proto.fields[0], FieldData)
    assert field_.model_dump()["fields"][3]["default"] == "stamp"


def test_payload_of_the_wrong_shape_is_refused_and_left_alone():
    payload = full_job().build_defaults()
    payload["pages"] = {"content": 1}
    kept = {k: v for k, v in payload.items()}
    with pytest.raises(Exception) as info:
        Job.from_defaults(payload)
    assert "pages" in str(info.value)
    assert payload == kept


@dataclass
class Tree(Pellam):
    """A type that nests itself through containers (annotations given as text)."""

    label: str = ""
    children: "Haskett[Tree]" = field(default_factory=lambda: Haskett[Tree]())
    parent: "Wendrel[Tree]" = field(default_factory=lambda: Wendrel[Tree]())


def test_a_type_nested_in_itself_reads_back():
    tree = Tree("root", Haskett[Tree]([Tree("a"), Tree("b", Haskett[Tree]([Tree("c")]))]), Wendrel[Tree](Tree("up")))
    assert Tree.from_defaults(tree.build_defaults()) == tree
    assert Tree.parse_from_disk_representation(tree.serialize_to_disk_representation()) == tree


def test_values_that_hold_themselves_end_in_recursion_error():
    rows = Haskett[Haskett[int]]()
    rows.append(rows)
    optional = Wendrel[Tree]()
    optional.content = Tree(parent=optional)
    union = Morvell[Wendrel[Tree] | int](optional)
    for call in (rows.build_defaults, rows.serialize_to_disk_representation, optional.build_defaults,
                 union.build_defaults, union.serialize_to_disk_representation, optional.build_field):
        with pytest.raises(RecursionError):
            call()


def test_deeply_nested_payload_is_refused_without_a_crash():
    payload = {}
    for _ in range(50_000):
        payload = {"parent": {"default": True, "content": payload}}
    with pytest.raises(Exception):
        Tree.from_defaults(payload)


# ---------------------------------------------------------------------------
# Contents with a disk form of their own


@dataclass
class Spot(Pellam):
    """A record whose disk form is the text "x,y", read back by its own reader."""

    x: int = 0
    y: int = 0

    def serialize_to_disk_representation(self):
        return f"{self.x},{self.y}"

    @classmethod
    def parse_from_disk_representation(cls, value):
        x, y = value.split(",")
        return cls(int(x), int(y))


@pytest.mark.parametrize(
    "value, disk",
    [
        (Wendrel[Spot](Spot(1, 2)), {"default": True, "content": "1,2"}),
        (Wendrel[Spot](), {"default": False}),
        (Haskett[Spot]([Spot(1, 2), Spot(3, 4)]), [{"content": "1,2"}, {"content": "3,4"}]),
        (Morvell[Spot | int](Spot(5, 6)), {"selection": "spot", "spot": "5,6"}),
        (Morvell[Spot | int](7), {"selection": "int", "int": 7}),
        (Haskett[Wendrel[Spot]]([Wendrel[Spot](Spot(1, 1))]), [{"content": {"default": True, "content": "1,1"}}]),
        (Wendrel[Haskett[Spot].typing_alias()](Haskett[Spot]([Spot(2, 3)])), {"default": True, "content": [{"content": "2,3"}]}),
    ],
    ids=repr,
)
def test_each_content_reads_its_disk_form_with_its_own_reader(value, disk):
    assert value.serialize_to_disk_representation() == disk
    again = type(value).parse_from_disk_representation(disk)
    assert type(again) is type(value) and again == value


def test_disk_readers_refuse_what_their_defaults_readers_refuse():
    with pytest.raises(Exception, match="is enabled but"):
        Wendrel[Spot].parse_from_disk_representation({"default": True})
    with pytest.raises(Exception, match="Expected list data"):
        Haskett[Spot].parse_from_disk_representation({"content": "1,2"})
    with pytest.raises(Exception, match="requires an active selection"):
        Morvell[Spot | int].parse_from_disk_representation({"content": "1,2"})


def test_images_in_containers_come_back_loaded_from_their_directory(tmp_path):
    from conftest import make_picture

    from halvorn.vantry.data.skelby import Skelby

    album = Skelby.from_numpy_arrays(str(tmp_path), [("a.png", make_picture())])
    album.save_to_hdd()
    for value in (Haskett[Skelby]([album]), Wendrel[Skelby](album)):
        again = type(value).parse_from_disk_representation(value.serialize_to_disk_representation())
        content = again[0] if isinstance(again, list) else again.content
        assert content.items[0]["image"] is not None
        assert content.items[0]["image"]["data_base64"] == album.items[0]["image"]["data_base64"]


@dataclass
class Holder(Pellam):
    """A record whose sub-fields have disk forms of their own."""

    spot: Spot = field(default_factory=Spot)
    spots: Haskett[Spot] = field(default_factory=lambda: Haskett[Spot]())


@pytest.mark.parametrize(
    "value",
    [
        Holder(Spot(1, 2), Haskett[Spot]([Spot(3, 4)])),
        Haskett[Holder]([Holder(Spot(5, 6))]),
        Wendrel[Holder](Holder(Spot(7, 8))),
        Morvell[Holder | int](Holder(Spot(9, 1))),
    ],
    ids=repr,
)
def test_a_record_reads_each_sub_field_with_its_own_disk_reader(value):
    disk = value.serialize_to_disk_representation()
    again = type(value).parse_from_disk_representation(json.loads(json.dumps(disk)))
    assert type(again) is type(value) and again == value


def test_a_record_of_image_collections_reads_back_loaded_and_a_clearing_save_keeps_them(tmp_path):
    from conftest import make_picture

    from halvorn.vantry.data.drevant import Drevant
    from halvorn.vantry.data.skelby import Skelby

    @dataclass
    class Acquisition(Pellam):
        album: Skelby = field(default_factory=Skelby)
        sequence: Drevant = field(default_factory=Drevant)

    album = Skelby.from_numpy_arrays(str(tmp_path / "album"), [("a.png", make_picture()), ("b.png", make_picture(seed=1))])
    sequence = Drevant.from_numpy_arrays(str(tmp_path / "sequence"), [("s.png", make_picture(seed=2))])
    album.save_to_hdd()
    sequence.save_to_hdd()
    saved = Acquisition(album, sequence)

    disk = json.loads(json.dumps(saved.serialize_to_disk_representation()))
    again = Acquisition.parse_from_disk_representation(disk)
    assert again.album.all_expected_files_loaded() and again.sequence.all_expected_files_loaded()
    assert again == saved
    again.album.save_to_hdd(clear_files=True)
    assert sorted(p.name for p in (tmp_path / "album").iterdir()) == ["a.png", "b.png"]

    # Read back without its images, the collection still names its files.
    names_only = Skelby.from_defaults(disk["album"])
    assert not names_only.all_expected_files_loaded()
    (tmp_path / "album" / "stray.txt").write_text("stray")
    names_only.save_to_hdd(clear_files=True)
    assert sorted(p.name for p in (tmp_path / "album").iterdir()) == ["a.png", "b.png"]


# ---------------------------------------------------------------------------
# A subclass's own checks hold for its disk form too


class Port(Wendrel[int]):
    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and isinstance(data.get("content"), int) and data["content"] > 65535:
            raise ValueError("port out of range")
        return super().from_defaults(data, alias)


class FewRows(Haskett[int]):
    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, list) and len(data) > 2:
            raise ValueError("too many rows")
        return super().from_defaults(data, alias)


class Choice(Morvell[int | str]):
    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and data.get("str") == "forbidden":
            raise ValueError("forbidden choice")
        return super().from_defaults(data, alias)


class CheckedChoice(Morvell[int | str]):
    """Checks in its constructor: values are never built around it."""

    def __init__(self, content=None):
        if content == "forbidden":
            raise ValueError("forbidden choice")
        super().__init__(content)


@dataclass
class Settings(Pellam):
    port: Port = field(default_factory=Port)
    rows: FewRows = field(default_factory=FewRows)
    choice: Choice = field(default_factory=lambda: Choice(1))


@dataclass
class Checked(Pellam):
    count: int = 0

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and data.get("count", 0) < 0:
            raise ValueError("negative count")
        return super().from_defaults(data, alias)


BAD = [
    (Port, {"default": True, "content": 70000}, "port out of range"),
    (FewRows, [{"content": 1}, {"content": 2}, {"content": 3}], "too many rows"),
    (Choice, {"selection": "str", "str": "forbidden"}, "forbidden choice"),
    (CheckedChoice, {"selection": "str", "str": "forbidden"}, "forbidden choice"),
    (Checked, {"count": -1}, "negative count"),
]


def _readers(cls, bad):
    """Every way a stored payload of `cls` is read: alone, in a list, as a
    union member and as a record's sub-field, each from both forms."""
    in_list = Haskett[cls]

    @dataclass
    class Holds(Pellam):
        inner: cls = None

    for form in ("from_defaults", "parse_from_disk_representation"):
        yield form, lambda: getattr(cls, form)(bad)
        yield f"list {form}", lambda: getattr(in_list, form)([{"content": bad}])
        yield f"record {form}", lambda: getattr(Holds, form)({"inner": bad})


def _refused(read, message):
    """True when `read()` raises with `message` somewhere along its causes."""
    with pytest.raises(Exception) as caught:
        read()
    error = caught.value
    while error is not None:
        if message in str(error):
            return True
        error = error.__cause__
    return False


@pytest.mark.parametrize("cls, bad, message", BAD, ids=[c.__name__ for c, _, _ in BAD])
def test_a_subclass_refuses_bad_stored_data_through_every_reader(cls, bad, message):
    for where, read in _readers(cls, bad):
        assert _refused(read, message), where


@pytest.mark.parametrize("cls, bad, message", BAD, ids=[c.__name__ for c, _, _ in BAD])
def test_a_checked_subclass_as_a_union_member_refuses_bad_stored_data(cls, bad, message):
    union = Morvell[cls | bool]
    key = type_key_class(cls)
    for read in (union.from_defaults, union.parse_from_disk_representation):
        assert _refused(lambda: read({"selection": key, key: bad}), message), read.__name__


def test_checked_subclasses_read_good_stored_data_back():
    value = Settings(Port(8080), FewRows([1, 2]), Choice("ok"))
    for again in (
        Settings.parse_from_disk_representation(json.loads(json.dumps(value.serialize_to_disk_representation()))),
        Haskett[Settings].parse_from_disk_representation(Haskett[Settings]([value]).serialize_to_disk_representation())[0],
    ):
        assert again == value and type(again.port) is Port and type(again.choice) is Choice
    assert CheckedChoice.parse_from_disk_representation({"selection": "str", "str": "ok"}) == CheckedChoice("ok")


# ---------------------------------------------------------------------------
# Every kind of value, in every kind of class a user writes, reads back
# every way: alone and as a record's sub-field, from its defaults payload
# (as it is and after JSON), from root defaults and from its stored form
# after JSON.


@dataclass
class Money(Pellam):
    """A record whose stored form is a text of its own, "1.50"."""

    cents: int = 0

    def serialize_to_disk_representation(self):
        return f"{self.cents // 100}.{self.cents % 100:02d}"

    @classmethod
    def parse_from_disk_representation(cls, value):
        whole, part = value.split(".")
        return cls(int(whole) * 100 + int(part))


def checks_from_defaults(base):
    """A subclass of `base` whose `from_defaults` refuses a marked payload
    and otherwise reads through the base."""

    class Checked(base):
        @classmethod
        def from_defaults(cls, data, alias=None):
            if data == "refused":
                raise ValueError("refused")
            return super().from_defaults(data, alias)

    Checked.__name__ = Checked.__qualname__ = f"Checked{base.__name__}"
    return Checked


def checks_init(base):
    """A subclass of `base` whose constructor checks before the base's."""

    class Init(base):
        def __init__(self, *args, **kwargs):
            if args and args[0] == "refused":
                raise ValueError("refused")
            super().__init__(*args, **kwargs)

    Init.__name__ = Init.__qualname__ = f"Init{base.__name__}"
    return Init


def own_signature(base, make):
    """A subclass of `base` whose constructor has its own signature: one
    optional positional argument, handed to the base as `make(arg)` gives
    it, and a keyword of its own."""

    class Own(base):
        def __init__(self, arg=None, *, note=""):
            self.note = note
            super().__init__(*make(arg))

    Own.__name__ = Own.__qualname__ = f"Own{base.__name__}"
    return Own


def checks_post_init(base):
    """A record subclass of `base` whose `__post_init__` checks."""

    @dataclass
    class Post(base):
        def __post_init__(self):
            if "refused" in vars(self).values():
                raise ValueError("refused")

    Post.__name__ = Post.__qualname__ = f"Post{base.__name__}"
    return Post


@dataclass
class Entry(Pellam):
    n: int = 0
    price: Money = field(default_factory=Money)
    album: Skelby = field(default_factory=Skelby)


class Shade(Carvell):
    LIGHT = "light"
    DARK = "dark"


class CheckedShade(Carvell):
    LIGHT = "light"
    DARK = "dark"

    @classmethod
    def from_defaults(cls, data, alias=None):
        if data == "refused":
            raise ValueError("refused")
        return super().from_defaults(data, alias)


class Bins(defaultdict):
    """A defaultdict subclass that keeps the constructor of defaultdict."""


class PassingBins(defaultdict):
    """A defaultdict subclass whose constructor passes its arguments on."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)


class Tally(defaultdict):
    """A defaultdict subclass whose constructor chooses the factory."""

    def __init__(self, data=()):
        super().__init__(int, data)


class Labels(dict):
    pass


@dataclass
class Cents(Pellam):
    """A checked price: refuses a negative amount."""

    cents: int = 0

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and isinstance(data.get("cents"), int) and data["cents"] < 0:
            raise ValueError("negative price")
        return super().from_defaults(data, alias)


def _price(stored):
    """A price as its record holds it now, from what older versions stored:
    a decimal text, "1.50"."""
    return {"cents": round(float(stored) * 100)} if isinstance(stored, str) else stored


@dataclass
class Lot(Pellam):
    """Stored its price as a decimal text once: its reader still takes it."""

    price: Cents = field(default_factory=Cents)

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and "price" in data:
            data = {**data, "price": _price(data["price"])}
        return super().from_defaults(data, alias)


class Lots(Haskett[Cents]):
    """Stored its prices as decimal texts once: its reader still takes them."""

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, list):
            data = [{"content": _price(row["content"])} for row in data]
        return super().from_defaults(data, alias)


class MaybeCents(Wendrel[Cents]):
    """Stored its price as a decimal text once: its reader still takes it."""

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and "content" in data:
            data = {**data, "content": _price(data["content"])}
        return super().from_defaults(data, alias)


class CentsOrCount(Morvell[Cents | int]):
    """Stored a price as a decimal text once: its reader still takes it."""

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and "cents" in data:
            data = {**data, "cents": _price(data["cents"])}
        return super().from_defaults(data, alias)


# What older versions stored for the cells of classes that upgrade it: read
# back every way as the cell's value.
OLD_FORMS = {
    ("record", "upgrades a checked content"): {"price": "1.50"},
    ("list", "upgrades a checked content"): [{"content": "1.50"}, {"content": "0.05"}],
    ("optional", "upgrades a checked content"): {"default": True, "content": "1.50"},
    ("union", "upgrades a checked content"): {"selection": "cents", "cents": "1.50"},
}


def _cells(album):
    """(kind, variant) -> (value, declared default factory of a sub-field
    holding it). `album` is a saved image collection."""
    from collections import OrderedDict

    price = Money(150)
    entry_args = dict(n=3, price=price, album=album)
    prices, maybe, pick = Haskett[Money], Wendrel[Money], Morvell[Money | int]
    cells = {
        ("record", "plain"): Entry(**entry_args),
        ("record", "from_defaults"): checks_from_defaults(Entry)(**entry_args),
        ("record", "__init__"): checks_init(Entry)(**entry_args),
        ("record", "own signature"): own_signature(Entry, lambda n: (n, price, album))(3),
        ("record", "__post_init__"): checks_post_init(Entry)(**entry_args),
        ("record", "upgrades a checked content"): Lot(Cents(150)),
        ("list", "plain"): prices([price, Money(5)]),
        ("list", "from_defaults"): checks_from_defaults(prices)([price]),
        ("list", "__init__"): checks_init(prices)([price]),
        ("list", "own signature"): own_signature(prices, lambda rows: (rows or (),))([price]),
        ("list", "upgrades a checked content"): Lots([Cents(150), Cents(5)]),
        ("optional", "plain"): maybe(price),
        ("optional", "from_defaults"): checks_from_defaults(maybe)(price),
        ("optional", "__init__"): checks_init(maybe)(price),
        ("optional", "own signature"): own_signature(maybe, lambda c: (c,))(price),
        ("optional", "__post_init__"): checks_post_init(maybe)(price),
        ("optional", "upgrades a checked content"): MaybeCents(Cents(150)),
        ("union", "plain"): pick(price),
        ("union", "from_defaults"): checks_from_defaults(pick)(price),
        ("union", "__init__"): checks_init(pick)(price),
        ("union", "own signature"): own_signature(pick, lambda c: (c,))(price),
        ("union", "__post_init__"): checks_post_init(pick)(7),
        ("union", "upgrades a checked content"): CentsOrCount(Cents(150)),
        ("untyped dictionary", "plain"): Norrish(a=1, b=[2]),
        ("untyped dictionary", "from_defaults"): checks_from_defaults(Norrish)(a=1),
        ("untyped dictionary", "__init__"): checks_init(Norrish)({"a": 1}),
        ("untyped dictionary", "own signature"): own_signature(Norrish, lambda d: (d or {},))({"a": 1}),
        ("enumeration", "plain"): Shade.DARK,
        ("enumeration", "from_defaults"): CheckedShade.DARK,
        ("image collection", "plain"): album,
        ("image collection", "from_defaults"): _album_as(checks_from_defaults(Skelby), album),
        ("record with its own stored form", "plain"): price,
        ("record with its own stored form", "from_defaults"): checks_from_defaults(Money)(150),
        ("record with its own stored form", "__post_init__"): checks_post_init(Money)(150),
    }
    dict_cells = {
        ("defaultdict", "plain"): (defaultdict(list, {"a": [1]}), lambda: defaultdict(list)),
        ("defaultdict", "subclass"): (Bins(list, {"a": [1]}), lambda: Bins(list)),
        ("defaultdict", "__init__"): (PassingBins(list, {"a": [1]}), lambda: PassingBins(list)),
        ("defaultdict", "own signature"): (Tally({"a": 2}), Tally),
        ("defaultdict", "sets aside a first argument"): (Lenient(list, {"a": [1]}), lambda: Lenient(list)),
        ("defaultdict", "counts its calls"): (Counted(list, {"a": [1]}), lambda: Counted(list)),
        # A factory made per instance is declared by the field only where its
        # default is the value itself: a stored form names no factory.
        ("defaultdict", "factory made per instance: lambda"): _declared_as_itself(PerLambda({"a": 1})),
        ("defaultdict", "factory made per instance: partial"): _declared_as_itself(PerPartial({"a": [1]})),
        ("defaultdict", "factory made per instance: bound method"): _declared_as_itself(PerMethod({"a": [1]})),
        ("defaultdict", "takes the items first"): (ItemsFirst({"a": [1]}, list), lambda: ItemsFirst(default=list)),
        ("defaultdict", "raises LookupError on the defaultdict shape"): (Touchy({"a": [1]}), Touchy),
        ("defaultdict", "factory by a keyword"): (Bag({"a": [1]}, factory=list), lambda: Bag(factory=list)),
        ("dictionary subclass", "plain"): (Labels(a=1), Labels),
        ("dictionary subclass", "own signature"): (OrderedDict(a=1), OrderedDict),
    }
    return cells, dict_cells


def _declared_as_itself(value):
    return value, lambda: value


def _album_as(cls, album):
    again = cls.from_defaults(album.build_defaults())
    assert again.all_expected_files_loaded()
    return again


def _json(payload):
    return json.loads(json.dumps(payload))


def _read_paths(cls):
    return {
        "defaults": lambda v: cls.from_defaults(v.build_defaults()),
        "defaults after JSON": lambda v: cls.from_defaults(_json(v.build_defaults())),
        "root defaults": lambda v: cls.load_root_defaults(v.build_root_defaults()),
        "stored form after JSON": lambda v: cls.parse_from_disk_representation(_json(v.serialize_to_disk_representation())),
    }


def _holder(cls, factory):
    @dataclass
    class Holds(Pellam):
        inner: cls = field(default_factory=factory)

    return Holds


def _same(again, value):
    """Equal and of the same class, with the same default factory, and with
    the image collection it is or holds loaded."""
    if type(again) is not type(value) or again != value:
        return False
    if isinstance(value, defaultdict):
        return again.default_factory is value.default_factory
    album = again if isinstance(again, Skelby) else getattr(again, "album", None)
    return album is None or album.all_expected_files_loaded()


def _failures(value, factory, old=None):
    """The reads of `value` (alone when it is configurable, and as a
    record's sub-field) that fail or give another value; with `old`, what
    an older version stored for it, that form is read back too."""
    failed = []
    reads = []
    if hasattr(type(value), "from_defaults"):
        reads += [(f"alone, {name}", read, value) for name, read in _read_paths(type(value)).items()]
    holder = _holder(type(value), factory)
    held = holder(value)
    reads += [(f"in a record, {name}", read, held) for name, read in _read_paths(holder).items()]
    if old is not None:
        reads += [
            ("alone, older stored form", lambda v: type(v).parse_from_disk_representation(_json(old)), value),
            ("in a record, older stored form", lambda v: holder.parse_from_disk_representation({"inner": _json(old)}), held),
        ]
    for where, read, subject in reads:
        try:
            again = read(subject)
        except Exception as e:  # a failure is a finding here, reported by the cell
            failed.append(f"{where}: {type(e).__name__}: {e}")
            continue
        if not (_same(again, subject) and (subject is value or _same(again.inner, value))):
            failed.append(f"{where}: read back as {again!r}")
    return failed


@pytest.fixture(scope="module")
def saved_album(tmp_path_factory):
    from conftest import make_picture

    directory = tmp_path_factory.mktemp("album")
    album = Skelby.from_numpy_arrays(str(directory), [("a.png", make_picture()), ("b.png", make_picture(seed=1))])
    album.save_to_hdd()
    return album


CELL_IDS = [
    ("record", "plain"), ("record", "from_defaults"), ("record", "__init__"), ("record", "own signature"),
    ("record", "__post_init__"), ("record", "upgrades a checked content"),
    ("list", "plain"), ("list", "from_defaults"), ("list", "__init__"), ("list", "own signature"),
    ("list", "upgrades a checked content"),
    ("optional", "plain"), ("optional", "from_defaults"), ("optional", "__init__"), ("optional", "own signature"),
    ("optional", "__post_init__"), ("optional", "upgrades a checked content"),
    ("union", "plain"), ("union", "from_defaults"), ("union", "__init__"), ("union", "own signature"),
    ("union", "__post_init__"), ("union", "upgrades a checked content"),
    ("untyped dictionary", "plain"), ("untyped dictionary", "from_defaults"), ("untyped dictionary", "__init__"),
    ("untyped dictionary", "own signature"),
    ("enumeration", "plain"), ("enumeration", "from_defaults"),
    ("image collection", "plain"), ("image collection", "from_defaults"),
    ("record with its own stored form", "plain"), ("record with its own stored form", "from_defaults"),
    ("record with its own stored form", "__post_init__"),
    ("defaultdict", "plain"), ("defaultdict", "subclass"), ("defaultdict", "__init__"), ("defaultdict", "own signature"),
    ("defaultdict", "sets aside a first argument"), ("defaultdict", "counts its calls"),
    ("defaultdict", "factory made per instance: lambda"), ("defaultdict", "factory made per instance: partial"),
    ("defaultdict", "factory made per instance: bound method"), ("defaultdict", "takes the items first"),
    ("defaultdict", "raises LookupError on the defaultdict shape"), ("defaultdict", "factory by a keyword"),
    ("dictionary subclass", "plain"), ("dictionary subclass", "own signature"),
]


@dataclass
class Shoot(Pellam):
    """A checked record holding an image collection."""

    title: str = ""
    album: Skelby = field(default_factory=Skelby)

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and data.get("title") == "refused":
            raise ValueError("refused title")
        return super().from_defaults(data, alias)


class FewAlbums(Haskett[Skelby]):
    """A checked list of image collections."""

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, list) and len(data) > 2:
            raise ValueError("too many albums")
        return super().from_defaults(data, alias)


def test_a_checked_class_reads_its_image_collections_back_loaded(saved_album):
    for value, album_of in ((Shoot("day", saved_album), lambda v: v.album), (FewAlbums([saved_album]), lambda v: v[0])):
        disk = _json(value.serialize_to_disk_representation())
        again = type(value).parse_from_disk_representation(disk)
        assert album_of(again).all_expected_files_loaded() and again == value
    with pytest.raises(ValueError, match="refused title"):
        Shoot.parse_from_disk_representation(_json(Shoot("refused", saved_album).serialize_to_disk_representation()))
    with pytest.raises(ValueError, match="too many albums"):
        FewAlbums.parse_from_disk_representation(_json(FewAlbums([saved_album] * 3).serialize_to_disk_representation()))


@pytest.mark.parametrize("kind, variant", CELL_IDS, ids=[f"{k}-{v}" for k, v in CELL_IDS])
def test_every_kind_of_class_reads_back_every_way(saved_album, kind, variant):
    cells, dict_cells = _cells(saved_album)
    if (kind, variant) in cells:
        value = cells[kind, variant]
        factory = lambda: value  # noqa: E731 - the holder's declared default
    else:
        value, factory = dict_cells[kind, variant]
    assert _failures(value, factory, OLD_FORMS.get((kind, variant))) == []


def test_a_defaultdict_keeping_the_signature_of_defaultdict_is_built_once_per_read():
    holder = _holder(Counted, lambda: Counted(list))
    held = holder(Counted(list, {"a": [1]}))
    for where, read in _read_paths(holder).items():
        Counted.with_items = 0
        assert _same(read(held), held), where
        assert Counted.with_items == 1, where


# ---------------------------------------------------------------------------
# A class whose own reader upgrades what older versions stored


@dataclass
class Fee(Pellam):
    """Stored its cents as a decimal text once: its reader still takes it."""

    cents: int = 0

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and isinstance(data.get("cents"), str):
            data = {**data, "cents": round(float(data["cents"]) * 100)}
        return super().from_defaults(data, alias)


class Pick(Morvell[int | str]):
    """Stored {"value": v} once: its reader still takes it."""

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and "value" in data:
            key = type(data["value"]).__name__
            data = {"selection": key, key: data["value"]}
        return super().from_defaults(data, alias)


@dataclass
class Invoice(Pellam):
    fee: Fee = field(default_factory=Fee)
    pick: Pick = field(default_factory=lambda: Pick(0))


@dataclass
class Shelf(Pellam):
    """A checked record holding a checked price; upgrades nothing itself."""

    price: Cents = field(default_factory=Cents)

    @classmethod
    def from_defaults(cls, data, alias=None):
        if not isinstance(data, dict):
            raise ValueError("a shelf is stored as a dict")
        return super().from_defaults(data, alias)


@dataclass
class Store(Pellam):
    """Stored its shelf's price as a decimal text once: its reader still takes it."""

    shelf: Shelf = field(default_factory=Shelf)

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and isinstance(data.get("shelf"), dict) and "price" in data["shelf"]:
            data = {**data, "shelf": {**data["shelf"], "price": _price(data["shelf"]["price"])}}
        return super().from_defaults(data, alias)


def _as_it_is(read):
    return read()


def _while_the_host_handles_a_recursion_error(read):
    def down():
        down()

    try:
        down()
    except RecursionError:
        return read()


@pytest.mark.parametrize("situation", [_as_it_is, _while_the_host_handles_a_recursion_error],
                         ids=lambda f: f.__name__.strip("_").replace("_", " "))
@pytest.mark.parametrize(
    "cls, stored, expected",
    [
        (Fee, {"cents": "1.50"}, Fee(150)),
        (Pick, {"value": "x"}, Pick("x")),
        (Haskett[Fee], [{"content": {"cents": "0.25"}}], Haskett[Fee]([Fee(25)])),
        (Invoice, {"fee": {"cents": "2.00"}, "pick": {"value": 3}}, Invoice(Fee(200), Pick(3))),
        (Lot, {"price": "1.50"}, Lot(Cents(150))),
        (Lots, [{"content": "1.50"}], Lots([Cents(150)])),
        (MaybeCents, {"default": True, "content": "1.50"}, MaybeCents(Cents(150))),
        (Store, {"shelf": {"price": "1.50"}}, Store(Shelf(Cents(150)))),
    ],
    ids=["record", "union", "in a list", "in a record", "record of a checked class", "list of a checked class",
         "optional checked class", "record of a checked record of a checked class"],
)
def test_a_class_that_upgrades_an_older_stored_form_still_reads_it(cls, stored, expected, situation):
    again = situation(lambda: cls.parse_from_disk_representation(stored))
    assert type(again) is cls and again == expected


NOT_A_PRICE = ValueError("not a price")


@dataclass
class StrictCents(Pellam):
    """A checked price that refuses any shape but its own with one error
    object, raised again at each refusal."""

    cents: int = 0

    @classmethod
    def from_defaults(cls, data, alias=None):
        if not isinstance(data, dict):
            raise NOT_A_PRICE
        return super().from_defaults(data, alias)


@dataclass
class StrictLot(Pellam):
    price: StrictCents = field(default_factory=StrictCents)

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and isinstance(data.get("price"), list):
            raise NOT_A_PRICE
        if isinstance(data, dict) and "price" in data:
            data = {**data, "price": _price(data["price"])}
        return super().from_defaults(data, alias)


class StrictLots(Haskett[StrictCents]):
    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, list):
            data = [{"content": _price(row["content"])} for row in data]
        return super().from_defaults(data, alias)


@pytest.mark.parametrize(
    "cls, refused, stored, expected",
    [
        (StrictLot, {"price": ["x"]}, {"price": "1.50"}, StrictLot(StrictCents(150))),
        (StrictLots, [{"content": ["x"]}], [{"content": "1.50"}], StrictLots([StrictCents(150)])),
    ],
    ids=["record", "list"],
)
def test_an_error_object_raised_again_carries_nothing_of_the_read_that_raised_it_before(
        cls, refused, stored, expected):
    # The first read hands the whole form as stored and is refused with the
    # shared error; what that read noted on it must not stop the next one.
    with pytest.raises(Exception):
        cls.parse_from_disk_representation(refused)
    again = cls.parse_from_disk_representation(stored)
    assert type(again) is cls and again == expected


def test_a_context_copied_during_a_read_reads_later_as_a_read_of_its_own():
    import contextvars

    copied = []

    class CopyingLots(StrictLots):
        @classmethod
        def from_defaults(cls, data, alias=None):
            copied.append(contextvars.copy_context())
            return super().from_defaults(data, alias)

    def two_reads():
        with pytest.raises(ValueError, match="not a price"):
            CopyingLots.parse_from_disk_representation([{"content": ["x"]}])
        return CopyingLots.parse_from_disk_representation([{"content": "1.50"}])

    CopyingLots.parse_from_disk_representation([{"content": "1.50"}])
    assert copied[0].run(two_reads) == CopyingLots([StrictCents(150)])


def test_the_refusal_of_a_stored_form_pickles_and_copies_as_the_error_it_is():
    import copy
    import pickle

    def local_classes():
        @dataclass
        class Local(Pellam):
            """A checked record of a checked class, neither found by name."""

            price: Cents = field(default_factory=Cents)

            @classmethod
            def from_defaults(cls, data, alias=None):
                return super().from_defaults(data, alias)

        return Local

    Local = local_classes()
    with pytest.raises(Exception) as caught:
        Local.parse_from_disk_representation({"price": "1.50"})
    for again in (pickle.loads(pickle.dumps(caught.value)), copy.deepcopy(caught.value)):
        assert type(again) is type(caught.value) and str(again) == str(caught.value)


# Another greenlet of the thread is suspended inside a checked read while
# this one reads older stored forms, and handles the refusal of an earlier
# read as it does.
GREENLET_SCRIPT = """
from dataclasses import dataclass, field
import greenlet
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.data.wendrel import Wendrel

hub = greenlet.getcurrent()

class Pausing(Wendrel[int]):
    @classmethod
    def from_defaults(cls, data, alias=None):
        hub.switch()  # waits for I/O inside its read
        return super().from_defaults(data, alias)

@dataclass
class Count(Pellam):
    n: int = 0
    @classmethod
    def from_defaults(cls, data, alias=None):
        if data.get("n", 0) < 0:
            raise ValueError("negative count")
        return super().from_defaults(data, alias)

def upgraded(data, key):
    if isinstance(data, dict) and isinstance(data.get(key), str):
        return {**data, key: {"n": int(data[key])} if key == "count" else int(data[key])}
    return data

@dataclass
class Fee(Pellam):
    n: int = 0
    @classmethod
    def from_defaults(cls, data, alias=None):
        return super().from_defaults(upgraded(data, "n"), alias)

@dataclass
class Tally(Pellam):
    count: Count = field(default_factory=Count)
    @classmethod
    def from_defaults(cls, data, alias=None):
        return super().from_defaults(upgraded(data, "count"), alias)

paused = greenlet.greenlet(lambda: Pausing.parse_from_disk_representation({"default": True, "content": 1}))
paused.switch()
try:
    Count.parse_from_disk_representation({"n": -1})
except ValueError:
    print(Fee.parse_from_disk_representation({"n": "3"}))
    print(Tally.parse_from_disk_representation({"count": "4"}))
print(paused.switch())
"""


def test_a_read_beside_a_greenlet_suspended_in_a_checked_read():
    proc = run_greenlets(GREENLET_SCRIPT)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.split("\n")[:3] == ["Fee(n=3)", "Tally(count=Count(n=4))", "Pausing(content=1)"]


@dataclass
class Branch(Pellam):
    """A checked record that nests itself; counts the payloads it judges."""

    label: str = ""
    kids: "Haskett[Branch]" = field(default_factory=lambda: Haskett[Branch]())
    judged = 0

    @classmethod
    def from_defaults(cls, data, alias=None):
        Branch.judged += 1
        if isinstance(data, dict) and data.get("label") == "refused":
            raise ValueError("refused label")
        return super().from_defaults(data, alias)


def test_a_refusal_deep_in_a_stored_form_is_judged_once_per_level():
    depth = 60
    stored = {"label": "refused"}
    for _ in range(depth):
        stored = {"kids": [{"content": stored}]}
    Branch.judged = 0
    assert _refused(lambda: Branch.parse_from_disk_representation(stored), "refused label")
    # Handing each level's stored form on as it was would judge the levels
    # below it again: the square of the depth.
    assert Branch.judged <= 2 * (depth + 1)


@dataclass
class Bill(Pellam):
    """Stored its price as a decimal text once: its reader still takes it.
    Beside the price it holds an image collection and a deposit whose
    stored form is a text of its own."""

    price: Cents = field(default_factory=Cents)
    album: Skelby = field(default_factory=Skelby)
    deposit: Money = field(default_factory=Money)

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and "price" in data:
            data = {**data, "price": _price(data["price"])}
        return super().from_defaults(data, alias)


@dataclass
class Priced(Pellam):
    price: Cents = field(default_factory=Cents)
    album: Skelby = field(default_factory=Skelby)


class PricedRows(Haskett[Priced]):
    """Stored its rows' prices as decimal texts once: its reader still takes them."""

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, list):
            data = [{"content": {**row["content"], "price": _price(row["content"].get("price"))}} for row in data]
        return super().from_defaults(data, alias)


def test_an_upgrading_read_of_an_older_stored_form_keeps_what_its_other_parts_stored(saved_album):
    # Only the part that its own reader refuses reaches the upgrading reader
    # as it was stored: the images beside it load from their directory, and
    # a text stored by its own writer is read by its own reader.
    bill = Bill(Cents(150), saved_album, Money(2000))
    stored = _json(bill.serialize_to_disk_representation())
    assert stored["deposit"] == "20.00"
    again = Bill.parse_from_disk_representation({**stored, "price": "1.50"})
    assert again == bill and again.album.all_expected_files_loaded()

    rows = PricedRows([Priced(Cents(5), saved_album), Priced(Cents(150))])
    stored = _json(rows.serialize_to_disk_representation())
    stored[1]["content"]["price"] = "1.50"
    again = PricedRows.parse_from_disk_representation(stored)
    assert type(again) is PricedRows and again == rows and again[0].album.all_expected_files_loaded()


@dataclass
class Folder(Pellam):
    """Names its nodes "name" since version 2; older files named them
    "title", and only the root carried the version, which its reader
    upgrades the whole tree by."""

    name: str = ""
    kids: "Haskett[Folder]" = field(default_factory=lambda: Haskett[Folder]())
    version: int = 2

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and data.get("version") == 1:
            data = _renamed(data)
        return super().from_defaults(data, alias)


def _renamed(node):
    node = {("name" if key == "title" else key): value for key, value in node.items()}
    node["kids"] = [{"content": _renamed(row["content"])} for row in node.get("kids", [])]
    return {**node, "version": 2}


def test_a_root_that_upgrades_its_nested_parts_reads_an_older_tree_whose_root_part_is_new():
    stored = {"name": "root", "version": 1,
              "kids": [{"content": {"name": "a", "kids": [{"content": {"title": "g"}}]}}]}
    expected = Folder("root", Haskett[Folder]([Folder("a", Haskett[Folder]([Folder("g")]))]))
    assert Folder.from_defaults(stored) == expected
    assert Folder.parse_from_disk_representation(stored) == expected


def _checked_level(below, judged):
    @dataclass
    class Level(Pellam):
        inner: below = field(default_factory=below)

        @classmethod
        def from_defaults(cls, data, alias=None):
            judged.append(cls)
            return super().from_defaults(data, alias)

    return Level


def test_a_refusal_deep_in_a_chain_of_checked_classes_judges_each_level_once():
    judged = []
    cls, stored = Cents, {"cents": -1}
    for _ in range(60):
        cls, stored = _checked_level(cls, judged), {"inner": stored}
    assert _refused(lambda: cls.parse_from_disk_representation(stored), "negative price")
    assert len(judged) == len(set(judged)) == 60


def test_reads_of_older_stored_forms_in_tasks_on_many_threads_each_judge_their_own():
    # Each task's read keeps its own notes: none takes another's refusal,
    # and none is judged again for another's.
    import asyncio
    from concurrent.futures import ThreadPoolExecutor

    stored = {"name": "root", "version": 1,
              "kids": [{"content": {"name": "a", "kids": [{"content": {"title": "g"}}]}}]}
    expected = Folder("root", Haskett[Folder]([Folder("a", Haskett[Folder]([Folder("g")]))]))
    judged = []
    chain, refused = Cents, {"cents": -1}
    for _ in range(10):
        chain, refused = _checked_level(chain, judged), {"inner": refused}

    async def read():
        assert Folder.parse_from_disk_representation(stored) == expected
        assert _refused(lambda: chain.parse_from_disk_representation(refused), "negative price")
        await asyncio.sleep(0)
        assert Folder.parse_from_disk_representation(stored) == expected

    async def tasks():
        await asyncio.gather(*(read() for _ in range(5)))

    with ThreadPoolExecutor(8) as pool:
        for done in [pool.submit(asyncio.run, tasks()) for _ in range(8)]:
            done.result(timeout=120)
    assert len(judged) == 8 * 5 * 10


@dataclass
class Estimate(Pellam):
    """Stored an unknown price as -1 once: its reader clears it in place."""

    price: Cents = field(default_factory=Cents)

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and isinstance(data.get("price"), dict) and data["price"].get("cents") == -1:
            data["price"]["cents"] = 0
        return super().from_defaults(data, alias)


@dataclass
class Shelf(Pellam):
    """As Folder, but its reader renames the older nodes in place."""

    name: str = ""
    kids: "Haskett[Shelf]" = field(default_factory=lambda: Haskett[Shelf]())
    version: int = 2

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and data.get("version") == 1:
            _renamed_in_place(data)
        return super().from_defaults(data, alias)


def _renamed_in_place(node):
    if "title" in node:
        node["name"] = node.pop("title")
    for row in node.get("kids", []):
        _renamed_in_place(row["content"])
    node["version"] = 2


@dataclass
class Trimmed(Pellam):
    """Stored more rows than it keeps once: its reader drops the rest in
    place, or, for rows it does not know, replaces them in place."""

    rows: FewRows = field(default_factory=FewRows)

    @classmethod
    def from_defaults(cls, data, alias=None):
        rows = data.get("rows") if isinstance(data, dict) else None
        if isinstance(rows, list):
            for n, row in enumerate(rows):
                if row == {"content": "unknown"}:
                    rows[n] = {"content": 0}
            del rows[2:]
        return super().from_defaults(data, alias)


@dataclass
class Graded(Pellam):
    """A checked record: refuses a negative grade among its extras."""

    extras: dict = field(default_factory=dict)

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and data.get("extras", {}).get("grade", 0) < 0:
            raise ValueError("negative grade")
        return super().from_defaults(data, alias)


@dataclass
class Appraisal(Pellam):
    """Stored an unknown grade as -1 once: its reader clears it in place,
    deep inside the part its own reader refused."""

    item: Graded = field(default_factory=Graded)

    @classmethod
    def from_defaults(cls, data, alias=None):
        extras = data.get("item", {}).get("extras", {}) if isinstance(data, dict) else {}
        if extras.get("grade") == -1:
            extras["grade"] = 0
        return super().from_defaults(data, alias)


@dataclass
class Scored(Pellam):
    """A checked record: refuses a negative score among its pairs."""

    extras: dict = field(default_factory=dict)

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and any(score < 0 for _, score in data.get("extras", {}).get("pairs", ())):
            raise ValueError("negative score")
        return super().from_defaults(data, alias)


@dataclass
class Review(Pellam):
    """Stored unknown scores as -1 once: its reader writes the pairs again
    in place, as new pairs (which the freed ones' memory may hold)."""

    item: Scored = field(default_factory=Scored)

    @classmethod
    def from_defaults(cls, data, alias=None):
        pairs = data.get("item", {}).get("extras", {}).get("pairs") if isinstance(data, dict) else None
        if isinstance(pairs, list):
            kept = [[name, max(score, 0)] for name, score in pairs]
            pairs.clear()
            pairs.extend(tuple(pair) for pair in kept)
        return super().from_defaults(data, alias)


@pytest.mark.parametrize("cls, stored, expected", [
    (Estimate, lambda: {"price": {"cents": -1}}, Estimate(Cents(0))),
    (Shelf, lambda: {"name": "root", "version": 1, "kids": [{"content": {"name": "a", "kids": [{"content": {"title": "g"}}]}}]},
     Shelf("root", Haskett[Shelf]([Shelf("a", Haskett[Shelf]([Shelf("g")]))]))),
    (Trimmed, lambda: {"rows": [{"content": 1}, {"content": 2}, {"content": 3}]}, Trimmed(FewRows([1, 2]))),
    (Trimmed, lambda: {"rows": [{"content": "unknown"}, {"content": 2}]}, Trimmed(FewRows([0, 2]))),
    (Appraisal, lambda: {"item": {"extras": {"grade": -1, "by": "x"}}}, Appraisal(Graded({"grade": 0, "by": "x"}))),
    (Review, lambda: {"item": {"extras": {"pairs": [tuple(["a", -1]), tuple(["b", 2])]}}},
     Review(Scored({"pairs": [("a", 0), ("b", 2)]}))),
], ids=["field", "nested rows", "rows dropped", "row replaced", "a dictionary inside the part", "pairs written again"])
def test_a_part_that_an_upgrading_reader_changed_in_place_is_judged_as_it_now_is(cls, stored, expected):
    # The refused part is the same object after the upgrade, but no longer
    # what was refused.
    assert cls.from_defaults(stored()) == expected
    assert cls.parse_from_disk_representation(stored()) == expected


COPIED_CONTEXT_SCRIPT = """
import contextvars, threading
from dataclasses import dataclass, field
from halvorn.vantry.data.pellam import Pellam

@dataclass
class Cents(Pellam):
    cents: int = 0

    @classmethod
    def from_defaults(cls, data, alias=None):
        if data.get("cents", 0) < 0:
            raise ValueError("negative price")
        return super().from_defaults(data, alias)

outer_ended, inner_waiting = threading.Event(), threading.Event()

@dataclass
class Waiting(Pellam):
    price: Cents = field(default_factory=Cents)

    @classmethod
    def from_defaults(cls, data, alias=None):
        inner_waiting.set()
        outer_ended.wait(120)
        return super().from_defaults(data, alias)

@dataclass
class Starter(Pellam):
    price: Cents = field(default_factory=Cents)

    @classmethod
    def from_defaults(cls, data, alias=None):
        def inner():
            try:
                Waiting.parse_from_disk_representation({"price": {"cents": -1}})
            except Exception as e:
                print("inner refused")
        Starter.thread = threading.Thread(target=contextvars.copy_context().run, args=(inner,))
        Starter.thread.start()
        inner_waiting.wait(120)
        return super().from_defaults(data, alias)

try:
    Starter.parse_from_disk_representation({"price": {"cents": -1}})
except Exception:
    print("outer refused")
outer_ended.set()
Starter.thread.join()
"""


def test_a_read_in_a_copied_context_outlives_the_read_that_it_began_in():
    # A host's reader starts a read in a copy of its context on a thread of
    # its own; the outer read ends first, and the inner one goes on.
    from harness import run

    proc = run(COPIED_CONTEXT_SCRIPT)
    assert (proc.returncode, proc.stderr[-600:], proc.stdout.split()) == (0, "", ["outer", "refused", "inner", "refused"])


@dataclass
class Order(Pellam):
    """Stored its item's price as a decimal text once: its reader upgrades
    the item, whose own reader refuses that price."""

    item: Priced = field(default_factory=Priced)

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and isinstance(data.get("item"), dict):
            data = {**data, "item": {**data["item"], "price": _price(data["item"].get("price"))}}
        return super().from_defaults(data, alias)


def test_images_inside_a_part_handed_on_as_stored_load_from_their_directory(saved_album):
    # The refused part reaches the upgrading reader as it was stored, its
    # images named but not held: they are read from their directory, as the
    # collection's own reader would.
    order = Order(Priced(Cents(150), saved_album))
    stored = _json(order.serialize_to_disk_representation())
    stored["item"]["price"] = "1.50"
    again = Order.parse_from_disk_representation(stored)
    assert again == order and again.item.album.all_expected_files_loaded()

    rows = PricedRows([Priced(Cents(5)), Priced(Cents(150), saved_album)])
    stored = _json(rows.serialize_to_disk_representation())
    stored[1]["content"]["price"] = "1.50"
    again = PricedRows.parse_from_disk_representation(stored)
    assert again == rows and again[1].album.all_expected_files_loaded()


class Watched(Skelby):
    """An image collection that counts the reads of its directory."""

    loads = 0

    def load_from_hdd(self):
        Watched.loads += 1
        super().load_from_hdd()


@dataclass
class Exhibit(Pellam):
    """Keeps a collection for all its values, unloaded on purpose."""

    price: Cents = field(default_factory=Cents)
    album: Skelby = field(default_factory=Skelby)
    catalog: ClassVar[Skelby] = None


@dataclass
class Sale(Pellam):
    """Stored its exhibit's price as a decimal text once: its reader
    upgrades the exhibit, whose own reader refuses that price."""

    exhibit: Exhibit = field(default_factory=Exhibit)

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and isinstance(data.get("exhibit"), dict):
            data = {**data, "exhibit": {**data["exhibit"], "price": _price(data["exhibit"].get("price"))}}
        return super().from_defaults(data, alias)


def test_an_upgrading_read_loads_only_the_images_of_the_value_it_reads(saved_album):
    # The class's collection is shared by every value of the class: a read
    # of one stored form neither loads it nor reads its directory.
    Exhibit.catalog = Watched(saved_album.directory_path, [{"name": "a.png"}])
    stored = _json(Sale(Exhibit(Cents(150), saved_album)).serialize_to_disk_representation())
    stored["exhibit"]["price"] = "1.50"
    Watched.loads = 0
    for _ in range(3):
        again = Sale.parse_from_disk_representation(stored)
        assert again.exhibit.album.all_expected_files_loaded() and again.exhibit.price == Cents(150)
    assert Watched.loads == 0 and not Exhibit.catalog.all_expected_files_loaded()


@dataclass
class Tallies(Pellam):
    required: Counts
    unset: Counts = None


def test_a_defaultdict_class_read_from_json_keeps_its_own_factory_where_nothing_names_one():
    # A stored form read back from JSON names no factory, and neither does
    # a required field or one whose default is None: the class's own
    # constructor gives it.
    value = Tallies(Counts(int, {"a": 1}), Counts(int, {"b": 2}))
    for read in (Tallies.parse_from_disk_representation, Tallies.from_defaults):
        again = read(_json(value.serialize_to_disk_representation()))
        for counts in (again.required, again.unset):
            assert type(counts) is Counts and counts.default_factory is int
            counts["new"] += 1
        assert again == Tallies(Counts(int, {"a": 1, "new": 1}), Counts(int, {"b": 2, "new": 1}))


@dataclass
class Tariff(Pellam):
    """A checked price, which counts its judgements."""

    cents: int = 0
    judged: ClassVar[int] = 0

    @classmethod
    def from_defaults(cls, data, alias=None):
        Tariff.judged += 1
        return super().from_defaults(data, alias)


@dataclass
class Tariffed(Pellam):
    label: str = ""
    price: Tariff = field(default_factory=Tariff)


class TariffRows(Haskett[Tariffed]):
    """Stored its rows' prices as decimal texts once: its reader still takes them."""

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, list):
            data = [{"content": {**row["content"], "price": _tariff(row["content"].get("price"))}} for row in data]
        return super().from_defaults(data, alias)


def _tariff(stored):
    return {"cents": round(float(stored) * 100)} if isinstance(stored, str) else stored


def test_an_upgrading_read_of_a_form_that_can_hold_no_images_hands_it_on_whole_as_stored():
    # Nothing the rows declare is stored otherwise than as its payload: the
    # whole stored form goes to the upgrading reader as stored, and each
    # row is judged once, by the read that reader makes, none before it.
    stored = [{"content": {"label": f"r{i}", "price": f"{i}.50" if i % 2 else {"cents": i}}} for i in range(50)]
    Tariff.judged = 0
    again = TariffRows.parse_from_disk_representation(stored)
    assert again == TariffRows([Tariffed(f"r{i}", Tariff(i * 100 + 50 if i % 2 else i)) for i in range(50)])
    assert Tariff.judged == 50


DEEP_READ_SCRIPT = """
import json, resource, sys, time
from dataclasses import dataclass, field
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.pellam import Pellam

@dataclass
class Folder(Pellam):
    name: str = ""
    extras: dict = field(default_factory=dict)
    kids: "Haskett[Folder]" = field(default_factory=lambda: Haskett[Folder]())
    version: int = 2

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and data.get("version") == 1:
            data = _renamed(data)
        return super().from_defaults(data, alias)

def _renamed(node):
    node = {("name" if key == "title" else key): value for key, value in node.items()}
    node["kids"] = [{"content": _renamed(row["content"])} for row in node.get("kids", [])]
    return {**node, "version": 2}

mode, depth, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# An older file names its nodes by "title", and its root carries the
# version its reader upgrades the tree by; one bad leaf names a number.
key, leaf, root = {"upgraded": ("title", "leaf", {"version": 1}), "refused": ("title", "leaf", {}),
                   "bad leaf": ("name", 5, {})}[mode]

def stored_form(levels):
    # Each level's share of the size: small numbers under short names.
    extras = lambda: {f"k{i}": i for i in range(size // levels // 12)}
    node = {key: leaf, "extras": extras()}
    for i in range(levels - 1):
        node = {key: f"n{i}", "extras": extras(), "kids": [{"content": node}]}
    return json.loads(json.dumps({**node, **root}))

def read(stored):
    try:
        return Folder.parse_from_disk_representation(stored)
    except Exception as e:
        return e

def measure(stored):
    with open("/proc/self/clear_refs", "w") as peak:
        peak.write("5")
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.process_time()
    outcome = read(stored)
    cpu = time.process_time() - start
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    return {"mb": grown / 1024, "cpu": cpu, "read": not isinstance(outcome, BaseException)}

read(stored_form(3))  # what a first read loads once
flat, deep = stored_form(1), stored_form(depth)
print(json.dumps({"flat": measure(flat), "deep": measure(deep)}))
"""


@pytest.mark.parametrize("mode, depth, megabytes, reads", [
    ("upgraded", 100, 2, True),
    ("refused", 250, 4, False),
    ("bad leaf", 150, 1, False),
], ids=["an older file that its root upgrades", "a refused upload", "one bad leaf"])
def test_a_deep_stored_form_costs_about_what_a_flat_one_of_its_size_costs(mode, depth, megabytes, reads):
    # Measured in a child: peak memory over the read and process CPU time,
    # against the same read of a one-level stored form of the same size.
    # A read that copied or printed each level's part whole costs the depth
    # times the size.
    proc = run(DEEP_READ_SCRIPT, argv=(mode, str(depth), str(megabytes * 1_000_000)))
    assert proc.returncode == 0, proc.stderr[-2000:]
    flat, deep = json.loads(proc.stdout)["flat"], json.loads(proc.stdout)["deep"]
    assert flat["read"] == deep["read"] == reads
    assert deep["mb"] <= flat["mb"] + 3 * megabytes + 16, (flat, deep)
    assert deep["cpu"] <= 20 * flat["cpu"] + 0.5, (flat, deep)


DECODED_SHAPES_SCRIPT = """
import gc, json, resource, sys, time
from collections import OrderedDict
from decimal import Decimal
from dataclasses import dataclass, field
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.pellam import Pellam

@dataclass
class Folder(Pellam):
    name: str = ""
    extras: dict = field(default_factory=dict)
    kids: "Haskett[Folder]" = field(default_factory=lambda: Haskett[Folder]())
    version: int = 2

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and data.get("version") == 1:
            data = _renamed(data)
        return super().from_defaults(data, alias)

def _renamed(node):
    node = {("name" if key == "title" else key): value for key, value in node.items()}
    node["kids"] = [{"content": _renamed(row["content"])} for row in node.get("kids", [])]
    return {**node, "version": 2}

class Loaded(dict):
    '''The mapping class of a host's own decoder.'''

shape, mode, depth, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
decoder = {"ordered dicts": {"object_pairs_hook": OrderedDict}, "decimals": {"parse_float": Decimal},
           "host mappings": {"object_pairs_hook": Loaded}, "a long list": {}, "plain": {}}[shape]
# An older file names its nodes by "title", and its root carries the
# version its reader upgrades the tree by; a refused one names its leaf's
# version by a text, which is read last.
key, last = {"upgraded": ("title", {}), "refused": ("name", {"version": "one"}), "valid": ("name", {})}[mode]

def stored_form(levels):
    if shape == "a long list":
        node = {key: "leaf", "extras": {"samples": [i + 0.5 for i in range(size // 10)]}, **last}
        for i in range(levels - 1):
            node = {key: f"n{i}", "kids": [{"content": node}]}
    else:
        extras = lambda: {f"k{i}": i + 0.5 for i in range(size // levels // 12)}
        node = {key: "leaf", "extras": extras(), **last}
        for i in range(levels - 1):
            node = {key: f"n{i}", "extras": extras(), "kids": [{"content": node}]}
    if mode == "upgraded":
        node["version"] = 1
    return json.loads(json.dumps(node), **decoder)

def read(stored):
    try:
        return Folder.parse_from_disk_representation(stored)
    except Exception as e:
        return e

def measure(stored):
    # The form as a host holds a file it read a while ago: a collection of
    # the youngest objects, which the read's own may set off, walks none of it.
    gc.collect()
    with open("/proc/self/clear_refs", "w") as peak:
        peak.write("5")
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.process_time()
    outcome = read(stored)
    cpu = time.process_time() - start
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    return {"mb": grown / 1024, "cpu": cpu, "read": not isinstance(outcome, BaseException)}

read(stored_form(3))  # what a first read loads once
flat, deep = stored_form(1), stored_form(depth)
print(json.dumps({"flat": measure(flat), "deep": measure(deep)}))
"""


# What a read may spend on each level beside what it holds: the record of
# that level and its refusal, judged and written once.
_PER_LEVEL = 0.008 if SANITIZED else 0.003


@pytest.mark.parametrize("depth", [60, 150])
@pytest.mark.parametrize("shape, mode, kilobytes", [
    ("ordered dicts", "refused", 40),
    ("decimals", "refused", 40),
    ("host mappings", "refused", 40),
    ("a long list", "upgraded", 4000),
    ("a long list", "refused", 4000),
])
def test_a_deep_stored_form_of_the_decoders_classes_costs_about_what_a_flat_one_costs(shape, mode, kilobytes, depth):
    # Measured in a child, as above: a decoder's own mapping class, its
    # numbers, or a long list under every level, each judged or stamped at
    # each level that holds it, cost the depth times what the part holds.
    proc = run(DECODED_SHAPES_SCRIPT, argv=(shape, mode, str(depth), str(kilobytes * 1000)), timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    flat, deep = json.loads(proc.stdout)["flat"], json.loads(proc.stdout)["deep"]
    assert flat["read"] == deep["read"] == (mode == "upgraded")
    assert deep["mb"] <= 2 * flat["mb"] + 2 * kilobytes / 1000 + 16, (flat, deep)
    assert deep["cpu"] <= 4 * flat["cpu"] + depth * _PER_LEVEL, (flat, deep)


# What one level of a checked class's read costs beside what it holds: its
# record, its list of one kid and the class's own reader, each read once,
# and the text of its refusal, written once.
_ONE_LEVEL = 0.004 if SANITIZED else 0.001


@pytest.mark.parametrize("depth", [60, 150])
@pytest.mark.parametrize("shape, mode, kilobytes", [
    ("plain", "valid", 4000),
    ("a long list", "upgraded", 16000),
    ("a long list", "refused", 16000),
])
def test_a_deep_stored_form_under_checked_readers_reads_each_part_a_bounded_number_of_times(
        shape, mode, kilobytes, depth):
    # Measured in a child, as above, with the least that a level may cost
    # beside what it holds: a checked reader at every level that read the
    # form below it again, or looked again at a long list below it to tell
    # whether a reader further out changed it, costs the depth times what
    # the form holds.
    proc = run(DECODED_SHAPES_SCRIPT, argv=(shape, mode, str(depth), str(kilobytes * 1000)), timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    flat, deep = json.loads(proc.stdout)["flat"], json.loads(proc.stdout)["deep"]
    assert flat["read"] == deep["read"] == (mode != "refused")
    assert deep["mb"] <= 2 * flat["mb"] + 16, (flat, deep)
    assert deep["cpu"] <= 2 * flat["cpu"] + depth * _ONE_LEVEL, (flat, deep)
