#include "native/image_builder/image_builder.h"

namespace kvt::image_builder {

kit::Globals g_names;

namespace {

void define_imports(nb::module_ &m) {
    for (const char *name : {"base64", "json", "os", "re", "threading", "time"})
        nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    // Connect and reply time-out of a configuration update, in seconds.
    nb::setattr(m, "_UPDATE_CONFIG_TIMEOUT_SEC", nb::int_(30));
    // Pause of the log reader when it finds no new text, in seconds.
    nb::setattr(m, "_TAIL_PAUSE_SEC", nb::float_(0.1));
    // How long the caller lets the log reader catch up once the build request
    // has ended, in seconds.
    nb::setattr(m, "_TAIL_GRACE_SEC", nb::float_(1.0));
}

}  // namespace

}  // namespace kvt::image_builder

KIT_MODULE(image_builder, m) {
    m.doc() = "Container images: builds through a worker's build service, build configuration, registry "
              "credentials and logs (the `containers` facade).";
    using namespace kvt::image_builder;
    g_names.bind(m);
    define_imports(m);
    define_container_helper(m);  // ContainerHelper
    define_containers(m);        // containers
}
