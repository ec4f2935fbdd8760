#include "native/trace_hub/trace_hub.h"

KIT_MODULE(trace_hub, m) {
    m.doc() = "Logging: the package's named loggers, their configuration and the JSON line formatter.";
    using namespace kvt::trace_hub;
    set_module(m);
    define_switches(m);
    define_request_context(m);
    define_json_flags(m);
    define_json_formatter(m);
    define_log(m);
    define_log_manager(m);
    configure_at_load(m);
    define_get_logger(m);
    define_set_logging_level(m);
}
