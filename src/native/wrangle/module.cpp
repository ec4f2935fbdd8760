/*
 * Builds the Python extension module `wrangle`: sets its docstring, then passes the same module
 * object to one define function after another, imports first.
 */
#include "native/wrangle/wrangle.h"

KIT_MODULE(wrangle, m) {
    m.doc() = "The step engine: applies recorded steps to a data frame on each engine, and evaluates "
              "formulas and code.";
    using namespace kvt::wrangle;
    define_imports(m);
    define_missing_column_error(m);
    define_wrangle(m);
    define_row_formula(m);
    define_dask_sort(m);
    define_partition_functions(m);
    define_column_samples(m);
    define_filter_literals(m);
}
