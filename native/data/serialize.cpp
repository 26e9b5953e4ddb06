// halvorn.vantry.data.serialize: the field builder. `build_field` turns one
// annotation into a user-interface field, handing configurable classes to
// their own builders; `instantiate_field` is the one place where a field
// object is constructed. Neither changes the metadata its caller passes.
#include <vantry/pyops.h>
#include <vantry/records.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

constexpr const char *exceptions = "halvorn.vantry.core.exceptions";
constexpr const char *gastrel = "halvorn.vantry.fields.gastrel";

// Imported objects and interned key strings shared by the functions below, which reach them
// through S::get(). The members are initialised when S::create builds the state at module load, so
// a failing import shows up there and not in the middle of a field build.
struct state {
    nb::object enum_base = import_from("enum", "Enum");
    nb::object union_form = import_from("typing", "Union");
    nb::object union_type = import_from("types", "UnionType");
    nb::object get_origin = import_from("typing", "get_origin");
    nb::object get_args = import_from("typing", "get_args");
    nb::object validation_error = import_from("pydantic", "ValidationError");
    nb::object ostrel = import_from("halvorn.vantry.data.ostrel", "OstrelData");
    nb::object vantry_error = import_from(exceptions, "VantryError");
    nb::object type_resolution_error = import_from(exceptions, "VantryTypeResolutionError");
    nb::object schema_error = import_from(exceptions, "VantrySchemaError");
    nb::object base_field = import_from(gastrel, "BaseField");
    nb::object field_enum = import_from(gastrel, "FieldEnum");
    nb::object field_bool = import_from(gastrel, "FieldBool");
    nb::object field_integer = import_from(gastrel, "FieldInteger");
    nb::object field_float = import_from(gastrel, "FieldFloat");
    nb::object field_json_text = import_from(gastrel, "FieldJsonText");
    nb::object field_string = import_from(gastrel, "FieldString");
    nb::object is_subclass_of = import_from("halvorn.vantry.utils.utils", "is_subclass_of");

    nb::str default_ = intern("default");
    nb::str default_factory = intern("default_factory");
    nb::str name = intern("name");
    nb::str input = intern("input");
    nb::str display_name = intern("display_name");
    nb::str options = intern("options");
    nb::str text = intern("text");
    nb::str value = intern("value");
    nb::str dunder_name = intern("__name__");
    nb::str capitalize = intern("capitalize");
    nb::str build_field_for_type = intern("build_field_for_type");
    nb::str separator = intern(", ");
    // These names pair by position with the arguments {value, name, copy, annotation} that
    // build_field passes to a configurable class's builder. Reordering one list without the other
    // would hand the builder its values under the wrong keywords.
    nb::object builder_keywords =
        keyword_names({"value", "name", "metadata", "type_specification"});
};

using S = module_state<state>;

/// A new dictionary with the entries of `metadata` (none gives an empty one).
nb::object copy_metadata(nb::handle metadata, bool none_allowed) {
    if (metadata.is_none() && none_allowed)
        return checked(PyDict_New());
    if (!PyDict_Check(metadata.ptr()))
        raise_builtin(PyExc_TypeError, none_allowed ? "metadata must be dict or None, not %.200s"
                                                    : "metadata must be dict, not %.200s",
                      Py_TYPE(metadata.ptr())->tp_name);
    // The copy is shallow: keys can be added and removed freely, but the values are still the
    // caller's objects and must not be changed in place. A dict subclass passes the check above
    // and comes out as a plain dict.
    return checked(PyDict_Copy(metadata.ptr()));
}

// ---------------------------------------------------------------------------
// instantiate_field

nb::object field_class_name(nb::handle field) {
    // An object without __name__ is shown by its repr, so building the error message does not
    // depend on the field having a name.
    nb::object name = optional_attr(field, S::get().dunder_name);
    return name.is_valid() ? name : checked(host_api(PyObject_Repr, field.ptr()));
}

