import dataclasses
import enum
import inspect
from collections import OrderedDict
from dataclasses import dataclass, field
from decimal import Decimal
from fractions import Fraction

import pytest

from halvorn.vantry.core.exceptions import VantryError, VantryImplementationError
from halvorn.vantry.data.base import BaseContent
from halvorn.vantry.data.ostrel import (
    OstrelData,
    build_defaults,
    inject_and_validate,
    require_valid_config_type,
    require_valid_config_value,
    serialize_to_disk_representation,
)
from halvorn.vantry.typing.lorvane import type_key_class
from halvorn.vantry.typing.trumble import Trumble
from halvorn.vantry.utils.utils import is_instance_of, is_subclass_of


class Concrete(OstrelData):
    """A record configurable whose two class operations record their calls."""

    calls: list = []

    @classmethod
    def build_field_for_type(cls, value=None, type_specification=None, name=None, metadata=None):
        cls.calls.append(("field", value, type_specification, name, metadata))
        return "field"

    @classmethod
    def from_defaults(cls, data, alias=None):
        cls.calls.append(("defaults", data, alias))
        return data


@dataclass
class Inner(Concrete):
    a: int = 1
    b: list = field(default_factory=list)


@dataclass
class Outer(Concrete):
    inner: Inner = field(default_factory=Inner)
    label: str = "x"
    extra: object = None


class Color(enum.Enum):
    RED = "red"
    GREEN = "green"


class Registered(enum.Enum):
    ONE = 1

    def build_defaults(self):
        return f"defaults:{self.value}"

    def serialize_to_disk_representation(self):
        return f"disk:{self.value}"

    @classmethod
    def build_field_for_type(cls, value=None, type_specification=None, name=None, metadata=None):
        return None

    @classmethod
    def from_defaults(cls, data, alias=None):
        return cls(data)


OstrelData.register(Registered)


@pytest.fixture(autouse=True)
def _clear_calls():
    Concrete.calls.clear()


def test_record_base_with_exactly_two_abstract_operations():
    assert dataclasses.is_dataclass(OstrelData)
    assert dataclasses.fields(OstrelData) == ()
    assert issubclass(OstrelData, BaseContent)
    assert OstrelData.__abstractmethods__ == frozenset({"build_field_for_type", "from_defaults"})
    with pytest.raises(TypeError):
        OstrelData()

    @dataclass
    class Half(OstrelData):
        @classmethod
        def from_defaults(cls, data, alias=None):
            return None

    with pytest.raises(TypeError):
        Half()
    # The base bodies run (through super(), say) and give none.
    assert OstrelData.from_defaults({}) is None
    assert OstrelData.build_field_for_type() is None


def test_operations_in_class_body_order():
    names = [n for n in vars(OstrelData) if not n.startswith("_")]
    assert names == [
        "get_subfield_descriptors",
        "build_field_for_type",
        "build_field",
        "build_defaults",
        "build_root_defaults",
        "serialize_to_disk_representation",
        "from_defaults",
        "parse_from_disk_representation",
        "load_root_defaults",
        "register",
    ]


def test_defaults_payload_recurses_and_keeps_plain_values():
    value = Outer(inner=Inner(a=2, b=[1]), label="y", extra=Color.RED)
    payload = value.build_defaults()
    assert payload == {"inner": {"a": 2, "b": [1]}, "label": "y", "extra": Color.RED}
    # Plain containers go in as the very objects: the payload aliases the value.
    assert payload["inner"]["b"] is value.inner.b
    assert value.serialize_to_disk_representation() == payload
    assert build_defaults(value) == payload
    assert serialize_to_disk_representation(value) == payload


def test_registered_member_contributes_its_own_payloads():
    value = Outer(extra=Registered.ONE)
    assert value.build_defaults()["extra"] == "defaults:1"
    assert value.serialize_to_disk_representation()["extra"] == "disk:1"


@pytest.mark.parametrize("val", [None, 3, 2.5, "t", True, [1], {"a": 1}, Color.GREEN])
def test_module_functions_return_non_configurable_values_themselves(val):
    assert build_defaults(val) is val
    assert serialize_to_disk_representation(val=val) is val


def test_record_without_fields_and_list_based_configurable():
    @dataclass
    class Empty(Concrete):
        pass

    @dataclass
    class Rows(list, Concrete):
        pass

    rows = Rows()
    rows.extend([1, 2])
    assert Empty().build_defaults() == {}
    assert rows.build_defaults() == {} == rows.serialize_to_disk_representation()


