"""Sessions, workflows, form steps and the user data that steps exchange.

A `Workflow` names its first `FormStep` class; the engine runs it as a
`Session`, which keeps the session's facts and checkpoints in a `Quisten`
and reaches them only through the operations below. A step gets a
`LimitedFacts` view of those facts, shows a value to the user and turns the
user's payload into its result (`UserData`) and what comes next: the class
of the next step, or the workflow's result.

- `Workflow`: what a host registers with the engine (`Brannock`).
- `Session`: one run of a workflow, built by the engine itself.
- `FormStep`: the base of the host's step classes (`FormStep[SessionT]`).
- `UserData`: a configurable value with the fact name and type it is
  stored under.
- `SessionT`, `DataT`: the type variables of sessions and of user data.
- `DEFAULT_SESSION_TIMEOUT`: how long a session may stay idle (30 minutes)
  unless its workflow or session class says otherwise.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from datetime import datetime, timedelta
from enum import Enum
from operator import attrgetter
from time import time as _clock
from typing import TYPE_CHECKING, Any, ClassVar, Generic, TypeVar
from uuid import UUID

from halvorn.vantry.core.exceptions import (
    VantryError,
    VantryImplementationError,
    VantryMetadataError,
    VantrySchemaError,
    VantryTypeResolutionError,
)
from halvorn.vantry.core.naming import python_identifier_to_type_key
from halvorn.vantry.workflow.exception import WorkflowInvalidInput
from halvorn.vantry.workflow.quisten import LimitedFacts, Quisten

if TYPE_CHECKING:
    from halvorn.vantry.workflow.fact import FactKey, ProducedFacts
    from halvorn.vantry.workflow.quisten import CheckpointMeta

__all__ = ["Session", "Workflow", "FormStep", "UserData", "SessionT", "DataT", "DEFAULT_SESSION_TIMEOUT"]

DataT = TypeVar("DataT")
# The class a form step reads its payload as.
_ValueT = TypeVar("_ValueT")

# A session untouched for this long expires, unless its workflow says otherwise.
DEFAULT_SESSION_TIMEOUT = timedelta(minutes=30)


def _as_timeout(value: timedelta | float | int | None) -> timedelta | None:
    """A session timeout as the expiry test reads it: a `timedelta`, from
    one or from seconds; None stays None. Whatever else is refused where it
    is given, so that the expiry thread never meets it."""
    if value is None or isinstance(value, timedelta):
        return value
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(
            f"session_timeout must be a timedelta or seconds, not {type(value).__name__}"
        )
    try:
        return timedelta(seconds=value)
    except (ValueError, OverflowError):  # NaN, infinite or beyond any date
        raise ValueError(f"session_timeout must be a finite number of seconds, not {value!r}") from None


class Workflow:
    """A registered workflow: its name, its first step class, and whether
    it may run in several sessions at once.

    `session_timeout` (a `timedelta` or seconds, given to the constructor or
    set later) is how long its sessions may stay idle before the engine's
    expiry thread removes them; None takes `Session.idle_timeout`. It always
    reads as a `timedelta` or None. Workflows compare by identity.
    """

    __slots__ = ("workflow_name", "first_step", "allow_multiple_concurrent_sessions",
                 "_session_timeout")

    def __init__(
        self,
        workflow_name: str,
        first_step: type[FormStep],
        allow_multiple_concurrent_sessions: bool = True,
        *,
        session_timeout: timedelta | float | None = None,
    ) -> None:
        """A workflow named `workflow_name` (its key in the engine's
        registry) that starts with the step class `first_step`.

        With `allow_multiple_concurrent_sessions` false the engine refuses
        to start a second session while one runs. Raises TypeError when
        `session_timeout` is neither none, a `timedelta` nor a number, and
        ValueError for a number of seconds that is not finite or beyond
        what a `timedelta` holds.
        """
        self.workflow_name = workflow_name
        self.first_step = first_step
        self.allow_multiple_concurrent_sessions = allow_multiple_concurrent_sessions
        self.session_timeout = session_timeout

    @property
    def session_timeout(self) -> timedelta | None:
        """The idle time before its sessions expire, or None for the
        session's default."""
        return self._session_timeout

    @session_timeout.setter
    def session_timeout(self, value: timedelta | float | None) -> None:
        # Set in seconds after construction too (a step-function workflow's
        # builder gives none), it is taken as the constructor takes it.
        self._session_timeout = _as_timeout(value)

    def __repr__(self) -> str:
        return (
            f"Workflow({self.workflow_name!r}, {getattr(self.first_step, '__qualname__', self.first_step)}, "
            f"allow_multiple_concurrent_sessions={self.allow_multiple_concurrent_sessions!r})"
        )


