// halvorn.vantry.utils.tillery: workflows declared as plain step functions of
// an owner class.
//
// A host marks the entry step of a workflow with `workflow` and the further
// steps with the builder's `step`. For one owner object, the builder binds
// every step function to it and generates one form-step class per function:
// the class lists the facts that the function reads (its annotated
// parameters) and the inputs that are stored on final submit (parameters
// marked with `Store[X]` or `Annotated[X, StoreMeta(...)]`). The engine runs
// those classes like hand-written form steps.
//
// Everything that depends on the function alone (its signature, its type
// hints, the facts it reads, its storage entries) is worked out once, when
// its class is generated; a request only reads the facts, calls the
// function and interprets what it returns.
//
// The generated classes share one set of C++ methods. What a Python closure
// would hold for each class (its printable name, the workflow's step
// dictionary and the fact-output flag) is kept on the class itself, in the
// private attribute `_FormStepImpl__state`, so that it stays visible to the
// host's garbage collector: the step dictionary refers back to the classes.
#include <vantry/common.h>
#include <vantry/pyops.h>
#include <vantry/records.h>

#include <array>

namespace nb = nanobind;
using namespace vantry;

namespace {

// FormStep, Workflow, Session and UserData are all fetched from this one module path, so it is
// spelled once.
constexpr const char *session_module = "halvorn.vantry.workflow.session";

// The initializers run in declaration order when the module's state is created, so a member may
// read only from those above it: `signature` needs `inspect`, and `data_kw` needs `data`. An
// import that fails here fails the loading of the module. The members from `session_t` on begin as
// null objects and are filled by the module body at the end, in an order that matters there too.
struct state {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object signature = inspect.attr("signature");
    nb::object getattr_static = inspect.attr("getattr_static");
    nb::object var_positional = inspect.attr("Parameter").attr("VAR_POSITIONAL");
    nb::object var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");
    nb::object dataclass = import_from("dataclasses", "dataclass");
    nb::object any = import_from("typing", "Any");
    nb::object annotated = import_from("typing", "Annotated");
    nb::object callable = import_from("typing", "Callable");
    nb::object generic = import_from("typing", "Generic");
    nb::object type_var = import_from("typing", "TypeVar");
    nb::object typing_type = import_from("typing", "Type");
    nb::object get_args = import_from("typing", "get_args");
    nb::object get_origin = import_from("typing", "get_origin");
    nb::object get_type_hints = import_from("typing", "get_type_hints");
    nb::object partial = import_from("functools", "partial");

    // These host helpers and classes are resolved once and then held, so rebinding the name in its
    // home module later does not change what the code here uses.
    nb::object is_instance_of = import_from("halvorn.vantry.utils.utils", "is_instance_of");
    nb::object is_subclass_of = import_from("halvorn.vantry.utils.utils", "is_subclass_of");
    nb::object missing_fact_error =
        import_from("halvorn.vantry.core.exceptions", "MissingFactError");
    nb::object workflow_result = import_from("halvorn.vantry.io.interface", "WorkflowResult");
    nb::object trumble = import_from("halvorn.vantry.typing.trumble", "Trumble");
    nb::object type_key_class = import_from("halvorn.vantry.typing.lorvane", "type_key_class");
    nb::object fact_key = import_from("halvorn.vantry.workflow.fact", "FactKey");
    nb::object form_step = import_from(session_module, "FormStep");
    nb::object workflow_record = import_from(session_module, "Workflow");
    nb::object session = import_from(session_module, "Session");
    nb::object user_data = import_from(session_module, "UserData");
    nb::object implementation_error =
        import_from("halvorn.vantry.workflow.exception", "WorkflowImplementationError");
    // Assertions follow the interpreter's flag, fixed for the process.
    bool debug = nb::int_(import_from("sys", "flags").attr("optimize")).operator int() == 0;

    // Attribute and keyword names are interned once, so each lookup reuses one string object with
    // its hash already known instead of building a string from C text on every call.
    nb::str func = intern("__func__");
    nb::str name = intern("__name__");
    nb::str get = intern("__get__");
    nb::str class_ = intern("__class__");
    nb::str builder = intern("_builder");
    nb::str bound_entry = intern("_bound_entry");
    nb::str entry = intern("_entry");
    nb::str raw_steps = intern("_raw_steps");
    nb::str workflow_name_field = intern("_name");
    nb::str allow_field = intern("_allow_multiple_concurrent_sessions");
    nb::str build_step_name = intern("_build_step");
    nb::str workflow_method = intern("workflow");
    nb::str step_method = intern("step");
    nb::str workflow_name = intern("workflow_name");
    nb::str parameters = intern("parameters");
    nb::str values = intern("values");
    nb::str kind = intern("kind");
    nb::str param_name = intern("name");
    nb::str type_args = intern("__type_args__");
    nb::str base_class_and_path = intern("base_class_and_path");
    nb::str path = intern("path");
    nb::str require_typed = intern("require_typed");
    nb::str push = intern("push");
    nb::str variable_name = intern("variable_name");
    nb::str expected_type = intern("expected_type");
    nb::str data = intern("data");
    nb::str serialize = intern("serialize_to_disk_representation");
    nb::str resolved_lookup_str = intern("resolved_lookup_str");
    nb::str resolved_data_type = intern("resolved_ostrel_data_type");
    nb::str from_ui = intern("from_ui");
    nb::str to_ui = intern("to_ui");
    nb::str facts = intern("facts");
    nb::str requires = intern("requires");
    nb::str step_fn = intern("_step_fn");
    nb::str store_specs = intern("_store_specs");
    // Python rewrites a name like `__state` inside a class body called FormStepImpl to
    // `_FormStepImpl__state`. C++ gets no such rewriting, so the full form is spelled out here,
    // and it must agree with the attribute name that `build_step` writes on the class, or
    // `step_state_of` finds nothing.
    nb::str step_state = intern("_FormStepImpl__state");
    nb::str initial_value = intern("_FormStepImpl__initial_value");
    nb::str next_step = intern("_FormStepImpl__next_step");
    nb::str output_facts = intern("_FactOutput__facts");
    nb::str init = intern("__init__");
    nb::str add = intern("add");
    nb::str module_name = intern("halvorn.vantry.utils.tillery");
    nb::str self_name = intern("self");
    nb::str cls_name = intern("cls");
    nb::str empty = intern("");
    nb::str dot = intern(".");
    nb::str underscore = intern("_");
    // The spaces keep this name apart from step inputs: a Python parameter must be an identifier,
    // so no parameter can be called " store ". `gather_facts` relies on that when it skips the key
    // by name.
    nb::str store_key = intern(" store ");

    // Each of these tuples names the trailing arguments of an `invoke` call, in order; the
    // arguments before them are positional. With `user_data_kw`, for example, the values
    // (converted, lookup_str, data_type) become one positional argument, then `lookup_str=` and
    // `ostrel_data_type=`. Changing the order in a tuple therefore means changing the order at its
    // call sites.
    nb::object data_kw = nb::make_tuple(data);
    nb::object include_extras_kw = keyword_names({"include_extras"});
    nb::object fact_key_kw = nb::make_tuple(variable_name, expected_type);
    nb::object user_data_kw = keyword_names({"lookup_str", "ostrel_data_type"});
    nb::str allow_keyword = intern("allow_multiple_concurrent_sessions");
    nb::object workflow_kw = nb::make_tuple(allow_keyword);
    nb::object builder_kw = nb::make_tuple(param_name, intern("fn"), allow_keyword);

