/*
 * Fills the Python module of the step model with the step types, the Step class and a few classes
 * imported from sibling modules. The step code looks those classes up by name on the finished
 * module when it runs, so their attribute names must stay unchanged.
 */
#include "native/steps/steps.h"

KIT_MODULE(steps, m) {
    m.doc() = "The step model: recorded data-preparation steps, their parameters, validation and descriptions.";
    using namespace kvt::steps;
    define_step_types(m);
    define_step(m);
    // Names the step record calls through at run time.
    m.attr("KvtDeserializer") = kit::import_attr("korvantacore.base_terms", "KvtDeserializer");
    m.attr("ConnConf") = kit::import_attr("korvantacore.wire_base", "ConnConf");
    m.attr("ConnConfFactory") = kit::import_attr("korvantacore.wire_base", "ConnConfFactory");
    m.attr("ModelConfig") = kit::import_attr("korvantacore.wire_types", "ModelConfig");
    // ... and the step descriptions.
    m.attr("SnippetMeta") = kit::import_attr("korvantacore.recipe_kit", "SnippetMeta");
    m.attr("CodeMetaUtil") = kit::import_attr("korvantacore.toolbox", "CodeMetaUtil");
}
