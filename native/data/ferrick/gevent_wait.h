#pragma once

// The wait of a decode that a gevent greenlet makes: in a gevent thread pool
// of the library's own, so that the hub's other greenlets run meanwhile.

#include "state.h"

namespace {

/// The hub of gevent's loop when what runs is a greenlet that may wait
/// through it (this thread has a hub, and the caller is not the hub
/// itself); null otherwise, where blocking the thread blocks nobody else's
/// work.
nb::object gevent_hub() {
    auto &s = S::get();
    PyObject *get_hub = loaded_attribute(s.get_hub_if_exists, s.modules.ptr(), s.hub_local_module,
                                         s.get_hub_if_exists_name);
    PyObject *getcurrent =
        loaded_attribute(s.getcurrent, s.modules.ptr(), s.greenlet_module, s.getcurrent_name);
    if (!get_hub || !getcurrent)
        return {};
    nb::object hub = checked(host_api(PyObject_CallNoArgs, get_hub));
    if (hub.is_none() || checked(host_api(PyObject_CallNoArgs, getcurrent)).is(hub))
        return {};
    return hub;
}

/// The gevent thread pool that the decode waits of `hub`'s greenlets go to:
/// the library's own, of as many threads as decoder processes, so that
/// waits for the memory budget or a process never take the hub's shared
/// pool from the host's own blocking calls (its resolver, its file reads).
/// Kept on the hub, so that it goes with it (its idle threads end); made
/// anew in a forked child, where the parent's threads are not. A hub that
/// keeps no attributes lends its own pool.
nb::object decode_thread_pool(nb::handle hub) {
    auto &s = S::get();
    long pid = (long) getpid();
    PyObject *found = nullptr;
    if (host_api(_PyObject_LookupAttr, hub.ptr(), s.decode_pool_attribute.ptr(), &found) < 0)
        throw_pending();
    nb::object kept = nb::steal(found);
    if (kept.is_valid() && PyTuple_CheckExact(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 2 &&
        PyLong_AsLong(PyTuple_GET_ITEM(kept.ptr(), 1)) == pid)
        return nb::borrow(PyTuple_GET_ITEM(kept.ptr(), 0));
    PyErr_Clear();  // a record of no pid of ours is replaced
    PyObject *type = loaded_attribute(s.threadpool_type, s.modules.ptr(), s.threadpool_module,
                                      s.threadpool_type_name);
    if (!type) {
        // gevent loads its pool's module when it makes the hub's own pool.
        nb::object shared = get_attr(hub, s.threadpool);
        type = loaded_attribute(s.threadpool_type, s.modules.ptr(), s.threadpool_module,
                                s.threadpool_type_name);
        if (!type)
            return shared;
    }
    nb::object size = checked(PyLong_FromSize_t(decoder_pool::get().size()));
    nb::object pool = invoke(type, {size, hub, s.decode_pool_idle}, s.decode_pool_kwnames);
    nb::object record = checked(PyTuple_Pack(2, pool.ptr(), nb::int_(pid).ptr()));
    if (host_api(PyObject_SetAttr, hub.ptr(), s.decode_pool_attribute.ptr(), record.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw_pending();
        PyErr_Clear();
        call_method(pool, s.kill, {});
        return get_attr(hub, s.threadpool);
    }
    return pool;
}

/// Runs `work` (pure C++) without the interpreter lock: in gevent's native
/// thread pool when a greenlet calls (the library's own, see
/// `decode_thread_pool`), so that the others run while it
/// waits, else on this thread. The work is copied, and may use nothing on
/// the caller's stack: a greenlet's stack is another greenlet's while it
/// waits. The work may use what the caller keeps on the heap, and the
/// caller's memory that it was given, so the greenlet leaves only once the
/// work is over, whatever is raised where (in the wait, or in the look at
/// whether the work is done): an error raised meanwhile (the greenlet
/// killed, a timeout) calls `abandon`, which tells the work to give up,
/// and is raised once the work has ended.
template <typename Work, typename Abandon> void run_blocking(Work work, Abandon abandon) {
    nb::object hub = gevent_hub();
    if (!hub.is_valid()) {
        without_gil([&] {
            work();
            return true;
        });
        return;
    }
    auto &s = S::get();
    // Set by the pool's thread once the work is over: the one sure sign
    // that the caller's memory is free again.
    auto over = std::make_shared<std::atomic<bool>>(false);
    nb::object task = guarded_function([work, over] {
        struct mark {
            std::atomic<bool> &over;
            ~mark() { over.store(true, std::memory_order_release); }
        } done{*over};
        without_gil([&] {
            work();
            return true;
        });
    });
    nb::object pending = call_method(decode_thread_pool(hub), s.spawn, {task});
    std::optional<nb::python_error> interrupted;
    auto keep = [&](nb::python_error &e) {
        if (interrupted)
            return;
        interrupted.emplace(std::move(e));
        abandon();
    };
    for (;;) {
        try {
            call_method(pending, s.get, {});
            break;  // the task is over
        } catch (nb::python_error &e) {
            keep(e);
        }
        if (over->load(std::memory_order_acquire))
            break;
        try {
            if (truthy(call_method(pending, s.ready, {})))
                break;  // over (a task refused before its work ran included)
        } catch (nb::python_error &e) {
            keep(e);
        }
    }
    if (interrupted)
        throw std::move(*interrupted);
}

}  // namespace
