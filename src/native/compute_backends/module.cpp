#include "native/compute_backends/compute_backends.h"

namespace kvt::compute_backends {

kit::Globals g_names;

void define_imports(nb::module_ &m) {
    for (const char *name : {"os", "socket", "typing"}) nb::setattr(m, name, kit::import(name));
    nb::setattr(m, "pd", kit::import("pandas"));
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef", "KVTEng"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.wire_base",
                     {"ConnConf", "ConnConfFactory", "EngConf", "S3ConnConf", "SparkEngConf"});
}

}  // namespace kvt::compute_backends

KIT_MODULE(compute_backends, m) {
    m.doc() = "Compute engines: Spark sessions, Dask and RAPIDS clients and data frame utilities (the "
              "`engines` facade).";
    using namespace kvt::compute_backends;
    g_names.bind(m);
    define_imports(m);
    define_frame_types(m);    // AllEngineTypes, SparkError
    define_spark_helper(m);   // SparkHelper
    define_dask_helpers(m);   // DaskHelper, RapidsDaskHelper
    define_engine_helper(m);  // EngineHelper
    define_frame_util(m);     // DataFrameUtil
    define_engines(m);        // engines
}
