// The exit door: native entry points and interpreter exit.
//
// On CPython 3.12 a thread that takes the interpreter lock again once
// finalization has begun is ended with pthread_exit. The forced unwinding
// that follows runs through whatever C++ frames the thread is in: a noexcept
// frame (nanobind's dispatcher among them) calls std::terminate, and
// destructors release Python objects without the interpreter lock. So no
// thread other than the exiting one may be inside native code once
// finalization starts, and one that is still there when it starts never
// unwinds: it is parked (blocked for good, without the interpreter lock,
// running no destructor), as newer interpreters park their daemon threads.
// A parked thread keeps whatever host lock it holds, the library's own
// among them (a class creation hook or a step may be running under one);
// the exiting thread is refused such a lock instead of waiting for it
// (`acquire_lock`, pyops.h).
//
// Every native entry point counts itself in and out through `entry_guard`.
// When the module loads it registers a handler with the host's `atexit`
// (those run before the interpreter ends daemon threads): the handler closes
// the door, wakes the native loops that asked to be woken, and waits, with
// the interpreter lock released and for a bounded time, until no call is in
// flight. From then on an entry point on any other thread refuses at once
// with RuntimeError, before it calls back into Python. The thread that runs
// the exit keeps working, so a host's own exit handlers may still use the
// library.
//
// A call that outlasts that wait meets the end of its thread, which parks
// it before any native frame unwinds:
//   - the thread's outermost entry point arms a clean-up handler of the C
//     library (see `park_if_exiting`), which the forced unwind runs at its
//     very first frame, inside the C library: however the native code
//     reached host code (a helper of the layer, a nanobind call, iteration
//     or conversion of a host object, a raw C API call), nothing native has
//     run a destructor when the thread parks. This is what makes a call
//     into host code safe: any spelling of it is safe inside a counted
//     entry, and the one thing a call site must do is to be inside one;
//   - work done without the interpreter lock (nogil.h) checks the door
//     before it takes the lock back, and parks when it is closed.
// `host_call` and every entry point also catch the forced unwind and park
// there: a second net, which costs nothing while no thread is ended. A call
// site never relies on it.
//
// Platform: the parking handler is the cleanup-handler chain of glibc,
// declared here by hand, and the end of daemon threads that it catches is
// CPython 3.12's (`_Py_IsFinalizing` among its internals). Anything else
// stops the build here.
//
// Each extension module has its own door (the header's inline state is
// private to each shared object), which is enough: a call that passes
// through two modules is counted in both.
//
// A child process made by fork() has only the forking thread: the door's
// fork handler counts only that thread's own frames in flight there.
//
// The door stands below the rest of the shared layer: it builds on
// nanobind and the C library alone, and everything else builds on it.
#pragma once

#include <nanobind/nanobind.h>

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#if !defined(__GLIBC__)
#error "halvorn.vantry: the exit door parks threads through glibc's cleanup-handler chain; it builds on Linux with glibc only"
#endif
#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "halvorn.vantry: the exit door relies on how CPython 3.12 ends daemon threads at exit; it builds for CPython 3.12 only"
#endif

