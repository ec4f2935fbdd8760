// The job kind adaptors, DistJobHelper and the facade `distributed`: their
// class tree, class attributes and member shapes. The behaviour of the kinds'
// own members and of the job monitoring arrives with those features; until
// then each such member checks its arguments and raises NotImplementedError
// naming itself. Fixed answers of the interactive kinds are given here.
#include "native/cluster_run/cluster_run.h"

namespace kvt::cluster_run {

namespace {

// Selects both where add_member looks for the implementation and how the member is attached to the
// class.
enum class Kind { method, property, static_ };

// One row of a class's member table. The strings are not copied here, so they must outlive the
// row; the tables below use literals, which do. A doc given for a property is not passed on by
// add_member.
struct Member {
    const char *name;
    Kind kind;
    const char *signature;  // a property: its result type, or nullptr
    const char *doc = nullptr;
};

// Joins a table row to its native implementation, found by class name and member name together.
// Each class that lists a member therefore needs an implementation under its own name, even when a
// base class has one too.
void add_member(kit::ClassBuilder &c, const Member &m) {
    nb::object impl = implemented(c.name(), m.name);
    // A static member without a direct implementation gets a second lookup, which is also given
    // the signature. Changing a signature string in a table can therefore affect more than the
    // displayed text.
    if (!impl.is_valid() && m.kind == Kind::static_) impl = implemented_static(c.name(), m.name, m.signature);
    // The mismatch is reported while the class is being built, not at the first call of the
    // member, and the message names it as "Class.member".
    if (!impl.is_valid())  // a member listed here without a unit implementing it
        kit::raise(PyExc_RuntimeError, (std::string(c.name()) + "." + m.name + " has no implementation").c_str());
    // There is no default branch, so a new Kind needs its own case here; without one its members
    // would be left out with no error.
    switch (m.kind) {
        case Kind::method: add_method(c, m.name, impl, m.signature, m.doc); break;
        case Kind::static_: add_static(c, m.name, impl, m.signature, m.doc); break;
        case Kind::property: add_property(c, m.name, impl, m.signature); break;
    }
}

// Adds the rows in table order and stops at the first one without an implementation, because
// add_member raises.
void add_all(kit::ClassBuilder &c, std::initializer_list<Member> members) {
    for (const Member &m : members) add_member(c, m);
}

// A read-only property with a fixed answer.
void add_constant(kit::ClassBuilder &c, const char *name, const char *result, nb::handle value) {
    // The getter outlives this call, while callers pass temporaries such as nb::int_(3). The
    // owning reference captured in the lambda keeps the value alive for as long as the getter
    // exists.
    nb::object v = nb::borrow(value);
    // The getter ignores its instance, so every object of the class gets the same Python object as
    // the answer.
    add_property(c, name, nb::cpp_function([v](nb::handle) { return v; }, nb::name(name), "self"_a), result);
}


// Runs for the derived cluster kinds as well, unless they bring their own __init__. The
// configuration goes to the base positionally and the remaining keywords pass through unchanged.
void interactive_init(nb::handle self, nb::handle cluster_run_conf, nb::kwargs kwargs) {
    super_of("InteractiveClusterAdaptor", self).attr("__init__")(cluster_run_conf, **kwargs);
    // Set after the base initialiser, so each process and thread slot exists and is None on a new
    // adaptor. Code that reads a slot before anything was started gets None instead of an
    // AttributeError.
    for (const char *field : {"cluster_coordinator_process", "cluster_coordinator_stdout_thread",
                              "cluster_coordinator_stderr_thread", "cluster_agent_process",
                              "cluster_agent_stdout_thread", "cluster_agent_stderr_thread"})
        nb::setattr(self, field, nb::none());
}

// Takes just the DeepSpeed file name itself; everything the base initialiser needs, the job
// configuration included, has to arrive as a keyword.
void deepspeed_init(nb::handle self, nb::handle ds_config_file_name, nb::kwargs kwargs) {
    // Checked before the base initialiser runs, so a wrong type is refused while the object is
    // still untouched.
    kit::require_str(ds_config_file_name, "ds_config_file_name");
    super_of("DeepSpeedAdaptor", self).attr("__init__")(**kwargs);
    nb::setattr(self, "ds_config_file_name", ds_config_file_name);
    // job_dir and run_dir are read from the object, so these paths can be built only after the
    // base initialiser has run.
    nb::setattr(self, "ds_config_file_path", path_join({nb::getattr(self, "job_dir"), ds_config_file_name}));
    // Only the path is worked out here; no file is written, which is why created_hostfile starts
    // as false.
    nb::setattr(self, "hostfile_path", path_join({nb::getattr(self, "run_dir"), KIT_NAME("hostfile")}));
    nb::setattr(self, "created_hostfile", nb::bool_(false));
}

constexpr const char *kInteractiveDoc =
    "Abstract base of the job kinds whose job is a long-running cluster (Spark or Dask, for example) to which\n"
    "work is submitted separately.";

constexpr const char *kFacadeDoc =
    "The simplified interface for managing distributed compute jobs on Korvanta AI: methods and aliases on top\n"
    "of DistJobHelper to inspect and use multi-worker or multi-GPU jobs.\n"
    "\n"
    "A distributed job is a set of workers run together for one parallel task. The coordinator has rank 0;\n"
    "the agents have rank 1 and above.\n"
    "\n"
    "**Example:**\n"
    "```python\n"
    "if distributed.running_on_a_cluster():\n"
    "    job_id = distributed.get_job_id()\n"
    "    gpus = distributed.get_gpu_count()\n"
    "    if distributed.is_coordinator():\n"
    "        ...  # work of the coordinator\n"
    "    else:\n"
    "        ...  # work of an agent\n"
    "```";

// A macro and not a constant, because the doc strings below join it to their neighbours by literal
// concatenation, which works on literals alone. It ends with a newline so that further "- name"
// items can follow directly.
#define CR_JOB_PARAMS "**Parameters:**\n" \
    "- job_dir (str | None): the job folder; this job's folder when run on one of its workers.\n" \
    "- job_id (str | None): the job id; this job's id when run on one of its workers.\n"

// DistJobAdaptor is looked up by name, so it must be defined before this runs. PythonAdaptor in
// turn has to exist before define_torch_kinds, which uses it as a base.
void define_python_kinds(nb::module_ &m) {
    kit::ClassBuilder python(m, "PythonAdaptor", {CR_GLOBAL("DistJobAdaptor")});
    add_all(python, {{"py_file", Kind::property, "str"},
                     {"py_file_path", Kind::property, "str"},
                     {"measure_utilization", Kind::property, "bool"},
                     {"get_job_script", Kind::method, "(self)"},
                     {"validate", Kind::method, "(self)"}});
    python.finish();
}

// Builds the shared base first and then the Dask, Spark and Ray kinds on top of it. What a kind
// does not list in its own table it inherits, for example run_cluster_agent and
// wait_for_agents_to_join.
void define_interactive_kinds(nb::module_ &m) {
    // ABC stands last, so attribute lookup reaches DistJobAdaptor before it.
    kit::ClassBuilder ic(m, "InteractiveClusterAdaptor", {CR_GLOBAL("DistJobAdaptor"), CR_GLOBAL("ABC")});
    ic.attr("__doc__", nb::str(kInteractiveDoc));
    // nanobind wants one annotation for each parameter, hence the entry for kwargs. With .none() a
    // configuration of None is handed on to interactive_init, where nanobind would otherwise
    // refuse the call itself.
    add_method(ic, "__init__",
               nb::cpp_function(&interactive_init, nb::name("__init__"), "self"_a, "cluster_run_conf"_a.none(),
                                "kwargs"_a),
               "(self, cluster_run_conf: DistJobConfig, **kwargs)");
    // The two command properties at the end of this table are listed again by each of the three
    // kinds below, which replace them with their own.
    add_all(ic, {{"py_file_path", Kind::property, "str | None"},
                 {"get_job_script", Kind::method, "(self) -> str"},
                 {"sleep_between_retries", Kind::property, "int"},
                 {"retries", Kind::property, "int"},
                 {"world_size", Kind::property, "int"},
                 {"_run_cluster_coordinator_command", Kind::property, "str"},
                 {"_run_cluster_agent_command", Kind::property, "str"}});
    // Fixed answers need no implementation elsewhere: add_constant makes the getter itself, so
    // these names are not looked up the way the table rows are.
    add_constant(ic, "_sleep_between_commands_if_coordinator_is_also_agent", "int", nb::int_(3));
    add_constant(ic, "_coordinator_needs_agent_command_if_also_an_agent", "bool", Py_True);
    // The result pairs a client with a count. A client can be passed in, and the signature allows
    // None in both places, so callers must handle a missing client.
    add_all(ic, {{"_get_active_agent_count", Kind::method, "(self, client: object | None) -> tuple[object | None, int]",
                  "The client to ask and the number of agents that have joined the cluster."}});
    add_constant(ic, "start_cluster_before_job", "bool", Py_True);
    // These are declared on the base alone. Dask, Spark and Ray do not list them, so a change to
    // one of their implementations reaches all three kinds.
    add_all(ic, {{"run_cluster_coordinator", Kind::method, "(self) -> int"},
                 {"run_cluster_agent", Kind::method, "(self) -> int"},
                 {"wait_for_agents_to_join", Kind::method, "(self)",
                  "Waits until the agents of the cluster have joined the coordinator."}});
    // Must come before the blocks below, which look this class up by name as their base.
    ic.finish();

    // Shared by the three kinds so that their help texts state the same rule about string keys and
    // values.
    constexpr const char *kEnvDoc = "The job's environment variables: every key and every value must be a string.";
    // Replaces the two commands and the agent count of the base and adds the scheduler address as
    // a property of its own.
    kit::ClassBuilder dask(m, "DaskAdaptor", {CR_GLOBAL("InteractiveClusterAdaptor")});
    add_all(dask, {{"get_os_env_variables", Kind::method, "(self) -> dict", kEnvDoc},
                   {"_dask_scheduler_tcp_address", Kind::property, "str"},
                   {"_run_cluster_coordinator_command", Kind::property, "str"},
                   {"_run_cluster_agent_command", Kind::property, "str"},
                   {"_get_active_agent_count", Kind::method,
                    "(self, client: object | None) -> tuple[object | None, int]"}});
    dask.finish();

    // Besides the usual agent count, Spark has a second counting method with the same signature,
    // so either can be called with the same client argument and unpacked in the same way.
    kit::ClassBuilder spark(m, "SparkAdaptor", {CR_GLOBAL("InteractiveClusterAdaptor")});
    add_all(spark, {{"get_os_env_variables", Kind::method, "(self) -> dict", kEnvDoc},
                    {"_spark_master_url", Kind::property, "str"},
                    {"_run_cluster_coordinator_command", Kind::property, "str"},
                    {"_run_cluster_agent_command", Kind::property, "str"},
                    {"_get_active_agent_count", Kind::method,
                     "(self, client: object | None) -> tuple[object | None, int]"},
                    {"_get_active_worker_count_with_spark_session", Kind::method,
                     "(self, client: object | None) -> tuple[object | None, int]"}});
    spark.finish();

    // Declares its environment as dict[str, str], where the Dask and Spark signatures say just
    // dict; the documented rule is the same for all three.
    kit::ClassBuilder ray(m, "RayAdaptor", {CR_GLOBAL("InteractiveClusterAdaptor")});
    add_all(ray, {{"get_os_env_variables", Kind::method, "(self) -> dict[str, str]", kEnvDoc},
                  {"_ray_head_address", Kind::property, "str"},
                  {"_run_cluster_coordinator_command", Kind::property, "str"}});
    // The Ray head takes part as a worker by itself.
    add_constant(ray, "coordinator_needs_to_run_agent_command_if_also_an_agent", "bool", Py_False);
    add_all(ray, {{"_run_cluster_agent_command", Kind::property, "str"},
                  {"_get_active_agent_count", Kind::method,
                   "(self, client: object | None) -> tuple[object | None, int]",
                   "The client to ask and the number of Ray nodes that have joined, the head excluded."}});
    ray.finish();
}

// DistributedTorchAdaptor comes first because the other three kinds here derive from it. It
// replaces py_file, validate and get_job_script of PythonAdaptor and inherits py_file_path and
// measure_utilization.
void define_torch_kinds(nb::module_ &m) {
    kit::ClassBuilder torch(m, "DistributedTorchAdaptor", {CR_GLOBAL("PythonAdaptor")});
    add_all(torch, {{"py_file", Kind::property, "str"},
                    {"get_os_env_variables", Kind::method, "(self) -> dict",
                     "The job's environment variables: every key and every value must be a string."},
                    {"validate", Kind::method, "(self)"},
                    {"get_job_script", Kind::method, "(self)"}});
    torch.finish();

    // Adds no members, so it behaves exactly like DistributedTorchAdaptor but is a type of its own
    // that isinstance can tell apart. With nothing to add, the builder can be a temporary.
    kit::ClassBuilder(m, "FairScaleAdaptor", {CR_GLOBAL("DistributedTorchAdaptor")}).finish();

    // Differs from its base in the job script alone; validation and environment variables stay
    // those of DistributedTorchAdaptor.
    kit::ClassBuilder horovod(m, "HorovodAdaptor", {CR_GLOBAL("DistributedTorchAdaptor")});
    add_all(horovod, {{"get_job_script", Kind::method, "(self)"}});
    horovod.finish();

    kit::ClassBuilder ds(m, "DeepSpeedAdaptor", {CR_GLOBAL("DistributedTorchAdaptor")});
    // The default file name stands twice, once in the binding that applies it and once in the
    // signature text. Change both together, or the displayed signature will disagree with the
    // behaviour.
    add_method(ds, "__init__",
               nb::cpp_function(&deepspeed_init, nb::name("__init__"), "self"_a,
                                "ds_config_file_name"_a.none() = "ds_config.json", "kwargs"_a),
               "(self, ds_config_file_name: str = \"ds_config.json\", **kwargs)");
    // py_file and get_os_env_variables are missing from this table because they are inherited from
    // DistributedTorchAdaptor.
    add_all(ds, {{"_create_deepspeed_hostfile", Kind::method, "(self)"},
                 {"_prepare_for_deepspeed", Kind::method, "(self) -> bool"},
                 {"prepare", Kind::method, "(self)"},
                 {"validate", Kind::method, "(self)"},
                 {"get_job_script", Kind::method, "(self)"}});
    ds.finish();
}

// Every table member is static, so the class serves as a namespace and no instance is needed to
// call them. It has to be finished before define_facade, which copies several of its members.
void define_helper(nb::module_ &m) {
    kit::ClassBuilder h(m, "DistJobHelper");
    // Created once, when the class is built, and kept as a class attribute, so code that logs
    // through DistJobHelper shares this one logger.
    h.attr("logger", CR_GLOBAL("get_logger")(CR_GLOBAL("Log").attr("DISTRIBUTED")));
    // Both messages are attributes of the class, so the members that need them can share one
    // wording.
    h.attr("MUST_BE_A_JOB_WORKER_ERR",
           nb::str("This code must run on a distributed job worker, or you must provide job_dir and job_id "
                   "parameters."));
    h.attr("MUST_BE_COORDINATOR_ERR",
           nb::str("This code must run on a distributed job 'coordinator' worker, or you must provide job_dir and "
                   "job_id parameters."));
    // Parameter names in these signatures are part of the contract between members. live_view
    // passes all four arguments of _live_view by keyword, and calls _generate_coordinator_info by
    // keyword too, expecting a pair whose second item is the configuration. Renaming a parameter
    // means changing those calls as well.
    add_all(h, {
        {"_load_custom_adaptor_class", Kind::static_, "(cluster_run_conf: DistJobConfig) -> type[DistJobAdaptor]"},
        {"job_adaptor_factory", Kind::static_, "(cluster_run_conf: DistJobConfig) -> DistJobAdaptor",
         "Makes the adaptor of this executor for the job's kind.\n\n"
         "**Parameters:**\n- cluster_run_conf (DistJobConfig): the job configuration.\n\n"
         "**Returns:**\nThe adaptor of the job kind (DistJobAdaptor).\n\n"
         "**Example:**\n```python\nadaptor = DistJobHelper.job_adaptor_factory(conf)\n```"},
        {"get_default_ports", Kind::static_, "(job_type: DistJobType) -> tuple[int, list[int] | None]",
         "The default coordinator port and additional ports of a job kind.\n\n"
         "**Parameters:**\n- job_type (DistJobType): the job kind.\n\n"
         "**Returns:**\nThe coordinator port and the list of additional ports, or None.\n\n"
         "**Example:**\n```python\nport, extra = DistJobHelper.get_default_ports(DistJobType.dask)\n```"},
        {"prepare_cluster_run_config_or_get_none", Kind::static_,
         "(cluster_run_conf: DistJobConfig) -> DistJobConfig | None",
         "A copy of the job configuration with the job kind's defaults filled in, or None when nothing changes.\n\n"
         "**Parameters:**\n- cluster_run_conf (DistJobConfig): the job configuration.\n\n"
         "**Returns:**\nThe prepared configuration, or None.\n\n"
         "**Example:**\n```python\nprepared = DistJobHelper.prepare_cluster_run_config_or_get_none(conf)\n```"},
        {"wait_for_start", Kind::static_,
         "(job_dir: str | None = None, job_id: str | None = None, timeout: int = 120, sleep_between_refresh: int = 3, "
         "log_state=True)",
         "Waits until every executor of the job has started.\n\n" CR_JOB_PARAMS
         "- timeout (int): the seconds to wait at most.\n"
         "- sleep_between_refresh (int): the seconds between two looks.\n"
         "- log_state: whether to log the executors' states while waiting.\n\n"
         "**Example:**\n```python\ndistributed.wait_for_start(timeout=300)\n```"},
        {"wait_for_running", Kind::static_,
         "(job_dir: str | None = None, job_id: str | None = None, timeout: int = 120, sleep_between_refresh: int = 3)",
         "Waits until every executor of the job is running.\n\n" CR_JOB_PARAMS
         "- timeout (int): the seconds to wait at most.\n"
         "- sleep_between_refresh (int): the seconds between two looks.\n\n"
         "**Example:**\n```python\ndistributed.wait_for_running()\n```"},
        {"view_log", Kind::static_, "(job_dir: str | None = None, job_id: str | None = None, rank: int | None = None)",
         "Shows the log of one executor of the job.\n\n" CR_JOB_PARAMS
         "- rank (int | None): the executor's rank; the coordinator's when None.\n\n"
         "**Example:**\n```python\ndistributed.view_log(rank=1)\n```"},
        {"live_view", Kind::static_,
         "(job_dir: str | None = None, job_id: str | None = None, max_rows: int = 10, sleep_between_refresh: int = 3)",
         "Shows the executors of the job and their utilisation, refreshed until interrupted.\n\n" CR_JOB_PARAMS
         "- max_rows (int): the executors shown at most.\n"
         "- sleep_between_refresh (int): the seconds between two refreshes.\n\n"
         "**Example:**\n```python\ndistributed.live_view()\n```"},
        {"_live_view", Kind::static_, "(job_dir: str, job_id: str, max_rows: int, sleep_between_refresh: int)"},
        {"to_user_friendly_dir", Kind::static_, "(path: str) -> str",
         "The path with the home folder written as \"~\".\n\n"
         "**Parameters:**\n- path (str): a path.\n\n**Returns:**\nThe path as a user writes it.\n\n"
         "**Example:**\n```python\nDistJobHelper.to_user_friendly_dir('/home/ubuntu/jobs')\n```"},
        {"from_user_friendly_dir", Kind::static_, "(path: str) -> str",
         "The path with a leading \"~\" replaced by the home folder.\n\n"
         "**Parameters:**\n- path (str): a path.\n\n**Returns:**\nThe full path.\n\n"
         "**Example:**\n```python\nDistJobHelper.from_user_friendly_dir('~/jobs')\n```"},
        {"_read_coordinator_info_from_disk", Kind::static_, "(job_dir: str, job_id: str) -> DistJobConfig"},
        {"get_dask_worker_info", Kind::static_, "(client) -> tuple[int, int]",
         "The workers of a Dask cluster.\n\n**Parameters:**\n- client: a Dask client.\n\n"
         "**Returns:**\nThe number of workers and of their threads.\n\n"
         "**Example:**\n```python\nworkers, threads = DistJobHelper.get_dask_worker_info(client)\n```"},
        {"get_ray_worker_info", Kind::static_, "(client) -> int",
         "The nodes of a Ray cluster.\n\n**Parameters:**\n- client: a Ray client context.\n\n"
         "**Returns:**\nThe number of nodes.\n\n"
         "**Example:**\n```python\nnodes = DistJobHelper.get_ray_worker_info(client)\n```"},
        {"_get_dask_client", Kind::static_,
         "(coordinator_instance_id: str, coordinator_port: int, config_dict: dict | None)"},
        {"_get_spark_client", Kind::static_,
         "(coordinator_instance_id: str, coordinator_port: int, conn_conf: ConnConf | None = None, "
         "config_dict: dict | None = None)"},
        {"_get_ray_client", Kind::static_, "(coordinator_instance_id: str, config_dict: dict | None = None)"},
        {"_get_dask_dashboard_url", Kind::static_, "(coordinator_instance_id: str)"},
        {"_get_ray_dashboard_url", Kind::static_, "(coordinator_instance_id: str)"},
        {"_get_spark_dashboard_url", Kind::static_, "(coordinator_instance_id: str)"},
        {"get_client", Kind::static_,
         "(job_dir: str | None = None, job_id: str | None = None, conn_conf: ConnConf | None = None, "
         "config_dict: dict | None = None)",
         "A client of the job's interactive cluster (Spark, Dask or Ray).\n\n" CR_JOB_PARAMS
         "- conn_conf (ConnConf | None): a connection configuration for the Spark session.\n"
         "- config_dict (dict | None): further settings of the client.\n\n"
         "**Returns:**\nThe client.\n\n"
         "**Example:**\n```python\nclient = distributed.get_client()\n```"},
        {"_generate_coordinator_info", Kind::static_,
         "(job_dir: str | None = None, job_id: str | None = None, if_on_a_cluster_must_be_coordinator=True) -> "
         "tuple[str, DistJobConfig]"},
        {"open_dashboard", Kind::static_,
         "(job_dir: str | None = None, job_id: str | None = None, get_url_only=False) -> str",
         "Opens the dashboard of the job's interactive cluster.\n\n" CR_JOB_PARAMS
         "- get_url_only: only return the address, without opening it.\n\n"
         "**Returns:**\nThe dashboard's address.\n\n"
         "**Example:**\n```python\nurl = distributed.open_dashboard(get_url_only=True)\n```"},
    });
    h.finish();
}

// Combines members borrowed from DistJobHelper with a few of its own that answer questions about
// the current worker.
void define_facade(nb::module_ &m) {
    kit::ClassBuilder d(m, "distributed");
    d.attr("__doc__", nb::str(kFacadeDoc));
    // These are the same class objects under shorter names, so isinstance checks and enum
    // comparisons work whichever name the user imported.
    d.attr("JobType", CR_GLOBAL("DistJobType"));
    d.attr("JobConfig", CR_GLOBAL("DistJobConfig"));
    nb::object helper = CR_GLOBAL("DistJobHelper");
    // The attributes are read once, here. Replacing a member on DistJobHelper later does not
    // change the alias, and a name missing from the helper fails while the facade is being built.
    for (const char *alias : {"wait_for_start", "wait_for_running", "live_view", "view_log", "get_client",
                              "open_dashboard"})
        d.attr(alias, nb::getattr(helper, alias));
    // Unlike the aliases, these are looked up under the class name "distributed" and need
    // implementations registered for it. Those that return None off a job say so in their
    // signature.
    add_all(d, {
        {"get_job_id", Kind::static_, "() -> int | None",
         "The id of the distributed job this code runs in.\n\n**Returns:**\nThe job id, or None off a job.\n\n"
         "**Example:**\n```python\njob_id = distributed.get_job_id()\n```"},
        {"get_job_rank", Kind::static_, "() -> int | None",
         "The rank of this worker in its job: 0 for the coordinator.\n\n"
         "**Returns:**\nThe rank, or None off a job.\n\n**Example:**\n```python\nrank = distributed.get_job_rank()\n```"},
        {"get_gpu_count", Kind::static_, "() -> int",
         "The GPUs of this worker.\n\n**Returns:**\nThe number of GPUs.\n\n"
         "**Example:**\n```python\ngpus = distributed.get_gpu_count()\n```"},
        {"running_on_a_cluster", Kind::static_, "() -> bool",
         "Whether this code runs on a worker of a distributed job.\n\n**Returns:**\nTrue on a job's worker.\n\n"
         "**Example:**\n```python\nif distributed.running_on_a_cluster(): ...\n```"},
        {"is_coordinator", Kind::static_, "() -> bool",
         "Whether this worker is the job's coordinator (rank 0).\n\n**Returns:**\nTrue on the coordinator.\n\n"
         "**Example:**\n```python\nif distributed.is_coordinator(): ...\n```"},
        {"is_agent", Kind::static_, "() -> bool",
         "Whether this worker is an agent of the job (rank 1 and above).\n\n**Returns:**\nTrue on an agent.\n\n"
         "**Example:**\n```python\nif distributed.is_agent(): ...\n```"},
        {"validate_job_dir", Kind::static_, "(job_dir: str)",
         "Checks that a job folder can be used by a distributed job.\n\n"
         "**Parameters:**\n- job_dir (str): the job folder.\n\n"
         "**Example:**\n```python\ndistributed.validate_job_dir('~/jobs/train')\n```"},
    });
    d.facade();
    d.finish();
}

}  // namespace

// Native functions have no __class__ cell, so Python's argument-free super() cannot work and the
// class is named explicitly. It must be the class that defines the calling function: with
// type(self), a DaskAdaptor would find InteractiveClusterAdaptor's __init__ again and recurse
// without end.
nb::object super_of(const char *cls, nb::handle self) {
    return kit::import_attr("builtins", "super")(g_names(nb::str(cls)), self);
}

// The order follows the dependencies, since bases and aliases are looked up by name at the time
// each class is built.
void define_kinds(nb::module_ &m) {
    define_python_kinds(m);       // PythonAdaptor
    define_interactive_kinds(m);  // InteractiveClusterAdaptor, DaskAdaptor, SparkAdaptor, RayAdaptor
    // Needs PythonAdaptor from the first call.
    define_torch_kinds(m);        // DistributedTorchAdaptor, FairScaleAdaptor, HorovodAdaptor, DeepSpeedAdaptor
    define_helper(m);             // DistJobHelper
    // Last, because it reads its aliases from the finished DistJobHelper.
    define_facade(m);             // distributed
}

}  // namespace kvt::cluster_run
