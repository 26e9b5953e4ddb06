"""Reading a defaults payload back as a value of its declared type.

`from_defaults(data=..., alias=...)` gives the value that `data` describes
for the declared type `alias`: a primitive class (or a subclass of one,
built as that subclass), an enumeration class, or a configurable class (or
a parametrised alias of one), whose own `from_defaults` reads the payload.
`from_disk_representation` reads a disk representation the same way, with
each configurable class's own disk reader. `data` is never changed.

The composite configurable reads its primitive sub-fields with exactly these
rules in its native fast path; keep the two in step.
"""

from __future__ import annotations

import dataclasses
import inspect
import sys
import weakref
from collections import defaultdict
from contextvars import ContextVar
from enum import Enum
from types import GenericAlias, SimpleNamespace, UnionType
from typing import Any, NoReturn, Union, get_args, get_origin, get_type_hints

from halvorn.vantry.core.exceptions import VantryParseError, VantrySchemaError
from halvorn.vantry.core.naming import display_class_name, display_value
from halvorn.vantry.data.ostrel import OstrelData, _stored_part_stamp
from halvorn.vantry.typing.trumble import Trumble
from halvorn.vantry.utils.utils import is_subclass_of

__all__ = ["from_defaults", "from_disk_representation"]


def _refuse(alias: type, data: Any) -> VantryParseError:
    return VantryParseError(f"Expected {alias.__name__} data, got {type(data)!r}.")


def _primitive(alias: type, data: Any) -> Any:
    """bool, int, float, str and dict payloads, by the declared class itself."""
    if alias is bool:
        if isinstance(data, bool):
            return data
    elif alias is int:
        if isinstance(data, int):
            return data
    elif alias is float:
        if isinstance(data, float):
            return data
        if isinstance(data, int) and not isinstance(data, bool):
            return float(data)
    elif alias is str:
        if isinstance(data, str):
            return data
    elif alias is dict:
        if isinstance(data, dict):
            return dict(data)
    raise _refuse(alias, data)


_PRIMITIVES = (bool, int, float, str, dict)


def _primitive_subclass(cls: type, data: Any) -> Any:
    """A payload declared as a subclass of a primitive class (an
    `OrderedDict`, a text class of the host's), read by the primitive
    class's rules and built as the declared class.

    A class is built through its own constructor, `cls(value)`; a
    `defaultdict` class as `_defaultdict` says."""
    base = next(p for p in _PRIMITIVES if issubclass(cls, p))
    if isinstance(data, cls) and base is not dict:
        return data
    value = _primitive(base, data)
    if issubclass(cls, defaultdict):
        return _defaultdict(cls, data, value)
    try:
        return cls(value)
    except (TypeError, ValueError) as e:
        raise VantryParseError(
            f"Cannot build {display_class_name(cls)} from a {base.__name__} payload: its constructor refused it ({e})."
        ) from e


def _defaultdict(cls: type, data: Any, value: dict) -> Any:
    """A `defaultdict` class built from the items `value` that `data`
    stored, with the default factory that `data` names.

    A defaults payload holds a value of the class itself: the value is read
    from what that value holds (`_from_held`), never by handing its
    constructor a shape it may not take. Any other payload (a plain
    dictionary from a disk form read back from JSON, say) names no value to
    read from, and the class is built through its constructor, which is
    handed the items so that what it keeps of them (a total, say) is made:
    `defaultdict`'s own way, `cls(factory, items)`, comes first, so a
    constructor that keeps that shape is called once; a constructor of its
    own is also handed the items alone, `cls(items)`, where its signature
    takes them so and the first way did not keep them (its first parameter
    takes the items, not a factory). What is built is handed back only when
    it holds exactly the stored items and the factory that `data` names
    (any, where it names none); else the read is refused by the class's
    name."""
    if isinstance(data, cls):
        return _from_held(type(data), data, data.default_factory, value)
    named = isinstance(data, defaultdict)
    if named:
        factory = data.default_factory
    elif _keeps_defaultdict_shape(cls):
        factory = None  # what defaultdict's own shape makes of no factory
    else:
        factory = _own_factory(cls)
    ways: list[tuple[Any, ...]] = [(factory, value)]
    if not _keeps_defaultdict_shape(cls):
        ways = [args for args in (ways[0], (value,)) if _takes(cls, args)]
    refusal: VantryParseError | None = None
    built_wrong = False
    for args in ways:
        try:
            # Items of its own: a constructor that changes what it is handed
            # must not change what it is compared with.
            built = _constructed(cls, *(dict(arg) if arg is value else arg for arg in args))
        except VantryParseError as e:
            refusal = e
            continue
        if _keeps(built, cls, value, factory if named else _ANY_FACTORY):
            return built
        built_wrong = True
    if refusal is not None and not built_wrong:
        raise refusal
    _refuse_building(cls)


