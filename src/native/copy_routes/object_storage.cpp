// Strategies that read object storage from this process: the copy between
// buckets and the download into a local folder. A worker lists the buckets;
// boto3 clients move the data.
#include "native/copy_routes/copy_routes.h"

namespace kvt::copy_routes {

namespace {

nb::object caller_of(nb::handle self) { return nb::getattr(self, KIT_NAME("socket_caller")); }

// Common constructor part of both handlers. The client factory is looked up on the Python object,
// so a subclass can supply its own, and it runs at once: an error in making the source client
// surfaces from the constructor, not from transfer.
void storage_init(nb::handle self, nb::handle socket_caller, nb::handle source_conn_conf, nb::handle target_conn_conf,
                  const Shared &shared) {
    handler_init(self, shared);
    nb::setattr(self, KIT_NAME("socket_caller"), socket_caller);
    nb::setattr(self, KIT_NAME("source_conn_conf"), source_conn_conf);
    nb::setattr(self, KIT_NAME("target_conn_conf"), target_conn_conf);
    nb::setattr(self, KIT_NAME("s3_client"), nb::getattr(self, KIT_NAME("_create_s3_client"))(source_conn_conf));
}

// The attribute names are parameters so that one function can list either side. Configuration and
// paths have to come from the same side, or one account would be searched for the other's keys.
nb::object cloud_listing(nb::handle self, nb::handle conf_field, nb::handle paths_field, nb::handle out_field) {
    nb::object loader = loader_cls("CloudFileStatusLoader")(caller_of(self), nb::getattr(self, conf_field));
    return run_listing(self, loader, nb::getattr(self, paths_field), out_field);
}

nb::object load_cloud_source(nb::handle self) {
    return cloud_listing(self, KIT_NAME("source_conn_conf"), KIT_NAME("source_path_list"),
                         KIT_NAME("source_file_status_list"));
}

// Progress of the running copy or download, under the key of its source object.
void on_cloud_transfer(nb::handle self, nb::handle transferred_length) {
    // boto3 hands its callback a byte count and no object name, so the name comes from
    // current_source_key, which the transfer loops set just before each call. Those calls block,
    // so the field still names the object in flight. A count is the amount since the previous
    // call, not a running total.
    nb::object key = nb::getattr(self, KIT_NAME("current_source_key"));
    if (!key.is_none() && kit::truthy(key)) report(self, key, transferred_length);
}

// ---------------------------------------------------------------- bucket to bucket

bool same_account(nb::handle a, nb::handle b) {
    // All three fields have to match; one difference is enough for a second client. A
    // configuration lacking a field gives None here, not an AttributeError. Buckets are left out
    // of the comparison because a single client can address several of them.
    for (nb::handle field :
         {KIT_NAME("endpoint_url"), KIT_NAME("aws_access_key_id"), KIT_NAME("aws_secret_access_key")})
        if (!text_eq(nb::getattr(a, field, nb::none()), nb::getattr(b, field, nb::none()))) return false;
    return true;
}

void c2c_init(nb::handle self, nb::handle socket_caller, nb::handle source_conn_conf, nb::handle target_conn_conf,
              nb::handle source_path_list, nb::handle target_dir_path, nb::handle on_file_package_transferred,
              nb::handle source_path_to_cut, nb::handle skip_unmodified_files, nb::handle max_files_count) {
    storage_init(self, socket_caller, source_conn_conf, target_conn_conf,
                 {source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                  skip_unmodified_files, max_files_count});
    // The target is written only with its own configuration: the source's
    // client serves both sides only where both name the same account.
    nb::object target_client = same_account(source_conn_conf, target_conn_conf)
                                   ? nb::getattr(self, KIT_NAME("s3_client"))
                                   : nb::getattr(self, KIT_NAME("_create_s3_client"))(target_conn_conf);
    // With matching accounts this is the very same Python object as s3_client, not an equal one.
    // copy_object relies on that identity to pick its route, so calling the factory in both cases
    // would send every copy through this process.
    nb::setattr(self, KIT_NAME("target_s3_client"), target_client);
    nb::setattr(self, KIT_NAME("current_source_key"), nb::none());
}

// The target key of one source key: the cut removed once and the rest joined
// under the target prefix with one "/".
nb::object target_key(nb::handle target_dir_path, nb::handle source_path, nb::handle source_path_to_cut) {
    kit::require_str(target_dir_path, "target_dir_path");
    kit::require_str(source_path, "source_path");
    kit::require_str(source_path_to_cut, "source_path_to_cut", true);
    // With folder "backup", source "data/in/a.txt" and cut "data/in", the cut leaves "/a.txt",
    // lstrip makes it "a.txt" and the result is "backup/a.txt". lstrip takes off every leading
    // slash, so the cut may be given with or without its trailing one.
    return join_one(target_dir_path, cut_first(source_path, source_path_to_cut).attr("lstrip")("/"));
}

// The target listing looks under the prefixes the copies are written to.
nb::list c2c_target_paths(nb::handle self) {
    // c2c_transfer applies the rule of the same name, so a listed object can be found under the
    // key about to be written. FolderFirst fits the parameter order of target_key; both values are
    // strings, so a swapped order would pass the type checks and yield wrong keys.
    return paths_by_rule(self, KIT_NAME("_generate_path_for_target"), RuleOrder::FolderFirst, true);
}

nb::object c2c_load_target(nb::handle self) {
    return cloud_listing(self, KIT_NAME("target_conn_conf"), KIT_NAME("target_path_list"),
                         KIT_NAME("target_file_status_list"));
}

void copy_object(nb::handle self, nb::handle key, nb::handle to_bucket, nb::handle to_key) {
    nb::object source = nb::getattr(self, KIT_NAME("s3_client"));
    nb::object target = nb::getattr(self, KIT_NAME("target_s3_client"));
    nb::object from_bucket = nb::getattr(nb::getattr(self, KIT_NAME("source_conn_conf")), KIT_NAME("s3_bucket"));
    nb::object callback = nb::getattr(self, KIT_NAME("_on_cloud_transfer"));
    if (source.is(target)) {
        nb::dict copy_source;
        copy_source["Bucket"] = from_bucket;
        copy_source["Key"] = key;
        // The managed copy of boto3 runs on the server, in several parts for a large object, so
        // the content does not pass through this process.
        source.attr("copy")(copy_source, to_bucket, to_key, "Callback"_a = callback);
        return;
    }
    // Different accounts: read with the source's client, write with the target's.
    nb::object found = source.attr("get_object")("Bucket"_a = from_bucket, "Key"_a = key);
    // Body is an open network stream. upload_fileobj reads it piece by piece, so an object need
    // not fit in memory, but the stream has to be closed by hand on both ways out.
    nb::object body = found["Body"];
    nb::dict extra;
    // An upload creates a new object that knows nothing of the old one, so user metadata and
    // content type are handed over explicitly. ContentType is added only when present, as boto3
    // rejects None for it.
    extra["Metadata"] = found.attr("get")("Metadata", nb::dict());
    nb::object content_type = found.attr("get")("ContentType");
    if (!content_type.is_none()) extra["ContentType"] = content_type;
    try {
        target.attr("upload_fileobj")(body, to_bucket, to_key, "ExtraArgs"_a = extra, "Callback"_a = callback);
    } catch (...) {
        body.attr("close")();
        throw;
    }
    body.attr("close")();
}

// Objects are copied one at a time, in the order of the source listing. An error stops the loop
// and leaves the objects already copied in place.
void c2c_transfer(nb::handle self) {
    check_file_count(self);
    nb::object rule = nb::getattr(self, KIT_NAME("_generate_path_for_target"));
    nb::object folder = nb::getattr(self, KIT_NAME("target_dir_path"));
    nb::object cut = nb::getattr(self, KIT_NAME("source_path_to_cut"));
    bool skip = kit::truthy(nb::getattr(self, KIT_NAME("skip_unmodified_files")));
    nb::object to_bucket = nb::getattr(nb::getattr(self, KIT_NAME("target_conn_conf")), KIT_NAME("s3_bucket"));
    TargetIndex targets(self);
    for (nb::handle status : nb::getattr(self, KIT_NAME("source_file_status_list"))) {
        nb::object key = nb::getattr(status, KIT_NAME("file_path"));
        nb::object to_key = rule(folder, key, cut);
        // The lookup goes by target key, while size and time are those of the source entry. A
        // match alone does not skip the copy: with skip_unmodified_files off, an unchanged object
        // is written again.
        bool same = targets.unchanged(to_key, nb::getattr(status, KIT_NAME("file_size")),
                                      nb::getattr(status, KIT_NAME("file_epoch")));
        if (same && skip) {
            log_debug(self, kit::concat({nb::str("File not changed, will not be copied. "), key}));
            continue;
        }
        // Set before the copy starts, because callbacks arrive while it runs; set afterwards, the
        // bytes would be credited to the previous object.
        nb::setattr(self, KIT_NAME("current_source_key"), key);
        copy_object(self, key, to_bucket, to_key);
        log_debug(self, kit::concat({nb::str("Saved file "), to_key}));
    }
}

// ---------------------------------------------------------------- object storage to local

void c2l_init(nb::handle self, nb::handle socket_caller, nb::handle source_conn_conf, nb::handle target_conn_conf,
              nb::handle source_path_list, nb::handle target_dir_path, nb::handle on_file_package_transferred,
              nb::handle source_path_to_cut, nb::handle skip_unmodified_files, nb::handle max_files_count) {
    storage_init(self, socket_caller, source_conn_conf, target_conn_conf,
                 {source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                  skip_unmodified_files, max_files_count});
    nb::setattr(self, KIT_NAME("current_source_key"), nb::none());
}

nb::object c2l_load_target(nb::handle self) {
    return run_listing(self, loader_cls("LocalFileStatusLoader")(), nb::getattr(self, KIT_NAME("target_path_list")),
                       KIT_NAME("target_file_status_list"));
}

void c2l_transfer(nb::handle self) {
    check_file_count(self);
    nb::object rule = nb::getattr(self, KIT_NAME("_generate_path_for_local"));
    nb::object folder = nb::getattr(self, KIT_NAME("target_dir_path"));
    nb::object cut = nb::getattr(self, KIT_NAME("source_path_to_cut"));
    nb::object conf = nb::getattr(self, KIT_NAME("source_conn_conf"));
    nb::object path = os_path();
    for (nb::handle status : nb::getattr(self, KIT_NAME("source_file_status_list"))) {
        nb::object key = nb::getattr(status, KIT_NAME("file_path"));
        nb::object local_path = rule(key, folder, cut);
        // A key is free text and can hold ".." segments, so the path is checked against the target
        // folder before a directory is made or a byte written; this has to stay ahead of makedirs.
        require_inside(local_path, folder, key);
        nb::object parent = path.attr("dirname")(local_path);
        // dirname of a bare name such as "a.txt" is "", and makedirs("") raises, so an empty
        // parent is passed over. The exists test is needed because makedirs also raises for a
        // folder that is already there.
        if (kit::truthy(parent) && !kit::truthy(path.attr("exists")(parent)))
            kit::import_attr("os", "makedirs")(parent);
        nb::setattr(self, KIT_NAME("current_source_key"), key);
        nb::object bucket = nb::getattr(conf, KIT_NAME("s3_bucket"));
        kit::check(!bucket.is_none());
        nb::getattr(self, KIT_NAME("s3_client"))
            .attr("download_file")(bucket, key, local_path,
                                   "Callback"_a = nb::getattr(self, KIT_NAME("_on_cloud_transfer")));
    }
}

}  // namespace

void define_object_storage(nb::module_ &m) {
    nb::handle base = handler_base_cls();

    kit::ClassBuilder c2c(m, "CloudToCloudFileTransferHandler", {base});
    def_handler_init(c2c, &c2c_init, "socket_caller"_a.none(), "source_conn_conf"_a.none(),
                     "target_conn_conf"_a.none());
    c2c.def("convert_source_paths_to_target_paths", &c2c_target_paths, "self"_a);
    c2c.def("load_source_file_status", &load_cloud_source, "self"_a);
    c2c.def("load_target_file_status", &c2c_load_target, "self"_a);
    c2c.def("transfer", &c2c_transfer, "self"_a);
    // Static, so the copy loop can fetch it from the instance and call it without passing the
    // handler.
    c2c.def_static("_generate_path_for_target", &target_key, "target_dir_path"_a.none(), "source_path"_a.none(),
                   "source_path_to_cut"_a.none() = nb::none());
    // Exposed as a method so that reading it from the handler gives a bound callable, which boto3
    // can call with the byte count alone.
    c2c.def("_on_cloud_transfer", &on_cloud_transfer, "self"_a, "transferred_length"_a.none());
    c2c.doc("Copies objects within object storage.");
    c2c.doc("transfer", "Copies the objects within object storage.");
    describe_handler_init(c2c);
    describe_strategy(c2c);
    c2c.types("__init__",
              {{"socket_caller", "WebSocketClient"}, {"source_conn_conf", "S3ConnConf"}, {"target_conn_conf", "S3ConnConf"}});
    c2c.types("_generate_path_for_target",
              {{"target_dir_path", "str"}, {"source_path", "str"}, {"source_path_to_cut", "str | None"}, {"return", "str"}});
    c2c.fields({{"socket_caller", "WebSocketClient"},
                {"source_conn_conf", "S3ConnConf"},
                {"target_conn_conf", "S3ConnConf"},
                {"current_source_key", "str | None"}});
    c2c.types("_on_cloud_transfer", {{"transferred_length", "int"}, {"return", "None"}});
    c2c.finish();

    kit::ClassBuilder c2l(m, "CloudToLocalFileTransferHandler", {base});
    def_handler_init(c2l, &c2l_init, "socket_caller"_a.none(), "source_conn_conf"_a.none(),
                     "target_conn_conf"_a.none());
    c2l.def(
        "convert_source_paths_to_target_paths",
        [](nb::handle self) {
            return paths_by_rule(self, KIT_NAME("_generate_path_for_local"), RuleOrder::SourceFirst, false);
        },
        "self"_a);
    c2l.def("load_source_file_status", &load_cloud_source, "self"_a);
    c2l.def("load_target_file_status", &c2l_load_target, "self"_a);
    c2l.def("transfer", &c2l_transfer, "self"_a);
    c2l.def("_on_cloud_transfer", &on_cloud_transfer, "self"_a, "transferred_length"_a.none());
    c2l.doc("Downloads objects from object storage to the local disk.");
    c2l.doc("transfer", "Downloads the objects to the local disk, skipping unmodified ones when asked.");
    describe_handler_init(c2l);
    describe_strategy(c2l);
    c2l.types("__init__", {{"socket_caller", "WebSocketClient"},
                           {"source_conn_conf", "S3ConnConf"},
                           {"target_conn_conf", "LocalFileConnConf"}});
    c2l.fields({{"socket_caller", "WebSocketClient"},
                {"source_conn_conf", "S3ConnConf"},
                {"target_conn_conf", "LocalFileConnConf"},
                {"current_source_key", "str | None"}});
    c2l.types("_on_cloud_transfer", {{"transferred_length", "int"}, {"return", "None"}});
    c2l.finish();
}

}  // namespace kvt::copy_routes
