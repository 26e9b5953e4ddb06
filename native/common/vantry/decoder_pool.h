// Decoder processes: untrusted image bytes are decoded in separate
// processes whose memory and CPU time the kernel bounds, so that what a
// file costs stays bounded whatever the decoder does with it, and a crash
// of the decoder ends only its own process.
//
// The processes themselves, their start and their messages, are
// decoder_process.h.
//
// A child runs the file's bytes, and a file may take it over: the host
// trusts nothing it sends. Every exchange is non-blocking, under the
// decode's wall-clock guard; every size is bounded and checked against
// what was asked; a process that says anything out of turn is ended. A
// decode's budget is held until its child has ended.
//
// The pool holds up to one process per CPU that the process may use
// (process_share.h), started on first use and ended when idle; a batch of
// files is spread over as many as are free, so a collection's files decode
// in parallel, while one memory budget (decode_budget.h) bounds the sum of
// the decodes at once. A process that fails to start leaves its files to
// the others. Everything here is pure C++, run with the interpreter lock
// released; the pool's lock is never held while a decode is awaited.
//
// A child made by fork() never uses its parent's processes: the fork
// handler drops them there (closing the child's copies of their sockets,
// so that a process still sees its end when the parent goes) and the child
// starts its own. Every descriptor that the host keeps here is
// close-on-exec and above 3, whatever the host closed (a pixel file's is
// closed as soon as it is mapped). At interpreter exit nothing waits on a
// decoder process: its socket closes with the host, and it ends when it
// reads that. No thread of the pool's own runs: an idle process ends by
// itself, and the host lets go of its record at the next use.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <vantry/decode_budget.h>
#include <vantry/decoder_process.h>
#include <vantry/fork_gate.h>
#include <vantry/process_share.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantry {

/// The caller gave its wait for a decode up (the host's signal handler
/// raised): the batch returned its budget, ended the processes that owed
/// it a reply and handed the others back before this was thrown.
struct decode_interrupted : std::exception {
    const char *what() const noexcept override { return "decode interrupted"; }
};

/// Asked, without any lock of the pool's or the budget's, about every
/// `decode_budget::check_interval` while a decode waits (for the budget, a
/// free process or a reply): true gives the decode up.
using give_up_check = std::function<bool()>;

/// One decode: its input, and what came of it.
struct decode_job {
    const char *data = nullptr;
    size_t size = 0;
    bool want_pixels = false;
    uint64_t memory_bytes = 0, cpu_microseconds = 0;

    enum outcome : uint8_t {
        pending,
        decoded,        // height, width, channels, dtype (and pixels) are set
        no_image,       // the decoder answered with no image
        decoder_error,  // the decoder raised; `error_text` is its message
        out_of_memory,  // the decode needed more than its memory allowance
        out_of_cpu,     // ... more than its CPU time
        ended,          // the process ended otherwise (`signal` when killed)
        timed_out,      // the process outlasted the wall-clock guard
        refused,        // its reply was refused (`refusal` says why); the process was ended
    };
    outcome result = pending;
    int signal = 0, exit_status = 0;
    uint64_t height = 0, width = 0, channels = 0;  // channels 0: a 2-D picture
    std::string dtype;                             // numpy's dtype.str
    std::string error_text, log;
    std::string refusal;  // what was wrong with a refused reply
    int pixels_fd = -1;  // the memory file of the pixels, while the reply is read
    uint64_t pixels_bytes = 0;
    void *pixels = nullptr;  // the pixels, mapped from that file: the job's until taken

    decode_job() = default;
    decode_job(const decode_job &) = delete;
    decode_job &operator=(const decode_job &) = delete;
    ~decode_job() { drop_pixels(); }

    void drop_pixels() {
        fork_gate::get().close_kept(pixels_fd);  // listed when received (fork_gate.h)
        pixels_fd = -1;
        if (pixels)
            munmap(pixels, pixels_bytes);
        pixels = nullptr;
    }
};

/// Up to one decoder process per CPU that the process may use, shared by
/// every thread of the process.
class decoder_pool {
public:
    using clock = decoder_detail::clock;

    /// How long a free process waits for work before it is ended.
    static constexpr std::chrono::seconds default_idle_time{30};
    /// How many times in a row a batch starts a process that fails before
    /// it gives up (a missing or broken interpreter fails every time; a
    /// busy machine now and then).
    static constexpr int start_attempts = 3;

    /// The pool of this process, made on first use; never destroyed, so
    /// that no static destructor at exit touches a process in use.
    static decoder_pool &get() {
        static decoder_pool *pool = [] {
            auto *p = new decoder_pool;
            pthread_atfork(nullptr, nullptr, [] { decoder_pool::get().drop_in_child(); });
            return p;
        }();
        return *pool;
    }

    /// Runs every job, spread over free processes, each once the memory
    /// budget holds its limit. Without the interpreter lock. Throws
    /// decoder_start_error when jobs are left that no process could be
    /// started for.
    /// `give_up` (may be empty) is asked while the batch waits; when it
    /// says so, decode_interrupted is thrown, with the batch's budget
    /// returned and its processes ended or handed back clean.
    void run(const std::vector<decode_job *> &jobs, const decoder_command &command,
             const give_up_check &give_up = {}) {
        batch b{*this, decode_budget::get(), jobs, command, give_up};
        b.run();
    }

