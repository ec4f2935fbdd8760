// Log, get_logger, the two output switches and the request context.
#include "native/trace_hub/trace_hub.h"

namespace kvt::trace_hub {

namespace {

PyObject *g_module = nullptr;

// Logger names of the package's areas, in member order.
const char *const kLogMembers[][2] = {
    {"CORE", "korvanta.core"},
    {"SDK", "korvanta.core.sdk"},
    {"REGION", "korvanta.core.region"},
    {"WORKER", "korvanta.core.worker"},
    {"PROCESS", "korvanta.core.process"},
    {"CLI", "korvanta.core.cli"},
    {"WEB_SOCKET", "korvanta.core.websocket"},
    {"ENGINES", "korvanta.core.engines"},
    {"AIRFLOW", "korvanta.core.airflow"},
    {"APPS", "korvanta.core.apps"},
    {"LLM_TOOLS", "korvanta.core.llm_tools"},
    {"TEST", "korvanta.core.test"},
    {"NOTEBOOKS", "korvanta.core.notebooks"},
    {"DISTRIBUTED", "korvanta.core.distributed"},
    {"CONTAINERS", "korvanta.core.containers"},
    {"GIT", "korvanta.core.git"},
    {"MQ", "korvanta.core.mq"},
    {"NOTIFY", "korvanta.core.notify"},
    {"DB", "korvanta.core.db"},
    {"ADDONS", "korvanta.core.addon"},
    {"INFERENCE_DAEMON", "korvanta.core.inference_daemon"},
    {"MCP_SERVER", "korvanta.core.mcp_server"},
    {"SQL", "korvanta.core.sql"},
    {"METADATA", "korvanta.core.metadata"},
    {"USER", "korvanta.core.user"},
};

}  // namespace

void set_module(nb::handle m) { g_module = nb::borrow(m).release().ptr(); }

nb::handle module() { return g_module; }

nb::object module_attr(const char *name) { return nb::getattr(nb::handle(g_module), name); }

nb::object env_get(const char *name) { return kit::import("os").attr("environ").attr("get")(name); }

bool env_has(const char *name) {
    nb::object environ = kit::import("os").attr("environ");
    int r = PySequence_Contains(environ.ptr(), nb::str(name).ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool env_true(const char *name) {
    nb::object v = kit::import("os").attr("environ").attr("get")(name, "false");
    nb::object lowered = v.attr("lower")();
    return PyUnicode_Check(lowered.ptr()) && PyUnicode_CompareWithASCIIString(lowered.ptr(), "true") == 0;
}

void print_line(nb::handle text, bool to_stderr) {
    nb::object print = kit::import("builtins").attr("print");
    if (to_stderr)
        print(text, "file"_a = kit::import("sys").attr("stderr"));
    else
        print(text);
}

bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

bool disable_file_logging() { return env_true("KVT_DISABLE_FILE_LOGGING"); }

bool disable_stdio_logging() {
    // Never both off: with the file off, the console stays whatever the variable says.
    if (disable_file_logging()) return false;
    return env_true("KVT_DISABLE_STDIO_LOGGING");
}

void define_switches(nb::module_ &m) {
    m.def("disable_file_logging", &disable_file_logging,
          "Returns True when logging to the log file is switched off (environment variable\n"
          "KVT_DISABLE_FILE_LOGGING).");
    m.def("disable_stdio_logging", &disable_stdio_logging,
          "Returns True when console logging is switched off (environment variable KVT_DISABLE_STDIO_LOGGING);\n"
          "always False while file logging is off, so the two are never both off.");
    kit::types(m, "disable_file_logging", {{"return", "bool"}});
    kit::types(m, "disable_stdio_logging", {{"return", "bool"}});
}

void define_request_context(nb::module_ &m) {
    nb::object context_var = kit::import("contextvars").attr("ContextVar");
    kit::ClassBuilder c(m, "RequestContext");
    c.doc("The user, request and trace of the work in progress, for log lines.");
    c.attr("current_username", context_var("current_username", "default"_a = nb::none()));
    c.attr("request_id", context_var("request_id", "default"_a = nb::none()));
    c.finish();
}

void define_log(nb::module_ &m) {
    kit::ClassBuilder c(m, "Log", {kit::import("enum").attr("Enum")});
    c.doc("The package's named loggers.");
    for (const auto &member : kLogMembers) c.attr(member[0], nb::str(member[1]));
    c.def("__str__", [](nb::handle self) { return nb::getattr(self, KIT_NAME("value")); }, "self"_a);
    c.types("__str__", {{"return", "str"}});
    c.finish();
}

void define_get_logger(nb::module_ &m) {
    m.def(
        "get_logger",
        [](nb::handle log) {
            nb::object name = nb::getattr(log, KIT_NAME("value"));
            return kit::import("logging").attr("getLogger")(name);
        },
        "log"_a.none(), "Returns the standard logging logger named by the Log member `log`.");
    kit::types(m, "get_logger", {{"log", "Log"}, {"return", "logging.Logger"}});
}

}  // namespace kvt::trace_hub
