// Element-wise loops of the vectorised MATH forms over float64/int64 buffers.
// They reproduce numpy's results bit for bit; each returns false when the
// loop raised a floating-point exception (invalid, division by zero,
// overflow, underflow), so the caller can let numpy redo the call with its
// own warnings and error settings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt::wrangle2::kernels {

enum class Unary { absolute, negative, square, sqrt, sign, floor, ceil, trunc, rint };
bool unary(Unary op, const double *in, double *out, size_t n);

// numpy's round of float64 values to `decimals` digits.
bool round(const double *in, double *out, size_t n, long decimals);

// trunc(stepper * x) / stepper
bool trunc_digits(const double *in, double *out, size_t n, double stepper);

// NaN replaced by `nan`, infinities by the largest finite values.
bool nan_to_num(const double *in, double *out, size_t n, double nan);

// One operand of a binary or variadic loop: a contiguous float64 or int64
// array, or a single number.
struct Operand {
    const void *data = nullptr;  // nullptr for a single number
    bool is_int = false;
    double value = 0.0;
};

// base ** exp in int64 for exp >= 0; false when it overflows.
bool int_power(int64_t base, int64_t exp, int64_t *out);
// base[i] ** exp for every i, exp >= 0; false when any power overflows.
bool int_powers(const int64_t *base, int64_t exp, int64_t *out, size_t n);

enum class Binary { add, subtract, multiply, divide, heaviside };
bool binary(Binary op, const Operand &a, const Operand &b, double *out, size_t n);

// Row by row over the operands, as numpy reduces a stack of columns along axis 0.
enum class Fold { sum, prod, nansum, nanprod };
bool fold(Fold op, const Operand *operands, size_t count, double *out, size_t n);

// int64 as float64, as numpy casts them; false when a value lies past
// 2**53, which float64 does not hold (the others it holds exactly).
bool ints_to_floats(const int64_t *x, double *out, size_t n);

// x op y for every row, 1 or 0, with numpy's quiet comparisons (a NaN
// raises no flag).
enum class Compare { lt, le, gt, ge, eq, ne };
void compare(Compare op, const double *x, const double *y, uint8_t *out, size_t n);

}  // namespace kvt::wrangle2::kernels
