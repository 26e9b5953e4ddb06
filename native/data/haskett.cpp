// halvorn.vantry.data.haskett: `Haskett`, the list configurable. A value is
// itself a list (the host's list type comes before the configurable base),
// whose elements are never tested against the declared element type.
//
// Its field is a list field with one prototype child, "content"; its
// defaults payload is a list of rows, one {"content": payload} per element.
// On disk it keeps the rows, each element written by its own disk writer
// and read back by the element type's own disk reader.
#include <vantry/containers.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

struct state : container_api {
    nb::object field_list = import_from(gastrel_module, "FieldList");
    nb::str build_defaults_name = intern("build_defaults");

    nb::object haskett;  // the class, made at load
};

using S = module_state<state>;

nb::object build_field_for_type(nb::handle cls, nb::handle value, nb::handle type_specification,
                                nb::handle name, nb::handle metadata) {
    auto &s = S::get();
    auto [md, field, inner_type] = start_content_field(s, cls, type_specification, name, metadata);
    nb::object raw = dict_get(md, s.content);
    dict_pop(md, s.content);
    // The prototype row has no default: the rows come from the value. A
    // given default is dropped; a default factory, which nothing would
    // call, is refused.
    nb::dict inner_md = content_settings(s, cls, raw, [&](nb::handle given) {
        if (dict_has(given, s.default_factory))
            raise_error(s.metadata_error,
                        format("Field metadata for %U.content holds a \"default_factory\", but the "
                               "list's rows come from its value.",
                               display(s, cls).ptr()));
    });
    dict_pop(inner_md, s.default_);
    nb::object proto = build_child(s, inner_type, s.content, inner_md);

    dict_set(md, s.fields, single_child(proto));
    // A list value of any element type supplies its rows as they are.
    nb::object value_rows = truthy(invoke(s.is_instance_of, {value, s.haskett}))
                          ? checked(host_api(PyObject_CallMethodNoArgs, value.ptr(), s.build_defaults_name.ptr()))
                          : nb::steal(PyList_New(0));
    dict_set(md, s.default_, value_rows);
    return instantiate(s, s.field_list, field, md);
}

