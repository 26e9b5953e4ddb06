// halvorn.vantry.workflow.brannock: the workflow session engine.
//
// `Brannock` keeps the registered workflows and the live sessions, each
// session with its own re-entrant lock, and answers the host's start, next,
// previous and abort requests with result records. It is a plain Python
// class whose operations are C++: its state lives in the instance
// dictionary (`_workflows`, `_sessions`, `_lock`, ...) and its operations
// reach one another through attribute lookup on the instance, so that a
// host subclass or a test may replace any one of them.
//
// Locks are the host's `threading` locks: their blocking acquire releases
// the interpreter lock while it waits (and, under gevent's patching, lets
// the other greenlets run). Lock order is session lock first, engine lock
// second; the engine lock is held only around single table operations and
// never while waiting for a session lock. A session lock counts a thread
// (or a patched greenlet) as its holder, while the engine serves callers:
// what runs, a thread and its current greenlet, whatever context it runs
// in. So the engine keeps which caller holds which session lock, and which
// one each caller waits for, itself, in its records of its callers
// (vantry/engine_records.h), and refuses a wait that could never end
// instead of making it.
//
// Only the host's `Exception` family is answered with records; anything
// else (interruptions, exit requests) travels on after the locks taken are
// released.
#include <vantry/common.h>
#include <vantry/engine_records.h>
#include <vantry/fact_journal.h>
#include <vantry/pyops.h>
#include <vantry/records.h>

#include <optional>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace vantry;

namespace {

constexpr const char *interface = "halvorn.vantry.io.interface";
constexpr const char *wf_exceptions = "halvorn.vantry.workflow.exception";
constexpr const char *session_module = "halvorn.vantry.workflow.session";

struct state {
    nb::object rlock = import_from("threading", "RLock");
    nb::object rlock_type = nb::borrow((PyObject *) Py_TYPE(rlock().ptr()));
    nb::object event = import_from("threading", "Event");
    nb::object thread = import_from("threading", "Thread");
    nb::object current_thread = import_from("threading", "current_thread");
    // The live engines, for a forked child to free their locks.
    nb::object engines = import_from("weakref", "WeakSet")();
    nb::object timeout_max = import_from("threading", "TIMEOUT_MAX");
    nb::object uuid4 = import_from("uuid", "uuid4");
    nb::object datetime = import_from("datetime", "datetime");
    nb::object now = datetime.attr("now");
    nb::object print_exception = import_from("traceback", "print_exception");

    nb::object no_checkpoint_error = import_from("halvorn.vantry.core.exceptions", "NoCheckpointError");
    nb::object display_class_name = import_from("halvorn.vantry.core.naming", "display_class_name");
    nb::object request_return_value = import_from(interface, "RequestReturnValue");
    nb::object error_record = import_from(interface, "RequestReturnValueException");
    nb::object success_record = import_from(interface, "RequestReturnValueSuccess");
    nb::object session_abort = import_from(interface, "SessionAbort");
    nb::object session_next = import_from(interface, "SessionNext");
    nb::object session_previous = import_from(interface, "SessionPrevious");
    nb::object session_start = import_from(interface, "SessionStart");
    nb::object is_instance_of = import_from("halvorn.vantry.utils.utils", "is_instance_of");
    nb::object is_subclass_of = import_from("halvorn.vantry.utils.utils", "is_subclass_of");
    nb::object workflow_error = import_from(wf_exceptions, "WorkflowError");
    nb::object implementation_error = import_from(wf_exceptions, "WorkflowImplementationError");
    nb::object session_not_found = import_from(wf_exceptions, "SessionNotFound");
    nb::object runtime_error = import_from(wf_exceptions, "WorkflowRuntimeError");
    nb::object temporary_error = import_from(wf_exceptions, "TemporaryWorkflowError");
    nb::object fact_key = import_from("halvorn.vantry.workflow.fact", "FactKey");
    nb::object workflow = import_from(session_module, "Workflow");
    nb::object session = import_from(session_module, "Session");
    nb::object form_step = import_from(session_module, "FormStep");
    nb::object workflow_result = import_from(interface, "WorkflowResult");
    nb::object checkpoint_meta = import_from("halvorn.vantry.workflow.quisten", "CheckpointMeta");
    // How a session takes a workflow's timeout: the registry refuses what
    // it could not take.
    nb::object as_timeout = import_from(session_module, "_as_timeout");
    // The sessions whose failing expiry test has been reported where a host
    // that has set up no logging sees it: once each, not on every pass.
    nb::object expiry_reported = import_from("weakref", "WeakSet")();

    logger log{"halvorn.vantry.workflow.brannock"};
    nb::object info_level = nb::int_(20);
    // The host's assertions are fixed for the life of the process.
    bool assertions = nb::int_(import_from("sys", "flags").attr("optimize")).operator int() == 0;
    // Set only when the interpreter exits. It is handed to the exit door when
    // the module loads, so that the door's set of events to wake exists
    // before expiry threads hand it their stop events.
    nb::object exit_wake = event();
    // Per session, the steps that were submitted at once, never shown: by
    // the step's identity, the step itself. Held weakly by the session, so
    // that it goes with the session whichever road removes it.
    nb::object hidden_steps = import_from("weakref", "WeakKeyDictionary")();
    // The sessions whose end the registry left to the request that serves
    // them: by the session's identity, the session itself.
    nb::object ending_after = nb::dict();
    nb::object empty_tuple = nb::tuple();
    // What the engine knows of its callers while they use it.
    engine_records records;

    // Instance fields.
    nb::str workflows = intern("_workflows");
    nb::str sessions = intern("_sessions");
    nb::str lock = intern("_lock");
    nb::str debug = intern("_debug");
    nb::str poll_interval = intern("_poll_interval_seconds");
    nb::str stop_event = intern("_stop_event");
    nb::str thread_handle = intern("_thread");
    nb::str is_alive = intern("is_alive");

    // Sibling operations, looked up on the instance.
    nb::str acquire_live_session = intern("_acquire_live_session");
    nb::str session_finish = intern("_session_finish");
    nb::str session_cleanup = intern("_session_cleanup");
    nb::str cleanup_steps = intern("_cleanup_steps");
    nb::str handle_exception = intern("_handle_exception_noexcept");
    nb::str run = intern("_run");
    nb::str remove_workflows = intern("remove_workflows");
    nb::str next_request = intern("session_next");
    nb::str previous_request = intern("session_previous");

    // What the engine reads and calls on the objects it runs.
    nb::str acquire = intern("acquire");
    nb::str release = intern("release");
    nb::str is_owned = intern("_is_owned");
    nb::str add = intern("add");
    nb::str contains = intern("__contains__");
    nb::str is_set = intern("is_set");
    nb::str set = intern("set");
    nb::str clear = intern("clear");
    nb::str wait = intern("wait");
    nb::str get = intern("get");
    nb::str pop = intern("pop");
    nb::str old_value = intern("old_value");
    nb::str join = intern("join");
    nb::str start = intern("start");
    nb::str is_enabled_for = intern("isEnabledFor");
    nb::str disabled = intern("disabled");
    nb::str cache = intern("_cache");
    nb::str workflow_name = intern("workflow_name");
    nb::str allow_multiple = intern("allow_multiple_concurrent_sessions");
    nb::str session_timeout = intern("session_timeout");
    nb::str first_step = intern("first_step");
    nb::str workflow_attr = intern("workflow");
    nb::str uuid = intern("uuid");
    nb::str uuid_hash = intern("_uuid_hash");
    nb::str facts_field = intern("_facts");
    nb::str journal = intern("_journal");
    nb::str session_id = intern("session_id");
    nb::str last_step_index = intern("last_step_index");
    nb::str parameters = intern("parameters");
    nb::str exception = intern("exception");
    nb::str touch = intern("touch");
    nb::str current_step = intern("current_step");
    nb::str limit_facts = intern("limit_facts");
    nb::str push_checkpoint = intern("push_checkpoint");
    nb::str rollback_checkpoint = intern("rollback_checkpoint");
    nb::str is_empty = intern("is_empty");
    nb::str is_expired = intern("is_expired");
    nb::str on_finish = intern("on_finish");
    nb::str on_cleanup = intern("on_cleanup");
    nb::str started_at = intern("started_at");
    nb::str requires = intern("requires");
    nb::str facts = intern("facts");
    nb::str produced_keys = intern("produced_keys");
    nb::str push = intern("push");
    nb::str initial_value = intern("initial_value");
    nb::str finalize_value = intern("finalize_value");
    nb::str to_ui = intern("to_ui");
    nb::str revert = intern("revert");
    nb::str cleanup = intern("cleanup");
    nb::str step = intern("step");
    nb::str data = intern("data");
    nb::str lookup_str = intern("resolved_lookup_str");
    nb::str data_type = intern("resolved_ostrel_data_type");
    nb::str serialize = intern("serialize");
    nb::str traceback = intern("__traceback__");
    nb::str tb_next = intern("tb_next");
    nb::str warning = intern("warning");
    nb::str items = intern("items");
    nb::str separator = intern(", ");

    // Keyword names of the calls made with keywords.
    nb::object kw_checkpoint = keyword_names({"step", "touched_keys", "timestamp"});
    nb::object kw_checkpoint_meta = keyword_names({"checkpoint_meta"});
    nb::object kw_success =
        keyword_names({"session_id", "last_step_index", "session_finished", "session_data"});
    nb::object kw_error = keyword_names({"session_id", "last_step_index", "exception"});
    nb::object kw_error_fatal =
        keyword_names({"session_id", "last_step_index", "exception", "fatal"});
    nb::object kw_step_request = keyword_names({"session_id", "last_step_index", "parameters"});
    nb::object kw_session = keyword_names({"uuid", "workflow"});
    nb::object kw_facts = keyword_names({"facts"});
    nb::object kw_now = keyword_names({"now"});
    nb::object kw_blocking = keyword_names({"blocking"});
    nb::object kw_thread = keyword_names({"target", "name", "daemon"});
    nb::object kw_exc_info = keyword_names({"exc_info"});
    nb::object thread_name = nb::str("BrannockExpiry");

