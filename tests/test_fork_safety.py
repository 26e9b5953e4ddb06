"""A child process forked while other threads are inside the library.

The child has only the forking thread: a lock that another thread held at
the fork would never be released there, and a call that another thread had
in flight would never leave. The child must find the library's locks free
and no call in flight: it works at once and its exit does not wait for a
call in flight.

Each case runs in a fresh interpreter that forks over and over (20 times,
5 under the sanitizers), and reports how each child ended.
"""

import json
import textwrap

from harness import HANG_GUARD, RUNS, run

# What each script shares: fork after `setup()` has put threads inside the
# library, run `in_child()` in the child and exit normally (through the
# interpreter's own exit, door included). The child's exit door waits for
# calls in flight without its usual bound of a second (it reads the bound
# from the interpreter's shared dictionary), so that a call counted in
# flight that no thread of the child makes hangs the child instead of
# slowing its exit down. A child that has not exited by the hang guard is
# taken as hung, and the forks stop at the first child that fails.
DRIVER = """
import ctypes, json, os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
HANG_GUARD = %d

def exit_waits_for_every_call_in_flight():
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_GetDict.restype = ctypes.c_void_p
    api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
    # A borrowed reference: the cast takes a reference of its own.
    shared = ctypes.cast(api.PyInterpreterState_GetDict(api.PyInterpreterState_Get()),
                         ctypes.py_object).value
    shared["halvorn.vantry.exit_deadline"] = time.monotonic_ns() + 10**9 * 10 * HANG_GUARD

def fork_once(setup, in_child, release):
    setup()
    pid = os.fork()
    if pid == 0:
        try:
            exit_waits_for_every_call_in_flight()
            in_child()
        except BaseException:
            import traceback
            traceback.print_exc()
            os._exit(3)
        sys.exit(0)
    deadline = time.monotonic() + HANG_GUARD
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
    release()
    return None if status is None else os.waitstatus_to_exitcode(status)
""" % (HANG_GUARD // 4)


def run_forks(body):
    script = DRIVER + textwrap.dedent(body) + textwrap.dedent(f"""
        results = []
        while len(results) < {RUNS} and not any(results):
            results.append(fork_once(setup, in_child, release))
        print(json.dumps(results))
    """)
    proc = run(script)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr


def assert_children_exit_cleanly(results, stderr):
    hung = results.count(None)
    assert not hung, f"a child hung\n{stderr}"
    assert results == [0] * RUNS, stderr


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
    assert_children_exit_cleanly(results, stderr)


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
    assert_children_exit_cleanly(results, stderr)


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
            while engine._sessions:  # hangs the child unless its own thread expires them
                time.sleep(0.005)
            engine.stop()

        def release():
            pass
    """)
    assert_children_exit_cleanly(results, stderr)


def test_child_decodes_in_its_own_decoder_processes_while_a_parent_decode_is_in_flight():
    results, stderr = run_forks("""
        import base64
        import cv2, numpy as np
        from halvorn.vantry.data._ferrick import _decoder_pids
        from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload

        def payload(picture):
            return {"data_base64": base64.b64encode(cv2.imencode(".png", picture)[1].tobytes()).decode()}

        small = np.arange(60, dtype=np.uint8).reshape(5, 4, 3)
        large = payload(np.zeros((3000, 3000), np.uint8))
        build_numpy_array_from_image_payload(payload(small))
        in_flight, parents = [], set()

        def setup():
            # A decode that a parent thread waits on while the fork happens.
            thread = threading.Thread(target=build_numpy_array_from_image_payload, args=(large,))
            thread.start()
            in_flight.append(thread)
            parents.update(_decoder_pids())

        def in_child():
            assert _decoder_pids() == []
            assert np.array_equal(build_numpy_array_from_image_payload(payload(small)), small)
            mine = set(_decoder_pids())
            assert mine and not mine & parents, (mine, parents)

        def release():
            in_flight.pop().join()
    """)
    assert_children_exit_cleanly(results, stderr)