    // Made when the module loads.
    nb::object session_t;
    nb::object form_step_base;  // FormStep[SessionT]
    nb::object fact_output;
    nb::object store_meta;
    nb::object store;
    nb::object store_fact_key;
    nb::object store_specs_alias;
    nb::object bound_builder;
    nb::object builder_class;
    nb::object builder_alias;  // ActionWorkflowBuilder[SessionT]
    // The methods that every generated step class shares.
    nb::object step_methods[4];
};

using S = module_state<state>;

// ---------------------------------------------------------------------------
// Small pieces of the host's object protocol

bool is_class(nb::handle t) { return PyType_Check(t.ptr()); }

bool type_check(nb::handle value, PyTypeObject *type) {
    return PyObject_TypeCheck(value.ptr(), type);
}

/// The outside instance test, which also counts registered classes. An
/// instance of the class itself needs no call.
bool instance_of(nb::handle value, nb::handle cls) {
    // `cls` need not be a real class, so it is tested before the cast to PyTypeObject; the cast
    // would otherwise read another kind of object as a type.
    if (PyType_Check(cls.ptr()) && PyObject_TypeCheck(value.ptr(), (PyTypeObject *) cls.ptr()))
        return true;
    return truthy(invoke(S::get().is_instance_of, {value, cls}));
}

bool subclass_of(nb::handle cls, nb::handle base) {
    return truthy(invoke(S::get().is_subclass_of, {cls, base}));
}

/// `x.__get__(instance, owner)`.
nb::object bind(nb::handle descriptor, nb::handle instance, nb::handle owner) {
    return call_method(descriptor, S::get().get, {instance, owner});
}

/// `f"{value}"`.
nb::object text_of(nb::handle value) {
    // Formatting with an empty specification goes through `__format__`, as an f-string does, so a
    // class that defines `__format__` differently from `__str__` gives the same text here as in
    // Python. It also turns a name that is not a text into one that `concat` can join.
    return checked(host_api(PyObject_Format, value.ptr(), S::get().empty.ptr()));
}

/// The texts of `parts` joined.
nb::object concat(std::initializer_list<nb::handle> parts) {
    // PyTuple_SET_ITEM takes over a reference, hence the `inc_ref` on each borrowed part. The join
    // accepts texts alone and raises TypeError for anything else, which is why callers pass
    // uncertain values through `text_of` first.
    nb::object seq = checked(PyTuple_New((Py_ssize_t) parts.size()));
    Py_ssize_t i = 0;
    for (nb::handle part : parts)
        PyTuple_SET_ITEM(seq.ptr(), i++, part.inc_ref().ptr());
    return checked(PyUnicode_Join(S::get().empty.ptr(), seq.ptr()));
}

[[noreturn]] void implementation_error(nb::handle message, nb::handle cause = nb::handle()) {
    raise_error(S::get().implementation_error, message, cause);
}

// The exception type is a signal, not just a message: `build_step` catches ValueError from
// `base_class_and_path` and then treats the parameter as an ordinary fact. A malformed storage
// annotation raises the implementation error instead, so that it is reported rather than taken for
// a plain fact.
[[noreturn]] void not_storage() {
    raise_builtin(PyExc_ValueError, "Not annotated as storage.");
}

// ---------------------------------------------------------------------------
// Step references

/// A function without attributes of its own: none of the markers that
/// `canonical` looks for can be found on it or on a method bound from it.
bool is_bare_function(PyObject *fn) {
    // The exact type is required because the next step casts to the interpreter's function struct
    // and reads a field from it.
    if (!Py_IS_TYPE(fn, &PyFunction_Type))
        return false;
    // The interpreter makes this dictionary only when it is first needed, so null means that no
    // attribute was ever set. Looking at the function is enough for a bound method too, since a
    // method passes unknown attribute reads on to its function.
    PyObject *dict = ((PyFunctionObject *) fn)->func_dict;
    return !dict || PyDict_GET_SIZE(dict) == 0;
}

[[noreturn]] void refuse_partial() {
    raise_builtin(PyExc_TypeError,
                  "partial(...) step functions are not supported. Use a wrapper function "
                  "instead of functools.partial.");
}

bool is_partial(nb::handle fn) {
    return type_check(fn, (PyTypeObject *) S::get().partial.ptr());
}

/// The plain function behind a step reference: the key of a step.
nb::object canonical(nb::handle fn) {
    // The unwrapping runs from the outside in, so that every form of one step gives the same
    // dictionary key. Take an entry step `start` read from an object: the bound builder leads to
    // the builder, the builder to its entry, a static or class method wrapper to its function, and
    // a bound method to the plain function. `builder_workflow` stores classes under this key and
    // `next_step_class` looks them up by it, so both must go through here.
    auto &s = S::get();
    // The two references a request meets: a function and a method bound
    // from one. Neither can carry a builder's marker attributes.
    if (is_bare_function(fn.ptr()))
        return nb::borrow(fn);
    if (Py_IS_TYPE(fn.ptr(), &PyMethod_Type) && is_bare_function(PyMethod_GET_FUNCTION(fn.ptr())))
        return nb::borrow(PyMethod_GET_FUNCTION(fn.ptr()));

    // A partial object has neither `__func__` nor a builder marker, so without this test it would
    // come back unchanged as a key that matches no registered function. Refusing it gives a
    // message that tells the user what to do.
    if (is_partial(fn))
        refuse_partial();
    nb::object current = nb::borrow(fn);
    // `_builder` alone is not taken as proof of a bound builder, since an unrelated object may
    // have an attribute of that name; `_bound_entry` must be present as well.
    if (nb::object builder = optional_attr(current, s.builder); builder.is_valid())
        if (has_attr(current, s.bound_entry))
            current = builder;
    // This follows the previous step on purpose: a bound builder has just been replaced by its
    // builder, whose `_entry` is then read here. A builder referenced directly inside the class
    // body starts at this point.
    if (nb::object entry = optional_attr(current, s.entry); entry.is_valid())
        current = entry;
    if (type_check(current, &PyStaticMethod_Type) || type_check(current, &PyClassMethod_Type))
        current = get_attr(current, s.func);
    // Reached by bound methods that the fast path above did not accept, for example one whose
    // function carries attributes. A plain function has no `__func__` and is returned as it is.
    if (nb::object func = optional_attr(current, s.func); func.is_valid())
        return func;
    return current;
}

// ---------------------------------------------------------------------------
// The fact-output handle

/// `FactKey(name, tp)`.
nb::object fact_key(nb::handle name, nb::handle tp) {
    auto &s = S::get();
    return assign_record(s.fact_key, {{s.variable_name, name}, {s.expected_type, tp}});
}

void fact_output_init(nb::handle self, nb::handle facts) {
    set_attr(self, S::get().output_facts, facts);
}

// Name and type are defaulted independently, both from the value's exact class. Pushing 5 with the
// name "count" uses the key ("count", int). Pushing 5 with another `tp` and no name still takes
// the name from int, not from `tp`. The name is returned so that the caller can learn the
// generated one.
nb::object push_fact(nb::handle self, nb::handle value, nb::handle tp, nb::handle name) {
    auto &s = S::get();
    nb::handle value_class = (PyObject *) Py_TYPE(value.ptr());
    nb::object fact_name = name.is_none() ? s.type_key_class(value_class) : nb::borrow(name);
    nb::handle fact_type = tp.is_none() ? value_class : tp;
    nb::object key = fact_key(fact_name, fact_type);
    call_method(get_attr(self, s.output_facts), s.push, {key, value});
    return fact_name;
}

// ---------------------------------------------------------------------------
// Storage markers

nb::object store_meta_get_path(nb::handle self) {
    nb::object path = get_attr(self, S::get().path);
    // A text is one segment, not a sequence of characters: "size" becomes ("size",).
    if (PyUnicode_Check(path.ptr()))
        return nb::make_tuple(path);
    return path;
}

nb::object store_base_class_and_path(nb::handle cls) {
    // The class arrives as `Store[X]`, and X is read from its `__type_args__`. The arguments are
    // handled as a general sequence, so the length and the item are fetched with calls that can
    // fail, and a negative length means that a Python error is already set.
    nb::object args = get_attr(cls, S::get().type_args);
    auto refuse = [] {
        implementation_error(
            nb::str("Store[T] requires exactly one concrete runtime type argument."));
    };
    if (args.is_none())
        refuse();
    Py_ssize_t n = host_api(PyObject_Length, args.ptr());
    if (n < 0)
        throw_pending();
    if (n != 1)
        refuse();
    nb::object arg = checked(host_api(PySequence_GetItem, args.ptr(), 0));
    // Parameterized types such as `list[int]` and unions are objects but not classes, so they are
    // refused here.
    if (!is_class(arg))
        refuse();
    // The None path means that the marker names no place of its own; `build_step` then files the
    // value under the parameter's name.
    return nb::make_tuple(arg, nb::none());
}

/// The path of a storage marker, as an annotation may give it.
nb::object marker_path(nb::handle marker) {
    // Unlike `get_path`, this reading checks the path, so a wrong one is reported while the
    // workflow is built. "x" gives ("x",), ("a", "b") passes as it is, and the list ["a", "b"] or
    // the tuple ("a", 1) is refused. None passes and stands for the parameter's own name.
    nb::object path = get_attr(marker, S::get().path);
    if (path.is_none())
        return path;
    if (PyUnicode_Check(path.ptr()))
        return nb::make_tuple(path);
    if (PyTuple_Check(path.ptr())) {
        bool all_texts = true;
        for (nb::handle segment : nb::borrow<nb::tuple>(path))
            all_texts = all_texts && PyUnicode_Check(segment.ptr());
        if (all_texts)
            return path;
    }
    implementation_error(nb::str("StoreMeta(path=...) must be tuple[str, ...] or a string."));
}

nb::object base_class_and_path(nb::handle t) {
    auto &s = S::get();
    // `Store[X]` is a class and answers for itself, so it is tried first. The class test comes
    // before the subclass test because annotations such as `list[int]` are not classes, and a
    // subclass test on them could raise.
    if (is_class(t) && subclass_of(t, s.store))
        return call_method(t, s.base_class_and_path);
    if (!s.get_origin(t).is(s.annotated))
        not_storage();

    // For `Annotated[int, a, b]` the arguments are (int, a, b): the type first and the metadata
    // after it. The tuple made here owns them, which keeps the borrowed `base` and `marker` below
    // alive until the result is built.
    nb::object args = checked(host_api(PySequence_Tuple, s.get_args(t).ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n == 0 || !is_class(PyTuple_GET_ITEM(args.ptr(), 0)))
        implementation_error(nb::str("Storage annotation requires a concrete runtime type."));
    nb::handle base = PyTuple_GET_ITEM(args.ptr(), 0);
    nb::handle marker;
    Py_ssize_t markers = 0;
    for (Py_ssize_t i = 1; i < n; ++i) {
        nb::handle extra = PyTuple_GET_ITEM(args.ptr(), i);
        // The `&&` counts every marker but keeps the first. With two of them, the first finds the
        // count at 0 and is kept, the second finds it at 1 and only raises it to 2, which is then
        // refused below. Metadata of other kinds leaves the count alone, so it may stand beside a
        // StoreMeta.
        if (instance_of(extra, s.store_meta) && markers++ == 0)
            marker = extra;
    }
    if (markers == 0)
        not_storage();
    if (markers > 1)
        implementation_error(nb::str("Multiple StoreMeta annotations!"));
    return nb::make_tuple(base, marker_path(marker));
}

// ---------------------------------------------------------------------------
// Writing stored results

nb::object get_item(nb::handle mapping, nb::handle key) {
    return checked(host_api(PyObject_GetItem, mapping.ptr(), key.ptr()));
}

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    // The item is set through the general protocol, so any object with `__setitem__` is accepted,
    // and whatever that method raises is passed on.
    if (host_api(PyObject_SetItem, mapping.ptr(), key.ptr(), value.ptr()))
        throw_pending();
}

/// Writes `value` at `path` inside `data`, creating the dictionaries on the
/// way. A key that holds anything but a dictionary (or none) is reported
/// before the first change, so a failed write leaves `data` as it was.
void set_path(nb::handle data, nb::handle path, nb::handle value) {
    // This catches None, "" and () alike before anything is converted. The length is tested again
    // after the copy, because an object may call itself true and still yield no items.
    if (!truthy(path))
        raise_builtin(PyExc_ValueError, "Path must not be empty.");
    // A copy: a list's item array may move or shrink while the keys'
    // hashing and comparisons run host code.
    nb::object keys = checked(host_api(PySequence_Tuple, path.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(keys.ptr());
    if (n == 0)
        raise_builtin(PyExc_ValueError, "Path must not be empty.");
    PyObject **items = &PyTuple_GET_ITEM(keys.ptr(), 0);
    // A segment that cannot serve as a key fails here, before the first
    // dictionary on the way is made.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (host_api(PyObject_Hash, items[i]) == -1)
            throw_pending();
    nb::object current = nb::borrow(data);
    // The walk stops one key early, since the last key receives the value. Setting 5 at ("a", "b",
    // "c") in {"a": None} makes a dictionary at "a" and another at "b" and ends as {"a": {"b":
    // {"c": 5}}}. In {"a": 3} the walk stops at "a" with a TypeError.
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        nb::handle key = items[i];
        nb::object next;
        if (mapping_get(current, key).is_none()) {
            // Once a dictionary had to be created, all the levels below it are new and empty, so
            // the type error below can no longer occur. That is why the walk may change `data` as
            // it goes and still refuse a wrong value before the first change.
            next = nb::dict();
            set_item(current, key, next);
        } else {
            next = get_item(current, key);
            if (!PyDict_Check(next.ptr())) {
                nb::handle found = (PyObject *) Py_TYPE(next.ptr());
                raise_error(PyExc_TypeError, format("Expected dict at path segment %R, got %S.",
                                                    key.ptr(), found.ptr()));
            }
        }
        current = next;
    }
    // What the last key held before is replaced without a look, even if it was a dictionary with
    // entries of its own.
    set_item(current, items[n - 1], value);
}

/// The store registry of `facts`, or null when the session has none yet.
nb::object read_registry(nb::handle facts) {
    auto &s = S::get();
    try {
        // Asking and catching the error is how an absent registry is told from a present one. The
        // null object is returned for absence alone; an empty registry comes back as a valid,
        // empty dictionary, and any other error travels on.
        return call_method(facts, s.require_typed, {s.store_fact_key});
    } catch (nb::python_error &e) {
        if (!e.matches(s.missing_fact_error))
            throw;
        return nb::object();
    }
}

/// A storage entry as its three parts: fact name, fact type, output path.
std::array<nb::object, 3> unpack_entry(nb::handle entry) {
    // Any iterable of three is accepted, as in a Python unpacking. The item array belongs to
    // `items`, so each part is taken as a reference of its own before that sequence is released.
    nb::object items = checked(host_api(PySequence_Fast, entry.ptr(), "cannot unpack a storage entry"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    if (n != 3)
        raise_builtin(PyExc_ValueError,
                      n > 3 ? "too many values to unpack (expected 3)"
                            : "not enough values to unpack (expected 3, got %zd)",
                      n);
    PyObject **parts = PySequence_Fast_ITEMS(items.ptr());
    return {nb::borrow(parts[0]), nb::borrow(parts[1]), nb::borrow(parts[2])};
}

// Entries are written one after another in the registry's order. For the entry ("width", int,
// ("size", "width")) with the fact 4, `data["size"]["width"]` becomes 4. Two entries with the same
// path are both written and the later one remains. An error stops the loop, and what earlier
// entries wrote stays in `data`.
void store(nb::handle data, nb::handle facts) {
    auto &s = S::get();
    nb::object registry = read_registry(facts);
    if (!registry.is_valid())
        return;
    nb::object specs_per_step = call_method(registry, s.values);
    for (nb::handle specs : specs_per_step) {
        for (nb::handle entry : specs) {
            auto [fact_name, fact_type, output_path] = unpack_entry(entry);
            // The key is built again from the stored name and type, so both must be the ones that
            // `build_step` used for the step's requirement; otherwise the lookup asks for a
            // different fact.
            nb::object key = fact_key(fact_name, fact_type);
            nb::object fact = call_method(facts, s.require_typed, {key});
            // A fact that is user data is an envelope: its `data` is taken out and serialized.
            // Every other fact is written as the object it is, with no copy made.
            nb::object value = instance_of(fact, s.user_data)
                                   ? call_method(get_attr(fact, s.data), s.serialize)
                                   : fact;
            set_path(data, output_path, value);
        }
    }
}

// ---------------------------------------------------------------------------
// Generated step classes
//
// `_FormStepImpl__state` of a generated class: the tuple (class name, the
// workflow's step dictionary, fact-output flag).

enum { state_class_name, state_steps, state_needs_output };

/// The generated class that defines the running method (the first class
/// along the method resolution order that holds a step state), and the
/// state. Both are held: the step function may rebind either while it runs.
std::pair<nb::object, nb::object> step_state_of(nb::handle self) {
    // The search goes along the resolution order because the object may belong to a subclass of a
    // generated class, which has no state in its own dictionary. The class that is found is
    // returned with it, since `call_next_init` must continue after that class, not after the
    // object's own.
    auto &s = S::get();
    PyObject *mro = Py_TYPE(self.ptr())->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *cls = PyTuple_GET_ITEM(mro, i);
        PyObject *dict = ((PyTypeObject *) cls)->tp_dict;
        // The lookup gives a borrowed reference and can fail without a result, so null is followed
        // by a check for a pending error. A null dictionary, which the interpreter's static types
        // may have, counts as holding no state.
        PyObject *found = dict ? host_api(PyDict_GetItemWithError, dict, s.step_state.ptr()) : nullptr;
        if (!found && PyErr_Occurred())
            throw_pending();
        // The shape is tested because the callers read the three items by index without further
        // checks.
        if (found && PyTuple_Check(found) && PyTuple_GET_SIZE(found) == 3)
            return {nb::borrow(cls), nb::borrow(found)};
    }
    raise_builtin(PyExc_TypeError, "%.200s is not a generated step class",
                  Py_TYPE(self.ptr())->tp_name);
}

/// `super(cls, self).__init__(facts)`, without making the super object:
/// the next `__init__` after `cls` along the method resolution order of
/// `self`'s class, called with `self` in front, as super() would bind it.
void call_next_init(nb::handle cls, nb::handle self, nb::handle facts) {
    auto &s = S::get();
    PyTypeObject *type = Py_TYPE(self.ptr());
    PyObject *mro = type->tp_mro;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    // If `cls` is not in the order at all, the index runs past the end, the loop below does
    // nothing, and the super() call decides what happens.
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr())
        ++i;
    for (++i; i < n; ++i) {
        // The interpreter's own static types keep their dictionary elsewhere
        // (a null tp_dict): super() below looks those up.
        PyObject *dict = ((PyTypeObject *) PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict)
            break;
        PyObject *init = host_api(PyDict_GetItemWithError, dict, s.init.ptr());
        // A class without an `__init__` of its own is passed over, as super() would do, unless the
        // lookup itself failed.
        if (!init) {
            if (PyErr_Occurred())
                throw_pending();
            continue;
        }
        // Just a plain Python function can be called directly with `self` in front. Any other kind
        // of attribute may bind in its own way, so the loop ends and super() is left to handle it.
        if (PyFunction_Check(init)) {
            invoke(init, {self, facts});
            return;
        }
        break;
    }
    checked(host_api(PyObject_CallOneArg, super_attr(cls, self, s.init).ptr(), facts.ptr()));
}

void step_init(nb::handle self, nb::handle facts) {
    auto &s = S::get();
    // The parent runs first, so the two fields below are cleared last and stay None whatever the
    // parent did. `finalize_value` reads None in the initial value as the sign that
    // `initial_value` has not yet completed.
    call_next_init(step_state_of(self).first, self, facts);
    set_attr(self, s.initial_value, Py_None);
    set_attr(self, s.next_step, Py_None);
}

nb::object step_repr(nb::handle self) {
    return nb::borrow(PyTuple_GET_ITEM(step_state_of(self).second.ptr(), state_class_name));
}

/// Reads every required fact that the caller did not pass by keyword.
void gather_facts(nb::handle self, nb::handle facts, nb::handle call_kwargs) {
    // The facts become keyword arguments named after the step's parameters. A value that the
    // caller passed wins and its fact is not read, so it need not exist. The store registry's key
    // is skipped: it is listed among the requirements but is no parameter, and the function would
    // reject it.
    auto &s = S::get();
    nb::object requires = get_attr(self, s.requires);
    for (nb::handle key : requires) {
        nb::object name = get_attr(key, s.variable_name);
        int given = host_api(PyDict_Contains, call_kwargs.ptr(), name.ptr());
        if (given < 0)
            throw_pending();
        if (given || equal(name, s.store_key))
            continue;
        set_item(call_kwargs, name, call_method(facts, s.require_typed, {key}));
    }
}

/// Enters this step's storage entries into a new version of the store
/// registry, so that going back over the step takes them out again.
void record_storage(nb::handle cls, nb::handle facts, nb::handle step_fn) {
    auto &s = S::get();
    // The entries of the earlier registry are copied into a fresh dictionary instead of being
    // changed in place, since the previous version must keep its contents for a session that goes
    // back.
    nb::object registry = nb::dict();
    nb::object current = read_registry(facts);
    if (current.is_valid() && host_api(PyDict_Merge, registry.ptr(), current.ptr(), 1))
        throw_pending();
    // The key is the plain function, so running the same step again replaces its entries instead
    // of adding a second set. A step with nothing to store enters an empty tuple, which `store`
    // passes over.
    set_item(registry, canonical(step_fn), get_attr(cls, s.store_specs));
    call_method(facts, s.push, {s.store_fact_key, registry});
}

/// The workflow result for a step function that finished the workflow
/// with `value`. User data is given exactly as the step would show it
/// (`to_ui`), so the finishing form is named like every other form: by the
/// lookup text, or by a "name" in its metadata. Building the field by
/// another road would name it after the value's class and refuse such a
/// "name" as ambiguous, which ends the session with the user's answers.
nb::object finishing_result(nb::handle self, nb::handle value) {
    auto &s = S::get();
    if (instance_of(value, s.user_data))
        return invoke(s.workflow_result, {call_method(self, s.to_ui, {value})}, s.data_kw);
    if (instance_of(value, s.workflow_result))
        return nb::borrow(value);
    // Every other value is wrapped, None included: a step function that returns nothing finishes
    // the workflow with a result whose data is None.
    return invoke(s.workflow_result, {value}, s.data_kw);
}

/// The generated class of the step that `next_fn` names.
nb::object next_step_class(nb::handle steps, nb::handle next_fn) {
    // The class is looked up while the step runs, not when its class is made. At that time the
    // dictionary was still being filled, so this is what lets a step name one that was generated
    // later, or itself.
    nb::object key = canonical(next_fn);
    PyObject *found = nullptr;
    // The two ways differ in ownership: the dictionary lookup lends its result and the general one
    // hands over a reference. The increment evens this out, so that the `steal` below is right for
    // both.
    if (PyDict_CheckExact(steps.ptr())) {
        found = host_api(PyDict_GetItemWithError, steps.ptr(), key.ptr());
        if (!found && PyErr_Occurred())
            throw_pending();
        Py_XINCREF(found);
    } else if (!(found = host_api(PyObject_GetItem, steps.ptr(), key.ptr()))) {
        // KeyError alone means that the step is unknown. It is cleared so that the message below
        // can name the step; any other failure is passed on.
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            throw_pending();
        PyErr_Clear();
    }
    if (found)
        return nb::steal(found);
    // The name comes from the reference as the step returned it, with its repr as the fallback,
    // because an unregistered callable was never checked for having a name.
    nb::object name = optional_attr(next_fn, S::get().name);
    if (!name.is_valid())
        name = checked(host_api(PyObject_Repr, next_fn.ptr()));
    implementation_error(format("Step %S is not registered!", name.ptr()));
}

/// Calls the step function and splits what it returns into the value that
/// the step keeps and the class of the next step (None when it finishes).
std::pair<nb::object, nb::object> run_step_function(nb::handle self, nb::handle step_state,
                                                    nb::handle facts,
                                                    nb::handle step_fn,
                                                    nb::handle call_kwargs) {
    auto &s = S::get();
    nb::object result;
    // The handle is passed by position and the facts by keyword, so a function that wants it must
    // declare it as its first parameter. With `def pick(out: FactOutput, size: int)`, `out` is
    // filled by position and `size` by name.
    if (PyTuple_GET_ITEM(step_state.ptr(), state_needs_output) == Py_True) {
        nb::object output = assign_record(s.fact_output, {{s.output_facts, facts}});
        PyObject *args[1] = {output.ptr()};
        result = checked(host_api(PyObject_VectorcallDict, step_fn.ptr(), args, 1, call_kwargs.ptr()));
    } else {
        result = checked(host_api(PyObject_VectorcallDict, step_fn.ptr(), nullptr, 0, call_kwargs.ptr()));
    }

    // The shape alone decides whether the workflow goes on: exactly a pair whose second item can
    // be called. (data, self.confirm) continues, while (3, 4) or a tuple of three is an ordinary
    // final value and finishes the workflow.
    if (PyTuple_Check(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 2 &&
        PyCallable_Check(PyTuple_GET_ITEM(result.ptr(), 1))) {
        nb::handle data = PyTuple_GET_ITEM(result.ptr(), 0);
        // A step that continues has to show something, so its first item must be user data. This
        // is checked before the next step is looked up, so when both are wrong, this is the error
        // reported.
        if (!instance_of(data, s.user_data))
            implementation_error(format("Workflow not finished but not returning Ostrel Data %R.",
                                        (PyObject *) Py_TYPE(data.ptr())));
        nb::handle steps = PyTuple_GET_ITEM(step_state.ptr(), state_steps);
        return {nb::borrow(data), next_step_class(steps, PyTuple_GET_ITEM(result.ptr(), 1))};
    }
    return {finishing_result(self, result), nb::none()};
}

nb::object step_initial_value(nb::handle self, nb::kwargs kwargs) {
    auto &s = S::get();
    // The class and its state are taken before any host code runs and held to the end, so the
    // function, the storage entries and the step dictionary all come from the same generated
    // class.
    auto [cls, step_state] = step_state_of(self);
    // The copy is what `gather_facts` adds to, which leaves the received keywords as they were.
    nb::object call_kwargs = checked(PyDict_Copy(kwargs.ptr()));
    nb::object facts = get_attr(self, s.facts);
    // Facts are gathered and storage is recorded before the `try`, so a missing fact reaches the
    // caller as its own error and is not reworded into the message about a failed call.
    gather_facts(self, facts, call_kwargs);
    nb::object step_fn = get_attr(cls, s.step_fn);
    record_storage(cls, facts, step_fn);

    try {
        auto [value, next_class] =
            run_step_function(self, step_state, facts, step_fn, call_kwargs);
        // Both fields are set only after the step function has returned and its next step was
        // found. If anything before that raises, they keep the values they had.
        set_attr(self, s.next_step, next_class);
        set_attr(self, s.initial_value, value);
        // None tells the caller that there is no form to show. The result itself stays in the
        // initial value, from where `finalize_value` hands it over.
        if (next_class.is_none() || instance_of(value, s.workflow_result))
            return nb::none();
        return value;
    } catch (nb::python_error &e) {
        // A TypeError is what a wrong set of arguments gives, but one raised inside the step
        // function looks the same and is reworded too. That is why the message says "likely" and
        // carries the original text and cause.
        if (!e.matches(PyExc_TypeError))
            throw;
        nb::object name = get_attr(step_fn, s.name);
        implementation_error(format("Calling workflow step %S failed. Likely missing required "
                                    "inputs (facts/kwargs) or signature mismatch: %S",
                                    name.ptr(), e.value().ptr()),
                             e.value());
    }
}

nb::object step_finalize_value(nb::handle self, nb::handle data, nb::kwargs) {
    auto &s = S::get();
    // What `initial_value` left behind selects the answer. With None, the step has not run and
    // this is an error. With a WorkflowResult, the pair (None, result) is returned and the payload
    // is not looked at. With user data, the payload is required and is converted below.
    nb::object initial = get_attr(self, s.initial_value);
    if (initial.is_none())
        implementation_error(nb::str("Initial value needs to be set!"));
    if (instance_of(initial, s.workflow_result))
        return nb::make_tuple(nb::none(), initial);
    // This stands for a Python `assert`, so it is skipped when the interpreter runs with
    // optimization, and it raises AssertionError without a message.
    if (s.debug && !instance_of(initial, s.user_data))
        raise_bare(PyExc_AssertionError);
    if (data.is_none())
        implementation_error(nb::str("Requires UI data."));

    // The answer is read with the type that the step resolved when it showed the form, and the
    // result carries the same type and lookup text, so the answer stays matched to what was asked.
    nb::object data_type = get_attr(initial, s.resolved_data_type);
    nb::object converted = call_method(self, s.from_ui, {data_type, data});
    nb::object lookup_str = get_attr(initial, s.resolved_lookup_str);
    nb::object result = invoke(s.user_data, {converted, lookup_str, data_type}, s.user_data_kw);
    nb::object next_class = get_attr(self, s.next_step);
    if (next_class.is_none())
        return nb::make_tuple(result, invoke(s.workflow_result, {Py_None}, s.data_kw));
    return nb::make_tuple(result, next_class);
}

// The slots are repr, init, initial value and finalize value, in this order; `build_step` picks
// them by number. The functions hold nothing that belongs to one class, since they find their
// class through `step_state_of`, which is why one set can serve all of them.
void make_step_methods() {
    auto &s = S::get();
    s.step_methods[0] = guarded_function(&step_repr, nb::name("__repr__"), nb::is_method(),
                                         "The step's name: workflow name, '_', step function name.");
    s.step_methods[1] = guarded_function(&step_init, nb::name("__init__"), nb::is_method(),
                                         nb::arg("facts").none(),
                                         nb::sig("def __init__(self, facts)"),
                                         "Initialize form step impl.\n\n"
                                         "Args:\n"
                                         "    facts: The step's `LimitedFacts` view.");
    s.step_methods[2] = guarded_function(&step_initial_value, nb::name("initial_value"),
                                         nb::is_method(),
                                         "Run the step function and return the `UserData` to show.\n\n"
                                         "Its fact parameters are read from the session's facts;\n"
                                         "a step that finishes the workflow returns None.");
    s.step_methods[3] = guarded_function(&step_finalize_value, nb::name("finalize_value"),
                                         nb::is_method(), nb::arg("data").none(), nb::arg("kwargs"),
                                         "Turn the user's payload into the step's result.\n\n"
                                         "Args:\n"
                                         "    data: The user's payload (a dictionary or None).\n"
                                         "    **kwargs: Accepted and ignored.\n\n"
                                         "Returns:\n"
                                         "    The pair (result `UserData` or None, next step class\n"
                                         "    or `WorkflowResult`).");
}

/// The name of a step function, which its class's printable form and every
/// message about the step use. A callable without one is refused here,
/// while the workflow is built, rather than failing in a request.
nb::object step_name(nb::handle step_fn) {
    nb::object name = optional_attr(step_fn, S::get().name);
    if (!name.is_valid())
        implementation_error(format("Workflow step %R has no __name__. Wrap the callable in a "
                                    "function to use it as a step.",
                                    step_fn.ptr()));
    return name;
}

nb::object resolve_hints(nb::handle step_fn, nb::handle fn_name) {
    auto &s = S::get();
    try {
        // Keeping the extras matters: without the flag, `Annotated[int, StoreMeta(...)]` would be
        // reduced to int and the storage marker would be lost. Annotations written as text are
        // evaluated here, so a name that cannot be found fails now and is reported with the step's
        // name.
        return invoke(s.get_type_hints, {step_fn, Py_True}, s.include_extras_kw);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e))
            throw;
        implementation_error(format("Could not resolve type annotations for workflow step %S: %S",
                                    fn_name.ptr(), e.value().ptr()),
                             e.value());
    }
}

bool is_fact_output(nb::handle annotation) {
    // An annotation such as `list[int]` or a union is not a class and cannot be the handle, so it
    // is settled without a call.
    if (!is_class(annotation))
        return false;
    try {
        return subclass_of(annotation, S::get().fact_output);
    } catch (nb::python_error &e) {
        // Some classes refuse subclass tests with a TypeError. Such a class is taken as an
        // ordinary fact type instead of stopping the build.
        if (!e.matches(PyExc_TypeError))
            throw;
        return false;
    }
}

nb::object build_step(nb::handle workflow_name, nb::handle steps, nb::handle step_fn) {
    auto &s = S::get();
    nb::object fn_name = step_name(step_fn);
    // For a bound method the signature already leaves out the instance. The parameters are copied
    // into a tuple, which keeps them alive while the loop runs host code on them.
    nb::object params = checked(host_api(PySequence_Tuple, 
        call_method(get_attr(s.signature(step_fn), s.parameters), s.values).ptr()));
    nb::object hints = resolve_hints(step_fn, fn_name);

    nb::list requires, storage;
    bool needs_fact_output = false;
    Py_ssize_t position = 0;
    for (nb::handle p : params) {
        // The position counts every parameter, even those that are skipped, so `self` or `cls` is
        // dropped in first place alone. That covers functions that were not bound; a later
        // parameter called `self` is a fact like the others.
        bool first = position++ == 0;
        nb::object kind = get_attr(p, s.kind);
        // `*args` and `**kwargs` name no single fact, so they need no annotation and add no
        // requirement.
        if (kind.is(s.var_keyword) || kind.is(s.var_positional))
            continue;
        nb::object name = get_attr(p, s.param_name);
        if (first && (equal(name, s.self_name) || equal(name, s.cls_name)))
            continue;
        // The lookup lends its result, and `hints` keeps the annotation alive. A missing one is
        // refused because the annotation supplies the type half of the fact key; without it there
        // is nothing to ask the session for.
        PyObject *annotation = host_api(PyDict_GetItemWithError, hints.ptr(), name.ptr());
        if (!annotation) {
            if (PyErr_Occurred())
                throw_pending();
            implementation_error(format("Workflow step %S parameter %R must be annotated with a "
                                        "type.",
                                        fn_name.ptr(), name.ptr()));
        }
        // The handle is supplied by `run_step_function`, so it must not become a requirement: no
        // fact of that name would be found when the step runs.
        if (is_fact_output(annotation)) {
            needs_fact_output = true;
            continue;
        }
        nb::object expected = nb::borrow(annotation);
        // `x: Store[int]` gives the entry ("x", int, ("x",)), and `y: Annotated[int,
        // StoreMeta(path=("a", "b"))]` gives ("y", int, ("a", "b")). In both cases the fact is
        // then expected as plain int. A ValueError means that there is no marker, and the
        // annotation itself remains the expected type.
        try {
            nb::object pair = base_class_and_path(annotation);
            nb::object base = checked(host_api(PySequence_GetItem, pair.ptr(), 0));
            nb::object path = checked(host_api(PySequence_GetItem, pair.ptr(), 1));
            storage.append(nb::make_tuple(name, base, path.is_none() ? nb::make_tuple(name) : path));
            expected = base;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError))
                throw;
        }
        requires.append(invoke(s.fact_key, {name, expected}, s.fact_key_kw));
    }
    // The registry's key joins the step's declared requirements after the parameters.
    // `gather_facts` leaves it out again when it collects the arguments.
    requires.append(s.store_fact_key);

    // For the workflow "greenhouse.planting" and the function `start` this gives
    // "greenhouse.planting_start", the text that the step's repr returns.
    nb::object class_name = concat({text_of(workflow_name), s.underscore,
                                    text_of(fn_name)});
    class_builder b("FormStepImpl", s.module_name);
    b.ns()["__qualname__"] = "ActionWorkflowBuilder._build_step.<locals>.FormStepImpl";
    b.attr("requires", nb::tuple(requires));
    // The static wrapper stops Python from binding the function to the form step when it is read.
    // The step function is normally bound to its owner already and must not receive the form step
    // as a further argument.
    b.attr("_step_fn", checked(PyStaticMethod_New(step_fn.ptr())));
    b.attr("_store_specs", nb::tuple(storage), s.store_specs_alias);
    b.attr("_needs_facts", nb::bool_(needs_fact_output), nb::handle((PyObject *) &PyBool_Type));
    b.attr("__repr__", s.step_methods[0]);
    b.attr("__init__", s.step_methods[1]);
    b.attr("initial_value", s.step_methods[2]);
    b.attr("finalize_value", s.step_methods[3]);
    // The dictionary goes in as the object itself, not as a copy, because `builder_workflow` is
    // still filling it. A copy would lack the steps that are generated after this one. The flag is
    // the one the shared methods read; `_needs_facts` above repeats it as a plain attribute.
    b.attr("_FormStepImpl__state",
           nb::make_tuple(class_name, steps, nb::bool_(needs_fact_output)));
    return b.build(nb::make_tuple(s.form_step_base));
}

