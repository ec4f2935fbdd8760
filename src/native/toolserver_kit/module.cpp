#include "native/toolserver_kit/toolserver_kit.h"
#include "kit/extras.h"

namespace kvt::toolserver_kit {

kit::Globals g_names;

namespace {

// The server's name when none is given.
const char *const kDefaultServerName = "Korvanta AI";

void define_imports(nb::module_ &m) {
    for (const char *name : {"asyncio", "json", "os"}) nb::setattr(m, name, kit::import(name));
    nb::setattr(m, "httpx", kit::import_extra("httpx", "mcp"));
    kit::from_import(m, "korvantacore.wire_base", {"APISpec"});
    kit::from_import(m, "korvantacore.trace_hub", {"Log", "get_logger", "LogManager"});
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef"});
    kit::from_import(m, "korvantacore.llm_tools", {"OpenAPISpecHelper"});
    // The package root: the apps facade and the default region, looked up at call time.
    nb::setattr(m, "korvantacore", kit::import("korvantacore"));
}

// The log files of the configuration just made take any text: an entry's
// address, a name or an app's reply may hold a lone surrogate (a JSON
// "\ud800" escape), which their encoding refuses; the logging module would
// then print its own error report on standard error in place of the line.
void tolerant_log_files() {
    nb::object logging = kit::import("logging");
    nb::object file_handler = logging.attr("FileHandler");
    nb::list loggers;
    loggers.append(logging.attr("getLogger")());
    for (nb::handle named : logging.attr("Logger").attr("manager").attr("loggerDict").attr("values")())
        loggers.append(named);
    for (nb::handle log : loggers) {
        if (!nb::hasattr(log, "handlers")) continue;  // a placeholder of the hierarchy
        for (nb::handle handler : log.attr("handlers")) {
            if (!kit::is_instance(handler, file_handler)) continue;
            nb::setattr(handler, "errors", KIT_NAME("backslashreplace"));  // for the files it opens later
            nb::object stream = nb::getattr(handler, "stream", nb::none());
            if (!stream.is_none() && nb::hasattr(stream, "reconfigure"))
                stream.attr("reconfigure")("errors"_a = "backslashreplace");
        }
    }
}

// The protocol's messages travel on standard output: from here on nothing
// in this process logs there.
void quiet_stdout() {
    TK_GLOBAL("os").attr("environ")[KIT_NAME("KVT_DISABLE_STDIO_LOGGING")] = KIT_NAME("True");
    TK_GLOBAL("LogManager").attr("configure_global_logger")("disable_global_config_cache"_a = true);
    tolerant_log_files();
}

nb::object config_location(nb::handle folder) {
    return kit::import("os.path").attr("join")(folder, "mcp", "config.json");
}

// The first default configuration that exists: the worker's, then the user's.
nb::object default_config_path() {
    nb::object core = TK_GLOBAL("CoreDef");
    nb::object worker_my_path = config_location(core.attr("MY_DRIVE"));
    nb::object user_working_dir_path = config_location(core.attr("WORKING_DIR"));
    nb::object exists = kit::import("os.path").attr("lexists");
    if (kit::truthy(exists(worker_my_path))) return worker_my_path;
    if (kit::truthy(exists(user_working_dir_path))) return user_working_dir_path;
    kit::raise(PyExc_ValueError,
               kit::concat({nb::str("Could not configure MCP Server. Either the config-file parameter must be "
                                    "provided, or the default locations for config file must exist, e.g. '"),
                            user_working_dir_path, nb::str("' for end-user computers and '"), worker_my_path,
                            nb::str("' for workers.")}));
}

void run_mcp_server(nb::handle server_name, nb::handle config_file_path, nb::handle tool_config_list) {
    kit::require_str(server_name, "server_name", true);
    kit::require_str(config_file_path, "config_file_path", true);
    kit::require_list(tool_config_list, "tool_config_list", true);
    nb::object name = server_name.is_none() || !kit::truthy(server_name) ? nb::str(kDefaultServerName)
                                                                        : nb::borrow(server_name);
    nb::object helper = TK_GLOBAL("MCPHelper");
    nb::object tools;
    if (!tool_config_list.is_none() && kit::truthy(tool_config_list)) {
        tools = nb::borrow(tool_config_list);
    } else {
        nb::object path = nb::borrow(config_file_path);
        if (path.is_none() || !kit::truthy(path)) path = default_config_path();
        tools = helper.attr("load_api_tools_from_file")(path);
    }
    nb::object runner = helper.attr("create_mcp_server")("server_name"_a = name, "tool_config_list"_a = tools);
    runner();
}

// ---------------------------------------------------------------- the command

const char *const kProgram = "korvanta-mcp-server";

// One line on standard error: standard output carries only the protocol. A
// lone surrogate is written as its escape, whatever the stream's encoding.
void say(nb::handle text) {
    nb::object line = writable(text.attr("replace")(KIT_NAME("\n"), KIT_NAME(" ")));
    kit::import("sys").attr("stderr").attr("write")(kit::concat({nb::str(kProgram), KIT_NAME(": "), line,
                                                                 KIT_NAME("\n")}));
}

// The korvanta-mcp-server command once its options are read (the console
// script, korvantacore._mcp_command, reads them and finds the extra first). A
// configuration that cannot be read or served ends the command here, before
// the protocol starts, rather than as a server with no tools; each entry left
// out is told on standard error as well as in the log.
int main(nb::handle config_file) {
    kit::require_str(config_file, "config_file", true);
    nb::object path = nb::borrow(config_file);
    try {
        if (path.is_none()) path = default_config_path();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        say(kit::str(e.value()));
        return 1;
    }
    ConfigCheck check = check_config(path);
    if (!check.problem.is_none()) {
        say(check.problem);
        return 1;
    }
    Report report;
    if (check.note.is_none())
        report = [](nb::handle line) { say(line); };
    else
        say(check.note);
    nb::object runner;
    try {
        runner = build_server(nb::str(kDefaultServerName), load_tools(path, report), report);
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        nb::object text = kit::concat_str({nb::str("could not build the server of "), path, KIT_NAME(": "),
                                           reason_of(exc)});
        kit::log_with_trace(logger(), "error", text, exc);
        say(text);
        return 1;
    }
    runner();
    return 0;
}

void define_mcp_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "MCPHelper");
    c.attr("__doc__", nb::str("Helper class for MCP server operations."));
    c.attr("logger", TK_GLOBAL("mcp_logger"));
    add_call_ops(c);    // get_or_update_token, call_api
    add_config_ops(c);  // load_api_tools_from_file
    add_server_ops(c);  // create_mcp_server
    c.def_static("run_mcp_server", &run_mcp_server, "server_name"_a.none() = nb::none(),
                 "config_file_path"_a.none() = nb::none(), "tool_config_list"_a.none() = nb::none(),
                 "Runs the MCP tool server over standard input and output until the client closes it: the given "
                 "tool entries, else those of the configuration file (given, or at the worker's or the user's "
                 "default location).");
    c.types("get_or_update_token", {{"return", "None"}});
    c.types("call_api", {{"payload", "dict"}});
    c.types("load_api_tools_from_file", {{"file_path", "str"}, {"return", "list"}});
    c.types("create_mcp_server", {{"server_name", "str"}, {"tool_config_list", "list"}});
    c.types("run_mcp_server", {{"server_name", "str | None"}, {"config_file_path", "str | None"},
                               {"tool_config_list", "list | None"}, {"return", "None"}});
    c.mark_coroutine("call_api");
    c.finish();
}

}  // namespace

}  // namespace kvt::toolserver_kit

KIT_MODULE(toolserver_kit, m) {
    m.doc() = "An MCP server over standard input and output that offers configured app API endpoints as tools.";
    using namespace kvt::toolserver_kit;
    g_names.bind(m);
    define_imports(m);  // json, httpx, asyncio, APISpec, Log, CoreDef, OpenAPISpecHelper, korvantacore
    quiet_stdout();     // KVT_DISABLE_STDIO_LOGGING, logging configured again, its files take any text
    nb::setattr(m, "mcp_logger", TK_GLOBAL("get_logger")(TK_GLOBAL("Log").attr("MCP_SERVER")));
    define_api_meta(m);         // APIMeta
    define_mcp_helper(m);       // MCPHelper
    define_server_lifespan(m);  // _MCPServerLifespan, the server's lifespan
    m.def("main", &main, "config_file"_a.none() = nb::none(),
          "The korvanta-mcp-server command after its options: the MCP server of the configuration file (given, "
          "else at the worker's or the user's default location); its exit status.");
    kit::types(m, "main", {{"config_file", "str | None"}, {"return", "int"}});
}
