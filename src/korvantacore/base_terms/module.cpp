#include "korvantacore/base_terms/base_terms.h"

KIT_MODULE(base_terms, m) {
    using namespace kvt::base_terms;
    define_results(m);
}
