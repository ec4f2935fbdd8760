// DefinedConnectionType (the seven kinds, a plain integer Enum that does not
// compare equal to its integers) and the abstract provider interface.
#include "native/saved_conn/saved_conn.h"

namespace kvt::saved_conn {

namespace {

const char *const kKinds[] = {"DATA_CONNECTION", "WN_FILE", "MODEL", "WORKFLOW", "EXPERIMENT", "OBSERVABILITY", "APP"};

void provider_init(nb::handle self, nb::handle region) {
    nb::setattr(self, KIT_NAME("region"), region);
    nb::setattr(self, KIT_NAME("cloud_manager"), SC_GLOBAL("cloud_manager_glbl"));
    nb::setattr(self, KIT_NAME("conn_reader_writer"), SC_GLOBAL("DefinedConnectionLocalReaderWriter")());
    nb::setattr(self, KIT_NAME("logger"), SC_GLOBAL("get_logger")(SC_GLOBAL("Log").attr("CORE")));
}

[[noreturn]] void not_implemented() {
    kit::raise(PyExc_NotImplementedError, "implemented by each connection provider");
}

// Marks member `name` abstract for ABCMeta.
void mark_abstract(kit::ClassBuilder &c, const char *name) {
    nb::object fn = nb::steal(PyObject_GetItem(c.namespace_().ptr(), nb::str(name).ptr()));
    if (!fn.is_valid()) throw nb::python_error();
    SC_GLOBAL("abstractmethod")(fn);
}

}  // namespace

bool selects(nb::handle saved_conn_type, const char *member) {
    return saved_conn_type.is_none() ||
           kit::equals(saved_conn_type, nb::getattr(SC_GLOBAL("DefinedConnectionType"), member));
}

void describe_provider_ops(kit::ClassBuilder &c) {
    c.types("get_conn_list", {{"saved_conn_type", "DefinedConnectionType | None"}, {"return", "list[DefinedConnection]"}});
    c.types("create", {{"name", "str"}, {"conn_conf", "ConnConf"}, {"tree_path", "str | None"}, {"can_write", "bool"},
                       {"return", "tuple[str | None, OPResult]"}});
    c.types("update", {{"conn_uuid", "str"}, {"name", "str"}, {"conn_conf", "ConnConf"}, {"tree_path", "str | None"},
                       {"can_write", "bool"}, {"return", "OPResult"}});
    c.types("get_conn", {{"conn_uuid", "str"}, {"return", "tuple[DefinedConnection | None, OPResult]"}});
    c.types("delete_conn", {{"conn_uuid", "str"}, {"return", "OPResult"}});
}

void define_kinds(nb::module_ &m) {
    kit::ClassBuilder c(m, "DefinedConnectionType", {SC_GLOBAL("Enum")});
    c.attr("__doc__", nb::str("The kinds of defined connection a provider lists (the filter of `get_conn_list`)."));
    int value = 1;
    for (const char *name : kKinds) c.attr(name, nb::int_(value++));
    c.finish();
}

void define_provider(nb::module_ &m) {
    kit::ClassBuilder c(m, "DefinedConnectionProvider", {}, SC_GLOBAL("ABCMeta"));
    c.attr("__doc__", nb::str("The interface of a region's defined-connection providers: list, read, create, update "
                              "and delete connections."));
    c.def("__init__", &provider_init, "self"_a, "region"_a.none());
    // The operations every concrete provider implements, with the same parameters.
    auto none = nb::none();
    c.def_function(
        "get_conn_list", [](nb::handle, nb::handle) -> nb::object { not_implemented(); }, "self"_a,
        "saved_conn_type"_a.none() = none, "The region's connections, of one kind when `saved_conn_type` is given.");
    c.def_function(
        "create", [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) -> nb::object { not_implemented(); },
        "self"_a, "name"_a.none(), "conn_conf"_a.none(), "tree_path"_a.none() = none, "can_write"_a.none() = true,
        "Creates a connection; (its uuid or None, OPResult).");
    c.def_function(
        "update",
        [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) -> nb::object { not_implemented(); },
        "self"_a, "conn_uuid"_a.none(), "name"_a.none(), "conn_conf"_a.none(), "tree_path"_a.none() = none,
        "can_write"_a.none() = true, "Updates the connection `conn_uuid`; OPResult.");
    c.def_function(
        "get_conn", [](nb::handle, nb::handle) -> nb::object { not_implemented(); }, "self"_a, "conn_uuid"_a.none(),
        "The connection `conn_uuid`; (the connection or None, OPResult).");
    c.def_function(
        "delete_conn", [](nb::handle, nb::handle) -> nb::object { not_implemented(); }, "self"_a,
        "conn_uuid"_a.none(), "Deletes the connection `conn_uuid`; OPResult.");
    for (const char *name : {"get_conn_list", "create", "update", "get_conn", "delete_conn"}) mark_abstract(c, name);
    c.types("__init__", {{"region", "CloudRegion"}});
    describe_provider_ops(c);
    c.finish();
}

}  // namespace kvt::saved_conn