def test_missing_attribute_names_every_descriptor():
    @dataclass
    class Required(Concrete):
        inner: Inner
        label: str
        extra: object

    broken = Required.__new__(Required)
    broken.inner = Inner()
    with pytest.raises(VantryError) as info:
        broken.build_defaults()
    text = str(info.value)
    assert text.startswith("Missing attribute on test_missing_attribute_names_every_descriptor.<locals>.Required instance ")
    assert text.endswith(".Required field names: inner, label, extra")
    assert isinstance(info.value.__cause__, AttributeError)
    with pytest.raises(VantryError, match="^Missing attribute on .*Required instance "):
        broken.serialize_to_disk_representation()


def test_nested_missing_attribute_passes_through_unchanged():
    @dataclass
    class Bare(Concrete):
        a: int

    inner = Bare.__new__(Bare)
    with pytest.raises(VantryError) as info:
        Outer(inner=inner).build_defaults()
    assert str(info.value).startswith("Missing attribute on test_nested_missing_attribute_passes_through_unchanged.<locals>.Bare instance ")


def test_other_errors_propagate_unchanged():
    @dataclass
    class Bad(Concrete):
        x: object = None

    class Boom(Concrete):
        def build_defaults(self):
            raise KeyError("k")

    with pytest.raises(KeyError):
        Bad(x=Boom()).build_defaults()


def test_root_defaults_round_trip():
    value = Inner(a=5)
    root = value.build_root_defaults()
    assert root == {type_key_class(Inner): {"a": 5, "b": []}}
    assert Inner.load_root_defaults(root) == {"a": 5, "b": []}
    # A bare payload is read whole; alias is passed on.
    assert Inner.load_root_defaults({"a": 1}, "alias") == {"a": 1}
    assert Concrete.calls[-1] == ("defaults", {"a": 1}, "alias")
    with pytest.raises(TypeError):
        Inner.load_root_defaults([1])


def test_parse_from_disk_representation_hands_value_to_from_defaults():
    assert Inner.parse_from_disk_representation({"a": 3}) == {"a": 3}
    assert Concrete.calls[-1] == ("defaults", {"a": 3}, None)


def test_build_field_passes_value_name_and_metadata():
    value = Inner()
    assert value.build_field(metadata={"k": 1}) == "field"
    assert Concrete.calls[-1] == ("field", value, None, None, {"k": 1})
    assert value.build_field("n") == "field"
    assert Concrete.calls[-1][3] == "n"


@pytest.mark.parametrize("kwargs", [{"name": 3}, {"metadata": [1]}])
def test_build_field_rejects_wrong_argument_types(kwargs):
    with pytest.raises(TypeError):
        Inner().build_field(**kwargs)


def test_get_subfield_descriptors():
    assert [f.name for f in Outer.get_subfield_descriptors()] == ["inner", "label", "extra"]
    assert Registered.get_subfield_descriptors() == []


# ---------------------------------------------------------------------------
# Registration


def test_registration_copies_public_operations_and_counts_in_tests():
    copied = {"get_subfield_descriptors", "build_field", "build_root_defaults",
              "parse_from_disk_representation", "load_root_defaults", "register"}
    for name in copied:
        assert name in vars(Registered)
    assert not any(n.startswith("_abc") for n in vars(Registered))
    assert is_instance_of(Registered.ONE, OstrelData)
    assert is_subclass_of(Registered, OstrelData)
    assert build_defaults(Registered.ONE) == "defaults:1"


def test_refused_registration_changes_nothing():
    class Lacking:
        @classmethod
        def build_field_for_type(cls, **kwargs):
            return None

    with pytest.raises(VantryImplementationError) as info:
        OstrelData.register(Lacking)
    assert str(info.value) == (
        "test_refused_registration_changes_nothing.<locals>.Lacking missing required implementations: from_defaults"
    )
    assert not issubclass(Lacking, OstrelData)
    assert "build_field" not in vars(Lacking)

    class Nothing:
        pass

    with pytest.raises(VantryImplementationError, match=r"Nothing missing required implementations: "
                       r"build_field_for_type, from_defaults$"):
        OstrelData.register(Nothing)


def test_inherited_abstract_operation_counts_as_missing():
    class StillAbstract(OstrelData):
        pass

    with pytest.raises(VantryImplementationError, match="build_field_for_type, from_defaults"):
        inject_and_validate(OstrelData, StillAbstract)


