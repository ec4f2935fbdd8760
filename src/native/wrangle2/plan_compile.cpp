// Native formula plans (see plan.cpp): the compiler of a converted formula,
// or a filter's query, into the plan's instructions.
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

[[noreturn]] void refuse() { throw Refused{}; }

bool is_type(nb::handle node, const char *name) {
    return PyUnicode_CompareWithASCIIString(nb::getattr(node.type(), KIT_NAME("__name__")).ptr(), name) == 0;
}

Val Compiler::node(nb::handle n) {
    if (ints) return int_node(n);
    if (query_) return query_node(n);
    if (is_type(n, "Constant")) return constant(n.attr("value"));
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

Val Compiler::materialize(const Val &v, T t) {
    if (!v.weak) return v.type == t ? v : cast(v, t);
    Instr in{Op::constant, t};
    if (t == T::f64)
        in.f = v.weak_int ? (double)v.i : v.f;
    else if ((t == T::i64 || t == T::i32) && v.weak_int)
        in.i = v.i;
    else
        refuse();
    return emit(in);
}

Val Compiler::emit(Instr in) {
    plan_.code.push_back(in);
    Val v;
    v.reg = (int)plan_.code.size() - 1;
    v.type = in.type;
    return v;
}

Val Compiler::constant(nb::handle value) {
    Val v;
    v.weak = true;
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            refuse();
        }
        v.weak_int = true;
        v.i = x;
    } else if (PyFloat_CheckExact(value.ptr())) {
        v.f = PyFloat_AS_DOUBLE(value.ptr());
    } else {
        refuse();
    }
    return v;
}

Val Compiler::column(nb::handle n) {
    nb::object value = n.attr("value"), index = n.attr("slice");
    if (!is_type(value, "Name") || !kit::text_is(value.attr("id"), rows_ ? "_kvt_row" : "df") ||
        !is_type(index, "Constant"))
        refuse();
    return column_named(index.attr("value"));
}

// The Series of the frame's column `name`; refused where there is none.
nb::object Compiler::series_named(nb::handle name) {
    if (!PyUnicode_CheckExact(name.ptr())) refuse();
    PyObject *got = PyObject_GetItem(df_.ptr(), name.ptr());
    if (!got) {
        drop_exception();
        refuse();
    }
    nb::object series = nb::steal(got);
    if (series.type().ptr() != kit::import("pandas").attr("Series").ptr()) refuse();
    return series;
}

Val Compiler::column_named(nb::handle name) {
    nb::object series = series_named(name);
    if (ints) return int_column(series);
    if (plain_columns) series = kit::plain_column(series);
    nb::object np = kit::import("numpy");
    nb::object dtype = nb::getattr(series, KIT_NAME("dtype"));
    // numpy's own dtypes only: the nullable and extension ones keep their own rules
    if (!PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)np.attr("dtype").ptr())) refuse();
    nb::object code = nb::getattr(dtype, KIT_NAME("str"));
    T t;
    if (kit::text_is(code, "<f8"))
        t = T::f64;
    else if (kit::text_is(code, "<i8"))
        t = T::i64;
    else if (kit::text_is(code, "|b1"))
        t = T::b;
    else
        refuse();
    nb::object values = np.attr("ascontiguousarray")(series.attr("to_numpy")());
    Py_buffer view;
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        drop_exception();
        refuse();
    }
    const char *data = (const char *)view.buf;
    PyBuffer_Release(&view);  // `values` keeps the memory
    plan_.columns.push_back({values, data, t});
    Instr in{Op::column, t};
    in.column = (int)plan_.columns.size() - 1;
    // a row of a float64 value matrix holds its int64 values as floats
    if (rows_) {
        if (t == T::b || (object_rows && t != T::f64)) refuse();
        Val v = cast(emit(in), T::f64);
        v.py_float = object_rows;
        return v;
    }
    return emit(in);
}

Val Compiler::cast(const Val &v, T t) {
    if (v.type == t) return v;
    Op op;
    if (v.type == T::i64 && t == T::f64)
        op = Op::i64_to_f64;
    else if (v.type == T::b && t == T::f64)
        op = Op::b_to_f64;
    else if (v.type == T::b && t == T::i64)
        op = Op::b_to_i64;
    else if (v.type == T::i32 && t == T::f64)
        op = Op::i32_to_f64;
    else if (v.type == T::i32 && t == T::i64)
        op = Op::i32_to_i64;
    else
        refuse();
    Instr in{op, t};
    in.a = v.reg;
    in.past_stops = !query_;
    return emit(in);
}

