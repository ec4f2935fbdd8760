// ConnectionsHelper and the `connections` facade: each operation checks its
// text arguments, asks the package's entry module for the current region at
// that moment and hands the work to the region.
#include "native/source_link/source_link.h"

namespace kvt::source_link {

namespace {

nb::object current_region() { return kit::import("korvantacore").attr("current_region")(); }

nb::object get_all() { return nb::getattr(current_region(), KIT_NAME("connection_list")); }

nb::object get(nb::handle uuid_or_name) {
    kit::require_str(uuid_or_name, "uuid_or_name");
    return nb::getattr(current_region(), KIT_NAME("get_connection"))(uuid_or_name);
}

nb::object create(nb::handle name, nb::handle conn_conf, nb::handle tree_path, nb::handle can_write) {
    kit::require_str(name, "name");
    kit::require_str(tree_path, "tree_path", true);
    return nb::getattr(current_region(), KIT_NAME("create_connection"))(
        "name"_a = name, "conn_conf"_a = conn_conf, "tree_path"_a = tree_path, "can_write"_a = can_write);
}

void update(nb::handle conn_uuid, nb::handle name, nb::handle conn_conf, nb::handle tree_path, nb::handle can_write) {
    kit::require_str(conn_uuid, "conn_uuid");
    kit::require_str(name, "name");
    kit::require_str(tree_path, "tree_path", true);
    nb::getattr(current_region(), KIT_NAME("update_connection"))("conn_uuid"_a = conn_uuid, "name"_a = name,
                                                                 "conn_conf"_a = conn_conf,
                                                                 "tree_path"_a = tree_path, "can_write"_a = can_write);
}

const char *const kConnectionsDoc =
    "Saved connections of the current Korvanta AI region, and the configuration types to build them.\n\n"
    "A connection configuration holds the credentials, endpoints and parameters needed to reach a database,\n"
    "a storage service or another data system; the region keeps connections centrally, so code finds them\n"
    "by name or uuid instead of repeating credentials.\n\n"
    "Example:\n"
    "    for conn in connections.get_all():\n"
    "        print(conn.name, conn.conn_type)\n"
    "    uuid = connections.create(\"sales\", connections.S3ConnConf(bucket=\"sales\"), tree_path=\"team\")\n"
    "    connections.update(uuid, \"sales\", connections.S3ConnConf(bucket=\"sales-2\"))\n"
    "    conn = connections.get(\"team/sales\")\n"
    "    connections.upload_to_s3(connections.UploadS3Conf(folder_path=\"/home/me/data\", bucket=\"raw\",\n"
    "                                                      endpoint_url=\"https://s3.example.com\"))\n";

}  // namespace

void define_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "ConnectionsHelper");
    c.attr("__doc__", nb::str("The connection operations of the current region, behind the `connections` facade."));
    c.def_static("get_all", &get_all, "The current region's connections, sorted by name (read-only list).");
    c.def_static("get", &get, "uuid_or_name"_a.none(),
                 "The connection with this uuid or name (any letter case), or None.");
    c.def_static("create", &create, "name"_a.none(), "conn_conf"_a.none(), "tree_path"_a.none() = nb::none(),
                 "can_write"_a.none() = true,
                 "Saves a new connection in the current region, under the folder path `tree_path`; returns its uuid.");
    c.def_static("update", &update, "conn_uuid"_a.none(), "name"_a.none(), "conn_conf"_a.none(),
                 "tree_path"_a.none() = nb::none(), "can_write"_a.none() = true,
                 "Replaces the name, configuration, folder path and write flag of the connection `conn_uuid`.");
    c.types("get_all", {{"return", "KvtList[Connection]"}});
    c.types("get", {{"uuid_or_name", "str"}, {"return", "Connection | None"}});
    c.types("create", {{"name", "str"}, {"conn_conf", "ConnConf"}, {"tree_path", "str | None"}, {"can_write", "bool"},
                       {"return", "str"}});
    c.types("update", {{"conn_uuid", "str"}, {"name", "str"}, {"conn_conf", "ConnConf"}, {"tree_path", "str | None"},
                       {"can_write", "bool"}, {"return", "None"}});
    c.finish();
}

void define_facade(nb::module_ &m) {
    kit::ClassBuilder c(m, "connections");
    c.attr("__doc__", nb::str(kConnectionsDoc));
    for (const char *name : kConfigurationTypes) c.attr(name, nb::getattr(m, name));
    // The very functions of their own classes, not wrappers.
    c.static_method("upload_to_s3", nb::getattr(SL_GLOBAL("S3Uploader"), "upload"));
    nb::object helper = SL_GLOBAL("ConnectionsHelper");
    for (const char *name : {"get_all", "get", "create", "update"}) c.static_method(name, nb::getattr(helper, name));
    c.finish();
}

}  // namespace kvt::source_link
