// The kinds a JSON export writes beside its data, read back. JSON holds
// dates and durations as milliseconds, Decimals as texts and infinite floats
// as null; which column was which is in the record the export puts first in
// the file, under the key of the first column, whose own object follows it
// under the same key: pandas' reader (and a JSON reader) keeps the last
// object of a key, so it never sees the record. A file without a record is
// read as pandas reads it: numbers stay numbers whatever their size.
#include <cmath>
#include <string_view>

#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON text starting at `i` (a quoted text), past its quote.
size_t text_end(const char *s, size_t n, size_t i) {
    for (++i; i < n && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    return i < n ? i + 1 : n;
}

// The end of the JSON object starting at `i`, past its closing brace.
size_t object_end(const char *s, size_t n, size_t i) {
    int depth = 0;
    for (; i < n; ++i) {
        char c = s[i];
        if (c == '"') {
            i = text_end(s, n, i) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return n;
}

constexpr std::string_view kKinds = "\"__kinds__\"";

// Where the record's object is in the text: {"<key>":{"__kinds__":...},"<key>":
struct Span {
    size_t from = 0, to = 0;
};

Span record_span(const char *s, size_t n) {
    size_t i = 0;
    auto skip = [&] {
        while (i < n && space(s[i])) ++i;
    };
    skip();
    if (i >= n || s[i] != '{') return {};
    ++i, skip();
    if (i >= n || s[i] != '"') return {};
    size_t key = i, key_end = text_end(s, n, i);
    i = key_end, skip();
    if (i >= n || s[i] != ':') return {};
    ++i, skip();
    if (i >= n || s[i] != '{') return {};
    size_t from = i;
    ++i, skip();
    if (std::string_view(s + i, std::min(n - i, kKinds.size())) != kKinds) return {};
    size_t to = object_end(s, n, from);
    i = to, skip();
    if (i >= n || s[i] != ',') return {};
    ++i, skip();
    std::string_view first(s + key, key_end - key);
    if (std::string_view(s + i, std::min(n - i, first.size())) != first) return {};
    return {from, to};
}

bool starts(nb::handle text, const char *prefix) { return kit::truthy(text.attr("startswith")(prefix)); }

// Dates or durations from a column of milliseconds (NaN or None for a
// blank), in the kind the record names (its zone and unit, where the unit
// holds them); an invalid object where the column holds other values.
nb::object moments_from(nb::handle col, nb::handle kind, nb::handle name, nb::list &notes) {
    nb::object np = kit::import("numpy"), pd = pandas();
    bool dates = starts(kind, "datetime64");
    nb::object ms;
    try {
        ms = col.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
    nb::object blank = np.attr("isnan")(ms);
    nb::object counts = np.attr("where")(blank, 0.0, ms).attr("astype")("int64");
    nb::object made = counts.attr("astype")(dates ? "datetime64[ms]" : "timedelta64[ms]");
    made.attr("__setitem__")(blank, np.attr(dates ? "datetime64" : "timedelta64")("NaT"));
    nb::object out = pd.attr("Series")(made, "index"_a = col.attr("index"), "name"_a = col.attr("name"));
    nb::object target;
    try {
        target = pd.attr("api").attr("types").attr("pandas_dtype")(kind);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // a zone pandas cannot name: the instants, in UTC
        if (!dates) return out;
        notes.append(nb::str("{}: dates read in UTC, since the zone of {} is not one pandas reads").format(name, kind));
        return out.attr("dt").attr("tz_localize")("UTC");
    }
    nb::object zone = nb::getattr(target, "tz", nb::none());
    if (!zone.is_none()) out = out.attr("dt").attr("tz_localize")("UTC").attr("dt").attr("tz_convert")(zone);
    try {
        return out.attr("astype")(target);
    } catch (nb::python_error &e) {  // past what the unit counts: in milliseconds
        if (!e.matches(PyExc_Exception)) throw;
    }
    return out;
}

// The file's Decimals: their texts (and whole numbers) as Decimals; a text
// that is no Decimal stays a text.
nb::object decimals_from(nb::handle values, nb::handle index) {
    nb::object decimal = kit::import_attr("decimal", "Decimal");
    nb::list out;
    for (nb::handle v : values) {
        PyObject *p = v.ptr();
        if (p == Py_None || PyBool_Check(p) || Py_TYPE(p) == (PyTypeObject *)decimal.ptr()) {
            out.append(v);
        } else if (PyUnicode_Check(p) || PyLong_Check(p)) {
            try {
                out.append(decimal(v));
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                out.append(v);
            }
        } else if (PyFloat_Check(p)) {
            out.append(std::isnan(PyFloat_AS_DOUBLE(p)) ? nb::none() : decimal(nb::repr(v)));
        } else {
            out.append(v);
        }
    }
    return pandas().attr("Series")(out, "index"_a = index, "dtype"_a = "object");
}

// Whether pandas kept a column of texts as texts (its guesses turn a column
// of numerals into numbers).
bool kept_texts(nb::handle col) {
    nb::object dtype = col.attr("dtype");
    if (kit::is_instance(dtype, pandas().attr("StringDtype"))) return true;
    if (!kit::text_is(nb::getattr(dtype, "kind", nb::str("")), "O")) return false;
    nb::object inferred = kit::import_attr("pandas.api.types", "infer_dtype")(col, "skipna"_a = true);
    return kit::text_is(inferred, "string") || kit::text_is(inferred, "empty");
}

// A column with its infinities (row position: "inf" or "-inf") put back.
nb::object with_infinities(nb::handle col, nb::handle rows) {
    nb::object np = kit::import("numpy");
    bool floats = kit::text_is(nb::getattr(col.attr("dtype"), "kind", nb::str("")), "f") ||
                  kit::text_is(nb::getattr(col.attr("dtype"), "kind", nb::str("")), "i");
    nb::object values = (floats ? col.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"))
                                : col.attr("to_numpy")("dtype"_a = "object"))
                            .attr("copy")();
    Py_ssize_t n = (Py_ssize_t)nb::len(values);
    for (auto [at, sign] : nb::borrow<nb::dict>(rows)) {
        Py_ssize_t r = nb::cast<Py_ssize_t>(nb::int_(at));
        if (r < 0 || r >= n) continue;
        values[nb::int_(r)] = nb::float_(kit::text_is(sign, "-inf") ? -INFINITY : INFINITY);
    }
    return pandas().attr("Series")(values, "index"_a = col.attr("index"), "name"_a = col.attr("name"));
}

}  // namespace

nb::object json_kinds_record(nb::bytes raw) {
    Span span;
    {
        const char *s = raw.c_str();
        size_t n = raw.size();
        nb::gil_scoped_release nogil;
        span = record_span(s, n);
    }
    if (span.to <= span.from) return nb::none();
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(raw.c_str() + span.from, (Py_ssize_t)(span.to - span.from), "strict"));
    if (!text.is_valid()) {
        PyErr_Clear();
        return nb::none();
    }
    nb::object record;
    try {
        record = kit::import_attr("json", "loads")(text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
    if (!PyDict_Check(record.ptr())) return nb::none();
    nb::object kinds = nb::borrow<nb::dict>(record).get("__kinds__", nb::none());
    if (!PyList_Check(kinds.ptr())) return nb::none();
    for (nb::handle k : kinds)
        if (!PyUnicode_Check(k.ptr())) return nb::none();
    return record;
}

nb::object with_recorded_kinds(nb::handle df, nb::handle record, nb::bytes raw, nb::list &notes) {
    nb::object pd = pandas();
    if (!kit::is_instance(df, pd.attr("DataFrame"))) return nb::borrow(df);
    nb::dict rec = nb::borrow<nb::dict>(record);
    nb::object kinds = rec["__kinds__"];
    nb::object infinities = rec.get("__infinities__", nb::dict());
    if (!PyDict_Check(infinities.ptr())) infinities = nb::dict();
    Py_ssize_t columns = (Py_ssize_t)nb::len(nb::object(df.attr("columns")));
    if ((Py_ssize_t)nb::len(kinds) != columns) return nb::borrow(df);
    nb::object index = df.attr("index"), labels = df.attr("columns");
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    FileColumns file_values(raw, columns, (Py_ssize_t)nb::len(df), true);
    nb::object text_kind = pd.attr("Series")(nb::make_tuple(nb::str("a"))).attr("dtype");
    nb::list changed, arrays;
    for (Py_ssize_t i = 0; i < columns; ++i) {
        nb::object kind = kinds[nb::int_(i)];
        nb::object col = df.attr("iloc")[nb::make_tuple(all_rows, i)];
        nb::object name = labels[nb::int_(i)];
        nb::object made;
        if (starts(kind, "datetime64") || starts(kind, "timedelta64")) {
            made = moments_from(col, kind, name, notes);
        } else if (kit::text_is(kind, "decimal") || (kit::text_is(kind, "text") && !kept_texts(col))) {
            nb::object of_file = file_values();
            if (of_file.is_valid()) {
                if (kit::text_is(kind, "decimal")) made = decimals_from(of_file[nb::int_(i)], index);
                else made = pd.attr("Series")(of_file[nb::int_(i)], "index"_a = index, "dtype"_a = "object")
                                .attr("astype")(text_kind);
            }
        } else if (starts(kind, "float") || starts(kind, "Float") || starts(kind, "double")) {
            // floats pandas took for whole numbers as floats: numpy's in the kind
            // written (a narrow one too), the others' as float64
            nb::object got = nb::getattr(col.attr("dtype"), "kind", nb::str(""));
            bool whole = kit::text_is(got, "i") || kit::text_is(got, "u");
            bool numpy_kind = starts(kind, "float");
            nb::object target = numpy_kind ? nb::object(kind) : nb::object(nb::str("float64"));
            if ((whole || (numpy_kind && kit::text_is(got, "f"))) && !kit::str(col.attr("dtype")).equal(target)) {
                try {
                    made = col.attr("astype")(target);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
        }
        nb::object rows = nb::borrow<nb::dict>(infinities).get(nb::str("{}").format(i), nb::none());
        if (PyDict_Check(rows.ptr())) made = with_infinities(made.is_valid() ? made : col, rows);
        if (!made.is_valid()) continue;
        changed.append(nb::int_(i));
        arrays.append(made.attr("array"));
    }
    return with_columns(df, changed, arrays);
}

}  // namespace kvt::host_file
