// Evaluation of formulas: conversion into one expression of the language,
// the check of that expression, its compilation, and the RUN_FORMULA step
// and the instant preview that evaluate it over whole columns or row by row.
#include "native/wrangle/formulas.h"

#include "kit/arrow_decimals.h"
#include "kit/columns.h"
#include "kit/exact.h"
#include "kit/values.h"
#include "kit/statements.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace kvt::wrangle {

namespace {

// ---------------------------------------------------------------- the expression check

// A formula is user text that travels in worksheet files; after rewriting it
// may only read columns, call formula functions and combine values with
// operators. Everything else is refused before anything is evaluated.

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

const char *const kNodeNames[kNodeCount] = {"Expression", "Constant", "Name",   "Subscript", "Attribute", "Call",
                                            "BinOp",      "UnaryOp",  "BoolOp", "Compare",   "IfExp",     "List",
                                            "Tuple",      "Set",      "Dict",   "Starred"};

// Operators of arithmetic, comparison and boolean logic (& | ^ ~ combine
// boolean columns).
const char *const kOperators[] = {"Add",    "Sub",    "Mult",  "Div",    "FloorDiv", "Mod",   "Pow",
                                  "LShift", "RShift", "BitOr", "BitXor", "BitAnd",   "UAdd",  "USub",
                                  "Not",    "Invert", "And",   "Or",     "Eq",       "NotEq", "Lt",
                                  "LtE",    "Gt",     "GtE",   "Is",     "IsNot",    "In",    "NotIn"};

int node_kind(nb::handle node) {
    static PyObject *classes[kNodeCount];
    if (!classes[0]) {
        nb::object ast = kit::import("ast");
        for (int i = 0; i < kNodeCount; ++i) classes[i] = nb::object(ast.attr(kNodeNames[i])).release().ptr();
    }
    for (int i = 0; i < kNodeCount; ++i)
        if ((PyObject *)Py_TYPE(node.ptr()) == classes[i]) return i;
    return -1;
}

nb::object node_type_name(nb::handle node) { return nb::getattr(node.type(), KIT_NAME("__name__")); }

[[noreturn]] void refuse(nb::handle what) {
    kit::raise(PyExc_RuntimeError, text_concat({what, KIT_NAME(" is not supported in formulas")}));
}
[[noreturn]] void refuse(const char *what) { refuse(nb::str(what)); }

nb::object field(nb::handle node, const char *name) { return nb::getattr(node, name); }

bool is_name(nb::handle node, const char *id) { return node_kind(node) == Name && kit::text_is(field(node, "id"), id); }

// df['name'] or _kvt_row['name']
bool is_column_reference(nb::handle node) {
    nb::object value = field(node, "value"), index = field(node, "slice");
    if (!is_name(value, "df") && !is_name(value, "_kvt_row")) return false;
    return node_kind(index) == Constant && PyUnicode_CheckExact(field(index, "value").ptr());
}

// WrangleC2.kvt_<name>
bool is_formula_function(nb::handle func) {
    if (node_kind(func) != Attribute || !is_name(field(func, "value"), "WrangleC2")) return false;
    nb::object attr = field(func, "attr");
    return PyUnicode_Tailmatch(attr.ptr(), KIT_NAME("kvt_").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

void check_operator(nb::handle op) {
    nb::object name = node_type_name(op);
    for (const char *allowed : kOperators)
        if (kit::text_is(name, allowed)) return;
    refuse(text_concat({KIT_NAME("The operator "), name}));
}

[[noreturn]] void refuse_name(nb::handle node) {
    nb::object id = field(node, "id");
    if (kit::text_is(id, "df") || kit::text_is(id, "_kvt_row"))
        refuse(text_concat({KIT_NAME("Using "), id, KIT_NAME(" outside a column reference")}));
    if (kit::text_is(id, "WrangleC2")) refuse("Using WrangleC2 outside a formula function call");
    kit::raise(PyExc_NameError, text_concat({KIT_NAME("name '"), id, KIT_NAME("' is not available in formulas")}));
}

[[noreturn]] void refuse_attribute(nb::handle node) {
    refuse(text_concat({KIT_NAME("Attribute access (."), field(node, "attr"), KIT_NAME(")")}));
}

// ---------------------------------------------------------------- argument counts

// The catalogue NAME whose member is `method` (kvt_<name> or kvt_<name>_fast).
nb::object catalogue_name(nb::handle method, bool fast) {
    nb::object wanted = fast ? text_slice(method, 0, PyUnicode_GET_LENGTH(method.ptr()) - 5) : nb::borrow(method);
    for (nb::handle row : formula_function_cls().attr("arr_fn")) {
        nb::object name = row[1];
        nb::object under = text_replace(name, KIT_NAME("."), KIT_NAME("_"));
        if (py_eq(text_concat({KIT_NAME("kvt_"), under.attr("lower")()}), wanted)) return name;
    }
    return nb::borrow(method);
}

// "takes 2 arguments", "takes 1 or 2 arguments", "takes at least 1 argument"
nb::object count_text(Py_ssize_t low, Py_ssize_t high) {
    auto noun = [](Py_ssize_t n) { return n == 1 ? "argument" : "arguments"; };
    if (high < 0) return nb::str("takes at least {} {}").format(low, noun(low));
    if (high == 0) return nb::str("takes no arguments");
    if (low == high) return nb::str("takes {} {}").format(low, noun(low));
    return nb::str(high == low + 1 ? "takes {} or {} arguments" : "takes {} to {} arguments").format(low, high);
}

// A call of a formula function with a number of arguments its member can't
// take is refused as the formula reads ("ROUND takes 2 arguments, 1 given")
// before anything is evaluated. The vectorised form's engine and row count,
// which the rewriting put in front, are not the formula's own. Calls with
// keywords the member doesn't know are left to the member's own error.
void check_argument_count(nb::handle call) {
    nb::object func = field(call, "func"), method = field(func, "attr");
    nb::object member = nb::steal(PyObject_GetAttr(formula_function_cls().ptr(), method.ptr()));
    if (!member.is_valid()) {
        PyErr_Clear();
        return;
    }
    bool fast = PyUnicode_Tailmatch(method.ptr(), KIT_NAME("_fast").ptr(), 0, PY_SSIZE_T_MAX, 1) == 1;
    nb::object signature = nb::steal(PyObject_GetAttr(member.ptr(), KIT_NAME("__signature__").ptr()));
    if (!signature.is_valid()) {
        PyErr_Clear();
        return;
    }
    nb::object kinds = kit::import("inspect").attr("Parameter");
    nb::object positional = kinds.attr("POSITIONAL_OR_KEYWORD"), variadic = kinds.attr("VAR_POSITIONAL");
    nb::object empty = kinds.attr("empty");
    Py_ssize_t low = 0, high = 0, skip = fast ? 2 : 0;
    nb::list names;
    for (nb::handle p : signature.attr("parameters").attr("values")()) {
        nb::object kind = nb::getattr(p, KIT_NAME("kind"));
        if (py_eq(kind, variadic)) {
            high = -1;
            continue;
        }
        if (!py_eq(kind, positional)) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        names.append(nb::getattr(p, KIT_NAME("name")));
        if (nb::getattr(p, KIT_NAME("default")).is(empty)) ++low;
        if (high >= 0) ++high;
    }
    Py_ssize_t given = (Py_ssize_t)nb::len(field(call, "args")) - (fast ? 2 : 0);
    Py_ssize_t keywords = 0;
    for (nb::handle keyword : field(call, "keywords")) {
        int known = PySequence_Contains(names.ptr(), field(keyword, "arg").ptr());
        if (known < 0) throw nb::python_error();
        if (!known) return;
        ++keywords;
    }
    if (given < 0) return;
    bool too_many = high >= 0 && given > high, too_few = given + keywords < low;
    if (!too_many && !too_few) return;
    nb::object message = nb::str("{} {}, {} given").format(catalogue_name(method, fast), count_text(low, high),
                                                          given + keywords);
    kit::raise(PyExc_TypeError, message);
}

// Refuses what formulas may not do; adds to `read` (when given) the names
// of the columns the expression reads (from df or _kvt_row), in the order
// the formula names them.
void check_expression(nb::handle tree, nb::list *read = nullptr) {
    std::vector<std::pair<std::pair<long, long>, nb::object>> references;
    std::vector<nb::object> pending{nb::borrow(tree)};
    auto push_all = [&](nb::handle nodes) {
        for (nb::handle n : nodes) pending.push_back(nb::borrow(n));
    };
    while (!pending.empty()) {
        nb::object node = std::move(pending.back());
        pending.pop_back();
        switch (node_kind(node)) {
            case Expression: pending.push_back(field(node, "body")); break;
            case Constant: break;
            case Name: refuse_name(node);
            case Subscript: {
                if (!is_column_reference(node)) refuse("A subscript other than a column reference");
                std::pair<long, long> at{nb::cast<long>(field(node, "lineno")), nb::cast<long>(field(node, "col_offset"))};
                references.push_back({at, field(field(node, "slice"), "value")});
                break;
            }
            case Attribute: refuse_attribute(node);
            case Call: {
                nb::object func = field(node, "func");
                if (!is_formula_function(func)) {
                    if (node_kind(func) == Name) refuse_name(func);
                    if (node_kind(func) == Attribute) refuse_attribute(func);
                    refuse("Calling anything but a formula function");
                }
                check_argument_count(node);
                for (nb::handle arg : field(node, "args")) {
                    if (node_kind(arg) == Starred) refuse("Argument unpacking");
                    pending.push_back(nb::borrow(arg));
                }
                for (nb::handle keyword : field(node, "keywords")) {
                    if (field(keyword, "arg").is_none()) refuse("Argument unpacking");
                    pending.push_back(field(keyword, "value"));
                }
                break;
            }
            case BinOp:
                check_operator(field(node, "op"));
                pending.push_back(field(node, "left"));
                pending.push_back(field(node, "right"));
                break;
            case UnaryOp:
                check_operator(field(node, "op"));
                pending.push_back(field(node, "operand"));
                break;
            case BoolOp:
                check_operator(field(node, "op"));
                push_all(field(node, "values"));
                break;
            case Compare:
                for (nb::handle op : field(node, "ops")) check_operator(op);
                pending.push_back(field(node, "left"));
                push_all(field(node, "comparators"));
                break;
            case IfExp:
                pending.push_back(field(node, "test"));
                pending.push_back(field(node, "body"));
                pending.push_back(field(node, "orelse"));
                break;
            case List:
            case Tuple:
            case Set: push_all(field(node, "elts")); break;
            case Dict:
                for (nb::handle key : field(node, "keys")) {
                    if (key.is_none()) refuse("Argument unpacking");
                    pending.push_back(nb::borrow(key));
                }
                push_all(field(node, "values"));
                break;
            default: refuse(text_concat({KIT_NAME("The construct "), node_type_name(node)}));
        }
    }
    if (!read) return;
    std::stable_sort(references.begin(), references.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &reference : references) read->append(reference.second);
}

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

const char *const kOperatorName = "_kvt_op";
const char *const kArithmeticName = "_kvt_arith";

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

bool op_is(nb::handle node, const char *name) { return kit::text_is(node_type_name(field(node, "op")), name); }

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
    if (int code = rich_comparison(op); code >= 0 && (reads_row(left) || reads_row(right)))
        return operator_call(like, kCompare, {kit::import("ast").attr("Constant")((long)code), left, right});
    nb::object ast = kit::import("ast");
    nb::list one_op, one_right;
    one_op.append(op);
    one_right.append(right);
    nb::object pair = ast.attr("Compare")("left"_a = left, "ops"_a = one_op, "comparators"_a = one_right);
    return ast.attr("copy_location")(pair, like);
}

// A formula function's call that reads cells of the row gets the labels of
// its arguments (_kvt_labels=('amount', None)), so that a refusal of one
// cell names its column as the whole-column forms do.
void add_row_labels(nb::handle call) {
    if (!is_formula_function(field(call, "func"))) return;
    nb::object ast = kit::import("ast");
    nb::list labels;
    bool any = false;
    for (nb::handle arg : field(call, "args")) {
        bool row_cell =
            node_kind(arg) == Subscript && is_column_reference(arg) && is_name(field(arg, "value"), "_kvt_row");
        any = any || row_cell;
        labels.append(row_cell ? label_node(arg) : ast.attr("Constant")(nb::none()));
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
        case Call: add_row_labels(node); break;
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

// What an operand of arithmetic holds besides blanks: numbers (and every
// other value arithmetic is meant for: dates, durations), texts, and values
// that are neither, of which the first is kept for the message.
struct Holds {
    bool number = false, text = false;
    nb::object other;
    bool truth_beside_numbers = false;  // set only where the operator failed on them
};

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

// The frame whose columns a formula reads, while one is evaluated: a column
// named by an operand is judged by all its values, also when the operand is
// one row's cell. Judgements are kept for the evaluation.
struct FrameInView {
    PyObject *frame = nullptr;
    std::function<nb::object()> make;  // the frame, made when first read (then held)
    nb::object made;
    std::vector<std::pair<nb::object, Holds>> judged;
};
thread_local FrameInView *g_frame_in_view = nullptr;

class ViewFrame {
  public:
    explicit ViewFrame(nb::handle df) : saved_(g_frame_in_view) {
        if (df.type().ptr() != kit::import("pandas").attr("DataFrame").ptr()) return;
        view_.frame = df.ptr();
        g_frame_in_view = &view_;
    }
    // The frame `make` gives from the pandas frame `df`, made only if a judgement needs it.
    ViewFrame(nb::handle df, std::function<nb::object()> make) : saved_(g_frame_in_view) {
        if (df.type().ptr() != kit::import("pandas").attr("DataFrame").ptr()) return;
        view_.make = std::move(make);
        g_frame_in_view = &view_;
    }
    ~ViewFrame() { g_frame_in_view = saved_; }
    ViewFrame(const ViewFrame &) = delete;
    ViewFrame &operator=(const ViewFrame &) = delete;

  private:
    FrameInView view_;
    FrameInView *saved_;
};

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
    Holds h = holds_of(nb::steal(col));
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

bool is_decimal(PyObject *v) { return PyObject_TypeCheck(v, (PyTypeObject *)kit::import("decimal").attr("Decimal").ptr()); }

// Whether `v` is a Decimal or a column of objects holding one.
bool holds_decimals(nb::handle v) {
    if (is_decimal(v.ptr())) return true;
    if (!is_column(v) || !kit::text_is(nb::getattr(nb::getattr(v, KIT_NAME("dtype")), KIT_NAME("kind")), "O")) return false;
    nb::object values = nb::hasattr(v, "to_numpy") ? nb::object(v.attr("to_numpy")()) : nb::borrow(v);
    for (nb::handle cell : values)
        if (is_decimal(cell.ptr())) return true;
    return false;
}

nb::object decimal_of_float(nb::handle f) { return kit::decimal_of_float(f); }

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
// beside a blank). An int64 column beside a float computes in float64, on
// the native route as here.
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

// Whether `v` is a float or a column of floats.
bool float_operand(nb::handle v) {
    if (PyFloat_Check(v.ptr())) return true;
    return is_column(v) && kit::text_is(nb::getattr(nb::getattr(v, KIT_NAME("dtype")), KIT_NAME("kind")), "f");
}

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
        // money beside one number of the formula or beside money, each
        // Decimal computed as the column's own operator computes it, which
        // keeps its blanks blank
        const kit::MoneyOp money[] = {kit::MoneyOp::add,    kit::MoneyOp::subtract,     kit::MoneyOp::multiply,
                                      kit::MoneyOp::divide, kit::MoneyOp::floor_divide, kit::MoneyOp::remainder};
        if (nb::object r = kit::money_beside_number(money[op], {args[1], args[3]}, {args[2], args[4]}); r.is_valid())
            return r.release().ptr();
        if (nb::object r = kit::money_beside_money(money[op], {args[1], args[3]}, {args[2], args[4]}); r.is_valid())
            return r.release().ptr();
        if (op <= 3 && ((past_float(args[1]) && float_operand(args[2])) ||
                        (float_operand(args[1]) && past_float(args[2])))) {
            // whole numbers float64 cannot hold beside a float: the float as
            // the decimal it is written as, as it meets a Decimal
            nb::object x = floats_as_decimals(as_objects(args[1])), y = floats_as_decimals(as_objects(args[2]));
            kit::DecimalScope exact(decimal_context_of(op, x, y));
            PyObject *r = a.apply(x.ptr(), y.ptr());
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
        if (!r) {
            kit::word_past_exact_digits({{args[1], args[3]}, {args[2], args[4]}});
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            nb::python_error refused;
            refuse_truths(a.symbol, args[1], args[3]);
            refuse_truths(a.symbol, args[2], args[4]);
            if (!holds_decimals(args[1]) && !holds_decimals(args[2])) {
                refused.restore();
                return nullptr;
            }
            r = a.apply(floats_as_decimals(args[1]).ptr(), floats_as_decimals(args[2]).ptr());
            if (!r) {
                if (kit::word_past_exact_digits({{args[1], args[3]}, {args[2], args[4]}})) return nullptr;
                PyErr_Clear();
                refused.restore();
                return nullptr;
            }
            return blanks_as_nan(nb::steal(r)).release().ptr();
        }
        return exact_arithmetic(op, args[1], args[2], nb::steal(r)).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (...) {
        nb::object exc = kit::exception_in_flight();
        PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
        return nullptr;
    }
}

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
            int code = nb::cast<int>(operands[0]);
            PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), code);
            if (!r) {
                // a blank held as a Decimal's NaN is unordered, as a float's NaN is:
                // no order holds, and it differs from every value
                nb::python_error e;
                bool scalars = !is_column(a) && !is_column(b);
                if (!scalars || !e.matches(kit::import("decimal").attr("InvalidOperation"))) throw e;
                return nb::bool_(code == Py_NE);
            }
            return nb::steal(r);
        }
        default: kit::raise(PyExc_SystemError, "unknown formula operator");
    }
}

