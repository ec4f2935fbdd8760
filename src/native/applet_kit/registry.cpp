// The API endpoint registry: the `api` marking decorator, endpoint records,
// the process-wide registry's queries, the requester of local runs and
// running a coroutine to completion from synchronous code.
#include "native/applet_kit/applet_kit.h"

#include <memory>

namespace kvt::applet_kit {

namespace {

nb::object helper() { return AK_GLOBAL("ApiModuleHelper"); }
nb::object registry() { return nb::getattr(helper(), KIT_NAME("registry")); }
nb::object logger() { return nb::getattr(helper(), KIT_NAME("logger")); }

const char *const CHECK_FAILED = "Could not check if hosting interactive APIs";

bool is_interactive(nb::handle record) {
    nb::object spec = record.attr("api_spec");
    return kit::truthy(spec) && kit::truthy(spec.attr("interactive"));
}

nb::object api(nb::handle path, nb::handle spec) {
    kit::check_arg(path, &PyUnicode_Type, "path");
    nb::str p = nb::borrow<nb::str>(path);
    if (!kit::truthy(p.attr("startswith")("/")))
        kit::raise(PyExc_ValueError, kit::concat({nb::str("API path '"), p,
                                                  nb::str("' must start with forward slash (/) E.g. '/"), p,
                                                  nb::str("'")}));
    if (kit::truthy(p.attr("endswith")("/")))
        kit::raise(PyExc_ValueError,
                   kit::concat({nb::str("API path '"), p,
                                nb::str("' definition cannot end with forward slash. Please note that this rule is "
                                        "only for defining the path. While calling the API, we strongly suggest "
                                        "adding a trailing / at the end of the path.")}));
    nb::object path_o = nb::borrow(path), spec_o = nb::borrow(spec);
    nb::object deco = nb::cpp_function(
        [path_o, spec_o](nb::handle func) {
            nb::setattr(func, KIT_NAME("__kvt_api_path__"), path_o);
            if (kit::truthy(spec_o)) nb::setattr(func, KIT_NAME("__kvt_api_spec__"), spec_o);
            return nb::borrow(func);
        },
        nb::name("decorator"), "func"_a.none());
    return kit::annotated(deco, "decorator", {{"func", "Callable[..., Any]"}, {"return", "Callable[..., Any]"}},
                          "ApiModuleHelper.api.<locals>.decorator", "korvantacore.applet_kit");
}

nb::object run_async(nb::handle coro) {
    struct Slots {
        nb::object result = nb::none();
        nb::object error;
    };
    auto slots = std::make_shared<Slots>();
    try {
        nb::object threading = kit::import("threading");
        nb::object asyncio = kit::import("asyncio");
        nb::object c = nb::borrow(coro);
        nb::object target = nb::cpp_function(
            [slots, c, asyncio]() {
                try {
                    slots->result = asyncio.attr("run")(c);
                } catch (nb::python_error &e) {
                    slots->error = nb::borrow(e.value());
                }
            },
            nb::name("run_coroutine"));
        nb::object thread = threading.attr("Thread")("target"_a = target, "daemon"_a = true);
        thread.attr("start")();
        thread.attr("join")();
    } catch (...) {
        kit::HandledException h(kit::exception_in_flight());
        logger().attr("error")("Could not run async method.", "exc_info"_a = true);
        return nb::none();
    }
    if (!slots->error.is_valid()) return slots->result;
    // The coroutine's own error reaches the caller.
    nb::object err = slots->error;
    PyErr_SetObject((PyObject *)Py_TYPE(err.ptr()), err.ptr());
    throw nb::python_error();
}

}  // namespace

void define_func_meta(nb::module_ &m) {
    kit::ClassBuilder b(m, "ApiFuncMeta");
    b.def(
        "__init__",
        [](nb::handle self, nb::handle module_path, nb::handle api_path, nb::handle api_function, nb::handle api_spec,
           nb::handle payload_type) {
            kit::check_arg(module_path, &PyUnicode_Type, "module_path");
            kit::check_arg(api_path, &PyUnicode_Type, "api_path");
            nb::setattr(self, KIT_NAME("module_path"), module_path);
            nb::setattr(self, KIT_NAME("api_path"), api_path);
            nb::setattr(self, KIT_NAME("api_function"), api_function);
            nb::setattr(self, KIT_NAME("api_spec"), api_spec);
            nb::setattr(self, KIT_NAME("payload_pydantic_type"), payload_type);
        },
        "self"_a, "module_path"_a.none(), "api_path"_a.none(), "api_function"_a.none(),
        "api_spec"_a.none() = nb::none(), "payload_pydantic_type"_a.none() = nb::none());
    b.def(
        "__str__",
        [](nb::handle self) {
            return kit::concat_str({self.attr("api_function").attr("__name__"), nb::str("() for API path "),
                                    self.attr("api_path")});
        },
        "self"_a);
    b.types("__init__", {{"module_path", "str"},
                         {"api_path", "str"},
                         {"api_function", "Callable[..., Any]"},
                         {"api_spec", "APISpec | None"},
                         {"payload_pydantic_type", "type['BaseModel'] | None"},
                         {"return", "None"}});
    b.fields({{"module_path", "str"},
              {"api_path", "str"},
              {"api_function", "Callable[..., Any]"},
              {"api_spec", "APISpec | None"},
              {"payload_pydantic_type", "type['BaseModel'] | None"}});
    b.finish();
}

void define_api_helper(nb::module_ &m) {
    kit::ClassBuilder b(m, "ApiModuleHelper");
    nb::dict ann;
    ann["registry"] = "dict[str, ApiFuncMeta]";
    b.attr("__annotations__", ann);
    b.attr("logger", m.attr("get_logger")(m.attr("Log").attr("APPS")));
    nb::list folders;
    folders.append("pages");
    folders.append("db");
    b.attr("IGNORED_FOLDERS", folders);
    nb::list files;
    files.append("Home.py");
    b.attr("IGNORED_FILES", files);
    b.attr("registry", nb::dict());
    b.def_static("api", &api, "path"_a.none(), "spec"_a.none() = nb::none());
    b.def_class("has_apis", [](nb::handle cls) { return nb::len(nb::getattr(cls, KIT_NAME("registry"))) > 0; },
                "cls"_a);
    b.def_class(
        "has_interactive_apis",
        [](nb::handle cls) {
            try {
                for (nb::handle rec : nb::getattr(cls, KIT_NAME("registry")).attr("values")())
                    if (is_interactive(rec)) return true;
            } catch (nb::python_error &e) {
                kit::HandledException h(e.value());
                nb::getattr(cls, KIT_NAME("logger")).attr("error")(CHECK_FAILED, "exc_info"_a = true);
            }
            return false;
        },
        "cls"_a);
    b.def_class(
        "total_interactive_apis",
        [](nb::handle cls) {
            long n = 0;
            try {
                for (nb::handle rec : nb::getattr(cls, KIT_NAME("registry")).attr("values")())
                    if (is_interactive(rec)) ++n;
            } catch (nb::python_error &e) {
                kit::HandledException h(e.value());
                nb::getattr(cls, KIT_NAME("logger")).attr("error")(CHECK_FAILED, "exc_info"_a = true);
            }
            return n;
        },
        "cls"_a);
    b.def_static("load_api_modules", &load_api_modules, "folder"_a.none(), "refresh"_a.none() = false,
                 "strict"_a.none() = true, "log_info"_a.none() = false);
    b.def_static(
        "get_api_handler",
        [](nb::handle path) -> nb::object {
            kit::check_arg(path, &PyUnicode_Type, "path");
            nb::object v = registry().attr("get")(path);
            return kit::truthy(v) ? v : nb::none();
        },
        "path"_a.none());
    b.def_static("_ApiModuleHelper__populate_requester_dict", []() -> nb::object {
        try {
            nb::object rt = runtime();
            nb::object username = rt.attr("username");
            nb::object email = rt.attr("user_email");
            nb::object user_id = rt.attr("user_id");
            nb::dict d;
            d["username"] = username;
            d["email"] = email;
            d["user_id"] = user_id;
            d["admin"] = true;
            return d;
        } catch (nb::python_error &e) {
            kit::HandledException h(e.value());
            logger().attr("warning")(
                "No requester param was provided and could not auto-populate it either. Will use empty dictionary.",
                "exc_info"_a = true);
            return nb::dict();
        }
    });
    b.def_static("_run_async", &run_async, "coro"_a.none());
    b.def_static("test_api", &test_api, "path"_a.none(), "payload"_a.none(), "requester"_a.none() = nb::none(),
                 "api_folder"_a.none() = nb::none());
    b.def_static("analyze", &analyze, "app_folder"_a.none() = nb::none());
    b.def_static("analyze_function", &analyze_function, "path"_a.none(), "func"_a.none(), "module_path"_a.none(),
                 "globals_dict"_a.none(), "log_info"_a.none() = false);
    b.types("api", {{"path", "str"}, {"spec", "APISpec | None"}});
    b.types("has_apis", {{"return", "bool"}});
    b.types("has_interactive_apis", {{"return", "bool"}});
    b.types("total_interactive_apis", {{"return", "int"}});
    b.types("load_api_modules", {{"folder", "str"},
                                 {"refresh", "bool"},
                                 {"strict", "bool"},
                                 {"log_info", "bool"},
                                 {"return", "dict[str, ApiFuncMeta]"}});
    b.types("get_api_handler", {{"path", "str"}, {"return", "ApiFuncMeta | None"}});
    b.types("_ApiModuleHelper__populate_requester_dict", {{"return", "dict[str, Any]"}});
    b.types("_run_async", {{"return", "Any"}});
    b.types("test_api", {{"path", "str"},
                         {"payload", "dict[str, Any]"},
                         {"requester", "dict[str, Any] | None"},
                         {"api_folder", "str | None"},
                         {"return", "Any"}});
    b.types("analyze", {{"app_folder", "str | None"}});
    b.types("analyze_function", {{"path", "str"},
                                 {"module_path", "str"},
                                 {"globals_dict", "dict"},
                                 {"log_info", "bool"},
                                 {"return", "type['BaseModel'] | None"}});
    b.doc("analyze",
          "Analyzes the app folder to report on APIs, Pages, MQ handlers and other artifacts.\n\n"
          "Args:\n"
          "    app_folder (str | None): Where to find APIs. If empty, uses current working dir.\n");
    nb::object cls = b.finish();
    // Declared without a result type.
    kit::import_attr("korvantacore._callables", "without_result_annotation")(nb::getattr(cls, "analyze"));
}

}  // namespace kvt::applet_kit
