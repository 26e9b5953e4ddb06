"""Benchmark runner: times each case against its peer in the same run.

Every `bench/bench_*.py` module offers `CASES`, a list of `Case`. For each
case the runner prints our time, the peer's time, their ratio and the target
ratio. Figures that are no ratio against a peer (throughput under threads,
memory per pixel) come from `bench/load_*.py` scripts, whose `main()` prints
them and returns non-zero when a target is missed. Run: `scripts/dev bench [name-substring ...]`.
"""

from __future__ import annotations

import gc
import importlib.util
import sys
import time
import timeit
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Union

HERE = Path(__file__).resolve().parent


Timed = Union[Callable[[], object], str]


@dataclass
class Case:
    """One comparison. `ours` and `peer` are callables, or statements timed
    with `timeit` in `namespace` (no call overhead on either side)."""

    name: str
    ours: Timed
    peer: Timed
    peer_name: str
    target: float  # the ratio ours/peer must not exceed
    number: int = 10_000  # calls per timing
    repeat: int = 15
    namespace: dict = field(default_factory=dict)


def best_times(case: Case) -> tuple[float, float]:
    """The best of `repeat` timings of each side, in seconds per call. The
    two sides take turns, so that a passing slowdown of the machine hits
    both alike."""
    ours = timeit.Timer(case.ours, globals=case.namespace, timer=time.perf_counter)
    peer = timeit.Timer(case.peer, globals=case.namespace, timer=time.perf_counter)
    best_ours = best_peer = float("inf")
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(case.repeat):
            best_ours = min(best_ours, ours.timeit(case.number))
            best_peer = min(best_peer, peer.timeit(case.number))
    finally:
        if gc_was_enabled:
            gc.enable()
    return best_ours / case.number, best_peer / case.number


def _fmt(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def load_cases() -> list[Case]:
    cases: list[Case] = []
    for path in sorted(HERE.glob("bench_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        cases.extend(module.CASES)
    return cases


def main(argv: list[str]) -> int:
    cases = [c for c in load_cases() if not argv or any(a in c.name for a in argv)]
    missed = 0
    print(f"{'case':44} {'ours':>11} {'peer':>11} {'ratio':>7} {'target':>7}  peer")
    for case in cases:
        ours, peer = best_times(case)
        ratio = ours / peer
        ok = ratio <= case.target
        missed += not ok
        print(
            f"{case.name:44} {_fmt(ours)} {_fmt(peer)} {ratio:7.3f} "
            f"{case.target:7.2f}  {case.peer_name}{'' if ok else '   <-- above target'}"
        )
    for path in sorted(HERE.glob("load_*.py")):
        if argv and not any(a in path.stem for a in argv):
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        missed += bool(module.main())
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
