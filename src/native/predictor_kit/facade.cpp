// The region side of `models`: deployment, session tokens and model lists are
// handed to the current region, looked up anew on every call; configuration
// records are built from a data frame's signature or loaded from a dict, JSON
// text or a JSON file. Nothing here logs, caches or retries.
#include "native/predictor_kit/predictor_kit.h"

namespace kvt::predictor_kit {

namespace {

nb::object current_region() { return kit::current_region(PK_GLOBAL("regions")); }

void check_str(nb::handle value, const char *param, bool none_ok = false) {
    kit::check_arg(value, &PyUnicode_Type, param, none_ok);
}

nb::object deploy(nb::handle deployment_key, nb::handle prefix, nb::handle model_name, nb::handle model_dir, nb::args,
                  nb::kwargs) {
    check_str(deployment_key, "deployment_key");
    check_str(prefix, "prefix");
    check_str(model_name, "model_name");
    check_str(model_dir, "model_dir", true);
    return current_region().attr("deploy_model")("deployment_key"_a = deployment_key, "prefix"_a = prefix,
                                                 "model_name"_a = model_name, "model_dir"_a = model_dir);
}

nb::object get_session_token(nb::handle api_url, nb::handle for_upload, nb::handle token, nb::handle retry, nb::args,
                             nb::kwargs) {
    check_str(api_url, "api_url");
    check_str(token, "token", true);
    kit::check_arg(retry, &PyLong_Type, "retry");
    return current_region().attr("get_model_api_session_token")("api_url"_a = api_url, "for_upload"_a = for_upload,
                                                                "token"_a = token, "retry"_a = retry);
}

nb::object load_config(nb::handle model_config, nb::args, nb::kwargs) {
    nb::object config = nb::borrow(model_config);
    if (PyUnicode_Check(config.ptr())) config = PK_GLOBAL("JsonLoader").attr("load_json")(config);
    if (!PyDict_Check(config.ptr()))
        kit::raise(PyExc_ValueError, "Wrong model config. Please provide a dict, json string or path to a json file");
    return PK_GLOBAL("ModelConfig").attr("load")(config);
}

nb::object create_model_config(nb::handle df, nb::handle target, nb::handle model_name, nb::handle problem_type,
                               nb::handle version_name, nb::handle final_model, nb::handle score, nb::args,
                               nb::kwargs) {
    check_str(target, "target", true);
    check_str(model_name, "model_name", true);
    check_str(problem_type, "problem_type", true);
    check_str(version_name, "version_name", true);
    check_str(final_model, "final_model", true);
    kit::check_arg(score, &PyFloat_Type, "score", true);
    nb::object signature = PK_GLOBAL("models").attr("get_model_signature_json")("df"_a = df, "target"_a = target);
    return PK_GLOBAL("ModelConfig")("model_name"_a = model_name, "problem_type"_a = problem_type,
                                    "version_name"_a = version_name, "final_model"_a = final_model, "score"_a = score,
                                    "target"_a = target, "model_signature_json"_a = signature);
}

void add(kit::ClassBuilder &c, const char *name, nb::handle impl, const char *signature, const char *doc) {
    c.static_method(name, kit::shaped_member(c, name, impl, signature, doc));
}

}  // namespace

void add_region_members(kit::ClassBuilder &c) {
    add(c, "deploy",
        nb::cpp_function(&deploy, "deployment_key"_a.none(), "prefix"_a.none(), "model_name"_a.none(),
                         "model_dir"_a.none() = nb::none(), "args"_a, "kwargs"_a),
        "(deployment_key: str, prefix: str, model_name: str, model_dir: str | None = None, *args, **kwargs) "
        "-> tuple[str, str, str]",
        "Deploys the model files of a folder as a new version of a model in the current region.\n\n"
        "The standard model files (model.json, model.zip, model.pkl, model.ubj, model.py) found in\n"
        "`model_dir` are uploaded; further files travel in model.zip (see `models.zip`).\n\n"
        "Args:\n"
        "    deployment_key: the key of the model deployment that serves the model.\n"
        "    prefix: the model prefix (the group of models) to deploy under.\n"
        "    model_name: the model's name within the prefix; created when it does not exist.\n"
        "    model_dir: the model folder; None for the current working folder.\n\n"
        "Returns:\n"
        "    (dynamic_url, version_url, metadata_url): the URL that always routes to the latest\n"
        "    version, the URL of the version just deployed and the URL of the model's metadata.\n\n"
        "Example:\n"
        "    urls = models.deploy(deployment_key=\"small\", prefix=\"sales\", model_name=\"churn\",\n"
        "                         model_dir=\"/home/me/churn\")\n");
    add(c, "get_session_token",
        nb::cpp_function(&get_session_token, "api_url"_a.none(), "for_upload"_a.none() = false,
                         "token"_a.none() = nb::none(), "retry"_a.none() = 3, "args"_a, "kwargs"_a),
        "(api_url: str, for_upload: bool = False, token: str | None = None, retry: int = 3, *args: Any, "
        "**kwargs: Any) -> str | None",
        "A short-lived session token for a model's API in the current region.\n\n"
        "Args:\n"
        "    api_url: the URL of the model's API (a version or dynamic-routing URL).\n"
        "    for_upload: True for a token that may upload a new model version.\n"
        "    token: a token you hold; it comes back unchanged while it stays valid for at\n"
        "        least 30 more seconds.\n"
        "    retry: how many more attempts to make, one second apart, when one fails.\n\n"
        "Returns:\n"
        "    The token text, sent as \"Authorization: Bearer <token>\" to the model's API.\n\n"
        "Example:\n"
        "    token = models.get_session_token(api_url=version_url)\n"
        "    token = models.get_session_token(api_url=version_url, token=token)  # renewed when due\n");
    add(c, "load_config", nb::cpp_function(&load_config, "model_config"_a.none(), "args"_a, "kwargs"_a),
        "(model_config: dict | str, *args, **kwargs) -> ModelConfig | None",
        "A model configuration record from a dictionary, JSON text or the path of a JSON file.\n\n"
        "Args:\n"
        "    model_config: the configuration as a dict, as JSON text or as a JSON file's path.\n\n"
        "Returns:\n"
        "    The ModelConfig record. Anything that is not (or does not load as) a dictionary\n"
        "    raises ValueError.\n\n"
        "Example:\n"
        "    config = models.load_config(\"/home/me/churn/model.json\")\n");
}

void add_config_member(kit::ClassBuilder &c) {
    add(c, "create_model_config",
        nb::cpp_function(&create_model_config, "df"_a.none(), "target"_a.none() = nb::none(),
                         "model_name"_a.none() = nb::none(), "problem_type"_a.none() = nb::none(),
                         "version_name"_a.none() = nb::none(), "final_model"_a.none() = nb::none(),
                         "score"_a.none() = nb::none(), "args"_a, "kwargs"_a),
        "(df: pd.DataFrame, target: str | None = None, model_name: str | None = None, "
        "problem_type: str | None = None, version_name: str | None = None, final_model: str | None = None, "
        "score: float | None = None, *args, **kwargs) -> ModelConfig",
        "A model configuration record whose signature is derived from a data frame.\n\n"
        "Args:\n"
        "    df: the training data: the model's input columns and, optionally, its target column.\n"
        "    target: the name of the predicted column; None when the model has no output column.\n"
        "    model_name, problem_type, version_name, final_model: texts kept in the record.\n"
        "    score: the model's score (a float).\n\n"
        "Returns:\n"
        "    A ModelConfig with these values and `model_signature_json`, the signature's JSON text.\n\n"
        "Example:\n"
        "    config = models.create_model_config(df, target=\"churned\", model_name=\"churn\",\n"
        "                                        problem_type=\"classification\", score=0.91)\n");
}

void add_list_members(kit::ClassBuilder &c) {
    add(c, "get_list", nb::cpp_function([] { return current_region().attr("model_list"); }), "() -> KvtList[ModelMeta]",
        "The models of the current region that you can access (a read-only list).\n\n"
        "Returns:\n"
        "    A KvtList of ModelMeta records, refreshed from the console when it is older than 15 seconds.\n\n"
        "Example:\n"
        "    names = [m.name for m in models.get_list()]\n");
    add(c, "get_deployment_list", nb::cpp_function([] { return current_region().attr("model_deployment_list"); }),
        "() -> KvtList[ModelDeployment]",
        "The model deployments of the current region (a read-only list).\n\n"
        "Returns:\n"
        "    A KvtList of ModelDeployment records; a deployment's key is what `models.deploy` takes.\n\n"
        "Example:\n"
        "    keys = [d.key for d in models.get_deployment_list()]\n");
    add(c, "get_prefix_list", nb::cpp_function([] { return current_region().attr("model_prefix_list"); }),
        "() -> KvtList[ModelPrefix]",
        "The model prefixes of the current region that you can access (a read-only list).\n\n"
        "Returns:\n"
        "    A KvtList of ModelPrefix records; a prefix groups models under one name.\n\n"
        "Example:\n"
        "    prefixes = [p.prefix for p in models.get_prefix_list()]\n");
}

}  // namespace kvt::predictor_kit
