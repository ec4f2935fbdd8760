// Whole-column arithmetic over Arrow decimal columns: + - * of such columns
// with each other and with numbers of the formula, a sign before either,
// ABS, NEGATIVE and ROUND to places, computed by Arrow's own decimal kernels
// (which release the GIL), so the result is an Arrow decimal column as
// pandas' own operators give it. A result's precision and scale follow from
// its operands' types alone (Arrow's rules: the larger scale for + and -,
// their sum for *, and digits enough for every value those types hold),
// never from the values, so every partition of a frame and every preview of
// a row gives the same kind, and no result can overflow. A number of the
// formula is the decimal its text writes (19.99 at scale 2, an int at scale
// 0). Past 38 digits a result is a decimal256. Past 76 digits, beside a
// number written with a positive exponent (1E+2: Arrow holds no negative
// scale), and for any other formula, the caller's route computes it. Called
// with the GIL held.
#include "native/wrangle/formulas.h"

#include "kit/arrow_decimals.h"
#include "kit/columns.h"

#include <algorithm>
#include <cstring>

namespace kvt::wrangle {

namespace {

constexpr int kNarrowDigits = 38;  // a decimal128's most
constexpr int kWideDigits = 76;    // a decimal256's most

// An operand: a column (a pyarrow ChunkedArray) or one number (a pyarrow
// Scalar), with its decimal type.
struct Operand {
    nb::object data;
    int precision = 0, scale = 0;
    bool wide = false;  // decimal256
    bool column = false;
};

nb::handle pyarrow() {
    static nb::object pa = kit::import("pyarrow");
    return pa;
}

nb::object decimal_type(int precision, int scale, bool wide) {
    return pyarrow().attr(wide ? "decimal256" : "decimal128")(precision, scale);
}

// The Arrow type's precision and scale into `out`; false for a type that is
// no decimal or has a negative scale, which Arrow's kernels refuse.
bool read_type(nb::handle type, Operand *out) {
    nb::object types = pyarrow().attr("types");
    if (!kit::truthy(types.attr("is_decimal")(type))) return false;
    out->precision = nb::cast<int>(type.attr("precision"));
    out->scale = nb::cast<int>(type.attr("scale"));
    out->wide = kit::truthy(types.attr("is_decimal256")(type));
    return out->scale >= 0;
}

// The class name of a node of the expression's tree (ast.BinOp: "BinOp").
const char *node_name(nb::handle node) {
    const char *name = Py_TYPE(node.ptr())->tp_name, *dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

bool is(nb::handle node, const char *name) { return std::strcmp(node_name(node), name) == 0; }

nb::object op_of(nb::handle node) { return nb::getattr(node, "op"); }

// df['label'] as an Arrow decimal column of the frame (a dictionary of
// decimals read as its values).
bool column_operand(nb::handle df, nb::handle node, Operand *out) {
    nb::object value = nb::getattr(node, "value"), index = nb::getattr(node, "slice");
    if (!is(value, "Name") || !kit::text_is(nb::getattr(value, "id"), "df") || !is(index, "Constant")) return false;
    nb::object label = nb::getattr(index, "value");
    if (!PyUnicode_CheckExact(label.ptr())) return false;
    PyObject *got = PyObject_GetItem(df.ptr(), label.ptr());
    if (!got) throw nb::python_error();
    nb::object col = nb::steal(got);
    nb::object pd = kit::import("pandas");
    if (col.type().ptr() != pd.attr("Series").ptr()) return false;  // (a repeated label gives a frame)
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (!kit::is_instance(dtype, pd.attr("ArrowDtype"))) return false;
    nb::object type = dtype.attr("pyarrow_dtype");
    nb::object data = col.attr("array").attr("__arrow_array__")();
    if (kit::truthy(pyarrow().attr("types").attr("is_dictionary")(type))) {
        type = type.attr("value_type");
        if (!read_type(type, out)) return false;
        data = kit::import("pyarrow.compute").attr("cast")(data, type);
    } else if (!read_type(type, out)) {
        return false;
    }
    out->data = data;
    out->column = true;
    return true;
}

// A number of the formula as the decimal its text writes (`number` reads it,
// an invalid object for anything else), its places its scale; false for one
// written with a positive exponent (1E+2), whose scale Arrow's kernels
// cannot hold, so the caller's route keeps its exponent.
bool number_operand(nb::handle node, const NumberOfFormula &number, Operand *out) {
    nb::object d = number(node);
    if (!d.is_valid() || !kit::truthy(d.attr("is_finite")())) return false;
    nb::object parts = d.attr("as_tuple")();
    int64_t exponent = nb::cast<int64_t>(nb::getattr(parts, "exponent"));
    int64_t count = (int64_t)nb::len(nb::getattr(parts, "digits"));
    if (exponent > 0 || exponent < -kWideDigits || count > kWideDigits) return false;
    out->scale = (int)-exponent;
    out->precision = (int)std::max<int64_t>(count, out->scale);
    out->wide = out->precision > kNarrowDigits;
    out->data = pyarrow().attr("scalar")(d, "type"_a = decimal_type(out->precision, out->scale, out->wide));
    out->column = false;
    return true;
}

// The operand at a decimal256 of its precision and scale.
void widen(Operand &o) {
    if (o.wide) return;
    o.wide = true;
    o.data = o.data.attr("cast")(decimal_type(o.precision, o.scale, true));
}

bool evaluate(nb::handle df, nb::handle node, const NumberOfFormula &number, Operand *out);

// a <op> b by Arrow's kernel, its operands widened to decimal256 first where
// the result's type passes a decimal128's digits.
bool arithmetic(const char *kernel, Operand a, Operand b, Operand *out) {
    int scale, precision;
    if (std::strcmp(kernel, "multiply") == 0) {
        scale = a.scale + b.scale;
        precision = a.precision + b.precision + 1;
    } else {
        scale = std::max(a.scale, b.scale);
        precision = std::max(a.precision - a.scale, b.precision - b.scale) + scale + 1;
    }
    if (precision > kWideDigits) return false;
    if (a.wide || b.wide || precision > kNarrowDigits) {
        widen(a);
        widen(b);
    }
    nb::object r = kit::import("pyarrow.compute").attr(kernel)(a.data, b.data);
    if (!read_type(r.attr("type"), out)) return false;
    out->data = r;
    out->column = a.column || b.column;
    return true;
}

// x at `places` more places as a decimal128 of `precision` digits, written
// from its buffers straight into the new column's (Arrow's cast rescales
// value by value, with checks the types already rule out); an invalid object
// for a number, a decimal256 and a value past its type's digits.
nb::object upscaled(const Operand &x, int places, int precision) {
    if (x.wide || !x.column || precision > kNarrowDigits) return {};
    nb::object pd = kit::import("pandas");
    nb::object col = pd.attr("Series")(pd.attr("arrays").attr("ArrowExtensionArray")(x.data), "copy"_a = false);
    kit::ArrowDecimalView view;
    if (!kit::arrow_decimal128_view(col, &view)) return {};
    size_t n = view.length, blanks = 0;
    void *words = nullptr;
    uint8_t *bits = nullptr;
    nb::object data = kit::new_array(2 * n, "int64", &words);
    nb::object validity = kit::new_array((n + 7) / 8, "uint8", (void **)&bits);
    // (a value within its type's digits times the factor stays within the new type's)
    const __int128 factor = (__int128)kit::powers_of_ten()[places];
    const __int128 bound = (__int128)kit::powers_of_ten()[x.precision];
    bool past = false;
    {
        nb::gil_scoped_release quiet;
        auto *out = static_cast<uint8_t *>(words);
        std::memset(bits, 0, (n + 7) / 8);
        size_t row = 0;
        for (const kit::ArrowDecimalChunk &c : view.chunks) {
            // the values, a blank's too (whatever its slot holds), then the validity bits
            bool wild = false;
            for (size_t i = 0; i < c.length; ++i) {
                __int128 v = c.value(i);
                wild |= v >= bound || v <= -bound;
                v = (__int128)((unsigned __int128)v * (unsigned __int128)factor);
                std::memcpy(out + 16 * (row + i), &v, 16);
            }
            if (!c.validity && row % 8 == 0) {
                std::memset(bits + row / 8, 0xff, c.length / 8);
                for (size_t i = c.length / 8 * 8; i < c.length; ++i)
                    bits[(row + i) >> 3] |= (uint8_t)(1u << ((row + i) & 7));
            } else if (c.offset % 8 == 0 && row % 8 == 0) {
                std::memcpy(bits + row / 8, c.validity + c.offset / 8, (c.length + 7) / 8);
                // (the last byte's bits past the chunk are the next chunk's rows)
                if (c.length % 8) bits[(row + c.length) / 8] &= (uint8_t)((1u << (c.length % 8)) - 1);
            } else {
                for (size_t i = 0; i < c.length; ++i)
                    if (!c.blank(i)) bits[(row + i) >> 3] |= (uint8_t)(1u << ((row + i) & 7));
            }
            for (size_t i = 0; wild && i < c.length; ++i) {
                __int128 v = c.value(i);
                past |= !c.blank(i) && (v >= bound || v <= -bound);
            }
            row += c.length;
        }
        size_t held = 0;
        for (size_t b = 0; b < (n + 7) / 8; ++b) held += (size_t)__builtin_popcount(bits[b]);
        blanks = n - held;
    }
    if (past) return {};
    nb::handle pa = pyarrow();
    nb::object type = decimal_type(precision, x.scale + places, false);
    nb::list buffers;
    buffers.append(blanks ? nb::object(pa.attr("py_buffer")(validity)) : nb::none());
    buffers.append(pa.attr("py_buffer")(data));
    nb::object array = pa.attr("Array").attr("from_buffers")(type, n, buffers, "null_count"_a = blanks);
    return pa.attr("chunked_array")(nb::make_tuple(array), type);
}

// ROUND(x, d) as the language rounds a Decimal (ties to even) to d >= 0
// places, d its scale: the digits kept past a decimal128's widened first, as
// Arrow's kernel keeps its input's type (99.99 rounds to 100.0).
bool round_places(Operand x, nb::handle places, Operand *out) {
    if (!is(places, "Constant")) return false;
    nb::object given = nb::getattr(places, "value");
    int past = 0;
    long long d = PyLong_CheckExact(given.ptr()) ? PyLong_AsLongLongAndOverflow(given.ptr(), &past) : -1;
    if (past || d < 0 || d > kWideDigits) return false;
    int scale = (int)d, precision = d >= x.scale ? x.precision + (scale - x.scale) : x.precision - x.scale + scale + 1;
    if (precision > kWideDigits) return false;
    bool wide = x.wide || precision > kNarrowDigits;
    // (every cast here is exact without Arrow's checks: each type holds every value it is given, and digits
    // a rescale drops are zeros)
    nb::object pc = kit::import("pyarrow.compute"), data = x.data;
    if (d < x.scale) {
        // (room for the carry before rounding, which Arrow's kernel does not make)
        int room = x.precision + 1;
        data = pc.attr("cast")(data, decimal_type(room, x.scale, x.wide || room > kNarrowDigits), "safe"_a = false);
        data = pc.attr("round")(data, "ndigits"_a = d, "round_mode"_a = "half_to_even");
    }
    out->data = d > x.scale ? upscaled(x, scale - x.scale, precision) : nb::object();
    if (!out->data.is_valid())
        out->data = pc.attr("cast")(data, decimal_type(precision, scale, wide), "safe"_a = false);
    out->precision = precision;
    out->scale = scale;
    out->wide = wide;
    out->column = x.column;
    return true;
}

// ABS(x), NEGATIVE(x) and ROUND(x, d), written WrangleC2.kvt_<name>_fast(engine, rows, x[, d]).
bool function_call(nb::handle df, nb::handle node, const NumberOfFormula &number, Operand *out) {
    nb::object func = nb::getattr(node, "func"), args = nb::getattr(node, "args");
    if (!is(func, "Attribute") || nb::len(nb::getattr(node, "keywords")) != 0) return false;
    nb::object owner = nb::getattr(func, "value"), name = nb::getattr(func, "attr");
    if (!is(owner, "Name") || !kit::text_is(nb::getattr(owner, "id"), "WrangleC2")) return false;
    size_t n = nb::len(args);
    bool round = kit::text_is(name, "kvt_round_fast");
    const char *kernel = kit::text_is(name, "kvt_abs_fast")        ? "abs"
                         : kit::text_is(name, "kvt_negative_fast") ? "negate"
                                                                   : nullptr;
    if (n != (round ? 4u : 3u) || (!kernel && !round)) return false;
    Operand x;
    if (!evaluate(df, args[2], number, &x)) return false;
    if (round) return round_places(x, args[3], out);
    // (neither changes a decimal's type: its range is symmetric)
    *out = x;
    out->data = kit::import("pyarrow.compute").attr(kernel)(x.data);
    return true;
}

bool evaluate(nb::handle df, nb::handle node, const NumberOfFormula &number, Operand *out) {
    if (is(node, "Subscript")) return column_operand(df, node, out);
    if (is(node, "Constant")) return number_operand(node, number, out);
    if (is(node, "UnaryOp")) {
        nb::object op = op_of(node);
        if (!is(op, "USub") && !is(op, "UAdd")) return false;
        nb::object operand = nb::getattr(node, "operand");
        if (is(operand, "Constant")) return number_operand(node, number, out);
        if (!evaluate(df, operand, number, out)) return false;
        // (a decimal's negation stays within its precision)
        if (is(op, "USub")) out->data = kit::import("pyarrow.compute").attr("negate")(out->data);
        return true;
    }
    if (is(node, "BinOp")) {
        nb::object op = op_of(node);
        const char *kernel = is(op, "Add") ? "add" : is(op, "Sub") ? "subtract" : is(op, "Mult") ? "multiply" : nullptr;
        Operand a, b;
        if (!kernel || !evaluate(df, nb::getattr(node, "left"), number, &a) ||
            !evaluate(df, nb::getattr(node, "right"), number, &b))
            return false;
        return arithmetic(kernel, a, b, out);
    }
    if (is(node, "Call")) return function_call(df, node, number, out);
    return false;
}

// Whether an Arrow decimal column (or a dictionary of them) is among the
// columns a formula reads (None where the frame has no such column).
bool reads_arrow_decimals(nb::handle columns) {
    nb::object pd = kit::import("pandas"), arrow = pd.attr("ArrowDtype"), series = pd.attr("Series");
    // (pyarrow is imported only once an Arrow column is met: the package runs without it)
    nb::object types;
    for (nb::handle col : columns) {
        if (col.type().ptr() != series.ptr()) continue;  // none, or a repeated label's columns
        nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
        if (!kit::is_instance(dtype, arrow)) continue;
        if (!types.is_valid()) types = pyarrow().attr("types");
        nb::object type = dtype.attr("pyarrow_dtype");
        if (kit::truthy(types.attr("is_dictionary")(type))) type = type.attr("value_type");
        if (kit::truthy(types.attr("is_decimal")(type))) return true;
    }
    return false;
}

}  // namespace

nb::object arrow_decimal_formula(nb::handle df, nb::handle columns, nb::handle expression,
                                 const NumberOfFormula &number) {
    if (!reads_arrow_decimals(columns)) return {};
    try {
        nb::object body = nb::getattr(kit::import("ast").attr("parse")(expression, "mode"_a = "eval"), "body");
        Operand r;
        if (!evaluate(df, body, number, &r) || !r.column) return {};
        nb::object pd = kit::import("pandas");
        return pd.attr("Series")(pd.attr("arrays").attr("ArrowExtensionArray")(r.data),
                                 "index"_a = nb::getattr(df, KIT_NAME("index")), "copy"_a = false);
    } catch (nb::python_error &e) {
        // (a column or number Arrow refuses: the caller's route computes and words it)
        if (!e.matches(PyExc_Exception)) throw;
        return {};
    }
}

}  // namespace kvt::wrangle
