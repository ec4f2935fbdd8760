// Value steps: replace one recorded value of a column, and drop, fill or
// interpolate missing values. Both work on the plain kind of the column's
// values and read a recorded value as a value of that kind (a number, a truth
// value, a date), so that a fill keeps the type of the values it stands among.
#include "native/wrangle/wrangle.h"

#include "kit/arrow_decimals.h"
#include "kit/columns.h"
#include "kit/exact.h"
#include "kit/statements.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace kvt::wrangle {

namespace {

using kit::ValueKind;

// The most digits a whole number written with places or an exponent is read
// into an int from (the language's own bound on the digits of an int's text).
constexpr long kMostWholeDigits = 4300;

// A text of a whole number written with places or an exponent ("7.0", "1e3")
// as the int it is, for a column of whole numbers; `value` itself otherwise.
nb::object whole_of_text(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return nb::borrow(value);
    nb::object exact = kit::number_of_text(value);
    if (!exact.is_valid() || PyLong_Check(exact.ptr())) return nb::borrow(value);
    if (nb::cast<long>(exact.attr("adjusted")()) > kMostWholeDigits ||
        !kit::truthy(exact.attr("__eq__")(exact.attr("to_integral_value")())))
        return nb::borrow(value);
    return nb::int_(exact);
}

// Whether a plain column of numbers holds whole numbers only (in an integer
// kind, or as Python ints).
bool holds_whole_numbers(nb::handle column) {
    nb::object kind = nb::getattr(column.attr("dtype"), KIT_NAME("kind"));
    if (kit::text_is(kind, "i") || kit::text_is(kind, "u")) return true;
    return kit::text_is(kind, "O") &&
           kit::text_is(kit::import("pandas.api.types").attr("infer_dtype")(column, "skipna"_a = true), "integer");
}

// A recorded value read as the column's values are: numbers through the
// column's own scalar type (a recorded "3" becomes the int64 3 in an int64 or
// Int64 column, 3.0 in a float64 one), as a Python int or a Decimal where the
// column holds those exactly; in whole numbers with blanks (nullable, Arrow
// or Python ints, which read as float64 where it holds them) "7.0" is the 7
// it is, as float64 reads it, while numpy's own integers take int's reading; truth values from their text ("false" and "0"
// in any case are false, any other text true), dates as timestamps in the
// column's zone, durations as time spans; anything else as recorded. A value
// the kind cannot read raises the reading's own error.
nb::object read_recorded(nb::handle value, nb::handle column, ValueKind kind, int float_bytes = 8) {
    switch (kind) {
        case ValueKind::numbers: {
            nb::object dtype = column.attr("dtype");
            nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
            if (!kit::text_is(kind, "O")) {
                bool whole = (kit::text_is(kind, "i") || kit::text_is(kind, "u")) &&
                             !kit::is_instance(dtype, kit::import("numpy").attr("dtype"));
                if (float_bytes == 8 && kit::text_is(kind, "f")) {
                    // a text no float holds as it writes it is the number it is
                    // (a whole one past 2**53, a Decimal)
                    nb::object exact = PyUnicode_Check(value.ptr()) ? kit::number_of_text(value) : nb::object();
                    if (exact.is_valid() && PyLong_Check(exact.ptr()) &&
                        kit::truthy(exact.attr("__abs__")().attr("__gt__")(nb::int_(1LL << 53))))
                        return exact;
                    if (exact.is_valid() && !PyLong_Check(exact.ptr())) {
                        nb::object as_float = nb::float_(exact);
                        if (!std::isfinite(PyFloat_AS_DOUBLE(as_float.ptr())) ||
                            !py_eq(kit::decimal_of_float(as_float), exact))
                            return exact;
                    }
                }
                nb::object number = dtype.attr("type")(whole ? whole_of_text(value) : nb::borrow(value));
                // a float32 column's values are float32 numbers widened: a
                // recorded number is compared at that precision
                if (float_bytes < 8 && kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "f"))
                    number = dtype.attr("type")(kit::import("numpy").attr(float_bytes == 4 ? "float32" : "float16")(number));
                return number;
            }
            nb::object inferred = kit::import("pandas.api.types").attr("infer_dtype")(column, "skipna"_a = true);
            if (kit::text_is(inferred, "decimal")) return kit::import("decimal").attr("Decimal")(value);
            return kit::import("builtins").attr("int")(whole_of_text(value));
        }
        case ValueKind::truths: {
            nb::object lowered = value.attr("lower")();
            return nb::bool_(!kit::text_is(lowered, "false") && !kit::text_is(lowered, "0"));
        }
        case ValueKind::dates: {
            nb::object stamp = kit::import("pandas").attr("Timestamp")(value);
            nb::object zone = nb::getattr(column.attr("dtype"), "tz", nb::none());
            if (!zone.is_none() && nb::getattr(stamp, "tzinfo", nb::none()).is_none())
                stamp = stamp.attr("tz_localize")(zone);
            return stamp;
        }
        case ValueKind::durations: return kit::import("pandas").attr("Timedelta")(value);
        default: return nb::borrow(value);
    }
}

bool is_pandas_frame(nb::handle df) { return kit::is_instance(df, kit::import("pandas").attr("DataFrame")); }

// A changed column in the plain kind of what it now holds (truth values whose
// blanks were filled become a bool column, as a CSV load would give them).
nb::object settled(nb::handle column) { return kit::plain_column(column); }

// Whether two plain columns hold the same values, blanks alike.
bool same_values(nb::handle a, nb::handle b) {
    if (nb::len(a) != nb::len(b)) return false;
    auto floats = [](nb::handle c) {
        nb::object dtype = c.attr("dtype");
        nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
        return kit::text_is(kind, "f");
    };
    // floats beside exact numbers compare as Python numbers, exactly (a float
    // comparison would take 2**53 + 1 for 2**53)
    if (floats(a) != floats(b))
        return same_values(a.attr("astype")("object"), b.attr("astype")("object").attr("set_axis")(a.attr("index")));
    nb::object equal = a.attr("eq")(b).attr("fillna")(false).attr("astype")("bool");
    nb::object both_blank = a.attr("isna")() & b.attr("isna")();
    return kit::truthy((equal | both_blank).attr("all")());
}