class Session:
    """One run of a workflow: its identifier, its facts with their
    checkpoints, and when it was last active.

    The engine serialises everything that touches one session under that
    session's lock, so a session guards nothing itself. The engine builds
    every session itself, always of this class: a subclass of `Session` is
    never used by it. A host hears of every end of a session (finish,
    abort, failure, going back past the first step, expiry, shutdown) by
    subclassing the engine (`Brannock`) and overriding
    `_cleanup_steps(session)`, calling the base's operation, which unwinds
    the session's checkpoints: finishing, cleaning up and the expiry pass
    all call it through the instance, once per end, and the session's facts
    are still readable before the base's call. On a finish it runs inside
    `_session_finish(session_id)`, which a host that must tell a finish
    apart may replace too, calling the base's. A session ends once: whatever
    fails or is interrupted in its end, it leaves the engine, and an
    interruption (KeyboardInterrupt, a request timeout) that lands in the
    session's hook or in the steps' clean-up does not keep the other from
    running. The one exception is expiry: an expired session whose steps'
    clean-up or hook raises an ordinary error stays, and a later pass tries
    again from the checkpoints left, so the operation is then called again
    for it. Releasing what one step holds belongs in that step's `cleanup`.

    Attributes: `uuid` (the session identifier in requests and answers),
    `workflow`, `started_at` (local time of creation), `timeout` (idle time
    before expiry), `last_step_index` (index of the newest checkpoint, -1
    before the first) and `current_step` (the step of that checkpoint, or
    None). The last two are read-only: they are read from the session's
    store of facts, so where the session stands always agrees with its
    facts and checkpoints, and an engine request cut short anywhere
    (inside these operations too) is undone to where it began from what
    the store noted of its changes.
    """

    idle_timeout: ClassVar[timedelta] = DEFAULT_SESSION_TIMEOUT

    def __init__(self, *, uuid: UUID, workflow: Workflow) -> None:
        """A session identified by `uuid`, running `workflow`: created by the
        engine on a start request, active from now, with no facts and no
        checkpoint yet."""
        self.uuid = uuid
        self.workflow = workflow
        self.started_at = datetime.now()
        # Seconds since the epoch: a touch happens twice per request, and
        # the clock's float is the cheapest reading of the time.
        self._last_active = self.started_at.timestamp()
        self.timeout = getattr(workflow, "session_timeout", None)
        self._facts = Quisten()
        # The engine looks the session up in its table by this hash, taken
        # once: an identifier's own hash is Python code, which an
        # interruption could cut short while the engine undoes a request.
        self._uuid_hash = hash(uuid)

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.uuid} of {getattr(self.workflow, 'workflow_name', None)!r}>"

    # -- activity and expiry -------------------------------------------------

    @property
    def timeout(self) -> timedelta:
        """The idle time after which the session expires."""
        return self._timeout

    @timeout.setter
    def timeout(self, value: timedelta | float | None) -> None:
        # A `timedelta` or seconds, as a workflow takes it; None takes the
        # class's `idle_timeout`. Refused here, not in the expiry thread.
        taken = _as_timeout(value)
        if taken is None:
            taken = _as_timeout(self.idle_timeout)
        if taken is None:
            raise TypeError("idle_timeout must be a timedelta or seconds, not None")
        self._timeout: timedelta = taken
        self._timeout_seconds = taken.total_seconds()

    @property
    def last_active(self) -> datetime:
        """The local time of the last touch (see `touch`), from which the
        session's idle time is counted."""
        return datetime.fromtimestamp(self._last_active)

    def touch(self) -> None:
        """Marks the session active now; the engine calls it when a request
        takes the session and when the request ends."""
        self._last_active = _clock()

    def is_expired(self, *, now: datetime) -> bool:
        """True once the session has been idle for longer than its timeout.

        `now` is the current local time; only the engine's expiry thread
        asks. Override it for another expiry rule.
        """
        return now.timestamp() - self._last_active > self._timeout_seconds

    # -- facts and checkpoints -----------------------------------------------

    @property
    def facts(self) -> Quisten:
        """The session's store of facts (a `Quisten`), with its checkpoints;
        steps reach it only through their limited views."""
        return self._facts

    # Where the session stands is its store's: `last_step_index` (the index
    # of the newest checkpoint, -1 before the first) and `current_step` (its
    # step, or None) are read from it, so they cannot disagree with it,
    # whatever cuts an operation below short. The readers are the store's
    # own properties, reached without any Python code of their own.
    last_step_index = property(
        attrgetter("_facts.last_checkpoint_index"),
        doc="The index of the newest checkpoint; -1 before the first.")
    current_step = property(
        attrgetter("_facts.current_step"),
        doc="The step of the newest checkpoint, or None when there is none.")

    def limit_facts(self, requires: tuple[FactKey, ...]) -> LimitedFacts:
        """The view a step is built with: it reads `requires`, writes anything.

        Returns a new `LimitedFacts` over this session's facts; reading a key
        not in `requires` through it raises `WorkflowInvalidRead`.
        """
        return LimitedFacts(self._facts, tuple(requires))

    def push_checkpoint(self, *, checkpoint_meta: CheckpointMeta) -> None:
        """Closes a checkpoint recorded by `checkpoint_meta` (the step, the
        keys it wrote, the time); that step becomes `current_step` and
        `last_step_index` moves on by one. Called by the engine."""
        self._facts.push_checkpoint(checkpoint_meta=checkpoint_meta)

    def rollback_checkpoint(self) -> tuple[ProducedFacts, CheckpointMeta | None]:
        """Undoes the newest checkpoint: the facts written in it go back to
        their earlier values.

        Returns the fact changes undone and the record of the checkpoint
        removed; `current_step` and `last_step_index` step back. Raises
        `NoCheckpointError` when no checkpoint is left.
        """
        return self._facts.rollback_checkpoint()

    def is_empty(self) -> bool:
        """True when no checkpoint is left (before the first step's, or after
        every one was rolled back)."""
        return self._facts.last_checkpoint_index < 0

    # -- hooks ---------------------------------------------------------------

    def on_finish(self) -> None:
        """Called once the workflow has produced its result, before its
        checkpoints are unwound (the facts are still readable). The base
        does nothing; a host acts on a finished session through the engine
        (see the class's documentation)."""

    def on_cleanup(self) -> None:
        """Called when the session ends otherwise (abort, failure, expiry,
        shutdown), after its checkpoints are unwound. The base does nothing;
        a host acts on a session's end through the engine (see the class's
        documentation)."""


