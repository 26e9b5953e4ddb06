// The engine's state and its small tools: the names and imports it resolves
// once, the calls it makes into the host, the locks, the session table and
// the look-up of a live session, the answers it builds and how it wraps
// what it catches, and the callers it serves. Part of brannock.cpp's one
// translation unit, included first.
#pragma once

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
    // Where a session of the engine's own making stands, read from its
    // store without the properties' calls (see `newest_checkpoint`): the
    // properties as the class defines them, and the store's class with its
    // checkpoint key and that key's hash.
    nb::object own_index = nb::borrow(PyDict_GetItemString(
        ((PyTypeObject *) session.ptr())->tp_dict, "last_step_index"));
    nb::object own_current = nb::borrow(PyDict_GetItemString(
        ((PyTypeObject *) session.ptr())->tp_dict, "current_step"));
    nb::object quisten = import_from("halvorn.vantry.workflow.quisten", "Quisten");
    nb::object checkpoint_key = quisten.attr("_RS_CHECKPOINT_META");
    Py_hash_t checkpoint_key_hash = nb::hash(checkpoint_key);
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
    nb::str ident = intern("ident");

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
    nb::str stacks = intern("_stacks");
    nb::str reserved = intern("_RS_CHECKPOINT_META");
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

/// The top version of the checkpoint stack of a session the engine made,
/// an (index, record) pair, or None when it has no checkpoint: what its
/// `last_step_index` and `current_step` read, read here without the
/// properties' calls (a request reads them several times). Null, for the
/// properties to answer, when the session, its class or its store is not
/// the engine's own as made. Runs no host code.
PyObject *newest_checkpoint(nb::handle session, PyObject *property, PyObject *name) {
    auto &s = S::get();
    if (Py_TYPE(session.ptr()) != (PyTypeObject *) s.session.ptr() ||
        Py_TYPE(session.ptr())->tp_getattro != PyObject_GenericGetAttr ||
        _PyType_Lookup(Py_TYPE(session.ptr()), name) != property)
        return nullptr;
    PyObject *store = own_field(session, s.facts_field);
    if (!store || Py_TYPE(store) != (PyTypeObject *) s.quisten.ptr() ||
        _PyType_Lookup(Py_TYPE(store), s.reserved.ptr()) != s.checkpoint_key.ptr())
        return nullptr;
    PyObject *stacks = own_field(store, s.stacks);
    if (!stacks || !PyDict_CheckExact(stacks))
        return nullptr;
    PyObject *stack = _PyDict_GetItem_KnownHash(stacks, s.checkpoint_key.ptr(), s.checkpoint_key_hash);
    if (!stack) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyList_CheckExact(stack))
        return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(stack);
    if (n == 0)
        return Py_None;
    PyObject *top = PyList_GET_ITEM(stack, n - 1);
    return PyTuple_CheckExact(top) && PyTuple_GET_SIZE(top) == 2 ? top : nullptr;
}

nb::object index_of(nb::handle session) {
    auto &s = S::get();
    PyObject *top = newest_checkpoint(session, s.own_index.ptr(), s.last_step_index.ptr());
    if (!top)
        return get_attr(session, s.last_step_index);
    return top == Py_None ? nb::int_(-1) : nb::borrow(PyTuple_GET_ITEM(top, 0));
}

nb::object current_step_of(nb::handle session) {
    auto &s = S::get();
    PyObject *top = newest_checkpoint(session, s.own_current.ptr(), s.current_step.ptr());
    if (!top)
        return get_attr(session, s.current_step);
    return top == Py_None ? nb::none() : get_attr(PyTuple_GET_ITEM(top, 1), s.step);
}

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

/// `self._acquire_live_session(sid)` through the instance. A host's
/// replacement that fails after the base's took the lock (an interruption
/// right after `super()` returned, an error of its own, an answer of the
/// wrong shape) leaves it to nobody to give the lock back: the holds that
/// the call took for `me` are given back before its failure goes on.
std::pair<nb::object, nb::object> acquire_through_instance(nb::handle self, nb::handle sid,
                                                           const caller &me) {
    auto before = records().holds_of(me);
    try {
        return unpack_pair(call_method(self, S::get().acquire_live_session, {sid}));
    } catch (...) {
        records().give_back_since(me, before);
        throw;
    }
}

/// `self._acquire_live_session(sid)`. While the engine's class (a `Brannock`
/// or a host's subclass that replaces other operations) and instance keep
/// the engine's own operation, and attribute look-up is the ordinary one,
/// the operation is run without the method call.
std::pair<nb::object, nb::object> take_session(nb::handle self, nb::handle sid, const caller &me) {
    auto &s = S::get();
    if (Py_TYPE(self.ptr())->tp_getattro == PyObject_GenericGetAttr &&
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
    return acquire_through_instance(self, sid, me);
}

nb::object acquire_live_session(nb::handle self, nb::handle sid) {
    auto [session, lock] = take_live_session(self, sid, records().current_caller());
    return nb::make_tuple(session, lock);
}

}  // namespace