// The changed column in the kind the column had, where that kind holds every
// value of `changed` (the column's plain values, the rows `rows` changed);
// else `changed` itself. A category gains the new values as categories.
nb::object in_own_kind(nb::handle original, nb::handle changed, nb::handle rows) {
    nb::object dtype = original.attr("dtype");
    if (dtype.equal(changed.attr("dtype"))) return nb::borrow(changed);
    auto attempt = [&](nb::handle column) -> nb::object {
        try {
            nb::object kept = column.attr("mask")(rows, changed);
            if (kept.attr("dtype").equal(column.attr("dtype")) && same_values(kit::plain_column(kept), changed))
                return kept;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return nb::object();
    };
    nb::object kept = attempt(original);
    if (kept.is_valid()) return kept;
    if (kit::is_instance(dtype, kit::import("pandas").attr("CategoricalDtype"))) {
        try {
            nb::object added = changed[rows].attr("dropna")().attr("unique")();
            nb::object known = original.attr("cat").attr("categories");
            nb::object grown = original.attr("cat").attr("add_categories")(
                added[~kit::import("numpy").attr("isin")(added, known)]);
            kept = attempt(grown);
            if (kept.is_valid()) return kept;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return nb::borrow(changed);
}

// The column with `rows` set to `value` (a blank when None), in the plain
// kind that holds the result: a whole number column that cannot hold a
// decimal value, or a fill no kind of its own takes, becomes objects read by
// what they are.
nb::object set_rows(nb::handle plain, nb::handle rows, nb::handle value) {
    nb::object fill = value.is_none() ? kit::import("numpy").attr("nan") : nb::borrow(value);
    // whole numbers take a blank or a decimal as objects, never through
    // float64, which would change those past 2**53
    nb::object np = kit::import("numpy");
    bool whole = kit::is_instance(plain.attr("dtype"), np.attr("dtype")) &&
                 kit::text_is(nb::getattr(plain.attr("dtype"), KIT_NAME("kind")), "i");
    bool whole_value =
        !PyBool_Check(fill.ptr()) && (PyLong_Check(fill.ptr()) || kit::is_instance(fill, np.attr("integer")));
    // nor does float64 take an int past 2**53: the column reads again by what it then holds
    bool past_float = PyLong_Check(fill.ptr()) && !PyBool_Check(fill.ptr()) &&
                      kit::text_is(nb::getattr(plain.attr("dtype"), KIT_NAME("kind")), "f") &&
                      kit::truthy(nb::int_(fill).attr("__abs__")().attr("__gt__")(nb::int_(1LL << 53)));
    if (past_float) {  // whole numbers as float64 (within 2**53) take it as Int64 where it holds it
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(fill.ptr(), &overflow);
        nb::object present = plain.attr("dropna")();
        if (!overflow && kit::truthy(present.attr("mod")(1).attr("eq")(0).attr("all")()))
            return settled(plain.attr("astype")("Int64").attr("mask")(rows, fill));
    }
    if ((!whole || whole_value) && !past_float) {
        try {
            return settled(plain.attr("mask")(rows, fill));
        } catch (nb::python_error &e) {
            // (a whole number past the kind's range goes into objects too)
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        }
    }
    return settled(plain.attr("astype")("object").attr("mask")(rows, fill));
}

// ---------------------------------------------------------------- updates in the column's own kind
//
// Most updates need not read the whole column in its plain kind: where the
// column's own kind holds the recorded values (numbers in a numeric dtype,
// categories, texts, objects of one scalar type) the rows are compared and
// replaced there, as pandas' replace would, and the column keeps its kind.

nb::handle decimal_type() {
    static PyObject *type = nb::object(kit::import("decimal").attr("Decimal")).release().ptr();
    return type;
}

nb::object nan_value() { return kit::import("numpy").attr("nan"); }

// A recorded value as an exact number: a text as kit::number_of_text reads
// it, a Python int, a finite float or Decimal as it is; invalid otherwise.
nb::object exact_recorded(nb::handle value) {
    PyObject *p = value.ptr();
    if (PyUnicode_Check(p)) return kit::number_of_text(value);
    if (PyBool_Check(p)) return nb::object();
    if (PyLong_Check(p)) return nb::borrow(value);
    if (PyFloat_Check(p)) return std::isfinite(PyFloat_AS_DOUBLE(p)) ? nb::borrow(value) : nb::object();
    if (kit::is_instance(value, decimal_type()) && kit::truthy(value.attr("is_finite")())) return nb::borrow(value);
    return nb::object();
}

bool is_float(nb::handle v) { return PyFloat_Check(v.ptr()); }
bool is_decimal(nb::handle v) { return kit::is_instance(v, decimal_type()); }

// How a numeric dtype stores its numbers (numpy, nullable or Arrow).
struct NumberStore {
    enum { none, ints, floats } store = none;
    int bits = 0;
    bool is_unsigned = false;
    bool holds_blank = true;
};

NumberStore number_store(nb::handle dtype) {
    NumberStore st;
    nb::object pd = kit::import("pandas");
    nb::object np_dtype;
    if (kit::is_instance(dtype, kit::import("numpy").attr("dtype"))) {
        np_dtype = nb::borrow(dtype);
        st.holds_blank = false;
    } else if (kit::is_instance(dtype, kit::import("pandas.core.dtypes.dtypes").attr("BaseMaskedDtype"))) {
        np_dtype = dtype.attr("numpy_dtype");
    } else if (kit::is_instance(dtype, pd.attr("ArrowDtype"))) {
        nb::object types = kit::import("pyarrow").attr("types");
        nb::object pa_type = dtype.attr("pyarrow_dtype");
        bool integer = kit::truthy(types.attr("is_integer")(pa_type));
        if (!integer && !kit::truthy(types.attr("is_floating")(pa_type))) return st;
        st.store = integer ? NumberStore::ints : NumberStore::floats;
        st.bits = nb::cast<int>(pa_type.attr("bit_width"));
        st.is_unsigned = integer && kit::truthy(types.attr("is_unsigned_integer")(pa_type));
        return st;
    } else {
        return st;
    }
    nb::object kind = np_dtype.attr("kind");
    st.bits = 8 * nb::cast<int>(np_dtype.attr("itemsize"));
    if (kit::text_is(kind, "i") || kit::text_is(kind, "u")) {
        st.store = NumberStore::ints;
        st.is_unsigned = kit::text_is(kind, "u");
    } else if (kit::text_is(kind, "f") && st.bits <= 64) {  // a long double is left to the plain view
        st.store = NumberStore::floats;
        st.holds_blank = true;
    }
    return st;
}

// The bytes of the floats a column keeps (4 for float32, its categories' for a category), 8 for anything else.
int float_bytes(nb::handle dtype) {
    if (kit::is_instance(dtype, kit::import("pandas").attr("CategoricalDtype")))
        return float_bytes(dtype.attr("categories").attr("dtype"));
    NumberStore st = number_store(dtype);
    return st.store == NumberStore::floats ? st.bits / 8 : 8;
}

// An exact number as a float of `bits` bits (widened to a Python float).
nb::object float_of(nb::handle exact, int bits) {
    nb::object f = nb::float_(exact);
    if (bits == 32) return nb::float_(kit::import("numpy").attr("float32")(f));
    if (bits == 16) return nb::float_(kit::import("numpy").attr("float16")(f));
    return f;
}

// The exact number as a value of the store: an int within its range (none
// outside it: `outside` is set), a float at its precision; invalid where the
// store cannot take it (a decimal for whole numbers).
nb::object in_store(nb::handle exact, const NumberStore &st, bool *outside) {
    if (st.store == NumberStore::floats) {
        nb::object f = float_of(exact, st.bits);
        if (!std::isfinite(nb::cast<double>(f))) return nb::object();
        return f;
    }
    nb::object whole;
    if (PyLong_Check(exact.ptr())) whole = nb::borrow(exact);
    else if (is_float(exact) && std::floor(PyFloat_AS_DOUBLE(exact.ptr())) == PyFloat_AS_DOUBLE(exact.ptr()))
        whole = nb::int_(exact);
    else
        return nb::object();
    nb::object low, high;
    if (st.is_unsigned) {
        low = nb::int_(0);
        high = nb::int_(st.bits >= 64 ? UINT64_MAX : (uint64_t(1) << st.bits) - 1);
    } else {
        int64_t top = st.bits >= 64 ? INT64_MAX : (int64_t(1) << (st.bits - 1)) - 1;
        low = nb::int_(-top - 1);
        high = nb::int_(top);
    }
    *outside = PyObject_RichCompareBool(whole.ptr(), low.ptr(), Py_LT) == 1 ||
               PyObject_RichCompareBool(whole.ptr(), high.ptr(), Py_GT) == 1;
    if (PyErr_Occurred()) throw nb::python_error();
    return whole;
}

// The rows of `own` that hold `value` (its blanks when `value` is invalid), as a numpy bool array.
nb::object rows_holding(nb::handle own, nb::handle value) {
    nb::object found = value.is_valid() ? own.attr("eq")(value) : own.attr("isna")();
    return found.attr("to_numpy")("dtype"_a = "bool", "na_value"_a = false);
}

// `own` with `rows` set to `value` (a blank when invalid), when it keeps its dtype; else invalid.
nb::object masked(nb::handle own, nb::handle rows, nb::handle value) {
    nb::object result = value.is_valid() ? own.attr("mask")(rows, value) : own.attr("mask")(rows);
    return result.attr("dtype").equal(own.attr("dtype")) ? result : nb::object();
}

// Numbers in a numeric dtype: the recorded numbers read exactly, then as the
// dtype holds them (a float32 column compares at float32 precision).
nb::object update_numbers(nb::handle own, const NumberStore &st, nb::handle old_value, nb::handle new_value) {
    nb::object old_v, new_v;
    bool old_outside = false, new_outside = false;
    if (!old_value.is_none()) {
        nb::object exact = exact_recorded(old_value);
        if (!exact.is_valid() || !(old_v = in_store(exact, st, &old_outside)).is_valid()) return nb::object();
    }
    if (!new_value.is_none()) {
        nb::object exact = exact_recorded(new_value);
        if (!exact.is_valid() || !(new_v = in_store(exact, st, &new_outside)).is_valid() || new_outside)
            return nb::object();
        // a value the column's floats would round (0.1 in float32) widens it instead
        if (st.store == NumberStore::floats && st.bits < 64 && !py_eq(new_v, nb::float_(exact))) return nb::object();
        // and so does a text no float holds as it writes it (1234567890123456789.5, 2**53 + 1)
        if (st.store == NumberStore::floats && PyUnicode_Check(new_value.ptr()) && !py_eq(new_v, exact) &&
            (PyLong_Check(exact.ptr()) || !py_eq(kit::decimal_of_float(nb::float_(exact)), exact)))
            return nb::object();
    } else if (!st.holds_blank) {
        return nb::object();
    }
    if (old_outside) return nb::borrow(own);  // no value of the column is it
    try {
        nb::object rows = rows_holding(own, old_v);
        if (!kit::truthy(rows.attr("any")())) return nb::borrow(own);
        return masked(own, rows, new_v);
    } catch (nb::python_error &e) {  // a scalar the library cannot compare here (2**63 beside Arrow uint64)
        if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_TypeError)) throw;
    }
    return nb::object();
}

// A recorded number beside Arrow decimals or a category of Decimals as the
// Decimal it is written as (a float 19.99 is the decimal 19.99, as beside a
// column of Decimals; a text as Decimal reads it); an invalid object for
// anything else or not finite.
nb::object recorded_decimal(nb::handle value) {
    PyObject *p = value.ptr();
    nb::object d;
    if (PyBool_Check(p)) return d;
    if (PyLong_Check(p)) {
        d = nb::borrow(decimal_type())(value);
    } else if (PyFloat_Check(p)) {
        if (std::isfinite(PyFloat_AS_DOUBLE(p))) d = kit::decimal_of_float(value);
    } else if (is_decimal(value)) {
        d = nb::borrow(value);
    } else if (PyUnicode_Check(p)) {
        PyObject *read = PyObject_CallOneArg(decimal_type().ptr(), p);
        if (!read) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            PyErr_Clear();  // the general route words it
            return d;
        }
        d = nb::steal(read);
    }
    if (d.is_valid() && !kit::truthy(d.attr("is_finite")())) return nb::object();
    return d;
}

