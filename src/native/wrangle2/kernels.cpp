// Element-wise loops of the vectorised MATH forms. numpy computes each of
// these operations with one IEEE operation per element (or a fixed sequence of
// them, for round), so the same sequence here gives the same bits; functions
// whose numpy loops use their own approximations (exp, log, sin, ...) are not
// here and stay with numpy.
//
// Each loop has a portable scalar form and, on x86-64 CPUs with AVX2, a form
// with 4-lane intrinsics (no FMA: contraction would change results). NaN tests
// use unordered (quiet) compares or bit patterns, so a NaN element raises no
// floating-point flag; a raised flag tells the caller to let numpy redo the call.
#include "native/wrangle2/kernels.h"

#include "kit/float_lanes.h"

#include <cfenv>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define KVT_AVX2 1
#define AVX2 __attribute__((target("avx2")))
#endif

namespace kvt::wrangle2::kernels {

namespace {

constexpr int kRaised = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;

void clear_flags() { std::feclearexcept(FE_ALL_EXCEPT); }
bool clean() { return std::fetestexcept(kRaised) == 0; }

constexpr uint64_t kAbsMask = 0x7fffffffffffffffULL, kInfBits = 0x7ff0000000000000ULL;
inline uint64_t abs_bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b & kAbsMask;
}
inline bool nan(double x) { return abs_bits(x) > kInfBits; }
inline bool inf(double x) { return abs_bits(x) == kInfBits; }
inline bool zero(double x) { return abs_bits(x) == 0; }

// numpy's power of ten for round.
double power_of_ten(unsigned long n) {
    static const double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    if (n < 9) return p10[n];
    double r = 1e9;
    while (n-- > 9) r *= 10.;
    return r;
}

// ---------------------------------------------------------------- operations
// Each operation: scalar form `s`, and `v` over 4 lanes where AVX2 exists.

#ifdef KVT_AVX2
AVX2 inline __m256d v_sign_mask() { return _mm256_set1_pd(-0.0); }
AVX2 inline __m256d v_is_nan(__m256d x) { return _mm256_cmp_pd(x, x, _CMP_UNORD_Q); }
AVX2 inline __m256d v_is_zero(__m256d x) { return _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_EQ_OQ); }
#define VOP(body) \
    AVX2 __m256d v(__m256d x) const { body }
#define VOP2(body) \
    AVX2 __m256d v(__m256d x, __m256d y) const { body }
#else
#define VOP(body)
#define VOP2(body)
#endif