/// One {"content": write(element)} row per element. The elements are taken
/// from a snapshot, so an element's own writer cannot pull the list from
/// under the walk. Called unbound on something that is no list, the
/// operation walks it as an iterable, and refuses a non-iterable as the
/// host does.
nb::object rows(nb::handle self, nb::handle write) {
    auto &s = S::get();
    nb::object items = PyList_Check(self.ptr())
                           ? checked(PyList_GetSlice(self.ptr(), 0, PY_SSIZE_T_MAX))
                           : checked(host_api(PySequence_List, self.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    nb::object result = checked(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object row = checked(PyDict_New());
        dict_set(row, s.content, invoke(write, {PyList_GET_ITEM(items.ptr(), i)}));
        PyList_SET_ITEM(result.ptr(), i, row.release().ptr());
    }
    return result;
}

/// A row's element payload: the "content" of a dictionary whose only key
/// is "content", else the row itself, whole.
/// The payload is held here, since the element's reader may change the row.
nb::object row_payload(nb::handle row) {
    auto &s = S::get();
    if (PyDict_Check(row.ptr()) && PyDict_GET_SIZE(row.ptr()) == 1)
        if (nb::object inner = dict_get(row, s.content); inner.is_valid())
            return inner;
    return nb::borrow(row);
}

/// The element type that `alias` (or `cls` itself, for none) declares.
nb::object element_type(nb::handle cls, nb::handle alias) {
    auto &s = S::get();
    nb::handle declared = alias.is_none() ? cls : alias;
    nb::object owner = attr_or_none(cls, s.origin);
    if (!truthy(owner))
        owner = nb::borrow(cls);
    nb::object inner =
        invoke(s.resolve_generic_arg, {declared, owner, s.zero, nb::none()}, s.resolve_kw);
    if (inner.is_none())
        raise_error(s.type_resolution_error,
                    format("%U must be parametrised.", display(s, cls).ptr()));
    return inner;
}

/// The elements of a list of rows; `form` names which reader each element
/// goes to.
nb::object read_elements(nb::handle cls, nb::handle data, nb::handle alias, reading form) {
    auto &s = S::get();
    recursion_guard depth(" while reading a container's payload");
    // The shape first; the rows are read from a snapshot, so the caller's
    // list is never touched.
    nb::object items;
    if (data.is_none())
        items = nb::steal(PyList_New(0));
    else if (PyList_Check(data.ptr()))
        items = checked(PyList_GetSlice(data.ptr(), 0, PY_SSIZE_T_MAX));
    else
        raise_error(s.parse_error, format("Expected list data for %U, got %U.",
                                          display(s, cls).ptr(), type_repr(data).ptr()));

    nb::object inner = element_type(cls, alias);
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    nb::object elements = checked(PyList_New(n));
    if (n) {
        payload_reader element(s, inner, form);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle row = PyList_GET_ITEM(items.ptr(), i);
            PyList_SET_ITEM(elements.ptr(), i, element(row_payload(row)).release().ptr());
        }
    }
    return elements;
}

/// Reads a list of rows; `form` names which reader each element goes to.
nb::object read(nb::handle cls, nb::handle data, nb::handle alias, reading form) {
    return invoke(cls, {read_elements(cls, data, alias, form)});
}

/// The defaults payload that a disk form stands for: the rows of its
/// elements, each read by its own disk reader, as defaults payloads. A row
/// whose element its reader refuses stays as it was stored, for the
/// class's own reader to judge (it may upgrade what an older version
/// stored); so does anything but a list.
nb::object disk_payload(nb::handle cls, nb::handle value) {
    auto &s = S::get();
    if (!PyList_Check(value.ptr()))
        return nb::borrow(value);
    recursion_guard depth(" while reading a container's payload");
    nb::object items = checked(PyList_GetSlice(value.ptr(), 0, PY_SSIZE_T_MAX));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    nb::object result = checked(PyList_New(n));
    if (n) {
        payload_reader element(s, element_type(cls, nb::none()), reading::disk);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle row = PyList_GET_ITEM(items.ptr(), i);
            nb::object read_back;
            try {
                read_back = invoke(s.build_defaults, {element(row_payload(row))});
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception))
                    throw;
                PyList_SET_ITEM(result.ptr(), i, Py_NewRef(row.ptr()));
                continue;
            }
            nb::object out = checked(PyDict_New());
            dict_set(out, s.content, read_back);
            PyList_SET_ITEM(result.ptr(), i, out.release().ptr());
        }
    }
    return result;
}

nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle alias) {
    return read(cls, data, alias, reading::defaults);
}

}  // namespace

constexpr const char *module_doc =
    "The list configurable: an ordered list of configurable values of one element type.\n\n"
    "Names:\n"
    "    Haskett: the list configurable, declared by subscription: `Haskett[X]` is a list\n"
    "        (a real list) of values of X, a primitive or configurable class (composites,\n"
    "        `Morvell[...]` and `Haskett[...]` included). Its field is a list field (FieldList)\n"
    "        whose one child, \"content\", is the prototype of a row.\n"
    "    T: the type variable of the element type, bound to ConfigValue.\n"
    "    ConfigType: the alias of a configurable value type (from data.ostrel).";

constexpr const char *class_doc =
    "List content of repeated items (e.g., dataclasses or other wrappers).\n\n"
    "A value is itself a list; its elements are never tested against the element type.\n"
    "Construct it through a parametrised class, `Haskett[int]([1, 2])`; the bare class\n"
    "refuses construction (VantryTypeResolutionError). Defaults payload: one row\n"
    "{\"content\": the element's payload} per element; the disk representation has the same\n"
    "rows with each element's disk representation.";

