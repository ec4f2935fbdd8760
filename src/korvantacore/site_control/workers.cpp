// Region worker operations: creating, listing, reusing and terminating the
// region's workers, its worker sizes and images, and task runs. Each group is
// added to Region in its place of the class.
#include "korvantacore/site_control/site_control.h"

namespace kvt::site_control {

// The counts given to pending_operation follow the annotations: named parameters with self, then
// one flag for args and one for kwargs. They have to be changed together.
void add_worker_creation_ops(kit::ClassBuilder &c) {
    auto none = nb::none();
    c.def_prop_ro("worker_list", pending_operation<1>("Region.worker_list"));
    c.def("reload_worker_list", pending_operation<2>("Region.reload_worker_list"), "self"_a,
          "service_type"_a.none() = none);
    c.def("get_default_worker_size", pending_operation<1>("Region.get_default_worker_size"), "self"_a);
    // An omitted service_type arrives as "cloud_worker" here, whereas reload_worker_list receives
    // None.
    c.def("get_default_worker_image", pending_operation<2>("Region.get_default_worker_image"), "self"_a,
          "service_type"_a.none() = "cloud_worker");
    // Registered under the mangled name, since Python code inside class Region that writes
    // self.__shall_worker_wait_until_ready looks up exactly this attribute.
    c.def("_Region__shall_worker_wait_until_ready", pending_operation<2>("Region.__shall_worker_wait_until_ready"),
          "self"_a, "worker_config"_a.none());
    // The flags false, true mean kwargs without args: unknown keywords are collected, but a third
    // positional argument after self is a TypeError. wait_until_ready defaults to None, which
    // keeps "not given" apart from true and false; _create_worker defaults it to true instead.
    c.def("create_worker", pending_operation<3, false, true>("Region.create_worker"), "self"_a,
          "worker_config"_a.none() = none, "wait_until_ready"_a.none() = none, "kwargs"_a);
    c.def("create_workspace", pending_operation<2, false, true>("Region.create_workspace"), "self"_a,
          "worker_config"_a.none() = none, "kwargs"_a);
    c.def("get_local_worker", pending_operation<1, true, true>("Region.get_local_worker"), "self"_a, "args"_a,
          "kwargs"_a);
    // Positional arguments fill worker_config and service_type before args, so an extra value
    // meant for args can only follow both of them.
    c.def("get_or_create_worker", pending_operation<3, true, true>("Region.get_or_create_worker"), "self"_a,
          "worker_config"_a.none() = none, "service_type"_a.none() = "cloud_worker", "args"_a, "kwargs"_a);
    c.def("_launch_new_k8s_node", pending_operation<2>("Region._launch_new_k8s_node"), "self"_a,
          "cloud_worker_config"_a.none());
    c.def("_create_worker", pending_operation<3>("Region._create_worker"), "self"_a, "config"_a.none(),
          "wait_until_ready"_a.none() = true);
}

void add_task_ops(kit::ClassBuilder &c) {
    auto none = nb::none();
    // Ten is self plus the nine named arguments, all of which have defaults; a tenth positional
    // argument after self goes into args. A caller who wants the worker kept after the run has to
    // pass terminate_on_completion as false, because true is what an omitted argument sends.
    c.def("run_task", pending_operation<10, true, true>("Region.run_task"), "self"_a, "file_name"_a.none() = none,
          "files_path"_a.none() = none, "upload_files"_a.none() = true, "file_path_on_worker"_a.none() = none,
          "worker_config"_a.none() = none, "terminate_on_completion"_a.none() = true,
          "capture_task_output"_a.none() = true, "python_venv_name"_a.none() = none,
          "max_files_to_upload"_a.none() = 250, "args"_a, "kwargs"_a);
}

void add_worker_lookup_ops(kit::ClassBuilder &c) {
    c.def("get_worker", pending_operation<2>("Region.get_worker"), "self"_a, "worker_name_or_num"_a.none());
}

void add_worker_termination_ops(kit::ClassBuilder &c) {
    auto none = nb::none();
    c.def("remove_worker_from_cache", pending_operation<2>("Region.remove_worker_from_cache"), "self"_a,
          "worker_name"_a.none());
    // Every argument has a default, so a call without any is accepted and passes on no worker
    // name, no instance id and all_workers as false.
    c.def("terminate_worker", pending_operation<5>("Region.terminate_worker"), "self"_a,
          "worker_name_or_num"_a.none() = none, "all_workers"_a.none() = false, "instance_id"_a.none() = none,
          "stop_reason"_a.none() = "sdk requested");
}

void add_terminate_all_ops(kit::ClassBuilder &c) {
    c.def("terminate_all_workers", pending_operation<1>("Region.terminate_all_workers"), "self"_a);
}

void add_worker_catalogue_ops(kit::ClassBuilder &c) {
    c.def_prop_ro("worker_size_list", pending_operation<1>("Region.worker_size_list"));
    c.def("reload_worker_size_list", pending_operation<1>("Region.reload_worker_size_list"), "self"_a);
    // Static and mangled by hand like the private method above: the single counted parameter is
    // worker_image, and lookups from inside the class find it under this name.
    c.def_static("_Region__worker_image_list_sort_key", pending_operation<1>("Region.__worker_image_list_sort_key"),
                 "worker_image"_a.none());
    c.def_prop_ro("worker_image_list", pending_operation<1>("Region.worker_image_list"));
    c.def("reload_worker_image_list", pending_operation<1>("Region.reload_worker_image_list"), "self"_a);
}

}  // namespace kvt::site_control
