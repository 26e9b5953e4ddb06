"""How a host's code reads to a type checker: the main shapes of the
package, pinned with `assert_type`. Checked with `mypy --strict` and with
pyright in strict mode (the runtime comparison of stubtest does not look at
return types). A line the checkers must refuse carries an ignore for each,
with its code: `# type: ignore[...]` for mypy, `# pyright: ignore[...]` for
pyright (which is told to read only its own). Both report an ignore that is
no longer needed, so a refusal that stops is caught too."""

from dataclasses import dataclass
from typing import Any, assert_type
from uuid import uuid4

import numpy as np

from halvorn.vantry.data.carvell import Carvell
from halvorn.vantry.data.drevant import Drevant
from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.morvell import Morvell
from halvorn.vantry.data.ostrel import OstrelData
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.data.skelby import Skelby
from halvorn.vantry.data.wendrel import Wendrel
from halvorn.vantry.data.zarnow import Zarnow
from halvorn.vantry.io.interface import RequestReturnValue, SessionNext, SessionStart
from halvorn.vantry.typing.lorvane import get_implementation, get_implementations, subclasses
from halvorn.vantry.utils.tillery import ActionWorkflowBuilder, Store, _BoundWorkflowBuilder, workflow
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import CheckpointMeta, Quisten
from halvorn.vantry.workflow.session import FormStep, Session, UserData


class Shade(Carvell):
    LIGHT = "light"
    DARK = "dark"


# A text enumeration: members are texts and configurable values at once.
class Color(str, Carvell):
    RED = "red"
    BLUE = "blue"


@dataclass
class Order(Pellam):
    copies: int = 1
    shade: Shade = Shade.LIGHT


@dataclass
class Print(Pellam):
    width: int = 10


def payload_readers() -> None:
    assert_type(Order.from_defaults({"copies": 2}), Order)
    assert_type(Order.parse_from_disk_representation({"copies": 2}), Order)
    assert_type(Shade.from_defaults("dark"), Shade)
    assert_type(Haskett[int].from_defaults([1]), Haskett[int])


def containers() -> None:
    assert_type(Haskett[int]([1, 2]), Haskett[int])
    Haskett[int](["a"])  # type: ignore[list-item]  # pyright: ignore[reportArgumentType]
    assert_type(Wendrel[int](3).content, int | None)
    # An enumeration member is a configurable value, in containers too.
    value: OstrelData = Shade.LIGHT
    assert_type(Wendrel[Shade](Shade.DARK), Wendrel[Shade])
    assert_type(Haskett[Shade]([Shade.DARK]), Haskett[Shade])
    assert_type(value.build_defaults(), Any)
    # Members hash as enumeration members do.
    assert_type({Shade.LIGHT, Shade.DARK}, set[Shade])
    assert_type(Color.RED.upper(), str)
    colored: OstrelData = Color.BLUE
    assert_type(colored.build_root_defaults(), dict[str, Any])


def unions() -> None:
    # The content is one of the union's members, and nothing else.
    either = Morvell[Order | Print](Order())
    assert_type(either, Morvell[Order | Print])
    assert_type(either.content, Order | Print | None)
    assert_type(Morvell[int | str](5).content, int | str | None)
    Morvell[Order | Print](Shade.DARK)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    Morvell[Order | Print](5)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]


def registration() -> None:
    class Kept:
        pass

    assert_type(OstrelData.register(Kept), None)
    assert_type(subclasses(OstrelData), set[type[OstrelData]])
    assert_type(get_implementations(OstrelData), list[type[OstrelData]])
    assert_type(get_implementation(OstrelData, "pellam"), type[OstrelData])


def images() -> None:
    frame = np.zeros((2, 2, 3), np.uint8)
    Drevant.from_numpy_arrays("d", [("a", frame)], fmt="jpeg", jpeg_quality=80)
    Skelby.from_numpy_arrays("d", [("a", frame)], fmt="png")
    Zarnow.from_numpy_array(frame, "jpeg", x_max=2, y_max=2)
    # Only the encodings offered: PNG and JPEG.
    Skelby.from_numpy_arrays("d", [("a", frame)], fmt="gif")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    Drevant.from_numpy_arrays("d", [("a", frame)], fmt="jpg")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    Zarnow.from_numpy_array(frame, "webp")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    Skelby.from_numpy_arrays("d", [("a", frame)], fmt=None)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    Drevant.from_numpy_arrays("d", [("a", frame)], jpeg_quality=None)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]


def facts() -> None:
    rows = FactKey("rows", int)
    assert_type(rows, FactKey[int])
    discount = FactKey("discount", int | None)
    assert_type(discount, FactKey[Any])
    store = Quisten()
    assert_type(store.push(rows, 3).new_value, int)
    assert_type(store.require_typed(rows), int)
    assert_type(store._last_checkpoint, tuple[int, CheckpointMeta[Any] | None])


def engine_answers() -> None:
    engine = Brannock()
    answer = engine.workflow_session_start(SessionStart("desk.ask"))
    assert_type(answer, RequestReturnValue)
    assert_type(engine.session_next(SessionNext(uuid4(), 0, None)), RequestReturnValue)


class Desk:
    @workflow(name="ask")
    def ask(self) -> Any:
        return UserData(1, lookup_str="order_id"), self.confirm

    @ask.step
    def confirm(self, order_id: Store[str]) -> Any:
        # The step receives the stored text itself.
        return {"order": order_id.upper()}


def step_functions() -> None:
    assert_type(Desk.ask, ActionWorkflowBuilder[Any])
    assert_type(Desk().ask, _BoundWorkflowBuilder[Any])
    Desk().ask.workflow(Desk(), "desk")
    Desk().ask.worklfow(Desk(), "desk")  # type: ignore[attr-defined]  # pyright: ignore[reportAttributeAccessIssue, reportUnknownMemberType]


class ChooseAlbum(FormStep[Session]):
    def finalize_value(self, parameters: Any) -> tuple[UserData[Any] | None, Any]:
        # The value read from the form is of the class it is read as.
        album = self.from_ui(Skelby, parameters)
        assert_type(album, Skelby)
        assert_type(self.from_ui(Haskett[int], parameters), Haskett[int])
        assert_type(self.from_ui(int, parameters), int)
        album.all_expected_files_loadd()  # type: ignore[attr-defined]  # pyright: ignore[reportAttributeAccessIssue, reportUnknownMemberType]
        return None, None
