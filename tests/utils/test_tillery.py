import functools
import gc
import subprocess
import sys
import threading
import weakref
from dataclasses import dataclass
from datetime import datetime
from typing import Annotated, Any, TypeVar

import pytest
from pydantic import BaseModel

from halvorn.vantry.core.exceptions import (
    FormWorkflowFactAlreadyWritten,
    InvalidFactError,
    MissingFactError,
)
from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.drevant import Drevant
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.data.skelby import Skelby
from halvorn.vantry.io.interface import (
    RequestReturnValueException,
    RequestReturnValueSuccess,
    SessionAbort,
    SessionNext,
    SessionPrevious,
    SessionStart,
    WorkflowResult,
)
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
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.exception import TemporaryWorkflowError, WorkflowImplementationError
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
    for empty in ((), None, iter(())):  # an iterator tests true, yet holds no key
        with pytest.raises(ValueError, match=r"^Path must not be empty\.$"):
            set_path(data, empty, 1)


@pytest.mark.parametrize("path", [("a", "b", []), ("n", []), ("n", "m", {})])
def test_set_path_refuses_an_unhashable_segment_and_changes_nothing(path):
    data = {"n": None}
    with pytest.raises(TypeError, match="^unhashable type"):
        set_path(data, path, 1)
    assert data == {"n": None}


def test_set_path_survives_a_path_that_changes_while_it_is_read():
    path = []

    class Key(str):
        def __hash__(self):
            path.clear()  # the caller's list loses its keys mid-write
            [object() for _ in range(1000)]
            return str.__hash__(self)

        __eq__ = str.__eq__

    path.extend([Key("a"), Key("b"), "c", "d"])
    data = {}
    set_path(data, path, 1)
    assert data == {"a": {"b": {"c": {"d": 1}}}}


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


# ---------------------------------------------------------------------------
# Step class generation


class Output(FactOutput):
    pass


def test_parameters_become_required_facts_and_storage_entries():
    def step(
        self: int,
        out: Output,
        count: int,
        kept: Store[Reading],
        where: Annotated[int, StoreMeta(path=("a", "b"))],
        noted: Annotated[int, "doc"],
        maybe: int | None = None,
        *args: int,
        cls: str,
        **kwargs: int,
    ):
        pass

    cls = build_step("w", {}, step)
    assert cls.requires == (
        FactKey("count", int),
        FactKey("kept", Reading),
        FactKey("where", int),
        FactKey("noted", Annotated[int, "doc"]),
        FactKey("maybe", int | None),
        FactKey("cls", str),
        store_fact_key,
    )
    assert cls._store_specs == (("kept", Reading, ("kept",)), ("where", int, ("a", "b")))
    assert cls._needs_facts is True
    assert cls.__dict__["_step_fn"].__class__ is staticmethod and cls._step_fn is step
    assert cls.__annotations__ == {"_store_specs": tillery.StoreSpecs, "_needs_facts": bool}


def test_generated_class_shape():
    def start(self):
        pass

    first, second = build_step("camera", {}, start), build_step("camera", {}, start)
    assert first is not second
    assert first.requires == (store_fact_key,) and first._store_specs == () and first._needs_facts is False
    assert first.__name__ == "FormStepImpl"
    assert first.__qualname__ == "ActionWorkflowBuilder._build_step.<locals>.FormStepImpl"
    assert first.__module__ == "halvorn.vantry.utils.tillery" and first.__doc__ is None
    assert first.__orig_bases__ == (FormStep[tillery.SessionT],) and issubclass(first, FormStep)
    step = first(LimitedFacts(Quisten(), first.requires))
    assert repr(step) == "camera_start"
    assert step.facts.required_keys == first.requires


def fn_missing_annotation(a: int, b):
    pass


def fn_second_self(x: int, self):
    pass


def fn_unresolvable(a: "NoSuchName"):  # noqa: F821
    pass


def fn_bad_storage(a: Annotated[list[int], "doc"]):
    pass


class Nameless:
    def __call__(self, a: int):
        pass


@pytest.mark.parametrize(
    "fn, message",
    [
        (fn_missing_annotation, "Workflow step fn_missing_annotation parameter 'b' must be annotated with a type."),
        (fn_second_self, "Workflow step fn_second_self parameter 'self' must be annotated with a type."),
        (fn_unresolvable, "Could not resolve type annotations for workflow step fn_unresolvable: name 'NoSuchName' is not defined"),
        (fn_bad_storage, "Storage annotation requires a concrete runtime type."),
        (Nameless(), "has no __name__. Wrap the callable in a function to use it as a step."),
    ],
)
def test_generation_refuses_steps_it_cannot_read(fn, message):
    with pytest.raises(WorkflowImplementationError) as info:
        build_step("w", {}, fn)
    assert message in info.value.args[0]
    if fn is fn_unresolvable:
        assert isinstance(info.value.__cause__, NameError)


