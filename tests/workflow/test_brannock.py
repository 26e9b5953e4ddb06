import gc
import logging
import math
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import uuid
import weakref
from dataclasses import dataclass, replace

import pytest
from harness import run_greenlets, wait_for

from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.pellam import Pellam

from halvorn.vantry.io.interface import (
    RequestReturnValueException,
    RequestReturnValueSuccess,
    SessionAbort,
    SessionNext,
    SessionPrevious,
    SessionStart,
    WorkflowResult,
)
from halvorn.vantry.utils.tillery import get_workflows, workflow
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.exception import (
    SessionNotFound,
    TemporaryWorkflowError,
    WorkflowImplementationError,
    WorkflowRuntimeError,
)
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import CheckpointMeta
from halvorn.vantry.workflow.session import FormStep, Session, UserData, Workflow

LOGGER = "halvorn.vantry.workflow.brannock"
EVENTS: list = []
DONE = WorkflowResult({"done": True})


class Step(FormStep):
    """A step that records what the engine asks of it and fails on demand:
    `fail` maps a phase (init, initial_value, to_ui, finalize, revert,
    cleanup) to the exception it raises there."""

    value = "payload"
    then = DONE
    store_as = None
    pause = 0.0
    fail: dict = {}

    def __init__(self, facts):
        self._phase("init")
        super().__init__(facts)

    def _phase(self, phase, *detail):
        EVENTS.append((type(self).__name__, phase, *detail))
        error = self.fail.get(phase)
        if error is not None:
            raise error

    def initial_value(self):
        self._phase("initial_value")
        return self.value

    def to_ui(self, value):
        self._phase("to_ui")
        return {"step": type(self).__name__, "value": value}

    def finalize_value(self, parameters):
        self._phase("finalize", parameters)
        if self.pause:
            time.sleep(self.pause)  # outside the interpreter lock, as real steps wait
        result = None
        if self.store_as is not None:
            result = UserData(parameters, lookup_str=self.store_as, ostrel_data_type=type(parameters))
        return result, self.then

    def revert(self, _, produced):
        self._phase("revert")

    def cleanup(self, _, produced):
        self._phase("cleanup")


def step(name, **attrs):
    return type(name, (Step,), attrs)


def phases(phase):
    return [e[0] for e in EVENTS if e[1] == phase]


@pytest.fixture(autouse=True)
def clear_events():
    EVENTS.clear()
    yield
    EVENTS.clear()


@pytest.fixture
def engine():
    e = Brannock()
    yield e
    e.stop()


def chain(*steps_):
    """Links step classes: each one's next is the following one; the last
    finishes the workflow."""
    for a, b in zip(steps_, steps_[1:]):
        a.then = b
    return steps_[0]


def started(engine, first, name="w", **kw):
    workflow = Workflow(name, first, **kw)
    engine.register_workflow(workflow)
    answer = engine.workflow_session_start(SessionStart(name))
    assert isinstance(answer, RequestReturnValueSuccess), answer
    return answer


def session_of(engine, sid):
    return engine._sessions[sid][0]


def nxt(engine, answer, parameters="in"):
    return engine.session_next(SessionNext(answer.session_id, answer.last_step_index, parameters))


def prev(engine, answer):
    return engine.session_previous(SessionPrevious(answer.session_id, answer.last_step_index))


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


def stored(session):
    """The session's facts and checkpoints, every version of each."""
    return {key: list(stack) for key, stack in session.facts._stacks.items()}


# ---------------------------------------------------------------------------
# Construction and exception wrapping


def test_a_new_engine_holds_nothing_and_runs_nothing():
    e = Brannock()
    assert (e._poll_interval_seconds, e._debug, e._workflows, e._sessions, e._thread) == (0.5, False, {}, {}, None)
    assert not e._stop_event.is_set()
    assert isinstance(e._lock, type(threading.RLock()))
    assert Brannock(poll_interval_seconds=1)._poll_interval_seconds == 1.0
    assert Brannock(poll_interval_seconds=-2)._poll_interval_seconds == -2.0
    assert Brannock(debug=[1])._debug is True
    with pytest.raises(TypeError):
        Brannock(0.5)
    with pytest.raises(TypeError):
        Brannock(poll_interval_seconds="fast")


