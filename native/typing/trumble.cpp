// halvorn.vantry.typing.trumble: `Trumble`, the base of generic classes whose
// subscriptions are real, cached subclasses that remember their arguments.
//
// The common case, a subscription that exists already, reads the weak-value
// cache's underlying dictionary directly: one lookup, no lock, nothing made.
#include <vantry/generic_cache.h>
#include <vantry/pyops.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

struct state {
    nb::object new_class = import_from("types", "new_class");
    nb::object generic_alias = import_from("types", "GenericAlias");
    nb::object weak_value_dict = import_from("weakref", "WeakValueDictionary");
    nb::object rlock = import_from("threading", "RLock");
    nb::object type_resolution_error = import_from(
        "halvorn.vantry.core.exceptions", "VantryTypeResolutionError");
    // What a pickle of a generated class calls to find it again.
    nb::object getitem = import_from("operator", "getitem");
    nb::object or_ = import_from("operator", "or_");
    nb::object reduce = import_from("functools", "reduce");
    nb::object union_type = import_from("types", "UnionType");
    nb::object typing_union = import_from("typing", "Union");
    // The class of the typing form of a union, `Union[A, B]`.
    nb::object union_alias_type = nb::borrow(
        (PyObject *) Py_TYPE(typing_union[nb::make_tuple(nb::handle((PyObject *) &PyLong_Type),
                                                         nb::handle((PyObject *) &PyUnicode_Type))].ptr()));

    nb::str origin = intern("__origin__");
    nb::str type_args = intern("__type_args__");
    nb::str cache = intern("_cache");
    nb::str lock = intern("_lock");
    nb::str get = intern("get");
    nb::str name = intern("__name__");
    nb::str qualname = intern("__qualname__");
    nb::str module = intern("__module__");
    nb::str acquire = intern("acquire");
    nb::str release = intern("release");
    nb::str init = intern("__init__");
    nb::str init_subclass = intern("__init_subclass__");
    nb::str reduce_ex = intern("__reduce_ex__");
    nb::str args = intern("__args__");

    // The class itself, for super(); created when the module loads.
    nb::object trumble;
    // The subscription lock that the class holds as `_lock`.
    nb::object lock_obj;
    // The shared weak-value cache and its dictionary of weak references,
    // so that the hot path need not fetch `_cache.data` again.
    nb::object cache_obj;
    nb::object cache_data;
    // What cached subscriptions of the shared cache found.
    subscription_memo memo;
    // The stand-in class of a generated class in a pickle, and the module
    // function that rebuilds a value whose reduction names one.
    nb::object recipe;
    nb::object rebuild;
};

using S = module_state<state>;

/// The unparametrized class of `cls`: its `__origin__`, or `cls` itself.
nb::object origin_of(nb::handle cls) { return subscription_origin(cls, S::get().origin); }

nb::object origin_cache(nb::handle origin) {
    if (PyType_Check(origin.ptr()))
        if (PyObject *cache = class_attr(origin, S::get().cache))
            return nb::borrow(cache);
    return get_attr(origin, S::get().cache);
}

/// The class cached under `key`, or a null object. The shared cache is
/// read through its dictionary of weak references, where a dead reference
/// counts as absent; a cache that a class set for itself, which may be any
/// mapping, answers its own `get`. An unhashable key raises the host's
/// TypeError here.
nb::object cache_lookup(nb::handle cache, nb::handle key) {
    auto &s = S::get();
    if (cache.is(s.cache_obj))
        return weak_value_get(s.cache_data, key);
    nb::object hit = call_method(cache, s.get, {key});
    return hit.is_none() ? nb::object() : hit;
}

/// The label of one argument in a generated name. Its printable form is
/// computed first in every case, so a broken `__repr__` fails the
/// subscription even when a name is then used.
nb::object label_of(nb::handle arg) {
    auto &s = S::get();
    nb::object text = checked(host_api(PyObject_Repr, arg.ptr()));
    for (nb::handle attr : {nb::handle(s.qualname), nb::handle(s.name)})
        if (nb::object value = optional_attr(arg, attr); value.is_valid())
            return value;
    return text;
}

