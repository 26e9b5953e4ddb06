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
// A wait looks every `check_interval` whether its caller gives it up (the
// host's signal handlers raised, on the thread that runs them): a decode
// that waits behind a stuck one can then be interrupted as any blocking
// call of the host's can, and its turn passes to the next in line.
// A child made by fork() starts with nothing reserved: the parent's
// decodes are not the child's.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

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

    /// How often a wait asks whether its caller gives it up.
    static constexpr std::chrono::milliseconds check_interval{50};

    /// Reserves `bytes`, waiting for its turn and for the room; returns
    /// what to release.
    uint64_t reserve(uint64_t bytes) {
        uint64_t charge = 0;
        reserve(bytes, charge, [] { return false; });
        return charge;
    }

    /// The same, asking `give_up()` (without the budget's lock, so that it
    /// may take the interpreter lock) every `check_interval` while it
    /// waits: true gives the wait up, reserving nothing, and returns false.
    template <typename GiveUp> bool reserve(uint64_t bytes, uint64_t &charge, GiveUp &&give_up) {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t ticket = next_ticket_++;
        auto ask_at = std::chrono::steady_clock::now() + check_interval;
        while (!(serving_ == ticket && fits(bytes))) {
            cv_.wait_until(lock, ask_at);
            if (std::chrono::steady_clock::now() < ask_at)
                continue;
            ask_at = std::chrono::steady_clock::now() + check_interval;
            lock.unlock();
            bool stop = give_up();
            lock.lock();
            if (stop && !(serving_ == ticket && fits(bytes))) {
                leave_locked(ticket);
                lock.unlock();
                cv_.notify_all();
                return false;
            }
        }
        charge = charge_of(bytes);
        reserved_ += charge;
        advance_locked();
        lock.unlock();
        cv_.notify_all();  // the next in turn may fit as well
        return true;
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
        return next_ticket_ - serving_ - left_.size();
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

    /// The turn passes on, over the tickets of waits given up.
    void advance_locked() {
        ++serving_;
        for (auto it = std::find(left_.begin(), left_.end(), serving_); it != left_.end();
             it = std::find(left_.begin(), left_.end(), serving_)) {
            left_.erase(it);
            ++serving_;
        }
    }

    /// A wait given up: its turn, when it is its turn now, passes on at
    /// once; else it is skipped when it comes.
    void leave_locked(uint64_t ticket) {
        if (serving_ == ticket)
            advance_locked();
        else
            left_.push_back(ticket);
    }

    /// The fork handler, in the child: only the forking thread lives here,
    /// and it reserves nothing while it forks; the lock may have been held
    /// by a thread that does not.
    void reset_in_child() {
        new (&mutex_) std::mutex;
        new (&cv_) std::condition_variable;
        // The list's memory may be in use by a thread that does not exist
        // here: let go, never touched again.
        new (&left_) std::vector<uint64_t>;
        reserved_ = 0;
        next_ticket_ = serving_ = 0;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t total_;
    uint64_t reserved_ = 0;
    uint64_t next_ticket_ = 0, serving_ = 0;
    std::vector<uint64_t> left_;  // tickets of waits given up, not yet served
};

}  // namespace vantry