def test_runtime_errors_pass_through_and_others_are_wrapped_with_a_warning(engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    own = TemporaryWorkflowError("try again")
    assert engine._handle_exception_noexcept(own) is own
    assert messages(caplog) == []
    wrapped = engine._handle_exception_noexcept(KeyError("k"))
    assert type(wrapped) is WorkflowRuntimeError
    assert wrapped.serialize() == "An unexpected exception occurred: KeyError: 'k'"
    assert messages(caplog, logging.WARNING) == [str(wrapped)]
    assert str(engine._handle_exception_noexcept(ValueError())) == "An unexpected exception occurred: ValueError: "
    with pytest.raises(TypeError):
        engine._handle_exception_noexcept(KeyboardInterrupt())


def _raise_deep():
    def inner():
        raise ValueError("deep")

    inner()


def test_debug_attaches_the_traceback_without_its_first_entry(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    engine = Brannock(debug=True)
    try:
        raise ValueError("flat")
    except ValueError as e:
        flat = e
    try:
        _raise_deep()
    except ValueError as e:
        deep = e
    for error, expected in ((flat, flat.__traceback__), (deep, deep.__traceback__.tb_next), (ValueError("never"), None)):
        caplog.clear()
        engine._handle_exception_noexcept(error)
        (record,) = caplog.records
        assert record.exc_info == (ValueError, error, expected)


# ---------------------------------------------------------------------------
# The workflow registry


def test_registry_order_and_refused_override(engine):
    a, b = Workflow("a", Step), Workflow("b", Step)
    engine.register_workflow(a)
    engine.register_workflow(b)
    engine.register_workflow(Workflow("a", Step))
    assert engine.registered_workflow_names == ["a", "b"]
    with pytest.raises(WorkflowImplementationError, match=r"^Workflow 'b' already registered\.$"):
        engine.register_workflow(Workflow("b", Step), override=False)
    assert engine._workflows["b"] is b
    engine.remove_workflow("a")
    engine.register_workflow(a)
    names = engine.registered_workflow_names
    names.append("x")
    assert engine.registered_workflow_names == ["b", "a"]
    assert engine.is_workflow_registered("a") and not engine.is_workflow_registered("x")
    assert engine.remove_workflow("x") is None
    for call in (engine.is_workflow_registered, engine.remove_workflow):
        with pytest.raises(TypeError):
            call(b"a")


def test_replacing_a_workflow_cleans_up_its_sessions_only(engine):
    w = Workflow("w", step("A"))
    engine.register_workflow(w)
    engine.register_workflow(Workflow("other", step("O")))
    sid = engine.workflow_session_start(SessionStart("w")).session_id
    kept = engine.workflow_session_start(SessionStart("other")).session_id
    engine.register_workflow(w)  # the same object again
    assert list(engine._sessions) == [kept]
    assert phases("cleanup") == ["A"]


def test_first_registration_cleans_nothing(engine):
    engine.register_workflow(Workflow("w", Step))
    engine.workflow_session_start(SessionStart("w"))
    engine.remove_workflow("w", clear_sessions=False)
    assert len(engine._sessions) == 1
    engine.register_workflow(Workflow("w", Step))
    assert len(engine._sessions) == 1


REGISTRY_CALLS = {
    "remove_workflow": lambda engine, workflow: engine.remove_workflow("w"),
    "remove_workflows": lambda engine, workflow: engine.remove_workflows(["w", "other"]),
    "register_workflow": lambda engine, workflow: engine.register_workflow(Workflow("w", workflow.first_step)),
}


@pytest.mark.parametrize("call", REGISTRY_CALLS)
@pytest.mark.parametrize(
    "road, owner, hook, cleanups",
    [
        ("start", "A", "initial_value", ["A"]),
        ("start", "H", "finalize", ["B", "H", "H"]),  # the automatic submit
        ("submit", "A", "finalize", ["B", "A", "A"]),
        ("submit", "B", "initial_value", ["B", "A", "A"]),
        ("submit", "B", "to_ui", ["B", "A", "A"]),
        ("previous", "B", "revert", ["A"]),
    ],
)
def test_a_step_that_ends_its_own_workflow_gets_a_true_answer(engine, call, road, owner, hook, cleanups):
    """The registry ends a session whose step asks for it when the request
    is over: its answer says the session is gone, and every checkpoint's step
    is cleaned up once."""
    a, h, b = step("A", store_as="name"), step("H", value=None), step("B")
    first_step = chain(h, b) if owner == "H" else chain(a, b)
    workflow = Workflow("w", first_step)
    engine.register_workflow(workflow)
    steps = {"A": a, "H": h, "B": b}
    armed = [road]
    method = {"finalize": "finalize_value"}.get(hook, hook)
    original = getattr(Step, method)

    def ending(self, *args):
        if armed and armed[0] == current[0] and type(self) is steps[owner]:
            armed.clear()
            REGISTRY_CALLS[call](engine, workflow)
        return original(self, *args)

    setattr(steps[owner], method, ending)
    current = ["start"]
    answer = engine.workflow_session_start(SessionStart("w"))
    if road != "start":
        current[0] = road
        answer = nxt(engine, answer, "Ada") if road == "submit" else prev(engine, nxt(engine, answer, "Ada"))
    assert isinstance(answer, RequestReturnValueException), answer
    assert "ended during its request: its workflow was removed or replaced" in answer.exception
    assert answer.fatal and answer.session_id not in engine._sessions
    assert answer.last_step_index == (None if road == "start" else -1)
    assert phases("cleanup") == cleanups
    assert nxt(engine, answer).exception == f"Unknown session {answer.session_id}."


@pytest.mark.parametrize("end", ["abort", "finish"])
def test_a_step_that_ends_its_own_workflow_while_its_session_ends_ends_it_once(engine, end):
    a = step("A", then=DONE)

    def cleanup(self, _, produced):
        Step.cleanup(self, _, produced)
        engine.remove_workflow("w")

    a.cleanup = cleanup
    first = started(engine, a)
    answer = engine.session_abort(SessionAbort(first.session_id)) if end == "abort" else nxt(engine, first)
    assert isinstance(answer, RequestReturnValueSuccess) and answer.session_finished, answer
    assert phases("cleanup") == ["A"] * (1 if end == "abort" else 2)
    assert not engine._sessions and not engine.registered_workflow_names


def test_remove_workflows_takes_a_set_of_names(engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    engine.register_workflow(Workflow("a", step("A")))
    engine.register_workflow(Workflow("b", step("B")))
    engine.workflow_session_start(SessionStart("a"))
    engine.workflow_session_start(SessionStart("b"))
    engine.remove_workflow("b", clear_sessions=False)
    caplog.clear()

    engine.remove_workflows([])
    engine.remove_workflows(set())
    assert messages(caplog) == []
    engine.remove_workflows(["a", "a", "b"])
    assert engine.registered_workflow_names == []
    assert engine._sessions == {}
    assert messages(caplog).count("Removing workflow definition 'a'.") == 1
    # A text is an iterable of one-letter names.
    engine.register_workflow(Workflow("x", Step))
    engine.remove_workflows("xy")
    assert engine.registered_workflow_names == []
    with pytest.raises(TypeError):
        engine.remove_workflows(5)


def test_removal_reads_each_sessions_workflow_just_before_its_cleanup(engine):
    engine.register_workflow(Workflow("a", step("A")))
    first = engine.workflow_session_start(SessionStart("a")).session_id
    second = engine.workflow_session_start(SessionStart("a")).session_id
    session_of(engine, second).workflow = object()  # no name to read
    with pytest.raises(AttributeError):
        engine.remove_workflows(["a"])
    # The session before the broken one was cleaned up already.
    assert list(engine._sessions) == [second]
    assert phases("cleanup") == ["A"]


def test_a_failing_session_cleanup_is_logged_and_the_rest_go_on(engine, caplog, monkeypatch):
    caplog.set_level(logging.INFO, LOGGER)
    engine.register_workflow(Workflow("w", step("A")))
    first = engine.workflow_session_start(SessionStart("w")).session_id
    second = engine.workflow_session_start(SessionStart("w")).session_id
    real = Brannock._session_cleanup

    def cleanup(self, session_id):
        if session_id == first:
            raise RuntimeError("stuck")
        return real(self, session_id)

    monkeypatch.setattr(Brannock, "_session_cleanup", cleanup)
    engine.remove_workflows(["w"], clear_sessions=True)
    assert f"Removing session {first} threw an exception: stuck." in messages(caplog, logging.INFO)
    assert list(engine._sessions) == [first]
    assert second not in engine._sessions


# ---------------------------------------------------------------------------
# Starting


def test_start_refusals_create_no_session(engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    answer = engine.workflow_session_start(SessionStart("nope"))
    assert isinstance(answer, RequestReturnValueException)
    assert (answer.session_id, answer.last_step_index, answer.fatal) == (None, None, True)
    assert answer.exception == "An unexpected exception occurred: WorkflowImplementationError: Unknown workflow 'nope'."
    assert engine._sessions == {}

    single = Workflow("one", Step, allow_multiple_concurrent_sessions=False)
    engine.register_workflow(single)
    first = engine.workflow_session_start(SessionStart("one"))
    refused = engine.workflow_session_start(SessionStart("one"))
    assert refused.exception.endswith("WorkflowError: Workflow 'one' does not allow multiple sessions.")
    assert list(engine._sessions) == [first.session_id]
    # A session of another Workflow object under the same name does not count.
    engine.remove_workflow("one", clear_sessions=False)
    engine.register_workflow(Workflow("one", Step, allow_multiple_concurrent_sessions=False))
    assert isinstance(engine.workflow_session_start(SessionStart("one")), RequestReturnValueSuccess)


def test_start_shows_the_first_step_with_one_checkpoint(engine):
    answer = started(engine, step("A", value=7))
    assert isinstance(answer.session_id, uuid.UUID) and answer.session_id.version == 4
    assert (answer.last_step_index, answer.session_finished, answer.session_data) == (0, False, {"step": "A", "value": 7})
    session = session_of(engine, answer.session_id)
    assert type(session.current_step).__name__ == "A"
    assert EVENTS == [("A", "init"), ("A", "initial_value"), ("A", "to_ui")]


def test_a_first_step_without_value_is_submitted_at_once(engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    a = chain(step("A", value=None), step("B"))
    answer = started(engine, a)
    assert answer.last_step_index == 2 and answer.session_data["step"] == "B"
    assert ("A", "finalize", None) in EVENTS
    assert not [m for m in messages(caplog, logging.WARNING) if "Mismatch" in m]


@pytest.mark.parametrize(
    "failing, error",
    [
        ("A", TemporaryWorkflowError("later")),  # the hidden step's own submit
        ("B", TemporaryWorkflowError("later")),  # the step it leads to
        ("A", ValueError("later")),
    ],
)
def test_a_start_that_shows_nothing_is_a_failed_start(engine, failing, error):
    a = step("A", value=None)
    b = step("B")
    chain(a, b)
    ({"A": a, "B": b}[failing]).fail = {"finalize" if failing == "A" else "initial_value": error}
    single = Workflow("one", a, allow_multiple_concurrent_sessions=False)
    engine.register_workflow(single)
    answer = engine.workflow_session_start(SessionStart("one"))
    assert isinstance(answer, RequestReturnValueException)
    assert answer.session_id is not None and answer.last_step_index is None and answer.fatal is True
    assert answer.exception.endswith("later")
    assert engine._sessions == {}
    # Nothing is left behind that would refuse the next start.
    a.fail = b.fail = {}
    assert isinstance(engine.workflow_session_start(SessionStart("one")), RequestReturnValueSuccess)


@pytest.mark.parametrize("debug", [False, True])
def test_a_failing_first_step_is_cleaned_up_after_its_checkpoint(debug, caplog, capsys):
    caplog.set_level(logging.INFO, LOGGER)
    engine = Brannock(debug=debug)
    engine.register_workflow(Workflow("w", step("A", fail={"initial_value": ValueError("no")})))
    answer = engine.workflow_session_start(SessionStart("w"))
    assert isinstance(answer, RequestReturnValueException)
    assert answer.session_id is not None and answer.last_step_index is None
    assert answer.exception == "An unexpected exception occurred: ValueError: no"
    assert engine._sessions == {}
    assert phases("cleanup") == ["A"]  # its checkpoint was closed, then unwound
    printed = capsys.readouterr().err
    assert ("ValueError: no" in printed) is debug


def test_a_failing_checkpoint_replaces_the_steps_error(engine, monkeypatch):
    def broken(self, *, checkpoint_meta):
        raise KeyError("checkpoint")

    monkeypatch.setattr(Session, "push_checkpoint", broken)
    engine.register_workflow(Workflow("w", step("A", fail={"initial_value": ValueError("no")})))
    answer = engine.workflow_session_start(SessionStart("w"))
    assert answer.exception == "An unexpected exception occurred: KeyError: 'checkpoint'"


def test_a_failing_cleanup_after_a_start_error_is_logged(engine, caplog, monkeypatch):
    caplog.set_level(logging.INFO, LOGGER)
    monkeypatch.setattr(Session, "on_cleanup", lambda self: (_ for _ in ()).throw(OSError("hook")))
    engine.register_workflow(Workflow("w", step("A", fail={"to_ui": ValueError("ui")})))
    answer = engine.workflow_session_start(SessionStart("w"))
    assert answer.exception.endswith("ValueError: ui")
    assert f"Cleanup failed after session error {answer.session_id}: hook Original session error ui" in messages(caplog)
    assert engine._sessions == {}


# ---------------------------------------------------------------------------
# Submitting


def test_a_submit_stores_its_result_and_closes_two_checkpoints(engine):
    first = started(engine, chain(step("A", store_as="name"), step("B")))
    answer = nxt(engine, first, "Ada")
    assert (answer.last_step_index, answer.session_data) == (2, {"step": "B", "value": "payload"})
    session = session_of(engine, first.session_id)
    assert session.facts.require_typed(FactKey("name", str)) == "Ada"
    _, submit_meta = session.facts._stacks[session.facts._RS_CHECKPOINT_META][1]
    assert type(submit_meta.step).__name__ == "A" and submit_meta.touched_keys == (FactKey("name", str),)


def test_finishing_answers_the_serialized_result_and_forgets_the_session(engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    first = started(engine, step("A"))
    answer = nxt(engine, first)
    assert isinstance(answer, RequestReturnValueSuccess)
    assert (answer.session_finished, answer.session_data) == (True, {"done": True})
    assert phases("cleanup") == ["A", "A"]  # the shown and the submitted checkpoint
    gone = nxt(engine, first)
    assert (gone.session_id, gone.last_step_index, gone.fatal) == (first.session_id, None, True)
    assert gone.exception == f"Unknown session {first.session_id}."
    assert f"Removing session {first.session_id} (finish)." in messages(caplog)


def test_a_stale_step_index_is_only_logged(engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    first = started(engine, chain(step("A"), step("B")))
    answer = engine.session_next(SessionNext(first.session_id, 41, "x"))
    assert answer.last_step_index == 2
    assert messages(caplog, logging.WARNING) == [
        "Mismatch in last step index! The stored last step index (session.last_step_index=0) "
        "does not equal the one in the request (41). Ignoring."
    ]


@pytest.mark.parametrize(
    "finalize, text",
    [
        (lambda self, p: (None, DONE, 3), "ValueError: too many values to unpack (expected 2)"),
        (lambda self, p: 5, "TypeError: cannot unpack non-iterable int object"),
        (lambda self, p: (None, int), "AssertionError: "),
    ],
)
def test_a_broken_final_value_ends_the_session(engine, finalize, text):
    first = started(engine, step("A", finalize_value=finalize))
    answer = nxt(engine, first)
    assert isinstance(answer, RequestReturnValueException) and answer.fatal is True
    assert answer.exception == "An unexpected exception occurred: " + text
    assert engine._sessions == {}


def test_a_session_without_step_is_an_error(engine):
    first = started(engine, Step)
    session_of(engine, first.session_id).rollback_checkpoint()
    answer = nxt(engine, first)
    assert answer.exception == "An unexpected exception occurred: WorkflowError: Session has no active step."
    assert engine._sessions == {}


def test_a_temporary_final_value_error_leaves_the_session_as_it_was(engine):
    a = chain(step("A", store_as="name", fail={"finalize": TemporaryWorkflowError("later")}), step("B"))
    first = started(engine, a)
    answer = nxt(engine, first, "Ada")
    assert (answer.exception, answer.fatal, answer.last_step_index) == ("later", False, 0)
    session = session_of(engine, first.session_id)
    assert type(session.current_step).__name__ == "A"
    # Going back from the first step now ends the session, as it would have
    # before the failed submit.
    back = prev(engine, answer)
    assert (back.session_finished, back.session_data) == (True, None)
    assert engine._sessions == {}


@pytest.mark.parametrize("phase", ["initial_value", "to_ui", "init"])
def test_a_temporary_failure_of_the_next_step_goes_back_to_the_submitted_one(engine, phase):
    a = chain(step("A", store_as="name"), step("B", fail={phase: TemporaryWorkflowError("busy")}))
    first = started(engine, a)
    answer = nxt(engine, first, "Ada")
    assert isinstance(answer, RequestReturnValueException)
    assert (answer.exception, answer.fatal, answer.last_step_index) == ("busy", False, 0)
    session = session_of(engine, first.session_id)
    assert type(session.current_step).__name__ == "A"
    assert session.facts._stacks.get(FactKey("name", str)) is None
    expected = ["A"] if phase == "init" else ["B", "A"]
    assert phases("revert") == expected
    a.then.fail = {}
    assert nxt(engine, answer, "Bob").last_step_index == 2


@pytest.mark.parametrize(
    "failing, phase",
    [("H", "finalize"), ("C", "init"), ("C", "initial_value"), ("C", "to_ui")],
)
def test_a_temporary_failure_behind_a_hidden_step_goes_back_to_the_shown_one(engine, failing, phase):
    a, h, c = step("A", store_as="name"), step("H", value=None, store_as="hidden"), step("C")
    chain(a, h, c)
    ({"H": h, "C": c}[failing]).fail = {phase: TemporaryWorkflowError("later")}
    first = started(engine, a)
    session = session_of(engine, first.session_id)
    before = stored(session)
    answer = nxt(engine, first, "Ada")
    assert (answer.exception, answer.fatal, answer.last_step_index) == ("later", False, 0)
    assert type(session.current_step).__name__ == "A" and stored(session) == before
    assert phases("revert")[-2:] == ["H", "A"]
    # The corrected retry goes to the step the user saw.
    h.fail = c.fail = {}
    shown = nxt(engine, answer, "Bob")
    assert (shown.last_step_index, shown.session_data["step"]) == (4, "C")
    assert session.facts.require_typed(FactKey("name", str)) == "Bob"


def refuse_touch_once_on(monkeypatch, name):
    """Makes the session's own activity record refuse for now, once, when
    it is asked on a step named `name`, as a host's store may."""
    touch = Session.touch
    armed = [True]

    def refusing(self):
        if armed[0] and type(self.current_step).__name__ == name:
            armed[0] = False
            raise TemporaryWorkflowError("store busy")
        touch(self)

    monkeypatch.setattr(Session, "touch", refusing)


def test_a_refusal_as_the_automatic_submit_begins_keeps_the_user_on_the_shown_step(engine, monkeypatch):
    a, h, c = step("A", store_as="name"), step("H", value=None), step("C")
    first = started(engine, chain(a, h, c))
    session = session_of(engine, first.session_id)
    before = stored(session)
    refuse_touch_once_on(monkeypatch, "H")
    answer = nxt(engine, first, "Ada")
    assert (answer.exception, answer.fatal, answer.last_step_index) == ("store busy", False, 0)
    assert type(session.current_step).__name__ == "A" and stored(session) == before
    shown = nxt(engine, answer, "Bob")
    assert (shown.last_step_index, shown.session_data["step"]) == (4, "C")
    assert session.facts.require_typed(FactKey("name", str)) == "Bob"


def test_a_refusal_on_the_engines_own_way_back_does_not_stop_it(engine, monkeypatch):
    """The next step refuses its initial value, and the session's touch then
    refuses as the engine's own way back begins: the way back is made all
    the same, to the step the user saw."""
    a = chain(step("A", store_as="name"), step("B", fail={"initial_value": TemporaryWorkflowError("busy")}))
    first = started(engine, a)
    session = session_of(engine, first.session_id)
    before = stored(session)
    refuse_touch_once_on(monkeypatch, "B")
    answer = nxt(engine, first, "Ada")
    assert (answer.exception, answer.fatal, answer.last_step_index) == ("busy", False, 0)
    assert type(session.current_step).__name__ == "A" and stored(session) == before


@pytest.mark.parametrize("at_start", [False, True])
def test_a_refusal_after_the_automatic_submit_moved_on_answers_the_step_shown(engine, monkeypatch, at_start):
    a, h, c, d = step("A"), step("H", value=None), step("C"), step("D")
    first = started(engine, chain(h, c, d) if at_start else chain(a, h, c, d))
    refuse_touch_once_on(monkeypatch, "C")
    answer = engine.workflow_session_start(SessionStart("w")) if at_start else nxt(engine, first)
    assert isinstance(answer, RequestReturnValueSuccess), answer
    assert (answer.session_data["step"], answer.session_finished) == ("C", False)
    session = session_of(engine, answer.session_id)
    assert type(session.current_step).__name__ == "C"
    assert answer.last_step_index == session.last_step_index
    # The user answers the step shown: the workflow goes on to the next one.
    assert nxt(engine, answer).session_data["step"] == "D"


def test_a_chain_of_hidden_steps_is_gone_back_over_as_one(engine):
    a, h1, h2 = step("A"), step("H1", value=None), step("H2", value=None)
    h2.fail = {"finalize": TemporaryWorkflowError("later")}
    first = started(engine, chain(a, h1, h2, step("C")))
    answer = nxt(engine, first)
    assert (answer.fatal, answer.last_step_index) == (False, 0)
    assert phases("revert") == ["H2", "H2", "H1", "H1", "A"]
    h2.fail = {}
    assert nxt(engine, answer).last_step_index == 6


def test_going_back_passes_over_hidden_steps(engine):
    first = started(engine, chain(step("A", store_as="name"), step("H", value=None), step("C")))
    shown = nxt(engine, first, "Ada")
    assert shown.last_step_index == 4
    back = prev(engine, shown)
    assert (back.last_step_index, back.session_finished, back.session_data) == (0, False, None)
    assert phases("revert") == ["C", "H", "H", "A"]
    session = session_of(engine, first.session_id)
    assert type(session.current_step).__name__ == "A"
    assert nxt(engine, back, "Bob").last_step_index == 4
    # A hidden first step: going back from the step after it ends the session.
    shown = started(engine, chain(step("H0", value=None), step("D")), name="hidden-first")
    ended = prev(engine, shown)
    assert (ended.session_finished, ended.session_data) == (True, None)
    assert shown.session_id not in engine._sessions


@pytest.mark.parametrize("end", ["finish", "abort"])
def test_a_hidden_step_goes_with_its_session(engine, end):
    kept = []

    class Holding(Step):
        """A hidden step that refers back to its session."""

        value = None

        def __init__(self, facts):
            super().__init__(facts)
            (self.session,) = (pair[0] for pair in engine._sessions.values())
            kept.append(weakref.ref(self.session))

    first = started(engine, chain(step("A"), Holding, step("C")))
    shown = nxt(engine, first)
    if end == "finish":
        nxt(engine, shown)
    else:
        engine.session_abort(SessionAbort(first.session_id))
    del first, shown
    gc.collect()
    assert [ref() for ref in kept] == [None]


def test_a_temporary_failure_closing_the_next_steps_checkpoint_keeps_the_submitted_step(
    engine, monkeypatch
):
    first = started(engine, chain(step("A", store_as="name"), step("B")))
    real = Session.push_checkpoint

    def push(self, *, checkpoint_meta):
        if type(checkpoint_meta.step).__name__ == "B":
            raise TemporaryWorkflowError("busy")
        real(self, checkpoint_meta=checkpoint_meta)

    monkeypatch.setattr(Session, "push_checkpoint", push)
    answer = nxt(engine, first, "Ada")
    assert (answer.exception, answer.fatal, answer.last_step_index) == ("busy", False, 0)
    session = session_of(engine, first.session_id)
    assert type(session.current_step).__name__ == "A"
    assert session.facts._stacks.get(FactKey("name", str)) is None


def test_a_failing_way_back_joins_both_errors(engine):
    b = step("B", fail={"initial_value": TemporaryWorkflowError("busy"), "revert": ValueError("stuck")})
    first = started(engine, chain(step("A"), b))
    answer = nxt(engine, first)
    assert answer.exception == (
        "busy. Rolling back one step resulted in another exception: "
        "An unexpected exception occurred: ValueError: stuck."
    )
    assert answer.fatal is True and engine._sessions == {}


def test_a_temporary_error_of_the_finish_hook_is_fatal(engine, monkeypatch):
    monkeypatch.setattr(Session, "on_finish", lambda self: (_ for _ in ()).throw(TemporaryWorkflowError("hook")))
    first = started(engine, step("A"))
    answer = nxt(engine, first)
    assert (answer.exception, answer.fatal) == ("hook", True)
    assert engine._sessions == {}


class PrintSize(Carvell):
    SMALL = "10x15"
    LARGE = "20x30"


@dataclass
class PhotoOrder(Pellam):
    copies: int = 1
    size: PrintSize = PrintSize.SMALL


ORDER = FactKey("order", PhotoOrder)


class AskOrder(FormStep):
    def initial_value(self):
        return UserData(PhotoOrder(), lookup_str="order")

    def finalize_value(self, parameters):
        return UserData(self.from_ui(PhotoOrder, parameters), lookup_str="order"), ConfirmOrder


class ConfirmOrder(FormStep):
    requires = (ORDER,)

    def initial_value(self):
        return UserData(False, lookup_str="place", metadata={"display_name": "Place the order?"})

    def finalize_value(self, parameters):
        place = self.from_ui(bool, parameters)
        return None, WorkflowResult({"copies": self.facts.require_typed(ORDER).copies, "place": place})


@pytest.mark.parametrize(
    "payload, text",
    [
        ({"copies": "twelve"}, "Failed to parse field PhotoOrder.copies"),
        ({"size": "huge"}, "Failed to parse field PhotoOrder.size"),
        ([2], "Expected dict data for PhotoOrder"),
        ({"colour": True}, "Unexpected fields for PhotoOrder"),
    ],
)
def test_a_form_that_does_not_parse_keeps_the_session(engine, payload, text):
    first = started(engine, AskOrder)
    answer = nxt(engine, first, payload)
    assert isinstance(answer, RequestReturnValueException)
    assert (answer.fatal, answer.last_step_index) == (False, 0)
    assert answer.exception.startswith(text)
    # The user corrects the form; a falsy value is shown as its field.
    shown = nxt(engine, answer, {"copies": 2, "size": "20x30"})
    assert shown.last_step_index == 2
    assert {k: shown.session_data[k] for k in ("name", "display_name", "default", "kind")} == {
        "name": "place",
        "display_name": "Place the order?",
        "default": False,
        "kind": "FieldBool",
    }
    refused = nxt(engine, shown, "yes")
    assert (refused.fatal, refused.last_step_index, refused.exception) == (
        False,
        2,
        "Expected bool data, got <class 'str'>.",
    )
    done = nxt(engine, refused, True)
    assert (done.session_finished, done.session_data) == (True, {"copies": 2, "place": True})


def test_interruptions_travel_on_and_release_the_session(engine):
    first = started(engine, step("A", fail={"finalize": KeyboardInterrupt()}))
    with pytest.raises(KeyboardInterrupt):
        nxt(engine, first)
    session, lock = engine._sessions[first.session_id]
    assert lock.acquire(blocking=False)
    lock.release()
    assert type(session.current_step).__name__ == "A"


class StepExit(BaseException):
    """Stands for greenlet's GreenletExit, which a killed greenlet raises
    where it waits: like it, no `Exception`."""


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, GeneratorExit, StepExit])
@pytest.mark.parametrize(
    "failing, phase",
    [("A", "finalize"), ("H", "initial_value"), ("H", "finalize"), ("C", "initial_value"), ("C", "to_ui")],
)
def test_an_interrupted_submit_leaves_the_session_as_it_stood(engine, interruption, failing, phase):
    """The interruption passes on at once; the checkpoints the submit had
    closed are undone without a step's hook, so going back and a re-sent
    answer meet the form the user was shown."""
    a, h, c = step("A", store_as="name"), step("H", value=None, store_as="hidden"), step("C")
    first = started(engine, chain(a, h, c))
    session = session_of(engine, first.session_id)
    before = stored(session)
    ({"A": a, "H": h, "C": c}[failing]).fail = {phase: interruption()}
    with pytest.raises(interruption):
        nxt(engine, first, "Ada")
    assert (type(session.current_step).__name__, session.last_step_index) == ("A", 0)
    assert stored(session) == before
    assert phases("revert") == [] and phases("cleanup") == []
    a.fail = h.fail = c.fail = {}
    shown = nxt(engine, first, "Bob")
    assert (shown.last_step_index, shown.session_data["step"]) == (4, "C")
    assert session.facts.require_typed(FactKey("name", str)) == "Bob"
    assert prev(engine, shown).last_step_index == 0


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("late", ["final touch", "final touch behind a hidden step", "answer to a refused input"])
def test_an_interruption_late_in_a_submit_leaves_the_session_as_it_stood(engine, monkeypatch, interruption, late):
    """Up to its answer nothing of a submit stays behind an interruption: not
    when it comes in the touch that ends the request, nor while a refusal is
    answered."""
    armed = []
    a = step("A", store_as="name")
    c = step("C", to_ui=lambda self, value: armed.append(True) or {"step": "C"})
    hidden = "hidden" in late
    first = started(engine, chain(a, step("H", value=None, store_as="hidden"), c) if hidden else chain(a, c))
    session = session_of(engine, first.session_id)
    before = stored(session)
    if late == "answer to a refused input":
        a.fail = {"finalize": TemporaryWorkflowError("not now")}

        def wrap(e):
            raise interruption()

        monkeypatch.setattr(engine, "_handle_exception_noexcept", wrap)
    else:
        touch = Session.touch

        def late_touch(self):  # the touch that follows the next step's payload
            if armed:
                armed.clear()
                raise interruption()
            touch(self)

        monkeypatch.setattr(Session, "touch", late_touch)
    with pytest.raises(interruption):
        nxt(engine, first, "Ada")
    assert (type(session.current_step).__name__, session.last_step_index) == ("A", 0)
    assert stored(session) == before
    monkeypatch.undo()
    a.fail = {}
    shown = nxt(engine, first, "Bob")
    assert (shown.last_step_index, shown.session_data) == (4 if hidden else 2, {"step": "C"})
    assert session.facts.require_typed(FactKey("name", str)) == "Bob"


@pytest.mark.parametrize("failure", [KeyboardInterrupt, RuntimeError])
@pytest.mark.parametrize("where", ["log record", "hash of its key"])
def test_a_finished_session_leaves_the_table_when_its_removal_is_interrupted(engine, caplog, monkeypatch, where, failure):
    """Once its hooks and clean-ups have run, an ending session leaves the
    table even when the log record of its removal fails, or the hash of its
    key is interrupted once: left behind, it would answer with no step and
    be heard ending a second time."""
    heard, armed = [], []
    monkeypatch.setattr(Session, "on_finish", lambda self: heard.append("finish"))
    monkeypatch.setattr(Session, "on_cleanup", lambda self: heard.append("cleanup"))
    caplog.set_level(logging.INFO, logger=LOGGER)
    hash_ = uuid.UUID.__hash__

    def failing_hash(self):
        if armed:
            armed.clear()
            raise failure("hash")
        return hash_(self)

    monkeypatch.setattr(uuid.UUID, "__hash__", failing_hash)

    class Removal(logging.Filter):
        def filter(self, record):
            if record.getMessage().startswith("Removing session"):
                if where == "log record":
                    raise failure("log")
                armed.append(True)
            return True

    first = started(engine, step("A"))
    note = Removal()
    logging.getLogger(LOGGER).addFilter(note)
    try:
        try:
            nxt(engine, first)
        except failure:
            pass
    finally:
        logging.getLogger(LOGGER).removeFilter(note)
        armed.clear()  # a removal by the session's own key hashes nothing
    assert engine._sessions == {}
    engine._session_cleanup(first.session_id)  # as expiry or shutdown would
    assert heard == ["finish"]


# ---------------------------------------------------------------------------
# Going back and aborting


def test_going_back_pairs_checkpoints_and_ends_before_the_first_step(engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    first = started(engine, chain(step("A", store_as="name"), step("B")))
    second = nxt(engine, first, "Ada")
    back = prev(engine, second)
    assert (back.last_step_index, back.session_finished, back.session_data) == (0, False, None)
    assert phases("revert") == ["B", "A"]
    session = session_of(engine, first.session_id)
    assert type(session.current_step).__name__ == "A"
    ended = prev(engine, back)
    assert (ended.session_finished, ended.session_data, ended.last_step_index) == (True, None, -1)
    assert phases("revert") == ["B", "A", "A"] and phases("cleanup") == []
    assert engine._sessions == {}
    assert f"Previous in workflow 'w' with uuid {first.session_id}." in messages(caplog)


def test_answers_read_as_the_records_document_them(engine):
    """The step index moves by two per form, and by two more per step the
    engine submits by itself; going back shows no form, but the index of
    the answer whose form the host kept; the three ways a session ends."""
    first = started(engine, chain(step("A"), step("Hidden", value=None), step("C"), step("D")))
    assert first.last_step_index == 0
    third = nxt(engine, first)
    assert (third.last_step_index, third.session_data["step"]) == (4, "C")
    fourth = nxt(engine, third)
    assert fourth.last_step_index == 6
    back = prev(engine, fourth)
    assert (back.session_data, back.session_finished, back.last_step_index) == (None, False, 4)
    back = prev(engine, back)
    assert (back.session_data, back.last_step_index) == (None, first.last_step_index)
    ended = prev(engine, back)
    assert (ended.session_finished, ended.session_data) == (True, None)
    aborted = started(engine, step("E"), name="e")
    assert engine.session_abort(SessionAbort(aborted.session_id)).session_data == {}
    done = nxt(engine, started(engine, step("F"), name="f"))
    assert (done.session_finished, done.session_data) == (True, {"done": True})


def test_going_back_over_a_checkpoint_without_record_ends_the_session(engine, monkeypatch):
    first = started(engine, Step)
    session = session_of(engine, first.session_id)
    monkeypatch.setattr(session, "rollback_checkpoint", lambda: ({}, None), raising=False)
    monkeypatch.setattr(session, "is_empty", lambda: True, raising=False)
    answer = prev(engine, first)
    assert answer.exception == "An unexpected exception occurred: WorkflowError: Cannot revert: no previous step."
    assert answer.fatal is True and engine._sessions == {}


@pytest.mark.parametrize("refusing", ["C", "B"])  # the first or the second rollback
def test_a_refused_revert_leaves_the_session_where_it_stood(engine, refusing):
    a, b, c = step("A", store_as="a"), step("B", store_as="b"), step("C")
    first = started(engine, chain(a, b, c))
    shown = nxt(engine, nxt(engine, first, "Ada"), "Bob")
    session = session_of(engine, first.session_id)
    before, current = stored(session), session.current_step
    {"B": b, "C": c}[refusing].fail = {"revert": TemporaryWorkflowError("wait")}
    answer = prev(engine, shown)
    assert (answer.exception, answer.fatal, answer.last_step_index) == ("wait", False, 4)
    assert session.current_step is current and stored(session) == before
    # Nothing is lost: the session goes back step by step once the steps let it.
    b.fail = c.fail = {}
    assert prev(engine, shown).last_step_index == 2
    assert session.facts.require_typed(FactKey("a", str)) == "Ada"
    assert prev(engine, shown).last_step_index == 0
    ended = prev(engine, shown)
    assert (ended.session_finished, engine._sessions) == (True, {})


def test_a_refused_revert_on_the_way_back_from_a_failed_step_still_reaches_the_submitted_one(engine):
    b = step("B", fail={"initial_value": TemporaryWorkflowError("busy"), "revert": TemporaryWorkflowError("wait")})
    first = started(engine, chain(step("A", store_as="name"), b))
    answer = nxt(engine, first, "Ada")
    assert answer.exception == "busy. Rolling back one step resulted in another exception: wait."
    assert (answer.fatal, answer.last_step_index) == (False, 0)
    session = session_of(engine, first.session_id)
    assert type(session.current_step).__name__ == "A"
    assert session.facts._stacks.get(FactKey("name", str)) is None
    b.fail = {}
    retried = nxt(engine, answer, "Bob")
    assert retried.last_step_index == 2
    assert prev(engine, retried).last_step_index == 0
    assert prev(engine, retried).session_finished is True


def test_abort_cleans_up_newest_first(engine, monkeypatch):
    hooks = []
    monkeypatch.setattr(Session, "on_cleanup", lambda self: hooks.append("on_cleanup"))
    first = started(engine, chain(step("A"), step("B")))
    nxt(engine, first)
    answer = engine.session_abort(SessionAbort(first.session_id))
    assert (answer.session_finished, answer.session_data) == (True, {})
    assert phases("cleanup") == ["B", "A", "A"] and hooks == ["on_cleanup"]
    again = engine.session_abort(SessionAbort(first.session_id))
    assert (again.fatal, again.last_step_index) == (True, None)


@pytest.mark.parametrize("error", [ValueError("bad"), TemporaryWorkflowError("bad")])
def test_a_failing_abort_still_removes_the_session_and_is_fatal(engine, error):
    first = started(engine, step("A", fail={"cleanup": error}))
    answer = engine.session_abort(SessionAbort(first.session_id))
    assert isinstance(answer, RequestReturnValueException) and answer.fatal is True
    assert answer.exception.endswith("bad")
    assert engine._sessions == {}


def test_unknown_sessions_are_fatal_for_every_request(engine):
    sid = uuid.uuid4()
    for answer in (
        engine.session_next(SessionNext(sid, 0, None)),
        engine.session_previous(SessionPrevious(sid, 0)),
        engine.session_abort(SessionAbort(sid)),
    ):
        assert (answer.session_id, answer.last_step_index, answer.fatal) == (sid, None, True)
        assert answer.exception == f"Unknown session {sid}."
    assert not issubclass(SessionNotFound, TemporaryWorkflowError)


def inner_requests(engine, holder):
    """The host requests a step may make on the session in `holder`."""
    return {
        "abort": lambda: engine.session_abort(SessionAbort(holder["shown"].session_id)),
        "previous": lambda: prev(engine, holder["shown"]),
        "next": lambda: nxt(engine, holder["shown"], "again"),
    }


@pytest.mark.parametrize("kind", ["abort", "previous", "next"])
@pytest.mark.parametrize("inside", ["finalize", "initial_value"])
def test_a_request_on_its_own_session_from_inside_a_request_is_refused(engine, monkeypatch, kind, inside):
    """A step that calls the engine on the session it serves gets a refusal;
    the request around it answers as if the call had not been made."""
    holder, inner = {}, []
    first, second = step("A", store_as="name"), step("B")
    owner = first if inside == "finalize" else second
    phase = getattr(owner, "finalize_value" if inside == "finalize" else "initial_value")
    call = inner_requests(engine, holder)[kind]

    def calling(self, *args):
        if not inner:
            inner.append(call())
        return phase(self, *args)

    monkeypatch.setattr(owner, "finalize_value" if inside == "finalize" else "initial_value", calling)
    holder["shown"] = shown = started(engine, chain(first, second))
    answer = nxt(engine, shown, "Ada")

    (refused,) = inner
    assert isinstance(refused, RequestReturnValueException), refused
    assert (refused.session_id, refused.last_step_index, refused.fatal) == (shown.session_id, None, False)
    assert "a request on it from inside that request is refused" in refused.exception
    assert isinstance(answer, RequestReturnValueSuccess), answer
    assert (answer.last_step_index, answer.session_data) == (2, {"step": "B", "value": "payload"})
    session = session_of(engine, shown.session_id)
    assert session.facts.require_typed(FactKey("name", str)) == "Ada"
    assert phases("revert") == [] and phases("cleanup") == []
    done = nxt(engine, answer)
    assert (done.session_finished, done.session_data) == (True, {"done": True})
    assert phases("cleanup") == ["B", "B", "A", "A"]


def test_requests_on_other_sessions_and_from_other_threads_are_served(engine, monkeypatch):
    holder, inner, threads = {}, [], []
    first = step("A")
    chain(first, step("B"))
    other = started(engine, Step, name="other")

    def finalize(self, parameters):
        if not inner:
            inner.append(engine.session_abort(SessionAbort(other.session_id)))
            worker = threading.Thread(target=lambda: inner.append(prev(engine, holder["shown"])))
            worker.start()
            threads.append(worker)
        return Step.finalize_value(self, parameters)

    monkeypatch.setattr(first, "finalize_value", finalize)
    holder["shown"] = shown = started(engine, first)
    answer = nxt(engine, shown)
    assert isinstance(answer, RequestReturnValueSuccess) and answer.last_step_index == 2
    threads[0].join(timeout=30)
    aborted, back = inner
    assert (aborted.session_finished, aborted.session_data) == (True, {})
    # The other thread waited for the session and went back once it was free.
    assert isinstance(back, RequestReturnValueSuccess) and back.last_step_index == 0


@pytest.mark.parametrize("override", ["tidies", "copies"])
@pytest.mark.parametrize("road", ["start", "submit", "way back"])
def test_an_override_that_serves_another_session_or_copies_the_request_keeps_the_engines_own(road, override):
    """A subclass whose `session_next` and `session_previous` first make a
    request on another session (here: end one stale session), or hand on a
    copy of the request (its input cleaned, say), still has the engine's
    automatic submit and its own way back served as the engine's, not
    refused as a step's request on the session being served."""
    stale = []

    class Tidying(Brannock):
        def session_next(self, request):
            return super().session_next(self._tidy(request))

        def session_previous(self, request):
            return super().session_previous(self._tidy(request))

        def _tidy(self, request):
            if override == "copies":
                return replace(request)
            if stale:
                assert self.session_abort(SessionAbort(stale.pop())).session_finished
            return request

    engine = Tidying()
    engine.register_workflow(Workflow("stale", step("Stale")))
    stale.extend(engine.workflow_session_start(SessionStart("stale")).session_id for _ in range(4))
    if road == "start":
        first = started(engine, chain(step("Hidden", value=None), step("C")))
        assert (first.last_step_index, first.session_data["step"]) == (2, "C")
        return
    later = step("B", value=None) if road == "submit" else step("B", fail={"initial_value": TemporaryWorkflowError("later")})
    first = started(engine, chain(step("A"), later, step("C")))
    answer = nxt(engine, first)
    if road == "submit":
        assert isinstance(answer, RequestReturnValueSuccess), answer
        assert (answer.last_step_index, answer.session_data["step"]) == (4, "C")
    else:
        assert isinstance(answer, RequestReturnValueException), answer
        assert (answer.exception, answer.fatal, answer.last_step_index) == ("later", False, 0)
    assert first.session_id in engine._sessions
    assert override == "copies" or len(stale) < 4


class RefusingOwnRequests(Brannock):
    """A subclass whose request overrides refuse for now (an audit store
    that is busy, say) the requests the engine makes itself: `when` is
    "before" or "after" its call of the engine's own operation, or
    "answered" with an error answer of its own in place of that call."""

    when = "before"

    def session_next(self, request):
        return self._maybe_refuse(request.parameters is None, super().session_next, request)

    def session_previous(self, request):
        return self._maybe_refuse(True, super().session_previous, request)

    def _maybe_refuse(self, own, serve, request):
        if own and self.when == "before":
            raise TemporaryWorkflowError("audit busy")
        if own and self.when == "answered":
            return RequestReturnValueException(
                session_id=request.session_id, last_step_index=None, exception="audit busy", fatal=False)
        answer = serve(request)
        if own and self.when == "after":
            raise TemporaryWorkflowError("audit busy")
        return answer


@pytest.mark.parametrize(
    "road, when",
    [(road, when) for road in ("submit", "way back") for when in ("before", "after", "answered")],
)
def test_a_subclass_refusing_the_engines_own_request_leaves_the_user_on_the_step_shown(road, when):
    engine = RefusingOwnRequests()
    engine.when = when
    later = step("B", value=None) if road == "submit" else step(
        "B", fail={"initial_value": TemporaryWorkflowError("later")})
    first = started(engine, chain(step("A", store_as="name"), later, step("C")))
    session = session_of(engine, first.session_id)
    before = stored(session)
    answer = nxt(engine, first, "Ada")
    assert isinstance(answer, RequestReturnValueException), answer
    expected = "audit busy" if road == "submit" else (
        "later. Rolling back one step resulted in another exception: audit busy.")
    assert (answer.exception, answer.fatal, answer.last_step_index) == (expected, False, 0)
    assert (type(session.current_step).__name__, stored(session)) == ("A", before)
    engine.when = None
    later.fail = {}
    shown = nxt(engine, answer, "Bob")
    assert (shown.last_step_index, shown.session_data["step"]) == ((4, "C") if road == "submit" else (2, "B"))
    assert session.facts.require_typed(FactKey("name", str)) == "Bob"


GREENLETS_SCRIPT = """
import greenlet
from halvorn.vantry.io.interface import SessionNext, SessionStart, WorkflowResult
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, Workflow

hub = greenlet.getcurrent()

class Waits(FormStep):
    def initial_value(self):
        return 1
    def to_ui(self, value):
        return {"value": value}
    def finalize_value(self, parameters):
        hub.switch()  # the step waits for I/O: the hub runs another request
        return None, Last

class Last(Waits):
    def finalize_value(self, parameters):
        return None, WorkflowResult({"done": True})

engine = Brannock()
engine.register_workflow(Workflow("w", Waits))
a, b = (engine.workflow_session_start(SessionStart("w")) for _ in range(2))
answers = {}
def submit(first):
    answers[first.session_id] = engine.session_next(SessionNext(first.session_id, 0, "in"))
ga, gb = greenlet.greenlet(lambda: submit(a)), greenlet.greenlet(lambda: submit(b))
ga.switch(); gb.switch()  # both requests wait inside their steps
ga.switch(); gb.switch()  # the first one begun ends first
def deep(n, shown):  # the stack where the requests ran is in use again
    return deep(n - 1, shown) if n else engine.session_next(SessionNext(shown.session_id, 2, "in"))
for depth, first in ((40, a), (90, b)):
    shown = answers[first.session_id]
    assert shown.last_step_index == 2, shown
    done = deep(depth, shown)
    assert (done.session_finished, done.session_data) == (True, {"done": True}), done
print("served")
"""


def test_requests_that_greenlets_interleave_on_one_thread_end_cleanly():
    """Greenlets that switch inside a step end their requests out of order;
    the thread's record of the requests it serves stays exact, so later
    requests are served as usual."""
    proc = run_greenlets(GREENLETS_SCRIPT)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "served", "")


CIRCLE_SCRIPT = """
import contextvars, sys, threading
from halvorn.vantry.io.interface import *
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, Workflow

n, copied = int(sys.argv[1]), sys.argv[2] == "copied"
engine = Brannock()
all_inside = threading.Barrier(n)
inner = {}

class Ask(FormStep):
    def initial_value(self):
        return 1
    def to_ui(self, value):
        return {"value": value}
    def finalize_value(self, i):  # once every step is inside, each aborts the next session
        all_inside.wait()
        inner[i] = engine.session_abort(SessionAbort(ring[(i + 1) % n]))
        return None, Last

class Last(Ask):
    def finalize_value(self, parameters):
        return None, WorkflowResult({"done": True})

engine.register_workflow(Workflow("w", Ask))
ring = [engine.workflow_session_start(SessionStart("w")).session_id for _ in range(n)]
outer = {}
def submit(i):
    outer[i] = engine.session_next(SessionNext(ring[i], 0, i))
if copied:  # each thread runs in a copy of this context, as asyncio.to_thread runs them
    engine.session_abort(SessionAbort(engine.workflow_session_start(SessionStart("w")).session_id))
    contexts = [contextvars.copy_context() for _ in range(n)]
    target = lambda i: contexts[i].run(submit, i)
else:
    target = submit
threads = [threading.Thread(target=target, args=(i,)) for i in range(n)]
for t in threads:
    t.start()
for t in threads:
    t.join()

(closing,) = [i for i, a in inner.items() if isinstance(a, RequestReturnValueException)]
refused = inner[closing]
assert refused.fatal is False and "waiting would never end" in refused.exception, refused
assert all(a.session_finished for i, a in inner.items() if i != closing), inner
assert all(a.last_step_index == 2 for a in outer.values()), outer
# Only the session whose abort was refused is left, where its own request took it.
kept = ring[(closing + 1) % n]
assert list(engine._sessions) == [kept], engine._sessions
assert engine.session_next(SessionNext(kept, 2, None)).session_finished
assert all("Unknown session" in engine.session_abort(SessionAbort(sid)).exception for sid in ring)
print("served")
"""


@pytest.mark.parametrize("context", ["own", "copied"])
@pytest.mark.parametrize("n", [2, 3])
def test_a_wait_that_would_close_a_circle_of_sessions_is_refused(n, context):
    """The steps of n sessions, each inside its request on its own thread,
    abort the next session of a ring: the request that would close the
    circle is answered at once (not fatal), the others go on in turn, and
    every session is served afterwards; also when the threads run in copies
    of one context that has made requests."""
    proc = run_greenlets(CIRCLE_SCRIPT, str(n), context)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "served", "")


CALLERS_SCRIPT = """
import os, sys
mode, case = sys.argv[1], sys.argv[2]
if mode == "gevent":  # as a gevent web server runs
    from gevent import monkey
    monkey.patch_all()
    import gevent

    spawn, pause, join_all = gevent.spawn, lambda: gevent.sleep(0), gevent.joinall
    kill = lambda g: g.kill()

    def run_until(flag):
        while not state.get(flag):
            gevent.sleep(0)
else:  # plain greenlets, with a round-robin hub of their own
    import greenlet

    hub, ready = greenlet.getcurrent(), []

    def spawn(fn, *args):
        g = greenlet.greenlet(lambda: fn(*args), parent=hub)
        ready.append(g)
        return g

    def pause():
        ready.append(greenlet.getcurrent())
        hub.switch()

    def join_all(greenlets):
        while ready:
            g = ready.pop(0)
            if not g.dead:
                g.switch()

    def run_until(flag):
        while not state.get(flag):
            g = ready.pop(0)
            if not g.dead:
                g.switch()

    def kill(g):
        if not g.dead:
            g.throw(greenlet.GreenletExit)

from halvorn.vantry.io.interface import *
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.exception import TemporaryWorkflowError
from halvorn.vantry.workflow.session import FormStep, Workflow

state = {"inside": 0, "most": 0}

def wait_until(flag):
    while not state.get(flag):
        pause()

class Step(FormStep):
    value = 1
    def initial_value(self):
        return self.value
    def to_ui(self, value):
        return {"step": type(self).__name__}
    def finalize_value(self, parameters):
        return None, WorkflowResult({"done": True})

class Waits(Step):  # waits for I/O inside its step until `flag` is set
    flag = None
    def finalize_value(self, parameters):
        state["inside"] += 1
        state["most"] = max(state["most"], state["inside"])
        state[type(self).__name__ + " inside"] = True
        try:
            if self.flag:
                wait_until(self.flag)
            else:
                pause(); pause()
        finally:
            state["inside"] -= 1
        return None, Step

class Audited(Brannock):
    \"\"\"Writes an audit record, which yields to other greenlets, before it
    serves a request the engine makes itself.\"\"\"
    def session_next(self, request):
        self._audit(request)
        return super().session_next(request)
    def session_previous(self, request):
        self._audit(request)
        return super().session_previous(request)
    def _audit(self, request):
        if request.parameters is None:
            state["yielding"] = True
            wait_until("Y inside")

engine = Audited()

def start(name, first):
    engine.register_workflow(Workflow(name, first))
    return engine.workflow_session_start(SessionStart(name))

def submit(key, shown, parameters="in"):
    state[key] = engine.session_next(SessionNext(shown.session_id, shown.last_step_index, parameters))
    state[key + " done"] = True

if case in ("submit", "way back"):
    # Another greenlet's request begins, and waits inside its step, while
    # the engine's own request yields in the subclass before `super()`.
    shown = type("Shown", (Step,), {})
    later = (type("Hidden", (Step,), {"value": None, "finalize_value": lambda self, p: (None, shown)})
             if case == "submit" else
             type("Later", (Step,), {"initial_value": lambda self: (_ for _ in ()).throw(TemporaryWorkflowError("later"))}))
    x = start("x", type("A", (Step,), {"finalize_value": lambda self, p: (None, later)}))
    y = start("y", type("Y", (Waits,), {"flag": "x done"}))
    gx = spawn(submit, "x", x)
    gy = spawn(lambda: (wait_until("yielding"), submit("y", y)))
    join_all([gx, gy])
    if case == "submit":
        assert isinstance(state["x"], RequestReturnValueSuccess), state["x"]
        assert (state["x"].last_step_index, state["x"].session_data) == (4, {"step": "Shown"}), state["x"]
    else:
        answer = state["x"]
        assert (answer.exception, answer.fatal, answer.last_step_index) == ("later", False, 0), answer
    assert state["y"].last_step_index == 2, state["y"]
elif case == "interleaved":
    shown = [start(name, type("W" + name, (Waits,), {})) for name in "abc"]
    join_all([spawn(submit, name, s) for name, s in zip("abc", shown)])
    assert all(state[name].last_step_index == 2 for name in "abc"), state
elif case == "double":
    # The same answer sent twice: never both inside the session at once.
    x = start("x", Waits)
    join_all([spawn(submit, "first", x), spawn(submit, "second", x)])
    assert state["most"] == 1, state
    first, second = state["first"], state["second"]
    assert first.last_step_index == 2, first
    if mode == "gevent":  # served one after the other
        assert second.session_finished, second
    else:  # a greenlet of the holder's thread cannot wait for it
        assert (second.fatal, second.last_step_index) == (False, None), second
        assert "cannot wait for it" in second.exception, second
elif case == "kill":
    # A client disconnects while its request waits inside a step, and
    # another while its request waits for the session.
    x = start("x", type("K", (Waits,), {"flag": "never"}))
    holder = spawn(submit, "holder", x)
    waiter = spawn(submit, "waiter", x)
    run_until("K inside")
    kill(waiter)
    kill(holder)
    join_all([holder, waiter])
    assert "holder" not in state, state
    if mode == "gevent":  # the waiter was killed in its wait (without gevent it was refused)
        assert "waiter" not in state, state
    assert engine._sessions[x.session_id][1].acquire(blocking=False)
    engine._sessions[x.session_id][1].release()
    assert isinstance(engine.session_abort(SessionAbort(x.session_id)), RequestReturnValueSuccess)
print("served")
"""


@pytest.mark.parametrize("case", ["submit", "way back", "interleaved", "double", "kill"])
@pytest.mark.parametrize("mode", ["gevent", "greenlet"])
def test_requests_follow_the_greenlet_that_makes_them(mode, case):
    """What the engine knows of a request (the sessions its caller serves,
    whether it is the engine's own) belongs to the greenlet that makes it,
    under gevent's patching and with plain greenlets: a subclass that yields
    before `super()` keeps the engine's own submit and way back, requests on
    one thread never share a session, and a killed greenlet leaves its
    session free."""
    proc = run_greenlets(CALLERS_SCRIPT, mode, case)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "served", "")


COPIES_SCRIPT = """
import sys
mode, case = sys.argv[1], sys.argv[2]
if mode == "gevent":
    from gevent import monkey
    monkey.patch_all()
    import gevent

    pause, join_all = (lambda: gevent.sleep(0)), gevent.joinall

    def spawn(fn, *args):  # as a host carries its request context into the greenlets it spawns
        return gevent.spawn(contextvars.copy_context().run, fn, *args)

import contextvars
from concurrent.futures import ThreadPoolExecutor
from halvorn.vantry.io.interface import *
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, Workflow

engine = Brannock()
inside, inner, outer, state = [], {}, {}, {}

class Step(FormStep):
    def initial_value(self):
        return 1
    def to_ui(self, value):
        return {"step": type(self).__name__}

class Last(Step):
    def finalize_value(self, parameters):
        return None, WorkflowResult({"done": True})

engine.register_workflow(Workflow("l", Last))
# The spawning greenlet has used the engine before it copies its context,
# and before greenlet itself is loaded.
engine.session_abort(SessionAbort(engine.workflow_session_start(SessionStart("l")).session_id))

if mode == "greenlet":  # plain greenlets, with a round-robin hub of their own
    import greenlet

    hub, ready = greenlet.getcurrent(), []

    def spawn(fn, *args):
        context = contextvars.copy_context()
        g = greenlet.greenlet(lambda: context.run(fn, *args), parent=hub)
        ready.append(g)
        return g

    def pause():
        ready.append(greenlet.getcurrent())
        hub.switch()

    def join_all(greenlets):
        while ready:
            g = ready.pop(0)
            if not g.dead:
                g.switch()

class Ask(Step):  # once both steps are inside, each aborts the other's session
    def finalize_value(self, i):
        inside.append(i)
        while len(inside) < 2:
            pause()
        inner[i] = engine.session_abort(SessionAbort(ring[1 - i]))
        return None, Last

class Serves(Step):  # a greenlet spawned inside the request asks for its session
    def finalize_value(self, parameters):
        state["spawned"] = spawn(abort, parameters)
        while "asking" not in state:
            pause()
        pause()
        return None, Last

def abort(sid):
    state["asking"] = True
    state["abort"] = engine.session_abort(SessionAbort(sid))

def submit(i):
    outer[i] = engine.session_next(SessionNext(ring[i], 0, i))

engine.register_workflow(Workflow("w", Ask))
engine.register_workflow(Workflow("s", Serves))
# Where the holder runs on this thread, a wait would block it: "try again".
cannot_wait = "waiting would never end" if mode == "gevent" else "cannot wait for it"

if case == "served":
    sid = engine.workflow_session_start(SessionStart("s")).session_id
    join_all([spawn(lambda: state.update(shown=engine.session_next(SessionNext(sid, 0, sid))))])
    join_all([state["spawned"]])
    shown = state["shown"]
    assert (shown.last_step_index, shown.session_data) == (2, {"step": "Last"}), shown
    answer = state["abort"]
    if mode == "gevent":  # served once the spawning greenlet's request is over
        assert isinstance(answer, RequestReturnValueSuccess) and answer.session_finished, answer
    else:
        assert answer.fatal is False and cannot_wait in answer.exception, answer
        assert engine.session_abort(SessionAbort(sid)).session_finished
else:
    ring = [engine.workflow_session_start(SessionStart("w")).session_id for _ in range(2)]
    if case == "executor":  # the host runs each request in a copy of its context on a worker
        with ThreadPoolExecutor(2) as pool:
            for f in [pool.submit(contextvars.copy_context().run, submit, i) for i in range(2)]:
                f.result()
    else:
        join_all([spawn(submit, i) for i in range(2)])
    (closing,) = [i for i, a in inner.items() if isinstance(a, RequestReturnValueException)]
    refused = inner[closing]
    assert refused.fatal is False and cannot_wait in refused.exception, refused
    assert inner[1 - closing].session_finished, inner
    assert all(a.last_step_index == 2 for a in outer.values()), outer
    kept = ring[1 - closing]
    assert list(engine._sessions) == [kept], engine._sessions
    assert engine.session_next(SessionNext(kept, 2, None)).session_finished
print("served")
"""


@pytest.mark.parametrize(
    "mode, case",
    [("gevent", "circle"), ("gevent", "executor"), ("gevent", "served"), ("greenlet", "circle"), ("greenlet", "served")],
)
def test_greenlets_and_workers_running_copies_of_one_context_are_callers_of_their_own(mode, case):
    """A host that runs each request's greenlet (or executor job) in a copy
    of a context that has used the engine: two whose steps ask for each
    other's session are answered, one of them refused for now, and a
    greenlet that asks for the session its spawner serves is not taken for
    the spawner's own request."""
    proc = run_greenlets(COPIES_SCRIPT, mode, case)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "served", "")


@pytest.mark.parametrize("kind", ["abort", "previous"])
@pytest.mark.parametrize("end", ["expiry", "shutdown", "removal"])
def test_a_request_from_inside_an_end_is_refused_and_the_end_is_heard_once(monkeypatch, end, kind):
    """A step's clean-up that asks to end its session, or go back on it,
    while the session is expiring, shut down or removed with its workflow:
    refused as a request inside its own request is; each end heard once."""
    heard, inner, cleaned = [], [], []

    class Counting(Brannock):
        def _cleanup_steps(self, session):
            heard.append(session.uuid)
            super()._cleanup_steps(session)

    def cleanup(self, _, produced):
        if not inner:
            inner.append(inner_requests(engine, {"shown": shown})[kind]())

    monkeypatch.setattr(Session, "on_cleanup", lambda self: cleaned.append(self.uuid))
    engine = Counting(poll_interval_seconds=0.005 if end == "expiry" else 3600)
    first = chain(step("A", cleanup=cleanup), step("B"))
    engine.register_workflow(Workflow("w", first, session_timeout=0.02 if end == "expiry" else None))
    shown = nxt(engine, engine.workflow_session_start(SessionStart("w")))
    engine.start()
    if end == "shutdown":
        engine.stop()
    elif end == "removal":
        engine.remove_workflow("w")
    assert wait_for(lambda: shown.session_id not in engine._sessions)
    engine.stop()
    (refused,) = inner
    assert (refused.fatal, refused.last_step_index) == (False, None), refused
    assert "a request on it from inside that request is refused" in refused.exception
    assert heard == cleaned == [shown.session_id]


@pytest.mark.parametrize("end", ["expiry", "shutdown", "removal"])
def test_a_step_removing_its_workflow_during_an_end_leaves_nothing_behind(end):
    """A step's clean-up that removes its own workflow while its session is
    already ending: that end is the one asked for, heard once, and the
    engine keeps nothing of the session once it is gone."""
    heard = []

    class Counting(Brannock):
        def _cleanup_steps(self, session):
            heard.append(session.uuid)
            super()._cleanup_steps(session)

    def cleanup(self, _, produced):
        engine.remove_workflow("w")

    engine = Counting(poll_interval_seconds=0.005 if end == "expiry" else 3600)
    first = chain(step("A", cleanup=cleanup), step("B"))
    engine.register_workflow(Workflow("w", first, session_timeout=0.02 if end == "expiry" else None))
    shown = nxt(engine, engine.workflow_session_start(SessionStart("w")))
    session = weakref.ref(engine._sessions[shown.session_id][0])
    engine.start()
    if end == "shutdown":
        engine.stop()
    elif end == "removal":
        engine.remove_workflow("w")
    assert wait_for(lambda: shown.session_id not in engine._sessions)
    engine.stop()
    assert heard == [shown.session_id]
    gc.collect()
    assert session() is None


KILLED_GREENLET_SCRIPT = """
import greenlet
from halvorn.vantry.io.interface import SessionNext, SessionPrevious, SessionStart, WorkflowResult
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.session import FormStep, UserData, Workflow

hub = greenlet.getcurrent()
waiting = [True]

class Ask(FormStep):
    def initial_value(self):
        return 1
    def to_ui(self, value):
        return {"step": type(self).__name__}
    def finalize_value(self, parameters):
        return UserData(parameters, lookup_str="name", ostrel_data_type=str), Fetch

class Fetch(Ask):
    def initial_value(self):
        if waiting[0]:
            hub.switch()  # waits for I/O; the client goes away meanwhile
        return 2
    def finalize_value(self, parameters):
        return None, WorkflowResult({"done": True})

engine = Brannock()
engine.register_workflow(Workflow("w", Ask))
first = engine.workflow_session_start(SessionStart("w"))
sid = first.session_id
session = engine._sessions[sid][0]
request = greenlet.greenlet(lambda: engine.session_next(SessionNext(sid, 0, "Ada")))
request.switch()
assert isinstance(request.throw(), greenlet.GreenletExit)  # killed, as on a client disconnect
assert request.dead
assert (type(session.current_step).__name__, session.last_step_index) == ("Ask", 0)
waiting[0] = False
shown = engine.session_next(SessionNext(sid, 0, "Bob"))
assert (shown.last_step_index, shown.session_data) == (2, {"step": "Fetch"}), shown
assert session.facts.require_typed(FactKey("name", str)) == "Bob"
assert engine.session_previous(SessionPrevious(sid, 2)).last_step_index == 0
print("served")
"""


def test_a_greenlet_killed_inside_a_submit_leaves_the_session_on_the_form_shown():
    proc = run_greenlets(KILLED_GREENLET_SCRIPT)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "served", "")


DROPPED_GREENLET_SCRIPT = """
import gc, greenlet
from halvorn.vantry.io.interface import *
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, Workflow

hub = greenlet.getcurrent()

class Ask(FormStep):
    def initial_value(self):
        return 1
    def to_ui(self, value):
        return {"value": value}
    def finalize_value(self, parameters):
        hub.switch()  # waits for I/O; its host lets the greenlet go meanwhile
        return None, WorkflowResult({"done": True})

engine = Brannock()
engine.register_workflow(Workflow("w", Ask))
sid = engine.workflow_session_start(SessionStart("w")).session_id
request = greenlet.greenlet(lambda: engine.session_next(SessionNext(sid, 0, "Ada")))
request.switch()
del request
gc.collect()  # the greenlet is killed where it waits, and its request ends
done = engine.session_next(SessionNext(sid, 0, "Bob"))
assert (done.session_finished, done.session_data) == (True, {"done": True}), done
print("served")
"""


def test_a_greenlet_its_host_lets_go_inside_a_request_leaves_the_session_free():
    proc = run_greenlets(DROPPED_GREENLET_SCRIPT)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "served", "")


