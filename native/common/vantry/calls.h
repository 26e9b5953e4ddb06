// Calls into the host and the small tests around them, written once for
// every module: vectorcalls with keyword names, method calls looked up as
// Python code looks them up, and truth and equality with their errors
// raised as C++ exceptions.
#pragma once

#include "common.h"

#include <initializer_list>

namespace vantry {

/// `if value:`.
inline bool truth(nb::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0)
        throw_pending();
    return t;
}

/// `a == b`.
inline bool equal(nb::handle a, nb::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0)
        throw_pending();
    return eq;
}

/// `obj.name = value`.
inline void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()))
        throw_pending();
}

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
    return checked(PyObject_Vectorcall(f.ptr(), buf + 1,
                                       (n - 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwnames.is_valid() ? kwnames.ptr() : nullptr));
}

/// `obj.name(*args)`, looked up on the object as Python code would; keyword
/// values trail as for `invoke`.
inline nb::object call(nb::handle obj, nb::handle name, std::initializer_list<nb::handle> args = {},
                       nb::handle kwnames = nb::handle()) {
    detail::check_call_args(args.size());
    PyObject *buf[detail::max_call_args + 1];
    buf[0] = obj.ptr();
    size_t n = 1;
    for (nb::handle a : args)
        buf[n++] = a.ptr();
    size_t nkw = detail::keyword_count(kwnames);
    return checked(PyObject_VectorcallMethod(name.ptr(), buf,
                                             (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             kwnames.is_valid() ? kwnames.ptr() : nullptr));
}

}  // namespace vantry
