// One decoder process as the host sees it, and its start: the messages of
// the host and its decoders, the host's record of a process, and the
// spawn. The pool that shares them between threads is decoder_pool.h.
//
// A decoder process runs the host's own interpreter with the decoder's
// program (halvorn/vantry/data/_decoder.py, given by the caller), which
// imports the decoder and nothing of the library. It is started with
// posix_spawn, never forked from the host (a host has threads, and a
// forked copy of it would run with their locks held), in a session of its
// own (no controlling terminal, no interrupt meant for the host), with
// every signal at its default, an environment of what decoding reads only,
// and no descriptor of the host's but its socket. The process started
// forks at once and ends: its child, the decoders' parent, is nobody's
// child of the host's, so that it can end by itself when idle with no
// thread of the host's to collect it. The parent loads the decoder, warms
// it up, confines itself (no new privileges, no capabilities, no core
// dumps, first in line for the out-of-memory killer, a file-system ruleset
// that leaves nothing to open, a system-call allow-list) and says it is
// ready, with a handle (pidfd) of itself.
//
// The parent never reads a file's bytes. For each file the host sends it a
// request with one end of a fresh socket pair; the parent forks a child,
// which sets its memory and CPU limits as hard limits and its own,
// narrower allow-list before it reads the file on that socket, decodes
// that one file, replies there (outcome, shape, the decoder's text; for a
// picture a memory file holding its pixels, sealed against any change and
// passed as a descriptor, which the host maps) and ends. The parent then
// tells the host how the child ended (its wait status), and waits for the
// next request. A child dies with its parent, and the parent with the
// host: it ends when its socket hangs up, killing the child it waits for.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <vantry/fork_gate.h>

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

/// How to start a decoder process: the executable with its arguments and
/// the environment, prepared by the caller under the interpreter lock.
struct decoder_command {
    std::vector<std::string> argv;  // argv[0] is the executable's path
    std::vector<std::string> env;
};

/// A decoder process could not be started at all (no interpreter there,
/// or it ended before it was ready): a fault of the set-up, not the file.
/// `killed`: processes did start, and what ended the last of them was a
/// signal (an operator's, the kernel's out-of-memory killer), not the
/// set-up.
struct decoder_start_error : std::runtime_error {
    bool killed = false;
    explicit decoder_start_error(const std::string &what, bool by_signal = false)
        : std::runtime_error(what), killed(by_signal) {}
};

namespace decoder_wire {

// The messages between a host and its decoder processes. Their one
// description is the decoder's program (halvorn/vantry/data/_decoder.py),
// whose struct formats are given here too, so that the module that runs
// the decoders checks, when it loads, that both ends agree.
struct request {
    uint32_t magic;
    uint32_t want_pixels;
    uint64_t memory_bytes, cpu_microseconds, size, idle_microseconds;
};
struct reply {
    uint32_t status, pad;
    uint64_t height, width, channels, pixels_bytes, text_size, log_size;
    char dtype[16];
};
struct ready {
    char tag[20];
    uint32_t filter_errno;  // what refused part of the decoder's confinement
    uint32_t pid;           // the decoders' parent
};
struct ended {
    uint32_t magic;
    int32_t status;  // the child's wait status, or idle_status
};
static_assert(sizeof(request) == 40 && sizeof(reply) == 72 && sizeof(ready) == 28 && sizeof(ended) == 8);
constexpr char request_format[] = "=IIQQQQ";
constexpr char reply_format[] = "=IIQQQQQQ16s";
constexpr char ready_format[] = "=20sII";
constexpr char ended_format[] = "=Ii";
constexpr uint32_t request_magic = 0x56444543;  // "VDEC"
constexpr uint32_t ended_magic = 0x56454E44;    // "VEND"
constexpr int32_t idle_status = -1;
constexpr char ready_tag[] = "vantry-decoder-ready";
static_assert(sizeof ready_tag - 1 == sizeof(ready::tag));
enum status : uint32_t { ok = 0, none = 1, raised = 2, memory = 3 };

/// The most text a reply may carry (the decoder's error, its warnings).
constexpr uint64_t max_text = 1 << 20;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the dtypes below are little-endian");

/// Whether `dtype` (numpy's dtype.str) is a sample type that a decoder's
/// picture may have: the numpy form of any of OpenCV's numeric depths,
/// which are the integers of 1, 2, 4 and 8 bytes, signed or not, and the
/// floats of 2, 4 and 8 bytes, in this machine's order ("|" for single
/// bytes). The rule, not a list of the depths seen so far: a decoder that
/// gives a depth OpenCV gained later (64-bit integers, 32-bit unsigned)
/// is kept with it.
inline bool picture_dtype(const std::string &dtype) {
    if (dtype.size() != 3)
        return false;
    char order = dtype[0], kind = dtype[1], size = dtype[2];
    bool integer = (kind == 'u' || kind == 'i') && (size == '1' || size == '2' || size == '4' || size == '8');
    bool floating = kind == 'f' && (size == '2' || size == '4' || size == '8');
    return (integer || floating) && order == (size == '1' ? '|' : '<');
}

/// The bytes of a picture of this shape and numpy dtype; 0 when the shape
/// or the dtype is none that a decoder gives (a 2-D picture, channels 0,
/// or 1 to 4 channels).
inline uint64_t picture_bytes(uint64_t height, uint64_t width, uint64_t channels,
                              const std::string &dtype) {
    if (!picture_dtype(dtype))
        return 0;
    uint64_t item = (uint64_t) (dtype[2] - '0'), bytes = 0;
    if (height == 0 || width == 0 || channels > 4 || height > (1ull << 32) || width > (1ull << 32) ||
        __builtin_mul_overflow(height, width, &bytes) ||
        __builtin_mul_overflow(bytes, std::max<uint64_t>(channels, 1) * item, &bytes))
        return 0;
    return bytes;
}

}  // namespace decoder_wire