// ---------------------------------------------------------------------------
// Builders

/// Binds a method wrapper or function to `instance` the way the class
/// attribute would be bound: class methods to the owner class.
nb::object bind_entry(nb::handle fn, nb::handle instance, nb::handle owner) {
    // A class method takes the owner class in both places, so it ends up bound to the class and
    // never to the instance.
    if (type_check(fn, &PyClassMethod_Type))
        return bind(fn, owner, owner);
    if (type_check(fn, &PyStaticMethod_Type) || PyFunction_Check(fn.ptr()) ||
        has_attr(fn, S::get().get))
        return bind(fn, instance, owner);
    // A callable without `__get__` cannot be bound, so it is used as it stands and will not
    // receive the owner.
    return nb::borrow(fn);
}

void builder_init(nb::handle self, nb::handle name, nb::handle fn, nb::handle allow) {
    auto &s = S::get();
    // A set gives no fixed order, so the order in which steps were registered is not kept. Nothing
    // here depends on it, since next steps are found by key. The functions must be hashable to
    // enter it.
    nb::object raw_steps = checked(PySet_New(nullptr));
    set_attr(self, s.workflow_name_field, name);
    set_attr(self, s.allow_field, allow);
    set_attr(self, s.entry, fn);
    set_attr(self, s.raw_steps, raw_steps);
}

