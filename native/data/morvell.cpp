// halvorn.vantry.data.morvell: `Morvell`, the union configurable. A record
// with one field, `content`, holding a value of one of the member types of
// the union the class is subscribed with (`Morvell[A | B]`).
//
// The selection is never stored: it is the type key of the member that the
// content belongs to, derived from the content on every read. The field
// has one child per member, named by the member's type key; the defaults
// payload is {"selection": key, key: payload}. On disk it keeps that shape
// with the content written by its own disk writer, which the inherited
// reader (`from_defaults`) reads back.
#include <vantry/containers.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

struct state : container_api {
    nb::object field_union = import_from(gastrel_module, "FieldUnion");
    nb::object require_valid_config_value =
        import_from(ostrel_module, "require_valid_config_value");
    nb::object resolve_generic_args = import_from(lorvane_module, "resolve_generic_args");
    nb::object get_args = import_from("typing", "get_args");
    nb::object union_ = import_from("typing", "Union");
    nb::object union_type = import_from("types", "UnionType");
    nb::object weak_ref = import_from("weakref", "ref");

    // Member tables of the parametrised classes: the class, held weakly,
    // mapped to (weak references to its member classes, their type keys).
    nb::object tables = import_from("weakref", "WeakKeyDictionary")();
    nb::object table_refs = get_attr(tables, intern("data"));

    nb::str selection = intern("selection");
    nb::str args_name = intern("__args__");
    nb::str selected = intern("selected");
    nb::str type_args = intern("__type_args__");

    nb::object morvell;  // the class, made at load
};

using S = module_state<state>;

bool is_union_origin(nb::handle origin) {
    auto &s = S::get();
    return origin.is(s.union_) || origin.is(s.union_type);
}

/// The origin of a type form; a `A | B` union is answered without a call.
nb::object origin_of(nb::handle tp) {
    auto &s = S::get();
    if (Py_TYPE(tp.ptr()) == (PyTypeObject *) s.union_type.ptr())
        return s.union_type;
    return invoke(s.get_origin, {tp});
}

[[noreturn]] void refuse(nb::handle cls, const char *fmt) {
    auto &s = S::get();
    raise_error(s.type_resolution_error, format(fmt, display(s, cls).ptr()));
}

/// Every member type must pass the configuration-type check.
void require_member_types(nb::handle cls, nb::handle params) {
    auto &s = S::get();
    for (nb::handle param : params) {
        if (plainly_configurable(s, param))
            continue;
        if (auto refusal = config_type_refusal(s, param))
            raise_error(s.type_resolution_error,
                        format("%U parameter must be PrimitiveType or OstrelData: %U",
                               display(s, cls).ptr(), error_text(*refusal).ptr()),
                        nb::handle(), refusal->value());
    }
}

/// The member classes of the union that `alias` names, in argument order.
nb::object contained_types(nb::handle cls, nb::handle alias) {
    auto &s = S::get();
    nb::object arg = generic_argument(s, cls, alias);
    if (arg.is_none() || !is_union_origin(origin_of(arg)))
        refuse(cls, "%U parameter must be Union of PrimitiveTypes or OstrelData.");
    nb::object params = invoke(s.resolve_generic_args, {arg});
    if (!truthy(params))
        refuse(cls, "%U must be of Union | UnionType with at least one argument.");
    require_member_types(cls, params);

    nb::object members = checked(PyList_New(0));
    for (nb::handle param : params) {
        nb::object member = origin_or_self(s, param);
        if (!PyType_Check(member.ptr()))
            raise_error(s.type_resolution_error,
                        format("%U members must be runtime types, got %R.",
                               display(s, cls).ptr(), param.ptr()));
        if (PyList_Append(members.ptr(), member.ptr()))
            throw_pending();
    }
    return members;
}

/// The member classes of a union alias with their type keys, as two
/// tuples of equal length.
struct member_table {
    nb::object members;
    nb::object keys;
};