def test_requests_take_the_session_through_the_engines_own_operation():
    class Busy(Brannock):
        def _acquire_live_session(self, session_id):
            raise TemporaryWorkflowError("busy")

    engine = Busy()
    first = started(engine, Step)
    answer = nxt(engine, first)
    assert (answer.exception, answer.fatal, answer.last_step_index) == ("busy", False, None)
    engine._sessions.clear()
    # Once the session is gone, a temporary error cannot be retried.
    gone = nxt(engine, first)
    assert (gone.exception, gone.fatal) == ("busy", True)
    plain = Brannock()
    second = started(plain, Step)
    plain._acquire_live_session = lambda session_id: (_ for _ in ()).throw(TemporaryWorkflowError("held"))
    assert prev(plain, second).exception == "held"


# ---------------------------------------------------------------------------
# The session table


def test_acquiring_waits_for_the_holder_and_fails_once_it_is_removed(engine):
    first = started(engine, Step)
    sid = first.session_id
    session, lock = engine._acquire_live_session(sid)
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(_try_acquire(engine, sid)))
    waiter.start()
    time.sleep(0.05)
    assert not outcome
    engine._session_cleanup(sid)  # re-entrant: completes while held
    lock.release()
    waiter.join(60)
    assert outcome == [f"Unknown session {sid}."]
    assert lock.acquire(blocking=False)
    lock.release()
    with pytest.raises(SessionNotFound, match=f"^Unknown session {sid}.$"):
        engine._acquire_live_session(sid)