nb::object builder_get(nb::handle self, nb::handle instance, nb::handle owner) {
    auto &s = S::get();
    nb::handle owner_class = owner.is_none() ? (PyObject *) Py_TYPE(instance.ptr()) : owner;
    // Read through the class, the builder comes back unbound; `get_workflows` depends on this to
    // recognize builders. Inside the class body, `@start.step` meets the builder directly, because
    // the descriptor is not involved there.
    if (instance.is_none())
        return nb::borrow(self);
    nb::object bound = bind_entry(get_attr(self, s.entry), instance, owner_class);
    return assign_record(s.bound_builder, {{s.builder, self}, {s.bound_entry, bound}});
}

nb::object call_through(nb::handle fn, nb::args args, nb::kwargs kwargs) {
    return checked(host_api(PyObject_Call, fn.ptr(), args.ptr(), kwargs.ptr()));
}

nb::object builder_step(nb::handle self, nb::handle fn) {
    auto &s = S::get();
    nb::object raw_steps = get_attr(self, s.raw_steps);
    // A second registration is refused by comparing the functions themselves. Two different
    // functions that share a name are both accepted at this point.
    int known = host_api(PySequence_Contains, raw_steps.ptr(), fn.ptr());
    if (known < 0)
        throw_pending();
    if (known)
        implementation_error(format("Step %S already registered!", get_attr(fn, s.name).ptr()));
    call_method(raw_steps, s.add, {fn});
    return nb::borrow(fn);
}

