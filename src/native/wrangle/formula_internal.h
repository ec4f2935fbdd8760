// Declarations the formula units share: the check of a formula's expression
// (formula_check.cpp), its operators and arithmetic over values of any kind
// (formula_arith.cpp), its compilation and evaluation (formula_eval.cpp),
// the native forms of money formulas (formula_money.cpp), its evaluation over
// Dask partitions (formula_dask.cpp) and the instant preview
// (formula_preview.cpp).
#pragma once

#include "native/wrangle/formulas.h"

#include <functional>
#include <utility>
#include <vector>

namespace kvt::wrangle {

// ---------------------------------------------------------------- the expression check (formula_check.cpp)

// The kinds of node of the language's syntax tree a formula may hold.
enum Node {
    Expression,
    Constant,
    Name,
    Subscript,
    Attribute,
    Call,
    BinOp,
    UnaryOp,
    BoolOp,
    Compare,
    IfExp,
    List,
    Tuple,
    Set,
    Dict,
    Starred,
    kNodeCount
};

// The node's kind; -1 for any other node.
int node_kind(nb::handle node);
nb::object node_type_name(nb::handle node);
nb::object field(nb::handle node, const char *name);
bool is_name(nb::handle node, const char *id);
// df['name'] or _kvt_row['name']
bool is_column_reference(nb::handle node);
// WrangleC2.kvt_<name>
bool is_formula_function(nb::handle func);
// Refuses what formulas may not do; adds to `read` (when given) the names
// of the columns the expression reads, in the order the formula names them.
void check_expression(nb::handle tree, nb::list *read = nullptr);

// ---------------------------------------------------------------- operators and arithmetic (formula_arith.cpp)

const char *const kOperatorName = "_kvt_op";
const char *const kArithmeticName = "_kvt_arith";

// Whether the operator node's operator is the one named.
bool op_is(nb::handle node, const char *name);
// The checked tree with the operators a formula applies to whole columns
// replaced by calls of _kvt_op and _kvt_arith, children first.
nb::object rewrite_operators(nb::handle node);
// _kvt_op(kind, operands...)
nb::object formula_operator(long kind, nb::args operands);
// _kvt_arith(op, a, b, label of a, label of b), a fast call.
PyObject *arithmetic(PyObject *, PyObject *const *args, Py_ssize_t nargs);
nb::object decimal_of_float(nb::handle f);
// An operand that is a whole column (a Series, an array) rather than one value.
bool is_column(nb::handle v);

// ---------------------------------------------------------------- whole numbers beside floats (ids_beside_floats.cpp)

// a <code> b of numpy's int64 or uint64 column beside floats (a float64
// column, or one float), each pair compared exactly; a NaN unordered. A bool
// Series on the column's index; an invalid object for other operands.
nb::object ints_beside_floats(nb::handle a, nb::handle b, int code);
// a <op> b (+ - * by their number in kArithmetic) of numpy's int64 or uint64
// column beside floats (a float64 column, or one float or number of the
// formula), each float as the decimal it is written as: a Series of the
// exact Decimals (NaN where the float is); an invalid object for other
// operands and where a float is infinite.
nb::object ids_beside_floats_arith(long op, nb::handle a, nb::handle b);
// The written number of a float constant (or a sign before one) whose text
// spells another decimal than its float's shortest text; else invalid.
nb::object written_literal(nb::handle source, nb::handle node);
// The constants of `code` with each placeholder of `written` replaced by its number.
nb::object replace_placeholders(nb::handle constant, const nb::dict &written);

// What an operand of arithmetic holds besides blanks: numbers (and every
// other value arithmetic is meant for: dates, durations), texts, and values
// that are neither, of which the first is kept for the message.
struct Holds {
    bool number = false, text = false;
    nb::object other;
    bool truth_beside_numbers = false;  // set only where the operator failed on them
    bool past_float = false;            // a column judged for one row's cell holds a whole number past 2**53
};

// The frame whose columns a formula reads, while one is evaluated: a column
// named by an operand is judged by all its values, also when the operand is
// one row's cell. Judgements are kept for the evaluation.
struct FrameInView {
    PyObject *frame = nullptr;
    std::function<nb::object()> make;  // the frame, made when first read (then held)
    nb::object made;
    std::vector<std::pair<nb::object, Holds>> judged;
};

// While it lives, the frame a formula being evaluated reads, whose columns
// judge operands that name them.
class ViewFrame {
  public:
    explicit ViewFrame(nb::handle df);
    // The frame `make` gives from the pandas frame `df`, made only if a judgement needs it.
    ViewFrame(nb::handle df, std::function<nb::object()> make);
    ~ViewFrame();
    ViewFrame(const ViewFrame &) = delete;
    ViewFrame &operator=(const ViewFrame &) = delete;

  private:
    FrameInView view_;
    FrameInView *saved_;
};

// While it lives, a zero divisor over whole columns fails on this thread as
// the column's own operator fails, rather than giving its rows the float
// way's answer: the route of whole numbers beside blanks then leaves the
// formula to pandas' floats, as it always has.
class ZeroDivisorsFail {
  public:
    ZeroDivisorsFail();
    ~ZeroDivisorsFail();
    ZeroDivisorsFail(const ZeroDivisorsFail &) = delete;
    ZeroDivisorsFail &operator=(const ZeroDivisorsFail &) = delete;

