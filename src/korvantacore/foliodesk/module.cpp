#include "korvantacore/foliodesk/foliodesk.h"

namespace kvt::foliodesk {

namespace {

// The neighbours loaded with the module. The step engine, the worker API
// manager, the file transfers and the model configuration reader are loaded
// on first use.
void define_imports(nb::module_ &m) {
    kit::from_import(m, "korvantacore.base_terms", {"OPResult", "Err", "CoreDef"});
    kit::from_import(m, "korvantacore.trace_hub", {"Log", "get_logger"});
    kit::from_import(m, "korvantacore.base_settings", {"base_settings_glbl"});
    kit::from_import(m, "korvantacore.fleet_model", {"CloudNode", "CloudRegions", "K8sRegion"});
    kit::from_import(m, "korvantacore.folio",
                     {"Worksheet", "ActivityLog", "ActivityState", "ActivityType", "ColStats", "ColViewStat"});
    kit::from_import(m, "korvantacore.host_file", {"LocalFile", "FolioFile"});
    kit::from_import(m, "korvantacore.plane_rest", {"K8sConsoleClient"});
    kit::from_import(m, "korvantacore.socket_caller", {"WebSocketClient"});
    kit::from_import(m, "korvantacore.socket_frames", {"APIFooter"});
    kit::from_import(m, "korvantacore.steps", {"Step", "StepType", "StepParam"});
    // Seconds a step run waits when the worksheet has no data frame attribute.
    m.attr("_MISSING_DF_WAIT_SEC") = nb::int_(1);
}

void define_worksheet_manager(nb::module_ &m) {
    kit::ClassBuilder c(m, "WorksheetManager");
    add_object(c);
    add_frames(c);
    add_loading(c);
    add_running(c);
    add_step_list(c);
    add_model_upload(c);
    add_statistics(c);
    add_view_list(c);
    add_profile(c);
    add_folio_files(c);
    add_exports(c);
    add_commands(c);
    set_manager_cls(c.finish());
}

}  // namespace

}  // namespace kvt::foliodesk

KIT_MODULE(foliodesk, m) {
    using namespace kvt::foliodesk;
    define_imports(m);
    define_worksheet_manager(m);
}
