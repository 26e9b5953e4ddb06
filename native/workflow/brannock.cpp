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
//
// The module is one translation unit in five files: engine_state.h (names,
// calls, locks, the session table, answers, callers), end_road.h (every
// end of a session, and the expiry thread), undo.h (the way back, and what
// puts a session back where a request began), this file (the requests and
// the registry), and bindings.h (the class and the module).
#include "brannock/engine_state.h"
#include "brannock/end_road.h"
#include "brannock/undo.h"

namespace {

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
        if (is_live(self, sid, session) && current_step_of(session).is(failed))
            return way_back_made(self, session, sid, exception);
        return temporary_answer(self, session, sid, exception);
    }
    if (is_instance(pr, s.error_record)) {
        nb::object exception = joined(og, get_attr(pr, s.exception));
        // Answered "not now" without the way back being made: made here.
        if (is_live(self, sid, session) && current_step_of(session).is(failed))
            return way_back_made(self, session, sid, exception);
        set_attr(pr, s.exception, exception);
        return pr;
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
    if (!current_step_of(session).is(hidden)) {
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
    nb::object step = current_step_of(session);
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


}  // namespace

#include "brannock/bindings.h"
