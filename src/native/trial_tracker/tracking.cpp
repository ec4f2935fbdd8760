// MLFlowTrackingServerMgr: finds the region's experiment service and its
// access token through the console, points MLflow at it (or at the local
// store under the home folder) and finds or creates the experiment.
//
// What a configuration leaves behind belongs to the process: MLflow's
// tracking URI and the variables MLFLOW_TRACKING_TOKEN and LOGNAME; the last
// writer wins. No log line carries a character of the token: lines only say
// whether one is present.
#include "native/trial_tracker/trial_tracker.h"
#include "kit/extras.h"

namespace kvt::trial_tracker {

namespace {

const char *const TOKEN_PRESENT = "(present, not shown)";

void check_text(nb::handle value, const char *param) { kit::check_arg(value, &PyUnicode_Type, param, true); }

void set_env(const char *name, nb::handle value) {
    nb::object environ = kit::import("os").attr("environ");
    if (PyObject_SetItem(environ.ptr(), nb::str(name).ptr(), value.ptr()) != 0) throw nb::python_error();
}

void init(nb::handle self, nb::handle plane_rest) {
    if (plane_rest.is_none()) {
        nb::setattr(self, "plane_rest", self.attr("_create_k8s_client")());
        return;
    }
    kit::check(kit::is_instance(plane_rest, TT_GLOBAL("K8sConsoleClient")));
    nb::setattr(self, "plane_rest", plane_rest);
}

nb::object create_k8s_client() { return TT_GLOBAL("K8sConsoleClientFactory").attr("create_default")(); }

nb::object failed_settings(nb::handle op_result) {
    return nb::make_tuple(nb::none(), nb::none(), nb::none(), op_result);
}

nb::object get_tracking_server_settings(nb::handle self, nb::handle service_name, nb::handle service_key) {
    check_text(service_name, "service_name");
    check_text(service_key, "service_key");
    kit::check(non_empty(service_name) || non_empty(service_key),
               nb::str("One of service_key or service_name must be provided"));
    nb::object client = nb::getattr(self, "plane_rest");
    nb::object found =
        client.attr("get_experiment_service")("service_key"_a = service_key, "service_name"_a = service_name);
    nb::object service = found[0], op_result = found[1];
    if (kit::truthy(op_result.attr("error"))) {
        logger().attr("error")(
            kit::concat_str({nb::str("Error getting add-on key: '"), service_key, nb::str("' name: '"), service_name,
                             nb::str("'. \nMessage: "), op_result.attr("msgs")}));
        return failed_settings(op_result);
    }
    kit::check(!service.is_none());
    nb::object key = service.attr("key");
    logger().attr("debug")(kit::concat_str({nb::str("Getting token for service key: "), key, nb::str(".")}));
    nb::object issued = client.attr("get_external_service_token")(key);
    nb::object token = issued[0];
    op_result = issued[1];
    if (kit::truthy(op_result.attr("error"))) {
        logger().attr("error")(
            kit::concat_str({nb::str("Getting add-on token failed. key: "), key, nb::str(". \nop_result success: "),
                             op_result.attr("success"), nb::str("\nmsg: "), op_result.attr("msgs")}));
        return failed_settings(op_result);
    }
    return nb::make_tuple(service.attr("url"), token, service.attr("name"), op_result);
}

nb::object connect_to_mlflow(nb::handle self, nb::handle service_name, nb::handle service_key) {
    check_text(service_name, "service_name");
    check_text(service_key, "service_key");
    try {
        nb::object set_tracking_uri = kit::import_extra("mlflow", "models").attr("set_tracking_uri");
        nb::object settings =
            self.attr("get_tracking_server_settings")("service_name"_a = service_name, "service_key"_a = service_key);
        nb::object url = settings[0], token = settings[1], name = settings[2], op_result = settings[3];
        if (kit::truthy(op_result.attr("success"))) {
            kit::check(non_empty(url) && non_empty(token));
            set_tracking_uri(url);
            set_env("MLFLOW_TRACKING_TOKEN", token);
            logger().attr("debug")(kit::concat_str(
                {nb::str("Adding MLFlow Tracking URI: "), url, nb::str(" Token: "), nb::str(TOKEN_PRESENT)}));
        } else {
            bool has_token = !token.is_none() && kit::truthy(token);
            logger().attr("error")(
                kit::concat_str({nb::str("Error while getting tracking server settings. \nmessage: "),
                                 op_result.attr("status"), nb::str(" - "), op_result.attr("msgs"), nb::str(" \nurl : "),
                                 url, nb::str("\ntoken: "), nb::str(has_token ? TOKEN_PRESENT : "no_token")}));
        }
        return name;
    } catch (...) {
        log_ordinary_error("Could not configure external experiment service");
    }
    return nb::none();
}

void use_local_store() {
    nb::object set_tracking_uri = kit::import_extra("mlflow", "models").attr("set_tracking_uri");
    nb::object core_def = TT_GLOBAL("CoreDef");
    nb::object os = kit::import("os");
    nb::object path = os.attr("path");
    nb::object db_dir = path.attr("dirname")(core_def.attr("MLFLOW_DEFAULT_DB"));
    if (!kit::truthy(path.attr("exists")(db_dir))) os.attr("makedirs")(db_dir);
    nb::object artifacts = core_def.attr("MLFLOW_DEFAULT_ARTIFACTS_DIR");
    if (!kit::truthy(path.attr("exists")(artifacts))) os.attr("makedirs")(artifacts);
    // A service's token from an earlier configuration has no business with the
    // local store, nor with the programs this process starts.
    os.attr("environ").attr("pop")("MLFLOW_TRACKING_TOKEN", nb::none());
    set_tracking_uri(core_def.attr("MLFLOW_DEFAULT_CONN_STR"));
}

nb::object configure(nb::handle self, nb::handle service_name, nb::handle service_key, nb::handle experiment_name,
                     nb::handle username) {
    check_text(service_name, "service_name");
    check_text(service_key, "service_key");
    check_text(experiment_name, "experiment_name");
    check_text(username, "username");
    bool external = false;
    nb::object name = nb::borrow(service_name);
    if (non_empty(service_key) || non_empty(service_name)) {
        name = self.attr("connect_to_mlflow")("service_name"_a = service_name, "service_key"_a = service_key);
        external = !name.is_none();
    }
    if (!external) use_local_store();

    nb::object experiment_id = nb::none();
    if (!experiment_name.is_none()) {
        nb::object user = non_empty(username) ? nb::borrow(username) : TT_GLOBAL("base_runtime_glbl").attr("username");
        set_env("LOGNAME", user);
        nb::dict tags;
        tags["korvanta"] = "yes";
        tags["mlflow.user"] = user;
        nb::object client = kit::import_extra("mlflow.tracking", "models").attr("MlflowClient")();
        nb::object existing = client.attr("get_experiment_by_name")(experiment_name);
        nb::object log = logger();
        if (!existing.is_none()) {
            experiment_id = existing.attr("experiment_id");
            log.attr("info")(kit::concat_str({nb::str("Experiment to log name exists. id: "), experiment_id}));
        } else if (external) {
            experiment_id = client.attr("create_experiment")(experiment_name, "tags"_a = tags);
            log.attr("info")(kit::concat_str({nb::str("Created experiment on Mlflow service. id: "), experiment_id}));
        } else {
            experiment_id = client.attr("create_experiment")(
                experiment_name, "artifact_location"_a = TT_GLOBAL("CoreDef").attr("MLFLOW_DEFAULT_ARTIFACTS_DIR"),
                "tags"_a = tags);
            log.attr("info")(kit::concat_str({nb::str("Created experiment on local Mlflow. id: "), experiment_id}));
        }
    }
    return nb::make_tuple(experiment_id, name, nb::bool_(external));
}

}  // namespace

nb::object logger() { return TT_GLOBAL("MLFlowTrackingServerMgr").attr("logger"); }

void log_ordinary_error(const char *message) {
    nb::object exc = kit::exception_in_flight();
    if (!kit::is_instance(exc, PyExc_Exception)) throw;
    kit::HandledException handled(exc);
    logger().attr("error")(message, "exc_info"_a = true);
}

void define_manager(nb::module_ &m) {
    kit::ClassBuilder c(m, "MLFlowTrackingServerMgr");
    c.attr("logger", TT_GLOBAL("get_logger")(TT_GLOBAL("Log").attr("CORE")));
    c.attr("__init__",
           kit::shaped_member(c, "__init__", nb::cpp_function(&init, "self"_a, "plane_rest"_a.none() = nb::none()),
                              "(self, plane_rest: K8sConsoleClient | None = None) -> None"));
    c.static_method(
        "_create_k8s_client",
        kit::shaped_member(c, "_create_k8s_client", nb::cpp_function(&create_k8s_client), "() -> K8sConsoleClient"));
    c.attr(
        "get_tracking_server_settings",
        kit::shaped_member(c, "get_tracking_server_settings",
                           nb::cpp_function(&get_tracking_server_settings, "self"_a,
                                            "service_name"_a.none() = nb::none(), "service_key"_a.none() = nb::none()),
                           "(self, service_name: str | None = None, service_key: str | None = None) "
                           "-> tuple[str | None, str | None, str | None, OPResult]"));
    c.attr("connect_to_mlflow",
           kit::shaped_member(c, "connect_to_mlflow",
                              nb::cpp_function(&connect_to_mlflow, "self"_a, "service_name"_a.none() = nb::none(),
                                               "service_key"_a.none() = nb::none()),
                              "(self, service_name: str | None = None, service_key: str | None = None) "
                              "-> str | None"));
    c.attr("configure", kit::shaped_member(
                            c, "configure",
                            nb::cpp_function(&configure, "self"_a, "service_name"_a.none() = nb::none(),
                                             "service_key"_a.none() = nb::none(),
                                             "experiment_name"_a.none() = nb::none(), "username"_a.none() = nb::none()),
                            "(self, service_name: str | None = None, service_key: str | None = None, "
                            "experiment_name: str | None = None, username: str | None = None) "
                            "-> tuple[str | None, str | None, bool]"));
    c.doc("Connects MLflow to an experiment tracking service of the region, or to the\nlocal store, and finds or creates the experiment.");
    c.finish();
}

}  // namespace kvt::trial_tracker
