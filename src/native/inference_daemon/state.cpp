// ModelServer's class-level record of the one upstream service of this
// process, its status report and base address, the engine's default port and
// the environment variables through which the pod's other components reach
// the upstream service. Every read-and-write of the status goes through
// _status_lock (a re-entrant threading.RLock); single reads take no lock.
#include "native/inference_daemon/inference_daemon.h"

namespace kvt::inference_daemon {

kit::Globals g_names;

namespace {

long g_generation = 0;

nb::object str_set(std::initializer_list<const char *> names) {
    nb::set s;
    for (const char *n : names) s.add(nb::str(n));
    return s;
}

}  // namespace

long current_generation() { return g_generation; }
long next_generation() { return ++g_generation; }

bool status_is(nb::handle cls, const char *value) { return kit::equals(MS_GET(cls, "_status"), nb::str(value)); }

void set_status(nb::handle cls, const char *value) { MS_SET(cls, "_status", nb::str(value)); }

void record_error(nb::handle cls, nb::handle message) {
    StatusLock lock(cls);
    set_status(cls, "error");
    MS_SET(cls, "_error_message", message);
}

nb::object environ() { return ID_GLOBAL("os").attr("environ"); }

bool env_has(const char *name) { return has(environ(), name); }

nb::object env_get(const char *name) { return environ().attr("get")(name); }

void env_set(const char *name, nb::handle value) { environ()[name] = value; }

nb::object core_def(const char *name) { return nb::getattr(ID_GLOBAL("CoreDef"), name); }

nb::object default_port_of(nb::handle engine) {
    for (auto [name, fallback] : {std::pair{"vllm", 8585}, {"litellm", 4000}}) {
        if (!kit::equals(engine, nb::str(name))) continue;
        nb::object port = core_def("EXT_SVC_DEFAULT_PORTS").attr("get")(name);
        if (!kit::truthy(port)) port = nb::int_(fallback);
        return to_int(port);
    }
    kit::raise(PyExc_NotImplementedError,
               concat({nb::str("Inference engine "), engine, nb::str(" is not implemented yet.")}));
}

namespace {

nb::object get_default_port(nb::handle cls) { return default_port_of(MS_GET(cls, "_inference_engine")); }

nb::object get_base_url(nb::handle cls) { return concat({nb::str("http://localhost:"), MS_GET(cls, "_port")}); }

void set_os_env_variables(nb::handle cls) {
    nb::object logger = logger_of(cls);
    nb::object engine = MS_GET(cls, "_inference_engine");
    if (!env_has("KVT_UPSTREAM_SVC_HEALTH_URL")) {
        MS_SET(cls, "_configured_os_env_variables", nb::bool_(true));
        env_set("KVT_UPSTREAM_SVC_HEALTH_URL", concat({get_base_url(cls), MS_GET(cls, "_health_check_endpoint")}));
    }
    if (!env_has("KVT_UPSTREAM_SVC_METRICS_URL") && kit::equals(engine, nb::str("vllm"))) {
        MS_SET(cls, "_configured_os_env_variables", nb::bool_(true));
        env_set("KVT_UPSTREAM_SVC_METRICS_URL", concat({get_base_url(cls), nb::str("/metrics")}));
    }
    nb::object token_var = core_def("UPSTREAM_METRIC_AUTH_TOKEN_OS_ENV");
    if (!has(environ(), token_var)) environ()[token_var] = ID_GLOBAL("uuid").attr("uuid4")().attr("hex");
    if (!kit::truthy(MS_GET(cls, "_tracing_enabled"))) return;
    if (kit::equals(engine, nb::str("litellm"))) {
        env_set("OTEL_EXPORTER", nb::str("grpc"));
        env_set("OTEL_METRICS_EXPORTER", nb::str("none"));
        env_set("OTEL_LOGS_EXPORTER", nb::str("none"));
    }
    if (kit::equals(engine, nb::str("vllm"))) {
        env_set("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", nb::str("grpc"));
        nb::object endpoint = MS_GET(cls, "_trace_endpoint");
        if (kit::truthy(endpoint))
            env_set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", endpoint);
        else
            logger.attr("warning")("OTEL_EXPORTER_OTLP_ENDPOINT could not be located");
    }
}

void remove_os_env_variables(nb::handle cls) {
    if (!kit::truthy(MS_GET(cls, "_configured_os_env_variables"))) return;
    for (const char *name : {"KVT_UPSTREAM_SVC_METRICS_URL", "KVT_UPSTREAM_SVC_HEALTH_URL"})
        environ().attr("pop")(name, nb::none());
    MS_SET(cls, "_configured_os_env_variables", nb::bool_(false));
}

nb::object get_status(nb::handle cls) {
    nb::dict status;
    {
        StatusLock lock(cls);
        nb::object process = MS_GET(cls, "_process");
        nb::object start_time = MS_GET(cls, "_start_time");
        status["status"] = MS_GET(cls, "_status");
        status["model"] = MS_GET(cls, "_model");
        status["port"] = MS_GET(cls, "_port");
        status["inference_engine"] = MS_GET(cls, "_inference_engine");
        status["error_message"] = MS_GET(cls, "_error_message");
        status["process_id"] = process.is_none() ? nb::none() : process.attr("pid");
        status["uptime"] = nb::none();
        status["local_test_mode"] = MS_GET(cls, "_local_test_mode");
        if (status_is(cls, "running") && !start_time.is_none())
            status["uptime"] = (ID_GLOBAL("datetime").attr("now")() - start_time).attr("total_seconds")();
    }
    return status;
}

}  // namespace

void add_environment(kit::ClassBuilder &c) {
    c.def_class("_get_default_port", &get_default_port, "cls"_a);
    c.def_class("_set_os_env_variables", &set_os_env_variables, "cls"_a);
    c.def_class("_remove_os_env_variables", &remove_os_env_variables, "cls"_a);
}

void add_status(kit::ClassBuilder &c) {
    c.def_class("get_status", &get_status, "cls"_a);
    c.def_class("get_base_url", &get_base_url, "cls"_a);
    c.doc("get_status", "A dictionary describing the serving process: status, model, port, inference engine,\n"
          "error message, process identifier, uptime in seconds (while running, else None) and local test mode.");
    c.doc("get_base_url", "The local address of the serving process, \"http://localhost:\" followed by its port.");
}

void define_model_server(nb::module_ &m) {
    kit::ClassBuilder c(m, "ModelServer");
    c.attr("__doc__", nb::str("A static class for managing local LLM serving processes."));
    for (auto [name, value] : {std::pair{"STATUS_STOPPED", "stopped"},
                               {"STATUS_STARTING", "starting"},
                               {"STATUS_RUNNING", "running"},
                               {"STATUS_ERROR", "error"},
                               {"STATUS_STOPPING", "stopping"}})
        c.attr(name, nb::str(value));
    nb::object os = ID_GLOBAL("os");
    c.attr("_status", nb::str("stopped"));
    c.attr("_logger", ID_GLOBAL("get_logger")(ID_GLOBAL("Log").attr("INFERENCE_DAEMON")));
    for (const char *name : {"_model", "_port", "_process", "_error_message", "_start_time", "_thread"})
        c.attr(name, nb::none());
    c.attr("_status_lock", ID_GLOBAL("threading").attr("RLock")());
    c.attr("_health_check_endpoint", nb::str("/health"));
    c.attr("_local_test_mode", nb::bool_(false));
    c.attr("_configured_os_env_variables", nb::bool_(false));
    c.attr("_proxy_mode", nb::bool_(false));
    c.attr("_inference_engine", nb::str(""));
    c.attr("_overwrite_gateway_requester", nb::bool_(false));
    c.attr("_gateway_last_stats_check", nb::dict());
    c.attr("_gateway_cached_stats", nb::dict());
    // Seconds during which a model's gateway figures are answered from memory.
    c.attr("GATEWAY_METRIC_CACHE_DURATION_SECONDS", nb::int_(15));
    c.attr("_tracing_enabled", nb::bool_(has(os.attr("environ"), "OTEL_SERVICE_NAME")));
    c.attr("_trace_endpoint", os.attr("environ").attr("get")("OTEL_EXPORTER_OTLP_ENDPOINT"));
    c.attr("IGNORED_REQ_HEADERS", str_set({"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                           "te", "trailers", "transfer-encoding", "upgrade", "authorization", "host",
                                           "content-length"}));
    c.attr("IGNORED_RESP_HEADERS", str_set({"content-encoding", "transfer-encoding", "connection"}));

    add_environment(c);
    add_gateway_config(c);
    add_start(c);
    add_commands(c);
    add_serving(c);
    add_status(c);
    add_stop(c);
    add_proxy(c);
    add_gateway_stats(c);
    c.fields({{"STATUS_STOPPED", "str"},
              {"STATUS_STARTING", "str"},
              {"STATUS_RUNNING", "str"},
              {"STATUS_ERROR", "str"},
              {"STATUS_STOPPING", "str"},
              {"_status", "str"},
              {"_logger", "logging.Logger"},
              {"_model", "str | None"},
              {"_port", "int | None"},
              {"_process", "subprocess.Popen | None"},
              {"_error_message", "str | None"},
              {"_start_time", "datetime | None"},
              {"_thread", "threading.Thread | None"},
              {"_health_check_endpoint", "str"},
              {"_local_test_mode", "bool"},
              {"_configured_os_env_variables", "bool"},
              {"_proxy_mode", "bool"},
              {"_inference_engine", "str"},
              {"_overwrite_gateway_requester", "bool"},
              {"_gateway_last_stats_check", "dict[str, float]"},
              {"_gateway_cached_stats", "dict[str, dict[str, float | None]]"},
              {"GATEWAY_METRIC_CACHE_DURATION_SECONDS", "int"},
              {"_tracing_enabled", "bool"},
              {"_trace_endpoint", "str | None"},
              {"IGNORED_REQ_HEADERS", "set[str]"},
              {"IGNORED_RESP_HEADERS", "set[str]"}});
    c.types("_get_default_port", {{"return", "int"}});
    c.types("_save_gateway_configuration", {{"config", "GatewayConfig | None"}});
    c.types("start_gateway", {{"config", "GatewayConfig | None"},
                              {"gateway_engine", "str"},
                              {"wait_until_ready", "bool"},
                              {"return", "bool"}});
    c.types("start_serving", {{"model", "str | None"},
                              {"options", "dict | None"},
                              {"inference_engine", "str"},
                              {"proxy_mode", "bool"},
                              {"wait_until_ready", "bool"},
                              {"return", "bool"}});
    c.types("start", {{"model", "str | None"},
                      {"options", "dict | str | None"},
                      {"inference_engine", "str"},
                      {"proxy_mode", "bool"},
                      {"wait_until_ready", "bool"},
                      {"return", "bool"}});
    c.types("_build_local_test_command",
            {{"model_path", "str"}, {"options", "dict[str, Any] | None"}, {"return", "list[str] | None"}});
    c.types("_build_vllm_command",
            {{"model_name", "str"}, {"options", "dict[str, Any] | None"}, {"return", "list[str] | None"}});
    c.types("_build_litellm_command", {{"return", "list[str]"}});
    c.types("_poll_health", {{"timeout", "int"}, {"interval", "int"}});
    c.types("wait_until_ready", {{"timeout", "int"}, {"interval", "int"}, {"return", "bool"}});
    c.types("get_status", {{"return", "dict[str, Any]"}});
    c.types("get_base_url", {{"return", "str"}});
    c.types("stop", {{"timeout", "int"}, {"return", "bool"}});
    c.types("extract_upstream_path", {{"model_meta", "dict"}, {"return", "str"}});
    c.types("is_streaming_request", {{"payload_dict", "dict | None"}, {"return", "bool"}});
    c.types("build_forward_headers", {{"return", "dict[str, str]"}});
    c.types("serve", {{"model_meta", "dict"},
                      {"payload_dict", "dict | None"},
                      {"requester", "dict | None"},
                      {"timeout", "float"},
                      {"proxy_base_url", "str | None"},
                      {"proxy_token", "str | None"}});
    for (const char *name : {"serve", "gateway_stats"}) c.mark_coroutine(name);
    c.finish();
}

}  // namespace kvt::inference_daemon
