// halvorn.vantry.workflow.quisten: the versioned store of one session's
// facts, its checkpoints, and the limited view of it that one step gets.
//
// The store keeps its state in ordinary Python containers, so that it can
// be inspected and compared like any other object: `_stacks` maps each key
// to its list of (checkpoint index, value) versions, oldest first, with the
// reserved checkpoint key entered first. Every operation works on those
// containers directly through the C API; a push costs two dictionary
// lookups and one append, and a rollback touches only the keys that its
// checkpoint lists.
//
// Whatever the store reads "on the instance" (the reserved key, the last
// checkpoint index, its own push) is read through attribute lookup, so that
// a subclass can replace it; the plain class takes a shortcut for the
// members that it knows are its own.
#include <vantry/common.h>
#include <vantry/fact_journal.h>
#include <vantry/pyops.h>
#include <vantry/records.h>

#include <exception>
#include <unordered_set>
#include <vector>

namespace nb = nanobind;
using namespace vantry;

namespace {

constexpr const char *exceptions = "halvorn.vantry.core.exceptions";

// ---------------------------------------------------------------------------
// The hash probe
//
// A dictionary compares a key that it looks up with every stored key of the
// same hash. The probe is such a key, equal to nothing: looked up in
// `_stacks` under a hash, it meets each stored key of that hash and notes
// it (the keys' own equality declines a foreign object, and the probe then
// answers for both).

struct probe_object {
    PyObject_HEAD
    Py_hash_t hash;
    PyObject *met[4];  // the first stored keys met (borrowed, for identity only)
    Py_ssize_t count;  // how many were met
};

Py_hash_t probe_hash(PyObject *self) { return ((probe_object *) self)->hash; }

PyObject *probe_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ)
        Py_RETURN_NOTIMPLEMENTED;
    auto *probe = (probe_object *) self;
    if (probe->count < 4)
        probe->met[probe->count] = other;
    ++probe->count;
    Py_RETURN_FALSE;
}

PyType_Slot probe_slots[] = {
    {Py_tp_hash, (void *) probe_hash},
    {Py_tp_richcompare, (void *) probe_richcompare},
    {0, nullptr},
};
PyType_Spec probe_spec = {"halvorn.vantry.workflow.quisten._HashProbe", sizeof(probe_object), 0,
                          Py_TPFLAGS_DEFAULT, probe_slots};

struct state {
    nb::object probe_type = checked(PyType_FromSpec(&probe_spec));
    nb::object any = import_from("typing", "Any");
    nb::object class_var = import_from("typing", "ClassVar");
    nb::object generic = import_from("typing", "Generic");
    nb::object type_var = import_from("typing", "TypeVar");
    nb::object datetime = import_from("datetime", "datetime");
    nb::object dataclass = import_from("dataclasses", "dataclass");

    nb::object missing_fact_error = import_from(exceptions, "MissingFactError");
    nb::object already_written = import_from(exceptions, "FormWorkflowFactAlreadyWritten");
    nb::object implementation_error = import_from(exceptions, "FormWorkflowImplementationError");
    nb::object no_checkpoint_error = import_from(exceptions, "NoCheckpointError");
    nb::object fact_error = import_from(exceptions, "FactError");
    nb::object display_class_name = import_from("halvorn.vantry.core.naming", "display_class_name");
    nb::object is_subclass_of = import_from("halvorn.vantry.utils.utils", "is_subclass_of");
    nb::object invalid_read =
        import_from("halvorn.vantry.workflow.exception", "WorkflowInvalidRead");
    nb::object fact_key = import_from("halvorn.vantry.workflow.fact", "FactKey");
    nb::object fact_change = import_from("halvorn.vantry.workflow.fact", "FactChange");
    nb::object produced_facts = import_from("halvorn.vantry.workflow.fact", "ProducedFacts");
    nb::object by_variable_name = import_from("operator", "attrgetter")("variable_name");
    logger log{"halvorn.vantry.workflow.quisten"};
    // The rollback's self-test follows the interpreter's assertions, which
    // are fixed for the life of the process.
    bool debug = nb::int_(import_from("sys", "flags").attr("optimize")).operator int() == 0;

    nb::str stacks = intern("_stacks");
    // While someone holds a position in the store (vantry/fact_journal.h).
    nb::str journal = intern("_journal");
    nb::str reserved = intern("_RS_CHECKPOINT_META");
    nb::str last_checkpoint_index = intern("last_checkpoint_index");
    nb::str last_checkpoint = intern("_last_checkpoint");
    nb::str last_checkpoint_meta = intern("_last_checkpoint_meta");
    nb::str push = intern("push");
    nb::str require_typed = intern("require_typed");
    nb::str check = intern("check");
    nb::str variable_name = intern("variable_name");
    nb::str expected_type = intern("expected_type");
    nb::str touched_keys = intern("touched_keys");
    nb::str step = intern("step");
    nb::str old_value = intern("old_value");
    nb::str new_value = intern("new_value");
    nb::str view_store = intern("_LimitedFacts__quisten");
    nb::str view_required = intern("_LimitedFacts__required_keys");
    nb::str view_touched = intern("_LimitedFacts__touched");
    nb::str sort = intern("sort");
    nb::str add = intern("add");
    nb::str clear = intern("clear");
    nb::object sort_keywords = keyword_names({"key"});
    nb::str separator = intern(", ");

    nb::object one = nb::int_(1);
    nb::object minus_one = nb::int_(-1);
    nb::object no_checkpoint = nb::make_tuple(-1, nb::none());

    nb::object quisten;  // the classes, made at load
    nb::object checkpoint_meta;
};

using S = module_state<state>;

// ---------------------------------------------------------------------------
// The store's containers

bool is_plain_store(nb::handle self) {
    return (PyObject *) Py_TYPE(self.ptr()) == S::get().quisten.ptr();
}

nb::object stacks_of(nb::handle self) {
    nb::object stacks = get_attr(self, S::get().stacks);
    if (!PyDict_Check(stacks.ptr()))
        raise_builtin(PyExc_TypeError, "_stacks must be a dict, not %.200s",
                      Py_TYPE(stacks.ptr())->tp_name);
    return stacks;
}

