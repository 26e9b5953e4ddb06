// halvorn.vantry.data.pellam: `Pellam`, the record-like composite
// configurable whose sub-fields are the record fields of its subclasses.
//
// Both class operations read the class's record fields and resolved
// annotations as the host's helpers give them; the reading is C++ and kept
// per class until the class, a base or one of their field or annotation
// tables changes (see configurable_access), so a changed class is read
// afresh.
// Reading a payload back parses primitive sub-fields, members of plain
// enumerations and nested composites directly, repeating the outside
// parser's rules for exactly those cases; anything else (and every payload
// that the fast path would refuse) goes to the parser itself. Its disk form
// is read the same way, each sub-field by its own type's disk reader, so a
// sub-field whose disk form is not its payload (an image collection) reads
// back what it wrote.
#include <vantry/configurable.h>
#include <vantry/configurable_api.h>
#include <vantry/pyops.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

constexpr const char *exceptions = "halvorn.vantry.core.exceptions";

setattrofunc python_class_setattro() {
    nb::dict ns;
    ns["__setattr__"] = import_from("builtins", "setattr");
    nb::object probe = invoke((PyObject *) &PyType_Type, {nb::str("probe"), nb::tuple(), ns});
    return ((PyTypeObject *) probe.ptr())->tp_setattro;
}

struct state {
    nb::object missing = import_from("dataclasses", "MISSING");
    nb::object enum_base = import_from("enum", "Enum");
    nb::object parse = import_from("halvorn.vantry.data.parse", "from_defaults");
    nb::object disk_parse = import_from("halvorn.vantry.data.parse", "from_disk_representation");
    nb::object build_defaults = import_from("halvorn.vantry.data.ostrel", "build_defaults");
    nb::object defaultdict = import_from("collections", "defaultdict");
    nb::object defaultdict_as_declared =
        import_from("halvorn.vantry.data.parse", "defaultdict_as_declared");
    nb::object build_field = import_from("halvorn.vantry.data.serialize", "build_field");
    nb::object instantiate_field = import_from("halvorn.vantry.data.serialize", "instantiate_field");
    nb::object vantry_error = import_from(exceptions, "VantryError");
    nb::object metadata_error = import_from(exceptions, "VantryMetadataError");
    nb::object validation_error = import_from(exceptions, "VantryValidationError");
    nb::object display_class_name = import_from("halvorn.vantry.core.naming", "display_class_name");
    nb::object display_value = import_from("halvorn.vantry.core.naming", "display_value");
    nb::object field_data = import_from("halvorn.vantry.fields.gastrel", "FieldData");
    nb::object type_key_class = import_from("halvorn.vantry.typing.lorvane", "type_key_class");

    nb::str default_ = intern("default");
    nb::str default_factory = intern("default_factory");
    nb::str fields = intern("fields");
    nb::str names = intern("names");
    nb::str content = intern("content");
    nb::str new_ = intern("__new__");
    nb::str post_init = intern("__post_init__");
    nb::str from_defaults = intern("from_defaults");
    nb::str disk_reader = intern("parse_from_disk_representation");
    nb::str qualname = intern("__qualname__");
    nb::str factory_name = intern("default_factory");
    nb::object field_keywords = keyword_names({"name", "value_type", "metadata"});
    nb::object parse_keywords = keyword_names({"data", "alias"});

    nb::object object_setattr = get_attr((PyObject *) &PyBaseObject_Type, intern("__setattr__"));
    // What a class written in Python, with a __setattr__ of its own, has as
    // its C-level setter: read once from such a class.
    setattrofunc python_setattro = python_class_setattro();

    configurable_access access;
    nb::object pellam;
    nb::object own_from_defaults;  // Pellam's own entries, for nested composites
    nb::object own_disk_reader;
};

using S = module_state<state>;

// ---------------------------------------------------------------------------
// Small helpers

nb::object class_label(nb::handle cls) { return invoke(S::get().display_class_name, {cls}); }

// ---------------------------------------------------------------------------
// build_field_for_type

