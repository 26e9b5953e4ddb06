// halvorn.vantry.workflow.fact: the typed keys that name the facts of a
// workflow session, the records of their changes, and the dictionary of
// changes that undoing a checkpoint reports.
//
// The records are the host's own frozen dataclasses, so equality, hashing,
// the printable form and the refusal of assignment are exactly the host's.
// Keys are hashed on every store operation, which is why the hash and the
// equality are C++ with the generated methods' semantics.
#include <vantry/common.h>
#include <vantry/pyops.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

struct state {
    nb::object dataclass = import_from("dataclasses", "dataclass");
    nb::object any = import_from("typing", "Any");
    nb::object generic = import_from("typing", "Generic");
    nb::object type_var = import_from("typing", "TypeVar");
    nb::object get_origin = import_from("typing", "get_origin");
    nb::object invalid_fact_error =
        import_from("halvorn.vantry.core.exceptions", "InvalidFactError");
    nb::object type_key_class = import_from("halvorn.vantry.typing.lorvane", "type_key_class");
    nb::object is_instance_of = import_from("halvorn.vantry.utils.utils", "is_instance_of");

    nb::str variable_name = intern("variable_name");
    nb::str expected_type = intern("expected_type");
    nb::str name = intern("__name__");
    nb::str class_ = intern("__class__");
    nb::str empty = intern("");
    nb::str blank = intern(" ");

    nb::object fact_key;  // the class, made at load
};

using S = module_state<state>;

nb::object instance_test(nb::handle value, nb::handle tp) {
    return invoke(S::get().is_instance_of, {value, tp});
}

/// The instance test, and for a type form that it cannot test a second try
/// with the form's generic origin, so that a parametrised container is
/// decided by its container class alone. Other errors pass through, and
/// the test is never repeated for them.
nb::object check(nb::handle self, nb::handle value) {
    auto &s = S::get();
    nb::object expected = get_attr(self, s.expected_type);
    nb::object ok;
    try {
        ok = instance_test(value, expected);
    } catch (nb::python_error &first) {
        if (!first.matches(PyExc_TypeError))
            throw;
        nb::object origin = invoke(s.get_origin, {expected});
        bool usable = truthy(origin);
        try {
            ok = instance_test(value, usable ? origin : expected);
        } catch (nb::python_error &second) {
            if (!second.matches(PyExc_TypeError))
                throw;
            nb::object name = get_attr(self, s.variable_name);
            raise_error(s.invalid_fact_error,
                        format("Fact %R has unsupported type annotation %R.", name.ptr(),
                               expected.ptr()),
                        second.value());
        }
    }
    if (truthy(ok))
        return nb::borrow(value);
    // The text form is always computed, so a broken __str__ fails the same
    // way whether or not the type has a name.
    nb::object type_name = checked(host_api(PyObject_Str, expected.ptr()));
    if (nb::object named = optional_attr(expected, s.name); named.is_valid())
        type_name = named;
    nb::object name = get_attr(self, s.variable_name);
    raise_error(s.invalid_fact_error,
                format("Fact %R is not of type %S.", name.ptr(), type_name.ptr()));
}

/// The field pair (`variable_name`, `expected_type`): the key's identifier,
/// and what its hash and equality are computed from.
nb::object field_pair(PyObject *self) {
    auto &s = S::get();
    nb::object name = get_attr(self, s.variable_name);
    nb::object tp = get_attr(self, s.expected_type);
    return checked(PyTuple_Pack(2, name.ptr(), tp.ptr()));
}

nb::object identifier(nb::handle self) { return field_pair(self.ptr()); }

nb::object key_text(nb::handle self) {
    auto &s = S::get();
    nb::object name = get_attr(self, s.variable_name);
    nb::object name_text = checked(host_api(PyObject_Format, name.ptr(), s.empty.ptr()));
    nb::object tp = get_attr(self, s.expected_type);
    nb::object type_key = invoke(s.type_key_class, {tp});
    nb::object type_text = checked(host_api(PyObject_Format, type_key.ptr(), s.empty.ptr()));
    nb::object parts = checked(PyTuple_Pack(3, name_text.ptr(), s.blank.ptr(), type_text.ptr()));
    return checked(PyUnicode_Join(s.empty.ptr(), parts.ptr()));
}

// ---------------------------------------------------------------------------
// Hash and equality of keys
//
// The same results as the generated methods: the hash of the field pair,
// and equality only with an instance of the very same class, comparing the
// field pairs as tuples. The type slots are set to these functions directly
// once the class exists; a subclass, or a later assignment of `__hash__` or
// `__eq__`, goes through the ordinary slot dispatch again.