def test_a_fact_output_test_that_fails_is_no_fact_output():
    class Meta(type):
        def __subclasscheck__(cls, sub):
            raise TypeError("no")

    class Odd(metaclass=Meta):
        pass

    def step(x: Odd):
        pass

    cls = build_step("w", {}, step)
    assert cls.requires[0] == FactKey("x", Odd) and cls._needs_facts is False


# ---------------------------------------------------------------------------
# Generated step behaviour, run against a store of facts as the engine runs it


def chain(*fns, name="w"):
    """Generates the classes of `fns` into one step dictionary."""
    steps = {}
    for fn in fns:
        steps[canonical(fn)] = build_step(name, steps, fn)
    return [steps[canonical(fn)] for fn in fns]


def ask_count(out: FactOutput):
    out.push_fact("basil", name="crop")
    return reading(3, "count"), ask_spacing


def ask_spacing(count: Store[Reading], crop: str):
    return reading(count.value * 10, "spacing"), finish


def finish(spacing: Annotated[Reading, StoreMeta(path=("layout", "spacing"))]):
    return {"spacing": spacing.value}


def test_steps_hand_values_on_as_facts():
    facts = Quisten()
    first, second, third = chain(ask_count, ask_spacing, finish)

    step, value = show(facts, first)
    assert value == reading(3, "count")
    result, nxt = submit(facts, step, {"value": 4})
    assert result == UserData(Reading(4), lookup_str="count", ostrel_data_type=Reading)
    assert nxt is second

    step, value = show(facts, second)
    assert value == reading(40, "spacing")
    assert submit(facts, step, {"value": 45})[1] is third

    step, value = show(facts, third)
    assert value is None
    result, done = submit(facts, step, None)
    assert result is None and done == WorkflowResult(data={"spacing": 45})
    assert submit(facts, step, {"ignored": True})[1] is done  # a finishing step ignores its payload

    assert list(registry(facts).items()) == [
        (ask_count, ()),
        (ask_spacing, (("count", Reading, ("count",)),)),
        (finish, (("spacing", Reading, ("layout", "spacing")),)),
    ]
    out = {}
    store(out, facts)
    assert out == {"count": Reading(4), "layout": {"spacing": Reading(45)}}


def test_going_back_takes_a_step_out_of_the_registry():
    facts = Quisten()
    first, second, _ = chain(ask_count, ask_spacing, finish)
    step, _ = show(facts, first)
    submit(facts, step, {"value": 4})
    step, _ = show(facts, second)
    assert list(registry(facts)) == [ask_count, ask_spacing]
    for _ in range(2):
        facts.rollback_checkpoint()
    assert list(registry(facts)) == [ask_count]

    # the same step object may be submitted again; its function is not called again
    step, _ = facts.current_step, None
    result, nxt = submit(facts, step, {"value": 5})
    assert result.data == Reading(5) and nxt is second


def finishing(value):
    def last():
        return value

    return last


@pytest.mark.parametrize(
    "returned, data",
    [
        (None, None),
        ({"a": 1}, {"a": 1}),
        (reading(7, metadata={"title": "Seven"}), {"default": 7, "metadata": {"title": "Seven"}}),
        (WorkflowResult(data="kept"), "kept"),
        # Plain values and enumeration members finish as the field they show as.
        (
            UserData(True, lookup_str="enough", metadata={"display_name": "Enough?"}),
            {"name": "enough", "display_name": "Enough?", "description": None, "default": True, "kind": "FieldBool"},
        ),
        (
            UserData(2, lookup_str="rows", ostrel_data_type=float),
            {"name": "rows", "display_name": "Rows", "description": None, "default": 2.0, "kind": "FieldFloat"},
        ),
        ((reading(1), None), (reading(1), None)),  # no callable second: not a pair
        ((1, 2, plain), (1, 2, plain)),
    ],
)
def test_a_finishing_value_becomes_the_workflow_result(returned, data):
    facts = Quisten()
    (cls,) = chain(finishing(returned))
    step, value = show(facts, cls)
    assert value is None
    assert step.finalize_value(None) == (None, WorkflowResult(data=data))
    if isinstance(returned, WorkflowResult):
        assert step.finalize_value(None)[1] is returned