nb::object generated_name(nb::handle origin, nb::handle args) {
    auto &s = S::get();
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    nb::object labels = checked(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(labels.ptr(), i,
                        label_of(PyTuple_GET_ITEM(args.ptr(), i)).release().ptr());
    nb::object joined = checked(PyUnicode_Join(nb::str(", ").ptr(), labels.ptr()));
    nb::object name = get_attr(origin, s.name);
    return format("%S[%U]", name.ptr(), joined.ptr());
}

/// Creates, under the lock, the class for (origin, args) and caches it.
nb::object create_generated(nb::handle origin, nb::handle args,
                            nb::handle cache, nb::handle key) {
    auto &s = S::get();
    nb::object name = generated_name(origin, args);
    nb::dict items;
    items[s.origin] = origin;
    items[s.type_args] = args;
    nb::object fill = class_body(items);
    nb::object cls = invoke(s.new_class, {name, nb::make_tuple(origin), Py_None, fill});
    nb::object module = get_attr(origin, s.module);
    if (host_api(PyObject_SetAttr, cls.ptr(), s.module.ptr(), module.ptr()) ||
        host_api(PyObject_SetItem, cache.ptr(), key.ptr(), cls.ptr()))
        throw_pending();
    return cls;
}

nb::object class_getitem(nb::handle cls, nb::handle item) {
    auto &s = S::get();
    nb::object args = subscription_args(item);
    nb::object origin = origin_of(cls);
    nb::object key = subscription_key(origin, args);
    nb::object cache = origin_cache(origin);
    bool shared = cache.is(s.cache_obj);

    if (nb::object hit = cache_lookup(cache, key); hit.is_valid()) {
        if (shared)
            s.memo.note(cls.ptr(), origin.ptr(), item.ptr(), s.cache_data.ptr(), key.ptr());
        return hit;
    }

    // Miss: look again under the lock, so that concurrent first
    // subscriptions agree on one class. The host's lock releases the
    // interpreter lock while it waits.
    nb::object lock = get_attr(origin, s.lock);
    acquire_lock(lock, s.acquire);
    nb::object result;
    try {
        result = cache_lookup(cache, key);
        if (!result.is_valid())
            result = create_generated(origin, args, cache, key);
    } catch (...) {
        nb::error_scope keep;  // the failure in flight wins over release's
        PyObject *r = host_api(PyObject_CallMethodNoArgs, lock.ptr(), s.release.ptr());
        Py_XDECREF(r);
        if (!r)
            PyErr_Clear();
        throw;
    }
    checked(host_api(PyObject_CallMethodNoArgs, lock.ptr(), s.release.ptr()));
    return result;
}

/// A subscription that the memo answers: no key is built, no code of the
/// host's runs and nothing can raise, so it needs no entry through the
/// exit door (it holds the interpreter lock throughout, and interpreter
/// exit takes that lock before it clears anything); once the door closes,
/// every call takes the counted path.
PyObject *memo_answer(PyObject *cls, PyObject *item) {
    state *s = S::peek();
    if (!s || exit_closing() || !PyType_Check(cls))
        return nullptr;
    PyObject *hit = s->memo.find(cls, item, s->cache_data.ptr());
    return hit ? Py_NewRef(hit) : nullptr;
}

// Subscription is the hot path: a raw fast-call function, so that a cached
// subscription costs a memo probe (else one dictionary lookup) plus the
// call itself.
PyMethodDef class_getitem_def = class_getitem_method<&class_getitem, &memo_answer>(
    "__class_getitem__($cls, item, /)\n--\n\n"
    "Subscription `X[item]`: the subclass of X that records these type arguments.\n\n"
    "The class is made once per origin and argument tuple and cached while it lives, so\n"
    "the same subscription gives the same class again. Subscribing a generated class (or\n"
    "a class derived from X) subscribes X itself: X[int][str] is X[str].\n\n"
    "Args:\n"
    "    item: One type argument, or a tuple of them (X[int, str]).\n\n"
    "Returns:\n"
    "    A subclass of X whose `__origin__` is X and whose `__type_args__` is the\n"
    "    argument tuple.\n\n"
    "Raises:\n"
    "    TypeError: If an argument cannot be hashed (nothing is created).");

void init_subclass(nb::handle cls) {
    auto &s = S::get();
    super_attr(s.trumble, cls, s.init_subclass)();
    nb::object origin = origin_of(cls);
    if (host_api(PyObject_SetAttr, cls.ptr(), s.origin.ptr(), origin.ptr()))
        throw_pending();
}

void init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    auto &s = S::get();
    nb::object next = super_attr(s.trumble, self, s.init);
    nb::object copy = checked(PyDict_Copy(kwargs.ptr()));
    checked(host_api(PyObject_Call, next.ptr(), args.ptr(), copy.ptr()));

    if (!attr_or_none(self, s.type_args).is_none())
        return;
    nb::object origin = attr_or_none(self, s.origin);
    if (origin.is_none())
        origin = nb::borrow((PyObject *) Py_TYPE(self.ptr()));
    nb::object name = get_attr(origin, s.name);
    raise_error(s.type_resolution_error,
                format("%S must be parametrized, e.g. %S[T](...).", name.ptr(),
                       name.ptr()));
}

