// Kinds of a worksheet file's saved columns: what a data entry's CSV text
// does not say of its values (long decimals would read back as float64,
// dates and durations as texts, texts that look like numbers as numbers,
// float32 and float16 values as the float64 of their shorter texts), written
// beside it and read back. Called with the GIL held.
#include <cstring>
#include <initializer_list>

#include "kit/values.h"

namespace kit {

using namespace nb::literals;

namespace {

Py_ssize_t length(nb::handle h) { return (Py_ssize_t)nb::len(h); }

// The text dtype a CSV load gives.
nb::object text_dtype() { return import("pandas").attr("Series")(nb::make_tuple(nb::str("a"))).attr("dtype"); }

// What the values of a plain column are, as the record names it: numbers,
// decimals (Decimal objects), texts, truths, dates, moments (dates in
// several zones, as objects), durations or other.
const char *form_of(nb::handle plain) {
    switch (value_kind(plain)) {
        case ValueKind::numbers: {
            bool objects = text_is(nb::getattr(plain.attr("dtype"), "kind", nb::str("")), "O");
            if (objects &&
                text_is(import_attr("pandas.api.types", "infer_dtype")(plain, "skipna"_a = true), "decimal"))
                return "decimals";
            return "numbers";
        }
        case ValueKind::texts: return "texts";
        case ValueKind::truths: return "truths";
        case ValueKind::dates: return "dates";
        case ValueKind::durations: return "durations";
        default:  // dates in several zones stay objects
            if (text_is(import_attr("pandas.api.types", "infer_dtype")(plain, "skipna"_a = true), "datetime"))
                return "moments";
            return "other";
    }
}

}  // namespace

nb::list column_kinds(nb::handle frame) {
    nb::list kinds;
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    Py_ssize_t n = length(frame.attr("columns"));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object col = frame.attr("iloc")[nb::make_tuple(all_rows, i)];
        nb::object plain = plain_column(col);
        const char *form = form_of(plain);
        nb::list kind;
        kind.append(str(col.attr("dtype")));
        kind.append(str(plain.attr("dtype")));
        kind.append(nb::str(form));
        if (std::strcmp(form, "texts") == 0) {
            // the text writes an empty text as it writes a blank: their rows
            nb::object empty = plain.attr("eq")(nb::str("")).attr("to_numpy")("dtype"_a = "bool", "na_value"_a = false);
            nb::object rows = import("numpy").attr("flatnonzero")(empty);
            if (nb::len(rows) > 0) kind.append(rows.attr("tolist")());
        }
        kinds.append(kind);
    }
    return kinds;
}

namespace {

// A column of the record in its plain kind, made from its texts (objects,
// NaN blanks): numbers as CSV loads read them, Decimals as Decimal objects,
// texts as texts, dates (in the plain kind's zone) and durations parsed.
nb::object plain_from_texts(nb::handle texts, nb::handle plain_dtype, nb::handle form) {
    nb::object pd = import("pandas");
    if (text_is(form, "texts")) return texts.attr("astype")(text_dtype());
    if (text_is(form, "decimals")) {
        nb::object decimal = import_attr("decimal", "Decimal");
        nb::list values;
        for (nb::handle v : texts.attr("array")) values.append(PyUnicode_Check(v.ptr()) ? decimal(v) : nb::borrow(v));
        return plain_column(pd.attr("Series")(values, "index"_a = texts.attr("index"), "name"_a = texts.attr("name"),
                                                   "dtype"_a = "object"));
    }
    if (text_is(form, "moments")) {  // each with its own offset
        nb::object parse = import_attr("datetime", "datetime").attr("fromisoformat");
        nb::list values;
        for (nb::handle v : texts.attr("array")) values.append(PyUnicode_Check(v.ptr()) ? parse(v) : nb::borrow(v));
        return pd.attr("Series")(values, "index"_a = texts.attr("index"), "name"_a = texts.attr("name"),
                                 "dtype"_a = "object");
    }
    if (text_is(form, "durations")) return pd.attr("to_timedelta")(texts).attr("astype")(plain_dtype);
    // dates: their texts carry an offset when the column has a zone
    nb::object dtype = import_attr("pandas.api.types", "pandas_dtype")(plain_dtype);
    nb::object tz = nb::getattr(dtype, "tz", nb::none());
    if (tz.is_none()) return pd.attr("to_datetime")(texts, "format"_a = "ISO8601").attr("astype")(dtype);
    nb::object utc = pd.attr("to_datetime")(texts, "format"_a = "ISO8601", "utc"_a = true);
    return utc.attr("dt").attr("tz_convert")(tz).attr("astype")(dtype);
}

// The column in the dtype it was saved in, where pandas makes that dtype
// again from its text and the values cast into it; else `plain` itself.
// float16 and float32 values are written in their own shortest text, which
// reads back as them only in their own width.
nb::object in_saved_dtype(nb::handle plain, nb::handle saved_dtype) {
    if (text_is(saved_dtype, "object")) return nb::borrow(plain);
    try {
        nb::object dtype = import_attr("pandas.api.types", "pandas_dtype")(saved_dtype);
        if (!str(dtype).equal(saved_dtype)) return nb::borrow(plain);
        return plain.attr("astype")(dtype);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::borrow(plain);
    }
}

// The texts with an empty text in the rows given (those within the column).
nb::object with_empty_texts(nb::handle texts, nb::handle rows) {
    if (!PyList_Check(rows.ptr())) return nb::borrow(texts);
    nb::object np = import("numpy");
    nb::object at = np.attr("asarray")(rows, "dtype"_a = "int64");
    at = at[at.attr("__lt__")(nb::int_(length(texts)))];
    if (nb::len(at) == 0) return nb::borrow(texts);
    nb::object out = texts.attr("copy")();
    out.attr("iloc").attr("__setitem__")(at, nb::str(""));
    return out;
}

bool one_of(nb::handle text, std::initializer_list<const char *> words) {
    for (const char *w : words)
        if (text_is(text, w)) return true;
    return false;
}

}  // namespace

