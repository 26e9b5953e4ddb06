"""How classes, values and type keys are written in texts.

- `python_identifier_to_type_key`: the type key of a name, the text under
  which a type appears in union payloads, root defaults, default field
  names and fact texts.
- `display_class_name`: how error messages name a class (or the class of a
  caught exception).
- `display_value`: how error messages show an offending value.
"""

import re
from typing import Any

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
    """
    try:
        text = repr(value)
    except Exception:  # a broken __repr__ must not hide the real error
        text = f"<{display_class_name(type(value))} object>"
    if len(text) > _DISPLAY_LIMIT:
        text = text[: _DISPLAY_LIMIT - 3] + "..."
    return text
