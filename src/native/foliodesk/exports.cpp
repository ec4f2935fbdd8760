// Exports of the worksheet's data: CSV and JSON text, the spreadsheet (plain,
// or prepared for editing and re-import), and the re-import of an edited
// spreadsheet through the worker. Files are written under a temporary name
// and moved into place; an export that wrote nothing is a failure.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "native/foliodesk/foliodesk.h"
#include "kit/columns.h"
#include "kit/exact.h"
#include "kit/statements.h"
#include "kit/values.h"

namespace kvt::foliodesk {

namespace {

nb::object os_module() { return kit::import("os"); }

// Removes what a failed export left under the temporary name; the export's
// own error is the one reported, so a failure to remove is not raised.
void discard(nb::handle tmp) {
    PyObject *r = PyObject_CallMethod(os_module().ptr(), "remove", "O", tmp.ptr());
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

// Writes the file under `target` + ".tmp" with `write`, then moves it onto the
// target; whatever goes wrong on the way, no temporary file stays behind.
template <typename Write>
void write_into_place(nb::handle target, Write &&write) {
    nb::object tmp = cat({target, nb::str(".tmp")});
    nb::object os = os_module();
    try {
        write(tmp);
        if (!kit::truthy(os.attr("path").attr("isfile")(tmp)))
            kit::raise(PyExc_FileNotFoundError, cat({nb::str("Nothing was written to "), tmp}));
        os.attr("replace")(tmp, target);
    } catch (...) {
        if (kit::truthy(os.attr("path").attr("lexists")(tmp))) discard(tmp);
        throw;
    }
}

}  // namespace

FrameColumns::FrameColumns(nb::handle df) : df_(df) {
    for (nb::handle dtype : kit::column_dtypes(df)) dtypes_.push_back(nb::borrow(dtype));
    taken_.resize(dtypes_.size());
}

const nb::object &FrameColumns::at(size_t i) {
    if (!taken_[i].is_valid()) taken_[i] = kit::column_at(df_, (Py_ssize_t)i);
    return taken_[i];
}

namespace {

// Whether `dtype` is one of numpy's own other than objects: a column of it
// holds no Decimals, texts or dates held as objects.
bool numpy_plain(nb::handle dtype) {
    return PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)kit::import_attr("numpy", "dtype").ptr()) &&
           !kit::text_is(dtype.attr("kind"), "O");
}

// A column of objects that holds only dates (any zones) or only durations,
// beside blanks, as datetime64 (UTC where a date has a zone) or timedelta64;
// an invalid object for any other column, or one those kinds cannot hold.
nb::object moments_of(nb::handle col) {
    nb::object pd = kit::import("pandas");
    nb::object inferred = kit::import_attr("pandas.api.types", "infer_dtype")(col, "skipna"_a = true);
    bool dates = kit::text_is(inferred, "datetime"), durations = kit::text_is(inferred, "timedelta");
    if (!dates && !durations) return nb::object();
    try {
        if (durations) return pd.attr("to_timedelta")(col);
        size_t zoned = 0, naive = 0;
        for (nb::handle v : col.attr("array")) {
            if (!PyObject_HasAttrString(v.ptr(), "tzinfo")) continue;  // a blank
            ++(nb::getattr(v, "tzinfo").is_none() ? naive : zoned);
        }
        if (zoned && naive) return nb::object();  // no one instant for the naive ones
        return zoned ? pd.attr("to_datetime")(col, "utc"_a = true) : pd.attr("to_datetime")(col);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;  // naive beside zoned, or past what the kinds hold
    }
    return nb::object();
}

// A column of a kind pandas' JSON writer would round or the native writer
// cannot read, in a kind that holds its values for the native writer:
// nullable and Arrow floats as float64 or float32 (NaN for a blank), float16
// as float32; nullable and Arrow whole numbers and truth values in numpy's
// kinds or, with a blank, as objects; Arrow decimals as objects; zoned and
// Arrow date-times as their UTC instants (the kinds record keeps the zone),
// Arrow durations in numpy's. An invalid object for any other column.
nb::object json_plain(nb::handle col, nb::handle dtype) {
    nb::object np = kit::import("numpy");
    if (PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)np.attr("dtype").ptr())) {
        // float16 as the float32 it widens to exactly, written by that one's shortest text
        if (kit::text_is(dtype.attr("kind"), "f") && nb::cast<int>(dtype.attr("itemsize")) == 2)
            return col.attr("to_numpy")("dtype"_a = "float32");
        return nb::object();
    }
    if (kit::is_instance(dtype, kit::import_attr("pandas", "DatetimeTZDtype")))
        return col.attr("dt").attr("tz_convert")(nb::none());
    nb::object arrow = nb::getattr(dtype, "pyarrow_dtype", nb::none());
    nb::object kind = nb::getattr(dtype, "kind", nb::str(""));
    if (!arrow.is_none() && (kit::text_is(kind, "M") || kit::text_is(kind, "m"))) {
        // Arrow date-times (their UTC instants) and durations in numpy's units
        bool zoned = !nb::getattr(arrow, "tz", nb::none()).is_none();
        nb::object naive = zoned ? col.attr("dt").attr("tz_convert")(nb::none()) : nb::borrow(col);
        return naive.attr("astype")(dtype.attr("numpy_dtype"));
    }
    if (kit::text_is(kind, "f")) {
        bool narrow = nb::cast<int>(nb::getattr(dtype, "itemsize", nb::int_(8))) < 8;
        return col.attr("to_numpy")("dtype"_a = narrow ? "float32" : "float64", "na_value"_a = np.attr("nan"));
    }
    if (kit::text_is(kind, "i") || kit::text_is(kind, "u") || kit::text_is(kind, "b")) {
        if (kit::truthy(col.attr("hasnans")))
            return col.attr("to_numpy")("dtype"_a = "object", "na_value"_a = nb::none());
        const char *plain = kit::text_is(kind, "b") ? "bool" : kit::text_is(kind, "u") ? "uint64" : "int64";
        return col.attr("to_numpy")("dtype"_a = plain);
    }
    if (!arrow.is_none() && kit::truthy(kit::import("pyarrow").attr("types").attr("is_decimal")(arrow)))
        return col.attr("to_numpy")("dtype"_a = "object", "na_value"_a = nb::none());
    return nb::object();
}