// ---------------------------------------------------------------- conversion and compilation

nb::object convert_to_pandas_function(nb::handle engine, nb::handle row_count, nb::handle formula_str,
                                      nb::handle use_fast) {
    kit::require_int(row_count, "row_count");
    kit::require_str(formula_str, "formula_str");
    nb::handle cls = wrangle_cls();
    cls.attr("_validate_eval")(formula_str);
    nb::object text = cls.attr("_replace_column_names_for_pandas")(formula_str, use_fast);
    return cls.attr("_replace_function_names")(engine, row_count, text, use_fast);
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

// The code of a checked expression; `read` (when given) gets the labels of
// the columns it reads. With a frame, a '&' beside its texts is refused on
// the tree as written, before operators become calls; with `plain`, the
// columns it reads in their plain kinds.
nb::object compile_expression(nb::handle eval_statement, nb::list *read = nullptr, nb::handle df = {},
                              bool plain = false) {
    nb::object ast = kit::import("ast");
    nb::object tree = ast.attr("parse")(eval_statement, "filename"_a = "<formula>", "mode"_a = "eval");
    check_expression(tree, read);
    if (df.is_valid() && text_find(eval_statement, KIT_NAME("&"), 0) >= 0)
        refuse_joined_texts(tree, plain && read ? kit::plain_frame(df, *read) : nb::borrow(df));
    tree = rewrite_operators(tree);
    nb::dict written;
    nb::list calls;
    for (nb::handle n : ast.attr("walk")(tree))
        if (node_kind(n) == Call) calls.append(n);
    auto take = [&](nb::handle node) -> nb::object {
        nb::object number = written_literal(eval_statement, node);
        if (!number.is_valid()) return {};
        // a text no formula holds (checked: a text constant of the formula stays its own)
        nb::object placeholder = nb::str("\x01written number {}").format(nb::len(written));
        if (text_find(eval_statement, placeholder, 0) >= 0) return {};
        written[placeholder] = number;
        return ast.attr("copy_location")(ast.attr("Constant")(placeholder), node);
    };
    for (nb::handle call : calls) {
        nb::object args = field(call, "args");
        for (size_t i = 0; i < nb::len(args); ++i)
            if (nb::object c = take(args[i]); c.is_valid()) args[i] = c;
        for (nb::handle keyword : field(call, "keywords"))
            if (nb::object c = take(field(keyword, "value")); c.is_valid()) nb::setattr(keyword, "value", c);
    }
    ast.attr("fix_missing_locations")(tree);
    nb::object code = kit::import("builtins").attr("compile")(tree, "<formula>", "eval", "dont_inherit"_a = true);
    if (nb::len(written) == 0) return code;
    nb::object constants = replace_placeholders(nb::getattr(code, "co_consts"), written);
    return code.attr("replace")("co_consts"_a = constants);
}

nb::object get_lambda_compiled(nb::handle eval_statement) {
    kit::require_str(eval_statement, "eval_statement");
    return compile_expression(eval_statement);
}

// ---------------------------------------------------------------- evaluation

// The built-ins of a formula: none. C code that a formula function runs may
// import a module through the interpreter's own import hook, which it looks
// up among the built-ins of the running frame (the formula's); that lookup,
// and only that one, finds the real hook. The mapping stays empty, and a
// formula can't name the hook (the expression check refuses every name).
PyObject *g_interpreter_builtins = nullptr;  // the builtins module's namespace

PyObject *missing_builtin(PyObject *, PyObject *key) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "__import__") == 0) {
        PyObject *hook = PyDict_GetItemWithError(g_interpreter_builtins, key);
        if (hook) return Py_NewRef(hook);
        if (PyErr_Occurred()) return nullptr;
    }
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
}

// Made once; not a guarded static, as the first call runs Python code.
nb::handle formula_builtins() {
    static PyObject *builtins = nullptr;
    if (builtins) return builtins;
    g_interpreter_builtins = nb::object(kit::import("builtins").attr("__dict__")).release().ptr();
    static PyMethodDef methods[] = {{"__missing__", missing_builtin, METH_O, nullptr}, {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_methods, methods}, {0, nullptr}};
    static PyType_Spec spec = {"korvantacore.wrangle._FormulaBuiltins", 0, 0, Py_TPFLAGS_DEFAULT, slots};
    nb::object bases = nb::make_tuple(nb::handle((PyObject *)&PyDict_Type));
    nb::object type = nb::steal(PyType_FromSpecWithBases(&spec, bases.ptr()));
    if (!type.is_valid()) throw nb::python_error();
    PyObject *instance = PyObject_CallNoArgs(type.ptr());
    if (!instance) throw nb::python_error();
    builtins = instance;  // kept for the life of the process
    return builtins;
}

nb::dict formula_globals() {
    nb::dict globals;
    globals["__builtins__"] = formula_builtins();
    return globals;
}

