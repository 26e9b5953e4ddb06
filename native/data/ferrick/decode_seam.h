#pragma once

// The one seam through which the _ferrick module decodes: in decoder
// processes, or in this process where the host chose so; the refusals and
// pictures that come back, and the settings of the decoders.

#include "gevent_wait.h"
#include "payloads.h"

namespace {

// ---------------------------------------------------------------------------
// Decoder processes
//
// Every decode of bytes that this library did not encode itself runs in a
// decoder process (decoder_pool.h), under the memory and CPU limits that
// the guard's size sets for its format (decode_limits.h). A host that
// trusts its files may choose to decode in its own process instead, for
// the whole process (`set_decode_in_process`); then only the guard bounds
// a decode, as it did before.

/// Refuses to load when the decoder's program describes its messages
/// otherwise than decoder_pool.h does: the two ends of one socket.
void check_decoder_messages(nb::handle program) {
    auto format_is = [&](const char *name, const char *format) {
        nb::object text = get_attr(get_attr(program, nb::str(name)), nb::str("format"));
        return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), format) == 0;
    };
    auto size_of = [&](const char *name) {
        return nb::cast<size_t>(get_attr(get_attr(program, nb::str(name)), nb::str("size")));
    };
    auto number = [&](const char *name) { return nb::cast<uint64_t>(get_attr(program, nb::str(name))); };
    nb::object tag = get_attr(program, nb::str("READY_TAG"));
    bool agree = format_is("REQUEST", decoder_wire::request_format) &&
                 size_of("REQUEST") == sizeof(decoder_wire::request) &&
                 format_is("REPLY", decoder_wire::reply_format) &&
                 size_of("REPLY") == sizeof(decoder_wire::reply) &&
                 format_is("READY", decoder_wire::ready_format) &&
                 size_of("READY") == sizeof(decoder_wire::ready) &&
                 format_is("ENDED", decoder_wire::ended_format) &&
                 size_of("ENDED") == sizeof(decoder_wire::ended) &&
                 number("ENDED_MAGIC") == decoder_wire::ended_magic &&
                 nb::cast<int64_t>(get_attr(program, nb::str("IDLE_STATUS"))) == decoder_wire::idle_status &&
                 number("REQUEST_MAGIC") == decoder_wire::request_magic &&
                 PyBytes_Check(tag.ptr()) && std::string(PyBytes_AS_STRING(tag.ptr())) == decoder_wire::ready_tag &&
                 number("OK") == decoder_wire::ok && number("NO_IMAGE") == decoder_wire::none &&
                 number("RAISED") == decoder_wire::raised &&
                 number("OUT_OF_MEMORY") == decoder_wire::memory &&
                 number("MAX_TEXT") == decoder_wire::max_text;
    if (!agree)
        raise_builtin(PyExc_ImportError,
                      "halvorn.vantry.data._decoder describes the decoder's messages otherwise "
                      "than this build of halvorn.vantry.data._ferrick");
}

/// How to start a decoder process now: the interpreter that
/// multiprocessing would start (which a host embedding the interpreter
/// names with multiprocessing.set_executable), isolated from the user's
/// site and the PYTHON* variables, given the directories of the decoder.
/// The environment holds only what decoding reads (decoder_environment).
decoder_command current_decoder_command() {
    auto &s = S::get();
    nb::object named = invoke(s.get_executable, {});
    decoder_command command;
    if (!truthy(named))
        return command;  // no interpreter is named: nothing to start
    nb::object executable = invoke(s.fsencode, {named});
    command.argv = {std::string(PyBytes_AS_STRING(executable.ptr()),
                                (size_t) PyBytes_GET_SIZE(executable.ptr())),
                    "-I", s.decoder_program};
    for (const auto &path : s.decoder_paths)
        command.argv.push_back(path);
    command.env = decoder_environment(environ);
    return command;
}


