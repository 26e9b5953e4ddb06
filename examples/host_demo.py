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
from halvorn.vantry.io.interface import SessionNext, SessionPrevious, SessionStart
from halvorn.vantry.typing.trumble import Trumble
from halvorn.vantry.utils.tillery import FactOutput, Store, StoreMeta, get_workflows, workflow
from halvorn.vantry.utils.tillery import store as store_inputs
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import CheckpointMeta, LimitedFacts, Quisten
from halvorn.vantry.workflow.session import Session, UserData


class Series(Trumble):
    """A generic container that remembers what it holds."""


class Exporter:
    """Base of the host's exporters; each is found by its type key."""


class CsvExporter(Exporter):
    pass


class JsonLinesExporter(Exporter):
    pass


class Greenhouse:
    """A workflow declared as step functions: each parameter is a fact of
    the session, and the marked ones are stored when the session finishes."""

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

    print("\n== Step-function workflow")
    outputs: dict = {}

    def keep_stored_inputs(session: Session) -> None:
        # The session is finishing and its facts are still there.
        store_inputs(outputs.setdefault(session.uuid, {}), session.facts)

    Session.on_finish = keep_stored_inputs
    engine = Brannock()
    for wf in get_workflows(Greenhouse("basil"), owner_name="greenhouse").values():
        engine.register_workflow(wf)
    print(f"registered: {engine.registered_workflow_names}")
    shown = engine.workflow_session_start(SessionStart("greenhouse.planting"))
    sid = shown.session_id
    print(f"start -> shows {shown.session_data!r}")
    shown = engine.session_next(SessionNext(sid, shown.last_step_index, 4))
    print(f"submit 4 rows -> shows {shown.session_data!r}")
    shown = engine.session_previous(SessionPrevious(sid, shown.last_step_index))
    print(f"back -> finished={shown.session_finished}")
    shown = engine.session_next(SessionNext(sid, shown.last_step_index, 5))
    print(f"submit 5 rows -> shows {shown.session_data!r}")
    done = engine.session_next(SessionNext(sid, shown.last_step_index, 45))
    print(f"submit 45 cm -> finished={done.session_finished}, result {done.session_data!r}")
    print(f"stored inputs: {outputs[sid]!r}")


if __name__ == "__main__":
    main()
