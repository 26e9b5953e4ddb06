// What the workflow engine (halvorn.vantry.workflow.brannock) knows of its
// callers while they use it.
//
// A caller is what runs a request: an OS thread and, where greenlet is
// loaded, its current greenlet. Nothing about a request is kept per thread
// or in the calling context (greenlets share their thread, and copies of
// one context run in many greenlets and threads): which caller holds a
// session lock, which lock a caller waits for, which sessions it serves and
// which requests the engine makes itself are kept against the callers, in
// the four records of `engine_records`, indexed by caller and by lock or
// session, for as long as each lasts.
//
// Every record is read and changed with the interpreter lock held and no
// host code run in between, so that a check and the change it allows are
// one step for every other caller: the interpreter lock is the records'
// only lock, and nothing here waits. An entry's references go only once it
// has left its record, as dropping them may run host code (a finalizer)
// that makes a request and reads the records.
//
// The tables are tsl::robin_map, the hash map that nanobind itself carries
// and links every module with: open addressing in one array, so that
// finding, adding and taking out an entry allocates nothing once the table
// has grown to the entries in use, and costs the same however many entries
// other callers have.
//
// Header only, like common.h; only the engine's module includes it.
#pragma once

#include "common.h"
#include "pyops.h"

#include <tsl/robin_map.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vantry {

namespace detail {

/// Spreads an address or identifier over the bits that a hash table's
/// mask keeps (addresses are aligned; identifiers count up).
inline std::size_t spread(std::uint64_t x) {
    x = (x ^ (x >> 4)) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(x ^ (x >> 32));
}

inline std::size_t spread(const void *p) { return spread(reinterpret_cast<std::uintptr_t>(p)); }

struct address_hash {
    std::size_t operator()(PyObject *p) const { return spread(p); }
};

}  // namespace detail

/// A caller: what runs a request. Its thread, by the unique identifier of
/// the thread's interpreter state (never given to another thread, unlike
/// an OS thread's ident), and, where greenlet is loaded, the greenlet that
/// runs on it unless that is the thread's main one, which stands for the
/// thread itself. The greenlet is known by its weak reference, which a
/// record holds while it names the caller: a new greenlet that takes over
/// the address of one that has gone gets a reference of its own, while a
/// greenlet that its host lets go can still be collected (and killed)
/// inside a request.
struct caller {
    std::uint64_t thread = 0;
    nb::object greenlet;  // the weak reference, or none for the thread

    bool operator==(const caller &other) const {
        return thread == other.thread && greenlet.ptr() == other.greenlet.ptr();
    }
};

struct caller_hash {
    std::size_t operator()(const caller &c) const {
        return detail::spread(c.thread) ^ detail::spread(c.greenlet.ptr());
    }
};

/// A session lock as the engine's callers hold it. The lock's own idea of
/// its holder is a thread (or, under gevent's patching, a greenlet); a
/// caller is what the engine serves, and several may share a thread.
struct claim {
    nb::object lock;
    caller holder;
    Py_ssize_t count = 0;  // the holds taken through the engine
};

/// A caller serving a request on a session.
struct serving {
    caller who;
    PyObject *session = nullptr;

    bool operator==(const serving &other) const {
        return who == other.who && session == other.session;
    }
};

// By the session alone: few callers serve one session at a time.
struct serving_hash {
    std::size_t operator()(const serving &s) const { return detail::spread(s.session); }
};

/// A request that the engine itself makes inside one it serves (an
/// automatic submit, its own way back), known by the very record it built.
struct own_request {
    nb::object request;
    nb::object session;
    caller maker;
    bool way_back;
    bool claimed;
};

class engine_records {
public:
    /// The caller that runs now. greenlet may be imported after the engine:
    /// until it is, no greenlet but a thread's main one can run, and that
    /// one stands for its thread.
    caller current_caller() {
        caller me{PyThreadState_GetID(PyThreadState_Get()), {}};
        if (PyObject *getcurrent = greenlet_getcurrent()) {
            nb::object current = checked(host_api(PyObject_CallNoArgs, getcurrent));
            // The main greenlet has no parent; every other one has.
            if (!get_attr(current, parent_).is_none())
                me.greenlet = PyType_SUPPORTS_WEAKREFS(Py_TYPE(current.ptr()))
                                  ? checked(PyWeakref_NewRef(current.ptr(), nullptr))
                                  : std::move(current);
        }
        return me;
    }

