// ModelHostClient.upload_model_files: the standard model files of a folder,
// posted in one multipart request to the version's upload address, again
// after a short wait while the host answers 404. Every failure after the
// argument checks comes back as an error result.
#include "native/serving_link/serving_link.h"

namespace kvt::serving_link {

namespace {

const kit::UploadWording kModelUpload = {
    "Model upload attempt : ",
    "Error occurred while uploading model files.",
    "Status : ",
    " Response : ",
    ", details : ",
    "MODEL_UPLOAD_RETRY_COUNT",
    "MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC",
    "Model Upload status got status: ",
};

nb::object upload(nb::handle self, nb::handle host_url, nb::handle deployment_key, nb::handle token,
                  nb::handle prefix, nb::handle model_id, nb::handle model_name, nb::handle version,
                  nb::handle model_dir) {
    nb::object os = SL_GLOBAL("os");
    if (!kit::truthy(os.attr("path").attr("isdir")(model_dir)))
        return kit::missing_folder(logger_of(self), "Model folder not found: ", model_dir);
    nb::object logger = logger_of(self);

    nb::object version_info = SL_GLOBAL("ModelVersionInfo").attr("create_from_version")(version);
    nb::object url_info = nb::getattr(self, KIT_NAME("model_host_url_resolver"))
                              .attr("resolve")("original_host_url"_a = host_url, "deployment_key"_a = deployment_key,
                                               "prefix"_a = prefix, "model_name"_a = model_name,
                                               "version_info"_a = version_info);
    nb::object upload_url = nb::getattr(url_info, KIT_NAME("upload_url"));
    logger.attr("debug")(kit::concat_str({KIT_NAME("Uploading model files. URL: "), upload_url}));

    nb::dict files_dict;
    for (nb::handle name : core_def("MODEL_FILES")) {
        nb::object path = os.attr("path").attr("join")(model_dir, name);
        if (kit::truthy(os.attr("path").attr("exists")(path))) files_dict[name] = path;
    }
    nb::list files;
    for (auto [name, path] : files_dict) {
        kit::FileReader reader(path);
        files.append(nb::make_tuple(name, reader.read_all()));
    }
    nb::object conf_name = core_def("MODEL_CONF_JSON_FILE_NAME");
    if (!files_dict.contains(conf_name)) files.append(nb::make_tuple(conf_name, nb::str("{}")));
    // A second placeholder part of the same name would replace the folder's
    // own configuration on the host, which keeps the last part of a name: warn only.
    if (files_dict.contains("model.ubj") && !files_dict.contains("model.py"))
        logger.attr("warning")(
            "You are uploading model.ubj without model.py, prediction might fail. "
            "Please consider building model.py to control model loading and prediction.");

    nb::object header_dict =
        kit::truthy(nb::getattr(url_info, KIT_NAME("in_cluster")))
            ? nb::getattr(self, KIT_NAME("_get_in_cluster_header_dict"))(token, model_id, prefix, version)
            : nb::getattr(self, KIT_NAME("_get_header_dict"))(token);

    nb::tuple settings = kit::unpack(SL_GLOBAL("base_settings_glbl").attr("get_requests_proxy_settings")(), 2);
    kit::MultipartForm form = kit::multipart_form(files);
    kit::UploadRequest request{SL_GLOBAL("requests"), SL_GLOBAL("time"), SL_GLOBAL("CoreDef"), logger,
                               upload_url, header_dict, settings[0], settings[1], form};
    nb::object failed = kit::post_upload(request, kModelUpload);
    if (!failed.is_none()) return nb::make_tuple(nb::none(), failed);

    nb::list names;
    for (auto [name, path] : files_dict) names.append(name);
    logger.attr("info")(kit::concat_str({KIT_NAME("Completed uploading model files: "),
                                         nb::str(", ").attr("join")(names)}));
    return nb::make_tuple(nb::getattr(url_info, KIT_NAME("model_url")), SL_GLOBAL("OPResult")("success"_a = true));
}

}  // namespace

nb::object upload_model_files(nb::handle self, nb::handle host_url, nb::handle deployment_key, nb::handle token,
                              nb::handle prefix, nb::handle model_id, nb::handle model_name, nb::handle version,
                              nb::handle model_dir) {
    kit::require_str(host_url, "host_url");
    kit::require_str(deployment_key, "deployment_key");
    kit::require_str(token, "token");
    kit::require_str(prefix, "prefix");
    kit::require_int(model_id, "model_id");
    kit::require_str(model_name, "model_name");
    kit::require_str(version, "version");
    kit::require_str(model_dir, "model_dir");
    try {
        return upload(self, host_url, deployment_key, token, prefix, model_id, model_name, version, model_dir);
    } catch (...) {
        return kit::upload_failure(logger_of(self), KIT_NAME("Error happened while trying to upload model files."));
    }
}

}  // namespace kvt::serving_link
