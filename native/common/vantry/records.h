// Record classes and abstract operations for classes built in C++.
//
//   - abstract_function / abstract_classmethod: an operation that the
//     abstract-base metaclass counts as abstract. A nanobind function takes
//     no attributes and `classmethod.__isabstractmethod__` only reads the
//     wrapped function's flag, so the flag lives on a small callable that
//     forwards to the bound function and carries a `__dict__`.
//   - record_field: a record field declared with `dataclasses.field(...)`
//     options, for class_builder namespaces that build_record turns into the
//     host's own dataclass.
//   - assign_record: a record built without running its constructor. The
//     host's record generator writes a constructor that only assigns the
//     fields, and for a frozen record it assigns them through
//     `object.__setattr__`, a detour that costs more than the rest of the
//     work on a hot path; for a record class whose constructor is known to
//     do nothing else, this gives the same object by allocating the
//     instance and assigning each field directly.
//   - record_support: what the host's record machinery answers, done in C++
//     with the same results (`fields`, `is_dataclass`, the field descriptors'
//     attributes), for hot paths that read them on every call.
//
// Header only, like common.h.
#pragma once

#include "common.h"
#include "pyops.h"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace vantry {

// ---------------------------------------------------------------------------
// Abstract operations

namespace detail {

/// A callable that forwards every call to `func` and keeps attributes in
/// its own dictionary; it binds to instances as a function does.
struct forwarding_function {
    PyObject_HEAD
    PyObject *func;
    PyObject *dict;
    vectorcallfunc vectorcall;
};

inline PyObject *forwarding_call(PyObject *self, PyObject *const *args, size_t nargsf,
                                 PyObject *kwnames) {
    auto *f = (forwarding_function *) self;
    return host_api(PyObject_Vectorcall, f->func, args, nargsf, kwnames);
}

inline PyObject *forwarding_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline int forwarding_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (forwarding_function *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->func);
    Py_VISIT(f->dict);
    return 0;
}

inline int forwarding_clear(PyObject *self) {
    auto *f = (forwarding_function *) self;
    Py_CLEAR(f->func);
    Py_CLEAR(f->dict);
    return 0;
}

inline void forwarding_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    forwarding_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject *forwarding_repr(PyObject *self) {
    auto *f = (forwarding_function *) self;
    PyObject *name = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
    if (name)
        return host_api(PyUnicode_FromFormat, "<function %U>", name);
    return host_api(PyUnicode_FromFormat, "<function at %p>", self);
}

/// The type, made once per extension module and kept for the process.
inline PyTypeObject *forwarding_type() {
    static PyTypeObject *type = nullptr;
    if (type)
        return type;
    static PyMemberDef members[] = {
        {"__dictoffset__", Py_T_PYSSIZET, offsetof(forwarding_function, dict), Py_READONLY,
         nullptr},
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(forwarding_function, vectorcall),
         Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_call, (void *) PyVectorcall_Call},
        {Py_tp_descr_get, (void *) forwarding_get},
        {Py_tp_traverse, (void *) forwarding_traverse},
        {Py_tp_clear, (void *) forwarding_clear},
        {Py_tp_dealloc, (void *) forwarding_dealloc},
        {Py_tp_repr, (void *) forwarding_repr},
        {Py_tp_members, members},
        {0, nullptr}};
    static PyType_Spec spec = {"halvorn.vantry.forwarding_function",
                               (int) sizeof(forwarding_function), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                               slots};
    type = (PyTypeObject *) checked(PyType_FromSpec(&spec)).release().ptr();
    return type;
}

}  // namespace detail

/// `func` behind a callable whose attributes can be set; the name, the
/// qualified name and the text of `func` are copied onto it, and
/// `__wrapped__` names `func`, so introspection sees through it.
inline nb::object forwarding_function(nb::handle func, nb::handle qualname) {
    PyTypeObject *type = detail::forwarding_type();
    auto *f = PyObject_GC_New(detail::forwarding_function, type);
    if (!f)
        throw_pending();
    f->func = Py_NewRef(func.ptr());
    f->dict = nullptr;
    f->vectorcall = detail::forwarding_call;
    nb::object result = nb::steal((PyObject *) f);
    f->dict = PyDict_New();
    if (!f->dict)
        throw_pending();
    PyObject_GC_Track((PyObject *) f);
    nb::dict d = nb::borrow<nb::dict>(f->dict);
    d["__name__"] = get_attr(func, intern("__name__"));
    d["__qualname__"] = qualname;
    d["__doc__"] = attr_or_none(func, intern("__doc__"));
    d["__wrapped__"] = func;
    return result;
}

