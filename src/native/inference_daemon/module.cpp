/*
 * Builds the Python extension module for the serving daemon. Loading it runs one setup sequence:
 * the name table is bound, Python modules and helper names are placed on the module as attributes,
 * then the functions and classes are added. The native code later looks up modules such as
 * `threading` by name.
 */
#include "native/inference_daemon/inference_daemon.h"

namespace kvt::inference_daemon {

void define_imports(nb::module_ &m) {
    for (const char *name : {"base64", "json", "os", "re", "shutil", "signal", "subprocess", "sys", "threading",
                             "time", "uuid"})
        nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "datetime", {"datetime"});
    kit::from_import(m, "typing", {"Any", "Dict", "List", "Optional"});
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.toolbox", {"VirtualEnvHelper"});
    kit::from_import(m, "korvantacore.wire_base", {"GatewayConfig", "GatewayModel"});
    // The pod's own metrics page, where the gateway's per-model figures are read.
    nb::setattr(m, "GATEWAY_METRICS_URL", nb::str("http://localhost:8000/metrics/"));
}

}  // namespace kvt::inference_daemon

KIT_MODULE(inference_daemon, m) {
    m.doc() = "Model serving: one inference server or gateway run as a child process behind a reverse proxy.";
    using namespace kvt::inference_daemon;
    g_names.bind(m);
    define_imports(m);
    define_gateway_support(m);  // _GATEWAY_STATS_LINE, _parse_gateway_metrics
    define_body_relay(m);       // _BodyRelay
    define_model_server(m);     // ModelServer
    define_output_buffer(m);  // OutputBuffer
}
