"""A small host script: a tour of what halvorn.vantry offers.

Run with `scripts/dev example`.
"""

import enum
import json
import tempfile
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from pprint import pformat
from uuid import UUID
from typing import Annotated, Any, Generic, TypeVarTuple, Unpack

import numpy as np

from halvorn.vantry.core.exceptions import MissingFactError
from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.morvell import Morvell
from halvorn.vantry.data.norrish import Norrish
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.data.skelby import Skelby
from halvorn.vantry.data.wendrel import Wendrel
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
    RequestReturnValue,
    RequestReturnValueException,
    RequestReturnValueSuccess,
    SessionAbort,
    SessionNext,
    SessionPrevious,
    SessionStart,
    WorkflowResult,
)
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.session import FormStep, UserData, Workflow


Items = TypeVarTuple("Items")


def succeeded(answer: RequestReturnValue) -> RequestReturnValueSuccess:
    """The answer of a request that worked; an error answer ends the tour."""
    if not isinstance(answer, RequestReturnValueSuccess):
        raise RuntimeError(f"request failed: {answer}")
    return answer


def session_of(answer: RequestReturnValue) -> UUID:
    """The session an answer names."""
    if answer.session_id is None:
        raise RuntimeError(f"no session: {answer}")
    return answer.session_id


class Units(enum.Enum):
    MILLIMETRES = "mm"
    INCHES = "in"


@dataclass
class Range(Pellam):
    low: float = 0.0
    high: float = 10.0


@dataclass
class ScanSettings(Pellam):
    """The host's configuration class: records nest, leaves are primitives."""

    title: str
    repeats: int = 1
    units: Units = Units.MILLIMETRES
    travel: Range = field(default_factory=Range, metadata={"description": "Stage travel"})
    verbose: bool = False


class Quality(Carvell):
    """A choice offered by its values."""

    DRAFT = "draft"
    FINAL = "final"


@dataclass
class Stamp(Pellam):
    text: str = "ok"
    size: int = 12


@dataclass
class PrintJob(Pellam):
    """A composite holding an optional, a list, a union, a free dictionary and
    an enumeration, some nested in each other."""

    quality: Quality = Quality.DRAFT
    copies: Wendrel[int] = field(default_factory=Wendrel[int])
    pages: Haskett[int] = field(default_factory=Haskett[int])
    finish: Morvell[Stamp | str] = field(default_factory=lambda: Morvell[Stamp | str]("plain"))
    extras: Norrish = field(default_factory=Norrish)
    stamps: Haskett[Wendrel[Stamp]] = field(default_factory=Haskett[Wendrel[Stamp]])


class Series(Trumble, Generic[Unpack[Items]]):
    """A generic container that remembers what it holds."""


class Exporter:
    """Base of the host's exporters; each is found by its type key."""


class CsvExporter(Exporter):
    pass


class JsonLinesExporter(Exporter):
    pass


def show_containers() -> None:
    print("\n== Containers and choices in a composite")
    job = PrintJob(
        quality=Quality.FINAL,
        copies=Wendrel[int](2),
        pages=Haskett[int]([1, 3]),
        finish=Morvell[Stamp | str](Stamp("approved", 9)),
        extras=Norrish(note="rush"),
        stamps=Haskett[Wendrel[Stamp]]([Wendrel[Stamp](Stamp()), Wendrel[Stamp]()]),
    )
    for child in job.build_field().fields:
        print(f"field {child.name!r}: {child.kind}, default {json.dumps(child.model_dump().get('default'))}")
    defaults = job.build_defaults()
    disk = job.serialize_to_disk_representation()
    print(f"defaults payload: {json.dumps(defaults)}")
    print(f"disk form:        {json.dumps(disk)}")
    # Each form reads back to an equal value.
    assert PrintJob.from_defaults(defaults) == job
    assert PrintJob.parse_from_disk_representation(disk) == job
    assert PrintJob.load_root_defaults(job.build_root_defaults()) == job
    print("defaults payload, disk form and root defaults all read back equal")
    print(f"the selection of True in a union of int and str: {Morvell[int | str](True).selected!r}")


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
    for key in ("csv_exporter", "json_lines_exporter"):
        print(f"get_implementation(Exporter, {key!r}) -> {get_implementation(Exporter, key).__name__}")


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

    print("\n== Configuration classes")
    settings = ScanSettings(title="overnight", repeats=3, travel=Range(high=25.5))
    ui_field = settings.build_field(metadata={"display_name": "Scan"})
    print("user-interface field (model_dump):")
    print(pformat(ui_field.model_dump(), sort_dicts=False, width=110))
    payload = settings.build_defaults()
    root = settings.build_root_defaults()
    disk = settings.serialize_to_disk_representation()
    print(f"defaults payload: {payload}")
    print(f"root defaults:    {root}")
    print(f"disk form:        {disk}")
    # The user interface submits the payload back; each form reads back equal.
    assert ScanSettings.from_defaults(payload) == settings
    assert ScanSettings.load_root_defaults(root) == settings
    assert ScanSettings.parse_from_disk_representation(disk) == settings
    edited = dict(payload, repeats=5, travel={"low": 1.0})
    print(f"an edited payload reads as: {ScanSettings.from_defaults(edited)}")

    show_containers()


