"""Values of the parametrised containers, alone and in records, through
pickle at every protocol, through a spawned process and through copy: each
comes back equal, and every value in it of the same class."""

import copy
import multiprocessing
import pickle
import subprocess
import sys
import types
from collections import defaultdict
from dataclasses import dataclass, field
from typing import Annotated, Dict, Generic, TypeVar, Union

import pytest

from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.morvell import Morvell
from halvorn.vantry.data.norrish import Norrish
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.data.wendrel import Wendrel
from halvorn.vantry.typing.trumble import Trumble

# Only a hang guard for the spawned process: it waits for the answer.
HANG_GUARD = 120

T = TypeVar("T")


@dataclass
class Leaf(Pellam):
    n: int = 0
    label: str = ""


@dataclass
class Shelf(Pellam):
    """A record with a field of each container kind."""

    items: Haskett[Leaf] = field(default_factory=Haskett[Leaf])
    choice: Morvell[Leaf | int] = field(default_factory=lambda: Morvell[Leaf | int](0))
    maybe: Wendrel[Leaf] = field(default_factory=Wendrel[Leaf])
    extras: Norrish = field(default_factory=Norrish)
    nested: Haskett[Wendrel[Leaf]] = field(default_factory=Haskett[Wendrel[Leaf]])
    counts: defaultdict = field(default_factory=lambda: defaultdict(int))


class FewLeaves(Haskett[Leaf]):
    """A class derived from a generated one: pickled by its own name."""


class Box(Trumble, Generic[T]):
    """A generic class of the host's own on the generic base."""

    def __init__(self, content=None):
        super().__init__()
        self.content = content

    def __eq__(self, other):
        return type(other) is type(self) and other.content == self.content


class Framed(Haskett[int]):
    """A class whose own reduction names the generated class it is built from."""

    def __reduce__(self):
        return Haskett[int], (list(self),)


def full_shelf():
    return Shelf(
        items=Haskett[Leaf]([Leaf(1, "a"), Leaf(2)]),
        choice=Morvell[Leaf | int](Leaf(3)),
        maybe=Wendrel[Leaf](Leaf(4)),
        extras=Norrish(note="x", rows=[1, 2]),
        nested=Haskett[Wendrel[Leaf]]([Wendrel[Leaf](Leaf(5)), Wendrel[Leaf]()]),
        counts=defaultdict(int, {"a": 2}),
    )


VALUES = {
    "list": Haskett[Leaf]([Leaf(1), Leaf(2, "b")]),
    "empty list": Haskett[int](),
    "optional": Wendrel[Leaf](Leaf(3)),
    "empty optional": Wendrel[int](),
    "union": Morvell[Leaf | int](Leaf(4)),
    "union of the typing form": Morvell[Union[Leaf, str]]("x"),
    "union with a generated member": Morvell[Wendrel[Leaf] | int](Wendrel[Leaf](Leaf(5))),
    "list of optionals": Haskett[Wendrel[Leaf]]([Wendrel[Leaf](Leaf(6)), Wendrel[Leaf]()]),
    "optional list": Wendrel[Haskett[int]](Haskett[int]([1, 2])),
    "mapping": Norrish(a=1, b=Haskett[int]([2])),
    "record": full_shelf(),
    "empty record": Shelf(),
    "records in a list": Haskett[Shelf]([full_shelf(), Shelf()]),
    "derived class": FewLeaves([Leaf(7)]),
    "own reduction": Framed([1, 2]),
    "generic base": Box[Leaf](Leaf(8)),
    "generic base, two arguments": Box[int, Haskett[Leaf]](Haskett[Leaf]([Leaf(9)])),
    "generic base, a tuple argument": Box[((int, str),)]("t"),
    # Argument forms of the host's own that hold a generated class.
    "generic base, a list alias argument": Box[list[Haskett[int]]]([Haskett[int]([1])]),
    "generic base, a dict alias argument": Box[dict[str, Wendrel[Leaf]]]({"a": Wendrel[Leaf](Leaf(10))}),
    "generic base, a tuple alias argument": Box[tuple[Haskett[int], ...]]((Haskett[int]([2]),)),
    "generic base, an annotated argument": Box[Annotated[Haskett[int], "rows"]](Haskett[int]([3])),
    "generic base, a class argument": Box[type[Haskett[int]]]("c"),
    "generic base, a typing alias argument": Box[Dict[str, list[Haskett[Leaf]]]]("d"),
}

# What a value that reduces itself to another class reads back as.
READ_AS = {"own reduction": Haskett[int]([1, 2])}

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def _classes(value):
    """The class of `value` and of every value inside it, depth first."""
    if isinstance(value, type):
        return [value]
    found = [type(value)]
    inside = list(value.values()) if isinstance(value, dict) else list(value) if isinstance(value, list) else []
    inside += list(getattr(value, "__dict__", {}).values())
    for item in inside:
        found += _classes(item)
    return found


def _same(again, value):
    return again == value and _classes(again) == _classes(value)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", VALUES)
def test_a_value_pickles_and_reads_back(name, protocol):
    value = VALUES[name]
    again = pickle.loads(pickle.dumps(value, protocol))
    assert _same(again, READ_AS.get(name, value))


def test_a_pickle_names_generated_classes_by_origin_and_arguments():
    # Loaded where the class was never made, or no longer lives, the pickle
    # makes it again: it names no class that its module cannot answer.
    data = pickle.dumps(VALUES["list of optionals"])
    assert b"Wendrel[Leaf]" not in data and b"Haskett[" not in data
    assert _same(pickle.loads(data), VALUES["list of optionals"])


class Drifting(types.GenericAlias):
    """An argument form that says it is rebuilt with another origin."""

    def __reduce__(self):
        return Drifting, (tuple, self.__args__)


def test_an_argument_form_whose_reduction_rebuilds_another_is_not_stored_as_it():
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(Box[Drifting(frozenset, (Haskett[int],))]("x"))


def _echo(value):
    return value


def test_values_cross_to_a_spawned_process_and_back():
    context = multiprocessing.get_context("spawn")
    names = list(VALUES)
    with context.Pool(1) as pool:
        answers = pool.map_async(_echo, [VALUES[name] for name in names]).get(HANG_GUARD)
    failed = [name for name, again in zip(names, answers) if not _same(again, READ_AS.get(name, VALUES[name]))]
    assert not failed


@pytest.mark.parametrize("name", VALUES)
def test_a_value_copies_as_before(name):
    value = VALUES[name]
    for again in (copy.copy(value), copy.deepcopy(value)):
        assert again is not value and _same(again, READ_AS.get(name, value))


def test_a_chain_of_recipes_a_host_built_ends_in_recursion_error():
    # Each recipe stands for the arguments of the next: rebuilt, the chain
    # must end in an error of its own, never take the interpreter down.
    script = """
from operator import getitem
from halvorn.vantry.typing.trumble import _ClassRecipe, _rebuild
recipe = _ClassRecipe((getitem, (list, int)))
for _ in range(200_000):
    recipe = _ClassRecipe((getitem, recipe))
try:
    _rebuild(recipe, ())
except RecursionError:
    print("refused")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=HANG_GUARD)
    assert (done.returncode, done.stdout.strip()) == (0, "refused"), done.stderr[-600:]