// Whether a dtype is Arrow's of decimals, or of a dictionary of them.
bool arrow_decimals_kind(nb::handle dtype) {
    if (kit::arrow_decimal_dtype(dtype)) return true;
    if (!kit::is_instance(dtype, kit::import("pandas").attr("ArrowDtype"))) return false;
    nb::object types = kit::import("pyarrow").attr("types"), pa_type = dtype.attr("pyarrow_dtype");
    return kit::truthy(types.attr("is_dictionary")(pa_type)) &&
           kit::truthy(types.attr("is_decimal")(pa_type.attr("value_type")));
}

// Whether a column holds only decimals in a kind that reads a float as the
// float itself: Arrow decimals, or a category whose categories are Decimals
// or Arrow decimals (a category of Decimals beside floats keeps its floats).
bool decimals_kind(nb::handle dtype) {
    if (arrow_decimals_kind(dtype)) return true;
    if (!kit::is_instance(dtype, kit::import("pandas").attr("CategoricalDtype"))) return false;
    nb::object categories = dtype.attr("categories");
    if (arrow_decimals_kind(categories.attr("dtype"))) return true;
    return kit::is_decimal_column(kit::import("pandas").attr("Series")(categories, "copy"_a = false));
}

// A category of numbers, Decimals or texts: only the codes change (or the
// categories, where the old value's category is renamed to a new value); a
// new value joins the categories in their own kind. The recorded numbers are
// read as update_numbers reads them, at the categories' precision; beside
// Decimals as the decimals they are written as.
nb::object update_category(nb::handle own, nb::handle old_value, nb::handle new_value) {
    nb::object np = kit::import("numpy"), pd = kit::import("pandas");
    nb::object cat = own.attr("array");  // the Categorical itself: its codes without a Series around them
    nb::object categories = cat.attr("categories");
    nb::object cat_dtype = categories.attr("dtype");
    NumberStore st = number_store(cat_dtype);
    bool texts = st.store == NumberStore::none &&
                 (kit::is_instance(cat_dtype, pd.attr("StringDtype")) ||
                  kit::text_is(kit::import("pandas.api.types").attr("infer_dtype")(categories), "string"));
    bool decimals = st.store == NumberStore::none && !texts && decimals_kind(own.attr("dtype"));
    if (st.store == NumberStore::none && !texts && !decimals) return nb::object();
    bool old_outside = false, new_outside = false;
    nb::object old_v, new_v;
    if (!old_value.is_none()) {
        if (texts) old_v = nb::borrow(old_value);
        else if (decimals) old_v = recorded_decimal(old_value);
        else if (nb::object exact = exact_recorded(old_value); exact.is_valid()) old_v = in_store(exact, st, &old_outside);
        if (!old_v.is_valid()) return nb::object();
    }
    if (!new_value.is_none()) {
        if (texts) {
            if (PyUnicode_Check(new_value.ptr())) new_v = nb::borrow(new_value);
        } else if (decimals) {
            new_v = recorded_decimal(new_value);
        } else if (nb::object exact = exact_recorded(new_value); exact.is_valid()) {
            new_v = in_store(exact, st, &new_outside);
            if (new_v.is_valid() && st.store == NumberStore::floats && !py_eq(new_v, nb::float_(exact)))
                new_v = nb::object();  // a float the categories would round: they widen instead
        }
        if (!new_v.is_valid() || new_outside) return nb::object();
    }
    if (old_outside) return nb::borrow(own);
    auto position = [&](nb::handle v) -> Py_ssize_t {
        if (decimals) {  // looked up by hash (equal Decimals hash alike): no Python comparison per category
            nb::list one;
            one.append(v);
            return nb::cast<Py_ssize_t>(categories.attr("get_indexer")(one)[nb::int_(0)]);
        }
        nb::object at = np.attr("flatnonzero")(categories.attr("__eq__")(v));
        return nb::len(at) ? nb::cast<Py_ssize_t>(at[0]) : -1;
    };
    Py_ssize_t at = -1;
    if (old_v.is_valid() && (at = position(old_v)) < 0) return nb::borrow(own);
    nb::object codes = cat.attr("codes");
    nb::object rows = codes.attr("__eq__")(nb::int_(at));  // -1: the blanks
    if (!kit::truthy(rows.attr("any")())) return nb::borrow(own);
    Py_ssize_t code = new_v.is_valid() ? position(new_v) : -1;
    if (new_v.is_valid() && code < 0) {
        nb::list one;
        one.append(new_v);
        nb::object added;
        try {
            added = pd.attr("Index")(one, "dtype"_a = cat_dtype);
        } catch (nb::python_error &e) {
            // Arrow categories refuse a Decimal past their scale or precision: the general route writes it
            if (!decimals || !e.matches(PyExc_ValueError)) throw;
            return nb::object();
        }
        if (at >= 0) {  // every row of the old category takes the new value: the category is renamed
            nb::object renamed = categories.attr("delete")(at).attr("insert")(at, added[nb::int_(0)]);
            if (!renamed.attr("dtype").equal(cat_dtype)) return nb::object();
            return own.attr("cat").attr("rename_categories")(renamed);
        }
        nb::object grown = categories.attr("append")(added);
        if (!grown.attr("dtype").equal(cat_dtype)) return nb::object();
        categories = grown;
        code = (Py_ssize_t)nb::len(categories) - 1;
    }
    nb::object code_type = np.attr("result_type")(codes.attr("dtype"), np.attr("min_scalar_type")(nb::int_(code)));
    nb::object new_codes = codes.attr("astype")(code_type);  // a copy
    np.attr("putmask")(new_codes, rows, nb::int_(code));
    nb::object result = pd.attr("Categorical").attr("from_codes")(
        new_codes, "categories"_a = categories, "ordered"_a = cat.attr("ordered"), "validate"_a = false);
    return pd.attr("Series")(result, "index"_a = own.attr("index"), "name"_a = own.attr("name"), "copy"_a = false);
}

