// WorkflowDeployMgr.deploy_workflow and the factory. A deployment asks the
// region's console for the workflow service's git settings, checks the file
// limit, clones the repository sparsely into a fresh temporary folder with
// the token in KVT_TEMP_GIT_TK, mirrors the workflow folder, commits and
// pushes, then removes the folder and the credentials again. Nothing is
// written outside the workflow's folder of the clone, and no link that leads
// out of it is pushed. One deployment at a time per process: the token
// variable and the credentials GitHelper holds belong to the whole process.
#include "native/dag_deployer/dag_deployer.h"

namespace kvt::dag_deployer {

namespace {

// Largest number of workflow files a deployment takes unless told otherwise.
constexpr int DEFAULT_MAX_FILES = 250;
// The variable that carries the repository token to the clone.
constexpr const char *TOKEN_VARIABLE = "KVT_TEMP_GIT_TK";
// GitHelper's attribute holding the credentials of its last ask-pass clone.
constexpr const char *ASK_PASS_CREDENTIALS = "_ask_pass_credentials";
// Length of the clone folder's name.
constexpr Py_ssize_t REQUEST_ID_LENGTH = 4;

constexpr const char *SETTINGS_ERROR =
    "Airflow service git connection is not configured properly. Please contact your system administrator. Error:";

nb::str s(const char *text) { return nb::str(text); }

[[noreturn]] void raise_settings(const char *suffix) {
    kit::raise(PyExc_ValueError, kit::concat({s(SETTINGS_ERROR), s(suffix)}));
}

// A settings value that must be text (or absent); absent, none or empty: `fallback`, else the settings error.
nb::object setting(nb::handle git, const char *key, const char *missing_suffix, nb::handle fallback = nb::handle()) {
    nb::object v = git.attr("get")(key);
    if (!v.is_none() && !PyUnicode_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %s", Py_TYPE(v.ptr())->tp_name);
        throw nb::python_error();
    }
    if (kit::truthy(v)) return v;
    if (fallback.is_valid()) return nb::borrow(fallback);
    raise_settings(missing_suffix);
}

[[noreturn]] void refuse_destination(const char *why, nb::handle destination_dir_path) {
    kit::raise(PyExc_ValueError,
               kit::concat({s("destination_dir_path must be "), s(why), s(", not '"), nb::str(destination_dir_path),
                            s("'.")}));
}

// The folders of `destination_dir_path` below the clone, as the mirror will
// use them: relative, no "..", nothing inside .git, at least one folder.
// Empty and "." parts name nothing and are dropped. A ".." is refused
// rather than resolved: after a link of the clone it leads wherever that
// link's parent is, which no reading of the text alone can tell.
nb::list destination_parts(nb::handle destination_dir_path) {
    const char *inside = "a relative folder inside the repository";
    if (kit::truthy(destination_dir_path.attr("startswith")("/"))) refuse_destination(inside, destination_dir_path);
    nb::list parts;
    for (nb::handle part : destination_dir_path.attr("split")("/")) {
        if (kit::equals(part, s("..")) || kit::equals(part, s(".git")))
            refuse_destination(kit::equals(part, s("..")) ? inside : "a folder outside the repository's .git",
                               destination_dir_path);
        if (kit::truthy(part) && !kit::equals(part, s("."))) parts.append(part);
    }
    if (nb::len(parts) == 0) refuse_destination(inside, destination_dir_path);
    return parts;
}

// The clone's folder for the destination `parts`, refused when a link of the
// clone stands anywhere on its way: the mirror would write and delete
// wherever that link points, inside the clone (another user's folder) or
// outside it. The path checked here is the path the mirror gets; the
// folders still missing are made by the mirror itself.
nb::object destination_in_clone(nb::handle clone, nb::handle parts) {
    nb::object os_path = kit::import("os").attr("path");
    nb::object path = nb::borrow(clone);
    bool present = true;
    for (nb::handle part : parts) {
        path = os_path.attr("join")(path, part);
        if (present && kit::truthy(os_path.attr("islink")(path)))
            kit::raise(PyExc_ValueError,
                       kit::concat({s("destination_dir_path must not lead through a link of the repository, but '"),
                                    nb::str(os_path.attr("relpath")(path, clone)), s("' is one.")}));
        present = present && kit::truthy(os_path.attr("lexists")(path));
    }
    return path;
}

// The workflow's links in the clone, after the mirror (hidden entries are
// not the workflow's): each must resolve inside the workflow's folder, as
// the workflow service will follow it there. Judged on the tree that is
// pushed, so links through links count as the service would see them.
void refuse_links_leading_out(nb::handle folder) {
    nb::object os = kit::import("os");
    nb::object os_path = os.attr("path");
    nb::object root = os_path.attr("realpath")(folder);
    nb::object below = os_path.attr("join")(root, "");
    for (nb::handle level : os.attr("walk")(folder)) {
        nb::object dirpath = level[0], dirs = level[1];
        nb::list visible_dirs, names;
        for (nb::handle name : dirs)
            if (!kit::truthy(name.attr("startswith")("."))) visible_dirs.append(name);
        dirs.attr("__setitem__")(nb::slice(nb::none(), nb::none(), nb::none()), visible_dirs);  // prune hidden
        names.attr("extend")(visible_dirs);
        for (nb::handle name : level[2])
            if (!kit::truthy(name.attr("startswith")("."))) names.append(name);
        for (nb::handle name : names) {
            nb::object path = os_path.attr("join")(dirpath, name);
            if (!kit::truthy(os_path.attr("islink")(path))) continue;
            nb::object target = os.attr("readlink")(path);
            nb::object real = os_path.attr("normpath")(os_path.attr("realpath")(path));
            if (!kit::truthy(os_path.attr("isabs")(target)) &&
                (kit::equals(real, root) || kit::truthy(real.attr("startswith")(below))))
                continue;
            kit::raise(PyExc_ValueError,
                       kit::concat({s("A link of the workflow folder leads out of it: '"),
                                    nb::str(os_path.attr("relpath")(path, folder)), s("' -> '"), nb::str(target),
                                    s("'.")}));
        }
    }
}

nb::list workflow_files(nb::handle files_dir_path) {
    nb::object os = kit::import("os");
    nb::list kept;
    for (nb::handle name : os.attr("listdir")(files_dir_path)) {
        nb::object path = os.attr("path").attr("join")(files_dir_path, name);
        if (!kit::truthy(os.attr("path").attr("isfile")(path))) continue;
        if (kit::truthy(name.attr("startswith")(".")) || kit::truthy(name.attr("startswith")("__"))) continue;
        kept.append(path);
    }
    return kept;
}

// The deployment's error result for the exception in flight; call only inside a catch block.
nb::object deploy_error() {
    nb::dict kw;
    kw["error"] = true;
    return kit::error_result("Could not deploy workflow.", kw);
}

void init_manager(nb::handle self, nb::handle k8s_client) { nb::setattr(self, "k8s_client", k8s_client); }

nb::object deploy_workflow(nb::handle self, nb::handle workflow_service_key, nb::handle destination_dir_path,
                           nb::handle files_dir_path, nb::handle max_files_to_upload) {
    kit::check_arg(workflow_service_key, &PyUnicode_Type, "workflow_service_key");
    kit::check_arg(destination_dir_path, &PyUnicode_Type, "destination_dir_path");
    kit::check_arg(files_dir_path, &PyUnicode_Type, "files_dir_path");
    kit::check_arg(max_files_to_upload, &PyLong_Type, "max_files_to_upload");
    // A destination that leads out of the clone or into its .git is refused
    // before anything runs, with the deployment's own error result.
    nb::list parts;
    try {
        parts = destination_parts(destination_dir_path);
    } catch (nb::python_error &) {
        return deploy_error();
    }
    nb::object logger = DD_GLOBAL("WorkflowDeployMgr").attr("logger");

    nb::tuple reply = kit::unpack(
        nb::getattr(self, "k8s_client").attr("get_external_service_deployment_meta")(workflow_service_key), 2);
    nb::object meta = reply[0], op_result = reply[1];
    if (!kit::truthy(op_result.attr("success"))) return op_result;
    kit::check(kit::truthy(meta), s("meta_dict is none."));
    kit::check(PyDict_Check(meta.ptr()), s("meta_dict is not a dictionary."));

    nb::object git = meta.attr("get")("git");
    if (!git.is_none() && !PyDict_Check(git.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected dict, got %s", Py_TYPE(git.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!kit::truthy(git)) raise_settings(" 'git' is not defined.");
    nb::object url = setting(git, "url", " 'url' is not defined.");
    nb::object token = setting(git, "token", " 'token' is not defined.");
    nb::object username = setting(git, "username", " 'username' is not defined.");
    nb::object branch = setting(git, "branch", nullptr, s("main"));

    nb::list file_paths = workflow_files(files_dir_path);
    nb::int_ total(nb::len(file_paths));
    if (kit::truthy(total.attr("__gt__")(max_files_to_upload)))
        kit::raise(PyExc_ValueError,
                   kit::concat_str({s("Total number of files to deploy "), total, s(" exceeds maximum "),
                                    max_files_to_upload,
                                    s(". Please decrease number of files or increase maximum. IMPORTANT NOTE: The "
                                      "total number of Workflow files are intended to be small and the rest of "
                                      "artifacts should be placed on a shared drive (e.g. my/shared) or pulled using "
                                      "git after Worker starts running.")}));
    logger.attr("info")(kit::concat_str({s("Deploying workflow files from "), file_paths}));

    nb::object os = kit::import("os");
    nb::object os_path = os.attr("path");
    nb::object request_id = kit::slice(nb::str(kit::import("uuid").attr("uuid4")()), 0, REQUEST_ID_LENGTH);
    nb::object clones = os_path.attr("join")(DD_GLOBAL("OSHelper").attr("get_temp_directory")(), "kvt_git");
    nb::list sparse;
    sparse.append(destination_dir_path);
    nb::object git_config = DD_GLOBAL("GitConfig")("remote_url"_a = url, "secret_name"_a = TOKEN_VARIABLE,
                                                   "username"_a = username, "save_secret"_a = false,
                                                   "local_path"_a = nb::none(), "branch"_a = branch,
                                                   "sparse_checkout_folders"_a = sparse, "fetch_depth"_a = 1);

    nb::object environ = os.attr("environ");
    nb::object helper = DD_GLOBAL("GitHelper");
    // The clone leaves its credentials with GitHelper for the push; the ones
    // held before the deployment are put back afterwards.
    nb::object saved_credentials = helper.attr(ASK_PASS_CREDENTIALS);
    nb::object holder = nb::none(), result, interrupt;
    try {
        logger.attr("debug")("Pushing changes to Workflow git repo.");
        // A folder of its own for every deployment, so the sync always clones
        // and two deployments never share a clone.
        os.attr("makedirs")(clones, "exist_ok"_a = true);
        holder = kit::import("tempfile").attr("mkdtemp")("dir"_a = clones);
        nb::object temp_git_path = os_path.attr("join")(holder, request_id);
        nb::setattr(git_config, "local_path", temp_git_path);
        environ[s(TOKEN_VARIABLE)] = token;
        if (!kit::truthy(helper.attr("sync_repo")(git_config)))
            kit::raise(PyExc_RuntimeError, "The workflow repository could not be cloned.");
        logger.attr("debug")("Git repository synced locally.");
        nb::object destination_local = destination_in_clone(temp_git_path, parts);
        self.attr("sync_source_to_destination")(files_dir_path, destination_local);
        refuse_links_leading_out(destination_local);
        logger.attr("debug")("Synced git files locally.");
        nb::object message = kit::concat({s("Workflow for "), destination_dir_path});
        if (!kit::truthy(helper.attr("push_contents")("config"_a = git_config, "commit_message"_a = message)))
            kit::raise(PyExc_RuntimeError, "The workflow files could not be pushed to the repository.");
        logger.attr("info")("Completed deploying workflow files.");
        result = DD_GLOBAL("OPResult")("success"_a = true);
    } catch (...) {
        nb::object exc = kit::exception_in_flight();
        if (kit::is_instance(exc, PyExc_Exception)) {
            result = deploy_error();
        } else {
            interrupt = exc;  // an interruption ends the call once the clean-up ran
        }
    }
    try {
        logger.attr("debug")("Started git cleanup.");
        environ.attr("pop")(TOKEN_VARIABLE, nb::none());
        nb::setattr(helper, ASK_PASS_CREDENTIALS, saved_credentials);
        logger.attr("debug")("Deleting temp git files.");
        kit::import("shutil").attr("rmtree")(holder);
    } catch (...) {
        nb::object exc = kit::exception_in_flight();
        kit::log_with_trace(logger, "error", s("Error while cleaning up after workflow git cleanup."), exc);
    }
    if (interrupt.is_valid()) {
        PyErr_SetObject((PyObject *)Py_TYPE(interrupt.ptr()), interrupt.ptr());
        throw nb::python_error();
    }
    return result;
}

nb::object create_with_console_client(nb::handle k8s_client) { return DD_GLOBAL("WorkflowDeployMgr")(k8s_client); }

nb::object create_with_region(nb::handle region) {
    return create_with_console_client(DD_GLOBAL("K8sConsoleClient")(region));
}

nb::object create(nb::handle host_url, nb::handle refresh_token) {
    kit::check_arg(host_url, &PyUnicode_Type, "host_url");
    kit::check_arg(refresh_token, &PyUnicode_Type, "refresh_token");
    nb::object config =
        DD_GLOBAL("K8sConfig")("host_url"_a = host_url, "email"_a = "", "refresh_token"_a = refresh_token);
    return create_with_region(DD_GLOBAL("K8sRegion")(config));
}

}  // namespace

void define_manager(nb::module_ &m) {
    const char *mod = "korvantacore.dag_deployer";
    kit::ClassBuilder c(m, "WorkflowDeployMgr");
    c.attr("__doc__", s("Deploys a workflow folder into the git repository of a region's workflow service."));
    c.attr("logger", DD_GLOBAL("get_logger")(DD_GLOBAL("Log").attr("CORE")));
    c.fields({{"k8s_client", "K8sConsoleClient"}});
    c.attr("__init__",
                      kit::annotated(nb::cpp_function(&init_manager, "self"_a, "k8s_client"_a.none()), "__init__",
                                     {{"k8s_client", "K8sConsoleClient"}, {"return", "None"}},
                                     "WorkflowDeployMgr.__init__", mod));
    c.attr(
        "deploy_workflow",
        kit::annotated(
            nb::cpp_function(&deploy_workflow, "self"_a, "workflow_service_key"_a.none(),
                             "destination_dir_path"_a.none(), "files_dir_path"_a.none(),
                             "max_files_to_upload"_a.none() = DEFAULT_MAX_FILES,
                             "Deploys the files of `files_dir_path` (not its sub-folders) into the folder "
                             "`destination_dir_path` of the workflow service's repository; returns an OPResult. A "
                             "destination that leads out of the repository or into its .git, and a workflow link "
                             "that leads out of the workflow's folder, give the error result."),
            "deploy_workflow",
            {{"workflow_service_key", "str"},
             {"destination_dir_path", "str"},
             {"files_dir_path", "str"},
             {"max_files_to_upload", "int"},
             {"return", "OPResult"}},
            "WorkflowDeployMgr.deploy_workflow", mod));
    c.static_method("sync_source_to_destination",
                    kit::annotated(nb::cpp_function(&sync_source_to_destination, "source_dir"_a.none(),
                                                    "destination_dir"_a.none(),
                                                    "Makes `destination_dir` a copy of `source_dir`, hidden entries "
                                                    "left out and entries without a source counterpart removed."),
                                   "sync_source_to_destination", {{"source_dir", "str"}, {"destination_dir", "str"}},
                                   "WorkflowDeployMgr.sync_source_to_destination", mod));
    c.finish();
}

void define_factory(nb::module_ &m) {
    const char *mod = "korvantacore.dag_deployer";
    kit::ClassBuilder c(m, "WorkflowDeployMgrFactory");
    c.attr("__doc__", s("Makes workflow deploy managers from a console address and refresh token, a region or a "
                        "console client."));
    c.static_method("create", kit::annotated(nb::cpp_function(&create, "host_url"_a.none(), "refresh_token"_a.none()),
                                             "create",
                                             {{"host_url", "str"}, {"refresh_token", "str"},
                                              {"return", "WorkflowDeployMgr"}},
                                             "WorkflowDeployMgrFactory.create", mod));
    c.static_method("create_with_region",
                    kit::annotated(nb::cpp_function(&create_with_region, "region"_a.none()), "create_with_region",
                                   {{"region", "K8sRegion"}, {"return", "WorkflowDeployMgr"}},
                                   "WorkflowDeployMgrFactory.create_with_region", mod));
    c.static_method("create_with_console_client",
                    kit::annotated(nb::cpp_function(&create_with_console_client, "k8s_client"_a.none()),
                                   "create_with_console_client",
                                   {{"k8s_client", "K8sConsoleClient"}, {"return", "WorkflowDeployMgr"}},
                                   "WorkflowDeployMgrFactory.create_with_console_client", mod));
    c.doc("create", "Makes a workflow deploy manager for the console at host_url, signed in with refresh_token.");
    c.doc("create_with_region", "Makes a workflow deploy manager that uses the console client of the given region.");
    c.doc("create_with_console_client", "Makes a workflow deploy manager that uses the given console client.");
    c.finish();
}

}  // namespace kvt::dag_deployer
