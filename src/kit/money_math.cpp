// Money in 128-bit scaled integers: Decimals as their parts (a signed
// coefficient below 10**38 and an exponent) added, multiplied, divided,
// rounded to a multiple and spread (a variance, a standard deviation, a
// square root) as the language's decimal gives them, with no Python object in
// sight. Each answers false wherever its result needs what only the decimal
// module does (more than 38 digits, a rounding these steps don't make), and
// the caller then takes the module's own way. Decimals are read and made in
// decimal_objects.cpp.
#include "kit/money_math.h"

#include <algorithm>
#include <cstdint>

namespace kit {

bool exact_parts(DecimalParts x, DecimalParts y, DecimalOp op, DecimalParts *r) {
    constexpr __int128 kBound = kCoefficientBound;
    if (op == DecimalOp::remainder) {
        // both at the lesser exponent, truncated as Decimal's % is, then
        // floored: a remainder of the other sign than the divisor's takes the
        // divisor once more, and a zero takes the divisor's sign
        if (y.coefficient == 0) return false;
        int64_t low = std::min(x.exponent, y.exponent);
        for (DecimalParts *v : {&x, &y}) {
            int64_t shift = v->exponent - low;
            if (v->coefficient != 0 && (shift > 38 || __builtin_mul_overflow(v->coefficient, (__int128)powers_of_ten()[shift],
                                                                              &v->coefficient)))
                return false;
        }
        __int128 rest = x.coefficient % y.coefficient;
        if (rest != 0 && (rest < 0) != (y.coefficient < 0)) rest += y.coefficient;
        r->coefficient = rest;
        r->exponent = low;
        r->negative = rest != 0 ? rest < 0 : y.coefficient < 0;
    } else if (op == DecimalOp::multiply) {
        // (most money: a product of 64 bits, without the 128-bit multiplication's checks)
        int64_t product;
        bool narrow = x.coefficient == (int64_t)x.coefficient && y.coefficient == (int64_t)y.coefficient &&
                      !__builtin_mul_overflow((int64_t)x.coefficient, (int64_t)y.coefficient, &product);
        if (narrow) r->coefficient = product;
        else if (__builtin_mul_overflow(x.coefficient, y.coefficient, &r->coefficient)) return false;
        r->exponent = x.exponent + y.exponent;
        r->negative = x.negative != y.negative;  // a zero too: -0.00 * 3 is -0.00
    } else {
        if (op == DecimalOp::subtract) {
            y.coefficient = -y.coefficient;
            y.negative = !y.negative;
        }
        // both at the lesser exponent
        DecimalParts &high = x.exponent > y.exponent ? x : y;
        int64_t shift = high.exponent - std::min(x.exponent, y.exponent);
        if (high.coefficient != 0) {
            if (shift > 38) return false;
            if (__builtin_mul_overflow(high.coefficient, (__int128)powers_of_ten()[shift], &high.coefficient))
                return false;
        }
        if (__builtin_add_overflow(x.coefficient, y.coefficient, &r->coefficient)) return false;
        r->exponent = std::min(x.exponent, y.exponent);
        // a sum of zero is -0 only where both are negative (-0.00 + -0 is -0.00, 1 - 1 is 0)
        r->negative = r->coefficient < 0 || (r->coefficient == 0 && x.negative && y.negative);
    }
    return r->coefficient < kBound && r->coefficient > -kBound && r->exponent <= kNativeExponent &&
           r->exponent >= -kNativeExponent;
}

namespace {

int bits_of(unsigned __int128 v) {
    uint64_t high = (uint64_t)(v >> 64), low = (uint64_t)v;
    return high ? 128 - __builtin_clzll(high) : low ? 64 - __builtin_clzll(low) : 0;
}

// The digits of a coefficient below 10**38 (1 for zero): from its bits
// (1233 / 4096 is just below log10(2)), then one comparison.
int coefficient_digits(unsigned __int128 c) {
    int t = (bits_of(c) * 1233) >> 12;
    return std::clamp(t + (c >= powers_of_ten()[t]), 1, 38);
}

unsigned __int128 magnitude(__int128 c) { return c < 0 ? -(unsigned __int128)c : (unsigned __int128)c; }

// c * 10**k below 10**38; false where it passes.
bool scaled(__int128 c, int64_t k, __int128 *out) {
    if (c == 0 || k == 0) {
        *out = c;
        return true;
    }
    if (k < 0 || k > 38 || __builtin_mul_overflow(c, (__int128)powers_of_ten()[k], out)) return false;
    return *out < kCoefficientBound && *out > -kCoefficientBound;
}

}  // namespace

bool quotient_parts(const DecimalParts &x, const DecimalParts &y, DecimalParts *r, bool *exact_out) {
    unsigned __int128 mag = magnitude(x.coefficient), divisor = magnitude(y.coefficient);
    const unsigned __int128 *p = powers_of_ten();
    int digits = coefficient_digits(mag), divisor_digits = coefficient_digits(divisor);
    if (divisor == 0 || digits > kQuotientDigits || divisor_digits > 10) return false;
    unsigned __int128 q = 0, rest = 0;
    int64_t k = 0;
    // exact where the divisor's factors other than 2 and 5 divide x; then
    // as many places as its twos and fives need at most (a divisor of 10
    // digits and most money in 64 bits, without 128-bit divisions)
    uint64_t d = (uint64_t)divisor, other = d;
    int64_t twos = __builtin_ctzll(other), fives = 0;
    other >>= twos;
    while (other % 5 == 0) other /= 5, ++fives;
    int64_t places = std::max(twos, fives);
    bool narrow = digits + places <= 19;
    uint64_t left;
    bool exact = narrow ? (uint64_t)mag % other == 0 : (divide_small(mag, other, &left), left == 0);
    if (exact && digits + places > 38) return false;
    if (exact && narrow) {
        uint64_t m = (uint64_t)mag;
        for (k = 0; k <= places; ++k)
            if ((m * (uint64_t)p[k]) % d == 0) break;
        q = (m * (uint64_t)p[k]) / d;
    } else if (exact) {
        for (k = 0; k <= places; ++k)
            if (q = divide_small(mag * p[k], d, &left), left == 0) break;
        exact = coefficient_digits(q) <= kQuotientDigits;
    }
    if (!exact) {
        // 28 digits of the quotient, rounded half to even
        k = kQuotientDigits - digits + divisor_digits;
        q = divide_small(mag * p[k], d, &left);
        if (q >= p[kQuotientDigits]) --k, q = divide_small(mag * p[k], d, &left);
        rest = left;
        if (2 * rest > divisor || (2 * rest == divisor && (q & 1))) ++q;
        if (q == p[kQuotientDigits]) q = p[kQuotientDigits - 1], --k;
    }
    r->negative = x.negative != y.negative;
    r->coefficient = r->negative ? -(__int128)q : (__int128)q;
    r->exponent = x.exponent - y.exponent - k;
    if (exact_out) *exact_out = exact;
    return in_native_range(*r);
}

bool row_mean(const DecimalParts *v, size_t n, DecimalParts *r) {
    DecimalParts total = v[0], count;
    for (size_t i = 1; i < n; ++i)
        if (!exact_parts(total, v[i], DecimalOp::add, &total)) return false;
    count.coefficient = (__int128)n;
    return quotient_parts(total, count, r);
}

bool passes(const DecimalParts &a, const DecimalParts &b, bool larger, bool *known) {
    int64_t low = std::min(a.exponent, b.exponent);
    __int128 x, y;
    *known = scaled(a.coefficient, a.exponent - low, &x) && scaled(b.coefficient, b.exponent - low, &y);
    return *known && (larger ? x > y : x < y);
}

bool row_multiple(DecimalParts d, DecimalParts s, bool up, DecimalParts *r) {
    const unsigned __int128 *p = powers_of_ten();
    // the integral value: the quotient floored (ceiled), at the exponent an
    // exact quotient of an exponent of 0 or more keeps
    __int128 i;
    int64_t exponent = 0;
    if (s.coefficient == 0) {
        if (!scaled(d.coefficient, std::max<int64_t>(d.exponent, 0), &i)) return false;
        if (d.exponent < 0) {
            if (-d.exponent > 38) return false;
            __int128 unit = (__int128)p[-d.exponent], rest = i % unit;
            i /= unit;
            if (rest != 0 && (rest < 0) != up) i += up ? 1 : -1;
        }
        if (coefficient_digits(magnitude(i)) > kQuotientDigits) return false;
    } else {
        int64_t low = std::min(d.exponent, s.exponent);
        __int128 dd, ss;
        if (!scaled(d.coefficient, d.exponent - low, &dd) || !scaled(s.coefficient, s.exponent - low, &ss)) return false;
        i = dd / ss;
        __int128 rest = dd % ss;
        if (rest != 0 && (rest < 0) != up) i += up ? 1 : -1;
        if (magnitude(i) >= p[26]) return false;
        int64_t ideal = d.exponent - s.exponent;
        if (rest == 0 && ideal > 0) {
            if (i == 0) {
                exponent = ideal;
            } else {
                while (exponent < ideal && i % 10 == 0) i /= 10, ++exponent;
            }
        }
        unsigned __int128 product;
        if (__builtin_mul_overflow(magnitude(i), (unsigned __int128)s.coefficient, &product) ||
            product >= p[kQuotientDigits])
            return false;
        i = (__int128)product;
        exponent += s.exponent;
    }
    // the sign of `d` throughout (the ceiling of -0.25 by 0.5 is -0.0)
    r->negative = d.negative;
    r->coefficient = d.negative ? -magnitude(i) : magnitude(i);
    r->exponent = exponent;
    return in_native_range(*r);
}

// ---- variance and standard deviation, of a sample or of a population
//
// As the language's statistics module gives them for Decimals: the sum of
// the squared deviations exactly, as a fraction, then one division in 28
// digits (a variance) or the correctly rounded root of that fraction (a
// deviation). With the values as counts c of 10**e, e the least of their
// exponents, the mean square is N / D * 10**(2e), where N = n * sum(c**2) -
// sum(c)**2 and D = n * (n - 1) for a sample, n**2 for a population.

namespace {

// Unsigned integers below 2**256, as much of them as the root needs.
struct U256 {
    uint64_t w[4] = {};  // least significant first
};

U256 u256(unsigned __int128 v) {
    U256 r;
    r.w[0] = (uint64_t)v;
    r.w[1] = (uint64_t)(v >> 64);
    return r;
}

// a * b of two values below 2**128.
U256 product(unsigned __int128 a, unsigned __int128 b) {
    const uint64_t x[2] = {(uint64_t)a, (uint64_t)(a >> 64)}, y[2] = {(uint64_t)b, (uint64_t)(b >> 64)};
    U256 r;
    for (int i = 0; i < 2; ++i) {
        unsigned __int128 carry = 0;
        for (int j = 0; j < 2; ++j) {
            unsigned __int128 t = (unsigned __int128)x[i] * y[j] + r.w[i + j] + carry;
            r.w[i + j] = (uint64_t)t;
            carry = t >> 64;
        }
        r.w[i + 2] = (uint64_t)carry;
    }
    return r;
}

// *a *= m; false where the product passes 2**256.
bool times(U256 *a, uint64_t m) {
    unsigned __int128 carry = 0;
    for (uint64_t &w : a->w) {
        unsigned __int128 t = (unsigned __int128)w * m + carry;
        w = (uint64_t)t;
        carry = t >> 64;
    }
    return carry == 0;
}

int compare(const U256 &a, const U256 &b) {
    for (int i = 3; i >= 0; --i)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}

// a - b (a >= b) as a double.
double difference(const U256 &a, const U256 &b) {
    U256 d;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned __int128 t = (unsigned __int128)a.w[i] - b.w[i] - borrow;
        d.w[i] = (uint64_t)t;
        borrow = (t >> 64) != 0;
    }
    double v = 0;
    for (int i = 3; i >= 0; --i) v = v * 18446744073709551616.0 + (double)d.w[i];
    return v;
}

// s**2 * d; false where it passes 2**256.
bool square_times(unsigned __int128 s, uint64_t d, U256 *out) {
    *out = product(s, s);
    return times(out, d);
}

// The square root of N / D * 10**(2e) (N > 0) in 28 digits: `*c` the 28
// digits of the decimal nearest it, times 10**`*exponent`; `*whole` where
// that is the root exactly. False where the root lies halfway between two
// such decimals and where the integers pass 256 bits.
bool nearest_root(unsigned __int128 N, uint64_t D, int64_t e, unsigned __int128 *c_out, int64_t *exponent_out,
                  bool *whole_out) {
    constexpr int digits = kQuotientDigits;
    const unsigned __int128 *p = powers_of_ten();
    static const auto *tens = [] {
        static double t[64];
        for (int i = 0; i < 64; ++i) t[i] = std::pow(10.0, (double)i);
        return t;
    }();
    // s = isqrt(N * 10**(2j) / D) of 28 digits: the root's first, s**2 * D <=
    // target < (s + 1)**2 * D; j told from the floats' root, one more or less
    // where that was at a power of ten
    double root = std::sqrt((double)N / (double)D);
    if (!(root > 0)) return false;
    int64_t j = digits - 1 - (int64_t)std::floor(std::log10(root));
    U256 target, square, next;
    unsigned __int128 s = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3 || j < 0 || j >= 64) return false;
        target = u256(N);
        for (int64_t k = 2 * j; k > 0; k -= 19)
            if (!times(&target, (uint64_t)p[std::min<int64_t>(k, 19)])) return false;
        // from the floats' root (within 2**-51 of it: 2**42 for a root of
        // 10**28), one step of Newton's from the exact remainder (within a
        // unit then), then to the unit
        double estimate = root * tens[j];
        if (!(estimate >= 1 && estimate < 1e30)) return false;
        s = (unsigned __int128)estimate;
        if (!square_times(s, D, &square)) return false;
        double step = compare(square, target) <= 0 ? difference(target, square) : -difference(square, target);
        step /= 2.0 * (double)s * (double)D;
        if (!(std::fabs(step) < 1e18)) return false;
        s += (__int128)std::llround(step);
        for (int turn = 0;; ++turn) {
            if (turn == 8 || !square_times(s, D, &square)) return false;
            if (compare(square, target) > 0) {
                --s;
                continue;
            }
            if (!square_times(s + 1, D, &next)) return false;
            if (compare(next, target) <= 0) {
                ++s;
                continue;
            }
            break;
        }
        if (s >= p[digits]) --j;
        else if (s < p[digits - 1]) ++j;
        else break;
    }
    bool whole = compare(square, target) == 0;  // the root is s * 10**-j exactly
    // the root against s + 1/2: (2s + 1)**2 * D against 4 * target
    U256 middle = product(2 * s + 1, 2 * s + 1), quadruple = target;
    if (!times(&middle, D) || !times(&quadruple, 4)) return false;
    int side = compare(quadruple, middle);
    if (side == 0) return false;  // halfway
    unsigned __int128 c = s;
    int64_t exponent = e - j;
    if (side > 0 && ++c == p[digits]) {
        c = p[digits - 1];
        ++exponent;
    }
    *c_out = c;
    *exponent_out = exponent;
    *whole_out = whole;
    return true;
}

