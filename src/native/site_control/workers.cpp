// Region worker operations: reusing a running worker or the local one,
// terminating workers by name, number or instance id, and running a task
// file on a worker made for it. Each group of worker operations is added to
// Region in its place of the class.
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

nb::object info(nb::handle message) { return region_logger().attr("info")(message); }

nb::object worker_list_of(nb::handle self) { return nb::getattr(self, KIT_NAME("worker_list")); }

nb::object runtime() { return SC_GLOBAL("base_runtime_glbl"); }

// ---------------------------------------------------------------- reuse

nb::object get_local_worker(nb::handle self, nb::args, nb::kwargs) {
    if (!kit::truthy(runtime().attr("is_worker")))
        kit::raise(PyExc_SystemError, "This code is not running on a Korvanta AI Worker");
    nb::object instance_id = runtime().attr("k8s_worker_node_instance_id");
    kit::check(has_value(instance_id));
    for (nb::handle worker : worker_list_of(self))
        if (equal(nb::getattr(worker, KIT_NAME("instance_id")), instance_id)) return nb::borrow(worker);
    kit::raise(PyExc_SystemError, "Could not locate worker (self) in workers list. Please try again");
}

nb::object create_new(nb::handle self, nb::handle worker_config) {
    info(KIT_NAME("No workers found, creating a new one."));
    return nb::getattr(self, KIT_NAME("create_worker"))("worker_config"_a = worker_config);
}

nb::object get_or_create_worker(nb::handle self, nb::handle worker_config, nb::handle service_type, nb::args,
                                nb::kwargs) {
    kit::require_str(service_type, "service_type");
    if (!worker_config.is_none()) return create_new(self, worker_config);
    if (kit::truthy(runtime().attr("is_worker"))) {
        info(KIT_NAME("Code running on a worker, returning self."));
        return nb::getattr(self, KIT_NAME("get_local_worker"))();
    }
    nb::list running;
    for (nb::handle worker : worker_list_of(self))
        if (equal(nb::getattr(worker, KIT_NAME("service_type")), service_type) &&
            !kit::truthy(nb::getattr(worker, KIT_NAME("terminating"))))
            running.append(worker);
    if (!nb::len(running)) return create_new(self, worker_config);

    nb::object chosen = running[0];
    bool replaced = false;
    for (nb::handle candidate : running) {
        nb::object memory = nb::getattr(candidate, KIT_NAME("total_mem_gb"));
        nb::object best = nb::getattr(chosen, KIT_NAME("total_mem_gb"));
        if (!kit::truthy(memory) || !kit::truthy(best)) continue;
        int larger = PyObject_RichCompareBool(memory.ptr(), best.ptr(), Py_GT);
        if (larger < 0) throw nb::python_error();
        if (larger) {
            chosen = nb::borrow(candidate);
            replaced = true;
        }
    }
    info(kit::concat_str({KIT_NAME("Re-using existing "), nb::getattr(chosen, KIT_NAME("name")),
                          replaced ? KIT_NAME(" (has the largest memory of running)") : KIT_NAME(""), KIT_NAME(".")}));
    return chosen;
}

// ---------------------------------------------------------------- termination

bool is_number(nb::handle value) {
    if (PyLong_Check(value.ptr())) return true;
    return PyUnicode_Check(value.ptr()) && kit::truthy(value.attr("isdigit")());
}

// The worker's number: its name after the last "-".
bool number_is(nb::handle worker, nb::handle number) {
    nb::object name = nb::str(nb::getattr(worker, KIT_NAME("name")));
    return equal(name.attr("rsplit")(KIT_NAME("-"), 1)[-1], number);
}

bool name_is(nb::handle worker, nb::handle lowered) {
    return equal(nb::str(nb::getattr(worker, KIT_NAME("name"))).attr("lower")(), lowered);
}

