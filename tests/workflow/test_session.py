import enum
import math
from dataclasses import dataclass
import uuid
from datetime import datetime, timedelta

import pytest

from halvorn.vantry.core.exceptions import NoCheckpointError, VantryError, VantrySchemaError
from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.morvell import Morvell
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.data.skelby import Skelby
from halvorn.vantry.data.wendrel import Wendrel
from halvorn.vantry.workflow.exception import TemporaryWorkflowError, WorkflowInvalidInput
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import CheckpointMeta, LimitedFacts
from halvorn.vantry.workflow.session import FormStep, Session, UserData, Workflow

NAME = FactKey("name", str)


class Ask(FormStep[Session]):
    requires = (NAME,)

    def finalize_value(self, parameters):
        return UserData(parameters, lookup_str="answer"), None


def checkpoint(session, step, view):
    session.push_checkpoint(
        checkpoint_meta=CheckpointMeta(step=step, touched_keys=view.produced_keys, timestamp=datetime.now())
    )


def test_workflow_fields_and_identity():
    w = Workflow("ask", Ask, allow_multiple_concurrent_sessions=False, session_timeout=2)
    assert (w.workflow_name, w.first_step, w.allow_multiple_concurrent_sessions) == ("ask", Ask, False)
    assert w.session_timeout == timedelta(seconds=2)
    assert w != Workflow("ask", Ask, allow_multiple_concurrent_sessions=False)
    assert Workflow("ask", Ask).allow_multiple_concurrent_sessions is True
    with pytest.raises(TypeError):
        Workflow("ask", Ask, session_timeout="soon")


TAKEN = [(2, timedelta(seconds=2)), (2.5, timedelta(seconds=2.5)), (timedelta(minutes=1), timedelta(minutes=1))]
REFUSED = [("soon", TypeError), (True, TypeError), (math.nan, ValueError), (math.inf, ValueError), (1e20, ValueError)]


def _set_timeout(where, value):
    if where == "constructor":
        return Workflow("w", Ask, session_timeout=value)
    w = Workflow("w", Ask)
    if where == "workflow":
        w.session_timeout = value
        return w
    Session(uuid=uuid.uuid4(), workflow=w).timeout = value


@pytest.mark.parametrize("where", ["constructor", "workflow"])
@pytest.mark.parametrize("value, taken", TAKEN)
def test_a_timeout_is_taken_in_the_same_forms_wherever_it_is_given(where, value, taken):
    w = _set_timeout(where, value)
    assert w.session_timeout == taken
    session = Session(uuid=uuid.uuid4(), workflow=w)
    assert session.timeout == taken
    now = session.last_active
    assert session.is_expired(now=now + taken + timedelta(seconds=0.1))
    assert not session.is_expired(now=now + taken - timedelta(seconds=0.1))
    session.timeout = value
    assert session.timeout == taken


@pytest.mark.parametrize("where", ["constructor", "workflow", "session"])
@pytest.mark.parametrize("value, error", REFUSED)
def test_a_timeout_that_cannot_be_taken_is_refused_where_it_is_given(where, value, error):
    with pytest.raises(error, match="session_timeout must be"):
        _set_timeout(where, value)


def test_a_session_takes_a_timeout_in_seconds_from_any_workflow_object():
    class Plain:
        workflow_name, first_step, session_timeout = "w", Ask, 3

    session = Session(uuid=uuid.uuid4(), workflow=Plain())
    assert session.timeout == timedelta(seconds=3)
    assert session.is_expired(now=session.last_active + timedelta(seconds=3.1))


def test_session_keeps_facts_and_checkpoints():
    sid = uuid.uuid4()
    w = Workflow("ask", Ask)
    session = Session(uuid=sid, workflow=w)
    assert session.uuid == sid and session.workflow is w
    assert session.is_empty() and session.current_step is None and session.last_step_index == -1

    view = session.limit_facts(Ask.requires)
    assert isinstance(view, LimitedFacts)
    step = Ask(facts=view)
    view.push(NAME, "Ada")
    checkpoint(session, step, view)
    assert session.current_step is step and not session.is_empty()
    assert session.last_step_index == 0
    assert step.facts.require_typed(NAME) == "Ada"

    produced, meta = session.rollback_checkpoint()
    assert meta.step is step and NAME in produced
    assert session.is_empty() and session.current_step is None
    with pytest.raises(NoCheckpointError):
        session.rollback_checkpoint()