  private:
    bool saved_;
};

// ---------------------------------------------------------------- evaluation (formula_eval.cpp)

// The expression of a formula, its code and the labels of the columns it
// reads, made once per evaluation.
struct Prepared {
    bool fast;
    nb::object expression, code;
    nb::list read;
};

// The expression, code and read columns of `formula` over `df`.
// `counted`: whether the whole-column form is written with the frame's row
// count; `plain_checks`: the checks read the formula's columns in their plain kinds.
Prepared prepare(nb::handle formula, const Engine &eng, nb::handle df, bool counted = true,
                 bool plain_checks = false);
nb::dict formula_globals();
// The locals every evaluation of a formula starts from.
nb::dict formula_locals();
// The value of a formula's code, its numbers as the floats they are.
nb::object eval_code(nb::handle code, nb::handle locals);
// One evaluation over whole columns of `frame`, single values spread over `index`.
nb::object eval_whole(nb::handle code, nb::handle frame, nb::handle index);
// The function that the row-wise apply calls with each row.
nb::object row_function(nb::handle expression, nb::handle code);
nb::object frame_index(nb::handle df);
// The frame's column labelled `label`, or an invalid object where it has none.
nb::object frame_column(nb::handle df, nb::handle label);
// The column's position when `name` labels exactly one column, else -1.
Py_ssize_t column_position(nb::handle columns, nb::handle name);

// _kvt_row: the values of one row, as plain_cell reads them. Of the row-wise
// apply, from the row it hands over (`row` < 0); of the native row loop, from
// the columns of the frame's value matrix that the formula names, which give
// what the row Series of the apply gives for those names.
struct FormulaRow {
    PyObject_HEAD PyObject *source;  // the row, or name -> 1-D column of the value matrix
    Py_ssize_t row;
};

// A new _kvt_row over `source` (see FormulaRow), at `row`.
nb::object formula_row(nb::handle source, Py_ssize_t row);
// Rewords the error set while the formula was evaluated at `row` to name that row.
[[noreturn]] void raise_at_row(const Prepared &p, Py_ssize_t row);

// While it lives, the rows evaluated on this thread are a frame's from its
// row `first` on (the preview's one row): an error names the frame's row.
class RowsFrom {
  public:
    explicit RowsFrom(Py_ssize_t first);
    ~RowsFrom();
    RowsFrom(const RowsFrom &) = delete;
    RowsFrom &operator=(const RowsFrom &) = delete;

  private:
    Py_ssize_t saved_;
};

// The row formula evaluated at `count` rows (the k-th at row `row_at(k)`),
// reading the cells of its columns from `read` (label -> the column's
// cells): each result, a new reference, handed to `keep(row, result)`, which
// may stop the rows (false).
template <class RowAt, class Keep>
bool evaluate_rows(const Prepared &p, nb::handle read, size_t count, RowAt row_at, Keep keep) {
    nb::object row = formula_row(read, 0);
    auto *view = reinterpret_cast<FormulaRow *>(row.ptr());
    nb::dict globals = formula_globals(), locals = formula_locals();
    locals["_kvt_row"] = row;
    for (size_t k = 0; k < count; ++k) {
        Py_ssize_t i = row_at(k);
        view->row = i;
        PyObject *r = PyEval_EvalCode(p.code.ptr(), globals.ptr(), locals.ptr());
        if (!r) raise_at_row(p, i);
        if (!keep(i, r)) return false;
    }
    return true;
}

// The row formula's value in each row of a pandas frame, a list by row; an
// invalid object where the apply must build the rows itself.
nb::object row_values(nb::handle df, const Prepared &p);
// The column of the row results (a list by row) as df.apply wraps them.
nb::object rows_column(nb::handle df, nb::handle results, bool objects = false);
// The frame the interpreter's evaluation of a formula reads.
nb::object formula_frame(nb::handle df, const Prepared &p, nb::handle plain = nb::handle(),
                         nb::handle exact = nb::handle());
// The formula's value over the whole frame as the step computes it; `path` tells which route.
nb::object evaluate_pandas_or_columns(nb::handle df, const Prepared &p, const Engine &eng, const char **path);

// ---------------------------------------------------------------- money natively (formula_money.cpp)

// The number a formula writes beside money (a constant, or a sign before
// one) as the whole-column route reads it there; `value` the number itself.
// An invalid object for anything else.
nb::object money_number(const Prepared &p, nb::handle written, nb::object *value = nullptr);
// Each an invalid object where its native form does not take the formula
// (`body`, the tree of its expression).
nb::object money_natively(nb::handle df, const Prepared &p, nb::handle body);
nb::object money_row_call(nb::handle df, const Prepared &p, nb::handle body);
nb::object blanks_natively(nb::handle df, nb::handle body);

// ---------------------------------------------------------------- Dask partitions (formula_dask.cpp)

// The formula's lazy column over a Dask frame.
nb::object dask_column(nb::handle df, const Prepared &p, nb::handle formula, nb::handle new_column,
                       nb::handle return_type);
// Binds _PartitionFormula, the function each partition is evaluated by.
void define_partition_formula(nb::module_ &m);

// ---------------------------------------------------------------- the instant preview (formula_preview.cpp)

nb::object instant_eval(nb::handle formula_statement, nb::handle df, nb::handle row_no);

}  // namespace kvt::wrangle
