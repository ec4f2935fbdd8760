// A column's values by what they are, not by the container pandas keeps them
// in. The same numbers arrive as int64, float64, objects, nullable Int64 or
// Float64, Arrow or category columns; the same texts as objects, `str`,
// `string`, Arrow or category; truth values and dates likewise. Steps and
// formulas compute on the plain kind of their values, the kind a CSV load
// gives them, so that one set of values gives one answer whatever held it:
//   numbers      int64 (float64 with NaN where a value is blank); decimal
//                numbers (Python or Arrow decimals) float64
//   texts        the text dtype a CSV load gives (`str`), blanks NaN
//   truth values bool (objects True/False with NaN where a value is blank)
//   dates        datetime64 in their own unit, with their zone if they have
//                one; days (Python or Arrow dates) datetime64[s]
//   durations    timedelta64
// Columns of other values (mixed objects, periods, intervals) are left as
// they are. Called with the GIL held.
#pragma once

#include "kit/kit.h"

namespace kit {

// The column in the plain kind of its values: `col` itself when it already
// is (or is no pandas Series), else a new Series with its index and name.
KIT_API nb::object plain_column(nb::handle col);

// Whether the column already holds its values in their plain kind, judged
// from its dtype alone where the dtype tells (a general object column is
// looked into).
KIT_API bool is_plain_column(nb::handle col);

// The frame with every column that is not plain made plain, as a shallow copy
// whose other columns share their data; `df` itself when all are plain or it
// is no pandas DataFrame. Repeated labels are kept, column by position.
KIT_API nb::object plain_frame(nb::handle df);

// What a kind of values is, for steps that choose how to treat a column.
enum class ValueKind { numbers, texts, truths, dates, durations, blank, other };

// The kind of the values of a plain column (as plain_column returns it).
KIT_API ValueKind value_kind(nb::handle plain_col);

}  // namespace kit
