import copy
import inspect
from dataclasses import dataclass
from typing import Annotated, TypeVar, Union

import pytest

from halvorn.vantry.core.exceptions import (
    VantryError,
    VantryMetadataError,
    VantryParseError,
    VantryTypeResolutionError,
    VantryValidationError,
)
from halvorn.vantry.core.naming import display_class_name
from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.morvell import Morvell
from halvorn.vantry.data.norrish import Norrish
from halvorn.vantry.data.ostrel import require_valid_config_type
from halvorn.vantry.data.wendrel import Wendrel
from halvorn.vantry.fields.gastrel import FieldInteger, FieldJsonText, FieldString, FieldUnion
from halvorn.vantry.typing.lorvane import type_key_class
from halvorn.vantry.typing.trumble import Trumble

T = TypeVar("T")


class Size(Carvell):
    SMALL = "s"
    LARGE = "l"


class Keyless(Norrish):
    """A member whose type key is none."""

    @classmethod
    def type_key(cls):
        return None


class Tagged(Norrish):
    """A subclass of a member, with a type key of its own."""


IntStr = Morvell[int | str]
Mixed = Morvell[Wendrel[int] | Size | Norrish]


class TestSubscription:
    @pytest.mark.parametrize("item", [int, (int, str), T, Annotated[int | str, 1]])
    def test_refuses_what_is_no_union(self, item):
        before = dict(Trumble._cache)
        with pytest.raises(VantryTypeResolutionError) as info:
            Morvell[item]
        assert str(info.value) == f"Morvell parameter must be Union[A, B, ...] or A | B | ..., got {item!r}."
        assert dict(Trumble._cache) == before

    @pytest.mark.parametrize("item", [int | None, Union[int, bytes]])
    def test_refuses_unconfigurable_members(self, item):
        with pytest.raises(VantryTypeResolutionError) as info:
            Morvell[item]
        with pytest.raises(VantryError) as inner:
            require_valid_config_type(type(None) if item == int | None else bytes)
        assert str(info.value) == f"Morvell parameter must be PrimitiveType or OstrelData: {inner.value}"
        assert info.value.__cause__ is None and isinstance(info.value.__context__, VantryError)

    def test_cached(self):
        assert Morvell[int | str] is IntStr
        assert Morvell[Union[Wendrel[int], Size, Norrish]].__type_args__ == (Union[Wendrel[int], Size, Norrish],)


class TestSelection:
    @pytest.mark.parametrize(
        "cls, content, key",
        [
            (IntStr, None, None),
            (IntStr, 3, "int"),
            (IntStr, "a", "str"),
            # an instance of a member that is not of the member's own class
            (IntStr, True, "int"),
            (Mixed, Tagged(a=1), "norrish"),
            (Mixed, Size.SMALL, "size"),
            (Morvell, 3, "int"),
        ],
    )
    def test_selected(self, cls, content, key):
        assert cls(content).selected == key

    @pytest.mark.parametrize("cls, content", [(IntStr, True), (Mixed, Tagged(a=1)), (Mixed, Wendrel[int](0))])
    def test_any_member_instance_round_trips(self, cls, content):
        value = cls(content)
        payload = value.build_defaults()
        assert payload == {"selection": value.selected, value.selected: payload[value.selected]}
        assert cls.from_defaults(payload).content == content
        assert cls.parse_from_disk_representation(value.serialize_to_disk_representation()).content == content

    def test_unconfigurable_content(self):
        for call in (lambda v: v.selected, lambda v: v.build_defaults(),
                     lambda v: IntStr.build_field_for_type(value=v)):
            with pytest.raises(VantryValidationError, match=r"^Invalid Morvell content: <class 'list'>: .*\.$"):
                call(IntStr([1]))

    def test_without_content_there_is_no_payload(self):
        with pytest.raises(VantryValidationError, match=r"^Morvell\[int \| str\] needs an active selection\.$"):
            IntStr().build_defaults()


