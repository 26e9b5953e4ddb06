// The shared native layer of halvorn.vantry.
//
// Every delivered module is a nanobind extension that builds on these few
// pieces:
//   - module_state<S>: the objects a module resolves once when it loads
//     (imports, interned names, the classes it made), released when the
//     module's namespace is torn down at interpreter exit;
//   - class_builder: a real Python class made through the right metaclass
//     from a namespace of C++-bound functions;
//   - super_attr: the C++ spelling of super();
//   - raise_error: raising a host exception with an explicit cause or context;
//   - logger: a named logger of the host's logging package;
//   - the exit door (exit_guard.h): every native entry point is counted in
//     and out, so that interpreter exit never finds a thread inside.
//
// Entry points: class_builder's methods and `def_function` guard themselves;
// a raw fast-call function, a `__class_getitem__` and a type's hash and
// comparison slots are made here from their bodies (`fast_method_def`,
// `class_getitem_method`, `set_hash_and_compare`), which run through
// `guarded`; any other bound callable takes `guarded_function`; a module's
// load is counted in by VANTRY_MODULE. Module sources spell no entry point
// of their own (a test of the suite reads them and refuses one). A counted
// entry arms the parking of a thread that interpreter exit ends anywhere
// inside it (exit_guard.h): that is what makes any call into host code
// safe at exit, so the one thing that must never be missed is the entry
// itself. Calls into host code still go through the helpers here and in
// pyops.h, one spelling per kind of call, so that each kind of call checks
// its errors one way and is read in one place; their `host_call` is only
// the door's second net. Nothing on a path that calls back into Python is
// noexcept.
//
// Header only, so that each module compiles what it uses.
#pragma once

#include <nanobind/nanobind.h>

#include "documented.h"
#include "exit_guard.h"

#include <type_traits>
#include <utility>

namespace vantry {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Names and imports

/// An interned text: attribute lookups with it hit the fast identity path.
inline nb::str intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        throw nb::python_error();
    return nb::steal<nb::str>(s);
}

/// `getattr(obj, name)`.
inline nb::object get_attr(nb::handle obj, nb::handle name) {
    PyObject *value = host_api(PyObject_GetAttr, obj.ptr(), name.ptr());
    if (!value)
        throw nb::python_error();
    return nb::steal(value);
}

/// `getattr(obj, name)`, or a null object when the attribute is missing
/// (AttributeError); any other error propagates.
/// The interpreter's own lookup spares making the AttributeError wherever
/// the lookup is the generic one.
inline nb::object optional_attr(nb::handle obj, nb::handle name) {
    PyObject *value = nullptr;
    if (host_api(_PyObject_LookupAttr, obj.ptr(), name.ptr(), &value) < 0)
        throw nb::python_error();
    return nb::steal(value);
}

/// `getattr(obj, name, None)`.
inline nb::object attr_or_none(nb::handle obj, nb::handle name) {
    nb::object value = optional_attr(obj, name);
    return value.is_valid() ? value : nb::none();
}

/// `from module import name`, done once at module load.
inline nb::object import_from(const char *module, const char *name) {
    return nb::module_::import_(module).attr(name);
}

// ---------------------------------------------------------------------------
// Errors

/// Raises the interpreter's pending error as a C++ exception.
[[noreturn]] inline void throw_pending() { throw nb::python_error(); }

/// Checks the result of a C API call that returns a new reference.
inline nb::object checked(PyObject *result) {
    if (!result)
        throw_pending();
    return nb::steal(result);
}

