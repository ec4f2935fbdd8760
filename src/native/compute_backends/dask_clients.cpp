// DaskHelper and RapidsDaskHelper: a Dask client on a local cluster sized by
// the host's processors, or on a local CUDA cluster. Every call makes a new
// client and keeps the last one on the class; none is closed here.
#include "native/compute_backends/compute_backends.h"
#include "kit/extras.h"

#include <algorithm>

namespace kvt::compute_backends {

namespace {

void check_settings(nb::handle extra_conf_dict, nb::handle user_conf_dict) {
    kit::require_dict(extra_conf_dict, "extra_conf_dict", true);
    kit::require_dict(user_conf_dict, "user_conf_dict", true);
}

nb::object store(const char *cls_name, nb::handle client) {
    nb::object cls = g_names(kit::intern(cls_name));
    nb::setattr(cls, KIT_NAME("_singleton_client"), client);
    return nb::getattr(cls, KIT_NAME("_singleton_client"));
}

nb::object dask_session(nb::handle, nb::handle extra_conf_dict, nb::handle user_conf_dict, nb::handle) {
    check_settings(extra_conf_dict, user_conf_dict);
    nb::object client_type = kit::import_extra("distributed", "dask").attr("Client");
    nb::object cpu_count = bind_module("multiprocessing").attr("cpu_count");
    double share = nb::cast<double>(CB_GLOBAL("CoreDef").attr("DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER"));
    // A single-processor host still gets one worker.
    long long workers = std::max(1LL, static_cast<long long>(nb::cast<double>(cpu_count()) * share));
    return store("DaskHelper", client_type("n_workers"_a = workers));
}

nb::object rapids_session(nb::handle, nb::handle extra_conf_dict, nb::handle user_conf_dict, nb::handle) {
    check_settings(extra_conf_dict, user_conf_dict);
    nb::object cluster_type = bind_module("dask_cuda").attr("LocalCUDACluster");
    nb::object client_type = kit::import_extra("distributed", "dask").attr("Client");
    nb::object cluster = cluster_type();
    nb::object client;
    try {
        client = client_type(cluster);
    } catch (...) {
        // The client's error is the one reported; the cluster is released.
        kit::HandledException handled(kit::exception_in_flight());
        try {
            cluster.attr("close")();
        } catch (nb::python_error &) {
        }
        throw;
    }
    return store("RapidsDaskHelper", client);
}

void no_job_description(nb::handle desc) { kit::require_str(desc, "desc"); }

using SessionFn = nb::object (*)(nb::handle, nb::handle, nb::handle, nb::handle);

void define_dask_class(nb::module_ &m, const char *name, const char *doc, SessionFn session) {
    kit::ClassBuilder c(m, name);
    c.attr("__doc__", nb::str(doc));
    c.attr("logger", CB_GLOBAL("get_logger")(CB_GLOBAL("Log").attr("CORE")));
    c.attr("_singleton_client", nb::none());
    c.def_static("get_or_create_session", session, "conn_conf"_a.none() = nb::none(),
                 "extra_conf_dict"_a.none() = nb::none(), "user_conf_dict"_a.none() = nb::none(),
                 "executing_in_user_session"_a.none() = true,
                 "A new client, kept as the class's last client. The arguments other than the two setting "
                 "dictionaries' types are not used.");
    c.def_static("update_dist_engine_job_description", &no_job_description, "desc"_a.none(),
                 "Dask keeps no job description: checks `desc` and returns.");
    c.types("get_or_create_session", {{"conn_conf", "ConnConf | None"}, {"extra_conf_dict", "dict | None"},
                                      {"user_conf_dict", "dict | None"}, {"executing_in_user_session", "bool"}});
    c.types("update_dist_engine_job_description", {{"desc", "str"}, {"return", "None"}});
    c.finish();
}

}  // namespace

void define_dask_helpers(nb::module_ &m) {
    define_dask_class(m, "DaskHelper", "Dask clients on a local cluster of worker processes.", &dask_session);
    define_dask_class(m, "RapidsDaskHelper", "Dask clients on a local CUDA cluster (needs a GPU).", &rapids_session);
}

}  // namespace kvt::compute_backends
