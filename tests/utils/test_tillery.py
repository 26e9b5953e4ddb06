import functools
import inspect
from datetime import datetime
from typing import Annotated, Any, TypeVar

import pytest
from pydantic import BaseModel

from halvorn.vantry.core.exceptions import (
    FormWorkflowFactAlreadyWritten,
    InvalidFactError,
    MissingFactError,
)
from halvorn.vantry.io.interface import WorkflowResult
from halvorn.vantry.utils import tillery
from halvorn.vantry.utils.tillery import (
    ActionWorkflowBuilder,
    FactOutput,
    Store,
    StoreMeta,
    _BoundWorkflowBuilder,
    base_class_and_path,
    canonical,
    get_workflows,
    is_workflow_builder,
    set_path,
    store,
    store_fact_key,
    workflow,
)
from halvorn.vantry.workflow.exception import WorkflowImplementationError
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import CheckpointMeta, LimitedFacts, Quisten
from halvorn.vantry.workflow.session import FormStep, Session, UserData, Workflow

build_step = ActionWorkflowBuilder._build_step


# ---------------------------------------------------------------------------
# A stand-in configurable value: the two operations the builder calls on
# the data of a UserData, and the defaults reader that FormStep.from_ui uses.


class Field(BaseModel):
    default: Any
    metadata: dict | None = None


class Reading:
    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return type(other) is type(self) and other.value == self.value

    def __repr__(self):
        return f"Reading({self.value!r})"

    def serialize_to_disk_representation(self):
        return {"value": self.value}

    def build_field(self, *, name=None, metadata=None):
        return Field(default=self.value, metadata=metadata)

    @classmethod
    def from_defaults(cls, payload):
        return cls(payload["value"])


class SpecialReading(Reading):
    pass


def reading(value, name="reading", **kwargs):
    return UserData(Reading(value), lookup_str=name, **kwargs)


def close(facts: Quisten, step, view: LimitedFacts) -> None:
    facts.push_checkpoint(
        checkpoint_meta=CheckpointMeta(step=step, touched_keys=view.produced_keys, timestamp=datetime.now())
    )


def show(facts: Quisten, cls, **kwargs):
    """Builds a step as the engine does, takes its initial value and closes
    its checkpoint (also when the initial value fails)."""
    view = LimitedFacts(facts, cls.requires)
    step = cls(facts=view)
    try:
        return step, step.initial_value(**kwargs)
    finally:
        close(facts, step, view)


def submit(facts: Quisten, step, payload):
    """Finalizes a step as the engine does: its result becomes a fact."""
    step.facts.clear()
    try:
        result, nxt = step.finalize_value(payload)
        if result is not None:
            step.facts.push(FactKey(result.resolved_lookup_str, result.resolved_ostrel_data_type), result.data)
        return result, nxt
    finally:
        close(facts, step, step.facts)


def registry(facts: Quisten) -> dict:
    return facts.require_typed(store_fact_key)


# ---------------------------------------------------------------------------
# Storage markers


def test_store_meta_is_a_frozen_record_with_its_path():
    assert StoreMeta().get_path() is None
    assert StoreMeta(path="x").get_path() == ("x",)
    assert StoreMeta(("x", "y")).get_path() == ("x", "y")
    assert StoreMeta(path=["x"]).get_path() == ["x"]  # not validated here
    assert StoreMeta("x") == StoreMeta(path="x") and hash(StoreMeta("x")) == hash(StoreMeta(path="x"))
    assert repr(StoreMeta("x")) == "StoreMeta(path='x')"
    with pytest.raises(AttributeError):
        StoreMeta().path = "y"
    assert StoreMeta.__doc__.startswith(
        "Used inside Annotated[T, StoreMeta(...)] for a variable to be stored on final submit of the workflow."
    )


def test_store_subscription_is_a_cached_subclass():
    assert Store.__type_args__ is None
    assert Store[int] is Store[int] and issubclass(Store[int], Store)
    assert Store[int].__type_args__ == (int,)
    assert Store[int, str].__type_args__ == (int, str)
    assert Store.__mro__[1:3] == (tillery.Trumble, tillery.Generic)
    assert Store[int].base_class_and_path() == (int, None)


