// Strategies whose source is a worker: the download into a local folder over
// a worker-to-app stream, and the two transfers the worker carries out itself
// (an upload to object storage and a copy between its own folders).
#include "native/copy_routes/copy_routes.h"

namespace kvt::copy_routes {

namespace {

nb::object caller_of(nb::handle self) { return nb::getattr(self, KIT_NAME("socket_caller")); }

// Serves the source side of all three handlers and, for the copy within one worker, the target
// side as well; the attribute names decide which.
nb::object worker_listing(nb::handle self, nb::handle paths_field, nb::handle out_field) {
    return run_listing(self, loader_cls("WorkerFileStatusLoader")(caller_of(self)), nb::getattr(self, paths_field),
                       out_field);
}

nb::object load_worker_source(nb::handle self) {
    return worker_listing(self, KIT_NAME("source_path_list"), KIT_NAME("source_file_status_list"));
}

// ---------------------------------------------------------------- worker to local

void download_init(nb::handle self, nb::handle socket_caller, nb::handle source_path_list, nb::handle target_dir_path,
                   nb::handle on_file_package_transferred, nb::handle source_path_to_cut,
                   nb::handle skip_unmodified_files, nb::handle max_files_count) {
    handler_init(self, {source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                        skip_unmodified_files, max_files_count});
    nb::setattr(self, KIT_NAME("socket_caller"), socket_caller);
}

nb::list local_paths(nb::handle self) {
    return paths_by_rule(self, KIT_NAME("_generate_path_for_local"), RuleOrder::SourceFirst, false);
}

nb::object load_local_target(nb::handle self) {
    return run_listing(self, loader_cls("LocalFileStatusLoader")(), nb::getattr(self, KIT_NAME("target_path_list")),
                       KIT_NAME("target_file_status_list"));
}

bool has_key(nb::handle mapping, nb::handle key) {
    // On a dict this tests the keys, like Python's "in". -1 means that an exception is pending,
    // which has to be thrown at once instead of being taken for a yes or no.
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Saves one part of the stream under the target folder.
void save_part(nb::handle self, nb::handle file_data, nb::handle, nb::handle footer_dict) {
    // Runs for the parts that come in once download has installed it on the client. It keeps no
    // state between calls: the footer alone says which file the part belongs to, whether it
    // continues that file and when the source was modified. The unnamed argument is not used.
    nb::object node_path_key = footer_key("NODE_PATH");
    // The order of the tests matters: looking up a key in None would raise a TypeError before the
    // check could fail.
    kit::check(!footer_dict.is_none() && kit::truthy(footer_dict) && has_key(footer_dict, node_path_key));
    nb::object chunk_key = footer_key("FILE_CHUNK"), epoch_key = footer_key("FILE_MODIFIED_EPOCH");
    const char *mode = "wb";
    // Only the object True itself selects appending; an absent flag, or a value such as 1, opens
    // with "wb" and empties the file. A file that comes in three parts is thus written as "wb",
    // "ab", "ab", which gives the right content only if its parts arrive in order.
    if (has_key(footer_dict, chunk_key) && nb::object(footer_dict[chunk_key]).ptr() == Py_True) mode = "ab";
    nb::object modified = nb::int_(-1);
    if (has_key(footer_dict, epoch_key)) modified = footer_dict[epoch_key];
    nb::object node_path = footer_dict[node_path_key];
    nb::object folder = nb::getattr(self, KIT_NAME("target_dir_path"));
    // Worked out anew for each part. Node path, folder and cut are the same for all parts of a
    // file, which is how later parts find the file the first one began.
    nb::object local_path = nb::getattr(self, KIT_NAME("_generate_path_for_local"))(
        node_path, folder, nb::getattr(self, KIT_NAME("source_path_to_cut")));
    // The node path arrives over the network, so the resulting path is checked against the target
    // folder before the file is written.
    require_inside(local_path, folder, node_path);

    kit::write_file_part(local_path, file_data, nb::str(mode), modified);
    log_debug(self, kit::concat({nb::str("Saved file "), local_path, nb::str(" file op: "), nb::str(mode)}));
    // Progress counts a part only after it has been written, under the worker's path and not the
    // local one.
    Py_ssize_t n = PyObject_Length(file_data.ptr());
    if (n < 0) throw nb::python_error();
    report(self, node_path, nb::int_(n));
}

// Two ways to name what is wanted. Without skipping, source_path_list goes out as it stands, and
// the recursive flag leaves its folders to the worker. With skipping, the source listing is
// narrowed to the files that differ from the local ones, so that listing has to be loaded first.
void download(nb::handle self) {
    nb::object wanted;
    if (!kit::truthy(nb::getattr(self, KIT_NAME("skip_unmodified_files")))) {
        wanted = nb::getattr(self, KIT_NAME("source_path_list"));
    } else {
        check_file_count(self);
        nb::object rule = nb::getattr(self, KIT_NAME("_generate_path_for_local"));
        nb::object folder = nb::getattr(self, KIT_NAME("target_dir_path"));
        nb::object cut = nb::getattr(self, KIT_NAME("source_path_to_cut"));
        TargetIndex targets(self);
        nb::list files;
        for (nb::handle status : nb::getattr(self, KIT_NAME("source_file_status_list"))) {
            nb::object node_path = nb::getattr(status, KIT_NAME("file_path"));
            nb::object local_path = rule(node_path, folder, cut);
            // A file is compared under the local path it would be saved to; the worker's own path
            // is what goes into the request.
            if (!targets.unchanged(local_path, nb::getattr(status, KIT_NAME("file_size")),
                                   nb::getattr(status, KIT_NAME("file_epoch"))))
                files.append(node_path);
        }
        wanted = files;
    }
    // Reached with an empty path list as well as when every file turned out unchanged. No stream
    // is opened then.
    if (!kit::truthy(wanted)) {
        log_debug(self, nb::str("Have no files to download"));
        return;
    }

    nb::object request = wire_type("DownloadFilesRequest")("node_path_list"_a = wanted, "recursive"_a = true);
    nb::object caller = caller_of(self);
    // The handler must be in place before the stream is started, because parts are delivered to it
    // while the start call below is still running. It is a bound method, so save_part gets this
    // object as self.
    nb::setattr(caller, KIT_NAME("multi_part_node_to_app_receive_handler"),
                nb::getattr(self, KIT_NAME("_api_download_files_request_handler")));
    nb::object result;
    try {
        result = caller.attr("api_start_multipart_node_to_app")(request);
    } catch (...) {
        // The rest of the stream is unread: leave no stale state on the client.
        try {
            // Parts still on their way could be taken for the answer to a later request, so the
            // connection is closed and not merely reset.
            caller.attr("reset_multi_part_state")();
            caller.attr("disconnect")();
        } catch (nb::python_error &) {
        }
        throw;
    }
    if (!kit::truthy(result.attr("success")))
        kit::raise(PyExc_SystemError,
                   kit::concat({nb::str("Cloud not download files. "), kit::str(result.attr("msg"))}));
}

// ---------------------------------------------------------------- requests the worker carries out

// Target paths of the two worker-run transfers: every occurrence of the cut
// removed and the rest joined under the folder with one "/".
nb::list worker_target_paths(nb::handle self) {
    // Unlike the upload rule, this removes the cut wherever it occurs: "/data/a/data/b.txt" with
    // cut "/data" and folder "/out" becomes "/out/a/b.txt", where a single cut would give
    // "/out/a/data/b.txt".
    nb::object folder = nb::getattr(self, KIT_NAME("target_dir_path"));
    nb::object cut = nb::getattr(self, KIT_NAME("source_path_to_cut"));
    nb::list out;
    for (nb::handle path : nb::getattr(self, KIT_NAME("source_path_list"))) {
        kit::check(!cut.is_none());
        out.append(join_one(folder, cut_all(path, cut)));
    }
    return out;
}

// Sends a request the worker answers once it is done; its failure is raised
// with the worker's message, and on success every source file is reported.
void run_on_worker(nb::handle self, nb::handle request, const char *failure) {
    // One request and one answer, with no file content passing through this process. The call
    // therefore yields no progress on the way.
    nb::object result =
        caller_of(self).attr("api_get_op_result")(request, "reconnect"_a = true, "auto_shutdown"_a = false);
    nb::object success = result.attr("success");
    log_debug(self, kit::concat({nb::str("Success : "), kit::str(success), nb::str(" \n Msg : "),
                                 kit::str(result.attr("msg"))}));
    if (!kit::truthy(success))
        kit::raise(PyExc_SystemError, kit::concat({nb::str(failure), kit::str(result.attr("msg"))}));
    // Each file is reported once with its full size. This needs the source listing: the worker is
    // done by now, so a missing one would raise although the files were transferred.
    for (nb::handle status : nb::getattr(self, KIT_NAME("source_file_status_list")))
        report(self, nb::getattr(status, KIT_NAME("file_path")), nb::getattr(status, KIT_NAME("file_size")));
}

void to_cloud_init(nb::handle self, nb::handle socket_caller, nb::handle target_conn_conf, nb::handle source_path_list,
                   nb::handle target_dir_path, nb::handle on_file_package_transferred, nb::handle source_path_to_cut,
                   nb::handle skip_unmodified_files, nb::handle max_files_count) {
    handler_init(self, {source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                        skip_unmodified_files, max_files_count});
    nb::setattr(self, KIT_NAME("socket_caller"), socket_caller);
    nb::setattr(self, KIT_NAME("target_conn_conf"), target_conn_conf);
}

nb::object to_cloud_load_target(nb::handle self) {
    nb::object loader =
        loader_cls("CloudFileStatusLoader")(caller_of(self), nb::getattr(self, KIT_NAME("target_conn_conf")));
    return run_listing(self, loader, nb::getattr(self, KIT_NAME("target_path_list")),
                       KIT_NAME("target_file_status_list"));
}

void to_cloud(nb::handle self) {
    nb::object conf = nb::getattr(self, KIT_NAME("target_conn_conf"));
    kit::check(is_s3_conf(conf));
    check_file_count(self);
    // Carries the source paths, the folder and the cut, not finished target paths: those are left
    // to the worker. worker_target_paths serves the listing on this side, so the two have to agree
    // on the naming.
    nb::object request = wire_type("UploadWorkerFilesRequest")(
        "conn_conf"_a = conf, "source_path_list"_a = nb::getattr(self, KIT_NAME("source_path_list")),
        "target_dir_path"_a = nb::getattr(self, KIT_NAME("target_dir_path")),
        "source_path_to_cut"_a = nb::getattr(self, KIT_NAME("source_path_to_cut")));
    run_on_worker(self, request, "Could not upload files to object storage. ");
}

void same_worker_init(nb::handle self, nb::handle socket_caller, nb::handle source_conn_conf,
                      nb::handle source_path_list, nb::handle target_dir_path, nb::handle on_file_package_transferred,
                      nb::handle source_path_to_cut, nb::handle skip_unmodified_files, nb::handle max_files_count) {
    handler_init(self, {source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                        skip_unmodified_files, max_files_count});
    nb::setattr(self, KIT_NAME("socket_caller"), socket_caller);
    nb::setattr(self, KIT_NAME("source_conn_conf"), source_conn_conf);
}

// Source and target lie on the same worker, so one kind of loader and one connection list both.
nb::object same_worker_load_target(nb::handle self) {
    return worker_listing(self, KIT_NAME("target_path_list"), KIT_NAME("target_file_status_list"));
}

void copy_on_worker(nb::handle self) {
    // run_on_worker walks this list after the copy; testing it here keeps a missing listing from
    // being noticed only when the files have already been copied.
    kit::check(!nb::getattr(self, KIT_NAME("source_file_status_list")).is_none());
    nb::object request =
        wire_type("CopyFilesRequest")("source_path_list"_a = nb::getattr(self, KIT_NAME("source_path_list")),
                                      "target_dir_path"_a = nb::getattr(self, KIT_NAME("target_dir_path")),
                                      "source_path_to_cut"_a = nb::getattr(self, KIT_NAME("source_path_to_cut")));
    run_on_worker(self, request, "Could not copy files. ");
}

}  // namespace

void define_worker_side(nb::module_ &m) {
    nb::handle base = handler_base_cls();

    kit::ClassBuilder down(m, "NodeToLocalFileTransferHandler", {base});
    def_handler_init(down, &download_init, "socket_caller"_a.none());
    down.def("convert_source_paths_to_target_paths", &local_paths, "self"_a);
    down.def("load_source_file_status", &load_worker_source, "self"_a);
    down.def("load_target_file_status", &load_local_target, "self"_a);
    down.def("transfer", &download, "self"_a);
    // Needs to be a Python method because download fetches it by name and hands it to the client.
    // The argument named _ is accepted and ignored.
    down.def("_api_download_files_request_handler", &save_part, "self"_a, "file_data"_a.none(), "_"_a.none(),
             "footer_dict"_a.none());
    down.doc("Downloads files of a worker to the local disk.");
    down.doc("transfer", "Downloads the files from the worker, skipping unmodified ones when asked.");
    describe_handler_init(down);
    describe_strategy(down);
    down.fields({{"socket_caller", "WebSocketClient"}});
    down.types("__init__", {{"socket_caller", "WebSocketClient"}});
    down.types("_api_download_files_request_handler",
               {{"file_data", "bytes"}, {"_", "OPResult | None"}, {"footer_dict", "dict[str, Any] | None"}, {"return", "None"}});
    down.finish();

    kit::ClassBuilder cloud(m, "NodeToCloudFileTransferHandler", {base});
    def_handler_init(cloud, &to_cloud_init, "socket_caller"_a.none(), "target_conn_conf"_a.none());
    // This handler and the next share the path rule and the source listing; they differ in target
    // listing, request and failure text.
    cloud.def("convert_source_paths_to_target_paths", &worker_target_paths, "self"_a);
    cloud.def("load_source_file_status", &load_worker_source, "self"_a);
    cloud.def("load_target_file_status", &to_cloud_load_target, "self"_a);
    cloud.def("transfer", &to_cloud, "self"_a);
    cloud.doc("Copies files of a worker to object storage.");
    cloud.doc("transfer", "Copies the files from the worker to object storage.");
    describe_handler_init(cloud);
    describe_strategy(cloud);
    cloud.fields({{"socket_caller", "WebSocketClient"}, {"target_conn_conf", "ConnConf"}});
    cloud.types("__init__", {{"socket_caller", "WebSocketClient"}, {"target_conn_conf", "ConnConf"}});
    cloud.finish();

    kit::ClassBuilder same(m, "WorkerToSameWorkerFileTransferHandler", {base});
    // The handler's own arguments are listed ahead of the shared ones, in the order of
    // same_worker_init.
    def_handler_init(same, &same_worker_init, "socket_caller"_a.none(), "source_conn_conf"_a.none());
    same.def("convert_source_paths_to_target_paths", &worker_target_paths, "self"_a);
    same.def("load_source_file_status", &load_worker_source, "self"_a);
    same.def("load_target_file_status", &same_worker_load_target, "self"_a);
    same.def("transfer", &copy_on_worker, "self"_a);
    same.doc("Copies files between folders of one worker.");
    same.doc("transfer", "Copies the files on the worker.");
    describe_handler_init(same);
    describe_strategy(same);
    same.fields({{"socket_caller", "WebSocketClient"}, {"source_conn_conf", "WorkerFileConnConf"}});
    same.types("__init__", {{"socket_caller", "WebSocketClient"}, {"source_conn_conf", "WorkerFileConnConf"}});
    same.finish();
}

}  // namespace kvt::copy_routes
