// Native evaluation plans of whole-column formulas.
//
// A converted formula (column references, numbers, operators and the
// vectorised forms of WrangleC2) over float64, int64 and bool columns of a
// pandas frame is compiled into a list of instructions, each one element-wise
// loop over a block of rows. The blocks are small enough to stay in cache, so
// no temporary is ever as long as the frame, and the result is written once
// into the output array.
//
// The plan gives what the vectorised forms give: numpy's type rules (a
// number written in the formula adapts to the column's type), numpy's own
// float64 loops for exp, log, sin and the like (the same function on the same
// values, so the same bits), and the bit-exact kernels of kernels.h for the
// rest. Anything else the compiler refuses and the caller takes the
// interpreter's path. A floating-point flag raised while running (an invalid
// operation, division by zero, overflow, underflow) drops the result too: the
// interpreter's path then gives its own warnings and values.
//
// Threading: compiling and the set-up run with the GIL held; the loops run with
// the GIL released, on one thread or on a pool of native threads that only
// read the column buffers and write disjoint slices of the output.
#include "native/wrangle2/date_kernels.h"
#include "native/wrangle2/kernels.h"
#include "native/wrangle2/wrangle2.h"

#include "kit/arrow_decimals.h"
#include "kit/columns.h"
#include "kit/exact.h"
#include "kit/values.h"

#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kvt::wrangle2 {

