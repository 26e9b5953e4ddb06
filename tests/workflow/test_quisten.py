import logging
import subprocess
import sys
import textwrap
from datetime import datetime

import pytest

from halvorn.vantry.core.exceptions import (
    FactError,
    FormWorkflowFactAlreadyWritten,
    FormWorkflowImplementationError,
    InvalidFactError,
    MissingFactError,
    NoCheckpointError,
    VantryImplementationError,
)
from halvorn.vantry.workflow.exception import WorkflowInvalidRead
from halvorn.vantry.workflow.fact import FactChange, FactKey, ProducedFacts
from halvorn.vantry.workflow.quisten import CheckpointMeta, LimitedFacts, Quisten

A = FactKey("a", int)
B = FactKey("b", int)
C = FactKey("c", int)
RESERVED = Quisten._RS_CHECKPOINT_META
STAMP = datetime(2024, 5, 1, 9, 30)
LOGGER = "halvorn.vantry.workflow.quisten"


def meta(*keys, step="step"):
    return CheckpointMeta(step=step, touched_keys=tuple(keys), timestamp=STAMP)


def snapshot(store):
    """The store's state, deep enough to notice any change, in its order."""
    return [(key, list(stack)) for key, stack in store._stacks.items()]


@pytest.fixture
def store():
    return Quisten()


@pytest.fixture
def two_steps():
    """The store after: a=1; checkpoint m0(a); a=2, b=7; checkpoint m1(a, b)."""
    store = Quisten()
    m0, m1 = meta(A, step="s0"), meta(A, B, step="s1")
    store.push(A, 1)
    store.push_checkpoint(checkpoint_meta=m0)
    store.push(A, 2)
    store.push(B, 7)
    store.push_checkpoint(checkpoint_meta=m1)
    return store, m0, m1


# ---------------------------------------------------------------------------
# The store and its writes


def test_a_new_store_holds_only_the_reserved_key(store):
    assert RESERVED == FactKey(" checkpoint meta", CheckpointMeta)
    assert store._stacks == {RESERVED: []}
    assert store.last_checkpoint_index == -1
    assert store._last_checkpoint == (-1, None)
    assert store._last_checkpoint_meta is None
    assert store.current_step is None


def test_push_versions_once_per_checkpoint(store):
    assert store.push(A, 1) == FactChange(old_value=None, new_value=1)
    with pytest.raises(FormWorkflowFactAlreadyWritten) as info:
        store.push(A, 2)
    assert info.value.args == ()
    assert store._stacks[A] == [(0, 1)]

    store.push_checkpoint(checkpoint_meta=meta(A))
    assert store.push(key=A, value=2) == FactChange(old_value=1, new_value=2)
    assert store._stacks[A] == [(0, 1), (1, 2)]
    assert store.require_typed(A) == 2
    assert list(store._stacks) == [RESERVED, A]


def test_none_is_a_value_like_any_other(store):
    store.push(A, None)
    store.push_checkpoint(checkpoint_meta=meta(A))
    assert store._stacks[A] == [(0, None)]
    assert store.push(A, 3) == FactChange(old_value=None, new_value=3)


def test_an_unhashable_key_is_refused_and_nothing_changes(store):
    store.push(A, 1)
    before = snapshot(store)
    key = FactKey("items", [int])
    with pytest.raises(FactError) as info:
        store.push(key, 1)
    assert type(info.value) is FactError
    assert str(info.value) == "Fact key invalid: unhashable type: 'list'"
    assert info.value.__cause__ is None
    assert type(info.value.__context__) is TypeError
    assert snapshot(store) == before
    with pytest.raises(TypeError):
        store.require_typed(key)


@pytest.mark.parametrize("at", [1, 2, 3])
def test_a_key_whose_hash_writes_the_same_fact_loses_no_version(store, at):
    written = []

    class Name(str):
        calls = 0

        def __hash__(self):
            Name.calls += 1
            if Name.calls == at:
                store.push(FactKey(Name("a"), int), 9)
                written.append(9)
            return str.__hash__(self)

        __eq__ = str.__eq__

    key = FactKey(Name("a"), int)
    try:
        store.push(key, 1)
        written.append(1)
    except FormWorkflowFactAlreadyWritten:
        pass
    Name.calls = -100  # the checks below hash the key too
    assert [value for _, value in store._stacks[key]] == written