// The common type of two numeric operands (bool refused), as numpy's
// arithmetic and comparisons promote them.
// `arith`: for arithmetic, where int32 beside an int32 or a written
// integer stays int32 in numpy (refused here); comparisons read it as int64.
T Compiler::numeric_common(const Val &x, const Val &y, bool arith) {
    if (x.weak && y.weak) refuse();
    for (const Val *v : {&x, &y})
        if (!v->weak && v->type == T::b) refuse();
    const Val &strong = x.weak ? y : x, &other = x.weak ? x : y;
    if (strong.type == T::i32 || (!other.weak && other.type == T::i32)) {
        for (const Val *v : {&x, &y})
            if (v->weak ? !v->weak_int : v->type == T::f64) return T::f64;
        for (const Val *v : {&x, &y})
            if (!v->weak && v->type == T::i64) return T::i64;
        if (!arith) return T::i64;
        // int32 beside int32, or beside a written integer that int32 holds
        // (numpy refuses one it cannot hold: that error is the interpreter's)
        if (other.weak && (other.i < INT32_MIN || other.i > INT32_MAX || frame_rows > kNumexprRows)) refuse();
        return T::i32;
    }
    if (strong.type == T::f64) return T::f64;
    if (other.weak) return other.weak_int ? T::i64 : T::f64;
    return other.type;  // i64 beside i64 or f64
}

Val Compiler::binary(Op op, T t, const Val &x, const Val &y, T result) {
    Instr in{op, result, t};
    in.a = materialize(x, t).reg;
    in.b = materialize(y, t).reg;
    Val r = emit(in);
    // the interpreter's floats stay so only among themselves and plain numbers
    r.py_float = (x.weak || x.py_float) && (y.weak || y.py_float);
    return r;
}

Val Compiler::arith(Op op, const Val &x, const Val &y) {
    T t = numeric_common(x, y);
    if (op == Op::div) t = T::f64;  // numpy's true division of integers reads them as float64
    Val r = binary(op, t, x, y, t);
    // between the interpreter's floats and numbers, a division by zero raises,
    // whatever the dividend (NaN too); numpy's float64 scalar on either side has its own rules
    if (op == Op::div && r.py_float) plan_.code.back().zero_stops = true;
    return r;
}

Val Compiler::logical(Op op, const Val &x, const Val &y) {
    Instr in{op, T::b};
    in.a = truth(x).reg;
    in.b = truth(y).reg;
    return emit(in);
}

Val Compiler::bitwise(Op op, const Val &x, const Val &y) {
    if (x.weak || y.weak || x.type != T::b || y.type != T::b) refuse();
    return logical(op, x, y);
}

Val Compiler::truth(const Val &v) {
    if (v.weak) refuse();
    if (v.type == T::b) return v;
    if (v.type == T::i32) return truth(cast(v, T::i64));
    Instr in{Op::truth, T::b, v.type};
    in.a = v.reg;
    return emit(in);
}

