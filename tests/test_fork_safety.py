"""A child process forked while other threads are inside the library.

The child has only the forking thread: a lock that another thread held at
the fork would never be released there, and a call that another thread had
in flight would never leave. The child must find the library's locks free
and no call in flight: it works at once and exits promptly (the exit door
waits for calls in flight, up to a second).

Each case runs in a fresh interpreter that forks over and over (20 times,
5 under the sanitizers), and reports how each child ended and how long it
took from the fork to its exit.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 5 if "libasan" in os.environ.get("LD_PRELOAD", "") else 20

# What each script shares: fork after `setup()` has put threads inside the
# library, run `in_child()` in the child and exit normally (through the
# interpreter's own exit, door included); a child that has not exited after
# a few seconds is taken as hung.
DRIVER = """
import json, os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads

def fork_once(setup, in_child, release):
    setup()
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            in_child()
        except BaseException:
            import traceback
            traceback.print_exc()
            os._exit(3)
        sys.exit(0)
    deadline = started + 5.0
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = None
            break
        time.sleep(0.005)
    elapsed = time.monotonic() - started
    release()
    return {"status": None if status is None else os.waitstatus_to_exitcode(status),
            "seconds": elapsed}
"""


def run_forks(body):
    script = DRIVER + textwrap.dedent(body) + textwrap.dedent(f"""
        results = [fork_once(setup, in_child, release) for _ in range({RUNS})]
        print(json.dumps(results))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60 + 10 * RUNS)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr


def assert_prompt(results, stderr):
    hung = [r for r in results if r["status"] is None]
    assert not hung, f"{len(hung)} of {len(results)} children hung\n{stderr}"
    assert [r["status"] for r in results] == [0] * len(results), stderr
    # The door waits up to a second for calls in flight at exit; a child
    # with none exits in a small fraction of that.
    slowest = max(r["seconds"] for r in results)
    assert slowest < 0.5, (slowest, stderr)


def test_child_subscribes_while_a_parent_thread_is_inside_a_class_creation_hook():
    results, stderr = run_forks("""
        from typing import Generic, TypeVar
        from halvorn.vantry.typing.trumble import Trumble

        T = TypeVar("T")
        inside, leave = threading.Event(), threading.Event()
        arguments = iter(range(10**6))

        class Slow(Trumble, Generic[T]):
            def __init_subclass__(cls, **kwargs):
                super().__init_subclass__(**kwargs)
                if cls.__type_args__ is not None:  # a generated subscription
                    inside.set()
                    leave.wait()

        class Other(Trumble, Generic[T]):
            pass

        def setup():
            inside.clear()
            leave.clear()
            argument = next(arguments)
            # A new argument each round, so that each subscription makes a class.
            threading.Thread(target=lambda: Slow[argument], daemon=True).start()
            inside.wait()

        def in_child():
            assert Other[str].__type_args__ == (str,)

        def release():
            leave.set()
    """)
    assert_prompt(results, stderr)


def test_child_uses_an_engine_while_parent_threads_hold_its_locks():
    results, stderr = run_forks("""
        from halvorn.vantry.io.interface import (
            RequestReturnValueSuccess, SessionAbort, SessionStart)
        from halvorn.vantry.workflow.brannock import Brannock
        from halvorn.vantry.workflow.session import FormStep, Workflow

        leave = threading.Event()
        in_step, in_hash = threading.Event(), threading.Event()

        class Waits(FormStep):
            # Holds its session's lock in the parent's side threads.
            def initial_value(self):
                if threading.current_thread() is not threading.main_thread():
                    in_step.set()
                    leave.wait()
                return "value"

            def to_ui(self, value):
                return {"value": value}

            def finalize_value(self, parameters):
                return None, None

        class SlowName(str):
            # Hashed while the engine lock is held.
            def __hash__(self):
                in_hash.set()
                leave.wait()
                return str.__hash__(self)

        engine = Brannock()
        engine.register_workflow(Workflow("w", Waits))

        def setup():
            for event in (leave, in_step, in_hash):
                event.clear()
            threading.Thread(target=engine.workflow_session_start, args=(SessionStart("w"),),
                             daemon=True).start()
            in_step.wait()
            threading.Thread(target=engine.is_workflow_registered, args=(SlowName("w"),),
                             daemon=True).start()
            in_hash.wait()

        def in_child():
            held = list(engine._sessions)  # the session whose step a parent thread runs
            answer = engine.workflow_session_start(SessionStart("w"))
            assert isinstance(answer, RequestReturnValueSuccess), answer
            for sid in held:
                answer = engine.session_abort(SessionAbort(sid))
                assert isinstance(answer, RequestReturnValueSuccess), answer

        def release():
            leave.set()
            for sid in list(engine._sessions):
                engine.session_abort(SessionAbort(sid))
    """)
    assert_prompt(results, stderr)


def test_child_starts_its_own_expiry_thread_when_the_parents_stayed_behind():
    results, stderr = run_forks("""
        from halvorn.vantry.io.interface import SessionStart
        from halvorn.vantry.workflow.brannock import Brannock
        from halvorn.vantry.workflow.session import FormStep, Workflow

        class Shown(FormStep):
            def initial_value(self):
                return "value"

            def to_ui(self, value):
                return {"value": value}

            def finalize_value(self, parameters):
                return None, None

        engine = Brannock(poll_interval_seconds=0.01)
        engine.register_workflow(Workflow("w", Shown, session_timeout=0))

        def setup():
            if engine._thread is None:
                engine.start()

        def in_child():
            # The parent's expiry thread did not come along: the child's
            # engine starts its own, which expires the child's sessions.
            engine.start()
            engine.workflow_session_start(SessionStart("w"))
            deadline = time.monotonic() + 0.3
            while engine._sessions and time.monotonic() < deadline:
                time.sleep(0.005)
            assert not engine._sessions
            engine.stop()

        def release():
            pass
    """)
    assert_prompt(results, stderr)
