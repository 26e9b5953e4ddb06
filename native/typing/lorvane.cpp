// halvorn.vantry.typing.lorvane: the type arguments a type carries, the type
// keys that name types, and the lookup of an implementation by type key
// among a base class's descendants. Nothing here keeps state: every call
// reads the types afresh.
#include <vantry/common.h>
#include <vantry/pyops.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

// Inspects live Python types to find their type arguments, to name them, and to pick a class by
// name from a base's descendants. `get_implementation` collects candidates through
// `get_implementations`, which walks `subclasses` and compares what `type_key_class` gives for a
// class with the wanted name; when none match, it falls back on defaults. Separately,
// `resolve_generic_arg` picks one item from what `type_args_of` finds. The shared state holds
// imported callables, interned names, a logger and the protocol class, which must be built at load
// because `type_key_class` tests against it.
struct state {
    // Serves as the fallback of `resolve_generic_arg` when the caller names none. That leaves None
    // free as a real choice, which a caller can use to detect a type without arguments.
    nb::object any = import_from("typing", "Any");
    nb::object get_args = import_from("typing", "get_args");
    nb::object get_origin = import_from("typing", "get_origin");
    nb::object implementation_error =
        import_from("halvorn.vantry.core.exceptions", "VantryImplementationError");
    nb::object user_error =
        import_from("halvorn.vantry.core.exceptions", "VantryUserError");
    // The naming rule is an outside Python function, so its result is checked in
    // `apply_naming_rule` before use.
    nb::object to_type_key =
        import_from("halvorn.vantry.core.naming", "python_identifier_to_type_key");
    nb::object is_subclass_of = import_from("halvorn.vantry.utils.utils", "is_subclass_of");
    logger log{"halvorn.vantry.typing.lorvane"};

    nb::str origin = intern("__origin__");
    nb::str type_args = intern("__type_args__");
    nb::str mro = intern("__mro__");
    nb::str orig_bases = intern("__orig_bases__");
    nb::str name = intern("__name__");
    nb::str type_key = intern("type_key");
    nb::str subclasses = intern("__subclasses__");
    nb::str default_ = intern("default");

    nb::object supports_type_key;  // the protocol, made at load
};

using S = module_state<state>;

// ---------------------------------------------------------------------------
// Type arguments

/// `of` is none, or the very object `of`.
bool origin_matches(nb::handle origin, nb::handle of) {
    // Identity is deliberate: a subclass of `of`, or a class that merely compares equal to it,
    // does not match.
    return of.is_none() || origin.is(of);
}

// The tuple check must come first, because PyTuple_GET_SIZE does not check its argument.
bool nonempty_tuple(nb::handle t) {
    return PyTuple_Check(t.ptr()) && PyTuple_GET_SIZE(t.ptr()) > 0;
}