def test_push_checkpoint_takes_its_record_by_keyword_only(store):
    with pytest.raises(TypeError):
        store.push_checkpoint(meta())
    with pytest.raises(TypeError):
        store.push_checkpoint()
    with pytest.raises(TypeError):
        store.rollback_checkpoint(True)
    assert snapshot(store) == [(RESERVED, [])]


# ---------------------------------------------------------------------------
# Reads


class Base:
    pass


class Left(Base):
    pass


class Right(Base):
    pass


def test_read_falls_back_to_a_stored_subclass(store):
    right = Right()
    store.push(FactKey("x", Right), right)
    store.push(FactKey("y", Base), Base())
    assert store.require_typed(FactKey("x", Base)) is right
    assert store.require_typed(FactKey("x", object)) is right
    # Only a stored type that is a subclass of the one asked for answers.
    with pytest.raises(MissingFactError):
        store.require_typed(FactKey("y", Left))


def test_fallback_walks_keys_in_first_insertion_order(store):
    left, right = Left(), Right()
    store.push(FactKey("x", Left), left)
    store.push(FactKey("x", Right), right)
    assert store.require_typed(FactKey("x", Base)) is left

    # The checkpoint lists only the Left fact: it leaves, the Right one stays,
    # and the Left fact written again enters behind it.
    store.push_checkpoint(checkpoint_meta=meta(FactKey("x", Left)))
    store.rollback_checkpoint()
    store.push(FactKey("x", Left), Left())
    assert store.require_typed(FactKey("x", Base)) is right
    with pytest.raises(MissingFactError, match=r"Got  checkpoint meta, x, x\.$"):
        store.require_typed(FactKey("z", Base))


def test_the_first_candidate_is_tested_with_its_own_key(store):
    store.push(FactKey("x", bool), 5)
    store.push(FactKey("x", int), 6)
    with pytest.raises(InvalidFactError, match=r"^Fact 'x' is not of type bool\.$"):
        store.require_typed(FactKey("x", object))
    store.push(FactKey("s", str), 1)
    with pytest.raises(InvalidFactError, match=r"^Fact 's' is not of type str\.$"):
        store.require_typed(FactKey("s", str))


class Shape:
    class Inner:
        pass


def test_a_missing_fact_lists_every_stored_name(store):
    with pytest.raises(MissingFactError) as info:
        store.require_typed(FactKey("zz", Shape.Inner))
    assert str(info.value) == "Missing 'zz' of type Shape.Inner. Got  checkpoint meta."
    assert info.value.__cause__ is None and info.value.__context__ is None
    store.push(A, 1)
    store.push(B, 2)
    store.push(FactKey("a", str), "one")
    before = snapshot(store)
    with pytest.raises(MissingFactError) as info:
        store.require_typed(FactKey("a", float))
    assert str(info.value) == "Missing 'a' of type float. Got  checkpoint meta, a, b, a."
    assert snapshot(store) == before


def test_the_subclass_test_may_refuse_to_compare(store):
    store.push(FactKey("x", int), 1)
    with pytest.raises(TypeError):
        store.require_typed(FactKey("x", 5))


def test_reading_the_reserved_key(store):
    with pytest.raises(IndexError):
        store.require_typed(RESERVED)
    record = meta(step="first")
    store.push_checkpoint(checkpoint_meta=record)
    assert store.require_typed(RESERVED) is record


# ---------------------------------------------------------------------------
# Checkpoints and rollback


def test_rollback_undoes_checkpoints_newest_first(two_steps):
    store, m0, m1 = two_steps
    assert store.last_checkpoint_index == 1
    assert store.current_step == "s1"
    assert store._last_checkpoint == (1, m1)

    changes, record = store.rollback_checkpoint()
    assert type(changes) is ProducedFacts and record is m1
    assert list(changes.items()) == [
        (A, FactChange(old_value=2, new_value=1)),
        (B, FactChange(old_value=7, new_value=None)),
    ]
    assert snapshot(store) == [(RESERVED, [(0, m0)]), (A, [(0, 1)])]
    with pytest.raises(MissingFactError):
        store.require_typed(B)

    assert store.rollback_checkpoint() == ({A: FactChange(old_value=1, new_value=None)}, m0)
    assert snapshot(store) == [(RESERVED, [])]
    assert store.current_step is None

    with pytest.raises(NoCheckpointError, match=r"^No checkpoint to rollback\.$"):
        store.rollback_checkpoint()
    assert snapshot(store) == [(RESERVED, [])]


def test_an_undone_step_can_be_redone(two_steps):
    store, _, m1 = two_steps
    store.rollback_checkpoint()
    assert store.push(B, 8) == FactChange(old_value=None, new_value=8)
    store.push_checkpoint(checkpoint_meta=m1)
    assert store.last_checkpoint_index == 1


