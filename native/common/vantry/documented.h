// Native callables as a Python developer reads them.
//
// nanobind's function objects put a rendered signature line in front of
// every docstring and offer `inspect` nothing it can read, so `help()` shows
// `f(*args, **kwargs)`. Every callable the shared layer binds is therefore
// handed to Python as a `documented` callable: a small object that forwards
// each call unchanged to the nanobind function through vectorcall (one
// indirect call, nothing else per call) and carries
//   __doc__             the docstring text alone, or None;
//   __text_signature__  the parameters in the interpreter's own notation,
//                       e.g. "($self, name, /, *, default=None)", from which
//                       inspect.signature and help() read the names, kinds
//                       and defaults exactly as for the interpreter's own
//                       built-in functions;
//   __name__, __qualname__, __module__; and __nb_signature__, nanobind's
//   own description, for its stub generator.
// Two types: a method binds to the instance it is found through, as a
// Python function does; a plain function never binds (module functions and
// the functions staticmethod and classmethod wrap).
//
// The text signature is derived once, when the callable is made, from the
// parameter description nanobind keeps for its stub generator
// (`__nb_signature__`): the names, `/`, `*`, `*args`, `**kwargs` and the
// defaults declared with nb::arg. inspect reads only literal defaults from a
// text signature, so a default such as a class shows there as `...`, and
// the callable then also answers `__signature__` with the real objects
// (built when asked for; every other callable answers None there). A bound
// first parameter the binding left unnamed reads as `self` (or `cls`).
//
// Raw METH_FASTCALL functions need none of this: their PyMethodDef's ml_doc
// in the interpreter's "name(params)\n--\n\ndoc" form already gives both.
#pragma once

#include <nanobind/nanobind.h>

#include <cmath>
#include <string>
#include <vector>

namespace vantry {

namespace nb = nanobind;

namespace detail {

struct documented_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *target;            // the nanobind function
    vectorcallfunc target_call;  // its vectorcall entry
    PyObject *name, *qualname, *module, *doc, *text_signature;
    PyObject *params;  // for __signature__ when the text cannot hold a default
};

inline PyObject *documented_call(PyObject *self, PyObject *const *args,
                                 size_t nargsf, PyObject *kwnames) {
    auto *f = (documented_object *) self;
    return f->target_call(f->target, args, nargsf, kwnames);
}

inline int documented_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (documented_object *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->target);
    Py_VISIT(f->params);
    return 0;
}

inline int documented_clear(PyObject *self) {
    auto *f = (documented_object *) self;
    Py_CLEAR(f->target);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->text_signature);
    Py_CLEAR(f->params);
    return 0;
}

inline void documented_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    documented_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject *documented_repr(PyObject *self) {
    auto *f = (documented_object *) self;
    return PyUnicode_FromFormat("<native function %S>", f->qualname);
}

/// A method binds as a Python function does; a plain function stays itself.
/// Both are descriptors, so `inspect` treats them as built-in routines and
/// reads their __text_signature__.
inline PyObject *method_get(PyObject *self, PyObject *inst, PyObject *) {
    if (!inst || inst == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, inst);
}

inline PyObject *function_get(PyObject *self, PyObject *, PyObject *) {
    return Py_NewRef(self);
}

/// `__module__` is answered here rather than by a member: a member would
/// stand in the type's own namespace, where the type keeps its module name.
inline PyObject *documented_getattro(PyObject *self, PyObject *name) {
    if (PyUnicode_Check(name) &&
        PyUnicode_CompareWithASCIIString(name, "__module__") == 0)
        return Py_NewRef(((documented_object *) self)->module);
    return PyObject_GenericGetAttr(self, name);
}

/// nanobind's own description, for its stub generator.
inline PyObject *documented_nb_signature(PyObject *self, void *) {
    return PyObject_GetAttrString(((documented_object *) self)->target,
                                  "__nb_signature__");
}

