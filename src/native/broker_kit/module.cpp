#include "native/broker_kit/broker_kit.h"

namespace kvt::broker_kit {

kit::Globals g_names;

namespace {

void define_imports(nb::module_ &m) {
    for (const char *name : {"asyncio", "inspect", "os", "sys"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "types", {"FunctionType"});
    kit::from_import(m, "typing", {"Any", "Awaitable", "Callable"});
    kit::from_import(m, "pydantic", {"BaseModel"});
    kit::from_import(m, "korvantacore.wire_base", {"MQConfig"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.toolbox", {"TemplateHelper"});
    nb::setattr(m, "mq_logger", MQ_GLOBAL("get_logger")(MQ_GLOBAL("Log").attr("MQ")));
}

const char *const kFacadeDoc =
    "SDK for RabbitMQ operations.\n"
    "\n"
    "    consumer(config)        marks an async function as the consumer (subscriber) of a queue\n"
    "    connect(config)         opens a publishing connection (a coroutine)\n"
    "    publish(conn, msg)      publishes a text or a pydantic model over it (a coroutine)\n"
    "    test_consumer(func)     runs one consumer on its live queue until interrupted (a coroutine)\n"
    "    apply_topology(config)  declares the exchange, queue and binding on the broker (a coroutine)\n"
    "    export_topology(config, ...)  writes the topology as Kubernetes YAML with scripts\n"
    "\n"
    "Example:\n"
    "    config = MQConfig(conn_str=\"amqp://user:pass@rabbitmq:5672/\", exchange=\"orders\",\n"
    "                      exchange_type=\"direct\", queue=\"orders-eu\", routing_key=\"eu\")\n"
    "\n"
    "    @mq.consumer(config)\n"
    "    async def on_order(text: str):\n"
    "        ...\n"
    "\n"
    "    await mq.apply_topology(config)\n"
    "    async with await mq.connect(config) as conn:\n"
    "        await mq.publish(conn, \"order 42\")\n";

}  // namespace

nb::object annotated(nb::handle fn, const char *name, const char *qualname,
                     std::initializer_list<std::pair<const char *, const char *>> annotations, const char *doc) {
    nb::object f = kit::function(fn, name, qualname, "korvantacore.broker_kit");
    nb::dict ann;
    for (auto &[param, type] : annotations) ann[param] = nb::str(type);
    nb::setattr(f, "__annotations__", ann);
    nb::setattr(f, "__doc__", nb::str(doc));
    return f;
}

void log(const char *level, nb::handle text) { MQ_GLOBAL("mq_logger").attr(level)(text); }
void log(const char *level, const char *text) { log(level, nb::str(text)); }

nb::object field(nb::handle config, const char *name) { return nb::getattr(config, name); }

nb::object exchange_kind(nb::handle config) {
    nb::object kind = nb::getattr(config, "exchange_type");
    if (kind.is_none() || !kit::truthy(kind)) return nb::str("direct");
    return kind.attr("lower")();
}

void define_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "MQHelper");
    c.attr("__doc__", nb::str("The static operations of the RabbitMQ kit and the process-wide consumer tasks."));
    nb::dict ann;
    ann["logger"] = nb::str("logging.Logger");
    ann["_consumer_tasks"] = nb::str("list[asyncio.Task]");
    c.attr("__annotations__", ann);
    c.attr("logger", MQ_GLOBAL("mq_logger"));
    // One list per process: the tasks register_consumers starts.
    c.attr("_consumer_tasks", nb::list());
    // App folders and files consumer discovery never reads: UI pages, the app
    // database, the UI entry file.
    nb::list folders;
    folders.append("pages");
    folders.append("db");
    c.attr("IGNORED_FOLDERS", folders);
    nb::list files;
    files.append("Home.py");
    c.attr("IGNORED_FILES", files);
    c.static_method("serialize_msg", op_serialize_msg());
    c.static_method("prepare_consumer_args", op_prepare_consumer_args());
    c.static_method("consumer", op_consumer());
    c.static_method("connect", op_connect());
    c.static_method("publish", op_publish());
    c.static_method("_process_py_file", op_process_py_file());
    c.static_method("_consume_messages", op_consume_messages());
    c.static_method("_consume_loop", op_consume_loop());
    c.static_method("run_consumer", op_run_consumer());
    c.static_method("test_consumer", op_test_consumer());
    c.static_method("register_consumers", op_register_consumers());
    c.static_method("shutdown_consumers", op_shutdown_consumers());
    c.static_method("load_consumers", op_load_consumers());
    c.static_method("validate_rfc1123_subdomain", op_validate_rfc1123_subdomain());
    c.static_method("apply_topology", op_apply_topology());
    c.static_method("_render_topology_template", op_render_topology_template());
    c.static_method("export_topology", op_export_topology());
    c.finish();
}

void define_mq(nb::module_ &m) {
    kit::ClassBuilder c(m, "mq");
    c.attr("__doc__", nb::str(kFacadeDoc));
    nb::object h = helper();
    // The operations themselves (static functions), so mq.publish is
    // MQHelper.publish.
    for (const char *name : {"consumer", "connect", "publish", "test_consumer", "apply_topology", "export_topology"})
        c.static_method(name, h.attr(name));
    c.facade_use_methods();
    c.finish();
}

// The operations that return a coroutine read as coroutine functions (as an
// `async def` would) to inspect, asyncio and the type stubs.
void mark_coroutines(nb::handle cls, std::initializer_list<const char *> names) {
    for (const char *name : names) kit::mark_coroutine(nb::getattr(cls, name));
}

}  // namespace kvt::broker_kit

KIT_MODULE(broker_kit, m) {
    m.doc() = "Message queues: RabbitMQ consumers, publishing, topology declaration and its export as "
              "Kubernetes YAML (the `mq` facade).";
    using namespace kvt::broker_kit;
    g_names.bind(m);
    define_imports(m);     // imports, mq_logger
    define_connection(m);  // MQConnection
    define_helper(m);      // MQHelper
    define_mq(m);          // mq
    mark_coroutines(m.attr("MQConnection"),
                    {"connect", "_setup_exchange", "publish", "close", "__aenter__", "__aexit__"});
    mark_coroutines(helper(), {"connect", "publish", "_consume_messages", "_consume_loop", "run_consumer",
                               "test_consumer", "shutdown_consumers", "apply_topology"});
}