struct Abs {
    double s(double x) const { return std::fabs(x); }
    VOP(return _mm256_andnot_pd(v_sign_mask(), x);)
};
struct Neg {
    double s(double x) const { return -x; }
    VOP(return _mm256_xor_pd(v_sign_mask(), x);)
};
struct Square {
    double s(double x) const { return x * x; }
    VOP(return _mm256_mul_pd(x, x);)
};
struct Sqrt {
    double s(double x) const { return std::sqrt(x); }
    VOP(return _mm256_sqrt_pd(x);)
};
// numpy's sign: NaN stays NaN, both zeros give +0.
struct Sign {
    double s(double x) const {
        if (nan(x)) return x;
        if (zero(x)) return 0.0;
        return std::copysign(1.0, x);
    }
    VOP(__m256d one = _mm256_or_pd(_mm256_and_pd(x, v_sign_mask()), _mm256_set1_pd(1.0));
        __m256d r = _mm256_blendv_pd(one, _mm256_setzero_pd(), v_is_zero(x));
        return _mm256_blendv_pd(r, x, v_is_nan(x));)
};
struct Floor {
    double s(double x) const { return std::floor(x); }
    VOP(return _mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);)
};
struct Ceil {
    double s(double x) const { return std::ceil(x); }
    VOP(return _mm256_round_pd(x, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);)
};
struct Trunc {
    double s(double x) const { return std::trunc(x); }
    VOP(return _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);)
};
struct Rint {
    double s(double x) const { return std::rint(x); }
    VOP(return _mm256_round_pd(x, _MM_FROUND_CUR_DIRECTION);)
};
// numpy's round: x * f, rint, / f (or / f, rint, * f for negative digits).
// A whole number keeps its value at 0 or more digits, where numpy's product
// past 2**53 would round it (9007199254740991 to 9007199254740990).
struct RoundUp {
    double f;
    double s(double x) const { return std::trunc(x) == x ? x : std::rint(x * f) / f; }
    VOP(__m256d vf = _mm256_set1_pd(f);
        __m256d r = _mm256_div_pd(_mm256_round_pd(_mm256_mul_pd(x, vf), _MM_FROUND_CUR_DIRECTION), vf);
        __m256d whole = _mm256_cmp_pd(_mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), x, _CMP_EQ_OQ);
        return _mm256_blendv_pd(r, x, whole);)
};
struct RoundDown {
    double f;
    double s(double x) const { return std::rint(x / f) * f; }
    VOP(__m256d vf = _mm256_set1_pd(f);
        return _mm256_mul_pd(_mm256_round_pd(_mm256_div_pd(x, vf), _MM_FROUND_CUR_DIRECTION), vf);)
};
struct TruncDigits {
    double stepper;
    double s(double x) const { return std::trunc(stepper * x) / stepper; }
    VOP(__m256d st = _mm256_set1_pd(stepper);
        return _mm256_div_pd(_mm256_round_pd(_mm256_mul_pd(st, x), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), st);)
};
struct NanToNum {
    double nan_value;
    double s(double x) const {
        if (nan(x)) return nan_value;
        if (inf(x)) return std::copysign(__DBL_MAX__, x);
        return x;
    }
    VOP(__m256d is_inf = _mm256_cmp_pd(_mm256_andnot_pd(v_sign_mask(), x), _mm256_set1_pd(HUGE_VAL), _CMP_EQ_OQ);
        __m256d big = _mm256_or_pd(_mm256_and_pd(x, v_sign_mask()), _mm256_set1_pd(__DBL_MAX__));
        __m256d r = _mm256_blendv_pd(x, big, is_inf);
        return _mm256_blendv_pd(r, _mm256_set1_pd(nan_value), v_is_nan(x));)
};

struct Add {
    double s(double x, double y) const { return x + y; }
    VOP2(return _mm256_add_pd(x, y);)
};
struct Sub {
    double s(double x, double y) const { return x - y; }
    VOP2(return _mm256_sub_pd(x, y);)
};
struct Mul {
    double s(double x, double y) const { return x * y; }
    VOP2(return _mm256_mul_pd(x, y);)
};
struct Div {
    double s(double x, double y) const { return x / y; }
    VOP2(return _mm256_div_pd(x, y);)
};
// numpy's heaviside: NaN for NaN, h0 at zero.
struct Heaviside {
    double s(double x, double h0) const {
        if (nan(x)) return x;
        if (zero(x)) return h0;
        return std::signbit(x) ? 0.0 : 1.0;
    }
    VOP2(__m256d r = _mm256_blendv_pd(_mm256_set1_pd(1.0), _mm256_setzero_pd(), x);
         r = _mm256_blendv_pd(r, y, v_is_zero(x)); return _mm256_blendv_pd(r, x, v_is_nan(x));)
};
// Folds: the accumulator is the first operand. NaN values count as the identity.
struct NanAdd {
    double s(double acc, double x) const { return nan(x) ? acc + 0.0 : acc + x; }
    VOP2(return _mm256_add_pd(x, _mm256_blendv_pd(y, _mm256_setzero_pd(), v_is_nan(y)));)
};
struct NanMul {
    double s(double acc, double x) const { return nan(x) ? acc * 1.0 : acc * x; }
    VOP2(return _mm256_mul_pd(x, _mm256_blendv_pd(y, _mm256_set1_pd(1.0), v_is_nan(y)));)
};

// ---------------------------------------------------------------- loops

#ifdef KVT_AVX2
using kit::lanes::has_avx2;

template <class Op>
AVX2 void map_avx2(const Op &op, const double *in, double *out, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, op.v(_mm256_loadu_pd(in + i)));
    for (; i < n; ++i) out[i] = op.s(in[i]);
}