// c * 10**at, positive, as parts: false past the exponents made natively.
bool positive_parts(unsigned __int128 c, int64_t at, DecimalParts *r) {
    r->negative = false;
    r->coefficient = (__int128)c;
    r->exponent = at;
    return in_native_range(*r);
}

// c * 10**exponent (c > 0) as t * 10**g, t without trailing zeros.
void without_trailing_zeros(unsigned __int128 c, int64_t exponent, unsigned __int128 *t, int64_t *g) {
    *t = c;
    *g = exponent;
    for (uint64_t last = 0;; ++*g) {
        unsigned __int128 shorter = divide_small(*t, 10, &last);
        if (last != 0) break;
        *t = shorter;
    }
}

// The square root of N / D * 10**(2e) (N > 0) as the statistics module
// gives it for Decimals in 28 digits: the decimal of 28 digits nearest the
// exact root, written with all of them; where that root is exact with fewer
// digits and its square has at most 28 (so that the quotient is that square
// exactly), as Decimal's sqrt writes it: at its ideal exponent, half the
// quotient's, or the lowest 28 digits allow. False where the decimal
// module's own steps must tell it (an exact root halfway between two such
// decimals, a nearest decimal with trailing zeros that may be the exact root
// of the rounded quotient) and where the integers pass 256 bits.
bool spread_root(unsigned __int128 N, uint64_t D, int64_t e, DecimalParts *r) {
    constexpr int digits = kQuotientDigits;
    const unsigned __int128 *p = powers_of_ten();
    unsigned __int128 c, t;
    int64_t exponent, g;
    bool whole;
    if (!nearest_root(N, D, e, &c, &exponent, &whole)) return false;
    // the last digit of c (below 2**96), from its halves (2**64 ends in 6),
    // each x % 10 as x less ten times its tenth, x * ceil(2**67 / 10) / 2**67
    auto last_digit = [](uint64_t x) {
        return x - 10 * (uint64_t)(((unsigned __int128)x * 0xCCCCCCCCCCCCCCCDull) >> 67);
    };
    if (last_digit(last_digit((uint64_t)c) + 6 * last_digit((uint64_t)(c >> 64))) != 0)
        return positive_parts(c, exponent, r);  // all digits: its square has more than 28
    // c * 10**exponent as t * 10**g, of k digits
    without_trailing_zeros(c, exponent, &t, &g);
    int k = coefficient_digits(t);
    if (k > 19 || coefficient_digits(t * t) > digits) return positive_parts(c, exponent, r);
    if (!whole) return false;
    // the exact quotient t**2 * 10**(2g), at the exponent nearest 0 its digits allow, and its root
    int64_t quotient = 2 * g < 0 ? 2 * g : std::max<int64_t>(0, coefficient_digits(t * t) + 2 * g - digits);
    int64_t at = std::max<int64_t>(quotient < 0 ? g : quotient / 2, k + g - digits);
    return positive_parts(t * p[g - at], at, r);
}

