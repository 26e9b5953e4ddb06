import copy
import inspect

import pytest

from halvorn.vantry.core.exceptions import VantryError, VantryMetadataError
from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.ostrel import OstrelData, build_defaults, serialize_to_disk_representation
from halvorn.vantry.data.serialize import build_field
from halvorn.vantry.fields.gastrel import FieldEnum
from halvorn.vantry.utils.utils import is_instance_of, is_subclass_of


class Mode(Carvell):
    FAST = "quick"
    SLOW = "careful"


class Tricky(Carvell):
    A = "B"
    B = "x"


def test_registered_with_ostrel_data():
    assert is_subclass_of(Mode, OstrelData) and is_instance_of(Mode.FAST, OstrelData)
    assert list(Carvell) == [] and list(Mode) == [Mode.FAST, Mode.SLOW]
    assert Mode.get_subfield_descriptors() == []


class TestField:
    def test_options_offer_values(self):
        field = Mode.build_field_for_type(name="")
        assert isinstance(field, FieldEnum)
        assert field.name == "mode" and field.default is None
        assert field.options == [{"text": "quick", "value": "quick"}, {"text": "careful", "value": "careful"}]

    @pytest.mark.parametrize("value", [Mode.SLOW, "careful", "SLOW"])
    def test_value_member_value_or_name(self, value):
        assert Mode.build_field_for_type(value=value).default == "careful"

    def test_other_values_pass_unchanged(self):
        assert Mode.build_field_for_type(value=5).default == 5

    def test_given_options_are_replaced_and_metadata_kept(self):
        metadata = {"options": [1], "description": "d"}
        field = Mode.build_field_for_type(metadata=metadata)
        assert len(field.options) == 2 and metadata == {"options": [1], "description": "d"}

    def test_unknown_text_fails_before_the_metadata_is_read(self):
        with pytest.raises(VantryError, match=r"^Invalid Mode: 'nope'$"):
            Mode.build_field_for_type(value="nope", metadata={"default": 1})

    def test_default_in_metadata(self):
        with pytest.raises(VantryMetadataError, match=r"^Ambiguous default value\.$"):
            Mode.build_field_for_type(value=Mode.FAST, metadata={"default": 1})

    def test_through_the_field_builder_and_the_member(self):
        assert build_field(name="m", value_type=Mode, metadata={"default": Mode.FAST}).default == "quick"
        assert Mode.SLOW.build_field().default == "careful"

    def test_base_has_no_options(self):
        assert Carvell.build_field_for_type().options == []


class TestFromDefaults:
    @pytest.mark.parametrize(
        "data, member",
        [
            (Mode.FAST, Mode.FAST), ("quick", Mode.FAST), ("FAST", Mode.FAST),
            ({"value": "careful", "default": "quick"}, Mode.SLOW), ({"default": "SLOW"}, Mode.SLOW),
        ],
    )
    def test_reads(self, data, member):
        kept = copy.deepcopy(data)
        assert Mode.from_defaults(data) is member
        assert data == kept

    def test_value_beats_name(self):
        assert Tricky.from_defaults("B") is Tricky.A

    @pytest.mark.parametrize("data, shown", [
        ({}, "{}"), ({"value": None, "default": "quick"}, "None"), (3, "3"), (None, "None"), (["x"], "['x']"),
    ])
    def test_refusals_carry_neither_cause_nor_context(self, data, shown):
        with pytest.raises(VantryError) as info:
            Mode.from_defaults(data)
        assert str(info.value) == f"Invalid Mode: {shown}"
        assert info.value.__cause__ is None and info.value.__context__ is None

    def test_base_accepts_any_member_and_nothing_else(self):
        assert Carvell.from_defaults(Mode.FAST) is Mode.FAST
        with pytest.raises(VantryError, match=r"^Invalid Carvell: 'quick'$"):
            Carvell.from_defaults("quick")


class TestPayloads:
    def test_value_is_payload_and_disk_form(self):
        assert Mode.FAST.build_defaults() == "quick" == build_defaults(Mode.FAST)
        assert serialize_to_disk_representation(Mode.SLOW) == "careful"
        assert Mode.parse_from_disk_representation("careful") is Mode.SLOW

    def test_disk_form_follows_an_overridden_payload(self):
        class Loud(Carvell):
            ON = "on"

            def build_defaults(self):
                return self.value.upper()

        assert Loud.ON.serialize_to_disk_representation() == "ON"

    def test_root_defaults(self):
        assert Mode.FAST.build_root_defaults() == {"mode": "quick"}
        assert Mode.load_root_defaults({"mode": "quick"}) is Mode.FAST
        assert Mode.load_root_defaults({"value": "careful"}) is Mode.SLOW


# ---------------------------------------------------------------------------
# Documentation


def test_documentation_and_parameters():
    assert Carvell.__doc__.splitlines()[0] == "Enum content with selectable string values."
    assert str(inspect.signature(Carvell.from_defaults)) == "(data, alias=None)"
    assert str(inspect.signature(Carvell.build_field_for_type)) == (
        "(value=None, type_specification=None, name=None, metadata=None)"
    )