nb::object typing_alias(nb::handle cls) {
    auto &s = S::get();
    nb::object origin = origin_of(cls);
    nb::object args = get_attr(cls, s.type_args);
    if (args.is_none()) {
        nb::object name = get_attr(origin, s.name);
        raise_error(s.type_resolution_error,
                    format("%S is not parametrized.", name.ptr()));
    }
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1)
        return s.generic_alias(origin, nb::handle(PyTuple_GET_ITEM(args.ptr(), 0)));
    return s.generic_alias(origin, args);
}

// ---------------------------------------------------------------------------
// Pickling
//
// A generated class has no name that its module answers, so a pickle cannot
// name it the way it names a class; and the host's pickle stores every class
// by name, whatever reduction its metaclass would offer. A value of one is
// reduced instead to its ordinary reduction in which each generated class,
// and each argument form that holds one, is a recipe: `func(*args)` gives the
// class again, and a pickle stores a recipe as that very call, as the host's
// own generic aliases are stored by their origin and arguments. Loading the
// pickle runs the calls, and a deep copy copies a recipe to its class, so
// the rebuilding function sees real classes; a shallow copy, which does not
// copy the reduction's arguments, hands it the recipes themselves, and it
// resolves them.

nb::object portable(nb::handle x);

/// A new recipe: `func(*args)`.
nb::object make_recipe(nb::handle func, nb::handle args) {
    nb::object parts = checked(PyTuple_Pack(2, func.ptr(), args.ptr()));
    return checked(host_api(PyObject_CallOneArg, S::get().recipe.ptr(), parts.ptr()));
}

/// `each` applied to every item of the tuple `items`: the same tuple when
/// every item comes back as it was.
template <typename Each> nb::object map_items(nb::handle items, Each each) {
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    nb::object out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyTuple_GET_ITEM(items.ptr(), i);
        nb::object mapped = each(item);
        if (!out.is_valid()) {
            if (mapped.ptr() == item)
                continue;
            out = checked(PyTuple_New(n));
            for (Py_ssize_t j = 0; j < i; ++j)
                PyTuple_SET_ITEM(out.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(items.ptr(), j)));
        }
        PyTuple_SET_ITEM(out.ptr(), i, mapped.release().ptr());
    }
    return out.is_valid() ? out : nb::borrow(items);
}

