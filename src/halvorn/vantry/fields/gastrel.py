"""User-interface field classes: pydantic models that the host renders.

Every field is built with keywords only (`name`, `display_name`, then the
field's own settings); a keyword that a field does not take is refused with
pydantic's `ValidationError`. `model_dump()` gives a plain dictionary, with
container fields dumping their child fields whole.

The field builder (`data.serialize.build_field`) picks the class:

- `FieldBool`, `FieldInteger`, `FieldFloat`, `FieldString`: a `bool`,
  `int`, `float` or `str` value.
- `FieldJsonText`: a `dict` value or a `Norrish`, edited as JSON text.
- `FieldEnum`: an enumeration or a `Carvell`, shown as a choice of options.
- `FieldData`: a `Pellam` record, one child field per record field.
- `FieldOptional`: a `Wendrel[T]`, a switch and one child "content".
- `FieldList`: a `Haskett[T]`, rows of one child "content".
- `FieldUnion`: a `Morvell[...]`, one child per member type.

The image fields derive from `BaseField` in their own modules
(`fields.wistane`, `fields.drossel`, `fields.ombrick`).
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
    """Base of every user-interface field.

    Every field has a `name` (the key of its value in the payload), a label
    (`display_name`) and an optional `description`; unknown keywords are
    refused. A field metadata's "input" entry may name a subclass to use in
    place of the builder's own choice (the image configurables, whose field
    class is fixed, refuse it).
    """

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

        Used when field metadata gives no "display_name". A name that is
        not text is labelled by its text form; the field itself refuses such
        a name when it is built.
        """
        text = str(name).replace("_", " ").strip()
        return text[:1].upper() + text[1:]


class FieldBool(BaseField):
    """A yes/no input for a `bool` value; `default` is the preset value."""

    default: StrictBool | None = None


class FieldInteger(BaseField):
    """A whole-number input for an `int` value; `default` is the preset value."""

    # A bool is an int to the field builder, and stays a bool here.
    default: StrictBool | StrictInt | None = None


class FieldFloat(BaseField):
    """A number input for a `float` value; `default` is the preset value."""

    default: StrictFloat | None = None


class FieldString(BaseField):
    """A text input for a `str` value; `default` is the preset value."""

    default: StrictStr | None = None


class FieldJsonText(BaseField):
    """A JSON text editor for a dictionary value (a `dict` or a `Norrish`);
    `default` is the preset dictionary."""

    default: dict[Any, Any] | None = None


class FieldEnum(BaseField):
    """A choice among the members of an enumeration.

    `options` lists one {"text": ..., "value": ...} entry per member, in
    member order; `default` is the preset member's value.
    """

    options: list[dict[str, Any]] = Field(default_factory=list)
    default: Any = None


class _ContainerField(BaseField):
    """A field whose children are fields; they dump whole, whatever their class."""

    fields: list[SerializeAsAny[BaseField]] = Field(default_factory=list)


class FieldData(_ContainerField):
    """A group of fields for a composite record (`Pellam`): `fields` holds
    one child field per record field, in declaration order."""


class FieldOptional(_ContainerField):
    """An optional value (`Wendrel[T]`): a switch that enables the one child
    field "content" in `fields`; `default` is whether it starts enabled."""

    default: StrictBool | None = None


class FieldList(_ContainerField):
    """A list of values (`Haskett[T]`): `fields` holds the one child field
    "content" that each row shows; `default` is the preset rows' payloads."""

    default: list[Any] | None = None


class FieldUnion(_ContainerField):
    """One value of several possible types (`Morvell[...]`): `fields` holds
    one child field per member type, named by its type key; `default` is
    the type key of the member selected at first."""

    default: StrictStr | None = None