// A record that does not fit the frame (another number of columns, an entry
// of another form) is not used.
nb::object in_column_kinds(nb::handle df, nb::handle kinds, const ReadTexts &read_texts) {
    if (kinds.is_none()) return nb::borrow(df);
    Py_ssize_t n = length(df.attr("columns"));
    if (!PyList_Check(kinds.ptr()) || length(kinds) != n) return nb::borrow(df);
    for (nb::handle k : kinds)
        if (!PyList_Check(k.ptr()) || length(k) < 3 || length(k) > 4) return nb::borrow(df);
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object read_as_texts = text_dtype();
    nb::list from_texts;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object k = kinds[nb::int_(i)];
        nb::object form = k[nb::int_(2)];
        nb::object read_dtype = df.attr("iloc")[nb::make_tuple(all_rows, i)].attr("dtype");
        if (one_of(form, {"decimals", "dates", "moments", "durations"}) ||
            (text_is(form, "texts") && !read_dtype.equal(read_as_texts)))
            from_texts.append(nb::int_(i));
    }
    nb::object texts = nb::len(from_texts) > 0 ? read_texts(from_texts) : nb::none();
    nb::object out = df.attr("copy")("deep"_a = false);
    Py_ssize_t t = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object k = kinds[nb::int_(i)];
        nb::object col = df.attr("iloc")[nb::make_tuple(all_rows, i)];
        nb::object plain = col;
        if (t < (Py_ssize_t)nb::len(from_texts) && nb::cast<Py_ssize_t>(from_texts[t]) == i) {
            nb::object column_texts = texts.attr("iloc")[nb::make_tuple(all_rows, t++)];
            if (length(column_texts) != length(df)) continue;  // not the same rows: the CSV reading stays
            try {
                plain = plain_from_texts(column_texts, k[nb::int_(1)], k[nb::int_(2)]);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                continue;  // texts that are not what the record says (a file edited by hand): the CSV reading stays
            }
        }
        if (length(k) == 4 && text_is(k[nb::int_(2)], "texts")) plain = with_empty_texts(plain, k[nb::int_(3)]);
        nb::object restored = in_saved_dtype(plain, k[nb::int_(0)]);
        if (!restored.is(col)) out.attr("isetitem")(i, restored.attr("array"));
    }
    return out;
}

nb::object saved_column_kinds(nb::handle folio_dict, const char *entry) {
    if (!PyDict_Check(folio_dict.ptr())) return nb::none();
    PyObject *kinds = PyDict_GetItemString(folio_dict.ptr(), kColumnKindsKey);
    if (!kinds || !PyDict_Check(kinds)) return nb::none();
    PyObject *one = PyDict_GetItemString(kinds, entry);
    return one ? nb::borrow(one) : nb::none();
}


}  // namespace kit
