/*
 * Reads Arrow decimal columns straight from their buffers as 128-bit integers at the type's scale,
 * and builds decimal Series and results from such integers. arrow_decimal128_view records the
 * chunk addresses, and both the copying reader and the arithmetic go through it. The int64 and
 * scaled-integer readers start from the copied values of arrow_decimals instead. A reader that
 * returns false may already have written part of its output, so callers must drop it. Arithmetic
 * works on coefficient and exponent pairs and falls back to Python's operator for a row whose
 * result does not fit.
 */
#include "kit/arrow_decimals.h"

#include "kit/columns.h"

#include <algorithm>
#include <cstring>

namespace kit {

using namespace nb::literals;

namespace {

// The pyarrow decimal type of a Series, or an invalid object.
nb::object decimal_type_of(nb::handle col) {
    if (!is_instance(col, import("pandas").attr("Series"))) return {};
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (!arrow_decimal_dtype(dtype)) return {};
    return dtype.attr("pyarrow_dtype");
}

}  // namespace

bool arrow_decimal_dtype(nb::handle dtype) {
    // The type is tested first because the pyarrow_dtype read next belongs to ArrowDtype; another
    // dtype need not have it.
    if (!is_instance(dtype, import("pandas").attr("ArrowDtype"))) return false;
    return truthy(import("pyarrow").attr("types").attr("is_decimal")(dtype.attr("pyarrow_dtype")));
}

bool within_digits(__int128 v, int precision) {
    // The precision is clamped to 0..38 before it indexes the table. Precision 4 gives the bound
    // 10000, so -9999 to 9999 pass; precision 0 lets only 0 pass.
    const unsigned __int128 bound = powers_of_ten()[precision < 0 ? 0 : precision > 38 ? 38 : precision];
    // The negation is done unsigned because the lowest __int128 has no positive counterpart and
    // negating it signed would overflow.
    unsigned __int128 size = v < 0 ? -(unsigned __int128)v : (unsigned __int128)v;
    return size < bound;
}

namespace {

// The address a pyarrow buffer's data starts at.
const uint8_t *buffer_address(nb::handle buffer) {
    const auto *p = (const uint8_t *)PyLong_AsVoidPtr(nb::object(buffer.attr("address")).ptr());
    // A null pointer can be either a failure or a real address of 0, so the error indicator
    // decides, not the result.
    if (PyErr_Occurred()) throw nb::python_error();
    return p;
}

// The values of decimal128 chunks copied as they lie (16 bytes each, at the
// type's scale), blanks from their validity bits.
bool read_decimal128(nb::handle col, ArrowDecimals *out) {
    ArrowDecimalView view;
    if (!arrow_decimal128_view(col, &view)) return false;
    out->values.resize(view.length);
    out->blank.assign(view.length, 0);
    out->blanks = 0;
    size_t row = 0;
    for (const ArrowDecimalChunk &c : view.chunks) {
        // A sliced chunk shares its parent's buffer, so the copy starts `offset` values in, 16
        // bytes for each.
        std::memcpy(out->values.data() + row, c.values + 16 * c.offset, 16 * c.length);
        if (c.validity)
            for (size_t i = 0; i < c.length; ++i)
                if (c.blank(i)) {
                    out->blank[row + i] = 1;
                    // Arrow leaves the bytes under a null unspecified, so they are overwritten to
                    // keep the rule that a blank's value is 0.
                    out->values[row + i] = 0;
                    ++out->blanks;
                }
        row += c.length;
    }
    return true;
}

}  // namespace

bool arrow_decimal128_view(nb::handle col, ArrowDecimalView *out) {
    nb::object type = decimal_type_of(col);
    if (!type.is_valid() || !truthy(import("pyarrow").attr("types").attr("is_decimal128")(type))) return false;
    out->precision = nb::cast<int>(type.attr("precision"));
    out->scale = nb::cast<int>(type.attr("scale"));
    // The chunk addresses taken below point into memory this object owns, so they hold only as
    // long as the view's `keep` does.
    out->keep = col.attr("array").attr("__arrow_array__")();
    out->chunks.clear();
    size_t n = nb::len(col), row = 0;
    for (nb::handle chunk : out->keep.attr("chunks")) {
        ArrowDecimalChunk c;
        c.length = nb::len(chunk);
        c.offset = nb::cast<size_t>(chunk.attr("offset"));
        // Empty chunks are passed over before their buffers are looked at, so a missing values
        // buffer there does not refuse the column.
        if (c.length == 0) continue;
        nb::object buffers = chunk.attr("buffers")();
        nb::object validity = buffers[0], values = buffers[1];
        if (values.is_none()) return false;
        c.values = buffer_address(values);
        c.validity = validity.is_none() ? nullptr : buffer_address(validity);
        out->chunks.push_back(c);
        row += c.length;
    }
    out->length = row;
    // The chunks must cover exactly the rows of the Series, since callers pair the running row
    // number with its index.
    return row == n;
}

bool arrow_decimals(nb::handle col, ArrowDecimals *out) {
    nb::object type = decimal_type_of(col);
    if (!type.is_valid()) return false;
    out->type = type;
    out->precision = nb::cast<int>(type.attr("precision"));
    out->scale = nb::cast<int>(type.attr("scale"));
    if (truthy(import("pyarrow").attr("types").attr("is_decimal128")(type))) {
        // (a decimal128 holds at most 38 digits: its values are read as they lie)
        return read_decimal128(col, out);
    }
    DecimalColumn parts;
    // Decimals of any other width are read through the general column reader, which gives
    // coefficients and flags apart; the flags are then turned into the same blank marks and zeroed
    // values as above.
    if (!read_decimal_column(col, &parts)) return false;
    size_t n = parts.flags.size();
    out->values = std::move(parts.coefficient);
    out->blank.assign(n, 0);
    out->blanks = 0;
    for (size_t i = 0; i < n; ++i)
        if (parts.flags[i] & DecimalColumn::kBlank) {
            out->blank[i] = 1;
            out->values[i] = 0;
            ++out->blanks;
        }
    return true;
}

nb::object arrow_decimal_series(nb::handle type, const std::vector<__int128> &values,
                                const std::vector<uint8_t> &blank, nb::handle like) {
    size_t n = values.size(), blanks = 0;
    void *data = nullptr;
    // Each value takes two int64 slots, so the array has the 16 bytes per row that a decimal128
    // buffer needs.
    nb::object words = new_array(2 * n, "int64", &data);  // little-endian 128-bit words
    if (n) std::memcpy(data, values.data(), n * sizeof(__int128));
    nb::object pa = import("pyarrow");
    nb::list buffers;
    uint8_t *bits = nullptr;
    nb::object validity = new_array((n + 7) / 8, "uint8", (void **)&bits);
    // The loop sets bits only for rows that hold a value, so every other bit must start at 0, the
    // padding of the last byte too.
    std::memset(bits, 0, (n + 7) / 8);
    for (size_t i = 0; i < n; ++i) {
        // A set bit means a value is present, lowest bit first: row 10 is bit 2 of byte 1.
        if (blank[i]) ++blanks;
        else bits[i >> 3] |= (uint8_t)(1u << (i & 7));
    }
    // Without blanks the validity buffer is left out, which Arrow reads as every row being valid.
    buffers.append(blanks ? nb::object(pa.attr("py_buffer")(validity)) : nb::none());
    buffers.append(pa.attr("py_buffer")(words));
    nb::object array = pa.attr("Array").attr("from_buffers")(type, n, buffers, "null_count"_a = blanks);
    nb::object pd = import("pandas");
    nb::object series = pd.attr("Series")(pd.attr("arrays").attr("ArrowExtensionArray")(array),
                                          "index"_a = like.attr("index"), "name"_a = like.attr("name"), "copy"_a = false);
    return series.attr("__finalize__")(like);
}

AtScale decimal_at_scale(nb::handle v, int scale, int precision, __int128 *out) {
    __int128 c;
    int64_t exponent;
    if (!decimal_parts(v.ptr(), &c, &exponent)) return AtScale::unread;
    // At scale 1, 1.50 (150, exponent -2) gives shift -1: 150 divides by 10 and becomes 15. 1.55
    // leaves a remainder of 5 and is not held. At scale 3, 1.5 gives shift 2 and becomes 1500.
    int64_t shift = exponent + scale;  // the places it gains at the scale
    // Zero is settled before the shift is checked, since it fits at any scale whatever its
    // exponent: 0E+50 is held as 0.
    if (c == 0) {
        *out = 0;
        return AtScale::held;
    }
    if (shift < 0) {
        // places past the scale: only zeros there keep its value
        if (-shift > 38) return AtScale::not_held;
        __int128 p = (__int128)powers_of_ten()[-shift];
        if (c % p != 0) return AtScale::not_held;
        c /= p;
    } else if (shift > 38 || __builtin_mul_overflow(c, (__int128)powers_of_ten()[shift], &c)) {
        return AtScale::not_held;
    }
    // The digits are counted after scaling: 123 has three, but at scale 2 it is 12300 and needs a
    // precision of 5.
    if (!within_digits(c, precision)) return AtScale::not_held;
    *out = c;
    return AtScale::held;
}

bool arrow_decimal_int64s(nb::handle col, nb::object *ints, nb::object *blanks) {
    ArrowDecimals d;
    if (!arrow_decimals(col, &d)) return false;
    size_t n = d.values.size();
    int64_t *v = nullptr;
    uint8_t *b = nullptr;
    nb::object values = new_array(n, "int64", (void **)&v), marks = new_array(n, "bool", (void **)&b);
    for (size_t i = 0; i < n; ++i) {
        __int128 c = d.values[i];
        // A value that changes when narrowed does not fit, and one such value refuses the whole
        // column. The outputs are assigned only after the loop, so they stay untouched then.
        if (c != (int64_t)c) return false;
        v[i] = (int64_t)c;
        b[i] = d.blank[i];
    }
    *ints = std::move(values);
    *blanks = std::move(marks);
    return true;
}

bool arrow_scaled_decimals(nb::handle col, ScaledDecimals *out) {
    ArrowDecimals d;
    if (!arrow_decimals(col, &d) || d.scale < 0 || d.scale > 18) return false;
    size_t n = d.values.size();
    // This also refuses an empty column, where both counts are 0.
    if (d.blanks == n) return false;
    constexpr __int128 kDigits = (__int128)1000000000000000000;  // 10**18
    out->digits.assign(n, 0);
    out->places.assign(n, (uint8_t)d.scale);
    out->blank = d.blank;
    out->negative.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        __int128 c = d.values[i];
        // Both ends are excluded, so the largest magnitude let through is 10**18 - 1, which fits
        // the int64 it is stored in.
        if (c >= kDigits || c <= -kDigits) return false;
        out->digits[i] = (int64_t)c;
        out->negative[i] = c < 0;
    }
    return true;
}

