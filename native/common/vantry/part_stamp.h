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
// one a list held). Each object of the part is looked
// at once, and a stamp never copies a text. A read keeps, in a
// `stamp_memo`, the containers that each dictionary it stamped holds, by
// the dictionary's version: stamped again unchanged (the parts of a deep
// stored form are stamped at every level that holds them), a dictionary
// costs its containers, not its entries.
//
// Header only, like common.h.
#pragma once

#include "common.h"
#include "generic_cache.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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

/// True for the values a stored form holds that cannot change: texts,
/// byte strings, numbers, truth values and none, of their exact classes
/// (a host's subclass may hold state of its own).
inline bool unchanging_leaf(PyObject *x) {
    return x == Py_None || PyUnicode_CheckExact(x) || PyLong_CheckExact(x) || PyBool_Check(x) ||
           PyFloat_CheckExact(x) || PyBytes_CheckExact(x) || PyComplex_CheckExact(x);
}

/// Mixes into `h` what the leaf `x` holds: its class, its hash, and for a
/// number what its hash may not tell apart (0.0 and -0.0; integers that
/// differ by a multiple of the hash's modulus). Another leaf that took a
/// freed one's memory is so still seen. False, no error set, when it has
/// no hash.
inline bool stamp_leaf(uint64_t &h, PyObject *x) {
    stamp_mix(h, (uint64_t) (uintptr_t) Py_TYPE(x));
    if (PyFloat_CheckExact(x)) {
        double d = PyFloat_AS_DOUBLE(x);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        stamp_mix(h, bits);
        return true;
    }
    if (PyComplex_CheckExact(x)) {
        Py_complex c = PyComplex_AsCComplex(x);
        uint64_t bits[2];
        std::memcpy(bits, &c, sizeof bits);
        stamp_mix(h, bits[0]);
        stamp_mix(h, bits[1]);
        return true;
    }
    if (PyLong_CheckExact(x))
        stamp_mix(h, (uint64_t) PyLong_AsUnsignedLongLongMask(x));
    Py_hash_t hash = PyObject_Hash(x);
    if (hash == -1) {
        PyErr_Clear();
        return false;
    }
    stamp_mix(h, (uint64_t) hash);
    return true;
}

inline bool stamped_container(PyObject *x) {
    return PyDict_CheckExact(x) || PyList_CheckExact(x) || PyTuple_CheckExact(x) ||
           PyAnySet_CheckExact(x);
}

}  // namespace detail

/// The containers held by each dictionary a read has stamped, by the
/// dictionary's version (which no other dictionary, nor the same one
/// changed, ever has): while the version holds, so do they.
struct stamp_memo {
    std::unordered_map<PyObject *, std::pair<uint64_t, std::vector<PyObject *>>> dicts;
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

/// The stamp of `part` as it is now, or nothing when it holds a value that
/// no stamp can follow (a host's object, or a subclass of a built-in
/// class): such a part is not noted. Runs no code of the host (the hashes
/// taken are those of texts and numbers), and sets no error.
inline std::optional<uint64_t> part_stamp(PyObject *part, stamp_memo *memo = nullptr) {
    uint64_t h = 0x51ed270b27a5c0deULL;
    std::vector<PyObject *> todo{part};
    std::unordered_set<PyObject *> seen;
    // An item of a list or a set: the very object, and what a leaf holds.
    auto item = [&](PyObject *x) -> bool {
        detail::stamp_mix(h, (uint64_t) (uintptr_t) x);
        if (detail::unchanging_leaf(x))
            return detail::stamp_leaf(h, x);
        if (!detail::stamped_container(x))
            return false;
        todo.push_back(x);
        return true;
    };
    // A key or value of a dictionary: its version follows what it holds.
    auto entry = [&](PyObject *x) -> bool {
        if (detail::unchanging_leaf(x))
            return true;
        if (!detail::stamped_container(x))
            return false;
        todo.push_back(x);
        return true;
    };
    while (!todo.empty()) {
        PyObject *x = todo.back();
        todo.pop_back();
        if (detail::unchanging_leaf(x))
            continue;
        if (!seen.insert(x).second)
            continue;
        detail::stamp_mix(h, (uint64_t) (uintptr_t) x);
        if (PyDict_CheckExact(x)) {
            uint64_t version = detail::dict_version(x);
            detail::stamp_mix(h, version);
            if (memo) {
                auto known = memo->dicts.find(x);
                if (known != memo->dicts.end() && known->second.first == version) {
                    todo.insert(todo.end(), known->second.second.begin(), known->second.second.end());
                    continue;
                }
            }
            size_t first = todo.size();
            PyObject *key, *value;
            for (Py_ssize_t pos = 0; PyDict_Next(x, &pos, &key, &value);)
                if (!entry(key) || !entry(value))
                    return std::nullopt;
            if (memo)
                memo->dicts[x] = {version, std::vector<PyObject *>(todo.begin() + first, todo.end())};
        } else if (PyList_CheckExact(x) || PyTuple_CheckExact(x)) {
            // A tuple as a list: it never changes, but a new one may take
            // the memory of one that a list held.
            Py_ssize_t n = PySequence_Fast_GET_SIZE(x);
            PyObject **items = PySequence_Fast_ITEMS(x);
            detail::stamp_mix(h, (uint64_t) n);
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!item(items[i]))
                    return std::nullopt;
        } else if (PyAnySet_CheckExact(x)) {
            detail::stamp_mix(h, (uint64_t) PySet_GET_SIZE(x));
            // Items in the set's own order, which its changes alone change.
            Py_ssize_t pos = 0;
            PyObject *key;
            Py_hash_t hash;
            while (_PySet_NextEntry(x, &pos, &key, &hash))
                if (!item(key))
                    return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return h;
}

}  // namespace vantry
