// halvorn.vantry.data.zarnow: `Zarnow`, the two-dimensional rectangular
// region of interest, with the image source that its field shows and the
// active image that the user interface may send back.
//
// The three forms keep different things: the defaults payload carries the
// coordinates and the source, the value read back from the user interface
// the coordinates and the active image, the disk representation the
// coordinates alone. The constructor stores what it is given; sources and
// active images are normalised only when an operation reads them, and the
// result is never stored back.
#include <vantry/images.h>
#include <vantry/records.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

// Gives Python a rectangle of four integer coordinates that can become a form field, be read back
// from one, and be saved to and restored from disk. Loading the module fills one shared state with
// imported classes and interned names, then binds the functions below into the class. Outgoing
// data starts from `_build_coordinate_payload`. Incoming data ends in `from_defaults`, where
// Roi2dDefault validates it, and the disk reader goes there too. The functions reach one another
// by Python name through self or cls, so a subclass that overrides one also changes the operations
// built on it.
constexpr const char *wistane = "halvorn.vantry.fields.wistane";

// The members are resolved when `S::create` runs at load, so a missing class in the imported
// modules stops the load instead of a later call. Only `zarnow` is filled afterwards, once the
// class exists.
struct state {
    image_field_support fields;
    nb::object wistane_field = import_from(wistane, "Wistane");
    nb::object active_image_default = import_from(wistane, "Roi2dActiveImageDefault");
    nb::object roi_default = import_from(wistane, "Roi2dDefault");
    nb::object image_source = import_from(wistane, "Roi2dImageSource");
    nb::object ws_source = import_from(wistane, "Roi2dWsSource");
    nb::object to_array = import_from(wistane, "build_numpy_array_from_image_payload");
    nb::object is_instance_of = import_from("halvorn.vantry.utils.utils", "is_instance_of");

    // The order of these four names is relied on: `from_numpy_array` pairs them by position with
    // its own x_min, x_max, y_min, y_max arguments, and `make_zarnow` declares the record fields
    // in the same order. Swapping two entries here would silently swap coordinates there.
    nb::str coordinates[4] = {intern("x_min"), intern("x_max"), intern("y_min"), intern("y_max")};
    nb::str source = intern("source");
    nb::str active_image = intern("active_image");
    nb::str kind = intern("kind");
    nb::str image_kind = intern("image");
    nb::str ws_kind = intern("ws");
    nb::str build_coordinate_payload = intern("_build_coordinate_payload");
    nb::str normalize_source = intern("_normalize_source");
    nb::str from_numpy_array = intern("from_numpy_array");
    // Names the three values that `from_numpy_array` passes on to the image source, in the order
    // in which it passes them.
    nb::object from_numpy_kw = keyword_names({"image", "fmt", "jpeg_quality"});

    nb::object zarnow;  // the class, made at load
};

using S = module_state<state>;

// ---------------------------------------------------------------------------
// Payloads

nb::dict build_coordinate_payload(nb::handle self) {
    // Reads the four attributes afresh, because the constructor stores whatever it was given and
    // the values may not be integers yet.
    auto &s = S::get();
    nb::dict payload;
    // Conversion follows Python's int(): 3.9 becomes 3, the text "12" becomes 12, and None raises
    // a TypeError. No check compares minimum with maximum, so x_min 10 with x_max 2 is passed on
    // as it stands.
    for (const auto &name : s.coordinates)
        payload[name] = checked(host_api(PyNumber_Long, get_attr(self, name).ptr()));
    return payload;
}

