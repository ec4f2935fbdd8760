// A Decimal as its parts, and what the kit's units on Decimals (exact.cpp,
// decimal_objects.cpp, money_math.cpp, money.cpp) share of it among
// themselves; not for modules, whose interface is exact.h. What reads or
// writes a Decimal's fields in place is declared here and defined in
// decimal_objects.cpp alone, beside the checks that trust the layout.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "kit/columns.h"
#include "kit/decimal_objects.h"

namespace kit {

// ---------------------------------------------------------------- cells

inline PyObject *decimal_type() {
    static PyObject *type = nullptr;
    if (!type) type = nb::object(import("decimal").attr("Decimal")).release().ptr();
    return type;
}

inline bool is_series(nb::handle col) { return is_instance(col, import("pandas").attr("Series")); }

inline bool blank_cell(PyObject *v) {
    return v == Py_None || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)));
}

inline bool is_decimal(PyObject *v) { return PyObject_TypeCheck(v, (PyTypeObject *)decimal_type()); }

// ---------------------------------------------------------------- Decimals as parts

// One finite Decimal of up to 38 digits.
struct DecimalParts {
    __int128 coefficient = 0;
    int64_t exponent = 0;
    bool negative = false;
};

// 10**38: no coefficient of 38 digits reaches it.
inline constexpr __int128 kCoefficientBound = (__int128)10000000000000000000ULL * (__int128)10000000000000000000ULL;

// The most an exponent of a result made natively reaches either way.
inline constexpr int64_t kNativeExponent = 999999999;

inline bool in_native_range(const DecimalParts &p) {
    return p.exponent <= kNativeExponent && p.exponent >= -kNativeExponent;
}

// The significant digits of a division's context: the default's, which the
// mean's quotient has where its total has no more.
inline constexpr int kQuotientDigits = 28;

// n / d and, in `*rest`, n % d, for a divisor of 64 bits: two of the
// processor's divisions where it divides 128 bits by 64, not the general
// 128-bit division's loop.
inline unsigned __int128 divide_small(unsigned __int128 n, uint64_t d, uint64_t *rest) {
#if defined(__x86_64__)
    uint64_t high = (uint64_t)(n >> 64), low = (uint64_t)n;
    uint64_t q_high = high / d, r = high % d, q_low;
    __asm__("divq %[d]" : "=a"(q_low), "=d"(r) : [d] "r"(d), "a"(low), "d"(r));  // r < d: the quotient fits
    *rest = r;
    return ((unsigned __int128)q_high << 64) | q_low;
#else
    *rest = (uint64_t)(n % d);
    return n / d;
#endif
}

// ---------------------------------------------------------------- read and made in place (decimal_objects.cpp)

// A Decimal's parts read from its fields: false for one not finite or of
// more than 38 digits. Only once the layout is trusted (checked_maker gives
// a maker).
bool parts_in_place(PyObject *v, DecimalParts *out);

// Makes new Decimals by writing their fields.
struct DecimalMaker {
    PyObject *zero = nullptr, *copy_abs = nullptr;
    vectorcallfunc call = nullptr;

    // A new Decimal of a coefficient below 10**38; null with the error set.
    PyObject *make(bool negative, unsigned __int128 c, int64_t exponent) const;

    // The Decimal of `p`.
    PyObject *make(const DecimalParts &p) const;
};

// The maker, once the objects it makes are checked: their storage lies
// inside them, and known values hold the module's own fields; null where
// Decimals are not read in place or the check fails.
const DecimalMaker *checked_maker();

// The cells of a column decimal_column takes: Decimals only beside blanks
// (None or NaN), one at least, whole or with places (a database's NUMERIC(p,0)
// is as much a column of Decimals as its money); whether a blank of them is
// None, and whether a Decimal of them is of a subclass of Decimal (Money),
// which computes as the Decimal it is.
bool decimal_cells(nb::handle col, ObjectCells *cells, bool *nones, bool *subclass = nullptr);

// The cells of a column of objects up to its first Decimal with places, as
// decimal_cells tells them, Decimals read in place: whether there is one
// (the cells past it are told in the pass that computes them).
bool money_cells(nb::handle col, ObjectCells *cells);

// A number's sign: -1, 0 or 1 (a zero's flag aside); 2 for an infinity or
// a NaN. Decimals read in place where they can be, else by their methods.
int sign_of(PyObject *v);

// Whether a Decimal zero carries the minus sign.
bool signed_zero(PyObject *v);

}  // namespace kit
