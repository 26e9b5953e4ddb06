// halvorn.vantry.data.norrish: `Norrish`, the untyped dictionary
// configurable. A value is itself a dictionary (the host's dictionary type
// comes before the configurable base), a leaf whose entries are neither
// converted nor validated.
//
// Its field is a JSON text field; its defaults payload and its disk
// representation are plain dictionary copies of its entries, which
// `from_defaults` (the inherited disk reader too) reads back.
#include <vantry/configurable_api.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

struct state : configurable_api {
    nb::object validation_error = import_from(exceptions_module, "VantryValidationError");
    nb::object field_json_text = import_from(gastrel_module, "FieldJsonText");
    nb::object signature = import_from("inspect", "signature");
    nb::object dict_init = get_attr((PyObject *) &PyDict_Type, intern("__init__"));
    nb::str init = intern("__init__");
    nb::str dict_signature = nb::str("(mapping=(), /, **kwargs)");
};

using S = module_state<state>;

/// The constructor's parameters, for inspect.signature and help(): the
/// host's dictionary constructor has none that inspect can read, so the
/// class states them; a subclass that brings its own __init__ gets that
/// method's parameters after `self`.
nb::object constructor_signature(nb::handle cls) {
    auto &s = S::get();
    nb::object init = get_attr(cls, s.init);
    if (init.is(s.dict_init))
        return s.dict_signature;
    nb::object sig = s.signature(init);
    nb::list params(sig.attr("parameters").attr("values")());
    nb::object rest = checked(PyList_GetSlice(params.ptr(), 1, PyList_GET_SIZE(params.ptr())));
    return sig.attr("replace")(nb::arg("parameters") = rest);
}

/// A new plain dictionary with the entries of `value` (a mapping or a
/// sequence of pairs), as the host's dictionary constructor makes it.
nb::object plain_copy(nb::handle value) {
    return invoke((PyObject *) &PyDict_Type, {value});
}

nb::object build_field_for_type(nb::handle cls, nb::handle value, nb::handle type_specification,
                                nb::handle name, nb::handle metadata) {
    auto &s = S::get();
    nb::dict md = working_metadata(s, name, metadata);
    nb::object field = field_name(s, cls, name);
    if (!value.is_none())
        dict_set(md, s.default_, plain_copy(value));
    return instantiate(s, s.field_json_text, field, md);
}

nb::object build_defaults(nb::handle self) { return plain_copy(self); }

nb::object serialize_to_disk_representation(nb::handle self) { return plain_copy(self); }

nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle) {
    auto &s = S::get();
    if (truthy(invoke(s.is_instance_of, {data, cls})))
        return nb::borrow(data);
    if (data.is_none())
        raise_error(s.validation_error,
                    format("Expected dict for %U, got None.", display(s, cls).ptr()));
    if (!PyDict_Check(data.ptr()))
        raise_error(s.validation_error, format("Expected dict for %U, got %U.",
                                               display(s, cls).ptr(), type_repr(data).ptr()));
    return invoke(cls, {data});
}

}  // namespace

constexpr const char *module_doc =
    "The untyped dictionary configurable: a free-form JSON object value.\n\n"
    "Names:\n"
    "    Norrish: the untyped dictionary configurable: a value that is itself a dict (text\n"
    "        keys, values of any kind), shown as a JSON text field (FieldJsonText). Its\n"
    "        entries are neither converted nor validated.";

constexpr const char *class_doc =
    "Untyped JSON object payload.\n\n"
    "This is a leaf type: it is not recursively parsed/validated beyond being a dict.\n\n"
    "Its defaults payload and its disk representation are plain dict copies of its\n"
    "entries; `from_defaults` reads either back.";

constexpr const char *field_doc =
    "Build the JSON text field (FieldJsonText) of this class.\n\n"
    "Args:\n"
    "    value: The current value (a mapping or pairs), or None; a plain dict copy of it\n"
    "        becomes the field's default.\n"
    "    type_specification: Accepted and not used.\n"
    "    name: Name of the field; None or empty gives the class's type key.\n"
    "    metadata: Field metadata, or None.\n\n"
    "Returns:\n"
    "    BaseField: The JSON text field, or the field class that metadata \"input\" names.\n\n"
    "Raises:\n"
    "    VantryMetadataError: If the metadata holds \"default\".\n"
    "    TypeError: If `name` is not text or None, or `metadata` not a dict or None.";

constexpr const char *defaults_doc =
    "The defaults payload: a new plain dict with this value's entries (a shallow copy).\n\n"
    "Returns:\n"
    "    dict: The entries; entry values are the same objects.";

constexpr const char *disk_doc =
    "The disk representation: a new plain dict with this value's entries (a shallow\n"
    "copy), which `parse_from_disk_representation` reads back.\n\n"
    "Returns:\n"
    "    dict: The entries.";

constexpr const char *from_defaults_doc =
    "Read a value of this class back from a dict.\n\n"
    "Args:\n"
    "    data: A dict of entries (copied shallowly), or a value of this class (returned\n"
    "        as it is).\n"
    "    alias: Accepted and not used.\n\n"
    "Returns:\n"
    "    A value of this class.\n\n"
    "Raises:\n"
    "    VantryValidationError: If `data` is None or not a dict.";

VANTRY_MODULE(norrish, m) {
    auto &s = S::create(m);
    m.doc() = module_doc;
    offer_configurable_names(m, s);
    m.attr("FieldJsonText") = s.field_json_text;
    m.attr("VantryValidationError") = s.validation_error;
    class_builder b("Norrish", m.attr("__name__"), class_doc);
    def_build_field_for_type(b, &build_field_for_type, field_doc);
    def_payloads(b, &build_defaults, &serialize_to_disk_representation, defaults_doc, disk_doc);
    def_from_defaults(b, &from_defaults, from_defaults_doc);
    b.classmethod("__signature__", &constructor_signature, nb::arg("cls"),
                  "The constructor's parameters, as inspect.signature reads them.");

    nb::object any = import_from("typing", "Any");
    nb::object dict_str_any = checked(host_api(PyObject_GetItem, 
        (PyObject *) &PyDict_Type, nb::make_tuple(nb::handle((PyObject *) &PyUnicode_Type), any).ptr()));
    m.attr("Norrish") = b.build(nb::make_tuple(dict_str_any, s.ostrel_data));
}
