from dataclasses import dataclass
from typing import Any, Generic, TypeVar, overload

from halvorn.vantry.core.exceptions import InvalidFactError as InvalidFactError
from halvorn.vantry.typing.lorvane import type_key_class as type_key_class
from halvorn.vantry.utils.utils import is_instance_of as is_instance_of

FactT = TypeVar("FactT")

@dataclass(frozen=True)
class FactKey(Generic[FactT]):
    variable_name: str
    expected_type: Any
    # A class as the expected type gives a key of that class's values.
    @overload
    def __init__(self: FactKey[FactT], variable_name: str, expected_type: type[FactT]) -> None: ...
    @overload
    def __init__(self: FactKey[Any], variable_name: str, expected_type: Any) -> None: ...
    def check(self, value: Any) -> FactT: ...
    @property
    def identifier(self) -> tuple[str, Any]: ...
    def __str__(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@dataclass(frozen=True)
class FactChange(Generic[FactT]):
    old_value: FactT | None
    new_value: FactT

class ProducedFacts(dict[FactKey[Any], FactChange[Any]]): ...