// The common zone of a column of zoned date-times held as objects (by its
// name), or None where they have several or none.
nb::object common_zone(nb::handle col) {
    nb::object zone = nb::none();
    for (nb::handle v : col.attr("array")) {
        if (!PyObject_HasAttrString(v.ptr(), "tzinfo")) continue;
        nb::object tz = nb::getattr(v, "tzinfo");
        if (tz.is_none()) return nb::none();
        nb::object name = kit::str(tz);
        if (zone.is_none()) zone = name;
        else if (!zone.equal(name)) return nb::none();
    }
    return zone;
}

// The kind of a column of dates or durations of any dtype, as numpy's and
// pandas' dtypes name it ("datetime64[ms, America/New_York]" of an Arrow
// timestamp, the categories' of a category); an invalid object for another.
nb::object moment_kind(nb::handle dtype) {
    nb::object categories = nb::getattr(dtype, "categories", nb::none());
    if (!categories.is_none()) return moment_kind(categories.attr("dtype"));
    nb::object kind = nb::getattr(dtype, "kind", nb::str(""));
    if (!kit::text_is(kind, "M") && !kit::text_is(kind, "m")) return nb::object();
    nb::object arrow = nb::getattr(dtype, "pyarrow_dtype", nb::none());
    if (arrow.is_none()) return kit::str(dtype);
    // Arrow days are written as their midnights
    if (kit::truthy(kit::import("pyarrow").attr("types").attr("is_date")(arrow))) return nb::str("datetime64[ms]");
    if (kit::text_is(kind, "m")) return nb::str("timedelta64[{}]").format(arrow.attr("unit"));
    nb::object tz = nb::getattr(arrow, "tz", nb::none());
    if (tz.is_none()) return nb::str("datetime64[{}]").format(arrow.attr("unit"));
    return nb::str("datetime64[{}, {}]").format(arrow.attr("unit"), tz);
}

// values_kind of a column whose dtype alone tells it (numpy's own kinds but
// objects, pandas' text kind), without its values; else an invalid object.
nb::object kind_by_dtype(nb::handle dtype) {
    if (numpy_plain(dtype)) return kit::str(dtype);
    // pandas' text kind holds texts alone (its values inferred as texts, all blank or none)
    if (kit::is_instance(dtype, kit::import_attr("pandas", "StringDtype"))) return nb::str("text");
    return {};
}

// "decimal" for a column of Decimals, "text" for one of texts (a category or
// an Arrow dictionary by its values), else its dtype's text.
nb::object values_kind(nb::handle col, nb::handle dtype) {
    if (nb::object kind = kind_by_dtype(dtype); kind.is_valid()) return kind;
    nb::object value_type = nb::getattr(nb::getattr(dtype, "pyarrow_dtype", nb::none()), "value_type", nb::none());
    if (!value_type.is_none()) {
        nb::object types = kit::import("pyarrow").attr("types");
        if (kit::truthy(types.attr("is_decimal")(value_type))) return nb::str("decimal");
        if (kit::truthy(types.attr("is_string")(value_type)) || kit::truthy(types.attr("is_large_string")(value_type)))
            return nb::str("text");
        return kit::str(dtype);
    }
    nb::object categories = nb::getattr(dtype, "categories", nb::none());
    nb::object inferred = kit::import_attr("pandas.api.types", "infer_dtype")(
        categories.is_none() ? nb::object(nb::borrow(col)) : categories, "skipna"_a = true);
    if (kit::text_is(inferred, "decimal")) return nb::str("decimal");
    if (kit::text_is(inferred, "string")) return nb::str("text");
    return kit::str(dtype);
}

// The kind a JSON export writes a column in, for the kinds record: the dtype
// of its dates ("datetime64[ns, Europe/Paris]") and durations, "decimal" for
// Decimals, "text" for texts (of a category by its categories), else its
// dtype's text.
nb::object written_kind(FrameColumns &plain, FrameColumns &ready, size_t i) {
    nb::handle dtype = plain.dtype(i), ready_dtype = ready.dtype(i);
    nb::object moments = moment_kind(dtype);
    if (moments.is_valid()) return moments;
    nb::object ready_kind = nb::getattr(ready_dtype, "kind", nb::str(""));
    if (kit::text_is(ready_kind, "M")) {
        // dates held as objects: in UTC as written, in their zone where they share one
        nb::object zone = common_zone(plain.at(i));
        nb::object unit = nb::getattr(ready_dtype, "unit", nb::str("ns"));
        if (zone.is_none()) return kit::str(ready_dtype);
        return nb::str("datetime64[{}, {}]").format(unit, zone);
    }
    if (kit::text_is(ready_kind, "m")) return kit::str(ready_dtype);
    // (by their dtype alone where it tells, without taking the column)
    if (nb::object kind = kind_by_dtype(dtype); kind.is_valid()) return kind;
    return values_kind(plain.at(i), dtype);
}

