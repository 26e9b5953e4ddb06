import enum

from halvorn.vantry.data.ostrel import OstrelData
from halvorn.vantry.utils.utils import is_instance_of, is_subclass_of


def _none(cls, *args, **kwargs):
    return None


# An enumeration made configurable by registration alone.
Member = enum.Enum("Member", {"A": 1})
Member.build_field_for_type = classmethod(_none)
Member.from_defaults = classmethod(_none)
OstrelData.register(Member)


def test_registration_counts():
    assert is_instance_of(Member.A, OstrelData)
    assert is_subclass_of(Member, OstrelData)
    assert is_subclass_of(list[int], list)


def test_non_configurable_values_are_not_instances():
    for value in (1, "s", None, [1], {"a": 1}, 2.5, enum.Enum("Other", {"B": 2}).B):
        assert is_instance_of(value, OstrelData) is False
