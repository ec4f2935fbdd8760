#include "native/endpoint_broker/endpoint_broker.h"

namespace kvt::endpoint_broker {

void define_imports(nb::module_ &m) {
    for (const char *name : {"base64", "threading", "time"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "datetime", {"datetime"});
    kit::from_import(m, "typing", {"Callable", "List", "Optional", "Tuple"});
    kit::from_import(m, "korvantacore.base_settings", {"base_settings_glbl"});
    kit::from_import(m, "korvantacore.base_terms", {"OPResult", "CoreDef"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.fleet_model",
                     {"CloudRegion", "CloudNode", "NodeState", "CloudInstanceTypeDef", "CloudInstanceConfig",
                      "InstanceTemplate", "AdditionalParams"});
    kit::from_import(m, "korvantacore.fleet_node", {"cloud_manager_glbl"});
    kit::from_import(m, "korvantacore.socket_caller", {"WebSocketClient"});
    kit::from_import(m, "korvantacore.toolbox", {"OSHelper"});
    kit::from_import(m, "korvantacore.wire_base", {"KVTRequest", "KVTResponse"});
    kit::from_import(
        m, "korvantacore.wire_types",
        {"PingRequest", "CreateProcessRequest", "CreateProcessResponse", "KillProcessRequest", "KillProcessesRequest",
         "ViewLogsRequest", "ViewLogsResponse", "CloneLogsRequest", "RestartNodeSvcRequest"});
    // Seconds between two status checks of the readiness wait.
    nb::setattr(m, "_STATUS_CHECK_SLEEP_SEC", nb::int_(1));
}

}  // namespace kvt::endpoint_broker

KIT_MODULE(endpoint_broker, m) {
    m.doc() = "The worker API manager: typed requests to workers, file transfers, logs, pings, node launch "
              "and readiness waits.";
    using namespace kvt::endpoint_broker;
    g_names.bind(m);
    define_imports(m);
    define_api_manager(m);            // APIManager
    define_socket_caller_manager(m);  // SocketCallerManager
    nb::setattr(m, "endpoint_broker_glbl", m.attr("APIManager")());
}
