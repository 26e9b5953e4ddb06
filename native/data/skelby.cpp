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

constexpr sequence_spec skelby_spec = {
    "Skelby",
    ombrick,
    "Ombrick",
    "ImageCollectionDefault",
    "Invalid image collection defaults payload: ",
    "Skelby is hardwired to Ombrick; do not set metadata['input'].",
};

struct state : sequence_state {
    state() : sequence_state(skelby_spec) {
        name_validator = import_from(ombrick, "validate_image_collection_name");
    }
};

using S = module_state<state>;

struct access {
    static sequence_state &get() { return S::get(); }
};

using sequence = image_sequence<access>;

nb::object make_skelby(nb::module_ &m) {
    auto &s = S::get();
    class_builder b("Skelby", m.attr("__name__"),
                    "Ordered collection of named images with HDD convenience helpers.");
    sequence::declare_fields(b);
    sequence::define_post_init(b);
    sequence::define_operations(b);
    return b.build_record(nb::make_tuple(s.fields.pellam));
}

}  // namespace

VANTRY_MODULE(skelby, m) {
    auto &s = S::create(m);
    m.doc() = "Persisted/config value representation for an ordered collection of named images.";
    sequence::bind_imports(m);
    m.attr("validate_image_collection_name") = s.name_validator;
    s.cls = make_skelby(m);
    m.attr("Skelby") = s.cls;
}