    // The class, and its own `_acquire_live_session`, for the shortcut that
    // a request takes while neither is replaced.
    nb::object brannock;
    nb::object own_acquire;
    bool plain_success = false;
};

using S = module_state<state>;

// ---------------------------------------------------------------------------
// Calls

/// `is_instance_of(value, WorkflowResult)`. A result of the class itself
/// and a class (a step class, as a next value mostly is, whatever its
/// metaclass) are answered without the call: the result class has no
/// instance hook, so a class is one of its instances only when its
/// metaclass derives from it.
bool is_workflow_result(nb::handle value) {
    auto &s = S::get();
    auto *result_type = (PyTypeObject *) s.workflow_result.ptr();
    if (Py_TYPE(value.ptr()) == result_type)
        return true;
    if (PyType_Check(value.ptr()) && Py_TYPE(s.workflow_result.ptr()) == &PyType_Type &&
        !PyType_IsSubtype(Py_TYPE(value.ptr()), result_type))
        return false;
    return truthy(invoke(s.is_instance_of, {value, s.workflow_result}));
}

/// `is_subclass_of(cls, FormStep)`; a real subclass is answered at once.
bool is_form_step_class(nb::handle cls) {
    auto &s = S::get();
    if (PyType_Check(cls.ptr()) &&
        PyType_IsSubtype((PyTypeObject *) cls.ptr(), (PyTypeObject *) s.form_step.ptr()))
        return true;
    return truthy(invoke(s.is_subclass_of, {cls, s.form_step}));
}

// ---------------------------------------------------------------------------
// Locks

/// Releases a lock on the way out of an error, or where a failure would have
/// nowhere to go: the error in flight wins over a failing release.
void release_quietly(nb::handle lock) {
    PyObject *r = host_api(PyObject_CallMethodNoArgs, lock.ptr(), S::get().release.ptr());
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

/// Holds a host lock from construction until `release()` or destruction.
class hold {
public:
    explicit hold(nb::handle lock) : lock_(nb::borrow(lock)) {
        acquire_lock(lock_, S::get().acquire);
    }
    hold(const hold &) = delete;
    hold &operator=(const hold &) = delete;
    // Calls back into the host: not noexcept, so that forced unwinding passes.
    ~hold() noexcept(false) {
        if (lock_.is_valid())
            release_quietly(lock_);
    }
    void release() {
        nb::object lock = std::move(lock_);
        call_method(lock, S::get().release);
    }

private:
    nb::object lock_;
};

nb::object engine_lock(nb::handle self) { return get_attr(self, S::get().lock); }

nb::object dict_field(nb::handle self, nb::handle name) {
    nb::object d = get_attr(self, name);
    if (!PyDict_Check(d.ptr()))
        raise_builtin(PyExc_TypeError, "%U must be a dict, not %.200s", name.ptr(),
                      Py_TYPE(d.ptr())->tp_name);
    return d;
}

/// A copy of the session table's entries, each an (identifier, entry) pair.
nb::object table_snapshot(nb::handle self) {
    auto &s = S::get();
    hold engine(engine_lock(self));
    nb::object table = dict_field(self, s.sessions);
    return checked(host_api(PySequence_List, checked(PyDict_Items(table.ptr())).ptr()));
}

/// Removes an entry; an identifier that is gone already is no error.
void table_remove(nb::handle self, nb::handle key) {
    auto &s = S::get();
    hold engine(engine_lock(self));
    nb::object table = dict_field(self, s.sessions);
    dict_pop(table, key);
}

/// `name` of the instance dictionary of `obj`, or null (borrowed); runs no
/// host code.
PyObject *own_field(nb::handle obj, nb::handle name) {
    PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
    return dict && *dict ? PyDict_GetItem(*dict, name.ptr()) : nullptr;
}

/// Whether the table holds `session` under its own identifier, found by
/// that object and the hash the session took of it when it was made: no
/// host code runs, so neither an interruption nor another thread can come
/// in between, and no engine lock is needed. Empty for a session or an
/// engine that keeps neither where the engine keeps them.
std::optional<bool> is_live_by_own_key(nb::handle self, nb::handle session) {
    auto &s = S::get();
    PyObject *key = own_field(session, s.uuid), *hash = own_field(session, s.uuid_hash);
    PyObject *table = own_field(self, s.sessions);
    if (!key || !hash || !PyLong_CheckExact(hash) || !table || !PyDict_CheckExact(table))
        return std::nullopt;
    Py_hash_t h = PyLong_AsSsize_t(hash);
    if (h == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    PyObject *entry = _PyDict_GetItem_KnownHash(table, key, h);
    if (!entry) {
        if (!PyErr_Occurred())
            return false;
        PyErr_Clear();
        return std::nullopt;
    }
    return PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2 &&
           PyTuple_GET_ITEM(entry, 0) == session.ptr();
}

/// True while the table still holds `session` under `key`.
bool is_live(nb::handle self, nb::handle key, nb::handle session) {
    auto &s = S::get();
    if (std::optional<bool> live = is_live_by_own_key(self, session))
        return *live;
    hold engine(engine_lock(self));
    nb::object entry = dict_get(dict_field(self, s.sessions), key);
    return entry.is_valid() && unpack_pair(entry).first.is(session);
}

/// `is_live` while an interruption is in flight. A session the engine made
/// is looked up without host code, so nothing can cut the look-up short;
/// for any other, a failing look-up gives way to the interruption, and the
/// session counts as live: an undo of a session that has gone changes only
/// that session, while a live one taken for gone would stay half changed.
bool is_live_quietly(nb::handle self, nb::handle key, nb::handle session) {
    try {
        return is_live(self, key, session);
    } catch (nb::python_error &) {
        return true;
    }
}

/// Removes `session`'s entry, found by its own identifier and hash (see
/// `is_live_by_own_key`); false, and nothing done, for a session that keeps
/// neither or an entry that holds another session.
bool table_remove_own(nb::handle self, nb::handle session) {
    auto &s = S::get();
    PyObject *key = own_field(session, s.uuid), *hash = own_field(session, s.uuid_hash);
    if (!key || !hash || !PyLong_CheckExact(hash) || is_live_by_own_key(self, session) != true)
        return false;
    hold engine(engine_lock(self));
    PyObject *table = own_field(self, s.sessions);
    nb::object held = nb::borrow(key);
    Py_hash_t h = PyLong_AsSsize_t(hash);
    if (table && PyDict_CheckExact(table) && _PyDict_DelItem_KnownHash(table, key, h))
        PyErr_Clear();
    return true;
}

/// A position in a session's store of facts (vantry/fact_journal.h), held
/// for one request: what the request changes in the store can be undone
/// to it, from what the store noted, whatever the code that made the
/// changes reported or where it was cut short. Taking and giving it back
/// run no host code; a session without a store of its own gets none.
class store_position {
  public:
    explicit store_position(nb::handle session) {
        PyObject *store = own_field(session, S::get().facts_field);
        if (!store)
            return;
        try {
            at_ = fact_journal::mark(store, S::get().journal, started_);
            store_ = nb::borrow(store);
        } catch (nb::python_error &) {
            // No journal, no undo; the request itself may still succeed.
        }
    }
    store_position(const store_position &) = delete;
    store_position &operator=(const store_position &) = delete;
    ~store_position() { release(); }

    /// Gives the position back; before the session's lock, so that the
    /// next holder's request finds the journal as its own.
    void release() {
        if (store_.is_valid() && started_)
            fact_journal::release(store_, S::get().journal);
        store_ = nb::object();
    }

    /// Puts the store back; the records of the checkpoints that this takes
    /// away go to `taken`.
    void restore(std::vector<nb::object> &taken) const {
        if (store_.is_valid())
            fact_journal::restore(store_, S::get().journal, at_, &taken);
    }

  private:
    nb::object store_;
    Py_ssize_t at_ = 0;
    bool started_ = false;
};

/// Drops the marks of a removed session's hidden steps at once, rather
/// than when the session is collected: a step that refers back to its
/// session would keep both alive.
void forget_session(nb::handle session) {
    auto &s = S::get();
    if (PyType_SUPPORTS_WEAKREFS(Py_TYPE(session.ptr())))
        call_method(s.hidden_steps, s.pop, {session, nb::none()});
    // An end that a step asked for while the session was already ending
    // (its clean-up removing its own workflow) is made by that end.
    if (PyDict_GET_SIZE(s.ending_after.ptr()) != 0) {
        nb::object key = checked(PyLong_FromVoidPtr(session.ptr()));
        if (PyDict_DelItem(s.ending_after.ptr(), key.ptr()) < 0)
            PyErr_Clear();
    }
}

// ---------------------------------------------------------------------------
// Logging and answers

/// `logger.isEnabledFor(INFO)`. The logger keeps its answers per level in
/// its `_cache` (emptied whenever levels change); a cached answer of a
/// logger that is not disabled is read here without the call.
bool info_enabled() {
    auto &s = S::get();
    nb::handle log = s.log.object();
    if (PyObject **dict = _PyObject_GetDictPtr(log.ptr()); dict && *dict) {
        PyObject *disabled = host_api(PyDict_GetItemWithError, *dict, s.disabled.ptr());
        PyObject *cache = disabled ? host_api(PyDict_GetItemWithError, *dict, s.cache.ptr()) : nullptr;
        if (disabled == Py_False && cache && PyDict_CheckExact(cache)) {
            PyObject *known = host_api(PyDict_GetItemWithError, cache, s.info_level.ptr());
            if (known == Py_True || known == Py_False)
                return known == Py_True;
        }
        if (PyErr_Occurred())
            throw_pending();
    }
    return truthy(call_method(log, s.is_enabled_for, {s.info_level}));
}

nb::object text(nb::handle value) { return checked(host_api(PyObject_Str, value.ptr())); }

nb::object success(nb::handle sid, nb::handle index, bool finished, nb::handle data) {
    auto &s = S::get();
    nb::handle flag = finished ? Py_True : Py_False;
    if (s.plain_success) {
        // The record's generated constructor only assigns its four fields;
        // assigning them directly spares the keyword dictionary it needs.
        auto name = [&](Py_ssize_t i) { return nb::handle(PyTuple_GET_ITEM(s.kw_success.ptr(), i)); };
        return assign_record(s.success_record,
                             {{name(0), sid}, {name(1), index}, {name(2), flag}, {name(3), data}});
    }
    return invoke(s.success_record, {sid, index, flag, data}, s.kw_success);
}

/// True when a record class is a plain generated record whose fields are
/// exactly `names`: no post-init hook, no constructor of its own.
bool is_plain_record(nb::handle cls, nb::handle names) {
    nb::object fields = optional_attr(cls, intern("__dataclass_fields__"));
    if (!fields.is_valid() || optional_attr(cls, intern("__post_init__")).is_valid())
        return false;
    nb::object keys = nb::steal(host_api(PySequence_Tuple, fields.attr("keys")().ptr()));
    if (!keys.is_valid())
        throw_pending();
    nb::object init = get_attr(cls, intern("__init__"));
    nb::object qualname = attr_or_none(init, intern("__qualname__"));
    nb::object expected = nb::str("{}.__init__").attr("format")(get_attr(cls, intern("__qualname__")));
    return keys.equal(names) && qualname.equal(expected) &&
           ((PyTypeObject *) cls.ptr())->tp_new == PyBaseObject_Type.tp_new;
}

nb::object failure(nb::handle sid, nb::handle index, nb::handle exception) {
    auto &s = S::get();
    return invoke(s.error_record, {sid, index, exception}, s.kw_error);
}

nb::object failure(nb::handle sid, nb::handle index, nb::handle exception, bool fatal) {
    auto &s = S::get();
    return invoke(s.error_record, {sid, index, exception, fatal ? Py_True : Py_False},
                  s.kw_error_fatal);
}

/// `self._handle_exception_noexcept(e).serialize()`.
nb::object serialized(nb::handle self, nb::handle e) {
    auto &s = S::get();
    return call_method(call_method(self, s.handle_exception, {e}), s.serialize);
}

nb::object uuid_of(nb::handle session) { return get_attr(session, S::get().uuid); }
nb::object index_of(nb::handle session) { return get_attr(session, S::get().last_step_index); }

/// The text form of the time since the session started.
nb::object elapsed(nb::handle session) {
    auto &s = S::get();
    nb::object now = invoke(s.now, {});
    return text(checked(host_api(PyNumber_Subtract, now.ptr(), get_attr(session, s.started_at).ptr())));
}

// ---------------------------------------------------------------------------
// Exception wrapping

nb::object handle_exception(nb::handle self, nb::handle e) {
    auto &s = S::get();
    if (!PyObject_TypeCheck(e.ptr(), (PyTypeObject *) PyExc_Exception))
        raise_builtin(PyExc_TypeError, "e must be an Exception, not %.200s",
                      Py_TYPE(e.ptr())->tp_name);
    if (truthy(invoke(s.is_instance_of, {e, s.runtime_error})))
        return nb::borrow(e);
    nb::object name = text(invoke(s.display_class_name, {e}));
    nb::object message = format("An unexpected exception occurred: %U: %S", name.ptr(), e.ptr());
    if (truthy(get_attr(self, s.debug))) {
        // The outermost entry is the frame that caught the error; the rest
        // shows where it came from.
        nb::object tb = get_attr(e, s.traceback);
        if (!tb.is_none()) {
            nb::object next = get_attr(tb, s.tb_next);
            if (!next.is_none())
                tb = next;
        }
        nb::object info = nb::make_tuple(nb::handle((PyObject *) Py_TYPE(e.ptr())), e, tb);
        call_method(s.log.object(), s.warning, {message, info}, s.kw_exc_info);
    } else {
        s.log.warning(message);
    }
    return invoke(s.runtime_error, {message});
}

// ---------------------------------------------------------------------------
// The session table

[[noreturn]] void raise_not_found(nb::handle sid) {
    raise_error(S::get().session_not_found, format("Unknown session %S.", sid.ptr()));
}

/// True for the host's own re-entrant lock type, whose operations run no
/// Python code and never let another thread in while they do not wait.
bool is_host_rlock(nb::handle lock) {
    return Py_TYPE(lock.ptr()) == (PyTypeObject *) S::get().rlock_type.ptr();
}

// ---------------------------------------------------------------------------
// Callers and session locks

/// What the engine knows of its callers (vantry/engine_records.h).
engine_records &records() { return S::get().records; }

/// Takes a session lock for `me`, waiting while another caller holds it. A
/// wait that could never end is refused with a temporary error instead.
void take_session_lock(const caller &me, nb::handle lock, nb::handle sid) {
    auto &s = S::get();
    switch (records().take(me, lock)) {
    case engine_records::endless::same_thread:
        raise_error(s.temporary_error,
                    format("Session %S is serving another request where this one runs, which "
                           "cannot wait for it; try again.",
                           sid.ptr()));
    case engine_records::endless::circle:
        raise_error(s.temporary_error,
                    format("Session %S is held by a request that waits for a session that this "
                           "request holds; waiting would never end, try again.",
                           sid.ptr()));
    case engine_records::endless::no:
        break;
    }
}

void release_session(nb::handle lock, const caller &me) { records().release(lock, me); }
void release_session_quietly(nb::handle lock, const caller &me) {
    records().release_quietly(lock, me);
}

std::pair<nb::object, nb::object> take_live_session(nb::handle self, nb::handle sid,
                                                    const caller &me) {
    auto &s = S::get();
    for (;;) {
        nb::object session, lock, engine_lock_obj = engine_lock(self);
        {
            hold engine(engine_lock_obj);
            nb::object entry = dict_get(dict_field(self, s.sessions), sid);
            if (!entry.is_valid())
                raise_not_found(sid);
            std::tie(session, lock) = unpack_pair(entry);
        }
        // A free lock of the host's own type, taken right after the look-up
        // with both locks being host locks: no other thread can have run
        // since the look-up, so the entry is still the one that was read.
        // A lock that another caller holds may still give in here, to
        // another greenlet of its thread: that one goes the long way.
        if (is_host_rlock(lock) && is_host_rlock(engine_lock_obj) && !records().held_by_other(lock, me) &&
            truthy(call_method(lock, s.acquire, {Py_False}))) {
            records().add_claim(lock, me);
            return {session, lock};
        }
        take_session_lock(me, lock, sid);  // waits holding no engine lock
        bool gone = false, same = false;
        try {
            hold engine(engine_lock(self));
            nb::object entry = dict_get(dict_field(self, s.sessions), sid);
            if (!entry.is_valid()) {
                gone = true;
            } else {
                auto [current, current_lock] = unpack_pair(entry);
                same = current.is(session) && current_lock.is(lock);
            }
        } catch (...) {
            release_session_quietly(lock, me);
            throw;
        }
        if (same)
            return {session, lock};
        release_session(lock, me);
        if (gone)
            raise_not_found(sid);
        // Replaced while this thread waited: take the new pair.
    }
}

nb::object acquire_live_session(nb::handle self, nb::handle sid) {
    auto [session, lock] = take_live_session(self, sid, records().current_caller());
    return nb::make_tuple(session, lock);
}

void cleanup_steps(nb::handle self, nb::handle session) {
    auto &s = S::get();
    (void) self;
    while (!truthy(call_method(session, s.is_empty))) {
        auto [produced, meta] = unpack_pair(call_method(session, s.rollback_checkpoint));
        if (!meta.is_none())
            call_method(get_attr(meta, s.step), s.cleanup, {nb::none(), produced});
    }
}

/// Keeps `e` as the failure an ending reports once the session has left
/// the table, unless an interruption is kept already. Once its hooks and
/// clean-ups have run, a session left in the table would answer with no
/// step and end a second time.
void keep_failure(std::optional<nb::python_error> &failed, nb::python_error &e) {
    if (!failed || is_ordinary(*failed))
        failed.emplace(std::move(e));
}

/// Runs one part of an end, keeping its failure to report once the session
/// has left the table.
template <typename Part>
void end_part(std::optional<nb::python_error> &failed, Part &&part) {
    try {
        part();
    } catch (nb::python_error &e) {
        keep_failure(failed, e);
    }
}

/// The roads by which a session ends.
enum class end_road { finish, cleanup, expiry };

/// The end of a session that `me` holds, from its hooks to its removal:
/// one road for finishing (the hook before the steps' clean-up), cleaning
/// up and expiry (the hook after it). An end that has begun is completed:
/// an ordinary error of one part skips the other, as before, but an
/// interruption in one does not keep the other from running, so that the
/// session's hook and `_cleanup_steps` are each heard once whatever lands
/// in the end. The session then leaves the table whatever failed, with one
/// exception: an expired session whose steps' clean-up or hook raises an
/// ordinary error stays, with the checkpoints that are left, for a later
/// pass to try again (nothing after the failing part has run). The failure
/// to report is given back, an interruption over an error.
std::optional<nb::python_error> end_held(nb::handle self, nb::handle sid, nb::handle session,
                                         nb::handle lock, const caller &me, end_road road) {
    auto &s = S::get();
    const bool finish = road == end_road::finish;
    std::optional<nb::python_error> failed;
    {
        // The end is served as a request on the session: a request on it
        // from a hook or a step's clean-up is refused, and the session
        // ends once.
        engine_records::request_scope ending(records(), me, session);
        auto hook = [&] { call_method(session, finish ? s.on_finish : s.on_cleanup); };
        auto steps = [&] { call_method(self, s.cleanup_steps, {session}); };
        end_part(failed, [&] { finish ? hook() : steps(); });
        if (!failed || !is_ordinary(*failed))
            end_part(failed, [&] { finish ? steps() : hook(); });
    }
    if (road == end_road::expiry && failed && is_ordinary(*failed))
        return failed;
    end_part(failed, [&] {
        s.log.info(format(finish ? "Removing session %S (finish)." : "Removing session %S (cleanup).",
                          sid.ptr()));
    });
    try {
        if (!table_remove_own(self, session))
            table_remove(self, sid);
    } catch (nb::python_error &e) {
        // An interruption in the key's hash cut the removal short: it is
        // tried once more.
        keep_failure(failed, e);
        table_remove(self, sid);
    }
    records().forget_claim(lock);
    end_part(failed, [&] { forget_session(session); });
    return failed;
}

/// Finishing and cleaning up: the session taken through
/// `_acquire_live_session`, ended, and its hold given back.
void end_session(nb::handle self, nb::handle sid, bool finish) {
    auto &s = S::get();
    s.log.info(format(finish ? "Finishing session %S." : "Cleaning up session %S.", sid.ptr()));
    nb::object pair;
    caller me = records().current_caller();
    try {
        pair = call_method(self, s.acquire_live_session, {sid});
    } catch (nb::python_error &e) {
        if (!e.matches(s.session_not_found))
            throw;
        s.log.info(format(finish ? "Session %S not found. Nothing to finish."
                                 : "Session %S not found. Nothing to clean up.",
                          sid.ptr()));
        return;
    }
    auto [session, lock] = unpack_pair(pair);
    std::optional<nb::python_error> failed = [&] {
        try {
            return end_held(self, sid, session, lock, me,
                            finish ? end_road::finish : end_road::cleanup);
        } catch (...) {
            release_session_quietly(lock, me);
            throw;
        }
    }();
    release_session(lock, me);
    if (failed)
        throw std::move(*failed);
}

void session_finish(nb::handle self, nb::handle sid) { end_session(self, sid, true); }
void session_cleanup(nb::handle self, nb::handle sid) { end_session(self, sid, false); }

/// Cleans a failed session up; a failing clean-up is only logged.
void cleanup_after(nb::handle self, nb::handle session, nb::handle e) {
    auto &s = S::get();
    nb::object uuid = uuid_of(session);
    try {
        call_method(self, s.session_cleanup, {uuid});
    } catch (nb::python_error &cleanup_error) {
        if (!is_ordinary(cleanup_error))
            throw;
        s.log.warning(format("Cleanup failed after session error %S: %S Original session error %S",
                             uuid.ptr(), cleanup_error.value().ptr(), e.ptr()));
    }
}

// ---------------------------------------------------------------------------
// Steps and checkpoints

void close_checkpoint(nb::handle session, nb::handle step) {
    auto &s = S::get();
    nb::object keys = get_attr(get_attr(step, s.facts), s.produced_keys);
    if (!PyTuple_CheckExact(keys.ptr()))
        keys = checked(host_api(PySequence_Tuple, keys.ptr()));
    nb::object stamp = invoke(s.now, {});
    nb::object meta = invoke(s.checkpoint_meta, {step, keys, stamp}, s.kw_checkpoint);
    call_method(session, s.push_checkpoint, {meta}, s.kw_checkpoint_meta);
}

nb::object build_step(nb::handle session, nb::handle step_class) {
    auto &s = S::get();
    nb::object view = call_method(session, s.limit_facts, {get_attr(step_class, s.requires)});
    return invoke(step_class, {view}, s.kw_facts);
}

/// The step's initial value, with its checkpoint closed whether or not the
/// value could be taken; `closed` tells which checkpoints stand.
nb::object initial_value(nb::handle session, nb::handle step, bool &closed) {
    auto &s = S::get();
    nb::object value;
    try {
        value = call_method(step, s.initial_value);
    } catch (nb::python_error &) {
        close_checkpoint(session, step);
        closed = true;
        throw;
    }
    close_checkpoint(session, step);
    closed = true;
    return value;
}

/// The engine's own submit of a step that needs no input.
nb::object auto_submit(nb::handle self, nb::handle session, nb::handle sid) {
    auto &s = S::get();
    nb::object request =
        invoke(s.session_next, {sid, index_of(session), nb::none()}, s.kw_step_request);
    engine_records::own_request_scope own(records(), request, session, false);
    return call_method(self, s.next_request, {request});
}

nb::object shown(nb::handle session, nb::handle step, nb::handle value) {
    auto &s = S::get();
    nb::object uuid = uuid_of(session), index = index_of(session);
    return success(uuid, index, false, call_method(step, s.to_ui, {value}));
}

void warn_index_mismatch(nb::handle session, nb::handle request) {
    auto &s = S::get();
    nb::object stored = index_of(session);
    nb::object requested = get_attr(request, s.last_step_index);
    int ne = host_api(PyObject_RichCompareBool, stored.ptr(), requested.ptr(), Py_NE);
    if (ne < 0)
        throw_pending();
    if (ne)
        s.log.warning(format("Mismatch in last step index! The stored last step index "
                             "(session.last_step_index=%R) does not equal the one in the "
                             "request (%S). Ignoring.",
                             stored.ptr(), requested.ptr()));
}

void log_request(const char *fmt, nb::handle session) {
    auto &s = S::get();
    if (!info_enabled())
        return;
    nb::object name = get_attr(get_attr(session, s.workflow_attr), s.workflow_name);
    s.log.info(format(fmt, name.ptr(), uuid_of(session).ptr()));
}

// ---------------------------------------------------------------------------
// Hidden steps
//
// A step whose initial value is None is submitted at once: the user never
// sees it. Going back passes over such steps, and a submit that fails
// behind one takes the session back past it, so that a live session always
// stands on a step that the user has seen (or, at a start, on none).

void mark_hidden(nb::handle session, nb::handle step) {
    auto &s = S::get();
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(session.ptr())))
        return;  // a stand-in session: its hidden steps go unmarked
    nb::object marks = call_method(s.hidden_steps, s.get, {session});
    if (marks.is_none()) {
        marks = nb::dict();
        if (host_api(PyObject_SetItem, s.hidden_steps.ptr(), session.ptr(), marks.ptr()))
            throw_pending();
    }
    dict_set(marks, checked(PyLong_FromVoidPtr(step.ptr())), step);
}

nb::object hidden_marks(nb::handle session) {
    auto &s = S::get();
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(session.ptr())))
        return nb::object();
    nb::object marks = call_method(s.hidden_steps, s.get, {session});
    return PyDict_Check(marks.ptr()) ? marks : nb::object();
}

