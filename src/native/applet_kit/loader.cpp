// Endpoint discovery: loading an app folder's modules into the registry, the
// payload analysis of each endpoint, and local test calls of one endpoint.
#include "native/applet_kit/applet_kit.h"

namespace kvt::applet_kit {

namespace {

nb::object helper() { return AK_GLOBAL("ApiModuleHelper"); }
nb::object logger() { return nb::getattr(helper(), KIT_NAME("logger")); }

nb::object progress(nb::handle log_info) {
    return logger().attr(kit::truthy(log_info) ? "info" : "debug");
}

nb::object S(const char *s) { return nb::str(s); }

// "API '<path> <name>()'"
nb::object api_label(nb::handle path, nb::handle name) {
    return kit::concat_str({S("API '"), path, S(" "), name, S("()'")});
}

bool has_id(nb::handle node) {
    return nb::hasattr(node, "id") && !node.attr("id").is_none();
}

// The syntax trees of the files that a load executes, each parsed once for all
// its endpoints: file name -> {first line of a module-level function (its
// first decorator, else its def line): the function's node}. Present only
// while a load runs; elsewhere a function's source is read on its own.
PyObject *file_trees = nullptr;
int loads_running = 0;

struct LoadScope {
    LoadScope() {
        if (loads_running == 0) {
            file_trees = PyDict_New();
            if (!file_trees) throw nb::python_error();
        }
        ++loads_running;
    }
    ~LoadScope() {
        if (--loads_running == 0) Py_CLEAR(file_trees);
    }
    LoadScope(const LoadScope &) = delete;
    LoadScope &operator=(const LoadScope &) = delete;
};

nb::object index_file(nb::handle file, nb::handle globals) {
    nb::object ast = kit::import("ast"), linecache = kit::import("linecache");
    nb::dict index;
    linecache.attr("checkcache")(file);
    nb::object source = S("").attr("join")(linecache.attr("getlines")(file, globals));
    nb::object tree;
    try {
        tree = ast.attr("parse")(source);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        return index;  // the file changed since it ran: each function is read on its own
    }
    nb::object fn = ast.attr("FunctionDef"), async_fn = ast.attr("AsyncFunctionDef");
    for (nb::handle node : tree.attr("body")) {
        if (!kit::is_instance(node, fn) && !kit::is_instance(node, async_fn)) continue;
        nb::object first = node.attr("lineno");
        for (nb::handle d : node.attr("decorator_list")) {
            nb::object line = d.attr("lineno");
            if (PyObject_RichCompareBool(line.ptr(), first.ptr(), Py_LT) == 1) first = line;
        }
        if (!index.contains(first)) index[first] = node;
    }
    return index;
}

// The node of `func` (as its source is found: unwrapped) from the tree of its
// file, or an invalid object when no load runs or the file does not show it
// as a module-level function.
nb::object parsed_function(nb::handle func) {
    if (!file_trees) return nb::object();
    nb::object f = kit::import("inspect").attr("unwrap")(func);
    nb::object code = nb::getattr(f, "__code__", nb::none());
    nb::object globals = nb::getattr(f, "__globals__", nb::none());
    if (code.is_none() || !PyDict_Check(globals.ptr())) return nb::object();
    nb::object file = code.attr("co_filename");
    PyObject *index = PyDict_GetItemWithError(file_trees, file.ptr());
    if (!index) {
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object made = index_file(file, globals);
        if (PyDict_SetItem(file_trees, file.ptr(), made.ptr()) < 0) throw nb::python_error();
        index = made.ptr();  // held by file_trees
    }
    PyObject *node = PyDict_GetItemWithError(index, code.attr("co_firstlineno").ptr());
    if (!node) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    return nb::borrow(node);
}

}  // namespace

nb::object analyze_function(nb::handle path, nb::handle func, nb::handle module_path, nb::handle globals_dict,
                            nb::handle log_info) {
    kit::check_arg(path, &PyUnicode_Type, "path");
    kit::check_arg(module_path, &PyUnicode_Type, "module_path");
    kit::check_arg(globals_dict, &PyDict_Type, "globals_dict");
    nb::object ast = kit::import("ast"), inspect = kit::import("inspect");
    nb::object base_model = kit::import_from("pydantic", "BaseModel");
    nb::object log = progress(log_info);
    nb::object name = kit::str(func.attr("__name__"));
    nb::object label = api_label(path, name);
    nb::object async_def = ast.attr("AsyncFunctionDef");
    nb::object tree = parsed_function(func);
    if (!tree.is_valid()) tree = ast.attr("parse")(inspect.attr("getsource")(func));
    nb::object node = nb::none();
    if (kit::is_instance(tree, async_def)) {
        node = tree;  // the walk would give this node first
    } else {
        for (nb::handle n : ast.attr("walk")(tree))
            if (kit::is_instance(n, async_def)) {
                node = nb::borrow(n);
                break;
            }
    }
    if (node.is_none())
        kit::raise(PyExc_ValueError, kit::concat_str({S("Could not load API '"), path, S(" "), name, S("()' (in "),
                                                      module_path, S(").")}));
    nb::object param = nb::none();
    for (nb::handle a : node.attr("args").attr("args"))
        if (kit::equals(a.attr("arg"), S("payload"))) {
            param = nb::borrow(a);
            break;
        }
    if (param.is_none()) {
        log(kit::concat_str({label, S(" does not have a payload param defined. Please make sure to define 'request' "
                                      "param, (e.g. 'async def "),
                             name, S("(request, **kwargs)') to extract payload(s) manually from the FastAPI/Starlette "
                                     "Request object.")}));
        return nb::none();
    }
    nb::object ann = param.attr("annotation");
    if (ann.is_none()) {
        log(kit::concat_str({label, S(" (in "), module_path,
                             S(") has payload param defined, but without a type annotation E.g. param: "
                               "MyPydanticClass. Run-time will convert incoming payload into a dictionary, if the API "
                               "request content-type is 'application/json'.")}));
        return nb::none();
    }
    nb::list names;
    bool name_form = false;
    nb::object debug = logger().attr("debug");
    if (kit::is_instance(ann, ast.attr("BinOp")) && has_id(ann.attr("left"))) {
        debug(kit::concat_str({label, S(" has a payload of complex BinOp type, e.g. MyClass | None. ")}));
        names.append(ann.attr("left").attr("id"));
    } else if (kit::is_instance(ann, ast.attr("Subscript")) && nb::hasattr(ann.attr("value"), "id") &&
               (kit::equals(ann.attr("value").attr("id"), S("Union")) ||
                kit::equals(ann.attr("value").attr("id"), S("Optional")))) {
        log(kit::concat_str({label, S(" has a payload of complex Subscript type, e.g. Union, Optional etc. ")}));
        nb::object sl = ann.attr("slice");
        nb::list cands;
        if (kit::is_instance(sl, ast.attr("Tuple"))) {
            for (nb::handle e : sl.attr("elts"))
                if (kit::is_instance(e, ast.attr("Name"))) cands.append(e.attr("id"));
        } else if (nb::hasattr(sl, "id")) {
            cands.append(sl.attr("id"));
        }
        for (nb::handle c : cands)
            if (!kit::equals(c, S("NoneType")) && !kit::equals(c, S("None"))) names.append(c);
    } else if (kit::is_instance(ann, ast.attr("Name"))) {
        name_form = true;
        names.append(ann.attr("id"));
    } else if (kit::is_instance(ann, ast.attr("Attribute"))) {
        nb::list parts;
        nb::object n = ann;
        while (kit::is_instance(n, ast.attr("Attribute"))) {
            parts.insert(0, n.attr("attr"));
            n = n.attr("value");
        }
        if (kit::is_instance(n, ast.attr("Name"))) parts.insert(0, n.attr("id"));
        nb::object dotted = S(".").attr("join")(parts);
        debug(kit::concat_str({label, S(" has a payload type: '"), kit::str(ann), S("' as ast.Attribute, which refers to '"),
                               dotted, S("'. Analyzing.")}));
        names.append(dotted);
    } else {
        log(kit::concat_str({label, S(" has a payload type of: '"), kit::str(ann), S("' which was not analyzed.")}));
    }
    nb::object model = nb::none(), builtins = kit::import("builtins");
    bool plain_dict = false;
    for (nb::handle cand : names) {
        nb::object value;
        try {
            // Candidates are identifiers (or dotted identifiers) taken from the syntax tree.
            value = builtins.attr("eval")(cand, globals_dict);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_NameError)) throw;
            kit::HandledException h(e.value());
            logger().attr("warning")(kit::concat_str({S("Could not analyze API '"), path, S(" "), name, S("()' (in "),
                                                      module_path, S(") payload type.")}),
                                     "exc_info"_a = true);
            continue;
        }
        if (name_form && value.is(nb::handle((PyObject *)&PyDict_Type))) plain_dict = true;
        if (PyType_Check(value.ptr()) && PyObject_IsSubclass(value.ptr(), base_model.ptr()) == 1) {
            log(kit::concat_str({label, S(" has a payload of pydantic model type: "), value.attr("__name__")}));
            model = value;
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (!model.is_none() || plain_dict) return model;
    logger().attr("warning")(kit::concat_str(
        {S("The 'payload' argument in API '"), path, S(" "), name, S("()' (in "), module_path,
         S(") has an unknown type. To correctly handle incoming JSON as a dict, leave the type annotation empty "
           "(e.g., 'async def "),
         name, S("(payload, **kwargs)'), or explicitly specify 'dict' (e.g., 'async def "), name,
         S("(payload: dict, **kwargs)'). Alternatively, you can use a Pydantic model (e.g., 'async def "), name,
         S("(payload: MyModel, **kwargs)'), where 'MyModel' inherits from BaseModel (e.g., 'class MyModel(BaseModel)'). "
           "For more complex cases, consider removing the 'payload' parameter and accessing the data directly from the "
           "'request' object (e.g., 'async def "),
         name, S("(request, **kwargs)'), which will be of type FastAPI/Starlette Request object.")}));
    return nb::none();
}

nb::object load_api_modules(nb::handle folder, nb::handle refresh, nb::handle strict, nb::handle log_info) {
    (void)refresh;  // every run executes the files anew: nothing is taken from the module table
    kit::check_arg(folder, &PyUnicode_Type, "folder");
    LoadScope scope;
    nb::object os = kit::import("os"), sys = kit::import("sys");
    nb::object util = kit::import("importlib.util"), inspect = kit::import("inspect");
    nb::object log = progress(log_info);
    nb::object cls = helper();
    nb::object registry = nb::getattr(cls, KIT_NAME("registry"));
    nb::object ignored_folders = nb::getattr(cls, KIT_NAME("IGNORED_FOLDERS"));
    nb::object ignored_files = nb::getattr(cls, KIT_NAME("IGNORED_FILES"));
    registry.attr("clear")();
    bool is_strict = kit::truthy(strict);
    for (nb::handle entry : os.attr("walk")(folder)) {
        nb::object root = entry[0], dirs = entry[1], files = entry[2];
        nb::list keep;
        for (nb::handle d : dirs) {
            bool hidden = kit::truthy(d.attr("startswith")("."));
            bool listed = PySequence_Contains(ignored_folders.ptr(), d.ptr()) == 1;
            if (listed && !hidden) log(kit::concat({S("Skipping '"), d, S("' to analyze for APIs.")}));
            if (!hidden && !listed) keep.append(d);
        }
        keep.sort();
        dirs.attr("__setitem__")(nb::slice(nb::none(), nb::none(), nb::none()), keep);
        nb::list names = nb::steal<nb::list>(PySequence_List(files.ptr()));
        if (!names.is_valid()) throw nb::python_error();
        names.sort();
        for (nb::handle fname : names) {
            if (!kit::truthy(fname.attr("endswith")(".py"))) continue;
            nb::object fpath = os.attr("path").attr("join")(root, fname);
            if (PySequence_Contains(ignored_files.ptr(), fname.ptr()) == 1) {
                log(kit::concat_str({S("Skipping directory '"), fpath, S("' to analyze for APIs.")}));
                continue;
            }
            log(kit::concat_str({S("Analyzing '"), fpath, S("' for APIs.")}));
            nb::object mod_name = os.attr("path").attr("splitext")(fname)[0];
            nb::object module;
            try {
                nb::object spec = util.attr("spec_from_file_location")(mod_name, fpath);
                module = util.attr("module_from_spec")(spec);
                spec.attr("loader").attr("exec_module")(module);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                kit::HandledException h(e.value());
                logger().attr("error")(kit::concat_str({S("API search: could not load module '"), mod_name,
                                                        S("' from '"), fpath, S("'.")}),
                                       "exc_info"_a = true);
                continue;
            }
            bool found = false;
            nb::object isfunction = inspect.attr("isfunction"), iscoro = inspect.attr("iscoroutinefunction");
            for (nb::handle member : inspect.attr("getmembers")(module)) {
                nb::object func = member[1];
                if (!kit::truthy(isfunction(func)) || !nb::hasattr(func, "__kvt_api_path__")) continue;
                found = true;
                nb::object path = func.attr("__kvt_api_path__");
                nb::object name = kit::str(func.attr("__name__"));
                log(kit::concat_str({S("Analyzing API '"), path, S(" "), name, S("()'.")}));
                if (PySequence_Contains(registry.ptr(), path.ptr()) == 1) {
                    nb::object msg = kit::concat_str({S("API path '"), path, S("' in file '"), fpath,
                                                      S("' is a duplicate. Please change '"), path,
                                                      S("' in either .py file to avoid path collusion. ")});
                    if (is_strict) kit::raise(PyExc_SystemError, msg);
                    logger().attr("warning")(kit::concat_str(
                        {msg, S(" Overriding the previous binding. This can cause unexpected behavior.")}));
                }
                if (!kit::truthy(iscoro(func))) {
                    nb::object msg = kit::concat_str(
                        {S("Function for API path '"), path, S("' in file '"), fpath,
                         S("' is not async. Please define function async, e.g. 'async def "), name,
                         S("():' instead of 'def "), name, S("():'")});
                    if (is_strict) kit::raise(PyExc_SystemError, msg);
                    logger().attr("error")(kit::concat_str({msg, S(" This function will be ignored.")}));
                    continue;
                }
                nb::object model = nb::getattr(cls, "analyze_function")(
                    "path"_a = path, "func"_a = func, "module_path"_a = fpath,
                    "globals_dict"_a = module.attr("__dict__"), "log_info"_a = log_info);
                nb::object spec = nb::getattr(func, "__kvt_api_spec__", nb::none());
                if (kit::truthy(spec) && kit::truthy(spec.attr("interactive"))) {
                    if (kit::truthy(model))
                        log(kit::concat_str({S("'"), path, S(" is marked as an interactive (e.g. MCP tool) endpoint.")}));
                    else
                        logger().attr("warning")(kit::concat_str(
                            {S("*** '"), path,
                             S(" is marked as an interactive (e.g. MCP tool) endpoint, but it's function "), name,
                             S("() does not have a Pydantic 'payload' param. The endpoint will be ignored by most "
                               "clients.")}));
                }
                registry[path] = AK_GLOBAL("ApiFuncMeta")("module_path"_a = fpath, "api_path"_a = path,
                                                          "api_function"_a = func, "api_spec"_a = spec,
                                                          "payload_pydantic_type"_a = model);
            }
            if (!found) {
                log(kit::concat_str({S("No APIs found in "), fpath}));
                // Only the entry of the module just executed goes; an app's json.py never drops `json`.
                nb::object modules = sys.attr("modules");
                nb::object mname = module.attr("__name__");
                nb::object held = modules.attr("get")(mname);
                if (held.is(module)) modules.attr("pop")(mname, nb::none());
            }
        }
    }
    return registry;
}

nb::object test_api(nb::handle path, nb::handle payload, nb::handle requester, nb::handle api_folder) {
    kit::check_arg(path, &PyUnicode_Type, "path");
    kit::check_arg(payload, &PyDict_Type, "payload");
    kit::check_arg(requester, &PyDict_Type, "requester", true);
    kit::check_arg(api_folder, &PyUnicode_Type, "api_folder", true);
    nb::object os = kit::import("os");
    nb::object folder = (api_folder.is_none() || nb::len(api_folder) == 0)
                            ? nb::object(os.attr("path").attr("join")(os.attr("getcwd")()))
                            : nb::borrow(api_folder);
    nb::object cls = helper();
    nb::getattr(cls, "load_api_modules")(folder, "refresh"_a = true, "strict"_a = true);
    nb::object p = nb::borrow(path);
    if (kit::truthy(p.attr("endswith")("/"))) {
        logger().attr("debug")(kit::concat({S("Test API path "), p,
                                            S(" ends with /, removing. Note: trailing / is preferred in actual "
                                              "requests.")}));
        p = p[nb::slice(nb::none(), nb::int_(-1), nb::none())];
    }
    nb::object record = nb::getattr(cls, "get_api_handler")(p);
    if (record.is_none()) kit::raise(PyExc_ValueError, kit::concat({S("No API handler found for path: "), p}));
    nb::object req = requester.is_none() ? nb::object(nb::getattr(cls, "_ApiModuleHelper__populate_requester_dict")())
                                         : nb::borrow(requester);
    nb::object coro = record.attr("api_function")("request"_a = nb::none(), "payload"_a = payload, "requester"_a = req);
    return nb::getattr(cls, "_run_async")(coro);
}

}  // namespace kvt::applet_kit

