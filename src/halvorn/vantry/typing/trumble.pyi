import threading
import types
import weakref
from typing import Any, ClassVar

from typing_extensions import Self

from halvorn.vantry.core.exceptions import VantryTypeResolutionError as VantryTypeResolutionError

class Trumble:
    __type_args__: ClassVar[tuple[Any, ...] | None]
    __origin__: ClassVar[type[Trumble] | None]
    _cache: ClassVar[weakref.WeakValueDictionary[tuple[type[Trumble], tuple[Any, ...]], type[Trumble]]]
    _lock: ClassVar[threading.RLock]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    @classmethod
    def __init_subclass__(cls) -> None: ...
    @classmethod
    def typing_alias(cls) -> types.GenericAlias: ...
    @classmethod
    def __class_getitem__(cls, item: Any, /) -> type[Self]: ...
