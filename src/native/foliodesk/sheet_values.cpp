// Values of spreadsheet cells: what the spreadsheet export hands the library
// for each value of the frame, so that the workbook holds the data as it is.
//
// The library stores numbers, truth values, texts and naive date-times, and
// refuses or changes everything else: a blank of a nullable column (pd.NA)
// fails the whole export, a text that begins with "=" becomes a live formula
// and "#N/A" an error value, infinities and NaN an empty cell. So blanks of
// every kind are empty cells; texts are text cells; infinities are the texts
// "inf" and "-inf", date-times with a zone or a part below the millisecond
// (a date cell counts days, read back to the millisecond) their text, and
// durations with such a part pandas' text of them, as
// pandas' own spreadsheet writer and the CSV export give them; a double whose
// 16 significant digits (the library's text of numbers) do not read back as
// it is a number cell written with its shortest text; numpy's truth values
// (those of a boolean column) are truth values, not the numbers 1 and 0; a
// whole number or Decimal with more significant digits than a sheet number
// keeps (15; the library itself writes numbers with 16) is its text, which
// the prepared re-import reads back as that number, and so is one past the
// largest double or one below the least normal double that its double is not
// (1E-400, 0), or one of the largest doubles, whose 16 digits would round it
// to infinity; a value of any
// other type is its text. A character the format cannot hold (a control
// character, a lone surrogate) is written as the format's escape of it,
// "_x000B_", and a text that holds such an escape itself has its "_x" escaped
// ("_x005F_x000B_"), as spreadsheet programs write them; this package's load
// reads them back in the workbooks its export marks. A text of more than
// 32767 characters fails the export with a message that names the column, the
// row and the value.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "native/foliodesk/foliodesk.h"

