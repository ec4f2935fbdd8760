// The common adaptor of the kinds whose executors first form a long-running
// cluster (Spark, Dask, Ray): the cluster's coordinator or agent command runs
// as a shell child for as long as the cluster lives, its output forwarded to
// the executor's log, and the coordinator waits until the workers joined.
// A side is claimed under the record lock before its child starts, so that
// two calls that meet start one child: the later one finds the side claimed.
#include "native/cluster_run/cluster_run.h"
#include "kit/children.h"

namespace kvt::cluster_run {

namespace {

constexpr double kJoinWarningSeconds = 15;
constexpr long kJoinTimeoutSeconds = 120;

nb::object T(const char *s) { return nb::str(s); }

nb::object setting_or(nb::handle self, const char *field, const char *fallback) {
    nb::object v = conf_field(self, field);
    return v.is_none() ? defaults(fallback) : v;
}

// One side of the cluster: its fields, its command and the texts of its log lines.
struct Side {
    const char *process, *stdout_thread, *stderr_thread, *command, *name, *command_label, *claim;
};

constexpr Side kCoordinator = {"cluster_coordinator_process", "cluster_coordinator_stdout_thread",
                               "cluster_coordinator_stderr_thread", "_run_cluster_coordinator_command",
                               "coordinator", "Coordinator command: ", "_DistJobAdaptor__coordinator_claimed"};
constexpr Side kAgent = {"cluster_agent_process", "cluster_agent_stdout_thread", "cluster_agent_stderr_thread",
                         "_run_cluster_agent_command", "agent", "Agent command: ", "_DistJobAdaptor__agent_claimed"};

nb::object text(std::initializer_list<nb::handle> parts) { return kit::concat_str(parts); }

// Starts the side's command through the system shell.
nb::object start_side(nb::handle self, const Side &side, bool capture) {
    std::string name = side.name;
    nb::object command = nb::getattr(self, side.command);
    log(self, "info", ("Starting cluster " + name + ".").c_str());
    log(self, "debug", text({T(side.command_label), command}));
    nb::object subprocess = CR_GLOBAL("subprocess");
    nb::dict kw;
    kw["shell"] = true;
    // A group of its own: ending the cluster ends what its command started
    // (scheduler, master, workers), and so does the end of the executor,
    // however it ends. The calling thread follows the child until it ends.
    kit::own_group(kw);
    kw["text"] = true;
    kw["bufsize"] = 1;
    // Output not captured goes to the executor's own streams: a pipe nobody reads would stall the child.
    kw["stdout"] = capture ? subprocess.attr("PIPE") : nb::none();
    kw["stderr"] = capture ? subprocess.attr("PIPE") : nb::none();
    return subprocess.attr("Popen")(command, **kw);
}

// Hands the child's output to the log until it ends; its exit status.
nb::object follow_side(nb::handle self, const Side &side, nb::handle child, bool capture) {
    std::string name = side.name;
    if (capture) {
        log(self, "info", ("Starting to capture cluster " + name + " output.\n\n").c_str());
        nb::object thread = CR_GLOBAL("Thread");
        nb::object body = nb::getattr(self, "_stream_task_output");
        nb::object out = thread("target"_a = body, "args"_a = nb::make_tuple(child.attr("stdout"),
                                                                             nb::getattr(self, "log_stdout")));
        nb::setattr(self, side.stdout_thread, out);
        nb::object err = thread("target"_a = body, "args"_a = nb::make_tuple(child.attr("stderr"),
                                                                             nb::getattr(self, "log_stderr")));
        nb::setattr(self, side.stderr_thread, err);
        out.attr("start")();
        err.attr("start")();
    } else {
        log(self, "info",
            ("Not capturing cluster " + name + " output since capture_script_output is False.").c_str());
    }
    child.attr("wait")();
    for (const char *field : {side.stdout_thread, side.stderr_thread}) {
        nb::object t = nb::getattr(self, field);
        if (!t.is_none()) t.attr("join")();
    }
    if (kit::truthy(nb::getattr(self, "capture_script_output")))
        log(self, "info", ("\n\nFinished capturing cluster " + name + " output.").c_str());
    return child.attr("returncode");
}

// Records the side's child (none when its start failed, so that a later call
// tries again) and lifts the claim.
void settle_side(nb::handle self, const Side &side, nb::handle child) {
    kit::HeldLock locked(record_lock(self));
    nb::setattr(self, side.process, child);
    nb::setattr(self, side.claim, nb::bool_(false));
}

nb::object run_side(nb::handle self, const Side &side) {
    nb::object earlier;
    bool claimed;
    {
        kit::HeldLock locked(record_lock(self));
        earlier = nb::getattr(self, side.process);
        claimed = kit::truthy(nb::getattr(self, side.claim, Py_False));
        if (earlier.is_none() && !claimed) nb::setattr(self, side.claim, nb::bool_(true));
    }
    if (!earlier.is_none() || claimed) {
        log(self, "info", ("Cluster " + std::string(side.name) + " already running, skipping to run.").c_str());
        if (earlier.is_none()) return nb::int_(0);
        // A child that has ended keeps its outcome: its exit status, not 0.
        nb::object code = earlier.attr("poll")();
        return code.is_none() ? nb::int_(0) : code;
    }
    nb::object child;
    bool capture = kit::truthy(nb::getattr(self, "capture_script_output"));
    try {
        child = start_side(self, side, capture);
    } catch (...) {
        settle_side(self, side, nb::none());
        throw;
    }
    settle_side(self, side, child);
    // An executor ended by a signal ends its cluster first: nothing it started
    // may go on holding the cluster's ports.
    std::string doing = "ending the cluster " + std::string(side.name) + ".";
    nb::object self_ = nb::borrow(self);
    nb::object end = nb::cpp_function([self_, child]() { end_group(self_, child, "Cluster"); });
    return with_kill_signals(self, end, doing.c_str(), [&] { return follow_side(self, side, child, capture); });
}

}  // namespace

nb::object interactive_py_file_path(nb::handle self) {
    nb::object f = conf_field(self, "py_file");
    if (f.is_none() || (PyUnicode_Check(f.ptr()) && nb::len(f) == 0)) return nb::none();
    return path_join({nb::getattr(self, "job_dir"), f});
}

nb::object interactive_get_job_script(nb::handle self) {
    nb::object path = nb::getattr(self, "py_file_path");
    if (!kit::truthy(nb::getattr(self, "is_coordinator")) || !kit::truthy(path)) return nb::str("");
    return text({sh_quote(nb::getattr(self, "python_path")), T(" "), sh_quote(path)});
}

nb::object interactive_sleep_between_retries(nb::handle self) {
    return setting_or(self, "sleep_between_retries", "sleep_between_retries_for_interactive");
}

nb::object interactive_retries(nb::handle self) { return setting_or(self, "retries", "retries_for_interactive"); }

nb::object interactive_world_size(nb::handle self) {
    nb::object count = super_of("InteractiveClusterAdaptor", self).attr("world_size");
    if (kit::truthy(nb::getattr(self, "coordinator_is_worker"))) return count;
    kit::check(count > nb::int_(1), T("For a job cluster with only 1 node, coordinator must also be a worker."));
    return count - nb::int_(1);
}

nb::object interactive_child_must_implement(nb::handle) {
    kit::raise(PyExc_NotImplementedError, "Child class must implement this property");
}

nb::object interactive_run_cluster_coordinator(nb::handle self) { return run_side(self, kCoordinator); }
nb::object interactive_run_cluster_agent(nb::handle self) { return run_side(self, kAgent); }

nb::object interactive_wait_for_agents_to_join(nb::handle self) {
    nb::object clock = CR_GLOBAL("time");
    nb::object start = clock.attr("time")();
    nb::object workers = nb::int_(0), client = nb::none();
    bool warned = false;
    for (;;) {
        nb::object elapsed = kit::import_attr("builtins", "float")(clock.attr("time")() - start);
        double seconds = nb::cast<double>(elapsed);
        if (!warned && seconds > kJoinWarningSeconds) {
            log(self, "warning",
                text({T("Only "), workers, T(" workers out of "), nb::getattr(self, "world_size"),
                      T(" was able to join the cluster for the past "), nb::repr(elapsed),
                      T(" seconds. Will time out in "), nb::int_(kJoinTimeoutSeconds), T(" seconds.")}));
            warned = true;
        }
        if (seconds > kJoinTimeoutSeconds)
            kit::raise(PyExc_TimeoutError,
                       text({T("Only "), workers, T(" workers out of "), nb::getattr(self, "world_size"),
                             T(" was able to join the cluster after waiting "), nb::int_(kJoinTimeoutSeconds),
                             T(" seconds.")}));
        bool polled = false;
        try {
            nb::tuple pair = kit::unpack(nb::getattr(self, "_get_active_agent_count")("client"_a = client), 2);
            client = pair[0];
            workers = pair[1];
            polled = true;
        } catch (...) {
            kit::ordinary_exception_in_flight();
        }
        if (polled && workers >= nb::getattr(self, "world_size")) {
            log(self, "info", text({T("All "), nb::getattr(self, "world_size"),
                                    T(" workers are connected to the cluster.")}));
            return nb::none();
        }
        clock.attr("sleep")(1);
    }
}

}  // namespace kvt::cluster_run
