"""Interruptions (anything outside `Exception`: KeyboardInterrupt, SystemExit,
gevent's Timeout, a killed greenlet's GreenletExit) in the way back, in the
ends of a session (finish, abort, expiry) and in the expiry pass.

Every request is all or nothing up to its answer: interrupted, a way back
leaves the session at the index, checkpoints and facts it began from, its
lock free; an end that has begun is completed, its hooks heard once, and
the session leaves the table; an end interrupted before it began leaves the
session whole and served.

The sweeps raise the interruption at the Nth call that the engine makes into
the host (a tracing hook, N swept over every call of the request), on the
main thread, a thread, plain greenlets and under gevent, each in a child
interpreter with a hang guard (tests/harness.py).
"""

import logging
import threading
import sys
import uuid

import pytest
from harness import run_greenlets, wait_for
from workflow_steps import STEPS

from halvorn.vantry.io.interface import (
    RequestReturnValueException,
    SessionAbort,
    SessionNext,
    SessionPrevious,
    SessionStart,
    WorkflowResult,
)
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.quisten import CheckpointMeta
from halvorn.vantry.workflow.session import FormStep, Session, UserData, Workflow

LOGGER = "halvorn.vantry.workflow.brannock"

# The sweep, in a child: argv is the mode (main, thread, greenlet, gevent)
# and the road (previous, previous over a hidden step, a submit whose next
# form cannot be shown so that the engine goes back itself, abort, finish,
# expiry). Each N runs on a session of its own, first with KeyboardInterrupt
# and then with SystemExit, until N is past the request's last host call.
SWEEP_SCRIPT = """
import sys
mode, road = sys.argv[1], sys.argv[2]
if mode == "gevent":  # as a gevent web server runs
    from gevent import monkey
    monkey.patch_all()
    import gevent
import threading
import greenlet

from halvorn.vantry.io.interface import *
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.exception import TemporaryWorkflowError
from halvorn.vantry.workflow.session import FormStep, Session, UserData, Workflow

heard = {"on_finish": 0, "on_cleanup": 0, "_cleanup_steps": 0}
# What the expiry thread reports instead of ending.
reported = []
sys.unraisablehook = lambda u: reported.append(u.exc_type)

""" + STEPS + """class Busy(Step):  # its form cannot be shown for now: the engine goes back
    def initial_value(self):
        raise TemporaryWorkflowError("busy")
A.then = {"previous over a hidden step": H, "submit going back": Busy}.get(road, C)
H.then = C

def on_finish(self):
    heard["on_finish"] += 1
def on_cleanup(self):
    heard["on_cleanup"] += 1
Session.on_finish, Session.on_cleanup = on_finish, on_cleanup

class Hearing(Brannock):
    \"\"\"Hears every end, as Session's documentation tells a host to.\"\"\"
    def _cleanup_steps(self, session):
        heard["_cleanup_steps"] += 1
        super()._cleanup_steps(session)

def request_of(engine, shown):
    sid = shown.session_id
    if road.startswith("previous"):
        return lambda: engine.session_previous(SessionPrevious(sid, shown.last_step_index))
    if road == "abort":
        return lambda: engine.session_abort(SessionAbort(sid))
    if road == "submit going back":
        return lambda: engine.session_next(SessionNext(sid, shown.last_step_index, "Ada"))
    if road == "finish":
        return lambda: engine.session_next(SessionNext(sid, shown.last_step_index, "Cy"))
    def expire():  # one pass, then the stop: the session has expired
        engine._stop_event.clear()
        engine._run()
    return expire

# The engine's own calls into the host: frames called straight from the
# request (the engine's code runs between the two), or from the documented
# override's call of the base. The locks' own release is left out: a lock
# written in Python (threading's under gevent's patching) that is
# interrupted there keeps its holder.
lock_files = {getattr(type(threading.RLock()).release, "__code__", None) and type(threading.RLock()).release.__code__.co_filename,
              threading.__file__}
def tracer(n, kind, request_code, raised):
    own = (request_code, Hearing._cleanup_steps.__code__)
    count = [0]
    def trace(frame, event, arg):
        if event != "call" or frame.f_back is None or frame.f_back.f_code not in own:
            return None
        if frame.f_code.co_name == "release" and frame.f_code.co_filename in lock_files:
            return None
        count[0] += 1
        if count[0] == n:
            raised.append(frame.f_code.co_name)
            raise kind("at call %d (%s)" % (n, frame.f_code.co_name))
        return None
    return trace

def in_caller(fn):
    \"\"\"Runs `fn` in the mode's caller and gives back its result or error.\"\"\"
    out = []
    def run():
        try:
            out.append(("value", fn()))
        except BaseException as e:
            out.append(("error", e))
    if mode == "main":
        run()
    elif mode == "thread":
        t = threading.Thread(target=run)
        t.start()
        t.join(60)
        assert not t.is_alive()
    elif mode == "greenlet":
        greenlet.greenlet(run).switch()
    else:
        gevent.spawn(run).join(60)
    (result,) = out
    return result

def state(engine, sid):
    session = engine._sessions[sid][0]
    facts = {str(k): list(v) for k, v in session.facts._stacks.items()}
    return type(session.current_step).__name__, session.last_step_index, facts

def shown_session(engine):
    engine.register_workflow(Workflow("w", A))
    first = engine.workflow_session_start(SessionStart("w"))
    if road == "submit going back":
        return first
    return engine.session_next(SessionNext(first.session_id, 0, "Ada"))

def sweep(kind):
    points = whole = ended = 0
    n = 0
    while True:
        n += 1
        assert n < 200, "no end to the sweep"
        for key in heard:
            heard[key] = 0
        engine = Hearing(poll_interval_seconds=0)
        shown = shown_session(engine)
        sid = shown.session_id
        before = state(engine, sid)
        _, lock = engine._sessions[sid]
        if road == "expiry":
            Session.is_expired = lambda self, *, now: engine._stop_event.set() or True
        request = request_of(engine, shown)
        raised = []
        def traced():
            sys.settrace(tracer(n, kind, request.__code__, raised))
            try:
                return request()
            finally:
                sys.settrace(None)
        how, result = in_caller(traced)
        if not raised:  # past the request's last call
            assert how == "value", (n, result)
            break
        points += 1
        if road == "expiry" and how == "value":  # reported, and the pass went on
            assert reported[-1:] == [kind], (n, raised, how, result, reported)
        else:
            assert how == "error" and type(result) is kind, (n, raised, how, result)
        # The lock is free: not held by the caller that was interrupted...
        assert in_caller(lambda: lock._is_owned()) == ("value", False), (n, raised)
        assert in_caller(lambda: lock.acquire(blocking=False) and (lock.release() or True)) == ("value", True), (n, raised)
        hook = "on_finish" if road == "finish" else "on_cleanup"
        hooks = dict(heard)
        if raised[0] in hooks:  # interrupted as it was called: called all the same
            hooks[raised[0]] += 1
        if sid in engine._sessions:
            # ... whole, unheard, and served: at the index it began from.
            whole += 1
            assert state(engine, sid) == before, (n, raised, state(engine, sid), before)
            assert hooks == dict.fromkeys(heard, 0), (n, raised, hooks)
            how, answer = in_caller(request_of(engine, shown))
            assert how == "value", (n, raised, answer)
            if road == "submit going back":  # the engine's own way back, made whole
                assert (answer.exception, answer.fatal, answer.last_step_index) == ("busy", False, 0), (n, raised, answer)
                assert state(engine, sid) == before, (n, raised, state(engine, sid), before)
                continue
            if road.startswith("previous"):
                assert isinstance(answer, RequestReturnValueSuccess), (n, raised, answer)
                assert (answer.last_step_index, answer.session_finished) == (0, False), (n, raised, answer)
                assert state(engine, sid)[:2] == ("A", 0), (n, raised, state(engine, sid))
                continue
            hooks = dict(heard)  # the end that served it
            assert sid not in engine._sessions, (n, raised)
        else:
            ended += 1
        # Ended once, each end hook heard once; no later end hears it again.
        other = "on_cleanup" if hook == "on_finish" else "on_finish"
        assert (hooks["_cleanup_steps"], hooks[hook], hooks[other]) == (1, 1, 0), (n, raised, hooks)
        after = dict(heard)
        engine._session_cleanup(sid)  # as shutdown would
        assert heard == after, (n, raised, heard)
    return points, whole, ended

for kind in (KeyboardInterrupt, SystemExit):
    points, whole, ended = sweep(kind)
    assert points >= 5, (kind, points)
    if road.startswith("previous") or road == "submit going back":
        assert ended == 0, (kind, ended)
    print(kind.__name__, points, whole, ended)
print("served")
"""