/// The table of the member classes `members` (any sequence).
member_table table_of(nb::handle members_seq) {
    auto &s = S::get();
    nb::object members = checked(PySequence_Tuple(members_seq.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(members.ptr());
    nb::object keys = checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(
            keys.ptr(), i,
            invoke(s.type_key_class, {PyTuple_GET_ITEM(members.ptr(), i)}).release().ptr());
    return {members, keys};
}

member_table compute_table(nb::handle cls, nb::handle alias) {
    return table_of(contained_types(cls, alias));
}

/// The table of a parametrised class, derived once per class: its type
/// arguments never change after it is made, and neither do the keys of
/// its member classes. The class's argument holds its members, so their
/// weak references live as long as the entry; they are weak so that a
/// member whose own annotations name the union cannot keep it alive.
/// Aliases that are not classes, and classes with an origin of their own,
/// are derived afresh on every call.
member_table members_of(nb::handle cls, nb::handle alias) {
    auto &s = S::get();
    bool cacheable = PyType_Check(alias.ptr()) && origin_class(s, cls).is(s.morvell);
    if (cacheable) {
        nb::object probe = checked(PyWeakref_NewRef(alias.ptr(), nullptr));
        if (nb::object entry = dict_get(s.table_refs, probe); entry.is_valid()) {
            nb::handle refs = PyTuple_GET_ITEM(entry.ptr(), 0);
            Py_ssize_t n = PyTuple_GET_SIZE(refs.ptr());
            nb::object members = checked(PyTuple_New(n));
            bool alive = true;
            for (Py_ssize_t i = 0; i < n && alive; ++i) {
                PyObject *member = PyWeakref_GetObject(PyTuple_GET_ITEM(refs.ptr(), i));
                alive = member && member != Py_None;
                if (alive)
                    PyTuple_SET_ITEM(members.ptr(), i, Py_NewRef(member));
            }
            if (alive)
                return {members, nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1))};
        }
    }
    member_table table = compute_table(cls, alias);
    if (cacheable) {
        Py_ssize_t n = PyTuple_GET_SIZE(table.members.ptr());
        nb::object refs = checked(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(
                refs.ptr(), i,
                invoke(s.weak_ref, {PyTuple_GET_ITEM(table.members.ptr(), i)}).release().ptr());
        if (PyObject_SetItem(s.tables.ptr(), alias.ptr(),
                             nb::make_tuple(refs, table.keys).ptr()))
            throw_pending();
    }
    return table;
}

/// The members that `cls._contained_types(alias)` gives, with their type
/// keys: the union's own reading (held per class) unless the class declares
/// its own, which is asked afresh on every call.
member_table members_for(nb::handle cls, nb::handle alias) {
    auto &s = S::get();
    if (own_contained_reader(s, cls))
        return members_of(cls, alias);
    return table_of(invoke(get_attr(cls, s.contained_name), {alias}));
}

/// The selected key of a content. The content's own class names it when
/// that class's key is a member's key; otherwise (a subclass of a member,
/// `True` among `int | str`) the first member that the content is an
/// instance of names it, so that the selection always names a member the
/// value can be read back as. Outside every member, the content's own key.
nb::object selected(nb::handle self) {
    auto &s = S::get();
    nb::object content = get_attr(self, s.content);
    if (content.is_none())
        return content;
    try {
        invoke(s.require_valid_config_value, {content});
    } catch (nb::python_error &e) {
        if (!e.matches(s.vantry_error))
            throw;
        raise_error(s.validation_error,
                    format("Invalid Morvell content: %U: %U.", type_repr(content).ptr(),
                           error_text(e).ptr()),
                    nb::handle(), e.value());
    }
    nb::handle cls = (PyObject *) Py_TYPE(self.ptr());
    nb::handle own_cls = (PyObject *) Py_TYPE(content.ptr());
    if (attr_or_none(cls, s.type_args).is_none())
        return invoke(s.type_key_class, {own_cls});
    member_table table = members_for(cls, cls);
    Py_ssize_t n = PyTuple_GET_SIZE(table.members.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(table.members.ptr(), i) == own_cls.ptr())
            return nb::borrow(PyTuple_GET_ITEM(table.keys.ptr(), i));
    nb::object own = invoke(s.type_key_class, {own_cls});
    for (Py_ssize_t i = 0; i < n; ++i)
        if (equal(PyTuple_GET_ITEM(table.keys.ptr(), i), own))
            return own;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (is_instance(content, PyTuple_GET_ITEM(table.members.ptr(), i)))
            return nb::borrow(PyTuple_GET_ITEM(table.keys.ptr(), i));
    return own;
}

nb::object build_field_for_type(nb::handle cls, nb::handle value, nb::handle type_specification,
                                nb::handle name, nb::handle metadata) {
    auto &s = S::get();
    nb::dict md = working_metadata(s, name, metadata);
    nb::object spec = specification_or_alias(s, cls, type_specification);
    nb::object field = field_name(s, cls, name);
    nb::object key = nb::none(), content = nb::none();
    if (!value.is_none()) {
        key = get_attr(value, s.selected);
        content = get_attr(value, s.content);
    }

    member_table table = members_for(cls, spec);
    nb::object children = checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(table.members.ptr()); ++i) {
        nb::handle member = PyTuple_GET_ITEM(table.members.ptr(), i);
        nb::handle member_key = PyTuple_GET_ITEM(table.keys.ptr(), i);
        bool chosen = !key.is_none() && equal(member_key, key) && is_instance(content, member);
        nb::object settings = dict_get(md, member_key);
        dict_pop(md, member_key);
        if (!settings.is_valid() || settings.is_none())
            settings = nb::dict();
        if (!PyDict_Check(settings.ptr()))
            raise_error(s.metadata_error,
                        format("Field metadata for %U.%S must be a dict, got %U.",
                               display(s, cls).ptr(), member_key.ptr(), type_repr(settings).ptr()));
        if (dict_has(settings, s.default_))
            raise_error(s.metadata_error, format("Ambiguous default value for union member %U.%S.",
                                                 display(s, cls).ptr(), member_key.ptr()));
        nb::dict child_md;
        if (PyDict_Update(child_md.ptr(), settings.ptr()))
            throw_pending();
        dict_set(child_md, s.default_, chosen ? content : nb::none());
        if (PyList_Append(children.ptr(), build_child(s, member, member_key, child_md).ptr()))
            throw_pending();
    }
    dict_set(md, s.fields, children);
    dict_set(md, s.default_, key);
    return instantiate(s, s.field_union, field, md);
}

