// Logging: named loggers, the process-wide logging configuration, log levels
// and JSON log lines. One define_* per area, called in loading order by
// module.cpp.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::trace_hub {

// The module object. It is not in sys.modules while it loads, so the units
// reach their own classes and flags through it instead of an import.
void set_module(nb::handle m);
nb::handle module();
// A module attribute, looked up at each call.
nb::object module_attr(const char *name);

// os.environ.get(name), or None.
nb::object env_get(const char *name);
bool env_has(const char *name);
// The variable (absent counts as "false"), lower-cased, equals "true".
bool env_true(const char *name);

// print(text) on standard output, or on standard error.
void print_line(nb::handle text, bool to_stderr = false);
// Whether the Python error is of the Exception family (not an interruption).
bool is_ordinary(const nb::python_error &e);

bool disable_file_logging();
bool disable_stdio_logging();

void define_switches(nb::module_ &m);
void define_request_context(nb::module_ &m);
void define_json_flags(nb::module_ &m);
void define_json_formatter(nb::module_ &m);
void define_log(nb::module_ &m);
void define_log_manager(nb::module_ &m);
void configure_at_load(nb::module_ &m);
void define_get_logger(nb::module_ &m);
void define_set_logging_level(nb::module_ &m);

// LogManager's level operations and class state, and its configuration operations.
void add_level_ops(kit::ClassBuilder &c);
void add_config_ops(kit::ClassBuilder &c);

}  // namespace kvt::trace_hub