def test_a_list_naming_a_step_is_a_finishing_value():
    facts = Quisten()
    value = [reading(1), plain]
    (cls,) = chain(finishing(value))
    step, shown = show(facts, cls)
    assert shown is None and step.finalize_value({})[1].data is value


def test_keywords_replace_facts_and_are_passed_on():
    seen = {}

    def step(count: int, other: str):
        seen.update(count=count, other=other)

    (cls,) = chain(step)
    facts = Quisten()
    facts.push(FactKey("other", str), "fact")
    show(facts, cls, count="not even an int")
    assert seen == {"count": "not even an int", "other": "fact"}


def named_step():
    pass


@pytest.mark.parametrize(
    "returned, error, message",
    [
        ((42, named_step), WorkflowImplementationError, "Workflow not finished but not returning Ostrel Data <class 'int'>."),
        ((reading(1), named_step), WorkflowImplementationError, "Step named_step is not registered!"),
        ((reading(1), Nameless()), WorkflowImplementationError, "Step <"),
        (
            (reading(1), functools.partial(named_step)),
            WorkflowImplementationError,
            "Calling workflow step last failed. Likely missing required inputs (facts/kwargs) or signature "
            "mismatch: partial(...) step functions are not supported. Use a wrapper function instead of "
            "functools.partial.",
        ),
    ],
)
def test_what_a_step_function_returns_is_checked(returned, error, message):
    facts = Quisten()
    (cls,) = chain(finishing(returned))
    view = LimitedFacts(facts, cls.requires)
    step = cls(view)
    with pytest.raises(error) as info:
        step.initial_value()
    assert info.value.args[0].startswith(message)
    assert step._FormStepImpl__initial_value is None and step._FormStepImpl__next_step is None
    # the registry version stays recorded on the view, for the checkpoint to undo
    assert store_fact_key in view.produced_keys


def test_type_errors_of_the_call_are_reported_as_the_step_failing():
    def broken(count: int):
        raise TypeError("inside")

    def strict():
        pass

    for fn, kwargs, text in ((broken, {}, "inside"), (strict, {"extra": 1}, "unexpected keyword argument 'extra'")):
        facts = Quisten()
        facts.push(FactKey("count", int), 1)
        (cls,) = chain(fn)
        with pytest.raises(WorkflowImplementationError) as info:
            cls(LimitedFacts(facts, cls.requires)).initial_value(**kwargs)
        assert info.value.args[0].startswith(
            f"Calling workflow step {fn.__name__} failed. Likely missing required inputs (facts/kwargs) "
            "or signature mismatch: "
        )
        assert text in info.value.args[0]
        assert isinstance(info.value.__cause__, TypeError)


def test_fact_errors_pass_unchanged():
    def wants(count: int):
        pass

    (cls,) = chain(wants)
    with pytest.raises(MissingFactError):
        cls(LimitedFacts(Quisten(), cls.requires)).initial_value()
    facts = Quisten()
    facts.push(FactKey("count", int), "three")
    with pytest.raises(InvalidFactError):
        cls(LimitedFacts(facts, cls.requires)).initial_value()


def test_a_step_function_that_drops_its_workflow_keeps_the_running_step_sound():
    def later():
        pass

    def first():
        # the host lets go of the workflow while its step runs
        held.pop("steps")
        held["cls"]._FormStepImpl__state = None
        gc.collect()
        [(i, i + 1, i + 2) for i in range(10000)]
        return reading(1), later

    steps = {}
    steps[first] = build_step("w", steps, first)
    steps[later] = build_step("w", steps, later)
    held = {"steps": steps, "cls": steps[first]}
    step = steps[first](LimitedFacts(Quisten(), steps[first].requires))
    nxt = steps[later]
    del steps
    assert step.initial_value() == reading(1)
    assert step._FormStepImpl__next_step is nxt


def test_the_registry_is_written_once_per_checkpoint():
    facts = Quisten()
    (cls,) = chain(named_step)
    view = LimitedFacts(facts, cls.requires)
    cls(view).initial_value()
    with pytest.raises(FormWorkflowFactAlreadyWritten):
        cls(view).initial_value()


def test_finalize_needs_an_initial_value_and_a_payload():
    facts = Quisten()
    first, _ = chain(ask_count, ask_spacing)
    step = first(LimitedFacts(facts, first.requires))
    with pytest.raises(WorkflowImplementationError, match=r"^Initial value needs to be set!$"):
        step.finalize_value({"value": 1})
    step.initial_value()
    with pytest.raises(WorkflowImplementationError, match=r"^Requires UI data\.$"):
        step.finalize_value(None)
    assert step.finalize_value(data={"value": 2}, extra="ignored")[0].data == Reading(2)