def test_touch_and_expiry_follow_the_workflow_timeout():
    session = Session(uuid=uuid.uuid4(), workflow=Workflow("w", Ask, session_timeout=10))
    now = session.last_active
    assert not session.is_expired(now=now + timedelta(seconds=9.9))
    assert session.is_expired(now=now + timedelta(seconds=10.1))
    session.touch()
    assert session.last_active >= now
    default = Session(uuid=uuid.uuid4(), workflow=Workflow("w", Ask))
    assert default.timeout == Session.idle_timeout


class Configurable:
    """Duck-types the configurable value contract that a step uses."""

    def __init__(self, value):
        self.value = value

    @classmethod
    def type_key(cls):
        return "configurable_key"

    def build_field(self, metadata=None):
        return Dumps({"value": self.value, "metadata": metadata})

    @classmethod
    def from_defaults(cls, data, alias=None):
        return cls(data["value"])


class Dumps:
    def __init__(self, payload):
        self.payload = payload

    def model_dump(self):
        return self.payload


class ImageSeries:
    pass


@pytest.mark.parametrize(
    "data, kwargs, lookup, data_type",
    [
        (Configurable(1), {}, "configurable_key", Configurable),
        (ImageSeries(), {}, "image_series", ImageSeries),
        (3, {"lookup_str": "n", "ostrel_data_type": float}, "n", float),
    ],
)
def test_user_data_resolves_its_fact_name_and_type(data, kwargs, lookup, data_type):
    ud = UserData(data, **kwargs)
    assert (ud.resolved_lookup_str, ud.resolved_ostrel_data_type) == (lookup, data_type)
    assert ud.data is data


def test_form_step_defaults_show_and_read_configurable_values():
    step = Ask(facts=None)
    assert step.initial_value() is None
    shown = step.to_ui(UserData(Configurable(4), metadata={"description": "d"}))
    assert shown == {"value": 4, "metadata": {"description": "d"}}
    assert step.to_ui({"plain": 1}) == {"plain": 1}
    assert step.from_ui(Configurable, {"value": 9}).value == 9
    assert step.from_ui(int, 9) == 9
    assert step.revert(None, {}) is None and step.cleanup(None, {}) is None
    with pytest.raises(TypeError):  # finalize_value is the one operation a step must define
        type("NoFinalize", (FormStep,), {})(facts=None)


class Finish(enum.Enum):
    GLOSS = "gloss"
    MATT = "matt"


@pytest.mark.parametrize(
    "data, kwargs, field",
    [
        (False, {"metadata": {"display_name": "Place the order?"}}, ("bool", "Place the order?", False, "FieldBool")),
        (0, {"lookup_str": "copies"}, ("copies", "Copies", 0, "FieldInteger")),
        (0.0, {"lookup_str": "price", "ostrel_data_type": float}, ("price", "Price", 0.0, "FieldFloat")),
        ("", {"lookup_str": "note"}, ("note", "Note", "", "FieldString")),
        ({}, {"lookup_str": "extras"}, ("extras", "Extras", {}, "FieldJsonText")),
        (Finish.MATT, {}, ("finish", "Finish", "matt", "FieldEnum")),
    ],
)
def test_plain_values_show_their_field_whatever_their_truth(data, kwargs, field):
    shown = Ask(facts=None).to_ui(UserData(data, **kwargs))
    assert (shown["name"], shown["display_name"], shown["default"], shown["kind"]) == field


def test_values_without_a_field_are_shown_as_they_are():
    step = Ask(facts=None)
    assert step.to_ui(UserData([1, 2], lookup_str="pages")) == [1, 2]
    assert step.to_ui(UserData(None, lookup_str="nothing")) is None
    assert step.to_ui(UserData(None, lookup_str="nothing", ostrel_data_type=list)) is None


