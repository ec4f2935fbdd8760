// Running and stopping the job: `run` starts the job script as a child of the
// pod (the system shell runs the script, in a session of its own so that a
// kill request reaches every process the script started), hands its output
// lines to the log from two reader threads and records the outcome; `kill_job`
// stops the child from another thread; `cleanup` ends the coordinator's pod.
//
// Every kill request is remembered, under the record lock, before anything
// else, and `run` looks at that mark under the same lock at each step where a
// request could otherwise slip past: before it starts anything (a job killed
// before it started never starts), and right after it records the child (a
// child whose kill request came while it was being started is killed at
// once). A kill request that finds the child being started waits until `run`
// has recorded it, so the state never reads `killed` while the job runs. `run`
// records its outcome under the same lock: a child ended by a kill request
// always ends `killed`. The lock is never held while waiting.
//
// While `run` runs in the main thread, SIGINT and SIGTERM to the executor are
// kill requests: the job's process group would otherwise run on without it
// (it leads a session of its own) and its state file would keep saying
// `running`. The signal then reaches the executor's own handler once the job
// has ended and its state is recorded, so the executor ends as it would have.
#include "native/cluster_run/cluster_run.h"
#include "kit/children.h"

#include <csignal>
#include <utility>
#include <vector>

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

}  // namespace

// Sends `sig` to the child's process group (the child leads its own session).
// A group that is gone already has nothing left to stop.
void signal_group(nb::handle child, int sig) {
    try {
        CR_GLOBAL("os").attr("killpg")(nb::getattr(child, KIT_NAME("pid")), nb::int_(sig));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ProcessLookupError)) throw;
    }
}

namespace {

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

bool kill_requested(nb::handle self) {
    return kit::truthy(nb::getattr(self, CR_PRIVATE("kill_requested"), Py_False));
}

// `killed` unless the job has an outcome.
void mark_killed(nb::handle self) {
    kit::HeldLock locked(record_lock(self));
    nb::object s = current_state(self);
    if (!kit::equals(s, state("completed")) && !kit::equals(s, state("failed"))) set_state(self, "killed");
}

// The last step of every kill request: the state, then the release of a
// `run` that waits without a script.
void record_killed(nb::handle self) {
    mark_killed(self);
    nb::object stop = nb::getattr(self, CR_PRIVATE("stop_event"), nb::none());
    if (!stop.is_none()) stop.attr("set")();
}

// Sets `event` when the scope ends, an error in flight kept intact: a kill
// request waiting for the child's start is released also when the start fails.
class SetOnExit {
  public:
    explicit SetOnExit(nb::object event) : event_(std::move(event)) {}
    SetOnExit(const SetOnExit &) = delete;
    SetOnExit &operator=(const SetOnExit &) = delete;
    ~SetOnExit() { kit::call_quietly(event_, "set"); }

