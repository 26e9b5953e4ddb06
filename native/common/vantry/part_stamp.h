// The stamp of a stored part: a number that tells whether a part of a
// stored form still holds what it held when it was stamped, without a copy
// of it. A stored form is built of dictionaries, lists and tuples (sets
// too) around texts, numbers, truth values and none, as a decoder of JSON
// or the disk writers make it.
//
// A dictionary is stamped by its version, which the interpreter changes
// with each change made to it; a list by its length and each item (the
// very object, and what a text or number holds, so that another item
// that took a freed one's address is still seen); a set and a tuple
// likewise (a tuple cannot change, but a new one may take the address of
// one a list held). Each object of the part is looked at once, and a
// stamp never copies a text. A read keeps, in a `stamp_memo`, the
// containers that each large dictionary it stamped holds, by the
// dictionary's version: stamped again unchanged (the parts of a deep
// stored form are stamped at every level that holds them), a dictionary
// costs its containers, not its entries.
//
// What a stamp costs per object so counts once per level: the memo also
// keeps the stamp's scratch, reused from one stamp to the next, and asks
// its table only of a container that another may hold too (most of a
// stored form is held by one container alone, met once as that one is)
// or of a large dictionary. A stamp allocates nothing once the read has
// met what it holds, and the table holds what the read stamped.
//
// Header only, like common.h.
#pragma once

#include "common.h"
#include "generic_cache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace vantry {