/// An abstract class operation in a class_builder namespace: its body runs
/// when called (through super(), say), but the abstract-base metaclass
/// counts it among `__abstractmethods__`.
template <typename Func, typename... Extra>
inline void abstract_classmethod(class_builder &b, const char *class_name, const char *name,
                                 Func &&f, const Extra &...extra) {
    nb::object qualname = format("%s.%s", class_name, name);
    nb::object fn = documented_function(true, qualname, b.ns()["__module__"],
                                        std::forward<Func>(f), nb::name(name), extra...);
    nb::object wrapper = forwarding_function(fn, qualname);
    if (PyObject_SetAttrString(wrapper.ptr(), "__isabstractmethod__", Py_True))
        throw_pending();
    b.ns()[name] = checked(PyClassMethod_New(wrapper.ptr()));
}

/// An abstract operation of values, as abstract_classmethod.
template <typename Func, typename... Extra>
inline void abstract_method(class_builder &b, const char *class_name, const char *name, Func &&f,
                            const Extra &...extra) {
    nb::object qualname = format("%s.%s", class_name, name);
    nb::object fn = documented_function(false, qualname, b.ns()["__module__"],
                                        std::forward<Func>(f), nb::name(name),
                                        nb::is_method(), extra...);
    nb::object wrapper = forwarding_function(fn, qualname);
    if (PyObject_SetAttrString(wrapper.ptr(), "__isabstractmethod__", Py_True))
        throw_pending();
    b.ns()[name] = wrapper;
}

// ---------------------------------------------------------------------------
// Record declarations

/// Declares a record field with `dataclasses.field(**options)`:
/// `record_field(b, "items", list_type, nb::arg("default_factory") = list)`.
template <typename... Options>
inline void record_field(class_builder &b, const char *name, nb::handle annotation,
                         Options &&...options) {
    nb::object field = import_from("dataclasses", "field");
    b.annotate(name, annotation);
    b.ns()[name] = field(std::forward<Options>(options)...);
}

// ---------------------------------------------------------------------------
// Building records

/// `cls(**fields)` for a plain record class `cls` (see above); `fields`
/// pairs each field's interned name with its value.
inline nb::object assign_record(
    nb::handle cls, std::initializer_list<std::pair<nb::handle, nb::handle>> fields) {
    static PyObject *no_args = PyTuple_New(0);  // immortal for the process
    if (!no_args)
        throw_pending();
    nb::object record = checked(PyBaseObject_Type.tp_new((PyTypeObject *) cls.ptr(), no_args, nullptr));
    for (const auto &[name, value] : fields)
        if (host_api(PyObject_GenericSetAttr, record.ptr(), name.ptr(), value.ptr()))
            throw_pending();
    return record;
}

// ---------------------------------------------------------------------------
// Reading records

/// `getattr(obj, name)`, or a null object when it is missing; unlike
/// optional_attr no AttributeError is made and dropped on the way, which
/// matters where absence is the common case.
inline nb::object find_attr(nb::handle obj, nb::handle name) {
    PyObject *value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &value) < 0)
        throw_pending();
    return nb::steal(value);
}

/// The host's record machinery as C++ reads it. Construct it once, in a
/// module's state; every function gives what the host's helper of the same
/// name gives.
struct record_support {
    nb::object missing = import_from("dataclasses", "MISSING");
    nb::object field_marker = import_from("dataclasses", "_FIELD");

    nb::str fields_attr = intern("__dataclass_fields__");
    nb::str field_type = intern("_field_type");
    nb::str name = intern("name");
    nb::str type = intern("type");
    nb::str default_ = intern("default");
    nb::str default_factory = intern("default_factory");
    nb::str init = intern("init");
    nb::str metadata = intern("metadata");
    nb::str values_name = intern("values");

    /// `dataclasses.is_dataclass(cls)` for a class.
    bool is_dataclass(nb::handle cls) const {
        return optional_attr(cls, fields_attr).is_valid();
    }

    /// `dataclasses.fields(cls)`: the record fields, ClassVar and InitVar
    /// pseudo-fields left out, in declaration order (bases first).
    nb::object fields(nb::handle cls) const {
        nb::object table = optional_attr(cls, fields_attr);
        if (!table.is_valid())
            raise_builtin(PyExc_TypeError, "must be called with a dataclass type or instance");
        return fields_of_table(table);
    }

    /// The record fields listed in a class's `__dataclass_fields__`.
    nb::object fields_of_table(nb::handle table) const {
        nb::object result = checked(PyList_New(0));
        auto keep = [&](PyObject *f) {
            nb::object kind = get_attr(f, field_type);
            if (kind.is(field_marker) && PyList_Append(result.ptr(), f))
                throw_pending();
        };
        if (PyDict_CheckExact(table.ptr())) {
            Py_ssize_t pos = 0;
            PyObject *key, *f;
            while (PyDict_Next(table.ptr(), &pos, &key, &f)) {
                nb::object held = nb::borrow(f);  // a getter may change the table
                keep(f);
            }
        } else {
            nb::object values = checked(host_api(PyObject_CallMethodNoArgs, table.ptr(), values_name.ptr()));
            for (nb::handle f : values)
                keep(f.ptr());
        }
        return checked(PyList_AsTuple(result.ptr()));
    }

