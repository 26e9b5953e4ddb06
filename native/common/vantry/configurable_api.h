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
#include "part_stamp.h"
#include "records.h"

#include <unordered_map>
#include <vector>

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

/// The checked disk read in progress in the context of the call, and what
/// it has learned: each stored part that a checked class was handed in its
/// disk form and refused, named by the class and by the part itself (the
/// very object, which the record holds while the read runs), with the
/// refusal. A reader further out hands every part that its own reader
/// refused on as it was stored; where that very part reaches that class's
/// `from_defaults` unchanged, the class's refusal is raised again in place
/// of a second judgement, so each level of a stored form is judged once
/// however deep it nests (judging it again at every level that nests it
/// would cost the square of the depth). A part that an upgrading reader
/// replaced is another object, and one that it changed in place no longer
/// matches the stamp that the note took of it (part_stamp.h): either is
/// judged as what it now is. A note holds the part, its refusal and its
/// stamp, never a copy: a deep stored form refused at every level costs
/// what it holds once.
/// The record goes with the context of the call (into a greenlet's own
/// context, into a copied one), where a record kept per thread would be
/// shared by whatever runs on it; a refusal carries nothing of it, so an
/// error object that a host raises again in a later read says nothing
/// there.
class stored_form_read {
public:
    /// Joins the read in progress in the context, or begins one, named by a
    /// fresh token: a list that holds the read's record while it runs and
    /// is emptied when the read that made it ends, so a context copied in
    /// the meantime (a task created during the read) never takes a finished
    /// read for its own.
    stored_form_read() {
        PyObject *var = read_var();
        if (!var || PyContextVar_Get(var, Py_None, &token_))
            throw_pending();
        if (running(token_)) {
            // Held by this read itself: the read that began it may end
            // first (it runs on in a copied context, on another thread) and
            // empty its token.
            record_ = nb::borrow(PyList_GET_ITEM(token_, 0));
            return;
        }
        Py_CLEAR(token_);
        record_ = nb::steal(PyDict_New());
        token_ = record_.is_valid() ? PyList_New(1) : nullptr;
        if (!token_)
            throw_pending();
        PyList_SET_ITEM(token_, 0, Py_NewRef(record_.ptr()));
        if (!(reset_ = PyContextVar_Set(var, token_))) {
            Py_CLEAR(token_);
            throw_pending();
        }
    }
    ~stored_form_read() {
        if (reset_) {
            // Runs while an error may be travelling out: it is kept.
            PyObject *travelling = PyErr_GetRaisedException();
            if (PyList_SetSlice(token_, 0, PyList_GET_SIZE(token_), nullptr))
                PyErr_Clear();
            if (PyContextVar_Reset(read_var(), reset_))
                PyErr_Clear();
            PyErr_SetRaisedException(travelling);
            Py_DECREF(reset_);
        }
        Py_XDECREF(token_);
    }
    stored_form_read(const stored_form_read &) = delete;
    stored_form_read &operator=(const stored_form_read &) = delete;

    /// The record of the read in progress in the context of the call, or a
    /// null object when none runs.
    static nb::object current() {
        PyObject *var = read_var();
        PyObject *token = nullptr;
        if (!var || PyContextVar_Get(var, Py_None, &token))
            throw_pending();
        nb::object held = nb::steal(token);
        return running(token) ? nb::borrow(PyList_GET_ITEM(token, 0)) : nb::object();
    }