bool is_hidden(nb::handle marks, nb::handle step) {
    if (!marks.is_valid() || step.is_none())
        return false;
    nb::object found = dict_get(marks, checked(PyLong_FromVoidPtr(step.ptr())));
    return found.is(step);
}

// ---------------------------------------------------------------------------
// Going back

/// One checkpoint rolled back: the fact changes it undid and its record.
struct undone {
    nb::object produced;
    nb::object meta;
};

/// Rolls the newest checkpoint back and reverts the step it records. The
/// record is kept before the revert, so that a refused revert can be put
/// back; a revert refused with a temporary error is kept in `refused` when
/// given (the way back goes on), else it is raised.
void go_back_one(nb::handle session, std::vector<undone> &done,
                 std::optional<nb::python_error> *refused) {
    auto &s = S::get();
    auto [produced, meta] = unpack_pair(call_method(session, s.rollback_checkpoint));
    if (meta.is_none())
        raise_error(s.workflow_error, nb::str("Cannot revert: no previous step."));
    done.push_back({produced, meta});
    try {
        call_method(get_attr(meta, s.step), s.revert, {nb::none(), produced});
    } catch (nb::python_error &e) {
        if (!refused || !e.matches(s.temporary_error))
            throw;
        if (!*refused)
            refused->emplace(std::move(e));
    }
}

