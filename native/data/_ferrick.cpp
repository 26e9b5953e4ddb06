// halvorn.vantry.data._ferrick: the helpers that the image capture sequence
// and the image collection share for their ordered lists of named images:
// normalising items, building them from image arrays, the disk form, and
// saving the images to and loading them from an image directory.
//
// An image name is the file name of its image, directly inside the image
// directory. Names set by the host reach the savers without passing the
// name validator, so saving and loading check every name again before they
// touch the file system, and every file operation goes through a handle of
// the directory itself (openat and friends), never through a joined path.
//
// Names are compared, and files named, by the bytes of the file-system
// encoding, never as text: two texts that encode alike name one file.
//
// Saving loses nothing on failure: every payload and name is checked first
// (a payload must hold an image file that loading can read: the guard reads
// its header, and the decoder reads the files that the library did not
// encode itself), each image is written to a temporary file of the
// directory, given the mode of the file it replaces and renamed into place
// (replacing a link rather than writing through it), and stale files are
// cleared only once every new file is in place. The directory is listed for
// clearing before anything is replaced, and the clearing removes only what
// was there then and is no image of this save, nor a temporary file of a
// save still in flight: each save holds a lock on a lock file of its own
// while its temporary files exist, and the kernel drops the lock when the
// save's process ends however it ends.
//
// Loading reads regular files only, so that a pipe or a device under an
// image's name cannot stall the process. The file bytes are read and turned
// into base64 with the interpreter lock released; the size that a file's
// header claims is checked against the decompression-bomb guard before
// decoding, which is OpenCV's own, once per file. The guard reads each size
// where the decoder reads it, so a file whose header gives no size is one
// the decoder cannot be trusted with: it stays unloaded, and such a payload
// is refused at save, rather than paying a decode of unknown cost to find
// out. Every decode that the library makes, the region's image included,
// goes through this one guard (`_guard_image_file`), and then runs in a
// decoder process under the memory and CPU limits that the guard's size
// sets (decoder_pool.h, decode_limits.h), unless the host chose to decode
// in its own process.
#include <vantry/common.h>
#include <vantry/decode_limits.h>
#include <vantry/decoder_pool.h>
#include <vantry/image_header.h>
#include <vantry/images.h>
#include <vantry/nogil.h>

#include <nanobind/ndarray.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <algorithm>
#include <atomic>
#include <climits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

constexpr const char *exceptions = "halvorn.vantry.core.exceptions";
constexpr const char *plovane = "halvorn.vantry.fields._plovane";

struct state {
    nb::object base64 = nb::module_::import_("base64");
    nb::object mimetypes = nb::module_::import_("mimetypes");
    nb::object path_type = import_from("pathlib", "Path");
    nb::object cv2 = nb::module_::import_("cv2");
    nb::object np = nb::module_::import_("numpy");
    nb::object get_executable = import_from("multiprocessing.spawn", "get_executable");
    nb::object mmap_type = import_from("mmap", "mmap");
    nb::object access_copy = import_from("mmap", "ACCESS_COPY");
    nb::object fsencode = import_from("os", "fsencode");
    nb::object dirname = import_from("os.path", "dirname");
    nb::object vantry_error = import_from(exceptions, "VantryError");
    nb::object validation_error = import_from(exceptions, "VantryValidationError");
    nb::object sequence_default = import_from(plovane, "ImageSequenceDefault");
    nb::object item_default = import_from(plovane, "ImageSequenceItemDefault");
    nb::object validate_name = import_from(plovane, "validate_image_sequence_name");
    nb::object encoded_here_before = import_from(plovane, "_encoded_here_before");
    // Defined in fields._plovane (fields.wistane shows them): taken from
    // there, which is loaded whenever this module loads.
    nb::object image_payload = import_from(plovane, "ImagePayload");
    nb::object build_payload = import_from(plovane, "build_image_payload_from_numpy_array");

    // What base64.b64decode runs for a text, with the same leniency.
    nb::object a2b_base64 = import_from("binascii", "a2b_base64");
    nb::object guess_type = mimetypes.attr("guess_type");
    nb::object imdecode = cv2.attr("imdecode");
    nb::object imread_unchanged = cv2.attr("IMREAD_UNCHANGED");
    nb::object cv2_error = cv2.attr("error");
    nb::object frombuffer = np.attr("frombuffer");
    nb::object uint8 = np.attr("uint8");
    nb::object dtype_of = np.attr("dtype");
    logger log{"halvorn.vantry.data._ferrick"};

    // gevent's, once it is loaded (see `gevent_hub`): looked up in
    // sys.modules, never imported here.
    nb::object modules = import_from("sys", "modules");
    nb::str hub_local_module = intern("gevent._hub_local");
    nb::str greenlet_module = intern("greenlet");
    nb::str get_hub_if_exists_name = intern("get_hub_if_exists");
    nb::str getcurrent_name = intern("getcurrent");
    nb::object get_hub_if_exists, getcurrent;
    nb::str threadpool = intern("threadpool");
    nb::str threadpool_module = intern("gevent.threadpool");
    nb::str threadpool_type_name = intern("ThreadPool");
    nb::object threadpool_type;
    nb::str decode_pool_attribute = intern("_halvorn_vantry_decode_threadpool");
    nb::object decode_pool_kwnames = keyword_names({"hub", "idle_task_timeout"});
    nb::object decode_pool_idle = nb::float_(30.0);
    nb::str spawn = intern("spawn");
    nb::str kill = intern("kill");
    nb::str get = intern("get");
    nb::str ready = intern("ready");

    /// The decoder's program, run by its path in each decoder process.
    nb::object decoder_module = nb::module_::import_("halvorn.vantry.data._decoder");
    std::string decoder_program;
    /// Where the decoder processes find the decoder and numpy: the
    /// directories that this process imported them from.
    std::vector<std::string> decoder_paths;
    /// Set once by a host that trusts its files: decode in this process.
    std::atomic<bool> decode_in_process{false};

    /// The pixel limit in force: the guard's own, or a lower one that the
    /// host set for its process. Read by every guard call, on any thread.
    std::atomic<uint64_t> pixel_limit{max_image_pixels};

