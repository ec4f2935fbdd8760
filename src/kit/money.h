// Columns of money computed as the language's decimal computes them: beside
// one number of the formula or another column of money, natively where the
// Decimals are read and made in place; the row functions of money; the
// remainder and quotient floored where Decimals take part; the decimal
// contexts steps compute in and the bound of exact results. Called with the
// GIL held.
#pragma once

#include <initializer_list>
#include <vector>

#include "kit/decimal_objects.h"
#include "kit/kit.h"

namespace kit {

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

// The most digits an exact Decimal result keeps: room for the whole digits
// and the places of held values and what sums and products add to them.
inline constexpr long kExactResultDigits = 4 * kExactDigits;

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
// the column's index, NaN where a cell is a blank or a Decimal NaN, or where
// the divisor is a zero (money holds no infinity). An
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
// cell is a blank or a Decimal NaN, or the divisor a zero. An invalid object for other operands or
// operators, and where a row fails for another reason than exact digits; a
// result past exact digits throws the ValueError word_past_exact_digits makes.
// `square`: SQUARE (the same column twice, times), as decimal_columns_arith's.
KIT_API nb::object money_beside_money(MoneyOp op, ExactOperand left, ExactOperand right, bool square = false);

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
