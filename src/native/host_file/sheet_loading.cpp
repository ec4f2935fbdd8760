// Spreadsheet files (.xlsx) read into a frame: the first sheet's cells as
// written, each column in the kind its cells have, as the CSV load gives
// kinds. A workbook prepared by this package's spreadsheet export carries its
// column kinds in the very hidden sheet "__Data_Types" and a column of row
// numbers ("index") that it added: the kinds are used, the row numbers left
// out. The export writes numbers a sheet number would round (ids past 15
// digits, long decimals) as their texts; such texts read as the numbers they
// are. Every other text cell is a text (a zip code keeps its zeros, "NA"
// stays "NA"). The export also records each column's kind in a custom
// property of the workbook: where it is, Decimals come back as Decimals,
// texts as texts however they read, date and duration texts as those only in
// columns of dates and durations, and the escapes of characters a cell cannot
// hold ("_x000B_") as those characters. In a workbook of no such marks (a
// user's own), texts of date-times stay texts, as pandas' reader keeps them,
// and texts of numbers a sheet number would round read as those numbers,
// which the notes say. What the load cannot keep is said in its notes.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kit/values.h"
#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

// The most significant digits a sheet number keeps: longer numbers are
// written as their texts.
constexpr size_t kSheetDigits = 15;

enum class Cell { blank, text, truth, whole, real, moment, span, other };

struct Types {
    PyObject *datetime, *date, *time, *timedelta;
};

Cell cell_of(PyObject *v, const Types &t) {
    if (v == Py_None) return Cell::blank;
    if (PyUnicode_Check(v)) return Cell::text;
    if (PyBool_Check(v)) return Cell::truth;
    if (PyLong_Check(v)) return Cell::whole;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v)) ? Cell::blank : Cell::real;
    if (PyObject_TypeCheck(v, (PyTypeObject *)t.datetime) || PyObject_TypeCheck(v, (PyTypeObject *)t.date) ||
        PyObject_TypeCheck(v, (PyTypeObject *)t.time))
        return Cell::moment;
    if (PyObject_TypeCheck(v, (PyTypeObject *)t.timedelta)) return Cell::span;
    return Cell::other;
}

// A text's UTF-8; empty for one that has none (a lone surrogate, which
// spells no number or date).
std::string_view chars_of(PyObject *text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text, &n);
    if (!s) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
    return {s, (size_t)n};
}

// Whether a text is a number as the export writes one a sheet number would
// round: a sign, digits (no leading zero but before a point), an optional
// point and exponent, more significant digits than a sheet number keeps, or
// a value past a double's range either way.
bool written_number(std::string_view t) {
    size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    size_t start = i, digits = 0, significant_from = std::string_view::npos, last_nonzero = 0;
    bool point = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c >= '0' && c <= '9') {
            if (c != '0' && significant_from == std::string_view::npos) significant_from = digits;
            if (c != '0') last_nonzero = digits;
            ++digits;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (t[start] == '0' && i > start + 1 && t[start + 1] != '.') return false;  // "01234": a text of digits
    if (i < t.size()) {  // an exponent
        if (t[i] != 'E' && t[i] != 'e') return false;
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t e = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        if (i == e || i != t.size()) return false;
    }
    if (significant_from == std::string_view::npos) return false;
    // whole numbers count their trailing zeros (they are digits of the id)
    size_t end = point ? last_nonzero + 1 : digits;
    if (end - significant_from > kSheetDigits) return true;
    // or one past a double's range (1E+400, 1E-400), which the export writes as its text too
    double x = std::strtod(std::string(t).c_str(), nullptr);
    return std::isinf(x) || std::fabs(x) < 2.2250738585072014e-308;
}

// Date-times as the export writes those a sheet date cannot hold: str() of
// a timestamp, with its UTC offset when it has a zone (`zoned`).
bool date_text(std::string_view t, bool *zoned) {
    auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    if (t.size() < 19) return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (!digit(i)) return false;
    if (t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
    size_t i = 19;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (digit(i)) ++i;
    }
    *zoned = i < t.size();
    if (!*zoned) return true;
    if (t.size() - i != 6 || (t[i] != '+' && t[i] != '-') || t[i + 3] != ':') return false;
    return digit(i + 1) && digit(i + 2) && digit(i + 4) && digit(i + 5);
}