    nb::str name = intern("name");
    nb::str image = intern("image");
    nb::str items = intern("items");
    nb::str directory_path = intern("directory_path");
    nb::str data_base64 = intern("data_base64");
    nb::str mime = intern("mime");
    nb::str width = intern("width");
    nb::str height = intern("height");
    nb::str shape = intern("shape");
    nb::str model_dump = intern("model_dump");
    nb::str model_validate = intern("model_validate");
    nb::str mkdir = intern("mkdir");
    nb::str empty = intern("");
    nb::str octet_stream = intern("application/octet-stream");
    nb::object dtype_kwnames = keyword_names({"dtype"});
    nb::object access_kwnames = keyword_names({"access"});
    nb::str reshape = intern("reshape");
    nb::object payload_kwnames = keyword_names({"image", "fmt", "jpeg_quality"});
    nb::object mkdir_kwnames = keyword_names({"parents", "exist_ok"});
};

using S = module_state<state>;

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
/// waits. The work may use what the caller keeps on the heap, so the wait
/// goes on until it is done, even when the greenlet is killed or times out
/// meanwhile (its decodes end within their guards), and that error is
/// raised then.
template <typename Work> void run_blocking(Work work) {
    nb::object hub = gevent_hub();
    if (!hub.is_valid()) {
        without_gil([&] {
            work();
            return true;
        });
        return;
    }
    auto &s = S::get();
    nb::object task = guarded_function([work] {
        without_gil([&] {
            work();
            return true;
        });
    });
    nb::object pending = call_method(decode_thread_pool(hub), s.spawn, {task});
    std::optional<nb::python_error> interrupted;
    for (;;) {
        try {
            call_method(pending, s.get, {});
            break;
        } catch (nb::python_error &e) {
            if (truthy(call_method(pending, s.ready, {}))) {
                if (!interrupted)
                    throw;
                break;
            }
            if (!interrupted)
                interrupted.emplace(std::move(e));
        }
    }
    if (interrupted)
        throw std::move(*interrupted);
}

/// Says once, at warning level, that the kernel refused the decoders'
/// system-call filter: decoding goes on without it.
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

