// The journal of a store of facts: while someone holds a position in it,
// every change the store makes is noted, so that the store can be put back
// to that position exactly, from what was noted rather than from what the
// code that made the changes reported. The store of facts writes it
// (workflow.quisten); the engine takes positions and puts stores back
// (workflow.brannock), so that an interruption that lands anywhere in a
// request (also right after a store operation returned into the host's
// code) is undone to the request's starting state.
//
// The journal is a list in the store's instance dictionary under a name
// the caller passes (the module's interned `_journal`), there only while a
// position is held: a store that nobody watches pays one dictionary look-up
// per change. Its entries are tuples, newest last:
//
//   (appended, stack, version)               a version went on a stack
//   (checkpoint, stack, version)             the same, for a checkpoint
//   (popped, stack, version)                 a version left a stack
//   (entered, stacks, key, stack, hash)      a key entered `_stacks`
//   (removed, stacks, key, stack, hash, at)  a key left `_stacks` from
//                                            position `at` of its order
//
// Putting a store back runs no host code besides the finalizers of values
// that leave it: no look-up compares keys whose hashes differ, a key is
// found by its own stored object, and `_stacks` keeps its order.
//
// Header only, like common.h.
#pragma once

#include "common.h"

#include <vector>

namespace vantry::fact_journal {

enum kind : long { appended = 0, checkpoint = 1, popped = 2, entered = 3, removed = 4 };

/// The journal of `store` while a position is held in it, else null
/// (borrowed). Runs no host code.
inline PyObject *of(nb::handle store, nb::handle name) {
    PyObject **dict = _PyObject_GetDictPtr(store.ptr());
    if (!dict || !*dict)
        return nullptr;
    PyObject *journal = PyDict_GetItem(*dict, name.ptr());
    return journal && PyList_CheckExact(journal) ? journal : nullptr;
}

/// Slots for the entries of one change, reserved before the store changes,
/// so that noting a change that was made cannot fail: `fill` then only
/// stores an entry, and `done` keeps them. Slots left unkept (the store
/// changed nothing after all) are given back.
class reservation {
  public:
    reservation(PyObject *journal, Py_ssize_t n) : journal_(journal) {
        if (!journal_ || n == 0) {
            journal_ = nullptr;
            return;
        }
        start_ = PyList_GET_SIZE(journal_);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_Append(journal_, Py_None)) {
                give_back();
                throw nb::python_error();
            }
    }
    reservation(const reservation &) = delete;
    reservation &operator=(const reservation &) = delete;
    ~reservation() { give_back(); }

    /// Stores `entry` (a new reference, stolen) in slot `i`.
    void fill(Py_ssize_t i, PyObject *entry) {
        if (!journal_) {
            Py_XDECREF(entry);
            return;
        }
        if (!entry) {  // the entry could not be made: the change stands unnoted
            PyErr_Clear();
            entry = Py_NewRef(Py_None);
        }
        PyList_SetItem(journal_, start_ + i, entry);
    }

    /// The change was made: its entries stay.
    void done() { journal_ = nullptr; }

  private:
    void give_back() {
        if (!journal_)
            return;
        nb::error_scope keep;
        if (PyList_GET_SIZE(journal_) > start_ &&
            PyList_SetSlice(journal_, start_, PyList_GET_SIZE(journal_), nullptr))
            PyErr_Clear();
        journal_ = nullptr;
    }

    PyObject *journal_ = nullptr;
    Py_ssize_t start_ = 0;
};

inline PyObject *entry(kind k, std::initializer_list<PyObject *> items) {
    PyObject *t = PyTuple_New((Py_ssize_t) items.size() + 1);
    if (!t)
        return nullptr;
    PyObject *tag = PyLong_FromLong(k);
    if (!tag) {
        Py_DECREF(t);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, tag);
    Py_ssize_t i = 1;
    for (PyObject *item : items)
        PyTuple_SET_ITEM(t, i++, Py_NewRef(item));
    return t;
}

inline PyObject *entry_with_hash(kind k, PyObject *stacks, PyObject *key, PyObject *stack,
                                 Py_hash_t hash, Py_ssize_t at = -1) {
    PyObject *h = PyLong_FromSsize_t(hash);
    PyObject *pos = at >= 0 ? PyLong_FromSsize_t(at) : nullptr;
    PyObject *t = nullptr;
    if (h && (at < 0 || pos))
        t = at >= 0 ? entry(k, {stacks, key, stack, h, pos}) : entry(k, {stacks, key, stack, h});
    Py_XDECREF(h);
    Py_XDECREF(pos);
    return t;
}

// ---------------------------------------------------------------------------
// Positions: taken and given back by the engine

/// Takes a position in `store`'s journal, starting the journal when no one
/// holds one; `started` tells whether this call started it, and so must end
/// it (`release`). Runs no host code.
inline Py_ssize_t mark(nb::handle store, nb::handle name, bool &started) {
    started = false;
    if (PyObject *journal = of(store, name))
        return PyList_GET_SIZE(journal);
    PyObject **dict = _PyObject_GetDictPtr(store.ptr());
    if (!dict)
        raise_builtin(PyExc_TypeError, "a store of facts must keep an instance dictionary");
    if (!*dict) {
        *dict = PyDict_New();
        if (!*dict)
            throw nb::python_error();
    }
    nb::object journal = nb::steal(PyList_New(0));
    if (!journal.is_valid() || PyDict_SetItem(*dict, name.ptr(), journal.ptr()))
        throw nb::python_error();
    started = true;
    return 0;
}

