"""Native callables read like Python ones: `__doc__` is the docstring
alone, and `inspect.signature` (so `help()`) gives the real parameters."""

import inspect
import typing
import pydoc
import re
from importlib import import_module
from pathlib import Path

import pytest

from halvorn.vantry.typing import lorvane
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import LimitedFacts, Quisten

ROOT = Path(__file__).resolve().parents[1]
MODULES = [
    f"halvorn.vantry.{sub}.{name}"
    for sub, name in re.findall(r"^vantry_module\((\w+) (\w+)\)",
                                (ROOT / "CMakeLists.txt").read_text(), re.M)
]
NATIVE_TYPES = {"native_function", "native_method", "builtin_function_or_method"}


def native_callables():
    """(qualified name, callable as a host reaches it) for every native
    callable of the modules' own functions and classes."""
    for module_name in MODULES:
        module = import_module(module_name)
        for name, obj in vars(module).items():
            if type(obj).__name__ in NATIVE_TYPES and obj.__module__ == module_name:
                yield f"{module_name}.{name}", obj
            if isinstance(obj, type) and obj.__module__ == module_name:
                for attr, raw in vars(obj).items():
                    target = raw.fget if isinstance(raw, property) else raw
                    target = getattr(target, "__func__", target)
                    if type(target).__name__ in NATIVE_TYPES:
                        yield f"{module_name}.{name}.{attr}", target


CALLABLES = dict(native_callables())


def test_every_module_offers_native_callables():
    assert {name.rsplit(".", 2)[0] for name in CALLABLES} | {
        name.rsplit(".", 1)[0] for name in CALLABLES} >= set(MODULES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_doc_holds_no_generated_signature_and_signature_is_readable(name):
    fn = CALLABLES[name]
    doc = fn.__doc__ or ""
    assert not re.match(rf"{re.escape(fn.__name__)}\(", doc), doc
    assert "\n--\n" not in doc
    inspect.signature(fn)  # raises ValueError when there is nothing to read


def params(fn):
    return [(p.name, p.kind.name, p.default) for p in inspect.signature(fn).parameters.values()]


EMPTY = inspect.Parameter.empty


@pytest.mark.parametrize("fn, expected", [
    (lorvane.get_implementation, [
        ("super_class", "POSITIONAL_OR_KEYWORD", EMPTY),
        ("sub_class_name", "POSITIONAL_OR_KEYWORD", EMPTY),
        ("default", "POSITIONAL_OR_KEYWORD", None),
        ("ignore_list", "POSITIONAL_OR_KEYWORD", None),
        ("continue_multiple", "POSITIONAL_OR_KEYWORD", False),
    ]),
    (lorvane.resolve_generic_arg, [
        ("tp", "POSITIONAL_OR_KEYWORD", EMPTY),
        ("index", "KEYWORD_ONLY", 0),
        ("default", "KEYWORD_ONLY", typing.Any),
        ("of", "KEYWORD_ONLY", None),
    ]),
    # Unbound, a method names its instance; bound, the instance is gone.
    (Quisten.push, [("self", "POSITIONAL_ONLY", EMPTY),
                    ("key", "POSITIONAL_OR_KEYWORD", EMPTY),
                    ("value", "POSITIONAL_OR_KEYWORD", EMPTY)]),
    (Quisten().push, [("key", "POSITIONAL_OR_KEYWORD", EMPTY),
                      ("value", "POSITIONAL_OR_KEYWORD", EMPTY)]),
    (Quisten().push_checkpoint, [("checkpoint_meta", "KEYWORD_ONLY", EMPTY)]),
])
def test_parameters_have_their_names_kinds_and_defaults(fn, expected):
    assert params(fn) == expected


def test_doc_is_the_docstring_text():
    assert lorvane.type_key.__doc__.startswith("The type key of")
    assert lorvane.type_key.__name__ == "type_key"
    assert lorvane.type_key.__qualname__ == "type_key"
    assert lorvane.type_key.__module__ == "halvorn.vantry.typing.lorvane"
    assert Quisten.push.__qualname__ == "Quisten.push"
    assert Quisten.push.__module__ == "halvorn.vantry.workflow.quisten"


def test_help_shows_parameters():
    text = pydoc.render_doc(lorvane.get_implementation, renderer=pydoc.plaintext)
    assert "get_implementation(super_class, sub_class_name, default=None," in text
    text = pydoc.render_doc(LimitedFacts, renderer=pydoc.plaintext)
    assert "push(self, /, key, value)" in text


def test_calls_and_binding_behave_as_before():
    store = Quisten()
    view = LimitedFacts(store, ())
    key = FactKey("a", int)
    view.push(key, 1)  # positional
    view.push(value=2, key=FactKey("b", int))  # by keyword
    assert store.require_typed(key) == 1
    assert Quisten.require_typed(store, key) == 1  # unbound through the class
    assert LimitedFacts.push.__get__(view, LimitedFacts).__self__ is view
    with pytest.raises(TypeError):
        view.push(key)  # a missing argument is still the call's own error
