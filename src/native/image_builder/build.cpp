// The image build. build_image checks where it runs, saves registry
// credentials, makes the command and empties the build log, then runs the
// build request and the log reader on two Python threads of their own and
// waits for both. The build state is ContainerHelper's class attributes;
// `building` is tested and set under one lock just before the threads start,
// so two threads of one process cannot both start a build.
#include "native/image_builder/image_builder.h"

namespace kvt::image_builder {

nb::object helper() { return IB_GLOBAL("ContainerHelper"); }

nb::object core_def(const char *name) { return IB_GLOBAL("CoreDef").attr(name); }

void log(const char *level, nb::handle text) { helper().attr("logger").attr(level)(text); }

nb::object to_user_friendly_dir(nb::handle path) {
    kit::require_str(path, "path");
    nb::object home = IB_GLOBAL("os").attr("path").attr("expanduser")("~");
    if (kit::truthy(path.attr("startswith")(home))) return path.attr("replace")(home, "~", 1);
    return nb::borrow(path);
}

void raise_not_a_builder() {
    kit::raise(PyExc_SystemError,
               kit::concat_str({nb::str("This code must run on a Korvanta AI Worker with container image building "
                                        "features. Please start a new worker with the image_config.builder=True "
                                        "param value in the WorkerConfig setting.Error detail: "),
                                to_user_friendly_dir(core_def("CONTAINER_BUILDER_DIR")), nb::str(" is missing.")}));
}

nb::object failure_reply_error(nb::handle body) {
    if (!kit::truthy(body)) return nb::str("Empty response from server");
    nb::object data;
    try {
        data = IB_GLOBAL("json").attr("loads")(body);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return kit::concat_str({nb::str("Failed to parse JSON from server response. "), e.value(),
                                nb::str("\nServer Response: "), body});
    }
    return data.attr("get")("error", "Unknown error");
}

namespace {

bool exists(nb::handle path) { return kit::truthy(IB_GLOBAL("os").attr("path").attr("exists")(path)); }

void set_state(nb::handle name, nb::handle value) { nb::setattr(helper(), name, value); }

// ---------------------------------------------------------------- the command

const char *const kCommandHead = " build  --frontend dockerfile.v0  --local context=.  --local dockerfile=.  ";

nb::object make_command(nb::handle name, nb::handle tag, bool push_image, nb::handle build_args,
                        bool insecure_registry, nb::handle additional_build_params) {
    nb::list parts;
    parts.append(nb::str(kCommandHead));
    if (!build_args.is_none()) {
        for (auto item : nb::borrow<nb::dict>(build_args))
            parts.append(kit::concat_str({nb::str(" --opt build-arg:"), item.first, nb::str("=\""), item.second,
                                          nb::str("\" ")}));
    }
    parts.append(nb::str("  --output type=image,"));
    parts.append(kit::concat_str({nb::str("name="), name, nb::str(":"), tag}));
    if (push_image) parts.append(nb::str(",push=true"));
    if (insecure_registry) parts.append(nb::str(",registry.insecure=true"));
    parts.append(nb::str("  "));
    if (!additional_build_params.is_none()) parts.append(additional_build_params);
    parts.append(nb::str("  --progress=plain "));
    return nb::str("").attr("join")(parts);
}

// The custom command as it may be logged: build-arg values and the password
// of any "user:password@" are replaced by "***".
nb::object masked_command(nb::handle command) {
    nb::object re = IB_GLOBAL("re");
    nb::object text =
        re.attr("sub")(R"((build-arg:[^=\s]*=)("[^"]*"|'[^']*'|\S*))", "\\g<1>***", command);
    return re.attr("sub")(R"(([^\s/@:]+):[^\s/@]+@)", "\\g<1>:***@", text);
}

// ---------------------------------------------------------------- the build request

void build_container_image(nb::handle build_command) {
    nb::object url = kit::concat_str({core_def("CONTAINER_BUILDER_INTERNAL_ADDR"), nb::str("/build")});
    try {
        log("info", kit::concat_str({nb::str("Streaming logs from "),
                                     to_user_friendly_dir(core_def("CONTAINER_BUILDER_LOG_FILE_PATH"))}));
        log("info", nb::str(">>>> Starting to build container image >>>>"));
        nb::object requests = kit::import("requests");
        set_state(KIT_NAME("building"), Py_True);
        nb::dict body;
        body["build_command"] = build_command;
        nb::object response = requests.attr("post")(url, "json"_a = body);
        if (nb::cast<long>(response.attr("status_code")) < 400) {
            set_state(KIT_NAME("build_error_msg"), nb::str(""));
        } else {
            set_state(KIT_NAME("build_error_msg"), failure_reply_error(response.attr("text")));
        }
    } catch (...) {
        nb::object error = kit::ordinary_exception_in_flight();
        nb::object text = kit::str(error);
        kit::log_with_trace(
            helper().attr("logger"), "error",
            kit::concat_str({nb::str("Error communicating with internal build server "), url, nb::str(" "), text}),
            error);
        set_state(KIT_NAME("build_error_msg"), text);
    }
    set_state(KIT_NAME("building"), Py_False);
}

// ---------------------------------------------------------------- the log reader

// Prints each line of the build log as it is written. Line ends are LF, CR LF
// and CR; a CR LF split over two writes still ends one line. Once told to
// stop, it reads on to the end of the file, so the build's last lines (often
// the error) are shown.
void tail_log_file() {
    nb::object path = core_def("CONTAINER_BUILDER_LOG_FILE_PATH");
    try {
        nb::object file = nb::module_::import_("builtins").attr("open")(path, "r", "encoding"_a = "utf-8",
                                                                         "errors"_a = "replace", "newline"_a = "");
        nb::object print = nb::module_::import_("builtins").attr("print");
        nb::object sleep = IB_GLOBAL("time").attr("sleep");
        nb::object readline = file.attr("readline");
        bool after_cr = false;
        try {
            for (;;) {
                bool stop = kit::truthy(helper().attr("stop_tailing"));
                nb::str line = nb::borrow<nb::str>(readline());
                Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
                if (n == 0) {
                    if (stop) break;
                    sleep(IB_GLOBAL("_TAIL_PAUSE_SEC"));
                    continue;
                }
                Py_UCS4 last = PyUnicode_READ_CHAR(line.ptr(), n - 1);
                if (after_cr && n == 1 && last == '\n') {  // the LF of a CR LF written in two parts
                    after_cr = false;
                    continue;
                }
                after_cr = last == '\r';
                Py_ssize_t end = n;
                if (last == '\n') {
                    end = (n >= 2 && PyUnicode_READ_CHAR(line.ptr(), n - 2) == '\r') ? n - 2 : n - 1;
                } else if (last == '\r') {
                    end = n - 1;
                }
                print(end == n ? nb::object(line) : nb::steal(PyUnicode_Substring(line.ptr(), 0, end)), "flush"_a = true);
            }
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
    } catch (...) {
        nb::object error = kit::ordinary_exception_in_flight();
        kit::log_with_trace(
            helper().attr("logger"), "error",
            kit::concat_str({nb::str("Could not tail log file "), path, nb::str(" "), kit::str(error)}), error);
    }
}

// ---------------------------------------------------------------- build_image

nb::object already_building_text() {
    return kit::concat_str(
        {nb::str("Already building a container image, please wait until it is completed. You can view the build "
                 "progress by checking "),
         to_user_friendly_dir(core_def("CONTAINER_BUILDER_LOG_FILE_PATH")),
         nb::str(". If the build process is taking too long, or appears stuck, consider restarting the Worker for a "
                 "fresh build. Note: Restarting this process (or kernel) would remove the error, but if the internal "
                 "build server is still occupied, your new request would end up waiting in the queue. You would "
                 "still have to wait for the previous build task to complete.")});
}

// The lock under which a caller tests `building` and claims the build.
nb::handle claim_lock() {
    static PyObject *lock = kit::import_attr("threading", "Lock")().release().ptr();
    return lock;
}

void claim_build() {
    nb::handle lock = claim_lock();
    lock.attr("acquire")();
    bool taken = false;
    try {
        taken = kit::truthy(helper().attr("building"));
        if (!taken) set_state(KIT_NAME("building"), Py_True);
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    if (taken) kit::raise(PyExc_SystemError, already_building_text());
}

bool empty_text(nb::handle h) { return h.is_none() || !kit::truthy(h); }

nb::object build_image(nb::handle name, nb::handle tag, nb::handle push_image, nb::handle build_args,
                       nb::handle registry_credentials, nb::handle insecure_registry,
                       nb::handle additional_build_params, nb::handle custom_build_command) {
    kit::require_str(name, "name", true);
    kit::require_str(tag, "tag", true);
    kit::require_dict(build_args, "build_args", true);
    kit::require_list(registry_credentials, "registry_credentials", true);
    kit::require_str(additional_build_params, "additional_build_params", true);
    kit::require_str(custom_build_command, "custom_build_command", true);
    bool push = kit::truthy(push_image), insecure = kit::truthy(insecure_registry);

    if (kit::truthy(helper().attr("building"))) kit::raise(PyExc_SystemError, already_building_text());
    if (!exists(core_def("CONTAINER_BUILDER_DIR"))) raise_not_a_builder();
    if (!exists(core_def("CONTAINER_BUILDER_DOCKER_FILE_PATH")))
        kit::raise(PyExc_FileNotFoundError,
                   kit::concat_str({nb::str("Could not locate Dockerfile to build container image. Please create "),
                                    to_user_friendly_dir(core_def("CONTAINER_BUILDER_DOCKER_FILE_PATH")),
                                    nb::str(" and try again.")}));
    if (!registry_credentials.is_none() && kit::truthy(registry_credentials))
        helper().attr("_save_registry_credentials")(registry_credentials);

    nb::object command;
    if (!empty_text(custom_build_command)) {
        log("info", kit::concat_str({nb::str("Using custom build command: "), masked_command(custom_build_command)}));
        command = nb::borrow(custom_build_command);
    } else {
        if (empty_text(name)) kit::raise(PyExc_ValueError, "No image name parameter provided");
        if (empty_text(tag)) kit::raise(PyExc_ValueError, "No image tag parameter provided");
        command = make_command(name, tag, push, build_args, insecure, additional_build_params);
    }

    nb::object open = nb::module_::import_("builtins").attr("open");
    nb::object log_file = open(core_def("CONTAINER_BUILDER_LOG_FILE_PATH"), "w");
    try {
        log_file.attr("write")("");
    } catch (...) {
        log_file.attr("close")();
        throw;
    }
    log_file.attr("close")();

    nb::object thread_cls = IB_GLOBAL("threading").attr("Thread");
    nb::object builder = thread_cls("target"_a = helper().attr("_build_container_image"),
                                    "args"_a = nb::make_tuple(command), "name"_a = "Container image build");
    set_state(KIT_NAME("stop_tailing"), Py_False);
    nb::object reader = thread_cls("target"_a = helper().attr("_tail_log_file"), "name"_a = "Container build log");

    claim_build();
    try {
        reader.attr("start")();
        builder.attr("start")();
    } catch (...) {
        // Nothing was posted: the claim ends here, and a started reader stops.
        set_state(KIT_NAME("stop_tailing"), Py_True);
        set_state(KIT_NAME("building"), Py_False);
        throw;
    }
    builder.attr("join")();
    IB_GLOBAL("time").attr("sleep")(IB_GLOBAL("_TAIL_GRACE_SEC"));
    set_state(KIT_NAME("stop_tailing"), Py_True);
    reader.attr("join")();

    nb::object error = helper().attr("build_error_msg");
    if (kit::truthy(error)) {
        log("error", kit::concat_str({nb::str("<<<< "), error, nb::str(" <<<<")}));
        return nb::bool_(false);
    }
    log("info", nb::str("<<<< Completed building container image <<<<"));
    return nb::bool_(true);
}

const char *const kBuildImageDoc =
    "Builds a container image from the Dockerfile in the worker's build folder and, by default, pushes it.\n"
    "\n"
    "Runs only on a worker started with container image building. Only one image build can be active at a\n"
    "time on the same worker; the build log is printed while the build runs.\n"
    "\n"
    "Args:\n"
    "    name: image name with registry and path (needed unless custom_build_command is given).\n"
    "    tag: image tag (needed unless custom_build_command is given).\n"
    "    push_image: push the built image to its registry (default True).\n"
    "    build_args: build arguments of the Dockerfile, one option per entry.\n"
    "    registry_credentials: list of (registry address, user name, token) triples saved for the builder\n"
    "        before the build.\n"
    "    insecure_registry: mark the target registry as insecure (default False).\n"
    "    additional_build_params: further options, put into the build command as they are.\n"
    "    custom_build_command: a whole build command, used instead of the one made from the arguments.\n"
    "\n"
    "Returns:\n"
    "    True when the build service reported success, False when it reported a failure or could not be\n"
    "    reached (the reason is logged).\n"
    "\n"
    "To debug a build, look at the build log file, build.log in the worker's build folder.";

}  // namespace

void define_container_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "ContainerHelper");
    c.doc("Container image builds through a worker's build service.");
    c.attr("logger", IB_GLOBAL("get_logger")(IB_GLOBAL("Log").attr("CONTAINERS")));
    c.attr("stop_tailing", Py_False);
    c.attr("building", Py_False);
    c.attr("build_error_msg", nb::str(""));
    auto none = nb::none();
    c.def_static("_to_user_friendly_dir", &to_user_friendly_dir, "path"_a.none());
    c.def_static("_tail_log_file", &tail_log_file);
    c.def_static("_save_registry_credentials", &save_registry_credentials, "registry_credentials"_a.none());
    c.def_static("_build_container_image", &build_container_image, "build_command"_a.none());
    c.def_static("build_image", &build_image, "name"_a.none(), "tag"_a.none(), "push_image"_a.none() = true,
                 "build_args"_a.none() = none, "registry_credentials"_a.none() = none,
                 "insecure_registry"_a.none() = false, "additional_build_params"_a.none() = none,
                 "custom_build_command"_a.none() = none, kBuildImageDoc);
    c.def_static("update_build_config", &update_build_config, "config_content"_a.none() = none,
                 "insecure_registries"_a.none() = none,
                 "Sends a new configuration to the worker's container build service.\n\n"
                 "config_content: the build daemon's whole configuration text (wins when given);\n"
                 "insecure_registries: registry host names, one text separated by \",\" or a list.\n"
                 "Returns True when the service accepted it, False otherwise (the reason is logged).");
    c.types("_to_user_friendly_dir", {{"path", "str"}, {"return", "str"}});
    c.types("_save_registry_credentials", {{"registry_credentials", "list[tuple[str, str, str]]"}, {"return", "None"}});
    c.types("_build_container_image", {{"build_command", "str"}, {"return", "None"}});
    c.types("build_image", {{"name", "str | None"},
                            {"tag", "str | None"},
                            {"push_image", "bool"},
                            {"build_args", "dict | None"},
                            {"registry_credentials", "list[tuple[str, str, str]] | None"},
                            {"insecure_registry", "bool"},
                            {"additional_build_params", "str | None"},
                            {"custom_build_command", "str | None"},
                            {"return", "bool"}});
    c.types("update_build_config",
            {{"config_content", "str"}, {"insecure_registries", "str | list | None"}, {"return", "bool"}});
    c.finish();
}

void define_containers(nb::module_ &m) {
    kit::ClassBuilder c(m, "containers");
    c.doc("Container images: builds, build configuration, registry credentials and build logs.");
    // The very staticmethod objects of ContainerHelper.
    nb::object from = helper().attr("__dict__");
    c.attr("build_image", nb::object(from["build_image"]));
    c.attr("update_build_config", nb::object(from["update_build_config"]));
    c.facade();
    c.finish();
}

}  // namespace kvt::image_builder