// a and b: arrays, or nullptr for the single values av and bv.
template <class Op>
AVX2 void map2_avx2(const Op &op, const double *a, double av, const double *b, double bv, double *out, size_t n) {
    const __m256d va = _mm256_set1_pd(av), vb = _mm256_set1_pd(bv);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d x = a ? _mm256_loadu_pd(a + i) : va;
        __m256d y = b ? _mm256_loadu_pd(b + i) : vb;
        _mm256_storeu_pd(out + i, op.v(x, y));
    }
    for (; i < n; ++i) out[i] = op.s(a ? a[i] : av, b ? b[i] : bv);
}
#endif

template <class Op>
void map(const Op &op, const double *in, double *out, size_t n) {
#ifdef KVT_AVX2
    if (has_avx2()) return map_avx2(op, in, out, n);
#endif
    for (size_t i = 0; i < n; ++i) out[i] = op.s(in[i]);
}

// Element i of an operand as a double, as numpy casts int64 to float64.
inline double at(const Operand &o, size_t i) {
    if (!o.data) return o.value;
    return o.is_int ? (double)((const int64_t *)o.data)[i] : ((const double *)o.data)[i];
}

template <class Op>
void map2(const Op &op, const Operand &a, const Operand &b, double *out, size_t n) {
#ifdef KVT_AVX2
    if (has_avx2() && !a.is_int && !b.is_int)
        return map2_avx2(op, (const double *)a.data, a.value, (const double *)b.data, b.value, out, n);
#endif
    for (size_t i = 0; i < n; ++i) out[i] = op.s(at(a, i), at(b, i));
}

// out = op(out, operand), in place, operand after operand.
template <class Op>
void fold_all(const Op &op, const Operand *ops, size_t count, double *out, size_t n, double start) {
    for (size_t j = 0; j < n; ++j) out[j] = start;
    for (size_t k = 0; k < count; ++k) map2(op, Operand{out, false, 0.0}, ops[k], out, n);
}

}  // namespace

bool unary(Unary op, const double *in, double *out, size_t n) {
    clear_flags();
    switch (op) {
        case Unary::absolute:
            map(Abs{}, in, out, n);
            break;
        case Unary::negative:
            map(Neg{}, in, out, n);
            break;
        case Unary::square:
            map(Square{}, in, out, n);
            break;
        case Unary::sqrt:
            map(Sqrt{}, in, out, n);
            break;
        case Unary::sign:
            map(Sign{}, in, out, n);
            break;
        case Unary::floor:
            map(Floor{}, in, out, n);
            break;
        case Unary::ceil:
            map(Ceil{}, in, out, n);
            break;
        case Unary::trunc:
            map(Trunc{}, in, out, n);
            break;
        case Unary::rint:
            map(Rint{}, in, out, n);
            break;
    }
    return clean();
}

bool round(const double *in, double *out, size_t n, long decimals) {
    clear_flags();
    if (decimals >= 0)
        map(RoundUp{power_of_ten((unsigned long)decimals)}, in, out, n);
    else
        map(RoundDown{power_of_ten((unsigned long)-decimals)}, in, out, n);
    return clean();
}

bool trunc_digits(const double *in, double *out, size_t n, double stepper) {
    clear_flags();
    map(TruncDigits{stepper}, in, out, n);
    return clean();
}

bool nan_to_num(const double *in, double *out, size_t n, double nan_value) {
    clear_flags();
    map(NanToNum{nan_value}, in, out, n);
    return clean();
}

bool binary(Binary op, const Operand &a, const Operand &b, double *out, size_t n) {
    clear_flags();
    switch (op) {
        case Binary::add:
            map2(Add{}, a, b, out, n);
            break;
        case Binary::subtract:
            map2(Sub{}, a, b, out, n);
            break;
        case Binary::multiply:
            map2(Mul{}, a, b, out, n);
            break;
        case Binary::divide:
            map2(Div{}, a, b, out, n);
            break;
        case Binary::heaviside:
            map2(Heaviside{}, a, b, out, n);
            break;
    }
    return clean();
}

bool fold(Fold op, const Operand *operands, size_t count, double *out, size_t n) {
    clear_flags();
    switch (op) {
        case Fold::sum:
            fold_all(Add{}, operands, count, out, n, 0.0);
            break;
        case Fold::prod:
            fold_all(Mul{}, operands, count, out, n, 1.0);
            break;
        case Fold::nansum:
            fold_all(NanAdd{}, operands, count, out, n, 0.0);
            break;
        case Fold::nanprod:
            fold_all(NanMul{}, operands, count, out, n, 1.0);
            break;
    }
    return clean();
}

