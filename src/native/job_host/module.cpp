#include "native/job_host/job_host.h"

namespace kvt::job_host {

void define_imports(nb::module_ &m) {
    for (const char *name : {"base64", "os", "sys", "time"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "datetime", {"datetime"});
    kit::from_import(m, "typing", {"TYPE_CHECKING", "Optional", "Union"});
    nb::setattr(m, "pd", kit::import("pandas"));
    kit::from_import(m, "korvantacore.wire_base",
                     {"ConnConf", "EngConf", "ConnConfFactory", "EngConfFactory", "LocalFileConnConf"});
    kit::from_import(
        m, "korvantacore.wire_types",
        {"ExportDataRequest", "CreateModelRequest", "CreateModelResponse", "RegisterModelRequest",
         "SearchModelsRequest", "SearchModelsResponse", "ModelSearchResults", "ModelConfig", "HeartBeatRequest"});
    kit::from_import(m, "korvantacore.endpoint_broker", {"endpoint_broker_glbl"});
    kit::from_import(m, "korvantacore.fleet_model", {"CloudNode", "K8sCloudNode", "K8sRegion"});
    kit::from_import(m, "korvantacore.base_terms", {"KVTEng", "CoreDef", "OPResult"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.steps", {"Step", "StepType", "StepParam"});
    kit::from_import(m, "korvantacore.toolbox", {"JsonLoader"});
    kit::from_import(m, "korvantacore.socket_frames", {"APIFooter"});
    kit::from_import(m, "korvantacore.folio", {"Worksheet", "ActivityState"});
    kit::from_import(m, "korvantacore.foliodesk", {"WorksheetManager"});

    // Pauses, in seconds: between two worksheet-state polls, and before each
    // status check of a model build.
    nb::setattr(m, "_WAIT_PAUSE_SEC", nb::int_(3));
    nb::setattr(m, "_MODEL_STATUS_CHECK_SEC", nb::int_(20));
    // How long the worker may hold a state reply while busy: first poll, later polls.
    nb::setattr(m, "_FIRST_WAIT_FOR_FREE_SEC", nb::float_(3.0));
    nb::setattr(m, "_LATER_WAIT_FOR_FREE_SEC", nb::float_(60.0));
    // Failed status replies of a model build tolerated in a row.
    nb::setattr(m, "_MODEL_STATUS_RETRIES", nb::int_(3));
}

}  // namespace kvt::job_host

KIT_MODULE(job_host, m) {
    m.doc() = "Worker processes: a data-processing process on a worker driven over the worker protocol.";
    using namespace kvt::job_host;
    g_names.bind(m);
    define_imports(m);
    define_process(m);  // Process
}
