// Type change to DateTime: one reading per column.
//
// The frame library infers one format from the first value and reads every
// value by it. When that leaves values unread, the column's distinct texts
// are read in each day/month order in turn, every text by the format it has
// in that order; a format that puts day and month the other way round reads
// nothing. The order that reads more rows wins, a tie goes to the order the
// first text that is not blank is written in, and a text that reads only in
// the losing order stays blank (the runner counts it). Texts with no format of
// their own (a two-digit year, "5th March 2024") are read one by one, in the
// same order; a year-first text is year, month, day in both.
//
// A value alone never decides how the others read. Zoned dates beside naive
// ones keep the kind more distinct texts are written in; a time of no date
// ("8am-5pm", "10:00-05:00") in a column of dates, and a date the column's
// unit cannot hold, are blank. What is blank so has no say in the order.
//
// A 12-hour clock (2:06 pm, 2:06PM, 12:52 a.m., 6 P.M.) is read as its
// 24-hour time before anything else looks at the text: the format guesser
// takes a lower-case marker for plain text beside a 24-hour clock, and the
// library has no format for one (it would read each value by itself). An hour
// past 12 with a marker reads as nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/wrangle/wrangle.h"
#include "kit/statements.h"

namespace kvt::wrangle {

namespace {

enum class Order { none, month_first, day_first };

// The day/month order a strptime-style format writes; none when it names
// the month in words or starts with the year (read year, month, day).
Order order_of(std::string_view fmt) {
    size_t d = fmt.find("%d"), m = fmt.find("%m");
    if (d == std::string_view::npos || m == std::string_view::npos) return Order::none;
    size_t y = std::min(fmt.find("%Y"), fmt.find("%y"));
    if (y < d && y < m) return Order::none;
    return m < d ? Order::month_first : Order::day_first;
}

std::string_view view_of(nb::handle text) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw nb::python_error();
    return {p, (size_t)n};
}

// Set when a reading took dates of several UTC offsets as their instants in
// UTC (they make no column of one zone); the caller tells it.
thread_local bool g_read_as_utc = false;

bool mixed_zones(nb::python_error &e) {
    return e.matches(PyExc_ValueError) && kit::truthy(nb::str(e.value()).attr("startswith")("Mixed timezones"));
}

// read(false), or read(true) (a reading with utc=True) where the dates are of
// several UTC offsets.
template <typename F>
nb::object utc_where_mixed(F &&read) {
    try {
        return read(false);
    } catch (nb::python_error &e) {
        if (!mixed_zones(e)) throw;
    }
    g_read_as_utc = true;
    return read(true);
}

// Runs f with the interpreter's warnings silenced: the format guesser warns
// whenever it reads against the order it was asked for, which is the point here.
template <typename F>
nb::object quietly(F &&f) {
    nb::object warnings = kit::import("warnings");
    return kit::within(warnings.attr("catch_warnings")(), [&](nb::handle) {
        warnings.attr("simplefilter")("ignore");
        return f();
    });
}

bool digit(char c) { return c >= '0' && c <= '9'; }

bool letter(char c) {
    c = (char)(c | 0x20);
    return (c >= 'a' && c <= 'z') || (unsigned char)c >= 0x80;
}

// The length of the 12-hour clock marker at `at` (am, pm, a.m., p.m., A.M.,
// a. m., ...: any case, dots optional) when it ends a word; 0 otherwise.
size_t marker_length(std::string_view t, size_t at, bool &pm) {
    auto low = [&](size_t k) { return k < t.size() ? (char)(t[k] | 0x20) : '\0'; };
    char c = low(at);
    if (c != 'a' && c != 'p') return 0;
    size_t k = at + 1;
    if (k < t.size() && t[k] == '.') {
        ++k;
        if (k < t.size() && t[k] == ' ') ++k;
    }
    if (low(k) != 'm') return 0;
    ++k;
    if (k < t.size() && t[k] == '.') ++k;
    if (k < t.size() && (digit(t[k]) || letter(t[k]))) return 0;
    pm = c == 'p';
    return k - at;
}

// A format that reads a 12-hour clock: the library's reading of one pairs
// a 24-hour field with a literal marker, which then says nothing.
bool twelve_hour_format(std::string_view fmt) {
    // its literal text, each field a digit
    std::string literal;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            literal += fmt[i];
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == 'p') return true;
        literal += '0';
        ++i;
    }
    bool pm = false;
    for (size_t i = 0; i < literal.size(); ++i)
        if ((i == 0 || !letter(literal[i - 1])) && marker_length(literal, i, pm) > 0) return true;
    return false;
}

