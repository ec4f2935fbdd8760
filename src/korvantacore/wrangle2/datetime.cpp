// The DATETIME family: the date and time formula functions of WrangleC2.
// Their bodies are not built yet: each member exists with its signature and
// raises NotImplementedError when called.
#include "korvantacore/wrangle2/wrangle2.h"

namespace kvt::wrangle2 {

namespace {

const ImplEntry members[] = {
    {"kvt_date", not_implemented},          {"kvt_date_fast", not_implemented},
    {"kvt_time", not_implemented},          {"kvt_time_fast", not_implemented},
    {"kvt_year", not_implemented},          {"kvt_year_fast", not_implemented},
    {"kvt_month", not_implemented},         {"kvt_month_fast", not_implemented},
    {"kvt_day", not_implemented},           {"kvt_day_fast", not_implemented},
    {"kvt_days_in_month", not_implemented}, {"kvt_days_in_month_fast", not_implemented},
    {"kvt_day_of_year", not_implemented},   {"kvt_day_of_year_fast", not_implemented},
    {"kvt_day_of_week", not_implemented},   {"kvt_day_of_week_fast", not_implemented},
    {"kvt_week_of_year", not_implemented},  {"kvt_week_of_year_fast", not_implemented},
    {"kvt_hour", not_implemented},          {"kvt_hour_fast", not_implemented},
    {"kvt_minute", not_implemented},        {"kvt_minute_fast", not_implemented},
    {"kvt_second", not_implemented},        {"kvt_second_fast", not_implemented},
    {"kvt_is_leap_year", not_implemented},  {"kvt_is_leap_year_fast", not_implemented},
    {"kvt_month_name", not_implemented},    {"kvt_month_name_fast", not_implemented},
    {"kvt_day_name", not_implemented},      {"kvt_day_name_fast", not_implemented},
    {"kvt_millisecond", not_implemented},   {"kvt_millisecond_fast", not_implemented},
    {"kvt_now", not_implemented},           {"kvt_now_fast", not_implemented},
    {"kvt_today", not_implemented},         {"kvt_today_fast", not_implemented},
    {"kvt_datevalue", not_implemented},     {"kvt_timevalue", not_implemented},
    {"kvt_edate_m", not_implemented},       {"kvt_edate_m_fast", not_implemented},
    {"kvt_edate_y", not_implemented},       {"kvt_edate_y_fast", not_implemented},
    {"kvt_edate_d", not_implemented},       {"kvt_edate_d_fast", not_implemented},
    {"kvt_days", not_implemented},          {"kvt_days_fast", not_implemented},
};

}  // namespace

ImplTable datetime_members() { return table_of(members); }

}  // namespace kvt::wrangle2
