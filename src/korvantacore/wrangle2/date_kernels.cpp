// Calendar loops of the vectorised DATETIME forms (see date_kernels.h). The
// civil-date conversions are Howard Hinnant's days_from_civil and
// civil_from_days, exact for every int64 day count in range here.
#include "korvantacore/wrangle2/date_kernels.h"

#include <cmath>
#include <cstring>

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

// Day count and time of day (in units) of a value.
struct Split {
    int64_t days, tod;
};
Split split(int64_t v, int64_t per_day) {
    int64_t days = floor_div(v, per_day);
    return {days, v - days * per_day};
}

int64_t day_of_year(int64_t days, int64_t year) { return days - days_from_civil(year, 1, 1) + 1; }

// ISO 8601 week: the week of the Thursday of the value's Monday-to-Sunday week.
int64_t iso_week(int64_t days) {
    int64_t weekday = days - 7 * floor_div(days + 3, 7) + 3;  // Monday 0 .. Sunday 6
    int64_t thursday = days - weekday + 3;
    Civil c = civil_from_days(thursday);
    return (thursday - days_from_civil(c.year, 1, 1)) / 7 + 1;
}

int64_t field(Part p, int64_t v, int64_t per_second) {
    const int64_t per_day = per_second * kSecondsPerDay;
    Split s = split(v, per_day);
    switch (p) {
        case Part::hour:
            return s.tod / (per_second * 3600);
        case Part::minute:
            return s.tod / (per_second * 60) % 60;
        case Part::second:
            return s.tod / per_second % 60;
        case Part::millisecond:
            return s.tod % per_second * 1000 / per_second;
        case Part::day_of_week:
            return s.days - 7 * floor_div(s.days + 3, 7) + 3;
        case Part::iso_week:
            return iso_week(s.days);
        default:
            break;
    }
    Civil c = civil_from_days(s.days);
    switch (p) {
        case Part::year:
            return c.year;
        case Part::month:
            return c.month;
        case Part::day:
            return c.day;
        case Part::day_of_year:
            return day_of_year(s.days, c.year);
        case Part::is_leap_year:
            return is_leap(c.year);
        case Part::days_in_month:
            return days_in_month(c.year, c.month);
        default:
            return 0;
    }
}

template <class T>
void fill(Part p, const int64_t *in, size_t n, int64_t per_second, T *out, T missing) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i] == kNaT ? missing : (T)field(p, in[i], per_second);
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

Civil civil_from_days(int64_t z) {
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

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

bool scan(const int64_t *in, size_t n, int64_t per_second, bool *has_nat) {
    const int64_t max_days = kMaxYear * 366;
    const int64_t per_day = per_second * kSecondsPerDay;
    bool nat = false;
    for (size_t i = 0; i < n; ++i) {
        if (in[i] == kNaT) {
            nat = true;
            continue;
        }
        int64_t days = floor_div(in[i], per_day);
        if (days > max_days || days < -max_days) return false;
    }
    *has_nat = nat;
    return true;
}

void part(Part p, const int64_t *in, size_t n, int64_t per_second, bool has_nat, void *out) {
    if (p == Part::is_leap_year)
        fill<bool>(p, in, n, per_second, (bool *)out, false);
    else if (has_nat)
        fill<double>(p, in, n, per_second, (double *)out, std::nan(""));
    else if (p == Part::iso_week)
        fill<int64_t>(p, in, n, per_second, (int64_t *)out, 0);
    else
        fill<int32_t>(p, in, n, per_second, (int32_t *)out, 0);
}

bool shift(Shift kind, const int64_t *in, size_t n, int64_t per_second, const double *counts, size_t counts_step,
           int64_t *out, bool *fractional) {
    const int64_t per_day = per_second * kSecondsPerDay;
    *fractional = false;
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
        Split s = split(in[i], per_day);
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
        if (__builtin_mul_overflow(days, per_day, &v) || __builtin_add_overflow(v, keep, &v) || v == kNaT)
            return false;
        out[i] = v;
    }
    return true;
}

bool days_between(const int64_t *end, const int64_t *start, size_t n, int64_t per_second, bool has_nat, void *out) {
    const int64_t per_day = per_second * kSecondsPerDay;
    for (size_t i = 0; i < n; ++i) {
        bool missing = end[i] == kNaT || start[i] == kNaT;
        int64_t diff = 0;
        if (!missing && (__builtin_sub_overflow(end[i], start[i], &diff) || diff == kNaT)) return false;
        if (has_nat)
            ((double *)out)[i] = missing ? std::nan("") : (double)floor_div(diff, per_day);
        else
            ((int64_t *)out)[i] = floor_div(diff, per_day);
    }
    return true;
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
        int64_t seconds = days_from_civil(f[0], (unsigned)f[1], (unsigned)f[2]) * kSecondsPerDay + f[3] * 3600 +
                          f[4] * 60 + f[5];
        out[i] = seconds * per_second;
    }
    return true;
}

}  // namespace kvt::wrangle2::dates
