/*
 * Builds the predictor_spec_reader extension module; define_model_conf_parser registers its
 * contents.
 */
#include "korvantacore/predictor_spec_reader/predictor_spec_reader.h"

KIT_MODULE(predictor_spec_reader, m) {
    m.doc() = "Model configuration files.";
    kvt::predictor_spec_reader::define_model_conf_parser(m);
}