// The one worker a name or number designates; None, after a warning, when
// none or (for a number) more than one does. A number matches the number in
// the names exactly and a name the whole name (in any case), so that 3 never
// designates Worker-13, nor Worker-3 a worker named team-worker-3: the
// suffix rule of get_worker is too loose to choose a worker to terminate.
nb::object designated_worker(nb::handle self, nb::handle name_or_num) {
    nb::object text = nb::str(name_or_num);
    bool number = is_number(name_or_num);
    nb::list found = number ? find_workers(self, &number_is, nb::str(nb::int_(text)))
                            : find_workers(self, &name_is, text.attr("lower")());
    if (nb::len(found) == 1 || (nb::len(found) > 1 && !number)) return found[0];
    if (!nb::len(found)) {
        region_logger().attr("warning")(kit::concat_str({KIT_NAME("Could not locate worker: "), text}));
    } else {
        nb::list names;
        for (nb::handle worker : found) names.append(nb::str(nb::getattr(worker, KIT_NAME("name"))));
        region_logger().attr("warning")(
            kit::concat_str({KIT_NAME("More than one worker is numbered "), text, KIT_NAME(": "),
                             nb::str(", ").attr("join")(names), KIT_NAME(". Please name the worker to terminate.")}));
    }
    return nb::none();
}

// After Worker.terminate: false when its termination request failed.
bool ended(nb::handle worker) { return kit::truthy(nb::getattr(worker, KIT_NAME("terminating"))); }

bool terminate_all_workers(nb::handle self) {
    nb::object workers = worker_list_of(self);
    bool all_ended = true;
    for (nb::handle worker : workers) {
        worker.attr("terminate")();
        all_ended = ended(worker) && all_ended;
    }
    if (!nb::len(workers)) {
        info(KIT_NAME("No worker found."));
        return false;
    }
    if (!all_ended) {
        region_logger().attr("warning")(KIT_NAME("Could not terminate every worker."));
        return false;
    }
    info(KIT_NAME("Terminated all workers."));
    return true;
}

bool terminate_worker(nb::handle self, nb::handle worker_name_or_num, nb::handle all_workers, nb::handle instance_id,
                      nb::handle stop_reason) {
    nb::handle given = worker_name_or_num;
    if (!given.is_none() && !PyUnicode_CheckExact(given.ptr()) && !PyLong_CheckExact(given.ptr()))
        kit::raise_type("worker_name_or_num", "str, int", given, true);
    kit::require_str(instance_id, "instance_id", true);
    kit::require_str(stop_reason, "stop_reason");
    if (kit::truthy(all_workers)) return kit::truthy(nb::getattr(self, KIT_NAME("terminate_all_workers"))());
    if (kit::truthy(given)) {
        nb::object worker = designated_worker(self, given);
        if (worker.is_none()) return false;
        worker.attr("terminate")(stop_reason);
        return ended(worker);
    }
    if (!has_value(instance_id))
        kit::raise(PyExc_ValueError,
                   "Could not terminate worker. If no worker name is provided, worker instance id must be provided.");
    nb::object result = endpoint_broker().attr("terminate_node")(
        "region"_a = nb::getattr(nb::getattr(self, KIT_NAME("_console_client")), KIT_NAME("region")),
        "instance_id"_a = instance_id, "stop_reason"_a = stop_reason);
    if (kit::truthy(nb::getattr(result, KIT_NAME("success")))) return true;
    region_logger().attr("error")(kit::concat_str(
        {KIT_NAME("Could not terminate worker "), instance_id, KIT_NAME(": "), nb::getattr(result, KIT_NAME("msgs"))}));
    return false;
}

// ---------------------------------------------------------------- task runs

nb::object describe(nb::handle worker) {
    if (worker.is_none()) return nb::str("");
    try {
        return kit::concat_str({KIT_NAME("on "), nb::getattr(worker, KIT_NAME("name")), KIT_NAME(" (instance_id: "),
                                nb::getattr(worker, KIT_NAME("instance_id")), KIT_NAME(").")});
    } catch (...) {
        kit::ordinary_exception_in_flight();
        return nb::str("");
    }
}

void clean_up_task_worker(nb::handle worker, nb::handle terminate_on_completion) {
    if (worker.is_none()) return;
    nb::object named = kit::concat_str({nb::getattr(worker, KIT_NAME("name")), KIT_NAME(" (instance_id: "),
                                        nb::getattr(worker, KIT_NAME("instance_id"))});
    if (kit::truthy(terminate_on_completion)) {
        info(kit::concat_str({KIT_NAME("Cleaning up for task: Terminating "), named, KIT_NAME(").")}));
        worker.attr("terminate")();
    } else {
        info(kit::concat_str({KIT_NAME("Skipping to terminate "), named,
                              KIT_NAME(") since terminate_on_completion is False. Please terminate manually.")}));
    }
}

