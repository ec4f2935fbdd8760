// SAVE to a local CSV file or into memory, and RUN_SQL over the frame.
#include "native/wrangle/wrangle.h"

namespace kvt::wrangle {

namespace {

bool is_instance(nb::handle obj, const char *cls_name) {
    int r = PyObject_IsInstance(obj.ptr(), module_attr(cls_name).ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The frame as CSV at `path`, written beside it under a temporary name and
// then moved into place, so that a failed write leaves no half-written file
// where the old one was.
void write_csv(nb::handle df, nb::handle path) {
    nb::object os = kit::import("os");
    nb::object os_path = kit::import("os.path");
    nb::object folder = os_path.attr("dirname")(os_path.attr("abspath")(path));
    nb::object temp_name =
        nb::str(".{}.{}.tmp").format(os_path.attr("basename")(path), kit::import("uuid").attr("uuid4")().attr("hex"));
    nb::object temp = os_path.attr("join")(folder, temp_name);
    Eng kind = engine_of(df).kind;
    try {
        if (kind == Eng::DASK || kind == Eng::RAPIDS_DASK)  // one file, not a folder of parts
            df.attr("to_csv")(temp, "index"_a = false, "encoding"_a = "utf-8", "single_file"_a = true);
        else
            df.attr("to_csv")(temp, "index"_a = false, "encoding"_a = "utf-8");
        os.attr("replace")(temp, path);
    } catch (...) {
        try {
            if (kit::truthy(os_path.attr("lexists")(temp))) os.attr("remove")(temp);
        } catch (nb::python_error &) {
            // the write's own error is the one to report
        }
        throw;
    }
}

void save(nb::handle df, nb::handle step) {
    nb::object conf = module_attr("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
    if (is_instance(conf, "LocalFileConnConf")) {
        nb::object path = nb::getattr(conf, KIT_NAME("file_path"));
        kit::check(kit::truthy(path));
        write_csv(df, path);
    } else if (is_instance(conf, "InMemoryConnConf")) {
        nb::setattr(conf, KIT_NAME("df"), df.attr("copy")());
    } else {
        kit::raise(PyExc_SystemError, nb::str("Saving to ") + nb::str(nb::getattr(conf, KIT_NAME("conn_type"))) +
                                          nb::str(" can only happen on Worker"));
    }
}

nb::object run_sql(nb::handle, nb::handle table__4__sql, nb::handle step) {
    nb::object code = nb::str(param(step, KVT_PARAM("CODE_BLOCK")));
    nb::object table_name = nb::str(param(step, KVT_PARAM("TABLE_NAME")));
    nb::object sql = kit::import("base64").attr("b64decode")(code).attr("decode")("utf-8");
    nb::object prepared =
        module_attr("SQLUtil").attr("prepare_sql_table_name")("sql"_a = sql, "table_name"_a = table_name);
    nb::object query = import_now("duckdb").attr("query");
    // the SQL engine reads every column in its plain kind (it would read zoned Arrow dates as UTC)
    return module_attr("SQLHelper")
        .attr("run_sql")("query"_a = query, "table__4__sql"_a = kit::plain_frame(table__4__sql), "sql"_a = prepared);
}

}  // namespace

void add_save_sql(Members &members) {
    add(members, "_step_save", &save, "df"_a.none(), "step"_a.none());
    add(members, "_step_run_sql", &run_sql, "self"_a, "table__4__sql"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
