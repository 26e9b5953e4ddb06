// The image capture sequence (`data.drevant`) and the image collection
// (`data.skelby`) are one design: a record of an image directory and an
// ordered list of named images, whose every item, disk-form and directory
// step is a helper of `data._ferrick`. This header holds that design once;
// each module names its field class, default record and texts, and adds
// what is its own (the capture sequence's websocket source, the
// collection's name check of expected files).
#pragma once

#include "images.h"
#include "records.h"

namespace vantry {

/// The docs of the operations whose text differs between the two.
struct sequence_docs {
    contract_docs contract;
    const char *post_init, *from_directory, *from_numpy_arrays;
};

/// What tells the two sequence configurables apart.
struct sequence_spec {
    const char *class_name;      // the configurable class
    const char *field_module;    // where its field class and default record live
    const char *field_class;     // its fixed field class
    const char *default_record;  // the field's default record
    const char *payload_prefix;  // the start of the defaults-payload error
    const char *input_message;   // the refusal of metadata["input"]
    const sequence_docs *docs;   // the docs of its operations
};

/// The objects that a sequence module resolves once when it loads.
struct sequence_state {
    explicit sequence_state(const sequence_spec &spec)
        : spec(spec), field_class(import_from(spec.field_module, spec.field_class)),
          record(import_from(spec.field_module, spec.default_record)) {}

    static constexpr const char *ferrick = "halvorn.vantry.data._ferrick";

    sequence_spec spec;
    image_field_support fields;
    nb::object field_class, record;
    nb::object validate_items = import_from(ferrick, "validate_and_normalize_image_sequence_items");
    nb::object build_items = import_from(ferrick, "build_image_sequence_items_from_numpy_arrays");
    nb::object load = import_from(ferrick, "load_image_sequence_from_hdd");
    nb::object save = import_from(ferrick, "save_image_sequence_to_hdd");
    nb::object serialize = import_from(ferrick, "serialize_image_sequence_to_disk");
    nb::object all_loaded = import_from(ferrick, "all_image_sequence_items_loaded");

    // Set by the module: whether values carry a source, and the check that
    // every expected name passes before a value is made from a directory.
    bool has_source = false;
    nb::object name_validator;
    nb::object cls;  // the class, once made

