// The CSV writer of the CSV export: the bytes pandas' to_csv(index=False,
// encoding="utf-8") writes, produced straight from the column buffers for the
// column kinds a worksheet holds (integers, float64, bool, dates with or
// without a time zone, text in object or Arrow columns).
//
// Threading: the columns are read under the GIL; the rows are then formatted
// in blocks on worker threads and written in frame order with the GIL
// released. Object text is handed over a round of blocks at a time, each
// round holding its own references, so nothing a worker reads can be freed
// under it.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/stl/string.h>

#include "kit/columns.h"
#include "kit/values.h"
#include "native/foliodesk/foliodesk.h"
#include "native/foliodesk/text_blocks.h"

namespace kvt::foliodesk {

namespace {

constexpr size_t kBlockRows = 32768;     // rows one worker formats at a time
constexpr size_t kBlocksPerThread = 4;   // blocks per thread in one round
constexpr int64_t kNaT = INT64_MIN;      // the missing date-time

enum class Kind { int_, uint_, float_, bool_, date, text_object, text_arrow };

// How the installed pandas writes date-times: the year as "%04d" or "%d",
// and the fraction of a second with the digits the column needs or with
// those each value needs (none, microseconds or nanoseconds).
struct DateStyle {
    bool padded_year = true;
    bool value_fraction = false;
};

// One chunk of an Arrow string or large_string array, read in place.
struct ArrowChunk {
    const uint8_t *validity = nullptr;
    const void *offsets = nullptr;
    const char *data = nullptr;
    size_t offset = 0, length = 0;
    bool large = false;

    bool valid(size_t i) const {
        size_t k = offset + i;
        return !validity || (validity[k >> 3] >> (k & 7)) & 1;
    }
    std::string_view at(size_t i) const {
        size_t k = offset + i;
        int64_t b, e;
        if (large) {
            b = ((const int64_t *)offsets)[k];
            e = ((const int64_t *)offsets)[k + 1];
        } else {
            b = ((const int32_t *)offsets)[k];
            e = ((const int32_t *)offsets)[k + 1];
        }
        return {data + b, (size_t)(e - b)};
    }
};

// A column read for writing: its kind and where its values are.
struct Column {
    Kind kind = Kind::int_;
    nb::object keep, keep_local;  // the arrays read in place
    const void *values = nullptr;
    size_t width = 8;  // bytes of one integer
    // dates: ticks per second and day, (with a time zone) the local
    // wall-clock ticks, and per block of to_csv's rows the digits of the
    // fraction shown and whether dates are written alone
    const int64_t *local = nullptr;
    int64_t per_second = 1, per_day = 86400;
    size_t block_rows = 1;
    std::vector<int8_t> fraction_digits;
    std::vector<uint8_t> date_only;
    DateStyle style;
    // Arrow text: the chunks and the row each starts at
    std::vector<ArrowChunk> chunks;
    std::vector<size_t> chunk_start;
    // object text: the current round's texts (data null for a blank), the
    // array slice that holds them and the UTF-8 of those that are not ASCII
    std::vector<std::string_view> texts;
    nb::object round_slice;
    std::vector<nb::object> encoded;
};

nb::object numpy() { return kit::import("numpy"); }

// df.iloc[:, j], the column by position (labels may repeat).
nb::object column_at(nb::handle df, size_t j) { return kit::column_at(df, (Py_ssize_t)j); }

// Column j of `df` as read_column reads it: the values alone of a column of
// numpy's numbers, truth values or objects (no Series made of them), else
// the Series.
nb::object column_of(nb::handle df, size_t j, nb::handle dtype) {
    if (PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)numpy().attr("dtype").ptr())) {
        Py_UCS4 kind = PyUnicode_READ_CHAR(nb::object(dtype.attr("kind")).ptr(), 0);
        if (kind == 'i' || kind == 'u' || kind == 'f' || kind == 'b' || kind == 'O')
            return kit::column_values(df, (Py_ssize_t)j);
    }
    return column_at(df, j);
}

const void *array_data(nb::handle array) {
    nb::object address = array.attr("__array_interface__")["data"][nb::int_(0)];
    return (const void *)nb::cast<uintptr_t>(address);
}

nb::object contiguous(nb::handle array) { return numpy().attr("ascontiguousarray")(array); }