/// Raises `type(*args)` with an explicit cause and context. C++ code never
/// picks up the error being handled as Python does for a `raise` inside an
/// `except` block: callers state cause and context exactly where they want
/// them, and both stay unset otherwise.
[[noreturn]] inline void raise_exception(nb::handle type, nb::handle args,
                                         nb::handle cause = nb::handle(),
                                         nb::handle context = nb::handle()) {
    nb::object exc = checked(host_api(PyObject_Call, type.ptr(), args.ptr(), (PyObject *) nullptr));
    if (context.is_valid())
        PyException_SetContext(exc.ptr(), context.inc_ref().ptr());
    if (cause.is_valid())
        PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
    PyErr_SetRaisedException(exc.release().ptr());
    throw_pending();
}

/// Raises `type(message)`.
[[noreturn]] inline void raise_error(nb::handle type, nb::handle message,
                                     nb::handle cause = nb::handle(),
                                     nb::handle context = nb::handle()) {
    raise_exception(type, nb::make_tuple(message), cause, context);
}

/// Raises the class itself, as `raise SomeError` does: built without text.
[[noreturn]] inline void raise_bare(nb::handle type) {
    raise_exception(type, nb::tuple());
}

/// Raises one of the interpreter's own errors with a formatted text.
template <typename... Args>
[[noreturn]] inline void raise_builtin(PyObject *type, const char *format,
                                       Args... args) {
    PyErr_Format(type, format, args...);
    throw_pending();
}

/// True when a caught error belongs to the host's ordinary exception family;
/// interruptions and exit requests must travel on untouched.
inline bool is_ordinary(const nb::python_error &e) {
    return e.matches(PyExc_Exception);
}

/// `format % args`-style text through the interpreter's own formatter:
/// %S is str(), %R is repr(), %U a text object, %s a C string, %zd a size.
template <typename... Args>
inline nb::str format(const char *fmt, Args... args) {
    PyObject *text = host_call([&] { return PyUnicode_FromFormat(fmt, args...); });
    return nb::steal<nb::str>(checked(text).release());
}

// ---------------------------------------------------------------------------
// Recursion

/// Counts one level of native recursion against the interpreter's limit,
/// so that a value or payload that contains itself, or a record class that
/// nests itself, ends in RecursionError instead of exhausting the C stack.
class recursion_guard {
public:
    explicit recursion_guard(const char *where) {
        if (Py_EnterRecursiveCall(where))
            throw_pending();
    }
    ~recursion_guard() { Py_LeaveRecursiveCall(); }
    recursion_guard(const recursion_guard &) = delete;
    recursion_guard &operator=(const recursion_guard &) = delete;
};

// ---------------------------------------------------------------------------
// Module state

[[noreturn]] inline void raise_shutdown() {
    raise_builtin(PyExc_RuntimeError,
                  "halvorn.vantry: module used after interpreter shutdown");
}

namespace detail {

/// What the loads of this extension module left behind (the header's
/// inline state is private to each shared object).
struct load_record {
    /// The namespace of the module object that the last load filled,
    /// held for as long as the module's state lives: a host that drops the
    /// module from sys.modules and lets go of it must not take the state
    /// from under the classes that the load made.
    PyObject *ns = nullptr;
};

inline load_record &loads() {
    static load_record r;
    return r;
}

/// Names that the import system sets on each module object it makes.
inline bool import_owned(PyObject *key) {
    for (const char *name : {"__name__", "__loader__", "__package__", "__spec__", "__file__",
                             "__cached__"})
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0)
            return true;
    return false;
}

/// Decides whether a load runs the module's body: only the first complete
/// one does. A later load hands back what the first one made (its classes,
/// functions and state), so that reloaders and the host's live classes
/// keep agreeing. (A load in a sub-interpreter never gets here: see
/// VANTRY_MODULE.)
inline bool admit_load(nb::module_ &m) {
    auto &r = loads();
    if (!r.ns)
        return true;
    PyObject *ns = PyModule_GetDict(m.ptr());
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(r.ns, &pos, &key, &value))
        if (!import_owned(key) && PyDict_SetItem(ns, key, value))
            throw_pending();
    Py_INCREF(ns);
    Py_SETREF(r.ns, ns);
    return false;
}