// Texts in a text dtype: compared as recorded; the new value must be a text.
nb::object update_texts(nb::handle own, nb::handle old_value, nb::handle new_value) {
    if (!new_value.is_none() && !PyUnicode_Check(new_value.ptr())) return nb::object();
    nb::object rows = rows_holding(own, old_value.is_none() ? nb::object() : nb::borrow(old_value));
    if (!kit::truthy(rows.attr("any")())) return nb::borrow(own);
    return masked(own, rows, new_value.is_none() ? nb::object() : nb::borrow(new_value));
}

// What the values of an object column of numbers are, as scalars.
enum class Scalars { ints, decimals, floats, mixed };

Scalars scalars_of(nb::handle inferred) {
    if (kit::text_is(inferred, "integer")) return Scalars::ints;
    if (kit::text_is(inferred, "decimal")) return Scalars::decimals;
    if (kit::text_is(inferred, "floating") || kit::text_is(inferred, "mixed-integer-float")) return Scalars::floats;
    return Scalars::mixed;
}

// An exact number as a scalar of the kind an object column's numbers are:
// an int among ints (where it is whole), a Decimal among Decimals, a float
// among floats; so that a later sum or save reads the column as before.
nb::object object_scalar(Scalars scalars, nb::handle exact) {
    switch (scalars) {
        case Scalars::floats: return nb::float_(exact);
        case Scalars::decimals:
            if (is_float(exact)) return nb::borrow(decimal_type())(nb::repr(exact));
            return nb::borrow(decimal_type())(exact);
        default: break;
    }
    if (is_float(exact) && std::floor(PyFloat_AS_DOUBLE(exact.ptr())) == PyFloat_AS_DOUBLE(exact.ptr()) &&
        std::fabs(PyFloat_AS_DOUBLE(exact.ptr())) <= 9007199254740992.0)
        return nb::int_(exact);
    if (is_decimal(exact) && kit::truthy(exact.attr("__eq__")(exact.attr("to_integral_value")())))
        return nb::int_(exact);
    return nb::borrow(exact);
}

Scalars object_scalars(nb::handle own) {
    return scalars_of(kit::import("pandas.api.types").attr("infer_dtype")(own, "skipna"_a = true));
}

// Whether a Decimal of the column has places (2.50, not 2 or 1E+3), up to the first that does.
bool has_places(nb::handle own) {
    kit::ObjectCells cells;
    kit::any_cells(own.attr("to_numpy")("dtype"_a = "object"), &cells);
    for (size_t i = 0; i < cells.n; ++i)
        if (is_decimal(cells.cells[i]) && kit::decimal_has_places(cells.cells[i])) return true;
    return false;
}

// Objects of one scalar kind: ints, Decimals, floats or texts.
nb::object update_objects(nb::handle own, nb::handle old_value, nb::handle new_value) {
    nb::object inferred = kit::import("pandas.api.types").attr("infer_dtype")(own, "skipna"_a = true);
    if (kit::text_is(inferred, "string")) {
        if (!new_value.is_none() && !PyUnicode_Check(new_value.ptr())) return nb::object();
        nb::object rows = rows_holding(own, old_value.is_none() ? nb::object() : nb::borrow(old_value));
        if (!kit::truthy(rows.attr("any")())) return nb::borrow(own);
        return masked(own, rows, new_value.is_none() ? nan_value() : nb::borrow(new_value));
    }
    Scalars scalars = scalars_of(inferred);
    if (scalars == Scalars::mixed || kit::text_is(inferred, "mixed-integer-float")) return nb::object();
    int places = -1;  // whether a Decimal of the column has places, looked into once
    auto read = [&](nb::handle value) -> nb::object {
        nb::object exact = exact_recorded(value);
        if (!exact.is_valid()) return nb::object();
        // a decimal among ints, or among Decimals that are all whole (which the
        // view reads as whole numbers, refusing a decimal): the plain values decide
        if (scalars == Scalars::ints && !PyLong_Check(exact.ptr())) return nb::object();
        if (scalars == Scalars::decimals && !PyLong_Check(exact.ptr())) {
            if (places < 0) places = has_places(own) ? 1 : 0;
            if (!places) return nb::object();
        }
        return object_scalar(scalars, exact);
    };
    nb::object old_v, new_v;
    if (!old_value.is_none() && !(old_v = read(old_value)).is_valid()) return nb::object();
    if (!new_value.is_none() && !(new_v = read(new_value)).is_valid()) return nb::object();
    nb::object rows = rows_holding(own, old_v);
    if (!kit::truthy(rows.attr("any")())) return nb::borrow(own);
    return masked(own, rows, new_v.is_valid() ? new_v : nan_value());
}

// An Arrow decimal128 column updated from its buffers: the rows at the old
// value (blanks where it is None) take the new one, at the type's scale.
// `own` itself when no row holds the old value; an invalid object where the
// new value is none the type holds (more places than its scale, or digits
// than its precision) or a value is not read here (the general route then
// writes the column as it can).
nb::object update_arrow_decimals(nb::handle own, nb::handle old_value, nb::handle new_value) {
    kit::ArrowDecimals d;
    if (!kit::arrow_decimals(own, &d) || d.blanks == d.values.size() ||
        !kit::truthy(kit::import("pyarrow").attr("types").attr("is_decimal128")(d.type)))
        return nb::object();
    // both read first: a value no number reads is refused even where no row holds the old one
    nb::object old_d = old_value.is_none() ? nb::object() : recorded_decimal(old_value);
    nb::object new_d = new_value.is_none() ? nb::object() : recorded_decimal(new_value);
    if ((!old_value.is_none() && !old_d.is_valid()) || (!new_value.is_none() && !new_d.is_valid()))
        return nb::object();
    __int128 old_at = 0, new_at = 0;
    if (old_d.is_valid()) {
        kit::AtScale found = kit::decimal_at_scale(old_d, d.scale, d.precision, &old_at);
        if (found == kit::AtScale::unread) return nb::object();
        if (found == kit::AtScale::not_held) return nb::borrow(own);  // no value of the type is it
    }
    if (new_d.is_valid() && kit::decimal_at_scale(new_d, d.scale, d.precision, &new_at) != kit::AtScale::held)
        return nb::object();
    bool any = false, to_blank = new_value.is_none();
    for (size_t i = 0, n = d.values.size(); i < n; ++i) {
        if (old_value.is_none() ? !d.blank[i] : (d.blank[i] || d.values[i] != old_at)) continue;
        any = true;
        d.values[i] = to_blank ? 0 : new_at;
        d.blank[i] = to_blank;
    }
    if (!any) return nb::borrow(own);
    return kit::arrow_decimal_series(d.type, d.values, d.blank, own);
}