// The host's hash of a tuple, folded over the two fields without building
// the tuple: every store operation hashes a key, and the pair would only be
// made to be thrown away.
#if SIZEOF_PY_HASH_T > 4
constexpr Py_uhash_t xx_prime_1 = 11400714785074694791ULL;
constexpr Py_uhash_t xx_prime_2 = 14029467366897019727ULL;
constexpr Py_uhash_t xx_prime_5 = 2870177450012600261ULL;
inline Py_uhash_t xx_rotate(Py_uhash_t x) { return (x << 31) | (x >> 33); }
#else
constexpr Py_uhash_t xx_prime_1 = 2654435761UL;
constexpr Py_uhash_t xx_prime_2 = 2246822519UL;
constexpr Py_uhash_t xx_prime_5 = 374761393UL;
inline Py_uhash_t xx_rotate(Py_uhash_t x) { return (x << 13) | (x >> 19); }
#endif

Py_hash_t key_hash(PyObject *self) {
    auto &s = S::get();
    Py_uhash_t acc = xx_prime_5;
    for (PyObject *field : {s.variable_name.ptr(), s.expected_type.ptr()}) {
        nb::object value = get_attr(self, field);
        Py_uhash_t lane = (Py_uhash_t) host_api(PyObject_Hash, value.ptr());
        if (lane == (Py_uhash_t) -1)
            throw_pending();
        acc += lane * xx_prime_2;
        acc = xx_rotate(acc);
        acc *= xx_prime_1;
    }
    acc += 2 ^ (xx_prime_5 ^ 3527539UL);
    if (acc == (Py_uhash_t) -1)
        return 1546275796;
    return (Py_hash_t) acc;
}

/// `other.__class__ is self.__class__`, as the generated method asks it:
/// the class attribute, which a proxy may present differently from its type.
bool same_class(PyObject *self, PyObject *other) {
    if (Py_TYPE(self) == Py_TYPE(other))
        return true;
    auto &s = S::get();
    nb::object mine = get_attr(self, s.class_);
    nb::object theirs = get_attr(other, s.class_);
    return mine.is(theirs);
}

/// Only `==` is the record's own; `!=` is its negation, as `object.__ne__`
/// derives it, and orderings are not defined.
nb::object key_richcompare(PyObject *self, PyObject *other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !same_class(self, other))
        return nb::borrow(Py_NotImplemented);
    nb::object mine = field_pair(self), theirs = field_pair(other);
    nb::object eq = checked(host_api(PyObject_RichCompare, mine.ptr(), theirs.ptr(), Py_EQ));
    if (op == Py_EQ)
        return eq;
    return nb::borrow(truthy(eq) ? Py_False : Py_True);
}

nb::object key_hash_method(nb::handle self) {
    return checked(PyLong_FromSsize_t(key_hash(self.ptr())));
}

nb::object key_eq(nb::handle self, nb::handle other) {
    return key_richcompare(self.ptr(), other.ptr(), Py_EQ);
}

// ---------------------------------------------------------------------------
// The classes

nb::object make_fact_key(nb::module_ &m, nb::handle fact_t) {
    auto &s = S::get();
    class_builder b("FactKey", m.attr("__name__"),
                    "Typed fact identifier with a semantic name and an expected runtime type.\n\n"
                    "A frozen record: `FactKey(variable_name, expected_type)`. Keys are equal (and\n"
                    "hash alike) when both fields are; `FactKey[Any](...)` builds the same key.\n"
                    "`str(key)` is the name, a blank and the type key of the expected type\n"
                    "(\"age int\").\n\n"
                    "Attributes:\n"
                    "    variable_name: The fact's name.\n"
                    "    expected_type: The runtime type the fact's value must have: a class, or\n"
                    "        another type form (a generic alias, a union) that the instance test\n"
                    "        accepts.");
    b.annotate("variable_name", (PyObject *) &PyUnicode_Type);
    b.annotate("expected_type", s.any);
    b.method("check", &check, nb::arg("value").none(),
             "Test `value` against the expected type and return it unchanged.\n\n"
             "The test is not recursive: a list value passes a `list[int]` key whatever its\n"
             "elements (a type form the instance test refuses is decided by its origin).\n\n"
             "Args:\n"
             "    value: Any value.\n\n"
             "Returns:\n"
             "    `value` itself.\n\n"
             "Raises:\n"
             "    InvalidFactError: If `value` is not of the expected type (\"Fact 'age' is not\n"
             "        of type int.\"), or the type cannot be tested at all (\"... has unsupported\n"
             "        type annotation ...\").");
    b.property("identifier", &identifier,
               "The pair (variable_name, expected_type), as a new tuple.");
    b.method("__str__", &key_text,
             "The key's text form: the variable name, a blank and the expected type's type key.\n\n"
             "Raises:\n"
             "    VantryImplementationError: If the expected type is no class (a generic alias,\n"
             "        say), which has no type key.");
    // Present before the record is generated, so that the generator keeps
    // them instead of writing its own.
    b.method("__eq__", &key_eq, nb::arg("other").none(),
             "True when `other` is a key of the same class with equal fields.");
    b.method("__hash__", &key_hash_method,
             "The hash of the field pair.\n\n"
             "Raises:\n"
             "    TypeError: If the expected type cannot be hashed; such a key cannot serve as a\n"
             "        dictionary key.");
    nb::object generic_base = checked(host_api(PyObject_GetItem, s.generic.ptr(), fact_t.ptr()));
    nb::object cls = b.build_record(nb::make_tuple(generic_base), /* frozen */ true);

    set_hash_and_compare<&key_hash, &key_richcompare>(cls);
    return cls;
}

