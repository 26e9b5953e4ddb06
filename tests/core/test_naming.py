from collections import OrderedDict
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


def _cut(value):
    """The form that messages showed before: the whole `repr`, cut."""
    try:
        text = repr(value)
    except Exception:
        text = f"<{display_class_name(type(value))} object>"
    return text if len(text) <= 200 else text[:197] + "..."


class Tagged(dict):
    """Keeps dict's own printable form."""


class Row(list):
    """Keeps list's own printable form."""


class Named(set):
    """Sets name their subclass in their printable form: written by its own."""


class Decoded(OrderedDict):
    """A decoder's mapping class that keeps the ordered dictionary's
    printable form, which names the class."""


class Reordered(list):
    """Keeps list's printable form, which writes its items in place, but
    iterates them otherwise."""

    def __iter__(self):
        return reversed(self)


class Adds:
    """Adds an entry to the dictionary that holds it when first shown, as
    a host's printable form may."""

    def __init__(self, holder):
        self.holder = holder

    def __repr__(self):
        self.holder.setdefault("added", 1)
        return "Adds()"


def _values(rnd, depth=0):
    texts = ["", "a", "'", '"', "\\", "\n", "é", "\x00", "\u2028", "\U0001F600", "it's", 'say "hi"', "x" * 60]
    kind = rnd.randrange(13 if depth < 5 else 6)
    if kind == 0:
        return rnd.randrange(-10 ** rnd.randrange(1, 40), 10 ** rnd.randrange(1, 40))
    if kind == 1:
        return rnd.choice([0.1, -2.5e300, float("nan"), float("inf"), 1e-7, True, False, None, b"b'\"", 3j])
    if kind == 2:
        return "".join(rnd.choice(texts) for _ in range(rnd.randrange(0, 40)))
    if kind == 3:
        return rnd.choice([set(), frozenset(), {1, 2}, frozenset({"a"}), Named({3}), Named(), Point(1, 2)])
    if kind == 4:
        return ()
    if kind == 5:
        return "".join(rnd.choice(texts) for _ in range(rnd.randrange(100, 300)))
    if kind in (6, 7):
        return [_values(rnd, depth + 1) for _ in range(rnd.randrange(0, 6))]
    if kind in (8, 9):
        return {rnd.choice([1, "k", "it's", (1, "a"), None, 2.5]): _values(rnd, depth + 1) for _ in range(rnd.randrange(0, 6))}
    if kind == 10:
        return tuple(_values(rnd, depth + 1) for _ in range(rnd.randrange(0, 4)))
    if kind == 11:
        if rnd.random() < 0.3:
            return rnd.choice([OrderedDict, Decoded])(
                (rnd.choice([1, "k", None]), _values(rnd, depth + 1)) for _ in range(rnd.randrange(0, 4)))
        return rnd.choice([Tagged, Row])(rnd.choice([{}, {"a": [1]}]) if rnd.random() < 0.5 else [])
    return frozenset({(1, "x"), "y"}) if rnd.random() < 0.5 else {"s": {1: [(2,)]}}


def _holding_itself(rnd):
    outer = [_values(rnd)]
    outer.append(outer)
    holder = {"x": outer, "y": (outer, _values(rnd))}
    holder["me"] = holder
    return holder


def test_display_value_shows_what_the_cut_whole_form_showed():
    # The form is built only as far as it is shown, and reads as the whole
    # printable form cut did: short values exactly as their repr, long ones
    # cut after the same characters.
    import random

    rnd = random.Random(45)
    values = [_values(rnd) for _ in range(20_000)] + [_holding_itself(rnd) for _ in range(200)]
    deep = "leaf"
    for _ in range(400):
        deep = {"kids": [{"content": deep}]}
    adding = {"a": 1}
    adding["b"] = Adds(adding)
    ordered = OrderedDict(b=1, a=[2])
    ordered.move_to_end("b")
    ordered["me"] = ordered
    values += [ordered, Decoded(), deep, [BrokenRepr()], "'" * 500 + '"', "'" * 500, "a" * 199, "a" * 198, (1,), ("x" * 300,),
               Reordered([1, 2]), {"rows": Reordered([1, 2])}, adding]
    assert [display_value(v) for v in values] == [_cut(v) for v in values]


class Counted:
    shown = 0

    def __repr__(self):
        Counted.shown += 1
        return "Counted()"


def test_display_value_of_a_large_value_writes_only_what_it_shows():
    expected = _cut({"rows": [{"item": Counted(), "note": "x" * 10_000}]})
    big = {"rows": [{"item": Counted(), "note": "x" * 10_000} for _ in range(10_000)]}
    Counted.shown = 0
    assert display_value(big) == expected
    assert Counted.shown <= 1
    # A decoder's ordered mappings are written as far as they are shown too.
    expected = _cut(OrderedDict(rows=[OrderedDict(item=Counted(), note="x" * 10_000)]))
    big = OrderedDict(rows=[OrderedDict(item=Counted(), note="x" * 10_000) for _ in range(10_000)])
    Counted.shown = 0
    assert display_value(big) == expected
    assert Counted.shown <= 1