// The reach of a root's exponent made natively: well within the default
// context's exponents (+-999999), which the caller's context must have.
constexpr int64_t kRootExponent = 900000;

}  // namespace

bool root_parts(const DecimalParts &x, DecimalParts *r) {
    constexpr int digits = kQuotientDigits;
    const unsigned __int128 *p = powers_of_ten();
    int64_t ideal = x.exponent >= 0 ? x.exponent / 2 : -((1 - x.exponent) / 2);  // floor(exponent / 2)
    if (ideal > kRootExponent || ideal < -kRootExponent) return false;
    if (x.coefficient == 0) {
        *r = x;
        r->exponent = ideal;
        return in_native_range(*r);
    }
    if (x.coefficient < 0 || coefficient_digits(magnitude(x.coefficient)) > 37) return false;
    // x = N * 10**(2 * ideal), N its coefficient or ten times it
    unsigned __int128 N = (unsigned __int128)x.coefficient * (x.exponent - 2 * ideal == 1 ? 10 : 1), c, t;
    int64_t exponent, g;
    bool whole;
    if (!nearest_root(N, 1, ideal, &c, &exponent, &whole)) return false;
    if (!whole) return positive_parts(c, exponent, r);
    without_trailing_zeros(c, exponent, &t, &g);
    int64_t at = std::max<int64_t>(ideal, coefficient_digits(t) + g - digits);
    return positive_parts(t * p[g - at], at, r);
}