// Steps of a task run; `worker` receives the worker as soon as it exists.
bool run_task_steps(nb::handle self, nb::object &worker, nb::handle file_name, nb::handle files_path,
                    nb::handle upload_files, nb::handle file_path_on_worker, nb::handle worker_config,
                    nb::handle capture_task_output, nb::handle python_venv_name, nb::handle max_files_to_upload) {
    bool uploading = kit::truthy(upload_files);
    if (uploading) {
        if (!has_value(file_name)) kit::raise(PyExc_ValueError, "if upload_files=True, file_name must be provided.");
        if (has_value(file_path_on_worker))
            kit::raise(PyExc_ValueError,
                       "if upload_files=True, file_path_on_worker cannot be set. Please use file_name instead.");
    } else {
        if (has_value(file_name))
            kit::raise(PyExc_ValueError,
                       "if upload_files=False, file_name cannot be set. Please use file_path_on_worker instead.");
        if (!has_value(file_path_on_worker))
            kit::raise(PyExc_ValueError, "if upload_files=False, file_path_on_worker must be set.");
    }
    info(kit::concat_str({KIT_NAME("Creating worker to execute the task "), file_name}));
    worker = nb::getattr(self, KIT_NAME("create_worker"))(worker_config);
    info(kit::concat_str({KIT_NAME("Created "), nb::getattr(worker, KIT_NAME("name")), KIT_NAME(" (instance_id: "),
                          nb::getattr(worker, KIT_NAME("instance_id")), KIT_NAME(").")}));

    nb::object task_path;
    nb::object path = SC_GLOBAL("os").attr("path");
    if (uploading) {
        nb::object source = nb::borrow(files_path);
        if (!has_value(source)) {
            source = SC_GLOBAL("os").attr("getcwd")();
            info(kit::concat_str({KIT_NAME("Uploading files from current directory "), source,
                                  KIT_NAME(" since files_path param is not set.")}));
        } else {
            info(kit::concat_str({KIT_NAME("Uploading files from "), source}));
        }
        nb::object task_folder = path.attr("join")(SC_GLOBAL("CoreDef").attr("NODE_HOME_PATH"), "korvanta", "task");
        nb::object uploaded = worker.attr("upload_files")("source"_a = source, "destination"_a = task_folder,
                                                          "max_files_to_upload"_a = max_files_to_upload);
        task_path = path.attr("join")(uploaded, file_name);
    } else {
        info(KIT_NAME("Skipping to upload files since upload_files=False."));
        task_path = nb::borrow(file_path_on_worker);
    }
    nb::object task_uuid =
        worker.attr("run_task")("task_file_path"_a = task_path, "capture_task_output"_a = capture_task_output,
                                "python_venv_name"_a = python_venv_name);
    return kit::truthy(worker.attr("check_task")(task_uuid));
}

nb::object run_task(nb::handle self, nb::handle file_name, nb::handle files_path, nb::handle upload_files,
                    nb::handle file_path_on_worker, nb::handle worker_config, nb::handle terminate_on_completion,
                    nb::handle capture_task_output, nb::handle python_venv_name, nb::handle max_files_to_upload,
                    nb::args, nb::kwargs) {
    kit::require_str(file_name, "file_name", true);
    kit::require_str(files_path, "files_path", true);
    kit::require_str(file_path_on_worker, "file_path_on_worker", true);
    kit::require_str(python_venv_name, "python_venv_name", true);
    kit::require_int(max_files_to_upload, "max_files_to_upload");
    nb::object worker = nb::none();
    bool success = false;
    try {
        try {
            success = run_task_steps(self, worker, file_name, files_path, upload_files, file_path_on_worker,
                                     worker_config, capture_task_output, python_venv_name, max_files_to_upload);
        } catch (...) {
            nb::object exc = kit::ordinary_exception_in_flight();
            kit::log_with_trace(
                region_logger(), "error",
                kit::concat_str({KIT_NAME("Failed running task "), describe(worker), KIT_NAME(" "), exc}), exc);
            success = false;
        }
    } catch (...) {
        // An interruption: the worker is still cleaned up on its way out.
        kit::HandledException handled(kit::exception_in_flight());
        clean_up_task_worker(worker, terminate_on_completion);
        throw;
    }
    clean_up_task_worker(worker, terminate_on_completion);
    return nb::make_tuple(worker, nb::bool_(success));
}

}  // namespace

