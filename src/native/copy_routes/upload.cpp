// Chunked uploads of local files over one app-to-worker stream: the abstract
// UploadFileTransferHandler and its two targets, a worker's disk and object
// storage relayed by the worker.
#include "native/copy_routes/copy_routes.h"

namespace kvt::copy_routes {

namespace {

nb::object caller_of(nb::handle self) { return nb::getattr(self, KIT_NAME("socket_caller")); }

void upload_init(nb::handle self, nb::handle socket_caller, nb::handle source_path_list, nb::handle target_dir_path,
                 nb::handle on_file_package_transferred, nb::handle source_path_to_cut,
                 nb::handle skip_unmodified_files, nb::handle max_files_count) {
    // The six shared values are passed by position and are all plain handles, so two swapped names
    // would compile and surface only as wrong attributes on the handler.
    handler_init(self, {source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                        skip_unmodified_files, max_files_count});
    nb::setattr(self, KIT_NAME("socket_caller"), socket_caller);
}

// The target path of one source path: the cut removed once, separators made
// "/", joined under the folder with one "/", doubled slashes and blanks tidied.
nb::object path_for_target(nb::handle target_dir_path, nb::handle source_path, nb::handle source_path_to_cut) {
    kit::require_str(target_dir_path, "target_dir_path");
    kit::require_str(source_path, "source_path");
    kit::require_str(source_path_to_cut, "source_path_to_cut", true);
    // The cut is matched against the path as it was given, before any separator is changed, so a
    // Windows cut needs its backslashes. With source "C:\data\my file.txt", cut "C:\data" and
    // folder "/srv/in" the rest is "\my file.txt", then "/my file.txt", and the result
    // "/srv/in/my_file.txt". Without a cut, "C:\data\a.txt" turns into "C//data/a.txt", and the
    // doubled slash is folded below.
    nb::object rest = cut_first(source_path, source_path_to_cut);
    rest = rest.attr("replace")("\\", "/").attr("replace")(":", "/");
    nb::object joined = join_one(target_dir_path, rest);
    return joined.attr("replace")("//", "/").attr("replace")(" ", "_");
}

nb::list convert_paths(nb::handle self) {
    // transfer applies the rule of the same name, so the target listing and the upload speak of
    // the same paths.
    return paths_by_rule(self, KIT_NAME("_generate_path_for_target"), RuleOrder::FolderFirst, false);
}

nb::object load_source(nb::handle self) {
    return run_listing(self, loader_cls("LocalFileStatusLoader")(), nb::getattr(self, KIT_NAME("source_path_list")),
                       KIT_NAME("source_file_status_list"));
}

// Sends one file as a run of parts, each with a footer that tells the receiver where it belongs.
// transfer calls this through its Python name, so a subclass can replace it. It expects an open
// stream and neither opens nor ends one.
void send_file_in_chunks(nb::handle self, nb::handle source_path, nb::handle target_path, nb::handle modified_epoch) {
    kit::require_str(source_path, "source_path");
    kit::require_str(target_path, "path_for_target");
    kit::require_exact(modified_epoch, &PyFloat_Type, "modified_epoch", true);
    nb::object footer_key_for_target = nb::getattr(self, KIT_NAME("_get_footer_key_for_target_path"))();
    nb::object path = nb::borrow(source_path);
    // Only the leading "~" is expanded: "~/a~b.txt" keeps its second one. From here on the
    // expanded path is used for opening, logging and progress.
    if (kit::truthy(path.attr("startswith")("~")))
        path = path.attr("replace")("~", os_path().attr("expanduser")("~"), 1);

    nb::object chunk_key = footer_key("FILE_CHUNK"), epoch_key = footer_key("FILE_MODIFIED_EPOCH");
    // An epoch of 0.0 is treated like None: the footer then carries no time.
    bool with_epoch = !modified_epoch.is_none() && kit::truthy(modified_epoch);
    nb::object settings = nb::getattr(self, KIT_NAME("base_settings"));
    nb::object send = caller_of(self).attr("api_send_multipart_app_to_node");
    nb::object logger = nb::getattr(self, KIT_NAME("logger"));
    nb::object first_line = kit::concat({nb::str("Sending file "), path, nb::str(" ")});
    nb::object later_line = kit::concat({first_line, nb::str(" additional chunk")});
    nb::object mib = nb::int_(1024 * 1024);

    nb::object file = kit::import_attr("builtins", "open")(path, "rb");
    nb::object read = file.attr("read");
    try {
        // Records that a part has gone out. With a chunk setting of 8, a file of 20 MiB gives
        // parts of 8, 8 and 4 MiB, and a fourth read returning nothing ends the loop. An empty
        // file gets past the first test because nothing was sent yet, goes out as one part of 0
        // bytes and ends at the last test.
        bool more = false;
        for (;;) {
            nb::object chunk = read(settings.attr("cloud__upload_chunk_mb") * mib);
            Py_ssize_t n = PyObject_Length(chunk.ptr());
            if (n < 0) throw nb::python_error();
            // An empty file still goes as one empty part, so that the worker creates it.
            if (n == 0 && more) break;
            nb::dict footer;
            footer[footer_key_for_target] = target_path;
            // The first part lacks the flag and later ones carry it; in the other direction,
            // save_part reads the same two states as "start the file" and "append".
            if (more) footer[chunk_key] = true;
            if (with_epoch) footer[epoch_key] = modified_epoch;
            logger.attr("debug")(more ? later_line : first_line);
            send(chunk, footer);
            // Drops this reference to the buffer before the progress report runs; the length is
            // already in n.
            chunk = nb::object();
            // Reported after the send has returned, with the size of this part and not the total
            // so far.
            report(self, path, nb::int_(n));
            more = true;
            if (n == 0) break;
        }
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// Ends the client's stream state after a failure: multi-part modes off, the
// stop marker sent when the stream was open, the connection closed. Errors of
// a dead connection are not allowed to hide the failure that brought us here.
void abandon_stream(nb::handle caller, bool stream_open) {
    // With an open stream, a successful stop ends the work here and keeps the connection.
    // disconnect is reached when no stream was open or when the reset or the stop raised. Python
    // errors are swallowed, so the calling code can go on to raise its own failure.
    try {
        caller.attr("reset_multi_part_state")();
        if (stream_open) {
            caller.attr("api_stop_multipart_app_to_node")();
            return;
        }
    } catch (nb::python_error &) {
    }
    try {
        caller.attr("disconnect")();
    } catch (nb::python_error &) {
    }
}

void transfer(nb::handle self) {
    // Built first because a subclass may refuse here: cloud_request checks its configuration at
    // this point, before the stream is opened.
    nb::object request = nb::getattr(self, KIT_NAME("create_api_request"))();
    // Everything that can refuse the transfer is checked before anything is sent.
    check_file_count(self);
    nb::object listed = nb::getattr(self, KIT_NAME("source_file_status_list"));
    bool skip = kit::truthy(nb::getattr(self, KIT_NAME("skip_unmodified_files")));
    // The comparison needs a target listing only when skipping is on and there is something to
    // send.
    if (skip && kit::truthy(listed)) kit::check(!nb::getattr(self, KIT_NAME("target_file_status_list")).is_none());

    nb::object caller = caller_of(self);
    nb::object started = caller.attr("api_start_multipart_app_to_node")(request, "reconnect"_a = false);
    if (!kit::truthy(started.attr("success")) && kit::assertions_enabled()) {
        // The stream was never opened, so there is no stop marker to send and the connection is
        // closed instead.
        abandon_stream(caller, false);
        kit::check(false);
    }

    // Parts addressed to the worker's disk may be stored after the stream has
    // ended, while callers use the files at once: they are read back.
    bool to_worker_disk = kit::equals(nb::getattr(self, KIT_NAME("_get_footer_key_for_target_path"))(),
                                      footer_key("NODE_PATH"));
    nb::list on_target;
    try {
        nb::object rule = nb::getattr(self, KIT_NAME("_generate_path_for_target"));
        nb::object send = nb::getattr(self, KIT_NAME("_send_file_in_chunks"));
        nb::object folder = nb::getattr(self, KIT_NAME("target_dir_path"));
        nb::object cut = nb::getattr(self, KIT_NAME("source_path_to_cut"));
        // Built inside the try block: the stream is open by now, and a failure here has to end it
        // too.
        TargetIndex targets(self);
        for (nb::handle status : listed) {
            nb::object source_path = nb::getattr(status, KIT_NAME("file_path"));
            nb::object size = nb::getattr(status, KIT_NAME("file_size"));
            nb::object modified = nb::getattr(status, KIT_NAME("file_epoch"));
            nb::object target_path = rule(folder, source_path, cut);
            // The comparison runs only when skipping is on. It looks up the target path, not the
            // source path, with the size and time of the local file.
            if (skip && targets.unchanged(target_path, size, modified)) {
                log_debug(self, kit::concat({nb::str("File not changed, will not be sent. "), source_path}));
                continue;
            }
            send(source_path, target_path, modified);
            if (to_worker_disk) {
                // The copied entry has just its path exchanged: size and time stay those of the
                // local file, and the entry in source_file_status_list is left as it was. Skipped
                // files are not collected, as nothing was sent for them.
                nb::dict update;
                update[KIT_NAME("file_path")] = target_path;
                on_target.append(status.attr("model_copy")("update"_a = update));
            }
            log_debug(self, kit::concat({nb::str("Sent file: "), source_path}));
        }
    } catch (...) {
        abandon_stream(caller, true);
        throw;
    }
    caller.attr("reset_multi_part_state")();
    caller.attr("api_stop_multipart_app_to_node")();
    // Reading back comes last, when all parts have been sent and the stop marker is out.
    if (to_worker_disk) caller.attr("_wait_until_stored")(on_target);
}

// ---------------------------------------------------------------- the two targets

nb::object worker_request(nb::handle) { return wire_type("UploadFilesRequest")(); }

// This key is what makes transfer collect the sent files and wait for them; the cloud target has
// another key and returns after the stop marker.
nb::object worker_footer_key(nb::handle) { return footer_key("NODE_PATH"); }

nb::object worker_load_target(nb::handle self) {
    return run_listing(self, loader_cls("WorkerFileStatusLoader")(caller_of(self)),
                       nb::getattr(self, KIT_NAME("target_path_list")), KIT_NAME("target_file_status_list"));
}

void cloud_init(nb::handle self, nb::handle socket_caller, nb::handle target_conn_conf, nb::handle source_path_list,
                nb::handle target_dir_path, nb::handle on_file_package_transferred, nb::handle source_path_to_cut,
                nb::handle skip_unmodified_files, nb::handle max_files_count) {
    upload_init(self, socket_caller, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                skip_unmodified_files, max_files_count);
    nb::setattr(self, KIT_NAME("target_conn_conf"), target_conn_conf);
}

nb::object cloud_request(nb::handle self) {
    nb::object conf = nb::getattr(self, KIT_NAME("target_conn_conf"));
    kit::check(is_s3_conf(conf));
    return wire_type("UploadFilesToCloudRequest")("conn_conf"_a = conf);
}

nb::object cloud_footer_key(nb::handle) { return footer_key("CLOUD_PATH"); }

nb::object cloud_load_target(nb::handle self) {
    nb::object loader =
        loader_cls("CloudFileStatusLoader")(caller_of(self), nb::getattr(self, KIT_NAME("target_conn_conf")));
    return run_listing(self, loader, nb::getattr(self, KIT_NAME("target_path_list")),
                       KIT_NAME("target_file_status_list"));
}

}  // namespace

// The base has to be finished before the two targets, which take the class object returned by
// finish as their parent. They fill in the two abstract hooks and add load_target_file_status,
// which is not defined on the base here.
void define_uploads(nb::module_ &m) {
    kit::ClassBuilder c(m, "UploadFileTransferHandler", {handler_base_cls(), kit::import_attr("abc", "ABC")});
    def_handler_init(c, &upload_init, "socket_caller"_a.none());
    def_abstract(c, "create_api_request");
    def_abstract(c, "_get_footer_key_for_target_path");
    c.def("convert_source_paths_to_target_paths", &convert_paths, "self"_a);
    c.def_static("_generate_path_for_target", &path_for_target, "target_dir_path"_a.none(), "source_path"_a.none(),
                 "source_path_to_cut"_a.none() = nb::none());
    c.def("load_source_file_status", &load_source, "self"_a);
    c.def("transfer", &transfer, "self"_a);
    c.def("_send_file_in_chunks", &send_file_in_chunks, "self"_a, "source_path"_a.none(), "path_for_target"_a.none(),
          "modified_epoch"_a.none() = nb::none());
    c.doc("The base of the handlers that upload local files, in chunks.");
    c.doc("transfer", "Uploads the local files in chunks, skipping unmodified ones when asked.");
    c.doc("create_api_request", "The request that opens the upload at the target.");
    describe_handler_init(c);
    describe_strategy(c);
    c.fields({{"socket_caller", "WebSocketClient"}});
    c.types("__init__", {{"socket_caller", "WebSocketClient"}});
    c.types("create_api_request", {{"return", "KVTRequest"}});
    c.types("_get_footer_key_for_target_path", {{"return", "str"}});
    c.types("_generate_path_for_target",
            {{"target_dir_path", "str"}, {"source_path", "str"}, {"source_path_to_cut", "str | None"}, {"return", "str"}});
    c.types("_send_file_in_chunks",
            {{"source_path", "str"}, {"path_for_target", "str"}, {"modified_epoch", "float | None"}, {"return", "None"}});
    nb::object upload = c.finish();
    set_upload_base_cls(upload);

    // Has no constructor of its own: upload_init serves it as inherited.
    kit::ClassBuilder worker(m, "LocalToWorkerFileTransferHandler", {upload});
    worker.def("create_api_request", &worker_request, "self"_a);
    worker.def("_get_footer_key_for_target_path", &worker_footer_key, "self"_a);
    worker.def("load_target_file_status", &worker_load_target, "self"_a);
    worker.doc("Uploads local files to a worker.");
    worker.doc("create_api_request", "The request that opens the upload on the worker.");
    worker.types("create_api_request", {{"return", "UploadFilesRequest"}});
    worker.types("_get_footer_key_for_target_path", {{"return", "str"}});
    describe_strategy(worker);
    worker.finish();

    kit::ClassBuilder cloud(m, "LocalToCloudFileTransferHandler", {upload});
    // target_conn_conf stands second, ahead of the shared arguments, to match the parameter order
    // of cloud_init.
    def_handler_init(cloud, &cloud_init, "socket_caller"_a.none(), "target_conn_conf"_a.none());
    cloud.def("create_api_request", &cloud_request, "self"_a);
    cloud.def("_get_footer_key_for_target_path", &cloud_footer_key, "self"_a);
    cloud.def("load_target_file_status", &cloud_load_target, "self"_a);
    cloud.doc("Uploads local files to object storage, through a worker.");
    cloud.doc("create_api_request", "The request that opens the upload to object storage.");
    describe_handler_init(cloud);
    describe_strategy(cloud);
    cloud.fields({{"target_conn_conf", "ConnConf"}});
    cloud.types("__init__", {{"socket_caller", "WebSocketClient"}, {"target_conn_conf", "ConnConf"}});
    cloud.types("create_api_request", {{"return", "UploadFilesToCloudRequest"}});
    cloud.types("_get_footer_key_for_target_path", {{"return", "str"}});
    cloud.finish();
}

}  // namespace kvt::copy_routes
