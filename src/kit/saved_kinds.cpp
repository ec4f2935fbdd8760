// Kinds of a worksheet file's saved columns: what a data entry's CSV text
// does not say of its values (long decimals would read back as float64,
// dates and durations as texts, texts that look like numbers as numbers,
// float32 and float16 values as the float64 of their shorter texts), written
// beside it and read back. The record is outside input (a file edited by
// hand or written by another program): a kind it names is used only where it
// holds every value the text gives, a zone only by its key in the time-zone
// database, and what does not fit is ignored with a warning. Called with the
// GIL held.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "kit/columns.h"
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

// Whether a column of objects holds a float16 or float32 scalar. Only
// objects can be one: numpy's own cells, or those of a category's categories
// (other categories come out as Python values). The text and Arrow dtypes
// never hold one, and their texts are not made into objects to look.
bool holds_narrow_floats(nb::handle col, PyTypeObject *f16, PyTypeObject *f32) {
    auto any_narrow = [&](nb::handle values) {
        ObjectCells cells;
        if (!object_cells(values, &cells)) return false;
        for (size_t i = 0; i < cells.n; ++i) {
            PyTypeObject *type = Py_TYPE(cells.cells[i]);
            if (type == f16 || type == f32) return true;
        }
        return false;
    };
    nb::object pd = import("pandas");
    nb::object dtype = col.attr("dtype");
    if (is_instance(dtype, import("numpy").attr("dtype"))) return any_narrow(col);
    if (is_instance(dtype, pd.attr("StringDtype")) || is_instance(dtype, pd.attr("ArrowDtype"))) return false;
    if (is_instance(dtype, pd.attr("CategoricalDtype")))
        return any_narrow(col.attr("cat").attr("categories").attr("to_numpy")());
    for (nb::handle v : col.attr("array")) {  // other objects (intervals, periods, sparse cells) as they come
        PyTypeObject *type = Py_TYPE(v.ptr());
        if (type == f16 || type == f32) return true;
    }
    return false;
}

// The most categories a record lists (beyond, a reopen orders them as pandas does).
constexpr Py_ssize_t kMostSavedCategories = 10000;

// The rows of the texts of a column of objects that holds other values
// (truths, numbers) beside them, as a list; an invalid object for any other
// column.
nb::object mixed_text_rows(nb::handle col) {
    if (!text_is(nb::getattr(col.attr("dtype"), "kind", nb::str("")), "O")) return nb::object();
    ObjectCells cells;
    if (!object_cells(col, &cells)) return nb::object();
    PyObject *na = import_attr("pandas", "NA").ptr(), *nat = import_attr("pandas", "NaT").ptr();
    bool texts = false, others = false;
    for (size_t i = 0; i < cells.n && !(texts && others); ++i) {
        PyObject *v = cells.cells[i];
        if (PyUnicode_Check(v))
            texts = true;
        else if (v != Py_None && v != na && v != nat && !(PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v))))
            others = true;
    }
    if (!texts || !others) return nb::object();
    nb::list rows;
    for (size_t i = 0; i < cells.n; ++i)
        if (PyUnicode_Check(cells.cells[i])) rows.append(nb::int_((Py_ssize_t)i));
    return rows;
}

}  // namespace

nb::object frame_to_write(nb::handle saved) {
    nb::object frame = decoded_frame(saved);
    nb::object np = import("numpy");
    nb::handle narrow[] = {np.attr("float16"), np.attr("float32")};
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object out;
    Py_ssize_t n = length(frame.attr("columns"));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object col = frame.attr("iloc")[nb::make_tuple(all_rows, i)];
        if (!text_is(nb::getattr(col.attr("dtype"), "kind", nb::str("")), "O")) continue;
        if (!holds_narrow_floats(col, (PyTypeObject *)narrow[0].ptr(), (PyTypeObject *)narrow[1].ptr())) continue;
        nb::object plain = plain_column(col);
        if (!text_is(str(plain.attr("dtype")), "float64")) continue;
        if (!out.is_valid()) out = frame.attr("copy")("deep"_a = false);
        out.attr("isetitem")(i, plain.attr("array"));
    }
    return out.is_valid() ? out : frame;
}

nb::list column_kinds(nb::handle frame) {
    nb::list kinds;
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    Py_ssize_t n = length(frame.attr("columns"));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object col = frame.attr("iloc")[nb::make_tuple(all_rows, i)];
        nb::object plain = plain_column(col);
        const char *form = form_of(plain);
        // whole Decimals read as whole numbers, but the column holds Decimals: it opens as Decimals
        if (std::strcmp(form, "numbers") == 0 && text_is(nb::getattr(col.attr("dtype"), "kind", nb::str("")), "O") &&
            text_is(import_attr("pandas.api.types", "infer_dtype")(col, "skipna"_a = true), "decimal"))
            form = "decimals";
        // texts among other values (True beside "True"): the text writes both
        // alike, so the rows of the texts are kept
        nb::object text_rows = mixed_text_rows(col);
        if (text_rows.is_valid()) form = "other";
        nb::list kind;
        kind.append(str(col.attr("dtype")));
        kind.append(str(plain.attr("dtype")));
        kind.append(nb::str(form));
        nb::object empty_rows = nb::none();
        if (std::strcmp(form, "texts") == 0 ||
            (std::strcmp(form, "other") == 0 && text_is(nb::getattr(plain.attr("dtype"), "kind", nb::str("")), "O"))) {
            // the text writes an empty text as it writes a blank: their rows
            nb::object empty = plain.attr("eq")(nb::str("")).attr("to_numpy")("dtype"_a = "bool", "na_value"_a = false);
            nb::object rows = import("numpy").attr("flatnonzero")(empty);
            if (nb::len(rows) > 0) empty_rows = rows.attr("tolist")();
        }
        kind.append(empty_rows);
        nb::dict more;
        more["name"] = str(frame.attr("columns")[nb::int_(i)]);
        nb::object dtype = col.attr("dtype");
        if (is_instance(dtype, import_attr("pandas", "CategoricalDtype")) && !dtype.attr("categories").is_none()) {
            nb::object categories = dtype.attr("categories");
            more["categories"] = str(categories.attr("dtype"));
            // the categories themselves, in their order, where the JSON holds them exactly
            nb::object kind = nb::getattr(categories.attr("dtype"), "kind", nb::str(""));
            bool exact = text_is(kind, "i") || text_is(kind, "u") ||
                         text_is(import_attr("pandas.api.types", "infer_dtype")(categories), "string");
            if (exact && length(categories) <= kMostSavedCategories) {
                more["order"] = categories.attr("tolist")();
                more["ordered"] = nb::bool_(truthy(dtype.attr("ordered")));
            }
        }
        if (text_rows.is_valid()) more["texts"] = text_rows;
        kind.append(more);
        kinds.append(kind);
    }
    return kinds;
}


