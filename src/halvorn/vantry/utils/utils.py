"""Instance and subclass tests that understand parametrised type forms.

Classes registered with an abstract base (as configurable classes registered
with `OstrelData` are) count through the host's own tests.

- `is_instance_of`: whether a value is an instance of a class.
- `is_subclass_of`: whether a class (or a parametrised class such as
  `list[int]`) derives from another.
- `SupportsKeysAndGetItem`: the protocol of mappings that `dict.update`
  accepts, for annotations.
"""

import types
from typing import Any, Protocol, TypeVar, get_origin

__all__ = ["is_instance_of", "is_subclass_of", "SupportsKeysAndGetItem"]

_K = TypeVar("_K")
_V_co = TypeVar("_V_co", covariant=True)


class SupportsKeysAndGetItem(Protocol[_K, _V_co]):
    """What `dict.update` needs of its argument: `keys()` and item access.

    A protocol for annotations only; any mapping satisfies it.
    """

    def keys(self) -> Any:
        """The keys whose values item access gives."""

    def __getitem__(self, key: _K, /) -> _V_co: ...


def is_instance_of(value: Any, cls: Any) -> bool:
    """Whether `value` is an instance of `cls`, counting classes registered
    with an abstract base (`OstrelData` among them).

    `cls` is a class or a tuple or union of classes, as for `isinstance`;
    raises TypeError for a type form it cannot test (a parametrised alias
    such as `list[int]`).
    """
    return isinstance(value, cls)


def _as_class(tp: Any) -> Any:
    """A parametrised class (list[int], X[int] aliases) stands for its origin."""
    if isinstance(tp, type):
        return tp
    origin = get_origin(tp)
    if isinstance(origin, type) and origin is not types.UnionType:
        return origin
    return tp


def is_subclass_of(cls: Any, base: Any) -> bool:
    """Whether `cls` derives from `base`: `issubclass` over classes and
    parametrised classes, counting classes registered with an abstract base.

    Equal type forms are subclasses of each other; otherwise a parametrised
    class is compared through its origin. Raises TypeError for arguments
    that are neither.
    """
    if cls is base:
        return True
    if not isinstance(cls, type) and not isinstance(base, type):
        try:
            if cls == base:
                return True
        except Exception:
            pass
    return issubclass(_as_class(cls), _as_class(base))
