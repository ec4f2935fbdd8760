// Bringing the upstream service up and down: the start operations, the
// serving thread (a daemon threading.Thread over subprocess.Popen with the
// command as its argument list, no shell), the health poll, the readiness
// wait and the shutdown.
//
// Threading contract: start runs on the caller's thread and holds
// _status_lock from its status test to its startup line, so starts are
// serialised and the serving thread records its child only after start's
// records. Every accepted start opens a new generation; a serving thread and
// its health poll record nothing once a later start has begun, and nothing
// over "stopping" or "stopped": a child that stop ended stays "stopped",
// whichever of the two waiting threads sees its end first. No lock is held
// across a network request, a pause, a signal or a wait.
#include "native/inference_daemon/inference_daemon.h"
#include "kit/children.h"

namespace kvt::inference_daemon {

void run_server_process(nb::handle cls, nb::handle cmd, long generation);

namespace {

double now() { return nb::cast<double>(ID_GLOBAL("time").attr("time")()); }

void pause(nb::handle seconds) { ID_GLOBAL("time").attr("sleep")(seconds); }

bool stopping_or_stopped(nb::handle cls) { return status_is(cls, "stopping") || status_is(cls, "stopped"); }

bool is_timeout(nb::python_error &e) {
    return e.matches(ID_GLOBAL("subprocess").attr("TimeoutExpired"));
}

// Waits for the child up to `seconds`; the exit code, or an invalid object on time-out.
nb::object wait_for(nb::handle process, nb::handle seconds) {
    try {
        return process.attr("wait")("timeout"_a = seconds);
    } catch (nb::python_error &e) {
        if (!is_timeout(e)) throw;
    }
    return nb::object();
}

// ---------------------------------------------------------------- start

void check_text(nb::handle value, const char *param, bool none_ok) { kit::require_str(value, param, none_ok); }

bool start(nb::handle cls, nb::handle model, nb::handle options, nb::handle inference_engine, nb::handle proxy_mode,
           nb::handle wait_until_ready, nb::kwargs) {
    check_text(model, "model", true);
    check_text(inference_engine, "inference_engine", false);
    nb::object logger = logger_of(cls);
    bool proxy = kit::truthy(proxy_mode);
    MS_SET(cls, "_proxy_mode", nb::bool_(proxy));
    if (proxy) {
        logger.attr("info")(
            "Proxy mode is enabled. No initialization is done, upstream inference service not started. You must "
            "provide proxy_base_url and optional proxy_token to the serve() method.");
        return true;
    }
    nb::object engine = nb::borrow(inference_engine);
    if (!kit::truthy(engine)) engine = environ().attr("get")("KVT_SERVE_MODEL_INF_ENGINE", "");
    if (!kit::truthy(engine))
        kit::raise(PyExc_ValueError,
                   "The 'inference_engine' parameter or KVT_SERVE_MODEL_INF_ENGINE OS environment variable must be "
                   "set ('vllm' or 'litellm').");
    engine = engine.attr("lower")();
    nb::object model_name = nb::borrow(model);
    if (!kit::truthy(model_name)) model_name = env_get("KVT_SERVE_MODEL");

    nb::object cmd;
    {
        StatusLock lock(cls);
        nb::object port;
        try {
            port = default_port_of(engine);
        } catch (nb::python_error &) {
            // Only an idle server takes the unknown engine into its record.
            if (status_is(cls, "stopped")) MS_SET(cls, "_inference_engine", engine);
            throw;
        }
        if (!status_is(cls, "stopped")) {
            logger.attr("warning")(concat({nb::str("Server is already in "), MS_GET(cls, "_status"),
                                           nb::str(" state. Cannot start new inference server.")}));
            return false;
        }
        MS_SET(cls, "_inference_engine", engine);
        MS_SET(cls, "_port", port);
        MS_SET(cls, "_error_message", nb::none());
        set_status(cls, "starting");
        MS_SET(cls, "_model", model_name);
        bool local = nb::isinstance<nb::str>(model_name) && kit::truthy(model_name.attr("endswith")(".py"));
        MS_SET(cls, "_local_test_mode", nb::bool_(local));
        try {
            if (local) {
                if (!options.is_none() && !nb::isinstance<nb::dict>(options))
                    kit::raise(PyExc_ValueError, "For local test mode, options must be none or a dictionary.");
                cmd = cls.attr("_build_local_test_command")("model_path"_a = model_name, "options"_a = options);
            } else if (kit::equals(engine, nb::str("vllm"))) {
                if (!kit::truthy(model_name))
                    kit::raise(PyExc_ValueError,
                               "The 'model' parameter or KVT_SERVE_MODEL OS environment variable must be set for "
                               "vLLM.");
                if (!options.is_none() && !nb::isinstance<nb::dict>(options))
                    kit::raise(PyExc_ValueError, "vLLM config error: options must be None or a dictionary.");
                cmd = cls.attr("_build_vllm_command")("model_name"_a = model_name, "options"_a = options);
            } else {
                nb::object overwrite = env_get("KVT_OVERWRITE_GATEWAY_REQUESTER");
                if (overwrite.is_none()) {
                    MS_SET(cls, "_overwrite_gateway_requester", nb::bool_(true));
                    logger.attr("info")(
                        "Gateway: KVT_OVERWRITE_GATEWAY_REQUESTER OS env variable not set, will default to "
                        "overwriting requester info before sending to LiteLLM");
                } else {
                    bool flag = !kit::equals(overwrite.attr("lower")(), nb::str("false"));
                    MS_SET(cls, "_overwrite_gateway_requester", nb::bool_(flag));
                    logger.attr("info")(concat(
                        {nb::str("Gateway: KVT_OVERWRITE_GATEWAY_REQUESTER OS env variable is set and will "),
                         nb::str(flag ? "" : "NOT "), nb::str("overwrite requester info before sending to LiteLLM")}));
                }
                if (kit::truthy(model_name))
                    logger.attr("warning")(concat({nb::str("Model server start() method received a model '"),
                                                   model_name, nb::str("'. This will be ignored for LiteLLM.")}));
                if (kit::truthy(options))
                    logger.attr("warning")(
                        "Model server start() method received options parameter. This will be ignored for LiteLLM.");
                cmd = cls.attr("_build_litellm_command")();
            }
            if (cmd.is_none() || nb::len(cmd) == 0) {
                if (status_is(cls, "starting"))
                    record_error(cls, nb::str("No command was built for the inference server."));
                return false;
            }
            // Written once the command is built: the builder settles the port and health path.
            cls.attr("_set_os_env_variables")();
            long generation = next_generation();
            nb::object target = nb::cpp_function(
                [cls = nb::borrow(cls), generation](nb::object command) {
                    run_server_process(cls, command, generation);
                },
                "cmd"_a);
            nb::object thread = ID_GLOBAL("threading").attr("Thread")(
                "target"_a = target, "args"_a = nb::make_tuple(cmd), "daemon"_a = true);
            MS_SET(cls, "_thread", thread);
            thread.attr("start")();
        } catch (...) {
            nb::object exc = kit::ordinary_exception_in_flight();
            // A start that fails after leaving "stopped" never stays "starting" without a child.
            record_error(cls, nb::str(exc));
            throw;
        }
        nb::object mode = kit::truthy(MS_GET(cls, "_local_test_mode")) ? nb::str("local Python") : engine;
        nb::object model_part = nb::isinstance<nb::str>(model_name) && kit::truthy(model_name)
                                    ? concat({nb::str(" Model: "), model_name})
                                    : nb::str("");
        logger.attr("info")(concat({nb::str("Inference engine startup initiated. Mode: "), mode, nb::str(". Port: "),
                                    MS_GET(cls, "_port"), nb::str("."), model_part}));
    }
    if (kit::truthy(wait_until_ready)) return kit::truthy(cls.attr("wait_until_ready")());
    return true;
}

nb::object start_serving(nb::handle cls, nb::handle model, nb::handle options, nb::handle inference_engine,
                         nb::handle proxy_mode, nb::handle wait_until_ready, nb::kwargs kwargs) {
    check_text(model, "model", true);
    if (!options.is_none() && !nb::isinstance<nb::dict>(options)) kit::raise_type("options", "dict", options, true);
    check_text(inference_engine, "inference_engine", false);
    return cls.attr("start")(*nb::make_tuple(), "model"_a = model, "options"_a = options,
                             "inference_engine"_a = inference_engine, "proxy_mode"_a = proxy_mode,
                             "wait_until_ready"_a = wait_until_ready, **kwargs);
}

nb::object start_gateway(nb::handle cls, nb::handle config, nb::handle gateway_engine, nb::handle wait_until_ready,
                         nb::kwargs kwargs) {
    check_text(gateway_engine, "gateway_engine", false);
    if (!config.is_none() && !kit::truthy(nb::getattr(config, KIT_NAME("module"), nb::none()))) {
        // The caller's frame: this operation has no Python frame of its own.
        nb::object frame = ID_GLOBAL("sys").attr("_getframe")(0);
        nb::object path = ID_GLOBAL("os").attr("path").attr("abspath")(frame.attr("f_code").attr("co_filename"));
        nb::setattr(config, "module", path);
        logger_of(cls).attr("debug")(concat({nb::str("Gateway custom code path: '"), path, nb::str("'")}));
    }
    cls.attr("_save_gateway_configuration")(config);
    for (const char *key : {"inference_engine", "wait_until_ready"})
        if (kwargs.contains(key))
            kit::raise(PyExc_TypeError,
                       concat({nb::str("start() got multiple values for keyword argument '"), nb::str(key),
                               nb::str("'")}));
    return cls.attr("start")(*nb::make_tuple(), "inference_engine"_a = gateway_engine,
                             "wait_until_ready"_a = wait_until_ready, **kwargs);
}

// ---------------------------------------------------------------- health poll

void poll_health(nb::handle cls, nb::handle timeout, nb::handle interval, long generation) {
    nb::object logger = logger_of(cls);
    double start_time = now();
    double limit = nb::cast<double>(nb::float_(timeout));
    nb::object url = concat({nb::str("http://localhost:"), MS_GET(cls, "_port"), MS_GET(cls, "_health_check_endpoint")});
    logger.attr("info")(concat({nb::str("Starting health checks at "), url}));
    nb::object requests = kit::import("requests");
    while (now() - start_time <= limit) {
        {
            StatusLock lock(cls);
            if (generation != current_generation()) return;
            nb::object process = MS_GET(cls, "_process");
            nb::object code = process.is_none() ? nb::object(nb::str("unknown")) : process.attr("poll")();
            if (!code.is_none()) {
                if (stopping_or_stopped(cls) || status_is(cls, "error")) return;
                nb::object message = concat({nb::str("Process exited during startup with code "), code});
                logger.attr("error")(message);
                record_error(cls, message);
                return;
            }
        }
        bool ready = false;
        try {
            ready = nb::cast<int>(requests.attr("get")(url, "timeout"_a = 10).attr("status_code")) == 200;
        } catch (nb::python_error &e) {
            if (!e.matches(requests.attr("exceptions").attr("RequestException"))) throw;
        }
        if (ready) {
            {
                StatusLock lock(cls);
                if (generation != current_generation() || stopping_or_stopped(cls)) return;
                set_status(cls, "running");
            }
            nb::object took = nb::str("{:.2f}").attr("format")(now() - start_time);
            logger.attr("info")(concat({nb::str("Server is ready at http://localhost:"), MS_GET(cls, "_port"),
                                        nb::str(" (took "), took, nb::str("s)")}));
            return;
        }
        pause(interval);
    }
    nb::object message = concat({nb::str("Server failed to become ready within "), timeout, nb::str(" seconds")});
    logger.attr("error")(message);
    nb::object process;
    {
        StatusLock lock(cls);
        if (generation != current_generation() || stopping_or_stopped(cls)) return;
        record_error(cls, message);
        process = MS_GET(cls, "_process");
    }
    if (!process.is_none() && process.attr("poll")().is_none()) {
        logger.attr("info")("Terminating hung process");
        process.attr("terminate")();
    }
}

void poll_health_op(nb::handle cls, nb::handle timeout, nb::handle interval) {
    kit::require_int(timeout, "timeout");
    kit::require_int(interval, "interval");
    long generation;
    {
        StatusLock lock(cls);
        generation = current_generation();
    }
    poll_health(cls, timeout, interval, generation);
}

bool wait_until_ready(nb::handle cls, nb::handle timeout_arg, nb::handle interval) {
    kit::require_int(timeout_arg, "timeout");
    kit::require_int(interval, "interval");
    nb::object logger = logger_of(cls);
    double start_time = now();
    nb::object timeout = nb::borrow(timeout_arg);
    if (env_has("KVT_MODEL_WAIT_UNTIL_READY_SEC")) {
        logger.attr("info")("Reading OS env value KVT_MODEL_WAIT_UNTIL_READY_SEC");
        timeout = kit::import("builtins").attr("int")(env_get("KVT_MODEL_WAIT_UNTIL_READY_SEC"));
    }
    {
        StatusLock lock(cls);
        if (status_is(cls, "stopped") && MS_GET(cls, "_model").is_none())
            kit::raise(PyExc_ValueError, "No server has been started. Call start_serving() or start_gateway() first.");
    }
    logger.attr("info")(concat({nb::str("Waiting for server to become ready (timeout: "), timeout, nb::str("s)")}));
    double limit = nb::cast<double>(nb::float_(timeout));
    for (;;) {
        if (now() - start_time > limit)
            kit::raise(PyExc_RuntimeError,
                       concat({nb::str("Timed out waiting for server to become ready after "), timeout, nb::str("s")}));
        nb::object status, message;
        {
            StatusLock lock(cls);
            status = MS_GET(cls, "_status");
            message = MS_GET(cls, "_error_message");
        }
        if (kit::equals(status, nb::str("running"))) {
            logger.attr("info")("Server is ready");
            return true;
        }
        if (kit::equals(status, nb::str("error")))
            kit::raise(PyExc_RuntimeError, concat({nb::str("Server entered error state: "), message}));
        if (kit::equals(status, nb::str("stopped")))
            kit::raise(PyExc_RuntimeError, "Server process has stopped unexpectedly");
        pause(interval);
    }
}

// ---------------------------------------------------------------- shutdown

// The process group that the child leads, or None (a handle of another
// kind, a child that has ended or leads no group).
nb::object group_of(nb::handle process) {
    // (the real class: the module's `subprocess` may be a stand-in's)
    if (!kit::is_instance(process, kit::import_attr("subprocess", "Popen")) || !process.attr("returncode").is_none())
        return nb::none();
    nb::object pid = process.attr("pid");
    try {
        if (kit::equals(ID_GLOBAL("os").attr("getpgid")(pid), pid)) return pid;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ProcessLookupError)) throw;
    }
    return nb::none();
}

