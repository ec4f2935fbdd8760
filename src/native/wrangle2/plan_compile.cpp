// Native formula plans (see plan.cpp): the compiler of a converted formula,
// or a filter's query, into the plan's instructions. A tree's nodes recurse
// through node(), so every form that compiles one lives here; the operands
// and instructions they build with are plan_operands.cpp's.
#include "native/wrangle2/plan_internal.h"

#include "kit/columns.h"
#include "kit/values.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

namespace kvt::wrangle2 {

// Refuses a float of the formula whose float is another number than the one
// written (9007199254740992.5 is 9007199254740992.0 as a float): the
// interpreter's path reads it as the decimal written, exactly beside whole
// numbers.
void Compiler::refuse_unheld_float(nb::handle n) {
    nb::object value = n.attr("value");
    if (!PyFloat_CheckExact(value.ptr()) || !source_) return;
    nb::object text = kit::import("ast").attr("get_source_segment")(source_, n);
    if (!PyUnicode_Check(text.ptr())) return;
    nb::object decimal = kit::import("decimal").attr("Decimal");
    PyObject *written = PyObject_CallOneArg(decimal.ptr(), text.ptr());
    if (!written) {
        PyErr_Clear();
        return;
    }
    nb::object held = decimal(kit::import("builtins").attr("repr")(value));
    if (!kit::truthy(nb::steal(written).attr("__eq__")(held))) refuse();
}

Val Compiler::node(nb::handle n) {
    if (ints) return int_node(n);
    if (query_) return query_node(n);
    if (is_type(n, "Constant")) {
        refuse_unheld_float(n);
        return constant(n.attr("value"));
    }
    if (is_type(n, "Subscript")) return column(n);
    if (is_type(n, "BinOp")) return binop(n);
    if (is_type(n, "UnaryOp")) return unaryop(n);
    if (rows_) {
        if (!is_type(n, "Call")) refuse();
        return row_call(n);
    }
    if (is_type(n, "BoolOp")) return boolop(n);
    if (is_type(n, "Compare")) return compare(n);
    if (is_type(n, "IfExp")) return where(node(n.attr("test")), node(n.attr("body")), node(n.attr("orelse")));
    if (is_type(n, "Call")) return call(n);
    refuse();
}

Val Compiler::binop(nb::handle n) {
    Val x = node(n.attr("left")), y = node(n.attr("right"));
    nb::object op = n.attr("op");
    if (is_type(op, "Add")) return arith(Op::add, x, y);
    if (is_type(op, "Sub")) return arith(Op::sub, x, y);
    if (is_type(op, "Mult")) return arith(Op::mul, x, y);
    if (is_type(op, "Div")) return arith(Op::div, x, y);
    if (rows_) refuse();
    if (is_type(op, "FloorDiv")) return ufunc2("floor_divide", x, y);
    if (is_type(op, "Mod")) return ufunc2("remainder", x, y);
    if (is_type(op, "Pow")) return ufunc2("power", x, y);
    if (is_type(op, "BitAnd")) return bitwise(Op::land, x, y);
    if (is_type(op, "BitOr")) return bitwise(Op::lor, x, y);
    if (is_type(op, "BitXor")) return bitwise(Op::lxor, x, y);
    refuse();
}

Val Compiler::unaryop(nb::handle n) {
    Val v = node(n.attr("operand"));
    nb::object op = n.attr("op");
    if (is_type(op, "USub")) return negate(v);
    if (is_type(op, "UAdd") && !v.weak && v.type != T::b) return v;
    if (rows_) refuse();
    if (is_type(op, "Not")) return lnot(v);
    if (is_type(op, "Invert") && !v.weak && v.type == T::b) return lnot(v);
    refuse();
}

Val Compiler::boolop(nb::handle n) {
    Op op = is_type(n.attr("op"), "And") ? Op::land : Op::lor;
    nb::object values = n.attr("values");
    Val r = node(values[0]);
    for (size_t k = 1; k < nb::len(values); ++k) r = logical(op, r, node(values[k]));
    return r;
}

// a < b < c: (a < b) and (b < c), each pair element-wise.
Val Compiler::compare(nb::handle n) {
    nb::object ops = n.attr("ops"), comparators = n.attr("comparators");
    Val left = node(n.attr("left")), r;
    for (size_t k = 0; k < nb::len(ops); ++k) {
        Val right = node(comparators[k]);
        Val pair = comparison(ops[k], left, right);
        r = k == 0 ? pair : logical(Op::land, r, pair);
        left = right;
    }
    return r;
}

Val Compiler::call(nb::handle n) {
    std::string member = member_of(n);
    const std::string suffix = "_fast";
    if (member.rfind("kvt_", 0) != 0 || member.size() < 9 ||
        member.compare(member.size() - suffix.size(), suffix.size(), suffix) != 0)
        refuse();
    member = member.substr(4, member.size() - 9);
    nb::object args = n.attr("args");
    size_t count = nb::len(args);
    if (count < 2) refuse();
    static const std::pair<const char *, dates::Part> parts[] = {
        {"year", dates::Part::year},
        {"month", dates::Part::month},
        {"day", dates::Part::day},
        {"hour", dates::Part::hour},
        {"minute", dates::Part::minute},
        {"second", dates::Part::second},
        {"millisecond", dates::Part::millisecond},
        {"day_of_week", dates::Part::day_of_week},
        {"day_of_year", dates::Part::day_of_year},
        {"week_of_year", dates::Part::iso_week},
        {"is_leap_year", dates::Part::is_leap_year},
        {"days_in_month", dates::Part::days_in_month},
    };
    for (const auto &[formula_name, part] : parts)
        if (member == formula_name) {
            if (count != 3) refuse();
            return date_part(part, args[2]);
        }
    std::vector<Val> v;
    for (size_t k = 2; k < count; ++k) {
        if (member == "round" && k == 3) break;  // the digits are read below
        v.push_back(node(args[k]));
    }
    auto want = [&](size_t k) {
        if (v.size() != k) refuse();
    };
    static const std::pair<const char *, const char *> ufuncs[] = {
        {"log10", "log10"},   {"ln", "log"},        {"exp", "exp"},          {"log2", "log2"},
        {"sin", "sin"},       {"cos", "cos"},       {"tan", "tan"},          {"asin", "arcsin"},
        {"acos", "arccos"},   {"atan", "arctan"},   {"sinh", "sinh"},        {"cosh", "cosh"},
        {"tanh", "tanh"},     {"arcsinh", "arcsinh"}, {"arccosh", "arccosh"}, {"arctanh", "arctanh"},
        {"cbrt", "cbrt"},     {"degrees", "degrees"}, {"radians", "radians"},
    };
    for (const auto &[formula_name, numpy_name] : ufuncs)
        if (member == formula_name) {
            want(1);
            return ufunc(numpy_name, v[0]);
        }
    static const std::pair<const char *, kernels::Unary> unaries[] = {
        {"sqrt", kernels::Unary::sqrt},       {"sign", kernels::Unary::sign}, {"floor2", kernels::Unary::floor},
        {"ceiling2", kernels::Unary::ceil},   {"fix", kernels::Unary::trunc}, {"around", kernels::Unary::rint},
    };
    for (const auto &[formula_name, op] : unaries)
        if (member == formula_name) {
            want(1);
            // numpy's sqrt of an int64 column is the float64 loop's
            if (op == kernels::Unary::sqrt) return kernel(op, float_operand(v[0]));
            if (v[0].type == T::i32) refuse();
            if (!v[0].weak && v[0].type == T::i64) {
                // numpy's floor, ceil, trunc and rint keep integers as they are
                if (op != kernels::Unary::sign) return v[0];
                Instr in{Op::sign_i64, T::i64};
                in.a = v[0].reg;
                return emit(in);
            }
            return kernel(op, v[0]);
        }
    if (member == "isblank") {  // pandas' isna: NaN in floats, nothing in integers and truth values
        want(1);
        if (v[0].weak) refuse();
        Instr in{Op::isnan, T::b, v[0].type};
        in.a = v[0].reg;
        return emit(in);
    }
    if (member == "isnumber") {
        // a test of each number's text as numpy writes it: integers always
        // pass; truth values ("True") never; a float64 passes unless it is
        // NaN, infinite or written with an exponent of + ("1e+16")
        want(1);
        if (v[0].weak) refuse();
        Instr in{Op::isnumber, T::b, v[0].type == T::i32 ? T::i64 : v[0].type};
        in.a = v[0].reg;
        return emit(in);
    }
    if (member == "iseven" || member == "isodd") {  // x % 2 == 0, x % 2 != 0
        want(1);
        if (v[0].weak || v[0].type == T::b || v[0].type == T::i32) refuse();
        Val two, zero;
        two.weak = zero.weak = two.weak_int = zero.weak_int = true;
        two.i = 2;
        Val odd;
        if (v[0].type == T::i64) {
            Instr in{Op::odd_i64, T::b};
            in.a = v[0].reg;
            odd = emit(in);
        } else {
            odd = comparison(kit::import("ast").attr("NotEq")(), ufunc2("remainder", v[0], two), zero);
        }
        return member == "isodd" ? odd : lnot(odd);
    }
    if (member == "abs" || member == "negative") {
        want(1);
        if (v[0].weak || v[0].type == T::b || v[0].type == T::i32) refuse();
        if (member == "negative") return negate(v[0]);
        if (v[0].type == T::f64) return kernel(kernels::Unary::absolute, v[0]);
        Instr in{Op::abs_i64, T::i64};
        in.a = v[0].reg;
        return emit(in);
    }
    if (member == "round") return round(v, args);
    if (member == "power") {
        want(2);
        return ufunc2("power", v[0], v[1]);
    }
    if (member == "if") {
        want(3);
        return where(v[0], v[1], v[2]);
    }
    if (member == "not") {
        want(1);
        return lnot(v[0]);
    }
    if (member == "and" || member == "or" || member == "xor") {
        if (v.size() < 2) refuse();
        Op op = member == "and" ? Op::land : member == "or" ? Op::lor : Op::lxor;
        Val r = v[0];
        for (size_t k = 1; k < v.size(); ++k) r = logical(op, r, v[k]);
        return r;
    }
    static const std::pair<const char *, const char *> compares[] = {
        {"is_equal", "Eq"}, {"is_unequal", "NotEq"}, {"is_lt_or_eq", "LtE"},
        {"is_gt_or_eq", "GtE"}, {"is_greater_than", "Gt"}, {"is_less_than", "Lt"},
    };
    for (const auto &[formula_name, op] : compares)
        if (member == formula_name) {
            want(2);
            nb::object op_node = kit::import("ast").attr(op)();
            return comparison(op_node, v[0], v[1]);
        }
    refuse();
}

// A part of every date of a naive datetime64 column, by the kernel the
// member's vectorised form runs: int32 (int64 for the ISO week), float64
// with NaN when the column holds a NaT, bool for leap years.
Val Compiler::date_part(dates::Part part, nb::handle arg) {
    if (!is_type(arg, "Subscript")) refuse();
    nb::object value = arg.attr("value"), index = arg.attr("slice");
    if (!is_type(value, "Name") || !kit::text_is(value.attr("id"), "df") || !is_type(index, "Constant")) refuse();
    PyObject *got = PyObject_GetItem(df_.ptr(), nb::object(index.attr("value")).ptr());
    if (!got) {
        drop_exception();
        refuse();
    }
    nb::object series = nb::steal(got);
    nb::object np = kit::import("numpy");
    if (series.type().ptr() != kit::import("pandas").attr("Series").ptr()) refuse();
    nb::object dtype = nb::getattr(series, KIT_NAME("dtype"));
    if (!PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)np.attr("dtype").ptr()) ||
        !kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "M"))
        refuse();
    nb::object unit_count = np.attr("datetime_data")(dtype);
    if (nb::cast<long>(unit_count[1]) != 1) refuse();
    nb::object unit = unit_count[0];
    int64_t per_second = kit::text_is(unit, "s")    ? 1
                         : kit::text_is(unit, "ms") ? 1000
                         : kit::text_is(unit, "us") ? 1000000
                         : kit::text_is(unit, "ns") ? 1000000000
                                               : 0;
    if (!per_second) refuse();
    nb::object values =
        np.attr("ascontiguousarray")(nb::getattr(series, KIT_NAME("values")).attr("view")("int64"));
    Py_buffer view;
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        drop_exception();
        refuse();
    }
    const auto *data = (const int64_t *)view.buf;
    size_t n = (size_t)view.len / sizeof(int64_t);
    PyBuffer_Release(&view);  // `values` keeps the memory
    // A whole-number part with blanks is nullable (Int32), which the vectorised
    // forms give, and years the kernels don't cover are theirs too: the truth
    // of a leap year takes a blank as false, so its column is looked at
    // first; any other part looks at each block as it reads it, a blank or
    // such a year stopping the plan.
    bool has_nat = false, leap = part == dates::Part::is_leap_year;
    if (leap && !dates::scan(data, n, per_second, &has_nat)) refuse();
    plan_.columns.push_back({values, (const char *)data, T::i64, true});
    T t = part == dates::Part::is_leap_year ? T::b
          : has_nat                         ? T::f64
          : part == dates::Part::iso_week   ? T::i64
                                            : T::i32;
    Instr in{Op::date_part, t};
    in.column = (int)plan_.columns.size() - 1;
    in.part = part;
    in.per_second = per_second;
    in.has_nat = has_nat;
    in.scan_stops = !leap;
    return emit(in);
}