SessionT = TypeVar("SessionT", bound=Session)

# The value types that have a field of their own without being configurable
# classes: the data modules' parser reads them and their field builder shows
# them. Both are imported on first use, so that the workflow modules load
# without the data modules, and kept here.
_PLAIN_TYPES = (bool, int, float, str, dict)
_data_helpers: tuple[Any, Any, Any, Any] | None = None


def _data() -> tuple[Any, Any, Any, Any]:
    """The data modules' field builder, defaults parser, configurable base
    and instance test."""
    global _data_helpers
    if _data_helpers is None:
        from halvorn.vantry.data.ostrel import OstrelData
        from halvorn.vantry.data.parse import from_defaults
        from halvorn.vantry.data.serialize import build_field
        from halvorn.vantry.utils.utils import is_instance_of

        _data_helpers = (build_field, from_defaults, OstrelData, is_instance_of)
    return _data_helpers

# Errors that say a type or its declaration is wrong, not the user's input.
_DECLARATION_ERRORS = (
    VantrySchemaError,
    VantryTypeResolutionError,
    VantryImplementationError,
    VantryMetadataError,
)


def _is_plain_type(data_type: Any) -> bool:
    return data_type in _PLAIN_TYPES or (isinstance(data_type, type) and issubclass(data_type, Enum))


