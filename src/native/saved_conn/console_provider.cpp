// K8sDefinedConnectionProvider: everything a user can open as a connection in
// a Kubernetes region, from the node registry (worker files), two fixed
// entries (models, apps) and the region's console (add-on services and saved
// data connections); single-connection operations go to the console as they
// are. DefinedConnectionProviderFactory picks it for Kubernetes regions.
#include "native/saved_conn/saved_conn.h"

namespace kvt::saved_conn {

namespace {

nb::object client(nb::handle self) { return nb::getattr(self, KIT_NAME("_client")); }

void init(nb::handle self, nb::handle region) {
    nb::getattr(SC_GLOBAL("DefinedConnectionProvider"), KIT_NAME("__init__"))(self, region);
    kit::check(kit::is_instance(region, SC_GLOBAL("K8sRegion")));
    nb::setattr(self, KIT_NAME("_client"), SC_GLOBAL("K8sConsoleClient")(region));
}

// Worker nodes, the ready ones first, each group in the registry's order.
void append_worker_files(nb::handle self, nb::handle region, nb::list &out) {
    nb::object nodes = nb::getattr(self, KIT_NAME("cloud_manager"))
                           .attr("get_node_list")("region"_a = region, "service_type"_a = "cloud_worker");
    nb::list ready, waiting;
    for (nb::handle node : nodes) (kit::truthy(nb::getattr(node, KIT_NAME("ready"))) ? ready : waiting).append(node);
    nb::object from_node = nb::getattr(SC_GLOBAL("DefinedConnection"), KIT_NAME("from_node"));
    for (nb::handle node : ready) out.append(from_node(node));
    for (nb::handle node : waiting) out.append(from_node(node));
}

// A kind the console refused is left out of the listing, with a warning.
bool console_answered(nb::handle self, nb::handle result, const char *kind) {
    if (kit::truthy(nb::getattr(result, KIT_NAME("success")))) return true;
    nb::getattr(self, KIT_NAME("logger"))
        .attr("warning")(kit::concat_str({KIT_NAME("Could not list "), nb::str(kind),
                                          KIT_NAME(" connections: "), nb::getattr(result, KIT_NAME("msg"))}));
    return false;
}

struct ServiceKind {
    const char *member, *lookup, *record, *folder, *key_field;
};
const ServiceKind kServiceKinds[] = {
    {"WORKFLOW", "get_workflow_services", "WorkflowsConnection", "Workflow Services/", "workflow_svc_key"},
    {"EXPERIMENT", "get_experiment_services", "ExperimentConnection", "Experiment Services/", "experiment_svc_key"},
    {"OBSERVABILITY", "get_observability_services", "ObservabilityConnection", "Observability Services/",
     "observability_svc_key"},
};

void append_services(nb::handle self, nb::handle region, const ServiceKind &kind, nb::list &out) {
    nb::object reply = nb::getattr(client(self), kind.lookup)();
    if (!console_answered(self, reply[nb::int_(1)], kind.member)) return;
    nb::object record = global(nb::str(kind.record));
    for (nb::handle service : reply[nb::int_(0)]) {
        nb::object url = nb::getattr(service, KIT_NAME("url"));
        kit::check(kit::truthy(url));
        nb::dict kw;
        kw["region"] = region;
        kw["key"] = nb::str(kind.folder) + nb::str(nb::getattr(service, KIT_NAME("name")));
        kw[kind.key_field] = nb::getattr(service, KIT_NAME("key"));
        kw["url"] = url;
        out.append(record(**kw));
    }
}

nb::list get_conn_list(nb::handle self, nb::handle saved_conn_type) {
    nb::object region = nb::getattr(self, KIT_NAME("region"));
    nb::list out;
    if (selects(saved_conn_type, "WN_FILE")) append_worker_files(self, region, out);
    if (selects(saved_conn_type, "MODEL")) out.append(SC_GLOBAL("ModelsConnection")(region));
    if (selects(saved_conn_type, "APP")) out.append(SC_GLOBAL("AppsConnection")(region));
    for (const ServiceKind &kind : kServiceKinds)
        if (selects(saved_conn_type, kind.member)) append_services(self, region, kind, out);
    if (selects(saved_conn_type, "DATA_CONNECTION")) {
        nb::object reply = client(self).attr("get_connections")();
        if (console_answered(self, reply[nb::int_(1)], "DATA_CONNECTION"))
            for (nb::handle conn : reply[nb::int_(0)]) out.append(conn);
    }
    return out;
}

nb::object create(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path, nb::handle can_write) {
    check_texts({{name, "name"}}, tree_path);
    return client(self).attr("create_connection")("name"_a = name, "conn_conf"_a = conn_conf,
                                                  "tree_path"_a = tree_path, "can_write"_a = can_write);
}

nb::object update(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                  nb::handle can_write) {
    check_texts({{conn_uuid, "conn_uuid"}, {name, "name"}}, tree_path);
    return client(self).attr("update_connection")("conn_uuid"_a = conn_uuid, "name"_a = name,
                                                  "conn_conf"_a = conn_conf, "tree_path"_a = tree_path,
                                                  "can_write"_a = can_write);
}

nb::object get_conn(nb::handle self, nb::handle conn_uuid) {
    kit::require_str(conn_uuid, "conn_uuid");
    return client(self).attr("get_connection_by_uuid")(conn_uuid);
}

nb::object delete_conn(nb::handle self, nb::handle conn_uuid) {
    kit::require_str(conn_uuid, "conn_uuid");
    return client(self).attr("delete_connection")(conn_uuid);
}

nb::object get_saved_conn_provider(nb::handle region) {
    if (kit::is_instance(region, SC_GLOBAL("K8sRegion"))) return SC_GLOBAL("K8sDefinedConnectionProvider")(region);
    kit::raise(PyExc_NotImplementedError, nb::str("Unable to create DefinedConnectionProvider for region type: ") +
                                              nb::str(nb::handle((PyObject *)Py_TYPE(region.ptr()))));
}

}  // namespace

void define_console_provider(nb::module_ &m) {
    kit::ClassBuilder c(m, "K8sDefinedConnectionProvider", {SC_GLOBAL("DefinedConnectionProvider")});
    c.attr("__doc__", nb::str("The defined connections of a Kubernetes region: worker files, models, apps, add-on "
                              "services and the data connections its console keeps."));
    c.def("__init__", &init, "self"_a, "region"_a.none());
    c.def("get_conn_list", &get_conn_list, "self"_a, "saved_conn_type"_a.none() = nb::none(),
          "Worker files (ready nodes first), models, apps, workflow, experiment and observability services, then "
          "saved data connections; only one kind when `saved_conn_type` is given.");
    c.def("create", &create, "self"_a, "name"_a.none(), "conn_conf"_a.none(), "tree_path"_a.none() = nb::none(),
          "can_write"_a.none() = true, "Creates a data connection in the console; (its uuid or None, OPResult).");
    c.def("update", &update, "self"_a, "conn_uuid"_a.none(), "name"_a.none(), "conn_conf"_a.none(),
          "tree_path"_a.none() = nb::none(), "can_write"_a.none() = true,
          "Updates the data connection `conn_uuid` in the console; OPResult.");
    c.def("get_conn", &get_conn, "self"_a, "conn_uuid"_a.none(),
          "The console's connection `conn_uuid`; (the connection or None, OPResult).");
    c.def("delete_conn", &delete_conn, "self"_a, "conn_uuid"_a.none(),
          "Deletes the data connection `conn_uuid` in the console; OPResult.");
    c.types("__init__", {{"region", "K8sRegion"}});
    describe_provider_ops(c);
    c.finish();

    kit::ClassBuilder f(m, "DefinedConnectionProviderFactory");
    f.attr("__doc__", nb::str("Makes the defined-connection provider of a region (Kubernetes regions only)."));
    f.def_static("get_saved_conn_provider", &get_saved_conn_provider, "region"_a.none(),
                 "A new console provider for a Kubernetes region; NotImplementedError for any other region.");
    f.types("get_saved_conn_provider", {{"region", "CloudRegion"}, {"return", "DefinedConnectionProvider"}});
    f.finish();
}

}  // namespace kvt::saved_conn