// A member's single-value form in the row form of a formula: ABS, SQRT
// and ROUND natively; a call that reads no row value (FACT(3)) once,
// through the member itself, as a number written in the formula.
Val Compiler::row_call(nb::handle n) {
    std::string member = member_of(n);
    nb::object attr = n.attr("func").attr("attr");
    nb::object args = n.attr("args");
    std::vector<Val> v;
    for (nb::handle arg : args) v.push_back(node(arg));
    bool constant = true;
    for (const Val &x : v) constant = constant && x.weak;
    if (constant) {
        nb::object values = nb::steal(PyTuple_New((Py_ssize_t)v.size()));
        for (size_t k = 0; k < v.size(); ++k) {
            PyObject *x = v[k].weak_int ? PyLong_FromLongLong(v[k].i) : PyFloat_FromDouble(v[k].f);
            if (!x) throw nb::python_error();
            PyTuple_SET_ITEM(values.ptr(), (Py_ssize_t)k, x);
        }
        PyObject *r = PyObject_Call(nb::object(kit::import("korvantacore.wrangle2").attr("WrangleC2").attr(attr)).ptr(),
                                    values.ptr(), nullptr);
        if (!r) {
            drop_exception();  // the interpreter's path raises it again
            refuse();
        }
        return constant_value(nb::steal(r));
    }
    if (member == "kvt_abs" && v.size() == 1 && !v[0].weak) {
        Val r = kernel(kernels::Unary::absolute, v[0]);
        r.py_float = v[0].py_float;
        return r;
    }
    if (member == "kvt_sqrt" && v.size() == 1 && !v[0].weak) {
        Val r = kernel(kernels::Unary::sqrt, v[0]);
        r.py_float = true;  // math.sqrt
        return r;
    }
    // numpy's round of its float64 scalar; the interpreter's round of its
    // own float is another algorithm, left to it
    if (member == "kvt_round" && v.size() == 2 && !v[0].weak && !v[0].py_float && v[1].weak_int &&
        v[1].i >= -400 && v[1].i <= 400) {
        Instr in{Op::round, T::f64};
        in.a = v[0].reg;
        in.decimals = (long)v[1].i;
        return emit(in);
    }
    refuse();
}

