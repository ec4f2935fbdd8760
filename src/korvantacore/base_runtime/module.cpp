/*
 * Defines the base_runtime Python module, which define_context fills.
 */
#include "korvantacore/base_runtime/base_runtime.h"

KIT_MODULE(base_runtime, m) {
    using namespace kvt::base_runtime;
    define_context(m);
}