# ---------------------------------------------------------------------------
# Declaring workflows on an owner class


def outside_step(count: Reading):
    return {"count": count}


class Camera:
    def __init__(self, label="cam"):
        self.label = label

    @workflow
    def capture(self):
        return reading(1, "count"), self.confirm

    @capture.step
    def confirm(self, count: Reading):
        return {"label": self.label, "count": count.value}

    @workflow(name="calibrate", allow_multiple_concurrent_sessions=False)
    @classmethod
    def calibration(cls):
        return reading(0, "offset"), cls.check

    @calibration.step
    @staticmethod
    def check(offset: Reading):
        return offset.value

    calibration.step(outside_step)


def test_the_decorator_makes_builders():
    builder = Camera.__dict__["capture"]
    assert isinstance(builder, ActionWorkflowBuilder) and is_workflow_builder(builder)
    assert not is_workflow_builder(Camera.confirm)
    assert builder._name == "capture" and builder._allow_multiple_concurrent_sessions is True
    assert builder._raw_steps == {Camera.confirm}
    assert builder.__orig_class__ == ActionWorkflowBuilder[tillery.SessionT]
    assert Camera.__dict__["calibration"]._name == "calibrate"
    assert isinstance(Camera.__dict__["calibration"]._entry, classmethod)

    assert isinstance(workflow(), type(workflow(name="x"))) and not is_workflow_builder(workflow(None))
    assert workflow(name="")(plain)._name == "plain"


def test_registering_a_step_twice_is_refused():
    builder = ActionWorkflowBuilder("w", plain)
    assert builder.step(named_step) is named_step
    with pytest.raises(WorkflowImplementationError, match=r"^Step named_step already registered!$"):
        builder.step(named_step)

    def named_step_again():
        pass

    named_step_again.__name__ = "named_step"
    builder.step(named_step_again)
    builder.step(plain)  # the entry itself may be registered as a step too
    assert len(builder._raw_steps) == 3


def test_reading_a_builder_binds_its_entry():
    assert Camera.capture is Camera.__dict__["capture"]
    assert Camera.capture(Camera("direct"))[1].__self__.label == "direct"
    cam = Camera()
    bound = cam.capture
    assert isinstance(bound, _BoundWorkflowBuilder) and bound == cam.capture
    assert bound._bound_entry.__self__ is cam and bound.__name__ == "capture"
    assert bound()[0] == reading(1, "count")
    assert cam.calibration._bound_entry.__self__ is Camera
    with pytest.raises(AttributeError):
        bound._builder = None


def test_workflow_binds_steps_to_the_owner():
    cam = Camera("left")
    wf = Camera.capture.workflow(cam, "plant")
    assert isinstance(wf, Workflow) and wf.workflow_name == "plant.capture"
    assert wf.allow_multiple_concurrent_sessions is True
    assert repr(wf.first_step(LimitedFacts(Quisten(), ()))) == "plant.capture_capture"
    assert wf.first_step._step_fn.__self__ is cam
    assert Camera.capture.workflow(cam).workflow_name == "capture"

    facts = Quisten()
    step, _ = show(facts, wf.first_step)
    _, second = submit(facts, step, {"value": 9})
    step, value = show(facts, second)
    assert value is None and step.finalize_value(None)[1].data == {"label": "left", "count": 9}
    assert second._step_fn.__self__ is cam


def test_class_and_static_entries_and_outside_steps():
    wf = Camera().calibration.workflow(Camera(), "")
    assert wf.workflow_name == "calibrate" and wf.allow_multiple_concurrent_sessions is False
    assert wf.first_step._step_fn.__self__ is Camera
    facts = Quisten()
    step, _ = show(facts, wf.first_step)
    _, check = submit(facts, step, {"value": 3})
    assert check._step_fn is Camera.check  # the plain function of the static method
    step, _ = show(facts, check)
    assert step.finalize_value(None)[1].data == 3


def test_workflows_of_an_owner_are_collected_by_name():
    class Base:
        @workflow(name="shared")
        def first(self):
            return None

    class Owner(Base):
        @workflow(name="shared")
        def second(self):  # sorts later: its workflow wins the name
            return "second"

        @workflow
        def other(self):
            return None

    owner = Owner()
    workflows = get_workflows(owner, "")
    assert list(workflows) == ["shared", "other"]
    step, _ = show(Quisten(), workflows["shared"].first_step)
    assert step.finalize_value(None)[1].data == "second"
    assert get_workflows(object(), "x") == {}
    assert list(get_workflows(Camera(), "lab")) == ["lab.calibrate", "lab.capture"]


