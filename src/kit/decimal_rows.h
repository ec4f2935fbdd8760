// The rows of a column of Decimals that decide how a formula computes over
// it (what a preview evaluates), found in one pass over its objects and kept
// in the memo of findings (cells_memo.h), so that the steps that make such a
// column leave the finding for the preview that follows. Called with the GIL
// held.
#pragma once

#include <vector>

#include "kit/columns.h"

namespace kit {

// A column of numpy's objects holding Decimals (of any subclass) beside
// blanks (None, NaN, NA, NaT) and ints of int64, one Decimal at least: into
// `rows`, the rows whose values decide how the column computes (what takes
// it as money, what digits a quotient keeps, what is held exactly): the
// first blank of each kind, the first Decimal of each type and the first
// int, the first not finite of each text (NaN, sNaN, Infinity), the first
// whole and the first with places, the first of the fewest and most
// digits, of the least and greatest exponent and of the least and greatest
// leading digit, and the first least and greatest int. False for any other
// column. What one pass finds over a long column is remembered with its
// objects: a column holding the same ones in the same order (the column
// read again, a copy of the frame) is not read again.
KIT_API bool decimal_rows_of(nb::handle column, std::vector<Py_ssize_t> &rows);

// For a step that made `made` (a frame, or one column of it): finds and
// keeps the rows of each of its long columns of Decimals, as the first
// read of them would.
KIT_API void note_decimal_rows(nb::handle made);

}  // namespace kit
