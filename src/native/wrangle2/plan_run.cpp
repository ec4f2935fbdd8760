// Native formula plans (see plan.cpp): running a plan, block by block, on
// one thread or a pool of native threads, with the GIL released.
#include "native/wrangle2/plan_internal.h"

#include "kit/columns.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

namespace kvt::wrangle2 {

namespace {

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
                bool nat = false;
                if (in.scan_stops && (!dates::scan(dates, n, in.per_second, &nat) || nat)) return false;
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
                return kernels::ints_to_floats(I(in.a), od, n) || !in.past_stops;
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
            if (in.zero_stops)
                for (size_t j = 0; j < n; ++j)
                    if (y[j] == 0.0) return false;
            using kernels::Binary;
            Binary op = in.op == Op::add   ? Binary::add
                        : in.op == Op::sub ? Binary::subtract
                        : in.op == Op::mul ? Binary::multiply
                                           : Binary::divide;
            return kernels::binary(op, kernels::Operand{x}, kernels::Operand{y}, (double *)o, n);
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

    // whole numbers by their own order (std::isless & co. would read them as
    // doubles, which past 2**53 tie neighbours)
    static void compare_ints(Op op, const int64_t *x, const int64_t *y, uint8_t *r, size_t n) {
        switch (op) {
            case Op::lt: each(n, [&](size_t j) { r[j] = x[j] < y[j]; }); break;
            case Op::le: each(n, [&](size_t j) { r[j] = x[j] <= y[j]; }); break;
            case Op::gt: each(n, [&](size_t j) { r[j] = x[j] > y[j]; }); break;
            case Op::ge: each(n, [&](size_t j) { r[j] = x[j] >= y[j]; }); break;
            case Op::eq: each(n, [&](size_t j) { r[j] = x[j] == y[j]; }); break;
            default: each(n, [&](size_t j) { r[j] = x[j] != y[j]; }); break;
        }
    }

    // quiet comparisons: a NaN operand raises no flag
    static void compare_floats(Op op, const double *x, const double *y, uint8_t *r, size_t n) {
        using kernels::Compare;
        Compare as = op == Op::lt   ? Compare::lt
                     : op == Op::le ? Compare::le
                     : op == Op::gt ? Compare::gt
                     : op == Op::ge ? Compare::ge
                     : op == Op::eq ? Compare::eq
                                    : Compare::ne;
        kernels::compare(as, x, y, r, n);
    }

    static bool compare(const Instr &in, const std::vector<char *> &reg, uint8_t *r, size_t n) {
        if (in.operand == T::f64)
            compare_floats(in.op, (const double *)reg[in.a], (const double *)reg[in.b], r, n);
        else
            compare_ints(in.op, (const int64_t *)reg[in.a], (const int64_t *)reg[in.b], r, n);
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
        // the first chunk on this thread before any other starts: a plan that
        // stops in its first rows (an id past 2**53) starts no thread
        {
            std::vector<char> scratch;
            std::vector<char *> reg;
            prepare(scratch, reg);
            if (!range(0, chunk, scratch, reg)) return false;
        }
        std::atomic<size_t> next{1};
        std::atomic<bool> failed{false};
        auto work = [&] {
            std::vector<char> scratch;
            std::vector<char *> reg;
            prepare(scratch, reg);
            for (size_t c; !failed.load(std::memory_order_relaxed) && (c = next.fetch_add(1)) < chunks;)
                if (!range(c * chunk, std::min(rows, (c + 1) * chunk), scratch, reg))
                    failed.store(true, std::memory_order_relaxed);
        };
        kit::on_threads(threads, [&](size_t) { work(); });
        return !failed.load();
    }
};

const char *const kDtypes[] = {"float64", "int64", "bool", "int32"};

}  // namespace

// Whether the plan reads an int64 column as float64 where the column holds a
// value float64 can't (past 2**53): the interpreter's path computes those
// exactly or says that it rounds them. A column that a stopping cast reads
// as it is is not scanned here: running the cast checks each of its rows.
bool reads_past_float_ints(const Plan &plan, size_t rows) {
    bool as_floats = false;
    std::vector<char> cast(plan.columns.size(), 0);
    for (const Instr &in : plan.code) {
        if (in.op != Op::i64_to_f64) continue;
        as_floats = true;
        const Instr &from = plan.code[(size_t)in.a];
        if (in.past_stops && from.op == Op::column) cast[(size_t)from.column] = 1;
    }
    if (!as_floats) return false;
    constexpr int64_t kExact = int64_t(1) << 53;
    for (size_t k = 0; k < plan.columns.size(); ++k) {
        const Column &c = plan.columns[k];
        if (c.type != T::i64 || c.dates || cast[k]) continue;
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
nb::object run_plan(const Plan &plan, size_t rows, nb::object *blanks) {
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

size_t frame_rows(nb::handle df) {
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr()) return 0;
    return nb::cast<size_t>(nb::getattr(df, KIT_NAME("shape"))[0]);
}

}  // namespace kvt::wrangle2
