// SparkHelper's storage settings and upkeep of the held session: the S3A
// settings of an S3 connection, settings applied to the running session, job
// descriptions, and deleting the session.
#include "native/compute_backends/compute_backends.h"

namespace kvt::compute_backends {

namespace {

nb::object helper() { return CB_GLOBAL("SparkHelper"); }
nb::object logger() { return nb::getattr(helper(), KIT_NAME("logger")); }

nb::object get_hadoop_conf_dict(nb::handle conn_conf, nb::handle for_initial_spark_session) {
    if (!kit::is_instance(conn_conf, CB_GLOBAL("S3ConnConf"))) return nb::none();
    nb::handle prefix = kit::truthy(for_initial_spark_session) ? KIT_NAME("spark.hadoop.") : KIT_NAME("");
    auto key = [&](const char *name) { return kit::concat({prefix, nb::str(name)}); };
    nb::dict out;
    out[key("fs.s3a.path.style.access")] = nb::str("true");
    out[key("fs.s3a.access.key")] = conn_conf.attr("aws_access_key_id");
    out[key("fs.s3a.secret.key")] = conn_conf.attr("aws_secret_access_key");
    nb::object endpoint = conn_conf.attr("endpoint_url");
    if (kit::truthy(endpoint)) out[key("fs.s3a.endpoint")] = endpoint;
    nb::object token = conn_conf.attr("aws_session_token");
    if (kit::truthy(token)) out[key("fs.s3a.session.token")] = token;
    return out;
}

nb::object update_hadoop_conf(nb::handle conf_dict) {
    kit::require_dict(conf_dict, "conf_dict");
    nb::object cls = helper();
    nb::object session = cls.attr("get_or_create_session")();
    for (auto [k, v] : nb::borrow<nb::dict>(conf_dict))
        session.attr("sparkContext").attr("_jsc").attr("hadoopConfiguration")().attr("set")(kit::str(k), kit::str(v));
    if (kit::truthy(nb::getattr(cls, KIT_NAME("_executing_in_user_session")))) return session;
    log(logger(), "debug",
        kit::concat({KIT_NAME("Updating Spark hadoop context with config:\n"),
                     masked_listing(nb::borrow<nb::dict>(conf_dict).items())}));
    return session;
}

void update_dist_engine_job_description(nb::handle desc) {
    kit::require_str(desc, "desc");
    nb::object session = nb::getattr(helper(), KIT_NAME("_singleton_session"));
    kit::check(!session.is_none(), KIT_NAME("No Spark session found"));
    session.attr("sparkContext").attr("setJobDescription")(desc);
}

void delete_session() {
    nb::object cls = helper();
    nb::object session = nb::getattr(cls, KIT_NAME("_singleton_session"));
    if (session.is_none()) {
        log(logger(), "info",
            "There is no existing Spark session created by Korvanta AI. If you manually created a Spark session, "
            "you can call stop() method of the session object.");
        return;
    }
    try {
        session.attr("stop")();
    } catch (...) {
        kit::log_with_trace(logger(), "warning", nb::str("Issue stopping Spark session."),
                            kit::ordinary_exception_in_flight());
    }
    nb::setattr(cls, KIT_NAME("_singleton_session"), nb::none());
    log(logger(), "info", "Deleted Spark session");
}

}  // namespace

void add_spark_upkeep(kit::ClassBuilder &c) {
    c.def_static("get_hadoop_conf_dict", &get_hadoop_conf_dict, "conn_conf"_a.none(),
                 "for_initial_spark_session"_a.none(),
                 "The S3A settings of an S3 connection (keys prefixed \"spark.hadoop.\" for a session about to "
                 "be made), or None for any other connection.");
    c.def_static("update_hadoop_conf", &update_hadoop_conf, "conf_dict"_a.none(),
                 "Applies settings to the Hadoop configuration of the running session (made when none is held).");
    c.def_static("update_dist_engine_job_description", &update_dist_engine_job_description, "desc"_a.none(),
                 "Labels the held session's following Spark jobs.");
    c.def_static("delete_session", &delete_session, "Stops and forgets the held Spark session.");
}

}  // namespace kvt::compute_backends