@pytest.mark.parametrize(
    "road", ["previous", "previous over a hidden step", "submit going back", "abort", "finish", "expiry"])
@pytest.mark.parametrize("mode", ["main", "thread", "greenlet", "gevent"])
def test_an_interruption_at_any_host_call_leaves_the_session_whole_or_ended_once(mode, road):
    """KeyboardInterrupt and SystemExit at every host call of a request: a
    way back leaves its session where it began, lock free, and served; a
    finish, abort or expiry either leaves the session whole and unheard, or
    ends it with each end hook heard once and nothing left in the table."""
    proc = run_greenlets(SWEEP_SCRIPT, mode, road)
    assert (proc.returncode, proc.stdout.strip().splitlines()[-1:], proc.stderr) == (0, ["served"], "")


TIMEOUT_SCRIPT = """
from gevent import monkey
monkey.patch_all()
import gevent

from halvorn.vantry.io.interface import *
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, UserData, Workflow

finalized, slow = [], [True]

class A(FormStep):
    def initial_value(self):
        return 1
    def to_ui(self, value):
        return {"step": type(self).__name__}
    def finalize_value(self, parameters):
        finalized.append((type(self).__name__, parameters))
        return UserData(parameters, lookup_str=type(self).__name__, ostrel_data_type=str), B
    def revert(self, _, produced):
        if slow[0]:
            gevent.sleep(30)  # releases something over the network

class B(A):
    def finalize_value(self, parameters):
        finalized.append((type(self).__name__, parameters))
        return None, WorkflowResult({"done": True})

def state(session):
    return type(session.current_step).__name__, session.last_step_index, dict(session.facts._stacks)

engine = Brannock()
engine.register_workflow(Workflow("w", A))
first = engine.workflow_session_start(SessionStart("w"))
shown = engine.session_next(SessionNext(first.session_id, 0, "Ada"))
sid = shown.session_id
session, lock = engine._sessions[sid]
before = state(session)

def back():
    try:
        with gevent.Timeout(0.05):  # the host's time limit for a request
            return engine.session_previous(SessionPrevious(sid, shown.last_step_index))
    except gevent.Timeout as e:
        return e

request = gevent.spawn(back)
request.join(60)
assert isinstance(request.value, gevent.Timeout), request.value
assert state(session) == before, (state(session), before)
assert lock.acquire(blocking=False)
lock.release()
# The host got no answer and still shows B's form: the user sends it again.
slow[0] = False
done = engine.session_next(SessionNext(sid, shown.last_step_index, "Bob"))
assert (done.session_finished, finalized) == (True, [("A", "Ada"), ("B", "Bob")]), (done, finalized)
print("served")
"""