void warn_once_without_filter() {
    static std::atomic<bool> said{false};
    int err = decoder_pool::get().filter_refused_.load(std::memory_order_relaxed);
    if (!err || said.exchange(true))
        return;
    S::get().log.warning(format("Decoder processes run without their system-call filter, which the "
                                "kernel refused (%s): a decoder that a file takes over could open "
                                "files for writing, create sockets or start programs.",
                                strerror(err)));
}

/// Whether the wait of a decode is given up: once the caller's greenlet was
/// interrupted (`abandoned`), or when the host's signal handlers, run here
/// on the thread that runs them (the main thread, which called and waits
/// itself), raise. Their exception is then left pending on that thread, to
/// be raised once the decode has given back what it held.
struct decode_wait {
    std::atomic<bool> abandoned{false};
    bool raised = false;  // the handlers' exception is pending
    unsigned long caller = 0;
    bool caller_runs_handlers = false;

    decode_wait() : caller(PyThread_get_thread_ident()), caller_runs_handlers(_PyOS_IsMainThread()) {}

    bool give_up() {
        if (abandoned.load(std::memory_order_relaxed))
            return true;
        // Only on the calling thread, while it waits without the lock: the
        // one whose handlers run (a pool thread of gevent's never runs them).
        if (!caller_runs_handlers || PyThread_get_thread_ident() != caller)
            return false;
        with_gil_for_a_moment([this] {
            if (host_api(PyErr_CheckSignals) < 0)
                raised = true;
        });
        if (raised)
            abandoned.store(true, std::memory_order_relaxed);
        return raised;
    }
};

/// Runs the jobs in decoder processes, with the interpreter lock released.
/// Refuses with VantryError when no decoder process can be started. The
/// wait runs the host's signal handlers as it goes (see decode_wait); one
/// that raises gives the decodes up, and its exception is raised here.
void run_decodes(const std::vector<decode_job *> &jobs) {
    if (jobs.empty())
        return;
    // On the heap: the run may go on on another thread (see run_blocking).
    struct decode_run {
        std::vector<decode_job *> jobs;
        decoder_command command;
        std::string failure;
        bool killed = false;  // processes started, and a signal ended them
        int os_failure = 0;   // errno of a descriptor call of the host's
        decode_wait wait;
    };
    auto run = std::make_shared<decode_run>();
    run->jobs = jobs;
    run->command = current_decoder_command();
    if (run->command.argv.empty())
        run->failure = "no interpreter is named";
    else
        run_blocking(
            [run] {
                try {
                    decoder_pool::get().run(run->jobs, run->command, [run] { return run->wait.give_up(); });
                } catch (const decoder_start_error &e) {
                    run->failure = e.what();
                    run->killed = e.killed;
                } catch (const decoder_detail::os_error &e) {
                    run->os_failure = e.err;
                } catch (const decode_interrupted &) {
                    // Given up: the budget and processes are back; the
                    // handlers' exception is pending on this thread.
                }
            },
            [run] { run->wait.abandoned.store(true, std::memory_order_relaxed); });
    if (run->wait.raised)
        throw_pending();
    warn_once_without_filter();
    if (run->os_failure) {
        errno = run->os_failure;
        PyErr_SetFromErrno(PyExc_OSError);
        throw_pending();
    }
    const std::string &failure = run->failure;
    if (!failure.empty() && run->killed)
        raise_error(S::get().vantry_error,
                    format("Decoder processes were started, and ended before they could decode: %s. "
                           "Something outside this process ends them (an operator, or the "
                           "kernel's out-of-memory killer when memory runs short).",
                           failure.c_str()));
    if (!failure.empty())
        raise_error(S::get().vantry_error,
                    format("No decoder process could be started: %s. Image files are decoded in "
                           "a decoder process, running the interpreter that "
                           "multiprocessing.spawn.get_executable() names (set it with "
                           "multiprocessing.set_executable); a host that trusts its image files "
                           "can decode them in its own process instead with "
                           "halvorn.vantry.data._ferrick.set_decode_in_process().",
                           failure.c_str()));
}

