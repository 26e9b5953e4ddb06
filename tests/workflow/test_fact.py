import math
import typing
from dataclasses import FrozenInstanceError, dataclass
from typing import Any

import pytest

from halvorn.vantry.core.exceptions import InvalidFactError, VantryImplementationError
from halvorn.vantry.workflow.fact import FactChange, FactKey, ProducedFacts


@dataclass(frozen=True)
class GeneratedKey:
    """What the host's record generator makes of the same two fields."""

    variable_name: str
    expected_type: Any


class Shape:
    class Corner:
        pass


class Keyed:
    @classmethod
    def type_key(cls):
        return "my_own_key"


NAN = math.nan


# ---------------------------------------------------------------------------
# Keys as records


def test_keys_built_every_way_are_one_key():
    keys = [
        FactKey("size", int),
        FactKey(variable_name="size", expected_type=int),
        FactKey[Any]("size", int),
        FactKey[int](expected_type=int, variable_name="size"),
    ]
    assert all(k == keys[0] and not (k != keys[0]) for k in keys)
    assert len({hash(k) for k in keys}) == 1
    assert len(set(keys)) == 1
    assert type(keys[2]) is FactKey
    assert "__orig_class__" not in vars(keys[2])


@pytest.mark.parametrize(
    "left, right",
    [
        (("size", int), ("size", int)),
        (("size", int), ("size", str)),
        (("size", int), ("Size", int)),
        (("a b", list[int]), ("a b", list[int])),
        (("n", NAN), ("n", NAN)),
        (("n", NAN), ("n", float("nan"))),
        (("", None), ("", None)),
        ((1, 2), (1, 2.0)),
    ],
)
def test_equality_and_hash_are_the_generated_ones(left, right):
    ours, theirs = FactKey(*left), FactKey(*right)
    ref_left, ref_right = GeneratedKey(*left), GeneratedKey(*right)
    assert (ours == theirs) == (ref_left == ref_right)
    assert (ours != theirs) == (ref_left != ref_right)
    assert hash(ours) == hash(ref_left) == hash(left)
    assert hash(theirs) == hash(ref_right)


def test_a_key_equals_only_a_key_of_its_own_class():
    class Sub(FactKey):
        pass

    key = FactKey("size", int)
    assert key != Sub("size", int) and Sub("size", int) != key
    assert Sub("size", int) == Sub("size", int)
    assert hash(Sub("size", int)) == hash(key)
    assert key != "size int"
    assert key != key.identifier
    assert key != GeneratedKey("size", int)


def test_keys_are_frozen_and_unordered():
    key = FactKey("size", int)
    with pytest.raises(FrozenInstanceError):
        key.variable_name = "other"
    with pytest.raises(FrozenInstanceError):
        del key.expected_type
    assert key == FactKey("size", int)
    with pytest.raises(TypeError):
        key < FactKey("t", int)  # noqa: B015


def test_a_key_with_an_unhashable_type_compares_but_does_not_hash():
    key = FactKey("items", [int])
    assert key == FactKey("items", [int])
    with pytest.raises(TypeError):
        hash(key)
    with pytest.raises(TypeError):
        {key: 1}


@pytest.mark.parametrize(
    "args, kwargs", [(("size",), {}), (("size", int, 1), {}), ((), {"name": "x"})]
)
def test_constructor_refuses_missing_and_surplus_arguments(args, kwargs):
    with pytest.raises(TypeError):
        FactKey(*args, **kwargs)


def test_printable_forms():
    key = FactKey("size", int)
    assert repr(key) == "FactKey(variable_name='size', expected_type=<class 'int'>)"
    assert key.identifier == ("size", int)
    assert key.identifier is not key.identifier


@pytest.mark.parametrize(
    "key, text",
    [
        (FactKey("size", int), "size int"),
        (FactKey("corner of the shape", Shape.Corner), "corner of the shape corner"),
        (FactKey("k", Keyed), "k my_own_key"),
        (FactKey("image", "ImageSeries"), "image image_series"),
    ],
)
def test_text_form_is_name_blank_type_key(key, text):
    assert str(key) == text
    assert f"{key}" == format(key, "") == text


def test_text_form_of_a_type_form_is_the_lookup_error():
    with pytest.raises(VantryImplementationError, match=r"^Invalid type key lookup: list\[int\]$"):
        str(FactKey("xs", list[int]))


# ---------------------------------------------------------------------------
# check


class Refusing:
    """A type form without a name, that no value passes."""

    def __instancecheck__(self, instance):
        return False

    def __str__(self):
        return "nothing at all"


def test_check_returns_the_value_itself():
    value = [1, 2]
    assert FactKey("xs", list).check(value) is value
    assert FactKey("xs", list).check(value=value) is value
    assert FactKey("flag", bool | None).check(None) is None


def test_a_parametrised_form_is_decided_by_its_origin():
    key = FactKey("xs", list[int])
    mixed = [1, "two"]
    assert key.check(mixed) is mixed
    assert FactKey("xs", typing.List[int]).check(mixed) is mixed


@pytest.mark.parametrize(
    "key, value, message",
    [
        (FactKey("size", int), "3", "Fact 'size' is not of type int."),
        (FactKey("corner", Shape.Corner), 1, "Fact 'corner' is not of type Corner."),
        # The name is the declared form's, not its origin's.
        (FactKey("xs", typing.List[int]), (1,), "Fact 'xs' is not of type List."),
        (FactKey("xs", list[int]), (1,), "Fact 'xs' is not of type list."),
        (FactKey("x", Refusing()), 1, "Fact 'x' is not of type nothing at all."),
    ],
)
def test_check_refuses_a_value_of_another_type(key, value, message):
    with pytest.raises(InvalidFactError) as info:
        key.check(value)
    assert str(info.value) == message
    assert info.value.__cause__ is None
    assert info.value.__context__ is None


@pytest.mark.parametrize("form", [5, "int"])
def test_check_refuses_a_form_that_cannot_be_tested(form):
    with pytest.raises(InvalidFactError) as info:
        FactKey("n", form).check(1)
    assert str(info.value) == f"Fact 'n' has unsupported type annotation {form!r}."
    assert isinstance(info.value.__cause__, TypeError)


def test_other_errors_of_the_instance_test_pass_once():
    calls = []

    class Meta(type):
        def __instancecheck__(cls, instance):
            calls.append(instance)
            raise ValueError("cannot tell")

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(ValueError, match="cannot tell"):
        FactKey("odd", Odd).check(3)
    assert calls == [3]


# ---------------------------------------------------------------------------
# Changes


def test_change_records():
    change = FactChange(old_value=None, new_value=[1])
    assert change == FactChange(None, [1])
    assert change != FactChange(old_value=[1], new_value=None)
    assert repr(change) == "FactChange(old_value=None, new_value=[1])"
    with pytest.raises(FrozenInstanceError):
        change.new_value = 2
    with pytest.raises(TypeError):
        hash(change)
    assert hash(FactChange(1, 2)) == hash((1, 2))
    with pytest.raises(TypeError):
        FactChange(old_value=1)


def test_produced_facts_is_a_plain_dictionary():
    produced = ProducedFacts()
    assert produced == {} and isinstance(produced, dict)
    assert ProducedFacts.__orig_bases__ == (dict[FactKey[Any], FactChange[Any]],)
    assert ProducedFacts.__mro__[1:] == (dict, object)
