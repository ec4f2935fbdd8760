// App host client: the addresses of an app version on its app host (public,
// or the version's in-cluster service), the read of an app's metadata, and
// the upload of a new version's files once the version answers its pings.
#pragma once

#include "kit/hosts.h"
#include "kit/kit.h"
#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::applet_uplink {

// The module namespace, read at call time as a Python module's functions
// read their globals (tests may replace requests, time or the settings).
extern kit::Globals global;
#define AU_GLOBAL(s) ::kvt::applet_uplink::global(KIT_NAME(s))

// addressing.cpp
void define_url_info(nb::module_ &m);      // AppHostUrlInfo
void define_url_resolver(nb::module_ &m);  // AppHostUrlResolver

// client.cpp
void define_app_host_client(nb::module_ &m);  // AppHostClient

// upload.cpp
nb::object upload_app_files(nb::handle self, nb::handle host_url, nb::handle token, nb::handle prefix,
                            nb::handle app_id, nb::handle app_name, nb::handle version, nb::handle app_dir);
nb::object create_uploading_files_dict(nb::handle self, nb::handle app_dir);

// The client's class-level logger, read through the instance.
inline nb::object logger_of(nb::handle self) { return nb::getattr(self, KIT_NAME("logger")); }

// A CoreDef constant, read at the moment it is needed.
inline nb::object core_def(const char *name) { return AU_GLOBAL("CoreDef").attr(name); }

// (proxies, verify) of the settings, read now.
inline nb::tuple proxy_settings() {
    return kit::unpack(AU_GLOBAL("base_settings_glbl").attr("get_requests_proxy_settings")(), 2);
}

}  // namespace kvt::applet_uplink