namespace {

bool one_of(nb::handle text, std::initializer_list<const char *> words) {
    for (const char *w : words)
        if (text_is(text, w)) return true;
    return false;
}

// (a lone surrogate of the file's record written as its escape, as a log line can carry it)
void warn(nb::handle text) {
    logger("CORE").attr("warning")(text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8"));
}

nb::object column_label(nb::handle df, Py_ssize_t i) { return str(df.attr("columns")[nb::int_(i)]); }

// ---------------------------------------------------------------- kinds the record names

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_unit(std::string_view u) { return u == "s" || u == "ms" || u == "us" || u == "ns"; }

// "+HH:MM" or "-HH:MM" as minutes east of UTC.
bool offset_minutes(std::string_view t, int *minutes) {
    if (t.size() != 6 || (t[0] != '+' && t[0] != '-') || t[3] != ':') return false;
    for (size_t i : {1, 2, 4, 5})
        if (t[i] < '0' || t[i] > '9') return false;
    int h = (t[1] - '0') * 10 + (t[2] - '0'), m = (t[4] - '0') * 10 + (t[5] - '0');
    if (h > 23 || m > 59) return false;
    *minutes = (t[0] == '-' ? -1 : 1) * (h * 60 + m);
    return true;
}

// The zone a record names, made from its key in the time-zone database
// ("Europe/Berlin"), "UTC" or a fixed offset ("UTC+09:00", "+09:00"); an
// invalid object for anything else. A zone named by a path, or the key of a
// file that is no zone, is never read from beside the worksheet: the
// database's own reader refuses what is not one of its keys.
// dateutil's zones by the text pandas writes of them: "tzutc()",
// "tzoffset(None, 3600)", "tzlocal()", and "tzfile('<folder>/zoneinfo/<key>')",
// which is remade from its key in the zone database (the key checked as
// zoneinfo checks one; the path itself is never read); an invalid object for
// any other text.
nb::object dateutil_zone(std::string_view zone) {
    if (!starts_with(zone, "tz")) return nb::object();
    nb::object tz;
    try {
        tz = import("dateutil.tz");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
    if (zone == "tzutc()") return tz.attr("tzutc")();
    if (zone == "tzlocal()") return tz.attr("tzlocal")();
    if (starts_with(zone, "tzoffset(") && ends_with(zone, ")")) {
        std::string_view inner = zone.substr(9, zone.size() - 10);
        size_t comma = inner.rfind(", ");
        if (comma == std::string_view::npos) return nb::object();
        std::string_view name = inner.substr(0, comma), seconds = inner.substr(comma + 2);
        int offset = 0;
        bool negative = !seconds.empty() && seconds.front() == '-';
        if (negative) seconds.remove_prefix(1);
        auto read = std::from_chars(seconds.data(), seconds.data() + seconds.size(), offset);
        if (read.ec != std::errc() || read.ptr != seconds.data() + seconds.size() || offset >= 86400)
            return nb::object();
        nb::object label = nb::none();
        if (name != "None") {
            if (name.size() < 2 || name.front() != '\'' || name.back() != '\'') return nb::object();
            label = nb::str(name.data() + 1, name.size() - 2);
        }
        return tz.attr("tzoffset")(label, nb::int_(negative ? -offset : offset));
    }
    constexpr std::string_view head = "tzfile('", folder = "/zoneinfo/";
    if (!starts_with(zone, head) || !ends_with(zone, "')")) return nb::object();
    std::string_view path = zone.substr(head.size(), zone.size() - head.size() - 2);
    size_t at = path.rfind(folder);
    if (at == std::string_view::npos) return nb::object();
    std::string_view key = path.substr(at + folder.size());
    nb::object key_text = nb::str(key.data(), key.size());
    if (key.empty() || key.front() == '/' || key.find('\\') != std::string_view::npos ||
        key.find('\0') != std::string_view::npos)
        return nb::object();
    try {
        import_attr("zoneinfo", "ZoneInfo")(key_text);  // a key of the database, not a path
        nb::object made = tz.attr("gettz")(key_text);
        return made.is_none() ? nb::object() : made;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
}

nb::object zone_of(std::string_view zone) {
    if (zone == "UTC") return import_attr("datetime", "timezone").attr("utc");
    if (nb::object made = dateutil_zone(zone); made.is_valid()) return made;
    int minutes = 0;
    std::string_view offset = starts_with(zone, "UTC") ? zone.substr(3) : zone;
    if (offset_minutes(offset, &minutes)) {
        nb::object delta = import_attr("datetime", "timedelta")("minutes"_a = minutes);
        return import_attr("datetime", "timezone")(delta);
    }
    if (zone.empty() || zone.front() == '/' || zone.find('\\') != std::string_view::npos ||
        zone.find('\0') != std::string_view::npos)
        return nb::object();
    try {
        return import_attr("zoneinfo", "ZoneInfo")(nb::str(zone.data(), zone.size()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
}

enum class Named { made, not_made, bad_zone, unreadable };

// Whether the text names an Arrow decimal ("decimal128(10, 2)[pyarrow]",
// decimal256 likewise), and its precision and scale.
bool arrow_decimal(std::string_view t, int *precision, int *scale) {
    if (!(starts_with(t, "decimal128(") || starts_with(t, "decimal256(")) || !ends_with(t, ")[pyarrow]")) return false;
    std::string_view inner = t.substr(11, t.size() - 21);
    size_t comma = inner.find(", ");
    if (comma == std::string_view::npos) return false;
    auto number = [](std::string_view digits, int *out) {
        if (digits.empty() || digits.size() > 3) return false;
        int v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        *out = v;
        return true;
    };
    return number(inner.substr(0, comma), precision) && number(inner.substr(comma + 2), scale);
}

// The dtype a record's text names, where pandas makes that dtype again from
// it; zoned dates only with a zone zone_of makes.
nb::object record_dtype(nb::handle text, Named *named) {
    *named = Named::not_made;
    if (!PyUnicode_Check(text.ptr())) return nb::object();
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!chars) {  // a lone surrogate: no kind is spelt so
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        *named = Named::unreadable;
        return nb::object();
    }
    std::string_view t(chars, (size_t)size);
    nb::object dtype;
    if (starts_with(t, "datetime64[") && ends_with(t, "]") && t.find(", ") != std::string_view::npos) {
        std::string_view inner = t.substr(11, t.size() - 12);
        size_t comma = inner.find(", ");
        std::string_view unit = inner.substr(0, comma);
        nb::object tz = zone_of(inner.substr(comma + 2));
        if (!is_unit(unit) || !tz.is_valid()) {
            *named = Named::bad_zone;
            return nb::object();
        }
        dtype = import_attr("pandas", "DatetimeTZDtype")(nb::str(unit.data(), unit.size()), "tz"_a = tz);
        // dateutil names a zone by its file, which lies elsewhere on another machine
        if (!str(dtype).equal(text) && !dateutil_zone(inner.substr(comma + 2)).is_valid()) return nb::object();
        *named = Named::made;
        return dtype;
    } else if (starts_with(t, "timestamp[") && ends_with(t, "][pyarrow]") && t.find(", tz=") != std::string_view::npos) {
        std::string_view inner = t.substr(10, t.size() - 20);
        size_t comma = inner.find(", tz=");
        std::string_view unit = inner.substr(0, comma), zone = inner.substr(comma + 5);
        if (!is_unit(unit) || !zone_of(zone).is_valid()) {
            *named = Named::bad_zone;
            return nb::object();
        }
        nb::object type = import_attr("pyarrow", "timestamp")(nb::str(unit.data(), unit.size()),
                                                              "tz"_a = nb::str(zone.data(), zone.size()));
        // Arrow reads fewer zone texts than zone_of ("UTC+09:00" is none): a date made in it tells
        try {
            import_attr("pyarrow", "scalar")(0, "type"_a = type).attr("as_py")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            *named = Named::bad_zone;
            return nb::object();
        }
        dtype = import_attr("pandas", "ArrowDtype")(type);
    } else if (int precision = 0, scale = 0; arrow_decimal(t, &precision, &scale)) {
        // pandas names Arrow decimals but does not read the name back
        const char *type = t[7] == '1' ? "decimal128" : "decimal256";
        try {
            dtype = import_attr("pandas", "ArrowDtype")(import_attr("pyarrow", type)(precision, scale));
        } catch (nb::python_error &e) {  // a precision the type has not
            if (!e.matches(PyExc_Exception)) throw;
            return nb::object();
        }
    } else if (starts_with(t, "dictionary<values=") && ends_with(t, ">[pyarrow]")) {
        // Arrow's dictionary of values of a kind this reader makes (a zone checked as there)
        std::string_view inner = t.substr(18, t.size() - 28);
        size_t indices = inner.rfind(", indices=");
        if (indices == std::string_view::npos) return nb::object();
        std::string_view values = inner.substr(0, indices), rest = inner.substr(indices + 10);
        size_t comma = rest.find(", ordered=");
        if (comma == std::string_view::npos) return nb::object();
        std::string_view index = rest.substr(0, comma), ordered = rest.substr(comma + 10);
        bool index_known = false;
        for (const char *known : {"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"})
            index_known = index_known || index == known;
        if (!index_known || (ordered != "0" && ordered != "1")) return nb::object();
        nb::object pa = import("pyarrow");
        nb::object value_type;
        if (starts_with(values, "timestamp[") || starts_with(values, "decimal")) {
            std::string value_text(values);
            value_text += "[pyarrow]";
            nb::object value_dtype = record_dtype(nb::str(value_text.data(), value_text.size()), named);
            if (!value_dtype.is_valid()) return nb::object();
            value_type = value_dtype.attr("pyarrow_dtype");
        } else {
            try {
                value_type = pa.attr("type_for_alias")(nb::str(values.data(), values.size()));
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return nb::object();
            }
        }
        nb::object type = pa.attr("dictionary")(pa.attr("type_for_alias")(nb::str(index.data(), index.size())),
                                                value_type, "ordered"_a = ordered == "1");
        dtype = import_attr("pandas", "ArrowDtype")(type);
    } else {
        // a zone anywhere else (inside another kind's text) is not looked up
        if (t.find('/') != std::string_view::npos || t.find("tz") != std::string_view::npos ||
            t.find("datetime64[") != std::string_view::npos || t.find("timestamp[") != std::string_view::npos) {
            bool plain_dates = t == "datetime64[s]" || t == "datetime64[ms]" || t == "datetime64[us]" ||
                               t == "datetime64[ns]" || t == "timestamp[s][pyarrow]" ||
                               t == "timestamp[ms][pyarrow]" || t == "timestamp[us][pyarrow]" ||
                               t == "timestamp[ns][pyarrow]";
            if (!plain_dates) {
                *named = Named::bad_zone;
                return nb::object();
            }
        }
        try {
            dtype = import_attr("pandas.api.types", "pandas_dtype")(text);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return nb::object();
        }
    }
    if (!str(dtype).equal(text)) return nb::object();
    *named = Named::made;
    return dtype;
}

void warn_zone(nb::handle df, Py_ssize_t i, nb::handle text) {
    warn(concat({nb::str("Worksheet file: the zone in the saved kind "), str(text), nb::str(" of column "),
              column_label(df, i), nb::str(" is no time-zone key; the kind is ignored")}));
}

void warn_unreadable(nb::handle df, Py_ssize_t i, nb::handle text) {
    warn(concat({nb::str("Worksheet file: the saved kind "), str(text), nb::str(" of column "), column_label(df, i),
                 nb::str(" is no kind's name; the kind is ignored")}));
}

void warn_not_held(nb::handle df, Py_ssize_t i, nb::handle text) {
    warn(concat({nb::str("Worksheet file: the saved kind "), str(text), nb::str(" of column "), column_label(df, i),
                 nb::str(" does not hold its values; the column opens as read")}));
}

// ---------------------------------------------------------------- casts that keep every value

// The numpy dtype behind a dtype (a nullable or Arrow one's), or none.
nb::object numpy_dtype_of(nb::handle dtype) {
    nb::object np_dtype = nb::getattr(dtype, "numpy_dtype", nb::none());
    if (!np_dtype.is_none()) return np_dtype;
    return nb::hasattr(dtype, "itemsize") && nb::hasattr(dtype, "kind") ? nb::borrow(dtype) : nb::none();
}

bool narrow_float(nb::handle dtype) {
    nb::object np_dtype = numpy_dtype_of(dtype);
    return !np_dtype.is_none() && text_is(np_dtype.attr("kind"), "f") && nb::cast<int>(np_dtype.attr("itemsize")) < 8;
}

// Whether each float32 value is its float64 twin (NaN beside NaN), widened or
// read from its own shortest text.
bool float32_texts_held(nb::handle narrow, nb::handle wide) {
    nb::object np = import("numpy");
    nb::object n = np.attr("ascontiguousarray")(narrow), w = np.attr("ascontiguousarray")(wide);
    Py_buffer narrow_buf, wide_buf;
    if (PyObject_GetBuffer(n.ptr(), &narrow_buf, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    if (PyObject_GetBuffer(w.ptr(), &wide_buf, PyBUF_C_CONTIGUOUS) != 0) {
        PyBuffer_Release(&narrow_buf);
        throw nb::python_error();
    }
    const float *f = static_cast<const float *>(narrow_buf.buf);
    const double *d = static_cast<const double *>(wide_buf.buf);
    size_t count = (size_t)narrow_buf.len / sizeof(float);
    bool held = count == (size_t)wide_buf.len / sizeof(double);
    {
        nb::gil_scoped_release nogil;
        char text[32];
        for (size_t i = 0; held && i < count; ++i) {
            if (std::isnan(f[i]) && std::isnan(d[i])) continue;
            if ((double)f[i] == d[i]) continue;
            // the shortest digits, as the file writes them: a whole float32 past 2**24
            // (36130288) is written 36130290.0, never in the exact digits of its fixed form
            auto written = std::to_chars(text, text + sizeof text, f[i], std::chars_format::scientific);
            double back = 0;
            auto read = std::from_chars(text, written.ptr, back);
            held = read.ec == std::errc() && back == d[i];
        }
    }
    PyBuffer_Release(&narrow_buf);
    PyBuffer_Release(&wide_buf);
    return held;
}

// Whether `restored` (a cast of `plain`) holds every value of it: the same
// blanks, values of the same kind, each value equal to its own. A narrower
// float holds a value when its own shortest text, the text the file holds for
// it, reads back as that value, or when it is that value widened.
bool keeps_values(nb::handle plain, nb::handle restored) {
    nb::object np = import("numpy");
    if (length(plain) != length(restored)) return false;
    nb::object blank = plain.attr("isna")().attr("to_numpy")("dtype"_a = "bool");
    nb::object restored_blank = restored.attr("isna")().attr("to_numpy")("dtype"_a = "bool");
    if (!truthy(np.attr("array_equal")(blank, restored_blank))) return false;
    // blanks only, which the text reads as float64: any kind holds them
    if (truthy(np.attr("all")(blank))) return true;
    nb::object restored_plain = plain_column(restored);
    if (value_kind(restored_plain) != value_kind(plain)) return false;
    nb::object dtype = restored.attr("dtype");
    if (narrow_float(dtype)) {
        nb::object nan = np.attr("nan");
        nb::object narrow = restored.attr("to_numpy")("dtype"_a = numpy_dtype_of(dtype), "na_value"_a = nan);
        nb::object wide = plain.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = nan);
        if (nb::cast<int>(narrow.attr("dtype").attr("itemsize")) == 4) return float32_texts_held(narrow, wide);
        nb::object as_text = narrow.attr("astype")("str").attr("astype")("float64");
        nb::object widened = narrow.attr("astype")("float64");
        nb::object held = np.attr("logical_or")(as_text.attr("__eq__")(wide), widened.attr("__eq__")(wide));
        return truthy(np.attr("all")(np.attr("logical_or")(held, blank)));
    }
    nb::object filled = np.attr("logical_not")(blank);
    nb::object own = plain.attr("array")[filled];
    nb::object cast = restored.attr("array")[filled];
    nb::object same;
    ValueKind kind = value_kind(plain);
    if (kind == ValueKind::dates || kind == ValueKind::durations) {
        // in their own arrays: as objects each would be made a Timestamp (an
        // Arrow kind's plain column is numpy's, read from its buffers)
        nb::object mine = restored_plain.attr("array")[filled];
        same = mine.attr("astype")(plain.attr("dtype")).attr("__eq__")(own);
    } else {
        // as the values themselves: a cast back may pass through float64 (Arrow ints with a blank)
        same = cast.attr("to_numpy")("dtype"_a = "object").attr("__eq__")(own.attr("to_numpy")("dtype"_a = "object"));
    }
    return truthy(np.attr("all")(np.attr("asarray")(same, "dtype"_a = "bool")));
}

// `plain` cast to `dtype` where the cast holds every value; else an invalid
// object.
nb::object cast_keeping(nb::handle plain, nb::handle dtype) {
    if (plain.attr("dtype").equal(dtype)) return nb::borrow(plain);
    nb::object restored, source = nb::borrow(plain);
    try {
        // an Arrow dictionary is made from its values in their own Arrow kind
        // (which holds exactly the values it encodes: its own arrays are not
        // compared, as pandas reads a dictionary's blanks wrong)
        nb::object arrow_type = nb::getattr(dtype, "pyarrow_dtype", nb::none());
        if (!arrow_type.is_none() && truthy(import_attr("pyarrow.types", "is_dictionary")(arrow_type))) {
            source = cast_keeping(plain, import_attr("pandas", "ArrowDtype")(arrow_type.attr("value_type")));
            if (!source.is_valid()) return nb::object();
            return source.attr("astype")(dtype);
        }
        restored = source.attr("astype")(dtype);
        if (!keeps_values(plain, restored)) return nb::object();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
    return restored;
}

// ---------------------------------------------------------------- durations past nanoseconds

// A duration's text as pandas ("-1 days +23:59:58") or Python
// ("-1 day, 23:59:58") writes it, in nanoseconds (128 bits: past int64).
bool duration_ns(std::string_view t, __int128 *ns) {
    auto number = [&](size_t &i, int64_t &v, size_t most) {
        size_t b = i;
        v = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - b < most) v = v * 10 + (t[i++] - '0');
        return i > b;
    };
    size_t i = 0;
    __int128 total = 0;
    int64_t v = 0;
    size_t day_end = t.find(" day");
    if (day_end != std::string_view::npos) {
        bool negative = i < t.size() && t[i] == '-';
        if (negative) ++i;
        if (!number(i, v, 15) || i != day_end) return false;
        total = (__int128)(negative ? -v : v) * 86400 * 1000000000;
        i += 4;
        if (i < t.size() && t[i] == 's') ++i;
        if (i < t.size() && t[i] == ',') ++i;
        if (i == t.size()) {
            *ns = total;
            return true;
        }
        if (t[i++] != ' ') return false;
    }
    int sign = 1;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) sign = t[i++] == '-' ? -1 : 1;
    int64_t h = 0, m = 0, s = 0;
    if (!number(i, h, 9) || i >= t.size() || t[i++] != ':') return false;
    if (!number(i, m, 2) || i >= t.size() || t[i++] != ':') return false;
    if (!number(i, s, 2) || m > 59 || s > 59) return false;
    int64_t fraction = 0;
    if (i < t.size() && t[i] == '.') {
        size_t b = ++i;
        if (!number(i, fraction, 9)) return false;
        for (size_t k = i - b; k < 9; ++k) fraction *= 10;
    }
    if (i != t.size()) return false;
    *ns = total + sign * ((__int128)((h * 60 + m) * 60 + s) * 1000000000 + fraction);
    return true;
}

// Durations' texts (NaN blanks) in the unit of `dtype` (timedelta64), where
// each is a whole number of that unit within int64; else an invalid object.
nb::object durations_in_unit(nb::handle texts, nb::handle dtype) {
    nb::object np = import("numpy");
    nb::object np_dtype = np.attr("dtype")(dtype);
    if (!text_is(np_dtype.attr("kind"), "m")) return nb::object();
    nb::object unit_of = np.attr("datetime_data")(np_dtype);
    nb::object unit = unit_of[nb::int_(0)];
    int64_t step = text_is(unit, "s") ? 1000000000 : text_is(unit, "ms") ? 1000000 : text_is(unit, "us") ? 1000
                   : text_is(unit, "ns")                                  ? 1
                                                                          : 0;
    if (step == 0 || nb::cast<int64_t>(unit_of[nb::int_(1)]) != 1) return nb::object();
    std::vector<int64_t> counts;
    for (nb::handle v : texts.attr("array")) {
        if (!PyUnicode_Check(v.ptr())) {
            counts.push_back(INT64_MIN);  // NaT
            continue;
        }
        Py_ssize_t size = 0;
        const char *chars = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
        if (!chars) throw nb::python_error();
        __int128 ns = 0;
        if (!duration_ns(std::string_view(chars, (size_t)size), &ns) || ns % step != 0) return nb::object();
        __int128 count = ns / step;
        if (count <= (__int128)INT64_MIN || count > (__int128)INT64_MAX) return nb::object();
        counts.push_back((int64_t)count);
    }
    nb::object data = np.attr("empty")(counts.size(), "dtype"_a = "int64");
    Py_buffer b;
    if (PyObject_GetBuffer(data.ptr(), &b, PyBUF_WRITABLE) != 0) throw nb::python_error();
    if (!counts.empty()) std::memcpy(b.buf, counts.data(), counts.size() * sizeof(int64_t));
    PyBuffer_Release(&b);
    return import("pandas").attr("Series")(data.attr("view")(np_dtype), "index"_a = texts.attr("index"),
                                           "name"_a = texts.attr("name"));
}

// ---------------------------------------------------------------- columns from their texts

// Dates' texts that end in a UTC offset of hours, minutes and seconds, as a
// zone writes the local mean time it keeps before its first standard offset
// ("1850-01-01 00:00:00+05:53:28", which ISO 8601 readers refuse), in UTC; an
// invalid object where a text is no such date.
nb::object utc_of_offset_texts(nb::handle texts) {
    nb::object pd = import("pandas");
    nb::object parts = texts.attr("str").attr("extract")(
        nb::str(R"(^(.+?)([+-])(\d{2}):(\d{2})(?::(\d{2}))?$)"), "expand"_a = true);
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    auto part = [&](int at) -> nb::object { return parts.attr("iloc")[nb::make_tuple(all_rows, at)]; };
    nb::object unread = part(0).attr("isna")().attr("__and__")(texts.attr("notna")());
    if (truthy(unread.attr("any")())) return nb::object();
    nb::object local = pd.attr("to_datetime")(part(0), "format"_a = "ISO8601");
    auto number = [&](int at) -> nb::object { return pd.attr("to_numeric")(part(at)).attr("fillna")(0); };
    nb::object seconds = number(2).attr("__mul__")(3600).attr("__add__")(number(3).attr("__mul__")(60));
    seconds = seconds.attr("__add__")(number(4));
    seconds = seconds.attr("where")(part(1).attr("ne")(nb::str("-")), seconds.attr("__neg__")());
    nb::object offsets = pd.attr("to_timedelta")(seconds.attr("astype")("int64"), "unit"_a = "s");
    return local.attr("__sub__")(offsets).attr("dt").attr("tz_localize")(nb::str("UTC"));
}

// Decimal objects from a column's texts (objects, NaN blanks), blanks kept.
nb::object decimals_from_texts(nb::handle texts) {
    nb::object decimal = import_attr("decimal", "Decimal");
    nb::list values;
    for (nb::handle v : texts.attr("array")) values.append(PyUnicode_Check(v.ptr()) ? decimal(v) : nb::borrow(v));
    return import("pandas").attr("Series")(values, "index"_a = texts.attr("index"), "name"_a = texts.attr("name"),
                                           "dtype"_a = "object");
}

// A column of the record in its plain kind, made from its texts (objects,
// NaN blanks): numbers as CSV loads read them, Decimals as Decimal objects,
// dates (in the plain kind's zone) and durations parsed. An invalid object
// where the record's plain kind is not one made again.
nb::object plain_from_texts(nb::handle texts, nb::handle plain_dtype, nb::handle form) {
    nb::object pd = import("pandas");
    if (text_is(form, "decimals")) return plain_column(decimals_from_texts(texts));
    if (text_is(form, "moments")) {  // each with its own offset
        nb::object parse = import_attr("datetime", "datetime").attr("fromisoformat");
        nb::list values;
        for (nb::handle v : texts.attr("array")) values.append(PyUnicode_Check(v.ptr()) ? parse(v) : nb::borrow(v));
        return pd.attr("Series")(values, "index"_a = texts.attr("index"), "name"_a = texts.attr("name"),
                                 "dtype"_a = "object");
    }
    Named named;
    nb::object dtype = record_dtype(plain_dtype, &named);
    if (!dtype.is_valid()) return nb::object();
    if (text_is(form, "durations")) {
        nb::object parsed;
        try {
            parsed = pd.attr("to_timedelta")(texts);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return durations_in_unit(texts, dtype);  // past what nanoseconds count
        }
        return cast_keeping(parsed, dtype);
    }
    // dates: their texts carry an offset when the column has a zone
    nb::object tz = nb::getattr(dtype, "tz", nb::none());
    if (tz.is_none()) return cast_keeping(pd.attr("to_datetime")(texts, "format"_a = "ISO8601"), dtype);
    nb::object utc;
    try {
        utc = pd.attr("to_datetime")(texts, "format"_a = "ISO8601", "utc"_a = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        utc = utc_of_offset_texts(texts);  // offsets with seconds: a zone's local mean time
        if (!utc.is_valid()) return nb::object();
    }
    return cast_keeping(utc.attr("dt").attr("tz_convert")(tz), dtype);
}

// The rows a record lists (within `rows`); entries that are no row of the
// column (not a whole number, negative) are noted in `damaged`.
std::vector<Py_ssize_t> listed_rows(nb::handle listed, Py_ssize_t rows, bool *damaged) {
    std::vector<Py_ssize_t> out;
    if (!PyList_Check(listed.ptr())) {
        *damaged = true;
        return out;
    }
    for (nb::handle r : listed) {
        if (!PyLong_Check(r.ptr()) || PyBool_Check(r.ptr())) {
            *damaged = true;
            continue;
        }
        int overflow = 0;
        long long at = PyLong_AsLongLongAndOverflow(r.ptr(), &overflow);
        if (at == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow || at < 0) {
            *damaged = true;
            continue;
        }
        if (at < rows) out.push_back((Py_ssize_t)at);  // rows past a row limit are not read
    }
    return out;
}

// A column of texts (or of other values) from the cells as written (every
// cell its text, empty ones empty): an empty cell is a blank unless the
// record lists its row as an empty text, any other cell the text it is. A
// column of other values keeps its reading `read` but for the cells read as
// blank whose text is none.
nb::object from_written(nb::handle read, nb::handle written, const std::vector<Py_ssize_t> &empty_rows,
                        bool texts) {
    nb::object np = import("numpy");
    Py_ssize_t n = length(written);
    nb::object empty = written.attr("eq")(nb::str("")).attr("to_numpy")("dtype"_a = "bool", "na_value"_a = true);
    nb::object listed = np.attr("zeros")(n, "dtype"_a = "bool");
    if (!empty_rows.empty()) {
        nb::list rows;
        for (Py_ssize_t r : empty_rows) rows.append(nb::int_(r));
        listed.attr("__setitem__")(np.attr("asarray")(rows, "dtype"_a = "int64"), true);
    }
    nb::object blank = np.attr("logical_and")(empty, np.attr("logical_not")(listed));
    if (texts) return written.attr("mask")(blank).attr("astype")(text_dtype());
    // the cells read as blank that hold a text (a word such as "NA", or a listed empty text)
    nb::object read_blank = read.attr("isna")().attr("to_numpy")("dtype"_a = "bool");
    nb::object words = np.attr("logical_and")(read_blank, np.attr("logical_not")(blank));
    if (!truthy(words.attr("any")())) return nb::borrow(read);
    nb::object out = read.attr("astype")("object");
    out.attr("__setitem__")(words, written[words]);
    return out;
}

}  // namespace

namespace {

// An entry's extra fields (its column's name, its categories' kind, the rows
// of its texts), or none for an entry written without them.
nb::object extras_of(nb::handle k) {
    if (length(k) < 5) return nb::none();
    nb::object more = k[nb::int_(4)];
    return PyDict_Check(more.ptr()) ? more : nb::none();
}

nb::object extra(nb::handle k, const char *key) {
    nb::object more = extras_of(k);
    if (more.is_none()) return nb::object();
    PyObject *v = PyDict_GetItemString(more.ptr(), key);
    return v ? nb::borrow(v) : nb::object();
}

bool is_entry(nb::handle k) {
    if (!PyList_Check(k.ptr()) || length(k) < 3 || length(k) > 5) return false;
    if (length(k) == 5 && !PyDict_Check(nb::object(k[nb::int_(4)]).ptr())) return false;
    return true;
}

// The column a pandas read names `label` for the header `name`: the name
// itself, or, repeated, the name with a number ("amount.1").
bool read_as(std::string_view label, std::string_view name) {
    return label == name || (label.size() > name.size() + 1 && starts_with(label, name) && label[name.size()] == '.');
}

std::string_view view_of(nb::handle text) {
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!chars) throw nb::python_error();
    return {chars, (size_t)size};
}

// The record's entry of each of the frame's columns (an invalid object where
// it has none). A record that names its columns is matched by name, its
// entries in order for repeated names; one that does not only by position,
// when it has one entry per column. What does not fit is ignored with a
// warning.
std::vector<nb::object> fitting_entries(nb::handle df, nb::handle kinds) {
    Py_ssize_t n = length(df.attr("columns"));
    std::vector<nb::object> out((size_t)n);
    if (!PyList_Check(kinds.ptr())) {
        warn(nb::str("Worksheet file: the saved kinds of a data entry are no list; the data opens as read"));
        return out;
    }
    std::vector<nb::object> entries;
    bool named = true;
    Py_ssize_t at = 0;
    for (nb::handle k : kinds) {
        ++at;
        if (!is_entry(k)) {
            warn(concat({nb::str("Worksheet file: saved kind "), str(nb::int_(at)),
                         nb::str(" of a data entry is no kind; it is ignored")}));
            continue;
        }
        nb::object name = extra(k, "name");
        named = named && name.is_valid() && PyUnicode_Check(name.ptr());
        entries.push_back(nb::borrow(k));
    }
    std::vector<nb::object> labels;
    for (Py_ssize_t i = 0; i < n; ++i) labels.push_back(column_label(df, i));
    auto fits_in_order = [&] {
        if ((Py_ssize_t)entries.size() != n || (Py_ssize_t)length(kinds) != n) return false;
        if (!named) return true;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!read_as(view_of(labels[i]), view_of(extra(entries[i], "name")))) return false;
        return true;
    };
    if (fits_in_order()) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = entries[i];
        return out;
    }
    if (!named) {
        warn(concat({nb::str("Worksheet file: the saved kinds of a data entry are for "),
                     str(nb::int_((Py_ssize_t)length(kinds))), nb::str(" columns and the data holds "),
                     str(nb::int_(n)), nb::str("; they are ignored")}));
        return out;
    }
    std::vector<bool> used(entries.size(), false);
    for (Py_ssize_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < entries.size() && !out[i].is_valid(); ++j)
            if (!used[j] && view_of(extra(entries[j], "name")) == view_of(labels[i])) used[j] = true, out[i] = entries[j];
        if (!out[i].is_valid())
            warn(concat({nb::str("Worksheet file: column "), labels[i],
                         nb::str(" has no saved kind; the column opens as read")}));
    }
    for (size_t j = 0; j < entries.size(); ++j)
        if (!used[j])
            warn(concat({nb::str("Worksheet file: the saved kind of column "), extra(entries[j], "name"),
                         nb::str(" matches no column of the data; it is ignored")}));
    return out;
}

// A cell of a column of mixed values that is no text, from the text the
// reader gave it: a whole number, a decimal (the float its text is, else a
// Decimal) or a truth value; the text itself for anything else.
nb::object cell_of_text(nb::handle text) {
    nb::object number = number_of_text(text);
    if (number.is_valid()) {
        if (PyLong_Check(number.ptr())) return number;
        nb::object as_float = nb::steal(PyNumber_Float(number.ptr()));
        if (!as_float.is_valid()) throw nb::python_error();
        return nb::repr(as_float).equal(text) ? as_float : number;
    }
    if (text_is(text, "True")) return nb::bool_(true);
    if (text_is(text, "False")) return nb::bool_(false);
    return nb::borrow(text);
}

// A column of texts among other values: the rows `text_rows` are the texts
// as written, the others their reading, a text read as the value it writes.
nb::object with_text_rows(nb::handle read, nb::handle written, nb::handle text_rows) {
    nb::list values;
    nb::object cells = read.attr("array"), texts = written.attr("array");
    Py_ssize_t n = length(read);
    std::vector<bool> is_text((size_t)n, false);
    for (nb::handle r : text_rows) {
        if (!PyLong_Check(r.ptr()) || PyBool_Check(r.ptr())) continue;
        Py_ssize_t at = PyLong_AsSsize_t(r.ptr());
        if (at == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if (at >= 0 && at < n) is_text[(size_t)at] = true;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object v = cells[nb::int_(i)];
        if (is_text[(size_t)i]) v = texts[nb::int_(i)];
        else if (PyUnicode_Check(v.ptr())) v = cell_of_text(v);
        else if (is_instance(v, import_attr("numpy", "bool_"))) v = nb::bool_(truthy(v));
        values.append(v);
    }
    return import("pandas").attr("Series")(values, "index"_a = read.attr("index"), "name"_a = read.attr("name"),
                                           "dtype"_a = "object");
}

// A chunk's blanks are its Arrow array's own count; its empty texts are met
// a block of rows at a time, its offsets compared without a branch (the
// loop the compiler reads many at once), so that a long column of neither
// costs little more than one read of its offsets.
bool chunk_blank_or_empty(const ArrowTexts &c) {
    if (c.validity && nb::cast<int64_t>(c.chunk.attr("null_count")) > 0) return true;
    constexpr size_t kRows = 4096;
    const int64_t *at = c.offsets + c.offset;
    for (size_t begin = 0; begin < c.length; begin += kRows) {
        size_t end = std::min(c.length, begin + kRows);
        bool empty = false;
        for (size_t r = begin; r < end; ++r) empty |= at[r + 1] == at[r];
        if (empty) return true;
    }
    return false;
}

// Whether a column read as texts holds a blank or an empty text: read from
// its Arrow buffers where it keeps its texts there (a long column's look
// costs pandas' isna and eq many times over), else by pandas.
bool blank_or_empty(nb::handle col) {
    std::vector<ArrowTexts> chunks;
    if (arrow_chunks(col, &chunks)) {
        for (const ArrowTexts &c : chunks)
            if (chunk_blank_or_empty(c)) return true;
        return false;
    }
    return truthy(col.attr("isna")().attr("any")()) || truthy(col.attr("eq")(nb::str("")).attr("any")());
}

// The categories' kind the entry records for a category column: the cast
// into categories of that kind, where they hold every value.
nb::object in_categories(nb::handle plain, nb::handle k) {
    nb::object kind = extra(k, "categories");
    if (!kind.is_valid()) return nb::object();
    Named named;
    nb::object dtype = record_dtype(kind, &named);
    if (!dtype.is_valid()) return nb::object();
    nb::object pd = import("pandas");
    nb::object order = extra(k, "order"), ordered = extra(k, "ordered");
    if (order.is_valid() && PyList_Check(order.ptr())) {
        try {  // the saved categories, where they hold every value
            nb::object categories = pd.attr("Index")(order, "dtype"_a = "object").attr("astype")(dtype);
            nb::object kept = cast_keeping(
                plain, pd.attr("CategoricalDtype")(categories, "ordered"_a = ordered.is_valid() && truthy(ordered)));
            if (kept.is_valid()) return kept;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    try {  // in pandas' own order
        nb::object categories = plain.attr("astype")("category").attr("cat").attr("categories").attr("astype")(dtype);
        return cast_keeping(plain, pd.attr("CategoricalDtype")(categories));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
}

}  // namespace

nb::object in_column_kinds(nb::handle df, nb::handle kinds, const ReadTexts &read_texts,
                           const ReadTexts &read_written) {
    if (kinds.is_none()) return nb::borrow(df);
    Py_ssize_t n = length(df.attr("columns"));
    std::vector<nb::object> entry_of = fitting_entries(df, kinds);
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object read_as_texts = text_dtype();
    // columns made again from their texts, and those read as written
    nb::list from_texts, as_written;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!entry_of[i].is_valid()) continue;
        nb::object form = entry_of[i][nb::int_(2)];
        nb::object col = df.attr("iloc")[nb::make_tuple(all_rows, i)];
        if (one_of(form, {"decimals", "dates", "moments", "durations"})) {
            from_texts.append(nb::int_(i));
        } else if (one_of(form, {"texts", "other"})) {
            // a text the reader takes for a blank ("NA", "null", "") or for a
            // number; a blank it gives as "" (beside a number past 64 bits)
            bool blanks = blank_or_empty(col);
            if (blanks || (text_is(form, "texts") && !col.attr("dtype").equal(read_as_texts)) ||
                extra(entry_of[i], "texts").is_valid())
                as_written.append(nb::int_(i));
        }
    }
    nb::object texts = nb::len(from_texts) > 0 ? read_texts(from_texts) : nb::none();
    nb::object written = nb::len(as_written) > 0 ? read_written(as_written) : nb::none();
    nb::object out = df.attr("copy")("deep"_a = false);
    Py_ssize_t t = 0, w = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!entry_of[i].is_valid()) continue;
        nb::object k = entry_of[i];
        nb::object form = k[nb::int_(2)];
        nb::object col = df.attr("iloc")[nb::make_tuple(all_rows, i)];
        nb::object plain = col;
        if (t < (Py_ssize_t)nb::len(from_texts) && nb::cast<Py_ssize_t>(from_texts[t]) == i) {
            nb::object column_texts = texts.attr("iloc")[nb::make_tuple(all_rows, t++)];
            if (length(column_texts) != length(df)) continue;  // not the same rows: the CSV reading stays
            nb::object made;
            try {
                // a column of Decimals opens as its Decimals, whole ones too (whose plain kind is ints)
                if (text_is(form, "decimals") && text_is(k[nb::int_(0)], "object"))
                    made = decimals_from_texts(column_texts);
                else
                    made = plain_from_texts(column_texts, k[nb::int_(1)], form);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            // texts that are not what the record says (a file edited by hand): the CSV reading stays
            if (!made.is_valid()) {
                Named named;
                bool made_again = record_dtype(k[nb::int_(1)], &named).is_valid();
                if (!made_again && named == Named::bad_zone)
                    warn_zone(df, i, k[nb::int_(1)]);
                else if (!made_again && named == Named::unreadable)
                    warn_unreadable(df, i, k[nb::int_(1)]);
                else
                    warn_not_held(df, i, k[nb::int_(1)]);
                continue;
            }
            plain = made;
        }
        if (w < (Py_ssize_t)nb::len(as_written) && nb::cast<Py_ssize_t>(as_written[w]) == i) {
            nb::object column_written = written.attr("iloc")[nb::make_tuple(all_rows, w++)];
            if (length(column_written) == length(df)) {
                bool damaged = false;
                std::vector<Py_ssize_t> empty_rows;
                if (length(k) >= 4 && !nb::object(k[nb::int_(3)]).is_none())
                    empty_rows = listed_rows(k[nb::int_(3)], length(df), &damaged);
                if (damaged)
                    warn(concat({nb::str("Worksheet file: the saved rows of empty texts of column "),
                              column_label(df, i), nb::str(" hold entries that are no rows; they are ignored")}));
                plain = from_written(col, column_written, empty_rows, text_is(form, "texts"));
                nb::object text_rows = extra(k, "texts");
                if (text_rows.is_valid() && PyList_Check(text_rows.ptr()))
                    plain = with_text_rows(plain, column_written, text_rows);
            }
        }
        nb::object restored = plain;
        nb::object saved = k[nb::int_(0)];
        if (!text_is(saved, "object")) {
            Named named;
            nb::object dtype = record_dtype(saved, &named);
            nb::object cast = text_is(saved, "category") ? in_categories(plain, k) : nb::object();
            if (!cast.is_valid() && dtype.is_valid()) cast = cast_keeping(plain, dtype);
            if (cast.is_valid())
                restored = cast;
            else if (dtype.is_valid())
                warn_not_held(df, i, saved);
            else if (named == Named::bad_zone)
                warn_zone(df, i, saved);
            else if (named == Named::unreadable)
                warn_unreadable(df, i, saved);
        }
        if (!restored.is(col)) out.attr("isetitem")(i, restored.attr("array"));
    }
    return out;
}

namespace {

// A record entry of a column of doubles, saved so: its CSV text writes each
// value by its double's shortest text, which the parse reads back as that
// double.
bool saved_doubles(nb::handle k) {
    return text_is(k[nb::int_(2)], "numbers") && text_is(k[nb::int_(0)], "float64") &&
           text_is(k[nb::int_(1)], "float64");
}

}  // namespace

bool doubles_written_shortest(nb::handle folio_dict, const char *entry) {
    if (!PyDict_Check(folio_dict.ptr())) return false;
    PyObject *kinds = PyDict_GetItemString(folio_dict.ptr(), kColumnKindsKey);
    if (!kinds || !PyDict_Check(kinds)) return false;
    PyObject *listed = PyDict_GetItemString(kinds, kShortestDoublesKey);
    if (!listed || !PyList_Check(listed)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed); ++i)
        if (text_is(PyList_GET_ITEM(listed, i), entry)) return true;
    return false;
}

bool kinds_settle_numerals(nb::handle kinds) {
    if (!PyList_Check(kinds.ptr()) || length(kinds) == 0) return false;
    for (nb::handle k : kinds) {
        if (!is_entry(k)) return false;
        nb::object form = k[nb::int_(2)];
        bool settled = one_of(form, {"texts", "dates", "moments", "durations"}) || saved_doubles(k) ||
                       (text_is(form, "numbers") && text_is(k[nb::int_(1)], "int64"));
        if (!settled) return false;
    }
    return true;
}

bool floats_settled(nb::handle df, nb::handle kinds, bool *texts_settled) {
    *texts_settled = false;
    if (!PyList_Check(kinds.ptr())) return false;
    Py_ssize_t n = length(df.attr("columns"));
    if (length(kinds) != n) return false;
    // the record's entries in the frame's order (fitting_entries' first way, without its warnings)
    bool named = true;
    for (nb::handle k : kinds) {
        if (!is_entry(k)) return false;
        nb::object name = extra(k, "name");
        named = named && name.is_valid() && PyUnicode_Check(name.ptr());
    }
    nb::object dtypes = column_dtypes(df), numpy_dtype = import_attr("numpy", "dtype");
    nb::object string_dtype = import_attr("pandas", "StringDtype");
    bool texts = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object k = kinds[nb::int_(i)];
        if (named && !read_as(view_of(column_label(df, i)), view_of(extra(k, "name")))) return false;
        nb::object dtype = dtypes[nb::int_(i)];
        bool numpy = is_instance(dtype, numpy_dtype);
        // a column of texts is made again from its written texts whatever the parse took it for
        bool of_texts = text_is(k[nb::int_(2)], "texts");
        if (numpy && text_is(dtype.attr("kind"), "f") && !saved_doubles(k) && !of_texts) return false;
        if ((numpy && text_is(dtype.attr("kind"), "O")) || is_instance(dtype, string_dtype)) texts = texts && of_texts;
    }
    *texts_settled = texts;
    return true;
}

nb::object frame_of_kinds(nb::handle kinds) {
    nb::object pd = import("pandas");
    if (!PyList_Check(kinds.ptr())) return nb::none();
    nb::list labels, columns;
    for (nb::handle k : kinds) {
        nb::object name = is_entry(k) ? extra(k, "name") : nb::object();
        if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return nb::none();  // no names: no columns to make
        Named named;
        nb::object dtype = record_dtype(k[nb::int_(0)], &named);
        if (!dtype.is_valid()) dtype = record_dtype(k[nb::int_(1)], &named);
        nb::object column;
        try {
            if (text_is(k[nb::int_(0)], "category") && extra(k, "categories").is_valid()) {
                nb::object categories = record_dtype(extra(k, "categories"), &named);
                nb::object order = extra(k, "order");
                nb::object listed = order.is_valid() && PyList_Check(order.ptr()) ? order : nb::object(nb::list());
                if (categories.is_valid())
                    dtype = pd.attr("CategoricalDtype")(
                        pd.attr("Index")(listed, "dtype"_a = "object").attr("astype")(categories));
            }
            column = pd.attr("Series")(nb::list(), "dtype"_a = dtype.is_valid() ? dtype : nb::object(nb::str("object")));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            column = pd.attr("Series")(nb::list(), "dtype"_a = "object");
        }
        labels.append(name);
        columns.append(column.attr("array"));
    }
    nb::dict by_position;
    for (Py_ssize_t i = 0; i < (Py_ssize_t)nb::len(columns); ++i) by_position[nb::int_(i)] = columns[i];
    nb::object frame = pd.attr("DataFrame")(by_position);
    frame.attr("columns") = labels;
    return frame;
}

nb::dict kinds_record(nb::handle kinds_by_entry) {
    nb::dict record, fields;
    for (auto [entry, kinds] : nb::borrow<nb::dict>(kinds_by_entry)) {
        nb::list written, entry_fields;
        for (nb::handle k : kinds) {
            nb::list kind;
            for (Py_ssize_t i = 0; i < 3; ++i) kind.append(k[nb::int_(i)]);
            nb::object empty_rows = k[nb::int_(3)];
            if (!empty_rows.is_none()) kind.append(empty_rows);
            written.append(kind);
            entry_fields.append(k[nb::int_(4)]);
        }
        record[entry] = written;
        fields[entry] = entry_fields;
    }
    record[kColumnFieldsKey] = fields;
    // every entry's text is to_csv's, which writes a double by its shortest text
    nb::list shortest;
    for (auto [entry, kinds] : nb::borrow<nb::dict>(kinds_by_entry)) shortest.append(entry);
    record[kShortestDoublesKey] = shortest;
    return record;
}

nb::object saved_column_kinds(nb::handle folio_dict, const char *entry) {
    if (!PyDict_Check(folio_dict.ptr())) return nb::none();
    PyObject *kinds = PyDict_GetItemString(folio_dict.ptr(), kColumnKindsKey);
    if (!kinds || !PyDict_Check(kinds)) return nb::none();
    PyObject *one = PyDict_GetItemString(kinds, entry);
    if (!one) return nb::none();
    // the columns' fields, by position: a file of the builds that wrote them
    // as each entry's fifth item has none here
    PyObject *fields = PyDict_GetItemString(kinds, kColumnFieldsKey);
    PyObject *of_entry = fields && PyDict_Check(fields) ? PyDict_GetItemString(fields, entry) : nullptr;
    if (!of_entry || !PyList_Check(of_entry) || !PyList_Check(one)) return nb::borrow(one);
    if (PyList_GET_SIZE(of_entry) != PyList_GET_SIZE(one)) {
        warn(nb::str("Worksheet file: the saved columns of a data entry are not one for each of its saved kinds; "
                     "they are ignored"));
        return nb::borrow(one);
    }
    nb::list merged;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(one); ++i) {
        nb::handle k = PyList_GET_ITEM(one, i), more = PyList_GET_ITEM(of_entry, i);
        Py_ssize_t size = PyList_Check(k.ptr()) ? PyList_GET_SIZE(k.ptr()) : 0;
        if (size < 3 || size > 4 || !PyDict_Check(more.ptr())) {
            merged.append(k);  // judged as it stands
            continue;
        }
        nb::list kind;
        for (Py_ssize_t j = 0; j < size; ++j) kind.append(nb::handle(PyList_GET_ITEM(k.ptr(), j)));
        if (size == 3) kind.append(nb::none());
        kind.append(more);
        merged.append(kind);
    }
    return merged;
}

}  // namespace kit
