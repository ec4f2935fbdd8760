// Trino execution. execute_sql_trino is the blocking worker: one connection
// and cursor per call, closed on every way out, the whole result written as
// CSV. execute_sql_async checks the engine and the row-limit rule, then runs
// the worker on the event loop's default thread pool with the caller's
// context variables, so the loop never blocks. The worker reads no more rows
// than the row limit of the call that started it, whatever the statement says
// (a LIMIT the guard cannot read as a row count, a function that returns
// rows): the limit reaches it through a context variable, so a subclass's own
// execute_sql_trino keeps its signature and direct callers read every row.
#include <algorithm>

#include "native/query_kit/query_kit.h"
#include "kit/extras.h"

namespace kvt::query_kit {

namespace {

// Settings execute_sql_trino passes itself; further options may not repeat them.
constexpr const char *kConnectSettings[] = {"host", "port", "http_scheme", "verify", "auth", "user"};

void refuse_repeated_settings(nb::handle options) {
    for (const char *name : kConnectSettings) {
        if (!nb::borrow<nb::dict>(options).contains(name)) continue;
        PyErr_Format(PyExc_TypeError, "execute_sql_trino() got multiple values for keyword argument '%s'", name);
        throw nb::python_error();
    }
}

void check_connection_args(nb::handle sql, nb::handle host, nb::handle port, nb::handle db_user,
                           nb::handle db_password, nb::handle impersonate_user, nb::handle http_scheme) {
    kit::require_str(sql, "sql");
    kit::require_str(host, "host");
    kit::require_int(port, "port");
    kit::require_str(db_user, "db_user");
    kit::require_str(db_password, "db_password");
    kit::require_str(impersonate_user, "impersonate_user", true);
    kit::require_str(http_scheme, "http_scheme");
}

// The variables that requests, the Trino client's HTTP library, verifies
// with in place of a session's verify on every request that names no verify
// of its own, in its order.
constexpr const char *kCaBundleVariables[] = {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"};

// Where Session.request takes verify by position: after method, url and the
// eleven parameters before it.
constexpr Py_ssize_t kVerifyPosition = 13;

// A requests session that names its own verify on each request, so that a CA
// file (or False) the caller gave is what verifies the server; True still
// lets requests take the CA bundle variables, as it reads them for True.
// Made once, on the first call that needs it (requests comes with the client).
nb::handle own_verify_session() {
    static PyObject *type = nullptr;  // not a guarded static: making it runs the interpreter
    if (type) return type;
    nb::object base = kit::import_attr("requests", "Session");
    nb::object base_request = base.attr("request");
    nb::object request = nb::cpp_function(
        [base_request](nb::handle self, nb::args args, nb::kwargs kwargs) {
            if (nb::len(args) < kVerifyPosition && kwargs.get("verify", nb::none()).is_none())
                kwargs["verify"] = self.attr("verify");
            return base_request(self, *args, **kwargs);
        },
        nb::name("request"));
    nb::dict ns;
    ns["request"] = nb::steal(PyInstanceMethod_New(request.ptr()));
    ns["__module__"] = nb::str("korvantacore.query_kit");
    ns["__doc__"] = nb::str("A requests session whose verify goes with each of its requests.");
    nb::object made = nb::borrow((PyObject *)&PyType_Type)("OwnVerifySession", nb::make_tuple(base), ns);
    type = made.release().ptr();
    return type;
}

// The session the Trino client gets: the caller's own when given, else one
// whose verify holds on each request unless verify is True.
void add_session(nb::dict &settings, nb::handle verify, nb::handle options) {
    if (nb::borrow<nb::dict>(options).contains("http_session") || verify.ptr() == Py_True) return;
    nb::object session = own_verify_session()();
    session.attr("verify") = verify;
    settings["http_session"] = session;
}

// A certificate failure that a CA bundle variable caused says so: raised
// again, of its own type, with the variable named, from the original.
void name_ca_bundle(nb::handle error, nb::handle verify, nb::handle options) {
    if (!kit::is_instance(error, PyExc_Exception) ||
        !kit::truthy(kit::str(error).attr("__contains__")(KIT_NAME("CERTIFICATE_VERIFY_FAILED"))))
        return;
    // A session of the caller's own may keep the environment out; without
    // one, only verify=True lets the variables in.
    nb::object session = nb::borrow<nb::dict>(options).get("http_session", nb::none());
    if (session.is_none() && verify.ptr() != Py_True) return;
    if (!session.is_none() && !kit::truthy(nb::getattr(session, "trust_env", nb::bool_(true)))) return;
    nb::object environ = kit::import_attr("os", "environ");
    for (const char *name : kCaBundleVariables) {
        nb::object value = environ.attr("get")(name);
        if (value.is_none() || !kit::truthy(value)) continue;
        kit::raise_from((PyObject *)Py_TYPE(error.ptr()),
                        kit::concat_str({kit::str(error), KIT_NAME(". "), nb::str(name), KIT_NAME(" is set ("),
                                         nb::repr(value),
                                         KIT_NAME("): the Trino client's HTTP library (requests) verifies the "
                                                  "server with that bundle in place of verify; unset it, or add the "
                                                  "server's CA to it.")}),
                        error);
    }
}

nb::object trino_module(const char *name) {
    try {
        return kit::import(name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        kit::raise_from(PyExc_ModuleNotFoundError,
                        kit::concat({nb::str("Trino client is not installed. Please install running: "),
                                     kit::install_hint("sql")}),
                        e.value());
    }
}

// Decimals in plain digits, as the database shows them: the client gives
// decimal columns as Decimal, whose text turns small values to exponent
// form (0E-10 and -1E-10 for numeric(38,10) zero and -0.0000000001) beside
// plain digits in the same column. A row holding one is written as a copy
// with the text in its place; the copies go out a chunk at a time, so they
// never add up to a second result in memory.
constexpr Py_ssize_t kChunkRows = 4096;

nb::object plain_row(nb::handle row, PyTypeObject *decimal, nb::handle plain) {
    nb::object cells = nb::steal(PySequence_Fast(row.ptr(), "a result row must be a sequence"));
    if (!cells.is_valid()) throw nb::python_error();
    Py_ssize_t width = PySequence_Fast_GET_SIZE(cells.ptr());
    PyObject **items = PySequence_Fast_ITEMS(cells.ptr());
    nb::object copy;
    for (Py_ssize_t j = 0; j < width; ++j) {
        if (!PyObject_TypeCheck(items[j], decimal)) continue;
        if (!copy.is_valid()) copy = nb::steal(PySequence_List(cells.ptr()));
        if (!copy.is_valid()) throw nb::python_error();
        PyObject *text = PyObject_Format(items[j], plain.ptr());
        if (!text) throw nb::python_error();
        PyList_SetItem(copy.ptr(), j, text);  // steals text
    }
    return copy.is_valid() ? copy : nb::borrow(row);
}

void write_rows(nb::handle writer, nb::handle rows) {
    if (!PyList_Check(rows.ptr())) {
        writer.attr("writerows")(rows);
        return;
    }
    nb::object decimal_type = kit::import_attr("decimal", "Decimal");
    PyTypeObject *decimal = (PyTypeObject *)decimal_type.ptr();
    nb::object plain = nb::str("f"), write = writer.attr("writerows");
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    for (Py_ssize_t start = 0; start < n; start += kChunkRows) {
        Py_ssize_t stop = std::min(n, start + kChunkRows);
        nb::list chunk;
        for (Py_ssize_t i = start; i < stop; ++i) chunk.append(plain_row(PyList_GET_ITEM(rows.ptr(), i), decimal, plain));
        write(chunk);
    }
}

nb::object rows_as_csv(nb::handle cursor, nb::handle sql) {
    cursor.attr("execute")(sql);
    nb::object ceiling = QK_GLOBAL("_row_ceiling").attr("get")();
    nb::object rows = ceiling.is_none() ? cursor.attr("fetchall")() : cursor.attr("fetchmany")(ceiling);
    nb::object description = nb::getattr(cursor, "description", nb::none());
    nb::list names;
    if (!description.is_none())
        for (nb::handle column : description) names.append(column[0]);
    nb::object buffer = kit::import_attr("io", "StringIO")();
    nb::object writer = kit::import_attr("csv", "writer")(buffer, "lineterminator"_a = "\n");
    if (nb::len(names)) writer.attr("writerow")(names);
    if (kit::truthy(rows)) write_rows(writer, rows);
    return buffer.attr("getvalue")();
}

// The statement as Trino takes it: without blanks around it, nor the run of
// ";" that ends it and a comment after that. Text the tokenizer cannot read
// (or without sqlglot) loses its final ";" characters only.
nb::object sendable(nb::handle sql) {
    nb::object text = sql.attr("strip")();
    Py_ssize_t end = -1;
    try {
        end = statement_end(text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (end < 0) return text.attr("rstrip")(";");
    nb::object cut = nb::steal(PyUnicode_Substring(text.ptr(), 0, end));
    if (!cut.is_valid()) throw nb::python_error();
    return cut;
}

kit::Coro run_async(nb::object cls, nb::object sql, nb::object host, nb::object port, nb::object db_user,
                    nb::object db_password, nb::object verify, nb::object impersonate_user, nb::object limit,
                    nb::object auto_add_limit, nb::object http_scheme, nb::object engine, nb::object options) {
    if (!kit::equals(engine.attr("lower")(), nb::str("trino")))
        kit::raise(PyExc_ValueError,
                   kit::concat({nb::str("Incompatible engine '"), engine, nb::str("'. Only trino is supported.")}));
    // The statement is read and limited on the worker thread too: fifty calls started at once would
    // otherwise parse fifty statements on the loop before any of them yields.
    bool limited = !limit.is_none() && kit::truthy(limit);
    bool add_limit = kit::truthy(auto_add_limit);
    nb::object work = nb::cpp_function([=]() {
        nb::object statement = sendable(limited ? apply_row_limit(cls, cls, sql, limit, add_limit) : sql);
        return cls.attr("execute_sql_trino")(statement, host, port, db_user, db_password, verify, impersonate_user,
                                             http_scheme, **nb::borrow<nb::dict>(options));
    });
    nb::object context = kit::import_attr("contextvars", "copy_context")();
    if (!limit.is_none() && kit::truthy(limit)) context.attr("run")(QK_GLOBAL("_row_ceiling").attr("set"), limit);
    nb::object loop = kit::import_attr("asyncio", "get_running_loop")();
    nb::object running = loop.attr("run_in_executor")(nb::none(), context.attr("run"), work);
    nb::object csv = co_await kit::await(running);
    co_return csv;
}

}  // namespace

void define_row_ceiling(nb::module_ &m) {
    nb::setattr(m, "_row_ceiling", kit::import_attr("contextvars", "ContextVar")("korvantacore.query_kit.row_ceiling",
                                                                                   "default"_a = nb::none()));
}

nb::object execute_sql_trino(nb::handle cls, nb::handle sql, nb::handle host, nb::handle port, nb::handle db_user,
                             nb::handle db_password, nb::handle verify, nb::handle impersonate_user,
                             nb::handle http_scheme, nb::kwargs options) {
    check_connection_args(sql, host, port, db_user, db_password, impersonate_user, http_scheme);
    refuse_repeated_settings(options);
    log(cls, "debug",
        kit::concat_str({nb::str("Executing Trino SQL for user: "), db_user, nb::str(" impersonating user: "),
                         impersonate_user}));
    nb::object dbapi = trino_module("trino.dbapi");
    nb::object auth = trino_module("trino.auth").attr("BasicAuthentication")(db_user, db_password);
    nb::dict settings = nb::borrow<nb::dict>(options.attr("copy")());
    add_session(settings, verify, options);
    nb::object connection = dbapi.attr("connect")("host"_a = host, "port"_a = port, "http_scheme"_a = http_scheme,
                                                  "verify"_a = verify, "auth"_a = auth, "user"_a = impersonate_user,
                                                  **settings);
    nb::object cursor;
    try {
        cursor = connection.attr("cursor")();
    } catch (...) {
        kit::close_quietly(connection);
        throw;
    }
    nb::object csv;
    try {
        csv = rows_as_csv(cursor, sql);
    } catch (nb::python_error &e) {
        e.restore();
        kit::close_quietly(cursor);
        kit::close_quietly(connection);
        nb::python_error failure;
        name_ca_bundle(failure.value(), verify, options);
        throw failure;
    }
    cursor.attr("close")();
    connection.attr("close")();
    return csv;
}

nb::object execute_sql_async(nb::handle cls, nb::handle sql, nb::handle host, nb::handle port, nb::handle db_user,
                             nb::handle db_password, nb::handle verify, nb::handle impersonate_user,
                             nb::handle limit, nb::handle auto_add_limit, nb::handle http_scheme, nb::handle engine,
                             nb::kwargs options) {
    check_connection_args(sql, host, port, db_user, db_password, impersonate_user, http_scheme);
    kit::require_int(limit, "limit", true);
    kit::require_str(engine, "engine");
    refuse_repeated_settings(options);
    return kit::coroutine(run_async(nb::borrow(cls), nb::borrow(sql), nb::borrow(host), nb::borrow(port),
                                    nb::borrow(db_user), nb::borrow(db_password), nb::borrow(verify),
                                    nb::borrow(impersonate_user), nb::borrow(limit), nb::borrow(auto_add_limit),
                                    nb::borrow(http_scheme), nb::borrow(engine), nb::dict(options)),
                          "SQLHelper.execute_sql_async");
}

}  // namespace kvt::query_kit