/// "names": none, or a list, set or tuple of texts.
void check_names(nb::handle cls, nb::handle names) {
    auto &s = S::get();
    bool ok = PyList_Check(names.ptr()) || PyAnySet_Check(names.ptr()) || PyTuple_Check(names.ptr());
    if (ok && PyFrozenSet_Check(names.ptr()))
        ok = false;
    if (ok) {
        for (nb::handle item : names)
            if (!PyUnicode_Check(item.ptr())) {
                ok = false;
                break;
            }
    }
    if (!ok)
        raise_error(s.vantry_error, format("%S.build_field metadata[\"names\"] must be a list/set/tuple of str.",
                                           class_label(cls).ptr()));
}

/// A sub-field's default, into `sub_meta`: the value's attribute, else the
/// metadata's default or default factory, else the declared ones.
void resolve_default(nb::handle value, nb::handle f, nb::handle name, nb::handle sub_meta) {
    auto &s = S::get();
    // Read as getattr(value, name, MISSING): the marker itself counts as absent.
    if (nb::object current = optional_attr(value, name); current.is_valid() && !current.is(s.missing)) {
        dict_set(sub_meta, s.default_, current);
        return;
    }
    if (dict_has(sub_meta, s.default_))
        return;
    if (nb::object factory = dict_get(sub_meta, s.default_factory); factory.is_valid()) {
        dict_set(sub_meta, s.default_, factory());
        return;
    }
    nb::object declared = get_attr(f, s.access.rec.default_);
    if (!declared.is(s.missing)) {
        dict_set(sub_meta, s.default_, declared);
        return;
    }
    nb::object declared_factory = get_attr(f, s.access.rec.default_factory);
    if (!declared_factory.is(s.missing))
        dict_set(sub_meta, s.default_, declared_factory());
}

nb::object build_field_for_type(nb::handle cls, nb::handle value, nb::handle, nb::handle name,
                                nb::handle metadata) {
    auto &s = S::get();
    recursion_guard depth(" while building a record's field");
    require_text_or_none(name, "name");
    require_dict_or_none(metadata, "metadata");

    nb::object md = metadata.is_none() ? checked(PyDict_New()) : checked(PyDict_Copy(metadata.ptr()));
    if (dict_has(md, s.default_))
        raise_error(s.metadata_error, nb::str("Ambiguous default value."));
    nb::object field_name = nb::borrow(name);
    if (field_name.is_none() || PyUnicode_GET_LENGTH(field_name.ptr()) == 0)
        field_name = invoke(s.type_key_class, {cls});
    if (dict_has(md, s.fields))
        raise_error(s.metadata_error, nb::str("Ambiguous fields provided in metadata."));
    // The child list joins the keywords only after the sub-fields' own
    // settings have been taken out, so that a sub-field named "fields"
    // cannot take the child list for its settings.
    nb::object children = checked(PyList_New(0));

    nb::object hints = s.access.hints_of(cls);
    nb::object names = dict_pop(md, s.names);
    if (names.is_valid() && !names.is_none())
        check_names(cls, names);
    else
        names = nb::object();

    std::shared_ptr<const record_plan> plan = s.access.plan_of(cls, hints);
    for (const field_info &f : plan->fields) {
        nb::object field_meta = dict_pop(md, f.name);
        if (!field_meta.is_valid() || !truthy(field_meta))
            field_meta = checked(PyDict_New());
        if (names.is_valid()) {
            int listed = host_api(PySequence_Contains, names.ptr(), f.name.ptr());
            if (listed < 0)
                throw_pending();
            if (!listed)
                continue;
        }
        if (!PyDict_Check(field_meta.ptr()))
            raise_error(s.metadata_error,
                        format("Field metadata for %S.%S must be a dict, got %R.", class_label(cls).ptr(),
                               f.name.ptr(), (PyObject *) Py_TYPE(field_meta.ptr())));
        nb::object sub_meta = checked(PyDict_New());
        nb::object declared = get_attr(f.descriptor, s.access.rec.metadata);
        if (host_api(PyDict_Update, sub_meta.ptr(), declared.ptr()) || host_api(PyDict_Update, sub_meta.ptr(), field_meta.ptr()))
            throw_pending();
        resolve_default(value, f.descriptor, f.name, sub_meta);
        nb::object alias = s.access.field_type(f);
        nb::object child = invoke(s.build_field, {f.name, alias, sub_meta}, s.field_keywords);
        if (PyList_Append(children.ptr(), child.ptr()))
            throw_pending();
    }
    dict_pop(md, s.content);
    dict_set(md, s.fields, children);
    return invoke(s.instantiate_field, {s.field_data, field_name, md});
}