nb::handle operator_function() {
    static PyObject *fn = nullptr;
    if (!fn) fn = nb::cpp_function(&formula_operator, nb::name(kOperatorName)).release().ptr();
    return fn;
}

nb::handle arithmetic_function() {
    static PyMethodDef def = {kArithmeticName, (PyCFunction)(void (*)(void))arithmetic, METH_FASTCALL,
                              "a + b, a - b, a * b, a / b, a // b or a % b of a formula; an operand that is "
                              "not a number is refused (+ joins texts)."};
    static PyObject *fn = nullptr;
    if (!fn) {
        fn = PyCFunction_New(&def, nullptr);
        if (!fn) throw nb::python_error();
    }
    return fn;
}

// The locals every evaluation of a formula starts from.
nb::dict formula_locals() {
    nb::dict locals;
    locals["WrangleC2"] = formula_function_cls();
    locals[kOperatorName] = operator_function();
    locals[kArithmeticName] = arithmetic_function();
    return locals;
}

// Whether the constants of `code` (or a tuple of them) hold a written number.
bool holds_written(nb::handle constants) {
    for (nb::handle c : constants)
        if (kit::is_written_number(c.ptr()) || (PyTuple_CheckExact(c.ptr()) && holds_written(c))) return true;
    return false;
}

// The value of a formula's code: floats beside Decimals (IF's branches of a
// column of money and a number of the formula) as the decimals they are
// written as, and numbers of the formula it hands back as they are as the
// floats they are, which is all a result keeps.
nb::object eval_code(nb::handle code, nb::handle locals) {
    PyObject *r = PyEval_EvalCode(code.ptr(), formula_globals().ptr(), locals.ptr());
    if (!r) throw nb::python_error();
    nb::object value = kit::floats_beside_decimals(nb::steal(r));
    if (!kit::is_written_number(value.ptr()) && !holds_written(nb::getattr(code, KIT_NAME("co_consts")))) return value;
    return kit::plain_written(value);
}

// A cell as a formula reads it: in the plain kind of its column (numpy's
// integers and truth values as the language's), a new reference or null with
// the error set.
PyObject *plain_cell(nb::object cell) {
    try {
        return kit::plain_value(cell).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// _kvt_row: the values of one row, as plain_cell reads them. Of the row-wise
// apply, from the row it hands over (`row` < 0); of the native row loop, from
// the columns of the frame's value matrix that the formula names, which give
// what the row Series of the apply gives for those names.
struct FormulaRow {
    PyObject_HEAD PyObject *source;  // the row, or name -> 1-D column of the value matrix
    Py_ssize_t row;
};

PyObject *formula_row_item(PyObject *self, PyObject *key) {
    auto *r = reinterpret_cast<FormulaRow *>(self);
    PyObject *cell;
    if (r->row < 0) {
        cell = PyObject_GetItem(r->source, key);
    } else {
        PyObject *column = PyDict_GetItemWithError(r->source, key);
        if (!column) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
            return nullptr;
        }
        cell = PySequence_GetItem(column, r->row);
    }
    if (!cell) return nullptr;
    return plain_cell(nb::steal(cell));
}

void formula_row_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<FormulaRow *>(self)->source);
    type->tp_free(self);
    Py_DECREF(type);
}

// A new _kvt_row over `source` (see FormulaRow), at `row`.
nb::object formula_row(nb::handle source, Py_ssize_t row) {
    static PyObject *type = [] {
        static PyType_Slot slots[] = {
            {Py_mp_subscript, (void *)formula_row_item}, {Py_tp_dealloc, (void *)formula_row_dealloc}, {0, nullptr}};
        static PyType_Spec spec = {"korvantacore.wrangle._FormulaRow", sizeof(FormulaRow), 0, Py_TPFLAGS_DEFAULT,
                                   slots};
        PyObject *t = PyType_FromSpec(&spec);
        if (!t) throw nb::python_error();
        return t;
    }();
    PyTypeObject *t = reinterpret_cast<PyTypeObject *>(type);
    auto *r = reinterpret_cast<FormulaRow *>(t->tp_alloc(t, 0));
    if (!r) throw nb::python_error();
    r->source = nb::borrow(source).release().ptr();
    r->row = row;
    return nb::steal(reinterpret_cast<PyObject *>(r));
}

// The function that the row-wise apply calls with each row: the compiled
// formula evaluated with the row as _kvt_row. Dask hashes the functions it
// is given and ships them to its workers, so it carries its expression text
// as its token and pickles as that text (compiled and checked anew).
struct RowFormula {
    nb::object expression, code, functions;

    RowFormula(nb::handle expression_, nb::handle code_)
        : expression(nb::borrow(expression_)), code(nb::borrow(code_)), functions(formula_function_cls()) {}

    nb::object operator()(nb::handle row) const {
        nb::dict locals = formula_locals();
        locals["WrangleC2"] = functions;
        locals["_kvt_row"] = formula_row(row, -1);
        return eval_code(code, locals);
    }
};

nb::object row_function(nb::handle expression, nb::handle code) {
    return nb::cast(RowFormula(expression, code), nb::rv_policy::move);
}

// One evaluation over whole columns of `frame`. Columns that the vectorised
// forms build from single values carry `index` (the evaluated frame's own).
nb::object eval_whole(nb::handle code, nb::handle frame, nb::handle index) {
    nb::dict locals = formula_locals();
    locals["df"] = frame;
    nb::object frame_index_var = kit::import("korvantacore.wrangle2").attr("_frame_index");
    PyObject *var = frame_index_var.ptr();
    PyObject *token = PyContextVar_Set(var, index.ptr());
    if (!token) throw nb::python_error();
    nb::object value;
    try {
        value = eval_code(code, locals);
    } catch (...) {
        nb::error_scope keep;
        PyContextVar_Reset(var, token);
        Py_DECREF(token);
        throw;
    }
    int r = PyContextVar_Reset(var, token);
    Py_DECREF(token);
    if (r < 0) throw nb::python_error();
    return value;
}

nb::object frame_index(nb::handle df) {
    PyObject *index = PyObject_GetAttr(df.ptr(), KIT_NAME("index").ptr());
    if (index) return nb::steal(index);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

// The frame's number of rows; a lazily counted one (Dask) is computed.
nb::object row_count_of(nb::handle df, const Engine &eng) {
    nb::object count = nb::getattr(df, KIT_NAME("shape"))[0];
    if (PyLong_CheckExact(count.ptr())) return count;
    if (eng.kind == Eng::DASK || eng.kind == Eng::RAPIDS_DASK) {
        if (nb::hasattr(count, "compute")) count = count.attr("compute")();
        if (!PyBool_Check(count.ptr()) && PyIndex_Check(count.ptr())) count = nb::steal(PyNumber_Index(count.ptr()));
        if (!count.is_valid()) throw nb::python_error();
    }
    return count;
}

// The output dtype a Dask row-wise apply is told to produce.
nb::object dask_dtype(nb::handle return_type) {
    static const char *const table[][2] = {
        {"Text", "object"},
        {"String", "object"},
        {"Integer", "i8"},
        {"Decimal", "f8"},
        {"Double", "f8"},
        {"Date Time", "datetime64[D]"},
        {"DateTime", "datetime64[D]"},
        {"Boolean", "bool"},
        {"", "object"},
        {"None", "object"},
    };
    if (PyUnicode_Check(return_type.ptr()))
        for (const auto &row : table)
            if (py_eq(return_type, nb::str(row[0]))) return nb::str(row[1]);
    return nb::borrow(return_type);
}

bool is_dask(const Engine &eng) { return eng.kind == Eng::DASK || eng.kind == Eng::RAPIDS_DASK; }

// The expression of a formula, its code and the labels of the columns it
// reads, made once per evaluation.
struct Prepared {
    bool fast;
    nb::object expression, code;
    nb::list read;
};

// `counted`: whether the whole-column form is written with the frame's row
// count; a Dask frame's formula is evaluated partition by partition, each
// with its own, so its count is never computed.
// `plain_checks`: the checks read the formula's columns in their plain kinds.
Prepared prepare(nb::handle formula, const Engine &eng, nb::handle df, bool counted = true,
                 bool plain_checks = false) {
    nb::handle cls = wrangle_cls();
    bool fast = kit::truthy(cls.attr("_all_f_has_fast")(formula));
    nb::object row_count = fast && counted ? row_count_of(df, eng) : nb::int_(-1);
    nb::object expression, code;
    nb::list read;
    try {
        expression = cls.attr("_convert_to_pandas_function")(eng.member, row_count, formula, fast);
        kit::require_str(expression, "eval_statement");
        code = compile_expression(expression, &read, df, plain_checks);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_SyntaxError)) refuse_unreadable_formula(formula);
        if (e.matches(PyExc_NameError)) refuse_unknown_name(e, formula, df);
        throw;
    }
    return {fast, expression, code, read};
}

// ---------------------------------------------------------------- rows without a Series per row

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Whether a column of whole numbers holds one float64 does not (past 2**53).
bool rounds_in_floats(nb::handle column) {
    constexpr double kExact = 9007199254740992.0;  // 2**53
    nb::object low = column.attr("min")(), high = column.attr("max")();
    return low < nb::float_(-kExact) || high > nb::float_(kExact);
}

// The column's position when `name` labels exactly one column, else -1.
Py_ssize_t column_position(nb::handle columns, nb::handle name) {
    PyObject *loc = PyObject_CallMethodOneArg(columns.ptr(), KIT_NAME("get_loc").ptr(), name.ptr());
    if (!loc) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return -1;
    }
    nb::object position = nb::steal(loc);
    return PyLong_CheckExact(loc) ? PyLong_AsSsize_t(loc) : -1;
}

// Whether the column pandas made of the row results (`values`, a list by
// row) reads as float64 an int that float64 does not hold (one past 2**53
// beside a blank): such results are kept as the objects they are.
bool rounds_ints(nb::handle column, nb::handle values) {
    nb::object dtype = nb::getattr(column, KIT_NAME("dtype"));
    if (!kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "f")) return false;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(values.ptr()); i < n; ++i) {
        PyObject *value = PyList_GET_ITEM(values.ptr(), i);
        if (PyLong_Check(value) && !PyBool_Check(value) && !kit::float_holds(value)) return true;
    }
    return false;
}

// A value the formula cannot read in one row (a date text another format
// than the one given) fails naming that row as the worksheet shows it, and the
// column where the formula reads one alone.
[[noreturn]] void raise_at_row(const Prepared &p, Py_ssize_t row) {
    nb::python_error e;
    if (!e.matches(PyExc_ValueError)) throw e;
    nb::object where = nb::len(p.read) == 1
                           ? nb::str("in row {} of column {}").format(row + 1, nb::repr(p.read[0]))
                           : nb::str("in row {}").format(row + 1);
    kit::reword(e, nb::str("{} ({})").format(nb::str(e.value()), where));
}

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