/// A decode of file bytes (kept alive by `holder`, or by the caller), set
/// up with the limits of the size and kind of file that the guard read,
/// and of the bytes themselves, which the decoder process holds too.
struct decode_task {
    nb::object holder;
    image_guard guard;
    decode_job job;
    nb::object image;  // the picture of a decode in this process, when wanted

    decode_task(const char *data, size_t size, nb::object keep, const image_guard &g,
                bool want_pixels)
        : holder(std::move(keep)), guard(g) {
        job.data = data;
        job.size = size;
        job.want_pixels = want_pixels;
        decode_limits limits = decode_limits_for(g.format, g.width, g.height, g.scan_pixels, g.file, size);
        job.memory_bytes = limits.memory_bytes;
        job.cpu_microseconds = limits.cpu_microseconds;
    }
    decode_task(nb::object bytes, const image_guard &g, bool want_pixels)
        : decode_task(PyBytes_AS_STRING(bytes.ptr()), (size_t) PyBytes_GET_SIZE(bytes.ptr()),
                      bytes, g, want_pixels) {}
};

/// Decodes a task in this process, for a host that chose to: the outcome
/// is recorded as a decoder process's would be, and the picture kept when
/// its pixels are wanted.
void decode_here(decode_task &t) {
    auto &s = S::get();
    decode_job &j = t.job;
    nb::object view = checked(PyMemoryView_FromMemory(const_cast<char *>(j.data), (Py_ssize_t) j.size,
                                                      PyBUF_READ));
    view = invoke(s.frombuffer, {view, s.uint8}, s.dtype_kwnames);
    PyObject *decode_args[2] = {view.ptr(), s.imread_unchanged.ptr()};
    PyObject *image = host_api(PyObject_Vectorcall, s.imdecode.ptr(), decode_args, 2, nullptr);
    if (!image) {
        if (!PyErr_ExceptionMatches(s.cv2_error.ptr()))
            throw_pending();
        // The decoder's own refusal: its text goes on.
        nb::object caught = nb::steal(PyErr_GetRaisedException());
        nb::object text = checked(host_api(PyObject_Str, caught.ptr()));
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!utf8)
            throw_pending();
        j.error_text.assign(utf8, (size_t) size);
        j.result = decode_job::decoder_error;
        return;
    }
    nb::object decoded = nb::steal(image);
    if (decoded.is_none()) {
        j.result = decode_job::no_image;
        return;
    }
    nb::object shape = get_attr(decoded, s.shape);
    j.height = nb::cast<uint64_t>(shape[0]);
    j.width = nb::cast<uint64_t>(shape[1]);
    j.channels = nb::len(shape) > 2 ? nb::cast<uint64_t>(shape[2]) : 0;
    j.result = decode_job::decoded;
    if (j.want_pixels)
        t.image = std::move(decoded);
}

/// The one way every decode goes: in decoder processes, or in this process
/// where the host chose so.
void decode_all(std::deque<decode_task> &tasks) {
    if (S::get().decode_in_process.load(std::memory_order_relaxed)) {
        for (auto &t : tasks)
            decode_here(t);
        return;
    }
    std::vector<decode_job *> jobs;
    for (auto &t : tasks)
        jobs.push_back(&t.job);
    run_decodes(jobs);
}

