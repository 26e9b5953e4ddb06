// Small checked operations of the C API that the modules keep repeating,
// each written once here: truth and equality tests, attribute assignment,
// calls into the host (a callable through `invoke`, a method looked up as
// Python code looks it up through `call_method`), dictionary entries,
// subclass and instance tests, unpacking a pair and the type checks of
// parameters. Each
// raises the pending Python error as a C++ exception, like the rest of the
// shared layer, and each that may run host code makes its call through
// `host_call`, so that a thread ended at interpreter exit inside it is
// parked there (exit_guard.h).
//
// Header only, like common.h.
#pragma once

#include "common.h"

#include <initializer_list>
#include <utility>

namespace vantry {

/// `bool(value)`.
inline bool truthy(nb::handle value) {
    int truth = host_api(PyObject_IsTrue, value.ptr());
    if (truth < 0)
        throw_pending();
    return truth;
}

/// `a == b`.
inline bool equal(nb::handle a, nb::handle b) {
    int eq = host_api(PyObject_RichCompareBool, a.ptr(), b.ptr(), (int) Py_EQ);
    if (eq < 0)
        throw_pending();
    return eq;
}

/// `obj.name = value`.
inline void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
    if (host_api(PyObject_SetAttr, obj.ptr(), name.ptr(), value.ptr()))
        throw_pending();
}

// ---------------------------------------------------------------------------
// Calls into the host, through vectorcall. Keyword arguments travel as a
// tuple of interned names made once (`keyword_names`), whose values trail
// the positional ones in `args`.

namespace detail {

/// The most arguments a call below passes; one more slot goes in front.
constexpr size_t max_call_args = 8;

inline void check_call_args(size_t n) {
    if (n > max_call_args)
        raise_builtin(PyExc_SystemError, "vantry: a native call passes at most %d arguments",
                      (int) max_call_args);
}

inline size_t keyword_count(nb::handle kwnames) {
    return kwnames.is_valid() ? (size_t) PyTuple_GET_SIZE(kwnames.ptr()) : 0;
}

}  // namespace detail

/// A tuple of interned keyword names, made once, for `invoke` and
/// `call_method`.
inline nb::object keyword_names(std::initializer_list<const char *> names) {
    nb::object t = checked(PyTuple_New((Py_ssize_t) names.size()));
    Py_ssize_t i = 0;
    for (const char *name : names)
        PyTuple_SET_ITEM(t.ptr(), i++, intern(name).release().ptr());
    return t;
}

