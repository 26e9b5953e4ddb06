"""Interruptions at every event of the Python code a request runs, and what
a hook lets out on the expiry thread.

`sys.monitoring` raises KeyboardInterrupt, then SystemExit, at the Nth event
(a call, a line, a function's start or return) of the code that a request
runs in the host's steps and hooks, the session and request classes and the
session identifier's own methods, N swept over every event of the request,
once and then twice in a row (the second lands wherever the first was
handled). Unlike a tracing hook, a monitoring callback that raises stays in
place. Afterwards the session is whole (where it stood, with its checkpoints
and facts, its lock free, and the request sent again answered as an
uninterrupted one) or ended once, each end hook heard once. Each sweep runs
in a child interpreter with a hang guard (tests/harness.py).
"""

import pytest
from harness import run, run_greenlets
from workflow_steps import STEPS

SWEEP_SCRIPT = r"""
import logging, os, sys, threading
road, twice = sys.argv[1], sys.argv[2] == "twice"

from halvorn.vantry.io.interface import *
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, Session, UserData, Workflow
import halvorn.vantry.workflow.session as session_module
import uuid as uuid_module
import halvorn.vantry.io.interface as interface_module

for name in ("halvorn.vantry.workflow.brannock", "halvorn.vantry.workflow.quisten"):
    logging.getLogger(name).addHandler(logging.NullHandler())
    logging.getLogger(name).propagate = False
unraisable = []
def hear_unraisable(u):
    unraisable.append(u.exc_type)
sys.unraisablehook = hear_unraisable

heard = {"on_finish": 0, "on_cleanup": 0, "_cleanup_steps": 0}

""" + STEPS + r"""class B(Step):
    store_as = "b"
A.then = H if road == "previous over a hidden step" else B
H.then = B
B.then = C

# A hook counts as heard once the engine has called it: while the sweep
# watches, at its start (an interruption may land before its first line).
watching = [False]
def on_finish(self):
    if not watching[0]:
        heard["on_finish"] += 1
def on_cleanup(self):
    if not watching[0]:
        heard["on_cleanup"] += 1
Session.on_finish, Session.on_cleanup = on_finish, on_cleanup

class Hearing(Brannock):
    def _cleanup_steps(self, session):
        if not watching[0]:
            heard["_cleanup_steps"] += 1
        super()._cleanup_steps(session)
HOOKS = {on_finish.__code__, on_cleanup.__code__, Hearing._cleanup_steps.__code__}

# The code whose events count: the host's (this script), the session and
# request classes, and the identifier's own methods.
COUNTED = {"<string>", session_module.__file__, uuid_module.__file__, interface_module.__file__}
TOOL = 4
M = sys.monitoring
EVENTS = M.events.PY_START | M.events.PY_RETURN | M.events.LINE | M.events.CALL
M.use_tool_id(TOOL, "sweep")
armed = {"n": 0, "count": 0, "kind": None, "raised": []}
driver_codes = {hear_unraisable.__code__}

def callback(code, *args):
    if code in driver_codes or code.co_filename not in COUNTED:
        return None
    armed["count"] += 1
    c = armed["count"]
    if c == armed["n"] or (twice and c == armed["n"] + 1 and armed["raised"]):
        armed["raised"].append((code.co_name, c))
        raise armed["kind"]("at event %d (%s)" % (c, code.co_name))
    return None

def started(code, offset):
    if code in HOOKS:
        heard[code.co_name] += 1
    return callback(code, offset)

M.register_callback(TOOL, M.events.PY_START, started)
for event in (M.events.PY_RETURN, M.events.LINE, M.events.CALL):
    M.register_callback(TOOL, event, callback)

def monitored(request):
    # The request's own driver (the host's call and what it does with the
    # answer) is left out: once the answer is out, the request is over.
    driver_codes.add(request.__code__)
    watching[0] = True
    M.set_events(TOOL, EVENTS)
    try:
        return ("value", request())
    except BaseException as e:
        return ("error", e)
    finally:
        M.set_events(TOOL, 0)
        watching[0] = False
driver_codes.add(monitored.__code__)

def state(engine, sid):
    session = engine._sessions[sid][0]
    facts = {str(k): list(v) for k, v in session.facts._stacks.items()}
    return type(session.current_step).__name__, session.last_step_index, facts

def shape(found):
    # A state as another engine's run of the same requests has it.
    if found is None:
        return None
    step, index, facts = found
    def version(v):
        meta = v[1]
        if hasattr(meta, "touched_keys"):
            return v[0], type(meta.step).__name__, tuple(map(str, meta.touched_keys))
        return v
    return step, index, {k: [version(v) for v in stack] for k, stack in facts.items()}

def answer_of(result):
    return (type(result).__name__, getattr(result, "last_step_index", None),
            getattr(result, "session_finished", None), getattr(result, "session_data", None),
            getattr(result, "exception", None), getattr(result, "fatal", None))

def prepared(engine):
    engine.register_workflow(Workflow("w", A))
    if road == "start":
        return None
    first = engine.workflow_session_start(SessionStart("w"))
    shown = engine.session_next(SessionNext(first.session_id, first.last_step_index, "Ada"))
    if road in ("finish",):
        shown = engine.session_next(SessionNext(first.session_id, shown.last_step_index, "Bo"))
    return shown

def request_of(engine, shown):
    if road == "start":
        return lambda: engine.workflow_session_start(SessionStart("w"))
    sid = shown.session_id
    if road.startswith("previous"):
        return lambda: engine.session_previous(SessionPrevious(sid, shown.last_step_index))
    if road == "abort":
        return lambda: engine.session_abort(SessionAbort(sid))
    if road in ("submit", "finish"):
        return lambda: engine.session_next(SessionNext(sid, shown.last_step_index, "Cy"))
    def expire():  # one pass, then the stop
        engine._stop_event.clear()
        engine._run()
    return expire

def reference():
    for key in heard:
        heard[key] = 0
    engine = Hearing(poll_interval_seconds=0)
    shown = prepared(engine)
    if road == "expiry":
        Session.is_expired = lambda self, *, now: engine._stop_event.set() or True
    result = request_of(engine, shown)()
    sid = result.session_id if road == "start" else shown.session_id
    after = shape(state(engine, sid)) if sid in engine._sessions else None
    return answer_of(result) if road != "expiry" else None, after, dict(heard)

def sweep(kind):
    expected, expected_after, expected_heard = reference()
    points = whole = ended = 0
    n = 0
    while True:
        n += 1
        assert n < 5000, "no end to the sweep"
        for key in heard:
            heard[key] = 0
        engine = Hearing(poll_interval_seconds=0)
        shown = prepared(engine)
        sid = None if shown is None else shown.session_id
        before = None if sid is None else state(engine, sid)
        lock = None if sid is None else engine._sessions[sid][1]
        if road == "expiry":
            Session.is_expired = lambda self, *, now: engine._stop_event.set() or True
        request = request_of(engine, shown)
        armed.update(n=n, count=0, kind=kind, raised=[])
        del unraisable[:]
        how, result = monitored(request)
        raised = list(armed["raised"])
        if not raised:  # past the request's last event
            assert how == "value", (n, result)
            break
        points += 1
        if road == "expiry":  # reported on the thread, which goes on
            assert how == "value" or type(result) is kind, (n, raised, how, result)
        else:
            assert how == "error" and type(result) is kind, (n, raised, how, result)
        hooks = dict(heard)
        if road == "start":
            # Nothing left behind: the session ended once, or was never made.
            assert not engine._sessions, (n, raised, list(engine._sessions))
            assert hooks in (dict.fromkeys(heard, 0), {"on_finish": 0, "on_cleanup": 1, "_cleanup_steps": 1}), (n, raised, hooks)
            again = engine.workflow_session_start(SessionStart("w"))
            assert answer_of(again)[1:] == expected[1:], (n, raised, answer_of(again), expected)
            continue
        assert not lock._is_owned(), (n, raised)
        assert lock.acquire(blocking=False), (n, raised)
        lock.release()
        if sid in engine._sessions:
            whole += 1
            assert state(engine, sid) == before, (n, raised, state(engine, sid), before)
            assert hooks == dict.fromkeys(heard, 0), (n, raised, hooks)
            result = request_of(engine, shown)()
            if road != "expiry":
                assert answer_of(result) == expected, (n, raised, answer_of(result), expected)
            after = shape(state(engine, sid)) if sid in engine._sessions else None
            assert after == expected_after, (n, raised, after, expected_after)
            hooks = dict(heard)
            if expected_after is not None:
                assert hooks == expected_heard, (n, raised, hooks, expected_heard)
                continue
        else:
            ended += 1
        hook = "on_finish" if road == "finish" else "on_cleanup"
        other = "on_cleanup" if hook == "on_finish" else "on_finish"
        assert (hooks["_cleanup_steps"], hooks[hook], hooks[other]) == (1, 1, 0), (n, raised, hooks)
        engine._session_cleanup(sid)  # as shutdown would: nothing left to hear
        assert heard == hooks, (n, raised, heard)
    return points, whole, ended

for kind in (KeyboardInterrupt, SystemExit):
    points, whole, ended = sweep(kind)
    assert points >= 5, (kind, points)
    if road.startswith("previous") or road == "submit":
        assert ended == 0, (kind, ended)
    print(kind.__name__, points, whole, ended)
print("served")
"""


