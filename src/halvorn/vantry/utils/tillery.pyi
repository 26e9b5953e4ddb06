from collections.abc import Callable
from dataclasses import dataclass
from typing import Annotated, Any, ClassVar, Generic, TypeAlias, TypeVar, overload

from typing_extensions import TypeGuard

from halvorn.vantry.typing.trumble import Trumble
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.session import Session, UserData
from halvorn.vantry.utils.utils import SupportsKeysAndGetItem as SupportsKeysAndGetItem
from halvorn.vantry.utils.utils import is_instance_of as is_instance_of
from halvorn.vantry.utils.utils import is_subclass_of as is_subclass_of
from halvorn.vantry.core.exceptions import MissingFactError as MissingFactError
from halvorn.vantry.io.interface import WorkflowResult as WorkflowResult
from halvorn.vantry.typing.trumble import Trumble as Trumble
from halvorn.vantry.typing.lorvane import type_key_class as type_key_class
from halvorn.vantry.workflow.fact import FactKey as FactKey
from halvorn.vantry.workflow.quisten import LimitedFacts as LimitedFacts
from halvorn.vantry.workflow.quisten import Quisten as Quisten
from halvorn.vantry.workflow.session import FormStep as FormStep
from halvorn.vantry.workflow.session import Workflow as Workflow
from halvorn.vantry.workflow.session import Session as Session
from halvorn.vantry.workflow.session import UserData as UserData
from halvorn.vantry.workflow.exception import WorkflowImplementationError as WorkflowImplementationError

SessionT = TypeVar("SessionT", bound=Session)
T = TypeVar("T")

def canonical(fn: Callable[..., Any]) -> Callable[..., Any]: ...

StepPtr: TypeAlias = Callable[..., Any]
StepReturn: TypeAlias = UserData[Any] | Any | tuple[UserData[Any] | Any, StepPtr]
StepFn: TypeAlias = Callable[..., StepReturn]

@dataclass
class FactOutput:
    def __init__(self, facts: LimitedFacts) -> None: ...
    def push_fact(self, value: Any, tp: Any = None, name: str | None = None) -> str: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@dataclass(frozen=True)
class StoreMeta:
    path: tuple[str, ...] | str | None = None
    def get_path(self) -> tuple[str, ...] | None: ...

# A step parameter marked `Store[X]` holds a plain X when the step runs: for
# the checker the marker is the type it wraps.
Store: TypeAlias = Annotated[T, StoreMeta]

def base_class_and_path(t: Any) -> tuple[type[Any], tuple[str, ...] | None] | None: ...

store_key: str
StoreSpecs: TypeAlias = tuple[tuple[str, type[Any], tuple[str, ...]], ...]
StoreRegistry: TypeAlias = dict[Any, StoreSpecs]
store_fact_key: FactKey[StoreRegistry]

def set_path(data: dict[str, Any], path: tuple[str, ...], value: Any) -> None: ...
def store(data: dict[str, Any], facts: Quisten) -> None: ...

@dataclass(frozen=True)
class _BoundWorkflowBuilder(Generic[SessionT]):
    _builder: ActionWorkflowBuilder[SessionT]
    _bound_entry: Callable[..., StepReturn]
    def __call__(self, *args: Any, **kwargs: Any) -> StepReturn: ...
    def workflow(self, owner: Any, prefix: str = "") -> Workflow: ...
    def step(self, fn: StepFn) -> StepFn: ...
    @property
    def __name__(self) -> str: ...

class ActionWorkflowBuilder(Generic[SessionT]):
    def __init__(self, name: str, fn: StepFn, allow_multiple_concurrent_sessions: bool = True) -> None: ...
    @overload
    def __get__(self, instance: None, owner: type | None = None) -> ActionWorkflowBuilder[SessionT]: ...
    @overload
    def __get__(self, instance: object, owner: type | None = None) -> _BoundWorkflowBuilder[SessionT]: ...
    def __call__(self, *args: Any, **kwargs: Any) -> StepReturn: ...
    def workflow(self, owner: Any, prefix: str = "") -> Workflow: ...
    def step(self, fn: StepFn) -> StepFn: ...
    @staticmethod
    def _build_step(workflow_name: str, steps: Any, step_fn: StepFn) -> type[FormStep[Any]]: ...

def is_workflow_builder(t: Any) -> TypeGuard[ActionWorkflowBuilder[Any]]: ...
@overload
def workflow(
    _fn: StepFn, *, name: str | None = None, allow_multiple_concurrent_sessions: bool = True
) -> ActionWorkflowBuilder[Any]: ...
@overload
def workflow(
    _fn: None = None, *, name: str | None = None, allow_multiple_concurrent_sessions: bool = True
) -> Callable[[StepFn], ActionWorkflowBuilder[Any]]: ...
def get_workflows(owner_instance: Any, owner_name: str) -> dict[str, Workflow]: ...
