// Evaluation of formulas: conversion into one expression of the language,
// its compilation (the check and the operators in formula_check.cpp and
// formula_arith.cpp), and the RUN_FORMULA step that evaluates it over whole
// columns or row by row (money natively in formula_money.cpp, Dask
// partitions in formula_dask.cpp, the instant preview in formula_preview.cpp).
#include "native/wrangle/formula_internal.h"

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

}  // namespace

nb::dict formula_globals() {
    nb::dict globals;
    globals["__builtins__"] = formula_builtins();
    return globals;
}

namespace {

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

}  // namespace

// The locals every evaluation of a formula starts from.
nb::dict formula_locals() {
    nb::dict locals;
    locals["WrangleC2"] = formula_function_cls();
    locals[kOperatorName] = operator_function();
    locals[kArithmeticName] = arithmetic_function();
    return locals;
}

namespace {

// Whether the constants of `code` (or a tuple of them) hold a written number.
bool holds_written(nb::handle constants) {
    for (nb::handle c : constants)
        if (kit::is_written_number(c.ptr()) || (PyTuple_CheckExact(c.ptr()) && holds_written(c))) return true;
    return false;
}

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

// `counted`: whether the whole-column form is written with the frame's row
// count; a Dask frame's formula is evaluated partition by partition, each
// with its own, so its count is never computed.
// `plain_checks`: the checks read the formula's columns in their plain kinds.
Prepared prepare(nb::handle formula, const Engine &eng, nb::handle df, bool counted, bool plain_checks) {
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

namespace {

// ---------------------------------------------------------------- rows without a Series per row

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Whether a column of whole numbers holds one float64 does not (past 2**53).
bool rounds_in_floats(nb::handle column) {
    // as the language's ints: numpy compares its int64 with a float as floats, where 2**53 + 1 is 2**53
    auto whole = [](nb::object v) {
        nb::object r = nb::steal(PyNumber_Long(v.ptr()));
        if (!r.is_valid()) throw nb::python_error();
        return r;
    };
    nb::object low = whole(column.attr("min")()), high = whole(column.attr("max")());
    return low < nb::int_(-(1LL << 53)) || high > nb::int_(1LL << 53);
}

}  // namespace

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

namespace {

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

}  // namespace

// A value the formula cannot read in one row (a date text another format
// than the one given) fails naming that row as the worksheet shows it, and the
// column where the formula reads one alone.
namespace {
thread_local Py_ssize_t g_first_row = 0;  // the frame's row the evaluated rows start at (see RowsFrom)
}  // namespace

RowsFrom::RowsFrom(Py_ssize_t first) : saved_(g_first_row) { g_first_row = first; }
RowsFrom::~RowsFrom() { g_first_row = saved_; }

[[noreturn]] void raise_at_row(const Prepared &p, Py_ssize_t row) {
    row += g_first_row;
    nb::python_error e;
    // (a division by zero, the decimal module's signal of one too)
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_ZeroDivisionError) &&
        !e.matches(kit::import("decimal").attr("InvalidOperation")))
        throw e;
    nb::object where = nb::len(p.read) == 1
                           ? nb::str("in row {} of column {}").format(row + 1, nb::repr(p.read[0]))
                           : nb::str("in row {}").format(row + 1);
    kit::reword(e, nb::str("{} ({})").format(nb::str(e.value()), where));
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
    bool float_rows = kit::text_is(kind, "f"), exact_ints = false;
    for (nb::handle name : names) {
        Py_ssize_t position = column_position(columns, name);
        if (position < 0) return {};
        read[name] = values[nb::make_tuple(all_rows, position)];
        // whole numbers a row of floats would round (ids past 2**53) reach
        // the formula as the exact ints they are
        if (float_rows) {
            nb::object own = nb::getattr(df, KIT_NAME("iloc"))[nb::make_tuple(all_rows, position)];
            nb::object own_kind = nb::getattr(nb::getattr(own, KIT_NAME("dtype")), KIT_NAME("kind"));
            if ((kit::text_is(own_kind, "i") || kit::text_is(own_kind, "u")) && rounds_in_floats(own)) {
                read[name] = own.attr("to_numpy")("dtype"_a = "object");
                exact_ints = true;
            }
        }
    }
    // beside them, the other columns' floats as the language's: numpy compares its float64 with an int as
    // floats (2**53 + 1 <= 2**53), the language exactly
    if (exact_ints)
        for (auto [name, column] : read)
            if (!kit::text_is(nb::getattr(nb::getattr(column, KIT_NAME("dtype")), KIT_NAME("kind")), "O"))
                read[name] = column.attr("astype")("object");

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
nb::object rows_column(nb::handle df, nb::handle results, bool objects) {
    nb::object series = kit::import("pandas").attr("Series");
    nb::object result = objects ? series(results, "dtype"_a = "object", "copy"_a = false) : series(results);
    if (!objects && rounds_ints(result, results)) result = series(results, "dtype"_a = "object");
    result = kit::plain_written(kit::floats_beside_decimals(result));
    nb::setattr(result, KIT_NAME("index"), nb::getattr(df, KIT_NAME("index")));
    return result.attr("__finalize__")(df, "method"_a = "apply");
}

namespace {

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

}  // namespace

// The frame's column labelled `label`, or an invalid object where it has none.
nb::object frame_column(nb::handle df, nb::handle label) {
    PyObject *got = PyObject_GetItem(df.ptr(), label.ptr());
    if (got) return nb::steal(got);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return {};
}

namespace {

// Whether the whole-column plan may read `df` as it is, without the plain
// view of the frame: every column the formula reads (`read_columns`, as
// looked up) is plain already, or holds naive dates, whose parts the plan
// reads in any unit.
bool plan_reads_as_is(nb::handle df, nb::handle read_columns) {
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr()) return false;
    nb::object np_dtype = kit::import("numpy").attr("dtype");
    for (nb::handle col : read_columns) {
        if (col.is_none()) return false;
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

// Whether a column of `read_columns` (as looked up) holds numpy's dates.
bool reads_dates(nb::handle read_columns) {
    for (nb::handle col : read_columns) {
        nb::object kind = nb::getattr(nb::getattr(col, "dtype", nb::none()), "kind", nb::none());
        if (kit::text_is(kind, "M")) return true;
    }
    return false;
}

// Whether the formula reads a column (of `read_columns`, as looked up) that
// may hold whole numbers with blanks: any but numpy's own numbers, dates and
// truth values.
bool reads_nullable_ints(nb::handle read_columns) {
    nb::object np_dtype = kit::import("numpy").attr("dtype");
    for (nb::handle col : read_columns) {
        if (col.is_none()) return false;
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
nb::object evaluate_integers(nb::handle df, const Prepared &p, nb::handle read_columns, const char **path) {
    if (df.type().ptr() != kit::import("pandas").attr("DataFrame").ptr() || !reads_nullable_ints(read_columns)) return {};
    nb::object value =
        kit::import("korvantacore.wrangle2").attr("_formula_int_plan")(p.expression, df, "compute"_a = native_allowed());
    if (value.is_none()) return {};
    if (!PyBool_Check(value.ptr())) {
        *path = "plan";
        return value;
    }
    nb::object frame = kit::exact_frame(whole_number_frame(df, p.read), p.read);
    ViewFrame view(frame);
    ZeroDivisorsFail as_before;
    try {
        value = eval_whole(p.code, frame, frame_index(frame));
    } catch (nb::python_error &e) {
        // (pandas' answer to a zero divisor may refuse blanks of objects: the general path reads them)
        if (!e.matches(PyExc_ZeroDivisionError) && !e.matches(PyExc_TypeError)) throw;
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

}  // namespace

// The frame the interpreter's evaluation of a formula reads: every column in
// its plain kind, numbers exactly; where the formula reads rows or writes
// numbers as texts, whole numbers beside a blank (which the plain view holds
// as float64) as the language's ints, so that each row's value is the
// column's own (an id past 2**53 once its product) and a text its digits.
// Rows take the common kind of all columns, so there every column is read so.
// `plain`: the frame's plain view where the caller has made it already, and
// `exact` the labels kit::plain_frame told of it, whose columns are exact.
nb::object formula_frame(nb::handle df, const Prepared &p, nb::handle plain, nb::handle exact) {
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

namespace {

// The row formula over the frame the interpreter reads (formula_frame) where
// apply_rows does not read its rows itself (extension or datetime rows, an
// empty frame): pandas' own row-wise apply.
nb::object apply_row_function(nb::handle frame, const Prepared &p) {
    ViewFrame view(frame);
    return kit::floats_beside_decimals(frame.attr("apply")(row_function(p.expression, p.code), "axis"_a = 1));
}

}  // namespace

// The formula's value over the whole frame as the step computes it: the
// native plan where it covers the formula, else the vectorised forms over
// the frame's columns read exactly (`p.fast`), else, on pandas, its rows; an
// invalid object for the rows of other engines, which take their own apply.
// `path` tells which it took.
nb::object evaluate_pandas_or_columns(nb::handle df, const Prepared &p, const Engine &eng, const char **path) {
    bool pandas_frame = df.type().ptr() == kit::import("pandas").attr("DataFrame").ptr();
    // the columns the formula reads, each looked up once for the checks below (None where the frame has none)
    nb::list read_columns;
    if (pandas_frame)
        for (nb::handle label : p.read) {
            nb::object col = frame_column(df, label);
            read_columns.append(col.is_valid() ? col : nb::none());
        }
    if (eng.kind == Eng::PANDAS && p.fast && pandas_frame)
        if (nb::object r = arrow_decimal_formula(df, read_columns, p.expression,
                                                 [&](nb::handle n) { return money_number(p, n); });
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
        if (nb::object ints = evaluate_integers(df, p, read_columns, path); ints.is_valid()) return ints;
    nb::object value, frame = nb::borrow(df);
    nb::list exact;  // of the plain view's columns, those that are exact
    bool planned = eng.kind == Eng::PANDAS && p.fast && plan_reads_as_is(df, read_columns);
    if (planned) value = run_plan("_formula_plan", df, p);
    // (a plan refuses TEXT and STR: their frame is made for them below)
    if (!value.is_valid() && !(p.fast && writes_digits(p.expression))) {
        // a whole-column formula reads no column but those it names: where the
        // plan read them as they are, and none holds dates, they are plain already
        if (planned && !reads_dates(read_columns))
            frame = nb::borrow(df);
        else
            frame = kit::plain_frame(df, p.fast ? nb::handle(p.read) : nb::handle(), p.fast ? &exact : nullptr);
        // (the plain view that is the frame itself was planned already)
        if (eng.kind == Eng::PANDAS && !(planned && frame.is(df)))
            value = run_plan(p.fast ? "_formula_plan" : "_formula_row_plan", frame, p);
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

namespace {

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
    if (eng.kind == Eng::DASK) return dask_settled(df, nb::list(nb::make_tuple(new_column)));  // the kind its values give
    return nb::borrow(df);
}

}  // namespace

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
    define_partition_formula(m);
}

void add_formula_eval(Members &m) {
    add(m, "_convert_to_pandas_function", &convert_to_pandas_function, "engine"_a.none(), "row_count"_a.none(),
        "formula_str"_a.none(), "use_fast"_a.none() = false);
    add(m, "_get_lambda_compiled", &get_lambda_compiled, "eval_statement"_a.none());
    add(m, "_step_run_formula", &step_run_formula, "df"_a.none(), "step"_a.none());
    add(m, "instant_eval", &instant_eval, "formula_statement"_a.none(), "df"_a.none(), "row_no"_a.none());
}


}  // namespace kvt::wrangle