def test_steps_that_are_not_class_attributes_are_used_as_they_are():
    def elsewhere(count: Reading):  # the owner's "elsewhere" is another function
        return count

    class Owner:
        @workflow
        def start(self):
            return reading(1, "count"), outside_step

        @workflow
        def second(self):
            return reading(1, "count"), elsewhere

        def elsewhere(self):
            pass

    Owner.start.step(outside_step)
    Owner.second.step(elsewhere)
    facts = Quisten()
    wf = Owner.start.workflow(Owner())
    step, _ = show(facts, wf.first_step)
    _, nxt = submit(facts, step, {"value": 2})
    assert nxt._step_fn is outside_step
    step, _ = show(facts, nxt)
    assert step.finalize_value(None)[1].data == {"count": Reading(2)}
    facts = Quisten()
    step, _ = show(facts, Owner.second.workflow(Owner()).first_step)
    _, nxt = submit(facts, step, {"value": 3})
    assert nxt._step_fn is elsewhere

    Owner.start.step(Nameless())
    with pytest.raises(WorkflowImplementationError, match="has no __name__"):
        Owner.start.workflow(Owner())


def test_generated_classes_die_with_their_workflow():
    first_steps = [weakref.ref(Camera.capture.workflow(Camera()).first_step) for _ in range(3)]
    gc.collect()
    assert [ref() for ref in first_steps] == [None] * 3


def test_binding_refuses_what_it_cannot_call():
    class NotCallable:
        __name__ = "thing"

        def __repr__(self):
            return "a thing"

    class Owner:
        @workflow
        def start(self):
            return None

        thing = NotCallable()

    Owner.start.step(Owner.thing)
    with pytest.raises(TypeError, match=r"^Step a thing is not callable / bindable$"):
        Owner.start.workflow(Owner())

    class Nothing:
        def __repr__(self):
            return "nothing"

    class Owner2:
        @workflow
        def start(self):
            return None

    Owner2.start.step(Nothing())
    with pytest.raises(TypeError, match=r"^Step nothing has no __name__ and is not callable$"):
        Owner2.start.workflow(Owner2())

    class Owner3:
        @workflow
        def start(self):
            return None

    Owner3.start.step(functools.partial(plain, 1))
    with pytest.raises(TypeError, match=r"^partial\(\.\.\.\) step functions are not supported"):
        Owner3.start.workflow(Owner3())


# ---------------------------------------------------------------------------
# End to end: declared workflows run by the engine


class Greenhouse:
    """Plants a crop: how many rows, then the spacing, then a summary."""

    def __init__(self, crop="basil"):
        self.crop = crop

    @workflow(name="planting")
    def choose(self, out: FactOutput):
        out.push_fact(self.crop, name="crop")
        return reading(3, "rows"), self.spacing

    @choose.step
    def spacing(self, rows: Store[Reading], crop: str):
        if rows.value < 0:
            return "not user data", self.confirm
        return reading(rows.value * 10, "spacing_cm"), self.confirm

    @choose.step
    def confirm(
        self,
        spacing_cm: Annotated[Reading, StoreMeta(path=("layout", "spacing"))],
        crop: Annotated[str, StoreMeta(path="crop")],
    ):
        return {"crop": crop, "spacing": spacing_cm.value}

    @workflow
    def broken(self):
        return reading(1, "rows"), self.needs_missing

    @broken.step
    def needs_missing(self, nowhere: int):
        return None


@pytest.fixture
def engine(monkeypatch):
    """An engine running the greenhouse workflows; the host stores the
    marked inputs of a session when it finishes."""
    outputs = {}

    def on_finish(session):
        store(outputs.setdefault(session.uuid, {}), session.facts)

    monkeypatch.setattr(Session, "on_finish", on_finish)
    eng = Brannock()
    for wf in get_workflows(Greenhouse(), "gh").values():
        eng.register_workflow(wf)
    eng.outputs = outputs
    return eng


def ok(answer, finished=False):
    assert isinstance(answer, RequestReturnValueSuccess), answer
    assert answer.session_finished is finished
    return answer