def show_image_collection() -> None:
    print("\n== Image collection on disk")
    # Two small pictures as the host's camera gives them (OpenCV's BGR order).
    red = np.zeros((120, 160, 3), np.uint8)
    red[..., 2] = 255
    ramp = np.tile(np.arange(160, dtype=np.uint8), (120, 1))
    with tempfile.TemporaryDirectory() as tmp:
        directory = str(Path(tmp) / "album")
        album = Skelby.from_numpy_arrays(directory, [("red.png", red), ("ramp.png", ramp)])
        album.save_to_hdd()
        print(f"saved: {sorted(p.name for p in Path(directory).iterdir())}")
        disk = album.serialize_to_disk_representation()
        print(f"disk representation: {disk}")
        again = Skelby.parse_from_disk_representation(disk)
        for item in again.items:
            image = item["image"]
            print(f"reloaded {item['name']}: {image['mime']} {image['width']}x{image['height']}")
        print(f"all expected files loaded: {again.all_expected_files_loaded()}")
        print(f"field: {Skelby.build_field_for_type(again).model_dump(exclude={'default'})}")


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
        answer = succeeded(engine.workflow_session_start(SessionStart("profile")))
        sid = session_of(answer)
        print(f"start    -> step {answer.last_step_index}: {answer.session_data}")
        answer = succeeded(engine.session_next(SessionNext(sid, answer.last_step_index, {"name": "Ada"})))
        print(f"next     -> step {answer.last_step_index}: {answer.session_data}")
        answer = succeeded(engine.session_previous(SessionPrevious(sid, answer.last_step_index)))
        print(f"previous -> step {answer.last_step_index}, back at the name")
        answer = succeeded(engine.session_next(SessionNext(sid, answer.last_step_index, {"name": "Grace"})))
        print(f"next     -> step {answer.last_step_index}: {answer.session_data}")
        answer = succeeded(engine.session_next(SessionNext(sid, answer.last_step_index, {"age": 36})))
        print(f"next     -> finished={answer.session_finished}: {answer.session_data}")
        gone = engine.session_abort(SessionAbort(sid))
        assert isinstance(gone, RequestReturnValueException)
        print(f"abort    -> {gone.exception} (fatal={gone.fatal})")
    finally:
        engine.stop()


class Greenhouse:
    """The same kind of workflow declared as step functions: each parameter
    is a fact of the session, and the marked ones are stored when the
    session finishes."""

    def __init__(self, crop: str) -> None:
        self.crop = crop

    # The entry's declared return spares a checker inferring it from the
    # steps it names, whose own decorators need the entry first.
    @workflow(name="planting")
    def rows(self, out: FactOutput) -> Any:
        out.push_fact(self.crop, name="crop")
        return UserData(3, lookup_str="rows"), self.spacing

    @rows.step
    def spacing(self, rows: Store[int]):
        # The marker is for the builder; the step receives the int itself.
        return UserData(rows * 10, lookup_str="spacing_cm"), self.confirm

    @rows.step
    def confirm(self, crop: str, spacing_cm: Annotated[int, StoreMeta(path=("layout", "spacing_cm"))]):
        return {"summary": f"{crop} every {spacing_cm} cm"}


def step_function_demo() -> None:
    print("\n== Step-function workflow")
    outputs: dict = {}

    class KeepingEngine(Brannock):
        """The engine builds every session itself: a host acts on a
        session's end by overriding the engine's finish."""

        def _session_finish(self, session_id: Any) -> None:
            # The session is finishing and its facts are still there.
            session = self._sessions[session_id][0]
            store_inputs(outputs.setdefault(session.uuid, {}), session.facts)
            super()._session_finish(session_id)

    engine = KeepingEngine()
    for wf in get_workflows(Greenhouse("basil"), owner_name="greenhouse").values():
        engine.register_workflow(wf)
    answer = succeeded(engine.workflow_session_start(SessionStart("greenhouse.planting")))
    sid = session_of(answer)
    print(f"start    -> step {answer.last_step_index}: {answer.session_data}")
    answer = succeeded(engine.session_next(SessionNext(sid, answer.last_step_index, 4)))
    print(f"next     -> step {answer.last_step_index}: {answer.session_data}")
    answer = succeeded(engine.session_previous(SessionPrevious(sid, answer.last_step_index)))
    print(f"previous -> step {answer.last_step_index}, back at the rows")
    answer = succeeded(engine.session_next(SessionNext(sid, answer.last_step_index, 5)))
    print(f"next     -> step {answer.last_step_index}: {answer.session_data}")
    answer = succeeded(engine.session_next(SessionNext(sid, answer.last_step_index, 45)))
    print(f"next     -> finished={answer.session_finished}: {answer.session_data}")
    print(f"stored inputs: {outputs[sid]}")


if __name__ == "__main__":
    main()
    show_image_collection()
    workflow_demo()
    step_function_demo()
