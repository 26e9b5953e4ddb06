// What the parametrised containers (optional, list, union) share: the
// names they bind beyond every configurable's, the test of a type argument
// on subscription, the hand-over to the generic base's cached subscription,
// and the reading of an alias's generic argument (the union's too) and of
// the one contained type it names.
#pragma once

#include "configurable_api.h"
#include "generic_cache.h"

#include <optional>

namespace vantry {

struct container_api : configurable_api {
    nb::object get_origin = import_from("typing", "get_origin");
    nb::object generic = import_from("typing", "Generic");
    nb::object type_var = import_from("typing", "TypeVar");
    nb::object require_valid_config_type =
        import_from(ostrel_module, "require_valid_config_type");
    nb::object config_value = import_from(ostrel_module, "ConfigValue");
    nb::object parse = import_from("halvorn.vantry.data.parse", "from_defaults");
    nb::object disk_parse = import_from("halvorn.vantry.data.parse", "from_disk_representation");
    nb::object build_field = import_from(serialize_module, "build_field");
    nb::object resolve_generic_arg = import_from(lorvane_module, "resolve_generic_arg");
    nb::object is_subclass_of = import_from(utils_module, "is_subclass_of");
    nb::object primitive_args = import_from("halvorn.vantry.data.base", "PrimitiveArgs");
    nb::object trumble = import_from("halvorn.vantry.typing.trumble", "Trumble");
    nb::object type_resolution_error =
        import_from(exceptions_module, "VantryTypeResolutionError");
    nb::object parse_error = import_from(exceptions_module, "VantryParseError");
    nb::object validation_error = import_from(exceptions_module, "VantryValidationError");

    // The generic base's own subscription (a raw fast-call function), which
    // a container's subscription ends in once its argument passed and the
    // shared cache did not answer; that cache and its weak references.
    nb::object trumble_getitem;
    nb::object shared_cache;
    nb::object shared_cache_refs;
    // What cached subscriptions of the shared cache found.
    subscription_memo memo;
    // The module's own names: `from_defaults` is read there on every call,
    // as a module-level name is, so the parser it names now is the one used.
    nb::object module_dict;
    // The class operation that reads the contained type(s) (`_contained_type`
    // or `_contained_types`), as the container itself declares it. A class
    // that finds another one under that name has its own, which the
    // container's operations then ask instead.
    nb::str contained_name;
    nb::object own_contained;
    // The container's own `from_defaults` entry; a class that finds another
    // one has a defaults reader of its own, which its disk form goes to.
    nb::object own_from_defaults;

    nb::object parse_kw = keyword_names({"data", "alias"});
    nb::object resolve_kw = keyword_names({"of", "index", "default"});
    nb::object build_field_kw = keyword_names({"value_type", "name", "metadata"});
    nb::object zero = nb::int_(0);
    nb::str origin = intern("__origin__");
    nb::str cache_name = intern("_cache");
    nb::str from_defaults_name = intern("from_defaults");
    nb::str disk_parser_name = intern("from_disk_representation");
    nb::str disk_reader_name = intern("parse_from_disk_representation");
    nb::str typing_alias = intern("typing_alias");

