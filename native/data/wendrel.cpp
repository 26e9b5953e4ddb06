// halvorn.vantry.data.wendrel: `Wendrel`, the optional configurable. A
// record with one field, `content`, that is either absent (None) or a value
// of the one configurable type the class is subscribed with.
//
// Its field is an on/off switch with one child, "content"; its defaults
// payload is {"default": flag[, "content": payload]}. On disk it keeps the
// same shape with the content written by its own disk writer, and its disk
// reader reads the content back with the content type's own disk reader.
#include <vantry/containers.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

struct state : container_api {
    nb::object field_optional = import_from(gastrel_module, "FieldOptional");
    nb::object default_kw = keyword_names({"default"});

    nb::object wendrel;  // the class, made at load
};

using S = module_state<state>;

nb::object build_field_for_type(nb::handle cls, nb::handle value, nb::handle type_specification,
                                nb::handle name, nb::handle metadata) {
    auto &s = S::get();
    auto [md, field, inner_type] = start_content_field(s, cls, type_specification, name, metadata);

    // Any optional value lends its content, whatever its parametrisation.
    nb::object content = truthy(invoke(s.is_instance_of, {value, s.wendrel}))
                             ? get_attr(value, s.content)
                             : nb::none();
    // The switch's state comes from the value alone, and so does the
    // child's default.
    // A default factory would give the child a default of its own as much
    // as a default would.
    nb::dict inner_md = content_settings(s, cls, dict_get(md, s.content), [&](nb::handle raw) {
        if (dict_has(raw, s.default_) || dict_has(raw, s.default_factory))
            raise_error(s.metadata_error, nb::str("Ambiguous (inner) default value."));
    });
    if (!content.is_none())
        dict_set(inner_md, s.default_, content);
    nb::object child = build_child(s, inner_type, s.content, inner_md);

    dict_set(md, s.fields, single_child(child));
    dict_set(md, s.default_, nb::bool_(!content.is_none()));
    dict_pop(md, s.content);
    return instantiate(s, s.field_optional, field, md);
}

/// {"default": flag[, "content": write(content)]}: the defaults payload and,
/// with the disk writer, the disk representation.
nb::object payload(nb::handle self, nb::handle write) {
    auto &s = S::get();
    nb::object content = get_attr(self, s.content);
    nb::dict result;
    dict_set(result, s.default_, nb::bool_(!content.is_none()));
    if (!content.is_none())
        dict_set(result, s.content, invoke(write, {content}));
    return result;
}

/// Reads a payload of the defaults payload's shape; `form` names which
/// reader the content goes to.
nb::object read(nb::handle cls, nb::handle data, nb::handle alias, reading form) {
    auto &s = S::get();
    recursion_guard depth(" while reading a container's payload");
    nb::handle declared = alias.is_none() ? cls : alias;
    nb::object inner = invoke(s.resolve_generic_arg, {declared, nb::none()}, s.default_kw);
    if (inner.is_none())
        raise_error(s.type_resolution_error,
                    format("%U must be parametrised.", display(s, cls).ptr()));
    if (PyObject_TypeCheck(inner.ptr(), (PyTypeObject *) s.type_var.ptr()))
        raise_error(s.type_resolution_error,
                    format("%U must be parametrised (not with a TypeVar %U).",
                           display(s, cls).ptr(), display(s, declared).ptr()));
    if (!PyDict_Check(data.ptr()))
        raise_error(s.parse_error, format("Expected dict data for %U, got %U.",
                                          display(s, cls).ptr(), type_repr(data).ptr()));

    nb::object flag = dict_get(data, s.default_);
    bool enabled = flag.is_valid() && truthy(flag);
    nb::object content = dict_get(data, s.content);
    bool has_content = content.is_valid() && !content.is_none();
    if (enabled && !has_content)
        raise_error(s.validation_error,
                    format("%U is enabled but \"content\" is missing or None.",
                           display(s, cls).ptr()));
    if (!enabled && has_content)
        raise_error(s.validation_error,
                    format("%U is disabled but \"content\" is present.", display(s, cls).ptr()));
    if (!enabled)
        return invoke(cls, {nb::none()});
    return invoke(cls, {parse_payload(s, content, inner, form)});
}

nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle alias) {
    return read(cls, data, alias, reading::defaults);
}

}  // namespace

VANTRY_MODULE(wendrel, m) {
    auto &s = S::create(m);
    bind_container_module(m, s);
    m.attr("FieldOptional") = s.field_optional;
    nb::object T = s.type_var("T", nb::arg("bound") = s.config_value);
    m.attr("T") = T;

    class_builder b("Wendrel", m.attr("__name__"), "Class containing optional data.");
    b.attr("content", nb::none(), checked(host_api(PyNumber_Or, T.ptr(), Py_None)));
    def_contained_type<state>(b);
    def_build_field_for_type(b, &build_field_for_type);
    def_payloads_from<state, &payload>(b);
    def_from_defaults(b, &from_defaults);
    def_disk_reader<&read>(b);
    b.fast_classmethod(&content_type_subscription_def<state>);

    nb::object generic_t = checked(host_api(PyObject_GetItem, s.generic.ptr(), T.ptr()));
    s.wendrel = b.build_record(nb::make_tuple(s.trumble, generic_t, s.ostrel_data));
    note_contained_reader(s, s.wendrel, "_contained_type");
    m.attr("Wendrel") = s.wendrel;
}
