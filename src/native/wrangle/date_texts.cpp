// Texts read as dates by one decided format, natively: what
// pandas.to_datetime(values, format=fmt, errors="coerce") reads, value for
// value and in its unit, for the common formats of numbers (ISO dates and
// date-times with a fraction of a second, day/month orders with / - .
// separators, with or without a clock).
//
// A text is decided here only when it is written plainly in the format: each
// field its digits (a year of four, one or two for the others, up to six for
// the fraction), each separator as the format writes it, nothing around. Such
// a text is a date, or blank when its numbers name none (month 13, Feb 29 of
// a common year, hour 24). Any other text (spaces the library allows, a word
// it takes for a date, a leap second, year 0, other digits) is read by the
// library itself, together with the others like it; a fraction of more than
// six digits (nanoseconds) leaves the whole column to the library, whose unit
// it changes.
#include "native/wrangle/wrangle.h"
#include "kit/calendar.h"
#include "kit/columns.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace kvt::wrangle {

namespace {

enum class Field : char { literal, year, month, day, hour, minute, second, fraction };

struct Token {
    Field field;
    char literal;
};

// The format as fields and separators; empty when this reader does not
// cover it (another directive, a field twice, two fields side by side, no
// full date).
std::vector<Token> tokens_of(std::string_view fmt) {
    std::vector<Token> tokens;
    unsigned seen = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            if (c != '-' && c != '/' && c != '.' && c != ':' && c != ' ' && c != 'T') return {};
            tokens.push_back({Field::literal, c});
            continue;
        }
        if (++i == fmt.size()) return {};
        Field f;
        switch (fmt[i]) {
            case 'Y': f = Field::year; break;
            case 'm': f = Field::month; break;
            case 'd': f = Field::day; break;
            case 'H': f = Field::hour; break;
            case 'M': f = Field::minute; break;
            case 'S': f = Field::second; break;
            case 'f': f = Field::fraction; break;
            default: return {};
        }
        unsigned bit = 1u << (int)f;
        if (seen & bit) return {};
        if (!tokens.empty() && tokens.back().field != Field::literal) return {};
        seen |= bit;
        tokens.push_back({f, 0});
    }
    unsigned date = (1u << (int)Field::year) | (1u << (int)Field::month) | (1u << (int)Field::day);
    if ((seen & date) != date) return {};
    // a fraction only of a second that follows it
    if ((seen & (1u << (int)Field::fraction)) && !(seen & (1u << (int)Field::second))) return {};
    return tokens;
}

enum class Read : char { date, blank, library, nanoseconds };

constexpr int64_t kMicrosPerSecond = 1000000;

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int64_t y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// One text read by the tokens, in microseconds since the epoch.
Read read_text(const std::vector<Token> &tokens, const char *p, size_t n, int64_t &out) {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t micros = 0;
    size_t at = 0;
    for (const Token &t : tokens) {
        if (t.field == Field::literal) {
            if (at >= n || p[at] != t.literal) return Read::library;
            ++at;
            continue;
        }
        size_t from = at;
        int64_t value = 0;
        while (at < n && p[at] >= '0' && p[at] <= '9' && at - from < 10) value = value * 10 + (p[at++] - '0');
        size_t digits = at - from;
        if (digits == 0) return Read::library;
        switch (t.field) {
            case Field::year:
                if (digits != 4 || value == 0) return Read::library;
                year = value;
                break;
            case Field::fraction:
                if (digits > 6) return digits <= 9 ? Read::nanoseconds : Read::library;
                micros = value;
                for (size_t k = digits; k < 6; ++k) micros *= 10;
                break;
            default:
                if (digits > 2) return Read::library;
                if (t.field == Field::month) month = (int)value;
                if (t.field == Field::day) day = (int)value;
                if (t.field == Field::hour) hour = (int)value;
                if (t.field == Field::minute) minute = (int)value;
                if (t.field == Field::second) second = (int)value;
        }
    }
    if (at != n) return Read::library;
    // a leap second the library carries into the next minute
    if (second > 59) return Read::library;
    if (month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 || minute > 59)
        return Read::blank;
    int64_t days = kit::days_from_civil(year, (unsigned)month, (unsigned)day);
    out = ((days * 24 + hour) * 60 + minute) * 60 * kMicrosPerSecond + second * kMicrosPerSecond + micros;
    return Read::date;
}

bool blank_value(PyObject *v) {
    return v == Py_None || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)));
}

constexpr size_t kRowsPerThread = 200000;

}  // namespace