// The row formula's value in each row of a pandas frame, a list by row, as
// df.apply(row function, axis=1) computes them without building a Series per
// row: the same values reach the formula; numbers of the formula it hands
// back stay written. Frames whose rows the apply builds otherwise (extension
// or datetime rows, column labels that are not plain unique names, empty
// frames) and results that are Series take the apply itself: an invalid
// object is returned for them.
nb::object row_values(nb::handle df, const Prepared &p) {
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr()) return {};
    nb::object shape = nb::getattr(df, KIT_NAME("shape"));
    Py_ssize_t rows = nb::cast<Py_ssize_t>(shape[0]), width = nb::cast<Py_ssize_t>(shape[1]);
    if (rows == 0 || width == 0) return {};
    nb::object columns = nb::getattr(df, KIT_NAME("columns"));
    if (columns.type().ptr() != pd.attr("Index").ptr()) return {};
    nb::object first_row_dtype = nb::getattr(nb::getattr(df, KIT_NAME("iloc"))[0], KIT_NAME("dtype"));
    if (is_instance(first_row_dtype, pd.attr("api").attr("extensions").attr("ExtensionDtype"))) return {};
    nb::object values = nb::getattr(df, KIT_NAME("values"));
    nb::object kind = nb::getattr(nb::getattr(values, KIT_NAME("dtype")), KIT_NAME("kind"));
    if (nb::len(nb::getattr(values, KIT_NAME("shape"))) != 2 || text_find(nb::str("biufcO"), kind, 0) < 0) return {};

    nb::handle names = p.read;
    nb::dict read;
    nb::object all_rows = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
    bool float_rows = kit::text_is(kind, "f");
    for (nb::handle name : names) {
        Py_ssize_t position = column_position(columns, name);
        if (position < 0) return {};
        read[name] = values[nb::make_tuple(all_rows, position)];
        // whole numbers a row of floats would round (ids past 2**53) reach
        // the formula as the exact ints they are
        if (float_rows) {
            nb::object own = nb::getattr(df, KIT_NAME("iloc"))[nb::make_tuple(all_rows, position)];
            nb::object own_kind = nb::getattr(nb::getattr(own, KIT_NAME("dtype")), KIT_NAME("kind"));
            if ((kit::text_is(own_kind, "i") || kit::text_is(own_kind, "u")) && rounds_in_floats(own))
                read[name] = own.attr("to_numpy")("dtype"_a = "object");
        }
    }

    nb::object series = pd.attr("Series");
    nb::object results = nb::steal(PyList_New(rows));
    if (!results.is_valid()) throw nb::python_error();
    bool plain = evaluate_rows(p, read, (size_t)rows, [](size_t k) { return (Py_ssize_t)k; },
                               [&](Py_ssize_t i, PyObject *r) {
                                   PyList_SET_ITEM(results.ptr(), i, r);
                                   return !is_instance(r, series);
                               });
    return plain ? results : nb::object();
}

// The column of the row results (a list by row) of a pandas frame as
// df.apply(row function, axis=1) wraps them: numbers of the formula stay
// written until the column is made, so that beside Decimals they are the
// decimals they are written as.
// `objects`: `results` is an array of objects holding a Decimal, of which
// pandas makes a column of objects as it is.
nb::object rows_column(nb::handle df, nb::handle results, bool objects = false) {
    nb::object series = kit::import("pandas").attr("Series");
    nb::object result = objects ? series(results, "dtype"_a = "object", "copy"_a = false) : series(results);
    if (!objects && rounds_ints(result, results)) result = series(results, "dtype"_a = "object");
    result = kit::plain_written(kit::floats_beside_decimals(result));
    nb::setattr(result, KIT_NAME("index"), nb::getattr(df, KIT_NAME("index")));
    return result.attr("__finalize__")(df, "method"_a = "apply");
}

// What df.apply(row function, axis=1) gives for a pandas frame, from
// row_values: the results wrapped as the apply wraps them; an invalid object
// where row_values gives none.
nb::object apply_rows(nb::handle df, const Prepared &p) {
    nb::object results = row_values(df, p);
    return results.is_valid() ? rows_column(df, results) : nb::object();
}

// How the last RUN_FORMULA step was evaluated (or failed): "plan" (the native plan over
// whole columns), "row plan" (the native plan of the row form), "columns"
// (the vectorised forms through the interpreter), "rows" (row by row through
// the interpreter).
const char *g_last_path = "";

void note_path(const char *path, nb::handle formula) {
    g_last_path = path;
    nb::object log = kit::logger("CORE");
    if (kit::truthy(log.attr("isEnabledFor")(10))) log.attr("debug")("Formula %r evaluated by path %s", formula, path);
}

// The native plan's column (`planner`: _formula_plan or _formula_row_plan of
// wrangle2), or an invalid object when no plan covers the formula.
nb::object run_plan(const char *planner, nb::handle df, const Prepared &p) {
    if (!native_allowed()) return {};
    nb::object value = kit::import("korvantacore.wrangle2").attr(planner)(p.expression, df);
    return value.is_none() ? nb::object() : value;
}

// Whether the whole-column plan may read `df` as it is, without the plain
// view of the frame: every column the formula reads is plain already, or
// holds naive dates, whose parts the plan reads in any unit.
// The frame's column labelled `label`, or an invalid object where it has none.
nb::object frame_column(nb::handle df, nb::handle label) {
    PyObject *got = PyObject_GetItem(df.ptr(), label.ptr());
    if (got) return nb::steal(got);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return {};
}

bool plan_reads_as_is(nb::handle df, const Prepared &p) {
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr()) return false;
    nb::object np_dtype = kit::import("numpy").attr("dtype");
    for (nb::handle label : p.read) {
        nb::object col = frame_column(df, label);
        if (!col.is_valid()) return false;
        if (col.type().ptr() != pd.attr("Series").ptr()) return false;  // a repeated label
        nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
        bool numpy = kit::is_instance(dtype, np_dtype);
        bool dates = numpy && kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "M");
        // the plan reads numpy's dtypes only; objects are read by their values,
        // and other kinds converted: once, by the frame's plain view
        if (!numpy || kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "O")) return false;
        if (!dates && !kit::is_plain_column(col)) return false;
    }
    return true;
}

// Whether the formula reads a column that may hold whole numbers with blanks:
// any but numpy's own numbers, dates and truth values.
bool reads_nullable_ints(nb::handle df, const Prepared &p) {
    nb::object np_dtype = kit::import("numpy").attr("dtype");
    for (nb::handle label : p.read) {
        nb::object col = frame_column(df, label);
        if (!col.is_valid()) return false;
        nb::object dtype = nb::getattr(col, "dtype", nb::none());
        if (dtype.is_none()) continue;
        nb::object kind = nb::getattr(dtype, "kind", nb::none());
        if (!kit::is_instance(dtype, np_dtype) || kit::text_is(kind, "O")) return true;
    }
    return false;
}

// The frame with the columns labelled in `labels` that hold whole numbers
// beside blanks (a category or Arrow dictionary of them, Arrow ints, Python
// ints or whole Decimals as objects) as the Int64 that holds them, which the
// exact path reads as the language's ints, and other columns in their plain
// kind, as the general path reads them; a shallow copy, or `df` itself.
// `all_plain`: the columns not read in their plain kind too.
nb::object whole_number_frame(nb::handle df, nb::handle labels, bool all_plain = false, nb::handle kept = nb::handle()) {
    nb::object out, columns = nb::getattr(df, KIT_NAME("columns"));
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    Py_ssize_t width = nb::len(columns);
    for (Py_ssize_t at = 0; at < width; ++at) {
        int read = PySequence_Contains(labels.ptr(), nb::object(columns[at]).ptr());
        if (read < 0) throw nb::python_error();
        if (!read && !all_plain) continue;
        if (kept.is_valid() && PySequence_Contains(kept.ptr(), nb::object(columns[at]).ptr()) == 1) continue;
        nb::object col = nb::getattr(df, KIT_NAME("iloc"))[nb::make_tuple(all, at)];
        nb::object whole = read ? kit::whole_int64(col) : nb::object();
        if (!whole.is_valid()) whole = kit::plain_column(col);  // values past int64 or past 2**53
        if (whole.is(col)) continue;
        if (!out.is_valid()) out = df.attr("copy")("deep"_a = false);
        kit::set_column_at(out, at, whole, nb::getattr(df, KIT_NAME("index")));
    }
    return out.is_valid() ? out : nb::borrow(df);
}

// Whole-number arithmetic (+ - * // %, negation, ABS, SQUARE) over integer
// columns with blanks of a nullable or Arrow kind keeps the kind that holds
// its results: Int64, computed by the native plan in int64; where a result
// leaves int64 (or the native plans are off), the exact path's over the
// language's ints, in Int64 where that holds every value. An invalid object
// for any other formula, and where a divisor is zero, which the general path
// answers as it always has.
nb::object evaluate_integers(nb::handle df, const Prepared &p, const char **path) {
    if (df.type().ptr() != kit::import("pandas").attr("DataFrame").ptr() || !reads_nullable_ints(df, p)) return {};
    nb::object value =
        kit::import("korvantacore.wrangle2").attr("_formula_int_plan")(p.expression, df, "compute"_a = native_allowed());
    if (value.is_none()) return {};
    if (!PyBool_Check(value.ptr())) {
        *path = "plan";
        return value;
    }
    nb::object frame = kit::exact_frame(whole_number_frame(df, p.read), p.read);
    ViewFrame view(frame);
    try {
        value = eval_whole(p.code, frame, frame_index(frame));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ZeroDivisionError)) throw;
        return {};
    }
    *path = "columns";
    // an array of the frame's rows (IF's where) is the column it becomes
    nb::object np = kit::import("numpy");
    if (value.type().ptr() == np.attr("ndarray").ptr() && nb::len(nb::getattr(value, KIT_NAME("shape"))) == 1 &&
        nb::len(value) == nb::len(df))
        value = kit::import("pandas").attr("Series")(value, "index"_a = nb::getattr(df, KIT_NAME("index")));
    return kit::ints_as_int64(value);
}

// Whether the whole-column formula writes numbers as texts (STR, TEXT,
// CONCAT), whose digits the float64 of the plain view would change.
bool writes_number_texts(const Prepared &p) {
    for (const char *member : {"kvt_str_fast(", "kvt_text_fast(", "kvt_concat_fast("})
        if (text_find(p.expression, nb::str(member), 0) >= 0) return true;
    return false;
}

// The frame the interpreter's evaluation of a formula reads: every column in
// its plain kind, numbers exactly; where the formula reads rows or writes
// numbers as texts, whole numbers beside a blank (which the plain view holds
// as float64) as the language's ints, so that each row's value is the
// column's own (an id past 2**53 once its product) and a text its digits.
// Rows take the common kind of all columns, so there every column is read so.
// `plain`: the frame's plain view where the caller has made it already, and
// `exact` the labels kit::plain_frame told of it, whose columns are exact.
nb::object formula_frame(nb::handle df, const Prepared &p, nb::handle plain = nb::handle(),
                         nb::handle exact = nb::handle()) {
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr() || (p.fast && !writes_number_texts(p))) {
        nb::list known;
        nb::object frame = plain.is_valid() ? nb::borrow(plain) : kit::plain_frame(df, p.read, &known);
        if (plain.is_valid() && exact.is_valid()) known = nb::borrow<nb::list>(exact);
        // (a label of two columns may name one that is not)
        if (nb::len(known) == 0 || !kit::truthy(nb::getattr(nb::getattr(df, KIT_NAME("columns")), "is_unique")))
            return kit::exact_frame(frame, p.read);
        nb::list unread;
        for (nb::handle label : p.read) {
            int done = PySequence_Contains(known.ptr(), label.ptr());
            if (done < 0) throw nb::python_error();
            if (!done) unread.append(label);
        }
        return kit::exact_frame(frame, unread);
    }
    nb::object labels = p.fast ? nb::object(p.read) : nb::object(nb::list(nb::getattr(df, KIT_NAME("columns"))));
    // a column read only as TEXT's is written by it as it is
    nb::list digits = p.fast ? labels_read_as_digits(p.expression, df) : nb::list();
    if (nb::len(digits) != 0 && kit::truthy(nb::getattr(nb::getattr(df, KIT_NAME("columns")), "is_unique"))) {
        nb::list rest;
        for (nb::handle label : labels)
            if (PySequence_Contains(digits.ptr(), label.ptr()) != 1) rest.append(label);
        return kit::exact_frame(whole_number_frame(df, rest, true, digits), rest);
    }
    return kit::exact_frame(whole_number_frame(df, labels, true), labels);
}