/// Records the namespace of a load whose body completed.
inline void finish_load(nb::module_ &m) {
    auto &r = loads();
    if (!r.ns)
        r.ns = nb::borrow(PyModule_GetDict(m.ptr())).release().ptr();
}

}  // namespace detail

namespace detail {

/// A load is an entry point like any call: it runs host code (imports,
/// class creation hooks) and may be on a thread that exit ends.
inline void run_load(nb::module_ &m, void (*body)(nb::module_ &)) {
    host_call([&] {
        entry_guard entry;
        if (!admit_load(m))
            return;
        body(m);
        finish_load(m);
    });
}

/// Refuses to make the module of the load it is the definition of: a
/// sub-interpreter's load runs no code of the library and makes nothing.
inline PyObject *refuse_sub_interpreter_load(PyObject *module_spec, PyModuleDef *) {
    PyObject *name = PyObject_GetAttrString(module_spec, "name");
    if (!name) {
        PyErr_Clear();  // the importer is told of the refusal, named or not
        PyErr_SetString(PyExc_ImportError,
                        "halvorn.vantry: loads only in the main interpreter");
        return nullptr;
    }
    PyErr_Format(PyExc_ImportError, "%S: loads only in the main interpreter", name);
    Py_DECREF(name);
    return nullptr;
}

/// The definition that the module's init function hands a sub-interpreter.
inline PyObject *sub_interpreter_definition() {
    static PyModuleDef_Slot slots[] = {{Py_mod_create, (void *) refuse_sub_interpreter_load},
                                       {0, nullptr}};
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, "halvorn.vantry", nullptr, 0,
                              nullptr, slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&def);
}

}  // namespace detail

