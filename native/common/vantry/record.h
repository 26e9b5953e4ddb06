// Records built without running their constructor.
//
// The host's record generator writes a constructor that only assigns the
// fields, and for a frozen record it assigns them through
// `object.__setattr__`, a detour that costs more than the rest of the work
// on a hot path. For a record class whose constructor is known to do
// nothing else, `assign_record` gives the same object: it allocates the
// instance and assigns each field directly.
#pragma once

#include "common.h"

#include <initializer_list>
#include <utility>

namespace vantry {

/// `cls(**fields)` for a plain record class `cls` (see above); `fields`
/// pairs each field's interned name with its value.
inline nb::object assign_record(
    nb::handle cls, std::initializer_list<std::pair<nb::handle, nb::handle>> fields) {
    static PyObject *no_args = PyTuple_New(0);  // immortal for the process
    if (!no_args)
        throw_pending();
    nb::object record = checked(PyBaseObject_Type.tp_new((PyTypeObject *) cls.ptr(), no_args, nullptr));
    for (const auto &[name, value] : fields)
        if (PyObject_GenericSetAttr(record.ptr(), name.ptr(), value.ptr()))
            throw_pending();
    return record;
}

}  // namespace vantry