namespace vantry {

namespace nb = nanobind;

namespace detail {

struct exit_door {
    std::atomic<long> in_flight{0};
    std::atomic<bool> closed{false};
    std::atomic<unsigned long> closer{0};
    bool installed = false;  // written under the interpreter lock
    // Weak set of threading.Event objects to set when the door closes.
    // Deliberately never released: it must not be freed by a static
    // destructor after the interpreter has gone.
    PyObject *wakers = nullptr;
    PyObject *add_name = nullptr;  // "add", interned with the set
};

inline exit_door &door() {
    static exit_door d;
    return d;
}

/// What the door keeps of each thread: its native frames counted in, and
/// its parking record (made at its first entry). Constant-initialised, so
/// that an entry reaches it with one thread-local look-up and no guard.
struct thread_entry {
    long depth;
    _pthread_cleanup_buffer *record;
};
inline thread_local thread_entry own_thread = {0, nullptr};

/// How long the exiting thread waits for calls in flight to leave.
constexpr std::chrono::milliseconds exit_wait{1000};

[[noreturn]] inline void refuse_entry() {
    PyErr_SetString(PyExc_RuntimeError,
                    "halvorn.vantry: the interpreter is exiting; native calls "
                    "from other threads are refused");
    throw nb::python_error();
}

/// True when the door is closed to this thread: it is closed and this is
/// not the thread that runs the exit.
inline bool shut_out() {
    auto &d = door();
    return d.closed.load(std::memory_order_seq_cst) &&
           d.closer.load() != PyThread_get_thread_ident();
}

}  // namespace detail

/// True once the door has closed: native loops leave at their next check.
inline bool exit_closing() {
    return detail::door().closed.load(std::memory_order_acquire);
}

/// Parks the calling thread for good: the interpreter is ending it, and
/// neither unwinding its native frames nor taking the interpreter lock back
/// is safe. It holds no interpreter lock here, leaves the count of calls in
/// flight (so the exit does not wait for it) and blocks until the process
/// ends. The C library's clean-up handler (`park_if_exiting`) calls it
/// before any destructor of a native frame has run.
[[noreturn]] inline void park_thread() noexcept {
    auto &d = detail::door();
    d.in_flight.fetch_sub(detail::own_thread.depth, std::memory_order_seq_cst);
    detail::own_thread.depth = 0;
    for (;;)
        pause();
}

namespace detail {

// The C library's cleanup-handler chain of the calling thread (the form
// that pthread_cleanup_push took before handlers became C++ destructors).
// The C library runs these handlers as its forced unwind reaches the frame
// that holds each record, *before* that frame's own clean-up; a record that
// lives on the heap, not on the thread's stack, counts as reached at the
// very first frame. So a record pushed when a thread enters native code
// lets the thread be parked inside the C library's unwinder, before any
// native frame, whatever host code it was ended in and however the native
// code called that host code.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer *buffer,
                                      void (*routine)(void *), void *arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *buffer, int execute);

/// Called by the C library when the thread is being ended while it is
/// inside native code. Ended after the door closed, or once the interpreter
/// is finalizing (a module whose first load is still running when exit
/// begins has had no exit handler of its own yet), it is the interpreter
/// ending it: park. Any other end of the thread goes on as before.
__attribute__((no_sanitize("address", "undefined"))) inline void park_if_exiting(void *) {
    if (door().closed.load(std::memory_order_seq_cst) || _Py_IsFinalizing())
        park_thread();
}

/// Owns a thread's parking record and frees it with the thread.
struct park_record_owner {
    _pthread_cleanup_buffer *record = nullptr;
    ~park_record_owner() {
        own_thread.record = nullptr;
        delete record;
    }
};

/// The thread's parking record, made on its first entry.
inline _pthread_cleanup_buffer *park_record(thread_entry &t) {
    if (NB_LIKELY(t.record != nullptr))
        return t.record;
    static thread_local park_record_owner owner;
    owner.record = t.record = new _pthread_cleanup_buffer();
    return t.record;
}

}  // namespace detail

/// Runs `call`, one call into the host's code, so that the end of the
/// thread at interpreter exit (a forced unwind out of the call) parks the
/// thread right here: the second net (the parking record of the entry
/// parks it first). `call` must hold nothing that needs a destructor: the
/// C API call itself, or a call through nanobind with borrowed arguments.
///
/// The forced unwind carries no C++ object, so the handler's reference is
/// bound to null: the one place where the undefined-behaviour sanitizer's
/// checks must not look (they stay on in the functions it calls).
template <typename Call>
__attribute__((no_sanitize("undefined"))) inline decltype(auto) host_call(Call &&call) {
    try {
        return std::forward<Call>(call)();
    } catch (abi::__forced_unwind &) {
        park_thread();
    }
}

/// `fn(args...)` for a C API function that may run host code, through
/// `host_call`.
template <typename Fn, typename... Args> inline auto host_api(Fn *fn, Args... args) {
    return host_call([&] { return fn(args...); });
}

/// Counts a native call in and out. Construct it first thing in an entry
/// point; it throws (a pending RuntimeError) when the door is closed and
/// this is not the exiting thread.
class entry_guard {
public:
    entry_guard() {
        auto &d = detail::door();
        // Count in first, then look: either the closing thread sees this
        // call in flight and waits for it, or this call sees the door shut.
        d.in_flight.fetch_add(1, std::memory_order_seq_cst);
        if (NB_UNLIKELY(detail::shut_out())) {
            d.in_flight.fetch_sub(1, std::memory_order_seq_cst);
            detail::refuse_entry();
        }
        // The outermost native frame of the thread arms the parking
        // handler: from here on, however the thread reaches host code, the
        // interpreter's end of the thread parks it before any native frame
        // is unwound.
        if (thread_.depth++ == 0)
            detail::_pthread_cleanup_push(detail::park_record(thread_), detail::park_if_exiting,
                                          nullptr);
    }
    ~entry_guard() {
        if (--thread_.depth == 0)
            detail::_pthread_cleanup_pop(thread_.record, 0);
        detail::door().in_flight.fetch_sub(1, std::memory_order_seq_cst);
    }
    entry_guard(const entry_guard &) = delete;
    entry_guard &operator=(const entry_guard &) = delete;

private:
    // Looked up once per entry: every access to a shared object's
    // thread-local data is a call into the C library.
    detail::thread_entry &thread_ = detail::own_thread;
};

