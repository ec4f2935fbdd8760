// Calendar loops of the vectorised DATETIME forms (see date_kernels.h). The
// civil-date conversions are Howard Hinnant's days_from_civil and
// civil_from_days, exact for every int64 day count in range here, and Neri
// and Schneider's faster civil_from_days over the years in common use.
#include "native/wrangle2/date_kernels.h"
#include "kit/calendar.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace kvt::wrangle2::dates {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Years handled by the loops: wide enough for every value a pandas column of
// any unit holds in practice, narrow enough that no field overflows int32.
constexpr int64_t kMaxYear = 1000000000;

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Calls f with the unit's count per second as a compile-time constant, so
// the loops divide by constants (multiplications) rather than by a variable.
template <class F>
auto by_unit(int64_t per_second, F f) {
    switch (per_second) {
        case 1:
            return f(std::integral_constant<int64_t, 1>{});
        case 1000:
            return f(std::integral_constant<int64_t, 1000>{});
        case 1000000:
            return f(std::integral_constant<int64_t, 1000000>{});
        default:
            return f(std::integral_constant<int64_t, 1000000000>{});
    }
}

// Day count and time of day (in units) of a value.
struct Split {
    int64_t days, tod;
};
template <int64_t PS>
Split split(int64_t v) {
    constexpr int64_t per_day = PS * kSecondsPerDay;
    int64_t days = floor_div(v, per_day);
    return {days, v - days * per_day};
}

int64_t day_of_year(int64_t days, int64_t year) { return days - days_from_civil(year, 1, 1) + 1; }

int64_t weekday(int64_t days) { return days - 7 * floor_div(days + 3, 7) + 3; }  // Monday 0 .. Sunday 6

// ISO 8601 week: the week of the Thursday of the value's Monday-to-Sunday week.
int64_t iso_week(int64_t days) {
    int64_t thursday = days - weekday(days) + 3;
    Civil c = civil_from_days(thursday);
    return (thursday - days_from_civil(c.year, 1, 1)) / 7 + 1;
}

// Whether a part is one of the day alone, whatever the time of day.
template <Part P>
constexpr bool of_the_day =
    P != Part::hour && P != Part::minute && P != Part::second && P != Part::millisecond;

template <Part P>
int64_t day_field(int64_t days) {
    if constexpr (P == Part::day_of_week) return weekday(days);
    if constexpr (P == Part::iso_week) return iso_week(days);
    Civil c = civil_from_days(days);
    if constexpr (P == Part::year) return c.year;
    if constexpr (P == Part::month) return c.month;
    if constexpr (P == Part::day) return c.day;
    if constexpr (P == Part::day_of_year) return day_of_year(days, c.year);
    if constexpr (P == Part::is_leap_year) return is_leap(c.year);
    if constexpr (P == Part::days_in_month) return days_in_month(c.year, c.month);
    return 0;
}

template <Part P, int64_t PS>
int64_t field(int64_t v) {
    Split s = split<PS>(v);
    if constexpr (P == Part::hour) return s.tod / (PS * 3600);
    if constexpr (P == Part::minute) return s.tod / (PS * 60) % 60;
    if constexpr (P == Part::second) return s.tod / PS % 60;
    if constexpr (P == Part::millisecond) return s.tod % PS * 1000 / PS;
    if constexpr (of_the_day<P>) return day_field<P>(s.days);
    return 0;
}

// A part of the day for each day of a span, each worked out once: the dates
// of a column mostly fall within a few years, and a look-up of the day
// costs far less than its calendar arithmetic. One table a thread, kept
// while the rows it is asked for fall within its span.
struct DayTable {
    int part = -1;
    int64_t first = 0;
    std::vector<int64_t> values;
};
// The widest span a table covers (about 45 years).
constexpr int64_t kMostTableDays = int64_t(1) << 14;
// Rows are looked at this many at a time, their span found first.
constexpr size_t kTableRows = 2048;

// Rows [0, n) (n at most kTableRows) by the thread's table, or false where
// their days span more than a table is worth.
template <Part P, int64_t PS, class T>
bool fill_by_table(const int64_t *in, size_t n, T *out, T missing) {
    constexpr int64_t per_day = PS * kSecondsPerDay;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t i = 0; i < n; ++i) {
        if (in[i] == kNaT) continue;
        int64_t d = floor_div(in[i], per_day);
        lo = d < lo ? d : lo;
        hi = d > hi ? d : hi;
    }
    thread_local DayTable table;
    int64_t size = (int64_t)table.values.size();
    bool ours = table.part == (int)P && size > 0;
    if (lo <= hi && !(ours && lo >= table.first && hi - table.first < size)) {
        // the table grows to take the rows in where that stays worth it, else covers them alone
        int64_t from = lo, to = hi;
        if (ours) {
            int64_t a = std::min(lo, table.first), b = std::max(hi, table.first + size - 1);
            if (b - a < kMostTableDays && b - a < size + (int64_t)n) from = a, to = b;
        }
        if (to - from >= kMostTableDays || to - from >= (int64_t)n) return false;
        table.part = (int)P;
        table.first = from;
        table.values.resize((size_t)(to - from + 1));
        for (int64_t d = from; d <= to; ++d) table.values[(size_t)(d - from)] = day_field<P>(d);
    }
    const int64_t first = table.first, *values = table.values.data();
    for (size_t i = 0; i < n; ++i)
        out[i] = in[i] == kNaT ? missing : (T)values[floor_div(in[i], per_day) - first];
    return true;
}