/// Why a decode that did not give a picture within its size was refused,
/// for a message that goes on "... could not be decoded: "; empty for a
/// decode that did (or that gave no image, which is the file's own fault).
std::string refusal_reason(const decode_task &t) {
    const decode_job &j = t.job;
    char buf[256];
    switch (j.result) {
    case decode_job::out_of_memory:
        snprintf(buf, sizeof buf,
                 "it needs more than the %llu MB of memory that decoding an image of %llu x "
                 "%llu pixels may take (the memory limit)",
                 (unsigned long long) (j.memory_bytes >> 20), (unsigned long long) t.guard.width,
                 (unsigned long long) t.guard.height);
        return buf;
    case decode_job::out_of_cpu:
        snprintf(buf, sizeof buf,
                 "it needs more than the %.2f s of CPU time that decoding an image of %llu x "
                 "%llu pixels may take (the CPU time limit)",
                 (double) j.cpu_microseconds / 1e6, (unsigned long long) t.guard.width,
                 (unsigned long long) t.guard.height);
        return buf;
    case decode_job::ended:
        if (j.signal)
            snprintf(buf, sizeof buf, "the decoder process ended by signal %d", j.signal);
        else
            snprintf(buf, sizeof buf, "the decoder process ended (exit status %d)", j.exit_status);
        return buf;
    case decode_job::timed_out:
        return "the decoder process did not finish in time and was stopped";
    case decode_job::refused:
        return "the decoder process's reply was refused: " + j.refusal;
    case decode_job::decoded:
        if (j.width * j.height > t.guard.width * t.guard.height) {
            snprintf(buf, sizeof buf,
                     "it decodes to %llu x %llu pixels, more than the %llu x %llu that its "
                     "header gives",
                     (unsigned long long) j.width, (unsigned long long) j.height,
                     (unsigned long long) t.guard.width, (unsigned long long) t.guard.height);
            return buf;
        }
        if (!within_limit(j.width, j.height)) {
            snprintf(buf, sizeof buf, "it decodes to %llu x %llu pixels, more than the %llu that "
                     "loading reads",
                     (unsigned long long) j.width, (unsigned long long) j.height,
                     (unsigned long long) S::get().pixel_limit.load(std::memory_order_relaxed));
            return buf;
        }
        return {};
    default:
        return {};
    }
}

/// Passes what the decoder wrote about a file (its warnings) to the
/// library's logger, at debug level; `subject` names the file.
void log_decoder_text(nb::handle subject, const decode_job &j) {
    if (j.log.empty())
        return;
    nb::object text = checked(PyUnicode_DecodeUTF8(j.log.data(), (Py_ssize_t) j.log.size(), "replace"));
    S::get().log.debug(format("The decoder of %U wrote: %U", subject.ptr(), text.ptr()));
}

[[noreturn]] void refuse_decode(nb::handle name, const std::string &reason) {
    raise_error(S::get().validation_error,
                format("%U could not be decoded within the limits of its size: %s.",
                       payload_subject(name).ptr(), reason.c_str()));
}

/// The decoded picture of a finished task, as the pool mapped it from its
/// sealed memory file, without a copy (written pages become the array's
/// own).
nb::object mapped_pixels(decode_task &t) {
    decode_job &j = t.job;
    void *pixels = j.pixels;
    // The capsule's destructor gets only the pointer: the size rides along.
    struct mapping {
        void *at;
        size_t size;
    };
    auto *m = new mapping{pixels, (size_t) j.pixels_bytes};
    j.pixels = nullptr;  // the array's now
    {
        // The host's from here: a forked child gets it with the array
        // (kept from children while the decode was in flight).
        fork_gate::pass step;
        madvise(pixels, (size_t) j.pixels_bytes, MADV_DOFORK);
    }
    nb::capsule owner(m, [](void *p) noexcept {
        auto *m = static_cast<mapping *>(p);
        munmap(m->at, m->size);
        delete m;
    });
    nb::dlpack::dtype type{};
    type.code = (uint8_t) (j.dtype[1] == 'f'   ? nb::dlpack::dtype_code::Float
                           : j.dtype[1] == 'i' ? nb::dlpack::dtype_code::Int
                                               : nb::dlpack::dtype_code::UInt);
    type.bits = (uint8_t) ((j.dtype[2] - '0') * 8);
    type.lanes = 1;
    size_t shape[3] = {(size_t) j.height, (size_t) j.width, (size_t) j.channels};
    nb::ndarray<nb::numpy> array(pixels, j.channels ? 3 : 2, shape, owner, nullptr, type);
    return nb::cast(array, nb::rv_policy::reference);
}

