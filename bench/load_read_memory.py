"""Peak memory and CPU time of reading a deep stored form, against the same
bytes read at one level.

A record class that nests itself through a list, and reads its older form
(its nodes named "title") by upgrading the whole tree at the root, reads in
a child process a JSON form nested many levels deep and the same bytes as
one level: as a file its root upgrades, and refused (its leaf's version a
text). The forms are decoded as a host's decoder may decode them: plain,
with `OrderedDict` or a mapping class of the host's for every object, with
`Decimal` for every number, or holding one long list of samples under the
deepest level. The child prints its peak resident memory and CPU time over
each read; `main()` fails when the deep read's memory exceeds twice the
shallow read's plus 16 MB. At 250 levels the upgraded file too is refused,
by the interpreter's depth limit for native calls, after each level has
been read.

Run: `scripts/dev bench read_memory` (or this file on its own).
"""

from __future__ import annotations

import json
import subprocess
import sys

CHILD = r"""
import gc, json, resource, sys, time
from collections import OrderedDict
from decimal import Decimal
from dataclasses import dataclass, field
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.pellam import Pellam

@dataclass
class Node(Pellam):
    name: str = ""
    extras: dict = field(default_factory=dict)
    kids: "Haskett[Node]" = field(default_factory=lambda: Haskett[Node]())
    version: int = 2

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and data.get("version") == 1:
            data = upgraded(data)
        return super().from_defaults(data, alias)

def upgraded(node):
    node = {("name" if k == "title" else k): v for k, v in node.items()}
    node["kids"] = [{"content": upgraded(row["content"])} for row in node.get("kids", [])]
    return {**node, "version": 2}

class Loaded(dict):
    pass

shape, mode, depth, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
decoder = {"plain": {}, "OrderedDict": {"object_pairs_hook": OrderedDict}, "Decimal": {"parse_float": Decimal},
           "host mapping": {"object_pairs_hook": Loaded}, "long list": {}}[shape]
key, last = ("title", {}) if mode == "upgraded" else ("name", {"version": "one"})

def stored_form(levels):
    if shape == "long list":
        node = {key: "leaf", "extras": {"samples": [i + 0.5 for i in range(size // 10)]}, **last}
        for i in range(levels - 1):
            node = {key: f"n{i}", "kids": [{"content": node}]}
    else:
        share = lambda: {f"k{i}": i + 0.5 for i in range(size // levels // 12)}
        node = {key: "leaf", "extras": share(), **last}
        for i in range(levels - 1):
            node = {key: f"n{i}", "extras": share(), "kids": [{"content": node}]}
    if mode == "upgraded":
        node["version"] = 1
    text = json.dumps(node)
    return len(text), json.loads(text, **decoder)

def measure(stored):
    gc.collect()  # the form as a host holds a file it read a while ago
    with open("/proc/self/clear_refs", "w") as peak:
        peak.write("5")
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.process_time()
    try:
        Node.parse_from_disk_representation(stored)
        outcome = "read"
    except Exception:
        outcome = "refused"
    cpu = time.process_time() - start
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    return {"grown": grown * 1024, "cpu": cpu, "outcome": outcome}

try:
    Node.parse_from_disk_representation({"title": "w", "version": 1, "kids": [{"content": {"title": "x"}}]})
except Exception:
    pass
size_flat, flat = stored_form(1)
size_deep, deep = stored_form(depth)
print(json.dumps({"bytes": size_deep, "flat": measure(flat), "deep": measure(deep)}))
"""

SHAPES = ["plain", "OrderedDict", "Decimal", "host mapping", "long list"]
CASES = [(100, 2_000_000), (250, 4_000_000)]
MODES = ["upgraded", "refused"]
CONSTANT = 16 * 2**20


def main() -> int:
    missed = 0
    print(f"{'deep read':34} {'levels':>6} {'JSON MB':>8} {'flat MB':>8} {'deep MB':>8} {'flat s':>7} "
          f"{'deep s':>7} {'limit MB':>9}")
    for shape in SHAPES:
        for depth, size in CASES:
            for mode in MODES:
                what = f"{shape}, {mode}"
                proc = subprocess.run([sys.executable, "-c", CHILD, shape, mode, str(depth), str(size)],
                                      capture_output=True, text=True, timeout=900)
                if proc.returncode:
                    print(f"{what:34} {depth:6} failed: {proc.stderr[-300:]}")
                    missed += 1
                    continue
                got = json.loads(proc.stdout)
                flat, deep = got["flat"], got["deep"]
                limit = 2 * flat["grown"] + CONSTANT
                ok = deep["grown"] <= limit
                missed += not ok
                print(f"{what + ' (' + deep['outcome'] + ')':34} {depth:6} {got['bytes'] / 2**20:8.2f} "
                      f"{flat['grown'] / 2**20:8.2f} {deep['grown'] / 2**20:8.2f} {flat['cpu']:7.3f} "
                      f"{deep['cpu']:7.3f} {limit / 2**20:9.2f}{'' if ok else '   <-- above limit'}")
    return missed


if __name__ == "__main__":
    sys.exit(main())