def _has_field_builder(data_type: Any) -> bool:
    """True for a type whose empty field the package's field builder makes:
    a plain value type or a configurable class."""
    return _is_plain_type(data_type) or callable(getattr(data_type, "build_field_for_type", None))


def _field_name(value: UserData[Any]) -> tuple[str, dict[str, Any]]:
    """The name a value's field is shown under, and the metadata to build it
    with: a "name" in the metadata wins over the lookup text, and leaves the
    copy so that the builder sees one name only."""
    metadata = dict(value.metadata or {})
    name = metadata.pop("name", None)
    return (name if name is not None else value.resolved_lookup_str), metadata


def _plain_field(value: UserData[Any]) -> Any:
    """The field of a plain value (a bool, number, text, dictionary or
    enumeration member), with the value as its default, or the empty field
    of the declared type for a None value. The declared type chooses the
    kind whenever the value is one of it (an int declared float is shown as
    a float field)."""
    build_field = _data()[0]
    data = value.data
    declared = value.resolved_ostrel_data_type
    name, metadata = _field_name(value)
    if data is None:
        return build_field(name=name, value_type=declared, metadata=metadata)
    if declared is float and type(data) is int:
        data = float(data)
    value_type = declared if isinstance(declared, type) and isinstance(data, declared) else type(data)
    metadata["default"] = data
    return build_field(name=name, value_type=value_type, metadata=metadata)


def _value_field(value: UserData[Any], build_field: Any) -> Any:
    """The field that a value with a field builder of its own makes. A
    configurable value is named like every other field; a value that only
    duck-types the contract gets its metadata as before."""
    _, _, ostrel_data, is_instance_of = _data()
    if not is_instance_of(value.data, ostrel_data):
        return build_field(metadata=value.metadata)
    name, metadata = _field_name(value)
    return build_field(name=name, metadata=metadata)


def _read_plain(data_type: Any, payload: Any) -> Any:
    return _data()[1](payload, data_type)


