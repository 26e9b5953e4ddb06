"""Interpreter exit while host threads are inside native code, loading a
module a second time or in a sub-interpreter, and a native getter that asks
itself again."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path
from concurrent.futures import ThreadPoolExecutor

import pytest

from exit_hooks import HOOKS, NOT_HOOKS, PRELUDE, PROTOCOLS, SAFE_CALLS, UNREACHABLE
from harness import HANG_GUARD, RUNS, SANITIZED, run, run_many, unclean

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


# ---------------------------------------------------------------------------
# A native call that outlasts the exit door
#
# A daemon thread is inside a native call whose host code (or whose work
# without the interpreter lock) lasts longer than the door waits at exit; the
# main thread exits meanwhile. When the call comes back, finalization has
# begun: the thread must be parked where it is, and the process exit cleanly.
# Each hook of the inventory (exit_hooks.py) runs many times, at once.

# The hooks run their full count under CI and a few times each otherwise.
HOOK_RUNS = RUNS if os.environ.get("CI") else (2 if SANITIZED else 3)

# The slow hook lasts until the finalizing interpreter ends its thread, however
# long the main thread takes to get there on a busy machine; the cap is only
# a hang guard.
OUTLAST = """
import sys, threading, time
started = threading.Event()
def slow():
    # Host code that waits in pieces, as a step waits on I/O: each piece
    # gives the interpreter lock back and takes it again, and taking it
    # back once the interpreter is finalizing ends the thread.
    started.set()
    end = time.monotonic() + {cap}
    while not sys.is_finalizing() and time.monotonic() < end:
        time.sleep(0.02)
{prelude}
{setup}
def worker():
    {call}
threading.Thread(target=worker, daemon=True).start()
if not started.wait({cap}):
    sys.exit("the call never reached the host's code")
sys.exit(0)
"""

CASES = {f"{h.hook}: {h.where}": h for h in HOOKS}


def outlast_script(case):
    hook = CASES[case]
    return OUTLAST.format(prelude=PRELUDE, setup=hook.setup, call=hook.call, cap=HANG_GUARD // 2)


@pytest.fixture(scope="module")
def outlast_runs(request):
    """Starts every run of every selected hook at once: each run mostly
    waits, so the whole table takes little longer than its slowest case."""
    test = test_a_hook_that_outlasts_the_exit_door_parks_its_thread.__name__
    cases = [
        item.callspec.params["case"]
        for item in request.session.items
        if getattr(item, "originalname", None) == test
    ]
    pool = ThreadPoolExecutor(max_workers=48)
    runs = {
        case: [pool.submit(run, outlast_script(case)) for _ in range(HOOK_RUNS)] for case in cases
    }
    yield runs
    pool.shutdown(cancel_futures=True)


@pytest.mark.parametrize("case", CASES)
def test_a_hook_that_outlasts_the_exit_door_parks_its_thread(case, outlast_runs):
    # A daemon thread is inside a hook the library called on a host object
    # when the main thread exits, and the hook outlasts the exit door.
    assert not unclean([f.result() for f in outlast_runs[case]])


NATIVE_SOURCES = sorted((Path(__file__).parents[1] / "native").rglob("*.[ch]*"))

# The interpreter's calls whose family may run a protocol of their argument.
PROTOCOL_CALL = re.compile(
    r"\b(Py(?:Object|Number|Sequence|Mapping|Iter)_\w+|PyOS_FSPath|PyList_Sort|PyUnicode_Join"
    r"|PyFloat_AsDouble|PyLong_AsLongLong)\b"
)


def native_hook_names():
    """Every name the native sources look up or call on an object (the
    interned names and the dunders they spell), and the hook of every
    protocol call."""
    names, calls = set(), set()
    for path in NATIVE_SOURCES:
        text = path.read_text()
        names |= set(re.findall(r'intern\("([^"]*)"\)', text))
        names |= set(re.findall(r'"(__\w+__)"', text))
        calls |= set(PROTOCOL_CALL.findall(text))
    unknown = calls - PROTOCOLS.keys() - SAFE_CALLS.keys()
    return names | {PROTOCOLS[c] for c in calls & PROTOCOLS.keys()}, unknown


def test_the_hook_inventory_names_every_hook_the_native_sources_reach():
    names, unknown_calls = native_hook_names()
    covered = {h.hook for h in HOOKS}
    known = covered | UNREACHABLE.keys() | NOT_HOOKS.keys()
    assert not unknown_calls, "protocol calls to sort into PROTOCOLS or SAFE_CALLS"
    # Every name is a hook with a workload, a hook the public API cannot
    # reach, or no hook; a name in none of them fails here.
    assert not sorted(names - known), "hooks missing from the inventory (exit_hooks.py)"
    # Each name stands in one list only.
    assert not covered & (UNREACHABLE.keys() | NOT_HOOKS.keys())
    assert not UNREACHABLE.keys() & NOT_HOOKS.keys()


# Saving images writes the files without the interpreter lock. A slow disk
# is stood in for by a write() that waits until the interpreter is
# finalizing (with a cap, as a hang guard), and the parking of the thread
# is seen by standing in for pause(), where a parked thread waits for good.
SLOW_WRITE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>
volatile int vantry_test_parked = 0;
ssize_t write(int fd, const void *buf, size_t n) {
    static ssize_t (*real)(int, const void *, size_t);
    if (!real)
        real = (ssize_t (*)(int, const void *, size_t)) dlsym(RTLD_NEXT, "write");
    if (n >= 100000) {
        int (*finalizing)(void) = (int (*)(void)) dlsym(RTLD_DEFAULT, "_Py_IsFinalizing");
        for (int i = 0; i < CAP * 50 && !(finalizing && finalizing()); ++i)
            usleep(20000);
    }
    return real(fd, buf, n);
}
int pause(void) {
    static int (*real)(void);
    if (!real)
        real = (int (*)(void)) dlsym(RTLD_NEXT, "pause");
    vantry_test_parked = 1;
    return real();
}
"""

