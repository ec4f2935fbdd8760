// Worker nodes: CloudNode (an ABC with no abstract operation) and the node of
// a Kubernetes region, K8sCloudNode, which carries its console's token manager.
#include "native/fleet_model/fleet_model.h"

namespace kvt::fleet_model {

namespace {

// Defines the Python classes for worker nodes: a constructor that stores checked values as plain
// attributes, and properties that derive everything else from them when read. State questions
// compare the `state` attribute with the members in `g_states`, and distributed-job questions go
// through the launch parameters. The properties read one another through the Python object, so
// overrides in K8sCloudNode, above all `is_k8s`, change the inherited answers. This pointer is set
// once CloudNode is finished, and equality needs it.
PyObject *g_node_cls = nullptr;  // CloudNode, for the type test of equality

// True when the node's current state equals one of those listed. The list is evaluated on each
// call, so it reads the pointers in `g_states` after they have been filled.
bool state_is(nb::handle self, std::initializer_list<PyObject *> states) {
    nb::object state = attr(self, KIT_NAME("state"));
    for (PyObject *s : states)
        if (equal(state, s)) return true;
    return false;
}

// Read through the object and not fixed here, so the subclass's True reaches the shared can_start,
// can_stop and can_reboot.
bool is_k8s(nb::handle self) { return kit::truthy(attr(self, KIT_NAME("is_k8s"))); }

// ---------------------------------------------------------------- construction

void check_node_args(nb::handle instance_id, nb::handle uuid, nb::handle name, nb::handle dns_address, nb::handle port,
                     nb::handle instance_profile_name, nb::handle key_pair_name, nb::handle service_type,
                     nb::handle job_id) {
    // Both constructors run these checks before setting an attribute, so a wrong type leaves no
    // half-filled node. Arguments marked with a trailing `true` may be None. The region, size,
    // state, configuration and remaining values are stored without a check.
    kit::require_str(instance_id, "instance_id");
    kit::require_str(uuid, "uuid");
    kit::require_str(name, "name");
    kit::require_str(dns_address, "dns_address");
    kit::require_int(port, "port");
    kit::require_str(instance_profile_name, "instance_profile_name", true);
    kit::require_str(key_pair_name, "key_pair_name", true);
    kit::require_str(service_type, "service_type");
    kit::require_str(job_id, "job_id", true);
}

// The one place that fills a node's attributes; the Kubernetes constructor calls it too. An
// attribute that the properties depend on has to be set here to exist on both classes.
void node_init(nb::handle self, nb::handle region, nb::handle instance_id, nb::handle instance_type_def,
               nb::handle uuid, nb::handle name, nb::handle dns_address, nb::handle port, nb::handle state,
               nb::handle instance_profile_name, nb::handle key_pair_name, nb::handle instance_config,
               nb::handle additional_params, nb::handle service_type, nb::handle creation_time, nb::handle job_id,
               nb::handle ready) {
    check_node_args(instance_id, uuid, name, dns_address, port, instance_profile_name, key_pair_name, service_type,
                    job_id);
    nb::setattr(self, KIT_NAME("uuid"), uuid);
    nb::setattr(self, KIT_NAME("instance_id"), instance_id);
    nb::setattr(self, KIT_NAME("name"), name);
    nb::setattr(self, KIT_NAME("region"), region);
    // A missing size is replaced with the definition from get_empty_aws(), so that readers such as
    // to_dict, which take fields straight from it, have an object to ask.
    nb::setattr(self, KIT_NAME("instance_type_def"),
                kit::truthy(instance_type_def) ? nb::borrow(instance_type_def)
                                               : FM_GLOBAL("CloudInstanceTypeDef").attr("get_empty_aws")());
    nb::setattr(self, KIT_NAME("dns_address"), dns_address);
    nb::setattr(self, KIT_NAME("state"), state);
    nb::setattr(self, KIT_NAME("instance_profile_name"), instance_profile_name);
    nb::setattr(self, KIT_NAME("key_pair_name"), key_pair_name);
    nb::setattr(self, KIT_NAME("port"), port);
    nb::setattr(self, KIT_NAME("_ready"), Py_False);
    // Stays None until statistics are assigned, and until then the readers of reported figures
    // return None.
    nb::setattr(self, KIT_NAME("system_stat"), nb::none());
    nb::setattr(self, KIT_NAME("version"), nb::none());
    // Each node gets a list of its own, so adding an id to one node does not show on another.
    nb::setattr(self, KIT_NAME("process_id_list"), nb::list());
    nb::setattr(self, KIT_NAME("instance_config"), instance_config);
    nb::setattr(self, KIT_NAME("additional_params"), additional_params);
    nb::setattr(self, KIT_NAME("service_type"), service_type);
    nb::setattr(self, KIT_NAME("creation_time"), creation_time);
    nb::setattr(self, KIT_NAME("job_id"), job_id);
    // Goes through the `ready` property, whose setter overwrites the False stored in `_ready`
    // above. With the argument left out, `_ready` therefore ends as None, which
    // get_ready_description still reports as "Not Ready".
    nb::setattr(self, KIT_NAME("ready"), ready);
}

// `grant_keeper` stands between `dns_address` and `port`, so positional calls line up with
// CloudNode's constructor only as far as `dns_address`.
void k8s_node_init(nb::handle self, nb::handle region, nb::handle instance_id, nb::handle instance_type_def,
                   nb::handle uuid, nb::handle name, nb::handle dns_address, nb::handle grant_keeper, nb::handle port,
                   nb::handle state, nb::handle instance_profile_name, nb::handle key_pair_name,
                   nb::handle instance_config, nb::handle additional_params, nb::handle service_type,
                   nb::handle creation_time, nb::handle job_id, nb::handle ready) {
    check_node_args(instance_id, uuid, name, dns_address, port, instance_profile_name, key_pair_name, service_type,
                    job_id);
    node_init(self, region, instance_id, instance_type_def, uuid, name, dns_address, port, state, instance_profile_name,
              key_pair_name, instance_config, additional_params, service_type, creation_time, job_id, ready);
    // The token manager is the only attribute added to the common ones. It may be None, and
    // k8s_token deals with that when a token is asked for.
    nb::setattr(self, KIT_NAME("grant_keeper"), grant_keeper);
}

// ---------------------------------------------------------------- read-outs

nb::dict node_to_dict(nb::handle self) {
    // The size is not nested like the region: only its cloud and type name go into the result,
    // under two flat keys.
    nb::object type_def = attr(self, KIT_NAME("instance_type_def"));
    nb::dict d;
    // The region writes its own dictionary, so a Kubernetes region also brings its configuration
    // along.
    d[KIT_NAME("region")] = attr(self, KIT_NAME("region")).attr("to_dict")();
    d[KIT_NAME("instance_id")] = attr(self, KIT_NAME("instance_id"));
    d[KIT_NAME("instance_type_cloud")] = attr(type_def, KIT_NAME("cloud"));
    d[KIT_NAME("instance_type_name")] = attr(type_def, KIT_NAME("instance_type"));
    d[KIT_NAME("uuid")] = attr(self, KIT_NAME("uuid"));
    d[KIT_NAME("name")] = attr(self, KIT_NAME("name"));
    d[KIT_NAME("dns_address")] = attr(self, KIT_NAME("dns_address"));
    // Stores the state's title as text and not the enum member, for example "Shutting-down".
    // NodeState.from_value turns that text back into the member.
    d[KIT_NAME("state")] = nb::str(attr(self, KIT_NAME("state")));
    d[KIT_NAME("key_pair_name")] = attr(self, KIT_NAME("key_pair_name"));
    d[KIT_NAME("system_stat")] = attr(self, KIT_NAME("system_stat"));
    return d;
}

// Each part is passed through str() before joining, so the region appears in its own text form and
// a None appears as "None".
nb::object node_str(nb::handle self) {
    return concat({KIT_NAME("CloudNode : instance_id : "), nb::str(attr(self, KIT_NAME("instance_id"))),
                   KIT_NAME(", region : "), nb::str(attr(self, KIT_NAME("region"))), KIT_NAME(", instance_type_def: "),
                   nb::str(attr(self, KIT_NAME("instance_type_def"))), KIT_NAME(", state: "),
                   nb::str(attr(self, KIT_NAME("state")))});
}

// Reading `is_free_tier` on a plain CloudNode raises. A concrete node class has to override the
// property, as K8sCloudNode does with False.
void free_tier_unknown(nb::handle) {
    kit::raise(PyExc_NotImplementedError, "Child node class must implement free tier logic");
}

// A region with short name "Local", a node named "worker-0" and the id "i-1" give "Local worker-0
// (i-1)".
nb::object short_desc(nb::handle self) {
    return concat({nb::str(attr(attr(self, KIT_NAME("region")), KIT_NAME("short_name"))), KIT_NAME(" "),
                   nb::str(attr(self, KIT_NAME("name"))), KIT_NAME(" ("), nb::str(attr(self, KIT_NAME("instance_id"))),
                   KIT_NAME(")")});
}

// Two nodes are equal when their instance ids are, whatever their state, region or name. A
// K8sCloudNode counts as a node here too, since it derives from CloudNode.
nb::object node_eq(nb::handle self, nb::handle other) {
    int is_node = PyObject_IsInstance(other.ptr(), g_node_cls);
    if (is_node < 0) throw nb::python_error();
    // Anything that is not a node compares as False without its attributes being read, so
    // comparing with None does not raise.
    if (!is_node) return nb::borrow(Py_False);
    // Both ids are temporaries that live until the end of this full expression, which is long
    // enough for the comparison to use their raw pointers.
    PyObject *r = PyObject_RichCompare(attr(self, KIT_NAME("instance_id")).ptr(),
                                       attr(other, KIT_NAME("instance_id")).ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool has_local_dns(nb::handle self) {
    // Built on the first call and then kept for the life of the process: release() gives up
    // ownership, so no destructor touches the tuple after the interpreter has shut down.
    static PyObject *prefixes = [] {
        return nb::make_tuple("local", "127.0", "10.0", "172.16", "192.168").release().ptr();
    }();
    // startswith accepts a tuple and is true when one of the prefixes fits, so "localhost" matches
    // through "local". This is a plain text test, with no address parsing and no name lookup.
    return kit::truthy(attr(self, KIT_NAME("dns_address")).attr("startswith")(nb::handle(prefixes)));
}

// ---------------------------------------------------------------- distributed jobs

nb::object params_map(nb::handle self) {
    // Returns an invalid object, not None, when the node has no launch parameters, so callers must
    // test is_valid() before looking inside.
    nb::object params = attr(self, KIT_NAME("additional_params"));
    return kit::truthy(params) ? params.attr("to_dict")() : nb::object();
}

bool is_distributed(nb::handle self) {
    nb::object d = params_map(self);
    // The presence of the key is enough; its content is not looked at here.
    return d.is_valid() && contains(d, KIT_NAME("distributed_conf_dict"));
}

// Launch parameters without a distributed configuration mean an ordinary worker.
bool auto_distributed(nb::handle self) {
    nb::object d = params_map(self);
    if (!d.is_valid() || !contains(d, KIT_NAME("distributed_conf_dict"))) return false;
    nb::object conf = d[KIT_NAME("distributed_conf_dict")];
    // A distributed configuration without this key means False, the same answer as for an ordinary
    // worker.
    if (!contains(conf, KIT_NAME("auto_distributed"))) return false;
    nb::object value = conf[KIT_NAME("auto_distributed")];
    // Going through text lets a boolean and a string give the same answer: True and "TRUE" both
    // become "true". Other values, such as 1, which becomes "1", count as false.
    nb::object text = nb::str(value).attr("lower")();
    return equal(text, KIT_NAME("true"));
}

bool is_coordinator(nb::handle self) {
    if (!kit::truthy(attr(self, KIT_NAME("is_distributed")))) return false;
    // The coordinator is recognised by its name alone: "train-0" qualifies, while "train-1" and
    // "train-10" do not.
    return kit::truthy(attr(self, KIT_NAME("name")).attr("endswith")("-0"));
}

// ---------------------------------------------------------------- tokens

nb::object base_token(nb::handle, nb::handle token_validity_sec) {
    // The argument is checked although the answer is None either way, so a wrong type is reported
    // for plain nodes just as it is for Kubernetes ones.
    kit::require_int(token_validity_sec, "token_validity_sec", true);
    return nb::none();
}

// Checks the argument first, then that there is a token manager, and only then asks it for a
// token. A validity of None is handed on unchanged, which leaves the choice to the manager.
nb::object k8s_token(nb::handle self, nb::handle token_validity_sec) {
    kit::require_int(token_validity_sec, "token_validity_sec", true);
    nb::object keeper = attr(self, KIT_NAME("grant_keeper"));
    kit::check(kit::truthy(keeper),
               KIT_NAME("k8s Worker manager does not have a token manager but was asked for a token"));
    nb::object token = keeper.attr("get_access_token")(token_validity_sec);
    // The manager is a Python object that could return anything, so its result is checked to be
    // text or None before it leaves.
    return str_result(token, "get_access_token()", true);
}

// Declared types of the parameters that both node constructors take.
void add_node_init_types(kit::ClassBuilder &c) {
    // Shared by both classes, so it leaves out `grant_keeper`, which the Kubernetes constructor
    // declares separately. Keep the names in step with the argument lists of both constructors.
    c.types("__init__", {{"region", "CloudRegion"},
                         {"instance_id", "str"},
                         {"instance_type_def", "Optional[CloudInstanceTypeDef]"},
                         {"uuid", "str"},
                         {"name", "str"},
                         {"dns_address", "str"},
                         {"port", "int"},
                         {"state", "NodeState"},
                         {"instance_profile_name", "str | None"},
                         {"key_pair_name", "str | None"},
                         {"instance_config", "CloudInstanceConfig | None"},
                         {"additional_params", "AdditionalParams | None"},
                         {"service_type", "str"},
                         {"creation_time", "datetime | None"},
                         {"job_id", "str | None"},
                         {"ready", "bool | None"}});
}

void add_node_init(kit::ClassBuilder &c) {
    // The default state is fixed when the constructor is registered, so NodeState has to be
    // defined before the nodes.
    nb::object unknown = nb::borrow(g_states.UNKNOWN);
    // `.none()` lets None through the binding layer, so the checks in the constructor decide about
    // it and word the error. The size has no default: callers must pass it, even if only as None.
    c.def("__init__", &node_init, "self"_a, "region"_a.none(), "instance_id"_a.none(), "instance_type_def"_a.none(),
          "uuid"_a.none(), "name"_a.none(), "dns_address"_a.none(), "port"_a.none() = 443, "state"_a.none() = unknown,
          "instance_profile_name"_a.none() = nb::none(), "key_pair_name"_a.none() = nb::none(),
          "instance_config"_a.none() = nb::none(), "additional_params"_a.none() = nb::none(),
          "service_type"_a.none() = "cloud_worker", "creation_time"_a.none() = nb::none(),
          "job_id"_a.none() = nb::none(), "ready"_a.none() = nb::none());
    add_node_init_types(c);
}

void add_k8s_node_init(kit::ClassBuilder &c) {
    nb::object unknown = nb::borrow(g_states.UNKNOWN);
    // Repeats the defaults of CloudNode's constructor. Change a default in both places, or the two
    // classes will start nodes differently.
    c.def("__init__", &k8s_node_init, "self"_a, "region"_a.none(), "instance_id"_a.none(), "instance_type_def"_a.none(),
          "uuid"_a.none(), "name"_a.none(), "dns_address"_a.none(), "grant_keeper"_a.none(), "port"_a.none() = 443,
          "state"_a.none() = unknown, "instance_profile_name"_a.none() = nb::none(),
          "key_pair_name"_a.none() = nb::none(), "instance_config"_a.none() = nb::none(),
          "additional_params"_a.none() = nb::none(), "service_type"_a.none() = "cloud_worker",
          "creation_time"_a.none() = nb::none(), "job_id"_a.none() = nb::none(), "ready"_a.none() = nb::none());
    add_node_init_types(c);
    c.types("__init__", {{"grant_keeper", "K8sTokenManager"}});
}

}  // namespace

// CloudNode has to be finished first, since it serves as the base class of K8sCloudNode.
void define_nodes(nb::module_ &m) {
    kit::ClassBuilder c(m, "CloudNode", {FM_GLOBAL("ABC")});
    add_node_init(c);
    c.def_prop_ro("is_running", [](nb::handle self) { return state_is(self, {g_states.RUNNING}); });
    // Not the opposite of is_active: UNKNOWN, CAPACITY_NOT_AVAILABLE and FAILED are in neither
    // list, so a failed node answers False to both.
    c.def_prop_ro("is_inactive", [](nb::handle self) {
        return state_is(self, {g_states.STOPPING, g_states.STOPPED, g_states.SHUTTING_DOWN, g_states.TERMINATED});
    });
    c.def_prop_ro("is_active", [](nb::handle self) {
        return state_is(self, {g_states.STARTING, g_states.RUNNING, g_states.PENDING});
    });
    c.def_prop_ro("is_terminated", [](nb::handle self) { return state_is(self, {g_states.TERMINATED}); });
    // Allowed in every state but the two that mean termination is under way or done, so a node
    // that is unknown or failed can still be terminated.
    c.def_prop_ro("can_be_terminated",
                  [](nb::handle self) { return !state_is(self, {g_states.SHUTTING_DOWN, g_states.TERMINATED}); });
    // Starting, stopping and rebooting are refused for Kubernetes nodes whatever their state.
    // can_reset below has no such condition and depends on the state alone.
    c.def_prop_ro("can_start", [](nb::handle self) { return !is_k8s(self) && state_is(self, {g_states.STOPPED}); });
    c.def_prop_ro("can_stop", [](nb::handle self) { return !is_k8s(self) && state_is(self, {g_states.RUNNING}); });
    c.def_prop_ro("can_reboot", [](nb::handle self) { return !is_k8s(self) && state_is(self, {g_states.RUNNING}); });
    c.def_prop_ro("can_reset", [](nb::handle self) { return state_is(self, {g_states.RUNNING}); });
    c.def("to_dict", &node_to_dict, "self"_a);
    // The setter stores what it is given, None included, with no type check. The constructor uses
    // this same setter.
    c.property("ready",
               nb::cpp_function([](nb::handle self) { return attr(self, KIT_NAME("_ready")); }, nb::name("ready"),
                                "self"_a),
               nb::cpp_function([](nb::handle self, nb::handle ready) { nb::setattr(self, KIT_NAME("_ready"), ready); },
                                nb::name("ready"), "self"_a, "ready"_a.none()));
    c.def_prop_ro("is_free_tier", &free_tier_unknown);
    c.def("__str__", &node_str, "self"_a);
    c.def(
        "get_ready_description",
        [](nb::handle self) { return nb::str(kit::truthy(attr(self, KIT_NAME("ready"))) ? "Ready" : "Not Ready"); },
        "self"_a);
    // Adds the figures to the same builder, so it has to come before finish() and before their
    // return types are declared below.
    add_node_stats(c, &short_desc);
    c.def("__eq__", &node_eq, "self"_a, "other"_a.none());
    c.def("has_local_dns", &has_local_dns, "self"_a);
    c.def_prop_ro("is_aws_ami", [](nb::handle) { return false; });
    c.def_prop_ro("is_k8s", [](nb::handle) { return false; });
    c.def("get_jwt_access_token", &base_token, "self"_a, "token_validity_sec"_a.none() = nb::none());
    c.def_prop_ro("is_distributed", &is_distributed);
    c.def_prop_ro("auto_distributed", &auto_distributed);
    c.def_prop_ro("is_coordinator", &is_coordinator);
    for (const char *name : {"is_running", "is_inactive", "is_active", "is_terminated", "can_be_terminated", "can_start",
                             "can_stop", "can_reboot", "can_reset", "is_free_tier", "has_local_dns", "is_aws_ami",
                             "is_k8s", "is_distributed", "auto_distributed", "is_coordinator"})
        c.types(name, {{"return", "bool"}});
    c.types("to_dict", {{"return", "dict"}});
    c.types("ready", {{"return", "bool | None"}});
    c.types("__str__", {{"return", "str"}});
    c.types("get_ready_description", {{"return", "str"}});
    c.types("short_desc", {{"return", "str"}});
    for (const char *name : {"processes_count", "max_process_count", "free_process_count", "free_mem_bytes",
                             "disk_total", "disk_free"})
        c.types(name, {{"return", "int | None"}});
    for (const char *name : {"free_mem_gb", "total_mem_gb", "cpu_cores", "gpu_cores", "free_mem_percentage",
                             "disk_free_percentage"})
        c.types(name, {{"return", "float | None"}});
    c.types("get_process_stat", {{"process_id", "int"}, {"return", "tuple[int | None, int | None]"}});
    c.types("__eq__", {{"other", "object"}, {"return", "bool"}});
    c.types("get_jwt_access_token", {{"token_validity_sec", "int | None"}, {"return", "str | None"}});
    nb::object node_cls = c.finish();
    // From here on node_eq can do its type test. The pointer is borrowed and adds no reference of
    // its own.
    g_node_cls = node_cls.ptr();

    kit::ClassBuilder k(m, "K8sCloudNode", {node_cls});
    // Registers a separate constructor because of the additional argument; the other members are
    // inherited unless overridden below.
    add_k8s_node_init(k);
    k.def_prop_ro("is_free_tier", [](nb::handle) { return false; });
    // Also turns off the inherited can_start, can_stop and can_reboot, which ask this property
    // first.
    k.def_prop_ro("is_k8s", [](nb::handle) { return true; });
    k.def("get_jwt_access_token", &k8s_token, "self"_a, "token_validity_sec"_a.none() = nb::none());
    k.types("is_free_tier", {{"return", "bool"}});
    k.types("is_k8s", {{"return", "bool"}});
    k.types("get_jwt_access_token", {{"token_validity_sec", "int | None"}, {"return", "str | None"}});
    k.finish();
}

}  // namespace kvt::fleet_model
