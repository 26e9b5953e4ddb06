import copy
import inspect
from typing import Annotated, TypeVar, get_origin

import pytest

from halvorn.vantry.core.exceptions import (
    VantryError,
    VantryMetadataError,
    VantryParseError,
    VantryTypeResolutionError,
)
from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.morvell import Morvell
from halvorn.vantry.data.norrish import Norrish
from halvorn.vantry.data.ostrel import require_valid_config_type
from halvorn.vantry.data.wendrel import Wendrel
from halvorn.vantry.fields.gastrel import FieldInteger, FieldList, FieldString
from halvorn.vantry.typing.lorvane import type_args_of
from halvorn.vantry.typing.trumble import Trumble

T = TypeVar("T")


class Size(Carvell):
    SMALL = "s"
    LARGE = "l"


class TestClass:
    def test_is_a_list_and_not_a_record(self):
        value = Haskett[int]([1, 2])
        assert isinstance(value, list) and value == [1, 2]
        assert list(Haskett.get_subfield_descriptors()) == []
        [param] = type_args_of(Haskett, of=list)
        assert isinstance(param, TypeVar)

    def test_unparametrised_construction_is_refused(self):
        with pytest.raises(VantryTypeResolutionError, match=r"^Haskett must be parametrized, e\.g\. Haskett\[T\]\(\.\.\.\)\.$"):
            Haskett([1])

    def test_subscription_is_cached(self):
        assert Haskett[int] is Haskett[int]
        assert Haskett[Haskett[int]].__type_args__ == (Haskett[int],)

    @pytest.mark.parametrize("item", [int | str, Annotated[int, 1], T, (int, str), bytes])
    def test_refused_subscription_creates_nothing(self, item):
        before = dict(Trumble._cache)
        with pytest.raises(VantryTypeResolutionError) as info:
            Haskett[item]
        try:
            require_valid_config_type(get_origin(item) or item)
        except VantryError as e:
            inner = str(e)
        assert str(info.value) == f"Haskett cannot contain non configurable types {item!r} {inner}."
        assert info.value.__cause__ is None
        assert dict(Trumble._cache) == before


class TestDefaults:
    @pytest.mark.parametrize(
        "value, rows",
        [
            (Haskett[int]([]), []),
            (Haskett[int]([1, 2]), [{"content": 1}, {"content": 2}]),
            (Haskett[Haskett[int]]([Haskett[int]([1, 2]), Haskett[int]([3])]),
             [{"content": [{"content": 1}, {"content": 2}]}, {"content": [{"content": 3}]}]),
            (Haskett[Size]([Size.LARGE]), [{"content": "l"}]),
        ],
    )
    def test_rows_and_round_trips(self, value, rows):
        cls = type(value)
        assert value.build_defaults() == rows
        assert cls.from_defaults(rows) == value
        assert cls.parse_from_disk_representation(value.serialize_to_disk_representation()) == value
        assert cls.load_root_defaults(value.build_root_defaults()) == value

    def test_elements_are_not_converted(self):
        value = Haskett[Haskett[int]]([[1], [2]])
        assert value.build_defaults() == [{"content": [1]}, {"content": [2]}]

    def test_disk_form_keeps_contents(self):
        value = Haskett[Norrish]([Norrish(a=1)])
        assert value.serialize_to_disk_representation() == [{"content": {"a": 1}}]
        assert Haskett[Norrish].parse_from_disk_representation([{"content": {"a": 1}}]) == value


class TestFromDefaults:
    @pytest.mark.parametrize("payload", [None, []])
    def test_no_rows(self, payload):
        value = Haskett[int].from_defaults(payload)
        assert type(value) is Haskett[int] and value == []

    def test_rows_reach_the_parser_as_specified(self):
        seen = []

        class Recorder(Norrish):
            @classmethod
            def from_defaults(cls, data, alias=None):
                seen.append(data)
                return data

        payload = [{"content": 1}, 2, {"content": 3, "default": 4}, {}, {"content": {"content": 5}}]
        kept = copy.deepcopy(payload)
        Haskett[Recorder].from_defaults(payload)
        assert seen == [1, 2, {"content": 3, "default": 4}, {}, {"content": 5}]
        assert payload == kept

    def test_a_list_subclass_is_read_like_a_list(self):
        assert Haskett[int].from_defaults(Haskett[int]([{"content": 4}])) == [4]

    @pytest.mark.parametrize(
        "cls, payload, kwargs, error, message",
        [
            (Haskett[int], {"content": 1}, {}, VantryParseError,
             "Expected list data for Haskett[int], got <class 'dict'>."),
            (Haskett, [{"content": 1}], {}, VantryTypeResolutionError, "Haskett must be parametrised."),
            (Haskett, {"content": 1}, {}, VantryParseError, "Expected list data for Haskett, got <class 'dict'>."),
            (Haskett, [1], {"alias": Haskett[int]}, VantryTypeResolutionError,
             "Haskett must be parametrized, e.g. Haskett[T](...)."),
            (Haskett[int], ["x"], {}, VantryParseError, None),
        ],
    )
    def test_refusals(self, cls, payload, kwargs, error, message):
        with pytest.raises(error) as info:
            cls.from_defaults(payload, **kwargs)
        if message is not None:
            assert str(info.value) == message

    def test_element_type_comes_from_the_alias(self):
        value = Haskett[str].from_defaults([{"content": "l"}], alias=Haskett[Size])
        assert type(value) is Haskett[str] and value == [Size.LARGE]


