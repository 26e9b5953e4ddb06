// What a forked child must not get of the decodes in flight in its parent.
//
// A host may fork at any moment, from any thread, while other threads
// decode (a fork pool's worker, a pre-fork server's master): the child gets
// a copy of every descriptor and mapping that the parent holds at that
// instant, and none of the threads that would have closed them. A pixel
// file kept so holds a picture's size of memory for the child's life, and
// a decoder's socket kept so keeps that decoder from seeing its host go.
//
// So each step that makes or ends such a descriptor (a decoder's socket,
// its start-up pipe and process handle, a pixel file received) runs inside
// a `pass`: a shared hold of a read-write lock that the fork handler holds
// exclusively across the fork. A fork therefore lands only between steps,
// when every such descriptor that lives on is in the gate's list, and the
// child closes the listed ones at once; a descriptor made and closed
// within one step is never the child's. A pixel mapping is marked
// MADV_DONTFORK within the step that maps it, until the picture is handed
// to the host as an array (then it is the host's, and forks with it).
//
// Steps are short system calls, never a wait on a decoder or on the
// interpreter lock. The lock prefers readers, so a step may take a pass
// within a pass; a fork waits for the steps in progress to end.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace vantry {

class fork_gate {
public:
    /// The gate of this process, made on first use; never destroyed.
    static fork_gate &get() {
        static fork_gate *gate = [] {
            auto *g = new fork_gate;
            pthread_atfork(&prepare, &parent, &child);
            return g;
        }();
        return *gate;
    }

    /// A step during which no fork lands.
    class pass {
    public:
        pass() : gate_(get()) { pthread_rwlock_rdlock(&gate_.lock_); }
        ~pass() { pthread_rwlock_unlock(&gate_.lock_); }
        pass(const pass &) = delete;
        pass &operator=(const pass &) = delete;

    private:
        fork_gate &gate_;
    };

    /// Lists `fd` as one that a forked child closes; within a pass, in the
    /// step that made it.
    void keep_from_children(int fd) {
        if (fd < 0)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
    }

    /// Closes a listed descriptor and takes it off the list, in one step.
    void close_kept(int fd) {
        if (fd < 0)
            return;
        pass step;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = std::find(fds_.begin(), fds_.end(), fd);
            if (it != fds_.end())
                fds_.erase(it);
        }
        ::close(fd);
    }

private:
    fork_gate() { init_lock(); }

    void init_lock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }

    static void prepare() { pthread_rwlock_wrlock(&get().lock_); }
    static void parent() { pthread_rwlock_unlock(&get().lock_); }
    /// In the child, the forking thread alone, holding the gate: no step
    /// was in progress, so the list is whole and its lock free. The gate is
    /// made anew rather than unlocked: the lock knows its writer by the
    /// thread id of the parent's thread, which is not this one's.
    static void child() {
        auto &g = get();
        for (int fd : g.fds_)
            ::close(fd);
        g.fds_.clear();
        g.init_lock();
    }

    pthread_rwlock_t lock_;
    std::mutex mutex_;  // the list's, taken only within a pass
    std::vector<int> fds_;
};

}  // namespace vantry