// Rewraps a refused constructor call as a VantryError that carries the original exception. The
// keys listed are those left after instantiate_field took its special entries out: metadata
// {"input": F, "min": 1, "step": 2} is reported as keys=[min, step]. Each key goes through str
// first because the join accepts text only, and a non-text key can be what caused the refusal.
[[noreturn]] void invalid_metadata(nb::handle field, nb::handle md, const nb::python_error &e) {
    auto &s = S::get();
    nb::object keys = checked(PyList_New(0));
    for (nb::handle key : nb::borrow<nb::dict>(md).keys())
        if (PyList_Append(keys.ptr(), checked(host_api(PyObject_Str, key.ptr())).ptr()))
            throw_pending();
    nb::object joined = checked(PyUnicode_Join(s.separator.ptr(), keys.ptr()));
    nb::object text = checked(host_api(PyObject_Str, e.value().ptr()));
    nb::object field_name = field_class_name(field);
    raise_error(s.vantry_error,
                format("Invalid metadata for field %S: keys=[%U]. %U", field_name.ptr(),
                       joined.ptr(), text.ptr()),
                e.value(), e.value());
}

// Works by elimination on a private copy: each special entry is popped and handled, and whatever
// remains becomes a keyword of the field class. A new special key therefore has to be popped
// before the keywords are assembled, or the constructor will receive it.
nb::object instantiate_field(nb::handle default_input, nb::handle name, nb::handle metadata) {
    auto &s = S::get();
    nb::object md = copy_metadata(metadata, false);

    nb::object field = dict_pop(md, s.input);
    // The fallback applies only when "input" is absent. An "input" of None counts as present, so
    // it replaces default_input and is then refused by the class check below.
    if (!field.is_valid())
        field = nb::borrow(default_input);
    // PyType_Check comes first so that the Python helper is asked only about real classes. A None
    // default_input without an "input" entry also ends here.
    if (!PyType_Check(field.ptr()) || !truthy(s.is_subclass_of(field, s.base_field)))
        raise_error(s.vantry_error,
                    nb::str("BaseField has to be specified either as default_input (fallback) "
                            "or via the metadata as BaseField subclass."));

    // The entry is removed even when it agrees, since the name is passed from the argument. With
    // name "speed", metadata {"name": "speed"} is accepted and {"name": "rate"} raises.
    if (nb::object md_name = dict_pop(md, s.name); md_name.is_valid()) {
        int differs = host_api(PyObject_RichCompareBool, md_name.ptr(), name.ptr(), Py_NE);
        // The comparison has three results: -1 for an exception raised by the comparison, 0 for
        // equal, 1 for different. The negative case must be tested first, because -1 would also
        // count as true in the next test.
        if (differs < 0)
            throw_pending();
        if (differs)
            raise_error(s.vantry_error,
                        format("Ambiguous name provided. Provided name=%S as argument and "
                               "name = %S in the metadata.",
                               name.ptr(), md_name.ptr()));
    }
    // A None default is treated like a missing one, so the field class is called without that
    // keyword. Other falsy defaults such as 0, False or an empty text stay in the dictionary and
    // are passed on.
    if (nb::object d = dict_get(md, s.default_); !d.is_valid() || d.is_none())
        dict_pop(md, s.default_);

    nb::object display_name = dict_pop(md, s.display_name);
    if (!display_name.is_valid())
        display_name = call_method(s.base_field, s.capitalize, {name});

    try {
        nb::object kwargs = checked(PyDict_New());
        // These two keywords cannot be overwritten by the loop below, because "name" and
        // "display_name" have already been popped from md.
        dict_set(kwargs, s.name, name);
        dict_set(kwargs, s.display_name, display_name);
        for (auto [key, value] : nb::borrow<nb::dict>(md)) {
            if (!PyUnicode_Check(key.ptr()))
                raise_builtin(PyExc_TypeError, "keywords must be strings");
            dict_set(kwargs, key, value);
        }
        // PyObject_Call requires a real tuple for the positional arguments, even when there are
        // none.
        nb::object no_args = nb::steal(PyTuple_New(0));
        return checked(host_api(PyObject_Call, field.ptr(), no_args.ptr(), kwargs.ptr()));
    } catch (nb::python_error &e) {
        // Only a TypeError or a pydantic ValidationError is read as a refusal of the metadata.
        // Anything else, such as a KeyError from inside the constructor, continues unchanged.
        if (!e.matches(PyExc_TypeError) && !e.matches(s.validation_error))
            throw;
        invalid_metadata(field, md, e);
    }
}

// ---------------------------------------------------------------------------
// build_field