def test_register_of_subclass_copies_nothing_and_refuses_non_classes():
    before = dict(vars(Inner))
    assert OstrelData.register(Inner) is None
    assert dict(vars(Inner)) == before
    with pytest.raises(TypeError):
        OstrelData.register(3)


def test_inject_first_definition_wins_and_target_keeps_its_own():
    class Base:
        def op(self):
            return "base"

        def _private(self):
            return "private"

    class Provider(Base):
        def op(self):
            return "provider"

        def other(self):
            return "other"

    class Target:
        def other(self):
            return "target"

    inject_and_validate(provider=Provider, target=Target)
    assert Target().op() == "provider"
    assert Target().other() == "target"
    assert not hasattr(Target, "_private")


class _Namespace:
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize(
    "items, error, message",
    [
        ([1], TypeError, "cannot unpack non-iterable int object"),
        ([("op",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
        ([("op", 1, 2)], ValueError, "too many values to unpack (expected 2)"),
        ([([], 1)], TypeError, "unhashable type: 'list'"),
    ],
)
def test_inject_from_odd_namespaces_raises_and_copies_nothing(items, error, message):
    # A provider that only looks like a class: its resolution order holds an
    # object whose namespace gives malformed entries after a good one.
    class Walked:
        __dict__ = property(lambda self: _Namespace([("good", 1), *items]))

    class Provider:
        __mro__ = (Walked(),)

    class Target:
        pass

    with pytest.raises(error) as info:
        inject_and_validate(Provider(), Target)
    assert str(info.value) == message
    assert not hasattr(Target, "good")


# ---------------------------------------------------------------------------
# Configuration checks


class Gen(Trumble, Concrete):
    pass


class MyInt(int):
    pass


@pytest.mark.parametrize("value", [Inner(), Registered.ONE, 1, "s", 2.0, True, MyInt(3)])
def test_valid_config_values(value):
    assert require_valid_config_value(value) is value


@pytest.mark.parametrize("value, cls_text", [(None, "<class 'NoneType'>"), ([1], "<class 'list'>"),
                                             (Color.RED, repr(Color))])
def test_invalid_config_values(value, cls_text):
    with pytest.raises(VantryError) as info:
        require_valid_config_value(value, ctx="content")
    assert str(info.value) == f"content must be OstrelData or PrimitiveTypes, got {cls_text}."
    assert info.value.__cause__ is None


@pytest.mark.parametrize("tp", [Inner, Gen[int], Gen[int].typing_alias(), Registered, int, str, float, bool])
def test_valid_config_types(tp):
    assert require_valid_config_type(tp) is tp


@pytest.mark.parametrize("tp", [MyInt, int | str, "int", None, list, dict[str, int], list[Inner]])
def test_invalid_config_types(tp):
    with pytest.raises(VantryError) as info:
        require_valid_config_type(tp)
    assert str(info.value) == f"type must be OstrelData subclass or PrimitiveType, got {tp!r}."


def test_ctx_must_be_text():
    with pytest.raises(TypeError):
        require_valid_config_value(1, ctx=3)
    with pytest.raises(TypeError):
        require_valid_config_type(int, ctx=None)


def test_a_later_registration_of_a_builtin_class_is_seen():
    import subprocess
    import sys

    script = (
        "from abc import ABCMeta\n"
        "from halvorn.vantry.data.ostrel import OstrelData, build_defaults\n"
        "assert build_defaults(3.5) == 3.5\n"
        "ABCMeta.register(OstrelData, float)\n"
        "try:\n"
        "    build_defaults(3.5)\n"
        "except AttributeError:\n"
        "    print('seen')\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "seen", result.stderr


def test_registration_that_cannot_copy_leaves_the_class_unregistered():
    from halvorn.vantry.data.pellam import Pellam

    with pytest.raises(TypeError):
        Pellam.register(int)
    assert not issubclass(int, Pellam) and not is_instance_of(3, Pellam)
    assert not hasattr(int, "build_root_defaults")

    @dataclass
    class Holder(Pellam):
        count: int = 3

    assert Holder.from_defaults(Holder().build_defaults()) == Holder()


def test_registration_cycle_is_refused_by_the_host_first():
    before = set(vars(BaseContent))
    with pytest.raises(RuntimeError, match="inheritance cycle"):
        OstrelData.register(BaseContent)
    assert set(vars(BaseContent)) == before


# ---------------------------------------------------------------------------
# Documentation


def test_class_documentation_names_the_common_metadata_keys():
    for key in ("display_name", "description", "default", "input"):
        assert key in OstrelData.__doc__


@pytest.mark.parametrize(
    "fn, signature",
    [
        ("require_valid_config_value", "(value, *, ctx='value')"),
        ("require_valid_config_type", "(tp, *, ctx='type')"),
        ("inject_and_validate", "(provider, target)"),
        ("build_defaults", "(val)"),
        ("OstrelData.build_field_for_type", "(value=None, type_specification=None, name=None, metadata=None)"),
        ("OstrelData.from_defaults", "(data, alias=None)"),
        ("OstrelData.load_root_defaults", "(data, alias=None)"),
        ("OstrelData.register", "(subclass)"),
        ("OstrelData.get_subfield_descriptors", "()"),
    ],
)
def test_signature_names_the_parameters(fn, signature):
    obj = inspect.getmodule(OstrelData)
    for part in fn.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == signature


# 2**70 apart by a multiple of both 2**64 and the modulus of the host's
# integer hash: the same hash and the same low 64 bits as 2**70.
_SAME_HASH_AND_LOW_BITS = 2**70 + 2**64 * (2**61 - 1)


class _Mapping(dict):
    """A mapping class of a host's decoder."""


class _Listing(list):
    """A sequence class of a host's decoder."""


def _written_again(part, make):
    """Replaces the last item of the list `part` by a new one, `make` of
    what the old one held, made after the old one is freed, so that it may
    take the old one's memory."""
    old = part.pop()
    held = list(old) if isinstance(old, tuple) else None
    del old
    part.append(make(held))


@pytest.mark.parametrize("stored, change", [
    (lambda: {"a": [1], "b": 2}, lambda p: p.clear()),
    (lambda: {"a": [1], "b": 2}, lambda p: p.popitem()),
    (lambda: {"a": [1], "b": 2}, lambda p: p.update(b=3)),
    (lambda: {"a": [1], "b": 2}, lambda p: p.__init__(b=3)),
    (lambda: {"a": [1], "b": 2}, lambda p: p["a"].append(5)),
    (lambda: {"a": {"b": {"c": [1]}}}, lambda p: p["a"]["b"]["c"].append(2)),
    (lambda: [{"a": 1}, {"a": 2}], lambda p: p.reverse()),
    (lambda: [{1, 2}], lambda p: p[0].add(3)),
    (lambda: [tuple([1000, "a"]), tuple([1001, "b"])], lambda p: _written_again(p, lambda old: tuple([old[0], "c"]))),
    (lambda: [tuple([[1]])], lambda p: p[0][0].append(2)),
    (lambda: [float("1.5") * 0], lambda p: _written_again(p, lambda old: float("-0.0"))),
    (lambda: [int("3") + 2**70], lambda p: _written_again(p, lambda old: int("3") + (2**70 + 2**61 - 1))),
    (lambda: [int("3") + 2**70], lambda p: _written_again(p, lambda old: int("3") + _SAME_HASH_AND_LOW_BITS)),
    (lambda: [int("7") * -1000], lambda p: _written_again(p, lambda old: int("7") * -1000 - 1)),
    (lambda: ["".join(["ab", "c"])], lambda p: _written_again(p, lambda old: "".join(["ab", "d"]))),
    (lambda: {f"k{i}": [i] for i in range(20)}, lambda p: p["k7"].append(0)),
    (lambda: {f"k{i}": {f"j{j}": [j] for j in range(12)} for i in range(12)}, lambda p: p["k5"]["j9"].append(0)),
    (lambda: (lambda d: [d, [d]])({f"k{i}": [i] for i in range(20)}), lambda p: p[1][0]["k3"].append(1)),
    (lambda: (lambda held: [held, held])([[1], [2]]), lambda p: p[1][0].append(3)),
    (lambda: (lambda l: l.append(l) or l)([1]), lambda p: p.append(2)),
    (lambda: OrderedDict(a=[1], b=2), lambda p: p["a"].append(5)),
    (lambda: OrderedDict(a=1, b=2), lambda p: p.update(b=3)),
    (lambda: OrderedDict(a=1, b=2), lambda p: p.move_to_end("a")),
    (lambda: [OrderedDict((f"k{i}", i) for i in range(20))], lambda p: p[0].move_to_end("k3", last=False)),
    (lambda: _Mapping(a=[1]), lambda p: p.update(b=3)),
    (lambda: _Mapping(a=[1]), lambda p: setattr(p, "origin", "elsewhere")),
    (lambda: _Listing([1, [2]]), lambda p: p[1].append(3)),
    (lambda: [Decimal("1.5")], lambda p: _written_again(p, lambda old: Decimal("1.50"))),
    (lambda: {"a": [Decimal("1.5")]}, lambda p: _written_again(p["a"], lambda old: Decimal("2.5"))),
    (lambda: [Fraction(1, 3)], lambda p: _written_again(p, lambda old: Fraction(2, 3))),
], ids=["cleared", "popitem", "update", "init again", "list inside", "deep list", "reversed", "set inside",
        "tuples written again", "list inside a tuple", "negative zero", "int of the same hash",
        "large int of the same hash and low bits", "small int written again", "text written again", "list in a large dict", "large dicts in a large dict",
        "large dict held twice", "list held twice", "list holding itself", "ordered dict, list inside",
        "ordered dict updated", "ordered dict reordered", "large ordered dict reordered", "host mapping updated", "host mapping's own attribute", "host list, list inside",
        "decimal of another exponent", "decimal in a dict", "fraction written again"])
def test_a_stored_part_changed_in_place_changes_its_stamp(stored, change):
    from halvorn.vantry.data.ostrel import _stored_part_stamp

    for record in (None, {}):
        part = stored()
        seen = _stored_part_stamp(part, record)
        assert seen is not None and _stored_part_stamp(part, record) == seen
        change(part)
        assert _stored_part_stamp(part, record) != seen, part


def test_a_read_that_stamps_a_large_part_again_and_again_still_sees_each_change():
    # The read keeps what each large dictionary holds, and moves or writes
    # it over as the dictionary grows or shrinks: what it keeps must stay
    # the dictionary's own, as a stamp taken afresh tells.
    from halvorn.vantry.data.ostrel import _stored_part_stamp

    record = {}
    part = {f"k{i}": [i] for i in range(5000)}
    for round in range(6):
        for change in (lambda: part.__setitem__(f"new{round}", [round]), lambda: part.pop(f"k{round}"),
                       lambda: part.__setitem__(f"k{round + 10}", (round,))):
            seen = _stored_part_stamp(part, record)
            assert seen == _stored_part_stamp(part, record) == _stored_part_stamp(part, None)
            change()
            changed = _stored_part_stamp(part, record)
            assert changed != seen and changed == _stored_part_stamp(part, None)
            part[f"k{4321 - round}"].append(round)
            assert _stored_part_stamp(part, record) not in (seen, changed)
            assert _stored_part_stamp(part, record) == _stored_part_stamp(part, None)


@pytest.mark.parametrize("part", [
    [bytearray(b"x")], {"a": bytearray()}, (bytearray(),), [type("Text", (str,), {})("x")], [BaseContent],
    OrderedDict([(Fraction(1, 3), 1)]), [OrderedDict([("a", 1), (Decimal("2.5"), [2])])],
], ids=["bytearray in a list", "bytearray in a dict", "bytearray in a tuple", "text subclass", "host object",
        "ordered dict keyed by a fraction", "ordered dict keyed by a decimal"])
def test_a_stored_part_holding_what_can_change_unseen_has_no_stamp(part):
    # An ordered dictionary's order is found by hashing its keys: one whose
    # keys hash in Python gets no stamp rather than run that code.
    from halvorn.vantry.data.ostrel import _stored_part_stamp

    assert _stored_part_stamp(part) is None


def test_a_key_that_changes_its_ordered_dict_while_hashed_cannot_crash_the_stamp():
    import subprocess
    import sys

    script = (
        "from collections import OrderedDict\n"
        "from fractions import Fraction\n"
        "from halvorn.vantry.data.ostrel import _stored_part_stamp\n"
        "armed = False\n"
        "class HostInt(int):\n"
        "    def __hash__(self):\n"
        "        if armed:\n"
        "            part['v'] = 0  # frees what the stamp was walking\n"
        "            for i in range(2000):\n"
        "                [object()] * 50\n"
        "        return int.__hash__(self)\n"
        "key = Fraction(1, 3)\n"
        "key._numerator = HostInt(1)\n"
        "part = OrderedDict([('v', [[i] for i in range(200)]), (key, 1)])\n"
        "armed = True\n"
        "print(_stored_part_stamp(part, None), _stored_part_stamp(part, {}))\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout.split()) == (0, ["None", "None"]), result.stderr[-2000:]
