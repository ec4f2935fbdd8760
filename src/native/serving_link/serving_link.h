// Model host client: the addresses of a model version on its model host
// (public, or the in-cluster service of its deployment), the request header
// sets, the model identity a host sends in reply headers, the upload of a
// version's model files and the read of a deployed model's configuration.
#pragma once

#include "kit/hosts.h"
#include "kit/kit.h"
#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::serving_link {

// The module namespace, read at call time as a Python module's functions
// read their globals (tests may replace requests, time or the settings).
extern kit::Globals global;
#define SL_GLOBAL(s) ::kvt::serving_link::global(KIT_NAME(s))

// addressing.cpp
void define_url_info(nb::module_ &m);      // ModelHostUrlInfo
void define_url_resolver(nb::module_ &m);  // ModelHostUrlResolver

// client.cpp
void define_model_host_client(nb::module_ &m);  // ModelHostClient

// upload.cpp
nb::object upload_model_files(nb::handle self, nb::handle host_url, nb::handle deployment_key, nb::handle token,
                              nb::handle prefix, nb::handle model_id, nb::handle model_name, nb::handle version,
                              nb::handle model_dir);

// config.cpp
nb::object get_model_config(nb::handle self, nb::handle host_url, nb::handle token, nb::handle model_api_url,
                            nb::handle prefix, nb::handle model_name, nb::handle version_info);

// The client's class-level logger, read through the instance.
inline nb::object logger_of(nb::handle self) { return nb::getattr(self, KIT_NAME("logger")); }

// A CoreDef constant, read at the moment it is needed.
inline nb::object core_def(const char *name) { return SL_GLOBAL("CoreDef").attr(name); }

}  // namespace kvt::serving_link
