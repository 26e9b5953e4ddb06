import pytest

from halvorn.vantry.data.base import BaseContent
from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.morvell import Morvell
from halvorn.vantry.data.norrish import Norrish
from halvorn.vantry.data.wendrel import Wendrel
from halvorn.vantry.typing.lorvane import type_key_class


class PaperSize(Carvell):
    A4 = "a4"


class KeyedRow(Norrish):
    @classmethod
    def type_key(cls):
        return "Row!"


@pytest.mark.parametrize(
    "cls, key",
    [
        (Haskett, "haskett"),
        (PaperSize, "paper_size"),
        (Haskett[int], "haskett[int]"),
        (Haskett[PaperSize], "haskett[paper_size]"),
        (Wendrel[Haskett[int]], "wendrel[haskett[int]]"),
        # arguments are keyed by their own keys, not by their printed forms
        (Morvell[int | Wendrel[PaperSize]], "morvell[int | wendrel[paper_size]]"),
        (Haskett[KeyedRow], "haskett[Row!]"),
        (Wendrel[Haskett[int].typing_alias()], "wendrel[haskett[int]]"),
    ],
)
def test_type_keys(cls, key):
    assert type_key_class(cls) == key


def test_subscriptions_that_share_a_generated_name_get_distinct_keys():
    by_alias = Wendrel[Haskett[int].typing_alias()], Wendrel[Haskett[str].typing_alias()]
    assert by_alias[0].__name__ == by_alias[1].__name__
    assert type_key_class(by_alias[0]) != type_key_class(by_alias[1])
    union = Morvell[by_alias[0] | by_alias[1]]
    value = union(by_alias[1](Haskett[str](["x"])))
    assert union.from_defaults(value.build_defaults()) == value


def test_a_class_derived_from_a_subscription_keeps_its_own_name():
    class Names(Haskett[str]):
        pass

    assert type_key_class(Names) == "names"
    assert issubclass(Haskett, BaseContent)
