"""Interpreter exit while host threads are inside native code, loading a
module a second time or in a sub-interpreter, and a native getter that asks
itself again."""

import errno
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
    # Many threads start children at once; now and then the start itself
    # fails (EFAULT from the child before it runs anything), which says
    # nothing about the script: that start is tried again.
    for attempt in range(3):
        try:
            return subprocess.run(
                [sys.executable, *args, "-c", script], capture_output=True, text=True,
                timeout=timeout,
            )
        except OSError as e:
            if e.errno != errno.EFAULT or attempt == 2:
                raise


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

# The sanitizer job runs fewer, as each run is slower there; the hooks run
# their full count under CI and a few times each otherwise.
SANITIZED = "ASAN_OPTIONS" in os.environ
RUNS = 5 if SANITIZED else 20
HOOK_RUNS = RUNS if os.environ.get("CI") else (2 if SANITIZED else 3)

OUTLAST = """
import sys, threading, time
started = threading.Event()
def slow(seconds=2.0):
    # Host code that waits in pieces, as a step waits on I/O: each piece
    # gives the interpreter lock back and takes it again.
    started.set()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.02)
{prelude}
{setup}
def worker():
    {call}
threading.Thread(target=worker, daemon=True).start()
if not started.wait(20):
    sys.exit("the call never reached the host's code")
sys.exit(0)
"""

CASES = {f"{h.hook}: {h.where}": h for h in HOOKS}


def run_many(script, runs, *args):
    # The runs mostly wait, so many go at once.
    with ThreadPoolExecutor(max_workers=16) as pool:
        return list(pool.map(lambda _: run(script, *args), range(runs)))


def unclean(results):
    return [(r.returncode, r.stderr[-600:]) for r in results if r.returncode or r.stderr]


def outlast_script(case):
    hook = CASES[case]
    return OUTLAST.format(prelude=PRELUDE, setup=hook.setup, call=hook.call)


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
# is stood in for by a write() that waits before it writes.
SLOW_WRITE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>
ssize_t write(int fd, const void *buf, size_t n) {
    static ssize_t (*real)(int, const void *, size_t);
    if (!real)
        real = (ssize_t (*)(int, const void *, size_t)) dlsym(RTLD_NEXT, "write");
    if (n >= 100000)
        usleep(2500000);
    return real(fd, buf, n);
}
"""

SAVE = """
import sys, threading, time
import numpy as np
from halvorn.vantry.data.skelby import Skelby
picture = np.random.default_rng(0).integers(0, 256, (200, 200, 3), dtype=np.uint8)
images = Skelby.from_numpy_arrays(sys.argv[1], [("a.png", picture)])
class Connection:
    # The host's own clean-up at exit keeps finalization going while the
    # save is still writing.
    def __del__(self):
        end = time.monotonic() + 2.5
        while time.monotonic() < end:
            time.sleep(0.02)
connection = Connection()
saving = threading.Thread(target=images.save_to_hdd, daemon=True)
saving.start()
time.sleep(0.3)
sys.exit(0)
"""


@pytest.fixture(scope="module")
def slow_write(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the slow write()")
    folder = tmp_path_factory.mktemp("slow_write")
    (folder / "slow_write.c").write_text(SLOW_WRITE)
    library = folder / "slow_write.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(folder / "slow_write.c"), "-ldl"],
        check=True,
    )
    return library


def test_work_without_the_interpreter_lock_that_outlasts_the_exit_door_parks_its_thread(
    slow_write, tmp_path
):
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(slow_write)]))
    env = dict(os.environ, LD_PRELOAD=preload)

    def one(i):
        return subprocess.run(
            [sys.executable, "-c", SAVE, str(tmp_path / str(i))],
            capture_output=True, text=True, timeout=60, env=env,
        )

    with ThreadPoolExecutor(max_workers=RUNS) as pool:
        results = list(pool.map(one, range(RUNS)))
    assert not unclean(results)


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


SUB_INTERPRETER = """
import _testcapi
from halvorn.vantry.typing.trumble import Trumble
from halvorn.vantry.utils.tillery import workflow
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.fact import FactKey
code = '''
try:
    import {name}
except ImportError as e:
    print("refused:", e.__cause__ or e)
'''
for name in ("halvorn.vantry.typing.trumble", "halvorn.vantry.utils.tillery",
             "halvorn.vantry.workflow.brannock", "halvorn.vantry.workflow.fact"):
    _testcapi.run_in_subinterp(code.format(name=name))
class X(Trumble): pass
assert X[int].__type_args__ == (int,)
@workflow(name="w")
def start(self): pass
assert start.workflow(object()).workflow_name == "w"
engine = Brannock()
assert engine.is_workflow_registered("w") is False
assert FactKey("a", int) == FactKey("a", int)
"""


def test_a_sub_interpreter_load_is_refused_and_leaves_the_main_load_alone():
    pytest.importorskip("_testcapi")
    results = run_many(SUB_INTERPRETER, RUNS, "-X", "dev")
    assert not unclean(results)
    assert results[0].stdout.count("loads only in the main interpreter") == 4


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