constexpr const char *field_doc =
    "Build the list field (FieldList) of this class.\n\n"
    "Args:\n"
    "    value: A list value whose rows become the field's default; anything else (or None)\n"
    "        gives an empty list.\n"
    "    type_specification: The full annotation; None means the class's own alias.\n"
    "    name: Name of the field; None or empty gives the class's type key.\n"
    "    metadata: Field metadata; its \"content\" entry (a dict) holds the prototype child's\n"
    "        settings (a \"default\" there is dropped).\n\n"
    "Returns:\n"
    "    BaseField: The list field, or the field class that metadata \"input\" names.\n\n"
    "Raises:\n"
    "    VantryMetadataError: If the metadata holds \"default\", or \"content\" is not a dict.\n"
    "    VantryTypeResolutionError: If the class is not parametrised or\n"
    "        `type_specification` is not a form of it.\n"
    "    TypeError: If `name` is not text or None, or `metadata` not a dict or None.";

constexpr const char *defaults_doc =
    "The defaults payload: a new list with one row {\"content\": payload} per element.\n\n"
    "Returns:\n"
    "    list: The rows, in element order (empty for an empty list).";

constexpr const char *disk_doc =
    "The disk representation: one row {\"content\": disk representation} per element;\n"
    "`parse_from_disk_representation` reads it back.\n\n"
    "Returns:\n"
    "    list: The rows, in element order.";

constexpr const char *from_defaults_doc =
    "Read a value of this class back from its defaults payload.\n\n"
    "Args:\n"
    "    data: None (no rows) or a list of rows; a row is {\"content\": payload} or a bare\n"
    "        element payload.\n"
    "    alias: The declared type whose first type argument is the element type; None means\n"
    "        this class.\n\n"
    "Returns:\n"
    "    A new list value of this class, elements parsed in order.\n\n"
    "Raises:\n"
    "    VantryParseError: If `data` is neither None nor a list.\n"
    "    VantryTypeResolutionError: If no element type is known, or the class itself is\n"
    "        not parametrised.\n"
    "    VantryError: What parsing an element raises.";

constexpr const char *disk_reader_doc =
    "Read a value of this class back from its disk representation.\n\n"
    "Each element is read with its own type's disk reader\n"
    "(`parse_from_disk_representation`), so an element class whose disk form differs from\n"
    "its defaults payload reads back what it wrote. A class that replaces `from_defaults`\n"
    "is read through it, from the rows that the elements read back this way give; a row\n"
    "whose element its own reader refuses (a form an older version stored, which the class\n"
    "may upgrade) is handed on as it was stored.\n\n"
    "Args:\n"
    "    value: None (no rows) or a list of rows {\"content\": disk form}.\n\n"
    "Returns:\n"
    "    A new list value of this class, elements read in order.\n\n"
    "Raises:\n"
    "    VantryParseError: If `value` is neither None nor a list.\n"
    "    VantryTypeResolutionError: If the class is not parametrised.\n"
    "    VantryError: What reading an element raises.";

VANTRY_MODULE(haskett, m) {
    auto &s = S::create(m);
    m.doc() = module_doc;
    bind_container_module(m, s);
    m.attr("FieldList") = s.field_list;
    m.attr("ConfigType") = import_from(ostrel_module, "ConfigType");
    nb::object T = s.type_var("T", nb::arg("bound") = s.config_value);
    m.attr("T") = T;

    class_builder b("Haskett", m.attr("__name__"), class_doc);
    def_contained_type<state>(b);
    def_build_field_for_type(b, &build_field_for_type, field_doc);
    def_payloads_from<state, &rows>(b, defaults_doc, disk_doc);
    def_from_defaults(b, &from_defaults, from_defaults_doc);
    def_disk_reader<state, &read, &disk_payload>(b, disk_reader_doc);
    b.fast_classmethod(&content_type_subscription_def<state>);

    nb::object list_t = checked(host_api(PyObject_GetItem, (PyObject *) &PyList_Type, T.ptr()));
    s.haskett = b.build(nb::make_tuple(s.trumble, list_t, s.ostrel_data));
    note_contained_reader(s, s.haskett, "_contained_type");
    m.attr("Haskett") = s.haskett;
}