    // -- claims

    /// True when the engine gave `lock` to a caller other than `me`.
    bool held_by_other(nb::handle lock, const caller &me) const {
        auto found = claims_.find(lock.ptr());
        return found != claims_.end() && !(found->second.holder == me);
    }

    /// Records one more hold of `lock`, which `me` has just taken. A claim of
    /// another caller that is still standing is one whose holder gave the
    /// lock back without the engine (a host that took it through
    /// `_acquire_live_session` releases it itself): the lock was free.
    void add_claim(nb::handle lock, const caller &me) {
        auto found = claims_.find(lock.ptr());
        if (found == claims_.end()) {
            claims_.emplace(lock.ptr(), claim{nb::borrow(lock), me, 1});
            return;
        }
        claim &c = found.value();
        if (c.holder == me) {
            ++c.count;
            return;
        }
        caller gone = std::exchange(c.holder, me);
        c.count = 1;
    }

    /// Takes back one hold of `lock` by `me`; the last one ends the claim.
    void drop_claim(nb::handle lock, const caller &me) {
        auto found = claims_.find(lock.ptr());
        if (found == claims_.end() || !(found->second.holder == me) || --found.value().count > 0)
            return;
        take_out(claims_, found);
    }

    /// Ends the claim of the lock of a session that has left the table,
    /// which no request takes through the table again. A host that took the
    /// lock through `_acquire_live_session` gives it back itself, without
    /// the engine: its claim would otherwise keep the lock and the caller
    /// for good.
    void forget_claim(nb::handle lock) {
        auto found = claims_.find(lock.ptr());
        if (found != claims_.end())
            take_out(claims_, found);
    }

    /// The holds that `me` has now, lock by lock: what a call that may take
    /// session locks for `me` is measured against should it fail.
    std::vector<std::pair<PyObject *, Py_ssize_t>> holds_of(const caller &me) const {
        std::vector<std::pair<PyObject *, Py_ssize_t>> out;
        for (const auto &entry : claims_)
            if (entry.second.holder == me)
                out.emplace_back(entry.first, entry.second.count);
        return out;
    }

    /// Gives back every hold that `me` took since `before` (`holds_of`):
    /// a call that failed after it took a session lock has no caller that
    /// would give it back. The error in flight wins over a failing release.
    void give_back_since(const caller &me,
                         const std::vector<std::pair<PyObject *, Py_ssize_t>> &before) {
        std::vector<std::pair<nb::object, Py_ssize_t>> taken;
        for (const auto &entry : claims_) {
            if (!(entry.second.holder == me))
                continue;
            Py_ssize_t had = 0;
            for (const auto &[lock, count] : before)
                if (lock == entry.first)
                    had = count;
            if (entry.second.count > had)
                taken.emplace_back(entry.second.lock, entry.second.count - had);
        }
        // Released once the walk is over: a release may run host code.
        for (const auto &[lock, extra] : taken)
            for (Py_ssize_t i = 0; i < extra; ++i)
                release_quietly(lock, me);
    }

    /// The locks claimed now.
    std::vector<nb::object> claimed_locks() const {
        std::vector<nb::object> out;
        for (const auto &entry : claims_)
            out.push_back(entry.second.lock);
        return out;
    }

    // -- taking and giving back a session lock

    /// Why a wait for a session lock would never end.
    enum class endless {
        no,
        // The lock counts its holder as this very thread (greenlets without
        // gevent's cooperative locks), which cannot run while the thread
        // waits.
        same_thread,
        // The holder waits, directly or through others, for a lock that the
        // caller holds.
        circle,
    };

    /// Takes a session lock for `me`, waiting while another caller holds it,
    /// unless the wait could never end: then nothing is taken, and the
    /// reason is given back.
    endless take(const caller &me, nb::handle lock) {
        if (held_by_other(lock, me) && owned_here(lock))
            return endless::same_thread;
        // No host code from the check to the record of the wait.
        if (held_by_other(lock, me) && closes_circle(me, lock))
            return endless::circle;
        {
            waiting wait(*this, me, lock);
            acquire_lock(lock, acquire_);
        }
        add_claim(lock, me);
        return endless::no;
    }

    /// Gives back one hold of a session lock that `me` took through the
    /// engine.
    void release(nb::handle lock, const caller &me) {
        drop_claim(lock, me);
        call_method(lock, release_);
    }

