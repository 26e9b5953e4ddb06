// The class `Brannock` as hosts see it: its request methods, operations and
// documentation, and the module itself. Part of brannock.cpp's one
// translation unit, included last.
#pragma once

namespace {

// ---------------------------------------------------------------------------
// The class

/// The request methods are raw fast-call functions, bound to the engine as
/// methods: a request is the engine's hot path, and it takes one argument,
/// by position or by its parameter's name.
template <nb::object (*Request)(nb::handle, nb::handle)>
nb::object request_call(PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames,
                        const char *method, const char *parameter) {
    // The count includes the engine, which is `args[0]`, so a correct positional call arrives as
    // 2. The masking drops the flag bit that a vectorcall caller may set in the count; a plain
    // count passes through unchanged.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // `kwnames` is null, not an empty tuple, when the call has no keywords, so its size may be
    // read only after this test.
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Null stands for "no accepted call shape matched"; the test after the branches relies on it.
    PyObject *arg = nullptr;
    // Both accepted shapes read `args[1]`, since a vectorcall puts keyword values straight after
    // the positional ones. `engine.session_next(x)` gives nargs 2 and nkw 0;
    // `engine.session_next(session_next=x)` gives nargs 1 and nkw 1, and the value is again at
    // index 1.
    if (nargs == 2 && nkw == 0)
        arg = args[1];
    else if (nargs == 1 && nkw == 1 &&
             PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), parameter) == 0)
        arg = args[1];
    // No argument, two arguments, an unknown keyword, or a positional together with a keyword all
    // end here. This is a raised TypeError, unlike the errors of a request itself, which are
    // answered. The call must not return, because the next line would pass a null argument on.
    if (!arg)
        raise_builtin(PyExc_TypeError, "%s() takes exactly one argument (%s)", method, parameter);
    // Both are borrowed handles: the caller's argument array keeps the engine and the record alive
    // until the request returns.
    return Request(args[0], arg);
}

// Makes two names from `fn`: `fn_body`, the fast-call entry, and `fn_def`, the method definition
// that `make_brannock` hands to the class. The request function is a template argument, so each
// request has its own `request_call`, with its names fixed at compile time. The definitions stand
// at namespace scope because Python keeps a pointer to a `PyMethodDef` for as long as the method
// exists.
#define VANTRY_REQUEST(fn, method, parameter, doc)                                     \
    nb::object fn##_body(PyObject *, PyObject *const *a, Py_ssize_t n, PyObject *k) {   \
        return request_call<&fn>(a, n, k, method, parameter);                          \
    }                                                                                  \
    PyMethodDef fn##_def = fast_keywords_method_def<&fn##_body>(method, doc)

// The text up to `--` is the signature line that Python splits off as `__text_signature__`, so its
// form must be kept exactly. The parameter name stands both there and in the macro's third
// argument, which is the one compared at call time; change them together. Here it differs from the
// method's name: the keyword is `session_start`.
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
// For this request and the two after it, the method and its parameter share one name, so the two
// equal strings are not a slip: the first goes into the error message and the method table, the
// second is the accepted keyword.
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

// Sets up the engine's whole state as attributes on the Python object, so other code reaches it by
// name through the state's attribute names. The interval is converted before the first attribute
// is set, so a bad value raises and leaves the object untouched.
void init(nb::handle self, nb::handle poll_interval_seconds, nb::handle debug) {
    auto &s = S::get();
    // Accepts whatever Python can turn into a float, so an int 2 becomes 2.0. None gets past the
    // binding but fails here with a TypeError.
    double seconds = host_api(PyFloat_AsDouble, poll_interval_seconds.ptr());
    // -1.0 is both the error return and a possible value, so only a pending Python error tells a
    // failure from a caller who really passed -1.
    if (seconds == -1.0 && PyErr_Occurred())
        throw_pending();
    set_attr(self, s.workflows, nb::dict());
    set_attr(self, s.sessions, nb::dict());
    // Each engine gets a lock of its own. It is re-entrant, so a thread that already holds it may
    // take it again without blocking itself.
    set_attr(self, s.lock, invoke(s.rlock, {}));
    // Stores a real bool whatever was passed: None and 0 become False, a non-empty string becomes
    // True.
    set_attr(self, s.debug, nb::bool_(truthy(debug)));
    // Stores the converted number, not the caller's object, so later readers find a plain float.
    set_attr(self, s.poll_interval, nb::float_(seconds));
    set_attr(self, s.stop_event, invoke(s.event, {}));
    // None means that no expiry thread is counted; `forget_parent_expiry_thread` puts the same
    // value back in a forked child.
    set_attr(self, s.thread_handle, nb::none());
    // Comes last, so an engine is listed only once all its attributes exist. `after_fork_in_child`
    // walks this collection, and an engine that is not in it would keep its locks as the fork left
    // them.
    call_method(s.engines, s.add, {self});
}