/// One step reference bound to `owner`: the attribute of the owner's class
/// that holds the same step decides how it binds. A step that the class
/// does not hold under its name is used as it is.
nb::object bind_one(nb::handle owner, nb::handle fn0) {
    // The outcomes run from the most to the least specific: an entry step held by a builder on the
    // class, then a method held under the same name, then the reference as given. Partials are
    // refused before anything is unwrapped.
    auto &s = S::get();
    if (is_partial(fn0))
        refuse_partial();
    nb::object fn = canonical(fn0);
    nb::object name = optional_attr(fn, s.name);
    if (!name.is_valid() || !truthy(name)) {
        if (PyCallable_Check(fn.ptr()))
            return fn;
        raise_error(PyExc_TypeError,
                    format("Step %R has no __name__ and is not callable", fn.ptr()));
    }
    // The class is asked for through `__class__` and not taken from the object's type, so an
    // object that reports another class is bound against the one it reports.
    nb::object owner_class = get_attr(owner, s.class_);
    nb::object attr;
    try {
        // An ordinary attribute read would run the descriptors and return a function or method
        // already bound to the class. The static read gives the raw wrapper, and its kind decides
        // below how to bind.
        attr = s.getattr_static(owner_class, name);
        // The decorator replaces the entry function in the class with its builder, so the name
        // leads to a builder instead of a function. The function is found in its `_entry`, and the
        // comparison makes sure that it is this very step.
        if (instance_of(attr, s.builder_class)) {
            nb::object entry = get_attr(attr, s.entry);
            if (equal(canonical(entry), canonical(fn))) {
                if (type_check(entry, &PyClassMethod_Type))
                    return bind(entry, owner_class, owner_class);
                if (type_check(entry, &PyStaticMethod_Type) || PyFunction_Check(entry.ptr()) ||
                    has_attr(entry, s.get))
                    return bind(entry, owner, owner_class);
                return entry;
            }
        }
        // Sharing a name is not enough: when the class holds something else under it, binding that
        // attribute would run the wrong code.
        if (!equal(canonical(attr), canonical(fn)))
            return fn;
    } catch (nb::python_error &e) {
        // A missing attribute is normal for a function defined outside the class, which is then
        // used unbound. Other errors, and references that cannot be called, are passed on.
        if (!e.matches(PyExc_AttributeError) || !PyCallable_Check(fn.ptr()))
            throw;
        return fn;
    }

    if (type_check(attr, &PyClassMethod_Type))
        return bind(attr, owner_class, owner_class);
    if (type_check(attr, &PyStaticMethod_Type) || PyFunction_Check(attr.ptr()))
        return bind(attr, owner, owner_class);
    // Other descriptors are bound through their own `__get__`, with no telling what they return,
    // so the result is tested for being callable before it is accepted.
    nb::object bound = has_attr(attr, s.get) ? bind(attr, owner, owner_class) : attr;
    if (PyCallable_Check(bound.ptr()))
        return bound;
    raise_error(PyExc_TypeError, format("Step %R is not callable / bindable", attr.ptr()));
}

