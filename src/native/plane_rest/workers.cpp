// The worker operations of the console client: cluster definition, worker
// listing, launch, numbering and termination, worker types and templates.
#include "native/plane_rest/plane_rest.h"

namespace kvt::plane_rest {

namespace {

nb::object converter_of(nb::handle self) { return nb::getattr(self, KIT_NAME("response_converter")); }

// A proxy address without its user name and password, for log lines.
nb::object without_credentials(nb::handle address) {
    if (!PyUnicode_Check(address.ptr())) return nb::borrow(address);
    nb::object parse = kit::import("urllib.parse");
    nb::object parts = parse.attr("urlsplit")(address);
    nb::object netloc = parts.attr("netloc");
    if (!contains(netloc, KIT_NAME("@"))) return nb::borrow(address);
    nb::object host = item(netloc.attr("rpartition")("@"), nb::int_(2));
    return parse.attr("urlunsplit")(parts.attr("_replace")("netloc"_a = host));
}

nb::object proxies_for_log(nb::handle proxies) {
    if (!PyDict_Check(proxies.ptr())) return nb::borrow(proxies);
    nb::dict shown;
    for (auto [key, value] : nb::borrow<nb::dict>(proxies)) shown[key] = without_credentials(value);
    return shown;
}

}  // namespace

nb::object get_cluster_definition(nb::handle self) {
    nb::object url = api_url(self, "central/clusterdefinition/");
    try {
        nb::object response = send(self, KIT_NAME("get"), url, timeout_of(self, KIT_NAME("QUICK_APIS_TIMEOUT")));
        if (!reply_ok(response))
            return nb::make_tuple(nb::none(),
                                  failure_result(self, "Could not get control plane cluster metadata.", response));
        nb::object body = body_json(response);
        nb::object definition = PR_GLOBAL("K8sClusterDefinition")();
        if (contains(body, KIT_NAME("NAME"))) nb::setattr(definition, KIT_NAME("name"), item(body, KIT_NAME("NAME")));
        if (contains(body, KIT_NAME("REGION_NAME")))
            nb::setattr(definition, KIT_NAME("region_name"), item(body, KIT_NAME("REGION_NAME")));
        return nb::make_tuple(definition, success_result());
    } catch (...) {
        nb::object exc = ordinary_error_in_flight();
        nb::object host = nb::str(nb::getattr(
            nb::getattr(nb::getattr(self, KIT_NAME("region")), KIT_NAME("k8s_config")), KIT_NAME("host_dns")));
        log_with_trace(logger_of(self), "error", nb::str("Could not load k8s details for ") + host, exc);
        return nb::make_tuple(
            nb::none(), exception_result(nb::str("Could not load Korvanta AI service information for ") + host, exc));
    }
}

nb::object terminate_node(nb::handle self, nb::handle instance_id, nb::handle stop_reason, nb::args, nb::kwargs) {
    kit::require_str(instance_id, "instance_id");
    kit::require_str(stop_reason, "stop_reason", true);
    nb::object reason = has_value(stop_reason) ? nb::borrow(stop_reason) : nb::object(nb::str("api_requested"));
    Py_ssize_t most = nb::cast<Py_ssize_t>(PR_GLOBAL("CoreDef").attr("TERMINATE_WORKER_STOP_REASON_MAX_CHAR"));
    if (PyUnicode_GET_LENGTH(reason.ptr()) > most) {
        PyObject *cut = PyUnicode_Substring(reason.ptr(), 0, most);
        if (!cut) throw nb::python_error();
        reason = nb::steal(cut);
    }
    // The id is one path segment: it cannot name another endpoint.
    nb::object url = api_url(self, "workernode/workernode/") + kit::path_segment(instance_id) + nb::str("/");
    nb::dict params;
    params[KIT_NAME("stop_reason")] = reason;
    nb::dict extra;
    extra[KIT_NAME("params")] = params;
    nb::object response =
        send(self, KIT_NAME("delete"), url, timeout_of(self, KIT_NAME("NORMAL_APIS_TIMEOUT")), std::move(extra));
    if (reply_ok(response)) return success_result();
    return failure_result(self, "Could not terminate Worker.", response);
}

nb::object get_fleet_nodes(nb::handle self, nb::handle service_type) {
    kit::require_str(service_type, "service_type", true);
    nb::object url = api_url(self, "workernode/workernode/");
    nb::object response = send(self, KIT_NAME("get"), url, timeout_of(self, KIT_NAME("NORMAL_APIS_TIMEOUT")));
    nb::list nodes;
    if (!reply_ok(response)) return nb::make_tuple(nodes, failure_result(self, "Could not list Workers", response));

    nb::object pods = body_json(response);
    nb::object converter = converter_of(self);
    nb::object port = node_port(self);
    nb::object region = nb::getattr(self, KIT_NAME("region"));
    nb::object token_manager = nb::getattr(self, KIT_NAME("k8s_token_manager"));
    bool filtered = has_value(service_type);
    for (nb::handle pod : pods) {
        nb::object params = nb::none();
        if (contains(pod, KIT_NAME("additional_params_dict")))
            params = PR_GLOBAL("AdditionalParams")(item(pod, KIT_NAME("additional_params_dict")));
        nb::object node = nb::getattr(converter, KIT_NAME("convert_pod_dict_to_fleet_node"))(
            "pod"_a = pod, "port"_a = port, "region"_a = region, "grant_keeper"_a = token_manager,
            "instance_config"_a = nb::none(), "additional_params"_a = params);
        if (filtered && !nb::getattr(node, KIT_NAME("service_type")).equal(service_type)) continue;
        nodes.append(node);
    }
    return nb::make_tuple(nodes, success_result());
}

nb::object launch_node(nb::handle self, nb::handle instance_type_def, nb::handle instance_config,
                       nb::handle auto_shut_down_minutes, nb::handle service_type, nb::handle network_protocol,
                       nb::handle additional_params) {
    kit::require_int(auto_shut_down_minutes, "auto_shut_down_minutes", true);
    kit::require_str(service_type, "service_type");
    kit::require_str(network_protocol, "network_protocol", true);

    if (nb::getattr(instance_config, KIT_NAME("name")).is_none()) {
        nb::object counter = nb::getattr(self, KIT_NAME("get_new_worker_counter"))();
        nb::setattr(instance_config, KIT_NAME("name"), nb::str("Worker-") + nb::str(counter));
    }
    nb::object url = api_url(self, "workernode/workernode/");
    nb::object instance_template = nb::getattr(instance_config, KIT_NAME("instance_template"));
    kit::check(!instance_template.is_none(), KIT_NAME("The instance configuration has no worker image template"));

    // Fields whose value is None are left out of the form by requests.
    nb::dict form;
    form[KIT_NAME("container_image")] = nb::getattr(instance_template, KIT_NAME("instance_template_id"));
    form[KIT_NAME("display_name")] = nb::getattr(instance_config, KIT_NAME("name"));
    form[KIT_NAME("worker_node_type")] = nb::getattr(instance_type_def, KIT_NAME("instance_type"));
    form[KIT_NAME("service_type")] = service_type;
    if (has_value(network_protocol)) form[KIT_NAME("network_protocol")] = network_protocol;
    if (has_value(auto_shut_down_minutes)) form[KIT_NAME("auto_shut_down_minutes")] = nb::str(auto_shut_down_minutes);
    nb::object form_for_log = form.attr("copy")();
    if (!additional_params.is_none()) {
        nb::object as_json = PR_GLOBAL("json").attr("dumps")(additional_params.attr("to_dict")());
        form[KIT_NAME("additional_params")] =
            PR_GLOBAL("base64").attr("b64encode")(as_json.attr("encode")("utf-8")).attr("decode")("ascii");
        // The parameters may carry keys of the user's settings: shown as a placeholder.
        form_for_log[KIT_NAME("additional_params")] = KIT_NAME("***");
    }

    auto [proxies, verify] = proxy_settings();
    logger_of(self).attr("debug")(nb::str("Starting new worker using ") + url + nb::str(" \nrequest: ") +
                                  nb::str(form_for_log) + nb::str(" \nproxies: ") + nb::str(proxies_for_log(proxies)) +
                                  nb::str(" verify: ") + nb::str(verify));
    nb::dict extra;
    extra[KIT_NAME("data")] = form;
    nb::object response = send_with(self, KIT_NAME("post"), url, timeout_of(self, KIT_NAME("SLOW_APIS_TIMEOUT")),
                                    proxies, verify, std::move(extra));
    if (!reply_ok(response))
        return nb::make_tuple(nb::none(), failure_result(self, "Could not start a new Worker.", response));
    nb::object node = nb::getattr(converter_of(self), KIT_NAME("convert_pod_dict_to_fleet_node"))(
        "pod"_a = body_json(response), "port"_a = node_port(self), "region"_a = nb::getattr(self, KIT_NAME("region")),
        "grant_keeper"_a = nb::getattr(self, KIT_NAME("k8s_token_manager")), "instance_config"_a = instance_config,
        "additional_params"_a = additional_params);
    return nb::make_tuple(node, success_result());
}

nb::object get_new_worker_counter(nb::handle self) {
    nb::object logger = logger_of(self);
    try {
        nb::object url = api_url(self, "workernode/worker-counter/");
        nb::object response = send(self, KIT_NAME("get"), url, timeout_of(self, KIT_NAME("QUICK_APIS_TIMEOUT")));
        if (reply_ok(response)) {
            nb::object body = body_json(response);
            if (contains(body, KIT_NAME("new_counter"))) {
                PyObject *number = PyNumber_Long(item(body, KIT_NAME("new_counter")).ptr());
                if (!number) throw nb::python_error();
                return nb::steal(number);
            }
            logger.attr("warning")(KIT_NAME("new_counter not found in response while getting new worker counter"));
        } else {
            logger.attr("warning")(nb::str("Issue getting new worker counter: ") + body_text(response));
        }
    } catch (...) {
        nb::object exc = ordinary_error_in_flight();
        log_with_trace(logger, "warning", KIT_NAME("Issue getting new worker counter"), exc);
    }
    return kit::import("random").attr("randint")(10000, 100000);
}

nb::object list_instance_types(nb::handle self) {
    nb::object url = api_url(self, "workernode/workernodetype/");
    nb::object response = send(self, KIT_NAME("get"), url, timeout_of(self, KIT_NAME("NORMAL_APIS_TIMEOUT")));
    nb::list types;
    if (!reply_ok(response))
        return nb::make_tuple(types, failure_result(self, "Could not get Worker types.", response));
    nb::object convert = nb::getattr(converter_of(self), KIT_NAME("convert_worker_node_type_dict_to_instance_type"));
    for (nb::handle element : body_json(response)) types.append(convert(element));
    return nb::make_tuple(types, success_result());
}

nb::object list_instance_templates(nb::handle self) {
    nb::object url = api_url(self, "workernode/workernodetemplate/");
    nb::object response = send(self, KIT_NAME("get"), url, timeout_of(self, KIT_NAME("NORMAL_APIS_TIMEOUT")));
    nb::list templates;
    if (!reply_ok(response))
        return nb::make_tuple(templates,
                              failure_result(self, "Could not get current available Worker versions. ", response));
    nb::object convert =
        nb::getattr(converter_of(self), KIT_NAME("convert_worker_node_template_dict_to_instance_template"));
    nb::object region = nb::getattr(self, KIT_NAME("region"));
    for (nb::handle element : body_json(response)) templates.append(convert(element, region));
    return nb::make_tuple(templates, success_result());
}

}  // namespace kvt::plane_rest
