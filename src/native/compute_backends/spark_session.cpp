// SparkHelper: the one Spark session of a worker process, local or with
// executors as Kubernetes pods, built from the worker's runtime context, an
// optional storage connection and the caller's settings. No lock is taken:
// the session and the user-session flag are class attributes, read and
// written directly.
#include "native/compute_backends/compute_backends.h"
#include "kit/hosts.h"
#include "kit/extras.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kvt::compute_backends {

namespace {

nb::object helper() { return CB_GLOBAL("SparkHelper"); }
nb::object core_def(const char *name) { return nb::getattr(CB_GLOBAL("CoreDef"), kit::intern(name)); }
nb::object runtime() { return CB_GLOBAL("base_runtime_glbl"); }

// Deployment settings: the environment of the worker pod, with defaults.
nb::object deployment_setting(nb::handle name, nb::handle fallback) {
    return CB_GLOBAL("os").attr("environ").attr("get")(name, fallback);
}
nb::object default_spark_image() {
    nb::object name = deployment_setting(KIT_NAME("KVT_SPARK_IMAGE"), KIT_NAME("korvanta/spark"));
    return kit::concat_str({name, KIT_NAME(":"), core_def("CORE_VERSION")});
}
nb::object k8s_master() {
    nb::object api = deployment_setting(KIT_NAME("KVT_K8S_API_URL"), KIT_NAME("https://kubernetes.default.svc"));
    return kit::concat_str({KIT_NAME("k8s://"), api});
}
// ".svc." and the cluster's DNS domain, as for the platform's other in-cluster names.
nb::object service_domain_suffix() { return kit::concat({KIT_NAME("."), kit::cluster_service_domain(runtime())}); }

nb::object to_int(nb::handle v) { return nb::handle((PyObject *)&PyLong_Type)(v); }

struct Conf {
    nb::object conf;
    void set(nb::handle key, nb::handle value) { conf.attr("set")(kit::str(key), kit::str(value)); }
    void set(const char *key, nb::handle value) { set(nb::str(key), value); }
    void apply(nb::handle mapping) {
        for (auto [k, v] : nb::borrow<nb::dict>(mapping)) set(k, v);
    }
};

// A required key of the distributed executor configuration.
nb::object required(nb::handle dist, const char *key) {
    nb::str k(key);
    int has = PySequence_Contains(dist.ptr(), k.ptr());
    if (has < 0) throw nb::python_error();
    kit::check(has == 1);
    return dist[k];
}

bool has_key(nb::handle dist, const char *key) {
    nb::str k(key);
    int has = PySequence_Contains(dist.ptr(), k.ptr());
    if (has < 0) throw nb::python_error();
    return has == 1;
}

void stop_active_session(nb::handle logger, nb::handle active) {
    log(logger, "warning", "There is an active Spark session, will stop existing session and re-create");
    try {
        nb::object pairs = active.attr("sparkContext").attr("getConf")().attr("getAll")();
        log(logger, "debug", kit::concat({KIT_NAME("Existing Spark session conf:\n"), masked_listing(pairs)}));
    } catch (...) {
        kit::log_with_trace(logger, "warning", nb::str("Could not read existing Spark session"),
                            kit::ordinary_exception_in_flight());
    }
    try {
        active.attr("stop")();
    } catch (...) {
        kit::log_with_trace(logger, "warning", nb::str("Could not stop existing Spark session"),
                            kit::ordinary_exception_in_flight());
    }
}

// Rows 8 to 20: the driver in this pod, the executors as Kubernetes pods.
void apply_distributed(Conf &conf, nb::handle dist, nb::handle instance_id, nb::handle image, nb::handle logger) {
    conf.set("spark.submit.deployMode", nb::str("client"));
    nb::object ns = runtime().attr("k8s_namespace");
    conf.set("spark.kubernetes.namespace", ns);
    conf.set("spark.kubernetes.driver.pod.name", kit::concat_str({KIT_NAME("kvt-pod-wn-"), instance_id}));
    conf.set("spark.driver.host", kit::concat_str({KIT_NAME("kvt-svc-wn-"), instance_id, KIT_NAME("."), ns,
                                                   service_domain_suffix()}));

    nb::object initial_count = to_int(required(dist, "initial_count"));
    nb::object memory_mb = to_int(required(dist, "memory_mb"));
    nb::object cpu_units = to_int(required(dist, "cpu_units"));
    nb::object request = helper().attr("_calculate_spark_memory_request")(memory_mb);

    conf.set("spark.kubernetes.executor.request.cores", kit::concat_str({cpu_units, KIT_NAME("m")}));
    conf.set("spark.kubernetes.memoryOverheadFactor", core_def("SPARK_EXECUTOR_OVERHEAD"));
    conf.set("spark.executor.memory", kit::concat_str({request, KIT_NAME("m")}));
    conf.set("spark.executor.instances", initial_count);

    // A maximum of 0 counts as none: Spark refuses a maximum below the minimum.
    nb::object max_count = nb::none();
    if (has_key(dist, "max_count")) {
        nb::object n = to_int(dist["max_count"]);
        if (kit::truthy(n)) max_count = n;
    }
    bool autoscale = !max_count.is_none();
    conf.set("spark.dynamicAllocation.enabled", nb::str(autoscale ? "true" : "false"));
    if (autoscale) {
        conf.set("spark.dynamicAllocation.initialExecutors", initial_count);
        conf.set("spark.dynamicAllocation.minExecutors", initial_count);
        conf.set("spark.dynamicAllocation.maxExecutors", max_count);
    }
    if (has_key(dist, "node_selector")) {
        nb::object selector = kit::str(dist["node_selector"]);
        nb::list parts = nb::borrow<nb::list>(selector.attr("split")(":"));
        if (nb::len(parts) != 2)
            kit::raise(PyExc_ValueError,
                       kit::concat({KIT_NAME("Kubernetes node selector '"), selector,
                                    KIT_NAME("' is not correct. It must be in 'label: value' format")}));
        conf.set(kit::concat({KIT_NAME("spark.kubernetes.node.selector."), parts[0].attr("strip")()}),
                 parts[1].attr("strip")());
    }
    log(logger, "debug",
        kit::concat_str({KIT_NAME("Enabling distributed Spark using executor settings:\nimage: "), image,
                         KIT_NAME(" \nmemory mb: "), memory_mb, KIT_NAME(" \ncpu units: "), cpu_units,
                         KIT_NAME(" \ncount: "), initial_count, KIT_NAME(" \nautoscale max: "),
                         autoscale ? nb::handle(max_count) : KIT_NAME("not configured"), KIT_NAME(" ")}));
}

// The pandas-on-Spark layer does not load beside pandas 3; a plain session
// still serves, so its absence is a warning there and not a failure.
void allow_ops_on_diff_frames(nb::handle logger) {
    nb::object config;
    try {
        config = bind_module("pyspark.pandas.config");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        kit::log_with_trace(logger, "warning",
                            nb::str("pandas-on-Spark is not available in this environment; the Spark session "
                                    "serves without it"),
                            e.value());
        return;
    }
    config.attr("set_option")("compute.ops_on_diff_frames", true);
}

nb::object get_or_create_session(nb::handle conn_conf, nb::handle extra_conf_dict, nb::handle user_conf_dict,
                                 nb::handle executing_in_user_session) {
    kit::require_dict(extra_conf_dict, "extra_conf_dict", true);
    kit::require_dict(user_conf_dict, "user_conf_dict", true);
    nb::object cls = helper();
    nb::object logger = nb::getattr(cls, KIT_NAME("logger"));
    logger.attr(KIT_NAME("debug"))(KIT_NAME("Creating or getting Spark session"));
    nb::object held = nb::getattr(cls, KIT_NAME("_singleton_session"));
    if (!held.is_none()) {
        logger.attr(KIT_NAME("debug"))(KIT_NAME("Returning singleton Spark session that was created before"));
        return held;
    }
    nb::setattr(cls, KIT_NAME("_executing_in_user_session"), executing_in_user_session);

    nb::object spark_session = kit::import_extra("pyspark.sql", "spark").attr("SparkSession");
    nb::object spark_conf = kit::import_extra("pyspark", "spark").attr("SparkConf");

    // Where no session can be made, the user's running session is left alone:
    // these checks come before it is stopped.
    if (!kit::truthy(runtime().attr("is_k8s")))
        kit::raise(CB_GLOBAL("SparkError").ptr(), "Spark currently only runs on Korvanta AI Kubernetes Workers");
    nb::object instance_id = runtime().attr("k8s_worker_node_instance_id");
    kit::check(!instance_id.is_none(), KIT_NAME("No Kubernetes instance id found"));

    nb::object active = spark_session.attr("getActiveSession")();
    if (!active.is_none()) {
        stop_active_session(logger, active);
    } else if (kit::truthy(cls.attr("is_spark_active_on_worker")())) {
        kit::raise(CB_GLOBAL("SparkError").ptr(),
                   kit::concat_str({KIT_NAME("There is already a Spark session active on this Worker ("), instance_id,
                                    KIT_NAME("), running on another process. Please shut down the other process, "
                                             "delete the other Spark session (e.g. by closing an active worksheet), "
                                             "or start a new separate Worker.")}));
    }

    Conf conf{spark_conf()};
    nb::object app_name = kit::concat_str({KIT_NAME("korvanta-spark-"), instance_id});
    nb::object dist = runtime().attr("distributed_conf_dict");
    bool distributed = !dist.is_none();

    nb::object jars = nb::str("/opt/spark/jars/*");
    nb::object image = nb::none();
    conf.set("spark.app.name", app_name);
    conf.set("spark.driver.extraClassPath", jars);
    if (distributed) {
        image = has_key(dist, "image") ? kit::str(dist["image"]) : default_spark_image();
        conf.set("spark.kubernetes.container.image", image);
        conf.set("spark.executor.extraClassPath", jars);
    }
    if (!conn_conf.is_none()) {
        nb::object s3 =
            cls.attr("get_hadoop_conf_dict")("conn_conf"_a = conn_conf, "for_initial_spark_session"_a = true);
        if (!s3.is_none()) {
            log(logger, "debug", "Connection info provided, will configure in Spark Session.");
            conf.apply(s3);
        } else {
            log(logger, "debug", "Connection info provided but this type of connection is not used for Spark Session.");
        }
    }
    if (!user_conf_dict.is_none()) {
        log(logger, "debug", "User provided additional Spark configuration settings. Will configure in Spark session.");
        conf.apply(user_conf_dict);
    }
    conf.set("spark.ui.port", core_def("SPARKUI_PORT"));
    if (distributed) apply_distributed(conf, dist, instance_id, image, logger);
    if (!extra_conf_dict.is_none()) conf.apply(extra_conf_dict);

    if (!kit::truthy(executing_in_user_session))
        log(logger, "debug",
            kit::concat({KIT_NAME("Creating new Spark context with config:\n"),
                         masked_listing(conf.conf.attr("getAll")())}));

    nb::object builder = spark_session.attr("builder").attr("appName")(app_name);
    if (distributed) builder = builder.attr("master")(k8s_master());
    nb::object session = builder.attr("config")("conf"_a = conf.conf).attr("getOrCreate")();
    nb::setattr(cls, KIT_NAME("_singleton_session"), session);

    allow_ops_on_diff_frames(logger);
    return nb::getattr(cls, KIT_NAME("_singleton_session"));
}

bool is_spark_active_on_worker() {
    nb::object socket_mod = CB_GLOBAL("socket");
    nb::object sock = socket_mod.attr("socket")(socket_mod.attr("AF_INET"), socket_mod.attr("SOCK_STREAM"));
    bool connected = false;
    try {
        sock.attr("settimeout")(1);
        sock.attr("connect")(nb::make_tuple("127.0.0.1", CB_GLOBAL("CoreDef").attr("SPARKUI_PORT")));
        connected = true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) {
            sock.attr("close")();
            throw;
        }
    }
    sock.attr("close")();
    return connected;
}

