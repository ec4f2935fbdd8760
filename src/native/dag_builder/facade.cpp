// The facade `workflows`: deployment, DAG information, the doors to the
// Airflow side (run parameters, task runner), file generation, task test runs
// and the worker configuration writer, each with its help text.
#include "kit/describe.h"
#include "native/dag_builder/dag_builder.h"

namespace kvt::dag_builder {

namespace {

// Most workflow files a deployment sends unless told otherwise.
constexpr int DEFAULT_MAX_FILES = 250;

constexpr const char *FACADE_DOC =
    "Provides a simplified interface for managing workflows—such as Airflow DAGs—in Korvanta AI.\n\n"
    "The class deploys, generates and tests workflows that define and run data pipelines or machine-learning "
    "processes, and hides the integration with Airflow. A workflow is a directed acyclic graph (DAG) of tasks and "
    "their dependencies, run by a workflow engine such as Airflow.\n\n"
    "Example:\n"
    "    import korvantacore as kvt\n"
    "    # Generate the DAG and task files, with a default worker configuration and a daily schedule\n"
    "    kvt.workflows.generate_files(dag_key=\"my_dag\",\n"
    "                                 dag_flow=\"extract_data >> transform_data >> load_data\",\n"
    "                                 default_worker_config=kvt.WorkerConfig(worker_size=\"Medium\"),\n"
    "                                 schedule_interval=\"@daily\")\n"
    "    # Test the tasks on temporary workers that end after success\n"
    "    kvt.workflows.test_tasks(dag_flow=\"extract_data >> transform_data >> load_data\",\n"
    "                             default_worker_config=kvt.WorkerConfig(worker_size=\"Medium\"),\n"
    "                             terminate_on_success=True)\n"
    "    # Deploy the DAG to the current region\n"
    "    kvt.workflows.deploy(service_key=\"airflow\", dag_key=\"my_dag\")";

void deploy(nb::handle service_key, nb::handle dag_key, nb::handle files_path, nb::handle max_files_to_upload) {
    kit::check_arg(service_key, &PyUnicode_Type, "service_key");
    kit::check_arg(dag_key, &PyUnicode_Type, "dag_key");
    kit::check_arg(files_path, &PyUnicode_Type, "files_path", true);
    kit::check_arg(max_files_to_upload, &PyLong_Type, "max_files_to_upload");
    nb::object region = DB_GLOBAL("regions").attr("current_region")();
    if (region.is_none()) kit::raise(PyExc_ConnectionError, "Could not connect to current region");
    region.attr("deploy_workflow")("service_key"_a = service_key, "dag_key"_a = dag_key, "files_path"_a = files_path,
                                   "max_files_to_upload"_a = max_files_to_upload);
}

nb::tuple get_dag_info(nb::handle dag_file_path) {
    kit::check_arg(dag_file_path, &PyUnicode_Type, "dag_file_path");
    try {
        nb::object folder = os_path("dirname", os_path("abspath", dag_file_path));
        nb::list names;
        for (nb::handle name : folder.attr("split")(DB_GLOBAL("os").attr("sep")))
            if (nb::len(name) > 0) names.append(name);
        size_t n = nb::len(names);
        if (n < 2)
            kit::raise(PyExc_FileNotFoundError,
                       kit::concat({KIT_NAME("Dag file "), dag_file_path,
                                    KIT_NAME(" is not placed in a suitable folder structure. E.g. "
                                             "git_repo/username/dag_key/some_file_containing_dag.py")}));
        return nb::make_tuple(names[n - 1], names[n - 2]);
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::raise_from(PyExc_NameError,
                        kit::concat_str({KIT_NAME("Could not generate (infer) DAG Id. Please fix the issue or assign a "
                                                  "DAG id manually in the python file that contains your DAG. "),
                                         exc}),
                        exc);
    }
}

nb::object get_airflow_params() { return DB_GLOBAL("AirflowHelper").attr("get_airflow_params")(); }

void run_airflow_task(nb::kwargs kwargs) { DB_GLOBAL("AirflowHelper").attr("run_airflow_task")(**nb::dict(kwargs)); }

}  // namespace

void define_facade(nb::module_ &m) {
    auto none = nb::none();
    kit::ClassBuilder c(m, "workflows");
    c.attr("__doc__", nb::str(FACADE_DOC));
    c.facade();
    c.def_static("deploy", &deploy, "service_key"_a.none(), "dag_key"_a.none(), "files_path"_a.none() = none,
                 "max_files_to_upload"_a.none() = DEFAULT_MAX_FILES);
    c.def_static("get_airflow_params", &get_airflow_params);
    c.def_static("run_airflow_task", &run_airflow_task, "kwargs"_a);
    c.def_static("get_dag_info", &get_dag_info, "dag_file_path"_a.none());
    c.def_static("generate_files", &generate_files, "dag_key"_a.none(), "dag_flow"_a.none(),
                 "files_path"_a.none() = none, "default_worker_config"_a.none() = none,
                 "custom_worker_configs"_a.none() = none, "save_credentials"_a.none() = false,
                 "overwrite_existing"_a.none() = false, "schedule_interval"_a.none() = none,
                 "start_date"_a.none() = none, "retries"_a.none() = 0, "dag_template"_a.none() = "airflow_dag.j2.py",
                 "task_template"_a.none() = "python_task.j2.py");
    c.def_static("test_tasks", &test_tasks, "dag_flow"_a.none() = none, "task_list"_a.none() = none,
                 "files_path"_a.none() = none, "default_worker_config"_a.none() = none,
                 "custom_worker_configs"_a.none() = none, "terminate_on_success"_a.none() = true,
                 "terminate_on_failed"_a.none() = false);
    c.def_static("_generate_worker_conf", &generate_worker_conf, "files_path"_a.none() = none,
                 "default_worker_config"_a.none() = none, "custom_worker_configs"_a.none() = none,
                 "save_credentials"_a.none() = false);
    kit::describe(
        c, {
               {"deploy",
                "Deploys a workflow folder (DAG file, task files, worker configuration files) to a workflow service "
                "of the current region, into the folder <user name>/<dag_key> of the service's git repository.\n\n"
                "Args:\n"
                "    service_key (str): The key of the workflow service (an Airflow installation).\n"
                "    dag_key (str): The DAG's unique name: letters, numbers and _, not starting with a number.\n"
                "    files_path (str | None): The folder of the workflow files. Defaults to the current directory.\n"
                "    max_files_to_upload (int): The most files the deployment may send.\n\n"
                "Example:\n"
                "    workflows.deploy(service_key=\"airflow\", dag_key=\"daily_sales\", files_path=\"./daily_sales\")",
                "None"},
               {"get_airflow_params",
                "The run parameters a DAG declares (Airflow Param objects by name), through which a run started from "
                "the Airflow UI passes worker settings. Needs Airflow.\n\n"
                "Returns:\n    dict: parameter name -> airflow.models.Param\n\n"
                "Example:\n"
                "    with DAG(dag_id, params=workflows.get_airflow_params()) as dag: ...",
                "dict"},
               {"run_airflow_task",
                "Runs the task of an Airflow task context on a temporary worker: the task's file (<task_id>.sh, "
                "else <task_id>.py) in the DAG's folder. Keyword arguments only (the Airflow context). Raises "
                "TaskError when the task fails.\n\n"
                "Example:\n"
                "    PythonOperator(task_id=\"extract\", python_callable=workflows.run_airflow_task)",
                "None"},
               {"get_dag_info",
                "The DAG key and the user name of a deployed DAG file, from the two folders that hold it "
                "(git_repo/<user name>/<dag_key>/<file>).\n\n"
                "Args:\n    dag_file_path (str): The DAG file's path, usually __file__.\n\n"
                "Returns:\n    tuple[str, str]: (dag_key, user name)\n\n"
                "Example:\n    dag_key, username = workflows.get_dag_info(__file__)",
                "tuple[str, str]"},
               {"generate_files",
                "Generates a workflow folder from a DAG key and a task flow: one task file per task (<task>.py), the "
                "worker configuration files and the DAG file (<dag_key>_dag.py), into a folder that exists (it is "
                "not created). Existing task and DAG files are kept unless overwrite_existing is true.\n\n"
                "Worker configuration files are written for the configurations given, anew at every call whatever "
                "overwrite_existing says: default_worker.json for default_worker_config, <task>_worker.json for "
                "each item of custom_worker_configs. Without either none is written, and files of earlier calls "
                "stay.\n\n"
                "A flow that Airflow would refuse is refused before any file is written (ValueError): the DAG key "
                "and every task name must be Airflow ids (letters, digits, dashes, dots and underscores, at most "
                "250 characters) and usable as file names, no task may be named <dag_key>_dag (the DAG file's name) "
                "nor have a custom worker configuration under the name default (the default's file), and a task "
                "may appear in one stage only (anything else is a cycle). A failing worker configuration (a bad custom item, a task name there that would leave the folder, a failed log-in where credentials "
                "are saved) also leaves the folder untouched. The current region is asked only to save "
                "credentials.\n\n"
                "Args:\n"
                "    dag_key (str): The DAG's unique name.\n"
                "    dag_flow (str): The task flow, e.g. \"extract >> [clean, enrich] >> load\" (a bracketed group "
                "runs side by side).\n"
                "    files_path (str | None): The folder that receives the files; it must exist. Defaults to the "
                "current directory.\n"
                "    default_worker_config (WorkerConfig | None): The worker configuration of every task "
                "(default_worker.json).\n"
                "    custom_worker_configs (list[tuple[str, WorkerConfig]] | None): Per-task worker configurations.\n"
                "    save_credentials (bool): Also store the current user's region, e-mail and refresh token in "
                "default_worker.json. The token is then kept in clear text, in the repository as well.\n"
                "    overwrite_existing (bool): Replace existing task and DAG files.\n"
                "    schedule_interval (str | None): A cron text or Airflow preset, e.g. \"@daily\".\n"
                "    start_date (datetime | None): The first scheduling date. Defaults to now.\n"
                "    retries (int): Retries of each task.\n"
                "    dag_template (str): The DAG template's file name.\n"
                "    task_template (str): The task template's file name.\n\n"
                "Example:\n"
                "    workflows.generate_files(\"daily_sales\", \"extract >> transform >> load\",\n"
                "                             default_worker_config=WorkerConfig(worker_size=\"Medium\"),\n"
                "                             schedule_interval=\"@daily\")",
                "None"},
               {"test_tasks",
                "Runs every task of a workflow once, each on a new worker, one after another, and reports the "
                "outcome. Give either dag_flow or task_list.\n\n"
                "Args:\n"
                "    dag_flow (str | None): The task flow; each task is tested once.\n"
                "    task_list (list[str] | None): The tasks to test, in order.\n"
                "    files_path (str | None): The folder of the task files. Defaults to the current directory.\n"
                "    default_worker_config (WorkerConfig): The worker configuration of every run.\n"
                "    custom_worker_configs (list[tuple[str, WorkerConfig]] | None): Per-task overrides.\n"
                "    terminate_on_success (bool): Terminate the workers of successful tasks.\n"
                "    terminate_on_failed (bool): Terminate the workers of failed tasks.\n\n"
                "Returns:\n"
                "    tuple[list[Worker], list[Worker]]: the workers kept running (successful, failed); terminate "
                "them when done.\n\n"
                "Example:\n"
                "    ok, failed = workflows.test_tasks(dag_flow=\"extract >> load\",\n"
                "                                      default_worker_config=WorkerConfig(worker_size=\"Small\"))",
                "tuple[list[Worker], list[Worker]]"},
               {"_generate_worker_conf",
                "Writes default_worker.json (from default_worker_config, with the current user's credentials filled "
                "in when save_credentials is true) and <task>_worker.json for each custom configuration.\n\n"
                "Example:\n"
                "    workflows._generate_worker_conf(\"./daily_sales\", WorkerConfig(worker_size=\"Small\"))",
                "None"},
           });
    constexpr const char *config = "WorkerConfig | None";
    constexpr const char *configs = "list[tuple[str, WorkerConfig]] | None";
    c.types("deploy",
         {{"service_key", "str"}, {"dag_key", "str"}, {"files_path", "str | None"}, {"max_files_to_upload", "int"}});
    c.types("get_dag_info", {{"dag_file_path", "str"}});
    c.types("generate_files",
         {{"dag_key", "str"},
          {"dag_flow", "str"},
          {"files_path", "str | None"},
          {"default_worker_config", config},
          {"custom_worker_configs", configs},
          {"save_credentials", "bool"},
          {"overwrite_existing", "bool"},
          {"schedule_interval", "str | None"},
          {"start_date", "datetime | None"},
          {"retries", "int"},
          {"dag_template", "str"},
          {"task_template", "str"}});
    c.types("test_tasks",
         {{"dag_flow", "str | None"},
          {"task_list", "list[str] | None"},
          {"files_path", "str | None"},
          {"default_worker_config", config},
          {"custom_worker_configs", configs},
          {"terminate_on_success", "bool"},
          {"terminate_on_failed", "bool"}});
    c.types("_generate_worker_conf",
         {{"files_path", "str | None"},
          {"default_worker_config", config},
          {"custom_worker_configs", configs},
          {"save_credentials", "bool"}});
    c.finish();
}

}  // namespace kvt::dag_builder
