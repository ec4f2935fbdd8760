// Decimals of a CSV column that a double cannot hold, for the column view's
// CSV reads (values.cpp); not for modules. Called with the GIL held.
#pragma once

#include "kit/kit.h"

namespace kit {

// Whether a float64 column (`n` values `stride` bytes apart, or a numpy or
// pandas array) holds a double whose shortest text has more significant
// digits than every double keeps, or a whole one past 2**53, which a longer
// text may have been rounded to.
bool float_may_be_rounded(const char *base, Py_ssize_t n, Py_ssize_t stride);
bool float_may_be_rounded(nb::handle values);

// The texts of a float64 column (objects, NaN blanks) as the Decimals they
// are written as, where one of them is no double's text (a Series of
// objects, NaN blanks); an invalid object where each is its double's, or a
// text is no finite Decimal's (the parser's reading then stays).
nb::object decimals_from_texts(nb::handle texts, nb::handle floats);

// Whether a column the parser left as texts holds numerals only (beside
// blanks, missing-value words and infinity words), one of them a whole
// number past int64 (why the parser kept the column as texts, beside a
// decimal also in uint64's range) and one not whole
// (whole numbers alone are read as the language's ints): 1 where its
// blanks are all empty texts or missing, 2 where it holds missing-value
// words the parser kept as texts, else 0.
int texts_of_numerals(nb::handle col);
// Such a column's texts (blanks empty or NaN) as numbers: the Decimals
// they are written as where a double holds one of them otherwise
// (decimals_from_texts), else their doubles; an invalid object where one is
// no numeral the float reader reads.
nb::object numbers_from_texts(nb::handle texts);

}  // namespace kit