void add_worker_creation_ops(kit::ClassBuilder &c) {
    auto none = nb::none();
    c.def_prop_ro("worker_list", &worker_list);
    c.def("reload_worker_list", &reload_worker_list, "self"_a, "service_type"_a.none() = none);
    c.def("get_default_worker_size", &get_default_worker_size, "self"_a);
    c.def("get_default_worker_image", &get_default_worker_image, "self"_a, "service_type"_a.none() = "cloud_worker");
    c.def("_Region__shall_worker_wait_until_ready", &shall_worker_wait_until_ready, "self"_a, "worker_config"_a.none());
    c.def("create_worker", &region_create_worker, "self"_a, "worker_config"_a.none() = none,
          "wait_until_ready"_a.none() = none, "kwargs"_a);
    c.def("create_workspace", &region_create_workspace, "self"_a, "worker_config"_a.none() = none, "kwargs"_a);
    c.types("create_worker", {{"worker_config", "WorkerConfig | str | dict | None"},
                              {"wait_until_ready", "bool | None"},
                              {"return", "Worker"}});
    c.types("create_workspace", {{"worker_config", "WorkerConfig | str | dict | None"}});
    c.def("get_local_worker", &get_local_worker, "self"_a, "args"_a, "kwargs"_a);
    c.def("get_or_create_worker", &get_or_create_worker, "self"_a, "worker_config"_a.none() = none,
          "service_type"_a.none() = "cloud_worker", "args"_a, "kwargs"_a);
    c.def("_launch_new_k8s_node", &launch_new_k8s_node, "self"_a, "cloud_worker_config"_a.none());
    c.def("_create_worker", &create_worker_now, "self"_a, "config"_a.none(), "wait_until_ready"_a.none() = true);
}

void add_task_ops(kit::ClassBuilder &c) {
    auto none = nb::none();
    c.def("run_task", &run_task, "self"_a, "file_name"_a.none() = none, "files_path"_a.none() = none,
          "upload_files"_a.none() = true, "file_path_on_worker"_a.none() = none, "worker_config"_a.none() = none,
          "terminate_on_completion"_a.none() = true, "capture_task_output"_a.none() = true,
          "python_venv_name"_a.none() = none, "max_files_to_upload"_a.none() = 250, "args"_a, "kwargs"_a);
}

void add_worker_lookup_ops(kit::ClassBuilder &c) {
    c.def("get_worker", &get_worker, "self"_a, "worker_name_or_num"_a.none());
}

void add_worker_termination_ops(kit::ClassBuilder &c) {
    auto none = nb::none();
    c.def("remove_worker_from_cache", &remove_worker_from_cache, "self"_a, "worker_name"_a.none());
    c.def("terminate_worker", &terminate_worker, "self"_a, "worker_name_or_num"_a.none() = none,
          "all_workers"_a.none() = false, "instance_id"_a.none() = none, "stop_reason"_a.none() = "sdk requested");
}

void add_terminate_all_ops(kit::ClassBuilder &c) { c.def("terminate_all_workers", &terminate_all_workers, "self"_a); }

void add_worker_catalogue_ops(kit::ClassBuilder &c) {
    c.def_prop_ro("worker_size_list", &worker_size_list);
    c.def("reload_worker_size_list", &reload_worker_size_list, "self"_a);
    c.def_static("_Region__worker_image_list_sort_key", &worker_image_sort_key, "worker_image"_a.none());
    c.def_prop_ro("worker_image_list", &worker_image_list);
    c.def("reload_worker_image_list", &reload_worker_image_list, "self"_a);
}

}  // namespace kvt::site_control
