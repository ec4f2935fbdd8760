// Declarations the units of native formula plans share (see plan.cpp): the
// plan's instructions and values, its compiler (plan_compile.cpp, with a
// filter's query in plan_query.cpp and whole numbers with blanks in
// plan_ints.cpp), the comparisons of Decimals beside a number
// (plan_decimals.cpp) and running (plan_run.cpp).
#pragma once

#include "native/wrangle2/date_kernels.h"
#include "native/wrangle2/kernels.h"
#include "native/wrangle2/wrangle2.h"

#include "kit/arrow_decimals.h"
#include "kit/exact.h"

#include <cfenv>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvt::wrangle2 {

// ---------------------------------------------------------------- the plan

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

inline size_t width(T t) { return t == T::b ? 1 : t == T::i32 ? 4 : 8; }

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
    bool scan_stops = false;  // of a date part: a blank or a year the kernels don't cover stops the plan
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


// ---------------------------------------------------------------- Decimals beside a number (plan_decimals.cpp)

// The mask of `column` `op` `number` (an int or a Decimal), as a numpy bool
// array (its values at `*data`); invalid where the column's exponents lie too far apart.
nb::object decimal_mask(const kit::DecimalColumn &column, Op op, nb::handle number, const char **data);
// decimal_mask of an Arrow decimal128 column, read in place.
nb::object arrow_decimal_mask(const kit::ArrowDecimalView &column, Op op, nb::handle number, const char **data);

// ---------------------------------------------------------------- compiling (plan_compile.cpp)

// Thrown where the compiler refuses a formula: the interpreter's path takes it.
struct Refused {};
// Refuses the formula being compiled.
[[noreturn]] void refuse();

// Whether the node is of the syntax tree's class `name`.
bool is_type(nb::handle node, const char *name);
// The plan compiled from `expression` over `df`, run into a new array; None
// when no plan covers the formula or a floating-point flag was raised.
// `tree`: the body of the expression's syntax tree, where the caller has it.
nb::object compile_and_run(nb::handle expression, nb::handle df, size_t rows, bool row_form, bool query = false,
                           nb::handle quoted = nb::handle(), bool object_rows = false, bool plain_columns = false,
                           nb::handle tree = nb::handle(), nb::handle seen = nb::handle());
// The Int64 column of whole-number arithmetic over integer columns with blanks (see plan_compile.cpp).
nb::object formula_int_plan(nb::handle expression, nb::handle df, bool compute);
// `seen`: a dict of the frame's columns by name that the caller's plans share (see Compiler::seen).
nb::object query_int_plan(nb::handle expression, nb::handle df, nb::handle quoted, size_t rows,
                          nb::handle body = nb::handle(), nb::handle seen = nb::handle());

// The compiler of a plan: its members are defined in plan_compile.cpp, a
// query's in plan_query.cpp and those of whole numbers with blanks in
// plan_ints.cpp.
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
    // A dict of the frame's columns by name (their plain readings by (name,
    // "plain")), looked up once for every plan
    // compiled over the same frame in one call (each compiler only reads them).
    nb::handle seen;

    Val node(nb::handle n);
    Val materialize(const Val &v, T t);
    // a condition over whole numbers with blanks (plan_ints.cpp)
    Val int_test(nb::handle n);

  private:
    Plan &plan_;
    nb::handle df_;
    bool rows_, query_;
    nb::handle quoted_;
    std::vector<std::pair<nb::object, std::shared_ptr<kit::DecimalColumn>>> decimals_;  // by column name

    // the columns a filter's query names (plan_query.cpp)
    nb::object query_name(nb::handle n);
    std::shared_ptr<kit::DecimalColumn> decimals_named(nb::handle n);
    std::shared_ptr<kit::ArrowDecimalView> arrow_decimals_named(nb::handle n);
    static bool py_equal(nb::handle a, nb::handle b);

    // whole numbers with blanks (plan_ints.cpp)
    int either_blank(int a, int b);
    Val blank_as(Val r, int blank);
    Val truth_constant(bool value);
    Val unless_blank(const Val &v, int blank, bool value);
    Val int_node(nb::handle n);
    Val int_power(const Val &x, const Val &y);

    // operands and the instructions over them (plan_operands.cpp)
    Val emit(Instr in);
    Val constant(nb::handle value);
    void refuse_unheld_float(nb::handle n);
    Val column(nb::handle n);
    nb::object series_named(nb::handle name);
    Val column_named(nb::handle name);
    Val int_column(nb::handle series);
    Val cast(const Val &v, T t);
    T numeric_common(const Val &x, const Val &y, bool arith = true);
    Val binary(Op op, T t, const Val &x, const Val &y, T result);
    Val arith(Op op, const Val &x, const Val &y);
    Val logical(Op op, const Val &x, const Val &y);
    Val bitwise(Op op, const Val &x, const Val &y);
    Val truth(const Val &v);
    Val negate(const Val &v);
    Val lnot(const Val &v);
    static Op comparison_op(nb::handle op);
    Val comparison(nb::handle op, const Val &x, const Val &y);
    Val where(const Val &test, const Val &x, const Val &y);
    Val float_operand(const Val &v);
    Val kernel(kernels::Unary op, const Val &v);
    static std::pair<UfuncLoop, void *> float_loop(const char *name, int nin);
    Val ufunc(const char *name, const Val &v);
    Val ufunc2(const char *name, const Val &x, const Val &y);
    Val integer2(const char *name, const Val &x, const Val &y);
    static std::string member_of(nb::handle n);

    // compiling a formula's or a query's tree (plan_compile.cpp)
    Val binop(nb::handle n);
    Val unaryop(nb::handle n);
    Val boolop(nb::handle n);
    Val compare(nb::handle n);
    Val call(nb::handle n);
    Val date_part(dates::Part part, nb::handle arg);
    Val row_call(nb::handle n);
    Val constant_value(nb::handle value);
    Val round(std::vector<Val> &v, nb::handle args);
    Val query_node(nb::handle n);
    Val query_compare(nb::handle n);
    nb::object written_decimal(nb::handle node);
    template <class Decimals>
    Val decimal_comparison(const Decimals &decimals, Op op, const Val &number, nb::handle node);
};

// ---------------------------------------------------------------- running (plan_run.cpp)

// Whether the plan reads an int64 column as float64 where the column holds a
// value float64 can't (past 2**53).
bool reads_past_float_ints(const Plan &plan, size_t rows);
// `plan` run over `rows` rows into a new array (its blanks into `*blanks`);
// an invalid object where the plan stopped.
nb::object run_plan(const Plan &plan, size_t rows, nb::object *blanks = nullptr);

// The frame's number of rows; 0 for anything but a pandas frame.
size_t frame_rows(nb::handle df);

}  // namespace kvt::wrangle2