// The executor memory request whose total with Spark's overhead on
// Kubernetes comes closest to the memory wanted per executor pod.
long long calculate_spark_memory_request(nb::handle target_total_mb) {
    kit::require_int(target_total_mb, "target_total_mb");
    long long target = nb::cast<long long>(target_total_mb);
    double factor = nb::cast<double>(core_def("SPARK_EXECUTOR_OVERHEAD"));
    long long min_overhead = nb::cast<long long>(core_def("SPARK_EXECUTOR_OVERHEAD_MIN_MB"));
    if (target < min_overhead) return min_overhead;
    long long request = 0;
    if (static_cast<long long>(std::trunc(static_cast<double>(target) * factor)) < min_overhead) {
        request = target - min_overhead;
    } else {
        long long distance = 1000000000;
        nb::gil_scoped_release unlocked;
        for (long long candidate = min_overhead; candidate < target - min_overhead; ++candidate) {
            long long total = candidate + static_cast<long long>(std::trunc(static_cast<double>(candidate) * factor));
            long long new_distance = std::llabs(total - target);
            if (new_distance >= distance) break;
            request = candidate;
            distance = new_distance;
        }
    }
    return std::min(request, target - min_overhead);
}

nb::object generate_secret(nb::handle length) {
    return CB_GLOBAL("os").attr("urandom")(length).attr("hex")();
}

}  // namespace