def test_empty_touched_keys_removes_only_the_checkpoint(store):
    store.push_checkpoint(checkpoint_meta=meta())
    assert store.rollback_checkpoint() == ({}, meta())
    assert store._stacks == {RESERVED: []}


def test_a_checkpoint_without_record_cannot_be_rolled_back(store):
    store.push_checkpoint(checkpoint_meta=None)
    assert store.last_checkpoint_index == 0
    assert store.current_step is None
    with pytest.raises(NoCheckpointError):
        store.rollback_checkpoint()
    assert snapshot(store) == [(RESERVED, [(0, None)])]


def test_a_version_left_behind_blocks_its_key(store):
    store.push_checkpoint(checkpoint_meta=meta())  # 0
    store.push(A, 1)  # tagged 1, but checkpoint 1 does not list it
    store.push_checkpoint(checkpoint_meta=meta())
    store.rollback_checkpoint()
    store.rollback_checkpoint()
    assert store._stacks[A] == [(1, 1)] and store.last_checkpoint_index == -1

    for _ in range(2):  # next index 0, then 1: both at or below the leftover
        with pytest.raises(FormWorkflowFactAlreadyWritten):
            store.push(A, 2)
        assert store._stacks[A] == [(1, 1)]
        store.push_checkpoint(checkpoint_meta=meta())
    assert store.push(A, 2) == FactChange(old_value=1, new_value=2)
    assert store._stacks[A] == [(1, 1), (2, 2)]


def test_a_touched_key_written_after_the_checkpoint_is_passed_over(store, caplog):
    store.push(A, 1)
    store.push_checkpoint(checkpoint_meta=meta(A))
    store.push(A, 2)  # belongs to the still open checkpoint 1
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        # The self-test runs with assertions on, after the rollback completed.
        with pytest.raises(AssertionError) as info:
            store.rollback_checkpoint()
    assert info.value.args == ()
    assert [(r.name, r.levelno, r.getMessage(), r.args) for r in caplog.records] == [
        (LOGGER, logging.WARNING, "a int marked as written, but not found.", ())
    ]
    assert snapshot(store) == [(RESERVED, []), (A, [(0, 1), (1, 2)])]


def test_a_key_listed_twice_is_undone_once(store, caplog):
    store.push(A, 1)
    store.push(B, 2)
    store.push_checkpoint(checkpoint_meta=meta(A, B, FactKey("a", int), B))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        changes, _ = store.rollback_checkpoint()
    assert list(changes) == [A, B]
    assert [r.getMessage() for r in caplog.records] == [
        "a int marked as written, but not found.",
        "b int marked as written, but not found.",
    ]
    assert store._stacks == {RESERVED: []}


def test_a_key_whose_text_form_fails_raises_once_the_rollback_is_done(store, caplog):
    unprintable = FactKey("xs", list[int])  # its text form raises
    store.push(A, 1)
    store.push(unprintable, [1])
    store.push_checkpoint(checkpoint_meta=meta(A, unprintable, FactKey("a", int), unprintable, B))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(VantryImplementationError, match=r"^Invalid type key lookup: list\[int\]$"):
            store.rollback_checkpoint()
    # The keys before it are named; none after it is.
    assert [r.getMessage() for r in caplog.records] == ["a int marked as written, but not found."]
    assert store._stacks == {RESERVED: []}


def _gapped_store():
    """A store whose checkpoint stack skips index 1, so that rolling back
    checkpoint 2 finds checkpoint 0 beneath it."""
    store = Quisten()
    store.push(A, 1)
    store.push_checkpoint(checkpoint_meta=meta(A))
    store.push_checkpoint(checkpoint_meta=meta())
    store.push(A, 2)
    store.push(B, 3)
    store.push_checkpoint(checkpoint_meta=meta(A, B))
    del store._stacks[RESERVED][1]
    return store


def _reserved_listed(checkpoints):
    store = Quisten()
    for _ in range(checkpoints - 1):
        store.push_checkpoint(checkpoint_meta=meta())
    store.push(A, 1)
    store.push_checkpoint(checkpoint_meta=meta(A, RESERVED))
    return store


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: _reserved_listed(1), "Meta stack is empty although it should contain 0 entries."),
        (lambda: _reserved_listed(3), "Unexpected step index: 1. Expected 2."),
        (_gapped_store, "Fatal error: unexpected step index after rollback: 0. Expected 1."),
    ],
)
def test_a_failing_rollback_changes_nothing(make, message):
    store = make()
    before = snapshot(store)
    with pytest.raises(FormWorkflowImplementationError) as info:
        store.rollback_checkpoint()
    assert str(info.value) == message
    assert snapshot(store) == before
    assert all(a is b for (_, x), (_, y) in zip(snapshot(store), before) for a, b in zip(x, y))


