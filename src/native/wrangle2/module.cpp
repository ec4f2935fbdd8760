/*
 * Fills one Python module object by handing it to each define function in turn.
 */
#include "native/wrangle2/wrangle2.h"

KIT_MODULE(wrangle2, m) {
    m.doc() = "The formula library: the formula language's functions and their catalogue `WrangleC2.arr_fn`.";
    using namespace kvt::wrangle2;
    define_imports(m);
    define_frame_index(m);
    define_formula_operators(m);
    define_number_checks(m);
    // A plan that returns None leaves the formula to the caller's slower path.
    define_formula_plan(m);
    define_catalogue(m);
}