/// Ends the journal, by the holder whose position started it. Runs no host
/// code and never fails.
inline void release(nb::handle store, nb::handle name) {
    PyObject **dict = _PyObject_GetDictPtr(store.ptr());
    if (!dict || !*dict)
        return;
    nb::error_scope keep;
    if (PyDict_DelItem(*dict, name.ptr()))
        PyErr_Clear();
}

namespace detail {

inline void remove_version(PyObject *stack, PyObject *version) {
    if (!PyList_Check(stack))
        return;
    for (Py_ssize_t i = PyList_GET_SIZE(stack) - 1; i >= 0; --i)
        if (PyList_GET_ITEM(stack, i) == version) {
            if (PyList_SetSlice(stack, i, i + 1, nullptr))
                PyErr_Clear();
            return;
        }
}

/// Enters `key` at position `at` of `stacks`' order: appended when it goes
/// last, else the dictionary is rebuilt in its order with the key in place,
/// by the stored hashes (no key is compared with another of a different
/// hash).
inline void enter_at(PyObject *stacks, PyObject *key, PyObject *stack, Py_hash_t hash,
                     Py_ssize_t at) {
    if (at >= PyDict_GET_SIZE(stacks)) {
        if (_PyDict_SetItem_KnownHash(stacks, key, stack, hash))
            PyErr_Clear();
        return;
    }
    nb::object rebuilt = nb::steal(_PyDict_NewPresized(PyDict_GET_SIZE(stacks) + 1));
    if (!rebuilt.is_valid()) {
        PyErr_Clear();
        return;
    }
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    Py_hash_t h;
    bool placed = false;
    while (_PyDict_Next(stacks, &pos, &k, &v, &h)) {
        if (i++ == at) {
            if (_PyDict_SetItem_KnownHash(rebuilt.ptr(), key, stack, hash))
                return PyErr_Clear();
            placed = true;
        }
        if (_PyDict_SetItem_KnownHash(rebuilt.ptr(), k, v, h))
            return PyErr_Clear();
    }
    if (!placed && _PyDict_SetItem_KnownHash(rebuilt.ptr(), key, stack, hash))
        return PyErr_Clear();
    // The rebuilt dictionary holds every key and stack: clearing frees none.
    PyDict_Clear(stacks);
    if (PyDict_Update(stacks, rebuilt.ptr()))
        PyErr_Clear();
}

/// Undoes one entry. `steps`, when given, receives the checkpoint records
/// whose checkpoints the undo takes away.
inline void undo_one(PyObject *e, std::vector<nb::object> *checkpoints) {
    if (!PyTuple_Check(e) || PyTuple_GET_SIZE(e) < 3)
        return;
    long k = PyLong_AsLong(PyTuple_GET_ITEM(e, 0));
    PyObject *a = PyTuple_GET_ITEM(e, 1), *b = PyTuple_GET_ITEM(e, 2);
    switch (k) {
    case appended:
    case checkpoint:
        if (k == checkpoint && checkpoints && PyTuple_Check(b) && PyTuple_GET_SIZE(b) == 2)
            checkpoints->push_back(nb::borrow(PyTuple_GET_ITEM(b, 1)));
        remove_version(a, b);
        break;
    case popped:
        if (PyList_Check(a) && PyList_Append(a, b))
            PyErr_Clear();
        break;
    case entered:
    case removed: {
        if (!PyDict_Check(a) || PyTuple_GET_SIZE(e) < 5)
            return;
        PyObject *stack = PyTuple_GET_ITEM(e, 3);
        Py_hash_t hash = PyLong_AsSsize_t(PyTuple_GET_ITEM(e, 4));
        if (k == entered) {
            // Found by its own object: identity answers before equality.
            if (_PyDict_GetItem_KnownHash(a, b, hash) == stack &&
                _PyDict_DelItem_KnownHash(a, b, hash))
                PyErr_Clear();
        } else if (PyTuple_GET_SIZE(e) >= 6) {
            enter_at(a, b, stack, hash, PyLong_AsSsize_t(PyTuple_GET_ITEM(e, 5)));
        }
        break;
    }
    default:
        break;
    }
    PyErr_Clear();
}

}  // namespace detail

/// Puts `store` back to `position`: every change noted since is undone,
/// newest first, and leaves the journal. The records of the checkpoints
/// taken away go to `checkpoints` when given. Runs no host code but the
/// finalizers of what leaves the store, and never fails.
inline void restore(nb::handle store, nb::handle name, Py_ssize_t position,
                    std::vector<nb::object> *checkpoints = nullptr) {
    PyObject *journal = of(store, name);
    if (!journal)
        return;
    nb::object held = nb::borrow(journal);
    nb::error_scope keep;  // an interruption in flight stays in flight
    while (PyList_GET_SIZE(journal) > position) {
        Py_ssize_t last = PyList_GET_SIZE(journal) - 1;
        nb::object e = nb::borrow(PyList_GET_ITEM(journal, last));
        if (PyList_SetSlice(journal, last, last + 1, nullptr)) {
            PyErr_Clear();
            return;
        }
        detail::undo_one(e.ptr(), checkpoints);
    }
}

}  // namespace vantry::fact_journal
