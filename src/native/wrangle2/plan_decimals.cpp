// Native formula plans (see plan.cpp): a query's comparison of a column of
// Decimals with a number written in it.
#include "native/wrangle2/plan_internal.h"

#include "kit/columns.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

namespace kvt::wrangle2 {

namespace {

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

}  // namespace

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

}  // namespace kvt::wrangle2
