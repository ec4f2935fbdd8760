// engines: the users' facade to the worker's Spark session.
#include "native/compute_backends/compute_backends.h"

namespace kvt::compute_backends {

namespace {

const char kDoc[] = R"(Data processing engines of the Korvanta AI platform.

Gets or creates the Spark session of a Korvanta AI Worker, and deletes it again.

Key concepts:
- Spark session: the handle to a Spark cluster environment, used to read and
  write data, transform it and run distributed computations.
- Connection configuration (conn_conf): a dictionary or JSON text (or the path
  of a JSON file) that tells how the session reaches data sources such as S3
  or databases.

Example (on a Worker):

    from korvantacore.compute_backends import engines

    spark = engines.get_spark_session(conn_conf={
        "conn_type": "S3",
        "aws_access_key_id": "...",
        "aws_secret_access_key": "...",
    })
    df = spark.read.option("header", "true").csv("s3a://my-bucket/data.csv")
    df.show()
    engines.delete_spark_session()

Spark sessions require a Korvanta AI Worker: elsewhere get_spark_session
raises SystemError.
)";

nb::object get_spark_session(nb::handle conn_conf, nb::handle extra_spark_conf, nb::args, nb::kwargs) {
    kit::require_dict(extra_spark_conf, "extra_spark_conf", true);
    if (!kit::truthy(CB_GLOBAL("base_runtime_glbl").attr("is_worker")))
        kit::raise(PyExc_SystemError,
                   "Korvanta AI Spark sessions require a Korvanta AI Worker. Please run this code on a Worker.");
    nb::object conn = nb::none();
    if (kit::truthy(conn_conf)) {
        nb::object given = nb::borrow(conn_conf);
        if (PyUnicode_Check(given.ptr()) && kit::truthy(CB_GLOBAL("os").attr("path").attr("exists")(given))) {
            nb::object file = kit::import("builtins").attr("open")(given);
            try {
                given = file.attr("read")();
            } catch (...) {
                kit::HandledException handled(kit::exception_in_flight());
                file.attr("close")();
                throw;
            }
            file.attr("close")();
        }
        try {
            conn = CB_GLOBAL("ConnConfFactory").attr("create_or_get")(given);
        } catch (...) {
            nb::object err = kit::ordinary_exception_in_flight();
            kit::raise_from(PyExc_ValueError,
                            kit::concat({KIT_NAME("Could not parse the connection param conn_conf. "), kit::str(err)}),
                            err);
        }
    }
    return CB_GLOBAL("EngineHelper")
        .attr("get_or_create_session")(CB_GLOBAL("SparkEngConf")(), "conn_conf"_a = conn,
                                       "user_conf_dict"_a = extra_spark_conf, "executing_in_user_session"_a = true);
}

void delete_spark_session(nb::args, nb::kwargs) { CB_GLOBAL("SparkHelper").attr("delete_session")(); }

}  // namespace

void define_engines(nb::module_ &m) {
    kit::ClassBuilder c(m, "engines");
    c.attr("__doc__", nb::str(kDoc));
    c.facade();
    c.def_static("get_spark_session", &get_spark_session, "conn_conf"_a.none() = nb::none(),
                 "extra_spark_conf"_a.none() = nb::none(), "args"_a, "kwargs"_a,
                 "The worker's Spark session, made with the connection (a dictionary, JSON text, the path of a "
                 "JSON file or a configuration) and extra Spark settings. Further arguments are ignored.");
    c.def_static("delete_spark_session", &delete_spark_session, "args"_a, "kwargs"_a,
                 "Stops and forgets the worker's Spark session. Arguments are ignored.");
    c.types("get_spark_session", {{"conn_conf", "dict | str | ConnConf | None"}, {"extra_spark_conf", "dict | None"}});
    c.types("delete_spark_session", {{"return", "None"}});
    c.finish();
}

}  // namespace kvt::compute_backends
