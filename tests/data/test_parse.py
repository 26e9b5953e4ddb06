import enum
import json
from collections import OrderedDict, defaultdict
from dataclasses import dataclass, field

import pytest
from dict_shapes import Counted, ItemsFirst, Lenient, Noted, Totals, Touchy

from halvorn.vantry.core.exceptions import VantryError, VantryParseError, VantrySchemaError
from halvorn.vantry.data.ostrel import OstrelData
from halvorn.vantry.data.parse import from_defaults
from halvorn.vantry.data.pellam import Pellam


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


# ---------------------------------------------------------------------------
# Dictionary subclasses whose constructors take other arguments


class Strict(dict):
    """A dictionary class whose constructor takes a required schema first."""

    def __init__(self, schema, data):
        super().__init__(data)
        self.schema = schema


@pytest.mark.parametrize(
    "data, factory",
    [
        (defaultdict(list, {"a": [1]}), list),
        ({"a": [1]}, None),
        (OrderedDict(a=[1]), None),
    ],
    ids=["defaultdict payload", "plain dict", "other mapping"],
)
def test_defaultdict_is_built_with_the_payloads_factory_or_none(data, factory):
    value = from_defaults(data=data, alias=defaultdict)
    assert type(value) is defaultdict and value == {"a": [1]}
    assert value.default_factory is factory
    assert value is not data


class Tally(defaultdict):
    """A defaultdict class whose constructor chooses the factory itself."""

    def __init__(self, data=()):
        super().__init__(int, data)


class Forgetful(defaultdict):
    """A defaultdict class whose constructor drops what it is given."""

    def __init__(self, *args):
        super().__init__(list)


class Emptying(defaultdict):
    """A defaultdict class whose constructor empties the items it is handed
    before it takes them."""

    def __init__(self, factory=None, data=None):
        if data is not None:
            data.clear()
        super().__init__(factory, data or {})


def forgetful(**items):
    value = Forgetful()
    value.update(items)
    return value


@pytest.mark.parametrize(
    "alias, data, factory",
    [
        (Tally, {"a": 2}, int),
        (Tally, Tally({"a": 2}), int),
        (Counted, Counted(list, {"a": 2}), list),
        (Counted, {"a": 2}, None),
        (Lenient, Lenient(list, {"a": 2}), list),
        (Lenient, {"a": 2}, None),
        (Forgetful, forgetful(a=2), list),
    ],
    ids=["own constructor, plain dict", "own constructor, its value", "passing constructor, its value",
         "passing constructor, plain dict", "lenient constructor, its value", "lenient constructor, plain dict",
         "constructor that drops what it is given, its value"],
)
def test_defaultdict_subclass_is_built_through_its_own_constructor(alias, data, factory):
    Counted.with_items = 0
    value = from_defaults(data=data, alias=alias)
    assert type(value) is alias and value == {"a": 2} and value.default_factory is factory
    assert value is not data
    # A constructor that keeps the signature of defaultdict is called once.
    assert Counted.with_items == (alias is Counted)


@pytest.mark.parametrize(
    "alias, data",
    [(Forgetful, {"a": 2}), (Tally, defaultdict(list, {"a": 2})), (Emptying, {"a": 2})],
    ids=["drops the items", "changes the stored factory", "empties the items it is handed"],
)
def test_defaultdict_subclass_that_no_constructor_rebuilds_is_refused_by_name(alias, data):
    with pytest.raises(VantryParseError, match=f"Cannot build .*{alias.__name__} from a dict payload: no way"):
        from_defaults(data=data, alias=alias)


def test_dict_subclass_that_cannot_be_built_is_refused_by_name():
    with pytest.raises(VantryParseError, match="Cannot build .*Strict from a dict payload") as caught:
        from_defaults(data={"a": 1}, alias=Strict)
    assert "Expected" not in str(caught.value)


def test_record_with_a_defaultdict_field_reads_back_every_form():
    from halvorn.vantry.data.pellam import Pellam

    @dataclass
    class Tally(Pellam):
        counts: defaultdict = field(default_factory=lambda: defaultdict(int))

    value = Tally(defaultdict(int, {"a": 2}))
    payload_back = Tally.from_defaults(value.build_defaults())
    assert payload_back == value and payload_back.counts.default_factory is int
    assert Tally.load_root_defaults(value.build_root_defaults()) == value
    disk_back = Tally.parse_from_disk_representation(json.loads(json.dumps(value.serialize_to_disk_representation())))
    assert disk_back == value and type(disk_back.counts) is defaultdict
    # JSON names no factory: the field's declared default gives it back.
    assert disk_back.counts.default_factory is int
    disk_back.counts["new"] += 1


@pytest.mark.parametrize(
    "alias, factory",
    [(Noted, list), (ItemsFirst, int), (Touchy, list), (Lenient, None), (Tally, int)],
    ids=["items first, a note after", "items first, a factory after", "raises on a factory first",
         "factory first", "items alone"],
)
def test_defaultdict_subclass_is_read_from_a_plain_dict_in_the_shape_its_constructor_keeps(alias, factory):
    # A plain dictionary names no value to read from: the constructor is
    # handed the items in a shape that keeps them.
    value = from_defaults(data={"a": [2]}, alias=alias)
    assert type(value) is alias and value == {"a": [2]} and value.default_factory is factory


def test_defaultdict_field_read_back_from_json_keeps_what_its_constructor_makes_of_the_items():
    @dataclass
    class Ledger(Pellam):
        totals: Totals = field(default_factory=Totals)

    value = Ledger(Totals({"a": 2, "b": 3}))
    for again in (Ledger.from_defaults(json.loads(json.dumps(value.build_defaults()))),
                  Ledger.parse_from_disk_representation(json.loads(json.dumps(value.serialize_to_disk_representation())))):
        assert again.totals == {"a": 2, "b": 3} and again.totals.total == 5