def test_a_declared_workflow_runs_forward_and_back(engine):
    shown = ok(engine.workflow_session_start(SessionStart("gh.planting")))
    sid = shown.session_id
    assert shown.session_data == {"default": 3, "metadata": None}

    shown = ok(engine.session_next(SessionNext(sid, shown.last_step_index, {"value": 4})))
    assert shown.session_data["default"] == 40
    back = ok(engine.session_previous(SessionPrevious(sid, shown.last_step_index)))
    assert back.session_data is None

    shown = ok(engine.session_next(SessionNext(sid, back.last_step_index, {"value": 5})))
    assert shown.session_data["default"] == 50
    done = ok(engine.session_next(SessionNext(sid, shown.last_step_index, {"value": 55})), finished=True)
    assert done.session_data == {"crop": "basil", "spacing": 55}
    assert engine.outputs[sid] == {"rows": Reading(5), "layout": {"spacing": Reading(55)}, "crop": "basil"}


def test_bad_steps_are_answered_as_records_and_leave_other_sessions_alone(engine):
    other = ok(engine.workflow_session_start(SessionStart("gh.planting")))

    shown = ok(engine.workflow_session_start(SessionStart("gh.planting")))
    answer = engine.session_next(SessionNext(shown.session_id, shown.last_step_index, {"value": -1}))
    assert isinstance(answer, RequestReturnValueException)
    assert "Workflow not finished but not returning Ostrel Data <class 'str'>." in answer.exception

    shown = ok(engine.workflow_session_start(SessionStart("gh.broken")))
    answer = engine.session_next(SessionNext(shown.session_id, shown.last_step_index, {"value": 1}))
    assert isinstance(answer, RequestReturnValueException)
    assert "Missing 'nowhere' of type int." in answer.exception

    shown = ok(engine.session_next(SessionNext(other.session_id, other.last_step_index, {"value": 2})))
    assert shown.session_data["default"] == 20
    ok(engine.session_abort(SessionAbort(other.session_id)), finished=True)
    assert engine.outputs == {}


def test_a_step_that_cannot_be_read_is_refused_when_the_workflow_is_built():
    class Owner:
        @workflow
        def start(self, count):
            return None

    with pytest.raises(WorkflowImplementationError, match="parameter 'count' must be annotated"):
        get_workflows(Owner(), "")


class PrintSize(Carvell):
    SMALL = "10x15"
    LARGE = "20x30"


@dataclass
class PhotoOrder(Pellam):
    copies: int = 1
    size: PrintSize = PrintSize.SMALL


class PhotoShop:
    """Takes an order, asks to place it, and finishes; `busy` names the step
    functions that are refused for now."""

    def __init__(self):
        self.busy = set()

    @workflow(name="order")
    def order(self):
        return UserData(PhotoOrder(), lookup_str="order"), self.confirm

    @order.step
    def confirm(self, order: PhotoOrder):
        if "confirm" in self.busy:
            raise TemporaryWorkflowError("printer busy")
        return UserData(False, lookup_str="place", metadata={"display_name": "Place the order?"}), self.placed

    @order.step
    def placed(self, order: PhotoOrder, place: bool):
        return {"copies": order.copies, "place": place}

    @workflow(name="count")
    def count(self):
        return UserData(1, lookup_str="rows"), self.enough

    @count.step
    def enough(self, rows: int):
        return UserData(rows > 2, lookup_str="enough", metadata={"display_name": "Enough?"})

    @workflow(name="measure")
    def measure(self):
        return UserData(None, lookup_str="width", ostrel_data_type=int, metadata={"display_name": "Width"}), self.ratio

    @measure.step
    def ratio(self, width: int):
        return UserData(width, lookup_str="ratio", ostrel_data_type=float), self.measured

    @measure.step
    def measured(self, width: int, ratio: float):
        return {"width": width, "ratio": ratio}

    @workflow(name="reorder", allow_multiple_concurrent_sessions=False)
    def reorder(self):
        return {"copies": 1}


@pytest.fixture
def shop():
    owner = PhotoShop()
    eng = Brannock()
    for wf in get_workflows(owner, "shop").values():
        eng.register_workflow(wf)
    eng.owner = owner
    return eng


def refuse_reverts(monkeypatch):
    def revert(self, _, produced):
        raise TemporaryWorkflowError("wait")

    monkeypatch.setattr(FormStep, "revert", revert)