nb::object enum_options(nb::handle enum_cls) {
    // Iterating an enum class gives its members in definition order and leaves out aliases. A
    // member RED = 1 becomes {"text": "RED", "value": 1}.
    auto &s = S::get();
    nb::object options = checked(PyList_New(0));
    for (nb::handle member : enum_cls) {
        nb::object entry = checked(PyDict_New());
        dict_set(entry, s.text, get_attr(member, s.name));
        dict_set(entry, s.value, get_attr(member, s.value));
        if (PyList_Append(options.ptr(), entry.ptr()))
            throw_pending();
    }
    return options;
}

// Reports the class of the default and not its value: a default "a" for an int field x reads
// "Field 'x' expects int default, got <class 'str'>."
[[noreturn]] void wrong_default(nb::handle name, const char *kind, nb::handle value) {
    raise_error(S::get().vantry_error, format("Field %R expects %s default, got %R.", name.ptr(),
                                              kind, (PyObject *) Py_TYPE(value.ptr())));
}

/// Step 8: the fields of primitive annotations, tested in this order.
nb::object primitive_field(nb::handle tp, nb::handle name, nb::handle copy, nb::handle value) {
    auto &s = S::get();
    nb::object md = checked(PyDict_Copy(copy.ptr()));
    // Dropping the metadata's own "name" makes the argument win without a conflict:
    // build_field("speed", int, {"name": "rate"}) gives a field called speed, whereas calling
    // instantiate_field directly with the same pair raises.
    dict_pop(md, s.name);
    // None means that there is no default to check. A literal "default": None entry thus passes
    // every kind test here and is dropped later by instantiate_field.
    bool has_value = !value.is_none();

    // Enums come before the table because an enum may also derive from a primitive: an IntEnum is
    // a subclass of int and would otherwise become an integer field without options.
    if (is_subclass(tp, s.enum_base)) {
        if (has_value && !is_instance(value, s.enum_base))
            wrong_default(name, "enum.Enum", value);
        // The options are computed from the class and replace any "options" entry of the metadata.
        // The default is stored as the member's value, so that it has the same form as the "value"
        // entries of the options.
        dict_set(md, s.options, enum_options(tp));
        if (has_value)
            dict_set(md, s.default_, get_attr(value, s.value));
        else
            dict_pop(md, s.default_);
        return instantiate_field(s.field_enum, name, md);
    }
    struct branch {
        PyTypeObject *base;
        const char *kind;
        nb::handle field;
    };
    // The first matching row wins, so bool must stay above int: bool is a subclass of int and
    // would otherwise get an integer field. The same subclass rule applies to defaults: True is
    // accepted for int, while 1 is refused for float because an int is not a float instance. The
    // rows hold borrowed handles that the module state keeps alive.
    const branch branches[] = {
        {&PyBool_Type, "bool", s.field_bool},
        {&PyLong_Type, "int", s.field_integer},
        {&PyFloat_Type, "float", s.field_float},
        {&PyDict_Type, "dict", s.field_json_text},
        {&PyUnicode_Type, "str", s.field_string},
    };
    for (const branch &b : branches) {
        if (!is_subclass(tp, (PyObject *) b.base))
            continue;
        if (has_value && !is_instance(value, (PyObject *) b.base))
            wrong_default(name, b.kind, value);
        return instantiate_field(b.field, name, md);
    }
    // Reached by classes outside the table. A list[int] annotation arrives here as list, and so
    // does a missing annotation whose default is a list.
    raise_error(s.vantry_error,
                format("Unsupported field type %R for field %R.", tp.ptr(), name.ptr()));
}

bool holds_none_type(nb::handle value_type) {
    // Optional[int] has the arguments (int, NoneType). One level is enough, because Python
    // flattens nested unions when it creates them.
    nb::object args = invoke(S::get().get_args, {value_type});
    for (nb::handle arg : args)
        if (arg.ptr() == (PyObject *) Py_TYPE(Py_None))
            return true;
    return false;
}

/// The default that the metadata copy gives: its "default" entry, else
/// what its "default_factory" makes, which then stands in the copy as its
/// "default"; none without either. The factory entry itself is taken out
/// (it has been read: either called or outranked by a "default"), so no
/// field receives it.
nb::object field_default(nb::handle copy) {
    auto &s = S::get();
    // Popped before the "default" lookup so that the factory entry leaves the copy on every path.
    // A "default" that is present but None still outranks the factory, which is then not called.
    nb::object factory = dict_pop(copy, s.default_factory);
    if (nb::object value = dict_get(copy, s.default_); value.is_valid())
        return value;
    if (!factory.is_valid() || factory.is_none())
        return nb::none();
    nb::object value = checked(host_api(PyObject_CallNoArgs, factory.ptr()));
    dict_set(copy, s.default_, value);
    return value;
}

