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

constexpr const char *wistane = "halvorn.vantry.fields.wistane";

struct state {
    image_field_support fields;
    nb::object wistane_field = import_from(wistane, "Wistane");
    nb::object active_image_default = import_from(wistane, "Roi2dActiveImageDefault");
    nb::object roi_default = import_from(wistane, "Roi2dDefault");
    nb::object image_source = import_from(wistane, "Roi2dImageSource");
    nb::object ws_source = import_from(wistane, "Roi2dWsSource");
    nb::object to_array = import_from(wistane, "build_numpy_array_from_image_payload");
    nb::object is_instance_of = import_from("halvorn.vantry.utils.utils", "is_instance_of");

    nb::str coordinates[4] = {intern("x_min"), intern("x_max"), intern("y_min"), intern("y_max")};
    nb::str source = intern("source");
    nb::str active_image = intern("active_image");
    nb::str kind = intern("kind");
    nb::str image_kind = intern("image");
    nb::str ws_kind = intern("ws");
    nb::str build_coordinate_payload = intern("_build_coordinate_payload");
    nb::str normalize_source = intern("_normalize_source");
    nb::str from_numpy_array = intern("from_numpy_array");
    nb::object from_numpy_kw = keyword_names({"image", "fmt", "jpeg_quality"});

    nb::object zarnow;  // the class, made at load
};

using S = module_state<state>;

// ---------------------------------------------------------------------------
// Payloads

nb::dict build_coordinate_payload(nb::handle self) {
    auto &s = S::get();
    nb::dict payload;
    for (const auto &name : s.coordinates)
        payload[name] = checked(host_api(PyNumber_Long, get_attr(self, name).ptr()));
    return payload;
}

/// The typed record that stands for a source, or none.
nb::object normalize_source(nb::handle raw_source) {
    auto &s = S::get();
    if (raw_source.is_none())
        return nb::none();
    for (nb::handle record : {s.image_source, s.ws_source})
        if (truthy(invoke(s.is_instance_of, {raw_source, record})))
            return nb::borrow(raw_source);
    if (!PyDict_Check(raw_source.ptr()))
        raise_error(s.fields.metadata_error,
                    format("Zarnow source must be Roi2dImageSource, Roi2dWsSource, or dict; got %R.",
                           (PyObject *) Py_TYPE(raw_source.ptr())));
    nb::object kind = mapping_get(raw_source, s.kind);
    if (equal(kind, s.image_kind))
        return call_method(s.image_source, s.fields.model_validate, {raw_source});
    if (equal(kind, s.ws_kind))
        return call_method(s.ws_source, s.fields.model_validate, {raw_source});
    raise_error(s.fields.metadata_error,
                nb::str("Zarnow source dict must have kind='image' or kind='ws'."));
}

nb::object normalize_active_image(nb::handle raw_active_image) {
    auto &s = S::get();
    if (raw_active_image.is_none())
        return nb::none();
    if (is_instance(raw_active_image, s.active_image_default))
        return call_method(raw_active_image, s.fields.model_dump);
    if (PyDict_Check(raw_active_image.ptr()))
        return call_method(
            call_method(s.active_image_default, s.fields.model_validate, {raw_active_image}),
            s.fields.model_dump);
    raise_error(s.fields.vantry_error,
                format("active_image must be a dict or Roi2dActiveImageDefault, got %R.",
                       (PyObject *) Py_TYPE(raw_active_image.ptr())));
}

nb::object build_defaults(nb::handle self) {
    auto &s = S::get();
    nb::object payload = call_method(self, s.build_coordinate_payload);
    nb::object source = call_method(self, s.normalize_source, {get_attr(self, s.source)});
    if (!source.is_none() &&
        host_api(PyObject_SetItem, payload.ptr(), s.source.ptr(),
                         call_method(source, s.fields.model_dump).ptr()))
        throw_pending();
    return payload;
}

nb::object serialize(nb::handle self) {
    return call_method(self, S::get().build_coordinate_payload);
}

/// The disk representation read back: the coordinates only.
nb::object parse_from_disk_representation(nb::handle cls, nb::handle value) {
    auto &s = S::get();
    if (!PyDict_Check(value.ptr())) {
        nb::object name = get_attr(cls, s.fields.name);
        raise_error(s.fields.vantry_error,
                    format("Expected dict data for %S, got %R.", name.ptr(),
                           (PyObject *) Py_TYPE(value.ptr())));
    }
    nb::dict cleaned = s.fields.copy_without(value, {s.source, s.active_image});
    return call_method(cls, s.fields.from_defaults, {cleaned});
}

// ---------------------------------------------------------------------------
// Field and defaults reader

nb::object build_field_for_type(nb::handle cls, nb::handle value, nb::handle, nb::handle name,
                                nb::handle metadata) {
    auto &s = S::get();
    auto &f = s.fields;
    f.check_field_arguments(name, metadata);
    nb::dict md = f.metadata_copy(metadata);
    f.check_value_and_input(value, s.zarnow, "Zarnow", md,
                            "Zarnow is hardwired to Wistane; do not set metadata['input'].");
    nb::object field_name = f.field_name(cls, name);
    nb::object default_value, raw_source;
    if (!value.is_none()) {
        // The value speaks through its own defaults payload.
        nb::object built = call_method(value, f.build_defaults);
        nb::dict coordinates;
        for (const auto &key : s.coordinates)
            coordinates[key] = checked(host_api(PyNumber_Long, 
                checked(host_api(PyObject_GetItem, built.ptr(), key.ptr())).ptr()));
        default_value =
            checked(host_api(PyObject_Call, s.roi_default.ptr(), nb::tuple().ptr(), coordinates.ptr()));
        raw_source = mapping_get(built, s.source);
    } else {
        default_value = f.default_from_metadata(md, s.roi_default, "Zarnow", "Roi2dDefault");
        raw_source = f.pop(md, s.source);
    }
    nb::object source = call_method(cls, s.normalize_source, {raw_source});
    return f.instantiate(s.wistane_field, field_name, md, default_value, source);
}