@pytest.mark.parametrize(
    "data, kwargs, field",
    [
        # No value yet: the empty field of the declared type, label kept.
        (None, {"ostrel_data_type": int, "metadata": {"display_name": "Rows"}}, ("Rows", None, "FieldInteger")),
        (None, {"ostrel_data_type": Finish}, ("Rows", None, "FieldEnum")),
        # The declared type chooses the kind, so 2.5 is a valid answer.
        (1, {"ostrel_data_type": float}, ("Rows", 1.0, "FieldFloat")),
        (True, {"ostrel_data_type": bool}, ("Rows", True, "FieldBool")),
    ],
)
def test_plain_values_are_shown_by_their_declared_type(data, kwargs, field):
    shown = Ask(facts=None).to_ui(UserData(data, lookup_str="rows", **kwargs))
    assert (shown["name"], shown["display_name"], shown["default"], shown["kind"]) == ("rows", *field)


class Shade(Carvell):
    LIGHT = "light"
    DARK = "dark"


@dataclass
class Crop(Pellam):
    width: int = 3
    note: str = ""


@pytest.mark.parametrize(
    "data",
    [3, Finish.GLOSS, Shade.LIGHT, Crop(width=4), Haskett[int]([1, 2]), Wendrel[int](5), Morvell[int | str](3), Skelby()],
    ids=lambda v: type(v).__name__,
)
def test_every_form_is_named_by_its_lookup_text_or_its_metadata_name(data):
    step = Ask(facts=None)
    shown = step.to_ui(UserData(data, lookup_str="photos"))
    assert (shown["name"], shown["display_name"]) == ("photos", "Photos")
    named = step.to_ui(UserData(data, lookup_str="photos", metadata={"name": "crops", "description": "d"}))
    assert (named["name"], named["description"]) == ("crops", "d")
    # The name is the form's alone: the value it shows reads back the same.
    answer = data.build_defaults() if hasattr(data, "build_defaults") else shown["default"]
    assert step.from_ui(type(data), answer) == data
    assert {k: v for k, v in shown.items() if k not in ("name", "display_name")} == {
        k: v for k, v in step.to_ui(UserData(data)).items() if k not in ("name", "display_name")
    }


class Refusing:
    """A configurable class whose defaults reader fails as `error` says."""

    error: Exception

    @classmethod
    def from_defaults(cls, data, alias=None):
        raise cls.error


@pytest.mark.parametrize(
    "data_type, payload, text",
    [
        (int, "twelve", "Expected int data, got <class 'str'>."),
        (bool, 1, "Expected bool data, got <class 'int'>."),
        (Finish, "satin", "Invalid Finish value 'satin'."),
        (type("Bad", (Refusing,), {"error": VantryError("no such option")}), {}, "no such option"),
    ],
)
def test_a_payload_that_does_not_parse_is_a_temporary_error(data_type, payload, text):
    with pytest.raises(WorkflowInvalidInput) as caught:
        Ask(facts=None).from_ui(data_type, payload)
    assert isinstance(caught.value, TemporaryWorkflowError)
    assert str(caught.value) == text
    assert isinstance(caught.value.__cause__, VantryError) and str(caught.value.__cause__) == text


def test_plain_payloads_are_read_as_their_type_and_type_faults_pass():
    step = Ask(facts=None)
    assert step.from_ui(float, 3) == 3.0 and type(step.from_ui(float, 3)) is float
    assert step.from_ui(Finish, "gloss") is Finish.GLOSS
    assert step.from_ui(list, [1]) == [1]
    schema = type("Schema", (Refusing,), {"error": VantrySchemaError("not a schema")})
    with pytest.raises(VantrySchemaError):
        step.from_ui(schema, {})
    other = type("Other", (Refusing,), {"error": KeyError("value")})
    with pytest.raises(KeyError):
        step.from_ui(other, {})