T = TypeVar("T")


@pytest.mark.parametrize(
    "annotation, expected",
    [
        (Store[int], (int, None)),
        (Annotated[int, StoreMeta()], (int, None)),
        (Annotated[int, StoreMeta(path="x")], (int, ("x",))),
        (Annotated[int, "doc", StoreMeta(path=("x", "y"))], (int, ("x", "y"))),
        (Annotated[int, StoreMeta(path=())], (int, ())),
        (Annotated[Store[int], StoreMeta(path="x")], (Store[int], ("x",))),
    ],
)
def test_base_class_and_path_of_storage_annotations(annotation, expected):
    assert base_class_and_path(annotation) == expected


def test_a_derived_store_class_supplies_its_own_answer():
    class Kept(Store):
        @classmethod
        def base_class_and_path(cls):
            return str, ("kept",)

    assert base_class_and_path(Kept) == (str, ("kept",))


@pytest.mark.parametrize(
    "annotation, error, message",
    [
        (int, ValueError, "Not annotated as storage."),
        (list[int], ValueError, "Not annotated as storage."),
        (int | None, ValueError, "Not annotated as storage."),
        ("Reading", ValueError, "Not annotated as storage."),
        (Annotated[int, "doc"], ValueError, "Not annotated as storage."),
        (Annotated[int, StoreMeta()] | None, ValueError, "Not annotated as storage."),
        (Store, WorkflowImplementationError, "Store[T] requires exactly one concrete runtime type argument."),
        (Store[int, str], WorkflowImplementationError, "Store[T] requires exactly one concrete runtime type argument."),
        (Store[list[int]], WorkflowImplementationError, "Store[T] requires exactly one concrete runtime type argument."),
        (Store[T], WorkflowImplementationError, "Store[T] requires exactly one concrete runtime type argument."),
        (Annotated[list[int], StoreMeta()], WorkflowImplementationError, "Storage annotation requires a concrete runtime type."),
        (Annotated[list[int], "doc"], WorkflowImplementationError, "Storage annotation requires a concrete runtime type."),
        (Annotated[int, StoreMeta(), StoreMeta("x")], WorkflowImplementationError, "Multiple StoreMeta annotations!"),
        (Annotated[int, StoreMeta(path=["x"])], WorkflowImplementationError, "StoreMeta(path=...) must be tuple[str, ...] or a string."),
        (Annotated[int, StoreMeta(path=("x", 1))], WorkflowImplementationError, "StoreMeta(path=...) must be tuple[str, ...] or a string."),
        (Annotated[int, StoreMeta(path=3)], WorkflowImplementationError, "StoreMeta(path=...) must be tuple[str, ...] or a string."),
    ],
)
def test_base_class_and_path_refuses(annotation, error, message):
    with pytest.raises(error) as info:
        base_class_and_path(annotation)
    assert type(info.value) is error and info.value.args == (message,)
    assert info.value.__cause__ is None


# ---------------------------------------------------------------------------
# set_path and store


@pytest.mark.parametrize(
    "data, path, expected",
    [
        ({}, ("a", "b", "c"), {"a": {"b": {"c": 1}}}),
        ({"z": 0, "a": {"y": 2, "b": {"x": 3}}}, ("a", "b", "c"), {"z": 0, "a": {"y": 2, "b": {"x": 3, "c": 1}}}),
        ({"a": None}, ("a", "b"), {"a": {"b": 1}}),
        ({"a": 5}, ("a",), {"a": 1}),
        ({"a": {"b": 2}}, ("a",), {"a": 1}),
        ({}, ["a", "b"], {"a": {"b": 1}}),
    ],
)
def test_set_path_writes_in_place(data, path, expected):
    assert set_path(data, path, 1) is None
    assert data == expected