Val Compiler::constant_value(nb::handle value) {
    if (!PyLong_CheckExact(value.ptr()) && !PyFloat_CheckExact(value.ptr())) refuse();
    return constant(value);
}

// ROUND(x, digits) with the digits written as a number: float64 by the
// round kernel (digits clamped as the vectorised form clamps them); an
// int64 column to 0 or more digits stays as it is.
Val Compiler::round(std::vector<Val> &v, nb::handle args) {
    if (nb::len(args) != 4 || v.size() != 1) refuse();
    nb::object digits = args[3];
    if (!is_type(digits, "Constant") || !PyLong_CheckExact(nb::object(digits.attr("value")).ptr())) refuse();
    int overflow = 0;
    long d = PyLong_AsLongAndOverflow(nb::object(digits.attr("value")).ptr(), &overflow);
    constexpr long kMaxRoundDigits = 400;
    if (overflow) d = overflow > 0 ? kMaxRoundDigits : -kMaxRoundDigits;
    d = d > kMaxRoundDigits ? kMaxRoundDigits : d < -kMaxRoundDigits ? -kMaxRoundDigits : d;
    const Val &x = v[0];
    if (x.weak || x.type == T::b || x.type == T::i32) refuse();
    if (x.type == T::i64) {
        if (d < 0) refuse();
        return x;
    }
    Instr in{Op::round, T::f64};
    in.a = x.reg;
    in.decimals = d;
    return emit(in);
}