SAVE = """
import ctypes, sys, threading, time
import numpy as np
from halvorn.vantry.data.skelby import Skelby
parked = ctypes.c_int.in_dll(ctypes.CDLL(None), "vantry_test_parked")
picture = np.random.default_rng(0).integers(0, 256, (200, 200, 3), dtype=np.uint8)
images = Skelby.from_numpy_arrays(sys.argv[1], [("a.png", picture)])
class Connection:
    # The host's own clean-up at exit keeps finalization going until the
    # save, which went on writing, has met the closed door and parked.
    def __del__(self, parked=parked, sys=sys, time=time):
        end = time.monotonic() + CAP
        while not parked.value and time.monotonic() < end:
            time.sleep(0.02)
        if not parked.value:
            print("the saving thread was never parked", file=sys.stderr)
connection = Connection()
saving = threading.Thread(target=images.save_to_hdd, daemon=True)
saving.start()
time.sleep(0.3)
sys.exit(0)
""".replace("CAP", str(HANG_GUARD // 2))


@pytest.fixture(scope="module")
def slow_write(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the slow write()")
    folder = tmp_path_factory.mktemp("slow_write")
    (folder / "slow_write.c").write_text(SLOW_WRITE)
    library = folder / "slow_write.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", f"-DCAP={HANG_GUARD // 2}", "-o", str(library),
         str(folder / "slow_write.c"), "-ldl"],
        check=True,
    )
    return library


def test_work_without_the_interpreter_lock_that_outlasts_the_exit_door_parks_its_thread(
    slow_write, tmp_path
):
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(slow_write)]))
    env = dict(os.environ, LD_PRELOAD=preload)
    with ThreadPoolExecutor(max_workers=RUNS) as pool:
        results = list(pool.map(
            lambda i: run(SAVE, env=env, argv=[str(tmp_path / str(i))]), range(RUNS)))
    assert not unclean(results)


# ---------------------------------------------------------------------------
# A lock that a parked thread holds
#
# A daemon thread outlasts the exit door inside a class creation hook or a
# step, holding the subscription lock or its session's lock, and is parked
# with the lock held once the interpreter finalizes. Teardown then runs host
# code on the exiting thread that needs that lock: the call is refused, where
# waiting would never end.

PARKED_HOLDER = """
import os, sys, threading, time, types, weakref
inside = threading.Event()
def forever():
    inside.set()
    while True:
        time.sleep(0.02)
{setup}
def late(os=os, needs_lock=needs_lock):
    try:
        os.write(1, repr(needs_lock()).encode())
    except RuntimeError as e:
        os.write(1, str(e).encode())
class Finalized:
    def __del__(self, late=late):
        late()
class Target:
    pass
# A module torn down at exit (the parked thread's frames keep __main__'s
# namespace alive).
holder = types.ModuleType("holder")
sys.modules["holder"] = holder
{road}
del holder
threading.Thread(target=hold, daemon=True).start()
inside.wait()
sys.exit(0)
"""

