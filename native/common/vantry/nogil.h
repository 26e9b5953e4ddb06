// Running pure C++ work with the interpreter lock released.
//
// Only for work that touches no Python object beyond reading the buffer of
// an immutable object that the caller keeps alive (the bytes of a `bytes`,
// the characters of a `str`) or writing into a new object that no other
// thread can see yet.
//
// The lock is taken back in ordinary code, never in a destructor: once the
// interpreter is finalizing, taking it back ends the thread by forced
// unwinding, which must not meet a noexcept frame. So the door is asked
// first: work that ends after the exit door has closed parks its thread
// instead of taking the lock back (exit_guard.h), and the forced unwind of
// a finalization that began between that check and the lock parks the
// thread too.
#pragma once

#include <Python.h>

#include "exit_guard.h"

#include <exception>
#include <utility>

namespace vantry {

/// Runs `work` (pure C++, returning a plain value) without the lock. Its
/// exception is carried past the point where the lock is taken back, which
/// is never inside a handler.
template <typename Work> inline auto without_gil(Work &&work) {
    using Result = decltype(work());
    Result result{};
    std::exception_ptr failure;
    PyThreadState *ts = PyEval_SaveThread();
    try {
        result = std::forward<Work>(work)();
    } catch (...) {
        failure = std::current_exception();
    }
    if (detail::shut_out())
        park_thread();
    host_call([ts] { PyEval_RestoreThread(ts); });
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

}  // namespace vantry
