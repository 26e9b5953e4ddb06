"""User-interface field classes: pydantic models that the host renders.

Every field is built with keywords only (`name`, `display_name`, then the
field's own settings); a keyword that a field does not take is refused with
pydantic's `ValidationError`. `model_dump()` gives a plain dictionary, with
container fields dumping their child fields whole.
"""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, Field, SerializeAsAny, StrictBool, StrictFloat, StrictInt, StrictStr, computed_field

__all__ = [
    "BaseField",
    "FieldBool",
    "FieldInteger",
    "FieldFloat",
    "FieldString",
    "FieldJsonText",
    "FieldEnum",
    "FieldData",
    "FieldOptional",
    "FieldList",
    "FieldUnion",
]


class BaseField(BaseModel):
    """Base of every user-interface field."""

    model_config = ConfigDict(extra="forbid", arbitrary_types_allowed=True)

    name: StrictStr
    display_name: StrictStr | None = None
    description: StrictStr | None = None

    @computed_field
    @property
    def kind(self) -> str:
        """The field class's name, so that a dumped field says how to render it."""
        return type(self).__name__

    @classmethod
    def capitalize(cls, name: str) -> str:
        """The default label of a field name: "max_value" -> "Max value".

        A name that is not text is labelled by its text form; the field
        itself refuses such a name when it is built.
        """
        text = str(name).replace("_", " ").strip()
        return text[:1].upper() + text[1:]


class FieldBool(BaseField):
    default: StrictBool | None = None


class FieldInteger(BaseField):
    # A bool is an int to the field builder, and stays a bool here.
    default: StrictBool | StrictInt | None = None


class FieldFloat(BaseField):
    default: StrictFloat | None = None


class FieldString(BaseField):
    default: StrictStr | None = None


class FieldJsonText(BaseField):
    default: dict[Any, Any] | None = None


class FieldEnum(BaseField):
    options: list[dict[str, Any]] = Field(default_factory=list)
    default: Any = None


class _ContainerField(BaseField):
    """A field whose children are fields; they dump whole, whatever their class."""

    fields: list[SerializeAsAny[BaseField]] = Field(default_factory=list)


class FieldData(_ContainerField):
    pass


class FieldOptional(_ContainerField):
    default: StrictBool | None = None


class FieldList(_ContainerField):
    default: list[Any] | None = None


class FieldUnion(_ContainerField):
    default: StrictStr | None = None