    container_api() {
        shared_cache = get_attr(trumble, cache_name);
        shared_cache_refs = get_attr(shared_cache, intern("data"));
        nb::object descriptor = checked(host_api(PyObject_GetItem, 
            get_attr(trumble, intern("__dict__")).ptr(), intern("__class_getitem__").ptr()));
        trumble_getitem = get_attr(descriptor, intern("__func__"));
    }
};

/// Binds a container module: its namespace, and the names it offers as
/// its own.
inline void bind_container_module(nb::module_ &m, container_api &api) {
    api.module_dict = nb::borrow(m.attr("__dict__"));
    offer_configurable_names(m, api);
    m.attr("ConfigValue") = api.config_value;
    m.attr("require_valid_config_type") = api.require_valid_config_type;
    m.attr("from_defaults") = api.parse;
    m.attr("from_disk_representation") = api.disk_parse;
    m.attr("build_field") = api.build_field;
    m.attr("VantryTypeResolutionError") = api.type_resolution_error;
    m.attr("VantryParseError") = api.parse_error;
    m.attr("VantryValidationError") = api.validation_error;
    m.attr("Trumble") = api.trumble;
    m.attr("resolve_generic_arg") = api.resolve_generic_arg;
    m.attr("is_subclass_of") = api.is_subclass_of;
    m.attr("get_origin") = api.get_origin;
    m.attr("TypeVar") = api.type_var;
    for (const char *name : {"Any", "Type"})
        m.attr(name) = import_from("typing", name);
}

/// Which form a container reads its contents from: their defaults
/// payloads, or their disk representations, each read by the content
/// type's own reader of that form.
enum class reading { defaults, disk };

/// The parser that the module's name for `form` (`from_defaults` or
/// `from_disk_representation`) stands for now.
inline nb::object current_parser(const container_api &api, reading form = reading::defaults) {
    nb::handle name = form == reading::defaults ? api.from_defaults_name : api.disk_parser_name;
    nb::object parser = dict_get(api.module_dict, name);
    if (!parser.is_valid())
        raise_builtin(PyExc_NameError, "name '%U' is not defined", name.ptr());
    return parser;
}

/// `get_origin(tp)` when that is truthy, else `tp` itself.
inline nb::object origin_or_self(const container_api &api, nb::handle tp) {
    nb::object origin = invoke(api.get_origin, {tp});
    return truthy(origin) ? origin : nb::borrow(tp);
}

/// The unparametrised class of `cls`: its `__origin__` when that is a
/// class, else `cls` itself.
inline nb::object origin_class(const container_api &api, nb::handle cls) {
    nb::object origin = optional_attr(cls, api.origin);
    if (origin.is_valid() && PyType_Check(origin.ptr()))
        return origin;
    return nb::borrow(cls);
}

/// True for a plain class that the configuration-type check accepts
/// without asking it: a listed primitive class, or a real subclass of
/// `OstrelData`. Anything else (registered classes, aliases, other forms)
/// goes to the check itself. This keeps a cached subscription of the
/// common arguments at one cache lookup plus a pointer walk.
inline bool plainly_configurable(const container_api &api, nb::handle tp) {
    if (!PyType_Check(tp.ptr()))
        return false;
    PyObject *prims = api.primitive_args.ptr();
    if (PyTuple_Check(prims))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(prims); ++i)
            if (PyTuple_GET_ITEM(prims, i) == tp.ptr())
                return true;
    return PyType_IsSubtype((PyTypeObject *) tp.ptr(),
                            (PyTypeObject *) api.ostrel_data.ptr());
}

/// True for a value that the configuration-value check accepts without
/// asking it: a value of a listed primitive class itself, or of a real
/// subclass of `OstrelData`. Anything else goes to the check itself.
inline bool plainly_configurable_value(const container_api &api, nb::handle value) {
    return plainly_configurable(api, (PyObject *) Py_TYPE(value.ptr()));
}

/// `require_valid_config_type(tp)`; a refusal comes back as the caught
/// error, or as a null object when `tp` passed.
inline std::optional<nb::python_error> config_type_refusal(const container_api &api,
                                                           nb::handle tp) {
    try {
        invoke(api.require_valid_config_type, {tp});
    } catch (nb::python_error &e) {
        if (!e.matches(api.vantry_error))
            throw;
        return std::move(e);
    }
    return std::nullopt;
}

/// The subscription test of the optional and list containers: the
/// argument, or its origin, must be a configurable or primitive type.
inline void require_content_type(const container_api &api, nb::handle cls, nb::handle item) {
    if (plainly_configurable(api, item))
        return;
    nb::object tested = origin_or_self(api, item);
    if (auto refusal = config_type_refusal(api, tested))
        raise_error(api.type_resolution_error,
                    format("%U cannot contain non configurable types %R %U.",
                           display(api, cls).ptr(), item.ptr(), error_text(*refusal).ptr()),
                    nb::handle(), refusal->value());
}

