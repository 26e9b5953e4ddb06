// The generic base's cache of parametrised classes, as a cached
// subscription reads it: the generic base itself, and the containers whose
// own subscriptions test their argument first and then look here without
// a second call.
#pragma once

#include "common.h"

#include <cstdint>

namespace vantry {

namespace detail {

/// The version of a dictionary: it changes with every change of the
/// dictionary (deprecated for public use since 3.12, still maintained there).
inline uint64_t dict_version(PyObject *d) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return ((PyDictObject *) d)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

}  // namespace detail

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

namespace vantry {

/// What a cached subscription of the shared cache found, kept so that the
/// same subscription again is answered without building its key.
///
/// The key of a subscription is a pair of new tuples, and hashing and
/// comparing it is most of what a cached subscription costs. A memo slot
/// remembers, for a subscribed class and a one-object argument, the
/// version of the shared cache's dictionary of weak references when the
/// lookup was made and the weak reference found under the key. While that
/// dictionary is unchanged it still holds that reference under that key,
/// and the key keeps the origin and the argument alive, so the very same
/// pair (by identity) gives the same answer; the version tags of the
/// subscribed class and of its origin stand for their `__origin__` and
/// `_cache`, which decide which key and cache the lookup uses. Only
/// arguments and origins hashed by identity are remembered: their hash
/// cannot change while they live. Nothing here holds a reference, and a
/// lookup runs no code of the host's.
class subscription_memo {
public:
    /// The class that `cls[item]` gives, borrowed; null when the memo does
    /// not know.
    PyObject *find(PyObject *cls, PyObject *item, PyObject *refs) const {
        const slot &s = slots_[index(cls, item)];
        if (s.cls != cls || s.item != item || s.version != detail::dict_version(refs))
            return nullptr;
        // The key in the dictionary keeps the origin alive.
        if (((PyTypeObject *) cls)->tp_version_tag != s.cls_tag ||
            ((PyTypeObject *) s.origin)->tp_version_tag != s.origin_tag)
            return nullptr;
        PyObject *hit = PyWeakref_GetObject(s.ref);
        return hit && hit != Py_None ? hit : nullptr;
    }

    /// Remembers that `cls[item]` found, under `key` of the shared cache's
    /// dictionary of weak references `refs`, a live class; `origin` is the
    /// key's origin. Does nothing for subscriptions it cannot vouch for.
    void note(PyObject *cls, PyObject *origin, PyObject *item, PyObject *refs, PyObject *key) {
        if (!PyType_Check(cls) || !PyType_Check(origin) || !identity_hashed(item) ||
            !identity_hashed(origin) || PyTuple_Check(item))
            return;
        PyObject *ref = PyDict_GetItemWithError(refs, key);
        if (!ref) {
            PyErr_Clear();
            return;
        }
        if (!PyWeakref_Check(ref) || !PyUnstable_Type_AssignVersionTag((PyTypeObject *) cls) ||
            !PyUnstable_Type_AssignVersionTag((PyTypeObject *) origin))
            return;
        slot &s = slots_[index(cls, item)];
        s = {cls,
             item,
             origin,
             ref,
             detail::dict_version(refs),
             ((PyTypeObject *) cls)->tp_version_tag,
             ((PyTypeObject *) origin)->tp_version_tag};
    }

private:
    struct slot {
        PyObject *cls = nullptr, *item = nullptr, *origin = nullptr, *ref = nullptr;
        uint64_t version = 0;
        unsigned int cls_tag = 0, origin_tag = 0;
    };

    static bool identity_hashed(PyObject *obj) {
        hashfunc hash = Py_TYPE(obj)->tp_hash;
        return hash == PyBaseObject_Type.tp_hash || hash == PyType_Type.tp_hash;
    }

    static size_t index(PyObject *cls, PyObject *item) {
        auto a = (uintptr_t) cls, b = (uintptr_t) item;
        return ((a >> 4) ^ (b >> 4) ^ (b >> 12)) % size;
    }

    static constexpr size_t size = 251;
    slot slots_[size];
};

}  // namespace vantry
