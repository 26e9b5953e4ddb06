import copy
import enum
import inspect
from dataclasses import dataclass, field
from typing import Annotated

import pytest

from halvorn.vantry.core.exceptions import VantryError, VantryMetadataError, VantryValidationError
from halvorn.vantry.data import pellam as pellam_module
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.morvell import Morvell
from halvorn.vantry.data.ostrel import OstrelData
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.fields.gastrel import (
    FieldData,
    FieldEnum,
    FieldFloat,
    FieldInteger,
    FieldList,
    FieldString,
    FieldUnion,
)
from halvorn.vantry.typing.lorvane import type_key_class


@dataclass
class Point(Pellam):
    x: int
    y: int = 1


class Mode(enum.Enum):
    FAST = "fast"
    SLOW = "slow"


@dataclass
class Limits(Pellam):
    low: float = 0.0
    high: float = 1.0


@dataclass
class Settings(Pellam):
    title: str
    mode: Mode = Mode.FAST
    limits: Limits = field(default_factory=Limits)
    tags: dict = field(default_factory=dict)
    count: Annotated[int, "meta"] = 2


@dataclass
class Loop(Pellam):
    inner: "Loop"


def children(f):
    return [(c.name, type(c).__name__, c.default if hasattr(c, "default") else None) for c in f.fields]


def test_pellam_is_a_fieldless_record_with_both_operations():
    assert Pellam.__doc__ == "Nested dataclass content for grouped input fields."
    assert Pellam.__abstractmethods__ == frozenset()
    assert issubclass(Pellam, OstrelData)
    assert Pellam.get_subfield_descriptors() == ()
    assert [n for n in vars(Pellam) if not n.startswith("_")] == [
        "build_field_for_type",
        "from_defaults",
        "parse_from_disk_representation",
    ]
    assert Point(x=1) == Point(x=1) and repr(Point(x=1)) == "Point(x=1, y=1)"


# ---------------------------------------------------------------------------
# Field building


def test_field_of_class_and_of_value():
    f = Point.build_field_for_type()
    assert type(f) is FieldData
    assert f.name == type_key_class(Point)
    assert children(f) == [("x", "FieldInteger", None), ("y", "FieldInteger", 1)]
    assert "default" not in f.fields[0].model_fields_set

    f = Point(x=3, y=5).build_field(name="p", metadata={"y": {"default": 9}})
    assert f.name == "p"
    assert children(f) == [("x", "FieldInteger", 3), ("y", "FieldInteger", 5)]


def test_nested_field_and_dump():
    value = Settings(title="t", mode=Mode.SLOW, limits=Limits(high=2.0))
    dump = value.build_field(metadata={"description": "all"}).model_dump()
    assert dump["description"] == "all"
    assert [c["name"] for c in dump["fields"]] == ["title", "mode", "limits", "tags", "count"]
    assert dump["fields"][1]["default"] == "slow"
    assert dump["fields"][1]["options"] == [{"text": "FAST", "value": "fast"}, {"text": "SLOW", "value": "slow"}]
    assert dump["fields"][2]["fields"][1]["default"] == 2.0
    assert dump["fields"][4]["kind"] == "FieldInteger"  # Annotated is stripped


def test_default_precedence_without_value():
    calls = []

    def factory():
        calls.append(1)
        return 7

    @dataclass
    class D(Pellam):
        a: int = field(default=1, metadata={"default": 2})
        b: int = field(default_factory=lambda: 3)
        c: int = 4
        d: int = field(default=5, metadata={"display_name": "Dee", "description": "dd"})

    f = D.build_field_for_type(metadata={"b": {"default_factory": factory}, "c": {"default": 8, "default_factory": factory},
                                         "d": {"description": "override"}})
    assert children(f) == [("a", "FieldInteger", 2), ("b", "FieldInteger", 7), ("c", "FieldInteger", 8),
                           ("d", "FieldInteger", 5)]
    assert calls == [1]
    assert (f.fields[3].display_name, f.fields[3].description) == ("Dee", "override")


def test_default_factory_entry_gives_the_child_its_default_once():
    calls = []

    def factory():
        calls.append(1)
        return 6

    f = Point.build_field_for_type(metadata={"x": {"default_factory": factory}})
    assert f.fields[0].default == 6
    assert calls == [1]
    assert "default_factory" not in f.model_dump()["fields"][0]


