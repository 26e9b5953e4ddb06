// halvorn.vantry.data.ostrel: `OstrelData`, the abstract base of every
// configurable value, the record form of its defaults payload and disk
// representation, virtual registration of outside classes, and the checks
// of configuration values and types.
//
// A record's payload is built field by field in C++: the module functions
// `build_defaults` and `serialize_to_disk_representation` call the base
// record operation directly when a value's class has not replaced it, so a
// nested record costs no method lookups or bound-method objects.
#include <vantry/configurable.h>
#include <vantry/part_stamp.h>
#include <vantry/pyops.h>

#include <vector>

namespace nb = nanobind;
using namespace vantry;

namespace {

constexpr const char *exceptions = "halvorn.vantry.core.exceptions";

// Objects and interned names that the functions below share, looked up once when the module body
// creates the state. own_build_defaults and own_serialize stay empty, and access unbound, until
// that body has built the class, so no payload function may run before then.
struct state {
    // Taken from ABCMeta unbound, so it is called with the class first, as {cls, subclass}. Going
    // through cls.register instead would find the classmethod that make_ostrel defines, and
    // register_class would call itself without end.
    nb::object abc_register = import_from("abc", "ABCMeta").attr("register");
    nb::object get_origin = import_from("typing", "get_origin");
    nb::object type_key_class = import_from("halvorn.vantry.typing.lorvane", "type_key_class");
    nb::object vantry_error = import_from(exceptions, "VantryError");
    nb::object implementation_error = import_from(exceptions, "VantryImplementationError");
    nb::object display_class_name = import_from("halvorn.vantry.core.naming", "display_class_name");
    nb::object display_value = import_from("halvorn.vantry.core.naming", "display_value");
    nb::object is_instance_of = import_from("halvorn.vantry.utils.utils", "is_instance_of");
    nb::object is_subclass_of = import_from("halvorn.vantry.utils.utils", "is_subclass_of");
    nb::object base_content = import_from("halvorn.vantry.data.base", "BaseContent");
    // Used in two ways: as the second argument of an isinstance test for values and as a container
    // searched for a type. It has to stay something both accept, such as a tuple of classes.
    nb::object primitive_args = import_from("halvorn.vantry.data.base", "PrimitiveArgs");

    nb::str build_defaults = intern("build_defaults");
    nb::str serialize = intern("serialize_to_disk_representation");
    nb::str build_field_for_type = intern("build_field_for_type");
    nb::str from_defaults = intern("from_defaults");
    nb::str is_abstract = intern("__isabstractmethod__");
    nb::str abstract_methods = intern("__abstractmethods__");
    nb::str mro = intern("__mro__");
    nb::str dict = intern("__dict__");
    nb::str qualname = intern("__qualname__");
    nb::str name = intern("name");
    nb::str value = intern("value");
    nb::str metadata = intern("metadata");
    // Names the last two arguments of the call in build_field, so their order here must match the
    // order in which that call lists them.
    nb::object name_metadata_kw = keyword_names({"name", "metadata"});
    nb::str separator = intern(", ");