@pytest.mark.parametrize("payload", [{"copies": "twelve"}, {"size": "huge"}, ["2"], None])
def test_a_generated_step_keeps_the_session_when_the_form_does_not_parse(shop, payload):
    shown = ok(shop.workflow_session_start(SessionStart("shop.order")))
    sid = shown.session_id
    answer = shop.session_next(SessionNext(sid, shown.last_step_index, payload))
    assert isinstance(answer, RequestReturnValueException)
    # No payload at all is the host's fault, not the user's.
    assert answer.fatal is (payload is None)
    if payload is None:
        return
    assert answer.last_step_index == 0
    shown = ok(shop.session_next(SessionNext(sid, answer.last_step_index, {"copies": 2})))
    assert (shown.session_data["display_name"], shown.session_data["default"]) == ("Place the order?", False)
    assert shown.session_data["kind"] == "FieldBool"
    refused = shop.session_next(SessionNext(sid, shown.last_step_index, "yes"))
    assert (refused.fatal, refused.last_step_index) == (False, 2)
    done = ok(shop.session_next(SessionNext(sid, refused.last_step_index, True)), finished=True)
    assert done.session_data == {"copies": 2, "place": True}


def test_going_back_over_generated_steps_is_all_or_nothing(shop, monkeypatch):
    shown = ok(shop.workflow_session_start(SessionStart("shop.order")))
    sid = shown.session_id
    shown = ok(shop.session_next(SessionNext(sid, shown.last_step_index, {"copies": 3})))
    session = shop._sessions[sid][0]
    before = {key: list(stack) for key, stack in session.facts._stacks.items()}
    with monkeypatch.context() as m:
        refuse_reverts(m)
        answer = shop.session_previous(SessionPrevious(sid, shown.last_step_index))
    assert (answer.exception, answer.fatal, answer.last_step_index) == ("wait", False, 2)
    assert {key: list(stack) for key, stack in session.facts._stacks.items()} == before
    back = ok(shop.session_previous(SessionPrevious(sid, shown.last_step_index)))
    assert back.last_step_index == 0

    # The way back after a refused step function reaches the submitted step
    # even when a revert refuses on it.
    shop.owner.busy.add("confirm")
    with monkeypatch.context() as m:
        refuse_reverts(m)
        answer = shop.session_next(SessionNext(sid, back.last_step_index, {"copies": 4}))
    assert answer.exception == "printer busy. Rolling back one step resulted in another exception: wait."
    assert (answer.fatal, answer.last_step_index) == (False, 0)
    shop.owner.busy.clear()
    shown = ok(shop.session_next(SessionNext(sid, answer.last_step_index, {"copies": 5})))
    assert shown.last_step_index == 2
    done = ok(shop.session_next(SessionNext(sid, shown.last_step_index, False)), finished=True)
    assert done.session_data == {"copies": 5, "place": False}


@pytest.mark.parametrize("refused", [2, 3])
def test_a_refused_touch_around_the_finishing_submit_keeps_the_user_where_the_answer_says(shop, monkeypatch, refused):
    """The submit of the confirmation leads to the finishing step, which
    the engine submits on its own: touches 2 and 3 are that submit's."""
    shown = ok(shop.workflow_session_start(SessionStart("shop.order")))
    sid = shown.session_id
    shown = ok(shop.session_next(SessionNext(sid, shown.last_step_index, {"copies": 2})))
    touch, count = Session.touch, [0]

    def refusing(self):
        count[0] += 1
        if count[0] == refused:
            raise TemporaryWorkflowError("store busy")
        touch(self)

    monkeypatch.setattr(Session, "touch", refusing)
    answer = shop.session_next(SessionNext(sid, shown.last_step_index, True))
    if refused == 3:  # the workflow had finished: that is the answer
        assert ok(answer, finished=True).session_data == {"copies": 2, "place": True}
        assert shop._sessions == {}
        return
    assert (answer.exception, answer.fatal, answer.last_step_index) == ("store busy", False, 2)
    assert "confirm" in repr(shop._sessions[sid][0].current_step)
    done = ok(shop.session_next(SessionNext(sid, answer.last_step_index, False)), finished=True)
    assert done.session_data == {"copies": 2, "place": False}


def test_generated_forms_are_named_by_lookup_text_and_shown_by_declared_type(shop):
    shown = ok(shop.workflow_session_start(SessionStart("shop.order")))
    assert (shown.session_data["name"], shown.session_data["display_name"]) == ("order", "Order")
    shown = ok(shop.workflow_session_start(SessionStart("shop.measure")))
    assert shown.session_data == {
        "name": "width", "display_name": "Width", "description": None, "default": None, "kind": "FieldInteger",
    }
    shown = ok(shop.session_next(SessionNext(shown.session_id, shown.last_step_index, 4)))
    assert (shown.session_data["kind"], shown.session_data["default"]) == ("FieldFloat", 4.0)
    done = ok(shop.session_next(SessionNext(shown.session_id, shown.last_step_index, 2.5)), finished=True)
    assert done.session_data == {"width": 4, "ratio": 2.5}