    /// The most processes at once: the CPUs the process may use, or fewer
    /// when the host capped them (0: no cap).
    size_t size() {
        size_t cpus = usable_cpus(), n;
        std::vector<decoder_process *> surplus;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cpus_ = cpus;
            surplus = trim_locked();
            n = limit();
        }
        end_all(surplus);
        return n;
    }
    void set_cap(size_t cap) {
        std::vector<decoder_process *> surplus;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cap_ = cap;
            surplus = trim_locked();
        }
        end_all(surplus);
        cv_.notify_all();
    }

    /// How long a free process lives without work.
    void set_idle_time(clock::duration idle) {
        idle_time_.store(idle.count(), std::memory_order_relaxed);
    }
    clock::duration idle_time() const { return clock::duration(idle_time_.load(std::memory_order_relaxed)); }
    uint64_t idle_microseconds() const {
        return (uint64_t) std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::microseconds>(idle_time()).count());
    }

    /// How long a new process may take to get ready (for the tests'
    /// hooks; decoder_detail::start_guard otherwise).
    void set_start_guard(clock::duration guard) { start_guard_.store(guard.count(), std::memory_order_relaxed); }
    clock::duration start_guard() const { return clock::duration(start_guard_.load(std::memory_order_relaxed)); }

    /// The pids of the live processes (for the tests' hooks); each
    /// decodes a file in a child of its own. Those that ended while free
    /// are let go first, as the next decode would.
    std::vector<pid_t> pids() {
        std::vector<decoder_process *> ended;
        std::vector<pid_t> out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended = trim_locked();
            for (auto *p : all_)
                out.push_back(p->pid);
        }
        end_all(ended);
        return out;
    }

