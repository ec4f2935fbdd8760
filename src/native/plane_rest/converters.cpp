// K8sResponseConverter: console replies into records of the cloud model
// (worker pods, worker types and templates) and unsuccessful replies into
// error results.
#include "native/plane_rest/plane_rest.h"

#include "kit/hosts.h"

namespace kvt::plane_rest {

namespace {

// ---------------------------------------------------------------- failure conversion

// The same reading of an error body as the host clients'.
nb::object get_response_err_details(nb::handle response, nb::handle msg, nb::handle details) {
    return kit::response_err_details(response, msg, details);
}

nb::object get_exception_op_result(nb::handle self, nb::handle response, nb::handle msg, nb::handle details,
                                   nb::handle log_error) {
    kit::require_str(msg, "msg");
    kit::require_str(details, "details");
    nb::object codes = PR_GLOBAL("OPResultErrorCode");
    nb::object error_code = codes.attr("UNKNOWN");
    nb::object cur_msg = nb::borrow(msg), cur_details = nb::borrow(details);
    nb::object logger = nb::getattr(self, KIT_NAME("logger"));
    try {
        nb::object summary = nb::str("");
        if (nb::len(msg) > 0) summary = summary + nb::str("\nMessage: ") + msg + nb::str(" ");
        if (nb::len(details) > 0) summary = summary + nb::str("\nDetails: ") + details;
        if (kit::truthy(log_error))
            logger.attr("error")(nb::str("API returned an error. ") + summary + nb::str("\nResponse: ") +
                                 body_text(response));
        // The error code reads nothing of the body.
        if (status_of(response) == 401) error_code = codes.attr("UNAUTHORIZED_OPERATION");
        nb::object pair = nb::getattr(self, KIT_NAME("get_response_err_details"))(response, "msg"_a = cur_msg,
                                                                                  "details"_a = cur_details);
        cur_msg = item(pair, nb::int_(0));
        cur_details = item(pair, nb::int_(1));
        bool user_error = contains(cur_msg, KIT_NAME("CapacityError"));
        return PR_GLOBAL("OPResult")("error"_a = true, "msg"_a = cur_msg.attr("strip")(),
                                     "details"_a = cur_details.attr("strip")(), "error_code"_a = error_code,
                                     "user_error"_a = user_error);
    } catch (...) {
        nb::object exc = ordinary_error_in_flight();
        nb::object code_text = nb::str(nb::getattr(response, KIT_NAME("status_code")));
        log_with_trace(logger, "error", nb::str("Could not parse API error response. Response status: ") + code_text,
                       exc);
        return PR_GLOBAL("OPResult")(
            "error"_a = true, "msg"_a = cur_msg,
            "details"_a = nb::str(cur_details) + body_text(response) + nb::str("\nResponse code:") + code_text,
            "error_code"_a = error_code, "user_error"_a = false);
    }
}

// ---------------------------------------------------------------- worker types and templates

// A number: JSON numbers and booleans by value, texts parsed as decimal
// floating point; anything else fails.
nb::object number_rule(nb::handle value) {
    PyObject *f = PyNumber_Float(value.ptr());
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

}  // namespace

bool flag_rule(nb::handle value) {
    if (value.ptr() == Py_True) return true;
    if (!PyUnicode_Check(value.ptr())) return false;
    return nb::borrow(value).attr("lower")().equal(nb::str("true"));
}

namespace {

nb::object convert_worker_node_type(nb::handle d) {
    kit::require_dict(d, "wn_type_dict");
    nb::object gpu_cores = contains(d, KIT_NAME("gpus")) ? number_rule(item(d, KIT_NAME("gpus"))) : nb::float_(0.0);
    bool is_default = contains(d, KIT_NAME("default")) && flag_rule(item(d, KIT_NAME("default")));
    bool distributed = contains(d, KIT_NAME("distributed")) && flag_rule(item(d, KIT_NAME("distributed")));
    nb::object instance_type = item(d, KIT_NAME("name"));
    nb::object cpu_cores = number_rule(item(d, KIT_NAME("cpu_cores")));
    nb::object memory_gb = number_rule(item(d, KIT_NAME("memory_gb")));
    return PR_GLOBAL("CloudInstanceTypeDef")(
        "cloud"_a = "k8s", "instance_type"_a = instance_type, "power"_a = 0.0, "cpu_cores"_a = cpu_cores,
        "memory_gb"_a = memory_gb, "gpu_cores"_a = gpu_cores, "local_ssd"_a = nb::none(), "network"_a = nb::none(),
        "instance_family_list"_a = nb::list(), "available_regions"_a = nb::list(), "discount"_a = 0.0,
        "default"_a = is_default, "distributed"_a = distributed);
}

nb::object convert_worker_node_template(nb::handle d, nb::handle region) {
    kit::require_dict(d, "wn_template_dict");
    nb::object script = get_or_none(d, KIT_NAME("startup_script_b64"));
    nb::object startup_script = nb::str("");
    if (has_value(script)) startup_script = PR_GLOBAL("base64").attr("b64decode")(script).attr("decode")("utf-8");
    nb::object order = contains(d, KIT_NAME("order")) ? item(d, KIT_NAME("order")) : nb::int_(-1000000);
    nb::object url = text(item(d, KIT_NAME("url")));
    bool is_gpu = contains(url, KIT_NAME("-gpu"));
    nb::object name =
        contains(d, KIT_NAME("name")) ? text(item(d, KIT_NAME("name"))) : item(url.attr("split")(":"), nb::int_(0));
    nb::object description = get_or_none(d, KIT_NAME("description"));
    if (has_value(description))
        kit::require_str(description, "description");
    else
        description = nb::str("");
    nb::object service_type = nb::str("cloud_worker");
    if (contains(d, KIT_NAME("service_type"))) {
        service_type = item(d, KIT_NAME("service_type"));
        kit::require_str(service_type, "service_type", true);
    }
    return PR_GLOBAL("InstanceTemplate")(
        "instance_template_id"_a = url, "region"_a = region, "name"_a = name,
        "created_date"_a = PR_GLOBAL("datetime").attr("now")(), "is_gpu"_a = is_gpu,
        "version"_a = item(d, KIT_NAME("version")), "min_app_version"_a = item(d, KIT_NAME("min_app_version")),
        "rec_app_version"_a = item(d, KIT_NAME("rec_app_version")), "startup_script"_a = startup_script,
        "order"_a = order, "description"_a = description, "service_type"_a = service_type);
}

// ---------------------------------------------------------------- worker pods

nb::object convert_pod_state(nb::handle pod_state) {
    kit::require_str(pod_state, "pod_state");
    return PR_GLOBAL("NodeState").attr("from_k8s_value")(pod_state);
}

nb::object parse_creation_time(nb::handle self, nb::handle value) {
    nb::object when = text(value);
    try {
        return kit::import("dateutil.parser").attr("parse")(when);
    } catch (...) {
        ordinary_error_in_flight();
        nb::getattr(self, KIT_NAME("logger")).attr("error")(nb::str("Could not parse creation_time: ") + when);
        return nb::none();
    }
}

nb::object convert_pod(nb::handle self, nb::handle pod, nb::handle port, nb::handle region, nb::handle grant_keeper,
                       nb::handle instance_config, nb::handle additional_params) {
    kit::require_dict(pod, "pod");
    kit::require_int(port, "port");
    nb::object name = item(pod, KIT_NAME("name"));
    if (contains(pod, KIT_NAME("display_name"))) name = item(pod, KIT_NAME("display_name"));

    nb::object wn_type = item(pod, KIT_NAME("wn_type"));
    if (!contains(wn_type, KIT_NAME("default")))
        if (PyObject_SetItem(wn_type.ptr(), KIT_NAME("default").ptr(), Py_False) != 0) throw nb::python_error();

    nb::object service_type;
    if (contains(pod, KIT_NAME("service_type"))) {
        service_type = text(item(pod, KIT_NAME("service_type")));
    } else {
        service_type = nb::str("cloud_worker");
        nb::getattr(self, KIT_NAME("logger"))
            .attr("warning")(nb::str("Unknown service_type for pod ") + text(name) +
                             nb::str(". Defaulting to cloud_worker"));
    }

    nb::object creation_time = nb::none();
    if (contains(pod, KIT_NAME("creation_time")))
        creation_time = parse_creation_time(self, item(pod, KIT_NAME("creation_time")));

    nb::object config = nb::borrow(instance_config);
    if (config.is_none()) {
        nb::object image = text(item(pod, KIT_NAME("container_image")));
        nb::object tmpl = PR_GLOBAL("InstanceTemplate")("instance_template_id"_a = image, "region"_a = region,
                                                        "service_type"_a = service_type);
        config = PR_GLOBAL("CloudInstanceConfig")("instance_template"_a = tmpl);
    }

    nb::object instance_id = text(item(pod, KIT_NAME("instance_id")));
    nb::object type_def = nb::getattr(self, KIT_NAME("convert_worker_node_type_dict_to_instance_type"))(wn_type);

    nb::object job_id = nb::none();
    if (contains(pod, KIT_NAME("job_id"))) {
        job_id = item(pod, KIT_NAME("job_id"));
        kit::require_str(job_id, "job_id", true);
    }

    nb::object ready = nb::none();
    if (contains(pod, KIT_NAME("ready")))
        ready = nb::bool_(text(item(pod, KIT_NAME("ready"))).attr("lower")().equal(nb::str("true")));

    nb::object state = nb::getattr(self, KIT_NAME("convert_pod_state_to_node_state"))(item(pod, KIT_NAME("state")));
    nb::object host_dns = nb::getattr(nb::getattr(region, KIT_NAME("k8s_config")), KIT_NAME("host_dns"));
    return PR_GLOBAL("K8sCloudNode")(
        "region"_a = region, "instance_id"_a = instance_id, "instance_type_def"_a = type_def, "uuid"_a = instance_id,
        "name"_a = name, "dns_address"_a = host_dns, "grant_keeper"_a = grant_keeper, "port"_a = port,
        "state"_a = state, "instance_config"_a = config, "additional_params"_a = additional_params,
        "service_type"_a = service_type, "creation_time"_a = creation_time, "job_id"_a = job_id, "ready"_a = ready);
}

}  // namespace

void define_response_converter(nb::module_ &m) {
    kit::ClassBuilder c(m, "K8sResponseConverter");
    c.doc("Turns the console's JSON answers into the package's records.");
    c.attr("logger", PR_GLOBAL("get_logger")(PR_GLOBAL("Log").attr("CORE")));
    c.def("convert_pod_dict_to_fleet_node", &convert_pod, "self"_a, "pod"_a.none(), "port"_a.none(), "region"_a.none(),
          "grant_keeper"_a.none(), "instance_config"_a.none() = nb::none(), "additional_params"_a.none() = nb::none());
    c.def_static("convert_pod_state_to_node_state", &convert_pod_state, "pod_state"_a.none());
    c.def_static("convert_worker_node_type_dict_to_instance_type", &convert_worker_node_type, "wn_type_dict"_a.none());
    c.def_static("convert_worker_node_template_dict_to_instance_template", &convert_worker_node_template,
                 "wn_template_dict"_a.none(), "region"_a.none());
    c.def_static("convert_conn_dict_to_saved_connection",
                 &convert_conn_dict,
                 "conn_dict"_a.none(), "region"_a.none(), "key_prefix"_a.none() = nb::none());
    c.def_static("_get_conn_conf_class", &get_conn_conf_class,
                 "conn_type"_a.none());
    c.def_static("get_response_err_details", &get_response_err_details, "response"_a.none(), "msg"_a.none() = "",
                 "details"_a.none() = "");
    c.def("get_exception_op_result", &get_exception_op_result, "self"_a, "response"_a.none(), "msg"_a.none() = "",
          "details"_a.none() = "", "log_error"_a.none() = true);
    define_registry_converters(c);  // the model and app registries
    c.def("convert_ext_svc_dict_to_external_svc",
          &convert_ext_svc, "self"_a,
          "ext_svc_dict"_a.none());
    describe_service_conversions(c);
    c.doc("convert_pod_dict_to_fleet_node", "Builds the node record of a worker pod from the console's pod map.\nReturns the node, or None when the pod map is empty.");
    c.doc("convert_pod_state_to_node_state", "Maps a pod state text of the console to its NodeState member.\nAn unknown or missing state maps to the unknown node state.");
    c.doc("convert_worker_node_type_dict_to_instance_type", "Builds an instance type definition from the console's worker type map.");
    c.doc("convert_worker_node_template_dict_to_instance_template", "Builds an instance template of the region from the console's worker template map.");
    c.doc("get_response_err_details", "Extracts the error text of a failed console answer.\nReturns the message and details, completed from the answer's body.");
    c.doc("get_exception_op_result", "Turns a failed console answer into a failed OPResult with its error text,\nlogging the error unless log_error is false.");
    c.types("convert_pod_dict_to_fleet_node", {{"pod", "dict"},
                                               {"port", "int"},
                                               {"region", "K8sRegion"},
                                               {"grant_keeper", "K8sTokenManager"},
                                               {"instance_config", "CloudInstanceConfig | None"},
                                               {"additional_params", "AdditionalParams | None"},
                                               {"return", "K8sCloudNode"}});
    c.types("convert_pod_state_to_node_state", {{"pod_state", "str"}, {"return", "NodeState"}});
    c.types("convert_worker_node_type_dict_to_instance_type", {{"wn_type_dict", "dict"}, {"return", "CloudInstanceTypeDef"}});
    c.types("convert_worker_node_template_dict_to_instance_template",
            {{"wn_template_dict", "dict"}, {"region", "K8sRegion"}, {"return", "InstanceTemplate"}});
    c.types("convert_conn_dict_to_saved_connection",
            {{"conn_dict", "dict"}, {"region", "K8sRegion"}, {"key_prefix", "str | None"}, {"return", "DefinedConnection"}});
    c.types("_get_conn_conf_class", {{"conn_type", "KVTConn"}});
    c.types("get_response_err_details", {{"msg", "str"}, {"details", "str"}, {"return", "tuple[str, str]"}});
    c.types("get_exception_op_result", {{"msg", "str"}, {"details", "str"}, {"log_error", "bool"}, {"return", "OPResult"}});
    c.types("convert_model_prefix_dict_to_model_prefix", {{"model_prefix_dict", "dict"}, {"return", "ModelPrefix"}});
    c.types("convert_app_prefix_dict_to_app_prefix", {{"app_prefix_dict", "dict"}, {"return", "AppPrefix"}});
    c.types("convert_model_dict_to_model_meta", {{"model_dict", "dict"}, {"return", "ModelMeta"}});
    c.types("convert_app_dict_to_app_meta", {{"app_dict", "dict"}, {"return", "AppMeta"}});
    c.types("convert_model_version_dict_to_model_version", {{"version_dict", "dict"}, {"return", "ModelMetaVersion"}});
    c.types("convert_app_version_dict_to_app_version", {{"version_dict", "dict"}, {"return", "AppMetaVersion"}});
    c.types("convert_model_deployment_dict_to_model_deployment",
            {{"model_depl_dict", "dict"}, {"return", "ModelDeployment"}});
    c.types("convert_app_deployment_setting_dict_to_app_deployment_setting",
            {{"app_depl_setting_dict", "dict"}, {"return", "AppDeploymentSetting"}});
    c.finish();
}

}  // namespace kvt::plane_rest