class TestField:
    def test_children_per_member(self):
        field = Mixed.build_field_for_type(value=Mixed(Norrish(a=1)))
        assert isinstance(field, FieldUnion)
        assert field.default == "norrish"
        assert [c.name for c in field.fields] == ["wendrel[int]", "size", "norrish"]
        assert isinstance(field.fields[2], FieldJsonText) and field.fields[2].default == {"a": 1}
        assert field.fields[0].default is False

    def test_no_value_gives_no_default(self):
        field = IntStr.build_field_for_type()
        assert field.default is None
        assert [(type(c), c.default) for c in field.fields] == [(FieldInteger, None), (FieldString, None)]

    def test_member_settings(self):
        metadata = {"int": {"display_name": "Number"}, "str": None, "stray": 1, "description": "d"}
        kept = copy.deepcopy(metadata)
        with pytest.raises(Exception):
            # "stray" names no member and reaches the union field, which refuses it
            IntStr.build_field_for_type(metadata=metadata)
        del metadata["stray"]
        field = IntStr.build_field_for_type(value=IntStr(3), metadata=metadata)
        assert field.fields[0].display_name == "Number" and field.fields[0].default == 3
        assert field.description == "d"
        assert metadata == {k: v for k, v in kept.items() if k != "stray"}

    @pytest.mark.parametrize(
        "cls, kwargs, error, message",
        [
            (IntStr, {"metadata": {"default": 1}}, VantryMetadataError, "Ambiguous default value."),
            (IntStr, {"metadata": {"int": [1]}}, VantryMetadataError,
             "Field metadata for Morvell[int | str].int must be a dict, got <class 'list'>."),
            (IntStr, {"metadata": {"str": {"default": "x"}}}, VantryMetadataError,
             "Ambiguous default value for union member Morvell[int | str].str."),
            (IntStr, {"metadata": {"str": {"default_factory": lambda: "x"}}}, VantryMetadataError,
             "Ambiguous default value for union member Morvell[int | str].str."),
            (Morvell[Keyless | int], {"name": "u", "metadata": {None: [1]}}, VantryMetadataError,
             f"Field metadata for Morvell[{__name__}.Keyless | int].None must be a dict, got <class 'list'>."),
            (Morvell[Keyless | int], {"name": "u", "metadata": {None: {"default": 1}}}, VantryMetadataError,
             f"Ambiguous default value for union member Morvell[{__name__}.Keyless | int].None."),
            (Morvell, {}, VantryTypeResolutionError, "Morvell is not parametrized."),
            (IntStr, {"type_specification": Haskett[int]}, VantryTypeResolutionError, "Alias must be a Morvell[int | str]."),
            (IntStr, {"type_specification": Morvell}, VantryTypeResolutionError,
             "Morvell[int | str] parameter must be Union of PrimitiveTypes or OstrelData."),
        ],
    )
    def test_refusals(self, cls, kwargs, error, message):
        with pytest.raises(error) as info:
            cls.build_field_for_type(**kwargs)
        assert str(info.value) == message


class TestFromDefaults:
    def test_reads_and_leaves_the_payload(self):
        payload = {"selection": "str", "str": "a", "int": 3}
        kept = copy.deepcopy(payload)
        value = IntStr.from_defaults(payload)
        assert type(value) is IntStr and value.content == "a"
        assert payload == kept

    def test_first_member_with_the_key_wins(self):
        value = Morvell[Norrish | Tagged].from_defaults({"selection": "norrish", "norrish": {}})
        assert type(value.content) is Norrish

    @pytest.mark.parametrize(
        "cls, payload, error, message",
        [
            (IntStr, [1], VantryParseError, "Expected dict data for Morvell[int | str], got <class 'list'>."),
            (IntStr, {"selection": ""}, VantryValidationError, "Morvell[int | str] requires an active selection."),
            (IntStr, {}, VantryValidationError, "Morvell[int | str] requires an active selection."),
            (IntStr, {"selection": 3}, VantryParseError, "Morvell[int | str] selection must be str, got <class 'int'>."),
            (IntStr, {"selection": "bool", "bool": True}, VantryValidationError,
             "Morvell[int | str] selection 'bool' is not a valid member."),
            (IntStr, {"selection": "int", "str": "a"}, VantryValidationError,
             "Morvell[int | str] selection 'int' is missing its content payload."),
            (Morvell, {"selection": "int", "int": 1}, VantryTypeResolutionError,
             "Morvell parameter must be Union of PrimitiveTypes or OstrelData."),
        ],
    )
    def test_refusals(self, cls, payload, error, message):
        with pytest.raises(error) as info:
            cls.from_defaults(payload)
        assert str(info.value) == message

    def test_incompatible_content(self):
        class Loose(Norrish):
            @classmethod
            def from_defaults(cls, data, alias=None):
                return 5

        with pytest.raises(VantryValidationError, match=r"selection 'loose' produced incompatible content\.$"):
            Morvell[Loose | int].from_defaults({"selection": "loose", "loose": {}})

    def test_construction_failure(self):
        @dataclass
        class Broken(Morvell[int | str]):
            def __post_init__(self):
                raise RuntimeError("no")

        with pytest.raises(VantryParseError) as info:
            Broken.from_defaults({"selection": "int", "int": 1})
        message = "Could not instantiate {} with selection 'int' and content of type int."
        assert str(info.value) == message.format(Broken.__qualname__)
        assert isinstance(info.value.__cause__, RuntimeError)
        assert info.value.__context__ is info.value.__cause__

    def test_construction_configuration_error_passes(self):
        @dataclass
        class Strict(Morvell[int | str]):
            def __post_init__(self):
                raise VantryValidationError("refused")

        with pytest.raises(VantryValidationError, match="^refused$"):
            Strict.from_defaults({"selection": "int", "int": 1})

    def test_alias_decides_the_members(self):
        value = IntStr.from_defaults({"selection": "size", "size": "l"}, alias=Morvell[Size | int])
        assert type(value) is IntStr and value.content is Size.LARGE


