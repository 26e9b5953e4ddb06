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
#include <vantry/pyops.h>

#include <vector>

namespace nb = nanobind;
using namespace vantry;

namespace {

constexpr const char *exceptions = "halvorn.vantry.core.exceptions";

struct state {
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

nb::object record_payload(nb::handle self, payload kind);

/// The module functions: a configurable value's own operation, anything
/// else unchanged.
nb::object payload_of(nb::handle val, payload kind) {
    auto &s = S::get();
    if (!s.access.is_configurable(val))
        return nb::borrow(val);
    nb::handle name = kind == payload::defaults ? s.build_defaults : s.serialize;
    nb::handle own = kind == payload::defaults ? s.own_build_defaults : s.own_serialize;
    if (configurable_access::uses((PyObject *) Py_TYPE(val.ptr()), name, own))
        return record_payload(val, kind);
    return checked(host_api(PyObject_CallMethodNoArgs, val.ptr(), name.ptr()));
}

nb::object module_build_defaults(nb::handle val) { return payload_of(val, payload::defaults); }
nb::object module_serialize(nb::handle val) { return payload_of(val, payload::disk); }

[[noreturn]] void missing_attribute(nb::handle self, nb::handle names, const nb::python_error &e) {
    auto &s = S::get();
    nb::object joined = checked(PyUnicode_Join(s.separator.ptr(), names.ptr()));
    nb::object cls_name = s.display_class_name(nb::handle((PyObject *) Py_TYPE(self.ptr())));
    nb::object shown = invoke(s.display_value, {self});
    raise_error(s.vantry_error,
                format("Missing attribute on %S instance %S.Required field names: %S",
                       cls_name.ptr(), shown.ptr(), joined.ptr()),
                e.value(), e.value());
}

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
    recursion_guard depth(" while building a record's payload");
    nb::handle cls = (PyObject *) Py_TYPE(self.ptr());
    std::shared_ptr<const record_plan> plan = s.access.own_plan(cls);
    nb::object descriptors = plan ? plan->descriptors : s.access.descriptors(cls);
    nb::object result = checked(PyDict_New());
    try {
        if (plan) {
            for (const field_info &f : plan->fields)
                add_entry(result, self, f.name, kind);
        } else {
            for (nb::handle f : descriptors)
                add_entry(result, self, get_attr(f, s.access.rec.name), kind);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError))
            throw;
        nb::object names = checked(PyList_New(0));
        for (nb::handle f : descriptors)
            if (PyList_Append(names.ptr(), get_attr(f, s.access.rec.name).ptr()))
                throw_pending();
        missing_attribute(self, names, e);
    }
    return result;
}

nb::object build_defaults(nb::handle self) { return record_payload(self, payload::defaults); }
nb::object serialize(nb::handle self) { return record_payload(self, payload::disk); }

