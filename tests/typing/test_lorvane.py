import logging
from abc import ABC
from typing import Any, Generic, TypeVar

import pytest

from halvorn.vantry.core.exceptions import VantryImplementationError, VantryUserError
from halvorn.vantry.typing.lorvane import (
    SupportsTypeKey,
    get_implementation,
    get_implementations,
    resolve_generic_arg,
    resolve_generic_args,
    subclasses,
    type_args_of,
    type_key,
    type_key_class,
)
from halvorn.vantry.typing.trumble import Trumble

T = TypeVar("T")


class X(Trumble):
    pass


class Unrelated:
    pass


class IntList(list[T]):
    pass


class DerivedList(IntList):
    pass


class GenericPair(Generic[T]):
    pass


class TestTypeArgs:
    @pytest.mark.parametrize(
        "tp, of, expected",
        [
            (X[int, str], None, (int, str)),
            (X[int, str], X, (int, str)),
            (list[int], None, (int,)),
            (list[int], list, (int,)),
            (list[int], dict, ()),
            (IntList, None, (T,)),
            (IntList, dict, ()),
            (DerivedList, None, (T,)),  # generic bases seen through inheritance
            (GenericPair[int], GenericPair, (int,)),
            (Unrelated, None, ()),
            (5, None, ()),
            (None, None, ()),
        ],
    )
    def test_type_args_of(self, tp, of, expected):
        assert type_args_of(tp, of=of) == expected

    def test_unrelated_origin_falls_through_to_generic_bases(self):
        class Typed(Trumble, Generic[T]):
            pass

        assert type_args_of(Typed[int], of=Unrelated) == ()
        assert type_args_of(Typed[int], of=Generic) == (T,)

    def test_alias_from_typing_alias(self):
        alias = X[int].typing_alias()
        assert type_args_of(alias) == (int,)
        assert type_args_of(alias, of=X) == (int,)

    def test_recorded_arguments_must_be_a_tuple(self):
        class Broken:
            __type_args__ = [int]

        with pytest.raises(TypeError):
            type_args_of(Broken)

    def test_resolve_generic_args(self):
        assert resolve_generic_args(X[int, str]) == (int, str)
        assert resolve_generic_args(list[int], of=dict) == ()

    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            ({"of": dict, "index": 0, "default": None}, None),
            ({"of": dict}, Any),
            ({"index": 5, "default": "d"}, "d"),
            ({"index": -1}, str),
            ({"index": 1.7}, str),  # a number is converted to an integer
            ({}, int),
        ],
    )
    def test_resolve_generic_arg(self, kwargs, expected):
        assert resolve_generic_arg(X[int, str], **kwargs) == expected

    def test_resolve_generic_arg_errors(self):
        with pytest.raises(IndexError):
            resolve_generic_arg(int, index=-1)
        with pytest.raises(TypeError):
            resolve_generic_arg(X[int], index="0")


class WithKey:
    @classmethod
    def type_key(cls):
        return "Exact Key"


class InheritsKey(WithKey):
    pass


class TextKey:
    type_key = "not a method"


class WrongResult:
    @classmethod
    def type_key(cls):
        return 5


class RaisesTypeError:
    @classmethod
    def type_key(cls):
        raise TypeError("bad key")


class RaisesOther:
    @classmethod
    def type_key(cls):
        raise KeyError("other")


class ProtocolOnly(SupportsTypeKey):
    pass


class TestTypeKeys:
    @pytest.mark.parametrize(
        "tp, key",
        [
            ("ImageSeries", "image_series"),
            ("image_series", "image_series"),
            (Unrelated, "unrelated"),
            (WithKey, "Exact Key"),
            (InheritsKey, "Exact Key"),
            (ProtocolOnly, None),
        ],
    )
    def test_type_key_class(self, tp, key):
        assert type_key_class(tp) == key

    @pytest.mark.parametrize("tp", [TextKey, WrongResult, RaisesTypeError, list[int], None, 3])
    def test_invalid_lookup(self, tp):
        with pytest.raises(VantryImplementationError) as info:
            type_key_class(tp)
        assert str(info.value) == f"Invalid type key lookup: {tp}"
        assert info.value.__cause__ is None

    def test_type_error_is_the_context(self):
        with pytest.raises(VantryImplementationError) as info:
            type_key_class(RaisesTypeError)
        assert isinstance(info.value.__context__, TypeError)
        assert str(info.value.__context__) == "bad key"

    def test_other_errors_of_the_class_method_pass(self):
        with pytest.raises(KeyError):
            type_key_class(RaisesOther)

    def test_type_key_of_values(self):
        assert type_key(5) == type_key_class(int) == "int"
        assert type_key(WithKey()) == "Exact Key"
        with pytest.raises(VantryImplementationError) as info:
            type_key(int)
        assert str(info.value) == "The function type_key expects an instance, not a type <class 'int'>."