namespace kvt::foliodesk {

namespace {

// The most characters a spreadsheet cell holds.
constexpr Py_ssize_t kCellChars = 32767;

// The texts the library stores as error values.
constexpr const char *kErrorCodes[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"};

// Characters the workbook's XML cannot carry: the control characters other
// than tab and the line breaks, surrogates, and U+FFFE and U+FFFF.
bool storable(Py_UCS4 c) {
    if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
    return !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF;
}

// Texts the library would store as a formula or an error value.
bool read_as_other_than_text(PyObject *text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n > 1 && PyUnicode_READ_CHAR(text, 0) == '=') return true;
    for (const char *code : kErrorCodes)
        if (PyUnicode_CompareWithASCIIString(text, code) == 0) return true;
    return false;
}

// "column 'notes', row 3", or "the label of column 4" for the header.
nb::object place(nb::handle label, nb::handle row) {
    if (row.is_none()) return nb::str("the label of column {}").format(label);
    return nb::str("column {!r}, row {}").format(label, row);
}

// A text for a message, cut to a readable length.
nb::object shown(nb::handle text) {
    nb::object r = nb::repr(text);
    if (nb::len(r) <= 60) return r;
    return r[nb::slice(nb::int_(0), nb::int_(57), nb::none())] + nb::str("…");
}

// The most significant digits a sheet number keeps.
constexpr Py_ssize_t kSheetDigits = 15;

// The significant digits of a whole number's or a Decimal's digit text (no
// sign, no point): without leading and trailing zeros.
Py_ssize_t significant_digits(const char *digits, Py_ssize_t n) {
    Py_ssize_t b = 0, e = n;
    while (b < e && digits[b] == '0') ++b;
    while (e > b && digits[e - 1] == '0') --e;
    return e - b;
}

// Whether no double is a whole number (2**53 + 1, 5**28 * 2**7, 10**30):
// a reader takes its sheet number for a double, which is another number.
bool past_doubles(nb::handle whole) {
    double x = PyLong_AsDouble(whole.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        return true;
    }
    nb::object back = nb::steal(PyLong_FromDouble(x));
    if (!back.is_valid()) throw nb::python_error();
    return !back.equal(whole);
}

// The text of a whole number or a finite Decimal that a sheet number would
// round (a whole one no double is too, which a reader takes as a double),
// else an invalid object; a whole Decimal's text is its digits, as an int's.
nb::object past_sheet_digits(nb::handle value, bool decimal) {
    nb::object text;
    if (decimal) {
        if (!kit::truthy(value.attr("is_finite")())) return nb::object();
        nb::object parts = value.attr("as_tuple")();
        nb::object digits = parts.attr("digits");
        long exponent = nb::cast<long>(parts.attr("exponent"));
        if (exponent >= 0) {  // whole: no places
            // past the largest double (310 digits or more): its text as it is, as a whole number's there
            if ((long)nb::len(digits) + exponent > 309) return nb::str(value);
            nb::object whole = nb::int_(value);
            if (past_doubles(whole)) return nb::str(whole);
        }
        if (nb::len(digits) <= kSheetDigits) return nb::object();
        std::string d;
        for (nb::handle digit : digits) d += (char)('0' + nb::cast<int>(digit));
        if (significant_digits(d.data(), (Py_ssize_t)d.size()) <= kSheetDigits) return nb::object();
        return nb::str(value);
    }
    nb::object whole = nb::int_(value);
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (small == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow && small > -1000000000000000LL && small < 1000000000000000LL) return nb::object();  // 15 digits
    // a whole number past the largest double (2**1024) is no sheet number: its text, as a Decimal's
    if (nb::cast<long>(whole.attr("bit_length")()) > 1024) return nb::str(kit::import_attr("decimal", "Decimal")(whole));
    text = nb::str(whole);
    if (past_doubles(whole)) return text;
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw nb::python_error();
    if (n > 0 && s[0] == '-') ++s, --n;
    if (significant_digits(s, n) <= kSheetDigits) return nb::object();
    return text;
}

// Whether the library's text of a double (16 significant digits) rounds it
// past the largest double, which a reader takes for infinity: such a double
// is its own text, as a number the sheet cannot hold.
bool largest_double_rounded_up(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.16g", x);
    return std::isinf(std::strtod(text, nullptr));
}

// Whether the library's text of a double (16 significant digits) reads
// back as that double; the 17th digit some need is otherwise lost.
bool sixteen_digits_hold(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.16g", x);
    return std::strtod(text, nullptr) == x;
}

// Whether a date-time (a datetime, a pandas Timestamp, a time of day) or a
// duration has a part below the millisecond.
bool finer_than_milliseconds(nb::handle value) {
    nb::object micro = nb::getattr(value, "microseconds", nb::none());  // a duration's
    if (micro.is_none()) micro = nb::getattr(value, "microsecond", nb::none());
    if (!micro.is_none() && nb::cast<long>(micro) % 1000 != 0) return true;
    nb::object nano = nb::getattr(value, "nanosecond", nb::none());
    return !nano.is_none() && nb::cast<long>(nano) != 0;
}

bool hex_digit(Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the text holds "_x" and four hex digits and "_" at i: what a reader takes for an escape.
bool escape_at(PyObject *t, Py_ssize_t i, Py_ssize_t n) {
    if (i + 7 > n || PyUnicode_READ_CHAR(t, i) != '_' || PyUnicode_READ_CHAR(t, i + 1) != 'x') return false;
    for (Py_ssize_t k = i + 2; k < i + 6; ++k)
        if (!hex_digit(PyUnicode_READ_CHAR(t, k))) return false;
    return PyUnicode_READ_CHAR(t, i + 6) == '_';
}

// The text with what a cell cannot hold written as its escape (see above); the
// text itself where nothing needs one.
nb::object escaped(nb::handle text) {
    PyObject *t = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t), i = 0;
    while (i < n && storable(PyUnicode_READ_CHAR(t, i)) && !escape_at(t, i, n)) ++i;
    if (i == n) return nb::borrow(text);
    std::u32string out;
    out.reserve((size_t)n + 16);
    for (Py_ssize_t k = 0; k < n; ++k) {
        Py_UCS4 c = PyUnicode_READ_CHAR(t, k);
        if (storable(c) && !escape_at(t, k, n)) {
            out += (char32_t)c;
            continue;
        }
        // the character's escape; of the "_" that opens a text's own "_x0000_", "_x005F_"
        char code[16];
        std::snprintf(code, sizeof code, "_x%04X_", storable(c) ? 0x5F : (unsigned)c);
        for (const char *q = code; *q; ++q) out += (char32_t)*q;
    }
    PyObject *made = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t)out.size());
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

[[noreturn]] void refuse(nb::handle label, nb::handle row, nb::handle why) {
    kit::raise(PyExc_ValueError, place(label, row) + nb::str(": ") + nb::borrow(why));
}

}  // namespace

