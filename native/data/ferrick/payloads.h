#pragma once

// The _ferrick module's small pieces: item names, file-system names,
// base64, payload bytes, reading regular files, and the size guard that
// every decode passes first.

#include "state.h"

namespace {

// ---------------------------------------------------------------------------
// Small pieces

/// `item["name"]`, with the host's KeyError when it is missing.
nb::object item_name(nb::handle item) {
    return checked(host_api(PyObject_GetItem, item.ptr(), S::get().name.ptr()));
}

/// A directory path is blank when stripping white space leaves nothing.
bool is_blank(nb::handle text) {
    PyObject *s = text.ptr();
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i)))
            return false;
    return true;
}

/// The file-system form of a text (the host's fsencode).
std::string fs_bytes(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise_builtin(PyExc_TypeError, "a file name must be a text, got %R",
                      (PyObject *) Py_TYPE(text.ptr()));
    nb::object encoded = checked(PyUnicode_EncodeFSDefault(text.ptr()));
    std::string bytes(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
    if (bytes.find('\0') != std::string::npos)
        raise_builtin(PyExc_ValueError, "embedded null byte");
    return bytes;
}

/// The path of `name` inside the directory, as the host would print it.
nb::object joined_path(nb::handle directory, nb::handle name) {
    nb::object dir = invoke(S::get().path_type, {directory});
    return checked(host_api(PyObject_Str, checked(PyNumber_TrueDivide(dir.ptr(), name.ptr())).ptr()));
}

/// Raises the host's OSError (the subclass that `err` selects) for `filename`.
/// Callers read errno into `err` before they build the name, which may
/// run Python code that changes errno.
[[noreturn]] void raise_os_error(int err, nb::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw_pending();
}

/// The exact text of a name: a text subclass is copied to a plain text,
/// whose comparisons and containment tests are the interpreter's own, so
/// that the checks below see the characters that will name the file.
nb::object exact_text(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_CheckExact(name.ptr()))
        return nb::borrow(name);
    return checked(PyUnicode_FromObject(name.ptr()));
}

/// The name check of the validator, run again on names that may have
/// bypassed it, on the exact text; refuses with the validator's own
/// validation error. Returns that exact text.
nb::object check_name(nb::handle name) {
    nb::object exact = exact_text(name);
    invoke(S::get().validate_name, {exact});
    return exact;
}

[[noreturn]] void refuse_name(nb::handle name, const char *why) {
    raise_error(S::get().validation_error,
                format("Invalid image name %R: %s", name.ptr(), why));
}

/// The file-system bytes that name the file of a checked name. Whatever
/// the validator let pass, they must be one plain file name that the file
/// system takes.
std::string file_name_bytes(nb::handle name) {
    PyObject *encoded = PyUnicode_EncodeFSDefault(name.ptr());
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError))
            throw_pending();
        PyErr_Clear();
        refuse_name(name, "it cannot be encoded as a file name.");
    }
    nb::object holder = nb::steal(encoded);
    std::string bytes(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
    if (bytes.empty() || bytes == "." || bytes == ".." ||
        bytes.find_first_of(std::string("/\0", 2)) != std::string::npos)
        refuse_name(name, "an image name must be one file name inside the image directory.");
    if (bytes.size() > NAME_MAX)
        refuse_name(name, "it is longer than the file system allows for a file name.");
    return bytes;
}

// ---------------------------------------------------------------------------
// Base64

constexpr char alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct decode_table {
    int8_t v[256];
    constexpr decode_table() : v() {
        for (int i = 0; i < 256; ++i)
            v[i] = -1;
        for (int i = 0; i < 64; ++i)
            v[(unsigned char) alphabet[i]] = (int8_t) i;
    }
};
constexpr decode_table decoding;

/// Each 12-bit group of input as its two output characters.
struct pair_table {
    char v[4096][2];
    constexpr pair_table() : v() {
        for (int i = 0; i < 4096; ++i) {
            v[i][0] = alphabet[i >> 6];
            v[i][1] = alphabet[i & 63];
        }
    }
};
constexpr pair_table encoding_pairs;

/// Standard base64 with "=" fill, written into `out` (4 * ceil(n / 3) chars).
void encode_base64(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3, out += 4) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        memcpy(out, encoding_pairs.v[v >> 12], 2);
        memcpy(out + 2, encoding_pairs.v[v & 4095], 2);
    }
    if (size_t rest = n - i) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (rest == 2)
            v |= uint32_t(in[i + 1]) << 8;
        out[0] = alphabet[v >> 18];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