    /// Raises again the refusal that `cls` gave the very object `part`
    /// earlier in the read whose record is `record`; returns when it gave
    /// none.
    static void refuse_again(nb::handle record, nb::handle cls, nb::handle part) {
        nb::object key = key_of(cls, part);
        PyObject *found = PyDict_GetItemWithError(record.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred())
                throw_pending();
            return;
        }
        if (!unchanged(part, PyTuple_GET_ITEM(found, 2), stamp_memo_of(record.ptr())))
            return;
        PyErr_SetRaisedException(Py_NewRef(PyTuple_GET_ITEM(found, 1)));
        throw_pending();
    }

    /// The record of this read.
    nb::handle record() const { return record_; }

    /// `refuse_again` in this read.
    void refuse_again(nb::handle cls, nb::handle part) const {
        refuse_again(record(), cls, part);
    }

    /// Notes that `cls` refused `part` with `error`, in a read that this
    /// one joined. An error that says more about where it was raised than
    /// about the part (the recursion limit, memory) is not noted: the part
    /// is judged again where it meets the class again.
    void note(nb::handle cls, nb::handle part, const nb::python_error &error) const {
        // The read that began the record ends with this refusal, and its
        // record with it: no one is left to ask, and a stamp of the whole
        // stored form would cost what the form holds.
        if (reset_)
            return;
        if (!error.matches(PyExc_Exception) || error.matches(PyExc_RecursionError) ||
            error.matches(PyExc_MemoryError))
            return;
        // A note that cannot be made costs a second judgement, no answer.
        nb::object seen = stamp(part, stamp_memo_of(record_.ptr()));
        PyObject *id = seen.is_valid() ? PyLong_FromVoidPtr(part.ptr()) : nullptr;
        PyObject *key = id ? PyTuple_Pack(2, cls.ptr(), id) : nullptr;
        PyObject *entry = key ? PyTuple_Pack(3, part.ptr(), error.value().ptr(), seen.ptr()) : nullptr;
        if (!entry || PyDict_SetItem(record_.ptr(), key, entry))
            PyErr_Clear();
        Py_XDECREF(entry);
        Py_XDECREF(key);
        Py_XDECREF(id);
    }

private:
    PyObject *token_ = nullptr;
    PyObject *reset_ = nullptr;
    nb::object record_;

    // What a note sees of a part, so that one an upgrading reader changed
    // in place is not refused for what it held before: its stamp, as a
    // number. A null object, no error set, for a part that has none (a
    // host's object inside): such a part is not noted.
    static nb::object stamp(nb::handle part, stamp_memo *memo) {
        std::optional<uint64_t> now = part_stamp(part.ptr(), memo);
        if (!now)
            return nb::object();
        PyObject *n = PyLong_FromUnsignedLongLong(*now);
        if (!n)
            PyErr_Clear();
        return nb::steal(n);
    }

public:
    /// True when `part` still has the stamp `seen` that a note took of it.
    static bool unchanged(nb::handle part, nb::handle seen, stamp_memo *memo) {
        std::optional<uint64_t> now = part_stamp(part.ptr(), memo);
        if (!now || !PyLong_Check(seen.ptr()))
            return false;
        unsigned long long was = PyLong_AsUnsignedLongLong(seen.ptr());
        if (was == (unsigned long long) -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return was == *now;
    }

private:
    static bool running(PyObject *token) {
        return PyList_CheckExact(token) && PyList_GET_SIZE(token) == 1 &&
               PyDict_CheckExact(PyList_GET_ITEM(token, 0));
    }

    // (cls, id(part)), as the parsing module spells it too.
    static nb::object key_of(nb::handle cls, nb::handle part) {
        nb::object id = checked(PyLong_FromVoidPtr(part.ptr()));
        return checked(PyTuple_Pack(2, cls.ptr(), id.ptr()));
    }

    // The context variable of the parsing module, imported once; null,
    // with the error set, when it cannot be had (tried again next time).
    static PyObject *read_var() {
        static PyObject *var = nullptr;
        if (!var) {
            try {
                var = import_from("halvorn.vantry.data.parse", "_stored_form_read").release().ptr();
            } catch (nb::python_error &e) {
                e.restore();
                return nullptr;
            }
        }
        return var;
    }
};

/// True when the payload `payload` made of the stored form `value` hands
/// on a part of it as stored: the form itself, or an entry or row of it,
/// the very object, that is a dictionary or a list (a part that may hold an
/// image collection, named by its files but not holding them).
inline bool hands_on_stored_part(nb::handle value, nb::handle payload) {
    auto container = [](PyObject *x) { return PyDict_Check(x) || PyList_Check(x); };
    if (payload.is(value))
        return container(value.ptr());
    if (PyDict_Check(value.ptr()) && PyDict_Check(payload.ptr())) {
        PyObject *key, *part;
        for (Py_ssize_t pos = 0; PyDict_Next(value.ptr(), &pos, &key, &part);) {
            PyObject *given = PyDict_GetItemWithError(payload.ptr(), key);
            if (!given && PyErr_Occurred())
                throw_pending();
            if (given == part && container(part))
                return true;
        }
        return false;
    }
    if (PyList_Check(value.ptr()) && PyList_Check(payload.ptr())) {
        Py_ssize_t n = std::min(PyList_GET_SIZE(value.ptr()), PyList_GET_SIZE(payload.ptr()));
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_GET_ITEM(payload.ptr(), i) == PyList_GET_ITEM(value.ptr(), i) &&
                container(PyList_GET_ITEM(value.ptr(), i)))
                return true;
    }
    return false;
}

