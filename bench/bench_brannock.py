"""A next request against the same work done by hand.

A trivial two-step workflow whose steps lead to each other, so that every
request is an ordinary next: the current step's final value, its result
stored as a fact, the submit's checkpoint, the next step built with its fact
view, its initial value, its checkpoint and its payload. The peer makes
exactly those step calls and fact and checkpoint operations directly on a
session of its own; the difference is the engine: the session table and its
locks, the touches, the request and answer records.
"""

from __future__ import annotations

from datetime import datetime

from run import Case

from halvorn.vantry.io.interface import SessionNext, SessionStart, WorkflowResult
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import CheckpointMeta
from halvorn.vantry.workflow.session import FormStep, Session, UserData, Workflow


class Ping(FormStep):
    def initial_value(self):
        return {"ask": "ping"}

    def to_ui(self, value):
        return value

    def finalize_value(self, parameters):
        return UserData(parameters, lookup_str="answer", ostrel_data_type=int), Pong


class Pong(Ping):
    def finalize_value(self, parameters):
        return UserData(parameters, lookup_str="answer", ostrel_data_type=int), Ping


ENGINE = Brannock()
ENGINE.register_workflow(Workflow("ping", Ping))
_first = ENGINE.workflow_session_start(SessionStart("ping"))
SID = _first.session_id
STATE = {"index": _first.last_step_index}


def ours() -> None:
    answer = ENGINE.session_next(SessionNext(SID, STATE["index"], 1))
    STATE["index"] = answer.last_step_index


def _close(session, step) -> None:
    session.push_checkpoint(
        checkpoint_meta=CheckpointMeta(step=step, touched_keys=step.facts.produced_keys, timestamp=datetime.now())
    )


PEER = Session(uuid=SID, workflow=Workflow("ping", Ping))
_step = Ping(facts=PEER.limit_facts(Ping.requires))
_step.initial_value()
_close(PEER, _step)


def peer() -> None:
    session = PEER
    step = session.current_step
    facts = step.facts
    facts.clear()
    result, following = step.finalize_value(1)
    if result is not None:
        facts.push(FactKey(result.resolved_lookup_str, result.resolved_ostrel_data_type), result.data)
    _close(session, step)
    if isinstance(following, WorkflowResult):
        return
    shown = following(facts=session.limit_facts(following.requires))
    value = shown.initial_value()
    _close(session, shown)
    shown.to_ui(value)


def _same_work() -> None:
    before = (PEER.last_step_index, ENGINE._sessions[SID][0].last_step_index)
    ours()
    peer()
    after = (PEER.last_step_index, ENGINE._sessions[SID][0].last_step_index)
    assert after == (before[0] + 2, before[1] + 2), (before, after)
    assert type(PEER.current_step) is type(ENGINE._sessions[SID][0].current_step)


_same_work()

CASES = [
    Case(
        name="brannock next request, two-step workflow",
        ours=ours,
        peer=peer,
        peer_name="the same step, fact and checkpoint calls",
        target=1.3,
        number=2_000,
    ),
]
