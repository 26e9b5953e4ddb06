// halvorn.vantry.data.carvell: `Carvell`, the base of enumerations whose
// members carry text values. It derives from the host's enumeration type,
// not from `OstrelData`: the module registers it with `OstrelData` when it
// loads, which makes every member a configurable value and copies onto the
// class the base's public operations that it lacks.
//
// Every entry of the class namespace is a descriptor (class methods and
// bound methods), since the enumeration machinery would turn any other
// entry into a member.
#include <vantry/configurable_api.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

struct state : configurable_api {
    nb::object enum_ = import_from("enum", "Enum");
    nb::object type_var = import_from("typing", "TypeVar");
    nb::object field_enum = import_from(gastrel_module, "FieldEnum");

    nb::str value = intern("value");
    nb::str text = intern("text");
    nb::str options = intern("options");
    nb::str from_defaults = intern("from_defaults");
    nb::str build_defaults_name = intern("build_defaults");
    nb::str register_ = intern("register");
};

using S = module_state<state>;

/// One {"text": value, "value": value} entry per member, in definition
/// order: a member is offered by its value.
nb::object options_of(nb::handle cls) {
    auto &s = S::get();
    nb::object options = checked(PyList_New(0));
    nb::object members = checked(host_api(PyObject_GetIter, cls.ptr()));
    while (PyObject *next = host_api(PyIter_Next, members.ptr())) {
        nb::object member = nb::steal(next);
        nb::object value = get_attr(member, s.value);
        nb::dict entry;
        dict_set(entry, s.text, value);
        dict_set(entry, s.value, value);
        if (PyList_Append(options.ptr(), entry.ptr()))
            throw_pending();
    }
    if (PyErr_Occurred())
        throw_pending();
    return options;
}

nb::object build_field_for_type(nb::handle cls, nb::handle value, nb::handle type_specification,
                                nb::handle name, nb::handle metadata) {
    auto &s = S::get();
    require_text_or_none(name, "name");
    require_dict_or_none(metadata, "metadata");
    // A text names a member through the class's own reader.
    nb::object current = PyUnicode_Check(value.ptr())
                             ? checked(host_api(PyObject_CallMethodOneArg, cls.ptr(), s.from_defaults.ptr(),
                                                                 value.ptr()))
                             : nb::borrow(value);
    nb::dict md = working_metadata(s, name, metadata);
    nb::object field = field_name(s, cls, name);
    dict_set(md, s.options, options_of(cls));
    if (!current.is_none()) {
        nb::object payload = invoke(s.build_defaults, {current});
        if (!payload.is_none())
            dict_set(md, s.default_, payload);
    }
    return instantiate(s, s.field_enum, field, md);
}

nb::object build_defaults(nb::handle self) { return get_attr(self, S::get().value); }

/// On disk a member is what its own `build_defaults` gives, so a subclass
/// that overrides the payload changes the stored form alike.
nb::object serialize_to_disk_representation(nb::handle self) {
    return checked(host_api(PyObject_CallMethodNoArgs, self.ptr(), S::get().build_defaults_name.ptr()));
}

/// The member whose value is `data`, else (for a text) whose name is
/// `data`; a null object when there is none.
nb::object find_member(nb::handle cls, nb::handle data) {
    try {
        return invoke(cls, {data});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
            throw;
    }
    if (!PyUnicode_Check(data.ptr()))
        return nb::object();
    try {
        return checked(host_api(PyObject_GetItem, cls.ptr(), data.ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError))
            throw;
    }
    return nb::object();
}

nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle) {
    auto &s = S::get();
    if (truthy(invoke(s.is_instance_of, {data, cls})))
        return nb::borrow(data);
    nb::object payload = nb::borrow(data);
    if (PyDict_Check(data.ptr())) {
        if (nb::object v = dict_get(data, s.value); v.is_valid())
            payload = v;
        else if (nb::object d = dict_get(data, s.default_); d.is_valid())
            payload = d;
    }
    if (nb::object member = find_member(cls, payload); member.is_valid())
        return member;
    // Raised once the failed lookups are over: neither cause nor context.
    raise_error(s.vantry_error,
                format("Invalid %U: %R", display(s, cls).ptr(), payload.ptr()));
}

}  // namespace

constexpr const char *module_doc =
    "The enumeration configurable: choices whose members carry text values.\n\n"
    "Names:\n"
    "    Carvell: the base of a host's enumerations with text values (an Enum). It is\n"
    "        registered with OstrelData when this module loads, so every subclass is a\n"
    "        configurable class and every member a configurable value, shown as a choice\n"
    "        field (FieldEnum) and stored as its value.\n"
    "    E: a type variable bound to Carvell.";

constexpr const char *class_doc =
    "Enum content with selectable string values.\n\n"
    "Declare the choices as a subclass with members whose values are texts. A member's\n"
    "defaults payload and disk representation are its value; it is read back from its\n"
    "value, its name, or a dict holding one of them under \"value\" or \"default\".";

constexpr const char *field_doc =
    "Build the choice field (FieldEnum) of this enumeration.\n\n"
    "The options are one {\"text\": value, \"value\": value} entry per member, in\n"
    "definition order (a given \"options\" entry is replaced).\n\n"
    "Args:\n"
    "    value: A member, a member's value or name as text, or None; its value becomes the\n"
    "        field's default.\n"
    "    type_specification: Accepted and not used.\n"
    "    name: Name of the field; None or empty gives the class's type key.\n"
    "    metadata: Field metadata, or None.\n\n"
    "Returns:\n"
    "    BaseField: The choice field, or the field class that metadata \"input\" names.\n\n"
    "Raises:\n"
    "    VantryError: If `value` is a text that names no member.\n"
    "    VantryMetadataError: If the metadata holds \"default\".\n"
    "    TypeError: If `name` is not text or None, or `metadata` not a dict or None.";

constexpr const char *defaults_doc =
    "The defaults payload of this member: its value.\n\n"
    "Returns:\n"
    "    str: The member's value, unchanged.";

constexpr const char *disk_doc =
    "The disk representation of this member: what its own `build_defaults` gives.\n\n"
    "Returns:\n"
    "    str: The member's value (unless a subclass overrides `build_defaults`).";

constexpr const char *from_defaults_doc =
    "The member of this enumeration that a payload names.\n\n"
    "Args:\n"
    "    data: A member (returned as it is), a member's value, a member's name as text, or\n"
    "        a dict whose \"value\" (else \"default\") entry is one of these. A value wins over\n"
    "        a name.\n"
    "    alias: Accepted and not used.\n\n"
    "Returns:\n"
    "    The member.\n\n"
    "Raises:\n"
    "    VantryError: If no member matches (\"Invalid <class>: <payload>\").";

VANTRY_MODULE(carvell, m) {
    auto &s = S::create(m);
    m.doc() = module_doc;
    offer_configurable_names(m, s);
    m.attr("FieldEnum") = s.field_enum;
    m.attr("Enum") = s.enum_;
    class_builder b("Carvell", m.attr("__name__"), class_doc);
    def_build_field_for_type(b, &build_field_for_type, field_doc);
    def_payloads(b, &build_defaults, &serialize_to_disk_representation, defaults_doc, disk_doc);
    def_from_defaults(b, &from_defaults, from_defaults_doc);
    nb::object carvell = b.build(nb::make_tuple(s.enum_));
    m.attr("Carvell") = carvell;
    m.attr("E") = s.type_var("E", nb::arg("bound") = "Carvell");

    checked(host_api(PyObject_CallMethodOneArg, s.ostrel_data.ptr(), s.register_.ptr(), carvell.ptr()));
}