/// The MIME type that the host's table gives the file's name.
nb::object mime_of(nb::handle file_name) {
    auto &s = S::get();
    nb::object guess = invoke(s.guess_type, {file_name});
    nb::object mime = guess[0];
    return truthy(mime) ? mime : nb::borrow(s.octet_stream);
}

/// A file read for loading: its bytes, and the guard's verdict on them.
struct read_file {
    nb::object data;  // null when unreadable
    image_guard guard;
};

read_file read_for_loading(int dirfd, const std::string &path) {
    read_file f{read_regular_file(dirfd, path), {}};
    if (f.data.is_valid())
        f.guard = guard_bytes(f.data);
    return f;
}

/// A new image payload for file bytes of the decoded size (height, width).
nb::object make_payload(nb::handle data, nb::handle file_name, nb::handle height, nb::handle width) {
    auto &s = S::get();
    nb::dict payload;
    payload[s.data_base64] = base64_text(data);
    payload[s.mime] = mime_of(file_name);
    payload[s.width] = width;
    payload[s.height] = height;
    return payload;
}

/// The payloads of files read for loading, in order (none for a file that
/// is unreadable, holds no image, or is refused by the guard or by the
/// limits of its decode); the files decode in parallel.
std::vector<nb::object> load_payloads(std::vector<read_file> &files,
                                      const std::vector<nb::object> &file_names) {
    auto &s = S::get();
    std::vector<nb::object> payloads(files.size(), nb::none());
    std::deque<decode_task> tasks;
    std::vector<size_t> index;
    for (size_t i = 0; i < files.size(); ++i)
        if (files[i].data.is_valid() && files[i].guard.verdict == image_guard::decodable) {
            tasks.emplace_back(files[i].data, files[i].guard, false);
            index.push_back(i);
        }
    decode_all(tasks);
    for (size_t k = 0; k < tasks.size(); ++k) {
        decode_task &t = tasks[k];
        size_t i = index[k];
        log_decoder_text(file_names[i], t.job);
        if (std::string reason = refusal_reason(t); !reason.empty()) {
            s.log.debug(format("Image %R not loaded: %s.", file_names[i].ptr(), reason.c_str()));
            continue;
        }
        if (t.job.result != decode_job::decoded)
            continue;
        payloads[i] = make_payload(files[i].data, file_names[i], nb::int_(t.job.height),
                                   nb::int_(t.job.width));
    }
    return payloads;
}

/// A new image payload for the file `path` (relative to `dirfd`), named
/// `file_name`; none when it is unreadable or holds no image.
nb::object load_payload(int dirfd, const std::string &path, nb::handle file_name) {
    std::vector<read_file> files;
    files.push_back(read_for_loading(dirfd, path));
    return load_payloads(files, {nb::borrow(file_name)})[0];
}

/// The width and height that the guard lets the decoder read from image
/// file bytes; none when they carry no image signature. Refuses a header
/// that gives no size or more pixels than the limit.
nb::object guard_image_file_bytes(nb::bytes data) {
    image_guard g = guard_bytes(data);
    if (g.verdict == image_guard::no_image)
        return nb::none();
    if (g.verdict != image_guard::decodable)
        refuse_image(nb::handle(), g);
    return nb::make_tuple(nb::int_(g.width), nb::int_(g.height));
}

/// An integer argument from 1 to `top`, refused as a TypeError or
/// ValueError that names it.
uint64_t positive_argument(nb::handle value, const char *name, unsigned long long top) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        raise_builtin(PyExc_TypeError, "%s must be an integer, got %R", name,
                      (PyObject *) Py_TYPE(value.ptr()));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred())
        throw_pending();
    if (overflow || n < 1 || (unsigned long long) n > top)
        raise_builtin(PyExc_ValueError, "%s must lie between 1 and %llu, got %R", name, top,
                      value.ptr());
    return (uint64_t) n;
}

