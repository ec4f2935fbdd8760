#include "native/settings_hub/settings_hub.h"

KIT_MODULE(settings_hub, m) {
    m.doc() = "The settings centre of the runtime context.";
    using namespace kvt::settings_hub;
    define_config_center(m);
}
