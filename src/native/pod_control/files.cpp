// File upload and download: each copy is one transfer definition run by a
// transfer manager, which opens a worker process of its own for it.
#include "native/pod_control/pod_control.h"

namespace kvt::pod_control {

namespace {

nb::object transfer_def(nb::handle source_conn_conf, nb::handle source_node, nb::handle target_conn_conf,
                        nb::handle target_node, nb::handle paths, nb::handle target_dir, nb::handle prefix,
                        nb::handle max_files = nb::handle()) {
    nb::object def = PC_GLOBAL("FileTransferDef");
    nb::kwargs kwargs;
    kwargs["source_conn_conf"] = source_conn_conf;
    kwargs["source_node"] = source_node;
    kwargs["target_conn_conf"] = target_conn_conf;
    kwargs["target_node"] = target_node;
    kwargs["source_path_list"] = paths;
    kwargs["target_dir_path"] = target_dir;
    kwargs["source_path_to_cut"] = prefix;
    // Every file is sent, also one the other side already holds unchanged.
    kwargs["skip_unmodified_files"] = false;
    if (max_files.is_valid()) kwargs["max_files_count"] = max_files;
    return def(**kwargs);
}

nb::object manager_for(nb::handle definition) { return PC_GLOBAL("FileTransferManager")(definition); }

// The source paths of an upload and the local prefix that the worker paths leave out.
std::pair<nb::object, nb::object> upload_sources(nb::handle source) {
    if (contains(source, KIT_NAME(","))) {
        nb::object paths = source.attr("split")(KIT_NAME(","));
        return {paths, folder_part(nb::object(paths[0]))};
    }
    if (kit::truthy(PC_GLOBAL("os").attr("path").attr("isfile")(source))) {
        nb::list paths;
        paths.append(source);
        return {paths, folder_part(source)};
    }
    return {PC_GLOBAL("Worker").attr("_get_all_files")(source), folder_part(source)};
}

}  // namespace

nb::object upload_files(nb::handle self, nb::handle source, nb::handle destination, nb::handle max_files_to_upload) {
    kit::require_str(source, "source");
    kit::require_str(destination, "destination", true);
    kit::require_int(max_files_to_upload, "max_files_to_upload");
    refuse_terminated(self);
    nb::object node = require_node(self);
    nb::object target =
        destination.is_none() ? PC_GLOBAL("CoreDef").attr("UPLOAD_FOLDER_IN_NODE") : nb::borrow(destination);
    auto [paths, prefix] = upload_sources(source);
    kit::check(nb::len(paths) > 0, KIT_NAME("Source path list is empty. No files to upload."));

    nb::object manager =
        manager_for(transfer_def(PC_GLOBAL("LocalFileConnConf")(), nb::none(), PC_GLOBAL("WorkerFileConnConf")(), node,
                                 paths, target, prefix, max_files_to_upload));
    nb::object result = manager.attr("get_ready")();
    if (succeeded(result)) {
        result = manager.attr("transfer")();
        nb::object handler = nb::getattr(manager, KIT_NAME("handler"));
        kit::check(!handler.is_none());
        nb::object statuses = nb::getattr(handler, KIT_NAME("target_file_status_list"));
        if (succeeded(result) && kit::truthy(statuses)) {
            nb::object first = nb::getattr(nb::object(statuses[0]), KIT_NAME("file_path"));
            worker_logger().attr("debug")(concat_str({KIT_NAME("Upload files form folder : "), source,
                                                      KIT_NAME(" to node  ("), first, KIT_NAME(") finished.")}));
            return folder_part(first);
        }
    }
    raise_with(PyExc_RuntimeError, "Error occurred while upload. op_result: ", msgs_of(result));
}

void download_files(nb::handle self, nb::handle source, nb::handle destination) {
    kit::require_str(source, "source");
    kit::require_str(destination, "destination");
    nb::object paths;
    if (contains(source, KIT_NAME(","))) {
        paths = source.attr("split")(KIT_NAME(","));
    } else {
        nb::list one;
        one.append(source);
        paths = one;
    }
    nb::object prefix = folder_part(nb::object(paths[0]));
    nb::object manager =
        manager_for(transfer_def(PC_GLOBAL("WorkerFileConnConf")(), node_of(self), PC_GLOBAL("LocalFileConnConf")(),
                                 nb::none(), paths, destination, prefix));
    nb::object result = manager.attr("get_ready")();
    // A download that could not be prepared is a failed download, as an upload is.
    if (!succeeded(result))
        raise_with(PyExc_RuntimeError, "Error occurred while download. op_result: ", msgs_of(result));
    result = manager.attr("transfer")();
    kit::check(!nb::getattr(manager, KIT_NAME("handler")).is_none());
    if (!succeeded(result))
        raise_with(PyExc_RuntimeError, "Error occurred while download. op_result: ", msgs_of(result));
}

nb::object get_all_files(nb::handle files_dir) {
    kit::require_str(files_dir, "files_dir");
    nb::object path = PC_GLOBAL("os").attr("path");
    nb::list files;
    nb::object names;
    try {
        names = PC_GLOBAL("os").attr("listdir")(files_dir);
    } catch (nb::python_error &e) {
        // Not an existing, readable folder: nothing to list.
        if (!e.matches(PyExc_OSError)) throw;
        return files;
    }
    for (nb::handle name : names) {
        if (kit::truthy(name.attr("startswith")(KIT_NAME(".")))) continue;
        nb::object full = path.attr("join")(files_dir, name);
        if (!kit::truthy(path.attr("isdir")(full))) files.append(full);
    }
    return files;
}

}  // namespace kvt::pod_control
