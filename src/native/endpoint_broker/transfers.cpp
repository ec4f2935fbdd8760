// File transfer calls: each upload or download runs on a worker process of
// its own, killed in the background afterwards, also when the transfer fails.
#include "native/endpoint_broker/endpoint_broker.h"

namespace kvt::endpoint_broker {

namespace {

// A new process on the target node: the given client's node, else `node`.
nb::object transfer_client(nb::handle self, nb::handle node, nb::handle socket_caller, const char *failure) {
    nb::object target = nb::borrow(node);
    if (socket_caller.is_none())
        kit::check(!node.is_none(), nb::str(kNoWorker));
    else
        target = nb::getattr(socket_caller, KIT_NAME("node"));
    nb::tuple created = kit::unpack(self.attr("create_process")(target), 3);
    if (!succeeded(created[2])) kit::raise(PyExc_RuntimeError, failure);
    nb::object client = created[0];
    kit::check(!client.is_none());
    return client;
}

void kill(nb::handle self, nb::handle client) {
    self.attr("kill_process")("node"_a = nb::getattr(client, KIT_NAME("node")),
                              "process_id"_a = nb::getattr(client, KIT_NAME("process_id")));
}

// Runs `transfer` on the client, then kills its process whatever happened.
template <typename F>
void run_and_kill(nb::handle self, nb::handle client, F &&transfer) {
    try {
        transfer();
    } catch (...) {
        kill(self, client);
        throw;
    }
    kill(self, client);
}

// The file statuses an upload leaves on the worker: each local file it lists,
// under its worker path, with its size and modification time.
nb::list uploaded_statuses(nb::handle client, nb::handle client_path_list, nb::handle node_path,
                           nb::handle client_path_to_cut, nb::handle recursive) {
    nb::object local_file = kit::import_attr("korvantacore.host_file", "LocalFile");
    nb::object to_node = client.attr("_generate_path_for_node");
    nb::list statuses;
    for (nb::handle path : client_path_list)
        for (nb::handle status : local_file.attr("get_file_status")(path, "recursive"_a = recursive)) {
            if (nb::cast<long long>(nb::getattr(status, KIT_NAME("file_size"))) < 0) continue;
            nb::dict update;
            update[KIT_NAME("file_path")] =
                to_node(node_path, nb::getattr(status, KIT_NAME("file_path")), client_path_to_cut);
            statuses.append(status.attr("model_copy")("update"_a = update));
        }
    return statuses;
}

// The stream ends without an answer and the worker may store its last parts
// later, while callers use the files at once: the upload returns once the
// worker holds them (read back with a time limit).
void upload_files(nb::handle self, nb::handle client_path_list, nb::handle node_path, nb::handle client_path_to_cut,
                  nb::handle recursive, nb::handle skip_unmodified_files, nb::handle node, nb::handle socket_caller) {
    kit::require_list(client_path_list, "client_path_list");
    kit::require_str(node_path, "node_path");
    kit::require_str(client_path_to_cut, "client_path_to_cut", true);
    nb::object client = transfer_client(self, node, socket_caller, "Could not create process for upload operation");
    run_and_kill(self, client, [&] {
        client.attr("api_upload_files")(client_path_list, node_path, client_path_to_cut, recursive,
                                        skip_unmodified_files);
        client.attr("api_stop_multipart_app_to_node")();
        client.attr("_wait_until_stored")(
            uploaded_statuses(client, client_path_list, node_path, client_path_to_cut, recursive));
    });
}

void download_files(nb::handle self, nb::handle node_path_list, nb::handle client_dir_path, nb::handle node_path_to_cut,
                    nb::handle recursive, nb::handle skip_unmodified_files, nb::handle node, nb::handle socket_caller) {
    kit::require_list(node_path_list, "node_path_list");
    kit::require_str(client_dir_path, "client_dir_path");
    kit::require_str(node_path_to_cut, "node_path_to_cut", true);
    nb::object client = transfer_client(self, node, socket_caller, "Could not create process for download operation");
    run_and_kill(self, client, [&] {
        client.attr("api_download_files")(node_path_list, client_dir_path, node_path_to_cut, recursive,
                                          skip_unmodified_files);
    });
}

}  // namespace

void add_transfers(kit::ClassBuilder &c) {
    c.def("upload_files", &upload_files, "self"_a, "client_path_list"_a.none(), "node_path"_a.none(),
          "client_path_to_cut"_a.none() = nb::none(), "recursive"_a.none() = false,
          "skip_unmodified_files"_a.none() = true, "node"_a.none() = nb::none(), "socket_caller"_a.none() = nb::none());
    c.def("download_files", &download_files, "self"_a, "node_path_list"_a.none(), "client_dir_path"_a.none(),
          "node_path_to_cut"_a.none() = nb::none(), "recursive"_a.none() = false,
          "skip_unmodified_files"_a.none() = true, "node"_a.none() = nb::none(), "socket_caller"_a.none() = nb::none());
    c.types("upload_files", {{"client_path_list", "list[str]"},
                             {"node_path", "str"},
                             {"client_path_to_cut", "str | None"},
                             {"node", "CloudNode | None"},
                             {"socket_caller", "WebSocketClient | None"}});
    c.types("download_files", {{"node_path_list", "list[str]"},
                               {"client_dir_path", "str"},
                               {"node_path_to_cut", "str | None"},
                               {"node", "CloudNode | None"},
                               {"socket_caller", "WebSocketClient | None"}});
}

}  // namespace kvt::endpoint_broker
