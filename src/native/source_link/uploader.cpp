// S3Uploader: copies the files of a local folder, subfolders included, into a
// bucket of S3-compatible storage through boto3. Files go one after the other;
// within a file boto3 may send parts on its own threads. One transfer
// configuration is shared by every upload of the process.
#include "native/source_link/source_link.h"

namespace kvt::source_link {

namespace {

// 25 KiB: files from this size go multi-part (boto3 raises the part size to the
// service's 5 MiB minimum itself).
constexpr long kMultipartBytes = 25600;
constexpr int kMaxConcurrency = 10;

nb::object uploader() { return SL_GLOBAL("S3Uploader"); }
nb::object logger() { return nb::getattr(uploader(), KIT_NAME("logger")); }
nb::object field(nb::handle conf, nb::handle name) { return nb::getattr(conf, name); }

bool ends_with_slash(nb::handle text) {
    return kit::truthy(nb::getattr(text, KIT_NAME("endswith"))(KIT_NAME("/")));
}
bool starts_with(nb::handle text, nb::handle prefix) {
    return kit::truthy(nb::getattr(text, KIT_NAME("startswith"))(prefix));
}

void init_config() {
    nb::object cls = uploader();
    if (!nb::getattr(cls, KIT_NAME("config")).is_none()) return;
    nb::object config = kit::import("boto3.s3.transfer")
                            .attr("TransferConfig")("multipart_threshold"_a = kMultipartBytes,
                                                    "max_concurrency"_a = kMaxConcurrency,
                                                    "multipart_chunksize"_a = kMultipartBytes, "use_threads"_a = true);
    nb::setattr(cls, KIT_NAME("config"), config);
}

nb::object create_s3_client(nb::handle upload_conf) {
    nb::getattr(uploader(), KIT_NAME("_init_config"))();
    nb::object session = kit::import("boto3.session")
                             .attr("Session")("aws_access_key_id"_a = field(upload_conf, KIT_NAME("aws_access_key_id")),
                                              "aws_secret_access_key"_a =
                                                  field(upload_conf, KIT_NAME("aws_secret_access_key")),
                                              "aws_session_token"_a = field(upload_conf, KIT_NAME("aws_session_token")));
    nb::object endpoint = field(upload_conf, KIT_NAME("endpoint_url"));
    kit::check(kit::truthy(endpoint), KIT_NAME("S3 endpoint URL cannot be none"));
    return session.attr("client")("s3", "endpoint_url"_a = endpoint);
}

// The object key of a local file: its path below the cut, under the prefix.
nb::object object_key(nb::handle local_path, nb::handle cut, nb::handle prefix) {
    nb::object key = nb::borrow(local_path);
    if (starts_with(local_path, cut))
        key = kit::slice(local_path, PyUnicode_GET_LENGTH(cut.ptr()), PyUnicode_GET_LENGTH(local_path.ptr()));
    // Keys use "/" on every platform; a key that begins with "/" stands alone.
    if (kit::truthy(prefix)) key = kit::import("posixpath").attr("join")(prefix, key);
    return key;
}

void upload_one(nb::handle client, nb::handle local_path, nb::handle bucket, nb::handle key) {
    nb::object log = logger();
    try {
        log.attr("info")(kit::concat({KIT_NAME("Uploading "), local_path, KIT_NAME(" started")}));
        client.attr("upload_file")(local_path, bucket, key, "Config"_a = nb::getattr(uploader(), KIT_NAME("config")));
        log.attr("info")(kit::concat({KIT_NAME("Uploading "), local_path, KIT_NAME(" finished")}));
    } catch (nb::python_error &e) {
        {
            kit::HandledException handled(e.value());
            log.attr("error")(kit::concat({KIT_NAME("\nFailed to upload from "), local_path}), "exc_info"_a = true);
        }
        throw;
    }
}

void upload(nb::handle upload_conf) {
    nb::object cls = uploader();
    nb::getattr(cls, KIT_NAME("_init_config"))();
    nb::object folder_path = field(upload_conf, KIT_NAME("folder_path"));
    kit::check(kit::truthy(folder_path));
    nb::object os = kit::import("os");
    nb::object path = os.attr("path");
    if (!kit::truthy(path.attr("exists")(folder_path)))
        kit::check(false, kit::concat_str({KIT_NAME("Path: "), folder_path, KIT_NAME(" not exists")}));
    nb::object client = nb::getattr(cls, KIT_NAME("_create_s3_client"))(upload_conf);

    nb::object folder = nb::borrow(folder_path);
    if (ends_with_slash(folder)) folder = kit::slice(folder, 0, PyUnicode_GET_LENGTH(folder.ptr()) - 1);
    nb::object cut = field(upload_conf, KIT_NAME("source_path_to_cut"));
    if (!kit::truthy(cut)) cut = path.attr("dirname")(folder);
    if (!ends_with_slash(cut)) cut = cut + KIT_NAME("/");
    nb::object prefix = field(upload_conf, KIT_NAME("prefix"));
    nb::object bucket = field(upload_conf, KIT_NAME("bucket"));
    nb::object log = logger();

    for (nb::handle entry : os.attr("walk")(folder)) {
        nb::object root = entry[0];
        for (nb::handle name : entry[2]) {
            nb::object local_path = path.attr("join")(root, name);
            if (starts_with(name, KIT_NAME("."))) {
                log.attr("info")(kit::concat({KIT_NAME("\nSkipping to upload hidden file: "), local_path}));
                continue;
            }
            upload_one(client, local_path, bucket, object_key(local_path, cut, prefix));
        }
    }
}

}  // namespace

void define_uploader(nb::module_ &m) {
    kit::ClassBuilder c(m, "S3Uploader");
    c.attr("__doc__", nb::str("Uploads the files of a local folder, with its subfolders, to a bucket of S3-compatible "
                              "storage; hidden files are skipped."));
    c.attr("logger", SL_GLOBAL("get_logger")(SL_GLOBAL("Log").attr("SDK")));
    c.attr("config", nb::none());
    c.def_static("upload", &upload, "upload_conf"_a.none(),
                 "Uploads every file of `upload_conf.folder_path` that is not hidden to `upload_conf.bucket`; each "
                 "key is the file's path below `source_path_to_cut` (default: the folder's parent), under `prefix`.");
    c.def_static("_create_s3_client", &create_s3_client, "upload_conf"_a.none(),
                 "A boto3 S3 client for the record's credentials and endpoint.");
    c.def_static("_init_config", &init_config, "Builds the shared transfer configuration once.");
    c.types("upload", {{"upload_conf", "UploadS3Conf"}, {"return", "None"}});
    c.types("_create_s3_client", {{"upload_conf", "UploadS3Conf"}, {"return", "botocore.client.BaseClient"}});
    c.types("_init_config", {{"return", "None"}});
    c.finish();
}

}  // namespace kvt::source_link