// A text with its 12-hour clock written as a 24-hour one ("7.8.2022 2:06 pm"
// gives "7.8.2022 14:06", "12:52 am" gives "00:52"); kept when it has none,
// unreadable when the hour is past 12.
struct Clock {
    enum What { kept, written, unreadable } what = kept;
    std::string text;
};

Clock twenty_four_hours(std::string_view t) {
    Clock r;
    for (size_t at = 1; at < t.size(); ++at) {
        bool pm = false;
        size_t length = marker_length(t, at, pm);
        if (length == 0 || letter(t[at - 1])) continue;
        // the clock before it: H, H:MM, H:MM:SS or H:MM:SS.fff, a space or
        // none between, itself after a space, a comma or the T of ISO texts
        size_t end = at;
        while (end > 0 && t[end - 1] == ' ') --end;
        size_t start = end;
        while (start > 0 && (digit(t[start - 1]) || t[start - 1] == ':' || t[start - 1] == '.')) --start;
        if (start == end) continue;
        if (start > 0 && t[start - 1] != ' ' && t[start - 1] != '\t' && t[start - 1] != ',' && t[start - 1] != 'T' &&
            t[start - 1] != 't')
            continue;
        size_t k = start;
        int hour = 0;
        while (k < end && digit(t[k])) hour = hour * 10 + (t[k++] - '0');
        size_t hour_end = k;
        if (hour_end - start > 2) continue;
        auto two_digits_after = [&](char sep) {
            if (k + 3 > end || t[k] != sep || !digit(t[k + 1]) || !digit(t[k + 2])) return false;
            k += 3;
            return true;
        };
        if (k < end && !two_digits_after(':')) continue;
        if (k < end && !two_digits_after(':')) continue;
        if (k < end) {
            if (t[k] != '.' || k + 1 == end) continue;
            for (++k; k < end && digit(t[k]);) ++k;
            if (k < end) continue;
        }
        if (hour > 12) {
            r.what = Clock::unreadable;
            return r;
        }
        int h = hour % 12 + (pm ? 12 : 0);
        r.what = Clock::written;
        r.text.assign(t.substr(0, start));
        r.text += (char)('0' + h / 10);
        r.text += (char)('0' + h % 10);
        r.text += hour_end == end ? std::string_view(":00") : t.substr(hour_end, end - hour_end);
        r.text += t.substr(at + length);
        return r;
    }
    return r;
}

struct Guesser {
    nb::object guess = kit::import_attr("pandas.tseries.api", "guess_datetime_format");
    // The format of `text` read in `order`; year-first texts keep year, month,
    // day. A 12-hour clock has no format here: the texts the library's format
    // would misread go to the parser that reads its marker.
    nb::object operator()(nb::handle text, Order order) const {
        nb::object fmt = guess(text, "dayfirst"_a = order == Order::day_first);
        if (order == Order::day_first && !fmt.is_none() && order_of(view_of(fmt)) == Order::none) {
            std::string_view f = view_of(fmt);
            if (f.find("%d") != std::string_view::npos && f.find("%m") != std::string_view::npos)
                fmt = guess(text, "dayfirst"_a = false);
        }
        if (!fmt.is_none() && twelve_hour_format(view_of(fmt))) return nb::none();
        return fmt;
    }
};

bool names_a_month(std::string_view text) {
    static const char *months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    for (size_t i = 0; i + 3 <= text.size(); ++i) {
        char a = (char)(text[i] | 0x20), b = (char)(text[i + 1] | 0x20), c = (char)(text[i + 2] | 0x20);
        for (const char *m : months)
            if (a == m[0] && b == m[1] && c == m[2]) return true;
    }
    return false;
}

// The first one- or two-digit number of a text written in numbers only
// (at least three numbers, no month name); -1 otherwise.
int leading_day_or_month(std::string_view text) {
    if (names_a_month(text)) return -1;
    int numbers = 0, first = -1;
    for (size_t i = 0; i < text.size();) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        size_t j = i;
        int value = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') value = value * 10 + (text[j++] - '0');
        if (j - i <= 2 && first < 0) first = value;
        if (j - i > 4) return -1;
        ++numbers;
        i = j;
    }
    return numbers >= 3 ? first : -1;
}

// Whether a format writes a year: what one without a year reads is a time
// of day (or a day of no year), not a date.
bool dated_format(std::string_view fmt) {
    return fmt.find("%Y") != std::string_view::npos || fmt.find("%y") != std::string_view::npos;
}