// SIGKILL to the child's whole process group (it leads one of its own, see
// run_server_process), so that the processes it started end with it. A
// handle of another kind, or a child no longer leading its group, gets its
// own kill.
void kill_group(nb::handle process) {
    nb::object group = group_of(process);
    if (!group.is_none()) {
        try {
            ID_GLOBAL("os").attr("killpg")(group, ID_GLOBAL("signal").attr("SIGKILL"));
            return;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ProcessLookupError)) throw;  // already reaped: kill() below does nothing
        }
    }
    process.attr("kill")();
}

// What is left of the group of a server that has ended: processes it started
// that outlived it (one that ignores SIGTERM, or was never told), SIGKILLed.
// Its id is not handed out again while any of them runs.
void end_rest_of_group(nb::handle logger, nb::handle group) {
    if (group.is_none()) return;
    nb::object os = ID_GLOBAL("os");
    try {
        os.attr("killpg")(group, nb::int_(0));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ProcessLookupError) && !e.matches(PyExc_PermissionError)) throw;
        return;  // nothing left
    }
    logger.attr("warning")("Processes of the server outlived it in its process group, sending SIGKILL");
    try {
        os.attr("killpg")(group, ID_GLOBAL("signal").attr("SIGKILL"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ProcessLookupError)) throw;
    }
}

