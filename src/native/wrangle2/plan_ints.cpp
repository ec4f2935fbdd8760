// Native formula plans (see plan.cpp): whole-number arithmetic over integer
// columns of any kind, read with their blanks, computed in int64.
#include "native/wrangle2/plan_internal.h"

#include "kit/columns.h"
#include "kit/values.h"

#include <cmath>

namespace kvt::wrangle2 {

// The blanks of a result of operands with blanks `a` and `b` (registers,
// or -1 for none): a row is blank where either operand's is.
int Compiler::either_blank(int a, int b) {
    if (a < 0 || a == b) return b;
    if (b < 0) return a;
    Instr in{Op::lor, T::b};
    in.a = a;
    in.b = b;
    return emit(in).reg;
}

// `r`, the instruction just emitted over operands whose blanks are
// `blank`, with those blanks: its rows there count for nothing.
Val Compiler::blank_as(Val r, int blank) {
    if (r.weak) return r;
    plan_.code.back().c = blank;
    r.blank = blank;
    return r;
}

Val Compiler::truth_constant(bool value) {
    Instr in{Op::constant, T::b};
    in.i = value;
    return emit(in);
}

// A truth value of rows: `v` where a row is not blank, else `value` (as
// NaN compares, or counts as true).
Val Compiler::unless_blank(const Val &v, int blank, bool value) {
    if (blank < 0) return v;
    Instr in{Op::where, T::b};
    in.a = blank;
    in.b = truth_constant(value).reg;
    in.c = v.reg;
    return emit(in);
}

// A condition of IF over whole numbers with blanks: comparisons (a blank
// compares as NaN does: unequal to everything), ISBLANK, and, or, not of
// them, or a number's truth (a blank counts true, as NaN does).
Val Compiler::int_test(nb::handle n) {
    if (is_type(n, "Compare")) {
        nb::object ops = n.attr("ops"), comparators = n.attr("comparators");
        Val left = int_node(n.attr("left")), r;
        for (size_t k = 0; k < nb::len(ops); ++k) {
            Val right = int_node(comparators[k]);
            Val pair = comparison(ops[k], left, right);
            pair = unless_blank(pair, either_blank(left.blank, right.blank), is_type(ops[k], "NotEq"));
            r = k == 0 ? pair : logical(Op::land, r, pair);
            left = right;
        }
        return r;
    }
    if (is_type(n, "BoolOp")) {
        Op op = is_type(n.attr("op"), "And") ? Op::land : Op::lor;
        nb::object values = n.attr("values");
        Val r = int_test(values[0]);
        for (size_t k = 1; k < nb::len(values); ++k) r = logical(op, r, int_test(values[k]));
        return r;
    }
    if (is_type(n, "UnaryOp") && is_type(n.attr("op"), "Not")) return lnot(int_test(n.attr("operand")));
    if (is_type(n, "Call") && member_of(n) == "kvt_isblank_fast" && nb::len(nb::object(n.attr("args"))) == 3) {
        Val v = int_node(nb::object(n.attr("args"))[2]);
        return v.blank < 0 ? truth_constant(false) : Val{v.blank, T::b};
    }
    Val v = int_node(n);
    return unless_blank(truth(v), v.blank, true);
}

// Arithmetic that needs no floats: + - * // % ** and negation of whole
// numbers, ABS, NEGATIVE, SQUARE, POWER, SUM and PRODUCT, over integer
// columns and whole numbers written in the formula, and IF between such
// numbers. A blank operand makes its row blank, as in pandas' nullable
// integers; the result is exact or the plan stops. A negative exponent
// written in the formula gives floats.
Val Compiler::int_node(nb::handle n) {
    if (is_type(n, "Constant")) {
        Val v = constant(n.attr("value"));
        if (!v.weak_int) refuse();
        return v;
    }
    if (is_type(n, "Subscript")) return column(n);
    if (query_ && is_type(n, "Name")) return column_named(query_name(n));
    if (is_type(n, "BinOp")) {
        Val x = int_node(n.attr("left")), y = int_node(n.attr("right"));
        int blank = either_blank(x.blank, y.blank);
        nb::object op = n.attr("op");
        if (is_type(op, "Add")) return blank_as(arith(Op::add, x, y), blank);
        if (is_type(op, "Sub")) return blank_as(arith(Op::sub, x, y), blank);
        if (is_type(op, "Mult")) return blank_as(arith(Op::mul, x, y), blank);
        if (x.weak && y.weak) refuse();
        if (is_type(op, "FloorDiv")) return blank_as(integer2("floor_divide", x, y), blank);
        if (is_type(op, "Mod")) return blank_as(integer2("remainder", x, y), blank);
        if (is_type(op, "Pow")) return blank_as(int_power(x, y), blank);
        refuse();
    }
    if (is_type(n, "UnaryOp")) {
        Val v = int_node(n.attr("operand"));
        nb::object op = n.attr("op");
        if (is_type(op, "USub")) return blank_as(negate(v), v.blank);
        if (is_type(op, "UAdd")) return v;
        refuse();
    }
    if (!is_type(n, "Call")) refuse();
    std::string member = member_of(n);
    nb::object args = n.attr("args");
    if (member == "kvt_if_fast" && nb::len(args) == 5) {
        Val test = int_test(args[2]), x = int_node(args[3]), y = int_node(args[4]);
        int blank = -1;  // the blanks of the value taken; emitted first, as the value is the result
        if (x.blank >= 0 || y.blank >= 0) {
            Instr in{Op::where, T::b};
            in.a = truth(test).reg;
            in.b = x.blank >= 0 ? x.blank : truth_constant(false).reg;
            in.c = y.blank >= 0 ? y.blank : truth_constant(false).reg;
            blank = emit(in).reg;
        }
        Val r = where(test, x, y);
        r.blank = blank;
        return r;
    }
    if (member == "kvt_power_fast" && nb::len(args) == 4) {
        Val x = int_node(args[2]), y = int_node(args[3]);
        return blank_as(int_power(x, y), either_blank(x.blank, y.blank));
    }
    if ((member == "kvt_sum_fast" || member == "kvt_product_fast") && nb::len(args) >= 3) {
        Op op = member == "kvt_sum_fast" ? Op::add : Op::mul;
        Val r = int_node(args[2]);
        for (size_t k = 3; k < nb::len(args); ++k) {
            Val v = int_node(args[k]);
            int blank = either_blank(r.blank, v.blank);
            r = blank_as(arith(op, r, v), blank);
        }
        if (r.weak) refuse();
        return r;
    }
    if (nb::len(args) != 3) refuse();
    Val v = int_node(args[2]);
    if (v.weak) refuse();
    if (member == "kvt_negative_fast") return blank_as(negate(v), v.blank);
    if (member == "kvt_square_fast") return blank_as(binary(Op::mul, T::i64, v, v, T::i64), v.blank);
    if (member != "kvt_abs_fast") refuse();
    Instr in{Op::abs_i64, T::i64};
    in.a = v.reg;
    return blank_as(emit(in), v.blank);
}

Val Compiler::int_power(const Val &x, const Val &y) {
    if ((x.weak && y.weak) || (y.weak && y.i < 0)) refuse();
    return integer2("power", x, y);
}

}  // namespace kvt::wrangle2
