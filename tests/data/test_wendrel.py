import copy
import inspect
from typing import Annotated, TypeVar, get_origin

import pytest

from halvorn.vantry.core.exceptions import (
    VantryError,
    VantryMetadataError,
    VantryParseError,
    VantryTypeResolutionError,
    VantryValidationError,
)
from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.ostrel import require_valid_config_type
from halvorn.vantry.data.wendrel import Wendrel
from halvorn.vantry.fields.gastrel import FieldInteger, FieldOptional, FieldString
from halvorn.vantry.typing.trumble import Trumble

T = TypeVar("T")


class Size(Carvell):
    SMALL = "s"
    LARGE = "l"


def check_message(item):
    try:
        require_valid_config_type(get_origin(item) or item)
    except VantryError as e:
        return str(e)
    raise AssertionError("accepted")


class TestSubscription:
    @pytest.mark.parametrize("arg", [int, str, float, bool, Size, Haskett[int], Wendrel[int]])
    def test_accepts_configurable_types_and_caches(self, arg):
        cls = Wendrel[arg]
        assert cls is Wendrel[arg]
        assert cls.__origin__ is Wendrel and cls.__type_args__ == (arg,)
        assert issubclass(cls, Wendrel)

    @pytest.mark.parametrize("item", [int | None, int | str, T, Annotated[int, 1], (int, str), list, list[int]])
    def test_refuses_and_creates_nothing(self, item):
        before = dict(Trumble._cache)
        with pytest.raises(VantryTypeResolutionError) as info:
            Wendrel[item]
        assert str(info.value) == f"Wendrel cannot contain non configurable types {item!r} {check_message(item)}."
        assert info.value.__cause__ is None
        assert isinstance(info.value.__context__, VantryError)
        assert dict(Trumble._cache) == before

    def test_refused_again_when_asked_again(self):
        for _ in range(2):
            with pytest.raises(VantryTypeResolutionError):
                Wendrel[int | None]


class TestValue:
    def test_constructor_tests_nothing(self):
        assert Wendrel(5).content == 5
        assert Wendrel[int]("text").content == "text"
        assert Wendrel[int]().content is None

    def test_equality_needs_the_same_class(self):
        assert Wendrel[int](1) == Wendrel[int](1)
        assert Wendrel[int](1) != Wendrel[int](2)
        assert Wendrel[int](1) != Wendrel(1)

    @pytest.mark.parametrize(
        "value, payload",
        [
            (Wendrel[int](), {"default": False}),
            (Wendrel[int](0), {"default": True, "content": 0}),
            (Wendrel[Size](Size.LARGE), {"default": True, "content": "l"}),
            (Wendrel[Haskett[int]](Haskett[int]([1])), {"default": True, "content": [{"content": 1}]}),
        ],
    )
    def test_defaults_payload_and_round_trips(self, value, payload):
        cls = type(value)
        assert value.build_defaults() == payload
        assert cls.from_defaults(value.build_defaults()) == value
        assert cls.parse_from_disk_representation(value.serialize_to_disk_representation()) == value
        assert cls.load_root_defaults(value.build_root_defaults()) == value

    def test_disk_form_writes_content_through_its_own_writer(self):
        value = Wendrel[Size](Size.SMALL)
        assert value.serialize_to_disk_representation() == {"default": True, "content": "s"}
        assert Wendrel[int]().serialize_to_disk_representation() == {"default": False}