/// Runs the jobs in decoder processes, with the interpreter lock released.
/// Refuses with VantryError when no decoder process can be started.
void run_decodes(const std::vector<decode_job *> &jobs) {
    if (jobs.empty())
        return;
    // On the heap: the run may go on on another thread (see run_blocking).
    struct decode_run {
        std::vector<decode_job *> jobs;
        decoder_command command;
        std::string failure;
        int os_failure = 0;  // errno of a descriptor call of the host's
    };
    auto run = std::make_shared<decode_run>(decode_run{jobs, current_decoder_command(), {}, 0});
    if (run->command.argv.empty())
        run->failure = "no interpreter is named";
    else
        run_blocking([run] {
            try {
                decoder_pool::get().run(run->jobs, run->command);
            } catch (const decoder_start_error &e) {
                run->failure = e.what();
            } catch (const decoder_detail::os_error &e) {
                run->os_failure = e.err;
            }
        });
    warn_once_without_filter();
    if (run->os_failure) {
        errno = run->os_failure;
        PyErr_SetFromErrno(PyExc_OSError);
        throw_pending();
    }
    const std::string &failure = run->failure;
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
/// up with the limits of the size that the guard read.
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
        decode_limits limits = decode_limits_for(g.format, g.width, g.height, g.scan_pixels);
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

// ---------------------------------------------------------------------------
// The image directory

/// Opens `path` for lookups of its entries; -1 when it cannot be.
int open_directory(const std::string &path) {
#ifdef O_PATH
    int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    int fd;
    do
        fd = open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

/// One image to be written: its name (text and file-system form), bytes,
/// and the mode of the file that it replaces (none: a new file's mode).
struct pending_file {
    nb::object name;
    std::string fs_name;
    std::string data;
    std::string temp_name;
    bool keep_mode = false;
    mode_t mode = 0;
};

/// Temporary names in the directory, unlikely to meet anything of a user's.
/// A save draws a random token and creates, before any image, its lock
/// file "<prefix><token><suffix>", whose lock it holds until every image is
/// in place; each image goes to "<prefix><token>-<index><suffix>" first.
constexpr char temp_prefix[] = ".~vantry-";
constexpr char temp_suffix[] = ".tmp";

/// Whether a directory entry is named as a temporary file of a save.
bool is_temp_name(const std::string &name) {
    size_t prefix = sizeof temp_prefix - 1, suffix = sizeof temp_suffix - 1;
    return name.size() > prefix + suffix && name.compare(0, prefix, temp_prefix) == 0 &&
           name.compare(name.size() - suffix, suffix, temp_suffix) == 0;
}

/// The name of the lock file of the save that a temporary name belongs to
/// (the lock file's own name for a lock file).
std::string lock_name_of(const std::string &temp_name) {
    size_t start = sizeof temp_prefix - 1, end = temp_name.size() - (sizeof temp_suffix - 1);
    size_t dash = temp_name.find('-', start);
    return std::string(temp_prefix) + temp_name.substr(start, std::min(dash, end) - start) +
           temp_suffix;
}

/// Whether `fd` is the file that `name` names in the directory now.
bool names_file(int dirfd, const std::string &name, int fd) {
    struct stat by_name, by_fd;
    return fstatat(dirfd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
           by_name.st_ino == by_fd.st_ino;
}

/// Takes the lock of an open file without waiting; true when taken. The
/// lock belongs to the open file, so the kernel keeps it for a live save
/// whatever its thread, process, PID namespace or (on a network file
/// system) machine, and drops it when the save's process dies.
/// `unsupported` tells a file system that keeps no such locks.
bool try_lock(int fd, bool &unsupported) {
    int r;
    do
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    unsupported = r != 0 && errno != EWOULDBLOCK;
    return r == 0;
}

int create_exclusive(int dirfd, const std::string &name) {
    int fd;
    do
        fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

/// The lock file of one save: created and locked before the save's first
/// temporary file, removed after its last one is renamed or removed.
struct save_lock {
    std::string token, name;
    int fd = -1;

    std::string temp_name(size_t index) const {
        return std::string(temp_prefix) + token + "-" + std::to_string(index) + temp_suffix;
    }

    /// Creates and locks a lock file of a fresh token; the errno on failure.
    /// Between the creation and the lock a clearing save may lock the new
    /// file first and remove it; the token is then given up for another.
    int acquire(int dirfd) {
        int err = EEXIST;
        for (int attempt = 0; attempt < 16; ++attempt) {
            token = random_token();
            name = std::string(temp_prefix) + token + temp_suffix;
            fd = create_exclusive(dirfd, name);
            if (fd < 0) {
                err = errno;
                if (err == EEXIST)
                    continue;
                break;
            }
            bool unsupported = false;
            // Where the file system keeps no locks the save goes on: clearing
            // saves there leave every temporary alone, none can be judged.
            if ((try_lock(fd, unsupported) || unsupported) && names_file(dirfd, name, fd))
                return 0;
            close(fd);  // a clearing save holds it and removes it
            fd = -1;
            err = EEXIST;
        }
        name.clear();
        return err;
    }

    /// Removes the lock file, then lets its lock go.
    void release(int dirfd) {
        if (fd < 0)
            return;
        unlinkat(dirfd, name.c_str(), 0);
        close(fd);
        fd = -1;
    }

private:
    /// Drawn from the kernel at each call: a generator's state would be
    /// copied into a forked child, which would then draw the parent's names.
    static std::string random_token() {
        unsigned long long random = 0;
        if (getrandom(&random, sizeof random, 0) != (ssize_t) sizeof random) {
            std::random_device device;
            random = ((unsigned long long) device() << 32) ^ device();
        }
        char buf[24];
        snprintf(buf, sizeof buf, "%016llx", random);
        return buf;
    }
};

/// Removes a temporary file that no save can finish any more: one whose
/// save's lock file is gone, or can be locked at once, so that no live
/// save holds it. The lock is held while the name is removed, so a save
/// that created its lock file but has not locked it yet finds the name
/// gone and starts anew. A temporary whose lock file cannot be opened or
/// locked here stays: it cannot be judged.
void remove_if_abandoned(int dirfd, const std::string &name) {
    std::string lock_name = lock_name_of(name);
    int fd;
    do
        fd = openat(dirfd, lock_name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // A save removes its lock file only after its last temporary file.
    if (fd < 0) {
        if (errno == ENOENT)
            unlinkat(dirfd, name.c_str(), 0);
        return;
    }
    descriptor lock(fd);
    struct stat st;
    bool unsupported = false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !try_lock(fd, unsupported) ||
        !names_file(dirfd, lock_name, fd))
        return;
    unlinkat(dirfd, name.c_str(), 0);
}

/// Writes one file under its temporary name; the errno on failure.
int write_temp_file(int dirfd, const save_lock &lock, pending_file &file, size_t index) {
    file.temp_name = lock.temp_name(index);
    int fd = create_exclusive(dirfd, file.temp_name);
    if (fd < 0) {
        int err = errno;
        file.temp_name.clear();
        return err;
    }
    const char *p = file.data.data();
    size_t left = file.data.size();
    int err = 0;
    while (left) {
        ssize_t w = write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        p += w;
        left -= (size_t) w;
    }
    // A replaced image keeps its mode, as a file written in place would.
    if (!err && file.keep_mode && fchmod(fd, file.mode) != 0)
        err = errno;
    if (close(fd) != 0 && !err && errno != EINTR)
        err = errno;
    return err;
}

void remove_temp_files(int dirfd, std::vector<pending_file> &files) {
    for (auto &file : files)
        if (!file.temp_name.empty()) {
            unlinkat(dirfd, file.temp_name.c_str(), 0);
            file.temp_name.clear();
        }
}

/// Refuses file bytes that loading could not read back as an image: no
/// known image signature (a data URL's prefix decoded with the image, say),
/// a header that gives no size, or more pixels than the loader's guard
/// allows. Only the header is read.
void check_image_bytes(nb::handle name, const std::string &data) {
    image_guard g = guard_bytes(data.data(), data.size());
    if (g.verdict != image_guard::decodable)
        refuse_image(name, g);
}

/// Refuses a payload whose decode gave no image.
[[noreturn]] void refuse_undecodable(nb::handle name) {
    raise_error(S::get().validation_error,
                format("Image payload of %R holds an image file that the decoder cannot read: "
                       "it is damaged or cut short.",
                       name.ptr()));
}

/// Refuses file bytes that the decoder does not read back as an image of at
/// most the pixel limit, as loading would find them: a photo cut short by
/// the network, say, whose header is whole. Bytes that this library encoded
/// itself are decodable by construction and are not decoded again; the
/// others decode in parallel, each in a decoder process under the limits of
/// its size, and the first refusal in the items' order is raised.
void check_image_decodes(const std::vector<pending_file> &files) {
    auto &s = S::get();
    // A cap that the host put on the decoder itself can refuse what this
    // library encoded: only without one is such a file known to load.
    bool capped = getenv("OPENCV_IO_MAX_IMAGE_PIXELS") != nullptr;
    std::deque<decode_task> tasks;
    std::vector<size_t> index;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string &data = files[i].data;
        nb::object view = checked(PyMemoryView_FromMemory(const_cast<char *>(data.data()),
                                                          (Py_ssize_t) data.size(), PyBUF_READ));
        if (!capped && truthy(invoke(s.encoded_here_before, {view})))
            continue;
        // The files' bytes stay where they are until the save ends.
        tasks.emplace_back(data.data(), data.size(), nb::object(),
                           guard_bytes(data.data(), data.size()), false);
        index.push_back(i);
    }
    decode_all(tasks);
    for (size_t k = 0; k < tasks.size(); ++k) {
        const decode_task &t = tasks[k];
        nb::handle name = files[index[k]].name;
        log_decoder_text(name, t.job);
        if (std::string reason = refusal_reason(t); !reason.empty())
            refuse_decode(name, reason);
        if (t.job.result != decode_job::decoded)
            refuse_undecodable(name);
    }
}

/// Every payload and name of the items that hold an image, decoded and
/// checked before anything on disk changes.
std::vector<pending_file> files_to_write(nb::handle items) {
    auto &s = S::get();
    std::vector<pending_file> files;
    std::unordered_set<std::string> seen;  // by the bytes that name the file
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object payload = mapping_get(item, s.image);
        if (payload.is_none()) {
            // Nothing is written for it, but a name that could leave the
            // directory is refused all the same.
            nb::object name = mapping_get(item, s.name);
            if (!name.is_none())
                file_name_bytes(check_name(name));
            continue;
        }
        nb::object name = check_name(item_name(item));
        std::string fs_name = file_name_bytes(name);
        if (!seen.insert(fs_name).second)
            raise_error(s.vantry_error,
                        format("Image name %R appears more than once; each image of a "
                               "sequence needs a name of its own.",
                               name.ptr()));
        std::string data = payload_bytes(payload);
        check_image_bytes(name, data);
        files.push_back({name, std::move(fs_name), std::move(data), {}});
    }
    check_image_decodes(files);
    return files;
}

/// Refuses, before anything is written, a target that the final rename
/// could not replace (a directory of that name) or a name that the file
/// system does not take; notes the mode of each file that is replaced.
void check_targets(int dirfd, nb::handle directory_path, std::vector<pending_file> &files) {
    for (auto &file : files) {
        struct stat st;
        if (fstatat(dirfd, file.fs_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode))
                raise_os_error(EISDIR, joined_path(directory_path, file.name));
            if (S_ISREG(st.st_mode)) {
                file.keep_mode = true;
                file.mode = st.st_mode & 0777;
            }
        } else if (int err = errno; err == ENAMETOOLONG) {
            refuse_name(file.name, "it is longer than the file system allows for a file name.");
        } else if (err != ENOENT) {
            raise_os_error(err, joined_path(directory_path, file.name));
        }
    }
}

/// The names of the directory's entries, but its own; listed before a
/// clearing save replaces anything, so that a directory that cannot be
/// listed fails the save while every old image is still in place.
std::vector<std::string> list_directory(int dirfd, nb::handle directory_path) {
    int list_fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) {
        int err = errno;
        raise_os_error(err, directory_path);
    }
    DIR *dir = fdopendir(list_fd);
    if (!dir) {
        int err = errno;
        close(list_fd);
        raise_os_error(err, directory_path);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent *entry = readdir(dir)) {
        const char *n = entry->d_name;
        if (strcmp(n, ".") != 0 && strcmp(n, "..") != 0)
            names.emplace_back(n);
        errno = 0;
    }
    int err = errno;
    closedir(dir);
    if (err)
        raise_os_error(err, directory_path);
    return names;
}

