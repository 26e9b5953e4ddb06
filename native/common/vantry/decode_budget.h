// One memory budget for every decode of the process.
//
// Each decode is bounded on its own (decode_limits.h); this bounds them
// together. A decode reserves its memory limit before it is handed to a
// decoder process and returns it when that process has answered or ended,
// so that the limits of the decodes running at once never add up to more
// than the budget, or than one decode's limit: a decode whose own limit is
// above the whole budget waits until nothing else runs, and then runs
// alone. Waiters are served in turn, so that a large decode is not passed
// over for ever by small ones.
//
// The default is a quarter of the memory that the process may use
// (process_share.h), at most 1.5 GB: enough for several photos of 12
// megapixels at once, while two files near the pixel limit never decode
// together. A host may set its own.
//
// Pure C++, used without the interpreter lock; a wait holds only the
// budget's own lock, which nothing holds while it waits on anything else.
// A child made by fork() starts with nothing reserved: the parent's
// decodes are not the child's.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include <pthread.h>

#include <vantry/process_share.h>

namespace vantry {

class decode_budget {
public:
    /// The most that the default budget is (bytes).
    static constexpr uint64_t default_cap = uint64_t(1536) << 20;

    /// The budget of this process, made on first use; never destroyed.
    static decode_budget &get() {
        static decode_budget *budget = [] {
            auto *b = new decode_budget;
            pthread_atfork(nullptr, nullptr, [] { decode_budget::get().reset_in_child(); });
            return b;
        }();
        return *budget;
    }

    /// The default budget of this process: a quarter of the memory it may
    /// use, at most `default_cap`.
    static uint64_t default_total() {
        uint64_t memory = usable_memory();
        return memory ? std::min(default_cap, std::max<uint64_t>(memory / 4, 1)) : default_cap;
    }

    uint64_t total() {
        std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }

    /// Sets the budget (bytes, at least 1): decodes that wait are
    /// measured against it from now on.
    void set_total(uint64_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            total_ = std::max<uint64_t>(bytes, 1);
        }
        cv_.notify_all();
    }

    /// Reserves `bytes` if that fits now and no decode waits for its turn;
    /// `charge` is then what to release.
    bool try_reserve(uint64_t bytes, uint64_t &charge) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (serving_ != next_ticket_ || !fits(bytes))
            return false;
        charge = charge_of(bytes);
        reserved_ += charge;
        return true;
    }

    /// Reserves `bytes`, waiting for its turn and for the room; returns
    /// what to release.
    uint64_t reserve(uint64_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t ticket = next_ticket_++;
        cv_.wait(lock, [&] { return serving_ == ticket && fits(bytes); });
        uint64_t charge = charge_of(bytes);
        reserved_ += charge;
        ++serving_;
        lock.unlock();
        cv_.notify_all();  // the next in turn may fit as well
        return charge;
    }

    void release(uint64_t charge) {
        if (!charge)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reserved_ -= std::min(charge, reserved_);
        }
        cv_.notify_all();
    }

    /// What the decodes running now reserved (for the tests' hooks).
    uint64_t reserved() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reserved_;
    }

    /// How many decodes wait for their turn now (for the tests' hooks).
    uint64_t waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_ticket_ - serving_;
    }

private:
    decode_budget() : total_(default_total()) {}

    /// A decode holds its whole limit, above the budget too: were it
    /// charged less, a budget raised meanwhile would let others run beside
    /// it past both the budget and its own limit.
    static uint64_t charge_of(uint64_t bytes) { return std::max<uint64_t>(1, bytes); }
    /// One above the whole budget fits only when nothing is reserved: it
    /// runs alone.
    bool fits(uint64_t bytes) const {
        return reserved_ == 0 || (reserved_ <= total_ && charge_of(bytes) <= total_ - reserved_);
    }

    /// The fork handler, in the child: only the forking thread lives here,
    /// and it reserves nothing while it forks; the lock may have been held
    /// by a thread that does not.
    void reset_in_child() {
        new (&mutex_) std::mutex;
        new (&cv_) std::condition_variable;
        reserved_ = 0;
        next_ticket_ = serving_ = 0;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t total_;
    uint64_t reserved_ = 0;
    uint64_t next_ticket_ = 0, serving_ = 0;
};

}  // namespace vantry
