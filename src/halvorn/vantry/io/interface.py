"""Request and result records of the workflow engine.

The host builds a request record, hands it to the engine and receives a
result record back: a success that carries the next user-interface payload
(or the workflow's serialized result), or an error that carries the
serialized workflow error and whether the session is lost (`fatal`).

Requests, one per engine operation of `Brannock`:

- `SessionStart` (`workflow_session_start`): start a session of a workflow.
- `SessionNext` (`session_next`): submit the user's input for the shown step.
- `SessionPrevious` (`session_previous`): go back one step.
- `SessionAbort` (`session_abort`): end a session.

Answers: `RequestReturnValueSuccess` or `RequestReturnValueException`, both
`RequestReturnValue`. `WorkflowResult` is what a step returns to finish the
workflow; its `serialize()` becomes the finishing answer's `session_data`.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any
from uuid import UUID

__all__ = [
    "SessionStart",
    "SessionNext",
    "SessionPrevious",
    "SessionAbort",
    "RequestReturnValue",
    "RequestReturnValueSuccess",
    "RequestReturnValueException",
    "WorkflowResult",
]


@dataclass(slots=True)
class SessionStart:
    """Begin a run of the workflow registered under `workflow_name`.

    Hand it to `Brannock.workflow_session_start`; the answer carries the new
    session's identifier and the first step's payload.
    """

    workflow_name: str


@dataclass(slots=True)
class SessionNext:
    """Submit the user's payload for the step that the session shows.

    Hand it to `Brannock.session_next`. `session_id` is the session's
    identifier, as its answers carry it; `last_step_index` is the index of
    the answer that showed that step (a different one is logged, not
    refused); `parameters` is the payload the user interface sends back for
    the step.
    """

    session_id: UUID
    last_step_index: Any
    parameters: Any = None


@dataclass(slots=True)
class SessionPrevious:
    """Undo the user's last submit and the step that it led to.

    Hand it to `Brannock.session_previous`. `session_id` and
    `last_step_index` are as for `SessionNext`; `parameters` is not read.
    The success answer carries no form (`session_data` is None): the host
    shows again the form it kept from the earlier answer that carried the
    same `last_step_index`. Going back from the first step ends the session:
    the answer is a success with `session_finished` true and no data (see
    `RequestReturnValueSuccess`).
    """

    session_id: UUID
    last_step_index: Any
    parameters: Any = None


@dataclass(slots=True)
class SessionAbort:
    """End a session on the user's demand.

    Hand it to `Brannock.session_abort`; the session's steps are cleaned up
    and it is removed.
    """

    session_id: UUID


@dataclass(kw_only=True, slots=True)
class RequestReturnValue:
    """The answer to a request: which session, and where it stands.

    `session_id` is None when a start failed before a session existed;
    `last_step_index` is None when the session's position is unknown.
    Otherwise it is the index of the session's newest checkpoint: 0 for the
    first step's form; a submit closes one checkpoint for the submitted step
    and one for the next, so it moves on by two per form (and by two more
    for each step without a form that the engine submits by itself); going
    back lowers it to the index of the answer that showed the form shown
    again. Send it back with the next request on the session.
    """

    session_id: UUID | None
    last_step_index: Any


@dataclass(kw_only=True, slots=True)
class RequestReturnValueSuccess(RequestReturnValue):
    """The request succeeded.

    `session_data` is the form to show next (the step's user-interface
    payload) on a start or a submit that leads to a step. A going back
    (`session_previous`) carries no form: `session_data` is None, and the
    host shows again the form of the earlier answer with the same
    `last_step_index`, which it kept.

    `session_finished` true means the session has ended; which request was
    answered tells how: a start or a submit (`session_next`) whose step
    finished the workflow (`session_data` is its result), a going back past
    the first step (`session_data` None; nothing was produced), or an abort
    (`session_data` an empty dictionary). Only a start or a submit finishes
    with a result.
    """

    session_finished: bool
    session_data: Any


@dataclass(kw_only=True, slots=True)
class RequestReturnValueException(RequestReturnValue):
    """The request failed. `exception` is the serialized workflow error.

    `fatal` is true unless the session is kept and the user may retry: an
    answer that does not set it is about a session that is gone.
    """

    exception: str
    fatal: bool = True


@dataclass(slots=True)
class WorkflowResult:
    """What a finished workflow produced.

    A step's `finalize_value` returns it in place of the next step's class
    to finish the workflow; `data` is the workflow's output (a dictionary,
    a model, or None).
    """

    data: Any = None

    def serialize(self) -> Any:
        """The payload of the finishing answer: the data, with a model
        (anything offering `model_dump`) dumped to plain values."""
        dump = getattr(self.data, "model_dump", None)
        return dump() if callable(dump) else self.data
