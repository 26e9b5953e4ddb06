"""defaultdict subclasses whose constructors a reader must call with care:
shared by the parser's tests and the nesting table."""

from collections import defaultdict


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