// The number a formula writes beside money (a constant, or a sign before
// one) as the whole-column route reads it there: an int as the Decimal it
// equals, a float as the decimal it is written as (2.50 keeps its places);
// `value` the int or float itself. An invalid object for anything else.
nb::object money_number(const Prepared &p, nb::handle written, nb::object *value = nullptr) {
    nb::object constant = nb::borrow(written);
    bool minus = false;
    if (node_kind(written) == UnaryOp && (op_is(written, "USub") || op_is(written, "UAdd"))) {
        minus = op_is(written, "USub");
        constant = field(written, "operand");
    }
    if (node_kind(constant) != Constant) return {};
    nb::object v = field(constant, "value");
    if (!PyLong_CheckExact(v.ptr()) && !PyFloat_CheckExact(v.ptr())) return {};
    if (minus) v = nb::steal(PyNumber_Negative(v.ptr()));
    if (!v.is_valid()) throw nb::python_error();
    if (PyFloat_CheckExact(v.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.ptr()))) return {};
    if (value) *value = v;
    if (PyLong_CheckExact(v.ptr())) return kit::import("decimal").attr("Decimal")(v);
    nb::object text = written_literal(p.expression, written);
    return decimal_of_float(text.is_valid() ? text : v);
}

bool is_frame_column(nb::handle n) {
    return node_kind(n) == Subscript && is_column_reference(n) && is_name(field(n, "value"), "df");
}

// The frame's own column a reference names, as a plain Series; invalid otherwise.
nb::object referenced_series(nb::handle df, nb::handle reference) {
    nb::object col = frame_column(df, field(field(reference, "slice"), "value"));
    if (!col.is_valid() || col.type().ptr() != kit::import("pandas").attr("Series").ptr()) return {};
    return col;
}

// Money beside one number of the formula (col[x] * 2.50, 3 - col[x],
// col[x] % 3, MOD(col[x], 3); + - * and the floored remainder; / and DIVIDE
// as kit::money_beside_number gives them): each Decimal
// of the frame's own column computed natively where its plain view holds the
// same Decimals (a column decimal_column takes), without making that view:
// the number read as the whole-column route reads it, the results as it
// gives them. An invalid object for any other formula or column, and where a
// cell fails, which the whole-column route then words.
nb::object money_beside_number(nb::handle df, const Prepared &p, nb::handle body) {
    kit::DecimalOp op;
    bool divide = false;
    nb::object left, right;
    nb::object name = node_kind(body) == Call && is_formula_function(field(body, "func"))
                          ? nb::object(field(field(body, "func"), "attr")) : nb::object();
    if (node_kind(body) == BinOp) {
        if (op_is(body, "Add")) op = kit::DecimalOp::add;
        else if (op_is(body, "Sub")) op = kit::DecimalOp::subtract;
        else if (op_is(body, "Mult")) op = kit::DecimalOp::multiply;
        else if (op_is(body, "Mod")) op = kit::DecimalOp::remainder;
        else if (op_is(body, "Div")) divide = true;
        else return {};
        left = field(body, "left");
        right = field(body, "right");
    } else if (name.is_valid() && nb::len(field(body, "args")) == 4 &&
               (kit::text_is(name, "kvt_mod_fast") || kit::text_is(name, "kvt_remainder_fast") ||
                kit::text_is(name, "kvt_divide_fast"))) {
        // MOD and REMAINDER: the floored remainder; DIVIDE: the quotient
        op = kit::DecimalOp::remainder;
        divide = kit::text_is(name, "kvt_divide_fast");
        left = field(body, "args")[2];
        right = field(body, "args")[3];
    } else {
        return {};
    }
    bool number_first = is_frame_column(right);
    if (!number_first && !is_frame_column(left)) return {};
    nb::object value, number = money_number(p, number_first ? left : right, &value);
    if (!number.is_valid()) return {};
    nb::object col = referenced_series(df, number_first ? right : left);
    if (!col.is_valid()) return {};
    if (divide) {
        // the number as the formula hands it over: a float written with places carries its text
        nb::object written = written_literal(p.expression, number_first ? left : right);
        nb::object given = written.is_valid() ? written : value;
        kit::ExactOperand cells{col, nb::handle()}, divisor{given, nb::handle()};
        return kit::money_beside_number(kit::MoneyOp::divide, number_first ? divisor : cells,
                                        number_first ? cells : divisor);
    }
    try {
        kit::DecimalScope exact(kit::exact_decimal_context());
        if (nb::object r = kit::arrow_decimal_arith(col, number, op, number_first); r.is_valid()) return r;
        return kit::decimal_column_arith(col, number, op, number_first);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};
    }
}

// IF(col[x] > 500, col[x], 1.000) over money (one branch the column): the
// column compared with a number (a float as its written decimal) natively, each row taking the
// cell or the written number as the whole-column route gives them (an int
// as itself, 1.000 as its written decimal, a blank cell as NaN; a signed
// float is left to that route). An
// invalid object for any other formula or column.
nb::object money_if(nb::handle df, const Prepared &p, nb::handle body) {
    if (node_kind(body) != Call || !is_formula_function(field(body, "func")) ||
        !kit::text_is(field(field(body, "func"), "attr"), "kvt_if_fast") || nb::len(field(body, "args")) != 5)
        return {};
    nb::object args = field(body, "args"), test = args[2];
    if (node_kind(test) != Compare || nb::len(field(test, "ops")) != 1) return {};
    nb::object order = nb::getattr(field(test, "ops")[0].type(), KIT_NAME("__name__"));
    kit::DecimalOrder op;
    if (kit::text_is(order, "Gt")) op = kit::DecimalOrder::greater;
    else if (kit::text_is(order, "GtE")) op = kit::DecimalOrder::greater_equal;
    else if (kit::text_is(order, "Lt")) op = kit::DecimalOrder::less;
    else if (kit::text_is(order, "LtE")) op = kit::DecimalOrder::less_equal;
    else return {};
    nb::object reference = field(test, "left");
    if (!is_frame_column(reference)) return {};
    nb::object label = field(field(reference, "slice"), "value"), value;
    // a float as the decimal it is written as, as every route compares it
    nb::object bound = money_number(p, field(test, "comparators")[0], &value);
    if (!bound.is_valid()) return {};
    // each branch: the same column (invalid as a handle) or its number
    nb::object picks[2];
    for (int k : {0, 1}) {
        nb::handle branch = args[3 + k];
        if (is_frame_column(branch)) {
            if (!kit::equals(field(field(branch, "slice"), "value"), label)) return {};
            continue;
        }
        // a float written with the places its shortest text drops (1.000) is
        // that Decimal; another float's kind follows the other rows there
        nb::object v, d = money_number(p, branch, &v);
        if (!d.is_valid() || (!PyLong_CheckExact(v.ptr()) && (node_kind(branch) != Constant ||
                                                              !written_literal(p.expression, branch).is_valid())))
            return {};
        picks[k] = PyLong_CheckExact(v.ptr()) ? v : d;
    }
    // two numbers: their kinds follow each other there
    if (picks[0].is_valid() && picks[1].is_valid()) return {};
    nb::object col = referenced_series(df, reference);
    if (!col.is_valid()) return {};
    std::vector<uint8_t> holds;
    if (!kit::decimal_column_compare(col, bound, op, &holds)) return {};
    kit::ObjectCells cells;
    if (!kit::object_cells(col, &cells) || cells.n != holds.size()) return {};
    nb::object np = kit::import("numpy");
    PyObject **dst;
    nb::object out = kit::new_objects(cells.n, &dst);
    nb::object nan = np.attr("nan");
    for (size_t i = 0; i < cells.n; ++i) {
        const nb::object &pick = picks[holds[i] == 1 ? 0 : 1];
        PyObject *v = pick.is_valid() ? pick.ptr() : holds[i] == 2 ? nan.ptr() : cells.cells[i];
        Py_SETREF(dst[i], Py_NewRef(v));
    }
    return kit::import("pandas").attr("Series")(out, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                                "copy"_a = false);
}

// Money beside money (col[x] + col[y], - * and /; SQUARE(col[x]) as the
// column's ** 2), as kit::money_beside_money gives it. An invalid object
// for any other formula or column, and where a row fails for another reason
// than exact digits, which the whole-column route then words.
nb::object money_columns(nb::handle df, nb::handle body) {
    kit::MoneyOp op;
    nb::object left, right;
    bool square = false;
    if (node_kind(body) == BinOp) {
        if (op_is(body, "Add")) op = kit::MoneyOp::add;
        else if (op_is(body, "Sub")) op = kit::MoneyOp::subtract;
        else if (op_is(body, "Mult")) op = kit::MoneyOp::multiply;
        else if (op_is(body, "Div")) op = kit::MoneyOp::divide;
        else return {};
        left = field(body, "left");
        right = field(body, "right");
    } else if (node_kind(body) == Call && is_formula_function(field(body, "func")) &&
               kit::text_is(field(field(body, "func"), "attr"), "kvt_square_fast") && nb::len(field(body, "args")) == 3) {
        op = kit::MoneyOp::multiply;
        left = right = field(body, "args")[2];
        square = true;
    } else {
        return {};
    }
    if (!is_frame_column(left) || !is_frame_column(right)) return {};
    nb::object a = referenced_series(df, left), b = referenced_series(df, right);
    if (!a.is_valid() || !b.is_valid()) return {};
    return kit::money_beside_money(op, {a, nb::handle()}, {b, nb::handle()}, square);
}

// The native forms of money formulas above, where one takes the formula
// (`body`, the tree of its expression).
nb::object money_natively(nb::handle df, const Prepared &p, nb::handle body) {
    if (!p.fast) return {};
    if (nb::object r = money_columns(df, body); r.is_valid()) return r;
    for (nb::handle label : p.read)  // one column, however often the formula names it
        if (!kit::equals(label, p.read[0])) return {};
    if (nb::object r = money_beside_number(df, p, body); r.is_valid()) return r;
    return money_if(df, p, body);
}

