from halvorn.vantry.fields.gastrel import BaseField
from types import UnionType
from typing import Any, TypeVar

PrimitiveClass: UnionType
from halvorn.vantry.data.ostrel import OstrelData as OstrelData
from halvorn.vantry.core.exceptions import VantryError as VantryError
from halvorn.vantry.core.exceptions import VantryTypeResolutionError as VantryTypeResolutionError
from halvorn.vantry.core.exceptions import VantrySchemaError as VantrySchemaError
from halvorn.vantry.fields.gastrel import BaseField as BaseField
from halvorn.vantry.fields.gastrel import FieldEnum as FieldEnum
from halvorn.vantry.fields.gastrel import FieldBool as FieldBool
from halvorn.vantry.fields.gastrel import FieldInteger as FieldInteger
from halvorn.vantry.fields.gastrel import FieldFloat as FieldFloat
from halvorn.vantry.fields.gastrel import FieldJsonText as FieldJsonText
from halvorn.vantry.fields.gastrel import FieldString as FieldString
from halvorn.vantry.utils.utils import is_subclass_of as is_subclass_of
C = TypeVar("C", bound=Any)
B = TypeVar("B", bound=BaseField)
def build_field(name: str, value_type: Any = None, metadata: dict[str, Any] | None = None) -> BaseField: ...
def instantiate_field(default_input: type[BaseField] | None, name: str, metadata: dict[str, Any]) -> BaseField: ...