/// A new value from the user interface's payload: the coordinates and the
/// active image sent back, never a source.
nb::object from_defaults(nb::handle cls, nb::handle data, nb::handle) {
    auto &s = S::get();
    auto &f = s.fields;
    f.require_dict_data(cls, data);
    nb::dict cleaned = f.copy_without(data, {s.source});
    nb::object validated = f.validate_payload(s.roi_default, cleaned, "Invalid ROI2d defaults payload: ");
    nb::object active = get_attr(validated, s.active_image);
    if (!active.is_none())
        active = call_method(active, f.model_dump);
    nb::dict kwargs;
    for (const auto &key : s.coordinates)
        kwargs[key] = get_attr(validated, key);
    kwargs[s.source] = nb::none();
    kwargs[s.active_image] = active;
    return checked(host_api(PyObject_Call, cls.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

/// A region whose source is a static image made from an image array.
nb::object from_numpy_array(nb::handle cls, nb::handle image, nb::handle fmt,
                            nb::handle jpeg_quality, nb::handle x_min, nb::handle x_max,
                            nb::handle y_min, nb::handle y_max) {
    auto &s = S::get();
    nb::object quality = as_integer(jpeg_quality, "jpeg_quality");
    nb::handle given[4] = {x_min, x_max, y_min, y_max};
    nb::dict kwargs;
    for (int i = 0; i < 4; ++i)
        kwargs[s.coordinates[i]] = as_integer(given[i], PyUnicode_AsUTF8(s.coordinates[i].ptr()));
    kwargs[s.source] = call_method(s.image_source, s.from_numpy_array, {image, fmt, quality},
                                   s.from_numpy_kw);
    return checked(host_api(PyObject_Call, cls.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

nb::object active_image_as_numpy_array(nb::handle self) {
    auto &s = S::get();
    nb::object active = get_attr(self, s.active_image);
    if (active.is_none())
        return active;
    return invoke(s.to_array, {active});
}

// ---------------------------------------------------------------------------
// The class

nb::object make_zarnow(nb::module_ &m) {
    auto &s = S::get();
    class_builder b("Zarnow", m.attr("__name__"),
                    "Two-dimensional rectangular region of interest with its image source.");
    for (const auto &name : s.coordinates)
        b.attr(PyUnicode_AsUTF8(name.ptr()), nb::int_(0), nb::str("int"));
    record_field(b, "source", nb::str("Roi2dSourceType | dict[str, Any] | None"),
                 nb::arg("default") = nb::none(), nb::arg("repr") = false,
                 nb::arg("compare") = false);
    record_field(b, "active_image", nb::str("dict[str, str] | None"),
                 nb::arg("default") = nb::none(), nb::arg("repr") = false,
                 nb::arg("compare") = false);
    b.method("_build_coordinate_payload", &build_coordinate_payload);
    b.staticmethod("_normalize_source", &normalize_source, nb::arg("raw_source").none());
    b.staticmethod("_normalize_active_image", &normalize_active_image,
                   nb::arg("raw_active_image").none());
    define_contract(b, &build_defaults, &serialize, &parse_from_disk_representation,
                    &build_field_for_type, &from_defaults);
    b.classmethod("from_numpy_array", &from_numpy_array, nb::arg("cls"), nb::arg("image").none(),
                  nb::arg("fmt").none() = "png", nb::arg("jpeg_quality").none() = 95,
                  nb::kw_only(), nb::arg("x_min").none() = 0, nb::arg("x_max").none() = 0,
                  nb::arg("y_min").none() = 0, nb::arg("y_max").none() = 0);
    b.property("active_image_as_numpy_array", &active_image_as_numpy_array);
    return b.build_record(nb::make_tuple(s.fields.pellam));
}

}  // namespace

VANTRY_MODULE(zarnow, m) {
    auto &s = S::create(m);
    m.doc() = "Persisted/config value representation for a 2-D region of interest.";
    // The module's own names, as its source binds them when it loads.
    s.fields.bind_imports(m);
    m.attr("Wistane") = s.wistane_field;
    m.attr("Roi2dActiveImageDefault") = s.active_image_default;
    m.attr("Roi2dDefault") = s.roi_default;
    m.attr("Roi2dImageSource") = s.image_source;
    m.attr("Roi2dWsSource") = s.ws_source;
    m.attr("build_numpy_array_from_image_payload") = s.to_array;
    m.attr("is_instance_of") = s.is_instance_of;
    m.attr("Roi2dSourceType") = checked(host_api(PyNumber_Or, s.image_source.ptr(), s.ws_source.ptr()));
    s.zarnow = make_zarnow(m);
    m.attr("Zarnow") = s.zarnow;
}