/// A value of `_stacks` as a version stack, or null for none.
nb::object as_stack(PyObject *stack) {
    if (!stack)
        return nb::object();
    if (!PyList_Check(stack))
        raise_builtin(PyExc_TypeError, "a version stack must be a list, not %.200s",
                      Py_TYPE(stack)->tp_name);
    return nb::borrow(stack);
}

/// The version stack stored under `key`, or null; never creates an entry.
/// An unhashable key raises the host's TypeError.
nb::object find_stack(nb::handle stacks, nb::handle key) {
    PyObject *stack = host_api(PyDict_GetItemWithError, stacks.ptr(), key.ptr());
    if (!stack && PyErr_Occurred())
        throw_pending();
    return as_stack(stack);
}

/// The version at `pos` of a stack: an (index, value) pair.
PyObject *version_at(nb::handle stack, Py_ssize_t pos) {
    if (pos < 0 || pos >= PyList_GET_SIZE(stack.ptr()))
        raise_builtin(PyExc_IndexError, "list index out of range");
    PyObject *version = PyList_GET_ITEM(stack.ptr(), pos);
    if (!PyTuple_Check(version) || PyTuple_GET_SIZE(version) != 2)
        raise_builtin(PyExc_TypeError, "a version must be an (index, value) pair, not %.200s",
                      Py_TYPE(version)->tp_name);
    return version;
}

nb::object index_of(PyObject *version) { return nb::borrow(PyTuple_GET_ITEM(version, 0)); }
nb::object value_of(PyObject *version) { return nb::borrow(PyTuple_GET_ITEM(version, 1)); }

nb::object top_version(nb::handle stack) {
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    return n ? nb::borrow(version_at(stack, n - 1)) : nb::object();
}

bool differ(nb::handle a, nb::handle b) {
    int ne = host_api(PyObject_RichCompareBool, a.ptr(), b.ptr(), Py_NE);
    if (ne < 0)
        throw_pending();
    return ne;
}

/// Removes the last version of a stack. The caller holds its own reference
/// to that version, so no value is freed (and no finalizer runs) here.
void pop_version(nb::handle stack) {
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (PyList_SetSlice(stack.ptr(), n - 1, n, nullptr))
        throw_pending();
}

/// A change record. Its class is the plain frozen record, whose generated
/// constructor only assigns the two fields; assigning them directly spares
/// the constructor's frozen-attribute detour on every write.
nb::object make_change(nb::handle old_value, nb::handle new_value) {
    auto &s = S::get();
    return assign_record(s.fact_change, {{s.old_value, old_value}, {s.new_value, new_value}});
}

// ---------------------------------------------------------------------------
// The newest checkpoint

/// The top version of the reserved key's stack, or null when there is none.
nb::object own_last_version(nb::handle self, nb::handle stacks) {
    nb::object stack = find_stack(stacks, get_attr(self, S::get().reserved));
    return stack.is_valid() ? top_version(stack) : nb::object();
}

nb::object last_checkpoint(nb::handle self) {
    nb::object version = own_last_version(self, stacks_of(self));
    return version.is_valid() ? version : S::get().no_checkpoint;
}

/// Element `pos` of `_last_checkpoint`, as read on the instance.
nb::object last_checkpoint_item(nb::handle self, Py_ssize_t pos) {
    auto &s = S::get();
    nb::object pair = is_plain_store(self) ? last_checkpoint(self) : get_attr(self, s.last_checkpoint);
    return checked(host_api(PySequence_GetItem, pair.ptr(), pos));
}

nb::object last_checkpoint_index(nb::handle self) { return last_checkpoint_item(self, 0); }
nb::object last_checkpoint_meta(nb::handle self) { return last_checkpoint_item(self, 1); }

/// `self._last_checkpoint_meta`, with the plain class's own answer taken
/// without the property call.
nb::object read_last_meta(nb::handle self) {
    if (is_plain_store(self))
        return last_checkpoint_meta(self);
    return get_attr(self, S::get().last_checkpoint_meta);
}

nb::object current_step(nb::handle self) {
    nb::object meta = read_last_meta(self);
    return meta.is_none() ? meta : get_attr(meta, S::get().step);
}

// ---------------------------------------------------------------------------
// Reads and writes

nb::object checked_value(nb::handle key, nb::handle value) {
    // The interpreter's own method call, not the inline one: a thread that
    // exit ends inside the key's check is parked here, and the address
    // sanitizer's marks of an inline frame the forced unwind skips would
    // stay on its stack (wake_on_exit does the same).
    return checked(host_api(PyObject_CallMethodObjArgs, key.ptr(), S::get().check.ptr(), value.ptr(),
                            (PyObject *) nullptr));
}

nb::object require_typed(nb::handle self, nb::handle key) {
    auto &s = S::get();
    nb::object stacks = stacks_of(self);
    if (nb::object stack = find_stack(stacks, key); stack.is_valid())
        if (nb::object top = top_version(stack); top.is_valid())
            return checked_value(key, value_of(top.ptr()));

    // Nothing under that very key: the first stored key of the same name
    // whose type is a subclass of the one asked for answers, tested as it
    // was stored. The walk runs on a snapshot, as the tests it calls are
    // free to touch the store.
    nb::object name = get_attr(key, s.variable_name);
    nb::object wanted = get_attr(key, s.expected_type);
    nb::object items = checked(PyDict_Items(stacks.ptr()));
    for (nb::handle item : items) {
        nb::handle stored = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle stack = PyTuple_GET_ITEM(item.ptr(), 1);
        if (differ(get_attr(stored, s.variable_name), name))
            continue;
        if (!truthy(invoke(s.is_subclass_of, {get_attr(stored, s.expected_type), wanted})))
            continue;
        nb::object top = top_version(as_stack(stack.ptr()));
        if (!top.is_valid())
            raise_builtin(PyExc_IndexError, "list index out of range");
        return checked_value(stored, value_of(top.ptr()));
    }

    nb::object names = checked(PyList_New(0));
    for (nb::handle stored : nb::borrow<nb::dict>(stacks).keys())
        if (PyList_Append(names.ptr(), get_attr(stored, s.variable_name).ptr()))
            throw_pending();
    nb::object available = checked(PyUnicode_Join(s.separator.ptr(), names.ptr()));
    nb::object type_text = invoke(s.display_class_name, {wanted});
    raise_error(s.missing_fact_error, format("Missing %R of type %S. Got %S.", name.ptr(),
                                             type_text.ptr(), available.ptr()));
}