// The rows of `values` (float64 or float32, contiguous) that hold an
// infinity, by their position, as "inf" or "-inf" into `rows`; false, with
// nothing put, for values of another layout.
bool infinities_in_place(nb::handle values, nb::dict &rows) {
    Py_buffer view;
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    std::string_view format = view.format ? view.format : "B";
    bool wide = format == "d" && view.itemsize == 8, narrow = format == "f" && view.itemsize == 4;
    auto put = [&](const auto *v) {
        for (Py_ssize_t r = 0, n = view.len / view.itemsize; r < n; ++r)
            if (std::isinf(v[r])) rows[nb::str("{}").format(r)] = nb::str(v[r] > 0 ? "inf" : "-inf");
    };
    try {
        if (wide) put(static_cast<const double *>(view.buf));
        else if (narrow) put(static_cast<const float *>(view.buf));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return wide || narrow;
}

// The kinds record of a JSON export: {"__kinds__": [the written kind of each
// column], "__infinities__": {column position: {row position: "inf" or
// "-inf"}}}, the latter for the infinite floats, which JSON writes as null.
// pandas' reader, and the readers of earlier releases, never see it (the
// first column's object follows it under the same key).
std::string kinds_record(FrameColumns &plain, FrameColumns &ready) {
    nb::object np = kit::import("numpy");
    size_t n = plain.size();
    if (n == 0) return {};
    nb::list kinds;
    nb::dict infinities;
    for (size_t i = 0; i < n; ++i) {
        kinds.append(written_kind(plain, ready, i));
        nb::object kind = nb::getattr(ready.dtype(i), "kind", nb::str(""));
        nb::dict rows;
        if (kit::text_is(kind, "f")) {
            // numpy's floats read in place; others by numpy
            nb::object values = numpy_plain(ready.dtype(i)) ? kit::column_values(ready.frame(), (Py_ssize_t)i)
                                                            : nb::object(ready.at(i).attr("to_numpy")());
            if (!infinities_in_place(values, rows))
                for (nb::handle at : np.attr("flatnonzero")(np.attr("isinf")(values)))
                    rows[kit::str(at)] = nb::str(PyFloat_AsDouble(values[at].ptr()) > 0 ? "inf" : "-inf");
        } else if (kit::text_is(kind, "O") && !kit::text_is(kinds[i], "text") && !kit::text_is(kinds[i], "decimal")) {
            // objects that may hold floats, read in place
            nb::object values = np.attr("ascontiguousarray")(ready.at(i).attr("to_numpy")("dtype"_a = "object"));
            PyObject *const *cells = reinterpret_cast<PyObject *const *>(
                nb::cast<uintptr_t>(values.attr("ctypes").attr("data")));
            for (size_t r = 0, rows_n = nb::len(values); r < rows_n; ++r)
                if (PyFloat_Check(cells[r]) && std::isinf(PyFloat_AS_DOUBLE(cells[r])))
                    rows[nb::str("{}").format(r)] = nb::str(PyFloat_AS_DOUBLE(cells[r]) > 0 ? "inf" : "-inf");
        }
        if (nb::len(rows) > 0) infinities[nb::str("{}").format(i)] = rows;
    }
    nb::dict record;
    record["__kinds__"] = kinds;
    if (nb::len(infinities) > 0) record["__infinities__"] = infinities;
    return nb::cast<std::string>(kit::import_attr("json", "dumps")(record, "separators"_a = nb::make_tuple(",", ":")));
}

}  // namespace

// The JSON file, dates as milliseconds since the epoch, as it has always been
// written, beside the kinds record. pandas 3 warns on every such call that
// the format will go: the choice is this export's, so the warning is not
// passed on to its caller.
nb::object pandas_json(nb::handle df) {
    nb::object warnings = kit::import("warnings");
    nb::object coming_change = nb::getattr(kit::import("pandas.errors"), "Pandas4Warning", nb::none());
    return kit::within(warnings.attr("catch_warnings")(), [&](nb::handle) {
        if (!coming_change.is_none()) warnings.attr("simplefilter")("ignore", "category"_a = coming_change);
        return df.attr("to_json")("date_format"_a = "epoch");
    });
}

