"""Interpreter exit while host threads are inside native code, and loading a
module a second time."""

import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

# Daemon threads keep calling into native code, each through a Python
# callback that the native code runs, while the main thread exits.
HAMMER = """
import sys, threading, time
class Arg:
    def __init__(self, i): self.i = i
    def __hash__(self):
        for _ in range(200): pass
        return hash(self.i)
    def __eq__(self, other):
        return isinstance(other, Arg) and other.i == self.i
{setup}
def hammer():
    i = 0
    while True:
        try:
            {call}
        except Exception:
            pass
        i += 1
for _ in range(4):
    threading.Thread(target=hammer, daemon=True).start()
time.sleep(0.05)
sys.exit(0)
"""

VARIANTS = {
    "key hash": (
        "from halvorn.vantry.workflow.fact import FactKey",
        'hash(FactKey("a", Arg(i)))',
    ),
    "subscription": (
        "from halvorn.vantry.typing.trumble import Trumble\nclass X(Trumble): pass",
        "X[Arg(i % 50)]",
    ),
    "type arguments": (
        textwrap.dedent(
            """
            from halvorn.vantry.typing.lorvane import type_args_of
            class Obj:
                def __getattr__(self, name):
                    for _ in range(200): pass
                    raise AttributeError(name)
            obj = Obj()
            """
        ),
        "type_args_of(obj)",
    ),
    "key check": (
        textwrap.dedent(
            """
            from halvorn.vantry.workflow.fact import FactKey
            class Meta(type):
                def __instancecheck__(cls, value):
                    for _ in range(200): pass
                    return True
            class Checked(metaclass=Meta): pass
            key = FactKey("a", Checked)
            """
        ),
        "key.check(i)",
    ),
    "store": (
        textwrap.dedent(
            """
            from halvorn.vantry.workflow.fact import FactKey
            from halvorn.vantry.workflow.quisten import Quisten
            store = Quisten()
            """
        ),
        'k = FactKey("a", Arg(i % 7)); store.push(k, i); store.require_typed(k)',
    ),
}


def run(script, *args, timeout=60):
    return subprocess.run(
        [sys.executable, *args, "-c", script], capture_output=True, text=True, timeout=timeout
    )


@pytest.mark.parametrize("variant", VARIANTS)
def test_exit_with_daemon_threads_in_native_code_is_clean(variant):
    setup, call = VARIANTS[variant]
    script = HAMMER.format(setup=setup, call=call)
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: run(script), range(20)))
    failures = [(r.returncode, r.stderr[-300:]) for r in results if r.returncode or r.stderr]
    assert not failures


def test_native_calls_from_other_threads_are_refused_once_exit_begins():
    script = textwrap.dedent(
        """
        import atexit, threading
        go, out = threading.Event(), []
        def worker():
            go.wait()
            try:
                hash(FactKey("a", int))
                out.append("ran")
            except RuntimeError as e:
                out.append(str(e))
        t = threading.Thread(target=worker, daemon=True)
        def late_call():
            go.set(); t.join()
            # The exiting thread itself keeps working.
            hash(FactKey("a", int))
            print(out[0])
        # Registered before the library loads, so it runs after the
        # library's own exit handlers.
        atexit.register(late_call)
        from halvorn.vantry.workflow.fact import FactKey
        t.start()
        """
    )
    proc = run(script)
    assert proc.returncode == 0, proc.stderr
    assert "the interpreter is exiting" in proc.stdout


MODULES = [
    "halvorn.vantry.typing.trumble",
    "halvorn.vantry.typing.lorvane",
    "halvorn.vantry.workflow.fact",
    "halvorn.vantry.workflow.quisten",
]


@pytest.mark.parametrize("name", MODULES)
def test_a_second_load_is_refused_and_the_first_keeps_working(name):
    script = textwrap.dedent(
        f"""
        import importlib, sys
        first = importlib.import_module({name!r})
        del sys.modules[{name!r}]
        try:
            importlib.import_module({name!r})
        except ImportError as e:
            print("refused:", e.__cause__)
        sys.modules[{name!r}] = first  # the first load stays in service
        from halvorn.vantry.typing.trumble import Trumble
        from halvorn.vantry.workflow.fact import FactKey
        class X(Trumble): pass
        assert X[int].__type_args__ == (int,)
        assert hash(FactKey("a", int)) == hash(FactKey("a", int))
        """
    )
    proc = run(script, "-X", "dev")
    assert proc.returncode == 0, proc.stderr
    assert f"refused: {name}: already loaded in this process" in proc.stdout


def test_a_sub_interpreter_load_is_refused():
    script = textwrap.dedent(
        """
        import _testcapi
        import halvorn.vantry.workflow.fact
        code = '''
        try:
            import halvorn.vantry.workflow.fact
        except ImportError as e:
            print("refused:", e.__cause__ or e)
        '''
        _testcapi.run_in_subinterp(code.replace("\\n        ", "\\n"))
        from halvorn.vantry.workflow.fact import FactKey
        assert FactKey("a", int) == FactKey("a", int)
        """
    )
    pytest.importorskip("_testcapi")
    proc = run(script, "-X", "dev")
    assert proc.returncode == 0, proc.stderr
    assert "loads only in the main interpreter" in proc.stdout