    configurable_access access;
    // OstrelData's own payload operations, to recognise classes that keep them.
    nb::object own_build_defaults, own_serialize;
};

using S = module_state<state>;

// ---------------------------------------------------------------------------
// Defaults payload and disk representation

enum class payload { defaults, disk };

// Declared ahead because payload_of and record_payload call each other: a record asks for the
// payload of each field, and a field may hold another record.
nb::object record_payload(nb::handle self, payload kind);

/// The module functions: a configurable value's own operation, anything
/// else unchanged.
nb::object payload_of(nb::handle val, payload kind) {
    auto &s = S::get();
    // A value that is not configurable comes back as the same object with a new reference. It is
    // not copied, so a mutable field value is shared between the record and its payload.
    if (!s.access.is_configurable(val))
        return nb::borrow(val);
    nb::handle name = kind == payload::defaults ? s.build_defaults : s.serialize;
    // The entry that the class must still have for the direct route. The two kinds are compared
    // separately: a class that replaces only build_defaults has that method called for its
    // defaults, while its disk form is still built by record_payload.
    nb::handle own = kind == payload::defaults ? s.own_build_defaults : s.own_serialize;
    if (configurable_access::uses((PyObject *) Py_TYPE(val.ptr()), name, own))
        return record_payload(val, kind);
    // The interpreter's own method call, as in parse_from_disk_representation.
    return checked(host_api(PyObject_CallMethodObjArgs, val.ptr(), name.ptr(), (PyObject *) nullptr));
}

nb::object module_build_defaults(nb::handle val) { return payload_of(val, payload::defaults); }
nb::object module_serialize(nb::handle val) { return payload_of(val, payload::disk); }

// Turns the AttributeError of a failed field read into the library's own error and never returns.
// The names are all the fields of the record, not just the missing one: a record with fields a and
// b that lacks b reports "Required field names: a, b". The original exception is handed on with
// the new one.
[[noreturn]] void missing_attribute(nb::handle self, nb::handle names, const nb::python_error &e) {
    auto &s = S::get();
    // Joining works on text only; a descriptor whose name is not a string raises the host's
    // TypeError here in place of the message below.
    nb::object joined = checked(PyUnicode_Join(s.separator.ptr(), names.ptr()));
    nb::object cls_name = s.display_class_name(nb::handle((PyObject *) Py_TYPE(self.ptr())));
    nb::object shown = invoke(s.display_value, {self});
    raise_error(s.vantry_error,
                format("Missing attribute on %S instance %S.Required field names: %S",
                       cls_name.ptr(), shown.ptr(), joined.ptr()),
                e.value(), e.value());
}

// Reads one field from the live value, converts it and stores it under the field's name. The
// payload is finished before the dictionary is touched, so a failure adds no entry. Two
// descriptors with the same name leave one entry, holding the later result.
void add_entry(nb::handle result, nb::handle self, nb::handle key, payload kind) {
    nb::object current = get_attr(self, key);
    nb::object entry = payload_of(current, kind);
    if (host_api(PyDict_SetItem, result.ptr(), key.ptr(), entry.ptr()))
        throw_pending();
}

/// The record form: one entry per sub-field descriptor, each the field's
/// current value through the module function of the same kind.
nb::object record_payload(nb::handle self, payload kind) {
    auto &s = S::get();
    // Nested records come back here through payload_of, one native call chain per level. The guard
    // makes a record that contains itself end in an error instead of exhausting the stack.
    recursion_guard depth(" while building a record's payload");
    nb::handle cls = (PyObject *) Py_TYPE(self.ptr());
    // The shared pointer keeps the plan alive for the whole loop. Reading a field can run host
    // code, and the fields walked below must not disappear if that code causes the plan to be
    // dropped elsewhere.
    std::shared_ptr<const record_plan> plan = s.access.own_plan(cls);
    // Needed even when a plan exists, because the error path below collects the field names from
    // the descriptors. Without a plan the loop also takes its names from them.
    nb::object descriptors = plan ? plan->descriptors : s.access.descriptors(cls);
    nb::object result = checked(PyDict_New());
    try {
        if (plan) {
            // The plan already holds the field names, which spares one attribute read per
            // descriptor; the other branch has to fetch each name. Both give entries in the order
            // of their sequence.
            for (const field_info &f : plan->fields)
                add_entry(result, self, f.name, kind);
        } else {
            for (nb::handle f : descriptors)
                add_entry(result, self, get_attr(f, s.access.rec.name), kind);
        }
    } catch (nb::python_error &e) {
        // Only an AttributeError is reworded. Any other exception, including the library error
        // that a nested record has already raised for its own missing field, passes through with
        // its own message, provided it is not an AttributeError itself.
        if (!e.matches(PyExc_AttributeError))
            throw;
        // The caught exception object holds the error, so no error is pending while these calls
        // run. The partly filled result is dropped when missing_attribute throws.
        nb::object names = checked(PyList_New(0));
        for (nb::handle f : descriptors)
            if (PyList_Append(names.ptr(), get_attr(f, s.access.rec.name).ptr()))
                throw_pending();
        missing_attribute(self, names, e);
    }
    return result;
}

// These two are the class's own methods and go straight to the record form, without looking for a
// replacement. A subclass that overrides one can therefore call up to it; going through payload_of
// would find the override again and never end.
nb::object build_defaults(nb::handle self) { return record_payload(self, payload::defaults); }
nb::object serialize(nb::handle self) { return record_payload(self, payload::disk); }

// Wraps the defaults payload in a one-entry dictionary under the type key of the value's class.
// With type key "k" and payload {"a": 1} the result is {"k": {"a": 1}}, the form that
// load_root_defaults unwraps. The payload is asked for by method call, so a class's own
// build_defaults is used.
nb::object build_root_defaults(nb::handle self) {
    auto &s = S::get();
    nb::object key = s.type_key_class(nb::handle((PyObject *) Py_TYPE(self.ptr())));
    // The interpreter's own method call, as in parse_from_disk_representation.
    nb::object payload = checked(
        host_api(PyObject_CallMethodObjArgs, self.ptr(), s.build_defaults.ptr(), (PyObject *) nullptr));
    nb::object result = checked(PyDict_New());
    if (host_api(PyDict_SetItem, result.ptr(), key.ptr(), payload.ptr()))
        throw_pending();
    return result;
}

// ---------------------------------------------------------------------------
// Class operations

nb::object get_subfield_descriptors(nb::handle cls) {
    return S::get().access.own_descriptors(cls);
}

// The value, class and type specification are ignored, but name and metadata are still checked, so
// an override that calls up to this body gets the same refusals as build_field gives.
nb::object abstract_build_field_for_type(nb::handle, nb::handle, nb::handle, nb::handle name,
                                         nb::handle metadata) {
    require_text_or_none(name, "name");
    require_dict_or_none(metadata, "metadata");
    return nb::none();
}

nb::object abstract_from_defaults(nb::handle, nb::handle, nb::handle) { return nb::none(); }

// Checks the arguments before the class's builder is reached, so a wrong name or metadata fails in
// the same way whatever class the value has. The builder is a class operation: looking it up on
// the value binds the class, which is why the value itself is passed as the first argument.
nb::object build_field(nb::handle self, nb::handle name, nb::handle metadata) {
    auto &s = S::get();
    require_text_or_none(name, "name");
    require_dict_or_none(metadata, "metadata");
    nb::object op = get_attr(self, s.build_field_for_type);
    // Name and metadata go by keyword because type_specification stands between value and name in
    // the builder's parameters. Passed by position, the name would land in type_specification and
    // the metadata in name.
    return invoke(op, {self, name, metadata}, s.name_metadata_kw);
}

// Passes the stored value alone, so the alias takes the default that the class's from_defaults
// declares. The lookup starts from cls, so a subclass that defines from_defaults has its own
// reader used without overriding this method.
nb::object parse_from_disk_representation(nb::handle cls, nb::handle value) {
    // The interpreter's own method call, not the inline one: a thread that
    // exit ends inside the host's from_defaults is parked here, and the
    // address sanitizer's marks of an inline frame the forced unwind skips
    // would stay on its stack.
    return checked(host_api(PyObject_CallMethodObjArgs, cls.ptr(), S::get().from_defaults.ptr(), value.ptr(),
                            (PyObject *) nullptr));
}

// Accepts both forms of root data. For a class whose type key is "k", {"k": {"a": 1}} passes {"a":
// 1} on, while {"a": 1} has no such key and is passed on whole.
nb::object load_root_defaults(nb::handle cls, nb::handle data, nb::handle alias) {
    auto &s = S::get();
    // Subclasses of dict pass this test. None is let in by the binding and refused here, with the
    // same TypeError as any other object that is not a dict.
    if (!PyDict_Check(data.ptr()))
        raise_builtin(PyExc_TypeError, "data must be dict, not %.200s", Py_TYPE(data.ptr())->tp_name);
    nb::object key = invoke(s.type_key_class, {cls});
    // A null result has two meanings: the key is absent, or hashing or comparing it failed. Only
    // the pending error tells them apart, and without the check below a failed lookup would be
    // read as a bare payload.
    PyObject *entry = host_api(PyDict_GetItemWithError, data.ptr(), key.ptr());
    if (!entry && PyErr_Occurred())
        throw_pending();
    // The lookup gives a borrowed reference; taking an own one keeps the payload alive even if
    // from_defaults changes the dictionary. The test is for a missing key and not for an empty
    // value: an entry that is None is passed on as None, not replaced by the whole dictionary.
    nb::object payload = nb::borrow(entry ? entry : data.ptr());
    return call_method(cls, s.from_defaults, {payload, alias});
}

// ---------------------------------------------------------------------------
// Registration

bool is_abstract(nb::handle attr) {
    // An attribute without the flag counts as concrete, which is the case for ordinary functions
    // and plain values. The flag's truth is tested, so a present but false flag counts as concrete
    // too.
    nb::object flag = optional_attr(attr, S::get().is_abstract);
    return flag.is_valid() && truthy(flag);
}

/// What injection would copy (name -> attribute, in walk order), and the
/// provider's abstract names that the target would still lack.
struct injection {
    // Holds the attributes as they stand in the class namespaces, and keeps the names alive for
    // the handles that apply_injection collects.
    nb::dict copies;
    nb::object missing;
};

// Works out the whole injection without changing either class, so that require_complete can still
// refuse while the target is untouched. The first loop gathers copies, the second finds the
// abstract names that neither a copy nor the target itself covers.
injection plan_injection(nb::handle provider, nb::handle target) {
    auto &s = S::get();
    injection plan;
    nb::object mro = get_attr(provider, s.mro);
    for (nb::handle klass : mro) {
        // The root class comes last in a resolution order, so stopping here ends the walk. Its
        // attributes are ones that every class has already.
        if (klass.is((PyObject *) &PyBaseObject_Type))
            break;
        // A class shows its namespace as a read-only proxy, not a dict, hence the mapping call
        // instead of direct dictionary access. The items arrive as a separate list, so host code
        // that runs during the loop cannot disturb the iteration.
        nb::object ns = get_attr(klass, s.dict);
        nb::object items = checked(host_api(PyMapping_Items, ns.ptr()));
        for (nb::handle item : items) {
            // A class's namespace gives (name, attribute) tuples; an odd
            // `__dict__` may give anything else, unpacked as the host would.
            auto [name, attr] = unpack_pair(item);
            // Leaves out private and special names, such as __init__ or _x. The length test comes
            // before the read of the first character because an empty name has none. A name that
            // is not text is not filtered here.
            if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
                PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
                continue;
            // The first definition in walk order wins, as in normal attribute lookup. The target's
            // inherited attributes count as present too. If what the target has is abstract it is
            // not replaced here, and the second loop then reports it as missing.
            if (dict_has(plan.copies, name) || has_attr(target, name))
                continue;
            // The name is skipped without being recorded, so a concrete definition in a later
            // class of the walk can still be taken.
            if (is_abstract(attr))
                continue;
            // The raw namespace entry is stored, not the result of an attribute lookup. A
            // classmethod object thus stays one and binds to the target; looked up on the provider
            // it would already be bound to the provider.
            plan.copies[name] = attr;
        }
    }
    // Made before the early return below, because require_complete reads the list's size in every
    // case.
    plan.missing = checked(PyList_New(0));
    // A provider without this attribute, such as an ordinary class, requires nothing.
    nb::object required = optional_attr(provider, s.abstract_methods);
    if (!required.is_valid())
        return plan;
    // No name filter applies in this loop: an abstract operation whose name starts with an
    // underscore is never copied, but the target must still implement it.
    for (nb::handle name : required) {
        if (dict_has(plan.copies, name))
            continue;  // a non-abstract definition further down the walk
        // The lookup covers what the target inherits, so an implementation in one of its bases is
        // enough. Absent and still abstract are treated alike.
        nb::object own = optional_attr(target, name);
        if (!own.is_valid() || is_abstract(own))
            if (PyList_Append(plan.missing.ptr(), name.ptr()))
                throw_pending();
    }
    return plan;
}

/// Refuses a target that would keep an abstract operation, before anything
/// about it changes.
void require_complete(nb::handle target, const injection &plan) {
    auto &s = S::get();
    if (PyList_GET_SIZE(plan.missing.ptr()) == 0)
        return;
    // The required names come from a set, whose order is not fixed, so sorting keeps the message
    // the same from run to run. A target T lacking from_defaults and build_field_for_type gives "T
    // missing required implementations: build_field_for_type, from_defaults".
    if (PyList_Sort(plan.missing.ptr()))
        throw_pending();
    nb::object joined = checked(PyUnicode_Join(s.separator.ptr(), plan.missing.ptr()));
    nb::object qualname = get_attr(target, s.qualname);
    raise_error(s.implementation_error,
                format("%S missing required implementations: %S", qualname.ptr(), joined.ptr()));
}

/// Copies the planned attributes onto `target`. A copy that the target
/// refuses (a built-in class takes no new attributes) takes the copies
/// made so far back off before the refusal goes on, so the target ends as
/// it was.
void apply_injection(nb::handle target, const injection &plan) {
    // Borrowed names, valid because plan.copies owns them for as long as this function runs.
    std::vector<nb::handle> done;
    try {
        for (auto [name, attr] : plan.copies) {
            // Set through the attribute protocol and not by writing into the namespace, so that
            // the type can refuse the change or update its method caches.
            if (host_api(PyObject_SetAttr, target.ptr(), name.ptr(), attr.ptr()))
                throw_pending();
            // Recorded only after the copy succeeded, so the clean-up never tries to delete the
            // name that was refused.
            done.push_back(name);
        }
    } catch (nb::python_error &) {
        nb::error_scope keep;  // the refusal in flight wins
        // Setting a null value deletes the attribute. Deleting is enough to restore the target
        // because the plan holds only names it did not have. A deletion that fails is cleared, so
        // the remaining names are still tried.
        for (nb::handle name : done)
            if (host_api(PyObject_SetAttr, target.ptr(), name.ptr(), nullptr))
                PyErr_Clear();
        throw;
    }
}

/// Takes the copies back off `target`, keeping the error in flight.
void undo_injection(nb::handle target, const injection &plan) {
    nb::error_scope keep;
    for (auto [name, attr] : plan.copies)
        if (host_api(PyObject_SetAttr, target.ptr(), name.ptr(), nullptr))
            PyErr_Clear();
}

// Copies and checks without registering anything. The completeness check must stay between
// planning and copying: it is what leaves the target unchanged when an abstract operation is
// missing.
void inject_and_validate(nb::handle provider, nb::handle target) {
    injection plan = plan_injection(provider, target);
    require_complete(target, plan);
    apply_injection(target, plan);
}

/// The host's refusal of a registration that would make an inheritance
/// cycle comes before every check of ours: the host's registration is
/// asked first whenever `cls` already derives from `subclass` (when the
/// two are one class, it changes nothing).
void host_refusal_first(nb::handle cls, nb::handle subclass) {
    // The arguments are in the reverse of the usual order: the question is whether cls derives
    // from subclass. Registering object, for example, answers yes, and the host then raises its
    // RuntimeError about an inheritance cycle before any plan is made.
    int cycle = host_api(PyObject_IsSubclass, cls.ptr(), subclass.ptr());
    if (cycle < 0)
        throw_pending();
    if (cycle)
        invoke(S::get().abc_register, {cls, subclass});
}

/// Registration changes the target only when all of it succeeds: the
/// abstract check and every copy are made before the host registers the
/// class, and a refused registration takes the copies back off.
void register_class(nb::handle cls, nb::handle subclass) {
    auto &s = S::get();
    // The host refuses what is not a class; let it say so in its own words.
    if (!PyType_Check(subclass.ptr())) {
        // There is no namespace to plan for here, so the host's answer is the whole result.
        invoke(s.abc_register, {cls, subclass});
        return;
    }
    host_refusal_first(cls, subclass);
    // The plan is made once and used for the check, the copies and the undo, so exactly the names
    // that were added can be removed again.
    injection plan = plan_injection(cls, subclass);
    require_complete(subclass, plan);
    apply_injection(subclass, plan);
    // apply_injection cleans up after its own failures, so only a refusal by the host's registry
    // needs handling here. The copies come off first, then the host's exception goes on unchanged.
    try {
        invoke(s.abc_register, {cls, subclass});
    } catch (nb::python_error &) {
        undo_injection(subclass, plan);
        throw;
    }
}

// ---------------------------------------------------------------------------
// Configuration checks

void require_ctx(nb::handle ctx) {
    // The messages below insert ctx with a format that requires a string object, so this must run
    // before either of them is built. Both checks call it first, so a wrong ctx is reported even
    // when the value or type is valid.
    if (!PyUnicode_Check(ctx.ptr()))
        raise_builtin(PyExc_TypeError, "ctx must be str, not %.200s", Py_TYPE(ctx.ptr())->tp_name);
}

// Membership compares the type itself and does not look at its bases. If int were listed and bool
// were not, bool would fail here, while the value True would pass the isinstance test in
// require_valid_config_value.
bool is_primitive_class(nb::handle tp) {
    int found = host_api(PySequence_Contains, S::get().primitive_args.ptr(), tp.ptr());
    if (found < 0)
        throw_pending();
    return found;
}

bool is_config_class(nb::handle tp) {
    auto &s = S::get();
    // The primitive list is searched only when the class is not a configurable one.
    return truthy(invoke(s.is_subclass_of, {tp, s.access.ostrel()})) || is_primitive_class(tp);
}

nb::object require_valid_config_value(nb::handle value, nb::handle ctx) {
    auto &s = S::get();
    require_ctx(ctx);
    if (truthy(invoke(s.is_instance_of, {value, s.access.ostrel()})))
        return nb::borrow(value);
    // Unlike the type check, this accepts instances of subclasses of the primitive classes. A
    // negative result means that the test itself raised, which must not be taken as a yes.
    int primitive = host_api(PyObject_IsInstance, value.ptr(), s.primitive_args.ptr());
    if (primitive < 0)
        throw_pending();
    if (primitive)
        return nb::borrow(value);
    // Shows the value's class and not the value. With the default ctx, an instance of class m.T
    // gives "value must be OstrelData or PrimitiveTypes, got <class 'm.T'>."
    raise_error(s.vantry_error, format("%U must be OstrelData or PrimitiveTypes, got %R.", ctx.ptr(),
                                       (PyObject *) Py_TYPE(value.ptr())));
}

nb::object require_valid_config_type(nb::handle tp, nb::handle ctx) {
    auto &s = S::get();
    require_ctx(ctx);
    // None for a plain class, and the unsubscripted form for an alias: dict[str, int] has the
    // origin dict and is judged as dict.
    nb::object origin = invoke(s.get_origin, {tp});
    bool valid;
    // Three cases meet here. An alias of a class is judged by its origin; a plain class has the
    // origin None and is judged by itself; a form such as Literal[1], whose origin is no class and
    // which is no class itself, is invalid without is_config_class being asked.
    if (PyType_Check(origin.ptr()))
        valid = is_config_class(origin);
    else
        valid = PyType_Check(tp.ptr()) && is_config_class(tp);
    if (valid)
        return nb::borrow(tp);
    // The message shows the type as the caller gave it, with its parameters, and not the origin
    // that was judged.
    raise_error(s.vantry_error, format("%U must be OstrelData subclass or PrimitiveType, got %R.",
                                       ctx.ptr(), tp.ptr()));
}

// ---------------------------------------------------------------------------
// The class

constexpr const char *ostrel_doc =
    "Abstract base of every configurable value.\n\n"
    "Configurable classes build the user-interface field of their type, read a value\n"
    "back from its defaults payload and parse it from its disk representation; their\n"
    "values build their own field, defaults payload, root defaults and disk\n"
    "representation. A record class gets its payloads from its fields.\n\n"
    "Field metadata keys that fields commonly support:\n"
    "    display_name (str): the field's label.\n"
    "    description (str): a longer explanation.\n"
    "    default (Any): the default value.\n"
    "    input (type[BaseField]): the user-interface field class to use.";

constexpr const char *descriptors_doc =
    "The record-field descriptors of this class, used to build its payloads and fields.\n\n"
    "Returns:\n"
    "    The host's field descriptors (`dataclasses.fields`) in declaration order, base\n"
    "    records' fields first, when the class is a record class; otherwise an empty list.\n"
    "    A class may override it to change which fields the payloads and the composite\n"
    "    field see.";

constexpr const char *field_for_type_doc =
    "Build the user-interface field of this configurable class (abstract).\n\n"
    "Every configurable class implements it; the field builder\n"
    "(`halvorn.vantry.data.serialize.build_field`) calls it for each annotation of the\n"
    "class. This base body does nothing and returns None.\n\n"
    "Args:\n"
    "    value: The input value if available; its contents become the field's defaults.\n"
    "    type_specification: The declared type through which the class was reached (a\n"
    "        `WrapperAlias`, for example a parametrised alias), or None.\n"
    "    name: Name of the field (text), or None.\n"
    "    metadata: Field metadata (a dict with display name, description and the other\n"
    "        keys of the class documentation), or None.\n\n"
    "Returns:\n"
    "    BaseField: The user-interface field object.\n\n"
    "Raises:\n"
    "    TypeError: If `name` is not text or None, or `metadata` not a dict or None.";

constexpr const char *build_field_doc =
    "Build the user-interface field of this value, with the value as its defaults.\n\n"
    "Calls the class's `build_field_for_type` with this value as `value`; no\n"
    "`type_specification` is passed.\n\n"
    "Args:\n"
    "    name: Name of the field; None gives the class's type key.\n"
    "    metadata: Field metadata (display name, description, ...), or None.\n\n"
    "Returns:\n"
    "    BaseField: The user-interface field object.\n\n"
    "Raises:\n"
    "    TypeError: If `name` is not text or None, or `metadata` not a dict or None.\n"
    "    VantryError: If the class's field builder refuses the value or metadata.";

constexpr const char *defaults_doc =
    "The defaults payload of this value, the form the user interface shows and submits.\n\n"
    "For a record: a new dict with one entry per record field, in declaration order, each\n"
    "the field value's own defaults payload when it is configurable and the value itself\n"
    "(the same object) otherwise. A record without fields gives an empty dict.\n\n"
    "Returns:\n"
    "    The defaults payload (a dict for records).\n\n"
    "Raises:\n"
    "    VantryError: If a record field attribute is missing (\"Missing attribute on ...\"),\n"
    "        with the AttributeError as its cause.";

constexpr const char *root_defaults_doc =
    "The root defaults of this value: `{type key of its class: its defaults payload}`.\n\n"
    "Returns:\n"
    "    dict: A dictionary with exactly one entry, read back by `load_root_defaults`.";

constexpr const char *serialize_doc =
    "The disk representation of this value, the plain value that is stored.\n\n"
    "For a record: a new dict with one entry per record field, each the field value's own\n"
    "disk representation when it is configurable and the value itself otherwise.\n"
    "`parse_from_disk_representation` reads it back.\n\n"
    "Returns:\n"
    "    The disk representation (a dict for records).\n\n"
    "Raises:\n"
    "    VantryError: If a record field attribute is missing, with the AttributeError as\n"
    "        its cause.";

constexpr const char *from_defaults_doc =
    "Build an instance of this class from a defaults payload (abstract).\n\n"
    "Every configurable class implements it. This base body does nothing and returns None.\n\n"
    "Args:\n"
    "    data: The defaults payload: a dict or any other payload value.\n"
    "    alias: The declared type (a `WrapperAlias`) through which the class was reached,\n"
    "        or None.\n\n"
    "Returns:\n"
    "    A new value of the class.\n\n"
    "Raises:\n"
    "    VantryError: If the payload cannot be parsed for this type (any error of the\n"
    "        VantryError family).";

constexpr const char *parse_doc =
    "Build an instance of this class from its disk representation.\n\n"
    "The base reader hands `value` to the class's `from_defaults`, without an alias.\n\n"
    "Args:\n"
    "    value: The stored form that `serialize_to_disk_representation` gave.\n\n"
    "Returns:\n"
    "    A new value of the class.\n\n"
    "Raises:\n"
    "    VantryError: If `from_defaults` cannot parse it.";

constexpr const char *load_root_doc =
    "Build an instance of this class from root defaults.\n\n"
    "Reads the entry under the class's type key, or the whole dict when that key is\n"
    "missing, with the class's `from_defaults`.\n\n"
    "Args:\n"
    "    data: The root defaults (or a bare defaults payload dict).\n"
    "    alias: Passed on to `from_defaults`.\n\n"
    "Returns:\n"
    "    A new value of the class.\n\n"
    "Raises:\n"
    "    TypeError: If `data` is not a dict.\n"
    "    VantryError: If `from_defaults` cannot parse the payload.";

constexpr const char *register_doc =
    "Register `subclass` as a virtual configurable class of this class.\n\n"
    "Registers it with the abstract-base registry, then copies onto it the public,\n"
    "non-abstract operations of this class and its bases that it lacks (see\n"
    "`inject_and_validate`). Registration and copies stay for the life of the process.\n\n"
    "Args:\n"
    "    subclass: The class to register (for example an enumeration base).\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Raises:\n"
    "    TypeError: If `subclass` is not a class, or from the host's registration.\n"
    "    VantryImplementationError: If `subclass` leaves an abstract operation unimplemented\n"
    "        (it stays registered, with the operations copied).";

// Builds the class but leaves the shared state alone; the module body has to bind access and
// record the own payload entries afterwards. It needs the state to exist already, because the base
// class comes from it.
nb::object make_ostrel(nb::module_ &m) {
    auto &s = S::get();
    const char *cls_name = "OstrelData";
    class_builder b(cls_name, m.attr("__name__"), ostrel_doc);
    b.classmethod("get_subfield_descriptors", &get_subfield_descriptors, nb::arg("cls"),
                  descriptors_doc);
    abstract_classmethod(b, cls_name, "build_field_for_type", &abstract_build_field_for_type, nb::arg("cls"),
                         nb::arg("value").none() = nb::none(),
                         nb::arg("type_specification").none() = nb::none(),
                         nb::arg("name").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
                         field_for_type_doc);
    b.method("build_field", &build_field, nb::arg("name").none() = nb::none(),
             nb::arg("metadata").none() = nb::none(), build_field_doc);
    // These two payload methods are the entries that the module body records in own_build_defaults
    // and own_serialize. A class that inherits them unchanged takes the direct route in
    // payload_of.
    b.method("build_defaults", &build_defaults, defaults_doc);
    b.method("build_root_defaults", &build_root_defaults, root_defaults_doc);
    b.method("serialize_to_disk_representation", &serialize, serialize_doc);
    abstract_classmethod(b, cls_name, "from_defaults", &abstract_from_defaults, nb::arg("cls"),
                         nb::arg("data").none(), nb::arg("alias").none() = nb::none(),
                         from_defaults_doc);
    b.classmethod("parse_from_disk_representation", &parse_from_disk_representation,
                  nb::arg("cls"), nb::arg("value").none(), parse_doc);
    b.classmethod("load_root_defaults", &load_root_defaults, nb::arg("cls"), nb::arg("data").none(),
                  nb::arg("alias").none() = nb::none(), load_root_doc);
    // Defined on the class, this is found before the metaclass's method of the same name, so a
    // call to OstrelData.register runs register_class with its checks and copies.
    b.classmethod("register", &register_class, nb::arg("cls"), nb::arg("subclass").none(),
                  register_doc);
    return b.build_record(nb::make_tuple(s.base_content));
}

}  // namespace