// ---------------------------------------------------------------------------
// from_defaults

/// The payload's keys that no record field accepts, in the order that
/// mixed keys fall back to: texts in their own order first, then any other
/// keys by class name and printable form, an order that never fails.
nb::object mixed_order(nb::handle extra) {
    nb::object texts = checked(PyList_New(0));
    nb::object others = checked(PyList_New(0));
    Py_ssize_t index = 0;
    for (nb::handle key : extra) {
        if (PyUnicode_Check(key.ptr())) {
            if (PyList_Append(texts.ptr(), key.ptr()))
                throw_pending();
            continue;
        }
        nb::object type_name = get_attr((PyObject *) Py_TYPE(key.ptr()), S::get().qualname);
        nb::object shown = checked(host_api(PyObject_Repr, key.ptr()));
        nb::object entry = nb::make_tuple(type_name, shown, index++, key);
        if (PyList_Append(others.ptr(), entry.ptr()))
            throw_pending();
    }
    if (PyList_Sort(texts.ptr()) || PyList_Sort(others.ptr()))
        throw_pending();
    for (nb::handle entry : others)
        if (PyList_Append(texts.ptr(), PyTuple_GET_ITEM(entry.ptr(), 3)))
            throw_pending();
    return texts;
}

/// The payload's keys that no record field accepts, sorted as `sorted()`
/// sorts them; keys that cannot be compared with each other (mixed types)
/// fall back to the mixed order.
nb::object sorted_extra(nb::handle extra) {
    nb::object keys = checked(PyList_GetSlice(extra.ptr(), 0, PY_SSIZE_T_MAX));
    if (host_api(PyList_Sort, keys.ptr()) == 0)
        return keys;
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        throw_pending();
    PyErr_Clear();
    return mixed_order(extra);
}

/// Refuses payload keys that name no record field. Keys of fields that
/// take no constructor parameter are accepted (and skipped when reading),
/// so a value reads back the payload that it builds.
void check_keys(nb::handle cls, nb::handle data, const record_plan &plan) {
    auto &s = S::get();
    nb::handle known = plan.names;
    nb::object extra = checked(PyList_New(0));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        nb::object held = nb::borrow(key);  // a key's hash may change the payload
        int found = host_api(PySet_Contains, known.ptr(), key);
        if (found < 0)
            throw_pending();
        if (!found && PyList_Append(extra.ptr(), key))
            throw_pending();
    }
    if (PyList_GET_SIZE(extra.ptr()) == 0)
        return;
    nb::object shown = checked(host_api(PyObject_Repr, sorted_extra(extra).ptr()));
    raise_error(s.validation_error,
                format("Unexpected fields for %S: %U", class_label(cls).ptr(), shown.ptr()));
}

/// Which form a record reads its sub-fields from: their defaults payloads,
/// or their disk representations, each read by the sub-field type's own
/// reader of that form.
enum class reading { defaults, disk };

nb::object read(nb::handle cls, nb::handle data, reading form);

/// True when the record class `alias` reads `form` as this class does.
bool reads_as_record(nb::handle alias, reading form) {
    auto &s = S::get();
    if (!configurable_access::uses(alias, s.from_defaults, s.own_from_defaults))
        return false;
    return form == reading::defaults ||
           configurable_access::uses(alias, s.disk_reader, s.own_disk_reader);
}

