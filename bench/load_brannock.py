"""Throughput of the engine under threads: sessions per second at 1 and 8
threads, 400 sessions of 20 steps each, every step waiting 1 ms outside the
interpreter lock. Also checks that no session deadlocks and that every
session's checkpoints stand where its answers say.

Run alone with `python bench/load_brannock.py`; `bench/run.py` runs it too.
"""

from __future__ import annotations

import threading
import time

from halvorn.vantry.io.interface import RequestReturnValueSuccess, SessionNext, SessionStart
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, UserData, Workflow

SESSIONS = 400
STEPS = 20
WAIT = 0.001
TARGET = 5.0


def _make_steps():
    classes = []
    for i in range(STEPS):

        class Step(FormStep):
            index = i

            def initial_value(self):
                return {"step": self.index}

            def to_ui(self, value):
                return value

            def finalize_value(self, parameters):
                time.sleep(WAIT)
                following = classes[self.index + 1] if self.index + 1 < STEPS else None
                result = UserData(parameters, lookup_str=f"answer_{self.index}", ostrel_data_type=int)
                return result, following if following is not None else _result()

        classes.append(Step)
    return classes


def _result():
    from halvorn.vantry.io.interface import WorkflowResult

    return WorkflowResult({"done": True})


def run(threads: int) -> float:
    """Sessions per second with `threads` threads driving all sessions."""
    engine = Brannock(poll_interval_seconds=0.05)
    engine.register_workflow(Workflow("load", _make_steps()[0]))
    engine.start()
    per_thread = [SESSIONS // threads + (i < SESSIONS % threads) for i in range(threads)]
    errors: list = []

    def drive(count: int) -> None:
        for _ in range(count):
            answer = engine.workflow_session_start(SessionStart("load"))
            sid, index = answer.session_id, 0
            for step in range(STEPS):
                if not isinstance(answer, RequestReturnValueSuccess) or answer.last_step_index != index:
                    errors.append(answer)
                    return
                session = engine._sessions[sid][0]
                if session.last_step_index != index or session.current_step.index != step:
                    errors.append(("inconsistent", sid))
                    return
                answer = engine.session_next(SessionNext(sid, index, step))
                index += 2
            if not (isinstance(answer, RequestReturnValueSuccess) and answer.session_finished):
                errors.append(answer)

    workers = [threading.Thread(target=drive, args=(n,)) for n in per_thread]
    began = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join(300)
    elapsed = time.perf_counter() - began
    alive = any(w.is_alive() for w in workers)
    engine.stop()
    if alive:
        raise SystemExit("deadlock: a driver thread did not finish")
    if errors or engine._sessions:
        raise SystemExit(f"inconsistent sessions: {errors[:3]!r}, left: {len(engine._sessions)}")
    return SESSIONS / elapsed


def main() -> int:
    one = run(1)
    eight = run(8)
    ratio = eight / one
    ok = ratio >= TARGET
    print(
        f"brannock load: {one:8.1f} sessions/s at 1 thread, {eight:8.1f} at 8 threads, "
        f"scaling {ratio:5.2f}x (target >= {TARGET:.0f}x){'' if ok else '   <-- below target'}"
    )
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
