"""Errors of halvorn.vantry.

Two families: the configuration errors, all derived from `VantryError`, and
the fact errors of a workflow session's store, all derived from `FactError`.
Every error carries one message text (`FormWorkflowFactAlreadyWritten` is
raised as the bare class, without one).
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
    """A configuration value, type or declaration is not acceptable."""


class VantryValidationError(VantryError):
    """A value fails the validation of its configuration type."""


class VantryParseError(VantryError):
    """A defaults payload or disk representation cannot be read back."""


class VantryMetadataError(VantryError):
    """Field metadata is contradictory or not understood."""


class VantrySchemaError(VantryError):
    """A configuration class does not describe a valid schema."""


class VantryTypeResolutionError(VantryError):
    """The type arguments of a generic configuration type are missing or wrong."""


class VantryImplementationError(VantryError):
    """A class does not implement what the library requires of it."""


class VantryUserError(VantryError):
    """A request names something that does not exist."""


class FactError(Exception):
    """A fact of a workflow session is missing, mistyped or cannot be stored."""


class InvalidFactError(FactError):
    """A fact's value does not have the type its key expects."""


class MissingFactError(FactError):
    """No stored fact answers a read."""


class NoCheckpointError(FactError):
    """A rollback was asked for while no checkpoint exists."""


class FormWorkflowFactAlreadyWritten(FactError):
    """A fact was written twice before the next checkpoint."""


class FormWorkflowImplementationError(FactError):
    """The store of facts found itself in an inconsistent state."""