    nb::str directory_path = intern("directory_path");
    nb::str items = intern("items");
    nb::str name = intern("name");
    nb::str source = intern("source");
    nb::str normalize_source = intern("_normalize_source");
    nb::str load_from_hdd = intern("load_from_hdd");
};

template <typename Module> struct image_sequence {
    static sequence_state &st() { return Module::get(); }

    /// A new value of `cls` made by its generated constructor.
    static nb::object construct(nb::handle cls, nb::handle directory_path, nb::handle items) {
        auto &s = st();
        if (s.has_source)
            return cls(nb::arg("directory_path") = directory_path, nb::arg("items") = items,
                       nb::arg("source") = nb::none());
        return cls(nb::arg("directory_path") = directory_path, nb::arg("items") = items);
    }

    // -----------------------------------------------------------------------
    // Operations on values

    /// The items become validated plain item dictionaries and the source its
    /// record; both are worked out before either is stored.
    static void post_init(nb::handle self) {
        auto &s = st();
        nb::object items = s.validate_items(get_attr(self, s.items));
        nb::object source;
        if (s.has_source)
            source = call_method(self, s.normalize_source, {get_attr(self, s.source)});
        set_attr(self, s.items, items);
        if (source.is_valid())
            set_attr(self, s.source, source);
    }

    /// The directory path and a shallow copy of each item; never the source.
    static nb::dict build_defaults(nb::handle self) {
        auto &s = st();
        nb::list copies;
        nb::object iter = checked(host_api(PyObject_GetIter, get_attr(self, s.items).ptr()));
        while (PyObject *next = host_api(PyIter_Next, iter.ptr())) {
            nb::object item = nb::steal(next);
            copies.append(PyDict_Check(item.ptr())
                              ? checked(PyDict_Copy(item.ptr()))
                              : checked(host_api(PyObject_CallOneArg, (PyObject *) &PyDict_Type, item.ptr())));
        }
        if (PyErr_Occurred())
            throw_pending();
        nb::dict payload;
        payload[s.directory_path] = get_attr(self, s.directory_path);
        payload[s.items] = copies;
        return payload;
    }

    static nb::object serialize(nb::handle self) {
        auto &s = st();
        return s.serialize(get_attr(self, s.directory_path), get_attr(self, s.items));
    }

    static void save_to_hdd(nb::handle self, nb::handle clear_files) {
        auto &s = st();
        s.save(get_attr(self, s.directory_path), get_attr(self, s.items),
               nb::arg("clear_files") = nb::bool_(truthy(clear_files)));
    }

    /// The items become what the directory holds now; they change only
    /// once the loader has answered.
    static void load_from_hdd(nb::handle self) {
        auto &s = st();
        nb::object loaded = s.load(get_attr(self, s.directory_path), get_attr(self, s.items));
        set_attr(self, s.items, loaded);
    }

    static nb::object all_expected_files_loaded(nb::handle self) {
        auto &s = st();
        return s.all_loaded(get_attr(self, s.items));
    }

    // -----------------------------------------------------------------------
    // Operations on the class

    static nb::object parse_from_disk_representation(nb::handle cls, nb::handle value) {
        auto &s = st();
        nb::object instance = call_method(cls, s.fields.from_defaults, {value});
        call_method(instance, s.load_from_hdd);
        return instance;
    }

    static nb::object build_field_for_type(nb::handle cls, nb::handle value, nb::handle,
                                           nb::handle name, nb::handle metadata) {
        auto &s = st();
        auto &f = s.fields;
        f.check_field_arguments(name, metadata);
        nb::dict md = f.metadata_copy(metadata);
        f.check_value_and_input(value, s.cls, s.spec.class_name, md, s.spec.input_message);
        nb::object field_name = f.field_name(cls, name);
        nb::object default_value, raw_source = nb::none();
        if (!value.is_none()) {
            nb::object built = call_method(value, f.build_defaults);
            default_value = call_method(s.record, f.model_validate, {built});
            if (s.has_source)
                raw_source = get_attr(value, s.source);
        } else {
            default_value = f.default_from_metadata(md, s.record, s.spec.class_name,
                                                    s.spec.default_record);
            if (s.has_source)
                raw_source = f.pop(md, f.source);
        }
        if (!s.has_source)
            return f.instantiate(s.field_class, field_name, md, default_value);
        nb::object source = call_method(cls, s.normalize_source, {raw_source});
        return f.instantiate(s.field_class, field_name, md, default_value, source);
    }

    static nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle) {
        auto &s = st();
        auto &f = s.fields;
        f.require_dict_data(cls, data);
        // The source belongs to the user interface and is never read back.
        nb::object cleaned = s.has_source ? f.copy_without(data, {f.source}) : nb::borrow(data);
        nb::object validated = f.validate_payload(s.record, cleaned, s.spec.payload_prefix);
        nb::list items;
        for (nb::handle record : get_attr(validated, s.items))
            items.append(call_method(record, f.model_dump));
        return construct(cls, get_attr(validated, s.directory_path), items);
    }

    static nb::object from_directory(nb::handle cls, nb::str directory_path, nb::list names) {
        auto &s = st();
        nb::list items;
        for_each_in_list(names, [&](nb::handle name) {
            nb::dict item;
            item[s.name] = s.name_validator.is_valid() ? invoke(s.name_validator, {name}) : nb::borrow(name);
            items.append(item);
        });
        nb::object instance = construct(cls, directory_path, items);
        call_method(instance, s.load_from_hdd);
        return instance;
    }

    static nb::object from_numpy_arrays(nb::handle cls, nb::str directory_path, nb::list images,
                                        nb::handle fmt, nb::handle jpeg_quality) {
        auto &s = st();
        nb::object quality = as_integer(jpeg_quality, "jpeg_quality");
        nb::object items =
            s.build_items(images, nb::arg("fmt") = fmt, nb::arg("jpeg_quality") = quality);
        return construct(cls, directory_path, items);
    }

    // -----------------------------------------------------------------------
    // The class body

