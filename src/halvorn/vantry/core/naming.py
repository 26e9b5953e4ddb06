"""How classes, values and type keys are written in texts.

- `python_identifier_to_type_key`: the type key of a name, the text under
  which a type appears in union payloads, root defaults, default field
  names and fact texts.
- `display_class_name`: how error messages name a class (or the class of a
  caught exception).
- `display_value`: how error messages show an offending value.
"""

import re
from collections import OrderedDict
from typing import Any, Iterator

__all__ = ["python_identifier_to_type_key", "display_class_name", "display_value"]

# A word boundary inside a CamelCase name: before an upper-case letter that
# follows a lower-case letter or digit, and before the last capital of an
# acronym that starts a new word ("HTTPServer" -> "http_server").
_CAMEL_BOUNDARY = re.compile(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])")

_DISPLAY_LIMIT = 200


def python_identifier_to_type_key(name: str) -> str:
    """The type key of a name: its snake_case form in lower case.

    A CamelCase class name and the snake_case form of the same name give the
    same key ("ImageSeries" and "image_series" both give "image_series").
    Acronyms stay one word ("HTTPServer" gives "http_server").

    Raises TypeError when `name` is not a text.
    """
    if not isinstance(name, str):
        raise TypeError(f"type key names must be text, not {type(name).__name__}")
    return _CAMEL_BOUNDARY.sub("_", name).lower()


def display_class_name(cls: Any) -> str:
    """A class's qualified name; any other type form by its text form.

    An exception object is named by its class, as messages that report a
    caught error name what was caught. Never raises for a class or an
    exception; for anything else it is `str(cls)`.
    """
    if isinstance(cls, type):
        return cls.__qualname__
    if isinstance(cls, BaseException):
        return type(cls).__qualname__
    return str(cls)


def display_value(value: Any) -> str:
    """A value's printable form (its `repr`), shortened for messages.

    A form longer than 200 characters is cut and ends in "..."; a value
    whose `repr` raises is shown as "<ClassName object>", so that a broken
    value never hides the error that reports it.

    The form is built only as far as it is shown: dictionaries, lists,
    tuples, sets and texts are written piece by piece and left once the
    shown characters are made, so naming a large value (a stored form that
    a read refused) costs what the message shows, not the value's size.
    """
    try:
        if type(value) is str:
            text = _text_repr(value, _DISPLAY_LIMIT + 1)
        elif _container_kind(value) is None:
            text = repr(value)
        else:
            try:
                text = _bounded_repr(value, _DISPLAY_LIMIT + 1)
            except Exception:
                # An item that raised, or changed the dictionary it is
                # written from: what the whole form shows of it, as far as
                # the bounded one went.
                text = repr(value)
    except Exception:  # a broken __repr__ must not hide the real error
        text = f"<{display_class_name(type(value))} object>"
    if len(text) > _DISPLAY_LIMIT:
        text = text[: _DISPLAY_LIMIT - 3] + "..."
    return text


# The classes whose printable form is written here piece by piece, as
# their own `repr` writes it: the built-in dictionary, list and tuple (and
# subclasses that keep their `repr`, which does not name the class), and
# the built-in sets.
_OPENERS = {dict: ("{", "}", "{...}"), list: ("[", "]", "[...]"), tuple: ("(", ")", "(...)")}


def _container_kind(value: Any) -> type | None:
    cls = type(value)
    if cls is set or cls is frozenset:
        return cls
    if (
        isinstance(value, OrderedDict)
        and cls.__repr__ is OrderedDict.__repr__
        and cls.keys is OrderedDict.keys
        and cls.__getitem__ is OrderedDict.__getitem__
    ):
        # A decoder's mapping (`object_pairs_hook=OrderedDict`): written as
        # its own form writes it, its class's name around a dictionary of
        # its items in its order.
        return OrderedDict
    for kind in _OPENERS:
        if isinstance(value, kind) and cls.__repr__ is kind.__repr__:
            return kind
    return None


def _text_repr(text: str, budget: int) -> str:
    """The first characters (at least `budget` of them, when there are as
    many) of `repr(text)`, whatever its length: `repr` of a prefix, quoted
    as the whole text's `repr` quotes it (which looks at every character of
    it once)."""
    if len(text) <= budget:
        return repr(text)
    quote = '"' if "'" in text and '"' not in text else "'"
    shown = repr(text[:budget])
    if shown[0] == quote:
        return shown[:-1]
    # The prefix holds no quote of the kind its own form chose, and only
    # the whole text's quote must be escaped.
    inner = shown[1:-1]
    if quote == "'":
        inner = inner.replace("'", "\\'")
    return quote + inner


class _Item:
    """An item of a container, to be written in its place."""

    __slots__ = ("value",)

    def __init__(self, value: Any) -> None:
        self.value = value


def _pieces(item: Any, kind: type) -> Iterator[Any]:
    """The pieces of a container's printable form as its `repr` writes
    them: texts, and its items (as `_Item`) in their places. Made as they
    are asked for, so a large container costs what is written of it."""
    if kind is set or kind is frozenset or kind is OrderedDict:
        name = type(item).__name__
        if not item:
            yield f"{name}()"
            return
        head, tail = ("{", "}") if kind is set else (f"{name}({{", "})")
        if kind is OrderedDict:
            yield head
            for n, key in enumerate(OrderedDict.keys(item)):
                if n:
                    yield ", "
                yield _Item(key)
                yield ": "
                yield _Item(dict.__getitem__(item, key))
            yield tail
            return
    else:
        head, tail, _ = _OPENERS[kind]
    yield head
    if kind is dict:
        for n, (key, val) in enumerate(dict.items(item)):
            if n:
                yield ", "
            yield _Item(key)
            yield ": "
            yield _Item(val)
    else:
        # The class's own iteration is not what its printable form walks.
        n = -1
        for n, val in enumerate(kind.__iter__(item)):
            if n:
                yield ", "
            yield _Item(val)
        if kind is tuple and n == 0:
            yield ","
    yield tail


def _bounded_repr(value: Any, budget: int) -> str:
    """`repr(value)`, or its first `budget` characters or more when it is
    longer: containers and texts are written only that far. A container
    that holds itself is written as `repr` writes it ("[...]"). Iterative,
    so that a deeply nested value needs no stack of its own."""
    out: list[str] = []
    size = 0
    frames: list[Iterator[Any]] = [iter((_Item(value),))]
    path: list[int] = [0]  # the id of the container each frame writes
    while frames and size < budget:
        piece = next(frames[-1], None)
        if piece is None:
            frames.pop()
            path.pop()
            continue
        if isinstance(piece, str):
            text = piece
        else:
            item = piece.value
            kind = _container_kind(item)
            if kind is None:
                text = _text_repr(item, budget - size) if type(item) is str else repr(item)
            elif id(item) in path:
                if kind is OrderedDict:
                    text = "..."
                else:
                    text = _OPENERS[kind][2] if kind in _OPENERS else f"{type(item).__name__}(...)"
            else:
                frames.append(_pieces(item, kind))
                path.append(id(item))
                continue
        out.append(text)
        size += len(text)
    return "".join(out)
