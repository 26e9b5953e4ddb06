// What every configurable module of the data package shares: the names of
// the data core it binds when it loads, and the first steps that each
// `build_field_for_type` takes (argument kinds, the working copy of the
// caller's metadata, the refused "default", the field's name).
//
// A module embeds `configurable_api` in its own state, so the names are
// resolved once, when that module loads.
#pragma once

#include "common.h"
#include "pyops.h"
#include "records.h"

namespace vantry {

constexpr const char *ostrel_module = "halvorn.vantry.data.ostrel";
constexpr const char *serialize_module = "halvorn.vantry.data.serialize";
constexpr const char *lorvane_module = "halvorn.vantry.typing.lorvane";
constexpr const char *exceptions_module = "halvorn.vantry.core.exceptions";
constexpr const char *naming_module = "halvorn.vantry.core.naming";
constexpr const char *utils_module = "halvorn.vantry.utils.utils";
constexpr const char *gastrel_module = "halvorn.vantry.fields.gastrel";

struct configurable_api {
    nb::object ostrel_data = import_from(ostrel_module, "OstrelData");
    nb::object wrapper_alias = import_from(ostrel_module, "WrapperAlias");
    nb::object build_defaults = import_from(ostrel_module, "build_defaults");
    nb::object serialize_to_disk =
        import_from(ostrel_module, "serialize_to_disk_representation");
    nb::object instantiate_field = import_from(serialize_module, "instantiate_field");
    nb::object type_key_class = import_from(lorvane_module, "type_key_class");
    nb::object vantry_error = import_from(exceptions_module, "VantryError");
    nb::object metadata_error = import_from(exceptions_module, "VantryMetadataError");
    nb::object display_class_name = import_from(naming_module, "display_class_name");
    nb::object is_instance_of = import_from(utils_module, "is_instance_of");
    nb::object base_field = import_from(gastrel_module, "BaseField");

    nb::str default_ = intern("default");
    nb::str default_factory = intern("default_factory");
    nb::str content = intern("content");
    nb::str display_name = intern("display_name");
    nb::str fields = intern("fields");
    nb::str empty = intern("");
};

/// Offers the names a configurable module binds as the module's own, as its
/// source imports them.
inline void offer_configurable_names(nb::module_ &m, const configurable_api &api) {
    m.attr("OstrelData") = api.ostrel_data;
    m.attr("WrapperAlias") = api.wrapper_alias;
    m.attr("build_defaults") = api.build_defaults;
    m.attr("instantiate_field") = api.instantiate_field;
    m.attr("type_key_class") = api.type_key_class;
    m.attr("VantryError") = api.vantry_error;
    m.attr("VantryMetadataError") = api.metadata_error;
    m.attr("display_class_name") = api.display_class_name;
    m.attr("is_instance_of") = api.is_instance_of;
    m.attr("BaseField") = api.base_field;
}

// ---------------------------------------------------------------------------
// Small C API helpers

/// `repr(type(obj))`, as messages show the kind of an offending object.
inline nb::object type_repr(nb::handle obj) {
    return checked(host_api(PyObject_Repr, (PyObject *) Py_TYPE(obj.ptr())));
}

/// The text of a caught error, `str(e)`.
inline nb::object error_text(const nb::python_error &e) {
    return checked(host_api(PyObject_Str, e.value().ptr()));
}

// ---------------------------------------------------------------------------
// The first steps of a field builder

/// `display_class_name(cls)` as text.
inline nb::object display(const configurable_api &api, nb::handle cls) {
    return checked(host_api(PyObject_Str, invoke(api.display_class_name, {cls}).ptr()));
}

/// The working copy of the caller's metadata, which is never changed. A
/// default reaches a configurable's builder only as its value, so a
/// "default" entry is refused.
inline nb::dict working_metadata(const configurable_api &api, nb::handle name,
                                 nb::handle metadata) {
    require_text_or_none(name, "name");
    require_dict_or_none(metadata, "metadata");
    nb::dict md;
    if (!metadata.is_none() && host_api(PyDict_Update, md.ptr(), metadata.ptr()))
        throw_pending();
    if (dict_has(md, api.default_))
        raise_error(api.metadata_error, nb::str("Ambiguous default value."));
    return md;
}

/// The field's name: `name` when it is non-empty text, else the class's
/// type key.
inline nb::object field_name(const configurable_api &api, nb::handle cls, nb::handle name) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0)
        return nb::borrow(name);
    return invoke(api.type_key_class, {cls});
}

