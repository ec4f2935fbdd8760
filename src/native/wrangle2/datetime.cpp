// The DATETIME family. Row by row: the parts of date-time values (read
// directly, or from python-dateutil's parse of a text), construction, the
// clock, calendar moves and day counts. Over whole columns: the parts, moves
// and day counts of naive datetime64 columns are computed natively over their
// int64 buffers with the results, dtypes and missing values that pandas gives;
// other columns (time zones, other engines' values) go through pandas.
#include "native/wrangle2/date_kernels.h"
#include "native/wrangle2/wrangle2.h"

#include "kit/columns.h"
#include "kit/exact.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace kvt::wrangle2 {

namespace {

using dates::Part;

nb::object int_obj(long long v) { return own(PyLong_FromLongLong(v)); }

// The interpreter's date-and-time class, as the module binds it.
nb::object datetime_class() { return kit::import("korvantacore.wrangle2").attr("datetime"); }

nb::object parser_parse() { return kit::import("dateutil.parser").attr("parse"); }

long long as_long(nb::handle v) {
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// ================================================================ scalar date parts

// What a scalar form reads and the type its part must have.
struct ScalarPart {
    Part part;
    enum Result { integer, text, truth } result;
    const char *format;  // strftime format of the name parts
};

nb::object call_method(nb::handle obj, const char *name) { return obj.attr(name)(); }

// Reads the part from `t` itself; throws what the reading raises.
nb::object read_part(const ScalarPart &p, nb::handle t) {
    if (p.format) return t.attr("strftime")(p.format);
    switch (p.part) {
        case Part::year:
            return nb::getattr(t, KIT_NAME("year"));
        case Part::month:
            return nb::getattr(t, KIT_NAME("month"));
        case Part::day:
            return nb::getattr(t, KIT_NAME("day"));
        case Part::hour:
            return nb::getattr(t, KIT_NAME("hour"));
        case Part::minute:
            return nb::getattr(t, KIT_NAME("minute"));
        case Part::second:
            return nb::getattr(t, KIT_NAME("second"));
        case Part::millisecond:
            return nb::getattr(t, KIT_NAME("microsecond"));
        case Part::day_of_week:
            return call_method(t, "weekday");
        case Part::day_of_year:
            return nb::getattr(call_method(t, "timetuple"), KIT_NAME("tm_yday"));
        case Part::iso_week:
            return call_method(t, "isocalendar")[1];
        case Part::is_leap_year:
            return CACHED("calendar", "isleap")(nb::getattr(t, KIT_NAME("year")));
        default:
            kit::raise(PyExc_SystemError, "no such date part");
    }
}

bool result_ok(const ScalarPart &p, nb::handle r) {
    if (p.result == ScalarPart::truth || r.is_none()) return true;
    return p.result == ScalarPart::integer ? PyLong_CheckExact(r.ptr()) : PyUnicode_CheckExact(r.ptr());
}

[[noreturn]] void raise_result(const ScalarPart &p, nb::handle r) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", p.result == ScalarPart::text ? "str" : "int",
                 Py_TYPE(r.ptr())->tp_name);
    throw nb::python_error();
}

// The part of a date-time read directly; when that fails in any way (no such
// attribute, a result of the wrong type), the part of the value parsed by
// dateutil. MILLISECOND gives the milliseconds of the microsecond field.
nb::object date_part(const ScalarPart &p, nb::handle t) {
    nb::object parse = parser_parse();
    nb::object r;
    try {
        r = read_part(p, t);
        if (!result_ok(p, r)) r = nb::object();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        r = nb::object();
    }
    if (!r.is_valid()) {
        r = read_part(p, parse(t));
        if (!result_ok(p, r)) raise_result(p, r);
    }
    if (p.part == Part::millisecond && !r.is_none()) r = own(PyNumber_FloorDivide(r.ptr(), int_obj(1000).ptr()));
    return r;
}

#define SCALAR_PART(fn, part, result, format)                              \
    nb::object fn(const Args &a) {                                         \
        static const ScalarPart p{Part::part, ScalarPart::result, format}; \
        return date_part(p, a[0]);                                         \
    }

SCALAR_PART(s_year, year, integer, nullptr)
SCALAR_PART(s_month, month, integer, nullptr)
SCALAR_PART(s_day, day, integer, nullptr)
SCALAR_PART(s_hour, hour, integer, nullptr)
SCALAR_PART(s_minute, minute, integer, nullptr)
SCALAR_PART(s_second, second, integer, nullptr)
SCALAR_PART(s_millisecond, millisecond, integer, nullptr)
SCALAR_PART(s_day_of_week, day_of_week, integer, nullptr)
SCALAR_PART(s_day_of_year, day_of_year, integer, nullptr)
SCALAR_PART(s_week_of_year, iso_week, integer, nullptr)
SCALAR_PART(s_is_leap_year, is_leap_year, truth, nullptr)
SCALAR_PART(s_day_name, day, text, "%A")
SCALAR_PART(s_month_name, month, text, "%B")

#undef SCALAR_PART

// ================================================================ scalar construction and arithmetic

nb::object s_date(const Args &a) { return datetime_class()(a[0], a[1], a[2]); }
nb::object s_time(const Args &a) { return datetime_class()(2000, 1, 1, a[0], a[1], a[2]); }
nb::object s_now(const Args &) { return datetime_class().attr("now")(); }

