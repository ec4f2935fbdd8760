#include "kit/values.h"

#include <cstring>

namespace kit {

using namespace nb::literals;

namespace {

// What a dtype says about a column without looking at its values.
enum class DtypeSays { plain, look, convert, leave };

// The kind letter of a dtype ("i", "f", "O", ...), or 0.
char dtype_kind(nb::handle dtype) {
    PyObject *kind = PyObject_GetAttr(dtype.ptr(), KIT_NAME("kind").ptr());
    if (!kind) {
        PyErr_Clear();
        return 0;
    }
    nb::object k = nb::steal(kind);
    if (!PyUnicode_Check(kind) || PyUnicode_GetLength(kind) != 1) return 0;
    Py_UCS4 c = PyUnicode_ReadChar(kind, 0);
    return c < 128 ? (char)c : 0;
}

// The text dtype a CSV load gives: `str` where pandas keeps texts in a string
// dtype with NaN blanks, the general object dtype on older pandas.
nb::handle csv_text_dtype() {
    static PyObject *dtype = nullptr;
    if (!dtype) {
        nb::object pd = import("pandas");
        dtype = nb::object(pd.attr("Series")(nb::make_tuple(nb::str("a"))).attr("dtype")).release().ptr();
    }
    return dtype;
}

bool is_object_dtype(nb::handle dtype) { return dtype_kind(dtype) == 'O' && is_instance(dtype, import("numpy").attr("dtype")); }

DtypeSays judge_dtype(nb::handle dtype) {
    nb::object np = import("numpy");
    if (is_instance(dtype, np.attr("dtype"))) {
        switch (dtype_kind(dtype)) {
            case 'O': return DtypeSays::look;
            case 'b':
            case 'i':
            case 'u':
            case 'f':
            case 'M':
            case 'm': return DtypeSays::plain;
            default: return DtypeSays::leave;
        }
    }
    nb::object pd = import("pandas");
    if (is_instance(dtype, pd.attr("DatetimeTZDtype"))) return DtypeSays::plain;
    if (is_instance(dtype, pd.attr("StringDtype"))) {
        if (dtype.equal(csv_text_dtype())) return DtypeSays::plain;
        return DtypeSays::convert;
    }
    if (is_instance(dtype, pd.attr("CategoricalDtype")) || is_instance(dtype, pd.attr("ArrowDtype")))
        return DtypeSays::convert;
    static PyObject *masked = nullptr;
    if (!masked) masked = nb::object(import("pandas.core.dtypes.dtypes").attr("BaseMaskedDtype")).release().ptr();
    if (is_instance(dtype, masked)) return DtypeSays::convert;
    return DtypeSays::leave;
}

nb::object astype(nb::handle col, nb::handle dtype) { return col.attr("astype")(dtype); }
nb::object astype(nb::handle col, const char *dtype) { return col.attr("astype")(dtype); }

bool has_blanks(nb::handle col) { return truthy(nb::getattr(col, KIT_NAME("hasnans"))); }

// Whether every blank of a column of objects is a float NaN (rather than
// None, NA or NaT); `present` marks its values that are not blank.
bool blanks_are_nan(nb::handle col, nb::handle present) {
    nb::object blanks = col.attr("to_numpy")()[present.attr("to_numpy")().attr("__invert__")()];
    for (nb::handle v : blanks)
        if (!PyFloat_Check(v.ptr())) return false;
    return true;
}

// Truth values with blanks: objects True and False, NaN for a blank (as a
// CSV load of such a column gives them).
nb::object truths(nb::handle col) {
    if (!has_blanks(col)) return astype(col, "bool");
    nb::object present = col.attr("notna")();
    if (is_object_dtype(nb::getattr(col, KIT_NAME("dtype"))) && blanks_are_nan(col, present)) return nb::borrow(col);
    nb::object objects = astype(col, "object");
    return objects.attr("where")(present, import("numpy").attr("nan"));
}

// Whole numbers: int64 (uint64 where the values are unsigned), float64
// with NaN for blanks.
nb::object whole_numbers(nb::handle col, bool is_unsigned) {
    if (has_blanks(col)) return astype(col, "float64");
    return astype(col, is_unsigned ? "uint64" : "int64");
}

// A column of general objects, by what its values are.
nb::object plain_objects(nb::handle col) {
    nb::object pd = import("pandas");
    nb::object inferred = pd.attr("api").attr("types").attr("infer_dtype")(col, "skipna"_a = true);
    try {
        if (text_is(inferred, "string")) {
            if (is_object_dtype(csv_text_dtype())) return nb::borrow(col);
            return astype(col, csv_text_dtype());
        }
        if (text_is(inferred, "integer")) return whole_numbers(col, false);
        // decimal numbers (what SQL NUMERIC columns load as) read as a CSV load of them does
        if (text_is(inferred, "floating") || text_is(inferred, "mixed-integer-float") ||
            text_is(inferred, "decimal"))
            return astype(col, "float64");
        if (text_is(inferred, "boolean")) return truths(col);
        if (text_is(inferred, "datetime64") || text_is(inferred, "datetime") || text_is(inferred, "date"))
            return pd.attr("to_datetime")(col);
        if (text_is(inferred, "timedelta64") || text_is(inferred, "timedelta"))
            return pd.attr("to_timedelta")(col);
    } catch (nb::python_error &e) {
        // Integers past int64, dates in several zones: they stay objects.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::borrow(col);
}

// An Arrow column by its Arrow type.
nb::object plain_arrow(nb::handle col, nb::handle dtype) {
    nb::object types = import("pyarrow").attr("types");
    nb::object pa_type = dtype.attr("pyarrow_dtype");
    auto is = [&](const char *test) { return truthy(types.attr(test)(pa_type)); };
    if (is("is_integer")) return whole_numbers(col, is("is_unsigned_integer"));
    if (is("is_floating") || is("is_decimal")) return astype(col, "float64");
    if (is("is_boolean")) return truths(col);
    if (is("is_string") || is("is_large_string")) return astype(col, csv_text_dtype());
    if (is("is_timestamp")) {
        nb::object unit = pa_type.attr("unit"), tz = pa_type.attr("tz");
        nb::str name = tz.is_none() ? nb::str("datetime64[{}]").format(unit)
                                    : nb::str("datetime64[{}, {}]").format(unit, tz);
        return astype(col, name);
    }
    if (is("is_date")) return astype(col, "datetime64[s]");  // days, as their Python dates read
    if (is("is_duration")) return astype(col, nb::str("timedelta64[{}]").format(pa_type.attr("unit")));
    if (is("is_dictionary")) return plain_objects(astype(col, "object"));
    return nb::borrow(col);
}

nb::object convert(nb::handle col, nb::handle dtype) {
    nb::object pd = import("pandas");
    if (is_instance(dtype, pd.attr("CategoricalDtype"))) {
        // The categories' values row by row (blanks NaN), then by what they are.
        nb::object values = import("numpy").attr("asarray")(col);
        nb::object plain = pd.attr("Series")(values, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                             "copy"_a = false);
        return plain_column(plain);
    }
    if (is_instance(dtype, pd.attr("ArrowDtype"))) return plain_arrow(col, dtype);
    if (is_instance(dtype, pd.attr("StringDtype"))) return astype(col, csv_text_dtype());
    switch (dtype_kind(dtype)) {  // the nullable numbers and truth values
        case 'i': return whole_numbers(col, false);
        case 'u': return whole_numbers(col, true);
        case 'f': return astype(col, "float64");
        case 'b': return truths(col);
        default: return nb::borrow(col);
    }
}

bool is_series(nb::handle col) { return is_instance(col, import("pandas").attr("Series")); }

}  // namespace

nb::object plain_column(nb::handle col) {
    if (!is_series(col)) return nb::borrow(col);
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    switch (judge_dtype(dtype)) {
        case DtypeSays::plain:
        case DtypeSays::leave: return nb::borrow(col);
        case DtypeSays::look: return plain_objects(col);
        case DtypeSays::convert: return convert(col, dtype);
    }
    return nb::borrow(col);
}

bool is_plain_column(nb::handle col) {
    if (!is_series(col)) return true;
    DtypeSays says = judge_dtype(nb::getattr(col, KIT_NAME("dtype")));
    if (says == DtypeSays::look) return plain_objects(col).is(col);
    return says != DtypeSays::convert;
}

nb::object plain_frame(nb::handle df) {
    nb::object pd = import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr()) return nb::borrow(df);
    nb::object dtypes = nb::getattr(df, KIT_NAME("dtypes"));
    nb::object out;
    Py_ssize_t i = 0;
    for (nb::handle dtype : dtypes.attr("values")) {
        Py_ssize_t at = i++;
        DtypeSays says = judge_dtype(dtype);
        if (says == DtypeSays::plain || says == DtypeSays::leave) continue;
        nb::object col = nb::getattr(df, KIT_NAME("iloc"))[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), at)];
        nb::object plain = plain_column(col);
        if (plain.is(col)) continue;
        if (!out.is_valid()) out = df.attr("copy")("deep"_a = false);
        // by position, and as an array: repeated labels and a repeated index stay as they are
        out.attr("isetitem")(at, nb::getattr(plain, KIT_NAME("array")));
    }
    return out.is_valid() ? out : nb::borrow(df);
}

ValueKind value_kind(nb::handle plain_col) {
    nb::object dtype = nb::getattr(plain_col, KIT_NAME("dtype"));
    nb::object pd = import("pandas");
    if (is_instance(dtype, pd.attr("DatetimeTZDtype"))) return ValueKind::dates;
    if (is_instance(dtype, pd.attr("StringDtype"))) return ValueKind::texts;
    switch (dtype_kind(dtype)) {
        case 'i':
        case 'u':
        case 'f': return ValueKind::numbers;
        case 'b': return ValueKind::truths;
        case 'M': return ValueKind::dates;
        case 'm': return ValueKind::durations;
        case 'O': break;
        default: return ValueKind::other;
    }
    nb::object inferred = pd.attr("api").attr("types").attr("infer_dtype")(plain_col, "skipna"_a = true);
    if (text_is(inferred, "boolean")) return ValueKind::truths;
    if (text_is(inferred, "string")) return ValueKind::texts;
    if (text_is(inferred, "empty")) return ValueKind::blank;
    return ValueKind::other;
}

}  // namespace kit