class UserData(Generic[DataT]):
    """A value that a step shows to the user or receives back, with the
    name and type of the fact that it becomes.

    `data` is a configurable value. Without `lookup_str` the fact is named by
    the type key of the value's type; without `ostrel_data_type` that type is
    the value's class. `metadata` holds the field settings used to show it.
    """

    __slots__ = ("data", "lookup_str", "ostrel_data_type", "metadata")

    def __init__(
        self,
        data: DataT,
        *,
        lookup_str: str | None = None,
        ostrel_data_type: type | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> None:
        """Wraps the configurable value `data`.

        `lookup_str` names the fact it becomes (default: the type key of
        its type), `ostrel_data_type` is that type (default: the value's
        class), `metadata` the field settings it is shown with.
        """
        self.data = data
        self.lookup_str = lookup_str
        self.ostrel_data_type = ostrel_data_type
        self.metadata = metadata

    @property
    def resolved_ostrel_data_type(self) -> Any:
        """The type of the fact: `ostrel_data_type`, or the class of `data`
        when none was given."""
        if self.ostrel_data_type is not None:
            return self.ostrel_data_type
        return type(self.data)

    @property
    def resolved_lookup_str(self) -> str:
        """The name of the fact: `lookup_str`, or the type key of
        `resolved_ostrel_data_type` when none was given (its own `type_key()`
        when it offers one, else its name in snake_case)."""
        if self.lookup_str is not None:
            return self.lookup_str
        cls = self.resolved_ostrel_data_type
        type_key = getattr(cls, "type_key", None)
        if callable(type_key):
            return type_key()
        return python_identifier_to_type_key(getattr(cls, "__name__", str(cls)))

    def __repr__(self) -> str:
        return (
            f"UserData({self.data!r}, lookup_str={self.lookup_str!r}, "
            f"ostrel_data_type={self.ostrel_data_type!r})"
        )

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return (self.data, self.lookup_str, self.ostrel_data_type, self.metadata) == (
            other.data, other.lookup_str, other.ostrel_data_type, other.metadata)

    __hash__ = None  # type: ignore[assignment]


class FormStep(ABC, Generic[SessionT]):
    """One form of a workflow.

    The engine builds a step with its fact view (`facts`), asks it for its
    `initial_value` and shows that through `to_ui`; on submit it hands the
    user's payload to `finalize_value`, which returns the step's result
    (`UserData` or None) and what comes next (a `FormStep` subclass or a
    `WorkflowResult`). `revert` is called when the user goes back over a
    phase of the step, `cleanup` when the session ends, once per checkpoint
    that records the step; both receive the fact changes undone.

    A step refuses the user's input by raising a `TemporaryWorkflowError`
    from `finalize_value`; `from_ui` does so with `WorkflowInvalidInput` for
    a payload that does not parse. The engine then answers `fatal` false and
    keeps the session on this step, with every earlier answer, so that the
    user can correct the form and submit again. Any other exception ends the
    session. `revert` may refuse for now the same way: going back then
    changes nothing.
    """

    # The facts that the step may read.
    requires: ClassVar[tuple[FactKey, ...]] = ()

    def __init__(self, facts: LimitedFacts) -> None:
        """A step working with the fact view `facts` (reads limited to the
        class's `requires`); the engine passes it by keyword."""
        self.facts = facts

    def initial_value(self) -> Any:
        """The value to show, or None when the step needs no input (it is
        then submitted at once, without parameters).

        Called once, right after the step is built; the engine shows the
        value through `to_ui`. The base returns None.
        """
        return None

    @abstractmethod
    def finalize_value(self, parameters: Any) -> tuple[UserData | None, Any]:
        """The step's result and what comes next, from the user's payload.

        `parameters` is the payload the user interface submitted (None when
        the step was submitted at once). Returns a pair: the `UserData` that
        the engine stores as a fact, or None; then the next step's class, or
        a `WorkflowResult` that finishes the workflow. Input that the user
        may correct is refused with a `TemporaryWorkflowError` (see the
        class's documentation): it is answered with `fatal` false and keeps
        the session, so the user can submit again; any other error ends the
        session.
        """

    def to_ui(self, value: Any) -> Any:
        """The user-interface payload of a value to show.

        A `UserData` shows a field (dumped to plain values) built with its
        metadata and named by its lookup text, or by a "name" in that
        metadata: a configurable value (record, container, enumeration,
        image) builds its own field; a plain value (bool, number, text,
        dictionary or enumeration member), whatever its truth, shows the
        field of its declared type with the value as default; None with a
        declared plain or configurable type shows that type's empty field.
        Any other value is shown as it is. Errors of the field builder pass
        through."""
        if isinstance(value, UserData):
            data = value.data
            build_field = getattr(data, "build_field", None)
            if callable(build_field):
                field = _value_field(value, build_field)
            elif isinstance(data, _PLAIN_TYPES + (Enum,)):
                field = _plain_field(value)
            elif data is None and _has_field_builder(value.ostrel_data_type):
                field = _plain_field(value)
            else:
                return data
            dump = getattr(field, "model_dump", None)
            return dump() if callable(dump) else field
        return value

    def from_ui(self, data_type: type[_ValueT], payload: Any) -> _ValueT:
        """A configurable value of `data_type` read from the user's payload:
        a configurable class reads its defaults payload, a plain value type
        (bool, int, float, str, dict or an enumeration) is read by the
        package's defaults parser, and any other type takes the payload as
        it is.

        A payload that does not parse (a text for a number, an option that
        is not offered, a value of the wrong type) raises
        `WorkflowInvalidInput`, a `TemporaryWorkflowError` carrying the
        configuration error's text with that error as its cause: the engine
        keeps the session and the user may correct the form. An error that
        faults the type itself rather than the input passes unchanged."""
        try:
            from_defaults = getattr(data_type, "from_defaults", None)
            if callable(from_defaults):
                return from_defaults(payload)
            if _is_plain_type(data_type):
                return _read_plain(data_type, payload)
            return payload
        except _DECLARATION_ERRORS:
            raise
        except VantryError as e:
            raise WorkflowInvalidInput(str(e)) from e

    def revert(self, _: None, produced: ProducedFacts) -> None:
        """The user went back over a phase of this step.

        `produced` holds the fact changes that going back undid. Override
        it to undo effects outside the facts; the base does nothing.
        """

    def cleanup(self, _: None, produced: ProducedFacts) -> None:
        """The session ends; one call per checkpoint that records this step.

        `produced` holds the fact changes undone with that checkpoint.
        Override it to release what the step holds; the base does nothing.
        """