@pytest.mark.parametrize("content", [Wendrel[int](4), Wendrel[int](), Size.LARGE, Norrish(a={"b": 1})])
def test_round_trips(content):
    value = Mixed(content)
    assert Mixed.from_defaults(value.build_defaults()) == value
    assert Mixed.parse_from_disk_representation(value.serialize_to_disk_representation()) == value
    assert Mixed.load_root_defaults(value.build_root_defaults()) == value


def test_unused_union_classes_stay_collectable():
    import gc
    import weakref

    class Left(Norrish):
        pass

    class Right(Norrish):
        pass

    cls = Morvell[Left | Right]
    value = cls(Right(a=1))
    assert cls.from_defaults(value.build_defaults()) == value
    assert cls.build_field_for_type(value=value).default == "right"
    ref = weakref.ref(cls)
    del cls, value, Left, Right
    gc.collect()
    assert ref() is None


def test_concurrent_first_use_agrees_on_classes_and_members():
    import threading

    members = [type(f"Member{i}", (Norrish,), {}) for i in range(20)]
    barrier = threading.Barrier(6)
    seen = [[] for _ in range(6)]

    def work(slot):
        barrier.wait()
        for i, member in enumerate(members):
            cls = Haskett[Morvell[member | int]]
            value = cls([Morvell[member | int](member(a=i)), Morvell[member | int](i)])
            assert cls.from_defaults(value.build_defaults()) == value
            seen[slot].append(cls)

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(classes == seen[0] and len(classes) == 20 for classes in seen)


def test_module_offers_the_host_facilities_it_binds():
    import types
    import typing

    import halvorn.vantry.data.morvell as module

    assert (module.get_origin, module.get_args, module.Union, module.UnionType) == (
        typing.get_origin, typing.get_args, typing.Union, types.UnionType)


def test_a_subclass_names_its_own_members():
    class TextOnly(Morvell[int | str]):
        @classmethod
        def _contained_types(cls, alias):
            return [str]

    assert [child.name for child in TextOnly.build_field_for_type().fields] == ["str"]
    assert TextOnly.from_defaults({"selection": "str", "str": "a"}).content == "a"
    with pytest.raises(VantryValidationError, match=r"selection 'int' is not a valid member\.$"):
        TextOnly.from_defaults({"selection": "int", "int": 1})


# ---------------------------------------------------------------------------
# Members that the payload form cannot carry as they are


@dataclass
class Selection(Norrish):
    """A member whose type key is "selection", the payload's own key."""


class Picked(Norrish):
    @classmethod
    def type_key(cls):
        return "selection"


@pytest.mark.parametrize("member", [Selection, Picked], ids=repr)
def test_member_keyed_selection_is_refused_on_subscription(member):
    before = dict(Trumble._cache)
    with pytest.raises(VantryTypeResolutionError) as info:
        Morvell[member | int]
    assert str(info.value) == (
        f"Morvell member {member!r} has the type key 'selection', which the union's payload keeps for its "
        "selected key."
    )
    assert not any(key[0] is Morvell for key in set(Trumble._cache) - set(before))


def test_alias_member_is_used_as_its_parametrised_class():
    alias = Haskett[int].typing_alias()
    union = Morvell[alias | str]
    assert union._contained_types(union) == [Haskett[int], str]
    value = union(Haskett[int]([1, 2]))
    assert value.selected == type_key_class(Haskett[int])
    built = union.build_field_for_type(value=value)
    assert [type(c).__name__ for c in built.fields] == ["FieldList", "FieldString"]
    assert built.fields[0].default == [{"content": 1}, {"content": 2}]
    for again in (union.from_defaults(value.build_defaults()),
                  union.parse_from_disk_representation(value.serialize_to_disk_representation())):
        assert again == value and type(again.content) is Haskett[int]
    assert union.from_defaults({"selection": "str", "str": "x"}).content == "x"


