// Type change to DateTime: one reading per column.
//
// The frame library infers one format from the first value and reads every
// value by it. When that leaves values unread, the column's distinct texts
// are read in each day/month order in turn, every text by the format it has
// in that order; a format that puts day and month the other way round reads
// nothing. The order that reads more rows wins, a tie goes to the order the
// first text that is not blank is written in, and a text that reads only in
// the losing order stays blank (the runner counts it). Texts with no format of
// their own (a two-digit year, "5th March 2024", a 12-hour clock) are read one
// by one, in the same order; a year-first text is year, month, day in both.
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

struct Guesser {
    nb::object guess = kit::import_attr("pandas.tseries.api", "guess_datetime_format");
    // The format of `text` read in `order`; year-first texts keep year, month, day.
    nb::object operator()(nb::handle text, Order order) const {
        nb::object fmt = guess(text, "dayfirst"_a = order == Order::day_first);
        if (order == Order::day_first && !fmt.is_none() && order_of(view_of(fmt)) == Order::none) {
            std::string_view f = view_of(fmt);
            if (f.find("%d") != std::string_view::npos && f.find("%m") != std::string_view::npos)
                fmt = guess(text, "dayfirst"_a = false);
        }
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

// What one order reads of the distinct texts: their timestamps (NaT where a
// text does not read that way), aligned with the texts, and the rows read.
struct Reading {
    nb::object stamps;
    int64_t rows = 0;
};

// Every pass reads all pending texts by one format, so the work grows with
// the number of formats, not of texts; only texts without a format of their
// own are read one by one.
Reading read_in_order(nb::handle texts, nb::handle counts, Order order, const Guesser &guess, nb::handle pd) {
    nb::object to_datetime = pd.attr("to_datetime");
    auto read_by = [&](nb::handle values, nb::handle fmt) {
        return to_datetime(values, "format"_a = fmt, "errors"_a = "coerce");
    };
    nb::list parts;
    nb::list loose;  // positions of texts with no format of their own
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
        if (fo == Order::none || fo == order) {
            nb::object stamps = read_by(pending, fmt);
            nb::object hit = stamps.attr("notna")();
            parts.append(stamps[hit]);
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
        parts.append(ours[hit]);
        nb::object theirs = read_by(rest, fmt);
        pending = rest[~hit & theirs.attr("isna")()];
    }
    if (nb::len(loose) > 0) {
        nb::object values = texts.attr("loc")[loose];
        auto mixed = [&](bool day_first) {
            return to_datetime(values, "format"_a = "mixed", "dayfirst"_a = day_first, "errors"_a = "coerce");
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
        for (size_t j = 0; j < nb::len(values_list); ++j) {
            nb::object stamp = ours_list[j];
            if (ymd[j] || stamp.is(nat) || !stamp.equal(nb::object(theirs_list[j]))) continue;
            // Read alike both ways: a text without day/month ambiguity, or one
            // the parser read the only way it could, which must be this order's.
            int day = nb::cast<int>(stamp.attr("day")), month = nb::cast<int>(stamp.attr("month"));
            int lead = leading_day_or_month(view_of(values_list[j]));
            if (day == month || lead < 0) continue;
            Order written = lead == day ? Order::day_first : Order::month_first;
            if (written != order) keep.attr("iloc")[j] = false;
        }
        parts.append(ours[keep]);
    }
    Reading r;
    nb::object index = texts.attr("index");
    r.stamps = nb::len(parts) == 0 ? to_datetime(pd.attr("Series")(nb::none(), "index"_a = index, "dtype"_a = "object"))
                                   : pd.attr("concat")(parts).attr("reindex")(index);
    r.rows = nb::cast<int64_t>(counts[r.stamps.attr("notna")()].attr("sum")());
    return r;
}

// The rows of a Dask column looked at for its first values.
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
    return !year_first(t) && leading_day_or_month(t) > 12 ? Order::day_first : Order::month_first;
}

}  // namespace

nb::object read_dates(nb::handle module, nb::handle column, Eng kind) {
    // the library warns when it cannot infer one format; the reading below
    // settles the order itself, so the warning tells the caller nothing
    nb::object dates = quietly([&] { return module.attr("to_datetime")(column, "errors"_a = "coerce"); });
    if (kind != Eng::PANDAS && kind != Eng::DASK) return dates;
    auto computed = [&](nb::object v) { return kind == Eng::DASK ? v.attr("compute")() : v; };
    try {
        return quietly([&]() -> nb::object {
            nb::object pd = kit::import("pandas");
            Guesser guess;
            // The library infers its format from the first value it does not
            // take for missing, when that is a text; otherwise it reads each
            // value as it can, which may mix the orders. A tie between the
            // orders goes to the order of the first text that is not blank.
            Order inferred = Order::month_first;
            bool one_format = false;
            FirstValues first = first_values(kind == Eng::DASK ? column.attr("head")(kFirstLooked) : column);
            if (first.library.is_valid() && PyUnicode_CheckExact(first.library.ptr()))
                one_format = !guess(first.library, Order::month_first).is_none();
            if (first.text.is_valid()) inferred = written_order(first.text, guess);
            if (one_format) {
                nb::object lost = column.attr("notnull")() & dates.attr("isnull")();
                if (!kit::truthy(computed(lost.attr("any")()))) return dates;
            }
            // The distinct values and their counts; on pandas through codes,
            // which also spread the reading back over the rows.
            nb::object np = kit::import("numpy");
            nb::object labels, tally, codes;
            if (kind == Eng::PANDAS) {
                nb::object pair = pd.attr("factorize")(column);
                codes = pair[0];
                labels = pd.attr("Series")(pair[1], "dtype"_a = "object");
                tally = pd.attr("Series")(
                    np.attr("bincount")(codes[codes.attr("__ge__")(0)], "minlength"_a = nb::len(labels)));
            } else {
                nb::object counted = computed(column.attr("value_counts")("dropna"_a = true));
                labels = pd.attr("Series")(counted.attr("index").attr("to_numpy")(), "dtype"_a = "object");
                tally = pd.attr("Series")(counted.attr("to_numpy")());
            }
            nb::object is_text = labels.attr("map")(
                nb::cpp_function([](nb::handle v) { return PyUnicode_Check(v.ptr()) != 0; })).attr("astype")("bool");
            bool all_texts = kit::truthy(is_text.attr("all")());
            nb::object texts = all_texts ? labels : labels[is_text];
            nb::object counts = all_texts ? tally : tally[is_text];
            if (nb::len(texts) == 0) return dates;

            Reading by_month = read_in_order(texts, counts, Order::month_first, guess, pd);
            Reading by_day = read_in_order(texts, counts, Order::day_first, guess, pd);
            Order chosen = by_day.rows > by_month.rows   ? Order::day_first
                           : by_month.rows > by_day.rows ? Order::month_first
                                                         : inferred;
            const Reading &reading = chosen == Order::day_first ? by_day : by_month;

            nb::object result;
            if (kind == Eng::PANDAS) {
                // one timestamp per distinct label (NaT for the values that are
                // not texts), taken by code; a blank's code is -1
                nb::object stamps = reading.stamps.attr("reindex")(labels.attr("index")).attr("to_numpy")();
                nb::object values = stamps.attr("take")(codes);
                values[codes.attr("__lt__")(0)] = np.attr("datetime64")("NaT");
                result = pd.attr("Series")(values, "index"_a = column.attr("index"), "name"_a = column.attr("name"));
                if (!result.attr("dtype").equal(dates.attr("dtype")))
                    result = result.attr("astype")(dates.attr("dtype"));
                if (!all_texts) {
                    nb::object text_rows = is_text.attr("to_numpy")().attr("take")(codes) & codes.attr("__ge__")(0);
                    result = result.attr("where")(text_rows, dates);
                }
            } else {
                nb::object lookup =
                    pd.attr("Series")(reading.stamps.attr("to_numpy")(), "index"_a = texts.attr("to_numpy")());
                nb::object mapped =
                    column.attr("map")(lookup, "meta"_a = nb::make_tuple(column.attr("name"), lookup.attr("dtype")));
                result = module.attr("to_datetime")(mapped, "errors"_a = "coerce");
                if (!all_texts) result = result.attr("where")(column.attr("isin")(texts.attr("tolist")()), dates);
            }
            // The library's own reading, when it is one format of the chosen
            // order, may fill what the guesses missed.
            if (one_format && chosen == inferred) result = result.attr("fillna")(dates);
            return result;
        });
    } catch (nb::python_error &e) {
        // values that do not make one column of dates (mixed time zones)
        if (!e.matches(PyExc_Exception)) throw;
    }
    return dates;
}

}  // namespace kvt::wrangle
