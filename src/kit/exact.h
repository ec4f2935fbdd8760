// Numbers as computations read them exactly: single cells, and columns whose
// whole numbers or decimals float64 cannot all hold. The column view
// (values.h) gives each column the kind that holds its values; code that
// computes on them reads them through these, so that nothing wraps, narrows
// or rounds a digit on the way in. Called with the GIL held.
#pragma once

#include <vector>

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

// Tests: every Decimal read from its text (`on`), as where the decimal
// module's objects are not read in place; whether they were read in place.
KIT_API bool read_decimals_from_texts(bool on);

// The sums, differences, products and floored remainders (the divisor's
// sign, as floor_remainder gives them) a column of Decimals computes natively.
enum class DecimalOp { add, subtract, multiply, remainder };

// cell <op> number (number <op> cell where `number_first`) over a column
// decimal_column takes (Decimals beside None or NaN blanks, one with
// places), told in the same pass, and one Decimal `number`: a Series on the
// column's index, NaN where a cell is a blank or a Decimal NaN, each Decimal
// as the language's decimal computes it exactly. Cells of up to 38 digits
// whose results have as many are computed natively and their Decimals made
// without a call per digit; any other cell (an infinity, 39 digits, a far
// exponent) by the language's own operator in the current decimal context,
// which the caller makes exact. An invalid object for any other column, where
// Decimals are not read and made in place, or where the number is not such a
// Decimal (the caller's own way then takes it); the error of a cell whose
// operator fails is thrown. A remainder is computed natively in every cell or
// not at all (invalid: a zero divisor, a cell past 38 digits or not finite).
KIT_API nb::object decimal_column_arith(nb::handle col, nb::handle number, DecimalOp op, bool number_first);

// left <op> right row by row (+ - *) over two columns decimal_column_arith
// takes (the same one too): a Series on the left column's index, NaN where
// either cell is a blank or a Decimal NaN, each Decimal as the language's
// decimal computes it exactly; natively where decimal_column_arith computes
// a cell natively, else by the language's operator in the current decimal
// context (the caller makes it exact), whose error is thrown. An invalid
// object for other columns or operators, or where Decimals are not read and
// made in place. `square`: the column times itself as its ** 2 gives it (a
// zero's square is 0, whatever its places).
KIT_API nb::object decimal_columns_arith(nb::handle left, nb::handle right, DecimalOp op, bool square = false);

// The orderings decimal_column_compare tells.
enum class DecimalOrder { less, less_equal, greater, greater_equal };

// Each row of a column decimal_column_arith takes, beside one Decimal
// `number`, into `out`: 1 where the cell <op> number holds, 0 where not, 2
// for a blank (None, NaN), which holds no ordering; false for any other
// column or number, or where a cell is not compared natively (a Decimal NaN,
// which the language's ordering refuses, an infinity, past 38 digits).
KIT_API bool decimal_column_compare(nb::handle col, nb::handle number, DecimalOrder op, std::vector<uint8_t> *out);

// The row functions a row of money computes natively: the mean, the largest
// and the smallest value, the median, and the multiple of a significance
// below (floor) or above (ceiling) the value, the sum of the squares, the
// sum and the product, the variance and standard deviation of a sample
// and of a population, and (of one column) the square root.
enum class MoneyRowOp {
    average, largest, smallest, median, sum_of_squares, sum, product, floor, ceiling,
    variance, population_variance, deviation, population_deviation, root
};

// `op` over each row of `operands`, each a column of objects (a Series whose
// every cell is a Decimal or a blank, None or NaN, one a Decimal at least) or
// one Decimal (a number of the formula): an array of objects holding, in each
// row, the Decimal the language's decimal gives there as the row functions
// compute it (the mean an exact sum divided to 28 digits, rounding half to
// even; the extreme the first operand no later one passes, the very object;
// the median the middle of the values sorted (equal ones in their order),
// the very object, or the exact mean of the two about the middle; the sum of
// squares and the sum exact, from the int 0 (1E+2 + 1E+2 is 200), the
// product exact; floor and ceiling of the column by the one Decimal after it, 0 <= it <= 1,
// in 28 digits rounding toward minus (plus) infinity; the spreads as the
// language's statistics module gives them in 28 digits: the exact mean
// square divided once, or its correctly rounded root; the square root as
// Decimal's sqrt gives it in 28 digits, whatever the context's rounding,
// for the caller to take where its context has those digits and lets a
// root round and reach exponents of +-999999). Rows it leaves (a negative root, a
// blank, a Decimal NaN or infinity, past 38 digits, a result it does not
// make natively) hold None and are listed in `left`, for the caller's own
// way. An invalid object for other operands, or where Decimals are not read
// and made in place.
KIT_API nb::object money_rows(MoneyRowOp op, const std::vector<nb::handle> &operands, std::vector<size_t> *left);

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

// Whether a column holds numbers as objects (ints, Decimals, floats and NaN
// blanks, as exact_column gives them), which numpy's float functions can't
// compute on.
KIT_API bool holds_number_objects(nb::handle col);

// Whether a column of objects holds truth values (the language's or numpy's)
// beside numbers: what computes on numbers refuses it by name, since a truth
// value there is a value of another kind, not a 0 or 1.
KIT_API bool mixes_truths_and_numbers(nb::handle col);

// How far from the units a Decimal computed exactly may reach: its first
// digit below 10**kExactDigits either way, so that its int has at most
// kExactDigits digits (the language writes no int of more as text). A Decimal past it (1E+999999999) stays a
// Decimal: it is never read as an int or a Fraction, whose digits would
// take the time and memory of all its zeros.
inline constexpr long kExactDigits = 4300;

