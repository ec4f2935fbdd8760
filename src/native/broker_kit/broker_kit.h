// Message queues: the RabbitMQ kit of apps. MQConnection (publishing with
// reconnecting retries), MQHelper (message encoding, consumer declaration,
// consume loops, discovery and registration, test runs, topology check,
// application and export) and the `mq` facade.
//
// Every broker operation is a coroutine (kit::Coro) on the caller's event
// loop; aio-pika and Jinja2 are imported when an operation first needs them.
#pragma once

#include "kit/coro.h"
#include "kit/statements.h"
#include "kit/extras.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::broker_kit {

// The module namespace (imports, mq_logger, the classes); bound first by the
// body.
extern kit::Globals g_names;
#define MQ_GLOBAL(s) ::kvt::broker_kit::g_names(KIT_NAME(s))

void define_connection(nb::module_ &m);  // connection.cpp: MQConnection
void define_helper(nb::module_ &m);      // module.cpp: MQHelper, operations in class order
void define_mq(nb::module_ &m);          // module.cpp: the facade

// MQHelper's operations, each a function object with its annotations.
nb::object op_serialize_msg();  // encoding.cpp
nb::object op_prepare_consumer_args();
nb::object op_consumer();
nb::object op_connect();  // connection.cpp
nb::object op_publish();
nb::object op_process_py_file();   // discovery.cpp
nb::object op_consume_messages();  // consume.cpp
nb::object op_consume_loop();
nb::object op_run_consumer();
nb::object op_test_consumer();
nb::object op_register_consumers();  // discovery.cpp
nb::object op_shutdown_consumers();
nb::object op_load_consumers();
nb::object op_validate_rfc1123_subdomain();  // topology.cpp
nb::object op_apply_topology();
nb::object op_render_topology_template();
nb::object op_export_topology();

// ---------------------------------------------------------------- shared
// helpers (module.cpp)

// A function object named `qualname` in this module, with annotations
// ({parameter, annotation} pairs, "return" last) and a docstring.
nb::object annotated(nb::handle fn, const char *name, const char *qualname,
                     std::initializer_list<std::pair<const char *, const char *>> annotations, const char *doc);

// mq_logger.<level>(text)
void log(const char *level, nb::handle text);
void log(const char *level, const char *text);

// The classes, looked up at call time (class attributes may be replaced).
inline nb::object helper() { return MQ_GLOBAL("MQHelper"); }

// aio_pika, imported on first use.
inline nb::object aio_pika() { return kit::import_extra("aio_pika", "mq"); }

// isinstance(exc, Exception): what `except Exception` catches.
inline bool ordinary(nb::handle exc) { return kit::is_instance(exc, PyExc_Exception); }

// `x or default` for a configuration field that may be None or empty.
nb::object field(nb::handle config, const char *name);

// A coroutine: aio_pika.connect(config.conn_str); a failure of any kind is
// logged at debug level as `failure` with its traceback, then raised again.
kit::Coro open_connection(nb::object config, const char *failure);

// The lower-cased exchange type of a configuration, "direct" when empty.
nb::object exchange_kind(nb::handle config);

}  // namespace kvt::broker_kit