bool int_power(int64_t base, int64_t exp, int64_t *out) {
    int64_t result = 1;
    while (exp > 0) {
        if ((exp & 1) && __builtin_mul_overflow(result, base, &result)) return false;
        exp >>= 1;
        // a square still to be multiplied in that overflows makes the power overflow
        if (exp && __builtin_mul_overflow(base, base, &base)) return false;
    }
    *out = result;
    return true;
}

namespace {

// The largest b with b ** exp within int64, for exp >= 2: bases within it
// cannot overflow on the way either (each step is at most the power).
int64_t power_bound(int64_t exp) {
    if (exp >= 63) return 1;
    int64_t b = (int64_t)std::pow(9223372036854775807.0, 1.0 / (double)exp), t;
    while (b > 1 && !int_power(b, exp, &t)) --b;
    while (int_power(b + 1, exp, &t)) ++b;
    return b;
}

// The power by squaring, starting from the lowest set bit of exp (> 0); `mul`
// is a wrapping multiply, so the caller checks the range first.
template <class T, class Mul>
inline T wrapping_power(T x, int64_t exp, Mul mul) {
    while (!(exp & 1)) {
        x = mul(x, x);
        exp >>= 1;
    }
    T r = x;
    while (exp >>= 1) {
        x = mul(x, x);
        if (exp & 1) r = mul(r, x);
    }
    return r;
}

inline int64_t wrapping_mul(int64_t a, int64_t b) { return (int64_t)((uint64_t)a * (uint64_t)b); }

// The powers of one block, each checked with the overflow flag, or-ed without a
// branch per element; false when one overflowed.
bool checked_powers(const int64_t *b, int64_t exp, int64_t *o, size_t m) {
    bool past = false;
    if (exp == 2) {
        for (size_t i = 0; i < m; ++i) past |= __builtin_mul_overflow(b[i], b[i], &o[i]);
        return !past;
    }
    for (size_t i = 0; i < m; ++i) {
        int64_t x = b[i], r = 1;
        for (int64_t e = exp; e > 0;) {
            if (e & 1) past |= __builtin_mul_overflow(r, x, &r);
            e >>= 1;
            if (e) past |= __builtin_mul_overflow(x, x, &x);
        }
        o[i] = r;
    }
    return !past;
}

#ifdef KVT_AVX2
// The low 64 bits of four products (AVX2 has no 64-bit multiply).
AVX2 inline __m256i v_mul64(__m256i a, __m256i b) {
    __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                     _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
    return _mm256_add_epi64(_mm256_mul_epu32(a, b), _mm256_slli_epi64(cross, 32));
}

// The powers of a block whose bases all lie within +-bound, as wrapping
// multiplies; false (the block to be redone with the flags) when one does not.
AVX2 bool bounded_powers_avx2(const int64_t *b, int64_t exp, int64_t bound, int64_t *o, size_t m) {
    const __m256i hi = _mm256_set1_epi64x(bound), lo = _mm256_set1_epi64x(-bound);
    __m256i out_of_range = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        __m256i x = _mm256_loadu_si256((const __m256i *)(b + i));
        out_of_range = _mm256_or_si256(out_of_range,
                                       _mm256_or_si256(_mm256_cmpgt_epi64(x, hi), _mm256_cmpgt_epi64(lo, x)));
        _mm256_storeu_si256((__m256i *)(o + i), wrapping_power(x, exp, v_mul64));
    }
    bool past = !_mm256_testz_si256(out_of_range, out_of_range);
    for (; i < m; ++i) {
        past |= b[i] > bound || b[i] < -bound;
        o[i] = wrapping_power(b[i], exp, wrapping_mul);
    }
    return !past;
}
#endif

}  // namespace