nb::object build_root_defaults(nb::handle self) {
    auto &s = S::get();
    nb::object key = s.type_key_class(nb::handle((PyObject *) Py_TYPE(self.ptr())));
    nb::object payload = checked(host_api(PyObject_CallMethodNoArgs, self.ptr(), s.build_defaults.ptr()));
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

nb::object abstract_build_field_for_type(nb::handle, nb::handle, nb::handle, nb::handle name,
                                         nb::handle metadata) {
    require_text_or_none(name, "name");
    require_dict_or_none(metadata, "metadata");
    return nb::none();
}

nb::object abstract_from_defaults(nb::handle, nb::handle, nb::handle) { return nb::none(); }

nb::object build_field(nb::handle self, nb::handle name, nb::handle metadata) {
    auto &s = S::get();
    require_text_or_none(name, "name");
    require_dict_or_none(metadata, "metadata");
    nb::object op = get_attr(self, s.build_field_for_type);
    return invoke(op, {self, name, metadata}, s.name_metadata_kw);
}

nb::object parse_from_disk_representation(nb::handle cls, nb::handle value) {
    return checked(host_api(PyObject_CallMethodOneArg, cls.ptr(), S::get().from_defaults.ptr(), value.ptr()));
}

nb::object load_root_defaults(nb::handle cls, nb::handle data, nb::handle alias) {
    auto &s = S::get();
    if (!PyDict_Check(data.ptr()))
        raise_builtin(PyExc_TypeError, "data must be dict, not %.200s", Py_TYPE(data.ptr())->tp_name);
    nb::object key = invoke(s.type_key_class, {cls});
    PyObject *entry = host_api(PyDict_GetItemWithError, data.ptr(), key.ptr());
    if (!entry && PyErr_Occurred())
        throw_pending();
    nb::object payload = nb::borrow(entry ? entry : data.ptr());
    return call_method(cls, s.from_defaults, {payload, alias});
}

// ---------------------------------------------------------------------------
// Registration

bool is_abstract(nb::handle attr) {
    nb::object flag = optional_attr(attr, S::get().is_abstract);
    return flag.is_valid() && truthy(flag);
}

/// What injection would copy (name -> attribute, in walk order), and the
/// provider's abstract names that the target would still lack.
struct injection {
    nb::dict copies;
    nb::object missing;
};

injection plan_injection(nb::handle provider, nb::handle target) {
    auto &s = S::get();
    injection plan;
    nb::object mro = get_attr(provider, s.mro);
    for (nb::handle klass : mro) {
        if (klass.is((PyObject *) &PyBaseObject_Type))
            break;
        nb::object ns = get_attr(klass, s.dict);
        nb::object items = checked(host_api(PyMapping_Items, ns.ptr()));
        for (nb::handle item : items) {
            // A class's namespace gives (name, attribute) tuples; an odd
            // `__dict__` may give anything else, unpacked as the host would.
            auto [name, attr] = unpack_pair(item);
            if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
                PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
                continue;
            if (dict_has(plan.copies, name) || has_attr(target, name))
                continue;
            if (is_abstract(attr))
                continue;
            plan.copies[name] = attr;
        }
    }
    plan.missing = checked(PyList_New(0));
    nb::object required = optional_attr(provider, s.abstract_methods);
    if (!required.is_valid())
        return plan;
    for (nb::handle name : required) {
        if (dict_has(plan.copies, name))
            continue;  // a non-abstract definition further down the walk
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
    std::vector<nb::handle> done;
    try {
        for (auto [name, attr] : plan.copies) {
            if (host_api(PyObject_SetAttr, target.ptr(), name.ptr(), attr.ptr()))
                throw_pending();
            done.push_back(name);
        }
    } catch (nb::python_error &) {
        nb::error_scope keep;  // the refusal in flight wins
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
        invoke(s.abc_register, {cls, subclass});
        return;
    }
    host_refusal_first(cls, subclass);
    injection plan = plan_injection(cls, subclass);
    require_complete(subclass, plan);
    apply_injection(subclass, plan);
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
    if (!PyUnicode_Check(ctx.ptr()))
        raise_builtin(PyExc_TypeError, "ctx must be str, not %.200s", Py_TYPE(ctx.ptr())->tp_name);
}

bool is_primitive_class(nb::handle tp) {
    int found = host_api(PySequence_Contains, S::get().primitive_args.ptr(), tp.ptr());
    if (found < 0)
        throw_pending();
    return found;
}

bool is_config_class(nb::handle tp) {
    auto &s = S::get();
    return truthy(invoke(s.is_subclass_of, {tp, s.access.ostrel()})) || is_primitive_class(tp);
}

nb::object require_valid_config_value(nb::handle value, nb::handle ctx) {
    auto &s = S::get();
    require_ctx(ctx);
    if (truthy(invoke(s.is_instance_of, {value, s.access.ostrel()})))
        return nb::borrow(value);
    int primitive = host_api(PyObject_IsInstance, value.ptr(), s.primitive_args.ptr());
    if (primitive < 0)
        throw_pending();
    if (primitive)
        return nb::borrow(value);
    raise_error(s.vantry_error, format("%U must be OstrelData or PrimitiveTypes, got %R.", ctx.ptr(),
                                       (PyObject *) Py_TYPE(value.ptr())));
}

nb::object require_valid_config_type(nb::handle tp, nb::handle ctx) {
    auto &s = S::get();
    require_ctx(ctx);
    nb::object origin = invoke(s.get_origin, {tp});
    bool valid;
    if (PyType_Check(origin.ptr()))
        valid = is_config_class(origin);
    else
        valid = PyType_Check(tp.ptr()) && is_config_class(tp);
    if (valid)
        return nb::borrow(tp);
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

nb::object make_ostrel(nb::module_ &m) {
    auto &s = S::get();
    const char *cls_name = "OstrelData";
    class_builder b(cls_name, m.attr("__name__"), ostrel_doc);
    b.classmethod("get_subfield_descriptors", &get_subfield_descriptors);
    abstract_classmethod(b, cls_name, "build_field_for_type", &abstract_build_field_for_type, nb::arg("cls"),
                         nb::arg("value").none() = nb::none(),
                         nb::arg("type_specification").none() = nb::none(),
                         nb::arg("name").none() = nb::none(), nb::arg("metadata").none() = nb::none());
    b.method("build_field", &build_field, nb::arg("name").none() = nb::none(),
             nb::arg("metadata").none() = nb::none());
    b.method("build_defaults", &build_defaults);
    b.method("build_root_defaults", &build_root_defaults);
    b.method("serialize_to_disk_representation", &serialize);
    abstract_classmethod(b, cls_name, "from_defaults", &abstract_from_defaults, nb::arg("cls"),
                         nb::arg("data").none(), nb::arg("alias").none() = nb::none());
    b.classmethod("parse_from_disk_representation", &parse_from_disk_representation,
                  nb::arg("cls"), nb::arg("value").none());
    b.classmethod("load_root_defaults", &load_root_defaults, nb::arg("cls"), nb::arg("data").none(),
                  nb::arg("alias").none() = nb::none());
    b.classmethod("register", &register_class, nb::arg("cls"), nb::arg("subclass").none());
    return b.build_record(nb::make_tuple(s.base_content));
}

}  // namespace

VANTRY_MODULE(ostrel, m) {
    auto &s = S::create(m);
    m.doc() = "The abstract base of every configurable value, its registration and the checks of "
              "configuration values and types.";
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
    for (const char *name : {"PrimitiveTypes", "PrimitiveClass", "PrimitiveArgs"})
        m.attr(name) = import_from("halvorn.vantry.data.base", name);
    m.attr("BaseField") = import_from("halvorn.vantry.fields.gastrel", "BaseField");
    m.attr("TypeForm") = import_from("typing_extensions", "TypeForm");
    m.attr("Self") = import_from("typing_extensions", "Self");

    nb::object ostrel = make_ostrel(m);
    m.attr("OstrelData") = ostrel;
    s.access.bind(ostrel);
    s.own_build_defaults = configurable_access::own_entry(ostrel, s.build_defaults);
    s.own_serialize = configurable_access::own_entry(ostrel, s.serialize);

    // Type aliases: annotations and type-variable bounds only.
    nb::object type_var = typing.attr("TypeVar");
    nb::object union_ = typing.attr("Union");
    nb::object type_of_ostrel = typing.attr("Type")[nb::str("OstrelData")];
    nb::object object_type = nb::borrow((PyObject *) &PyBaseObject_Type);
    m.attr("AliasContainerType") = object_type;
    m.attr("WrapperAlias") = union_[nb::make_tuple(type_of_ostrel, object_type)];
    m.attr("ConfigValue") = union_[nb::make_tuple(ostrel, m.attr("PrimitiveTypes"))];
    m.attr("ConfigType") =
        union_[nb::make_tuple(type_of_ostrel, m.attr("PrimitiveClass"), object_type)];
    m.attr("C") = type_var("C", nb::arg("bound") = "OstrelData");
    m.attr("_T") = type_var("_T");

    def_function(m, "build_defaults", &module_build_defaults, nb::arg("val").none(),
                 "The defaults payload of a configurable value; any other value unchanged.");
    def_function(m, "serialize_to_disk_representation", &module_serialize, nb::arg("val").none(),
                 "The disk representation of a configurable value; any other value unchanged.");
    def_function(m, "inject_and_validate", &inject_and_validate, nb::arg("provider").none(),
                 nb::arg("target").none(),
                 "Copies the provider's public operations that the target lacks onto it, "
                 "refusing a target that would leave an abstract operation unimplemented.");
    def_function(m, "require_valid_config_value", &require_valid_config_value,
                 nb::arg("value").none(), nb::kw_only(), nb::arg("ctx").none() = "value",
                 "`value` when it is a configurable or primitive value.");
    def_function(m, "require_valid_config_type", &require_valid_config_type, nb::arg("tp").none(),
                 nb::kw_only(), nb::arg("ctx").none() = "type",
                 "`tp` when it is a configurable or primitive class, or an alias of one.");
}
