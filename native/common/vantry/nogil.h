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

namespace detail {
/// The thread state that `without_gil` released on this thread while its
/// work runs (null outside such work): what `with_gil_for_a_moment` takes
/// back.
inline thread_local PyThreadState *released_state = nullptr;
}  // namespace detail

/// Runs `work` (pure C++, returning a plain value) without the lock. Its
/// exception is carried past the point where the lock is taken back, which
/// is never inside a handler.
template <typename Work> inline auto without_gil(Work &&work) {
    using Result = decltype(work());
    Result result{};
    std::exception_ptr failure;
    PyThreadState *outer = detail::released_state;
    detail::released_state = PyEval_SaveThread();
    try {
        result = std::forward<Work>(work)();
    } catch (...) {
        failure = std::current_exception();
    }
    PyThreadState *ts = detail::released_state;
    detail::released_state = outer;
    if (detail::shut_out())
        park_thread();
    host_call([ts] { PyEval_RestoreThread(ts); });
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

/// From inside `without_gil`'s work, on its own thread: takes the lock back
/// for `fn` alone (a short look at the interpreter, such as running the
/// host's signal handlers while the work waits), then releases it again.
/// `fn` must not throw and must leave nothing of the interpreter's behind
/// it but its thread's pending exception. False, with `fn` not run, outside
/// such work or once the exit door has closed (the lock is not taken back
/// then; the work ends and its thread parks as `without_gil` says).
template <typename Fn> inline bool with_gil_for_a_moment(Fn &&fn) noexcept {
    PyThreadState *ts = detail::released_state;
    if (!ts || detail::shut_out())
        return false;
    host_call([ts] { PyEval_RestoreThread(ts); });
    std::forward<Fn>(fn)();
    detail::released_state = PyEval_SaveThread();
    return true;
}

}  // namespace vantry
