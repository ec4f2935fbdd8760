// App deployment: thin fronts over the operations of the current region.
#include "native/applet_kit/applet_kit.h"
#include "kit/children.h"

namespace kvt::applet_kit {

namespace {

nb::object current_region() { return kit::current_region(AK_GLOBAL("regions")); }

nb::object tuple_or_none(nb::object v, const char *what) {
    if (!v.is_none() && !PyTuple_Check(v.ptr()))
        PyErr_Format(PyExc_TypeError, "%s must return a tuple or None, got %s", what, Py_TYPE(v.ptr())->tp_name),
            throw nb::python_error();
    return v;
}

void check_str_list(nb::handle h, const char *param) { kit::check_arg(h, &PyList_Type, param, true); }

nb::object deploy(nb::handle key, nb::handle prefix, nb::handle app_name, nb::handle app_dir, nb::handle visible_name,
                  nb::handle description, nb::handle startup_script, nb::handle env_variables,
                  nb::handle personal_secrets, nb::handle shared_secrets, nb::handle icon, nb::args, nb::kwargs) {
    kit::check_arg(key, &PyUnicode_Type, "deployment_setting_key");
    kit::check_arg(prefix, &PyUnicode_Type, "prefix");
    kit::check_arg(app_name, &PyUnicode_Type, "app_name");
    kit::check_arg(app_dir, &PyUnicode_Type, "app_dir", true);
    kit::check_arg(visible_name, &PyUnicode_Type, "visible_name", true);
    kit::check_arg(description, &PyUnicode_Type, "description", true);
    kit::check_arg(startup_script, &PyUnicode_Type, "startup_script", true);
    kit::check_arg(env_variables, &PyDict_Type, "env_variables", true);
    check_str_list(personal_secrets, "personal_secrets");
    check_str_list(shared_secrets, "shared_secrets");
    kit::check_arg(icon, &PyUnicode_Type, "icon", true);
    nb::object region = current_region();
    nb::object dir = app_dir.is_none() ? nb::object(kit::import("os").attr("getcwd")()) : nb::borrow(app_dir);
    return tuple_or_none(
        region.attr("deploy_app")("deployment_setting_key"_a = key, "prefix"_a = prefix, "app_name"_a = app_name,
                                  "app_dir"_a = dir, "visible_name"_a = visible_name, "description"_a = description,
                                  "startup_script"_a = startup_script, "env_variables"_a = env_variables,
                                  "personal_secrets"_a = personal_secrets, "shared_secrets"_a = shared_secrets,
                                  "icon"_a = icon),
        "deploy_app");
}

nb::object get_session_token(nb::handle api_url, nb::handle app_id, nb::handle for_upload, nb::handle token,
                             nb::handle retry, nb::args, nb::kwargs) {
    kit::check_arg(api_url, &PyUnicode_Type, "api_url", true);
    kit::check_arg(app_id, &PyLong_Type, "app_id", true);
    kit::check_arg(token, &PyUnicode_Type, "token", true);
    kit::check_arg(retry, &PyLong_Type, "retry");
    nb::object region = current_region();
    nb::object t = region.attr("get_app_api_session_token")("api_url"_a = api_url, "app_id"_a = app_id,
                                                            "for_upload"_a = for_upload, "token"_a = token,
                                                            "retry"_a = retry);
    if (!t.is_none() && !PyUnicode_Check(t.ptr()))
        PyErr_Format(PyExc_TypeError, "get_app_api_session_token must return str or None, got %s",
                     Py_TYPE(t.ptr())->tp_name),
            throw nb::python_error();
    kit::check(!t.is_none() && nb::len(t) > 0, nb::str("Could not get token"));
    return t;
}

void check_db_args(nb::handle prefix, nb::handle app_name, nb::handle key) {
    kit::check_arg(prefix, &PyUnicode_Type, "prefix");
    kit::check_arg(app_name, &PyUnicode_Type, "app_name");
    kit::check_arg(key, &PyUnicode_Type, "deployment_setting_key");
}

}  // namespace

void define_deployment(nb::module_ &m) {
    kit::ClassBuilder b(m, "AppDeploymentHelper");
    b.def_static("deploy", &deploy, "deployment_setting_key"_a.none(), "prefix"_a.none(), "app_name"_a.none(),
                 "app_dir"_a.none() = nb::none(), "visible_name"_a.none() = nb::none(),
                 "description"_a.none() = nb::none(), "startup_script"_a.none() = nb::none(),
                 "env_variables"_a.none() = nb::none(), "personal_secrets"_a.none() = nb::none(),
                 "shared_secrets"_a.none() = nb::none(), "icon"_a.none() = nb::none(), "args"_a, "kwargs"_a);
    b.def_static("get_session_token", &get_session_token, "api_url"_a.none() = nb::none(),
                 "app_id"_a.none() = nb::none(), "for_upload"_a.none() = false, "token"_a.none() = nb::none(),
                 "retry"_a.none() = 3, "args"_a, "kwargs"_a);
    b.def_static("_find_first_py", &find_first_py, "directory"_a.none());
    b.def_static("test_app", &test_app, "app_dir"_a.none() = nb::none(), "kill_existing_app"_a.none() = true);
    b.def_static(
        "delete",
        [](nb::handle app_id, nb::handle prefix, nb::handle app_name) {
            kit::check_arg(app_id, &PyLong_Type, "app_id", true);
            kit::check_arg(prefix, &PyUnicode_Type, "prefix", true);
            kit::check_arg(app_name, &PyUnicode_Type, "app_name", true);
            return current_region().attr("delete_app")("app_id"_a = app_id, "prefix"_a = prefix,
                                                       "app_name"_a = app_name);
        },
        "app_id"_a.none() = nb::none(), "prefix"_a.none() = nb::none(), "app_name"_a.none() = nb::none());
    b.def_static(
        "delete_version",
        [](nb::handle version, nb::handle app_id, nb::handle prefix, nb::handle app_name) {
            kit::check_arg(app_id, &PyLong_Type, "app_id", true);
            kit::check_arg(prefix, &PyUnicode_Type, "prefix", true);
            kit::check_arg(app_name, &PyUnicode_Type, "app_name", true);
            current_region().attr("delete_app_version")("version"_a = version, "app_id"_a = app_id,
                                                        "prefix"_a = prefix, "app_name"_a = app_name);
        },
        "version"_a.none(), "app_id"_a.none() = nb::none(), "prefix"_a.none() = nb::none(),
        "app_name"_a.none() = nb::none());
    b.def_static("get_list", [] { return current_region().attr("app_list"); });
    b.def_static("get_deployment_setting_list", [] { return current_region().attr("app_deployment_setting_list"); });
    b.def_static("get_prefix_list", [] { return current_region().attr("app_prefix_list"); });
    b.def_static(
        "prepare_db",
        [](nb::handle prefix, nb::handle app_name, nb::handle key) {
            check_db_args(prefix, app_name, key);
            return tuple_or_none(current_region().attr("prepare_app_db")("prefix"_a = prefix, "app_name"_a = app_name,
                                                                         "deployment_setting_key"_a = key),
                                 "prepare_app_db");
        },
        "prefix"_a.none(), "app_name"_a.none(), "deployment_setting_key"_a.none());
    b.def_static(
        "remove_db",
        [](nb::handle prefix, nb::handle app_name, nb::handle key) {
            check_db_args(prefix, app_name, key);
            current_region().attr("remove_app_db")("prefix"_a = prefix, "app_name"_a = app_name,
                                                   "deployment_setting_key"_a = key);
        },
        "prefix"_a.none(), "app_name"_a.none(), "deployment_setting_key"_a.none());
    b.types("deploy", {{"deployment_setting_key", "str"},
                       {"prefix", "str"},
                       {"app_name", "str"},
                       {"app_dir", "str | None"},
                       {"visible_name", "str | None"},
                       {"description", "str | None"},
                       {"startup_script", "str | None"},
                       {"env_variables", "dict[str, str] | None"},
                       {"personal_secrets", "list[str] | None"},
                       {"shared_secrets", "list[str] | None"},
                       {"icon", "str | None"},
                       {"args", "Any"},
                       {"kwargs", "Any"},
                       {"return", "tuple[str, str]"}});
    b.types("get_session_token", {{"api_url", "str | None"},
                                  {"app_id", "int | None"},
                                  {"for_upload", "bool"},
                                  {"token", "str | None"},
                                  {"retry", "int"},
                                  {"return", "str"}});
    b.types("test_app", {{"app_dir", "str | None"}, {"kill_existing_app", "bool"}});
    b.types("delete", {{"app_id", "int | None"}, {"prefix", "str | None"}, {"app_name", "str | None"}});
    b.types("delete_version",
            {{"version", "int | str"}, {"app_id", "int | None"}, {"prefix", "str | None"}, {"app_name", "str | None"}});
    b.types("get_list", {{"return", "KvtList[AppMeta]"}});
    b.types("get_prefix_list", {{"return", "KvtList[AppPrefix]"}});
    b.types("get_deployment_setting_list", {{"return", "KvtList[AppDeploymentSetting]"}});
    b.types("prepare_db", {{"prefix", "str"}, {"app_name", "str"}, {"deployment_setting_key", "str"},
                           {"return", "tuple[str, str]"}});
    b.types("remove_db", {{"prefix", "str"}, {"app_name", "str"}, {"deployment_setting_key", "str"}});
    b.finish();
}

}  // namespace kvt::applet_kit