// ---------------------------------------------------------------------------
// The contract's operations, as every configurable class declares them

/// `build_field_for_type(cls, value=None, type_specification=None,
/// name=None, metadata=None)`, a class operation; `extra` holds its doc.
template <typename Func, typename... Extra>
void def_build_field_for_type(class_builder &b, Func &&f, const Extra &...extra) {
    b.classmethod("build_field_for_type", std::forward<Func>(f), nb::arg("cls"),
                  nb::arg("value").none() = nb::none(),
                  nb::arg("type_specification").none() = nb::none(),
                  nb::arg("name").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
                  extra...);
}

/// `from_defaults(cls, data, alias=None)`, a class operation; `extra` holds
/// its doc.
template <typename Func, typename... Extra>
void def_from_defaults(class_builder &b, Func &&f, const Extra &...extra) {
    b.classmethod("from_defaults", std::forward<Func>(f), nb::arg("cls"), nb::arg("data").none(),
                  nb::arg("alias").none() = nb::none(), extra...);
}

/// The two value operations that give a value's payloads, with their docs.
template <typename Defaults, typename Disk>
void def_payloads(class_builder &b, Defaults &&defaults, Disk &&disk, const char *defaults_doc,
                  const char *disk_doc) {
    b.method("build_defaults", std::forward<Defaults>(defaults), defaults_doc);
    b.method("serialize_to_disk_representation", std::forward<Disk>(disk), disk_doc);
}

/// The two value operations of a container, from one writer
/// `Payload(self, write)` that applies `write` to each content it holds: the
/// module's defaults writer gives the defaults payload, its disk writer the
/// disk representation of the same shape.
/// A value that holds itself ends in RecursionError, not in an exhausted
/// C stack.
template <typename State, nb::object (*Payload)(nb::handle, nb::handle)>
void def_payloads_from(class_builder &b, const char *defaults_doc, const char *disk_doc) {
    def_payloads(
        b,
        [](nb::handle self) {
            recursion_guard depth(" while building a container's payload");
            return Payload(self, module_state<State>::get().build_defaults);
        },
        [](nb::handle self) {
            recursion_guard depth(" while building a container's disk representation");
            return Payload(self, module_state<State>::get().serialize_to_disk);
        },
        defaults_doc, disk_doc);
}

/// What a refusal of a stored form carries about the checked classes that
/// were handed that form as stored: the classes whose own `from_defaults`
/// was given its part of the form as stored and refused it too. The record
/// travels on the refusal itself, in its instance dictionary (so no code of
/// the host runs to read or write it), and every level adds to what it
/// found, so the nearest marked error along the causes holds the whole
/// story. Only causes are followed, which the readers set when they wrap a
/// sub-field's refusal: an error's context is whatever the host happened
/// to be handling when it was raised, and says nothing about this read.
/// A record names the read that made it (see `read`): a host may raise one
/// error object again in a later read, and what an earlier read recorded
/// on it says nothing about this one.
class stored_form_refusal {
public:
    /// The checked disk read in progress in the context of the call: the
    /// outermost one names itself by a fresh token for as long as it runs,
    /// and the reads nested in it find that token. The context goes with the
    /// call (into a greenlet's own context, into a copied one), where a
    /// record kept per thread would be shared by whatever runs on it. The
    /// token is an empty list while its read runs; the read that made it
    /// marks it ended, so a context copied in the meantime (a task created
    /// during the read) never takes a finished read for its own.
    class read {
    public:
        read() {
            PyObject *var = read_var();
            if (!var || PyContextVar_Get(var, Py_None, &token_))
                throw_pending();
            if (PyList_CheckExact(token_) && PyList_GET_SIZE(token_) == 0)
                return;
            Py_CLEAR(token_);
            token_ = PyList_New(0);
            if (!token_ || !(reset_ = PyContextVar_Set(var, token_))) {
                Py_CLEAR(token_);
                throw_pending();
            }
        }
        ~read() {
            if (reset_) {
                // Runs while an error may be travelling out: it is kept.
                PyObject *travelling = PyErr_GetRaisedException();
                if (PyList_Append(token_, Py_None))
                    PyErr_Clear();
                if (PyContextVar_Reset(read_var(), reset_))
                    PyErr_Clear();
                PyErr_SetRaisedException(travelling);
                Py_DECREF(reset_);
            }
            Py_XDECREF(token_);
        }
        read(const read &) = delete;
        read &operator=(const read &) = delete;