// Builds the Python type by pairing each Python name with its C++ function. The four requests go
// in through their prepared definitions, the rest through ordinary bindings with named arguments
// and defaults.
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
    // `.none()` lets None through the argument check, here and in the bindings below, so the bound
    // function decides what None means. In `init` a None for `debug` counts as false, while a None
    // for the interval raises a TypeError.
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
    // The pointers refer to the namespace-scope definitions made by `VANTRY_REQUEST`, which
    // already hold the name, signature and documentation; that is why no `nb::arg` or text is
    // given here.
    b.fast_method(&workflow_session_start_def);
    b.fast_method(&session_next_def);
    b.fast_method(&session_previous_def);
    b.fast_method(&session_abort_def);
    b.method("_session_finish", &session_finish, nb::arg("session_id").none(),
             "Finish a session: run its finish hook, unwind its checkpoints and remove it.");
    b.method("_session_cleanup", &session_cleanup, nb::arg("session_id").none(),
             "Unwind a session's checkpoints with its steps' clean-up and remove it.");
    // Takes the session object itself, where the two methods above take a session's identifier.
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
    // The lock is still held when this returns, so the caller must release it. The module's
    // start-up code also looks this method up on the finished type and keeps it as `own_acquire`,
    // so its name has to stay in step with `acquire_live_session` in the state.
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
    // Clears the handle only when the thread reports itself dead. If the fork was made from the
    // expiry thread itself, that thread is the one that lives on in the child, and its handle
    // stays.
    auto &s = S::get();
    nb::object thread = optional_attr(engine, s.thread_handle);
    // The order of the tests matters: `is_alive` may be called only once the attribute is known to
    // exist and not to be None.
    if (thread.is_valid() && !thread.is_none() && !truthy(call_method(thread, s.is_alive)))
        set_attr(engine, s.thread_handle, nb::none());
}

/// In a forked child the callers of the threads that did not fork hold no
/// session lock: their claims go with the locks that were freed for them.
void forget_freed_claims() {
    // A claim is dropped only if the current thread does not own its lock, so claims of the thread
    // that forked survive as long as it still holds them. Locks that are not host re-entrant locks
    // are passed over, and their claims stay.
    for (const nb::object &lock : records().claimed_locks())
        if (is_host_rlock(lock) && !truthy(call_method(lock, S::get().is_owned)))
            records().forget_claim(lock);
}

/// In a forked child, where the threads that held them do not exist: the
/// engine lock of every live engine and the lock of every session it holds
/// are free, and no engine counts an expiry thread of the parent's.
void after_fork_in_child() {
    // Uses `peek`, not `get`, because the state may be absent; with no state there are no engines
    // to repair.
    state *s = S::peek();
    if (!s)
        return;
    // Works on a list made beforehand, since the loop calls Python methods such as `is_alive`,
    // which could change the collection. The list also owns a reference to each engine, which
    // keeps the borrowed handles below valid.
    nb::object engines = checked(host_api(PySequence_List, s->engines.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(engines.ptr()); ++i) {
        nb::handle engine = PyList_GET_ITEM(engines.ptr(), i);
        nb::object lock = optional_attr(engine, s->lock);
        // A lock held by another thread at the moment of the fork would stay held for good in the
        // child, and the first request there would wait for it without end. A missing attribute or
        // another kind of lock is skipped.
        if (lock.is_valid() && is_host_rlock(lock))
            free_lock_in_child(lock);
        forget_parent_expiry_thread(engine);
        nb::object table = optional_attr(engine, s->sessions);
        // An engine without a usable session table is left at this point, but its own lock and its
        // thread handle have been dealt with already.
        if (!table.is_valid() || !PyDict_Check(table.ptr()))
            continue;
        // A new list of the table's values, so the table is not being iterated while the locks are
        // freed.
        nb::object entries = checked(PyDict_Values(table.ptr()));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(entries.ptr()); ++j) {
            PyObject *entry = PyList_GET_ITEM(entries.ptr(), j);
            // An entry is a pair with the session's lock at index 1. With two sessions the values
            // are `(s1, l1)` and `(s2, l2)`, and l1 and l2 are freed; an entry of any other shape
            // is ignored.
            if (PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2 &&
                is_host_rlock(PyTuple_GET_ITEM(entry, 1)))
                free_lock_in_child(PyTuple_GET_ITEM(entry, 1));
        }
    }
    // Runs once after all engines, so that `is_owned` is asked about the locks in the condition
    // they will keep in the child.
    forget_freed_claims();
}

VANTRY_MODULE(brannock, m) {
    // Has to come first: everything below, and `S::get()` in the functions above, reads the state
    // made here.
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
    // Decided once at load and kept in the state, so a later change to the record class does not
    // alter this answer.
    s.plain_success = is_plain_record(s.success_record, s.kw_success);

    // The module's own names, as its source binds them when it loads.
    for (const char *name : {"threading", "time", "traceback", "uuid"})
        m.attr(name) = nb::module_::import_(name);
    // From here on, names that the state already holds are published from it, so module and engine
    // start with the same objects. Rebinding one of them on the module does not change the
    // reference in the state.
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
    // The very logger object that the state holds, so handlers or levels set through the module's
    // `logger` apply to it.
    m.attr("logger") = s.log.object();

    // The type must be finished before the lookup on the next line can find a method on it.
    s.brannock = make_brannock(m);
    // Fetches the method as stored in the type, with no binding to an instance, so it can be
    // compared by identity. The lookup returns a borrowed reference and `nb::borrow` takes one of
    // its own. A name that is not found gives null without a Python error, which would leave
    // `own_acquire` empty.
    s.own_acquire = nb::borrow(_PyType_Lookup((PyTypeObject *) s.brannock.ptr(),
                                              s.acquire_live_session.ptr()));
    m.attr("Brannock") = s.brannock;
    // Registered once the state is complete, since the hook reads the engines and attribute names
    // from it.
    call_in_forked_child(guarded_function(&after_fork_in_child));
}