// One loop per part, unit and result type, so nothing but the arithmetic of
// the part runs per value.
template <Part P, class T>
void fill(const int64_t *in, size_t n, int64_t per_second, void *out_, T missing) {
    T *out = (T *)out_;
    by_unit(per_second, [&](auto unit) {
        constexpr int64_t PS = decltype(unit)::value;
        for (size_t b = 0; b < n; b += kTableRows) {
            size_t e = std::min(n, b + kTableRows);
            if constexpr (of_the_day<P>)
                if (fill_by_table<P, PS, T>(in + b, e - b, out + b, missing)) continue;
            for (size_t i = b; i < e; ++i) out[i] = in[i] == kNaT ? missing : (T)field<P, PS>(in[i]);
        }
    });
}

// int32, or float64 with NaN for NaT.
template <Part P>
void fill_number(const int64_t *in, size_t n, int64_t per_second, bool has_nat, void *out) {
    if (has_nat)
        fill<P, double>(in, n, per_second, out, std::nan(""));
    else
        fill<P, int32_t>(in, n, per_second, out, 0);
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) { return kit::days_from_civil(y, m, d); }

namespace {

// Hinnant's civil_from_days, for any day count.
Civil civil_wide(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {(int64_t)yoe + era * 400 + (m <= 2), m, d};
}

// Neri and Schneider's Euclidean-affine form in 32-bit arithmetic, about
// three times faster, for day counts from kFastMin to kFastMax (years about
// -32800 to 2.9 million).
constexpr uint32_t kShift = 82, kK = 719468 + 146097 * kShift, kL = 400 * kShift;
constexpr int64_t kFastMin = -(int64_t)kK, kFastMax = (int64_t)(1u << 30) - 1 - kK;

Civil civil_fast(int64_t days) {
    const uint32_t n = (uint32_t)(days + kK);
    const uint32_t n1 = 4 * n + 3;
    const uint32_t c = n1 / 146097;
    const uint32_t nc = n1 % 146097 / 4;
    const uint64_t p2 = uint64_t(2939745) * (4 * nc + 3);
    const uint32_t z = uint32_t(p2 >> 32);
    const uint32_t ny = uint32_t(p2) / 2939745 / 4;
    const uint32_t n3 = 2141 * ny + 197913;
    const uint32_t m = n3 >> 16;
    const uint32_t d = (n3 & 0xFFFF) / 2141;
    const uint32_t jan_feb = ny >= 306;
    return {(int64_t)(100 * c + z) - (int64_t)kL + jan_feb, jan_feb ? m - 12 : m, d + 1};
}

}  // namespace

Civil civil_from_days(int64_t z) { return z >= kFastMin && z <= kFastMax ? civil_fast(z) : civil_wide(z); }

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

bool scan(const int64_t *in, size_t n, int64_t per_second, bool *has_nat) {
    // Only whole seconds reach beyond the years handled; finer units cannot.
    const int64_t limit = per_second == 1 ? kMaxYear * 366 * kSecondsPerDay : INT64_MAX;
    bool nat = false, outside = false;
    for (size_t i = 0; i < n; ++i) {
        int64_t v = in[i];
        nat |= v == kNaT;
        outside |= v != kNaT && (v > limit || v < -limit);
    }
    *has_nat = nat;
    return !outside;
}