/// {"selection": key, key: write(content)}: the defaults payload and, with
/// the disk writer, the disk representation.
nb::object payload(nb::handle self, nb::handle write) {
    auto &s = S::get();
    nb::object key = get_attr(self, s.selected);
    nb::handle cls = (PyObject *) Py_TYPE(self.ptr());
    if (key.is_none())
        raise_error(s.validation_error,
                    format("%U needs an active selection.", display(s, cls).ptr()));
    nb::object content = get_attr(self, s.content);
    if (content.is_none())
        raise_error(s.validation_error, format("%U selection %R has no content.",
                                               display(s, cls).ptr(), key.ptr()));
    nb::dict result;
    dict_set(result, s.selection, key);
    dict_set(result, key, invoke(write, {content}));
    return result;
}

nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle alias) {
    auto &s = S::get();
    recursion_guard depth(" while reading a container's payload");
    member_table table = members_for(cls, truthy(alias) ? alias : cls);
    if (!PyDict_Check(data.ptr()))
        raise_error(s.parse_error, format("Expected dict data for %U, got %U.",
                                          display(s, cls).ptr(), type_repr(data).ptr()));
    nb::object selection = dict_get(data, s.selection);
    if (!selection.is_valid() || !truthy(selection))
        raise_error(s.validation_error,
                    format("%U requires an active selection.", display(s, cls).ptr()));
    if (!PyUnicode_Check(selection.ptr()))
        raise_error(s.parse_error, format("%U selection must be str, got %U.",
                                          display(s, cls).ptr(), type_repr(selection).ptr()));

    nb::object member;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(table.keys.ptr()); ++i)
        if (equal(PyTuple_GET_ITEM(table.keys.ptr(), i), selection)) {
            member = nb::borrow(PyTuple_GET_ITEM(table.members.ptr(), i));
            break;
        }
    if (!member.is_valid())
        raise_error(s.validation_error, format("%U selection %R is not a valid member.",
                                               display(s, cls).ptr(), selection.ptr()));
    nb::object entry = dict_get(data, selection);
    if (!entry.is_valid())
        raise_error(s.validation_error, format("%U selection %R is missing its content payload.",
                                               display(s, cls).ptr(), selection.ptr()));

    nb::object content = parse_payload(s, entry, member);
    if (!truthy(invoke(s.is_instance_of, {content, member})))
        raise_error(s.validation_error, format("%U selection %R produced incompatible content.",
                                               display(s, cls).ptr(), selection.ptr()));
    try {
        return invoke(cls, {content});
    } catch (nb::python_error &e) {
        if (e.matches(s.vantry_error) || !is_ordinary(e))
            throw;
        nb::object content_cls = display(s, (PyObject *) Py_TYPE(content.ptr()));
        raise_error(s.parse_error,
                    format("Could not instantiate %U with selection %R and content of type %U.",
                           display(s, cls).ptr(), selection.ptr(), content_cls.ptr()),
                    e.value(), e.value());
    }
}