SheetValues::Kind SheetValues::kind_of(nb::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    for (const auto &[known, kind] : kinds_)
        if ((PyTypeObject *)known.ptr() == type) return kind;
    auto is = [&](const char *module, const char *name) {
        return kit::is_instance(value, kit::import_attr(module, name));
    };
    nb::handle na_type = (PyObject *)Py_TYPE(kit::import_attr("pandas", "NA").ptr());
    nb::handle nat_type = (PyObject *)Py_TYPE(kit::import_attr("pandas", "NaT").ptr());
    Kind kind = Kind::Other;
    if (value.is_none() || kit::is_instance(value, na_type) || kit::is_instance(value, nat_type))
        kind = Kind::Blank;
    else if (PyUnicode_Check(value.ptr()))
        kind = Kind::Text;
    else if (PyFloat_Check(value.ptr()) || is("numpy", "floating") || is("decimal", "Decimal"))
        kind = Kind::Number;
    else if (is("datetime", "datetime") || is("datetime", "time"))
        kind = Kind::Moment;
    else if (is("numpy", "bool_"))
        kind = Kind::Truth;
    else if (PyLong_Check(value.ptr()) || is("numpy", "integer"))
        kind = Kind::Whole;
    else if (is("datetime", "date") || is("datetime", "timedelta"))
        kind = Kind::Plain;
    kinds_.emplace_back(nb::borrow((PyObject *)type), kind);
    return kind;
}

SheetValue SheetValues::operator()(nb::handle value, nb::handle label, nb::handle row) {
    nb::object text;
    switch (kind_of(value)) {
        case Kind::Blank:
            return {nb::none()};
        case Kind::Plain:
            // a duration cell counts days too: a finer one is pandas' text of it
            if (kit::is_instance(value, kit::import_attr("datetime", "timedelta")) && finer_than_milliseconds(value))
                return {nb::str(kit::import_attr("pandas", "Timedelta")(value))};
            return {nb::borrow(value)};
        case Kind::Whole: {
            nb::object long_text = past_sheet_digits(value, false);
            return {long_text.is_valid() ? long_text : nb::borrow(value)};
        }
        case Kind::Truth:  // the library would store numpy's truth values as the numbers 1 and 0
            return {nb::bool_(kit::truthy(value))};
        case Kind::Number: {
            double x = PyFloat_AsDouble(value.ptr());
            if (x == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();  // a signalling NaN of a Decimal
                return {nb::none()};
            }
            if (std::isnan(x)) return {nb::none()};
            if (kit::is_instance(value, kit::import_attr("decimal", "Decimal"))) {
                nb::object long_text = past_sheet_digits(value, true);
                if (long_text.is_valid()) return {long_text};
                // past the largest double: its text, as a number the sheet cannot hold
                if (std::isinf(x) && kit::truthy(value.attr("is_finite")())) return {nb::str(value)};
                // below the least normal double (1E-400 reads as 0): its text, where the double is not it
                if (std::fabs(x) < 2.2250738585072014e-308 && !kit::truthy(value.attr("is_zero")()) &&
                    !kit::equals(kit::import_attr("decimal", "Decimal")(nb::repr(nb::float_(x))), value))
                    return {nb::str(value)};
            }
            if (std::isinf(x)) return {nb::str(x > 0 ? "inf" : "-inf")};
            if (std::fabs(x) > 1e308 && largest_double_rounded_up(x))
                return {nb::repr(nb::steal(PyFloat_FromDouble(x)))};
            if (!sixteen_digits_hold(x)) {
                nb::object exact = nb::steal(PyFloat_FromDouble(x));
                return {exact, false, nb::repr(exact)};
            }
            return {nb::borrow(value)};
        }
        case Kind::Moment:
            // a sheet date counts days, which a reader takes to the millisecond:
            // a finer date-time is its text, as a zoned one is
            if (value.attr("tzinfo").is_none() && !finer_than_milliseconds(value)) return {nb::borrow(value)};
            text = nb::str(value);
            break;
        case Kind::Text:
            text = nb::borrow(value);
            break;
        case Kind::Other:
            text = nb::str(value);
            break;
    }
    PyObject *t = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    if (n > kCellChars)
        refuse(label, row,
               nb::str("a text of {} characters, more than the {} a spreadsheet cell holds: {}")
                   .format(n, kCellChars, shown(text)));
    text = escaped(text);
    t = text.ptr();
    return {text, read_as_other_than_text(t)};
}

nb::object number_cell(nb::handle cell_cls, nb::handle sheet, nb::handle value, nb::handle digits) {
    nb::object cell = cell_cls(sheet, "value"_a = value);
    // the library writes a number cell's value with safe_string, which keeps a text as it is
    nb::setattr(cell, "_value", digits);
    return cell;
}

nb::object sheet_cell(nb::handle cell_cls, nb::handle sheet, const SheetValue &v) {
    if (v.text) return text_cell(cell_cls, sheet, v.value);
    if (v.digits.is_valid()) return number_cell(cell_cls, sheet, v.value, v.digits);
    return v.value;
}

nb::object text_cell(nb::handle cell_cls, nb::handle sheet, nb::handle text) {
    nb::object cell = cell_cls(sheet, "value"_a = text);
    nb::setattr(cell, "data_type", nb::str("s"));
    return cell;
}

}  // namespace kvt::foliodesk
