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

# A sequence of images of the host's own subclass.
IMAGES = """
from halvorn.vantry.data.skelby import Skelby
class Seq(Skelby):
    pass
seq = Seq("d", [])
"""

# A region of the host's own subclass.
REGION = """
from halvorn.vantry.data.zarnow import Zarnow
class Region(Zarnow):
    pass
region = Region(1, 2, 3, 4)
"""

# A builder of the host's own subclass, with an entry and one more step.
BUILDER = """
from halvorn.vantry.utils.tillery import ActionWorkflowBuilder
class Builder(ActionWorkflowBuilder):
    pass
def entry(self):
    return None
def more(self):
    return None
builder = Builder("w", entry)
builder.step(more)
class Owner:
    pass
"""

# A builder whose entry step gives its own signature.
SIGNED = BUILDER + """
import inspect
class Param(inspect.Parameter):
    __slots__ = ()
class Sig(inspect.Signature):
    pass
def entry(self, x: int = 0):
    return None
entry.__signature__ = Sig([Param("self", Param.POSITIONAL_OR_KEYWORD),
                           Param("x", Param.POSITIONAL_OR_KEYWORD, default=0, annotation=int)])
builder = Builder("w", entry)
"""

# A lock and an event of the host's own classes, slow in the named method
# once armed; every workload may hand them in.
PRELUDE += """
import threading
class SlowLock:
    def __init__(self, slow_in="acquire"):
        self.lock, self.slow_in = threading.RLock(), slow_in
    def acquire(self, *args, **kwargs):
        if self.slow_in == "acquire":
            _slow_when_armed()
        return self.lock.acquire(*args, **kwargs)
    def release(self):
        if self.slow_in == "release":
            _slow_when_armed()
        self.lock.release()
    __enter__ = acquire
    def __exit__(self, *exc):
        self.release()
class SlowEvent(threading.Event):
    def __init__(self, slow_in):
        super().__init__()
        self.slow_in = slow_in
    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "__dict__").get("slow_in"):
            _slow_when_armed()
        return super().__getattribute__(name)
"""

# A debugging engine that wraps an unexpected error of the given class.
FAILING = """
engine._debug = True
def run_failing(error):
    engine._handle_exception_noexcept(error("no"))
"""

# An engine of the host's subclass with a workflow whose first step needs
# no input, so that a start submits it at once.
AUTOMATIC = """
class Auto(FormStep):
    def initial_value(self):
        return None
    def finalize_value(self, parameters):
        return None, Second
class E(Brannock):
    pass
engine = E()
engine.register_workflow(Workflow("auto", Auto))
"""

# A limited view over a store of the host's subclass.
VIEW = """
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import CheckpointMeta, LimitedFacts, Quisten
class Store(Quisten):
    pass
class View(LimitedFacts):
    pass
key = FactKey("a", int)
store = Store()
store.push(key, 1)
view = View(store, (key,))
"""

