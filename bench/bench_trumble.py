"""Cached subscription of a generic class."""

from typing import Generic, TypeVar

from run import Case

from halvorn.vantry.typing.trumble import Trumble

T = TypeVar("T")


class Ours(Trumble):
    pass


class Peer(Generic[T]):
    pass


Ours[int]
Peer[int]

CASES = [
    Case(
        name="cached subscription X[int]",
        ours="Ours[int]",
        peer="Peer[int]",
        peer_name="typing.Generic G[int]",
        target=0.2,
        number=200_000,
        namespace=globals(),
    ),
]