// Settles the default first, then the annotation, then the kind of field. Unions and non-classes
// are refused before the two building branches, which rely on receiving a class.
nb::object build_field(nb::handle name, nb::handle value_type, nb::handle metadata) {
    auto &s = S::get();
    // Control can pass to a configurable class's Python builder further down, and that builder may
    // call build_field again for nested types. The guard covers the whole body.
    recursion_guard depth(" while building a field");
    require_text(name, "name");
    nb::object copy = copy_metadata(metadata, true);
    // This must come before the annotation is examined, since a missing annotation is derived from
    // the default. As a consequence a default_factory runs even if the annotation is refused
    // afterwards.
    nb::object value = field_default(copy);

    nb::object annotation = nb::borrow(value_type);
    // With value_type None and a default of 3 the annotation becomes int. Without a default it
    // becomes NoneType, which the next test rejects.
    if (annotation.is_none())
        annotation = nb::borrow((PyObject *) Py_TYPE(value.ptr()));
    if (annotation.ptr() == (PyObject *) Py_TYPE(Py_None))
        raise_error(s.vantry_error,
                    format("Field %R needs a type annotation because default is None.", name.ptr()));

    // get_origin reduces a parametrised annotation to its class, so dict[str, int] is treated as
    // dict. It gives None for a plain class such as int, which then stands for itself.
    nb::object bare = invoke(s.get_origin, {annotation});
    if (bare.is_none())
        bare = annotation;

    // Union[int, str] and int | str can have different origins, hence the two comparisons. This
    // test has to precede the class check: types.UnionType is itself a class and would pass it,
    // losing the specific advice.
    if (equal(bare, s.union_form) || equal(bare, s.union_type)) {
        if (holds_none_type(annotation))
            raise_error(s.type_resolution_error,
                        format("%R is annotated as Optional/None-union (%R). Use Wendrel[...] instead.",
                               name.ptr(), annotation.ptr()));
        raise_error(s.type_resolution_error,
                    format("%R is annotated as a Union (%R). Use Morvell[...] instead.", name.ptr(),
                           annotation.ptr()));
    }
    // Catches annotations that are neither classes nor reduced to one, for example Literal["a"] or
    // an annotation given as the text "int".
    if (!PyType_Check(bare.ptr()))
        raise_error(s.schema_error,
                    format("Unsupported field type %R for field %R. If this is Annotated or a custom "
                           "typing construct, strip it before calling _build_field.",
                           bare.ptr(), name.ptr()));

    if (truthy(invoke(s.is_subclass_of, {bare, s.ostrel}))) {
        // The default travels separately as the value argument, so it is taken out of the metadata
        // to avoid giving it twice. The builder receives the full annotation and not the bare
        // class, which keeps type arguments such as the int in Wendrel[int].
        dict_pop(copy, s.default_);
        nb::object op = get_attr(bare, s.build_field_for_type);
        return invoke(op, {value, name, copy, annotation}, s.builder_keywords);
    }
    return primitive_field(bare, name, copy, value);
}

}  // namespace