def test_value_attribute_beats_metadata_and_none_default_is_dropped():
    @dataclass
    class D(Pellam):
        a: int = field(default=1, metadata={"default": 2})

    value = D(a=None)
    f = D.build_field_for_type(value=value, metadata={"a": {"default": 3}})
    assert f.fields[0].default is None


def test_value_attribute_holding_the_missing_marker_counts_as_absent():
    from dataclasses import MISSING

    class Partial:
        x = MISSING
        y = 5

    f = Point.build_field_for_type(value=Partial(), metadata={"x": {"default": 4}})
    assert children(f) == [("x", "FieldInteger", 4), ("y", "FieldInteger", 5)]


def test_names_whitelist():
    f = Point.build_field_for_type(metadata={"names": ["y"], "x": 3})
    assert [c.name for c in f.fields] == ["y"]
    assert Point.build_field_for_type(metadata={"names": []}).fields == []
    assert [c.name for c in Point.build_field_for_type(metadata={"names": ("x", "y")}).fields] == ["x", "y"]


@pytest.mark.parametrize("names", [frozenset({"x"}), "x", ["x", 1], {"x": 1}])
def test_bad_names(names):
    with pytest.raises(VantryError) as info:
        Point.build_field_for_type(metadata={"names": names})
    assert type(info.value) is VantryError
    assert str(info.value) == 'Point.build_field metadata["names"] must be a list/set/tuple of str.'


@pytest.mark.parametrize("entry", [None, 0, [], "", {}])
def test_empty_per_field_settings(entry):
    assert len(Point.build_field_for_type(metadata={"x": entry}).fields) == 2


def test_per_field_settings_must_be_a_dict():
    with pytest.raises(VantryMetadataError) as info:
        Point.build_field_for_type(metadata={"x": [1]})
    assert str(info.value) == "Field metadata for Point.x must be a dict, got <class 'list'>."


@pytest.mark.parametrize(
    "md, message",
    [({"default": 1}, "Ambiguous default value."), ({"fields": []}, "Ambiguous fields provided in metadata.")],
)
def test_refused_composite_metadata(md, message):
    with pytest.raises(VantryMetadataError, match=f"^{message}$"):
        Point.build_field_for_type(metadata=md)


def test_composite_keywords_and_input():
    class Custom(FieldData):
        pass

    f = Point.build_field_for_type(metadata={"content": 1, "display_name": "P", "description": "d"})
    assert (f.display_name, f.description) == ("P", "d")
    assert type(Point.build_field_for_type(metadata={"input": Custom})) is Custom


def test_unresolvable_annotations_fall_back_to_declared_types():
    @dataclass
    class D(Pellam):
        a: "Nowhere"  # noqa: F821
        b: int = 1

    with pytest.raises(VantryError, match="Unsupported field type 'Nowhere'"):
        D.build_field_for_type()
    f = D.build_field_for_type(metadata={"names": ["b"]})
    assert children(f) == [("b", "FieldInteger", 1)]


def test_text_annotations_resolve():
    @dataclass
    class D(Pellam):
        limits: "Limits"
        mode: "Mode" = Mode.FAST

    f = D.build_field_for_type()
    assert [type(c) for c in f.fields] == [FieldData, FieldEnum]
    assert D.from_defaults({"limits": {"low": 1.0}}) == D(limits=Limits(low=1.0))


@pytest.mark.parametrize("as_text", [False, True], ids=["alias", "alias given as text"])
def test_fields_declared_by_a_containers_standard_alias_read_as_the_container(as_text):
    tags_type = "Haskett[str].typing_alias()" if as_text else Haskett[str].typing_alias()
    choice_type = "Morvell[int | str].typing_alias()" if as_text else Morvell[int | str].typing_alias()

    @dataclass
    class D(Pellam):
        tags: tags_type = field(default_factory=lambda: Haskett[str](["a"]))
        choice: choice_type = field(default_factory=lambda: Morvell[int | str](2))
        limits: "Limits" = field(default_factory=Limits)

    value = D(Haskett[str](["x", "y"]), Morvell[int | str]("z"), Limits(low=2.0))
    assert [type(c) for c in D.build_field_for_type(value).fields] == [FieldList, FieldUnion, FieldData]
    for again in (D.from_defaults(value.build_defaults()),
                  D.parse_from_disk_representation(value.serialize_to_disk_representation())):
        assert again == value and type(again.tags) is Haskett[str] and type(again.choice) is Morvell[int | str]


