// File status loaders: the statuses (path, size, modification time) of the
// files under a list of paths on the local disk, on a worker, or in object
// storage listed by a worker.
#include "native/copy_routes/copy_routes.h"

namespace kvt::copy_routes {

namespace {

void loader_init(nb::handle self) { nb::setattr(self, KIT_NAME("logger"), core_logger()); }

nb::tuple load_local(nb::handle, nb::handle path_list) {
    kit::require_list(path_list, "path_list");
    nb::object local_file = kit::import_attr("korvantacore.host_file", "LocalFile");
    nb::object get_status = local_file.attr("get_file_status");
    nb::list found;
    for (nb::handle path : path_list) found.extend(get_status(path, "recursive"_a = true));
    return nb::make_tuple(op_success(), found);
}

void worker_init(nb::handle self, nb::handle socket_caller) {
    loader_init(self);
    nb::setattr(self, KIT_NAME("socket_caller"), socket_caller);
}

nb::tuple load_worker(nb::handle self, nb::handle path_list) {
    kit::require_list(path_list, "path_list");
    nb::object request = wire_type("GetFileStatusRequest")("node_path_list"_a = path_list, "recursive"_a = true);
    nb::object reply = nb::getattr(self, KIT_NAME("socket_caller"))
                           .attr("api_get_response")(request, "reconnect"_a = true, "auto_shutdown"_a = false);
    nb::object result = nb::getattr(reply, KIT_NAME("op_result"));
    kit::check(!result.is_none());
    if (kit::truthy(result.attr("success"))) {
        nb::object listed = nb::getattr(reply, KIT_NAME("file_status_list"));
        if (!listed.is_none()) return nb::make_tuple(result, listed);
    }
    return nb::make_tuple(result, nb::list());
}

void cloud_init(nb::handle self, nb::handle socket_caller, nb::handle conn_conf) {
    loader_init(self);
    nb::setattr(self, KIT_NAME("socket_caller"), socket_caller);
    nb::setattr(self, KIT_NAME("conn_conf"), conn_conf);
}

nb::object to_file_status(nb::handle meta) {
    nb::object key = nb::getattr(meta, KIT_NAME("key"));
    nb::object size = nb::getattr(meta, KIT_NAME("size"));
    nb::object modified = nb::getattr(meta, KIT_NAME("last_modified"));
    return wire_type("FileStatus")(
        "file_path"_a = key.is_none() ? nb::object(nb::str("?")) : key,
        "file_size"_a = size.is_none() ? nb::object(nb::int_(0)) : size,
        "file_epoch"_a = modified.is_none() ? nb::object(nb::float_(0.0)) : modified.attr("timestamp")());
}

nb::list convert_recursive(nb::handle self, nb::handle meta_list) {
    kit::require_list(meta_list, "meta_list");
    nb::object convert = nb::getattr(self, KIT_NAME("_convert_to_file_status"));
    nb::list found;
    for (nb::handle meta : meta_list) {
        if (kit::truthy(nb::getattr(meta, KIT_NAME("is_folder")))) {
            nb::object children = nb::getattr(meta, KIT_NAME("children"));
            if (!children.is_none() && kit::truthy(children))
                found.extend(nb::getattr(self, KIT_NAME("_convert_recursive"))(children));
        } else {
            found.append(convert(meta));
        }
    }
    return found;
}

nb::tuple load_cloud(nb::handle self, nb::handle path_list) {
    kit::require_list(path_list, "path_list");
    nb::object caller = nb::getattr(self, KIT_NAME("socket_caller"));
    nb::object conn_conf = nb::getattr(self, KIT_NAME("conn_conf"));
    nb::object request_cls = wire_type("GetObjectStorageMetaRequest");
    nb::list found;
    for (nb::handle path : path_list) {
        nb::object request = request_cls("conn_conf"_a = conn_conf, "prefix"_a = path);
        nb::object reply = caller.attr("api_get_response")(request, "reconnect"_a = true, "auto_shutdown"_a = false);
        nb::object result = nb::getattr(reply, KIT_NAME("op_result"));
        kit::check(!result.is_none());
        if (!kit::truthy(result.attr("success"))) return nb::make_tuple(result, found);
        nb::object meta_list = nb::getattr(reply, KIT_NAME("meta_list"));
        kit::check(!meta_list.is_none());
        found.extend(nb::getattr(self, KIT_NAME("_convert_recursive"))(meta_list));
    }
    return nb::make_tuple(op_success(), found);
}

}  // namespace

void define_loaders(nb::module_ &m) {
    kit::ClassBuilder base(m, "FileStatusLoader", {kit::import_attr("abc", "ABC")});
    base.doc("The base of the file-status loaders: sizes and times of the files to transfer.");
    base.def("__init__", &loader_init, "self"_a);
    def_abstract(base, "load", "path_list");
    base.doc("load", "Loads the file status of the paths in `path_list`. Returns (operation result, list of file status records).");
    base.types("load", {{"path_list", "list[str]"}});
    nb::object base_cls = base.finish();
    set_loader_cls("FileStatusLoader", base_cls);

    kit::ClassBuilder local(m, "LocalFileStatusLoader", {base_cls});
    local.def("load", &load_local, "self"_a, "path_list"_a.none());
    local.doc("Loads the file status of paths on the local disk.");
    local.doc("load", "Loads the file status of the local paths in `path_list`. Returns (operation result, list of file status records).");
    local.types("load", {{"path_list", "list[str]"}, {"return", "tuple[OPResult, list[FileStatus]]"}});
    set_loader_cls("LocalFileStatusLoader", local.finish());

    kit::ClassBuilder worker(m, "WorkerFileStatusLoader", {base_cls});
    worker.def("__init__", &worker_init, "self"_a, "socket_caller"_a.none());
    worker.def("load", &load_worker, "self"_a, "path_list"_a.none());
    worker.doc("Loads the file status of paths on a worker, through its socket client.");
    worker.doc("load", "Asks the worker for the file status of the paths in `path_list`. Returns (operation result, list of file status records).");
    worker.fields({{"socket_caller", "WebSocketClient"}});
    worker.types("__init__", {{"socket_caller", "WebSocketClient"}, {"return", "None"}});
    worker.types("load", {{"path_list", "list[str]"}, {"return", "tuple[OPResult, list[FileStatus]]"}});
    set_loader_cls("WorkerFileStatusLoader", worker.finish());

    kit::ClassBuilder cloud(m, "CloudFileStatusLoader", {base_cls});
    cloud.def("__init__", &cloud_init, "self"_a, "socket_caller"_a.none(), "conn_conf"_a.none());
    cloud.def("load", &load_cloud, "self"_a, "path_list"_a.none());
    cloud.def("_convert_recursive", &convert_recursive, "self"_a, "meta_list"_a.none());
    cloud.def_static("_convert_to_file_status", &to_file_status, "meta"_a.none());
    cloud.doc("Loads the file status of objects in object storage.");
    cloud.doc("load", "Loads the file status of the object paths in `path_list`. Returns (operation result, list of file status records).");
    cloud.fields({{"socket_caller", "WebSocketClient"}, {"conn_conf", "ConnConf"}});
    cloud.types("__init__", {{"socket_caller", "WebSocketClient"}, {"conn_conf", "ConnConf"}, {"return", "None"}});
    cloud.types("load", {{"path_list", "list[str]"}, {"return", "tuple[OPResult, list[FileStatus]]"}});
    cloud.types("_convert_recursive", {{"meta_list", "list[ObjectStorageMeta]"}, {"return", "list[FileStatus]"}});
    cloud.types("_convert_to_file_status", {{"meta", "ObjectStorageMeta"}, {"return", "FileStatus"}});
    set_loader_cls("CloudFileStatusLoader", cloud.finish());
}

}  // namespace kvt::copy_routes