/// `f(*positional, **dict(zip(kwnames, trailing)))`: the last len(kwnames)
/// values of `args` are the keyword values.
inline nb::object invoke(nb::handle f, std::initializer_list<nb::handle> args,
                         nb::handle kwnames = nb::handle()) {
    detail::check_call_args(args.size());
    PyObject *buf[detail::max_call_args + 1];
    size_t n = 1;
    for (nb::handle a : args)
        buf[n++] = a.ptr();
    size_t nkw = detail::keyword_count(kwnames);
    PyObject *result = host_call([&] {
        return PyObject_Vectorcall(f.ptr(), buf + 1,
                                   (n - 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames.is_valid() ? kwnames.ptr() : nullptr);
    });
    return checked(result);
}

/// `obj.name(*args)`, looked up on the object as Python code would, so
/// overrides answer; keyword values trail as for `invoke`.
inline nb::object call_method(nb::handle obj, nb::handle name,
                              std::initializer_list<nb::handle> args = {},
                              nb::handle kwnames = nb::handle()) {
    detail::check_call_args(args.size());
    PyObject *buf[detail::max_call_args + 1];
    buf[0] = obj.ptr();
    size_t n = 1;
    for (nb::handle a : args)
        buf[n++] = a.ptr();
    size_t nkw = detail::keyword_count(kwnames);
    PyObject *result = host_call([&] {
        return PyObject_VectorcallMethod(name.ptr(), buf,
                                         (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         kwnames.is_valid() ? kwnames.ptr() : nullptr);
    });
    return checked(result);
}

// ---------------------------------------------------------------------------
// Dictionaries, classes and parameters

/// `hasattr(obj, name)`: only AttributeError counts as absent.
inline bool has_attr(nb::handle obj, nb::handle name) { return optional_attr(obj, name).is_valid(); }

/// `d.get(key)`, or a null object when absent.
inline nb::object dict_get(nb::handle d, nb::handle key) {
    PyObject *value = host_api(PyDict_GetItemWithError, d.ptr(), key.ptr());
    if (!value && PyErr_Occurred())
        throw_pending();
    return value ? nb::borrow(value) : nb::object();
}

/// `d.pop(key)`, or a null object when absent.
inline nb::object dict_pop(nb::handle d, nb::handle key) {
    nb::object value = dict_get(d, key);
    if (value.is_valid() && host_api(PyDict_DelItem, d.ptr(), key.ptr()))
        throw_pending();
    return value;
}

/// `mapping.get(key)`: a plain dictionary read directly, any other mapping
/// (a dictionary subclass too, whose own `get` may answer differently) by
/// its `get`.
inline nb::object mapping_get(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        nb::object value = dict_get(mapping, key);
        return value.is_valid() ? value : nb::none();
    }
    // Interned once and kept for the process, like the interpreter's own.
    static PyObject *get = PyUnicode_InternFromString("get");
    if (!get)
        throw_pending();
    return call_method(mapping, get, {key});
}

/// `d[key] = value`.
inline void dict_set(nb::handle d, nb::handle key, nb::handle value) {
    if (host_api(PyDict_SetItem, d.ptr(), key.ptr(), value.ptr()))
        throw_pending();
}

/// `key in d`.
inline bool dict_has(nb::handle d, nb::handle key) {
    int found = host_api(PyDict_Contains, d.ptr(), key.ptr());
    if (found < 0)
        throw_pending();
    return found;
}

/// `issubclass(cls, base)`.
inline bool is_subclass(nb::handle cls, nb::handle base) {
    int r = host_api(PyObject_IsSubclass, cls.ptr(), base.ptr());
    if (r < 0)
        throw_pending();
    return r;
}

/// `isinstance(value, cls)`.
inline bool is_instance(nb::handle value, nb::handle cls) {
    int r = host_api(PyObject_IsInstance, value.ptr(), cls.ptr());
    if (r < 0)
        throw_pending();
    return r;
}

/// Unpacks one element into exactly two values, as `a, b = element` does.
inline std::pair<nb::object, nb::object> unpack_pair(nb::handle element) {
    PyObject *e = element.ptr();
    if (PyTuple_CheckExact(e) || PyList_CheckExact(e)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(e);
        if (n == 2)
            return {nb::borrow(PySequence_Fast_GET_ITEM(e, 0)),
                    nb::borrow(PySequence_Fast_GET_ITEM(e, 1))};
        if (n < 2)
            raise_builtin(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        raise_builtin(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    PyObject *it = host_api(PyObject_GetIter, e);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_builtin(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                          Py_TYPE(e)->tp_name);
        }
        throw_pending();
    }
    nb::object iter = nb::steal(it);
    nb::object values[2];
    for (Py_ssize_t got = 0; got < 2; ++got) {
        PyObject *v = host_api(PyIter_Next, it);
        if (!v) {
            if (PyErr_Occurred())
                throw_pending();
            raise_builtin(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                          got);
        }
        values[got] = nb::steal(v);
    }
    if (PyObject *extra = host_api(PyIter_Next, it)) {
        Py_DECREF(extra);
        raise_builtin(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred())
        throw_pending();
    return {values[0], values[1]};
}

/// Parameters declared as text, or as text or none. `expected` is how the
/// message names the type ("str", or "a str" where a caller's message has
/// always read so).
inline void require_text(nb::handle value, const char *param, const char *expected = "str") {
    if (!PyUnicode_Check(value.ptr()))
        raise_builtin(PyExc_TypeError, "%s must be %s, not %.200s", param, expected,
                      Py_TYPE(value.ptr())->tp_name);
}

inline void require_text_or_none(nb::handle value, const char *param,
                                 const char *expected = "str") {
    if (!value.is_none())
        require_text(value, param, expected);
}

/// Parameters declared as a dictionary or none.
inline void require_dict_or_none(nb::handle value, const char *param) {
    if (!value.is_none() && !PyDict_Check(value.ptr()))
        raise_builtin(PyExc_TypeError, "%s must be dict or None, not %.200s", param,
                      Py_TYPE(value.ptr())->tp_name);
}

// ---------------------------------------------------------------------------
// The library's own locks

/// `lock.acquire()`, blocking, for one of the library's own locks (the
/// subscription lock, an engine's lock, a session's lock); `acquire` is the
/// interned name.
///
/// Once the interpreter is finalizing, no thread but the exiting one ever
/// runs again: a thread that exit parked inside a class creation hook or a
/// step keeps the lock it holds for good. The finalizers and weak-reference
/// callbacks that teardown runs on the exiting thread would wait for it
/// forever, so a lock that is not free then is refused with RuntimeError.
inline void acquire_lock(nb::handle lock, nb::handle acquire) {
    if (NB_UNLIKELY(_Py_IsFinalizing())) {
        if (truthy(call_method(lock, acquire, {Py_False})))
            return;
        raise_builtin(PyExc_RuntimeError,
                      "halvorn.vantry: the interpreter is exiting; a lock that this call needs is "
                      "held by a thread that exit has stopped");
    }
    call_method(lock, acquire);
}

// ---------------------------------------------------------------------------
// Modules that the host loads

/// `name` of the module named `module_name` once the host has loaded it,
/// looked up in `modules` (sys.modules), never imported: an import may be
/// where a fork lands. Kept in `slot` once found; null, no error set,
/// before (and while the module is still loading, without the name).
inline PyObject *loaded_attribute(nb::object &slot, PyObject *modules, nb::handle module_name,
                                  nb::handle name) {
    if (slot.is_valid())
        return slot.ptr();
    PyObject *module = host_api(PyDict_GetItemWithError, modules, module_name.ptr());
    if (!module) {
        if (PyErr_Occurred())
            throw_pending();
        return nullptr;
    }
    PyObject *found = nullptr;
    if (host_api(_PyObject_LookupAttr, module, name.ptr(), &found) < 0)
        throw_pending();
    if (found)
        slot = nb::steal(found);
    return found;
}

// ---------------------------------------------------------------------------
// A child process after fork

/// Has `fn` (a guarded function) called in the child after each `os.fork()`.
inline void call_in_forked_child(nb::handle fn) {
    invoke(import_from("os", "register_at_fork"), {fn}, keyword_names({"after_in_child"}));
}

/// Frees a lock of the host's `threading.RLock` type in a forked child,
/// where the thread that held it does not exist. One that the forking
/// thread itself holds stays held, for that thread to release.
inline void free_lock_in_child(nb::handle rlock) {
    // Interned once and kept for the process, like the interpreter's own.
    static PyObject *is_owned = PyUnicode_InternFromString("_is_owned");
    static PyObject *reinit = PyUnicode_InternFromString("_at_fork_reinit");
    if (!is_owned || !reinit)
        throw_pending();
    if (!truthy(call_method(rlock, is_owned)))
        call_method(rlock, reinit);
}

}  // namespace vantry
