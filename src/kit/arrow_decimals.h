// Arrow decimal columns read and made from their buffers, for the steps that
// compare, order, sum or replace their values without a Decimal object per
// row: a decimal128 value is a 16-byte little-endian two's-complement
// integer at its type's scale, so these are integer work. Called with the
// GIL held.
#pragma once

#include "kit/exact.h"
#include "kit/kit.h"

#include <cstring>
#include <vector>

namespace kit {

// Whether a dtype is pandas' Arrow dtype of a decimal type (any width).
KIT_API bool arrow_decimal_dtype(nb::handle dtype);

// An Arrow decimal column's type and its values at the type's scale (19.99 of
// decimal128(10, 2) is 1999), a blank flagged (its value 0).
struct ArrowDecimals {
    nb::object type;  // the pyarrow type
    int precision = 0, scale = 0;
    std::vector<__int128> values;
    std::vector<uint8_t> blank;
    size_t blanks = 0;
};

// The chunks of an Arrow decimal128 column as they lie in their buffers,
// read in place: a row's 16 bytes at `values` + 16 * (offset + i), its
// validity bit at offset + i of `validity` (none: no row is blank).
struct ArrowDecimalChunk {
    const uint8_t *values = nullptr, *validity = nullptr;
    size_t offset = 0, length = 0;

    bool blank(size_t i) const {
        size_t k = offset + i;
        return validity && !((validity[k >> 3] >> (k & 7)) & 1);
    }
    __int128 value(size_t i) const {
        __int128 c;
        std::memcpy(&c, values + 16 * (offset + i), 16);
        return c;
    }
};

struct ArrowDecimalView {
    nb::object keep;  // the chunked array holding the buffers
    int precision = 0, scale = 0;
    std::vector<ArrowDecimalChunk> chunks;
    size_t length = 0;
};

// The chunks of a Series of an Arrow decimal128 type, read in place into
// `out`; false for any other column.
KIT_API bool arrow_decimal128_view(nb::handle col, ArrowDecimalView *out);

// The values of a Series of an Arrow decimal type (any width) into `out`,
// decimal128's as they lie; false for any other column and where a wider
// value has more than 38 digits.
KIT_API bool arrow_decimals(nb::handle col, ArrowDecimals *out);

// A Series of `type` (a pyarrow decimal128 type) holding `values` at its
// scale, blank where `blank` says, on the index and name of `like` (its
// attrs too, as pandas' own methods pass them on). The values must lie
// within the type's precision.
KIT_API nb::object arrow_decimal_series(nb::handle type, const std::vector<__int128> &values,
                                        const std::vector<uint8_t> &blank, nb::handle like);

// Whether a value lies within `precision` digits either way.
KIT_API bool within_digits(__int128 v, int precision);

// What decimal_at_scale finds of a value.
enum class AtScale { held, not_held, unread };

// A Decimal at `scale` places into `*out` (held); not_held where no value of
// `precision` digits at that scale equals it (places past the scale that are
// not zeros, or too many digits); unread for any other value (not finite,
// past 38 digits).
KIT_API AtScale decimal_at_scale(nb::handle v, int scale, int precision, __int128 *out);

// The values of an Arrow decimal column as int64s, for a sort: a new int64
// array (a blank's value 0) and a new array of truth values marking the
// blanks; false for any other column and where a value passes int64.
KIT_API bool arrow_decimal_int64s(nb::handle col, nb::object *ints, nb::object *blanks);

// An Arrow decimal column as the scaled integers a column of money sums
// natively (kit::scaled_decimals): each value's digits at the type's scale;
// false for any other column, for a scale past 18 places, a value of more
// than 18 digits, and a column of blanks only.
KIT_API bool arrow_scaled_decimals(nb::handle col, ScaledDecimals *out);

// cell <op> number (number <op> cell where `number_first`; + - * only) over
// an Arrow decimal128 column and one Decimal `number`, as
// decimal_column_arith computes it over the column's plain view of Decimals,
// read from its buffers: a Series of objects on the column's index, NaN for
// a blank, each Decimal exact, made natively where its result has up to 38
// digits, else by the language's operator in the current decimal context
// (the caller makes it exact), whose error is thrown. An invalid object for
// any other column (a column of blanks only too), number or operator.
KIT_API nb::object arrow_decimal_arith(nb::handle col, nb::handle number, DecimalOp op, bool number_first);

}  // namespace kit
