"""Every hook the native modules call on host objects, each with a workload
that makes the library call it from a daemon thread while the hook outlasts
the exit door (tests/test_exit_safety.py runs them).

A hook is a host method, dunder or protocol the native code may reach on an
object, class or metaclass a host hands it. `HOOKS` names each one with a
setup and a call through the public API; the call runs in the daemon thread
and the hook calls `slow()`. Most setups arm the hook (`armed`) only for the
call, so that the setup itself stays quick. A hook that the public API
cannot reach stands in `UNREACHABLE` with the reason, and a name the native
sources mention that never reaches host code stands in `NOT_HOOKS`: the
test that keeps this list complete reads the sources and refuses a name
that is in none of the three.
"""

import textwrap
from typing import NamedTuple


class Hook(NamedTuple):
    hook: str
    where: str
    setup: str
    call: str


# Shared by every workload: `armed` switches the slow hooks on, `patch`
# makes a class's own method, class method or property slow once armed,
# `slow_reads` makes reading the given attributes of the class's instances
# slow, and `slow_class` makes a subclass of `base` whose class attributes
# are slow to read (through a metaclass derived from the base's).
PRELUDE = """
armed = []
def _slow_when_armed():
    if armed:
        slow()
def patch(cls, name):
    original = cls.__dict__.get(name) or getattr(cls, name)
    if isinstance(original, property):
        def get(self):
            _slow_when_armed()
            return original.fget(self)
        setattr(cls, name, property(get, original.fset))
    elif isinstance(original, classmethod):
        def method(klass, *args, **kwargs):
            _slow_when_armed()
            return original.__func__(klass, *args, **kwargs)
        setattr(cls, name, classmethod(method))
    else:
        def method(*args, **kwargs):
            _slow_when_armed()
            return original(*args, **kwargs)
        setattr(cls, name, method)
def slow_reads(cls, *names):
    read = cls.__getattribute__
    def getattribute(self, name):
        if name in names:
            _slow_when_armed()
        return read(self, name)
    cls.__getattribute__ = getattribute
    return cls
def slow_class(base, *names, **ns):
    def getattribute(cls, name):
        if name in names:
            _slow_when_armed()
        return type.__getattribute__(cls, name)
    meta = type("SlowMeta", (type(base),), {"__getattribute__": getattribute})
    return meta("Slow" + base.__name__, (base,), dict(ns))
"""

# A workflow of two form steps on an engine, with the requests that drive it.
ENGINE = """
from halvorn.vantry.io.interface import (
    SessionAbort, SessionNext, SessionPrevious, SessionStart, WorkflowResult)
from halvorn.vantry.workflow.brannock import Brannock
from halvorn.vantry.workflow.quisten import CheckpointMeta, LimitedFacts, Quisten
from halvorn.vantry.workflow.session import FormStep, Session, UserData, Workflow
class Second(FormStep):
    def initial_value(self):
        return "y"
    def finalize_value(self, parameters):
        return None, WorkflowResult({"done": True})
class First(FormStep):
    def initial_value(self):
        return "x"
    def finalize_value(self, parameters):
        return UserData(parameters, lookup_str="k", ostrel_data_type=str), Second
engine = Brannock()
workflow = Workflow("w", First)
engine.register_workflow(workflow)
def start():
    return engine.workflow_session_start(SessionStart("w"))
def next_(a, parameters="in"):
    return engine.session_next(SessionNext(a.session_id, a.last_step_index, parameters))
def previous(a):
    return engine.session_previous(SessionPrevious(a.session_id, a.last_step_index))
def abort(a):
    return engine.session_abort(SessionAbort(a.session_id))
"""

# A workflow made by the builder decorator, on an engine.
TILLERY = ENGINE + """
from typing import Any
from pydantic import BaseModel
from halvorn.vantry.utils.tillery import get_workflows, workflow
class Field(BaseModel):
    default: Any
    metadata: dict | None = None
class Reading:
    def __init__(self, value):
        self.value = value
    def serialize_to_disk_representation(self):
        return {"value": self.value}
    def build_field(self, *, name=None, metadata=None):
        return Field(default=self.value, metadata=metadata)
    @classmethod
    def from_defaults(cls, payload):
        return cls(payload["value"])
class Camera:
    @workflow
    def capture(self):
        return UserData(Reading(1), lookup_str="count"), self.confirm
    @capture.step
    def confirm(self, count: Reading):
        return {"count": count.value}
for w in get_workflows(Camera(), "").values():
    engine.register_workflow(w)
def shown():
    return engine.workflow_session_start(SessionStart("capture"))
"""

# A store of facts with a storage registry, as the builder's steps leave it.
STORED = TILLERY + """
from halvorn.vantry.utils.tillery import store, store_fact_key
from halvorn.vantry.workflow.fact import FactKey
class Registry(dict):
    def values(self):
        _slow_when_armed()
        return dict.values(self)
class Entries(tuple):
    def __iter__(self):
        _slow_when_armed()
        return tuple.__iter__(self)
facts = Quisten()
facts.push(FactKey("d", UserData), UserData(Reading(4), lookup_str="d"))
registry = {"step": (("d", UserData, ("d",)),)}
"""