/// The generic base's subscription of `cls` with `item`, unchanged. A class
/// that the shared cache holds already is taken from it at once, as the
/// generic base's own first lookup would; anything else is the generic
/// base's to create.
/// The class that the shared cache holds already for the subscription of
/// `cls` with `item`, as the generic base's own first lookup finds it; a
/// null object when there is none.
inline nb::object cached_subscription(container_api &api, nb::handle cls, nb::handle item) {
    if (PyType_Check(cls.ptr()))
        if (PyObject *hit = api.memo.find(cls.ptr(), item.ptr(), api.shared_cache_refs.ptr()))
            return nb::borrow(hit);
    nb::object origin = subscription_origin(cls, api.origin);
    if (PyType_Check(origin.ptr()) &&
        class_attr(origin, api.cache_name) == api.shared_cache.ptr()) {
        nb::object key = subscription_key(origin, subscription_args(item));
        nb::object hit = weak_value_get(api.shared_cache_refs, key);
        if (hit.is_valid())
            api.memo.note(cls.ptr(), origin.ptr(), item.ptr(), api.shared_cache_refs.ptr(),
                          key.ptr());
        return hit;
    }
    return nb::object();
}

inline nb::object subscribe(container_api &api, nb::handle cls, nb::handle item) {
    if (nb::object hit = cached_subscription(api, cls, item); hit.is_valid())
        return hit;
    return invoke(api.trumble_getitem, {cls, item});
}

/// The subscription of the optional and list containers, for the module
/// whose state is `State`: the argument is tested, then the shared cache or
/// the generic base answers.
template <typename State>
nb::object content_type_subscription(nb::handle cls, nb::handle item) {
    auto &s = module_state<State>::get();
    require_content_type(s, cls, item);
    return subscribe(s, cls, item);
}

/// A plainly configurable argument passes the test, and a subscription
/// that the memo answers runs no code of the host's and cannot raise: it
/// needs no entry through the exit door (see trumble's memo_answer).
template <typename State> PyObject *content_type_memo(PyObject *cls, PyObject *item) {
    State *st = module_state<State>::peek();
    if (st && !exit_closing() && PyType_Check(cls) && plainly_configurable(*st, item))
        if (PyObject *hit = st->memo.find(cls, item, st->shared_cache_refs.ptr()))
            return Py_NewRef(hit);
    return nullptr;
}

template <typename State>
inline PyMethodDef content_type_subscription_def =
    class_getitem_method<&content_type_subscription<State>, &content_type_memo<State>>(
    "__class_getitem__($cls, item, /)\n--\n\n"
    "The class parametrised with its contained type: `Cls[item]`.\n\n"
    "`item` is checked on every subscription, then the class is made once per argument\n"
    "and cached (the same class comes back for the same argument).\n\n"
    "Args:\n"
    "    item: The contained type: a primitive class, a configurable class (parametrised\n"
    "        containers included) or a generic alias of one.\n\n"
    "Returns:\n"
    "    type: The parametrised subclass, whose `__type_args__` holds `item`.\n\n"
    "Raises:\n"
    "    VantryTypeResolutionError: If `item` is not a configurable or primitive type (a\n"
    "        union, a type variable, an annotated form, several arguments, ...).");

/// The generic argument that `alias` carries for the class `cls`, or none
/// when it carries none; the alias must be a form of the class.
inline nb::object generic_argument(const container_api &api, nb::handle cls, nb::handle alias) {
    nb::object origin = origin_or_self(api, alias);
    nb::object owner = origin_class(api, cls);
    if (!PyType_Check(origin.ptr()) || !truthy(invoke(api.is_subclass_of, {origin, owner})))
        raise_error(api.type_resolution_error,
                    format("Alias must be a %U.", display(api, cls).ptr()));
    return invoke(api.resolve_generic_arg, {alias, owner, api.zero, nb::none()}, api.resolve_kw);
}

/// The one contained type that `alias` names for the class `cls` (the
/// optional and list containers): the alias must be a form of the class,
/// carry an argument for it, and that argument must be configurable.
inline nb::object contained_type(const container_api &api, nb::handle cls, nb::handle alias) {
    nb::object arg = generic_argument(api, cls, alias);
    if (arg.is_none())
        raise_error(api.type_resolution_error,
                    format("%U must be parametrised.", display(api, cls).ptr()));
    if (auto refusal = config_type_refusal(api, arg))
        raise_error(api.type_resolution_error,
                    format("%U parameter must be PrimitiveType or OstrelData: %U",
                           display(api, cls).ptr(), error_text(*refusal).ptr()),
                    nb::handle(), refusal->value());
    return arg;
}

