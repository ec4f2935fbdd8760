// ModelConfParser: the model configuration file (INI, section "model") as far
// as the worksheet manager's model upload reads it: the file, the model's
// folder and the list of the model's files.
#include "korvantacore/predictor_spec_reader/predictor_spec_reader.h"

namespace kvt::predictor_spec_reader {

namespace {

nb::object os_path() { return kit::import("os").attr("path"); }

// A setting of the "model" section, trimmed of spaces, quotes and line
// breaks at both ends; none when absent.
nb::object read_setting(nb::handle config, const char *key) {
    if (!kit::truthy(config.attr("has_option")("model", key))) return nb::none();
    nb::object value = config.attr("get")("model", key);
    for (const char *chars : {" ", "\"", "'", "\n"}) value = value.attr("strip")(chars);
    return value;
}

void init(nb::handle self, nb::handle model_conf_path, nb::handle model_conf_content) {
    kit::require_str(model_conf_path, "model_conf_path");
    kit::require_str(model_conf_content, "model_conf_content", true);
    nb::object path = os_path();
    kit::check(kit::truthy(nb::borrow(model_conf_path).attr("lower")().attr("startswith")("s3")) ||
               kit::truthy(path.attr("exists")(model_conf_path)));
    nb::object config = kit::import_attr("configparser", "ConfigParser")();
    nb::setattr(self, "config", config);
    nb::setattr(self, "model_conf_content", model_conf_content);
    nb::setattr(self, "model_conf_path", model_conf_path);
    nb::object root = path.attr("dirname")(model_conf_path);
    kit::check(kit::truthy(root) && kit::truthy(path.attr("exists")(root)));
    nb::setattr(self, "model_root_dir", root);
    nb::object content = nb::borrow(model_conf_content);
    if (!kit::truthy(content)) {
        content = kit::import_attr("pathlib", "Path")(model_conf_path).attr("read_text")();
        nb::setattr(self, "model_conf_content", content);
    }
    kit::check(kit::truthy(content), nb::str("A local path with model conf or model conf content needs to passed"));
    config.attr("read_string")(content);
    nb::setattr(self, "model_artifacts", read_setting(config, "model_artifacts"));
}

nb::object get_model_artifact_list(nb::handle self) {
    nb::object root = nb::getattr(self, "model_root_dir");
    kit::check(kit::truthy(root));
    nb::list out;
    nb::object artifacts = nb::getattr(self, "model_artifacts");
    if (!kit::truthy(artifacts)) return out;
    if (PyUnicode_CompareWithASCIIString(artifacts.ptr(), "*") == 0) {
        out.append(root);
        return out;
    }
    nb::object get_full_path = kit::import("korvantacore.host_file").attr("LocalFile").attr("get_full_path");
    for (nb::handle piece : artifacts.attr("split")(",")) {
        nb::object name = nb::borrow(piece).attr("strip")().attr("replace")("*", "");
        out.append(get_full_path(name, root));
    }
    return out;
}

}  // namespace

void define_model_conf_parser(nb::module_ &m) {
    kit::ClassBuilder c(m, "ModelConfParser");
    c.doc("Reads a model configuration file.");
    c.def("__init__", &init, "self"_a, "model_conf_path"_a.none(), "model_conf_content"_a.none() = nb::none());
    c.def("get_model_artifact_list", &get_model_artifact_list, "self"_a);
    c.finish();
}

}  // namespace kvt::predictor_spec_reader