// The column with the update made in its own kind, `own` itself when no row
// holds the old value, or an invalid object where its own kind does not
// hold the recorded values (the update then reads the column's plain values).
nb::object update_in_own_kind(nb::handle own, nb::handle old_value, nb::handle new_value) {
    if (!kit::is_instance(own, kit::import("pandas").attr("Series"))) return nb::object();
    nb::object dtype = own.attr("dtype");
    NumberStore st = number_store(dtype);
    if (st.store != NumberStore::none) return update_numbers(own, st, old_value, new_value);
    nb::object pd = kit::import("pandas");
    if (kit::is_instance(dtype, pd.attr("CategoricalDtype"))) return update_category(own, old_value, new_value);
    if (kit::is_instance(dtype, pd.attr("StringDtype"))) return update_texts(own, old_value, new_value);
    if (kit::is_instance(dtype, pd.attr("ArrowDtype"))) {
        nb::object types = kit::import("pyarrow").attr("types");
        nb::object pa_type = dtype.attr("pyarrow_dtype");
        if (kit::truthy(types.attr("is_string")(pa_type)) || kit::truthy(types.attr("is_large_string")(pa_type)))
            return update_texts(own, old_value, new_value);
        if (kit::truthy(types.attr("is_decimal")(pa_type))) return update_arrow_decimals(own, old_value, new_value);
        if (kit::truthy(types.attr("is_dictionary")(pa_type))) {  // its values, in their own Arrow kind
            // (decimals of a dictionary take the general route, which writes them back as it can)
            if (kit::truthy(types.attr("is_decimal")(pa_type.attr("value_type")))) return nb::object();
            nb::object decoded = own.attr("astype")(pd.attr("ArrowDtype")(pa_type.attr("value_type")));
            nb::object result = update_in_own_kind(decoded, old_value, new_value);
            return result.is_valid() && result.is(decoded) ? nb::borrow(own) : result;
        }
        return nb::object();
    }
    if (kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "O") &&
        kit::is_instance(dtype, kit::import("numpy").attr("dtype")))
        return update_objects(own, old_value, new_value);
    return nb::object();
}

// The changed column written into an object column of numbers: the new
// value as a scalar of the column's own kind (never 5.0 among Python ints or
// a float among Decimals); else as in_own_kind writes it.
nb::object written(nb::handle original, nb::handle changed, nb::handle rows, nb::handle value, ValueKind kind) {
    nb::object dtype = original.attr("dtype");
    bool objects = kit::is_instance(dtype, kit::import("numpy").attr("dtype")) &&
                   kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "O");
    bool number = value.is_valid() && !PyBool_Check(value.ptr()) &&
                  (PyLong_Check(value.ptr()) || is_float(value) || is_decimal(value) ||
                   kit::is_instance(value, kit::import("numpy").attr("number")));
    if (!objects || kind != ValueKind::numbers || !number) return in_own_kind(original, changed, rows);
    nb::object exact = kit::is_instance(value, kit::import("numpy").attr("integer"))    ? nb::object(nb::int_(value))
                       : kit::is_instance(value, kit::import("numpy").attr("floating")) ? nb::object(nb::float_(value))
                                                                                         : nb::borrow(value);
    if (is_float(exact) && !std::isfinite(PyFloat_AS_DOUBLE(exact.ptr()))) return in_own_kind(original, changed, rows);
    return original.attr("mask")(rows, object_scalar(object_scalars(original), exact));
}

// A recorded value read in the column's kind; one the kind cannot read fails
// naming the parameter, the value, the column and what to write instead.
nb::object recorded_for(nb::handle name, const char *param_name, nb::handle value, nb::handle column, ValueKind kind,
                        int bytes) {
    try {
        return read_recorded(value, column, kind, bytes);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError) &&
            !e.matches(PyExc_OverflowError) && !e.matches(kit::import("decimal").attr("InvalidOperation")))
            throw;
        const char *held = kind == ValueKind::numbers  ? "numbers: give a number (such as 3 or 2.5)"
                           : kind == ValueKind::truths ? "truth values: give true or false"
                           : kind == ValueKind::dates  ? "dates: give a date (such as 2024-07-04 or 2024-07-04 12:00)"
                           : kind == ValueKind::durations ? "durations: give a duration (such as 2 days or 01:30:00)"
                                                          : nullptr;
        if (!held) throw;
        // a number with places, which the column's whole numbers do not take
        // (a float beside its ids would round them)
        nb::object exact = exact_recorded(value);
        if (kind == ValueKind::numbers && exact.is_valid() && !PyLong_Check(exact.ptr()) &&
            holds_whole_numbers(column))
            kit::reword(e, nb::str("{} {} cannot be read in column {}, which holds whole numbers: give a whole "
                                   "number (such as 3), or change the column's type to Decimal first")
                               .format(nb::str(param_name), nb::repr(value), nb::repr(name)));
        // the error keeps its kind (callers may catch the library's), its words are ours
        kit::reword(e, nb::str("{} {} cannot be read in column {}, which holds {}, or change the column's type to "
                               "String first")
                           .format(nb::str(param_name), nb::repr(value), nb::repr(name), nb::str(held)));
    }
}

// A column's kind of values; for blanks only, which tell none, the kind its
// own dtype declares where its plain kind cannot: truth values (a boolean
// column of blanks is plain as objects).
ValueKind kind_in(nb::handle plain, nb::handle own) {
    ValueKind kind = kind_of(plain);
    if (kind != ValueKind::blank) return kind;
    nb::object pd = kit::import("pandas"), dtype = own.attr("dtype");
    if (kit::is_instance(dtype, pd.attr("CategoricalDtype"))) dtype = dtype.attr("categories").attr("dtype");
    if (kit::is_instance(dtype, pd.attr("ArrowDtype"))) {
        nb::object types = kit::import("pyarrow").attr("types"), type = dtype.attr("pyarrow_dtype");
        if (kit::truthy(types.attr("is_dictionary")(type))) type = type.attr("value_type");
        return kit::truthy(types.attr("is_boolean")(type)) ? ValueKind::truths : kind;
    }
    return kit::truthy(pd.attr("api").attr("types").attr("is_bool_dtype")(dtype)) ? ValueKind::truths : kind;
}

nb::object update_values(nb::handle df, nb::handle step) {
    nb::object name = param(step, KVT_PARAM("COLUMN_NAME"));
    nb::object old_value = param(step, KVT_PARAM("OLD_VALUE"));
    nb::object new_value = param(step, KVT_PARAM("NEW_VALUE"));
    Eng eng = engine_of(df).kind;
    if (eng == Eng::DASK) return dask_by_column(df, step, name, "_step_update_values");  // the whole column's kind
    if (eng == Eng::PANDAS) {
        nb::object own = own_column(df, name);
        // its own error (a dictionary's that of its values: pandas fails on its blanks)
        if (old_value.is_none() && new_value.is_none())
            kit::decoded_column(own).attr("fillna")("value"_a = new_value);
        nb::object quick = update_in_own_kind(own, old_value, new_value);
        if (quick.is_valid()) {
            if (!quick.is(own)) df[name] = quick;
            return nb::borrow(df);
        }
    }
    nb::object column = column_of(df, name);
    ValueKind kind = kind_in(column, df[name]);
    int bytes = float_bytes(df[name].attr("dtype"));
    if (eng == Eng::PANDAS && decimals_kind(df[name].attr("dtype"))) {
        // a number written beside decimals is the decimal of its text, as beside object Decimals
        if (PyFloat_Check(old_value.ptr())) old_value = kit::float_beside_decimals(old_value, column);
        if (PyFloat_Check(new_value.ptr())) new_value = kit::float_beside_decimals(new_value, column);
    }
    if (!old_value.is_none()) old_value = recorded_for(name, "OLD_VALUE", old_value, column, kind, bytes);
    if (!new_value.is_none()) new_value = recorded_for(name, "NEW_VALUE", new_value, column, kind, 8);

    if (eng != Eng::PANDAS) {  // the other engines replace as their library does
        if (old_value.is_none()) {
            df[name] = settled(column.attr("fillna")("value"_a = new_value));
        } else if (new_value.is_none()) {
            bool rapids = eng == Eng::RAPIDS || eng == Eng::RAPIDS_DASK;
            nb::object missing = rapids ? nb::none() : import_now("numpy").attr("nan");
            df[name] = settled(column.attr("replace")(old_value, missing));
        } else {
            df[name] = settled(column.attr("replace")(old_value, new_value));
        }
        return nb::borrow(df);
    }
    if (old_value.is_none() && new_value.is_none()) column.attr("fillna")("value"_a = new_value);  // its own error
    // Only the rows that hold the old value change; a column where none does
    // is left as it is, and a changed one keeps its kind where it can.
    nb::object rows = old_value.is_none() ? column.attr("isna")()
                                          : column.attr("eq")(old_value).attr("fillna")(false).attr("astype")("bool");
    if (!kit::truthy(rows.attr("any")())) return nb::borrow(df);
    nb::object changed = set_rows(column, rows, new_value);
    df[name] = written(df[name], changed, rows, new_value.is_none() ? nb::object() : new_value, kind);
    return nb::borrow(df);
}

