#include "native/query_kit/query_kit.h"
#include "kit/extras.h"

namespace kvt::query_kit {

kit::Globals g_names;

namespace {

void define_imports(nb::module_ &m) {
    kit::import("urllib.parse");
    nb::setattr(m, "urllib", kit::import("urllib"));
    kit::from_import(m, "datetime", {"datetime", "timezone"});
    nb::setattr(m, "httpx", kit::import_extra("httpx", "sql"));
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.wire_base", {"SQLMeta", "SQLTable"});
}

void define_parse_error(nb::module_ &m) {
    nb::object cls = nb::steal(PyErr_NewException("korvantacore.query_kit.ParseError", PyExc_SyntaxError, nullptr));
    if (!cls.is_valid()) throw nb::python_error();
    nb::setattr(cls, "__doc__", nb::str("A SQL statement that cannot be read, or that the guard refuses."));
    nb::setattr(m, "ParseError", cls);
}

}  // namespace

void define_sql(nb::module_ &m) {
    kit::ClassBuilder c(m, "sql");
    c.attr("__doc__", nb::str("The platform's SQL operations: the statement guard, execution on Trino and Superset "
                              "datasets."));
    nb::object helper = QK_GLOBAL("SQLHelper"), superset = QK_GLOBAL("SupersetHelper");
    for (const char *name : {"parse", "add_limit", "execute_sql_async"}) c.attr(name, helper.attr(name));
    for (const char *name : {"find_analytics_database_id_async", "create_analytics_dataset_async"})
        c.attr(name, superset.attr(name));
    c.attr("ParseError", QK_GLOBAL("ParseError"));
    c.facade_use_methods();
    c.finish();
}

}  // namespace kvt::query_kit

KIT_MODULE(query_kit, m) {
    m.doc() = "SQL: parsing and guarding, execution on Trino and Superset datasets (the `sql` facade).";
    using namespace kvt::query_kit;
    g_names.bind(m);
    define_imports(m);
    define_parse_error(m);        // ParseError
    define_row_ceiling(m);        // _row_ceiling
    define_sql_helper(m);         // SQLHelper
    define_superset_helper(m);    // SupersetHelper
    define_sql(m);                // sql
}