namespace {

// One operand of a sum or product: its coefficient, exponent and sign (the
// sign of a zero too).
struct Operand {
    // The value is c * 10**e. The sign is kept apart because an integer zero cannot carry one,
    // while a Decimal zero can.
    __int128 c;
    int64_t e;
    bool negative;
};

// The most an exponent of a result made natively reaches either way.
constexpr int64_t kNativeExponent = 999999999;

// a <op> b exactly, as the language's decimal gives it, into `r`; false where
// the result has more than 38 digits or an exponent past kNativeExponent.
bool exact_result(Operand a, Operand b, DecimalOp op, Operand *r) {
    const __int128 bound = (__int128)powers_of_ten()[38];
    if (op == DecimalOp::multiply) {
        if (__builtin_mul_overflow(a.c, b.c, &r->c)) return false;
        r->e = a.e + b.e;
        r->negative = a.negative != b.negative;  // a zero too: 0.00 * -2 is -0.00
    } else {
        // Subtraction becomes addition of the negated operand. The flag is flipped as well as the
        // coefficient, so that a zero changes sign too.
        if (op == DecimalOp::subtract) b = {-b.c, b.e, !b.negative};
        // The operand with the higher exponent is scaled down to the lower one so the coefficients
        // can be added. For 3E+2 + 1.25 the shift is 4: 30000 + 125 is 30125 at exponent -2, or
        // 301.25. A zero needs no scaling, however large the shift.
        Operand &high = a.e > b.e ? a : b;
        int64_t shift = high.e - std::min(a.e, b.e);
        if (high.c != 0 && (shift > 38 || __builtin_mul_overflow(high.c, (__int128)powers_of_ten()[shift], &high.c)))
            return false;
        if (__builtin_add_overflow(a.c, b.c, &r->c)) return false;
        r->e = std::min(a.e, b.e);
        // a sum of zero is -0 only where both are negative
        r->negative = r->c < 0 || (r->c == 0 && a.negative && b.negative);
    }
    return r->c < bound && r->c > -bound && r->e <= kNativeExponent && r->e >= -kNativeExponent;
}

}  // namespace