/// The subscription test: a union whose every member is configurable.
void require_union(nb::handle cls, nb::handle item) {
    auto &s = S::get();
    if (!is_union_origin(origin_of(item)))
        raise_error(s.type_resolution_error,
                    format("%U parameter must be Union[A, B, ...] or A | B | ..., got %R.",
                           display(s, cls).ptr(), item.ptr()));
    // The members of an `A | B` union are its own attribute; other union
    // forms ask the host.
    nb::object args = Py_TYPE(item.ptr()) == (PyTypeObject *) s.union_type.ptr()
                          ? get_attr(item, s.args_name)
                          : invoke(s.get_args, {item});
    if (!truthy(args))
        refuse(cls, "%U must have Union/UnionType arguments .");
    require_member_types(cls, args);
}

PyObject *class_getitem(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return class_getitem_entry(nargs, [&] {
        require_union(args[0], args[1]);
        return subscribe(S::get(), args[0], args[1]);
    });
}

PyMethodDef class_getitem_def = {
    "__class_getitem__", (PyCFunction) (void (*)()) class_getitem, METH_FASTCALL,
    "__class_getitem__($cls, item, /)\n--\n\n"
    "The class parametrised with a union of member types: `Morvell[A | B]`.\n\n"
    "`item` is checked on every subscription, then the class is made once per argument\n"
    "and cached.\n\n"
    "Args:\n"
    "    item: A union, `A | B | ...` or `Union[A, B, ...]`, of primitive or configurable\n"
    "        classes.\n\n"
    "Returns:\n"
    "    type: The parametrised subclass, whose `__type_args__` holds `item`.\n\n"
    "Raises:\n"
    "    VantryTypeResolutionError: If `item` is not a union, or a member is not a\n"
    "        configurable or primitive type."};

constexpr const char *module_doc =
    "The union configurable: one value of one of several member types.\n\n"
    "Names:\n"
    "    Morvell: the union configurable, declared by subscription: `Morvell[A | B]` holds\n"
    "        one value of A or of B (each a primitive or configurable class); the user picks\n"
    "        the member. Its field (FieldUnion) has one child field per member, named by the\n"
    "        member's type key. Write `Morvell[A | B]` where an annotation would say `A | B`.\n"
    "    U: the type variable of the content, bound to ConfigValue.";

constexpr const char *class_doc =
    "Union content: one value of one of several member types.\n\n"
    "A record with one field, `content` (default None: nothing selected). The selection is\n"
    "the type key of the member the content belongs to, derived on every read (`selected`).\n"
    "Defaults payload: {\"selection\": key, key: the content's payload}; the disk\n"
    "representation has the same shape with the content's disk representation.";

constexpr const char *contained_doc =
    "The member classes that `alias` names for this class, in argument order.\n\n"
    "Args:\n"
    "    alias: A parametrised form of this class, or a generic alias of one.\n\n"
    "Returns:\n"
    "    list: The member classes (a member's origin when it is a generic alias).\n\n"
    "Raises:\n"
    "    VantryTypeResolutionError: If `alias` is not a form of this class, carries no\n"
    "        union argument, or a member is not a configurable runtime type.";