    /// `release` on the way out of an error, or where a failure would have
    /// nowhere to go: the error in flight wins over a failing release.
    void release_quietly(nb::handle lock, const caller &me) {
        drop_claim(lock, me);
        PyObject *r = host_api(PyObject_CallMethodNoArgs, lock.ptr(), release_.ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
    }

    // -- waits

    /// A caller's wait for a session lock, on record while it lasts.
    class waiting {
    public:
        waiting(engine_records &records, const caller &me, nb::handle lock)
            : records_(records), me_(me), lock_(lock.ptr()) {
            auto found = records_.waits_.find(me);
            if (found == records_.waits_.end())
                found = records_.waits_.emplace(me, std::vector<PyObject *>()).first;
            found.value().push_back(lock_);
        }
        ~waiting() {
            auto found = records_.waits_.find(me_);
            if (found == records_.waits_.end())
                return;
            std::vector<PyObject *> &locks = found.value();
            auto mine = std::find(locks.rbegin(), locks.rend(), lock_);
            if (mine != locks.rend())
                locks.erase(std::next(mine).base());
            if (locks.empty())
                take_out(records_.waits_, found);
        }
        waiting(const waiting &) = delete;
        waiting &operator=(const waiting &) = delete;

    private:
        engine_records &records_;
        caller me_;
        PyObject *lock_;
    };

    /// True when `me` waiting for `lock` would close a circle: the lock's
    /// holder waits, directly or through the holders of the locks it waits
    /// for, for a lock that `me` holds, so that no wait in it would ever
    /// end. Each wait is checked as it begins, so a circle never forms
    /// without the caller that closes it; the walk is bounded all the same.
    bool closes_circle(const caller &me, nb::handle lock) const {
        PyObject *at = lock.ptr();
        for (std::size_t step = 0; at && step <= claims_.size(); ++step) {
            auto found = claims_.find(at);
            if (found == claims_.end())
                return false;
            if (found->second.holder == me)
                return true;
            at = waited_for(found->second.holder);
        }
        return false;
    }

    // -- served sessions

    /// The sessions whose requests a caller is serving: a request that the
    /// engine makes inside one (an automatic submit, its own way back) is
    /// nested in the one that the host made. Each request takes out its own
    /// entry as it ends, not the newest one: greenlets that switch inside a
    /// step interleave requests, which then need not end in the order they
    /// began. An end (finish, clean-up, expiry) counts as a request on its
    /// session, so that its hooks cannot end the session a second time.
    class request_scope {
    public:
        request_scope(engine_records &records, const caller &me, nb::handle session)
            : records_(records), key_{me, session.ptr()} {
            auto found = records_.served_.find(key_);
            if (found == records_.served_.end())
                records_.served_.emplace(key_, 1);
            else
                ++found.value();
        }
        ~request_scope() {
            auto found = records_.served_.find(key_);
            if (found != records_.served_.end() && --found.value() == 0)
                take_out(records_.served_, found);
        }
        request_scope(const request_scope &) = delete;
        request_scope &operator=(const request_scope &) = delete;

    private:
        engine_records &records_;
        serving key_;
    };

    /// True when `me` is serving a request on `session`.
    bool serves(const caller &me, nb::handle session) const {
        return served_.find(serving{me, session.ptr()}) != served_.end();
    }

    // -- the engine's own requests

    /// Marks a request that the engine built for its session while the
    /// engine makes it. The mark travels with the record, not with the
    /// thread: a subclass's request override may switch to another
    /// greenlet, or first serve another session, before it hands the record
    /// on.
    class own_request_scope {
    public:
        own_request_scope(engine_records &records, nb::handle request, nb::handle session,
                          bool way_back)
            : records_(records), request_(request.ptr()), session_(session.ptr()) {
            own_request made{nb::borrow(request), nb::borrow(session), records.current_caller(),
                             way_back, false};
            auto found = records_.own_.find(session_);
            if (found == records_.own_.end())
                found = records_.own_.emplace(session_, std::vector<own_request>()).first;
            found.value().push_back(std::move(made));
        }
        ~own_request_scope() {
            auto found = records_.own_.find(session_);
            if (found == records_.own_.end())
                return;
            std::vector<own_request> &own = found.value();
            auto mine = std::find_if(own.rbegin(), own.rend(), [&](const own_request &r) {
                return r.request.ptr() == request_;
            });
            if (mine == own.rend())
                return;
            own_request gone = std::move(*mine);
            own.erase(std::next(mine).base());
            if (own.empty())
                take_out(records_.own_, found);
        }
        own_request_scope(const own_request_scope &) = delete;
        own_request_scope &operator=(const own_request_scope &) = delete;

    private:
        engine_records &records_;
        PyObject *request_;
        PyObject *session_;
    };

    /// When `request` is one the engine built for `session` and not yet
    /// served: takes it, once, and tells whether it is the engine's own way
    /// back. A subclass's override may hand on a record of its own making
    /// in place of the engine's (a copy with its input cleaned, say): a
    /// record of the same kind, on the same session, from the caller that
    /// the engine's record waits for, is that request.
    std::optional<bool> take_own_request(nb::handle request, nb::handle session,
                                         const caller &me) {
        if (own_.empty())
            return std::nullopt;
        auto found = own_.find(session.ptr());
        if (found == own_.end())
            return std::nullopt;
        std::vector<own_request> &own = found.value();
        for (own_request &r : own)
            if (r.request.is(request) && !r.claimed)
                return take(r);
        for (auto r = own.rbegin(); r != own.rend(); ++r)
            if (!r->claimed && r->maker == me && Py_IS_TYPE(request.ptr(), Py_TYPE(r->request.ptr())))
                return take(*r);
        return std::nullopt;
    }

private:
    template <typename Key, typename Value, typename Hash>
    using table = tsl::robin_map<Key, Value, Hash>;

    /// Takes the entry at `at` out of `map`; what it held, its key's
    /// references included, goes once the map is consistent again.
    template <typename Map>
    static void take_out(Map &map, typename Map::iterator at) {
        auto gone_key = at->first;
        auto gone = std::move(at.value());
        map.erase(at);
    }

    static bool take(own_request &r) {
        r.claimed = true;
        return r.way_back;
    }

    /// Whether `lock`, by its own account, is held where this caller runs:
    /// by this thread, or by this greenlet for a lock that gevent has
    /// patched.
    bool owned_here(nb::handle lock) {
        nb::object owned = optional_attr(lock, is_owned_);
        return owned.is_valid() && truthy(invoke(owned, {}));
    }

    /// The session lock that `who` waits for, or none: its newest wait,
    /// which is the one that blocks it.
    PyObject *waited_for(const caller &who) const {
        auto found = waits_.find(who);
        return found == waits_.end() || found->second.empty() ? nullptr : found->second.back();
    }

    /// greenlet's `getcurrent` once greenlet is loaded, or null.
    PyObject *greenlet_getcurrent() {
        return loaded_attribute(getcurrent_, modules_, greenlet_module_, getcurrent_name_);
    }

    // Claims. Key: a session lock, by address. Value: the caller that holds
    // it through the engine and its number of holds, with the lock itself.
    // From a caller's first hold until its last release through the engine,
    // or until the session leaves the table. Lock: the interpreter lock.
    table<PyObject *, claim, detail::address_hash> claims_;
    // Waits. Key: a caller. Value: the session locks it waits for, newest
    // last (a request that serves another session inside a step may wait
    // again). From the beginning of each wait to its end, taken or not.
    // Lock: the interpreter lock.
    table<caller, std::vector<PyObject *>, caller_hash> waits_;
    // Served sessions. Key: a caller and a session, by address. Value: the
    // number of requests (and ends) that caller serves on that session.
    // From the beginning of each request or end to its final clause. Lock:
    // the interpreter lock.
    table<serving, Py_ssize_t, serving_hash> served_;
    // The engine's own requests. Key: a session, by address. Value: the
    // requests the engine built for it, with their maker, oldest first.
    // From the building of the record until the engine's call of the
    // request returns. Lock: the interpreter lock.
    table<PyObject *, std::vector<own_request>, detail::address_hash> own_;

    // What finds a caller's greenlet: greenlet's `getcurrent` once greenlet
    // is loaded, and the interpreter's table of loaded modules, which lives
    // as long as it.
    nb::str greenlet_module_ = intern("greenlet._greenlet");
    nb::str getcurrent_name_ = intern("getcurrent");
    nb::str parent_ = intern("parent");
    // A session lock's operations.
    nb::str acquire_ = intern("acquire");
    nb::str release_ = intern("release");
    nb::str is_owned_ = intern("_is_owned");
    nb::object getcurrent_;
    PyObject *modules_ = PyImport_GetModuleDict();
};

}  // namespace vantry