Val Compiler::negate(const Val &v) {
    if (v.weak) {
        Val r = v;
        if (v.weak_int) {
            if (v.i == INT64_MIN) refuse();
            r.i = -v.i;
        } else {
            r.f = -v.f;
        }
        return r;
    }
    if (v.type == T::b) refuse();
    Instr in{Op::neg, v.type};
    in.a = v.reg;
    Val r = emit(in);
    r.py_float = v.py_float;
    return r;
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

Val Compiler::lnot(const Val &v) {
    Instr in{Op::lnot, T::b};
    in.a = truth(v).reg;
    return emit(in);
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

Op Compiler::comparison_op(nb::handle op) {
    if (is_type(op, "Lt")) return Op::lt;
    if (is_type(op, "LtE")) return Op::le;
    if (is_type(op, "Gt")) return Op::gt;
    if (is_type(op, "GtE")) return Op::ge;
    if (is_type(op, "Eq")) return Op::eq;
    if (is_type(op, "NotEq")) return Op::ne;
    refuse();
}

Val Compiler::comparison(nb::handle op, const Val &x, const Val &y) {
    return binary(comparison_op(op), numeric_common(x, y, false), x, y, T::b);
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

// numpy's where: the branches promoted to their common type.
Val Compiler::where(const Val &test, const Val &x, const Val &y) {
    if (x.type == T::i32 || y.type == T::i32) refuse();
    Val cond = truth(test);
    T t;
    if (x.weak && y.weak)
        t = x.weak_int && y.weak_int ? T::i64 : T::f64;
    else if (!x.weak && !y.weak)
        t = x.type == y.type ? x.type : (x.type == T::f64 || y.type == T::f64 ? T::f64 : T::i64);
    else {
        const Val &strong = x.weak ? y : x, &other = x.weak ? x : y;
        t = strong.type == T::f64 || !other.weak_int ? T::f64 : T::i64;
    }
    Instr in{Op::where, t};
    in.a = cond.reg;
    in.b = materialize(x, t).reg;
    in.c = materialize(y, t).reg;
    return emit(in);
}

Val Compiler::float_operand(const Val &v) {
    if (v.weak || v.type == T::b) refuse();
    return cast(v, T::f64);
}

Val Compiler::kernel(kernels::Unary op, const Val &v) {
    Instr in{Op::kernel, T::f64};
    in.unary = op;
    if (v.weak || v.type != T::f64) refuse();
    in.a = v.reg;
    return emit(in);
}

// numpy's float64 loop of the ufunc `name` with `nin` inputs.
std::pair<UfuncLoop, void *> Compiler::float_loop(const char *name, int nin) {
    nb::object fn = kit::import("numpy").attr(name);
    if (PyUnicode_CompareWithASCIIString(nb::getattr(fn.type(), KIT_NAME("__name__")).ptr(), "ufunc") != 0)
        refuse();
    auto *u = reinterpret_cast<const UfuncPrefix *>(fn.ptr());
    if (u->nin != nin || u->nout != 1 || u->nargs != nin + 1) refuse();
    for (int j = 0; j < u->ntypes; ++j) {
        bool doubles = true;
        for (int k = 0; k <= nin; ++k) doubles = doubles && u->types[(nin + 1) * j + k] == kNpyDouble;
        if (!doubles) continue;
        if (!u->functions[j]) refuse();
        return {u->functions[j], u->data ? u->data[j] : nullptr};
    }
    refuse();
}

Val Compiler::ufunc(const char *name, const Val &v) {
    Val x = float_operand(v);
    Instr in{Op::ufunc, T::f64};
    in.a = x.reg;
    std::tie(in.loop, in.loop_data) = float_loop(name, 1);
    return emit(in);
}

// A binary float64 ufunc (power, floor_divide, remainder): float operands
// only, as numpy's integer loops (and pandas' handling of an integer
// division by zero) have rules of their own.
Val Compiler::ufunc2(const char *name, const Val &x, const Val &y) {
    T t = numeric_common(x, y);
    if (t == T::i64) return integer2(name, x, y);
    if (t != T::f64) refuse();
    Instr in{Op::ufunc2, T::f64};
    in.a = materialize(x, T::f64).reg;
    in.b = materialize(y, T::f64).reg;
    std::tie(in.loop, in.loop_data) = float_loop(name, 2);
    return emit(in);
}

// Floor division, remainder and power of int64 operands, with the
// interpreter's int64 results wherever these are plain: a division by
// zero (pandas then gives floats), the one quotient past int64, a negative
// exponent or a power past int64 (POWER then gives floats) stop the plan
// while it runs, and the interpreter's path computes the whole column.
Val Compiler::integer2(const char *name, const Val &x, const Val &y) {
    Op op = std::strcmp(name, "floor_divide") == 0 ? Op::floordiv_i64
            : std::strcmp(name, "remainder") == 0  ? Op::mod_i64
            : std::strcmp(name, "power") == 0      ? Op::pow_i64
                                                   : (refuse(), Op::add);
    Val r = binary(op, T::i64, x, y, T::i64);
    if (op == Op::pow_i64 && y.weak && y.weak_int) {
        plan_.code.back().one_exponent = true;
        plan_.code.back().i = y.i;
    }
    return r;
}

// The member a call names (WrangleC2.<member>, no keywords), else refused.
std::string Compiler::member_of(nb::handle n) {
    nb::object func = n.attr("func");
    if (!is_type(func, "Attribute") || nb::len(nb::object(n.attr("keywords"))) != 0) refuse();
    nb::object owner = func.attr("value");
    if (!is_type(owner, "Name") || !kit::text_is(owner.attr("id"), "WrangleC2")) refuse();
    const char *name = PyUnicode_AsUTF8(nb::object(func.attr("attr")).ptr());
    if (!name) throw nb::python_error();
    return name;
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
    bool has_nat = false;
    if (!dates::scan(data, n, per_second, &has_nat)) refuse();  // years the kernels don't cover
    // a whole-number part with blanks is nullable (Int32), which the vectorised forms give
    if (has_nat && part != dates::Part::is_leap_year) refuse();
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
                           nb::handle quoted, bool object_rows, bool plain_columns) {
    nb::object tree = kit::import("ast").attr("parse")(expression, "<formula>", "eval").attr("body");
    Plan plan;
    try {
        Compiler c(plan, df, row_form, query, quoted);
        c.source_ = expression;
        c.frame_rows = rows;
        c.object_rows = object_rows;
        c.plain_columns = plain_columns;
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

}  // namespace kvt::wrangle2