def _own_factory(cls: type) -> Any:
    """The factory that a constructor of its own names for itself where it
    is handed none: the default of its first parameter when that is
    callable (`Counts(factory=int, data=())`), so that items handed in the
    second place, as defaultdict takes them, keep it; else none, as
    defaultdict has. Where nothing names a factory, an explicit none would
    replace the class's own."""
    try:
        parameters = list(inspect.signature(cls).parameters.values())
    except (TypeError, ValueError):
        return None
    if not parameters or parameters[0].kind not in (
        inspect.Parameter.POSITIONAL_ONLY,
        inspect.Parameter.POSITIONAL_OR_KEYWORD,
    ):
        return None
    default = parameters[0].default
    return default if default is not inspect.Parameter.empty and callable(default) else None


def defaultdict_as_declared(cls: type, data: Any, declared: Any) -> Any:
    """A `defaultdict` class read from a payload that names no value of it
    (a stored form read back from JSON names neither the class nor the
    factory), for a record field whose declared default `declared` is a
    value of the class: built from the stored items as any such payload is
    (so that what its constructor keeps of them is made), with the default
    factory that the declared value holds, which the stored form could not
    name."""
    value = _primitive(dict, data)
    built = _defaultdict(cls, data, value)
    if isinstance(data, defaultdict) or not isinstance(declared, cls):
        return built
    factory = declared.default_factory
    if factory is not None and built.default_factory is not factory:
        # Set through the slot itself: a class may refuse attributes.
        _FACTORY_SLOT.__set__(built, factory)
    return built


_FACTORY_SLOT = defaultdict.__dict__["default_factory"]


def _from_held(cls: type, held: Any, factory: Any, items: dict) -> Any:
    """A `cls` holding `items` and `factory`, read from the value `held` of
    the class. A class that keeps the construction of `defaultdict` (its own
    `__init__`, or one that hands every argument on) is built through its
    constructor in that shape, which it takes; any other is made without its
    constructor, which may take another shape (items first, a keyword
    factory, a factory it makes for each instance), and is given the items,
    the factory and the rest of the state that `held` holds, as a copy
    would."""
    if _keeps_defaultdict_shape(cls):
        return _checked(_constructed(cls, factory, dict(items)), cls, items, factory)
    try:
        built = defaultdict.__new__(cls)
        defaultdict.__init__(built, factory, items)
        state = held.__getstate__()
        if state:
            _set_state(built, state)
    except Exception as e:
        raise VantryParseError(
            f"Cannot build {display_class_name(cls)} from a dict payload: its state could not be copied ({e})."
        ) from e
    return _checked(built, cls, items, factory)


def _set_state(built: Any, state: Any) -> None:
    """The state of a value, as `copy` gives it to its copy."""
    setstate = getattr(built, "__setstate__", None)
    if setstate is not None:
        setstate(state)
        return
    slots = None
    if isinstance(state, tuple) and len(state) == 2:
        state, slots = state
    if state:
        built.__dict__.update(state)
    for name, item in (slots or {}).items():
        setattr(built, name, item)