// Midnight of the local date.
nb::object s_today(const Args &) {
    nb::object cls = datetime_class();
    nb::object now = cls.attr("now")();
    return cls(nb::getattr(now, KIT_NAME("year")), nb::getattr(now, KIT_NAME("month")),
               nb::getattr(now, KIT_NAME("day")));
}

long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// EDATE_M: forward, the target month's day at midnight (the day clamped to
// the month's end); back (or by 0), pandas' calendar month offset, which
// keeps the time of day.
nb::object s_edate_m(const Args &a) {
    nb::handle dt = a[0], m = a[1];
    if (PyObject_RichCompareBool(m.ptr(), int_obj(0).ptr(), Py_GT) == 1) {
        long long year = as_long(nb::getattr(dt, KIT_NAME("year")));
        long long month = as_long(nb::getattr(dt, KIT_NAME("month")));
        long long day = as_long(nb::getattr(dt, KIT_NAME("day")));
        long long count = month + as_long(m);
        long long ty = year + floor_div(count - 1, 12), tm = count - 1 - floor_div(count - 1, 12) * 12 + 1;
        if (ty >= 1 && ty <= 9999) {
            long long last = dates::days_in_month(ty, (unsigned)tm);
            if (day > last) day = last;
        }
        return datetime_class()(int_obj(ty), int_obj(tm), int_obj(day));
    }
    nb::object offset = kit::import("pandas").attr("offsets").attr("DateOffset")("months"_a = m);
    nb::object moved = own(PyNumber_Add(dt.ptr(), offset.ptr()));
    return moved.attr("to_pydatetime")();
}

// `t` plus `offset`; a value without date arithmetic (a text) is parsed first.
nb::object add_or_parse(nb::handle t, nb::handle offset) {
    PyObject *r = PyNumber_Add(t.ptr(), offset.ptr());
    if (r) return nb::steal(r);
    drop_exception();
    nb::object parsed = parser_parse()(t);
    return own(PyNumber_Add(parsed.ptr(), offset.ptr()));
}

nb::object s_edate_y(const Args &a) {
    nb::object parse = parser_parse();  // fails first when dateutil is missing
    return add_or_parse(a[0], kit::import("dateutil.relativedelta").attr("relativedelta")("years"_a = a[1]));
}

nb::object s_edate_d(const Args &a) {
    nb::object parse = parser_parse();
    return add_or_parse(a[0], kit::import("datetime").attr("timedelta")("days"_a = a[1]));
}

nb::object month_length(nb::handle t) {
    nb::handle monthrange = CACHED("calendar", "monthrange");
    return monthrange(nb::getattr(t, KIT_NAME("year")), nb::getattr(t, KIT_NAME("month")))[1];
}

nb::object s_days_in_month(const Args &a) {
    nb::object parse = parser_parse();
    try {
        return month_length(a[0]);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return month_length(parse(a[0]));
}

// strptime(text, format), or with `shorter` (the format without its time
// part or seconds) when `format` is the default and the text has no such
// part; the first format's error when neither reads it.
nb::object parse_time(nb::handle text, nb::handle format, const char *default_format, const char *shorter) {
    nb::object cls = datetime_class();
    try {
        return cls.attr("strptime")(text, format);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) || !PyUnicode_Check(format.ptr()) ||
            PyUnicode_CompareWithASCIIString(format.ptr(), default_format) != 0)
            throw;
        PyObject *r = PyObject_CallMethod(cls.ptr(), "strptime", "Os", text.ptr(), shorter);
        if (r) return nb::steal(r);
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        throw;
    }
}

constexpr const char *kDateTimeFormat = "%Y-%m-%d %H:%M:%S";

// The spreadsheet's day number: days since 1900-01-01 (floored) plus 2. The
// default format also reads a date without its time, as the catalogue's
// example DATEVALUE('2000-01-01') has it.
nb::object s_datevalue(const Args &a) {
    nb::object cls = datetime_class();
    nb::object when = parse_time(a[0], a[1], kDateTimeFormat, "%Y-%m-%d");
    nb::object delta = own(PyNumber_Subtract(when.ptr(), cls(1900, 1, 1).ptr()));
    return own(PyNumber_Add(nb::getattr(delta, KIT_NAME("days")).ptr(), int_obj(2).ptr()));
}

// The seconds since midnight of an H:M:S (or H:M) text times the fixed factor.
nb::object s_timevalue(const Args &a) {
    nb::object cls = datetime_class();
    nb::object text = own(PyUnicode_FromFormat("2000-01-01 %U", a[0].ptr()));
    nb::object when = parse_time(text, nb::str(kDateTimeFormat), kDateTimeFormat, "%Y-%m-%d %H:%M");
    nb::object delta = own(PyNumber_Subtract(when.ptr(), cls(2000, 1, 1).ptr()));
    return own(PyNumber_Multiply(nb::getattr(delta, KIT_NAME("seconds")).ptr(),
                                 own(PyFloat_FromDouble(0.0000115740740740741)).ptr()));
}

nb::object s_days(const Args &a) {
    nb::object delta = own(PyNumber_Subtract(a[0].ptr(), a[1].ptr()));
    return nb::getattr(delta, KIT_NAME("days"));
}

// ================================================================ columns

nb::handle series_type() { return CACHED("pandas", "Series"); }
nb::handle numpy_dtype_type() { return CACHED("numpy", "dtype"); }