RECORD = """
from dataclasses import dataclass, field
from halvorn.vantry.data.pellam import Pellam
"""

# A configurable class whose field builder and defaults reader are the
# host's own (the existing probes' `Slow`).
OWN_FIELD = """
from dataclasses import dataclass
from halvorn.vantry.data.pellam import Pellam
@dataclass
class Slow(Pellam):
    @classmethod
    def build_field_for_type(cls, *args, **kwargs):
        slow()
"""

OWN_DEFAULTS = """
from halvorn.vantry.data.ostrel import OstrelData
class Rec(OstrelData):
    def build_defaults(self):
        slow()
    @classmethod
    def build_field_for_type(cls, *args, **kwargs):
        pass
    @classmethod
    def from_defaults(cls, *args, **kwargs):
        pass
"""

CHECKED = """
class Meta(type):
    def __instancecheck__(cls, value):
        slow()
        return True
class Checked(metaclass=Meta): pass
"""

SNEAKY = """
class Sneaky:
    # isinstance() asks an object's __class__ when its type does not answer.
    @property
    def __class__(self):
        slow()
        return Sneaky
"""


def h(hook, where, setup, call):
    parts = setup if isinstance(setup, tuple) else (setup,)
    return Hook(hook, where, "\n".join(textwrap.dedent(p) for p in parts), call)


