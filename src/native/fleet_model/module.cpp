#include "native/fleet_model/fleet_model.h"

KIT_MODULE(fleet_model, m) {
    using namespace kvt::fleet_model;
    global.bind(m);
    define_imports(m);
    define_regions(m);            // CloudRegion, LocalRegion, K8sRegion, CloudRegions
    define_instance_family(m);    // CloudInstanceFamily
    define_instance_type_def(m);  // CloudInstanceTypeDef
    define_static_init(m);        // the class decorator
    define_instance_list(m);      // CloudInstances, built from the catalogue
    define_instance_config(m);    // CloudInstanceConfig
    define_node_state(m);         // NodeState
    define_additional_params(m);  // AdditionalParams
    define_nodes(m);              // CloudNode, K8sCloudNode
    define_instance_template(m);  // InstanceTemplate
    define_connections(m);        // DefinedConnection and its seven kinds
}