class Base:
    pass


class Child(Base):
    pass


class GrandChild(Child):
    pass


class Other(Base):
    pass


class Diamond(GrandChild, Other):
    pass


class Virtual(ABC):
    pass


class TestSubclasses:
    def test_walks_all_descendants_once(self):
        assert subclasses(Base) == {Child, GrandChild, Other, Diamond}

    def test_virtual_subclasses_are_not_found(self):
        class Registered:
            pass

        Virtual.register(Registered)
        assert subclasses(Virtual) == set()

    def test_non_class_has_no_subclasses(self):
        assert subclasses(5) == set()


class KeyedBase:
    pass


class CamelName(KeyedBase):
    pass


class camel_name(KeyedBase):  # noqa: N801 - the same key as CamelName
    pass


class Unique(KeyedBase):
    pass


class TestGetImplementation:
    def test_finds_grandchild_by_key(self):
        assert get_implementation(Base, "grand_child") is GrandChild
        with pytest.raises(VantryUserError, match=r"^Class for base not found\.$"):
            get_implementation(Base, "base")  # never the base itself

    def test_ambiguity_is_an_error(self):
        with pytest.raises(VantryImplementationError) as info:
            get_implementation(KeyedBase, "camel_name")
        text = str(info.value)
        assert text.startswith(f"Name ambiguity for {KeyedBase}'s subclasses: Multiple candidates [")
        assert text.endswith("] for camel_name.")

    def test_ambiguity_with_continue_multiple_logs_and_returns_one(self, caplog):
        with caplog.at_level(logging.WARNING, logger="halvorn.vantry.typing.lorvane"):
            found = get_implementation(KeyedBase, "camel_name", continue_multiple=True)
        assert found in (CamelName, camel_name)
        assert caplog.records[0].getMessage().startswith("Name ambiguity for ")

    def test_none_name_matches_every_descendant(self):
        assert set(get_implementations(KeyedBase)) == {CamelName, camel_name, Unique}
        assert get_implementation(KeyedBase, "unique", ignore_list=[]) is Unique
        with pytest.raises(VantryImplementationError, match=r"for None\.$"):
            get_implementation(KeyedBase, None)

    def test_ignored_classes_are_not_asked_for_their_key(self):
        class Root:
            pass

        class Broken(Root):
            type_key = "not a method"

        class Fine(Root):
            pass

        assert get_implementation(Root, "fine", ignore_list=[Broken]) is Fine
        with pytest.raises(VantryImplementationError, match="Invalid type key lookup"):
            get_implementation(Root, "fine")

    def test_default_is_returned_unchecked(self):
        assert get_implementation(Base, "missing", default=int) is int

    @pytest.mark.parametrize(
        "default, found",
        [
            (lambda: Child, Child),
            (lambda: None, None),
            (lambda: int, None),
            (lambda: 5, None),  # the subclass test's type error is swallowed
        ],
    )
    def test_base_default(self, default, found):
        class Root:
            pass

        class Leaf(Root):
            pass

        Root.default = staticmethod(lambda: {Child: Leaf}.get(default(), default()))
        if found is None:
            with pytest.raises(VantryUserError, match=r"^Class for missing not found\.$"):
                get_implementation(Root, "missing")
        else:
            assert get_implementation(Root, "missing") is Leaf

    @pytest.mark.parametrize("error", [ValueError, TypeError])
    def test_base_default_errors_are_swallowed(self, error):
        class Root:
            @staticmethod
            def default():
                raise error("no default")

        with pytest.raises(VantryUserError) as info:
            get_implementation(Root, "x")
        assert info.value.__context__ is None and info.value.__cause__ is None

    def test_other_base_default_errors_pass(self):
        class Root:
            @staticmethod
            def default():
                raise KeyError("boom")

        with pytest.raises(KeyError):
            get_implementation(Root, "x")

    def test_non_class_goes_to_default_handling(self):
        with pytest.raises(VantryUserError, match=r"^Class for x not found\.$"):
            get_implementation(5, "x")

    def test_generated_classes_take_part_while_alive(self):
        class Holder(Trumble):
            pass

        alive = Holder[int]
        assert get_implementation(Holder, type_key_class(alive)) is alive

    @pytest.mark.parametrize(
        "kwargs",
        [{"sub_class_name": 5}, {"ignore_list": (Child,)}, {"sub_class_name": b"child"}],
    )
    def test_argument_types_are_checked(self, kwargs):
        with pytest.raises(TypeError):
            get_implementations(Base, **kwargs)
