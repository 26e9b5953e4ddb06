"""A session's facts: steps that write facts and close checkpoints, then are
all undone.

Each run is one session-like loop: 1,000 steps, each writing 5 facts and
closing a checkpoint, followed by the rollback of every one of those
checkpoints. The loop leaves its store exactly as it found it, so every
repeat times the same work.
"""

from __future__ import annotations

import logging
from datetime import datetime

from run import Case

from halvorn.vantry.core.exceptions import (
    FactError,
    FormWorkflowFactAlreadyWritten,
    FormWorkflowImplementationError,
    NoCheckpointError,
)
from halvorn.vantry.workflow.fact import FactChange, FactKey, ProducedFacts
from halvorn.vantry.workflow.quisten import CheckpointMeta, Quisten

STEPS = 1_000
FACTS_PER_STEP = 5
STAMP = datetime(2024, 1, 1, 12, 0, 0)

# Steps write overlapping facts from a small pool, so keys gain and lose
# versions as well as enter and leave the store.
POOL = [FactKey(f"answer_{i}", int) for i in range(50)]
STEP_KEYS = [
    tuple(POOL[(FACTS_PER_STEP * step + j) % len(POOL)] for j in range(FACTS_PER_STEP))
    for step in range(STEPS)
]
METAS = [
    CheckpointMeta(step=step, touched_keys=keys, timestamp=STAMP)
    for step, keys in enumerate(STEP_KEYS)
]


def session(store) -> None:
    push = store.push
    push_checkpoint = store.push_checkpoint
    for keys, meta in zip(STEP_KEYS, METAS):
        for key in keys:
            push(key, meta.step)
        push_checkpoint(checkpoint_meta=meta)
    rollback_checkpoint = store.rollback_checkpoint
    for _ in range(STEPS):
        rollback_checkpoint()


def holding(store_class, facts: int):
    """A store that already holds `facts` facts, closed by checkpoint 0."""
    store = store_class()
    keys = tuple(FactKey(f"held_{i}", str) for i in range(facts))
    for key in keys:
        store.push(key, key.variable_name)
    store.push_checkpoint(
        checkpoint_meta=CheckpointMeta(step="held", touched_keys=keys, timestamp=STAMP)
    )
    return store


_logger = logging.getLogger("bench.quisten.peer")


class PeerStore:
    """The store written plainly in Python over a dict of version lists,
    with the same semantics as Quisten for every road this loop takes."""

    _RS_CHECKPOINT_META = Quisten._RS_CHECKPOINT_META

    def __init__(self) -> None:
        self._stacks = {self._RS_CHECKPOINT_META: []}

    @property
    def _last_checkpoint(self):
        stack = self._stacks.get(self._RS_CHECKPOINT_META)
        return stack[-1] if stack else (-1, None)

    @property
    def last_checkpoint_index(self) -> int:
        return self._last_checkpoint[0]

    def push(self, key, value):
        next_checkpoint_index = self.last_checkpoint_index + 1
        try:
            stack = self._stacks.setdefault(key, [])
        except TypeError as e:
            raise FactError(f"Fact key invalid: {e}") from None
        old_value = None
        if stack:
            old_index, old_value = stack[-1]
            if old_index >= next_checkpoint_index:
                raise FormWorkflowFactAlreadyWritten
        stack.append((next_checkpoint_index, value))
        return FactChange(old_value=old_value, new_value=value)

    def push_checkpoint(self, *, checkpoint_meta) -> None:
        self.push(self._RS_CHECKPOINT_META, checkpoint_meta)

    def rollback_checkpoint(self):
        idx, meta = self._last_checkpoint
        if meta is None:
            raise NoCheckpointError("No checkpoint to rollback.")
        stacks = self._stacks
        changes = ProducedFacts()
        for key in meta.touched_keys:
            stack = stacks.get(key)
            if not stack or stack[-1][0] != idx:
                _logger.warning(f"{key} marked as written, but not found.")
                continue
            removed_value = stack.pop()[1]
            changes[key] = FactChange(
                old_value=removed_value, new_value=stack[-1][1] if stack else None
            )
            if not stack:
                del stacks[key]
        meta_stack = stacks.get(self._RS_CHECKPOINT_META)
        if not meta_stack:
            raise FormWorkflowImplementationError(
                f"Meta stack is empty although it should contain {idx} entries."
            )
        if meta_stack[-1][0] != idx:
            raise FormWorkflowImplementationError(
                f"Unexpected step index: {meta_stack[-1][0]}. Expected {idx}."
            )
        popped_meta = meta_stack.pop()[1]
        if self.last_checkpoint_index != idx - 1:
            raise FormWorkflowImplementationError(
                "Fatal error: unexpected step index after rollback: "
                f"{self.last_checkpoint_index}. Expected {idx - 1}."
            )
        assert set(popped_meta.touched_keys) == set(changes)
        return changes, popped_meta


def _same_answers() -> None:
    """Both stores answer the loop alike and leave their state as found."""
    ours, peer = holding(Quisten, 10), holding(PeerStore, 10)
    before = dict((k, list(v)) for k, v in ours._stacks.items())
    for store in (ours, peer):
        for keys, meta in zip(STEP_KEYS[:20], METAS[:20]):
            for key in keys:
                store.push(key, meta.step)
            store.push_checkpoint(checkpoint_meta=meta)
    for _ in range(20):
        assert ours.rollback_checkpoint() == peer.rollback_checkpoint()
    assert ours._stacks == peer._stacks == before
    session(ours)
    assert ours._stacks == before


_same_answers()

LARGE = holding(Quisten, 100_000)
SMALL = holding(Quisten, 10)
SMALL_PEER = holding(PeerStore, 10)

CASES = [
    Case(
        name="quisten session loop, 100k facts held",
        ours="session(LARGE)",
        peer="session(SMALL)",
        peer_name="the same loop, 10 facts held",
        target=1.2,
        number=5,
        namespace=globals(),
    ),
    Case(
        name="quisten session loop",
        ours="session(SMALL)",
        peer="session(SMALL_PEER)",
        peer_name="pure-Python store",
        target=0.5,
        number=5,
        namespace=globals(),
    ),
]
