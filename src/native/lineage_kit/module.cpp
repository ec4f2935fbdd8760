#include <string>

#include "native/lineage_kit/lineage_kit.h"

namespace kvt::lineage_kit {

kit::Globals g_names;

namespace {

void define_imports(nb::module_ &m) {
    // The cache's clock; a module attribute so that tests can steer it.
    kit::from_import(m, "time", {"monotonic"});
    kit::from_import(m, "collections", {"OrderedDict"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.wire_base", {"TableMeta", "UserMeta"});
    nb::setattr(m, "logger", LK_GLOBAL("get_logger")(LK_GLOBAL("Log").attr("METADATA")));
    // Close tasks of dropped clients, held until they finish.
    nb::setattr(m, "_closing", nb::set());
}

void define_errors(nb::module_ &m) {
    struct Kind {
        const char *name, *base, *doc;
    };
    const Kind kinds[] = {
        {"MetadataError", nullptr, "The common base of the metadata client's errors."},
        {"ResourceNotFound", "MetadataError", "The OpenMetadata server does not know the table or user."},
        {"APIError", "MetadataError", "A request to the OpenMetadata server failed: an error reply or no reply."},
        {"ConfigurationError", "MetadataError",
         "The configuration does not allow a lookup: no host or token, or no service for a catalog."},
    };
    for (const Kind &k : kinds) {
        std::string qualified = std::string("korvantacore.lineage_kit.") + k.name;
        nb::object base = k.base ? g_names(nb::str(k.base)) : nb::borrow(PyExc_Exception);
        nb::object cls = nb::steal(PyErr_NewExceptionWithDoc(qualified.c_str(), k.doc, base.ptr(), nullptr));
        if (!cls.is_valid()) throw nb::python_error();
        nb::setattr(m, k.name, cls);
    }
}

void refuse(nb::handle self) {
    kit::raise(PyExc_TypeError, kit::concat({nb::str(Py_TYPE(self.ptr())->tp_name).attr("rsplit")(".", 1)[-1],
                                             nb::str(" cannot be instantiated.")}));
}

void configure_cache(nb::handle target, nb::handle ttl_seconds, nb::handle max_size) {
    kit::require_str(target, "target");
    kit::require_int(ttl_seconds, "ttl_seconds");
    kit::require_int(max_size, "max_size");
    const char *name = nullptr;
    if (kit::equals(target, nb::str("table")))
        name = "_table_cache";
    else if (kit::equals(target, nb::str("user")))
        name = "_user_cache";
    else
        kit::raise(PyExc_ValueError, "Cache target must be 'table' or 'user'.");
    LK_GLOBAL("_MetadataHelper").attr(name).attr("configure")(ttl_seconds, max_size);
}

void initialize(nb::handle host, nb::handle token, nb::handle catalog_service_map, nb::handle timeout,
                nb::handle table_ttl, nb::handle table_size, nb::handle user_ttl, nb::handle user_size) {
    kit::require_str(host, "host", true);
    kit::require_str(token, "token", true);
    kit::require_dict(catalog_service_map, "catalog_service_map", true);
    // A number of seconds: an int or a float (a bool is no number here).
    if (!PyLong_CheckExact(timeout.ptr()) && !PyFloat_CheckExact(timeout.ptr()))
        kit::raise_type("timeout", "int or float", timeout);
    kit::require_int(table_ttl, "table_cache_ttl_seconds");
    kit::require_int(table_size, "table_cache_max_size");
    kit::require_int(user_ttl, "user_cache_ttl_seconds");
    kit::require_int(user_size, "user_cache_max_size");
    nb::object seconds = nb::steal(PyNumber_Float(timeout.ptr()));
    if (!seconds.is_valid()) throw nb::python_error();

    nb::object helper = LK_GLOBAL("_MetadataHelper");
    close_dropped_client(helper);
    nb::setattr(helper, "client", nb::none());
    nb::setattr(helper, "_client_loop", nb::none());
    if (!host.is_none() && kit::truthy(host)) nb::setattr(helper, "host", host);
    if (!token.is_none() && kit::truthy(token)) nb::setattr(helper, "token", token);
    nb::setattr(helper, "timeout", seconds);
    if (!catalog_service_map.is_none() && kit::truthy(catalog_service_map))
        nb::setattr(helper, "catalog_service_map", catalog_service_map);
    configure_cache(nb::str("table"), table_ttl, table_size);
    configure_cache(nb::str("user"), user_ttl, user_size);
    nb::setattr(LK_GLOBAL("metadata"), "initialized", nb::bool_(true));
}

}  // namespace

void define_facade(nb::module_ &m) {
    kit::ClassBuilder c(m, "metadata");
    c.attr("__doc__", nb::str("A thin entry point to the OpenMetadata server: asynchronous table and user lookups, "
                              "with the client's configuration and caching handled here."));
    c.attr("logger", LK_GLOBAL("logger"));
    nb::object helper = LK_GLOBAL("_MetadataHelper");
    c.attr("get_table_async", helper.attr("get_table_async"));
    c.attr("get_user_async", helper.attr("get_user_async"));
    c.attr("initialized", nb::bool_(false));
    c.def_static("initialize", &initialize, "host"_a.none() = nb::none(), "token"_a.none() = nb::none(),
                 "catalog_service_map"_a.none() = nb::none(), "timeout"_a.none() = 5.0,
                 "table_cache_ttl_seconds"_a.none() = 60, "table_cache_max_size"_a.none() = 1000,
                 "user_cache_ttl_seconds"_a.none() = 60, "user_cache_max_size"_a.none() = 1000,
                 "Sets the server address, token, catalog service map and time-out (empty values keep the current "
                 "ones), resets both caches and drops the HTTP client.");
    c.def_static("configure_cache", &configure_cache, "target"_a.none(), "ttl_seconds"_a.none(), "max_size"_a.none(),
                 "Sets the limits of the 'table' or 'user' cache and empties it.");
    c.types("initialize", {{"host", "str | None"},
                           {"token", "str | None"},
                           {"catalog_service_map", "dict[str, str] | None"},
                           {"timeout", "float"},
                           {"table_cache_ttl_seconds", "int"},
                           {"table_cache_max_size", "int"},
                           {"user_cache_ttl_seconds", "int"},
                           {"user_cache_max_size", "int"},
                           {"return", "None"}});
    c.types("configure_cache", {{"target", "str"}, {"ttl_seconds", "int"}, {"max_size", "int"}, {"return", "None"}});
    c.def("__init__", &refuse, "self"_a);
    c.finish();
}

}  // namespace kvt::lineage_kit

KIT_MODULE(lineage_kit, m) {
    m.doc() = "Metadata: an OpenMetadata client with caches (the `metadata` facade).";
    using namespace kvt::lineage_kit;
    g_names.bind(m);
    define_imports(m);  // monotonic, get_logger, Log, TableMeta, UserMeta, logger
    define_errors(m);   // MetadataError, ResourceNotFound, APIError, ConfigurationError
    define_cache(m);    // _MetadataCache
    define_helper(m);   // _MetadataHelper
    define_facade(m);   // metadata
}