def test_type_specification_and_alias_are_ignored():
    assert Point.build_field_for_type(type_specification=int) == Point.build_field_for_type()
    assert Point.from_defaults({"x": 1}, alias=str) == Point.from_defaults({"x": 1})


def test_caller_metadata_is_never_changed():
    md = {"x": {"display_name": "X"}, "names": ["x"], "content": 1, "description": "d"}
    before = copy.deepcopy(md)
    Point.build_field_for_type(metadata=md)
    assert md == before


@pytest.mark.parametrize("kwargs", [{"name": 1}, {"metadata": []}])
def test_argument_types(kwargs):
    with pytest.raises(TypeError):
        Point.build_field_for_type(**kwargs)


# ---------------------------------------------------------------------------
# Reading back


@pytest.mark.parametrize(
    "value",
    [
        Point(x=2, y=3),
        Settings(title="t", mode=Mode.SLOW, limits=Limits(low=-1.5, high=2.0), tags={"a": [1]}, count=9),
    ],
)
def test_round_trips(value):
    cls = type(value)
    assert cls.from_defaults(value.build_defaults()) == value
    assert cls.load_root_defaults(value.build_root_defaults()) == value
    assert cls.parse_from_disk_representation(value.serialize_to_disk_representation()) == value


def test_missing_and_extra_keys():
    assert Point.from_defaults({"x": 4}) == Point(x=4, y=1)
    with pytest.raises(VantryError) as info:
        Point.from_defaults({})
    assert str(info.value) == (
        "Attribute x does not have a default / default factory and is not provided but required for initialization!"
    )
    with pytest.raises(VantryValidationError) as info:
        Point.from_defaults({"x": "bad", "z": 1, "a": 2})
    assert str(info.value) == "Unexpected fields for Point: ['a', 'z']"


def test_unexpected_keys_of_mixed_types():
    with pytest.raises(VantryValidationError) as info:
        Point.from_defaults({"x": 1, 1: 0, "b": 0, None: 0, "a": 0})
    assert str(info.value) == "Unexpected fields for Point: ['a', 'b', None, 1]"


@pytest.mark.parametrize("data, shown", [(None, "None"), ([1], "<class 'list'>"), ("x", "<class 'str'>")])
def test_payload_must_be_a_dict(data, shown):
    with pytest.raises(VantryError, match=rf"^Expected dict data for Point, got {shown}\.$"):
        Point.from_defaults(data)


@pytest.mark.parametrize(
    "data, cls_shown, value_shown",
    [({"x": "1"}, "<class 'str'>", "'1'"), ({"x": None}, "<class 'NoneType'>", "None"), ({"x": 1.5}, "<class 'float'>", "1.5")],
)
def test_parse_failure_reports_entry(data, cls_shown, value_shown):
    with pytest.raises(VantryError) as info:
        Point.from_defaults(data)
    assert str(info.value) == f"Failed to parse field Point.x from {cls_shown} instance {value_shown!r}."
    assert isinstance(info.value.__cause__, VantryError)


def test_nested_parse_failure_is_wrapped():
    with pytest.raises(VantryError) as info:
        Settings.from_defaults({"title": "t", "limits": {"low": "no"}})
    assert str(info.value).startswith("Failed to parse field Settings.limits from <class 'dict'> instance ")
    assert str(info.value.__cause__).startswith("Failed to parse field Limits.low from <class 'str'>")


def test_enum_entries_read_by_value_or_member():
    assert Settings.from_defaults({"title": "t", "mode": "slow"}).mode is Mode.SLOW
    assert Settings.from_defaults({"title": "t", "mode": Mode.SLOW}).mode is Mode.SLOW
    with pytest.raises(VantryError, match="Failed to parse field Settings.mode"):
        Settings.from_defaults({"title": "t", "mode": "medium"})


def test_constructor_not_called_defaults_and_post_init():
    shared = (1,)
    made = []
    calls = []

    @dataclass
    class D(Pellam):
        a: int
        s: tuple = shared
        f: list = field(default_factory=lambda: made.append(1) or [])
        derived: int = field(init=False, default=0)
        unset: int = field(init=False)

        def __init__(self, *args, **kwargs):
            raise AssertionError("constructor called")

        def __post_init__(self):
            calls.append((self.a, self.derived))
            self.derived = self.a * 2

    one, two = D.from_defaults({"a": 1}), D.from_defaults({"a": 2})
    assert one.s is shared and two.s is shared
    assert len(made) == 2 and one.f is not two.f
    assert calls == [(1, 0), (2, 0)]
    assert one.derived == 2
    assert not hasattr(one, "unset")


