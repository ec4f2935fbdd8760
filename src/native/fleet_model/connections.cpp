// Defined connections: DefinedConnection and its seven kinds (local files,
// a worker's files, a region's models and apps, and one connection per
// workflow, experiment-tracking and observability service).
#include "native/fleet_model/fleet_model.h"

namespace kvt::fleet_model {

namespace {

// ---------------------------------------------------------------- DefinedConnection

void connection_init(nb::handle self, nb::handle uuid, nb::handle key, nb::handle region, nb::handle conn_conf,
                     nb::handle node_instance_id, nb::handle can_write, nb::handle editable, nb::handle ready,
                     nb::handle owner_email) {
    kit::require_str(uuid, "uuid");
    kit::require_str(key, "key");
    kit::require_str(node_instance_id, "node_instance_id", true);
    kit::require_str(owner_email, "owner_email");
    nb::setattr(self, KIT_NAME("uuid"), uuid);
    nb::setattr(self, KIT_NAME("conn_conf"), conn_conf);
    nb::setattr(self, KIT_NAME("key"), key);
    nb::setattr(self, KIT_NAME("region"), region);
    nb::setattr(self, KIT_NAME("node_instance_id"), node_instance_id);
    nb::setattr(self, KIT_NAME("can_write"), can_write);
    nb::setattr(self, KIT_NAME("editable"), editable);
    nb::setattr(self, KIT_NAME("ready"), ready);
    nb::setattr(self, KIT_NAME("owner_email"), owner_email);
    if (kit::assertions_enabled())
        kit::check(!attr(self, KIT_NAME("region")).is_none(),
                   KIT_NAME("You must provide region for DefinedConnection"));
    // Read through the instance, so that a kind's own answer counts.
    if (kit::truthy(attr(self, KIT_NAME("is_worker_node"))) && kit::assertions_enabled())
        kit::check(!attr(self, KIT_NAME("node_instance_id")).is_none(),
                   KIT_NAME("Worker Node Connections must have node_instance_id"));
}

// Base construction with the defaults of the declaration for what is not given.
void base_init(nb::handle self, nb::handle uuid, nb::handle key, nb::handle region, nb::handle conn_conf = nb::none(),
               nb::handle node_instance_id = nb::none(), nb::handle can_write = Py_True, nb::handle ready = Py_True) {
    connection_init(self, uuid, key, region, conn_conf, node_instance_id, can_write, Py_False, ready,
                    KIT_NAME("?@?.?"));
}

// The key's last "/"-separated segment, and where it starts.
Py_ssize_t name_start(nb::handle key) {
    kit::require_str(key, "key");
    Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(key.ptr(), '/', 0, n, -1);
    if (slash == -2) throw nb::python_error();
    return slash + 1;
}

nb::object connection_name(nb::handle self) {
    nb::object key = attr(self, KIT_NAME("key"));
    Py_ssize_t start = name_start(key);
    PyObject *r = PyUnicode_Substring(key.ptr(), start, PyUnicode_GET_LENGTH(key.ptr()));
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object connection_tree_path(nb::handle self) {
    nb::object key = attr(self, KIT_NAME("key"));
    Py_ssize_t start = name_start(key);
    if (start == 0) return nb::none();
    PyObject *r = PyUnicode_Substring(key.ptr(), 0, start);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object connection_friendly_desc(nb::handle self) {
    return concat({nb::str(attr(attr(self, KIT_NAME("region")), KIT_NAME("long_name"))), KIT_NAME(" / "),
                   nb::str(attr(self, KIT_NAME("key")))});
}

nb::object from_node(nb::handle node) {
    return FM_GLOBAL("WorkerFileConnection")(FM_GLOBAL("WorkerFileConnConf")(), node);
}

// The saved form names the region by cloud and name, and by the hash key of
// its installation: two installations may give their regions the same name.
nb::object to_saved_conn_conf(nb::handle self) {
    nb::object conn_conf = attr(self, KIT_NAME("conn_conf"));
    kit::check(!conn_conf.is_none());
    nb::object region = attr(self, KIT_NAME("region"));
    return FM_GLOBAL("DefinedConnectionConfiguration")(
        "uuid"_a = attr(self, KIT_NAME("uuid")), "conn_conf"_a = conn_conf, "key"_a = attr(self, KIT_NAME("key")),
        "cloud"_a = attr(region, KIT_NAME("cloud")), "region_name"_a = attr(region, KIT_NAME("name")),
        "can_write"_a = attr(self, KIT_NAME("can_write")), "owner_email"_a = attr(self, KIT_NAME("owner_email")),
        "region_hash_key"_a = attr(region, KIT_NAME("hash_key")));
}

// The saved connection's region: the one of its installation when the record
// names it, else (records saved without it) the first of that cloud and name.
nb::object saved_region(nb::handle saved) {
    nb::object cloud = attr(saved, KIT_NAME("cloud"));
    nb::object region_name = attr(saved, KIT_NAME("region_name"));
    nb::object regions = FM_GLOBAL("CloudRegions");
    PyObject *hk = PyObject_GetAttr(saved.ptr(), KIT_NAME("region_hash_key").ptr());
    if (!hk) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    nb::object hash_key = hk ? nb::steal(hk) : nb::none();
    // The local file system is a known region too, though no settings list it.
    nb::object local = regions.attr("get_local_region")();
    if (PyUnicode_Check(cloud.ptr()) && PyUnicode_Check(region_name.ptr()) &&
        equal(cloud.attr("lower")(), attr(local, KIT_NAME("cloud"))) &&
        equal(region_name.attr("lower")(), attr(local, KIT_NAME("name"))))
        return local;
    if (!kit::truthy(hash_key)) return regions.attr("find")(cloud, region_name);
    nb::object region = regions.attr("find_with_hash_key")(hash_key);
    if (region.is_none()) {
        PyErr_Format(PyExc_SystemError, "Could not find %S %S", cloud.ptr(), region_name.ptr());
        throw nb::python_error();
    }
    return region;
}

nb::object from_saved_conn_conf(nb::handle saved) {
    nb::object uuid = attr(saved, KIT_NAME("uuid"));
    nb::object conn_conf = FM_GLOBAL("ConnConfFactory").attr("create_or_get")(attr(saved, KIT_NAME("conn_conf")));
    nb::object key = attr(saved, KIT_NAME("key"));
    nb::object region = saved_region(saved);
    nb::object can_write = attr(saved, KIT_NAME("can_write"));
    nb::object owner_email = attr(saved, KIT_NAME("owner_email"));
    return FM_GLOBAL("DefinedConnection")("uuid"_a = uuid, "key"_a = key, "region"_a = region,
                                          "conn_conf"_a = conn_conf, "can_write"_a = can_write, "editable"_a = true,
                                          "owner_email"_a = owner_email);
}

// ---------------------------------------------------------------- kinds

constexpr const char *kLocalFilesUuid = "11111111-1111-1111-1111-111111111111";

void local_files_init(nb::handle self, nb::handle conn_conf) {
    nb::object region = FM_GLOBAL("CloudRegions").attr("get_local_region")();
    base_init(self, nb::str(kLocalFilesUuid), KIT_NAME("Local Files"), region, conn_conf);
}

void worker_files_init(nb::handle self, nb::handle conn_conf, nb::handle node) {
    kit::check(!node.is_none(), KIT_NAME("Node can not be None for a WorkerFileConnection"));
    nb::object name = nb::str(attr(node, KIT_NAME("name")));
    nb::object key =
        kit::truthy(attr(node, KIT_NAME("ready")))
            ? concat({name, KIT_NAME(" Files")})
            : concat({name, KIT_NAME(" - "), nb::str(attr(attr(node, KIT_NAME("state")), KIT_NAME("display_title")))});
    base_init(self, attr(node, KIT_NAME("uuid")), key, attr(node, KIT_NAME("region")), conn_conf,
              attr(node, KIT_NAME("instance_id")), Py_True, attr(node, KIT_NAME("ready")));
}

// The uuid of a service kind: stable per region (and key) across processes.
nb::object derived_uuid(nb::handle region, nb::handle suffix) {
    return uuid_text(md5_hex(concat({nb::str(attr(region, KIT_NAME("hash_text"))), suffix})));
}

nb::object keyed_uuid(nb::handle region, nb::handle key, nb::handle infix) {
    kit::require_str(key, "key");
    return derived_uuid(region, concat({infix, key}));
}

void region_kind_init(nb::handle self, nb::handle region, nb::handle key) {
    nb::object uuid = self.attr("_create_uuid")(region);
    base_init(self, uuid, key, region);
}

void service_kind_init(nb::handle self, nb::handle region, nb::handle key, nb::handle svc_key, nb::handle url,
                       const char *svc_param, nb::handle svc_field) {
    kit::require_str(key, "key");
    kit::require_str(svc_key, svc_param);
    kit::require_str(url, "url");
    nb::object uuid = self.attr("_create_uuid")(region, key);
    base_init(self, uuid, key, region);
    nb::setattr(self, svc_field, svc_key);
    nb::setattr(self, KIT_NAME("url"), url);
}

// A kind answers True to one predicate of the base, defined after its constructor.
void finish_kind(kit::ClassBuilder &c, const char *predicate) {
    c.def_prop_ro(predicate, [](nb::handle) { return true; });
    c.types(predicate, {{"return", "bool"}});
}

// The models or apps connection of a region.
void region_kind(nb::module_ &m, nb::handle base, const char *name, const char *predicate, const char *key,
                 const char *suffix) {
    kit::ClassBuilder c(m, name, {base});
    nb::handle key_text = kit::intern(key), suffix_text = kit::intern(suffix);
    c.def(
        "__init__", [key_text](nb::handle self, nb::handle region) { region_kind_init(self, region, key_text); },
        "self"_a, "region"_a.none());
    finish_kind(c, predicate);
    c.def_static(
        "_create_uuid", [suffix_text](nb::handle region) { return derived_uuid(region, suffix_text); },
        "region"_a.none());
    c.types("__init__", {{"region", "K8sRegion"}, {"return", "None"}});
    c.types("_create_uuid", {{"region", "K8sRegion"}, {"return", "str"}});
    c.finish();
}

// A connection to one workflow, experiment-tracking or observability service.
void service_kind(nb::module_ &m, nb::handle base, const char *name, const char *predicate, const char *service_key,
                  const char *infix) {
    kit::ClassBuilder c(m, name, {base});
    nb::handle field = kit::intern(service_key), infix_text = kit::intern(infix);
    c.def(
        "__init__",
        [service_key, field](nb::handle self, nb::handle region, nb::handle key, nb::handle svc_key, nb::handle url) {
            service_kind_init(self, region, key, svc_key, url, service_key, field);
        },
        "self"_a, "region"_a.none(), "key"_a.none(), nb::arg(service_key).none(), "url"_a.none());
    finish_kind(c, predicate);
    c.def_static(
        "_create_uuid", [infix_text](nb::handle region, nb::handle key) { return keyed_uuid(region, key, infix_text); },
        "region"_a.none(), "key"_a.none());
    c.types("__init__", {{"region", "K8sRegion"}, {"key", "str"}, {service_key, "str"}, {"url", "str"}, {"return", "None"}});
    c.types("_create_uuid", {{"region", "K8sRegion"}, {"key", "str"}, {"return", "str"}});
    c.finish();
}

}  // namespace

void define_connections(nb::module_ &m) {
    kit::ClassBuilder c(m, "DefinedConnection");
    c.def("__init__", &connection_init, "self"_a, "uuid"_a.none(), "key"_a.none(), "region"_a.none(),
          "conn_conf"_a.none() = nb::none(), "node_instance_id"_a.none() = nb::none(), "can_write"_a.none() = true,
          "editable"_a.none() = false, "ready"_a.none() = true, "owner_email"_a.none() = "?@?.?");
    c.def_prop_ro("has_conn_conf", [](nb::handle self) { return !attr(self, KIT_NAME("conn_conf")).is_none(); });
    for (const char *predicate :
         {"is_model_connection", "is_app_connection", "is_workflow_connection", "is_experiment_connection",
          "is_observability_connection", "is_worker_node", "is_host_files"})
        c.def_prop_ro(predicate, [](nb::handle) { return false; });
    c.def_static("from_node", &from_node, "node"_a.none());
    c.def_static("from_saved_conn_conf", &from_saved_conn_conf, "saved_conn_conf"_a.none());
    c.def("to_saved_conn_conf", &to_saved_conn_conf, "self"_a);
    c.def_prop_ro("friendly_desc", &connection_friendly_desc);
    c.def_prop_ro("name", &connection_name);
    c.def_prop_ro("tree_path", &connection_tree_path);
    c.types("__init__", {{"uuid", "str"},
                         {"key", "str"},
                         {"region", "CloudRegion"},
                         {"conn_conf", "ConnConf | None"},
                         {"node_instance_id", "str | None"},
                         {"editable", "bool"},
                         {"ready", "bool"},
                         {"owner_email", "str"},
                         {"return", "None"}});
    for (const char *predicate : {"has_conn_conf", "is_model_connection", "is_app_connection", "is_workflow_connection",
                                  "is_experiment_connection", "is_observability_connection", "is_worker_node",
                                  "is_host_files"})
        c.types(predicate, {{"return", "bool"}});
    c.types("from_node", {{"node", "CloudNode"}, {"return", "DefinedConnection"}});
    c.types("from_saved_conn_conf",
            {{"saved_conn_conf", "DefinedConnectionConfiguration"}, {"return", "DefinedConnection"}});
    c.types("to_saved_conn_conf", {{"return", "DefinedConnectionConfiguration"}});
    c.types("friendly_desc", {{"return", "str"}});
    c.types("name", {{"return", "str"}});
    c.types("tree_path", {{"return", "str | None"}});
    c.fields({{"uuid", "str"},
              {"conn_conf", "ConnConf | None"},
              {"key", "str"},
              {"region", "CloudRegion"},
              {"node_instance_id", "str | None"},
              {"can_write", "Any"},
              {"editable", "bool"},
              {"ready", "bool"},
              {"owner_email", "str"}});
    nb::object base = c.finish();

    kit::ClassBuilder local(m, "LocalFileConnection", {base});
    local.def("__init__", &local_files_init, "self"_a, "conn_conf"_a.none());
    finish_kind(local, "is_host_files");
    local.types("__init__", {{"conn_conf", "ConnConf"}, {"return", "None"}});
    local.finish();

    kit::ClassBuilder worker(m, "WorkerFileConnection", {base});
    worker.def("__init__", &worker_files_init, "self"_a, "conn_conf"_a.none(), "node"_a.none());
    finish_kind(worker, "is_worker_node");
    worker.types("__init__", {{"conn_conf", "ConnConf"}, {"node", "CloudNode"}, {"return", "None"}});
    worker.finish();

    region_kind(m, base, "ModelsConnection", "is_model_connection", "Models", "-models");
    region_kind(m, base, "AppsConnection", "is_app_connection", "Apps", "-apps");
    service_kind(m, base, "WorkflowsConnection", "is_workflow_connection", "workflow_svc_key", "-workflow-");
    service_kind(m, base, "ExperimentConnection", "is_experiment_connection", "experiment_svc_key", "-experiment-");
    service_kind(m, base, "ObservabilityConnection", "is_observability_connection", "observability_svc_key",
                 "-observability-");
}

}  // namespace kvt::fleet_model
