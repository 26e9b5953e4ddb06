// halvorn.vantry.data.drevant: `Drevant`, the ordered image capture
// sequence: an image directory, its ordered named images, and the live
// websocket source that only the user interface uses. The design it shares
// with the image collection lives in vantry/image_sequence.h; the source is
// its own.
#include <vantry/image_sequence.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

// Both brace levels are filled by position: five texts in the inner group, then three for the
// outer one, each group in the order in which sequence_docs declares its members. Adjacent
// literals join into one text, so a comma dropped between two entries merges them and shifts the
// rest up by one. Two swapped entries still compile, and each then documents the wrong method.
constexpr sequence_docs drevant_docs = {
    {
        "The defaults payload: {\"directory_path\": text, \"items\": a shallow copy of each\n"
        "item dict}, images included where loaded. Never the source.\n\n"
        "Returns:\n"
        "    dict: A new payload.",

        "The disk representation: {\"directory_path\": text, \"items\": [{\"name\": name}, ...]}.\n"
        "The images are not part of it: they live as files of those names in the directory.\n\n"
        "Returns:\n"
        "    dict: A new dictionary.",

        "Read a capture sequence of this class back from its disk representation.\n\n"
        "Builds it with `from_defaults` (no source) and loads the images from the directory\n"
        "that the representation names at once.\n\n"
        "Args:\n"
        "    value: The dict that `serialize_to_disk_representation` gave.\n\n"
        "Returns:\n"
        "    A new capture sequence, holding the images the directory holds now.\n\n"
        "Raises:\n"
        "    VantryError: If `value` is not a dict or the payload record refuses it.",

        "Build the image capture sequence field (always a Drossel) of this class.\n\n"
        "Args:\n"
        "    value: A Drevant whose payload and source become the field's default and source,\n"
        "        or None.\n"
        "    type_specification: Accepted and not used.\n"
        "    name: Name of the field; None or empty gives the class's type key.\n"
        "    metadata: Field metadata. Without a value, \"default\" (an\n"
        "        ImageCaptureSequenceDefault or a dict) and \"source\" are read from it.\n\n"
        "Returns:\n"
        "    BaseField: The Drossel field, with an ImageCaptureSequenceDefault as `default` and\n"
        "    a Roi2dWsSource (or None) as `source`.\n\n"
        "Raises:\n"
        "    VantryError: If `value` is not a Drevant.\n"
        "    VantryMetadataError: If the metadata holds \"input\", a \"default\" of another type,\n"
        "        or a source of another type.\n"
        "    TypeError: If `name` is not text or None, or `metadata` not a dict or None.",

        "Read a capture sequence of this class back from the user interface's payload.\n\n"
        "Args:\n"
        "    data: A dict with \"directory_path\" and \"items\"; a \"source\" entry is ignored.\n"
        "    alias: Accepted and not used.\n\n"
        "Returns:\n"
        "    A new capture sequence without source.\n\n"
        "Raises:\n"
        "    VantryError: If `data` is not a dict, or ImageCaptureSequenceDefault refuses it\n"
        "        (\"Invalid image capture sequence defaults payload: ...\", caused by the\n"
        "        validation error).",
    },

    "Normalise the fields after construction: `items` becomes validated plain item dicts\n"
    "and `source` its Roi2dWsSource record (or None).\n\n"
    "Raises:\n"
    "    VantryError, pydantic.ValidationError: If an item is refused.\n"
    "    VantryMetadataError: If the source is neither a Roi2dWsSource, a dict nor None.",

    "A capture sequence of this class expecting the named files of a directory, with\n"
    "the images loaded from it at once.\n\n"
    "Args:\n"
    "    directory_path: The image directory.\n"
    "    names: The file names of the images, in order.\n\n"
    "Returns:\n"
    "    A new capture sequence; an item whose file is missing or not an image stays\n"
    "    unloaded (see `all_expected_files_loaded`).\n\n"
    "Raises:\n"
    "    TypeError: If `directory_path` is not text or `names` not a list.\n"
    "    pydantic.ValidationError: If a name is refused.",

    "A capture sequence of this class holding images made from image arrays, in memory.\n\n"
    "Nothing is written: `save_to_hdd` writes the images later.\n\n"
    "Args:\n"
    "    directory_path: The image directory the images belong to.\n"
    "    images: A list of (name, image array) pairs, each array in OpenCV's channel order\n"
    "        (BGR or BGRA, or one grey channel): an RGB camera's frames are converted first.\n"
    "    fmt: The encoding of the images, \"png\" or \"jpeg\".\n"
    "    jpeg_quality: The JPEG quality, an integer.\n\n"
    "Returns:\n"
    "    A new capture sequence with every item loaded.\n\n"
    "Raises:\n"
    "    TypeError: If `directory_path` is not text, `images` not a list, or `jpeg_quality`\n"
    "        not a number.\n"
    "    VantryError: If an image cannot be encoded or a name is refused.",
};

// Filled by position too, so the order must follow sequence_spec. The defaults message ends in a
// colon and a space because the validation error's text follows it, as the docstring of the
// user-interface reader shows. Being at namespace scope, the spec and the docs it points to live
// as long as the module's code.
constexpr sequence_spec drevant_spec = {
    "Drevant",
    "halvorn.vantry.fields.drossel",
    "Drossel",
    "ImageCaptureSequenceDefault",
    "Invalid image capture sequence defaults payload: ",
    "Drevant is hardwired to Drossel; do not set metadata['input'].",
    &drevant_docs,
};