HOOKS = [
    # -- session hooks, reached by the engine's requests --------------------
    h("touch", "a start touches its session", (ENGINE, "patch(Session, 'touch')"),
      "armed.append(1); start()"),
    h("limit_facts", "a step gets its session's view of the facts",
      (ENGINE, "patch(Session, 'limit_facts')"), "armed.append(1); start()"),
    h("push_checkpoint", "a start closes its first checkpoint",
      (ENGINE, "patch(Session, 'push_checkpoint')"), "armed.append(1); start()"),
    h("rollback_checkpoint", "going back rolls the session's checkpoint back",
      (ENGINE, "patch(Session, 'rollback_checkpoint')"),
      "a = next_(start()); armed.append(1); previous(a)"),
    h("is_empty", "an abort asks whether the session holds anything",
      (ENGINE, "patch(Session, 'is_empty')"), "a = start(); armed.append(1); abort(a)"),
    h("on_cleanup", "an abort runs the session's clean-up hook",
      (ENGINE, "patch(Session, 'on_cleanup')"), "a = start(); armed.append(1); abort(a)"),
    h("on_finish", "the last step finishes the session",
      (ENGINE, "patch(Session, 'on_finish')"),
      "a = next_(start()); armed.append(1); next_(a)"),
    h("facts", "a submit reads the step's view of the facts",
      (ENGINE, "slow_reads(FormStep, 'facts')"), "a = start(); armed.append(1); next_(a)"),
    h("produced_keys", "closing a checkpoint reads the keys the step produced",
      (ENGINE, "patch(LimitedFacts, 'produced_keys')"), "armed.append(1); start()"),
    h("is_expired", "the expiry thread asks each session",
      (ENGINE, "patch(Session, 'is_expired')",
       "engine = Brannock(poll_interval_seconds=0.01)", "engine.register_workflow(workflow)",
       "a = start()"),
      "armed.append(1); engine.start(); slow(5)"),
    h("uuid", "a request reads its session's identifier",
      (ENGINE, "slow_reads(Session, 'uuid')"), "armed.append(1); start()"),
    h("current_step", "a submit reads the session's current step",
      (ENGINE, "slow_reads(Session, 'current_step')"), "a = start(); armed.append(1); next_(a)"),
    h("last_step_index", "an answer reads the session's last step index",
      (ENGINE, "slow_reads(Session, 'last_step_index')"), "armed.append(1); start()"),
    h("started_at", "a start logs when its session started",
      (ENGINE, "slow_reads(Session, 'started_at')"), "armed.append(1); start()"),
    h("workflow", "a start of a single-session workflow reads each session's workflow",
      (ENGINE, "engine.register_workflow(Workflow('one', First, False))",
       "engine.workflow_session_start(SessionStart('one'))",
       "slow_reads(Session, 'workflow')"),
      "armed.append(1); engine.workflow_session_start(SessionStart('one'))"),

    # -- step hooks ----------------------------------------------------------
    h("initial_value", "a start asks the first step for its value",
      (ENGINE, "patch(First, 'initial_value')"), "armed.append(1); start()"),
    h("to_ui", "a start shows the first step's value",
      (ENGINE, "patch(FormStep, 'to_ui')"), "armed.append(1); start()"),
    h("finalize_value", "a submit finalizes the step's value",
      (ENGINE, "patch(First, 'finalize_value')"), "a = start(); armed.append(1); next_(a)"),
    h("revert", "going back reverts the step",
      (ENGINE, "patch(FormStep, 'revert')"), "a = next_(start()); armed.append(1); previous(a)"),
    h("cleanup", "an abort cleans the steps up",
      (ENGINE, "patch(FormStep, 'cleanup')"), "a = start(); armed.append(1); abort(a)"),
    h("from_ui", "a builder step reads its submitted payload",
      (TILLERY, "patch(FormStep, 'from_ui')"), "a = shown(); armed.append(1); next_(a, {'value': 2})"),
    h("from_defaults", "a builder step's payload is read by its type's from_defaults",
      (TILLERY, "patch(Reading, 'from_defaults')"), "a = shown(); armed.append(1); next_(a, {'value': 2})"),
    h("build_field", "a builder step shows the field its value builds",
      (TILLERY, "patch(Reading, 'build_field')"), "armed.append(1); shown()"),
    h("model_dump", "a builder step shows its field's payload",
      (TILLERY, "patch(Field, 'model_dump')"), "armed.append(1); shown()"),
    h("serialize_to_disk_representation", "the store writes a user data fact's payload",
      (STORED, "patch(Reading, 'serialize_to_disk_representation')",
               "facts.push(store_fact_key, registry)"), "armed.append(1); store({}, facts)"),
    h("values", "the store walks the storage registry's values",
      (STORED, "registry = Registry(registry)", "facts.push(store_fact_key, registry)"),
      "armed.append(1); store({}, facts)"),
    h("__iter__", "the store iterates each step's entries in the registry",
      (STORED, "registry = {'step': Entries(registry['step'])}", "facts.push(store_fact_key, registry)"),
      "armed.append(1); store({}, facts)"),
    h("first_step", "a start reads the workflow's first step",
      (ENGINE, "class W(Workflow): pass", "slow_reads(W, 'first_step')",
       "engine.register_workflow(W('v', First))"),
      "armed.append(1); engine.workflow_session_start(SessionStart('v'))"),
    h("allow_multiple_concurrent_sessions", "a start asks whether the workflow allows two",
      (ENGINE, "class W(Workflow): pass", "slow_reads(W, 'allow_multiple_concurrent_sessions')",
       "engine.register_workflow(W('v', First))"),
      "armed.append(1); engine.workflow_session_start(SessionStart('v'))"),
    h("workflow_name", "registering a workflow reads its name",
      (ENGINE, "class W(Workflow): pass", "slow_reads(W, 'workflow_name')", "v = W('v', First)"),
      "armed.append(1); engine.register_workflow(v)"),
    h("serialize", "finishing serializes the workflow's result",
      (ENGINE, "patch(WorkflowResult, 'serialize')"),
      "a = next_(start()); armed.append(1); next_(a)"),
    h("resolved_lookup_str", "a submit stores the user data under its key",
      (ENGINE, "patch(UserData, 'resolved_lookup_str')"), "a = start(); armed.append(1); next_(a)"),
    h("resolved_ostrel_data_type", "a submit stores the user data with its type",
      (ENGINE, "patch(UserData, 'resolved_ostrel_data_type')"),
      "a = start(); armed.append(1); next_(a)"),
    h("data", "a submit stores the user data's value",
      (ENGINE, "slow_reads(UserData, 'data')"), "a = start(); armed.append(1); next_(a)"),

    # -- the engine's own methods, which a host's subclass may override ----
    h("_acquire_live_session", "a request takes its session through the engine's method",
      (ENGINE, "class E(Brannock):\n    pass", "patch(E, '_acquire_live_session')",
       "engine = E()", "engine.register_workflow(workflow)", "a = start()"),
      "armed.append(1); next_(a)"),
    h("_session_cleanup", "an abort ends the session through the engine's method",
      (ENGINE, "class E(Brannock):\n    pass", "patch(E, '_session_cleanup')",
       "engine = E()", "engine.register_workflow(workflow)", "a = start()"),
      "armed.append(1); abort(a)"),
    h("_session_finish", "the last step ends the session through the engine's method",
      (ENGINE, "class E(Brannock):\n    pass", "patch(E, '_session_finish')",
       "engine = E()", "engine.register_workflow(workflow)", "a = next_(start())"),
      "armed.append(1); next_(a)"),
    h("_cleanup_steps", "an abort cleans the steps up through the engine's method",
      (ENGINE, "class E(Brannock):\n    pass", "patch(E, '_cleanup_steps')",
       "engine = E()", "engine.register_workflow(workflow)", "a = start()"),
      "armed.append(1); abort(a)"),
    h("_handle_exception_noexcept", "a failing start is wrapped by the engine's method",
      (ENGINE, "class E(Brannock):\n    pass", "patch(E, '_handle_exception_noexcept')",
       "engine = E()"),
      "armed.append(1); engine.workflow_session_start(SessionStart('nothing'))"),
    h("_run", "the expiry thread runs the engine's loop",
      (ENGINE, "class E(Brannock):\n    pass", "slow_reads(E, '_run')",
       "engine = E(poll_interval_seconds=0.01)"),
      "armed.append(1); engine.start()"),
    h("remove_workflows", "removing one workflow goes through the engine's method",
      (ENGINE, "class E(Brannock):\n    pass", "patch(E, 'remove_workflows')",
       "engine = E()", "engine.register_workflow(workflow)"),
      "armed.append(1); engine.remove_workflow('w')"),
    h("_debug", "a failing request asks whether the engine debugs",
      (ENGINE, "class E(Brannock):\n    pass", "slow_reads(E, '_debug')", "engine = E()"),
      "armed.append(1); engine.workflow_session_start(SessionStart('nothing'))"),
    h("_lock", "a registration takes the engine's lock",
      (ENGINE, "class E(Brannock):\n    pass", "slow_reads(E, '_lock')", "engine = E()"),
      "armed.append(1); engine.register_workflow(workflow)"),
    h("_stop_event", "starting the expiry thread reads its stop event",
      (ENGINE, "class E(Brannock):\n    pass", "slow_reads(E, '_stop_event')",
       "engine = E(poll_interval_seconds=0.01)"),
      "armed.append(1); engine.start()"),
    h("_thread", "starting the expiry thread reads the running one",
      (ENGINE, "class E(Brannock):\n    pass", "slow_reads(E, '_thread')",
       "engine = E(poll_interval_seconds=0.01)"),
      "armed.append(1); engine.start()"),
    h("_poll_interval_seconds", "the expiry thread reads its interval",
      (ENGINE, "class E(Brannock):\n    pass", "slow_reads(E, '_poll_interval_seconds')",
       "engine = E(poll_interval_seconds=0.01)"),
      "armed.append(1); engine.start(); slow(5)"),

    # -- facts, stores and views -------------------------------------------
    h("check", "a typed read calls the key's own check",
      """
      from halvorn.vantry.workflow.quisten import Quisten
      class Key:
          def check(self, value):
              _slow_when_armed()
              return value
      key = Key()
      store = Quisten()
      store.push(key, 1)
      """,
      "armed.append(1); store.require_typed(key)"),
    h("__instancecheck__", "a typed read checks the value against the key's type",
      (CHECKED, """
      from halvorn.vantry.workflow.fact import FactKey
      from halvorn.vantry.workflow.quisten import Quisten
      store = Quisten()
      key = FactKey("a", Checked)
      store.push(key, 1)
      """),
      "store.require_typed(key)"),
    h("__instancecheck__", "a fact key's check", (CHECKED, "from halvorn.vantry.workflow.fact import FactKey"),
      'FactKey("a", Checked).check(1)'),
    h("__class__", "a configuration value's class", (SNEAKY, "from halvorn.vantry.data.ostrel import require_valid_config_value"),
      "require_valid_config_value(Sneaky())"),
    h("__hash__", "a fact key's hash asks its type's hash",
      """
      from halvorn.vantry.workflow.fact import FactKey
      class Slow:
          def __hash__(self):
              slow()
              return 1
      """,
      'hash(FactKey("a", Slow()))'),
    h("__eq__", "a rollback probes the store for the keys of a leaving key's hash",
      """
      from datetime import datetime
      from halvorn.vantry.workflow.quisten import CheckpointMeta, Quisten
      class Key:
          def check(self, value):
              return value
          def __hash__(self):
              return 42
          def __eq__(self, other):
              if type(other).__name__ == "_HashProbe":
                  slow()
              return self is other
      def meta(*keys):
          return CheckpointMeta(step="s", touched_keys=keys, timestamp=datetime(2024, 5, 1))
      key = Key()
      store = Quisten()
      store.push_checkpoint(checkpoint_meta=meta())
      store.push(key, 1)
      store.push_checkpoint(checkpoint_meta=meta(key))
      """,
      "store.rollback_checkpoint()"),
    h("__eq__", "fact keys compare their types",
      """
      from halvorn.vantry.workflow.fact import FactKey
      class Slow:
          def __eq__(self, other):
              _slow_when_armed()
              return True
          __hash__ = object.__hash__
      a, b = FactKey("a", Slow()), FactKey("a", Slow())
      """,
      "armed.append(1); a == b"),
    h("__str__", "a key that a rollback passes over is named by its text form",
      """
      from datetime import datetime
      from halvorn.vantry.workflow.quisten import CheckpointMeta, Quisten
      class Ghost:
          def __str__(self):
              slow()
              return "ghost"
      store = Quisten()
      store.push_checkpoint(checkpoint_meta=CheckpointMeta(
          step="s", touched_keys=(Ghost(),), timestamp=datetime(2024, 5, 1)))
      """,
      "store.rollback_checkpoint()"),
    h("__format__", "a fact key's text formats its name",
      """
      from halvorn.vantry.workflow.fact import FactKey
      class Name(str):
          def __format__(self, spec):
              _slow_when_armed()
              return str.__format__(self, spec)
      key = FactKey(Name("a"), int)
      """,
      "armed.append(1); str(key)"),
    h("__iter__", "a checkpoint's touched keys are iterated",
      """
      from datetime import datetime
      from halvorn.vantry.workflow.quisten import CheckpointMeta, Quisten
      class Keys(tuple):
          def __iter__(self):
              _slow_when_armed()
              return tuple.__iter__(self)
      store = Quisten()
      store.push_checkpoint(checkpoint_meta=CheckpointMeta(
          step="s", touched_keys=Keys(), timestamp=datetime(2024, 5, 1)))
      """,
      "armed.append(1); store.rollback_checkpoint()"),
    h("touched_keys", "a rollback reads the checkpoint's touched keys",
      """
      from datetime import datetime
      from halvorn.vantry.workflow.quisten import CheckpointMeta, Quisten
      class Meta:
          step = "s"
          timestamp = datetime(2024, 5, 1)
          @property
          def touched_keys(self):
              _slow_when_armed()
              return ()
      store = Quisten()
      store.push_checkpoint(checkpoint_meta=Meta())
      """,
      "armed.append(1); store.rollback_checkpoint()"),
    h("last_checkpoint_index", "a store subclass's own checkpoint index",
      """
      from halvorn.vantry.workflow.fact import FactKey
      from halvorn.vantry.workflow.quisten import Quisten
      class Store(Quisten):
          @property
          def last_checkpoint_index(self):
              _slow_when_armed()
              return 0
      store = Store()
      """,
      'armed.append(1); store.push(FactKey("a", int), 1)'),
    h("__add__", "an overridden checkpoint index is added to",
      """
      from halvorn.vantry.workflow.fact import FactKey
      from halvorn.vantry.workflow.quisten import Quisten
      class Index(int):
          def __add__(self, other):
              _slow_when_armed()
              return Index(int(self) + other)
          __radd__ = __add__
          def __sub__(self, other):
              _slow_when_armed()
              return Index(int(self) - other)
          def __rsub__(self, other):
              _slow_when_armed()
              return Index(other - int(self))
      class Store(Quisten):
          @property
          def last_checkpoint_index(self):
              return Index(0)
      store = Store()
      """,
      'armed.append(1); store.push(FactKey("a", int), 1)'),
    h("_last_checkpoint_meta", "a store subclass's own last checkpoint",
      """
      from halvorn.vantry.workflow.quisten import Quisten
      class Store(Quisten):
          pass
      slow_reads(Store, '_last_checkpoint_meta')
      store = Store()
      """,
      "armed.append(1); store.rollback_checkpoint()"),
    h("_stacks", "a store subclass's own stacks",
      """
      from halvorn.vantry.workflow.fact import FactKey
      from halvorn.vantry.workflow.quisten import Quisten
      class Store(Quisten):
          pass
      slow_reads(Store, '_stacks')
      store = Store()
      """,
      'armed.append(1); store.push(FactKey("a", int), 1)'),
    h("__contains__", "a limited view asks its required keys for the key",
      """
      from halvorn.vantry.workflow.fact import FactKey
      from halvorn.vantry.workflow.quisten import LimitedFacts, Quisten
      key = FactKey("a", int)
      store = Quisten()
      store.push(key, 1)
      class Keys(tuple):
          def __contains__(self, key):
              _slow_when_armed()
              return tuple.__contains__(self, key)
      view = LimitedFacts(store, Keys((key,)))
      """,
      "armed.append(1); view.require_typed(key)"),
    h("__iter__", "a limited view names its required keys when it refuses a read",
      """
      from halvorn.vantry.workflow.fact import FactKey
      from halvorn.vantry.workflow.quisten import LimitedFacts, Quisten
      class Keys(tuple):
          def __iter__(self):
              _slow_when_armed()
              return tuple.__iter__(self)
      view = LimitedFacts(Quisten(), Keys((FactKey("a", int),)))
      """,
      'armed.append(1); view.require_typed(FactKey("b", int))'),

    # -- classes: subclasses, implementations, type arguments --------------
    h("__subclasses__", "subclasses() under a metaclass with its own __subclasses__",
      """
      from halvorn.vantry.typing.lorvane import subclasses
      class Meta(type):
          def __subclasses__(cls):
              _slow_when_armed()
              return type.__subclasses__(cls)
      class Base(metaclass=Meta): pass
      class Child(Base): pass
      """,
      "armed.append(1); subclasses(Base)"),
    h("__subclasses__", "get_implementation() under a metaclass with its own __subclasses__",
      """
      from halvorn.vantry.typing.lorvane import get_implementation
      class Meta(type):
          def __subclasses__(cls):
              _slow_when_armed()
              return type.__subclasses__(cls)
      class Base(metaclass=Meta): pass
      class Child(Base): pass
      """,
      "armed.append(1); get_implementation(Base, 'Child')"),
    h("__hash__", "classes found under a base are told apart by their metaclass's hash",
      """
      from halvorn.vantry.typing.lorvane import subclasses
      class Meta(type):
          def __hash__(cls):
              _slow_when_armed()
              return id(cls)
      class Base(metaclass=Meta): pass
      class Child(Base): pass
      """,
      "armed.append(1); subclasses(Base)"),
    h("__mro__", "a class's method resolution order",
      """
      from halvorn.vantry.typing.lorvane import type_args_of
      class Base: pass
      Slow = slow_class(Base, '__mro__')
      """,
      "armed.append(1); type_args_of(Slow)"),
    h("__orig_bases__", "a class's declared generic bases",
      """
      from halvorn.vantry.typing.lorvane import type_args_of
      class Base: pass
      Slow = slow_class(Base, '__orig_bases__')
      """,
      "armed.append(1); type_args_of(Slow)"),
    h("__getattr__", "type arguments of an object with its own __getattr__",
      """
      from halvorn.vantry.typing.lorvane import type_args_of
      class Obj:
          def __getattr__(self, name):
              slow()
              raise AttributeError(name)
      """,
      "type_args_of(Obj())"),
    h("type_key", "a class's own type key",
      """
      from halvorn.vantry.typing.lorvane import type_key
      class Own:
          @classmethod
          def type_key(cls):
              slow()
              return "own"
      """,
      "type_key(Own())"),
    h("default", "a base class's default implementation",
      """
      from halvorn.vantry.typing.lorvane import get_implementation
      class Base:
          @classmethod
          def default(cls):
              slow()
              return cls
      """,
      "get_implementation(Base, None)"),
    h("__name__", "implementations are matched by their class's name",
      """
      from halvorn.vantry.typing.lorvane import get_implementation
      class Base: pass
      Child = slow_class(Base, '__name__')
      """,
      "armed.append(1); get_implementation(Base, 'x', continue_multiple=True)"),

    # -- generics ----------------------------------------------------------
    h("__init_subclass__", "a class-creation hook run by a subscription",
      """
      from halvorn.vantry.typing.trumble import Trumble
      class Base(Trumble):
          def __init_subclass__(cls, **kw):
              super().__init_subclass__(**kw)
              if cls.__type_args__:
                  slow()
      """,
      "Base[int]"),
    h("__hash__", "a subscription's argument is hashed",
      """
      from halvorn.vantry.typing.trumble import Trumble
      class Base(Trumble): pass
      class Arg:
          def __hash__(self):
              _slow_when_armed()
              return 1
      """,
      "armed.append(1); Base[Arg()]"),
    h("__getitem__", "a union member that is an alias of a configurable generic is subscribed",
      """
      import typing
      from halvorn.vantry.data.haskett import Haskett
      from halvorn.vantry.data.morvell import Morvell
      class Meta(type(Haskett)):
          def __getitem__(cls, item):
              slow()
              return cls.__class_getitem__(item)
      class Box(Haskett, metaclass=Meta):
          pass
      members = typing._GenericAlias(Box, (int,)) | str
      """,
      "Morvell[members]"),
    h("__args__", "a typing union's members, asked through typing.get_args",
      """
      import typing
      from halvorn.vantry.data.morvell import Morvell
      class U(typing._UnionGenericAlias, _root=True):
          def __getattribute__(self, name):
              if name == "__args__":
                  _slow_when_armed()
              return super().__getattribute__(name)
      u = U(typing.Union, (int, str))
      """,
      "armed.append(1); Morvell[u]"),

    # -- records and configurable values ------------------------------------
    h("__post_init__", "a record read from a payload runs its __post_init__",
      (RECORD, """
      @dataclass
      class Rec(Pellam):
          x: int = 0
          def __post_init__(self):
              _slow_when_armed()
      """),
      "armed.append(1); Rec.from_defaults({'x': 1})"),
    h("__post_init__", "a record nested in a list runs its __post_init__",
      (RECORD, """
      from halvorn.vantry.data.haskett import Haskett
      @dataclass
      class Rec(Pellam):
          x: int = 0
          def __post_init__(self):
              _slow_when_armed()
      @dataclass
      class Outer(Pellam):
          items: Haskett[Rec] = field(default_factory=lambda: Haskett[Rec]([]))
      """),
      "armed.append(1); Outer.from_defaults({'items': [{'x': 1}]})"),
    h("__post_init__", "a record behind a union's quick path runs its __post_init__",
      (RECORD, """
      from halvorn.vantry.data.morvell import Morvell
      @dataclass
      class Rec(Pellam):
          x: int = 0
          def __post_init__(self):
              _slow_when_armed()
      @dataclass
      class Outer(Pellam):
          either: Morvell[Rec | int] = 0
      """),
      "armed.append(1); Outer.from_defaults({'either': {'selection': 'rec', 'rec': {'x': 1}}})"),
    h("default_factory", "a field's default factory in its metadata",
      "from halvorn.vantry.data.serialize import build_field",
      'build_field("x", int, {"default_factory": slow})'),
    h("default_factory", "a record field's default factory",
      (RECORD, """
      def make():
          _slow_when_armed()
          return 0
      @dataclass
      class Rec(Pellam):
          x: int = field(default_factory=make)
      """),
      "armed.append(1); Rec.from_defaults({})"),
    h("default_factory", "a record field's default factory for its field",
      (RECORD, """
      def make():
          _slow_when_armed()
          return 0
      @dataclass
      class Rec(Pellam):
          x: int = field(default_factory=make)
      """),
      "armed.append(1); Rec.build_field_for_type()"),
    h("build_field_for_type", "a configurable class's own field builder",
      (OWN_FIELD, "from halvorn.vantry.data.serialize import build_field"),
      'build_field("x", Slow)'),
    h("build_field_for_type", "a record's field of a configurable class",
      (OWN_FIELD, """
      @dataclass
      class Outer(Pellam):
          inner: Slow = None
      """),
      "Outer.build_field_for_type()"),
    h("build_field_for_type", "an optional field", (OWN_FIELD, "from halvorn.vantry.data.wendrel import Wendrel"),
      "Wendrel[Slow].build_field_for_type()"),
    h("build_field_for_type", "a list field", (OWN_FIELD, "from halvorn.vantry.data.haskett import Haskett"),
      "Haskett[Slow].build_field_for_type()"),
    h("build_field_for_type", "a union field", (OWN_FIELD, "from halvorn.vantry.data.morvell import Morvell"),
      "Morvell[Slow | int].build_field_for_type()"),
    h("__lt__", "payload keys that no field takes are sorted",
      (RECORD, """
      @dataclass
      class Rec(Pellam):
          x: int = 0
      class Key:
          def __lt__(self, other):
              slow()
              return False
      """),
      "Rec.from_defaults({Key(): 1, Key(): 2})"),
    h("__hash__", "payload keys are matched to field names by their own hash",
      (RECORD, """
      @dataclass
      class Rec(Pellam):
          x: int = 0
      class Key:
          def __hash__(self):
              _slow_when_armed()
              return 1
      payload = {Key(): 1}
      """),
      "armed.append(1); Rec.from_defaults(payload)"),
    h("from_defaults", "parsing a stored payload calls the class's own from_defaults",
      """
      from halvorn.vantry.data.ostrel import OstrelData
      class Rec(OstrelData):
          @classmethod
          def from_defaults(cls, *args, **kwargs):
              slow()
      """,
      "Rec.parse_from_disk_representation({})"),
    h("build_defaults", "a value's own build_defaults, asked by the module's function",
      (OWN_DEFAULTS, "from halvorn.vantry.data.ostrel import build_defaults"),
      "build_defaults(Rec())"),
    h("build_defaults", "a value's own build_defaults, asked for the root payload",
      OWN_DEFAULTS, "Rec().build_root_defaults()"),
    h("names", "a field's \"names\" metadata list is iterated",
      (RECORD, """
      class Names(list):
          def __iter__(self):
              _slow_when_armed()
              return list.__iter__(self)
      @dataclass
      class Rec(Pellam):
          x: int = 0
      """),
      "armed.append(1); Rec.build_field_for_type(metadata={'names': Names(['x'])})"),

    # -- builders and logging ------------------------------------------------
    h("__call__", "a builder calls its entry step",
      """
      from halvorn.vantry.utils.tillery import ActionWorkflowBuilder
      def entry(*args):
          slow()
      builder = ActionWorkflowBuilder("w", entry)
      """,
      "builder()"),
    h("emit", "the engine logs a session start through the host's handler",
      (ENGINE, """
      import logging
      class Handler(logging.Handler):
          def emit(self, record):
              _slow_when_armed()
      handler = Handler()
      # Without its lock, so that logging's own flush at exit does not wait
      # for the slow call.
      handler.lock = None
      logging.getLogger("halvorn.vantry.workflow.brannock").addHandler(handler)
      logging.getLogger("halvorn.vantry.workflow.brannock").setLevel(logging.INFO)
      """),
      "a = start(); armed.append(1); abort(a)"),
    h("add", "the expiry thread hands its stop event to the exit door's weak set",
      """
      import threading, weakref
      class SlowSet(weakref.WeakSet):
          def add(self, item):
              if threading.current_thread().name == "BrannockExpiry":
                  slow()
              super().add(item)
      weakref.WeakSet = SlowSet
      from halvorn.vantry.workflow.brannock import Brannock
      engine = Brannock(poll_interval_seconds=0.01)
      """,
      "engine.start()"),
]

