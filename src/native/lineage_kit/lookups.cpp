// _MetadataHelper: the class-level configuration of the OpenMetadata client,
// its HTTP client and catalog service map, and the two lookups, which run as
// coroutines on the caller's event loop. The HTTP client belongs to the loop
// that made it: a lookup on another loop (a second asyncio.run) gets a client
// of its own, since an httpx client cannot move between loops.
#include "native/lineage_kit/lineage_kit.h"
#include "kit/extras.h"

namespace kvt::lineage_kit {

namespace {

const char *const kMapVar = "KVT_OM_CATALOG_SERVICE_MAP";
const char *const kTableFields = "?fields=tags,certification";
const char *const kColumnFields = "/columns?fields=tags";
const char *const kUserFields = "?fields=teams,roles,inheritedRoles,personas,defaultPersona,domains";

// The lookups' lines are all at debug level: built only when that level is on.
bool debug_on(nb::handle cls) { return kit::debug_on(cls.attr("logger")); }
void debug(nb::handle cls, nb::handle text) { cls.attr("logger").attr("debug")(text); }

nb::object env(const char *name) { return kit::import("os").attr("environ").attr("get")(name); }

// The loop running on this thread, or None.
nb::object running_loop() { return kit::import("asyncio").attr("_get_running_loop")(); }

[[noreturn]] void raise_error(const char *kind, nb::handle message) {
    kit::raise(g_names(nb::str(kind)).ptr(), message);
}

nb::object get_catalog_service_map() {
    nb::object raw = env(kMapVar);
    if (raw.is_none() || !kit::truthy(raw)) return nb::dict();
    nb::object json = kit::import("json");
    nb::object parsed;
    try {
        parsed = json.attr("loads")(raw);
    } catch (nb::python_error &e) {
        if (!e.matches(json.attr("JSONDecodeError"))) throw;
        kit::raise_from(
            PyExc_ValueError,
            kit::concat_str({nb::str("Failed to parse os env var "), nb::str(kMapVar), nb::str(": "), e.value()}),
            e.value());
    }
    bool valid = PyDict_CheckExact(parsed.ptr());
    if (valid) {
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *v = nullptr;
        while (valid && PyDict_Next(parsed.ptr(), &pos, &k, &v))
            valid = PyUnicode_CheckExact(k) && PyUnicode_CheckExact(v);
    }
    if (!valid)
        kit::raise(PyExc_ValueError, kit::concat({nb::str("Failed to parse os env "), nb::str(kMapVar),
                                                  nb::str(". Invalid dict format: keys and values must be strings")}));
    return parsed;
}

nb::object get_client(nb::handle cls) {
    nb::object loop = running_loop();
    nb::object client = cls.attr("client");
    if (!client.is_none() && cls.attr("_client_loop").is(loop)) return client;
    nb::object host = cls.attr("host"), token = cls.attr("token");
    if (host.is_none() || !kit::truthy(host) || token.is_none() || !kit::truthy(token))
        raise_error("ConfigurationError",
                    nb::str("The OpenMetadata host and token must both be configured: pass host and token to "
                            "metadata.initialize(), or set the environment variables KVT_OM_HOST and "
                            "KVT_OM_AUTH_TOKEN."));
    nb::dict headers;
    headers["Authorization"] = kit::concat_str({nb::str("Bearer "), token});
    client = kit::import_extra("httpx", "metadata").attr("AsyncClient")("base_url"_a = host, "headers"_a = headers,
                                                      "timeout"_a = cls.attr("timeout"));
    nb::setattr(cls, "client", client);
    nb::setattr(cls, "_client_loop", loop);
    return client;
}

// The error that a failed request becomes: APIError for an error reply or
// no reply (the original as its cause); anything else passes unchanged.
[[noreturn]] void convert(nb::python_error &e, nb::handle what, nb::handle name, bool with_body) {
    nb::object httpx = kit::import_extra("httpx", "metadata");
    if (e.matches(httpx.attr("HTTPStatusError"))) {
        nb::object response = e.value().attr("response");
        nb::object message =
            with_body ? kit::concat_str({nb::str("API request for "), what, nb::str(" '"), name, nb::str("' failed: "),
                                         response.attr("status_code"), nb::str(". "), response.attr("text")})
                      : kit::concat_str({nb::str("API request for "), what, nb::str(" '"), name, nb::str("' failed: "),
                                         response.attr("status_code")});
        kit::raise_from(LK_GLOBAL("APIError").ptr(), message, e.value());
    }
    if (e.matches(httpx.attr("RequestError")))
        kit::raise_from(
            LK_GLOBAL("APIError").ptr(),
            kit::concat_str({nb::str("Network error for "), what, nb::str(" '"), name, nb::str("': "), e.value()}),
            e.value());
    throw;
}

kit::Coro table_lookup(nb::object cls, nb::object table_name, nb::object get_column_meta) {
    bool columns = kit::truthy(get_column_meta);
    bool logging = debug_on(cls);
    if (logging)
        debug(cls, kit::concat({nb::str("Getting table metadata of '"), table_name, nb::str("'. "),
                                nb::str(columns ? "" : "Not loading columns")}));
    Py_ssize_t dots = PyUnicode_Count(table_name.ptr(), nb::str(".").ptr(), 0, PY_SSIZE_T_MAX);
    if (dots < 0) throw nb::python_error();
    if (dots < 2)
        kit::raise(PyExc_ValueError,
                   kit::concat({nb::str("Invalid table name format: '"), table_name,
                                nb::str("'. Must be 'catalog.schema.table' or 'service.catalog.schema.table'.")}));
    nb::object fqn = table_name;
    if (dots == 2) {
        nb::object catalog = table_name.attr("split")(".", 1)[0];
        nb::object service = cls.attr("catalog_service_map").attr("get")(catalog);
        if (service.is_none() || !kit::truthy(service))
            raise_error("ConfigurationError",
                        kit::concat({nb::str("Catalog '"), catalog,
                                     nb::str("' is not mapped to an OpenMetadata service: pass catalog_service_map "
                                             "to metadata.initialize(), or set the environment variable "),
                                     nb::str(kMapVar), nb::str(".")}));
        fqn = kit::concat_str({service, nb::str("."), table_name});
    }
    nb::object cached = cls.attr("_table_cache").attr("get")(fqn);
    if (!cached.is_none()) {
        if (logging) debug(cls, kit::concat({nb::str("Using cached table meta for '"), fqn, nb::str("'")}));
        co_return cached;
    }
    nb::object client = cls.attr("_get_client")();
    nb::object base = kit::concat({nb::str("/api/v1/tables/name/"), kit::path_segment(fqn)});
    try {
        nb::object table_path = kit::concat({base, nb::str(kTableFields)});
        nb::object table_reply, column_reply;
        if (columns) {
            nb::object column_path = kit::concat({base, nb::str(kColumnFields)});
            // Both requests in flight at once; the first failure ends the wait.
            nb::object pending =
                kit::import("asyncio").attr("gather")(client.attr("get")(table_path), client.attr("get")(column_path));
            nb::object replies = co_await kit::await(pending);
            table_reply = replies[0];
            column_reply = replies[1];
            column_reply.attr("raise_for_status")();
        } else {
            nb::object pending = client.attr("get")(table_path);
            table_reply = co_await kit::await(pending);
        }
        if (nb::cast<long>(table_reply.attr("status_code")) == 404)
            raise_error("ResourceNotFound", kit::concat({nb::str("Table '"), fqn, nb::str("' not found.")}));
        table_reply.attr("raise_for_status")();
        nb::object data = table_reply.attr("json")();
        if (columns) {
            nb::object column_data = column_reply.attr("json")();
            data["columns"] = column_data.attr("get")("data", nb::list());
        }
        nb::object record = LK_GLOBAL("TableMeta").attr("model_validate")(data);
        if (logging) debug(cls, kit::concat({nb::str("Retrieved table metadata for '"), fqn, nb::str("'")}));
        cls.attr("_table_cache").attr("set")(fqn, record);
        co_return record;
    } catch (nb::python_error &e) {
        convert(e, nb::str("table"), fqn, false);
    }
}

kit::Coro user_lookup(nb::object cls, nb::object username) {
    bool logging = debug_on(cls);
    if (logging) debug(cls, kit::concat({nb::str("Getting user metadata for '"), username, nb::str("'")}));
    nb::object cached = cls.attr("_user_cache").attr("get")(username);
    if (!cached.is_none()) {
        if (logging) debug(cls, kit::concat({nb::str("Returning cached user metadata for '"), username, nb::str("'")}));
        co_return cached;
    }
    nb::object client = cls.attr("_get_client")();
    try {
        nb::object path =
            kit::concat({nb::str("/api/v1/users/name/"), kit::path_segment(username), nb::str(kUserFields)});
        nb::object pending = client.attr("get")(path);
        nb::object reply = co_await kit::await(pending);
        if (nb::cast<long>(reply.attr("status_code")) == 404)
            raise_error("ResourceNotFound", kit::concat({nb::str("User '"), username, nb::str("' not found.")}));
        reply.attr("raise_for_status")();
        nb::object record = LK_GLOBAL("UserMeta").attr("model_validate")(reply.attr("json")());
        if (logging) debug(cls, kit::concat({nb::str("Received user metadata for '"), username, nb::str("'")}));
        cls.attr("_user_cache").attr("set")(username, record);
        co_return record;
    } catch (nb::python_error &e) {
        convert(e, nb::str("user"), username, true);
    }
}

nb::object get_table_async(nb::handle cls, nb::handle table_name, nb::handle get_column_meta) {
    kit::require_str(table_name, "table_name");
    return kit::coroutine(table_lookup(nb::borrow(cls), nb::borrow(table_name), nb::borrow(get_column_meta)),
                          "_MetadataHelper.get_table_async");
}

nb::object get_user_async(nb::handle cls, nb::handle username) {
    kit::require_str(username, "username");
    return kit::coroutine(user_lookup(nb::borrow(cls), nb::borrow(username)), "_MetadataHelper.get_user_async");
}

}  // namespace

void close_dropped_client(nb::handle helper) {
    nb::object client = helper.attr("client");
    if (client.is_none()) return;
    nb::object loop = helper.attr("_client_loop");
    // A client made outside any loop never connected; a closed loop took its
    // connections with it.
    if (loop.is_none() || kit::truthy(loop.attr("is_closed")())) return;
    nb::object running = running_loop();
    if (loop.is(running)) {
        nb::object task = loop.attr("create_task")(client.attr("aclose")());
        nb::object closing = LK_GLOBAL("_closing");
        closing.attr("add")(task);
        task.attr("add_done_callback")(closing.attr("discard"));
    } else if (running.is_none() && !kit::truthy(loop.attr("is_running")())) {
        loop.attr("run_until_complete")(client.attr("aclose")());
    }
}

void define_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "_MetadataHelper");
    c.attr("__doc__", nb::str("The OpenMetadata client's configuration, HTTP client, caches and lookups (class-level "
                              "state; never instantiated)."));
    c.attr("logger", LK_GLOBAL("logger"));
    c.attr("host", env("KVT_OM_HOST"));
    c.attr("token", env("KVT_OM_AUTH_TOKEN"));
    c.attr("client", nb::none());
    nb::object cache = LK_GLOBAL("_MetadataCache");
    c.attr("_table_cache", cache(60, 1000));
    c.attr("_user_cache", cache(60, 1000));
    c.attr("timeout", nb::float_(5.0));
    c.attr("catalog_service_map", get_catalog_service_map());
    c.attr("_client_loop", nb::none());
    c.def_static("_get_catalog_service_map", &get_catalog_service_map);
    c.def_class("_get_client", &get_client, "cls"_a);
    c.def_class("get_table_async", &get_table_async, "cls"_a, "table_name"_a.none(), "get_column_meta"_a.none() = true,
                "The TableMeta of 'catalog.schema.table' or 'service.catalog.schema.table' (awaitable; cached).");
    c.def_class("get_user_async", &get_user_async, "cls"_a, "username"_a.none(),
                "The UserMeta of a user name (awaitable; cached).");
    c.fields({{"host", "str | None"},
              {"token", "str | None"},
              {"_table_cache", "_MetadataCache"},
              {"_user_cache", "_MetadataCache"},
              {"timeout", "float"},
              {"catalog_service_map", "dict[str, str]"}});
    c.types("_get_catalog_service_map", {{"return", "dict[str, str]"}});
    c.types("get_table_async", {{"table_name", "str"}, {"return", "TableMeta"}});
    c.types("get_user_async", {{"username", "str"}, {"return", "UserMeta"}});
    c.mark_coroutine("get_table_async");
    c.mark_coroutine("get_user_async");
    c.finish();
}

}  // namespace kvt::lineage_kit
