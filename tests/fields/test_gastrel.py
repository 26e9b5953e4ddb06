import pytest
from pydantic import ValidationError

from halvorn.vantry.fields.gastrel import (
    BaseField,
    FieldBool,
    FieldData,
    FieldEnum,
    FieldFloat,
    FieldInteger,
    FieldJsonText,
    FieldList,
    FieldOptional,
    FieldString,
    FieldUnion,
)


@pytest.mark.parametrize("name, label", [("max_value", "Max value"), ("x", "X"), ("", "")])
def test_capitalize(name, label):
    assert BaseField.capitalize(name) == label


@pytest.mark.parametrize(
    "cls, default",
    [
        (FieldBool, True),
        (FieldInteger, 3),
        (FieldInteger, True),
        (FieldFloat, 1.5),
        (FieldString, "s"),
        (FieldJsonText, {"a": [1]}),
        (FieldOptional, False),
        (FieldList, [{"content": 1}]),
        (FieldUnion, "int"),
    ],
)
def test_defaults_are_kept_exactly(cls, default):
    f = cls(name="n", display_name="N", default=default)
    assert f.default == default and type(f.default) is type(default)
    assert f.model_dump()["default"] == default


@pytest.mark.parametrize("cls", [FieldBool, FieldInteger, FieldData, FieldEnum])
def test_unknown_keyword_refused(cls):
    with pytest.raises(ValidationError):
        cls(name="n", display_name="N", bogus=1)


@pytest.mark.parametrize("cls, default", [(FieldBool, 1), (FieldInteger, "3"), (FieldString, 3), (FieldFloat, "x")])
def test_wrong_default_refused(cls, default):
    with pytest.raises(ValidationError):
        cls(name="n", display_name="N", default=default)


def test_containers_dump_children_whole():
    child = FieldEnum(name="c", display_name="C", options=[{"text": "A", "value": 1}], default=1)
    inner = FieldData(name="inner", display_name="Inner", fields=[child])
    outer = FieldData(name="outer", display_name="Outer", description="d", fields=[inner, FieldBool(name="b", display_name="B")])
    assert outer.fields[0] is inner
    dump = outer.model_dump()
    assert type(dump) is dict
    assert dump["kind"] == "FieldData"
    assert dump["fields"][0]["fields"][0] == {
        "name": "c",
        "display_name": "C",
        "description": None,
        "options": [{"text": "A", "value": 1}],
        "default": 1,
        "kind": "FieldEnum",
    }
    assert dump["fields"][1]["kind"] == "FieldBool"
