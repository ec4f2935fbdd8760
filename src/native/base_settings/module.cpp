/*
 * Fills the settings module in dependency order: module handle first, base class before CoreConf,
 * and the shared instance last.
 */
#include "native/base_settings/base_settings.h"

KIT_MODULE(base_settings, m) {
    m.doc() = "The per-user settings file: typed, validated access, saved regions and connections, network "
              "and proxy settings.";
    using namespace kvt::base_settings;
    set_module(m);
    define_imports(m);
    m.attr("BASE_SETTINGS") = "core.conf";
    define_conf_base(m);
    define_core_conf(m);
    define_glbl(m);
}