        PyObject *token() const { return token_; }

    private:
        PyObject *token_ = nullptr;
        PyObject *reset_ = nullptr;
    };

    /// The record of this read on `error` or on the nearest error along its
    /// causes that holds one: the read's token, then the classes; a null
    /// object when none does.
    static nb::object judged_by(nb::handle error, const read &now) {
        PyObject *e = error.ptr();
        // A chain is as long as the levels that wrapped the error; the
        // bound only stops a chain that a host made circular.
        for (int steps = 0; e && steps < 1 << 20; ++steps) {
            nb::object found = record_of(e);
            if (found.is_valid() && PyTuple_GET_SIZE(found.ptr()) > 0 &&
                PyTuple_GET_ITEM(found.ptr(), 0) == now.token())
                return found;
            PyObject *next = PyException_GetCause(e);
            Py_XDECREF(next);  // the error before it in the chain holds it
            e = next;
        }
        return nb::object();
    }

    /// Records on `error`, for the read `now`, the classes of the record
    /// `judged`, and `cls` when it is given. An error that cannot hold the
    /// record goes on without it: an outer class then judges its own form as
    /// stored again, which costs time and changes no answer.
    static void record(nb::handle error, nb::handle judged, const read &now,
                       nb::handle cls = nb::handle()) {
        Py_ssize_t held = judged.is_valid() ? PyTuple_GET_SIZE(judged.ptr()) : 1;
        nb::object classes = nb::steal(PyTuple_New(held + (cls.is_valid() ? 1 : 0)));
        PyObject **slot = classes.is_valid() ? _PyObject_GetDictPtr(error.ptr()) : nullptr;
        if (slot && !*slot)
            *slot = PyDict_New();
        if (!slot || !*slot) {
            PyErr_Clear();
            return;
        }
        PyTuple_SET_ITEM(classes.ptr(), 0, Py_NewRef(now.token()));
        for (Py_ssize_t i = 1; i < held; ++i)
            PyTuple_SET_ITEM(classes.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(judged.ptr(), i)));
        if (cls.is_valid())
            PyTuple_SET_ITEM(classes.ptr(), held, Py_NewRef(cls.ptr()));
        PyObject *type = record_type();
        PyObject *kept = type ? PyObject_CallOneArg(type, classes.ptr()) : nullptr;
        if (!kept || PyDict_SetItem(*slot, key(), kept))
            PyErr_Clear();
        Py_XDECREF(kept);
    }

    /// True when `cls` is among the classes of the record `judged`.
    static bool among(nb::handle judged, nb::handle cls) {
        if (!judged.is_valid())
            return false;
        for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(judged.ptr()); ++i)
            if (PyTuple_GET_ITEM(judged.ptr(), i) == cls.ptr())
                return true;
        return false;
    }

