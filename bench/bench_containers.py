"""Container configurables against pydantic v2, and the cost of a cached
container subscription against the generic base's own.

- a list of 1,000 composite rows: `from_defaults(value.build_defaults())` of
  a `Haskett[Row]` against `TypeAdapter(list[RowModel])`'s
  `validate_python(dump_python(...))`;
- a union over three composite member types: `from_defaults(value.build_defaults())`
  of a `Morvell[A | B | C]` against a discriminated union of three models
  through a `TypeAdapter`;
- `Haskett[int]` against `X[int]` for a plain generic-base class.
"""

from dataclasses import dataclass
from typing import Annotated, Literal, Union

from pydantic import BaseModel, Field, TypeAdapter
from run import Case

from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.morvell import Morvell
from halvorn.vantry.data.pellam import Pellam
from halvorn.vantry.typing.trumble import Trumble

ROWS = 1_000


@dataclass
class Row(Pellam):
    name: str = ""
    count: int = 0
    ratio: float = 0.0
    enabled: bool = False


class RowModel(BaseModel):
    name: str = ""
    count: int = 0
    ratio: float = 0.0
    enabled: bool = False


rows = Haskett[Row]([Row(f"row {i}", i, i / 7, i % 2 == 0) for i in range(ROWS)])
row_adapter = TypeAdapter(list[RowModel])
row_models = [RowModel(name=f"row {i}", count=i, ratio=i / 7, enabled=i % 2 == 0) for i in range(ROWS)]
assert Haskett[Row].from_defaults(rows.build_defaults()) == rows


@dataclass
class Circle(Pellam):
    radius: float = 1.0


@dataclass
class Square(Pellam):
    side: float = 1.0
    label: str = ""


@dataclass
class Polygon(Pellam):
    corners: int = 3
    side: float = 1.0


Shape = Morvell[Circle | Square | Polygon]
shape = Shape(Polygon(6, 2.5))
assert Shape.from_defaults(shape.build_defaults()) == shape


class CircleModel(BaseModel):
    kind: Literal["circle"] = "circle"
    radius: float = 1.0


class SquareModel(BaseModel):
    kind: Literal["square"] = "square"
    side: float = 1.0
    label: str = ""


class PolygonModel(BaseModel):
    kind: Literal["polygon"] = "polygon"
    corners: int = 3
    side: float = 1.0


shape_adapter = TypeAdapter(
    Annotated[Union[CircleModel, SquareModel, PolygonModel], Field(discriminator="kind")]
)
shape_model = PolygonModel(corners=6, side=2.5)


class Plain(Trumble):
    pass


Plain[int]
Haskett[int]

CASES = [
    Case(
        name="Haskett of 1,000 composite rows round trip",
        ours="Haskett[Row].from_defaults(rows.build_defaults())",
        peer="row_adapter.validate_python(row_adapter.dump_python(row_models))",
        peer_name="pydantic TypeAdapter(list[Model])",
        target=2.0,
        number=20,
        namespace=globals(),
    ),
    Case(
        name="Morvell over three members round trip",
        ours="Shape.from_defaults(shape.build_defaults())",
        peer="shape_adapter.validate_python(shape_adapter.dump_python(shape_model))",
        peer_name="pydantic discriminated union",
        target=1.0,
        number=20_000,
        namespace=globals(),
    ),
    Case(
        name="cached container subscription Haskett[int]",
        ours="Haskett[int]",
        peer="Plain[int]",
        peer_name="generic base X[int]",
        target=1.2,
        number=200_000,
        namespace=globals(),
    ),
]
