// Small checked operations of the C API that the modules keep repeating:
// truth tests, dictionary entries, subclass and instance tests, and the
// type checks of parameters. Each raises the pending Python error as a C++
// exception, like the rest of the shared layer.
//
// Header only, like common.h.
#pragma once

#include "common.h"

namespace vantry {

/// `bool(value)`.
inline bool truthy(nb::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0)
        throw_pending();
    return truth;
}

/// `d.get(key)`, or a null object when absent.
inline nb::object dict_get(nb::handle d, nb::handle key) {
    PyObject *value = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!value && PyErr_Occurred())
        throw_pending();
    return value ? nb::borrow(value) : nb::object();
}

/// `d.pop(key)`, or a null object when absent.
inline nb::object dict_pop(nb::handle d, nb::handle key) {
    nb::object value = dict_get(d, key);
    if (value.is_valid() && PyDict_DelItem(d.ptr(), key.ptr()))
        throw_pending();
    return value;
}

/// `d[key] = value`.
inline void dict_set(nb::handle d, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()))
        throw_pending();
}

/// `key in d`.
inline bool dict_has(nb::handle d, nb::handle key) {
    int found = PyDict_Contains(d.ptr(), key.ptr());
    if (found < 0)
        throw_pending();
    return found;
}

/// `issubclass(cls, base)`.
inline bool is_subclass(nb::handle cls, nb::handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0)
        throw_pending();
    return r;
}

/// `isinstance(value, cls)`.
inline bool is_instance(nb::handle value, nb::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0)
        throw_pending();
    return r;
}

/// Parameters declared as text, or as text or none.
inline void require_text(nb::handle value, const char *param) {
    if (!PyUnicode_Check(value.ptr()))
        raise_builtin(PyExc_TypeError, "%s must be str, not %.200s", param,
                      Py_TYPE(value.ptr())->tp_name);
}

inline void require_text_or_none(nb::handle value, const char *param) {
    if (!value.is_none())
        require_text(value, param);
}

/// Parameters declared as a dictionary or none.
inline void require_dict_or_none(nb::handle value, const char *param) {
    if (!value.is_none() && !PyDict_Check(value.ptr()))
        raise_builtin(PyExc_TypeError, "%s must be dict or None, not %.200s", param,
                      Py_TYPE(value.ptr())->tp_name);
}

}  // namespace vantry
