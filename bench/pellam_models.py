"""The nested configuration of bench_pellam, as a composite and as a pydantic
model of the same shape. bench_pellam loads this source twice: as it stands,
and with `from __future__ import annotations` in front, so that every
annotation is text that the host resolves."""

import enum
from dataclasses import dataclass, field

from pydantic import BaseModel, Field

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