// AVERAGE, MAX, MIN (and their A forms), MEDIAN, SUMSQ, FLOOR, CEILING and
// the VAR and STDEV families (their row forms) over columns of money and numbers of the formula (a
// number read as money_number reads it), and SUM and PRODUCT (their
// whole-column forms, which fold each row of money as their row forms do)
// over columns of money, the columns as the formula reads them
// (formula_frame): the rows kit::money_rows computes natively, each other
// row (a blank) as the formula computes it from the same cells (the row
// loop's evaluation; SUM's and PRODUCT's row forms), and the column made as
// the formula's own route makes it. An invalid object for any other formula
// or frame, and for a significance the row function refuses (it words that).
// `body`: the tree of the formula's expression.
nb::object money_row_call(nb::handle df, const Prepared &p, nb::handle body) {
    if (node_kind(body) != Call || !is_formula_function(field(body, "func")) ||
        nb::len(field(body, "keywords")) != 0)
        return {};
    struct Function {
        const char *member;
        kit::MoneyRowOp op;
        const char *row_form;  // of a whole-column form: the member a blank row is folded by
    };
    // (the A forms read blanks, texts and truth values otherwise, which the row loop computes)
    static const Function functions[] = {
        {"kvt_average", kit::MoneyRowOp::average, nullptr},  {"kvt_averagea", kit::MoneyRowOp::average, nullptr},
        {"kvt_max", kit::MoneyRowOp::largest, nullptr},      {"kvt_maxa", kit::MoneyRowOp::largest, nullptr},
        {"kvt_min", kit::MoneyRowOp::smallest, nullptr},     {"kvt_mina", kit::MoneyRowOp::smallest, nullptr},
        {"kvt_median", kit::MoneyRowOp::median, nullptr},    {"kvt_sumsq", kit::MoneyRowOp::sum_of_squares, nullptr},
        {"kvt_floor", kit::MoneyRowOp::floor, nullptr},      {"kvt_ceiling", kit::MoneyRowOp::ceiling, nullptr},
        {"kvt_sum_fast", kit::MoneyRowOp::sum, "kvt_sum"},   {"kvt_product_fast", kit::MoneyRowOp::product, "kvt_product"},
        {"kvt_var", kit::MoneyRowOp::variance, nullptr},     {"kvt_var_s", kit::MoneyRowOp::variance, nullptr},
        {"kvt_vara", kit::MoneyRowOp::variance, nullptr},    {"kvt_varp", kit::MoneyRowOp::population_variance, nullptr},
        {"kvt_var_p", kit::MoneyRowOp::population_variance, nullptr},
        {"kvt_varpa", kit::MoneyRowOp::population_variance, nullptr},
        {"kvt_stdev", kit::MoneyRowOp::deviation, nullptr},  {"kvt_stdev_s", kit::MoneyRowOp::deviation, nullptr},
        {"kvt_stdeva", kit::MoneyRowOp::deviation, nullptr},
        {"kvt_stdevp", kit::MoneyRowOp::population_deviation, nullptr},
        {"kvt_stdev_p", kit::MoneyRowOp::population_deviation, nullptr},
        {"kvt_stdevpa", kit::MoneyRowOp::population_deviation, nullptr}};
    nb::object name = field(field(body, "func"), "attr");
    const Function *f = nullptr;
    for (const Function &known : functions)
        if (kit::text_is(name, known.member)) f = &known;
    if (!f || p.fast != (f->row_form != nullptr)) return {};
    bool multiple = f->op == kit::MoneyRowOp::floor || f->op == kit::MoneyRowOp::ceiling;
    // (numpy's numbers hold no money: the plans take them, without reading the frame again)
    for (nb::handle label : p.read) {
        nb::object col = frame_column(df, label);
        if (!col.is_valid()) return {};
        nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
        if (PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)kit::import("numpy").attr("dtype").ptr()) &&
            !kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "O"))
            return {};
    }
    // the frame the formula reads: its columns hold the cells each row gives.
    // Columns of money (those decimal_column takes) hold them as they are,
    // but for None, which it reads as NaN: those columns are read in place,
    // each blank as NaN where a row is evaluated.
    bool money_cells = true;
    for (nb::handle label : p.read) {
        nb::object col = frame_column(df, label);
        if (!col.is_valid() || !kit::is_decimal_column(col)) {
            money_cells = false;
            break;
        }
    }
    nb::object frame = money_cells ? nb::borrow(df) : formula_frame(df, p);
    nb::object nan = kit::import("numpy").attr("nan");
    auto cell = [&](PyObject *v) { return v == Py_None ? nan.ptr() : v; };
    std::vector<nb::object> held;
    nb::dict cells;  // label -> the column's cells
    nb::object args = field(body, "args");
    for (Py_ssize_t at = f->row_form ? 2 : 0, n = nb::len(args); at < n; ++at) {
        nb::object arg = args[at];
        if (node_kind(arg) == Subscript && is_column_reference(arg)) {
            nb::object label = field(field(arg, "slice"), "value");
            nb::object col = frame_column(frame, label);
            if (!col.is_valid() || col.type().ptr() != kit::import("pandas").attr("Series").ptr() ||
                !kit::text_is(nb::getattr(nb::getattr(col, KIT_NAME("dtype")), KIT_NAME("kind")), "O"))
                return {};
            cells[label] = nb::getattr(col, KIT_NAME("values"));
            held.push_back(col);
            continue;
        }
        // (a number of a whole-column form, or of SUMSQ, which squares it as a float, is left to the formula)
        nb::object value, number = f->row_form || f->op == kit::MoneyRowOp::sum_of_squares
                                       ? nb::object() : money_number(p, arg, &value);
        if (!number.is_valid()) return {};
        // a significance past 0..1 is refused by the row function, in its words
        if (multiple && (kit::truthy(value.attr("__gt__")(1)) || kit::truthy(value.attr("__lt__")(0)))) return {};
        held.push_back(number);
    }
    std::vector<nb::handle> operands(held.begin(), held.end());
    std::vector<size_t> left;
    nb::object out = kit::money_rows(f->op, operands, &left);
    if (!out.is_valid()) return {};
    if (f->row_form) {
        // each blank row folded by the row form, from the same cells, into
        // the array of objects, as the whole-column form gives it
        nb::object fold = nb::getattr(formula_function_cls(), f->row_form);
        std::vector<kit::ObjectCells> columns(operands.size());
        for (size_t j = 0; j < operands.size(); ++j)
            if (!kit::object_cells(operands[j], &columns[j])) return {};
        std::vector<PyObject *> row(operands.size());
        for (size_t i : left) {
            for (size_t j = 0; j < operands.size(); ++j) row[j] = cell(columns[j].cells[i]);
            nb::object r = nb::steal(PyObject_Vectorcall(fold.ptr(), row.data(), row.size(), nullptr));
            if (!r.is_valid() || PySequence_SetItem(out.ptr(), (Py_ssize_t)i, r.ptr()) < 0) throw nb::python_error();
        }
        return kit::floats_beside_decimals(out);
    }
    if (!left.empty()) {
        // the rows left, each read from its own cells
        nb::dict rows;
        for (auto [label, values] : cells) {
            kit::ObjectCells column;
            if (!kit::object_cells(values, &column)) return {};
            nb::list at;
            for (size_t i : left) at.append(nb::handle(cell(column.cells[i])));
            rows[label] = at;
        }
        evaluate_rows(p, rows, left.size(), [](size_t k) { return (Py_ssize_t)k; }, [&](Py_ssize_t k, PyObject *r) {
            nb::object result = nb::steal(r);
            if (PySequence_SetItem(out.ptr(), (Py_ssize_t)left[(size_t)k], r) < 0) throw nb::python_error();
            return true;
        });
    }
    // a row computed natively is a Decimal, which makes the column of the
    // rows one of objects; a column of the rows left only, the kind they make
    if (left.size() == nb::len(out)) return rows_column(df, out.attr("tolist")());
    return rows_column(df, out, true);
}

// Whether a column of the kind holds no blank but its nulls (no NaN among
// its values, which its plain kind reads as a blank): Arrow's integers,
// decimals, texts and truth values (or a dictionary of them), the nullable
// integers and truth values, and pandas' texts.
bool blanks_are_nulls(nb::handle dtype) {
    nb::object pd = kit::import("pandas");
    if (kit::is_instance(dtype, pd.attr("ArrowDtype"))) {
        nb::object types = kit::import("pyarrow").attr("types"), type = dtype.attr("pyarrow_dtype");
        if (kit::truthy(types.attr("is_dictionary")(type))) type = type.attr("value_type");
        for (const char *test : {"is_integer", "is_decimal", "is_string", "is_large_string", "is_boolean"})
            if (kit::truthy(types.attr(test)(type))) return true;
        return false;
    }
    if (kit::is_instance(dtype, pd.attr("StringDtype"))) return true;
    return kit::is_instance(dtype, kit::import("pandas.core.dtypes.dtypes").attr("BaseMaskedDtype")) &&
           text_find(nb::str("iub"), nb::getattr(dtype, KIT_NAME("kind")), 0) >= 0;
}

// ISBLANK of one column of the frame's own (ISBLANK(col[x])): its blanks
// told from its cells as they are, which are blanks exactly where its plain
// view's are: natively for objects (kit::object_blanks, pandas' isna of
// them), by pandas' isna for a kind whose blanks are its nulls. An invalid
// object for any other formula or column.
nb::object blanks_natively(nb::handle df, nb::handle body) {
    if (node_kind(body) != Call || !is_formula_function(field(body, "func")) ||
        !kit::text_is(field(field(body, "func"), "attr"), "kvt_isblank_fast") || nb::len(field(body, "keywords")))
        return {};
    nb::object args = field(body, "args");
    if (nb::len(args) != 3 || !is_frame_column(args[2])) return {};
    nb::object col = referenced_series(df, args[2]);
    if (!col.is_valid()) return {};
    if (nb::object blanks = kit::column_blanks(col); blanks.is_valid()) return blanks;
    return blanks_are_nulls(nb::getattr(col, KIT_NAME("dtype"))) ? kit::import("pandas").attr("isna")(col) : nb::object();
}

// The row formula over the frame the interpreter reads (formula_frame) where
// apply_rows does not read its rows itself (extension or datetime rows, an
// empty frame): pandas' own row-wise apply.
nb::object apply_row_function(nb::handle frame, const Prepared &p) {
    ViewFrame view(frame);
    return kit::floats_beside_decimals(frame.attr("apply")(row_function(p.expression, p.code), "axis"_a = 1));
}

// The formula's value over the whole frame as the step computes it: the
// native plan where it covers the formula, else the vectorised forms over
// the frame's columns read exactly (`p.fast`), else, on pandas, its rows; an
// invalid object for the rows of other engines, which take their own apply.
// `path` tells which it took.
nb::object evaluate_pandas_or_columns(nb::handle df, const Prepared &p, const Engine &eng, const char **path) {
    if (eng.kind == Eng::PANDAS && p.fast && df.type().ptr() == kit::import("pandas").attr("DataFrame").ptr())
        if (nb::object r = arrow_decimal_formula(df, p.read, p.expression, [&](nb::handle n) { return money_number(p, n); });
            r.is_valid()) {
            *path = "plan";
            return r;
        }
    if (eng.kind == Eng::PANDAS && native_allowed() && nb::len(p.read) != 0 &&
        df.type().ptr() == kit::import("pandas").attr("DataFrame").ptr()) {
        // money's native forms, each told from the formula's one tree
        nb::object body = field(kit::import("ast").attr("parse")(p.expression, "mode"_a = "eval"), "body");
        nb::object money = money_natively(df, p, body);
        if (!money.is_valid()) money = money_row_call(df, p, body);
        if (!money.is_valid() && p.fast) money = blanks_natively(df, body);
        if (money.is_valid()) {
            *path = p.fast ? "plan" : "row plan";
            return money;
        }
    }
    if (eng.kind == Eng::PANDAS && p.fast)
        if (nb::object ints = evaluate_integers(df, p, path); ints.is_valid()) return ints;
    nb::object value, frame = nb::borrow(df);
    nb::list exact;  // of the plain view's columns, those that are exact
    if (eng.kind == Eng::PANDAS && p.fast && plan_reads_as_is(df, p)) value = run_plan("_formula_plan", df, p);
    // (a plan refuses TEXT and STR: their frame is made for them below)
    if (!value.is_valid() && !(p.fast && writes_digits(p.expression))) {
        // a whole-column formula reads no column but those it names
        frame = kit::plain_frame(df, p.fast ? nb::handle(p.read) : nb::handle(), p.fast ? &exact : nullptr);
        if (eng.kind == Eng::PANDAS) value = run_plan(p.fast ? "_formula_plan" : "_formula_row_plan", frame, p);
    }
    if (value.is_valid()) {
        *path = p.fast ? "plan" : "row plan";
        return value;
    }
    frame = formula_frame(df, p, frame, exact);
    ViewFrame view(frame);
    if (p.fast) return eval_whole(p.code, frame, frame_index(frame));
    if (eng.kind != Eng::PANDAS) return {};
    nb::object rows = apply_rows(frame, p);
    return rows.is_valid() ? rows : apply_row_function(frame, p);
}