nb::object builder_workflow(nb::handle self, nb::handle owner, nb::handle prefix) {
    auto &s = S::get();
    nb::object own_name = get_attr(self, s.workflow_name_field);
    // With the prefix "greenhouse" and the name "planting" the result is "greenhouse.planting". An
    // empty prefix or None leaves the name alone, with no leading dot.
    nb::object name = truthy(prefix)
                          ? concat({text_of(prefix), s.dot, text_of(own_name)})
                          : own_name;
    nb::object bound_entry = bind_one(owner, get_attr(self, s.entry));
    // Reading the function through the builder, rather than calling it directly, lets a subclass
    // supply its own `_build_step`.
    nb::object build = get_attr(self, s.build_step_name);
    nb::dict steps;
    // Each generated class receives the same dictionary while it is still growing. That works
    // because the classes consult it when a step runs, which is after this loop has filled it. The
    // keys come from the bound references, and `canonical` strips the binding off again.
    for (nb::handle f : get_attr(self, s.raw_steps)) {
        nb::object bf = bind_one(owner, f);
        nb::object key = canonical(bf);
        set_item(steps, key, invoke(build, {name, steps, bf}));
    }
    nb::object key_first = canonical(bound_entry);
    // The entry is entered last, so if it was also registered as a further step, this class
    // replaces the one from the loop and the workflow record and the next-step lookup agree on a
    // single class.
    set_item(steps, key_first, invoke(build, {name, steps, bound_entry}));
    nb::object allow = get_attr(self, s.allow_field);
    return invoke(s.workflow_record, {name, steps[key_first].ptr(), allow},
                     s.workflow_kw);
}

nb::object bound_name(nb::handle self) {
    auto &s = S::get();
    // A builder whose step is this very binding asks itself again: the
    // host's recursion limit ends that, as it ends a property that does.
    recursion_guard depth("");
    // The choice goes from the bound entry to the builder's raw entry to the class's own name. A
    // step may be a callable without `__name__`, which is why the first two are optional. All
    // three are read before one is chosen.
    nb::object from_entry = optional_attr(get_attr(self, s.bound_entry), s.name);
    nb::object from_builder = optional_attr(get_attr(get_attr(self, s.builder), s.entry), s.name);
    // Asking the type gives the text "_BoundWorkflowBuilder" and not this property again: for a
    // class, Python's own `__name__` of types takes precedence over an entry in the class
    // dictionary.
    nb::object own = get_attr((PyObject *) Py_TYPE(self.ptr()), s.name);
    nb::handle chosen = from_entry.is_valid() ? from_entry : from_builder.is_valid() ? from_builder : own;
    return checked(host_api(PyObject_Str, chosen.ptr()));
}

// ---------------------------------------------------------------------------
// The decorator and the collection of an owner's workflows

nb::object workflow_decorator(nb::handle fn, nb::handle name, nb::handle allow) {
    // The wrapper may be called after this function has returned, so it captures references of its
    // own; the plain handles do not keep their objects alive.
    nb::object kept_name = nb::borrow(name), kept_allow = nb::borrow(allow);
    nb::object wrapper = guarded_function(
        [kept_name, kept_allow](nb::handle fn2) {
            auto &s = S::get();
            // An empty name counts as none given and falls back to the function's own, which must
            // then exist.
            nb::object workflow_name =
                truthy(kept_name) ? kept_name : get_attr(fn2, s.name);
            return invoke(s.builder_alias, {workflow_name, fn2, kept_allow},
                             s.builder_kw);
        },
        nb::name("wrapper"), nb::arg("_fn2").none());
    // `@workflow` passes the function itself, so the builder is made at once.
    // `@workflow(name="x")` passes none, and Python then calls the returned wrapper with the
    // function.
    if (fn.is_none())
        return wrapper;
    return wrapper(fn);
}

bool is_workflow_builder(nb::handle t) { return instance_of(t, S::get().builder_class); }

nb::object get_workflows(nb::handle owner_instance, nb::handle owner_name) {
    auto &s = S::get();
    nb::object owner_class = get_attr(owner_instance, s.class_);
    // The listing is sorted and includes inherited names, so workflows declared on base classes
    // are found too, and their order follows the attribute names and not the source.
    nb::object names = checked(host_api(PyObject_Dir, owner_class.ptr()));
    nb::list kept;
    for (nb::handle name : names)
        if (is_workflow_builder(get_attr(owner_class, name)))
            kept.append(name);
    nb::list records;
    // Now the instance is used, and the bound builder passes the call on to its builder. This
    // generates new step classes on every call, so two calls do not give the same workflow
    // objects.
    for (nb::handle name : kept)
        records.append(call_method(get_attr(owner_instance, name), s.workflow_method,
                                   {owner_instance, owner_name}));
    nb::dict result;
    // The key is the finished name with its prefix. If two workflows have the same name, the later
    // one replaces the earlier one.
    for (nb::handle record : records)
        set_item(result, get_attr(record, s.workflow_name), record);
    return result;
}

// ---------------------------------------------------------------------------
// The classes

nb::object subscript(nb::handle generic, nb::handle arg) {
    return checked(host_api(PyObject_GetItem, generic.ptr(), arg.ptr()));
}