namespace decoder_detail {

using clock = std::chrono::steady_clock;

/// How long a new process may take to start (an interpreter and the
/// decoder's imports, on a busy machine).
constexpr std::chrono::seconds start_guard{60};

/// The wall-clock guard of one decode: far above its CPU allowance, so
/// that it only ever stops a process that is stuck. It covers the whole
/// exchange, the request's bytes and the reply's included.
inline clock::duration wall_guard(uint64_t cpu_microseconds) {
    return std::chrono::seconds(30) + std::chrono::microseconds(cpu_microseconds) * 10;
}

/// waitid's id type for a process handle (P_PIDFD, which older libc
/// headers lack).
constexpr int p_pidfd = 3;

/// A descriptor call of the host failed: the host's own OSError (running
/// out of descriptors is EMFILE, not a missing interpreter).
struct os_error : std::runtime_error {
    int err;
    os_error(const char *what, int e) : std::runtime_error(what), err(e) {}
};

/// `fd` moved to a descriptor above the standard ones and 3, close-on-exec:
/// a host that closed its stdin, stdout or stderr never finds a decoder's
/// socket there, and the spawn's dup2 onto 0 to 3 always makes a fresh,
/// inheritable copy. Closes `fd`; throws os_error when it cannot be moved.
inline int high_fd(int fd) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 4);
    // EINVAL: the descriptor limit is below 4, no room at all.
    int err = errno == EINVAL ? EMFILE : errno;
    close(fd);
    if (moved < 0)
        throw os_error("fcntl(F_DUPFD_CLOEXEC)", err);
    return moved;
}

/// Whether the host holds as many descriptors as it may: a descriptor
/// passed to it then never arrives, which is no fault of the sender's.
inline bool at_descriptor_limit(int fd) {
    fork_gate::pass step;  // the probe is never a forked child's
    int probe = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (probe >= 0)
        close(probe);
    return probe < 0 && errno == EMFILE;
}

/// Closes a descriptor when it goes, unless released.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f = -1) : fd(f) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard() {
        if (fd >= 0)
            close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

/// Sets O_NONBLOCK on the host's end of a socket; throws os_error.
inline void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw os_error("fcntl(F_SETFL)", errno);
}

/// The seals that a pixel file must carry before the host maps it: its
/// size and its bytes can no longer change, whoever holds it.
constexpr int pixel_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

}  // namespace decoder_detail

/// One decoder process, as the host sees it.
struct decoder_process {
    pid_t pid = -1;
    int pidfd = -1;   // the kernel's handle of the process, where it has one
    int sock = -1;    // the host's end of the socket
    int errors = -1;  // what the process wrote before it was ready
    bool ready = false;
    bool killed_here = false;  // end() found it running and killed it
    // The pid and handle are the decoders' parent's, which left the host's
    // family (the process the host started ended and was collected): the
    // host signals it by its handle and never waits for it.
    bool adopted = false;
    // The process the host started was collected before the ready message
    // came: its pid may be another's by now, and is neither signalled nor
    // waited for again.
    bool starter_collected = false;
    decoder_detail::clock::time_point spawned = decoder_detail::clock::now();