// The most digits an exact Decimal result keeps: room for the whole digits
// and the places of held values and what sums and products add to them.
inline constexpr long kExactResultDigits = 4 * kExactDigits;

// Whether a value is no Decimal, or a Decimal that is not finite or whose
// first digit is within kExactDigits of the units.
KIT_API bool decimal_held(nb::handle v);

// A decimal context in which Decimal sums, differences, products, negations,
// absolute values and quantizations are exact, whatever context the caller
// set: kExactResultDigits of precision, the largest exponents, rounding half
// to even, the default traps and Inexact. A result that needs more digits
// (1E+999999999 + 1, or 1 / 3) raises decimal.Inexact at once, which
// word_past_exact_digits words; a division takes decimal_context(precision). A
// new context on every call, so that nothing changes a shared one.
KIT_API nb::object exact_decimal_context();

// A Decimal operand and the label of the column it comes from (none where
// the operand is a column, which has its name, or no column's).
struct ExactOperand {
    nb::handle value, label;
};

// With the error in flight (PyErr_Occurred): where it is decimal.Inexact of
// exact_decimal_context, it becomes a ValueError naming the widest Decimal of
// `operands` and its column and saying what to do, and the answer is true;
// any other error stays.
KIT_API bool word_past_exact_digits(const ExactOperand *operands, size_t n);
inline bool word_past_exact_digits(std::initializer_list<ExactOperand> operands) {
    return word_past_exact_digits(operands.begin(), operands.size());
}

// The operators a column of money computes beside one number of the formula.
enum class MoneyOp { add, subtract, multiply, divide, remainder, floor_divide };

// left <op> right where one operand is a column decimal_column takes (money:
// Decimals beside None or NaN blanks) and the other one number of the
// formula: an int as the Decimal it equals, a float (not NaN) as the decimal
// it is written as. Each Decimal is computed as the language's operator
// computes it: + - * and the remainder natively where decimal_column_arith
// takes them, else cell by cell, exactly (a division to as many significant
// digits as the widest operand has, 28 at least), the remainder and the
// quotient floored as floor_remainder and floor_divide give them. A Series on
// the column's index, NaN where a cell is a blank or a Decimal NaN. An
// invalid object for other operands, and where a cell's operator fails for
// another reason than exact digits (the caller's general way then words it);
// a result past exact digits throws the ValueError word_past_exact_digits
// makes of the operands.
KIT_API nb::object money_beside_number(MoneyOp op, ExactOperand left, ExactOperand right);

// left <op> right (+ - * /) where both operands are columns decimal_column
// takes (money beside money, the same column too), row by row as
// money_beside_number computes a cell: natively where
// decimal_columns_arith takes the columns (a division where its quotient
// keeps the default's 28 digits), else each row by the language's operator,
// exactly (a division to the widest operand's digits, 28 at least). A Series on the left column's index, NaN where either
// cell is a blank or a Decimal NaN. An invalid object for other operands or
// operators, and where a row fails for another reason than exact digits; a
// result past exact digits throws the ValueError word_past_exact_digits makes.
// `square`: SQUARE (the same column twice, times), as decimal_columns_arith's.
KIT_API nb::object money_beside_money(MoneyOp op, ExactOperand left, ExactOperand right, bool square = false);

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

// A ValueError naming a Decimal that is not held (decimal_held) among
// `values` (one value, or a column of objects) and its column, for what reads
// its values as ints or Fractions; nothing when every one is held.
KIT_API void require_held_decimals(nb::handle values);

// The significant digits of the decimal module's default context, the one
// a step computes in (decimal_context of them) whatever context the caller set.
inline constexpr long kDefaultDecimalDigits = 28;

// A decimal context of `precision` significant digits (at least the default
// 28), with the largest exponents, rounding half to even, the default traps.
KIT_API nb::object decimal_context(long precision);

// The most significant digits of a Decimal among the values (one value, or a
// column of objects); 0 when there is none.
KIT_API long decimal_digits(nb::handle v);

// x % y and x // y where Decimals take part, as the language computes them
// for ints and floats: the remainder takes the divisor's sign (a zero too)
// and the quotient is floored, where Decimal's own operators truncate toward
// zero (Decimal('-0.50') % 3 is Decimal('-0.50'); -0.5 % 3 is 2.5). `r` is
// the operator's own result over the same operands (one value, or a column
// of their rows); its Decimals are mended at the places Decimal gives them
// (Decimal('2.50')), in the current decimal context, and everything else in
// it is kept: `r` itself where nothing needs mending, else a new column like it.
KIT_API nb::object floor_decimals(bool quotient, nb::handle x, nb::handle y, nb::object r);

// PyNumber_Remainder and PyNumber_FloorDivide with floor_decimals: a new
// reference, or null with the error set.
KIT_API PyObject *floor_remainder(PyObject *x, PyObject *y);
KIT_API PyObject *floor_divide(PyObject *x, PyObject *y);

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

// The thread's decimal context set to `context` while the object lives, the
// caller's own restored after.
class KIT_API DecimalScope {
  public:
    explicit DecimalScope(nb::handle context);
    ~DecimalScope();
    DecimalScope(const DecimalScope &) = delete;
    DecimalScope &operator=(const DecimalScope &) = delete;

  private:
    nb::object saved_;
};

}  // namespace kit
