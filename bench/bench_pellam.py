"""A nested composite configuration against a pydantic model of the same
shape: three levels, 22 leaves (int, float, str, bool and an enumeration)
and three nested records.

- defaults round trip: `Config.from_defaults(value.build_defaults())`
  against `Model.model_validate(model.model_dump())`;
- field building: `Config.build_field_for_type()` (the whole user-interface
  field tree) against `Model.model_json_schema()`.

The enumeration is a plain `enum.Enum`: its members go into the payload as
they are and are read back by the defaults parser. A third case runs the
round trip on the same classes declared with text annotations
(`from __future__ import annotations`, see pellam_text_models.py).
"""

import enum
from dataclasses import dataclass, field

from pydantic import BaseModel, Field
from run import Case

import pellam_text_models as text

from halvorn.vantry.data.pellam import Pellam


class Mode(enum.Enum):
    AUTO = "auto"
    MANUAL = "manual"


@dataclass
class Limits(Pellam):
    low: int = 0
    high: int = 10
    step: float = 0.5
    enabled: bool = True
    unit: str = "mm"


@dataclass
class Axis(Pellam):
    name: str = "x"
    limits: Limits = field(default_factory=Limits)
    offset: float = 0.0
    inverted: bool = False
    mode: Mode = Mode.AUTO


@dataclass
class Config(Pellam):
    title: str = "scan"
    count: int = 3
    axis_x: Axis = field(default_factory=Axis)
    axis_y: Axis = field(default_factory=lambda: Axis(name="y", mode=Mode.MANUAL))
    scale: float = 1.0
    verbose: bool = False


class LimitsModel(BaseModel):
    low: int = 0
    high: int = 10
    step: float = 0.5
    enabled: bool = True
    unit: str = "mm"


class AxisModel(BaseModel):
    name: str = "x"
    limits: LimitsModel = Field(default_factory=LimitsModel)
    offset: float = 0.0
    inverted: bool = False
    mode: Mode = Mode.AUTO


class ConfigModel(BaseModel):
    title: str = "scan"
    count: int = 3
    axis_x: AxisModel = Field(default_factory=AxisModel)
    axis_y: AxisModel = Field(default_factory=lambda: AxisModel(name="y", mode=Mode.MANUAL))
    scale: float = 1.0
    verbose: bool = False


value = Config()
model = ConfigModel()
assert Config.from_defaults(value.build_defaults()) == value
assert ConfigModel.model_validate(model.model_dump()) == model
assert len(ConfigModel.model_json_schema()["$defs"]) == 3
text_value = text.Config()
text_model = text.ConfigModel()
assert text.Config.from_defaults(text_value.build_defaults()) == text_value

CASES = [
    Case(
        name="pellam defaults round trip (nested)",
        ours="Config.from_defaults(value.build_defaults())",
        peer="ConfigModel.model_validate(model.model_dump())",
        peer_name="pydantic model_validate(model_dump())",
        target=2.0,
        number=5_000,
        namespace=globals(),
    ),
    Case(
        name="pellam defaults round trip (text annotations)",
        ours="text.Config.from_defaults(text_value.build_defaults())",
        peer="text.ConfigModel.model_validate(text_model.model_dump())",
        peer_name="pydantic model_validate(model_dump())",
        target=2.0,
        number=5_000,
        namespace=globals(),
    ),
    Case(
        name="pellam build_field (nested)",
        ours="Config.build_field_for_type()",
        peer="ConfigModel.model_json_schema()",
        peer_name="pydantic model_json_schema()",
        target=float("inf"),
        number=300,
        repeat=7,
        namespace=globals(),
    ),
]
