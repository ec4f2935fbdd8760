#include "native/fleet_node/fleet_node.h"

namespace kvt::fleet_node {

void define_imports(nb::module_ &m) {
    for (const char *name : {"copy", "threading"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "abc", {"ABC", "abstractmethod"});
    kit::from_import(m, "typing", {"List", "Optional", "Tuple"});
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.base_settings", {"base_settings_glbl"});
    kit::from_import(m, "korvantacore.base_terms", {"OPResult", "CoreDef"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.fleet_model",
                     {"CloudRegion", "K8sRegion", "CloudNode", "NodeState", "CloudInstanceTypeDef",
                      "CloudInstanceConfig", "InstanceTemplate", "AdditionalParams"});
    kit::from_import(m, "korvantacore.plane_rest", {"K8sConsoleClient"});
    kit::from_import(m, "korvantacore.socket_caller", {"WebSocketClient"});
    kit::from_import(m, "korvantacore.wire_types", {"PingRequest"});
    // How long every lock of the registry is waited for, in seconds.
    nb::setattr(m, "_LOCK_TIMEOUT_SEC", nb::int_(3));
}

}  // namespace kvt::fleet_node

KIT_MODULE(fleet_node, m) {
    m.doc() = "The node registry: node lists, launch and termination per region, and the pool of socket "
              "clients to nodes.";
    using namespace kvt::fleet_node;
    g_names.bind(m);
    define_imports(m);
    define_node_manager(m);      // NodeManager
    define_k8s_node_manager(m);  // K8sNodeManager
    define_cloud_manager(m);     // CloudManager
    nb::setattr(m, "cloud_manager_glbl", m.attr("CloudManager")());
}
