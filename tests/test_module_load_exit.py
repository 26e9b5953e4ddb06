"""A native module's first load on a daemon thread that interpreter exit
ends: the load runs host code (its imports), so it is counted in through
the exit door like any call, and the thread is parked, not unwound through
the load's native frames."""

import textwrap

from harness import RUNS, run_many, unclean

SCRIPT = textwrap.dedent("""
    import sys, threading, time, types
    import halvorn.vantry.core.exceptions
    import halvorn.vantry.typing.lorvane
    import halvorn.vantry.workflow
    import halvorn.vantry.utils.utils as real

    inside = threading.Event()

    class SlowOnLoad(types.ModuleType):
        # The module's names, except that the loading thread, asking for
        # one while it loads the native module, outlasts the exit door.
        def __getattr__(self, name):
            if threading.current_thread().name == "loader":
                inside.set()
                while True:
                    time.sleep(0.02)
            return getattr(real, name)

    sys.modules["halvorn.vantry.utils.utils"] = SlowOnLoad("halvorn.vantry.utils.utils")

    def load():
        import halvorn.vantry.workflow.fact

    threading.Thread(target=load, name="loader", daemon=True).start()
    inside.wait()
""")


def test_a_load_that_outlasts_the_exit_door_parks():
    # The runs wait out the door side by side.
    failed = unclean(run_many(SCRIPT, RUNS, workers=RUNS))
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: {failed[0]}"