private:
    static PyObject *key() {
        static PyObject *name = intern("_vantry_stored_form_refused_by").release().ptr();
        return name;
    }

    // `name` of the parsing module, imported once into `slot`; null, with
    // the error set, when it cannot be had (tried again next time).
    static PyObject *from_parse(PyObject *&slot, const char *name) {
        if (!slot) {
            try {
                slot = import_from("halvorn.vantry.data.parse", name).release().ptr();
            } catch (nb::python_error &e) {
                e.restore();
                return nullptr;
            }
        }
        return slot;
    }

    // A tuple that a pickle or a deep copy of the error turns into an
    // empty one: the classes mean something only to this read, and a
    // class that cannot be pickled must not stop the error from being.
    static PyObject *record_type() {
        static PyObject *type = nullptr;
        return from_parse(type, "_JudgedAsStored");
    }

    // The context variable that `read` sets.
    static PyObject *read_var() {
        static PyObject *var = nullptr;
        return from_parse(var, "_stored_form_read");
    }

    // Read from the instance dictionary itself: a host's exception class
    // with a `__getattr__` of its own is not asked.
    static nb::object record_of(PyObject *e) {
        PyObject **slot = _PyObject_GetDictPtr(e);
        if (!slot || !*slot)
            return nb::object();
        PyObject *found = PyDict_GetItemWithError(*slot, key());
        if (!found || !PyTuple_Check(found)) {
            PyErr_Clear();
            return nb::object();
        }
        return nb::borrow(found);
    }
};

/// The disk reader of a configurable whose own defaults reader is the entry
/// `own_from_defaults` of its class's namespace: `read()` reads the disk
/// form with each content's own disk reader. A class that answers
/// `from_defaults` with another entry (a host's subclass that checks what
/// it reads) is read through that entry, as the base disk reader reads
/// every class, so its checks see the stored form too. That entry takes a
/// defaults payload, so it is handed what `to_payload()` makes of the disk
/// form: each content read by its own disk reader and given as its
/// defaults payload. Read as a payload, a content whose disk form is not
/// its payload (images kept in a directory, a text of its own) would come
/// back wrong or be refused.
/// A stored form that the contents' readers refuse may still be one that
/// the entry reads (a form an older version stored, which the class
/// upgrades, whatever a checked content made of its old part): the entry
/// is handed it as stored, as it always was, and judges it. Not when the
/// refusal says that this very class was handed its own part of the form
/// as stored already, deeper in, and refused it: handing the whole form
/// again would judge that part once more at every level that nests it, the
/// square of its depth. A refusal of the form as stored says so, for the
/// classes further out (see stored_form_refusal).
template <typename Read, typename ToPayload>
nb::object read_disk_form(nb::handle cls, nb::handle value, nb::handle own_from_defaults,
                          Read &&read, ToPayload &&to_payload) {
    static PyObject *name = intern("from_defaults").release().ptr();
    if (PyType_Check(cls.ptr()) &&
        _PyType_Lookup((PyTypeObject *) cls.ptr(), name) == own_from_defaults.ptr())
        return read();
    stored_form_refusal::read now;
    nb::object payload, judged;
    bool as_stored = false;
    try {
        payload = to_payload();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        judged = stored_form_refusal::judged_by(e.value(), now);
        if (stored_form_refusal::among(judged, cls)) {
            // Said at the top too, so the next level out finds it at once.
            stored_form_refusal::record(e.value(), judged, now);
            throw;
        }
        payload = nb::borrow(value);
        as_stored = true;
    }
    try {
        // The interpreter's own method call, as the base disk reader makes it.
        return checked(host_api(PyObject_CallMethodObjArgs, cls.ptr(), name, payload.ptr(),
                                (PyObject *) nullptr));
    } catch (nb::python_error &e) {
        if (as_stored && e.matches(PyExc_Exception))
            stored_form_refusal::record(e.value(), judged, now, cls);
        throw;
    }
}

/// `instantiate_field(field_class, name, metadata)`.
inline nb::object instantiate(const configurable_api &api, nb::handle field_class,
                              nb::handle name, nb::handle metadata) {
    return invoke(api.instantiate_field, {field_class, name, metadata});
}

}  // namespace vantry
