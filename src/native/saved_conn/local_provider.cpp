// LocalSavedDefinedConnectionProvider: a region's worker files (live nodes of
// the node registry) and the data connections saved in the settings file.
// Changes never raise after their argument checks: every failure, a change
// that did not reach the settings file included, comes back as an error result.
#include "native/saved_conn/saved_conn.h"

namespace kvt::saved_conn {

namespace {

nb::object store(nb::handle self) { return nb::getattr(self, KIT_NAME("conn_reader_writer")); }

// Only the node registry's regions (cloud "k8s") have worker nodes.
bool has_worker_nodes(nb::handle region) {
    return kit::equals(nb::getattr(region, KIT_NAME("cloud")), KIT_NAME("k8s"));
}

nb::list get_conn_list(nb::handle self, nb::handle saved_conn_type) {
    nb::object region = nb::getattr(self, KIT_NAME("region"));
    nb::list out;
    if (selects(saved_conn_type, "WN_FILE") && has_worker_nodes(region)) {
        nb::object nodes = nb::getattr(self, KIT_NAME("cloud_manager"))
                               .attr("get_node_list")("region"_a = region, "service_type"_a = "cloud_worker");
        nb::object from_node = nb::getattr(SC_GLOBAL("DefinedConnection"), KIT_NAME("from_node"));
        for (nb::handle node : nodes)
            if (!kit::truthy(nb::getattr(node, KIT_NAME("is_terminated")))) out.append(from_node(node));
    }
    if (selects(saved_conn_type, "DATA_CONNECTION"))
        for (nb::handle conn : store(self).attr("get_connections")(region)) out.append(conn);
    return out;
}

nb::dict error_flag() {
    nb::dict kw;
    kw[KIT_NAME("error")] = true;
    return kw;
}

nb::object ok() { return SC_GLOBAL("OPResult")("success"_a = true); }

nb::object get_conn(nb::handle self, nb::handle conn_uuid) {
    kit::require_str(conn_uuid, "conn_uuid");
    for (nb::handle conn : nb::getattr(self, KIT_NAME("get_conn_list"))())
        if (kit::equals(nb::getattr(conn, KIT_NAME("uuid")), conn_uuid)) return nb::make_tuple(conn, ok());
    nb::object msg = kit::concat({KIT_NAME("Connection with uuid: "), conn_uuid, KIT_NAME(" not found")});
    return nb::make_tuple(nb::none(), SC_GLOBAL("OPResult")("error"_a = true, "msg"_a = msg));
}

// The connection's place in the user's tree: the tree path without slashes at
// either end, "/", the name; the bare name without a tree path.
nb::object tree_key(nb::handle name, nb::handle tree_path) {
    if (tree_path.is_none()) return nb::borrow(name);
    return kit::concat({tree_path.attr("strip")(KIT_NAME("/")), KIT_NAME("/"), name});
}

nb::object connection(nb::handle self, nb::handle uuid, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                      nb::handle can_write) {
    return SC_GLOBAL("DefinedConnection")("uuid"_a = uuid, "conn_conf"_a = conn_conf,
                                          "key"_a = tree_key(name, tree_path),
                                          "region"_a = nb::getattr(self, KIT_NAME("region")), "can_write"_a = can_write);
}

nb::object create(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path, nb::handle can_write) {
    check_texts({{name, "name"}}, tree_path);
    try {
        nb::object uuid = nb::str(kit::import("uuid").attr("uuid4")());
        store(self).attr("add_connection")(connection(self, uuid, name, conn_conf, tree_path, can_write));
        return nb::make_tuple(uuid, ok());
    } catch (...) {
        return nb::make_tuple(nb::none(), kit::error_result(kit::concat({KIT_NAME("Couldn't write conn: "), name,
                                                                         KIT_NAME(" to conf file.")}),
                                                            error_flag()));
    }
}

nb::object update(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                  nb::handle can_write) {
    check_texts({{conn_uuid, "conn_uuid"}, {name, "name"}}, tree_path);
    try {
        nb::object conn = connection(self, conn_uuid, name, conn_conf, tree_path, can_write);
        if (!kit::truthy(store(self).attr("update_connection")(conn)))
            kit::raise(PyExc_LookupError, kit::concat({KIT_NAME("No saved connection with uuid: "), conn_uuid}));
        return ok();
    } catch (...) {
        return kit::error_result(kit::concat({KIT_NAME("Couldn't update conn: "), name, KIT_NAME(" ")}),
                                 error_flag());
    }
}

nb::object delete_conn(nb::handle self, nb::handle conn_uuid) {
    kit::require_str(conn_uuid, "conn_uuid");
    try {
        store(self).attr("delete_connection")(conn_uuid);
        return ok();
    } catch (...) {
        return kit::error_result(kit::concat({KIT_NAME("Couldn't delete conn with uuid: "), conn_uuid, KIT_NAME(" ")}),
                                 error_flag());
    }
}

}  // namespace

void define_local_provider(nb::module_ &m) {
    kit::ClassBuilder c(m, "LocalSavedDefinedConnectionProvider", {SC_GLOBAL("DefinedConnectionProvider")});
    c.attr("__doc__", nb::str("A region's worker-file connections and the data connections saved in the per-user "
                              "settings file."));
    c.def("get_conn_list", &get_conn_list, "self"_a, "saved_conn_type"_a.none() = nb::none(),
          "Worker files of the region's live nodes, then the saved data connections; only one kind when "
          "`saved_conn_type` is given.");
    c.def("create", &create, "self"_a, "name"_a.none(), "conn_conf"_a.none(), "tree_path"_a.none() = nb::none(),
          "can_write"_a.none() = true, "Saves a new data connection; (its new uuid or None, OPResult).");
    c.def("update", &update, "self"_a, "conn_uuid"_a.none(), "name"_a.none(), "conn_conf"_a.none(),
          "tree_path"_a.none() = nb::none(), "can_write"_a.none() = true,
          "Replaces the saved data connection `conn_uuid`; OPResult.");
    c.def("get_conn", &get_conn, "self"_a, "conn_uuid"_a.none(),
          "The connection `conn_uuid` among all listed; (the connection or None, OPResult).");
    c.def("delete_conn", &delete_conn, "self"_a, "conn_uuid"_a.none(),
          "Deletes the saved data connection `conn_uuid` (success also when none has it); OPResult.");
    describe_provider_ops(c);
    c.finish();
}

}  // namespace kvt::saved_conn
