// Numbers as computations read them exactly: single cells, and columns whose
// whole numbers or decimals float64 cannot all hold. The column view
// (values.h) gives each column the kind that holds its values; code that
// computes on them reads them through these, so that nothing wraps, narrows
// or rounds a digit on the way in. Decimals themselves, read and made in
// place, are decimal_objects.h's, columns of money money.h's and numbers as
// a formula writes them written_numbers.h's; this header includes all three.
// Called with the GIL held.
#pragma once

#include <vector>

#include "kit/decimal_objects.h"
#include "kit/kit.h"
#include "kit/money.h"
#include "kit/written_numbers.h"

namespace kit {

// One narrow number widened as its column is: numpy's integers of 8 to 32
// bits and its unsigned integers of any width become the language's int
// (exact, and it never wraps), float16 and float32 values numpy's float64.
// Anything else is returned as it is.
KIT_API nb::object wide_value(nb::handle v);

// One cell as a formula reads it: wide_value, and numpy's int64 and truth
// values as the language's int and bool (which neither wrap nor refuse
// round()), as the cells of a column of objects hold them.
KIT_API nb::object plain_value(nb::handle v);

// A column in a kind numpy computes on exactly, blanks as NaN (NaT for
// dates): narrow numbers widened to int64 or float64; nullable or Arrow
// integers with a blank, or past int64, as objects holding the language's
// ints (int64 where there is no blank and they fit); a column of objects
// holding numbers (ints, floats, numpy numbers) as a CSV load of them reads
// where int64 or float64 holds every one exactly, else as objects of the
// language's numbers, and one holding a Decimal (whole or not, of a subclass
// too) as objects whose Decimals are plain Decimals; dates and durations in nanoseconds whatever
// their unit (in their own where nanoseconds can't hold them all, so that
// what counts nanoseconds fails there with pandas' overflow error).
// Any other column, or value, is returned as it is.
KIT_API nb::object exact_column(nb::handle col);

// An int64 column holding a value float64 cannot (past 2**53 either way) as
// objects of the language's ints, as exact_column reads the same values
// beside a blank, for what would compute them in float64; `col` itself
// otherwise.
KIT_API nb::object exact_argument(nb::handle col);

// A Series of objects holding the language's ints and blanks (NaN, None) as
// Int64 where int64 holds every int, on the same index; `col` itself where
// it holds anything else or an int past int64.
KIT_API nb::object ints_as_int64(nb::handle col);

// The frame with the numbers of the columns labelled in `labels` read as
// exact_column reads them, as a shallow copy whose other columns share their
// data; `df` itself when none needs it. Dates keep their unit here: what
// reads them as numbers counts nanoseconds itself.
KIT_API nb::object exact_frame(nb::handle df, nb::handle labels);

// Whether float64 holds the number (an int, a Decimal, a float) exactly, and
// whole numbers near it too (|v| <= 2**53: arithmetic on them stays exact); a
// Decimal as the float that reads back as it.
KIT_API bool float_holds(nb::handle v);

// Whether a column holds numbers as objects (ints, Decimals, floats and NaN
// blanks, as exact_column gives them), which numpy's float functions can't
// compute on.
KIT_API bool holds_number_objects(nb::handle col);

// Whether a column of objects holds truth values (the language's or numpy's)
// beside numbers: what computes on numbers refuses it by name, since a truth
// value there is a value of another kind, not a 0 or 1.
KIT_API bool mixes_truths_and_numbers(nb::handle col);

}  // namespace kit