/// Records the container class `cls`'s own reader of its contained type(s),
/// named `name`, once the class is made.
/// Its own `from_defaults` is noted too, for the disk reader.
inline void note_contained_reader(container_api &api, nb::handle cls, const char *name) {
    api.contained_name = intern(name);
    api.own_contained = nb::borrow(class_attr(cls, api.contained_name));
    api.own_from_defaults = nb::borrow(class_attr(cls, api.from_defaults_name));
}

/// True when `cls` reads its contained type(s) with the container's own
/// operation, not with one that a subclass declares.
inline bool own_contained_reader(const container_api &api, nb::handle cls) {
    return PyType_Check(cls.ptr()) &&
           class_attr(cls, api.contained_name) == api.own_contained.ptr();
}

/// `cls._contained_type(alias)`: the container's own reading unless the
/// class declares its own.
inline nb::object contained_type_of(const container_api &api, nb::handle cls,
                                    nb::handle alias) {
    if (own_contained_reader(api, cls))
        return contained_type(api, cls, alias);
    return invoke(get_attr(cls, api.contained_name), {alias});
}

/// `_contained_type(cls, alias)` of the optional and list containers, for
/// the module whose state is `State`.
template <typename State> void def_contained_type(class_builder &b) {
    b.classmethod(
        "_contained_type",
        [](nb::handle cls, nb::handle alias) {
            return contained_type(module_state<State>::get(), cls, alias);
        },
        nb::arg("cls"), nb::arg("alias").none(),
        "The one contained type that `alias` names for this class.\n\n"
        "Args:\n"
        "    alias: A parametrised form of this class, or a generic alias of one.\n\n"
        "Returns:\n"
        "    The type argument, checked to be a configurable or primitive type.\n\n"
        "Raises:\n"
        "    VantryTypeResolutionError: If `alias` is not a form of this class (\"Alias must be\n"
        "        a ...\"), carries no argument (\"... must be parametrised.\") or a\n"
        "        non-configurable one.");
}

/// The type specification that a field builder works from: the one given,
/// else the class's own standard alias (which refuses an unparametrised
/// class).
inline nb::object specification_or_alias(const container_api &api, nb::handle cls,
                                         nb::handle type_specification) {
    if (!type_specification.is_none())
        return nb::borrow(type_specification);
    return checked(host_api(PyObject_CallMethodNoArgs, cls.ptr(), api.typing_alias.ptr()));
}

/// What the optional and list field builders start from: the working copy
/// of the caller's metadata, the field's name and the contained type that
/// the type specification names.
struct content_field {
    nb::dict metadata;
    nb::object name;
    nb::object inner_type;
};

inline content_field start_content_field(const container_api &api, nb::handle cls,
                                         nb::handle type_specification, nb::handle name,
                                         nb::handle metadata) {
    nb::dict md = working_metadata(api, name, metadata);
    nb::object field = field_name(api, cls, name);
    nb::object inner_type =
        contained_type_of(api, cls, specification_or_alias(api, cls, type_specification));
    return {md, field, inner_type};
}

/// The settings of the one child field of an optional or list field, from
/// the caller's "content" entry `raw` (null when absent): none counts as
/// empty, anything else but a dictionary is refused. A copy, whose child is
/// shown without a label of its own unless one is given. `vet` sees the
/// caller's entry first.
template <typename Vet>
inline nb::dict content_settings(const container_api &api, nb::handle cls, nb::object raw,
                                 Vet &&vet) {
    if (!raw.is_valid() || raw.is_none())
        raw = nb::dict();
    if (!PyDict_Check(raw.ptr()))
        raise_error(api.metadata_error, format("Field metadata for %U.content must be a dict, got %U.",
                                               display(api, cls).ptr(), type_repr(raw).ptr()));
    vet(raw);
    nb::dict settings;
    if (host_api(PyDict_Update, settings.ptr(), raw.ptr()))
        throw_pending();
    if (!dict_has(settings, api.display_name))
        dict_set(settings, api.display_name, api.empty);
    return settings;
}

