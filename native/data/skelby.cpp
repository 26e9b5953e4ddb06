// halvorn.vantry.data.skelby: `Skelby`, the ordered collection of named
// images kept as files of an image directory. The design it shares with
// the image capture sequence lives in vantry/image_sequence.h; a collection
// has no source, and every name that it expects from a directory passes
// the collection's name check before anything is made or read.
#include <vantry/image_sequence.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

constexpr const char *ombrick = "halvorn.vantry.fields.ombrick";

// The texts are matched to the members of sequence_docs by position, five in the inner group and
// three after it. Adjacent literals join into one text and only a comma ends it, so a lost comma
// would merge two docstrings and shift those that follow.
constexpr sequence_docs skelby_docs = {
    {
        "The defaults payload: {\"directory_path\": text, \"items\": a shallow copy of each\n"
        "item dict}, images included where loaded.\n\n"
        "Returns:\n"
        "    dict: A new payload.",

        "The disk representation: {\"directory_path\": text, \"items\": [{\"name\": name}, ...]}.\n"
        "The images are not part of it: they live as files of those names in the directory.\n\n"
        "Returns:\n"
        "    dict: A new dictionary.",

        "Read a collection of this class back from its disk representation.\n\n"
        "Builds it with `from_defaults` and loads the images from the directory that the\n"
        "representation names at once.\n\n"
        "Args:\n"
        "    value: The dict that `serialize_to_disk_representation` gave.\n\n"
        "Returns:\n"
        "    A new collection, holding the images the directory holds now.\n\n"
        "Raises:\n"
        "    VantryError: If `value` is not a dict or the payload record refuses it.",

        "Build the image collection field (always an Ombrick) of this class.\n\n"
        "Args:\n"
        "    value: A Skelby whose payload becomes the field's default, or None.\n"
        "    type_specification: Accepted and not used.\n"
        "    name: Name of the field; None or empty gives the class's type key.\n"
        "    metadata: Field metadata. Without a value, \"default\" (an ImageCollectionDefault\n"
        "        or a dict) is read from it.\n\n"
        "Returns:\n"
        "    BaseField: The Ombrick field, with an ImageCollectionDefault as `default`.\n\n"
        "Raises:\n"
        "    VantryError: If `value` is not a Skelby.\n"
        "    VantryMetadataError: If the metadata holds \"input\" or a \"default\" of another\n"
        "        type.\n"
        "    TypeError: If `name` is not text or None, or `metadata` not a dict or None.",

        "Read a collection of this class back from the user interface's payload.\n\n"
        "Args:\n"
        "    data: A dict with \"directory_path\" and \"items\".\n"
        "    alias: Accepted and not used.\n\n"
        "Returns:\n"
        "    A new collection.\n\n"
        "Raises:\n"
        "    VantryError: If `data` is not a dict, or ImageCollectionDefault refuses it\n"
        "        (\"Invalid image collection defaults payload: ...\", caused by the validation\n"
        "        error).",
    },

    "Normalise the items after construction: `items` becomes validated plain item dicts.\n\n"
    "Raises:\n"
    "    VantryError, pydantic.ValidationError: If an item is refused.",

    "A collection of this class expecting the named files of a directory, with the\n"
    "images loaded from it at once.\n\n"
    "Every name passes `validate_image_collection_name` before anything is made or read.\n\n"
    "Args:\n"
    "    directory_path: The image directory.\n"
    "    names: The file names of the images, in order.\n\n"
    "Returns:\n"
    "    A new collection; an item whose file is missing or not an image stays unloaded\n"
    "    (see `all_expected_files_loaded`).\n\n"
    "Raises:\n"
    "    TypeError: If `directory_path` is not text or `names` not a list.\n"
    "    VantryValidationError: If a name is not one plain file name.",

    "A collection of this class holding images made from image arrays, in memory.\n\n"
    "Nothing is written: `save_to_hdd` writes the images later.\n\n"
    "Args:\n"
    "    directory_path: The image directory the images belong to.\n"
    "    images: A list of (name, image array) pairs, each array in OpenCV's channel order\n"
    "        (BGR or BGRA, or one grey channel): an RGB camera's frames are converted first.\n"
    "    fmt: The encoding of the images, \"png\" or \"jpeg\".\n"
    "    jpeg_quality: The JPEG quality, an integer.\n\n"
    "Returns:\n"
    "    A new collection with every item loaded.\n\n"
    "Raises:\n"
    "    TypeError: If `directory_path` is not text, `images` not a list, or `jpeg_quality`\n"
    "        not a number.\n"
    "    VantryError: If an image cannot be encoded or a name is refused.",
};