    /// The record fields shared by both: the directory and the items.
    static void declare_fields(class_builder &b) {
        nb::object any = import_from("typing", "Any");
        nb::object item_type = checked(host_api(PyObject_GetItem, 
            (PyObject *) &PyDict_Type, nb::make_tuple(nb::handle((PyObject *) &PyUnicode_Type), any).ptr()));
        nb::object items_type = checked(host_api(PyObject_GetItem, (PyObject *) &PyList_Type, item_type.ptr()));
        b.attr("directory_path", nb::str(""), (PyObject *) &PyUnicode_Type);
        record_field(b, "items", items_type,
                     nb::arg("default_factory") = nb::handle((PyObject *) &PyList_Type));
    }

    static void define_post_init(class_builder &b) {
        b.method("__post_init__", &post_init, st().spec.docs->post_init);
    }

    /// Every operation after `__post_init__` (and the capture sequence's
    /// source rule), in the order of the class body.
    static void define_operations(class_builder &b) {
        const sequence_docs &docs = *st().spec.docs;
        define_contract(b, &build_defaults, &serialize, &parse_from_disk_representation,
                        &build_field_for_type, &from_defaults, docs.contract);
        b.classmethod("from_directory", &from_directory, nb::arg("cls"), nb::arg("directory_path"),
                      nb::arg("names"), docs.from_directory);
        b.classmethod("from_numpy_arrays", &from_numpy_arrays, nb::arg("cls"),
                      nb::arg("directory_path"), nb::arg("images"),
                      nb::arg("fmt").none() = "png", nb::arg("jpeg_quality").none() = 95,
                      docs.from_numpy_arrays);
        b.method("save_to_hdd", &save_to_hdd, nb::arg("clear_files").none() = false,
                 save_doc);
        b.method("load_from_hdd", &load_from_hdd, load_doc);
        b.method("all_expected_files_loaded", &all_expected_files_loaded, all_loaded_doc);
    }

    static constexpr const char *save_doc =
        "Write every loaded image into the image directory, as the file of its item's name.\n\n"
        "The directory (and its parents) is created when missing. Items without an image\n"
        "write nothing. Each file is first written under a temporary name, so a failed write\n"
        "leaves the existing files as they were. The value itself does not change.\n\n"
        "Args:\n"
        "    clear_files: When true, every regular file directly in the directory that no\n"
        "        item names (loaded or not) is removed once the images are written;\n"
        "        subdirectories stay.\n\n"
        "Returns:\n"
        "    None.\n\n"
        "Raises:\n"
        "    VantryError: If `directory_path` is blank, two loaded items share a name, or a\n"
        "        payload holds no image that loading would read back (not base64, damaged or\n"
        "        cut short, or more pixels than the limit), before anything is written.\n"
        "    VantryValidationError: If an item's name is not one plain file name (empty, \".\",\n"
        "        \"..\", or holding a path separator).\n"
        "    OSError: If the directory or a file cannot be created or written.";

    static constexpr const char *load_doc =
        "Load the images of every item from the image directory, replacing `items`.\n\n"
        "Each item gets the payload of the file of its name when that file reads and decodes\n"
        "as an image, and loses any image otherwise (an image held only in memory is\n"
        "dropped). With a blank `directory_path` every item ends without an image.\n\n"
        "An image of more pixels than the limit stays unloaded, unread: 178956970, or lower\n"
        "where the host set it with `data._ferrick.set_max_image_pixels`. Within it, each file\n"
        "decodes in a decoder process, under memory and CPU limits that its size sets; one\n"
        "that exceeds them stays unloaded too (see README.md).\n\n"
        "Returns:\n"
        "    None.\n\n"
        "Raises:\n"
        "    KeyError: If an item has no \"name\".\n"
        "    VantryValidationError: If an item's name is not one plain file name.";

    static constexpr const char *all_loaded_doc =
        "Whether every item holds its image.\n\n"
        "Returns:\n"
        "    bool: True when every item's \"image\" is set (True for no items).";

    /// The names that the module binds from its imports, as its source does.
    static void bind_imports(nb::module_ &m) {
        auto &s = st();
        s.fields.bind_imports(m);
        for (const char *name :
             {"all_image_sequence_items_loaded", "build_image_sequence_items_from_numpy_arrays",
              "load_image_sequence_from_hdd", "save_image_sequence_to_hdd",
              "serialize_image_sequence_to_disk", "validate_and_normalize_image_sequence_items"})
            m.attr(name) = import_from(sequence_state::ferrick, name);
        m.attr(s.spec.field_class) = s.field_class;
        m.attr(s.spec.default_record) = s.record;
    }
};

}  // namespace vantry
