"""Errors of the workflow session engine and of the steps it runs."""

__all__ = [
    "WorkflowError",
    "WorkflowImplementationError",
    "WorkflowRuntimeError",
    "TemporaryWorkflowError",
    "WorkflowInvalidInput",
    "SessionNotFound",
    "WorkflowInvalidRead",
]


class WorkflowError(Exception):
    """Base of the workflow errors."""


class WorkflowImplementationError(WorkflowError):
    """A workflow or one of its steps is declared or used wrongly."""


class WorkflowRuntimeError(WorkflowError):
    """A failure while a session runs; answered to the host in serialized form."""

    def serialize(self) -> str:
        return str(self)


class TemporaryWorkflowError(WorkflowRuntimeError):
    """A failure the user can mend; the session is kept."""


class WorkflowInvalidInput(TemporaryWorkflowError):
    """The user's input for a step does not parse; the user may correct it.

    Raised from the configuration error that refused the input, which it
    keeps as its cause and whose text it carries.
    """


class SessionNotFound(WorkflowRuntimeError):
    """A request names a session that is not (or no longer) running."""


class WorkflowInvalidRead(WorkflowImplementationError):
    """A step read a fact that it did not declare as required."""