namespace detail {

inline void stamp_mix(uint64_t &h, uint64_t x) {
    // splitmix64's finaliser over the running value and the next word.
    uint64_t z = h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    h = z ^ (z >> 31);
}

/// The value classes of the standard library that a decoder makes numbers
/// of (`parse_float=Decimal`), found once their modules are loaded: no
/// value of a class whose module nobody loaded can be met.
struct value_class_table {
    PyTypeObject *decimal = nullptr, *fraction = nullptr, *ordered = nullptr;
    PyObject *numerator = nullptr, *denominator = nullptr;
};

inline PyTypeObject *loaded_class(const char *module, const char *name) {
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    PyObject *found = modules && PyDict_Check(modules) ? PyDict_GetItemString(modules, module) : nullptr;
    PyObject *cls = found ? PyObject_GetAttrString(found, name) : nullptr;
    if (!cls || !PyType_Check(cls)) {
        PyErr_Clear();
        Py_XDECREF(cls);
        return nullptr;
    }
    return (PyTypeObject *) cls;  // kept for the life of the process
}

inline value_class_table &value_classes() {
    static value_class_table table;
    if (!table.numerator) {
        table.numerator = PyUnicode_InternFromString("_numerator");
        table.denominator = PyUnicode_InternFromString("_denominator");
    }
    if (!table.decimal)
        table.decimal = loaded_class("decimal", "Decimal");
    if (!table.fraction)
        table.fraction = loaded_class("fractions", "Fraction");
    if (!table.ordered)
        table.ordered = loaded_class("collections", "OrderedDict");
    return table;
}

/// True for the values a stored form holds that cannot change: texts,
/// byte strings, numbers, truth values and none, of their exact classes
/// (a host's subclass may hold state of its own), and the standard
/// library's decimal and fraction numbers.
inline bool unchanging_leaf(PyObject *x) {
    PyTypeObject *t = Py_TYPE(x);
    if (t == &PyUnicode_Type || t == &PyLong_Type || x == Py_None || t == &PyBool_Type ||
        t == &PyFloat_Type || t == &PyBytes_Type || t == &PyComplex_Type)
        return true;
    if (t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type)
        return false;
    value_class_table &v = value_classes();
    return (v.decimal && t == v.decimal) || (v.fraction && t == v.fraction);
}

/// Mixes into `h` what the leaf `x` holds: its class, and what tells its
/// value apart from another of the class (a small integer's value; the
/// bits of a float, so 0.0 and -0.0 differ; the hash of a text, with a
/// large integer's low bits, which its hash may not tell apart). Another
/// leaf that took a freed one's memory is so still seen. False, no error
/// set, when it has no hash.
inline bool stamp_leaf(uint64_t &h, PyObject *x) {
    PyTypeObject *t = Py_TYPE(x);
    stamp_mix(h, (uint64_t) (uintptr_t) t);
    if (t == &PyUnicode_Type) {
        // The hash a text keeps once taken: its value, unless not yet.
        Py_hash_t hash = ((PyASCIIObject *) x)->hash;
        if (hash == -1 && (hash = PyObject_Hash(x)) == -1) {
            PyErr_Clear();
            return false;
        }
        stamp_mix(h, (uint64_t) hash);
        return true;
    }
    if (t == &PyLong_Type && PyUnstable_Long_IsCompact((PyLongObject *) x)) {
        // One machine word holds it all.
        stamp_mix(h, (uint64_t) PyUnstable_Long_CompactValue((PyLongObject *) x));
        return true;
    }
    if (x == Py_None || t == &PyBool_Type) {
        stamp_mix(h, (uint64_t) (uintptr_t) x);  // one object each
        return true;
    }
    if (t == &PyFloat_Type) {
        double d = PyFloat_AS_DOUBLE(x);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        stamp_mix(h, bits);
        return true;
    }
    if (t == &PyComplex_Type) {
        Py_complex c = PyComplex_AsCComplex(x);
        uint64_t bits[2];
        std::memcpy(bits, &c, sizeof bits);
        stamp_mix(h, bits[0]);
        stamp_mix(h, bits[1]);
        return true;
    }
    if (t == &PyLong_Type) {
        // Every digit, with the sign and count: two large integers may
        // share a hash and their low bits and still differ.
        const _PyLongValue &v = ((PyLongObject *) x)->long_value;
        stamp_mix(h, (uint64_t) v.lv_tag);
        Py_ssize_t n = (Py_ssize_t) (v.lv_tag >> 3);
        for (Py_ssize_t i = 0; i < n; i += 2)
            stamp_mix(h, (uint64_t) v.ob_digit[i] | (i + 1 < n ? (uint64_t) v.ob_digit[i + 1] << 32 : 0));
        return true;
    }
    if (t == value_classes().decimal) {
        // Its text tells 1.5 from 1.50, which its hash does not.
        PyObject *text = PyObject_Str(x);
        Py_hash_t hash = text ? PyObject_Hash(text) : -1;
        Py_XDECREF(text);
        if (hash == -1) {
            PyErr_Clear();
            return false;
        }
        stamp_mix(h, (uint64_t) hash);
        return true;
    }
    if (t == value_classes().fraction) {
        for (PyObject *name : {value_classes().numerator, value_classes().denominator}) {
            PyObject *part = PyObject_GetAttr(x, name);
            bool told = part && PyLong_CheckExact(part) && stamp_leaf(h, part);
            Py_XDECREF(part);
            if (!told) {
                PyErr_Clear();
                return false;
            }
        }
        return true;
    }
    Py_hash_t hash = PyObject_Hash(x);
    if (hash == -1) {
        PyErr_Clear();
        return false;
    }
    stamp_mix(h, (uint64_t) hash);
    return true;
}

/// What a stamp makes of a container: a dictionary, a list or tuple, a set.
enum class container_kind { none, dict, sequence, set };

/// True for a class that a host's decoder derives from a dictionary, list
/// or tuple (an `OrderedDict`, a YAML loader's mapping class) and that
/// keeps nothing beyond its items but its instance dictionary: every class
/// along its bases is written in Python without slots of its own, or is
/// one of the built-in classes it derives from.
inline bool items_and_attributes_only(PyTypeObject *t) {
    static PyObject *slots = PyUnicode_InternFromString("__slots__");
    PyObject *mro = t->tp_mro;
    if (!slots || !mro || !PyTuple_Check(mro))
        return false;
    PyTypeObject *ordered = value_classes().ordered;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *c = (PyTypeObject *) PyTuple_GET_ITEM(mro, i);
        if (c == &PyBaseObject_Type || c == &PyDict_Type || c == &PyList_Type || c == &PyTuple_Type ||
            (ordered && c == ordered))
            continue;
        if (!PyType_HasFeature(c, Py_TPFLAGS_HEAPTYPE) || !c->tp_dict)
            return false;
        PyObject *own = PyDict_GetItemWithError(c->tp_dict, slots);
        if (!own && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (own && (!PyTuple_Check(own) || PyTuple_GET_SIZE(own) != 0))
            return false;
    }
    return true;
}

inline container_kind kind_of(PyObject *x) {
    PyTypeObject *t = Py_TYPE(x);
    if (t == &PyDict_Type)
        return container_kind::dict;
    if (t == &PyList_Type || t == &PyTuple_Type)
        return container_kind::sequence;
    if (t == &PySet_Type || t == &PyFrozenSet_Type)
        return container_kind::set;
    if (!PyDict_Check(x) && !PyList_Check(x) && !PyTuple_Check(x))
        return container_kind::none;
    if (!items_and_attributes_only(t))
        return container_kind::none;
    return PyDict_Check(x) ? container_kind::dict : container_kind::sequence;
}

inline bool stamped_container(PyObject *x) { return kind_of(x) != container_kind::none; }

/// Whether the interpreter hashes and compares `x` in C: a key of one of
/// these classes exactly, and no other, is found in a dictionary without
/// running Python code (a number class written in Python hashes in
/// Python, and so may a host's subclass of a built-in).
inline bool hashes_natively(PyObject *x) {
    PyTypeObject *t = Py_TYPE(x);
    return t == &PyUnicode_Type || t == &PyLong_Type || x == Py_None || t == &PyBool_Type ||
           t == &PyFloat_Type || t == &PyBytes_Type || t == &PyComplex_Type;
}

/// Mixes into `h` the order of the keys of the ordered dictionary `x`,
/// which moving a key to an end changes and its version does not. The
/// walk finds each key by its hash, so it is made only when every key
/// hashes natively: no code of the host's or of Python then runs while
/// the stamp holds borrowed references. False, no error set, when it
/// cannot be walked so.
inline bool stamp_order(uint64_t &h, PyObject *x) {
    PyObject *key, *value;
    for (Py_ssize_t pos = 0; PyDict_Next(x, &pos, &key, &value);)
        if (!hashes_natively(key))
            return false;
    PyObject *keys = PyODict_Type.tp_iter(x);
    if (!keys) {
        PyErr_Clear();
        return false;
    }
    while (PyObject *key = PyIter_Next(keys)) {
        stamp_mix(h, (uint64_t) (uintptr_t) key);
        Py_DECREF(key);
    }
    Py_DECREF(keys);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace detail

/// What a read knows of the containers it has stamped: for each held by
/// more than one (which a stamp may meet twice) and each large dictionary,
/// the last stamp that met it, and for such a dictionary the containers it
/// held at the version it had then (which no other dictionary, nor the
/// same one changed, ever has: while the version holds, so do they). One
/// open table by address, asked once per container; it grows with what
/// the read stamped, and goes with the read.
struct stamp_memo {
    static constexpr uint32_t none = UINT32_MAX;
    // A dictionary of no more entries is looked through, not kept.
    static constexpr Py_ssize_t small_dict = 8;

    // A list of more items is stamped from what the memo keeps of it.
    static constexpr Py_ssize_t long_list = 64;

    struct slot {
        PyObject *key = nullptr;  // borrowed, and only compared
        uint32_t stamp = 0;       // the last stamp that met it
        uint32_t kept = none;     // its entry in `kept`, for a dictionary
        uint32_t list = none;     // its entry in `lists`, for a long list
    };
    // A long list as a stamp last met it: its items then, held (so that no
    // other object takes the memory of one), what they stamped, and the
    // containers among them. The items are compared as a block, so a list
    // met again unchanged costs no look at each item.
    struct kept_list {
        PyObject *items = nullptr;
        uint64_t stamp = 0;
        std::vector<PyObject *> containers;
    };
    struct kept_items {
        uint64_t version = 0;
        size_t first = 0;         // in `held`
        size_t count = SIZE_MAX;  // SIZE_MAX: nothing kept
    };

    std::vector<slot> slots;
    size_t used = 0;
    std::vector<kept_items> kept;
    std::vector<PyObject *> held;  // each dictionary's containers, one after another
    size_t dead = 0;               // entries of `held` that nothing names
    uint32_t current = 0;          // the stamp in progress
    std::vector<PyObject *> todo;  // its scratch, kept with its capacity
    bool busy = false;             // a stamp is using the scratch
    bool keeps_lists = true;       // false for a memo that lives for one stamp
    std::vector<kept_list> lists;

    stamp_memo() = default;
    stamp_memo(const stamp_memo &) = delete;
    stamp_memo &operator=(const stamp_memo &) = delete;
    ~stamp_memo() {
        for (kept_list &l : lists)
            Py_XDECREF(l.items);
    }

    /// Begins a stamp: the containers met so far become unmet.
    void begin() {
        if (++current == 0) {
            for (slot &s : slots)
                s.stamp = 0;
            current = 1;
        }
        if (dead > 4096 && dead > held.size() / 2)
            compact();
        todo.clear();
    }

    /// The slot of `x`, made when new.
    slot &at(PyObject *x) {
        if (4 * (used + 1) > 3 * slots.size())
            grow();
        size_t mask = slots.size() - 1;
        for (size_t i = place(x, mask);; i = (i + 1) & mask) {
            slot &s = slots[i];
            if (s.key == x)
                return s;
            if (!s.key) {
                s.key = x;
                ++used;
                return s;
            }
        }
    }

    /// What the memo keeps of the dictionary of `s` at `version`: null
    /// when it keeps nothing, or what it held at another version.
    const kept_items *kept_at(const slot &s, uint64_t version) const {
        if (s.kept == none)
            return nullptr;
        const kept_items &k = kept[s.kept];
        return k.count != SIZE_MAX && k.version == version ? &k : nullptr;
    }

    /// Keeps `held[from..]` as the containers that the dictionary of `s`
    /// holds at `version`.
    void keep(slot &s, uint64_t version, size_t from) {
        size_t n = held.size() - from;
        if (s.kept == none) {
            if (kept.size() >= none) {  // more than an index can name
                held.resize(from);
                return;
            }
            s.kept = (uint32_t) kept.size();
            kept.emplace_back();
        }
        kept_items &k = kept[s.kept];
        if (k.count != SIZE_MAX && k.count >= n) {
            // Written over the place it had, which is long enough.
            std::copy(held.begin() + from, held.end(), held.begin() + k.first);
            dead += k.count - n;
            held.resize(from);
        } else {
            forget(s);
            k.first = from;
        }
        k.version = version;
        k.count = n;
    }

    void forget(const slot &s) {
        if (s.kept == none)
            return;
        kept_items &k = kept[s.kept];
        if (k.count != SIZE_MAX)
            dead += k.count;
        k.count = SIZE_MAX;
    }

private:
    static size_t place(PyObject *x, size_t mask) {
        uint64_t a = (uint64_t) (uintptr_t) x;
        return (size_t) ((a >> 4) * 0x9e3779b97f4a7c15ULL >> 20) & mask;
    }

    void grow() {
        std::vector<slot> old(slots.size() ? slots.size() * 2 : 64);
        old.swap(slots);
        size_t mask = slots.size() - 1;
        for (const slot &s : old) {
            if (!s.key)
                continue;
            size_t i = place(s.key, mask);
            while (slots[i].key)
                i = (i + 1) & mask;
            slots[i] = s;
        }
    }

    // Drops what nothing names any more, keeping what is named.
    void compact() {
        std::vector<PyObject *> live;
        live.reserve(held.size() - dead);
        for (kept_items &k : kept) {
            if (k.count == SIZE_MAX)
                continue;
            size_t first = live.size();
            live.insert(live.end(), held.begin() + k.first, held.begin() + k.first + k.count);
            k.first = first;
        }
        held.swap(live);
        dead = 0;
    }
};

/// The memo that the record `record` of a read keeps (see stored_form_read
/// in configurable_api.h), made when first asked for; null, no error set,
/// when none can be had: stamps are then taken without one.
inline stamp_memo *stamp_memo_of(PyObject *record) {
    static const char *name = "vantry.stamp_memo";
    static PyObject *key = PyUnicode_InternFromString("stamps");
    if (!key || !record || !PyDict_CheckExact(record)) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *held = PyDict_GetItemWithError(record, key);
    if (held)
        return PyCapsule_IsValid(held, name) ? (stamp_memo *) PyCapsule_GetPointer(held, name) : nullptr;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    auto *memo = new stamp_memo();
    PyObject *capsule = PyCapsule_New(memo, name, [](PyObject *c) {
        delete (stamp_memo *) PyCapsule_GetPointer(c, "vantry.stamp_memo");
    });
    if (!capsule) {
        delete memo;
        PyErr_Clear();
        return nullptr;
    }
    int failed = PyDict_SetItem(record, key, capsule);
    Py_DECREF(capsule);
    if (failed) {
        PyErr_Clear();
        return nullptr;
    }
    return memo;
}

namespace detail {

// part_stamp in the memo `memo`, whose scratch it has to itself.
inline std::optional<uint64_t> stamp_with(PyObject *part, stamp_memo &memo) {
    uint64_t h = 0x51ed270b27a5c0deULL;
    std::vector<PyObject *> &todo = memo.todo;
    memo.begin();
    todo.push_back(part);
    // An item of a list or a set: the very object, and what a leaf holds.
    auto item = [&](PyObject *x) -> bool {
        stamp_mix(h, (uint64_t) (uintptr_t) x);
        if (unchanging_leaf(x))
            return stamp_leaf(h, x);
        if (!stamped_container(x))
            return false;
        todo.push_back(x);
        return true;
    };
    // A key or value of a dictionary: its version follows what it holds.
    auto entry = [&](PyObject *x, std::vector<PyObject *> &to) -> bool {
        if (unchanging_leaf(x))
            return true;
        if (!stamped_container(x))
            return false;
        to.push_back(x);
        return true;
    };
    // A long list from what the memo keeps of it, when its items are
    // still those it kept; else looked at item by item, and kept.
    auto long_list = [&](PyObject *x, stamp_memo::slot &at, PyObject **items, Py_ssize_t n) -> bool {
        if (at.list != stamp_memo::none) {
            stamp_memo::kept_list &k = memo.lists[at.list];
            if (k.items && PyTuple_GET_SIZE(k.items) == n &&
                std::memcmp(items, &PyTuple_GET_ITEM(k.items, 0), (size_t) n * sizeof(PyObject *)) == 0) {
                stamp_mix(h, k.stamp);
                todo.insert(todo.end(), k.containers.begin(), k.containers.end());
                return true;
            }
        }
        uint64_t told = 0x6c62272e07bb0142ULL;
        size_t from = todo.size();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *it = items[i];
            stamp_mix(told, (uint64_t) (uintptr_t) it);
            if (unchanging_leaf(it)) {
                if (!stamp_leaf(told, it))
                    return false;
            } else if (stamped_container(it)) {
                todo.push_back(it);
            } else {
                return false;
            }
        }
        stamp_mix(h, told);
        PyObject *copy = PyList_Check(x) ? PyList_AsTuple(x) : Py_NewRef(x);
        if (!copy || !PyTuple_Check(copy) || PyTuple_GET_SIZE(copy) != n) {
            PyErr_Clear();
            Py_XDECREF(copy);
            return true;  // kept no longer: looked at again next time
        }
        if (at.list == stamp_memo::none) {
            if (memo.lists.size() >= stamp_memo::none) {
                Py_DECREF(copy);
                return true;
            }
            at.list = (uint32_t) memo.lists.size();
            memo.lists.emplace_back();
        }
        stamp_memo::kept_list &k = memo.lists[at.list];
        Py_XSETREF(k.items, copy);
        k.stamp = told;
        k.containers.assign(todo.begin() + (std::ptrdiff_t) from, todo.end());
        return true;
    };
    while (!todo.empty()) {
        PyObject *x = todo.back();
        todo.pop_back();
        container_kind kind = kind_of(x);
        bool dict = kind == container_kind::dict, sequence = kind == container_kind::sequence,
             set = kind == container_kind::set;
        if (kind == container_kind::none) {
            if (unchanging_leaf(x))
                continue;
            return std::nullopt;
        }
        bool long_one = sequence && memo.keeps_lists && PySequence_Fast_GET_SIZE(x) > stamp_memo::long_list;
        // A container that only one other holds is met once, as that one
        // is: only one held by more asks the memo whether this stamp met
        // it already (most of a stored form is held once, and its table
        // stays small). A large dictionary or a long list asks it for what
        // it holds.
        stamp_memo::slot *seen = nullptr;
        if (Py_REFCNT(x) > 1 || long_one || (dict && PyDict_GET_SIZE(x) > stamp_memo::small_dict)) {
            seen = &memo.at(x);
            if (seen->stamp == memo.current)
                continue;
            seen->stamp = memo.current;
        }
        stamp_mix(h, (uint64_t) (uintptr_t) x);
        PyTypeObject *t = Py_TYPE(x);
        if (t != &PyDict_Type && t != &PyList_Type && t != &PyTuple_Type && t != &PySet_Type &&
            t != &PyFrozenSet_Type) {
            // A decoder's own class: its class, and its instance dictionary,
            // which holds what it keeps beside its items.
            stamp_mix(h, (uint64_t) (uintptr_t) t);
            PyObject **attributes = _PyObject_GetDictPtr(x);
            if (!attributes && PyErr_Occurred()) {
                PyErr_Clear();
                return std::nullopt;
            }
            if (attributes && *attributes)
                todo.push_back(*attributes);
            else
                stamp_mix(h, 0);
        }
        if (dict) {
            uint64_t version = dict_version(x);
            stamp_mix(h, version);
            bool ordered = PyODict_Check(x);
            if (const stamp_memo::kept_items *k = seen ? memo.kept_at(*seen, version) : nullptr) {
                // Its keys are those it had when kept: leaves.
                if (ordered && !stamp_order(h, x))
                    return std::nullopt;
                PyObject **first = memo.held.data() + k->first;
                todo.insert(todo.end(), first, first + k->count);
                continue;
            }
            // The containers it holds, in the memo's keeping when it has a
            // place there, then to be looked at.
            std::vector<PyObject *> &to = seen ? memo.held : todo;
            size_t from = to.size();
            auto unstamped = [&] {
                if (seen) {
                    memo.held.resize(from);
                    memo.forget(*seen);
                }
                return std::nullopt;
            };
            PyObject *key, *value;
            bool leaf_keys = true;
            for (Py_ssize_t pos = 0; PyDict_Next(x, &pos, &key, &value);) {
                leaf_keys = leaf_keys && unchanging_leaf(key);
                if (!entry(key, to) || !entry(value, to))
                    return unstamped();
            }
            // An ordered one whose keys are not all leaves has no stamp:
            // walking its order would hash them.
            if (ordered && (!leaf_keys || !stamp_order(h, x)))
                return unstamped();
            if (seen) {
                todo.insert(todo.end(), memo.held.begin() + from, memo.held.end());
                // No slot was made since `seen` was found: it has not moved.
                memo.keep(*seen, version, from);
            }
        } else if (sequence) {
            // A tuple as a list: it never changes, but a new one may take
            // the memory of one that a list held.
            Py_ssize_t n = PySequence_Fast_GET_SIZE(x);
            PyObject **items = PySequence_Fast_ITEMS(x);
            stamp_mix(h, (uint64_t) n);
            if (long_one) {
                // No slot was made since `seen` was found: it has not moved.
                if (!long_list(x, *seen, items, n))
                    return std::nullopt;
                continue;
            }
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!item(items[i]))
                    return std::nullopt;
        } else {
            stamp_mix(h, (uint64_t) PySet_GET_SIZE(x));
            // Items in the set's own order, which its changes alone change.
            Py_ssize_t pos = 0;
            PyObject *key;
            Py_hash_t hash;
            while (_PySet_NextEntry(x, &pos, &key, &hash))
                if (!item(key))
                    return std::nullopt;
        }
    }
    return h;
}

}  // namespace detail

/// The stamp of `part` as it is now, or nothing when it holds a value that
/// no stamp can follow (a host's object, or a subclass of a built-in
/// class): such a part is not noted. Runs no code of the host (the hashes
/// taken are those of texts and numbers), and sets no error. Without a
/// memo (or with one whose scratch is in use), one lives for this stamp.
inline std::optional<uint64_t> part_stamp(PyObject *part, stamp_memo *memo = nullptr) {
    if (!memo || memo->busy) {
        stamp_memo own;
        own.busy = true;
        own.keeps_lists = false;
        return detail::stamp_with(part, own);
    }
    struct using_scratch {
        stamp_memo &memo;
        explicit using_scratch(stamp_memo &m) : memo(m) { memo.busy = true; }
        ~using_scratch() { memo.busy = false; }
    } in_use(*memo);
    return detail::stamp_with(part, *memo);
}

}  // namespace vantry