// ---------------------------------------------------------------- missing values

enum class Technique { del, custom, minimum, average, maximum, polynomial };

Technique technique_of(nb::handle name) {
    static const std::pair<const char *, Technique> names[] = {
        {"delete", Technique::del},      {"custom", Technique::custom},   {"minimum", Technique::minimum},
        {"average", Technique::average}, {"maximum", Technique::maximum}, {"polynomial", Technique::polynomial}};
    if (PyUnicode_Check(name.ptr()))
        for (auto [text, t] : names)
            if (PyUnicode_CompareWithASCIIString(name.ptr(), text) == 0) return t;
    // the specified text first, then the techniques there are
    kit::raise(PyExc_AttributeError, nb::str("Unknown technique {}; the techniques are delete, custom, minimum, average, "
                                             "maximum, polynomial")
                                         .format(nb::str(name)));
}

// The custom fill value as a number where it reads as one: "4.0" -> 4,
// "2.5" -> 2.5; for a column of Decimals the Decimal as written ("1.000" ->
// Decimal('1.000'), a float as its shortest text), as a formula's number
// meets Decimals; anything else ("abc", "nan", None) stays as it is. A text
// is read exactly, so that a long id or decimal keeps every digit.
nb::object read_fill_value(nb::handle value, bool decimals = false) {
    nb::object exact = PyUnicode_Check(value.ptr()) ? kit::number_of_text(value) : nb::object();
    if (exact.is_valid()) {
        if (PyLong_Check(exact.ptr()) || decimals) return exact;
        if (nb::cast<long>(exact.attr("adjusted")()) <= kMostWholeDigits &&
            kit::truthy(exact.attr("__eq__")(exact.attr("to_integral_value")())))
            return nb::int_(exact);
        // a float where it holds the number as its text writes it (2.5, 0.1),
        // else the Decimal, which keeps every digit (1234567890123456789.5)
        nb::object as_float = nb::float_(exact);
        if (std::isfinite(PyFloat_AS_DOUBLE(as_float.ptr())) && py_eq(kit::decimal_of_float(as_float), exact))
            return as_float;
        return exact;
    }
    if (decimals && PyFloat_Check(value.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(value.ptr())))
        return kit::decimal_of_float(value);
    PyObject *f = PyNumber_Float(value.ptr());
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(value);
    }
    nb::object as_float = nb::steal(f);
    PyObject *i = PyNumber_Long(as_float.ptr());
    if (!i) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(value);
    }
    nb::object as_int = nb::steal(i);
    return py_eq(as_float, as_int) ? as_int : as_float;
}

const char *kind_words(ValueKind kind) {
    switch (kind) {
        case ValueKind::numbers: return "a number";
        case ValueKind::truths: return "a truth value";
        case ValueKind::dates: return "a date";
        case ValueKind::durations: return "a duration";
        default: return "a value of it";
    }
}

