// Watching a distributed job from user code: the waits for its start and for
// all its executors running, the view of an executor's log, the job
// configuration read from its run folder, the worker counts of Ray and Dask
// clusters, the dashboard addresses and the facade's questions about the
// calling process. Everything is learnt from the job folder and the runtime
// context afresh on each call.
#include "native/cluster_run/cluster_run.h"

#include <cstring>
#include <string>
#include "kit/extras.h"

namespace kvt::cluster_run {

namespace {

nb::object rt(const char *name) { return nb::getattr(CR_GLOBAL("base_runtime_glbl"), name); }
void info(nb::handle text) { job_helper("logger").attr("info")(text); }


// The job of the current worker stands in for a job folder or id left out.
void find_job(nb::object &job_dir, nb::object &job_id) {
    if (is_empty_text(job_dir) || is_empty_text(job_id)) {
        nb::dict kw;
        kw["job_dir"] = job_dir;
        kw["job_id"] = job_id;
        kw["if_on_a_cluster_must_be_coordinator"] = nb::bool_(false);
        nb::tuple found = kit::unpack(job_helper("_generate_coordinator_info")(**kw), 2);
        job_dir = nb::getattr(found[1], "job_dir");
        job_id = rt("job_id");
    }
    job_dir = job_helper("from_user_friendly_dir")(job_dir);
}

nb::object run_dir_of(nb::handle job_dir, nb::handle job_id) {
    return path_join({path_join({job_dir, defaults("JOB_RUN_DIR")}), job_id});
}

nb::object now() { return CR_GLOBAL("time").attr("time")(); }

// Whole seconds since `start`, truncated toward zero.
nb::object seconds_since(nb::handle start) {
    return kit::import_attr("builtins", "int")(nb::object(now()) - nb::borrow(start));
}

void sleep_for(nb::handle seconds) { CR_GLOBAL("time").attr("sleep")(seconds); }

void check_interval(nb::handle sleep_between_refresh) {
    kit::check(!(sleep_between_refresh < nb::int_(1)), nb::str("sleep_between_refresh must be >= 1"));
}

nb::object T(const char *s) { return nb::str(s); }

bool ge(nb::handle a, nb::handle b) { return a >= b; }

// ---------------------------------------------------------------- waits

nb::object wait_for_start(nb::dict a) {
    nb::object job_dir = a["job_dir"], job_id = a["job_id"], timeout = a["timeout"];
    nb::object interval = a["sleep_between_refresh"];
    check_interval(interval);
    find_job(job_dir, job_id);
    nb::object start = now();
    nb::object run_dir = run_dir_of(job_dir, job_id);
    nb::object visible = job_helper("to_user_friendly_dir")(run_dir);
    nb::object meta = path_join({run_dir, defaults("JOB_CONF_FILE_NAME")});
    nb::object next_log = nb::int_(10);
    for (;;) {
        nb::object passed = seconds_since(start);
        if (path_exists(run_dir)) {
            kit::check(path_exists(meta),
                       kit::concat_str({T("Invalid job run directory. "), meta, T(" is missing.")}));
            if (kit::truthy(a["log_state"])) info(T("Job has started."));
            return nb::none();
        }
        nb::object missing = kit::concat_str({visible, T(" is missing")});
        if (ge(passed, timeout)) {
            nb::object cause = nb::handle(PyExc_FileNotFoundError)(missing);
            kit::HandledException handled(cause);
            kit::raise(PyExc_TimeoutError, kit::concat_str({T("Distributed job cluster did not start in "), timeout,
                                                            T(" seconds. "), missing}));
        }
        if (ge(passed, next_log)) {
            info(kit::concat_str({T("Still waiting for job in "), job_dir, T(" with id "), job_id, T(" to start for "),
                                  passed, T(" seconds. Will timeout in "), nb::object(timeout - passed),
                                  T(" seconds.")}));
            next_log = next_log + nb::int_(10);
        }
        sleep_for(interval);
    }
}

// The running executors of one poll; a state file still empty is left out.
long count_running(nb::handle run_dir) {
    nb::object prefix = defaults("EXECUTOR_STATE_FILE_PREFIX");
    nb::object running = nb::getattr(state("running"), "value");
    nb::object loads = kit::import_attr("json", "loads");
    long count = 0;
    for (nb::handle name : CR_GLOBAL("os").attr("listdir")(run_dir)) {
        if (!kit::truthy(name.attr("startswith")(prefix)) || !kit::truthy(name.attr("endswith")(".json"))) continue;
        nb::object text = kit::read_text(path_join({run_dir, name}));
        if (nb::len(text) == 0) continue;
        nb::object record = loads(text);
        // Both keys are read (a bare accessor fetches nothing): a file
        // without either ends the wait with the key-lookup error.
        nb::object instance_id = record["instance_id"];
        if (kit::equals(record["state"], running)) ++count;
    }
    return count;
}

nb::object wait_for_running(nb::dict a) {
    nb::object job_dir = a["job_dir"], job_id = a["job_id"], timeout = a["timeout"];
    nb::object interval = a["sleep_between_refresh"];
    check_interval(interval);
    find_job(job_dir, job_id);
    nb::object start = now();
    nb::dict kw;
    kw["job_dir"] = job_dir;
    kw["job_id"] = job_id;
    kw["timeout"] = timeout;
    kw["sleep_between_refresh"] = interval;
    kw["log_state"] = nb::bool_(false);
    job_helper("wait_for_start")(**kw);
    nb::object run_dir = run_dir_of(job_dir, job_id);
    nb::object meta = path_join({run_dir, defaults("JOB_CONF_FILE_NAME")});
    nb::object next_log = nb::int_(10);
    for (;;) {
        nb::object passed = seconds_since(start);
        nb::object text = kit::read_text(meta);
        if (nb::len(text) == 0) kit::raise(PyExc_FileNotFoundError, kit::concat_str({meta, T(" is not complete")}));
        nb::object conf = kit::import_attr("json", "loads")(text);
        kit::check(kit::truthy(conf.attr("__contains__")("executors")),
                   kit::concat_str({T("executors missing in "), meta}));
        nb::object executors = conf["executors"];
        long total = (long)nb::len(executors);
        kit::check(total >= 1, kit::concat_str({T("Could not locate executors in "), meta}));
        long running = count_running(run_dir);
        if (running == total) {
            info(kit::concat_str({T("All "), nb::int_(running), T(" executors of job id: "), job_id,
                                  T(" are running.")}));
            return nb::none();
        }
        nb::object status = kit::concat_str({T("Only "), nb::int_(running), T(" of "), nb::int_(total),
                                             T(" executors started running.")});
        if (ge(passed, timeout))
            kit::raise(PyExc_TimeoutError,
                       kit::concat_str({T("Distributed job cluster did not start after "), timeout, T(" seconds. "),
                                        status, T(" You can view details in "), run_dir, T(".")}));
        if (ge(passed, next_log)) {
            info(kit::concat_str({T("Still waiting for job in "), job_dir, T(" with id "), job_id,
                                  T(" to be running for "), passed, T(" seconds. Will timeout in "),
                                  nb::object(timeout - passed), T(" seconds. "), status}));
            next_log = next_log + nb::int_(10);
        }
        sleep_for(interval);
    }
}

// ---------------------------------------------------------------- log view

nb::object view_log(nb::dict a) {
    if (!kit::truthy(rt("is_worker"))) kit::raise(PyExc_SystemError, "This code must run on a Korvanta AI worker.");
    nb::object job_dir = a["job_dir"], job_id = a["job_id"], rank = a["rank"];
    if (is_empty_text(job_dir) || is_empty_text(job_id)) {
        find_job(job_dir, job_id);
    } else {
        job_dir = job_helper("from_user_friendly_dir")(job_dir);
    }
    if (rank.is_none()) {
        rank = rt("job_rank");
        if (rank.is_none())
            kit::raise(PyExc_ValueError,
                       "No rank provided. This code must run on a distributed job cluster, in which case rank "
                       "becomes the rank of the worker executing this code, or you must provide a value for rank "
                       "parameter.");
    }
    if (!path_exists(job_dir))
        kit::raise(PyExc_FileNotFoundError, kit::concat_str({T("Job directory "), job_dir, T(" is missing.")}));
    nb::object file = path_join({run_dir_of(job_dir, job_id), defaults("EXECUTOR_LOGS_DIR"),
                                 kit::concat_str({defaults("EXECUTOR_STATE_FILE_PREFIX"), rank, T(".log")})});
    if (!path_exists(file))
        kit::raise(PyExc_FileNotFoundError,
                   kit::concat_str({T("Job agent rank "), rank, T(" log file "), file, T(" is missing.")}));
    nb::object content = kit::read_text(file);
    bool coordinator = kit::equals(rank, nb::int_(0));
    nb::object print = kit::import_attr("builtins", "print");
    std::string header = std::string(coordinator ? "Viewing Coordinator" : "Viewing Agent") + " Worker (Rank: ";
    print(kit::concat_str({nb::str(header.c_str()), rank, T(") distributed job logs.\n"),
                           nb::str(std::string(coordinator ? 59 : 53, '-').c_str()), T("\n")}));
    print(content);
    print(kit::concat_str({nb::str(std::string(63, '-').c_str()),
                           T("\nYou can view more details using your observability system.\n"
                             "Or you can view the live logs using the below terminal command.\n>  ! tail -f "),
                           job_helper("to_user_friendly_dir")(file)}));
    return nb::none();
}

// ---------------------------------------------------------------- coordinator information, counts, dashboards

nb::object read_coordinator_info_from_disk(nb::dict a) {
    nb::object job_dir = job_helper("from_user_friendly_dir")(a["job_dir"]);
    nb::object file = path_join({run_dir_of(job_dir, a["job_id"]), defaults("JOB_CONF_FILE_NAME")});
    nb::object visible = job_helper("to_user_friendly_dir")(file);
    if (!path_exists(file)) kit::raise(PyExc_FileNotFoundError, kit::concat_str({visible, T(" is missing")}));
    return CR_GLOBAL("DistJobConfig").attr("model_validate_json")(kit::read_text(file));
}

nb::object get_ray_worker_info(nb::dict a) {
    nb::object nodes = a["client"].attr("nodes")();
    long listed = 0, alive = 0;
    for (nb::handle node : nodes) {
        ++listed;
        if (kit::truthy(node.attr("get")("Alive", false))) ++alive;
    }
    if (listed != alive)
        job_helper("logger").attr("warning")(kit::concat_str({T("Total number of Ray cluster nodes "), nb::int_(listed),
                                                          T(" does not match alive nodes "), nb::int_(alive),
                                                          T(". Please verify Ray cluster health.")}));
    return nb::int_(alive);
}

nb::object get_dask_worker_info(nb::dict a) {
    // Some releases list only five workers unless asked for all of them.
    nb::object info;
    try {
        info = a["client"].attr("scheduler_info")("n_workers"_a = -1);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        info = a["client"].attr("scheduler_info")();
    }
    nb::object workers = info["workers"];
    nb::set hosts;
    for (nb::handle w : workers.attr("values")()) hosts.add(w["host"]);
    return nb::make_tuple(nb::len(hosts), nb::len(workers));
}

nb::object dashboard_url(nb::dict a, const char *prefix) {
    nb::object hosts = rt("k8s_host_list");
    kit::check(nb::len(hosts) > 0, nb::str("Could not detect host url"));
    return kit::concat_str({rt("primary_network_protocol"), nb::str(prefix), a["coordinator_instance_id"], T("."),
                            hosts[0], T("/")});
}
nb::object dask_dashboard_url(nb::dict a) { return dashboard_url(a, "://daskui-wn-"); }
nb::object ray_dashboard_url(nb::dict a) { return dashboard_url(a, "://rayui-wn-"); }
nb::object spark_dashboard_url(nb::dict a) { return dashboard_url(a, "://sparkui-wn-"); }

// ---------------------------------------------------------------- cluster clients

nb::object coordinator_host(nb::handle instance_id) { return kit::concat({T("kvt-svc-wn-"), instance_id}); }

// The keys of the caller's extra settings: their values may hold secrets.
void log_additional(nb::handle config_dict) {
    info(kit::concat_str({T("Using additional configuration: "),
                          kit::import_attr("builtins", "list")(config_dict.attr("keys")())}));
}

void log_error_with_trace(const char *prefix) {
    nb::object exc = kit::ordinary_exception_in_flight();
    kit::log_with_trace(job_helper("logger"), "error", kit::concat_str({T(prefix), exc}), exc);
}

nb::object get_ray_client(nb::dict a) {
    nb::object ray = kit::import_extra("ray", "cluster");
    nb::object address = kit::concat_str({T("ray://"), coordinator_host(a["coordinator_instance_id"]), T(":"),
                                          defaults("RAY_CLIENT_SERVER_PORT")});
    info(T("Connecting to Ray Cluster."));
    if (kit::truthy(ray.attr("is_initialized")())) {
        info(T("Ray is already initialized, skipping. \nIf you would like to re-initialize, call ray.shutdown() "
               "first."));
    } else {
        job_helper("logger").attr("debug")(kit::concat_str({T("Connecting to Ray head node at '"), address, T("'.")}));
        nb::object config = a["config_dict"];
        if (kit::truthy(config)) {
            log_additional(config);
            ray.attr("init")(address, **nb::borrow<nb::dict>(config));
        } else {
            ray.attr("init")(address);
        }
        info(T("Ray is initialized."));
    }
    try {
        nb::object count = job_helper("get_ray_worker_info")(ray);
        info(kit::concat_str({T("Connected to Ray cluster with "), count, T(" worker nodes.")}));
    } catch (...) {
        log_error_with_trace("Connected to Ray cluster, but could not check active workers count. ");
    }
    return ray;
}

nb::object get_dask_client(nb::dict a) {
    nb::object client_cls = kit::import_extra("dask.distributed", "cluster").attr("Client");
    nb::object port = a["coordinator_port"];
    kit::check(kit::truthy(port), T("No coordinator port detected"));
    nb::object address = kit::concat_str({T("tcp://"), coordinator_host(a["coordinator_instance_id"]), T(":"), port});
    info(T("Connecting to Distributed Dask Cluster."));
    job_helper("logger").attr("debug")(kit::concat_str({T("Connecting to Dask Scheduler at '"), address, T("'.")}));
    nb::object config = a["config_dict"];
    nb::object client;
    if (kit::truthy(config)) {
        log_additional(config);
        client = client_cls(address, **nb::borrow<nb::dict>(config));
    } else {
        client = client_cls(address);
    }
    try {
        nb::tuple counts = kit::unpack(job_helper("get_dask_worker_info")(client), 2);
        if (kit::equals(counts[0], counts[1]))
            info(kit::concat_str({T("Connected to Dask cluster with "), counts[0], T(" workers.")}));
        else
            info(kit::concat_str({T("Connected to Dask cluster with "), counts[0], T(" worker hosts and "), counts[1],
                                  T(" worker processes.")}));
    } catch (...) {
        log_error_with_trace("Connected to Dask scheduler, but could not check workers count. ");
    }
    return client;
}

nb::object get_spark_client(nb::dict a) {
    nb::object instance_id = a["coordinator_instance_id"];
    if (!kit::equals(instance_id, rt("k8s_worker_node_instance_id")))
        kit::raise(PyExc_SystemError,
                   "Korvanta AI Spark requires to run the actual processing code on the coordinator (master) node for "
                   "performance and feature compatibility reasons. Please submit your code as a job, or login to the "
                   "coordinator (e.g. using a Jupyter Notebook) and experiment on it interactively. Please prefer a "
                   "Korvanta AI DASK cluster if you *must* connect from a remote client.");
    nb::object port = a["coordinator_port"];
    kit::check(kit::truthy(port), T("No coordinator port detected"));
    nb::object session_cls = kit::import_extra("pyspark.sql.session", "spark").attr("SparkSession");
    nb::object conf = kit::import_extra("pyspark", "spark").attr("SparkConf")();
    nb::object config = a["config_dict"];
    nb::object str_ = kit::import_attr("builtins", "str");
    nb::object app_name;
    if (kit::truthy(config) && kit::truthy(config.attr("__contains__")("spark.app.name"))) {
        app_name = config["spark.app.name"];
    } else {
        app_name = kit::concat({T("korvanta-spark-"), instance_id});
        conf.attr("set")("spark.app.name", app_name);
    }
    conf.attr("set")("spark.driver.extraClassPath", "/opt/spark/jars/*");
    conf.attr("set")("spark.executor.extraClassPath", "/opt/spark/jars/*");
    conf.attr("set")("spark.ui.enabled", "false");
    nb::object conn_conf = a["conn_conf"];
    if (!conn_conf.is_none()) {
        nb::object spark_helper = kit::import_from("korvantacore.compute_backends", "SparkHelper");
        nb::object hadoop = spark_helper.attr("get_hadoop_conf_dict")("conn_conf"_a = conn_conf,
                                                                      "for_initial_spark_session"_a = true);
        nb::object logger = spark_helper.attr("logger");
        if (hadoop.is_none()) {
            logger.attr("debug")("Connection info provided but this type of connection is not used for Spark Session.");
        } else {
            logger.attr("debug")("Connection info provided, will configure in Spark Session.");
            for (nb::handle item : hadoop.attr("items")())
                conf.attr("set")(str_(item[nb::int_(0)]), str_(item[nb::int_(1)]));
        }
    }
    if (!config.is_none())
        for (nb::handle item : config.attr("items")())
            conf.attr("set")(str_(item[nb::int_(0)]), str_(item[nb::int_(1)]));
    nb::object master = kit::concat_str({T("spark://"), coordinator_host(instance_id), T(":"), port});
    info(T("Connecting to Spark cluster."));
    job_helper("logger").attr("debug")(kit::concat_str({T("Connecting to Spark ClusterMaster at '"), master, T("'.")}));
    nb::object session = session_cls.attr("builder").attr("appName")(app_name).attr("master")(master)
                             .attr("config")("conf"_a = conf).attr("getOrCreate")();
    info(T("Connected to Spark cluster."));
    return session;
}

// ---------------------------------------------------------------- the monitored job

// The job named by its folder and id, or else the calling pod's own job: the
// coordinator's instance id and the job configuration.
nb::object generate_coordinator_info(nb::dict a) {
    nb::object job_dir = a["job_dir"], job_id = a["job_id"];
    if (!is_empty_text(job_dir) && !is_empty_text(job_id)) {
        job_dir = job_helper("from_user_friendly_dir")(job_dir);
        nb::object conf = job_helper("_read_coordinator_info_from_disk")("job_dir"_a = job_dir, "job_id"_a = job_id);
        nb::object listed = nb::getattr(conf, "executors");
        kit::check(kit::truthy(listed),
                   kit::concat_str({T("No executors found for job_dir:"), job_dir, T(" job_id: "), job_id}));
        return nb::make_tuple(nb::getattr(listed[0], "instance_id"), conf);
    }
    nb::object pod = rt("distributed_conf_dict");
    if (!kit::truthy(pod))
        kit::raise(PyExc_SystemError,
                   "This code must run on a distributed cluster or you must provide job_dir and job_id");
    nb::object conf = CR_GLOBAL("DistJobConfig").attr("model_validate")(pod);
    nb::object own = rt("k8s_worker_node_instance_id");
    kit::check(kit::truthy(own), T("Could ot locate worker instance id"));
    if (kit::truthy(nb::getattr(conf, "auto_distributed"))) return nb::make_tuple(own, conf);
    nb::object rank = rt("job_rank");
    bool required = kit::truthy(a["if_on_a_cluster_must_be_coordinator"]);
    if (rank.is_none() || (required && rank > nb::int_(0)))
        kit::raise(PyExc_ValueError, job_helper(required ? "MUST_BE_COORDINATOR_ERR" : "MUST_BE_A_JOB_WORKER_ERR"));
    if (required) return nb::make_tuple(own, conf);
    nb::object listed = nb::getattr(conf, "executors");
    kit::check(kit::truthy(listed), T("Could not locate executors in distributed configuration"));
    return nb::make_tuple(nb::getattr(listed[0], "instance_id"), conf);
}

// The refusals of the job kinds without an interactive cluster.
[[noreturn]] void no_client_for(nb::handle kind) {
    nb::object value = nb::hasattr(kind, "value") ? nb::getattr(kind, "value") : nb::borrow(kind);
    bool script_kind = false;
    for (const char *k : {"torch", "deepspeed", "fairscale", "horovod"})
        script_kind = script_kind || kit::equals(kind, nb::getattr(CR_GLOBAL("DistJobType"), k));
    if (script_kind)
        kit::raise(PyExc_ValueError, kit::concat_str({T("You do not need to create a client for job type '"), value,
                                                      T("' since these are not 'interactive clusters' by nature.")}));
    kit::raise(PyExc_ValueError, kit::concat_str({T("Auto client creation for job type '"), value,
                                                  T("' is not supported. Please create the client manually.")}));
}

bool is_kind(nb::handle kind, const char *name) {
    return kit::equals(kind, nb::getattr(CR_GLOBAL("DistJobType"), name));
}

nb::object get_client(nb::dict a) {
    if (!kit::truthy(rt("is_worker"))) kit::raise(PyExc_SystemError, "This code is intended to run on a Korvanta AI worker.");
    nb::tuple found = kit::unpack(job_helper("_generate_coordinator_info")(a["job_dir"], a["job_id"]), 2);
    nb::object id = found[0], conf = found[1];
    nb::object kind = nb::getattr(conf, "job_type");
    if (is_kind(kind, "dask"))
        return job_helper("_get_dask_client")("coordinator_instance_id"_a = id,
                                          "coordinator_port"_a = nb::getattr(conf, "coordinator_port"),
                                          "config_dict"_a = a["config_dict"]);
    if (is_kind(kind, "ray"))
        return job_helper("_get_ray_client")("coordinator_instance_id"_a = id, "config_dict"_a = a["config_dict"]);
    if (is_kind(kind, "spark")) {
        if (kit::truthy(nb::getattr(conf, "auto_distributed")))
            return kit::import_from("korvantacore.compute_backends", "engines")
                .attr("get_spark_session")("conn_conf"_a = a["conn_conf"], "extra_spark_conf"_a = a["config_dict"]);
        return job_helper("_get_spark_client")("coordinator_instance_id"_a = id,
                                           "coordinator_port"_a = nb::getattr(conf, "coordinator_port"),
                                           "conn_conf"_a = a["conn_conf"], "config_dict"_a = a["config_dict"]);
    }
    no_client_for(kind);
}

nb::object open_dashboard(nb::dict a) {
    if (!kit::truthy(rt("is_worker"))) kit::raise(PyExc_SystemError, "This code must run on a Korvanta AI worker.");
    nb::tuple found = kit::unpack(job_helper("_generate_coordinator_info")("job_dir"_a = a["job_dir"],
                                                                       "job_id"_a = a["job_id"],
                                                                       "if_on_a_cluster_must_be_coordinator"_a = false),
                                  2);
    nb::object kind = nb::getattr(found[1], "job_type");
    const char *url_of = is_kind(kind, "dask")    ? "_get_dask_dashboard_url"
                         : is_kind(kind, "ray")   ? "_get_ray_dashboard_url"
                         : is_kind(kind, "spark") ? "_get_spark_dashboard_url"
                                                  : nullptr;
    if (!url_of) no_client_for(kind);
    nb::object url = job_helper(url_of)("coordinator_instance_id"_a = found[0]);
    if (!kit::truthy(a["get_url_only"])) kit::import_from("korvantacore.toolbox", "BrowserHelper").attr("smart_open")("url"_a = url);
    return url;
}

// ---------------------------------------------------------------- the facade's own

nb::object get_job_id(nb::dict) { return rt("job_id"); }
nb::object get_job_rank(nb::dict) { return rt("job_rank"); }
nb::object get_gpu_count(nb::dict) { return rt("gpu_count"); }
nb::object running_on_a_cluster(nb::dict) { return nb::bool_(!rt("job_id").is_none()); }

nb::object is_coordinator(nb::dict) {
    nb::object rank = rt("job_rank");
    if (!rank.is_none()) return nb::bool_(kit::equals(rank, nb::int_(0)));
    if (rt("distributed_conf_dict").is_none()) return nb::bool_(false);
    try {
        nb::object conf = CR_GLOBAL("DistJobConfig").attr("model_validate")(rt("distributed_conf_dict"));
        if (kit::truthy(nb::getattr(conf, "auto_distributed"))) return nb::bool_(true);
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::import_attr("builtins", "print")(kit::concat_str({T("ERROR: Could not get dist job info "), exc}));
    }
    return nb::bool_(false);
}

nb::object is_agent(nb::dict) {
    nb::object rank = rt("job_rank");
    return nb::bool_(!rank.is_none() && rank >= nb::int_(1));
}

nb::object validate_job_dir(nb::dict a) {
    nb::object job_dir = a["job_dir"];
    if (path_exists(job_helper("from_user_friendly_dir")(job_dir))) return nb::none();
    kit::raise(PyExc_FileNotFoundError,
               kit::concat_str({T("Invalid distributed job directory. "), job_dir,
                                T(" not found, or not accessible by this worker.")}));
}

struct Entry {
    const char *cls, *name;
    nb::object (*fn)(nb::dict);
};

constexpr Entry kEntries[] = {
    {"DistJobHelper", "wait_for_start", &wait_for_start},
    {"DistJobHelper", "wait_for_running", &wait_for_running},
    {"DistJobHelper", "view_log", &view_log},
    {"DistJobHelper", "_read_coordinator_info_from_disk", &read_coordinator_info_from_disk},
    {"DistJobHelper", "get_dask_worker_info", &get_dask_worker_info},
    {"DistJobHelper", "get_ray_worker_info", &get_ray_worker_info},
    {"DistJobHelper", "_get_dask_client", &get_dask_client},
    {"DistJobHelper", "_get_spark_client", &get_spark_client},
    {"DistJobHelper", "_get_ray_client", &get_ray_client},
    {"DistJobHelper", "_get_dask_dashboard_url", &dask_dashboard_url},
    {"DistJobHelper", "_get_ray_dashboard_url", &ray_dashboard_url},
    {"DistJobHelper", "_get_spark_dashboard_url", &spark_dashboard_url},
    {"DistJobHelper", "_generate_coordinator_info", &generate_coordinator_info},
    {"DistJobHelper", "get_client", &get_client},
    {"DistJobHelper", "open_dashboard", &open_dashboard},
    {"DistJobHelper", "live_view", &live_view},
    {"DistJobHelper", "_live_view", &live_view_body},
    {"distributed", "get_job_id", &get_job_id},
    {"distributed", "get_job_rank", &get_job_rank},
    {"distributed", "get_gpu_count", &get_gpu_count},
    {"distributed", "running_on_a_cluster", &running_on_a_cluster},
    {"distributed", "is_coordinator", &is_coordinator},
    {"distributed", "is_agent", &is_agent},
    {"distributed", "validate_job_dir", &validate_job_dir},
};

}  // namespace

nb::object implemented_static(const char *cls, const char *name, const char *signature) {
    for (const Entry &e : kEntries)
        if (std::strcmp(e.cls, cls) == 0 && std::strcmp(e.name, name) == 0) return checked_static(name, signature, e.fn);
    return nb::object();
}

}  // namespace kvt::cluster_run
