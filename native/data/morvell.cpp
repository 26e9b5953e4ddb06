// halvorn.vantry.data.morvell: `Morvell`, the union configurable. A record
// with one field, `content`, holding a value of one of the member types of
// the union the class is subscribed with (`Morvell[A | B]`).
//
// The selection is never stored: it is the type key of the member that the
// content belongs to, derived from the content on every read. The field
// has one child per member, named by the member's type key; the defaults
// payload is {"selection": key, key: payload}. On disk it keeps that shape
// with the content written by its own disk writer and read back by the
// member's own disk reader.
#include <vantry/containers.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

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
    // A member's type key, held only while nothing it was derived from can
    // have changed: the member's and its metaclass's version tags (any
    // attribute set on them or their bases, a new name included, gives new
    // tags) and the abstract-base cache token (registrations).
    struct held_key {
        nb::object key;  // null: derived afresh on every use
        unsigned int tag = 0, meta_tag = 0;
        nb::object token;
    };
    // Member tables of the parametrised classes, by class: a weak reference
    // to the class (so that a class that is gone, and any later object at
    // its address, is told apart), weak references to its member classes
    // and their type keys.
    struct held_table {
        nb::object cls_ref;
        std::vector<nb::object> member_refs;
        std::vector<held_key> keys;
    };
    std::unordered_map<PyObject *, held_table> tables;
    size_t sweep_at = 64;
    // Morvell's own generated constructor, for building values without the
    // detour through it while a class keeps it.
    nb::object own_init;
    nb::object own_selected;  // the `selected` property
    // The base's own `type_key`, whose key is the class's name by the naming
    // rule; and the host's abstract-base cache token.
    nb::object base_type_key = nb::borrow(
        class_attr(import_from("halvorn.vantry.data.base", "BaseContent"), intern("type_key")));
    nb::object abc_token = import_from("abc", "get_cache_token");
    nb::object type_name = nb::borrow(class_attr((PyObject *) &PyType_Type, intern("__name__")));

    nb::str selection = intern("selection");
    nb::str args_name = intern("__args__");
    nb::str selected = intern("selected");
    nb::str type_args = intern("__type_args__");
    nb::str init_name = intern("__init__");
    nb::str type_key_name = intern("type_key");
    nb::str name_attr = intern("__name__");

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

/// The class that stands for one member of the union: the member itself;
/// for a standard alias of a generic configurable
/// (`Haskett[int].typing_alias()`) the class that subscribing its origin
/// with its arguments gives, so that the member is built, read and tested
/// as that parametrised class, as the optional and list containers use such
/// an alias; for any other alias its origin.
nb::object member_class(nb::handle param) {
    auto &s = S::get();
    nb::object origin = origin_or_self(s, param);
    if (origin.is(param) || !PyType_Check(origin.ptr()) ||
        !PyType_IsSubtype((PyTypeObject *) origin.ptr(), (PyTypeObject *) s.trumble.ptr()))
        return origin;
    nb::object args = invoke(s.get_args, {param});
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0)
        return origin;
    nb::handle item = PyTuple_GET_SIZE(args.ptr()) == 1 ? PyTuple_GET_ITEM(args.ptr(), 0)
                                                         : args.ptr();
    return checked(host_api(PyObject_GetItem, origin.ptr(), item.ptr()));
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
        nb::object member = member_class(param);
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