/// The subscription item that gives the generated class of `args`: the one
/// argument itself, unless it is a tuple, which stands for an argument tuple.
nb::object subscription_item(nb::handle args) {
    if (PyTuple_GET_SIZE(args.ptr()) == 1 && !PyTuple_Check(PyTuple_GET_ITEM(args.ptr(), 0)))
        return nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    return nb::borrow(args);
}

/// The recipe of `cls` when the cache made it: subscribing the origin its
/// namespace names with the arguments it names gives this very class back.
/// A null object for any other class, which a pickle names as it is.
nb::object class_recipe(nb::handle cls) {
    auto &s = S::get();
    nb::object ns = checked(PyType_GetDict((PyTypeObject *) cls.ptr()));
    nb::object args = dict_get(ns, s.type_args), origin = dict_get(ns, s.origin);
    if (!args.is_valid() || !origin.is_valid() || !PyTuple_Check(args.ptr()) ||
        !PyType_Check(origin.ptr()) || origin.is(cls))
        return nb::object();
    nb::object item = subscription_item(args);
    PyObject *again = host_api(PyObject_GetItem, origin.ptr(), item.ptr());
    if (!again) {
        // A subscription that refuses never made this class.
        nb::python_error refused;
        if (!is_ordinary(refused))
            throw refused;
        return nb::object();
    }
    if (nb::steal(again).ptr() != cls.ptr())
        return nb::object();
    return make_recipe(s.getitem, nb::make_tuple(origin, portable(item)));
}

/// True when `x` is an argument form: it names an `__origin__` and a tuple
/// of `__args__`. Any other object, and one that raises an ordinary error
/// when asked, is stored as it is.
bool is_argument_form(nb::handle x) {
    auto &s = S::get();
    try {
        nb::object args = optional_attr(x, s.args);
        return args.is_valid() && PyTuple_Check(args.ptr()) && optional_attr(x, s.origin).is_valid();
    } catch (nb::python_error &e) {
        if (!is_ordinary(e))
            throw;
        return false;
    }
}

/// The recipe of an argument form that holds a generated class
/// (`list[X[int]]`, `Annotated[X[int], ...]`, `type[X[int]]`, a typing
/// alias): the form's own reduction, which rebuilds it from its origin and
/// arguments, with each class in it as its recipe. Only where calling that
/// reduction now gives an equal form of the same class: a form that does
/// not rebuild itself is stored as it is, and the pickle says so. A null
/// object when the form holds no generated class.
nb::object form_recipe(nb::handle x) {
    static PyObject *reduce_name = intern("__reduce__").release().ptr();
    try {
        nb::object rv = checked(host_api(PyObject_CallMethodNoArgs, x.ptr(), reduce_name));
        if (!PyTuple_CheckExact(rv.ptr()) || PyTuple_GET_SIZE(rv.ptr()) != 2 ||
            !PyTuple_CheckExact(PyTuple_GET_ITEM(rv.ptr(), 1)))
            return nb::object();
        nb::handle func = PyTuple_GET_ITEM(rv.ptr(), 0), args = PyTuple_GET_ITEM(rv.ptr(), 1);
        nb::object kept = map_items(args, portable);
        if (kept.is(args))
            return nb::object();
        nb::object again = checked(host_api(PyObject_Call, func.ptr(), args.ptr(), (PyObject *) nullptr));
        if (Py_TYPE(again.ptr()) != Py_TYPE(x.ptr()))
            return nb::object();
        int same = host_api(PyObject_RichCompareBool, again.ptr(), x.ptr(), Py_EQ);
        if (same < 0)
            throw_pending();
        return same ? make_recipe(func, kept) : nb::object();
    } catch (nb::python_error &e) {
        // A form that cannot say how it is rebuilt is stored as it is.
        if (!is_ordinary(e) || e.matches(PyExc_RecursionError))
            throw;
        return nb::object();
    }
}