/// The versioned write. `want_change` is false for callers that drop the
/// change record anyway; `noted` says how the journal, while one is kept,
/// notes the new version.
nb::object push(nb::handle self, nb::handle key, nb::handle value, bool want_change = true,
                fact_journal::kind noted = fact_journal::appended) {
    auto &s = S::get();
    nb::object last, stacks;
    if (is_plain_store(self)) {
        stacks = stacks_of(self);
        nb::object version = own_last_version(self, stacks);
        last = version.is_valid() ? index_of(version.ptr()) : s.minus_one;
    } else {
        last = get_attr(self, s.last_checkpoint_index);
        stacks = stacks_of(self);
    }
    nb::object next = checked(PyNumber_Add(last.ptr(), s.one.ptr()));

    // Only the key's own failure to serve as a dictionary key is reported
    // as an invalid key; the error it raised stays visible as the context.
    // The key is hashed once: a hash that runs host code could otherwise
    // enter the key between the look-up and the insertion below, and the
    // insertion would replace what it wrote.
    Py_hash_t hash = host_api(PyObject_Hash, key.ptr());
    PyObject *found =
        hash == -1 ? nullptr
                   : host_api(_PyDict_GetItem_KnownHash, stacks.ptr(), key.ptr(), hash);
    if (!found && PyErr_Occurred()) {
        nb::python_error e;
        if (!e.matches(PyExc_TypeError))
            throw e;
        raise_error(s.fact_error, format("Fact key invalid: %S", e.value().ptr()), nb::handle(),
                    e.value());
    }
    nb::object stack = as_stack(found);

    nb::object old_value = nb::none();
    if (stack.is_valid()) {
        if (nb::object top = top_version(stack); top.is_valid()) {
            int taken = host_api(PyObject_RichCompareBool, index_of(top.ptr()).ptr(), next.ptr(), Py_GE);
            if (taken < 0)
                throw_pending();
            if (taken)
                raise_bare(s.already_written);
            old_value = value_of(top.ptr());
        }
    }
    nb::object version = checked(PyTuple_Pack(2, next.ptr(), value.ptr()));
    // Noted once made; the slot is taken first, so that noting cannot fail.
    fact_journal::reservation note(fact_journal::of(self, s.journal), 1);
    if (stack.is_valid()) {
        if (PyList_Append(stack.ptr(), version.ptr()))
            throw_pending();
        note.fill(0, fact_journal::entry(noted, {stack.ptr(), version.ptr()}));
    } else {
        // A new key is entered with its first version, so that a failure
        // here leaves no empty stack behind.
        stack = checked(PyList_New(1));
        PyList_SET_ITEM(stack.ptr(), 0, Py_NewRef(version.ptr()));
        if (host_api(_PyDict_SetItem_KnownHash, stacks.ptr(), key.ptr(), stack.ptr(), hash))
            throw_pending();
        note.fill(0, fact_journal::entry_with_hash(fact_journal::entered, stacks.ptr(), key.ptr(),
                                                   stack.ptr(), hash));
    }
    note.done();
    return want_change ? make_change(old_value, value) : nb::none();
}

void push_checkpoint(nb::handle self, nb::handle meta) {
    auto &s = S::get();
    nb::object reserved = get_attr(self, s.reserved);
    if (is_plain_store(self)) {
        push(self, reserved, meta, false, fact_journal::checkpoint);
        return;
    }
    call_method(self, s.push, {reserved, meta});
}

// ---------------------------------------------------------------------------
// Rollback
//
// A rollback either completes or changes nothing. It first works out, on the
// store as it stands, which versions would go, which keys would leave, the
// change records, the warnings and the state of the checkpoint stack
// afterwards; only once every test has passed does it touch the store.
//
// The keys that leave go without any host code running: each is removed by
// its own stored object, which the dictionary finds by identity, unless
// another stored key shares its hash (the removal would then compare them,
// and a comparison may fail). Then `_stacks` is rebuilt instead: the new
// dictionary is made beforehand, and its contents replace the old in one
// step that compares nothing. Either way the order of `_stacks` stays
// exactly as it was, less the keys that leave.

/// One entry of `_stacks`, as the dictionary holds it.
struct entry {
    PyObject *key = nullptr;
    PyObject *stack = nullptr;
    Py_hash_t hash = 0;
};

/// The entries of `_stacks` in their order; reading them runs no host code.
std::vector<entry> entries_of(nb::handle stacks) {
    std::vector<entry> all;
    all.reserve((size_t) PyDict_GET_SIZE(stacks.ptr()));
    Py_ssize_t pos = 0;
    PyObject *key, *stack;
    Py_hash_t hash;
    while (_PyDict_Next(stacks.ptr(), &pos, &key, &stack, &hash))
        all.push_back({key, stack, hash});
    return all;
}

bool same_entries(nb::handle stacks, const std::vector<entry> &seen) {
    if ((size_t) PyDict_GET_SIZE(stacks.ptr()) != seen.size())
        return false;
    Py_ssize_t pos = 0;
    PyObject *key, *stack;
    size_t i = 0;
    while (PyDict_Next(stacks.ptr(), &pos, &key, &stack))
        if (i >= seen.size() || seen[i].key != key || seen[i++].stack != stack)
            return false;
    return i == seen.size();
}

/// The keys that leave, as the plan names them: their stacks and hashes.
struct leaving_keys {
    std::vector<PyObject *> stacks;
    std::vector<Py_hash_t> hashes;
};