def test_record_reads_back_its_own_payload_with_init_false_fields():
    @dataclass
    class D(Pellam):
        a: int
        derived: int = field(init=False, default=0)

        def __post_init__(self):
            self.derived = self.a + 1

    value = D(a=3)
    payload = value.build_defaults()
    assert payload == {"a": 3, "derived": 4}
    assert D.from_defaults(payload) == value
    assert D.load_root_defaults(value.build_root_defaults()) == value


def test_setattr_override_is_not_called():
    @dataclass
    class G(Pellam):
        a: int = 1

        def __setattr__(self, name, value):
            raise AssertionError("setattr override called")

    assert G.from_defaults({"a": 5}).a == 5


@pytest.mark.parametrize("made", ["class", "builtin class"])
def test_new_returning_a_class_is_refused_and_left_unchanged(made):
    class Target:
        a = 1

    target = Target if made == "class" else int
    assert getattr(target, "a", None) in (1, None)

    @dataclass
    class G(Pellam):
        a: int = 1

        def __new__(cls, *args, **kwargs):
            return target

    with pytest.raises(TypeError) as info:
        G.from_defaults({"a": 5})
    assert str(info.value) == "can't apply this __setattr__ to type object"
    assert "a" not in vars(int)
    assert Target.a == vars(Target)["a"] == 1


def test_non_callable_post_init_is_ignored():
    @dataclass
    class D(Pellam):
        a: int = 1

    D.__post_init__ = 3
    assert D.from_defaults({}).a == 1


def test_module_names_bound_at_load():
    from halvorn.vantry.data import parse, serialize

    assert pellam_module.from_defaults is parse.from_defaults
    assert pellam_module.build_field is serialize.build_field
    assert pellam_module.instantiate_field is serialize.instantiate_field


def test_self_containing_values_and_payloads_raise_recursion_error():
    @dataclass
    class Node(Pellam):
        child: "Node | None" = None  # noqa: F821

    node = Node()
    node.child = node
    with pytest.raises(RecursionError):
        node.build_defaults()
    with pytest.raises(RecursionError):
        node.serialize_to_disk_representation()
    payload = {}
    payload["inner"] = payload
    with pytest.raises(VantryError) as info:
        Loop.from_defaults(payload)
    cause = info.value
    while cause.__cause__ is not None:
        cause = cause.__cause__
    assert isinstance(cause, RecursionError)
    with pytest.raises(RecursionError):
        Loop.build_field_for_type()


def test_failed_read_leaves_payload_unchanged():
    payload = {"title": "t", "limits": {"low": 1.0, "high": "bad"}, "tags": {"k": [1]}}
    before = copy.deepcopy(payload)
    with pytest.raises(VantryError):
        Settings.from_defaults(payload)
    assert payload == before
    result = Settings.from_defaults({"title": "t", "tags": payload["tags"]})
    assert result.tags == payload["tags"] and result.tags is not payload["tags"]


def test_overridden_subfield_descriptors_are_used():
    @dataclass
    class D(Pellam):
        a: int = 1
        hidden: int = 2

        @classmethod
        def get_subfield_descriptors(cls):
            return tuple(f for f in super().get_subfield_descriptors() if f.name != "hidden")

    assert D().build_defaults() == {"a": 1}
    assert [c.name for c in D.build_field_for_type().fields] == ["a"]
    with pytest.raises(VantryValidationError):
        D.from_defaults({"a": 1, "hidden": 2})


# ---------------------------------------------------------------------------
# A class changed after first use is read afresh


def test_changed_annotations_and_fields_are_seen():
    @dataclass
    class D(Pellam):
        a: int = 1
        b: int = 2

    assert D.from_defaults({"a": 5}).a == 5
    assert D().build_defaults() == {"a": 1, "b": 2}
    D.__annotations__["a"] = str
    assert D.from_defaults({"a": "text"}).a == "text"
    assert type(D.build_field_for_type(metadata={"a": {"default": "x"}}).fields[0]) is FieldString
    del D.__dataclass_fields__["b"]
    assert D().build_defaults() == {"a": 1}
    with pytest.raises(VantryValidationError):
        D.from_defaults({"b": 1})


