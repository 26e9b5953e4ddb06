// One road for every end of a session (finish, clean-up, expiry, shutdown)
// and the expiry thread that takes it. Part of brannock.cpp's one
// translation unit, included after engine_state.h.
#pragma once

namespace {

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
    nb::object session, lock;
    caller me = records().current_caller();
    try {
        std::tie(session, lock) = take_session(self, sid, me);
    } catch (nb::python_error &e) {
        if (!e.matches(s.session_not_found))
            throw;
        s.log.info(format(finish ? "Session %S not found. Nothing to finish."
                                 : "Session %S not found. Nothing to clean up.",
                          sid.ptr()));
        return;
    }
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
    // the thread could not report) is replaced. One that never started (its
    // start failed) has not ended: it is refused until `stop` resets it.
    nb::object running = get_attr(self, s.thread_handle);
    if (!running.is_none() && (truthy(call_method(running, s.is_alive)) ||
                                get_attr(running, s.ident).is_none()))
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

}  // namespace