/// The typed record that stands for a source, or none.
nb::object normalize_source(nb::handle raw_source) {
    // None is settled first and means "no source". The callers test the result for None, so it
    // must not become an empty record or dict.
    auto &s = S::get();
    if (raw_source.is_none())
        return nb::none();
    // A typed record is handed back as the same object, without being validated again.
    for (nb::handle record : {s.image_source, s.ws_source})
        if (truthy(invoke(s.is_instance_of, {raw_source, record})))
            return nb::borrow(raw_source);
    // Dict subclasses pass this test, while other mapping types are refused. The message shows the
    // type of the value, not the value itself.
    if (!PyDict_Check(raw_source.ptr()))
        raise_error(s.fields.metadata_error,
                    format("Zarnow source must be Roi2dImageSource, Roi2dWsSource, or dict; got %R.",
                           (PyObject *) Py_TYPE(raw_source.ptr())));
    // The "kind" entry chooses the record, and the whole dict then goes to that record's
    // validation. For example, a dict with kind "ws" is validated by Roi2dWsSource and never tried
    // against Roi2dImageSource, so its errors concern the one kind asked for.
    nb::object kind = mapping_get(raw_source, s.kind);
    if (equal(kind, s.image_kind))
        return call_method(s.image_source, s.fields.model_validate, {raw_source});
    if (equal(kind, s.ws_kind))
        return call_method(s.ws_source, s.fields.model_validate, {raw_source});
    // Reached when "kind" equals neither known name. raise_error does not return, which is why no
    // return statement follows.
    raise_error(s.fields.metadata_error,
                nb::str("Zarnow source dict must have kind='image' or kind='ws'."));
}

// Both accepted forms end as a plain dict, which is what the `active_image` field is annotated to
// hold. None stays None.
nb::object normalize_active_image(nb::handle raw_active_image) {
    auto &s = S::get();
    if (raw_active_image.is_none())
        return nb::none();
    // A record has been through its model already, so it is dumped directly.
    if (is_instance(raw_active_image, s.active_image_default))
        return call_method(raw_active_image, s.fields.model_dump);
    // A dict makes a round trip through the model: validation refuses bad entries, and the dump
    // then holds the model's view of the data, not the caller's dict.
    if (PyDict_Check(raw_active_image.ptr()))
        return call_method(
            call_method(s.active_image_default, s.fields.model_validate, {raw_active_image}),
            s.fields.model_dump);
    raise_error(s.fields.vantry_error,
                format("active_image must be a dict or Roi2dActiveImageDefault, got %R.",
                       (PyObject *) Py_TYPE(raw_active_image.ptr())));
}

// Both steps are looked up on self, not called as C++ functions, so an override in a Python
// subclass takes part in the payload. `build_field_for_type` in turn reads a value through this
// payload.
nb::object build_defaults(nb::handle self) {
    auto &s = S::get();
    nb::object payload = call_method(self, s.build_coordinate_payload);
    // The typed record is used for this payload alone. The attribute on self keeps its raw form,
    // so a source dict changed later is seen by the next call.
    nb::object source = call_method(self, s.normalize_source, {get_attr(self, s.source)});
    // With no source the "source" key is left out altogether, not set to None. The generic
    // PyObject_SetItem is used because an overridden `_build_coordinate_payload` may return
    // something other than a plain dict. A nonzero result means that a Python error is pending.
    if (!source.is_none() &&
        host_api(PyObject_SetItem, payload.ptr(), s.source.ptr(),
                         call_method(source, s.fields.model_dump).ptr()))
        throw_pending();
    return payload;
}

// Takes the same coordinate payload as `build_defaults` but adds no source, so images never reach
// the disk form.
nb::object serialize(nb::handle self) {
    return call_method(self, S::get().build_coordinate_payload);
}

/// The disk representation read back: the coordinates only.
nb::object parse_from_disk_representation(nb::handle cls, nb::handle value) {
    // The dict test is made here, before any copying, so that the error names the class and the
    // type received.
    auto &s = S::get();
    if (!PyDict_Check(value.ptr())) {
        nb::object name = get_attr(cls, s.fields.name);
        raise_error(s.fields.vantry_error,
                    format("Expected dict data for %S, got %R.", name.ptr(),
                           (PyObject *) Py_TYPE(value.ptr())));
    }
    // Both entries are removed before `from_defaults` sees the data. That reader drops "source" by
    // itself but keeps "active_image", so without this step an image in a disk file would end up
    // in the restored region.
    nb::dict cleaned = s.fields.copy_without(value, {s.source, s.active_image});
    // Validation is left to the class's own `from_defaults`, so coordinates from disk and from the
    // user interface pass the same checks.
    return call_method(cls, s.fields.from_defaults, {cleaned});
}

// ---------------------------------------------------------------------------
// Field and defaults reader