@pytest.mark.parametrize("twice", ["once", "twice"])
@pytest.mark.parametrize(
    "road", ["previous", "previous over a hidden step", "submit", "finish", "abort", "start", "expiry"])
def test_an_interruption_at_any_event_leaves_the_session_whole_or_ended_once(road, twice):
    proc = run(SWEEP_SCRIPT, argv=(road, twice))
    assert (proc.returncode, proc.stdout.strip().splitlines()[-1:], proc.stderr[-3000:]) == (0, ["served"], "")


EXPIRY_SCRIPT = r"""
import sys, threading, time
what = sys.argv[1]
from gevent import Timeout
from greenlet import GreenletExit

from halvorn.vantry.io.interface import *
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, Session, Workflow

reported = []
sys.unraisablehook = lambda u: reported.append(u.exc_type)
LET_OUT = {"SystemExit": SystemExit, "BaseException": BaseException,
           "Timeout": Timeout, "GreenletExit": GreenletExit}[what]

class A(FormStep):
    def initial_value(self):
        return 1
    def to_ui(self, value):
        return {}
    def finalize_value(self, parameters):
        return None, A

ended = []
def on_cleanup(self):
    ended.append(self.uuid)
    if len(ended) == 1:
        raise LET_OUT()
Session.on_cleanup = on_cleanup

def wait_for(condition):
    deadline = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < deadline, "hang guard"
        time.sleep(0.005)

engine = Brannock(poll_interval_seconds=0.002)
engine.register_workflow(Workflow("w", A, session_timeout=0))
engine.start()
first = engine.workflow_session_start(SessionStart("w")).session_id
wait_for(lambda: first not in engine._sessions)
assert reported and issubclass(reported[0], LET_OUT), reported
# The thread goes on: a later session still expires.
later = engine.workflow_session_start(SessionStart("w")).session_id
wait_for(lambda: later not in engine._sessions)
assert ended == [first, later], ended
engine.stop()
# Started again after a stop.
engine.start()
third = engine.workflow_session_start(SessionStart("w")).session_id
wait_for(lambda: third not in engine._sessions)
engine.stop()
# A thread that ended anyway (here: its run replaced by one that ends) is
# replaced by the next start.
engine._run = lambda: None
engine.start()
wait_for(lambda: not engine._thread.is_alive())
del engine._run
engine.start()
fourth = engine.workflow_session_start(SessionStart("w")).session_id
wait_for(lambda: fourth not in engine._sessions)
engine.stop()
print("served")
"""


@pytest.mark.parametrize("what", ["SystemExit", "BaseException", "Timeout", "GreenletExit"])
def test_the_expiry_thread_outlives_what_an_end_hook_lets_out(what):
    """An end hook that lets out SystemExit, a bare BaseException, a gevent
    Timeout or GreenletExit on the expiry thread: it is reported through
    `sys.unraisablehook`, later sessions still expire, and the engine starts
    again after a stop, and after its thread ended anyway."""
    proc = run_greenlets(EXPIRY_SCRIPT, what)
    assert (proc.returncode, proc.stdout.strip().splitlines()[-1:], proc.stderr[-3000:]) == (0, ["served"], "")