// What this module keeps beyond the shared sequence state: the two Python objects that checking a
// source needs. Functions reach the one instance through S::get(), which relies on S::create
// having run.
struct state : sequence_state {
    // The flag belongs to the base, so it can't stand in the initializer list and is set in the
    // body. By then the base is built and both imports below have run, since member initializers
    // come before the constructor's body.
    state() : sequence_state(drevant_spec) { has_source = true; }

    // Serves twice in normalize_source: as the class to test a source against, and as the model
    // that validates a dict.
    nb::object ws_source = import_from("halvorn.vantry.fields.wistane", "Roi2dWsSource");
    nb::object is_instance_of = import_from("halvorn.vantry.utils.utils", "is_instance_of");
};

using S = module_state<state>;

// Hands the shared template this module's state as its base type, so that image_sequence works
// without knowing the derived one. As a type of this file alone, it also gives Drevant its own
// instantiation of the template.
struct access {
    static sequence_state &get() { return S::get(); }
};

using sequence = image_sequence<access>;

/// The source as its record: none, a websocket source record, or a
/// dictionary that the record validates whole.
nb::object normalize_source(nb::handle raw_source) {
    auto &s = S::get();
    // Only None means no source. An empty dict is not caught here: it goes on to the record's
    // validation, which accepts or refuses it.
    if (raw_source.is_none())
        return nb::none();
    // A finished record comes back as the same object, neither copied nor validated again, so
    // normalising twice gives the same result as once. The handle owns no reference, hence the
    // borrow for the returned object.
    if (truthy(invoke(s.is_instance_of, {raw_source, s.ws_source})))
        return nb::borrow(raw_source);
    // Subclasses of dict pass this check as well. What the record raises for a bad dict goes to
    // the caller unchanged, not turned into the metadata error below.
    if (PyDict_Check(raw_source.ptr()))
        return call_method(s.ws_source, s.fields.model_validate, {raw_source});
    // Reports the type and not the value: a source given as text ends in "got <class 'str'>.",
    // without its contents. This must throw, because the function has no value to return past this
    // point.
    raise_error(s.fields.metadata_error,
                format("Drevant source must be Roi2dWsSource or dict, got %R.",
                       (PyObject *) Py_TYPE(raw_source.ptr())));
}

// Collects fields, hooks and methods on a builder and makes the class from them at the end. It
// reads the module state, so it may run only after S::create.
nb::object make_drevant(nb::module_ &m) {
    auto &s = S::get();
    class_builder b("Drevant", m.attr("__name__"),
                    "Ordered collection of named images plus UI-only websocket capture source.\n\n"
                    "A record (dataclass) of `directory_path` (the image directory, text),\n"
                    "`items` (the ordered images: dicts with \"name\", the file name in the\n"
                    "directory, and \"image\", its payload once loaded) and `source` (the live\n"
                    "websocket capture source, a Roi2dWsSource, dict or None; only the user\n"
                    "interface uses it). The images are stored as files of their names in the\n"
                    "directory: `save_to_hdd` writes them, `load_from_hdd` reads them.");
    // The shared fields go first, which puts `source` after them in the record's field order and
    // so in the order of positional constructor arguments.
    sequence::declare_fields(b);
    // With compare off, two sequences that differ only in their source are equal, and with repr
    // off the source stays out of the printed record. The annotation is plain text, so declaring
    // the field evaluates no type.
    record_field(b, "source", nb::str("Roi2dWsSource | dict[str, Any] | None"),
                 nb::arg("default") = nb::none(), nb::arg("repr") = false,
                 nb::arg("compare") = false);
    sequence::define_post_init(b);
    // Explicitly admits None, so that callers in Python can reach the branch for a missing source.
    b.staticmethod("_normalize_source", &normalize_source, nb::arg("raw_source").none(),
                   "The Roi2dWsSource record that stands for a source, or None.\n\n"
                   "Args:\n"
                   "    raw_source: None, a Roi2dWsSource (returned as it is), or a dict that\n"
                   "        the record validates.\n\n"
                   "Returns:\n"
                   "    The source record, or None.\n\n"
                   "Raises:\n"
                   "    VantryMetadataError: If it is of another type.\n"
                   "    pydantic.ValidationError: If the record refuses the dict.");
    sequence::define_operations(b);
    return b.build_record(nb::make_tuple(s.fields.pellam));
}

}  // namespace

VANTRY_MODULE(drevant, m) {
    // Must come first: everything below, and the shared code through access::get, reads this
    // state.
    auto &s = S::create(m);
    m.doc() = "Persisted/config value representation for a websocket-backed ordered image "
              "capture sequence.\n\n"
              "Names:\n"
              "    Drevant: the image capture sequence: an image directory, the ordered named\n"
              "        images kept as files of that directory, and the live websocket capture\n"
              "        source its user-interface field (Drossel) shows. The directory path\n"
              "        comes with the value: a host that takes payloads from untrusted clients\n"
              "        checks that directory before it saves.";
    sequence::bind_imports(m);
    // Exposes the same objects that the state holds. Rebinding either name on the module later
    // doesn't change normalize_source, which reads the state.
    m.attr("Roi2dWsSource") = s.ws_source;
    m.attr("is_instance_of") = s.is_instance_of;
    // The class is kept in the shared part of the state as well as on the module, so code that has
    // only the state can reach it.
    s.cls = make_drevant(m);
    m.attr("Drevant") = s.cls;
}