private:
    decoder_pool() : cpus_(usable_cpus()) {}


    size_t limit() const { return cap_ ? std::min(cap_, cpus_) : cpus_; }

    /// A free process, and since when it has been free.
    struct free_process {
        decoder_process *process;
        clock::time_point since;
    };

    /// Processes for a batch, and why a start failed (empty if none did).
    struct taken {
        std::vector<decoder_process *> processes;
        std::string failure;
    };

    /// The free processes that the pool may not keep, taken out of it to
    /// be ended (without the lock): those that ended while free (killed by
    /// an operator or the kernel's out-of-memory killer, or that failed
    /// while starting), rather than handed a file whose refusal they would
    /// then seem to cause, and those above a limit that went down (the
    /// ones still starting first).
    std::vector<decoder_process *> trim_locked() {
        std::vector<decoder_process *> out;
        // A ready process ends by itself once idle for the idle time: the
        // host lets go of it a little before, so that no file is handed to
        // a process that is ending.
        clock::duration idle = idle_time();
        auto now = clock::now();
        auto retire_after = idle - std::min<clock::duration>(idle / 4, std::chrono::seconds(1));
        for (size_t i = idle_.size(); i-- > 0;)
            if (idle_[i].process->ended_while_free() ||
                (idle_[i].process->ready && now - idle_[i].since >= retire_after)) {
                out.push_back(idle_[i].process);
                idle_.erase(idle_.begin() + (long) i);
            }
        std::stable_partition(idle_.begin(), idle_.end(),
                              [](const free_process &f) { return !f.process->ready; });
        size_t live = all_.size() - out.size();
        while (!idle_.empty() && live > limit()) {
            out.push_back(idle_.front().process);
            idle_.erase(idle_.begin());
            --live;
        }
        for (auto *p : out)
            forget_locked(p);
        return out;
    }

    /// Takes up to `want` processes: free ones first (ready before those
    /// still starting), then new ones while the pool may grow; waits only
    /// when neither is there, and never hands out more than the limit.
    /// Empty only when every start failed; throws decoder_detail::os_error
    /// when the host ran short of what a start needs and no process could
    /// be had.
    taken take(size_t want, const decoder_command &command, const give_up_check &give_up = {}) {
        taken got;
        size_t to_start = 0;
        // Counted afresh: a host may change its affinity (a pre-fork
        // server's worker pins itself) or be moved to another group.
        size_t cpus = usable_cpus();
        std::vector<decoder_process *> ended;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cpus_ = cpus;
            for (;;) {
                auto out = trim_locked();
                ended.insert(ended.end(), out.begin(), out.end());
                if (!idle_.empty() || all_.size() + starting_ < limit())
                    break;
                // The wait for a free process, in slices: between them the
                // caller, without the pool's lock, may give it up.
                if (cv_.wait_for(lock, decode_budget::check_interval) == std::cv_status::timeout && give_up) {
                    lock.unlock();
                    bool stop = give_up();
                    lock.lock();
                    if (stop) {
                        lock.unlock();
                        end_all(ended);
                        throw decode_interrupted();
                    }
                }
            }
            while (!idle_.empty() && got.processes.size() < want) {
                got.processes.push_back(idle_.back().process);
                idle_.pop_back();
            }
            while (got.processes.size() + to_start < want && all_.size() + starting_ < limit()) {
                ++starting_;
                ++to_start;
            }
        }
        end_all(ended);
        int os_failure = 0;
        for (size_t i = 0; i < to_start; ++i) {
            decoder_process *p = nullptr;
            try {
                p = spawn_decoder(command, idle_microseconds(),
                                  (uint64_t) std::chrono::duration_cast<std::chrono::microseconds>(start_guard())
                                      .count());
            } catch (const decoder_start_error &e) {
                got.failure = e.what();
            } catch (const decoder_detail::os_error &e) {
                os_failure = e.err;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            --starting_;
            if (p) {
                all_.push_back(p);
                got.processes.push_back(p);
            }
        }
        if (to_start)
            cv_.notify_all();
        // The host ran short of something of its own (descriptors, most
        // likely): its own OSError, unless the batch has a process anyway.
        if (got.processes.empty() && os_failure)
            throw decoder_detail::os_error("decoder process", os_failure);
        return got;
    }

    /// Hands a process back to the pool, ready or still starting: it waits
    /// for the next batch, or ends when none comes in time.
    void give_back(decoder_process *p) {
        p->collect_starter();
        bool surplus;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            surplus = all_.size() > limit();  // the CPUs or the cap went down meanwhile
            if (surplus) {
                forget_locked(p);
            } else {
                idle_.push_back({p, clock::now()});
            }
        }
        if (surplus)
            end_all({p});
        cv_.notify_one();
    }

    /// Collects the processes that the host started for the free ones still
    /// starting, which end as soon as they have forked: a host that no
    /// longer decodes is left with no child of the pool's, and no thread
    /// of the pool's waits for them. Each is waited for up to `bound` (they
    /// are taken out of the free ones meanwhile), but for one whose ready
    /// message names itself: it is its own decoder, and lives on. One still
    /// starting after `bound` is left as it is, not killed: a slow start (a
    /// busy machine) is no fault, and its next use collects it, or ends it
    /// once it outlasts the start guard. The wait asks `give_up` (when
    /// given) every check interval, as every wait of a decode does, and
    /// ends when it gives up: the host's signal handlers run meanwhile.
    template <typename GiveUp> void collect_starters(clock::duration bound, GiveUp &&give_up) {
        std::vector<free_process> pending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto moved = std::stable_partition(idle_.begin(), idle_.end(), [](const free_process &f) {
                return f.process->ready || !f.process->starter_pending();
            });
            pending.assign(moved, idle_.end());
            idle_.erase(moved, idle_.end());
        }
        if (pending.empty())
            return;
        auto deadline = clock::now() + bound;
        bool asked_once = false;  // a wait that has not begun is not asked
        for (;;) {
            std::vector<pollfd> fds;
            bool handles = true;
            for (auto &f : pending) {
                decoder_process &p = *f.process;
                if (p.collect_starter())
                    continue;
                auto said = p.peek_ready();
                if (said == decoder_process::heard::itself)
                    continue;
                if (p.pidfd >= 0)
                    fds.push_back({p.pidfd, POLLIN, 0});
                else
                    handles = false;
                // Until it speaks, its message ends the wait too.
                if (said == decoder_process::heard::nothing)
                    fds.push_back({p.sock, POLLIN | POLLRDHUP, 0});
            }
            auto now = clock::now();
            if ((fds.empty() && handles) || now >= deadline || (asked_once && give_up()))
                break;
            asked_once = true;
            // A process without a handle is looked at again every few ms;
            // the caller is asked again after a check interval.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            long long slice = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  decode_budget::check_interval).count();
            ::poll(fds.data(), fds.size(), (int) std::min<long long>({left, slice, handles ? left : 5}));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            idle_.insert(idle_.end(), pending.begin(), pending.end());
        }
        cv_.notify_all();
    }

    /// Forgets a process that ended (or is ended now) and collects it;
    /// `killed_here`, when given, says whether it was still running and
    /// the host killed it.
    int retire(decoder_process *p, bool *killed_here = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            forget_locked(p);
        }
        cv_.notify_one();
        int status = p->end();
        if (killed_here)
            *killed_here = p->killed_here;
        delete p;
        return status;
    }

    void forget_locked(decoder_process *p) {
        auto it = std::find(all_.begin(), all_.end(), p);
        if (it != all_.end())
            all_.erase(it);
    }

    static void end_all(const std::vector<decoder_process *> &processes) {
        for (auto *p : processes)
            if (p) {
                p->end();
                delete p;
            }
    }

    /// The fork handler, in the child: the parent's processes are not the
    /// child's. Its copies of their sockets are closed (a process sees its
    /// end when the parent goes, whatever the child does), and the records
    /// are let go without waiting: only the forking thread lives here, and
    /// the lock may have been held by a thread that does not.
    void drop_in_child() {
        // Their descriptors are closed by the fork gate's own handler
        // (fork_gate.h), with those of processes that no list here holds
        // (being started, or being ended).
        new (&mutex_) std::mutex;
        new (&cv_) std::condition_variable;
        // The records (and the vectors' memory) may be in use by threads of
        // the parent that do not exist here: leaked, never touched again.
        new (&all_) std::vector<decoder_process *>;
        new (&idle_) std::vector<free_process>;
        starting_ = 0;
    }

    /// One caller's jobs on the processes it took, each handed out once
    /// the memory budget holds its limit. Every exchange with a process is
    /// non-blocking, bounded by the guard of its step (the start guard,
    /// then the decode's wall-clock guard over the request, the decode and
    /// the reply) and by the sizes the host allows: a process that misses a
    /// deadline, says anything out of turn or anything that does not fit
    /// what was asked is ended, and only the file it held is refused. A
    /// process that fails to start leaves its files to the others.
    struct batch {
        decoder_pool &pool;
        decode_budget &budget;
        const std::vector<decode_job *> &jobs;
        const decoder_command &command;
        const give_up_check &give_up;

        // How long the end of a batch waits for a process the host started
        // to fork (its interpreter's start, no more) before leaving it.
        static constexpr std::chrono::seconds starter_bound{5};

        enum phase : uint8_t {
            starting,  // reading the ready message
            free,      // owes nothing: anything it says is out of turn
            sending,   // writing the request and the file's bytes
            replying,  // reading the reply's header
            texting,   // reading the reply's texts
            reaping,   // waiting for the end of the file's child
        };
        struct slot {
            decoder_process *process;
            decode_job *job = nullptr;
            decoder_detail::clock::time_point deadline;
            phase step = starting;
            size_t done = 0;      // bytes of the current step moved so far
            uint64_t charge = 0;  // what the job reserved of the budget
            std::string failure;  // why it could not start, when it said
            std::string refusal;  // what was wrong with what it sent
            decoder_wire::request request{};
            decoder_wire::reply reply{};
            decoder_wire::ready hello{};
            decoder_wire::ended end{};
            int job_sock = -1;       // the host's end of the file's socket
            int parent_handle = -1;  // the handle the ready message carried
            size_t ended_done = 0;   // bytes of the end read so far
            bool reply_done = false, ended = false;
        };
        std::vector<slot> slots;
        size_t next = 0, finished = 0;
        // Jobs handed to a process that ended before it had any of them,
        // to be handed out again (first).
        std::vector<decode_job *> returned;
        // The budget reserved for the next job before the batch took a
        // process for it.
        decode_job *held_for = nullptr;
        uint64_t held = 0;
        int failed_starts = 0;  // in a row
        std::string start_failure;
        bool start_killed = false;  // the last failed start ended by a signal
        // When the caller was last asked whether it gives the batch up.
        decoder_detail::clock::time_point asked = decoder_detail::clock::now();

        /// Asks the caller, at most every check interval, whether it gives
        /// the batch up; throws decode_interrupted when it does (run()
        /// returns the budget and the processes).
        void check_given_up(bool now = false) {
            auto t = decoder_detail::clock::now();
            if (!give_up || (!now && t - asked < decode_budget::check_interval))
                return;
            asked = t;
            if (give_up())
                throw decode_interrupted();
        }

        void run() {
            try {
                loop();
            } catch (...) {
                release_all();
                drop_held();
                // Given up (the host's signal, most often): no waiting.
                pool.collect_starters(decoder_detail::clock::duration::zero(), [] { return true; });
                throw;
            }
            release_all();
            drop_held();
            // The files are decoded: a caller that gives up now stops
            // waiting for the starters (the exception its handlers raised
            // is pending), and they are collected at the pool's next use.
            pool.collect_starters(starter_bound, [this] { return give_up && give_up(); });
            if (finished < jobs.size())
                throw decoder_start_error(start_failure, start_killed);
        }

        void loop() {
            while (finished < jobs.size()) {
                if (slots.empty()) {
                    if (failed_starts >= start_attempts)
                        return;
                    // The budget first, then a process: a batch that waits
                    // its turn holds no process that others could use, nor
                    // one that could end meanwhile.
                    if (!held_for) {
                        // A wait the caller may give up (see check_given_up).
                        if (!budget.reserve(peek()->memory_bytes, held, [&] { return give_up && give_up(); }))
                            throw decode_interrupted();
                        held_for = peek();
                    }
                    taken got = pool.take(wanted(), command, give_up);
                    for (auto *p : got.processes)
                        add_slot(p);
                    if (!got.failure.empty())
                        start_failed(got.failure);
                    continue;
                }
                hand_out();
                give_back_spare();
                if (finished < jobs.size() && !slots.empty())
                    wait_for_any();
            }
        }

        size_t pending() const { return returned.size() + (jobs.size() - next); }
        decode_job *peek() const { return returned.empty() ? jobs[next] : returned.back(); }
        void pop() {
            if (!returned.empty())
                returned.pop_back();
            else
                ++next;
        }

        void drop_held() {
            if (held_for)
                budget.release(held);
            held_for = nullptr;
            held = 0;
        }

        /// A slot for a process taken from the pool: free when it is ready,
        /// else starting, within the start guard counted from its spawn (a
        /// process handed back while it started does not get a new one).
        void add_slot(decoder_process *p) {
            slot s{p};
            s.step = p->ready ? free : starting;
            s.deadline = p->spawned + pool.start_guard();
            slots.push_back(s);
        }

        /// How many processes the batch may use at once: as many of its
        /// next jobs as the budget holds together (at least one). More
        /// would only wait for the budget, at the memory of a process each.
        size_t wanted() const {
            uint64_t total = budget.total(), sum = 0;
            size_t n = 0;
            auto fits = [&](const decode_job *job) {
                if (__builtin_add_overflow(sum, job->memory_bytes, &sum) || (n && sum > total))
                    return false;
                ++n;
                return true;
            };
            bool more = true;
            for (size_t k = returned.size(); more && k-- > 0;)
                more = fits(returned[k]);
            for (size_t k = next; more && k < jobs.size(); ++k)
                more = fits(jobs[k]);
            return std::max<size_t>(n, 1);
        }

        void start_failed(const std::string &why, bool killed = false) {
            start_failure = why;
            start_killed = killed;
            ++failed_starts;
        }

        /// What ended a process that had started, for a failed start's
        /// message: the signal, where one did (the out-of-memory killer's
        /// is SIGKILL), or its exit status.
        std::string end_of(int status) const {
            if (status != -1 && WIFSIGNALED(status))
                return "\"" + command.argv[0] + "\" was started, then killed by signal " +
                       std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                       (WTERMSIG(status) == SIGKILL ? "; the kernel's out-of-memory killer sends it" : "") +
                       ") before it could decode";
            if (status != -1 && WIFEXITED(status))
                return "\"" + command.argv[0] + "\" was started, then ended with exit status " +
                       std::to_string(WEXITSTATUS(status)) + " before it could decode";
            return "\"" + command.argv[0] + "\" was started, then ended before it could decode";
        }

        /// Hands the next jobs to the free processes, each once the budget
        /// holds its memory limit. While this batch runs decodes of its
        /// own, their ends make room; with none running, its processes go
        /// back to the pool, and it waits its turn without them.
        void hand_out() {
            for (size_t i = 0; i < slots.size() && pending(); ++i) {
                if (slots[i].step != free)
                    continue;
                decode_job *job = peek();
                uint64_t charge = 0;
                if (held_for == job) {
                    charge = held;
                    held_for = nullptr;
                    held = 0;
                } else {
                    drop_held();
                    if (!budget.try_reserve(job->memory_bytes, charge)) {
                        if (!running())
                            release_all();
                        return;
                    }
                }
                pop();
                slots[i].charge = charge;
                assign(slots[i], job);
            }
        }

        /// Gives the processes that the batch has no job for back to the
        /// pool at once, rather than when its slowest file ends: the free
        /// ones (no job left, or none that the budget holds now; the
        /// batch's own decodes go on in their processes), and, once every
        /// job is handed out, those still starting.
        void give_back_spare() {
            for (size_t i = slots.size(); i-- > 0;) {
                const slot &s = slots[i];
                if (s.step == free || (s.step == starting && s.done == 0 && !pending())) {
                    decoder_process *p = s.process;
                    slots.erase(slots.begin() + (long) i);
                    pool.give_back(p);
                }
            }
        }

        size_t running() const {
            size_t n = 0;
            for (auto &s : slots)
                n += s.job != nullptr;
            return n;
        }

        /// Hands `job` to the free process of slot `s`: the request and the
        /// child's end of a fresh socket for the file go to the process,
        /// which forks a child for it; the file's bytes follow on the
        /// host's end. A process that cannot take the request has gone, and
        /// shows so on its socket.
        void assign(slot &s, decode_job *job) {
            using namespace decoder_detail;
            s.job = job;
            s.step = sending;
            s.done = 0;
            s.deadline = clock::now() + wall_guard(job->cpu_microseconds);
            s.request = {decoder_wire::request_magic, job->want_pixels ? 1u : 0u, job->memory_bytes,
                         job->cpu_microseconds, job->size, pool.idle_microseconds()};
            // One step of the fork gate: the host's end of the file's socket
            // is listed before it ends, and the child's end, sent to the
            // process, is closed within it; a host's fork never gets either.
            fork_gate::pass step;
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
                throw os_error("socketpair", errno);
            fd_guard child_end(sv[1]);
            fd_guard host_end(sv[0]);
            s.job_sock = high_fd(host_end.release());
            fork_gate::get().keep_from_children(s.job_sock);
            set_nonblocking(s.job_sock);
            char control[CMSG_SPACE(sizeof(int))] = {};
            iovec iov{&s.request, sizeof s.request};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &child_end.fd, sizeof(int));
            ssize_t w;
            do
                w = ::sendmsg(s.process->sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            while (w < 0 && errno == EINTR);
            if (w != (ssize_t) sizeof s.request) {
                // Gone (its socket then reads as ended); the file's socket
                // has no one at its other end.
                fork_gate::get().close_kept(std::exchange(s.job_sock, -1));
            }
        }

        /// What a step found: the exchange goes on; the process said
        /// something out of turn (it is ended, and its file refused); the
        /// process is gone without a word on its file (the file goes to
        /// another); or it ended for want of work before it took the file.
        enum verdict : uint8_t { go_on, lie, gone, went_idle };

        void wait_for_any() {
            using namespace decoder_detail;
            std::vector<pollfd> fds;
            auto now = clock::now();
            auto first = now + std::chrono::hours(1);
            for (auto &s : slots) {
                fds.push_back({s.process->sock, POLLIN | POLLRDHUP, 0});
                short events = POLLIN | POLLRDHUP;
                if (s.step == sending)
                    events |= POLLOUT;
                bool talking = s.step == sending || s.step == replying || s.step == texting;
                fds.push_back({talking ? s.job_sock : -1, events, 0});
                if (s.step != free && s.deadline < first)
                    first = s.deadline;
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count();
            // In slices of the check interval, so that the caller can give
            // the wait up (check_given_up, below); a signal ends a slice.
            long long slice = std::chrono::milliseconds(decode_budget::check_interval).count();
            int r = ::poll(fds.data(), fds.size(),
                           (int) std::max<long long>(0, std::min<long long>(wait + 1, give_up ? slice : 60000LL)));
            if (r < 0 && errno != EINTR)
                throw os_error("poll", errno);
            now = clock::now();
            // From the back, so that ending a slot leaves the earlier ones
            // where they are. The file's socket first: a reply sent before
            // its child ended is read before the end is heard.
            for (size_t i = slots.size(); i-- > 0;) {
                verdict v = go_on;
                if (fds[2 * i + 1].revents)
                    v = progress_file(slots[i], fds[2 * i + 1].revents);
                if (v == go_on && fds[2 * i].revents)
                    v = progress_process(slots[i]);
                if (v == go_on && slots[i].job && slots[i].step == reaping && slots[i].ended)
                    finish(slots[i]);
                if (v != go_on)
                    end_slot(i, v);
                else if (slots[i].step != free && now >= slots[i].deadline)
                    end_slot(i, slots[i].step == starting ? gone : lie, true);
            }
            check_given_up(r <= 0);
        }

        /// Moves the exchange on the file's socket as far as it goes
        /// without waiting.
        verdict progress_file(slot &s, short revents) {
            switch (s.step) {
            case sending:
                // A child that speaks before it has its whole file is out
                // of turn; one that hung up ended.
                if (revents & POLLIN)
                    return lie;
                if (revents & (POLLRDHUP | POLLHUP | POLLERR))
                    return broken(s);
                return send_request(s);
            case replying: return read_reply_head(s);
            case texting: return read_texts(s);
            default: return go_on;
            }
        }

        /// The file's child ended before its reply was whole: its end, from
        /// its parent, tells how.
        verdict broken(slot &s) {
            fork_gate::get().close_kept(std::exchange(s.job_sock, -1));
            s.step = reaping;
            return go_on;
        }

        /// Reads what the process says on its own socket: its ready
        /// message, or the end of the child of its file.
        verdict progress_process(slot &s) {
            switch (s.step) {
            case starting: return read_ready(s) ? go_on : gone;
            case free: return lie;  // spoke unasked, or ended
            default: return read_ended(s);
            }
        }

        verdict read_ended(slot &s) {
            if (s.ended)
                return lie;  // a second end
            ssize_t r = read_some(s.process->sock, (char *) &s.end + s.ended_done, sizeof s.end - s.ended_done);
            if (r < 0)
                return s.reply_done ? went_idle : gone;
            s.ended_done += (size_t) r;
            if (s.ended_done < sizeof s.end)
                return go_on;
            if (s.end.magic != decoder_wire::ended_magic)
                return lie;
            if (s.end.status == decoder_wire::idle_status)
                return s.step == sending && !s.reply_done ? went_idle : lie;
            s.ended = true;
            return go_on;
        }

        /// A non-blocking read of up to `size` bytes: the count, 0 when the
        /// socket has none now, -1 at the end of the stream or an error.
        static ssize_t read_some(int fd, void *into, size_t size) {
            ssize_t r;
            do
                r = ::recv(fd, into, size, MSG_DONTWAIT);
            while (r < 0 && errno == EINTR);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return 0;
            return r > 0 ? r : -1;
        }

        static constexpr ssize_t nothing_yet = -2;

        /// One non-blocking read of up to `size` bytes with the descriptors
        /// that came with them, as one step of the fork gate: each is kept
        /// (listed with the gate) when `keep(fd)` says so, and closed
        /// otherwise, before a fork can land, so that none is leaked. The
        /// count read; nothing_yet when there is none now; 0 or -1 at the
        /// end of the stream or on an error. `flags` gets recvmsg's.
        template <class Keep>
        static ssize_t receive_with_fds(int sock, void *into, size_t size, int &flags, Keep &&keep) {
            char control[CMSG_SPACE(sizeof(int) * 4)];
            iovec iov{into, size};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            fork_gate::pass step;
            ssize_t r;
            do
                r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
            while (r < 0 && errno == EINTR);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return nothing_yet;
            flags = r < 0 ? 0 : msg.msg_flags;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                    continue;
                size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t k = 0; k < count; ++k) {
                    int fd;
                    memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
                    if (keep(fd))
                        fork_gate::get().keep_from_children(fd);
                    else
                        close(fd);
                }
            }
            return r;
        }

        /// Reads the ready message, which carries the handle of the
        /// decoders' parent.
        bool read_ready(slot &s) {
            int flags;
            // The parent's handle comes with the message's first bytes.
            ssize_t r = receive_with_fds(s.process->sock, (char *) &s.hello + s.done, sizeof s.hello - s.done, flags,
                                         [&](int fd) {
                                             if (s.parent_handle >= 0 || s.done != 0)
                                                 return false;
                                             s.parent_handle = fd;
                                             return true;
                                         });
            if (r == nothing_yet)
                return true;
            if (r > 0)
                s.done += (size_t) r;
            if (r <= 0 || memcmp(s.hello.tag, decoder_wire::ready_tag, std::min(s.done, sizeof s.hello.tag))) {
                if (s.parent_handle >= 0)
                    fork_gate::get().close_kept(std::exchange(s.parent_handle, -1));
                std::string text = s.process->early_text();
                s.failure = "\"" + command.argv[0] + "\" started but ended before it could decode";
                if (!text.empty())
                    s.failure += " (it wrote: " + text.substr(0, 400) + ")";
                return false;
            }
            if (s.done < sizeof s.hello)
                return true;
            s.process->ready = true;
            fork_gate::get().close_kept(s.process->errors);
            s.process->errors = -1;
            s.process->adopt((pid_t) s.hello.pid, std::exchange(s.parent_handle, -1));
            if (s.hello.filter_errno)
                pool.filter_refused_.store((int) s.hello.filter_errno, std::memory_order_relaxed);
            s.step = free;
            s.done = 0;
            return true;
        }

        verdict send_request(slot &s) {
            const decode_job &job = *s.job;
            if (s.job_sock < 0)
                return go_on;  // the process has gone: its socket says so
            while (s.done < job.size) {
                ssize_t w = ::send(s.job_sock, job.data + s.done, job.size - s.done, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return go_on;
                if (w <= 0)
                    return broken(s);
                s.done += (size_t) w;
            }
            s.step = replying;
            s.done = 0;
            return go_on;
        }

        /// Reads what there is of the reply's header; the first bytes may
        /// carry the pixel file, and only they (and only when asked).
        verdict read_reply_head(slot &s) {
            decode_job &job = *s.job;
            int flags;
            bool fit = true;
            // The pixel file comes with the reply's first bytes, and only
            // when asked; anything else is a lie, and closed.
            ssize_t r = receive_with_fds(s.job_sock, (char *) &s.reply + s.done, sizeof s.reply - s.done, flags,
                                         [&](int fd) {
                                             if (s.done == 0 && job.want_pixels && job.pixels_fd < 0) {
                                                 job.pixels_fd = fd;
                                                 return true;
                                             }
                                             fit = false;
                                             s.refusal = "it sent a descriptor that was not asked for";
                                             return false;
                                         });
            if (r == nothing_yet)
                return go_on;
            // The pixel file that the host had no descriptor for is lost, and
            // with it the reply; the host's own shortage is its OSError.
            if (r > 0 && (flags & MSG_CTRUNC) && s.done == 0 && job.want_pixels &&
                job.pixels_fd < 0 && decoder_detail::at_descriptor_limit(s.job_sock))
                throw decoder_detail::os_error("recvmsg", EMFILE);
            if (r <= 0 && fit && s.done == 0)
                return broken(s);
            if (r <= 0 || !fit || (flags & MSG_CTRUNC))
                return lie;
            s.done += (size_t) r;
            if (s.done < sizeof s.reply)
                return go_on;
            if (!take_reply(s))
                return lie;
            s.step = texting;
            s.done = 0;
            job.error_text.resize(s.reply.text_size);
            job.log.resize(s.reply.log_size);
            return read_texts(s);
        }

        /// Checks a whole reply header against what was asked. The decoder
        /// process runs the file's bytes: none of its numbers is trusted
        /// further than the host can check it.
        bool take_reply(slot &s) {
            using namespace decoder_detail;
            decode_job &job = *s.job;
            const decoder_wire::reply &head = s.reply;
            if (head.text_size > decoder_wire::max_text || head.log_size > decoder_wire::max_text ||
                head.status > decoder_wire::memory || head.pad != 0)
                return refuse(s, "its reply's header is malformed");
            job.height = head.height;
            job.width = head.width;
            job.channels = head.channels;
            job.pixels_bytes = head.pixels_bytes;
            job.dtype.assign(head.dtype, strnlen(head.dtype, sizeof head.dtype));
            bool decoded = head.status == decoder_wire::ok;
            if (!decoded)
                return (job.pixels_fd < 0 && head.pixels_bytes == 0) ||
                       refuse(s, "it sent pixels with a reply that carries no picture");
            // A picture's shape and type must be one a decoder gives, its
            // bytes no more than the decode's memory allowance (which the
            // decoder held them in), and pixels asked for must all be in a
            // file that is sealed: one that could shrink would fault the
            // host where it reads past its new end. It must be on tmpfs, as
            // memory files are, so that its pages are ordinary memory (one
            // of huge pages may not map at all). Mapped here, and its
            // descriptor closed at once: a file that does not map is
            // refused like any that does not fit.
            if (!decoder_wire::picture_dtype(job.dtype))
                return refuse(s, "its picture's sample type \"" + printable(job.dtype) +
                                     "\" is none that a decoder gives");
            uint64_t bytes = decoder_wire::picture_bytes(job.height, job.width, job.channels, job.dtype);
            if (!bytes)
                return refuse(s, "its picture's shape (" + std::to_string(job.height) + " x " +
                                     std::to_string(job.width) + " x " + std::to_string(job.channels) +
                                     ") is none that a decoder gives");
            if (bytes > job.memory_bytes)
                return refuse(s, "its picture's " + std::to_string(bytes) +
                                     " bytes are more than the decode's memory limit");
            if (!job.want_pixels)
                return (job.pixels_fd < 0 && head.pixels_bytes == 0) ||
                       refuse(s, "it sent pixels that were not asked for");
            struct stat st;
            struct statfs fs;
            int seals = job.pixels_fd >= 0 ? fcntl(job.pixels_fd, F_GET_SEALS) : -1;
            if (job.pixels_bytes != bytes || seals < 0 || (seals & pixel_seals) != pixel_seals ||
                fstat(job.pixels_fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t) st.st_size != bytes ||
                fstatfs(job.pixels_fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC)
                return refuse(s, "its pixel file is not a sealed memory file of the picture's size");
            // Mapped and marked in one step of the fork gate: until the
            // picture is the host's array, a forked child never has it.
            fork_gate::pass step;
            void *at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, job.pixels_fd, 0);
            if (at != MAP_FAILED && madvise(at, bytes, MADV_DONTFORK) != 0) {
                munmap(at, bytes);
                at = MAP_FAILED;
            }
            fork_gate::get().close_kept(std::exchange(job.pixels_fd, -1));
            if (at == MAP_FAILED)
                return refuse(s, "its pixel file could not be mapped");
            job.pixels = at;
            return true;
        }

        /// Refuses what a process sent: false, with what was wrong kept for
        /// the file's message.
        static bool refuse(slot &s, std::string why) {
            s.refusal = std::move(why);
            return false;
        }

        /// A text the process sent, shown with anything unprintable escaped.
        static std::string printable(const std::string &text) {
            std::string out;
            for (unsigned char c : text) {
                if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
                    out += (char) c;
                } else {
                    char hex[8];
                    snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                }
            }
            return out;
        }

        verdict read_texts(slot &s) {
            decode_job &job = *s.job;
            size_t text = job.error_text.size(), total = text + job.log.size();
            while (s.done < total) {
                char *into = s.done < text ? job.error_text.data() + s.done : job.log.data() + (s.done - text);
                size_t size = s.done < text ? text - s.done : total - s.done;
                ssize_t r = read_some(s.job_sock, into, size);
                if (r < 0)
                    return broken(s);
                if (r == 0)
                    return go_on;
                s.done += (size_t) r;
            }
            switch (s.reply.status) {
            case decoder_wire::ok: job.result = decode_job::decoded; break;
            case decoder_wire::none: job.result = decode_job::no_image; break;
            case decoder_wire::raised: job.result = decode_job::decoder_error; break;
            default: job.result = decode_job::out_of_memory; break;
            }
            // The reply is whole; the job ends with its child, whose memory
            // its charge holds until then.
            s.reply_done = true;
            fork_gate::get().close_kept(std::exchange(s.job_sock, -1));
            s.step = reaping;
            return go_on;
        }

        /// The job of slot `s` is done: its child ended. A reply that was
        /// whole stands; otherwise the child's end tells what came of it.
        void finish(slot &s) {
            decode_job &job = *s.job;
            if (!s.reply_done)
                classify(job, s.end.status);
            ++finished;
            failed_starts = 0;
            budget.release(s.charge);
            s.charge = 0;
            s.job = nullptr;
            s.step = free;
            s.done = s.ended_done = 0;
            s.ended = s.reply_done = false;
            if (s.job_sock >= 0)
                fork_gate::get().close_kept(std::exchange(s.job_sock, -1));
        }

        static void classify(decode_job &job, int status) {
            job.drop_pixels();
            if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGPROF || WTERMSIG(status) == SIGXCPU)) {
                job.result = decode_job::out_of_cpu;
            } else {
                job.result = decode_job::ended;
                if (WIFSIGNALED(status))
                    job.signal = WTERMSIG(status);
                else if (WIFEXITED(status))
                    job.exit_status = WEXITSTATUS(status);
            }
        }

        /// Ends the process of slot `i` for `why` (or its deadline, when
        /// `timed_out`), and finishes its job, if any, as that tells.
        void end_slot(size_t i, verdict why, bool timed_out = false) {
            slot s = slots[i];
            slots.erase(slots.begin() + (long) i);
            if (s.job_sock >= 0)
                fork_gate::get().close_kept(s.job_sock);
            if (s.parent_handle >= 0)
                fork_gate::get().close_kept(s.parent_handle);
            budget.release(s.charge);
            if (!s.process->ready) {
                // Outlasted the start guard, or ended: a set-up fault, not a
                // file's, unless a signal ended it (then the message says
                // so). Its files are left to the other processes, or to a
                // new one. One that outlasted the guard is not started again:
                // an executable that ignores the decoder's arguments would
                // cost a whole guard each time.
                bool killed_here = false;
                int status = pool.retire(s.process, &killed_here);
                bool signalled = !timed_out && !killed_here && status != -1 && WIFSIGNALED(status);
                if (signalled)
                    start_failed(end_of(status), true);
                else
                    start_failed(!s.failure.empty() ? s.failure
                                                    : "\"" + command.argv[0] + "\" did not get ready to decode");
                if (timed_out)
                    failed_starts = start_attempts;
                return;
            }
            bool killed_here = false;
            int status = pool.retire(s.process, &killed_here);
            if (!s.job)
                return;
            decode_job &job = *s.job;
            if (s.reply_done) {
                ++finished;  // whole and checked: it stands
                return;
            }
            if (timed_out) {
                job.drop_pixels();
                job.result = decode_job::timed_out;
            } else if (!s.refusal.empty()) {
                job.drop_pixels();
                job.result = decode_job::refused;
                job.refusal = s.refusal;
            } else if (why == lie) {
                classify(job, SIGKILL);  // ended by the host
            } else {
                // Its process went before the child of the file said
                // anything (killed, or ending for want of work): not the
                // file's fault, which goes to another process. Counted as a
                // failed start unless it went idle, so that a decoder that
                // always ends so does not loop for ever.
                job.drop_pixels();
                returned.push_back(s.job);
                // What ended it is told where the host could collect it;
                // a parent that left the host's family is not the host's
                // to wait for.
                if (why != went_idle)
                    start_failed(killed_here ? "\"" + command.argv[0] + "\" ended before it could decode"
                                             : end_of(status),
                                 !killed_here && status != -1 && WIFSIGNALED(status));
                return;
            }
            ++finished;
        }

        /// Hands the processes back: those still starting too, for the
        /// next batch (a batch that ends before they are ready does not
        /// waste their start), unless part of their ready message was read
        /// here. One that owes a reply or an end is of no further use.
        void release_all() {
            for (auto &s : slots) {
                budget.release(s.charge);
                if (s.job_sock >= 0)
                    fork_gate::get().close_kept(s.job_sock);
                if (s.parent_handle >= 0)
                    fork_gate::get().close_kept(s.parent_handle);
                if (s.step == free || (s.step == starting && s.done == 0))
                    pool.give_back(s.process);
                else
                    pool.retire(s.process);
            }
            slots.clear();
        }
    };

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<decoder_process *> all_;
    std::vector<free_process> idle_;
    size_t starting_ = 0;
    size_t cpus_ = 1, cap_ = 0;
    std::atomic<clock::rep> idle_time_{std::chrono::duration_cast<clock::duration>(default_idle_time).count()};
    std::atomic<clock::rep> start_guard_{
        std::chrono::duration_cast<clock::duration>(decoder_detail::start_guard).count()};

public:
    /// The errno with which the kernel refused a decoder's system-call
    /// filter, once one reported it (0 while none has).
    std::atomic<int> filter_refused_{0};
};

}  // namespace vantry