int64_t ticks_per_second(nb::handle unit) {
    std::string u = nb::cast<std::string>(unit);
    if (u == "s") return 1;
    if (u == "ms") return 1000;
    if (u == "us") return 1000000;
    if (u == "ns") return 1000000000;
    return 0;
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The digits of the fraction to_csv shows for the rows of one block: the
// finest of their values (milliseconds, microseconds or nanoseconds), none
// when every value is a whole second.
int fraction_digits(const int64_t *ticks, size_t n, int64_t per_second) {
    int64_t to_ns = 1000000000 / per_second;
    int digits = 0;
    for (size_t i = 0; i < n && digits < 9; ++i) {
        if (ticks[i] == kNaT) continue;
        int64_t ns = (ticks[i] - floor_div(ticks[i], per_second) * per_second) * to_ns;
        if (ns % 1000) digits = 9;
        else if (ns % 1000000) digits = std::max(digits, 6);
        else if (ns) digits = std::max(digits, 3);
    }
    return digits;
}

// to_csv formats its rows in blocks of this many rows (its default chunk
// size for a frame of `width` columns), each block's dates on their own.
size_t csv_block_rows(size_t width) { return std::max<size_t>(1, 100000 / std::max<size_t>(1, width)); }

// `days_alone`: a block of midnights may be written as days alone (numpy's
// dates); Arrow's are written a value at a time, each with its time, and
// only within the years 1 to 9999.
bool read_dates(nb::handle series, Column &c, bool zoned, size_t block_rows, bool days_alone = true) {
    c.per_second = ticks_per_second(nb::getattr(series, "dt").attr("unit"));
    if (!c.per_second) return false;
    c.per_day = c.per_second * 86400;
    c.kind = Kind::date;
    nb::object values = nb::getattr(series, "array").attr("asi8");
    c.keep = contiguous(values);
    c.values = array_data(c.keep);
    size_t n = nb::len(c.keep);
    const int64_t *utc = (const int64_t *)c.values;
    // years outside 1 to 9999 are written by each pandas in its own way
    constexpr int64_t first_day = -719162, last_day = 2932896;
    if (zoned) {
        nb::object wall = nb::getattr(series, "dt").attr("tz_localize")(nb::none());
        c.keep_local = contiguous(nb::getattr(wall, "array").attr("asi8"));
        c.local = (const int64_t *)array_data(c.keep_local);
        // offsets are written in whole seconds
        for (size_t i = 0; i < n; ++i) {
            if (utc[i] == kNaT) continue;
            int64_t day = floor_div(c.local[i], c.per_day);
            if ((c.local[i] - utc[i]) % c.per_second || day < first_day || day > last_day) return false;
        }
    } else if (!days_alone) {
        for (size_t i = 0; i < n; ++i) {
            if (utc[i] == kNaT) continue;
            int64_t day = floor_div(utc[i], c.per_day);
            if (day < first_day || day > last_day) return false;
        }
    }
    c.block_rows = block_rows;
    size_t blocks = (n + block_rows - 1) / block_rows;
    c.fraction_digits.assign(blocks, 0);
    c.date_only.assign(blocks, 0);
    for (size_t b = 0; b < blocks; ++b) {
        size_t begin = b * block_rows, end = std::min(n, begin + block_rows);
        bool only = !zoned && days_alone;
        for (size_t i = begin; i < end && only; ++i)
            if (utc[i] != kNaT && utc[i] % c.per_day) only = false;
        c.date_only[b] = only;
        c.fraction_digits[b] = (int8_t)fraction_digits((zoned ? c.local : utc) + begin, end - begin, c.per_second);
    }
    return true;
}

// Object text: every value a str or missing (None, NaN, NA, NaT); anything
// else is left to to_csv. A str that cannot be encoded fails the export as
// it fails to_csv, with the codec's own error.
bool read_object_texts(nb::handle array, Column &c) {
    nb::object pd = kit::import("pandas");
    nb::object na = pd.attr("NA"), nat = pd.attr("NaT");
    c.kind = Kind::text_object;
    c.keep = contiguous(array);
    PyObject *const *items = (PyObject *const *)array_data(c.keep);
    size_t n = nb::len(c.keep);
    for (size_t i = 0; i < n; ++i) {
        PyObject *o = items[i];
        if (!(PyUnicode_Check(o) || o == Py_None || o == na.ptr() || o == nat.ptr() ||
              (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)))))
            return false;
    }
    return true;
}

bool read_arrow_texts(nb::handle chunked, Column &c) {
    nb::object pa_types = kit::import("pyarrow").attr("types");
    nb::object type = chunked.attr("type");
    bool large = kit::truthy(pa_types.attr("is_large_string")(type));
    if (!large && !kit::truthy(pa_types.attr("is_string")(type))) return false;
    c.kind = Kind::text_arrow;
    c.keep = nb::borrow(chunked);
    size_t start = 0;
    for (nb::handle chunk : chunked.attr("chunks")) {
        nb::object buffers = chunk.attr("buffers")();
        ArrowChunk a;
        a.large = large;
        a.offset = nb::cast<size_t>(chunk.attr("offset"));
        a.length = nb::len(chunk);
        auto address = [&](int i) -> const void * {
            nb::object b = buffers[nb::int_(i)];
            return b.is_none() ? nullptr : (const void *)nb::cast<uintptr_t>(b.attr("address"));
        };
        a.validity = (const uint8_t *)address(0);
        a.offsets = address(1);
        a.data = (const char *)address(2);
        if (a.length == 0) continue;
        if (!a.offsets) return false;
        if (!a.data) a.data = "";
        c.chunks.push_back(a);
        c.chunk_start.push_back(start);
        start += a.length;
    }
    return true;
}

const DateStyle *date_style(bool zoned, bool arrow);

