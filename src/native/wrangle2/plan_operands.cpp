// Native formula plans (see plan.cpp): a plan's operands and the
// instructions over them, as numpy gives them: constants, columns read by
// name (integers with their blanks among them), casts, numpy's promotions,
// arithmetic, truth values, comparisons, where and ufuncs. The compilers of
// formulas, queries and whole numbers build on them; nothing here compiles
// a tree, so no unit below this one is called back.
#include "native/wrangle2/plan_internal.h"

#include "kit/columns.h"
#include "kit/values.h"

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>

namespace kvt::wrangle2 {

[[noreturn]] void refuse() { throw Refused{}; }

bool is_type(nb::handle node, const char *name) {
    return PyUnicode_CompareWithASCIIString(nb::getattr(node.type(), KIT_NAME("__name__")).ptr(), name) == 0;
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
    PyObject *known = seen.is_valid() ? PyDict_GetItemWithError(seen.ptr(), name.ptr()) : nullptr;
    if (!known && PyErr_Occurred()) throw nb::python_error();
    nb::object series;
    if (known) {
        series = nb::borrow(known);
    } else {
        PyObject *got = PyObject_GetItem(df_.ptr(), name.ptr());
        if (!got) {
            drop_exception();
            refuse();
        }
        series = nb::steal(got);
        if (seen.is_valid() && PyDict_SetItem(seen.ptr(), name.ptr(), series.ptr()) < 0) throw nb::python_error();
    }
    if (series.type().ptr() != kit::import("pandas").attr("Series").ptr()) refuse();
    return series;
}

Val Compiler::column_named(nb::handle name) {
    nb::object series = series_named(name);
    if (ints) return int_column(series);
    if (plain_columns) {
        // a plain reading the caller made of this column already: (name, "plain") in `seen`
        nb::object key = nb::make_tuple(name, "plain");
        PyObject *known = seen.is_valid() ? PyDict_GetItemWithError(seen.ptr(), key.ptr()) : nullptr;
        if (!known && PyErr_Occurred()) throw nb::python_error();
        if (known) {
            series = nb::borrow(known);
        } else {
            series = kit::plain_column(series);
            if (seen.is_valid() && PyDict_SetItem(seen.ptr(), key.ptr(), series.ptr()) < 0) throw nb::python_error();
        }
    }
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

// Integers of any kind (numpy's, nullable, Arrow; any width) as int64
// with their blanks (a register of truth values: 1 where a row is blank).
Val Compiler::int_column(nb::handle series) {
    kit::MaskedInts read;
    if (!kit::int64_values(series, &read)) refuse();
    Column c{read.owners[0], (const char *)read.values, T::i64};
    c.blank = read.blank;
    c.blank_owner = read.owners[1];
    plan_.columns.push_back(c);
    Instr in{Op::column, T::i64};
    in.column = (int)plan_.columns.size() - 1;
    Val v = emit(in);
    if (read.blank) {
        plan_.columns.push_back({read.owners[1], (const char *)read.blank, T::b});
        Instr blanks{Op::column, T::b};
        blanks.column = (int)plan_.columns.size() - 1;
        v.blank = emit(blanks).reg;
    }
    return v;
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

Val Compiler::lnot(const Val &v) {
    Instr in{Op::lnot, T::b};
    in.a = truth(v).reg;
    return emit(in);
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

}  // namespace kvt::wrangle2
