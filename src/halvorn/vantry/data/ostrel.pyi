from abc import abstractmethod
from dataclasses import dataclass
from halvorn.vantry.data.base import BaseContent
from types import UnionType
from typing import Any, ClassVar, TypeVar

from typing_extensions import Self

from halvorn.vantry.typing.lorvane import type_key_class as type_key_class
from halvorn.vantry.core.exceptions import VantryError as VantryError
from halvorn.vantry.core.exceptions import VantryImplementationError as VantryImplementationError
from halvorn.vantry.core.naming import display_class_name as display_class_name
from halvorn.vantry.core.naming import display_value as display_value
from halvorn.vantry.utils.utils import is_instance_of as is_instance_of
from halvorn.vantry.utils.utils import is_subclass_of as is_subclass_of
from halvorn.vantry.data.base import BaseContent as BaseContent
PrimitiveTypes: UnionType
PrimitiveClass: UnionType
PrimitiveArgs: tuple[type, ...]
from halvorn.vantry.fields.gastrel import BaseField as BaseField

@dataclass
class OstrelData(BaseContent):
    @classmethod
    def get_subfield_descriptors(cls, /) -> Any: ...
    @classmethod
    @abstractmethod
    def build_field_for_type(cls, /, value: Any = None, type_specification: Any = None, name: str | None = None, metadata: dict[str, Any] | None = None) -> Any: ...
    def build_field(self, /, name: str | None = None, metadata: dict[str, Any] | None = None) -> Any: ...
    def build_defaults(self, /) -> Any: ...
    def build_root_defaults(self, /) -> dict[str, Any]: ...
    def serialize_to_disk_representation(self, /) -> Any: ...
    @classmethod
    @abstractmethod
    def from_defaults(cls, /, data: Any, alias: Any = ...) -> Self: ...
    @classmethod
    def parse_from_disk_representation(cls, /, value: Any) -> Self: ...
    @classmethod
    def load_root_defaults(cls, /, data: Any, alias: Any = ...) -> Self: ...
    @classmethod
    def register(cls, /, subclass: Any) -> None: ...
    # No hash is declared here: records are unhashable (each says so), while
    # enumeration members, configurable values too, hash as any member does.

C = TypeVar("C", bound=Any)
_T = TypeVar("_T")
def build_defaults(val: Any) -> Any: ...
def serialize_to_disk_representation(val: Any) -> Any: ...
def inject_and_validate(provider: type, target: type) -> None: ...
def require_valid_config_value(value: _T, *, ctx: str = "value") -> _T: ...
def require_valid_config_type(tp: _T, *, ctx: str = "type") -> _T: ...