bool is_series(nb::handle v) {
    int r = PyObject_IsInstance(v.ptr(), series_type().ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool is_instance(nb::handle v, nb::handle type) {
    int r = PyObject_IsInstance(v.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Units per second of a datetime64 unit pandas holds; 0 for any other.
int64_t units_per_second(nb::handle unit) {
    const char *u = PyUnicode_AsUTF8(unit.ptr());
    if (!u) throw nb::python_error();
    if (std::strcmp(u, "s") == 0) return 1;
    if (std::strcmp(u, "ms") == 0) return 1000;
    if (std::strcmp(u, "us") == 0) return 1000000;
    if (std::strcmp(u, "ns") == 0) return 1000000000;
    return 0;
}

// A read-only int64 buffer of a 1-D numpy array.
class Int64s {
  public:
    Int64s() = default;
    Int64s(const Int64s &) = delete;
    Int64s &operator=(const Int64s &) = delete;
    ~Int64s() {
        if (held_) PyBuffer_Release(&view_);
    }

    bool open(nb::handle array) {
        owner_ = kit::import("numpy").attr("ascontiguousarray")(array);
        if (PyObject_GetBuffer(owner_.ptr(), &view_, PyBUF_FORMAT | PyBUF_ND) != 0) {
            drop_exception();
            return false;
        }
        held_ = true;
        const char *f = view_.format;
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        return view_.ndim == 1 && view_.itemsize == 8 && (std::strcmp(f, "l") == 0 || std::strcmp(f, "q") == 0);
    }

    const int64_t *data() const { return (const int64_t *)view_.buf; }
    size_t size() const { return (size_t)view_.shape[0]; }

  private:
    nb::object owner_;
    Py_buffer view_{};
    bool held_ = false;
};

// A new numpy array of n values of `dtype` and its writable memory.
nb::object new_array(size_t n, const char *dtype, void **data) {
    nb::object arr = kit::import("numpy").attr("empty")(n, "dtype"_a = dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    *data = view.buf;
    PyBuffer_Release(&view);  // the array keeps the memory
    return arr;
}

// Runs a loop with the GIL released when it is long enough to pay.
template <class F>
auto run(size_t n, F f) {
    if (n < 16384) return f();
    nb::gil_scoped_release release;
    return f();
}

// A pandas Series of naive datetime64 values in a unit pandas holds, opened
// over its int64 buffer.
struct DateColumn {
    nb::object series;
    Int64s values;
    int64_t per_second = 0;
    nb::object unit;

    bool open(nb::handle col) {
        if (!is_series(col)) return false;
        nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
        if (!is_instance(dtype, numpy_dtype_type())) return false;
        nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
        if (!PyUnicode_Check(kind.ptr()) || PyUnicode_CompareWithASCIIString(kind.ptr(), "M") != 0) return false;
        nb::object data = CACHED("numpy", "datetime_data")(dtype);
        unit = data[0];
        per_second = PyLong_AsLong(nb::object(data[1]).ptr()) == 1 ? units_per_second(unit) : 0;
        if (!per_second) return false;
        series = nb::borrow(col);
        nb::object ints = nb::getattr(col, KIT_NAME("values")).attr("view")("int64");
        return values.open(ints);
    }

    size_t size() const { return values.size(); }
    nb::object index() const { return nb::getattr(series, KIT_NAME("index")); }
    nb::object name() const { return nb::getattr(series, KIT_NAME("name")); }
};

nb::object make_series(nb::handle values, nb::handle index, nb::handle name) {
    return series_type()(values, "index"_a = index, "name"_a = name, "copy"_a = false);
}

// The name pandas gives the result of an operation between columns: theirs
// when they all share it, else none.
nb::object shared_name(std::initializer_list<nb::handle> cols) {
    nb::object first;
    for (nb::handle c : cols) {
        nb::object name = nb::getattr(c, KIT_NAME("name"));
        if (!first.is_valid()) {
            first = name;
            continue;
        }
        int r = PyObject_RichCompareBool(first.ptr(), name.ptr(), Py_EQ);
        if (r < 0) drop_exception();
        if (r != 1) return nb::none();
    }
    return first.is_valid() ? first : nb::none();
}

bool same_index(nb::handle a, nb::handle b) {
    nb::object ia = nb::getattr(a, KIT_NAME("index")), ib = nb::getattr(b, KIT_NAME("index"));
    return ia.is(ib) || kit::truthy(ia.attr("equals")(ib));
}

// A date operand as a datetime column. One text, repeated down the column,
// is read as the scalar forms read it (python-dateutil), so a formula gives
// the same dates over whole columns as row by row; one numpy date (TODAY()
// nested in a call) is repeated down the column as any single date is.
nb::object date_column(const Args &a, nb::handle value) {
    nb::object pdx = get_pdx(a[0]);
    if (PyUnicode_Check(value.ptr())) return get_column(pdx, a[1], KIT_NAME("datetime64[ns]"), parser_parse()(value));
    if (kit::is_instance(value, CACHED("numpy", "datetime64")))
        return get_column(pdx, a[1], KIT_NAME("datetime64[ns]"), pdx.attr("Timestamp")(value));
    return get_column(pdx, a[1], KIT_NAME("datetime64[ns]"), value);
}

// ================================================================ vectorised date parts

struct ColumnPart {
    Part part;
    const char *pandas;  // the member of the date accessor
    bool method;         // called rather than read
};

// The part through pandas' date accessor.
nb::object pandas_part(const ColumnPart &p, nb::handle col) {
    nb::object dt = nb::getattr(col, KIT_NAME("dt"));
    if (p.part == Part::iso_week) {
        nb::object week = dt.attr("isocalendar")()["week"];
        // A missing date gives a missing week (a float column), as the other parts do.
        if (kit::truthy(week.attr("hasnans"))) return week.attr("astype")("float64");
        return week.attr("astype")(nb::handle((PyObject *)&PyLong_Type));
    }
    nb::object r = p.method ? nb::object(dt.attr(p.pandas)()) : nb::object(dt.attr(p.pandas));
    if (p.part == Part::millisecond) r = own(PyNumber_FloorDivide(r.ptr(), int_obj(1000).ptr()));
    return r;
}

// A whole-number part of dates with a blank: pandas gives it as float64
// (2024.0), the catalogue's Integer is whole: the nullable twin of the kind
// it has without a blank (Int32; the week Int64).
nb::object whole_part(const ColumnPart &p, nb::object r) {
    if (p.method || p.part == Part::is_leap_year || !is_series(r)) return r;
    nb::object dtype = nb::getattr(r, KIT_NAME("dtype"));
    if (!is_instance(dtype, numpy_dtype_type()) || !kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "f")) return r;
    // the parts are whole where they are not blank: their ints and the blanks' mask, without astype's checks
    nb::object np = kit::import("numpy"), values = r.attr("to_numpy")();
    nb::object blank = np.attr("isnan")(values);
    nb::object ints = np.attr("where")(blank, 0, values).attr("astype")(p.part == Part::iso_week ? "int64" : "int32");
    nb::object array = kit::import("pandas").attr("arrays").attr("IntegerArray")(ints, blank);
    return series_type()(array, "index"_a = r.attr("index"), "name"_a = r.attr("name"), "copy"_a = false);
}

nb::object column_part(const ColumnPart &p, const Args &a) {
    nb::object col = date_column(a, a[2]);
    if (!p.method) {
        DateColumn dc;
        bool has_nat = false;
        if (dc.open(col) &&
            run(dc.size(), [&] { return dates::scan(dc.values.data(), dc.size(), dc.per_second, &has_nat); })) {
            // a blank's part is written 0 and masked: the nullable ints of whole_part
            const char *dtype = p.part == Part::is_leap_year ? "bool"
                                : p.part == Part::iso_week   ? "int64"
                                                             : "int32";
            void *out;
            size_t n = dc.size();
            nb::object arr = new_array(n, dtype, &out);
            run(n, [&] {
                dates::part(p.part, dc.values.data(), n, dc.per_second, false, out);
                return true;
            });
            // The week comes from the "week" column of pandas' ISO calendar frame.
            nb::object name = p.part == Part::iso_week ? nb::object(nb::str("week")) : dc.name();
            if (has_nat && p.part != Part::is_leap_year) {
                nb::object blank = nb::getattr(col, KIT_NAME("isna"))().attr("to_numpy")();
                nb::object array = kit::import("pandas").attr("arrays").attr("IntegerArray")(arr, blank);
                return make_series(array, dc.index(), name);
            }
            return make_series(arr, dc.index(), name);
        }
    }
    return whole_part(p, pandas_part(p, col));
}

#define COLUMN_PART(fn, part, member, method)                  \
    nb::object fn(const Args &a) {                             \
        static const ColumnPart p{Part::part, member, method}; \
        return column_part(p, a);                              \
    }

COLUMN_PART(f_year, year, "year", false)
COLUMN_PART(f_month, month, "month", false)
COLUMN_PART(f_day, day, "day", false)
COLUMN_PART(f_hour, hour, "hour", false)
COLUMN_PART(f_minute, minute, "minute", false)
COLUMN_PART(f_second, second, "second", false)
COLUMN_PART(f_millisecond, millisecond, "microsecond", false)
COLUMN_PART(f_day_of_week, day_of_week, "day_of_week", false)
COLUMN_PART(f_day_of_year, day_of_year, "day_of_year", false)
COLUMN_PART(f_week_of_year, iso_week, "isocalendar", false)
COLUMN_PART(f_is_leap_year, is_leap_year, "is_leap_year", false)
COLUMN_PART(f_days_in_month, days_in_month, "days_in_month", false)
COLUMN_PART(f_day_name, day, "day_name", true)
COLUMN_PART(f_month_name, month, "month_name", true)

#undef COLUMN_PART

// ================================================================ vectorised construction

// The datetime64 unit pandas' to_datetime gives for texts like `sample`, found once.
nb::handle parsed_unit(const char *sample, PyObject **slot) {
    if (!*slot) {
        nb::object pd = kit::import("pandas");
        nb::object parsed = pd.attr("to_datetime")(pd.attr("Series")(nb::make_tuple(sample)));
        nb::object unit = CACHED("numpy", "datetime_data")(parsed.attr("dtype"))[0];
        *slot = unit.release().ptr();
    }
    return *slot;
}

// An integer column opened over its values as int64; a nullable column's
// blanks read as `filler` (a value that names a date), flagged in `blank`.
struct IntColumn {
    nb::object series, blank;
    Int64s values;
    bool open(nb::handle col, int64_t filler) {
        if (!is_series(col)) return false;
        nb::object kind = nb::getattr(nb::getattr(col, KIT_NAME("dtype")), KIT_NAME("kind"));
        if (!PyUnicode_Check(kind.ptr())) return false;
        if (PyUnicode_CompareWithASCIIString(kind.ptr(), "i") != 0 &&
            PyUnicode_CompareWithASCIIString(kind.ptr(), "u") != 0)
            return false;
        series = nb::borrow(col);
        if (kit::truthy(nb::getattr(col, "hasnans"))) {
            blank = col.attr("isna")().attr("to_numpy")("dtype"_a = "uint8");
            return values.open(col.attr("to_numpy")("dtype"_a = "int64", "na_value"_a = filler));
        }
        return values.open(col.attr("to_numpy")("dtype"_a = "int64"));
    }
};

// Columns of year, month, day, hour, minute and second (nullptr for a fixed
// value) made into a datetime column natively, in the unit that pandas'
// to_datetime gives their texts, NaT where a column holds a blank; an empty
// object when a column is not an integer column on the common index or a row
// names no date or time.
nb::object compose_native(nb::handle cols[6], const int64_t fixed[6], nb::handle unit) {
    static const int64_t fillers[6] = {2000, 1, 1, 0, 0, 0};
    IntColumn ic[6];
    dates::Field fields[6];
    nb::handle first;
    size_t n = 0;
    std::vector<nb::handle> named;
    for (int k = 0; k < 6; ++k) {
        if (!cols[k].is_valid()) {
            fields[k] = {&fixed[k], 0};
            continue;
        }
        if (!ic[k].open(cols[k], fillers[k])) return nb::object();
        if (!first.is_valid()) {
            first = cols[k];
            n = ic[k].values.size();
        } else if (ic[k].values.size() != n || !same_index(first, cols[k])) {
            return nb::object();
        }
        fields[k] = {ic[k].values.data(), 1};
        named.push_back(cols[k]);
    }
    if (!first.is_valid() || n == 0) return nb::object();
    int64_t ps = units_per_second(unit);
    if (!ps) return nb::object();
    void *out;
    nb::object arr = new_array(n, "int64", &out);
    if (!run(n, [&] { return dates::compose(fields, n, ps, (int64_t *)out); })) return nb::object();
    for (const IntColumn &c : ic) {
        if (!c.blank.is_valid()) continue;
        Py_buffer view;
        if (PyObject_GetBuffer(c.blank.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
        const uint8_t *b = (const uint8_t *)view.buf;
        for (size_t i = 0; i < n; ++i)
            if (b[i]) ((int64_t *)out)[i] = INT64_MIN;  // NaT
        PyBuffer_Release(&view);
    }
    nb::object name = named.size() == 3 ? shared_name({named[0], named[1], named[2]}) : nb::none();
    nb::object dtype = own(PyUnicode_FromFormat("datetime64[%U]", unit.ptr()));
    return make_series(arr.attr("view")(dtype), nb::getattr(first, KIT_NAME("index")), name);
}

nb::object int_columns(const Args &a, nb::handle cols[3]) {
    nb::object pdx = get_pdx(a[0]);
    nb::str dtype("int");
    nb::object out = nb::steal(PyTuple_New(3));
    for (int k = 0; k < 3; ++k) {
        nb::object c = get_column(pdx, a[1], dtype, a[2 + k]);
        cols[k] = c;
        PyTuple_SET_ITEM(out.ptr(), k, c.release().ptr());
    }
    return out;  // keeps the columns alive
}

nb::object text_of(nb::handle col) { return col.attr("astype")(nb::handle((PyObject *)&PyUnicode_Type)); }

bool float_kind(nb::handle col) {
    nb::object kind = nb::getattr(nb::getattr(col, KIT_NAME("dtype")), KIT_NAME("kind"), nb::none());
    return kit::text_is(kind, "f");
}

bool object_kind(nb::handle col) {
    return kit::is_instance(nb::getattr(col, KIT_NAME("dtype")), kit::import("numpy").attr("dtype")) &&
           kit::text_is(nb::getattr(nb::getattr(col, KIT_NAME("dtype")), KIT_NAME("kind")), "O");
}

bool arrow_decimal_kind(nb::handle col) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (!kit::is_instance(dtype, kit::import("pandas").attr("ArrowDtype"))) return false;
    return kit::truthy(kit::import("pyarrow").attr("types").attr("is_decimal")(dtype.attr("pyarrow_dtype")));
}

// The whole numbers of a column of Decimals beside blanks (read natively,
// without a call a value), into `ints` with its blanks flagged in `blank`,
// and the first row of one with a fraction into `*fraction` (-1: none);
// false for another column, or where a whole value passes int64.
bool decimal_ints(nb::handle col, std::vector<int64_t> &ints, std::vector<uint8_t> &blank, Py_ssize_t *fraction) {
    kit::DecimalColumn d;
    if (!kit::read_decimal_column(col, &d)) return false;
    size_t n = d.coefficient.size();
    ints.assign(n, 0);
    blank.assign(n, 0);
    *fraction = -1;
    constexpr __int128 kTen = 10;
    for (size_t i = 0; i < n; ++i) {
        if (d.flags[i] & kit::DecimalColumn::kBlank) {
            blank[i] = 1;
            continue;
        }
        __int128 c = d.coefficient[i], v = 0;
        int32_t e = d.exponent[i];
        if (e >= 0) {
            if (c != 0 && (e > 18 || c > (__int128)INT64_MAX || c < (__int128)INT64_MIN)) return false;
            v = c;
            for (int32_t k = 0; k < e && c != 0; ++k) v *= kTen;
        } else if (c != 0) {
            __int128 p = 1;
            for (int32_t k = 0; k < -e && k < 39; ++k) p *= kTen;
            if (-e > 38 || c % p != 0) {
                if (*fraction < 0) *fraction = (Py_ssize_t)i;
                continue;
            }
            v = c / p;
        }
        if (v > (__int128)INT64_MAX || v < (__int128)INT64_MIN) return false;
        ints[i] = (int64_t)v;
    }
    return true;
}

// The first row of `v` (a column, or one value for every row) that holds a
// number no int stands for (fractional_number), and that value as a row reads
// it; -1 where none does.
Py_ssize_t first_fraction(nb::handle v, nb::object *value) {
    if (!is_series(v)) {
        if (!fractional_number(v.ptr())) return -1;
        *value = nb::borrow(v);
        return 0;
    }
    nb::object np = kit::import("numpy");
    if (float_kind(v)) {
        nb::object floats = v.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
        Py_buffer view;
        if (PyObject_GetBuffer(floats.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
        const double *x = (const double *)view.buf;
        Py_ssize_t n = view.len / (Py_ssize_t)sizeof(double), at = -1;
        for (Py_ssize_t i = 0; i < n && at < 0; ++i)
            if (!std::isnan(x[i]) && !(std::isfinite(x[i]) && x[i] == std::trunc(x[i]))) at = i;
        PyBuffer_Release(&view);
        if (at >= 0) *value = floats[nb::int_(at)];
        return at;
    }
    nb::object objects = object_kind(v) ? nb::borrow(v) : nb::object();
    if (!objects.is_valid() && arrow_decimal_kind(v)) objects = v.attr("astype")("object");
    if (!objects.is_valid()) return -1;
    std::vector<int64_t> ints;
    std::vector<uint8_t> blank;
    Py_ssize_t at = -1;
    if (decimal_ints(objects, ints, blank, &at)) {
        if (at >= 0) *value = nb::getattr(objects, KIT_NAME("iloc"))[nb::int_(at)];
        return at;
    }
    kit::ObjectCells cells;
    kit::any_cells(objects, &cells);
    for (size_t i = 0; i < cells.n; ++i)
        if (fractional_number(cells.cells[i])) {
            *value = nb::borrow(cells.cells[i]);
            return (Py_ssize_t)i;
        }
    return -1;
}

// Refuses the arguments `a[first..]` of `function` (their names `names`)
// where one holds a number that is not whole, as the row-by-row form refuses
// it: the first such row, and in it the first such argument.
void require_whole_numbers(const char *function, const Args &a, size_t first,
                           std::initializer_list<const char *> names) {
    Py_ssize_t row = -1;
    const char *name = nullptr;
    nb::object value;
    size_t k = first;
    for (const char *param : names) {
        nb::object v;
        Py_ssize_t at = first_fraction(a[k++], &v);
        if (at >= 0 && (row < 0 || at < row)) row = at, name = param, value = v;
    }
    if (row >= 0) refuse_argument(name, "int", value, function);
}

// A column of whole numbers held as floats (a CSV load's, beside a blank), or
// as objects among which a whole float or Decimal (2023.0, 2023.00) stands
// beside ints and blanks, as Int64: their texts would read as other dates.
// Any other value as it is.
nb::object whole_of_floats(nb::handle col) {
    if (!is_series(col)) return nb::borrow(col);
    if (object_kind(col)) {
        std::vector<int64_t> whole;
        std::vector<uint8_t> blank;
        Py_ssize_t fraction = -1;
        if (decimal_ints(col, whole, blank, &fraction) && fraction < 0) {
            int64_t *x;
            uint8_t *m;
            nb::object values = new_array(whole.size(), "int64", (void **)&x);
            nb::object mask = new_array(blank.size(), "bool", (void **)&m);
            std::copy(whole.begin(), whole.end(), x);
            std::copy(blank.begin(), blank.end(), m);
            nb::object pd = kit::import("pandas");
            return pd.attr("Series")(pd.attr("arrays").attr("IntegerArray")(values, mask),
                                     "index"_a = col.attr("index"), "name"_a = col.attr("name"));
        }
        kit::ObjectCells cells;
        kit::any_cells(col, &cells);
        nb::handle na = nb::getattr(kit::import("pandas"), KIT_NAME("NA"));
        nb::list ints;
        bool written_whole = false;
        for (size_t i = 0; i < cells.n; ++i) {
            PyObject *c = cells.cells[i];
            if (PyLong_CheckExact(c)) {
                ints.append(nb::handle(c));
            } else if (c == Py_None || c == na.ptr() || (PyFloat_Check(c) && std::isnan(PyFloat_AS_DOUBLE(c)))) {
                ints.append(nb::none());
            } else if (PyFloat_Check(c) && !fractional_number(c)) {
                ints.append(own(PyLong_FromDouble(PyFloat_AS_DOUBLE(c))));
                written_whole = true;
            } else if (nb::object whole = kit::whole_decimal_int(nb::handle(c)); whole.is_valid()) {
                ints.append(whole);
                written_whole = true;
            } else {
                return nb::borrow(col);  // texts, truth values and the like: read as they are
            }
        }
        if (!written_whole) return nb::borrow(col);
        try {
            return kit::import("pandas").attr("Series")(ints, "dtype"_a = "Int64", "index"_a = col.attr("index"),
                                                        "name"_a = col.attr("name"));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;  // past int64: no date either, as the texts tell
            return nb::borrow(col);
        }
    }
    if (!float_kind(col)) return nb::borrow(col);
    try {
        return col.attr("astype")("Int64");  // refuses places, infinities and what int64 does not hold
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::borrow(col);
    }
}

// DATE: the texts of year (padded to 4 digits), month and day (padded to 2)
// joined and read by pandas' to_datetime; natively for integer columns.
// Whole numbers held as floats (a year column beside a blank) are read as
// their whole numbers: the text "2023.0" padded and joined reads as another date.
nb::object f_date(const Args &a) {
    require_whole_numbers("DATE", a, 2, {"year", "month", "day"});
    nb::handle c[3];
    nb::object keep = int_columns(a, c);
    nb::object whole[3];
    for (int k = 0; k < 3; ++k) c[k] = whole[k] = whole_of_floats(c[k]);
    static PyObject *unit_slot = nullptr;
    nb::handle cols[6] = {c[0], c[1], c[2], nb::handle(), nb::handle(), nb::handle()};
    const int64_t fixed[6] = {0, 0, 0, 0, 0, 0};
    nb::object r = compose_native(cols, fixed, parsed_unit("20000101", &unit_slot));
    if (r.is_valid()) return r;
    nb::object y = text_of(c[0]).attr("str").attr("zfill")(4);
    nb::object m = text_of(c[1]).attr("str").attr("zfill")(2);
    nb::object d = text_of(c[2]).attr("str").attr("zfill")(2);
    nb::object joined = own(PyNumber_Add(own(PyNumber_Add(y.ptr(), m.ptr())).ptr(), d.ptr()));
    return kit::import("pandas").attr("to_datetime")(joined);
}

// TIME: "2000-01-01 H:M:S" texts read by pandas' to_datetime; natively for
// integer columns. Whole hours, minutes and seconds held as floats are read
// as their whole numbers: the texts "2.0" and "0.0" would let to_datetime
// take a format from the first row that misreads the others.
nb::object f_time(const Args &a) {
    require_whole_numbers("TIME", a, 2, {"hour", "minute", "second"});
    nb::handle c[3];
    nb::object keep = int_columns(a, c);
    nb::object whole[3];
    for (int k = 0; k < 3; ++k) c[k] = whole[k] = whole_of_floats(c[k]);
    static PyObject *unit_slot = nullptr;
    nb::handle cols[6] = {nb::handle(), nb::handle(), nb::handle(), c[0], c[1], c[2]};
    const int64_t fixed[6] = {2000, 1, 1, 0, 0, 0};
    nb::object r = compose_native(cols, fixed, parsed_unit("2000-01-01 0:0:0", &unit_slot));
    if (r.is_valid()) return r;
    nb::object colon = nb::str(":");
    nb::object text = own(PyNumber_Add(nb::str("2000-01-01 ").ptr(), text_of(c[0]).ptr()));
    for (int k = 1; k < 3; ++k) {
        text = own(PyNumber_Add(text.ptr(), colon.ptr()));
        text = own(PyNumber_Add(text.ptr(), text_of(c[k]).ptr()));
    }
    return kit::import("pandas").attr("to_datetime")(text);
}

// NOW and TODAY: one value for every row, from the local clock.
nb::object f_now(const Args &) {
    nb::object now = kit::import("datetime").attr("datetime").attr("now")();
    return kit::import("numpy").attr("datetime64")(now, "s");
}

nb::object f_today(const Args &) {
    nb::object today = kit::import("datetime").attr("date").attr("today")();
    return kit::import("numpy").attr("datetime64")(today, "D");
}

// ================================================================ vectorised arithmetic

// The counts of a move as float64 values (NaN for a missing count).
nb::object counts_of(nb::handle cnt) {
    if (is_series(cnt))
        return cnt.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = kit::import("numpy").attr("nan"));
    return kit::import("numpy").attr("ascontiguousarray")(cnt, "dtype"_a = "float64");
}

[[noreturn]] void raise_out_of_range(const char *name, nb::handle dtype) {
    nb::object text = own(PyObject_Str(dtype.ptr()));
    nb::object msg = own(PyUnicode_FromFormat("%s: a result lies outside the range of %U", name, text.ptr()));
    kit::raise(kit::import("pandas").attr("errors").attr("OutOfBoundsDatetime").ptr(), msg);
}

// EDATE_M, EDATE_Y and EDATE_D: every date moved by calendar months, years
// or days, the rows of dates and counts paired by label.
nb::object move(const Args &a, dates::Shift kind, const char *name, const char *count) {
    require_whole_numbers(name, a, 3, {count});
    nb::object pdx = get_pdx(a[0]);
    nb::object dt = get_column(pdx, a[1], KIT_NAME("datetime64[ns]"), a[2]);
    nb::object cnt = get_column(pdx, a[1], nb::str("int"), a[3]);
    if (!is_series(dt)) dt = pdx.attr("Series")(dt);
    nb::object name_ = is_series(cnt) ? shared_name({dt, cnt}) : nb::getattr(dt, KIT_NAME("name"));
    if (is_series(cnt) && !same_index(dt, cnt)) {
        nb::object pair = dt.attr("align")(cnt, "join"_a = "outer");
        dt = pair[0], cnt = pair[1];
    }
    // A time zone: the move is made on the wall-clock times.
    nb::object tz = nb::getattr(nb::getattr(dt, KIT_NAME("dt")), KIT_NAME("tz"));
    nb::object wall = tz.is_none() ? dt : nb::object(dt.attr("dt").attr("tz_localize")(nb::none()));
    DateColumn dc;
    if (!dc.open(wall)) kit::raise(PyExc_TypeError, "the dates are not a column of dates");
    size_t n = dc.size();
    nb::object counts = counts_of(cnt);
    Py_buffer view;
    if (PyObject_GetBuffer(counts.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    size_t ncounts = (size_t)(view.len / 8);
    const double *cdata = (const double *)view.buf;
    PyBuffer_Release(&view);  // the array keeps the memory
    if (ncounts != n && ncounts != 1) {
        PyErr_Format(PyExc_ValueError, "%s: %zu counts for %zu dates", name, ncounts, n);
        throw nb::python_error();
    }
    void *out;
    nb::object arr = new_array(n, "int64", &out);
    bool fractional = false;
    bool ok = run(n, [&] {
        return dates::shift(kind, dc.values.data(), n, dc.per_second, cdata, ncounts == 1 && n != 1 ? 0 : 1,
                            (int64_t *)out, &fractional);
    });
    if (!ok) {
        if (fractional) {
            PyErr_Format(PyExc_ValueError, "%s needs whole numbers of %s", name,
                         kind == dates::Shift::days    ? "days"
                         : kind == dates::Shift::years ? "years"
                                                       : "months");
            throw nb::python_error();
        }
        raise_out_of_range(name, nb::getattr(wall, KIT_NAME("dtype")));
    }
    nb::object dtype = own(PyUnicode_FromFormat("datetime64[%U]", dc.unit.ptr()));
    nb::object r = make_series(arr.attr("view")(dtype), dc.index(), name_);
    if (!tz.is_none()) r = r.attr("dt").attr("tz_localize")(tz);
    return r;
}

nb::object f_edate_m(const Args &a) { return move(a, dates::Shift::months, "EDATE_M", "m"); }
nb::object f_edate_y(const Args &a) { return move(a, dates::Shift::years, "EDATE_Y", "y"); }
nb::object f_edate_d(const Args &a) { return move(a, dates::Shift::days, "EDATE_D", "d"); }

// DAYS: whole days (floored) from the start dates to the end dates.
nb::object f_days(const Args &a) {
    nb::object end = date_column(a, a[2]);
    nb::object start = date_column(a, a[3]);
    DateColumn e, s;
    if (e.open(end) && s.open(start) && e.per_second == s.per_second && e.size() == s.size() &&
        same_index(end, start)) {
        size_t n = e.size();
        bool nat_e = false, nat_s = false;
        if (dates::scan(e.values.data(), n, e.per_second, &nat_e) &&
            dates::scan(s.values.data(), n, s.per_second, &nat_s)) {
            bool has_nat = nat_e || nat_s;
            void *out;
            nb::object arr = new_array(n, has_nat ? "float64" : "int64", &out);
            if (run(n, [&] {
                    return dates::days_between(e.values.data(), s.values.data(), n, e.per_second, has_nat, out);
                }))
                return make_series(arr, e.index(), shared_name({end, start}));
        }
    }
    nb::object spans = own(PyNumber_Subtract(end.ptr(), start.ptr()));
    return spans.attr("dt").attr("days");
}

const ImplEntry members[] = {
    {"kvt_date", s_date, false, false, false, false, true},
    {"kvt_date_fast", f_date},
    {"kvt_time", s_time, false, false, false, false, true},
    {"kvt_time_fast", f_time},
    {"kvt_year", s_year},
    {"kvt_year_fast", f_year},
    {"kvt_month", s_month},
    {"kvt_month_fast", f_month},
    {"kvt_day", s_day},
    {"kvt_day_fast", f_day},
    {"kvt_days_in_month", s_days_in_month},
    {"kvt_days_in_month_fast", f_days_in_month},
    {"kvt_day_of_year", s_day_of_year},
    {"kvt_day_of_year_fast", f_day_of_year},
    {"kvt_day_of_week", s_day_of_week},
    {"kvt_day_of_week_fast", f_day_of_week},
    {"kvt_week_of_year", s_week_of_year},
    {"kvt_week_of_year_fast", f_week_of_year},
    {"kvt_hour", s_hour},
    {"kvt_hour_fast", f_hour},
    {"kvt_minute", s_minute},
    {"kvt_minute_fast", f_minute},
    {"kvt_second", s_second},
    {"kvt_second_fast", f_second},
    {"kvt_is_leap_year", s_is_leap_year},
    {"kvt_is_leap_year_fast", f_is_leap_year},
    {"kvt_month_name", s_month_name},
    {"kvt_month_name_fast", f_month_name},
    {"kvt_day_name", s_day_name},
    {"kvt_day_name_fast", f_day_name},
    {"kvt_millisecond", s_millisecond},
    {"kvt_millisecond_fast", f_millisecond},
    {"kvt_now", s_now},
    {"kvt_now_fast", f_now},
    {"kvt_today", s_today},
    {"kvt_today_fast", f_today},
    {"kvt_datevalue", s_datevalue},
    {"kvt_timevalue", s_timevalue},
    {"kvt_edate_m", s_edate_m, false, false, false, false, true},
    {"kvt_edate_m_fast", f_edate_m},
    {"kvt_edate_y", s_edate_y, false, false, false, false, true},
    {"kvt_edate_y_fast", f_edate_y},
    {"kvt_edate_d", s_edate_d, false, false, false, false, true},
    {"kvt_edate_d_fast", f_edate_d},
    {"kvt_days", s_days},
    {"kvt_days_fast", f_days},
};

}  // namespace

ImplTable datetime_members() { return table_of(members); }

}  // namespace kvt::wrangle2