# Hooks that no workload reaches through the public API, with the reason.
UNREACHABLE = {}


def _same(reason, *names):
    return dict.fromkeys(names, reason)


# Names the native sources mention that never reach host code.
NOT_HOOKS = {
    **_same("a text joined into a message or a name, never looked up",
            "", " ", " store ", ", ", ".", "_", "application/octet-stream"),
    **_same("a name the import system sets on a module, compared at load",
            "__cached__", "__file__", "__loader__", "__package__", "__spec__"),
    **_same("the module's own name, imported at load",
            "halvorn.vantry.utils.tillery"),
    **_same("an attribute of the library's own function objects and type spec",
            "__nb_signature__", "__text_signature__", "__signature__", "__wrapped__",
            "__dictoffset__", "__vectorcalloffset__"),
    **_same("compared as text with a parameter's name", "cls", "self"),
    **_same("read from the instance's own __dict__ with an exact text key",
            "_FormStepImpl__state", "disabled", "_sessions", "_workflows"),
    **_same("a key of a payload dictionary the library builds or reads",
            "data_base64", "mime", "x_max", "x_min", "y_max", "y_min", "ws", "selection",
            "selected", "content", "display_name", "fields", "options", "text", "input",
            "new_value", "old_value", "session_id", "init", "type"),
}

