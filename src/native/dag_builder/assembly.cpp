// AirflowHelper._generate_worker_config: one task's worker configuration,
// merged key by key from Airflow's variables, "default_worker.json", the
// task's "<task_id>_worker.json" and the DAG run's parameters (the last
// wins), with the run parameters that concern the worker's extra launch
// parameters folded into `additional_params` (Base64 of a JSON object).
// A refresh token never appears in a log line: the summary only says
// whether one is set.
#include "native/dag_builder/dag_builder.h"

namespace kvt::dag_builder {

namespace {

// Run parameters that are folded into additional_params instead of being keys of their own.
constexpr const char *FOLDED_PARAMS[] = {"env_variables", "personal_secrets", "shared_secrets", "startup_script",
                                         "runtime_env_variables"};
// The keys the summary reports by value, in order (the refresh token follows, reported as set or not).
constexpr const char *SUMMARY_KEYS[] = {"service_url", "worker_size", "worker_image", "email"};

constexpr const char *MISSING_ADVICE =
    "If an Airflow system admin has not provided worker configuration values for Airflow system-wide usage, or an "
    "Airflow UI user is not providing the worker configuration using the Run menu, then the workflow coder must "
    "provide worker configuration with default_worker.json for all tasks, or with <task_name>_worker.json for each "
    "individual task separately.";

nb::object get(nb::handle mapping, const char *key) { return mapping.attr("get")(key); }

// Merges one worker file into `final`; a failure while its entries are merged is logged and assembly goes on.
void merge_file(nb::handle final, nb::handle dag_folder, nb::handle file_name, bool is_default) {
    nb::object logger = airflow_logger();
    nb::object path = join(dag_folder, file_name);
    if (!path_exists(path)) {
        if (is_default)
            logger.attr("info")(
                kit::concat({KIT_NAME("Default worker configuration file "), path, KIT_NAME(" not located.")}));
        return;
    }
    nb::object values = DB_GLOBAL("AirflowHelper").attr("_read_cloud_worker_config_from_file")(path);
    const char *origin = is_default ? "' using default worker configuration file: "
                                    : "' using task specific worker configuration file: ";
    try {
        for (nb::handle item : values.attr("items")()) {
            nb::tuple kv = kit::unpack(item, 2);
            if (is_unset(kv[1])) continue;
            logger.attr("info")(
                kit::concat_str({KIT_NAME("Updating Worker configuration key '"), kv[0], nb::str(origin), file_name}));
            final[kv[0]] = kv[1];
        }
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(logger, "error", kit::concat({KIT_NAME("Could not parse param dictionary from "), path}),
                            exc);
    }
}

// Base64 text -> UTF-8 -> JSON.
nb::object decode_params(nb::handle value) {
    nb::object raw = kit::import("base64").attr("b64decode")(kit::str(value));
    return kit::import("json").attr("loads")(raw.attr("decode")("utf-8"));
}

[[noreturn]] void raise_not_object(nb::handle value) {
    PyErr_Format(PyExc_TypeError, "additional_params must hold a JSON object, not %s", Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

// Merges `variables` into additional_params.env_variables (created when absent).
void merge_env(nb::handle extra, nb::handle variables) {
    if (!kit::truthy(extra.attr("__contains__")("env_variables"))) extra[KIT_NAME("env_variables")] = nb::dict();
    extra[KIT_NAME("env_variables")].attr("update")(variables);
}

void add_secrets(nb::handle extra, nb::handle params, const char *key) {
    nb::object value = get(params, key);
    if (!kit::truthy(value)) return;
    nb::object names = kit::str(value).attr("split")();
    nb::object logger = airflow_logger();
    nb::str k(key);
    if (kit::truthy(extra.attr("__contains__")(k))) {
        extra[k].attr("extend")(names);
        logger.attr("info")(kit::concat(
            {KIT_NAME("Extending existing Worker "), k, KIT_NAME(", most likely provided from Airflow UI.")}));
    } else {
        extra[k] = names;
        logger.attr("info")(
            kit::concat({KIT_NAME("Updating Worker "), k, KIT_NAME(", most likely provided from Airflow UI.")}));
    }
}

// A run that names another region than the stored configuration must bring
// its own refresh token: a token stored for one region is never sent to an
// address the run chose.
void refuse_token_to_another_region(nb::handle final, nb::handle params) {
    nb::object url = get(params, "service_url");
    if (is_unset(url) || !has(final, "service_url") || kit::equals(url, final[KIT_NAME("service_url")])) return;
    if (!has(final, "refresh_token") || is_unset(final[KIT_NAME("refresh_token")])) return;
    if (!is_unset(get(params, "refresh_token"))) return;
    kit::raise(PyExc_ValueError,
               kit::concat_str({KIT_NAME("The run parameter service_url '"), url,
                                KIT_NAME("' names another region than the worker configuration, whose refresh token "
                                         "is only sent to its own region. Please also give the run parameters "
                                         "refresh_token and email for that region.")}));
}

// Step 6: the run parameters. Any failure is logged and raised: a run never starts half-configured.
void apply_params(nb::handle final, nb::handle params, nb::handle runtime_env_variables) {
    refuse_token_to_another_region(final, params);
    nb::object logger = airflow_logger();
    try {
        nb::object extra = nb::dict();
        nb::object stored = get(final, "additional_params");
        if (kit::truthy(stored)) {
            extra = decode_params(stored);
            if (!extra.is_none() && !PyDict_Check(extra.ptr())) raise_not_object(extra);
        }
        nb::object given = get(params, "additional_params");
        if (kit::truthy(given)) {
            nb::object decoded = decode_params(given);
            if (!PyDict_Check(decoded.ptr())) raise_not_object(decoded);
            if (extra.is_none()) kit::raise(PyExc_TypeError, "additional_params holds null, not a JSON object");
            extra.attr("update")(decoded);
        }
        nb::object env = get(params, "env_variables");
        if (PyDict_Check(env.ptr()) && nb::len(env) > 0) {
            merge_env(extra, env);
            logger.attr("info")(KIT_NAME("Updating Worker env_variables, most likely provided from Airflow UI."));
        }
        add_secrets(extra, params, "personal_secrets");
        add_secrets(extra, params, "shared_secrets");
        nb::object script = get(params, "startup_script");
        if (!script.is_none() && !PyUnicode_Check(script.ptr())) {
            PyErr_Format(PyExc_TypeError, "startup_script must be str or None, not %s", Py_TYPE(script.ptr())->tp_name);
            throw nb::python_error();
        }
        if (kit::truthy(script)) {
            nb::object encoded =
                kit::import("base64").attr("b64encode")(script.attr("encode")("utf-8")).attr("decode")("ascii");
            if (kit::truthy(extra.attr("__contains__")("startup_script_b64")))
                logger.attr("info")(
                    KIT_NAME("Worker configuration already has a startup_script, this will be overridden with the "
                             "param, most likely provided from Airflow UI."));
            else
                logger.attr("info")(KIT_NAME("Updating Worker startup_script, most likely provided from Airflow UI."));
            extra[KIT_NAME("startup_script_b64")] = encoded;
        }
        if (PyDict_Check(runtime_env_variables.ptr()) && nb::len(runtime_env_variables) > 0) {
            merge_env(extra, runtime_env_variables);
            logger.attr("info")(KIT_NAME("Updating runtime env variables for the task."));
        }
        for (nb::handle item : params.attr("items")()) {
            nb::tuple kv = kit::unpack(item, 2);
            bool folded = false;
            for (const char *name : FOLDED_PARAMS) folded = folded || kit::equals(kv[0], nb::str(name));
            if (folded || is_unset(kv[1]) || !kit::truthy(final.attr("__contains__")(kv[0]))) continue;
            logger.attr("info")(kit::concat_str({KIT_NAME("Updating Worker configuration key '"), kv[0],
                                                 KIT_NAME("' from Airflow DAG params, most likely provided from "
                                                          "Airflow UI.")}));
            final[kv[0]] = kv[1];
        }
        nb::object text = kit::import("json").attr("dumps")(extra);
        final[KIT_NAME("additional_params")] =
            kit::import("base64").attr("b64encode")(text.attr("encode")("utf-8")).attr("decode")("ascii");
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(logger, "error", KIT_NAME("Could not parse param dictionary"), exc);
        throw;
    }
}

void report(nb::handle final) {
    nb::object logger = airflow_logger();
    for (nb::handle item : final.attr("items")()) {
        nb::tuple kv = kit::unpack(item, 2);
        if (is_unset(kv[1]))
            logger.attr("warning")(
                kit::concat_str({KIT_NAME("Missing Worker configuration: key '"), kv[0], KIT_NAME("' is '"), kv[1],
                                 KIT_NAME("'. Worker might not start successfully.")}));
    }
    nb::list missing, summary;
    for (const char *key : SUMMARY_KEYS) {
        if (has(final, key))
            summary.append(kit::concat_str({nb::str(key), KIT_NAME(": "), final[key], KIT_NAME(" \n")}));
        else
            missing.append(kit::concat({nb::str(key), KIT_NAME(" is missing. ")}));
    }
    if (has(final, "refresh_token"))
        summary.append(is_unset(final[KIT_NAME("refresh_token")]) ? KIT_NAME("refresh_token: not set \n")
                                                                  : KIT_NAME("refresh_token: set \n"));
    else
        missing.append(KIT_NAME("refresh_token is missing. "));
    nb::str empty("");
    if (nb::len(missing) > 0)
        logger.attr("warning")(
            kit::concat({KIT_NAME("Worker configuration might have some missing elements and worker might not start "
                                  "successfully: "),
                         empty.attr("join")(missing), KIT_NAME("\n"), nb::str(MISSING_ADVICE)}));
    logger.attr("info")(kit::concat({KIT_NAME("Worker configuration summary: \n"), empty.attr("join")(summary)}));
}

nb::object generate_worker_config(nb::handle dag_folder, nb::handle task_id, nb::handle params,
                                  nb::handle runtime_env_variables) {
    kit::check_arg(dag_folder, &PyUnicode_Type, "dag_folder");
    kit::check_arg(task_id, &PyUnicode_Type, "task_id");
    kit::check_arg(params, &PyDict_Type, "params", true);
    kit::check_arg(runtime_env_variables, &PyDict_Type, "runtime_env_variables", true);
    airflow_logger().attr("info")(KIT_NAME("Generating Worker configuration"));
    nb::object final = DB_GLOBAL("AirflowHelper").attr("_read_cloud_worker_config_from_airflow_global")();
    kit::check(path_exists(dag_folder), kit::concat({KIT_NAME("Dag folder doesn't exist: "), dag_folder}));
    merge_file(final, dag_folder, nb::str(DEFAULT_WORKER_FILE), true);
    merge_file(final, dag_folder, kit::concat({task_id, nb::str(TASK_WORKER_FILE_SUFFIX)}), false);
    if (!params.is_none()) apply_params(final, params, runtime_env_variables);
    report(final);
    return final;
}

}  // namespace

void add_assembly(kit::ClassBuilder &c) {
    c.def_static("_generate_worker_config", &generate_worker_config, "dag_folder"_a.none(), "task_id"_a.none(),
                 "params"_a.none() = nb::none(), "runtime_env_variables"_a.none() = nb::none());
}

}  // namespace kvt::dag_builder