/// `x` as a pickle can store it: a generated class, or a union, argument
/// tuple or other argument form holding one, as its recipe; anything else
/// as it is.
nb::object portable(nb::handle x) {
    auto &s = S::get();
    recursion_guard depth(" while naming a generic value's classes");
    if (PyTuple_CheckExact(x.ptr()))
        return map_items(x, portable);
    if (PyType_Check(x.ptr())) {
        nb::object recipe = class_recipe(x);
        return recipe.is_valid() ? recipe : nb::borrow(x);
    }
    bool union_type = Py_TYPE(x.ptr()) == (PyTypeObject *) s.union_type.ptr();
    if (!union_type && Py_TYPE(x.ptr()) != (PyTypeObject *) s.union_alias_type.ptr()) {
        if (!is_argument_form(x))
            return nb::borrow(x);
        nb::object recipe = form_recipe(x);
        return recipe.is_valid() ? recipe : nb::borrow(x);
    }
    nb::object members = get_attr(x, s.args);
    if (!PyTuple_CheckExact(members.ptr()))
        return nb::borrow(x);
    nb::object kept = map_items(members, portable);
    if (kept.is(members))
        return nb::borrow(x);
    if (union_type)
        return make_recipe(s.reduce, nb::make_tuple(s.or_, kept));
    return make_recipe(s.getitem, nb::make_tuple(s.typing_union, kept));
}

/// A recipe's two parts; any other shape is refused.
void require_recipe_shape(nb::handle recipe) {
    if (!PyTuple_Check(recipe.ptr()))
        raise_builtin(PyExc_TypeError, "a class recipe is a pair (func, args), not %.200s",
                      Py_TYPE(recipe.ptr())->tp_name);
    if (PyTuple_GET_SIZE(recipe.ptr()) != 2)
        raise_builtin(PyExc_TypeError, "a class recipe is a pair (func, args), not %zd items",
                      PyTuple_GET_SIZE(recipe.ptr()));
}

/// `x` with every recipe in it (itself, or items of tuples) called.
nb::object resolved(nb::handle x) {
    auto &s = S::get();
    if (Py_TYPE(x.ptr()) == (PyTypeObject *) s.recipe.ptr()) {
        // A recipe may stand for the arguments of another one directly, not
        // only inside a tuple: each step is counted, or a chain of them that
        // a host built ends the C stack instead of raising.
        recursion_guard depth(" while resolving a class recipe");
        require_recipe_shape(x);
        nb::object args = resolved(PyTuple_GET_ITEM(x.ptr(), 1));
        if (!PyTuple_Check(args.ptr()))
            raise_builtin(PyExc_TypeError, "a class recipe's arguments must be a tuple");
        return checked(host_api(PyObject_Call, PyTuple_GET_ITEM(x.ptr(), 0), args.ptr(),
                                (PyObject *) nullptr));
    }
    if (PyTuple_CheckExact(x.ptr())) {
        recursion_guard depth(" while resolving a class recipe");
        return map_items(x, resolved);
    }
    return nb::borrow(x);
}

/// `__reduce_ex__`: the reduction of the next class in line, with the
/// generated classes in its callable and arguments given as recipes, and
/// then called through `_rebuild`. A reduction that names none is handed
/// back as it is.
nb::object reduce_ex(nb::handle self, nb::handle protocol) {
    auto &s = S::get();
    nb::object next = super_attr(s.trumble, self, s.reduce_ex);
    nb::object rv = checked(host_api(PyObject_CallOneArg, next.ptr(), protocol.ptr()));
    if (!PyTuple_CheckExact(rv.ptr()) || PyTuple_GET_SIZE(rv.ptr()) < 2)
        return rv;
    nb::handle func = PyTuple_GET_ITEM(rv.ptr(), 0), args = PyTuple_GET_ITEM(rv.ptr(), 1);
    nb::object kept_func = portable(func);
    nb::object kept_args = PyTuple_CheckExact(args.ptr()) ? map_items(args, portable)
                                                          : nb::borrow(args);
    if (kept_func.is(func) && kept_args.is(args))
        return rv;
    Py_ssize_t n = PyTuple_GET_SIZE(rv.ptr());
    nb::object out = checked(PyTuple_New(n));
    PyTuple_SET_ITEM(out.ptr(), 0, Py_NewRef(s.rebuild.ptr()));
    PyTuple_SET_ITEM(out.ptr(), 1, checked(PyTuple_Pack(2, kept_func.ptr(), kept_args.ptr())).release().ptr());
    for (Py_ssize_t i = 2; i < n; ++i)
        PyTuple_SET_ITEM(out.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(rv.ptr(), i)));
    return out;
}