# Documentation


def test_documentation_and_parameters():
    assert str(inspect.signature(Morvell.__class_getitem__)) == "(item, /)"
    assert "union" in Morvell.__class_getitem__.__doc__
    assert Morvell.selected.__doc__.startswith("The type key of the selected member")
    assert str(inspect.signature(Morvell.from_defaults)) == "(data, alias=None)"


# ---------------------------------------------------------------------------
# Member keys follow the members as they are now


class Labelled(Norrish):
    """A member whose key is class state that the host may change."""

    label = "first"

    @classmethod
    def type_key(cls):
        return cls.label


class Renamed(Norrish):
    """A member that the host renames after first use."""


@pytest.mark.parametrize(
    "member, change, new_key",
    [
        (Labelled, lambda cls: setattr(cls, "label", "second"), "second"),
        (Renamed, lambda cls: setattr(cls, "__name__", "Relabelled"), "relabelled"),
    ],
    ids=["type_key reads class state", "renamed class"],
)
def test_member_keys_follow_a_changed_member(member, change, new_key):
    union = Morvell[member | int]
    value = union(member({"a": 1}))
    union.from_defaults(value.build_defaults())  # first use
    old_name, old_label = member.__name__, getattr(member, "label", None)
    try:
        change(member)
        field_names = [child.name for child in union.build_field_for_type(value).fields]
        assert field_names == [new_key, "int"]
        assert value.selected == new_key
        payload = value.build_defaults()
        assert payload["selection"] == new_key
        assert union.from_defaults({"selection": new_key, new_key: {"a": 2}}).content == member({"a": 2})
        assert union.parse_from_disk_representation(value.serialize_to_disk_representation()) == value
    finally:
        member.__name__ = old_name
        if old_label is not None:
            member.label = old_label


# ---------------------------------------------------------------------------
# Members that share a type key


def _address(module):
    class Address(Norrish):
        pass

    Address.__module__ = module
    return Address


class HTTPConfig(Norrish):
    pass


class HttpConfig(Norrish):
    pass


class OwnKeyConfig(HttpConfig):
    @classmethod
    def type_key(cls):
        return "own_key_config"


def _clash_message(first, second, key, owner="Morvell"):
    return (
        f"{owner} members {first!r} and {second!r} share the type key {key!r}, so their payloads cannot be told "
        "apart; give one of them a type_key of its own."
    )


@pytest.mark.parametrize(
    "first, second, key",
    [(_address("homes"), _address("offices"), "address"), (HTTPConfig, HttpConfig, "http_config")],
    ids=["one name in two modules", "names that the naming rule joins"],
)
def test_members_sharing_a_type_key_are_refused_on_subscription(first, second, key):
    before = dict(Trumble._cache)
    with pytest.raises(VantryTypeResolutionError) as info:
        Morvell[first | second]
    assert str(info.value) == _clash_message(first, second, key)
    assert not any(k[0] is Morvell for k in set(Trumble._cache) - set(before))


def test_a_member_with_its_own_type_key_resolves_a_clash():
    union = Morvell[HTTPConfig | OwnKeyConfig]
    value = union(OwnKeyConfig({"a": 1}))
    for again in (union.from_defaults(value.build_defaults()),
                  union.parse_from_disk_representation(value.serialize_to_disk_representation())):
        assert type(again.content) is OwnKeyConfig and again == value


class Settled(Norrish):
    pass


def test_a_key_that_comes_to_clash_later_is_refused_where_it_is_used():
    union = Morvell[Labelled | Settled]
    value = union(Labelled({"a": 1}))
    assert union.from_defaults(value.build_defaults()) == value
    Labelled.label = "settled"
    try:
        for use in (lambda: value.selected, value.build_defaults, union.build_field_for_type,
                    lambda: union.from_defaults({"selection": "settled", "settled": {}}),
                    lambda: union.parse_from_disk_representation({"selection": "settled", "settled": {}})):
            with pytest.raises(VantryTypeResolutionError) as info:
                use()
            assert str(info.value) == _clash_message(Labelled, Settled, "settled", display_class_name(union))
    finally:
        Labelled.label = "first"
    assert union.from_defaults(value.build_defaults()) == value