/// The stored key object of each leaving key, when it is the only stored
/// key of its hash: removed by identity, it is then compared with nothing.
/// False when a key shares its hash (or does not let the probe see it).
/// Runs the stored keys' equality of those hashes, which is host code.
bool find_alone(nb::handle stacks, const leaving_keys &keys, std::vector<entry> &found) {
    found.assign(keys.stacks.size(), entry{});
    auto *probe = PyObject_New(probe_object, (PyTypeObject *) S::get().probe_type.ptr());
    if (!probe)
        throw_pending();
    nb::object holder = nb::steal((PyObject *) probe);
    for (size_t i = 0; i < keys.stacks.size(); ++i) {
        probe->hash = keys.hashes[i];
        probe->count = 0;
        PyObject *hit =
            host_api(_PyDict_GetItem_KnownHash, stacks.ptr(), (PyObject *) probe, probe->hash);
        if (!hit && PyErr_Occurred())
            throw_pending();
        if (hit || probe->count != 1)
            return false;
        // The one key of that hash: looked up by identity, it compares
        // with nothing, and it must hold the stack that leaves.
        PyObject *key = probe->met[0];
        PyObject *stack = _PyDict_GetItem_KnownHash(stacks.ptr(), key, probe->hash);
        if (stack != keys.stacks[i])
            return false;
        found[i] = {key, stack, probe->hash};
    }
    return true;
}

/// How the keys that leave are taken out of `_stacks`.
struct removal {
    std::vector<entry> leaving;   // their stored entries
    std::vector<entry> seen;      // `_stacks` as planned, when it is rebuilt
    std::vector<nb::object> held; // a reference to every key and stack of it
    nb::object rebuilt, original; // set when keys must not be removed one by one

};

/// A new dictionary of `entries` in their order, sized so that replacing a
/// dictionary's contents with it copies its table without comparing keys.
nb::object dict_of(const std::vector<entry> &entries) {
    nb::object d = checked(_PyDict_NewPresized((Py_ssize_t) entries.size()));
    for (const entry &e : entries)
        if (host_api(_PyDict_SetItem_KnownHash, d.ptr(), e.key, e.stack, e.hash))
            throw_pending();
    // Keys that compared equal meanwhile would have merged.
    if ((size_t) PyDict_GET_SIZE(d.ptr()) != entries.size())
        raise_builtin(PyExc_RuntimeError, "fact keys changed their equality during a rollback");
    return d;
}

/// Plans the removal of the leaving keys: by identity when each is alone
/// with its hash, else by a rebuild, whose table copy compares nothing;
/// the rebuild walks and copies the whole store, which a shared hash makes
/// rare. Runs host code (the stored keys' equality).
removal plan_removal(nb::handle stacks, const leaving_keys &keys) {
    removal r;
    if (find_alone(stacks, keys, r.leaving)) {
        // Held, so that removing them frees nothing while the store changes.
        for (const entry &e : r.leaving) {
            r.held.push_back(nb::borrow(e.key));
            r.held.push_back(nb::borrow(e.stack));
        }
        return r;
    }
    r.leaving.clear();
    r.seen = entries_of(stacks);
    std::unordered_set<PyObject *> going(keys.stacks.begin(), keys.stacks.end());
    std::vector<entry> staying;
    for (const entry &e : r.seen) {
        r.held.push_back(nb::borrow(e.key));
        r.held.push_back(nb::borrow(e.stack));
        if (going.erase(e.stack))
            r.leaving.push_back(e);
        else
            staying.push_back(e);
    }
    if (!going.empty()) {
        r.leaving.clear();  // a stack that is gone: the caller finds the plan broken
        return r;
    }
    r.rebuilt = dict_of(staying);
    r.original = dict_of(r.seen);
    return r;
}

/// Whether `_stacks` is still as the removal was planned (host code again,
/// as the plan).
bool removal_holds(nb::handle stacks, const leaving_keys &keys, const removal &r) {
    if (r.leaving.size() != keys.stacks.size())
        return false;
    if (r.rebuilt.is_valid())
        return same_entries(stacks, r.seen);
    std::vector<entry> now;
    if (!find_alone(stacks, keys, now))
        return false;
    for (size_t i = 0; i < now.size(); ++i)
        if (now[i].key != r.leaving[i].key)
            return false;
    return true;
}

/// Takes the leaving keys out; runs no host code. On a failure (which only
/// a store changed by the keys' own equality meanwhile can cause) the keys
/// are back as far as they can be put back.
void remove_keys(nb::handle stacks, const removal &r) {
    if (!r.rebuilt.is_valid()) {
        for (size_t i = 0; i < r.leaving.size(); ++i) {
            const entry &e = r.leaving[i];
            if (_PyDict_DelItem_KnownHash(stacks.ptr(), e.key, e.hash) == 0)
                continue;
            {
                nb::error_scope keep;  // the failure in flight wins
                for (size_t j = 0; j < i; ++j)
                    if (_PyDict_SetItem_KnownHash(stacks.ptr(), r.leaving[j].key,
                                                  r.leaving[j].stack, r.leaving[j].hash))
                        PyErr_Clear();
            }
            throw_pending();
        }
        return;
    }
    // Every key and stack is held by the plan, so clearing frees nothing.
    PyDict_Clear(stacks.ptr());
    if (PyDict_Update(stacks.ptr(), r.rebuilt.ptr()) == 0)
        return;
    {
        nb::error_scope keep;  // the failure in flight wins
        PyDict_Clear(stacks.ptr());
        if (PyDict_Update(stacks.ptr(), r.original.ptr()))
            PyErr_Clear();
    }
    throw_pending();
}

/// Where each of the keys that leave stands in `_stacks`' order, the last
/// first: put back in the reverse order, each then finds the keys before
/// it in place. Runs no host code.
std::vector<std::pair<Py_ssize_t, entry>> leaving_positions(nb::handle stacks,
                                                           const std::vector<entry> &leaving) {
    std::vector<std::pair<Py_ssize_t, entry>> left;
    if (leaving.empty())
        return left;
    std::vector<entry> all = entries_of(stacks);
    for (Py_ssize_t i = (Py_ssize_t) all.size() - 1; i >= 0; --i)
        for (const entry &e : leaving)
            if (e.stack == all[(size_t) i].stack)
                left.push_back({i, all[(size_t) i]});
    return left;
}

struct undo {
    nb::object key;
    nb::object stack;
    nb::object version;  // the version that goes
    Py_ssize_t size;     // the stack's length when the plan was made
    bool leaves;         // the stack empties and the key leaves the store
};