HELD_LOCKS = {
    "subscription lock": """
from typing import Generic, TypeVar
from halvorn.vantry.typing.trumble import Trumble
T = TypeVar("T")
class Slow(Trumble, Generic[T]):
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.__type_args__ is not None:  # a generated subscription
            forever()
class Other(Trumble, Generic[T]):
    pass
def hold():
    Slow[int]
def needs_lock(Other=Other):
    return Other[int]  # not cached yet
""",
    "session lock": """
from halvorn.vantry.io.interface import SessionAbort, SessionStart
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, Workflow
class Waits(FormStep):
    def initial_value(self):
        forever()
    def to_ui(self, value):
        return {}
    def finalize_value(self, parameters):
        return None, None
engine = Brannock()
engine.register_workflow(Workflow("w", Waits))
def hold():
    engine.workflow_session_start(SessionStart("w"))
def needs_lock(engine=engine, SessionAbort=SessionAbort):
    sid, = engine._sessions
    return engine.session_abort(SessionAbort(sid))  # answers failures with a record
""",
}

TEARDOWN_ROADS = {
    "finalizer": "holder.keep = Finalized()",
    "weak-reference callback": "holder.target = Target()\n"
                               "holder.ref = weakref.ref(holder.target, lambda _, late=late: late())",
}


@pytest.mark.parametrize("road", TEARDOWN_ROADS)
@pytest.mark.parametrize("lock", HELD_LOCKS)
def test_teardown_is_refused_a_lock_that_a_parked_thread_holds(lock, road):
    script = PARKED_HOLDER.format(setup=HELD_LOCKS[lock], road=TEARDOWN_ROADS[road])
    proc = run(script)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert ("halvorn.vantry: the interpreter is exiting; a lock that this call needs is held by "
            "a thread that exit has stopped") in proc.stdout


# ---------------------------------------------------------------------------
# Loading again

NATIVE = [
    "halvorn.vantry.typing.trumble",
    "halvorn.vantry.typing.lorvane",
    "halvorn.vantry.data.ostrel",
    "halvorn.vantry.data.serialize",
    "halvorn.vantry.data.pellam",
    "halvorn.vantry.data.wendrel",
    "halvorn.vantry.data.haskett",
    "halvorn.vantry.data.morvell",
    "halvorn.vantry.data.norrish",
    "halvorn.vantry.data.carvell",
    "halvorn.vantry.data._ferrick",
    "halvorn.vantry.data.zarnow",
    "halvorn.vantry.data.drevant",
    "halvorn.vantry.data.skelby",
    "halvorn.vantry.workflow.fact",
    "halvorn.vantry.workflow.quisten",
    "halvorn.vantry.workflow.brannock",
    "halvorn.vantry.utils.tillery",
]

# What the first load made keeps working, whatever happened to its modules.
STILL_WORKS = """
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import Quisten
class X(Mine): pass
assert X[int].__type_args__ == (int,) and X[int] is X[int]
store = Quisten()
store.push(FactKey("a", int), 1)
assert store.require_typed(FactKey("a", int)) == 1
"""

PURGE = """
import gc, importlib, sys
def purge():
    for name in [n for n in sys.modules if n.startswith("halvorn")]:
        del sys.modules[name]
    gc.collect()
"""


def test_a_load_after_a_purge_hands_back_the_first_load():
    script = PURGE + textwrap.dedent(
        f"""
        NATIVE = {NATIVE!r}
        first = {{name: importlib.import_module(name) for name in NATIVE}}
        made = {{
            name: {{k: v for k, v in vars(m).items() if isinstance(v, type) and v.__module__ == name}}
            for name, m in first.items()
        }}
        from halvorn.vantry.typing.trumble import Trumble
        class Mine(Trumble): pass
        del first
        for _ in range(2):
            purge()
            for name in NATIVE:
                again = importlib.import_module(name)
                assert again.__name__ == name and again.__spec__.name == name
                for key, cls in made[name].items():
                    assert getattr(again, key) is cls, (name, key)
                # A reloader's reload keeps them too.
                assert importlib.reload(again) is again
                for key, cls in made[name].items():
                    assert getattr(again, key) is cls, (name, key)
            del again
        """
    ) + STILL_WORKS
    assert not unclean(run_many(script, RUNS, "-X", "dev"))