void set_max_image_pixels(nb::handle pixels) {
    // Only lower: above the guard's own limit a small file could claim
    // pictures of many GB, and the decoder's cap is no guard of its own.
    S::get().pixel_limit.store(positive_argument(pixels, "pixels", max_image_pixels),
                               std::memory_order_relaxed);
}

uint64_t get_max_image_pixels() { return S::get().pixel_limit.load(std::memory_order_relaxed); }

uint64_t decode_memory_budget() { return decode_budget::get().total(); }

void set_decode_memory_budget(nb::handle bytes) {
    decode_budget::get().set_total(positive_argument(bytes, "bytes", 1ull << 62));
}

size_t max_decoder_processes() { return decoder_pool::get().size(); }

void set_max_decoder_processes(nb::handle count) {
    decoder_pool::get().set_cap((size_t) positive_argument(count, "count", 1ull << 20));
}

/// How long a free decoder process lives (for tests; 30 s otherwise).
void set_decoder_idle_time(double seconds) {
    if (!(seconds > 0 && seconds < 1e9))
        raise_builtin(PyExc_ValueError, "seconds must be positive, got %f", seconds);
    decoder_pool::get().set_idle_time(std::chrono::duration_cast<decoder_pool::clock::duration>(
        std::chrono::duration<double>(seconds)));
}

/// How long a new decoder process may take to get ready (for tests; 60 s
/// otherwise).
void set_decoder_start_guard(double seconds) {
    if (!(seconds > 0 && seconds < 1e9))
        raise_builtin(PyExc_ValueError, "seconds must be positive, got %f", seconds);
    decoder_pool::get().set_start_guard(std::chrono::duration_cast<decoder_pool::clock::duration>(
        std::chrono::duration<double>(seconds)));
}

/// What the decodes running now reserved of the memory budget, and how
/// many wait for their turn (for tests).
nb::tuple decode_budget_use() {
    auto &budget = decode_budget::get();
    return nb::make_tuple(budget.reserved(), budget.waiting());
}

nb::object load_payload_from_file(nb::handle path) {
    nb::object fs_path = checked(host_api(PyOS_FSPath, path.ptr()));
    if (!PyUnicode_Check(fs_path.ptr()))
        fs_path = checked(PyUnicode_DecodeFSDefaultAndSize(
            PyBytes_AsString(fs_path.ptr()), PyBytes_Size(fs_path.ptr())));
    return load_payload(AT_FDCWD, fs_bytes(fs_path), get_attr(path, S::get().name));
}

/// The picture of image file bytes, its channels and depth kept, for the
/// region's image: none when the bytes carry no image signature or the
/// decoder answers with no image; the decoder's own error (cv2.error) with
/// its text; the guard's refusal, or the limits', as VantryValidationError.
nb::object decode_image_file(nb::bytes data) {
    auto &s = S::get();
    image_guard g = guard_bytes(data);
    if (g.verdict == image_guard::no_image)
        return nb::none();
    if (g.verdict != image_guard::decodable)
        refuse_image(nb::handle(), g);
    std::deque<decode_task> tasks;
    tasks.emplace_back(nb::borrow(data), g, true);
    decode_all(tasks);
    decode_task &t = tasks[0];
    log_decoder_text(nb::str("an image payload"), t.job);
    if (std::string reason = refusal_reason(t); !reason.empty())
        refuse_decode(nb::handle(), reason);
    if (t.job.result == decode_job::decoder_error)
        raise_error(s.cv2_error, checked(PyUnicode_DecodeUTF8(t.job.error_text.data(),
                                                              (Py_ssize_t) t.job.error_text.size(),
                                                              "replace")));
    if (t.job.result != decode_job::decoded)
        return nb::none();
    return t.image.is_valid() ? t.image : mapped_pixels(t);
}

void set_decode_in_process() {
    S::get().decode_in_process.store(true, std::memory_order_relaxed);
}

nb::list decoder_pids() {
    nb::list out;
    for (pid_t pid : decoder_pool::get().pids())
        out.append(nb::int_(pid));
    return out;
}

}  // namespace
