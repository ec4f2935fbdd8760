#include "native/predictor_kit/predictor_kit.h"

namespace kvt::predictor_kit {

kit::Globals g_names;

namespace {

void define_imports(nb::module_ &m) {
    nb::setattr(m, "os", kit::import("os"));
    // pandas at import: the signature operations take data frames.
    nb::setattr(m, "pd", kit::import("pandas"));
    // MLflow only for type checkers: the signature operations import it when they run.
    kit::from_import(m, "typing", {"TYPE_CHECKING", "Any"});
    kit::from_import(m, "korvantacore.inference_daemon", {"ModelServer"});
    kit::from_import(m, "korvantacore.cluster_types", {"ModelMeta", "ModelPrefix", "ModelDeployment"});
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.wire_types", {"ModelConfig"});
    kit::from_import(m, "korvantacore.site_control", {"regions"});
    kit::from_import(m, "korvantacore.toolbox", {"JsonLoader", "KvtList"});
}

const char *const MODELS_DOC =
    "Machine-learning models on Korvanta AI.\n\n"
    "Deploy a model folder to the current region, where it serves predictions and its metadata;\n"
    "list the region's model prefixes, models and model deployments; generate and load model\n"
    "configurations with their signatures; acquire short-lived session tokens for a model's API,\n"
    "for predictions or for uploading a new model version; and pack and unpack a model's further\n"
    "files in its standard archive (model.zip). Inside a model host, `models.server` runs the\n"
    "model-serving runtime.\n\n"
    "Example:\n"
    "    dynamic_url, version_url, metadata_url = models.deploy(deployment_key=\"small\",\n"
    "                                                           prefix=\"sales\",\n"
    "                                                           model_name=\"churn\")\n";

void define_models(nb::module_ &m) {
    kit::ClassBuilder c(m, "models");
    c.attr("__doc__", nb::str(MODELS_DOC));
    c.attr("ModelConfig", PK_GLOBAL("ModelConfig"));
    c.attr("server", PK_GLOBAL("ModelServer"));
    c.facade();
    add_region_members(c);
    add_signature_members(c);
    add_config_member(c);
    add_packaging_members(c);
    add_list_members(c);
    keep_own_data_type(c.finish());
}

}  // namespace

}  // namespace kvt::predictor_kit

KIT_MODULE(predictor_kit, m) {
    m.doc() = "Models: deploying to a region's model host, listing deployments, model configurations, MLflow signatures and model archives.";
    using namespace kvt::predictor_kit;
    g_names.bind(m);
    define_imports(m);
    nb::setattr(m, "models_logger", PK_GLOBAL("get_logger")(PK_GLOBAL("Log").attr("SDK")));
    define_models(m);  // models
}