/// Goes back over the current step and the submit before it, and on over
/// every step that was never shown, newest first.
void go_back_to_shown(nb::handle session, std::vector<undone> &done,
                      std::optional<nb::python_error> *refused) {
    auto &s = S::get();
    nb::object marks = hidden_marks(session);
    nb::object current = get_attr(session, s.current_step), before;
    do {
        go_back_one(session, done, refused);
        go_back_one(session, done, refused);
        before = std::exchange(current, get_attr(session, s.current_step));
        // A session whose rollback leaves its step in place ends the loop.
    } while (is_hidden(marks, current) && !current.is(before));
}

/// Forgets the marks of hidden steps that the way back has left behind;
/// `forgotten`, when given, keeps those steps, and `kept` the marks they
/// were forgotten from.
void forget_hidden(nb::handle session, const std::vector<undone> &done,
                   std::vector<nb::object> *forgotten = nullptr, nb::object *kept = nullptr) {
    auto &s = S::get();
    nb::object marks = hidden_marks(session);
    if (kept)
        *kept = marks;
    if (!marks.is_valid() || PyDict_GET_SIZE(marks.ptr()) == 0)
        return;
    nb::object current = get_attr(session, s.current_step);
    for (const undone &u : done) {
        nb::object step = get_attr(u.meta, s.step);
        if (step.is(current) || !is_hidden(marks, step))
            continue;
        dict_pop(marks, checked(PyLong_FromVoidPtr(step.ptr())));
        if (forgotten)
            forgotten->push_back(std::move(step));
    }
}

/// Undoes what an interruption (anything outside the `Exception` family)
/// cut short before the request's answer: the store goes back to where the
/// request began (checkpoints, facts, and so where the session stands), and
/// the marks of hidden steps that the request forgot (`unmarked`, from
/// `marks`) come back; none of this runs host code. Marks of steps whose
/// checkpoints went are dropped as far as that can be done: left, they only
/// keep those steps until the session ends.
void undo_request(nb::handle session, const store_position &position,
                  const std::vector<nb::object> &unmarked = {}, nb::handle marks = nb::handle()) {
    auto &s = S::get();
    std::vector<nb::object> taken;
    position.restore(taken);
    if (marks.is_valid() && PyDict_Check(marks.ptr()))
        for (const nb::object &step : unmarked) {
            PyObject *id = PyLong_FromVoidPtr(step.ptr());
            if (!id || PyDict_SetItem(marks.ptr(), id, step.ptr()))
                PyErr_Clear();
            Py_XDECREF(id);
        }
    if (taken.empty())
        return;
    try {
        nb::object now_marked = hidden_marks(session);
        if (!now_marked.is_valid() || PyDict_GET_SIZE(now_marked.ptr()) == 0)
            return;
        nb::object current = get_attr(session, s.current_step);
        for (const nb::object &meta : taken) {
            nb::object step = get_attr(meta, s.step);
            if (!step.is(current))
                dict_pop(now_marked, checked(PyLong_FromVoidPtr(step.ptr())));
        }
    } catch (nb::python_error &) {
        // The interruption in flight is what the caller passes on.
    }
}

// ---------------------------------------------------------------------------
// Requests on a live session

/// Runs `undo` for an interruption (anything outside the `Exception`
/// family) in flight, before the request gives its session back.
template <typename Undo>
void undo_if_interrupted(nb::python_error &e, Undo &undo) {
    if (!is_ordinary(e))
        undo();
}

/// The final clause of a request: mark the session active, then give the
/// request's hold back; the release happens also when the touch fails. The
/// touch is the request's last point before its answer: an interruption
/// there is undone as anywhere before it.
template <typename Undo>
void final_clause(nb::handle session, nb::handle lock, const caller &me, Undo &undo,
                  store_position &position) {
    auto &s = S::get();
    try {
        call_method(session, s.touch);
    } catch (nb::python_error &e) {
        undo_if_interrupted(e, undo);
        position.release();
        release_session_quietly(lock, me);
        throw;
    } catch (...) {
        position.release();
        release_session_quietly(lock, me);
        throw;
    }
    position.release();
    release_session(lock, me);
}

/// The answer to a request whose session could not be taken. An identifier
/// that the table does not hold is always fatal: retrying it cannot succeed.
nb::object not_taken(nb::handle self, nb::handle sid, nb::python_error &e) {
    auto &s = S::get();
    nb::object exception = serialized(self, e.value());
    bool fatal = !e.matches(s.temporary_error);
    if (!fatal) {
        hold engine(engine_lock(self));
        fatal = !dict_get(dict_field(self, s.sessions), sid).is_valid();
    }
    return failure(sid, nb::none(), exception, fatal);
}

/// `self._acquire_live_session(sid)`. While the engine is a plain `Brannock`
/// whose class and instance keep the engine's own operation, the operation
/// is run without the method call.
std::pair<nb::object, nb::object> take_session(nb::handle self, nb::handle sid, const caller &me) {
    auto &s = S::get();
    if (Py_TYPE(self.ptr()) == (PyTypeObject *) s.brannock.ptr() &&
        _PyType_Lookup(Py_TYPE(self.ptr()), s.acquire_live_session.ptr()) == s.own_acquire.ptr()) {
        PyObject **dict = _PyObject_GetDictPtr(self.ptr());
        bool overridden = false;
        if (dict && *dict) {
            PyObject *found = host_api(PyDict_GetItemWithError, *dict, s.acquire_live_session.ptr());
            if (!found && PyErr_Occurred())
                throw_pending();
            overridden = found != nullptr;
        }
        if (!overridden)
            return take_live_session(self, sid, me);
    }
    return unpack_pair(call_method(self, s.acquire_live_session, {sid}));
}

// ---------------------------------------------------------------------------
// Ends left to the request
//
// The registry ends the sessions of a workflow that it removes or replaces.
// A step of one of them that asks for that during its own request would
// have its session ended under the request, which would then answer with a
// form of a session that is gone. Such an end waits for the request, which
// makes it as it ends and answers so.

nb::object identity(nb::handle session) { return checked(PyLong_FromVoidPtr(session.ptr())); }

/// True, and the end is left to the request, when a request of this caller
/// serves `session`.
bool leave_end_to_request(nb::handle session) {
    if (!records().serves(records().current_caller(), session))
        return false;
    dict_set(S::get().ending_after, identity(session), session);
    return true;
}

/// Forgets an end left to a request that is interrupted: the interruption
/// passes on without a clean-up, and the session stays.
void forget_left_end(nb::handle session) {
    auto &s = S::get();
    if (PyDict_GET_SIZE(s.ending_after.ptr()) == 0)
        return;
    PyObject *key = PyLong_FromVoidPtr(session.ptr());
    if (!key || PyDict_DelItem(s.ending_after.ptr(), key) < 0)
        PyErr_Clear();
    Py_XDECREF(key);
}

/// Makes the end left to this request, if any, and answers that the session
/// is gone; a session that ended meanwhile on its own road keeps `answer`.
/// A start's answer carries no step index.
nb::object end_left_to_request(nb::handle self, nb::handle session, nb::handle sid,
                               nb::object answer, bool start);

/// The answer to a request that the host's code (a step, a hook) makes on a
/// session from inside a request that its caller is serving on it, or from
/// inside the session's end. Served, it would change the session under the
/// outer request, which would then answer for a session that no longer
/// stands where its answer says (or end it twice); so it is refused, and
/// the outer request goes on as if it had not been made.
nb::object refused_inside(nb::handle self, nb::handle sid, nb::handle lock, const caller &me) {
    auto &s = S::get();
    release_session(lock, me);
    nb::object e = invoke(s.implementation_error,
                          {format("Session %S is serving a request of this caller; a request on "
                                  "it from inside that request is refused.",
                                  sid.ptr())});
    return failure(sid, nb::none(), serialized(self, e), false);
}

/// The final clause of a nested request. Its answer is what the user sees
/// next, so a touch refused for now does not throw it away: the session
/// stands where the answer says, and the host's own request marks it
/// active again at its end.
template <typename Undo>
nb::object nested_final_clause(nb::handle session, nb::handle lock, const caller &me,
                               nb::object answer, Undo &undo, store_position &position) {
    auto &s = S::get();
    try {
        call_method(session, s.touch);
    } catch (nb::python_error &e) {
        undo_if_interrupted(e, undo);
        position.release();
        release_session_quietly(lock, me);
        if (!e.matches(s.temporary_error) || !answer.is_valid())
            throw;
        return answer;
    }
    position.release();
    release_session(lock, me);
    return answer;
}

/// Takes the live session, runs `body` under its lock and answers; errors of
/// the `Exception` family in `body` go to `handler`. In a nested request, a
/// touch refused for now before `body` is answered as `body`'s own refusal
/// would be, so that the request around it can take the session back to
/// the step that the user saw; on the engine's own way back it is passed
/// over, and `own_way_back`, when given, says which one this is.
/// `interrupted(session, sid, position)` runs when an interruption leaves
/// the request at any point up to its answer, final touch included, while
/// the session is still held; `position` is where the session's store stood
/// as the request took the session.
template <typename Body, typename Handler, typename Interrupted>
nb::object on_session(nb::handle self, nb::handle request, const char *log_fmt, Body &&body,
                      Handler &&handler, Interrupted &&interrupted,
                      bool *own_way_back = nullptr) {
    auto &s = S::get();
    caller me = records().current_caller();
    nb::object sid = nb::none(), session, lock;
    try {
        sid = get_attr(request, s.session_id);
        std::tie(session, lock) = take_session(self, sid, me);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e))
            throw;
        return not_taken(self, sid, e);
    }
    // Only the engine makes a request inside one on the same session.
    std::optional<bool> own = records().take_own_request(request, session, me);
    bool serving = records().serves(me, session);
    bool nested = own && serving, way_back = nested && *own;
    if (!nested && serving)
        return refused_inside(self, sid, lock, me);
    if (own_way_back)
        *own_way_back = way_back;
    engine_records::request_scope scope(records(), me, session);
    store_position position(session);
    auto undo = [&] { interrupted(session, sid, position); };
    nb::object answer;
    try {
        try {
            call_method(session, s.touch);
        } catch (nb::python_error &e) {
            if (!nested || !e.matches(s.temporary_error))
                throw;
            // The engine's own way back must reach a step the user saw: a
            // refused touch does not stop it.
            if (!way_back)
                answer = handler(session, sid, e);
        }
        if (!answer.is_valid()) {
            log_request(log_fmt, session);
            try {
                answer = body(session, sid);
            } catch (nb::python_error &e) {
                if (!is_ordinary(e))
                    throw;
                answer = handler(session, sid, e);
            }
        }
        answer = end_left_to_request(self, session, sid, std::move(answer), false);
    } catch (nb::python_error &e) {
        undo_if_interrupted(e, undo);
        forget_left_end(session);
        final_clause(session, lock, me, undo, position);
        throw;
    } catch (...) {
        forget_left_end(session);
        final_clause(session, lock, me, undo, position);
        throw;
    }
    if (nested)
        return nested_final_clause(session, lock, me, std::move(answer), undo, position);
    final_clause(session, lock, me, undo, position);
    return answer;
}

/// A request that changes nothing for an interruption to undo.
void nothing_to_undo(nb::handle, nb::handle, const store_position &) {}