class TestField:
    def test_prototype_child_and_rows(self):
        metadata = {"content": {"display_name": "Item", "default": 9}, "description": "many"}
        kept = copy.deepcopy(metadata)
        field = Haskett[int].build_field_for_type(value=Haskett[int]([1, 2]), metadata=metadata)
        assert metadata == kept
        assert isinstance(field, FieldList)
        assert (field.name, field.description, field.default) == ("haskett[int]", "many", [{"content": 1}, {"content": 2}])
        [proto] = field.fields
        assert isinstance(proto, FieldInteger)
        assert (proto.name, proto.display_name, proto.default) == ("content", "Item", None)

    @pytest.mark.parametrize("value, rows", [
        (None, []), ([1, 2], []), (Haskett[str](["a"]), [{"content": "a"}]),
    ])
    def test_default_rows(self, value, rows):
        assert Haskett[int].build_field_for_type(value=value).default == rows

    def test_content_metadata_none_gives_an_empty_label(self):
        assert Haskett[int].build_field_for_type(metadata={"content": None}).fields[0].display_name == ""

    def test_prototype_default_factory_is_refused(self):
        with pytest.raises(VantryMetadataError) as info:
            Haskett[int].build_field_for_type(metadata={"content": {"default_factory": lambda: 1}})
        assert str(info.value) == (
            'Field metadata for Haskett[int].content holds a "default_factory", but the list\'s rows come from its value.'
        )

    def test_element_type_comes_from_the_specification(self):
        field = Haskett[str].build_field_for_type(type_specification=Haskett[int])
        assert isinstance(field.fields[0], FieldInteger)

    @pytest.mark.parametrize(
        "cls, kwargs, error, message",
        [
            (Haskett, {"metadata": {"default": []}}, VantryMetadataError, "Ambiguous default value."),
            (Haskett[int], {"metadata": {"content": 3}}, VantryMetadataError,
             "Field metadata for Haskett[int].content must be a dict, got <class 'int'>."),
            (Haskett, {}, VantryTypeResolutionError, "Haskett is not parametrized."),
            (Haskett, {"type_specification": Haskett}, VantryTypeResolutionError, "Haskett must be parametrised."),
            (Haskett, {"type_specification": list[int]}, VantryTypeResolutionError, "Alias must be a Haskett."),
            (Haskett, {"type_specification": "Haskett[int]"}, VantryTypeResolutionError, "Alias must be a Haskett."),
        ],
    )
    def test_refusals(self, cls, kwargs, error, message):
        with pytest.raises(error) as info:
            cls.build_field_for_type(**kwargs)
        assert str(info.value) == message


def test_nested_containers_round_trip():
    cls = Haskett[Morvell[Wendrel[int] | Size | Norrish]]
    member = Morvell[Wendrel[int] | Size | Norrish]
    value = cls([member(Wendrel[int](3)), member(Size.SMALL), member(Norrish(k=[1])), member(Wendrel[int]())])
    assert cls.from_defaults(value.build_defaults()) == value
    assert cls.parse_from_disk_representation(value.serialize_to_disk_representation()) == value


def test_rows_go_to_the_parser_the_module_names_now(monkeypatch):
    import halvorn.vantry.data.haskett as module

    seen = []

    def parser(data, alias):
        seen.append((data, alias))
        return data

    monkeypatch.setattr(module, "from_defaults", parser)
    assert Haskett[Norrish].from_defaults([{"content": {"a": 1}}, 2]) == [{"a": 1}, 2]
    assert seen == [({"a": 1}, Norrish), (2, Norrish)]


def test_unused_container_classes_stay_collectable():
    import gc
    import weakref

    class Entry(Norrish):
        pass

    refs = []
    for cls in (Haskett[Entry], Wendrel[Entry], Wendrel[Haskett[Entry]]):
        value = cls.from_defaults(cls.__origin__ is Haskett and [{"content": {}}] or {"default": False})
        cls.build_field_for_type(value=value)
        refs.append(weakref.ref(cls))
    del cls, value, Entry
    # The cache key of an outer class names the inner class until the outer
    # one is gone, so the inner one goes in the next collection.
    gc.collect()
    gc.collect()
    assert [ref() for ref in refs] == [None, None, None]


def test_module_offers_the_names_it_binds():
    import typing

    import halvorn.vantry.data.haskett as module
    import halvorn.vantry.data.ostrel as ostrel

    for name in ("ConfigValue", "OstrelData", "WrapperAlias", "ConfigType", "require_valid_config_type",
                 "build_defaults"):
        assert getattr(module, name) is getattr(ostrel, name)
    for name in ("TypeVar", "get_origin", "Any", "Type"):
        assert getattr(module, name) is getattr(typing, name)


def test_a_subclass_names_its_own_element_type():
    class Texts(Haskett[int]):
        @classmethod
        def _contained_type(cls, alias):
            return str

    assert isinstance(Texts.build_field_for_type().fields[0], FieldString)


@pytest.mark.parametrize("operation", ["build_defaults", "serialize_to_disk_representation"])
def test_rows_of_something_that_is_no_list_are_a_type_error(operation):
    with pytest.raises(TypeError):
        getattr(Haskett, operation)(5)


# ---------------------------------------------------------------------------
# Documentation


def test_documentation_and_parameters():
    assert Haskett.__doc__.splitlines()[0] == "List content of repeated items (e.g., dataclasses or other wrappers)."
    assert str(inspect.signature(Haskett.__class_getitem__)) == "(item, /)"
    assert str(inspect.signature(Haskett.build_field_for_type)) == (
        "(value=None, type_specification=None, name=None, metadata=None)"
    )
    assert Haskett[int].from_defaults(alias=Haskett[int], data=[{"content": 1}]) == [1]
