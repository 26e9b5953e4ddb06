"""Reading an older stored form that a class's own reader upgrades, against
pydantic v2 reading the same JSON through a validator that upgrades it.

A list of 200 and of 1,000 priced rows, stored when prices were decimal
texts ("1.50"): each row's price is one that its own checked reader
refuses, and the list's reader turns its prices into cents. No class here
can hold an image collection or a disk form of its own, so the list's disk
reader hands the stored form to the list's reader whole, as stored, with no
row read first, and looks for no images in what comes back. The peer
validates the same list with a `mode="before"` validator doing the same.

The targets are 1.3 times the ratios that the build before notes of
refused parts were kept (fa3f155) measured here, in one run against the
same peer: 1.39 at 200 rows and 1.27 at 1,000.
"""

import json
from dataclasses import dataclass, field

from pydantic import BaseModel, TypeAdapter, field_validator
from run import Case

from halvorn.vantry.data.haskett import Haskett
from halvorn.vantry.data.pellam import Pellam


@dataclass
class Cents(Pellam):
    cents: int = 0

    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, dict) and isinstance(data.get("cents"), int) and data["cents"] < 0:
            raise ValueError("negative price")
        return super().from_defaults(data, alias)


@dataclass
class Priced(Pellam):
    label: str = ""
    count: int = 0
    price: Cents = field(default_factory=Cents)


def _price(stored):
    return {"cents": round(float(stored) * 100)} if isinstance(stored, str) else stored


class PricedRows(Haskett[Priced]):
    @classmethod
    def from_defaults(cls, data, alias=None):
        if isinstance(data, list):
            data = [{"content": {**row["content"], "price": _price(row["content"].get("price"))}} for row in data]
        return super().from_defaults(data, alias)


class CentsModel(BaseModel):
    cents: int = 0


class PricedModel(BaseModel):
    label: str = ""
    count: int = 0
    price: CentsModel = CentsModel()

    @field_validator("price", mode="before")
    @classmethod
    def upgrade(cls, stored):
        return _price(stored)


class ContentModel(BaseModel):
    content: PricedModel


adapter = TypeAdapter(list[ContentModel])


def older_form(rows):
    return json.loads(json.dumps([{"content": {"label": f"row {i}", "count": i, "price": f"{i}.50"}}
                                  for i in range(rows)]))


old_200, old_1000 = older_form(200), older_form(1000)
assert PricedRows.parse_from_disk_representation(old_200)[3] == Priced("row 3", 3, Cents(350))
assert adapter.validate_python(old_200)[3].content.price.cents == 350

CASES = [
    Case(
        name=f"upgrade of an older list of {rows:,} rows",
        ours=f"PricedRows.parse_from_disk_representation(old_{rows})",
        peer=f"adapter.validate_python(old_{rows})",
        peer_name="pydantic validator upgrading",
        target=target,
        number=number,
        namespace=globals(),
    )
    for rows, number, target in ((200, 200, 1.8), (1000, 40, 1.65))
]
