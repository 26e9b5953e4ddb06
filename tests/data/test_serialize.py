import copy
import enum
import inspect
from typing import Literal, Optional, TypeVar, Union

import pytest
from pydantic import ValidationError

from halvorn.vantry.core.exceptions import VantryError, VantrySchemaError, VantryTypeResolutionError
from halvorn.vantry.data import serialize as serialize_module
from halvorn.vantry.data.ostrel import OstrelData
from halvorn.vantry.data.serialize import build_field, instantiate_field
from halvorn.vantry.fields.gastrel import (
    BaseField,
    FieldBool,
    FieldEnum,
    FieldFloat,
    FieldInteger,
    FieldJsonText,
    FieldString,
)
from halvorn.vantry.typing.trumble import Trumble


class Color(enum.Enum):
    RED = 1
    GREEN = 2


class Shade(enum.Enum):
    DARK = "dark"


class Spy(Trumble, OstrelData):
    """A configurable whose field builder reports what it received."""

    @classmethod
    def build_field_for_type(cls, value=None, type_specification=None, name=None, metadata=None):
        return ("spy", value, type_specification, name, metadata)

    @classmethod
    def from_defaults(cls, data, alias=None):
        return None


T = TypeVar("T")


@pytest.mark.parametrize(
    "value_type, metadata, cls, default",
    [
        (None, {"default": 3}, FieldInteger, 3),
        (None, {"default": True}, FieldBool, True),
        (int, {"default": True}, FieldInteger, True),
        (int, None, FieldInteger, None),
        (float, {"default": 1.5}, FieldFloat, 1.5),
        (str, {"default": "s"}, FieldString, "s"),
        (dict[str, int], {"default": {"a": 1}}, FieldJsonText, {"a": 1}),
        (bool, {"default": None}, FieldBool, None),
    ],
)
def test_primitive_fields(value_type, metadata, cls, default):
    f = build_field(name="my_field", value_type=value_type, metadata=metadata)
    assert type(f) is cls
    assert f.name == "my_field"
    assert f.display_name == BaseField.capitalize("my_field")
    assert f.default == default


@pytest.mark.parametrize("metadata", [None, {"default": None}])
def test_no_annotation_without_default(metadata):
    with pytest.raises(VantryError, match=r"^Field 'n' needs a type annotation because default is None\.$"):
        build_field("n", metadata=metadata)
    with pytest.raises(VantryError, match="needs a type annotation"):
        build_field("n", type(None))


@pytest.mark.parametrize(
    "value_type, default, kind, shown",
    [
        (float, 1, "float", "<class 'int'>"),
        (float, True, "float", "<class 'bool'>"),
        (bool, 1, "bool", "<class 'int'>"),
        (int, "1", "int", "<class 'str'>"),
        (str, 1, "str", "<class 'int'>"),
        (dict, [1], "dict", "<class 'list'>"),
        (Color, 1, "enum.Enum", "<class 'int'>"),
    ],
)
def test_wrong_default_kind(value_type, default, kind, shown):
    with pytest.raises(VantryError) as info:
        build_field("f", value_type, {"default": default})
    assert str(info.value) == f"Field 'f' expects {kind} default, got {shown}."


@pytest.mark.parametrize("annotation", [Optional[int], int | None, Union[int, None]])
def test_optional_unions_are_refused(annotation):
    with pytest.raises(VantryTypeResolutionError) as info:
        build_field("o", annotation)
    assert str(info.value) == f"'o' is annotated as Optional/None-union ({annotation!r}). Use Wendrel[...] instead."


@pytest.mark.parametrize("annotation", [Union[int, str], int | str])
def test_unions_are_refused(annotation):
    with pytest.raises(VantryTypeResolutionError) as info:
        build_field("u", annotation)
    assert str(info.value) == f"'u' is annotated as a Union ({annotation!r}). Use Morvell[...] instead."


@pytest.mark.parametrize("annotation, shown", [(Literal[1], None), (T, "~T"), ("int", "'int'")])
def test_non_class_annotations(annotation, shown):
    with pytest.raises(VantrySchemaError) as info:
        build_field("s", annotation)
    bare = shown or repr(Literal)
    assert str(info.value) == (
        f"Unsupported field type {bare} for field 's'. If this is Annotated or a custom "
        "typing construct, strip it before calling _build_field."
    )


