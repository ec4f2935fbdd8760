// Numbers as computations read them exactly: single cells, and columns whose
// whole numbers or decimals float64 cannot all hold. The column view
// (values.h) gives each column the kind that holds its values; code that
// computes on them reads them through these, so that nothing wraps, narrows
// or rounds a digit on the way in. Called with the GIL held.
#pragma once

#include "kit/kit.h"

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
// holding numbers (ints, Decimals, floats, numpy numbers) as a CSV load of
// them reads where int64 or float64 holds every one exactly, else as objects
// of the language's numbers; dates and durations in nanoseconds whatever
// their unit (in their own where nanoseconds can't hold them all, so that
// what counts nanoseconds fails there with pandas' overflow error).
// Any other column, or value, is returned as it is.
KIT_API nb::object exact_column(nb::handle col);

// The frame with the numbers of the columns labelled in `labels` read as
// exact_column reads them, as a shallow copy whose other columns share their
// data; `df` itself when none needs it. Dates keep their unit here: what
// reads them as numbers counts nanoseconds itself.
KIT_API nb::object exact_frame(nb::handle df, nb::handle labels);

// Whether a column holds numbers as objects (ints, Decimals, floats and NaN
// blanks, as exact_column gives them), which numpy's float functions can't
// compute on.
KIT_API bool holds_number_objects(nb::handle col);

}  // namespace kit