  private:
    nb::object event_;
};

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

static void run_job(nb::handle self) {
    bool measure = kit::truthy(nb::getattr(self, KIT_NAME("measure_utilization")));
    if (!measure) log(self, "info", "Distributed job is not measuring utilization (RAM, VRAM etc.)");
    nb::object script = nb::getattr(self, KIT_NAME("get_job_script"))().attr("strip")();

    if (nb::len(script) == 0) {
        log(self, "info",
            "Distributed job does not have a script to run, which is common for interactive clusters waiting for "
            "clients to submit jobs later.");
        nb::object stop_event = kit::import_attr("threading", "Event")();
        bool stopped;
        {
            // A kill request that came first finds no event to set: it stops the wait before it begins.
            kit::HeldLock locked(record_lock(self));
            nb::setattr(self, CR_PRIVATE("stop_event"), stop_event);
            stopped = kill_requested(self);
            if (!stopped) set_state(self, "running");
        }
        if (stopped)
            stop_event.attr("set")();
        else if (measure)
            start_sampler(self);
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
    nb::object starting = kit::import_attr("threading", "Event")();
    {
        kit::HeldLock locked(record_lock(self));
        if (kill_requested(self)) {
            log(self, "info", "Kill job request received before the job started. The job will not start.");
            mark_killed(self);
            return;
        }
        set_state(self, "running");
        nb::setattr(self, CR_PRIVATE("child_starting"), starting);
    }
    SetOnExit started(starting);
    if (measure) start_sampler(self);

    bool capture = kit::truthy(nb::getattr(self, KIT_NAME("capture_script_output")));
    nb::object subprocess = CR_GLOBAL("subprocess");
    nb::dict options;
    options["cwd"] = nb::getattr(self, KIT_NAME("job_dir"));
    options["env"] = env;
    kit::own_group(options);  // this thread waits for the job's script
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
    bool kill_now;
    {
        kit::HeldLock locked(record_lock(self));
        nb::setattr(self, KIT_NAME("job_child_process"), child);
        kill_now = kill_requested(self);
    }
    starting.attr("set")();
    if (kill_now) {
        // The request came while the child was being started: nothing of the job may go on running.
        log(self, "debug", "Kill job request received while the job was starting. Killing it.");
        signal_group(child, SIGKILL);
    }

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

namespace {

// The signals that turn into kill requests while a child runs, with the handlers they had.
class JobSignals {
  public:
    JobSignals(nb::handle self, nb::handle kill_request, const char *doing) : signal_(kit::import("signal")) {
        nb::object threading = kit::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;  // handlers need it
        nb::object adaptor = nb::borrow(self), request = nb::borrow(kill_request);
        nb::object told = nb::str(doing);
        nb::list received = received_, killers = killers_;
        nb::object signal_mod = signal_;
        nb::object handler = nb::cpp_function([adaptor, request, told, received, killers,
                                               signal_mod](nb::handle signum, nb::handle) {
            if (PyList_Append(received.ptr(), signum.ptr()) != 0) throw nb::python_error();
            if (nb::len(received) > 1) return;
            // Off the handler: the kill waits for the child to end, and the main thread is waiting for it too.
            nb::object name = signal_mod.attr("Signals")(signum).attr("name");
            nb::object kill = nb::cpp_function([adaptor, request, told, name]() {
                log(adaptor, "info", kit::concat_str({name, KIT_NAME(" received: "), told}));
                request();
            });
            nb::object thread = CR_GLOBAL("Thread")("target"_a = kill, "daemon"_a = true);
            thread.attr("start")();
            if (PyList_Append(killers.ptr(), thread.ptr()) != 0) throw nb::python_error();
        });
        for (int sig : {SIGINT, SIGTERM}) {
            nb::object before = signal_.attr("signal")(sig, handler);
            previous_.emplace_back(sig, before.is_none() ? signal_.attr("SIG_DFL") : before);
        }
    }
    JobSignals(const JobSignals &) = delete;
    JobSignals &operator=(const JobSignals &) = delete;

    // The executor's own handlers back, after the kill request (if any) has ended.
    void restore() {
        for (nb::handle thread : killers_) thread.attr("join")();
        for (auto &[sig, handler] : previous_) signal_.attr("signal")(sig, handler);
        previous_.clear();
    }

    // The first signal, now for the executor's own handler.
    void pass_on() {
        if (nb::len(received_) > 0) signal_.attr("raise_signal")(received_[0]);
    }

  private:
    nb::object signal_;
    nb::list received_, killers_;
    std::vector<std::pair<int, nb::object>> previous_;
};

}  // namespace

nb::object with_kill_signals(nb::handle self, nb::handle kill_request, const char *doing,
                             const std::function<nb::object()> &body) {
    JobSignals signals(self, kill_request, doing);
    nb::object result;
    try {
        result = body();
    } catch (...) {
        try {
            signals.restore();
        } catch (...) {
            kit::ordinary_exception_in_flight();  // the run's own error is the one to report
        }
        throw;
    }
    signals.restore();
    signals.pass_on();
    return result;
}

void run(nb::handle self) {
    with_kill_signals(self, nb::getattr(self, KIT_NAME("kill_job")), "killing the job.", [&] {
        run_job(self);
        return nb::none();
    });
}

void end_group(nb::handle self, nb::handle child, const char *what) {
    signal_group(child, SIGTERM);
    nb::object grace = defaults("KILL_JOB_GRACE_SEC");
    try {
        child.attr("wait")("timeout"_a = grace);
    } catch (nb::python_error &e) {
        if (!e.matches(CR_GLOBAL("subprocess").attr("TimeoutExpired"))) throw;
        log(self, "info", kit::concat_str({nb::str(what), KIT_NAME(" did not terminate gracefully in "), grace,
                                           KIT_NAME(" seconds, forcing kill.")}));
        signal_group(child, SIGKILL);
    }
}

void kill_job(nb::handle self) {
    try {
        try {
            nb::object child, starting;
            {
                kit::HeldLock locked(record_lock(self));
                nb::setattr(self, CR_PRIVATE("kill_requested"), nb::bool_(true));
                child = nb::getattr(self, KIT_NAME("job_child_process"));
                starting = nb::getattr(self, CR_PRIVATE("child_starting"), nb::none());
            }
            if (child.is_none() && !starting.is_none()) {
                // `run` is starting the child: it kills it once recorded; this request ends it here too.
                log(self, "debug", "Kill job request received while the job is starting. Waiting for its start.");
                starting.attr("wait")();
                child = nb::getattr(self, KIT_NAME("job_child_process"));
            }
            if (child.is_none() || !child.attr("poll")().is_none()) {
                log(self, "debug", "Kill job request received but the job is already dead. Skipping.");
            } else {
                log(self, "info", "Kill job request received, will terminate.");
                end_group(self, child, "Job");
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