# A configurable class that provides operations to the classes it registers.
PROVIDER = """
from halvorn.vantry.data.ostrel import OstrelData
class Provider(OstrelData):
    pass
class Target:
    pass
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
      "armed.append(1); engine.start(); slow()"),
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
    h("session_timeout", "registering a workflow reads its session timeout",
      (ENGINE, "class W(Workflow): pass", "slow_reads(W, 'session_timeout')", "v = W('v', First)"),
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
      "armed.append(1); engine.start(); slow()"),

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
    h("__reduce_ex__", "pickling a generic value asks the next class in line for its reduction",
      """
      import pickle
      from halvorn.vantry.typing.trumble import Trumble
      class Reduced:
          def __reduce_ex__(self, protocol):
              _slow_when_armed()
              return object.__reduce_ex__(self, protocol)
      class Base(Trumble, Reduced): pass
      value = Base[int]()
      """,
      "armed.append(1); pickle.dumps(value)"),
    h("__reduce__", "pickling asks an argument form holding a generated class for its reduction",
      """
      import pickle
      import types
      from halvorn.vantry.data.haskett import Haskett
      from halvorn.vantry.typing.trumble import Trumble
      class Form(types.GenericAlias):
          def __reduce__(self):
              _slow_when_armed()
              return super().__reduce__()
      class Base(Trumble): pass
      value = Base[Form(list, (Haskett[int],))]()
      """,
      "armed.append(1); pickle.dumps(value)"),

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

    # -- images ----------------------------------------------------------------
    h("directory_path", "a sequence's defaults payload reads its directory",
      (IMAGES, "slow_reads(Seq, 'directory_path')"), "armed.append(1); seq.build_defaults()"),
    h("items", "a sequence's defaults payload reads its items",
      (IMAGES, "slow_reads(Seq, 'items')"), "armed.append(1); seq.build_defaults()"),
    h("load_from_hdd", "a sequence read from a directory loads through its own method",
      (IMAGES, "patch(Seq, 'load_from_hdd')", "import tempfile", "folder = tempfile.mkdtemp()"),
      "armed.append(1); Seq.from_directory(folder, [])"),
    h("source", "a region's defaults payload reads its source",
      (REGION, "slow_reads(Region, 'source')"), "armed.append(1); region.build_defaults()"),
    h("active_image", "a region's active image as an array reads its payload",
      (REGION, "slow_reads(Region, 'active_image')"),
      "armed.append(1); region.active_image_as_numpy_array"),
    h("_build_coordinate_payload", "a region serializes through its own coordinate payload",
      (REGION, "patch(Region, '_build_coordinate_payload')"), "armed.append(1); region.build_defaults()"),
    h("_normalize_source", "a region's field normalizes its source through the class's method",
      (REGION, """
      class Region(Zarnow):
          @staticmethod
          def _normalize_source(raw_source):
              _slow_when_armed()
              return Zarnow._normalize_source(raw_source)
      """), "armed.append(1); Region.build_field_for_type()"),
    h("from_numpy_array", "a region made from an image array asks the image source",
      (REGION, "from halvorn.vantry.fields.wistane import Roi2dImageSource",
       "patch(Roi2dImageSource, 'from_numpy_array')", "import numpy as np",
       "picture = np.zeros((4, 4, 3), dtype=np.uint8)"),
      "armed.append(1); Zarnow.from_numpy_array(picture, x_min=0, x_max=1, y_min=0, y_max=1)"),

    # -- the builder's own objects, which a host may subclass or hand in -------
    h("_name", "a builder's workflow reads its name",
      (BUILDER, "slow_reads(Builder, '_name')"), "armed.append(1); builder.workflow(Owner(), '')"),
    h("_allow_multiple_concurrent_sessions", "a builder's workflow reads whether it allows two",
      (BUILDER, "slow_reads(Builder, '_allow_multiple_concurrent_sessions')"),
      "armed.append(1); builder.workflow(Owner(), '')"),
    h("_entry", "a builder's workflow reads its entry step",
      (BUILDER, "slow_reads(Builder, '_entry')"), "armed.append(1); builder.workflow(Owner(), '')"),
    h("_raw_steps", "a builder's workflow reads its other steps",
      (BUILDER, "slow_reads(Builder, '_raw_steps')"), "armed.append(1); builder.workflow(Owner(), '')"),
    h("_build_step", "a builder's workflow builds each step through its own method",
      (BUILDER, "slow_reads(Builder, '_build_step')"), "armed.append(1); builder.workflow(Owner(), '')"),
    h("__get__", "a builder bound to an instance binds its entry through the entry's __get__",
      """
      from halvorn.vantry.utils.tillery import ActionWorkflowBuilder
      class Entry:
          def __get__(self, instance, owner):
              slow()
              return self
          def __call__(self, *args):
              pass
      class Owner:
          w = ActionWorkflowBuilder("w", Entry())
      """, "Owner().w"),
    h("__func__", "a step is known by the function under its wrapper",
      (BUILDER, """
      class Wrapped:
          __name__ = "wrapped"
          def __call__(self, *args):
              pass
          @property
          def __func__(self):
              _slow_when_armed()
              return entry
      builder = Builder("w", Wrapped())
      """), "armed.append(1); builder.workflow(Owner(), '')"),
    h("_builder", "a step that may be a bound builder is asked for its builder",
      (BUILDER, """
      class Wrapped:
          __name__ = "wrapped"
          def __call__(self, *args):
              pass
          @property
          def _builder(self):
              _slow_when_armed()
              raise AttributeError("_builder")
      builder = Builder("w", Wrapped())
      """), "armed.append(1); builder.workflow(Owner(), '')"),
    h("_bound_entry", "a step that names a builder is asked for its bound entry",
      (BUILDER, """
      class Wrapped:
          __name__ = "wrapped"
          _builder = None
          def __call__(self, *args):
              pass
          @property
          def _bound_entry(self):
              _slow_when_armed()
              raise AttributeError("_bound_entry")
      builder = Builder("w", Wrapped())
      """), "armed.append(1); builder.workflow(Owner(), '')"),
    h("__repr__", "a step that can be neither named nor called is named by its repr",
      (BUILDER, """
      class Odd:
          def __repr__(self):
              slow()
              return "odd"
      builder._raw_steps.add(Odd())
      """), "builder.workflow(Owner(), '')"),
    h("parameters", "a step's signature is read for its parameters",
      (SIGNED, "slow_reads(Sig, 'parameters')"), "armed.append(1); builder.workflow(Owner(), '')"),
    h("kind", "a step's parameters are read for their kind",
      (SIGNED, "slow_reads(Param, 'kind')"), "armed.append(1); builder.workflow(Owner(), '')"),
    h("name", "a step's parameters are read for their name",
      (SIGNED, "slow_reads(Param, 'name')"), "armed.append(1); builder.workflow(Owner(), '')"),

    # -- the engine's locks, events, thread, logger and requests --------------
    h("acquire", "a registration takes the engine's lock, which the host set",
      (ENGINE, "engine._lock = SlowLock()"), "armed.append(1); engine.register_workflow(Workflow('v', First))"),
    h("release", "a registration gives the engine's lock back, which the host set",
      (ENGINE, "engine._lock = SlowLock('release')"),
      "armed.append(1); engine.register_workflow(Workflow('v', First))"),
    h("clear", "starting the expiry thread clears the host's stop event",
      (ENGINE, "engine = Brannock(poll_interval_seconds=0.01)", "engine._stop_event = SlowEvent('clear')"),
      "armed.append(1); engine.start()"),
    h("is_set", "the expiry thread asks the host's stop event",
      (ENGINE, "engine = Brannock(poll_interval_seconds=0.01)", "engine._stop_event = SlowEvent('is_set')"),
      "armed.append(1); engine.start(); slow()"),
    h("wait", "the expiry thread waits on the host's stop event",
      (ENGINE, "engine = Brannock(poll_interval_seconds=0.01)", "engine._stop_event = SlowEvent('wait')"),
      "armed.append(1); engine.start(); slow()"),
    h("set", "stopping the expiry thread sets the host's stop event",
      (ENGINE, "engine = Brannock(poll_interval_seconds=0.01)", "engine._stop_event = SlowEvent('set')",
       "engine.start()"),
      "armed.append(1); engine.stop()"),
    h("join", "stopping the expiry thread joins the thread the engine holds",
      (ENGINE, """
      import threading
      class Thread(threading.Thread):
          def join(self, timeout=None):
              _slow_when_armed()
              return super().join(timeout)
      engine = Brannock(poll_interval_seconds=0.01)
      engine._thread = Thread(target=lambda: None)
      engine._thread.start()
      """),
      "armed.append(1); engine.stop()"),
    h("ident", "starting the expiry thread asks a handle whose thread is not alive whether it ever ran",
      (ENGINE, """
      import threading
      class Thread(threading.Thread):
          @property
          def ident(self):
              _slow_when_armed()
              return threading.Thread.ident.fget(self)
      engine = Brannock(poll_interval_seconds=0.01)
      engine._thread = Thread(target=lambda: None)
      engine._thread.start()
      engine._thread.join()
      """),
      "armed.append(1); engine.start()"),
    h("start", "starting the expiry thread starts the host's thread class",
      ("import threading", "_thread_start = threading.Thread.start", """
      def _start(self):
          if self.name == "BrannockExpiry":
              _slow_when_armed()
          return _thread_start(self)
      threading.Thread.start = _start
      """, ENGINE, "engine = Brannock(poll_interval_seconds=0.01)"),
      "armed.append(1); engine.start()"),
    h("isEnabledFor", "a start asks the engine's logger whether it logs information",
      (ENGINE, "import logging", "patch(logging.Logger, 'isEnabledFor')",
       "log = logging.getLogger('halvorn.vantry.workflow.brannock')"),
      # A new level empties the logger's cache of answers.
      "a = start(); log.setLevel(logging.INFO); armed.append(1); abort(a)"),
    h("info", "a start logs through the engine's logger",
      (ENGINE, "import logging", "patch(logging.Logger, 'info')",
       "logging.getLogger('halvorn.vantry.workflow.brannock').setLevel(logging.INFO)"),
      "a = start(); armed.append(1); abort(a)"),
    h("warning", "a failing request is logged through the engine's logger",
      (ENGINE, "import logging", "patch(logging.Logger, 'warning')"),
      "armed.append(1); engine.workflow_session_start(SessionStart('nothing'))"),
    h("__traceback__", "a failing step's error is logged with its traceback when debugging",
      (ENGINE, FAILING, """
      class Error(Exception):
          @property
          def __traceback__(self):
              slow()
              return None
      """), "run_failing(Error)"),
    h("tb_next", "a failing step's traceback is walked when debugging",
      (ENGINE, FAILING, """
      class Traceback:
          @property
          def tb_next(self):
              slow()
              return None
      class Error(Exception):
          @property
          def __traceback__(self):
              return Traceback()
      """), "run_failing(Error)"),
    h("parameters", "a submit reads the request's parameters",
      (ENGINE, "class Next(SessionNext):\n    pass", "slow_reads(Next, 'parameters')"),
      "a = start(); armed.append(1); engine.session_next(Next(a.session_id, a.last_step_index, 'in'))"),
    h("session_next", "a step that needs no input is submitted through the engine's method",
      (ENGINE, AUTOMATIC, "patch(E, 'session_next')"),
      "armed.append(1); engine.workflow_session_start(SessionStart('auto'))"),
    h("exception", "a failed automatic submit reads the answer's error",
      (ENGINE, AUTOMATIC, """
      from halvorn.vantry.io.interface import RequestReturnValueException
      class Failed(RequestReturnValueException):
          pass
      slow_reads(Failed, 'exception')
      def session_next(self, request):
          return Failed(session_id=request.session_id, last_step_index=None, exception="no")
      E.session_next = session_next
      """), "armed.append(1); engine.workflow_session_start(SessionStart('auto'))"),
    h("session_previous", "a temporary failure of a submit goes back through the engine's method",
      (ENGINE, """
      from halvorn.vantry.workflow.exception import TemporaryWorkflowError
      class Failing(FormStep):
          def initial_value(self):
              return "x"
          def to_ui(self, value):
              raise TemporaryWorkflowError("later")
          def finalize_value(self, parameters):
              return None, None
      class Leading(FormStep):
          def initial_value(self):
              return "x"
          def finalize_value(self, parameters):
              return None, Failing
      class E(Brannock):
          pass
      patch(E, 'session_previous')
      engine = E()
      engine.register_workflow(Workflow("t", Leading))
      a = engine.workflow_session_start(SessionStart("t"))
      """), "armed.append(1); next_(a)"),

    # -- stores and views of the host's own subclasses --------------------------
    h("_LimitedFacts__quisten", "a view reads its store",
      (VIEW, "slow_reads(View, '_LimitedFacts__quisten')"), "armed.append(1); view.require_typed(key)"),
    h("_LimitedFacts__required_keys", "a view reads its required keys",
      (VIEW, "slow_reads(View, '_LimitedFacts__required_keys')"), "armed.append(1); view.require_typed(key)"),
    h("_LimitedFacts__touched", "a view's push records the key it touched",
      (VIEW, "slow_reads(View, '_LimitedFacts__touched')"), 'armed.append(1); view.push(FactKey("b", int), 2)'),
    h("require_typed", "a view reads through its store's own require_typed",
      (VIEW, "patch(Store, 'require_typed')"), "armed.append(1); view.require_typed(key)"),
    h("push", "a view pushes through its store's own push",
      (VIEW, "patch(Store, 'push')"), 'armed.append(1); view.push(FactKey("b", int), 2)'),
    h("push", "a submit stores the user data through the step's view",
      (ENGINE, "patch(LimitedFacts, 'push')"), "a = start(); armed.append(1); next_(a)"),
    h("clear", "a submit clears the step's view first",
      (ENGINE, "patch(LimitedFacts, 'clear')"), "a = start(); armed.append(1); next_(a)"),
    h("_RS_CHECKPOINT_META", "a store reads the key its checkpoints are kept under",
      (VIEW, "slow_reads(Store, '_RS_CHECKPOINT_META')", "from datetime import datetime"),
      "armed.append(1); store.push_checkpoint(checkpoint_meta=CheckpointMeta("
      "step='s', touched_keys=(), timestamp=datetime(2024, 5, 1)))"),
    h("_last_checkpoint", "a store subclass's own last checkpoint pair",
      (VIEW, "slow_reads(Store, '_last_checkpoint')"), "armed.append(1); store.last_checkpoint_index"),
    h("step", "the current step is read from the last checkpoint",
      (VIEW, """
      from datetime import datetime
      class Meta:
          touched_keys = ()
          timestamp = datetime(2024, 5, 1)
          @property
          def step(self):
              _slow_when_armed()
              return "s"
      store.push_checkpoint(checkpoint_meta=Meta())
      """), "armed.append(1); store.current_step"),
    h("variable_name", "a view's produced keys are sorted by their names",
      (VIEW, """
      class Key:
          def __init__(self, name): self.name = name
          def check(self, value): return value
          @property
          def variable_name(self):
              _slow_when_armed()
              return self.name
      view.push(Key("b"), 1)
      view.push(Key("a"), 1)
      """), "armed.append(1); view.produced_keys()"),
    h("expected_type", "a fact key of the host's subclass reads its type",
      """
      from halvorn.vantry.workflow.fact import FactKey
      class Key(FactKey):
          pass
      slow_reads(Key, 'expected_type')
      key = Key("a", int)
      """, "armed.append(1); key.check(1)"),

    # -- subscriptions of the host's generic classes ----------------------------
    h("get", "a generic class with its own cache of subscriptions",
      """
      from halvorn.vantry.typing.trumble import Trumble
      class Cache(dict):
          def get(self, key, default=None):
              _slow_when_armed()
              return dict.get(self, key, default)
      class Base(Trumble):
          _cache = Cache()
      """, "armed.append(1); Base[int]"),
    h("__setitem__", "a new subscription is stored in the class's own cache",
      """
      from halvorn.vantry.typing.trumble import Trumble
      class Cache(dict):
          def __setitem__(self, key, value):
              _slow_when_armed()
              dict.__setitem__(self, key, value)
      class Base(Trumble):
          _cache = Cache()
      """, "armed.append(1); Base[int]"),
    h("acquire", "a new subscription takes the class's own lock",
      ("from halvorn.vantry.typing.trumble import Trumble",
       "class Base(Trumble):\n    _lock = SlowLock()"), "armed.append(1); Base[int]"),
    h("__repr__", "a subscription's argument is labelled by its repr",
      """
      from halvorn.vantry.typing.trumble import Trumble
      class Base(Trumble): pass
      class Arg:
          def __repr__(self):
              slow()
              return "arg"
      """, "Base[Arg()]"),
    h("__qualname__", "a subscription's argument is labelled by its qualified name",
      """
      from halvorn.vantry.typing.trumble import Trumble
      class Base(Trumble): pass
      class Arg:
          def __getattr__(self, name):
              if name == "__qualname__":
                  slow()
              raise AttributeError(name)
      """, "Base[Arg()]"),
    h("__module__", "a record's text annotations are resolved in its classes' modules",
      (RECORD, """
      @dataclass
      class Rec(Pellam):
          x: "int" = 0
      Slow = slow_class(Rec, '__module__')
      """), "armed.append(1); Slow.build_field_for_type()"),
    h("__type_args__", "a generic instance's type arguments are asked when it is made",
      """
      from halvorn.vantry.typing.trumble import Trumble
      class Base(Trumble): pass
      slow_reads(Base, '__type_args__')
      """, "armed.append(1); Base[int]()"),
    h("__origin__", "an unparametrized generic instance asks its origin",
      """
      from halvorn.vantry.typing.trumble import Trumble
      class Base(Trumble): pass
      slow_reads(Base, '__origin__')
      """, "armed.append(1); Base()"),
    h("__init__", "a generic instance runs the next class's __init__",
      """
      from halvorn.vantry.typing.trumble import Trumble
      class Mixin:
          def __init__(self, *args, **kwargs):
              slow()
      class Base(Trumble, Mixin): pass
      """, "Base[int]()"),
    h("mkdir", "saving a sequence makes its directory through the host's path class",
      (IMAGES, "import pathlib, tempfile", "patch(pathlib.Path, 'mkdir')",
       "seq = Seq(tempfile.mkdtemp() + '/new', [])"), "armed.append(1); seq.save_to_hdd()"),
    h("model_validate", "a region's source given as a dictionary is validated by the source's class",
      (REGION, "from halvorn.vantry.fields.wistane import Roi2dImageSource",
       "patch(Roi2dImageSource, 'model_validate')"),
      "armed.append(1); Zarnow._normalize_source({'kind': 'image', 'data_base64': '', 'mime': 'image/png'})"),
    h("__index__", "a region made from an image array takes its coordinates as integers",
      (REGION, "import numpy as np", "picture = np.zeros((4, 4, 3), dtype=np.uint8)", """
      class Coordinate:
          def __index__(self):
              slow()
              return 0
      """), "Zarnow.from_numpy_array(picture, x_min=Coordinate(), x_max=1, y_min=0, y_max=1)"),
    h("__int__", "a region made from an image array takes a number without an index as an integer",
      (REGION, "import numpy as np", "picture = np.zeros((4, 4, 3), dtype=np.uint8)", """
      class Coordinate:
          def __int__(self):
              slow()
              return 0
      """), "Zarnow.from_numpy_array(picture, x_min=Coordinate(), x_max=1, y_min=0, y_max=1)"),
    h("debug", "the decoder's warnings about a cut-short file go to the module's logger",
      ("import logging", "import numpy as np, cv2", "patch(logging.Logger, 'debug')",
       "from halvorn.vantry.data._ferrick import _decode_image_file",
       "cut = bytes(cv2.imencode('.png', np.zeros((4, 4), np.uint8))[1])[:40]"),
      "armed.append(1); _decode_image_file(cut)"),
    h("__fspath__", "loading one image file by its path",
      """
      from halvorn.vantry.data._ferrick import _load_payload_from_file
      class Where:
          name = "a.png"
          def __fspath__(self):
              slow()
              return "a.png"
      """, "_load_payload_from_file(Where())"),

    # -- records and configurable classes, registration ------------------------
    h("__dataclass_fields__", "a record read from a payload lists its fields",
      (RECORD, """
      @dataclass
      class Rec(Pellam):
          x: int = 0
      Slow = slow_class(Rec, '__dataclass_fields__')
      """), "armed.append(1); Slow.from_defaults({})"),
    h("_field_type", "a record's fields are told from its pseudo-fields",
      (RECORD, """
      import dataclasses
      @dataclass
      class Rec(Pellam):
          x: int = 0
      slow_reads(dataclasses.Field, '_field_type')
      """), "armed.append(1); Rec.from_defaults({})"),
    h("get_subfield_descriptors", "a record read from a payload asks its own sub-field descriptors",
      (RECORD, """
      @dataclass
      class Rec(Pellam):
          x: int = 0
      patch(Rec, 'get_subfield_descriptors')
      """), "armed.append(1); Rec.from_defaults({})"),
    h("__new__", "a record read from a payload is made through its class's __new__",
      (RECORD, """
      @dataclass
      class Rec(Pellam):
          x: int = 0
      Slow = slow_class(Rec, '__new__')
      """), "armed.append(1); Slow.from_defaults({})"),
    h("__forward_arg__", "a record's annotation is asked whether it is a forward reference",
      (RECORD, """
      class Annotation:
          def __getattr__(self, name):
              if name == "__forward_arg__":
                  _slow_when_armed()
              raise AttributeError(name)
      @dataclass
      class Rec(Pellam):
          x: Annotation() = 0
      """), "armed.append(1); Rec.from_defaults({})"),
    h("__float__", "an integer read into a float field becomes a float",
      (RECORD, """
      class Whole(int):
          def __float__(self):
              slow()
              return 1.0
      @dataclass
      class Rec(Pellam):
          x: float = 0.0
      """), "Rec.from_defaults({'x': Whole(1)})"),
    h("typing_alias", "a list field of a class of the host's asks the class's alias",
      """
      from halvorn.vantry.data.haskett import Haskett
      class Ints(Haskett[int]):
          pass
      patch(Ints, 'typing_alias')
      """, "armed.append(1); Ints.build_field_for_type()"),
    h("parse_from_disk_representation", "a list of configurable values reads each by its class's reader",
      (RECORD, """
      from halvorn.vantry.data.haskett import Haskett
      @dataclass
      class Rec(Pellam):
          x: int = 0
      Slow = slow_class(Rec, 'parse_from_disk_representation')
      """), "armed.append(1); Haskett[Slow].parse_from_disk_representation([{'x': 1}])"),
    h("value", "an enumeration field lists its members' values",
      """
      import enum
      from halvorn.vantry.data.serialize import build_field
      class Color(enum.Enum):
          RED = 1
      slow_reads(Color, 'value')
      """, 'armed.append(1); build_field("x", Color)'),
    h("capitalize", "a field without a display name is named by the base field's rule",
      """
      from halvorn.vantry.data.serialize import build_field
      from halvorn.vantry.fields.gastrel import BaseField
      patch(BaseField, 'capitalize')
      """, 'armed.append(1); build_field("x", int)'),
    h("__dict__", "registering a class copies the operations in the provider's namespaces",
      (PROVIDER, "Slow = slow_class(Provider, '__dict__')"), "armed.append(1); Slow.register(Target)"),
    h("__abstractmethods__", "registering a class asks the provider's abstract operations",
      (PROVIDER, "Slow = slow_class(Provider, '__abstractmethods__')"), "armed.append(1); Slow.register(Target)"),
    h("__isabstractmethod__", "registering a class asks each copied attribute whether it is abstract",
      (PROVIDER, """
      class Odd:
          def __getattr__(self, name):
              if name == "__isabstractmethod__":
                  _slow_when_armed()
              raise AttributeError(name)
      class Own(Provider):
          thing = Odd()
      """), "armed.append(1); Own.register(Target)"),
    h("__subclasscheck__", "registering a class asks the target's metaclass about a cycle",
      (PROVIDER, """
      class Meta(type):
          def __subclasscheck__(cls, sub):
              slow()
              return False
      class Target(metaclass=Meta):
          pass
      """), "Provider.register(Target)"),

    # -- the builder's markers, stores and owners --------------------------------
    h("__setattr__", "a builder of the host's subclass sets its own fields",
      (BUILDER, """
      class Own(ActionWorkflowBuilder):
          def __setattr__(self, name, value):
              _slow_when_armed()
              object.__setattr__(self, name, value)
      """), "armed.append(1); Own('w', entry)"),
    h("__dir__", "collecting an owner's workflows lists its class's names",
      """
      from halvorn.vantry.utils.tillery import get_workflows
      class Meta(type):
          def __dir__(cls):
              slow()
              return []
      class Owner(metaclass=Meta):
          pass
      """, "get_workflows(Owner(), '')"),
    h("base_class_and_path", "a store class answers its own base class and path",
      """
      from halvorn.vantry.utils.tillery import Store, base_class_and_path
      class Mine(Store[int]):
          pass
      patch(Mine, 'base_class_and_path')
      """, "armed.append(1); base_class_and_path(Mine)"),
    h("__len__", "a store class's type arguments are counted",
      """
      from halvorn.vantry.utils.tillery import Store
      class Args(tuple):
          def __len__(self):
              slow()
              return 1
      class Mine(Store):
          __type_args__ = Args((int,))
      """, "Mine.base_class_and_path()"),
    h("path", "a storage marker's path is read",
      """
      from typing import Annotated
      from halvorn.vantry.utils.tillery import StoreMeta, base_class_and_path
      class Marker(StoreMeta):
          pass
      slow_reads(Marker, 'path')
      annotation = Annotated[int, Marker(path="a")]
      """, "armed.append(1); base_class_and_path(annotation)"),
    h("_FormStepImpl__initial_value", "a builder step's submit reads the value it showed",
      (TILLERY, "slow_reads(FormStep, '_FormStepImpl__initial_value')"),
      "a = shown(); armed.append(1); next_(a, {'value': 2})"),
    h("_FormStepImpl__next_step", "a builder step's submit reads the step that follows",
      (TILLERY, "slow_reads(FormStep, '_FormStepImpl__next_step')"),
      "a = shown(); armed.append(1); next_(a, {'value': 2})"),
    h("requires", "a builder step reads the facts it requires",
      (TILLERY, "slow_reads(FormStep, 'requires')"), "armed.append(1); shown()"),
    h("metadata", "a builder step that finishes with user data reads its metadata",
      (TILLERY, """
      class Snap:
          @workflow
          def snap(self):
              return UserData(Reading(1), lookup_str="count")
      for w in get_workflows(Snap(), "").values():
          engine.register_workflow(w)
      slow_reads(UserData, 'metadata')
      """), "armed.append(1); engine.workflow_session_start(SessionStart('snap'))"),
    h("_FactOutput__facts", "a builder step pushes a fact through its output handle",
      (TILLERY, """
      from halvorn.vantry.utils.tillery import FactOutput
      class Emit:
          @workflow
          def emit(self, out: FactOutput):
              out.push_fact(Reading(1))
              return {"done": True}
      for w in get_workflows(Emit(), "").values():
          engine.register_workflow(w)
      slow_reads(FactOutput, '_FactOutput__facts')
      """), "armed.append(1); engine.workflow_session_start(SessionStart('emit'))"),
    h("__bool__", "a failing request asks the engine's debug flag for its truth",
      (ENGINE, """
      class Flag:
          def __bool__(self):
              _slow_when_armed()
              return False
      engine._debug = Flag()
      """), "armed.append(1); engine.workflow_session_start(SessionStart('nothing'))"),
    h("__float__", "the expiry thread reads its interval as a float",
      (ENGINE, """
      class Interval:
          def __float__(self):
              _slow_when_armed()
              return 0.01
      engine = Brannock(poll_interval_seconds=0.01)
      engine._poll_interval_seconds = Interval()
      """), "armed.append(1); engine.start(); slow()"),
    h("__sub__", "a rollback checks the store's overridden checkpoint index",
      """
      from datetime import datetime
      from halvorn.vantry.workflow.quisten import CheckpointMeta, Quisten
      class Index(int):
          def __sub__(self, other):
              _slow_when_armed()
              return int(self) - other
      class Store(Quisten):
          @property
          def last_checkpoint_index(self):
              return Index(Quisten.last_checkpoint_index.fget(self))
      store = Store()
      store.push_checkpoint(checkpoint_meta=CheckpointMeta(
          step="s", touched_keys=(), timestamp=datetime(2024, 5, 1)))
      """, "armed.append(1); store.rollback_checkpoint()"),
    h("_cache", "a generic class whose origin is no class reads the origin's cache",
      """
      from halvorn.vantry.typing.trumble import Trumble
      class Origin:
          @property
          def _cache(self):
              slow()
              return {}
      class Base(Trumble): pass
      Base.__origin__ = Origin()
      """, "Base[int]"),
    h("_is_owned", "stopping the expiry thread asks each session's lock whether this thread holds it",
      ("import threading", "_RLock = threading.RLock", """
      class RLock:
          # The host's lock class, set before the engine's module loads.
          def __init__(self):
              self.lock = _RLock()
          def acquire(self, blocking=True, timeout=-1):
              return self.lock.acquire(blocking, timeout)
          def release(self):
              self.lock.release()
          __enter__ = acquire
          def __exit__(self, *exc):
              self.release()
          def _is_owned(self):
              _slow_when_armed()
              return self.lock._is_owned()
      threading.RLock = RLock
      """, ENGINE, "engine = Brannock(poll_interval_seconds=0.01)",
       "engine.register_workflow(workflow)", "engine.start()", "a = start()"),
      "armed.append(1); engine.stop()"),
    h("pop", "an ended session is taken out of the hidden steps' weak dictionary",
      ("import weakref", """
      class Hidden(weakref.WeakKeyDictionary):
          # The host's weak dictionary, set before the engine's module loads.
          def pop(self, key, *default):
              _slow_when_armed()
              return super().pop(key, *default)
      weakref.WeakKeyDictionary = Hidden
      """, ENGINE), "a = start(); armed.append(1); abort(a)"),
    h("_step_fn", "a builder step's class is read for its step function",
      (TILLERY, "import abc", "slow_reads(abc.ABCMeta, '_step_fn')"), "armed.append(1); shown()"),
    h("_store_specs", "a builder step's class is read for its storage entries",
      (TILLERY, "import abc", "slow_reads(abc.ABCMeta, '_store_specs')"), "armed.append(1); shown()"),
    h("__truediv__", "a file that cannot be written is named by its path in the error",
      (IMAGES, """
      import os, pathlib, tempfile
      import numpy as np
      folder = tempfile.mkdtemp()
      os.mkdir(os.path.join(folder, "a.png"))
      seq = Seq.from_numpy_arrays(folder, [("a.png", np.zeros((4, 4, 3), dtype=np.uint8))])
      patch(pathlib.Path, '__truediv__')
      """), "armed.append(1); seq.save_to_hdd()"),
]

# Hooks that no workload reaches through the public API, with the reason.
UNREACHABLE = {
    # Asked of an engine's expiry thread only in a forked child, right after
    # the fork, where the forking thread is the child's only thread: no
    # other thread can be inside the library when that child exits.
    "is_alive": "asked only in a forked child's after-fork handler",
}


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
            "_FormStepImpl__state", "disabled", "_sessions", "_workflows",
            "_vantry_stored_form_refused_by", "_facts", "_uuid_hash", "_journal"),
    **_same("a key of a read's own record, a dictionary the library made", "looked into", "stamps"),
    **_same("a key of a payload dictionary the library builds or reads",
            "data_base64", "mime", "x_max", "x_min", "y_max", "y_min", "ws", "selection",
            "selected", "content", "display_name", "fields", "options", "text", "input",
            "new_value", "old_value", "session_id", "init", "type", "image", "width", "height"),
    **_same("a keyword name of a call the library makes", "fn"),
    **_same("looked up in a class's own namespace dictionary, which runs no host code",
            "__annotations__"),
    **_same("looked up along a class's resolution order without descriptors",
            "__no_type_check__"),
    **_same("read at load from the library's own class, or the name of a method it defines",
            "__class_getitem__"),
    **_same("read at load from the library's own functions, or a namespace key it sets",
            "__doc__", "__slots__"),
    **_same("the name of a method of the library's own class, which pickle or copy calls",
            "__deepcopy__"),
    **_same("called at load on the library's own class and on the interpreter's atexit",
            "register"),
    **_same("unions made at load of the library's and the interpreter's own types", "__or__"),
    **_same("looked up in the library's own module namespace", "from_disk_representation"),
    **_same("read on the array the library's own image decoder made", "shape", "reshape"),
    **_same("a method of a list the library made itself (the sort key's reads are hooks)",
            "sort"),
    **_same("a key of the interpreter's table of loaded modules, read with an exact text key",
            "greenlet._greenlet"),
    **_same("greenlet's own function and its greenlets' parent, both greenlet's native code",
            "getcurrent", "parent"),
    **_same("keys of the interpreter's table of loaded modules, read with an exact text key",
            "gevent._hub_local", "greenlet"),
    **_same("gevent's own hub lookup, its hub's thread pool and that pool's results, which a "
            "decode waits on in a greenlet", "get_hub_if_exists", "threadpool", "spawn", "ready"),
    **_same("gevent's own thread pool class, found in the table of loaded modules, which makes "
            "the pool a hub's decode waits go to, kept on the hub under the library's own name "
            "(and ended where a hub keeps no attributes)", "gevent.threadpool", "ThreadPool",
            "_halvorn_vantry_decode_threadpool", "kill"),
}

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