nb::object build_field_for_type(nb::handle cls, nb::handle value, nb::handle, nb::handle name,
                                nb::handle metadata) {
    // The unnamed third handle parameter is the type specification. It is part of the shared
    // contract, but a region takes no type argument.
    auto &s = S::get();
    auto &f = s.fields;
    f.check_field_arguments(name, metadata);
    nb::dict md = f.metadata_copy(metadata);
    // The type of the value and the "input" setting are checked before anything is read from the
    // value, so the branch below can rely on having a Zarnow or None. The test uses the class that
    // the load stored in the state.
    f.check_value_and_input(value, s.zarnow, "Zarnow", md,
                            "Zarnow is hardwired to Wistane; do not set metadata['input'].");
    nb::object field_name = f.field_name(cls, name);
    // Both are filled by exactly one of the branches below and are used together afterwards.
    nb::object default_value, raw_source;
    if (!value.is_none()) {
        // The value speaks through its own defaults payload.
        nb::object built = call_method(value, f.build_defaults);
        // The coordinates are taken from the built payload, not from the attributes, so what an
        // overridden `build_defaults` reports is what the field shows. They are converted again
        // for the same reason, and a payload lacking one of the four keys raises a KeyError.
        nb::dict coordinates;
        for (const auto &key : s.coordinates)
            coordinates[key] = checked(host_api(PyNumber_Long, 
                checked(host_api(PyObject_GetItem, built.ptr(), key.ptr())).ptr()));
        // Called with keywords only, as in Roi2dDefault(x_min=1, x_max=5, y_min=2, y_max=8). No
        // active image is passed, since a field's starting state has none to report.
        default_value =
            checked(host_api(PyObject_Call, s.roi_default.ptr(), nb::tuple().ptr(), coordinates.ptr()));
        // Here the source is the dumped form that `build_defaults` wrote, so the normalisation
        // below turns it back into a typed record by its "kind".
        raw_source = mapping_get(built, s.source);
    } else {
        // Without a value the metadata supplies both parts. The source is popped from `md`, since
        // it is passed to the field separately below and must not also remain among the settings.
        default_value = f.default_from_metadata(md, s.roi_default, "Zarnow", "Roi2dDefault");
        raw_source = f.pop(md, s.source);
    }
    // Both branches meet here, so a source from a value and one from metadata obey the same rules.
    // An invalid one raises before the field is made.
    nb::object source = call_method(cls, s.normalize_source, {raw_source});
    return f.instantiate(s.wistane_field, field_name, md, default_value, source);
}

