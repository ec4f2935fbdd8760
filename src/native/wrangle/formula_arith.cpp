// The operators of formulas: those applied to whole columns (the compiled
// formula calls _kvt_op and _kvt_arith in their place), arithmetic over
// values of any kind, integers that would wrap, decimals beside floats, zero
// divisors, whole numbers past 2**53 beside floats and numbers as they are
// written in the formula.
#include "native/wrangle/formula_internal.h"

#include "kit/columns.h"
#include "kit/exact.h"
#include "kit/values.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvt::wrangle {

namespace {

// ---------------------------------------------------------------- operators over columns

// Operators of the language that a formula may apply to whole columns, where
// the language's own operator would fail or compute without bounds. The
// compiled formula calls _kvt_op(kind, operands...) in their place:
// - ** always: POWER's forms (the vectorised one for a column operand), so an
//   integer power is exact where it can be and bounded in size;
// - << always: the language's shift, refused when an integer result would
//   pass the size limit of formula results;
// - and, or, not, a conditional expression and a chained comparison only when
//   an operand reads whole columns: element-wise, as AND, OR, NOT and IF
//   compute them (the language's own would ask a column for one truth value);
// - in and not in when the tested value reads whole columns and the
//   container doesn't: each value of the column tested on its own;
// - + - * / // % always, as _kvt_arith(op, a, b, label of a, label of b):
//   they compute with numbers, and + also joins texts with texts; a value
//   that is neither (bytes, a list, a dict, ...), a text anywhere else, or
//   texts mixed with numbers is an error in formulas, not the language's
//   repetition, formatting or joining. The labels of operands that are column
//   references come along: a column is judged by all its values on every
//   path, and the message names it. It runs once per row on the row-by-row
//   path, so it is a plain fast call.
// - unary - when its operand reads whole columns: an int64 column holding
//   the one value whose negation int64 cannot hold is negated exactly.
// - a comparison of a number written with a point or an exponent with
//   anything but another number: the number beside Decimals as the decimal
//   it is written as, as arithmetic reads it (the language compares a
//   Decimal with the float nearest the text), as
//   _kvt_op(kCompare, Py_LT..Py_GE, a, b).
enum OpKind : long { kPow, kLShift, kAnd, kOr, kNot, kIf, kIn, kNotIn, kNeg, kCompare };

// The arithmetic operators _kvt_arith applies, by their number in the call;
// // and % floor where Decimals take part, as they do for ints and floats.
struct Arithmetic {
    const char *node, *symbol;
    binaryfunc apply;
};
const Arithmetic kArithmetic[] = {{"Add", "+", PyNumber_Add},           {"Sub", "-", PyNumber_Subtract},
                                  {"Mult", "*", PyNumber_Multiply},     {"Div", "/", PyNumber_TrueDivide},
                                  {"FloorDiv", "//", kit::floor_divide},  {"Mod", "%", kit::floor_remainder}};

// Whether the tree reads whole columns: a frame column or a vectorised call.
bool reads_columns(nb::handle node) {
    for (nb::handle n : kit::import("ast").attr("walk")(node)) {
        int kind = node_kind(n);
        if (kind == Subscript && is_name(field(n, "value"), "df")) return true;
        if (kind == Call && is_formula_function(field(n, "func"))) {
            nb::object attr = field(field(n, "func"), "attr");
            if (PyUnicode_Tailmatch(attr.ptr(), KIT_NAME("_fast").ptr(), 0, PY_SSIZE_T_MAX, 1) == 1) return true;
        }
    }
    return false;
}

nb::object operator_call(nb::handle like, OpKind kind, std::initializer_list<nb::handle> operands) {
    nb::object ast = kit::import("ast");
    nb::list args;
    args.append(ast.attr("Constant")((long)kind));
    for (nb::handle o : operands) args.append(o);
    nb::object func = ast.attr("Name")("id"_a = kOperatorName, "ctx"_a = ast.attr("Load")());
    nb::object call = ast.attr("Call")("func"_a = func, "args"_a = args, "keywords"_a = nb::list());
    return ast.attr("copy_location")(call, like);
}

}  // namespace

bool op_is(nb::handle node, const char *name) { return kit::text_is(node_type_name(field(node, "op")), name); }

namespace {

// The label of a column reference as a constant node, else a None constant.
nb::object label_node(nb::handle node) {
    nb::object label = nb::none();
    if (node_kind(node) == Subscript && is_column_reference(node)) label = field(field(node, "slice"), "value");
    return kit::import("ast").attr("Constant")(label);
}

// The value of a constant written in the formula, or of one after a sign;
// an invalid object for any other node.
nb::object written_constant(nb::handle node) {
    if (node_kind(node) == UnaryOp && (op_is(node, "USub") || op_is(node, "UAdd"))) node = field(node, "operand");
    return node_kind(node) == Constant ? field(node, "value") : nb::object();
}

// A float written in the formula.
bool is_float_literal(nb::handle node) {
    nb::object v = written_constant(node);
    return v.is_valid() && PyFloat_CheckExact(v.ptr());
}

bool is_number_literal(nb::handle node) {
    nb::object v = written_constant(node);
    return v.is_valid() && (PyFloat_CheckExact(v.ptr()) || (PyLong_CheckExact(v.ptr()) && !PyBool_Check(v.ptr())));
}

// The rich comparison of an ordering or equality operator node; -1 for others.
int rich_comparison(nb::handle op) {
    static const std::pair<const char *, int> ops[] = {{"Eq", Py_EQ}, {"NotEq", Py_NE}, {"Lt", Py_LT},
                                                       {"LtE", Py_LE}, {"Gt", Py_GT},   {"GtE", Py_GE}};
    for (const auto &[name, code] : ops)
        if (kit::text_is(node_type_name(op), name)) return code;
    return -1;
}

// left <op> right through kCompare where one is a written float and the other
// no written number; an invalid object otherwise.
nb::object written_comparison(nb::handle like, nb::handle left, nb::handle op, nb::handle right) {
    int code = rich_comparison(op);
    if (code < 0 || !((is_float_literal(left) && !is_number_literal(right)) ||
                      (is_float_literal(right) && !is_number_literal(left))))
        return {};
    nb::object c = kit::import("ast").attr("Constant")((long)code);
    return operator_call(like, kCompare, {c, left, right});
}

bool reads_row(nb::handle node);

// One comparison of a checked tree: membership of a column's values in a
// container of single values element-wise, a written float beside anything
// but a number, and an order of a row's values (whose blank may be a
// Decimal's NaN), through kCompare, anything else as it is.
nb::object compare_pair(nb::handle like, nb::handle left, nb::handle op, nb::handle right) {
    bool in = kit::text_is(node_type_name(op), "In"), not_in = kit::text_is(node_type_name(op), "NotIn");
    if ((in || not_in) && reads_columns(left) && !reads_columns(right))
        return operator_call(like, in ? kIn : kNotIn, {left, right});
    if (nb::object written = written_comparison(like, left, op, right); written.is_valid()) return written;
    // two columns: whole numbers past 2**53 beside floats are told apart there
    if (int code = rich_comparison(op); code >= 0 && reads_columns(left) && reads_columns(right))
        return operator_call(like, kCompare, {kit::import("ast").attr("Constant")((long)code), left, right});
    if (int code = rich_comparison(op); code >= 0 && (reads_row(left) || reads_row(right)))
        return operator_call(like, kCompare, {kit::import("ast").attr("Constant")((long)code), left, right});
    nb::object ast = kit::import("ast");
    nb::list one_op, one_right;
    one_op.append(op);
    one_right.append(right);
    nb::object pair = ast.attr("Compare")("left"_a = left, "ops"_a = one_op, "comparators"_a = one_right);
    return ast.attr("copy_location")(pair, like);
}

// A formula function's call that reads the row gets the labels of its
// arguments (_kvt_labels=('amount', None)), so that a refusal of one cell
// names its column as the whole-column forms do; an argument computed from
// the row's cells (col[amount] * 2) is labelled `...`, so that the member
// tells a value of the row from a number the formula writes.
void add_row_labels(nb::handle call) {
    if (!is_formula_function(field(call, "func"))) return;
    nb::object ast = kit::import("ast");
    nb::list labels;
    bool any = false;
    for (nb::handle arg : field(call, "args")) {
        bool row_cell =
            node_kind(arg) == Subscript && is_column_reference(arg) && is_name(field(arg, "value"), "_kvt_row");
        bool of_row = row_cell || reads_row(arg);
        any = any || of_row;
        labels.append(row_cell ? label_node(arg)
                               : ast.attr("Constant")(of_row ? nb::handle(Py_Ellipsis) : nb::handle(Py_None)));
    }
    if (!any) return;
    nb::object tuple = ast.attr("Tuple")("elts"_a = labels, "ctx"_a = ast.attr("Load")());
    nb::object keyword = ast.attr("keyword")("arg"_a = "_kvt_labels", "value"_a = tuple);
    field(call, "keywords").attr("append")(keyword);
}

// Whether the tree reads a value of the row a row formula is given.
bool reads_row(nb::handle node) {
    for (nb::handle n : kit::import("ast").attr("walk")(node))
        if (node_kind(n) == Subscript && is_name(field(n, "value"), "_kvt_row")) return true;
    return false;
}

// IF of one row's values, WrangleC2.kvt_if(logic, if_true, if_false), as
// the conditional expression it computes (the branch the truth test of
// `logic` picks, itself): the branch not taken is not computed, so that its
// failure (a zero divisor the test guards against) is not the row's. An
// invalid object for any other call, and where a branch holds a float of the
// formula, which IF reads beside the other branch (as the decimal it is
// written as beside a Decimal).
nb::object lazy_row_if(nb::handle call) {
    nb::object func = field(call, "func");
    if (!is_formula_function(func) || !kit::text_is(field(func, "attr"), "kvt_if")) return {};
    nb::object args = field(call, "args");
    if (nb::len(args) != 3 || nb::len(field(call, "keywords")) != 0) return {};
    for (nb::handle a : args)
        if (node_kind(a) == Starred) return {};
    for (size_t i = 1; i < 3; ++i)
        for (nb::handle n : kit::import("ast").attr("walk")(args[i])) {
            nb::object v = node_kind(n) == Constant ? field(n, "value") : nb::object();
            if (v.is_valid() && PyFloat_Check(v.ptr())) return {};
        }
    nb::object ast = kit::import("ast");
    nb::object picked = ast.attr("IfExp")("test"_a = args[0], "body"_a = args[1], "orelse"_a = args[2]);
    return ast.attr("copy_location")(picked, call);
}

}  // namespace

