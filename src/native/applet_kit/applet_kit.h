// Apps: page sessions and user information of UI apps, cookies and page
// navigation, the API endpoint registry and the deployment fronts over the
// current region, gathered in the facade `apps`.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::applet_kit {

// The module namespace, read at call time as a Python module's functions
// read their globals (tests may replace base_runtime_glbl, regions, ...).
extern kit::Globals global;
#define AK_GLOBAL(s) ::kvt::applet_kit::global(KIT_NAME(s))

inline nb::object runtime() { return AK_GLOBAL("base_runtime_glbl"); }
inline nb::object streamlit() { return kit::import("streamlit"); }
inline nb::object session_state() { return streamlit().attr("session_state"); }

// Whether `log` writes DEBUG lines: asked once per call, so that lines nobody
// reads are never built.
using kit::debug_on;

// Whether `key` is in Streamlit's session state of this browser session.
inline bool in_state(nb::handle key) {
    int r = PySequence_Contains(session_state().ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// session.cpp
void define_session(nb::module_ &m);     // KvtStSession
void define_st_helper(nb::module_ &m);   // StHelper

// registry.cpp
void define_func_meta(nb::module_ &m);   // ApiFuncMeta
void define_api_helper(nb::module_ &m);  // ApiModuleHelper

// auth.cpp
nb::object validate_access_token(nb::handle token);
nb::object get_app_path(nb::handle headers);
void authenticate(nb::handle must_be_admin);
void secure_page(nb::handle page_title, nb::handle layout, nb::handle sidebar, nb::handle menu_items,
                 nb::handle disable_authentication, nb::handle must_be_admin);

// loader.cpp
nb::object load_api_modules(nb::handle folder, nb::handle refresh, nb::handle strict, nb::handle log_info);
nb::object analyze_function(nb::handle path, nb::handle func, nb::handle module_path, nb::handle globals_dict,
                            nb::handle log_info);
nb::object test_api(nb::handle path, nb::handle payload, nb::handle requester, nb::handle api_folder);
void analyze(nb::handle app_folder);

// deploy.cpp
nb::object find_first_py(nb::handle directory);
void test_app(nb::handle app_dir, nb::handle kill_existing_app);
void define_deployment(nb::module_ &m);  // AppDeploymentHelper

}  // namespace kvt::applet_kit
