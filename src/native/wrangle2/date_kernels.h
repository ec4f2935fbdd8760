// Loops of the vectorised DATETIME forms over the int64 buffer of a naive
// datetime64 column (s, ms, us or ns), in the proleptic Gregorian calendar
// that numpy and pandas use. The NaT marker (INT64_MIN) gives a missing value.
// Each loop returns false, having written nothing meaningful, when a value
// lies outside the range it handles, so the caller can let pandas do the job.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt::wrangle2::dates {

constexpr int64_t kNaT = INT64_MIN;

// Days since 1970-01-01 of a civil date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
struct Civil {
    int64_t year;
    unsigned month, day;
};
Civil civil_from_days(int64_t days);

bool is_leap(int64_t year);
unsigned days_in_month(int64_t year, unsigned month);

enum class Part {
    year,
    month,
    day,
    hour,
    minute,
    second,
    millisecond,
    day_of_week,
    day_of_year,
    iso_week,
    is_leap_year,
    days_in_month
};

// Whether the column holds a NaT; false when a value lies outside the
// supported years.
bool scan(const int64_t *in, size_t n, int64_t per_second, bool *has_nat);

// One part of every value. `out` is int32 (int64 for iso_week) when the column
// holds no NaT, else float64 with NaN for NaT; bool for is_leap_year (false for
// NaT). Call scan() first.
void part(Part p, const int64_t *in, size_t n, int64_t per_second, bool has_nat, void *out);

// Values moved by whole calendar months (the day clamped to the target
// month's last day; a move forward lands at midnight), whole years (12 months,
// the time of day kept) or whole days. `counts` holds one count a row, or one
// for all when `counts_step` is 0; a NaN count or a NaT value gives NaT.
// False when a count is not a whole number (`*fractional` set) or a result
// leaves the range of the unit.
enum class Shift { months, years, days };
bool shift(Shift kind, const int64_t *in, size_t n, int64_t per_second, const double *counts, size_t counts_step,
           int64_t *out, bool *fractional);

// Whole days (floored) from start to end, both in one unit: int64, or float64
// with NaN where either side is NaT when `has_nat`. False when a difference
// overflows.
bool days_between(const int64_t *end, const int64_t *start, size_t n, int64_t per_second, bool has_nat, void *out);

// Values made of year, month, day, hour, minute and second, each one value a
// row or one for all (`step` 0). False when a row names no date of the years
// 1 to 9999 or no time of day, or one the unit cannot hold.
struct Field {
    const int64_t *data;
    size_t step;
};
bool compose(const Field fields[6], size_t n, int64_t per_second, int64_t *out);

}  // namespace kvt::wrangle2::dates