/// A temporary error's answer: the session is kept, unless it has left the
/// table meanwhile (a finish hook failed, for instance); then it is fatal.
nb::object temporary_answer(nb::handle self, nb::handle session, nb::handle sid,
                            nb::handle exception) {
    nb::object uuid = uuid_of(session), index = index_of(session);
    return failure(uuid, index, exception, !is_live(self, sid, session));
}

/// Any other error: the session is cleaned up, the answer keeps the
/// record's default `fatal`.
nb::object failed_answer(nb::handle self, nb::handle session, nb::python_error &e) {
    cleanup_after(self, session, e.value());
    nb::object uuid = uuid_of(session), index = index_of(session);
    return failure(uuid, index, serialized(self, e.value()));
}

nb::object end_left_to_request(nb::handle self, nb::handle session, nb::handle sid,
                               nb::object answer, bool start) {
    auto &s = S::get();
    if (PyDict_GET_SIZE(s.ending_after.ptr()) == 0 ||
        !dict_pop(s.ending_after, identity(session)).is_valid() || !is_live(self, sid, session))
        return answer;
    nb::object e = invoke(s.runtime_error,
                          {format("Session %S ended during its request: its workflow was removed "
                                  "or replaced.",
                                  sid.ptr())});
    cleanup_after(self, session, e);
    nb::object index = start ? nb::none() : index_of(session);
    return failure(uuid_of(session), index, serialized(self, e));
}

nb::object joined(nb::handle first, nb::handle second) {
    return format("%S. Rolling back one step resulted in another exception: %S.", first.ptr(),
                  second.ptr());
}

/// Compares the session's index with `mark`, an index that it had earlier
/// in this request, by `op` (Py_GT, Py_LT). A session whose indices do not
/// compare answers false: the engine then changes nothing.
bool index_is(nb::handle session, int op, nb::handle mark) {
    PyObject *index = host_api(PyObject_GetAttr, session.ptr(), S::get().last_step_index.ptr());
    int holds = index ? host_api(PyObject_RichCompareBool, index, mark.ptr(), op) : -1;
    Py_XDECREF(index);
    if (holds < 0) {
        PyErr_Clear();
        return false;
    }
    return holds;
}

/// The engine's own way back, made without the request: back over the
/// failed step and the submit before it, and over steps never shown. A
/// revert refused on the way does not stop it; the texts of the refusals
/// join `exception`.
nb::object way_back_made(nb::handle self, nb::handle session, nb::handle sid,
                         nb::object exception) {
    std::vector<undone> done;
    std::optional<nb::python_error> refused;
    go_back_to_shown(session, done, &refused);
    forget_hidden(session, done);
    if (refused)
        exception = joined(exception, serialized(self, refused->value()));
    return temporary_answer(self, session, sid, exception);
}

/// Going back one step after a temporary failure of `failed`, the step that
/// a submit led to: both that step's checkpoint and the submit's are undone.
nb::object go_back(nb::handle self, nb::handle session, nb::handle sid, nb::handle failed,
                   nb::python_error &e) {
    auto &s = S::get();
    nb::object og = serialized(self, e.value());
    nb::object request =
        invoke(s.session_previous, {sid, index_of(session), nb::none()}, s.kw_step_request);
    nb::object pr;
    try {
        engine_records::own_request_scope own(records(), request, session, true);
        pr = call_method(self, s.previous_request, {request});
    } catch (nb::python_error &refusal) {
        // A subclass's `session_previous` that refuses the engine's own way
        // back for now would leave the user on a step never shown: the way
        // back is made all the same, as when a revert refuses.
        if (!refusal.matches(s.temporary_error))
            throw;
        nb::object exception = joined(og, serialized(self, refusal.value()));
        if (is_live(self, sid, session) && get_attr(session, s.current_step).is(failed))
            return way_back_made(self, session, sid, exception);
        return temporary_answer(self, session, sid, exception);
    }
    if (is_instance(pr, s.error_record)) {
        nb::object exception = joined(og, get_attr(pr, s.exception));
        // Answered "not now" without the way back being made: made here.
        if (is_live(self, sid, session) && get_attr(session, s.current_step).is(failed))
            return way_back_made(self, session, sid, exception);
        set_attr(pr, s.exception, exception);
        return pr;
    }
    return temporary_answer(self, session, sid, og);
}

/// Undoes the one checkpoint that a failed submit closed, so that the
/// session stands where it stood before the submit.
nb::object undo_submit(nb::handle self, nb::handle session, nb::handle sid, nb::python_error &e) {
    auto &s = S::get();
    nb::object og = serialized(self, e.value());
    try {
        auto [produced, meta] = unpack_pair(call_method(session, s.rollback_checkpoint));
        if (!meta.is_none())
            call_method(get_attr(meta, s.step), s.revert, {nb::none(), produced});
    } catch (nb::python_error &again) {
        if (!is_ordinary(again))
            throw;
        nb::object second = serialized(self, again.value());
        if (again.matches(s.temporary_error))
            return temporary_answer(self, session, sid, joined(og, second));
        cleanup_after(self, session, again.value());
        return failure(uuid_of(session), index_of(session), joined(og, second));
    }
    return temporary_answer(self, session, sid, og);
}

/// The answer of the automatic submit of `hidden`, a step that the submit
/// of `step` led to; `shown_at` is the session's index when `hidden` was
/// shown. When that submit failed and left the session on the hidden step,
/// the session goes back over it and over the submit of `step`, to the step
/// that the user saw; a revert refused on the way does not stop it, and its
/// text joins the answer's. A failure answered after the session moved on
/// past the hidden step (a subclass's `session_next` that refuses after
/// the engine's own submit was made) goes back the whole way.
nb::object after_hidden(nb::handle self, nb::handle session, nb::handle sid, nb::handle hidden,
                        nb::handle shown_at, nb::handle answer) {
    auto &s = S::get();
    if (!is_instance(answer, s.error_record) || !is_live(self, sid, session))
        return nb::borrow(answer);
    nb::object exception = get_attr(answer, s.exception);
    if (!get_attr(session, s.current_step).is(hidden)) {
        if (!index_is(session, Py_GT, shown_at))
            return nb::borrow(answer);
        return way_back_made(self, session, sid, exception);
    }
    std::vector<undone> done;
    std::optional<nb::python_error> refused;
    go_back_one(session, done, &refused);
    go_back_one(session, done, &refused);
    forget_hidden(session, done);
    if (refused)
        exception = joined(exception, serialized(self, refused->value()));
    return temporary_answer(self, session, sid, exception);
}

// Where a submit stands, for the handling of a temporary failure.
enum class stage {
    before,         // nothing closed yet
    submitted,      // the submit's checkpoint is closed
    shown,          // the next step's checkpoint is closed too
    going_back,     // going back is under way
};

/// The submit of `step`; `at` tells how far it got, for the handling of a
/// temporary failure.
nb::object submit_step(nb::handle self, nb::handle session, nb::handle sid, nb::handle request,
                       nb::handle step, stage &at) {
    auto &s = S::get();
    nb::object facts = get_attr(step, s.facts);
    call_method(facts, s.clear);
    warn_index_mismatch(session, request);

    nb::object next;
    try {
        auto [outcome, what_next] =
            unpack_pair(call_method(step, s.finalize_value, {get_attr(request, s.parameters)}));
        next = what_next;
        if (!outcome.is_none()) {
            // Through the step's own view, so that the result belongs to
            // the submit's checkpoint.
            facts = get_attr(step, s.facts);
            nb::object key =
                invoke(s.fact_key, {get_attr(outcome, s.lookup_str), get_attr(outcome, s.data_type)});
            call_method(facts, s.push, {key, get_attr(outcome, s.data)});
        }
    } catch (nb::python_error &) {
        close_checkpoint(session, step);
        at = stage::submitted;
        throw;
    }
    close_checkpoint(session, step);
    at = stage::submitted;

    if (is_workflow_result(next)) {
        call_method(self, s.session_finish, {sid});
        nb::object uuid = uuid_of(session), index = index_of(session);
        return success(uuid, index, true, call_method(next, s.serialize));
    }

    if (s.assertions && !is_form_step_class(next))
        raise_bare(PyExc_AssertionError);
    nb::object next_step = build_step(session, next);
    bool closed = false;
    nb::object value;
    try {
        value = initial_value(session, next_step, closed);
    } catch (nb::python_error &e) {
        if (closed)
            at = stage::shown;
        if (!closed || !e.matches(s.temporary_error))
            throw;
        at = stage::going_back;
        return go_back(self, session, sid, next_step, e);
    }
    at = stage::shown;
    if (value.is_none()) {
        mark_hidden(session, next_step);
        nb::object shown_at = index_of(session), answer;
        try {
            answer = auto_submit(self, session, sid);
        } catch (nb::python_error &e) {
            // A subclass's `session_next` that refuses the engine's own
            // submit for now is answered as the engine's own refusal.
            if (!e.matches(s.temporary_error))
                throw;
            answer = failure(uuid_of(session), index_of(session), serialized(self, e.value()), false);
        }
        at = stage::going_back;
        return after_hidden(self, session, sid, next_step, shown_at, answer);
    }
    try {
        return shown(session, next_step, value);
    } catch (nb::python_error &e) {
        // The user must not be left on a step that was never shown.
        if (!e.matches(s.temporary_error))
            throw;
        at = stage::going_back;
        return go_back(self, session, sid, next_step, e);
    }
}

nb::object submit(nb::handle self, nb::handle session, nb::handle sid, nb::handle request,
                  stage &at) {
    auto &s = S::get();
    nb::object step = get_attr(session, s.current_step);
    if (step.is_none())
        raise_error(s.workflow_error, nb::str("Session has no active step."));
    return submit_step(self, session, sid, request, step, at);
}

nb::object session_next(nb::handle self, nb::handle request) {
    auto &s = S::get();
    stage at = stage::before;
    return on_session(
        self, request, "Next in workflow %R with uuid %S.",
        [&](nb::handle session, nb::handle sid) {
            return submit(self, session, sid, request, at);
        },
        [&](nb::handle session, nb::handle sid, nb::python_error &e) -> nb::object {
            if (!e.matches(s.temporary_error))
                return failed_answer(self, session, e);
            if (at == stage::submitted && is_live(self, sid, session))
                return undo_submit(self, session, sid, e);
            nb::object exception = serialized(self, e.value());
            return temporary_answer(self, session, sid, exception);
        },
        [&](nb::handle session, nb::handle sid, const store_position &position) {
            // Up to its answer, an interrupted submit leaves the session
            // where it began; one that has ended the session has unwound it.
            if (is_live_quietly(self, sid, session))
                undo_request(session, position);
        });
}

nb::object session_previous(nb::handle self, nb::handle request) {
    auto &s = S::get();
    bool own = false;
    // What the way back has rolled back and not put back, and the marks of
    // hidden steps it forgot: an interruption up to the answer puts both
    // back, as a submit's does (see `on_session`).
    std::vector<undone> done;
    std::vector<nb::object> unmarked;
    nb::object marks;
    return on_session(
        self, request, "Previous in workflow %R with uuid %S.",
        [&](nb::handle session, nb::handle) -> nb::object {
            warn_index_mismatch(session, request);
            // The display of the current step, then the submit before it,
            // and so on over steps never shown. All or nothing: a revert
            // refused for now puts back what was rolled back. The engine's
            // own way back after a failed submit must reach a shown step,
            // so there a refusal is reported once the way back is made.
            std::optional<nb::python_error> refused;
            store_position here(session);
            try {
                go_back_to_shown(session, done, own ? &refused : nullptr);
            } catch (nb::python_error &e) {
                if (!e.matches(s.temporary_error))
                    throw;
                std::vector<nb::object> taken;
                here.restore(taken);
                done.clear();
                throw;
            }
            forget_hidden(session, done, &unmarked, &marks);
            if (refused)
                throw std::move(*refused);
            nb::object uuid = uuid_of(session), index = index_of(session);
            return success(uuid, index, false, nb::none());
        },
        [&](nb::handle session, nb::handle sid, nb::python_error &e) -> nb::object {
            if (e.matches(s.no_checkpoint_error)) {
                // Back past the first step: the session ends.
                cleanup_after(self, session, e.value());
                nb::object uuid = uuid_of(session), index = index_of(session);
                return success(uuid, index, true, nb::none());
            }
            if (e.matches(s.temporary_error)) {
                nb::object exception = serialized(self, e.value());
                return temporary_answer(self, session, sid, exception);
            }
            return failed_answer(self, session, e);
        },
        [&](nb::handle session, nb::handle sid, const store_position &position) {
            // A way back that has ended the session has unwound it.
            if (is_live_quietly(self, sid, session))
                undo_request(session, position, unmarked, marks);
        },
        &own);
}