@pytest.mark.parametrize("rows, enough", [(3, True), (1, False)])
def test_a_generated_workflow_finishes_with_a_plain_value_as_its_field(shop, rows, enough):
    shown = ok(shop.workflow_session_start(SessionStart("shop.count")))
    done = ok(shop.session_next(SessionNext(shown.session_id, shown.last_step_index, rows)), finished=True)
    assert done.session_data == {
        "name": "enough", "display_name": "Enough?", "description": None, "default": enough, "kind": "FieldBool",
    }
    assert shop._sessions == {}


@pytest.mark.parametrize(
    "value, lookup",
    [
        (PhotoOrder(copies=2), "photo"),
        (PrintSize.LARGE, "print_size_choice"),
        (Haskett[int]([1, 2]), "nums"),
        (Skelby(), "shots"),
        (Drevant(), "region"),
    ],
    ids=["record", "enumeration", "list", "image-collection", "image-sequence"],
)
@pytest.mark.parametrize("metadata", [None, {"name": "photos", "description": "d"}], ids=["lookup", "metadata-name"])
def test_a_finishing_configurable_value_is_named_as_a_shown_form_is(value, lookup, metadata):
    """The last form of a session is named by its lookup text, or by a
    "name" in its metadata, as the same value on a shown step is; the
    naming never costs the session the user's answers."""

    class Kiosk:
        @workflow
        def intake(self):
            return UserData(1, lookup_str="rows"), self.done

        @intake.step
        def done(self, rows: int):
            return UserData(value, lookup_str=lookup, metadata=metadata)

    eng = Brannock()
    for wf in get_workflows(Kiosk(), "").values():
        eng.register_workflow(wf)
    shown = ok(eng.workflow_session_start(SessionStart("intake")))
    done = ok(eng.session_next(SessionNext(shown.session_id, shown.last_step_index, 2)), finished=True)
    as_shown = FormStep.to_ui(None, UserData(value, lookup_str=lookup, metadata=metadata))
    assert done.session_data == as_shown
    assert done.session_data["name"] == (metadata or {}).get("name", lookup)


@pytest.mark.parametrize("error", [TemporaryWorkflowError("later"), OSError("disk")])
def test_a_generated_workflow_that_finishes_at_once_and_fails_is_a_failed_start(shop, monkeypatch, error):
    def on_finish(session):
        raise error

    monkeypatch.setattr(Session, "on_finish", on_finish)
    answer = shop.workflow_session_start(SessionStart("shop.reorder"))
    assert isinstance(answer, RequestReturnValueException)
    assert answer.session_id is not None and answer.last_step_index is None and answer.fatal is True
    assert answer.exception.endswith(str(error))
    assert shop._sessions == {}
    monkeypatch.undo()
    ok(shop.workflow_session_start(SessionStart("shop.reorder")), finished=True)


EXIT_SCRIPT = """
from halvorn.vantry.io.interface import SessionStart
from halvorn.vantry.utils.tillery import FactOutput, get_workflows, workflow
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import UserData

class Owner:
    @workflow
    def start(self, out: FactOutput):
        out.push_fact(1, name="one")
        return UserData({"a": 1}, lookup_str="a"), self.next

    @start.step
    def next(self, one: int):
        return None

engine = Brannock()
for wf in get_workflows(Owner(), "o").values():
    engine.register_workflow(wf)
live = engine.workflow_session_start(SessionStart("o.start"))
assert live.session_finished is False, live
"""


def test_a_live_session_of_generated_steps_leaves_the_interpreter_cleanly():
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""


def test_sessions_of_one_declared_workflow_run_in_parallel(engine):

    errors = []

    def run(rows):
        try:
            for _ in range(20):
                shown = ok(engine.workflow_session_start(SessionStart("gh.planting")))
                sid = shown.session_id
                shown = ok(engine.session_next(SessionNext(sid, shown.last_step_index, {"value": rows})))
                done = ok(engine.session_next(SessionNext(sid, shown.last_step_index, {"value": rows * 2})), True)
                assert done.session_data == {"crop": "basil", "spacing": rows * 2}
                assert engine.outputs[sid]["rows"] == Reading(rows)
        except BaseException as e:  # reported below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(rows,)) for rows in range(1, 9)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert len(engine.outputs) == 160
