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

/// The content that a payload of the defaults payload's shape holds, none
/// when it is off; `form` names which reader the content goes to.
nb::object read_content(nb::handle cls, nb::handle data, nb::handle alias, reading form) {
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
        return nb::none();
    return parse_payload(s, content, inner, form);
}

/// Reads a payload of the defaults payload's shape; `form` names which
/// reader the content goes to.
nb::object read(nb::handle cls, nb::handle data, nb::handle alias, reading form) {
    return invoke(cls, {read_content(cls, data, alias, form)});
}

/// The defaults payload that a disk form stands for: the same entries,
/// with the content read by its own disk reader and given as its defaults
/// payload. Anything but a dictionary is handed on as it is, for the reader
/// to judge.
nb::object disk_payload(nb::handle cls, nb::handle value) {
    auto &s = S::get();
    if (!PyDict_Check(value.ptr()))
        return nb::borrow(value);
    nb::object content = read_content(cls, value, nb::none(), reading::disk);
    nb::object payload = checked(PyDict_Copy(value.ptr()));
    if (!content.is_none())
        dict_set(payload, s.content, invoke(s.build_defaults, {content}));
    return payload;
}

nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle alias) {
    return read(cls, data, alias, reading::defaults);
}

}  // namespace

constexpr const char *module_doc =
    "The optional configurable: a value whose content may be absent.\n\n"
    "Names:\n"
    "    Wendrel: the optional configurable, declared by subscription: `Wendrel[X]` holds\n"
    "        either None or a value of the one configurable or primitive type X. Its field is\n"
    "        an on/off switch (FieldOptional) with one child field, \"content\", built for X.\n"
    "        Write `Wendrel[X]` where an annotation would say `Optional[X]`.\n"
    "    T: the type variable of the content type, bound to ConfigValue.";

constexpr const char *class_doc =
    "Class containing optional data.\n\n"
    "A record with one field, `content` (default None; None means absent). Declare it as\n"
    "`Wendrel[X]`, X a primitive or configurable class. The constructor tests nothing.\n"
    "Defaults payload: {\"default\": flag} with, when enabled, \"content\": the content's\n"
    "own payload; the disk representation has the same shape with the content's disk\n"
    "representation.";

constexpr const char *field_doc =
    "Build the optional field (FieldOptional) of this class.\n\n"
    "Args:\n"
    "    value: An optional value whose content becomes the child's default and switches\n"
    "        the field on; anything else (or None) gives a field that is off.\n"
    "    type_specification: The full annotation; None means the class's own alias.\n"
    "    name: Name of the field; None or empty gives the class's type key.\n"
    "    metadata: Field metadata; its \"content\" entry (a dict) holds the child's settings.\n\n"
    "Returns:\n"
    "    BaseField: The optional field, or the field class that metadata \"input\" names.\n\n"
    "Raises:\n"
    "    VantryMetadataError: If the metadata, or its \"content\" settings, hold \"default\",\n"
    "        or \"content\" is not a dict.\n"
    "    VantryTypeResolutionError: If the class is not parametrised or\n"
    "        `type_specification` is not a form of it.\n"
    "    TypeError: If `name` is not text or None, or `metadata` not a dict or None.";

constexpr const char *defaults_doc =
    "The defaults payload: {\"default\": False} when empty, else {\"default\": True,\n"
    "\"content\": the content's own defaults payload}.\n\n"
    "Returns:\n"
    "    dict: A new payload.";

constexpr const char *disk_doc =
    "The disk representation: the shape of the defaults payload, with the content's own\n"
    "disk representation; `parse_from_disk_representation` reads it back.\n\n"
    "Returns:\n"
    "    dict: A new dictionary.";

constexpr const char *from_defaults_doc =
    "Read a value of this class back from its defaults payload.\n\n"
    "Args:\n"
    "    data: The payload: {\"default\": flag, \"content\": payload}; other keys are ignored.\n"
    "    alias: The declared type whose first type argument types the content; None means\n"
    "        this class.\n\n"
    "Returns:\n"
    "    A new value of this class: empty when the flag is off, else holding the parsed\n"
    "    content.\n\n"
    "Raises:\n"
    "    VantryTypeResolutionError: If no type argument is known (\"... must be\n"
    "        parametrised.\").\n"
    "    VantryParseError: If `data` is not a dict.\n"
    "    VantryValidationError: If the flag is on without content, or off with content.";

constexpr const char *disk_reader_doc =
    "Read a value of this class back from its disk representation.\n\n"
    "The content is read with its own type's disk reader\n"
    "(`parse_from_disk_representation`), so a content class whose disk form differs from\n"
    "its defaults payload reads back what it wrote.\n\n"
    "Args:\n"
    "    value: The disk representation: {\"default\": flag, \"content\": disk form}.\n\n"
    "Returns:\n"
    "    A new value of this class.\n\n"
    "Raises:\n"
    "    VantryTypeResolutionError: If the class is not parametrised.\n"
    "    VantryParseError: If `value` is not a dict.\n"
    "    VantryValidationError: If the flag is on without content, or off with content.";

VANTRY_MODULE(wendrel, m) {
    auto &s = S::create(m);
    m.doc() = module_doc;
    bind_container_module(m, s);
    m.attr("FieldOptional") = s.field_optional;
    nb::object T = s.type_var("T", nb::arg("bound") = s.config_value);
    m.attr("T") = T;

    class_builder b("Wendrel", m.attr("__name__"), class_doc);
    b.attr("content", nb::none(), checked(host_api(PyNumber_Or, T.ptr(), Py_None)));
    def_contained_type<state>(b);
    def_build_field_for_type(b, &build_field_for_type, field_doc);
    def_payloads_from<state, &payload>(b, defaults_doc, disk_doc);
    def_from_defaults(b, &from_defaults, from_defaults_doc);
    def_disk_reader<state, &read, &disk_payload>(b, disk_reader_doc);
    b.fast_classmethod(&content_type_subscription_def<state>);

    nb::object generic_t = checked(host_api(PyObject_GetItem, s.generic.ptr(), T.ptr()));
    s.wendrel = b.build_record(nb::make_tuple(s.trumble, generic_t, s.ostrel_data));
    note_contained_reader(s, s.wendrel, "_contained_type");
    m.attr("Wendrel") = s.wendrel;
}