/// Asks the door to set `event` (a threading.Event) when it closes, so that
/// a native loop waiting on it leaves at once. Held weakly.
inline void wake_on_exit(nb::handle event) {
    auto &d = detail::door();
    if (!d.wakers) {
        nb::object weak_set = nb::module_::import_("weakref").attr("WeakSet")();
        nb::object add_name = nb::steal(PyUnicode_InternFromString("add"));
        if (!add_name.is_valid())
            throw nb::python_error();
        d.wakers = weak_set.release().ptr();
        d.add_name = add_name.release().ptr();
    }
    // The set's `add` is Python code, and a native loop hands its event
    // over on its own thread, which exit may end inside it. The call is the
    // interpreter's own function, not an inline one built here: the address
    // sanitizer leaves the stack marks of frames that a forced unwind skips,
    // and the parked thread would run into them.
    PyObject *added = host_api(PyObject_CallMethodObjArgs, d.wakers, d.add_name, event.ptr(),
                               (PyObject *) nullptr);
    if (!added)
        throw nb::python_error();
    Py_DECREF(added);
}

namespace detail {

inline void wake_loops() {
    auto &d = door();
    if (!d.wakers)
        return;
    // Each waker is set on its own; one that fails does not keep the
    // others asleep, and exit goes on.
    PyObject *items = PySequence_List(d.wakers);
    if (!items) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        PyObject *r = PyObject_CallMethod(PyList_GET_ITEM(items, i), "set", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
    }
    Py_DECREF(items);
}

/// When the doors stop waiting: one short wait at exit in all, however many
/// of the extension modules a call in flight passes through. The first door
/// to close sets it, in the interpreter's dictionary for extension data,
/// which every module of the process sees.
inline std::chrono::steady_clock::time_point shared_deadline() {
    using clock = std::chrono::steady_clock;
    auto fallback = clock::now() + exit_wait;
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!shared)
        return fallback;
    const char *key = "halvorn.vantry.exit_deadline";
    PyObject *known = PyDict_GetItemString(shared, key);  // borrowed
    if (known && PyLong_Check(known)) {
        long long ticks = PyLong_AsLongLong(known);
        if (!PyErr_Occurred())
            return clock::time_point(clock::duration(ticks));
        PyErr_Clear();
    }
    PyObject *ticks = PyLong_FromLongLong((long long) fallback.time_since_epoch().count());
    if (!ticks || PyDict_SetItemString(shared, key, ticks))
        PyErr_Clear();
    Py_XDECREF(ticks);
    return fallback;
}

/// The atexit handler: closes the door and waits for calls in flight.
inline void close_door() {
    auto &d = door();
    d.closer.store(PyThread_get_thread_ident());
    d.closed.store(true, std::memory_order_seq_cst);
    wake_loops();
    // The exiting thread's own native frames (if exit runs inside one)
    // never leave while it waits here.
    long own = own_thread.depth;
    auto deadline = shared_deadline();
    Py_BEGIN_ALLOW_THREADS
    while (d.in_flight.load(std::memory_order_seq_cst) > own &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    Py_END_ALLOW_THREADS
}

}  // namespace detail

namespace detail {

/// The C library's fork handler, in the child: only the forking thread
/// lives on there, so only its own native frames are in flight, and a door
/// that another thread closed is open again (that thread's exit is not
/// happening in the child; the child's own exit closes the door anew).
inline void reset_door_in_child() {
    auto &d = door();
    d.in_flight.store(own_thread.depth, std::memory_order_seq_cst);
    if (d.closer.load() != PyThread_get_thread_ident()) {
        d.closed.store(false, std::memory_order_seq_cst);
        d.closer.store(0);
    }
}

}  // namespace detail

/// Registers the door's exit handler and its fork handler once per
/// extension module, when the module loads.
inline void install_exit_guard() {
    auto &d = detail::door();
    if (d.installed)
        return;
    nb::object handler = nb::cpp_function([] { detail::close_door(); },
                                          nb::name("_vantry_close_exit_door"));
    nb::module_::import_("atexit").attr("register")(handler);
    if (int failed = pthread_atfork(nullptr, nullptr, detail::reset_door_in_child)) {
        PyErr_Format(PyExc_ImportError, "halvorn.vantry: no fork handler (error %d)", failed);
        throw nb::python_error();
    }
    d.installed = true;
}

}  // namespace vantry