nb::object union_of(nb::handle a, nb::handle b) { return checked(host_api(PyNumber_Or, a.ptr(), b.ptr())); }

nb::object make_fact_output(nb::handle module_name) {
    class_builder b("FactOutput", module_name,
                    "Abstraction that allows workflow steps to output facts.\n\n"
                    "A step function that declares a parameter of this type as its first gets\n"
                    "one, and pushes facts of its own through it for later steps to read.");
    b.method("__init__", &fact_output_init, nb::arg("facts").none(),
             "Initialize FactOutput.\n\n"
             "Args:\n"
             "    facts: The step's `LimitedFacts` view, through which facts are written.");
    b.method("push_fact", &push_fact, nb::arg("value").none(), nb::arg("tp").none() = nb::none(),
             nb::arg("name").none() = nb::none(),
             "Push a fact.\n\n"
             "Writes `value`, untested, as a fact of the session under `FactKey[Any](name, tp)`, for\n"
             "later steps to take as a parameter of that name.\n\n"
             "Args:\n"
             "    value: The fact's value.\n"
             "    tp: Its type; `type(value)` when None.\n"
             "    name: Its name; the type key of the value's class when None.\n\n"
             "Returns:\n"
             "    The fact's name.\n\n"
             "Raises:\n"
             "    FormWorkflowFactAlreadyWritten: If this step already wrote that fact.");
    return b.build_record(nb::make_tuple());
}

nb::object make_store_meta(nb::handle module_name) {
    class_builder b("StoreMeta", module_name,
                    "Used inside Annotated[T, StoreMeta(...)] for a variable to be stored on final "
                    "submit of the workflow.\n\n"
                    "Usage:\n"
                    "    x: Annotated[int, StoreMeta(path='x')]\n"
                    "    y: Annotated[int, StoreMeta(path=('a', 'b'))]\n");
    nb::object texts = subscript(nb::handle((PyObject *) &PyTuple_Type),
                                 nb::make_tuple(nb::handle((PyObject *) &PyUnicode_Type), nb::ellipsis()));
    nb::object path_type = union_of(union_of(texts, nb::handle((PyObject *) &PyUnicode_Type)), Py_None);
    // The default makes `StoreMeta()` a valid marker: its None path leads to the parameter's own
    // name, as with `Store[X]`.
    b.attr("path", nb::none(), path_type);
    b.method("get_path", &store_meta_get_path,
             "Return path as tuple (or None if not specified)..\n\n"
             "A text path gives the one-element tuple holding it; any other path is\n"
             "returned as it is.");
    return b.build_record(nb::make_tuple(), /* frozen */ true);
}

nb::object make_store(nb::handle module_name, nb::handle t) {
    auto &s = S::get();
    class_builder b("Store", module_name,
                    "Mark to be stored on final submit of the workflow.\n\n"
                    "Usage: x: Store[int] (path is None).");
    b.classmethod("base_class_and_path", &store_base_class_and_path,
                  "Return the base class and path of a store annotation.\n\n"
                  "Returns:\n"
                  "    For `Store[X]`, the pair (X, None): the value is stored under the\n"
                  "    parameter's own name.\n\n"
                  "Raises:\n"
                  "    WorkflowImplementationError: If the class does not carry exactly one\n"
                  "        class as its type argument (\"Store[T] requires exactly one concrete\n"
                  "        runtime type argument.\").");
    return b.build(nb::make_tuple(s.trumble, subscript(s.generic, t)));
}

nb::object make_bound_builder(nb::handle module_name, nb::handle step_fn_alias) {
    auto &s = S::get();
    class_builder b("_BoundWorkflowBuilder", module_name,
                    "A workflow builder reached through an owner object: calling it runs the\n"
                    "entry step function bound to that object.");
    // The annotation is a text because the builder class does not exist yet; the module makes this
    // class first.
    b.annotate("_builder", nb::str("ActionWorkflowBuilder[SessionT]"));
    b.annotate("_bound_entry", step_fn_alias);
    b.method("__call__", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
        return call_through(get_attr(self, S::get().bound_entry), args, kwargs);
    }, nb::arg("args"), nb::arg("kwargs"),
    "Run the bound entry step function with these arguments and return its result.");
    b.method(
        "workflow",
        [](nb::handle self, nb::handle owner, nb::handle prefix) {
            auto &s = S::get();
            // The workflow is bound to the owner given as an argument, which need not be the
            // object through which this binding was read.
            return call_method(get_attr(self, s.builder), s.workflow_method, {owner, prefix});
        },
        nb::arg("owner").none(), nb::arg("prefix").none() = "",
        "The builder's `workflow(owner, prefix)`: a `Workflow` bound to `owner`.");
    b.method(
        "step",
        [](nb::handle self, nb::handle fn) {
            auto &s = S::get();
            // The step goes into the builder that all owner objects of the class share, so it
            // appears in workflows made later for other objects as well. Workflows already made
            // are not changed.
            return call_method(get_attr(self, s.builder), s.step_method, {fn});
        },
        nb::arg("fn").none(),
        "The builder's `step(fn)`: registers a step function for every owner object.");
    b.property("__name__", &bound_name, "The name of the entry step function.");
    return b.build_record(nb::make_tuple(subscript(s.generic, s.session_t)), /* frozen */ true);
}

nb::object make_builder(nb::handle module_name) {
    auto &s = S::get();
    class_builder b("ActionWorkflowBuilder", module_name,
                    "Collects decorated step functions and generates a runtime Workflow "
                    "(FormStep classes).\n\n"
                    "`@workflow` makes one from the entry step function; `@<builder>.step`\n"
                    "registers the other steps; `workflow(owner)` (or `get_workflows`) turns it\n"
                    "into a `Workflow` whose steps are bound to an owner object.");
    b.method("__init__", &builder_init, nb::arg("name").none(), nb::arg("fn").none(),
             nb::arg("allow_multiple_concurrent_sessions").none() = true,
             "Initialize action workflow builder.\n\n"
             "Args:\n"
             "    name: The workflow's name.\n"
             "    fn: The entry step function.\n"
             "    allow_multiple_concurrent_sessions: Passed on to the `Workflow`.");
    b.method("__get__", &builder_get, nb::arg("instance").none(),
             nb::arg("owner").none() = nb::none(),
             "Inject owner.\n\n"
             "Read through the owner class, the builder itself; read through an owner\n"
             "object, a `_BoundWorkflowBuilder` whose entry is bound to that object.");
    b.method(
        "__call__",
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            return call_through(get_attr(self, S::get().entry), args, kwargs);
        },
        nb::arg("args"), nb::arg("kwargs"),
        "Run first step function.\n\n"
        "Calls the entry step function, unbound, with these arguments and returns its\n"
        "result.");
    b.method("workflow", &builder_workflow, nb::arg("owner").none(),
             nb::arg("prefix").none() = "",
             "Create a workflow and bind functions to owner.\n\n"
             "Generates a fresh form step class for each step function, bound to `owner`.\n\n"
             "Args:\n"
             "    owner: The object whose methods the step functions are.\n"
             "    prefix: Put before the workflow's name, with a dot, when not empty.\n\n"
             "Returns:\n"
             "    A new `Workflow`.\n\n"
             "Raises:\n"
             "    WorkflowImplementationError: If a step function's parameters cannot be\n"
             "        read as facts.");
    b.method("step", &builder_step, nb::arg("fn").none(),
             "Decorator: register a non-entry step function.\n\n"
             "Returns `fn` unchanged, so the class body keeps the function.");
    // It is static because it needs nothing from the builder: `builder_workflow` hands it the
    // name, the shared dictionary and the bound function.
    b.staticmethod("_build_step", &build_step, nb::arg("workflow_name").none(),
                   nb::arg("steps").none(), nb::arg("step_fn").none(),
                   "Generate the form step class of one step function.");
    return b.build(nb::make_tuple(subscript(s.generic, s.session_t)));
}

}  // namespace