/// True while every stack still ends as the plan found it. The hashes, text
/// forms and comparisons that the plan calls are host code, which may have
/// written to the store or rolled it back meanwhile; popping then would
/// take the wrong versions.
bool plan_holds(const std::vector<undo> &plan, nb::handle meta_stack, Py_ssize_t meta_size,
                nb::handle meta_version, Py_ssize_t meta_pos) {
    for (const undo &u : plan)
        if (PyList_GET_SIZE(u.stack.ptr()) != u.size ||
            PyList_GET_ITEM(u.stack.ptr(), u.size - 1) != u.version.ptr())
            return false;
    return PyList_GET_SIZE(meta_stack.ptr()) == meta_size &&
           PyList_GET_ITEM(meta_stack.ptr(), meta_pos) == meta_version.ptr();
}

[[noreturn]] void inconsistent(nb::handle message) {
    raise_error(S::get().implementation_error, message);
}

/// One rollback, in the steps it takes: every step up to `apply` only reads
/// the store (and runs whatever host code the keys and records bring:
/// hashes, text forms, comparisons), so that a failure there leaves the
/// store as it was; `apply` changes it without calling back into the host;
/// `report` runs the handlers once the store is consistent again.
struct rollback {
    nb::handle self;
    bool plain;
    nb::object idx, meta, stacks, touched;
    std::vector<undo> plan;               // the versions that go
    std::vector<nb::object> passed_over;  // listed keys without a version to take
    nb::object changes;                   // the `ProducedFacts` answered
    std::vector<nb::object> warnings;
    std::exception_ptr text_failure;
    nb::object meta_stack, meta_version, popped_meta, expected_last;
    Py_ssize_t meta_size = 0, remaining = -1;
    bool self_test_failed = false;
    leaving_keys leaving;
    removal keys_out;

    explicit rollback(nb::handle store) : self(store), plain(is_plain_store(store)) {}

    /// The newest checkpoint's index and record, and the store's stacks;
    /// NoCheckpointError when there is none.
    void find_newest() {
        auto &s = S::get();
        if (plain) {
            stacks = stacks_of(self);
            nb::object version = own_last_version(self, stacks);
            idx = version.is_valid() ? index_of(version.ptr()) : s.minus_one;
            meta = version.is_valid() ? value_of(version.ptr()) : nb::none();
        } else {
            idx = get_attr(self, s.last_checkpoint_index);
            meta = get_attr(self, s.last_checkpoint_meta);
        }
        if (meta.is_none())
            raise_error(s.no_checkpoint_error, nb::str("No checkpoint to rollback."));
        if (!plain)
            stacks = stacks_of(self);
        touched = checked(host_api(PySequence_Tuple, get_attr(meta, s.touched_keys).ptr()));
    }

    /// The versions that go: the top version of each listed key, when it
    /// carries the checkpoint's index. A key listed again, or another key
    /// that finds the same stack, would meet the version beneath (or no
    /// stack at all): it is passed over like a key that was never written.
    void plan_versions(std::unordered_set<PyObject *> &planned) {
        for (nb::handle key : touched) {
            nb::object stack = find_stack(stacks, key);
            nb::object top;
            if (stack.is_valid() && !planned.count(stack.ptr()))
                top = top_version(stack);
            if (!top.is_valid() || differ(index_of(top.ptr()), idx)) {
                passed_over.push_back(nb::borrow(key));
                continue;
            }
            planned.insert(stack.ptr());
            Py_ssize_t size = PyList_GET_SIZE(stack.ptr());
            plan.push_back({nb::borrow(key), stack, top, size, size == 1});
        }
    }

    /// The change record of each version that goes: its value, and the one
    /// that comes back on top (None when the key leaves).
    void record_changes() {
        auto &s = S::get();
        changes = checked(host_api(PyObject_CallNoArgs, s.produced_facts.ptr()));
        for (const undo &u : plan) {
            Py_ssize_t n = PyList_GET_SIZE(u.stack.ptr());
            nb::object restored = n > 1 ? value_of(version_at(u.stack, n - 2)) : nb::none();
            if (host_api(PyDict_SetItem, changes.ptr(), u.key.ptr(),
                         make_change(value_of(u.version.ptr()), restored).ptr()))
                throw_pending();
        }
    }

    /// The warnings about the keys passed over. A key's text form is host
    /// code, and its error is the rollback's: it is raised once the store is
    /// consistent again, and no key after it is named, as a rollback that
    /// stopped there would not name it.
    void word_warnings() {
        for (const nb::object &key : passed_over) {
            PyObject *text = host_api(PyObject_Str, key.ptr());
            if (!text) {
                text_failure = std::make_exception_ptr(nb::python_error());
                break;
            }
            nb::object name = nb::steal(text);
            warnings.push_back(format("%U marked as written, but not found.", name.ptr()));
        }
    }

    /// The checkpoint stack as the removals would leave it, checked: its
    /// top must be the checkpoint that goes, and the one beneath the
    /// previous index.
    void check_checkpoint_stack(const std::unordered_set<PyObject *> &planned) {
        auto &s = S::get();
        meta_stack = find_stack(stacks, get_attr(self, s.reserved));
        if (meta_stack.is_valid()) {
            remaining = meta_size = PyList_GET_SIZE(meta_stack.ptr());
            if (planned.count(meta_stack.ptr()) && --remaining == 0)
                remaining = -1;  // an emptied stack leaves with its key
        }
        if (remaining <= 0)
            inconsistent(format("Meta stack is empty although it should contain %S entries.",
                                idx.ptr()));
        meta_version = nb::borrow(version_at(meta_stack, remaining - 1));
        nb::object received = index_of(meta_version.ptr());
        if (differ(received, idx))
            inconsistent(format("Unexpected step index: %S. Expected %S.", received.ptr(), idx.ptr()));
        popped_meta = value_of(meta_version.ptr());
        expected_last = checked(PyNumber_Subtract(idx.ptr(), s.one.ptr()));
        if (plain)
            check_last(remaining > 1 ? index_of(version_at(meta_stack, remaining - 2))
                                     : s.minus_one);
    }

