// The STATISTICS family: the statistics formula functions of WrangleC2.
// Their bodies are not built yet: each member exists with its signature and
// raises NotImplementedError when called.
#include "korvantacore/wrangle2/wrangle2.h"

namespace kvt::wrangle2 {

namespace {

const ImplEntry members[] = {
    {"kvt_max", not_implemented},
    {"kvt_maxa", not_implemented},
    {"kvt_min", not_implemented},
    {"kvt_mina", not_implemented},
    {"kvt_large", not_implemented},
    {"kvt_small", not_implemented},
    {"kvt_permut", not_implemented},
    {"kvt_permutationa", not_implemented},
    {"kvt_average", not_implemented},
    {"kvt_averagea", not_implemented},
    {"kvt_mode", not_implemented},
    {"kvt_mode_sngl", not_implemented},
    {"kvt_harmean", not_implemented},
    {"kvt_percentile", not_implemented},
    {"kvt_percentile_inc", not_implemented},
    {"kvt_percentile_exc", not_implemented},
    {"kvt_quartile", not_implemented},
    {"kvt_quartile_inc", not_implemented},
    {"kvt_quartile_exc", not_implemented},
    {"kvt_rank", not_implemented},
    {"kvt_rank_eq", not_implemented},
    {"kvt_avedev", not_implemented},
    {"kvt_stdev", not_implemented},
    {"kvt_stdev_s", not_implemented},
    {"kvt_stdeva", not_implemented},
    {"kvt_stdevp", not_implemented},
    {"kvt_stdev_p", not_implemented},
    {"kvt_stdevpa", not_implemented},
    {"kvt_var", not_implemented},
    {"kvt_var_s", not_implemented},
    {"kvt_vara", not_implemented},
    {"kvt_varp", not_implemented},
    {"kvt_var_p", not_implemented},
    {"kvt_varpa", not_implemented},
};

}  // namespace

ImplTable stats_members() { return table_of(members); }

}  // namespace kvt::wrangle2
