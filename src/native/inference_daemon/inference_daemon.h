// Model serving: ModelServer, the model host's runtime for one upstream
// inference service run as a child process (state and status, engine
// commands and environment, serving thread, health poll and shutdown,
// gateway configuration and statistics, reverse proxy), and OutputBuffer.
#pragma once

#include "kit/coro.h"
#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::inference_daemon {

void define_imports(nb::module_ &m);
void define_model_server(nb::module_ &m);   // state.cpp, with the add_* of the other units
void define_output_buffer(nb::module_ &m);  // output_buffer.cpp
void define_gateway_support(nb::module_ &m);  // gateway.cpp: the metrics line pattern and parser
void define_body_relay(nb::module_ &m);       // proxy.cpp: the streamed-body relay class

// The ModelServer operations of each unit, in the class's order.
void add_environment(kit::ClassBuilder &c);     // state.cpp: _get_default_port .. _remove_os_env_variables
void add_gateway_config(kit::ClassBuilder &c);  // gateway.cpp: deep_merge .. _save_gateway_configuration
void add_start(kit::ClassBuilder &c);           // process.cpp: start_gateway, start_serving, start
void add_commands(kit::ClassBuilder &c);        // commands.cpp: the three command builders
void add_serving(kit::ClassBuilder &c);         // process.cpp: _run_server_process .. wait_until_ready
void add_status(kit::ClassBuilder &c);          // state.cpp: get_status, get_base_url
void add_stop(kit::ClassBuilder &c);            // process.cpp: stop
void add_proxy(kit::ClassBuilder &c);           // proxy.cpp: extract_upstream_path .. serve
void add_gateway_stats(kit::ClassBuilder &c);   // gateway.cpp: gateway_stats

// ---------------------------------------------------------------- module names

// The module namespace; bound first by the module body.
extern kit::Globals g_names;
#define ID_GLOBAL(s) ::kvt::inference_daemon::g_names(KIT_NAME(s))

// ---------------------------------------------------------------- class state

inline nb::object get(nb::handle cls, nb::handle name) { return nb::getattr(cls, name); }
inline void set(nb::handle cls, nb::handle name, nb::handle value) { nb::setattr(cls, name, value); }
#define MS_GET(cls, s) ::kvt::inference_daemon::get(cls, KIT_NAME(s))
#define MS_SET(cls, s, v) ::kvt::inference_daemon::set(cls, KIT_NAME(s), v)

inline nb::object logger_of(nb::handle cls) { return MS_GET(cls, "_logger"); }

// Holds the class's _status_lock (a threading.RLock) for its lifetime.
class StatusLock : public kit::HeldLock {
  public:
    explicit StatusLock(nb::handle cls) : kit::HeldLock(MS_GET(cls, "_status_lock")) {}
};

// _status == value (one of the STATUS_* texts).
bool status_is(nb::handle cls, const char *value);
void set_status(nb::handle cls, const char *value);

// The error state with its message, under the lock.
void record_error(nb::handle cls, nb::handle message);

// ---------------------------------------------------------------- environment

nb::object environ();
bool env_has(const char *name);
nb::object env_get(const char *name);  // the value, or None
void env_set(const char *name, nb::handle value);

// CoreDef.<name>, read at each call so that tests may move paths and ports.
nb::object core_def(const char *name);

// `key in container`, by the interpreter's rules.
inline bool has(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}
inline bool has(nb::handle container, const char *key) { return has(container, nb::str(key)); }

// int(x), by the interpreter's rules.
inline nb::object to_int(nb::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// str(a) + str(b) + ...
inline nb::object concat(std::initializer_list<nb::handle> parts) { return kit::concat_str(parts); }

// The default port of an engine name, or NotImplementedError.
nb::object default_port_of(nb::handle engine);

// The serving-thread bookkeeping: every accepted start gets a new generation;
// records of an older serving thread are dropped (held under the lock).
long current_generation();
long next_generation();

}  // namespace kvt::inference_daemon
