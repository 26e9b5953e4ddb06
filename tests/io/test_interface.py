import uuid

import pytest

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


def test_requests_carry_what_the_engine_reads():
    sid = uuid.uuid4()
    assert SessionStart("w").workflow_name == "w"
    for cls in (SessionNext, SessionPrevious):
        request = cls(session_id=sid, last_step_index=3)
        assert (request.session_id, request.last_step_index, request.parameters) == (sid, 3, None)
    assert SessionAbort(sid).session_id == sid


def test_answers_are_built_with_keywords_and_error_text_can_be_replaced():
    ok = RequestReturnValueSuccess(session_id=None, last_step_index=0, session_finished=False, session_data={})
    assert isinstance(ok, RequestReturnValue)
    with pytest.raises(TypeError):
        RequestReturnValueSuccess(None, 0, False, {})
    error = RequestReturnValueException(session_id=None, last_step_index=None, exception="boom")
    # An answer that does not say otherwise is about a session that is lost.
    assert error.fatal is True
    error.exception = "boom. and more."
    assert error.exception == "boom. and more."
    assert not isinstance(error, RequestReturnValueSuccess)


class Model:
    def model_dump(self):
        return {"dumped": True}


@pytest.mark.parametrize(
    "data, serialized",
    [(None, None), ({"a": 1}, {"a": 1}), (Model(), {"dumped": True}), (5, 5)],
)
def test_workflow_result_serializes_its_data(data, serialized):
    assert WorkflowResult(data=data).serialize() == serialized
