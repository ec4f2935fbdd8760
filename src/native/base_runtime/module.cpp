/*
 * Builds the base_runtime Python module: sets its docstring, then lets define_context fill it.
 */
#include "native/base_runtime/base_runtime.h"

KIT_MODULE(base_runtime, m) {
    m.doc() = "The runtime context: where the process runs (user machine, worker, app host, model host, "
              "distributed job) and as whom.";
    using namespace kvt::base_runtime;
    define_context(m);
}