namespace {

// The frame as the JSON writer is given it: a category of whole numbers (or
// of objects) with a blank is its values in their exact kind, since the
// writer would turn it into floats and round ids past 2**53. Dates and
// durations held as objects are their datetime64 (in UTC where they have a
// zone) and timedelta64: the writer counts the milliseconds of those down to
// the one they fall in, and of objects toward zero, a date before 1970 in
// the millisecond after its own; Arrow days are their midnights. Columns
// json_plain reads are its kinds; other columns are written as they are;
// `df` itself when there is no such column.
nb::object json_ready(FrameColumns &columns) {
    nb::handle df = columns.frame();
    nb::object category = kit::import_attr("pandas", "CategoricalDtype");
    nb::object out;
    nb::object arrow = kit::import_attr("pandas", "ArrowDtype"), texts = kit::import_attr("pandas", "StringDtype");
    for (size_t i = 0; i < columns.size(); ++i) {
        nb::handle dtype = columns.dtype(i);
        // numpy's kinds are written as they are, but for float16 (json_plain's)
        if (numpy_plain(dtype) &&
            !(kit::text_is(dtype.attr("kind"), "f") && nb::cast<int>(dtype.attr("itemsize")) == 2))
            continue;
        // texts are written as they are
        if (kit::is_instance(dtype, texts)) continue;
        if (kit::is_instance(dtype, arrow) &&
            kit::truthy(kit::import_attr("pyarrow.types", "is_date")(dtype.attr("pyarrow_dtype")))) {
            // Arrow days, which the writer refuses, as their midnights (what it writes of Python's days)
            nb::object col = columns.at(i);
            if (!out.is_valid()) out = df.attr("copy")("deep"_a = false);
            out.attr("isetitem")((Py_ssize_t)i, col.attr("array").attr("astype")("datetime64[ms]"));
            continue;
        }
        bool grouped = kit::is_instance(dtype, category);
        if (!grouped && kit::text_is(nb::getattr(dtype, "kind", nb::str("")), "O")) {
            nb::object col = columns.at(i);
            nb::object stamps = moments_of(col);
            if (!stamps.is_valid()) stamps = json_plain(col, dtype);
            if (!stamps.is_valid()) continue;
            if (!out.is_valid()) out = df.attr("copy")("deep"_a = false);
            out.attr("isetitem")((Py_ssize_t)i, nb::getattr(stamps, "array", stamps));
            continue;
        }
        if (!grouped) {
            nb::object col = columns.at(i);
            nb::object plain = json_plain(col, dtype);
            if (!plain.is_valid()) continue;
            if (!out.is_valid()) out = df.attr("copy")("deep"_a = false);
            out.attr("isetitem")((Py_ssize_t)i, nb::getattr(plain, "array", plain));
            continue;
        }
        nb::object kind = nb::getattr(dtype.attr("categories").attr("dtype"), "kind", nb::str(""));
        if (!has_key(nb::str("iuO"), kind) || nb::len(kind) != 1) continue;
        nb::object col = columns.at(i);
        if (!kit::truthy(col.attr("hasnans"))) continue;
        if (!out.is_valid()) out = df.attr("copy")("deep"_a = false);
        out.attr("isetitem")((Py_ssize_t)i, kit::plain_column(col).attr("array"));
    }
    return out.is_valid() ? out : nb::borrow(df);
}

// Whether a column holds floats among which one of the largest doubles,
// whose ten digits pandas' writer rounds past the largest one.
bool holds_largest_floats(nb::handle col, nb::handle dtype) {
    nb::object kind = nb::getattr(dtype, "kind", nb::str(""));
    if (!kit::text_is(kind, "f") && !kit::text_is(kind, "O")) return false;
    if (kit::text_is(kind, "O") &&
        !kit::text_is(kit::import_attr("pandas.api.types", "infer_dtype")(col, "skipna"_a = true), "floating"))
        return false;
    nb::object np = kit::import("numpy");
    nb::object magnitude = np.attr("abs")(col.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan")));
    return kit::truthy(np.attr("any")(np.attr("logical_and")(np.attr("isfinite")(magnitude), magnitude.attr("__gt__")(1e308))));
}

// pandas' text of the largest doubles is 1.797693135e+308, which a reader
// takes for infinity: in the file pandas wrote, each such number (never a
// text's characters) becomes the largest double's own text, the finite value
// within the ten digits the format keeps.
void mend_largest_floats(nb::handle path) {
    nb::object file = kit::import("io").attr("open")(path, "rb");
    nb::bytes raw = nb::borrow<nb::bytes>(file.attr("read")());
    file.attr("close")();
    constexpr std::string_view rounded = "1.797693135e+308", largest = "1.7976931348623157e+308";
    std::string_view text(raw.c_str(), raw.size());
    std::string out;
    out.reserve(text.size() + 64);
    bool in_text = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_text) {
            if (c == '\\') out += text[i++];
            else if (c == '"') in_text = false;
            if (i < text.size()) out += text[i];
            continue;
        }
        if (c == '"') in_text = true;
        if (text.substr(i, rounded.size()) == rounded) {
            out += largest;
            i += rounded.size() - 1;
            continue;
        }
        out += c;
    }
    nb::object written = kit::import("io").attr("open")(path, "wb");
    written.attr("write")(nb::bytes(out.data(), out.size()));
    written.attr("close")();
}

// The record put first in the file pandas wrote, under its first key.
void put_record_first(nb::handle path, const std::string &record) {
    nb::object io = kit::import("io");
    nb::object file = io.attr("open")(path, "rb");
    nb::bytes raw = nb::borrow<nb::bytes>(file.attr("read")());
    file.attr("close")();
    std::string_view text(raw.c_str(), raw.size());
    if (text.size() < 3 || text[0] != '{' || text[1] != '"') return;
    size_t end = 2;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return;
    std::string out;
    out.reserve(text.size() + record.size() + end + 2);
    out += '{';
    out += text.substr(1, end);
    out += ':';
    out += record;
    out += ',';
    out += text.substr(1);
    nb::object written = io.attr("open")(path, "wb");
    written.attr("write")(nb::bytes(out.data(), out.size()));
    written.attr("close")();
}

void export_json(nb::handle df, nb::handle path) {
    // Arrow dictionaries are written as their values: pandas' writer breaks
    // its memory on some of them
    nb::object plain = kit::decoded_frame(df);
    FrameColumns plain_columns(plain);
    nb::object ready = json_ready(plain_columns);
    std::optional<FrameColumns> made;
    if (!ready.is(plain)) made.emplace(ready);
    FrameColumns &ready_columns = made ? *made : plain_columns;
    std::string record = kinds_record(plain_columns, ready_columns);
    if (write_json(ready_columns, path, record)) return;
    nb::object text = pandas_json(ready);
    kit::within(kit::import("io").attr("open")(path, "w", "encoding"_a = "utf-8"),
                [&](nb::handle f) { return f.attr("write")(text); });
    Py_ssize_t at = 0;
    nb::object dtypes = ready.attr("dtypes").attr("values");
    for (nb::handle dtype : dtypes) {
        nb::object col = kit::column_at(ready, at++);
        if (holds_largest_floats(col, dtype)) {
            mend_largest_floats(path);
            break;
        }
    }
    if (!record.empty()) put_record_first(path, record);
}

// ---------------------------------------------------------------- Dask frames

bool is_lazy(nb::handle df) { return nb::hasattr(df, "__dask_graph__"); }

