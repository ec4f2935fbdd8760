// The argument lists of the three upstream services (vLLM, the local Python
// test server, the LiteLLM gateway) and the serving options they take from
// the caller or from KVT_SERVE_MODEL_OPTIONS_B64. The lists are executed
// without a shell, so no element is ever quoted.
#include "native/inference_daemon/inference_daemon.h"

namespace kvt::inference_daemon {

namespace {

// The caller's options, or those encoded in KVT_SERVE_MODEL_OPTIONS_B64 when
// the caller gives none; always a dict.
nb::object resolve_options(nb::handle cls, nb::handle options) {
    if (!options.is_none() && nb::len(options) > 0) return nb::borrow(options);
    nb::object encoded = env_get("KVT_SERVE_MODEL_OPTIONS_B64");
    if (!kit::truthy(encoded)) return nb::dict();
    nb::object logger = logger_of(cls);
    logger.attr("info")("Loading options from KVT_SERVE_MODEL_OPTIONS_B64 OS env variable.");
    nb::object raw = ID_GLOBAL("base64").attr("b64decode")(encoded);
    nb::object decoded;
    try {
        nb::object text = raw.attr("decode")("utf-8");
        // The options may carry keys and tokens: the log names the keys only.
        decoded = ID_GLOBAL("json").attr("loads")(text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;  // JSONDecodeError and UnicodeDecodeError are ValueErrors
        nb::object cause = nb::borrow(e.value());
        kit::raise_from(PyExc_ValueError,
                        concat({nb::str("Failed to decode options from KVT_SERVE_MODEL_OPTIONS_B64: "), cause}), cause);
    }
    if (!decoded.is_none() && !nb::isinstance<nb::dict>(decoded))
        kit::raise(PyExc_TypeError,
                   concat({nb::str("KVT_SERVE_MODEL_OPTIONS_B64 must hold a JSON object, not "),
                           nb::handle((PyObject *)Py_TYPE(decoded.ptr())).attr("__name__")}));
    nb::list keys = decoded.is_none() ? nb::list() : nb::list(decoded);
    logger.attr("debug")(concat({nb::str("Options details loaded from OS env variable: \n"), keys}));
    if (decoded.is_none() || nb::len(decoded) == 0) return nb::dict();
    return decoded;
}

nb::object build_vllm_command(nb::handle cls, nb::handle model_name, nb::handle options) {
    kit::require_str(model_name, "model_name");
    if (!options.is_none() && !nb::isinstance<nb::dict>(options)) kit::raise_type("options", "dict", options, true);
    nb::object opts = resolve_options(cls, options);
    MS_SET(cls, "_health_check_endpoint", nb::str("/health"));
    nb::list cmd;
    cmd.append("vllm");
    cmd.append("serve");
    cmd.append(model_name);
    if (!has(opts, "port")) {
        cmd.append("--port");
        cmd.append(nb::str(MS_GET(cls, "_port")));
    }
    if (kit::truthy(MS_GET(cls, "_tracing_enabled")) && !has(opts, "otlp-traces-endpoint")) {
        nb::object endpoint = MS_GET(cls, "_trace_endpoint");
        if (kit::truthy(endpoint)) {
            cmd.append("--otlp-traces-endpoint");
            cmd.append(endpoint);
        }
        if (!env_has("KVT_SKIP_VLLM_ADVANCED_OTEL"))
            cmd.insert(0, nb::str("opentelemetry-instrument"));
        else
            logger_of(cls).attr("info")(
                "KVT_SKIP_VLLM_ADVANCED_OTEL os env present, not capturing FastAPI level traces.");
    }
    for (auto [key, value] : nb::borrow<nb::dict>(opts)) {
        nb::object flag = concat({nb::str("--"), key});
        if (PyBool_Check(value.ptr())) {
            if (value.ptr() == Py_True) cmd.append(flag);
            continue;
        }
        cmd.append(flag);
        cmd.append(nb::str(value));
    }
    logger_of(cls).attr("info")("Starting inference engine: 'vLLM'.");
    return cmd;
}

nb::object build_local_test_command(nb::handle cls, nb::handle model_path, nb::handle options) {
    kit::require_str(model_path, "model_path");
    if (!options.is_none() && !nb::isinstance<nb::dict>(options)) kit::raise_type("options", "dict", options, true);
    nb::object logger = logger_of(cls);
    if (!kit::truthy(ID_GLOBAL("os").attr("path").attr("exists")(model_path))) {
        nb::object message = concat({nb::str("Python server file not found: "), model_path});
        logger.attr("error")(message);
        record_error(cls, message);
        return nb::none();
    }
    nb::object opts = resolve_options(cls, options);
    nb::object port = default_port_of(MS_GET(cls, "_inference_engine"));
    if (has(opts, "port")) port = to_int(opts["port"]);
    MS_SET(cls, "_port", port);
    MS_SET(cls, "_health_check_endpoint", nb::str("/health"));
    nb::list cmd;
    cmd.append(ID_GLOBAL("VirtualEnvHelper").attr("get_python_path")());
    cmd.append(model_path);
    cmd.append("--port");
    cmd.append(nb::str(port));
    logger.attr("info")(concat({nb::str("Starting local Python inference server with command: "),
                                nb::str(" ").attr("join")(cmd)}));
    return cmd;
}

nb::object build_litellm_command(nb::handle cls) {
    nb::object config_path = core_def("LITELLM_CONFIG_YAML_PATH");
    kit::check(kit::truthy(ID_GLOBAL("os").attr("path").attr("exists")(config_path)),
               concat({config_path, nb::str(" not located")}));
    nb::list cmd;
    cmd.append("litellm");
    cmd.append("--config");
    cmd.append(config_path);
    cmd.append("--port");
    cmd.append(nb::str(MS_GET(cls, "_port")));
    MS_SET(cls, "_health_check_endpoint", nb::str("/health/liveness"));
    bool tracing = kit::truthy(MS_GET(cls, "_tracing_enabled"));
    if (tracing && !env_has("KVT_SKIP_LITELLM_ADVANCED_OTEL")) cmd.insert(0, nb::str("opentelemetry-instrument"));
    logger_of(cls).attr("info")(tracing ? "Starting inference engine: 'LiteLLM'. Tracing is enabled."
                                        : "Starting inference engine: 'LiteLLM'.");
    return cmd;
}

}  // namespace

void add_commands(kit::ClassBuilder &c) {
    c.def_class("_build_local_test_command", &build_local_test_command, "cls"_a, "model_path"_a, "options"_a.none());
    c.def_class("_build_vllm_command", &build_vllm_command, "cls"_a, "model_name"_a, "options"_a.none());
    c.def_class("_build_litellm_command", &build_litellm_command, "cls"_a);
}

}  // namespace kvt::inference_daemon