// A new numpy array of the frame's length as a column on the frame's index
// that shares its data: pandas copies an array it is given for a column, but
// keeps a Series, and the array is the step's own.
nb::object own_column(nb::handle df, nb::handle value) {
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr() || value.type().ptr() != kit::import("numpy").attr("ndarray").ptr())
        return nb::borrow(value);
    if (nb::len(nb::getattr(value, KIT_NAME("shape"))) != 1 || nb::len(value) != nb::len(df)) return nb::borrow(value);
    return pd.attr("Series")(value, "index"_a = nb::getattr(df, KIT_NAME("index")), "copy"_a = false);
}

// A formula over one partition of a Dask frame. Every partition is a pandas
// frame and is evaluated as the pandas route evaluates a frame, whole columns
// with its own row count and index, a row formula row by row with each cell
// read as the pandas route reads it (blanks of every kind as its blanks); the
// formula's functions are element-wise, so the partitions' columns together
// are the frame's. A column may be read by whether it holds a blank: whole
// numbers of objects, nullable or Arrow kinds as the language's ints without
// one and as floats beside one, Decimals as Decimals without one and as
// floats where a function's loop stops at it; GCD and LCM read whole floats
// as the ints they stand for beside a blank, and as decimals (which they
// refuse) without one. Where the whole column holds a blank and the partition
// none, the partition is evaluated with one blank row more, which its column
// then drops. A column of objects (or Arrow decimals) is read by what it
// holds, too: Decimals with places, whole ones, ints past float64, texts; the
// partition is evaluated with a row more for each such sample of the whole
// column (lazy_samples), so that a partition of blanks beside Decimals in
// others reads them as the column of Decimals it is part of. Dask hashes the
// function and ships it to its workers: it carries its formula and those
// columns as its token and pickles as them.
struct PartitionFormula {
    nb::object formula, blank_read, sampled;

    PartitionFormula(nb::handle formula_, nb::handle blank_read_, nb::handle sampled_)
        : formula(nb::borrow(formula_)), blank_read(nb::tuple(blank_read_)), sampled(nb::tuple(sampled_)) {}

    // `stand_ins`: for each column of `blank_read`, whether the whole frame's
    // holds a blank; then for each of `sampled`, the whole column's samples
    nb::object operator()(nb::handle part, nb::args stand_ins) const {
        kit::DecimalScope decimals(kit::decimal_context(kit::kDefaultDecimalDigits));  // not the worker thread's own
        nb::object pd = kit::import("pandas");
        nb::object index = nb::getattr(part, KIT_NAME("index"));
        nb::object frame = extended_frame(part, stand_ins);
        bool extended = !frame.is(part);
        Engine eng = engine_of(frame);
        Prepared p = prepare(formula, eng, frame);
        require_columns(frame, p.read);
        const char *path = "";
        nb::object value = evaluate_pandas_or_columns(frame, p, eng, &path);
        if (!value.is_valid()) raise_attribute("Wrong engine ", eng.member);
        // a single value, an array (one column of one) or another index's
        // column: the partition's column, as the frame's assignment makes it
        if (!kit::is_instance(value, pd.attr("Series"))) {
            nb::object shape = nb::getattr(value, "shape", nb::none());
            if (!shape.is_none() && nb::len(shape) == 2 && py_eq(shape[1], nb::int_(1)))
                value = value.attr("reshape")(-1);
            value = pd.attr("Series")(value, "index"_a = nb::getattr(frame, KIT_NAME("index")));
        }
        if (extended) {
            nb::object rows = nb::slice(nb::int_(0), nb::int_((Py_ssize_t)nb::len(part)), nb::none());
            value = nb::getattr(value, KIT_NAME("iloc"))[rows];
        }
        if (!nb::getattr(value, KIT_NAME("index")).is(index)) value = value.attr("set_axis")(index);
        return value;
    }

    // The partition with rows after its own: a blank one where a column of
    // `blank_read` holds a blank in the whole frame and none here, and one
    // for each sample of a column of `sampled` of a class it holds none of,
    // each the partition's last row with that column's cell replaced; else
    // the partition itself.
    nb::object extended_frame(nb::handle part, const nb::args &stand_ins) const {
        size_t n = nb::len(blank_read), m = nb::len(sampled);
        if (nb::len(nb::handle(stand_ins)) != n + m || nb::len(part) == 0) return nb::borrow(part);
        nb::object last = nb::getattr(part, KIT_NAME("iloc"))[nb::slice(nb::int_(-1), nb::none(), nb::none())];
        nb::object columns = nb::getattr(part, KIT_NAME("columns"));
        nb::list parts;
        parts.append(part);
        nb::object row;
        for (size_t i = 0; i < n; ++i) {
            if (!kit::truthy(stand_ins[i])) continue;
            nb::object label = blank_read[i];
            nb::object col = frame_column(part, label);
            Py_ssize_t at = column_position(columns, label);
            if (!col.is_valid() || at < 0 || kit::truthy(col.attr("isna")().attr("any")())) continue;
            if (!row.is_valid()) row = last.attr("copy")();
            // the column's own blank (NaN, NA, NaT), its kind kept
            nb::getattr(row, KIT_NAME("iloc"))[nb::make_tuple(0, at)] = nb::none();
        }
        if (row.is_valid()) parts.append(row);
        for (size_t i = 0; i < m; ++i) {
            Py_ssize_t at = column_position(columns, sampled[i]);
            if (at < 0) continue;
            nb::object col = frame_column(part, sampled[i]);
            for (nb::handle sample : missing_samples(col, stand_ins[n + i])) {
                nb::object one = last.attr("copy")();
                nb::getattr(one, KIT_NAME("iloc"))[nb::make_tuple(0, at)] = sample;
                parts.append(one);
            }
        }
        if (nb::len(parts) == 1) return nb::borrow(part);
        return kit::import("pandas").attr("concat")(parts);
    }
};

// The columns a formula reads that the pandas route reads by whether they
// hold a blank anywhere: those of objects and of pandas' own kinds (nullable,
// Arrow, category), and those of floats (read as float64) read by GCD or LCM.
// numpy's other kinds read alike either way.
nb::list blank_read_columns(nb::handle df, const Prepared &p) {
    nb::list out;
    bool whole_floats = false;
    for (const char *member : {"kvt_gcd_fast(", "kvt_lcm_fast("})
        whole_floats |= text_find(p.expression, nb::str(member), 0) >= 0;
    nb::object meta = nb::getattr(df, "_meta"), np_dtype = kit::import("numpy").attr("dtype");
    for (nb::handle label : p.read) {
        nb::object col = frame_column(meta, label);
        if (!col.is_valid() || PySequence_Contains(out.ptr(), label.ptr()) == 1) continue;
        nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
        nb::object kind = nb::getattr(dtype, "kind", nb::none());
        if (!kit::is_instance(dtype, np_dtype) || kit::text_is(kind, "O") || (whole_floats && kit::text_is(kind, "f")))
            out.append(label);
    }
    return out;
}

// The columns a formula reads that the pandas route reads by what they hold
// (sampled_kind), each once.
nb::list sampled_columns(nb::handle df, const Prepared &p) {
    nb::list out;
    nb::object meta = nb::getattr(df, "_meta");
    for (nb::handle label : p.read) {
        nb::object col = frame_column(meta, label);
        if (col.is_valid() && PySequence_Contains(out.ptr(), label.ptr()) != 1 &&
            sampled_kind(nb::getattr(col, KIT_NAME("dtype"))))
            out.append(label);
    }
    return out;
}

// Whether the formula reads a column of objects of the Dask frame, whose
// stand-in rows are placeholders that tell nothing of its values (whole
// numbers or texts).
bool reads_dask_objects(nb::handle df, const Prepared &p) {
    nb::object meta = nb::getattr(df, "_meta");
    for (nb::handle label : p.read) {
        nb::object col = frame_column(meta, label);
        if (col.is_valid() && kit::text_is(nb::getattr(nb::getattr(col, KIT_NAME("dtype")), "kind", nb::none()), "O"))
            return true;
    }
    return false;
}

// The formula's lazy column over a Dask frame, its kind that of the formula
// over the frame's empty pandas form, or else over its stand-in rows; a row
// formula's kind is the return type the step names, where it names one. Where
// both fail alike, the failure is one of the columns' kinds (texts where
// numbers are wanted) and fails the step now, as on pandas, unless a column
// of objects is read: its stand-ins are no values of it, so its partitions
// answer (their failure, where they hold texts, that of pandas), and the
// column's kind is objects. A failure that depends on the values comes from
// the partitions that hold them, when they are computed.
nb::object dask_column(nb::handle df, const Prepared &p, nb::handle formula, nb::handle new_column,
                       nb::handle return_type) {
    nb::list blank_read = blank_read_columns(df, p), sampled = sampled_columns(df, p);
    nb::object fn = nb::cast(PartitionFormula(formula, blank_read, sampled), nb::rv_policy::move);
    // the stand-in rows are read as beside a blank, the kind the column has where it holds one
    nb::list stand_in;
    stand_in.append(nb::none());
    for (size_t i = 0; i < nb::len(blank_read); ++i) stand_in.append(nb::bool_(true));
    for (size_t i = 0; i < nb::len(sampled); ++i) stand_in.append(nb::tuple());
    nb::object meta, first_failure;
    for (const char *form : {"_meta", "_meta_nonempty"}) {
        try {
            stand_in[0] = nb::getattr(df, form);
            meta = fn(*nb::tuple(stand_in));
            break;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object failure = nb::borrow(e.value());
            if (first_failure.is_valid() && failure.type().is(first_failure.type()) &&
                py_eq(kit::str(failure), kit::str(first_failure)) && !reads_dask_objects(df, p))
                throw;
            first_failure = failure;
        }
    }
    nb::object pd = kit::import("pandas");
    nb::object empty = nb::slice(nb::int_(0), nb::int_(0), nb::none());
    if (!p.fast && !py_eq(return_type, KIT_NAME("")))
        meta = pd.attr("Series")("dtype"_a = return_type, "name"_a = new_column);
    else if (meta.is_valid())
        meta = nb::getattr(meta.attr("rename")(new_column), KIT_NAME("iloc"))[empty];
    else
        meta = pd.attr("Series")("dtype"_a = "object", "name"_a = new_column);
    // whether each whole column holds a blank: lazy, known to the partitions when computed
    nb::list args;
    args.append(fn);
    for (nb::handle label : blank_read) args.append(df[label].attr("isna")().attr("any")());
    for (nb::handle label : sampled) args.append(lazy_samples(df[label]));
    return df.attr("map_partitions")(*nb::tuple(args), "meta"_a = meta);
}