/// The parser's answer where it is certain and cheap: primitive classes
/// themselves and nested composites that read themselves as this class
/// does. A null object means: ask the parser. A primitive's disk form is
/// its payload.
nb::object fast_parse(nb::handle val, nb::handle alias, reading form) {
    auto &s = S::get();
    PyObject *tp = alias.ptr();
    PyObject *v = val.ptr();
    if (tp == (PyObject *) &PyBool_Type)
        return PyBool_Check(v) ? nb::borrow(v) : nb::object();
    if (tp == (PyObject *) &PyLong_Type)
        return PyLong_Check(v) ? nb::borrow(v) : nb::object();
    if (tp == (PyObject *) &PyFloat_Type) {
        if (PyFloat_Check(v))
            return nb::borrow(v);
        if (PyLong_Check(v) && !PyBool_Check(v))
            return checked(host_api(PyNumber_Float, v));
        return nb::object();
    }
    if (tp == (PyObject *) &PyUnicode_Type)
        return PyUnicode_Check(v) ? nb::borrow(v) : nb::object();
    if (tp == (PyObject *) &PyDict_Type)
        return PyDict_CheckExact(v) ? checked(PyDict_Copy(v)) : nb::object();
    if (!PyType_Check(tp))
        return nb::object();
    if (PyType_IsSubtype((PyTypeObject *) tp, (PyTypeObject *) s.access.ostrel().ptr()))
        return reads_as_record(alias, form) ? read(alias, val, form) : nb::object();
    // A member of the very enumeration declared, which is not configurable.
    if ((PyObject *) Py_TYPE(v) == tp && PyType_IsSubtype((PyTypeObject *) tp, (PyTypeObject *) s.enum_base.ptr()) &&
        !s.access.is_configurable_class(alias))
        return nb::borrow(v);
    return nb::object();
}

/// One sub-field's payload (or disk form) through the outside parser of
/// that form.
nb::object parse_field(nb::handle val, nb::handle alias, reading form) {
    auto &s = S::get();
    return invoke(form == reading::defaults ? s.parse : s.disk_parse, {val, alias}, s.parse_keywords);
}

/// A sub-field's declared default: its default, or what its default
/// factory makes; a null object when it declares neither.
nb::object declared_value(nb::handle f) {
    auto &s = S::get();
    nb::object declared = get_attr(f, s.access.rec.default_);
    if (!declared.is(s.missing))
        return declared;
    nb::object make = get_attr(f, s.access.rec.default_factory);
    return make.is(s.missing) ? nb::object() : make();
}

/// The default factory that a sub-field's declared default gives: the
/// factory of a `defaultdict` declared as its default, or made by its
/// default factory; a null object when it gives none.
nb::object declared_factory(nb::handle f) {
    auto &s = S::get();
    nb::object declared = declared_value(f);
    if (!declared.is_valid() || !PyObject_TypeCheck(declared.ptr(), (PyTypeObject *) s.defaultdict.ptr()))
        return nb::object();
    nb::object factory = get_attr(declared, s.factory_name);
    return factory.is_none() ? nb::object() : factory;
}

/// True when `alias` is `defaultdict` or a class derived from it and `val`
/// is no value of it: a stored form that names neither the class nor its
/// factory (a disk form read back from JSON).
bool names_no_defaultdict(nb::handle alias, nb::handle val) {
    auto &s = S::get();
    if (!PyType_Check(alias.ptr()) ||
        !PyType_IsSubtype((PyTypeObject *) alias.ptr(), (PyTypeObject *) s.defaultdict.ptr()))
        return false;
    return !PyObject_TypeCheck(val.ptr(), (PyTypeObject *) alias.ptr());
}

