"""Running scripts in fresh interpreters, for the tests of what happens at
interpreter exit, at fork and at load.

Every such test starts its scripts here, so that they agree on how the suite
runs: whether under the sanitizers (`scripts/dev sanitize` preloads their
runtime), how long a script may take before it counts as hung, and what a
clean end is.
"""

import errno
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

# The sanitizer job preloads the sanitizers' runtime into every interpreter.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# How many times a case repeats: each run is slower under the sanitizers.
RUNS = 5 if SANITIZED else 20

# A script that has not ended by then is hung. Only a hang guard: on a busy
# machine a healthy script may take many times longer than on a quiet one.
HANG_GUARD = 120


def wait_for(condition, timeout=60.0):
    """Waits until `condition()` holds, for an event of another thread;
    False if it never did. The timeout is only a hang guard."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def run(script, *args, timeout=HANG_GUARD, env=None, argv=()):
    """Runs `script` with this interpreter: `args` go before `-c`, `argv`
    after the script."""
    # Many threads start children at once; now and then the start itself
    # fails (EFAULT from the child before it runs anything), which says
    # nothing about the script: that start is tried again.
    for attempt in range(3):
        try:
            return subprocess.run(
                [sys.executable, *args, "-c", script, *argv], capture_output=True, text=True,
                timeout=timeout, env=env,
            )
        except OSError as e:
            if e.errno != errno.EFAULT or attempt == 2:
                raise


def run_many(script, runs, *args, workers=16):
    """`runs` runs of `script` side by side: they mostly wait."""
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(lambda _: run(script, *args), range(runs)))


def unclean(results):
    """The runs that did not exit 0 with nothing on stderr."""
    return [(r.returncode, r.stderr[-600:]) for r in results if r.returncode or r.stderr]


# greenlet switches stacks without telling the address sanitizer: its memcpy
# check takes greenlet's stack copies for overflows, and its shadow of the
# stack still marks the frames that ran there before a switch. Under the
# sanitizers a greenlet script therefore runs with that check off and clears
# the shadow of the stack's top 16 MiB at each switch, before anything
# instrumented runs.
_GREENLET_PRELUDE = """
import os as _os
if "libasan" in _os.environ.get("LD_PRELOAD", ""):
    import ctypes as _ctypes, greenlet as _greenlet

    _unpoison = _ctypes.CDLL(None).__asan_unpoison_memory_region
    _unpoison.argtypes = [_ctypes.c_void_p, _ctypes.c_size_t]
    (_top,) = [int(line.split()[0].split("-")[1], 16) for line in open("/proc/self/maps")
               if line.rstrip().endswith("[stack]")]
    _greenlet.settrace(lambda *_: _unpoison(_top - (16 << 20), 16 << 20))
"""


def run_greenlets(script, *argv, env=None):
    """Runs `script`, which switches greenlets, with `argv` after it, in
    `env` (this process's environment by default)."""
    env = dict(os.environ if env is None else env)
    options = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "replace_intrin=0"]))
    return run(_GREENLET_PRELUDE + script, env=dict(env, ASAN_OPTIONS=options), argv=argv)