// Dates written in the installed pandas' style; false when it has none we know.
bool read_styled_dates(nb::handle series, Column &c, bool zoned, size_t block_rows) {
    const DateStyle *style = date_style(zoned, false);
    if (!style || !read_dates(series, c, zoned, block_rows)) return false;
    c.style = *style;
    return true;
}

// Arrow timestamps, read as numpy's dates of their unit and zone and written
// in the style the installed pandas writes Arrow's in; false for any other
// column, or where it has no style we know.
bool read_arrow_dates(nb::handle series, Column &c, size_t block_rows) {
    nb::object stamps = kit::numpy_stamps(series);
    if (!stamps.is_valid()) return false;
    bool zoned = kit::is_instance(nb::getattr(stamps, "dtype"), kit::import("pandas").attr("DatetimeTZDtype"));
    const DateStyle *style = date_style(zoned, true);
    if (!style || !read_dates(stamps, c, zoned, block_rows, false)) return false;
    c.style = *style;
    return true;
}

// The column read for writing, or false for a kind to_csv must write. A
// column of numpy's numbers, truth values or objects may be given as its
// values alone (column_of).
bool read_column(nb::handle series, Column &c, size_t block_rows) {
    nb::object np = numpy();
    nb::object pd = kit::import("pandas");
    nb::object dtype = nb::getattr(series, "dtype");
    if (kit::is_instance(dtype, np.attr("dtype"))) {
        std::string kind = nb::cast<std::string>(nb::getattr(dtype, "kind"));
        size_t size = nb::cast<size_t>(nb::getattr(dtype, "itemsize"));
        if (kind == "M") return read_styled_dates(series, c, false, block_rows);
        if (kind == "O") return read_object_texts(np.attr("asarray")(series), c);
        if (kind == "i" || kind == "u") {
            c.kind = kind == "i" ? Kind::int_ : Kind::uint_;
            c.width = size;
        } else if (kind == "f" && size == 8) {
            c.kind = Kind::float_;
        } else if (kind == "b") {
            c.kind = Kind::bool_;
        } else {
            return false;
        }
        c.keep = contiguous(series);
        c.values = array_data(c.keep);
        return true;
    }
    if (kit::is_instance(dtype, pd.attr("DatetimeTZDtype"))) return read_styled_dates(series, c, true, block_rows);
    if (kit::is_instance(dtype, pd.attr("StringDtype"))) {
        nb::object array = nb::getattr(series, "array");
        if (equals(nb::getattr(dtype, "storage"), nb::str("python")))
            return read_object_texts(np.attr("asarray")(array, "dtype"_a = "object"), c);
        return read_arrow_texts(array.attr("__arrow_array__")(), c);
    }
    if (kit::is_instance(dtype, pd.attr("ArrowDtype"))) {
        if (kit::truthy(kit::import("pyarrow").attr("types").attr("is_timestamp")(dtype.attr("pyarrow_dtype"))))
            return read_arrow_dates(series, c, block_rows);
        return read_arrow_texts(nb::getattr(series, "array").attr("__arrow_array__")(), c);
    }
    return false;
}

// ---------------------------------------------------------------- formatting

// Bytes that make the csv module quote a field; '\r' and '\n' as the running
// interpreter's csv module treats them with the platform's line separator.
struct Quoting {
    bool special[256] = {};

    explicit Quoting(nb::handle linesep) {
        special[(unsigned char)','] = special[(unsigned char)'"'] = true;
        nb::object io = kit::import("io"), csv = kit::import("csv");
        for (const char *probe : {"\r", "\n"}) {
            nb::object buffer = io.attr("StringIO")();
            nb::list row;
            row.append(nb::str(probe));
            csv.attr("writer")(buffer, "lineterminator"_a = linesep).attr("writerow")(row);
            std::string written = nb::cast<std::string>(buffer.attr("getvalue")());
            special[(unsigned char)probe[0]] = written[0] == '"';
        }
    }
};