// Whether `text` writes `year`: as a four-digit number, or as its last two
// digits beside two other numbers or a month name; numbers of a clock (next
// to a colon) do not count. The parser fills a year a text does not give with
// the first year or this one ("9-5", "8am-5pm", "10:00-05:00").
bool writes_year(std::string_view text, int year) {
    int numbers = 0;
    bool four = false, two = false;
    for (size_t i = 0; i < text.size();) {
        if (!digit(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        int value = 0;
        while (j < text.size() && digit(text[j])) {
            if (j - i < 5) value = value * 10 + (text[j] - '0');
            ++j;
        }
        bool clock = (i > 0 && text[i - 1] == ':') || (j < text.size() && text[j] == ':');
        if (!clock) {
            ++numbers;
            four = four || (j - i == 4 && value == year);
            two = two || (j - i == 2 && value == year % 100);
        }
        i = j;
    }
    return four || (two && (numbers >= 3 || names_a_month(text)));
}

// A text written year first in numbers (2005-11-10, 2005/11/10 10:24 PM):
// year, month, day in either order, whatever its clock.
bool year_first(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    auto digits = [&](size_t at) {
        size_t j = at;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        return j - at;
    };
    if (digits(i) != 4) return false;
    i += 4;
    if (i >= text.size()) return false;
    char sep = text[i];
    if (sep != '-' && sep != '/' && sep != '.' && sep != ' ') return false;
    size_t month = digits(++i);
    if (month < 1 || month > 2) return false;
    i += month;
    if (i >= text.size() || text[i] != sep) return false;
    size_t day = digits(++i);
    return day >= 1 && day <= 2;
}

// A text that opens with a date in numbers: three numbers joined by one of
// . / - (31.12.2024, 12/31/24, 2024-12-31 10:00).
struct NumericDate {
    int first = 0, second = 0, third = 0;
    size_t first_digits = 0, third_digits = 0;
};

std::optional<NumericDate> numeric_date(std::string_view t) {
    size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    auto number = [&](int &value) {
        size_t from = i;
        for (value = 0; i < t.size() && digit(t[i]) && i - from < 5; ++i) value = value * 10 + (t[i] - '0');
        return i - from;
    };
    NumericDate d;
    d.first_digits = number(d.first);
    if (d.first_digits != 1 && d.first_digits != 2 && d.first_digits != 4) return std::nullopt;
    if (i >= t.size() || (t[i] != '.' && t[i] != '/' && t[i] != '-')) return std::nullopt;
    char sep = t[i++];
    size_t second_digits = number(d.second);
    if (second_digits < 1 || second_digits > 2 || i >= t.size() || t[i] != sep) return std::nullopt;
    ++i;
    d.third_digits = number(d.third);
    if (i < t.size() && (digit(t[i]) || t[i] == sep)) return std::nullopt;
    bool fits = d.first_digits == 4 ? d.third_digits == 1 || d.third_digits == 2
                                    : d.third_digits == 2 || d.third_digits == 4;
    if (!fits) return std::nullopt;
    return d;
}

// Whether a date read from such a text is the one its numbers write in
// `order`: day and month where that order puts them (a year-first text:
// year, month, day), and the year, or its last two digits.
bool reads_as_written(const NumericDate &d, Order order, int day, int month, int year) {
    int y = d.third, m = d.second, dd = d.first;
    size_t year_digits = d.third_digits;
    if (d.first_digits == 4) {
        y = d.first, dd = d.third, year_digits = 4;
    } else if (order == Order::month_first) {
        m = d.first, dd = d.second;
    }
    return day == dd && month == m && (year_digits == 4 ? year == y : year % 100 == y);
}

// A format with day and month the other way round.
nb::object swapped(nb::handle fmt) {
    std::string f(view_of(fmt));
    for (size_t i = 0; i + 1 < f.size(); ++i)
        if (f[i] == '%' && (f[i + 1] == 'd' || f[i + 1] == 'm')) {
            f[i + 1] = f[i + 1] == 'd' ? 'm' : 'd';
            ++i;
        }
    return nb::str(f.c_str(), f.size());
}

bool is_stamps(nb::handle s) { return view_of(s.attr("dtype").attr("kind")) == "M"; }

// The reading of the distinct texts as one column of dates. Zoned dates
// beside naive ones make none: the kind more distinct texts are written in is
// kept (the zoned one on a tie, whichever comes first) and the other kind is
// blank, so that no naive date takes a zone it was not written in. Texts, not
// rows: a placeholder repeated on most rows (9999-12-31 for "no end") is still
// the odd one out. Zoned dates of one offset make a zoned column; of several
// (a zone across a change of daylight saving time), a column in UTC.
nb::object one_kind(nb::object stamps, nb::handle pd) {
    if (is_stamps(stamps)) return stamps;
    nb::list values = nb::borrow<nb::list>(stamps.attr("tolist")());
    nb::object nat = pd.attr("NaT");
    std::vector<signed char> zoned(nb::len(values), -1);  // -1: no date
    int64_t zoned_texts = 0, naive_texts = 0;
    for (size_t j = 0; j < zoned.size(); ++j) {
        nb::handle v = values[j];
        if (v.is(nat) || !nb::hasattr(v, "tzinfo")) continue;
        zoned[j] = !nb::getattr(v, "tzinfo").is_none();
        ++(zoned[j] ? zoned_texts : naive_texts);
    }
    bool keep_zoned = zoned_texts >= naive_texts;
    nb::object offset = nb::none(), zone = nb::none();
    bool one_offset = true;
    for (size_t j = 0; j < zoned.size(); ++j) {
        if (zoned[j] < 0) continue;
        if ((zoned[j] == 1) != keep_zoned) {
            values[j] = nat;
            continue;
        }
        if (!keep_zoned) continue;
        nb::object own = values[j].attr("utcoffset")();
        if (offset.is_none()) offset = own, zone = values[j].attr("tzinfo");
        one_offset = one_offset && own.equal(offset);
    }
    nb::object kept = pd.attr("Series")(values, "index"_a = stamps.attr("index"), "dtype"_a = "object");
    try {
        if (keep_zoned && !one_offset) {  // the instants they name, in UTC
            nb::object utc = pd.attr("to_datetime")(kept, "utc"_a = true);
            g_read_as_utc = true;
            return utc;
        }
        if (!keep_zoned) return pd.attr("to_datetime")(kept);
        // one offset, perhaps as several zone objects (the parser's and a format's)
        return pd.attr("to_datetime")(kept, "utc"_a = true).attr("dt").attr("tz_convert")(zone);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;  // dates no one unit holds stay as they are
    }
    return kept;
}

// What one order reads of the distinct texts: their timestamps (NaT where a
// text does not read that way), aligned with the texts, and the rows read.
struct Reading {
    nb::object stamps;
    int64_t rows = 0;
};

int unit_rank(nb::handle unit) {
    std::string_view u = view_of(unit);
    return u == "s" ? 0 : u == "ms" ? 1 : u == "us" ? 2 : 3;
}

// Dates in `unit`; in nanoseconds a date past what they hold (1677 to 2262,
// such as 9999-12-31) is blank rather than failing the whole column.
nb::object held_in(nb::handle dates, nb::handle unit, nb::handle pd) {
    nb::object p = nb::borrow(dates);
    if (p.attr("dt").attr("unit").equal(unit)) return p;
    if (view_of(unit) == "ns") {
        nb::object dt = p.attr("dt");
        nb::object instants =
            nb::getattr(p.attr("dtype"), "tz", nb::none()).is_none() ? nb::object(p) : dt.attr("tz_convert")(nb::none());
        nb::object ts = pd.attr("Timestamp");
        p = p.attr("where")(instants.attr("between")(ts.attr("min"), ts.attr("max")));
    }
    return p.attr("dt").attr("as_unit")(unit);
}

// The parts of a reading in the finest unit one of them has, so that they
// make one column.
nb::list one_unit(const nb::list &parts, nb::handle pd) {
    nb::object finest;
    for (nb::handle part : parts)
        if (is_stamps(part)) {
            nb::object unit = part.attr("dt").attr("unit");
            if (!finest.is_valid() || unit_rank(unit) > unit_rank(finest)) finest = unit;
        }
    if (!finest.is_valid()) return parts;
    nb::list same;
    for (nb::handle part : parts) same.append(is_stamps(part) ? held_in(part, finest, pd) : nb::borrow(part));
    return same;
}

// Every pass reads all pending texts by one format, so the work grows with
// the number of formats, not of texts; only texts without a format of their
// own are read one by one.
Reading read_in_order(nb::handle texts, nb::handle counts, Order order, const Guesser &guess, nb::handle pd) {
    nb::object to_datetime = pd.attr("to_datetime");
    auto read_by = [&](nb::handle values, nb::handle fmt) {
        // formats of numbers without a zone are read natively
        nb::object read = read_texts_by_format(values, view_of(fmt));
        if (read.is_valid()) return read;
        return utc_where_mixed([&](bool utc) {
            return utc ? to_datetime(values, "format"_a = fmt, "errors"_a = "coerce", "utc"_a = true)
                       : to_datetime(values, "format"_a = fmt, "errors"_a = "coerce");
        });
    };
    nb::list parts;
    nb::list undated;  // times of day: dates only where no text reads as a date
    nb::list loose;    // positions of texts with no format of their own
    nb::object pending = nb::borrow(texts);
    while (nb::len(pending) > 0) {
        nb::object head = pending.attr("iloc")[0];
        nb::object fmt = guess(head, order);
        if (fmt.is_none()) {
            loose.append(pending.attr("index")[0]);
            pending = pending.attr("iloc")[nb::slice(nb::int_(1), nb::none(), nb::none())];
            continue;
        }
        nb::object rest = pending.attr("iloc")[nb::slice(nb::int_(1), nb::none(), nb::none())];
        Order fo = order_of(view_of(fmt));
        nb::list &read = dated_format(view_of(fmt)) ? parts : undated;
        if (fo == Order::none || fo == order) {
            nb::object stamps = read_by(pending, fmt);
            nb::object hit = stamps.attr("notna")();
            read.append(stamps[hit]);
            // the head is done even when its own guess does not read it back
            nb::object keep = ~hit;
            keep.attr("iloc")[0] = false;
            pending = pending[keep];
            continue;
        }
        // The head reads only the other way round. Its format with day and
        // month swapped is this order's: it reads what it can, and texts of the
        // head's format that it cannot read are done too (unread).
        nb::object ours = read_by(rest, swapped(fmt));
        nb::object hit = ours.attr("notna")();
        read.append(ours[hit]);
        nb::object theirs = read_by(rest, fmt);
        pending = rest[~hit & theirs.attr("isna")()];
    }
    if (nb::len(loose) > 0) {
        nb::object values = texts.attr("loc")[loose];
        auto mixed = [&](bool day_first) -> nb::object {
            try {
                return to_datetime(values, "format"_a = "mixed", "dayfirst"_a = day_first, "errors"_a = "coerce");
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
            // texts of several zones, or zoned beside naive ones, make no one
            // column: each is read by itself, and the column's kind is settled later
            nb::list each;
            for (nb::handle v : values)
                each.append(to_datetime(v, "format"_a = "mixed", "dayfirst"_a = day_first, "errors"_a = "coerce"));
            return pd.attr("Series")(each, "index"_a = values.attr("index"), "dtype"_a = "object");
        };
        nb::object ours = mixed(order == Order::day_first), theirs = mixed(order != Order::day_first);
        nb::object nat = pd.attr("NaT");
        nb::list values_list = nb::borrow<nb::list>(values.attr("tolist")());
        // the parser would read a year-first text day first as year, day, month
        std::vector<bool> ymd(nb::len(values_list));
        nb::list ymd_rows;
        for (size_t j = 0; j < ymd.size(); ++j) {
            ymd[j] = year_first(view_of(values_list[j]));
            ymd_rows.append(nb::bool_(ymd[j]));
        }
        if (order == Order::day_first) ours = ours.attr("mask")(ymd_rows, theirs);
        nb::object ours_list = ours.attr("tolist")(), theirs_list = theirs.attr("tolist")();
        nb::object keep = ours.attr("notna")();
        nb::list time_only;
        for (size_t j = 0; j < nb::len(values_list); ++j) {
            nb::object stamp = ours_list[j];
            time_only.append(nb::bool_(false));
            if (stamp.is(nat)) continue;
            std::string_view text = view_of(values_list[j]);
            int day = nb::cast<int>(stamp.attr("day")), month = nb::cast<int>(stamp.attr("month"));
            if (!writes_year(text, nb::cast<int>(stamp.attr("year")))) {
                keep.attr("iloc")[j] = false;
                time_only[j] = nb::bool_(true);
                continue;
            }
            // A date in numbers reads only as its numbers say in this order,
            // whatever follows it (fractions of a second, a zone): the parser
            // would read one it cannot read this way in the other order.
            if (auto numbers = numeric_date(text)) {
                if (!reads_as_written(*numbers, order, day, month, nb::cast<int>(stamp.attr("year"))))
                    keep.attr("iloc")[j] = false;
                continue;
            }
            if (ymd[j] || !stamp.equal(nb::object(theirs_list[j]))) continue;
            // Read alike both ways: a text without day/month ambiguity, or one
            // the parser read the only way it could, which must be this order's.
            int lead = leading_day_or_month(text);
            if (day == month || lead < 0) continue;
            Order written = lead == day ? Order::day_first : Order::month_first;
            if (written != order) keep.attr("iloc")[j] = false;
        }
        parts.append(ours[keep]);
        undated.append(ours[nb::borrow(time_only)]);
    }
    bool dated = false;
    for (nb::handle part : parts) dated = dated || nb::len(part) > 0;
    const nb::list &read = dated ? parts : undated;
    Reading r;
    nb::object index = texts.attr("index");
    r.stamps = nb::len(read) == 0 ? to_datetime(pd.attr("Series")(nb::none(), "index"_a = index, "dtype"_a = "object"))
                                  : pd.attr("concat")(one_unit(read, pd)).attr("reindex")(index);
    // the odd kind reads nothing, so that it has no say in the order either
    nb::object kinded = one_kind(r.stamps, pd);
    nb::object odd = r.stamps.attr("notna")() & kinded.attr("isna")();
    r.stamps = kinded;
    // A date this order reads counts for it though the column's unit cannot
    // hold it (9999-12-31 beside a text of nanoseconds) and leaves it blank.
    nb::list labels;
    for (nb::handle part : read) labels.extend(part.attr("index"));
    nb::object dated_rows = pd.attr("Series")(index.attr("isin")(labels), "index"_a = index);
    r.rows = nb::cast<int64_t>(counts[dated_rows & ~odd].attr("sum")());
    return r;
}

// The order the last reading on this thread chose when both were possible.
thread_local Order g_told = Order::none;

// The first rows looked at for the first text read either way (a tie of the orders).
constexpr int kFirstLooked = 1000;

// Texts the library takes for missing dates.
bool library_missing(std::string_view t) {
    static const char *words[] = {"NaT", "nat", "NAT", "nan", "NaN", "NAN", "now", "today"};
    if (t.empty()) return true;
    for (const char *w : words)
        if (t == w) return true;
    return false;
}

bool blank_text(std::string_view t) {
    if (library_missing(t)) return true;
    for (char c : t)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

// The first value the library infers its format from, and the first text
// that is not blank; unset when there is none.
struct FirstValues {
    nb::object library, text;
};

FirstValues first_values(nb::handle values) {
    FirstValues f;
    nb::object isna = kit::import_attr("pandas", "isna");
    for (nb::handle v : values) {
        bool text = PyUnicode_Check(v.ptr());
        if (!text && isna(v).ptr() == Py_True) continue;  // a list's isna is no truth value
        std::string_view t = text ? view_of(v) : std::string_view();
        if (!f.library.is_valid() && !(text && library_missing(t))) f.library = nb::borrow(v);
        if (text && !blank_text(t)) {
            f.text = nb::borrow(v);
            break;
        }
    }
    return f;
}

// The day/month order a text is written in: that of its format, else day
// first when it leads with a day past 12; month first otherwise.
Order written_order(nb::handle text, const Guesser &guess) {
    nb::object fmt = guess(text, Order::month_first);
    if (!fmt.is_none()) return order_of(view_of(fmt)) == Order::day_first ? Order::day_first : Order::month_first;
    std::string_view t = view_of(text);
    if (auto numbers = numeric_date(t))
        return numbers->first_digits < 4 && numbers->first > 12 ? Order::day_first : Order::month_first;
    return !year_first(t) && leading_day_or_month(t) > 12 ? Order::day_first : Order::month_first;
}

// A text as the readings take it: with its 12-hour clock written as a
// 24-hour one, and empty when that clock cannot be one.
nb::object readable(nb::handle text) {
    Clock clock = twenty_four_hours(view_of(text));
    if (clock.what == Clock::kept) return nb::borrow(text);
    return nb::str(clock.text.data(), clock.text.size());
}

// The distinct texts as the readings take them, on the same index; the
// texts themselves when none has a 12-hour clock.
nb::object readable_texts(nb::handle texts, nb::handle pd) {
    nb::list values = nb::borrow<nb::list>(texts.attr("tolist")());
    bool changed = false;
    for (size_t j = 0; j < nb::len(values); ++j) {
        nb::object text = readable(values[j]);
        if (text.is(values[j])) continue;
        values[j] = text;
        changed = true;
    }
    if (!changed) return nb::borrow(texts);
    return pd.attr("Series")(values, "index"_a = texts.attr("index"), "dtype"_a = "object");
}

// Whether two readings are columns of dates of one zone, or both naive.
bool same_kind(nb::handle a, nb::handle b) {
    auto zone = [](nb::handle s) { return nb::getattr(s.attr("dtype"), "tz", nb::none()); };  // Dask's too
    return is_stamps(a) && is_stamps(b) && zone(a).equal(zone(b));
}

// The reading in the library's dtype, but in the finer of the two units, so
// that no fraction of a second is cut where the library read the text in a
// coarser one or not at all; in its own dtype when the zones differ (the
// library read nothing of a zoned column), when it holds dates of several
// offsets, or when the library's unit cannot hold its dates (9999-12-31 in
// nanoseconds).
nb::object like_library(nb::object reading, nb::handle dates) {
    if (reading.attr("dtype").equal(dates.attr("dtype")) || !same_kind(reading, dates)) return reading;
    nb::object ours = reading.attr("dt"), theirs = dates.attr("dt");
    nb::object unit = theirs.attr("unit");
    if (unit_rank(ours.attr("unit")) > unit_rank(unit)) unit = ours.attr("unit");
    nb::object target = dates.attr("dtype");
    if (!unit.equal(theirs.attr("unit"))) {
        // the dtype alone: the library's dates may lie past what the unit holds
        nb::object tz = nb::getattr(target, "tz", nb::none());
        target = tz.is_none() ? kit::import("numpy").attr("dtype")(nb::str("datetime64[{}]").format(unit))
                              : kit::import_attr("pandas", "DatetimeTZDtype")("unit"_a = unit, "tz"_a = tz);
    }
    try {
        return reading.attr("astype")(target);
    } catch (nb::python_error &e) {
        if (!e.matches(kit::import_attr("pandas.errors", "OutOfBoundsDatetime").ptr())) throw;
    }
    return reading;
}

}  // namespace

bool last_dates_utc() {
    bool told = g_read_as_utc;
    g_read_as_utc = false;
    return told;
}

const char *last_date_order() {
    Order told = g_told;
    g_told = Order::none;
    return told == Order::day_first ? "day before month" : told == Order::month_first ? "month before day" : "";
}

void tell_date_notes(std::string_view order, bool utc) {
    g_told = order == "day before month" ? Order::day_first
             : order == "month before day" ? Order::month_first
                                           : Order::none;
    g_read_as_utc = utc;
}

nb::object read_dates(nb::handle module, nb::handle column, Eng kind) {
    g_told = Order::none;
    // the library warns when it cannot infer one format; the reading below
    // settles the order itself, so the warning tells the caller nothing
    g_read_as_utc = false;
    auto library = [&] {
        return quietly([&] {
            return utc_where_mixed([&](bool utc) {
                nb::object to_datetime = module.attr("to_datetime");
                return utc ? to_datetime(column, "errors"_a = "coerce", "utc"_a = true)
                           : to_datetime(column, "errors"_a = "coerce");
            });
        });
    };
    if (kind != Eng::PANDAS) return library();
    // The library's own reading, made only where it is used: without a format
    // of the first value (a 12-hour clock has none) it reads value by value.
    nb::object dates;
    try {
        return quietly([&]() -> nb::object {
            nb::object pd = kit::import("pandas");
            Guesser guess;
            // The library infers its format from the first value it does not
            // take for missing, when that is a text; otherwise it reads each
            // value as it can, which may mix the orders. A tie between the
            // orders goes to the order of the first text that is not blank.
            Order inferred = Order::month_first;
            nb::object library_format = nb::none();
            FirstValues first = first_values(column);
            if (first.library.is_valid() && PyUnicode_CheckExact(first.library.ptr()))
                library_format = guess(first.library, Order::month_first);
            bool one_format = !library_format.is_none();
            if (first.text.is_valid()) inferred = written_order(readable(first.text), guess);
            if (one_format) {
                // Every value read by the one format: the column's order is
                // that format's, and the other order was possible when it
                // would read some date differently (a day up to 12 that is not
                // the month). The library reads every value by that format, as
                // the native reader does for the formats it covers.
                if (!(dates = read_texts_by_format(column, view_of(library_format))).is_valid()) dates = library();
                nb::object read = dates;
                nb::object lost = column.attr("notnull")() & read.attr("isnull")();
                Order fo = order_of(view_of(library_format));
                nb::object both = nb::bool_(false);
                if (fo != Order::none) {
                    nb::object day = read.attr("dt").attr("day"), month = read.attr("dt").attr("month");
                    both = (day.attr("__le__")(12) & day.attr("__ne__")(month)).attr("any")();
                }
                nb::object any_lost = lost.attr("any")();
                if (!kit::truthy(any_lost)) {
                    if (kit::truthy(both)) g_told = fo;
                    return read;
                }
            }
            // The distinct values and their counts, through codes, which also
            // spread the reading back over the rows.
            nb::object np = kit::import("numpy");
            nb::object pair = pd.attr("factorize")(column);
            nb::object codes = pair[0];
            nb::object labels = pd.attr("Series")(pair[1], "dtype"_a = "object");
            nb::object tally = pd.attr("Series")(
                np.attr("bincount")(codes[codes.attr("__ge__")(0)], "minlength"_a = nb::len(labels)));
            nb::object is_text = labels.attr("map")(
                nb::cpp_function([](nb::handle v) { return PyUnicode_Check(v.ptr()) != 0; })).attr("astype")("bool");
            bool all_texts = kit::truthy(is_text.attr("all")());
            nb::object texts = all_texts ? labels : labels[is_text];
            nb::object counts = all_texts ? tally : tally[is_text];
            if (nb::len(texts) == 0) return dates.is_valid() ? dates : library();
            if (!all_texts && !dates.is_valid()) dates = library();

            nb::object read_as = readable_texts(texts, pd);
            Reading by_month = read_in_order(read_as, counts, Order::month_first, guess, pd);
            Reading by_day = read_in_order(read_as, counts, Order::day_first, guess, pd);
            if (by_day.rows == by_month.rows && first.text.is_valid()) {
                // the tie goes to the first text read either way: one that reads as
                // nothing (a placeholder of the other kind, a stray) has no say
                nb::object read = by_month.stamps.attr("notna")() | by_day.stamps.attr("notna")();
                nb::set known =
                    nb::borrow<nb::set>(kit::import("builtins").attr("set")(texts[read].attr("tolist")()));
                if (!known.contains(first.text))
                    for (nb::handle v : column.attr("head")(kFirstLooked)) {
                        if (!PyUnicode_Check(v.ptr()) || !known.contains(v)) continue;
                        inferred = written_order(readable(v), guess);
                        break;
                    }
            }
            Order chosen = by_day.rows > by_month.rows   ? Order::day_first
                           : by_month.rows > by_day.rows ? Order::month_first
                                                         : inferred;
            Reading &reading = chosen == Order::day_first ? by_day : by_month;
            const Reading &other = chosen == Order::day_first ? by_month : by_day;
            // Both orders were possible when the other one reads some text,
            // and reads it differently.
            try {
                nb::object differs = other.stamps.attr("notna")() & other.stamps.attr("ne")(reading.stamps);
                if (kit::truthy(differs.attr("any")())) g_told = chosen;
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;  // readings that do not compare tell nothing
            }

            // The library's own reading, when it is one format of the chosen
            // order, may fill what the guesses missed, where it reads dates
            // of the reading's kind.
            bool fill = one_format && chosen == inferred;
            // one timestamp per distinct label (NaT for the values that are
            // not texts), taken by code; a blank's code is -1, and takes the
            // NaT put after the last label
            size_t n = nb::len(labels);
            nb::object stamps = reading.stamps.attr("reindex")(kit::import("builtins").attr("range")(n + 1));
            nb::object at = np.attr("where")(codes.attr("__lt__")(0), n, codes);
            nb::object result = stamps.attr("take")(at).attr("set_axis")(column.attr("index"));
            nb::setattr(result, "name", column.attr("name"));
            if (dates.is_valid()) result = like_library(result, dates);
            // what the library read in a unit the reading's cannot hold stays blank
            if (fill && dates.is_valid() && same_kind(result, dates))
                result = result.attr("fillna")(held_in(dates, result.attr("dt").attr("unit"), pd));
            if (!all_texts) {
                nb::object text_rows = is_text.attr("to_numpy")().attr("take")(codes) & codes.attr("__ge__")(0);
                result = result.attr("where")(text_rows, dates);
            }
            return result;
        });
    } catch (nb::python_error &e) {
        // values that do not make one column of dates (mixed time zones)
        if (!e.matches(PyExc_Exception)) throw;
    }
    return dates.is_valid() ? dates : library();
}

}  // namespace kvt::wrangle