def test_set_path_refuses_a_value_in_the_way_and_changes_nothing():
    data = {"a": {"b": 5}}
    with pytest.raises(TypeError) as info:
        set_path(data, ("a", "b", "c"), 1)
    assert info.value.args == ("Expected dict at path segment 'b', got <class 'int'>.",)
    assert data == {"a": {"b": 5}}
    for empty in ((), None):
        with pytest.raises(ValueError, match=r"^Path must not be empty\.$"):
            set_path(data, empty, 1)


def test_store_without_registry_or_entries_writes_nothing():
    facts, out = Quisten(), {"kept": 1}
    assert store(out, facts) is None
    facts.push(store_fact_key, {"step": (), "other": ()})
    store(out, facts)
    assert out == {"kept": 1}


def test_store_writes_entries_in_registry_order():
    facts = Quisten()
    facts.push(FactKey("a", int), 1)
    facts.push(FactKey("b", int), 2)
    facts.push(FactKey("c", SpecialReading), SpecialReading(3))  # a subclass fact serves
    facts.push(FactKey("d", UserData), reading(4))
    facts.push(
        store_fact_key,
        {
            "first": (("a", int, ("x",)), ("b", int, ("x",))),  # later in the tuple wins
            "second": (("c", Reading, ("nested", "c")), ("d", UserData, ("nested", "d"))),
        },
    )
    out = {}
    store(out, facts)
    assert out == {"x": 2, "nested": {"c": SpecialReading(3), "d": {"value": 4}}}


def test_store_stops_at_the_first_failing_entry():
    facts = Quisten()
    facts.push(FactKey("a", int), 1)
    facts.push(store_fact_key, {"s": (("a", int, ("a",)), ("missing", int, ("m",)), ("a", int, ("z",)))})
    out = {}
    with pytest.raises(MissingFactError):
        store(out, facts)
    assert out == {"a": 1}

    facts = Quisten()
    facts.push(FactKey("a", int), 1)
    facts.push(store_fact_key, {"s": (("a", int, ("a",)), ("a", int, ("a", "b")))})
    with pytest.raises(TypeError, match="Expected dict at path segment 'a'"):
        store({}, facts)


def test_store_lets_a_broken_registry_fail():
    facts = Quisten()
    facts.push(store_fact_key, ["not", "a", "dict"])
    with pytest.raises(InvalidFactError):
        store({}, facts)


# ---------------------------------------------------------------------------
# Step references and the fact-output handle


def plain(x: int):
    return x


class Holder:
    def method(self):
        pass


def test_canonical_reduces_every_reference_to_the_function():
    sm, cm = staticmethod(plain), classmethod(plain)
    builder = ActionWorkflowBuilder("w", plain)
    bound = _BoundWorkflowBuilder(builder, plain)
    for ref in (plain, sm, cm, builder, bound, Holder().method.__func__):
        assert canonical(ref) in (plain, Holder.method)
    assert canonical(Holder().method) is Holder.method
    assert canonical(ActionWorkflowBuilder("w", sm)) is plain
    assert canonical(42) == 42
    with pytest.raises(TypeError) as info:
        canonical(functools.partial(plain, 1))
    assert info.value.args == (
        "partial(...) step functions are not supported. Use a wrapper function instead of functools.partial.",
    )


def test_push_fact_defaults_name_and_type_from_the_value():
    facts = Quisten()
    view = LimitedFacts(facts, ())
    out = FactOutput(view)
    assert out == FactOutput(view) and FactOutput.__dataclass_fields__ == {}
    assert out.push_fact(SpecialReading(1)) == "special_reading"
    assert out.push_fact(2, tp=object, name="two") == "two"
    assert facts.require_typed(FactKey("special_reading", SpecialReading)) == SpecialReading(1)
    assert facts.require_typed(FactKey("two", object)) == 2
    assert set(view.produced_keys) == {FactKey("special_reading", SpecialReading), FactKey("two", object)}
    with pytest.raises(FormWorkflowFactAlreadyWritten):
        out.push_fact(3, name="two", tp=object)