bool spread_parts(const DecimalParts *v, size_t n, bool sample, bool root, DecimalParts *r) {
    if (n < (sample ? 2u : 1u) || n > 50000) return false;
    int64_t least = v[0].exponent, most = least;
    for (size_t i = 0; i < n; ++i) {
        least = std::min(least, v[i].exponent);
        most = std::max(most, v[i].exponent);
        if (coefficient_digits(magnitude(v[i].coefficient)) > kQuotientDigits) return false;
    }
    if (least > 0 || least < -kExactDigits || most > kExactDigits - 38) return false;
    __int128 sum = 0, squares = 0, c, square;
    for (size_t i = 0; i < n; ++i)
        if (!scaled(v[i].coefficient, v[i].exponent - least, &c) || __builtin_mul_overflow(c, c, &square) ||
            __builtin_add_overflow(squares, square, &squares) || __builtin_add_overflow(sum, c, &sum))
            return false;
    __int128 total, sum_squared, N;
    if (__builtin_mul_overflow((__int128)n, squares, &total) || __builtin_mul_overflow(sum, sum, &sum_squared) ||
        __builtin_sub_overflow(total, sum_squared, &N))
        return false;
    auto D = (uint64_t)(sample ? n * (n - 1) : n * n);
    if (N == 0) {
        // 0 / D, of the ideal exponent 0; its root that of Decimal('0.0')
        *r = DecimalParts();
        r->exponent = root ? -1 : 0;
        return true;
    }
    if (root) return spread_root((unsigned __int128)N, D, least, r);
    // Decimal(N) / Decimal(D * 10**-2e): exact at the ideal exponent 0 where it holds, else 28 digits
    DecimalParts x, y;
    x.coefficient = N;
    x.exponent = 2 * least;
    y.coefficient = (__int128)D;
    bool exact = false;
    if (!quotient_parts(x, y, r, &exact)) return false;
    // (a quotient of a positive N: its coefficient is positive)
    for (uint64_t last = 0; exact && r->exponent < 0; ++r->exponent) {
        auto shorter = (__int128)divide_small((unsigned __int128)r->coefficient, 10, &last);
        if (last != 0) break;
        r->coefficient = shorter;
    }
    return true;
}

}  // namespace kit