void part(Part p, const int64_t *in, size_t n, int64_t per_second, bool has_nat, void *out) {
    switch (p) {
        case Part::year:
            return fill_number<Part::year>(in, n, per_second, has_nat, out);
        case Part::month:
            return fill_number<Part::month>(in, n, per_second, has_nat, out);
        case Part::day:
            return fill_number<Part::day>(in, n, per_second, has_nat, out);
        case Part::hour:
            return fill_number<Part::hour>(in, n, per_second, has_nat, out);
        case Part::minute:
            return fill_number<Part::minute>(in, n, per_second, has_nat, out);
        case Part::second:
            return fill_number<Part::second>(in, n, per_second, has_nat, out);
        case Part::millisecond:
            return fill_number<Part::millisecond>(in, n, per_second, has_nat, out);
        case Part::day_of_week:
            return fill_number<Part::day_of_week>(in, n, per_second, has_nat, out);
        case Part::day_of_year:
            return fill_number<Part::day_of_year>(in, n, per_second, has_nat, out);
        case Part::days_in_month:
            return fill_number<Part::days_in_month>(in, n, per_second, has_nat, out);
        case Part::iso_week:
            if (has_nat) return fill<Part::iso_week, double>(in, n, per_second, out, std::nan(""));
            return fill<Part::iso_week, int64_t>(in, n, per_second, out, 0);
        case Part::is_leap_year:
            return fill<Part::is_leap_year, bool>(in, n, per_second, out, false);
    }
}

namespace {

template <int64_t PS>
bool shift_loop(Shift kind, const int64_t *in, size_t n, const double *counts, size_t counts_step, int64_t *out,
                bool *fractional) {
    constexpr int64_t per_day = PS * kSecondsPerDay;
    for (size_t i = 0; i < n; ++i) {
        double count = counts[i * counts_step];
        if (in[i] == kNaT || std::isnan(count)) {
            out[i] = kNaT;
            continue;
        }
        if (count != std::trunc(count)) {
            *fractional = true;
            return false;
        }
        if (std::fabs(count) > 366.0 * kMaxYear) return false;
        Split s = split<PS>(in[i]);
        int64_t days = s.days + (int64_t)count, keep = s.tod;
        if (kind != Shift::days) {
            Civil c = civil_from_days(s.days);
            int64_t total = c.year * 12 + (int64_t)c.month - 1 + (int64_t)count * (kind == Shift::years ? 12 : 1);
            int64_t year = floor_div(total, 12);
            unsigned month = (unsigned)(total - year * 12) + 1;
            if (year > kMaxYear || year < -kMaxYear) return false;
            unsigned dim = days_in_month(year, month);
            days = days_from_civil(year, month, c.day > dim ? dim : c.day);
            if (kind == Shift::months && count > 0) keep = 0;
        }
        int64_t v;
        if (__builtin_mul_overflow(days, per_day, &v) || __builtin_add_overflow(v, keep, &v) || v == kNaT) return false;
        out[i] = v;
    }
    return true;
}

template <int64_t PS, class T>
bool days_loop(const int64_t *end, const int64_t *start, size_t n, T *out) {
    constexpr int64_t per_day = PS * kSecondsPerDay;
    for (size_t i = 0; i < n; ++i) {
        if (end[i] == kNaT || start[i] == kNaT) {
            if constexpr (std::is_floating_point_v<T>) out[i] = std::nan("");
            continue;
        }
        int64_t diff;
        if (__builtin_sub_overflow(end[i], start[i], &diff) || diff == kNaT) return false;
        out[i] = (T)floor_div(diff, per_day);
    }
    return true;
}

}  // namespace

bool shift(Shift kind, const int64_t *in, size_t n, int64_t per_second, const double *counts, size_t counts_step,
           int64_t *out, bool *fractional) {
    *fractional = false;
    return by_unit(per_second, [&](auto unit) {
        constexpr int64_t PS = decltype(unit)::value;
        return shift_loop<PS>(kind, in, n, counts, counts_step, out, fractional);
    });
}

bool days_between(const int64_t *end, const int64_t *start, size_t n, int64_t per_second, bool has_nat, void *out) {
    return by_unit(per_second, [&](auto unit) {
        constexpr int64_t PS = decltype(unit)::value;
        return has_nat ? days_loop<PS>(end, start, n, (double *)out) : days_loop<PS>(end, start, n, (int64_t *)out);
    });
}

bool compose(const Field *fields, size_t n, int64_t per_second, int64_t *out) {
    static const int64_t lo[6] = {1, 1, 1, 0, 0, 0}, hi[6] = {9999, 12, 31, 23, 59, 59};
    for (size_t i = 0; i < n; ++i) {
        int64_t f[6];
        for (int k = 0; k < 6; ++k) {
            f[k] = fields[k].data[i * fields[k].step];
            if (f[k] < lo[k] || f[k] > hi[k]) return false;
        }
        if (f[2] > days_in_month(f[0], (unsigned)f[1])) return false;
        int64_t seconds =
            days_from_civil(f[0], (unsigned)f[1], (unsigned)f[2]) * kSecondsPerDay + f[3] * 3600 + f[4] * 60 + f[5];
        // Nanoseconds hold only the years 1677 to 2262.
        if (__builtin_mul_overflow(seconds, per_second, &out[i]) || out[i] == kNaT) return false;
    }
    return true;
}

}  // namespace kvt::wrangle2::dates