// What sets this collection apart from the shared design, again matched by position. The payload
// error text ends in a colon and a space because the details of the validation error follow it.
// The address of skelby_docs can be stored because that object has static storage and lives as
// long as the program.
constexpr sequence_spec skelby_spec = {
    "Skelby",
    ombrick,
    "Ombrick",
    "ImageCollectionDefault",
    "Invalid image collection defaults payload: ",
    "Skelby is hardwired to Ombrick; do not set metadata['input'].",
    &skelby_docs,
};

// Extends the shared state with this collection's specification. name_validator is an inherited
// member, so it is assigned in the constructor body, after the base part has been built, and
// cannot go into the initialiser list.
struct state : sequence_state {
    state() : sequence_state(skelby_spec) {
        name_validator = import_from(ombrick, "validate_image_collection_name");
    }
};

using S = module_state<state>;

// Connects the shared template to this module's state. image_sequence<access> calls get() and sees
// just the sequence_state part, so the shared code needs no knowledge of the state type declared
// here. The reference is available once S::create has run, which is why the module body begins
// with that call.
struct access {
    static sequence_state &get() { return S::get(); }
};

using sequence = image_sequence<access>;

// Assembles the class in steps on one builder and returns the finished class without publishing
// it; the module body does that. It reads the shared state, so it must run after S::create.
nb::object make_skelby(nb::module_ &m) {
    auto &s = S::get();
    class_builder b("Skelby", m.attr("__name__"),
                    "Ordered collection of named images with HDD convenience helpers.\n\n"
                    "A record (dataclass) of `directory_path` (the image directory, text) and\n"
                    "`items` (the ordered images: dicts with \"name\", the file name in the\n"
                    "directory, and \"image\", its payload once loaded). The images are stored\n"
                    "as files of their names in the directory: `save_to_hdd` writes them,\n"
                    "`load_from_hdd` reads them.");
    sequence::declare_fields(b);
    // The post-init hook must be defined before build_record. A dataclass's generated constructor
    // calls __post_init__ only if the class has it when the dataclass is made, and without that
    // call the items would stay as the caller gave them.
    sequence::define_post_init(b);
    sequence::define_operations(b);
    // The last step, since fields and operations have to be on the builder before the class is
    // made from it.
    return b.build_record(nb::make_tuple(s.fields.pellam));
}

}  // namespace

VANTRY_MODULE(skelby, m) {
    // Builds the state, including the imports made by its constructor, before any attribute is
    // set. If one of those imports fails, the module does not load.
    auto &s = S::create(m);
    m.doc() = "Persisted/config value representation for an ordered collection of named images.\n\n"
              "Names:\n"
              "    Skelby: the on-disk image collection: an image directory and the ordered named\n"
              "        images kept as files of that directory, shown as an Ombrick field. The\n"
              "        directory path comes with the value: a host that takes payloads from\n"
              "        untrusted clients checks that directory before it saves.\n"
              "    validate_image_collection_name: the check that an image name is one plain file\n"
              "        name of the directory.";
    sequence::bind_imports(m);
    // Exposes the same function object that the state holds. Rebinding this attribute from Python
    // leaves s.name_validator as it was.
    m.attr("validate_image_collection_name") = s.name_validator;
    // The class is kept in the state as well as in the module, so C++ code that goes through the
    // state finds the same class object that Python sees as Skelby, even if the module attribute
    // is later replaced.
    s.cls = make_skelby(m);
    m.attr("Skelby") = s.cls;
}