    void check_last(nb::handle last) const {
        if (differ(last, expected_last))
            inconsistent(format("Fatal error: unexpected step index after rollback: %S. "
                                "Expected %S.",
                                last.ptr(), expected_last.ptr()));
    }

    /// The self-test's verdict, worked out before the store changes: the
    /// keys the checkpoint lists are exactly the keys undone.
    void run_self_test() {
        if (!S::get().debug)
            return;
        nb::object recorded =
            popped_meta.is(meta) ? touched : get_attr(popped_meta, S::get().touched_keys);
        nb::object listed = checked(host_api(PySet_New, recorded.ptr()));
        nb::object undone = checked(host_api(PySet_New, changes.ptr()));
        int same = host_api(PyObject_RichCompareBool, listed.ptr(), undone.ptr(), Py_EQ);
        if (same < 0)
            throw_pending();
        self_test_failed = !same;
    }

    /// How the keys that leave the store will go, planned last: a rebuild
    /// compares keys, and nothing after it may run host code before the
    /// store changes. The plan must still hold then.
    void plan_leaving_keys() {
        for (const undo &u : plan) {
            if (!u.leaves)
                continue;
            Py_hash_t h = host_api(PyObject_Hash, u.key.ptr());
            if (h == -1)
                throw_pending();
            leaving.stacks.push_back(u.stack.ptr());
            leaving.hashes.push_back(h);
        }
        if (!leaving.stacks.empty())
            keys_out = plan_removal(stacks, leaving);
        // A rebuild ran comparisons after it walked the store; a removal by
        // identity ran nothing since its probe.
        bool removal_broken = !leaving.stacks.empty() &&
                              (keys_out.leaving.size() != leaving.stacks.size() ||
                               (keys_out.rebuilt.is_valid() && !same_entries(stacks, keys_out.seen)));
        if (removal_broken || !plan_holds(plan, meta_stack, meta_size, meta_version, remaining - 1))
            inconsistent(nb::str("The store changed while its rollback was prepared."));
    }

    /// Puts back the versions popped, should a later part of `apply` fail.
    void put_back() const {
        nb::error_scope keep;  // the failure in flight wins
        if (PyList_Append(meta_stack.ptr(), meta_version.ptr()))
            PyErr_Clear();
        for (auto u = plan.rbegin(); u != plan.rend(); ++u)
            if (PyList_Append(u->stack.ptr(), u->version.ptr()))
                PyErr_Clear();
    }

    /// Every test has passed: the store changes, and the journal, while one
    /// is kept, notes each change (its slots taken first, so that noting
    /// what was changed cannot fail).
    void apply() {
        auto &s = S::get();
        PyObject *journal = fact_journal::of(self, s.journal);
        std::vector<std::pair<Py_ssize_t, entry>> left;  // the keys that leave, last first
        if (journal)
            left = leaving_positions(stacks, keys_out.leaving);
        fact_journal::reservation note(journal, (Py_ssize_t) (plan.size() + 1 + left.size()));

        for (const undo &u : plan)
            pop_version(u.stack);
        pop_version(meta_stack);
        if (!plain) {
            // A replaced last_checkpoint_index can only be asked once the
            // versions are gone; a wrong answer puts them back, and so does
            // a store that its answer changed.
            try {
                check_last(get_attr(self, s.last_checkpoint_index));
                if (!leaving.stacks.empty() && !removal_holds(stacks, leaving, keys_out))
                    inconsistent(nb::str("The store changed while its rollback was prepared."));
            } catch (...) {
                put_back();
                throw;
            }
        }
        if (!leaving.stacks.empty()) {
            try {
                remove_keys(stacks, keys_out);
            } catch (...) {
                put_back();
                throw;
            }
        }

        Py_ssize_t noted = 0;
        for (const undo &u : plan)
            note.fill(noted++,
                      fact_journal::entry(fact_journal::popped, {u.stack.ptr(), u.version.ptr()}));
        note.fill(noted++,
                  fact_journal::entry(fact_journal::popped, {meta_stack.ptr(), meta_version.ptr()}));
        for (const auto &[at, e] : left)
            note.fill(noted++, fact_journal::entry_with_hash(fact_journal::removed, stacks.ptr(),
                                                             e.key, e.stack, e.hash, at));
        note.done();
    }

    /// The store is consistent: handlers may now run, and even write to it.
    nb::object report() {
        for (const nb::object &text : warnings)
            S::get().log.warning(text);
        if (text_failure)
            std::rethrow_exception(text_failure);
        if (self_test_failed)
            raise_bare(PyExc_AssertionError);
        return nb::make_tuple(changes, popped_meta);
    }
};

nb::object rollback_checkpoint(nb::handle self) {
    rollback r(self);
    r.find_newest();
    std::unordered_set<PyObject *> planned;  // stacks that already lose a version
    r.plan_versions(planned);
    r.record_changes();
    r.word_warnings();
    r.check_checkpoint_stack(planned);
    r.run_self_test();
    r.plan_leaving_keys();
    r.apply();
    return r.report();
}

// ---------------------------------------------------------------------------
// The limited view

nb::object view_store(nb::handle self) { return get_attr(self, S::get().view_store); }

void view_init(nb::handle self, nb::handle quisten, nb::handle required_keys) {
    auto &s = S::get();
    if (!PyTuple_Check(required_keys.ptr()))
        raise_builtin(PyExc_TypeError, "required_keys must be a tuple, not %.200s",
                      Py_TYPE(required_keys.ptr())->tp_name);
    nb::object touched = checked(PySet_New(nullptr));
    if (host_api(PyObject_SetAttr, self.ptr(), s.view_store.ptr(), quisten.ptr()) ||
        host_api(PyObject_SetAttr, self.ptr(), s.view_required.ptr(), required_keys.ptr()) ||
        host_api(PyObject_SetAttr, self.ptr(), s.view_touched.ptr(), touched.ptr()))
        throw_pending();
}