def test_a_load_inside_a_class_creation_hook_after_a_purge():
    script = PURGE + textwrap.dedent(
        """
        from halvorn.vantry.typing.trumble import Trumble
        class Mine(Trumble):
            def __init_subclass__(cls, **kw):
                super().__init_subclass__(**kw)
                purge()
                again = importlib.import_module("halvorn.vantry.typing.trumble")
                assert again.Trumble is Trumble
        Mine[int]
        """
    ) + STILL_WORKS
    assert not unclean(run_many(script, RUNS, "-X", "dev"))


# Each native module's file is loaded by path in sub-interpreters under
# each name the file could answer to: the module's own, and that of the
# nanobind module inside it. The sub-interpreters load before the main
# interpreter has loaded any of the modules, or after it loaded them all:
# every such load is refused, and the main interpreter's modules work.
SUB_INTERPRETER = """
import importlib, _testcapi
FILES = {files!r}
code = '''
import importlib.util
spec = importlib.util.spec_from_file_location({{name!r}}, {{path!r}})
try:
    spec.loader.exec_module(importlib.util.module_from_spec(spec))
    print("loaded:", {{name!r}})
except ImportError as e:
    print("refused:", e)
'''
def load_in_sub_interpreters():
    for name, path in FILES.items():
        assert _testcapi.run_in_subinterp(code.format(name=name, path=path)) == 0
def load_in_main():
    for name in {native!r}:
        importlib.import_module(name)
{steps}
from halvorn.vantry.typing.trumble import Trumble
from halvorn.vantry.utils.tillery import workflow
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.fact import FactKey
class X(Trumble): pass
assert X[int].__type_args__ == (int,)
@workflow(name="w")
def start(self): pass
assert start.workflow(object()).workflow_name == "w"
engine = Brannock()
assert engine.is_workflow_registered("w") is False
assert FactKey("a", int) == FactKey("a", int)
import gc; gc.collect()
"""

ORDERS = {
    "sub-interpreters first": "load_in_sub_interpreters()\nload_in_main()\nload_in_sub_interpreters()",
    "main interpreter first": "load_in_main()\nload_in_sub_interpreters()",
}


def _file_names(kind):
    """The module name that each native file is loaded under: its own, or
    that of the nanobind module it holds (same package, leaf prefixed)."""
    names = {}
    for name in NATIVE:
        package, _, leaf = name.rpartition(".")
        names[name if kind == "own name" else f"{package}.vantry_main_{leaf}"] = (
            importlib.util.find_spec(name).origin
        )
    return names


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("kind", ["own name", "nanobind's name"])
def test_a_sub_interpreter_load_of_a_module_file_is_refused(kind, order):
    pytest.importorskip("_testcapi")
    files = _file_names(kind)
    script = SUB_INTERPRETER.format(files=files, native=NATIVE, steps=ORDERS[order])
    results = run_many(script, RUNS, "-X", "dev")
    assert not unclean(results)
    lines = results[0].stdout.splitlines()
    assert len(lines) == len(files) * ORDERS[order].count("load_in_sub")
    assert all(line.startswith("refused:") for line in lines), lines
    if kind == "own name":
        refusals = [f"refused: {name}: loads only in the main interpreter" for name in NATIVE]
        assert lines == refusals * ORDERS[order].count("load_in_sub")


# ---------------------------------------------------------------------------
# A native getter that asks itself again


def test_a_builder_bound_to_itself_raises_recursion_error():
    script = textwrap.dedent(
        """
        from halvorn.vantry.utils.tillery import ActionWorkflowBuilder
        class Owner: pass
        def entry(self): pass
        builder = ActionWorkflowBuilder("w", entry)
        bound = builder.__get__(Owner(), Owner)
        builder.__init__("w", bound)
        try:
            bound.__name__
        except RecursionError as e:
            print(e)
        """
    )
    results = run_many(script, RUNS)
    assert not unclean(results)
    assert {r.stdout for r in results} == {"maximum recursion depth exceeded\n"}