def test_a_request_timeout_during_a_revert_leaves_the_session_on_the_form_shown():
    """A gevent request timeout while a step's `revert` waits on the network:
    the way back is undone, so the form the host still shows is the one its
    next submit reaches."""
    proc = run_greenlets(TIMEOUT_SCRIPT)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "served", "")


class Ask(FormStep):
    fail: dict = {}

    def initial_value(self):
        return 1

    def to_ui(self, value):
        return {"step": type(self).__name__}

    def finalize_value(self, parameters):
        return UserData(parameters, lookup_str=type(self).__name__, ostrel_data_type=str), self.then

    def cleanup(self, _, produced):
        error = self.fail.get("cleanup")
        if error is not None:
            raise error


def two_steps(**second):
    first = type("First", (Ask,), {})
    first.then = type("Second", (Ask,), {"then": WorkflowResult({"done": True}), **second})
    return first


class Hearing(Brannock):
    """Hears every end as `Session`'s documentation tells a host to, and
    the session's own hooks."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.heard = []

    def _cleanup_steps(self, session):
        self.heard.append("_cleanup_steps")
        super()._cleanup_steps(session)


@pytest.fixture
def hooks(monkeypatch):
    heard = []
    monkeypatch.setattr(Session, "on_finish", lambda self: heard.append("on_finish"))
    monkeypatch.setattr(Session, "on_cleanup", lambda self: heard.append("on_cleanup"))
    return heard


def shown_second(engine, first):
    engine.register_workflow(Workflow("w", first))
    answer = engine.workflow_session_start(SessionStart("w"))
    return engine.session_next(SessionNext(answer.session_id, 0, "Ada"))


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_an_interruption_in_a_steps_cleanup_during_an_abort_still_runs_the_end_hook(hooks, interruption):
    engine = Hearing()
    shown = shown_second(engine, two_steps(fail={"cleanup": interruption()}))
    with pytest.raises(interruption):
        engine.session_abort(SessionAbort(shown.session_id))
    assert shown.session_id not in engine._sessions
    engine._session_cleanup(shown.session_id)  # as shutdown would: nothing left to hear
    assert (engine.heard, hooks) == (["_cleanup_steps"], ["on_cleanup"])


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_an_interruption_in_the_finish_hook_still_cleans_the_steps_up(monkeypatch, interruption):
    heard = []

    def on_finish(self):
        heard.append("on_finish")
        raise interruption()

    monkeypatch.setattr(Session, "on_finish", on_finish)
    engine = Hearing()
    cleaned = []
    shown = shown_second(engine, two_steps(cleanup=lambda self, _, produced: cleaned.append(type(self).__name__)))
    with pytest.raises(interruption):
        engine.session_next(SessionNext(shown.session_id, shown.last_step_index, "Bob"))
    assert shown.session_id not in engine._sessions
    engine._session_cleanup(shown.session_id)
    assert (heard, engine.heard, cleaned) == (["on_finish"], ["_cleanup_steps"], ["Second", "Second"])


@pytest.mark.parametrize("failure", [RuntimeError, KeyboardInterrupt])
def test_an_expired_session_whose_removal_line_fails_is_ended_once(hooks, caplog, monkeypatch, failure):
    """A logging filter that raises on the removal record of an expired
    session: the session leaves the table all the same, and no later pass
    ends it again. An interruption is reported, and the pass goes on."""
    caplog.set_level(logging.INFO, LOGGER)

    class Refusing(logging.Filter):
        def filter(self, record):
            if record.getMessage().startswith(f"Removing session {sid}"):
                raise failure("log")
            return True

    engine = Brannock(poll_interval_seconds=0.005)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_type))
    engine.register_workflow(Workflow("w", Ask, session_timeout=0))
    engine.register_workflow(Workflow("keep", Ask, session_timeout=3600))
    sid = engine.workflow_session_start(SessionStart("w")).session_id
    keeper = engine.workflow_session_start(SessionStart("keep")).session_id
    passes = []  # the passes after the end, each asks the keeper once
    real = Session.is_expired

    def is_expired(self, *, now):
        if self.uuid == keeper and hooks:
            passes.append(1)
        return real(self, now=now)

    refusing = Refusing()
    logging.getLogger(LOGGER).addFilter(refusing)
    try:
        Session.is_expired = is_expired
        engine.start()
        assert wait_for(lambda: len(passes) > 3)  # later passes do not end it again
        heard = list(hooks)  # before the shutdown ends the keeper
    finally:
        Session.is_expired = real
        logging.getLogger(LOGGER).removeFilter(refusing)
        engine.stop()
    assert sid not in engine._sessions
    assert heard == ["on_cleanup"]
    if failure is RuntimeError:
        assert f"Removal of session {sid} threw exception: RuntimeError('log')" in [r.getMessage() for r in caplog.records]
    else:  # reported, and the thread went on
        assert reported == [KeyboardInterrupt]


def test_an_interrupted_submit_takes_back_a_result_its_checkpoint_did_not_close_over(monkeypatch):
    """An interruption between the step's result written as a fact and the
    checkpoint that holds it: the result goes with the submit, and the
    submit sent again is served."""
    armed = []
    first = type("First", (Ask,), {})
    first.then = type("Second", (Ask,), {"then": WorkflowResult({"done": True})})
    original = first.finalize_value
    first.finalize_value = lambda self, parameters: (armed.append(not armed), original(self, parameters))[1]
    engine = Brannock()
    engine.register_workflow(Workflow("w", first))
    shown = engine.workflow_session_start(SessionStart("w"))
    session = engine._sessions[shown.session_id][0]
    before = {key: list(stack) for key, stack in session.facts._stacks.items()}
    init = CheckpointMeta.__init__

    def interrupted(self, *args, **kw):
        if armed and armed[-1]:  # the first submit's checkpoint
            armed.append(False)
            raise KeyboardInterrupt
        init(self, *args, **kw)

    monkeypatch.setattr(CheckpointMeta, "__init__", interrupted)
    with pytest.raises(KeyboardInterrupt):
        engine.session_next(SessionNext(shown.session_id, 0, "Ada"))
    assert {key: list(stack) for key, stack in session.facts._stacks.items()} == before
    again = engine.session_next(SessionNext(shown.session_id, 0, "Ada"))
    assert (again.last_step_index, again.session_data) == (2, {"step": "Second"}), again


def whole(session):
    return (type(session.current_step).__name__, session.last_step_index,
            {key: list(stack) for key, stack in session.facts._stacks.items()})


@pytest.mark.parametrize("road, again_in", [
    ("previous", "push_checkpoint"),
    ("previous", "limit_facts"),
    ("submit", "rollback_checkpoint"),
])
def test_a_second_interruption_while_a_request_is_undone_does_not_stop_the_undo(monkeypatch, road, again_in):
    """Ctrl-C pressed twice: the second lands in the undo of the request
    that the first cut short. The undo goes on where it stopped, and the
    session stands on the form the host still shows."""
    armed = []

    def first_interruption(self, *args):
        armed.append(True)
        raise KeyboardInterrupt("first")

    engine = Brannock()
    if road == "previous":  # in the second revert, with both checkpoints rolled back
        first = two_steps()
        first.revert = first_interruption
    else:  # as the next form is shown
        first = two_steps(to_ui=first_interruption)
    engine.register_workflow(Workflow("w", first))
    shown = engine.workflow_session_start(SessionStart("w"))
    if road == "previous":
        shown = engine.session_next(SessionNext(shown.session_id, 0, "Ada"))
    session, lock = engine._sessions[shown.session_id]
    before = whole(session)
    real = getattr(Session, again_in)

    def interrupted_again(self, *args, **kw):
        if armed == [True]:
            armed.append(False)
            raise KeyboardInterrupt("second")
        return real(self, *args, **kw)

    monkeypatch.setattr(Session, again_in, interrupted_again)
    with pytest.raises(KeyboardInterrupt, match="first"):
        if road == "previous":
            engine.session_previous(SessionPrevious(shown.session_id, shown.last_step_index))
        else:
            engine.session_next(SessionNext(shown.session_id, 0, "Ada"))
    # The undo puts the store back from what it noted, without these
    # operations: a second interruption armed there finds nothing to cut
    # short (the sweeps of test_brannock_monitored.py land it everywhere).
    assert armed[0] is True
    assert whole(session) == before
    assert lock.acquire(blocking=False)
    lock.release()


@pytest.mark.parametrize("road", ["submit", "previous"])
def test_a_second_interruption_in_the_identifiers_hash_is_not_taken_for_a_session_gone(monkeypatch, road):
    """Ctrl-C twice: the first cuts a request short, the second lands in the
    session identifier's own hash (Python code) as the engine checks that
    the session is still in its table. The session is not taken for gone:
    the request is undone, and the request sent again is served."""
    armed = []
    hash_ = uuid.UUID.__hash__

    def interrupted_hash(self):
        if armed == [True]:
            armed.append(False)
            raise KeyboardInterrupt("second")
        return hash_(self)

    def first_interruption(self, *args):
        armed.append(True)
        raise KeyboardInterrupt("first")

    engine = Brannock()
    if road == "previous":  # in the second revert, with both checkpoints rolled back
        first = two_steps()
        first.revert = first_interruption
    else:  # as the next form is shown, its checkpoints closed
        first = two_steps(to_ui=first_interruption)
    engine.register_workflow(Workflow("w", first))
    shown = engine.workflow_session_start(SessionStart("w"))
    if road == "previous":
        shown = engine.session_next(SessionNext(shown.session_id, 0, "Ada"))
    session, lock = engine._sessions[shown.session_id]
    before = whole(session)
    monkeypatch.setattr(uuid.UUID, "__hash__", interrupted_hash)
    with pytest.raises(KeyboardInterrupt, match="first"):
        if road == "previous":
            engine.session_previous(SessionPrevious(shown.session_id, shown.last_step_index))
        else:
            engine.session_next(SessionNext(shown.session_id, 0, "Ada"))
    monkeypatch.undo()
    assert whole(session) == before
    assert lock.acquire(blocking=False)
    lock.release()
    if road == "previous":
        del first.revert
        again = engine.session_previous(SessionPrevious(shown.session_id, shown.last_step_index))
        assert (again.last_step_index, again.session_finished) == (0, False), again
    else:
        del first.then.to_ui
        again = engine.session_next(SessionNext(shown.session_id, 0, "Ada"))
        assert (again.last_step_index, again.session_data) == (2, {"step": "Second"}), again


@pytest.mark.parametrize("failure", [KeyboardInterrupt, SystemExit, RuntimeError])
@pytest.mark.parametrize("road", ["next", "previous", "abort", "cleanup"])
def test_a_replaced_acquisition_that_fails_after_the_base_took_the_lock_gives_it_back(road, failure):
    """A host's `_acquire_live_session` that calls the base's and then fails
    (Ctrl-C right after `super()` returned, an error of its own): the lock
    that the base took is given back, so another thread (or the expiry
    pass) can take the session, and the request sent again is served."""
    armed = []

    class Audited(Brannock):
        def _acquire_live_session(self, session_id):
            pair = super()._acquire_live_session(session_id)
            if armed:
                armed.clear()
                raise failure("after the base took the lock")
            return pair

    engine = Audited()
    shown = shown_second(engine, two_steps())
    sid = shown.session_id
    session, lock = engine._sessions[sid]
    before = whole(session)
    requests = {
        "next": lambda: engine.session_next(SessionNext(sid, shown.last_step_index, "Bob")),
        "previous": lambda: engine.session_previous(SessionPrevious(sid, shown.last_step_index)),
        "abort": lambda: engine.session_abort(SessionAbort(sid)),
        "cleanup": lambda: engine._session_cleanup(sid),
    }
    armed.append(True)
    try:
        requests[road]()
    except failure:
        pass
    free = []
    other = threading.Thread(target=lambda: free.append(lock.acquire(blocking=False) and (lock.release() or True)))
    other.start()
    other.join(60)
    assert (free, lock._is_owned(), whole(session)) == ([True], False, before)
    again = requests[road]()
    if road == "cleanup":
        assert sid not in engine._sessions
    else:
        assert not isinstance(again, RequestReturnValueException), again
