#pragma once

// The _ferrick module's state: what it imports and interns once, when it
// loads, and the settings a host may change for its whole process.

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

}  // namespace
