"""Every native module loads from several threads at once and leaves the
interpreter cleanly: no crash, no leak report, nothing on stderr."""

import subprocess
import sys
from pathlib import Path

import halvorn.vantry

PACKAGE = Path(halvorn.vantry.__file__).parent


def native_modules() -> list[str]:
    names = []
    for path in PACKAGE.rglob("*.so"):
        rel = path.relative_to(PACKAGE.parent.parent).with_suffix("")
        names.append(".".join(rel.parts).split(".cpython")[0])
    return sorted(names)


SCRIPT = """
import importlib, sys, threading
names = sys.argv[1:]
barrier = threading.Barrier(8)
errors = []
def load():
    barrier.wait()
    try:
        for name in names:
            importlib.import_module(name)
    except BaseException as e:
        errors.append(e)
threads = [threading.Thread(target=load) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert not errors, errors
from halvorn.vantry.typing.trumble import Trumble
class X(Trumble): pass
kept = X[int]  # still referenced at exit
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import CheckpointMeta, LimitedFacts, Quisten
store = Quisten()
view = LimitedFacts(store, ())
view.push(FactKey("a", int), 1)
# a cycle through the store, as a live session holds one
store.push_checkpoint(checkpoint_meta=CheckpointMeta(step=view, touched_keys=view.produced_keys, timestamp=None))
"""


def test_native_modules_are_built():
    assert {
        "halvorn.vantry.typing.trumble",
        "halvorn.vantry.typing.lorvane",
        "halvorn.vantry.workflow.fact",
        "halvorn.vantry.workflow.quisten",
        "halvorn.vantry.data.ostrel",
        "halvorn.vantry.data.serialize",
        "halvorn.vantry.data.pellam",
        "halvorn.vantry.data._ferrick",
        "halvorn.vantry.data.zarnow",
        "halvorn.vantry.data.drevant",
        "halvorn.vantry.data.skelby",
        "halvorn.vantry.data.wendrel",
        "halvorn.vantry.data.haskett",
        "halvorn.vantry.data.morvell",
        "halvorn.vantry.data.norrish",
        "halvorn.vantry.data.carvell",
        "halvorn.vantry.workflow.brannock",
        "halvorn.vantry.utils.tillery",
    } <= set(native_modules())


def test_concurrent_import_and_clean_exit():
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", SCRIPT, *native_modules()],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