namespace {

// Rows per block: a few dozen registers of this size stay in L2.
constexpr size_t kBlock = 2048;
// Blocks a thread takes at a time from the shared counter.
constexpr size_t kChunkBlocks = 8;
// Fewer rows than this per thread don't pay for starting one.
constexpr size_t kRowsPerThread = 65536;

// pandas' threshold (values of the left operand) above which it evaluates with numexpr.
constexpr size_t kNumexprRows = 1000000;

constexpr int kRaised = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;

// i32: a date part's column (numpy's int32), kept as it is only as the result;
// anything computed with it reads it as int64 or float64 where numpy does.
enum class T : uint8_t { f64, i64, b, i32 };

size_t width(T t) { return t == T::b ? 1 : t == T::i32 ? 4 : 8; }

enum class Op : uint8_t {
    column,
    constant,
    i64_to_f64,
    i32_to_f64,
    i32_to_i64,
    date_part,
    b_to_f64,
    b_to_i64,
    add,
    sub,
    mul,
    div,
    neg,
    abs_i64,
    sign_i64,
    odd_i64,   // the lowest bit: odd, as x % 2 != 0 is for two's complement
    floordiv_i64,
    mod_i64,
    pow_i64,
    isnan,
    isnumber,
    lt,
    le,
    gt,
    ge,
    eq,
    ne,
    land,
    lor,
    lxor,
    lnot,
    truth,
    where,
    kernel,
    round,
    ufunc,
    ufunc2,
};

// The prefix of numpy's ufunc object that has been part of its public C ABI
// since 1.0: the table of typed inner loops.
using UfuncLoop = void (*)(char **args, const Py_ssize_t *dimensions, const Py_ssize_t *steps, void *data);
struct UfuncPrefix {
    PyObject_HEAD int nin, nout, nargs;
    int identity;
    UfuncLoop *functions;
    void *const *data;
    int ntypes;
    int reserved1;
    const char *name;
    const char *types;
};
constexpr char kNpyDouble = 12;

struct Instr {
    Op op;
    T type;
    T operand = T::f64;  // of comparisons and truth tests
    int a = -1, b = -1, c = -1;
    int column = -1;
    double f = 0;
    int64_t i = 0;
    kernels::Unary unary = kernels::Unary::absolute;
    long decimals = 0;
    UfuncLoop loop = nullptr;
    void *loop_data = nullptr;
    dates::Part part = dates::Part::year;  // of a date part, over the datetime column `column`
    int64_t per_second = 0;
    bool has_nat = false;
    bool zero_stops = false;  // of a division: a zero divisor stops the plan (the interpreter's floats raise)
    // of int64 read as float64: a value past 2**53 stops the plan (a query compares as pandas does, in float64)
    bool past_stops = false;
    bool one_exponent = false;  // of a power: the exponent is the number `i`, the same for every row
};

struct Column {
    nb::object owner;  // keeps the buffer alive
    const char *data;
    T type;
    bool dates = false;  // datetime64 values read as their int64 counts
    const uint8_t *blank = nullptr;  // of whole numbers with blanks: 1 where a row is blank
    nb::object blank_owner;
};

struct Plan {
    std::vector<Instr> code;
    std::vector<Column> columns;
    nb::object frame;
    int blank_result = -1;  // of whole numbers with blanks: the register of the result's blanks
};

// A value during compilation: an instruction's result, or a number written
// in the formula whose type follows the other operand (numpy's rule for the
// interpreter's int and float).
struct Val {
    int reg = -1;
    T type = T::f64;
    bool weak = false, weak_int = false;
    // Row form: the interpreter's float (math.sqrt gives one) rather than
    // numpy's float64 scalar; its round is the interpreter's own.
    bool py_float = false;
    int64_t i = 0;
    double f = 0;
    int blank = -1;  // of whole numbers with blanks: the register of their blanks
};

// ---------------------------------------------------------------- Decimals beside a number
//
// A query's comparison of a column of Decimals with a number written in it,
// exact as the language's decimal compares them, the number as the decimal
// its text writes (19.99, not the float nearest it): it is read once, and for each
// exponent the column's values have, the floor of the number at that
// exponent, so that each value's coefficient is compared with one 128-bit
// integer. A blank compares false, but unequal (as pandas compares objects).

// The number of a query: its decimal digits (no leading zero; "0" for zero),
// its sign and exponent.
struct Written {
    std::string digits;
    bool negative = false;
    int64_t exponent = 0;
};

Written written_of(nb::handle number) {
    nb::object parts = kit::import("decimal").attr("Decimal")(number).attr("as_tuple")();
    Written w;
    w.negative = nb::cast<int>(nb::getattr(parts, "sign")) == 1;
    w.exponent = nb::cast<int64_t>(nb::getattr(parts, "exponent"));
    for (nb::handle digit : nb::getattr(parts, "digits")) w.digits.push_back((char)('0' + nb::cast<int>(digit)));
    size_t first = w.digits.find_first_not_of('0');
    w.digits = first == std::string::npos ? "0" : w.digits.substr(first);
    return w;
}

// The number at exponent e (its value times 10**-e) as its floor, and
// whether it is whole there. Past what 38 digits reach either way the floor
// is held at a bound no coefficient meets.
struct AtExponent {
    __int128 floor = 0;
    bool whole = true;
};

constexpr __int128 kTen38 = (__int128)10000000000000000000ULL * (__int128)10000000000000000000ULL;

AtExponent at_exponent(const Written &w, int64_t e) {
    if (w.digits == "0") return {};
    auto d = (int64_t)w.digits.size(), shift = w.exponent - e;
    if (d - 1 + shift >= 38) return {w.negative ? -kTen38 - 1 : kTen38, false};
    if (d + shift <= 0) return {w.negative ? -1 : 0, false};
    size_t kept = (size_t)std::min(d, d + shift);
    __int128 q = 0;
    for (size_t k = 0; k < kept; ++k) q = q * 10 + (w.digits[k] - '0');
    for (int64_t k = 0; k < shift; ++k) q *= 10;
    bool whole = w.digits.find_first_not_of('0', kept) == std::string::npos;
    if (w.negative) q = whole ? -q : -q - 1;
    return {q, whole};
}

// Whether a coefficient `op` the number at its exponent holds (a number that
// is not whole there lies just above its floor).
template <Op O>
inline uint8_t holds(__int128 c, const AtExponent &t) {
    if constexpr (O == Op::lt) return c < t.floor || (c == t.floor && !t.whole);
    if constexpr (O == Op::le) return c <= t.floor;
    if constexpr (O == Op::gt) return c > t.floor;
    if constexpr (O == Op::ge) return c > t.floor || (c == t.floor && t.whole);
    if constexpr (O == Op::eq) return c == t.floor && t.whole;
    return c != t.floor || !t.whole;
}

// fn(std::integral_constant<Op, op>) for a comparison `op`, so that each
// comparison's loop is compiled for it.
template <class Fn>
void with_comparison(Op op, Fn &&fn) {
    switch (op) {
        case Op::lt: return fn(std::integral_constant<Op, Op::lt>{});
        case Op::le: return fn(std::integral_constant<Op, Op::le>{});
        case Op::gt: return fn(std::integral_constant<Op, Op::gt>{});
        case Op::ge: return fn(std::integral_constant<Op, Op::ge>{});
        case Op::eq: return fn(std::integral_constant<Op, Op::eq>{});
        default: return fn(std::integral_constant<Op, Op::ne>{});
    }
}

// Exponents further apart than this in one column are left to pandas.
constexpr int64_t kExponentSpread = 4096;

// The mask of `column` `op` `number` (an int or a Decimal), as a numpy bool
// array (its values at `*data`); invalid where the column's exponents lie too far apart.
nb::object decimal_mask(const kit::DecimalColumn &column, Op op, nb::handle number, const char **data) {
    size_t n = column.flags.size();
    int64_t low = INT64_MAX, high = INT64_MIN;
    for (size_t i = 0; i < n; ++i)
        if (!(column.flags[i] & kit::DecimalColumn::kBlank)) {
            low = std::min<int64_t>(low, column.exponent[i]);
            high = std::max<int64_t>(high, column.exponent[i]);
        }
    if (low <= high && high - low >= kExponentSpread) return {};
    Written w = written_of(number);
    std::vector<AtExponent> at;
    for (int64_t e = low; e <= high; ++e) at.push_back(at_exponent(w, e));
    uint8_t *r;
    nb::object out = kit::new_array(n, "bool", (void **)&r);
    *data = (const char *)r;
    const uint8_t blank_is = op == Op::ne;
    {
        nb::gil_scoped_release release;
        with_comparison(op, [&](auto o) {
            for (size_t i = 0; i < n; ++i)
                r[i] = column.flags[i] & kit::DecimalColumn::kBlank
                           ? blank_is
                           : holds<o.value>(column.coefficient[i], at[(size_t)(column.exponent[i] - low)]);
        });
    }
    return out;
}

// decimal_mask of an Arrow decimal128 column, read in place: one exponent
// (its scale) for every value.
nb::object arrow_decimal_mask(const kit::ArrowDecimalView &column, Op op, nb::handle number, const char **data) {
    AtExponent t = at_exponent(written_of(number), -(int64_t)column.scale);
    uint8_t *r;
    nb::object out = kit::new_array(column.length, "bool", (void **)&r);
    *data = (const char *)r;
    const uint8_t blank_is = op == Op::ne;
    {
        nb::gil_scoped_release release;
        with_comparison(op, [&](auto o) {
            size_t row = 0;
            for (const kit::ArrowDecimalChunk &c : column.chunks) {
                const uint8_t *v = c.values + 16 * c.offset;
                for (size_t i = 0; i < c.length; ++i) {
                    __int128 x;
                    std::memcpy(&x, v + 16 * i, 16);
                    r[row + i] = holds<o.value>(x, t);
                }
                if (c.validity)  // blanks after: the comparisons above run without a branch
                    for (size_t i = 0; i < c.length; ++i)
                        if (c.blank(i)) r[row + i] = blank_is;
                row += c.length;
            }
        });
    }
    return out;
}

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

struct Refused {};

[[noreturn]] void refuse() { throw Refused{}; }

bool is_type(nb::handle node, const char *name) {
    return PyUnicode_CompareWithASCIIString(nb::getattr(node.type(), KIT_NAME("__name__")).ptr(), name) == 0;
}

class Compiler {
  public:
    // `rows`: the row form of the formula (_kvt_row['name'], the members'
    // single-value forms) over a frame whose value matrix is float64.
    // `query`: a filter's query, its bare names the frame's columns.
    // `quoted`: the query's back-quoted names, by the names standing in for them.
    Compiler(Plan &plan, nb::handle df, bool rows, bool query = false, nb::handle quoted = nb::handle())
        : plan_(plan), df_(df), rows_(rows), query_(query), quoted_(quoted) {}

    // The text the tree was parsed from: the numbers of a query are read as written.
    nb::handle source_;

    // The frame's row count: pandas hands arithmetic over more than a million
    // values to numexpr, whose int32 arithmetic with a written integer gives int64.
    size_t frame_rows = 0;
    // Row form over a value matrix of objects (a frame with truth-value
    // columns): a row holds the interpreter's own floats, and its ints, which
    // don't wrap, are left to the interpreter.
    bool object_rows = false;
    // Whole-number arithmetic only, over integer columns of any kind read
    // with their blanks (int_node).
    bool ints = false;
    // Query: each column named read in its plain kind (kit::plain_column), a
    // column of Decimals as it is.
    bool plain_columns = false;