def _keeps_defaultdict_shape(cls: type) -> bool:
    """Whether `cls` is built as `defaultdict` is: its `__new__` is
    `defaultdict`'s, and so is its `__init__` or one that takes
    `(*args, **kwargs)` and so hands them on."""
    if cls.__new__ is not defaultdict.__new__:
        return False
    if cls.__init__ is defaultdict.__init__:
        return True
    try:
        parameters = list(inspect.signature(cls.__init__).parameters.values())[1:]
    except (TypeError, ValueError):
        return False
    return [p.kind for p in parameters] == [inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD]


def _constructed(cls: type, *args: Any) -> Any:
    try:
        return cls(*args)
    except Exception as e:
        raise VantryParseError(
            f"Cannot build {display_class_name(cls)} from a dict payload: its constructor refused it ({e})."
        ) from e


def _checked(built: Any, cls: type, items: dict, factory: Any) -> Any:
    if not _keeps(built, cls, items, factory):
        _refuse_building(cls)
    return built


def _refuse_building(cls: type) -> NoReturn:
    raise VantryParseError(
        f"Cannot build {display_class_name(cls)} from a dict payload: no way of building it keeps the stored "
        "items and default factory."
    )


_ANY_FACTORY = object()


def _takes(cls: type, args: tuple[Any, ...]) -> bool:
    """Whether the signature of `cls` takes `args`; true when it has none
    to read, and the call answers instead."""
    try:
        signature = inspect.signature(cls)
    except (TypeError, ValueError):
        return True
    try:
        signature.bind(*args)
    except TypeError:
        return False
    return True


def _keeps(built: Any, cls: type, items: dict, factory: Any) -> bool:
    """Whether `built` is a `cls` holding exactly `items`, with the default
    factory `factory` (any, for `_ANY_FACTORY`). The items are compared as
    a dictionary compares them: the class's own equality might not."""
    if type(built) is not cls:
        return False
    if factory is not _ANY_FACTORY and built.default_factory is not factory:
        return False
    return dict.__eq__(built, items) is True


# The checked disk read in progress in this context (see the disk readers):
# a token that the outermost one sets while it runs, a list holding the
# read's record, which it empties when it ends. The record maps
# (class, id(part)) to (part, refusal, the part's stamp) for each stored
# part that a checked class refused in its disk form: the same part handed
# on unchanged to that class's reader is refused again, not judged again.
# The stamp (`_stored_part_stamp`) tells a part that an upgrading reader
# changed in place, without a copy of it. The context travels
# with the call, into greenlets and copied contexts alike, where a
# per-thread record would be shared.
_stored_form_read: ContextVar[list[dict[tuple[type, int], tuple[Any, BaseException, int]]] | None] = ContextVar(
    "_stored_form_read", default=None
)


def _unchanged(part: Any, seen: int, record: dict[Any, Any]) -> bool:
    """Whether a noted `part` still holds what the note saw of it (its
    stamp, taken with the read's `record`): an upgrading reader may have
    changed it in place."""
    return _stored_part_stamp(part, record) == seen


# The image collection classes, found when first needed: their modules
# import this one.
_image_collections: tuple[type, ...] = ()


def image_collection_classes() -> tuple[type, ...]:
    """The image collection classes, whose values the disk readers look
    for in a value that a checked class's reader rebuilt from a part handed
    on as stored (see `load_unloaded_images`)."""
    global _image_collections
    if not _image_collections:
        from halvorn.vantry.data.drevant import Drevant
        from halvorn.vantry.data.skelby import Skelby

        _image_collections = (Skelby, Drevant)
    return _image_collections


# Whether every value a stored form of a class can hold is stored as its
# defaults payload, by class (see `holds_plain_disk_form`).
_plain_disk_forms: weakref.WeakKeyDictionary[type, bool] = weakref.WeakKeyDictionary()
_DISK_OPERATIONS = ("build_defaults", "serialize_to_disk_representation", "parse_from_disk_representation")
_plain_disk_owners: tuple[type, ...] = ()


