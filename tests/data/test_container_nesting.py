"""Containers and choices nested in a composite and in each other: field,
defaults payload and disk representation, each read back to an equal value."""

from dataclasses import dataclass, field

import pytest

from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.morvell import Morvell
from halvorn.vantry.data.norrish import Norrish
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.data.wendrel import Wendrel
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


def test_a_record_reads_its_sub_fields_disk_forms_with_its_defaults_reader():
    # The record's disk reader is its defaults reader, which reads every
    # sub-field's payload as a defaults payload.
    @dataclass
    class Holder(Pellam):
        spot: Spot = field(default_factory=Spot)

    disk = Holder(Spot(1, 2)).serialize_to_disk_representation()
    assert disk == {"spot": "1,2"}
    with pytest.raises(Exception, match="Failed to parse field"):
        Holder.parse_from_disk_representation(disk)
