// What the image modules share: the integer parameters of their
// constructors (image quality, coordinates).
#pragma once

#include "common.h"

namespace vantry {

/// An integer parameter: an integer unchanged, any other number truncated
/// toward zero, and anything else (none and texts included) refused with
/// the interpreter's TypeError before the operation starts.
inline nb::object as_integer(nb::handle value, const char *parameter) {
    PyObject *v = value.ptr();
    if (PyLong_Check(v))
        return nb::borrow(value);
    PyNumberMethods *num = Py_TYPE(v)->tp_as_number;
    bool numeric = num && (num->nb_index || num->nb_int || num->nb_float) &&
                   !PyUnicode_Check(v) && !PyBytes_Check(v) && !PyComplex_Check(v);
    if (!numeric)
        raise_builtin(PyExc_TypeError, "%s must be an integer, got %R", parameter,
                      (PyObject *) Py_TYPE(v));
    if (PyFloat_Check(v) || !num->nb_index)
        return checked(PyNumber_Long(v));
    return checked(PyNumber_Index(v));
}

}  // namespace vantry
