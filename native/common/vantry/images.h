// What the image modules share: the integer parameters of their
// constructors (image quality, coordinates), and the steps that the field
// builders and defaults readers of the region of interest, the image
// capture sequence and the image collection take alike.
#pragma once

#include "common.h"
#include "pyops.h"

#include <initializer_list>
#include <utility>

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
        return checked(host_api(PyNumber_Long, v));
    return checked(host_api(PyNumber_Index, v));
}

/// Calls `visit` with each element of a list as the interpreter's own list
/// iteration does: the length is read again before each step and each
/// element is held while it is visited, so a lookup or callback that
/// shrinks the list ends the loop instead of reading past its end.
template <typename Visit> inline void for_each_in_list(nb::handle list, Visit &&visit) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::object element = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        visit(element);
    }
}

/// The docs of the contract's operations that an image configurable defines.
struct contract_docs {
    const char *build_defaults, *serialize, *parse, *build_field_for_type, *from_defaults;
};

/// The operations of the configurable contract that every image
/// configurable defines itself, in the order of its class body.
template <typename Defaults, typename Serialize, typename Parse, typename Field, typename Read>
inline void define_contract(class_builder &b, Defaults &&build_defaults, Serialize &&serialize,
                            Parse &&parse, Field &&build_field_for_type, Read &&from_defaults,
                            const contract_docs &docs) {
    b.method("build_defaults", build_defaults, docs.build_defaults);
    b.method("serialize_to_disk_representation", serialize, docs.serialize);
    b.classmethod("parse_from_disk_representation", parse, nb::arg("cls"),
                  nb::arg("value").none(), docs.parse);
    b.classmethod("build_field_for_type", build_field_for_type, nb::arg("cls"),
                  nb::arg("value").none() = nb::none(),
                  nb::arg("type_specification").none() = nb::none(),
                  nb::arg("name").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
                  docs.build_field_for_type);
    b.classmethod("from_defaults", from_defaults, nb::arg("cls"), nb::arg("data").none(),
                  nb::arg("alias").none() = nb::none(), docs.from_defaults);
}

/// The objects and steps that the image configurables' field builders and
/// defaults readers share; one lives in each image module's state.
struct image_field_support {
    nb::object vantry_error = import_from("halvorn.vantry.core.exceptions", "VantryError");
    nb::object metadata_error =
        import_from("halvorn.vantry.core.exceptions", "VantryMetadataError");
    nb::object instantiate_field = import_from("halvorn.vantry.data.serialize", "instantiate_field");
    nb::object type_key_class = import_from("halvorn.vantry.typing.lorvane", "type_key_class");
    nb::object pellam = import_from("halvorn.vantry.data.pellam", "Pellam");

    nb::str default_ = intern("default");
    nb::str source = intern("source");
    nb::str input = intern("input");
    nb::str model_validate = intern("model_validate");
    nb::str model_dump = intern("model_dump");
    nb::str build_defaults = intern("build_defaults");
    nb::str from_defaults = intern("from_defaults");
    nb::str name = intern("__name__");
    nb::str empty = intern("");

    /// The names that every image configurable's module binds from its
    /// imports, as its source does.
    void bind_imports(nb::module_ &m) const {
        m.attr("dataclass") = import_from("dataclasses", "dataclass");
        m.attr("field") = import_from("dataclasses", "field");
        for (const char *name : {"Any", "Literal", "Type"})
            m.attr(name) = import_from("typing", name);
        m.attr("np") = nb::module_::import_("numpy");
        m.attr("Self") = import_from("typing_extensions", "Self");
        m.attr("VantryError") = vantry_error;
        m.attr("VantryMetadataError") = metadata_error;
        m.attr("WrapperAlias") = import_from("halvorn.vantry.data.ostrel", "WrapperAlias");
        m.attr("Pellam") = pellam;
        m.attr("instantiate_field") = instantiate_field;
        m.attr("BaseField") = import_from("halvorn.vantry.fields.gastrel", "BaseField");
        m.attr("type_key_class") = type_key_class;
    }

    /// The argument checks of a field builder, before anything else runs.
    static void check_field_arguments(nb::handle name, nb::handle metadata) {
        require_text_or_none(name, "name");
        require_dict_or_none(metadata, "metadata");
    }