// Durations as the export writes those a sheet cannot hold: pandas' text of
// a Timedelta ("1 days 00:00:00.000123", "-1 days +23:59:59.999999").
bool duration_text(std::string_view t) {
    size_t i = 0;
    auto digits = [&] {
        size_t b = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > b;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (!digits()) return false;
    if (t.substr(i, 6) == " days ") i += 6;
    else if (t.substr(i, 5) == " day ") i += 5;
    else return false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    for (int part = 0; part < 3; ++part) {
        if (part > 0 && (i >= t.size() || t[i++] != ':')) return false;
        if (!digits()) return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

nb::object text_dtype() { return pandas().attr("Series")(nb::make_tuple(nb::str("a"))).attr("dtype"); }

nb::object series(nb::handle values, const char *dtype = "object") {
    return pandas().attr("Series")(values, "dtype"_a = dtype);
}

// What the workbook says of its columns: a prepared export's kinds sheet
// (older releases wrote that alone), and the kind each column was written in.
struct Marks {
    bool prepared = false;
    nb::object written;  // "decimal", "text", a dtype's text; invalid where not recorded
};

bool starts_with(nb::handle text, const char *prefix) {
    return text.is_valid() && PyUnicode_Check(text.ptr()) && kit::truthy(text.attr("startswith")(prefix));
}

// The cells of a column written as Decimals: numbers by their shortest
// text, texts as the Decimals they spell (a text that spells none stays).
nb::object decimals_of(const std::vector<PyObject *> &cells, const Types &types) {
    nb::object decimal = kit::import("decimal").attr("Decimal");
    nb::list values;
    for (PyObject *v : cells) {
        Cell c = cell_of(v, types);
        nb::handle x(v);
        if (c == Cell::blank) values.append(nb::none());
        else if (c == Cell::real) values.append(decimal(nb::repr(x)));
        else if (c == Cell::whole) values.append(decimal(x));
        else if (c != Cell::text) values.append(x);
        else {
            try {
                values.append(decimal(x));
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                values.append(x);
            }
        }
    }
    return pandas().attr("Series")(values, "dtype"_a = "object");
}

// The cells of one column read in their kind; `kind` is the kinds sheet's
// word for the column, or none. Notes go to `notes`.
nb::object read_column(const std::vector<PyObject *> &cells, nb::handle kind, const Marks &marks, nb::handle label,
                       const Types &types, nb::list &notes) {
    bool recorded = marks.written.is_valid();
    if (recorded && kit::text_is(marks.written, "decimal")) return decimals_of(cells, types);
    // which texts read as other kinds: by the recorded kind, else in a
    // prepared export as its release wrote them, else numbers alone (noted)
    bool moments = recorded ? starts_with(marks.written, "datetime64") : marks.prepared;
    bool spans = recorded ? starts_with(marks.written, "timedelta64") : marks.prepared;
    bool numbers = !recorded || !kit::text_is(marks.written, "text");
    size_t counts[8] = {};
    size_t number_texts = 0, zoned_texts = 0, naive_texts = 0, span_texts = 0;
    for (PyObject *v : cells) {
        Cell c = cell_of(v, types);
        ++counts[(int)c];
        if (c == Cell::text) {
            std::string_view t = chars_of(v);
            bool zoned = false;
            if (written_number(t)) number_texts += numbers;
            else if (date_text(t, &zoned)) (zoned ? zoned_texts : naive_texts) += moments;
            else if (duration_text(t)) span_texts += spans;
        }
    }
    size_t filled = cells.size() - counts[(int)Cell::blank];
    auto only = [&](std::initializer_list<Cell> kinds, size_t extra = 0) {
        size_t n = extra;
        for (Cell c : kinds) n += counts[(int)c];
        return n == filled;
    };
    nb::list values;
    auto blank_or = [&](PyObject *v, auto &&make) -> nb::object {
        return cell_of(v, types) == Cell::blank ? nb::object(nb::none()) : make(v);
    };
    nb::object pd = pandas();
    bool integer = kind.is_valid() && kit::text_is(kind, "Integer");
    // a column recorded as floats reads its texts (a 17-digit double, inf) as floats
    bool floats = recorded && (starts_with(marks.written, "float") || starts_with(marks.written, "Float") ||
                               starts_with(marks.written, "double"));
    bool real = (kind.is_valid() && kit::text_is(kind, "Float")) || floats;
    if (filled == 0) {
        for (size_t i = 0; i < cells.size(); ++i) values.append(nb::none());
        return kit::plain_column(series(values));
    }
    // numbers: sheet numbers and the texts of the numbers a sheet number would round
    if (only({Cell::whole, Cell::real}, number_texts) || (real && only({Cell::whole, Cell::real, Cell::text}))) {
        bool ok = true, exact_texts = false;
        for (PyObject *v : cells) {
            nb::object value = blank_or(v, [&](PyObject *x) -> nb::object {
                Cell c = cell_of(x, types);
                if (c != Cell::text) {
                    // a whole number stored as a sheet number of a Float column is a float
                    if (real && c == Cell::whole) return nb::steal(PyNumber_Float(x));
                    // and a float that is whole in an Integer column an int
                    if (integer && c == Cell::real && std::floor(PyFloat_AS_DOUBLE(x)) == PyFloat_AS_DOUBLE(x))
                        return nb::steal(PyNumber_Long(x));
                    return nb::borrow(x);
                }
                // the text of a number no double holds (a Decimal with more
                // digits than a sheet number keeps) is that number, in a Float
                // column too
                if (real && (floats || !written_number(chars_of(x)))) {  // "inf", a largest double's own text
                    nb::object f = nb::steal(PyFloat_FromString(x));
                    if (!f.is_valid()) PyErr_Clear();
                    return f;
                }
                nb::object exact = kit::number_of_text(nb::handle(x));
                // a whole number's text in a Float column (past the digits a sheet number keeps) too
                if (exact.is_valid() && !PyFloat_Check(exact.ptr()) && (real || !PyLong_Check(exact.ptr())))
                    exact_texts = true;
                return exact;
            });
            if (!value.is_valid()) {
                ok = false;
                break;
            }
            values.append(value);
        }
        if (ok && real && exact_texts) {
            if (number_texts > 0 && !recorded && !marks.prepared)
                notes.append(nb::str("{}: texts of numbers longer than a sheet number keeps read as those numbers")
                                 .format(label));
            // Decimals beside the sheet numbers of the same column: each as the
            // decimal its number's shortest text spells
            nb::object decimal = kit::import("decimal").attr("Decimal");
            for (size_t i = 0; i < nb::len(values); ++i) {
                nb::object v = values[i];
                if (PyFloat_Check(v.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(v.ptr())))
                    values[i] = decimal(nb::repr(v));
                else if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()))
                    values[i] = decimal(v);
            }
            return kit::plain_column(series(values));
        }
        if (ok && number_texts > 0 && !recorded && !marks.prepared)
            notes.append(nb::str("{}: texts of numbers longer than a sheet number keeps read as those numbers")
                             .format(label));
        if (ok) {
            nb::object col = series(values);
            return real ? nb::object(col.attr("astype")("float64")) : kit::plain_column(col);
        }
        values = nb::list();
    }
    if (only({Cell::truth})) {
        for (PyObject *v : cells) values.append(blank_or(v, [](PyObject *x) { return nb::borrow(x); }));
        return kit::plain_column(series(values));
    }
    // date cells, and the texts of date-times finer than a date cell holds
    // Dates and durations, made from their cells and texts; where pandas
    // refuses them (times of day alone, a date past what its units count, a
    // text that only looks like one) the cells stay as written.
    auto made_of = [&](const char *scalar, const char *column) -> nb::object {
        nb::list made;
        try {
            nb::object one = pd.attr(scalar);
            for (PyObject *v : cells)
                made.append(blank_or(v, [&](PyObject *x) -> nb::object {
                    return PyUnicode_Check(x) ? one(nb::handle(x)) : nb::borrow(x);
                }));
            return pd.attr("Series")(pd.attr(column)(made));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return nb::object();
        }
    };
    // date cells, and the texts of date-times finer than a date cell holds
    if (only({Cell::moment}, naive_texts))
        if (nb::object made = made_of("Timestamp", "to_datetime"); made.is_valid()) return made;
    if (only({Cell::span}, span_texts))
        if (nb::object made = made_of("Timedelta", "to_timedelta"); made.is_valid()) return made;
    if (only({Cell::text})) {
        for (PyObject *v : cells) values.append(blank_or(v, [](PyObject *x) { return nb::borrow(x); }));
        nb::object texts = series(values);
        if (zoned_texts == filled) {
            try {
                nb::object utc = pd.attr("to_datetime")(texts, "format"_a = "ISO8601", "utc"_a = true);
                // in the zone the export recorded (its offsets change with the seasons)
                nb::object recorded_zone = nb::none();
                if (recorded) {
                    try {
                        recorded_zone = nb::getattr(pd.attr("api").attr("types").attr("pandas_dtype")(marks.written),
                                                    "tz", nb::none());
                    } catch (nb::python_error &e) {
                        if (!e.matches(PyExc_Exception)) throw;
                    }
                }
                if (!recorded_zone.is_none()) return utc.attr("dt").attr("tz_convert")(recorded_zone);
                nb::object offsets = texts.attr("dropna")().attr("str").attr("slice")(-6).attr("unique")();
                if (nb::len(offsets) == 1) {
                    nb::object zone = pd.attr("Timestamp")(texts.attr("dropna")().attr("iloc")[0]).attr("tzinfo");
                    return utc.attr("dt").attr("tz_convert")(zone);
                }
                notes.append(nb::str("{}: dates of several UTC offsets read in UTC").format(label));
                return utc;
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        try {
            return texts.attr("astype")(text_dtype());
        } catch (nb::python_error &e) {  // a lone surrogate, which Arrow's texts cannot hold
            if (!e.matches(PyExc_UnicodeError)) throw;
        }
        return texts;
    }
    // cells of several kinds: each as written
    for (PyObject *v : cells) values.append(blank_or(v, [](PyObject *x) { return nb::borrow(x); }));
    return series(values);
}

// The labels as the CSV load gives them: texts, an empty header cell
// "Unnamed: <position>", a repeated one numbered ("amount.1").
std::vector<nb::object> labels_of(const std::vector<nb::object> &header, nb::list &renamed) {
    std::vector<nb::object> out;
    nb::dict seen;
    for (size_t i = 0; i < header.size(); ++i) {
        nb::object name = header[i].is_none() ? nb::object(nb::str("Unnamed: {}").format(i)) : kit::str(header[i]);
        nb::object label = name;
        for (int k = 1; kit::contains(seen, label); ++k) label = nb::str("{}.{}").format(name, k);
        if (!label.equal(name)) renamed.append(nb::make_tuple(name, label));
        seen[label] = nb::none();
        out.push_back(label);
    }
    return out;
}

// A text with the format's escapes ("_x000B_") read as the characters they
// stand for; the text itself where it holds none.
nb::object unescaped(PyObject *text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    auto hex = [&](Py_ssize_t i) -> int {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c >= '0' && c <= '9') return (int)(c - '0');
        if (c >= 'a' && c <= 'f') return (int)(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return (int)(c - 'A' + 10);
        return -1;
    };
    auto escape_at = [&](Py_ssize_t i) -> long {
        if (i + 7 > n || PyUnicode_READ_CHAR(text, i) != '_' || PyUnicode_READ_CHAR(text, i + 1) != 'x' ||
            PyUnicode_READ_CHAR(text, i + 6) != '_')
            return -1;
        long code = 0;
        for (Py_ssize_t k = i + 2; k < i + 6; ++k) {
            int d = hex(k);
            if (d < 0) return -1;
            code = code * 16 + d;
        }
        return code;
    };
    std::u32string out;
    bool any = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        long code = escape_at(i);
        if (code >= 0) {
            out += (char32_t)code;
            i += 6;
            any = true;
        } else {
            out += (char32_t)PyUnicode_READ_CHAR(text, i);
        }
    }
    if (!any) return nb::borrow(text);
    PyObject *made = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t)out.size());
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

// The rows with each text that holds "_x" unescaped.
nb::list unescaped_rows(nb::handle rows) {
    nb::object marker = nb::str("_x");
    nb::list out;
    for (nb::handle row : rows) {
        bool any = false;
        for (nb::handle v : row)
            if (PyUnicode_Check(v.ptr()) && PySequence_Contains(v.ptr(), marker.ptr()) == 1) any = true;
        if (!any) {
            out.append(row);
            continue;
        }
        nb::list cells;
        for (nb::handle v : row)
            cells.append(PyUnicode_Check(v.ptr()) ? unescaped(v.ptr()) : nb::borrow(v));
        out.append(nb::tuple(cells));
    }
    return out;
}

}  // namespace