// Tries three places in turn and stops at the first that answers. Because the order decides which
// arguments win when a type carries several sets, moving a step changes results for such types.
nb::object type_args_of(nb::handle tp, nb::handle of) {
    auto &s = S::get();

    // 1. Arguments recorded by a generated subscription class.
    nb::object origin = attr_or_none(tp, s.origin);
    // None counts as "nothing recorded" and lets the later steps run. An empty tuple is a record
    // and is returned as the answer, unlike in the two later steps, which skip empty arguments.
    nb::object recorded = attr_or_none(tp, s.type_args);
    // The origin is compared before the record's type is checked, so a malformed record that
    // belongs to another origin is passed over without an error.
    if (!recorded.is_none() && origin_matches(origin, of)) {
        if (!PyTuple_Check(recorded.ptr()))
            raise_builtin(PyExc_TypeError,
                          "__type_args__ must be a tuple or None, not %.200s",
                          Py_TYPE(recorded.ptr())->tp_name);
        return recorded;
    }

    // 2. Arguments of a standard generic alias.
    nb::object args = invoke(s.get_args, {tp});
    // For list[int] with no `of` this returns (int,). With `of` set to dict the origin differs and
    // the search goes on. A plain class such as int has no arguments and also goes on.
    if (nonempty_tuple(args) && (of.is_none() || s.get_origin(tp).is(of)))
        return args;

    // 3. Subscripted generic bases, along the method resolution order.
    nb::object mro = optional_attr(tp, s.mro);
    // A value without a method resolution order is treated as a chain of one, so its own
    // `__orig_bases__` is still looked at.
    if (!mro.is_valid())
        mro = nb::make_tuple(tp);
    // Take class A(Generic[T]) and class B(A[int]). Asked about B, the walk finds A[int] first and
    // returns (int,). With `of` set to Generic, A[int] does not match, so the walk reaches A,
    // finds Generic[T] and returns (T,): type variables are not replaced by what a subclass bound
    // them to.
    for (nb::handle cls : mro) {
        nb::object bases = optional_attr(cls, s.orig_bases);
        // Classes without subscripted bases may have no such attribute, which is normal and not an
        // error.
        if (!bases.is_valid())
            continue;
        // Bases are tried in the order they were written. An unsubscripted base has no arguments
        // and is skipped, so the first subscripted base that fits answers.
        for (nb::handle base : bases) {
            nb::object base_origin = invoke(s.get_origin, {base});
            nb::object base_args = invoke(s.get_args, {base});
            if (nonempty_tuple(base_args) && origin_matches(base_origin, of))
                return base_args;
        }
    }
    // The result is a tuple even when nothing is found, which `resolve_generic_arg` relies on when
    // it takes the size.
    return nb::tuple();
}

/// An index given as any number is converted to an integer; anything else
/// is refused.
nb::object as_index(nb::handle index) {
    // Python's bool is a kind of int, so True passes here unchanged and acts as position 1.
    if (PyLong_Check(index.ptr()))
        return nb::borrow(index);
    // Text is not a number to this check, so "1" is refused although int("1") would accept it.
    if (!PyNumber_Check(index.ptr()))
        raise_builtin(PyExc_TypeError, "index must be an integer, not %.200s",
                      Py_TYPE(index.ptr())->tp_name);
    // Fractions are cut towards zero: 1.9 becomes 1 and -0.5 becomes 0.
    return checked(host_api(PyNumber_Long, index.ptr()));
}

nb::object resolve_generic_arg(nb::handle tp, nb::handle index,
                               nb::handle default_, nb::handle of) {
    // The index is converted before the type is examined, so a bad index is reported even for a
    // type that has no arguments.
    nb::object i = as_index(index);
    nb::object args = type_args_of(tp, of);
    // The size is made a Python integer so that the comparison works for an index of any
    // magnitude. Converting the index to a C integer could overflow on something like 10**30,
    // which here simply yields the default.
    nb::object size = nb::int_(PyTuple_GET_SIZE(args.ptr()));
    // With two arguments, index 1 passes since 2 > 1, and index 2 gives the default. A negative
    // index passes this test too: -1 fetches the last argument, while -3 raises an IndexError in
    // the lookup below. With no arguments at all, -1 also raises and does not give the default.
    int more = host_api(PyObject_RichCompareBool, size.ptr(), i.ptr(), Py_GT);
    if (more < 0)
        throw_pending();
    if (!more)
        return nb::borrow(default_);
    return checked(host_api(PyObject_GetItem, args.ptr(), i.ptr()));
}

// ---------------------------------------------------------------------------
// Type keys

/// The naming rule, whose result must be a text or none.
nb::object apply_naming_rule(nb::handle text) {
    // Shared by text and class names, so "CamelName" and a class of that name without a key of its
    // own get the same key.
    nb::object key = invoke(S::get().to_type_key, {text});
    if (!key.is_none() && !PyUnicode_Check(key.ptr()))
        raise_builtin(PyExc_TypeError, "a type key must be text or None, not %.200s",
                      Py_TYPE(key.ptr())->tp_name);
    return key;
}