/// Removes each listed regular file directly in the directory (a link to
/// one included, the link itself) that this save did not just write; a
/// temporary file of a save only when no live save holds it. A file
/// that is gone already counts as removed: another save may have cleared
/// it first.
void clear_other_files(int dirfd, nb::handle directory_path, const std::vector<std::string> &names,
                       const std::unordered_set<std::string> &keep) {
    for (const auto &name : names) {
        if (keep.count(name))
            continue;
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (is_temp_name(name)) {
            remove_if_abandoned(dirfd, name);
            continue;
        }
        if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            int err = errno;
            nb::object text = checked(
                PyUnicode_DecodeFSDefaultAndSize(name.data(), (Py_ssize_t) name.size()));
            raise_os_error(err, joined_path(directory_path, text));
        }
    }
}

/// The file names of every item that names one, loaded or not: a clearing
/// save keeps them all, so an item whose image is not in memory keeps its
/// file. Worked out before anything on disk changes.
std::unordered_set<std::string> named_files(nb::handle items) {
    auto &s = S::get();
    std::unordered_set<std::string> names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object name = mapping_get(item, s.name);
        if (!name.is_none())
            names.insert(file_name_bytes(check_name(name)));
    }
    return names;
}

void save_image_sequence_to_hdd(nb::str directory_path, nb::list items, nb::handle clear_files) {
    auto &s = S::get();
    bool clear = truthy(clear_files);
    if (is_blank(directory_path))
        raise_error(s.vantry_error,
                    nb::str("directory_path must not be empty when saving an image sequence to disk."));
    std::vector<pending_file> files = files_to_write(items);
    std::unordered_set<std::string> kept;
    if (clear)
        kept = named_files(items);

    nb::object dir_path = invoke(s.path_type, {directory_path});
    call_method(dir_path, s.mkdir, {Py_True, Py_True}, s.mkdir_kwnames);
    descriptor dir(open_directory(fs_bytes(directory_path)));
    if (!dir.is_open()) {
        int err = errno;
        raise_os_error(err, directory_path);
    }
    std::vector<std::string> listed;
    if (clear)
        listed = list_directory(dir.fd(), directory_path);
    check_targets(dir.fd(), directory_path, files);

    // Every file goes to a temporary name first; a failure removes them all
    // and leaves the directory as it was. The save's lock file marks its
    // temporaries as in flight from before the first is created until the
    // last is renamed, so that no clearing save removes them meanwhile.
    save_lock lock;
    size_t failed = files.size();
    int err = without_gil([&] {
        if (files.empty())
            return 0;
        if (int e = lock.acquire(dir.fd()))
            return e;
        for (size_t i = 0; i < files.size(); ++i)
            if (int e = write_temp_file(dir.fd(), lock, files[i], i)) {
                failed = i;
                return e;
            }
        return 0;
    });
    if (err) {
        remove_temp_files(dir.fd(), files);
        lock.release(dir.fd());
        if (failed == files.size())
            raise_os_error(err, directory_path);
        if (err == ENAMETOOLONG)
            refuse_name(files[failed].name,
                        "it is longer than the file system allows for a file name.");
        raise_os_error(err, joined_path(directory_path, files[failed].name));
    }
    for (auto &file : files) {
        if (renameat(dir.fd(), file.temp_name.c_str(), dir.fd(), file.fs_name.c_str()) != 0) {
            err = errno;
            remove_temp_files(dir.fd(), files);
            lock.release(dir.fd());
            raise_os_error(err, joined_path(directory_path, file.name));
        }
        file.temp_name.clear();
    }
    lock.release(dir.fd());
    if (clear) {
        for (const auto &file : files)
            kept.insert(file.fs_name);
        clear_other_files(dir.fd(), directory_path, listed, kept);
    }
}

