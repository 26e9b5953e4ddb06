// The generic base's cache of parametrised classes, as a cached
// subscription reads it: the generic base itself, and the containers whose
// own subscriptions test their argument first and then look here without
// a second call.
#pragma once

#include "common.h"

namespace vantry {

/// A class attribute found along the method resolution order, as class
/// attribute access finds it; null when absent. Borrowed from the type.
inline PyObject *class_attr(nb::handle cls, nb::handle name) {
    return _PyType_Lookup((PyTypeObject *) cls.ptr(), name.ptr());
}

/// The unparametrized class of `cls`: its `__origin__`, or `cls` itself.
inline nb::object subscription_origin(nb::handle cls, nb::handle origin_name) {
    if (PyType_Check(cls.ptr())) {
        PyObject *origin = class_attr(cls, origin_name);
        if (origin && origin != Py_None)
            return nb::borrow(origin);
        if (origin)
            return nb::borrow(cls);
    }
    nb::object origin = attr_or_none(cls, origin_name);
    return origin.is_none() ? nb::borrow(cls) : origin;
}

/// The argument tuple of a subscription: `item` itself when it is a tuple,
/// else the one-element tuple holding it.
inline nb::object subscription_args(nb::handle item) {
    return PyTuple_Check(item.ptr()) ? nb::borrow(item) : checked(PyTuple_Pack(1, item.ptr()));
}

/// The cache key of a subscription: (origin, argument tuple).
inline nb::object subscription_key(nb::handle origin, nb::handle args) {
    return checked(PyTuple_Pack(2, origin.ptr(), args.ptr()));
}

/// The object that a weak-value map's dictionary of weak references `refs`
/// holds under `key`, or a null object; a dead reference counts as absent.
/// An unhashable key raises the host's TypeError here.
inline nb::object weak_value_get(nb::handle refs, nb::handle key) {
    PyObject *ref = host_api(PyDict_GetItemWithError, refs.ptr(), key.ptr());
    if (!ref) {
        if (PyErr_Occurred())
            throw_pending();
        return nb::object();
    }
    if (!PyWeakref_Check(ref)) {
        // Not put there by the map itself: called, as the map's own lookup
        // calls what it finds.
        nb::object held = nb::borrow(ref);
        nb::object target = checked(host_api(PyObject_CallNoArgs, ref));
        return target.is_none() ? nb::object() : target;
    }
    PyObject *target = PyWeakref_GetObject(ref);  // borrowed
    if (!target)
        throw_pending();
    if (target == Py_None)
        return nb::object();
    return nb::borrow(target);
}

}  // namespace vantry