// Raises from one place so that the failures in `type_key_class` carry the same message. The
// context is the error being handled, or an empty handle when there is none.
[[noreturn]] void invalid_lookup(nb::handle tp, nb::handle context) {
    auto &s = S::get();
    raise_error(s.implementation_error, format("Invalid type key lookup: %S", tp.ptr()),
                nb::handle(), context);
}

// Three sources, in order: a text goes straight to the naming rule, a class following the protocol
// supplies its own key, and any other class is named after its `__name__`. The class's own key is
// used as it is, without the naming rule.
nb::object type_key_class(nb::handle tp) {
    auto &s = S::get();
    // A text is never matched to an existing class, so a custom key that a class of that name
    // might offer plays no part.
    if (PyUnicode_Check(tp.ptr()))
        return apply_naming_rule(tp);

    // The class's own key, when it follows the protocol. A type error of the
    // test or of the call becomes an implementation error raised while the
    // type error is handled: it is the context, not the cause.
    try {
        // The test is structural: a class need not derive from the protocol, having a `type_key`
        // method is enough. A value that is not a class raises a TypeError here, which the handler
        // below turns into the lookup error.
        int follows = host_api(PyObject_IsSubclass, tp.ptr(), s.supports_type_key.ptr());
        if (follows < 0)
            throw_pending();
        if (follows) {
            // Called on the class itself, so a `type_key` written as an ordinary instance method
            // lacks its self argument and raises a TypeError, which is then reported as an invalid
            // lookup.
            nb::object key = call_method(tp, s.type_key);
            // None is let through as a key. In `get_implementations` it equals no text, so such a
            // class cannot be found by name.
            if (!key.is_none() && !PyUnicode_Check(key.ptr()))
                invalid_lookup(tp, nb::handle());
            return key;
        }
    } catch (nb::python_error &e) {
        // Errors of other types come from the class's own code and are passed on unchanged, so
        // their real cause stays visible.
        if (!e.matches(PyExc_TypeError))
            throw;
        invalid_lookup(tp, e.value());
    }
    // Reached only by classes that do not follow the protocol, since other values have failed the
    // subclass test above.
    nb::object name = get_attr(tp, s.name);
    return apply_naming_rule(name);
}

nb::object type_key(nb::handle bc) {
    auto &s = S::get();
    // Without this check a class would be keyed by its metaclass: for an ordinary class the type
    // is `type`, and the caller would get the key of that name with no sign of the mistake.
    if (PyType_Check(bc.ptr()))
        raise_error(s.implementation_error,
                    format("The function type_key expects an instance, not a type %S.",
                           bc.ptr()));
    return type_key_class(nb::handle((PyObject *) Py_TYPE(bc.ptr())));
}

// ---------------------------------------------------------------------------
// Implementation lookup

void require_list_or_none(nb::handle value, const char *param) {
    // Only a list or a subclass of it is accepted, so a tuple or set of classes raises a
    // TypeError.
    if (!value.is_none() && !PyList_Check(value.ptr()))
        raise_builtin(PyExc_TypeError, "%s must be list or None, not %.200s", param,
                      Py_TYPE(value.ptr())->tp_name);
}