// SIGTERM, `grace` seconds, then SIGKILL (to the child's process group) and
// 5 seconds more; false when the child outlived SIGKILL as well. Once the
// child has ended, so does everything left in its group.
bool end_child(nb::handle logger, nb::handle process, nb::handle grace) {
    nb::object group = group_of(process);
    process.attr("terminate")();
    nb::object code = wait_for(process, grace);
    if (code.is_valid()) {
        logger.attr("info")(concat({nb::str("Server shut down gracefully with exit code "), code}));
        end_rest_of_group(logger, group);
        return true;
    }
    logger.attr("warning")(concat({nb::str("Server did not shut down within "), grace, nb::str("s, sending SIGKILL")}));
    kill_group(process);
    code = wait_for(process, nb::int_(5));
    if (code.is_valid()) {
        logger.attr("info")(concat({nb::str("Server killed with exit code "), code}));
        end_rest_of_group(logger, group);
        return true;
    }
    logger.attr("error")("Failed to kill server process");
    return false;
}

bool stop(nb::handle cls, nb::handle timeout) {
    kit::require_int(timeout, "timeout");
    cls.attr("_remove_os_env_variables")();
    nb::object logger = logger_of(cls);
    nb::object process;
    {
        StatusLock lock(cls);
        process = MS_GET(cls, "_process");
        if (process.is_none()) {
            logger.attr("warning")("No server process to shut down");
            set_status(cls, "stopped");
            return true;
        }
        set_status(cls, "stopping");
    }
    try {
        logger.attr("info")(concat({nb::str("Shutting down server process (PID: "), process.attr("pid"), nb::str(")")}));
        if (!end_child(logger, process, timeout)) {
            // The child still runs: keep its handle so that a later stop can try again.
            record_error(cls, nb::str("Failed to kill server process"));
            return false;
        }
        StatusLock lock(cls);
        set_status(cls, "stopped");
        if (MS_GET(cls, "_process").is(process)) MS_SET(cls, "_process", nb::none());
        MS_SET(cls, "_local_test_mode", nb::bool_(false));
        return true;
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        nb::object message = concat({nb::str("Error during server shutdown: "), exc});
        kit::log_with_trace(logger, "error", message, exc);
        record_error(cls, message);
        return false;
    }
}

