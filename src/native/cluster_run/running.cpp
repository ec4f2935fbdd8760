// Running and stopping the job: `run` starts the job script as a child of the
// pod (the system shell runs the script, in a session of its own so that a
// kill request reaches every process the script started), hands its output
// lines to the log from two reader threads and records the outcome; `kill_job`
// stops the child from another thread; `cleanup` ends the coordinator's pod.
//
// A kill request is recorded, under the record lock, before its first signal,
// and `run` records its outcome under the same lock: a child ended by a kill
// request always ends `killed`. The lock is never held while waiting.
#include "native/cluster_run/cluster_run.h"

#include <csignal>

namespace kvt::cluster_run {

namespace {

constexpr const char *kNeedsClusterMethod =
    "You must implement this method if requires_a_running_cluster = True. This is usually needed for interactive "
    "cluster types such as Spark, Dask, Ray.";

nb::object current_state(nb::handle self) { return nb::getattr(self, KIT_NAME("state")); }
void set_state(nb::handle self, const char *name) { nb::setattr(self, KIT_NAME("state"), state(name)); }

void start_sampler(nb::handle self) {
    CR_GLOBAL("Thread")("target"_a = nb::getattr(self, KIT_NAME("_measure_utilization"))).attr("start")();
}

nb::object start_reader(nb::handle self, nb::handle stream, const char *log_op) {
    nb::object thread = CR_GLOBAL("Thread")(
        "target"_a = nb::getattr(self, KIT_NAME("_stream_task_output")),
        "args"_a = nb::make_tuple(stream, nb::getattr(self, log_op)));
    thread.attr("start")();
    return thread;
}

// Sends `sig` to the child's process group (the child leads its own session).
// A group that is gone already has nothing left to stop.
void signal_group(nb::handle child, int sig) {
    try {
        CR_GLOBAL("os").attr("killpg")(nb::getattr(child, KIT_NAME("pid")), nb::int_(sig));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ProcessLookupError)) throw;
    }
}

// The outcome of a finished child, unless a kill request or another change
// moved the state on from `running`.
void record_outcome(nb::handle self, nb::handle child) {
    kit::HeldLock locked(record_lock(self));
    if (!kit::equals(current_state(self), state("running"))) return;
    nb::object code = nb::getattr(child, KIT_NAME("returncode"));
    bool ok = kit::equals(code, nb::int_(0));
    if (!ok && kit::truthy(nb::getattr(self, CR_PRIVATE("kill_requested"), Py_False))) {
        set_state(self, "killed");
    } else if (ok) {
        set_state(self, "completed");
    } else {
        log(self, "error", kit::concat_str({KIT_NAME("Job failed with return code: "), code}));
        set_state(self, "failed");
    }
}

// The last step of every kill request: `killed` unless the job has an outcome,
// then the release of a `run` that waits without a script.
void record_killed(nb::handle self) {
    {
        kit::HeldLock locked(record_lock(self));
        nb::object s = current_state(self);
        if (!kit::equals(s, state("completed")) && !kit::equals(s, state("failed"))) set_state(self, "killed");
    }
    nb::object stop = nb::getattr(self, CR_PRIVATE("stop_event"), nb::none());
    if (!stop.is_none()) stop.attr("set")();
}

// The shared rule of the three cluster operations of the base adaptor.
void cluster_operation(nb::handle self, const char *warning) {
    if (kit::truthy(nb::getattr(self, KIT_NAME("start_cluster_before_job"))))
        kit::raise(PyExc_NotImplementedError, kNeedsClusterMethod);
    log(self, "warning", warning);
}

}  // namespace

nb::object get_os_env_variables(nb::handle self) {
    nb::dict vars;
    vars["RANK"] = nb::str(nb::getattr(self, KIT_NAME("rank")));
    vars["WORLD_SIZE"] = nb::str(nb::getattr(self, KIT_NAME("world_size")));
    nb::object address = nb::getattr(self, KIT_NAME("coordinator_address"));
    if (!address.is_none()) vars["MASTER_ADDR"] = nb::str(address);
    nb::object port = nb::getattr(self, KIT_NAME("coordinator_port"));
    if (!port.is_none()) vars["MASTER_PORT"] = nb::str(port);
    return vars;
}

nb::object get_job_script(nb::handle) {
    kit::raise(PyExc_NotImplementedError,
               "Job start shell script for the distributed job is not implemented. Please implement get_job_script() "
               "function, or inherit from a child DistJobAdaptor class e.g. PythonAdaptor.");
}