VANTRY_MODULE(tillery, m) {
    // The state comes first, since everything below reads from it. The rest follows its own
    // dependencies: the type variable before the classes built on it, the store classes and the
    // fact key before any step is generated, and the builder class before its alias.
    auto &s = S::create(m);
    m.doc() =
        "Utility functionality to create FormSteps using decorators.\n\n"
        "A host writes a workflow as methods: each parameter of a step function is a fact\n"
        "of the session, read by name; a step returns what to show (`UserData`) and the\n"
        "next step function, or a final value.\n\n"
        "- `workflow`: the decorator of the entry step; it makes an `ActionWorkflowBuilder`.\n"
        "- `get_workflows`: the workflows declared on an object's class, bound to it.\n"
        "- `FactOutput`: lets a step push facts of its own.\n"
        "- `Store[T]`, `StoreMeta`: mark step inputs to be stored when the workflow\n"
        "  finishes; `store` writes them into the host's output dictionary, `set_path`\n"
        "  writes one value at a nested path, `base_class_and_path` reads a marker.\n"
        "- `canonical`, `is_workflow_builder`: helpers of the builder.\n"
        "- `StepFn`, `StepPtr`, `StepReturn`, `StoreSpecs`, `StoreRegistry`, `SessionT`, `T`:\n"
        "  type aliases and variables; `store_key` and `store_fact_key` name the session\n"
        "  fact that records what to store.";
    nb::object module_name = m.attr("__name__");

    // The module's own names, as its source binds them when it loads.
    m.attr("inspect") = s.inspect;
    m.attr("dataclass") = s.dataclass;
    for (const char *name : {"Any", "Annotated", "Callable", "Generic", "TypeVar", "cast", "Type",
                             "overload", "get_args", "get_origin", "TypeGuard", "TypeAlias",
                             "get_type_hints"})
        m.attr(name) = import_from("typing", name);
    m.attr("partial") = s.partial;
    m.attr("Self") = import_from("typing_extensions", "Self");
    m.attr("SupportsKeysAndGetItem") =
        import_from("halvorn.vantry.utils.utils", "SupportsKeysAndGetItem");
    m.attr("is_instance_of") = s.is_instance_of;
    m.attr("is_subclass_of") = s.is_subclass_of;
    m.attr("MissingFactError") = s.missing_fact_error;
    m.attr("WorkflowResult") = s.workflow_result;
    m.attr("Trumble") = s.trumble;
    m.attr("type_key_class") = s.type_key_class;
    m.attr("FactKey") = s.fact_key;
    m.attr("LimitedFacts") = import_from("halvorn.vantry.workflow.quisten", "LimitedFacts");
    m.attr("Quisten") = import_from("halvorn.vantry.workflow.quisten", "Quisten");
    m.attr("FormStep") = s.form_step;
    m.attr("Workflow") = s.workflow_record;
    m.attr("Session") = s.session;
    m.attr("UserData") = s.user_data;
    m.attr("WorkflowImplementationError") = s.implementation_error;

    // The type variable must exist before FormStep is subscripted with it; the result is the base
    // of every generated step class.
    s.session_t = s.type_var("SessionT", nb::arg("bound") = s.session);
    m.attr("SessionT") = s.session_t;
    s.form_step_base = subscript(s.form_step, s.session_t);

    def_function(m, "canonical", &canonical, nb::arg("fn").none(),
                 "Returns canonical function (strips away binding, so that identity check "
                 "succeeds).\n\n"
                 "Args:\n"
                 "    fn: A function, bound method or any other object.\n\n"
                 "Returns:\n"
                 "    The plain function behind `fn`, or `fn` itself when there is nothing to\n"
                 "    unwrap.");
    s.fact_output = make_fact_output(module_name);
    m.attr("FactOutput") = s.fact_output;

    // A step pointer is any callable, and a step returns either a value or a pair of a value and
    // such a pointer. `run_step_function` tells the two apart at run time; these aliases serve
    // annotations and check nothing.
    nb::object step_ptr = subscript(s.callable, nb::make_tuple(nb::ellipsis(), s.any));
    nb::object step_return = union_of(
        union_of(s.user_data, s.any),
        subscript(nb::handle((PyObject *) &PyTuple_Type),
                  nb::make_tuple(union_of(s.user_data, s.any), step_ptr)));
    nb::object step_fn = subscript(s.callable, nb::make_tuple(nb::ellipsis(), step_return));
    m.attr("StepPtr") = step_ptr;
    m.attr("StepReturn") = step_return;
    m.attr("StepFn") = step_fn;

    nb::object t = s.type_var("T");
    m.attr("T") = t;
    s.store_meta = make_store_meta(module_name);
    m.attr("StoreMeta") = s.store_meta;
    s.store = make_store(module_name, t);
    m.attr("Store") = s.store;
    def_function(m, "base_class_and_path", &base_class_and_path, nb::arg("t").none(),
                 "Return the base class and path of a store annotation.\n\n"
                 "Args:\n"
                 "    t: A parameter annotation: `Store[X]`, `Annotated[X, StoreMeta(path=...)]`\n"
                 "        or anything else.\n\n"
                 "Returns:\n"
                 "    The pair (X, output path as a tuple of texts, or None).\n\n"
                 "Raises:\n"
                 "    ValueError: If `t` is no storage annotation (\"Not annotated as storage.\").\n"
                 "    WorkflowImplementationError: If it is a malformed one.");

    m.attr("store_key") = s.store_key;
    nb::object texts = subscript(nb::handle((PyObject *) &PyTuple_Type),
                                 nb::make_tuple(nb::handle((PyObject *) &PyUnicode_Type), nb::ellipsis()));
    nb::object entry = subscript(
        nb::handle((PyObject *) &PyTuple_Type),
        nb::make_tuple(nb::handle((PyObject *) &PyUnicode_Type), subscript(s.typing_type, s.any), texts));
    // Each step has a tuple of any length, and each entry in it is a triple of name, type and
    // path, the shape that `build_step` writes and `unpack_entry` reads.
    s.store_specs_alias = subscript(nb::handle((PyObject *) &PyTuple_Type), nb::make_tuple(entry, nb::ellipsis()));
    m.attr("StoreSpecs") = s.store_specs_alias;
    m.attr("StoreRegistry") =
        subscript(nb::handle((PyObject *) &PyDict_Type), nb::make_tuple(s.any, s.store_specs_alias));
    // One key object is shared by reading and writing: `read_registry` asks for it and
    // `record_storage` pushes under it. Its type is dict because the registry maps step functions
    // to their storage entries.
    s.store_fact_key = invoke(s.fact_key, {s.store_key, (PyObject *) &PyDict_Type});
    m.attr("store_fact_key") = s.store_fact_key;

    def_function(m, "set_path", &set_path, nb::arg("data").none(), nb::arg("path").none(),
                 nb::arg("value").none(),
                 "Set a path in a dict.\n\n"
                 "Creates the intermediate dictionaries where a key is absent or None; `data`\n"
                 "is changed in place, or not at all when an error is raised.\n\n"
                 "Args:\n"
                 "    data: A dictionary with text keys.\n"
                 "    path: A non-empty tuple of keys.\n"
                 "    value: The value written at the last key.\n\n"
                 "Raises:\n"
                 "    ValueError: If `path` is empty.\n"
                 "    TypeError: If a segment before the last holds something other than a\n"
                 "        dictionary.");
    def_function(m, "store", &store, nb::arg("data").none(), nb::arg("facts").none(),
                 "Function that can be used to store user input to disk.\n\n"
                 "Despite the words, nothing goes to disk: every step input marked with\n"
                 "`Store` or `StoreMeta` is written into the host's dictionary `data`, at its\n"
                 "path (a `UserData` value in its disk representation). Call it from the\n"
                 "session's finish hook with the session's facts.\n\n"
                 "Args:\n"
                 "    data: The host's output dictionary, changed in place.\n"
                 "    facts: The session's `Quisten`.\n\n"
                 "Raises:\n"
                 "    MissingFactError: If a recorded input is no longer among the facts.\n"
                 "    TypeError: If a path runs through a value that is no dictionary.");

    // The alias for step functions is needed as an annotation of this class, so the call comes
    // after the aliases above.
    s.bound_builder = make_bound_builder(module_name, step_fn);
    m.attr("_BoundWorkflowBuilder") = s.bound_builder;
    // The generated classes take these functions from the state, so they have to be there before
    // the first workflow is built.
    make_step_methods();
    s.builder_class = make_builder(module_name);
    m.attr("ActionWorkflowBuilder") = s.builder_class;
    // The decorator calls this alias instead of the bare class. It creates the same kind of
    // builder, and Python's generic machinery also notes the alias on the new object where the
    // object allows it.
    s.builder_alias = subscript(s.builder_class, s.session_t);

    def_function(m, "is_workflow_builder", &is_workflow_builder, nb::arg("t").none(),
                 "Return whether an instance is of type WorkflowBuilder[SessionT].\n\n"
                 "Args:\n"
                 "    t: Any object.\n\n"
                 "Returns:\n"
                 "    True for an `ActionWorkflowBuilder` (virtual registration counts).");
    def_function(m, "workflow", &workflow_decorator, nb::arg("_fn").none() = nb::none(),
                 nb::kw_only(), nb::arg("name").none() = nb::none(),
                 nb::arg("allow_multiple_concurrent_sessions").none() = true,
                 "Create a decorator workflow.\n\n"
                 "Usage:\n"
                 "    @workflow(name='camera')\n"
                 "    def start(self) -> ...: ...\n\n"
                 "    @workflow  # the workflow's name is the function's name\n"
                 "    def start(self) -> ...: ...\n\n"
                 "Args:\n"
                 "    _fn: The entry step function, when used without parentheses.\n"
                 "    name: The workflow's name; the function's name when None.\n"
                 "    allow_multiple_concurrent_sessions: Passed on to the `Workflow`.\n\n"
                 "Returns:\n"
                 "    An `ActionWorkflowBuilder` for `_fn`, or, without `_fn`, a decorator that\n"
                 "    makes one.");
    def_function(m, "get_workflows", &get_workflows, nb::arg("owner_instance").none(),
                 nb::arg("owner_name").none(),
                 "Return the workflows declared on the instance's class.\n\n"
                 "Args:\n"
                 "    owner_instance: The object whose class declares `@workflow` methods; the\n"
                 "        steps are bound to it.\n"
                 "    owner_name: Put before each workflow's name, with a dot (\"greenhouse\"\n"
                 "        gives \"greenhouse.planting\").\n\n"
                 "Returns:\n"
                 "    A dictionary from workflow name to `Workflow`, ready to register.");
}
