// FileTransferManager: builds the strategy of a definition's direction with a
// socket client to the right worker, lists both sides, runs the transfer and
// keeps its state; the worker processes it obtains end with the transfer.
// FileTransferManagerFactory: single-file transfers to and from a worker.
#include "native/copy_director/copy_director.h"

namespace kvt::copy_director {

namespace {

nb::object routes(const char *name) { return kit::import_attr("korvantacore.copy_routes", name); }
nb::object broker() { return kit::import_attr("korvantacore.endpoint_broker", "endpoint_broker_glbl"); }
nb::object op_result() { return kit::import_attr("korvantacore.base_terms", "OPResult"); }
nb::object field(nb::handle obj, nb::handle name) { return nb::getattr(obj, name); }

void manager_init(nb::handle self, nb::handle file_transfer_def, nb::handle on_file_package_transferred) {
    nb::setattr(self, KIT_NAME("logger"), kit::logger("CORE"));
    nb::setattr(self, KIT_NAME("file_transfer_def"), file_transfer_def);
    nb::setattr(self, KIT_NAME("on_file_package_transferred"), on_file_package_transferred);
    nb::setattr(self, KIT_NAME("status"), transfer_status("INITIAL"));
    nb::setattr(self, KIT_NAME("handler"), nb::none());
    // Socket clients whose worker processes this manager obtained and has not ended yet.
    nb::setattr(self, KIT_NAME("_worker_clients"), nb::list());
}

// ---------------------------------------------------------------- worker processes

nb::object create_socket_caller(nb::handle self, nb::handle node) {
    nb::tuple made = nb::borrow<nb::tuple>(broker().attr("create_process")(node));
    nb::object client = made[0];
    nb::object result = made[2];
    if (kit::truthy(result.attr("error"))) kit::raise(PyExc_ConnectionError, kit::str(result.attr("msg")));
    if (client.is_none()) kit::raise(PyExc_ConnectionError, "Could not create connection. (socket_caller)");
    nb::borrow<nb::list>(field(self, KIT_NAME("_worker_clients"))).append(client);
    return client;
}

// Closes the client's connection and ends its worker process. Failures are
// logged: they never change the outcome of the transfer.
void end_worker_process(nb::handle self, nb::handle client) {
    nb::object logger = field(self, KIT_NAME("logger"));
    nb::object process_id = nb::getattr(client, KIT_NAME("process_id"), nb::none());
    try {
        client.attr("disconnect")();
    } catch (nb::python_error &) {
    }
    try {
        nb::object result = broker().attr("kill_process")("node"_a = field(client, KIT_NAME("node")),
                                                          "process_id"_a = process_id, "kill_async"_a = true);
        if (!kit::truthy(result.attr("success")))
            logger.attr("warning")(kit::concat({nb::str("Could not end worker process "), kit::str(process_id),
                                                nb::str(" after the transfer. "), kit::str(result.attr("msgs"))}));
    } catch (nb::python_error &e) {
        kit::HandledException handled(e.value());
        logger.attr("warning")(kit::concat({nb::str("Could not end worker process "), kit::str(process_id),
                                            nb::str(" after the transfer.")}),
                               "exc_info"_a = true);
    }
}

// Ends the processes of the clients obtained from index `from` on, except `keep`.
void end_worker_processes(nb::handle self, Py_ssize_t from = 0, nb::handle keep = nb::handle()) {
    nb::list clients = nb::borrow<nb::list>(field(self, KIT_NAME("_worker_clients")));
    nb::list kept;
    for (Py_ssize_t i = 0; i < (Py_ssize_t)clients.size(); ++i) {
        nb::object client = clients[i];
        if (i < from || (keep.is_valid() && client.is(keep)))
            kept.append(client);
        else
            end_worker_process(self, client);
    }
    nb::setattr(self, KIT_NAME("_worker_clients"), kept);
}

nb::object client_of(nb::handle handler) {
    if (handler.is_none()) return nb::none();
    return nb::getattr(handler, KIT_NAME("socket_caller"), nb::none());
}

bool is_live(nb::handle self, nb::handle client) {
    for (nb::handle c : field(self, KIT_NAME("_worker_clients")))
        if (c.is(client)) return true;
    return false;
}

// A handler whose worker process was ended (by an earlier transfer or a failed
// preparation) gets a new one before it runs again.
void revive_worker_process(nb::handle self, nb::handle handler) {
    nb::object client = client_of(handler);
    if (client.is_none() || is_live(self, client)) return;
    nb::setattr(handler, KIT_NAME("socket_caller"), create_socket_caller(self, field(client, KIT_NAME("node"))));
}

// ---------------------------------------------------------------- choosing the handler

nb::object handler_of(nb::handle self) {
    nb::object d = field(self, KIT_NAME("file_transfer_def"));
    nb::object type = field(d, KIT_NAME("file_transfer_type"));
    nb::object source_node = field(d, KIT_NAME("source_node")), target_node = field(d, KIT_NAME("target_node"));
    nb::object source_conf = field(d, KIT_NAME("source_conn_conf")),
               target_conf = field(d, KIT_NAME("target_conn_conf"));
    nb::dict common;
    common["source_path_list"] = field(d, KIT_NAME("source_path_list"));
    common["target_dir_path"] = field(d, KIT_NAME("target_dir_path"));
    common["on_file_package_transferred"] = field(self, KIT_NAME("on_file_package_transferred"));
    common["source_path_to_cut"] = field(d, KIT_NAME("source_path_to_cut"));
    common["skip_unmodified_files"] = field(d, KIT_NAME("skip_unmodified_files"));
    common["max_files_count"] = field(d, KIT_NAME("max_files_count"));
    auto is = [&](const char *member) {
        int r = PyObject_RichCompareBool(type.ptr(), transfer_type(member).ptr(), Py_EQ);
        if (r < 0) throw nb::python_error();
        return r != 0;
    };
    auto socket_to = [&](nb::handle node) { return nb::getattr(self, KIT_NAME("_create_socket_caller"))(node); };
    auto build = [&](const char *cls, std::initializer_list<std::pair<const char *, nb::handle>> own) {
        nb::dict kwargs;
        for (const auto &[name, value] : own) kwargs[name] = value;
        for (auto [k, v] : common) kwargs[k] = v;
        return routes(cls)(**kwargs);
    };
    nb::object s3 = conn_conf_cls("S3ConnConf"), local = conn_conf_cls("LocalFileConnConf"),
               worker = conn_conf_cls("WorkerFileConnConf");

    if (is("LOCAL_TO_NODE")) {
        kit::check(!target_node.is_none());
        nb::object caller = socket_to(target_node);
        return build("LocalToWorkerFileTransferHandler", {{"socket_caller", caller}});
    }
    if (is("NODE_TO_LOCAL")) {
        kit::check(!source_node.is_none());
        nb::object caller = socket_to(source_node);
        return build("NodeToLocalFileTransferHandler", {{"socket_caller", caller}});
    }
    if (is("LOCAL_TO_LOCAL")) return build("LocalToLocalFileTransferHandler", {});
    if (is("LOCAL_TO_CLOUD")) {
        kit::check(!target_node.is_none());
        nb::object caller = socket_to(target_node);
        return build("LocalToCloudFileTransferHandler", {{"socket_caller", caller}, {"target_conn_conf", target_conf}});
    }
    if (is("CLOUD_TO_CLOUD")) {
        kit::check(!source_node.is_none());
        nb::object caller = socket_to(source_node);
        kit::check(is_instance(source_conf, s3));
        kit::check(is_instance(target_conf, s3));
        return build("CloudToCloudFileTransferHandler",
                     {{"socket_caller", caller}, {"source_conn_conf", source_conf}, {"target_conn_conf", target_conf}});
    }
    if (is("CLOUD_TO_LOCAL")) {
        kit::check(!source_node.is_none());
        nb::object caller = socket_to(source_node);
        kit::check(is_instance(source_conf, s3));
        kit::check(is_instance(target_conf, local));
        return build("CloudToLocalFileTransferHandler",
                     {{"socket_caller", caller}, {"source_conn_conf", source_conf}, {"target_conn_conf", target_conf}});
    }
    if (is("NODE_TO_SAME_NODE")) {
        bool same = false;
        if (!source_node.is_none() && !target_node.is_none()) {
            int r = PyObject_RichCompareBool(source_node.ptr(), target_node.ptr(), Py_EQ);
            if (r < 0) throw nb::python_error();
            same = r != 0;
        }
        kit::check(same);
        kit::check(is_instance(source_conf, worker));
        kit::check(is_instance(target_conf, worker));
        kit::check(!source_node.is_none());
        nb::object caller = socket_to(source_node);
        return build("WorkerToSameWorkerFileTransferHandler",
                     {{"socket_caller", caller}, {"source_conn_conf", source_conf}});
    }
    if (is("NODE_TO_CLOUD")) {
        kit::check(is_instance(source_conf, worker));
        kit::check(is_instance(target_conf, s3));
        kit::check(!source_node.is_none());
        nb::object caller = socket_to(source_node);
        return build("NodeToCloudFileTransferHandler", {{"socket_caller", caller}, {"target_conn_conf", target_conf}});
    }
    kit::raise(PyExc_NotImplementedError,
               kit::concat({nb::str("File transfer type: "), kit::str(type), nb::str(" not supported.")}));
}

// ---------------------------------------------------------------- running

nb::object get_ready(nb::handle self) {
    Py_ssize_t before = (Py_ssize_t)nb::borrow<nb::list>(field(self, KIT_NAME("_worker_clients"))).size();
    nb::object handler;
    try {
        handler = nb::getattr(self, KIT_NAME("_get_handler"))();
    } catch (...) {
        end_worker_processes(self, before);
        throw;
    }
    nb::setattr(self, KIT_NAME("handler"), handler);
    nb::object client = client_of(handler);
    end_worker_processes(self, 0, client.is_none() ? nb::handle() : nb::handle(client));

    // A preparation that fails leaves no worker process behind.
    auto give_up = [&] {
        if (!client.is_none() && is_live(self, client)) end_worker_processes(self);
    };
    nb::object result;
    try {
        result = handler.attr("load_source_file_status")();
        if (!kit::truthy(result.attr("success"))) {
            give_up();
            return result;
        }
        result = handler.attr("load_target_file_status")();
        if (!kit::truthy(result.attr("success"))) {
            give_up();
            return result;
        }
    } catch (...) {
        give_up();
        throw;
    }
    nb::setattr(self, KIT_NAME("status"), transfer_status("READY"));
    return result;
}

nb::object run_transfer(nb::handle self) {
    if (field(self, KIT_NAME("status")).is(transfer_status("INITIAL"))) {
        nb::getattr(self, KIT_NAME("get_ready"))();
        if (!field(self, KIT_NAME("status")).is(transfer_status("READY")) || field(self, KIT_NAME("handler")).is_none())
            return op_result()("error"_a = true, "msg"_a = "Couldn't start transfer. FileTransfer is not ready.");
    }
    nb::object handler = field(self, KIT_NAME("handler"));
    kit::check(!handler.is_none());
    nb::setattr(self, KIT_NAME("status"), transfer_status("IN_PROGRESS"));
    nb::object result;
    try {
        revive_worker_process(self, handler);
        handler.attr("transfer")();
        nb::setattr(self, KIT_NAME("status"), transfer_status("FINISHED"));
        result = op_result()("success"_a = true, "msg"_a = "Transfer finished successfully");
    } catch (...) {
        {
            kit::HandledException handled(kit::exception_in_flight());
            field(self, KIT_NAME("logger")).attr("error")("Transfer stopped with error", "exc_info"_a = true);
        }
        nb::setattr(self, KIT_NAME("status"), transfer_status("STOPPED_WITH_ERROR"));
        nb::dict flags;
        flags["error"] = true;
        result = kit::error_result("Transfer stopped with error", flags);
    }
    end_worker_processes(self);
    return result;
}

// ---------------------------------------------------------------- factory

nb::object single_file_manager(nb::handle file_path, nb::handle target_dir_path, nb::handle node, bool download) {
    kit::require_str(file_path, "file_path");
    kit::require_str(target_dir_path, "target_dir_path");
    nb::list sources;
    sources.append(file_path);
    nb::object cut = kit::import_attr("posixpath", "dirname")(file_path);
    nb::object worker = conn_conf_cls("WorkerFileConnConf")(), local = conn_conf_cls("LocalFileConnConf")();
    nb::object definition = definition_cls()(
        "source_conn_conf"_a = download ? worker : local, "source_node"_a = download ? nb::borrow(node) : nb::none(),
        "target_conn_conf"_a = download ? local : worker, "target_node"_a = download ? nb::none() : nb::borrow(node),
        "source_path_list"_a = sources, "target_dir_path"_a = target_dir_path, "source_path_to_cut"_a = cut,
        "skip_unmodified_files"_a = false);
    return kit::import_attr("korvantacore.copy_director", "FileTransferManager")(definition);
}

}  // namespace

void define_manager(nb::module_ &m) {
    kit::ClassBuilder c(m, "FileTransferManager");
    c.doc("Runs one file transfer with the handler of its direction, and tells its state.");
    c.def("__init__", &manager_init, "self"_a, "file_transfer_def"_a.none(),
          "on_file_package_transferred"_a.none() = nb::none());
    c.def("get_ready", &get_ready, "self"_a);
    c.def("transfer", &run_transfer, "self"_a);
    c.def("_get_handler", &handler_of, "self"_a);
    c.def("_create_socket_caller", &create_socket_caller, "self"_a, "node"_a.none());
    c.doc("get_ready", "Chooses the handler for the transfer's direction, starts the worker processes it\nneeds and loads the file status of source and target. Returns the operation\nresult; on success the transfer is ready.");
    c.doc("transfer", "Runs the transfer, getting it ready first when needed. Returns the operation\nresult; a failure is logged and gives an error result, not an exception.");
    c.fields({{"file_transfer_def", "FileTransferDef"},
              {"on_file_package_transferred", "Callable[[str, int], None] | None"},
              {"status", "FileTransferStatus"},
              {"handler", "FileTransferHandler | None"}});
    c.types("__init__", {{"file_transfer_def", "FileTransferDef"},
                         {"on_file_package_transferred", "Callable[[str, int], None] | None"},
                         {"return", "None"}});
    c.types("get_ready", {{"return", "OPResult"}});
    c.types("transfer", {{"return", "OPResult"}});
    c.types("_get_handler", {{"return", "FileTransferHandler"}});
    c.types("_create_socket_caller", {{"node", "CloudNode"}, {"return", "WebSocketClient"}});
    c.finish();

    kit::ClassBuilder f(m, "FileTransferManagerFactory");
    f.doc("Makes file transfer managers for each direction.");
    f.def_static(
        "create_download_from_worker_file_transfer_manager",
        [](nb::handle file_path, nb::handle target_dir_path, nb::handle node) {
            return single_file_manager(file_path, target_dir_path, node, true);
        },
        "file_path"_a.none(), "target_dir_path"_a.none(), "node"_a.none());
    f.def_static(
        "create_upload_to_worker_file_transfer_manager",
        [](nb::handle file_path, nb::handle target_dir_path, nb::handle node) {
            return single_file_manager(file_path, target_dir_path, node, false);
        },
        "file_path"_a.none(), "target_dir_path"_a.none(), "node"_a.none());
    f.doc("create_download_from_worker_file_transfer_manager", "A manager that downloads the file `file_path` of worker `node` into the local\nfolder `target_dir_path`.");
    f.doc("create_upload_to_worker_file_transfer_manager", "A manager that uploads the local file `file_path` into the folder\n`target_dir_path` of worker `node`.");
    for (const char *name :
         {"create_download_from_worker_file_transfer_manager", "create_upload_to_worker_file_transfer_manager"})
        f.types(name, {{"file_path", "str"}, {"target_dir_path", "str"}, {"node", "CloudNode"},
                       {"return", "FileTransferManager"}});
    f.finish();
}

}  // namespace kvt::copy_director
