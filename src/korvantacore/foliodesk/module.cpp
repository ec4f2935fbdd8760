#include "korvantacore/foliodesk/foliodesk.h"

namespace kvt::foliodesk {

namespace {

// The neighbours loaded with the module. The step engine, the worker API
// manager, the file transfers and the model configuration reader are loaded
// on first use.
void define_imports(nb::module_ &m) {
    for (const char *name : {"OPResult", "Err", "CoreDef"}) m.attr(name) = neighbour("base_terms", name);
    m.attr("Log") = neighbour("trace_hub", "Log");
    m.attr("get_logger") = neighbour("trace_hub", "get_logger");
    m.attr("base_settings_glbl") = neighbour("base_settings", "base_settings_glbl");
    for (const char *name : {"CloudNode", "CloudRegions", "K8sRegion"}) m.attr(name) = neighbour("fleet_model", name);
    for (const char *name : {"Worksheet", "ActivityLog", "ActivityState", "ActivityType", "ColStats", "ColViewStat"})
        m.attr(name) = neighbour("folio", name);
    for (const char *name : {"LocalFile", "FolioFile"}) m.attr(name) = neighbour("host_file", name);
    m.attr("K8sConsoleClient") = neighbour("plane_rest", "K8sConsoleClient");
    m.attr("WebSocketClient") = neighbour("socket_caller", "WebSocketClient");
    m.attr("APIFooter") = neighbour("socket_frames", "APIFooter");
    for (const char *name : {"Step", "StepType", "StepParam"}) m.attr(name) = neighbour("steps", name);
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