// The checked tree with the operators above replaced, children first.
nb::object rewrite_operators(nb::handle node) {
    nb::object ast = kit::import("ast");
    nb::object ast_type = ast.attr("AST");
    for (nb::handle name : nb::getattr(node, KIT_NAME("_fields"))) {
        nb::object value = nb::getattr(node, name);
        if (PyList_Check(value.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                nb::handle item = PyList_GET_ITEM(value.ptr(), i);
                if (kit::is_instance(item, ast_type)) value[i] = rewrite_operators(item);
            }
        } else if (kit::is_instance(value, ast_type)) {
            nb::setattr(node, name, rewrite_operators(value));
        }
    }
    switch (node_kind(node)) {
        case Call:
            if (nb::object lazy = lazy_row_if(node); lazy.is_valid()) return lazy;
            add_row_labels(node);
            break;
        case BinOp:
            if (op_is(node, "Pow")) return operator_call(node, kPow, {field(node, "left"), field(node, "right")});
            if (op_is(node, "LShift")) return operator_call(node, kLShift, {field(node, "left"), field(node, "right")});
            for (long k = 0; k < (long)std::size(kArithmetic); ++k) {
                if (!op_is(node, kArithmetic[k].node)) continue;
                nb::object left = field(node, "left"), right = field(node, "right");
                nb::list args;
                args.append(ast.attr("Constant")(k));
                for (nb::handle a : {nb::handle(left), nb::handle(right)}) args.append(a);
                args.append(label_node(left));
                args.append(label_node(right));
                nb::object func = ast.attr("Name")("id"_a = kArithmeticName, "ctx"_a = ast.attr("Load")());
                nb::object call = ast.attr("Call")("func"_a = func, "args"_a = args, "keywords"_a = nb::list());
                return ast.attr("copy_location")(call, node);
            }
            break;
        case UnaryOp:
            if (op_is(node, "Not") && reads_columns(node)) return operator_call(node, kNot, {field(node, "operand")});
            // of a row's value too: a Decimal's negation rounds in the caller's decimal context
            if (op_is(node, "USub") && (reads_columns(node) || reads_row(node)))
                return operator_call(node, kNeg, {field(node, "operand")});
            break;
        case BoolOp:
            if (reads_columns(node)) {
                nb::object call = operator_call(node, op_is(node, "And") ? kAnd : kOr, {});
                nb::getattr(call, KIT_NAME("args")).attr("extend")(field(node, "values"));
                return call;
            }
            break;
        case IfExp:
            if (reads_columns(field(node, "test")))
                return operator_call(node, kIf, {field(node, "test"), field(node, "body"), field(node, "orelse")});
            break;
        case Compare: {
            nb::object ops = field(node, "ops"), comparators = field(node, "comparators");
            if (!reads_columns(node)) {
                // one row's values: beside a written float, or in an order
                // (a blank of a column of Decimals is a Decimal's NaN)
                if (nb::len(ops) != 1 || !reads_row(node)) break;
                return compare_pair(node, field(node, "left"), ops[0], comparators[0]);
            }
            if (nb::len(ops) == 1) return compare_pair(node, field(node, "left"), ops[0], comparators[0]);
            // a < b < c over columns: (a < b) and (b < c), each pair element-wise
            nb::object call = operator_call(node, kAnd, {});
            nb::object args = nb::getattr(call, KIT_NAME("args"));
            nb::object left = field(node, "left");
            for (size_t i = 0; i < nb::len(ops); ++i) {
                nb::object right = comparators[i];
                args.attr("append")(compare_pair(node, left, ops[i], right));
                left = right;
            }
            return call;
        }
        default: break;
    }
    return nb::borrow(node);
}

// An operand that is a whole column (a Series, an array) rather than one value.
bool is_column(nb::handle v) {
    PyObject *p = v.ptr();
    if (PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p) || p == Py_None) return false;
    PyObject *ndim = PyObject_GetAttr(p, KIT_NAME("ndim").ptr());
    if (!ndim) {
        PyErr_Clear();
        return false;
    }
    long n = PyLong_Check(ndim) ? PyLong_AsLong(ndim) : 0;
    Py_DECREF(ndim);
    return n >= 1;
}

