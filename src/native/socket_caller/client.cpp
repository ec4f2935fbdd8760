// WebSocketClient: the client of one process of a worker's service: its
// fields, the opening and closing of its connection, and the class itself.
#include "native/socket_caller/socket_caller.h"

namespace kvt::socket_caller {

// ---------------------------------------------------------------- shared helpers

nb::object ex_details(nb::handle exc) {
    return kit::import("korvantacore.base_terms").attr("Err").attr("get_ex_details")(exc);
}

void log_debug(nb::handle self, nb::handle text) { nb::getattr(self, KIT_NAME("logger")).attr("debug")(text); }

void log_debug(nb::handle self, const char *text) { log_debug(self, nb::str(text)); }

void log_debug_exc(nb::handle self, const char *text) {
    nb::getattr(self, KIT_NAME("logger")).attr("debug")(text, "exc_info"_a = true);
}

bool skip_logging(nb::handle request) {
    nb::object names = core_def("REQUESTS_TO_SKIP_LOGGING");
    nb::object name = nb::getattr(request, KIT_NAME("name"));
    int r = PySequence_Contains(names.ptr(), name.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// ---------------------------------------------------------------- fields and connection

namespace {

void init(nb::handle self, nb::handle node, nb::handle process_id, nb::handle client_timeout_sec, nb::handle os_pid) {
    kit::require_int(process_id, "process_id", true);
    kit::require_int(client_timeout_sec, "client_timeout_sec", true);
    kit::require_int(os_pid, "os_pid");
    nb::setattr(self, KIT_NAME("uuid"), nb::str(kit::import("uuid").attr("uuid4")()));
    nb::setattr(self, KIT_NAME("node"), node);
    nb::setattr(self, KIT_NAME("ping_last_result_sec"), nb::float_(-1.0));
    nb::setattr(self, KIT_NAME("base_settings"), kit::import("korvantacore.base_settings").attr("base_settings_glbl"));
    nb::setattr(self, KIT_NAME("refresh_system_stat_lock"), kit::import("threading").attr("Lock")());
    nb::setattr(self, KIT_NAME("request_lock"), kit::import("threading").attr("RLock")());
    nb::setattr(self, KIT_NAME("_certificates_location"),
                kit::import("korvantacore.base_runtime").attr("base_runtime_glbl").attr("certificates_location"));
    nb::setattr(self, KIT_NAME("process_id"), kit::truthy(process_id) ? nb::borrow(process_id) : nb::int_(0));
    nb::setattr(self, KIT_NAME("os_pid"), os_pid);
    nb::setattr(self, KIT_NAME("client_timeout_sec"), client_timeout_sec);
    nb::setattr(self, KIT_NAME("last_request_time"), kit::import("datetime").attr("datetime").attr("now")());
    nb::setattr(self, KIT_NAME("webs"), nb::none());
    reset_multi_part_state(self);
}

bool equals(nb::handle a, long b) {
    nb::object other = nb::int_(b);
    int r = PyObject_RichCompareBool(a.ptr(), other.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

}  // namespace

RequestLock::RequestLock(nb::handle self) : held_(nb::getattr(self, KIT_NAME("request_lock"), nb::none())) {}

void reset_multi_part_state(nb::handle self) {
    nb::setattr(self, KIT_NAME("multi_part_app_to_node"), nb::bool_(false));
    nb::setattr(self, KIT_NAME("multi_part_node_to_app"), nb::bool_(false));
    nb::setattr(self, KIT_NAME("multi_part_node_to_app_receive_handler"), nb::none());
    nb::setattr(self, KIT_NAME("_local_dir_to_download_files"), nb::none());
    nb::setattr(self, KIT_NAME("_node_path_to_cut_for_download"), nb::none());
}

void connect(nb::handle self, Deadline *deadline) {
    nb::setattr(self, KIT_NAME("webs"), nb::none());
    nb::object node = nb::getattr(self, KIT_NAME("node"));
    kit::check(!node.is_none());
    nb::object process_id = nb::getattr(self, KIT_NAME("process_id"));

    nb::object node_port = nb::getattr(node, KIT_NAME("port"));
    nb::object internal = kit::import("korvantacore.socket_frames").attr("SysCmd").attr("INTERNAL_PORT_RANGE_BEGIN");
    bool tls = true;
    nb::object port = node_port;
    if (equals(node_port, 80)) {
        tls = false;
    } else {
        int r = PyObject_RichCompareBool(node_port.ptr(), internal.ptr(), Py_EQ);
        if (r < 0) throw nb::python_error();
        if (r) {
            tls = false;
            port = internal + process_id;
        }
    }

    nb::object timeout = nb::getattr(self, KIT_NAME("client_timeout_sec"));
    if (!kit::truthy(timeout)) timeout = core_def("API_DEFAULT_TIMEOUT_SEC");
    if (deadline) {
        double left = deadline->left();
        if (left <= 0) raise_deadline_passed(*deadline);
        if (left < nb::cast<double>(timeout)) timeout = nb::float_(left);
    }

    nb::object settings = nb::getattr(self, KIT_NAME("base_settings"));
    nb::dict sslopt;
    if (tls) sslopt["ca_certs"] = nb::getattr(self, KIT_NAME("_certificates_location"));
    if (kit::truthy(settings.attr("network__bypass_ssl_verification")))
        sslopt["cert_reqs"] = kit::import("ssl").attr("CERT_NONE");

    nb::object proxy_host = nb::none(), proxy_port = nb::none(), proxy_auth = nb::none();
    if (!kit::truthy(node.attr("has_local_dns")()) && kit::truthy(settings.attr("proxy_enabled"))) {
        proxy_host = settings.attr("network__proxy_host");
        proxy_port = settings.attr("network__proxy_port");
        nb::object user = settings.attr("network__proxy_user");
        if (kit::truthy(user)) proxy_auth = nb::make_tuple(user, settings.attr("network__proxy_pwd"));
    }

    nb::object url =
        kit::concat({nb::str(tls ? "wss" : "ws"), nb::str("://"), nb::str(nb::getattr(node, KIT_NAME("dns_address"))),
             nb::str(":"), nb::str(port), nb::str("/")});
    nb::list header;
    if (kit::truthy(nb::getattr(node, KIT_NAME("is_k8s")))) {
        // The instance id comes from the console: one path segment, so it cannot
        // send the handshake and its bearer token to another path.
        nb::object instance = kit::path_segment(nb::str(nb::getattr(node, KIT_NAME("instance_id"))));
        url = kit::concat({url, nb::str("wn/"), instance, nb::str("/")});
        nb::object token = node.attr("get_jwt_access_token")();
        if (!token.is_none()) header.append(kit::concat({nb::str("Authorization: Bearer "), token}));
    }
    url = kit::concat({url, nb::str("w"), nb::str(process_id), nb::str("/")});

    nb::object webs;
    try {
        webs = kit::import("websocket").attr("create_connection")(
            url, "timeout"_a = timeout, "sslopt"_a = sslopt, "http_proxy_host"_a = proxy_host,
            "http_proxy_port"_a = proxy_port, "http_proxy_auth"_a = proxy_auth, "header"_a = header);
    } catch (nb::python_error &e) {
        if (deadline) deadline->note(e);
        throw;
    }
    nb::setattr(self, KIT_NAME("webs"), webs);
}

void disconnect(nb::handle self) {
    nb::object webs = nb::getattr(self, KIT_NAME("webs"));
    if (!webs.is_none()) webs.attr("close")();
}

// ---------------------------------------------------------------- the class

void define_web_socket_client(nb::module_ &m) {
    kit::ClassBuilder c(m, "WebSocketClient");
    c.doc("The connection to a worker's service: framed, compressed requests and replies, streams and\n"
          "file transfers.");
    c.attr("logger", kit::logger("WEB_SOCKET"));
    // How long an upload's files may take to be stored once the stream has ended.
    c.attr("_store_wait_sec", nb::float_(20.0));
    c.def("__init__", &init, "self"_a, "node"_a.none(), "process_id"_a.none() = nb::none(),
          "client_timeout_sec"_a.none() = nb::none(), "os_pid"_a.none() = -1);
    c.def("reset_multi_part_state", &reset_multi_part_state, "self"_a);
    c.def("connect", [](nb::handle self) { connect(self); }, "self"_a);
    c.def("disconnect", &disconnect, "self"_a);
    c.def_static("_create_response_obj", &create_response_obj, "kvt_response_name"_a.none(),
                 "kvt_response_dict"_a.none());
    c.def("_send_message", &send_message, "self"_a, "message"_a.none(), "footer_dict"_a.none() = nb::none(),
          "compress"_a.none() = nb::none());
    c.def("_api_primitive", &api_primitive, "self"_a, "request"_a.none(), "reconnect"_a.none() = true,
          "compress"_a.none() = nb::none(), "start_multi_part_app_to_node"_a.none() = false,
          "start_multi_part_node_to_app"_a.none() = false, "retry_connecting"_a.none() = true);
    c.def("api_get_response", &api_get_response, "self"_a, "request"_a.none(), "reconnect"_a.none() = true,
          "auto_shutdown"_a.none() = true, "compress"_a.none() = nb::none());
    c.def("api_get_op_result", &api_get_op_result, "self"_a, "request"_a.none(), "reconnect"_a.none() = true,
          "auto_shutdown"_a.none() = true, "compress"_a.none() = nb::none(), "retry_connecting"_a.none() = true);
    c.def("api_get_str", &api_get_str, "self"_a, "request"_a.none(), "reconnect"_a.none() = true,
          "auto_shutdown"_a.none() = true, "compress"_a.none() = nb::none());
    c.def("api_get_df", &api_get_df, "self"_a, "request"_a.none(), "reconnect"_a.none() = true,
          "auto_shutdown"_a.none() = true, "compress"_a.none() = nb::none());
    c.def("api_start_multipart_app_to_node", &api_start_multipart_app_to_node, "self"_a, "request"_a.none(),
          "reconnect"_a.none() = true, "compress"_a.none() = nb::none());
    c.def("api_start_multipart_node_to_app", &api_start_multipart_node_to_app, "self"_a, "request"_a.none(),
          "reconnect"_a.none() = true, "compress"_a.none() = nb::none());
    c.def("api_send_multipart_app_to_node", &api_send_multipart_app_to_node, "self"_a, "message"_a.none(),
          "footer_dict"_a.none() = nb::none(), "compress"_a.none() = nb::none());
    c.def("api_stop_multipart_app_to_node", &api_stop_multipart_app_to_node, "self"_a);
    c.def("_verbose_log_op_result", &verbose_log_op_result, "self"_a, "op_result"_a.none());
    c.def_static("_generate_path_for_node", &generate_path_for_node, "node_path"_a.none(), "client_path"_a.none(),
                 "client_path_to_cut"_a.none() = nb::none());
    c.def_static("_generate_path_for_local", &generate_path_for_local, "node_path"_a.none(), "client_path"_a.none(),
                 "node_path_to_cut"_a.none() = nb::none());
    c.def("api_upload_files", &api_upload_files, "self"_a, "client_path_list"_a.none(), "node_dir_path"_a.none(),
          "client_path_to_cut"_a.none() = nb::none(), "recursive"_a.none() = false,
          "skip_unmodified_files"_a.none() = true);
    c.def("_send_file_in_chunks", &send_file_in_chunks, "self"_a, "client_path"_a.none(), "path_for_node"_a.none(),
          "modified_epoch"_a.none() = nb::none());
    c.def("_wait_until_stored", &wait_until_stored, "self"_a, "file_status_list"_a.none());
    c.def("_api_download_files_request_handler", &api_download_files_request_handler, "self"_a, "file_data"_a.none(),
          "_"_a.none(), "footer_dict"_a.none());
    c.def("api_download_files", &api_download_files, "self"_a, "node_path_list"_a.none(), "client_dir_path"_a.none(),
          "node_path_to_cut"_a.none() = nb::none(), "recursive"_a.none() = false,
          "skip_unmodified_files"_a.none() = true);
    c.def("refresh_system_stat", &refresh_system_stat, "self"_a);
    c.types("__init__", {{"node", "CloudNode"}, {"process_id", "int | None"}, {"client_timeout_sec", "int | None"},
                         {"os_pid", "int"}});
    for (const char *name : {"reset_multi_part_state", "connect", "disconnect", "api_stop_multipart_app_to_node"})
        c.types(name, {{"return", "None"}});
    c.types("_create_response_obj", {{"kvt_response_name", "str"}, {"kvt_response_dict", "dict"}, {"return", "KVTResponse"}});
    c.types("_send_message", {{"return", "None"}});
    c.types("_api_primitive", {{"request", "KVTRequest"}, {"return", "tuple[str | None, dict | None, OPResult]"}});
    c.types("api_get_response", {{"request", "KVTRequest"}, {"compress", "bool | None"}, {"return", "KVTResponse"}});
    c.types("api_get_op_result", {{"request", "KVTRequest"}, {"return", "OPResult"}});
    c.types("api_get_str", {{"request", "KVTRequest"}, {"return", "tuple[str | None, OPResult]"}});
    c.types("api_get_df", {{"request", "KVTRequest"},
                           {"compress", "bool | None"},
                           {"return", "tuple[pandas.DataFrame | None, dict | None, OPResult]"}});
    for (const char *name : {"api_start_multipart_app_to_node", "api_start_multipart_node_to_app"})
        c.types(name, {{"request", "KVTRequest"}, {"compress", "bool | None"}, {"return", "OPResult"}});
    c.types("api_send_multipart_app_to_node",
            {{"message", "str | bytes"}, {"footer_dict", "dict | None"}, {"compress", "bool | None"}, {"return", "None"}});
    c.types("_verbose_log_op_result", {{"op_result", "OPResult"}, {"return", "None"}});
    c.types("_generate_path_for_node",
            {{"node_path", "str"}, {"client_path", "str"}, {"client_path_to_cut", "str | None"}, {"return", "str"}});
    c.types("_generate_path_for_local",
            {{"node_path", "str"}, {"client_path", "str"}, {"node_path_to_cut", "str | None"}, {"return", "str"}});
    c.types("api_upload_files", {{"client_path_list", "list[str]"},
                                 {"node_dir_path", "str"},
                                 {"client_path_to_cut", "str | None"},
                                 {"return", "None"}});
    c.types("_send_file_in_chunks",
            {{"client_path", "str"}, {"path_for_node", "str"}, {"modified_epoch", "float | None"}, {"return", "None"}});
    c.types("_wait_until_stored", {{"file_status_list", "list[FileStatus]"}, {"return", "None"}});
    c.types("_api_download_files_request_handler",
            {{"file_data", "bytes"}, {"_", "OPResult | None"}, {"footer_dict", "dict | None"}, {"return", "None"}});
    c.types("api_download_files", {{"node_path_list", "list[str]"},
                                   {"client_dir_path", "str"},
                                   {"node_path_to_cut", "str | None"},
                                   {"return", "None"}});
    c.types("refresh_system_stat", {{"return", "OPResult"}});
    c.doc("reset_multi_part_state", "Ends any multi-part stream in progress and clears its state.");
    c.doc("connect", "Opens the websocket connection to the worker process's service (TLS unless on\nport 80 or an internal port; through the proxy when configured).");
    c.doc("disconnect", "Closes the connection to the worker's service.");
    c.doc("api_get_response", "Sends `request` and returns the worker's response object.");
    c.doc("api_get_op_result", "Sends `request` and returns the worker's operation result.");
    c.doc("api_get_str", "Sends `request`. Returns (the text the worker answers with, operation result).");
    c.doc("api_get_df", "Sends `request`. Returns (data frame, its metadata, operation result).");
    c.doc("api_start_multipart_app_to_node", "Sends `request` that opens a multi-part stream to the worker.\nReturns the operation result.");
    c.doc("api_start_multipart_node_to_app", "Sends `request` and receives the worker's multi-part answer, each part going to\nthe client's receive handler. Returns the operation result.");
    c.doc("api_send_multipart_app_to_node", "Sends one part of the open multi-part stream, with its footer, to the worker.");
    c.doc("api_stop_multipart_app_to_node", "Ends the multi-part stream to the worker and closes the connection.");
    c.doc("api_upload_files", "Uploads local files or folders into the folder `node_dir_path` of the worker, in\nchunks, skipping unmodified files when asked.");
    c.doc("_wait_until_stored", "Returns once the worker holds every file of `file_status_list` (worker paths)\nwith its size and modification time, the time compared at the step the worker\nreports it in (within 2 s for a time without decimals, as FAT keeps 2-second\nsteps; milliseconds; or within 0.0001 s): the worker may store an upload after\nits stream has ended. Reads the worker's file status for them, each read bounded\nby what is left of `_store_wait_sec`; once that has passed, raises TimeoutError\nnaming the files not seen stored.");
    c.doc("api_download_files", "Downloads files or folders of the worker into the local folder `client_dir_path`,\nskipping unmodified files when asked.");
    c.doc("refresh_system_stat", "Asks the worker for its system statistics and stores them, with its version, on\nthe node. Returns the operation result.");
    c.finish();
}

}  // namespace kvt::socket_caller