inline PyMemberDef documented_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET,
     (Py_ssize_t) offsetof(documented_object, vectorcall), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, (Py_ssize_t) offsetof(documented_object, name),
     Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX,
     (Py_ssize_t) offsetof(documented_object, qualname), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, (Py_ssize_t) offsetof(documented_object, doc),
     Py_READONLY, nullptr},
    {"__text_signature__", Py_T_OBJECT_EX,
     (Py_ssize_t) offsetof(documented_object, text_signature), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

/// None (inspect then reads __text_signature__), or, when a default cannot
/// be written as text (a class, say), the signature with the real objects.
inline PyObject *documented_signature(PyObject *self, void *) {
    PyObject *params = ((documented_object *) self)->params;
    if (params == Py_None)
        return Py_NewRef(Py_None);
    try {
        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::list list;
        for (nb::handle entry : nb::borrow<nb::tuple>(params)) {
            nb::tuple e = nb::borrow<nb::tuple>(entry);
            if (e.size() == 3)
                list.append(parameter(e[0], e[1], nb::arg("default") = e[2]));
            else
                list.append(parameter(e[0], e[1]));
        }
        return inspect.attr("Signature")(list).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

inline PyGetSetDef documented_getset[] = {
    {"__nb_signature__", documented_nb_signature, nullptr, nullptr, nullptr},
    {"__signature__", documented_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

inline PyTypeObject *make_documented_type(const char *name, descrgetfunc get,
                                          unsigned long extra_flags) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *) documented_dealloc},
        {Py_tp_traverse, (void *) documented_traverse},
        {Py_tp_clear, (void *) documented_clear},
        {Py_tp_repr, (void *) documented_repr},
        {Py_tp_getattro, (void *) documented_getattro},
        {Py_tp_call, (void *) PyVectorcall_Call},
        {Py_tp_descr_get, (void *) get},
        {Py_tp_members, (void *) documented_members},
        {Py_tp_getset, (void *) documented_getset},
        {0, nullptr}};
    PyType_Spec spec = {name, (int) sizeof(documented_object), 0,
                        (unsigned int) (Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                        Py_TPFLAGS_HAVE_VECTORCALL |
                                        Py_TPFLAGS_IMMUTABLETYPE |
                                        Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                        extra_flags),
                        slots};
    PyObject *type = PyType_FromSpec(&spec);
    if (!type)
        throw nb::python_error();
    return (PyTypeObject *) type;  // kept for the life of the process
}

inline PyTypeObject *documented_type(bool binds) {
    // Made once per extension module, under the interpreter lock, when the
    // module loads.
    static PyTypeObject *method_type = nullptr, *function_type = nullptr;
    if (binds) {
        if (!method_type)
            method_type = make_documented_type("halvorn.vantry.native_method",
                                               method_get,
                                               Py_TPFLAGS_METHOD_DESCRIPTOR);
        return method_type;
    }
    if (!function_type)
        function_type = make_documented_type("halvorn.vantry.native_function",
                                             function_get, 0);
    return function_type;
}

// --- The text signature, from nanobind's "def name(params) -> result" -------

/// Calls `at(i)` for each position of `text` outside brackets and quotes,
/// until it answers true; returns that position, or npos.
template <typename At>
inline size_t find_top_level(const std::string &text, At &&at) {
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '[' || c == '(' || c == '{') {
            ++depth;
        } else if (c == ']' || c == ')' || c == '}') {
            --depth;
        } else if (depth == 0 && at(i)) {
            return i;
        }
    }
    return std::string::npos;
}

/// Splits `text` at the commas outside brackets and quotes.
inline std::vector<std::string> split_params(const std::string &text) {
    std::vector<std::string> parts;
    size_t start = 0;
    find_top_level(text, [&](size_t i) {
        if (text[i] == ',') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
        return false;
    });
    parts.push_back(text.substr(start));
    return parts;
}

inline std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\n"), e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