nb::object read_texts_by_format(nb::handle values, std::string_view fmt) {
    std::vector<Token> tokens = tokens_of(fmt);
    if (tokens.empty()) return nb::object();
    // objects, `str` or `string` (a category's dtype is of kind "O" too)
    nb::str dtype = kit::str(values.attr("dtype"));
    if (!kit::text_is(dtype, "object") && !kit::text_is(dtype, "str") && !kit::text_is(dtype, "string"))
        return nb::object();
    // the texts in place: Arrow's buffers, or a list that keeps them (a null
    // text for a value that is no plain text, a blank's length saying so)
    constexpr size_t kBlank = SIZE_MAX;
    std::vector<kit::ArrowTexts> chunks;
    std::vector<size_t> starts;  // each chunk's first row
    std::vector<const char *> texts;
    std::vector<size_t> sizes;
    nb::list items;
    bool arrow = kit::arrow_chunks(values, &chunks);
    size_t n = 0;
    if (arrow) {
        for (const kit::ArrowTexts &c : chunks) {
            starts.push_back(n);
            n += c.length;
        }
    } else {
        items = nb::borrow<nb::list>(values.attr("tolist")());
        n = nb::len(items);
        texts.assign(n, nullptr);
        sizes.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            PyObject *v = PyList_GET_ITEM(items.ptr(), (Py_ssize_t)i);
            if (blank_value(v)) {
                sizes[i] = kBlank;
            } else if (PyUnicode_Check(v) && PyUnicode_IS_ASCII(v)) {
                texts[i] = (const char *)PyUnicode_DATA(v);
                sizes[i] = (size_t)PyUnicode_GET_LENGTH(v);
            }
        }
    }
    if (n != nb::len(values)) return nb::object();
    void *data = nullptr;
    nb::object stamps = kit::new_array(n, "datetime64[us]", &data);
    auto *out = (int64_t *)data;
    std::vector<Read> reads(n);
    {
        nb::gil_scoped_release nogil;
        size_t threads = std::min(kit::data_threads(), std::max<size_t>(1, n / kRowsPerThread));
        kit::parallel_ranges(n, threads, 1, [&](size_t, size_t b, size_t e) {
            size_t k = arrow ? (size_t)(std::upper_bound(starts.begin(), starts.end(), b) - starts.begin()) - 1 : 0;
            for (size_t i = b; i < e; ++i) {
                const char *text = nullptr;
                size_t size = 0;
                if (arrow) {
                    while (i - starts[k] >= chunks[k].length) ++k;
                    const kit::ArrowTexts &c = chunks[k];
                    size_t r = i - starts[k];
                    if (c.valid(r)) text = c.text(r), size = c.size(r);
                    else size = kBlank;
                } else {
                    text = texts[i], size = sizes[i];
                }
                out[i] = INT64_MIN;  // NaT
                reads[i] = size == kBlank ? Read::blank
                           : text         ? read_text(tokens, text, size, out[i])
                                          : Read::library;
            }
        });
    }
    bool dated = false;
    nb::list others;
    for (size_t i = 0; i < n; ++i) {
        if (reads[i] == Read::nanoseconds) return nb::object();
        if (reads[i] == Read::library) others.append(i);
        dated = dated || reads[i] == Read::date;
    }
    nb::object pd = kit::import("pandas");
    if (nb::len(others) > 0) {
        // the texts decided by the library, in the unit it gives them alone:
        // seconds when it reads none of them, microseconds when it reads one
        nb::object read = pd.attr("to_datetime")(values.attr("iloc")[others], "format"_a = nb::str(fmt.data(), fmt.size()),
                                                 "errors"_a = "coerce");
        nb::str kind = kit::str(read.attr("dtype"));
        bool seconds = kit::text_is(kind, "datetime64[s]");
        if (!seconds && !kit::text_is(kind, "datetime64[us]")) return nb::object();
        nb::object counts = read.attr("to_numpy")().attr("view")("int64");
        if (!seconds) dated = dated || kit::truthy(read.attr("notna")().attr("any")());
        nb::list got = nb::borrow<nb::list>(counts.attr("tolist")());
        for (size_t j = 0; j < nb::len(got); ++j) {
            int64_t v = nb::cast<int64_t>(got[j]);
            if (v != INT64_MIN && seconds) v *= kMicrosPerSecond;
            out[nb::cast<size_t>(others[j])] = v;
        }
    }
    // nothing read: the library's column of blanks is in seconds
    if (!dated) stamps = stamps.attr("astype")("datetime64[s]");
    return pd.attr("Series")(stamps, "index"_a = values.attr("index"), "name"_a = values.attr("name"), "copy"_a = false);
}

}  // namespace kvt::wrangle
