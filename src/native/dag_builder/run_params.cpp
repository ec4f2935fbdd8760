// AirflowHelper.get_airflow_params: the run parameters a generated DAG
// declares, as Airflow Param objects built anew at every call (so a caller's
// changes never reach a later call). Airflow is imported inside the call.
#include "native/dag_builder/dag_builder.h"

namespace kvt::dag_builder {

namespace {

struct RunParam {
    const char *key;
    const char *type;  // the JSON-schema type besides "null"
    const char *description;
};

constexpr RunParam RUN_PARAMS[] = {
    {"service_url", "string",
     "Optional. Override Korvanta AI service URL. You can run the Worker on another cluster (Data mesh architecture) "
     "E.g. https://console.region-2.example.com"},
    {"worker_size", "string", "Optional. Override data pipeline Worker size. E.g. Medium, Large.."},
    {"worker_image", "string",
     "Optional. Override container image and version to use for the data pipeline Worker. E.g. "
     "registry.example.com/korvanta/cloud-worker:2.4.1"},
    {"email", "string", "Optional. Override email address of the user to run the data pipeline Worker with."},
    {"refresh_token", "string",
     "Optional. Override Security token (JWT) for the Korvanta AI service if you provided an updated email."},
    {"log_level", "string", "Optional. Override log Level such as DEBUG, INFO .."},
    {"capture_task_output", "string",
     "By default task output (stdout, stderr) is captured and logged. Set to 'False' if you are already logging "
     "your output, preventing double logging."},
    {"env_variables", "object",
     "Optional. A JSON object representing OS environment variables to pass to the workers."},
    {"personal_secrets", "string",
     "Optional. Personal vault secrets to pass to the workers as OS environment variables. If passing multiple "
     "secrets, separate them with a space, e.g., 'PERSONAL_SECRET_1 PERSONAL_SECRET_2'."},
    {"shared_secrets", "string",
     "Optional. Shared vault secrets to pass to the workers as OS environment variables. If passing multiple "
     "secrets, separate them with a space, e.g., 'SHARED_SECRET_1 SHARED_SECRET_2'. Note: The user running the "
     "workers must have the necessary permissions for the shared secrets."},
    {"startup_script", "string", "Optional. Startup script to pass to the workers."},
    {"python_venv_name", "string",
     "Optional. If set, uses the python virtual environment located under ~/.venv/ of the worker container image. "
     "You can build custom images with entirely different Python environments."},
};

nb::dict get_airflow_params() {
    nb::object param = kit::import_from("airflow.models", "Param");
    nb::dict params;
    for (const RunParam &p : RUN_PARAMS) {
        nb::list type;
        type.append("null");
        type.append(p.type);
        bool object = std::string_view(p.type) == "object";
        nb::object fallback = object ? nb::object(nb::dict()) : nb::object(nb::none());
        if (std::string_view(p.key) == "startup_script")
            params[p.key] = param("default"_a = fallback, "type"_a = type, "format"_a = "multiline",
                                  "description"_a = p.description);
        else
            params[p.key] = param("default"_a = fallback, "type"_a = type, "description"_a = p.description);
    }
    return params;
}

}  // namespace

void add_run_params(kit::ClassBuilder &c) {
    c.static_method("get_airflow_params",
                    kit::annotated(nb::cpp_function(&get_airflow_params), "get_airflow_params", {{"return", "dict"}},
                                   "AirflowHelper.get_airflow_params", "korvantacore.dag_builder"));
}

}  // namespace kvt::dag_builder
