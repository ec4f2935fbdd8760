// JOIN with a frame held in memory: key joins of any kind, cross joins, the
// overlap suffix and the optional summary column.
#include "native/wrangle/wrangle.h"

namespace kvt::wrangle {

namespace {

nb::object join(nb::handle df, nb::handle step) {
    nb::object conf = module_attr("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
    int in_memory = PyObject_IsInstance(conf.ptr(), module_attr("InMemoryConnConf").ptr());
    if (in_memory < 0) throw nb::python_error();
    kit::check(in_memory != 0, nb::str("Local korvantacore can only join in "
                                       "memory. Use Node for other connections"));
    nb::object right = nb::getattr(conf, KIT_NAME("df"));

    nb::object left_key = param(step, KVT_PARAM("LEFT_KEY_COLUMN_NAME"));
    nb::object right_key = param(step, KVT_PARAM("RIGHT_KEY_COLUMN_NAME"));
    nb::object how = nb::str(param(step, KVT_PARAM("JOIN_TECHNIQUE"))).attr("lower")();
    nb::object suffix = param(step, KVT_PARAM("JOIN_SUFFIX_FOR_OVERLAP"));
    nb::object summary = param(step, KVT_PARAM("JOIN_SUMMARY_COLUMN"));
    Engine eng = engine_of(df);

    // Spark's merge has no indicator.
    nb::dict extra;
    if (eng.kind != Eng::SPARK) extra["indicator"] = summary;
    nb::object suffixes = nb::make_tuple(nb::str(""), suffix);
    nb::object result;
    if (PyUnicode_CompareWithASCIIString(how.ptr(), "cross") == 0) {
        if (eng.kind == Eng::DASK || eng.kind == Eng::RAPIDS_DASK || eng.kind == Eng::SPARK)
            print_line(nb::str("Cross join is experimental and might not work."));
        result = df.attr("merge")(right, "how"_a = how, "suffixes"_a = suffixes, **extra);
    } else {
        nb::list left_keys = labels_of(left_key), right_keys = labels_of(right_key);
        require_columns(df, left_keys);
        require_columns(right, right_keys);
        // keys meet in the plain kind of their values (dates held as objects
        // match dates); the other columns keep their kinds
        nb::object left = with_plain_columns(df, left_keys);
        result = left.attr("merge")(with_plain_columns(right, right_keys), "how"_a = how, "left_on"_a = left_key,
                                    "right_on"_a = right_key, "suffixes"_a = suffixes, **extra);
    }
    if (kit::truthy(summary) && nb::len(extra) > 0) {
        nb::dict rename;
        rename["_merge"] = nb::str("_join_summary");
        result = result.attr("rename")("columns"_a = rename);
    }
    return result;
}

}  // namespace

void add_join(Members &members) { add(members, "_step_join", &join, "df"_a.none(), "step"_a.none()); }

}  // namespace kvt::wrangle