/// A new value from the user interface's payload: the coordinates and the
/// active image sent back, never a source.
nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle) {
    auto &s = S::get();
    auto &f = s.fields;
    // This check comes first because the copying below needs a dict.
    f.require_dict_data(cls, data);
    // The source is removed before validation, so the coordinates are accepted or refused
    // regardless of what the user interface sent under "source".
    nb::dict cleaned = f.copy_without(data, {s.source});
    // The model does the checking of the coordinates and of "active_image" alike. A refusal is
    // reported with this prefix in front of its message.
    nb::object validated = f.validate_payload(s.roi_default, cleaned, "Invalid ROI2d defaults payload: ");
    // The validated image is a model object, while the record field holds a dict, so it is dumped
    // before being stored.
    nb::object active = get_attr(validated, s.active_image);
    if (!active.is_none())
        active = call_method(active, f.model_dump);
    nb::dict kwargs;
    for (const auto &key : s.coordinates)
        kwargs[key] = get_attr(validated, key);
    // Passed explicitly, so the new value has no source even if a subclass gives that field
    // another default.
    kwargs[s.source] = nb::none();
    kwargs[s.active_image] = active;
    // Calling `cls` and not the stored class lets a subclass get instances of itself.
    return checked(host_api(PyObject_Call, cls.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

/// A region whose source is a static image made from an image array.
nb::object from_numpy_array(nb::handle cls, nb::handle image, nb::handle fmt,
                            nb::handle jpeg_quality, nb::handle x_min, nb::handle x_max,
                            nb::handle y_min, nb::handle y_max) {
    auto &s = S::get();
    // The numbers are all converted before the image is handed over, so a wrong quality or
    // coordinate fails before any encoding work is done.
    nb::object quality = as_integer(jpeg_quality, "jpeg_quality");
    // Must stay in the order of `s.coordinates`, because the loop below matches the two arrays by
    // index.
    nb::handle given[4] = {x_min, x_max, y_min, y_max};
    nb::dict kwargs;
    // The coordinate's own name is passed along so that an error can say which argument was wrong.
    for (int i = 0; i < 4; ++i)
        kwargs[s.coordinates[i]] = as_integer(given[i], PyUnicode_AsUTF8(s.coordinates[i].ptr()));
    // The image source class does the encoding and checks `fmt` and the range of the quality.
    // Nothing is passed for `active_image`, so it keeps its default of None.
    kwargs[s.source] = call_method(s.image_source, s.from_numpy_array, {image, fmt, quality},
                                   s.from_numpy_kw);
    return checked(host_api(PyObject_Call, cls.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

nb::object active_image_as_numpy_array(nb::handle self) {
    // Nothing is cached: the stored image is converted again on every access, so code that needs
    // the array several times should keep it.
    auto &s = S::get();
    nb::object active = get_attr(self, s.active_image);
    if (active.is_none())
        return active;
    return invoke(s.to_array, {active});
}

// ---------------------------------------------------------------------------
// The class

constexpr const char *class_doc =
    "Two-dimensional rectangular region of interest with its image source.\n\n"
    "A record (dataclass) of four integer coordinates, `x_min`, `x_max`, `y_min`, `y_max`\n"
    "(each 0 by default), and two companions for the user interface only: `source`, the\n"
    "image the region-of-interest field shows (a Roi2dImageSource, a Roi2dWsSource, a dict\n"
    "naming one by \"kind\" \"image\" or \"ws\", or None), and `active_image`, the image the\n"
    "user interface sent back (a dict, or None). The constructor stores what it is given;\n"
    "equality and the printable form use the coordinates only. The defaults payload keeps\n"
    "the coordinates and the source, a value read back from the user interface the\n"
    "coordinates and the active image, the disk representation the coordinates alone.";

// These texts become the Python docstrings when `make_zarnow` binds the functions. They name the
// exceptions that callers may catch, so a change to an error path above needs the matching text
// changed too.
constexpr const char *coordinate_payload_doc =
    "The coordinates as a new dict {\"x_min\", \"x_max\", \"y_min\", \"y_max\"} of integers.\n\n"
    "Raises:\n"
    "    TypeError, ValueError: If a coordinate cannot be converted to an integer.";

constexpr const char *normalize_source_doc =
    "The typed source record that stands for a source, or None.\n\n"
    "Args:\n"
    "    raw_source: None, a Roi2dImageSource or Roi2dWsSource (returned as it is), or a\n"
    "        dict whose \"kind\" is \"image\" or \"ws\" (validated into that record).\n\n"
    "Returns:\n"
    "    The source record, or None.\n\n"
    "Raises:\n"
    "    VantryMetadataError: If a dict has another \"kind\", or the source is of another\n"
    "        type.\n"
    "    pydantic.ValidationError: If the record refuses the dict.";

constexpr const char *normalize_active_image_doc =
    "The plain dict that an active image sent back by the user interface is stored as.\n\n"
    "Args:\n"
    "    raw_active_image: None, a Roi2dActiveImageDefault, or a dict it validates.\n\n"
    "Returns:\n"
    "    The record's dump (a dict), or None.\n\n"
    "Raises:\n"
    "    VantryError: If it is of another type.\n"
    "    pydantic.ValidationError: If the record refuses the dict.";

constexpr const char *defaults_doc =
    "The defaults payload sent to the user interface: the four coordinates as integers,\n"
    "then \"source\", the dump of the normalised source, when there is one. Never the active\n"
    "image.\n\n"
    "Returns:\n"
    "    dict: A new payload.\n\n"
    "Raises:\n"
    "    VantryMetadataError: If the source is invalid (see `_normalize_source`).\n"
    "    TypeError, ValueError: If a coordinate cannot be converted to an integer.";

constexpr const char *disk_doc =
    "The disk representation: the four coordinates as integers, nothing else.\n\n"
    "Returns:\n"
    "    dict: A new dictionary.\n\n"
    "Raises:\n"
    "    TypeError, ValueError: If a coordinate cannot be converted to an integer.";

constexpr const char *parse_doc =
    "Read a region of this class back from its disk representation.\n\n"
    "\"source\" and \"active_image\" entries are ignored; the coordinates go through\n"
    "`from_defaults`.\n\n"
    "Args:\n"
    "    value: The dict of coordinates.\n\n"
    "Returns:\n"
    "    A new region without source or active image.\n\n"
    "Raises:\n"
    "    VantryError: If `value` is not a dict, or the coordinates are invalid.";

constexpr const char *field_doc =
    "Build the region-of-interest field (always a Wistane) of this class.\n\n"
    "Args:\n"
    "    value: A Zarnow whose coordinates and source become the field's default and\n"
    "        source, or None.\n"
    "    type_specification: Accepted and not used.\n"
    "    name: Name of the field; None or empty gives the class's type key.\n"
    "    metadata: Field metadata. Without a value, \"default\" (a Roi2dDefault or a dict)\n"
    "        and \"source\" (any form `_normalize_source` accepts) are read from it.\n\n"
    "Returns:\n"
    "    BaseField: The Wistane field, with a Roi2dDefault as `default` and the source record\n"
    "    (or None) as `source`.\n\n"
    "Raises:\n"
    "    VantryError: If `value` is not a Zarnow.\n"
    "    VantryMetadataError: If the metadata holds \"input\", a \"default\" of another type,\n"
    "        or an invalid source.\n"
    "    TypeError: If `name` is not text or None, or `metadata` not a dict or None.";

constexpr const char *from_defaults_doc =
    "Read a region of this class back from the user interface's payload.\n\n"
    "Args:\n"
    "    data: A dict with the coordinates and, optionally, \"active_image\"; a \"source\"\n"
    "        entry is ignored.\n"
    "    alias: Accepted and not used.\n\n"
    "Returns:\n"
    "    A new region with the coordinates and the active image, and no source.\n\n"
    "Raises:\n"
    "    VantryError: If `data` is not a dict, or Roi2dDefault refuses it (\"Invalid ROI2d\n"
    "        defaults payload: ...\", caused by the validation error).";

constexpr const char *from_numpy_doc =
    "A region whose source is a static image made from an image array.\n\n"
    "Args:\n"
    "    image: The image array (a numpy array) in OpenCV's channel order (BGR or BGRA,\n"
    "        or one grey channel): an RGB camera's frames are converted first.\n"
    "    fmt: The encoding of the image, \"png\" or \"jpeg\".\n"
    "    jpeg_quality: The JPEG quality, an integer.\n"
    "    x_min, x_max, y_min, y_max: The coordinates, integers.\n\n"
    "Returns:\n"
    "    A new region of this class with a Roi2dImageSource and no active image.\n\n"
    "Raises:\n"
    "    TypeError: If an integer parameter is not a number (other numbers are truncated).\n"
    "    VantryError: If `image` is not an image array, `fmt` is neither \"png\" nor \"jpeg\",\n"
    "        `jpeg_quality` lies outside 0..100, or the image cannot be encoded.";

constexpr const char *active_array_doc =
    "The active image as an image array (numpy) in OpenCV's channel order (BGR or BGRA, or\n"
    "one grey channel), or None when there is no active image.\n\n"
    "The header is read first: an image whose header gives no size, or more pixels than\n"
    "the library's limit (178956970, or lower where the host set it with\n"
    "`data._ferrick.set_max_image_pixels`), is refused before a pixel is decoded. Within\n"
    "it, the image decodes in a decoder process, under memory and CPU limits that its size\n"
    "sets (see README.md).\n\n"
    "Raises:\n"
    "    VantryError: If the active image holds no decodable base64 image.\n"
    "    VantryValidationError: If its header gives no size or more pixels than the limit,\n"
    "        or its scans walk more than 24 times the limit, or its decode exceeds the\n"
    "        limits that its size sets.";

// Needs the state to be created already, because field names and the base class come from it. The
// declaration order of the fields is also the order of the constructor's positional arguments: the
// four coordinates, then source, then active image.
nb::object make_zarnow(nb::module_ &m) {
    auto &s = S::get();
    class_builder b("Zarnow", m.attr("__name__"), class_doc);
    for (const auto &name : s.coordinates)
        b.attr(PyUnicode_AsUTF8(name.ptr()), nb::int_(0), nb::str("int"));
    // With compare and repr off, two regions with the same coordinates are equal even if one shows
    // an image and the other has no source, and printing a region does not spill image data.
    record_field(b, "source", nb::str("Roi2dSourceType | dict[str, Any] | None"),
                 nb::arg("default") = nb::none(), nb::arg("repr") = false,
                 nb::arg("compare") = false);
    record_field(b, "active_image", nb::str("dict[str, str] | None"),
                 nb::arg("default") = nb::none(), nb::arg("repr") = false,
                 nb::arg("compare") = false);
    // The Python names given here must match the interned strings in the state, since
    // `build_defaults`, `serialize` and the field builder call these methods by name.
    b.method("_build_coordinate_payload", &build_coordinate_payload, coordinate_payload_doc);
    // Being static, it receives just the raw source whether it is called through self, as in
    // `build_defaults`, or through cls, as in the field builder.
    b.staticmethod("_normalize_source", &normalize_source, nb::arg("raw_source").none(),
                   normalize_source_doc);
    b.staticmethod("_normalize_active_image", &normalize_active_image,
                   nb::arg("raw_active_image").none(), normalize_active_image_doc);
    // The five docstrings are matched to the five functions by position, so both lists must be
    // kept in the same order.
    define_contract(b, &build_defaults, &serialize, &parse_from_disk_representation,
                    &build_field_for_type, &from_defaults,
                    {defaults_doc, disk_doc, parse_doc, field_doc, from_defaults_doc});
    // Coordinates can be given by keyword only, which prevents mixing up their order. The none()
    // marks let a Python None through to the function, where the integer conversion refuses it
    // with the argument's name.
    b.classmethod("from_numpy_array", &from_numpy_array, nb::arg("cls"), nb::arg("image").none(),
                  nb::arg("fmt").none() = "png", nb::arg("jpeg_quality").none() = 95,
                  nb::kw_only(), nb::arg("x_min").none() = 0, nb::arg("x_max").none() = 0,
                  nb::arg("y_min").none() = 0, nb::arg("y_max").none() = 0, from_numpy_doc);
    b.property("active_image_as_numpy_array", &active_image_as_numpy_array, active_array_doc);
    return b.build_record(nb::make_tuple(s.fields.pellam));
}

}  // namespace

VANTRY_MODULE(zarnow, m) {
    // Must come first: `make_zarnow` and the bound functions fetch this state through `S::get()`.
    auto &s = S::create(m);
    m.doc() = "Persisted/config value representation for a 2-D region of interest.\n\n"
              "Names:\n"
              "    Zarnow: the region of interest: a record of four integer coordinates with the\n"
              "        image source its user-interface field (Wistane) shows and the active image\n"
              "        the user interface may send back.\n"
              "    Roi2dSourceType: the typed sources a Zarnow accepts, Roi2dImageSource (a static\n"
              "        image) | Roi2dWsSource (a websocket source); for annotations.";
    // The module's own names, as its source binds them when it loads.
    s.fields.bind_imports(m);
    m.attr("Wistane") = s.wistane_field;
    m.attr("Roi2dActiveImageDefault") = s.active_image_default;
    m.attr("Roi2dDefault") = s.roi_default;
    m.attr("Roi2dImageSource") = s.image_source;
    m.attr("Roi2dWsSource") = s.ws_source;
    m.attr("build_numpy_array_from_image_payload") = s.to_array;
    m.attr("is_instance_of") = s.is_instance_of;
    // Python's `|` on the two classes gives a union type, the same as writing Roi2dImageSource |
    // Roi2dWsSource.
    m.attr("Roi2dSourceType") = checked(host_api(PyNumber_Or, s.image_source.ptr(), s.ws_source.ptr()));
    // The class is kept in the state as well as in the module, because the field builder checks
    // its values against the stored one even if the module attribute is rebound.
    s.zarnow = make_zarnow(m);
    m.attr("Zarnow") = s.zarnow;
}