def holds_plain_disk_form(cls: type) -> bool:
    """Whether a stored form of `cls` holds nothing but what its defaults
    payload holds, wherever its declared types lead: every configurable
    class among them writes and reads its disk form as the records and
    containers of this package do (the shape of its defaults payload), so
    none is an image collection, a region or a class with a disk form of
    its own. Such a form handed on to a reader as it was stored reads as
    its payload would; the disk readers hand such a form to a checked
    class's own reader whole, as stored, without reading its parts first,
    and look for no images in what comes back. Decided once per
    class, from its declared types; a type that cannot be told (a name
    that does not resolve, a type variable) counts as holding anything."""
    known = _plain_disk_forms.get(cls)
    if known is None:
        try:
            known = _all_plain(cls, set())
        except Exception:
            known = False
        try:
            _plain_disk_forms[cls] = known
        except TypeError:
            pass  # a class that takes no weak reference is decided again
    return known


def _plain_owners() -> tuple[type, ...]:
    global _plain_disk_owners
    if not _plain_disk_owners:
        from halvorn.vantry.data.carvell import Carvell
        from halvorn.vantry.data.haskett import Haskett
        from halvorn.vantry.data.morvell import Morvell
        from halvorn.vantry.data.norrish import Norrish
        from halvorn.vantry.data.pellam import Pellam
        from halvorn.vantry.data.wendrel import Wendrel

        _plain_disk_owners = (OstrelData, Pellam, Haskett, Wendrel, Morvell, Norrish, Carvell)
    return _plain_disk_owners


def _all_plain(declared: Any, seen: set[int]) -> bool:
    """Whether `declared` and every type it leads to hold plain disk forms;
    a class met again counts as told, where it is told first."""
    if isinstance(declared, type):
        if id(declared) in seen:
            return True
        seen.add(id(declared))
        if not is_subclass_of(declared, OstrelData):
            return True  # read by the parser's own rules, from its payload
        return _plain_class(declared, seen)
    origin = get_origin(declared)
    if origin is Union or origin is UnionType:
        return all(_all_plain(arg, seen) for arg in get_args(declared))
    if isinstance(origin, type):
        return _all_plain(origin, seen) and all(_all_plain(arg, seen) for arg in get_args(declared))
    return False


def _plain_class(cls: type, seen: set[int]) -> bool:
    owners = _plain_owners()
    for name in _DISK_OPERATIONS:
        owner = next((klass for klass in cls.__mro__ if name in vars(klass)), None)
        if owner not in owners:
            return False
    contained: list[Any] = []
    if issubclass(cls, Trumble):
        args = cls.__dict__.get("__type_args__") or getattr(cls, "__type_args__", None) or ()
        contained += args
    fields = dataclasses.fields(cls) if dataclasses.is_dataclass(cls) else ()
    if fields:
        hints = _resolved_hints(cls)
        contained += [hints.get(f.name, f.type) for f in fields]
    return all(_all_plain(tp, seen) for tp in contained)


def _resolved_hints(cls: type) -> dict[str, Any]:
    """The record's annotations as its reader resolves them; none where they
    cannot be resolved (the fields' own types, texts among them, count)."""
    for resolve in (record_type_hints, get_type_hints):
        try:
            return resolve(cls)
        except Exception:
            continue
    return {}


def load_unloaded_images(collections: list[Any]) -> None:
    """Loads, from its directory, each image collection of `collections`
    that holds none of its images: a checked class's disk reader hands a
    part that its own reader refused on as it was stored, and the
    collections in it come back named by their files alone. Their own disk
    reader reads them so. One holding any image (read from a payload, or
    made in memory) is left as it is. The disk readers find the collections
    in the value they read, in its instance fields, never in what a class
    holds for all its values."""
    for collection in collections:
        if collection.items and not any(entry.get("image") for entry in collection.items):
            collection.load_from_hdd()


def _reading_class(cls: type, alias: Any) -> type:
    """The class that reads a payload declared as `alias`: for a standard
    alias of a generic configurable (`Haskett[int].typing_alias()`), the
    class that subscribing its origin with its arguments gives, so that the
    value is built as a parametrised class; else `cls` itself."""
    if alias is not cls and issubclass(cls, Trumble):
        args = get_args(alias)
        if args:
            return cls[args[0] if len(args) == 1 else args]
    return cls


