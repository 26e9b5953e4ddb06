// The undo: positions in a session's store of facts that a request holds,
// the way back over steps (and over steps never shown), and what puts a
// session back where a request began when an interruption cuts it short or
// a step refuses for now. Part of brannock.cpp's one translation unit,
// included after end_road.h.
#pragma once

namespace {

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
    nb::object current = current_step_of(session), before;
    do {
        go_back_one(session, done, refused);
        go_back_one(session, done, refused);
        before = std::exchange(current, current_step_of(session));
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
    nb::object current = current_step_of(session);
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
        nb::object current = current_step_of(session);
        for (const nb::object &meta : taken) {
            nb::object step = get_attr(meta, s.step);
            if (!step.is(current))
                dict_pop(now_marked, checked(PyLong_FromVoidPtr(step.ptr())));
        }
    } catch (nb::python_error &) {
        // The interruption in flight is what the caller passes on.
    }
}

nb::object joined(nb::handle first, nb::handle second) {
    return format("%S. Rolling back one step resulted in another exception: %S.", first.ptr(),
                  second.ptr());
}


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

}  // namespace
