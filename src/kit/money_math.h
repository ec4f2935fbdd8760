// The arithmetic of Decimals as their parts, in 128-bit scaled integers
// (money_math.cpp), for the kit's units on money; not for modules.
#pragma once

#include "kit/decimal_parts.h"

namespace kit {

// x <op> y exactly, as the language's decimal gives it in an exact context;
// false where the result has more than 38 digits or an exponent past
// kNativeExponent.
bool exact_parts(DecimalParts x, DecimalParts y, DecimalOp op, DecimalParts *r);

// x / y in 28 digits, rounding half to even, at the places the language's
// division gives (the exponent x's less y's where the quotient is exact
// there, else the fewest more that hold it): `y` a divisor other than zero
// of up to 10 digits. False where x has more than 28 digits (the division's
// context then has more) or y more than 10. `*exact` tells whether the
// quotient is exact (else rounded to 28 digits).
bool quotient_parts(const DecimalParts &x, const DecimalParts &y, DecimalParts *r, bool *exact_out = nullptr);

// The mean of `n` Decimals: their exact sum divided by n (quotient_parts).
bool row_mean(const DecimalParts *v, size_t n, DecimalParts *r);

// Whether a < b (`less`) or a > b; false where the two can't be aligned
// natively (`*known` false then).
bool passes(const DecimalParts &a, const DecimalParts &b, bool larger, bool *known);

// The multiple of significance `s` (0 <= s <= 1) below (above, `up`) `d`,
// as the language's decimal gives d / s, to an integral value and times s
// again in 28 digits rounding toward minus (plus) infinity; a zero `s` rounds
// to a whole number (quantize). False where a step would round (a quotient
// of 26 digits or more, a product past 28 digits).
bool row_multiple(DecimalParts d, DecimalParts s, bool up, DecimalParts *r);

// Decimal's sqrt of x (finite, not negative) in 28 digits, rounding half to
// even whatever the context's rounding: an inexact root with all 28 digits;
// an exact one at the ideal exponent, half x's rounded down, or the lowest
// 28 digits allow; a zero's keeps its sign. False where x has more than 38
// digits and where nearest_root leaves it.
bool root_parts(const DecimalParts &x, DecimalParts *r);

// The variance (or, `root`, the standard deviation) of the `n` values of a
// sample (or of a population): false where the values are not all of up to
// 28 digits, of exponents within exact values' reach and none above the
// units, or where a sum passes 128 bits, and for what the division or the
// root leaves.
bool spread_parts(const DecimalParts *v, size_t n, bool sample, bool root, DecimalParts *r);

}  // namespace kit
