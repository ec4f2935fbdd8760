// The manager object: its fields, results that are also activity entries,
// the code-friendly tab name, releasing the data, and the writers of the
// worksheet's activity log (with the entry about a new worker link).
#include "native/foliodesk/foliodesk.h"

namespace kvt::foliodesk {

namespace {

void init(nb::handle self, nb::handle folio, nb::handle node, nb::handle running_on_node,
          nb::handle sampling_settings) {
    nb::setattr(self, KIT_NAME("running_on_node"), running_on_node);
    nb::object ws = folio.is_none() ? nb::object(self.attr("create_worksheet")()) : nb::borrow(folio);
    nb::setattr(self, KIT_NAME("folio"), ws);
    if (!sampling_settings.is_none()) nb::setattr(ws, KIT_NAME("sampling_settings"), sampling_settings);
    nb::setattr(self, KIT_NAME("node"), node);
    nb::setattr(self, KIT_NAME("socket_caller"), nb::none());
    nb::setattr(self, KIT_NAME("host_file"), neighbour("host_file", "LocalFile")());
    nb::setattr(self, KIT_NAME("df_meta"), nb::none());
    nb::setattr(self, KIT_NAME("timer"), neighbour("toolbox", "KVTTimer")());
    nb::setattr(self, KIT_NAME("process_uuid"), nb::none());
    nb::setattr(self, KIT_NAME("tab_name"), nb::none());
}

nb::object create_worksheet() { return neighbour("folio", "Worksheet")(); }

// msg, then "\nDetails: " and the details when there are any.
nb::object result_text(nb::handle msg, nb::handle details) {
    kit::require_str(msg, "msg", true);
    kit::require_str(details, "details", true);
    if (details.is_none() || PyUnicode_GET_LENGTH(details.ptr()) == 0) return cat({msg});
    return cat({msg, nb::str("\nDetails: "), details});
}

nb::object code_friendly_folio_name(nb::handle self) {
    return neighbour("toolbox", "PythonModuleNameValidator")
        .attr("get_clean_module_name")(get(self, KIT_NAME("tab_name")), "default_name"_a = "Sheet");
}

void delete_data(nb::handle self) { folio_of(self).attr("delete")(); }

nb::object current_username(nb::handle) {
    return neighbour("base_settings", "base_settings_glbl").attr("current_username");
}

// ---------------------------------------------------------------- activity log

void append_entry(nb::handle self, nb::handle text, const char *param, const char *state, const char *type) {
    nb::object folio = folio_of(self);
    kit::require_str(text, param);
    nb::object states = neighbour("folio", "ActivityState"), types = neighbour("folio", "ActivityType");
    nb::object entry = neighbour("folio", "ActivityLog")(states.attr(state), text, types.attr(type),
                                                         get(self, KIT_NAME("_current_username")));
    get(folio, KIT_NAME("activity_log_list")).attr("append")(entry);
}

void loading_success(nb::handle self, nb::handle text) {
    append_entry(self, text, "success_log_message", "SUCCESSFUL", "SYS_LOG");
}
void sys_success(nb::handle self, nb::handle text) {
    append_entry(self, text, "success_log_message", "SUCCESSFUL", "SYS_LOG");
}
void sys_err(nb::handle self, nb::handle text) { append_entry(self, text, "err_log_message", "ERROR", "SYS_LOG"); }
void comment(nb::handle self, nb::handle text) { append_entry(self, text, "comment_text", "SUCCESSFUL", "COMMENT"); }

bool has_others_comment(nb::handle self) {
    nb::object folio = folio_of(self);
    for (nb::handle entry : get(folio, KIT_NAME("activity_log_list"))) {
        if (!kit::truthy(get(entry, KIT_NAME("is_comment")))) continue;
        if (!kit::truthy(entry.attr("belongs_to")(get(self, KIT_NAME("_current_username"))))) return true;
    }
    return false;
}

const char *latency_class(long long ms) {
    if (ms <= 30) return "very fast";
    if (ms <= 50) return "fast";
    if (ms <= 100) return "medium";
    if (ms <= 300) return "slow";
    return "very slow";
}

void append_latency(nb::handle self, nb::handle socket_caller) {
    double ping = nb::cast<double>(get(socket_caller, KIT_NAME("ping_last_result_sec")));
    if (!(ping > 0.0)) return;
    long long ms = (long long)(ping * 1000.0);
    nb::object node = get(socket_caller, KIT_NAME("node"));
    kit::check(!node.is_none());
    nb::object text =
        cat({nb::str("Created a dedicated Worker for this data tab in "), seconds_passed(self),
             nb::str(" seconds.\nDNS: "), get(node, KIT_NAME("dns_address")), nb::str(" Instance id: "),
             get(node, KIT_NAME("instance_id")), nb::str("\nTested network connection quality, API latency is "),
             nb::int_(ms), nb::str(" milliseconds ("), nb::str(latency_class(ms)), nb::str(").")});
    add_sys_log_success(self, text);
}

}  // namespace

nb::object manager_success(nb::handle self, nb::handle msg, nb::handle details) {
    add_sys_log_success(self, result_text(msg, details));
    return op_result_cls()("success"_a = true, "msg"_a = msg, "details"_a = details);
}

nb::object manager_error(nb::handle self, nb::handle msg, nb::handle details) {
    add_sys_log_err(self, result_text(msg, details));
    return op_result_cls()("error"_a = true, "msg"_a = msg, "details"_a = details);
}

void add_sys_log_success(nb::handle self, nb::handle text) { self.attr("add_sys_log_success")(text); }
void add_sys_log_err(nb::handle self, nb::handle text) { self.attr("add_sys_log_err")(text); }

nb::object seconds_passed(nb::handle self) { return get(self, KIT_NAME("timer")).attr("seconds_passed")(); }
void start_timer(nb::handle self) { get(self, KIT_NAME("timer")).attr("start")(); }

void add_object(kit::ClassBuilder &c) {
    c.attr("logger", kit::logger("CORE"));
    c.def("__init__", &init, "self"_a, "folio"_a.none() = nb::none(), "node"_a.none() = nb::none(),
          "running_on_node"_a.none() = false, "sampling_settings"_a.none() = nb::none());
    c.def_static("create_worksheet", &create_worksheet);
    c.def("success", &manager_success, "self"_a, "msg"_a.none() = nb::none(), "details"_a.none() = nb::none());
    c.def("error", &manager_error, "self"_a, "msg"_a.none() = nb::none(), "details"_a.none() = nb::none());
    c.def("get_code_friendly_folio_name", &code_friendly_folio_name, "self"_a);
    c.def("delete", &delete_data, "self"_a);
    c.def_prop_ro("_current_username", &current_username);

    c.def_prop_ro("has_others_comment_in_activities", &has_others_comment);
    c.def("add_sys_log_loading_success", &loading_success, "self"_a, "success_log_message"_a.none());
    c.def("add_sys_log_success", &sys_success, "self"_a, "success_log_message"_a.none());
    c.def("add_sys_log_err", &sys_err, "self"_a, "err_log_message"_a.none());
    c.def("add_comment", &comment, "self"_a, "comment_text"_a.none());
    c.def("_append_latency_activity_log", &append_latency, "self"_a, "socket_caller"_a.none());
}

}  // namespace kvt::foliodesk
