// The native forms of money formulas: money beside a number of the formula
// or beside money, IF over money, the row functions of money and ISBLANK of
// a column, each computed where it gives what the whole-column route gives.
#include "native/wrangle/formula_internal.h"

#include "kit/arrow_decimals.h"
#include "kit/columns.h"
#include "kit/exact.h"
#include "kit/values.h"

#include <cmath>
#include <vector>

namespace kvt::wrangle {

// The number a formula writes beside money (a constant, or a sign before
// one) as the whole-column route reads it there: an int as the Decimal it
// equals, a float as the decimal it is written as (2.50 keeps its places);
// `value` the int or float itself. An invalid object for anything else.
nb::object money_number(const Prepared &p, nb::handle written, nb::object *value) {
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

namespace {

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
    kit::DecimalOp op{};  // (a division returns before it is read)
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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace kvt::wrangle
