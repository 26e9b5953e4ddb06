import enum
from dataclasses import dataclass

import pytest

from halvorn.vantry.core.exceptions import VantryError, VantryParseError, VantrySchemaError
from halvorn.vantry.data.ostrel import OstrelData
from halvorn.vantry.data.parse import from_defaults


class Color(enum.Enum):
    RED = "red"


@dataclass
class Echo(OstrelData):
    @classmethod
    def build_field_for_type(cls, value=None, type_specification=None, name=None, metadata=None):
        return None

    @classmethod
    def from_defaults(cls, data, alias=None):
        return ("echo", data, alias)


@pytest.mark.parametrize(
    "alias, data, expected",
    [
        (int, 3, 3),
        (int, True, True),
        (float, 2, 2.0),
        (float, 2.5, 2.5),
        (str, "s", "s"),
        (bool, False, False),
        (dict, {"a": 1}, {"a": 1}),
        (dict[str, int], {"a": 1}, {"a": 1}),
        (Color, "red", Color.RED),
        (Color, Color.RED, Color.RED),
    ],
)
def test_reads_primitives_and_enumerations(alias, data, expected):
    result = from_defaults(data=data, alias=alias)
    assert result == expected and type(result) is type(expected)


def test_dict_payload_is_copied_not_shared():
    data = {"a": 1}
    result = from_defaults(data=data, alias=dict)
    result["b"] = 2
    assert data == {"a": 1}


@pytest.mark.parametrize(
    "alias, data",
    [(int, "3"), (int, None), (float, True), (bool, 1), (str, 1), (dict, [1]), (Color, "blue"), (Color, [1])],
)
def test_refuses_payloads_of_the_wrong_kind(alias, data):
    with pytest.raises(VantryParseError):
        from_defaults(data=data, alias=alias)


@pytest.mark.parametrize("alias", [list[int], bytes, "int", None, int | str])
def test_unsupported_annotation(alias):
    with pytest.raises(VantrySchemaError):
        from_defaults(data=1, alias=alias)


def test_configurables_read_themselves():
    payload = {"k": 1}
    assert from_defaults(data=payload, alias=Echo) == ("echo", payload, Echo)
    assert payload == {"k": 1}
    assert issubclass(VantryParseError, VantryError)