nb::object read_workbook(nb::handle file_name, nb::list &notes) {
    nb::object book = kit::import("openpyxl").attr("load_workbook")(file_name, "read_only"_a = true,
                                                                     "data_only"_a = true, "keep_links"_a = false);
    nb::list rows, kind_rows;
    nb::object written = nb::none();  // the recorded kinds, [[label, kind], ...]
    try {
        for (nb::handle property : nb::getattr(book, "custom_doc_props", nb::list()))
            if (kit::text_is(nb::getattr(property, "name", nb::none()), "kvt_column_kinds"))
                written = nb::getattr(property, "value", nb::none());
        nb::object sheets = book.attr("worksheets");
        if (nb::len(sheets) > 0)
            rows = nb::steal<nb::list>(PySequence_List(sheets[nb::int_(0)].attr("iter_rows")("values_only"_a = true).ptr()));
        if (!rows.is_valid()) throw nb::python_error();
        if (kit::contains(book.attr("sheetnames"), nb::str("__Data_Types")))
            kind_rows = nb::steal<nb::list>(
                PySequence_List(book.attr("__getitem__")("__Data_Types").attr("iter_rows")("values_only"_a = true).ptr()));
        if (!kind_rows.is_valid()) throw nb::python_error();
    } catch (...) {
        book.attr("close")();
        throw;
    }
    book.attr("close")();
    nb::object pd = pandas();
    std::vector<nb::object> recorded_kinds, recorded_names;
    if (PyUnicode_Check(written.ptr())) {
        try {
            nb::object pairs = kit::import_attr("json", "loads")(written);
            for (nb::handle pair : pairs) {
                recorded_names.push_back(kit::str(pair[0]));
                recorded_kinds.push_back(nb::borrow(pair[1]));
            }
        } catch (nb::python_error &e) {  // a property of another shape: no marks
            if (!e.matches(PyExc_Exception)) throw;
            recorded_kinds.clear(), recorded_names.clear();
        }
        // the export's escapes of characters a cell cannot hold
        if (!recorded_kinds.empty()) rows = unescaped_rows(rows);
    }
    // rows of nothing at the end (a sheet's recorded size) are no data
    Py_ssize_t n = (Py_ssize_t)nb::len(rows);
    auto empty_row = [&](nb::handle row) {
        for (nb::handle v : row)
            if (!v.is_none()) return false;
        return true;
    };
    while (n > 0 && empty_row(rows[n - 1])) --n;
    if (n == 0) return pd.attr("DataFrame")();
    std::vector<nb::object> header;
    for (nb::handle v : rows[0]) header.push_back(nb::borrow(v));
    while (!header.empty() && header.back().is_none()) header.pop_back();
    // the kinds of a prepared export: its first row names the row numbers
    nb::object first_kinds = nb::len(kind_rows) > 0 ? nb::object(kind_rows[0]) : nb::object();
    bool prepared = first_kinds.is_valid() && nb::len(first_kinds) >= 2 &&
                    nb::object(first_kinds[nb::int_(0)]).equal(nb::str("index")) && !header.empty() &&
                    header[0].equal(nb::str("index"));
    std::vector<nb::object> kinds, kind_names;  // by the column's position among the data's
    if (prepared)
        for (Py_ssize_t i = 1; i < (Py_ssize_t)nb::len(kind_rows); ++i) {
            nb::object row = kind_rows[i];
            bool named = nb::len(row) >= 2 && PyUnicode_Check(nb::object(row[nb::int_(1)]).ptr());
            kinds.push_back(named ? nb::object(row[nb::int_(1)]) : nb::object());
            kind_names.push_back(nb::len(row) >= 1 ? kit::str(row[nb::int_(0)]) : nb::object(nb::str("")));
        }
    size_t first = prepared ? 1 : 0;
    std::vector<nb::object> data_header(header.begin() + (Py_ssize_t)first, header.end());
    nb::list renamed;
    std::vector<nb::object> labels = labels_of(data_header, renamed);
    nb::object dt = kit::import("datetime");
    Types types{dt.attr("datetime").ptr(), dt.attr("date").ptr(), dt.attr("time").ptr(), dt.attr("timedelta").ptr()};
    // kinds by position when the sheet holds the columns the kinds name,
    // else by name (a column deleted or added in the sheet)
    bool by_position = prepared && kinds.size() == labels.size();
    std::vector<bool> used(kinds.size(), false);
    auto kind_of = [&](size_t j) -> nb::object {
        if (by_position) return kinds[j];
        for (size_t k = 0; k < kinds.size(); ++k)
            if (!used[k] && kind_names[k].equal(kit::str(data_header[j].is_none() ? nb::object(nb::str("")) : data_header[j]))) {
                used[k] = true;
                return kinds[k];
            }
        return nb::object();
    };
    // the recorded kinds by position where the sheet holds the columns they
    // name, else by name
    bool recorded_by_position = recorded_kinds.size() == labels.size();
    for (size_t j = 0; recorded_by_position && j < labels.size(); ++j)
        recorded_by_position = recorded_names[j].equal(kit::str(data_header[j].is_none() ? nb::object(nb::str(""))
                                                                                          : data_header[j]));
    auto written_of = [&](size_t j) -> nb::object {
        if (recorded_by_position) return recorded_kinds[j];
        nb::object name = kit::str(data_header[j].is_none() ? nb::object(nb::str("")) : data_header[j]);
        for (size_t k = 0; k < recorded_names.size(); ++k)
            if (recorded_names[k].equal(name)) return recorded_kinds[k];
        return nb::object();
    };
    nb::dict columns;
    for (size_t j = 0; j < labels.size(); ++j) {
        std::vector<PyObject *> cells;
        cells.reserve((size_t)n);
        for (Py_ssize_t r = 1; r < n; ++r) {
            PyObject *row = PyList_GET_ITEM(rows.ptr(), r);
            Py_ssize_t width = PyTuple_Check(row) ? PyTuple_GET_SIZE(row) : 0;
            Py_ssize_t at = (Py_ssize_t)(j + first);
            cells.push_back(at < width ? PyTuple_GET_ITEM(row, at) : Py_None);
        }
        nb::object kind = kind_of(j);
        Marks marks{prepared, written_of(j)};
        if (marks.written.is_valid() && !PyUnicode_Check(marks.written.ptr())) marks.written = nb::object();
        columns[nb::int_((Py_ssize_t)j)] = read_column(cells, kind, marks, labels[j], types, notes);
    }
    nb::object df = pd.attr("DataFrame")(columns);
    nb::list names;
    for (auto &l : labels) names.append(l);
    df.attr("columns") = names;
    for (nb::handle pair : renamed)
        notes.append(nb::str("header {!r} repeated, read as {!r}").format(pair[0], pair[1]));
    return df;
}

}  // namespace kvt::host_file
