// The model configuration reader.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::predictor_spec_reader {

void define_model_conf_parser(nb::module_ &m);  // model_conf.cpp

}  // namespace kvt::predictor_spec_reader