/// Loads, from their directories, the image collections in `read_back`
/// that a part handed on as stored left holding none of their images (see
/// `load_unloaded_images` of the parsing module). Records (their instance
/// fields alone: what a class holds for all its values is no part of this
/// value), dictionaries, lists and tuples are looked into; each object once
/// in the read whose record is `record` (a null handle for none), however
/// many of its levels hand it on, so a deep read looks at what it read
/// once.
inline void load_stored_images(nb::handle read_back, nb::handle record) {
    static PyObject *classes_of = nullptr, *load = nullptr, *fields = nullptr;
    if (!load) {
        classes_of = import_from("halvorn.vantry.data.parse", "image_collection_classes").release().ptr();
        fields = import_from("dataclasses", "fields").release().ptr();
        load = import_from("halvorn.vantry.data.parse", "load_unloaded_images").release().ptr();
    }
    static PyObject *table = intern("__dataclass_fields__").release().ptr();
    static PyObject *looked = intern("looked into").release().ptr();
    static PyObject *name = intern("name").release().ptr();
    nb::object classes = invoke(classes_of, {});
    nb::object seen;
    if (record.is_valid() && PyDict_Check(record.ptr())) {
        PyObject *held = host_api(PyDict_SetDefault, record.ptr(), looked, nb::dict().ptr());
        if (!held)
            throw_pending();
        seen = nb::borrow(held);  // a borrowed reference
    } else {
        seen = nb::dict();
    }
    // What is done with a value of each class: nothing (none), load it
    // (true), or look into the instance fields that a tuple names.
    std::unordered_map<PyTypeObject *, nb::object> kinds;
    auto kind_of = [&](PyObject *x) -> nb::handle {
        PyTypeObject *tp = Py_TYPE(x);
        auto known = kinds.find(tp);
        if (known != kinds.end())
            return known->second;
        nb::object kind = nb::none();
        int images = host_api(PyObject_IsSubclass, (PyObject *) tp, classes.ptr());
        if (images < 0)
            throw_pending();
        if (images) {
            kind = nb::borrow(Py_True);
        } else if (!PyDict_Check(x) && !PyList_Check(x) && !PyTuple_Check(x) && !PyType_Check(x) &&
                   _PyType_Lookup(tp, table)) {
            nb::object names = checked(PyList_New(0));
            for (nb::handle f : invoke(fields, {(PyObject *) tp}))
                if (PyList_Append(names.ptr(), get_attr(f, name).ptr()))
                    throw_pending();
            kind = checked(PyList_AsTuple(names.ptr()));
        }
        return kinds.emplace(tp, std::move(kind)).first->second;
    };
    nb::object found = checked(PyList_New(0));
    std::vector<nb::object> todo{nb::borrow(read_back)};
    while (!todo.empty()) {
        nb::object item = std::move(todo.back());
        todo.pop_back();
        PyObject *x = item.ptr();
        if (detail::unchanging_leaf(x))
            continue;
        nb::handle kind = kind_of(x);
        bool container = PyDict_Check(x) || PyList_Check(x) || PyTuple_Check(x);
        if (kind.is_none() && !container)
            continue;
        nb::object id = checked(PyLong_FromVoidPtr(x));
        int known = PyDict_Contains(seen.ptr(), id.ptr());
        if (known < 0)
            throw_pending();
        if (known)
            continue;
        // Held, so that no other object takes its id.
        if (PyDict_SetItem(seen.ptr(), id.ptr(), x))
            throw_pending();
        if (kind.ptr() == Py_True) {
            if (PyList_Append(found.ptr(), x))
                throw_pending();
        } else if (PyDict_Check(x)) {
            PyObject *key, *value;
            for (Py_ssize_t pos = 0; PyDict_Next(x, &pos, &key, &value);)
                todo.push_back(nb::borrow(value));
        } else if (PyList_Check(x)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i)
                todo.push_back(nb::borrow(PyList_GET_ITEM(x, i)));
        } else if (PyTuple_Check(x)) {
            for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(x); i < n; ++i)
                todo.push_back(nb::borrow(PyTuple_GET_ITEM(x, i)));
        } else {
            for (nb::handle field : kind)
                if (nb::object value = optional_attr(item, field); value.is_valid())
                    todo.push_back(std::move(value));
        }
    }
    if (PyList_GET_SIZE(found.ptr()))
        invoke(load, {found});
}

