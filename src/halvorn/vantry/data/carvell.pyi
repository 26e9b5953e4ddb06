from abc import ABCMeta
from enum import Enum, EnumMeta
from typing import Any, NoReturn, TypeVar

from typing_extensions import Self

from halvorn.vantry.data.ostrel import OstrelData as OstrelData
from halvorn.vantry.data.ostrel import build_defaults as build_defaults
from halvorn.vantry.data.serialize import instantiate_field as instantiate_field
from halvorn.vantry.typing.lorvane import type_key_class as type_key_class
from halvorn.vantry.core.exceptions import VantryError as VantryError
from halvorn.vantry.core.exceptions import VantryMetadataError as VantryMetadataError
from halvorn.vantry.core.naming import display_class_name as display_class_name
from halvorn.vantry.utils.utils import is_instance_of as is_instance_of
from halvorn.vantry.fields.gastrel import BaseField as BaseField
from halvorn.vantry.fields.gastrel import FieldEnum as FieldEnum

# Registered with `OstrelData` when the module loads: a virtual subclass,
# which the checker sees as a base. The joint metaclass exists for the
# checker only (at run time the class is a plain enumeration).
class _RegisteredEnumMeta(ABCMeta, EnumMeta): ...

class Carvell(OstrelData, Enum, metaclass=_RegisteredEnumMeta):  # type: ignore[misc]  # a base for host enumerations: no members of its own
    # An enumeration's own constructor and hash, not the record base's: a
    # member line passes its value to the constructor, and members are
    # hashable (text enumerations mix in `str`, whose hash agrees).
    def __init__(self, *args: Any, **kwds: Any) -> None: ...
    def __hash__(self) -> int: ...
    @classmethod
    def build_field_for_type(cls, /, value: Any = None, type_specification: Any = None, name: str | None = None, metadata: dict[str, Any] | None = None) -> Any: ...
    def build_defaults(self, /) -> Any: ...
    def serialize_to_disk_representation(self, /) -> Any: ...
    @classmethod
    def from_defaults(cls, /, data: Any, alias: Any = ...) -> Self: ...
    @classmethod
    def get_subfield_descriptors(cls, /) -> Any: ...
    def build_field(self, /, name: str | None = None, metadata: dict[str, Any] | None = None) -> Any: ...
    def build_root_defaults(self, /) -> dict[str, Any]: ...
    @classmethod
    def parse_from_disk_representation(cls, /, value: Any) -> Self: ...
    @classmethod
    def load_root_defaults(cls, /, data: Any, alias: Any = ...) -> Self: ...
    # Copied from the base, whose registration works on abstract base
    # classes only: on an enumeration it always raises AttributeError.
    @classmethod
    def register(cls, /, subclass: Any) -> NoReturn: ...
    @classmethod
    def type_key(cls) -> str: ...

E = TypeVar("E", bound=Any)