/// `_rebuild(func, args)`: `func(*args)`, with the recipes in both resolved.
nb::object rebuild(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2)
        raise_builtin(PyExc_TypeError, "_rebuild() takes exactly 2 arguments (%zd given)", nargs);
    nb::object func = resolved(args[0]);
    nb::object call_args = resolved(args[1]);
    if (!PyTuple_Check(call_args.ptr()))
        raise_builtin(PyExc_TypeError, "_rebuild() arguments must be a tuple, not %.200s",
                      Py_TYPE(call_args.ptr())->tp_name);
    return checked(host_api(PyObject_Call, func.ptr(), call_args.ptr(), (PyObject *) nullptr));
}

PyMethodDef rebuild_def = fast_method_def<&rebuild>(
    "_rebuild",
    "_rebuild(func, args, /)\n--\n\n"
    "Rebuild a pickled value of a generated class: `func(*args)`.\n\n"
    "The value's reduction names each generated class by a recipe (its origin and\n"
    "arguments); a pickle runs the recipes as it loads, a shallow copy leaves them\n"
    "to this function, which runs them first.");

/// A recipe's reduction is its call: a pickle stores `func(*args)`.
nb::object recipe_reduce(nb::handle self) {
    require_recipe_shape(self);
    return checked(PyTuple_GetSlice(self.ptr(), 0, 2));
}

/// A deep copy of a recipe is what it stands for: classes are not copied.
nb::object recipe_deepcopy(nb::handle self, nb::handle) { return resolved(self); }

/// In a forked child: the subscription lock is free, whoever held it.
void after_fork_in_child() {
    if (state *s = S::peek())
        free_lock_in_child(s->lock_obj);
}

}  // namespace

