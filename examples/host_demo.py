"""A small host script: what halvorn.vantry offers so far.

Run with `scripts/dev example`.
"""

from datetime import datetime
from typing import Annotated

from halvorn.vantry.core.exceptions import MissingFactError
from halvorn.vantry.typing.lorvane import (
    get_implementation,
    resolve_generic_arg,
    type_args_of,
    type_key,
    type_key_class,
)
from halvorn.vantry.typing.trumble import Trumble
from halvorn.vantry.utils.tillery import FactOutput, Store, StoreMeta, get_workflows, workflow
from halvorn.vantry.utils.tillery import store as store_inputs
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import CheckpointMeta, LimitedFacts, Quisten
from halvorn.vantry.io.interface import (
    SessionAbort,
    SessionNext,
    SessionPrevious,
    SessionStart,
    WorkflowResult,
)
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, Session, UserData, Workflow


class Series(Trumble):
    """A generic container that remembers what it holds."""


class Exporter:
    """Base of the host's exporters; each is found by its type key."""


class CsvExporter(Exporter):
    pass


class JsonLinesExporter(Exporter):
    pass


def main() -> None:
    print("== Generic subscription")
    ints = Series[int]
    print(f"Series[int] -> {ints.__name__}, a subclass of Series: {issubclass(ints, Series)}")
    print(f"cached: Series[int] is Series[int] -> {Series[int] is ints}")
    print(f"typing alias: {ints.typing_alias()}")

    print("\n== Type arguments")
    print(f"type_args_of(Series[int, str]) -> {type_args_of(Series[int, str])}")
    print(f"type_args_of(list[float], of=list) -> {type_args_of(list[float], of=list)}")
    print(f"resolve_generic_arg(dict[str, int], index=1) -> {resolve_generic_arg(dict[str, int], index=1)}")

    print("\n== Type keys")
    for tp in (CsvExporter, JsonLinesExporter, "JsonLinesExporter"):
        print(f"type_key_class({tp!r}) -> {type_key_class(tp)!r}")
    print(f"type_key(3.5) -> {type_key(3.5)!r}")

    print("\n== Implementation lookup")
    for name in ("csv_exporter", "json_lines_exporter"):
        print(f"get_implementation(Exporter, {name!r}) -> {get_implementation(Exporter, name).__name__}")


    print("\n== Facts with checkpoints")
    store = Quisten()
    name, age = FactKey("name", str), FactKey("age", int)

    def close(step: str, view: LimitedFacts) -> None:
        store.push_checkpoint(
            checkpoint_meta=CheckpointMeta(step=step, touched_keys=view.produced_keys, timestamp=datetime.now())
        )

    first = LimitedFacts(store, ())
    first.push(name, "Ada")
    close("ask name", first)
    second = LimitedFacts(store, (name,))
    second.push(age, 36)
    second.push(FactKey("greeting", str), f"Hello, {second.require_typed(name)}")
    close("ask age", second)
    print(f"after two steps: age={store.require_typed(age)}, current step={store.current_step!r}")
    changes, meta = store.rollback_checkpoint()
    print(f"rolled back {meta.step!r}: " + ", ".join(f"{k} {c.old_value!r} -> {c.new_value!r}" for k, c in changes.items()))
    try:
        store.require_typed(age)
    except MissingFactError as e:
        print(f"age is gone again: {e}")


    workflow_demo()
    step_function_demo()


# A two-form workflow: ask a name, then an age, then finish with both.
NAME = FactKey("name", str)


class AskName(FormStep):
    def initial_value(self):
        return {"question": "What is your name?"}

    def finalize_value(self, parameters):
        return UserData(parameters["name"], lookup_str="name", ostrel_data_type=str), AskAge


class AskAge(FormStep):
    requires = (NAME,)

    def initial_value(self):
        return {"question": f"How old are you, {self.facts.require_typed(NAME)}?"}

    def finalize_value(self, parameters):
        name = self.facts.require_typed(NAME)
        return None, WorkflowResult({"name": name, "age": parameters["age"]})


def workflow_demo() -> None:
    print("\n== Workflow sessions")
    engine = Brannock(poll_interval_seconds=0.5)
    engine.register_workflow(Workflow("profile", AskName))
    engine.start()  # expires idle sessions in the background
    try:
        answer = engine.workflow_session_start(SessionStart("profile"))
        sid = answer.session_id
        print(f"start    -> step {answer.last_step_index}: {answer.session_data}")
        answer = engine.session_next(SessionNext(sid, answer.last_step_index, {"name": "Ada"}))
        print(f"next     -> step {answer.last_step_index}: {answer.session_data}")
        answer = engine.session_previous(SessionPrevious(sid, answer.last_step_index))
        print(f"previous -> step {answer.last_step_index}, back at the name")
        answer = engine.session_next(SessionNext(sid, answer.last_step_index, {"name": "Grace"}))
        print(f"next     -> step {answer.last_step_index}: {answer.session_data}")
        answer = engine.session_next(SessionNext(sid, answer.last_step_index, {"age": 36}))
        print(f"next     -> finished={answer.session_finished}: {answer.session_data}")
        gone = engine.session_abort(SessionAbort(sid))
        print(f"abort    -> {gone.exception} (fatal={gone.fatal})")
    finally:
        engine.stop()


class Greenhouse:
    """The same kind of workflow declared as step functions: each parameter
    is a fact of the session, and the marked ones are stored when the
    session finishes."""

    def __init__(self, crop: str) -> None:
        self.crop = crop

    @workflow(name="planting")
    def rows(self, out: FactOutput):
        out.push_fact(self.crop, name="crop")
        return UserData(3, lookup_str="rows"), self.spacing

    @rows.step
    def spacing(self, rows: Store[int]):
        return UserData(rows * 10, lookup_str="spacing_cm"), self.confirm

    @rows.step
    def confirm(self, crop: str, spacing_cm: Annotated[int, StoreMeta(path=("layout", "spacing_cm"))]):
        return {"summary": f"{crop} every {spacing_cm} cm"}


def step_function_demo() -> None:
    print("\n== Step-function workflow")
    outputs: dict = {}

    def keep_stored_inputs(session: Session) -> None:
        # The session is finishing and its facts are still there.
        store_inputs(outputs.setdefault(session.uuid, {}), session.facts)

    Session.on_finish = keep_stored_inputs
    engine = Brannock()
    for wf in get_workflows(Greenhouse("basil"), owner_name="greenhouse").values():
        engine.register_workflow(wf)
    answer = engine.workflow_session_start(SessionStart("greenhouse.planting"))
    sid = answer.session_id
    print(f"start    -> step {answer.last_step_index}: {answer.session_data}")
    answer = engine.session_next(SessionNext(sid, answer.last_step_index, 4))
    print(f"next     -> step {answer.last_step_index}: {answer.session_data}")
    answer = engine.session_previous(SessionPrevious(sid, answer.last_step_index))
    print(f"previous -> step {answer.last_step_index}, back at the rows")
    answer = engine.session_next(SessionNext(sid, answer.last_step_index, 5))
    print(f"next     -> step {answer.last_step_index}: {answer.session_data}")
    answer = engine.session_next(SessionNext(sid, answer.last_step_index, 45))
    print(f"next     -> finished={answer.session_finished}: {answer.session_data}")
    print(f"stored inputs: {outputs[sid]}")


if __name__ == "__main__":
    main()