def test_changed_base_and_new_override_are_seen():
    @dataclass
    class Base(Pellam):
        a: int = 1

    @dataclass
    class D(Base):
        b: int = 2

    assert D().build_defaults() == {"a": 1, "b": 2}
    Base.__annotations__["a"] = float
    field_a = D.build_field_for_type(metadata={"names": ["a"], "a": {"default": 1.5}}).fields[0]
    assert type(field_a) is FieldFloat
    D.get_subfield_descriptors = classmethod(lambda cls: ())
    assert D().build_defaults() == {}


def test_unresolved_text_annotation_is_retried():
    @dataclass
    class D(Pellam):
        later: "LaterRecord"  # noqa: F821

    with pytest.raises(VantryError):
        D.build_field_for_type()
    globals()["LaterRecord"] = Limits
    try:
        assert type(D.build_field_for_type().fields[0]) is FieldData
        assert D.from_defaults({"later": {"low": 3.0}}).later == Limits(low=3.0)
    finally:
        del globals()["LaterRecord"]


def test_text_annotations_follow_their_module_globals():
    @dataclass
    class D(Pellam):
        part: "Target"  # noqa: F821

    globals()["Target"] = Limits
    try:
        assert type(D.from_defaults({"part": {"low": 1.0}}).part) is Limits
        globals()["Target"] = Point
        assert type(D.from_defaults({"part": {"x": 1}}).part) is Point
        assert [c.name for c in D.build_field_for_type(metadata={"part": {}}).fields[0].fields] == ["x", "y"]
    finally:
        del globals()["Target"]


@pytest.mark.parametrize("text", ["_other.Target", "_other_target()", "_other_targets['now']"])
def test_text_annotations_that_read_other_objects_follow_them(text):
    import types

    other = types.ModuleType("vantry_test_other")
    other.Target = Limits
    targets = {"now": Limits}
    names = {"_other": other, "_other_target": lambda: other.Target, "_other_targets": targets}
    globals().update(names)
    try:
        D = dataclass(type("D", (Pellam,), {"__annotations__": {"part": text}, "__module__": __name__}))
        assert type(D.from_defaults({"part": {"low": 1.0}}).part) is Limits
        other.Target = targets["now"] = Point
        assert type(D.from_defaults({"part": {"x": 1}}).part) is Point
        assert [c.name for c in D.build_field_for_type(metadata={"part": {}}).fields[0].fields] == ["x", "y"]
    finally:
        for name in names:
            del globals()[name]

def test_many_short_lived_classes():
    import gc
    import weakref

    refs = []
    for i in range(200):
        cls = dataclass(type(f"C{i}", (Pellam,), {"__annotations__": {"a": int}, "a": i}))
        assert cls.from_defaults({}).a == i
        refs.append(weakref.ref(cls))
        del cls
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_self_nesting_classes_are_released_eventually():
    import gc
    import weakref

    namespace = {}
    exec(
        "from __future__ import annotations\n"
        "from dataclasses import dataclass\n"
        "from halvorn.vantry.data.pellam import Pellam\n"
        "def make():\n"
        "    @dataclass\n"
        "    class Tree(Pellam):\n"
        "        size: int = 0\n"
        "    Tree.__annotations__['size'] = 'int'\n"
        "    return Tree\n",
        namespace,
    )
    refs = []
    for _ in range(3000):
        cls = namespace["make"]()
        cls.__annotations__["parent"] = cls
        assert cls.from_defaults({"size": 1}).size == 1
        refs.append(weakref.ref(cls))
        del cls
    gc.collect()
    assert sum(r() is not None for r in refs) < 2100


def test_annotation_that_rebases_its_class_while_read():
    # Reading a base's annotation runs its __getattr__, which gives the
    # class new bases: the walk must not go on over the old resolution order.
    class Rebaser:
        armed = True

        def __getattr__(self, name):
            if Rebaser.armed:
                Rebaser.armed = False
                Leaf.__bases__ = (Middle,)
            raise AttributeError(name)

    @dataclass
    class Root(Pellam):
        a: int = 1

    @dataclass
    class Middle(Root):
        pass

    Root.__annotations__["hook"] = Rebaser()
    Root.__annotations__["text"] = "int"

    @dataclass
    class Leaf(Root):
        e: int = 4

    assert Leaf.from_defaults({"a": 3}) == Leaf(a=3)
    assert Leaf.__mro__[1] is Middle