nb::object session_abort(nb::handle self, nb::handle request) {
    auto &s = S::get();
    return on_session(
        self, request, "Abort in workflow %R with uuid %S.",
        [&](nb::handle session, nb::handle sid) -> nb::object {
            call_method(self, s.session_cleanup, {sid});
            nb::object uuid = uuid_of(session), index = index_of(session);
            return success(uuid, index, true, nb::dict());
        },
        [&](nb::handle session, nb::handle sid, nb::python_error &e) -> nb::object {
            // The clean-up has removed the session already; do not clean up again.
            nb::object uuid = uuid_of(session), index = index_of(session);
            nb::object exception = serialized(self, e.value());
            if (e.matches(s.temporary_error))
                return failure(uuid, index, exception, !is_live(self, sid, session));
            return failure(uuid, index, exception);
        },
        nothing_to_undo);
}

// ---------------------------------------------------------------------------
// Starting a session

nb::object start_failure(nb::handle self, nb::handle session, nb::python_error &e) {
    auto &s = S::get();
    if (truthy(get_attr(self, s.debug)))
        invoke(s.print_exception, {e.value()});
    cleanup_after(self, session, e.value());
    return failure(uuid_of(session), nb::none(), serialized(self, e.value()));
}

/// A start whose automatic submit failed has shown the user nothing: it is
/// a failed start, whose session goes and whose answer has no step index.
nb::object unshown_start(nb::handle self, nb::handle session, nb::handle answer) {
    auto &s = S::get();
    nb::object exception = get_attr(answer, s.exception);
    nb::object uuid = uuid_of(session);
    if (is_live(self, uuid, session))
        cleanup_after(self, session, exception);
    return failure(uuid, nb::none(), exception);
}

/// A start that an interruption cut short has shown the user nothing, and
/// nobody will send its session a request: the session ends at once, on
/// the clean-up road, its hooks heard once. Whatever the end raises gives
/// way to the interruption, which the caller passes on.
void end_interrupted_start(nb::handle self, nb::handle session, nb::handle lock,
                           const caller &me) {
    try {
        nb::object sid = uuid_of(session);
        if (is_live_quietly(self, sid, session))
            end_held(self, sid, session, lock, me, end_road::cleanup);
    } catch (nb::python_error &) {
    }
}

nb::object workflow_session_start(nb::handle self, nb::handle request) {
    auto &s = S::get();
    nb::object workflow, session, lock;
    {
        hold engine(engine_lock(self));
        try {
            nb::object name = get_attr(request, s.workflow_name);
            workflow = dict_get(dict_field(self, s.workflows), name);
            if (!workflow.is_valid() || workflow.is_none())
                raise_error(s.implementation_error, format("Unknown workflow %R.", name.ptr()));
            if (!truthy(get_attr(workflow, s.allow_multiple))) {
                nb::object entries = checked(PyDict_Values(dict_field(self, s.sessions).ptr()));
                for (nb::handle entry : entries)
                    if (get_attr(unpack_pair(entry).first, s.workflow_attr).is(workflow))
                        raise_error(s.workflow_error,
                                    format("Workflow %R does not allow multiple sessions.",
                                           name.ptr()));
            }
        } catch (nb::python_error &e) {
            if (!is_ordinary(e))
                throw;
            return failure(nb::none(), nb::none(), serialized(self, e.value()));
        }
        nb::object sid = invoke(s.uuid4, {});
        session = invoke(s.session, {sid, workflow}, s.kw_session);
        lock = invoke(s.rlock, {});
        nb::object table = dict_field(self, s.sessions);
        if (host_api(PyDict_SetItem, table.ptr(), uuid_of(session).ptr(),
                           nb::make_tuple(session, lock).ptr()))
            throw_pending();
    }

    caller me = records().current_caller();
    acquire_lock(lock, s.acquire);
    records().add_claim(lock, me);
    engine_records::request_scope scope(records(), me, session);
    nb::object answer;
    try {
        try {
            call_method(session, s.touch);
            nb::object step = build_step(session, get_attr(workflow, s.first_step));
            bool closed = false;
            nb::object value = initial_value(session, step, closed);
            call_method(session, s.touch);
            if (value.is_none()) {
                mark_hidden(session, step);
                answer = auto_submit(self, session, uuid_of(session));
                if (is_instance(answer, s.error_record))
                    answer = unshown_start(self, session, answer);
            } else {
                answer = shown(session, step, value);
            }
        } catch (nb::python_error &e) {
            if (!is_ordinary(e))
                throw;
            answer = start_failure(self, session, e);
        }
        answer = end_left_to_request(self, session, uuid_of(session), std::move(answer), true);
    } catch (nb::python_error &e) {
        forget_left_end(session);
        if (!is_ordinary(e))
            end_interrupted_start(self, session, lock, me);
        release_session_quietly(lock, me);
        throw;
    } catch (...) {
        forget_left_end(session);
        release_session_quietly(lock, me);
        throw;
    }
    release_session(lock, me);
    return answer;
}

// ---------------------------------------------------------------------------
// The workflow registry

bool is_workflow_registered(nb::handle self, nb::handle name) {
    auto &s = S::get();
    require_text(name, "workflow_name", "a str");
    hold engine(engine_lock(self));
    int found = host_api(PyDict_Contains, dict_field(self, s.workflows).ptr(), name.ptr());
    if (found < 0)
        throw_pending();
    return found;
}

/// Cleans up one session of a replaced or removed workflow; a failure is
/// logged and the caller goes on. A session that a request of this caller
/// serves ends when that request is over.
void cleanup_one(nb::handle self, nb::handle key, nb::handle session) {
    auto &s = S::get();
    if (leave_end_to_request(session)) {
        s.log.info(format("Session %S ends when its request is over.", uuid_of(session).ptr()));
        return;
    }
    try {
        call_method(self, s.session_cleanup, {key});
    } catch (nb::python_error &e) {
        if (!is_ordinary(e))
            throw;
        s.log.info(format("Removing session %S threw an exception: %S.", uuid_of(session).ptr(),
                          e.value().ptr()));
    }
}

void cleanup_picked(nb::handle self, const std::vector<std::pair<nb::object, nb::object>> &picked) {
    for (const auto &[key, session] : picked)
        cleanup_one(self, key, session);
}

void register_workflow(nb::handle self, nb::handle workflow, nb::handle override_) {
    auto &s = S::get();
    bool replace = truthy(override_);
    std::vector<std::pair<nb::object, nb::object>> picked;
    {
        hold engine(engine_lock(self));
        nb::object name = get_attr(workflow, s.workflow_name);
        // A timeout its sessions could not take is refused here, before
        // anything changes, rather than by every start or expiry pass.
        if (nb::object timeout = optional_attr(workflow, s.session_timeout); timeout.is_valid())
            invoke(s.as_timeout, {timeout});
        nb::object workflows = dict_field(self, s.workflows);
        if (dict_get(workflows, name).is_valid()) {
            if (!replace)
                raise_error(s.implementation_error,
                            format("Workflow %R already registered.", name.ptr()));
            nb::object entries = table_snapshot(self);
            for (nb::handle item : entries) {
                nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
                nb::object session = unpack_pair(PyTuple_GET_ITEM(item.ptr(), 1)).first;
                nb::object its_name =
                    get_attr(get_attr(session, s.workflow_attr), s.workflow_name);
                int same = host_api(PyObject_RichCompareBool, its_name.ptr(), name.ptr(), Py_EQ);
                if (same < 0)
                    throw_pending();
                if (same)
                    picked.emplace_back(nb::borrow(key), session);
            }
        }
        if (host_api(PyDict_SetItem, workflows.ptr(), name.ptr(), workflow.ptr()))
            throw_pending();
    }
    cleanup_picked(self, picked);
}

void remove_workflows(nb::handle self, nb::handle names, nb::handle clear_sessions) {
    auto &s = S::get();
    bool clear = truthy(clear_sessions);
    nb::object requested = checked(host_api(PySet_New, names.ptr()));
    if (PySet_GET_SIZE(requested.ptr()) == 0)
        return;
    nb::object removed = checked(PyList_New(0));
    nb::object snapshot;
    {
        hold engine(engine_lock(self));
        nb::object workflows = dict_field(self, s.workflows);
        for (nb::handle name : requested) {
            int found = host_api(PyDict_Contains, workflows.ptr(), name.ptr());
            if (found < 0)
                throw_pending();
            if (found && PyList_Append(removed.ptr(), name.ptr()))
                throw_pending();
        }
        snapshot = clear ? table_snapshot(self) : checked(PyList_New(0));
        for (nb::handle name : removed)
            if (host_api(PyDict_DelItem, workflows.ptr(), name.ptr()))
                throw_pending();
    }
    if (PyList_GET_SIZE(removed.ptr())) {
        nb::object joined_names = checked(PyUnicode_Join(s.separator.ptr(), removed.ptr()));
        s.log.info(format("Removing workflow definition %R.", joined_names.ptr()));
    }
    // Each session's workflow is read just before its own clean-up.
    for (nb::handle item : snapshot) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::object session = unpack_pair(PyTuple_GET_ITEM(item.ptr(), 1)).first;
        nb::object name = get_attr(get_attr(session, s.workflow_attr), s.workflow_name);
        int wanted = host_api(PySet_Contains, requested.ptr(), name.ptr());
        if (wanted < 0)
            throw_pending();
        if (wanted)
            cleanup_one(self, key, session);
    }
}

void remove_workflow(nb::handle self, nb::handle name, nb::handle clear_sessions) {
    auto &s = S::get();
    require_text(name, "workflow_name", "a str");
    nb::object names = checked(PyList_New(1));
    PyList_SET_ITEM(names.ptr(), 0, nb::borrow(name).release().ptr());
    call_method(self, s.remove_workflows, {names, truthy(clear_sessions) ? Py_True : Py_False});
}

nb::object registered_workflow_names(nb::handle self) {
    auto &s = S::get();
    hold engine(engine_lock(self));
    return checked(PyDict_Keys(dict_field(self, s.workflows).ptr()));
}

// ---------------------------------------------------------------------------
// The expiry thread

/// One session of an expiry pass: removed when it has expired, its lock is
/// free and the table still holds it.
void expire_one(nb::handle self, nb::handle sid, nb::handle session, nb::handle lock) {
    auto &s = S::get();
    if (!truthy(call_method(session, s.is_expired, {invoke(s.now, {})}, s.kw_now)))
        return;
    caller me = records().current_caller();
    if (!truthy(call_method(lock, s.acquire, {Py_False}, s.kw_blocking)))
        return;  // busy: a later pass looks again
    records().add_claim(lock, me);
    try {
        bool same = false;
        {
            hold engine(engine_lock(self));
            nb::object entry = dict_get(dict_field(self, s.sessions), sid);
            if (entry.is_valid()) {
                auto [current, current_lock] = unpack_pair(entry);
                same = current.is(session) && current_lock.is(lock);
            }
        }
        if (same && truthy(call_method(session, s.is_expired, {invoke(s.now, {})}, s.kw_now))) {
            nb::object uuid = uuid_of(session);
            s.log.info(format("Session %S expired automatically (after %S).", uuid.ptr(),
                              elapsed(session).ptr()));
            // Ended as finishing and cleaning up end a session: once, and
            // out of the table once its clean-up and hook have run.
            std::optional<nb::python_error> failed =
                end_held(self, sid, session, lock, me, end_road::expiry);
            if (failed && !is_ordinary(*failed))
                throw std::move(*failed);
            if (failed)
                s.log.info(format("Removal of session %S threw exception: %R", uuid.ptr(),
                                  failed->value().ptr()));
        }
    } catch (...) {
        release_session_quietly(lock, me);
        throw;
    }
    release_session(lock, me);
}