    // The host's descriptors of a process are listed with the fork gate
    // from its spawn until they are closed (fork_gate.h): a forked child
    // closes them, whatever the process is doing then.
    void close_fds() {
        fork_gate::get().close_kept(sock);
        fork_gate::get().close_kept(errors);
        sock = errors = -1;
    }

    /// Whether a process that owes no reply, ready or still starting, has
    /// ended: its handle reads once it ended, and its socket is hung up. A
    /// free ready process writes nothing, so a socket that reads says the
    /// same (or that it speaks out of turn); one still starting may have
    /// written its ready message.
    bool ended_while_free() const {
        // The handle counts only once it is the decoders' parent's: the
        // process the host started ends by design as soon as it has forked.
        pollfd p[2] = {{sock, (short) (ready ? POLLIN | POLLRDHUP : POLLRDHUP), 0}, {pidfd, POLLIN, 0}};
        int r;
        do
            r = poll(p, pidfd >= 0 && ready ? 2 : 1, 0);
        while (r < 0 && errno == EINTR);
        return r != 0;
    }

    /// Closes every descriptor, the process handle too (a forked child's
    /// copies: the child never ends its parent's processes).
    void forget() {
        close_fds();
        fork_gate::get().close_kept(pidfd);
        pidfd = -1;
    }

    /// Ends the process and collects it; its exit status, or -1 when the
    /// host's own handling of children collected it first. One that lives
    /// on is killed (one that hung up its socket would otherwise be waited
    /// on for ever), and so is everything in its process group (what it
    /// started before its confinement, or an executable that is no decoder
    /// at all): while it is not collected, its pid, which is the group's
    /// id, can be no other's. The process handle names this very process
    /// until it is closed, whoever collected it, so the kill and the wait
    /// can reach no other process; without a handle, one that is no longer
    /// this process's child is not signalled, since its pid may be
    /// another's.
    int end() {
        close_fds();
        if (adopted) {
            end_adopted();
            return -1;
        }
        if (starter_collected)
            return -1;  // what it forked sees its socket hung up, and ends
        int status = pidfd >= 0 ? end_by_handle() : end_by_pid();
        fork_gate::get().close_kept(pidfd);
        pidfd = -1;
        return status;
    }

    /// Takes the parent's pid and handle from its ready message, and ends
    /// and collects the process the host started, which is of no further
    /// use (the real program's has ended already). A program that sent its
    /// own pid stays what it was: the host's child.
    /// The handle, when given, is listed with the fork gate already.
    void adopt(pid_t parent, int handle) {
        if (parent == pid || parent <= 0) {
            fork_gate::get().close_kept(handle);
            return;
        }
        if (starter_collected) {
            // Collected already at a give-back: nothing of it is left.
        } else if (pidfd >= 0) {
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            siginfo_t info;
            wait_handle(info, 0);
            fork_gate::get().close_kept(pidfd);
        } else {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid = parent;
        pidfd = handle;
        adopted = true;
    }

    /// Whether the process the host started is still to be collected.
    bool starter_pending() const { return !adopted && !starter_collected; }

    /// What its socket holds of a ready message not yet read.
    enum class heard : uint8_t { nothing, itself, another };

    /// Peeks at the ready message without taking it (nor the handle it
    /// carries: the batch that uses the process reads both): a process
    /// whose message names itself is the decoder, not a starter that ends.
    heard peek_ready() const {
        decoder_wire::ready hello;
        ssize_t r;
        do
            r = ::recv(sock, &hello, sizeof hello, MSG_PEEK | MSG_DONTWAIT);
        while (r < 0 && errno == EINTR);
        if (r <= 0)
            return heard::nothing;
        bool itself = r == (ssize_t) sizeof hello && !memcmp(hello.tag, decoder_wire::ready_tag, sizeof hello.tag) &&
                      (pid_t) hello.pid == pid;
        return itself ? heard::itself : heard::another;
    }

    /// Collects the process the host started if it has ended, without
    /// waiting; with `kill`, ends it first (it did not fork in time, and
    /// the record then ends at its next use, its socket hung up). True once
    /// it is collected (by the host's own handling of children too).
    bool collect_starter(bool kill = false) {
        if (!starter_pending())
            return true;
        siginfo_t info;
        memset(&info, 0, sizeof info);
        int r = -1;
        if (pidfd >= 0) {
            if (kill)
                syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            do
                r = waitid((idtype_t) decoder_detail::p_pidfd, (id_t) pidfd, &info, WEXITED | (kill ? 0 : WNOHANG));
            while (r < 0 && errno == EINTR);
        }
        if (pidfd < 0 || (r < 0 && errno == EINVAL)) {  // EINVAL: no waitid on handles
            do
                r = waitid(P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT);
            while (r < 0 && errno == EINTR);
            if (r == 0 && info.si_pid == 0 && kill)
                ::kill(pid, SIGKILL);  // still this host's unwaited child
            if (r == 0 && (info.si_pid != 0 || kill)) {
                int status;
                while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
                }
            }
        }
        if (r == 0 && info.si_pid == 0 && !kill)
            return false;  // still running
        // Collected now, or by the host already (ECHILD).
        starter_collected = true;
        fork_gate::get().close_kept(pidfd);
        pidfd = -1;
        return true;
    }

private:
    /// Kills the parent by its handle (its children die with it); collects
    /// it where the host is the reaper of its orphans. Without a handle the
    /// pid is not signalled: it may be another's by now, and the parent
    /// ends by itself once its socket is closed.
    void end_adopted() {
        if (pidfd < 0)
            return;
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        siginfo_t info;
        memset(&info, 0, sizeof info);
        waitid((idtype_t) decoder_detail::p_pidfd, (id_t) pidfd, &info, WEXITED | WNOHANG);
        fork_gate::get().close_kept(pidfd);
        pidfd = -1;
    }