// The plan compiled from `expression` over `df`, run into a new array; None
// when no plan covers the formula or a floating-point flag was raised.
nb::object compile_and_run(nb::handle expression, nb::handle df, size_t rows, bool row_form, bool query,
                           nb::handle quoted, bool object_rows, bool plain_columns, nb::handle body,
                           nb::handle seen) {
    nb::object tree =
        body.is_valid() ? nb::borrow(body) : kit::import("ast").attr("parse")(expression, "<formula>", "eval").attr("body");
    Plan plan;
    try {
        Compiler c(plan, df, row_form, query, quoted);
        c.source_ = expression;
        c.frame_rows = rows;
        c.object_rows = object_rows;
        c.plain_columns = plain_columns;
        c.seen = seen;
        Val result = c.node(tree);
        if (result.weak || (query && result.type != T::b)) return nb::none();
    } catch (Refused &) {
        return nb::none();
    }
    if (!query && reads_past_float_ints(plan, rows)) return nb::none();
    nb::object out = run_plan(plan, rows);
    return out.is_valid() ? out : nb::none();
}

// Whole-number arithmetic (int_node) over integer columns, one at least of a
// nullable or Arrow kind with a blank: the Int64 column of its values on the
// frame's index. False where the formula is such arithmetic but a result
// leaves int64 or a divisor is zero (the exact path answers it then), or
// `compute` is false; None for any other formula.
nb::object formula_int_plan(nb::handle expression, nb::handle df, bool compute) {
    size_t rows = frame_rows(df);
    if (rows == 0) return nb::none();
    nb::object tree = kit::import("ast").attr("parse")(expression, "<formula>", "eval").attr("body");
    Plan plan;
    try {
        Compiler c(plan, df, false);
        c.ints = true;
        Val result = c.node(tree);
        if (result.weak || result.type != T::i64) return nb::none();
        plan.blank_result = result.blank;
    } catch (Refused &) {
        return nb::none();
    }
    bool blank = false, computes = false;
    for (const Column &c : plan.columns) blank = blank || c.blank;
    for (const Instr &in : plan.code) computes = computes || (in.op != Op::column && in.op != Op::constant);
    if (!blank || !computes) return nb::none();
    if (!compute) return nb::bool_(false);
    nb::object blanks, values = run_plan(plan, rows, &blanks);
    if (!values.is_valid()) return nb::bool_(false);
    nb::object pd = kit::import("pandas");
    return pd.attr("Series")(pd.attr("arrays").attr("IntegerArray")(values, blanks),
                             "index"_a = nb::getattr(df, KIT_NAME("index")), "copy"_a = false);
}