def test_a_store_subclass_is_asked_through_its_own_members():
    other = FactKey("checkpoints", object)
    pushed = []

    class Custom(Quisten):
        _RS_CHECKPOINT_META = other

        def push(self, key, value):
            pushed.append(key)
            return super().push(key, value)

    store = Custom()
    assert store._stacks == {other: []}
    record = meta(A)
    store.push(A, 1)
    store.push_checkpoint(checkpoint_meta=record)
    assert pushed == [A, other]
    assert store.current_step == "step" and store.last_checkpoint_index == 0
    assert store.rollback_checkpoint() == ({A: FactChange(old_value=1, new_value=None)}, record)
    assert store._stacks == {other: []}


def test_a_subclass_index_that_turns_wrong_puts_everything_back():
    class Skewed(Quisten):
        answers = None  # the answers to give, one per read, once set

        @property
        def last_checkpoint_index(self):
            if self.answers:
                return self.answers.pop(0)
            return super().last_checkpoint_index

    store = Skewed()
    store.push(A, 1)
    store.push_checkpoint(checkpoint_meta=meta(A))
    store.push(A, 2)
    store.push(B, 3)
    store.push_checkpoint(checkpoint_meta=meta(A, B))
    before = snapshot(store)
    store.answers = [1, 41]
    with pytest.raises(FormWorkflowImplementationError, match="after rollback: 41. Expected 0.$"):
        store.rollback_checkpoint()
    assert snapshot(store) == before


def test_without_assertions_a_passed_over_key_is_only_logged():
    script = textwrap.dedent(
        """
        import logging
        from datetime import datetime
        from halvorn.vantry.workflow.fact import FactKey
        from halvorn.vantry.workflow.quisten import CheckpointMeta, Quisten
        logging.basicConfig()  # the host shows warnings on stderr
        a, b = FactKey("a", int), FactKey("b", int)
        store = Quisten()
        store.push(a, 1)
        meta = CheckpointMeta(step=None, touched_keys=(a, b), timestamp=datetime.now())
        store.push_checkpoint(checkpoint_meta=meta)
        changes, record = store.rollback_checkpoint()
        print(list(changes) == [a], record is meta, store.last_checkpoint_index)
        """
    )
    done = subprocess.run(
        [sys.executable, "-O", "-c", script], capture_output=True, text=True, check=True
    )
    assert done.stdout.split() == ["True", "True", "-1"]
    assert "b int marked as written, but not found." in done.stderr


def test_without_assertions_a_failing_key_text_still_raises():
    script = textwrap.dedent(
        """
        from datetime import datetime
        from halvorn.vantry.core.exceptions import VantryImplementationError
        from halvorn.vantry.workflow.fact import FactKey
        from halvorn.vantry.workflow.quisten import CheckpointMeta, Quisten
        a, xs = FactKey("a", int), FactKey("xs", list[int])
        store = Quisten()
        store.push(a, 1)
        meta = CheckpointMeta(step=None, touched_keys=(a, xs), timestamp=datetime.now())
        store.push_checkpoint(checkpoint_meta=meta)
        try:
            store.rollback_checkpoint()
        except VantryImplementationError as e:
            print("raised", str(e).replace(" ", "_"), store.last_checkpoint_index)
        """
    )
    done = subprocess.run(
        [sys.executable, "-O", "-c", script], capture_output=True, text=True, check=True
    )
    assert done.stdout.split() == ["raised", "Invalid_type_key_lookup:_list[int]", "-1"]


# ---------------------------------------------------------------------------
# The limited view


class RecordingStore:
    """Any object with the store's two operations can back a view."""

    def __init__(self):
        self.calls = []

    def require_typed(self, key):
        self.calls.append(("read", key))
        return "value"

    def push(self, key, value):
        self.calls.append(("push", key, value))
        return "ignored"


