// Experiment tracking: MLflow pointed at the region's experiment service or at
// a local store, and a named experiment found or created there.
#pragma once

#include "kit/describe.h"
#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::trial_tracker {

// The module namespace, read at call time (tests may replace CoreDef,
// K8sConsoleClientFactory, base_runtime_glbl, ...).
extern kit::Globals g_names;
#define TT_GLOBAL(s) ::kvt::trial_tracker::g_names(KIT_NAME(s))

void define_facade(nb::module_ &m);   // facade.cpp: experiments
void define_manager(nb::module_ &m);  // tracking.cpp: MLFlowTrackingServerMgr

// tracking.cpp: logs `message` at ERROR with the exception in flight and its
// traceback; call only inside a catch block. Errors that are not ordinary
// exceptions (KeyboardInterrupt, SystemExit) are rethrown instead.
void log_ordinary_error(const char *message);

// The manager's logger, read through the class at call time.
nb::object logger();

inline bool non_empty(nb::handle h) { return PyUnicode_Check(h.ptr()) && PyUnicode_GET_LENGTH(h.ptr()) > 0; }

}  // namespace kvt::trial_tracker
