// The stamp of a stored part: a number that tells whether a part of a
// stored form still holds what it held when it was stamped, without a copy
// of it. A stored form is built of dictionaries, lists and tuples (sets
// too) around texts, numbers, truth values and none, as a decoder of JSON
// or the disk writers make it.
//
// A dictionary is stamped by its version, which the interpreter changes
// with each change made to it; a list by its length and each item (the
// very object, and the hash of a text or number, so that another item
// that took a freed one's address is still seen); a set likewise; a tuple
// cannot change, but may hold what can. Each object of the part is looked
// at once, so a stamp costs a pass over the part's containers and never
// copies a text: taken at every level of a deep stored form it costs what
// the levels hold, not what they hold again and again as copies would.
//
// Header only, like common.h.
#pragma once

#include "common.h"
#include "generic_cache.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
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

inline bool stamped_container(PyObject *x) {
    return PyDict_CheckExact(x) || PyList_CheckExact(x) || PyTuple_CheckExact(x) ||
           PyAnySet_CheckExact(x);
}

}  // namespace detail

/// The stamp of `part` as it is now, or nothing when it holds a value that
/// no stamp can follow (a host's object, or a subclass of a built-in
/// class): such a part is not noted. Runs no code of the host (the hashes
/// taken are those of texts and numbers), and sets no error.
inline std::optional<uint64_t> part_stamp(PyObject *part) {
    uint64_t h = 0x51ed270b27a5c0deULL;
    std::vector<PyObject *> todo{part};
    std::unordered_set<PyObject *> seen;
    // An item of a list or a set: the very object, and what a leaf holds.
    auto item = [&](PyObject *x) -> bool {
        detail::stamp_mix(h, (uint64_t) (uintptr_t) x);
        if (detail::unchanging_leaf(x)) {
            Py_hash_t hash = PyObject_Hash(x);
            if (hash == -1) {
                PyErr_Clear();
                return false;
            }
            detail::stamp_mix(h, (uint64_t) hash);
            return true;
        }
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
            detail::stamp_mix(h, detail::dict_version(x));
            PyObject *key, *value;
            for (Py_ssize_t pos = 0; PyDict_Next(x, &pos, &key, &value);)
                if (!entry(key) || !entry(value))
                    return std::nullopt;
        } else if (PyList_CheckExact(x)) {
            Py_ssize_t n = PyList_GET_SIZE(x);
            detail::stamp_mix(h, (uint64_t) n);
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!item(PyList_GET_ITEM(x, i)))
                    return std::nullopt;
        } else if (PyTuple_CheckExact(x)) {
            for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(x); i < n; ++i)
                if (!entry(PyTuple_GET_ITEM(x, i)))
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