namespace kvt::applet_kit {

namespace {

// The port of a local test run's command line; the probe for an earlier app
// reads the service table, which names the same port.
const char *const STREAMLIT_PORT = "8501";

}  // namespace

nb::object find_first_py(nb::handle directory) {
    nb::object os = kit::import("os");
    nb::list found;
    for (nb::handle n : os.attr("listdir")(directory))
        if (kit::truthy(n.attr("endswith")(".py"))) found.append(n);
    nb::str home("Home.py");
    if (nb::len(found) == 0)
        kit::raise(PyExc_FileNotFoundError,
                   kit::concat_str({nb::str("No .py files found in "), directory,
                                    nb::str(". Please add a .py file, ideally named the default Home.py")}));
    nb::object chosen;
    if (PySequence_Contains(found.ptr(), home.ptr()) == 1) chosen = home;
    else if (nb::len(found) == 1) chosen = found[0];
    else
        kit::raise(PyExc_FileNotFoundError,
                   kit::concat_str({nb::str("More than one .py file found in the app directory: "), directory,
                                    nb::str(" and none are named Home.py Please only have one .py file for the app, or "
                                            "have at least one of them named the default Home.py")}));
    return os.attr("path").attr("join")(directory, chosen);
}

void test_app(nb::handle app_dir, nb::handle kill_existing_app) {
    kit::check_arg(app_dir, &PyUnicode_Type, "app_dir", true);
    nb::object log = AK_GLOBAL("apps_logger");
    if (!kit::truthy(runtime().attr("is_worker")))
        kit::raise(PyExc_OSError, "Test App functionality can only run on a Korvanta AI Worker. Please start a new "
                                  "Worker, copy your code and test inside the Worker.");
    nb::object os = kit::import("os");
    nb::object python = AK_GLOBAL("VirtualEnvHelper").attr("get_python_path")("korvanta_genai");
    if (!kit::truthy(os.attr("path").attr("exists")(python)))
        kit::raise(PyExc_OSError,
                   kit::concat_str({nb::str("Please test your code on a Korvanta AI Worker with GenAI capability. GenAI "
                                            "python virtual environment ("),
                                    python, nb::str(") is missing")}));
    nb::object dir = (app_dir.is_none() || nb::len(app_dir) == 0) ? nb::object(os.attr("getcwd")()) : nb::borrow(app_dir);
    nb::object entry = AK_GLOBAL("AppDeploymentHelper").attr("_find_first_py")(dir);
    nb::object py = kit::str(python), entry_s = kit::str(entry);
    nb::object prefix = kit::concat({py, nb::str(" -m streamlit run")});
    nb::object procs = AK_GLOBAL("LocalProcessHelper");
    nb::object port = AK_GLOBAL("CoreDef").attr("EXT_SVC_DEFAULT_PORTS")["streamlit"];
    if (kit::truthy(procs.attr("test_local_http_connection")(port))) {
        if (!kit::truthy(kill_existing_app))
            kit::raise(PyExc_RuntimeError, "Test app is already running. Please shut down the running app and try "
                                           "again or set kill_existing_app=True to terminate existing process.");
        log.attr("info")("A test app is already running. Will terminate existing processes since "
                         "kill_existing_app=True.");
        procs.attr("kill_apps_run_with_command")("run_command"_a = prefix);
    }
    log.attr("info")(kit::concat_str({nb::str("Starting app: "), entry,
                                      nb::str("\nTo view the UI:\n- Right click Worker name on Korvanta AI Desktop and "
                                              "select GenAI App.\n- Use VS Code and click on the below url to proxy.")}));
    // An argument list, no shell: folder and file names are never read as shell words.
    nb::list argv;
    argv.append(py);
    for (const char *a : {"-m", "streamlit", "run"}) argv.append(nb::str(a));
    argv.append(entry_s);
    for (const char *a : {"--browser.gatherUsageStats", "false", "--server.headless", "true", "--server.runOnSave",
                          "true", "--server.address", "0.0.0.0", "--server.port"})
        argv.append(nb::str(a));
    argv.append(nb::str(STREAMLIT_PORT));
    nb::object child = nb::none();
    auto clean_up = [&] {
        if (!child.is_none() && child.attr("poll")().is_none()) {
            log.attr("debug")("Test app is still running. Forcefully killing the process.");
            procs.attr("kill_app_group")(child.attr("pid"));
        }
    };
    try {
        try {
            nb::dict options;
            options["cwd"] = dir;
            kit::own_group(options);  // ends with this process, which waits for it
            child = kit::import_attr("subprocess", "Popen")(argv, **options);
            child.attr("wait")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            log.attr("debug")("Interrupt received, stopping the test app.");
            if (!child.is_none()) {
                procs.attr("kill_app_group")(child.attr("pid"));
                child.attr("wait")();
            }
        }
    } catch (...) {
        clean_up();
        throw;
    }
    clean_up();
    log.attr("info")("Test app stopped.");
}

}  // namespace kvt::applet_kit