// Block by block: where the processor has AVX2 and every base of the block is
// within the power's bound, four lanes of wrapping multiplies; else the
// checked multiplies. A block that overflowed ends the work.
bool int_powers(const int64_t *base, int64_t exp, int64_t *out, size_t n) {
    if (exp <= 1) {
        for (size_t i = 0; i < n; ++i) out[i] = exp ? base[i] : 1;
        return true;
    }
    constexpr size_t kBlock = 4096;
#ifdef KVT_AVX2
    const bool lanes = has_avx2();
    const int64_t bound = power_bound(exp);
#endif
    for (size_t at = 0; at < n; at += kBlock) {
        const size_t m = n - at < kBlock ? n - at : kBlock;
#ifdef KVT_AVX2
        if (lanes && bounded_powers_avx2(base + at, exp, bound, out + at, m)) continue;
#endif
        if (!checked_powers(base + at, exp, out + at, m)) return false;
    }
    return true;
}

// ---------------------------------------------------------------- casts and comparisons of a plan

namespace {

constexpr int64_t kHeldInts = int64_t(1) << 53;

// numpy's quiet comparisons: a NaN operand raises no flag.
template <Compare op>
inline uint8_t compared(double x, double y) {
    if constexpr (op == Compare::lt) return std::isless(x, y);
    if constexpr (op == Compare::le) return std::islessequal(x, y);
    if constexpr (op == Compare::gt) return std::isgreater(x, y);
    if constexpr (op == Compare::ge) return std::isgreaterequal(x, y);
    if constexpr (op == Compare::eq) return x == y;
    return x != y;
}

#ifdef KVT_AVX2
AVX2 bool ints_to_floats_avx2(const int64_t *x, double *out, size_t n) {
    const __m256i hi = _mm256_set1_epi64x(kHeldInts), lo = _mm256_set1_epi64x(-kHeldInts);
    __m256i past = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256i v = _mm256_loadu_si256((const __m256i *)(x + i));
        past = _mm256_or_si256(past, _mm256_or_si256(_mm256_cmpgt_epi64(v, hi), _mm256_cmpgt_epi64(lo, v)));
        _mm256_storeu_pd(out + i, kit::lanes::int64_to_double(v));
    }
    bool held = _mm256_testz_si256(past, past);
    for (; i < n; ++i) {
        held &= x[i] <= kHeldInts && x[i] >= -kHeldInts;
        out[i] = (double)x[i];
    }
    return held;
}

// The quiet predicates (ordered, or unordered for !=), as the scalar forms compare.
template <Compare op>
AVX2 void compare_avx2(const double *x, const double *y, uint8_t *out, size_t n) {
    constexpr int predicate = op == Compare::lt   ? _CMP_LT_OQ
                              : op == Compare::le ? _CMP_LE_OQ
                              : op == Compare::gt ? _CMP_GT_OQ
                              : op == Compare::ge ? _CMP_GE_OQ
                              : op == Compare::eq ? _CMP_EQ_OQ
                                                  : _CMP_NEQ_UQ;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        int bits = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i), predicate));
        std::memcpy(out + i, &kit::lanes::kBytes[bits], 4);
    }
    for (; i < n; ++i) out[i] = compared<op>(x[i], y[i]);
}
#endif

template <Compare op>
void compare_as(const double *x, const double *y, uint8_t *out, size_t n) {
#ifdef KVT_AVX2
    if (has_avx2()) return compare_avx2<op>(x, y, out, n);
#endif
    for (size_t i = 0; i < n; ++i) out[i] = compared<op>(x[i], y[i]);
}

}  // namespace

bool ints_to_floats(const int64_t *x, double *out, size_t n) {
#ifdef KVT_AVX2
    if (has_avx2()) return ints_to_floats_avx2(x, out, n);
#endif
    bool held = true;
    for (size_t i = 0; i < n; ++i) {
        held &= x[i] <= kHeldInts && x[i] >= -kHeldInts;
        out[i] = (double)x[i];
    }
    return held;
}

void compare(Compare op, const double *x, const double *y, uint8_t *out, size_t n) {
    switch (op) {
        case Compare::lt: return compare_as<Compare::lt>(x, y, out, n);
        case Compare::le: return compare_as<Compare::le>(x, y, out, n);
        case Compare::gt: return compare_as<Compare::gt>(x, y, out, n);
        case Compare::ge: return compare_as<Compare::ge>(x, y, out, n);
        case Compare::eq: return compare_as<Compare::eq>(x, y, out, n);
        case Compare::ne: return compare_as<Compare::ne>(x, y, out, n);
    }
}

}  // namespace kvt::wrangle2::kernels