constexpr const char *selected_doc =
    "The type key of the selected member, or None when there is no content.\n\n"
    "Raises:\n"
    "    VantryValidationError: If the content is neither configurable nor primitive.";

constexpr const char *field_doc =
    "Build the union field (FieldUnion) of this class.\n\n"
    "Args:\n"
    "    value: A union value whose content becomes the selected child's default and whose\n"
    "        selection the field's default; None for no selection.\n"
    "    type_specification: The full annotation; None means the class's own alias.\n"
    "    name: Name of the field; None or empty gives the class's type key.\n"
    "    metadata: Field metadata; an entry under a member's type key (a dict) holds that\n"
    "        member's child settings.\n\n"
    "Returns:\n"
    "    BaseField: The union field, or the field class that metadata \"input\" names.\n\n"
    "Raises:\n"
    "    VantryMetadataError: If the metadata or a member's settings hold \"default\", or a\n"
    "        member's settings are not a dict.\n"
    "    VantryTypeResolutionError: If the class is not parametrised with a union.\n"
    "    TypeError: If `name` is not text or None, or `metadata` not a dict or None.";

constexpr const char *defaults_doc =
    "The defaults payload: {\"selection\": key, key: the content's defaults payload}.\n\n"
    "Returns:\n"
    "    dict: A new payload.\n\n"
    "Raises:\n"
    "    VantryValidationError: If nothing is selected or the selection has no content.";

constexpr const char *disk_doc =
    "The disk representation: {\"selection\": key, key: the content's disk\n"
    "representation}; `from_defaults` reads it back.\n\n"
    "Returns:\n"
    "    dict: A new dictionary.\n\n"
    "Raises:\n"
    "    VantryValidationError: If nothing is selected or the selection has no content.";

constexpr const char *from_defaults_doc =
    "Read a value of this class back from its defaults payload.\n\n"
    "Args:\n"
    "    data: The payload {\"selection\": key, key: payload}; other entries are ignored.\n"
    "    alias: The declared type that names the members; None means this class.\n\n"
    "Returns:\n"
    "    A new value of this class holding the parsed content of the selected member.\n\n"
    "Raises:\n"
    "    VantryParseError: If `data` is not a dict, the selection is not text, or the value\n"
    "        cannot be constructed.\n"
    "    VantryValidationError: If there is no selection, it names no member, its payload\n"
    "        is missing, or the parsed content is not of the member's type.\n"
    "    VantryTypeResolutionError: If no union of members is known.";

}  // namespace

NB_MODULE(morvell, m) {
    auto &s = S::create(m);
    m.doc() = module_doc;
    bind_container_module(m, s);
    m.attr("FieldUnion") = s.field_union;
    m.attr("require_valid_config_value") = s.require_valid_config_value;
    m.attr("resolve_generic_args") = s.resolve_generic_args;
    m.attr("get_args") = s.get_args;
    m.attr("Union") = s.union_;
    m.attr("UnionType") = s.union_type;
    nb::object U = s.type_var("U", nb::arg("bound") = s.config_value);
    m.attr("U") = U;

    class_builder b("Morvell", m.attr("__name__"), class_doc);
    b.attr("content", nb::none(), checked(PyNumber_Or(s.config_value.ptr(), Py_None)));
    b.classmethod("_contained_types", &contained_types, nb::arg("cls"), nb::arg("alias").none(),
                  contained_doc);
    b.property("selected", &selected, selected_doc);
    def_build_field_for_type(b, &build_field_for_type, field_doc);
    def_payloads_from<state, &payload>(b, defaults_doc, disk_doc);
    def_from_defaults(b, &from_defaults, from_defaults_doc);
    b.fast_classmethod(&class_getitem_def);

    nb::object generic_u = checked(PyObject_GetItem(s.generic.ptr(), U.ptr()));
    s.morvell = b.build_record(nb::make_tuple(s.trumble, generic_u, s.ostrel_data));
    note_contained_reader(s, s.morvell, "_contained_types");
    m.attr("Morvell") = s.morvell;
}
