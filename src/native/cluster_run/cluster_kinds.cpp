// The cluster kinds Spark, Dask and Ray: their addresses, the variables of
// the job script, the commands that start the cluster's coordinator and
// agents, and the count of joined workers. Addresses go into commands
// shell-quoted and numbers only as numbers.
#include "native/cluster_run/cluster_run.h"
#include "kit/extras.h"

namespace kvt::cluster_run {

namespace {

nb::object T(const char *s) { return nb::str(s); }
nb::object text(std::initializer_list<nb::handle> parts) { return kit::concat_str(parts); }
nb::object attr(nb::handle self, const char *name) { return nb::getattr(self, name); }

// An integer or a floating-point number in its plain text form; anything else is refused.
nb::object number_text(nb::handle value, const char *field) {
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return nb::str(value);
    if (PyFloat_Check(value.ptr())) return nb::str(value);
    kit::raise_type(field, "int or float", value);
}

nb::object port_text(nb::handle self) { return number_text(attr(self, "coordinator_port"), "coordinator_port"); }
nb::object address_arg(nb::handle self) { return sh_quote(attr(self, "coordinator_address")); }

bool lists_port(nb::handle self, const char *port) {
    nb::object ports = conf_field(self, "additional_ports");
    return kit::truthy(ports) && kit::truthy(ports.attr("__contains__")(defaults(port)));
}

// Optional "<option><value><unit> " pieces: None leaves the option out.
void optional(nb::list &pieces, nb::handle self, const char *field, const char *option, const char *unit = " ") {
    nb::object v = conf_field(self, field);
    if (v.is_none()) return;
    pieces.append(text({T(option), number_text(v, field), T(unit)}));
}

nb::object joined(const nb::list &pieces) { return nb::str("").attr("join")(pieces); }

nb::object with_variables(nb::handle self, const char *cls, std::initializer_list<std::pair<const char *, nb::object>> vars) {
    nb::object env = super_of(cls, self).attr("get_os_env_variables")();
    for (const auto &[k, v] : vars) env[k] = nb::str(v);
    return env;
}

}  // namespace

// ---------------------------------------------------------------- Spark

nb::object spark_master_url(nb::handle self) {
    return text({T("spark://"), attr(self, "coordinator_address"), T(":"), attr(self, "coordinator_port")});
}

nb::object spark_get_os_env_variables(nb::handle self) {
    return with_variables(self, "SparkAdaptor", {{"SPARK_MASTER", attr(self, "_spark_master_url")}});
}

nb::object spark_coordinator_command(nb::handle self) {
    nb::list p;
    p.append(text({T("spark-class org.apache.spark.deploy.master.Master --host "), address_arg(self), T(" --port "),
                   port_text(self), T(" ")}));
    if (lists_port(self, "SPARK_WEB_UI_PORT"))
        p.append(text({T(" --webui-port "), defaults("SPARK_WEB_UI_PORT"), T(" ")}));
    return joined(p);
}

nb::object spark_agent_command(nb::handle self) {
    nb::list p;
    p.append(text({T("spark-class org.apache.spark.deploy.worker.Worker "), sh_quote(attr(self, "_spark_master_url")),
                   T(" --webui-port 0 ")}));
    optional(p, self, "memory_gb", "--memory ", "g ");
    optional(p, self, "processes", "--cores ");
    return joined(p);
}

// The workers the master's status page lists as alive: a dead worker never completes the join.
nb::object spark_get_active_agent_count(nb::handle self, nb::handle client) {
    try {
        nb::object ports = conf_field(self, "additional_ports");
        nb::object url = text({T("http://"), attr(self, "coordinator_address"), T(":"), ports[0], T("/json")});
        nb::object reply = kit::import_attr("requests", "get")(url, "timeout"_a = 3);
        nb::object status = reply.attr("status_code");
        if (kit::equals(status, nb::int_(200))) {
            nb::object workers = reply.attr("json")().attr("get")("workers", nb::list());
            long alive = 0;
            for (nb::handle w : workers)
                if (kit::equals(w.attr("get")("state"), T("ALIVE"))) ++alive;
            return nb::make_tuple(client, alive);
        }
        log(self, "debug", text({T("Could not get active Spark worker count. response status code: "), status}));
        return nb::make_tuple(client, 0);
    } catch (...) {
        nb::object exc = kit::ordinary_exception_in_flight();
        kit::HandledException handled(exc);
        log(self, "warning", text({T("Could not get active Spark worker count. "), exc}));
        return nb::make_tuple(client, 0);
    }
}

nb::object spark_worker_count_with_session(nb::handle self, nb::handle given) {
    nb::object client = nb::borrow(given);
    if (client.is_none()) {
        nb::object builder = kit::import_extra("pyspark.sql", "spark").attr("SparkSession").attr("builder");
        client = builder.attr("appName")("ClusterSparkClient").attr("master")(attr(self, "_spark_master_url"))
                     .attr("getOrCreate")();
    }
    nb::object infos = client.attr("_jsc").attr("sc")().attr("statusTracker")().attr("getExecutorInfos")();
    long count = (long)nb::len(infos);
    if (!kit::truthy(attr(self, "coordinator_is_worker"))) --count;
    return nb::make_tuple(client, count);
}

// ---------------------------------------------------------------- Dask

nb::object dask_scheduler_tcp_address(nb::handle self) {
    return text({T("tcp://"), attr(self, "coordinator_address"), T(":"), attr(self, "coordinator_port")});
}

nb::object dask_get_os_env_variables(nb::handle self) {
    return with_variables(self, "DaskAdaptor", {{"SCHEDULER_ADDR", attr(self, "coordinator_address")},
                                                {"SCHEDULER_PORT", attr(self, "coordinator_port")}});
}

nb::object dask_coordinator_command(nb::handle self) {
    nb::list p;
    p.append(text({T("dask scheduler --host "), address_arg(self), T(" --port "), port_text(self), T(" --no-show ")}));
    if (lists_port(self, "DASK_WEB_UI_PORT"))
        p.append(text({T(" --dashboard-address "), defaults("DASK_WEB_UI_PORT"), T(" ")}));
    return joined(p);
}

// The memory limit is written in gigabytes with Dask's unit: '4GB'.
nb::object dask_agent_command(nb::handle self) {
    nb::list p;
    p.append(text({T("dask worker "), sh_quote(attr(self, "_dask_scheduler_tcp_address")), T(" --no-dashboard --host "),
                   sh_quote(attr(self, "host_address")), T(" --name kvt-dask-"),
                   number_text(attr(self, "rank"), "rank"), T(" ")}));
    optional(p, self, "processes", "--nworkers ");
    optional(p, self, "threads", "--nthreads ");
    optional(p, self, "memory_gb", "--memory-limit '", "GB' ");
    return joined(p);
}

nb::object dask_get_active_agent_count(nb::handle self, nb::handle given) {
    nb::object client = nb::borrow(given);
    if (client.is_none()) {
        nb::object client_type = kit::import_extra("dask.distributed", "cluster").attr("Client");
        client = client_type("address"_a = attr(self, "_dask_scheduler_tcp_address"), "timeout"_a = 3);
    }
    nb::object counts = nb::getattr(CR_GLOBAL("DistJobHelper"), "get_dask_worker_info")(client);
    return nb::make_tuple(client, kit::unpack(counts, 2)[0]);
}

// ---------------------------------------------------------------- Ray

nb::object ray_head_address(nb::handle self) {
    return text({attr(self, "coordinator_address"), T(":"), attr(self, "coordinator_port")});
}

nb::object ray_get_os_env_variables(nb::handle self) {
    return with_variables(self, "RayAdaptor", {{"RAY_ADDRESS", attr(self, "_ray_head_address")},
                                               {"RAY_HEAD_IP", attr(self, "coordinator_address")},
                                               {"RAY_HEAD_PORT", attr(self, "coordinator_port")}});
}

namespace {

// The pieces both Ray commands end with: the CPUs and, at level DEBUG, verbose output.
void ray_tail(nb::list &p, nb::handle self) {
    optional(p, self, "processes", " --num-cpus=");
    nb::object level = CR_GLOBAL("LogManager").attr("get_default_log_level")();
    if (kit::equals(level.attr("upper")(), T("DEBUG"))) {
        attr(self, "logger").attr("info")("Current global log level is DEBUG, using Ray verbose logging");
        p.append(" --verbose ");
    }
}

}  // namespace

nb::object ray_coordinator_command(nb::handle self) {
    nb::list p;
    p.append(text({T("ray start  --head  --port="), port_text(self), T("  --ray-client-server-port="),
                   defaults("RAY_CLIENT_SERVER_PORT"), T("  --dashboard-host=0.0.0.0  --dashboard-port="),
                   defaults("RAY_DASHBOARD_PORT"), T("  --disable-usage-stats  --log-style=record ")}));
    ray_tail(p, self);
    return joined(p);
}

nb::object ray_agent_command(nb::handle self) {
    nb::list p;
    p.append(text({T("ray start  --address "), sh_quote(attr(self, "_ray_head_address")),
                   T("  --disable-usage-stats  --log-style=record ")}));
    ray_tail(p, self);
    return joined(p);
}

nb::object ray_get_active_agent_count(nb::handle, nb::handle given) {
    nb::object client = nb::borrow(given);
    if (client.is_none()) client = nb::getattr(CR_GLOBAL("DistJobHelper"), "get_client")();
    long alive = 0;
    for (nb::handle node : client.attr("nodes")())
        if (kit::truthy(node.attr("get")("Alive", false))) ++alive;
    return nb::make_tuple(client, alive);
}

}  // namespace kvt::cluster_run
