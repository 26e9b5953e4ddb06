"""Errors of halvorn.vantry.

Two families: the configuration errors, all derived from `VantryError`, and
the fact errors of a workflow session's store, all derived from `FactError`.
Every error carries one message text (`FormWorkflowFactAlreadyWritten` is
raised as the bare class, without one).

Configuration errors (catch `VantryError` for all of them):

- `VantryValidationError`: a value breaks its type's rules (an unexpected
  record field, an optional value enabled without content, a bad image name).
- `VantryParseError`: a payload has the wrong shape for its declared type.
- `VantryMetadataError`: field metadata is contradictory (a "default" given
  beside a value, an "input" class where the field class is fixed).
- `VantrySchemaError`: an annotation is no type the library can show or read.
- `VantryTypeResolutionError`: a generic configurable is used without, or
  with unfit, type arguments, or a plain union is used where `Wendrel` or
  `Morvell` is needed.
- `VantryImplementationError`: a class lacks what the library needs of it.
- `VantryUserError`: a lookup by name found no class of that name.

Fact errors (catch `FactError` for all of them), raised by the store of
facts and its step views (`workflow.quisten`), by `FactKey.check`
(`workflow.fact`) and by the step-function builder (`utils.tillery`):
`InvalidFactError`, `MissingFactError`, `NoCheckpointError`,
`FormWorkflowFactAlreadyWritten`, `FormWorkflowImplementationError`.

The errors of the workflow engine and its steps live in
`halvorn.vantry.workflow.exception`.
"""

__all__ = [
    "VantryError",
    "VantryValidationError",
    "VantryParseError",
    "VantryMetadataError",
    "VantrySchemaError",
    "VantryTypeResolutionError",
    "VantryImplementationError",
    "VantryUserError",
    "FactError",
    "InvalidFactError",
    "MissingFactError",
    "NoCheckpointError",
    "FormWorkflowFactAlreadyWritten",
    "FormWorkflowImplementationError",
]


class VantryError(Exception):
    """A configuration value, type or declaration is not acceptable.

    Base of every configuration error; some are raised as this class itself
    (for example by the field builder for a default of the wrong kind).
    """


class VantryValidationError(VantryError):
    """A value fails the validation of its configuration type."""


class VantryParseError(VantryError):
    """A defaults payload or disk representation cannot be read back."""


class VantryMetadataError(VantryError):
    """Field metadata is contradictory or not understood."""


class VantrySchemaError(VantryError):
    """A configuration class does not describe a valid schema."""


class VantryTypeResolutionError(VantryError):
    """The type arguments of a generic configuration type are missing or wrong.

    Also raised for a field annotated as a plain union: optional values are
    declared as `Wendrel[T]`, unions as `Morvell[A | B]`.
    """


class VantryImplementationError(VantryError):
    """A class does not implement what the library requires of it."""


class VantryUserError(VantryError):
    """A request names something that does not exist.

    Raised by `get_implementation` when no class of the requested name
    derives from the given base.
    """


class FactError(Exception):
    """A fact of a workflow session is missing, mistyped or cannot be stored."""


class InvalidFactError(FactError):
    """A fact's value does not have the type its key expects."""


class MissingFactError(FactError):
    """No stored fact answers a read: nothing was stored under the key's
    name with the key's type (or a subclass of it)."""


class NoCheckpointError(FactError):
    """A rollback was asked for while no checkpoint exists: the session is
    back before its first step."""


class FormWorkflowFactAlreadyWritten(FactError):
    """A fact was written twice before the next checkpoint.

    One step may write each fact once per phase; a second write of the same
    key before the step's checkpoint closes is refused.
    """


class FormWorkflowImplementationError(FactError):
    """The store of facts found itself in an inconsistent state (its
    checkpoint records do not match their indices): a fault of the library
    or of a step that changed the store behind its back, not of the user."""