/// `_stored_part_stamp(part)`: see part_stamp.h.
static nb::object stored_part_stamp(nb::handle part, nb::handle record) {
    // The memo belongs to the given record and lets repeated stamps within one read share work. An
    // empty result becomes None, and since presence is tested and not the number, a stamp of 0 is
    // still returned as 0.
    std::optional<uint64_t> stamp = part_stamp(part.ptr(), stamp_memo_of(record.ptr()));
    return stamp ? checked(PyLong_FromUnsignedLongLong(*stamp)) : nb::none();
}

// The order of the steps matters: the state first, then the imported names, then the class, then
// the bindings that rely on it, and last the aliases that use both.
VANTRY_MODULE(ostrel, m) {
    auto &s = S::create(m);
    m.doc() = "The abstract base of every configurable value, its registration and the checks of "
              "configuration values and types.\n\n"
              "A configurable value is what a host declares as a typed setting: the library builds\n"
              "its user-interface field, its defaults payload (what the user interface shows and\n"
              "submits back) and its disk representation (what is stored), and reads it back.\n\n"
              "Names:\n"
              "    OstrelData: the abstract base class of every configurable value and its contract\n"
              "        (field building, defaults payload, root defaults, disk representation).\n"
              "    build_defaults, serialize_to_disk_representation: the defaults payload and disk\n"
              "        representation of any value, configurable or not.\n"
              "    inject_and_validate: copies a base's operations onto a registered class.\n"
              "    require_valid_config_value, require_valid_config_type: the checks that a value or\n"
              "        type is configurable or primitive.\n"
              "    WrapperAlias: the declared type through which a configurable is reached (a\n"
              "        configurable class or a parametrised alias of one).\n"
              "    ConfigValue, ConfigType, AliasContainerType: aliases of a configurable value, a\n"
              "        configurable value type and any type form, for annotations.\n"
              "    C, _T: type variables of the class operations.";
    nb::object typing = nb::module_::import_("typing");
    // The module's own names, as its source binds them when it loads.
    m.attr("type_key_class") = s.type_key_class;
    m.attr("VantryError") = s.vantry_error;
    m.attr("VantryImplementationError") = s.implementation_error;
    m.attr("display_class_name") = s.display_class_name;
    m.attr("display_value") = s.display_value;
    m.attr("is_instance_of") = s.is_instance_of;
    m.attr("is_subclass_of") = s.is_subclass_of;
    m.attr("BaseContent") = s.base_content;
    // Must come before the aliases below, which read PrimitiveTypes and PrimitiveClass back from
    // the module.
    for (const char *name : {"PrimitiveTypes", "PrimitiveClass", "PrimitiveArgs"})
        m.attr(name) = import_from("halvorn.vantry.data.base", name);
    m.attr("BaseField") = import_from("halvorn.vantry.fields.gastrel", "BaseField");
    m.attr("TypeForm") = import_from("typing_extensions", "TypeForm");
    m.attr("Self") = import_from("typing_extensions", "Self");

    nb::object ostrel = make_ostrel(m);
    m.attr("OstrelData") = ostrel;
    // From here on the shared access object knows the base class, which the configuration checks
    // fetch through access.ostrel().
    s.access.bind(ostrel);
    // Records the entries as the finished class holds them, since payload_of compares other
    // classes against exactly these. They can be read only once make_ostrel has returned.
    s.own_build_defaults = configurable_access::own_entry(ostrel, s.build_defaults);
    s.own_serialize = configurable_access::own_entry(ostrel, s.serialize);

    // Type aliases: annotations and type-variable bounds only.
    nb::object type_var = typing.attr("TypeVar");
    nb::object union_ = typing.attr("Union");
    // The class is named by a string, so the alias holds a forward reference that is resolved only
    // when annotations are evaluated.
    nb::object type_of_ostrel = typing.attr("Type")[nb::str("OstrelData")];
    nb::object object_type = nb::borrow((PyObject *) &PyBaseObject_Type);
    m.attr("AliasContainerType") = object_type;
    m.attr("WrapperAlias") = union_[nb::make_tuple(type_of_ostrel, object_type)];
    // Uses the class object itself, unlike the two aliases built on type_of_ostrel.
    m.attr("ConfigValue") = union_[nb::make_tuple(ostrel, m.attr("PrimitiveTypes"))];
    m.attr("ConfigType") =
        union_[nb::make_tuple(type_of_ostrel, m.attr("PrimitiveClass"), object_type)];
    // The bound is given by name and kept as a forward reference, like the one in type_of_ostrel.
    m.attr("C") = type_var("C", nb::arg("bound") = "OstrelData");
    m.attr("_T") = type_var("_T");

    // The module-level function takes any value and goes through payload_of; the method of the
    // same name on the class always builds the record form.
    def_function(m, "build_defaults", &module_build_defaults, nb::arg("val").none(),
                 "The defaults payload of any value.\n\n"
                 "Args:\n"
                 "    val: Any value.\n\n"
                 "Returns:\n"
                 "    The value's own `build_defaults()` when it is a configurable value (derived\n"
                 "    from or registered with OstrelData); otherwise `val` itself, unchanged.\n\n"
                 "Raises:\n"
                 "    VantryError: What the value's own operation raises.");
    def_function(m, "serialize_to_disk_representation", &module_serialize, nb::arg("val").none(),
                 "The disk representation of any value.\n\n"
                 "Args:\n"
                 "    val: Any value.\n\n"
                 "Returns:\n"
                 "    The value's own `serialize_to_disk_representation()` when it is a configurable\n"
                 "    value; otherwise `val` itself, unchanged.\n\n"
                 "Raises:\n"
                 "    VantryError: What the value's own operation raises.");
    // Open to any pair of classes, not just OstrelData and a class being registered; the registry
    // is not involved.
    def_function(m, "inject_and_validate", &inject_and_validate, nb::arg("provider").none(),
                 nb::arg("target").none(),
                 "Copy the provider's public operations that the target lacks onto it.\n\n"
                 "Walks the provider's method resolution order (up to `object`) and sets on the\n"
                 "target every attribute whose name does not begin with \"_\", that the target does\n"
                 "not have yet and that is not abstract; a class operation stays one. Then checks\n"
                 "that the target implements every abstract operation of the provider.\n\n"
                 "Args:\n"
                 "    provider: The class whose operations are copied (OstrelData for `register`).\n"
                 "    target: The class that receives them.\n\n"
                 "Returns:\n"
                 "    None.\n\n"
                 "Raises:\n"
                 "    VantryImplementationError: If the target lacks an abstract operation (after\n"
                 "        the copies are made): \"<qualname> missing required implementations: ...\".");
    // ctx can be given by keyword only, and None is let through the binding so that require_ctx
    // refuses it with its own message.
    def_function(m, "require_valid_config_value", &require_valid_config_value,
                 nb::arg("value").none(), nb::kw_only(), nb::arg("ctx").none() = "value",
                 "Check that `value` is a configurable or primitive value.\n\n"
                 "Args:\n"
                 "    value: Any value.\n"
                 "    ctx: What the value is, to name it in the message.\n\n"
                 "Returns:\n"
                 "    `value` itself.\n\n"
                 "Raises:\n"
                 "    VantryError: If it is neither (\"<ctx> must be OstrelData or PrimitiveTypes, got\n"
                 "        <class>.\").\n"
                 "    TypeError: If `ctx` is not text.");
    def_function(m, "_stored_part_stamp", &stored_part_stamp, nb::arg("part").none(),
                 nb::arg("record").none() = nb::none(),
                 "The stamp of a part of a stored form as it is now, for a read's notes.\n\n"
                 "Args:\n"
                 "    part: A part of a stored form.\n"
                 "    record: The record of the read in progress, which keeps what the stamps of\n"
                 "        its unchanged dictionaries need again; None for none.\n\n"
                 "Returns:\n"
                 "    A number that changes when anything in the part changes in place, or None for\n"
                 "    a part holding a value that no stamp follows (a host's object).");
    def_function(m, "require_valid_config_type", &require_valid_config_type, nb::arg("tp").none(),
                 nb::kw_only(), nb::arg("ctx").none() = "type",
                 "Check that `tp` is a configurable or primitive class, or an alias of one.\n\n"
                 "Args:\n"
                 "    tp: Any type form; a generic alias is judged by its origin class.\n"
                 "    ctx: What the type is, to name it in the message.\n\n"
                 "Returns:\n"
                 "    `tp` itself (never its origin).\n\n"
                 "Raises:\n"
                 "    VantryError: If it is neither (\"<ctx> must be OstrelData subclass or\n"
                 "        PrimitiveType, got <tp>.\").\n"
                 "    TypeError: If `ctx` is not text.");
}