/// A new one-element list holding `child`.
inline nb::object single_child(nb::object child) {
    nb::object children = checked(PyList_New(1));
    PyList_SET_ITEM(children.ptr(), 0, child.release().ptr());
    return children;
}

/// `from_defaults(data=payload, alias=alias)` with the module's parser, or
/// `from_disk_representation(...)` for a disk form.
inline nb::object parse_payload(const container_api &api, nb::handle payload, nb::handle alias,
                                reading form = reading::defaults) {
    return invoke(current_parser(api, form), {payload, alias}, api.parse_kw);
}

/// Reads many payloads declared as one type, as the module's parser reads
/// each. The outside parser hands a payload declared as a configurable
/// class to the class's own reader of that form (`from_defaults`, or
/// `parse_from_disk_representation`, which takes no alias); while the
/// module's parser is still that one, the reader makes the hand-over
/// itself, with the class's reader looked up once for all payloads.
class payload_reader {
public:
    payload_reader(const container_api &api, nb::handle alias, reading form = reading::defaults)
        : api_(api), alias_(alias), parser_(current_parser(api, form)) {
        nb::handle stock = form == reading::defaults ? api.parse : api.disk_parse;
        if (!parser_.is(stock) || !PyType_Check(alias.ptr()))
            return;
        // A real subclass answers without the abstract-base test.
        int configurable = PyType_IsSubtype((PyTypeObject *) alias.ptr(),
                                            (PyTypeObject *) api.ostrel_data.ptr()) ||
                           host_api(PyObject_IsSubclass, alias.ptr(), api.ostrel_data.ptr());
        if (configurable < 0)
            throw_pending();
        if (!configurable)
            return;
        if (form == reading::defaults) {
            direct_ = get_attr(alias, api.from_defaults_name);
            // As the parser does: a stored part refused in the checked
            // disk read in progress is refused again, not judged again.
            // Only a reader written in Python (a host's check) is noted so.
            if (PyMethod_Check(direct_.ptr()) && PyFunction_Check(PyMethod_GET_FUNCTION(direct_.ptr())))
                refused_ = stored_form_read::current();
        } else {
            direct_ = get_attr(alias, api.disk_reader_name);
            alias_free_ = true;
        }
    }

    nb::object operator()(nb::handle payload) const {
        if (alias_free_)
            return invoke(direct_, {payload});
        if (refused_.is_valid())
            stored_form_read::refuse_again(refused_, alias_, payload);
        return invoke(direct_.is_valid() ? direct_ : parser_, {payload, alias_}, api_.parse_kw);
    }

private:
    const container_api &api_;
    nb::handle alias_;
    nb::object parser_, direct_, refused_;
    bool alias_free_ = false;
};

/// `parse_from_disk_representation(cls, value)` of a container, whose disk
/// form has its defaults payload's shape: `Read(cls, value, alias, form)`
/// reads it with every content read by its own disk reader.
/// A class whose `from_defaults` is not the container's own is read through
/// it, from the defaults payload that `ToPayload(cls, value)` makes
/// of the disk form (see read_disk_form).
template <typename State, nb::object (*Read)(nb::handle, nb::handle, nb::handle, reading),
          nb::object (*ToPayload)(nb::handle, nb::handle)>
void def_disk_reader(class_builder &b, const char *doc) {
    b.classmethod(
        "parse_from_disk_representation",
        [](nb::handle cls, nb::handle value) {
            auto &s = module_state<State>::get();
            return read_disk_form(
                cls, value, s.own_from_defaults,
                [&] { return Read(cls, value, nb::none(), reading::disk); },
                [&] { return ToPayload(cls, value); });
        },
        nb::arg("cls"), nb::arg("value").none(), doc);
}

/// `build_field(value_type=..., name=..., metadata=...)`.
inline nb::object build_child(const container_api &api, nb::handle value_type,
                              nb::handle name, nb::handle metadata) {
    return invoke(api.build_field, {value_type, name, metadata}, api.build_field_kw);
}

}  // namespace vantry