class TestField:
    def test_without_value(self):
        field = Wendrel[int].build_field_for_type()
        assert isinstance(field, FieldOptional)
        assert field.name == "wendrel[int]" and field.default is False
        [child] = field.fields
        assert isinstance(child, FieldInteger)
        assert (child.name, child.display_name, child.default) == ("content", "", None)

    @pytest.mark.parametrize("value, enabled, child_default", [
        (None, False, None), (5, False, None), (Wendrel[int](), False, None),
        (Wendrel[int](0), True, 0), (Wendrel[str](7), True, 7),
    ])
    def test_value_sets_switch_and_child_default(self, value, enabled, child_default):
        field = Wendrel[int].build_field_for_type(value=value)
        assert field.default is enabled
        assert field.fields[0].default == child_default

    def test_metadata_is_copied_and_split(self):
        metadata = {"description": "d", "fields": ["x"], "content": {"display_name": "Inner", "description": "i"}}
        kept = copy.deepcopy(metadata)
        field = Wendrel[str].build_field_for_type(name="", metadata=metadata)
        assert metadata == kept
        assert field.name == "wendrel[str]" and field.description == "d"
        [child] = field.fields
        assert isinstance(child, FieldString)
        assert (child.display_name, child.description) == ("Inner", "i")

    def test_content_metadata_none_counts_as_empty(self):
        assert Wendrel[int].build_field_for_type(metadata={"content": None}).fields[0].display_name == ""

    @pytest.mark.parametrize(
        "cls, kwargs, error, message",
        [
            (Wendrel, {"metadata": {"default": 1}}, VantryMetadataError, "Ambiguous default value."),
            (Wendrel[int], {"metadata": {"content": [1]}}, VantryMetadataError,
             "Field metadata for Wendrel[int].content must be a dict, got <class 'list'>."),
            (Wendrel[int], {"metadata": {"content": {"default": 1}}}, VantryMetadataError,
             "Ambiguous (inner) default value."),
            (Wendrel[int], {"metadata": {"content": {"default_factory": lambda: 1}}}, VantryMetadataError,
             "Ambiguous (inner) default value."),
            (Wendrel, {}, VantryTypeResolutionError, "Wendrel is not parametrized."),
            (Wendrel, {"type_specification": Wendrel}, VantryTypeResolutionError, "Wendrel must be parametrised."),
            (Wendrel[int], {"type_specification": Haskett[int]}, VantryTypeResolutionError,
             "Alias must be a Wendrel[int]."),
            (Wendrel[int], {"type_specification": "Wendrel[int]"}, VantryTypeResolutionError,
             "Alias must be a Wendrel[int]."),
        ],
    )
    def test_refusals(self, cls, kwargs, error, message):
        with pytest.raises(error) as info:
            cls.build_field_for_type(**kwargs)
        assert str(info.value) == message

    def test_argument_kinds(self):
        with pytest.raises(TypeError):
            Wendrel[int].build_field_for_type(name=3)
        with pytest.raises(TypeError):
            Wendrel[int].build_field_for_type(metadata=[])

    def test_type_specification_names_the_content_type(self):
        field = Wendrel[str].build_field_for_type(type_specification=Wendrel[int].typing_alias())
        assert isinstance(field.fields[0], FieldInteger)


class TestFromDefaults:
    @pytest.mark.parametrize("payload, content", [
        ({}, None), ({"default": False, "content": None}, None),
        ({"default": 1, "content": 5}, 5), ({"default": True, "content": 2, "other": 1}, 2),
    ])
    def test_reads(self, payload, content):
        kept = copy.deepcopy(payload)
        value = Wendrel[int].from_defaults(payload)
        assert type(value) is Wendrel[int] and value.content == content
        assert payload == kept

    @pytest.mark.parametrize(
        "cls, payload, error, message",
        [
            (Wendrel[int], {"default": True}, VantryValidationError,
             'Wendrel[int] is enabled but "content" is missing or None.'),
            (Wendrel[int], {"default": True, "content": None}, VantryValidationError,
             'Wendrel[int] is enabled but "content" is missing or None.'),
            (Wendrel[int], {"default": False, "content": 0}, VantryValidationError,
             'Wendrel[int] is disabled but "content" is present.'),
            (Wendrel[int], [1], VantryParseError, "Expected dict data for Wendrel[int], got <class 'list'>."),
            (Wendrel, {"default": False}, VantryTypeResolutionError,
             "Wendrel must be parametrised (not with a TypeVar Wendrel)."),
            (Wendrel, [1], VantryTypeResolutionError, "Wendrel must be parametrised (not with a TypeVar Wendrel)."),
        ],
    )
    def test_refusals(self, cls, payload, error, message):
        with pytest.raises(error) as info:
            cls.from_defaults(payload)
        assert str(info.value) == message
        assert info.value.__cause__ is None

    def test_alias_of_another_class_decides_the_content_type(self):
        value = Wendrel[str].from_defaults({"default": True, "content": "l"}, alias=Wendrel[Size])
        assert type(value) is Wendrel[str] and value.content is Size.LARGE

    def test_content_parse_error_passes(self):
        with pytest.raises(VantryParseError):
            Wendrel[int].from_defaults({"default": True, "content": "x"})


def test_a_subclass_names_its_own_content_type():
    class Text(Wendrel[int]):
        @classmethod
        def _contained_type(cls, alias):
            return str

    assert isinstance(Text.build_field_for_type().fields[0], FieldString)


# ---------------------------------------------------------------------------
# Documentation


def test_documentation_and_parameters():
    assert Wendrel.__doc__.splitlines()[0] == "Class containing optional data."
    assert str(inspect.signature(Wendrel.__class_getitem__)) == "(item, /)"
    assert "VantryTypeResolutionError" in Wendrel.__class_getitem__.__doc__
    assert str(inspect.signature(Wendrel.from_defaults)) == "(data, alias=None)"
    assert Wendrel[int].from_defaults(alias=Wendrel[int], data={"default": True, "content": 4}) == Wendrel[int](4)
