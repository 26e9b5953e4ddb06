"""One submit of a generated step through the engine.

Both sides run the same two-step workflow through the same `Brannock`:
the first step shows a value; its submit stores the user's value as a
fact, and the second step reads two facts as its inputs, writes a fact of
its own, records which of its inputs is stored on final submit, and shows
a value. Ours declares the steps as decorated step functions; the peer is
the same pair written by hand as `FormStep` classes. Each timing is one
submit followed by going back, which leaves the session as it was.
"""

from __future__ import annotations

from run import Case

from halvorn.vantry.core.exceptions import MissingFactError
from halvorn.vantry.io.interface import (
    RequestReturnValueSuccess,
    SessionNext,
    SessionPrevious,
    SessionStart,
)
from halvorn.vantry.utils.tillery import (
    FactOutput,
    Store,
    get_workflows,
    store_fact_key,
    workflow,
)
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.session import FormStep, UserData, Workflow


class Rows:
    """A small configurable value: what the steps and the engine call."""

    __slots__ = ("value",)

    def __init__(self, value: int) -> None:
        self.value = value

    def build_field(self, *, name=None, metadata=None):
        return {"default": self.value}

    def serialize_to_disk_representation(self):
        return {"value": self.value}

    @classmethod
    def from_defaults(cls, payload):
        return cls(payload["value"])


class Greenhouse:
    @workflow(name="planting")
    def choose(self, out: FactOutput):
        out.push_fact("basil", name="crop")
        return UserData(Rows(3), lookup_str="rows"), self.spacing

    @choose.step
    def spacing(self, out: FactOutput, rows: Store[Rows], crop: str):
        out.push_fact(crop, name="planted")
        return UserData(Rows(rows.value * 10), lookup_str="spacing"), self.confirm

    @choose.step
    def confirm(self, spacing: Rows):
        return {"spacing": spacing.value}


ROWS = FactKey("rows", Rows)
CROP = FactKey("crop", str)
PLANTED = FactKey("planted", str)


def record_storage(facts, step, specs) -> None:
    try:
        registry = dict(facts.require_typed(store_fact_key))
    except MissingFactError:
        registry = {}
    registry[step] = specs
    facts.push(store_fact_key, registry)


class PeerStep(FormStep):
    """Shows `self.shown`; a submit turns the payload into the same kind of
    value and moves on to `next_step`."""

    next_step: type[FormStep] | None = None

    def finalize_value(self, data):
        shown = self.shown
        data_type = shown.resolved_ostrel_data_type
        value = self.from_ui(data_type, data)
        return UserData(value, lookup_str=shown.resolved_lookup_str, ostrel_data_type=data_type), self.next_step


class PeerChoose(PeerStep):
    requires = (store_fact_key,)

    def initial_value(self):
        record_storage(self.facts, PeerChoose, ())
        self.facts.push(CROP, "basil")
        self.shown = UserData(Rows(3), lookup_str="rows")
        return self.shown


class PeerSpacing(PeerStep):
    requires = (ROWS, CROP, store_fact_key)

    def initial_value(self):
        facts = self.facts
        rows = facts.require_typed(ROWS)
        crop = facts.require_typed(CROP)
        record_storage(facts, PeerSpacing, (("rows", Rows, ("rows",)),))
        facts.push(PLANTED, crop)
        self.shown = UserData(Rows(rows.value * 10), lookup_str="spacing")
        return self.shown


class PeerConfirm(FormStep):
    requires = (FactKey("spacing", Rows), store_fact_key)

    def finalize_value(self, data):
        return None, None


PeerChoose.next_step, PeerSpacing.next_step = PeerSpacing, PeerConfirm

ENGINE = Brannock()
for wf in get_workflows(Greenhouse(), "ours").values():
    ENGINE.register_workflow(wf)
ENGINE.register_workflow(Workflow("peer.planting", PeerChoose))


def _session(name: str):
    shown = ENGINE.workflow_session_start(SessionStart(name))
    assert isinstance(shown, RequestReturnValueSuccess), shown
    sid = shown.session_id
    submit = SessionNext(sid, shown.last_step_index, {"value": 4})
    answer = ENGINE.session_next(submit)
    assert isinstance(answer, RequestReturnValueSuccess) and answer.session_data == {"default": 40}, answer
    back = SessionPrevious(sid, answer.last_step_index)
    assert isinstance(ENGINE.session_previous(back), RequestReturnValueSuccess)
    return submit, back


OURS_NEXT, OURS_BACK = _session("ours.planting")
PEER_NEXT, PEER_BACK = _session("peer.planting")
next_, previous = ENGINE.session_next, ENGINE.session_previous

CASES = [
    Case(
        name="tillery generated step submit (Brannock)",
        ours="next_(OURS_NEXT); previous(OURS_BACK)",
        peer="next_(PEER_NEXT); previous(PEER_BACK)",
        peer_name="hand-written FormStep, same engine",
        target=1.3,
        number=2_000,
        namespace=globals(),
    ),
]
