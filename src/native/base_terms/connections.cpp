// KVTConn (the kinds of data source a connection points to) with its display
// names (KVTConnNames) and icon resource paths (KVTConnIcons).
#include "native/base_terms/base_terms.h"

#include <string_view>

namespace kvt::base_terms {

namespace {

const char *const kRelational[] = {"SQLITE",   "POSTGRESQL", "ATHENA",   "MSSQL",       "CUSTOM_DB",
                                   "OPENSEARCH", "ELASTICSEARCH", "HIVE", "ORACLE",      "SNOWFLAKE",
                                   "REDSHIFT", "MYSQL",      "TRINO",    "DREMIO",      "HANA",
                                   "TERADATA", "DB2",        "DYNAMODB", "COCKROACHDB", "CLOUDERA"};
const char *const kExtension[] = {"ATHENA", "HIVE",     "OPENSEARCH", "ELASTICSEARCH", "HANA",
                                  "TERADATA", "DB2",    "DYNAMODB",   "COCKROACHDB",   "CLOUDERA"};

PyObject *g_conn_cls = nullptr;

template <size_t N>
bool is_one_of(nb::handle self, const char *const (&names)[N]) {
    nb::handle cls(g_conn_cls);
    for (const char *name : names)
        if (py_eq(self, nb::getattr(cls, name))) return true;
    return false;
}

// Display name and icon of each member, in the order of name_list; icon_path
// lists TRINO and DREMIO after OPENSEARCH instead.
struct ConnInfo {
    const char *member, *display_name, *icon;
};
const ConnInfo kConnInfo[] = {
    {"HOST_FILE", "Local Files", "laptop.png"},
    {"WORKER_FILE", "Worker Files", "cloud-data.png"},
    {"S3", "S3", "s3.svg"},
    {"SQLITE", "SQLite", "sqlite.png"},
    {"MYSQL", "MySQL", "mysql.png"},
    {"POSTGRESQL", "PostgreSQL", "postgresql.svg"},
    {"REDSHIFT", "Amazon Redshift", "redshift.png"},
    {"TRINO", "Trino", "trino.png"},
    {"DREMIO", "Dremio", "dremio.png"},
    {"ATHENA", "Amazon Athena", "athena.png"},
    {"SNOWFLAKE", "Snowflake", "snowflake.png"},
    {"MSSQL", "SQL Server", "mssql.png"},
    {"ORACLE", "Oracle", "oracle.png"},
    {"HIVE", "Hive (Hadoop)", "hive.png"},
    {"ELASTICSEARCH", "ElasticSearch", "elasticsearch.png"},
    {"OPENSEARCH", "OpenSearch", "opensearch.png"},
    {"HANA", "SAP HANA", "hana.png"},
    {"TERADATA", "Teradata", "teradata.png"},
    {"DB2", "IBM DB2", "db2.png"},
    {"DYNAMODB", "DynamoDB", "dynamodb.png"},
    {"COCKROACHDB", "CockroachDB", "cockroachdb.png"},
    {"CLOUDERA", "Cloudera", "cloudera.png"},
    {"CUSTOM_DB", "Other DB", "database.png"},
    {"IN_MEMORY", "In Memory", "laptop.png"},
};

[[noreturn]] void raise_not_a_conn_type(nb::handle text) {
    kit::raise(PyExc_ValueError, nb::str(text) + nb::str(" is not a valid connection type"));
}

// get_name / get_icon_path: the first pair whose member equals the argument
// (member on the left) gives its second item.
nb::object lookup(nb::handle cls, nb::handle list_name, nb::handle conn_type) {
    kit::check(kit::truthy(conn_type));
    nb::object pairs = nb::getattr(cls, list_name);
    for (nb::handle pair : pairs) {
        nb::object member = pair[nb::int_(0)];
        if (py_eq(member, conn_type)) return pair[nb::int_(1)];
    }
    nb::object text = nb::steal(PyObject_Format(conn_type.ptr(), nullptr));
    if (!text.is_valid()) throw nb::python_error();
    raise_not_a_conn_type(text);
}

nb::object get_name_with_str(nb::handle cls, nb::handle conn_type_str) {
    kit::require_str(conn_type_str, "conn_type_str");
    kit::check(PyUnicode_GET_LENGTH(conn_type_str.ptr()) > 0);
    nb::object wanted = conn_type_str.attr("lower")();
    for (nb::handle pair : nb::getattr(cls, KIT_NAME("name_list"))) {
        nb::object member = pair[nb::int_(0)];
        if (py_eq(nb::str(member).attr("lower")(), wanted)) return pair[nb::int_(1)];
    }
    raise_not_a_conn_type(conn_type_str);
}

nb::tuple pair_of(nb::handle conn_cls, const char *member, nb::handle second) {
    return nb::make_tuple(nb::getattr(conn_cls, member), second);
}

}  // namespace

void define_connections(nb::module_ &m) {
    kit::ClassBuilder c(m, "KVTConn", {&PyUnicode_Type, kit::import("enum").attr("Enum")});
    c.doc("The kinds of data connection.");
    for (const char *name :
         {"HOST_FILE", "WORKER_FILE", "S3",     "REDSHIFT", "ATHENA",      "SNOWFLAKE", "HIVE",      "POSTGRESQL",
          "MYSQL",     "SQLITE",      "MSSQL",  "ORACLE",   "ELASTICSEARCH", "OPENSEARCH", "TRINO",   "DREMIO",
          "HANA",      "TERADATA",    "DB2",    "DYNAMODB", "COCKROACHDB", "CLOUDERA",  "CUSTOM_DB", "IN_MEMORY"})
        c.attr(name, nb::str(name));
    c.from_value();
    c.def("__str__", &upper_text, "self"_a);
    c.def_prop_ro("is_relational", [](nb::handle self) { return is_one_of(self, kRelational); });
    c.def_prop_ro("is_extension", [](nb::handle self) { return is_one_of(self, kExtension); });
    c.def_prop_ro("extension_name", [](nb::handle self) { return nb::str(self).attr("lower")(); });
    c.doc("from_value", "Returns the member whose value matches `value` (or `value.value`), ignoring case.\nRaises ValueError when no member matches.");
    c.doc("is_relational", "Whether this connection kind is a relational database.");
    c.doc("is_extension", "Whether this connection kind is provided by an extension.");
    c.doc("extension_name", "The connection kind's name in lower case, as an extension names it.");
    c.types("from_value", {{"value", "str | enum.Enum"}, {"return", "KVTConn"}});
    c.types("__str__", {{"return", "str"}});
    c.types("is_relational", {{"return", "bool"}});
    c.types("is_extension", {{"return", "bool"}});
    c.types("extension_name", {{"return", "str"}});
    g_conn_cls = c.finish().inc_ref().ptr();
}

void define_connection_names(nb::module_ &m) {
    nb::handle conn(g_conn_cls);
    nb::list names;
    for (const ConnInfo &info : kConnInfo) names.append(pair_of(conn, info.member, nb::str(info.display_name)));

    kit::ClassBuilder c(m, "KVTConnNames");
    c.doc("Display names of the connection kinds.");
    c.attr("name_list", names);
    c.def_class(
        "get_name", [](nb::handle cls, nb::handle conn_type) { return lookup(cls, KIT_NAME("name_list"), conn_type); },
        "cls"_a, "conn_type"_a.none());
    c.def_class("get_name_with_str", &get_name_with_str, "cls"_a, "conn_type_str"_a.none());
    c.doc("get_name", "Returns the display name of the connection kind `conn_type`. Raises ValueError for an unknown kind.");
    c.types("get_name", {{"conn_type", "KVTConn"}, {"return", "str"}});
    c.types("get_name_with_str", {{"conn_type_str", "str"}, {"return", "str"}});
    c.doc("get_name_with_str",
          "Returns the display name of the connection kind named by the text `conn_type_str`, ignoring case.\n"
          "Raises TypeError for a non-text argument and ValueError for an unknown kind.");
    c.finish();
}

void define_connection_icons(nb::module_ &m) {
    nb::handle conn(g_conn_cls);
    nb::list icons;
    auto add = [&](const ConnInfo &info) {
        icons.append(pair_of(conn, info.member, nb::str(":/rc/img/explorer_types/") + nb::str(info.icon)));
    };
    auto is = [](const ConnInfo &info, const char *name) { return std::string_view(info.member) == name; };
    for (const ConnInfo &info : kConnInfo) {
        if (is(info, "TRINO") || is(info, "DREMIO")) continue;
        add(info);
        if (is(info, "OPENSEARCH"))
            for (const ConnInfo &moved : kConnInfo)
                if (is(moved, "TRINO") || is(moved, "DREMIO")) add(moved);
    }

    kit::ClassBuilder c(m, "KVTConnIcons");
    c.doc("Icon paths of the connection kinds.");
    c.attr("icon_path", icons);
    c.def_class(
        "get_icon_path",
        [](nb::handle cls, nb::handle conn_type) { return lookup(cls, KIT_NAME("icon_path"), conn_type); }, "cls"_a,
        "conn_type"_a.none());
    c.types("get_icon_path", {{"conn_type", "KVTConn"}, {"return", "str"}});
    c.doc("get_icon_path",
          "Returns the icon resource path of the connection kind `conn_type`. Raises ValueError for an unknown kind.");
    c.finish();
}

}  // namespace kvt::base_terms