# Hooks the native sources reach on objects a host may hand in, whose
# workload is still to be written (each is counted as not covered).
PENDING = dict.fromkeys(
    [
        "_FactOutput__facts", "_FormStepImpl__initial_value", "_FormStepImpl__next_step",
        "_LimitedFacts__quisten", "_LimitedFacts__required_keys", "_LimitedFacts__touched",
        "_RS_CHECKPOINT_META", "__abstractmethods__", "__annotations__", "__class_getitem__",
        "__dataclass_fields__", "__dict__", "__doc__", "__forward_arg__", "__func__", "__get__",
        "__init__", "__isabstractmethod__", "__module__", "__new__", "__no_type_check__",
        "__origin__", "__qualname__", "__repr__", "__setattr__", "__traceback__",
        "__type_args__", "_allow_multiple_concurrent_sessions", "_bound_entry",
        "_build_coordinate_payload", "_build_step", "_builder", "_cache", "_entry",
        "_field_type", "_is_owned", "_last_checkpoint", "_name", "_normalize_source",
        "_raw_steps", "_step_fn", "_store_specs", "acquire", "active_image",
        "base_class_and_path", "capitalize", "clear", "directory_path", "exception",
        "expected_type", "fn", "from_disk_representation", "from_numpy_array", "get",
        "get_subfield_descriptors", "height", "image", "info", "isEnabledFor", "is_set",
        "items", "join", "kind", "load_from_hdd", "metadata", "mkdir", "model_validate",
        "name", "parameters", "parse_from_disk_representation", "path", "pop", "push",
        "register", "release", "require_typed", "requires", "session_next",
        "session_previous", "set", "shape", "sort", "source", "start", "step", "tb_next",
        "value", "variable_name", "wait", "warning", "width", "typing_alias",
        # protocols of the C API calls below
        "__subclasscheck__", "__sub__", "__or__", "__truediv__", "__index__", "__float__",
        "__int__", "__fspath__", "__setitem__", "__bool__", "__len__", "__dir__",
    ],
    "reachable on a host's object; workload still to be written",
)