@pytest.mark.parametrize("annotation, shown", [(list[int], "<class 'list'>"), (bytes, "<class 'bytes'>")])
def test_unsupported_classes(annotation, shown):
    with pytest.raises(VantryError, match=rf"^Unsupported field type {shown} for field 'x'\.$"):
        build_field("x", annotation)


def test_enum_field():
    f = build_field("c", Color, {"default": Color.GREEN})
    assert type(f) is FieldEnum
    assert f.options == [{"text": "RED", "value": 1}, {"text": "GREEN", "value": 2}]
    assert f.default == 2
    assert build_field("c", Color).default is None
    assert "default" not in build_field("c", Color).model_fields_set
    # A member of another enumeration passes, and its value is the default.
    assert build_field("c", Color, {"default": Shade.DARK}).default == "dark"


def test_configurable_annotation_goes_to_its_builder():
    md = {"default": "d", "description": "text", "name": "other", "input": FieldString}
    result = build_field("w", Spy[int], md)
    assert result == ("spy", "d", Spy[int], "w", {"description": "text", "name": "other", "input": FieldString})
    # The annotation comes from the default when none is given.
    assert build_field("w", metadata={"default": Spy[int]()})[2] is Spy[int]
    alias = Spy[int].typing_alias()
    assert build_field("w", alias)[2] is alias


def test_metadata_name_dropped_for_primitives_but_checked_by_instantiate():
    assert build_field("a", int, {"name": "b"}).name == "a"
    with pytest.raises(VantryError) as info:
        instantiate_field(FieldInteger, "a", {"name": "b"})
    assert str(info.value) == "Ambiguous name provided. Provided name=a as argument and name = b in the metadata."
    assert instantiate_field(FieldInteger, "a", {"name": "a"}).name == "a"


@pytest.mark.parametrize("fallback, md", [(None, {}), (FieldString, {"input": None}), (int, {}), (FieldString, {"input": "x"})])
def test_instantiate_needs_a_field_class(fallback, md):
    with pytest.raises(VantryError) as info:
        instantiate_field(fallback, "a", md)
    assert str(info.value) == (
        "BaseField has to be specified either as default_input (fallback) or via the metadata as BaseField subclass."
    )


def test_input_overrides_fallback_and_display_name_is_used_unchanged():
    f = build_field("a", str, {"input": FieldInteger, "display_name": "", "default": None})
    assert type(f) is FieldInteger
    assert f.display_name == ""


def test_refused_keywords_list_remaining_keys_with_cause():
    with pytest.raises(VantryError) as info:
        instantiate_field(FieldInteger, "a", {"input": FieldInteger, "display_name": "A", "default": None,
                                              "description": "d", "bogus": 1})
    text = str(info.value)
    assert text.startswith("Invalid metadata for field FieldInteger: keys=[description, bogus]. ")
    assert isinstance(info.value.__cause__, ValidationError)
    assert str(info.value.__cause__) in text

    with pytest.raises(VantryError) as info:
        instantiate_field(FieldInteger, "a", {1: "x"})
    assert str(info.value).startswith("Invalid metadata for field FieldInteger: keys=[1]. ")
    assert isinstance(info.value.__cause__, TypeError)

    with pytest.raises(VantryError, match=r"^Invalid metadata for field FieldInteger: keys=\[default\]"):
        instantiate_field(FieldInteger, "a", {"default": "not a number"})


def test_other_constructor_errors_pass_through():
    class Exploding(BaseField):
        def __init__(self, **kwargs):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        instantiate_field(Exploding, "a", {})


@pytest.mark.parametrize(
    "call",
    [
        lambda md: build_field("a", int, md),
        lambda md: build_field("a", Color, md),
        lambda md: build_field("a", Spy, md),
        lambda md: build_field("a", float, md),
        lambda md: instantiate_field(FieldInteger, "a", md),
    ],
)
def test_caller_metadata_never_changes(call):
    md = {"default": 1, "name": "a", "display_name": "A", "input": FieldInteger, "description": "d"}
    before = copy.deepcopy(md)
    try:
        call(md)
    except VantryError:
        pass
    assert md == before


