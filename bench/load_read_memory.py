"""Peak memory of reading a deep stored form, against the form's size.

A record class that nests itself through a list, and reads its older form
(its nodes named "title") by upgrading the whole tree at the root, reads in
a child process a JSON form nested 100 and 250 levels deep, each level
holding an equal share of small entries: once as a file its root upgrades,
once refused (no version at its root). The child prints its peak resident
memory over the read; `main()` fails when it exceeds three times the JSON's
size plus 16 MB. At 250 levels the upgraded file too is refused, by the
interpreter's depth limit for native calls, after each level has been read.

Run: `scripts/dev bench read_memory` (or this file on its own).
"""

from __future__ import annotations

import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys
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

depth, size, root = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
share = lambda: {f"k{i}": i for i in range(size // depth // 12)}
node = {"title": "leaf", "extras": share()}
for i in range(depth - 1):
    node = {"title": f"n{i}", "extras": share(), "kids": [{"content": node}]}
text = json.dumps({**node, **root})
stored = json.loads(text)
try:
    Node.parse_from_disk_representation({"title": "w", "version": 1, "kids": [{"content": {"title": "x"}}]})
except Exception:
    pass
with open("/proc/self/clear_refs", "w") as peak:
    peak.write("5")
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    Node.parse_from_disk_representation(stored)
    outcome = "read"
except Exception:
    outcome = "refused"
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
print(json.dumps({"bytes": len(text), "grown": grown * 1024, "outcome": outcome}))
"""

CASES = [(100, 2_000_000), (250, 4_000_000)]
ROOTS = {"upgraded at its root": {"version": 1}, "refused": {}}
CONSTANT = 16 * 2**20


def main() -> int:
    missed = 0
    print(f"{'deep read':44} {'levels':>7} {'JSON MB':>8} {'peak MB':>8} {'limit MB':>9}")
    for depth, size in CASES:
        for what, root in ROOTS.items():
            proc = subprocess.run([sys.executable, "-c", CHILD, str(depth), str(size), json.dumps(root)],
                                  capture_output=True, text=True, timeout=600)
            if proc.returncode:
                print(f"{what:44} {depth:7} failed: {proc.stderr[-300:]}")
                missed += 1
                continue
            got = json.loads(proc.stdout)
            limit = 3 * got["bytes"] + CONSTANT
            ok = got["grown"] <= limit
            missed += not ok
            print(f"{what + ' (' + got['outcome'] + ')':44} {depth:7} {got['bytes'] / 2**20:8.2f} "
                  f"{got['grown'] / 2**20:8.2f} {limit / 2**20:9.2f}{'' if ok else '   <-- above limit'}")
    return missed


if __name__ == "__main__":
    sys.exit(main())
