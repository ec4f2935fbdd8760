// Models: the facade `models` over the current region's model operations,
// model configuration records, model signatures and the model archive.
#pragma once

#include "kit/describe.h"
#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::predictor_kit {

// The module namespace, read at call time as a Python module's functions read
// their globals (tests may replace regions, models_logger, ...).
extern kit::Globals g_names;
#define PK_GLOBAL(s) ::kvt::predictor_kit::g_names(KIT_NAME(s))

// Each adds its members to the class `models` in their order of definition.
void add_region_members(kit::ClassBuilder &c);     // facade.cpp: deploy, get_session_token, load_config
void add_signature_members(kit::ClassBuilder &c);  // signature.cpp: get_mlflow_data_type .. get_model_signature_json
void add_config_member(kit::ClassBuilder &c);      // facade.cpp: create_model_config
void add_packaging_members(kit::ClassBuilder &c);  // packaging.cpp: zip, unzip
void add_list_members(kit::ClassBuilder &c);       // facade.cpp: get_list, get_deployment_list, get_prefix_list

// signature.cpp: remembers the class's own column typing, so that the
// signature can tell whether it was replaced.
void keep_own_data_type(nb::handle models);

}  // namespace kvt::predictor_kit