void define_spark_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "SparkHelper");
    c.attr("__doc__", nb::str("The worker process's one Spark session: made, kept, labelled and deleted here."));
    c.attr("logger", CB_GLOBAL("get_logger")(CB_GLOBAL("Log").attr("ENGINES")));
    c.attr("_singleton_session", nb::none());
    c.attr("_executing_in_user_session", nb::bool_(true));
    c.def_static("get_or_create_session", &get_or_create_session, "conn_conf"_a.none() = nb::none(),
                 "extra_conf_dict"_a.none() = nb::none(), "user_conf_dict"_a.none() = nb::none(),
                 "executing_in_user_session"_a.none() = true,
                 "The held Spark session, or a new one built from the worker's runtime context, an optional "
                 "S3 connection and the caller's settings (user_conf_dict first, extra_conf_dict last).");
    c.def_static("is_spark_active_on_worker", &is_spark_active_on_worker,
                 "Whether something on this worker accepts connections on the Spark UI port.");
    c.def_static("_calculate_spark_memory_request", &calculate_spark_memory_request, "target_total_mb"_a.none());
    c.def_static("generate_secret", &generate_secret, "length"_a.none() = 32,
                 "Random lowercase hexadecimal text of 2 x length digits from the system's secure source.");
    add_spark_upkeep(c);
    c.types("get_or_create_session", {{"conn_conf", "ConnConf | None"}, {"extra_conf_dict", "dict | None"},
                                      {"user_conf_dict", "dict | None"}, {"executing_in_user_session", "bool"}});
    c.types("is_spark_active_on_worker", {{"return", "bool"}});
    c.types("_calculate_spark_memory_request", {{"target_total_mb", "int"}, {"return", "int"}});
    c.types("generate_secret", {{"length", "int"}, {"return", "str"}});
    c.types("get_hadoop_conf_dict", {{"return", "dict | None"}});
    c.types("update_hadoop_conf", {{"conf_dict", "dict"}});
    c.types("update_dist_engine_job_description", {{"desc", "str"}, {"return", "None"}});
    c.types("delete_session", {{"return", "None"}});
    c.finish();
}

}  // namespace kvt::compute_backends
