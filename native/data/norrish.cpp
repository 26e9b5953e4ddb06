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
};

using S = module_state<state>;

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

VANTRY_MODULE(norrish, m) {
    auto &s = S::create(m);
    offer_configurable_names(m, s);
    m.attr("FieldJsonText") = s.field_json_text;
    m.attr("VantryValidationError") = s.validation_error;
    class_builder b("Norrish", m.attr("__name__"),
                    "Untyped JSON object payload.\n\n"
                    "This is a leaf type: it is not recursively parsed/validated beyond being a "
                    "dict.");
    def_build_field_for_type(b, &build_field_for_type);
    def_payloads(b, &build_defaults, &serialize_to_disk_representation);
    def_from_defaults(b, &from_defaults);

    nb::object any = import_from("typing", "Any");
    nb::object dict_str_any = checked(host_api(PyObject_GetItem, 
        (PyObject *) &PyDict_Type, nb::make_tuple(nb::handle((PyObject *) &PyUnicode_Type), any).ptr()));
    m.attr("Norrish") = b.build(nb::make_tuple(dict_str_any, s.ostrel_data));
}
