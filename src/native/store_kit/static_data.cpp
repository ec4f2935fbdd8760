// Static data: the rows an app declares in db/static_data.py through
// get_static_data(), merged into the database of KVT_DB_CONN_STR by primary
// key in one session and one transaction. The engine lives only for the call.
#include "native/store_kit/store_kit.h"

namespace kvt::store_kit {

namespace {

// `from db.static_data import get_static_data`, by the interpreter's import.
nb::object import_get_static_data() {
    nb::object module = nb::steal(PyImport_ImportModuleLevel("db.static_data", nullptr, nullptr,
                                                             nb::make_tuple("get_static_data").ptr(), 0));
    if (!module.is_valid()) throw nb::python_error();
    return module.attr("get_static_data");
}

}  // namespace

nb::object has_static_data() {
    try {
        nb::object rows = import_get_static_data()();
        return nb::bool_(kit::truthy(rows) && nb::len(rows) > 0);
    } catch (...) {
        kit::ordinary_exception_in_flight();  // an interruption or exit request goes on
        return nb::bool_(false);
    }
}

nb::object upsert_static_data() {
    validate_conn_str();
    nb::object get_static_data;
    try {
        get_static_data = import_get_static_data();
    } catch (...) {
        nb::object error = kit::ordinary_exception_in_flight();
        kit::raise_from(PyExc_FileNotFoundError,
                        nb::str("Could not load get_static_data() function from 'db/static_data.py'. Please make "
                                "sure the file and function exists in the current working directory."),
                        error);
    }
    nb::object sqlmodel = import_db_module("sqlmodel", "SQLMODEL_MISSING_ERROR");
    nb::object rows = get_static_data();
    if (!kit::truthy(rows))
        kit::raise(PyExc_FileNotFoundError, "No Static data found in db/static_data.py. The list is empty");
    kit::check(PyList_Check(rows.ptr()), nb::str("static_data_list must be a list"));
    nb::object conn_str = SK_GLOBAL("os").attr("environ").attr("get")("KVT_DB_CONN_STR");
    kit::check(!conn_str.is_none() && kit::truthy(conn_str), nb::str("KVT_DB_CONN_STR OS env variable is not defined"));

    nb::object engine = sqlmodel.attr("create_engine")(conn_str);
    nb::dict counts;
    try {
        nb::object session = sqlmodel.attr("Session")(engine);
        try {
            for (nb::handle row : rows) {
                session.attr("merge")(row);
                try {
                    nb::object name = nb::borrow((PyObject *)Py_TYPE(row.ptr())).attr("__name__");
                    counts[name] = counts.contains(name) ? nb::object(counts[name] + nb::int_(1)) : nb::int_(1);
                } catch (nb::python_error &) {
                    // A row whose class name cannot be counted is merged all the same.
                }
            }
            session.attr("commit")();
        } catch (...) {
            session.attr("close")();
            throw;
        }
        session.attr("close")();
    } catch (...) {
        engine.attr("dispose")();
        throw;
    }
    engine.attr("dispose")();
    return counts;
}

}  // namespace kvt::store_kit