    int end_by_handle() {
        siginfo_t info;
        if (!wait_handle(info, WNOHANG | WNOWAIT))
            return errno == EINVAL ? end_by_pid() : -1;  // EINVAL: no waitid on handles
        if (info.si_pid == 0 && !ready) {
            // One still starting whose socket closed may be ending on its
            // own (its descriptors close before it is a zombie): a moment
            // for it, so that what ended it (a signal) is what is told.
            pollfd p{pidfd, POLLIN, 0};
            if (poll(&p, 1, 200) > 0 && !wait_handle(info, WNOHANG | WNOWAIT))
                return -1;
        }
        ::kill(-pid, SIGKILL);
        killed_here = info.si_pid == 0;
        if (info.si_pid == 0)  // still running (and may have left its group)
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        if (!wait_handle(info, 0))
            return -1;
        if (info.si_code == CLD_EXITED)
            return (info.si_status & 0xff) << 8;
        return info.si_status & 0x7f;  // the signal that ended it
    }

    /// waitid on the handle; false when the process was collected already.
    bool wait_handle(siginfo_t &info, int flags) {
        memset(&info, 0, sizeof info);
        int r;
        do
            r = waitid((idtype_t) decoder_detail::p_pidfd, (id_t) pidfd, &info, WEXITED | flags);
        while (r < 0 && errno == EINTR);
        return r == 0;
    }