/// The disk reader of a configurable whose own defaults reader is the entry
/// `own_from_defaults` of its class's namespace: `read()` reads the disk
/// form with each content's own disk reader. A class that answers
/// `from_defaults` with another entry (a host's subclass that checks what
/// it reads) is read through that entry, as the base disk reader reads
/// every class, so its checks see the stored form too. That entry takes a
/// defaults payload, so it is handed what `to_payload()` makes of the disk
/// form: each content read by its own disk reader and given as its
/// defaults payload, so a content whose disk form is not its payload
/// (images kept in a directory, a text of its own) comes back as stored.
/// A content that its own reader refuses may still be one that the entry
/// reads (a form an older version stored, which the class upgrades): it is
/// handed on as it was stored, and only it. A form that cannot be taken
/// apart so is handed on whole, as stored. An image collection inside what
/// was handed on comes back from the entry named by its files alone: its
/// images are then read from its directory, as its own disk reader reads
/// them, so the read returns what was stored. The class's refusal is noted
/// in the read (see stored_form_read).
/// A class whose declared types hold no image collection, nor any class
/// with a disk form of its own (`holds_plain_disk_form` of the parsing
/// module, decided once per class), stores nothing that its defaults
/// reader would read otherwise than its disk reader: its stored form is
/// handed to the entry whole, as stored, with no part read by its disk
/// reader first, and nothing in what comes back needs its images loaded.
/// Each part of such a form is so judged once, by the readers that the
/// entry's own read reaches, however many levels of checked classes nest
/// it: reading the parts first and handing on what they read back would
/// read the form below each checked level again at that level.
template <typename Read, typename ToPayload>
nb::object read_disk_form(nb::handle cls, nb::handle value, nb::handle own_from_defaults,
                          Read &&read, ToPayload &&to_payload) {
    static PyObject *name = intern("from_defaults").release().ptr();
    static PyObject *plain_test = nullptr;
    if (PyType_Check(cls.ptr()) &&
        _PyType_Lookup((PyTypeObject *) cls.ptr(), name) == own_from_defaults.ptr())
        return read();
    stored_form_read now;
    now.refuse_again(cls, value);
    if (!plain_test)
        plain_test = import_from("halvorn.vantry.data.parse", "holds_plain_disk_form").release().ptr();
    bool plain = truthy(invoke(plain_test, {cls}));
    nb::object payload;
    if (!plain) {
        try {
            payload = to_payload();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
        }
    }
    if (!payload.is_valid())
        payload = nb::borrow(value);
    bool handed_on = !plain && hands_on_stored_part(value, payload);
    nb::object read_back;
    try {
        // The interpreter's own method call, as the base disk reader makes it.
        read_back = checked(host_api(PyObject_CallMethodObjArgs, cls.ptr(), name, payload.ptr(),
                                     (PyObject *) nullptr));
    } catch (nb::python_error &e) {
        now.note(cls, value, e);
        throw;
    }
    if (handed_on)
        load_stored_images(read_back, now.record());
    return read_back;
}

/// `instantiate_field(field_class, name, metadata)`.
inline nb::object instantiate(const configurable_api &api, nb::handle field_class,
                              nb::handle name, nb::handle metadata) {
    return invoke(api.instantiate_field, {field_class, name, metadata});
}

}  // namespace vantry