def test_view_forwards_to_any_store():
    backing = RecordingStore()
    required = (A,)
    view = LimitedFacts(quisten=backing, required_keys=required)
    assert view.required_keys is required
    assert view.require_typed(FactKey("a", int)) == "value"
    assert view.push(B, 2) is None
    assert backing.calls == [("read", A), ("push", B, 2)]
    assert vars(view) == {
        "_LimitedFacts__quisten": backing,
        "_LimitedFacts__required_keys": required,
        "_LimitedFacts__touched": {B},
    }


@pytest.mark.parametrize(
    "required, key, message",
    [
        ((A, B), FactKey("a", str), "Key a str not in allowed keys (a int, b int)"),
        ((), A, "Key a int not in allowed keys ()"),
    ],
)
def test_view_refuses_keys_it_does_not_hold(required, key, message):
    backing = RecordingStore()
    with pytest.raises(WorkflowInvalidRead) as info:
        LimitedFacts(backing, required).require_typed(key)
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert backing.calls == []


def test_view_refusal_text_that_cannot_be_built_raises_its_own_error():
    with pytest.raises(VantryImplementationError):
        LimitedFacts(Quisten(), (A,)).require_typed(FactKey("xs", list[int]))


@pytest.mark.parametrize("required", [[A], None, A])
def test_view_needs_a_tuple_of_keys(required):
    with pytest.raises(TypeError, match="required_keys"):
        LimitedFacts(Quisten(), required)


def test_view_reads_through_the_store(store):
    store.push(FactKey("a", str), "held under another type")
    view = LimitedFacts(store, (A,))
    with pytest.raises(MissingFactError):
        view.require_typed(A)
    with pytest.raises(WorkflowInvalidRead):
        view.require_typed(FactKey("a", str))
    store.push_checkpoint(checkpoint_meta=meta())
    store.push(A, 5)
    assert view.require_typed(A) == 5


def test_view_records_the_writes_the_store_accepts(store):
    view = LimitedFacts(store, (A,))
    view.push(C, 1)
    view.push(A, 2)
    view.push(B, 3)
    view.push(FactKey("b", str), "x")
    assert [key.variable_name for key in view.produced_keys] == ["a", "b", "b", "c"]
    assert set(view.produced_keys) == {A, B, C, FactKey("b", str)}

    earlier = view.produced_keys
    with pytest.raises(FormWorkflowFactAlreadyWritten):
        view.push(A, 4)
    with pytest.raises(FactError):
        view.push(FactKey("items", [int]), 1)
    assert view.produced_keys == earlier
    with pytest.raises(WorkflowInvalidRead):
        view.require_typed(C)

    view.clear()
    assert view.produced_keys == ()
    assert len(earlier) == 4
    assert store.require_typed(C) == 1


# ---------------------------------------------------------------------------
# Rollback under callbacks that fail or write back


class FlakyName:
    """A fact name whose hash fails from its `fail_at`-th call on."""

    def __init__(self, fail_at):
        self.calls = 0
        self.fail_at = fail_at

    def __hash__(self):
        self.calls += 1
        if self.calls >= self.fail_at:
            raise RuntimeError("hash failed")
        return 17

    def __eq__(self, other):
        return self is other

    def __str__(self):
        return "flaky"


@pytest.mark.parametrize("fail_at", range(1, 12))
def test_a_failing_key_hash_never_leaves_the_rollback_half_done(fail_at):
    store = Quisten()
    store.push(A, 1)
    store.push_checkpoint(checkpoint_meta=meta(A, step="s0"))
    name = FlakyName(fail_at=10**9)
    key = FactKey(name, int)
    store.push(key, 5)
    store.push(A, 2)
    store.push_checkpoint(checkpoint_meta=meta(key, A, step="s1"))
    before = snapshot(store)
    name.calls, name.fail_at = 0, fail_at
    try:
        outcome = store.rollback_checkpoint()
    except RuntimeError:
        outcome = None
    name.fail_at = 10**9  # the checks below hash the key too
    if outcome is None:
        assert snapshot(store) == before  # nothing changed
    else:
        changes, popped = outcome
        assert popped.step == "s1" and set(changes) == {key, A}
        assert snapshot(store) == [(RESERVED, [(0, meta(A, step="s0"))]), (A, [(0, 1)])]
    # Either way the store stays usable.
    assert store.require_typed(A) in (1, 2)


