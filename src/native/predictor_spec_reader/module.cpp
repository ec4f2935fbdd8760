/*
 * Builds the Python module: binds os, sys, ConfigParser and LocalFile as its attributes, then
 * defines the ModelConfParser class in it.
 */
#include "native/predictor_spec_reader/predictor_spec_reader.h"

KIT_MODULE(predictor_spec_reader, m) {
    m.doc() = "Model configuration files.";
    for (const char *name : {"os", "sys"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "configparser", {"ConfigParser"});
    kit::from_import(m, "korvantacore.host_file", {"LocalFile"});
    kvt::predictor_spec_reader::define_model_conf_parser(m);  // ModelConfParser
}
