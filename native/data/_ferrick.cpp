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
#include "ferrick/image_directory.h"

namespace {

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
    fork_gate::get();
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