// The CSV of a Dask frame in the one file `path`, in the bytes the pandas
// route writes of the same rows. pandas formats its rows in blocks (dates by
// the finest value of a block), so the partitions' rows are written in the
// same blocks: the rows carried over from one partition complete a block
// with the next one's first rows, and each partition's whole blocks are
// written at once. Each block's text goes through a scratch file beside the
// target and is added to it without its header line. The partitions are
// computed in one pass: on a cluster as futures taken in order, each
// released once written; on a local scheduler all together.
void write_dask_csv(nb::handle df, nb::handle path) {
    nb::object os = os_module(), builtins = kit::import("builtins"), pd = kit::import("pandas");
    nb::object meta = nb::getattr(df, "_meta");
    Py_ssize_t block = (Py_ssize_t)csv_rows_per_block(nb::len(nb::getattr(meta, "columns")));
    nb::object line_end = kit::import("os").attr("linesep");
    nb::object parts = df.attr("to_delayed")();
    nb::object client = nb::none();
    try {
        client = kit::import("distributed").attr("default_client")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // On a local scheduler the partitions are all computed at once, and their
    // texts looked at for a carriage return before any is written; on a
    // cluster they stream in, so that is looked at first, where texts may be.
    nb::object computed;
    if (client.is_none()) {
        computed = kit::import("dask").attr("compute")(*parts);
        for (nb::handle part : computed)
            if (!csv_line_end(part).equal(line_end)) line_end = nb::str("\r\n");
    } else {
        // the column names from the frame's empty form; the texts by the
        // cluster's own operations (a function of ours does not travel to
        // its workers)
        if (!csv_line_end(meta).equal(line_end)) line_end = nb::str("\r\n");
        nb::object texts = nb::getattr(meta.attr("select_dtypes")("exclude"_a = nb::make_tuple(
                                           "number", "bool", "datetime", "datetimetz", "timedelta")),
                                       "columns");
        nb::list looks;
        for (nb::handle label : texts)
            looks.append(df[label].attr("astype")("str").attr("str").attr("contains")("\r", "regex"_a = false)
                             .attr("any")());
        if (nb::len(looks) > 0)
            for (nb::handle held : kit::import("dask").attr("compute")(*looks))
                if (kit::truthy(held)) line_end = nb::str("\r\n");
    }
    Py_ssize_t header = nb::len(csv_header(meta, line_end).attr("encode")("utf-8"));
    nb::object scratch = cat({path, nb::str(".block")});
    nb::object out = builtins.attr("open")(path, "wb");
    bool first = true;
    auto write_rows = [&](nb::handle rows) {
        write_csv(rows, scratch, line_end);
        nb::object text =
            kit::within(builtins.attr("open")(scratch, "rb"), [](nb::handle f) { return f.attr("read")(); });
        out.attr("write")(first ? text : nb::object(text[nb::slice(nb::int_(header), nb::none(), nb::none())]));
        first = false;
    };
    auto rows = [](nb::handle frame, Py_ssize_t from, Py_ssize_t to) {
        return nb::object(nb::getattr(frame, "iloc")[nb::slice(nb::int_(from), nb::int_(to), nb::none())]);
    };
    try {
        nb::object carry;  // fewer rows than a block, to be completed
        auto take = [&](nb::handle part) {
            Py_ssize_t n = length(part), at = 0;
            if (carry.is_valid()) {
                Py_ssize_t need = block - length(carry);
                nb::list both;
                both.append(carry);
                both.append(rows(part, 0, std::min(need, n)));
                carry = pd.attr("concat")(both);
                at = std::min(need, n);
                if (length(carry) < block) return;
                write_rows(carry);
                carry = nb::object();
            }
            Py_ssize_t whole = at + (n - at) / block * block;
            if (whole > at) write_rows(rows(part, at, whole));
            if (n > whole) carry = rows(part, whole, n);
        };
        if (client.is_none()) {
            for (nb::handle part : computed) take(part);
            computed = nb::object();
        } else {
            nb::list futures = nb::steal<nb::list>(PySequence_List(client.attr("compute")(parts).ptr()));
            for (Py_ssize_t i = 0; i < (Py_ssize_t)nb::len(futures); ++i) {
                nb::object future = futures[i];
                futures[i] = nb::none();
                take(future.attr("result")());
                future.attr("release")();
            }
        }
        if (carry.is_valid()) write_rows(carry);
        if (first) write_rows(meta);  // no rows: the header alone
        out.attr("close")();
    } catch (...) {
        nb::error_scope keep;
        PyObject *r = PyObject_CallMethod(out.ptr(), "close", nullptr);
        if (r) Py_DECREF(r); else PyErr_Clear();
        if (kit::truthy(os.attr("path").attr("lexists")(scratch))) discard(scratch);
        throw;
    }
    if (kit::truthy(os.attr("path").attr("lexists")(scratch))) discard(scratch);
}

// A Dask frame's rows as one pandas frame, for the writers that need the
// whole frame at once (the JSON of columns, a spreadsheet); its index the
// partitions' own where those make one, else the rows' numbers.
nb::object pandas_rows(nb::handle df) {
    if (!is_lazy(df)) return nb::borrow(df);
    nb::object whole = df.attr("compute")();
    if (!kit::truthy(nb::getattr(whole, "index").attr("is_unique"))) whole = whole.attr("reset_index")("drop"_a = true);
    return whole;
}

nb::object export_text(nb::handle self, nb::handle given_path, bool csv) {
    kit::require_str(given_path, "file_path");
    nb::object file_path = in_home(given_path);
    return guarded(
        [&] {
            add_sys_log_success(self, cat({nb::str(csv ? "Saving csv to " : "Saving json to "), file_path}));
            nb::object df = frame_of(folio_of(self));
            write_into_place(file_path, [&](nb::handle tmp) {
                if (csv && is_lazy(df)) {
                    write_dask_csv(df, tmp);
                } else if (csv) {
                    write_csv(df, tmp, csv_line_end(df));
                } else {
                    export_json(pandas_rows(df), tmp);
                }
            });
            nb::str done(csv ? "Completed saving to csv" : "Completed saving to json");
            log("debug", done);
            return success_result(done);
        },
        [&] {
            nb::str text(csv ? "Could not save to csv" : "Could not save to json");
            log("error", text, true);
            return kit::error_result(text);
        });
}

nb::object export_to_csv(nb::handle self, nb::handle file_path) { return export_text(self, file_path, true); }
nb::object export_to_json(nb::handle self, nb::handle file_path) { return export_text(self, file_path, false); }

// ---------------------------------------------------------------- spreadsheet

// XML readers take a bare carriage return in a text for a line feed (their
// line-end rule), and openpyxl writes it bare: in the workbook at `path` it
// becomes a character reference, which they keep. openpyxl writes none in
// its markup.
void keep_carriage_returns(nb::handle path) {
    nb::object zipfile = kit::import("zipfile");
    nb::list infos, contents;
    kit::within(zipfile.attr("ZipFile")(path), [&](nb::handle book) {
        for (nb::handle info : book.attr("infolist")()) {
            infos.append(info);
            contents.append(book.attr("read")(info));
        }
        return nb::none();
    });
    nb::object cr = nb::bytes("\r", 1), reference = nb::bytes("&#13;", 5);
    kit::within(zipfile.attr("ZipFile")(path, "w"), [&](nb::handle book) {
        for (size_t i = 0; i < nb::len(infos); ++i) {
            nb::object info = infos[i], content = contents[i];
            if (kit::truthy(nb::getattr(info, "filename").attr("endswith")(".xml")) &&
                PySequence_Contains(content.ptr(), cr.ptr()) == 1)
                content = content.attr("replace")(cr, reference);
            book.attr("writestr")(info, content);
        }
        return nb::none();
    });
}

nb::object openpyxl_name(const char *module, const char *name) {
    return kit::import("importlib").attr("import_module")(module).attr(name);
}

// Whether a dtype text names a nullable whole-number kind (Int64, UInt8, ...):
// the kind a load gives ids with a blank that float64 cannot hold.
bool nullable_whole(nb::handle dtype_text) {
    const char *s = PyUnicode_AsUTF8(dtype_text.ptr());
    if (!s) throw nb::python_error();
    std::string_view t(s);
    if (t.starts_with("U")) t.remove_prefix(1);
    return t == "Int8" || t == "Int16" || t == "Int32" || t == "Int64";
}

const char *column_kind(nb::handle dtype) {
    // an Arrow dictionary by its values' type: its text also names the
    // indices' type ("dictionary<values=string, indices=int32, ...>")
    nb::object value_type = nb::getattr(nb::getattr(dtype, "pyarrow_dtype", nb::none()), "value_type", nb::none());
    nb::object dtype_text = value_type.is_none() ? kit::str(dtype) : kit::str(value_type);
    auto has = [&](const char *word) { return has_key(dtype_text, nb::str(word)); };
    // nullable whole numbers are numbers to the re-import, as int64 is
    if (has("int") || nullable_whole(dtype_text)) return "Integer";
    // nullable floats (Float64, a mean of Int64) and Arrow doubles are numbers too
    if (has("float") || has("double") || kit::text_is(dtype_text, "Float32") || kit::text_is(dtype_text, "Float64"))
        return "Float";
    if (has("bool")) return "Bool";
    return "String";
}

// The name of the workbook's custom property that records each column's
// kind as the export wrote it (a list of [label, kind]: "decimal", "text",
// or the dtype's text, "datetime64[ns]" also for dates held as objects).
// Readers that do not know it, the re-import's among them, pass it over.
constexpr const char *kKindsProperty = "kvt_column_kinds";

nb::object sheet_kind(nb::handle col) {
    nb::object dtype = col.attr("dtype");
    nb::object moments = moment_kind(dtype);
    if (moments.is_valid()) return moments;
    nb::object kind = values_kind(col, dtype);
    if (!kit::text_is(nb::getattr(dtype, "kind", nb::str("")), "O") || !kind.equal(kit::str(dtype))) return kind;
    // dates and durations held as objects
    nb::object inferred = kit::import_attr("pandas.api.types", "infer_dtype")(col, "skipna"_a = true);
    if (kit::text_is(inferred, "datetime")) return nb::str("datetime64[ns]");
    if (kit::text_is(inferred, "timedelta")) return nb::str("timedelta64[ns]");
    return kind;
}

void record_sheet_kinds(nb::handle wb, nb::handle exported) {
    nb::object columns = exported.attr("columns");
    nb::list kinds;
    for (Py_ssize_t i = 0, n = length(columns); i < n; ++i)
        kinds.append(nb::make_tuple(kit::str(columns[nb::int_(i)]),
                                    sheet_kind(kit::column_at(exported, i))));
    nb::object text = kit::import_attr("json", "dumps")(kinds, "separators"_a = nb::make_tuple(",", ":"));
    nb::object property = openpyxl_name("openpyxl.packaging.custom", "StringProperty");
    wb.attr("custom_doc_props").attr("append")(property("name"_a = kKindsProperty, "value"_a = text));
}

// True when some value of the row is present and equal to itself.
bool has_value(nb::handle values) {
    for (nb::handle v : values) {
        if (v.is_none()) continue;
        int eq = PyObject_RichCompareBool(v.ptr(), v.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return true;
    }
    return false;
}

nb::object chosen_rows(nb::handle df, nb::handle sampling_method, nb::handle sample_size) {
    if (sample_size.is_none()) return pandas_rows(df);
    if (sampling_method.is_none()) kit::raise(PyExc_Exception, "");
    nb::object method = nb::borrow(sampling_method).attr("upper")();
    // the top rows of a Dask frame from as many partitions as they take
    if (is_lazy(df) && equals(method, nb::str("TOP")))
        return pandas_rows(df.attr("head")(sample_size, "npartitions"_a = -1, "compute"_a = false));
    if (is_lazy(df)) return chosen_rows(pandas_rows(df), sampling_method, sample_size);
    if (equals(method, nb::str("TOP"))) return df.attr("head")(sample_size);
    if (equals(method, nb::str("RANDOM"))) return df.attr("sample")(sample_size);
    if (equals(method, nb::str("BOTTOM"))) return df.attr("tail")(sample_size);
    return nb::borrow(df);
}

// The most columns of a spreadsheet sheet (A to XFD).
constexpr Py_ssize_t kSheetColumns = 16384;

// The most rows of a sheet, as the package's constant gives it.
Py_ssize_t sheet_rows() { return nb::cast<Py_ssize_t>(core_def("MAX_EXCEL_ROWS")); }

// The header rows the sheet gets: one per level of the column labels, less
// any level row that holds no value (it is not written).
Py_ssize_t header_rows(nb::handle to_rows, nb::handle exported, bool for_xl_prep) {
    Py_ssize_t levels = nb::cast<Py_ssize_t>(exported.attr("columns").attr("nlevels"));
    Py_ssize_t written = 0, seen = 0;
    for (nb::handle row : to_rows(exported, "index"_a = for_xl_prep, "header"_a = true)) {
        if (seen++ == levels) break;
        if (has_value(row)) ++written;
    }
    return written;
}

// Refuses, before anything is written, data that would run past a sheet's
// last row or column: a spreadsheet program cuts or "repairs" such a file.
// The header takes a row per level of the column labels and, prepared for
// re-import, the row numbers take a column; the hidden sheets are no larger
// than "Data".
void check_sheet_limits(nb::handle exported, bool for_xl_prep, Py_ssize_t headers) {
    Py_ssize_t rows = length(exported), columns = length(exported.attr("columns"));
    Py_ssize_t most_rows = sheet_rows() - headers;
    if (rows > most_rows)
        kit::raise(PyExc_ValueError,
                   nb::str(headers == 1 ? "{} rows, more than the {} a spreadsheet sheet holds under its header"
                                        : "{} rows, more than the {} a spreadsheet sheet holds under its {} header rows")
                       .format(rows, most_rows, headers));
    Py_ssize_t most_columns = kSheetColumns - (for_xl_prep ? 1 : 0);
    if (columns > most_columns)
        kit::raise(PyExc_ValueError,
                   nb::str(for_xl_prep ? "{} columns, more than the {} a spreadsheet sheet holds beside its row numbers"
                                       : "{} columns, more than the {} a spreadsheet sheet holds")
                       .format(columns, most_columns));
}

// The sheets of the export, row by row (the library writes each row out as
// it is appended).
void fill_workbook(nb::handle wb, nb::handle cell_cls, nb::handle to_rows, nb::handle exported, bool for_xl_prep,
                   Py_ssize_t headers) {
    nb::object data = wb.attr("create_sheet")("Data");
    nb::setattr(data, "freeze_panes", nb::str("A2"));
    nb::object columns = exported.attr("columns");
    SheetValues sheet_value;
    nb::object original = nb::none();
    if (for_xl_prep) {
        original = wb.attr("create_sheet")("__Original_Data");
        nb::object types = wb.attr("create_sheet")("__Data_Types");
        nb::setattr(original, "sheet_state", nb::str("veryHidden"));
        nb::setattr(types, "sheet_state", nb::str("veryHidden"));
        nb::setattr(data.attr("column_dimensions")["A"], "hidden", nb::bool_(true));
        types.attr("append")(nb::make_tuple("index", "Integer"));
        nb::object dtypes = exported.attr("dtypes");
        Py_ssize_t n = length(columns);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object label = columns[nb::int_(i)];
            SheetValue name = sheet_value(label, nb::int_(i + 2), nb::none());
            if (name.text) name.value = text_cell(cell_cls, types, name.value);
            nb::object kind = nb::str(column_kind(dtypes.attr("iloc")[nb::int_(i)]));
            types.attr("append")(nb::make_tuple(name.value, kind));
        }
    }

    // Rows: the header rows, one per level of the column labels (and,
    // with the row numbers, the empty row that names their column) are
    // written only when they hold a value; every data row is written,
    // also one whose cells are all empty, so that the sheet keeps one row
    // per exported row.
    Py_ssize_t levels = nb::cast<Py_ssize_t>(columns.attr("nlevels"));
    Py_ssize_t first_data = levels + (for_xl_prep ? 1 : 0);
    Py_ssize_t position = 0, count = 0;
    nb::object index_label = nb::str("index");
    nb::list labels;  // of the sheet's columns, for messages: the row numbers' first
    if (for_xl_prep) labels.append(index_label);
    for (nb::handle label : columns) labels.append(label);
    nb::object append = data.attr("append");
    for (nb::handle row : to_rows(exported, "index"_a = for_xl_prep, "header"_a = true)) {
        nb::list values = nb::steal<nb::list>(PySequence_List(row.ptr()));
        if (!values.is_valid()) throw nb::python_error();
        bool data_row = position++ >= first_data;
        if (!data_row && !has_value(values)) continue;
        if (for_xl_prep && count == 0) values[0] = index_label;
        // Each value as the sheet stores it; texts that the library
        // would read as formulas or error values become text cells
        // (one per sheet), and the header's cells carry the style.
        bool header = count < headers;
        nb::object row_number = header ? nb::none() : nb::object(nb::int_(count - headers));
        Py_ssize_t n = (Py_ssize_t)nb::len(values);
        nb::list cells, plain;
        for (Py_ssize_t j = 0; j < n; ++j) {
            nb::object label = header || j >= (Py_ssize_t)nb::len(labels) ? nb::object(nb::int_(j + 1))
                                                                          : nb::object(labels[j]);
            SheetValue v = sheet_value(values[j], label, row_number);
            nb::object cell = sheet_cell(cell_cls, data, v);
            if (header) {
                if (cell.is(v.value)) cell = cell_cls(data, "value"_a = v.value);
                nb::setattr(cell, "style", nb::str("Pandas"));
            }
            cells.append(cell);
            if (for_xl_prep) plain.append(sheet_cell(cell_cls, original, v));
        }
        if (for_xl_prep) original.attr("append")(plain);
        append(cells);
        ++count;
    }
    if (for_xl_prep) {
        // one row past the last data row, but never past the sheet's end
        nb::object letter = openpyxl_name("openpyxl.utils",
                                          "get_column_letter")(nb::int_(length(exported.attr("columns")) + 1));
        nb::setattr(data.attr("auto_filter"), "ref",
                    cat({nb::str("A1:"), letter, nb::int_(std::min(length(exported) + headers + 1, sheet_rows()))}));
    }
}

// A workbook whose export failed: its sheets' rows are closed and their
// temporary files removed, which the library does only when it saves.
void discard_workbook(nb::handle wb) {
    for (nb::handle sheet : wb.attr("worksheets")) {
        try {
            if (!kit::truthy(sheet.attr("closed"))) sheet.attr("close")();
            nb::object writer = nb::getattr(sheet, "_writer", nb::none());
            if (!writer.is_none()) writer.attr("cleanup")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;  // the export's own error is the one reported
        }
    }
}

nb::object export_to_xl(nb::handle self, nb::handle given_path, nb::handle sampling_method,
                        nb::handle sample_size, nb::handle for_xl_prep_in) {
    kit::require_str(given_path, "export_file_path");
    nb::object export_file_path = in_home(given_path);
    kit::require_str(sampling_method, "sampling_method", true);
    kit::require_int(sample_size, "sample_size", true);
    bool for_xl_prep = kit::truthy(for_xl_prep_in);
    return guarded(
        [&] {
            start_timer(self);
            nb::object workbook_cls, cell_cls, to_rows;
            try {
                workbook_cls = openpyxl_name("openpyxl", "Workbook");
                cell_cls = openpyxl_name("openpyxl.cell", "WriteOnlyCell");
                to_rows = openpyxl_name("openpyxl.utils.dataframe", "dataframe_to_rows");
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                kit::raise(PyExc_Exception,
                           cat({nb::str("Could not import openpyxl. Please try to manually install it. "),
                                nb::borrow(e.value())}));
            }
            nb::object folio = get(self, KIT_NAME("folio"));
            if (folio.is_none() || get(folio, KIT_NAME("df")).is_none()) kit::raise(PyExc_Exception, "");
            nb::object exported = kit::decoded_frame(chosen_rows(get(folio, KIT_NAME("df")), sampling_method, sample_size)
                                                         .attr("reset_index")("drop"_a = true));
            Py_ssize_t headers = header_rows(to_rows, exported, for_xl_prep);
            check_sheet_limits(exported, for_xl_prep, headers);

            nb::object wb = workbook_cls("write_only"_a = true);
            try {
                fill_workbook(wb, cell_cls, to_rows, exported, for_xl_prep, headers);
                record_sheet_kinds(wb, exported);
                bool carriage_returns = !csv_line_end(exported).equal(kit::import("os").attr("linesep"));
                write_into_place(export_file_path, [&](nb::handle tmp) {
                    wb.attr("save")(tmp);
                    wb.attr("close")();
                    if (carriage_returns) keep_carriage_returns(tmp);
                });
            } catch (...) {
                discard_workbook(wb);
                throw;
            }
            return self.attr("success")(cat({nb::str("Excel export completed in "), seconds_passed(self),
                                             nb::str(" seconds. File: "), export_file_path}));
        },
        [&] {
            nb::object exc = kit::exception_in_flight();
            nb::object details = err_traceback();
            return self.attr("error")("msg"_a = cat({nb::str("Excel Export Failed failed ("), exc, nb::str(")")}),
                                      "details"_a = details);
        });
}

// ---------------------------------------------------------------- re-import

nb::object import_from_xl(nb::handle self, nb::handle given_path) {
    kit::require_str(given_path, "import_file_path");
    nb::object import_file_path = in_home(given_path);
    if (!kit::truthy(os_module().attr("path").attr("exists")(import_file_path)))
        kit::raise(PyExc_FileNotFoundError, cat({nb::str("Excel file "), import_file_path, nb::str(" not found")}));
    nb::object socket_caller = get(self, KIT_NAME("socket_caller"));
    kit::check(!socket_caller.is_none(),
               nb::str("import_from_xl needs a manager that drives a worker: its socket_caller is not set"));
    // Windows path rules on every platform: "/" and "\" both separate names.
    nb::object parts = kit::import("ntpath").attr("split")(import_file_path);
    nb::object folder = parts[nb::int_(0)], file_name = parts[nb::int_(1)];
    nb::object b = broker();
    nb::list paths;
    paths.append(import_file_path);
    b.attr("upload_files")("client_path_list"_a = paths, "client_path_to_cut"_a = folder,
                           "node_path"_a = core_def("EXCEL_CACHE_ON_NODE"), "socket_caller"_a = socket_caller);
    nb::object request = neighbour("wire_types", "XLImportRequest")("file_name"_a = file_name);
    nb::object reply = b.attr("get_response")("request"_a = request, "socket_caller"_a = socket_caller);
    nb::object result = nb::getattr(reply, KIT_NAME("op_result"), nb::none());
    kit::check(!result.is_none());
    if (!kit::truthy(get(result, KIT_NAME("success")))) return nb::make_tuple(nb::none(), nb::none(), result);
    return nb::make_tuple(nb::getattr(reply, KIT_NAME("dp_content"), nb::none()),
                          nb::getattr(reply, KIT_NAME("dp_err_warning"), nb::none()), result);
}

}  // namespace

void add_exports(kit::ClassBuilder &c) {
    c.def("export_to_csv", &export_to_csv, "self"_a, "file_path"_a.none());
    c.def("export_to_json", &export_to_json, "self"_a, "file_path"_a.none());
    c.def("export_to_xl", &export_to_xl, "self"_a, "export_file_path"_a.none(), "sampling_method"_a.none() = "ALL",
          "sample_size"_a.none() = 50000, "for_xl_prep"_a.none() = true);
    c.def("import_from_xl", &import_from_xl, "self"_a, "import_file_path"_a.none());
}

}  // namespace kvt::foliodesk
