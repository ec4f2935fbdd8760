// Browser services of a worker: its notebook server, code editor and
// workspace, on the addresses the tunnel subsystem builds (no local port
// forward), and the workspace login.
#include "native/pod_control/pod_control.h"

namespace kvt::pod_control {

namespace {

constexpr int kWorkspaceAttempts = 60;

nb::object tunnel_name(const char *name) { return kit::import_from("korvantacore.port_bridge", name); }

void smart_open(nb::handle url, bool print_url_flag = true) {
    nb::object helper = kit::import_from("korvantacore.toolbox", "BrowserHelper");
    if (print_url_flag)
        helper.attr("smart_open")(url);
    else
        helper.attr("smart_open")("url"_a = url, "print_url"_a = false);
}

// Starts a known service on the worker and returns the options of its start reply.
nb::object start_service(nb::handle dark_mode, const char *service, nb::handle node) {
    nb::object manager = tunnel_name("TCPTunnelManager")(dark_mode);
    nb::tuple started = kit::unpack(manager.attr("get_or_start_known_service")("svc_name"_a = service, "node"_a = node,
                                                                               "auto_start_after_failure"_a = false,
                                                                               "singleton_service_per_node"_a = true),
                                    3);
    return started[2];
}

bool has_token(nb::handle options) { return has_value(options) && contains(options, KIT_NAME("token")); }

}  // namespace

nb::object open_notebook(nb::handle self, nb::handle dark_mode, nb::handle get_url_only) {
    refuse_terminated(self);
    worker_logger().attr("info")(
        concat_str({KIT_NAME("Preparing notebook server on "), nb::getattr(self, KIT_NAME("name")),
                    KIT_NAME(" (instance_id: "), nb::getattr(self, KIT_NAME("instance_id")), KIT_NAME(").")}));
    nb::object node = require_node(self);
    nb::object options = start_service(dark_mode, "jupyter_lab", node);
    nb::object url = tunnel_name("TCPTunnel")
                         .attr("generate_ext_svc_url")("svc_name"_a = "jupyter_lab", "node"_a = node,
                                                       "token_auth_required"_a = true);
    kit::check(contains(url, KIT_NAME("token")), KIT_NAME("No token found in generated notebook url"));
    if (!has_token(options)) kit::raise(PyExc_SystemError, "Could not receive a token for Notebook");
    url = url.attr("replace")(KIT_NAME("{token}"), options[KIT_NAME("token")]);
    if (!kit::truthy(get_url_only)) smart_open(url, false);
    return url;
}

nb::object open_vscode(nb::handle self, nb::handle dark_mode, nb::handle get_url_only) {
    refuse_terminated(self);
    worker_logger().attr("info")(
        concat_str({KIT_NAME("Preparing VS Code on "), nb::getattr(self, KIT_NAME("name")), KIT_NAME(".")}));
    nb::object node = require_node(self);
    nb::object options = start_service(dark_mode, "vscode", node);
    nb::object url = tunnel_name("TCPTunnel").attr("generate_ext_svc_url")("svc_name"_a = "vscode", "node"_a = node);
    if (!has_token(options)) kit::raise(PyExc_SystemError, "Could not receive a token for VS Code");
    nb::object token = options[KIT_NAME("token")];
    if (!kit::truthy(get_url_only)) smart_open(url);
    return nb::make_tuple(url, token);
}

nb::object open_workspace(nb::handle self, nb::handle get_url_only) {
    refuse_terminated(self, "This workspace is terminated. Please create a new workspace.");
    nb::object logger = worker_logger();
    nb::object name = nb::getattr(self, KIT_NAME("name"));
    logger.attr("info")(concat_str({KIT_NAME("Opening "), name, KIT_NAME(".")}));
    nb::object node = require_node(self);
    nb::object tunnel = tunnel_name("TCPTunnel");
    // Nothing is started: the workspace UI runs on a workspace worker already.
    nb::object url = tunnel.attr("generate_ext_svc_url")("svc_name"_a = "workspace", "node"_a = node);
    bool answered = false;
    for (int attempt = 0; attempt < kWorkspaceAttempts && !answered; ++attempt) {
        answered = kit::truthy(tunnel.attr("test_remote_http_connection")(url));
        if (answered) break;
        if (attempt == 0)
            logger.attr("info")(concat_str({KIT_NAME("Waiting for "), name, KIT_NAME(" to be responsive: "), url}));
        PC_GLOBAL("time").attr("sleep")(1);
    }
    if (!answered)
        logger.attr("error")(concat_str({KIT_NAME("Timed out waiting for "), name, KIT_NAME(" to be responsive.")}));
    else if (!kit::truthy(get_url_only))
        smart_open(url);
    return url;
}

nb::object get_workspace_credentials(nb::handle self) {
    nb::object instance_id = nb::getattr(self, KIT_NAME("instance_id"));
    kit::check(has_value(instance_id), KIT_NAME("Could not locate instance_id"));
    return nb::getattr(self, KIT_NAME("region")).attr("get_workspace_credentials")(instance_id);
}

}  // namespace kvt::pod_control
