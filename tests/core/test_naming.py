from dataclasses import dataclass

import pytest

from halvorn.vantry.core.naming import display_class_name, display_value, python_identifier_to_type_key
from halvorn.vantry.typing.trumble import Trumble


class Haskett(Trumble):
    pass


class Morvell(Trumble):
    pass


def test_generated_names_give_distinct_keys():
    names = [Haskett[int].__name__, Haskett[str].__name__, Morvell[int | str].__name__, Morvell[int].__name__, "haskett"]
    keys = [python_identifier_to_type_key(n) for n in names]
    assert len(set(keys)) == len(keys)
    assert python_identifier_to_type_key("ImageSeries") == python_identifier_to_type_key("image_series")


@dataclass
class Point:
    x: int
    y: int


class BrokenRepr:
    def __repr__(self):
        raise RuntimeError("no")


@pytest.mark.parametrize("value", [Point.__new__(Point), BrokenRepr(), "x" * 1000])
def test_display_value_never_raises(value):
    text = display_value(value)
    assert isinstance(text, str) and len(text) <= 200


def test_display_class_name():
    assert display_class_name(Point) == "Point"
    assert display_class_name(list[int]) == "list[int]"