/// The position of the top-level " = " that introduces a default, or npos.
inline size_t default_position(const std::string &param) {
    return find_top_level(param, [&](size_t i) { return param.compare(i, 3, " = ") == 0; });
}

/// True when the interpreter can read a default back from its repr, as
/// inspect does for a text signature.
inline bool is_literal(PyObject *value) {
    return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
           PyUnicode_CheckExact(value) || PyBytes_CheckExact(value) ||
           (PyFloat_CheckExact(value) && std::isfinite(PyFloat_AS_DOUBLE(value)));
}

/// One parameter as nanobind declared it.
struct param_info {
    std::string text;      // "name", "*args", "**kwargs", "/" or "*"
    std::string name;      // without stars; empty for "/" and "*"
    nb::object value;      // the default object, when there is one
    std::string given;     // a default given as text (nb::arg().sig)
    bool has_default = false;
};

inline param_info parse_param(const std::string &param, nb::handle defaults) {
    param_info info;
    if (param == "/" || param == "*") {
        info.text = param;
        return info;
    }
    size_t eq = default_position(param);
    std::string head = param.substr(0, eq);
    info.text = trimmed(head.substr(0, head.find(':')));
    info.name = info.text.substr(info.text.find_first_not_of('*'));
    if (eq == std::string::npos)
        return info;
    info.has_default = true;
    std::string value = trimmed(param.substr(eq + 3));
    if (value.size() > 1 && value[0] == '\\') {
        // "\N": the N-th default object; "\=N": a text given with the arg.
        bool given_text = value[1] == '=';
        size_t index = std::stoul(value.substr(given_text ? 2 : 1));
        nb::handle item = PyTuple_GET_ITEM(defaults.ptr(), (Py_ssize_t) index);
        if (given_text)
            info.given = nb::borrow<nb::str>(item).c_str();
        else
            info.value = nb::borrow(item);
    } else {
        info.given = value;  // written out in an nb::sig
    }
    return info;
}

/// The parameters of nanobind's "def name(params) -> result" rendering, or
/// false when it is not the single signature expected.
inline bool nb_params(nb::handle fn, std::vector<param_info> &out) {
    nb::object overloads = nb::steal(PyObject_GetAttrString(fn.ptr(), "__nb_signature__"));
    if (!overloads.is_valid()) {
        PyErr_Clear();
        return false;
    }
    if (!PyTuple_Check(overloads.ptr()) || PyTuple_GET_SIZE(overloads.ptr()) != 1)
        return false;
    nb::handle entry = PyTuple_GET_ITEM(overloads.ptr(), 0);
    std::string sig = nb::borrow<nb::str>(entry[0]).c_str();
    nb::handle defaults = entry[2];
    size_t def = sig.rfind("def ");
    size_t open = sig.find('(', def == std::string::npos ? 0 : def);
    size_t close = sig.rfind(") ->");
    if (close == std::string::npos)
        close = sig.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    std::string inner = trimmed(sig.substr(open + 1, close - open - 1));
    if (!inner.empty())
        for (const std::string &part : split_params(inner))
            out.push_back(parse_param(trimmed(part), defaults));
    return true;
}

/// "(params)" for inspect, with "$" on a parameter the call binds. A
/// default the interpreter cannot read back from text shows as `...`;
/// `exact` tells whether every default reads back as itself.
inline nb::object text_signature(const std::vector<param_info> &params,
                                 bool first_bound, bool &exact) {
    exact = true;
    std::string text = "(";
    for (size_t i = 0; i < params.size(); ++i) {
        const param_info &p = params[i];
        if (i)
            text += ", ";
        else if (first_bound)
            text += "$";
        text += p.text;
        if (!p.has_default)
            continue;
        text += "=";
        if (!p.given.empty()) {
            text += p.given;
        } else if (is_literal(p.value.ptr())) {
            nb::str repr = nb::steal<nb::str>(PyObject_Repr(p.value.ptr()));
            if (!repr.is_valid())
                throw nb::python_error();
            text += repr.c_str();
        } else {
            text += "...";
            exact = false;
        }
    }
    return nb::str((text + ")").c_str());
}