VANTRY_MODULE(trumble, m) {
    auto &s = S::create(m);
    m.doc() =
        "Generic classes whose subscriptions are real, cached subclasses.\n\n"
        "- `Trumble`: the base of such classes. `X[int]` (X derived from `Trumble`) is a\n"
        "  subclass of X made once and cached, whose `__origin__` is X and whose\n"
        "  `__type_args__` is `(int,)`; instances of it are instances of X. The optional,\n"
        "  list and union configurables and the workflow storage marker `Store` build on it.\n"
        "  Values of generated classes pickle and copy: a pickle names each generated class\n"
        "  by its origin and arguments and subscribes again when it loads, also inside an\n"
        "  argument form of the host's (`list[X[int]]`, `Annotated[X[int], ...]`).\n"
        "- `VantryTypeResolutionError`: raised when a class that must be parametrized is not.";
    // Names the module offers as its own, as its source imports them.
    for (const char *name : {"Any", "cast", "Type"})
        m.attr(name) = import_from("typing", name);
    m.attr("VantryTypeResolutionError") = s.type_resolution_error;

    class_builder b("Trumble", m.attr("__name__"),
                    "Base of generic classes that remember their type arguments.\n\n"
                    "Subscribing a subclass X gives a real subclass of X, generated once per\n"
                    "distinct argument tuple, whose __origin__ is X and whose __type_args__\n"
                    "holds the arguments.\n\n"
                    "Derive from it, usually with `Generic[T]` after it, and subscribe:\n"
                    "`X[int]` is cached, so `X[int] is X[int]`, and `X[int](...)` is an X.\n"
                    "Instantiating a class that was never subscribed raises\n"
                    "VantryTypeResolutionError. `type_args_of` (typing.lorvane) reads the\n"
                    "arguments back.");
    b.attr("__type_args__", nb::none(), nb::str("tuple[Any, ...] | None"));
    b.attr("__origin__", nb::none(), nb::str("Type[Trumble] | None"));
    // One cache and one lock serve every subclass. The lock is re-entrant so
    // that a class creation hook that subscribes cannot deadlock its thread.
    b.attr("_cache", s.weak_value_dict(),
           nb::str("weakref.WeakValueDictionary[tuple[Type[Trumble], tuple[Any, ...]], "
                   "Type[Trumble]]"));
    s.lock_obj = s.rlock();
    b.attr("_lock", s.lock_obj, nb::str("threading.RLock"));
    b.method("__init__", &init, nb::arg("args"), nb::arg("kwargs"),
             "Initialize the instance and refuse a class that was never parametrized.\n\n"
             "Runs the next initializer with all arguments first. A subclass whose own\n"
             "initializer does not call this one (a record class) skips the check.\n\n"
             "Args:\n"
             "    *args: Passed on to the next initializer.\n"
             "    **kwargs: Passed on (as a copy) to the next initializer.\n\n"
             "Raises:\n"
             "    VantryTypeResolutionError: If the instance's class carries no type\n"
             "        arguments (\"X must be parametrized, e.g. X[T](...).\").");
    b.classmethod("__init_subclass__", &init_subclass, nb::arg("cls"),
                  "Record the origin of a new subclass in its `__origin__`.\n\n"
                  "A direct subclass of `Trumble` is its own origin; a generated or derived class\n"
                  "keeps the origin it inherits. Takes no class keywords.");
    b.classmethod("typing_alias", &typing_alias, nb::arg("cls"),
                  "The standard generic alias of a parametrized class, for code that needs a\n"
                  "typing alias rather than the generated class.\n\n"
                  "Returns:\n"
                  "    `types.GenericAlias` of the origin with the single argument, or with the\n"
                  "    whole argument tuple when there are several (or none).\n\n"
                  "Raises:\n"
                  "    VantryTypeResolutionError: If the class is not parametrized\n"
                  "        (\"X is not parametrized.\").");
    b.fast_classmethod(&class_getitem_def);
    b.method("__reduce_ex__", &reduce_ex, nb::arg("protocol"),
             "The reduction that pickle and copy use, with generated classes named by recipe.\n\n"
             "A generated class cannot be found by name, so each one in the reduction of the\n"
             "next class in line (the default reduction, or a subclass's `__reduce__`) is\n"
             "named by its origin and arguments, as the host's generic aliases are (an argument\n"
             "form that holds one, by its own reduction, where that rebuilds the very form), and\n"
             "the value is rebuilt through `_rebuild`. A reduction that names none is returned\n"
             "unchanged.\n\n"
             "Args:\n"
             "    protocol: The pickle protocol asked for.");
    s.trumble = b.build(nb::make_tuple());

    class_builder r("_ClassRecipe", m.attr("__name__"),
                    "A generated class as a pickle stores it: the pair (func, args), where\n"
                    "`func(*args)` gives the class again. Pickled, it is that call.");
    r.attr("__slots__", nb::tuple());
    r.method("__reduce__", &recipe_reduce,
             "The call that gives the class again, (func, args), for pickle to store.");
    r.method("__deepcopy__", &recipe_deepcopy, nb::arg("memo"),
             "The class the recipe stands for: a deep copy copies no class.");
    s.recipe = r.build(nb::make_tuple(nb::handle((PyObject *) &PyTuple_Type)));
    m.attr("_ClassRecipe") = s.recipe;
    def_fast_function(m, &rebuild_def);
    s.rebuild = m.attr("_rebuild");
    s.cache_obj = s.trumble.attr("_cache");
    s.cache_data = s.cache_obj.attr("data");
    m.attr("Trumble") = s.trumble;
    call_in_forked_child(guarded_function(&after_fork_in_child));
}
