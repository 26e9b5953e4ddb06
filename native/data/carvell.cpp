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

VANTRY_MODULE(carvell, m) {
    auto &s = S::create(m);
    offer_configurable_names(m, s);
    m.attr("FieldEnum") = s.field_enum;
    m.attr("Enum") = s.enum_;
    class_builder b("Carvell", m.attr("__name__"), "Enum content with selectable string values.");
    def_build_field_for_type(b, &build_field_for_type);
    def_payloads(b, &build_defaults, &serialize_to_disk_representation);
    def_from_defaults(b, &from_defaults);
    nb::object carvell = b.build(nb::make_tuple(s.enum_));
    m.attr("Carvell") = carvell;
    m.attr("E") = s.type_var("E", nb::arg("bound") = "Carvell");

    checked(host_api(PyObject_CallMethodOneArg, s.ostrel_data.ptr(), s.register_.ptr(), carvell.ptr()));
}