/// Every descendant of `super_class`, itself excluded: a breadth-first walk
/// that expands each class once, however many parents reach it.
nb::object subclasses(nb::handle super_class) {
    auto &s = S::get();
    // A value without `__subclasses__` gives an empty set and not an error, so a lookup on it ends
    // in the "no match" path.
    nb::object direct = optional_attr(super_class, s.subclasses);
    if (!direct.is_valid())
        return checked(PySet_New(nullptr));
    // One list serves as both the queue and the collected result: children are appended while the
    // loop moves forward, and nothing is removed.
    nb::object work = checked(host_api(PySequence_List, direct().ptr()));
    nb::object expanded = checked(PySet_New(nullptr));
    // The size must be read again on each pass, because the body appends to the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(work.ptr()); ++i) {
        // The list gives a borrowed reference, so an own reference is taken to hold the class
        // while Python code runs below.
        nb::object cls = nb::borrow(PyList_GET_ITEM(work.ptr(), i));
        // With B and C deriving from A, and D from both, the list becomes B, C, D, D. The second D
        // is recognised here and its children are not added again.
        int seen = host_api(PySet_Contains, expanded.ptr(), cls.ptr());
        if (seen < 0)
            throw_pending();
        if (seen)
            continue;
        if (host_api(PySet_Add, expanded.ptr(), cls.ptr()))
            throw_pending();
        // Asked only for classes not expanded before. This keeps widely shared bases from
        // multiplying the work.
        nb::object children = call_method(cls, s.subclasses);
        for (nb::handle child : children)
            if (PyList_Append(work.ptr(), child.ptr()))
                throw_pending();
    }
    // Turning the list into a set removes the repeats, such as the second D. It also gives up the
    // breadth-first order, so callers must not depend on the order of the result.
    return checked(host_api(PySet_New, work.ptr()));
}

nb::object get_implementations(nb::handle super_class, nb::handle sub_class_name,
                               nb::handle ignore_list) {
    // Both arguments are checked before the walk, so a wrong type is reported even when the base
    // has no descendants.
    require_text_or_none(sub_class_name, "sub_class_name", "str or None");
    require_list_or_none(ignore_list, "ignore_list");
    nb::object found = checked(PyList_New(0));
    // The walk is over a set, so the order of the returned list is not defined by the class
    // hierarchy.
    for (nb::handle cls : subclasses(super_class)) {
        // The ignore test comes first: an ignored class's key is never asked.
        if (!ignore_list.is_none()) {
            // Uses Python's `in`, which accepts identity or equality. The base's other descendants
            // stay candidates, including subclasses of an ignored class, which must be listed
            // themselves to be left out.
            int ignored = host_api(PySequence_Contains, ignore_list.ptr(), cls.ptr());
            if (ignored < 0)
                throw_pending();
            if (ignored)
                continue;
        }
        // Without a name no key is computed, so a class whose `type_key` fails can still be
        // listed.
        if (!sub_class_name.is_none()) {
            // A failure here ends the whole search, even if the class at fault is not the one
            // looked for. Putting that class in the ignore list avoids it.
            nb::object key = type_key_class(cls);
            // The name is compared as given and is not put through the naming rule. Searching for
            // "CamelName" therefore does not find a class whose key is "camel_name".
            int same = host_api(PyObject_RichCompareBool, key.ptr(), sub_class_name.ptr(), Py_EQ);
            if (same < 0)
                throw_pending();
            if (!same)
                continue;
        }
        if (PyList_Append(found.ptr(), cls.ptr()))
            throw_pending();
    }
    return found;
}

/// The base's own `default()`, when it names a subclass of the base; a type
/// or value error of the call or of the test counts as no answer.
nb::object base_default(nb::handle super_class) {
    auto &s = S::get();
    // An empty object, not None, is the sign for "no answer" in this function, and the caller
    // tests it with is_valid().
    nb::object method = optional_attr(super_class, s.default_);
    if (!method.is_valid())
        return nb::object();
    try {
        // Called on the base without arguments. If `default` is an instance method, the missing
        // self raises a TypeError, which the handler below counts as no answer.
        nb::object result = method();
        if (!result.is_none() && truthy(invoke(s.is_subclass_of, {result, super_class})))
            return result;
    } catch (nb::python_error &e) {
        // Errors of other types are passed on, so a `default()` that breaks for another reason is
        // not mistaken for a base without one.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError))
            throw;
    }
    return nb::object();
}