// The custom value as a value of the column's kind: numbers take it where it
// reads as a number, texts as text, truth values, dates and durations as an
// update reads them. An invalid object when the column's kind cannot hold it.
nb::object custom_fill(nb::handle custom, nb::handle column, ValueKind kind) {
    switch (kind) {
        case ValueKind::numbers: {
            bool decimals = kit::text_is(nb::getattr(column.attr("dtype"), KIT_NAME("kind")), "O") &&
                            object_scalars(column) == Scalars::decimals;
            nb::object number = read_fill_value(custom, decimals);
            // a whole number among Decimals is the Decimal it equals, as the column then holds it
            if (decimals && PyLong_CheckExact(number.ptr())) number = nb::borrow(decimal_type())(number);
            bool is_number = (PyLong_Check(number.ptr()) || PyFloat_Check(number.ptr()) || is_decimal(number)) &&
                             !PyBool_Check(number.ptr());
            return is_number ? number : nb::object();
        }
        case ValueKind::texts:
            return PyUnicode_Check(custom.ptr()) || custom.is_none() ? nb::borrow(custom) : kit::str(custom);
        case ValueKind::truths:
        case ValueKind::dates:
        case ValueKind::durations:
            if (!PyUnicode_Check(custom.ptr())) return nb::object();
            try {
                return read_recorded(custom, column, kind);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            return nb::object();
        default: return read_fill_value(custom);
    }
}

// Whether a column holds a blank (other engines' columns are not looked into).
bool has_blanks(nb::handle column) {
    if (!kit::is_instance(column, kit::import("pandas").attr("Series"))) return true;
    if (nb::object blanks = kit::object_blanks(column); blanks.is_valid()) return kit::truthy(blanks.attr("any")());
    return kit::truthy(nb::getattr(column, KIT_NAME("hasnans")));
}

// A column's blanks, as its isna tells them; a column of objects' told natively.
nb::object blanks_of(nb::handle column) {
    if (nb::object blanks = kit::column_blanks(column); blanks.is_valid()) return blanks;
    return column.attr("isna")();
}

// The first value of an exact column that float64 cannot hold, for messages.
nb::object first_inexact(nb::handle column) {
    nb::object limit = nb::int_(1LL << 53), decimal = kit::import("decimal").attr("Decimal");
    nb::object present = column.attr("dropna")();
    for (nb::handle v : present.attr("array")) {
        if (kit::is_instance(v, decimal)) {
            if (!py_eq(decimal(nb::repr(nb::float_(v))), v)) return nb::borrow(v);
        } else if (kit::truthy(nb::int_(v).attr("__abs__")().attr("__gt__")(limit))) {
            return nb::int_(v);
        }
    }
    return nb::none();
}

// An exact mean (a Fraction) as a fill: a float where float64 holds it,
// else the exact Decimal, at least `places` decimal places past the point;
// a Decimal always where the column holds Decimals (`decimals`).
nb::object exact_fill(nb::handle quotient, int places, bool decimals = false) {
    nb::list one;
    one.append(quotient);
    nb::object mean = kit::import("pandas").attr("Series")(one, "dtype"_a = "object");
    return kit::exact_quotients(mean, places, decimals).attr("iloc")[0];
}

// The mean of an exact column as a fill, likewise.
nb::object exact_fill_mean(nb::handle column) {
    return exact_fill(exact_mean(column), decimal_places(column), kit::holds_decimals(column));
}

// The mean of a float64 column of whole numbers within 2**53 whose total
// passes it (where a float64 total rounds, and the mean with it): the exact
// mean rounded once, as the Int64 and exact routes give it. An invalid object
// for any other column.
nb::object whole_float_mean(nb::handle column) {
    if (!kit::is_instance(column, kit::import("pandas").attr("Series")) ||
        !kit::text_is(kit::str(column.attr("dtype")), "float64"))
        return nb::object();
    nb::object values = kit::import("numpy").attr("ascontiguousarray")(column.attr("to_numpy")());
    Py_buffer view;
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const double *v = static_cast<const double *>(view.buf);
    size_t n = (size_t)view.len / sizeof(double), count = 0;
    constexpr double kFloatWhole = 9007199254740992.0;  // 2**53
    __int128 total = 0;
    bool whole = true;
    {
        nb::gil_scoped_release nogil;
        for (size_t i = 0; i < n && whole; ++i) {
            if (std::isnan(v[i])) continue;
            whole = std::fabs(v[i]) <= kFloatWhole && v[i] == std::floor(v[i]);
            total += (__int128)(int64_t)v[i];
            ++count;
        }
    }
    PyBuffer_Release(&view);
    if (!whole || count == 0 || (total <= (__int128)kFloatWhole && total >= -(__int128)kFloatWhole)) return nb::object();
    nb::object fraction = kit::import("fractions").attr("Fraction");
    return exact_fill(fraction(int128_object(total), nb::int_(count)), 0);
}

// The present values of a column of whole numbers, summarised natively.
struct WholeSummary {
    size_t count = 0;
    __int128 total = 0;
    int64_t low = INT64_MAX, high = INT64_MIN;
};

WholeSummary summarise_whole(const kit::MaskedInts &ints) {
    WholeSummary s;
    const int64_t *v = ints.values;
    const uint8_t *blank = ints.blank;
    nb::gil_scoped_release nogil;
    for (size_t i = 0; i < ints.size; ++i) {
        if (blank && blank[i]) continue;
        ++s.count;
        s.total += v[i];
        s.low = std::min(s.low, v[i]);
        s.high = std::max(s.high, v[i]);
    }
    return s;
}

// A least, greatest or mean fill of a nullable column of whole numbers with
// blanks (Int64 and the narrower or unsigned ones, Arrow ints), worked out
// from its buffers. The least and greatest values are the column's own. A
// mean where every value is within 2**53: the float64 quotient of the total
// and the count where the total is within 2**53 too (float64 holds both, so
// this is the mean the general route's float64 reading gives), else the exact
// mean where a float holds it. A whole fill keeps the column's kind; a mean
// that is not whole gives Float64, as the general route does. An invalid
// object for any other column (dictionaries, unsigned values past int64, a
// column of blanks only) and for the mean of ids past 2**53 or a mean only a
// Decimal holds, which take the general route. `*exact` tells that route to
// read the column as the Int64 that holds it: where the total passes 2**53 a
// float64 total would round, and the mean with it.
nb::object quick_statistic_fill(nb::handle column, Technique technique, bool *exact) {
    nb::object pd = kit::import("pandas");
    if (!kit::is_instance(column, pd.attr("Series"))) return nb::object();
    nb::object dtype = column.attr("dtype");
    if (!kit::nullable_numbers(dtype)) return nb::object();
    if (kit::is_instance(dtype, pd.attr("ArrowDtype"))) {
        if (!kit::truthy(kit::import("pyarrow").attr("types").attr("is_integer")(dtype.attr("pyarrow_dtype"))))
            return nb::object();
    } else {
        char kind = PyUnicode_AsUTF8(nb::str(nb::getattr(dtype, KIT_NAME("kind"))).ptr())[0];
        if (kind != 'i' && kind != 'u') return nb::object();
    }
    kit::MaskedInts ints;
    if (!kit::int64_values(column, &ints) || !ints.blank) return nb::object();
    WholeSummary s = summarise_whole(ints);
    constexpr int64_t kFloatWhole = int64_t(1) << 53;  // float64 holds every whole number below it
    auto held = [&](__int128 x) { return x > -kFloatWhole && x < kFloatWhole; };
    if (s.count == 0) return nb::object();
    int64_t whole;
    if (technique == Technique::minimum) {
        whole = s.low;
    } else if (technique == Technique::maximum) {
        whole = s.high;
    } else {
        if (!held(s.low) || !held(s.high)) {  // ids: the general route reads them exactly
            *exact = true;
            return nb::object();
        }
        double mean;
        if (held(s.total)) {
            mean = (double)(int64_t)s.total / (double)s.count;
        } else {
            // a float64 total would round: the mean worked out exactly, as a
            // float where one holds it; a Decimal mean takes the general route
            nb::object fraction = kit::import("fractions").attr("Fraction");
            nb::object fill = exact_fill(fraction(int128_object(s.total), nb::int_(s.count)), 0);
            if (!PyFloat_Check(fill.ptr())) {
                *exact = true;
                return nb::object();
            }
            mean = PyFloat_AS_DOUBLE(fill.ptr());
        }
        if (mean != std::floor(mean)) {  // Float64: the values, the mean in the blanks
            double *out;
            uint8_t *none;
            nb::object values = kit::new_array(ints.size, "float64", (void **)&out);
            nb::object mask = kit::new_array(ints.size, "bool", (void **)&none);
            {
                nb::gil_scoped_release nogil;
                for (size_t i = 0; i < ints.size; ++i) out[i] = ints.blank[i] ? mean : (double)ints.values[i];
                std::memset(none, 0, ints.size);
            }
            nb::object floats = pd.attr("arrays").attr("FloatingArray")(values, mask);
            return pd.attr("Series")(floats, "index"_a = column.attr("index"), "name"_a = column.attr("name"),
                                     "copy"_a = false);
        }
        whole = (int64_t)mean;
    }
    return column.attr("fillna")(nb::int_(whole));
}

// The custom fill of a nullable or Arrow column of whole numbers (not a
// dictionary) by a whole number its own dtype holds: the column's own fillna,
// which keeps its kind and every value as the general route does, without
// reading the column in another kind and back; the column itself where it
// holds no blank (an Arrow column's count of nulls tells at once). An invalid
// object otherwise.
nb::object quick_custom_fill(nb::handle column, nb::handle custom) {
    nb::object pd = kit::import("pandas");
    if (!kit::is_instance(column, pd.attr("Series"))) return nb::object();
    nb::object dtype = column.attr("dtype");
    if (!kit::nullable_numbers(dtype)) return nb::object();
    nb::object np = kit::import("numpy");
    nb::object numpy_dtype = nb::getattr(dtype, "numpy_dtype", nb::none());
    if (!kit::is_instance(numpy_dtype, np.attr("dtype"))) return nb::object();
    nb::object kind = nb::getattr(numpy_dtype, KIT_NAME("kind"));
    if (!kit::text_is(kind, "i") && !kit::text_is(kind, "u")) return nb::object();
    bool arrow = kit::is_instance(dtype, pd.attr("ArrowDtype"));
    if (arrow && !kit::truthy(kit::import("pyarrow").attr("types").attr("is_integer")(dtype.attr("pyarrow_dtype"))))
        return nb::object();
    bool blanks = arrow ? kit::truthy(column.attr("array").attr("__arrow_array__")().attr("null_count"))
                        : has_blanks(column);
    if (!blanks) return nb::borrow(column);
    nb::object fill = read_fill_value(custom);
    if (!PyLong_CheckExact(fill.ptr())) return nb::object();
    nb::object bounds = np.attr("iinfo")(numpy_dtype);
    if (!kit::truthy(fill.attr("__ge__")(nb::int_(bounds.attr("min")))) ||
        !kit::truthy(fill.attr("__le__")(nb::int_(bounds.attr("max")))))
        return nb::object();
    return column.attr("fillna")(fill);
}

// `fill` in each blank of a column; the column itself where it holds none.
nb::object into_blanks(nb::handle column, nb::handle fill) {
    nb::object rows = blanks_of(column);
    if (!kit::truthy(rows.attr("any")())) return nb::borrow(column);
    return column.attr("mask")(rows, fill);
}

// The custom fill value as money takes it: the Decimal it reads as among
// Decimals (a whole number the Decimal it equals); an invalid object where it
// reads as no finite number.
nb::object money_fill_value(nb::handle custom) {
    nb::object fill = read_fill_value(custom, true);
    if (PyLong_CheckExact(fill.ptr())) fill = nb::borrow(decimal_type())(fill);
    if (!Py_IS_TYPE(fill.ptr(), (PyTypeObject *)decimal_type().ptr()) || !kit::truthy(fill.attr("is_finite")()))
        return nb::object();
    return fill;
}

// The custom fill of a column of money (Decimals beside blanks, one with
// places; kit::decimal_column's) by a finite number: the Decimal it reads as
// among Decimals (a whole number the Decimal it equals), in the column's own
// blanks, as the general route writes it there, without reading the column
// in its plain kind first; the column itself where it holds no blank. An
// invalid object for any other column or value.
nb::object money_custom_fill(nb::handle column, nb::handle custom) {
    if (!kit::is_decimal_column(column)) return nb::object();
    nb::object fill = money_fill_value(custom);
    return fill.is_valid() ? into_blanks(column, fill) : nb::object();
}

// The custom fill of an Arrow decimal column by a number its own type holds
// exactly: the column's own fillna, which keeps its kind as the general route
// does where the value fits; the column itself where it holds no blank. An
// invalid object otherwise (a value past its precision or places, which the
// general route writes in another kind).
nb::object arrow_money_custom_fill(nb::handle column, nb::handle custom) {
    nb::object pd = kit::import("pandas");
    if (!kit::is_instance(column, pd.attr("Series"))) return nb::object();
    nb::object dtype = column.attr("dtype");
    if (!kit::is_instance(dtype, pd.attr("ArrowDtype")) ||
        !kit::truthy(kit::import("pyarrow").attr("types").attr("is_decimal")(dtype.attr("pyarrow_dtype"))))
        return nb::object();
    if (!kit::truthy(column.attr("array").attr("__arrow_array__")().attr("null_count"))) return nb::borrow(column);
    nb::object fill = money_fill_value(custom);
    if (!fill.is_valid()) return nb::object();
    nb::object filled;
    try {
        filled = column.attr("fillna")(fill);  // Arrow refuses a value it would round
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
    return filled.attr("dtype").equal(dtype) ? filled : nb::object();
}

// The least or greatest fill of a column of money (kit::decimal_column's):
// its own least or greatest Decimal in its blanks, as the general route
// writes it there; an invalid object for any other column.
nb::object money_extreme_fill(nb::handle column, Technique technique) {
    if ((technique != Technique::minimum && technique != Technique::maximum) || !kit::is_decimal_column(column))
        return nb::object();
    nb::object fill = column.attr(technique == Technique::minimum ? "min" : "max")();
    if (!Py_IS_TYPE(fill.ptr(), (PyTypeObject *)decimal_type().ptr())) return nb::object();
    return into_blanks(column, nb::borrow(decimal_type())(fill));
}

// One column filled by a technique other than delete, or an invalid object
// when the technique leaves it as it is: statistics and interpolation fill
// numbers, truth values, dates and durations have no such fill, and the
// other columns (texts, mixed values) get the empty text.
nb::object filled(nb::handle column, ValueKind kind, Technique technique, nb::handle custom, bool listed,
                  nb::handle label, nb::object &fill) {
    if (technique == Technique::custom) {
        fill = custom_fill(custom, column, kind);
        if (!fill.is_valid()) {
            if (!listed) return nb::object();  // a whole-frame fill leaves such columns as they are
            kit::raise(PyExc_ValueError, nb::str("Cannot fill the blanks of column {} with {}: it is not {}")
                                             .format(nb::repr(label), nb::repr(custom), nb::str(kind_words(kind))));
        }
    } else if (kind == ValueKind::numbers) {
        bool exact = exact_numbers(column, kind);
        switch (technique) {
            case Technique::minimum: fill = column.attr("min")(); break;
            case Technique::average:
                fill = exact ? exact_fill_mean(column) : whole_float_mean(column);
                if (!fill.is_valid()) fill = column.attr("mean")();
                break;
            case Technique::maximum: fill = column.attr("max")(); break;
            default:
                if (exact && kit::holds_decimals(column) && first_inexact(column).is_none()) {
                    // Decimals float64 holds: the curve through them computed in
                    // float64, its values in the blanks as Decimals of their
                    // shortest text; the Decimals there keep their digits
                    nb::object curve = column.attr("astype")("float64").attr("interpolate")("method"_a = "polynomial",
                                                                                             "order"_a = 3);
                    return column.attr("where")(column.attr("notna")(), kit::decimal_objects(curve));
                }
                if (exact)  // the interpolation computes in float64, which would change these numbers
                    kit::raise(PyExc_ValueError,
                               nb::str("Cannot interpolate column {}: it holds numbers a float cannot hold exactly "
                                       "(such as {}); fill it with a value or a statistic")
                                   .format(nb::repr(label), nb::str(first_inexact(column))));
                return column.attr("interpolate")("method"_a = "polynomial", "order"_a = 3);
        }
    } else if (kind == ValueKind::truths || kind == ValueKind::dates || kind == ValueKind::durations) {
        return nb::object();  // "" is no value of theirs
    } else if (kind == ValueKind::blank) {
        // only blanks, of no kind yet (a database's NULLs held as objects): no
        // value to take a statistic or a curve from, as for numbers, and no text
        return nb::object();
    } else {
        fill = nb::str("");
    }
    return set_rows(column, blanks_of(column), fill);
}

// Fills the blanks of the listed columns (every column when none is listed),
// each by its own kind. Columns without a blank, and columns the technique
// leaves alone, keep their kind. Every column is filled before any is stored,
// so a value that one column cannot hold leaves the frame as it was.
nb::object fill_columns(nb::handle df, nb::list listed, Technique technique, nb::handle custom) {
    bool all_columns = nb::len(listed) == 0;
    nb::object columns = df.attr("columns");
    bool unique = kit::truthy(columns.attr("is_unique"));
    std::vector<std::pair<Py_ssize_t, nb::object>> changes;
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    bool statistic =
        technique == Technique::minimum || technique == Technique::average || technique == Technique::maximum;
    Py_ssize_t at = 0;
    for (nb::handle label : columns) {
        Py_ssize_t i = at++;
        if (!all_columns && !kit::contains(listed, label)) continue;
        // a repeated label: each of its columns, by position
        nb::object column = unique ? nb::object(df[label]) : nb::object(df.attr("iloc")[nb::make_tuple(all_rows, i)]);
        if (technique == Technique::custom) {
            nb::object quick = quick_custom_fill(column, custom);
            if (!quick.is_valid()) quick = money_custom_fill(column, custom);
            if (!quick.is_valid()) quick = arrow_money_custom_fill(column, custom);
            if (quick.is_valid()) {
                if (!quick.is(column)) changes.emplace_back(i, quick);
                continue;
            }
        }
        if (!has_blanks(column)) continue;
        bool exact = false;
        if (statistic) {
            nb::object quick = quick_statistic_fill(column, technique, &exact);
            if (!quick.is_valid()) quick = money_extreme_fill(column, technique);
            if (quick.is_valid()) {
                changes.emplace_back(i, quick);
                continue;
            }
        }
        nb::object plain = exact ? kit::exact_int64(column) : kit::plain_column(column);
        nb::object fill;
        ValueKind kind = kind_in(plain, column);
        nb::object result = filled(plain, kind, technique, custom, !all_columns, label, fill);
        if (!result.is_valid()) continue;
        nb::object kept = written(column, result, blanks_of(plain), fill, kind);
        // a statistic the column's own kind cannot hold takes the kind its results follow
        if (statistic && !kept.attr("dtype").equal(column.attr("dtype")))
            kept = kit::result_column(kept, column.attr("dtype"));
        changes.emplace_back(i, kept);
    }
    nb::object target = all_columns ? df.attr("copy")("deep"_a = false) : nb::borrow(df);
    for (auto &[i, result] : changes) {
        if (unique)
            target[columns[nb::int_(i)]] = result;
        else
            target.attr("isetitem")(i, result);
    }
    return target;
}

nb::object handle_missing(nb::handle df, nb::handle step) {
    nb::object technique_name = param(step, KVT_PARAM("HANDLE_MISSING_TECHNIQUE"));
    nb::list columns = labels_of(param_or(step, KVT_PARAM("COLUMN_LIST"), nb::list()));
    nb::object custom = param_or(step, KVT_PARAM("HANDLE_MISSING_CUSTOM_VALUE"), nb::str("0"));
    Technique technique = technique_of(technique_name);
    bool all_columns = nb::len(columns) == 0;
    require_columns(df, columns);

    if (technique == Technique::del) {
        if (all_columns) return df.attr("dropna")();
        return df.attr("dropna")("subset"_a = columns);
    }
    if (all_columns && technique != Technique::custom) return nb::borrow(df);  // statistics fill listed columns only
    if (is_dask_frame(df))  // a fill and its statistics are the whole column's
        return dask_by_columns(df, step, all_columns ? nb::list(df.attr("columns")) : columns, "_step_handle_missing");
    if (all_columns) {
        // the other engines' frames fill as their library does
        if (!is_pandas_frame(df)) return df.attr("fillna")("value"_a = read_fill_value(custom));
    }
    return fill_columns(df, columns, technique, custom);
}

}  // namespace

void add_values(Members &members) {
    add(members, "_step_handle_missing", &handle_missing, "df"_a.none(), "step"_a.none());
    add(members, "_step_update_values", &update_values, "df"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