/// Two member classes under one type key would share one payload entry and
/// one child name: a value of the second would read back as the first.
/// Such a union is refused; the same class reached twice is no clash.
void require_distinct_keys(nb::handle cls, nb::handle members, nb::handle keys) {
    auto &s = S::get();
    Py_ssize_t n = PyTuple_GET_SIZE(keys.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        for (Py_ssize_t j = i + 1; j < n; ++j) {
            PyObject *first = PyTuple_GET_ITEM(members.ptr(), i);
            PyObject *second = PyTuple_GET_ITEM(members.ptr(), j);
            if (first != second && equal(PyTuple_GET_ITEM(keys.ptr(), i), PyTuple_GET_ITEM(keys.ptr(), j)))
                raise_error(s.type_resolution_error,
                            format("%U members %R and %R share the type key %R, so their payloads "
                                   "cannot be told apart; give one of them a type_key of its own.",
                                   display(s, cls).ptr(), first, second,
                                   PyTuple_GET_ITEM(keys.ptr(), i)));
        }
}

/// The table of the member classes `members` (any sequence).
member_table table_of(nb::handle cls, nb::handle members_seq) {
    auto &s = S::get();
    nb::object members = checked(host_api(PySequence_Tuple, members_seq.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(members.ptr());
    nb::object keys = checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(
            keys.ptr(), i,
            invoke(s.type_key_class, {PyTuple_GET_ITEM(members.ptr(), i)}).release().ptr());
    require_distinct_keys(cls, members, keys);
    return {members, keys};
}

member_table compute_table(nb::handle cls, nb::handle alias) {
    return table_of(cls, contained_types(cls, alias));
}

/// Drops the tables of classes that are gone.
void sweep_tables() {
    auto &s = S::get();
    std::vector<state::held_table> gone;  // released once the map is consistent
    for (auto it = s.tables.begin(); it != s.tables.end();) {
        if (PyWeakref_GetObject(it->second.cls_ref.ptr()) != it->first) {
            gone.push_back(std::move(it->second));
            it = s.tables.erase(it);
        } else {
            ++it;
        }
    }
    s.sweep_at = std::max<size_t>(64, s.tables.size() * 2);
}

/// A version tag of `type`; 0 when none can be given.
unsigned int version_tag(PyTypeObject *type) {
    return PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
}

/// The held form of `key`, derived for `member` under `token`: held when
/// the key can only come from what the version tags cover, the member's
/// name by the naming rule (a class that keeps the base's `type_key`, or
/// has none, and is no generated class; its metaclass names it as `type`
/// does). Any other key is derived afresh on every use.
state::held_key hold_key(nb::handle member, nb::handle key, nb::handle token) {
    auto &s = S::get();
    state::held_key held;
    if (!PyType_Check(member.ptr()))
        return held;
    auto *type = (PyTypeObject *) member.ptr();
    PyObject *own = _PyType_Lookup(type, s.type_key_name.ptr());
    if (own && own != s.base_type_key.ptr())
        return held;
    if (own && type->tp_dict && PyDict_GetItemWithError(type->tp_dict, s.type_args.ptr()))
        return held;
    if (PyErr_Occurred())
        throw_pending();
    PyTypeObject *meta = Py_TYPE(member.ptr());
    if (_PyType_Lookup(meta, s.name_attr.ptr()) != s.type_name.ptr())
        return held;
    held.tag = version_tag(type);
    held.meta_tag = version_tag(meta);
    if (!held.tag || !held.meta_tag)
        return held;
    held.key = nb::borrow(key);
    held.token = nb::borrow(token);
    return held;
}

/// True when a held key still stands for `member` under `token`.
bool key_stands(const state::held_key &held, PyObject *member, nb::handle token) {
    if (!held.key.is_valid())
        return false;
    auto *type = (PyTypeObject *) member;
    return type->tp_version_tag == held.tag && Py_TYPE(member)->tp_version_tag == held.meta_tag &&
           (held.token.is(token) || equal(held.token, token));
}

/// The held table of `cls` into `out`; false when there is none or one of
/// its members is gone. Keys that no longer stand are derived afresh, and
/// held again where they may be.
bool held_members(nb::handle cls, member_table &out) {
    auto &s = S::get();
    auto it = s.tables.find(cls.ptr());
    if (it == s.tables.end() || PyWeakref_GetObject(it->second.cls_ref.ptr()) != cls.ptr())
        return false;
    const auto &refs = it->second.member_refs;
    Py_ssize_t n = (Py_ssize_t) refs.size();
    nb::object members = checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *member = PyWeakref_GetObject(refs[(size_t) i].ptr());
        if (!member || member == Py_None)
            return false;
        PyTuple_SET_ITEM(members.ptr(), i, Py_NewRef(member));
    }
    nb::object token = checked(host_api(PyObject_CallNoArgs, s.abc_token.ptr()));
    nb::object keys = checked(PyTuple_New(n));
    std::vector<Py_ssize_t> fresh;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const state::held_key &held = it->second.keys[(size_t) i];
        if (key_stands(held, PyTuple_GET_ITEM(members.ptr(), i), token))
            PyTuple_SET_ITEM(keys.ptr(), i, Py_NewRef(held.key.ptr()));
        else
            fresh.push_back(i);
    }
    // Deriving a key runs the host's code, which may change the tables:
    // the entry is looked up again before the new keys are held.
    std::vector<state::held_key> renewed;
    for (Py_ssize_t i : fresh) {
        nb::handle member = PyTuple_GET_ITEM(members.ptr(), i);
        nb::object key = invoke(s.type_key_class, {member});
        renewed.push_back(hold_key(member, key, token));
        PyTuple_SET_ITEM(keys.ptr(), i, key.release().ptr());
    }
    if (!fresh.empty()) {
        // A key that changed may now clash with another member's.
        require_distinct_keys(cls, members, keys);
        auto again = s.tables.find(cls.ptr());
        if (again != s.tables.end() && again->second.keys.size() == (size_t) n)
            for (size_t j = 0; j < fresh.size(); ++j)
                std::swap(again->second.keys[(size_t) fresh[j]], renewed[j]);
    }
    out = {members, keys};
    return true;
}

/// The table of a parametrised class. Its members are derived once per
/// class: its type arguments never change after it is made. Their type
/// keys are held only while they provably stand (see hold_key); any other
/// key is derived afresh on every use, as the keys of members whose
/// `type_key` reads state of their own must be. The class's argument holds
/// its members, so their weak references live as long as the entry; they
/// are weak so that a member whose own annotations name the union cannot
/// keep it alive. Aliases that are not classes, and classes with an origin
/// of their own, are derived afresh on every call.
member_table members_of(nb::handle cls, nb::handle alias) {
    auto &s = S::get();
    bool cacheable = PyType_Check(alias.ptr()) && origin_class(s, cls).is(s.morvell);
    member_table table;
    if (cacheable && held_members(alias, table))
        return table;
    nb::object token;
    if (cacheable)
        token = checked(host_api(PyObject_CallNoArgs, s.abc_token.ptr()));
    table = compute_table(cls, alias);
    if (cacheable) {
        state::held_table held;
        held.cls_ref = checked(PyWeakref_NewRef(alias.ptr(), nullptr));
        Py_ssize_t n = PyTuple_GET_SIZE(table.members.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle member = PyTuple_GET_ITEM(table.members.ptr(), i);
            held.member_refs.push_back(checked(PyWeakref_NewRef(member.ptr(), nullptr)));
            held.keys.push_back(hold_key(member, PyTuple_GET_ITEM(table.keys.ptr(), i), token));
        }
        if (s.tables.size() >= s.sweep_at)
            sweep_tables();
        // A replaced table is released after the map is consistent again.
        state::held_table old = std::move(s.tables[alias.ptr()]);
        s.tables[alias.ptr()] = std::move(held);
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
    return table_of(cls, invoke(get_attr(cls, s.contained_name), {alias}));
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
        if (!plainly_configurable_value(s, content))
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

/// `value.selected`: the union's own reading while the value's class keeps
/// it, else whatever the class offers under that name.
nb::object selected_of(nb::handle value) {
    auto &s = S::get();
    if (class_attr((PyObject *) Py_TYPE(value.ptr()), s.selected) == s.own_selected.ptr())
        return selected(value);
    return get_attr(value, s.selected);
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
        // The child's default comes from the value alone; a default factory
        // would be as ambiguous as a default.
        if (dict_has(settings, s.default_) || dict_has(settings, s.default_factory))
            raise_error(s.metadata_error, format("Ambiguous default value for union member %U.%S.",
                                                 display(s, cls).ptr(), member_key.ptr()));
        nb::dict child_md;
        if (host_api(PyDict_Update, child_md.ptr(), settings.ptr()))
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
    nb::object key = selected_of(self);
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

/// True when `cls(content)` would only allocate a value and assign its
/// `content`: the class keeps Morvell's generated constructor (which runs
/// no hook after it) and the host's own allocation, call and attribute
/// setting. The value is then built directly.
bool plain_construction(nb::handle cls) {
    auto &s = S::get();
    auto *type = (PyTypeObject *) cls.ptr();
    return Py_TYPE(cls.ptr())->tp_call == PyType_Type.tp_call &&
           type->tp_new == PyBaseObject_Type.tp_new &&
           type->tp_setattro == PyObject_GenericSetAttr &&
           class_attr(cls, s.init_name) == s.own_init.ptr();
}

/// The selection of a payload of the defaults payload's shape, and the
/// content read from its entry.
struct selected_content {
    nb::object selection;
    nb::object content;
};

/// Reads the selected entry of a payload; `form` names which reader the
/// content goes to.
selected_content read_content(nb::handle cls, nb::handle data, nb::handle alias, reading form) {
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

    nb::object content = payload_reader(s, member, form)(entry);
    if (!PyObject_TypeCheck(content.ptr(), (PyTypeObject *) member.ptr()) &&
        !truthy(invoke(s.is_instance_of, {content, member})))
        raise_error(s.validation_error, format("%U selection %R produced incompatible content.",
                                               display(s, cls).ptr(), selection.ptr()));
    return {selection, content};
}

/// Reads a payload of the defaults payload's shape; `form` names which
/// reader the content goes to.
nb::object read(nb::handle cls, nb::handle data, nb::handle alias, reading form) {
    auto &s = S::get();
    auto [selection, content] = read_content(cls, data, alias, form);
    try {
        if (plain_construction(cls))
            return assign_record(cls, {{s.content, content}});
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

nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle alias) {
    return read(cls, data, alias, reading::defaults);
}

/// The defaults payload that a disk form stands for: the same entries,
/// with the selected content read by its member's own disk reader and given
/// as its defaults payload. Anything but a dictionary is handed on as it
/// is, for the reader to judge.
nb::object disk_payload(nb::handle cls, nb::handle value) {
    auto &s = S::get();
    if (!PyDict_Check(value.ptr()))
        return nb::borrow(value);
    auto [selection, content] = read_content(cls, value, nb::none(), reading::disk);
    nb::object payload = checked(PyDict_Copy(value.ptr()));
    dict_set(payload, selection, invoke(s.build_defaults, {content}));
    return payload;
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

/// A member whose type key is "selection" would share its payload entry
/// with the selection itself ({"selection": key, key: payload}), and two
/// members under one key would share theirs, so their payloads could not be
/// read back: such a union is refused before its class is made.
void require_readable_keys(nb::handle cls, nb::handle item) {
    auto &s = S::get();
    nb::object args = invoke(s.get_args, {item});
    nb::object members = checked(PyList_New(0));
    nb::object keys = checked(PyList_New(0));
    for (nb::handle param : args) {
        nb::object member = member_class(param);
        if (!PyType_Check(member.ptr()))
            continue;  // refused as no runtime type when its members are read
        nb::object key = invoke(s.type_key_class, {member});
        if (equal(key, s.selection))
            raise_error(s.type_resolution_error,
                        format("%U member %R has the type key 'selection', which the union's "
                               "payload keeps for its selected key.",
                               display(s, cls).ptr(), param.ptr()));
        if (PyList_Append(members.ptr(), member.ptr()) || PyList_Append(keys.ptr(), key.ptr()))
            throw_pending();
    }
    require_distinct_keys(cls, checked(PyList_AsTuple(members.ptr())),
                          checked(PyList_AsTuple(keys.ptr())));
}

nb::object class_getitem(nb::handle cls, nb::handle item) {
    auto &s = S::get();
    require_union(cls, item);
    // A cached class passed every test when it was made.
    if (nb::object hit = cached_subscription(s, cls, item); hit.is_valid())
        return hit;
    require_readable_keys(cls, item);
    return invoke(s.trumble_getitem, {cls, item});
}

PyMethodDef class_getitem_def = class_getitem_method<&class_getitem>(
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
    "        configurable or primitive type.");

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
    "representation}; `parse_from_disk_representation` reads it back.\n\n"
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

constexpr const char *disk_reader_doc =
    "Read a value of this class back from its disk representation.\n\n"
    "The selected member's entry is read with that member's own disk reader\n"
    "(`parse_from_disk_representation`), so a member class whose disk form differs from\n"
    "its defaults payload reads back what it wrote.\n\n"
    "Args:\n"
    "    value: The disk representation: {\"selection\": key, key: disk form}.\n\n"
    "Returns:\n"
    "    A new value of this class holding the selected member's value.\n\n"
    "Raises:\n"
    "    VantryTypeResolutionError: If the class is not parametrised.\n"
    "    VantryParseError: If `value` is not a dict, or its selection names no member.\n"
    "    VantryError: What reading the member's value raises.";

VANTRY_MODULE(morvell, m) {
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
    b.attr("content", nb::none(), checked(host_api(PyNumber_Or, s.config_value.ptr(), Py_None)));
    b.classmethod("_contained_types", &contained_types, nb::arg("cls"), nb::arg("alias").none(),
                  contained_doc);
    b.property("selected", &selected, selected_doc);
    def_build_field_for_type(b, &build_field_for_type, field_doc);
    def_payloads_from<state, &payload>(b, defaults_doc, disk_doc);
    def_from_defaults(b, &from_defaults, from_defaults_doc);
    def_disk_reader<state, &read, &disk_payload>(b, disk_reader_doc);
    b.fast_classmethod(&class_getitem_def);

    nb::object generic_u = checked(host_api(PyObject_GetItem, s.generic.ptr(), U.ptr()));
    s.morvell = b.build_record(nb::make_tuple(s.trumble, generic_u, s.ostrel_data));
    note_contained_reader(s, s.morvell, "_contained_types");
    s.own_init = nb::borrow(class_attr(s.morvell, s.init_name));
    s.own_selected = nb::borrow(class_attr(s.morvell, s.selected));
    m.attr("Morvell") = s.morvell;
}
