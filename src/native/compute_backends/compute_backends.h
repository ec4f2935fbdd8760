// Compute engines: the process's Spark session, its Dask clients, the dispatch
// from an engine configuration to its session, the `engines` facade and the
// column-type helpers. Spark, Dask and Dask CUDA are bound inside the
// operations that use them, so the module loads with pandas alone.
#pragma once

#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::compute_backends {

// The module namespace (imports, classes); bound first by the module body.
extern kit::Globals g_names;
#define CB_GLOBAL(s) ::kvt::compute_backends::g_names(KIT_NAME(s))

void define_imports(nb::module_ &m);        // module.cpp
void define_frame_types(nb::module_ &m);    // frames.cpp: AllEngineTypes, SparkError
void define_spark_helper(nb::module_ &m);   // spark_session.cpp (+ spark_upkeep.cpp)
void define_dask_helpers(nb::module_ &m);   // dask_clients.cpp
void define_engine_helper(nb::module_ &m);  // dispatch.cpp
void define_frame_util(nb::module_ &m);     // frames.cpp: DataFrameUtil
void define_engines(nb::module_ &m);        // facade.cpp

// SparkHelper's upkeep and storage operations (spark_upkeep.cpp).
void add_spark_upkeep(kit::ClassBuilder &c);

// A class attribute, read on the class at each call (class-level state).
inline nb::object class_attr(const char *cls, nb::handle name) { return nb::getattr(g_names(kit::intern(cls)), name); }

// A module bound at the call that needs it; a missing library raises its
// ImportError there. sys.modules answers later calls.
nb::object bind_module(const char *name);

// "key: value\n" per (key, value) pair, with the S3 secret key and session
// token masked.
nb::object masked_listing(nb::handle pairs);

// The debug/info/warning record of a logger, with a fixed text.
void log(nb::handle logger, const char *level, nb::handle text);
void log(nb::handle logger, const char *level, const char *text);

}  // namespace kvt::compute_backends
