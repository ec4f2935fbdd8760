// Type change to DateTime: one reading per column.
//
// The frame library infers one format from the first value and reads every
// value by it. When that leaves values unread, the column's distinct texts
// are read in each day/month order in turn, every text by the format it has
// in that order; a format that puts day and month the other way round reads
// nothing. The order that reads more rows wins, a tie keeps the order of the
// library's own inference, and a text that reads only in the losing order
// stays blank (the runner counts it). Texts with no format of their own (a
// two-digit year, "5th March 2024") are read one by one, in the same order.
#include <string_view>
#include <vector>

#include "native/wrangle/wrangle.h"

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
auto quietly(F &&f) {
    nb::object warnings = kit::import("warnings");
    nb::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    auto leave = [&] { guard.attr("__exit__")(nb::none(), nb::none(), nb::none()); };
    try {
        warnings.attr("simplefilter")("ignore");
        auto result = f();
        leave();
        return result;
    } catch (...) {
        leave();
        throw;
    }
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

// What one order reads: text -> timestamp, and the rows those texts fill.
struct Reading {
    nb::dict read;
    int64_t rows = 0;
};

Reading read_in_order(const std::vector<nb::object> &texts, const std::vector<int64_t> &counts, Order order,
                      const Guesser &guess, nb::handle pd) {
    Reading r;
    size_t n = texts.size();
    std::vector<char> done(n, 0);
    std::vector<size_t> loose;  // texts with no format of their own
    nb::object nat = pd.attr("NaT");
    nb::object to_datetime = pd.attr("to_datetime");
    nb::object series = pd.attr("Series");
    auto take = [&](size_t i, nb::handle stamp) {
        r.read[texts[i]] = stamp;
        r.rows += counts[i];
    };
    for (size_t i = 0; i < n; ++i) {
        if (done[i]) continue;
        nb::object fmt = guess(texts[i], order);
        done[i] = 1;
        if (fmt.is_none()) {
            loose.push_back(i);
            continue;
        }
        Order fo = order_of(view_of(fmt));
        if (fo != Order::none && fo != order) continue;
        std::vector<size_t> pending;
        nb::list values;
        for (size_t k = i; k < n; ++k)
            if (k == i || !done[k]) {
                pending.push_back(k);
                values.append(texts[k]);
            }
        nb::object stamps = to_datetime(series(values, "dtype"_a = "object"), "format"_a = fmt, "errors"_a = "coerce")
                                .attr("tolist")();
        for (size_t j = 0; j < pending.size(); ++j) {
            nb::object stamp = stamps[j];
            if (stamp.is(nat)) continue;
            done[pending[j]] = 1;
            take(pending[j], stamp);
        }
    }
    if (loose.empty()) return r;
    nb::list values;
    for (size_t i : loose) values.append(texts[i]);
    auto mixed = [&](bool day_first) {
        return to_datetime(series(values, "dtype"_a = "object"), "format"_a = "mixed", "dayfirst"_a = day_first,
                           "errors"_a = "coerce")
            .attr("tolist")();
    };
    nb::object ours = mixed(order == Order::day_first), theirs = mixed(order != Order::day_first);
    for (size_t j = 0; j < loose.size(); ++j) {
        nb::object stamp = ours[j];
        if (stamp.is(nat)) continue;
        // Read alike both ways: a text without day/month ambiguity, or one the
        // parser read the only way it could, which must be this order's way.
        if (stamp.equal(nb::object(theirs[j]))) {
            int day = nb::cast<int>(stamp.attr("day")), month = nb::cast<int>(stamp.attr("month"));
            int lead = leading_day_or_month(view_of(texts[loose[j]]));
            if (day != month && lead >= 0) {
                Order written = lead == day ? Order::day_first : Order::month_first;
                if (written != order) continue;
            }
        }
        take(loose[j], stamp);
    }
    return r;
}

}  // namespace

nb::object read_dates(nb::handle module, nb::handle column, Eng kind) {
    nb::object dates = module.attr("to_datetime")(column, "errors"_a = "coerce");
    if (kind != Eng::PANDAS && kind != Eng::DASK) return dates;
    auto computed = [&](nb::object v) { return kind == Eng::DASK ? v.attr("compute")() : v; };
    try {
        return quietly([&]() -> nb::object {
            nb::object pd = kit::import("pandas");
            Guesser guess;
            // The library infers its format from the first value that is not
            // blank; with no format to infer it reads each value as it can,
            // which may mix the orders.
            Order inferred = Order::month_first;
            bool one_format = true;
            nb::object first = column.attr("dropna")().attr("head")(1);  // dask computes its head
            if (nb::len(first) > 0) {
                nb::object value = first.attr("iloc")[0];
                if (PyUnicode_Check(value.ptr())) {
                    nb::object fmt = guess(value, Order::month_first);
                    one_format = !fmt.is_none();
                    if (one_format && order_of(view_of(fmt)) == Order::day_first) inferred = Order::day_first;
                }
            }
            if (one_format) {
                nb::object lost = column.attr("notnull")() & dates.attr("isnull")();
                if (!kit::truthy(computed(lost.attr("any")()))) return dates;
            }
            std::vector<nb::object> texts;
            std::vector<int64_t> counts;
            nb::object tally = computed(column.attr("value_counts")("dropna"_a = true));
            for (nb::handle item : tally.attr("items")()) {
                nb::object text = item[0];
                if (!PyUnicode_Check(text.ptr())) continue;
                texts.push_back(text);
                counts.push_back(nb::cast<int64_t>(item[1]));
            }
            if (texts.empty()) return dates;

            Reading by_month = read_in_order(texts, counts, Order::month_first, guess, pd);
            Reading by_day = read_in_order(texts, counts, Order::day_first, guess, pd);
            Order chosen = by_day.rows > by_month.rows   ? Order::day_first
                           : by_month.rows > by_day.rows ? Order::month_first
                                                         : inferred;
            const Reading &reading = chosen == Order::day_first ? by_day : by_month;

            nb::list all_texts;
            for (auto &t : texts) all_texts.append(t);
            nb::object mapped = kind == Eng::DASK
                                    ? column.attr("map")(reading.read,
                                                         "meta"_a = nb::make_tuple(column.attr("name"), "object"))
                                    : column.attr("map")(reading.read);
            nb::object result = module.attr("to_datetime")(mapped, "errors"_a = "coerce");
            if (kind == Eng::PANDAS && !result.attr("dtype").equal(dates.attr("dtype")))
                result = result.attr("astype")(dates.attr("dtype"));
            result = result.attr("where")(column.attr("isin")(all_texts), dates);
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