/// Defines an extension module as NB_MODULE does, with a body that runs on
/// the first load in this process only (see detail::admit_load), counted
/// in through the exit door.
///
/// The module's classes, state and exit door belong to the main
/// interpreter, so a sub-interpreter's load is refused with ImportError.
/// It is refused in the init function, before nanobind sets up any state
/// for the sub-interpreter: that state would end with the sub-interpreter
/// while this shared object still pointed at it, and the main
/// interpreter's own load (before or after) must never see it. The
/// nanobind module under a second name does the main interpreter's load;
/// nanobind exports its init function, which checks nothing, so it is
/// hidden again here: a host that loads the file by path under that name
/// would otherwise get past the check. The file's only way in is
/// `PyInit_<name>`.
#define VANTRY_MODULE(name, variable)                                          \
    static void vantry_load_##name(nanobind::module_ &variable);               \
    NB_MODULE(vantry_main_##name, variable) {                                  \
        ::vantry::detail::run_load(variable, &vantry_load_##name);             \
    }                                                                          \
    __asm__(".hidden PyInit_vantry_main_" #name);                              \
    extern "C" NB_EXPORT PyObject *PyInit_##name(void) {                       \
        if (PyInterpreterState_Get() != PyInterpreterState_Main())             \
            return ::vantry::detail::sub_interpreter_definition();             \
        return PyInit_vantry_main_##name();                                    \
    }                                                                          \
    static void vantry_load_##name(nanobind::module_ &variable)

/// The one instance of a module's resolved objects. It is owned by a capsule
/// in the module's namespace: when the interpreter clears module namespaces
/// at exit, the capsule frees the state and every object it holds, so no
/// class or function outlives the interpreter. A call that arrives after
/// that (a late finalizer) gets a RuntimeError instead of a crash.
///
/// A module's body runs once per process, in the main interpreter only
/// (VANTRY_MODULE): classes made by the first load keep using its state,
/// which lives as long as the namespace that load filled, even when the
/// host drops the module object; a later import hands that namespace back.
/// A load that begins while the first one is still running is refused with
/// ImportError.
template <typename State> class module_state {
public:
    static State &get() {
        if (NB_UNLIKELY(!instance_))
            raise_shutdown();
        return *instance_;
    }

    /// The state, or null once it is gone; for a path that may not throw.
    static State *peek() { return instance_; }

    /// Builds the state and hands its ownership to `m`.
    template <typename... Args>
    static State &create(nb::module_ &m, Args &&...args) {
        if (instance_)
            raise_builtin(PyExc_ImportError,
                          "%U: already loaded in this process; its classes "
                          "keep using that load (import it from the package "
                          "instead of loading it again)",
                          m.attr("__name__").ptr());
        install_exit_guard();
        instance_ = new State(std::forward<Args>(args)...);
        m.attr("_native_state") = nb::capsule(instance_, &release);
        return *instance_;
    }

private:
    static void release(void *ptr) noexcept {
        if (ptr && ptr != instance_)
            return;  // a capsule of an earlier, failed load
        State *old = instance_;
        instance_ = nullptr;
        // The namespace that kept the state is being cleared; it is only
        // forgotten, never released from inside its own clearing.
        detail::loads().ns = nullptr;
        delete old;
    }

    static inline State *instance_ = nullptr;
};

// ---------------------------------------------------------------------------
// Python classes with C++ methods

/// Runs `body` as the implementation of a raw C API callable, counted in
/// through the exit door: a C++ exception becomes the pending Python error
/// and the result is null. Not noexcept: forced unwinding must pass.
template <typename Body> inline PyObject *guarded(Body &&body) {
    try {
        return host_call([&] {
            entry_guard entry;
            return body().release().ptr();
        });
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyErr_SetString(e.type() == nb::exception_type::type_error
                            ? PyExc_TypeError
                            : PyExc_RuntimeError,
                        e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Raw entry points: plain C functions for hot paths, without nanobind's
// argument dispatch. The functions and slots are made here from a body, so
// that every one of them runs through `guarded`.

/// The body of a METH_FASTCALL function.
using fast_body = nb::object (*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
/// The body of a METH_FASTCALL | METH_KEYWORDS function.
using fast_keywords_body = nb::object (*)(PyObject *self, PyObject *const *args,
                                          Py_ssize_t nargsf, PyObject *kwnames);
/// The body of a `__class_getitem__`.
using class_getitem_body = nb::object (*)(nb::handle cls, nb::handle item);
/// A subscription answered without entering: it runs no host code, takes
/// no lock and cannot fail; null sends the call on through the door.
using quick_answer = PyObject *(*)(PyObject *cls, PyObject *item);

namespace detail {

template <fast_body Body>
PyObject *fast_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return guarded([&] { return Body(self, args, nargs); });
}

template <fast_keywords_body Body>
PyObject *fast_keywords_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargsf,
                              PyObject *kwnames) {
    return guarded([&] { return Body(self, args, nargsf, kwnames); });
}

inline PyObject *no_quick_answer(PyObject *, PyObject *) { return nullptr; }

template <class_getitem_body Body, quick_answer Quick>
PyObject *class_getitem_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs == 2)
        if (PyObject *hit = Quick(args[0], args[1]))
            return hit;
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "__class_getitem__() takes exactly one argument");
        return nullptr;
    }
    return guarded([&] { return Body(args[0], args[1]); });
}

