// Decimals as the kit reads and makes them: columns of Decimal objects (and
// Arrow decimals) read natively, one Decimal's parts, new Decimals made from
// parts, and the bound of what is computed exactly. The lowest of the kit's
// units on values: the column view (values.h) and the exact kinds (exact.h,
// which includes this header) both read Decimals through it. Called with the
// GIL held.
#pragma once

#include <cstdint>
#include <vector>

#include "kit/kit.h"

namespace kit {

// A column of objects holding Decimals only beside blanks, one at least
// (money, as a database or Parquet gives it, and whole Decimals, a NUMERIC(p,0)
// of ids or cents): the column itself, which computes in decimal as it is
// (None blanks as NaN, a subclass's values as plain Decimals), told natively
// without a look at each value's digits; an invalid object for any other column.
KIT_API nb::object decimal_column(nb::handle col);

// Whether decimal_column takes the column (without the column it gives).
KIT_API bool is_decimal_column(nb::handle col);

// Whether `v`, a Decimal, is a NaN (quiet or signalling), which pandas reads as a blank.
KIT_API bool decimal_is_nan(PyObject *v);

// pandas' isna of a Series or numpy array of objects whose cells are None,
// floats, Decimals, texts, ints or truth values, told without a call a cell:
// a new array of truth values. Invalid for any other column, and where a cell
// is of another type or a signalling NaN (whose own test signals in pandas).
KIT_API nb::object object_blanks(nb::handle col);

// object_blanks of a Series as the Series its isna gives: on its index, with
// its name. Invalid where object_blanks is.
KIT_API nb::object column_blanks(nb::handle col);

// A column of Decimals as the language's decimal holds them, row by row:
// -19.90 is the coefficient -1990 and the exponent -2; -0.00 the coefficient
// 0, flagged negative.
struct DecimalColumn {
    static constexpr uint8_t kBlank = 1, kNegative = 2;
    std::vector<__int128> coefficient;
    std::vector<int32_t> exponent;
    std::vector<uint8_t> flags;
};

// The Decimals of a column of objects holding Decimals beside blanks (None,
// NaN), at least one, or of an Arrow decimal column, into `out`; false for
// any other column and where a value is not finite, has more than 38 digits
// or an exponent past 32 bits (what reads them then takes the general route).
KIT_API bool read_decimal_column(nb::handle col, DecimalColumn *out);

// An Arrow decimal column (up to 38 digits, whole or with places) as the
// column of objects its plain kind is: each value the Decimal of its digits
// at its scale (0.10 as Decimal('0.10'), 5 as Decimal('5')), each blank NaN, on the same index and
// name. Invalid for any other column, a value past 38 digits, and a column of
// blanks only.
KIT_API nb::object arrow_money(nb::handle col);

// Whether Decimals are read in place (their digits and exponent from their
// fields, with no call of their methods, which a subclass may override).
KIT_API bool decimals_read_in_place();

// Tests: every Decimal read from its text (`on`), as where the decimal
// module's objects are not read in place; whether they were read in place.
KIT_API bool read_decimals_from_texts(bool on);

// The sums, differences, products and floored remainders (the divisor's
// sign, as floor_remainder gives them) a column of Decimals computes natively.
enum class DecimalOp { add, subtract, multiply, remainder };

// Decimals as scaled integers: each value's digits as an int64 and its
// places (1.50: 150 and 2), blanks flagged, the sign of a zero kept, so that
// native code sums them exactly.
struct ScaledDecimals {
    std::vector<int64_t> digits;
    std::vector<uint8_t> places, blank, negative;
};

// A column decimal_column takes, as scaled integers into `out`; false where
// a value has a positive exponent, is not finite, or has more than 18
// digits or places, which the general route then takes, and where none has
// places unless `whole` (a NUMERIC(p,0) of ids or cents) is asked for.
KIT_API bool scaled_decimals(nb::handle col, ScaledDecimals *out, bool whole = false);

// How far from the units a Decimal computed exactly may reach: its first
// digit below 10**kExactDigits either way, so that its int has at most
// kExactDigits digits (the language writes no int of more as text). A Decimal past it (1E+999999999) stays a
// Decimal: it is never read as an int or a Fraction, whose digits would
// take the time and memory of all its zeros.
inline constexpr long kExactDigits = 4300;

// Whether a value is no Decimal, or a Decimal that is not finite or whose
// first digit is within kExactDigits of the units.
KIT_API bool decimal_held(nb::handle v);

// The exponent of a finite Decimal into `out` (-2 for 1.50, read in place
// where the module's objects are); false for any other value.
KIT_API bool decimal_exponent(PyObject *v, int64_t *out);

// A finite Decimal of up to 38 digits as its signed coefficient and its
// exponent (-2150 and -2 for -21.50; a zero's sign is lost), read in place
// where the module's objects are, else from its text; false for any other value.
KIT_API bool decimal_parts(PyObject *v, __int128 *coefficient, int64_t *exponent);

// The Decimal of a coefficient below 10**38 either way and an exponent
// (-2150 and -2: -21.50), made in place where the module's objects are, else
// from its text.
KIT_API nb::object decimal_from_parts(__int128 coefficient, int64_t exponent);

// Powers of ten up to 10**38.
KIT_API const unsigned __int128 *powers_of_ten();

// Whether a Decimal is written with places (1.00, 0.5; not 5 or 1E+2).
KIT_API bool decimal_has_places(nb::handle d);

// A whole Decimal (4, 4.00, 1E+2; finite, held) as the language's int, for
// what takes whole numbers only; an invalid object for any other value.
KIT_API nb::object whole_decimal_int(nb::handle v);

// The most significant digits of a Decimal among the values (one value, or a
// column of objects); 0 when there is none.
KIT_API long decimal_digits(nb::handle v);

}  // namespace kit
