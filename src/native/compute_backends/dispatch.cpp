// EngineHelper: from an engine configuration to its session. In-process
// engines get none; Spark, Dask and CUDA Dask go to their helpers, and the
// last distributed request is remembered so that job descriptions reach it.
#include "native/compute_backends/compute_backends.h"

namespace kvt::compute_backends {

namespace {

nb::object helper() { return CB_GLOBAL("EngineHelper"); }
nb::object eng(nb::handle name) { return nb::getattr(CB_GLOBAL("KVTEng"), name); }

// The kind as users read it: the KVTEng value ("SPARK"), "None" for none.
nb::object kind_text(nb::handle kind) {
    if (PyObject *v = PyObject_GetAttr(kind.ptr(), KIT_NAME("value").ptr())) return kit::str(nb::steal(v));
    PyErr_Clear();
    return kit::str(kind);
}

// The helper class of a distributed kind, or an invalid handle.
nb::object helper_of(nb::handle kind) {
    if (kit::equals(kind, eng(KIT_NAME("SPARK")))) return CB_GLOBAL("SparkHelper");
    if (kit::equals(kind, eng(KIT_NAME("DASK")))) return CB_GLOBAL("DaskHelper");
    if (kit::equals(kind, eng(KIT_NAME("RAPIDS_DASK")))) return CB_GLOBAL("RapidsDaskHelper");
    return nb::object();
}

bool is_distributed_engine() { return !nb::getattr(helper(), KIT_NAME("_worker_singleton_dist_eng_conf")).is_none(); }

nb::object get_distributed_eng_type() {
    nb::object conf = nb::getattr(helper(), KIT_NAME("_worker_singleton_dist_eng_conf"));
    kit::check(!conf.is_none());
    nb::object kind = conf.attr("eng_type");
    kit::check(!kind.is_none());
    return kind;
}

nb::object get_or_create_session(nb::handle eng_conf, nb::handle conn_conf, nb::handle extra_conf_dict,
                                 nb::handle user_conf_dict, nb::handle executing_in_user_session) {
    kit::require_dict(extra_conf_dict, "extra_conf_dict", true);
    kit::require_dict(user_conf_dict, "user_conf_dict", true);
    if (eng_conf.is_none()) return nb::none();
    nb::object kind = eng_conf.attr("eng_type");
    for (nb::handle local : {KIT_NAME("AUTO"), KIT_NAME("PANDAS"), KIT_NAME("RAPIDS")})
        if (kit::equals(kind, eng(local))) return nb::none();
    // Recorded before the dispatch: it stays when the session cannot be made.
    nb::setattr(helper(), KIT_NAME("_worker_singleton_dist_eng_conf"), eng_conf);
    nb::object target = helper_of(kind);
    if (!target.is_valid())
        kit::raise(PyExc_NotImplementedError,
                   kit::concat({KIT_NAME("Creating session for "), kind_text(kind), KIT_NAME(" is not implemented")}));
    return target.attr("get_or_create_session")("conn_conf"_a = conn_conf, "extra_conf_dict"_a = extra_conf_dict,
                                                "user_conf_dict"_a = user_conf_dict,
                                                "executing_in_user_session"_a = executing_in_user_session);
}

void update_dist_engine_job_description(nb::handle desc) {
    kit::require_str(desc, "desc");
    nb::object cls = helper();
    nb::object logger = nb::getattr(cls, KIT_NAME("logger"));
    try {
        if (!kit::truthy(cls.attr("is_distributed_engine")())) return;
        nb::object kind = cls.attr("get_distributed_eng_type")();
        nb::object target = helper_of(kind);
        if (!target.is_valid()) {
            log(logger, "warning",
                kit::concat({KIT_NAME("Job description code not implemented for "), kind_text(kind)}));
            return;
        }
        target.attr("update_dist_engine_job_description")(desc);
    } catch (...) {
        kit::log_with_trace(logger, "error", nb::str("Could not update distributed engine description"),
                            kit::ordinary_exception_in_flight());
    }
}

}  // namespace

void define_engine_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "EngineHelper");
    c.attr("__doc__",
           nb::str("The compute session of an engine configuration, and the process's distributed engine."));
    c.attr("logger", CB_GLOBAL("get_logger")(CB_GLOBAL("Log").attr("CORE")));
    c.attr("_worker_singleton_dist_eng_conf", nb::none());
    c.def_static("is_distributed_engine", &is_distributed_engine,
                 "Whether a distributed engine (Spark, Dask, CUDA Dask) was asked for in this process.");
    c.def_static("get_distributed_eng_type", &get_distributed_eng_type,
                 "The KVTEng of the recorded distributed engine.");
    c.def_static("get_or_create_session", &get_or_create_session, "eng_conf"_a.none(),
                 "conn_conf"_a.none() = nb::none(), "extra_conf_dict"_a.none() = nb::none(),
                 "user_conf_dict"_a.none() = nb::none(), "executing_in_user_session"_a.none() = true,
                 "The Spark session or Dask client of the engine configuration; None for the in-process engines.");
    c.def_static("update_dist_engine_job_description", &update_dist_engine_job_description, "desc"_a.none(),
                 "Passes a job description to the distributed engine in use; failures are logged.");
    c.types("is_distributed_engine", {{"return", "bool"}});
    c.types("get_distributed_eng_type", {{"return", "KVTEng"}});
    c.types("get_or_create_session", {{"eng_conf", "EngConf | None"}, {"conn_conf", "ConnConf | None"},
                                      {"extra_conf_dict", "dict | None"}, {"user_conf_dict", "dict | None"},
                                      {"executing_in_user_session", "bool"}});
    c.types("update_dist_engine_job_description", {{"desc", "str"}, {"return", "None"}});
    c.finish();
}

}  // namespace kvt::compute_backends