nb::list load_image_sequence_from_hdd(nb::str directory_path, nb::list items) {
    auto &s = S::get();
    // Every name is read and checked before any file is; each item keeps
    // its own name object, the file is named by its exact text.
    std::vector<nb::object> names, exact;
    names.reserve((size_t) PyList_GET_SIZE(items.ptr()));
    for_each_in_list(items, [&](nb::handle item) {
        names.push_back(item_name(item));
        exact.push_back(check_name(names.back()));
    });
    // With a blank path, or no item, there is nothing to read, and neither
    // the path nor a name is turned into a file name.
    bool blank = names.empty() || is_blank(directory_path);
    std::vector<std::string> fs_names;
    if (!blank)
        for (const auto &name : exact)
            fs_names.push_back(file_name_bytes(name));

    // A directory that cannot be opened holds no file that could be read.
    descriptor dir(blank ? -1 : open_directory(fs_bytes(directory_path)));
    if (int err = errno; !blank && !dir.is_open() && out_of_descriptors(err))
        raise_os_error(err, directory_path);
    // Every file is read and guarded first, then they all decode at once.
    std::vector<nb::object> payloads;
    if (dir.is_open()) {
        std::vector<read_file> files;
        for (const auto &fs_name : fs_names)
            files.push_back(read_for_loading(dir.fd(), fs_name));
        payloads = load_payloads(files, exact);
    }
    nb::list loaded;
    for (size_t i = 0; i < names.size(); ++i) {
        nb::dict item;
        item[s.name] = names[i];
        if (!payloads.empty() && !payloads[i].is_none())
            item[s.image] = payloads[i];
        loaded.append(item);
    }
    return loaded;
}

// ---------------------------------------------------------------------------
// Item lists in memory

nb::object dump(nb::handle record) { return call_method(record, S::get().model_dump); }

nb::list validate_and_normalize_image_sequence_items(nb::handle items) {
    auto &s = S::get();
    nb::list checked_items;
    nb::object iter = checked(host_api(PyObject_GetIter, items.ptr()));
    while (PyObject *next = host_api(PyIter_Next, iter.ptr())) {
        nb::object item = nb::steal(next);
        if (is_instance(item, s.item_default))
            checked_items.append(dump(item));
        else if (PyDict_Check(item.ptr()))
            checked_items.append(dump(call_method(s.item_default, s.model_validate, {item})));
        else
            raise_error(s.vantry_error,
                        format("Image sequence items must be dicts, got %R.",
                               (PyObject *) Py_TYPE(item.ptr())));
    }
    if (PyErr_Occurred())
        throw_pending();
    nb::dict whole;
    whole[s.directory_path] = s.empty;
    whole[s.items] = checked_items;
    nb::object validated = call_method(s.sequence_default, s.model_validate, {whole});
    nb::list result;
    for (nb::handle record : get_attr(validated, s.items))
        result.append(dump(record));
    return result;
}

nb::list build_image_sequence_items_from_numpy_arrays(nb::list images, nb::handle fmt,
                                                      nb::handle jpeg_quality) {
    auto &s = S::get();
    nb::object quality = as_integer(jpeg_quality, "jpeg_quality");
    nb::list built;
    for_each_in_list(images, [&](nb::handle element) {
        auto [name, array] = unpack_pair(element);
        nb::dict item;
        item[s.name] = invoke(s.validate_name, {name});
        item[s.image] = invoke(s.build_payload, {array, fmt, quality}, s.payload_kwnames);
        built.append(item);
    });
    return built;
}

nb::dict serialize_image_sequence_to_disk(nb::str directory_path, nb::list items) {
    auto &s = S::get();
    nb::list names;
    for_each_in_list(items, [&](nb::handle item) {
        nb::dict entry;
        entry[s.name] = item_name(item);
        names.append(entry);
    });
    nb::dict disk;
    disk[s.directory_path] = directory_path;
    disk[s.items] = names;
    return disk;
}

bool all_image_sequence_items_loaded(nb::list items) {
    auto &s = S::get();
    // Read by index rather than through for_each_in_list, to stop at the
    // first unloaded item; the length is read again at every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        if (mapping_get(item, s.image).is_none())
            return false;
    }
    return true;
}

/// What the help of every loading call says about the pixel limit and the
/// limits of each decode.
#define PIXEL_LIMIT_NOTE                                                                        \
    "The pixel limit: an image file whose header claims more pixels than the limit\n"          \
    "(178956970 unless the host lowered it with set_max_image_pixels) is refused unread,\n"    \
    "and stays unloaded. Within it, each file decodes in a decoder process under memory\n"   \
    "and CPU limits that its size and format set, which the kernel enforces; a decode\n"     \
    "that exceeds them is refused the same way (README.md)."

void define_module(nb::module_ &m);

constexpr const char *module_name = "halvorn.vantry.data._ferrick";

}  // namespace

VANTRY_MODULE(_ferrick, m) {
    // In sys.modules while it loads, as a Python module is: fields._plovane,
    // which it imports, imports it back (to have its decode bound at load,
    // never on first use) and must find it there rather than load it again.
    nb::object modules = import_from("sys", "modules");
    if (host_api(PyDict_SetItemString, modules.ptr(), module_name, m.ptr()))
        throw_pending();
    try {
        define_module(m);
    } catch (...) {
        if (host_api(PyDict_DelItemString, modules.ptr(), module_name))
            PyErr_Clear();
        throw;
    }
}

