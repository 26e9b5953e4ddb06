"""Cost of one next request against the number of requests in flight.

Under gevent's patching, as a gevent web server runs the engine: 1,000 and
then 30,000 greenlets each wait inside a request of a session of their own
(their step waits on an event), while one more greenlet submits on another
session. A request's cost must not depend on how many others are in flight:
the target is a ratio of at most 1.5 between the two.

Each count runs in a fresh interpreter, patched before anything imports
threading. Run alone with `python bench/load_brannock_in_flight.py`;
`bench/run.py` runs it too.
"""

from __future__ import annotations

import subprocess
import sys

COUNTS = (1_000, 30_000)
TARGET = 1.5
REQUESTS = 2_000
REPEAT = 7


def child(in_flight: int, requests: int) -> None:
    from gevent import monkey

    monkey.patch_all()
    import gc
    import time

    import gevent
    from gevent.event import Event

    from halvorn.vantry.io.interface import SessionNext, SessionStart, WorkflowResult
    from halvorn.vantry.workflow.brannock import Brannock
    from halvorn.vantry.workflow.session import FormStep, UserData, Workflow

    release = Event()
    inside = [0]

    class Ping(FormStep):
        def initial_value(self):
            return {"ask": "ping"}

        def to_ui(self, value):
            return value

        def finalize_value(self, parameters):
            return UserData(parameters, lookup_str="answer", ostrel_data_type=int), Pong

    class Pong(Ping):
        def finalize_value(self, parameters):
            return UserData(parameters, lookup_str="answer", ostrel_data_type=int), Ping

    class Held(Ping):
        def finalize_value(self, parameters):
            inside[0] += 1
            release.wait()  # waits for I/O inside its request
            return None, WorkflowResult({"done": True})

    engine = Brannock()
    engine.register_workflow(Workflow("ping", Ping))
    engine.register_workflow(Workflow("held", Held))
    first = engine.workflow_session_start(SessionStart("ping"))
    sid, index = first.session_id, first.last_step_index

    def hold() -> None:
        shown = engine.workflow_session_start(SessionStart("held"))
        engine.session_next(SessionNext(shown.session_id, shown.last_step_index, 0))

    held = [gevent.spawn(hold) for _ in range(in_flight)]
    while inside[0] < in_flight:
        gevent.sleep(0)

    gc.collect()
    gc.disable()
    best = float("inf")
    for _ in range(REPEAT if requests else 0):
        began = time.perf_counter()
        for _ in range(requests):
            index = engine.session_next(SessionNext(sid, index, 1)).last_step_index
        best = min(best, (time.perf_counter() - began) / requests)
    gc.enable()
    release.set()
    gevent.joinall(held)
    assert len(engine._sessions) == 1, len(engine._sessions)
    print(best)


def measure(in_flight: int, requests: int = REQUESTS) -> float:
    """Seconds per next request with `in_flight` requests waiting."""
    proc = subprocess.run(
        [sys.executable, __file__, "--child", str(in_flight), str(requests)],
        capture_output=True, text=True, check=False,
    )
    if proc.returncode:
        raise SystemExit(f"in-flight bench with {in_flight} failed: {proc.stderr[-2000:]}")
    return float(proc.stdout.split()[-1])


def main() -> int:
    few, many = (measure(n) for n in COUNTS)
    ratio = many / few
    ok = ratio <= TARGET
    print(
        f"brannock next request in flight: {few * 1e6:8.2f} us with {COUNTS[0]:,} waiting, "
        f"{many * 1e6:8.2f} us with {COUNTS[1]:,}, ratio {ratio:5.2f} "
        f"(target <= {TARGET}){'' if ok else '   <-- above target'}"
    )
    return 0 if ok else 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(int(sys.argv[2]), int(sys.argv[3]))
    else:
        raise SystemExit(main())
