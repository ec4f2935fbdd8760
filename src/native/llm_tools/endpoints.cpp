// Where an assistant's API lives and how to authenticate to it: the base,
// chat-completion and model-list addresses of an assistant configuration, a
// bearer token (a held one while valid, the custom token, or a model or app
// token from the console), and the list of the API's models.
#include "native/llm_tools/llm_tools.h"

namespace kvt::llm_tools {

namespace {

nb::object config_get(nb::handle config, const char *key) {
    return nb::borrow<nb::dict>(config).attr("get")(nb::handle(kit::intern(key)));
}

void debug(nb::handle text) { log("AIAssistantHelper", "debug", text); }
void error(nb::handle text) { log("AIAssistantHelper", "error", text); }

const char *const kNeedsConsole = "If a custom API is not used, region or console_client must be provided.";

nb::object interface_of(nb::handle config) {
    nb::object interface = config_get(config, "api_interface");
    if (!kit::truthy(interface)) interface = nb::str("Auto");
    return interface.attr("lower")();
}

nb::object ensure_slash(nb::handle url) {
    if (kit::truthy(url.attr("endswith")(KIT_NAME("/")))) return nb::borrow(url);
    return kit::concat({url, KIT_NAME("/")});
}

nb::object get_api_endpoint(nb::handle config, nb::handle region, nb::handle console_client, nb::handle endpoint) {
    kit::require_dict(config, "assistant_config");
    nb::object interface = interface_of(config);
    nb::object custom_api = config_get(config, "custom_api");
    nb::object base;
    if (kit::truthy(custom_api)) {
        base = kit::str(custom_api);
    } else {
        nb::object client = region.is_none() ? nb::borrow(console_client) : nb::object(region.attr("console_client"));
        kit::check(!client.is_none(), nb::str(kNeedsConsole));
        nb::object suffix = config_get(config, "api_suffix");
        kit::check(kit::truthy(suffix), nb::str("No custom_api or api_suffix located in AI assistant configuration"));
        base = client.attr("get_full_url")(kit::str(suffix));
    }
    if (kit::equals(interface, KIT_NAME("langchain")) || kit::equals(endpoint, KIT_NAME("base"))) return base;
    base = ensure_slash(base);
    if (kit::equals(endpoint, KIT_NAME("chat"))) {
        if (PySequence_Contains(base.ptr(), KIT_NAME("chat/completions").ptr()) > 0) return base;
        return kit::concat({base, KIT_NAME("chat/completions")});
    }
    if (kit::equals(endpoint, KIT_NAME("models"))) return kit::concat({base, KIT_NAME("models")});
    error(kit::concat_str(
        {KIT_NAME("Unknown endpoint '"), endpoint, KIT_NAME("' for AIAssistantHelper.get_api_endpoint()")}));
    return base;
}

// int(str(value)): decimal digits with an optional sign and white space.
nb::object identifier(nb::handle value) {
    nb::object text = kit::str(value);
    PyObject *n = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!n) throw nb::python_error();
    return nb::steal(n);
}

// The console's token of a model or an app, or ConnectionError.
nb::object console_token(nb::handle client, const char *operation, const char *id_name, nb::handle value,
                         const char *refusal) {
    nb::object id = identifier(value);
    nb::object pair = client.attr(operation)(nb::arg(id_name) = id, "upload"_a = false);
    nb::tuple answer = kit::unpack(pair, 2);
    nb::object token = answer[0], result = answer[1];
    kit::require_str(token, "token", true);
    if (kit::truthy(result.attr("success")) && non_empty_str(token)) return token;
    kit::raise(PyExc_ConnectionError, kit::concat_str({nb::str(refusal), value, KIT_NAME(". "), result.attr("msgs")}));
}

nb::object get_api_token(nb::handle config, nb::handle region, nb::handle console_client, nb::handle token) {
    kit::require_dict(config, "assistant_config");
    kit::require_str(token, "token", true);
    if (non_empty_str(token)) {
        try {
            nb::object info = LT_GLOBAL("JWTInfo")("token"_a = token);
            if (!kit::truthy(info.attr("expired"))) {
                debug(KIT_NAME("Reusing the existing API token: it has not expired"));
                return nb::borrow(token);
            }
        } catch (...) {
            kit::ordinary_exception_in_flight();
            error(KIT_NAME("Could not parse the existing API token; fetching a new one"));
        }
    }
    nb::object custom_token = config_get(config, "custom_token");
    kit::require_str(custom_token, "custom_token", true);
    if (non_empty_str(custom_token)) return custom_token;

    nb::object client = kit::truthy(region) ? nb::object(region.attr("console_client")) : nb::borrow(console_client);
    kit::check(!client.is_none(), nb::str(kNeedsConsole));
    nb::dict cfg = nb::borrow<nb::dict>(config);
    if (cfg.contains(KIT_NAME("model_api")) && !nb::object(cfg[KIT_NAME("model_api")]).is_none())
        return console_token(client, "get_model_token", "model_id", cfg[KIT_NAME("model_api")],
                             "Could not get model API token for model id ");
    nb::object app_api = config_get(config, "app_api");
    kit::check(kit::truthy(app_api),
               nb::str("Unknown AI Assistant configuration. Not a Korvanta AI Model, App or Custom API?"));
    return console_token(client, "get_app_token", "app_id", app_api, "Could not get App API token for app id ");
}

nb::object get_models(nb::handle cls, nb::handle config, nb::handle region, nb::handle console_client,
                      nb::handle token) {
    kit::require_dict(config, "assistant_config");
    kit::require_str(token, "token", true);
    nb::object url = cls.attr("get_api_endpoint")("assistant_config"_a = config, "region"_a = region,
                                                  "console_client"_a = console_client, "endpoint"_a = "models");
    nb::object api_token = cls.attr("get_api_token")("assistant_config"_a = config, "region"_a = region,
                                                     "console_client"_a = console_client, "token"_a = token);
    nb::object logger = cls.attr("logger");
    logger.attr("debug")(kit::concat_str({KIT_NAME("Retrieving models from '"), url, KIT_NAME("'")}));
    nb::dict headers;
    headers[KIT_NAME("Authorization")] = kit::concat_str({KIT_NAME("Bearer "), api_token});
    nb::object response =
        LT_GLOBAL("requests")
            .attr("get")(url, "headers"_a = headers, "timeout"_a = cls.attr("AI_ASSISTANT_API_TIMEOUT"));
    response.attr("raise_for_status")();
    nb::object reply = response.attr("json")();
    nb::object data = reply.attr("get")(KIT_NAME("data"), nb::list());
    nb::list models;
    if (!kit::truthy(data)) {
        logger.attr("error")(kit::concat_str({KIT_NAME("Could not read any models from '"), url, KIT_NAME("'")}));
        return models;
    }
    for (nb::handle model : data) {
        nb::object id = model.attr("get")(KIT_NAME("id"), KIT_NAME(""));
        kit::require_str(id, "id");
        if (!kit::truthy(id)) {
            logger.attr("error")(kit::concat_str({KIT_NAME("Could not read model id from '"), url, KIT_NAME("'")}));
            continue;
        }
        models.append(id);
    }
    logger.attr("debug")(kit::concat_str({KIT_NAME("Found models in '"), url, KIT_NAME("': "), models}));
    return models;
}

}  // namespace

void add_endpoints(kit::ClassBuilder &c) {
    auto none = nb::none();
    c.def_static("get_api_endpoint", &get_api_endpoint, "assistant_config"_a.none(), "region"_a.none() = none,
                 "console_client"_a.none() = none, "endpoint"_a.none() = "chat",
                 "The address of an assistant's API: 'base', 'chat' (the default) or 'models'.");
    c.def_static("get_api_token", &get_api_token, "assistant_config"_a.none(), "region"_a.none() = none,
                 "console_client"_a.none() = none, "token"_a.none() = none,
                 "A bearer token for an assistant's API: the held token while valid, else a new one.");
    c.def_class("get_models", &get_models, "cls"_a, "assistant_config"_a.none(), "region"_a.none() = none,
                "console_client"_a.none() = none, "token"_a.none() = none,
                "The identifiers of the models that an assistant's API offers.");
}

}  // namespace kvt::llm_tools
