// Worker creation: a worker configuration in any accepted form becomes one
// validated dictionary, the region's default size and image fill what it
// lacks, the pod is launched through the worker API manager, wrapped as a
// Worker, cached and awaited when the wait rule or the caller says so.
#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

nb::object text_of(nb::handle value) { return nb::str(value); }

bool is_worker_config(nb::handle value) {
    int r = PyObject_IsInstance(value.ptr(), SC_GLOBAL("WorkerConfig").ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// A plain dictionary or None; another result of the configuration's
// conversion is refused.
nb::object plain_dict_or_none(nb::object value) {
    if (value.is_none() || PyDict_CheckExact(value.ptr())) return value;
    PyErr_Format(PyExc_TypeError, "The worker configuration must give a dict, not %s", Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

nb::object dump(nb::handle config) { return plain_dict_or_none(config.attr("model_dump")("exclude_none"_a = true)); }

nb::object item_or(nb::handle mapping, const char *key, nb::handle fallback) {
    nb::str k(key);
    return contains(mapping, k) ? nb::object(mapping[k]) : nb::borrow(fallback);
}

bool shall_wait(nb::handle self, nb::handle config) {
    return kit::truthy(nb::getattr(self, KIT_NAME("_Region__shall_worker_wait_until_ready"))(config));
}

// The info line on a distributed job that the new worker coordinates.
void report_job(nb::handle worker, nb::handle validated, bool waited) {
    nb::object job_id = nb::getattr(worker, KIT_NAME("job_id"));
    if (!has_value(job_id)) return;
    nb::object job_log_info = nb::str("");
    nb::object distributed = nb::getattr(validated, KIT_NAME("distributed_config"));
    if (!distributed.is_none()) {
        nb::object job_dir = nb::getattr(distributed, KIT_NAME("job_dir"));
        if (has_value(job_dir))
            job_log_info = kit::concat_str({KIT_NAME("\nYou can view job logs using the observability service or "),
                                            job_dir, KIT_NAME("/run/"), job_id, KIT_NAME("/logs")});
    }
    nb::object job_info = kit::concat_str({KIT_NAME("Job id: "), job_id, KIT_NAME(" coordinator (master) name: "),
                                           nb::getattr(worker, KIT_NAME("name")), KIT_NAME(" instance_id: "),
                                           nb::getattr(worker, KIT_NAME("instance_id")), KIT_NAME(" "), job_log_info});
    region_logger().attr("info")(kit::concat_str(
        {waited ? KIT_NAME("Distributed cluster started running. ") : KIT_NAME("Starting distributed cluster. "),
         job_info}));
}

}  // namespace

bool shall_worker_wait_until_ready(nb::handle, nb::handle worker_config) {
    nb::object distributed = nb::getattr(worker_config, KIT_NAME("distributed_config"));
    if (distributed.is_none()) return true;
    if (kit::truthy(nb::getattr(distributed, KIT_NAME("auto_distributed")))) return true;
    return nb::getattr(distributed, KIT_NAME("py_file")).is_none();
}

nb::object region_create_worker(nb::handle self, nb::handle worker_config, nb::handle wait_until_ready, nb::kwargs) {
    nb::object config = nb::borrow(worker_config);
    nb::object wait = nb::borrow(wait_until_ready);
    if (config.is_none()) {
        nb::object image = nb::getattr(self, KIT_NAME("get_default_worker_image"))();
        nb::object size = nb::getattr(self, KIT_NAME("get_default_worker_size"))();
        config = SC_GLOBAL("WorkerConfig")("worker_image"_a = image, "worker_size"_a = size,
                                           "service_type"_a = "cloud_worker");
        region_logger().attr("info")(kit::concat_str(
            {KIT_NAME("Using the default worker size '"), size, KIT_NAME("' and image '"), image, KIT_NAME("'.")}));
    }

    nb::object config_dict;
    if (is_worker_config(config)) {
        nb::object service_type = nb::getattr(config, KIT_NAME("service_type"));
        if (service_type.is_none())
            nb::setattr(config, KIT_NAME("service_type"), KIT_NAME("cloud_worker"));
        else if (!equal(service_type, KIT_NAME("cloud_worker")))
            kit::raise(PyExc_ValueError,
                       kit::concat_str({KIT_NAME("Incorrect "), service_type, KIT_NAME(" must be cloud_worker")}));
        if (wait.is_none()) wait = nb::bool_(shall_wait(self, config));
        config_dict = dump(config);
    } else {
        config_dict = plain_dict_or_none(SC_GLOBAL("JsonLoader").attr("load_json")(config));
    }

    nb::object validated;
    try {
        validated = SC_GLOBAL("WorkerConfig").attr("model_validate")(config_dict);
        nb::object distributed = nb::getattr(validated, KIT_NAME("distributed_config"));
        if (!distributed.is_none()) {
            if (wait.is_none()) wait = nb::bool_(shall_wait(self, validated));
            nb::object prepared = kit::import_from("korvantacore.cluster_run", "DistJobHelper")
                                      .attr("prepare_cluster_run_config_or_get_none")(distributed);
            if (!prepared.is_none()) {
                nb::setattr(validated, KIT_NAME("distributed_config"), prepared);
                config_dict = dump(validated);
            }
        }
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::raise_from(PyExc_ValueError, nb::str("Could not re-validate worker configuration. ") + nb::str(exc), exc);
    }
    bool waits = wait.is_none() || kit::truthy(wait);

    nb::object worker = nb::getattr(self, KIT_NAME("_create_worker"))("config"_a = config_dict,
                                                                      "wait_until_ready"_a = nb::bool_(waits));
    try {
        report_job(worker, validated, waits);
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::log_with_trace(
            region_logger(), "warning",
            nb::str("Could not infer job info, if there is one. Will continue 'business as usual'. ") + nb::str(exc),
            exc);
    }
    return worker;
}

nb::object region_create_workspace(nb::handle self, nb::handle worker_config, nb::kwargs) {
    nb::object config;
    if (is_worker_config(worker_config)) {
        nb::object service_type = nb::getattr(worker_config, KIT_NAME("service_type"));
        if (has_value(service_type) && !equal(service_type, KIT_NAME("workspace")))
            kit::check(false, kit::concat_str({KIT_NAME("Service type "), service_type,
                                               KIT_NAME(" is not compatible with workspace")}));
        config = worker_config.attr("model_dump")("exclude_none"_a = true);
    } else if (PyDict_Check(worker_config.ptr())) {
        config = nb::borrow(worker_config);
    } else if (PyUnicode_Check(worker_config.ptr())) {
        config = SC_GLOBAL("json").attr("loads")(worker_config);
    } else {
        config = nb::dict();
    }
    config[KIT_NAME("service_type")] = KIT_NAME("workspace");
    return nb::getattr(self, KIT_NAME("create_worker"))("worker_config"_a = config, "wait_until_ready"_a = false);
}

nb::object create_worker_now(nb::handle self, nb::handle config, nb::handle wait_until_ready) {
    kit::require_dict(config, "config");
    nb::object start = now();
    nb::object worker = worker_class()(self);
    nb::object logger = region_logger();
    // A configuration that names its size or image under either key needs no default.
    if (!contains(config, KIT_NAME("worker_size")) && !contains(config, KIT_NAME("cloud_worker_size"))) {
        nb::object size = nb::getattr(self, KIT_NAME("get_default_worker_size"))();
        logger.attr("info")(kit::concat_str({KIT_NAME("Using the default worker size '"), size, KIT_NAME("'.")}));
        config[KIT_NAME("worker_size")] = size;
    }
    if (!contains(config, KIT_NAME("worker_image")) && !contains(config, KIT_NAME("cloud_worker_image"))) {
        nb::object service_type = item_or(config, "service_type", KIT_NAME("cloud_worker"));
        nb::object image = nb::getattr(self, KIT_NAME("get_default_worker_image"))(service_type);
        logger.attr("info")(kit::concat_str({KIT_NAME("Using the default worker image '"), image, KIT_NAME("'.")}));
        config[KIT_NAME("worker_image")] = image;
    }
    nb::object node = nb::getattr(self, KIT_NAME("_launch_new_k8s_node"))("cloud_worker_config"_a = config);
    worker.attr("assign_node")(node);
    nb::getattr(self, "_Region__worker_list").attr("append")(worker);
    if (kit::truthy(wait_until_ready)) {
        nb::object ping_time = worker.attr("wait_until_ready")();
        nb::object seconds = kit::import("builtins").attr("round")((now() - start).attr("total_seconds")(), 2);
        logger.attr("info")(kit::concat_str({nb::getattr(worker, KIT_NAME("name")), KIT_NAME(" got ready in "), seconds,
                                             KIT_NAME(" seconds. Ping time: "), ping_time, KIT_NAME(".")}));
    }
    return worker;
}

nb::object launch_new_k8s_node(nb::handle self, nb::handle cloud_worker_config) {
    kit::require_dict(cloud_worker_config, "cloud_worker_config");
    nb::handle c = cloud_worker_config;
    kit::check(contains(c, KIT_NAME("worker_size")) || contains(c, KIT_NAME("cloud_worker_size")),
               KIT_NAME("No worker_size located in Worker config"));
    kit::check(contains(c, KIT_NAME("worker_image")) || contains(c, KIT_NAME("cloud_worker_image")),
               KIT_NAME("No worker_image located in Worker config"));
    nb::object size = contains(c, KIT_NAME("cloud_worker_size")) ? nb::object(c[KIT_NAME("cloud_worker_size")])
                                                                 : nb::object(c[KIT_NAME("worker_size")]);
    nb::object image = contains(c, KIT_NAME("cloud_worker_image")) ? nb::object(c[KIT_NAME("cloud_worker_image")])
                                                                   : nb::object(c[KIT_NAME("worker_image")]);
    nb::object service_type = text_of(item_or(c, "service_type", KIT_NAME("cloud_worker")));
    nb::object network_protocol = nb::none();
    if (contains(c, KIT_NAME("network_protocol"))) network_protocol = text_of(c[KIT_NAME("network_protocol")]);

    nb::object k8s_region = nb::getattr(self, KIT_NAME("_get_k8s_region"))();
    nb::object number = nb::getattr(self, KIT_NAME("_console_client")).attr("get_new_worker_counter")();
    nb::object logger = region_logger();
    nb::object prefix;
    if (equal(service_type, KIT_NAME("cloud_worker"))) {
        prefix = nb::str("Worker");
    } else if (equal(service_type, KIT_NAME("workspace"))) {
        prefix = nb::str("Workspace");
    } else {
        logger.attr("warning")(kit::concat_str({KIT_NAME("No worker name prefix defined for service type "),
                                                service_type, KIT_NAME(". Will use default")}));
        prefix = nb::str("Worker");
    }
    nb::object worker_name = kit::concat_str({prefix, KIT_NAME("-"), number});

    nb::object tmpl = SC_GLOBAL("InstanceTemplate")("instance_template_id"_a = image, "region"_a = k8s_region,
                                                    "service_type"_a = service_type);
    nb::object instance_config = SC_GLOBAL("CloudInstanceConfig")("name"_a = worker_name, "instance_template"_a = tmpl);
    nb::object instance_type_def = SC_GLOBAL("CloudInstanceTypeDef").attr("get_empty_k8s")();
    nb::setattr(instance_type_def, KIT_NAME("instance_type"), size);

    nb::object additional_params = nb::none();
    if (contains(c, KIT_NAME("additional_params"))) {
        nb::object decoded = SC_GLOBAL("base64").attr("b64decode")(c[KIT_NAME("additional_params")]);
        nb::object params = SC_GLOBAL("json").attr("loads")(decoded.attr("decode")(KIT_NAME("utf-8")));
        // The values may be secrets of the user's settings: only their names are logged.
        if (PyDict_Check(params.ptr()))
            logger.attr("debug")(nb::str("New worker additional params:\n") + nb::str(nb::list(params.attr("keys")())));
        additional_params = SC_GLOBAL("AdditionalParams")(params);
    }

    logger.attr("info")(kit::concat_str({KIT_NAME("Starting "), worker_name, KIT_NAME(" on region "), k8s_region}));
    nb::tuple launched =
        kit::unpack(endpoint_broker().attr("launch_node")(
                        "region"_a = k8s_region, "instance_type_def"_a = instance_type_def,
                        "instance_config"_a = instance_config, "service_type"_a = service_type,
                        "network_protocol"_a = network_protocol, "additional_params"_a = additional_params),
                    2);
    nb::object node = launched[0];
    nb::object result = launched[1];
    if (kit::truthy(nb::getattr(result, KIT_NAME("success"))) && !node.is_none()) {
        logger.attr("info")(kit::concat_str({KIT_NAME("Started "), worker_name, KIT_NAME(" (instance_id: "),
                                             nb::getattr(node, KIT_NAME("instance_id")), KIT_NAME(") on region: "),
                                             k8s_region, KIT_NAME(".")}));
        return node;
    }
    kit::raise(PyExc_SystemError, kit::concat_str({KIT_NAME("Could not launch kubernetes Worker '"), worker_name,
                                                   KIT_NAME("': "), nb::getattr(result, KIT_NAME("msg")),
                                                   KIT_NAME(" - "), nb::getattr(result, KIT_NAME("details"))}));
}

}  // namespace kvt::site_control