// A filter's query over integer columns of any kind, one at least with a
// blank (ids a float64 reading would round): comparisons of them with each
// other and with whole numbers written in it, and, or, not of those, each
// blank unequal to every value and in no order with it (as NaN compares,
// which the plain reading of other integers gives); the row mask, or None
// for any other query.
nb::object query_int_plan(nb::handle expression, nb::handle df, nb::handle quoted, size_t rows, nb::handle body,
                          nb::handle seen) {
    nb::object tree =
        body.is_valid() ? nb::borrow(body) : kit::import("ast").attr("parse")(expression, "<formula>", "eval").attr("body");
    Plan plan;
    try {
        Compiler c(plan, df, false, true, quoted);
        c.source_ = expression;
        c.frame_rows = rows;
        c.ints = true;
        c.seen = seen;
        Val result = c.int_test(tree);
        if (result.weak || result.type != T::b) return nb::none();
    } catch (Refused &) {
        return nb::none();
    }
    bool blank = false;
    for (const Column &c : plan.columns) blank = blank || c.blank;
    if (!blank) return nb::none();  // the plain reading's plan answers the others
    nb::object blanks;  // of the columns: the mask's rows hold answers
    nb::object out = run_plan(plan, rows, &blanks);
    return out.is_valid() ? out : nb::none();
}

namespace {

// The comparison of b with a, as a with b reads it (5 < x: x > 5).
Op flipped(Op op) {
    switch (op) {
        case Op::lt: return Op::gt;
        case Op::le: return Op::ge;
        case Op::gt: return Op::lt;
        case Op::ge: return Op::le;
        default: return op;
    }
}

}  // namespace