void warn_pass_error(nb::python_error &e) {
    S::get().log.warning(
        format("An exception occurred in workflow cleanup thread: %S", e.value().ptr()));
}

/// A session's expiry test that fails would fail again on every pass and
/// keep the session for good; the log alone may go nowhere (the package's
/// logger has a null handler). So the first failure of each session also
/// goes to the interpreter's hook for errors that have no caller to reach,
/// which prints it unless the host routes it elsewhere.
/// A report that cannot be made is passed over: the pass goes on.
void report_expiry_failure(nb::handle session, nb::python_error &e) {
    auto &s = S::get();
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(session.ptr())))
        return;
    try {
        if (truthy(call_method(s.expiry_reported, s.contains, {session})))
            return;
        call_method(s.expiry_reported, s.add, {session});
    } catch (nb::python_error &again) {
        if (!is_ordinary(again))
            throw;
        return;
    }
    e.restore();
    host_api(PyErr_WriteUnraisable, session.ptr());
}

/// What a host's code let out on the expiry thread besides an ordinary
/// error (SystemExit, a greenlet's exit, a timeout meant for a hook's own
/// I/O): nobody waits for it on this thread, and ending the thread would
/// end every session's expiry. It goes to the interpreter's hook for errors
/// that have no caller to reach, and the thread goes on. A report that
/// cannot be made is passed over.
void report_let_out(nb::handle self, nb::python_error &e) {
    e.restore();
    host_api(PyErr_WriteUnraisable, self.ptr());
    PyErr_Clear();
}

void expiry_pass(nb::handle self) {
    nb::object snapshot;
    try {
        snapshot = table_snapshot(self);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e))
            return report_let_out(self, e);
        warn_pass_error(e);
        return;
    }
    // Each session on its own: one that fails does not keep the others alive.
    for (nb::handle item : snapshot) {
        if (exit_closing())
            return;
        nb::object session;
        try {
            nb::handle sid = PyTuple_GET_ITEM(item.ptr(), 0);
            nb::object lock;
            std::tie(session, lock) = unpack_pair(PyTuple_GET_ITEM(item.ptr(), 1));
            expire_one(self, sid, session, lock);
        } catch (nb::python_error &e) {
            if (exit_closing())
                return;  // refused by the closed exit door: nothing to report
            if (!is_ordinary(e)) {
                report_let_out(self, e);
                continue;
            }
            warn_pass_error(e);
            if (session.is_valid())
                report_expiry_failure(session, e);
        }
    }
}

/// Sleeps for the poll interval, read anew each time, as a wait on the stop
/// event: `stop` cuts the sleep short, and so does the interpreter's exit,
/// which sets every event handed to the exit door. An interval that is not
/// a positive number sleeps not at all; one beyond what the host can time
/// waits without a time limit.
void expiry_sleep(nb::handle self) {
    auto &s = S::get();
    double seconds = host_api(PyFloat_AsDouble, get_attr(self, s.poll_interval).ptr());
    if (seconds == -1.0 && PyErr_Occurred())
        throw_pending();
    if (!(seconds > 0))
        return;
    nb::object stop_event = get_attr(self, s.stop_event);
    wake_on_exit(stop_event);
    if (exit_closing())
        return;  // the door closed before the event was handed to it
    if (seconds >= PyFloat_AsDouble(s.timeout_max.ptr()))
        call_method(stop_event, s.wait);
    else
        call_method(stop_event, s.wait, {nb::float_(seconds)});
}

void shutdown_cleanup(nb::handle self) {
    auto &s = S::get();
    s.log.info(nb::str("Cleaning up sessions."));
    nb::object snapshot = table_snapshot(self);
    for (nb::handle item : snapshot) {
        if (exit_closing())
            return;
        nb::handle sid = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::object session = unpack_pair(PyTuple_GET_ITEM(item.ptr(), 1)).first;
        nb::object uuid = uuid_of(session);
        s.log.info(format("Session %S cleaned up because of shutdown (after %S).", uuid.ptr(),
                          elapsed(session).ptr()));
        try {
            call_method(self, s.session_cleanup, {sid});
        } catch (nb::python_error &e) {
            if (exit_closing())
                return;
            if (!is_ordinary(e)) {
                report_let_out(self, e);
                continue;
            }
            s.log.info(format("Removal of session %S threw exception: %R", uuid.ptr(),
                              e.value().ptr()));
        }
    }
}

void run(nb::handle self) {
    auto &s = S::get();
    // At interpreter exit the thread leaves at once, without the shutdown
    // clean-up: the exit door has closed and the host is going away.
    for (;;) {
        if (exit_closing())
            return;
        if (truthy(call_method(get_attr(self, s.stop_event), s.is_set)))
            break;
        expiry_pass(self);
        if (exit_closing())
            return;
        try {
            expiry_sleep(self);
        } catch (nb::python_error &e) {
            // A poll interval that cannot be read, or a wait cut short: the
            // failure is reported, and the next pass follows at once.
            if (exit_closing())
                return;
            if (is_ordinary(e))
                warn_pass_error(e);
            else
                report_let_out(self, e);
            try {
                call_method(get_attr(self, s.stop_event), s.wait, {nb::float_(0.5)});
            } catch (nb::python_error &) {
            }
        }
    }
    try {
        shutdown_cleanup(self);
    } catch (nb::python_error &e) {
        if (!exit_closing())
            report_let_out(self, e);
    }
}

void start(nb::handle self) {
    auto &s = S::get();
    hold engine(engine_lock(self));
    // A thread that has ended anyway (its interpreter's exit, or a failure
    // the thread could not report) is replaced.
    nb::object running = get_attr(self, s.thread_handle);
    if (!running.is_none() && truthy(call_method(running, s.is_alive)))
        raise_error(s.implementation_error, nb::str("Thread still running / instantiated."));
    call_method(get_attr(self, s.stop_event), s.clear);
    nb::object thread =
        invoke(s.thread, {get_attr(self, s.run), s.thread_name, Py_True}, s.kw_thread);
    set_attr(self, s.thread_handle, thread);
    call_method(thread, s.start);
}

/// A stop that would wait for itself: from the expiry thread, or from a
/// thread that holds a session lock, which the shutdown clean-up waits for.
void refuse_self_wait(nb::handle self, nb::handle thread) {
    auto &s = S::get();
    if (invoke(s.current_thread, {}).is(thread))
        raise_error(s.implementation_error,
                    nb::str("stop() cannot be called from the expiry thread."));
    nb::object entries = checked(PyDict_Values(dict_field(self, s.sessions).ptr()));
    for (nb::handle entry : entries) {
        auto [session, lock] = unpack_pair(entry);
        nb::object owned = optional_attr(lock, s.is_owned);
        if (owned.is_valid() && truthy(invoke(owned, {})))
            raise_error(s.implementation_error,
                        format("stop() cannot be called while holding the lock of session %S.",
                               uuid_of(session).ptr()));
    }
}

void stop(nb::handle self) {
    auto &s = S::get();
    nb::object thread;
    {
        hold engine(engine_lock(self));
        thread = get_attr(self, s.thread_handle);
        if (thread.is_none())
            return;
        refuse_self_wait(self, thread);
        call_method(get_attr(self, s.stop_event), s.set);
    }
    auto reset = [&] {
        hold engine(engine_lock(self));
        if (get_attr(self, s.thread_handle).is(thread))
            set_attr(self, s.thread_handle, nb::none());
    };
    try {
        call_method(thread, s.join);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError)) {
            reset();
            throw;
        }
        s.log.info(nb::str("Brannock thread was not started before stop()."));
    }
    reset();
}

// ---------------------------------------------------------------------------
// The class

/// The request methods are raw fast-call functions, bound to the engine as
/// methods: a request is the engine's hot path, and it takes one argument,
/// by position or by its parameter's name.
template <nb::object (*Request)(nb::handle, nb::handle)>
nb::object request_call(PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames,
                        const char *method, const char *parameter) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject *arg = nullptr;
    if (nargs == 2 && nkw == 0)
        arg = args[1];
    else if (nargs == 1 && nkw == 1 &&
             PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), parameter) == 0)
        arg = args[1];
    if (!arg)
        raise_builtin(PyExc_TypeError, "%s() takes exactly one argument (%s)", method, parameter);
    return Request(args[0], arg);
}

#define VANTRY_REQUEST(fn, method, parameter, doc)                                     \
    nb::object fn##_body(PyObject *, PyObject *const *a, Py_ssize_t n, PyObject *k) {   \
        return request_call<&fn>(a, n, k, method, parameter);                          \
    }                                                                                  \
    PyMethodDef fn##_def = fast_keywords_method_def<&fn##_body>(method, doc)

VANTRY_REQUEST(workflow_session_start, "workflow_session_start", "session_start",
               "workflow_session_start($self, session_start)\n--\n\n"
               "Starts a session of a registered workflow and shows its first step.\n\n"
               "Makes the session (a new UUID), runs its first step's initial value and\n"
               "answers with what the step shows; a first step with no initial value is\n"
               "submitted at once. A start that fails before any step is shown is a failed\n"
               "start: the session is cleaned up and the answer carries no step index.\n\n"
               "Args:\n"
               "    session_start: `SessionStart(workflow_name)`.\n\n"
               "Returns:\n"
               "    `RequestReturnValueSuccess` (session_id, last_step_index, session_finished,\n"
               "    session_data) or `RequestReturnValueException` (session_id, last_step_index,\n"
               "    exception: the serialized `WorkflowRuntimeError`, fatal). Errors are answered,\n"
               "    never raised.");
VANTRY_REQUEST(session_next, "session_next", "session_next",
               "session_next($self, session_next)\n--\n\n"
               "Submits the user's input for the step that the session shows.\n\n"
               "The step turns the input into its result (stored as a fact) and names the\n"
               "next step, which is shown, or the workflow's result, which finishes the\n"
               "session. A temporary failure keeps the session (a temporary failure of the\n"
               "next step first goes back to the submitted one, and a failure behind a step\n"
               "that is never shown goes back to the last shown step). A form that does not\n"
               "parse is such a temporary failure: the user may correct it.\n\n"
               "Args:\n"
               "    session_next: `SessionNext(session_id, last_step_index, parameters)`; the\n"
               "        index must be the one the session's last answer gave.\n\n"
               "Returns:\n"
               "    `RequestReturnValueSuccess` (session_id, last_step_index, session_finished,\n"
               "    session_data) or `RequestReturnValueException` (session_id, last_step_index,\n"
               "    exception: the serialized `WorkflowRuntimeError`, fatal). Errors are answered,\n"
               "    never raised.");
VANTRY_REQUEST(session_previous, "session_previous", "session_previous",
               "session_previous($self, session_previous)\n--\n\n"
               "Goes back to the step shown before: undoes the last submit and the step it\n"
               "led to, passing over steps that were never shown. All or nothing.\n\n"
               "Rolls back the checkpoints down to the last shown step, newest first, with each\n"
               "step's `revert`; the success answer carries no payload (`session_data` None),\n"
               "and the host shows that step again. A temporary error from a revert leaves the\n"
               "session exactly where it stood (answered with `fatal` false). With nothing left\n"
               "to go back to, or on an error that is not temporary, the session is cleaned up\n"
               "and ends.\n\n"
               "Args:\n"
               "    session_previous: `SessionPrevious(session_id, last_step_index)`.\n\n"
               "Returns:\n"
               "    `RequestReturnValueSuccess` (session_id, last_step_index, session_finished,\n"
               "    session_data) or `RequestReturnValueException` (session_id, last_step_index,\n"
               "    exception: the serialized `WorkflowRuntimeError`, fatal). Errors are answered,\n"
               "    never raised.");
VANTRY_REQUEST(session_abort, "session_abort", "session_abort",
               "session_abort($self, session_abort)\n--\n\n"
               "Ends a session on the user's demand.\n\n"
               "Every checkpoint is unwound with its step's clean-up, the session's\n"
               "`on_cleanup()` runs and the session is removed; the success answer has\n"
               "`session_finished` true and an empty dictionary as `session_data`. A session\n"
               "that is not live is answered with `RequestReturnValueException`.\n\n"
               "Args:\n"
               "    session_abort: `SessionAbort(session_id)`.\n\n"
               "Returns:\n"
               "    `RequestReturnValueSuccess` (session_id, last_step_index, session_finished,\n"
               "    session_data) or `RequestReturnValueException` (session_id, last_step_index,\n"
               "    exception: the serialized `WorkflowRuntimeError`, fatal). Errors are answered,\n"
               "    never raised.");