nb::object get_implementation(nb::handle super_class, nb::handle sub_class_name,
                              nb::handle default_, nb::handle ignore_list,
                              nb::handle continue_multiple) {
    auto &s = S::get();
    // The fallbacks further down apply only when this list is empty. A default does not settle an
    // ambiguity between several matches.
    nb::object candidates = get_implementations(super_class, sub_class_name, ignore_list);
    Py_ssize_t n = PyList_GET_SIZE(candidates.ptr());
    if (n > 1) {
        // Built before the choice below because the same text serves as the error or as the
        // warning.
        nb::str msg = format(
            "Name ambiguity for %S's subclasses: Multiple candidates %S for %S.",
            super_class.ptr(), candidates.ptr(), sub_class_name.ptr());
        if (!truthy(continue_multiple))
            raise_error(s.implementation_error, msg);
        s.log.warning(msg);
        // "First" here follows the order of a set, so which of the candidates is returned should
        // not be relied on.
        return nb::borrow(PyList_GET_ITEM(candidates.ptr(), 0));
    }
    if (n == 1)
        return nb::borrow(PyList_GET_ITEM(candidates.ptr(), 0));
    // The caller's default comes before the base's own and is returned without a test that it
    // derives from the base. None means that no default was given.
    if (!default_.is_none())
        return nb::borrow(default_);
    // Asked last, so the base's `default()` does not run when a match or a caller's default
    // exists.
    if (nb::object fallback = base_default(super_class); fallback.is_valid())
        return fallback;
    // This is a user error, while ambiguity is an implementation error, so callers can tell an
    // unknown name from a clash between classes.
    raise_error(s.user_error, format("Class for %S not found.", sub_class_name.ptr()));
}

// ---------------------------------------------------------------------------
// The protocol

nb::object make_supports_type_key(nb::module_ &m) {
    // Protocol must be a direct base, as Python treats a class as a protocol only when it lists
    // Protocol among its own bases.
    nb::object protocol = import_from("typing", "Protocol");
    nb::object runtime_checkable = import_from("typing", "runtime_checkable");
    class_builder b("SupportsTypeKey", m.attr("__name__"),
                    "A class that names itself by a type key of its own.\n\n"
                    "A class with a class method `type_key()` returning a text follows this\n"
                    "protocol (runtime-checkable); `type_key_class` then uses that text as is.");
    // The protocol's own operation is never called; it answers none.
    b.classmethod("type_key", [](nb::handle) { return nb::none(); }, nb::arg("cls"),
                  "The type key text of this class (the protocol's own body answers None).");
    // An empty dict declares no data members. This matters because Python refuses issubclass() on
    // protocols that have data members, and `type_key_class` depends on that call.
    b.ns()["__annotations__"] = nb::dict();
    // Without runtime_checkable, the issubclass() test would raise a TypeError, and
    // `type_key_class` would report every class as an invalid lookup.
    return runtime_checkable(b.build(nb::make_tuple(protocol)));
}

}  // namespace

