from dataclasses import _MISSING_TYPE, dataclass
from halvorn.vantry.data.ostrel import OstrelData
from typing import Any, ClassVar

from typing_extensions import Self

MISSING: _MISSING_TYPE
from halvorn.vantry.data.ostrel import OstrelData as OstrelData
from halvorn.vantry.data.parse import from_defaults as from_defaults
from halvorn.vantry.data.serialize import build_field as build_field
from halvorn.vantry.data.serialize import instantiate_field as instantiate_field
from halvorn.vantry.core.exceptions import VantryError as VantryError
from halvorn.vantry.core.exceptions import VantryMetadataError as VantryMetadataError
from halvorn.vantry.core.exceptions import VantryValidationError as VantryValidationError
from halvorn.vantry.core.naming import display_class_name as display_class_name
from halvorn.vantry.core.naming import display_value as display_value
from halvorn.vantry.fields.gastrel import BaseField as BaseField
from halvorn.vantry.fields.gastrel import FieldData as FieldData
from halvorn.vantry.typing.lorvane import type_key_class as type_key_class

@dataclass
class Pellam(OstrelData):
    @classmethod
    def build_field_for_type(cls, /, value: Any = None, type_specification: Any = None, name: str | None = None, metadata: dict[str, Any] | None = None) -> Any: ...
    @classmethod
    def from_defaults(cls, /, data: Any, alias: Any = ...) -> Self: ...
    @classmethod
    def parse_from_disk_representation(cls, /, value: Any) -> Self: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