    /// A new dictionary with the caller's metadata; the caller's is never changed.
    static nb::dict metadata_copy(nb::handle metadata) {
        if (metadata.is_none())
            return nb::dict();
        return nb::steal<nb::dict>(checked(PyDict_Copy(metadata.ptr())).release());
    }

    /// The first checks of every image field builder: the value's class
    /// (tested against `base` itself, so any subclass passes), then a
    /// metadata "input", which the fixed field class does not allow.
    void check_value_and_input(nb::handle value, nb::handle base, const char *class_name,
                               nb::handle md, const char *input_message) const {
        if (!value.is_none() && !is_instance(value, base)) {
            nb::object text = checked(host_api(PyObject_Format, value.ptr(), empty.ptr()));
            raise_error(vantry_error,
                        format("Invalid argument: %U is not of type %s", text.ptr(), class_name));
        }
        if (dict_has(md, input))
            raise_error(metadata_error, nb::str(input_message));
    }

    /// The field's name: `name` when it is a non-empty text, else the type
    /// key of the class whose builder runs.
    nb::object field_name(nb::handle cls, nb::handle name) const {
        if (!name.is_none() && PyUnicode_GET_LENGTH(name.ptr()) > 0)
            return nb::borrow(name);
        return type_key_class(cls);
    }

    /// Removes `key` from the working metadata and gives its value, or none.
    static nb::object pop(nb::handle md, nb::handle key) {
        nb::object value = dict_pop(md, key);
        return value.is_valid() ? value : nb::none();
    }

    /// The field's default record when no value is given: the metadata's
    /// "default" (removed from it), as none, the record itself or a
    /// dictionary that the record validates.
    nb::object default_from_metadata(nb::handle md, nb::handle record, const char *class_name,
                                     const char *record_name) const {
        nb::object md_default = pop(md, default_);
        if (md_default.is_none())
            return record();
        if (is_instance(md_default, record))
            return md_default;
        if (PyDict_Check(md_default.ptr()))
            return call_method(record, model_validate, {md_default});
        raise_error(metadata_error,
                    format("%s metadata['default'] must be a dict or %s, got %R.", class_name,
                           record_name, (PyObject *) Py_TYPE(md_default.ptr())));
    }

    /// `instantiate_field(field_class, name, md)` with "default" (and,
    /// for fields that show a source, "source") set in the metadata.
    nb::object instantiate(nb::handle field_class, nb::handle name, nb::handle md,
                           nb::handle default_value, nb::handle source = nb::handle()) const {
        dict_set(md, default_, default_value);
        if (source.is_valid())
            dict_set(md, this->source, source);
        return instantiate_field(field_class, name, md);
    }

    /// The defaults readers' refusal of anything but a dictionary.
    void require_dict_data(nb::handle cls, nb::handle data) const {
        if (PyDict_Check(data.ptr()))
            return;
        nb::object cls_name = get_attr(cls, name);
        if (data.is_none())
            raise_error(vantry_error, format("Expected dict data for %S, got None.", cls_name.ptr()));
        raise_error(vantry_error, format("Expected dict data for %S, got %R.", cls_name.ptr(),
                                         (PyObject *) Py_TYPE(data.ptr())));
    }

    /// A new plain dictionary with the entries of `data`, less `drop`.
    static nb::dict copy_without(nb::handle data, std::initializer_list<nb::handle> drop) {
        nb::dict copy = nb::steal<nb::dict>(checked(PyDict_Copy(data.ptr())).release());
        for (nb::handle key : drop)
            pop(copy, key);
        return copy;
    }

    /// `record.model_validate(data)`, any ordinary error of it replaced by
    /// VantryError "<prefix><error>" caused by that error.
    nb::object validate_payload(nb::handle record, nb::handle data, const char *prefix) const {
        PyObject *args[2] = {record.ptr(), data.ptr()};
        PyObject *validated = host_api(PyObject_VectorcallMethod, 
            model_validate.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (validated)
            return nb::steal(validated);
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw_pending();  // interruptions travel on untouched
        nb::python_error e;
        nb::object text = checked(host_api(PyObject_Str, e.value().ptr()));
        raise_error(vantry_error, format("%s%U", prefix, text.ptr()), e.value(), e.value());
    }
};

}  // namespace vantry
