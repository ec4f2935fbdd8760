// experiments: the users' front of experiment tracking. Its one operation
// never raises for an ordinary failure: every outcome ends in a log line.
#include "native/trial_tracker/trial_tracker.h"

namespace kvt::trial_tracker {

namespace {

const char *const EXPERIMENTS_DOC =
    "Experiment tracking with MLflow.\n\n"
    "MLflow records the parameters, metrics and artifacts of training runs, grouped in\n"
    "experiments. `experiments.configure` points MLflow at your region's experiment service\n"
    "(an add-on, chosen by its name or key) or, without one, at a local store under your home\n"
    "folder, and makes sure the named experiment exists; then log through MLflow's own API.\n\n"
    "Example:\n"
    "    import mlflow\n"
    "    experiments.configure(service_name=\"mlflow\", experiment_name=\"churn\")\n"
    "    mlflow.set_experiment(\"churn\")\n"
    "    with mlflow.start_run():\n"
    "        mlflow.log_param(\"max_depth\", 6)\n"
    "        mlflow.log_metric(\"auc\", 0.91)\n";

const char *const CONFIGURE_DOC =
    "Configures experiment tracking for this process.\n\n"
    "With a service name or key, MLflow is pointed at that experiment service of the current\n"
    "region, with an access token the console issues for it; when the service cannot be used,\n"
    "or when none is asked for, MLflow uses the local store under ~/korvanta/mlflow.\n\n"
    "Args:\n"
    "    service_name: the name of the region's experiment service (an add-on).\n"
    "    service_key: the key of that service; either one identifies it.\n"
    "    experiment_name: an experiment to find, or create when it does not exist yet.\n\n"
    "Returns:\n"
    "    None. Success with a service is confirmed by the log line \"Configured MLflow\n"
    "    service <name>\"; failures and exceptions are logged, never raised.\n\n"
    "Example:\n"
    "    import mlflow\n"
    "    experiments.configure(service_key=\"mlflow-1\", experiment_name=\"churn\")\n"
    "    mlflow.set_experiment(\"churn\")\n"
    "    with mlflow.start_run():\n"
    "        mlflow.log_metric(\"auc\", 0.91)\n";

// A manager for the local store alone: no console client is made, so a
// machine without a log-in still gets its store.
nb::object local_manager(nb::handle cls) {
    nb::object manager = cls.attr("__new__")(cls);
    nb::setattr(manager, "plane_rest", nb::none());
    return manager;
}

void configure(nb::handle service_name, nb::handle service_key, nb::handle experiment_name) {
    for (auto [value, param] : {std::pair{service_name, "service_name"}, std::pair{service_key, "service_key"},
                                std::pair{experiment_name, "experiment_name"}})
        kit::check_arg(value, &PyUnicode_Type, param, true);
    try {
        bool asked = non_empty(service_name) || non_empty(service_key);
        nb::object cls = TT_GLOBAL("MLFlowTrackingServerMgr");
        nb::object manager = asked ? cls() : local_manager(cls);
        nb::object outcome = manager.attr("configure")("service_name"_a = service_name, "service_key"_a = service_key,
                                                       "experiment_name"_a = experiment_name);
        nb::object name = outcome[1];
        if (kit::truthy(outcome[2]) && !name.is_none())
            logger().attr("info")(kit::concat_str({nb::str("Configured MLflow service "), name}));
        else if (!asked)
            logger().attr("info")(kit::concat_str(
                {nb::str("Configured the local MLflow store "), TT_GLOBAL("CoreDef").attr("MLFLOW_DEFAULT_CONN_STR")}));
        else
            logger().attr("error")(
                "Could not configure MLflow service. Please make sure you entered the correct "
                "service_name or service_key params.");
    } catch (...) {
        log_ordinary_error("Could not configure MLflow service");
    }
}

}  // namespace

void define_facade(nb::module_ &m) {
    kit::ClassBuilder c(m, "experiments");
    c.attr("__doc__", nb::str(EXPERIMENTS_DOC));
    c.facade();
    c.static_method("configure", kit::shaped_member(c, "configure",
                                                    nb::cpp_function(&configure, "service_name"_a.none() = nb::none(),
                                                                     "service_key"_a.none() = nb::none(),
                                                                     "experiment_name"_a.none() = nb::none()),
                                                    "(service_name: str | None = None, service_key: str | None = None, "
                                                    "experiment_name: str | None = None)",
                                                    CONFIGURE_DOC));
    nb::object cls = c.finish();
    // The constructor is declared without a result type.
    kit::import_attr("korvantacore._callables", "without_result_annotation")(nb::getattr(cls, "__init__"));
}

}  // namespace kvt::trial_tracker