namespace kvt::applet_kit {

namespace {

// Runs one stage of the analysis; an ordinary error is logged with `failed`
// (Ctrl-C and SystemExit pass through).
template <typename F>
void stage(const char *failed, F &&body) {
    try {
        body();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        kit::HandledException h(e.value());
        logger().attr("error")(failed, "exc_info"_a = true);
    }
}

}  // namespace

void analyze(nb::handle app_folder) {
    kit::check_arg(app_folder, &PyUnicode_Type, "app_folder", true);
    nb::object os = kit::import("os");
    nb::object folder = (app_folder.is_none() || nb::len(app_folder) == 0) ? nb::object(os.attr("getcwd")())
                                                                           : nb::borrow(app_folder);
    nb::object info = logger().attr("info");
    long apis = 0, interactive = 0, without_model = 0, consumers = 0;
    bool ui = false;
    stage("Could not analyze APIs. Please fix the issue and try again.", [&] {
        info("Analyzing API Endpoints..");
        nb::object reg = nb::getattr(helper(), "load_api_modules")(folder, "refresh"_a = true, "strict"_a = true,
                                                                    "log_info"_a = true);
        if (nb::len(reg) > 0) {
            apis = (long)nb::len(reg);
            info(kit::concat_str({S("Located a total of "), nb::int_(apis), S(" API endpoints.")}));
            for (nb::handle key : reg) {
                nb::object rec = reg[key];
                nb::object spec = rec.attr("api_spec");
                if (kit::truthy(spec) && kit::truthy(spec.attr("interactive"))) {
                    if (rec.attr("payload_pydantic_type").is_none()) ++without_model;
                    else ++interactive;
                }
            }
        } else {
            info("App does not have any API endpoints.");
        }
    });
    stage("Could not analyze MQ consumers. Please fix the issue and try again.", [&] {
        info("Analyzing MQ consumers..");
        nb::object mq = kit::import_from("korvantacore.broker_kit", "MQHelper");
        nb::object found = mq.attr("load_consumers")("folder"_a = folder, "analyze_only"_a = true);
        if (nb::len(found) > 0) {
            consumers = (long)nb::len(found);
            info(kit::concat_str({S("Located a total of "), nb::int_(consumers), S(" MQ consumers.")}));
        } else {
            info("App does not have any MQ consumers.");
        }
    });
    stage("Could not analyze for UI. Please fix the issue and try again.", [&] {
        info("Analyzing App UI elements..");
        nb::object path = os.attr("path");
        ui = kit::truthy(path.attr("isfile")(path.attr("join")(folder, "Home.py")));
        if (ui) {
            info("App has a UI (Home.py found)");
            nb::object pages = path.attr("join")(folder, "pages");
            if (kit::truthy(path.attr("isdir")(pages))) {
                nb::list names;
                for (nb::handle n : os.attr("listdir")(pages))
                    if (kit::truthy(n.attr("endswith")(".py"))) names.append(n);
                names.sort();
                for (nb::handle n : names) info(kit::concat({S("App has a UI page in '"), n, S("'")}));
            }
        } else {
            info("App does not have a UI (No Home.py found)");
        }
    });
    info(kit::concat_str({S("App Summary:\n\u2022 API Endpoints: "), nb::int_(apis), S("\n\u2022 Interactive  : "),
                          nb::int_(interactive), S("\n\u2022 MQ Consumers : "), nb::int_(consumers),
                          S("\n\u2022 UI Available : "), S(ui ? "Yes" : "No")}));
    if (without_model > 0)
        logger().attr("warning")(kit::concat_str(
            {nb::int_(without_model), S(" API endpoint(s) marked as interactive, but do not have a valid pydantic "
                                        "'payload' parameter. Please review analyze logs to learn more.")}));
    if (apis == 0 && consumers == 0 && !ui)
        kit::raise(PyExc_FileNotFoundError,
                   kit::concat_str({S("The specified App folder "), folder,
                                    S(" does not have any recognized App element such as APIs, MQ consumers or UI "
                                      "pages.")}));
}

}  // namespace kvt::applet_kit