    int end_by_pid() {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        int status = 0, r;
        do
            r = waitid(P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT);
        while (r < 0 && errno == EINTR);
        if (r < 0)
            return -1;  // collected by the host already
        ::kill(-pid, SIGKILL);
        killed_here = info.si_pid == 0;
        if (info.si_pid == 0)
            ::kill(pid, SIGKILL);
        do
            r = waitpid(pid, &status, 0);
        while (r < 0 && errno == EINTR);
        return r == pid ? status : -1;
    }

public:
    /// What the process wrote before it was ready (at most a few KB).
    std::string early_text() {
        std::string text;
        if (errors < 0)
            return text;
        fcntl(errors, F_SETFL, O_NONBLOCK);
        char buf[4096];
        ssize_t r;
        while (text.size() < 4096 && ((r = read(errors, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR)))
            if (r > 0)
                text.append(buf, (size_t) r);
        return text;
    }
};

/// The environment a decoder process gets: the host's variables that
/// decoding reads (the locale, OpenCV's settings, the thread settings of
/// BLAS and OpenMP, the loader's library path and the interpreter's home),
/// where the host set them, and nothing else: a file that takes a decoder
/// over finds none of the host's secrets there.
inline std::vector<std::string> decoder_environment(char **env) {
    static constexpr const char *prefixes[] = {"LC_", "OPENCV_", "OMP_", "OPENBLAS_", "MKL_", "GOTO_", "BLIS_"};
    static constexpr const char *names[] = {"LANG", "LANGUAGE", "LD_LIBRARY_PATH", "PYTHONHOME",
                                            "VECLIB_MAXIMUM_THREADS"};
    std::vector<std::string> out;
    for (char **e = env; e && *e; ++e) {
        const char *eq = strchr(*e, '=');
        if (!eq)
            continue;
        std::string name(*e, (size_t) (eq - *e));
        bool kept = std::any_of(std::begin(names), std::end(names), [&](const char *n) { return name == n; }) ||
                    std::any_of(std::begin(prefixes), std::end(prefixes),
                                [&](const char *p) { return name.rfind(p, 0) == 0; });
        if (kept)
            out.emplace_back(*e);
    }
    return out;
}

/// Whether posix_spawn's `err` says that the command cannot be run at all
/// (a set-up fault), rather than that the host ran short of something.
inline bool cannot_run(int err) {
    return err == ENOENT || err == EACCES || err == ENOEXEC || err == ENOTDIR || err == ELOOP ||
           err == ENAMETOOLONG || err == EPERM || err == EISDIR || err == ETXTBSY;
}

/// Starts one decoder process, holding nothing of the host's: its stdin is
/// /dev/null, its stdout and stderr a pipe read until it is ready, its
/// socket descriptor 3, and every other descriptor is closed, whatever its
/// close-on-exec flag. Throws decoder_start_error when the command cannot
/// be run, and decoder_detail::os_error when a descriptor call fails.
inline decoder_process *spawn_decoder(const decoder_command &command, uint64_t idle_microseconds,
                                      uint64_t start_guard_microseconds) {
    using namespace decoder_detail;
    // One step of the fork gate: every descriptor made here is closed here
    // or listed before it ends, so a host's fork never gets one.
    fork_gate::pass step;
    int sv[2], ep[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw os_error("socketpair", errno);
    fd_guard host_sock(sv[0]), child_sock_low(sv[1]);
    if (pipe2(ep, O_CLOEXEC) != 0)
        throw os_error("pipe2", errno);
    fd_guard host_err(ep[0]), child_err_low(ep[1]);
    host_sock.fd = high_fd(host_sock.release());
    host_err.fd = high_fd(host_err.release());
    fd_guard child_sock(high_fd(child_sock_low.release()));
    fd_guard child_err(high_fd(child_err_low.release()));
    set_nonblocking(host_sock.fd);
    std::vector<char *> argv, envp;
    // The program's first arguments are its idle time and its start guard
    // (it ends itself once it is not ready within it: the host may have
    // collected the process it started, whose pid then names nothing it
    // may signal), before the paths.
    std::string idle = std::to_string(idle_microseconds);
    std::string guard = std::to_string(start_guard_microseconds);
    for (size_t i = 0; i < command.argv.size(); ++i) {
        if (i == 3) {
            argv.push_back(idle.data());
            argv.push_back(guard.data());
        }
        argv.push_back(const_cast<char *>(command.argv[i].c_str()));
    }
    if (command.argv.size() <= 3) {
        argv.push_back(idle.data());
        argv.push_back(guard.data());
    }
    argv.push_back(nullptr);
    for (auto &e : command.env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int err = posix_spawn_file_actions_init(&actions))
        throw os_error("posix_spawn_file_actions_init", err);
    int err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!err)
        err = posix_spawn_file_actions_adddup2(&actions, child_err.fd, 1);
    if (!err)
        err = posix_spawn_file_actions_adddup2(&actions, child_err.fd, 2);
    if (!err)
        err = posix_spawn_file_actions_adddup2(&actions, child_sock.fd, 3);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Whatever the host holds without close-on-exec (a client's socket, a
    // pipe) stays the host's. (Elsewhere the decoder closes them itself,
    // first thing.)
    if (!err)
        err = posix_spawn_file_actions_addclosefrom_np(&actions, 4);
#endif
    if (err) {
        posix_spawn_file_actions_destroy(&actions);
        throw os_error("posix_spawn_file_actions", err);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A session of its own: no controlling terminal, and no group of the
    // host's (a terminal's interrupt meant for the host does not end it).
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    err = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err && cannot_run(err))
        throw decoder_start_error("\"" + command.argv[0] + "\" could not be run: " + strerror(err));
    if (err)
        throw os_error("posix_spawn", err);
    auto *p = new decoder_process;
    p->pid = pid;
    // Taken at once, while the process can only be this host's unwaited
    // child; a kernel without process handles (or a host out of
    // descriptors) leaves the pid alone to go by.
    int handle = (int) syscall(SYS_pidfd_open, pid, 0);
    if (handle >= 0) {
        try {
            handle = high_fd(handle);
        } catch (const os_error &) {
            handle = -1;
        }
    }
    p->pidfd = handle;
    p->sock = host_sock.release();
    p->errors = host_err.release();
    auto &gate = fork_gate::get();
    gate.keep_from_children(p->pidfd);
    gate.keep_from_children(p->sock);
    gate.keep_from_children(p->errors);
    return p;
}

}  // namespace vantry