nb::object view_require_typed(nb::handle self, nb::handle key) {
    auto &s = S::get();
    nb::object required = get_attr(self, s.view_required);
    int allowed = host_api(PySequence_Contains, required.ptr(), key.ptr());
    if (allowed < 0)
        throw_pending();
    if (!allowed) {
        nb::object key_text = checked(host_api(PyObject_Str, key.ptr()));
        nb::object texts = checked(PyList_New(0));
        for (nb::handle k : required)
            if (PyList_Append(texts.ptr(), checked(host_api(PyObject_Str, k.ptr())).ptr()))
                throw_pending();
        nb::object joined = checked(PyUnicode_Join(s.separator.ptr(), texts.ptr()));
        raise_error(s.invalid_read, format("Key %U not in allowed keys (%U)", key_text.ptr(),
                                           joined.ptr()));
    }
    nb::object store = view_store(self);
    if (is_plain_store(store))
        return require_typed(store, key);
    return checked(host_api(PyObject_CallMethodOneArg, store.ptr(), s.require_typed.ptr(), key.ptr()));
}

void view_push(nb::handle self, nb::handle key, nb::handle value) {
    auto &s = S::get();
    nb::object store = view_store(self);
    if (is_plain_store(store)) {
        push(store, key, value, false);
    } else {
        call_method(store, s.push, {key, value});
    }
    nb::object touched = get_attr(self, s.view_touched);
    if (PySet_Check(touched.ptr())) {
        if (host_api(PySet_Add, touched.ptr(), key.ptr()))
            throw_pending();
    } else {
        call_method(touched, s.add, {key});
    }
}

void view_clear(nb::handle self) {
    auto &s = S::get();
    call_method(get_attr(self, s.view_touched), s.clear);
}

nb::object view_produced_keys(nb::handle self) {
    auto &s = S::get();
    nb::object keys = checked(host_api(PySequence_List, get_attr(self, s.view_touched).ptr()));
    call_method(keys, s.sort, {s.by_variable_name}, s.sort_keywords);
    return checked(PyList_AsTuple(keys.ptr()));
}

// ---------------------------------------------------------------------------
// The classes

nb::object make_checkpoint_meta(nb::module_ &m, nb::handle step_type) {
    auto &s = S::get();
    class_builder b("CheckpointMeta", m.attr("__name__"),
                    "Metadata for a reversible step.\n\n"
                    "A frozen record `CheckpointMeta[StepType](step, touched_keys, timestamp)`:\n"
                    "what closes one checkpoint of a `Quisten`.\n\n"
                    "Attributes:\n"
                    "    step: The step that the checkpoint closes (the engine's form step).\n"
                    "    touched_keys: The keys of the facts the step wrote; a rollback undoes\n"
                    "        exactly these.\n"
                    "    timestamp: When the checkpoint was closed.");
    nb::object key_any = checked(host_api(PyObject_GetItem, s.fact_key.ptr(), s.any.ptr()));
    nb::object keys = checked(host_api(PyObject_GetItem, 
        (PyObject *) &PyTuple_Type, nb::make_tuple(key_any, nb::ellipsis()).ptr()));
    b.annotate("step", step_type);
    b.annotate("touched_keys", keys);
    b.annotate("timestamp", s.datetime);
    nb::object generic_base = checked(host_api(PyObject_GetItem, s.generic.ptr(), step_type.ptr()));
    return b.build_record(nb::make_tuple(generic_base), /* frozen */ true);
}

nb::object make_quisten(nb::module_ &m) {
    auto &s = S::get();
    class_builder b("Quisten", m.attr("__name__"),
                    "Versioned in-memory store of facts and checkpoints.\n\n"
                    "Each fact is kept under its `FactKey` as a stack of versions, each tagged with\n"
                    "the checkpoint it belongs to; a fact is written at most once per checkpoint.\n"
                    "`push_checkpoint` closes a checkpoint over what was written since the last\n"
                    "one, and `rollback_checkpoint` takes the newest checkpoint back. Nothing is\n"
                    "locked: one session's store is used by one thread at a time.");
    nb::object meta_any = checked(host_api(PyObject_GetItem, s.checkpoint_meta.ptr(), s.any.ptr()));
    nb::object key_class = checked(host_api(PyObject_GetItem, s.fact_key.ptr(), meta_any.ptr()));
    nb::object reserved = key_class(" checkpoint meta", s.checkpoint_meta);
    b.attr("_RS_CHECKPOINT_META", reserved,
           checked(host_api(PyObject_GetItem, s.class_var.ptr(), key_class.ptr())));
    b.method("__init__", [](nb::handle self) {
        auto &s = S::get();
        nb::dict stacks;
        stacks[get_attr(self, s.reserved)] = nb::list();
        if (host_api(PyObject_SetAttr, self.ptr(), s.stacks.ptr(), stacks.ptr()))
            throw_pending();
    }, "Create an empty store: no fact and no checkpoint.");
    b.method("require_typed", &require_typed, nb::arg("key").none(),
             "The newest value of the fact under `key`, tested against the key's type.\n\n"
             "When `key` holds no value, the first stored key with the same name whose\n"
             "expected type is a subclass of `key`'s answers instead.\n\n"
             "Args:\n"
             "    key: The fact's key.\n\n"
             "Returns:\n"
             "    The value, as the answering key's `check` returns it (the value itself).\n\n"
             "Raises:\n"
             "    MissingFactError: If no stored key answers (\"Missing 'age' of type int. Got\n"
             "        ...\", listing the stored names).\n"
             "    InvalidFactError: If the value fails the key's type test.");
    b.method(
        "push",
        [](nb::handle self, nb::handle key, nb::handle value) { return push(self, key, value); },
        nb::arg("key").none(), nb::arg("value").none(),
        "Writes `value` as the newest version of its fact; once per checkpoint.\n\n"
        "The version belongs to the checkpoint still open (the next one to be closed).\n\n"
        "Args:\n"
        "    key: The fact's key.\n"
        "    value: The new value; it is not type-tested here.\n\n"
        "Returns:\n"
        "    `FactChange(old_value=<previous value or None>, new_value=value)`.\n\n"
        "Raises:\n"
        "    FormWorkflowFactAlreadyWritten: If the fact was already written since the last\n"
        "        checkpoint; the store is unchanged.\n"
        "    FactError: If `key` cannot be hashed (\"Fact key invalid: ...\").");
    b.method("push_checkpoint", &push_checkpoint, nb::kw_only(),
             nb::arg("checkpoint_meta").none(),
             "Closes a checkpoint over everything written since the previous one.\n\n"
             "Args:\n"
             "    checkpoint_meta: The `CheckpointMeta` that records the step and the keys it\n"
             "        wrote (keyword only); stored as it is, untested.");
    b.method("rollback_checkpoint", &rollback_checkpoint,
             "Undoes the newest checkpoint; returns the changes and its record.\n\n"
             "Every key its record lists loses its version of that checkpoint; a listed key\n"
             "with no such version is passed over with a warning on the logger\n"
             "`halvorn.vantry.workflow.quisten`.\n\n"
             "Returns:\n"
             "    The pair (`ProducedFacts` mapping each undone key to `FactChange(old_value=\n"
             "    <removed value>, new_value=<value now on top, or None>)`, the removed\n"
             "    `CheckpointMeta`).\n\n"
             "Raises:\n"
             "    NoCheckpointError: If there is no checkpoint left (\"No checkpoint to\n"
             "        rollback.\").\n"
             "    FormWorkflowImplementationError: If the store is found inconsistent.");
    b.property("current_step", &current_step,
               "The `step` of the newest checkpoint's record; None when there is no checkpoint.");
    b.property("last_checkpoint_index", &last_checkpoint_index,
               "The index of the newest checkpoint (0 for the first), -1 when there is none.");
    b.property("_last_checkpoint", &last_checkpoint,
               "The newest checkpoint as the pair (index, record); (-1, None) when none.");
    b.property("_last_checkpoint_meta", &last_checkpoint_meta,
               "The newest checkpoint's record; None when there is none.");
    return b.build(nb::make_tuple());
}

