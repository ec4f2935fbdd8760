// The Airflow side of a task: AirflowHelper.run_airflow_task, called by each
// task of a generated DAG with the task context, and set_log_level. The
// runner finds the task's file in the DAG folder (".sh" before ".py"), has
// the worker configuration assembled, resolves the region from it and runs
// the file on a temporary worker that the region's task run terminates.
#include "native/dag_builder/dag_builder.h"

namespace kvt::dag_builder {

namespace {

// The levels a run may ask for, in the order they are compared.
constexpr const char *LEVELS[] = {"DEBUG", "INFO", "WARNING"};

void set_log_level(nb::handle log_level) {
    kit::check_arg(log_level, &PyUnicode_Type, "log_level");
    nb::object logger = DB_GLOBAL("AirflowHelper").attr("logger");
    for (const char *level : LEVELS) {
        if (!kit::equals(log_level, nb::str(level))) continue;
        logger.attr("setLevel")(kit::import("logging").attr(level));
        logger.attr("info")(kit::concat({KIT_NAME("Changed log level to: "), log_level}));
        return;
    }
    logger.attr("info")(
        kit::concat({KIT_NAME("Unsupported log level "), log_level, KIT_NAME(". Please use DEBUG, INFO or WARNING")}));
}


void run_airflow_task(nb::kwargs kwargs) {
    nb::object core = DB_GLOBAL("CoreDef");
    nb::print(kit::concat_str({KIT_NAME("Starting to run Korvanta AI Airflow task using Core SDK v"),
                               core.attr("CORE_VERSION"), KIT_NAME(" Build "), core.attr("BUILD_DATE")}));
    try {
        nb::module_::import_("airflow");
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::raise_from(PyExc_ModuleNotFoundError,
                        kit::concat_str({KIT_NAME("Airflow is not installed. Please use this method on an Airflow "
                                                  "system, e.g. Korvanta AI Airflow. "),
                                         exc}),
                        exc);
    }
    nb::object helper = DB_GLOBAL("AirflowHelper");
    nb::object logger = helper.attr("logger");
    nb::object params = nb::none(), venv = nb::none(), runtime_env = nb::none();
    bool capture = true;
    if (has(kwargs, "params")) {
        params = kwargs["params"];
        if (has(params, "log_level")) {
            nb::object level = params[KIT_NAME("log_level")];
            if (kit::truthy(level)) helper.attr("set_log_level")(level);
        }
        if (has(params, "capture_task_output")) {
            nb::object text = kit::str(params[KIT_NAME("capture_task_output")]).attr("lower")();
            capture = !kit::equals(text, KIT_NAME("false"));
        }
        venv = params.attr("get")("python_venv_name");
        kit::check_arg(venv, &PyUnicode_Type, "python_venv_name", true);
    }
    if (has(kwargs, "env_variables")) {
        runtime_env = kwargs["env_variables"];
        if (!runtime_env.is_none() && !PyDict_Check(runtime_env.ptr()))
            kit::raise(PyExc_ValueError, "The env_variables passed to dynamic task parameters is not a dictionary");
    }
    // Under python -O the checks are skipped and the lookup names the missing key.
    kit::check(has(kwargs, "dag"));
    nb::object dag_folder = nb::getattr(kwargs["dag"], "folder");
    kit::check(has(kwargs, "task_instance"));
    nb::object task_id = nb::getattr(kwargs["task_instance"], "task_id");
    logger.attr("info")(
        kit::concat_str({KIT_NAME("Will run task id: "), task_id, KIT_NAME(" in dag folder: "), dag_folder}));

    nb::object file_name = kit::concat_str({task_id, KIT_NAME(".sh")});
    if (!path_exists(join(dag_folder, file_name))) {
        file_name = kit::concat_str({task_id, KIT_NAME(".py")});
        if (!path_exists(join(dag_folder, file_name)))
            kit::raise(PyExc_FileNotFoundError,
                       kit::concat_str({KIT_NAME("Task '"), task_id,
                                        KIT_NAME("' file with .sh or .py extensions not found in '"), dag_folder,
                                        KIT_NAME("'. Please make sure your task_id is correct in Airflow DAG and that "
                                                 "all files are uploaded to Airflow git repo.")}));
    }
    nb::object worker_config =
        helper.attr("_generate_worker_config")("dag_folder"_a = dag_folder, "task_id"_a = task_id, "params"_a = params,
                                               "runtime_env_variables"_a = runtime_env);
    nb::object region = DB_GLOBAL("regions").attr("region_factory")(worker_config);
    nb::object result = region.attr("run_task")(
        "files_path"_a = dag_folder, "file_name"_a = file_name, "worker_config"_a = worker_config,
        "capture_task_output"_a = nb::bool_(capture), "python_venv_name"_a = venv);
    nb::tuple pair = kit::unpack(result, 2);
    if (!kit::truthy(pair[1]))
        kit::raise(DB_GLOBAL("TaskError").ptr(), kit::concat_str({KIT_NAME("Failed running task '"), file_name,
                                                                  KIT_NAME("' Please view logs for details.")}));
    logger.attr("info")(kit::concat_str({KIT_NAME("Success: completed running task '"), file_name, KIT_NAME("'.")}));
}

}  // namespace

void add_runner(kit::ClassBuilder &c) {
    c.def_static("run_airflow_task", &run_airflow_task, "kwargs"_a);
    c.def_static("set_log_level", &set_log_level, "log_level"_a.none());
}

}  // namespace kvt::dag_builder