/// Decodes canonical base64 (alphabet characters only, "=" fill to a
/// multiple of four). False for anything else, which the host's lenient
/// decoder then handles, with its own rules and errors.
bool decode_canonical_base64(const unsigned char *in, size_t n, std::string &out) {
    if (n % 4)
        return false;
    size_t fill = 0;
    if (n && in[n - 1] == '=')
        fill = (n >= 2 && in[n - 2] == '=') ? 2 : 1;
    out.resize(n / 4 * 3 - fill);
    unsigned char *o = (unsigned char *) out.data();
    size_t full = fill ? n - 4 : n;
    for (size_t i = 0; i < full; i += 4, o += 3) {
        int a = decoding.v[in[i]], b = decoding.v[in[i + 1]], c = decoding.v[in[i + 2]],
            d = decoding.v[in[i + 3]];
        if ((a | b | c | d) < 0)
            return false;
        uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        o[0] = (unsigned char) (v >> 16);
        o[1] = (unsigned char) (v >> 8);
        o[2] = (unsigned char) v;
    }
    if (fill) {
        const unsigned char *q = in + n - 4;
        int a = decoding.v[q[0]], b = decoding.v[q[1]];
        int c = fill == 1 ? decoding.v[q[2]] : 0;
        if ((a | b | c) < 0)
            return false;
        uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
        o[0] = (unsigned char) (v >> 16);
        if (fill == 1)
            o[1] = (unsigned char) (v >> 8);
    }
    return true;
}

/// Encoding or decoding this much data is worth releasing the lock for.
constexpr size_t release_threshold = 64 * 1024;

template <typename Work> auto maybe_without_gil(size_t size, Work &&work) {
    if (size < release_threshold)
        return work();
    return without_gil(std::forward<Work>(work));
}

/// The base64 text of the bytes object `data`, built straight into a new
/// ASCII text.
nb::object base64_text(nb::handle data) {
    const auto *in = (const unsigned char *) PyBytes_AS_STRING(data.ptr());
    size_t size = (size_t) PyBytes_GET_SIZE(data.ptr());
    nb::object text = checked(PyUnicode_New((Py_ssize_t) ((size + 2) / 3 * 4), 127));
    auto *out = (unsigned char *) PyUnicode_1BYTE_DATA(text.ptr());
    maybe_without_gil(size, [&] {
        encode_base64(in, size, out);
        return true;
    });
    return text;
}

// ---------------------------------------------------------------------------
// Payloads

/// The file bytes that a payload carries in "data_base64".
std::string payload_bytes(nb::handle payload) {
    auto &s = S::get();
    if (!PyDict_Check(payload.ptr()))
        raise_builtin(PyExc_TypeError, "An image payload must be a dict, got %R",
                      (PyObject *) Py_TYPE(payload.ptr()));
    nb::object value = mapping_get(payload, s.data_base64);
    if (!PyUnicode_Check(value.ptr()))
        raise_error(s.vantry_error,
                    nb::str("Image payload must contain a base64 string at key \"data_base64\"."));
    std::string out;
    if (PyUnicode_IS_ASCII(value.ptr())) {
        const auto *text = (const unsigned char *) PyUnicode_1BYTE_DATA(value.ptr());
        size_t n = (size_t) PyUnicode_GET_LENGTH(value.ptr());
        if (maybe_without_gil(n, [&] { return decode_canonical_base64(text, n, out); }))
            return out;
    }
    PyObject *arg = value.ptr();
    PyObject *decoded = host_api(PyObject_Vectorcall, s.a2b_base64.ptr(), &arg, 1, nullptr);
    if (!decoded) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw_pending();  // interruptions travel on untouched
        nb::python_error e;
        raise_error(s.vantry_error, nb::str("Invalid base64 image payload."), e.value(),
                    e.value());
    }
    nb::object bytes = nb::steal(decoded);
    return std::string(PyBytes_AS_STRING(decoded), PyBytes_GET_SIZE(decoded));
}

nb::object payload_to_bytes(nb::dict payload) {
    std::string data = payload_bytes(payload);
    return checked(PyBytes_FromStringAndSize(data.data(), (Py_ssize_t) data.size()));
}

/// A file descriptor (of a file or a directory), closed when it goes.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_;
};

/// Reads up to `size` bytes into `buf`; the count read, or -1.
ssize_t read_full(int fd, char *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(fd, buf + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (size_t) r;
    }
    return (ssize_t) got;
}

/// Whether a failed open says that the process (or the system) ran out of
/// descriptors: the host's own fault, never the file's, so it is raised.
bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

