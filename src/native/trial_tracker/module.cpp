#include "native/trial_tracker/trial_tracker.h"

namespace kvt::trial_tracker {

kit::Globals g_names;

}  // namespace kvt::trial_tracker

KIT_MODULE(trial_tracker, m) {
    m.doc() = "Experiment tracking: connects MLflow to a region's tracking service or to the local store.";
    using namespace kvt::trial_tracker;
    g_names.bind(m);
    nb::setattr(m, "os", kit::import("os"));
    // MLflow itself is imported by the operations that use it.
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.base_terms", {"OPResult", "CoreDef"});
    kit::from_import(m, "korvantacore.plane_rest", {"K8sConsoleClient", "K8sConsoleClientFactory"});
    define_facade(m);   // experiments
    define_manager(m);  // MLFlowTrackingServerMgr
}
