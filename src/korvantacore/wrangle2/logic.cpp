// The LOGIC family: the logic formula functions of WrangleC2.
// Their bodies are not built yet: each member exists with its signature and
// raises NotImplementedError when called.
#include "korvantacore/wrangle2/wrangle2.h"

namespace kvt::wrangle2 {

namespace {

const ImplEntry members[] = {
    {"kvt_if", not_implemented},
    {"kvt_if_fast", not_implemented},
    {"kvt_and", not_implemented},
    {"kvt_and_fast", not_implemented},
    {"kvt_or", not_implemented},
    {"kvt_or_fast", not_implemented},
    {"kvt_iserr", not_implemented},
    {"kvt_iserror", not_implemented},
    {"kvt_islogical", not_implemented},
    {"kvt_islogical_fast", not_implemented},
    {"kvt_is_nth_element", not_implemented},
    {"kvt_is_nth_element_fast", not_implemented},
    {"kvt_na", not_implemented},
    {"kvt_na_fast", not_implemented},
    {"kvt_ifna", not_implemented},
    {"kvt_ifna_fast", not_implemented},
    {"kvt_not", not_implemented},
    {"kvt_not_fast", not_implemented},
    {"kvt_true", not_implemented},
    {"kvt_true_fast", not_implemented},
    {"kvt_false", not_implemented},
    {"kvt_false_fast", not_implemented},
    {"kvt_is_equal", not_implemented},
    {"kvt_is_equal_fast", not_implemented},
    {"kvt_is_unequal", not_implemented},
    {"kvt_is_unequal_fast", not_implemented},
    {"kvt_is_lt_or_eq", not_implemented},
    {"kvt_is_lt_or_eq_fast", not_implemented},
    {"kvt_is_gt_or_eq", not_implemented},
    {"kvt_is_gt_or_eq_fast", not_implemented},
    {"kvt_is_greater_than", not_implemented},
    {"kvt_is_greater_than_fast", not_implemented},
    {"kvt_is_less_than", not_implemented},
    {"kvt_is_less_than_fast", not_implemented},
    {"kvt_xor", not_implemented},
    {"kvt_xor_fast", not_implemented},
};

}  // namespace

ImplTable logic_members() { return table_of(members); }

}  // namespace kvt::wrangle2
