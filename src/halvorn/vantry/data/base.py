"""The base of every configurable value, and the primitive value types."""

from abc import ABCMeta

__all__ = ["BaseContent", "PrimitiveTypes", "PrimitiveClass", "PrimitiveArgs"]

# Values that are configurable as they are, without a configurable class.
PrimitiveArgs = (str, int, float, bool)
PrimitiveTypes = str | int | float | bool
PrimitiveClass = type[str] | type[int] | type[float] | type[bool]


class BaseContent(metaclass=ABCMeta):
    """Base of all configurable content. Declares no record fields."""

    __slots__ = ()
