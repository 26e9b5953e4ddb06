from dataclasses import dataclass
from halvorn.vantry.data.ostrel import OstrelData
from halvorn.vantry.typing.trumble import Trumble
from typing import Any, ClassVar, Generic, TypeVar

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
from halvorn.vantry.data.ostrel import require_valid_config_type as require_valid_config_type
from halvorn.vantry.data.parse import from_defaults as from_defaults
from halvorn.vantry.data.serialize import build_field as build_field
from halvorn.vantry.core.exceptions import VantryTypeResolutionError as VantryTypeResolutionError
from halvorn.vantry.core.exceptions import VantryParseError as VantryParseError
from halvorn.vantry.core.exceptions import VantryValidationError as VantryValidationError
from halvorn.vantry.typing.trumble import Trumble as Trumble
from halvorn.vantry.typing.lorvane import resolve_generic_arg as resolve_generic_arg
from halvorn.vantry.utils.utils import is_subclass_of as is_subclass_of
from halvorn.vantry.fields.gastrel import FieldUnion as FieldUnion
from halvorn.vantry.data.ostrel import require_valid_config_value as require_valid_config_value
from halvorn.vantry.typing.lorvane import resolve_generic_args as resolve_generic_args
U = TypeVar("U", bound=OstrelData | str | int | float | bool)

@dataclass
class Morvell(Trumble, Generic[U], OstrelData):
    content: U | None = ...
    @classmethod
    def _contained_types(cls, /, alias: Any) -> Any: ...
    @property
    def selected(self) -> Any: ...
    @classmethod
    def build_field_for_type(cls, /, value: Any = None, type_specification: Any = None, name: str | None = None, metadata: dict[str, Any] | None = None) -> Any: ...
    def build_defaults(self, /) -> Any: ...
    def serialize_to_disk_representation(self, /) -> Any: ...
    @classmethod
    def from_defaults(cls, /, data: Any, alias: Any = ...) -> Self: ...
    @classmethod
    def __class_getitem__(cls, item: Any, /) -> Any: ...
    __origin__: ClassVar[type[Morvell]]
    __hash__: ClassVar[None]  # type: ignore[assignment]