char *put_text(char *p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

template <typename T>
char *put_int(char *p, T v) {
    return std::to_chars(p, p + 24, v).ptr;
}

// The integer of `row` in a column of 1-, 2-, 4- or 8-byte integers.
template <typename I8, typename I16, typename I32, typename I64>
char *put_stored(char *p, const Column &c, size_t row) {
    switch (c.width) {
        case 1: return put_int(p, ((const I8 *)c.values)[row]);
        case 2: return put_int(p, ((const I16 *)c.values)[row]);
        case 4: return put_int(p, ((const I32 *)c.values)[row]);
        default: return put_int(p, ((const I64 *)c.values)[row]);
    }
}

char *put_digits(char *p, int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = (char)('0' + v % 10);
    return p + width;
}

// The civil date of a day count from 1970-01-01 (proleptic Gregorian).
void civil(int64_t days, int64_t &y, int &m, int &d) {
    days += 719468;
    int64_t era = floor_div(days, 146097);
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    d = (int)(doy - (153 * mp + 2) / 5 + 1);
    m = (int)(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// The year as "%04d" writes it (-1 gives "-001"), or as "%d".
char *put_year(char *p, int64_t y, bool padded) {
    if (!padded) return put_int(p, y);
    if (y < 0) {
        *p++ = '-';
        y = -y;
        return y >= 1000 ? put_int(p, y) : put_digits(p, y, 3);
    }
    return y >= 10000 ? put_int(p, y) : put_digits(p, y, 4);
}

// The date-time of `row` in ticks of 1 / PerSecond seconds (a constant, so
// that the divisions become multiplications).
template <int64_t PerSecond>
char *put_date_in(char *p, const Column &c, size_t row) {
    constexpr int64_t per_day = PerSecond * 86400;
    int64_t utc = ((const int64_t *)c.values)[row];
    int64_t ticks = c.local ? c.local[row] : utc;
    int64_t days = floor_div(ticks, per_day);
    int64_t rest = ticks - days * per_day;
    int64_t y;
    int m, d;
    civil(days, y, m, d);
    p = put_year(p, y, c.style.padded_year);
    *p++ = '-';
    p = put_digits(p, m, 2);
    *p++ = '-';
    p = put_digits(p, d, 2);
    size_t block = row / c.block_rows;
    if (c.date_only[block]) return p;
    int64_t seconds = rest / PerSecond;
    *p++ = ' ';
    p = put_digits(p, seconds / 3600, 2);
    *p++ = ':';
    p = put_digits(p, seconds / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, seconds % 60, 2);
    int64_t ns = rest % PerSecond * (1000000000 / PerSecond);
    int digits = c.fraction_digits[block];
    if (c.style.value_fraction) digits = ns % 1000 ? 9 : ns ? 6 : 0;
    if (digits) {
        int64_t scale = 1;
        for (int i = digits; i < 9; ++i) scale *= 10;
        *p++ = '.';
        p = put_digits(p, ns / scale, digits);
    }
    if (c.local) {
        int64_t offset = (c.local[row] - utc) / PerSecond;
        *p++ = offset < 0 ? '-' : '+';
        offset = offset < 0 ? -offset : offset;
        p = put_digits(p, offset / 3600, 2);
        *p++ = ':';
        p = put_digits(p, offset / 60 % 60, 2);
        if (offset % 60) {
            *p++ = ':';
            p = put_digits(p, offset % 60, 2);
        }
    }
    return p;
}

char *put_date(char *p, const Column &c, size_t row) {
    switch (c.per_second) {
        case 1: return put_date_in<1>(p, c, row);
        case 1000: return put_date_in<1000>(p, c, row);
        case 1000000: return put_date_in<1000000>(p, c, row);
        default: return put_date_in<1000000000>(p, c, row);
    }
}

// Spaces and tabs alone: a line pandas' reader skips as a blank one.
bool blank_line(std::string_view s) { return !s.empty() && s.find_first_not_of(" \t") == std::string_view::npos; }

// A text field, quoted (inner quotes doubled) where the csv module would
// quote it, and, as the only field of its row (`lone`), where a reader
// would skip its line as blank.
void put_field(Out &out, std::string_view s, const Quoting &q, bool lone) {
    bool quote = lone && blank_line(s);
    for (unsigned char ch : s)
        if (q.special[ch]) {
            quote = true;
            break;
        }
    if (!quote) {
        out.put(s);
        return;
    }
    out.reserve(2 * s.size() + 2);
    char *p = out.at();
    *p++ = '"';
    for (char ch : s) {
        if (ch == '"') *p++ = '"';
        *p++ = ch;
    }
    *p++ = '"';
    out.advance(p);
}

// The position of a row in an Arrow column, moved forward row by row.
struct ArrowCursor {
    size_t chunk = 0, index = 0;
};

struct Writer {
    std::vector<Column> &columns;
    const Quoting &quoting;
    std::string_view line_end;
    bool quote_blanks = true;  // a lone field of spaces alone (to_csv's own bytes without)

    // Rows [begin, end) into `out`; `first` is the first row of the round
    // (object texts are held per round).
    void rows(size_t begin, size_t end, size_t first, Out &out) const {
        std::vector<ArrowCursor> cursors(columns.size());
        for (size_t j = 0; j < columns.size(); ++j) {
            const Column &c = columns[j];
            if (c.kind != Kind::text_arrow || c.chunks.empty()) continue;
            size_t k = std::upper_bound(c.chunk_start.begin(), c.chunk_start.end(), begin) - c.chunk_start.begin() - 1;
            cursors[j] = {k, begin - c.chunk_start[k]};
        }
        bool lone = columns.size() == 1;
        for (size_t row = begin; row < end; ++row) {
            for (size_t j = 0; j < columns.size(); ++j) {
                if (j) out.put(',');
                size_t before = out.size();
                cell(columns[j], cursors[j], row, first, out);
                // a row of one empty field is written as "" by the csv module
                if (lone && out.size() == before) out.put("\"\"");
            }
            out.put(line_end);
        }
    }

    void cell(const Column &c, ArrowCursor &cur, size_t row, size_t first, Out &out) const {
        out.reserve(64);
        char *p = out.at();
        switch (c.kind) {
            case Kind::int_:
                p = put_stored<int8_t, int16_t, int32_t, int64_t>(p, c, row);
                break;
            case Kind::uint_:
                p = put_stored<uint8_t, uint16_t, uint32_t, uint64_t>(p, c, row);
                break;
            case Kind::float_: {
                double v = ((const double *)c.values)[row];
                if (!std::isnan(v)) p = put_float(p, v);
                break;
            }
            case Kind::bool_:
                p = put_text(p, ((const uint8_t *)c.values)[row] ? "True" : "False");
                break;
            case Kind::date:
                if (((const int64_t *)c.values)[row] != kNaT) p = put_date(p, c, row);
                break;
            case Kind::text_object: {
                std::string_view s = c.texts[row - first];
                if (s.data()) put_field(out, s, quoting, quote_blanks && columns.size() == 1);
                return;
            }
            case Kind::text_arrow: {
                const ArrowChunk &a = c.chunks[cur.chunk];
                if (a.valid(cur.index)) put_field(out, a.at(cur.index), quoting, quote_blanks && columns.size() == 1);
                if (++cur.index == a.length) {
                    ++cur.chunk;
                    cur.index = 0;
                }
                return;
            }
        }
        out.advance(p);
    }
};

nb::list texts_of(std::initializer_list<const char *> texts) {
    nb::list l;
    for (const char *t : texts) l.append(nb::str(t));
    return l;
}

// Date-times whose text tells the styles apart: far years, days alone, a
// mix of fractions; with a zone, offsets in seconds of local mean time.
// `arrow`: as Arrow timestamps, within the years 1 to 9999.
nb::object date_probe(bool zoned, bool arrow) {
    nb::object np = numpy(), pd = kit::import("pandas");
    nb::object series = pd.attr("Series");
    nb::dict columns;
    if (arrow) {
        nb::object pa = kit::import("pyarrow");
        nb::object tz = zoned ? nb::object(nb::str("Europe/Paris")) : nb::none();
        auto column = [&](const char *unit, nb::list texts) {
            nb::object naive = series(np.attr("array")(texts, "dtype"_a = nb::str("datetime64[{}]").format(unit)));
            nb::object local = zoned ? nb::object(naive.attr("dt").attr("tz_localize")(tz)) : naive;
            return local.attr("astype")(pd.attr("ArrowDtype")(pa.attr("timestamp")(unit, "tz"_a = tz)));
        };
        columns["a"] = column("ns", texts_of({"1850-01-01", "2024-07-01T00:00:00.5", "NaT",
                                              "2024-01-01T00:00:00.000000001", "2024-03-01"}));
        columns["b"] = column("us", texts_of({zoned ? "1900-01-01" : "0005-01-01", "2024-07-01T00:00:00.000001",
                                              "NaT", "9999-12-30T23:59:59", "2024-03-01"}));
        return pd.attr("DataFrame")(columns);
    }
    if (zoned) {
        nb::object times = pd.attr("to_datetime")(
            texts_of({"1850-01-01", "2024-07-01 00:00:00.5", "NaT", "2024-01-01 00:00:00.000000001"}),
            "format"_a = "ISO8601");
        columns["a"] = series(times).attr("dt").attr("tz_localize")("Europe/Paris");
    } else {
        columns["a"] = series(np.attr("array")(texts_of({"0005-01-01", "-0010-03-01", "10000-01-01", "NaT"}),
                                               "dtype"_a = "datetime64[s]"));
        columns["b"] = series(np.attr("array")(
            texts_of({"0005-01-01T00:00:00.5", "-0010-03-01T01:02:03", "10000-01-01", "NaT"}),
            "dtype"_a = "datetime64[ms]"));
    }
    return pd.attr("DataFrame")(columns);
}

// The style in which the installed pandas writes `probe`, tried in every
// style we know; none when no style gives to_csv's bytes.
std::optional<DateStyle> style_of(nb::handle probe, bool zoned, bool arrow) {
    std::string expected = nb::cast<std::string>(probe.attr("to_csv")("index"_a = false, "header"_a = false));
    nb::object linesep = kit::import("os").attr("linesep");
    std::string line_end = nb::cast<std::string>(linesep);
    Quoting quoting(linesep);
    size_t width = nb::len(nb::getattr(probe, "columns")), rows = nb::len(probe);
    for (bool padded : {true, false}) {
        for (bool value_fraction : {false, true}) {
            std::vector<Column> columns(width);
            for (size_t j = 0; j < width; ++j) {
                bool read = arrow ? read_dates(kit::numpy_stamps(column_at(probe, j)), columns[j], zoned,
                                               csv_block_rows(width), false)
                                  : read_dates(column_at(probe, j), columns[j], zoned, csv_block_rows(width));
                if (!read) return std::nullopt;
                columns[j].style = {padded, value_fraction};
            }
            Out out;
            Writer{columns, quoting, line_end}.rows(0, rows, 0, out);
            if (std::string_view(out.data(), out.size()) == expected) return DateStyle{padded, value_fraction};
        }
    }
    return std::nullopt;
}

// The date style of the installed pandas for naive or zoned columns, found
// once from a probe; null when none matches or the probe cannot be made
// (such columns are then left to to_csv).
const DateStyle *date_style(bool zoned, bool arrow) {
    static DateStyle styles[2][2];
    static int known[2][2] = {{0, 0}, {0, 0}};  // 1 found, -1 none
    if (!known[arrow][zoned]) {
        std::optional<DateStyle> found;
        try {
            found = style_of(date_probe(zoned, arrow), zoned, arrow);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (found) styles[arrow][zoned] = *found;
        known[arrow][zoned] = found ? 1 : -1;
    }
    return known[arrow][zoned] > 0 ? &styles[arrow][zoned] : nullptr;
}

// The object texts of rows [begin, end) of a column, held by a slice of its
// array until the next round.
void hold_texts(Column &c, size_t begin, size_t end) {
    c.round_slice = contiguous(kit::slice(c.keep, (Py_ssize_t)begin, (Py_ssize_t)end).attr("copy")());
    PyObject *const *items = (PyObject *const *)array_data(c.round_slice);
    c.texts.assign(end - begin, std::string_view());
    c.encoded.clear();
    for (size_t i = 0; i < end - begin; ++i) {
        PyObject *o = items[i];
        if (!PyUnicode_Check(o)) continue;
        if (PyUnicode_IS_COMPACT_ASCII(o)) {
            c.texts[i] = {(const char *)PyUnicode_DATA(o), (size_t)PyUnicode_GET_LENGTH(o)};
            continue;
        }
        // encoded for this round only: the str keeps no UTF-8 copy of itself
        nb::object bytes = nb::steal(PyUnicode_AsUTF8String(o));
        if (!bytes.is_valid()) throw nb::python_error();
        c.texts[i] = {PyBytes_AS_STRING(bytes.ptr()), (size_t)PyBytes_GET_SIZE(bytes.ptr())};
        c.encoded.push_back(std::move(bytes));
    }
}

}  // namespace

size_t csv_rows_per_block(size_t width) { return csv_block_rows(width); }

nb::object csv_line_end(nb::handle df) {
    nb::object pd = kit::import("pandas"), linesep = kit::import("os").attr("linesep");
    if (!kit::is_instance(df, pd.attr("DataFrame"))) return linesep;
    nb::object object_type = kit::import("numpy").attr("dtype")("O");
    nb::object categorical = pd.attr("CategoricalDtype"), texts = pd.attr("StringDtype");
    auto holds_cr = [](PyObject *o) {
        return PyUnicode_Check(o) && PyUnicode_FindChar(o, '\r', 0, PyUnicode_GET_LENGTH(o), 1) >= 0;
    };
    for (nb::handle label : nb::getattr(df, "columns"))  // the header's names too
        if (holds_cr(label.ptr())) return nb::str("\r\n");
    Py_ssize_t j = -1;
    for (nb::handle kind : kit::column_dtypes(df)) {
        ++j;
        // numpy's numbers, truth values and dates hold no text: their column is not taken
        if (kit::is_instance(kind, numpy().attr("dtype")) && !kind.equal(object_type)) continue;
        nb::object dtype = nb::borrow(kind);
        if (kit::is_instance(dtype, texts)) {
            // texts kept in Arrow, looked at in place
            std::vector<kit::ArrowTexts> chunks;
            if (kit::arrow_chunks(kit::column_values(df, j), &chunks)) {
                for (const kit::ArrowTexts &t : chunks)
                    for (size_t i = 0; i < t.length; ++i)
                        if (t.valid(i) && std::memchr(t.text(i), '\r', t.size(i))) return nb::str("\r\n");
                continue;
            }
        }
        nb::object column = column_at(df, (size_t)j);
        if (kit::is_instance(dtype, categorical)) {
            column = column.attr("cat").attr("categories");
            dtype = column.attr("dtype");
        }
        // Arrow's types only where a column is Arrow's (pyarrow is no dependency of ours)
        bool arrow_texts = false;
        if (kit::is_instance(dtype, pd.attr("ArrowDtype"))) {
            nb::object arrow_types = kit::import("pyarrow").attr("types");
            nb::object type = dtype.attr("pyarrow_dtype");
            if (kit::truthy(arrow_types.attr("is_dictionary")(type))) type = type.attr("value_type");  // its texts
            arrow_texts = kit::truthy(arrow_types.attr("is_string")(type)) ||
                          kit::truthy(arrow_types.attr("is_large_string")(type));
        }
        if (!dtype.equal(object_type) && !kit::is_instance(dtype, texts) && !arrow_texts) continue;
        nb::object values = contiguous(column.attr("to_numpy")("dtype"_a = "object"));
        PyObject *const *items = (PyObject *const *)array_data(values);
        size_t n = nb::len(values);
        for (size_t i = 0; i < n; ++i)
            if (holds_cr(items[i])) return nb::str("\r\n");
    }
    return linesep;
}

namespace {

// A frame read for writing: its columns, its header line and the line end;
// false from read_frame for a kind left to to_csv. `exported`: as the CSV
// export writes it (a lone field of spaces alone quoted), else in to_csv's
// own bytes.
struct CsvFrame {
    std::vector<Column> columns;
    nb::object header;  // a str
    std::string line_end;
    std::optional<Quoting> quoting;
    size_t rows = 0;
    bool exported = true;
};

bool read_frame(nb::handle df, nb::handle linesep, bool exported, CsvFrame &f) {
    nb::object pd = kit::import("pandas");
    if (!Py_IS_TYPE(df.ptr(), (PyTypeObject *)pd.attr("DataFrame").ptr())) return false;
    nb::object labels = nb::getattr(df, "columns");
    if (nb::cast<int>(nb::getattr(labels, "nlevels")) != 1) return false;
    size_t width = nb::len(labels);
    if (width == 0) return false;
    f.rows = nb::len(df);
    f.columns.resize(width);
    nb::object dtypes = kit::column_dtypes(df);
    for (size_t j = 0; j < width; ++j)
        if (!read_column(column_of(df, j, dtypes[j]), f.columns[j], csv_block_rows(width))) return false;
    f.header = exported ? csv_header(df, linesep)
                        : nb::object(kit::slice(nb::getattr(df, "iloc"), 0, 0)
                                         .attr("to_csv")("index"_a = false, "lineterminator"_a = linesep));
    if (!PyUnicode_AsUTF8AndSize(f.header.ptr(), nullptr)) {
        PyErr_Clear();
        return false;
    }
    f.line_end = nb::cast<std::string>(linesep);
    f.quoting.emplace(linesep);
    f.exported = exported;
    return true;
}

// The frame's text handed to `sink` in order: the errno of a failed sink, else 0.
int emit_frame(CsvFrame &f, const TextSink &sink) {
    Py_ssize_t header_size;
    const char *header_text = PyUnicode_AsUTF8AndSize(f.header.ptr(), &header_size);
    if (!sink(header_text, (size_t)header_size)) return errno;
    Writer writer{f.columns, *f.quoting, f.line_end, f.exported};
    size_t threads = worker_count();
    size_t round_rows = kBlockRows * kBlocksPerThread * threads;
    std::vector<Out> outs(kBlocksPerThread * threads);
    int error = 0;
    for (size_t first = 0; !error && first < f.rows; first += round_rows) {
        size_t last = std::min(f.rows, first + round_rows);
        for (Column &c : f.columns)
            if (c.kind == Kind::text_object) hold_texts(c, first, last);
        nb::gil_scoped_release release;
        size_t blocks = (last - first + kBlockRows - 1) / kBlockRows;
        error = write_blocks(blocks, threads, outs, sink, [&](size_t b, Out &out) {
            writer.rows(first + b * kBlockRows, std::min(last, first + (b + 1) * kBlockRows), first, out);
        });
    }
    return error;
}

// Text gathered in a bytes object, which grows in place where it can
// (realloc): the bytes are made once, never copied out of a buffer of
// their own. Its parts are put without the GIL, which a growth takes.
struct Gathered {
    PyObject *bytes = nullptr;
    size_t size = 0, room = 0;
    ~Gathered() { Py_XDECREF(bytes); }
    bool put(const char *p, size_t n) {
        if (room - size < n) {
            size_t want = std::max({room * 2, size + n, (size_t)1 << 20});
            nb::gil_scoped_acquire acquire;
            grow(want);
        }
        std::memcpy(PyBytes_AS_STRING(bytes) + size, p, n);
        size += n;
        return true;
    }
    // (with the GIL)
    void grow(size_t want) {
        if (!bytes) {
            bytes = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)want);
        } else if (_PyBytes_Resize(&bytes, (Py_ssize_t)want) != 0) {
            bytes = nullptr;  // (freed by the resize)
        }
        if (!bytes) {
            PyErr_Clear();
            throw std::bad_alloc();
        }
        room = want;
    }
    nb::bytes take() {
        grow(size);
        PyObject *made = bytes;
        bytes = nullptr;
        return nb::steal<nb::bytes>(made);
    }
};

// The bytes of to_csv for the kinds read natively, as the export writes
// them; false, with nothing written, for the others.
bool write_native_csv(nb::handle df, nb::handle path, nb::handle linesep) {
    CsvFrame frame;
    if (!read_frame(df, linesep, true, frame)) return false;
    nb::object parent = kit::import("pathlib").attr("Path")(path).attr("parent");
    if (!kit::truthy(parent.attr("is_dir")()))
        kit::raise(PyExc_OSError, cat({nb::str("Cannot save file into a non-existent directory: '"), parent,
                                       nb::str("'")}));
    nb::object file = kit::import("builtins").attr("open")(path, "wb", "buffering"_a = 0);
    try {
        int fd = nb::cast<int>(file.attr("fileno")());
        int error = emit_frame(frame, [fd](const char *data, size_t size) { return write_all(fd, data, size); });
        if (error) {
            errno = error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw nb::python_error();
        }
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return true;
}

}  // namespace

nb::object csv_bytes(nb::handle df, nb::handle line_end) {
    CsvFrame frame;
    if (!read_frame(df, line_end, false, frame)) return {};
    Gathered text;
    emit_frame(frame, [&](const char *data, size_t size) { return text.put(data, size); });
    return text.take();
}

// A one-column file as to_csv wrote it, with each record that is spaces
// and tabs alone quoted; to_csv quotes only empty ones.
std::string quote_blank_records(std::string_view text, std::string_view line_end) {
    std::string out;
    out.reserve(text.size() + 64);
    size_t p = 0;
    while (p < text.size()) {
        size_t end;
        if (text[p] == '"') {  // a quoted field: to its closing quote
            end = p + 1;
            while (end < text.size() && !(text[end] == '"' && (end + 1 == text.size() || text[end + 1] != '"')))
                end += text[end] == '"' ? 2 : 1;
            end = std::min(text.size(), end + 1);
        } else {
            end = std::min(text.size(), text.find(line_end, p));
        }
        std::string_view field = text.substr(p, end - p);
        if (blank_line(field)) {
            out += '"';
            out += field;
            out += '"';
        } else {
            out += field;
        }
        size_t next = std::min(text.size(), text.find(line_end, end));
        out += text.substr(end, next - end);  // nothing, as to_csv writes
        if (next < text.size()) out += line_end;
        p = next + line_end.size();
    }
    return out;
}

// Whether `df` is a frame of one column whose name or a value is a text of
// spaces and tabs alone.
bool lone_blank_texts(nb::handle df) {
    nb::object pd = kit::import("pandas");
    if (!kit::is_instance(df, pd.attr("DataFrame")) || nb::len(nb::getattr(df, "columns")) != 1) return false;
    auto blank = [](PyObject *o) {
        if (!PyUnicode_Check(o)) return false;
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 ch = PyUnicode_READ_CHAR(o, i);
            if (ch != ' ' && ch != '\t') return false;
        }
        return n > 0;
    };
    if (blank(nb::getattr(df, "columns")[nb::int_(0)].ptr())) return true;
    nb::object values = contiguous(column_at(df, 0).attr("to_numpy")("dtype"_a = "object"));
    PyObject *const *items = (PyObject *const *)array_data(values);
    size_t n = nb::len(values);
    for (size_t i = 0; i < n; ++i)
        if (blank(items[i])) return true;
    return false;
}

namespace {

// The header line of a frame whose labels are all texts, one level of them:
// the row the csv module writes of them, with the options to_csv gives it
// (what to_csv itself writes of them, found by writing an empty frame, which
// costs a small export more than its rows). Invalid for any other labels.
nb::object text_labels_header(nb::handle df, nb::handle line_end) {
    nb::object labels = nb::getattr(df, "columns");
    if (nb::cast<int>(nb::getattr(labels, "nlevels")) != 1) return {};
    nb::list row;
    for (nb::handle label : labels) {
        if (!PyUnicode_CheckExact(label.ptr())) return {};
        row.append(label);
    }
    nb::object csv = kit::import("csv"), text = kit::import("io").attr("StringIO")();
    csv.attr("writer")(text, "lineterminator"_a = line_end, "delimiter"_a = ",", "quotechar"_a = "\"",
                       "quoting"_a = csv.attr("QUOTE_MINIMAL"), "doublequote"_a = true, "escapechar"_a = nb::none())
        .attr("writerow")(row);
    return text.attr("getvalue")();
}

}  // namespace

nb::object csv_header(nb::handle df, nb::handle line_end) {
    nb::object header = text_labels_header(df, line_end);
    if (!header.is_valid())
        header = kit::slice(nb::getattr(df, "iloc"), 0, 0)
                     .attr("to_csv")("index"_a = false, "lineterminator"_a = line_end);
    if (nb::len(nb::getattr(df, "columns")) != 1 || !lone_blank_texts(kit::slice(nb::getattr(df, "iloc"), 0, 0)))
        return header;
    std::string text = nb::cast<std::string>(header), end = nb::cast<std::string>(line_end);
    return nb::str(quote_blank_records(text, end).c_str());
}

void write_csv(nb::handle frame, nb::handle path, nb::handle line_end_of) {
    nb::object df = kit::decoded_frame(frame);
    nb::object linesep = line_end_of.is_valid() ? nb::borrow(line_end_of) : nb::object(kit::import("os").attr("linesep"));
    if (write_native_csv(df, path, linesep)) return;
    df.attr("to_csv")(path, "index"_a = false, "encoding"_a = "utf-8", "lineterminator"_a = linesep);
    if (!lone_blank_texts(df)) return;
    nb::object builtins = kit::import("builtins");
    nb::bytes text = nb::borrow<nb::bytes>(
        kit::within(builtins.attr("open")(path, "rb"), [](nb::handle f) { return f.attr("read")(); }));
    std::string fixed = quote_blank_records(std::string_view(text.c_str(), text.size()),
                                            nb::cast<std::string>(linesep));
    kit::within(builtins.attr("open")(path, "wb"),
                [&](nb::handle f) { return f.attr("write")(nb::bytes(fixed.data(), fixed.size())); });
}

}  // namespace kvt::foliodesk
