// halvorn.vantry.data.drevant: `Drevant`, the ordered image capture
// sequence: an image directory, its ordered named images, and the live
// websocket source that only the user interface uses. The design it shares
// with the image collection lives in vantry/image_sequence.h; the source is
// its own.
#include <vantry/image_sequence.h>

namespace nb = nanobind;
using namespace vantry;

namespace {

constexpr sequence_spec drevant_spec = {
    "Drevant",
    "halvorn.vantry.fields.drossel",
    "Drossel",
    "ImageCaptureSequenceDefault",
    "Invalid image capture sequence defaults payload: ",
    "Drevant is hardwired to Drossel; do not set metadata['input'].",
};

struct state : sequence_state {
    state() : sequence_state(drevant_spec) { has_source = true; }

    nb::object ws_source = import_from("halvorn.vantry.fields.wistane", "Roi2dWsSource");
    nb::object is_instance_of = import_from("halvorn.vantry.utils.utils", "is_instance_of");
};

using S = module_state<state>;

struct access {
    static sequence_state &get() { return S::get(); }
};

using sequence = image_sequence<access>;

/// The source as its record: none, a websocket source record, or a
/// dictionary that the record validates whole.
nb::object normalize_source(nb::handle raw_source) {
    auto &s = S::get();
    if (raw_source.is_none())
        return nb::none();
    if (truthy(invoke(s.is_instance_of, {raw_source, s.ws_source})))
        return nb::borrow(raw_source);
    if (PyDict_Check(raw_source.ptr()))
        return call_method(s.ws_source, s.fields.model_validate, {raw_source});
    raise_error(s.fields.metadata_error,
                format("Drevant source must be Roi2dWsSource or dict, got %R.",
                       (PyObject *) Py_TYPE(raw_source.ptr())));
}

nb::object make_drevant(nb::module_ &m) {
    auto &s = S::get();
    class_builder b("Drevant", m.attr("__name__"),
                    "Ordered collection of named images plus UI-only websocket capture source.");
    sequence::declare_fields(b);
    record_field(b, "source", nb::str("Roi2dWsSource | dict[str, Any] | None"),
                 nb::arg("default") = nb::none(), nb::arg("repr") = false,
                 nb::arg("compare") = false);
    sequence::define_post_init(b);
    b.staticmethod("_normalize_source", &normalize_source, nb::arg("raw_source").none());
    sequence::define_operations(b);
    return b.build_record(nb::make_tuple(s.fields.pellam));
}

}  // namespace

VANTRY_MODULE(drevant, m) {
    auto &s = S::create(m);
    m.doc() = "Persisted/config value representation for a websocket-backed ordered image "
              "capture sequence.";
    sequence::bind_imports(m);
    m.attr("Roi2dWsSource") = s.ws_source;
    m.attr("is_instance_of") = s.is_instance_of;
    s.cls = make_drevant(m);
    m.attr("Drevant") = s.cls;
}