@pytest.mark.parametrize(
    "args",
    [
        dict(name=1, value_type=int),
        dict(name="a", value_type=int, metadata=[1]),
    ],
)
def test_build_field_argument_types(args):
    with pytest.raises(TypeError):
        build_field(**args)


@pytest.mark.parametrize("md", [None, []])
def test_instantiate_argument_types(md):
    with pytest.raises(TypeError):
        instantiate_field(FieldInteger, "a", md)


@pytest.mark.parametrize(
    "default_input, name, md, message",
    [
        (None, 1, {}, "BaseField has to be specified either as default_input (fallback) or via the metadata as "
                      "BaseField subclass."),
        (FieldInteger, 1, {"name": "a"}, "Ambiguous name provided. Provided name=1 as argument and name = a in the "
                                         "metadata."),
        (FieldInteger, 1, {"description": "d"}, "Invalid metadata for field FieldInteger: keys=[description]. "),
        (FieldInteger, None, {"display_name": "X"}, "Invalid metadata for field FieldInteger: keys=[]. "),
    ],
)
def test_instantiate_non_text_name_follows_the_steps(default_input, name, md, message):
    with pytest.raises(VantryError) as info:
        instantiate_field(default_input, name, md)
    assert str(info.value).startswith(message)
    if message.startswith("Invalid metadata"):
        assert isinstance(info.value.__cause__, ValidationError)


class Box(OstrelData):
    @classmethod
    def build_field_for_type(cls, value=None, type_specification=None, name=None, metadata=None):
        return ("box", value, metadata)

    @classmethod
    def from_defaults(cls, data, alias=None):
        return cls()


def test_default_factory_gives_the_default_where_one_is_shown():
    calls = []

    def factory(value=7):
        calls.append(1)
        return value

    md = {"default_factory": factory, "description": "d"}
    built = build_field("x", int, md)
    assert (built.default, built.description) == (7, "d")
    assert md == {"default_factory": factory, "description": "d"}
    assert "default_factory" not in built.model_dump()
    assert build_field("x", None, {"default_factory": factory}).default == 7
    assert build_field("x", int, {"default": 2, "default_factory": factory}).default == 2
    assert build_field("b", Box, {"default_factory": factory, "k": 1}) == ("box", 7, {"k": 1})
    assert calls == [1, 1, 1]
    assert build_field("x", int, {"default_factory": None}).default is None


def test_default_factory_is_refused_where_nothing_reads_it():
    with pytest.raises(VantryError, match=r"^Invalid metadata for field FieldInteger: keys=\[default_factory\]"):
        instantiate_field(FieldInteger, "x", {"default_factory": lambda: 1})


# ---------------------------------------------------------------------------
# Documentation: the texts that come first, and the parameters help() shows


@pytest.mark.parametrize(
    "obj, first",
    [
        (serialize_module, "General serialization functionality that can deal with primitive types and Ostrels."),
        (build_field, "Fallback: build a field for a particular value."),
        (instantiate_field, "Used to instantiate UI fields."),
    ],
)
def test_docstring_starts_with_its_own_text(obj, first):
    assert obj.__doc__.splitlines()[0] == first


def test_build_field_documents_its_arguments():
    doc = build_field.__doc__
    for line in ["name: Name of the field.", "value_type: Optional wrapper type for configurable data.",
                 "metadata: Field metadata, including display name and description."]:
        assert line in doc


@pytest.mark.parametrize(
    "fn, signature",
    [
        (build_field, "(name, value_type=None, metadata=None)"),
        (instantiate_field, "(default_input, name, metadata)"),
    ],
)
def test_signature_names_the_parameters(fn, signature):
    assert str(inspect.signature(fn)) == signature


def test_parameters_are_taken_by_keyword_too():
    field = build_field(metadata={"default": 3}, name="n")
    assert isinstance(field, FieldInteger)
    assert isinstance(instantiate_field(metadata={}, name="n", default_input=FieldString), FieldString)
