// Apache Superset over its REST API: a login (access and CSRF tokens), the
// lookup of a database id by name, and the creation of a virtual dataset from
// a statement under the row-limit rule. Each lookup and creation has an HTTP
// client of its own, closed on every way out (cancellation included).
#include "native/query_kit/query_kit.h"

namespace kvt::query_kit {

namespace {

nb::object status_error() { return QK_GLOBAL("httpx").attr("HTTPStatusError"); }

// "<status> - <body>" of an HTTPStatusError.
nb::object status_and_body(nb::handle error) {
    nb::object response = error.attr("response");
    return kit::concat_str({response.attr("status_code"), nb::str(" - "), response.attr("text")});
}

nb::object new_client() { return QK_GLOBAL("httpx").attr("AsyncClient")(); }

// The filter of a database lookup by name, in Rison, percent-encoded.
nb::object database_filter(nb::handle db_name) {
    nb::object value = db_name.attr("replace")("!", "!!").attr("replace")("'", "!'");
    nb::object rison =
        kit::concat({nb::str("(filters:!((col:database_name,opr:eq,value:'"), value, nb::str("')))")});
    return QK_GLOBAL("urllib").attr("parse").attr("quote")(rison, "safe"_a = "/");
}

kit::Coro auth_details(nb::object cls, nb::object client, nb::object base_url, nb::object username,
                       nb::object password) {
    nb::dict payload;
    payload["username"] = username;
    payload["password"] = password;
    payload["provider"] = "db";
    try {
        nb::object pending =
            client.attr("post")(kit::concat({base_url, nb::str("/api/v1/security/login")}), "json"_a = payload);
        nb::object login = co_await kit::await(pending);
        login.attr("raise_for_status")();
        nb::object token = login.attr("json")()["access_token"];
        nb::dict headers;
        headers["Authorization"] = kit::concat_str({nb::str("Bearer "), token});
        headers["Referer"] = kit::concat({base_url, nb::str("/")});
        pending = client.attr("get")(kit::concat({base_url, nb::str("/api/v1/security/csrf_token/")}),
                                     "headers"_a = headers);
        nb::object csrf = co_await kit::await(pending);
        csrf.attr("raise_for_status")();
        nb::object csrf_token = csrf.attr("json")()["result"];
        nb::dict details;
        details["auth_token"] = token;
        details["csrf_token"] = csrf_token;
        co_return details;
    } catch (nb::python_error &e) {
        if (!e.matches(status_error())) throw;
        log(cls, "error", kit::concat({nb::str("Superset authentication failed: "), status_and_body(e.value())}));
    }
    co_return nb::none();
}

// The query of a lookup, once logged in: the id, or None (logged).
kit::Coro query_database_id(nb::object cls, nb::object client, nb::object base_url, nb::object db_name,
                            nb::object details) {
    try {
        nb::dict headers;
        headers["Authorization"] = kit::concat_str({nb::str("Bearer "), details["auth_token"]});
        nb::object pending = client.attr("get")(
            kit::concat({base_url, nb::str("/api/v1/database/?q="), database_filter(db_name)}), "headers"_a = headers);
        nb::object answer = co_await kit::await(pending);
        answer.attr("raise_for_status")();
        nb::object data = answer.attr("json")();
        nb::object count = data.attr("get")("count", 0);
        int more = PyObject_RichCompareBool(count.ptr(), nb::int_(0).ptr(), Py_GT);
        if (more < 0) throw nb::python_error();
        if (more) {
            nb::object id = data["result"][0]["id"];
            log(cls, "info",
                kit::concat_str({nb::str("Found superset database '"), db_name, nb::str("' with ID: "), id}));
            if (!id.is_none() && !PyLong_CheckExact(id.ptr()))
                kit::raise(PyExc_TypeError, kit::concat_str({nb::str("The database ID must be an int, not "),
                                                             nb::str(Py_TYPE(id.ptr())->tp_name)}));
            co_return id;
        }
        log(cls, "error", kit::concat({nb::str("Superset Database '"), db_name, nb::str("' not found.")}));
    } catch (nb::python_error &e) {
        if (e.matches(status_error())) {
            log(cls, "error",
                kit::concat({nb::str("Superset HTTP Error finding database ID: "), status_and_body(e.value())}));
        } else if (e.matches(PyExc_Exception)) {
            log(cls, "error",
                kit::concat_str({nb::str("Superset: an unexpected error occurred while finding database ID: "),
                                 e.value()}));
        } else {
            throw;
        }
    }
    co_return nb::none();
}

// What a lookup or a creation does once logged in: a coroutine on the
// operation's client and the login's details; `args` are its own values.
using LoggedInStep = kit::Coro (*)(nb::object cls, nb::object client, nb::object details, nb::tuple args);

// Opens a client of the operation's own, logs in and runs `step` when the
// login gives details (None when it gives none); the client is closed on
// every way out, cancellation included.
kit::Coro with_login(nb::object cls, nb::object base_url, nb::object username, nb::object password,
                     LoggedInStep step, nb::tuple args) {
    nb::object client = new_client();
    nb::object entering = client.attr("__aenter__")();
    co_await kit::await(entering);
    nb::object result = nb::none(), error;
    try {
        nb::object login = cls.attr("_get_auth_details")(client, base_url, username, password);
        nb::object details = co_await kit::await(login);
        if (kit::truthy(details)) {
            nb::object stepping = kit::coroutine(step(cls, client, details, args), "superset_step");
            result = co_await kit::await(stepping);
        }
    } catch (...) {
        error = kit::exception_in_flight();
    }
    nb::object leaving = client.attr("__aexit__")(nb::none(), nb::none(), nb::none());
    co_await kit::await(leaving);
    if (error.is_valid()) kit::raise_exception(error);
    co_return result;
}

kit::Coro query_step(nb::object cls, nb::object client, nb::object details, nb::tuple args) {
    return query_database_id(cls, client, args[0], args[1], details);
}

kit::Coro find_database_id(nb::object cls, nb::object base_url, nb::object username, nb::object password,
                           nb::object db_name) {
    log(cls, "debug", kit::concat({nb::str("Finding superset database id for '"), db_name, nb::str("'")}));
    nb::object lookup = kit::coroutine(
        with_login(cls, base_url, username, password, &query_step, nb::make_tuple(base_url, db_name)), "lookup");
    nb::object result = co_await kit::await(lookup);
    co_return result;
}

nb::object dataset_name(nb::handle dataset_name, nb::handle requesting_username, bool add_timestamp) {
    nb::object base = nb::steal(PyUnicode_Substring(dataset_name.ptr(), 0, 25)).attr("strip")();
    nb::list details;
    if (!requesting_username.is_none() && kit::truthy(requesting_username)) details.append(requesting_username);
    if (add_timestamp) {
        nb::object now = QK_GLOBAL("datetime").attr("now")(QK_GLOBAL("timezone").attr("utc"));
        details.append(now.attr("strftime")("%Y-%m-%d %H:%M"));
    }
    if (!nb::len(details)) return base;
    return kit::concat({base, nb::str(" ("), nb::str(" ").attr("join")(details), nb::str(")")});
}

// The dataset call, once logged in: the explore address, None, or an error.
kit::Coro post_dataset(nb::object cls, nb::object client, nb::object base_url, nb::object details, nb::object db_id,
                       nb::object sql, nb::object final_name, nb::object owner_id) {
    nb::dict headers;
    headers["Authorization"] = kit::concat_str({nb::str("Bearer "), details["auth_token"]});
    headers["Content-Type"] = "application/json";
    headers["X-CSRFToken"] = details["csrf_token"];
    headers["Referer"] = kit::concat({base_url, nb::str("/")});
    nb::list owners;
    if (!owner_id.is_none()) owners.append(owner_id);
    if (!owner_id.is_none() && kit::truthy(owner_id))
        log(cls, "debug", kit::concat_str({nb::str("Superset: assigning dataset to owner with ID: "), owner_id}));
    nb::dict payload;
    payload["database"] = db_id;
    payload["table_name"] = final_name;
    payload["sql"] = sql;
    payload["owners"] = owners;
    nb::object pending = client.attr("post")(kit::concat({base_url, nb::str("/api/v1/dataset/")}),
                                             "headers"_a = headers, "json"_a = payload);
    nb::object answer = co_await kit::await(pending);
    nb::object status = answer.attr("status_code");
    if (kit::equals(status, nb::int_(201))) {
        nb::object id = answer.attr("json")()["id"];
        log(cls, "info",
            kit::concat_str({nb::str("Successfully created superset dataset '"), final_name, nb::str("' with ID: "),
                             id}));
        if (!kit::truthy(id)) co_return nb::none();
        co_return kit::concat_str(
            {base_url, nb::str("/explore/?datasource_type=table&datasource_id="), id});
    }
    nb::object body = answer.attr("text");
    log(cls, "error",
        kit::concat({nb::str("Error creating superset dataset '"), final_name, nb::str("': "), body}));
    const char *hint = kit::equals(status, nb::int_(500))
                           ? "Please make sure SQL is correct by executing it before creating a dataset."
                           : "";
    kit::raise(PyExc_SystemError,
               kit::concat_str({nb::str("Could not create analytics dataset '"), final_name, nb::str("'. "), status,
                                nb::str(" - "), body, nb::str(". "), nb::str(hint)}));
}

kit::Coro post_step(nb::object cls, nb::object client, nb::object details, nb::tuple args) {
    return post_dataset(cls, client, args[0], details, args[1], args[2], args[3], args[4]);
}

kit::Coro create_dataset(nb::object cls, nb::object base_url, nb::object username, nb::object password,
                         nb::object db_id, nb::object sql, nb::object dataset, nb::object requesting_username,
                         nb::object owner_id, nb::object add_timestamp, nb::object limit, nb::object auto_add_limit) {
    if (!limit.is_none() && kit::truthy(limit))
        sql = apply_row_limit(QK_GLOBAL("SQLHelper"), cls, sql, limit, kit::truthy(auto_add_limit));
    nb::object final_name = dataset_name(dataset, requesting_username, kit::truthy(add_timestamp));
    log(cls, "info", kit::concat({nb::str("Creating superset dataset '"), final_name, nb::str("'")}));
    nb::object creation = kit::coroutine(
        with_login(cls, base_url, username, password, &post_step,
                   nb::make_tuple(base_url, db_id, sql, final_name, owner_id)),
        "creation");
    nb::object result = co_await kit::await(creation);
    co_return result;
}

// ---------------------------------------------------------------- entries: argument checks, then the coroutine

nb::object get_auth_details(nb::handle cls, nb::handle client, nb::handle base_url, nb::handle username,
                            nb::handle password) {
    kit::require_str(base_url, "base_url");
    kit::require_str(username, "username");
    kit::require_str(password, "password");
    return kit::coroutine(auth_details(nb::borrow(cls), nb::borrow(client), nb::borrow(base_url),
                                       nb::borrow(username), nb::borrow(password)),
                          "SupersetHelper._get_auth_details");
}

nb::object find_analytics_database_id_async(nb::handle cls, nb::handle base_url, nb::handle username,
                                            nb::handle password, nb::handle db_name) {
    kit::require_str(base_url, "base_url");
    kit::require_str(username, "username");
    kit::require_str(password, "password");
    kit::require_str(db_name, "db_name");
    return kit::coroutine(find_database_id(nb::borrow(cls), nb::borrow(base_url), nb::borrow(username),
                                           nb::borrow(password), nb::borrow(db_name)),
                          "SupersetHelper.find_analytics_database_id_async");
}

nb::object create_analytics_dataset_async(nb::handle cls, nb::handle base_url, nb::handle username,
                                          nb::handle password, nb::handle db_id, nb::handle sql,
                                          nb::handle dataset_name, nb::handle requesting_username,
                                          nb::handle owner_id, nb::handle add_timestamp, nb::handle limit,
                                          nb::handle auto_add_limit) {
    kit::require_str(base_url, "base_url");
    kit::require_str(username, "username");
    kit::require_str(password, "password");
    kit::require_int(db_id, "db_id");
    kit::require_str(sql, "sql");
    kit::require_str(dataset_name, "dataset_name");
    kit::require_str(requesting_username, "requesting_username", true);
    kit::require_int(owner_id, "owner_id", true);
    kit::require_int(limit, "limit", true);
    return kit::coroutine(
        create_dataset(nb::borrow(cls), nb::borrow(base_url), nb::borrow(username), nb::borrow(password),
                       nb::borrow(db_id), nb::borrow(sql), nb::borrow(dataset_name), nb::borrow(requesting_username),
                       nb::borrow(owner_id), nb::borrow(add_timestamp), nb::borrow(limit), nb::borrow(auto_add_limit)),
        "SupersetHelper.create_analytics_dataset_async");
}

const char *const kCreateDoc =
    "Creates a virtual dataset in Superset and returns a URL to explore it.\n"
    "\n"
    "Args:\n"
    "    base_url: base address of the Superset instance (used as given).\n"
    "    username: API user name for the login.\n"
    "    password: API password for the login.\n"
    "    db_id: Superset's id of the database the dataset is defined on.\n"
    "    sql: the statement that defines the virtual dataset.\n"
    "    dataset_name: base name of the dataset; only its first 25 characters are used.\n"
    "    requesting_username: user name added to the dataset name (optional).\n"
    "    owner_id: Superset user id of the dataset's one owner (optional).\n"
    "    add_timestamp: add the current UTC time to the dataset name (default False).\n"
    "    limit: highest LIMIT allowed (default 1000); None or 0 switch the row-limit rule off.\n"
    "    auto_add_limit: give a statement without LIMIT a LIMIT of `limit` instead of refusing it (default True).\n"
    "\n"
    "Returns:\n"
    "    The Superset explore address of the dataset, or None on failure.";

}  // namespace

void define_superset_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "SupersetHelper");
    c.attr("__doc__", nb::str("Asynchronous class-level operations on the Apache Superset REST API, over an "
                              "asynchronous HTTP client, that find database ids and create virtual datasets."));
    c.attr("logger", QK_GLOBAL("get_logger")(QK_GLOBAL("Log").attr("SQL")));
    auto none = nb::none();
    c.def_class("_get_auth_details", &get_auth_details, "cls"_a, "client"_a.none(), "base_url"_a.none(),
                "username"_a.none(), "password"_a.none());
    c.def_class("find_analytics_database_id_async", &find_analytics_database_id_async, "cls"_a, "base_url"_a.none(),
                "username"_a.none(), "password"_a.none(), "db_name"_a.none(),
                "Finds the id of the Superset database connection of that name (a coroutine; None when not "
                "found).");
    // A function object of its own, so that its documentation is the text alone.
    nb::object create = kit::function(
        nb::cpp_function(&create_analytics_dataset_async, nb::name("create_analytics_dataset_async"), "cls"_a,
                         "base_url"_a.none(), "username"_a.none(), "password"_a.none(), "db_id"_a.none(),
                         "sql"_a.none(), "dataset_name"_a.none(), "requesting_username"_a.none() = none,
                         "owner_id"_a.none() = none, "add_timestamp"_a.none() = false, "limit"_a.none() = 1000,
                         "auto_add_limit"_a.none() = true),
        "create_analytics_dataset_async", "SupersetHelper.create_analytics_dataset_async", "korvantacore.query_kit");
    nb::setattr(create, "__doc__", nb::str(kCreateDoc));
    c.class_method("create_analytics_dataset_async", create);
    c.types("_get_auth_details", {{"client", "httpx.AsyncClient"},
                                  {"base_url", "str"},
                                  {"username", "str"},
                                  {"password", "str"},
                                  {"return", "dict[str, str] | None"}});
    c.types("find_analytics_database_id_async", {{"base_url", "str"},
                                                 {"username", "str"},
                                                 {"password", "str"},
                                                 {"db_name", "str"},
                                                 {"return", "int | None"}});
    c.types("create_analytics_dataset_async", {{"base_url", "str"},
                                               {"username", "str"},
                                               {"password", "str"},
                                               {"db_id", "int"},
                                               {"sql", "str"},
                                               {"dataset_name", "str"},
                                               {"requesting_username", "str | None"},
                                               {"owner_id", "int | None"},
                                               {"add_timestamp", "bool"},
                                               {"limit", "int | None"},
                                               {"auto_add_limit", "bool"},
                                               {"return", "str | None"}});
    for (const char *name : {"_get_auth_details", "find_analytics_database_id_async", "create_analytics_dataset_async"})
        c.mark_coroutine(name);
    c.finish();
}

}  // namespace kvt::query_kit