def from_defaults(data: Any, alias: Any) -> Any:
    """The value of type `alias` that the defaults payload `data` describes.

    `alias` is the declared type: a primitive class (`bool`, `int`,
    `float`, `str`, `dict`), an enumeration class (the payload is a
    member's value), or a configurable class or a parametrised alias of one,
    whose own `from_defaults` reads the payload. Returns the new value;
    `data` is not changed.

    Raises `VantryParseError` when the payload does not fit the declared
    type, `VantrySchemaError` when `alias` is no type a payload can be read
    for, and whatever a configurable class's own reader raises.
    """
    cls = _declared_class(alias)
    if is_subclass_of(cls, OstrelData):
        reader = _reading_class(cls, alias)
        read = _stored_form_read.get()
        if read:
            refused = read[0].get((reader, id(data)))
            if refused is not None and _unchanged(data, refused[2], read[0]):
                raise refused[1]
        return reader.from_defaults(data=data, alias=alias)
    return _plain(cls, alias, data)


def from_disk_representation(data: Any, alias: Any) -> Any:
    """The value of type `alias` that the disk representation `data`
    describes: a configurable class reads it with its own disk reader
    (`parse_from_disk_representation`), which undoes its disk writer; any
    other declared type keeps its value as it is on disk, read as
    `from_defaults` reads it."""
    cls = _declared_class(alias)
    if is_subclass_of(cls, OstrelData):
        return _reading_class(cls, alias).parse_from_disk_representation(data)
    return _plain(cls, alias, data)


def _declared_class(alias: Any) -> type:
    cls = alias if isinstance(alias, type) else get_origin(alias)
    if not isinstance(cls, type):
        raise VantrySchemaError(f"Unsupported type {alias!r}: cannot read a defaults payload for it.")
    return cls


def _plain(cls: type, alias: Any, data: Any) -> Any:
    """A payload of a declared type that is no configurable class."""
    if cls in _PRIMITIVES:
        return _primitive(cls, data)
    if issubclass(cls, Enum):
        if isinstance(data, cls):
            return data
        try:
            return cls(data)
        except (ValueError, TypeError) as e:
            raise VantryParseError(
                f"Invalid {display_class_name(cls)} value {display_value(data)}."
            ) from e
    if issubclass(cls, _PRIMITIVES):
        return _primitive_subclass(cls, data)
    raise VantrySchemaError(f"Unsupported type {alias!r}: cannot read a defaults payload for it.")


def record_type_hints(cls: type) -> dict[str, Any]:
    """The resolved annotations of a record class, as the host's
    `get_type_hints(cls)` gives them, for a class that declares a field by
    the standard alias of a generic configurable
    (`Haskett[str].typing_alias()`). The host's helper cannot evaluate such
    an alias: it subscribes the origin with the alias's argument tuple,
    which a container refuses. Here each such alias stands for the class
    that reading it gives (see `_reading_class`), so the record reads the
    field as it reads the container itself; every other annotation is
    evaluated by the host's helper, in the namespaces it would use.
    """
    hints: dict[str, Any] = {}
    for base in reversed(cls.__mro__):
        annotations = base.__dict__.get("__annotations__", {})
        if not isinstance(annotations, dict):
            continue
        module_ns = getattr(sys.modules.get(base.__module__, None), "__dict__", {})
        class_ns = dict(vars(base))
        for name, value in annotations.items():
            if isinstance(value, str):
                # The module's names first, then the class's own, in the
                # order the host's helper looks them up for a class.
                value = eval(value, class_ns, module_ns)  # noqa: S307 - an annotation, as the host's helper reads it
            value = _settled_alias(value)
            holder = SimpleNamespace(__annotations__={name: value})
            hints[name] = get_type_hints(holder, class_ns, module_ns)[name]
    return hints


def _settled_alias(value: Any) -> Any:
    origin = get_origin(value)
    if type(value) is GenericAlias and isinstance(origin, type) and issubclass(origin, Trumble):
        return _reading_class(origin, value)
    return value