/// One sub-field's value from its payload (or disk form): the fast path's,
/// else the outside parser's. A `defaultdict` class read from a form that
/// names no value of it is read from the sub-field's declared default where
/// that is a value of the class (its factory, and the rest of what it
/// holds); one read back without a factory otherwise takes the one that the
/// declared default gives, so it behaves as the value that was saved.
nb::object parse_sub_field(const field_info &f, nb::handle val, reading form) {
    auto &s = S::get();
    nb::object alias = s.access.field_type(f);
    if (nb::object parsed = fast_parse(val, alias, form); parsed.is_valid())
        return parsed;
    if (names_no_defaultdict(alias, val)) {
        nb::object declared = declared_value(f.descriptor);
        if (declared.is_valid() && PyObject_TypeCheck(declared.ptr(), (PyTypeObject *) alias.ptr()))
            return invoke(s.defaultdict_as_declared, {alias, val, declared});
    }
    nb::object value = parse_field(val, alias, form);
    if (PyObject_TypeCheck(value.ptr(), (PyTypeObject *) s.defaultdict.ptr()) &&
        get_attr(value, s.factory_name).is_none())
        if (nb::object factory = declared_factory(f.descriptor); factory.is_valid())
            set_attr(value, s.factory_name, factory);
    return value;
}

[[noreturn]] void parse_failure(nb::handle cls, nb::handle name, nb::handle val, const nb::python_error &e) {
    auto &s = S::get();
    nb::object shown = invoke(s.display_value, {val});
    raise_error(s.vantry_error,
                format("Failed to parse field %S.%S from %R instance %R.", class_label(cls).ptr(), name.ptr(),
                       (PyObject *) Py_TYPE(val.ptr()), shown.ptr()),
                e.value(), e.value());
}

/// A sub-field absent from the payload (or taking no constructor
/// parameter): its declared default or default factory, else an error for
/// a required one; a null object leaves the attribute unset.
nb::object absent_value(nb::handle f, nb::handle name, bool init) {
    auto &s = S::get();
    nb::object declared = get_attr(f, s.access.rec.default_);
    if (!declared.is(s.missing))
        return declared;
    nb::object factory = get_attr(f, s.access.rec.default_factory);
    if (!factory.is(s.missing))
        return factory();
    if (init)
        raise_error(s.vantry_error,
                    format("Attribute %S does not have a default / default factory and is not provided but "
                           "required for initialization!",
                           name.ptr()));
    return nb::object();
}

/// True when `object.__setattr__` is the generic setter for instances of
/// `tp`: no class along its bases, other than classes written in Python,
/// sets attributes its own way.
bool generic_setattr_applies(PyTypeObject *tp) {
    for (; tp; tp = tp->tp_base) {
        if (tp->tp_setattro == PyObject_GenericSetAttr)
            return true;
        if (tp->tp_setattro != S::get().python_setattro)
            return false;
    }
    return false;
}

/// `object.__setattr__(inst, name, value)`: the generic setter directly in
/// the common case. An instance whose C-level class sets attributes its own
/// way (a class that an odd `__new__` returned, whose attribute caches the
/// generic setter would leave stale) goes to the host's setter, which
/// refuses it.
void base_setattr(nb::handle inst, nb::handle name, nb::handle value) {
    if (generic_setattr_applies(Py_TYPE(inst.ptr()))) {
        if (host_api(PyObject_GenericSetAttr, inst.ptr(), name.ptr(), value.ptr()))
            throw_pending();
        return;
    }
    invoke(S::get().object_setattr, {inst, name, value});
}

nb::object new_instance(nb::handle cls) {
    auto &s = S::get();
    nb::object make = get_attr(cls, s.new_);
    return invoke(make, {cls});
}

