from dataclasses import dataclass
from datetime import datetime
from logging import Logger
from typing import Any, ClassVar, Generic, TypeVar

from halvorn.vantry.core.exceptions import MissingFactError as MissingFactError
from halvorn.vantry.core.exceptions import FormWorkflowFactAlreadyWritten as FormWorkflowFactAlreadyWritten
from halvorn.vantry.core.exceptions import FormWorkflowImplementationError as FormWorkflowImplementationError
from halvorn.vantry.core.exceptions import NoCheckpointError as NoCheckpointError
from halvorn.vantry.core.exceptions import FactError as FactError
from halvorn.vantry.core.naming import display_class_name as display_class_name
from halvorn.vantry.utils.utils import is_subclass_of as is_subclass_of
from halvorn.vantry.workflow.exception import WorkflowInvalidRead as WorkflowInvalidRead
from halvorn.vantry.workflow.fact import FactKey as FactKey
from halvorn.vantry.workflow.fact import FactChange as FactChange
from halvorn.vantry.workflow.fact import ProducedFacts as ProducedFacts
logger: Logger
StepType = TypeVar("StepType")
FactT = TypeVar("FactT")

@dataclass(frozen=True)
class CheckpointMeta(Generic[StepType]):
    step: StepType
    touched_keys: tuple[FactKey[Any], ...]
    timestamp: datetime

class Quisten:
    _RS_CHECKPOINT_META: ClassVar[FactKey[CheckpointMeta[Any]]]
    def __init__(self) -> None: ...
    def require_typed(self, key: FactKey[FactT]) -> FactT: ...
    def push(self, key: FactKey[FactT], value: FactT) -> FactChange[FactT]: ...
    def push_checkpoint(self, *, checkpoint_meta: CheckpointMeta[Any]) -> None: ...
    def rollback_checkpoint(self) -> tuple[ProducedFacts, CheckpointMeta[Any]]: ...
    @property
    def current_step(self) -> Any: ...
    @property
    def last_checkpoint_index(self) -> int: ...
    @property
    def _last_checkpoint(self) -> tuple[int, CheckpointMeta[Any] | None]: ...
    @property
    def _last_checkpoint_meta(self) -> CheckpointMeta[Any] | None: ...

class LimitedFacts:
    def __init__(self, quisten: Quisten, required_keys: tuple[FactKey[Any], ...]) -> None: ...
    def require_typed(self, key: FactKey[FactT]) -> FactT: ...
    def push(self, key: FactKey[FactT], value: FactT) -> None: ...
    def clear(self) -> None: ...
    @property
    def required_keys(self) -> tuple[FactKey[Any], ...]: ...
    @property
    def produced_keys(self) -> tuple[FactKey[Any], ...]: ...