VANTRY_MODULE(lorvane, m) {
    // Creating the state runs its imports, and the rest of the load reads from it.
    auto &s = S::create(m);
    m.doc() =
        "Type arguments, type keys and the lookup of implementations by name.\n\n"
        "- `type_args_of`, `resolve_generic_arg`, `resolve_generic_args`: the type arguments\n"
        "  a class or alias carries (X[int] gives (int,)), as the configurables read them.\n"
        "- `type_key_class`, `type_key`: the type key, the text that names a type in\n"
        "  payloads (a class's snake-case name unless it offers its own `type_key()`).\n"
        "- `SupportsTypeKey`: the protocol of classes that name themselves.\n"
        "- `subclasses`, `get_implementations`, `get_implementation`: find the descendants\n"
        "  of a base class, or the one whose type key is a given name.\n"
        "- `logger`: `halvorn.vantry.typing.lorvane`; only `get_implementation` warns on it.";
    nb::object type_var = import_from("typing", "TypeVar");
    // The module's own names, as its source binds them when it loads.
    for (const char *name : {"getLogger"})
        m.attr(name) = import_from("logging", name);
    for (const char *name : {"Any", "TypeVar", "cast", "get_args", "get_origin", "overload",
                             "runtime_checkable", "Protocol", "Type"})
        m.attr(name) = import_from("typing", name);
    m.attr("Never") = import_from("typing_extensions", "Never");
    m.attr("VantryImplementationError") = s.implementation_error;
    m.attr("VantryUserError") = s.user_error;
    m.attr("python_identifier_to_type_key") = s.to_type_key;
    m.attr("BaseContent") = import_from("halvorn.vantry.data.base", "BaseContent");
    m.attr("is_subclass_of") = s.is_subclass_of;
    m.attr("logger") = s.log.object();

    // The bound is given as text because the protocol class is only made a few lines below; typing
    // keeps it as a forward reference.
    m.attr("_TSupports") = type_var("_TSupports", nb::arg("bound").none() = "SupportsTypeKey");
    m.attr("__get_implementation_type") = type_var("__get_implementation_type");
    m.attr("__subclasses_tv") = type_var("__subclasses_tv");
    // Stored in the state before the functions are bound, so `type_key_class` has its protocol by
    // the time Python can call it.
    s.supports_type_key = make_supports_type_key(m);
    m.attr("SupportsTypeKey") = s.supports_type_key;

    def_function(m, "type_args_of", &type_args_of, nb::arg("tp").none(), nb::kw_only(),
          nb::arg("of").none() = nb::none(),
          "The type arguments that `tp` carries for the origin `of` (any origin when "
          "None): recorded subscription arguments, alias arguments, or those of its "
          "subscripted generic bases.\n\n"
          "The first place that has arguments (for `of`, when given) answers, in this order:\n"
          "the `__type_args__` of a subscribed `Trumble` class, the arguments of a generic\n"
          "alias such as list[int], then the subscripted generic bases along the method\n"
          "resolution order.\n\n"
          "Args:\n"
          "    tp: A class, a generic alias or any other value.\n"
          "    of: The unparametrized class whose arguments are wanted (matched by identity),\n"
          "        or None for the first arguments found.\n\n"
          "Returns:\n"
          "    A tuple of type arguments; empty when none are found.\n\n"
          "Raises:\n"
          "    TypeError: If a recorded `__type_args__` is neither None nor a tuple.");
    // Everything after `tp` is keyword-only, so an index cannot be passed by position and taken
    // for something else.
    def_function(m, "resolve_generic_arg", &resolve_generic_arg, nb::arg("tp").none(), nb::kw_only(),
          nb::arg("index").none() = 0, nb::arg("default").none() = s.any, nb::arg("of").none() = nb::none(),
          "The type argument of `tp` at `index`, or `default` when there is none.\n\n"
          "Args:\n"
          "    tp: A class, a generic alias or any other value (see `type_args_of`).\n"
          "    index: The position; negative positions count from the end.\n"
          "    default: What to return when `tp` has no argument at `index`; `typing.Any`\n"
          "        unless given.\n"
          "    of: The unparametrized class whose arguments are wanted, or None.\n\n"
          "Returns:\n"
          "    The type argument, or `default`.\n\n"
          "Raises:\n"
          "    IndexError: If a negative `index` reaches before the first argument.\n"
          "    TypeError: If `index` is not a number.");
    // The same search as `type_args_of` under a second name; the lambda only forwards, so the two
    // cannot differ.
    def_function(m, "resolve_generic_args",
        [](nb::handle tp, nb::handle of) { return type_args_of(tp, of); }, nb::arg("tp").none(),
        nb::kw_only(), nb::arg("of").none() = nb::none(),
        "All type arguments of `tp`: what `type_args_of(tp, of=of)` gives.\n\n"
        "Args:\n"
        "    tp: A class, a generic alias (a union, say) or any other value.\n"
        "    of: The unparametrized class whose arguments are wanted, or None.\n\n"
        "Returns:\n"
        "    A tuple of type arguments, possibly empty.");
    def_function(m, "type_key_class", &type_key_class, nb::arg("tp").none(),
          "The type key of a class, or of a type named by a text.\n\n"
          "The type key is the text that names a type in payloads and lookups: the class's\n"
          "own `type_key()` when it follows `SupportsTypeKey`, else its `__name__` in\n"
          "snake case (CamelName gives camel_name); a text is converted the same way.\n\n"
          "Args:\n"
          "    tp: A class, or a text naming a type.\n\n"
          "Returns:\n"
          "    The type key (a text; None only when a class's own `type_key()` says so).\n\n"
          "Raises:\n"
          "    VantryImplementationError: If `tp` is neither a class nor a text, or the class's\n"
          "        `type_key` is not a class method giving a text (\"Invalid type key lookup:\n"
          "        ...\").");
    def_function(m, "type_key", &type_key, nb::arg("bc").none(),
          "The type key of a value's class: `type_key_class(type(bc))`.\n\n"
          "Args:\n"
          "    bc: A value; not a class.\n\n"
          "Returns:\n"
          "    The type key text of the value's class.\n\n"
          "Raises:\n"
          "    VantryImplementationError: If `bc` is a class (\"The function type_key expects an\n"
          "        instance, not a type ...\"), or its class's key cannot be computed.");
    def_function(m, "subclasses", &subclasses, nb::arg("super_class").none(),
          "Every descendant of `super_class`, itself excluded.\n\n"
          "Direct and indirect subclasses, each once; classes registered as virtual\n"
          "subclasses of an abstract base are not descendants and are not found.\n\n"
          "Args:\n"
          "    super_class: The base class; any other value has no descendants.\n\n"
          "Returns:\n"
          "    A set of classes, empty when there are none.");
    def_function(m, "get_implementations", &get_implementations, nb::arg("super_class").none(),
          nb::arg("sub_class_name").none() = nb::none(), nb::arg("ignore_list").none() = nb::none(),
          "The descendants of `super_class` whose type key is `sub_class_name`.\n\n"
          "Args:\n"
          "    super_class: The base class whose descendants are searched.\n"
          "    sub_class_name: The type key searched for, or None for every descendant.\n"
          "    ignore_list: Classes to leave out, or None.\n\n"
          "Returns:\n"
          "    A list of the matching descendants.\n\n"
          "Raises:\n"
          "    TypeError: If `sub_class_name` is not a text or None, or `ignore_list` not a\n"
          "        list or None.\n"
          "    VantryImplementationError: If a descendant's type key cannot be computed.");
    // `sub_class_name` has no default here, unlike in `get_implementations`: a caller who wants to
    // match every descendant must pass None openly. With None, a base that has two or more
    // descendants counts as ambiguous.
    def_function(m, "get_implementation", &get_implementation, nb::arg("super_class").none(),
          nb::arg("sub_class_name").none(), nb::arg("default").none() = nb::none(),
          nb::arg("ignore_list").none() = nb::none(), nb::arg("continue_multiple").none() = false,
          "The one descendant of `super_class` whose type key is `sub_class_name`.\n\n"
          "This is how a host finds an implementation by name: a class is an implementation\n"
          "of a base simply by deriving from it. When nothing matches, `default` is returned,\n"
          "else the class that `super_class.default()` gives (when the base offers one and it\n"
          "is a subclass).\n\n"
          "Args:\n"
          "    super_class: The base class whose descendants are searched.\n"
          "    sub_class_name: The type key searched for (None matches every descendant).\n"
          "    default: The class to return when nothing matches, or None.\n"
          "    ignore_list: Classes to leave out, or None.\n"
          "    continue_multiple: When several descendants match, log a warning on the logger\n"
          "        `halvorn.vantry.typing.lorvane` and return the first instead of raising.\n\n"
          "Returns:\n"
          "    One class.\n\n"
          "Raises:\n"
          "    VantryImplementationError: If several descendants match and\n"
          "        `continue_multiple` is false (\"Name ambiguity for ...\").\n"
          "    VantryUserError: If nothing matches and no default is found (\"Class for ...\n"
          "        not found.\").\n"
          "    TypeError: If `sub_class_name` or `ignore_list` has the wrong type.");
}