nb::object arrow_decimal_arith(nb::handle col, nb::handle number, DecimalOp op, bool number_first) {
    if (op == DecimalOp::remainder) return {};
    nb::object decimal = import("decimal").attr("Decimal");
    if (!PyObject_TypeCheck(number.ptr(), (PyTypeObject *)decimal.ptr())) return {};
    ArrowDecimalView view;
    if (!arrow_decimal128_view(col, &view)) return {};
    bool any = false;  // (a column of blanks only is no column of Decimals: its plain view is floats)
    // The search stops at the first value found; later chunks are then passed over without reading
    // their bits.
    for (const ArrowDecimalChunk &chunk : view.chunks)
        for (size_t i = 0; i < chunk.length && !any; ++i) any = !chunk.blank(i);
    if (!any) return {};
    Operand y;
    // Bounding the number's exponent here keeps the exponent sums and differences in exact_result
    // far from int64 overflow.
    if (!decimal_parts(number.ptr(), &y.c, &y.e) || y.e > kNativeExponent || y.e < -kNativeExponent) return {};
    y.negative = truthy(number.attr("is_signed")());
    // Remainder was turned away at the start, so the last branch can only be multiplication.
    binaryfunc apply = op == DecimalOp::add        ? PyNumber_Add
                       : op == DecimalOp::subtract ? PyNumber_Subtract
                                                   : PyNumber_Multiply;
    PyObject **dst;
    nb::object out = new_objects(view.length, &dst);
    nb::object nan = import("numpy").attr("nan");
    size_t row = 0;
    for (const ArrowDecimalChunk &chunk : view.chunks)
        for (size_t i = 0; i < chunk.length; ++i, ++row) {
            nb::object made;
            if (chunk.blank(i)) {
                made = nan;
            } else {
                // The column's scale becomes a negative exponent: 1999 at scale 2 is 1999 *
                // 10**-2. A zero cell counts as positive, as the stored integer has no negative
                // zero.
                Operand x{chunk.value(i), -(int64_t)view.scale, false}, r;
                x.negative = x.c < 0;
                // Operand order matters for subtraction only, but is kept for every operator so
                // that the fallback below sees the same order.
                if (exact_result(number_first ? y : x, number_first ? x : y, op, &r)) {
                    made = decimal_from_parts(r.c, r.e);
                    // The integer coefficient cannot pass on the sign of a zero, so it is put back
                    // here.
                    if (r.c == 0 && r.negative) made = made.attr("copy_negate")();
                } else {
                    nb::object cell = decimal_from_parts(x.c, x.e);
                    PyObject *got = number_first ? apply(number.ptr(), cell.ptr()) : apply(cell.ptr(), number.ptr());
                    if (!got) throw nb::python_error();
                    made = nb::steal(got);
                }
            }
            // The slot takes over the new reference, and whatever it held before is released.
            Py_SETREF(dst[row], made.release().ptr());
        }
    return import("pandas").attr("Series")(out, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                           "copy"_a = false);
}

}  // namespace kit