VANTRY_MODULE(serialize, m) {
    // The state has to exist before anything else here, because the attributes below are filled
    // from it and both exported functions read it through S::get().
    auto &s = S::create(m);
    m.doc() = "General serialization functionality that can deal with primitive types and Ostrels.\n\n"
              "Every user-interface field of the library comes into being here.\n\n"
              "Names:\n"
              "    build_field: turns one annotated value (name, annotation, field metadata) into a\n"
              "        user-interface field; hands configurable classes (OstrelData) to their own\n"
              "        `build_field_for_type` and builds enum, bool, int, float, dict and str fields\n"
              "        itself.\n"
              "    instantiate_field: constructs a field object from a field class, a name and\n"
              "        field metadata.\n"
              "    C, B: type variables bound to OstrelData and BaseField.\n\n"
              "Field metadata keys read here: \"default\", \"name\", \"input\" (a BaseField subclass\n"
              "to use instead of the fallback class), \"display_name\"; every other key (for example\n"
              "\"description\") is passed to the field class as a keyword. The caller's dict is\n"
              "never changed.";
    // The attributes set below are extra references to objects. Rebinding one of them from Python
    // does not affect build_field or instantiate_field, which use the objects held in the state.
    nb::object typing = nb::module_::import_("typing");
    // The module's own names, as its source binds them when it loads.
    m.attr("Enum") = s.enum_base;
    m.attr("UnionType") = s.union_type;
    for (const char *name : {"Union", "get_origin", "get_args", "cast", "TypeVar", "Any", "Type"})
        m.attr(name) = typing.attr(name);
    m.attr("ValidationError") = s.validation_error;
    m.attr("PrimitiveClass") = import_from("halvorn.vantry.data.base", "PrimitiveClass");
    m.attr("OstrelData") = s.ostrel;
    for (const char *name : {"AliasContainerType", "WrapperAlias"})
        m.attr(name) = import_from("halvorn.vantry.data.ostrel", name);
    m.attr("VantryError") = s.vantry_error;
    m.attr("VantryTypeResolutionError") = s.type_resolution_error;
    m.attr("VantrySchemaError") = s.schema_error;
    for (const char *name : {"BaseField", "FieldEnum", "FieldBool", "FieldInteger", "FieldFloat",
                             "FieldJsonText", "FieldString"})
        m.attr(name) = import_from(gastrel, name);
    m.attr("is_subclass_of") = s.is_subclass_of;
    // The bound is given as text, which typing keeps as a forward reference, while B is bound to
    // the class object itself.
    m.attr("C") = typing.attr("TypeVar")("C", nb::arg("bound") = "OstrelData");
    m.attr("B") = typing.attr("TypeVar")("B", nb::arg("bound") = s.base_field);

    // None is let through for every argument so that the function decides its meaning: a None name
    // is refused by require_text, a None value_type selects the class of the default, and None
    // metadata counts as empty.
    def_function(m, "build_field", &build_field, nb::arg("name").none(),
                 nb::arg("value_type").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
                 "Fallback: build a field for a particular value.\n\n"
                 "Args:\n"
                 "    name: Name of the field.\n"
                 "    value_type: Optional wrapper type for configurable data. The annotation: a\n"
                 "        configurable class (also a parametrised one such as `Wendrel[int]`) or a\n"
                 "        generic alias of one, a primitive class, or None to take the class of the\n"
                 "        metadata's \"default\".\n"
                 "    metadata: Field metadata, including display name and description.\n\n"
                 "Returns:\n"
                 "    BaseField: The user-interface field.\n\n"
                 "Raises:\n"
                 "    VantryError: If there is no annotation and no default, the default does not\n"
                 "        fit a primitive annotation, or the type is not supported.\n"
                 "    VantryTypeResolutionError: If the annotation is a union (use Wendrel[...] or\n"
                 "        Morvell[...] instead).\n"
                 "    VantrySchemaError: If the bare annotation is not a class.\n"
                 "    TypeError: If `name` is not text or `metadata` not a dict or None.");
    // None is admitted here too, but None metadata is an error for this function: copy_metadata is
    // called with none_allowed false and raises a TypeError naming NoneType.
    def_function(m, "instantiate_field", &instantiate_field, nb::arg("default_input").none(),
                 nb::arg("name").none(), nb::arg("metadata").none(),
                 "Used to instantiate UI fields.\n\n"
                 "Args:\n"
                 "    default_input: The fallback field class (a BaseField subclass), or None.\n"
                 "    name: Name of the field.\n"
                 "    metadata: Field metadata; \"input\" replaces the fallback class, \"name\" must\n"
                 "        equal `name`, \"display_name\" is the label (default:\n"
                 "        `BaseField.capitalize(name)`), a None \"default\" is dropped, and every other\n"
                 "        entry becomes a keyword of the field class.\n\n"
                 "Returns:\n"
                 "    BaseField: A new instance of the chosen field class.\n\n"
                 "Raises:\n"
                 "    VantryError: If no BaseField subclass is given, the metadata names another\n"
                 "        name, or the field class refuses the keywords (caused by its TypeError or\n"
                 "        ValidationError).\n"
                 "    TypeError: If `name` is not text or `metadata` not a dict.");
}
