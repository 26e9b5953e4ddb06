import copy
import inspect

import pytest

from halvorn.vantry.core.exceptions import VantryMetadataError, VantryValidationError
from halvorn.vantry.data.norrish import Norrish
from halvorn.vantry.fields.gastrel import FieldJsonText


class Sub(Norrish):
    pass


def test_is_a_dictionary_without_record_fields():
    value = Norrish({"a": 1})
    assert isinstance(value, dict) and value == {"a": 1}
    assert list(Norrish.get_subfield_descriptors()) == []


class TestField:
    def test_without_value(self):
        field = Norrish.build_field_for_type(name="")
        assert isinstance(field, FieldJsonText)
        assert field.name == "norrish" and field.default is None

    @pytest.mark.parametrize("value", [Norrish(), Norrish(a=[1]), {"b": 2}, [("c", 3)]])
    def test_default_is_a_plain_copy(self, value):
        field = Norrish.build_field_for_type(value=value)
        assert type(field.default) is dict and field.default == dict(value)
        assert field.default is not value

    def test_refuses_a_default_in_metadata(self):
        metadata = {"default": {}, "description": "d"}
        with pytest.raises(VantryMetadataError, match=r"^Ambiguous default value\.$"):
            Norrish.build_field_for_type(value=Norrish(), metadata=metadata)
        assert metadata == {"default": {}, "description": "d"}


class TestPayloads:
    def test_defaults_are_a_shallow_plain_copy(self):
        inner = Norrish(x=1)
        value = Norrish(a=inner)
        payload = value.build_defaults()
        assert type(payload) is dict and payload == value and payload["a"] is inner

    def test_from_defaults_of_own_instance_is_that_instance(self):
        value = Norrish(a=1)
        assert Norrish.from_defaults(value) is value

    def test_from_defaults_copies(self):
        data = {"a": 1, 2: "two"}
        value = Norrish.from_defaults(data)
        data["b"] = 2
        assert type(value) is Norrish and value == {"a": 1, 2: "two"}

    def test_subclass_reads_a_base_instance_into_its_own_class(self):
        value = Sub.from_defaults(Norrish(a=1))
        assert type(value) is Sub and value == {"a": 1}

    @pytest.mark.parametrize("data, message", [
        (None, "Expected dict for Norrish, got None."),
        ([1], "Expected dict for Norrish, got <class 'list'>."),
    ])
    def test_refusals(self, data, message):
        with pytest.raises(VantryValidationError) as info:
            Norrish.from_defaults(data)
        assert str(info.value) == message

    @pytest.mark.parametrize("value", [Norrish(), Norrish(a={"b": [1, 2]}, c=None)])
    def test_round_trips(self, value):
        disk = value.serialize_to_disk_representation()
        assert type(disk) is dict and disk == value
        assert Norrish.parse_from_disk_representation(copy.deepcopy(disk)) == value
        assert Norrish.load_root_defaults(value.build_root_defaults()) == value
        assert value.build_root_defaults() == {"norrish": dict(value)}

    def test_root_defaults_without_the_key_read_the_whole_dictionary(self):
        assert Norrish.load_root_defaults({"a": 1}) == {"a": 1}
        with pytest.raises(VantryValidationError):
            Norrish.load_root_defaults({"norrish": 3})


# ---------------------------------------------------------------------------
# Documentation


def test_class_documentation():
    assert Norrish.__doc__.startswith(
        "Untyped JSON object payload.\n\n"
        "This is a leaf type: it is not recursively parsed/validated beyond being a dict."
    )


def test_signature_of_the_constructor():
    """The dictionary constructor has no signature inspect can read; the
    class states it, and a subclass with its own __init__ shows that one."""

    class Sized(Norrish):
        def __init__(self, size, *, unit="px"):
            super().__init__(size=size, unit=unit)

    assert str(inspect.signature(Norrish)) == "(mapping=(), /, **kwargs)"
    assert str(inspect.signature(Sized)) == "(size, *, unit='px')"
    assert Norrish({"a": 1}, b=2) == {"a": 1, "b": 2}
