// halvorn.vantry.data.wendrel: `Wendrel`, the optional configurable. A
// record with one field, `content`, that is either absent (None) or a value
// of the one configurable type the class is subscribed with.
//
// Its field is an on/off switch with one child, "content"; its defaults
// payload is {"default": flag[, "content": payload]}. On disk it keeps the
// same shape with the content written by its own disk writer, which the
// inherited reader (`from_defaults`) reads back.
#include <vantry/containers.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

struct state : container_api {
    nb::object field_optional = import_from(gastrel_module, "FieldOptional");
    nb::str typing_alias = intern("typing_alias");
    nb::object default_kw = keyword_names({"default"});

    nb::object wendrel;  // the class, made at load
};

using S = module_state<state>;

nb::object contained(nb::handle cls, nb::handle alias) {
    return contained_type(S::get(), cls, alias);
}

/// The settings of the child field, from the caller's "content" entry.
nb::dict child_metadata(nb::handle cls, nb::handle md, nb::handle content) {
    auto &s = S::get();
    nb::object raw = dict_get(md, s.content);
    if (!raw.is_valid() || raw.is_none())
        raw = nb::dict();
    if (!PyDict_Check(raw.ptr()))
        raise_error(s.metadata_error, format("Field metadata for %U.content must be a dict, got %U.",
                                             display(s, cls).ptr(), type_repr(raw).ptr()));
    if (dict_has(raw, s.default_))
        raise_error(s.metadata_error, nb::str("Ambiguous (inner) default value."));
    nb::dict inner;
    if (PyDict_Update(inner.ptr(), raw.ptr()))
        throw_pending();
    if (!content.is_none())
        dict_set(inner, s.default_, content);
    // The child is shown without a label of its own unless one is given.
    if (!dict_has(inner, s.display_name))
        dict_set(inner, s.display_name, s.empty);
    return inner;
}

nb::object build_field_for_type(nb::handle cls, nb::handle value, nb::handle type_specification,
                                nb::handle name, nb::handle metadata) {
    auto &s = S::get();
    nb::dict md = working_metadata(s, name, metadata);
    nb::object field = field_name(s, cls, name);
    nb::object spec = type_specification.is_none()
                          ? checked(PyObject_CallMethodNoArgs(cls.ptr(), s.typing_alias.ptr()))
                          : nb::borrow(type_specification);
    nb::object inner_type = contained_type(s, cls, spec);

    // Any optional value lends its content, whatever its parametrisation.
    nb::object content = truthy(call(s.is_instance_of, {value, s.wendrel}))
                             ? get_attr(value, s.content)
                             : nb::none();
    nb::dict inner_md = child_metadata(cls, md, content);
    nb::object child = build_child(s, inner_type, s.content, inner_md);

    nb::object children = checked(PyList_New(1));
    PyList_SET_ITEM(children.ptr(), 0, child.release().ptr());
    dict_set(md, s.fields, children);
    dict_set(md, s.default_, nb::bool_(!content.is_none()));
    dict_discard(md, s.content);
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
        dict_set(result, s.content, call(write, {content}));
    return result;
}

nb::object build_defaults(nb::handle self) { return payload(self, S::get().build_defaults); }

nb::object serialize_to_disk_representation(nb::handle self) {
    return payload(self, S::get().serialize_to_disk);
}

nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle alias) {
    auto &s = S::get();
    nb::handle declared = alias.is_none() ? cls : alias;
    nb::object inner = call_kw(s.resolve_generic_arg, {declared}, {nb::none()}, s.default_kw);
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
        return call(cls, {nb::none()});
    return call(cls, {parse_payload(s, content, inner)});
}

PyObject *class_getitem(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return class_getitem_entry(nargs, [&] {
        auto &s = S::get();
        require_content_type(s, args[0], args[1]);
        return subscribe(s, args[0], args[1]);
    });
}

PyMethodDef class_getitem_def = {"__class_getitem__", (PyCFunction) (void (*)()) class_getitem,
                                 METH_FASTCALL, nullptr};

}  // namespace

NB_MODULE(wendrel, m) {
    auto &s = S::create(m);
    nb::object T = s.type_var("T", nb::arg("bound") = s.config_value);
    m.attr("T") = T;

    class_builder b("Wendrel", m.attr("__name__"), "Class containing optional data.");
    b.attr("content", nb::none(), checked(PyNumber_Or(T.ptr(), Py_None)));
    b.classmethod("_contained_type", &contained, nb::arg("cls"), nb::arg("alias").none());
    b.classmethod("build_field_for_type", &build_field_for_type, nb::arg("cls"),
                  nb::arg("value").none() = nb::none(),
                  nb::arg("type_specification").none() = nb::none(),
                  nb::arg("name").none() = nb::none(), nb::arg("metadata").none() = nb::none());
    b.method("build_defaults", &build_defaults);
    b.method("serialize_to_disk_representation", &serialize_to_disk_representation);
    b.classmethod("from_defaults", &from_defaults, nb::arg("cls"), nb::arg("data").none(),
                  nb::arg("alias").none() = nb::none());
    b.fast_classmethod(&class_getitem_def);

    nb::object generic_t = checked(PyObject_GetItem(s.generic.ptr(), T.ptr()));
    s.wendrel = b.build_record(nb::make_tuple(s.trumble, generic_t, s.ostrel_data));
    m.attr("Wendrel") = s.wendrel;
}
