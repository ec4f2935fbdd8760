// The LiteLLM gateway: its configuration files (the record turned into
// LiteLLM's YAML, merged with an override from the record or the
// environment; the record's JSON form; the hooks module) and its per-model
// figures read from the pod's metrics page, cached for a short while.
//
// The configuration files hold keys and database addresses: they are written
// to a temporary file of mode 0600 beside the target and renamed over it.
#include <cstring>
#include <string_view>

#include "native/inference_daemon/inference_daemon.h"
#include "kit/extras.h"

namespace kvt::inference_daemon {

namespace {

// ---------------------------------------------------------------- deep_merge

nb::object deepcopy(nb::handle value) { return ID_GLOBAL("copy").attr("deepcopy")(value); }

bool is_map(nb::handle v) { return nb::isinstance<nb::dict>(v); }
bool is_list(nb::handle v) { return nb::isinstance<nb::list>(v); }

nb::object merge(nb::handle base, nb::handle update, nb::handle keys) {
    if (is_map(base) && is_map(update)) {
        nb::dict result = nb::borrow<nb::dict>(deepcopy(base));
        for (auto [key, value] : nb::borrow<nb::dict>(update)) {
            if (result.contains(key) && (is_map(result[key]) || is_list(result[key])))
                result[key] = merge(result[key], value, keys);
            else
                result[key] = deepcopy(value);
        }
        return result;
    }
    if (is_list(base) && is_list(update)) {
        nb::object merge_keys = keys.is_none() ? nb::object(nb::make_tuple("model_name", "guardrail_name"))
                                               : nb::borrow(keys);
        nb::dict index;
        nb::list loose;
        auto walk = [&](nb::handle items) {
            for (nb::handle item : items) {
                nb::object merge_value = nb::none();
                if (is_map(item))
                    for (nb::handle key : merge_keys)
                        if (nb::borrow<nb::dict>(item).contains(key)) {
                            merge_value = item[key];
                            break;
                        }
                if (merge_value.is_none())
                    loose.append(deepcopy(item));
                else if (index.contains(merge_value))
                    index[merge_value] = merge(index[merge_value], item, keys);
                else
                    index[merge_value] = deepcopy(item);
            }
        };
        walk(base);
        walk(update);
        nb::list result;
        for (nb::handle item : index.values()) result.append(item);
        nb::list kept;
        for (nb::handle item : loose) {
            bool seen = false;
            for (nb::handle earlier : kept)
                if (kit::equals(earlier, item)) {
                    seen = true;
                    break;
                }
            if (!seen) kept.append(item);
        }
        for (nb::handle item : kept) result.append(item);
        return result;
    }
    return deepcopy(update);
}

nb::object deep_merge(nb::handle base, nb::handle update, nb::handle list_merge_keys) {
    kit::require_list(list_merge_keys, "list_merge_keys", true);
    return merge(base, update, list_merge_keys);
}

// ---------------------------------------------------------------- files

// Writes `text` to `path` through a private temporary file renamed over it.
void write_private(nb::handle path, nb::handle text) { kit::replace_text_file(path, text, 0600); }

void copy_gw_hook_py(nb::handle cls) {
    nb::object target = core_def("GW_HOOKS_PATH");
    ID_GLOBAL("shutil").attr("copy")(core_def("GW_HOOKS_TEMPLATE_PATH"), target);
    logger_of(cls).attr("info")(concat({nb::str("Saved '"), target, nb::str("' as central Gateway hooks entry point.")}));
}

// ---------------------------------------------------------------- configuration

bool set_field(nb::handle record, const char *name) {
    return kit::truthy(nb::getattr(record, name, nb::none()));
}

nb::dict guardrail(nb::handle name, nb::handle mode, nb::handle default_on) {
    nb::dict params;
    params["guardrail"] = "gw_hooks.LiteLLMGuardrail";
    params["mode"] = mode;
    params["default_on"] = default_on;
    nb::dict entry;
    entry["guardrail_name"] = name;
    entry["litellm_params"] = params;
    return entry;
}

nb::dict model_entry(nb::handle model) {
    nb::dict params;
    params["model"] = set_field(model, "model")
                          ? nb::getattr(model, "model")
                          : concat({nb::str("hosted_vllm/"), nb::getattr(model, "name")});
    if (set_field(model, "api_key_os_env"))
        params["api_key"] = concat({nb::str("os.environ/"), nb::getattr(model, "api_key_os_env")});
    else if (set_field(model, "api_key"))
        params["api_key"] = nb::getattr(model, "api_key");
    else
        params["api_key"] = "__dynamic__";
    // LiteLLM names the upstream address "api_base".
    if (set_field(model, "wire_base")) params["api_base"] = nb::getattr(model, "wire_base");
    nb::dict entry;
    entry["model_name"] = nb::getattr(model, "name");
    entry["litellm_params"] = params;
    nb::dict info;
    for (const char *name : {"max_tokens", "max_input_tokens", "max_output_tokens", "input_cost_per_token",
                             "output_cost_per_token", "mode"}) {
        nb::object value = nb::getattr(model, name, nb::none());
        if (!value.is_none()) info[name] = value;
    }
    if (nb::len(info) > 0) entry["model_info"] = info;
    return entry;
}

// The JSON form of the record, without the models' keys.
nb::object record_json(nb::handle config) {
    nb::set key;
    key.add(nb::str("api_key"));
    nb::dict model_fields;
    model_fields["__all__"] = key;
    nb::dict exclude;
    exclude["models"] = model_fields;
    return config.attr("model_dump_json")("indent"_a = 2, "exclude"_a = exclude);
}

void save_gateway_configuration(nb::handle cls, nb::handle config) {
    nb::object logger = logger_of(cls);
    nb::object os = ID_GLOBAL("os");
    kit::check(kit::truthy(os.attr("path").attr("exists")(core_def("RUNTIME_HOME"))),
               nb::str("This code must run on a Korvanta AI Modelhost system"));
    nb::object primary = core_def("LITELLM_CONFIG_YAML_PATH");

    nb::dict general;
    general["allow_requests_on_db_unavailable"] = true;
    general["proxy_batch_write_at"] = 60;
    general["database_connection_pool_limit"] = 10;
    nb::list callbacks;
    nb::dict settings;
    settings["request_timeout"] = 600;
    settings["set_verbose"] = false;
    settings["redact_user_api_key_info"] = true;
    settings["callbacks"] = callbacks;
    settings["turn_off_message_logging"] = true;
    nb::list model_list, guardrails;
    nb::dict coded;
    coded["model_list"] = model_list;
    coded["guardrails"] = guardrails;
    coded["general_settings"] = general;
    coded["litellm_settings"] = settings;
    if (kit::truthy(MS_GET(cls, "_tracing_enabled"))) {
        logger.attr("info")("Tracing is enabled. Adding Opentelemetry hooks and settings for LiteLLM.");
        nb::dict otel;
        otel["message_logging"] = false;
        nb::dict callback_settings;
        callback_settings["otel"] = otel;
        coded["callback_settings"] = callback_settings;
        callbacks.append("otel");
    }
    bool core_hook = false, pre_guard = false, post_guard = false;
    bool record = !config.is_none();
    if (record && set_field(config, "models")) {
        for (nb::handle model : nb::getattr(config, "models")) {
            for (const char *hook : {"pre_call", "post_call_success", "post_call_failure", "router"})
                core_hook = core_hook || set_field(model, hook);
            pre_guard = pre_guard || set_field(model, "pre_guards");
            post_guard = post_guard || set_field(model, "post_guards");
            model_list.append(model_entry(model));
        }
    }
    if (core_hook) callbacks.append("gw_hooks.litellm_core_handler");
    struct Shared {
        bool needed;
        const char *mode, *name;
    };
    for (auto [needed, mode, name] : {Shared{pre_guard, "pre_call", "kvt-shared-pre-guard"},
                                      Shared{post_guard, "post_call", "kvt-shared-post-guard"}}) {
        if (!needed) continue;
        logger.attr("debug")(
            concat({nb::str("Adding shared '"), nb::str(mode), nb::str("' guardrail '"), nb::str(name), nb::str("'.")}));
        guardrails.append(guardrail(nb::str(name), nb::str(mode), nb::bool_(true)));
    }
    if (record && set_field(config, "guardrails")) {
        for (nb::handle entry : nb::getattr(config, "guardrails")) {
            logger.attr("debug")(concat({nb::str("Adding guardrail '"), nb::getattr(entry, "name"), nb::str("'.")}));
            guardrails.append(
                guardrail(nb::getattr(entry, "name"), nb::getattr(entry, "mode"), nb::getattr(entry, "default_on")));
        }
    }
    if (record && set_field(config, "database_url")) {
        logger.attr("info")(
            "Gateway config has database_url, enabling database logging. Important: Set `USE_PRISMA_MIGRATE=True` OS "
            "Env variable before first use to migrate (prepare) the db.");
        general["database_url"] = nb::getattr(config, "database_url");
    }

    nb::object override_text = nb::str("");
    if (record && set_field(config, "custom_conf")) {
        nb::object custom = nb::getattr(config, "custom_conf");
        logger.attr("info")("Gateway configuration has custom_config set. Processing.");
        nb::object ending = custom.attr("strip")().attr("lower")();
        if (kit::truthy(ending.attr("endswith")(nb::make_tuple(".yaml", ".yml")))) {
            logger.attr("info")(
                concat({nb::str("Gateway custom_config '"), custom, nb::str("' is a YAML file. Will use contents.")}));
            nb::object file = kit::import("builtins").attr("open")(custom);
            try {
                override_text = file.attr("read")();
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
        } else {
            override_text = custom;
        }
    }
    nb::object encoded = env_get("KVT_MODEL_GATEWAY_CONF_B64");
    if (kit::truthy(encoded)) {
        if (kit::truthy(override_text)) {
            logger.attr("warning")(
                "A Gateway configuration already exists. Ignoring OS env variable KVT_MODEL_GATEWAY_CONF_B64.");
        } else {
            logger.attr("info")("Loading gateway config YAML from KVT_MODEL_GATEWAY_CONF_B64 OS env variable.");
            override_text = ID_GLOBAL("base64").attr("b64decode")(encoded).attr("decode")("utf-8");
        }
    }

    nb::object exists = os.attr("path").attr("exists");
    if (!record) {
        if (kit::truthy(exists(primary))) {
            logger.attr("info")(concat({nb::str("Gateway primary configuration (no change needed) located at: '"),
                                        primary, nb::str("'.")}));
            return;
        }
        if (kit::truthy(override_text)) {
            write_private(primary, override_text);
            logger.attr("info")(
                concat({nb::str("Gateway primary configuration (static) saved at: '"), primary, nb::str("'")}));
            return;
        }
        kit::raise(PyExc_ValueError,
                   concat({nb::str("Gateway not configured. You must provide configuration using one of the "
                                   "following:  - kvt.models.server.start_gateway(config=..) parameter.  - "
                                   "KVT_MODEL_GATEWAY_CONF_B64 OS Env variable. - Static '"),
                           primary, nb::str("' file.")}));
    }

    nb::object yaml = kit::import_extra("yaml", "serving");
    cls.attr("_copy_gw_hook_py")();
    nb::object json_path = core_def("LITELLM_CONFIG_JSON_PATH");
    write_private(json_path, record_json(config));
    logger.attr("info")(concat({nb::str("Gateway dynamic coded configuration saved at: '"), json_path, nb::str("'")}));
    nb::object final_config;
    if (kit::truthy(override_text)) {
        nb::object parsed = yaml.attr("safe_load")(override_text);
        if (!parsed.is_none() && !is_map(parsed))
            kit::raise(PyExc_TypeError,
                       concat({nb::str("The gateway configuration override must be a YAML mapping, not "),
                               nb::handle((PyObject *)Py_TYPE(parsed.ptr())).attr("__name__")}));
        logger.attr("info")(
            "Merging existing gateway configuration YAML content into the coded configuration in model.py and the "
            "default configurations.");
        final_config = merge(coded, parsed, nb::none());
    } else {
        logger.attr("info")(
            "Using the coded configuration in model.py as the final Gateway configuration. (No custom overrides)");
        final_config = coded;
    }
    if (kit::truthy(exists(primary)))
        logger.attr("warning")(
            concat({nb::str("Gateway primary configuration already located at: '"), primary, nb::str("'. Will overwrite file.")}));
    write_private(primary, yaml.attr("safe_dump")(final_config, "indent"_a = 2, "sort_keys"_a = false));
    logger.attr("info")(
        concat({nb::str("Gateway primary configuration (auto-generated) saved at: '"), primary, nb::str("'")}));
}

// ---------------------------------------------------------------- statistics

constexpr std::pair<const char *, const char *> kMetrics[] = {
    {"korvanta_llm_model_input_tokens_per_second", "input_tokens_per_sec"},
    {"korvanta_llm_model_output_tokens_per_second", "output_tokens_per_sec"},
    {"korvanta_llm_model_avg_time_to_first_token_seconds", "avg_time_to_first_token_sec"},
    {"korvanta_llm_model_avg_latency_seconds", "avg_latency_sec"},
};

nb::dict empty_stats() {
    nb::dict result;
    for (auto [metric, key] : kMetrics) result[key] = nb::none();
    return result;
}

bool word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
bool digit_or_dot(char c) { return (c >= '0' && c <= '9') || c == '.'; }

struct LineMatch {
    std::string_view metric, model, rest;  // rest: the line after the label set
};

// The line pattern  (\w+){.*?model="([^"]+)"}.*?\s+([\d\.]+)  matched at the
// start of an ASCII line, by hand.
bool match_line(std::string_view line, LineMatch &out) {
    size_t i = 0;
    while (i < line.size() && word(line[i])) ++i;
    if (i == 0 || i >= line.size() || line[i] != '{') return false;
    out.metric = line.substr(0, i);
    constexpr std::string_view label = "model=\"";
    for (size_t p = line.find(label, i + 1); p != std::string_view::npos; p = line.find(label, p + 1)) {
        size_t start = p + label.size(), end = start;
        while (end < line.size() && line[end] != '"') ++end;
        if (end == start || end + 1 >= line.size() || line[end] != '"' || line[end + 1] != '}') continue;
        out.model = line.substr(start, end - start);
        out.rest = line.substr(end + 2);
        // .*?\s+[\d.]+ : some white space run followed by a digit or a dot.
        for (size_t q = 0; q < out.rest.size(); ++q) {
            if (!space(out.rest[q])) continue;
            size_t r = q;
            while (r < out.rest.size() && space(out.rest[r])) ++r;
            if (r < out.rest.size() && digit_or_dot(out.rest[r])) return true;
            q = r;
        }
        return false;
    }
    return false;
}

// float() of the first token after the label set, rounded to three places;
// None for NaN and the infinities. A token that is no number raises.
nb::object read_value(std::string_view rest) {
    size_t b = 0;
    while (b < rest.size() && space(rest[b])) ++b;
    size_t e = b;
    while (e < rest.size() && !space(rest[e])) ++e;
    nb::object number = nb::float_(nb::str(rest.data() + b, e - b));
    if (!kit::truthy(kit::import("math").attr("isfinite")(number))) return nb::none();
    return kit::import("builtins").attr("round")(number, 3);
}

bool ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

nb::dict parse_metrics(nb::handle text, nb::handle model_name) {
    kit::require_str(text, "text");
    nb::dict result = empty_stats();
    nb::object stripped = text.attr("strip")();
    Py_ssize_t size;
    const char *data = PyUnicode_AsUTF8AndSize(stripped.ptr(), &size);
    if (!data) throw nb::python_error();
    std::string_view all(data, size);
    nb::object name = nb::str(model_name);
    Py_ssize_t name_size;
    const char *name_data = PyUnicode_AsUTF8AndSize(name.ptr(), &name_size);
    if (!name_data) throw nb::python_error();
    std::string_view wanted(name_data, name_size);
    while (true) {
        size_t nl = all.find('\n');
        std::string_view line = all.substr(0, nl);
        if (!line.empty() && line[0] != '#') {
            LineMatch m;
            bool matched;
            if (ascii(line)) {
                matched = match_line(line, m);
            } else {
                // Unicode word and space classes: the interpreter's own pattern decides.
                nb::object found = ID_GLOBAL("_GATEWAY_STATS_LINE").attr("match")(nb::str(line.data(), line.size()));
                matched = !found.is_none();
                if (matched) {
                    nb::str metric(found.attr("group")(1)), model(found.attr("group")(2));
                    if (kit::equals(model, name))
                        for (auto [metric_name, key] : kMetrics)
                            if (kit::equals(metric, nb::str(metric_name))) {
                                nb::object rest = nb::str(line.data(), line.size())[nb::slice(
                                    nb::int_(found.attr("end")(2)) + nb::int_(2), nb::none(), nb::none())];
                                Py_ssize_t rest_size;
                                const char *rest_data = PyUnicode_AsUTF8AndSize(rest.ptr(), &rest_size);
                                result[key] = read_value(std::string_view(rest_data, rest_size));
                            }
                    matched = false;
                }
            }
            if (matched && m.model == wanted)
                for (auto [metric_name, key] : kMetrics)
                    if (m.metric == metric_name) result[key] = read_value(m.rest);
        }
        if (nl == std::string_view::npos) break;
        all.remove_prefix(nl + 1);
    }
    return result;
}

kit::Coro gateway_stats_body(nb::object cls, nb::object name) {
    nb::object last_checks = MS_GET(cls, "_gateway_last_stats_check");
    nb::object cached = MS_GET(cls, "_gateway_cached_stats");
    nb::object started = ID_GLOBAL("time").attr("time")();
    nb::object last = last_checks.attr("get")(name, 0);
    nb::object age = started - last;
    if (PyObject_RichCompareBool(age.ptr(), MS_GET(cls, "GATEWAY_METRIC_CACHE_DURATION_SECONDS").ptr(), Py_LT) == 1 &&
        has(cached, name))
        co_return cached[name];
    nb::object result, failure, client;
    try {
        nb::object httpx = kit::import_extra("httpx", "serving");
        client = httpx.attr("AsyncClient")();
        nb::object reply = co_await kit::await(client.attr("get")(ID_GLOBAL("GATEWAY_METRICS_URL"), "timeout"_a = 0.25));
        int status = nb::cast<int>(reply.attr("status_code"));
        if (status < 200 || status > 299)
            kit::raise(PyExc_ConnectionError, concat({nb::str("Metrics page answered with status "), nb::int_(status)}));
        result = parse_metrics(reply.attr("text"), name);
    } catch (...) {
        failure = kit::ordinary_exception_in_flight();
    }
    if (client.is_valid()) {
        try {
            co_await kit::await(client.attr("aclose")());
        } catch (...) {
            if (!failure.is_valid()) failure = kit::ordinary_exception_in_flight();
        }
    }
    if (failure.is_valid()) {
        kit::log_with_trace(logger_of(cls), "debug", nb::str("Error fetching or parsing gateway stats."), failure);
        result = empty_stats();
    }
    cached[name] = result;
    last_checks[name] = started;
    co_return result;
}

nb::object gateway_stats(nb::handle cls, nb::handle model) {
    nb::object name;
    if (kit::is_instance(model, ID_GLOBAL("GatewayModel"))) {
        name = nb::getattr(model, "name");
        kit::require_str(name, "model.name", true);
    } else {
        name = nb::str(model);
    }
    return kit::coroutine(gateway_stats_body(nb::borrow(cls), name), "ModelServer.gateway_stats");
}

}  // namespace

void add_gateway_config(kit::ClassBuilder &c) {
    c.def_static("deep_merge", &deep_merge, "base"_a.none(), "new"_a.none(), "list_merge_keys"_a.none() = nb::none(),
                 "Merges `new` into `base` recursively (maps by key, lists of maps by their merge key); a new value.");
    c.types("deep_merge", {{"list_merge_keys", "list[str] | None"}});
    c.def_class("_copy_gw_hook_py", &copy_gw_hook_py, "cls"_a);
    c.def_class("_save_gateway_configuration", &save_gateway_configuration, "cls"_a, "config"_a.none());
}

void add_gateway_stats(kit::ClassBuilder &c) {
    c.def_class("gateway_stats", &gateway_stats, "cls"_a, "model"_a.none(),
                "Coroutine: the gateway's live figures of one model, cached for a short while; never fails.");
}

void define_gateway_support(nb::module_ &m) {
    nb::setattr(m, "copy", kit::import("copy"));
    nb::setattr(m, "_GATEWAY_STATS_LINE",
                ID_GLOBAL("re").attr("compile")(R"re((\w+){.*?model="([^"]+)"}.*?\s+([\d\.]+))re"));
    m.def("_parse_gateway_metrics", &parse_metrics, "text"_a, "model_name"_a,
          "The gateway figures of one model in a metrics text (no rounding failure is caught).");
}

}  // namespace kvt::inference_daemon