void run_server_process_op(nb::handle cls, nb::handle cmd) {
    kit::require_list(cmd, "cmd");
    long generation;
    {
        StatusLock lock(cls);
        generation = current_generation();
    }
    run_server_process(cls, cmd, generation);
}

}  // namespace

// ---------------------------------------------------------------- serving thread

namespace {

// Seconds a server has to end at the interpreter's end before SIGKILL.
constexpr int kExitGraceSec = 5;

// Once per process: a server still running when the interpreter ends
// normally (the end of a script, Ctrl-C, sys.exit) is stopped as stop()
// stops it. An end without handlers is the children's watcher's (kit).
void stop_at_exit(nb::handle cls) {
    static bool registered = false;
    if (registered) return;
    registered = true;
    nb::object owner = nb::borrow(cls);
    kit::import("atexit").attr("register")(nb::cpp_function(
        [owner]() {
            try {
                nb::object process = MS_GET(owner, "_process");
                if (process.is_none() || !process.attr("poll")().is_none()) return;
                owner.attr("stop")("timeout"_a = kExitGraceSec);
            } catch (nb::python_error &e) {
                e.discard_as_unraisable(owner);
            }
        },
        nb::name("_stop_at_exit")));
}

}  // namespace

void run_server_process(nb::handle cls, nb::handle cmd, long generation) {
    nb::object logger = logger_of(cls);
    nb::object process;
    try {
        MS_SET(cls, "_start_time", ID_GLOBAL("datetime").attr("now")());
        // In a session of its own, the child leads a process group that its
        // own children join, and a SIGKILL of the group ends them all; the
        // group ends with this process too. This thread waits for the child.
        nb::dict options;
        kit::own_group(options);
        process = ID_GLOBAL("subprocess").attr("Popen")(cmd, **options);
        stop_at_exit(cls);
        // Stopped (and perhaps started again) before the child was recorded: end it.
        bool orphan = false;
        {
            StatusLock lock(cls);
            orphan = generation != current_generation() || stopping_or_stopped(cls);
            if (!orphan) {
                MS_SET(cls, "_process", process);
                logger.attr("info")(concat({nb::str("Inference server process started with PID "), process.attr("pid")}));
            }
        }
        if (orphan) {
            end_child(logger, process, nb::int_(5));
            return;
        }
        nb::object code = process.attr("poll")();
        if (!code.is_none()) {
            nb::object message = concat({nb::str("Inference server process exited immediately with code "), code});
            logger.attr("error")(message);
            StatusLock lock(cls);
            if (generation == current_generation() && !stopping_or_stopped(cls)) record_error(cls, message);
            return;
        }
        poll_health(cls, nb::int_(300), nb::int_(2), generation);
        code = process.attr("wait")();
        StatusLock lock(cls);
        bool current = generation == current_generation();
        if (!current || stopping_or_stopped(cls)) {
            logger.attr("info")(concat({nb::str("Inference server process terminated with exit code "), code}));
            if (current) set_status(cls, "stopped");
        } else {
            nb::object message =
                concat({nb::str("Inference server process terminated unexpectedly with exit code "), code});
            logger.attr("error")(message);
            record_error(cls, message);
        }
        if (current && MS_GET(cls, "_process").is(process)) MS_SET(cls, "_process", nb::none());
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        nb::object message = concat({nb::str("Error managing server process: "), exc});
        kit::log_with_trace(logger, "error", message, exc);
        // A child that still runs is ended before its handle is let go.
        bool survived = false;
        try {
            if (process.is_valid() && process.attr("poll")().is_none())
                survived = !end_child(logger, process, nb::int_(5));
        } catch (nb::python_error &e) {
            e.discard_as_unraisable(cls);
        }
        StatusLock lock(cls);
        if (generation != current_generation()) return;
        record_error(cls, message);
        if (!survived && (!process.is_valid() || MS_GET(cls, "_process").is(process) ||
                          MS_GET(cls, "_process").is_none()))
            MS_SET(cls, "_process", nb::none());
    }
}

