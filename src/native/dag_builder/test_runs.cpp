// workflows.test_tasks: every task of a workflow run by itself on a new
// worker, one after another, through the package-level run_task. All task
// files are found before the first worker is made; the workers the flags
// keep are handed back to the caller, who terminates them.
#include "native/dag_builder/dag_builder.h"

namespace kvt::dag_builder {

namespace {

// Width of the banner rules on standard output.
constexpr int RULE_WIDTH = 93;

nb::object rule(const char *c) { return nb::str(c) * nb::int_(RULE_WIDTH); }

void banner(const char *c, nb::handle line) {
    nb::print("");
    nb::print(rule(c));
    nb::print(line);
    nb::print(rule(c));
    nb::print("");
}

bool empty(nb::handle value) { return value.is_none() || nb::len(value) == 0; }

nb::list task_names(nb::handle dag_flow, nb::handle task_list) {
    if (!empty(task_list)) return nb::list(task_list);
    nb::object stages = DB_GLOBAL("DagFlowConverter").attr("dag_string_to_list")(dag_flow);
    if (nb::len(stages) == 0)
        kit::raise(PyExc_ValueError,
                   "Could not locate tasks in your dag_flow. Please use a format such as: "
                   "my_first_task >> my_second_task");
    return unique_task_names(stages);
}

nb::list task_files(nb::handle folder, nb::handle names) {
    nb::list files;
    for (nb::handle raw : names) {
        nb::object name = kit::str(raw).attr("strip")();
        nb::list candidates;
        for (const char *ext : {".py", ".sh"}) candidates.append(kit::concat({name, nb::str(ext)}));
        nb::object found = nb::none();
        for (nb::handle candidate : candidates)
            if (path_exists(join(folder, candidate))) {
                found = nb::borrow(candidate);
                break;
            }
        if (found.is_none())
            kit::raise(PyExc_FileNotFoundError,
                       kit::concat({KIT_NAME("No task file ("), nb::str(", ").attr("join")(candidates),
                                    KIT_NAME(") found for '"), name, KIT_NAME("'.")}));
        files.append(found);
    }
    return files;
}

nb::object run_configuration(nb::handle task_file, nb::handle default_worker_config, nb::handle custom_worker_configs) {
    nb::object config = default_worker_config.attr("model_dump")("exclude_none"_a = true);
    if (empty(custom_worker_configs)) return config;
    nb::object stem = task_file.attr("split")(".")[0];
    for (nb::handle entry : custom_worker_configs) {
        nb::object name = entry[0];
        if (!kit::equals(stem, name)) continue;
        airflow_logger().attr("info")(
            kit::concat_str({KIT_NAME("Task "), name, KIT_NAME(" has a custom worker configuration, overriding.")}));
        config.attr("update")(entry[1].attr("model_dump")("exclude_none"_a = true));
    }
    return config;
}

}  // namespace

nb::object test_tasks(nb::handle dag_flow, nb::handle task_list, nb::handle files_path,
                      nb::handle default_worker_config, nb::handle custom_worker_configs,
                      nb::handle terminate_on_success, nb::handle terminate_on_failed) {
    kit::check_arg(dag_flow, &PyUnicode_Type, "dag_flow", true);
    kit::check_arg(task_list, &PyList_Type, "task_list", true);
    kit::check_arg(files_path, &PyUnicode_Type, "files_path", true);
    kit::check_arg(custom_worker_configs, &PyList_Type, "custom_worker_configs", true);
    nb::list kept_successful, kept_failed;
    if (empty(dag_flow) && empty(task_list))
        kit::raise(PyExc_ValueError, "Either dag_flow or task_list must be provided.");
    if (!empty(dag_flow) && !empty(task_list))
        kit::raise(PyExc_ValueError, "Only one of dag_flow or task_list can be provided.");
    if (default_worker_config.is_none()) kit::raise(PyExc_ValueError, "No default_worker_config provided");
    nb::object logger = airflow_logger();
    nb::object folder = nb::borrow(files_path);
    if (folder.is_none()) {
        folder = DB_GLOBAL("os").attr("getcwd")();
        logger.attr("info")(kit::concat({KIT_NAME("Defaulting files_path to "), folder}));
    }
    nb::list files = task_files(folder, task_names(dag_flow, task_list));

    bool on_success = kit::truthy(terminate_on_success);
    bool on_failed = kit::truthy(terminate_on_failed);
    nb::object terminate_on_completion = nb::borrow(on_success ? terminate_on_failed : terminate_on_success);
    nb::object run_task = kit::import("korvantacore").attr("run_task");
    nb::list succeeded, failed;
    for (nb::handle file : files) {
        banner("-", kit::concat({KIT_NAME("Starting to run: "), file}));
        nb::object config = run_configuration(file, default_worker_config, custom_worker_configs);
        nb::tuple pair = kit::unpack(run_task("file_name"_a = file, "files_path"_a = folder, "worker_config"_a = config,
                                              "terminate_on_completion"_a = terminate_on_completion),
                                     2);
        nb::object worker = pair[0];
        if (kit::truthy(pair[1])) {
            succeeded.append(file);
            logger.attr("info")(kit::concat({KIT_NAME("Task successful: "), file}));
            nb::object name = worker.is_none() ? nb::object(nb::none()) : nb::getattr(worker, "name");
            if (on_success) {
                logger.attr("info")(kit::concat_str({KIT_NAME("Terminating "), name,
                                                     KIT_NAME(" since task is successful and "
                                                              "terminate_on_success=True.")}));
                worker.attr("terminate")("Task successful");
            } else {
                kept_successful.append(worker);
                logger.attr("info")(kit::concat_str({KIT_NAME("Not terminating "), name,
                                                     KIT_NAME(" since task is successful and "
                                                              "terminate_on_success=False.")}));
            }
            continue;
        }
        failed.append(file);
        if (worker.is_none()) {
            // The region's task run made no worker: nothing to terminate or hand back.
            logger.attr("warning")(kit::concat({KIT_NAME("No worker was created for "), file, KIT_NAME(".")}));
            banner("*", kit::concat({KIT_NAME("*** TASK FAILED: "), file, KIT_NAME(" (no worker was created)")}));
            continue;
        }
        nb::object name = nb::getattr(worker, "name");
        if (on_failed) {
            logger.attr("warning")(kit::concat_str(
                {KIT_NAME("Terminating failed task worker "), name, KIT_NAME(" since terminate_on_failed=True.")}));
            worker.attr("terminate")("Task failed");
        } else {
            logger.attr("info")(kit::concat_str(
                {KIT_NAME("Not terminating "), name, KIT_NAME(" since task failed and terminate_on_failed=False.")}));
            kept_failed.append(worker);
        }
        banner("*", kit::concat_str({KIT_NAME("*** TASK FAILED: "), file, KIT_NAME(" on "), name,
                                     KIT_NAME(" (instance_id: "), nb::getattr(worker, "instance_id"), KIT_NAME(")")}));
    }
    nb::print("");
    nb::print(rule("-"));
    if (nb::len(succeeded) > 0)
        nb::print(kit::concat({KIT_NAME("Successful Tasks: "), nb::str(", ").attr("join")(succeeded)}));
    if (nb::len(failed) > 0)
        nb::print(kit::concat({KIT_NAME("*** Failed Tasks: "), nb::str(", ").attr("join")(failed)}));
    nb::print(rule("-"));
    nb::print("");
    return nb::make_tuple(kept_successful, kept_failed);
}

}  // namespace kvt::dag_builder