/// Reads a payload of the defaults payload's shape; `form` names which
/// reader each sub-field goes to.
nb::object read(nb::handle cls, nb::handle data, reading form) {
    auto &s = S::get();
    recursion_guard depth(" while reading a record's payload");
    if (data.is_none())
        raise_error(s.vantry_error, format("Expected dict data for %S, got None.", class_label(cls).ptr()));
    if (!PyDict_Check(data.ptr()))
        raise_error(s.vantry_error, format("Expected dict data for %S, got %R.", class_label(cls).ptr(),
                                           (PyObject *) Py_TYPE(data.ptr())));
    nb::object hints = s.access.hints_of(cls);
    nb::object inst = new_instance(cls);
    std::shared_ptr<const record_plan> plan = s.access.plan_of(cls, hints);
    check_keys(cls, data, *plan);

    for (const field_info &f : plan->fields) {
        nb::object value;
        // Fields that take no constructor parameter are read from the
        // payload too: the instance is built without its constructor.
        nb::object val = dict_get(data, f.name);
        if (val.is_valid()) {
            try {
                value = parse_sub_field(f, val, form);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception))
                    throw;
                parse_failure(cls, f.name, val, e);
            }
        } else {
            value = absent_value(f.descriptor, f.name, f.init);
        }
        if (value.is_valid())
            base_setattr(inst, f.name, value);
    }
    nb::object post_init = find_attr(inst, s.post_init);
    if (post_init.is_valid() && PyCallable_Check(post_init.ptr()))
        post_init();
    return inst;
}

nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle) {
    return read(cls, data, reading::defaults);
}

/// The defaults payload that a disk form stands for: the same entries,
/// each sub-field's read by its field type's own disk reader and given as
/// its defaults payload. A sub-field that its reader refuses stays as it
/// was stored, for the class's own reader to judge (it may upgrade what an
/// older version stored); so does anything but a dictionary.
nb::object disk_payload(nb::handle cls, nb::handle value) {
    auto &s = S::get();
    if (!PyDict_Check(value.ptr()))
        return nb::borrow(value);
    recursion_guard depth(" while reading a record's payload");
    std::shared_ptr<const record_plan> plan = s.access.plan_of(cls, s.access.hints_of(cls));
    nb::object payload = checked(PyDict_Copy(value.ptr()));
    for (const field_info &f : plan->fields) {
        nb::object val = dict_get(value, f.name);
        if (!val.is_valid())
            continue;
        nb::object read_back;
        try {
            read_back = invoke(s.build_defaults, {parse_sub_field(f, val, reading::disk)});
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            continue;
        }
        dict_set(payload, f.name, read_back);
    }
    return payload;
}

nb::object parse_from_disk_representation(nb::handle cls, nb::handle value) {
    return read_disk_form(
        cls, value, S::get().own_from_defaults, [&] { return read(cls, value, reading::disk); },
        [&] { return disk_payload(cls, value); });
}

// ---------------------------------------------------------------------------
// The class

constexpr const char *field_doc =
    "Create a UI field representation for any sort of value, including the defaults.\n\n"
    "Args:\n"
    "    value: The input value if available.\n"
    "    type_specification: Optional wrapper type for configurable data.\n"
    "    name: Name of the field.\n"
    "    metadata: Field metadata, including display name and description.\n\n"
    "Returns:\n"
    "    BaseField: The suitable UI representation.\n\n"
    "One child field per record field, in declaration order, built by\n"
    "`halvorn.vantry.data.serialize.build_field` with the field's resolved annotation; each\n"
    "child's default comes from `value`, then the metadata, then the declaration. The\n"
    "metadata may hold \"names\" (a list, set or tuple of the sub-fields to show) and, under\n"
    "a sub-field's name, that sub-field's own settings dict. `type_specification` is not\n"
    "used. A None or empty `name` gives the class's type key.\n\n"
    "Raises:\n"
    "    VantryMetadataError: If the metadata holds \"default\" or \"fields\", or a sub-field's\n"
    "        settings are not a dict.\n"
    "    VantryError: If \"names\" is not a list/set/tuple of str, or a child field cannot\n"
    "        be built.\n"
    "    TypeError: If `name` is not text or None, or `metadata` not a dict or None.";

constexpr const char *defaults_doc =
    "Create an instance from UI defaults data.\n\n"
    "The instance is made without running the constructor: each present entry is parsed\n"
    "for its field's annotation, absent ones take the declared default or default factory,\n"
    "and `__post_init__` runs last when the class has one.\n\n"
    "Args:\n"
    "    data: The defaults payload: a dict from sub-field name to that sub-field's payload.\n"
    "    alias: Accepted and not used.\n\n"
    "Returns:\n"
    "    Pellam: A new instance of the class.\n\n"
    "Raises:\n"
    "    VantryError: If the input cannot be parsed for this type: `data` is not a dict, a\n"
    "        sub-field fails to parse (caused by the parser's error) or a required sub-field\n"
    "        is missing.\n"
    "    VantryValidationError: If `data` holds keys that are not constructor fields.";