template <Py_hash_t (*Body)(PyObject *)> Py_hash_t hash_entry(PyObject *self) {
    try {
        return host_call([self] {
            entry_guard entry;
            return Body(self);
        });
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

template <nb::object (*Body)(PyObject *, PyObject *, int)>
PyObject *richcompare_entry(PyObject *self, PyObject *other, int op) {
    return guarded([&] { return Body(self, other, op); });
}

}  // namespace detail

/// The method table entry of a METH_FASTCALL function (a static of the
/// module: it must outlive the module).
template <fast_body Body> PyMethodDef fast_method_def(const char *name, const char *doc) {
    return {name, (PyCFunction) (void (*)()) detail::fast_entry<Body>, METH_FASTCALL, doc};
}

/// The method table entry of a METH_FASTCALL | METH_KEYWORDS function.
template <fast_keywords_body Body>
PyMethodDef fast_keywords_method_def(const char *name, const char *doc) {
    return {name, (PyCFunction) (void (*)()) detail::fast_keywords_entry<Body>,
            METH_FASTCALL | METH_KEYWORDS, doc};
}

/// The method table entry of a raw `__class_getitem__(cls, item)`; `Quick`
/// answers first when it can (a memo of cached subscriptions).
template <class_getitem_body Body, quick_answer Quick = detail::no_quick_answer>
PyMethodDef class_getitem_method(const char *doc) {
    auto entry = detail::class_getitem_entry<Body, Quick>;
    return {"__class_getitem__", (PyCFunction) (void (*)()) entry, METH_FASTCALL, doc};
}

/// Gives a class made at load its own hash and equality slots (the class's
/// generated methods would be slower), each counted in through the door.
template <Py_hash_t (*Hash)(PyObject *), nb::object (*Compare)(PyObject *, PyObject *, int)>
inline void set_hash_and_compare(nb::handle cls) {
    auto *type = (PyTypeObject *) cls.ptr();
    type->tp_hash = detail::hash_entry<Hash>;
    type->tp_richcompare = detail::richcompare_entry<Compare>;
    PyType_Modified(type);
}

namespace detail {

/// The signature `R(A...)` of a function pointer or a lambda.
template <typename F> struct signature_of : signature_of<decltype(&F::operator())> {};
template <typename R, typename... A> struct signature_of<R (*)(A...)> {
    using type = R(A...);
};
template <typename R, typename C, typename... A> struct signature_of<R (C::*)(A...)> {
    using type = R(A...);
};
template <typename R, typename C, typename... A> struct signature_of<R (C::*)(A...) const> {
    using type = R(A...);
};

template <typename Sig> struct entry_wrapper;
template <typename R, typename... A> struct entry_wrapper<R(A...)> {
    /// `f` with the same parameters, counted in through the exit door, and
    /// parking a thread that interpreter exit ends inside it before the
    /// forced unwind reaches nanobind's noexcept dispatcher.
    template <typename F> static auto wrap(F f) {
        return [f = std::move(f)](A... args) -> R {
            return host_call([&]() -> R {
                entry_guard entry;
                return f(std::forward<A>(args)...);
            });
        };
    }
};

template <typename Func> auto entry_point(Func &&f) {
    using F = std::decay_t<Func>;
    return entry_wrapper<typename signature_of<F>::type>::wrap(F(std::forward<Func>(f)));
}

}  // namespace detail

/// A bound function counted in through the exit door, handed to Python as a
/// documented callable (documented.h): its docstring is the `const char *`
/// extra alone and its parameters are those nb::arg declares. With
/// nb::is_method it binds to instances; so does a function whose first
/// parameter its wrapper supplies (`first_bound`: a class method's class).
/// `qualname` and `module` replace nanobind's own when given.
template <typename Func, typename... Extra>
inline nb::object documented_function(bool first_bound, nb::handle qualname,
                                      nb::handle module, Func &&f,
                                      const Extra &...extra) {
    // A class method's function binds too: classmethod hands its class on
    // through the function's own __get__.
    constexpr bool method = (std::is_same_v<Extra, nb::is_method> || ...);
    return documented(nb::cpp_function(detail::entry_point(std::forward<Func>(f)),
                                       extra...),
                      method || first_bound, method || first_bound, qualname,
                      module, method ? "self" : "cls");
}

/// A bound function counted in through the exit door (see documented_function).
template <typename Func, typename... Extra>
inline nb::object guarded_function(Func &&f, const Extra &...extra) {
    return documented_function(false, nb::handle(), nb::handle(),
                               std::forward<Func>(f), extra...);
}

/// `m.def(...)` for a module function, counted in through the exit door.
template <typename Func, typename... Extra>
inline void def_function(nb::module_ &m, const char *name, Func &&f,
                         const Extra &...extra) {
    nb::object module_name = m.attr("__name__");
    m.attr(name) = documented_function(false, nb::str(name), module_name,
                                       std::forward<Func>(f), nb::name(name),
                                       extra...);
}

/// A function object for a hot path: a plain METH_FASTCALL C function,
/// without nanobind's argument dispatch. `def` must outlive the module
/// (a static).
inline nb::object fast_function(PyMethodDef *def) {
    return checked(PyCFunction_New(def, nullptr));
}

/// `m.<name>` for a raw fast-call function (see fast_function), which names
/// `m` as its module: a pickle stores such a function by that name, where
/// a function that def_function binds cannot be pickled at all.
inline void def_fast_function(nb::module_ &m, PyMethodDef *def) {
    nb::object module_name = m.attr("__name__");
    m.attr(def->ml_name) = checked(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
}

/// The `exec_body` of `types.new_class`: puts `items` into the namespace
/// that the class's metaclass prepared, in order, each through the
/// namespace's own item assignment.
inline nb::object class_body(nb::dict items) {
    return nb::cpp_function(detail::entry_point([items](nb::handle target) {
        for (auto [key, value] : items)
            if (host_api(PyObject_SetItem, target.ptr(), key.ptr(), value.ptr()))
                throw_pending();
    }));
}

/// Collects the namespace of a Python class and creates the class through
/// `types.new_class`, so that the bases' metaclass, `__prepare__`,
/// `__mro_entries__`, `__init_subclass__` and `__set_name__` all run as for
/// a class statement.
class class_builder {
public:
    class_builder(const char *name, nb::handle module_name,
                  const char *doc = nullptr)
        : name_(name) {
        ns_["__module__"] = module_name;
        ns_["__qualname__"] = name;
        if (doc)
            ns_["__doc__"] = doc;
    }

    /// An instance method: binds like a function.
    template <typename Func, typename... Extra>
    class_builder &method(const char *name, Func &&f, const Extra &...extra) {
        ns_[name] = bound(false, name, std::forward<Func>(f), nb::is_method(),
                          extra...);
        return *this;
    }

    /// A class method. `type.__new__` wraps only Python functions for
    /// `__init_subclass__` and `__class_getitem__`, so the wrapping is
    /// always explicit here.
    template <typename Func, typename... Extra>
    class_builder &classmethod(const char *name, Func &&f,
                               const Extra &...extra) {
        nb::object fn = bound(true, name, std::forward<Func>(f), extra...);
        ns_[name] = checked(PyClassMethod_New(fn.ptr()));
        return *this;
    }

    template <typename Func, typename... Extra>
    class_builder &staticmethod(const char *name, Func &&f,
                                const Extra &...extra) {
        nb::object fn = bound(false, name, std::forward<Func>(f), extra...);
        ns_[name] = checked(PyStaticMethod_New(fn.ptr()));
        return *this;
    }

    /// A class method from a raw METH_FASTCALL function (see fast_function).
    class_builder &fast_classmethod(PyMethodDef *def) {
        nb::object fn = fast_function(def);
        ns_[def->ml_name] = checked(PyClassMethod_New(fn.ptr()));
        return *this;
    }

    /// An instance method from a raw fast-call function: it binds to the
    /// instance, which comes first in its arguments.
    class_builder &fast_method(PyMethodDef *def) {
        nb::object fn = fast_function(def);
        ns_[def->ml_name] = checked(PyInstanceMethod_New(fn.ptr()));
        return *this;
    }

    /// A read-only property; its text is the getter's docstring extra.
    template <typename Func, typename... Extra>
    class_builder &property(const char *name, Func &&getter,
                            const Extra &...extra) {
        nb::object fn = bound(false, name, std::forward<Func>(getter),
                              nb::is_method(), extra...);
        ns_[name] = nb::handle((PyObject *) &PyProperty_Type)(fn);
        return *this;
    }

    /// A plain class attribute, optionally declared in `__annotations__`.
    class_builder &attr(const char *name, nb::handle value,
                        nb::handle annotation = nb::handle()) {
        ns_[name] = value;
        if (annotation.is_valid())
            annotate(name, annotation);
        return *this;
    }

    /// A declaration without a value, as a record field is declared.
    class_builder &annotate(const char *name, nb::handle annotation) {
        if (!annotations_.is_valid()) {
            annotations_ = nb::dict();
            ns_["__annotations__"] = annotations_;
        }
        if (PyDict_SetItemString(annotations_.ptr(), name, annotation.ptr()))
            throw_pending();
        return *this;
    }

    nb::dict &ns() { return ns_; }

    /// Creates the class and hands it to the host's record generator
    /// (`dataclasses.dataclass`), so the record is exactly the host's.
    nb::object build_record(nb::handle bases, bool frozen = false) {
        nb::object dataclass = import_from("dataclasses", "dataclass");
        nb::object cls = build(bases);
        nb::object decorate = host_call([&] { return dataclass(nb::arg("frozen") = frozen); });
        return checked(host_api(PyObject_CallOneArg, decorate.ptr(), cls.ptr()));
    }

    /// Creates the class: `types.new_class(name, bases, kwds, exec_body)`.
    nb::object build(nb::handle bases, nb::handle kwds = nb::handle()) {
        nb::object fill = class_body(ns_);
        nb::object new_class = import_from("types", "new_class");
        nb::str name(name_);
        nb::handle kw = kwds.is_valid() ? kwds : nb::handle(Py_None);
        PyObject *args[] = {name.ptr(), bases.ptr(), kw.ptr(), fill.ptr()};
        return checked(host_api(PyObject_Vectorcall, new_class.ptr(), (PyObject *const *) args,
                            (size_t) 4, (PyObject *) nullptr));
    }

private:
    template <typename Func, typename... Extra>
    nb::object bound(bool first_bound, const char *name, Func &&f,
                     const Extra &...extra) {
        return documented_function(first_bound, format("%s.%s", name_, name),
                                   ns_["__module__"], std::forward<Func>(f),
                                   nb::name(name), extra...);
    }

    const char *name_;
    nb::dict ns_;
    nb::object annotations_;
};

/// `super(cls, self).<name>`: the next attribute after `cls` in the method
/// resolution order of `self`. `cls` is always the class that defines the
/// calling method, never `type(self)`, or subclasses would recurse.
inline nb::object super_attr(nb::handle cls, nb::handle self,
                             nb::handle name) {
    nb::object sup = checked(PyObject_CallFunctionObjArgs(
        (PyObject *) &PySuper_Type, cls.ptr(), self.ptr(), nullptr));
    return get_attr(sup, name);
}

// ---------------------------------------------------------------------------
// Logging

/// A logger of the host's logging package, fetched by name once.
class logger {
public:
    logger() = default;
    explicit logger(const char *name)
        : obj_(import_from("logging", "getLogger")(name)),
          warning_(intern("warning")), info_(intern("info")), debug_(intern("debug")) {}

    /// Logs one finished text, with no formatting arguments.
    void warning(nb::handle message) const { log(warning_, message); }
    void info(nb::handle message) const { log(info_, message); }
    void debug(nb::handle message) const { log(debug_, message); }

    nb::handle object() const { return obj_; }

private:
    void log(nb::handle level, nb::handle message) const {
        checked(host_api(PyObject_CallMethodOneArg, obj_.ptr(), level.ptr(), message.ptr()));
    }

    nb::object obj_;
    nb::str warning_, info_, debug_;
};

}  // namespace vantry