# ---------------------------------------------------------------------------
# Reading back what a record writes


@dataclass
class Tally(Pellam):
    label: str = ""
    count: int = field(init=False, default=0)


def test_init_false_field_reads_back_its_value_from_every_form():
    value = Tally("a")
    value.count = 5
    readers = [
        Tally.from_defaults(value.build_defaults()),
        Tally.load_root_defaults(value.build_root_defaults()),
        Tally.parse_from_disk_representation(value.serialize_to_disk_representation()),
    ]
    assert [(r.label, r.count) for r in readers] == [("a", 5)] * 3
    assert Tally.from_defaults({"label": "b"}).count == 0


class Label(str):
    pass


class Ordered(__import__("collections").OrderedDict):
    pass


@pytest.mark.parametrize(
    "annotation, value",
    [
        (__import__("collections").OrderedDict, __import__("collections").OrderedDict(b=1, a=2)),
        (Ordered, Ordered(a=1)),
        (Label, Label("tag")),
    ],
    ids=["OrderedDict", "dict subclass", "str subclass"],
)
def test_primitive_subclass_field_reads_back_as_its_declared_class(annotation, value):
    @dataclass
    class Holder(Pellam):
        item: annotation = None

    holder = Holder(value)
    Holder.build_field_for_type(value=holder)  # the field builder accepts it
    for again in (Holder.from_defaults(holder.build_defaults()),
                  Holder.parse_from_disk_representation(holder.serialize_to_disk_representation())):
        assert type(again.item) is annotation and again.item == value
    with pytest.raises(VantryError, match="Failed to parse field"):
        Holder.from_defaults({"item": 3})


def test_sub_field_named_fields_keeps_every_child():
    @dataclass
    class Form(Pellam):
        fields: int = 1
        other: str = "x"

    value = Form(2, "y")
    built = value.build_field()
    assert [(c.name, c.default) for c in built.fields] == [("fields", 2), ("other", "y")]
    assert Form.from_defaults(value.build_defaults()) == value
    only = Form.build_field_for_type(metadata={"names": ["fields"]})
    assert [c.name for c in only.fields] == ["fields"]
    with pytest.raises(VantryMetadataError, match="Ambiguous fields provided in metadata."):
        Form.build_field_for_type(metadata={"fields": {}})


@pytest.mark.parametrize(
    "extra, shown",
    [({9: 0, 10: 0}, "[9, 10]"), ({"b": 0, "a": 0}, "['a', 'b']"), ((2.5, 1), "[1, 2.5]"),
     ({1: 0, "a": 0}, "['a', 1]")],
)
def test_unexpected_keys_sorted_as_sorted_sorts_them(extra, shown):
    data = {"x": 1, **dict.fromkeys(extra, 0)}
    with pytest.raises(VantryValidationError) as info:
        Point.from_defaults(data)
    assert str(info.value) == f"Unexpected fields for Point: {shown}"


# Documentation


def test_docstrings_start_with_their_own_texts():
    assert Pellam.__doc__.splitlines()[0] == "Nested dataclass content for grouped input fields."
    assert Pellam.build_field_for_type.__doc__.startswith(
        "Create a UI field representation for any sort of value, including the defaults.\n\n"
        "Args:\n"
        "    value: The input value if available.\n"
        "    type_specification: Optional wrapper type for configurable data.\n"
        "    name: Name of the field.\n"
        "    metadata: Field metadata, including display name and description.\n\n"
        "Returns:\n"
        "    BaseField: The suitable UI representation."
    )
    doc = Pellam.from_defaults.__doc__
    assert doc.splitlines()[0] == "Create an instance from UI defaults data."
    assert "Raises:\n    VantryError: If the input cannot be parsed for this type" in doc


@pytest.mark.parametrize(
    "name, signature",
    [
        ("build_field_for_type", "(value=None, type_specification=None, name=None, metadata=None)"),
        ("from_defaults", "(data, alias=None)"),
    ],
)
def test_signature_names_the_parameters(name, signature):
    assert str(inspect.signature(getattr(Pellam, name))) == signature