/// The whole content of a regular file as a bytes object, read with the
/// lock released; null when the file cannot be opened or read, or is no
/// regular file (a pipe or a device could block, or never end).
nb::object read_regular_file(int dirfd, const std::string &name) {
    struct stat st;
    int open_err = 0;
    int fd = without_gil([&] {
        // Only a regular file is opened at all: opening a device can act on
        // it, and opening a pipe can wait for a writer.
        if (fstatat(dirfd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
            return -1;
        int f;
        do
            f = openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (f < 0 && errno == EINTR);
        open_err = f < 0 ? errno : 0;
        if (f >= 0 && (fstat(f, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(f);
            f = -1;
        }
        return f;
    });
    if (fd < 0 && out_of_descriptors(open_err))
        raise_os_error(open_err, checked(PyUnicode_DecodeFSDefaultAndSize(name.data(), (Py_ssize_t) name.size())));
    if (fd < 0)
        return nb::object();
    descriptor file(fd);
    // One byte more than the size, to notice a file that grew meanwhile.
    size_t expected = (size_t) st.st_size;
    PyObject *raw = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t) expected + 1);
    if (!raw)
        throw_pending();
    nb::object bytes = nb::steal(raw);
    char *buf = PyBytes_AS_STRING(raw);
    ssize_t got = without_gil([&] { return read_full(fd, buf, expected + 1); });
    if (got < 0)
        return nb::object();
    if ((size_t) got <= expected) {
        PyObject *resized = bytes.release().ptr();
        if (_PyBytes_Resize(&resized, got))
            throw_pending();
        return nb::steal(resized);
    }
    // The file grew since it was measured: read the rest as it comes.
    std::string rest(buf, (size_t) got);
    bool ok = without_gil([&] {
        char chunk[65536];
        for (;;) {
            ssize_t r = read_full(fd, chunk, sizeof chunk);
            if (r < 0)
                return false;
            rest.append(chunk, (size_t) r);
            if ((size_t) r < sizeof chunk)
                return true;
        }
    });
    if (!ok)
        return nb::object();
    return checked(PyBytes_FromStringAndSize(rest.data(), (Py_ssize_t) rest.size()));
}

/// Whether an image of this size is within the pixel limit in force.
bool within_limit(uint64_t width, uint64_t height) {
    uint64_t limit = S::get().pixel_limit.load(std::memory_order_relaxed);
    return width <= limit && height <= limit && width * height <= limit;
}

/// The guard's verdict on file bytes, under the pixel limit in force and
/// the scan budget that goes with it: a host lowers the limit to bound
/// what one decode costs, and scans cost as much as pixels do.
image_guard guard_bytes(const char *data, size_t size) {
    image_guard g = guard_image_file((const unsigned char *) data, size);
    if (g.verdict != image_guard::decodable)
        return g;
    if (!within_limit(g.width, g.height))
        g.verdict = image_guard::too_large;
    else if (g.scan_pixels > scan_budget(S::get().pixel_limit.load(std::memory_order_relaxed)))
        g.verdict = image_guard::too_many_scans;
    return g;
}

image_guard guard_bytes(nb::handle bytes) {
    return guard_bytes(PyBytes_AS_STRING(bytes.ptr()), (size_t) PyBytes_GET_SIZE(bytes.ptr()));
}

/// "Image payload of 'name'", or "Image payload" for a nameless one.
nb::object payload_subject(nb::handle name) {
    return name.is_valid() ? checked(PyUnicode_FromFormat("Image payload of %R", name.ptr()))
                           : nb::object(nb::str("Image payload"));
}

/// Refuses file bytes that the guard does not let the decoder read, with
/// the reason; `name` is the image's name, or null for a nameless payload.
[[noreturn]] void refuse_image(nb::handle name, const image_guard &g) {
    auto &s = S::get();
    nb::object subject = payload_subject(name);
    if (g.verdict == image_guard::no_image)
        raise_error(s.validation_error,
                    format("%U holds no image file that can be loaded: its bytes begin with no "
                           "known image signature.",
                           subject.ptr()));
    if (g.verdict == image_guard::no_size)
        raise_error(s.validation_error,
                    format("%U holds a damaged image file: its header gives no image size.",
                           subject.ptr()));
    if (g.verdict == image_guard::too_many_scans)
        raise_error(s.validation_error,
                    format("%U holds an image of %llu x %llu pixels whose scans walk %llu pixels, "
                           "more than the %llu that loading reads.",
                           subject.ptr(), (unsigned long long) g.width,
                           (unsigned long long) g.height, (unsigned long long) g.scan_pixels,
                           (unsigned long long) scan_budget(
                               S::get().pixel_limit.load(std::memory_order_relaxed))));
    raise_error(s.validation_error,
                format("%U holds an image of %llu x %llu pixels, more than the %llu that loading "
                       "reads.",
                       subject.ptr(), (unsigned long long) g.width, (unsigned long long) g.height,
                       (unsigned long long) S::get().pixel_limit.load(std::memory_order_relaxed)));
}

}  // namespace
