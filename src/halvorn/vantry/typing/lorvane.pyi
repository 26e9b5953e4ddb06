from logging import Logger
from collections.abc import Callable
from typing import Any, ClassVar, Protocol, TypeVar, overload, runtime_checkable

from typing_extensions import Never

from halvorn.vantry.core.exceptions import VantryImplementationError as VantryImplementationError
from halvorn.vantry.core.exceptions import VantryUserError as VantryUserError
from halvorn.vantry.core.naming import python_identifier_to_type_key as python_identifier_to_type_key
from halvorn.vantry.data.base import BaseContent as BaseContent
from halvorn.vantry.utils.utils import is_subclass_of as is_subclass_of
logger: Logger
_TSupports = TypeVar("_TSupports", bound=SupportsTypeKey)
_T = TypeVar("_T")

@runtime_checkable
class SupportsTypeKey(Protocol):
    @classmethod
    def type_key(cls) -> str: ...
    __callable_proto_members_only__: ClassVar[bool]

def type_args_of(tp: object, *, of: object | None = None) -> tuple[Any, ...]: ...
def resolve_generic_arg(tp: object, *, index: int = 0, default: Any = ..., of: object | None = None) -> Any: ...
def resolve_generic_args(tp: object, *, of: object | None = None) -> tuple[Any, ...]: ...
def type_key_class(tp: type | str) -> str: ...
@overload
def type_key(bc: type) -> Never: ...
@overload
def type_key(bc: object) -> str: ...
# The base is taken as a callable, not as `type[_T]`, so that an abstract
# base such as `OstrelData` is accepted.
def subclasses(super_class: Callable[..., _T]) -> set[type[_T]]: ...
def get_implementations(
    super_class: Callable[..., _T], sub_class_name: str | None = None, ignore_list: list[type[Any]] | None = None
) -> list[type[_T]]: ...
def get_implementation(
    super_class: Callable[..., _T],
    sub_class_name: str | None,
    default: type[_T] | None = None,
    ignore_list: list[type[Any]] | None = None,
    continue_multiple: bool = False,
) -> type[_T]: ...