namespace {

void define_module(nb::module_ &m) {
    auto &s = S::create(m);
    // The decoders' memory budget and pool are made now, while the module
    // loads, not on first use: a fork that landed while another thread was
    // making one would leave the child waiting for ever on an
    // initialisation that no thread of its own finishes.
    decode_budget::get();
    decoder_pool::get();
    m.doc() = "Shared helpers for ordered image sequences: items, payloads, disk form and "
              "image directories.\n\n"
              "The image capture sequence (data.drevant) and the image collection (data.skelby)\n"
              "keep their ordered images through these functions. An item is a dict with\n"
              "\"name\" (the image's name, also its file name in the image directory) and\n"
              "\"image\" (its payload once loaded: a dict with \"data_base64\", \"mime\", \"width\" and\n"
              "\"height\"); an item without an image is not loaded.\n\n"
              "Names:\n"
              "    validate_and_normalize_image_sequence_items: item records or dicts to validated\n"
              "        plain item dicts.\n"
              "    build_image_sequence_items_from_numpy_arrays: named image arrays to loaded items.\n"
              "    serialize_image_sequence_to_disk: the disk representation of a sequence.\n"
              "    save_image_sequence_to_hdd, load_image_sequence_from_hdd: write the images into\n"
              "        the image directory and read them back.\n"
              "    all_image_sequence_items_loaded: whether every item holds its image.\n"
              "    max_image_pixels, set_max_image_pixels: the pixel limit of every image that the\n"
              "        library decodes, and how a host lowers it for its process.\n"
              "    decode_memory_budget, set_decode_memory_budget: the memory budget of all\n"
              "        decodes of the process.\n"
              "    max_decoder_processes, set_max_decoder_processes: how many decoder processes\n"
              "        run at once.\n"
              "    set_decode_in_process: decode in this process rather than in decoder\n"
              "        processes, for a host that trusts its image files.\n\n"
              "Decoding: every image file that the library did not encode itself is decoded in\n"
              "a decoder process (up to one per CPU that the process may use, started on first\n"
              "use and ended after 30 s without work, running the\n"
              "interpreter that multiprocessing.spawn.get_executable() names; an embedding host\n"
              "names it with multiprocessing.set_executable), under memory and CPU limits that\n"
              "the file's size sets and the kernel enforces, and within one memory budget for\n"
              "all decodes at once. A decode that exceeds its limits, whose\n"
              "process ends, or that gives more pixels than the header claims is refused like\n"
              "an image over the pixel limit; the decoder's warnings go to this module's logger\n"
              "at debug level.\n\n"
              PIXEL_LIMIT_NOTE;
    // The module's own names, as its source binds them when it loads.
    m.attr("base64") = s.base64;
    m.attr("mimetypes") = s.mimetypes;
    m.attr("Path") = s.path_type;
    for (const char *name : {"Any", "Literal"})
        m.attr(name) = import_from("typing", name);
    m.attr("cv2") = s.cv2;
    m.attr("np") = s.np;
    m.attr("VantryError") = s.vantry_error;
    m.attr("ImageSequenceDefault") = s.sequence_default;
    m.attr("ImageSequenceItemDefault") = s.item_default;
    m.attr("validate_image_sequence_name") = s.validate_name;
    m.attr("ImagePayload") = s.image_payload;
    m.attr("build_image_payload_from_numpy_array") = s.build_payload;
    check_decoder_messages(s.decoder_module);
    {
        nb::object file = invoke(s.fsencode, {get_attr(s.decoder_module, nb::str("__file__"))});
        s.decoder_program.assign(PyBytes_AS_STRING(file.ptr()), (size_t) PyBytes_GET_SIZE(file.ptr()));
    }
    // The directories this process imported the decoder and numpy from,
    // once: a decoder process imports them from there, whatever its path.
    for (nb::handle module : {s.cv2, s.np}) {
        nb::object file = invoke(s.fsencode, {get_attr(module, nb::str("__file__"))});
        nb::object dir = invoke(s.dirname, {invoke(s.dirname, {file})});
        std::string path(PyBytes_AS_STRING(dir.ptr()), (size_t) PyBytes_GET_SIZE(dir.ptr()));
        if (std::find(s.decoder_paths.begin(), s.decoder_paths.end(), path) == s.decoder_paths.end())
            s.decoder_paths.push_back(path);
    }

    def_function(m, "validate_and_normalize_image_sequence_items",
                 &validate_and_normalize_image_sequence_items, nb::arg("items").none(),
                 "Validate image-sequence items and return them as plain item dicts.\n\n"
                 "Args:\n"
                 "    items: An iterable of ImageSequenceItemDefault records and dicts, mixed.\n\n"
                 "Returns:\n"
                 "    list: New item dicts, in order, as the sequence record validates them.\n\n"
                 "Raises:\n"
                 "    VantryError: If an element is neither a record nor a dict.\n"
                 "    pydantic.ValidationError: If an item or the whole list is refused.\n"
                 "    TypeError: If `items` is not iterable.");
    def_function(m, "build_image_sequence_items_from_numpy_arrays",
                 &build_image_sequence_items_from_numpy_arrays, nb::arg("images"), nb::kw_only(),
                 nb::arg("fmt").none() = "png", nb::arg("jpeg_quality").none() = 95,
                 "Build loaded items from named image arrays; nothing is written to disk.\n\n"
                 "Args:\n"
                 "    images: A list of (name, image array) pairs, each array in OpenCV's channel\n"
                 "        order (BGR or BGRA, or one grey channel).\n"
                 "    fmt: The encoding of the images, \"png\" or \"jpeg\".\n"
                 "    jpeg_quality: The JPEG quality, an integer (other numbers are truncated).\n\n"
                 "Returns:\n"
                 "    list: New items {\"name\": name, \"image\": payload}, in order.\n\n"
                 "Raises:\n"
                 "    ValueError: If an element does not unpack into two values.\n"
                 "    VantryError: If a name is refused or an image cannot be encoded.\n"
                 "    TypeError: If `images` is not a list or `jpeg_quality` not a number.");
    def_function(m, "serialize_image_sequence_to_disk", &serialize_image_sequence_to_disk,
                 nb::arg("directory_path"), nb::arg("items"),
                 "The disk representation of an image sequence: its directory and image names.\n\n"
                 "Args:\n"
                 "    directory_path: The image directory, kept exactly as given.\n"
                 "    items: The items.\n\n"
                 "Returns:\n"
                 "    dict: {\"directory_path\": directory_path, \"items\": [{\"name\": name}, ...]};\n"
                 "    the images stay in the directory.\n\n"
                 "Raises:\n"
                 "    KeyError: If an item has no \"name\".\n"
                 "    TypeError: If `directory_path` is not text or `items` not a list.");
    def_function(m, "_payload_to_bytes", &payload_to_bytes, nb::arg("payload"),
                 "The image file bytes that an image payload carries in base64.\n\n"
                 "Args:\n"
                 "    payload: An image payload dict.\n\n"
                 "Returns:\n"
                 "    bytes: The decoded \"data_base64\".\n\n"
                 "Raises:\n"
                 "    VantryError: If \"data_base64\" is missing, not text, or not valid base64.\n"
                 "    TypeError: If `payload` is not a dict.");
    def_function(m, "_load_payload_from_file", &load_payload_from_file, nb::arg("path"),
                 "The image payload of one image file, or None.\n\n"
                 "Args:\n"
                 "    path: The file's path (a pathlib.Path).\n\n"
                 "Returns:\n"
                 "    A new payload (\"data_base64\" of the file's bytes, \"mime\" guessed from the\n"
                 "    file name, \"width\", \"height\"), or None when the file cannot be read or\n"
                 "    does not decode as an image within the pixel limit.\n\n"
                 PIXEL_LIMIT_NOTE "\n\n"
                 "Raises:\n"
                 "    VantryError: If no decoder process can be started.");
    def_function(m, "_guard_image_file", &guard_image_file_bytes, nb::arg("data"),
                 "The image size that the pixel guard lets the decoder read from file bytes.\n\n"
                 "Only the header is read, and a JPEG file's markers, whose scans the decoder\n"
                 "walks the whole frame for each. Every decode of an image file or payload\n"
                 "that the library makes passes this guard first.\n\n"
                 "Args:\n"
                 "    data: The encoded image file (bytes).\n\n"
                 "Returns:\n"
                 "    tuple: (width, height) from the header, within the pixel limit; None when\n"
                 "    the bytes begin with no known image signature.\n\n"
                 "Raises:\n"
                 "    VantryValidationError: If the header gives no size, or more pixels than\n"
                 "        the limit, or the scans walk more pixels together than 24 times the\n"
                 "        limit.\n\n"
                 PIXEL_LIMIT_NOTE);
    def_function(m, "_decode_image_file", &decode_image_file, nb::arg("data"),
                 "Decode image file bytes into an array, its channels and depth kept.\n\n"
                 "The region's image is decoded here. The pixel guard reads the header first;\n"
                 "then a decoder process decodes the file under the memory and CPU limits that\n"
                 "its size sets (unless the host chose set_decode_in_process), and its pixels\n"
                 "come back through shared memory.\n\n"
                 "Args:\n"
                 "    data: The encoded image file (bytes).\n\n"
                 "Returns:\n"
                 "    numpy.ndarray: The picture in OpenCV's channel order; None when the bytes\n"
                 "    begin with no known image signature or the decoder finds no image.\n\n"
                 "Raises:\n"
                 "    VantryValidationError: If the guard refuses the header, or the decode\n"
                 "        needs more memory or CPU time than its size allows, its decoder\n"
                 "        process ends, or it gives more pixels than the header claims.\n"
                 "    cv2.error: The decoder's own error, with its text.\n"
                 "    VantryError: If no decoder process can be started.");
    def_function(m, "set_decode_in_process", &set_decode_in_process,
                 "Decode image files in this process from now on, for the whole process.\n\n"
                 "By default every image file that the library did not encode itself is\n"
                 "decoded in a decoder process, under memory and CPU limits that the kernel\n"
                 "enforces, so that no file can cost the host more than its size allows nor\n"
                 "crash it. A host that trusts its files may decode them in its own process\n"
                 "instead: then only the pixel limit guards a decode. It cannot be undone.\n\n"
                 "Decoder processes run the interpreter that multiprocessing would start\n"
                 "(multiprocessing.spawn.get_executable()); a host that embeds the interpreter,\n"
                 "where sys.executable is no Python, names it with\n"
                 "multiprocessing.set_executable(path). Where no decoder process can be\n"
                 "started, decoding fails with VantryError naming this call.\n\n"
                 "Returns:\n"
                 "    None.");
    def_function(m, "_decoder_pids", &decoder_pids,
                 "The process ids of this process's decoder processes (for tests).\n\n"
                 "Returns:\n"
                 "    list: The pids, busy and idle.");
    def_function(m, "_set_decoder_idle_time", &set_decoder_idle_time, nb::arg("seconds"),
                 "How long a free decoder process lives without work (for tests).\n\n"
                 "Args:\n"
                 "    seconds: The idle time; 30 unless a test sets another.\n\n"
                 "Returns:\n"
                 "    None.");
    def_function(m, "_set_decoder_start_guard", &set_decoder_start_guard, nb::arg("seconds"),
                 "How long a new decoder process may take to get ready (for tests).\n\n"
                 "Args:\n"
                 "    seconds: The start guard; 60 unless a test sets another.\n\n"
                 "Returns:\n"
                 "    None.");
    def_function(m, "_decode_budget_use", &decode_budget_use,
                 "What the decodes running now reserved of the memory budget (for tests).\n\n"
                 "Returns:\n"
                 "    tuple: The bytes reserved, and how many decodes wait for their turn.");
    def_function(m, "decode_memory_budget", &decode_memory_budget,
                 "The memory budget of all decodes of this process, in bytes.\n\n"
                 "Returns:\n"
                 "    int: A quarter of the memory that the process may use (the machine's, or its\n"
                 "    control group's limit where lower), at most 1610612736 (1.5 GiB); or what\n"
                 "    set_decode_memory_budget set.");
    def_function(m, "set_decode_memory_budget", &set_decode_memory_budget, nb::arg("bytes").none(),
                 "Set the memory budget of all decodes of this process.\n\n"
                 "Each decode reserves its memory limit (set by its file's size and format) from\n"
                 "the budget before it runs in a decoder process, and returns it when done; a\n"
                 "decode waits while the budget is spent, and one whose limit is above the whole\n"
                 "budget runs alone. So the limits of the decodes at once never add up to more\n"
                 "than the budget, or than one decode's limit. It takes effect at once, for\n"
                 "every thread; decodes that run keep what they reserved (see README.md).\n\n"
                 "Args:\n"
                 "    bytes: The budget, an integer of at least 1.\n\n"
                 "Returns:\n"
                 "    None.\n\n"
                 "Raises:\n"
                 "    TypeError: If `bytes` is not an integer.\n"
                 "    ValueError: If `bytes` is below 1 or above 2**62.");
    def_function(m, "max_decoder_processes", &max_decoder_processes,
                 "The most decoder processes that this process runs at once.\n\n"
                 "Returns:\n"
                 "    int: The CPUs that the process may use (its affinity, within its control\n"
                 "    group's CPU quota, rounded up), or the lower cap that\n"
                 "    set_max_decoder_processes set.");
    def_function(m, "set_max_decoder_processes", &set_max_decoder_processes, nb::arg("count").none(),
                 "Cap the decoder processes that this process runs at once.\n\n"
                 "Decoder processes start on first use, up to one per CPU that the process may\n"
                 "use, and each ends after 30 s without work. A pre-fork server whose workers\n"
                 "share the machine caps each worker's (see README.md). Free processes above a\n"
                 "lower cap end at once; busy ones when their decode is done.\n\n"
                 "Args:\n"
                 "    count: The cap, an integer of at least 1.\n\n"
                 "Returns:\n"
                 "    None.\n\n"
                 "Raises:\n"
                 "    TypeError: If `count` is not an integer.\n"
                 "    ValueError: If `count` is below 1 or above 1048576.");
    def_function(m, "max_image_pixels", &get_max_image_pixels,
                 "The pixel limit in force for every image that the library decodes.\n\n"
                 "Returns:\n"
                 "    int: 178956970, or the lower limit that set_max_image_pixels set.");
    def_function(m, "set_max_image_pixels", &set_max_image_pixels, nb::arg("pixels").none(),
                 "Lower the pixel limit of every image that the library decodes, for this process.\n\n"
                 "Saving refuses, loading leaves unloaded and the region's image refuses, unread,\n"
                 "an image whose header claims more pixels; images saved before stay on disk. The\n"
                 "limits of each decode follow the pixels that the header claims, so a lower\n"
                 "limit lowers what one decode may cost (see README.md). It takes effect at once,\n"
                 "for every thread.\n\n"
                 "Args:\n"
                 "    pixels: The new limit, an integer from 1 to 178956970 (the library's own\n"
                 "        limit, which cannot be raised).\n\n"
                 "Returns:\n"
                 "    None.\n\n"
                 "Raises:\n"
                 "    TypeError: If `pixels` is not an integer.\n"
                 "    ValueError: If `pixels` is below 1 or above 178956970.");
    def_function(m, "save_image_sequence_to_hdd", &save_image_sequence_to_hdd,
                 nb::arg("directory_path"), nb::arg("items"),
                 nb::arg("clear_files").none() = false,
                 "Write the loaded images of a sequence into its image directory.\n\n"
                 "Each item that holds an image is written as the file of its name directly in\n"
                 "the directory, which is created (with its parents) when missing. Every file is\n"
                 "first written under a temporary name, so a failed write leaves the existing\n"
                 "files as they were.\n\n"
                 "Args:\n"
                 "    directory_path: The image directory (not blank).\n"
                 "    items: The items; those without an image write nothing.\n"
                 "    clear_files: When true, every regular file directly in the directory that no\n"
                 "        item names (loaded or not) is removed once the images are written;\n"
                 "        subdirectories stay.\n\n"
                 "Returns:\n"
                 "    None.\n\n"
                 "Raises:\n"
                 "    VantryError: If `directory_path` is blank, two loaded items share a name,\n"
                 "        or a payload holds no image that loading would read back: not base64,\n"
                 "        no image file, one that the decoder cannot read (damaged or cut short),\n"
                 "        more pixels than the limit, or scans that walk more than 24 times it\n"
                 "        (VantryValidationError), or a decode that exceeds the memory or CPU\n"
                 "        limits of its size. Files that this library encoded itself are known\n"
                 "        to decode, unless OPENCV_IO_MAX_IMAGE_PIXELS caps the decoder; others\n"
                 "        are decoded once, in decoder processes, in parallel.\n"
                 "    VantryError: If no decoder process can be started.\n"
                 "    VantryValidationError: If a name is not one plain file name.\n"
                 "    KeyError: If a loaded item has no \"name\".\n"
                 "    OSError: If the directory or a file cannot be created or written.\n"
                 "    TypeError: If `directory_path` is not text or `items` not a list.");
    def_function(m, "load_image_sequence_from_hdd", &load_image_sequence_from_hdd,
                 nb::arg("directory_path"), nb::arg("items"),
                 "Read the images of a sequence back from its image directory.\n\n"
                 "Only the file named by each item is read; the directory is neither created nor\n"
                 "listed, and the input items are not changed.\n\n"
                 "Args:\n"
                 "    directory_path: The image directory; a blank path loads nothing.\n"
                 "    items: The items, whose \"name\" entries name the files.\n\n"
                 "Returns:\n"
                 "    list: New items, same length and order: {\"name\": name} plus \"image\" when\n"
                 "    the file reads and decodes as an image within the pixel limit.\n\n"
                 PIXEL_LIMIT_NOTE "\n\n"
                 "Raises:\n"
                 "    KeyError: If an item has no \"name\".\n"
                 "    VantryError: If no decoder process can be started.\n"
                 "    VantryValidationError: If a name is not one plain file name.\n"
                 "    TypeError: If `directory_path` is not text or `items` not a list.");
    def_function(m, "all_image_sequence_items_loaded", &all_image_sequence_items_loaded,
                 nb::arg("items"),
                 "Whether every item holds its image.\n\n"
                 "Args:\n"
                 "    items: The items.\n\n"
                 "Returns:\n"
                 "    bool: False at the first item whose \"image\" is missing or None; True\n"
                 "    otherwise (also for an empty list).\n\n"
                 "Raises:\n"
                 "    TypeError: If `items` is not a list.");
    // The region's decode, bound into fields._plovane now that it exists.
    set_attr(import_from("sys", "modules")[nb::str(plovane)], nb::str("_decoder"),
             m.attr("_decode_image_file"));
}

}  // namespace
