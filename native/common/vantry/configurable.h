// What the configurable modules share about `OstrelData` classes: reading a
// class's sub-field descriptors and telling configurable values apart,
// with the base operations' own answers computed in C++ when a class has
// not replaced them.
//
// A module that reads configurables keeps one `configurable_access` in its
// state and binds it to `OstrelData` once that class is known.
#pragma once

#include "records.h"

#include <utility>
#include <vector>

namespace vantry {

class configurable_access {
public:
    record_support rec;

    /// Binds to `OstrelData`, whose own operations the fast paths stand for.
    void bind(nb::handle ostrel) {
        ostrel_ = nb::borrow(ostrel);
        own_descriptors_ = own_entry(ostrel, descriptors_name_);
        abc_token_ = import_from("abc", "get_cache_token");
    }

    nb::handle ostrel() const { return ostrel_; }

    /// The base `get_subfield_descriptors`: the record fields of a record
    /// class, else a new empty list.
    nb::object own_descriptors(nb::handle cls) const {
        nb::object table = optional_attr(cls, rec.fields_attr);
        if (!table.is_valid())
            return checked(PyList_New(0));
        return rec.fields(cls);
    }

    /// `cls.get_subfield_descriptors()`, through whatever the class offers.
    nb::object descriptors(nb::handle cls) const {
        if (PyType_Check(cls.ptr()) &&
            _PyType_Lookup((PyTypeObject *) cls.ptr(), descriptors_name_.ptr()) ==
                own_descriptors_.ptr())
            return own_descriptors(cls);
        return checked(PyObject_CallMethodNoArgs(cls.ptr(), descriptors_name_.ptr()));
    }

    /// `isinstance(value, OstrelData)`, registration included. The host's
    /// test runs the abstract-base machinery in Python for every value that
    /// is not a real subclass instance; answers for the interpreter's own
    /// classes (which only a registration can make configurable) are kept
    /// until the next registration anywhere changes the registry token.
    bool is_configurable(nb::handle value) {
        PyTypeObject *tp = Py_TYPE(value.ptr());
        if (PyType_IsSubtype(tp, (PyTypeObject *) ostrel_.ptr()))
            return true;
        if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE)
            return instance_test(value);
        nb::object token = abc_token_();
        int same = token_.is_valid()
                       ? PyObject_RichCompareBool(token.ptr(), token_.ptr(), Py_EQ)
                       : 0;
        if (same < 0)
            throw_pending();
        if (!same) {
            static_answers_.clear();
            token_ = token;
        }
        for (auto &[known, answer] : static_answers_)
            if (known == tp)
                return answer;
        bool answer = instance_test(value);
        static_answers_.emplace_back(tp, answer);
        return answer;
    }

    /// The entry `name` of `cls`'s own namespace (borrowed by the class).
    static nb::object own_entry(nb::handle cls, nb::handle name) {
        PyObject *entry = PyDict_GetItemWithError(((PyTypeObject *) cls.ptr())->tp_dict, name.ptr());
        if (!entry) {
            if (PyErr_Occurred())
                throw_pending();
            raise_builtin(PyExc_AttributeError, "%U", name.ptr());
        }
        return nb::borrow(entry);
    }

    /// True when `cls` answers `name` with the very entry `entry`.
    static bool uses(nb::handle cls, nb::handle name, nb::handle entry) {
        return PyType_Check(cls.ptr()) &&
               _PyType_Lookup((PyTypeObject *) cls.ptr(), name.ptr()) == entry.ptr();
    }

private:
    bool instance_test(nb::handle value) const {
        int r = PyObject_IsInstance(value.ptr(), ostrel_.ptr());
        if (r < 0)
            throw_pending();
        return r;
    }

    nb::object ostrel_, own_descriptors_, abc_token_, token_;
    nb::str descriptors_name_ = intern("get_subfield_descriptors");
    // Static types never move or die, so their addresses are stable keys.
    std::vector<std::pair<PyTypeObject *, bool>> static_answers_;
};

}  // namespace vantry
