import enum

from halvorn.vantry.data.ostrel import OstrelData
from halvorn.vantry.utils.utils import is_instance_of, is_subclass_of


class Member(enum.Enum):
    A = 1

    def build_defaults(self):
        return self.value

    @classmethod
    def build_field_for_type(cls, value=None, type_specification=None, name=None, metadata=None):
        return None

    @classmethod
    def from_defaults(cls, data, alias=None):
        return cls(data)



OstrelData.register(Member)


def test_registration_counts():
    assert is_instance_of(Member.A, OstrelData)
    assert is_subclass_of(Member, OstrelData)
    assert is_subclass_of(list[int], list)


def test_non_configurable_values_are_not_instances():
    for value in (1, "s", None, [1], {"a": 1}, 2.5):
        assert is_instance_of(value, OstrelData) is False