nb::object make_limited_facts(nb::module_ &m) {
    class_builder b("LimitedFacts", m.attr("__name__"),
                    "Allows the recipient to read limited facts and write arbitrary keys.\n\n"
                    "The view of a store that one step receives: it reads only the keys it was\n"
                    "given, writes any key, and remembers which keys it wrote\n"
                    "(`produced_keys`), which the engine lists in the step's checkpoint.");
    b.method("__init__", &view_init, nb::arg("quisten").none(), nb::arg("required_keys").none(),
             "Create a view of `quisten` that may read `required_keys`.\n\n"
             "Args:\n"
             "    quisten: The store read and written through.\n"
             "    required_keys: A tuple of the `FactKey`s the view may read.\n\n"
             "Raises:\n"
             "    TypeError: If `required_keys` is not a tuple.");
    b.method("require_typed", &view_require_typed, nb::arg("key").none(),
             "The newest value of a required fact; any other key is refused.\n\n"
             "Args:\n"
             "    key: One of the view's required keys.\n\n"
             "Returns:\n"
             "    What the store's `require_typed(key)` returns.\n\n"
             "Raises:\n"
             "    WorkflowInvalidRead: If `key` is not among the required keys (\"Key ... not in\n"
             "        allowed keys (...)\").\n"
             "    MissingFactError, InvalidFactError: As the store's `require_typed` raises.");
    b.method("push", &view_push, nb::arg("key").none(), nb::arg("value").none(),
             "Writes a fact through the store and records its key.\n\n"
             "Args:\n"
             "    key: Any fact key, whether the view may read it or not.\n"
             "    value: The new value.\n\n"
             "Raises:\n"
             "    FormWorkflowFactAlreadyWritten, FactError: As the store's `push` raises.");
    b.method("clear", &view_clear,
             "Forgets the recorded keys (the stored facts stay); the engine calls it before a\n"
             "submit.");
    b.property("required_keys", [](nb::handle self) { return get_attr(self, S::get().view_required); },
               "The tuple of keys the view may read, as given when it was made.");
    b.property("produced_keys", &view_produced_keys,
               "The keys written through the view since it was made or cleared: a new tuple\n"
               "sorted by `variable_name`.");
    return b.build(nb::make_tuple());
}

}  // namespace

VANTRY_MODULE(quisten, m) {
    auto &s = S::create(m);
    m.doc() =
        "Module responsible for storing facts in reversible steps.\n\n"
        "- `Quisten`: a workflow session's facts, in versions grouped by checkpoint, so that\n"
        "  what a step wrote can be rolled back.\n"
        "- `LimitedFacts`: the view of a `Quisten` that one step receives.\n"
        "- `CheckpointMeta[StepType]`: the record that closes one checkpoint.\n"
        "- `StepType`, `FactT`: type variables of a checkpoint's step and of a fact's value.\n"
        "- `logger`: `halvorn.vantry.workflow.quisten`, warned on by a rollback that finds a\n"
        "  listed key without its version.\n\n"
        "Facts live in memory only.";
    // The module's own names, as its source binds them when it loads.
    for (const char *name : {"Any", "ClassVar", "Generic", "TypeVar", "cast"})
        m.attr(name) = import_from("typing", name);
    m.attr("datetime") = s.datetime;
    m.attr("dataclass") = s.dataclass;
    m.attr("getLogger") = import_from("logging", "getLogger");
    m.attr("MissingFactError") = s.missing_fact_error;
    m.attr("FormWorkflowFactAlreadyWritten") = s.already_written;
    m.attr("FormWorkflowImplementationError") = s.implementation_error;
    m.attr("NoCheckpointError") = s.no_checkpoint_error;
    m.attr("FactError") = s.fact_error;
    m.attr("display_class_name") = s.display_class_name;
    m.attr("is_subclass_of") = s.is_subclass_of;
    m.attr("WorkflowInvalidRead") = s.invalid_read;
    m.attr("FactKey") = s.fact_key;
    m.attr("FactChange") = s.fact_change;
    m.attr("ProducedFacts") = s.produced_facts;
    m.attr("logger") = s.log.object();

    nb::object step_type = s.type_var("StepType");
    m.attr("StepType") = step_type;
    m.attr("FactT") = s.type_var("FactT");
    s.checkpoint_meta = make_checkpoint_meta(m, step_type);
    m.attr("CheckpointMeta") = s.checkpoint_meta;
    s.quisten = make_quisten(m);
    m.attr("Quisten") = s.quisten;
    m.attr("LimitedFacts") = make_limited_facts(m);
}
