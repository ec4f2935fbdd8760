#include "native/foliodesk/foliodesk.h"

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

// What help(), inspect and the stubs show of the manager's public interface.
void describe_worksheet_manager(kit::ClassBuilder &c) {
    c.doc("The controller of one worksheet (one data tab): loads data locally or on a worker,\n"
          "runs and records steps, keeps column statistics and the activity log, saves and\n"
          "loads worksheet files and exports the data.");
    c.fields({{"running_on_node", "bool"},
              {"folio", "Worksheet"},
              {"node", "CloudNode | None"},
              {"socket_caller", "WebSocketClient | None"},
              {"host_file", "LocalFile"},
              {"df_meta", "dict[str, Any] | None"},
              {"timer", "KVTTimer"},
              {"process_uuid", "str | None"},
              {"tab_name", "str | None"}});
    c.types("__init__", {{"folio", "Worksheet | None"},
                         {"node", "CloudNode | None"},
                         {"running_on_node", "bool"},
                         {"sampling_settings", "SamplingSettings | None"}});
    c.doc("__init__", "A manager of `folio` (a new worksheet when none is given) for `node`.");
    c.types("create_worksheet", {{"return", "Worksheet"}});
    c.doc("create_worksheet", "A new, empty worksheet.");
    c.types("success", {{"msg", "str | None"}, {"details", "str | None"}, {"return", "OPResult"}});
    c.doc("success", "Records `msg` (and `details`) as a successful entry of the activity log;\n"
                     "returns a success result with them.");
    c.types("error", {{"msg", "str | None"}, {"details", "str | None"}, {"return", "OPResult"}});
    c.doc("error", "Records `msg` (and `details`) as an error entry of the activity log;\n"
                   "returns an error result with them.");
    c.types("get_code_friendly_folio_name", {{"return", "str"}});
    c.doc("get_code_friendly_folio_name",
          "The tab name cleaned into a valid module name (\"Sheet\" when none results).");
    c.doc("delete", "Releases the worksheet's data frames; steps and activity log stay.");
    c.doc("has_others_comment_in_activities", "Whether another user has commented in the activity log.");
    for (const char *name : {"add_sys_log_loading_success", "add_sys_log_success"})
        c.types(name, {{"success_log_message", "str"}, {"return", "None"}});
    c.doc("add_sys_log_loading_success", "Adds a successful load entry to the activity log.");
    c.doc("add_sys_log_success", "Adds a successful system entry to the activity log.");
    c.types("add_sys_log_err", {{"err_log_message", "str"}, {"return", "None"}});
    c.doc("add_sys_log_err", "Adds an error system entry to the activity log.");
    c.types("add_comment", {{"comment_text", "str"}, {"return", "None"}});
    c.doc("add_comment", "Adds the current user's comment to the activity log.");
    c.types("load_df", {{"load_step", "Step | None"}, {"return", "None"}});
    c.doc("load_df", "Makes a copy of `df` the worksheet's data (and its original data); `df` itself stays as it is.");
    c.types("update_df", {{"df_meta", "dict[str, Any] | None"}, {"return", "None"}});
    c.doc("update_df", "Replaces the worksheet's data frame, with the load metadata when given.");
    c.doc("update_df_meta", "Applies the load metadata (row counts) to the worksheet's sampling state.");
    c.types("load", {{"conn_conf", "ConnConf | None"},
                     {"node_eng_conf", "EngConf | None"},
                     {"encoding", "str | None"},
                     {"estimated_row_count", "int"},
                     {"pool", "bool"},
                     {"return", "OPResult"}});
    c.doc("load", "Loads the data that `conn_conf` names (a local file, a worksheet file, a frame\n"
                  "or a source the worker reads) and records it as the LOAD step.");
    c.types("run_step",
            {{"step", "Step"}, {"dpc", "WrangleC | None"}, {"record_step", "bool"}, {"return", "OPResult"}});
    c.doc("run_step", "Applies `step` to the worksheet's data; when `record_step` is true, records it.");
    c.types("run_step_list", {{"step_list", "list[Step]"},
                              {"dpc", "WrangleC | None"},
                              {"reset_steps", "bool"},
                              {"record_step", "bool"},
                              {"return", "list[OPResult]"}});
    c.doc("run_step_list", "Runs the steps in order (after going back to the loaded data when `reset_steps`);\n"
                           "one result per step run, and an error result when the walk stops on an exception.");
    c.types("run_step_list_on_node", {{"step_list", "list[Step]"}, {"reset_steps", "bool"}, {"return", "OPResult"}});
    c.doc("run_step_list_on_node", "Sends the steps to the worker process, which runs them; returns its answer.");
    c.types("has_node_only_step", {{"step_list", "list[Step]"}, {"return", "bool"}});
    c.doc("has_node_only_step", "Whether a step of the list can only run on a worker.");
    c.doc("reset_steps", "Brings the worksheet back to its loaded data, keeping only the LOAD step.");
    c.types("update_steps", {{"new_step_list", "list[Step]"}, {"return", "None"}});
    c.doc("update_steps", "Replaces the recorded step list.");
    c.types("get_steps_dict", {{"return", "list[dict[str, Any]]"}});
    c.doc("get_steps_dict", "The recorded steps as dictionaries, in order.");
    c.types("get_steps_from_dict", {{"step_dict_list", "list[dict[str, Any]]"}, {"return", "list[Step]"}});
    c.doc("get_steps_from_dict", "Steps rebuilt (and validated) from their dictionaries.");
    c.doc("clean_and_migrate_steps", "Renames outdated step types of the recorded steps.");
    c.types("get_unique_values", {{"col_name", "str"}, {"rows_to_return", "int"}});
    c.doc("get_unique_values", "The first `rows_to_return` distinct values of a column, in order of appearance.");
    c.types("get_unique_values_count", {{"col_name", "str"}, {"return", "int"}});
    c.doc("get_unique_values_count", "The number of distinct values of a column (missing values not counted).");
    c.types("get_col_stats", {{"col_name", "str"}, {"return", "ColStats | None"}});
    c.doc("get_col_stats", "Summary statistics and a 10-bin histogram of a column; None when they cannot be made.");
    c.doc("reset_col_view_stat_list", "Rebuilds the column view list from the data frame's columns.");
    c.doc("refresh_col_view_stat", "Brings the column view list in line with the data frame's columns.");
    c.doc("reorder_col_view_index", "Renumbers the column view list in the data frame's column order.");
    c.types("create_profile", {{"profile_uuid", "str"}, {"profile_title", "str"}, {"compare_to_original", "bool"},
                               {"return", "OPResult"}});
    c.doc("create_profile", "Asks the worker process for a data profile report of the worksheet's data.");
    c.types("save_folio", {{"dest_conn_conf", "ConnConf"}, {"include_data", "bool"}, {"return", "OPResult"}});
    c.doc("save_folio", "Saves the worksheet file (steps, activity log and, when `include_data`, the data)\n"
                        "to a local or worker destination.");
    c.types("save_folio_to_local_path", {{"file_path", "str"},
                                         {"sampling_method", "str | None"},
                                         {"sample_size", "int | None"},
                                         {"include_data", "bool"},
                                         {"return", "OPResult"}});
    c.doc("save_folio_to_local_path", "Saves the worksheet file to a local path.");
    c.types("load_folio", {{"source_conn_conf", "ConnConf"}, {"return", "OPResult"}});
    c.doc("load_folio", "Loads a worksheet file, replacing the worksheet; never raises.");
    for (const char *name : {"export_to_csv", "export_to_json"})
        c.types(name, {{"file_path", "str"}, {"return", "OPResult"}});
    c.doc("export_to_csv", "Writes the worksheet's data to a CSV file.");
    c.doc("export_to_json", "Writes the worksheet's data to a JSON file.");
    c.types("export_to_xl", {{"export_file_path", "str"},
                             {"sampling_method", "str | None"},
                             {"sample_size", "int | None"},
                             {"for_xl_prep", "bool"},
                             {"return", "OPResult"}});
    c.doc("export_to_xl", "Writes the worksheet's data (all rows, or a TOP, RANDOM or BOTTOM sample) to an\n"
                          ".xlsx workbook. With for_xl_prep (the default) the workbook is made for editing and\n"
                          "re-import: hidden sheets keep the exported rows and the kind of each column.\n"
                          "Texts are stored as texts (never as formulas) and blanks as empty cells. Data\n"
                          "past a sheet's last row (CoreDef.MAX_EXCEL_ROWS, the header rows included) or column\n"
                          "(16384, the row numbers included) is refused before anything is written.");
    c.types("import_from_xl", {{"import_file_path", "str"}});
    c.doc("import_from_xl", "Uploads a spreadsheet edited after `export_to_xl` to the manager's worker and asks\n"
                            "its import service to read it: returns the command script of the edits (for\n"
                            "`process_dp_commands`), the service's errors and warnings, and the result.\n"
                            "Needs a manager that drives a worker.");
    c.types("process_dp_commands", {{"dp_content", "str"}, {"return", "tuple[list[Step], str]"}});
    c.doc("process_dp_commands", "The steps of a spreadsheet command script, and a message.");
    c.types("import_from_xl", {{"return", "tuple[str | None, str | None, OPResult]"}});
    c.types("create_profile", {{"socket_caller", "WebSocketClient"}});
    c.types("_current_username", {{"return", "str"}});
    c.types("_append_latency_activity_log", {{"socket_caller", "WebSocketClient"}});
    c.types("_load_from_local", {{"load_step", "Step"},
                                 {"encoding", "str | None"},
                                 {"estimated_row_count", "int"},
                                 {"return", "OPResult"}});
    c.types("_load_from_node", {{"load_step", "Step"}, {"return", "OPResult"}});
    c.types("_create_socket_caller_if_needed", {{"return", "OPResult | None"}});
    c.types("_handle_auth", {{"step", "Step"}, {"return", "tuple[Step, OPResult]"}});
    c.types("_upload_model_files", {{"model_conf_path", "str"}, {"return", "OPResult"}});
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
    describe_worksheet_manager(c);
    set_manager_cls(c.finish());
}

}  // namespace

}  // namespace kvt::foliodesk

KIT_MODULE(foliodesk, m) {
    using namespace kvt::foliodesk;
    m.doc() = "The worksheet manager: one data tab's loading, steps, statistics, files and exports.";
    define_imports(m);
    define_worksheet_manager(m);
}