// A query as pandas' own evaluation reads it, where the plan gives the same
// mask: comparisons of columns and numbers, joined by and, or and not over
// truth values only (pandas reads them as &, | and ~, which act bitwise on
// numbers).
Val Compiler::query_node(nb::handle n) {
    if (is_type(n, "Constant")) return constant(n.attr("value"));
    if (is_type(n, "Name")) return column_named(query_name(n));
    if (is_type(n, "Compare")) return query_compare(n);
    auto truth_value = [](const Val &v) {
        if (v.weak || v.type != T::b) refuse();
        return v;
    };
    if (is_type(n, "BoolOp")) {
        Op op = is_type(n.attr("op"), "And") ? Op::land : Op::lor;
        nb::object values = n.attr("values");
        Val r = truth_value(node(values[0]));
        for (size_t k = 1; k < nb::len(values); ++k) r = logical(op, r, truth_value(node(values[k])));
        return r;
    }
    if (is_type(n, "UnaryOp")) {
        nb::object op = n.attr("op");
        nb::object operand = n.attr("operand");
        if (is_type(op, "Not")) return lnot(truth_value(node(operand)));
        if (is_type(op, "USub") && is_type(operand, "Constant")) return negate(node(operand));
    }
    refuse();
}

// a < b < c of a query: (a < b) and (b < c), each pair element-wise; a
// column of Decimals beside a written number compared natively.
Val Compiler::query_compare(nb::handle n) {
    nb::object ops = n.attr("ops"), comparators = n.attr("comparators");
    size_t count = nb::len(ops);
    std::vector<nb::object> operands{n.attr("left")};
    for (size_t k = 0; k < count; ++k) operands.push_back(comparators[k]);
    // a text (s == 'a') is refused before a column is read
    for (const nb::object &operand : operands)
        if (is_type(operand, "Constant")) constant(operand.attr("value"));
    std::vector<std::shared_ptr<kit::DecimalColumn>> decimals(count + 1);
    std::vector<std::shared_ptr<kit::ArrowDecimalView>> arrow(count + 1);  // read in place, not as parts
    std::vector<Val> values(count + 1);
    for (size_t k = 0; k <= count; ++k)
        if (!(arrow[k] = arrow_decimals_named(operands[k])) && !(decimals[k] = decimals_named(operands[k])))
            values[k] = node(operands[k]);
    auto is_decimals = [&](size_t k) { return decimals[k] || arrow[k]; };
    Val r;
    for (size_t k = 0; k < count; ++k) {
        Val pair;
        if (is_decimals(k) || is_decimals(k + 1)) {
            size_t at = is_decimals(k) ? k : k + 1, other = at == k ? k + 1 : k;
            const Val &number = values[other];
            if ((is_decimals(k) && is_decimals(k + 1)) || !number.weak) refuse();
            Op op = at == k ? comparison_op(ops[k]) : flipped(comparison_op(ops[k]));
            pair = arrow[at] ? decimal_comparison(*arrow[at], op, number, operands[other])
                             : decimal_comparison(*decimals[at], op, number, operands[other]);
        } else {
            pair = comparison(ops[k], values[k], values[k + 1]);
        }
        r = k == 0 ? pair : logical(Op::land, r, pair);
    }
    return r;
}

// The decimal a float of the query (a constant, or a sign before one) is
// written as: the decimal of its text, as beside Decimals the user means it.
nb::object Compiler::written_decimal(nb::handle node) {
    nb::object decimal = kit::import("decimal").attr("Decimal");
    if (is_type(node, "UnaryOp")) {
        nb::object d = written_decimal(node.attr("operand"));
        return is_type(node.attr("op"), "USub") ? nb::object(d.attr("copy_negate")()) : d;
    }
    if (!source_ || !is_type(node, "Constant")) refuse();
    nb::object text = kit::import("ast").attr("get_source_segment")(source_, node);
    if (!PyUnicode_Check(text.ptr())) refuse();
    return decimal(text);
}

// The mask of Decimals `op` a number written in the query (`node`), as a
// column of the plan; `Decimals` parts of any column or an Arrow column in place.
template <class Decimals>
Val Compiler::decimal_comparison(const Decimals &decimals, Op op, const Val &number, nb::handle node) {
    if (!number.weak_int && !std::isfinite(number.f)) refuse();
    nb::object written = number.weak_int ? nb::object(nb::int_(number.i)) : written_decimal(node);
    const char *data = nullptr;
    nb::object mask;
    if constexpr (std::is_same_v<Decimals, kit::ArrowDecimalView>) mask = arrow_decimal_mask(decimals, op, written, &data);
    else mask = decimal_mask(decimals, op, written, &data);
    if (!mask.is_valid()) refuse();
    plan_.columns.push_back({mask, data, T::b});
    Instr in{Op::column, T::b};
    in.column = (int)plan_.columns.size() - 1;
    return emit(in);
}

}  // namespace kvt::wrangle2