def test_a_logging_handler_that_writes_to_the_store_sees_it_consistent(store):
    seen = []

    class WriteBack(logging.Handler):
        def emit(self, record):
            seen.append(snapshot(store))
            store.push(C, 99)

    store.push(A, 1)
    store.push_checkpoint(checkpoint_meta=meta(A, B, step="s0"))  # b: never written
    handler = WriteBack()
    logging.getLogger(LOGGER).addHandler(handler)
    try:
        # The passed-over key fails the self-test, once the rollback is done.
        with pytest.raises(AssertionError):
            store.rollback_checkpoint()
    finally:
        logging.getLogger(LOGGER).removeHandler(handler)
    # The handler ran on the rolled-back store, and its own write stands
    # and can be rolled back in turn.
    assert seen == [[(RESERVED, [])]]
    assert snapshot(store) == [(RESERVED, []), (C, [(0, 99)])]
    store.push_checkpoint(checkpoint_meta=meta(C))
    assert store.rollback_checkpoint()[0] == {C: FactChange(old_value=99, new_value=None)}


class HookedName:
    """A fact name that runs `hook` on the `at`-th call of its hash or text
    form, as host code may do while a rollback prepares."""

    def __init__(self):
        self.calls, self.at, self.hook = 0, 0, None

    def _tick(self):
        self.calls += 1
        if self.calls == self.at:
            self.hook()

    def __hash__(self):
        self._tick()
        return 23

    def __eq__(self, other):
        return self is other

    def __str__(self):
        self._tick()
        return "hooked"



def versions(state):
    return [(key, version) for key, stack in state for version in stack]


@pytest.mark.parametrize("hook", ["write", "write other", "rollback"])
@pytest.mark.parametrize("at", range(1, 10))
def test_a_rollback_whose_callbacks_change_the_store_takes_only_its_own_versions(hook, at):
    store = Quisten()
    name = HookedName()
    key = FactKey(name, int)
    store.push(A, 1)
    store.push(B, 1)
    store.push_checkpoint(checkpoint_meta=meta(A, B, step="s0"))
    store.push(key, 5)
    store.push(A, 2)
    store.push_checkpoint(checkpoint_meta=meta(key, A, C, step="s1"))  # c: never written
    actions = {
        "write": lambda: store.push(A, 3),
        "write other": lambda: store.push(B, 3),
        "rollback": store.rollback_checkpoint,
    }
    seen = [snapshot(store)]

    def act():
        actions[hook]()
        seen.append(snapshot(store))

    name.calls, name.at, name.hook = 0, at, act
    try:
        store.rollback_checkpoint()
        refused = False
    except AssertionError:
        refused = False  # the self-test objects to the key marked but never written
    except FormWorkflowImplementationError:
        refused = True
    name.at = 0
    found, after = seen[-1], snapshot(store)
    if refused:
        assert after == found
    else:
        # Only versions of the undone checkpoint left; the callback's stand.
        assert all(v in versions(found) for v in versions(after))
        gone = [v for v in versions(found) if v not in versions(after)]
        assert all(index == 1 for _, (index, _) in gone)


class CollidingName:
    """Fact names of one hash whose comparisons fail from the `fail_at`-th
    call on (counted across all of them), as a host's keys may."""

    calls = 0
    fail_at = 10**9

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return 42

    def __eq__(self, other):
        if self is other:
            return True
        CollidingName.calls += 1
        if CollidingName.calls >= CollidingName.fail_at:
            raise RuntimeError("comparison failed")
        return isinstance(other, CollidingName) and self.text == other.text

    def __str__(self):
        return self.text


@pytest.mark.parametrize("fail_at", range(1, 40))
def test_a_rollback_failing_between_removals_keeps_every_key_in_order(fail_at):
    stays, first, second = (FactKey(CollidingName(t), int) for t in ("stays", "first", "second"))
    store = Quisten()
    store.push(A, 1)
    store.push(stays, 1)
    m0 = meta(A, stays, step="s0")
    store.push_checkpoint(checkpoint_meta=m0)
    store.push(first, 2)
    store.push(A, 2)
    store.push(second, 3)
    store.push_checkpoint(checkpoint_meta=meta(first, A, second, step="s1"))
    before = snapshot(store)
    CollidingName.calls, CollidingName.fail_at = 0, fail_at
    try:
        # A failure that repeats: every comparison from fail_at on fails.
        outcome = store.rollback_checkpoint()
    except RuntimeError:
        outcome = None
    finally:
        CollidingName.fail_at = 10**9
    if outcome is None:
        assert snapshot(store) == before  # the same keys, in the same order
        outcome = store.rollback_checkpoint()
    changes, popped = outcome
    assert popped.step == "s1" and list(changes) == [first, A, second]
    assert snapshot(store) == [(RESERVED, [(0, m0)]), (A, [(0, 1)]), (stays, [(0, 1)])]
