// Running pure C++ work with the interpreter lock released.
//
// Only for work that touches no Python object beyond reading the buffer of
// an immutable object that the caller keeps alive (the bytes of a `bytes`,
// the characters of a `str`) or writing into a new object that no other
// thread can see yet.
//
// The lock is taken back in ordinary code, never in a destructor: once the
// interpreter is finalizing, taking it back ends the thread by forced
// unwinding, which must not meet a noexcept frame.
#pragma once

#include <Python.h>

#include <utility>

namespace vantry {

template <typename Work> inline auto without_gil(Work &&work) {
    PyThreadState *ts = PyEval_SaveThread();
    try {
        auto result = std::forward<Work>(work)();
        PyEval_RestoreThread(ts);
        return result;
    } catch (...) {
        PyEval_RestoreThread(ts);
        throw;
    }
}

}  // namespace vantry