#undef VANTRY_REQUEST

void init(nb::handle self, nb::handle poll_interval_seconds, nb::handle debug) {
    auto &s = S::get();
    double seconds = host_api(PyFloat_AsDouble, poll_interval_seconds.ptr());
    if (seconds == -1.0 && PyErr_Occurred())
        throw_pending();
    set_attr(self, s.workflows, nb::dict());
    set_attr(self, s.sessions, nb::dict());
    set_attr(self, s.lock, invoke(s.rlock, {}));
    set_attr(self, s.debug, nb::bool_(truthy(debug)));
    set_attr(self, s.poll_interval, nb::float_(seconds));
    set_attr(self, s.stop_event, invoke(s.event, {}));
    set_attr(self, s.thread_handle, nb::none());
    call_method(s.engines, s.add, {self});
}

nb::object make_brannock(nb::module_ &m) {
    class_builder b("Brannock", m.attr("__name__"),
                    "Minimal in-memory workflow engine with session identifiers and automatic "
                    "expiry.\n\n"
                    "A host registers `Workflow`s, then drives sessions with the four request\n"
                    "methods (`workflow_session_start`, `session_next`, `session_previous`,\n"
                    "`session_abort`), each taking a request record and answering with a\n"
                    "`RequestReturnValue`. `start()` runs a background thread that ends idle\n"
                    "sessions; `stop()` ends it and every session. Any thread may call it.\n\n"
                    "A step or hook may make requests on other sessions, but a request on the\n"
                    "session whose request (or end) it runs in is refused with an error answer\n"
                    "(`fatal` false) and changes nothing: that request goes on as if it had not\n"
                    "been made. Requests that wait for one another's sessions never hang: the\n"
                    "request whose wait would close the circle is refused the same way at once,\n"
                    "and the others go on. Threads and greenlets are callers of their own, in\n"
                    "whatever context they run; two greenlets' requests on one session are\n"
                    "served one after the other (with gevent's patched locks), or the second is\n"
                    "refused for now when its thread's locks cannot let the first one run while\n"
                    "it waits.\n\n"
                    "A step that removes or replaces its own workflow has its session ended when\n"
                    "its request is over, and that request answers that the session is gone.\n\n"
                    "An interruption (KeyboardInterrupt, GeneratorExit, a killed greenlet's\n"
                    "GreenletExit, a gevent timeout) passes through a submit or a way back at\n"
                    "once; the session is left as it stood before the request. One that lands in\n"
                    "a session's end (finish, abort, expiry) passes on once the end is complete:\n"
                    "the session's hook and its steps' clean-up are each heard once, and the\n"
                    "session is gone.");
    b.method("__init__", &init, nb::kw_only(), nb::arg("poll_interval_seconds").none() = 0.5,
             nb::arg("debug").none() = false,
             "Create an engine with no workflow and no session.\n\n"
             "Args:\n"
             "    poll_interval_seconds: How often the expiry thread looks for idle sessions.\n"
             "    debug: Attach the traceback to the warning logged for an unexpected error,\n"
             "        and print it when a start request fails.\n\n"
             "Raises:\n"
             "    TypeError: If `poll_interval_seconds` is not a number, or an argument is\n"
             "        given by position.");
    b.method("is_workflow_registered", &is_workflow_registered, nb::arg("workflow_name").none(),
             "Whether a workflow is registered under this name.\n\n"
             "Raises:\n"
             "    TypeError: If `workflow_name` is not a text.");
    b.method("register_workflow", &register_workflow, nb::arg("workflow").none(),
             nb::arg("override").none() = true,
             "Registers a workflow; replacing one cleans up the live sessions of its name.\n\n"
             "Args:\n"
             "    workflow: The `Workflow`, registered under its `workflow_name`.\n"
             "    override: Whether a workflow already registered under that name is\n"
             "        replaced.\n\n"
             "Raises:\n"
             "    WorkflowImplementationError: If the name is taken and `override` is false\n"
             "        (\"Workflow 'x' already registered.\").\n"
             "    TypeError, ValueError: If the workflow's `session_timeout` is neither None,\n"
             "        a `timedelta` nor a finite number of seconds; nothing is changed.");
    b.method("remove_workflow", &remove_workflow, nb::arg("workflow_name").none(),
             nb::arg("clear_sessions").none() = true,
             "Removes one workflow definition: `remove_workflows([workflow_name], ...)`.\n\n"
             "Args:\n"
             "    workflow_name: The name; one that is not registered is no error.\n"
             "    clear_sessions: Also clean up the live sessions of that name.\n\n"
             "Raises:\n"
             "    TypeError: If `workflow_name` is not a text.");
    b.method("remove_workflows", &remove_workflows, nb::arg("workflow_names").none(),
             nb::arg("clear_sessions").none() = true,
             "Removes workflow definitions and, with clear_sessions, their live sessions.\n\n"
             "Args:\n"
             "    workflow_names: An iterable of names (taken as a set); names that are not\n"
             "        registered are ignored.\n"
             "    clear_sessions: Also clean up the live sessions of those names; without it\n"
             "        they run to their normal end.\n\n"
             "Raises:\n"
             "    TypeError: If `workflow_names` is not an iterable of hashable names.");
    b.property("registered_workflow_names", &registered_workflow_names,
               "A new list of the registered workflow names, in order of first registration.");
    b.fast_method(&workflow_session_start_def);
    b.fast_method(&session_next_def);
    b.fast_method(&session_previous_def);
    b.fast_method(&session_abort_def);
    b.method("_session_finish", &session_finish, nb::arg("session_id").none(),
             "Finish a session: run its finish hook, unwind its checkpoints and remove it.");
    b.method("_session_cleanup", &session_cleanup, nb::arg("session_id").none(),
             "Unwind a session's checkpoints with its steps' clean-up and remove it.");
    b.method("_cleanup_steps", &cleanup_steps, nb::arg("session").none(),
             "Roll back every checkpoint of `session`, newest first, cleaning up each step.");
    b.method("_run", &run, "Expire sessions that have reached their timeout.\n\n"
             "The body of the expiry thread: every `poll_interval_seconds` until `stop()`.");
    b.method("start", &start, "Start the background expiration thread.\n\n"
             "Raises:\n"
             "    WorkflowImplementationError: If the thread is already running (\"Thread still\n"
             "        running / instantiated.\").");
    b.method("stop", &stop, "Stop the background expiration thread and clean up all sessions.\n\n"
             "Wakes the thread whatever its poll interval and waits for it to end; a thread\n"
             "that never started is only logged.");
    b.method("_handle_exception_noexcept", &handle_exception, nb::arg("e").none(),
             "Wrap any exception into the `WorkflowRuntimeError` an error answer carries.");
    b.method("_acquire_live_session", &acquire_live_session, nb::arg("session_id").none(),
             "The pair (session, its lock) of a live session, with the lock taken.\n\n"
             "Raises:\n"
             "    SessionNotFound: If no live session has this identifier.");
    return b.build(nb::make_tuple());
}

}  // namespace

/// In a forked child only the forking thread lives: an engine whose expiry
/// thread stayed behind in the parent has none, and may start its own.
void forget_parent_expiry_thread(nb::handle engine) {
    auto &s = S::get();
    nb::object thread = optional_attr(engine, s.thread_handle);
    if (thread.is_valid() && !thread.is_none() && !truthy(call_method(thread, s.is_alive)))
        set_attr(engine, s.thread_handle, nb::none());
}

/// In a forked child the callers of the threads that did not fork hold no
/// session lock: their claims go with the locks that were freed for them.
void forget_freed_claims() {
    for (const nb::object &lock : records().claimed_locks())
        if (is_host_rlock(lock) && !truthy(call_method(lock, S::get().is_owned)))
            records().forget_claim(lock);
}

/// In a forked child, where the threads that held them do not exist: the
/// engine lock of every live engine and the lock of every session it holds
/// are free, and no engine counts an expiry thread of the parent's.
void after_fork_in_child() {
    state *s = S::peek();
    if (!s)
        return;
    nb::object engines = checked(host_api(PySequence_List, s->engines.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(engines.ptr()); ++i) {
        nb::handle engine = PyList_GET_ITEM(engines.ptr(), i);
        nb::object lock = optional_attr(engine, s->lock);
        if (lock.is_valid() && is_host_rlock(lock))
            free_lock_in_child(lock);
        forget_parent_expiry_thread(engine);
        nb::object table = optional_attr(engine, s->sessions);
        if (!table.is_valid() || !PyDict_Check(table.ptr()))
            continue;
        nb::object entries = checked(PyDict_Values(table.ptr()));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(entries.ptr()); ++j) {
            PyObject *entry = PyList_GET_ITEM(entries.ptr(), j);
            if (PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2 &&
                is_host_rlock(PyTuple_GET_ITEM(entry, 1)))
                free_lock_in_child(PyTuple_GET_ITEM(entry, 1));
        }
    }
    forget_freed_claims();
}

VANTRY_MODULE(brannock, m) {
    auto &s = S::create(m);
    m.doc() =
        "In-memory engine for reversible multi-step form workflows.\n\n"
        "Registers workflows, creates and tracks sessions by UUID, drives their steps forward "
        "and backward, manages checkpoints and rollback through each session's store of facts "
        "(Quisten, reached through the session) and expires idle sessions in a background "
        "thread. It keeps nothing on disk, has no session factories and no outside callbacks; "
        "finishing logic belongs to the last step and to the session's hooks.\n\n"
        "- `Brannock`: the engine.\n"
        "- `logger`: `halvorn.vantry.workflow.brannock`, which logs session starts, ends,\n"
        "  expiry and wrapped errors at info and warning level.\n\n"
        "The request and answer records come from halvorn.vantry.io.interface, sessions,\n"
        "workflows and steps from halvorn.vantry.workflow.session.";
    wake_on_exit(s.exit_wake);
    s.plain_success = is_plain_record(s.success_record, s.kw_success);

    // The module's own names, as its source binds them when it loads.
    for (const char *name : {"threading", "time", "traceback", "uuid"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("datetime") = s.datetime;
    for (const char *name : {"Any", "Type", "Iterable"})
        m.attr(name) = import_from("typing", name);
    m.attr("UUID") = import_from("uuid", "UUID");
    m.attr("getLogger") = import_from("logging", "getLogger");
    m.attr("NoCheckpointError") = s.no_checkpoint_error;
    m.attr("display_class_name") = s.display_class_name;
    m.attr("RequestReturnValue") = s.request_return_value;
    m.attr("RequestReturnValueException") = s.error_record;
    m.attr("RequestReturnValueSuccess") = s.success_record;
    m.attr("SessionAbort") = s.session_abort;
    m.attr("SessionNext") = s.session_next;
    m.attr("SessionPrevious") = s.session_previous;
    m.attr("SessionStart") = s.session_start;
    m.attr("is_instance_of") = s.is_instance_of;
    m.attr("is_subclass_of") = s.is_subclass_of;
    m.attr("WorkflowError") = s.workflow_error;
    m.attr("WorkflowImplementationError") = s.implementation_error;
    m.attr("SessionNotFound") = s.session_not_found;
    m.attr("WorkflowRuntimeError") = s.runtime_error;
    m.attr("TemporaryWorkflowError") = s.temporary_error;
    m.attr("FactKey") = s.fact_key;
    m.attr("Workflow") = s.workflow;
    m.attr("Session") = s.session;
    m.attr("FormStep") = s.form_step;
    m.attr("WorkflowResult") = s.workflow_result;
    m.attr("CheckpointMeta") = s.checkpoint_meta;
    m.attr("logger") = s.log.object();

    s.brannock = make_brannock(m);
    s.own_acquire = nb::borrow(_PyType_Lookup((PyTypeObject *) s.brannock.ptr(),
                                              s.acquire_live_session.ptr()));
    m.attr("Brannock") = s.brannock;
    call_in_forked_child(guarded_function(&after_fork_in_child));
}
