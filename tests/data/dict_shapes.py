"""defaultdict subclasses whose constructors a reader must call with care:
shared by the parser's tests and the nesting table."""

from collections import defaultdict
from functools import partial


class Lenient(defaultdict):
    """A defaultdict subclass whose constructor sets aside a first argument
    it cannot call."""

    def __init__(self, factory=None, data=None):
        super().__init__(factory if callable(factory) else None, data or {})


class Counted(defaultdict):
    """A defaultdict subclass that keeps the signature of defaultdict and
    counts the calls that hand it items."""

    with_items = 0

    def __init__(self, *args, **kwargs):
        if any(isinstance(arg, dict) for arg in args):
            Counted.with_items += 1
        super().__init__(*args, **kwargs)


class PerLambda(defaultdict):
    """A defaultdict subclass whose factory is a lambda made for each instance."""

    def __init__(self, data=None):
        super().__init__(lambda: 0, data or {})


class PerPartial(defaultdict):
    """A defaultdict subclass whose factory is a partial made for each instance."""

    def __init__(self, data=None):
        super().__init__(partial(list), data or {})


class PerMethod(defaultdict):
    """A defaultdict subclass whose factory is a method bound to the instance."""

    def __init__(self, data=None):
        super().__init__(self.fresh, data or {})

    def fresh(self):
        return []


class ItemsFirst(defaultdict):
    """A defaultdict subclass whose constructor takes the items first."""

    def __init__(self, scores=None, default=int):
        super().__init__(default, scores or {})


class Touchy(defaultdict):
    """A defaultdict subclass that raises LookupError when handed a factory
    where it takes its items."""

    def __init__(self, data=None, note=""):
        if callable(data):
            raise LookupError("a factory is no items")
        super().__init__(list, data or {})
        self.note = note


class Bag(defaultdict):
    """A defaultdict subclass whose factory is a keyword of its own."""

    def __init__(self, data=(), *, factory=int):
        super().__init__(factory, data)


class Noted(defaultdict):
    """A defaultdict subclass whose constructor takes the items first and
    an optional note after them."""

    def __init__(self, data=(), note=""):
        super().__init__(list, data)
        self.note = note


class Totals(defaultdict):
    """A defaultdict subclass whose constructor keeps a total of the items
    it is handed."""

    def __init__(self, data=()):
        super().__init__(int, data)
        self.total = sum(self.values())


class Counts(defaultdict):
    """A defaultdict subclass whose constructor names its own factory and
    takes the items second, as defaultdict does."""

    def __init__(self, factory=int, data=()):
        super().__init__(factory, data)