    Val node(nb::handle n) {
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

    Val materialize(const Val &v, T t) {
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

  private:
    Plan &plan_;
    nb::handle df_;
    bool rows_, query_;
    nb::handle quoted_;
    std::vector<std::pair<nb::object, std::shared_ptr<kit::DecimalColumn>>> decimals_;  // by column name

    // A query as pandas' own evaluation reads it, where the plan gives the same
    // mask: comparisons of columns and numbers, joined by and, or and not over
    // truth values only (pandas reads them as &, | and ~, which act bitwise on
    // numbers).
    Val query_node(nb::handle n) {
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

    // The column a query's name stands for (a back-quoted one by its stand-in).
    nb::object query_name(nb::handle n) {
        nb::object id = n.attr("id");
        PyObject *quoted = quoted_ ? PyDict_GetItemWithError(quoted_.ptr(), id.ptr()) : nullptr;
        if (!quoted && PyErr_Occurred()) throw nb::python_error();
        return quoted ? nb::borrow(quoted) : id;
    }

    // The Decimals of a column a query's operand names (objects or Arrow
    // decimals, whole or with places: their plain kind is Decimals), read once
    // per column; null for any other operand.
    std::shared_ptr<kit::DecimalColumn> decimals_named(nb::handle n) {
        if (!is_type(n, "Name")) return nullptr;
        nb::object name = query_name(n);
        for (auto &[known, read] : decimals_)
            if (py_equal(known, name)) return read;
        auto read = std::make_shared<kit::DecimalColumn>();
        if (!kit::read_decimal_column(series_named(name), read.get())) read = nullptr;
        decimals_.emplace_back(name, read);
        return read;
    }

    // The Arrow decimal128 column a query's operand names, in place; null for any other operand.
    std::shared_ptr<kit::ArrowDecimalView> arrow_decimals_named(nb::handle n) {
        if (!is_type(n, "Name")) return nullptr;
        auto view = std::make_shared<kit::ArrowDecimalView>();
        nb::object name = query_name(n);
        if (!PyUnicode_CheckExact(name.ptr()) || !kit::contains(nb::getattr(df_, KIT_NAME("columns")), name) ||
            !kit::arrow_decimal128_view(series_named(name), view.get()))
            return nullptr;
        return view;
    }

    static bool py_equal(nb::handle a, nb::handle b) {
        int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        return same;
    }

    // a < b < c of a query: (a < b) and (b < c), each pair element-wise; a
    // column of Decimals beside a written number compared natively.
    Val query_compare(nb::handle n) {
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
    nb::object written_decimal(nb::handle node) {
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
    Val decimal_comparison(const Decimals &decimals, Op op, const Val &number, nb::handle node) {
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

    // Integers of any kind (numpy's, nullable, Arrow; any width) as int64
    // with their blanks (a register of truth values: 1 where a row is blank).
    Val int_column(nb::handle series) {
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

    // The blanks of a result of operands with blanks `a` and `b` (registers,
    // or -1 for none): a row is blank where either operand's is.
    int either_blank(int a, int b) {
        if (a < 0 || a == b) return b;
        if (b < 0) return a;
        Instr in{Op::lor, T::b};
        in.a = a;
        in.b = b;
        return emit(in).reg;
    }

    // `r`, the instruction just emitted over operands whose blanks are
    // `blank`, with those blanks: its rows there count for nothing.
    Val blank_as(Val r, int blank) {
        if (r.weak) return r;
        plan_.code.back().c = blank;
        r.blank = blank;
        return r;
    }

    Val truth_constant(bool value) {
        Instr in{Op::constant, T::b};
        in.i = value;
        return emit(in);
    }

    // A truth value of rows: `v` where a row is not blank, else `value` (as
    // NaN compares, or counts as true).
    Val unless_blank(const Val &v, int blank, bool value) {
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
    Val int_test(nb::handle n) {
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
    Val int_node(nb::handle n) {
        if (is_type(n, "Constant")) {
            Val v = constant(n.attr("value"));
            if (!v.weak_int) refuse();
            return v;
        }
        if (is_type(n, "Subscript")) return column(n);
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

    Val int_power(const Val &x, const Val &y) {
        if ((x.weak && y.weak) || (y.weak && y.i < 0)) refuse();
        return integer2("power", x, y);
    }

    Val emit(Instr in) {
        plan_.code.push_back(in);
        Val v;
        v.reg = (int)plan_.code.size() - 1;
        v.type = in.type;
        return v;
    }

    Val constant(nb::handle value) {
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

    Val column(nb::handle n) {
        nb::object value = n.attr("value"), index = n.attr("slice");
        if (!is_type(value, "Name") || !kit::text_is(value.attr("id"), rows_ ? "_kvt_row" : "df") ||
            !is_type(index, "Constant"))
            refuse();
        return column_named(index.attr("value"));
    }

    // The Series of the frame's column `name`; refused where there is none.
    nb::object series_named(nb::handle name) {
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

    Val column_named(nb::handle name) {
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

    Val cast(const Val &v, T t) {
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
    T numeric_common(const Val &x, const Val &y, bool arith = true) {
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

    Val binary(Op op, T t, const Val &x, const Val &y, T result) {
        Instr in{op, result, t};
        in.a = materialize(x, t).reg;
        in.b = materialize(y, t).reg;
        Val r = emit(in);
        // the interpreter's floats stay so only among themselves and plain numbers
        r.py_float = (x.weak || x.py_float) && (y.weak || y.py_float);
        return r;
    }

    Val arith(Op op, const Val &x, const Val &y) {
        T t = numeric_common(x, y);
        if (op == Op::div) t = T::f64;  // numpy's true division of integers reads them as float64
        Val r = binary(op, t, x, y, t);
        // between the interpreter's floats and numbers, a division by zero raises,
        // whatever the dividend (NaN too); numpy's float64 scalar on either side has its own rules
        if (op == Op::div && r.py_float) plan_.code.back().zero_stops = true;
        return r;
    }

    Val logical(Op op, const Val &x, const Val &y) {
        Instr in{op, T::b};
        in.a = truth(x).reg;
        in.b = truth(y).reg;
        return emit(in);
    }

    Val bitwise(Op op, const Val &x, const Val &y) {
        if (x.weak || y.weak || x.type != T::b || y.type != T::b) refuse();
        return logical(op, x, y);
    }

    Val truth(const Val &v) {
        if (v.weak) refuse();
        if (v.type == T::b) return v;
        if (v.type == T::i32) return truth(cast(v, T::i64));
        Instr in{Op::truth, T::b, v.type};
        in.a = v.reg;
        return emit(in);
    }

    Val negate(const Val &v) {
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

    Val binop(nb::handle n) {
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

    Val lnot(const Val &v) {
        Instr in{Op::lnot, T::b};
        in.a = truth(v).reg;
        return emit(in);
    }

    Val unaryop(nb::handle n) {
        Val v = node(n.attr("operand"));
        nb::object op = n.attr("op");
        if (is_type(op, "USub")) return negate(v);
        if (is_type(op, "UAdd") && !v.weak && v.type != T::b) return v;
        if (rows_) refuse();
        if (is_type(op, "Not")) return lnot(v);
        if (is_type(op, "Invert") && !v.weak && v.type == T::b) return lnot(v);
        refuse();
    }

    Val boolop(nb::handle n) {
        Op op = is_type(n.attr("op"), "And") ? Op::land : Op::lor;
        nb::object values = n.attr("values");
        Val r = node(values[0]);
        for (size_t k = 1; k < nb::len(values); ++k) r = logical(op, r, node(values[k]));
        return r;
    }

    static Op comparison_op(nb::handle op) {
        if (is_type(op, "Lt")) return Op::lt;
        if (is_type(op, "LtE")) return Op::le;
        if (is_type(op, "Gt")) return Op::gt;
        if (is_type(op, "GtE")) return Op::ge;
        if (is_type(op, "Eq")) return Op::eq;
        if (is_type(op, "NotEq")) return Op::ne;
        refuse();
    }

    Val comparison(nb::handle op, const Val &x, const Val &y) {
        return binary(comparison_op(op), numeric_common(x, y, false), x, y, T::b);
    }

    // a < b < c: (a < b) and (b < c), each pair element-wise.
    Val compare(nb::handle n) {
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
    Val where(const Val &test, const Val &x, const Val &y) {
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

    Val float_operand(const Val &v) {
        if (v.weak || v.type == T::b) refuse();
        return cast(v, T::f64);
    }

    Val kernel(kernels::Unary op, const Val &v) {
        Instr in{Op::kernel, T::f64};
        in.unary = op;
        if (v.weak || v.type != T::f64) refuse();
        in.a = v.reg;
        return emit(in);
    }

    // numpy's float64 loop of the ufunc `name` with `nin` inputs.
    static std::pair<UfuncLoop, void *> float_loop(const char *name, int nin) {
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

    Val ufunc(const char *name, const Val &v) {
        Val x = float_operand(v);
        Instr in{Op::ufunc, T::f64};
        in.a = x.reg;
        std::tie(in.loop, in.loop_data) = float_loop(name, 1);
        return emit(in);
    }

    // A binary float64 ufunc (power, floor_divide, remainder): float operands
    // only, as numpy's integer loops (and pandas' handling of an integer
    // division by zero) have rules of their own.
    Val ufunc2(const char *name, const Val &x, const Val &y) {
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
    Val integer2(const char *name, const Val &x, const Val &y) {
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
    static std::string member_of(nb::handle n) {
        nb::object func = n.attr("func");
        if (!is_type(func, "Attribute") || nb::len(nb::object(n.attr("keywords"))) != 0) refuse();
        nb::object owner = func.attr("value");
        if (!is_type(owner, "Name") || !kit::text_is(owner.attr("id"), "WrangleC2")) refuse();
        const char *name = PyUnicode_AsUTF8(nb::object(func.attr("attr")).ptr());
        if (!name) throw nb::python_error();
        return name;
    }

    Val call(nb::handle n) {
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
    Val date_part(dates::Part part, nb::handle arg) {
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
    Val row_call(nb::handle n) {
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

    Val constant_value(nb::handle value) {
        if (!PyLong_CheckExact(value.ptr()) && !PyFloat_CheckExact(value.ptr())) refuse();
        return constant(value);
    }

    // ROUND(x, digits) with the digits written as a number: float64 by the
    // round kernel (digits clamped as the vectorised form clamps them); an
    // int64 column to 0 or more digits stays as it is.
    Val round(std::vector<Val> &v, nb::handle args) {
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
};

// ---------------------------------------------------------------- running

template <class F>
void each(size_t n, F f) {
    for (size_t k = 0; k < n; ++k) f(k);
}

// int64 arithmetic wraps around, as numpy's does; a formula's doesn't, so a
// result past int64 stops the plan (the interpreter's path computes it exactly).
inline int64_t wrap(uint64_t x) { return (int64_t)x; }

struct Runner {
    const Plan &plan;
    char *output;
    size_t rows;
    // Of a plan over whole numbers with blanks: the result's blanks (the rows
    // where the operands of the value taken are blank, as int_node tracks them).
    uint8_t *blank_output = nullptr;

    // The blanks of an operation's operands, whose values count for nothing
    // there (int_node records their register), or null.
    static const uint8_t *operand_blanks(const Instr &in, const std::vector<char *> &reg) {
        switch (in.op) {
            case Op::add:
            case Op::sub:
            case Op::mul:
            case Op::neg:
            case Op::abs_i64:
            case Op::floordiv_i64:
            case Op::mod_i64:
            case Op::pow_i64: return in.c >= 0 ? (const uint8_t *)reg[in.c] : nullptr;
            default: return nullptr;
        }
    }

    // One block [start, start + n) into registers of one thread.
    bool block(size_t start, size_t n, std::vector<char> &scratch, std::vector<char *> &reg) const {
        const auto &code = plan.code;
        size_t last = code.size() - 1;
        std::feclearexcept(FE_ALL_EXCEPT);
        for (size_t k = 0; k < code.size(); ++k) {
            const Instr &in = code[k];
            if (in.op == Op::column) {
                const Column &c = plan.columns[in.column];
                reg[k] = const_cast<char *>(c.data) + start * width(c.type);
                if (k == last) std::memcpy(output + start * width(in.type), reg[k], n * width(in.type));
                continue;
            }
            if (in.op == Op::date_part) {
                char *o = k == last ? output + start * width(in.type) : scratch.data() + k * kBlock * 8;
                reg[k] = o;
                const auto *dates = (const int64_t *)plan.columns[in.column].data + start;
                dates::part(in.part, dates, n, in.per_second, in.has_nat, o);
                continue;
            }
            if (in.op == Op::constant) {  // filled once per thread; never the result
                reg[k] = scratch.data() + k * kBlock * 8;
                continue;
            }
            char *o = k == last ? output + start * width(in.type) : scratch.data() + k * kBlock * 8;
            reg[k] = o;
            if (!run(in, reg, o, n, operand_blanks(in, reg))) return false;
            if (std::fetestexcept(kRaised)) return false;
        }
        if (blank_output) {
            if (plan.blank_result >= 0)
                std::memcpy(blank_output + start, reg[plan.blank_result], n);
            else
                std::memset(blank_output + start, 0, n);
        }
        return true;
    }

    // `blank`: the rows' blanks, whose values count for nothing (a plan over
    // whole numbers with blanks), or null.
    static bool run(const Instr &in, const std::vector<char *> &reg, char *o, size_t n, const uint8_t *blank) {
        auto D = [&](int r) { return (const double *)reg[r]; };
        auto I = [&](int r) { return (const int64_t *)reg[r]; };
        auto B = [&](int r) { return (const uint8_t *)reg[r]; };
        double *od = (double *)o;
        int64_t *oi = (int64_t *)o;
        uint8_t *ob = (uint8_t *)o;
        switch (in.op) {
            case Op::i64_to_f64: {
                // a whole number float64 can't hold (past 2**53) stops the plan: the
                // interpreter's path computes it exactly or says that it rounds it
                constexpr int64_t kHeld = int64_t(1) << 53;
                const int64_t *x = I(in.a);
                bool past = false;
                each(n, [&](size_t j) {
                    past |= x[j] > kHeld || x[j] < -kHeld;
                    od[j] = (double)x[j];
                });
                return !past || !in.past_stops;
            }
            case Op::b_to_f64: each(n, [&](size_t j) { od[j] = B(in.a)[j] ? 1.0 : 0.0; }); return true;
            case Op::b_to_i64: each(n, [&](size_t j) { oi[j] = B(in.a)[j]; }); return true;
            case Op::i32_to_f64: {
                const auto *x = (const int32_t *)reg[in.a];
                each(n, [&](size_t j) { od[j] = (double)x[j]; });
                return true;
            }
            case Op::i32_to_i64: {
                const auto *x = (const int32_t *)reg[in.a];
                each(n, [&](size_t j) { oi[j] = x[j]; });
                return true;
            }
            case Op::add:
            case Op::sub:
            case Op::mul:
            case Op::div: return arith(in, reg, o, n, blank);
            case Op::neg:
                if (in.type == T::f64) {
                    const double *x = D(in.a);
                    each(n, [&](size_t j) { od[j] = -x[j]; });
                } else if (in.type == T::i32) {
                    const auto *x = (const int32_t *)reg[in.a];
                    auto *r = (int32_t *)o;
                    each(n, [&](size_t j) { r[j] = (int32_t)(0u - (uint32_t)x[j]); });
                } else {
                    const int64_t *x = I(in.a);
                    bool past = false;
                    each(n, [&](size_t j) {
                        past |= x[j] == INT64_MIN;
                        oi[j] = wrap(0 - (uint64_t)x[j]);
                    });
                    return !past || !past_unblank(x, n, blank);
                }
                return true;
            case Op::abs_i64: {
                const int64_t *x = I(in.a);
                bool past = false;
                each(n, [&](size_t j) {
                    past |= x[j] == INT64_MIN;
                    oi[j] = x[j] < 0 ? wrap(0 - (uint64_t)x[j]) : x[j];
                });
                return !past || !past_unblank(x, n, blank);
            }
            case Op::sign_i64: {
                const int64_t *x = I(in.a);
                each(n, [&](size_t j) { oi[j] = (x[j] > 0) - (x[j] < 0); });
                return true;
            }
            case Op::odd_i64: {
                const int64_t *x = I(in.a);
                each(n, [&](size_t j) { ob[j] = (uint8_t)(x[j] & 1); });
                return true;
            }
            case Op::floordiv_i64:
            case Op::mod_i64:
            case Op::pow_i64: return integer2(in, I(in.a), I(in.b), oi, n, blank);
            case Op::isnumber:
                if (in.operand == T::f64) {
                    const double *x = D(in.a);
                    each(n, [&](size_t j) { ob[j] = std::isless(std::fabs(x[j]), 1e16); });  // quietly false for NaN
                } else {
                    std::memset(ob, in.operand == T::b ? 0 : 1, n);
                }
                return true;
            case Op::isnan:
                if (in.operand == T::f64) {
                    const double *x = D(in.a);
                    each(n, [&](size_t j) { ob[j] = std::isnan(x[j]); });
                } else {
                    std::memset(ob, 0, n);
                }
                return true;
            case Op::lt:
            case Op::le:
            case Op::gt:
            case Op::ge:
            case Op::eq:
            case Op::ne: return compare(in, reg, ob, n);
            case Op::land: each(n, [&](size_t j) { ob[j] = B(in.a)[j] & B(in.b)[j]; }); return true;
            case Op::lor: each(n, [&](size_t j) { ob[j] = B(in.a)[j] | B(in.b)[j]; }); return true;
            case Op::lxor: each(n, [&](size_t j) { ob[j] = B(in.a)[j] ^ B(in.b)[j]; }); return true;
            case Op::lnot: each(n, [&](size_t j) { ob[j] = B(in.a)[j] ^ 1; }); return true;
            case Op::truth:
                // NaN counts true, as numpy's truth of a float does
                if (in.operand == T::f64) {
                    const double *x = D(in.a);
                    each(n, [&](size_t j) { ob[j] = x[j] != 0.0; });
                } else {
                    const int64_t *x = I(in.a);
                    each(n, [&](size_t j) { ob[j] = x[j] != 0; });
                }
                return true;
            case Op::where: {
                const uint8_t *c = B(in.a);
                if (in.type == T::b) {
                    const uint8_t *x = B(in.b), *y = B(in.c);
                    each(n, [&](size_t j) { ob[j] = c[j] ? x[j] : y[j]; });
                } else {
                    const uint64_t *x = (const uint64_t *)reg[in.b], *y = (const uint64_t *)reg[in.c];
                    uint64_t *ou = (uint64_t *)o;
                    each(n, [&](size_t j) { ou[j] = c[j] ? x[j] : y[j]; });
                }
                return true;
            }
            case Op::kernel: return kernels::unary(in.unary, D(in.a), od, n);
            case Op::round: return kernels::round(D(in.a), od, n, in.decimals);
            case Op::ufunc: {
                char *args[2] = {reg[in.a], o};
                Py_ssize_t dims[1] = {(Py_ssize_t)n}, steps[2] = {8, 8};
                in.loop(args, dims, steps, in.loop_data);
                return true;
            }
            case Op::ufunc2: {
                char *args[3] = {reg[in.a], reg[in.b], o};
                Py_ssize_t dims[1] = {(Py_ssize_t)n}, steps[3] = {8, 8, 8};
                in.loop(args, dims, steps, in.loop_data);
                return true;
            }
            default: return false;
        }
    }

    static bool arith(const Instr &in, const std::vector<char *> &reg, char *o, size_t n, const uint8_t *blank) {
        if (in.type == T::f64) {
            const double *x = (const double *)reg[in.a], *y = (const double *)reg[in.b];
            double *r = (double *)o;
            if (in.zero_stops)
                for (size_t j = 0; j < n; ++j)
                    if (y[j] == 0.0) return false;
            switch (in.op) {
                case Op::add: each(n, [&](size_t j) { r[j] = x[j] + y[j]; }); break;
                case Op::sub: each(n, [&](size_t j) { r[j] = x[j] - y[j]; }); break;
                case Op::mul: each(n, [&](size_t j) { r[j] = x[j] * y[j]; }); break;
                default: each(n, [&](size_t j) { r[j] = x[j] / y[j]; }); break;
            }
            return true;
        }
        if (in.type == T::i32) {  // wraps around, as numpy's int32 does
            const auto *x = (const uint32_t *)reg[in.a], *y = (const uint32_t *)reg[in.b];
            auto *r = (int32_t *)o;
            switch (in.op) {
                case Op::add: each(n, [&](size_t j) { r[j] = (int32_t)(x[j] + y[j]); }); break;
                case Op::sub: each(n, [&](size_t j) { r[j] = (int32_t)(x[j] - y[j]); }); break;
                case Op::mul: each(n, [&](size_t j) { r[j] = (int32_t)(x[j] * y[j]); }); break;
                default: return false;
            }
            return true;
        }
        const int64_t *x = (const int64_t *)reg[in.a], *y = (const int64_t *)reg[in.b];
        int64_t *r = (int64_t *)o;
        bool past = false;
        switch (in.op) {
            case Op::add: each(n, [&](size_t j) { past |= __builtin_add_overflow(x[j], y[j], &r[j]); }); break;
            case Op::sub: each(n, [&](size_t j) { past |= __builtin_sub_overflow(x[j], y[j], &r[j]); }); break;
            case Op::mul: each(n, [&](size_t j) { past |= __builtin_mul_overflow(x[j], y[j], &r[j]); }); break;
            default: return false;
        }
        if (!past || !blank) return !past;
        // past int64 somewhere: only a row that is not blank counts
        for (size_t j = 0; j < n; ++j) {
            int64_t t;
            bool over = in.op == Op::add   ? __builtin_add_overflow(x[j], y[j], &t)
                        : in.op == Op::sub ? __builtin_sub_overflow(x[j], y[j], &t)
                                           : __builtin_mul_overflow(x[j], y[j], &t);
            if (over && !blank[j]) return false;
        }
        return true;
    }

    // Whether a value the negation of int64 can't hold (INT64_MIN) is in a row
    // that is not blank; true without blanks.
    static bool past_unblank(const int64_t *x, size_t n, const uint8_t *blank) {
        if (!blank) return true;
        for (size_t j = 0; j < n; ++j)
            if (x[j] == INT64_MIN && !blank[j]) return true;
        return false;
    }

    // Python's floor division and remainder (the remainder takes the divisor's
    // sign), and exact powers; false where the plan must stop (see integer2
    // of the compiler). Blank rows are skipped.
    static bool integer2(const Instr &in, const int64_t *x, const int64_t *y, int64_t *r, size_t n,
                         const uint8_t *blank) {
        auto skip = [&](size_t j) {
            if (!blank || !blank[j]) return false;
            r[j] = 0;
            return true;
        };
        switch (in.op) {
            case Op::floordiv_i64:
                for (size_t j = 0; j < n; ++j) {
                    if (skip(j)) continue;
                    if (y[j] == 0 || (y[j] == -1 && x[j] == INT64_MIN)) return false;
                    int64_t q = x[j] / y[j];
                    r[j] = q - ((x[j] % y[j] != 0) && ((x[j] < 0) != (y[j] < 0)));
                }
                return true;
            case Op::mod_i64:
                for (size_t j = 0; j < n; ++j) {
                    if (skip(j)) continue;
                    if (y[j] == 0) return false;
                    if (y[j] == -1) {
                        r[j] = 0;
                        continue;
                    }
                    int64_t m = x[j] % y[j];
                    r[j] = m != 0 && ((m < 0) != (y[j] < 0)) ? m + y[j] : m;
                }
                return true;
            default:
                // one exponent: the whole chunk at once (a blank row's stored value may
                // overflow where no row does: then row by row)
                if (in.one_exponent && in.i >= 0 && kernels::int_powers(x, in.i, r, n)) {
                    for (size_t j = 0; blank && j < n; ++j) skip(j);
                    return true;
                }
                for (size_t j = 0; j < n; ++j)
                    if (!skip(j) && (y[j] < 0 || !kernels::int_power(x[j], y[j], &r[j]))) return false;
                return true;
        }
    }

    template <class V>
    static void compare_as(Op op, const V *x, const V *y, uint8_t *r, size_t n) {
        // whole numbers by their own order (std::isless & co. would read them
        // as doubles, which past 2**53 tie neighbours)
        if constexpr (std::is_integral_v<V>) {
            switch (op) {
                case Op::lt: each(n, [&](size_t j) { r[j] = x[j] < y[j]; }); break;
                case Op::le: each(n, [&](size_t j) { r[j] = x[j] <= y[j]; }); break;
                case Op::gt: each(n, [&](size_t j) { r[j] = x[j] > y[j]; }); break;
                case Op::ge: each(n, [&](size_t j) { r[j] = x[j] >= y[j]; }); break;
                case Op::eq: each(n, [&](size_t j) { r[j] = x[j] == y[j]; }); break;
                default: each(n, [&](size_t j) { r[j] = x[j] != y[j]; }); break;
            }
            return;
        }
        // quiet comparisons: a NaN operand raises no flag
        switch (op) {
            case Op::lt: each(n, [&](size_t j) { r[j] = std::isless(x[j], y[j]); }); break;
            case Op::le: each(n, [&](size_t j) { r[j] = std::islessequal(x[j], y[j]); }); break;
            case Op::gt: each(n, [&](size_t j) { r[j] = std::isgreater(x[j], y[j]); }); break;
            case Op::ge: each(n, [&](size_t j) { r[j] = std::isgreaterequal(x[j], y[j]); }); break;
            case Op::eq: each(n, [&](size_t j) { r[j] = x[j] == y[j]; }); break;
            default: each(n, [&](size_t j) { r[j] = x[j] != y[j]; }); break;
        }
    }

    static bool compare(const Instr &in, const std::vector<char *> &reg, uint8_t *r, size_t n) {
        if (in.operand == T::f64)
            compare_as(in.op, (const double *)reg[in.a], (const double *)reg[in.b], r, n);
        else
            compare_as(in.op, (const int64_t *)reg[in.a], (const int64_t *)reg[in.b], r, n);
        return true;
    }

    // Rows [begin, end) on the calling thread.
    bool range(size_t begin, size_t end, std::vector<char> &scratch, std::vector<char *> &reg) const {
        for (size_t s = begin; s < end; s += kBlock)
            if (!block(s, std::min(kBlock, end - s), scratch, reg)) return false;
        return true;
    }

    // Scratch registers of one thread, the constants filled in.
    void prepare(std::vector<char> &scratch, std::vector<char *> &reg) const {
        scratch.assign(plan.code.size() * kBlock * 8, 0);
        reg.assign(plan.code.size(), nullptr);
        for (size_t k = 0; k < plan.code.size(); ++k) {
            const Instr &in = plan.code[k];
            if (in.op != Op::constant) continue;
            char *o = scratch.data() + k * kBlock * 8;
            if (in.type == T::f64)
                each(kBlock, [&](size_t j) { ((double *)o)[j] = in.f; });
            else if (in.type == T::b)
                std::memset(o, in.i ? 1 : 0, kBlock);
            else if (in.type == T::i32)
                each(kBlock, [&](size_t j) { ((int32_t *)o)[j] = (int32_t)in.i; });
            else
                each(kBlock, [&](size_t j) { ((int64_t *)o)[j] = in.i; });
        }
    }

    bool all(size_t threads) const {
        size_t chunk = kBlock * kChunkBlocks, chunks = (rows + chunk - 1) / chunk;
        if (threads <= 1 || chunks <= 1) {
            std::vector<char> scratch;
            std::vector<char *> reg;
            prepare(scratch, reg);
            return range(0, rows, scratch, reg);
        }
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        auto work = [&] {
            std::vector<char> scratch;
            std::vector<char *> reg;
            prepare(scratch, reg);
            for (size_t c; !failed.load(std::memory_order_relaxed) && (c = next.fetch_add(1)) < chunks;)
                if (!range(c * chunk, std::min(rows, (c + 1) * chunk), scratch, reg))
                    failed.store(true, std::memory_order_relaxed);
        };
        std::vector<std::thread> pool;
        pool.reserve(threads - 1);
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (auto &t : pool) t.join();
        return !failed.load();
    }
};

const char *const kDtypes[] = {"float64", "int64", "bool", "int32"};

// Whether the plan reads an int64 column as float64 where the column holds a
// value float64 can't (past 2**53): the interpreter's path computes those
// exactly or says that it rounds them.
bool reads_past_float_ints(const Plan &plan, size_t rows) {
    bool as_floats = false;
    for (const Instr &in : plan.code) as_floats = as_floats || in.op == Op::i64_to_f64;
    if (!as_floats) return false;
    constexpr int64_t kExact = int64_t(1) << 53;
    for (const Column &c : plan.columns) {
        if (c.type != T::i64 || c.dates) continue;
        const auto *x = (const int64_t *)c.data;
        bool past = false;
        for (size_t j = 0; j < rows; ++j) past |= x[j] > kExact || x[j] < -kExact;
        if (past) return true;
    }
    return false;
}

// `plan` run over `rows` rows into a new array, and where one of its columns
// has blanks, the result's blanks into `*blanks` (a new bool array); an
// invalid object where the plan stopped.
nb::object run_plan(const Plan &plan, size_t rows, nb::object *blanks = nullptr) {
    char *data;
    nb::object out = kit::new_array(rows, kDtypes[(int)plan.code.back().type], (void **)&data);
    Runner runner{plan, data, rows};
    for (const Column &c : plan.columns)
        if (c.blank && !runner.blank_output) *blanks = kit::new_array(rows, "bool", (void **)&runner.blank_output);
    size_t threads = std::min(kit::data_threads(), std::max<size_t>(1, rows / kRowsPerThread));
    bool ok;
    {
        nb::gil_scoped_release release;
        ok = runner.all(threads);
    }
    return ok ? out : nb::object();
}

// The plan compiled from `expression` over `df`, run into a new array; None
// when no plan covers the formula or a floating-point flag was raised.
nb::object compile_and_run(nb::handle expression, nb::handle df, size_t rows, bool row_form, bool query = false,
                           nb::handle quoted = nb::handle(), bool object_rows = false, bool plain_columns = false) {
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

size_t frame_rows(nb::handle df) {
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr()) return 0;
    return nb::cast<size_t>(nb::getattr(df, KIT_NAME("shape"))[0]);
}

// TRIM, UPPER, LOWER and PROPER around one another over one column: the
// chain's column in one pass over the texts; an invalid object otherwise.
nb::object run_text_chain(nb::handle expression, nb::handle df) {
    nb::object node = kit::import("ast").attr("parse")(expression, "<formula>", "eval").attr("body");
    std::vector<TextStep> steps;
    static const std::pair<const char *, TextStep> members[] = {{"kvt_trim_fast", TextStep::strip},
                                                                {"kvt_upper_fast", TextStep::upper},
                                                                {"kvt_lower_fast", TextStep::lower},
                                                                {"kvt_proper_fast", TextStep::capitalize}};
    while (is_type(node, "Call")) {
        nb::object func = node.attr("func"), args = node.attr("args");
        if (!is_type(func, "Attribute") || nb::len(args) != 3 || nb::len(nb::object(node.attr("keywords"))) != 0)
            return {};
        nb::object owner = func.attr("value");
        if (!is_type(owner, "Name") || !kit::text_is(owner.attr("id"), "WrangleC2")) return {};
        bool known = false;
        for (const auto &[member, step] : members)
            if (kit::text_is(func.attr("attr"), member)) {
                steps.insert(steps.begin(), step);
                known = true;
            }
        if (!known) return {};
        node = args[2];
    }
    if (steps.empty() || !is_type(node, "Subscript")) return {};
    nb::object value = node.attr("value"), index = node.attr("slice");
    if (!is_type(value, "Name") || !kit::text_is(value.attr("id"), "df") || !is_type(index, "Constant")) return {};
    PyObject *col = PyObject_GetItem(df.ptr(), nb::object(index.attr("value")).ptr());
    if (!col) {
        drop_exception();
        return {};
    }
    return text_chain(nb::steal(col), steps);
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

// The formula's result column when a plan covers it, else None.
nb::object formula_plan(nb::handle expression, nb::handle df) {
    size_t rows = frame_rows(df);
    if (rows == 0) return nb::none();
    nb::object text = run_text_chain(expression, df);
    if (text.is_valid()) return text;
    return compile_and_run(expression, df, rows, false);
}

// The row form of a formula over a frame of float64 and int64 columns (so its
// value matrix, whose rows the formula reads, is float64), or of these and
// bool columns (a matrix of objects, whose float64 values the formula may
// read): the column the row-wise evaluation gives, else None.
nb::object formula_row_plan(nb::handle expression, nb::handle df) {
    size_t rows = frame_rows(df);
    if (rows == 0) return nb::none();
    nb::object pd = kit::import("pandas");
    nb::object columns = nb::getattr(df, KIT_NAME("columns"));
    if (columns.type().ptr() != pd.attr("Index").ptr() || !kit::truthy(nb::getattr(columns, KIT_NAME("is_unique"))))
        return nb::none();
    bool any_float = false, any_bool = false;
    nb::object np_dtype = kit::import("numpy").attr("dtype");
    for (nb::handle dtype : nb::getattr(df, KIT_NAME("dtypes"))) {
        if (!PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)np_dtype.ptr())) return nb::none();
        nb::object code = nb::getattr(dtype, KIT_NAME("str"));
        if (kit::text_is(code, "<f8"))
            any_float = true;
        else if (kit::text_is(code, "|b1"))
            any_bool = true;
        else if (!kit::text_is(code, "<i8"))
            return nb::none();
    }
    if (!any_float) return nb::none();
    return compile_and_run(expression, df, rows, true, false, nb::handle(), any_bool);
}

bool has_text(nb::handle text, const char *part) {
    Py_ssize_t at = PyUnicode_Find(text.ptr(), nb::str(part).ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw nb::python_error();
    return at >= 0;
}

// A query whose back-quoted names (`First Name`) are replaced by names that
// stand in for them, recorded in `quoted`; an invalid object when the query
// also holds quoted texts (a back quote may be part of one) or a stand-in.
nb::object unquote_names(nb::handle query, nb::dict &quoted) {
    constexpr const char *kStandIn = "_kvt_quoted_";
    if (!has_text(query, "`")) return nb::borrow(query);
    if (has_text(query, "'") || has_text(query, "\"") || has_text(query, kStandIn)) return {};
    Py_ssize_t size;
    const char *s = PyUnicode_AsUTF8AndSize(query.ptr(), &size);
    if (!s) throw nb::python_error();
    std::string out;
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (s[i] != '`') {
            out.push_back(s[i]);
            continue;
        }
        const char *end = (const char *)std::memchr(s + i + 1, '`', (size_t)(size - i - 1));
        if (!end || end == s + i + 1) return {};
        std::string stand_in = kStandIn + std::to_string(nb::len(quoted));
        quoted[nb::str(stand_in.c_str())] = nb::str(s + i + 1, (size_t)(end - s - i - 1));
        out += stand_in;
        i = end - s;
    }
    return nb::str(out.data(), out.size());
}

// The row mask of a filter's query over a pandas frame, as pandas' own
// evaluation of the query gives it, when a plan covers the query; else None.
// Queries with text that pandas reads otherwise than the language does
// (& | ~ for and, or, not; local variables) are left to pandas. `plain`: the
// columns named are read in their plain kind, as the frame's plain view
// (kit::plain_frame) holds them.
nb::object query_mask(nb::handle query, nb::handle df, bool plain) {
    size_t rows = frame_rows(df);
    if (rows == 0 || !PyUnicode_Check(query.ptr())) return nb::none();
    for (const char *mark : {"&", "|", "~", "@"})
        if (has_text(query, mark)) return nb::none();
    nb::dict quoted;
    nb::object text = unquote_names(query, quoted);
    if (!text.is_valid()) return nb::none();
    try {
        return compile_and_run(text, df, rows, false, true, quoted, false, plain);
    } catch (nb::python_error &e) {  // not the language's syntax: pandas answers it
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
        return nb::none();
    }
}

}  // namespace

void define_formula_plan(nb::module_ &m) {
    m.def("_formula_plan", &formula_plan, "expression"_a, "df"_a.none(),
          "The column a converted whole-column formula gives over a pandas frame, computed by a native plan; None "
          "when no plan covers it.");
    m.def("_formula_int_plan", &formula_int_plan, "expression"_a, "df"_a.none(), "compute"_a = true,
          "The Int64 column a converted whole-column formula of whole-number arithmetic gives over integer columns "
          "with blanks, computed natively in int64; False when its result leaves int64 or a divisor is zero (or "
          "compute is false); None when the formula is no such arithmetic.");
    m.def("_formula_row_plan", &formula_row_plan, "expression"_a, "df"_a.none(),
          "The column the row form of a formula gives over a pandas frame of float64 and int64 columns, computed by a "
          "native plan; None when no plan covers it.");
    m.def("_query_mask", &query_mask, "query"_a, "df"_a.none(), "plain"_a = false,
          "The row mask of a filter's query over a pandas frame, computed by a native plan; None when no plan covers "
          "it. With plain, each column named is read in its plain kind first.");
    m.def("_read_decimals_from_texts", &kit::read_decimals_from_texts, "on"_a,
          "Tests: read every Decimal from its text (on), as where the decimal module's objects are not read in place; "
          "whether they were read in place.");
    m.def("_formula_threads", &kit::data_threads, "The threads a native formula plan may use.");
}

}  // namespace kvt::wrangle2