nb::object step_run_formula(nb::handle df, nb::handle step) {
    Engine eng = engine_of(df);
    nb::object new_column = param(step, KVT_PARAM("NEW_COLUMN_NAME"));
    nb::object formula = param(step, KVT_PARAM("FORMULA_EXPRESSION"));
    nb::object return_type = nb::str("");
    if (has_param(step, KVT_PARAM("FORMULA_RETURN_TYPE")))
        return_type =
            module_attr("Step").attr("get_developer_friendly_type")(param(step, KVT_PARAM("FORMULA_RETURN_TYPE")));
    if (is_dask(eng)) return_type = dask_dtype(return_type);

    // The formula reads every column in the plain kind of its values, numbers
    // held exactly as numpy computes on them; the frame keeps its own columns
    // and gets the new one.
    // The native plans read only float64, int64, bool and date columns, which
    // hold their values exactly already.
    Prepared p = prepare(formula, eng, df, eng.kind != Eng::DASK);
    require_columns(df, p.read);
    const char *path = p.fast ? "columns" : "rows";
    nb::object value;
    try {
        if (eng.kind == Eng::DASK)
            value = dask_column(df, p, formula, new_column, return_type);
        else if (p.fast || eng.kind == Eng::PANDAS) {
            if (eng.kind == Eng::PANDAS && p.fast && native_allowed())
                value = category_formula(df, p.expression, p.read, [&](nb::handle small) {
                    Prepared on_small = prepare(formula, eng, small, true);  // told its own row count
                    return evaluate_pandas_or_columns(small, on_small, eng, &path);
                });
            if (!value.is_valid()) value = evaluate_pandas_or_columns(df, p, eng, &path);
        }
        if (value.is_valid()) {
        } else if (eng.kind == Eng::PANDAS || py_eq(return_type, KIT_NAME(""))) {
            value = apply_row_function(formula_frame(df, p), p);
        } else if (is_dask(eng)) {
            nb::object frame = kit::exact_frame(kit::plain_frame(df), p.read);
            ViewFrame view(frame);
            value = frame.attr("apply")(row_function(p.expression, p.code), "axis"_a = 1,
                                        "meta"_a = nb::make_tuple(new_column, return_type));
        } else
            raise_attribute("Wrong engine ", eng.member);
    } catch (...) {
        g_last_path = path;  // the path the step failed on, not the last step's
        throw;
    }
    note_path(path, formula);
    df[new_column] = own_column(df, value);
    if (eng.kind == Eng::DASK) return dask_settled(df);  // the kind a partition's values give
    return nb::borrow(df);
}

// ---------------------------------------------------------------- instant preview

nb::object instant_eval(nb::handle formula_statement, nb::handle df, nb::handle row_no) {
    kit::require_str(formula_statement, "formula_statement");
    kit::require_int(row_no, "row_no");
    kit::DecimalScope decimals(kit::decimal_context(kit::kDefaultDecimalDigits));  // as the step computes, not the caller's
    Engine eng = engine_of(df);
    Prepared p = prepare(formula_statement, eng, df, true, true);  // as RUN_FORMULA reads it
    // Without a row no frame is bound: a column reference fails as an unknown name.
    bool no_row = py_eq(row_no, nb::int_(-1));
    if (!no_row) require_columns(df, p.read);
    // The columns the formula reads in the kinds the step reads them in: made
    // over the whole frame only where the row alone is evaluated, or an
    // operand is judged by its column.
    nb::object frame;
    auto whole_frame = [&]() -> nb::object {
        if (!frame.is_valid()) frame = formula_frame(df, p);
        return frame;
    };
    ViewFrame view(df, whole_frame);

    if (no_row) return eval_code(p.code, formula_locals());
    if (eng.kind == Eng::PANDAS && df.type().ptr() == kit::import("pandas").attr("DataFrame").ptr()) {
        // what the step writes in that row: the kind of a column's result is
        // decided on all of its values (an id past 2**53 makes it exact, a
        // Decimal makes a number of the formula its decimal), so the whole
        // frame is evaluated as the step evaluates it; where that fails
        // (another row's value), the row alone as below. A row formula, whose
        // every row costs the interpreter, is evaluated so only over the rows
        // that decide its kind, where they are known.
        Py_ssize_t n = nb::len(df), at = nb::cast<Py_ssize_t>(row_no);
        nb::object rows = at >= 0 && at < n && nb::len(p.read) ? preview_rows(df, p.read, at) : nb::object();
        if (p.fast || rows.is_valid()) {
            try {
                nb::handle result_column = KIT_NAME("__KVT_FORMULA_RESULT__");
                const char *path = "";
                // The rows that decide the result's kind alone, where they are known
                // (the vectorised forms are still told the whole frame's row count);
                // a value that is not one per row of them (a constant spread over the
                // whole frame's rows) is worked out over the whole frame.
                if (rows.is_valid() && nb::len(rows) < static_cast<size_t>(n)) {
                    nb::object shown;
                    try {
                        nb::object source = nb::getattr(df, KIT_NAME("iloc"))[rows];
                        nb::object value = evaluate_pandas_or_columns(source, p, eng, &path);
                        bool per_row = !PyObject_HasAttrString(value.ptr(), "__len__") ||
                                       PyUnicode_Check(value.ptr()) || nb::len(value) == nb::len(rows);
                        if (per_row) {
                            nb::object written =
                                kit::import("pandas").attr("DataFrame")("index"_a = frame_index(source));
                            written[result_column] = value;
                            nb::object at_row = rows.attr("index")(row_no);
                            shown = nb::getattr(nb::object(written[result_column]), KIT_NAME("iloc"))[at_row];
                        }
                    } catch (nb::python_error &e) {
                        if (!e.matches(PyExc_Exception)) throw;  // (the whole frame answers below)
                    }
                    if (shown.is_valid()) return shown;
                }
                nb::object value = evaluate_pandas_or_columns(df, p, eng, &path);
                nb::object written = kit::import("pandas").attr("DataFrame")("index"_a = frame_index(df));
                written[result_column] = value;
                return nb::getattr(nb::object(written[result_column]), KIT_NAME("iloc"))[row_no];
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    nb::object end = row_no + nb::int_(1);
    nb::object rows = nb::steal(PySlice_New(row_no.ptr(), end.ptr(), nullptr));
    nb::object one = nb::getattr(whole_frame(), KIT_NAME("iloc"))[rows].attr("copy")();
    nb::object result_column = nb::str("__KVT_FORMULA_RESULT__");
    if (p.fast) {
        one[result_column] = eval_whole(p.code, one, frame_index(df));
    } else {
        // the row's own value, a number of the formula as written: beside a
        // column of Decimals, the decimal the step's column of them makes it
        nb::object raw = row_values(one, p);
        if (raw.is_valid()) {
            nb::object cell = raw[nb::int_(0)];
            for (nb::handle label : p.read) {
                if (!PyFloat_Check(cell.ptr())) break;
                nb::object col = frame_column(df, label);
                if (col.is_valid() && kit::is_instance(col, kit::import("pandas").attr("Series")))
                    cell = kit::float_beside_decimals(cell, kit::plain_column(col));
            }
            return kit::plain_written(cell);
        }
        nb::object values = one.attr("apply")(row_function(p.expression, p.code), "axis"_a = 1);
        nb::object all_rows = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
        nb::getattr(one, KIT_NAME("loc"))[nb::make_tuple(all_rows, result_column)] = values;
    }
    // the result's own cell: the row of a frame of several kinds would make a common kind of them
    return nb::getattr(nb::object(one[result_column]), KIT_NAME("iloc"))[0];
}

}  // namespace

bool native_allowed() {
    const char *env = std::getenv("KVT_FORMULA_NATIVE");
    return !env || std::strcmp(env, "0") != 0;
}

void define_row_formula(nb::module_ &m) {
    // the numbers of formulas pickle by this name (Dask ships compiled code to its workers)
    m.attr("_WrittenNumber") = kit::written_number_type();
    m.def(
        "_last_formula_path", [] { return nb::str(g_last_path); },
        "How the last RUN_FORMULA step was evaluated: \"plan\", \"row plan\", \"columns\" or \"rows\".");
    m.def(
        "_last_filter_path", [] { return nb::str(last_filter_path()); },
        "How the last RUN_FILTER step over a pandas frame was evaluated: \"plan\", \"query\" or \"categories\".");
    m.def(
        "_last_sort_path", [] { return nb::str(last_sort_path()); },
        "How the last SORT step over a pandas frame ran: \"native\" or \"sort_values\".");
    m.def(
        "_last_dates_utc", [] { return last_dates_utc(); },
        "Whether the last DateTime type change on this thread read dates of several UTC offsets as their\n"
        "instants in UTC. Asking clears it.");
    m.def(
        "_last_date_order", [] { return nb::str(last_date_order()); },
        "The day/month order the last DateTime type change on this thread read its column in, when both\n"
        "were possible: \"day before month\" or \"month before day\"; else \"\". Asking clears it.");
    m.def(
        "_read_texts_by_format",
        [](nb::handle values, nb::handle fmt) -> nb::object {
            nb::object read = read_texts_by_format(values, nb::str(fmt).c_str());
            return read.is_valid() ? read : nb::none();
        },
        "values"_a, "format"_a,
        "The Series of texts read natively by the format as pandas.to_datetime(values, format=format,\n"
        "errors=\"coerce\") reads them; None where the format or the column is not read natively.");
    nb::class_<RowFormula>(m, "_RowFormula")
        .def(
            "__init__",
            [](RowFormula *self, nb::handle expression) {
                nb::object code = wrangle_cls().attr("_get_lambda_compiled")(expression);
                new (self) RowFormula(expression, code);
            },
            "expression"_a.none())
        .def("__call__", &RowFormula::operator(), "_kvt_row"_a.none())
        .def("__dask_tokenize__", [](const RowFormula &f) { return nb::make_tuple("kvt-row-formula", f.expression); })
        .def("__reduce__", [](nb::handle self) {
            return nb::make_tuple(self.type(), nb::make_tuple(nb::cast<const RowFormula &>(self).expression));
        });
    nb::class_<PartitionFormula>(m, "_PartitionFormula")
        .def(nb::init<nb::handle, nb::handle, nb::handle>(), "formula"_a.none(), "blank_read"_a = nb::tuple(),
             "sampled"_a = nb::tuple())
        .def("__call__", &PartitionFormula::operator(), "part"_a.none(), "stand_ins"_a)
        .def("__dask_tokenize__",
             [](const PartitionFormula &f) {
                 return nb::make_tuple("kvt-partition-formula", f.formula, f.blank_read, f.sampled);
             })
        .def("__reduce__", [](nb::handle self) {
            const auto &f = nb::cast<const PartitionFormula &>(self);
            return nb::make_tuple(self.type(), nb::make_tuple(f.formula, f.blank_read, f.sampled));
        });
}

void add_formula_eval(Members &m) {
    add(m, "_convert_to_pandas_function", &convert_to_pandas_function, "engine"_a.none(), "row_count"_a.none(),
        "formula_str"_a.none(), "use_fast"_a.none() = false);
    add(m, "_get_lambda_compiled", &get_lambda_compiled, "eval_statement"_a.none());
    add(m, "_step_run_formula", &step_run_formula, "df"_a.none(), "step"_a.none());
    add(m, "instant_eval", &instant_eval, "formula_statement"_a.none(), "df"_a.none(), "row_no"_a.none());
}

}  // namespace kvt::wrangle