void stream_task_output(nb::handle self, nb::handle stream, nb::handle log_function) {
    (void)self;
    try {
        nb::object readline = stream.attr("readline");
        for (;;) {
            nb::object line = readline();
            if (nb::len(line) == 0) break;
            try {
                log_function(line.attr("strip")());
            } catch (...) {
                // One line that cannot be logged does not stop the draining of the stream.
                kit::ordinary_exception_in_flight();
            }
        }
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
}

nb::object start_cluster_before_job(nb::handle) { return nb::bool_(false); }

nb::object coordinator_needs_agent_command(nb::handle) { return nb::bool_(true); }

void wait_for_agents_to_join(nb::handle self) {
    cluster_operation(self, "wait_for_agents_to_join method is called but this is not a job type that requires that? "
                            "(requires_a_running_cluster = False) Call will be ignored.");
}

nb::object run_cluster_coordinator(nb::handle self) {
    cluster_operation(self, "run_cluster_coordinator method is called but this is not a job type that requires that? "
                            "(requires_a_running_cluster = False) Call will be ignored.");
    return nb::none();
}

nb::object run_cluster_agent(nb::handle self) {
    cluster_operation(self, "run_cluster_agent method is called but this is not a job type that requires that? "
                            "(requires_a_running_cluster = False) Call will be ignored.");
    return nb::none();
}

void run(nb::handle self) {
    bool measure = kit::truthy(nb::getattr(self, KIT_NAME("measure_utilization")));
    if (!measure) log(self, "info", "Distributed job is not measuring utilization (RAM, VRAM etc.)");
    nb::object script = nb::getattr(self, KIT_NAME("get_job_script"))().attr("strip")();

    if (nb::len(script) == 0) {
        log(self, "info",
            "Distributed job does not have a script to run, which is common for interactive clusters waiting for "
            "clients to submit jobs later.");
        nb::object stop_event = kit::import_attr("threading", "Event")();
        nb::setattr(self, CR_PRIVATE("stop_event"), stop_event);
        set_state(self, "running");
        if (measure) start_sampler(self);
        stop_event.attr("wait")();
        log(self, "debug", "Distributed job runner received stop event. Quitting.");
        return;
    }

    nb::object variables = nb::getattr(self, KIT_NAME("get_os_env_variables"))();
    log(self, "debug",
        kit::concat_str({KIT_NAME("Distributed job script:\n "), script, KIT_NAME("\nAdditional OS env variables:\n "),
                         variables}));
    nb::object os = CR_GLOBAL("os");
    nb::dict env = nb::dict(os.attr("environ"));
    env.attr("update")(variables);
    set_state(self, "running");
    if (measure) start_sampler(self);

    bool capture = kit::truthy(nb::getattr(self, KIT_NAME("capture_script_output")));
    nb::object subprocess = CR_GLOBAL("subprocess");
    nb::dict options;
    options["cwd"] = nb::getattr(self, KIT_NAME("job_dir"));
    options["env"] = env;
    options["start_new_session"] = true;
    if (capture) {
        options["stdout"] = subprocess.attr("PIPE");
        options["stderr"] = subprocess.attr("PIPE");
        options["text"] = true;
        options["bufsize"] = 1;
        options["errors"] = "replace";
    }
    nb::object child;
    try {
        nb::list argv;
        for (nb::handle part : {nb::handle(KIT_NAME("/bin/sh")), nb::handle(KIT_NAME("-c")), nb::handle(script)})
            argv.append(part);
        child = subprocess.attr("Popen")(argv, **options);
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        {
            kit::HandledException handled(exc);
            log(self, "error", kit::concat_str({KIT_NAME("Could not start the distributed job script. "), exc}));
        }
        set_state(self, "failed");
        throw;
    }
    nb::setattr(self, KIT_NAME("job_child_process"), child);

    if (capture) {
        log(self, "info", "Starting to capture job script/code output.\n\n");
        nb::setattr(self, KIT_NAME("stdout_thread"),
                    start_reader(self, nb::getattr(child, KIT_NAME("stdout")), "log_stdout"));
        nb::setattr(self, KIT_NAME("stderr_thread"),
                    start_reader(self, nb::getattr(child, KIT_NAME("stderr")), "log_stderr"));
    } else {
        log(self, "info", "Not capturing job script/code output since capture_script_output is False.");
    }
    child.attr("wait")();
    for (const char *name : {"stdout_thread", "stderr_thread"}) {
        nb::object thread = nb::getattr(self, name);
        if (!thread.is_none()) thread.attr("join")();
    }
    if (capture) log(self, "info", "\n\nFinished capturing job script/code output.");
    record_outcome(self, child);
}

void kill_job(nb::handle self) {
    try {
        try {
            nb::object child = nb::getattr(self, KIT_NAME("job_child_process"));
            if (child.is_none() || !child.attr("poll")().is_none()) {
                log(self, "debug", "Kill job request received but the job is already dead. Skipping.");
            } else {
                log(self, "info", "Kill job request received, will terminate.");
                {
                    kit::HeldLock locked(record_lock(self));
                    nb::setattr(self, CR_PRIVATE("kill_requested"), nb::bool_(true));
                }
                signal_group(child, SIGTERM);
                nb::object grace = defaults("KILL_JOB_GRACE_SEC");
                try {
                    child.attr("wait")("timeout"_a = grace);
                } catch (nb::python_error &e) {
                    if (!e.matches(CR_GLOBAL("subprocess").attr("TimeoutExpired"))) throw;
                    log(self, "info",
                        kit::concat_str({KIT_NAME("Job did not terminate gracefully in "), grace,
                                         KIT_NAME(" seconds, forcing kill.")}));
                    signal_group(child, SIGKILL);
                }
            }
        } catch (...) {
            nb::object exc = kit::ordinary_exception_in_flight();
            kit::HandledException handled(exc);
            log(self, "warning", kit::concat_str({KIT_NAME("Could not kill distributed job child process. "), exc}));
        }
    } catch (...) {
        record_killed(self);
        throw;
    }
    record_killed(self);
}

void cleanup(nb::handle self) {
    if (!kit::truthy(nb::getattr(self, KIT_NAME("is_coordinator")))) return;
    if (!kit::truthy(nb::getattr(self, KIT_NAME("terminate_on_completion")))) {
        log(self, "info", "Skipping to terminate job cluster since terminate_on_completion parameter is False.");
        return;
    }
    log(self, "info", "Terminating job cluster since terminate_on_completion parameter is not False.");
    nb::object regions = kit::import_from("korvantacore.site_control", "regions");
    regions.attr("get_local_worker")().attr("terminate")("Job completed");
}

}  // namespace kvt::cluster_run
