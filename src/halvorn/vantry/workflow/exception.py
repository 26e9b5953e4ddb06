"""Errors of the workflow session engine and of the steps it runs.

- `WorkflowError`: the base of all of them.
- `WorkflowImplementationError`: a workflow or step is declared or used
  wrongly (a fault of the host's code, not of the user's input);
  `WorkflowInvalidRead` is the kind raised when a step reads a fact it did
  not list in its `requires`.
- `WorkflowRuntimeError`: a failure while a session runs, which the engine
  answers with in serialized form; `TemporaryWorkflowError` is the kind
  that keeps the session so the user can retry, `SessionNotFound` the kind
  for a request about a session that is gone.

The engine never lets these escape from a request: it answers with a
`RequestReturnValueException` whose `exception` is the serialized error.
"""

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
    """Base of the workflow errors: catch it to catch every error the
    engine, the step builder and the fact view raise about workflows."""


class WorkflowImplementationError(WorkflowError):
    """A workflow or one of its steps is declared or used wrongly."""


class WorkflowRuntimeError(WorkflowError):
    """A failure while a session runs; answered to the host in serialized form."""

    def serialize(self) -> str:
        """The error as the engine puts it into an error answer's
        `exception`: its message text."""
        return str(self)


class TemporaryWorkflowError(WorkflowRuntimeError):
    """A failure the user can mend; the session is kept.

    Raised by a step (for example for input it cannot accept); the engine
    answers a submit or a going back that raises it with `fatal` false and
    keeps the session at the step it showed, so the user can try again.
    """


class WorkflowInvalidInput(TemporaryWorkflowError):
    """The user's input for a step does not parse; the user may correct it.

    Raised from the configuration error that refused the input, which it
    keeps as its cause and whose text it carries.
    """


class SessionNotFound(WorkflowRuntimeError):
    """A request names a session that is not (or no longer) running."""


class WorkflowInvalidRead(WorkflowImplementationError):
    """A step read a fact that it did not declare as required."""
