// The general check of whether a numeral is the shortest text of the double
// it reads as: its digits and power of ten, the double nearest it and their
// distance measured exactly in 128 bits, or (for the rare numerals those
// measures leave open) the double's own shortest text written and compared.
#include "native/host_file/numeral_digits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace kvt::host_file {

namespace {

// A numeral's value as significant digits (no leading or trailing zero)
// and the power of ten of the first; false for a text that is no numeral
// (a sign, digits with one point, an exponent). Zero has no digits.
bool numeral_value(std::string_view t, std::string *digits, long *power) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    digits->clear();
    long before = 0;  // digits before the point
    bool point = false, any = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c >= '0' && c <= '9') {
            any = true;
            if (c == '0' && digits->empty()) {
                if (point) --before;  // a zero after the point and before the first digit
                continue;
            }
            digits->push_back(c);
            if (!point) ++before;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any) return false;
    long exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool negative = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        if (i == t.size()) return false;
        for (; i < t.size(); ++i) {
            if (t[i] < '0' || t[i] > '9' || exponent > 100000) return false;
            exponent = exponent * 10 + (t[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    if (i != t.size()) return false;
    while (!digits->empty() && digits->back() == '0') digits->pop_back();
    *power = before - 1 + exponent;
    return true;
}

// Whether a numeral is the shortest text of the double it reads as, told by
// writing that double's shortest text: the reading of the rare numerals the
// quick test below leaves open.
bool double_writes_by_its_text(std::string_view t) {
    std::string digits, shortest;
    long power = 0, shortest_power = 0;
    if (!numeral_value(t, &digits, &power)) return false;
    if (digits.size() > 17) return false;  // more than any double's shortest text
    size_t b = !t.empty() && t[0] == '+' ? 1 : 0;
    double x;
    auto [end, ec] = std::from_chars(t.data() + b, t.data() + t.size(), x);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(x)) return false;
    char buf[40];
    auto [last, written] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (written != std::errc()) return false;
    if (!numeral_value(std::string_view(buf, (size_t)(last - buf)), &shortest, &shortest_power)) return false;
    return digits == shortest && (digits.empty() || power == shortest_power);
}

// A numeral of at most 17 significant digits as the whole number of them
// (no leading or trailing zero) and the power of ten of its last; false for
// a text that is no numeral (as numeral_value reads it) or holds more digits.
// `plain`: digits on each side of any point.
bool digits_value(std::string_view t, uint64_t *digits, int *count, long *power, bool *plain = nullptr) {
    const char *p = t.data();
    size_t n = t.size(), i = n > 0 && (p[0] == '-' || p[0] == '+') ? 1 : 0;
    size_t point_at = digits_leading(p, i, n), whole = point_at - i, part = 0;  // digits before and after any point
    bool point = point_at < n && p[point_at] == '.';
    size_t f = point_at + 1;  // where the digits after the point start
    if (point) part = digits_leading(p, f, n) - f;
    if (whole + part == 0) return false;
    size_t past = point ? f + part : point_at;
    long exponent = 0;
    if (past < n && (p[past] == 'e' || p[past] == 'E')) {
        size_t j = past + 1;
        bool negative = j < n && p[j] == '-';
        if (j < n && (p[j] == '-' || p[j] == '+')) ++j;
        if (j == n) return false;
        for (; j < n; ++j) {
            if (p[j] < '0' || p[j] > '9' || exponent > 100000) return false;
            exponent = exponent * 10 + (p[j] - '0');
        }
        if (negative) exponent = -exponent;
    } else if (past != n) {
        return false;
    }
    if (plain) *plain = whole > 0 && (!point || part > 0);
    // the significant digits: from the first that is not zero
    size_t lead = i;
    while (lead < point_at && p[lead] == '0') ++lead;
    size_t lead_part = f;
    if (lead == point_at)
        while (lead_part < f + part && p[lead_part] == '0') ++lead_part;
    size_t span = point_at - lead + f + part - lead_part;
    if (span == 0) {  // zero
        *digits = 0;
        *count = 0;
        *power = 0;
        return true;
    }
    if (span > 19) {  // as many only with trailing zeros: told a digit at a time
        uint64_t d = 0;
        int taken = 0, zeros = 0;
        for (size_t k = i; k < f + part; ++k) {
            char c = p[k];
            if (c == '.') continue;
            if (c == '0') {
                zeros += taken > 0;
                continue;
            }
            if (taken + zeros + 1 > kShortestDigits) return false;
            d = d * kTens[zeros + 1] + (uint64_t)(c - '0');
            taken += zeros + 1;
            zeros = 0;
        }
        *digits = d;
        *count = taken;
        *power = zeros - (long)part + exponent;
        return true;
    }
    uint64_t d = lead < point_at ? digits_number(p, lead, point_at, n) : 0;
    size_t from = lead < point_at ? f : lead_part;
    if (point && f + part > from) d = d * kTens[f + part - from] + digits_number(p, from, f + part, n);
    int zeros = 0;
    while (d % 10 == 0) {
        d /= 10;
        ++zeros;
    }
    if ((int)span - zeros > kShortestDigits) return false;
    *digits = d;
    *count = (int)span - zeros;
    *power = zeros - (long)part + exponent;
    return true;
}

using Wide = unsigned __int128;
using SignedWide = __int128;

// The largest power of five a numeral's distance to a double is measured
// with: times a double's digits, it stays within 128 bits.
constexpr int kLargestFive = 27;
// The bits a measure of that distance may take (with room for a sum of two).
constexpr int kMeasureBits = 125;

// A numeral d * 10**q and a double x = m * 2**k, normal and not a power of
// two, measured in one unit u that makes each whole: (d * 10**q - x) / u,
// half of x's step to its neighbours (x reads what lies nearer it than those
// halves, a half itself where m is even) and half of 10**q.
struct Beside {
    SignedWide gap = 0;
    Wide half_step = 0, half_ten = 0;
};

int bits_of(Wide v) {
    uint64_t high = (uint64_t)(v >> 64);
    return high ? 128 - __builtin_clzll(high) : v ? 64 - __builtin_clzll((uint64_t)v) : 0;
}

// False where a measure would pass kMeasureBits.
bool measure(uint64_t d, int q, uint64_t m, int k, Beside *out) {
    static const auto fives = [] {
        std::array<Wide, kLargestFive + 1> f{};
        f[0] = 1;
        for (int j = 1; j <= kLargestFive; ++j) f[j] = f[j - 1] * 5;
        return f;
    }();
    if (q < -kLargestFive || q > kLargestFive) return false;
    Wide numeral, dbl, half_step, half_ten;
    auto shifted = [](Wide v, int by, Wide *into) {
        if (bits_of(v) + by > kMeasureBits) return false;
        *into = v << by;
        return true;
    };
    if (q < 0) {  // u = 2**-t / 10**s, s = -q, t = max(0, -(k + s)) + 1
        int s = -q, t = std::max(0, -(k + s)) + 1;
        Wide x5 = (Wide)m * fives[s];
        if (!shifted(d, t, &numeral) || !shifted(x5, k + s + t, &dbl) || !shifted(fives[s], k + s + t - 1, &half_step))
            return false;
        half_ten = (Wide)1 << (t - 1);
    } else {  // u = 2**-t, t = max(0, -k) + 1
        int t = std::max(0, -k) + 1;
        Wide d5 = (Wide)d * fives[q];
        if (!shifted(d5, q + t, &numeral) || !shifted(m, k + t, &dbl) || !shifted(1, k + t - 1, &half_step) ||
            !shifted(fives[q], q + t - 1, &half_ten))
            return false;
    }
    out->gap = (SignedWide)numeral - (SignedWide)dbl;
    out->half_step = half_step;
    out->half_ten = half_ten;
    return true;
}

// Whether x (m even or not) reads a number at `gap` from it.
bool reads(SignedWide gap, Wide half_step, bool even) {
    Wide far = gap < 0 ? (Wide)-gap : (Wide)gap;
    return far < half_step || (far == half_step && even);
}

// The double m * 2**k a numeral d * 10**q reads as, found without parsing
// it again: the nearest double to d times or over an exact power of ten,
// moved to the neighbour whose reading holds the numeral where it is not.
// False for a power of ten past a double's exact ones, and a power of two or
// a subnormal on the way (the parser tells those). Taken only for a plain
// form (digits on each side of any point), which the parser reads so too.
bool double_of(uint64_t d, int q, uint64_t *m_out, int *k_out, Beside *at) {
    static constexpr double kExactTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (q < -22 || q > 22) return false;
    double x = q >= 0 ? (double)d * kExactTens[q] : (double)d / kExactTens[-q];
    for (int moves = 0; moves < 3; ++moves) {
        uint64_t bits = std::bit_cast<uint64_t>(x);
        uint64_t field = bits >> 52, fraction = bits & ((uint64_t(1) << 52) - 1);
        if (field == 0 || field == 0x7ff || fraction == 0) return false;
        uint64_t m = fraction | uint64_t(1) << 52;
        int k = (int)field - 1075;
        if (!measure(d, q, m, k, at)) return false;
        if (reads(at->gap, at->half_step, (m & 1) == 0)) {
            *m_out = m;
            *k_out = k;
            return true;
        }
        x = std::nextafter(x, at->gap < 0 ? 0.0 : HUGE_VAL);
    }
    return false;
}

// Whether d * 10**q, of more than 15 digits, which the double m * 2**k reads
// (`at` measures them), is that double's shortest text: no numeral of one
// digit less reads as it (of the two nearest d, d / 10 and the next up, at
// 10**(q + 1)), and d is the numeral of its digits nearest it. A tie of two
// such is told by the double's written text.
bool shortest_digits(uint64_t d, int q, uint64_t m, int k, const Beside &at) {
    Wide far = at.gap < 0 ? (Wide)-at.gap : (Wide)at.gap;
    if (far == at.half_ten) {
        char buf[40];
        double x = std::ldexp((double)m, k);
        auto [last, written] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
        uint64_t digits = 0;
        int count = 0;
        long power = 0;
        return written == std::errc() &&
               digits_value(std::string_view(buf, (size_t)(last - buf)), &digits, &count, &power) && digits == d &&
               power == q;
    }
    if (far > at.half_ten) return false;
    bool even = (m & 1) == 0;
    SignedWide ten = (SignedWide)at.half_ten * 2, rest = (SignedWide)(d % 10);
    return !reads(at.gap - rest * ten, at.half_step, even) && !reads(at.gap + (10 - rest) * ten, at.half_step, even);
}

}  // namespace

bool double_writes_generally(std::string_view t) {
    uint64_t d = 0;
    int n = 0;
    long q = 0;
    bool plain = false;
    if (!digits_value(t, &d, &n, &q, &plain)) return false;
    if (n > 15 && plain && q >= -kLargestFive && q + 1 <= kLargestFive) {
        uint64_t m = 0;
        int k = 0;
        Beside at;
        if (double_of(d, (int)q, &m, &k, &at)) return shortest_digits(d, (int)q, m, k, at);
    }
    size_t b = !t.empty() && t[0] == '+' ? 1 : 0;
    double x;
    auto [end, ec] = std::from_chars(t.data() + b, t.data() + t.size(), x);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(x)) return false;
    if (n == 0) return true;  // zero
    long magnitude = q + n - 1;
    if (n <= 15 && magnitude > -300 && magnitude < 300) return true;
    return double_writes_by_its_text(t);
}

}  // namespace kvt::host_file
