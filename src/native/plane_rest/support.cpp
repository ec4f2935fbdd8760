// What the console operations share: the module namespace, small helpers and
// the console request steps (address, settings' proxies and verification,
// Bearer header, one request with a time-out, the failure conversion).
#include "native/plane_rest/plane_rest.h"

namespace kvt::plane_rest {

kit::Globals global;

nb::object get_or_none(nb::handle d, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(v);
}

nb::object api_url(nb::handle self, const char *path) {
    return nb::getattr(self, KIT_NAME("_get_console_api_url"))(nb::str(path));
}

std::pair<nb::object, nb::object> proxy_settings() {
    nb::object pair = PR_GLOBAL("base_settings_glbl").attr("get_requests_proxy_settings")();
    return {item(pair, nb::int_(0)), item(pair, nb::int_(1))};
}

nb::object send_with(nb::handle self, nb::handle verb, nb::handle url, nb::handle timeout, nb::handle proxies,
                     nb::handle verify, nb::dict extra) {
    // The header is built for this request: the token manager may renew the token.
    extra[KIT_NAME("headers")] = nb::getattr(self, KIT_NAME("_get_auth_header"))();
    extra[KIT_NAME("proxies")] = proxies;
    extra[KIT_NAME("verify")] = verify;
    extra[KIT_NAME("timeout")] = timeout;
    return nb::getattr(PR_GLOBAL("requests"), verb)(url, **extra);
}

nb::object send(nb::handle self, nb::handle verb, nb::handle url, nb::handle timeout, nb::dict extra) {
    auto [proxies, verify] = proxy_settings();
    return send_with(self, verb, url, timeout, proxies, verify, std::move(extra));
}

long status_of(nb::handle response) {
    nb::object code = nb::getattr(response, KIT_NAME("status_code"));
    long status = PyLong_AsLong(code.ptr());
    if (status == -1 && PyErr_Occurred()) throw nb::python_error();
    return status;
}

nb::object failure_result(nb::handle self, const char *msg, nb::handle response) {
    nb::object converter = nb::getattr(self, KIT_NAME("response_converter"));
    return nb::getattr(converter, KIT_NAME("get_exception_op_result"))(response, "msg"_a = nb::str(msg));
}

nb::object success_result(nb::handle msg) {
    nb::object cls = PR_GLOBAL("OPResult");
    if (msg.is_valid()) return cls("success"_a = true, "msg"_a = msg);
    return cls("success"_a = true);
}

nb::object exception_result(nb::handle msg, nb::handle exc) {
    kit::HandledException handled(exc);
    return PR_GLOBAL("OPResult")("error"_a = true, "msg"_a = msg, "exc_info"_a = true,
                                 "exc_msg_in_details_only"_a = true);
}

nb::object node_port(nb::handle self) {
    nb::object config = nb::getattr(nb::getattr(self, KIT_NAME("region")), KIT_NAME("k8s_config"));
    return nb::int_(kit::truthy(nb::getattr(config, KIT_NAME("ssl"))) ? 443 : 80);
}

}  // namespace kvt::plane_rest
