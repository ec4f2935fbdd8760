// FileTransferHandler: the abstract base of every strategy (shared inputs,
// target paths computed at construction, progress reports, the local path
// rule) and the S3 client it makes for the strategies that read object storage.
#include "native/copy_routes/copy_routes.h"

namespace kvt::copy_routes {

namespace {

void base_init(nb::handle self, nb::handle source_path_list, nb::handle target_dir_path,
               nb::handle on_file_package_transferred, nb::handle source_path_to_cut, nb::handle skip_unmodified_files,
               nb::handle max_files_count) {
    handler_init(self, {source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                        skip_unmodified_files, max_files_count});
}

void send_file_transfer_info(nb::handle self, nb::handle file_path, nb::handle transferred_length) {
    kit::require_str(file_path, "file_path");
    kit::require_int(transferred_length, "transferred_length");
    nb::object callback = nb::getattr(self, KIT_NAME("on_file_package_transferred"));
    if (kit::truthy(callback)) callback(file_path, transferred_length);
}

// A boto3 S3 client for one configuration, following the proxy and TLS settings.
nb::object create_s3_client(nb::handle self, nb::handle conn_conf) {
    nb::object session = kit::import_attr("boto3", "Session")();
    nb::object settings = nb::getattr(self, KIT_NAME("base_settings"));
    bool verify = !kit::truthy(settings.attr("network__bypass_ssl_verification"));
    nb::object config = nb::none();
    if (kit::truthy(settings.attr("proxy_enabled"))) {
        nb::object urls = settings.attr("get_proxy_conf_tuple")();
        nb::dict proxies;
        proxies["http"] = urls[nb::int_(0)];
        proxies["https"] = urls[nb::int_(1)];
        config = kit::import_attr("botocore.config", "Config")("proxies"_a = proxies);
    }
    return session.attr("client")("s3", "endpoint_url"_a = nb::getattr(conn_conf, KIT_NAME("endpoint_url")),
                                  "aws_access_key_id"_a = nb::getattr(conn_conf, KIT_NAME("aws_access_key_id")),
                                  "aws_secret_access_key"_a = nb::getattr(conn_conf, KIT_NAME("aws_secret_access_key")),
                                  "config"_a = config, "verify"_a = nb::bool_(verify));
}

}  // namespace

void define_handler_base(nb::module_ &m) {
    kit::ClassBuilder c(m, "FileTransferHandler", {kit::import_attr("abc", "ABC")});
    c.doc("The base of the file transfer handlers, one per direction.");
    c.def("__init__", &base_init, "self"_a, "source_path_list"_a.none(), "target_dir_path"_a.none(),
          "on_file_package_transferred"_a.none() = nb::none(), "source_path_to_cut"_a.none() = nb::none(),
          "skip_unmodified_files"_a.none() = true, "max_files_count"_a.none() = 10000);
    def_abstract(c, "convert_source_paths_to_target_paths");
    def_abstract(c, "load_source_file_status");
    def_abstract(c, "load_target_file_status");
    def_abstract(c, "transfer");
    c.def("_send_file_transfer_info", &send_file_transfer_info, "self"_a, "file_path"_a.none(),
          "transferred_length"_a.none());
    c.def_static("_generate_path_for_local", &local_path_for, "node_path"_a.none(), "client_path"_a.none(),
                 "node_path_to_cut"_a.none() = nb::none());
    c.def("_create_s3_client", &create_s3_client, "self"_a, "conn_conf"_a.none());
    c.doc("transfer", "Transfers the files, skipping unmodified ones when asked.");
    c.fields({{"source_path_list", "list[str]"},
              {"target_dir_path", "str"},
              {"on_file_package_transferred", "Callable[[str, int], Any] | None"},
              {"source_path_to_cut", "str | None"},
              {"skip_unmodified_files", "bool"},
              {"source_file_status_list", "list[FileStatus] | None"},
              {"target_file_status_list", "list[FileStatus] | None"},
              {"target_path_list", "list[str]"},
              {"max_files_count", "int"}});
    describe_handler_init(c);
    describe_strategy(c);
    c.types("_send_file_transfer_info", {{"file_path", "str"}, {"transferred_length", "int"}});
    c.types("_generate_path_for_local",
            {{"node_path", "str"}, {"client_path", "str"}, {"node_path_to_cut", "str | None"}, {"return", "str"}});
    c.types("_create_s3_client", {{"conn_conf", "S3ConnConf"}});
    set_handler_base_cls(c.finish());
}

}  // namespace kvt::copy_routes