constexpr const char *disk_doc =
    "Read an instance back from its disk representation.\n\n"
    "As `from_defaults`, with each present entry read by its field type's own disk reader\n"
    "(`parse_from_disk_representation`), so a sub-field whose disk form differs from its\n"
    "defaults payload (an image collection, say) reads back what it wrote. A class that\n"
    "replaces `from_defaults` is read through it, from the defaults payload that the\n"
    "sub-fields read back this way give; a sub-field that its own reader refuses (a form\n"
    "an older version stored, which the class may upgrade) is handed on as it was stored.\n\n"
    "Args:\n"
    "    value: The disk representation: a dict from sub-field name to that sub-field's\n"
    "        disk form.\n\n"
    "Returns:\n"
    "    Pellam: A new instance of the class.\n\n"
    "Raises:\n"
    "    VantryError: As `from_defaults`.\n"
    "    VantryValidationError: If `value` holds keys that are not constructor fields.";

nb::object make_pellam(nb::module_ &m) {
    auto &s = S::get();
    class_builder b("Pellam", m.attr("__name__"), "Nested dataclass content for grouped input fields.");
    b.classmethod("build_field_for_type", &build_field_for_type, nb::arg("cls"),
                  nb::arg("value").none() = nb::none(), nb::arg("type_specification").none() = nb::none(),
                  nb::arg("name").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
                  field_doc);
    b.classmethod("from_defaults", &from_defaults, nb::arg("cls"), nb::arg("data").none(),
                  nb::arg("alias").none() = nb::none(), defaults_doc);
    b.classmethod("parse_from_disk_representation", &parse_from_disk_representation, nb::arg("cls"),
                  nb::arg("value").none(), disk_doc);
    return b.build_record(nb::make_tuple(s.access.ostrel()));
}

}  // namespace

VANTRY_MODULE(pellam, m) {
    auto &s = S::create(m);
    m.doc() = "The record-like composite configurable.\n\n"
              "Names:\n"
              "    Pellam: the composite configurable: the base of a host's configuration record\n"
              "        class (a dataclass) whose annotated fields are its sub-fields; its field\n"
              "        groups the sub-fields' fields, and its defaults payload is a dict of their\n"
              "        payloads. Composites nest.";
    nb::object ostrel = import_from("halvorn.vantry.data.ostrel", "OstrelData");
    s.access.bind(ostrel);

    // The module's own names, as its source binds them when it loads.
    m.attr("dataclass") = import_from("dataclasses", "dataclass");
    m.attr("MISSING") = s.missing;
    for (const char *name : {"Any", "get_type_hints", "Type"})
        m.attr(name) = import_from("typing", name);
    m.attr("OstrelData") = ostrel;
    m.attr("WrapperAlias") = import_from("halvorn.vantry.data.ostrel", "WrapperAlias");
    m.attr("from_defaults") = s.parse;
    m.attr("build_field") = s.build_field;
    m.attr("instantiate_field") = s.instantiate_field;
    m.attr("VantryError") = s.vantry_error;
    m.attr("VantryMetadataError") = s.metadata_error;
    m.attr("VantryValidationError") = s.validation_error;
    m.attr("display_class_name") = s.display_class_name;
    m.attr("display_value") = s.display_value;
    m.attr("BaseField") = import_from("halvorn.vantry.fields.gastrel", "BaseField");
    m.attr("FieldData") = s.field_data;
    m.attr("type_key_class") = s.type_key_class;

    s.pellam = make_pellam(m);
    s.own_from_defaults = configurable_access::own_entry(s.pellam, s.from_defaults);
    s.own_disk_reader = configurable_access::own_entry(s.pellam, s.disk_reader);
    m.attr("Pellam") = s.pellam;
}
