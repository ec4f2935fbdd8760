#include "native/settings_terms/settings_terms.h"

KIT_MODULE(settings_terms, m) {
    m.doc() = "The configuration-type enumerations of the runtime context.";
    using namespace kvt::settings_terms;
    define_conf_types(m);
}