def test_a_lock_the_host_took_and_gave_back_goes_with_its_session(engine):
    """A host that takes a session through `_acquire_live_session` gives the
    lock back itself; once the session has ended, the engine keeps nothing
    of that hold: neither the lock nor the caller."""
    first = started(engine, Step)
    session, lock = engine._acquire_live_session(first.session_id)
    lock.release()
    kept = weakref.ref(lock)
    del session, lock
    assert engine.session_abort(SessionAbort(first.session_id)).session_finished
    gc.collect()
    assert kept() is None


def _try_acquire(engine, sid):
    try:
        pair = engine._acquire_live_session(sid)
    except SessionNotFound as e:
        return str(e)
    pair[1].release()
    return pair


def test_acquiring_follows_a_replaced_entry(engine):
    first = started(engine, Step)
    sid = first.session_id
    old = engine._sessions[sid]
    old[1].acquire()
    result = []
    waiter = threading.Thread(target=lambda: result.append(engine._acquire_live_session(sid)))
    waiter.start()
    time.sleep(0.05)
    new = (old[0], threading.RLock())
    engine._sessions[sid] = new
    old[1].release()
    waiter.join(60)
    assert result[0][1] is new[1]
    assert not new[1].acquire(blocking=False) or new[1].release()


def test_finish_and_cleanup_of_unknown_sessions_only_log(engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    sid = uuid.uuid4()
    engine._session_finish(sid)
    engine._session_cleanup(sid)
    assert messages(caplog) == [
        f"Finishing session {sid}.",
        f"Session {sid} not found. Nothing to finish.",
        f"Cleaning up session {sid}.",
        f"Session {sid} not found. Nothing to clean up.",
    ]


def test_a_failing_finish_hook_skips_the_steps_but_removes_the_session(engine, monkeypatch):
    monkeypatch.setattr(Session, "on_finish", lambda self: (_ for _ in ()).throw(OSError("hook")))
    first = started(engine, Step)
    with pytest.raises(OSError, match="hook"):
        engine._session_finish(first.session_id)
    assert phases("cleanup") == [] and engine._sessions == {}


def test_cleanup_steps_goes_newest_first_and_passes_over_missing_records(engine):
    first = started(engine, chain(step("A"), step("B"), step("C")))
    nxt(engine, nxt(engine, first))
    session = session_of(engine, first.session_id)
    session.push_checkpoint(checkpoint_meta=CheckpointMeta(step=None, touched_keys=(), timestamp=None))
    EVENTS.clear()
    rollback = session.rollback_checkpoint
    session.rollback_checkpoint = lambda: (lambda pair: (pair[0], None if pair[1].step is None else pair[1]))(rollback())
    engine._cleanup_steps(session)
    assert phases("cleanup") == ["C", "B", "B", "A", "A"]
    assert session.is_empty()


# ---------------------------------------------------------------------------
# The expiry thread


def test_start_and_stop(engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    engine.stop()
    assert not engine._stop_event.is_set() and messages(caplog) == []
    engine.start()
    thread = engine._thread
    assert (thread.name, thread.daemon) == ("BrannockExpiry", True)
    with pytest.raises(WorkflowImplementationError, match=r"^Thread still running / instantiated\.$"):
        engine.start()
    engine.stop()
    assert engine._thread is None and not thread.is_alive() and engine._stop_event.is_set()
    engine.start()
    assert engine._thread.is_alive() and not engine._stop_event.is_set()


def test_stop_of_a_thread_that_never_started(engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    engine._thread = threading.Thread(target=lambda: None)
    engine.stop()
    assert messages(caplog) == ["Brannock thread was not started before stop()."]
    assert engine._thread is None


def test_start_refuses_a_thread_that_never_started_until_stop_resets_it(engine):
    """A handle whose thread never started is not a thread that ended: it is
    kept, and refused, until `stop` resets it."""
    engine._thread = never = threading.Thread(target=lambda: None)
    with pytest.raises(WorkflowImplementationError, match=r"^Thread still running / instantiated\.$"):
        engine.start()
    assert engine._thread is never
    engine.stop()
    engine.start()
    try:
        assert engine._thread.is_alive()
    finally:
        engine.stop()


def test_expired_sessions_are_removed_unless_busy():
    engine = Brannock(poll_interval_seconds=0.005)
    engine.register_workflow(Workflow("w", step("A"), session_timeout=0.02))
    busy = engine.workflow_session_start(SessionStart("w")).session_id
    idle = engine.workflow_session_start(SessionStart("w")).session_id
    _, lock = engine._acquire_live_session(busy)
    engine.start()
    try:
        assert wait_for(lambda: idle not in engine._sessions)
        time.sleep(0.05)
        assert busy in engine._sessions
        lock.release()
        assert wait_for(lambda: busy not in engine._sessions)
        assert phases("cleanup") == ["A", "A"]
    finally:
        engine.stop()


def test_one_failing_session_does_not_stop_the_expiry_of_others(caplog, monkeypatch):
    caplog.set_level(logging.INFO, LOGGER)
    engine = Brannock(poll_interval_seconds=0.005)
    engine.register_workflow(Workflow("w", step("A"), session_timeout=0))
    broken, hooked, fine = (engine.workflow_session_start(SessionStart("w")).session_id for _ in range(3))
    real = Session.is_expired
    hook_calls = []

    def is_expired(self, *, now):
        if self.uuid == broken:
            raise LookupError("clock")
        return real(self, now=now)

    def on_cleanup(self):
        hook_calls.append(self.uuid)
        if self.uuid == hooked and len(hook_calls) < 3:
            raise OSError("hook")

    unreachable = []
    monkeypatch.setattr(sys, "unraisablehook", unreachable.append)
    monkeypatch.setattr(Session, "is_expired", is_expired)
    monkeypatch.setattr(Session, "on_cleanup", on_cleanup)
    engine.start()
    try:
        assert wait_for(lambda: fine not in engine._sessions and hooked not in engine._sessions)
        assert wait_for(lambda: messages(caplog).count("An exception occurred in workflow cleanup thread: clock") > 1)
    finally:
        monkeypatch.setattr(Session, "is_expired", real)
        engine.stop()
    logged = messages(caplog)
    # Beyond the log, which may go nowhere, the failing test is reported
    # once to the interpreter's hook for errors without a caller.
    assert [(type(u.exc_value), u.object.uuid) for u in unreachable] == [(LookupError, broken)]
    assert f"Removal of session {hooked} threw exception: OSError('hook')" in logged
    assert logged.count(f"Session {hooked} expired automatically") == 0
    assert any(m.startswith(f"Session {fine} expired automatically (after 0:00:") for m in logged)
    # The broken one is left for the shutdown clean-up.
    assert f"Session {broken} cleaned up because of shutdown" in " ".join(logged)
    assert engine._sessions == {}


def test_an_expired_session_whose_hook_fails_stays_and_is_tried_again(caplog, monkeypatch):
    """Unlike an abort, an expiry whose clean-up hook raises keeps the
    session, its checkpoints rolled back; a later pass calls the hook again
    and then removes it."""
    caplog.set_level(logging.INFO, LOGGER)
    engine = Brannock(poll_interval_seconds=0.005)
    engine.register_workflow(Workflow("w", chain(step("A"), step("B")), session_timeout=0))
    engine.register_workflow(Workflow("keep", step("K"), session_timeout=3600))
    sid = nxt(engine, engine.workflow_session_start(SessionStart("w"))).session_id
    keeper = engine.workflow_session_start(SessionStart("keep")).session_id
    session = session_of(engine, sid)
    hook_calls, passes_since_failure = [], []
    real = Session.is_expired

    def is_expired(self, *, now):
        if self.uuid == keeper and hook_calls:  # once per pass
            passes_since_failure.append(1)
        return real(self, now=now)

    def on_cleanup(self):
        if self.uuid != sid:
            return
        hook_calls.append((sid in engine._sessions, self.is_empty()))
        if len(hook_calls) == 1:
            raise OSError("hook")

    monkeypatch.setattr(Session, "is_expired", is_expired)
    monkeypatch.setattr(Session, "on_cleanup", on_cleanup)
    caplog.clear()
    engine.start()
    try:
        assert wait_for(lambda: len(hook_calls) == 2 or len(passes_since_failure) > 3)
        assert wait_for(lambda: sid not in engine._sessions)
    finally:
        monkeypatch.setattr(Session, "is_expired", real)
        engine.stop()
    assert hook_calls == [(True, True), (True, True)]
    assert phases("cleanup") == ["B", "A", "A", "K"]  # K at shutdown
    assert session.is_empty()
    logged = [m for m in messages(caplog) if str(sid) in m]
    assert [m.split(" (after ")[0] for m in logged] == [
        f"Session {sid} expired automatically",
        f"Removal of session {sid} threw exception: OSError('hook')",
        f"Session {sid} expired automatically",
        f"Removing session {sid} (cleanup).",
    ]


class Reading:
    def __init__(self, value):
        self.value = value

    def serialize_to_disk_representation(self):
        return {"value": self.value}


class Camera:
    @workflow
    def capture(self):
        return UserData(Reading(1), lookup_str="count"), self.capture


def test_a_step_function_workflow_given_its_timeout_in_seconds_expires():
    engine = Brannock(poll_interval_seconds=0.005)
    (built,) = get_workflows(Camera(), "").values()
    built.session_timeout = 0.01  # the decorator takes none: set on the built workflow
    engine.register_workflow(built)
    sid = engine.workflow_session_start(SessionStart("capture")).session_id
    engine.start()
    try:
        assert wait_for(lambda: sid not in engine._sessions)
    finally:
        engine.stop()


@pytest.mark.parametrize("timeout, error", [("soon", TypeError), (math.nan, ValueError)])
def test_registering_a_workflow_whose_timeout_cannot_be_taken_is_refused(engine, timeout, error):
    class Declared:  # a workflow object of the host's own, not made by Workflow
        workflow_name, first_step, allow_multiple_concurrent_sessions = "w", Step, True
        session_timeout = timeout

    first = started(engine, Step)
    with pytest.raises(error, match="session_timeout must be"):
        engine.register_workflow(Declared())
    assert engine.registered_workflow_names == ["w"] and first.session_id in engine._sessions
    Declared.session_timeout = 5
    engine.register_workflow(Declared())
    assert session_of(engine, engine.workflow_session_start(SessionStart("w")).session_id).timeout.seconds == 5


@pytest.mark.parametrize("interval", [0, -1, math.nan, math.inf, 1e12, threading.TIMEOUT_MAX])
def test_odd_poll_intervals_keep_the_thread_alive_and_stop_returns(interval, monkeypatch):
    engine = Brannock(poll_interval_seconds=interval)
    passes = []
    real = Session.is_expired
    monkeypatch.setattr(Session, "is_expired", lambda self, *, now: passes.append(1) or real(self, now=now))
    engine.register_workflow(Workflow("w", Step))
    engine.workflow_session_start(SessionStart("w"))
    engine.start()
    wanted = 1 if interval > 1 else 5
    assert wait_for(lambda: len(passes) >= wanted)
    thread = engine._thread
    assert thread.is_alive()
    # The thread sleeps on the stop event: stop() ends the sleep at once,
    # where the longest intervals would keep it waiting for good.
    stopper = threading.Thread(target=engine.stop, daemon=True)
    stopper.start()
    stopper.join(60)  # a hang guard
    assert not stopper.is_alive()
    assert not thread.is_alive() and engine._sessions == {}


def test_shutdown_cleans_up_every_session(engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    engine.register_workflow(Workflow("w", step("A")))
    sids = [engine.workflow_session_start(SessionStart("w")).session_id for _ in range(2)]
    engine.start()
    engine.stop()
    assert engine._sessions == {}
    logged = messages(caplog)
    assert "Cleaning up sessions." in logged
    for sid in sids:
        assert any(m.startswith(f"Session {sid} cleaned up because of shutdown (after 0:00:") for m in logged)


def test_a_host_following_the_session_documentation_hears_of_every_end():
    """`Session`'s documentation names the engine operations a host
    overrides to hear of a session's end: each hears of every end."""
    names = re.findall(r"overriding\s+`(_\w+)\(", Session.__doc__)
    assert names
    heard = {name: [] for name in names}

    def hearing(name):
        base = getattr(Brannock, name)

        def override(self, arg):
            heard[name].append(getattr(arg, "uuid", arg))  # a session or its identifier
            return base(self, arg)

        return override

    Hearing = type("Hearing", (Brannock,), {name: hearing(name) for name in names})
    engine = Hearing(poll_interval_seconds=0.005)
    engine.register_workflow(Workflow("w", step("A")))
    engine.register_workflow(Workflow("brief", step("B"), session_timeout=0.02))
    finished = engine.workflow_session_start(SessionStart("w"))
    assert nxt(engine, finished).session_finished is True
    aborted = engine.workflow_session_start(SessionStart("w"))
    assert engine.session_abort(SessionAbort(aborted.session_id)).session_finished is True
    expired = engine.workflow_session_start(SessionStart("brief"))
    engine.start()
    try:
        assert wait_for(lambda: expired.session_id not in engine._sessions, timeout=30)
        shut = engine.workflow_session_start(SessionStart("w"))
    finally:
        engine.stop()
    ends = {"finish": finished, "abort": aborted, "expiry": expired, "shutdown": shut}
    for name, sids in heard.items():
        assert {end: sids.count(a.session_id) for end, a in ends.items()} == dict.fromkeys(ends, 1), name


def test_elapsed_time_uses_the_host_form(engine, caplog):
    from datetime import timedelta

    caplog.set_level(logging.INFO, LOGGER)
    sid = started(engine, Step).session_id
    session = session_of(engine, sid)
    session.started_at -= timedelta(seconds=90.5)
    engine.start()
    engine.stop()
    (line,) = [m for m in messages(caplog) if "because of shutdown" in m]
    # A little more than 90.5 s: the start, the pass and the stop.
    assert re.fullmatch(rf"Session {sid} cleaned up because of shutdown \(after 0:01:3\d\.\d{{6}}\)\.", line)


def test_stop_refuses_to_wait_for_itself(engine):
    started(engine, Step)
    errors = []

    def stop_from_hook(self, *, now):
        try:
            engine.stop()
        except WorkflowImplementationError as e:
            errors.append(str(e))
        return False

    Session.is_expired, real = stop_from_hook, Session.is_expired
    try:
        engine.start()
        assert wait_for(lambda: errors)
    finally:
        Session.is_expired = real
    assert errors[0] == "stop() cannot be called from the expiry thread."
    sid = next(iter(engine._sessions))
    _, lock = engine._acquire_live_session(sid)
    try:
        with pytest.raises(WorkflowImplementationError, match="while holding the lock of session"):
            engine.stop()
    finally:
        lock.release()
    engine.stop()
    assert engine._thread is None and engine._sessions == {}


EXIT_SCRIPT = """
import time
from halvorn.vantry.io.interface import SessionStart
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, Workflow

class Ask(FormStep):
    def initial_value(self):
        return "ask"
    def finalize_value(self, parameters):
        return None, None

import sys
engine = Brannock(poll_interval_seconds=float(sys.argv[1]))
engine.register_workflow(Workflow("w", Ask))
for _ in range(200):
    engine.workflow_session_start(SessionStart("w"))
engine.start()
time.sleep(0.1)
"""


@pytest.mark.parametrize("interval", ["3600", "inf", "0"])  # asleep, or always in a pass
def test_interpreter_exit_leaves_the_expiry_thread_promptly(interval):
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(EXIT_SCRIPT), interval],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""


# ---------------------------------------------------------------------------
# Many threads


def test_concurrent_sessions_stay_consistent():
    steps = [step(f"S{i}", store_as=f"f{i}", pause=0.0005) for i in range(6)]
    chain(*steps)
    engine = Brannock(poll_interval_seconds=0.001)
    engine.register_workflow(Workflow("w", steps[0]))
    engine.start()
    errors = []

    def drive(seed):
        for n in range(15):
            answer = engine.workflow_session_start(SessionStart("w"))
            index, went_back = 0, False
            while not getattr(answer, "session_finished", False):
                if answer.last_step_index != index or not isinstance(answer, RequestReturnValueSuccess):
                    errors.append((seed, n, answer))
                    return
                if not went_back and index == 2 * ((seed + n) % 4 + 1):
                    answer = prev(engine, answer)
                    index, went_back = index - 2, True
                    continue
                answer = nxt(engine, answer, seed)
                index += 2

    threads = [threading.Thread(target=drive, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    engine.stop()
    assert not errors
    assert engine._sessions == {}
    # Every closed checkpoint was cleaned up exactly once, by its step.
    shown = sum(1 for e in EVENTS if e[1] == "initial_value")
    submitted = sum(1 for e in EVENTS if e[1] == "finalize")
    reverted = len(phases("revert"))
    assert len(phases("cleanup")) == shown + submitted - reverted


class AskOrderChecked(AskOrder):
    def finalize_value(self, parameters):
        return UserData(self.from_ui(PhotoOrder, parameters), lookup_str="order"), CheckStock


class CheckStock(FormStep):
    """Never shown: refuses thirteen copies for now."""

    requires = (ORDER,)

    def finalize_value(self, parameters):
        if self.facts.require_typed(ORDER).copies == 13:
            raise TemporaryWorkflowError("out of stock")
        return None, ConfirmOrder


def test_many_users_with_bad_input_and_hidden_steps_keep_their_sessions():
    engine = Brannock(poll_interval_seconds=0.001)
    engine.register_workflow(Workflow("order", AskOrderChecked))
    engine.start()
    errors = []

    def expect(answer, index, temporary=False):
        if temporary != isinstance(answer, RequestReturnValueException) or answer.last_step_index != index:
            raise AssertionError(answer)
        return answer

    def drive(copies):
        try:
            for _ in range(20):
                shown = expect(engine.workflow_session_start(SessionStart("order")), 0)
                shown = expect(nxt(engine, shown, {"copies": "twelve"}), 0, temporary=True)
                shown = expect(nxt(engine, shown, {"copies": 13}), 0, temporary=True)
                shown = expect(nxt(engine, shown, {"copies": copies}), 4)
                shown = expect(prev(engine, shown), 0)
                shown = expect(nxt(engine, shown, {"copies": copies + 1}), 4)
                shown = expect(nxt(engine, shown, "yes"), 4, temporary=True)
                done = nxt(engine, shown, True)
                assert done.session_data == {"copies": copies + 1, "place": True}, done
        except BaseException as e:  # reported below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=drive, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    engine.stop()
    assert not errors, errors
    assert engine._sessions == {}