# The interpreter's calls in the native sources that run a protocol of the
# object they are given, and the hook each one runs.
PROTOCOLS = {
    "PyObject_Hash": "__hash__",
    "PyObject_RichCompare": "__eq__",
    "PyObject_RichCompareBool": "__eq__",
    "PyList_Sort": "__lt__",
    "PyObject_Str": "__str__",
    "PyObject_Repr": "__repr__",
    "PyObject_Format": "__format__",
    "PyObject_GetIter": "__iter__",
    "PyIter_Next": "__iter__",
    "PySequence_Tuple": "__iter__",
    "PySequence_List": "__iter__",
    "PySequence_Fast": "__iter__",
    "PyUnicode_Join": "__iter__",
    "PySequence_Contains": "__contains__",
    "PyObject_IsInstance": "__instancecheck__",
    "PyObject_IsSubclass": "__subclasscheck__",
    "PyNumber_Add": "__add__",
    "PyNumber_Subtract": "__sub__",
    "PyNumber_Or": "__or__",
    "PyNumber_TrueDivide": "__truediv__",
    "PyNumber_Index": "__index__",
    "PyLong_AsLongLong": "__index__",
    "PyNumber_Float": "__float__",
    "PyFloat_AsDouble": "__float__",
    "PyNumber_Long": "__int__",
    "PyOS_FSPath": "__fspath__",
    "PyObject_GetItem": "__getitem__",
    "PySequence_GetItem": "__getitem__",
    "PyObject_SetItem": "__setitem__",
    "PyObject_IsTrue": "__bool__",
    "PyObject_Length": "__len__",
    "PyObject_GetAttr": "__getattr__",
    "PyObject_GetAttrString": "__getattr__",
    "PyObject_GenericGetAttr": "__getattr__",
    "PyObject_SetAttr": "__setattr__",
    "PyObject_SetAttrString": "__setattr__",
    "PyObject_GenericSetAttr": "__setattr__",
    "PyObject_Dir": "__dir__",
    "PyMapping_Items": "items",
    "PyObject_Call": "__call__",
    "PyObject_CallNoArgs": "__call__",
    "PyObject_CallOneArg": "__call__",
    "PyObject_CallFunctionObjArgs": "__call__",
    "PyObject_CallMethod": "__call__",
    "PyObject_CallMethodNoArgs": "__call__",
    "PyObject_CallMethodOneArg": "__call__",
    "PyObject_CallMethodObjArgs": "__call__",
    "PyObject_Vectorcall": "__call__",
    "PyObject_VectorcallDict": "__call__",
    "PyObject_VectorcallMethod": "__call__",
}

# Calls of the same families that run no host code.
SAFE_CALLS = {
    "PyObject_TypeCheck": "a type test of the exact type's chain",
    "PyObject_GC_New": "allocates the library's own object",
    "PyObject_GC_Track": "the collector's bookkeeping",
    "PyObject_GC_UnTrack": "the collector's bookkeeping",
    "PyObject_HEAD": "a struct header",
    "PyObject_New": "allocates the library's own object",
    "PySequence_Fast_GET_SIZE": "reads a list or tuple made by PySequence_Fast",
    "PySequence_Fast_GET_ITEM": "reads a list or tuple made by PySequence_Fast",
    "PySequence_Fast_ITEMS": "reads a list or tuple made by PySequence_Fast",
    "PyNumber_Check": "a slot test",
}