namespace {

nb::object fast_call(const char *member, nb::args operands) {
    nb::object args = nb::steal(PyTuple_New(2 + nb::len(operands)));
    PyTuple_SET_ITEM(args.ptr(), 0, Py_NewRef(Py_None));
    PyTuple_SET_ITEM(args.ptr(), 1, PyLong_FromLong(-1));
    for (size_t i = 0; i < nb::len(operands); ++i) PyTuple_SET_ITEM(args.ptr(), 2 + i, Py_NewRef(operands[i].ptr()));
    PyObject *r = PyObject_Call(formula_function_cls().attr(member).ptr(), args.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// `value in container`, for each value of a column on its own (a text
// container tests for parts of it; any other is read as its list of values).
nb::object membership(nb::handle value, nb::handle container, bool negate) {
    nb::object result;
    if (!is_column(value) || is_column(container)) {
        int r = PySequence_Contains(container.ptr(), value.ptr());
        if (r < 0) throw nb::python_error();
        return nb::bool_((r != 0) != negate);
    }
    nb::object np = kit::import("numpy");
    if (PyUnicode_Check(container.ptr())) {
        nb::object part_of = nb::cpp_function([c = nb::borrow(container)](nb::handle v) {
            int r = PySequence_Contains(c.ptr(), v.ptr());
            if (r < 0) throw nb::python_error();
            return r != 0;
        });
        result = np.attr("frompyfunc")(part_of, 1, 1)(value).attr("astype")("bool");
    } else {
        // numbers of the formula beside Decimals as the decimals they are written as
        nb::list values;
        for (nb::handle v : container) values.append(kit::float_beside_decimals(v, value));
        result = nb::hasattr(value, "isin") ? nb::object(value.attr("isin")(values))
                                            : nb::object(np.attr("isin")(value, values));
    }
    if (!negate) return result;
    PyObject *r = PyNumber_Invert(result.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// ---------------------------------------------------------------- arithmetic over values of any kind

bool is_blank_cell(PyObject *v) {
    if (v == Py_None) return true;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyUnicode_Check(v) || PyLong_Check(v)) return false;
    static PyObject *na = nb::getattr(kit::import("pandas"), KIT_NAME("NA")).release().ptr();
    static PyObject *nat = nb::getattr(kit::import("pandas"), KIT_NAME("NaT")).release().ptr();
    return v == na || v == nat;
}

// Containers and byte strings: values the operators would repeat, join,
// format into or take apart rather than compute with.
bool is_other_cell(PyObject *v) {
    return PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v) || PyList_Check(v) || PyTuple_Check(v) ||
           PyDict_Check(v) || PyAnySet_Check(v) || PyRange_Check(v);
}

void add_cell(Holds &h, PyObject *v) {
    if (is_blank_cell(v)) return;
    if (PyUnicode_Check(v))
        h.text = true;
    else if (is_other_cell(v)) {
        if (!h.other.is_valid()) h.other = nb::borrow(v);
    } else
        h.number = true;
}

Holds holds_of(nb::handle v);

// A column's values, judged by its dtype where that tells, else one by one.
Holds holds_of_column(nb::handle col) {
    Holds h;
    PyObject *got = PyObject_GetAttr(col.ptr(), KIT_NAME("dtype").ptr());
    if (!got) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        h.number = true;
        return h;
    }
    nb::object dtype = nb::steal(got);
    nb::object pd = kit::import("pandas");
    if (kit::is_instance(dtype, pd.attr("StringDtype"))) {
        h.text = true;
        return h;
    }
    if (kit::is_instance(dtype, pd.attr("CategoricalDtype"))) return holds_of(nb::getattr(dtype, "categories"));
    nb::object kind = nb::getattr(dtype, "kind", nb::none());
    Py_UCS4 k = PyUnicode_Check(kind.ptr()) && PyUnicode_GET_LENGTH(kind.ptr()) == 1
                    ? PyUnicode_READ_CHAR(kind.ptr(), 0)
                    : 0;
    if (k == 'U') {
        h.text = true;
        return h;
    }
    if (k == 'S' || k == 'V') {
        h.other = nb::getattr(dtype, "name", nb::none());
        return h;
    }
    // a lazy (Dask) column is not read here
    if (k != 'O' || nb::hasattr(col, "__dask_graph__")) {
        h.number = true;
        return h;
    }
    nb::object values = nb::hasattr(col, "to_numpy") ? col.attr("to_numpy")() : nb::borrow(col);
    kit::ObjectCells cells;
    nb::object items;
    if (!kit::object_cells(values, &cells)) {
        items = nb::steal(PySequence_Fast(values.ptr(), "a column's values"));
        if (!items.is_valid()) throw nb::python_error();
        cells.cells = PySequence_Fast_ITEMS(items.ptr());
        cells.n = (size_t)PySequence_Fast_GET_SIZE(items.ptr());
    }
    for (size_t i = 0; i < cells.n && !h.other.is_valid() && !(h.text && h.number); ++i) add_cell(h, cells.cells[i]);
    return h;
}

Holds holds_of(nb::handle v) {
    if (is_column(v)) return holds_of_column(v);
    Holds h;
    add_cell(h, v.ptr());
    return h;
}

// The frame of the evaluation running on this thread (see FrameInView).
thread_local FrameInView *g_frame_in_view = nullptr;

}  // namespace

ViewFrame::ViewFrame(nb::handle df) : saved_(g_frame_in_view) {
    if (df.type().ptr() != kit::import("pandas").attr("DataFrame").ptr()) return;
    view_.frame = df.ptr();
    g_frame_in_view = &view_;
}

ViewFrame::ViewFrame(nb::handle df, std::function<nb::object()> make) : saved_(g_frame_in_view) {
    if (df.type().ptr() != kit::import("pandas").attr("DataFrame").ptr()) return;
    view_.make = std::move(make);
    g_frame_in_view = &view_;
}

ViewFrame::~ViewFrame() { g_frame_in_view = saved_; }

namespace {

bool whole_past_float(nb::handle v);

Holds holds_of_operand(nb::handle v, nb::handle label) {
    FrameInView *view = g_frame_in_view;
    if (!view || label.is_none()) return holds_of(v);
    if (!view->frame) {
        view->made = view->make();
        view->frame = view->made.ptr();
    }
    for (const auto &[known, holds] : view->judged)
        if (known.ptr() == label.ptr()) return holds;
    PyObject *col = PyObject_GetItem(view->frame, label.ptr());
    if (!col) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return holds_of(v);
    }
    nb::object column = nb::steal(col);
    Holds h = holds_of(column);
    h.past_float = whole_past_float(column);
    view->judged.emplace_back(nb::borrow(label), h);
    return h;
}

[[noreturn]] void refuse_operand(const char *symbol, nb::handle v, nb::handle label, const Holds &h) {
    nb::object name = nb::borrow(label);
    bool column = is_column(v) || !label.is_none();
    if (name.is_none() && is_column(v)) name = nb::getattr(v, "name", nb::none());
    nb::object what;
    if (h.truth_beside_numbers) {
        what = nb::str("truth values beside numbers");
    } else if (h.other.is_valid()) {
        nb::object type = PyUnicode_Check(h.other.ptr()) ? h.other : nb::object(h.other.type().attr("__name__"));
        what = nb::str("values of type {}").format(type);
    } else {
        what = nb::str("texts");
    }
    if (column && !name.is_none())
        PyErr_Format(PyExc_TypeError, "The operator %s works on numbers, but column %R holds %U", symbol, name.ptr(),
                     what.ptr());
    else if (column)
        PyErr_Format(PyExc_TypeError, "The operator %s works on numbers, but it was given a column of %U", symbol,
                     what.ptr());
    else if (h.other.is_valid())
        PyErr_Format(PyExc_TypeError, "The operator %s works on numbers, but it was given a value of type %s", symbol,
                     Py_TYPE(v.ptr())->tp_name);
    else
        PyErr_Format(PyExc_TypeError, "The operator %s works on numbers, but it was given the text %R", symbol,
                     v.ptr());
    throw nb::python_error();
}

// Refuses a column of truth values beside numbers, which the operator failed on.
void refuse_truths(const char *symbol, nb::handle v, nb::handle label) {
    if (!is_column(v) || !kit::mixes_truths_and_numbers(v)) return;
    Holds h;
    h.truth_beside_numbers = true;
    refuse_operand(symbol, v, label, h);
}

// ---------------------------------------------------------------- integers that would wrap

// int64 arithmetic wraps around where a result passes its range; a formula's
// integers don't: such a result is computed again with the language's
// integers, exactly (a column of objects).

// An operand of integer arithmetic: an int64 column's values, or one integer.
struct IntOperand {
    nb::object keep;  // the values' array
    const int64_t *data = nullptr;
    int64_t value = 0;
    size_t size = 0;
};

bool is_int64_column(nb::handle v) {
    if (!is_column(v)) return false;
    PyObject *dtype = PyObject_GetAttr(v.ptr(), KIT_NAME("dtype").ptr());
    if (!dtype) {
        PyErr_Clear();
        return false;
    }
    nb::object d = nb::steal(dtype);
    if (!kit::is_instance(d, kit::import("numpy").attr("dtype"))) return false;
    return kit::text_is(nb::getattr(d, KIT_NAME("str")), "<i8");
}

bool int_operand(nb::handle v, IntOperand &out) {
    PyObject *p = v.ptr();
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out.value = x;
        return true;
    }
    if (!is_int64_column(v)) return false;
    nb::object values = nb::hasattr(v, "to_numpy") ? nb::object(v.attr("to_numpy")()) : nb::borrow(v);
    out.keep = kit::import("numpy").attr("ascontiguousarray")(values);
    Py_buffer view;
    if (PyObject_GetBuffer(out.keep.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    out.data = (const int64_t *)view.buf;
    out.size = (size_t)(view.len / 8);
    PyBuffer_Release(&view);  // `keep` holds the memory
    return true;
}

// Whether int64's a <op> b (+ - * //, by their number in kArithmetic) passes
// its range in some row.
bool wraps(long op, const IntOperand &a, const IntOperand &b, size_t n) {
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        int64_t x = a.data ? a.data[i] : a.value, y = b.data ? b.data[i] : b.value, r;
        switch (op) {
            case 0: any |= __builtin_add_overflow(x, y, &r); break;
            case 1: any |= __builtin_sub_overflow(x, y, &r); break;
            case 2: any |= __builtin_mul_overflow(x, y, &r); break;
            default: any |= x == INT64_MIN && y == -1; break;
        }
    }
    return any;
}

// A column's values as the language's integers.
nb::object as_objects(nb::handle v) { return is_column(v) ? nb::object(v.attr("astype")("object")) : nb::borrow(v); }

// `result` (a / b of int64 operands, as numpy divides their float64 values)
// with each quotient of an operand past 2**53, which float64 rounds before
// dividing, as the language's division of the ints gives it: the float
// nearest the exact quotient (a zero divisor keeps numpy's answer).
nb::object exact_quotients(nb::handle a, nb::handle b, nb::object result) {
    IntOperand x, y;
    if (!int_operand(a, x) || !int_operand(b, y) || (!x.data && !y.data)) return result;
    size_t n = x.data ? x.size : y.size;
    if ((x.data && x.size != n) || (y.data && y.size != n)) return result;
    constexpr int64_t kHeld = int64_t(1) << 53;
    auto past = [](int64_t v) { return v > kHeld || v < -kHeld; };
    auto at = [](const IntOperand &o, size_t i) { return o.data ? o.data[i] : o.value; };
    std::vector<size_t> rows;
    for (size_t i = 0; i < n; ++i)
        if ((past(at(x, i)) || past(at(y, i))) && at(y, i) != 0) rows.push_back(i);
    if (rows.empty()) return result;
    nb::object np = kit::import("numpy");
    nb::object values = np.attr("array")(nb::hasattr(result, "to_numpy") ? nb::object(result.attr("to_numpy")()) : result,
                                         "dtype"_a = "float64");
    Py_buffer view;
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    auto *out = (double *)view.buf;
    PyBuffer_Release(&view);  // `values` holds the memory
    for (size_t i : rows) {
        nb::object q = nb::steal(PyNumber_TrueDivide(nb::int_(at(x, i)).ptr(), nb::int_(at(y, i)).ptr()));
        if (!q.is_valid()) throw nb::python_error();
        out[i] = PyFloat_AsDouble(q.ptr());
    }
    if (!is_column(result) || !nb::hasattr(result, "to_numpy")) return values;
    return kit::import("pandas").attr("Series")(values, "index"_a = result.attr("index"), "name"_a = result.attr("name"));
}

// `result` (a <op> b as int64 computed it), or the exact result where it wrapped.
nb::object exact_arithmetic(long op, nb::handle a, nb::handle b, nb::object result) {
    if (op == 3) return exact_quotients(a, b, std::move(result));
    if (op == 5 || !is_int64_column(result)) return result;  // % never wraps
    IntOperand x, y;
    if (!int_operand(a, x) || !int_operand(b, y)) return result;
    size_t n = x.data ? x.size : y.size;
    if ((x.data && x.size != n) || (y.data && y.size != n) || !wraps(op, x, y, n)) return result;
    PyObject *r = kArithmetic[op].apply(as_objects(a).ptr(), as_objects(b).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool may_hold_decimals(nb::handle v);

// -v, exact where an int64 column holds the least int64.
nb::object negate(nb::handle v) {
    std::optional<kit::DecimalScope> decimals;
    if (may_hold_decimals(v)) decimals.emplace(kit::exact_decimal_context());
    PyObject *r = PyNumber_Negative(v.ptr());
    if (!r) {
        kit::word_past_exact_digits({{v, nb::handle()}});
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        nb::python_error refused;
        refuse_truths("-", v, nb::none());
        Holds h = holds_of(v);
        if (h.other.is_valid() || h.text) refuse_operand("-", v, nb::none(), h);
        throw std::move(refused);
    }
    nb::object result = nb::steal(r);
    IntOperand x, zero;
    if (!is_int64_column(result) || !int_operand(v, x) || !x.data || !wraps(1, zero, x, x.size)) return result;
    r = PyNumber_Negative(as_objects(v).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// ---------------------------------------------------------------- decimals beside floats

// The language refuses arithmetic between a Decimal and a float; a formula
// reads the float as the decimal it is written as (1.5 as Decimal('1.5'), a
// number of the formula as its text, 2.50 as Decimal('2.50'), a blank as
// Decimal('NaN')), so decimals held exactly stay exact.

bool is_decimal(PyObject *v) {
    static PyObject *type = nullptr;  // kept for the process; not a guarded static, as the first call runs Python code
    if (!type) type = nb::object(kit::import("decimal").attr("Decimal")).release().ptr();
    return PyObject_TypeCheck(v, (PyTypeObject *)type);
}

// Whether `v` is a Decimal or a column of objects holding one.
bool holds_decimals(nb::handle v) {
    if (is_decimal(v.ptr())) return true;
    if (!is_column(v) || !kit::text_is(nb::getattr(nb::getattr(v, KIT_NAME("dtype")), KIT_NAME("kind")), "O")) return false;
    nb::object values = nb::hasattr(v, "to_numpy") ? nb::object(v.attr("to_numpy")()) : nb::borrow(v);
    for (nb::handle cell : values)
        if (is_decimal(cell.ptr())) return true;
    return false;
}

}  // namespace

nb::object decimal_of_float(nb::handle f) { return kit::decimal_of_float(f); }

namespace {

// `v` with its floats as decimals: one float, or a column's (as objects;
// a column of objects without a float as it is). Its blanks read as one
// Decimal('NaN').
nb::object floats_as_decimals(nb::handle v) {
    if (PyFloat_Check(v.ptr())) return decimal_of_float(v);
    if (!is_column(v) || !nb::hasattr(v, "to_numpy")) return nb::borrow(v);
    nb::object values = v.attr("to_numpy")("dtype"_a = "object");
    nb::object cells = nb::steal(PySequence_Fast(values.ptr(), "a column's values"));
    if (!cells.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(cells.ptr());
    PyObject **items = PySequence_Fast_ITEMS(cells.ptr());
    bool any = false;
    for (Py_ssize_t i = 0; i < n && !any; ++i) any = PyFloat_Check(items[i]);
    if (!any && kit::text_is(nb::getattr(nb::getattr(v, KIT_NAME("dtype")), KIT_NAME("kind")), "O"))
        return nb::borrow(v);
    nb::object out = nb::steal(PyList_New(n)), nan;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *cell = items[i];
        nb::object read;
        if (!PyFloat_Check(cell)) {
            read = nb::borrow(cell);
        } else if (std::isnan(PyFloat_AS_DOUBLE(cell))) {
            if (!nan.is_valid()) nan = decimal_of_float(nb::handle(cell));
            read = nan;
        } else {
            read = decimal_of_float(nb::handle(cell));
        }
        PyList_SET_ITEM(out.ptr(), i, read.release().ptr());
    }
    nb::object array = kit::import("numpy").attr("array")(out, "dtype"_a = "object");
    if (!nb::hasattr(v, "index")) return array;
    return kit::import("pandas").attr("Series")(array, "index"_a = v.attr("index"), "name"_a = v.attr("name"));
}

// A result of decimals beside blanks read as Decimal('NaN'): its blanks NaN
// again, as every other result keeps them.
nb::object blanks_as_nan(nb::object r) {
    nb::object nan = kit::import("numpy").attr("nan");
    if (is_decimal(r.ptr())) return kit::truthy(r.attr("is_nan")()) ? nan : r;
    if (!is_column(r) || !nb::hasattr(r, "mask")) return r;
    nb::object blank = r.attr("isna")();
    return kit::truthy(blank.attr("any")()) ? nb::object(r.attr("mask")(blank, nan)) : r;
}

// Whether an operand may hold Decimals: one Decimal, or a column of objects.
bool may_hold_decimals(nb::handle v) {
    if (is_decimal(v.ptr())) return true;
    return is_column(v) && kit::text_is(nb::getattr(nb::getattr(v, KIT_NAME("dtype")), KIT_NAME("kind")), "O");
}

// The decimal context a <op> b computes Decimals in, whatever the caller set:
// exact for all but a division, which keeps as many digits as the widest
// operand has (28 at least). An invalid object where no operand may hold one.
nb::object decimal_context_of(long op, nb::handle a, nb::handle b) {
    if (!may_hold_decimals(a) && !may_hold_decimals(b)) return {};
    if (op != 3) return kit::exact_decimal_context();
    return kit::decimal_context(std::max(kit::decimal_digits(a), kit::decimal_digits(b)));
}

// Whether `v` is a column of objects holding a whole number past 2**53
// either way, which float64 cannot hold (ids held exactly: past int64, or
// beside a blank).
bool past_float(nb::handle v) {
    constexpr int64_t kFloatWhole = int64_t(1) << 53;
    auto past = [&](PyObject *x) {
        if (!PyLong_Check(x) || PyBool_Check(x)) return false;
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(x, &overflow);
        return overflow != 0 || i > kFloatWhole || i < -kFloatWhole;
    };
    kit::ObjectCells cells;
    if (!is_column(v) || !kit::object_cells(v, &cells)) return false;
    for (size_t i = 0; i < cells.n; ++i)
        if (past(cells.cells[i])) return true;
    return false;
}

// Whether `v` is a column of whole numbers holding one past 2**53 either way:
// objects (past_float), or numpy's int64 or uint64.
bool whole_past_float(nb::handle v) {
    if (past_float(v)) return true;
    if (!is_column(v)) return false;
    nb::object kind = nb::getattr(nb::getattr(v, KIT_NAME("dtype")), KIT_NAME("kind"), nb::none());
    if (!kit::text_is(kind, "i") && !kit::text_is(kind, "u")) return false;
    if (!kit::is_instance(nb::getattr(v, KIT_NAME("dtype")), kit::import("numpy").attr("dtype"))) return false;
    nb::object np = kit::import("numpy"), bound = nb::int_(int64_t(1) << 53), low = nb::int_(-(int64_t(1) << 53));
    nb::object values = nb::hasattr(v, "to_numpy") ? nb::object(v.attr("to_numpy")()) : nb::borrow(v);
    nb::object above = nb::steal(PyObject_RichCompare(values.ptr(), bound.ptr(), Py_GT));
    if (!above.is_valid()) throw nb::python_error();
    if (kit::truthy(np.attr("any")(above))) return true;
    if (kit::text_is(kind, "u")) return false;
    nb::object below = nb::steal(PyObject_RichCompare(values.ptr(), low.ptr(), Py_LT));
    if (!below.is_valid()) throw nb::python_error();
    return kit::truthy(np.attr("any")(below));
}

// Whether `v` is one whole number (an int, not a truth value).
bool whole_cell(nb::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// Whether `v` is a float or a column of floats.
bool float_operand(nb::handle v) {
    if (PyFloat_Check(v.ptr())) return true;
    return is_column(v) && kit::text_is(nb::getattr(nb::getattr(v, KIT_NAME("dtype")), KIT_NAME("kind")), "f");
}

// ---------------------------------------------------------------- zero divisors

// Whether an error is a division's by zero: the language's, or the decimal
// module's signal of one (x % 0 signals an invalid operation).
bool zero_division(const nb::python_error &e) {
    return e.matches(PyExc_ZeroDivisionError) || e.matches(kit::import("decimal").attr("InvalidOperation"));
}

bool is_decimal(PyObject *v);

// A number that is zero: an int, a float or a Decimal (not a truth value);
// each is false only where it is a zero.
bool zero_number(PyObject *v) {
    if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v) || is_decimal(v))) return false;
    int truth = PyObject_IsTrue(v);
    if (truth < 0) throw nb::python_error();
    return truth == 0;
}

// The sign of a number: -1, 0 or 1; 2 where it has none (a NaN).
int sign_of(PyObject *v) {
    nb::object zero = nb::int_(0);
    int above = PyObject_RichCompareBool(v, zero.ptr(), Py_GT);
    int below = above == 0 ? PyObject_RichCompareBool(v, zero.ptr(), Py_LT) : 0;
    if (above < 0 || below < 0) {
        PyErr_Clear();  // a Decimal NaN refuses an order
        return 2;
    }
    if (above) return 1;
    if (below) return -1;
    int equal = PyObject_RichCompareBool(v, zero.ptr(), Py_EQ);
    if (equal < 0) throw nb::python_error();
    return equal ? 0 : 2;
}

// x / 0, x // 0 and x % 0 of one row as pandas' float columns give them:
// an infinity of the quotient's sign (NaN for 0 / 0) and a NaN remainder;
// where the result's kind holds no infinity (a Decimal beside either, the
// floored quotient of two ints), a blank.
nb::object zero_divisor_answer(long op, PyObject *x, PyObject *y) {
    double nan = std::nan("");
    bool whole = PyLong_Check(x) && PyLong_Check(y);
    if (op == 5 || is_decimal(x) || is_decimal(y) || (op == 4 && whole)) return nb::float_(nan);
    int sign = sign_of(x);
    if (sign == 0 || sign == 2) return nb::float_(nan);
    bool negative = (sign < 0) != (PyFloat_Check(y) && std::signbit(PyFloat_AS_DOUBLE(y)));
    return nb::float_(negative ? -HUGE_VAL : HUGE_VAL);
}

thread_local bool g_zero_divisors_fail = false;

// The cells of a column operand as objects, into `c` (`keep` holds them);
// nothing for one value.
void column_cells(nb::handle v, nb::object &keep, kit::ObjectCells &c) {
    if (!is_column(v)) return;
    keep = nb::hasattr(v, "to_numpy") ? nb::object(v.attr("to_numpy")("dtype"_a = "object"))
                                      : nb::object(kit::import("numpy").attr("asarray")(v, "dtype"_a = "object"));
    kit::any_cells(keep, &c);
}

// The cells of both operands of a row-by-row operator (a column's, or none
// for one value), and the rows they hold; false where two columns differ in length.
bool operand_cells(nb::handle a, nb::handle b, nb::object &keep_a, nb::object &keep_b, kit::ObjectCells &ca,
                   kit::ObjectCells &cb, size_t *n) {
    column_cells(a, keep_a, ca);
    column_cells(b, keep_b, cb);
    *n = ca.cells ? ca.n : cb.n;
    return !((ca.cells && ca.n != *n) || (cb.cells && cb.n != *n));
}

// One row's a <op> b that divided by zero (the language's own numbers raise
// there): its error, worded to name the operator and the divisor's column;
// the row loop names the row.
[[noreturn]] void refuse_zero_divisor(const char *symbol, nb::python_error &e, nb::handle label) {
    nb::object text = label.is_none()
                          ? nb::str("The operator {} divides by zero").format(nb::str(symbol))
                          : nb::str("The operator {} divides by zero: column {} holds 0").format(nb::str(symbol),
                                                                                                nb::repr(label));
    kit::reword(e, text);
}

// a <op> b (/ // %) of columns one of whose divisors is a zero, which the
// column's own operator refuses over Decimals and the language's ints: row by
// row, a zero divisor's row as zero_divisor_answer gives it, every other as
// the operator computes it (a float beside a Decimal as the decimal it is
// written as; `exact`: beside an int too, as whole numbers past 2**53 meet a
// float, and then a zero divisor's row is blank). A Series of objects on the
// column's index; an invalid object where no operand is a column or their
// lengths differ.
nb::object with_zero_divisors(long op, nb::handle a, nb::handle b, bool exact = false) {
    nb::handle like = is_column(a) ? a : b;
    if (!is_column(like) || g_zero_divisors_fail) return {};
    nb::object keep_a, keep_b;
    kit::ObjectCells ca, cb;
    size_t n = 0;
    if (!operand_cells(a, b, keep_a, keep_b, ca, cb, &n)) return {};
    PyObject **cells;
    nb::object values = kit::new_objects(n, &cells);
    nb::object nan = nb::float_(std::nan(""));
    // the decimal context the columns' operator computes in, once for every row
    nb::object context = decimal_context_of(op, keep_a.is_valid() ? nb::handle(keep_a) : a,
                                            keep_b.is_valid() ? nb::handle(keep_b) : b);
    std::optional<kit::DecimalScope> decimals;
    if (context.is_valid()) decimals.emplace(context);
    for (size_t i = 0; i < n; ++i) {
        PyObject *x = ca.cells ? ca.cells[i] : a.ptr(), *y = cb.cells ? cb.cells[i] : b.ptr();
        nb::object r;
        if (is_blank_cell(x) || is_blank_cell(y) || (is_decimal(x) && kit::decimal_is_nan(x)) ||
            (is_decimal(y) && kit::decimal_is_nan(y))) {
            r = nan;
        } else if (zero_number(y)) {
            r = exact ? nan : zero_divisor_answer(op, x, y);
        } else if (!PyFloat_Check(x) && !PyFloat_Check(y)) {
            r = nb::steal(kArithmetic[op].apply(x, y));
            if (!r.is_valid()) throw nb::python_error();
        } else {
            nb::object u = kit::float_beside_decimals(x, y), v = kit::float_beside_decimals(y, x);
            if (exact && PyFloat_Check(u.ptr()) && !PyFloat_Check(v.ptr())) u = decimal_of_float(u);
            if (exact && PyFloat_Check(v.ptr()) && !PyFloat_Check(u.ptr())) v = decimal_of_float(v);
            if (!decimals && (is_decimal(u.ptr()) || is_decimal(v.ptr())))
                decimals.emplace(decimal_context_of(op, u, v));
            r = nb::steal(kArithmetic[op].apply(u.ptr(), v.ptr()));
            if (!r.is_valid()) throw nb::python_error();
        }
        Py_SETREF(cells[i], r.release().ptr());  // (None, as the array was made)
    }
    nb::object index = nb::getattr(like, "index", nb::none());
    if (index.is_none()) return values;
    return kit::import("pandas").attr("Series")(values, "index"_a = index, "copy"_a = false);
}

}  // namespace

ZeroDivisorsFail::ZeroDivisorsFail() : saved_(g_zero_divisors_fail) { g_zero_divisors_fail = true; }
ZeroDivisorsFail::~ZeroDivisorsFail() { g_zero_divisors_fail = saved_; }

// _kvt_arith(op, a, b, label of a, label of b): a <op> b of kArithmetic[op],
// refused where an operand holds what the operator is not for.
PyObject *arithmetic(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 5 || !PyLong_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, "_kvt_arith takes an operator and 4 arguments");
        return nullptr;
    }
    long op = PyLong_AsLong(args[0]);
    if (op < 0 || op >= (long)std::size(kArithmetic)) {
        PyErr_SetString(PyExc_ValueError, "unknown arithmetic operator");
        return nullptr;
    }
    const Arithmetic &a = kArithmetic[op];
    try {
        Holds h[2] = {holds_of_operand(args[1], args[3]), holds_of_operand(args[2], args[4])};
        for (int i : {0, 1})
            if (h[i].other.is_valid()) refuse_operand(a.symbol, args[1 + i], args[3 + i], h[i]);
        bool joins = op == 0 && !h[0].number && !h[1].number;
        if (!joins)
            for (int i : {0, 1})
                if (h[i].text) refuse_operand(a.symbol, args[1 + i], args[3 + i], h[i]);
        // one row's blank text joined with a text is blank, as over the whole column
        if (joins && !is_column(args[1]) && !is_column(args[2]) &&
            (is_blank_cell(args[1]) || is_blank_cell(args[2])))
            return PyFloat_FromDouble(std::nan(""));
        // so is one row's None beside a number or a blank (a column of objects
        // holding blanks only keeps them so); texts and other values are refused above
        if (!is_column(args[1]) && !is_column(args[2]) && (args[1] == Py_None || args[2] == Py_None))
            return PyFloat_FromDouble(std::nan(""));
        // money beside one number of the formula or beside money, each
        // Decimal computed as the column's own operator computes it, which
        // keeps its blanks blank
        const kit::MoneyOp money[] = {kit::MoneyOp::add,    kit::MoneyOp::subtract,     kit::MoneyOp::multiply,
                                      kit::MoneyOp::divide, kit::MoneyOp::floor_divide, kit::MoneyOp::remainder};
        if (nb::object r = kit::money_beside_number(money[op], {args[1], args[3]}, {args[2], args[4]}); r.is_valid())
            return r.release().ptr();
        if (nb::object r = kit::money_beside_money(money[op], {args[1], args[3]}, {args[2], args[4]}); r.is_valid())
            return r.release().ptr();
        auto past = [&](int i) { return whole_past_float(args[i]) || (h[i - 1].past_float && whole_cell(args[i])); };
        if ((float_operand(args[2]) && past(1)) || (float_operand(args[1]) && past(2))) {
            // whole numbers float64 cannot hold beside a float: the float as
            // the decimal it is written as, as it meets a Decimal (numpy's
            // ints beside float64 natively)
            if (nb::object r = ids_beside_floats_arith(op, args[1], args[2]); r.is_valid()) return r.release().ptr();
            nb::object x = floats_as_decimals(as_objects(args[1])), y = floats_as_decimals(as_objects(args[2]));
            PyObject *r;
            {
                kit::DecimalScope exact(decimal_context_of(op, x, y));
                r = a.apply(x.ptr(), y.ptr());
            }
            if (!r && op >= 3) {
                // a zero divisor (or pandas' answer to one, which refuses Decimals): row by row
                nb::python_error failed;
                if (!is_column(args[1]) && !is_column(args[2]) && zero_division(failed))
                    refuse_zero_divisor(a.symbol, failed, args[4]);
                try {
                    if (nb::object rows = with_zero_divisors(op, args[1], args[2], true); rows.is_valid())
                        return rows.release().ptr();
                } catch (nb::python_error &) {
                }
                failed.restore();
            }
            if (!r) {
                kit::word_past_exact_digits({{args[1], args[3]}, {args[2], args[4]}});
                return nullptr;
            }
            return blanks_as_nan(nb::steal(r)).release().ptr();
        }
        nb::object context = decimal_context_of(op, args[1], args[2]);
        std::optional<kit::DecimalScope> decimals;
        if (context.is_valid()) decimals.emplace(context);
        PyObject *r = a.apply(args[1], args[2]);
        // a zero divisor over columns: row by row (the caller's context for the others)
        auto zero_rows = [&]() -> PyObject * {
            if (op < 3) return nullptr;
            nb::python_error failed;
            nb::object rows;
            if (!is_column(args[1]) && !is_column(args[2]) && zero_division(failed))
                refuse_zero_divisor(a.symbol, failed, args[4]);
            if (zero_division(failed)) {
                decimals.reset();
                rows = with_zero_divisors(op, args[1], args[2]);
            }
            if (!rows.is_valid()) failed.restore();
            return rows.release().ptr();
        };
        if (!r) {
            if (PyObject *rows = zero_rows()) return rows;
            kit::word_past_exact_digits({{args[1], args[3]}, {args[2], args[4]}});
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            nb::python_error refused;
            refuse_truths(a.symbol, args[1], args[3]);
            refuse_truths(a.symbol, args[2], args[4]);
            // pandas' own answer to a zero divisor refuses blanks of objects beside
            // numbers (Decimals, or a column of blanks only): row by row
            auto blank_rows = [&]() -> PyObject * {
                if (op < 3) return nullptr;
                try {
                    return with_zero_divisors(op, args[1], args[2]).release().ptr();
                } catch (nb::python_error &) {
                    return nullptr;  // a row's own refusal: the operator's stands
                }
            };
            if (!holds_decimals(args[1]) && !holds_decimals(args[2])) {
                if (PyObject *rows = blank_rows()) return rows;
                refused.restore();
                return nullptr;
            }
            r = a.apply(floats_as_decimals(args[1]).ptr(), floats_as_decimals(args[2]).ptr());
            if (!r) {
                if (PyObject *rows = zero_rows()) return rows;
                if (kit::word_past_exact_digits({{args[1], args[3]}, {args[2], args[4]}})) return nullptr;
                PyErr_Clear();
                if (PyObject *rows = blank_rows()) return rows;
                refused.restore();
                return nullptr;
            }
            return blanks_as_nan(nb::steal(r)).release().ptr();
        }
        nb::object result = nb::steal(r);
        // pandas answers a zero divisor of whole numbers in floats, which
        // change ids past 2**53 in the other rows: row by row, exactly
        if ((op == 4 || op == 5) && is_column(result) && !float_operand(args[1]) && !float_operand(args[2]) &&
            kit::text_is(nb::getattr(nb::getattr(result, KIT_NAME("dtype")), KIT_NAME("kind"), nb::none()), "f") &&
            (whole_past_float(args[1]) || whole_past_float(args[2])))
            if (nb::object rows = with_zero_divisors(op, args[1], args[2]); rows.is_valid()) return rows.release().ptr();
        return exact_arithmetic(op, args[1], args[2], std::move(result)).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (...) {
        nb::object exc = kit::exception_in_flight();
        PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
        return nullptr;
    }
}

namespace {

bool is_blank_value(PyObject *v) {
    if (is_blank_cell(v)) return true;
    return is_decimal(v) && kit::decimal_is_nan(v);
}

// a <code> b of columns (or a column and one value) row by row; a blank of
// any kind unordered. An invalid object where a pair's comparison fails.
nb::object compare_rows(nb::handle a, nb::handle b, int code) {
    nb::handle like = is_column(a) ? a : b;
    nb::object keep_a, keep_b;
    kit::ObjectCells ca, cb;
    size_t n = 0;
    if (!operand_cells(a, b, keep_a, keep_b, ca, cb, &n)) return {};
    nb::object np = kit::import("numpy");
    nb::object out = np.attr("zeros")(n, "dtype"_a = "bool");
    Py_buffer view;
    if (PyObject_GetBuffer(out.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    auto *truth = (bool *)view.buf;
    PyBuffer_Release(&view);  // `out` holds the memory
    for (size_t i = 0; i < n; ++i) {
        PyObject *x = ca.cells ? ca.cells[i] : a.ptr(), *y = cb.cells ? cb.cells[i] : b.ptr();
        if (is_blank_value(x) || is_blank_value(y)) {
            truth[i] = code == Py_NE;
            continue;
        }
        int r = PyObject_RichCompareBool(x, y, code);
        if (r < 0) {
            PyErr_Clear();
            return {};
        }
        truth[i] = r == 1;
    }
    nb::object index = nb::getattr(like, "index", nb::none());
    return index.is_none() ? out : kit::import("pandas").attr("Series")(out, "index"_a = index);
}

}  // namespace

nb::object formula_operator(long kind, nb::args operands) {
    switch (kind) {
        case kPow:
            if (is_column(operands[0]) || is_column(operands[1])) return fast_call("kvt_power_fast", operands);
            return formula_function_cls().attr("kvt_power")(operands[0], operands[1]);
        case kLShift: return kit::import("korvantacore.wrangle2").attr("_formula_lshift")(operands[0], operands[1]);
        case kAnd: return fast_call("kvt_and_fast", operands);
        case kOr: return fast_call("kvt_or_fast", operands);
        case kNot: return fast_call("kvt_not_fast", operands);
        case kIf: return fast_call("kvt_if_fast", operands);
        case kIn: return membership(operands[0], operands[1], false);
        case kNotIn: return membership(operands[0], operands[1], true);
        case kNeg: return negate(operands[0]);
        case kCompare: {
            nb::object a = kit::float_beside_decimals(operands[1], operands[2]);
            nb::object b = kit::float_beside_decimals(operands[2], operands[1]);
            // whole numbers past 2**53 beside floats compare exactly, as the
            // language's ints and floats do (numpy's compare both as floats),
            // a number of the formula as the decimal it is written as; one
            // row's int beside a number of the formula so too
            bool columns = is_column(a) || is_column(b);
            // a number of the formula a float can't hold (9007199254740992.5) beside any whole numbers
            // (whole numbers beside a blank are floats in their plain view)
            auto whole_beside_written = [](nb::handle col, nb::handle number) {
                if (!kit::is_written_number(number.ptr()) || !is_column(col)) return false;
                nb::object decimal = kit::import("decimal").attr("Decimal");
                nb::object held = decimal(nb::float_(PyFloat_AS_DOUBLE(number.ptr())));
                if (kit::truthy(decimal_of_float(number).attr("__eq__")(held))) return false;
                nb::object kind = nb::getattr(nb::getattr(col, KIT_NAME("dtype")), KIT_NAME("kind"), nb::none());
                if (kit::text_is(kind, "i") || kit::text_is(kind, "u") || kit::text_is(kind, "O")) return true;
                if (!kit::text_is(kind, "f")) return false;
                nb::object np = kit::import("numpy");
                nb::object values = nb::hasattr(col, "to_numpy") ? nb::object(col.attr("to_numpy")()) : nb::borrow(col);
                nb::object whole = nb::steal(PyObject_RichCompare(np.attr("trunc")(values).ptr(), values.ptr(), Py_EQ));
                if (!whole.is_valid()) throw nb::python_error();
                nb::object blank = np.attr("isnan")(values);
                return kit::truthy(np.attr("all")(nb::steal(PyNumber_Or(whole.ptr(), blank.ptr()))));
            };
            // (numpy's ints beside floats natively, in one pass: exact whatever they hold)
            if (columns && (float_operand(a) || float_operand(b)))
                if (nb::object r = ints_beside_floats(a, b, nb::cast<int>(operands[0])); r.is_valid()) return r;
            bool past = columns && ((float_operand(b) && whole_past_float(a)) || (float_operand(a) && whole_past_float(b)));
            if ((columns && (past || whole_beside_written(a, b) || whole_beside_written(b, a))) ||
                (!columns && ((PyLong_Check(a.ptr()) && kit::is_written_number(b.ptr())) ||
                              (kit::is_written_number(a.ptr()) && PyLong_Check(b.ptr()))))) {
                a = as_objects(a);
                b = as_objects(b);
                if (PyFloat_Check(a.ptr())) a = decimal_of_float(a);
                if (PyFloat_Check(b.ptr())) b = decimal_of_float(b);
            }
            int code = nb::cast<int>(operands[0]);
            PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), code);
            if (!r && columns) {
                // pandas refuses None beside numbers, and a Decimal's NaN refuses
                // an order: row by row, a blank of any kind unordered, as a
                // float's NaN is (no order holds, and it differs from every
                // value); a pair's own refusal stands
                nb::python_error refused;
                if (refused.matches(PyExc_TypeError) || refused.matches(kit::import("decimal").attr("InvalidOperation")))
                    if (nb::object rows = compare_rows(a, b, code); rows.is_valid()) return rows;
                refused.restore();
            }
            if (!r) {
                // a blank held as a Decimal's NaN, or as None (a column of objects
                // holding only blanks keeps them so), is unordered, as a float's NaN
                // is: no order holds, and it differs from every value
                nb::python_error e;
                bool scalars = !is_column(a) && !is_column(b);
                bool none = a.is_none() || b.is_none();
                if (!scalars || !(e.matches(kit::import("decimal").attr("InvalidOperation")) ||
                                  (none && e.matches(PyExc_TypeError))))
                    throw e;
                return nb::bool_(code == Py_NE);
            }
            return nb::steal(r);
        }
        default: kit::raise(PyExc_SystemError, "unknown formula operator");
    }
}

// ---------------------------------------------------------------- numbers as written

// The parser reads a number of the formula as a float, which drops the
// places and exponent it was written with (2.50 and 1E+2 as 2.5 and 100.0).
// A number given to an operator or a function whose float's shortest text
// spells another decimal becomes a written number (kit::written_number) that
// carries its text, so that beside a Decimal it computes as that decimal
// (19.99 * 2.50 = 49.9750). While the tree compiles each has a placeholder
// constant of its own (equal floats would share one slot of the code's
// constants), which the code's constants then replace.

// The written number of `node`: a float constant, or a sign before one,
// whose text spells another decimal than its float's shortest text; an
// invalid object for any other node.
nb::object written_literal(nb::handle source, nb::handle node) {
    int kind = node_kind(node);
    if (kind == UnaryOp && (op_is(node, "USub") || op_is(node, "UAdd"))) {
        nb::object inner = written_literal(source, field(node, "operand"));
        if (!inner.is_valid() || !op_is(node, "USub")) return inner;
        nb::object text = text_concat({KIT_NAME("-"), nb::getattr(inner, "text")});
        return kit::written_number(-PyFloat_AS_DOUBLE(inner.ptr()), text);
    }
    if (kind != Constant) return {};
    nb::object value = field(node, "value");
    if (!PyFloat_CheckExact(value.ptr())) return {};
    nb::object text = kit::import("ast").attr("get_source_segment")(source, node);
    if (!PyUnicode_Check(text.ptr())) return {};
    nb::object decimal_type = kit::import("decimal").attr("Decimal");
    PyObject *written = PyObject_CallOneArg(decimal_type.ptr(), text.ptr());
    if (!written) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
    nb::object decimal = nb::steal(written);
    if (py_eq(kit::str(decimal), kit::str(kit::decimal_of_float(value)))) return {};
    return kit::written_number(PyFloat_AS_DOUBLE(value.ptr()), kit::str(decimal));
}

// The constants of `code` (and of tuples and sets of them) with each
// placeholder of `written` replaced by its number.
nb::object replace_placeholders(nb::handle constant, const nb::dict &written) {
    PyObject *p = constant.ptr();
    if (PyUnicode_CheckExact(p)) {
        PyObject *number = PyDict_GetItemWithError(written.ptr(), p);
        if (number) return nb::borrow(number);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(constant);
    }
    if (PyTuple_CheckExact(p) || PyFrozenSet_CheckExact(p)) {
        nb::list items;
        for (nb::handle item : constant) items.append(replace_placeholders(item, written));
        return PyTuple_CheckExact(p) ? nb::object(nb::tuple(items)) : nb::object(nb::frozenset(items));
    }
    return nb::borrow(constant);
}

}  // namespace kvt::wrangle
