// APIManager: typed requests to a worker process over a socket client, the
// one handed in or one built for a node and process id; and the class itself.
#include "native/endpoint_broker/endpoint_broker.h"

namespace kvt::endpoint_broker {

namespace {

void init(nb::handle self) { nb::setattr(self, KIT_NAME("cloud_manager"), EB_GLOBAL("cloud_manager_glbl")); }

nb::object api_get_socket_caller(nb::handle node, nb::handle process_id, nb::handle client_timeout_sec,
                                 nb::handle os_pid) {
    kit::require_int(process_id, "process_id", true);
    kit::require_int(client_timeout_sec, "client_timeout_sec", true);
    kit::require_int(os_pid, "os_pid");
    return EB_GLOBAL("WebSocketClient")("node"_a = node, "process_id"_a = process_id,
                                        "client_timeout_sec"_a = client_timeout_sec, "os_pid"_a = os_pid);
}

// The given socket client, or one built for the node and process id.
nb::object client_for(nb::handle self, nb::handle node, nb::handle process_id, nb::handle socket_caller) {
    kit::require_int(process_id, "process_id", true);
    if (!socket_caller.is_none()) return nb::borrow(socket_caller);
    kit::check(!node.is_none(), nb::str(kNoWorker));
    return self.attr("api_get_socket_caller")(node, process_id);
}

nb::object get_response(nb::handle self, nb::handle request, nb::handle node, nb::handle process_id,
                        nb::handle socket_caller, nb::handle reconnect, nb::handle auto_shutdown, nb::handle compress) {
    return client_for(self, node, process_id, socket_caller)
        .attr("api_get_response")(request, "reconnect"_a = reconnect, "auto_shutdown"_a = auto_shutdown,
                                  "compress"_a = compress);
}

nb::object get_op_result(nb::handle self, nb::handle request, nb::handle node, nb::handle process_id,
                         nb::handle socket_caller, nb::handle reconnect, nb::handle auto_shutdown, nb::handle compress,
                         nb::handle retry_connecting) {
    return client_for(self, node, process_id, socket_caller)
        .attr("api_get_op_result")(request, "reconnect"_a = reconnect, "auto_shutdown"_a = auto_shutdown,
                                   "compress"_a = compress, "retry_connecting"_a = retry_connecting);
}

nb::object get_df(nb::handle self, nb::handle request, nb::handle node, nb::handle process_id, nb::handle socket_caller,
                  nb::handle reconnect, nb::handle auto_shutdown, nb::handle compress) {
    return client_for(self, node, process_id, socket_caller)
        .attr("api_get_df")(request, "reconnect"_a = reconnect, "auto_shutdown"_a = auto_shutdown,
                            "compress"_a = compress);
}

nb::object get_str(nb::handle self, nb::handle request, nb::handle node, nb::handle process_id,
                   nb::handle socket_caller, nb::handle reconnect, nb::handle auto_shutdown, nb::handle compress) {
    nb::tuple got = kit::unpack(client_for(self, node, process_id, socket_caller)
                                    .attr("api_get_str")(request, "reconnect"_a = reconnect,
                                                         "auto_shutdown"_a = auto_shutdown, "compress"_a = compress),
                                2);
    nb::object text = got[0];
    return nb::make_tuple(text.is_none() ? nb::object(nb::str("")) : text, got[1]);
}

nb::object start_multipart_node_to_app(nb::handle self, nb::handle request, nb::handle node_to_app_receive_handler,
                                       nb::handle node, nb::handle process_id, nb::handle socket_caller,
                                       nb::handle reconnect, nb::handle compress) {
    nb::object client = client_for(self, node, process_id, socket_caller);
    nb::setattr(client, KIT_NAME("multi_part_node_to_app_receive_handler"), node_to_app_receive_handler);
    return client.attr("api_start_multipart_node_to_app")(request, "reconnect"_a = reconnect, "compress"_a = compress);
}

bool is_webs_error(nb::handle op_result) {
    nb::object details = nb::getattr(op_result, KIT_NAME("details"));
    if (details.is_none()) details = nb::str("");
    if (succeeded(op_result)) return false;
    nb::object lowered = details.attr("lower")();
    int r = PySequence_Contains(lowered.ptr(), KIT_NAME("websocket").ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

}  // namespace

void define_api_manager(nb::module_ &m) {
    kit::ClassBuilder c(m, "APIManager");
    c.doc("Typed requests to workers and their results, file transfers, logs, pings and node launch.");
    c.attr("logger", EB_GLOBAL("get_logger")(EB_GLOBAL("Log").attr("CORE")));
    c.def("__init__", &init, "self"_a);
    c.def_static("api_get_socket_caller", &api_get_socket_caller, "node"_a.none(), "process_id"_a.none() = nb::none(),
                 "client_timeout_sec"_a.none() = nb::none(), "os_pid"_a.none() = -1);
    c.def("get_response", &get_response, "self"_a, "request"_a.none(), "node"_a.none() = nb::none(),
          "process_id"_a.none() = nb::none(), "socket_caller"_a.none() = nb::none(), "reconnect"_a.none() = true,
          "auto_shutdown"_a.none() = true, "compress"_a.none() = nb::none());
    c.def("get_op_result", &get_op_result, "self"_a, "request"_a.none(), "node"_a.none() = nb::none(),
          "process_id"_a.none() = nb::none(), "socket_caller"_a.none() = nb::none(), "reconnect"_a.none() = true,
          "auto_shutdown"_a.none() = true, "compress"_a.none() = nb::none(), "retry_connecting"_a.none() = true);
    c.def("get_df", &get_df, "self"_a, "request"_a.none(), "node"_a.none() = nb::none(),
          "process_id"_a.none() = nb::none(), "socket_caller"_a.none() = nb::none(), "reconnect"_a.none() = true,
          "auto_shutdown"_a.none() = true, "compress"_a.none() = nb::none());
    c.def("get_str", &get_str, "self"_a, "request"_a.none(), "node"_a.none() = nb::none(),
          "process_id"_a.none() = nb::none(), "socket_caller"_a.none() = nb::none(), "reconnect"_a.none() = true,
          "auto_shutdown"_a.none() = true, "compress"_a.none() = nb::none());
    c.def("start_multipart_node_to_app", &start_multipart_node_to_app, "self"_a, "request"_a.none(),
          "node_to_app_receive_handler"_a.none(), "node"_a.none() = nb::none(), "process_id"_a.none() = nb::none(),
          "socket_caller"_a.none() = nb::none(), "reconnect"_a.none() = true, "compress"_a.none() = nb::none());
    c.def_static("is_webs_error", &is_webs_error, "op_result"_a.none());
    c.types("api_get_socket_caller", {{"node", "CloudNode"},
                                      {"process_id", "int | None"},
                                      {"client_timeout_sec", "int | None"},
                                      {"os_pid", "int"},
                                      {"return", "WebSocketClient"}});
    c.types("get_response", {{"request", "KVTRequest"}, {"node", "CloudNode | None"}, {"process_id", "int | None"}, {"socket_caller", "WebSocketClient | None"}, {"compress", "bool | None"}, {"return", "KVTResponse"}});
    c.types("get_op_result", {{"request", "KVTRequest"}, {"node", "CloudNode | None"}, {"process_id", "int | None"}, {"socket_caller", "WebSocketClient | None"}, {"compress", "bool | None"}, {"return", "OPResult"}});
    c.types("get_df", {{"request", "KVTRequest"}, {"node", "CloudNode | None"}, {"process_id", "int | None"}, {"socket_caller", "WebSocketClient | None"}, {"compress", "bool | None"},
                       {"return", "tuple[pandas.DataFrame | None, dict | None, OPResult]"}});
    c.types("get_str", {{"request", "KVTRequest"}, {"node", "CloudNode | None"}, {"process_id", "int | None"}, {"socket_caller", "WebSocketClient | None"}, {"compress", "bool | None"}, {"return", "tuple[str, OPResult]"}});
    c.types("start_multipart_node_to_app", {{"request", "KVTRequest"}, {"return", "OPResult"}});
    c.types("is_webs_error", {{"op_result", "OPResult"}, {"return", "bool"}});
    add_processes(c);
    add_launch(c);
    add_readiness(c);
    add_service_ops(c);
    add_transfers(c);
    c.doc("api_get_socket_caller", "A socket client to `node`, for process `process_id` when given.");
    c.doc("get_response", "Sends `request` to a worker and returns the worker's response object.");
    c.doc("get_op_result", "Sends `request` to a worker and returns its operation result.");
    c.doc("get_df", "Sends `request` to a worker. Returns the data frame it answers with and the\noperation result.");
    c.doc("get_str", "Sends `request` to a worker. Returns the text it answers with (empty when none) and\nthe operation result.");
    c.doc("start_multipart_node_to_app", "Sends `request` and streams the worker's multi-part answer to\n`node_to_app_receive_handler`, one part per call. Returns the operation result.");
    c.doc("is_webs_error", "Whether a failed operation result failed on the websocket connection.");
    c.doc("create_process", "Gives a data-processing process on worker `node`, from the pool when `pool` is set.\nReturns (socket client, process identifier, operation result).");
    c.doc("kill_process", "Ends process `process_id` of worker `node`, in the background by default.\nReturns the operation result.");
    c.doc("kill_processes", "Ends the listed processes of worker `node`, in the background by default.\nReturns the operation result.");
    c.doc("set_node", "Makes `node` the worker used when a request names none.");
    c.doc("launch_node", "Launches a worker node in `region` with the given instance type and settings, and\nwaits for it when asked. Returns (node or None, operation result).");
    c.doc("wait_until_node_to_be_ready", "Waits until a launched node is running and answers pings.\nReturns true when it does, false when it fails or the wait times out.");
    c.doc("ping", "Pings a worker's service. Returns (round-trip seconds, operation result); the\nseconds are None when the ping fails.");
    c.doc("view_logs", "Reads the last `log_size_mb` megabytes of a worker's service log.\nReturns (log text or None, operation result).");
    c.doc("clone_logs", "Asks a worker to clone its service logs. Returns None on success, else the\nfailure message.");
    c.doc("restart_node_svc", "Restarts the service of worker `node`. Returns the operation result.");
    c.doc("terminate_node", "Terminates the worker node `instance_id` of `region`. Returns the operation\nresult; a warning result when the worker is not found.");
    c.doc("upload_files", "Uploads local files or folders to the folder `node_path` of a worker. Returns once\nthe worker holds every file sent; TimeoutError names those it has not stored in time.");
    c.doc("download_files", "Downloads files or folders of a worker to the local folder `client_dir_path`.");
    c.finish();
}

}  // namespace kvt::endpoint_broker