/// The parameters for `__signature__`, as (name, kind, default) triples
/// with inspect's kind numbers and `default` absent for a required one.
inline nb::object signature_params(const std::vector<param_info> &params,
                                   bool first_bound) {
    size_t slash = 0;  // no parameter is positional-only without a "/"
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].text == "/")
            slash = i;
    nb::list out;
    bool keyword_only = false;
    for (size_t i = 0; i < params.size(); ++i) {
        const param_info &p = params[i];
        if (p.text == "/")
            continue;
        if (p.text == "*") {
            keyword_only = true;
            continue;
        }
        int kind;  // inspect.Parameter's kinds
        if (p.text.compare(0, 2, "**") == 0) {
            kind = 4;
        } else if (p.text[0] == '*') {
            kind = 2;
            keyword_only = true;
        } else if (keyword_only) {
            kind = 3;
        } else if (i < slash || (i == 0 && first_bound)) {
            kind = 0;
        } else {
            kind = 1;
        }
        nb::str name(p.name.c_str());
        nb::object value = p.value.is_valid() ? p.value : nb::str(p.given.c_str());
        nb::object entry = p.has_default ? nb::make_tuple(name, kind, value)
                                         : nb::make_tuple(name, kind);
        out.append(entry);
    }
    return nb::tuple(out);
}

}  // namespace detail

/// Hands a nanobind function to Python as a documented callable (see the top
/// of this file). `binds`: a method that binds to instances; `first_bound`:
/// its first parameter is supplied by the binding (self, or a class method's
/// class, named `first_name` when the binding left it unnamed). `qualname`
/// and `module` replace nanobind's own when given.
inline nb::object documented(nb::object fn, bool binds, bool first_bound,
                             nb::handle qualname = nb::handle(),
                             nb::handle module = nb::handle(),
                             const char *first_name = "self") {
    nb::object overloads =
        nb::steal(PyObject_GetAttrString(fn.ptr(), "__nb_signature__"));
    if (!overloads.is_valid())
        throw nb::python_error();
    nb::object doc = nb::none();
    if (PyTuple_GET_SIZE(overloads.ptr()) == 1)
        doc = nb::borrow(PyTuple_GET_ITEM(PyTuple_GET_ITEM(overloads.ptr(), 0), 1));

    std::vector<detail::param_info> params;
    nb::object text = nb::none(), exact_params = nb::none();
    if (detail::nb_params(fn, params)) {
        // A bound parameter the binding left unnamed reads as what it is
        // ("arg" is nanobind's placeholder).
        if (first_bound && !params.empty() &&
            (params[0].text == "arg" || params[0].text == "arg0"))
            params[0].text = params[0].name = first_name;
        bool exact;
        text = detail::text_signature(params, first_bound, exact);
        if (!exact)
            exact_params = detail::signature_params(params, first_bound);
    }

    nb::object name = fn.attr("__name__");
    nb::object qual = qualname.is_valid() ? nb::borrow(qualname) : fn.attr("__qualname__");
    nb::object mod = module.is_valid() ? nb::borrow(module) : fn.attr("__module__");
    vectorcallfunc call = PyVectorcall_Function(fn.ptr());

    PyTypeObject *type = detail::documented_type(binds);
    auto *f = PyObject_GC_New(detail::documented_object, type);
    if (!f)
        throw nb::python_error();
    f->vectorcall = detail::documented_call;
    f->target_call = call ? call : PyObject_Vectorcall;
    f->target = fn.release().ptr();
    f->name = name.release().ptr();
    f->qualname = qual.release().ptr();
    f->module = mod.release().ptr();
    f->doc = doc.release().ptr();
    f->text_signature = text.release().ptr();
    f->params = exact_params.release().ptr();
    nb::object result = nb::steal((PyObject *) f);
    PyObject_GC_Track(result.ptr());
    return result;
}

}  // namespace vantry