void add_start(kit::ClassBuilder &c) {
    c.def_class("start_gateway", &start_gateway, "cls"_a, "config"_a.none() = nb::none(),
                "gateway_engine"_a.none() = "litellm", "wait_until_ready"_a.none() = true, "kwargs"_a,
                "Writes the gateway configuration, then starts the LiteLLM gateway; the result of start().");
    c.def_class("start_serving", &start_serving, "cls"_a, "model"_a.none() = nb::none(),
                "options"_a.none() = nb::none(), "inference_engine"_a.none() = "vllm",
                "proxy_mode"_a.none() = false, "wait_until_ready"_a.none() = true, "kwargs"_a,
                "Starts the vLLM engine (or a local test server for a .py model); the result of start().");
    c.def_class("start", &start, "cls"_a, "model"_a.none() = nb::none(), "options"_a.none() = nb::none(),
                "inference_engine"_a.none() = "vllm", "proxy_mode"_a.none() = false,
                "wait_until_ready"_a.none() = true, "kwargs"_a,
                "Starts the upstream inference service as a child process (or only records proxy mode).\n\n"
                "Returns False when a server is already there; waits until it is ready unless told not to.");
}

void add_serving(kit::ClassBuilder &c) {
    c.def_class("_run_server_process", &run_server_process_op, "cls"_a, "cmd"_a.none(),
                "Background thread function that runs the inference engine (vLLM, LiteLLM etc.) server process.");
    c.def_class("_poll_health", &poll_health_op, "cls"_a, "timeout"_a.none() = 300, "interval"_a.none() = 2);
    c.def_class("wait_until_ready", &wait_until_ready, "cls"_a, "timeout"_a.none() = 1200,
                "interval"_a.none() = 1,
                "Blocks until the server is running; raises on an error, a stop or the time-out.");
}

void add_stop(kit::ClassBuilder &c) {
    c.def_class("stop", &stop, "cls"_a, "timeout"_a.none() = 30,
                "Terminates the child (SIGKILL to its process group, its own children too, after `timeout` seconds); "
                "True once it has ended or when there was none.");
}

}  // namespace kvt::inference_daemon