    /// A descriptor's `init` flag as the host tests it.
    bool takes_init(nb::handle f) const {
        return truthy(get_attr(f, init));
    }
};

}  // namespace vantry

namespace vantry {

/// Calls `visit` with the `__annotations__` dictionary of each class along
/// `type`'s resolution order that declares one, bases first, as the host's
/// `get_type_hints` walks them. False when a class declares something other
/// than a plain dictionary, or when `visit` answers false.
template <typename Visit>
inline bool annotations_along_mro(PyTypeObject *type, Visit &&visit) {
    static PyObject *name = intern("__annotations__").release().ptr();
    // Held: a visit may run code that gives the class new bases, which
    // replaces (and would free) the resolution order being walked.
    nb::object held_mro = nb::borrow(type->tp_mro);
    PyObject *mro = held_mro.ptr();
    if (!mro || !PyTuple_Check(mro))
        return false;
    for (Py_ssize_t i = PyTuple_GET_SIZE(mro); i-- > 0;) {
        // Static types keep their namespace outside tp_dict since 3.12.
        nb::object ns = checked(PyType_GetDict((PyTypeObject *) PyTuple_GET_ITEM(mro, i)));
        PyObject *ann = host_api(PyDict_GetItemWithError, ns.ptr(), name);
        if (!ann) {
            if (PyErr_Occurred())
                throw_pending();
            continue;
        }
        nb::object held_ann = nb::borrow(ann);  // the visit may drop it from the class
        if (!PyDict_CheckExact(ann) || !visit(ann))
            return false;
    }
    return true;
}

/// `typing.get_type_hints(cls, include_extras=False)` for a class, in C++
/// when every annotation along the class's resolution order is a class or
/// none (then the host's helper would give exactly those classes, none as
/// its type); any other annotation (text, generic aliases, Annotated, ...)
/// goes to the host's helper itself, so the result is always the host's.
class class_hints {
public:
    /// The hints, or a null object when the host's helper must answer.
    nb::object fast(nb::handle cls) const {
        if (!PyType_Check(cls.ptr()))
            return nb::object();
        auto *type = (PyTypeObject *) cls.ptr();
        if (_PyType_Lookup(type, no_type_check_.ptr()) ||
            _PyType_Lookup(Py_TYPE(cls.ptr()), no_type_check_.ptr()))
            return nb::object();
        nb::object hints = checked(PyDict_New());
        bool plain = annotations_along_mro(type, [&](PyObject *ann) {
            Py_ssize_t pos = 0;
            PyObject *name, *value;
            while (PyDict_Next(ann, &pos, &name, &value)) {
                if (value == Py_None)
                    value = (PyObject *) Py_TYPE(Py_None);
                else if (!PyType_Check(value))
                    return false;
                if (host_api(PyDict_SetItem, hints.ptr(), name, value))
                    throw_pending();
            }
            return true;
        });
        if (!plain)
            return nb::object();
        return hints;
    }

    /// The hints; an empty dictionary when the annotations cannot be
    /// resolved (NameError, TypeError, AttributeError or ImportError).
    nb::object resolve(nb::handle cls) const {
        if (nb::object hints = fast(cls); hints.is_valid())
            return hints;
        if (nb::object hints = host(cls); hints.is_valid())
            return hints;
        return checked(PyDict_New());
    }

    /// The host's own answer, or a null object when it fails with one of
    /// the four errors that mean "cannot be resolved"; others propagate.
    nb::object host(nb::handle cls) const {
        try {
            return call_host(cls);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_NameError) || e.matches(PyExc_TypeError) ||
                e.matches(PyExc_AttributeError) || e.matches(PyExc_ImportError))
                return nb::object();
            throw;
        }
    }

private:
    /// The host's helper; where it fails, the record's own reading of the
    /// annotations, which reads a generic configurable's standard alias as
    /// the container class (the host's helper subscribes the container with
    /// the alias's argument tuple, which the container refuses). When that
    /// reading fails too, the host's error stands.
    nb::object call_host(nb::handle cls) const {
        try {
            return invoke(get_type_hints_, {cls, Py_False}, extras_kw_);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception) || e.matches(PyExc_NameError) ||
                e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError) ||
                e.matches(PyExc_ImportError))
                throw;
            if (nb::object hints = record_hints(cls); hints.is_valid())
                return hints;
            throw;
        }
    }

    /// The record's own reading, or a null object when it fails. Looked up
    /// on first use: the module that holds it loads after the data core.
    nb::object record_hints(nb::handle cls) const {
        try {
            if (!record_type_hints_.is_valid())
                record_type_hints_ = import_from("halvorn.vantry.data.parse", "record_type_hints");
            return invoke(record_type_hints_, {cls});
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            return nb::object();
        }
    }

    nb::object get_type_hints_ = import_from("typing", "get_type_hints");
    nb::object extras_kw_ = keyword_names({"include_extras"});
    nb::str no_type_check_ = intern("__no_type_check__");
    mutable nb::object record_type_hints_;
};

}  // namespace vantry
