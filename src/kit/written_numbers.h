// Numbers as a formula writes them, beside Decimals: a float that keeps the
// text it was written as, and floats read as the decimals they are written
// as where they meet Decimals. Called with the GIL held.
#pragma once

#include "kit/kit.h"

namespace kit {

// A number written with places or an exponent that the shortest text of its
// float drops (2.50, 1.000, 1E+2, -0.00): a float that carries the text it
// was written as, so that beside a Decimal it is read as that decimal and a
// result has the places its operands give. Anything else reads it as the
// float it is; it pickles as itself.
KIT_API nb::handle written_number_type();
KIT_API nb::object written_number(double value, nb::handle text);
inline bool is_written_number(PyObject *v) { return Py_TYPE(v) == (PyTypeObject *)written_number_type().ptr(); }

// The decimal a float is written as: a written number's own text, any other
// float's shortest text (1.5 as Decimal('1.5'), a NaN as Decimal('NaN')).
KIT_API nb::object decimal_of_float(nb::handle f);

// `v` with written numbers as the plain floats they are: one value, or a
// column (a Series or an array) of objects holding any; `v` itself otherwise.
KIT_API nb::object plain_written(nb::handle v);

// A column of objects (a Series or a 1-D array) holding Decimals beside
// floats (an IF whose branches are a column of Decimals and a number of the
// formula): the floats as the decimals they are written as (decimal_of_float:
// 1.000 as Decimal('1.000'), 1.5 as Decimal('1.5')), so that the column is
// one of Decimals, as their arithmetic would make it; blanks (NaN) and
// infinities stay floats. `v` itself for any other value.
KIT_API nb::object floats_beside_decimals(nb::handle v);

// One float (a number of the formula, written or not) given beside `other`,
// a Decimal or a column of objects holding one (IF's other branch, the column
// a fill stands among): the decimal it is written as; `number` itself
// otherwise (a blank or an infinity too).
KIT_API nb::object float_beside_decimals(nb::handle number, nb::handle other);

}  // namespace kit