nb::object make_fact_change(nb::module_ &m, nb::handle fact_t) {
    auto &s = S::get();
    class_builder b("FactChange", m.attr("__name__"),
                    "Represents one fact overwrite performed during a single submit.\n\n"
                    "A frozen record `FactChange(old_value=..., new_value=...)`: a store write\n"
                    "answers with one, and a rollback reports what it undid with them.\n\n"
                    "Attributes:\n"
                    "    old_value: The value before the change, None when there was none.\n"
                    "    new_value: The value after the change (after a rollback, the value now on\n"
                    "        top again, or None).");
    b.annotate("old_value", checked(host_api(PyNumber_Or, fact_t.ptr(), Py_None)));
    b.annotate("new_value", fact_t);
    nb::object generic_base = checked(host_api(PyObject_GetItem, s.generic.ptr(), fact_t.ptr()));
    return b.build_record(nb::make_tuple(generic_base), /* frozen */ true);
}

nb::object make_produced_facts(nb::module_ &m, nb::handle fact_key, nb::handle fact_change) {
    auto &s = S::get();
    class_builder b("ProducedFacts", m.attr("__name__"),
                    "Provides access to values modified by the current step submit.\n\n"
                    "A plain dictionary from `FactKey` to `FactChange`, in the order the changes\n"
                    "were made: what one rolled-back checkpoint had written.");
    nb::object key_any = checked(host_api(PyObject_GetItem, fact_key.ptr(), s.any.ptr()));
    nb::object change_any = checked(host_api(PyObject_GetItem, fact_change.ptr(), s.any.ptr()));
    nb::object params = checked(PyTuple_Pack(2, key_any.ptr(), change_any.ptr()));
    nb::object base = checked(host_api(PyObject_GetItem, (PyObject *) &PyDict_Type, params.ptr()));
    return b.build(nb::make_tuple(base));
}

}  // namespace

VANTRY_MODULE(fact, m) {
    auto &s = S::create(m);
    m.doc() =
        "In-memory multistep action framework with reversible steps and versioned facts.\n\n"
        "The names by which a workflow's participants name its facts and report changes:\n\n"
        "- `FactKey[T]`: the key of a fact, a name and the runtime type its value must\n"
        "  have (`FactKey(\"age\", int)`); it tests values against that type.\n"
        "- `FactChange[T]`: one change of one fact, its old and its new value.\n"
        "- `ProducedFacts`: a dictionary from keys to changes, what one rolled-back\n"
        "  checkpoint had written.\n"
        "- `FactT`: the type variable of a fact's value.\n\n"
        "The store of facts is `Quisten` in halvorn.vantry.workflow.quisten.";
    // The module's own names, as its source binds them when it loads.
    m.attr("dataclass") = s.dataclass;
    for (const char *name : {"Any", "Generic", "TypeVar", "cast", "get_origin"})
        m.attr(name) = import_from("typing", name);
    m.attr("InvalidFactError") = s.invalid_fact_error;
    m.attr("type_key_class") = s.type_key_class;
    m.attr("is_instance_of") = s.is_instance_of;

    nb::object fact_t = s.type_var("FactT");
    m.attr("FactT") = fact_t;
    s.fact_key = make_fact_key(m, fact_t);
    m.attr("FactKey") = s.fact_key;
    nb::object fact_change = make_fact_change(m, fact_t);
    m.attr("FactChange") = fact_change;
    m.attr("ProducedFacts") = make_produced_facts(m, s.fact_key, fact_change);
}
