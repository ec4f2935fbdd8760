#include "korvantacore/wrangle/wrangle.h"

KIT_MODULE(wrangle, m) {
    using namespace kvt::wrangle;
    define_imports(m);
    define_missing_column_error(m);
    define_wrangle(m);
    define_row_formula(m);
}
